#pragma once
// An output written beside its target and renamed over it only when it is
// complete, so that a failed or killed run never leaves a half-written file
// and an existing file is replaced only by a whole new one.
#include <cstddef>
#include <string>

namespace quillmar {

struct PendingFile {
  std::string target;     // where the file ends up (a symbolic link's destination)
  std::string temporary;  // the file being written; empty when writing straight to target
  int fd = -1;
  int error = 0;  // errno of the first failure, 0 while all went well
};

// Opens a new temporary file in the target's folder, created like any new
// file (mode 0666 less the umask). An existing target that is neither a
// regular file nor a folder (a device such as /dev/null, a pipe) cannot be
// replaced and is written directly. Returns false and sets error on failure.
bool beginPendingFile(PendingFile& file, const char* target);

// Appends size bytes; false (and error set) once anything failed.
bool writePendingFile(PendingFile& file, const void* data, std::size_t size);

// Closes the file and renames it over the target. On any failure, now or
// before, the temporary file is removed and false returned with error set.
bool finishPendingFile(PendingFile& file);

}  // namespace quillmar
