#pragma once
// The tables of a problem folder, written whole: stereo and restoration
// costs as text or as .npy, and the boundary strengths. Each goes through a
// temporary file, so that a table that fails leaves the old one as it was.
#include <string>
#include <vector>

#include "io/grey_image.h"
#include "io/npy_table_writer.h"
#include "stereo/matching_cost.h"
#include "restoration/restoration.h"

namespace quillmar {

// Write whole tables, as text or as .npy; false when the file cannot be
// written.
bool writeStereoTable(const std::string& path, const StereoMatcher& matcher, TableFormat format = TableFormat::text);
bool writeRestoreTable(const std::string& path, const GreyImage& image, const RestoreCostOptions& costs,
                       TableFormat format = TableFormat::text);
// One strength per line.
bool writeBoundTable(const std::string& path, const std::vector<float>& bounds);

}  // namespace quillmar
