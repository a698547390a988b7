#include "io/npy_table.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "io/cost_table.h"
#include "parallel/worker_pool.h"

namespace quillmar {
namespace {

// The file holds little-endian values and they are copied as they are.
static_assert(std::endian::native == std::endian::little, "the .npy reader assumes a little-endian machine");

constexpr std::string_view kMagic = "\x93NUMPY";
constexpr std::size_t kPrefixBytes = 12;  // magic, version, and the longest length field

// Text from the file as a message can show it: bytes that do not print (a
// NUL among them, which would end the message) as \xNN, and the backslash
// doubled so that the escapes stay readable.
std::string printable(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\\') {
      out += "\\\\";
    } else if (byte >= 0x20 && byte < 0x7f) {
      out += c;
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    }
  }
  return out;
}

std::string shapeText(const std::vector<std::uint64_t>& shape) {
  std::string text = "(";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    text += std::to_string(shape[i]);
    if (i + 1 < shape.size() || shape.size() == 1) text += shape.size() == 1 ? "," : ", ";
  }
  return text + ")";
}

// A cursor over the header dictionary, which is a Python literal such as
// {'descr': '<f4', 'fortran_order': False, 'shape': (1080, 1920, 64), }.
struct LiteralCursor {
  std::string_view text;
  std::size_t at = 0;

  void skipSpace() {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
  }
  bool take(char c) {
    skipSpace();
    if (at < text.size() && text[at] == c) {
      ++at;
      return true;
    }
    return false;
  }
  bool peek(char c) {
    skipSpace();
    return at < text.size() && text[at] == c;
  }
  bool takeWord(std::string_view word) {
    skipSpace();
    if (text.substr(at, word.size()) != word) return false;
    at += word.size();
    return true;
  }
  // A quoted string without escapes beyond a backslash taking the next
  // character as it is.
  bool string(std::string& out) {
    skipSpace();
    if (at >= text.size() || (text[at] != '\'' && text[at] != '"')) return false;
    const char quote = text[at++];
    out.clear();
    while (at < text.size() && text[at] != quote) {
      if (text[at] == '\\' && at + 1 < text.size()) ++at;
      out += text[at++];
    }
    if (at >= text.size()) return false;
    ++at;
    return true;
  }
  bool integer(std::uint64_t& out) {
    skipSpace();
    const std::size_t start = at;
    out = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      const std::uint64_t digit = static_cast<std::uint64_t>(text[at] - '0');
      if (out > (UINT64_MAX - digit) / 10) return false;
      out = out * 10 + digit;
      ++at;
    }
    return at > start;
  }
  // Skips a value this reader does not interpret (such as a list that
  // describes a structured dtype), brackets balanced and strings skipped.
  bool skipValue() {
    skipSpace();
    int depth = 0;
    std::string ignored;
    while (at < text.size()) {
      const char c = text[at];
      if (c == '\'' || c == '"') {
        if (!string(ignored)) return false;
        continue;
      }
      if (depth == 0 && (c == ',' || c == '}')) return true;
      if (c == '(' || c == '[' || c == '{') ++depth;
      if (c == ')' || c == ']' || c == '}') {
        if (--depth < 0) return false;
      }
      ++at;
    }
    return false;
  }
};

bool parseShape(LiteralCursor& cursor, std::vector<std::uint64_t>& shape) {
  if (!cursor.take('(')) return false;
  shape.clear();
  while (!cursor.take(')')) {
    std::uint64_t extent = 0;
    if (!cursor.integer(extent)) return false;
    shape.push_back(extent);
    if (!cursor.take(',') && !cursor.peek(')')) return false;
  }
  return true;
}

bool parseDictionary(std::string_view text, NpyHeader& header, std::string& problem) {
  LiteralCursor cursor{text};
  bool haveDescr = false, haveOrder = false, haveShape = false;
  if (!cursor.take('{')) {
    problem = "its header is not a dictionary";
    return false;
  }
  while (!cursor.take('}')) {
    std::string key;
    if (!cursor.string(key) || !cursor.take(':')) {
      problem = "its header dictionary cannot be read";
      return false;
    }
    bool valueRead = true;
    if (key == "descr") {
      haveDescr = true;
      header.descr.clear();
      if (cursor.peek('\'') || cursor.peek('"')) {
        valueRead = cursor.string(header.descr);
      } else {
        valueRead = cursor.skipValue();  // a structured dtype
      }
    } else if (key == "fortran_order") {
      haveOrder = true;
      if (cursor.takeWord("True")) {
        header.fortranOrder = true;
      } else if (cursor.takeWord("False")) {
        header.fortranOrder = false;
      } else {
        valueRead = false;
      }
    } else if (key == "shape") {
      haveShape = true;
      valueRead = parseShape(cursor, header.shape);
    } else {
      valueRead = cursor.skipValue();
    }
    if (!valueRead) {
      problem = "its header value of '" + printable(key) + "' cannot be read";
      return false;
    }
    if (!cursor.take(',') && !cursor.peek('}')) {
      problem = "its header dictionary cannot be read";
      return false;
    }
  }
  cursor.skipSpace();
  if (cursor.at != text.size()) {
    problem = "its header holds more than one dictionary";
    return false;
  }
  if (!haveDescr || !haveOrder || !haveShape) {
    problem = "its header lacks 'descr', 'fortran_order' or 'shape'";
    return false;
  }
  return true;
}

std::uint32_t littleEndian(std::string_view bytes, std::size_t at, int count) {
  std::uint32_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// Reads into out as many bytes as the file gives, up to size; growing the
// text as the bytes arrive, so that a header claiming gigabytes costs only
// what the file really holds.
void readUpTo(std::FILE* file, std::string& out, std::uint64_t size) {
  constexpr std::size_t kStep = std::size_t{1} << 20;
  while (out.size() < size) {
    const std::size_t used = out.size();
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size - used, kStep));
    out.resize(used + want);
    const std::size_t got = std::fread(out.data() + used, 1, want, file);
    out.resize(used + got);
    if (got < want) return;
  }
}

// A whole table's values straight from the file into place, in pieces read
// side by side: one stream would copy every byte twice (into its buffer,
// then into the values) on one core, and a large table is most of a run's
// reading. False, with nothing of it trusted, when a piece comes back short
// (the file shrank meanwhile); error then holds errno if a read failed.
bool readValuesInParallel(int fd, std::uint64_t offset, float* values, std::uint64_t count, int itemBytes,
                          int& error) {
  const std::int64_t pieces = static_cast<std::int64_t>((count + kNpyPieceValues - 1) / kNpyPieceValues);
  std::atomic<bool> whole{true};
  std::atomic<int> failure{0};
  parallelFor(pieces, 1, [&](std::int64_t first, std::int64_t end) {
    std::vector<double> wide;
    for (std::int64_t piece = first; piece < end && whole.load(std::memory_order_relaxed); ++piece) {
      const std::uint64_t begin = static_cast<std::uint64_t>(piece) * kNpyPieceValues;
      const std::uint64_t n = std::min<std::uint64_t>(kNpyPieceValues, count - begin);
      char* target = reinterpret_cast<char*>(values + begin);
      if (itemBytes == 8) {
        wide.resize(static_cast<std::size_t>(n));
        target = reinterpret_cast<char*>(wide.data());
      }
      const std::uint64_t bytes = n * static_cast<std::uint64_t>(itemBytes);
      std::uint64_t got = 0;
      while (got < bytes) {
        const ssize_t step = ::pread(fd, target + got, static_cast<std::size_t>(bytes - got),
                                     static_cast<off_t>(offset + begin * itemBytes + got));
        if (step < 0 && errno == EINTR) continue;
        if (step <= 0) {
          if (step < 0) failure.store(errno, std::memory_order_relaxed);
          whole.store(false, std::memory_order_relaxed);
          break;
        }
        got += static_cast<std::uint64_t>(step);
      }
      if (got < bytes) break;
      if (itemBytes == 8) {
        for (std::uint64_t i = 0; i < n; ++i) values[begin + i] = static_cast<float>(wide[i]);
      }
    }
  });
  error = failure.load();
  return whole.load();
}

// Reads the table into report: why it could not be read, if it could not.
void readNpyTable(const char* path, float* values, const std::vector<std::vector<std::uint64_t>>& accepted,
                  std::uint64_t count, TableReport& report) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path, "rb"));
  if (!file) {
    report.error = errno;
    return;
  }
  struct stat info {};
  if (::fstat(fileno(file.get()), &info) == 0 && S_ISDIR(info.st_mode)) {
    report.error = EISDIR;
    return;
  }
  std::string bytes;
  readUpTo(file.get(), bytes, kPrefixBytes);
  const std::uint64_t headerBytes = npyHeaderBytes(bytes);
  if (headerBytes == 0) {
    report.problem = bytes.size() < kPrefixBytes ? "it is too short to be a NumPy array file"
                                                 : "it is not a NumPy array file of version 1, 2 or 3";
    return;
  }
  readUpTo(file.get(), bytes, headerBytes);
  NpyHeader header;
  std::string problem;
  int itemBytes = 0;
  if (bytes.size() < headerBytes) {
    problem = "it ends inside its header";
  } else if (parseNpyHeader(bytes, header, problem)) {
    checkNpyTable(header, accepted, itemBytes, problem);
  }
  if (!problem.empty()) {
    report.problem = problem;
    return;
  }
  // A regular file that holds every value is read in parallel pieces.
  struct stat sizes {};
  if (count > kNpyPieceValues && ::fstat(fileno(file.get()), &sizes) == 0 && S_ISREG(sizes.st_mode) &&
      static_cast<std::uint64_t>(sizes.st_size) >= headerBytes + count * static_cast<std::uint64_t>(itemBytes)) {
    int error = 0;
    if (readValuesInParallel(fileno(file.get()), headerBytes, values, count, itemBytes, error)) {
      report.read = true;  // its shape was checked: it holds every row
      report.findings.rows = report.rows;
      return;
    }
    if (error != 0) {
      report.error = error;
      return;
    }
    // It shrank while being read: read it again as a stream, which names
    // where it ends.
  }
  // The stream now stands at the first value: exactly the header was read.
  // Whole values only: a value cut off by the end of the file is not
  // written, so the slot keeps what it held.
  std::uint64_t done = 0;
  constexpr std::size_t kChunkBytes = std::size_t{4} << 20;
  std::vector<char> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(count * itemBytes, kChunkBytes)));
  while (done < count) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>((count - done) * itemBytes, chunk.size()));
    const std::size_t got = std::fread(chunk.data(), 1, want, file.get());
    const std::size_t whole = got / static_cast<std::size_t>(itemBytes);
    if (itemBytes == 4) {
      std::memcpy(values + done, chunk.data(), whole * sizeof(float));
    } else {
      for (std::size_t i = 0; i < whole; ++i) {
        double value;
        std::memcpy(&value, chunk.data() + i * sizeof(double), sizeof(double));
        values[done + i] = static_cast<float>(value);
      }
    }
    done += whole;
    if (got < want) break;
  }
  if (done < count && std::ferror(file.get())) {
    report.error = errno;
  } else if (done < count) {
    report.problem = "it ends after " + std::to_string(done) + " of its " + std::to_string(count) + " values";
  } else {
    report.read = true;  // its shape was checked: it holds every row
    report.findings.rows = report.rows;
  }
}

TableReport readNpyTableAs(const char* path, float* values, int width, int height, int labels) {
  TableReport report;
  report.perRow = labels == 0 ? 1 : labels;
  report.rows = static_cast<std::int64_t>(width) * height;
  if (path && values)
    readNpyTable(path, values, acceptedNpyShapes(width, height, labels),
                 static_cast<std::uint64_t>(report.rows) * static_cast<std::uint64_t>(report.perRow), report);
  return report;
}

}  // namespace

bool isNpyTablePath(std::string_view path) { return path.size() >= 4 && path.substr(path.size() - 4) == ".npy"; }

std::uint64_t npyHeaderBytes(std::string_view start) {
  if (start.size() < kPrefixBytes || start.substr(0, kMagic.size()) != kMagic) return 0;
  const int major = static_cast<unsigned char>(start[6]);
  if (major == 1) return 10 + std::uint64_t{littleEndian(start, 8, 2)};
  if (major == 2 || major == 3) return 12 + std::uint64_t{littleEndian(start, 8, 4)};
  return 0;
}

bool parseNpyHeader(std::string_view bytes, NpyHeader& header, std::string& problem) {
  const std::uint64_t total = npyHeaderBytes(bytes);
  if (total == 0) {
    problem = "it is not a NumPy array file of version 1, 2 or 3";
    return false;
  }
  if (bytes.size() < total) {
    problem = "it ends inside its header";
    return false;
  }
  header = NpyHeader{};
  header.version = static_cast<unsigned char>(bytes[6]);
  header.dataOffset = total;
  const std::size_t dictionaryStart = header.version == 1 ? 10 : 12;
  return parseDictionary(bytes.substr(dictionaryStart, total - dictionaryStart), header, problem);
}

std::vector<std::vector<std::uint64_t>> acceptedNpyShapes(int width, int height, int labels) {
  const std::uint64_t W = static_cast<std::uint64_t>(width), H = static_cast<std::uint64_t>(height);
  if (labels == 0) return {{H, W}, {H * W}};
  const std::uint64_t L = static_cast<std::uint64_t>(labels);
  return {{H, W, L}, {H * W, L}};
}

bool checkNpyTable(const NpyHeader& header, const std::vector<std::vector<std::uint64_t>>& accepted,
                   int& itemBytes, std::string& problem) {
  const std::string& descr = header.descr;
  const std::string descrText = printable(descr);
  const bool floatType = descr.size() == 3 && descr[1] == 'f' && (descr[2] == '4' || descr[2] == '8');
  if (!floatType || descr[0] == '|') {
    problem = "its dtype is " + (descr.empty() ? std::string("a structured one") : "'" + descrText + "'") +
              ", not little-endian float32 ('<f4') or float64 ('<f8')";
    return false;
  }
  if (descr[0] == '>') {
    problem = "its dtype '" + descrText + "' is big-endian; write it little-endian ('<f" + descr[2] + "')";
    return false;
  }
  // '=' is the writer's native order, which a file does not record.
  if (descr[0] != '<') {
    problem = "its dtype '" + descrText + "' does not say little-endian ('<f" + descr[2] + "')";
    return false;
  }
  if (header.fortranOrder) {
    problem = "it is in Fortran order; write it in C order (numpy.ascontiguousarray)";
    return false;
  }
  if (std::find(accepted.begin(), accepted.end(), header.shape) == accepted.end()) {
    problem = "its shape is " + shapeText(header.shape) + ", not " + shapeText(accepted[0]) + " or " +
              shapeText(accepted[1]);
    return false;
  }
  itemBytes = descr[2] == '4' ? 4 : 8;
  return true;
}

TableReport readNpyCostTable(const char* path, float* values, int width, int height, int labels) {
  return readNpyTableAs(path, values, width, height, labels);
}

TableReport readNpyBoundTable(const char* path, float* values, int width, int height) {
  return readNpyTableAs(path, values, width, height, 0);
}

namespace {

// A mapped file that shrinks under the run takes its lost pages with it, and
// reading one raises SIGBUS. The handler maps a page of zeros in the place
// of each lost one, so the run ends as with a table short of values (taken
// as 0), and says so through mappedTableShrank. One table is guarded at a
// time; a second is left to the reader.
std::atomic<std::uintptr_t> guardedBegin{0}, guardedEnd{0};
std::atomic<bool> guardedShrank{false};
std::atomic<bool> busHandlerInstalled{false};
std::uintptr_t guardedPageBytes = 4096;
struct sigaction busActionBefore {};

void replaceLostPage(int, siginfo_t* info, void*) {
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  if (address >= guardedBegin.load() && address < guardedEnd.load()) {
    void* page = reinterpret_cast<void*>(address & ~(guardedPageBytes - 1));
    if (::mmap(page, guardedPageBytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
      guardedShrank.store(true);
      return;
    }
  }
  // Not a page of the table: the action from before, which the faulting
  // access meets again on return.
  ::sigaction(SIGBUS, &busActionBefore, nullptr);
}

bool guardMapping(const void* region, std::uint64_t bytes) {
  if (guardedEnd.load() != 0) return false;
  if (!busHandlerInstalled.exchange(true)) {
    guardedPageBytes = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    struct sigaction action {};
    action.sa_sigaction = replaceLostPage;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGBUS, &action, &busActionBefore) != 0) {
      busHandlerInstalled.store(false);
      return false;
    }
  }
  guardedShrank.store(false);
  guardedBegin.store(reinterpret_cast<std::uintptr_t>(region));
  guardedEnd.store(reinterpret_cast<std::uintptr_t>(region) + bytes);
  return true;
}

}  // namespace

bool mappedTableShrank() { return guardedShrank.load(); }

MappedNpyTable mapNpyCostTable(const char* path, int width, int height, int labels) {
  MappedNpyTable table;
  if (!path || width < 1 || height < 1 || labels < 1) return table;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return table;
  std::string bytes(kPrefixBytes, '\0');
  struct stat info {};
  NpyHeader header;
  std::string problem;
  int itemBytes = 0;
  const std::uint64_t count =
      static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * static_cast<std::uint64_t>(labels);
  bool usable = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                ::pread(fd, bytes.data(), kPrefixBytes, 0) == static_cast<ssize_t>(kPrefixBytes);
  const std::uint64_t headerBytes = usable ? npyHeaderBytes(bytes) : 0;
  // Values that start off a 64-byte boundary cannot serve the vector
  // kernels in place.
  usable = headerBytes > 0 && headerBytes % 64 == 0 && headerBytes <= (std::uint64_t{1} << 24);
  if (usable) {
    bytes.resize(static_cast<std::size_t>(headerBytes));
    usable = ::pread(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()) &&
             parseNpyHeader(bytes, header, problem) &&
             checkNpyTable(header, acceptedNpyShapes(width, height, labels), itemBytes, problem) && itemBytes == 4 &&
             static_cast<std::uint64_t>(info.st_size) >= headerBytes + count * sizeof(float);
  }
  if (usable) {
    const std::uint64_t mapped = headerBytes + count * sizeof(float);
    void* region = ::mmap(nullptr, static_cast<std::size_t>(mapped), PROT_READ, MAP_PRIVATE, fd, 0);
    if (region != MAP_FAILED && !guardMapping(region, mapped)) {
      ::munmap(region, static_cast<std::size_t>(mapped));
      region = MAP_FAILED;
    }
    if (region != MAP_FAILED) {
      table.mapping = region;
      table.mappedBytes = mapped;
      table.values = reinterpret_cast<const float*>(static_cast<const char*>(region) + headerBytes);
      table.report.perRow = labels;
      table.report.rows = static_cast<std::int64_t>(width) * height;
      table.report.read = true;  // its shape and size were checked: it holds every row
      table.report.findings.rows = table.report.rows;
    }
  }
  ::close(fd);
  return table;
}

void unmapNpyTable(MappedNpyTable& table) {
  if (table.mapping) {
    ::munmap(table.mapping, static_cast<std::size_t>(table.mappedBytes));
    guardedBegin.store(0);
    guardedEnd.store(0);
  }
  table = MappedNpyTable{};
}

}  // namespace quillmar
