#include "io/cost_table_writer.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace quillmar {
namespace {

constexpr std::size_t kBufferBytes = std::size_t{1} << 22;

// Shortest round-trip text is exact for atof-then-narrow only while the
// decimal cannot fall within a double's rounding of a float midpoint; that
// holds between these bounds. Outside them nine significant digits are used,
// which always lands well inside the float's rounding interval.
constexpr float kShortestLow = 1e-4f;
constexpr float kShortestHigh = 1e7f;

// Integral costs are the common case (integer grey differences): digits
// directly, without the general float path.
char* formatSmallInteger(char* out, std::uint32_t value) {
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) *out++ = digits[--n];
  return out;
}

char* reserve(CostTableWriter& writer, std::size_t bytes) { return reserveBytes(writer.out, bytes); }

void commit(CostTableWriter& writer, const char* end) { commitBytes(writer.out, end); }

}  // namespace

char* formatCost(char* out, float value) {
  if (value >= 0.0f && value < kShortestHigh && value == std::floor(value)) {
    return formatSmallInteger(out, static_cast<std::uint32_t>(value));
  }
  const float magnitude = std::fabs(value);
  char* end = out + kMaxCostChars - 1;
  if (magnitude >= kShortestLow && magnitude < kShortestHigh) {
    return std::to_chars(out, end, value).ptr;
  }
  return std::to_chars(out, end, value, std::chars_format::general, 9).ptr;
}

bool openCostTable(CostTableWriter& writer, const std::string& path) {
  return openBufferedOutput(writer.out, path.c_str(), kBufferBytes);
}

void appendPixelCosts(CostTableWriter& writer, const float* costs, int count) {
  char* out = reserve(writer, static_cast<std::size_t>(count) * kMaxCostChars + 1);
  for (int k = 0; k < count; ++k) {
    if (k > 0) *out++ = ' ';
    out = formatCost(out, costs[k]);
  }
  *out++ = '\n';
  commit(writer, out);
}

CostTokens makeCostTokens(const std::vector<float>& values) {
  CostTokens tokens;
  tokens.text.assign(values.size() * kMaxCostChars, ' ');
  tokens.length.resize(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    char* start = tokens.text.data() + i * kMaxCostChars;
    tokens.length[i] = static_cast<unsigned char>(formatCost(start, values[i]) - start);
  }
  return tokens;
}

void appendPixelTokens(CostTableWriter& writer, const CostTokens& tokens, const unsigned short* codes, int count) {
  // Whole token slots are copied (a fixed size copies fastest) and the
  // cursor moves past the used part; the slack of the reservation takes the
  // overhang.
  char* out = reserve(writer, static_cast<std::size_t>(count + 1) * kMaxCostChars);
  for (int k = 0; k < count; ++k) {
    if (k > 0) *out++ = ' ';
    std::memcpy(out, tokens.text.data() + static_cast<std::size_t>(codes[k]) * kMaxCostChars, kMaxCostChars);
    out += tokens.length[codes[k]];
  }
  *out++ = '\n';
  commit(writer, out);
}

std::string costLine(const float* costs, int count) {
  std::string text(static_cast<std::size_t>(count) * kMaxCostChars + 1, ' ');
  char* out = text.data();
  for (int k = 0; k < count; ++k) {
    if (k > 0) *out++ = ' ';
    out = formatCost(out, costs[k]);
  }
  *out++ = '\n';
  text.resize(static_cast<std::size_t>(out - text.data()));
  return text;
}

void appendText(CostTableWriter& writer, const std::string& text) { appendBytes(writer.out, text.data(), text.size()); }

bool closeCostTable(CostTableWriter& writer) { return closeBufferedOutput(writer.out).written; }

}  // namespace quillmar
