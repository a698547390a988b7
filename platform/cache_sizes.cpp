#include "platform/cache_sizes.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace quillmar {
namespace {

// One cache level of cpu0 as sysfs describes it, which is what this machine
// gives; sysconf reports what the processor model has, which in a virtual
// machine can be far more. Zeros when unknown.
struct CacheLevel {
  std::int64_t bytes = 0;
  int sharedBy = 0;  // processors that share it
};

// Processors in a sysfs list such as "0-7,16-23"; 0 when unreadable.
int processorsIn(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (!file) return 0;
  int count = 0, first = 0, last = 0;
  char separator = 0;
  while (std::fscanf(file, "%d", &first) == 1) {
    last = first;
    separator = 0;
    if (std::fscanf(file, "%c", &separator) == 1 && separator == '-') {
      if (std::fscanf(file, "%d", &last) != 1) break;
      if (std::fscanf(file, "%c", &separator) != 1) separator = 0;
    }
    if (last >= first) count += last - first + 1;
    if (separator != ',') break;
  }
  std::fclose(file);
  return count;
}

CacheLevel cacheOfLevel(int wanted) {
  for (int index = 0; index < 8; ++index) {
    const std::string folder = "/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(index) + "/";
    std::FILE* levelFile = std::fopen((folder + "level").c_str(), "r");
    if (!levelFile) break;
    int cacheLevel = 0;
    char type[16] = {};
    const bool read = std::fscanf(levelFile, "%d", &cacheLevel) == 1;
    std::fclose(levelFile);
    if (!read || cacheLevel != wanted) continue;
    // Level 1 has a cache for instructions beside the one for data.
    if (std::FILE* typeFile = std::fopen((folder + "type").c_str(), "r")) {
      const bool typed = std::fscanf(typeFile, "%15s", type) == 1;
      std::fclose(typeFile);
      if (typed && std::string(type) == "Instruction") continue;
    }
    std::FILE* sizeFile = std::fopen((folder + "size").c_str(), "r");
    if (!sizeFile) break;
    long long size = 0;
    char unit = 0;
    const int fields = std::fscanf(sizeFile, "%lld%c", &size, &unit);
    std::fclose(sizeFile);
    if (fields < 1 || size <= 0) break;
    if (fields == 2 && (unit == 'K' || unit == 'k')) size <<= 10;
    if (fields == 2 && (unit == 'M' || unit == 'm')) size <<= 20;
    return CacheLevel{size, std::max(1, processorsIn(folder + "shared_cpu_list"))};
  }
  return CacheLevel{};
}

}  // namespace

// Both levels: a tile of the fast sweep's passes that fits only the core's
// own level-2 cache is so narrow that the gaps between tiles cost more than
// the nearer cache saves; tiles sized for the level-2 cache plus the core's
// share of the level-3 one ran passes 1.3 to 1.5 times faster than tiles
// for the level-2 cache alone (bench/README.md).
std::int64_t coreCacheBytes() {
  static const std::int64_t bytes = [] {
    CacheLevel own = cacheOfLevel(2);
    if (own.bytes <= 0) own.bytes = sysconf(_SC_LEVEL2_CACHE_SIZE);
    if (own.bytes <= 0) own.bytes = std::int64_t{1} << 19;
    const CacheLevel shared = cacheOfLevel(3);
    const std::int64_t share = shared.bytes > 0 ? shared.bytes / shared.sharedBy : 0;
    return own.bytes + share;
  }();
  return bytes;
}

}  // namespace quillmar
