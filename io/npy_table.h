#pragma once
// Reader of tables stored as NumPy array files (.npy): format versions 1 to
// 3, little-endian float32 or float64, C order. The data-cost table has
// shape (H, W, L) or (H*W, L), the boundary table (H, W) or (H*W,); both
// land in the same row-major layout as a text table, pixel r = y*W + x
// holding its values at r*perRow. float64 values are narrowed with
// static_cast<float>, exactly as the text reader narrows what atof gives.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "io/table_report.h"

namespace quillmar {

// Whether path names a NumPy array file: it ends in ".npy".
bool isNpyTablePath(std::string_view path);

struct NpyHeader {
  int version = 0;               // 1, 2 or 3
  std::uint64_t dataOffset = 0;  // bytes before the first value
  std::string descr;             // e.g. "<f4"; empty when it is not a plain string
  bool fortranOrder = false;
  std::vector<std::uint64_t> shape;
};

// Bytes a header declares for itself, magic and length field included, once
// the first 12 bytes are known: 0 when they are not the start of a .npy file.
std::uint64_t npyHeaderBytes(std::string_view start);

// Parses a whole .npy header (magic, version, length field and dictionary).
// False with the reason in problem when the bytes are not a valid header.
bool parseNpyHeader(std::string_view bytes, NpyHeader& header, std::string& problem);

// The shapes a table of width x height pixels may have: with a label axis
// of labels (a data-cost table) or without one (labels 0, a boundary table).
std::vector<std::vector<std::uint64_t>> acceptedNpyShapes(int width, int height, int labels);

// Checks dtype (little-endian float32 or float64), C order and shape against
// accepted. False with the reason in problem; itemBytes receives 4 or 8.
bool checkNpyTable(const NpyHeader& header, const std::vector<std::vector<std::uint64_t>>& accepted,
                   int& itemBytes, std::string& problem);

// Reads a data-cost table of width x height pixels with labels values each
// into values. A file that cannot be opened, or whose header, dtype, byte
// order, order or shape do not fit, leaves values untouched and the reason
// in the report. So does a file that ends before its last value, but the
// values before that point are kept, as a short text table keeps the rows
// it has. Nothing is printed; a null path or values reads nothing.
TableReport readNpyCostTable(const char* path, float* values, int width, int height, int labels);

// Values per piece when a whole table is read in parallel pieces; smaller
// tables are read as one stream.
inline constexpr std::uint64_t kNpyPieceValues = std::uint64_t{1} << 20;

// The same for a boundary table: one value per pixel.
TableReport readNpyBoundTable(const char* path, float* values, int width, int height);

// A data-cost table used where it lies in the file: the system's cached
// pages are mapped read-only instead of copied into fresh memory, which the
// system would first have to clear. values is null when the file is not a
// whole little-endian float32 table of the accepted shape whose values start
// on a 64-byte boundary; the caller then reads it with readNpyCostTable,
// which names what is wrong. Should the file shrink while it is mapped, the
// pages it lost read as zeros and mappedTableShrank says so; one table is
// mapped at a time (values is null while another is).
struct MappedNpyTable {
  const float* values = nullptr;
  void* mapping = nullptr;
  std::uint64_t mappedBytes = 0;
  TableReport report;  // of a table that was mapped: read, every row held
};
MappedNpyTable mapNpyCostTable(const char* path, int width, int height, int labels);
// Gives the mapping back; safe on one that was not mapped.
void unmapNpyTable(MappedNpyTable& table);
// Whether the file of the table mapped last shrank while it was read.
bool mappedTableShrank();

}  // namespace quillmar
