/*
 * Streams a float32 array to a file in pieces. openNpyTable puts the header first, appendNpyValues
 * adds raw float bytes behind it, and closeNpyTable tells whether everything was written. No count
 * is kept here, so the caller must append exactly height * width * labels values.
 */
#include "io/npy_table_writer.h"

#include <bit>

namespace quillmar {
namespace {

static_assert(std::endian::native == std::endian::little, "the .npy writer writes the machine's floats as they are");

constexpr std::size_t kBufferBytes = std::size_t{4} << 20;

}  // namespace

const char* costFileName(TableFormat format) { return format == TableFormat::npy ? "cost.npy" : "cost.txt"; }

std::string npyFloat32Header(const std::vector<std::size_t>& shape) {
  std::string dictionary = "{'descr': '<f4', 'fortran_order': False, 'shape': (";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    dictionary += std::to_string(shape[i]);
    // A single dimension needs its trailing comma, "(5,)", because Python reads "(5)" as a plain
    // number.
    if (shape.size() == 1 || i + 1 < shape.size()) dictionary += shape.size() == 1 ? "," : ", ";
  }
  dictionary += "), }";
  // The extra 1 below counts the closing newline: shape (2, 3, 4) gives 62 characters, so 55
  // spaces bring the header to 128 bytes.
  constexpr std::size_t kPrefix = 10;  // magic, version 1.0, 16-bit length
  while ((kPrefix + dictionary.size() + 1) % 64 != 0) dictionary += ' ';
  dictionary += '\n';
  std::string header = "\x93NUMPY\x01";
  // Appended separately, since a string built from a literal stops at its first zero byte.
  header += '\0';
  header += static_cast<char>(dictionary.size() & 0xff);
  header += static_cast<char>(dictionary.size() >> 8);
  return header + dictionary;
}

bool openNpyTable(NpyTableWriter& writer, const std::string& path, int height, int width, int labels) {
  if (!openBufferedOutput(writer.out, path.c_str(), kBufferBytes)) return false;
  const std::string header = npyFloat32Header(
      {static_cast<std::size_t>(height), static_cast<std::size_t>(width), static_cast<std::size_t>(labels)});
  appendBytes(writer.out, header.data(), header.size());
  return true;
}

void appendNpyValues(NpyTableWriter& writer, const float* values, std::size_t count) {
  appendBytes(writer.out, values, count * sizeof(float));
}

bool closeNpyTable(NpyTableWriter& writer) { return closeBufferedOutput(writer.out).written; }

}  // namespace quillmar
