#include "io/label_text.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "io/buffered_output.h"

namespace quillmar {
namespace {

constexpr std::size_t kTextBufferBytes = std::size_t{1} << 20;
constexpr std::size_t kSlotBytes = 8;  // "255  " and room to copy a whole slot

// The "%d  " text of every byte value, formatted once: the labels of the
// console tool are bytes, and most disparities are too.
struct LabelTexts {
  std::array<std::array<char, kSlotBytes>, 256> text{};
  std::array<std::size_t, 256> length{};
  LabelTexts() {
    for (int label = 0; label < 256; ++label) {
      char formatted[30];
      const int n = std::snprintf(formatted, sizeof formatted, "%d  ", label);
      std::memcpy(text[label].data(), formatted, static_cast<std::size_t>(n));
      length[label] = static_cast<std::size_t>(n);
    }
  }
};

// "%d  " of a label beyond the byte values, at out; returns its end.
char* formatWideLabel(char* out, int label) {
  char* end = std::to_chars(out, out + 12, label).ptr;
  *end++ = ' ';
  *end++ = ' ';
  return end;
}

template <typename Label>
WriteOutcome writeLabelRows(const char* path, const Label* labels, int W, int H) {
  if (!path || !labels) return {};
  static const LabelTexts texts;
  BufferedOutput out;
  if (openBufferedOutput(out, path, kTextBufferBytes)) {
    const Label* label = labels;
    for (int y = 0; y < H && !bufferedOutputFailed(out); ++y) {
      for (int x = 0; x < W; ++x, ++label) {
        const int value = *label;
        if (value >= 0 && value < 256) {
          // The whole slot is copied (a fixed size copies fastest) and the
          // cursor moves past the used part.
          char* at = reserveBytes(out, kSlotBytes);
          std::memcpy(at, texts.text[value].data(), kSlotBytes);
          commitBytes(out, at + texts.length[value]);
        } else {
          commitBytes(out, formatWideLabel(reserveBytes(out, 16), value));
        }
      }
      char* at = reserveBytes(out, 2);
      at[0] = '\r';
      at[1] = '\n';
      commitBytes(out, at + 2);
    }
  }
  return closeBufferedOutput(out);
}

}  // namespace

void appendLabelTextRows(std::string& text, const std::uint8_t* labels, int W, int firstRow, int endRow) {
  static const LabelTexts texts;
  if (endRow <= firstRow || W < 1) return;
  const std::size_t rows = static_cast<std::size_t>(endRow - firstRow);
  std::size_t at = text.size();
  // Room for the longest text; the unused end is cut off at the close.
  text.resize(at + rows * (static_cast<std::size_t>(W) * (kSlotBytes - 3) + 2) + kSlotBytes);
  const std::uint8_t* label = labels + static_cast<std::size_t>(firstRow) * W;
  for (std::size_t y = 0; y < rows; ++y) {
    for (int x = 0; x < W; ++x, ++label) {
      std::memcpy(text.data() + at, texts.text[*label].data(), kSlotBytes);
      at += texts.length[*label];
    }
    text[at++] = '\r';
    text[at++] = '\n';
  }
  text.resize(at);
}

WriteOutcome writeTextPieces(const char* path, const std::vector<std::string>& pieces) {
  if (!path) return {};
  BufferedOutput out;
  if (openBufferedOutput(out, path, kTextBufferBytes)) {
    for (const std::string& piece : pieces) {
      if (bufferedOutputFailed(out)) break;
      appendBytes(out, piece.data(), piece.size());
    }
  }
  return closeBufferedOutput(out);
}

WriteOutcome writeLabelText(const char* path, const std::uint8_t* labels, int W, int H) {
  return writeLabelRows(path, labels, W, H);
}

WriteOutcome writeWideLabelText(const char* path, const int* labels, int W, int H) {
  return writeLabelRows(path, labels, W, H);
}

}  // namespace quillmar
