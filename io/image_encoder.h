#pragma once
// The interface of the image encoder module. The module links the image
// library, which takes about a tenth of a second to load with its many
// dependencies; the tool loads it on a worker thread while it reads and
// solves, instead of before it can start.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quillmar {

inline constexpr const char* kImageEncoderModule = "libquillmar_image.so";
inline constexpr const char* kImageEncoderSymbol = "quillmarEncodeLabelImage";

// Converts the W x H label map (pixel = saturate(round(label * scale +
// shift))) and encodes it in the format that path's extension names. On
// success returns 1 and hands over a malloc'd buffer in *bytes; on failure
// returns 0 and leaves a reason in error.
using EncodeLabelImageFunction = int (*)(const char* path, const std::uint8_t* labels, int W, int H,
                                         double scale, double shift, std::uint8_t** bytes,
                                         std::size_t* size, char* error, std::size_t errorSize);

// The image reading and writing of quillmar-costs and the evaluation go
// through the module too, so that a program that never touches an image
// (--version, --help, a run from tables) never loads the image library.
inline constexpr const char* kImageDecoderSymbol = "quillmarDecodeImage";
inline constexpr const char* kPixelEncoderSymbol = "quillmarEncodePixels";

// How an image file is decoded: the reader's flags of the image library.
enum class ImageDecoding : int {
  grey = 0,          // converted to 8-bit grey
  greyAnyDepth = 1,  // converted to grey, 8 or 16 bits kept as stored
  anyColour = 2,     // grey stays grey, colour comes as BGR, 8 bits
};

// Decodes the file at path. On success returns 1 with its size, its channels
// (1 to 4), the bytes of one channel value (1 or 2; 0 for any other depth,
// then with no pixels) and, in a malloc'd buffer in *pixels, the rows one
// after the other without padding; returns 0 when the file cannot be read.
using DecodeImageFunction = int (*)(const char* path, int decoding, int* width, int* height, int* channels,
                                    int* valueBytes, std::uint8_t** pixels, std::size_t* size);

// Encodes width x height 8-bit pixels of 1 (grey) or 3 (BGR) interleaved
// channels in the format path's extension names. On success returns 1 and
// hands over a malloc'd buffer in *bytes; on failure returns 0.
using EncodePixelsFunction = int (*)(const char* path, const std::uint8_t* pixels, int width, int height,
                                     int channels, std::uint8_t** bytes, std::size_t* size);

// Starts loading the encoder module in the background; writeLabelImage waits
// for it. Calling it is optional and repeated calls do nothing.
void preloadImageEncoder();

// Waits until a load that preloadImageEncoder started has finished. A run
// that ends early calls it first: the process must not exit while another
// thread is still starting the image library.
void awaitImageEncoder();

struct ImageEncoder {
  EncodeLabelImageFunction encode = nullptr;
  DecodeImageFunction decode = nullptr;
  EncodePixelsFunction encodePixels = nullptr;
  std::string error;  // why encode (or decode, encodePixels) is null
};

// The loaded encoder, loading it now unless a preload has begun (then waits
// for it). Loaded once per process.
const ImageEncoder& imageEncoder();

// Where the module may lie, tried in this order, for an executable in
// executableFolder: beside it, then in ../lib/quillmar/ (the installed
// layout, where bin/ and lib/ are siblings; the build folder has the same
// layout for the programs in its subfolders). No other folder is searched,
// so a copied or installed tree never reaches back into a build folder.
std::vector<std::string> imageEncoderCandidates(const std::string& executableFolder);

}  // namespace quillmar
