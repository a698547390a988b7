#include "io/table_parser.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quillmar {
namespace {

enum CharClass : std::uint8_t {
  kSkipChar = 1,      // passed over before a token
  kTokenEndChar = 2,  // ends a token; NUL is here because it ends the text
  kOtherSpace = 4,    // white space that atof skips but the skip set does not
  kNumberChar = 8,    // can be part of what strtod reads after the white space
};

constexpr std::array<std::uint8_t, 256> makeCharClasses() {
  std::array<std::uint8_t, 256> classes{};
  for (unsigned char c : {' ', '\t'}) classes[c] |= kSkipChar;
  for (unsigned char c : {' ', '\t', '|', ',', ';', '\n', '\r', '\0'}) classes[c] |= kTokenEndChar;
  for (unsigned char c : {'\n', '\v', '\f', '\r'}) classes[c] |= kOtherSpace;
  for (int c = '0'; c <= '9'; ++c) classes[c] |= kNumberChar;
  for (int c = 'a'; c <= 'z'; ++c) classes[c] |= kNumberChar;
  for (int c = 'A'; c <= 'Z'; ++c) classes[c] |= kNumberChar;
  for (unsigned char c : {'.', '+', '-', '(', ')', '_'}) classes[c] |= kNumberChar;
  return classes;
}

constexpr std::array<std::uint8_t, 256> kCharClasses = makeCharClasses();

inline bool hasClass(char c, CharClass mask) {
  return (kCharClasses[static_cast<unsigned char>(c)] & mask) != 0;
}
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
inline char lowered(char c) { return static_cast<char>(c | 0x20); }  // enough for letters

// strtod on a NUL-terminated copy of the number-like characters at s; strtod
// never reads past them, so the copy gives exactly what it gives in place.
double strtodCopy(const char* s, const char* end, const char** numberEnd) {
  const char* stop = s;
  while (stop < end && hasClass(*stop, kNumberChar)) ++stop;
  // A local copy: rare forms only, and short ones need no allocation.
  const std::string copy(s, stop);
  char* parsedEnd = nullptr;
  double value = std::strtod(copy.c_str(), &parsedEnd);
  *numberEnd = s + (parsedEnd - copy.c_str());
  return value;
}

constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Eight characters as one little-endian word, first character lowest.
inline std::uint64_t loadEight(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// An exponent or a hexadecimal prefix after the digits needs the general parse.
inline bool exponentOrHex(char c) { return lowered(c) == 'e' || lowered(c) == 'x'; }

// A plain decimal at text within [text, end), such as "12.5" or "-3": an
// optional '-', up to 19 digits and no exponent. When the digits fit in 53
// bits and there are at most 22 after the point, one correctly rounded
// division of two exact doubles is the correctly rounded value, the same as
// strtod's. False leaves the text to the general parse.
inline bool shortDecimal(const char* text, const char* end, double* value, const char** numberEnd) {
  const bool negative = text < end && *text == '-';
  const char* p = negative ? text + 1 : text;
  std::uint64_t mantissa = 0;
  int digits = 0;
  while (p < end && isDigit(*p) && digits < 19) {
    mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
    ++digits;
    ++p;
  }
  int fraction = 0;
  if (p < end && *p == '.') {
    ++p;
    while (p < end && isDigit(*p) && digits < 19) {
      mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
      ++digits;
      ++fraction;
      ++p;
    }
  }
  if (digits == 0 || mantissa > (std::uint64_t{1} << 53)) return false;
  if (p < end && (isDigit(*p) || exponentOrHex(*p))) return false;
  const double magnitude = static_cast<double>(mantissa) / kExactPowersOfTen[fraction];
  *value = negative ? -magnitude : magnitude;
  *numberEnd = p;
  return true;
}

// The number strtod reads at s, where s is not white space. from_chars is
// exact and fast but takes no '+', no "0x" prefix, loses NaN payloads and
// leaves out-of-range results unset; those forms go to strtod.
double numberAt(const char* s, const char* end, const char** numberEnd) {
  *numberEnd = s;
  if (s == end) return 0.0;
  const char* first = s;
  if (*s == '+') {
    // "+-5" or "+ 5" are no number for strtod either.
    if (end - s < 2) return 0.0;
    const char next = s[1];
    if (!isDigit(next) && next != '.' && lowered(next) != 'i' && lowered(next) != 'n') return 0.0;
    first = s + 1;
  }
  const char* body = first < end && *first == '-' ? first + 1 : first;
  if (end - body >= 2 && body[0] == '0' && lowered(body[1]) == 'x') return strtodCopy(s, end, numberEnd);
  if (end - body >= 4 && lowered(body[0]) == 'n' && lowered(body[1]) == 'a' && lowered(body[2]) == 'n' &&
      body[3] == '(')
    return strtodCopy(s, end, numberEnd);
  double value = 0.0;
  if (shortDecimal(first, end, &value, numberEnd)) return value;
  const std::from_chars_result result = std::from_chars(first, end, value);
  if (result.ec == std::errc()) {
    *numberEnd = result.ptr;
    return value;
  }
  if (result.ec == std::errc::result_out_of_range) return strtodCopy(s, end, numberEnd);
  return 0.0;
}

// One value of the line at the cursor by the rules as they stand, for any
// text; false when the token was empty, which ends the line. Counts in
// nonNumbers a token that is not wholly a number.
[[gnu::noinline]] bool parseToken(const char*& cursor, const char* end, float* slot, int& nonNumbers) {
  const char* token = cursor;
  while (token < end && hasClass(*token, kSkipChar)) ++token;
  const char* scan = token;
  const char* numberEnd = token;  // where the number ends; token when there is none
  double value;
  if (token < end && hasClass(*token, kOtherSpace)) {
    // atof skips this white space too, but it may belong to the token.
    const char* first = token;
    while (first < end && (hasClass(*first, kSkipChar) || hasClass(*first, kOtherSpace))) ++first;
    value = numberAt(first, end, &numberEnd);
    if (numberEnd == first) numberEnd = token;
  } else {
    if (!shortDecimal(token, end, &value, &scan)) value = numberAt(token, end, &scan);
    numberEnd = scan;
  }
  *slot = static_cast<float>(value);
  // A number holds no token-end character, so the token goes on from its end.
  while (scan < end && !hasClass(*scan, kTokenEndChar)) ++scan;
  if (scan == cursor) return false;
  // A token that is not one number from its first character to its last.
  if (scan != token && (numberEnd == token || numberEnd != scan)) ++nonNumbers;
  cursor = scan < end && *scan != '\0' ? scan + 1 : scan;  // one delimiter, but never past a NUL
  return true;
}

// Bit i is set when p[i] ends a token, for 64 characters. Walking the set
// bits finds the end of each token with a shift and a bit scan, so the parse
// of one number does not hold up finding the next.
inline std::uint64_t tokenEndMask(const char* p) {
#if defined(__SSE2__)
  std::uint64_t mask = 0;
  for (int part = 0; part < 4; ++part) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * part));
    __m128i hits = _mm_or_si128(_mm_cmpeq_epi8(chunk, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(chunk, _mm_set1_epi8('\t')));
    hits = _mm_or_si128(hits, _mm_cmpeq_epi8(chunk, _mm_set1_epi8('|')));
    hits = _mm_or_si128(hits, _mm_cmpeq_epi8(chunk, _mm_set1_epi8(',')));
    hits = _mm_or_si128(hits, _mm_cmpeq_epi8(chunk, _mm_set1_epi8(';')));
    hits = _mm_or_si128(hits, _mm_cmpeq_epi8(chunk, _mm_set1_epi8('\n')));
    hits = _mm_or_si128(hits, _mm_cmpeq_epi8(chunk, _mm_set1_epi8('\r')));
    hits = _mm_or_si128(hits, _mm_cmpeq_epi8(chunk, _mm_setzero_si128()));
    mask |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(hits)) & 0xFFFFu) << (16 * part);
  }
  return mask;
#else
  std::uint64_t mask = 0;
  for (int i = 0; i < 64; ++i) mask |= static_cast<std::uint64_t>(hasClass(p[i], kTokenEndChar)) << i;
  return mask;
#endif
}

// The low n bytes of a word set, for n = 0..8.
constexpr std::uint64_t kLowBytes[] = {0,
                                       0xFFu,
                                       0xFFFFu,
                                       0xFFFFFFu,
                                       0xFFFFFFFFu,
                                       0xFFFFFFFFFFu,
                                       0xFFFFFFFFFFFFu,
                                       0xFFFFFFFFFFFFFFu,
                                       0xFFFFFFFFFFFFFFFFu};

// The whole token [p, p + length) as a plain decimal of at most 8
// characters, an optional '-' and point included, such as "12.5", "-3" or
// ".25": reads 8 characters from p. Gives the digits as an integer scaled to
// eight digits, the power of ten that divides it and the sign, which
// finishDecimals turns into the value. False for anything else, which the
// general parse takes. Written without shifts by a variable amount or
// branches on the lengths, which vary from number to number.
inline bool tokenDecimal(const char* p, std::ptrdiff_t length, std::uint64_t* scaledBits, double* divisor,
                         std::uint64_t* signBit) {
  if constexpr (std::endian::native == std::endian::little) {
    // Unsigned 64-bit throughout, which spares the sign extensions.
    using Word = std::uint64_t;
    const Word count = static_cast<Word>(length);
    if (count - 1 >= 8) return false;
    Word word = loadEight(p) ^ 0x3030303030303030u;  // digits become 0..9
    const Word negative = (word & 0xFF) == ('-' ^ '0');
    word -= negative * ('-' ^ '0');  // the sign becomes a leading 0
    // High bit of each byte that is no digit (exact here: any carry comes from
    // a byte that is flagged itself, and then too many are).
    const Word others = ((word + 0x7676767676767676u) | word) & 0x8080808080808080u & kLowBytes[count];
    const Word hasPoint = others != 0;
    const Word point = static_cast<Word>(__builtin_ctzll(others | (Word{1} << 63))) >> 3;  // 7 when there is none
    const Word wrong = (others & (others - 1)) |                         // more than one non-digit
                       (static_cast<Word>(p[point] != '.') & -hasPoint) |  // or one that is no point
                       static_cast<Word>(count - negative - hasPoint == 0);  // no digit
    if (wrong) return false;
    const Word digits = count - hasPoint;
    const Word fraction = (count - point - 1) & -hasPoint;
    // The point taken out, the fraction's digits follow the whole part's.
    const Word below = kLowBytes[point + 1 - hasPoint];
    const Word joined = ((word & below) | ((word >> 8) & ~below)) & kLowBytes[digits];
    // As eight digits with the missing ones as trailing zeros, the number is
    // scaled by 10^(8 - digits), which the division takes back.
    Word x = joined * 10 + (joined >> 8);
    x = ((((x & 0x000000FF000000FFu) * (100 + (1000000ull << 32))) +
          (((x >> 16) & 0x000000FF000000FFu) * (1 + (10000ull << 32)))) >>
         32) &
        0xFFFFFFFFu;
    // 2^52 + x is exact in these bits, and taking 2^52 away later leaves x as
    // a double without an integer conversion.
    *scaledBits = 0x4330000000000000u | x;
    *divisor = kExactPowersOfTen[fraction + 8 - digits];
    *signBit = negative << 63;
    return true;
  } else {
    return false;
  }
}

// Decimals read but not yet divided, so that the divisions run in a loop of
// their own, several at a time.
constexpr int kDecimalBatch = 64;
struct DecimalBatch {
  std::uint64_t scaledBits[kDecimalBatch];
  double divisor[kDecimalBatch];
  std::uint64_t signBit[kDecimalBatch];
};

// One correctly rounded division of two exact doubles is the correctly
// rounded value of the decimal, the same as strtod's; the sign goes in as a
// bit, which keeps -0.0.
inline void finishDecimals(const DecimalBatch& batch, int count, float* slots) {
  for (int k = 0; k < count; ++k) {
    const double magnitude = (std::bit_cast<double>(batch.scaledBits[k]) - 0x1p52) / batch.divisor[k];
    slots[k] = static_cast<float>(std::bit_cast<double>(std::bit_cast<std::uint64_t>(magnitude) | batch.signBit[k]));
  }
}

// The usual tokens of a line, for as long as they come: a short decimal
// right at the cursor and then one delimiter. With nothing of the skip set
// before it and the number making up the whole token, the rules reduce to
// taking the number and the delimiter. The line ends in a line feed, a
// token end before its end, so characters past it may be looked at; each
// 64-character look needs 72 of them, for the 8 read at a token near its
// end. Returns how many slots it filled and leaves the cursor behind them.
// Kept apart from the general rules so that its few variables stay in
// registers.
[[gnu::noinline]] int usualTokens(const char** cursorAt, const char* end, const char* readable, float* row,
                                  int perRow) {
  const char* cursor = *cursorAt;
  int j = 0;
  if (readable - cursor >= 72) {
    DecimalBatch batch;
    int pending = 0;
    const char* base = cursor;
    std::uint64_t ends = tokenEndMask(base);  // token ends at or after the cursor
    while (j + pending < perRow && cursor < end) {
      while (ends == 0) {
        base += 64;
        if (readable - base < 72) goto done;
        ends = tokenEndMask(base);
      }
      const char* tokenEnd = base + __builtin_ctzll(ends);
      if (*tokenEnd == '\0' || !tokenDecimal(cursor, tokenEnd - cursor, &batch.scaledBits[pending],
                                              &batch.divisor[pending], &batch.signBit[pending]))
        break;
      cursor = tokenEnd + 1;
      ends &= ends - 1;
      if (++pending == kDecimalBatch) {
        finishDecimals(batch, pending, row + j);
        j += pending;
        pending = 0;
      }
    }
  done:
    finishDecimals(batch, pending, row + j);
    j += pending;
  }
  *cursorAt = cursor;
  return j;
}

// One line [line, end) into row[0 .. perRow); the buffer holds valid
// characters up to readable, which may lie beyond the line. The cursor
// never passes a NUL, which ends the line's text.
RowFindings parseTableRowInternal(const char* line, const char* end, const char* readable, float* row, int perRow) {
  const char* cursor = line;
  int j = 0;
  RowFindings found;
  // Where the usual form gives out at once, the rest of the line is taken
  // by the general rules (a table written with exponents, say).
  bool usual = end > line && end[-1] == '\n';
  while (j < perRow) {
    if (usual && cursor < end) {
      const int done = usualTokens(&cursor, end, readable, row + j, perRow - j);
      j += done;
      if (j == perRow) break;
      usual = done > 0;
    }
    if (!parseToken(cursor, end, row + j, found.nonNumbers)) break;
    ++j;
  }
  found.values = j;
  return found;
}

}  // namespace

double leadingNumber(const char* first, const char* last) {
  while (first < last && (*first == ' ' || *first == '\t' || hasClass(*first, kOtherSpace))) ++first;
  const char* numberEnd = nullptr;
  return numberAt(first, last, &numberEnd);
}

RowFindings parseTableRow(const char* line, const char* end, const char* readable, float* row, int perRow) {
  return parseTableRowInternal(line, end, readable, row, perRow);
}

}  // namespace quillmar
