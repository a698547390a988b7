#include "io/grey_image.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "io/decoded_image.h"
#include "io/image_encoder.h"
#include "io/pending_file.h"

namespace quillmar {

// The image library is reached only through the image module, loaded on the
// first image read or written: a run that touches no image never loads it.
bool decodeImage(const std::string& path, ImageDecoding decoding, DecodedImage& image) {
  image = DecodedImage();
  const ImageEncoder& module = imageEncoder();
  if (!module.decode) return false;
  std::uint8_t* pixels = nullptr;
  std::size_t size = 0;
  if (!module.decode(path.c_str(), static_cast<int>(decoding), &image.width, &image.height, &image.channels,
                     &image.valueBytes, &pixels, &size)) {
    return false;
  }
  const std::unique_ptr<std::uint8_t, decltype(&std::free)> owned(pixels, &std::free);
  image.pixels.assign(pixels, pixels + size);
  return true;
}

bool readGreyImage(const std::string& path, GreyImage& image) {
  image = GreyImage();
  DecodedImage decoded;
  if (!decodeImage(path, ImageDecoding::grey, decoded)) return false;
  if (decoded.channels != 1 || decoded.valueBytes != 1) return false;
  image = makeGreyImage(decoded.width, decoded.height);
  std::copy(decoded.pixels.begin(), decoded.pixels.end(), image.pixels.begin());
  return true;
}

bool writeGreyImage(const std::string& path, const GreyImage& image) {
  return writeImagePixels(path, image.width, image.height, 1, image.pixels.data());
}

bool writeImagePixels(const std::string& path, int width, int height, int channels, const std::uint8_t* pixels) {
  const ImageEncoder& module = imageEncoder();
  if (!module.encodePixels) return false;
  std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
  // The whole path picks the format, as imwrite would pick it; the bytes
  // then go through the same write-then-rename as every output.
  if (!module.encodePixels(path.c_str(), pixels, width, height, channels, &bytes, &size)) return false;
  const std::unique_ptr<std::uint8_t, decltype(&std::free)> owned(bytes, &std::free);
  PendingFile file;
  if (beginPendingFile(file, path.c_str())) writePendingFile(file, bytes, size);
  return finishPendingFile(file);
}

bool readTruthImage(const std::string& path, TruthImage& image) {
  image = TruthImage();
  // Any depth keeps 16-bit maps as they are; grey folds a grey image stored
  // with three equal channels into one.
  DecodedImage decoded;
  if (!decodeImage(path, ImageDecoding::greyAnyDepth, decoded)) return false;
  if (decoded.channels != 1) return false;
  if (decoded.valueBytes != 1 && decoded.valueBytes != 2) return false;
  image.width = decoded.width;
  image.height = decoded.height;
  const std::size_t n = static_cast<std::size_t>(decoded.width) * decoded.height;
  image.values.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (decoded.valueBytes == 1) {
      image.values[i] = decoded.pixels[i];
    } else {
      std::uint16_t value;
      std::memcpy(&value, decoded.pixels.data() + 2 * i, 2);
      image.values[i] = value;
    }
  }
  return true;
}

}  // namespace quillmar
