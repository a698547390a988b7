#pragma once
// The memory this process may have: the machine's physical memory, what the
// other processes leave of it, and the limits that apply besides it, its
// control groups and its address-space limit.
#include <cstdint>
#include <string>
#include <string_view>

namespace quillmar {

inline constexpr std::uint64_t kNoMemoryLimit = UINT64_MAX;

// The machine's physical memory in bytes; kNoMemoryLimit when the system
// does not say.
std::uint64_t physicalMemoryBytes();

// What the machine leaves for new memory: MemAvailable of /proc/meminfo,
// the kernel's estimate of what can be had without swapping. Like the
// control-group figure below it counts the page cache the kernel can
// reclaim as free, and what this process holds already as used.
// kNoMemoryLimit when the kernel does not say (before Linux 3.14). Read
// under QUILLMAR_CGROUP_ROOT when that is set (see controlGroupMemoryLeft).
std::uint64_t availableMemoryBytes();

// The same from the given text of /proc/meminfo.
std::uint64_t availableMemoryBytes(std::string_view memInfoText);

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

// What the control groups leave for new memory: for each group with a limit,
// from this process's own up to the root of the hierarchy, the limit less
// what the group uses already (memory.current in cgroup v2,
// memory.usage_in_bytes in v1), not counting the page cache the kernel can
// reclaim (inactive_file, or v1's total_inactive_file, of memory.stat); the
// lowest of them. kNoMemoryLimit when no group has a limit.
//
// Both forms without arguments read the files of the real system, or, when
// the environment variable QUILLMAR_CGROUP_ROOT names a folder, the same
// paths under it (proc/self/cgroup, proc/self/mountinfo, proc/meminfo and
// the groups' folders), so that a run can be checked against a hierarchy laid out for it.
std::uint64_t controlGroupMemoryLeft();
std::uint64_t controlGroupMemoryLeft(std::string_view cgroupText, std::string_view mountInfoText,
                                     const std::string& root);

// What the address-space limit (RLIMIT_AS) leaves for the solver's buffers:
// the limit less what the process has mapped already, a stack for each
// worker thread and 64 MiB for the reading and writing buffers.
// kNoMemoryLimit when unlimited. otherThreads: the worker threads to count a
// stack for; -1 (the default) counts the pool's, one fewer than workerCount().
std::uint64_t addressSpaceLeft(int otherThreads = -1);

}  // namespace quillmar
