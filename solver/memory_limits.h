#pragma once
// The memory limits that apply to this process besides the machine's size:
// its control groups and its address-space limit.
#include <cstdint>
#include <string>
#include <string_view>

namespace quillmar {

inline constexpr std::uint64_t kNoMemoryLimit = UINT64_MAX;

// The lowest memory limit of the control groups this process belongs to:
// memory.max (cgroup v2) or memory.limit_in_bytes (cgroup v1) of its own
// group and of every ancestor up to the root of the mounted hierarchy.
// kNoMemoryLimit when there is none.
std::uint64_t controlGroupMemoryLimit();

// The same from the given texts of /proc/self/cgroup and
// /proc/self/mountinfo, with every path read under root ("" for the real
// file system), so that tests can lay out a hierarchy of their own.
std::uint64_t controlGroupMemoryLimit(std::string_view cgroupText, std::string_view mountInfoText,
                                      const std::string& root);

// What the address-space limit (RLIMIT_AS) leaves for the solver's buffers:
// the limit less what the process has mapped already, a stack for each
// worker thread and 64 MiB for the reading and writing buffers.
// kNoMemoryLimit when unlimited.
std::uint64_t addressSpaceLeft();

}  // namespace quillmar
