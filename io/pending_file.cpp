#include "io/pending_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

namespace quillmar {
namespace {

// Keeps the temporary name within the usual 255-byte limit of a file name.
constexpr std::size_t kLongestNamePart = 200;

// The temporaries the signal handlers remove. A fixed table of names, so
// that the handlers need nothing but atomic loads and unlinkat. A file that
// finds no free slot is still written, only not cleaned up after a signal.
constexpr int kTemporarySlots = 16;
constexpr std::size_t kSlotNameBytes = 256;
enum SlotState : int { kFree = 0, kFilling = 1, kLive = 2 };

struct TemporarySlot {
  std::atomic<int> state{kFree};
  int folderFd = -1;
  char name[kSlotNameBytes] = {};
};

TemporarySlot temporarySlots[kTemporarySlots];

constexpr int kCleanedSignals[] = {SIGINT, SIGTERM, SIGHUP};

void removeTemporariesAndReraise(int signal) {
  for (TemporarySlot& slot : temporarySlots) {
    if (slot.state.load(std::memory_order_acquire) == kLive) unlinkat(slot.folderFd, slot.name, 0);
  }
  // The signal is blocked while this runs: raised again with its default
  // action, it ends the process as soon as the handler returns.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  raise(signal);
}

void installSignalCleanup() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    struct sigaction cleanup {};
    cleanup.sa_handler = removeTemporariesAndReraise;
    sigemptyset(&cleanup.sa_mask);
    for (int signal : kCleanedSignals) sigaddset(&cleanup.sa_mask, signal);
    for (int signal : kCleanedSignals) {
      struct sigaction current {};
      // A signal the caller ignores (nohup, a background job) stays ignored,
      // and a handler of the program's own stays in place.
      if (sigaction(signal, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
          current.sa_handler == SIG_DFL)
        sigaction(signal, &cleanup, nullptr);
    }
  });
}

// Enters the name before the file is created, so that no moment passes in
// which the file exists and the handlers do not know it. Should the name be
// taken after all, a signal in that moment removes a file of the same
// pattern, which holds this process's id: a leftover of a killed run.
int registerTemporary(int folderFd, const std::string& name) {
  installSignalCleanup();
  if (name.size() >= kSlotNameBytes) return -1;
  for (int i = 0; i < kTemporarySlots; ++i) {
    int expected = kFree;
    if (temporarySlots[i].state.compare_exchange_strong(expected, kFilling, std::memory_order_acq_rel)) {
      temporarySlots[i].folderFd = folderFd;
      std::memcpy(temporarySlots[i].name, name.c_str(), name.size() + 1);
      temporarySlots[i].state.store(kLive, std::memory_order_release);
      return i;
    }
  }
  return -1;
}

void releaseSlot(int& slot) {
  if (slot >= 0) temporarySlots[slot].state.store(kFree, std::memory_order_release);
  slot = -1;
}

std::string uniqueSuffix() {
  static std::atomic<unsigned> counter{0};
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  char text[64];
  std::snprintf(text, sizeof text, ".%ld-%u-%lx.tmp", static_cast<long>(getpid()), counter.fetch_add(1),
                static_cast<unsigned long>(now.tv_nsec) ^ static_cast<unsigned long>(now.tv_sec));
  return text;
}

bool sameInode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Folder and name of a path: "a/b/c" gives "a/b/" and "c", "c" gives "" and "c".
std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}
std::string nameOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void closeQuietly(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Removes the temporary, if any, and closes everything; keeps error.
void discard(PendingFile& file) {
  closeQuietly(file.fd);
  if (!file.temporaryName.empty()) unlinkat(file.folderFd, file.temporaryName.c_str(), 0);
  // The slot goes before the folder's descriptor, which it refers to.
  releaseSlot(file.registrySlot);
  file.temporaryName.clear();
  closeQuietly(file.folderFd);
}

// Whether name is a temporary of this code (".NAME.PID-COUNT-HEX.tmp") of a
// process other than this one; its PID then.
bool temporaryOfAnotherProcess(const char* name, pid_t& pid) {
  const std::size_t length = std::strlen(name);
  constexpr std::size_t kTmp = 4;  // ".tmp"
  if (length < 2 + kTmp || name[0] != '.' || std::strcmp(name + length - kTmp, ".tmp") != 0) return false;
  // Back from ".tmp": hex digits, '-', digits, '-', digits, then the '.'
  // that ends the target's name.
  std::size_t at = length - kTmp;
  auto countBack = [&](auto isDigit) {
    std::size_t digits = 0;
    while (at > 0 && isDigit(name[at - 1])) --at, ++digits;
    return digits;
  };
  auto decimal = [](char c) { return c >= '0' && c <= '9'; };
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  if (countBack(hex) == 0 || at == 0 || name[--at] != '-') return false;
  if (countBack(decimal) == 0 || at == 0 || name[--at] != '-') return false;
  const std::size_t pidEnd = at;
  const std::size_t pidDigits = countBack(decimal);
  if (pidDigits == 0 || pidDigits > 9 || at < 2 || name[at - 1] != '.') return false;
  long value = 0;
  for (std::size_t i = at; i < pidEnd; ++i) value = value * 10 + (name[i] - '0');
  if (value <= 0 || value == static_cast<long>(getpid())) return false;
  pid = static_cast<pid_t>(value);
  return true;
}

// Removes the temporaries that processes which no longer exist left in the
// folder (killed by SIGKILL, say, which no handler sees). Only regular
// files of this user whose PID names no process are removed: a live
// process's temporary, or another user's, is never touched. (A process of
// another PID namespace writing into the same folder would look dead; such
// sharing is not supported.)
void removeStaleTemporaries(int folderFd) {
  // Once per folder and process: a run writes several files into one folder.
  struct stat folderInfo {};
  if (fstat(folderFd, &folderInfo) != 0) return;
  {
    static std::mutex swept;
    static std::vector<std::pair<dev_t, ino_t>> sweptFolders;
    const std::lock_guard<std::mutex> held(swept);
    const std::pair<dev_t, ino_t> key{folderInfo.st_dev, folderInfo.st_ino};
    if (std::find(sweptFolders.begin(), sweptFolders.end(), key) != sweptFolders.end()) return;
    sweptFolders.push_back(key);
  }
  const int listing = openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  DIR* folder = fdopendir(listing);
  if (!folder) {
    close(listing);
    return;
  }
  const uid_t user = geteuid();
  while (const dirent* entry = readdir(folder)) {
    pid_t pid = 0;
    if (!temporaryOfAnotherProcess(entry->d_name, pid)) continue;
    if (kill(pid, 0) == 0 || errno != ESRCH) continue;  // alive, or not ours to ask: kept
    struct stat info {};
    if (fstatat(folderFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(info.st_mode) || info.st_uid != user) continue;
    unlinkat(folderFd, entry->d_name, 0);
  }
  closedir(folder);
}

// Creates the temporary that will replace folder/name. For a replaced file
// (old set) it takes the old file's owner, group and permission bits; a new
// file gets 0666 less the umask. False, with error set, when that fails.
bool createTemporary(PendingFile& file, const std::string& folder, const std::string& name, const struct stat* old) {
  file.folderFd = open(folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (file.folderFd < 0) {
    file.error = errno;
    return false;
  }
  removeStaleTemporaries(file.folderFd);
  for (int attempt = 0; attempt < 100 && file.fd < 0; ++attempt) {
    // Built by appending: GCC 12 gives a false -Wrestrict report on "." + text.
    std::string temporary(1, '.');
    temporary.append(name, 0, kLongestNamePart);
    temporary += uniqueSuffix();
    file.registrySlot = registerTemporary(file.folderFd, temporary);
    file.fd = openat(file.folderFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, old ? 0600 : 0666);
    if (file.fd >= 0) {
      file.temporaryName = std::move(temporary);
    } else {
      file.error = errno;
      releaseSlot(file.registrySlot);
      if (file.error != EEXIST) break;
    }
  }
  if (file.fd < 0) {
    closeQuietly(file.folderFd);
    return false;
  }
  file.error = 0;
  file.finalName = name;
  if (old) {
    const bool otherOwner = old->st_uid != geteuid() || old->st_gid != getegid();
    if ((otherOwner && fchown(file.fd, old->st_uid, old->st_gid) != 0) || fchmod(file.fd, old->st_mode & 0777) != 0) {
      file.error = errno;
      discard(file);
      return false;
    }
  }
  return true;
}

}  // namespace

PendingFile::~PendingFile() { discard(*this); }

namespace {

// Why the last output of this thread failed, for callers that only get false.
thread_local std::string lastFailure;

bool noteFailure(const PendingFile& file) {
  lastFailure = pendingFileFailure(file);
  return false;
}

bool beginFile(PendingFile& file, const char* target);

}  // namespace

std::string lastPendingFileFailure() { return lastFailure; }

bool beginPendingFile(PendingFile& file, const char* target) {
  return beginFile(file, target) || noteFailure(file);
}

namespace {

bool beginFile(PendingFile& file, const char* target) {
  discard(file);
  file.target = target ? target : "";
  file.finalName.clear();
  file.error = 0;
  file.problem = nullptr;
  if (file.target.empty()) {
    file.error = ENOENT;
    return false;
  }
  if (file.target.back() == '/') {
    file.error = EISDIR;  // a path ending in '/' names a folder
    return false;
  }
  // Opened as any program opens a file it writes, but without truncating:
  // the kernel follows links only where it allows it.
  int opened = open(target, O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (opened < 0) {
    const int failure = errno;
    struct stat named {};
    const bool isLink = lstat(target, &named) == 0 && S_ISLNK(named.st_mode);
    if (failure == ENOENT && isLink) {
      file.problem = "it is a dangling link (its target does not exist)";
      return false;
    }
    if (failure == ELOOP) {
      file.problem = "it is a link loop (too many levels of symbolic links)";
      return false;
    }
    if (failure != ENOENT) {
      file.error = failure;
      return false;
    }
    return createTemporary(file, folderOf(file.target), nameOf(file.target), nullptr);
  }
  struct stat info {};
  if (fstat(opened, &info) != 0) {
    file.error = errno;
    close(opened);
    return false;
  }
  if (S_ISREG(info.st_mode) && info.st_nlink == 1) {
    // The name to replace is the one that leads to the file open gave: the
    // path itself, or for a link the resolved path, checked by inode.
    std::string destination;
    struct stat named {};
    if (lstat(target, &named) == 0 && !S_ISLNK(named.st_mode) && sameInode(named, info)) {
      destination = file.target;
    } else if (char* resolved = realpath(target, nullptr)) {
      if (lstat(resolved, &named) == 0 && S_ISREG(named.st_mode) && sameInode(named, info)) destination = resolved;
      std::free(resolved);
    }
    if (!destination.empty() && createTemporary(file, folderOf(destination), nameOf(destination), &info)) {
      close(opened);
      return true;
    }
    file.error = 0;  // the rename cannot be had: written in place instead
  }
  // In place: devices and pipes as they are, a regular file emptied first.
  if (S_ISREG(info.st_mode) && ftruncate(opened, 0) != 0) {
    file.error = errno;
    close(opened);
    return false;
  }
  file.fd = opened;
  return true;
}

}  // namespace

bool writePendingFile(PendingFile& file, const void* data, std::size_t size) {
  if (file.error != 0 || file.problem || file.fd < 0) return false;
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
  bool ok = file.error == 0 && !file.problem;
  if (ok && !file.temporaryName.empty()) {
    if (renameat(file.folderFd, file.temporaryName.c_str(), file.folderFd, file.finalName.c_str()) == 0) {
      file.temporaryName.clear();  // nothing left to remove
    } else {
      file.error = errno;
      ok = false;
    }
  }
  if (!ok) noteFailure(file);
  discard(file);
  return ok;
}

std::string pendingFileFailure(const PendingFile& file) {
  if (file.problem) return file.problem;
  return std::strerror(file.error);
}

WriteOutcome pendingFileOutcome(PendingFile& file) {
  if (finishPendingFile(file)) return {};
  return {false, pendingFileFailure(file)};
}

std::string unwritableText(const std::string& path, const char* what, const std::string& reason) {
  return std::string("cannot write the ") + what + " \"" + path + "\": " + reason + "\n";
}

}  // namespace quillmar
