// Any bytes as a .npy table: the header parser must never read outside its
// input, and a header it accepts must describe exactly one of the shapes
// asked for; such a file is then read through the file reader as well.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/scratch_file.h"
#include "io/npy_table.h"

namespace {

constexpr int kWidth = 3, kHeight = 2, kLabels = 4;

const std::string& tablePath() { return quillmar::fuzzScratchPath("quillmar-fuzz-npy"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exact-size copy, so that a read past the end is caught.
  const std::vector<char> bytes(data, data + size);
  const std::string_view text(bytes.data(), bytes.size());
  quillmar::NpyHeader header;
  std::string problem;
  if (!quillmar::parseNpyHeader(text, header, problem)) {
    if (problem.empty()) std::abort();
    return 0;
  }
  if (header.dataOffset > size) std::abort();
  for (int labels : {kLabels, 0}) {
    const auto accepted = quillmar::acceptedNpyShapes(kWidth, kHeight, labels);
    int itemBytes = 0;
    problem.clear();
    if (!quillmar::checkNpyTable(header, accepted, itemBytes, problem)) {
      if (problem.empty()) std::abort();
      continue;
    }
    if (itemBytes != 4 && itemBytes != 8) std::abort();
    std::FILE* file = std::fopen(tablePath().c_str(), "wb");
    if (!file) std::abort();
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
    std::vector<float> values(kWidth * kHeight * kLabels);
    if (labels == 0)
      quillmar::readNpyBoundTable(tablePath().c_str(), values.data(), kWidth, kHeight);
    else
      quillmar::readNpyCostTable(tablePath().c_str(), values.data(), kWidth, kHeight, labels);
  }
  return 0;
}
