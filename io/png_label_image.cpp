#include "io/png_label_image.h"

#include <png.h>
#include <zlib.h>

#include <cmath>
#include <csetjmp>
#include <string>

namespace quillmar {
namespace {

struct PngSink {
  std::vector<std::uint8_t>* out;
  std::string* error;
};

void appendBytes(png_structp png, png_bytep data, png_size_t length) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  sink->out->insert(sink->out->end(), data, data + length);
}

void flushNothing(png_structp) {}

// libpng reports errors through longjmp; keep the text for the caller.
void keepError(png_structp png, png_const_charp message) {
  auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
  *sink->error = message ? message : "libpng error";
  png_longjmp(png, 1);
}

void ignoreWarning(png_structp, png_const_charp) {}

// The grey value of one label, as the image library's 8-bit conversion
// forms it: in single precision, rounded to nearest even, saturated.
std::uint8_t greyOf(std::uint8_t label, float scale, float shift) {
  const float value = static_cast<float>(label) * scale + shift;
  if (!(value > 0.0f)) return 0;  // also NaN
  if (value >= 255.0f) return 255;
  return static_cast<std::uint8_t>(std::nearbyint(value));
}

}  // namespace

bool namesPngImage(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || path.size() - dot != 4) return false;
  const std::string_view ext = path.substr(dot + 1);
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return lower(ext[0]) == 'p' && lower(ext[1]) == 'n' && lower(ext[2]) == 'g';
}

bool encodeLabelPng(const std::uint8_t* labels, int W, int H, double scale, double shift,
                    std::vector<std::uint8_t>& out, std::string& error) {
  out.clear();
  if (W < 1 || H < 1) {
    error = "the image has no pixels";
    return false;
  }
  // All 256 grey values once; a row is then one table lookup per pixel.
  std::uint8_t grey[256];
  for (int label = 0; label < 256; ++label)
    grey[label] = greyOf(static_cast<std::uint8_t>(label), static_cast<float>(scale), static_cast<float>(shift));
  std::vector<std::uint8_t> row(static_cast<std::size_t>(W));

  PngSink sink{&out, &error};
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, keepError, ignoreWarning);
  if (!png) {
    error = "libpng could not start";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    if (error.empty()) error = "libpng could not start";
    png_destroy_write_struct(&png, info ? &info : nullptr);
    out.clear();
    return false;
  }
  png_set_write_fn(png, &sink, appendBytes, flushNothing);
  // The image library's PNG settings when given no parameters: tuned for
  // speed, run-length strategy.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_set_compression_level(png, Z_BEST_SPEED);
  png_set_compression_strategy(png, Z_RLE);
  png_set_IHDR(png, info, static_cast<png_uint_32>(W), static_cast<png_uint_32>(H), 8, PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < H; ++y) {
    const std::uint8_t* labelRow = labels + static_cast<std::size_t>(y) * W;
    for (int x = 0; x < W; ++x) row[x] = grey[labelRow[x]];
    png_write_row(png, row.data());
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace quillmar
