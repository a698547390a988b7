#pragma once
// The one file a fuzz target writes its input to, for the readers that take
// a path: made once per process, reused by every run.
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace quillmar {

// The path of a new file /tmp/PREFIX-XXXXXX, made on the first call; every
// later call returns the same path, whatever prefix it names.
inline const std::string& fuzzScratchPath(const char* prefix) {
  static const std::string path = [prefix] {
    std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
    const int fd = mkstemp(pattern.data());
    if (fd < 0) std::abort();
    close(fd);
    return pattern;
  }();
  return path;
}

}  // namespace quillmar
