// The cost table reader: the delimiter and line rules on hand-made tables,
// numbers exactly as atof reads them, the fast block reader against the plain
// line-by-line reader on generated tables at several thread counts, and what
// happens with files that cannot be read.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "io/cost_table.h"
#include "parallel/worker_pool.h"
#include "tests/support/run_tool.h"

namespace quillmar::testing {
namespace {

using namespace std::string_literals;

constexpr float kUntouched = -12345.0f;  // what slots hold before a read
constexpr float U = kUntouched;
constexpr std::size_t kGuardSlots = 16;  // beyond rows * perRow; must stay untouched
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

using Reader = TableReport (*)(const char*, float*, int, std::int64_t);

TableReport readSmallBlocks(const char* path, float* values, int perRow, std::int64_t rows) {
  return readCostTableInBlocks(path, values, perRow, rows, 0);  // the smallest block there is
}

// Names the report on standard error as the tool does.
void sayReport(const std::string& path, const TableReport& report) {
  std::fputs(tableReportText(path.c_str(), report).c_str(), stderr);
}

struct NamedReader {
  const char* name;
  Reader read;
};
const NamedReader kReaders[] = {{"fast", readCostTable},
                                {"fast, small blocks", readSmallBlocks},
                                {"line by line", readCostTableByLines}};

std::uint32_t bitsOf(float f) { return std::bit_cast<std::uint32_t>(f); }

// Reads the table at path into rows * perRow slots plus a guard, all starting
// as kUntouched; returns the slots and checks that the guard kept its value.
// said receives the line the tool would print about the table.
std::vector<float> readTable(Reader read, const std::string& path, int perRow, std::int64_t rows,
                             std::string* said = nullptr) {
  const std::size_t slots = static_cast<std::size_t>(rows * perRow);
  std::vector<float> values(slots + kGuardSlots, kUntouched);
  const TableReport report = read(path.c_str(), values.data(), perRow, rows);
  if (said) *said = tableReportText(path.c_str(), report);
  for (std::size_t i = slots; i < values.size(); ++i)
    EXPECT_EQ(bitsOf(values[i]), bitsOf(kUntouched)) << "written beyond the table at slot " << i;
  values.resize(slots);
  return values;
}

// Equal bit for bit, so that NaN and -0.0 count too.
void expectSameFloats(const std::vector<float>& actual, const std::vector<float>& expected,
                      const std::string& context) {
  ASSERT_EQ(actual.size(), expected.size()) << context;
  for (std::size_t i = 0; i < actual.size(); ++i)
    ASSERT_EQ(bitsOf(actual[i]), bitsOf(expected[i]))
        << context << ": slot " << i << " is " << actual[i] << ", expected " << expected[i];
}

struct TableCase {
  const char* name;
  std::string text;
  int perRow;
  std::int64_t rows;
  std::vector<float> expected;
};

void PrintTo(const TableCase& c, std::ostream* os) { *os << c.name; }

class ReaderRules : public ::testing::TestWithParam<TableCase> {};

TEST_P(ReaderRules, EveryReaderGivesTheExpectedSlots) {
  const TableCase& c = GetParam();
  WorkFolder folder;
  folder.write("table.txt", c.text);
  for (const NamedReader& reader : kReaders)
    expectSameFloats(readTable(reader.read, (folder / "table.txt").string(), c.perRow, c.rows), c.expected,
                     reader.name);
}

// A line of 200000 characters: the first read takes 122879 of them, ending
// inside "12345678"; the rest is the next row.
const std::string kLongLine = std::string(122877, ' ') + "12345678" + std::string(77114, ' ') + "9\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, ReaderRules,
    ::testing::Values(
        TableCase{"SingleSpaces", "1 2 3\n", 3, 1, {1, 2, 3}},
        TableCase{"CommaSpaceSemicolon", "1, 2;3\n", 3, 1, {1, 2, 3}},
        TableCase{"Bars", "1|2|3\n", 3, 1, {1, 2, 3}},
        TableCase{"SpacesAndTabsRun", "  1 \t 2\t\t3\n", 3, 1, {1, 2, 3}},
        TableCase{"ShortLineZeroesTheNextSlotOnly", "1 2\n", 3, 1, {1, 2, 0}},
        TableCase{"ShortLineLeavesLaterSlots", "7\n", 4, 1, {7, 0, U, U}},
        TableCase{"SpaceThenCommaEndsTheLine", "1 ,2 3\n", 3, 1, {1, 0, U}},
        TableCase{"TwoCommasEndTheLine", "1,,2\n", 3, 1, {1, 0, U}},
        TableCase{"SpacesBetweenDelimitersGoOn", "1  ,2\n", 3, 1, {1, 0, 2}},
        TableCase{"CommaSpaceCommaGoesOn", "1, ,2\n", 3, 1, {1, 0, 2}},
        TableCase{"TrailingComma", "1,2,\n", 3, 1, {1, 2, 0}},
        TableCase{"LettersGiveZero", "abc\n", 1, 1, {0}},
        TableCase{"JunkAfterANumberIsPartOfItsToken", "12abc 5\n", 2, 1, {12, 5}},
        TableCase{"LastLineWithoutFeed", "1 2\n3 4", 2, 2, {1, 2, 3, 4}},
        TableCase{"CarriageReturnLineFeed", "1 2\r\n3 4\r\n", 2, 2, {1, 2, 3, 4}},
        TableCase{"ShortCrLfLineReadsLikeLf", "1\r\n2\n", 3, 2, {1, 0, U, 2, 0, U}},
        TableCase{"EmptyLineIsARow", "\n5\n", 2, 2, {0, U, 5, 0}},
        TableCase{"FewerLinesThanRows", "1\n2\n", 1, 4, {1, 2, U, U}},
        TableCase{"ExtraLinesAreNotRead", "1\n2\n3\n4\n", 1, 2, {1, 2}},
        TableCase{"EmptyFile", "", 2, 2, {U, U, U, U}},
        // atof skips any white space, the skip set only spaces and tabs.
        TableCase{"VerticalTabBeforeANumber", "\v7 8\n", 2, 1, {7, 8}},
        TableCase{"CarriageReturnThenNumberEndsTheLine", "1,\r5\n", 3, 1, {1, 5, U}},
        TableCase{"CarriageReturnAndSpaceBeforeNumber", "1 \r 5\n", 3, 1, {1, 5, U}},
        // A NUL ends the text of its line; the line itself runs to its feed.
        TableCase{"NulEndsTheText", "1 2\0 3\n4\n"s, 3, 2, {1, 2, 0, 4, 0, U}},
        TableCase{"NulBeforeTheFeed", "5\0\n6\n"s, 1, 2, {5, 6}},
        TableCase{"NulFirst", "\0 9\n7\n"s, 1, 2, {0, 7}},
        TableCase{"NumberForms",
                  "+1.5e3 -0x1p-3 inf -Infinity nan 1e400 -1e400 1e-50 +-5 .5 -0\n", 11, 1,
                  {1500, -0.125f, kInf, -kInf, kNaN, kInf, -kInf, 0, 0, 0.5f, -0.0f}},
        TableCase{"LongLineIsSplitAtTheBuffer", kLongLine + "4 5\n", 2, 3, {12, 0, 345678, 9, 4, 5}},
        TableCase{"LineThatJustFits", std::string(122877, ' ') + "7\n8\n", 1, 2, {7, 8}},
        TableCase{"LineOneCharacterTooLong", std::string(122878, ' ') + "7\n8\n", 1, 3, {7, 0, 8}},
        TableCase{"LongLastLineWithoutFeed", std::string(122880, ' ') + "3", 1, 3, {0, 3, U}}),
    [](const ::testing::TestParamInfo<TableCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Numbers of every form against atof.

// Text that atof may or may not read as a number, drawn to hit the forms
// where a parser can go wrong.
struct NumberTextMaker {
  std::mt19937_64 random{20240611};

  int below(int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); }
  bool chance(int percent) { return below(100) < percent; }
  char pick(const char* set) { return set[below(static_cast<int>(std::strlen(set)))]; }
  std::string digits(int count, const char* set = "0123456789") {
    std::string text;
    for (int i = 0; i < count; ++i) text += pick(set);
    return text;
  }
  std::string randomCase(std::string word) {
    for (char& c : word)
      if (chance(50)) c = static_cast<char>(c - 'a' + 'A');
    return word;
  }

  std::string decimal() {
    std::string text = chance(5) ? digits(300 + below(500)) : digits(below(chance(20) ? 40 : 10));
    if (chance(60)) text.append(".").append(digits(below(chance(20) ? 40 : 8)));
    if (chance(40)) {
      text += pick("eE");
      if (chance(50)) text += pick("+-");
      const int kind = below(5);
      if (kind == 0) text += std::to_string(300 + below(30));  // double range edges
      else if (kind == 1) text += std::to_string(36 + below(12));  // float range edges
      else if (kind == 2) text += std::to_string(below(100000));
      else text += digits(below(4));
    }
    return text;
  }

  std::string hex() {
    std::string text = "0";
    text += pick("xX");
    text += digits(below(14), "0123456789abcdefABCDEF");
    if (chance(50)) text.append(".").append(digits(below(6), "0123456789abcdef"));
    if (chance(60)) {
      text += pick("pP");
      if (chance(50)) text += pick("+-");
      text += digits(below(5));
    }
    return text;
  }

  std::string special() {
    static const char* const words[] = {"inf", "infinity", "infin", "in", "infinityx", "nan", "na"};
    std::string text = randomCase(words[below(7)]);
    if (text.size() == 3 && (text[0] | 0x20) == 'n' && chance(60)) {
      text.append("(").append(digits(below(25), "0123456789abcxyzXYZ_-."));
      if (chance(70)) text += ")";
    }
    return text;
  }

  // The shortest and the exact texts of random doubles and floats.
  std::string printed() {
    char text[64];
    const double value = chance(50) ? std::bit_cast<double>(random())
                                    : static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(random())));
    static const char* const formats[] = {"%.17g", "%.9g", "%.3g", "%a", "%.40e", "%.8e"};
    std::snprintf(text, sizeof text, formats[below(6)], value);
    return text;
  }

  std::string make() {
    std::string text;
    while (chance(20)) text += pick(" \t\n\v\f\r");
    if (chance(30)) text += pick("+-");
    if (chance(3)) text += pick("+- ");
    const int kind = below(10);
    if (kind < 4) text += decimal();
    else if (kind < 6) text += printed();
    else if (kind == 6) text += hex();
    else if (kind == 7) text += special();
    else if (kind == 8) text += digits(1 + below(6), "0123456789.eExXpP+-()infaINFA");
    if (chance(40)) text += digits(1 + below(4), "0123456789.eE+-x(),;| \t\r\nabc");
    if (chance(5)) text.insert(text.begin() + below(static_cast<int>(text.size()) + 1), '\0');
    return text;
  }
};

TEST(NumberParsing, EqualsAtofBitForBitOnEveryForm) {
  NumberTextMaker maker;
  int mismatches = 0;
  for (int i = 0; i < 400000 && mismatches < 10; ++i) {
    const std::string text = maker.make();
    const double expected = std::atof(text.c_str());
    const double actual = leadingNumber(text.data(), text.data() + text.size());
    if (std::bit_cast<std::uint64_t>(actual) != std::bit_cast<std::uint64_t>(expected) ||
        bitsOf(static_cast<float>(actual)) != bitsOf(static_cast<float>(expected))) {
      ++mismatches;
      ADD_FAILURE() << "text \"" << text << "\" (" << text.size() << " chars): atof gives " << expected
                    << ", leadingNumber " << actual;
    }
  }
}

TEST(NumberParsing, StopsAtTheEndOfTheGivenText) {
  const std::string text = "12345";
  EXPECT_EQ(leadingNumber(text.data(), text.data() + 3), 123.0);
  EXPECT_EQ(leadingNumber(text.data(), text.data()), 0.0);
  const std::string hex = "0x1p4";
  EXPECT_EQ(leadingNumber(hex.data(), hex.data() + 4), 1.0);  // "0x1p" is 0x1
  const std::string nan = "nan(123)";
  EXPECT_TRUE(std::isnan(leadingNumber(nan.data(), nan.data() + 6)));
}

// ---------------------------------------------------------------------------
// The fast reader against the line-by-line reader on generated tables.

struct TableMaker {
  NumberTextMaker numbers;

  // A table of about `lines` lines of up to perRow + 2 tokens: numbers of
  // all forms with every kind of delimiter, empty and over-long lines, CR LF
  // and NUL bytes.
  std::string make(int lines, int perRow) {
    std::string text;
    for (int line = 0; line < lines; ++line) {
      const int kind = numbers.below(200);
      if (kind == 0) {
        text += std::string(120000 + numbers.below(10000), ' ');  // about the buffer's limit
      } else if (kind == 1) {
        for (int k = 0, n = 29000 + numbers.below(5000); k < n; ++k) text += std::to_string(numbers.below(1000)) + " ";
      } else if (kind == 2) {
        text += "\n";
        continue;
      } else if (kind == 3 && numbers.chance(30)) {
        // Longer than two reads of the line buffer and than a small block.
        text += std::string(250000 + numbers.below(150000), numbers.chance(50) ? ' ' : '7');
      }
      const int tokens = numbers.below(perRow + 3);
      for (int t = 0; t < tokens; ++t) {
        if (numbers.chance(85)) {
          text += std::to_string(numbers.below(100));
          if (numbers.chance(50)) text.append(".").append(std::to_string(numbers.below(10)));
        } else {
          std::string token = numbers.make();
          text += token;
        }
        static const char* const delimiters[] = {" ", " ", "\t", ",", ";", "|", "  ", ", ", " ,", ",,", "\t ", "\r"};
        text += delimiters[numbers.below(12)];
      }
      text += numbers.chance(10) ? "\r\n" : "\n";
    }
    if (numbers.chance(50) && !text.empty()) text.pop_back();  // last line without a feed
    return text;
  }
};

TEST(FastReader, MatchesTheLineReaderOnGeneratedTablesAtAnyThreadCount) {
  TableMaker maker;
  WorkFolder folder;
  const std::string path = (folder / "table.txt").string();
  struct Shape {
    int lines, perRow;
    std::int64_t rows;
  };
  const Shape shapes[] = {{3000, 3, 3000}, {20000, 1, 20000}, {5000, 8, 4000}, {4000, 5, 6000}};
  for (const Shape& shape : shapes) {
    folder.write("table.txt", maker.make(shape.lines, shape.perRow));
    const std::vector<float> expected = readTable(readCostTableByLines, path, shape.perRow, shape.rows);
    for (int threads : {1, 2, 3, 7}) {
      setWorkerCount(threads);
      for (std::size_t blockBytes : {std::size_t{0}, std::size_t{300000}, std::size_t{16} << 20}) {
        std::vector<float> values(expected.size() + kGuardSlots, kUntouched);
        readCostTableInBlocks(path.c_str(), values.data(), shape.perRow, shape.rows, blockBytes);
        for (std::size_t i = expected.size(); i < values.size(); ++i) ASSERT_EQ(values[i], kUntouched);
        values.resize(expected.size());
        expectSameFloats(values, expected,
                         "perRow " + std::to_string(shape.perRow) + ", " + std::to_string(threads) +
                             " threads, block " + std::to_string(blockBytes));
      }
    }
  }
  setWorkerCount(0);
}

// A table larger than the default block, read with its default settings.
TEST(FastReader, MatchesTheLineReaderAcrossDefaultBlocks) {
  std::mt19937_64 random(7);
  std::string text;
  const int perRow = 60, rows = 90000;
  for (int r = 0; r < rows; ++r) {
    for (int k = 0; k < perRow; ++k) {
      text += std::to_string(random() % 100);
      if (random() % 2) text.append(".").append(std::to_string(random() % 100));
      text += k + 1 < perRow ? " " : "\n";
    }
  }
  ASSERT_GT(text.size(), std::size_t{17} << 20);
  WorkFolder folder;
  folder.write("table.txt", text);
  const std::string path = (folder / "table.txt").string();
  const std::vector<float> expected = readTable(readCostTableByLines, path, perRow, rows);
  for (int threads : {1, 3}) {
    setWorkerCount(threads);
    expectSameFloats(readTable(readCostTable, path, perRow, rows), expected, std::to_string(threads) + " threads");
  }
  setWorkerCount(0);
}

// A pipe cannot be read at any offset, so it is read one piece after the
// other; the rows come out the same as from a file.
TEST(FastReader, ReadsAPipeLikeAFile) {
  TableMaker maker;
  const std::string text = maker.make(6000, 4);
  WorkFolder folder;
  folder.write("table.txt", text);
  const std::vector<float> expected = readTable(readCostTableByLines, (folder / "table.txt").string(), 4, 6000);
  for (int threads : {1, 3}) {
    setWorkerCount(threads);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const pid_t writer = fork();
    if (writer == 0) {
      close(ends[0]);
      for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = write(ends[1], text.data() + done, text.size() - done);
        if (n <= 0) _exit(1);
        done += static_cast<std::size_t>(n);
      }
      _exit(0);
    }
    close(ends[1]);
    const std::string path = "/proc/self/fd/" + std::to_string(ends[0]);
    std::vector<float> values(expected.size(), kUntouched);
    readCostTableInBlocks(path.c_str(), values.data(), 4, 6000, 0);
    close(ends[0]);
    int status = 0;
    waitpid(writer, &status, 0);
    expectSameFloats(values, expected, std::to_string(threads) + " threads");
  }
  setWorkerCount(0);
}

// ---------------------------------------------------------------------------
// Files that cannot be read.

// Runs body in a child process that has given up root, so that file modes
// count; returns the child's standard error, or nothing when the child
// could not drop its rights. The values written by the child come back
// through shared memory.
struct UnprivilegedResult {
  bool ran = false;
  std::string err;
};

UnprivilegedResult runUnprivileged(float* shared, const std::function<void(float*)>& body) {
  int errPipe[2];
  if (pipe(errPipe) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    dup2(errPipe[1], 2);
    close(errPipe[0]);
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(77);
    setWorkerCount(1);
    body(shared);
    _exit(0);
  }
  close(errPipe[1]);
  UnprivilegedResult result;
  char chunk[256];
  for (ssize_t n; (n = read(errPipe[0], chunk, sizeof chunk)) > 0;) result.err.append(chunk, static_cast<std::size_t>(n));
  close(errPipe[0]);
  int status = 0;
  waitpid(child, &status, 0);
  result.ran = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return result;
}

struct SharedFloats {
  float* values;
  std::size_t count;
  explicit SharedFloats(std::size_t n) : count(n) {
    void* memory = mmap(nullptr, n * sizeof(float), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) std::abort();
    values = static_cast<float*>(memory);
    for (std::size_t i = 0; i < n; ++i) values[i] = kUntouched;
  }
  ~SharedFloats() { munmap(values, count * sizeof(float)); }
};

class UnreadableTable : public ::testing::Test {
 protected:
  WorkFolder folder;
  void SetUp() override {
    // Other users must reach the folder for the unprivileged reads.
    chmod(folder.path.c_str(), 0755);
    folder.write("table.txt", "1 2\n3 4\n");
  }
};

TEST_F(UnreadableTable, ReadOnlyTableIsRead) {
  const std::string path = (folder / "table.txt").string();
  chmod(path.c_str(), 0444);
  for (const NamedReader& reader : kReaders) {
    SharedFloats shared(4);
    UnprivilegedResult run = runUnprivileged(
        shared.values, [&](float* values) { sayReport(path, reader.read(path.c_str(), values, 2, 2)); });
    if (!run.ran) GTEST_SKIP() << "cannot run as another user here";
    EXPECT_EQ(run.err, "") << reader.name;
    expectSameFloats(std::vector<float>(shared.values, shared.values + 4), {1, 2, 3, 4}, reader.name);
  }
}

TEST_F(UnreadableTable, TableWithoutReadPermissionIsNamedAndLeavesValues) {
  const std::string path = (folder / "table.txt").string();
  chmod(path.c_str(), 0200);
  for (const NamedReader& reader : kReaders) {
    SharedFloats shared(4);
    UnprivilegedResult run = runUnprivileged(
        shared.values, [&](float* values) { sayReport(path, reader.read(path.c_str(), values, 2, 2)); });
    if (!run.ran) GTEST_SKIP() << "cannot run as another user here";
    EXPECT_EQ(run.err, "cannot read the table \"" + path + "\": " + std::strerror(EACCES) + "\n") << reader.name;
    expectSameFloats(std::vector<float>(shared.values, shared.values + 4), {U, U, U, U}, reader.name);
  }
}

TEST_F(UnreadableTable, MissingFileOrFolderIsNamedOnStandardErrorAndLeavesValues) {
  std::filesystem::create_directory(folder / "folder.txt");
  struct Case {
    std::string path;
    int error;
  };
  const Case cases[] = {{(folder / "missing.txt").string(), ENOENT},
                        {(folder / "folder.txt").string(), EISDIR},
                        {(folder / "table.txt/inside").string(), ENOTDIR}};
  for (const Case& c : cases) {
    for (const NamedReader& reader : kReaders) {
      std::string err;
      const std::vector<float> values = readTable(reader.read, c.path, 2, 2, &err);
      EXPECT_EQ(err, "cannot read the table \"" + c.path + "\": " + std::strerror(c.error) + "\n") << reader.name;
      expectSameFloats(values, {U, U, U, U}, reader.name + (": " + c.path));
    }
  }
}

TEST_F(UnreadableTable, NullPathOrValuesDoNothing) {
  for (const NamedReader& reader : kReaders) {
    std::vector<float> values(4, kUntouched);
    const TableReport noPath = reader.read(nullptr, values.data(), 2, 2);
    const TableReport noValues = reader.read((folder / "table.txt").string().c_str(), nullptr, 2, 2);
    for (const TableReport& report : {noPath, noValues}) {
      EXPECT_FALSE(report.read) << reader.name;
      EXPECT_EQ(tableReportText("table.txt", report), "") << reader.name;
    }
    expectSameFloats(values, {U, U, U, U}, reader.name);
  }
}

// The tool names a missing table on standard error only; standard output
// stays that of a complete run.
TEST(CostTableRun, MissingTableIsNamedOnStandardErrorAndTheRunGoesOn) {
  WorkFolder folder;
  folder.write("Quillmar.ini",
               "[bp]\nimgW=3\nimgH=2\nimgLevel=4\niterate=1\ndatacostFile=missing.txt\noutTxt=labels.txt\n"
               "outImg=labels.png\n");
  ToolRun run = folder.run();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, completeRunOutput("missing.txt", 1, "labels.txt", "labels.png"));
  EXPECT_NE(run.err.find("\"missing.txt\": No such file or directory"), std::string::npos) << run.err;
  // All costs stay 0, so every pixel takes the highest label.
  EXPECT_EQ(folder.read("labels.txt"), "3  3  3  \r\n3  3  3  \r\n");
}

}  // namespace
}  // namespace quillmar::testing
