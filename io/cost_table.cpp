#include "io/cost_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

#include "io/table_parser.h"

namespace quillmar {
namespace {

constexpr std::size_t kLongestLine = kLongestTableLine;
constexpr std::size_t kDefaultBlockBytes = std::size_t{8} << 20;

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
  std::vector<TableFindings> segmentFindings;  // of the block's segments
  TableFindings findings;                      // of the table so far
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

// Parses the block's segments and adds what they held to the findings,
// segment by segment in file order.
void parseSegments(TableReader& reader, const char* readable) {
  if (reader.perRow <= 0) return;
  const char* base = reader.data.get();
  reader.segmentFindings.assign(reader.segments.size(), TableFindings{});
  parallelFor(static_cast<std::int64_t>(reader.segments.size()), 1, [&](std::int64_t first, std::int64_t last) {
    for (std::int64_t s = first; s < last; ++s) {
      const Segment& segment = reader.segments[s];
      TableFindings& found = reader.segmentFindings[s];
      const char* line = base + segment.begin;
      const char* end = base + segment.end;
      std::int64_t row = segment.firstRow;
      while (line < end) {
        const char* next = lineEnd(line, end);
        addRowFindings(found, row,
                       parseTableRow(line, next, readable, reader.values + row * reader.perRow, reader.perRow),
                       reader.perRow);
        line = next;
        ++row;
      }
    }
  });
  for (const TableFindings& found : reader.segmentFindings) addTableFindings(reader.findings, found);
}

// Whether the file goes on behind the rows asked for, whose last ends at
// data[wholeRows]; and for a regular file, how many lines follow.
void findExtraRows(TableReader& reader, std::size_t filled, std::size_t wholeRows, std::int64_t fileSize) {
  if (reader.seekable) {
    const std::int64_t restStart = reader.fileOffset - static_cast<std::int64_t>(filled - wholeRows);
    if (restStart >= fileSize) return;
    reader.findings.moreRows = true;
    // Counted as the rest is read, piece by piece; a last line without a
    // line feed counts too.
    std::int64_t lines = 0;
    char last = '\n';
    std::unique_ptr<char[]> piece(new (std::nothrow) char[kPieceBytes]);
    if (!piece) return;
    for (std::int64_t offset = restStart;;) {
      const ssize_t got = ::pread(reader.fd, piece.get(), kPieceBytes, offset);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      lines += countFeeds(piece.get(), static_cast<std::size_t>(got));
      last = piece[got - 1];
      offset += got;
    }
    reader.findings.extraRows = lines + (last != '\n' ? 1 : 0);
    return;
  }
  // A pipe or device may never end: only whether one more byte comes.
  if (filled > wholeRows) {
    reader.findings.moreRows = true;
  } else if (!reader.endOfFile && reader.readError == 0) {
    char next = 0;
    ssize_t got;
    do got = ::read(reader.fd, &next, 1);
    while (got < 0 && errno == EINTR);
    reader.findings.moreRows = got > 0;
  }
}

}  // namespace

namespace {

// Reads the table into report: its findings, or why it could not be read.
void readTable(const char* path, float* values, int perRow, std::int64_t rows, std::size_t blockBytes,
               TableReport& report) {
  TableReader reader;
  reader.fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (reader.fd < 0) {
    report.error = errno;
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
      if (reader.row == rows && reader.readError == 0) findExtraRows(reader, filled, wholeRows, info.st_size);
      if (reader.endOfFile || reader.readError != 0 || (wholeRows == 0 && filled == reader.carry)) break;
      reader.carry = filled - wholeRows;
      std::memmove(reader.data.get(), reader.data.get() + wholeRows, reader.carry);
    }
  }
  ::close(reader.fd);
  if (reader.readError != 0) {
    report.error = reader.readError;
    return;
  }
  reader.findings.rows = reader.row;
  report.findings = reader.findings;
  report.read = true;
}

}  // namespace

TableReport readCostTableInBlocks(const char* path, float* values, int perRow, std::int64_t rows,
                                  std::size_t blockBytes) {
  TableReport report;
  report.perRow = perRow;
  report.rows = rows;
  if (path && values) readTable(path, values, perRow, rows, blockBytes, report);
  return report;
}

TableReport readCostTable(const char* path, float* values, int perRow, std::int64_t rows) {
  return readCostTableInBlocks(path, values, perRow, rows, kDefaultBlockBytes);
}

}  // namespace quillmar
