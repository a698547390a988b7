/*
 * Writes per-pixel label costs to a file, either as an npy array or through the cost table writer.
 * Each function opens a writer, returns false if that fails, appends values row by row from the
 * top, and returns the result of closing. Within a row, pixels run left to right with their label
 * costs side by side, so loop order is part of the output layout.
 */
#include "tools/quillmar-costs/problem_tables.h"

#include <string>
#include <vector>

#include "io/cost_table_writer.h"

namespace quillmar {

bool writeStereoTable(const std::string& path, const StereoMatcher& matcher, TableFormat format) {
  const int L = matcher.options.labelCount;
  // Holds one image row, reused for each y: pixel x owns the L codes from x * L. The cast makes
  // the product std::size_t rather than int.
  std::vector<unsigned short> codes(static_cast<std::size_t>(matcher.left.grey.width) * L);
  if (format == TableFormat::npy) {
    NpyTableWriter writer;
    // The shape is height, width, labels, so the values appended below must vary fastest by label.
    if (!openNpyTable(writer, path, matcher.left.grey.height, matcher.left.grey.width, L)) return false;
    std::vector<float> row(codes.size());
    for (int y = 0; y < matcher.left.grey.height; ++y) {
      stereoCodesRow(matcher, y, codes.data());
      // A code is an index into costOfCode, not a cost itself.
      for (std::size_t i = 0; i < codes.size(); ++i) row[i] = matcher.costOfCode[codes[i]];
      appendNpyValues(writer, row.data(), row.size());
    }
    return closeNpyTable(writer);
  }
  CostTableWriter writer;
  if (!openCostTable(writer, path)) return false;
  // A few hundred to a few ten thousand distinct costs: each is formatted once.
  const CostTokens tokens = makeCostTokens(matcher.costOfCode);
  for (int y = 0; y < matcher.left.grey.height; ++y) {
    stereoCodesRow(matcher, y, codes.data());
    for (int x = 0; x < matcher.left.grey.width; ++x) {
      // With L = 16, pixel 2 starts at code 32.
      appendPixelTokens(writer, tokens, codes.data() + static_cast<std::size_t>(x) * L, L);
    }
  }
  return closeCostTable(writer);
}

bool writeBoundTable(const std::string& path, const std::vector<float>& bounds) {
  CostTableWriter writer;
  if (!openCostTable(writer, path)) return false;
  // Each bound is written as a pixel with a single cost.
  for (float strength : bounds) appendPixelCosts(writer, &strength, 1);
  return closeCostTable(writer);
}

bool writeRestoreTable(const std::string& path, const GreyImage& image, const RestoreCostOptions& costs,
                       TableFormat format) {
  if (format == TableFormat::npy) {
    NpyTableWriter writer;
    if (!openNpyTable(writer, path, image.height, image.width, costs.labelCount)) return false;
    const std::vector<float> costsByGrey = restoreCostsByGrey(costs);
    for (int y = 0; y < image.height; ++y) {
      // Costs are grouped by grey value: with 64 labels, grey 3 starts at offset 192.
      for (int x = 0; x < image.width; ++x)
        appendNpyValues(writer, costsByGrey.data() + image.at(x, y) * costs.labelCount, costs.labelCount);
    }
    return closeNpyTable(writer);
  }
  CostTableWriter writer;
  if (!openCostTable(writer, path)) return false;
  // A pixel's line depends only on its grey value: 256 lines made once.
  const int L = costs.labelCount;
  const std::vector<float> costsByGrey = restoreCostsByGrey(costs);
  std::vector<std::string> lineOfGrey(256);
  // Built before the pixel loop, which then only looks up finished text by grey value.
  for (int grey = 0; grey < 256; ++grey) lineOfGrey[grey] = costLine(costsByGrey.data() + grey * L, L);
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) appendText(writer, lineOfGrey[image.at(x, y)]);
  }
  return closeCostTable(writer);
}

}  // namespace quillmar
