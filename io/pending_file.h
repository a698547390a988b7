#pragma once
// An output written beside its target and renamed over it only when it is
// complete, so that a failed or killed run never leaves a half-written file
// and an existing file is replaced only by a whole new one. Both tools write
// every file they make through it.
//
// The target is first opened for writing the way any program would open it
// (without truncating), so the kernel decides whether a symbolic link may be
// followed (fs.protected_symlinks) and whether the file may be written at
// all; what is replaced is the file that open gave, found again by its
// device and inode. The replacement keeps the old file's permission bits,
// owner and group. Where a rename would break something or is not possible
// the file is written in place instead, as a plain program writes it: a
// file with more than one hard link, a file in a folder we cannot write,
// another user's file whose owner the new file could not keep, and devices
// and pipes, which are never replaced. A dangling link or a link loop is
// refused rather than replaced by a regular file.
//
// A temporary is named .NAME.PID-COUNT-HEX.tmp beside its target. One that
// a process killed by SIGKILL left is removed when a later run makes its
// first temporary in the same folder (the folder is looked through once per
// process): only those whose PID names no process, that are regular files of
// the same user; never a live process's.
//
// SIGINT, SIGTERM and SIGHUP remove the temporary files being written and
// then end the process as the signal would. The handlers are installed with
// the first temporary file, and only for signals that are not ignored.
#include <cstddef>
#include <string>

namespace quillmar {

struct PendingFile {
  std::string target;             // the path as given
  std::string temporaryName;      // in folderFd; empty when writing in place
  std::string finalName;          // the name in folderFd that the temporary replaces
  int folderFd = -1;              // the folder of the file that is replaced
  int fd = -1;                    // the temporary, or the target itself when written in place
  int registrySlot = -1;          // where the signal handlers find the temporary
  int error = 0;                  // errno of the first failure, 0 while all went well
  const char* problem = nullptr;  // a failure that is no errno (a dangling link, say)

  PendingFile() = default;
  // A file never finished is abandoned: its temporary is removed.
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
};

// Opens the target as described above and, where it is replaced, a new
// temporary file in its folder. Returns false and sets error or problem on
// failure; nothing is changed then.
bool beginPendingFile(PendingFile& file, const char* target);

// Appends size bytes; false (and error set) once anything failed.
bool writePendingFile(PendingFile& file, const void* data, std::size_t size);

// Closes the file and renames the temporary over the target. On any
// failure, now or before, the temporary file is removed and false returned
// with error or problem set.
bool finishPendingFile(PendingFile& file);

// Why the file failed, as one short phrase.
std::string pendingFileFailure(const PendingFile& file);

// What writing one output gave: the tools' writers print nothing and
// return this instead.
struct WriteOutcome {
  bool written = true;
  std::string reason;  // why it was not written
};

// The outcome of a finished (or abandoned) file: finishPendingFile's result
// and, on failure, pendingFileFailure.
WriteOutcome pendingFileOutcome(PendingFile& file);

// The line, line feed included, that names an output that is not written,
// in the one form the tools print: cannot write the WHAT "PATH": REASON.
std::string unwritableText(const std::string& path, const char* what, const std::string& reason);

// Why the last beginPendingFile or finishPendingFile of the calling thread
// that failed did so (as pendingFileFailure said); empty before any failed.
std::string lastPendingFileFailure();

}  // namespace quillmar
