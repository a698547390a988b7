// Any bytes as a cost table: the fast reader must stay inside its buffer and
// give exactly the floats of the plain line-by-line reader, and find the same
// mismatches with the settings (rows, short rows, tokens that are not numbers).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/scratch_file.h"
#include "io/cost_table.h"
#include "parallel/worker_pool.h"

namespace {

const std::string& tablePath() { return quillmar::fuzzScratchPath("quillmar-fuzz-table"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose the table shape; the rest is the file.
  const int perRow = 1 + data[0] % 17;
  const std::int64_t rows = 1 + data[1] % 64;
  const std::string path = tablePath();
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data + 2, 1, size - 2, f);
    std::fclose(f);
  }
  quillmar::setWorkerCount(1 + data[1] / 64);
  // A sentinel shows slots that either reader leaves untouched.
  std::vector<float> fast(rows * perRow, -12345.0f), plain(rows * perRow, -12345.0f);
  // The smallest block keeps each run quick.
  const quillmar::TableReport fastFound = quillmar::readCostTableInBlocks(path.c_str(), fast.data(), perRow, rows, 0);
  const quillmar::TableReport plainFound = quillmar::readCostTableByLines(path.c_str(), plain.data(), perRow, rows);
  if (std::memcmp(fast.data(), plain.data(), fast.size() * sizeof(float)) != 0) std::abort();
  if (fastFound.read != plainFound.read || !(fastFound.findings == plainFound.findings)) std::abort();
  return 0;
}
