#pragma once
// A file written through a large buffer into a PendingFile, so that it is
// put in place only when complete. The text and .npy cost tables and the
// label text are all written through it.
#include <cstddef>
#include <vector>

#include "io/pending_file.h"

namespace quillmar {

struct BufferedOutput {
  PendingFile file;
  std::vector<char> buffer;  // written to the file whenever a reservation finds it full
  std::size_t used = 0;
};

// Starts the file at path (see beginPendingFile) with a buffer of
// bufferBytes. False when it cannot be written; closeBufferedOutput says why.
bool openBufferedOutput(BufferedOutput& out, const char* path, std::size_t bufferBytes);

// Writes out what the buffer holds, and grows it when bytes is more than
// the whole buffer.
void makeRoom(BufferedOutput& out, std::size_t bytes);

// Room for bytes more at the end of the buffer, made by makeRoom when they
// do not fit. Write into it, then commitBytes with the end of what was
// written, at most bytes further on. Inline, since the label text reserves
// once per label.
inline char* reserveBytes(BufferedOutput& out, std::size_t bytes) {
  if (out.buffer.size() - out.used < bytes) makeRoom(out, bytes);
  return out.buffer.data() + out.used;
}
inline void commitBytes(BufferedOutput& out, const char* end) {
  out.used = static_cast<std::size_t>(end - out.buffer.data());
}

// Appends size bytes; a block larger than the buffer goes to the file as it is.
void appendBytes(BufferedOutput& out, const void* data, std::size_t size);

// Whether a write has failed; what follows is then dropped.
inline bool bufferedOutputFailed(const BufferedOutput& out) {
  return out.file.error != 0 || out.file.problem != nullptr;
}

// Writes what is buffered and puts the file in place. Not written when
// anything failed, now or before; the old file, if any, is then left as it
// was.
WriteOutcome closeBufferedOutput(BufferedOutput& out);

}  // namespace quillmar
