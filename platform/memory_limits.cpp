#include "platform/memory_limits.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "parallel/worker_pool.h"

namespace quillmar {
namespace {

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// mountinfo writes space, tab, newline and backslash in paths as \ooo.
std::string unescapeMountPath(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      const std::string digits(text.substr(i + 1, 3));
      if (digits.find_first_not_of("01234567") == std::string::npos) {
        out += static_cast<char>(std::strtol(digits.c_str(), nullptr, 8));
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// A limit file's value: a byte count, or "max" (none).
std::uint64_t limitIn(const std::string& path) {
  const std::string text = readText(path);
  if (text.empty() || text[0] < '0' || text[0] > '9') return kNoMemoryLimit;
  const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  return value > 0 ? value : kNoMemoryLimit;
}

// A byte count at the start of a file; empty when there is none.
bool countIn(const std::string& path, std::uint64_t& value) {
  const std::string text = readText(path);
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  value = std::strtoull(text.c_str(), nullptr, 10);
  return true;
}

// The value of "key N" in a memory.stat file; false when it is not there.
bool statEntry(const std::string& path, std::string_view key, std::uint64_t& value) {
  const std::string text = readText(path);
  for (std::string_view line : split(text, '\n')) {
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ' ') {
      value = std::strtoull(std::string(line.substr(key.size() + 1)).c_str(), nullptr, 10);
      return true;
    }
  }
  return false;
}

// The files of one controller version: the limit, what the group uses, and
// the entries of memory.stat that count page cache the kernel can reclaim
// (the first that is there).
struct GroupFiles {
  const char* limit;
  const char* usage;
  const char* reclaimable[2];
};
constexpr GroupFiles kVersion1{"memory.limit_in_bytes", "memory.usage_in_bytes", {"total_inactive_file", "inactive_file"}};
constexpr GroupFiles kVersion2{"memory.max", "memory.current", {"inactive_file", nullptr}};

// What a group at folder leaves: its limit less what it uses, not counting
// reclaimable page cache; kNoMemoryLimit when it has no limit.
std::uint64_t leftIn(const std::string& folder, const GroupFiles& files) {
  const std::uint64_t limit = limitIn(folder + "/" + files.limit);
  if (limit == kNoMemoryLimit) return kNoMemoryLimit;
  std::uint64_t used = 0;
  if (!countIn(folder + "/" + files.usage, used)) return limit;
  for (const char* key : files.reclaimable) {
    std::uint64_t cache = 0;
    if (key && statEntry(folder + "/memory.stat", key, cache)) {
      used -= std::min(used, cache);
      break;
    }
  }
  return used < limit ? limit - used : 0;
}

struct CgroupMount {
  std::string root;  // the part of the hierarchy mounted there
  std::string mountPoint;
};

// The lowest figure of the group at path (relative to the hierarchy's root)
// and its ancestors, as far as the mount shows them.
template <typename Figure>
std::uint64_t lowestOnTheWayUp(const CgroupMount& mount, const std::string& path, const std::string& root,
                               Figure figure) {
  std::string relative;
  if (mount.root == "/") {
    relative = path;
  } else if (path == mount.root || path.rfind(mount.root + "/", 0) == 0) {
    relative = path.substr(mount.root.size());
  }
  // Otherwise the group lies outside what is mounted (a namespaced view):
  // the mounted part is the nearest we can see.
  std::string folder = mount.mountPoint + relative;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  std::uint64_t lowest = kNoMemoryLimit;
  for (;;) {
    lowest = std::min(lowest, figure(root + folder));
    if (folder.size() <= mount.mountPoint.size()) break;
    const std::size_t slash = folder.rfind('/');
    if (slash == std::string::npos || slash < mount.mountPoint.size()) break;
    folder.resize(slash);
  }
  return lowest;
}

// The lowest figure(folder, files) over the memory groups of this process
// and their ancestors, in both controller versions.
template <typename Figure>
std::uint64_t lowestOfTheGroups(std::string_view cgroupText, std::string_view mountInfoText, const std::string& root,
                                Figure figure) {
  // The memory controller's mounts: cgroup v1 with the memory option, and v2.
  std::vector<CgroupMount> version1, version2;
  for (std::string_view line : split(mountInfoText, '\n')) {
    const std::size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    const std::vector<std::string_view> fields = split(line.substr(0, dash), ' ');
    const std::vector<std::string_view> tail = split(line.substr(dash + 3), ' ');
    if (fields.size() < 5 || tail.size() < 3) continue;
    CgroupMount mount{unescapeMountPath(fields[3]), unescapeMountPath(fields[4])};
    if (tail[0] == "cgroup2") {
      version2.push_back(mount);
    } else if (tail[0] == "cgroup") {
      for (std::string_view option : split(tail[2], ','))
        if (option == "memory") version1.push_back(mount);
    }
  }
  std::uint64_t lowest = kNoMemoryLimit;
  for (std::string_view line : split(cgroupText, '\n')) {
    // hierarchy-id:controllers:path
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string path(line.substr(second + 1));
    if (path.empty() || path[0] != '/') continue;
    if (line.substr(0, first) == "0" && controllers.empty()) {
      for (const CgroupMount& mount : version2)
        lowest = std::min(lowest, lowestOnTheWayUp(mount, path, root, [&](const std::string& folder) {
                            return figure(folder, kVersion2);
                          }));
    } else {
      for (std::string_view controller : split(controllers, ','))
        if (controller == "memory")
          for (const CgroupMount& mount : version1)
            lowest = std::min(lowest, lowestOnTheWayUp(mount, path, root, [&](const std::string& folder) {
                                return figure(folder, kVersion1);
                              }));
    }
  }
  return lowest;
}

// The folder the real files are read under: QUILLMAR_CGROUP_ROOT, when set,
// stands for "/" (a hierarchy laid out by a test), else the real one.
std::string systemRoot() {
  const char* root = std::getenv("QUILLMAR_CGROUP_ROOT");
  return root ? root : "";
}

}  // namespace

std::uint64_t controlGroupMemoryLimit(std::string_view cgroupText, std::string_view mountInfoText,
                                      const std::string& root) {
  return lowestOfTheGroups(cgroupText, mountInfoText, root, [](const std::string& folder, const GroupFiles& files) {
    return limitIn(folder + "/" + files.limit);
  });
}

std::uint64_t controlGroupMemoryLimit() {
  const std::string root = systemRoot();
  return controlGroupMemoryLimit(readText(root + "/proc/self/cgroup"), readText(root + "/proc/self/mountinfo"), root);
}

std::uint64_t controlGroupMemoryLeft(std::string_view cgroupText, std::string_view mountInfoText,
                                     const std::string& root) {
  return lowestOfTheGroups(cgroupText, mountInfoText, root, leftIn);
}

std::uint64_t controlGroupMemoryLeft() {
  const std::string root = systemRoot();
  return controlGroupMemoryLeft(readText(root + "/proc/self/cgroup"), readText(root + "/proc/self/mountinfo"), root);
}

std::uint64_t availableMemoryBytes(std::string_view memInfoText) {
  constexpr std::string_view key = "MemAvailable:";
  for (std::string_view line : split(memInfoText, '\n')) {
    if (line.substr(0, key.size()) != key) continue;
    // "MemAvailable:   18840536 kB"
    const std::string rest(line.substr(key.size()));
    char* end = nullptr;
    const unsigned long long kib = std::strtoull(rest.c_str(), &end, 10);
    if (end == rest.c_str()) return kNoMemoryLimit;
    if (kib > kNoMemoryLimit / 1024) return kNoMemoryLimit;
    return static_cast<std::uint64_t>(kib) * 1024;
  }
  return kNoMemoryLimit;
}

std::uint64_t availableMemoryBytes() { return availableMemoryBytes(readText(systemRoot() + "/proc/meminfo")); }

std::uint64_t physicalMemoryBytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || pageSize <= 0) return kNoMemoryLimit;
  return static_cast<std::uint64_t>(pages) * pageSize;
}

std::uint64_t addressSpaceLeft(int otherThreads) {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kNoMemoryLimit;
  // The first figure of statm is the size of everything mapped, in pages.
  unsigned long long pages = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%llu", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  const std::uint64_t mapped = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(sysconf(_SC_PAGE_SIZE));
  // The worker threads besides this one map a stack each, and the
  // table reader and the writers map buffers of a few megabytes.
  std::uint64_t stackBytes = std::uint64_t{8} << 20;
  pthread_attr_t defaults;
  if (pthread_getattr_default_np(&defaults) == 0) {
    std::size_t size = 0;
    if (pthread_attr_getstacksize(&defaults, &size) == 0 && size > 0) stackBytes = size;
    pthread_attr_destroy(&defaults);
  }
  if (otherThreads < 0) otherThreads = workerCount() - 1;
  const std::uint64_t reserve = static_cast<std::uint64_t>(otherThreads) * stackBytes + (std::uint64_t{64} << 20);
  const std::uint64_t cap = limit.rlim_cur;
  return mapped + reserve < cap ? cap - mapped - reserve : 0;
}

}  // namespace quillmar
