#include "io/pending_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace quillmar {
namespace {

// Keeps the temporary name within the usual 255-byte limit of a file name.
constexpr std::size_t kLongestNamePart = 200;

std::string uniqueSuffix() {
  static std::atomic<unsigned> counter{0};
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  char text[64];
  std::snprintf(text, sizeof text, ".%ld-%u-%lx.tmp", static_cast<long>(getpid()), counter.fetch_add(1),
                static_cast<unsigned long>(now.tv_nsec) ^ static_cast<unsigned long>(now.tv_sec));
  return text;
}

}  // namespace

bool beginPendingFile(PendingFile& file, const char* target) {
  file = PendingFile{};
  if (!target || *target == '\0') {
    file.error = ENOENT;
    return false;
  }
  file.target = target;
  struct stat info {};
  // Writing through a link replaces the file it points to, as opening it would.
  if (lstat(target, &info) == 0 && S_ISLNK(info.st_mode)) {
    if (char* resolved = realpath(target, nullptr)) {
      file.target = resolved;
      std::free(resolved);
    }
  }
  if (stat(file.target.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) {
      file.error = EISDIR;
      return false;
    }
    if (!S_ISREG(info.st_mode)) {
      file.fd = open(file.target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      if (file.fd < 0) file.error = errno;
      return file.fd >= 0;
    }
  }
  const std::size_t slash = file.target.rfind('/');
  const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  if (nameStart == file.target.size()) {
    file.error = EISDIR;  // a path ending in '/' names a folder
    return false;
  }
  const std::string folder = file.target.substr(0, nameStart);
  const std::string name = file.target.substr(nameStart, kLongestNamePart);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temporary = folder + "." + name + uniqueSuffix();
    // Mode 0666 lets the umask decide, as for any newly created file.
    file.fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (file.fd >= 0) {
      file.temporary = std::move(temporary);
      return true;
    }
    if (errno != EEXIST) break;
  }
  file.error = errno;
  return false;
}

bool writePendingFile(PendingFile& file, const void* data, std::size_t size) {
  if (file.error != 0 || file.fd < 0) return false;
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = write(file.fd, bytes, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      file.error = errno;
      return false;
    }
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

bool finishPendingFile(PendingFile& file) {
  if (file.fd >= 0) {
    if (close(file.fd) != 0 && file.error == 0) file.error = errno;
    file.fd = -1;
  }
  if (file.temporary.empty()) return file.error == 0;
  if (file.error == 0 && std::rename(file.temporary.c_str(), file.target.c_str()) != 0) file.error = errno;
  if (file.error != 0) {
    unlink(file.temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace quillmar
