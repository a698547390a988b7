#pragma once
// The label image as PNG, encoded here through libpng so that the run never
// waits for the general image library to load. Same pixels, and the same
// encoder settings the image library uses for PNG.
#include <cstdint>
#include <string_view>
#include <vector>

namespace quillmar {

// Whether path names a PNG file (extension ".png", any case), the format the
// image library would also pick for it.
bool namesPngImage(std::string_view path);

// Encodes the W x H label map, pixel = saturate(round(label * scale +
// shift)), as an 8-bit grey PNG into out. False, with a reason in error,
// when libpng refuses.
bool encodeLabelPng(const std::uint8_t* labels, int W, int H, double scale, double shift,
                    std::vector<std::uint8_t>& out, std::string& error);

}  // namespace quillmar
