#include "solver/memory_limits.h"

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

struct CgroupMount {
  std::string root;  // the part of the hierarchy mounted there
  std::string mountPoint;
};

// The lowest limit of the group at path (relative to the hierarchy's root)
// and its ancestors, as far as the mount shows them.
std::uint64_t lowestOnTheWayUp(const CgroupMount& mount, const std::string& path, const char* limitFile,
                               const std::string& root) {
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
    lowest = std::min(lowest, limitIn(root + folder + "/" + limitFile));
    if (folder.size() <= mount.mountPoint.size()) break;
    const std::size_t slash = folder.rfind('/');
    if (slash == std::string::npos || slash < mount.mountPoint.size()) break;
    folder.resize(slash);
  }
  return lowest;
}

}  // namespace

std::uint64_t controlGroupMemoryLimit(std::string_view cgroupText, std::string_view mountInfoText,
                                      const std::string& root) {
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
        lowest = std::min(lowest, lowestOnTheWayUp(mount, path, "memory.max", root));
    } else {
      for (std::string_view controller : split(controllers, ','))
        if (controller == "memory")
          for (const CgroupMount& mount : version1)
            lowest = std::min(lowest, lowestOnTheWayUp(mount, path, "memory.limit_in_bytes", root));
    }
  }
  return lowest;
}

std::uint64_t controlGroupMemoryLimit() {
  return controlGroupMemoryLimit(readText("/proc/self/cgroup"), readText("/proc/self/mountinfo"), "");
}

std::uint64_t addressSpaceLeft() {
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
  const std::uint64_t reserve = static_cast<std::uint64_t>(workerCount() - 1) * stackBytes + (std::uint64_t{64} << 20);
  const std::uint64_t cap = limit.rlim_cur;
  return mapped + reserve < cap ? cap - mapped - reserve : 0;
}

}  // namespace quillmar
