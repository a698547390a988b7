#include "io/cost_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "parallel/worker_pool.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quillmar {
namespace {

// One read into the line buffer takes at most this many characters.
constexpr std::size_t kLongestLine = kCostTableLineBuffer - 1;
constexpr std::size_t kDefaultBlockBytes = std::size_t{8} << 20;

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
// text; false when the token was empty, which ends the line.
[[gnu::noinline]] bool parseToken(const char*& cursor, const char* end, float* slot) {
  const char* token = cursor;
  while (token < end && hasClass(*token, kSkipChar)) ++token;
  const char* scan = token;
  double value;
  if (token < end && hasClass(*token, kOtherSpace)) {
    // atof skips this white space too, but it may belong to the token.
    value = leadingNumber(token, end);
  } else if (!shortDecimal(token, end, &value, &scan)) {
    value = numberAt(token, end, &scan);
  }
  *slot = static_cast<float>(value);
  // A number holds no token-end character, so the token goes on from its end.
  while (scan < end && !hasClass(*scan, kTokenEndChar)) ++scan;
  if (scan == cursor) return false;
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
void parseRow(const char* line, const char* end, const char* readable, float* row, int perRow) {
  const char* cursor = line;
  int j = 0;
  // Where the usual form gives out at once, the rest of the line is taken
  // by the general rules (a table written with exponents, say).
  bool usual = end > line && end[-1] == '\n';
  while (j < perRow) {
    if (usual && cursor < end) {
      const int done = usualTokens(&cursor, end, readable, row + j, perRow - j);
      j += done;
      if (j == perRow) return;
      usual = done > 0;
    }
    if (!parseToken(cursor, end, row + j)) return;
    ++j;
  }
}

// End of the line that starts at line: through its line feed, or as far as
// the line buffer takes, or up to end.
inline const char* lineEnd(const char* line, const char* end) {
  const std::size_t limit = std::min<std::size_t>(end - line, kLongestLine);
  const void* feed = std::memchr(line, '\n', limit);
  return feed ? static_cast<const char*>(feed) + 1 : line + limit;
}

// Number of line feeds in [p, p + size).
std::int64_t countFeeds(const char* p, std::size_t size) {
  std::int64_t count = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i feed = _mm_set1_epi8('\n');
  while (size - i >= 16) {
    // Up to 255 rounds of byte counters, then summed.
    __m128i counters = _mm_setzero_si128();
    for (int round = 0; round < 255 && size - i >= 16; ++round, i += 16)
      counters = _mm_sub_epi8(counters,
                              _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), feed));
    const __m128i sums = _mm_sad_epu8(counters, _mm_setzero_si128());
    count += _mm_cvtsi128_si32(sums) + _mm_cvtsi128_si32(_mm_srli_si128(sums, 8));
  }
#endif
  for (; i < size; ++i) count += p[i] == '\n';
  return count;
}

// Rows that a line of this many characters, its line feed included, makes:
// a read into the line buffer takes at most kLongestLine of them.
inline std::int64_t rowsOfLine(std::size_t length) {
  return static_cast<std::int64_t>((length + kLongestLine - 1) / kLongestLine);
}

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// A stretch of the block, read and its line feeds counted on its own.
// Pieces are shorter than the longest line, so a line that starts and ends
// in one piece is one row; only the line running into a piece from before
// may be long enough to split.
struct Piece {
  std::size_t begin = 0;
  std::size_t size = 0;  // asked for
  std::size_t got = 0;   // read
  int error = 0;
  std::int64_t feeds = 0;
  std::size_t firstFeed = kNone;  // offsets in the block
  std::size_t lastFeed = kNone;
};
constexpr std::size_t kPieceBytes = std::size_t{64} << 10;
static_assert(kPieceBytes < kLongestLine);

// Whole rows [begin, end) of the block; firstRow is the row of the first.
struct Segment {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::int64_t firstRow = 0;
};

struct TableReader {
  const char* path = nullptr;
  int fd = -1;
  bool seekable = false;  // a regular file, read in pieces side by side
  float* values = nullptr;
  int perRow = 0;
  std::int64_t rows = 0;
  std::unique_ptr<char[]> data;
  std::size_t capacity = 0;
  std::size_t carry = 0;        // the start of an unfinished line, at data[0, carry)
  std::int64_t row = 0;         // the row of the line at data[0]
  std::int64_t fileOffset = 0;  // where reading goes on
  bool endOfFile = false;
  int readError = 0;
  std::vector<Piece> pieces;
  std::vector<Segment> segments;
};

void countFeedsOf(const char* base, Piece& piece) {
  const char* start = base + piece.begin;
  const void* first = std::memchr(start, '\n', piece.got);
  if (!first) return;
  piece.firstFeed = static_cast<std::size_t>(static_cast<const char*>(first) - base);
  piece.lastFeed = static_cast<std::size_t>(static_cast<const char*>(memrchr(start, '\n', piece.got)) - base);
  piece.feeds = countFeeds(start, piece.got);
}

// Fills the piece from the file: at its offset with pread, or from the
// current position with read when atOffset is false (pipes and devices).
void readPiece(TableReader& reader, Piece& piece, bool atOffset) {
  char* target = reader.data.get() + piece.begin;
  const std::int64_t offset = reader.fileOffset + static_cast<std::int64_t>(piece.begin - reader.carry);
  while (piece.got < piece.size) {
    const ssize_t got = atOffset ? ::pread(reader.fd, target + piece.got, piece.size - piece.got, offset + piece.got)
                                 : ::read(reader.fd, target + piece.got, piece.size - piece.got);
    if (got > 0) {
      piece.got += static_cast<std::size_t>(got);
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      piece.error = errno;
      break;
    }
  }
}

// Reads the next stretch of the file behind the carried line and counts
// its line feeds, piece by piece on all threads where the file allows
// reading at any offset. Returns the number of valid bytes in the block.
std::size_t fillBlock(TableReader& reader) {
  reader.pieces.clear();
  for (std::size_t begin = reader.carry; begin < reader.capacity; begin += kPieceBytes) {
    Piece piece;
    piece.begin = begin;
    piece.size = std::min(kPieceBytes, reader.capacity - begin);
    reader.pieces.push_back(piece);
  }
  const std::int64_t pieceCount = static_cast<std::int64_t>(reader.pieces.size());
  if (reader.seekable) {
    parallelFor(pieceCount, 1, [&](std::int64_t first, std::int64_t last) {
      for (std::int64_t i = first; i < last; ++i) {
        readPiece(reader, reader.pieces[i], true);
        countFeedsOf(reader.data.get(), reader.pieces[i]);
      }
    });
  } else {
    // A pipe or device: one read after the other.
    for (Piece& piece : reader.pieces) {
      readPiece(reader, piece, true);  // pread fails on these; fall back to read
      if (piece.error == ESPIPE) {
        piece.error = 0;
        readPiece(reader, piece, false);
      }
      if (piece.error != 0 || piece.got < piece.size) break;
    }
    parallelFor(pieceCount, 1, [&](std::int64_t first, std::int64_t last) {
      for (std::int64_t i = first; i < last; ++i) countFeedsOf(reader.data.get(), reader.pieces[i]);
    });
  }
  // The first short piece is the end of the file (and a failed one, the end
  // of what can be read); anything read behind it is not used.
  std::size_t filled = reader.carry;
  std::size_t valid = 0;
  for (const Piece& piece : reader.pieces) {
    ++valid;
    filled += piece.got;
    if (piece.error != 0) {
      reader.readError = piece.error;  // like fgets, a failed read drops its unfinished line
      break;
    }
    if (piece.got < piece.size) {
      reader.endOfFile = true;
      break;
    }
  }
  reader.pieces.resize(valid);
  reader.fileOffset += static_cast<std::int64_t>(filled - reader.carry);
  return filled;
}

// Cuts segment at the row limit: walks its rows one by one.
std::size_t endAtRow(const char* base, const Segment& segment, std::int64_t rowLimit) {
  const char* line = base + segment.begin;
  const char* end = base + segment.end;
  for (std::int64_t row = segment.firstRow; row < rowLimit && line < end; ++row) line = lineEnd(line, end);
  return static_cast<std::size_t>(line - base);
}

// Cuts the block's whole rows into segments, one per piece, and returns the
// end of the last whole row; the rest is carried into the next block.
std::size_t cutSegments(TableReader& reader, std::size_t filled) {
  reader.segments.clear();
  const char* base = reader.data.get();
  std::size_t pos = 0;
  std::int64_t row = reader.row;
  auto add = [&](std::size_t end, std::int64_t rowsInside) {
    Segment segment{pos, end, row};
    if (row + rowsInside > reader.rows) {
      segment.end = endAtRow(base, segment, reader.rows);
      rowsInside = reader.rows - row;
    }
    if (segment.end > segment.begin) reader.segments.push_back(segment);
    pos = segment.end;
    row += rowsInside;
  };
  for (const Piece& piece : reader.pieces) {
    if (row >= reader.rows) break;
    if (piece.feeds == 0) continue;  // the line goes on
    // The line from pos ends at the piece's first feed, split where it is
    // longer than a read takes; every later line of the piece is short.
    add(piece.lastFeed + 1, rowsOfLine(piece.firstFeed + 1 - pos) + piece.feeds - 1);
  }
  if (row < reader.rows && pos < filled) {
    const std::size_t rest = filled - pos;
    if (reader.endOfFile) {
      add(filled, rowsOfLine(rest));  // the last line, without a line feed
    } else if (reader.readError == 0 && rest >= kLongestLine) {
      add(pos + rest / kLongestLine * kLongestLine, static_cast<std::int64_t>(rest / kLongestLine));
    }
  }
  reader.row = row;
  return pos;
}

void parseSegments(const TableReader& reader, const char* readable) {
  if (reader.perRow <= 0) return;
  const char* base = reader.data.get();
  parallelFor(static_cast<std::int64_t>(reader.segments.size()), 1, [&](std::int64_t first, std::int64_t last) {
    for (std::int64_t s = first; s < last; ++s) {
      const Segment& segment = reader.segments[s];
      const char* line = base + segment.begin;
      const char* end = base + segment.end;
      std::int64_t row = segment.firstRow;
      while (line < end) {
        const char* next = lineEnd(line, end);
        parseRow(line, next, readable, reader.values + row * reader.perRow, reader.perRow);
        line = next;
        ++row;
      }
    }
  });
}

void reportUnreadable(const char* path, int error) {
  std::fprintf(stderr, "cannot read the table \"%s\": %s\n", path, std::strerror(error));
}

}  // namespace

double leadingNumber(const char* first, const char* last) {
  while (first < last && (*first == ' ' || *first == '\t' || hasClass(*first, kOtherSpace))) ++first;
  const char* numberEnd = nullptr;
  return numberAt(first, last, &numberEnd);
}

void readCostTableInBlocks(const char* path, float* values, int perRow, std::int64_t rows,
                           std::size_t blockBytes) {
  if (!path || !values) return;
  TableReader reader;
  reader.path = path;
  reader.fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (reader.fd < 0) {
    reportUnreadable(path, errno);
    return;
  }
  struct stat info {};
  reader.seekable = ::fstat(reader.fd, &info) == 0 && S_ISREG(info.st_mode);
  if (rows > 0) {
    reader.values = values;
    reader.perRow = perRow;
    reader.rows = rows;
    // Room for the carried start of a line besides the block itself.
    reader.capacity = std::max(blockBytes, 2 * kCostTableLineBuffer) + kCostTableLineBuffer;
    reader.data.reset(new (std::nothrow) char[reader.capacity]);
    if (!reader.data) reader.readError = ENOMEM;
    reader.pieces.reserve(reader.capacity / kPieceBytes + 1);
    reader.segments.reserve(reader.capacity / kPieceBytes + 2);
    while (reader.data && reader.row < rows) {
      const std::size_t filled = fillBlock(reader);
      const std::size_t wholeRows = cutSegments(reader, filled);
      parseSegments(reader, reader.data.get() + filled);
      if (reader.endOfFile || reader.readError != 0 || (wholeRows == 0 && filled == reader.carry)) break;
      reader.carry = filled - wholeRows;
      std::memmove(reader.data.get(), reader.data.get() + wholeRows, reader.carry);
    }
  }
  ::close(reader.fd);
  if (reader.readError != 0) reportUnreadable(path, reader.readError);
}

void readCostTable(const char* path, float* values, int perRow, std::int64_t rows) {
  readCostTableInBlocks(path, values, perRow, rows, kDefaultBlockBytes);
}

void readCostTableByLines(const char* path, float* values, int perRow, std::int64_t rows) {
  if (!path || !values) return;
  std::FILE* file = std::fopen(path, "r");
  if (!file) {
    reportUnreadable(path, errno);
    return;
  }
  std::vector<char> line(kCostTableLineBuffer);
  for (std::int64_t r = 0; r < rows; ++r) {
    if (!std::fgets(line.data(), static_cast<int>(line.size()), file)) {
      if (std::ferror(file)) reportUnreadable(path, errno);
      break;
    }
    const char* cursor = line.data();
    for (int j = 0; j < perRow; ++j) {
      values[r * perRow + j] = static_cast<float>(std::atof(cursor));
      const std::size_t n = std::strspn(cursor, " \t");
      cursor += n;
      const std::size_t len = std::strcspn(cursor, " \t|,;\n\r");
      cursor += len;
      if (*cursor != '\0') ++cursor;
      if (n + len == 0) break;
    }
  }
  std::fclose(file);
}

}  // namespace quillmar
