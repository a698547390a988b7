/*
 * Collects small writes in memory and passes them to a pending file in order. Opening comes first,
 * and closing flushes the remainder before asking for the outcome.
 */
#include "io/buffered_output.h"

#include <cstring>

namespace quillmar {
namespace {

void flush(BufferedOutput& out) {
  if (out.used > 0) writePendingFile(out.file, out.buffer.data(), out.used);
  out.used = 0;
}

}  // namespace

bool openBufferedOutput(BufferedOutput& out, const char* path, std::size_t bufferBytes) {
  out.used = 0;
  if (!beginPendingFile(out.file, path)) return false;
  out.buffer.resize(bufferBytes);
  return true;
}

void makeRoom(BufferedOutput& out, std::size_t bytes) {
  flush(out);
  if (out.buffer.size() < bytes) out.buffer.resize(bytes);
}

void appendBytes(BufferedOutput& out, const void* data, std::size_t size) {
  if (size == 0) return;
  // Flushing first keeps the byte order. With 80 of 100 bytes used, 30 more are buffered after a
  // flush; 150 go straight to the file.
  if (out.buffer.size() - out.used < size) flush(out);
  if (size > out.buffer.size()) {
    writePendingFile(out.file, data, size);
    return;
  }
  std::memcpy(out.buffer.data() + out.used, data, size);
  out.used += size;
}

WriteOutcome closeBufferedOutput(BufferedOutput& out) {
  flush(out);
  return pendingFileOutcome(out.file);
}

}  // namespace quillmar
