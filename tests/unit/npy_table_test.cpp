// NumPy array tables: every accepted form reads the exact floats, every
// refused form is named and leaves the values as they were, and the tool
// gives the same bytes from a .npy table as from the text table.
#include "io/npy_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tests/support/run_tool.h"

namespace quillmar {
namespace {

using testing::WorkFolder;

// Builds array files in memory, hands them to the table reader, the header parser, the mapper or
// the whole tool, and checks the floats and messages that come back. An NpyForm describes the
// header, npyBytes joins it with data from rawBytes into a file image, and readAs or mapAs writes
// that image to a work folder and returns values with the report text. Arrays to be read into
// start at kUntouched, so a stored value can be told from one left alone. The last two tests run
// the tool with settings from settingsFor and compare output files between folders.
struct NpyForm {
  std::string descr = "<f4";
  std::string fortran = "False";
  // Has no default: the text goes into the dictionary as it stands, so a case must give the whole
  // Python tuple with its brackets, and "(15,)" needs its comma.
  std::string shape;
  int version = 1;
};

// A .npy file as NumPy writes it: magic, version, header length, the
// dictionary padded with spaces to a multiple of 64 and ended by a line feed.
std::string npyBytes(const NpyForm& form, const std::string& data) {
  std::string dictionary =
      "{'descr': '" + form.descr + "', 'fortran_order': " + form.fortran + ", 'shape': " + form.shape + ", }";
  // Six magic bytes and two version bytes, then a header length of two bytes in version 1 and four
  // in versions 2 and 3. With '<f4' and (3, 5, 4) in version 1 the dictionary has 62 characters:
  // 10 + 62 + 1 = 73, so 55 spaces bring the header to 128 bytes.
  const std::size_t prefix = form.version == 1 ? 10 : 12;
  while ((prefix + dictionary.size() + 1) % 64 != 0) dictionary += ' ';
  dictionary += '\n';
  // The hexadecimal escape ends at N, which is not a hexadecimal digit, so this is six bytes. The
  // zero bytes are appended separately below because a string made from a literal stops at its
  // first NUL.
  std::string bytes = "\x93NUMPY";
  bytes += static_cast<char>(form.version);
  bytes += '\0';
  // Taken after the padding and the line feed, since the stored length covers both; it leaves out
  // the prefix. A 128-byte version 1 header stores 118. The low byte is written first.
  const std::size_t length = dictionary.size();
  bytes += static_cast<char>(length & 0xff);
  bytes += static_cast<char>(length >> 8 & 0xff);
  // The upper half of the four-byte length. Two zeros are enough as long as the dictionary stays
  // below 65536 bytes.
  if (form.version != 1) bytes += std::string(2, '\0');
  return bytes + dictionary + data;
}

// Copies the values as they lie in memory, in the machine's own byte order, so the result agrees
// with a '<' descriptor on a little-endian machine. T must be a plain number type stored without
// gaps.
template <typename T>
std::string rawBytes(const std::vector<T>& values) {
  return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
}

// A fixed seed gives the same values on each run with one standard library. The distribution may
// differ between libraries, so the tests compare with the generated vector and not with numbers
// written down.
std::vector<float> randomFloats(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> value(-50.0f, 50.0f);
  std::vector<float> values(count);
  for (float& v : values) v = value(random);
  return values;
}

// Exactly representable in binary, so comparing with == is reliable.
constexpr float kUntouched = -7.25f;

struct Reading {
  std::vector<float> values;
  std::string err;
};

// Reads the bytes as a table of W x H pixels with labels values each (0: a
// boundary table) into values that start as kUntouched.
Reading readAs(const std::string& bytes, int W, int H, int labels) {
  WorkFolder folder;
  folder.write("table.npy", bytes);
  Reading reading;
  // One value per pixel for a boundary table, otherwise labels values per pixel: 2 x 3 pixels give
  // 6 values with labels 0 and 24 with labels 4. The cast comes first so that the product is
  // computed in size_t.
  reading.values.assign(static_cast<std::size_t>(W) * H * (labels == 0 ? 1 : labels), kUntouched);
  const std::string path = (folder / "table.npy").string();
  const TableReport report = labels == 0 ? readNpyBoundTable(path.c_str(), reading.values.data(), W, H)
                                         : readNpyCostTable(path.c_str(), reading.values.data(), W, H, labels);
  // The tests take an empty text to mean that nothing was reported, and search a non-empty one for
  // the file name and the reason.
  reading.err = tableReportText(path.c_str(), report);
  return reading;
}

TEST(NpyTable, AcceptedFormsReadTheExactValues) {
  // Three different sizes, so a mix-up of axes changes the shape. The shapes below put the height
  // first: (3, 5, 4) is H, W, L.
  const int W = 5, H = 3, L = 4;
  const std::vector<float> costs = randomFloats(W * H * L, 1);
  const std::vector<float> bounds = randomFloats(W * H, 2);
  struct Case {
    const char* name;
    NpyForm form;
    int labels;
    // Points at costs or bounds above, which outlive the table of cases.
    const std::vector<float>* expected;
  };
  const Case cases[] = {
      {"costs (H, W, L) v1", {"<f4", "False", "(3, 5, 4)", 1}, L, &costs},
      {"costs (H*W, L) v1", {"<f4", "False", "(15, 4)", 1}, L, &costs},
      {"costs (H, W, L) v2", {"<f4", "False", "(3, 5, 4)", 2}, L, &costs},
      {"costs (H, W, L) v3", {"<f4", "False", "(3,5,4)", 3}, L, &costs},
      {"bounds (H, W)", {"<f4", "False", "(3, 5)", 1}, 0, &bounds},
      {"bounds (H*W,)", {"<f4", "False", "(15,)", 1}, 0, &bounds},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reading reading = readAs(npyBytes(c.form, rawBytes(*c.expected)), W, H, c.labels);
    EXPECT_EQ(reading.values, *c.expected);
    EXPECT_EQ(reading.err, "");
  }
}

TEST(NpyTable, Float64IsNarrowedAsTheTextReaderNarrows) {
  // Values with more precision than a float, halfway cases and extremes.
  const std::vector<double> doubles = {0.1, 1.0 / 3.0, 16777217.0, 1e-46, 3.5e38, -2.0000000596046448,
                                       1e300, -0.0, 0.5, 7.0, std::nan(""), -INFINITY};
  const Reading reading = readAs(npyBytes({"<f8", "False", "(2, 2, 3)", 1}, rawBytes(doubles)), 2, 2, 3);
  // Stops here when the table was refused, which would otherwise show up as a run of mismatches
  // below.
  ASSERT_EQ(reading.err, "");
  for (std::size_t i = 0; i < doubles.size(); ++i) {
    // The compiler's own narrowing is the reference. With IEEE floats 16777217 is halfway between
    // two floats and becomes 16777216, 1e-46 becomes 0, and 3.5e38 becomes infinity.
    const float expected = static_cast<float>(doubles[i]);
    // Compares bytes because == would fail for the NaN, which is unequal to itself, and would
    // accept 0.0 in place of -0.0.
    EXPECT_EQ(std::memcmp(&reading.values[i], &expected, sizeof(float)), 0) << "value " << i;
  }
}

TEST(NpyTable, RefusedFormsAreNamedAndLeaveTheValuesUntouched) {
  // The cases read a table 2 wide and 3 high with 4 labels, so (3, 2, 4) is the matching shape and
  // a case that uses it is refused for another reason. The 24 floats take 96 bytes.
  const std::string data = rawBytes(randomFloats(2 * 3 * 4, 3));
  const std::string data64 = rawBytes(std::vector<double>(24, 1.0));
  std::string wrongVersion = npyBytes({"<f4", "False", "(3, 2, 4)", 1}, data);
  // Byte 6 follows the six magic bytes and holds the major version; the rest of the file stays a
  // valid version 1 file.
  wrongVersion[6] = 4;
  std::string shortHeader = npyBytes({"<f4", "False", "(3, 2, 4)", 1}, "");
  // The full header is 128 bytes and still announces that length, so cutting at 40 ends the file
  // in the middle of the dictionary.
  shortHeader.resize(40);
  struct Case {
    const char* name;
    // A std::string keeps its length, so NUL bytes inside the file survive. For the same reason
    // the descriptors with a NUL below are built with an explicit length.
    std::string bytes;
    int labels;
    const char* named;  // what stderr must say
  };
  const Case cases[] = {
      {"big-endian", npyBytes({">f4", "False", "(3, 2, 4)", 1}, data), 4, "big-endian"},
      {"big-endian float64", npyBytes({">f8", "False", "(3, 2, 4)", 1}, data64), 4, "'>f8'"},
      {"int32", npyBytes({"<i4", "False", "(3, 2, 4)", 1}, data), 4, "'<i4'"},
      {"float16", npyBytes({"<f2", "False", "(3, 2, 4)", 1}, data), 4, "'<f2'"},
      {"native order", npyBytes({"=f4", "False", "(3, 2, 4)", 1}, data), 4, "'=f4'"},
      {"bytes", npyBytes({"|u1", "False", "(3, 2, 4)", 1}, data), 4, "'|u1'"},
      {"fortran order", npyBytes({"<f4", "True", "(3, 2, 4)", 1}, data), 4, "Fortran"},
      {"width and height swapped", npyBytes({"<f4", "False", "(2, 3, 4)", 1}, data), 4, "(2, 3, 4)"},
      {"labels missing", npyBytes({"<f4", "False", "(3, 2)", 1}, data), 4, "(3, 2)"},
      {"wrong label count", npyBytes({"<f4", "False", "(6, 3)", 1}, data), 4, "(6, 3)"},
      {"bounds with a label axis", npyBytes({"<f4", "False", "(3, 2, 1)", 1}, data), 0, "(3, 2, 1)"},
      {"bounds of a scalar", npyBytes({"<f4", "False", "()", 1}, data), 0, "()"},
      {"not a .npy file", "1 2 3 4\n5 6 7 8\n", 4, "not a NumPy array file"},
      {"version 4", wrongVersion, 4, "version 1, 2 or 3"},
      {"header cut short", shortHeader, 4, "ends inside its header"},
      {"empty file", "", 4, "too short"},
      // Bytes that do not print are shown escaped, never cut the message short.
      {"NUL inside descr", npyBytes({std::string("<f\0\x01x", 5), "False", "(3, 2, 4)", 1}, data), 4,
       "its dtype is '<f\\x00\\x01x', not little-endian"},
      {"NUL in place of the byte order", npyBytes({std::string("\0f4", 3), "False", "(3, 2, 4)", 1}, data), 4,
       "'\\x00f4' does not say little-endian"},
      {"a tab and a DEL", npyBytes({"<f\t\x7f", "False", "(3, 2, 4)", 1}, data), 4, "'<f\\x09\\x7f'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reading reading = readAs(c.bytes, 2, 3, c.labels);
    // Built from the size of the result, so it fits both the 24 values of a cost table and the 6
    // of a boundary table.
    EXPECT_EQ(reading.values, std::vector<float>(reading.values.size(), kUntouched));
    EXPECT_NE(reading.err.find("table.npy"), std::string::npos) << reading.err;
    EXPECT_NE(reading.err.find(c.named), std::string::npos) << reading.err;
  }
}

// Calls the parser and the check directly, without a file. The text may fail in either step; what
// counts is that one of them refuses it and fills in problem.
TEST(NpyTable, BadHeaderDictionariesAreRefused) {
  const char* dictionaries[] = {
      "",
      "{",
      "{'descr': '<f4', 'fortran_order': False}",  // no shape
      "{'descr': '<f4', 'fortran_order': Maybe, 'shape': (1,)}",
      "{'descr': '<f4', 'fortran_order': False, 'shape': (1, -2)}",
      "{'descr': '<f4', 'fortran_order': False, 'shape': (99999999999999999999999,)}",
      "{'descr': '<f4', 'fortran_order': False, 'shape': (1,)} {}",
      "{'descr': '<f4 'fortran_order': False, 'shape': (1,)}",
      "['descr', '<f4']",
      "{'descr': [('a', '<f4')], 'fortran_order': False, 'shape': (1,)}",
  };
  for (const char* dictionary : dictionaries) {
    SCOPED_TRACE(dictionary);
    std::string bytes = "\x93NUMPY\x01";
    bytes += '\0';
    const std::string text = dictionary;
    // One length byte is enough because these texts are shorter than 256 characters; the high byte
    // below stays zero. No padding is added, so the header is not a multiple of 64 here.
    bytes += static_cast<char>(text.size());
    bytes += '\0';
    bytes += text;
    NpyHeader header;
    std::string problem;
    int itemBytes = 0;
    const bool parsed = parseNpyHeader(bytes, header, problem);
    // The check runs only after a successful parse, so it never works on a half-filled header. One
    // pixel and no labels ask for a boundary table, for which (1,) has the right H*W form; the
    // shape in most of these texts is therefore no ground for refusal.
    const bool accepted = parsed && checkNpyTable(header, acceptedNpyShapes(1, 1, 0), itemBytes, problem);
    EXPECT_FALSE(accepted);
    EXPECT_NE(problem, "");
  }
}

// Tables of more than one piece are read in parallel pieces: every value
// lands in its place, float32 and float64 alike, pieces cut inside a pixel
// included, and bytes after the last value are ignored as before.
TEST(NpyTable, ATableOfManyPiecesReadsTheExactValues) {
  const int W = 7, H = 301, L = 1250;  // 2.5 pieces of values, pixels across piece ends
  const std::size_t count = static_cast<std::size_t>(W) * H * L;
  // Guards the premise of the test: if the piece size grew or the sizes above shrank, the table
  // could fit in too few pieces and the test would no longer cover the joins between them.
  ASSERT_GT(count, 2 * kNpyPieceValues);
  const std::vector<float> costs = randomFloats(count, 9);
  const std::string shape = "(" + std::to_string(H) + ", " + std::to_string(W) + ", " + std::to_string(L) + ")";
  {
    const Reading reading = readAs(npyBytes({"<f4", "False", shape, 1}, rawBytes(costs) + "tail"), W, H, L);
    EXPECT_EQ(reading.err, "");
    EXPECT_TRUE(reading.values == costs);
  }
  {
    std::vector<double> wide(count);
    // Adding a third gives the doubles digits that a float cannot hold, so narrowing has to round
    // in the later pieces too.
    for (std::size_t i = 0; i < count; ++i) wide[i] = static_cast<double>(costs[i]) + 1.0 / 3.0;
    const Reading reading = readAs(npyBytes({"<f8", "False", shape, 2}, rawBytes(wide)), W, H, L);
    EXPECT_EQ(reading.err, "");
    // Counts the mismatches so that a failure reports one number instead of up to 2633750
    // messages.
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < count; ++i) wrong += reading.values[i] != static_cast<float>(wide[i]);
    EXPECT_EQ(wrong, 0u);
  }
  {
    // One value short of the last piece: read as a stream, named, and the
    // values before the end kept.
    std::string data = rawBytes(costs);
    // Removes exactly one float, so the file holds 2633749 whole values and the message must give
    // that number.
    data.resize(data.size() - sizeof(float));
    const Reading reading = readAs(npyBytes({"<f4", "False", shape, 1}, data), W, H, L);
    EXPECT_NE(reading.err.find("ends after " + std::to_string(count - 1)), std::string::npos) << reading.err;
    EXPECT_TRUE(std::equal(costs.begin(), costs.end() - 1, reading.values.begin()));
    // The missing last value must keep its starting value, neither zero nor leftover bytes.
    EXPECT_EQ(reading.values.back(), kUntouched);
  }
}

TEST(NpyTable, AShortFileIsNamedAndKeepsTheValuesItHas) {
  const std::vector<float> costs = randomFloats(24, 4);
  std::string data = rawBytes(costs);
  // Leaves 42 bytes. The two odd bytes must not count as a value: the message says 10, and value
  // 10 stays untouched along with those after it.
  data.resize(10 * sizeof(float) + 2);  // ten whole values and part of one
  const Reading reading = readAs(npyBytes({"<f4", "False", "(3, 2, 4)", 1}, data), 2, 3, 4);
  EXPECT_NE(reading.err.find("ends after 10 of its 24 values"), std::string::npos) << reading.err;
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(reading.values[i], costs[i]);
  for (std::size_t i = 10; i < 24; ++i) EXPECT_EQ(reading.values[i], kUntouched) << i;
}

TEST(NpyTable, AMissingFileOrAFolderIsNamedAndLeavesTheValuesUntouched) {
  WorkFolder folder;
  std::filesystem::create_directory(folder / "folder.npy");
  // The folder has the right ending and exists, so only the attempt to read it can fail, unlike
  // the first path, where there is nothing to open.
  for (const std::string& path : {std::string("/nonexistent-folder/cost.npy"), (folder / "folder.npy").string()}) {
    SCOPED_TRACE(path);
    std::vector<float> values(4, kUntouched);
    const std::string err = tableReportText(path.c_str(), readNpyCostTable(path.c_str(), values.data(), 1, 1, 4));
    EXPECT_NE(err.find("cannot read the table \"" + path + "\""), std::string::npos) << err;
    EXPECT_EQ(values, std::vector<float>(4, kUntouched));
  }
}

// Maps the bytes as a data-cost table of W x H x L; the values it maps, or
// none when it leaves the table to the reader.
struct Mapping {
  bool mapped = false;
  std::vector<float> values;
  std::string err;
};

Mapping mapAs(const std::string& bytes, int W, int H, int L, const char* name = "table.npy") {
  WorkFolder folder;
  // Empty bytes mean that no file is written, which is how the "no file" case is made.
  if (!bytes.empty()) folder.write(name, bytes);
  const std::string path = (folder / name).string();
  MappedNpyTable table = mapNpyCostTable(path.c_str(), W, H, L);
  Mapping mapping;
  // A null pointer is how the mapper says that it leaves the table to the reader; report is looked
  // at only when there is a mapping.
  mapping.mapped = table.values != nullptr;
  if (mapping.mapped) {
    // Values used in place must start on a 64-byte boundary.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(table.values) % 64, 0u);
    // Copied while the mapping is still held, since the pointer must not be used after
    // unmapNpyTable.
    mapping.values.assign(table.values, table.values + static_cast<std::size_t>(W) * H * L);
    mapping.err = tableReportText(path.c_str(), table.report);
    EXPECT_FALSE(tableUnreadable(table.report));
    EXPECT_EQ(table.report.findings.rows, static_cast<std::int64_t>(W) * H);
  }
  // Called whether or not the table was mapped, so unmapping must accept a table with null values
  // and leave the pointer null in both cases.
  unmapNpyTable(table);
  EXPECT_EQ(table.values, nullptr);
  return mapping;
}

TEST(NpyTableMapping, WholeFloat32TablesAreMappedWithTheReadersValuesAndOthersLeftToIt) {
  const int W = 5, H = 3, L = 4;
  const std::vector<float> costs = randomFloats(W * H * L, 11);
  std::string shortData = rawBytes(costs);
  // 239 bytes instead of 240: even a partly missing last value must keep the table from being
  // mapped.
  shortData.resize(shortData.size() - 1);
  // A header that ends 16 bytes off a 64-byte boundary: its values cannot
  // be used in place.
  std::string offBoundary = npyBytes({"<f4", "False", "(3, 5, 4)", 1}, "");
  // Inserts the spaces before the line feed so that it stays the last byte of the header. The
  // header grows from 128 to 144 bytes, which is 16 past a multiple of 64.
  offBoundary.insert(offBoundary.size() - 1, std::string(16, ' '));
  // The stored length must follow the longer header: 144 - 10 = 134. This still fits the low byte,
  // so byte 9 stays zero. It has to happen before the values are appended, while the string holds
  // the header alone.
  offBoundary[8] = static_cast<char>(offBoundary.size() - 10);
  offBoundary += rawBytes(costs);
  struct Case {
    const char* name;
    std::string bytes;
    bool mapped;
  };
  const Case cases[] = {
      {"(H, W, L) v1", npyBytes({"<f4", "False", "(3, 5, 4)", 1}, rawBytes(costs)), true},
      {"(H*W, L) v2 with a tail", npyBytes({"<f4", "False", "(15, 4)", 2}, rawBytes(costs) + "tail"), true},
      {"float64", npyBytes({"<f8", "False", "(3, 5, 4)", 1}, rawBytes(std::vector<double>(60, 1.0))), false},
      {"one byte short", npyBytes({"<f4", "False", "(3, 5, 4)", 1}, shortData), false},
      {"another shape", npyBytes({"<f4", "False", "(5, 3, 4)", 1}, rawBytes(costs)), false},
      {"Fortran order", npyBytes({"<f4", "True", "(3, 5, 4)", 1}, rawBytes(costs)), false},
      {"big-endian", npyBytes({">f4", "False", "(3, 5, 4)", 1}, rawBytes(costs)), false},
      {"values off a 64-byte boundary", offBoundary, false},
      {"not a .npy file", "0 1 2 3\n", false},
      {"no file", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Mapping mapping = mapAs(c.bytes, W, H, L);
    EXPECT_EQ(mapping.mapped, c.mapped);
    // For a table that was not mapped there are no values to compare.
    if (!c.mapped) continue;
    EXPECT_EQ(mapping.values, costs);
    EXPECT_EQ(mapping.err, "");
    // The reader gives the same values and says the same.
    const Reading reading = readAs(c.bytes, W, H, L);
    EXPECT_EQ(reading.values, mapping.values);
    EXPECT_EQ(reading.err, mapping.err);
  }
  // The header of the off-boundary case is valid: only its place kept it
  // from being mapped, and the reader takes it.
  EXPECT_EQ(readAs(offBoundary, W, H, L).values, costs);
  WorkFolder folder;
  std::filesystem::create_directory(folder / "folder.npy");
  EXPECT_EQ(mapNpyCostTable((folder / "folder.npy").string().c_str(), W, H, L).values, nullptr);
}

// A file cut short under a run that maps it: the pages it lost read as
// zeros instead of ending the process, the flag says so, and the next
// mapping starts with the flag clear.
TEST(NpyTableMapping, AFileThatShrinksWhileMappedReadsItsLostValuesAsZero) {
  const int W = 64, H = 64, L = 16;  // 256 KiB of values: many pages
  const std::vector<float> costs = randomFloats(W * H * L, 5);
  WorkFolder folder;
  const std::string bytes = npyBytes({"<f4", "False", "(64, 64, 16)", 1}, rawBytes(costs));
  folder.write("table.npy", bytes);
  const std::string path = (folder / "table.npy").string();
  MappedNpyTable table = mapNpyCostTable(path.c_str(), W, H, L);
  // The rest of the test reads through this pointer, so it must stop here if nothing was mapped.
  ASSERT_NE(table.values, nullptr);
  EXPECT_FALSE(mappedTableShrank());
  // A second table is left to the reader while this one is mapped.
  EXPECT_EQ(mapNpyCostTable(path.c_str(), W, H, L).values, nullptr);
  const std::size_t count = costs.size();
  EXPECT_TRUE(std::equal(table.values, table.values + count, costs.begin()));
  // The header is what remains after the values, 128 bytes here, so the cut below falls exactly
  // behind a whole value.
  const std::size_t headerBytes = bytes.size() - count * sizeof(float);
  const std::size_t kept = 1000;  // values left in the file
  // Leaves 128 + 4000 = 4128 bytes. With pages of 4096 bytes the file then ends early in its
  // second page, so the lost values lie both in the rest of that page and in pages that are gone
  // entirely.
  std::filesystem::resize_file(path, headerBytes + kept * sizeof(float));
  // Copies through the mapping once, touching the lost pages as well; the checks below then work
  // on ordinary memory.
  std::vector<float> read(table.values, table.values + count);
  EXPECT_TRUE(mappedTableShrank());
  EXPECT_TRUE(std::equal(read.begin(), read.begin() + kept, costs.begin()));
  EXPECT_TRUE(std::all_of(read.begin() + kept, read.end(), [](float v) { return v == 0.0f; }));
  // Must come before the next mapping, because a second table is not mapped while this one is
  // held.
  unmapNpyTable(table);
  // Needs a new file, since table.npy is now too short to be mapped.
  folder.write("whole.npy", bytes);
  MappedNpyTable next = mapNpyCostTable((folder / "whole.npy").string().c_str(), W, H, L);
  ASSERT_NE(next.values, nullptr);
  EXPECT_FALSE(mappedTableShrank());
  EXPECT_TRUE(std::equal(next.values, next.values + count, costs.begin()));
  unmapNpyTable(next);
}

// The ending is compared with its dot and in lower case, at the very end of the path. A name that
// consists of nothing but the ending counts too.
TEST(NpyTablePath, OnlyTheNpyEndingCounts) {
  EXPECT_TRUE(isNpyTablePath("cost.npy"));
  EXPECT_TRUE(isNpyTablePath("a/b.c/.npy"));
  EXPECT_FALSE(isNpyTablePath("cost.npy.txt"));
  EXPECT_FALSE(isNpyTablePath("cost.NPY"));
  EXPECT_FALSE(isNpyTablePath("npy"));
}

// The tool run on the same problem from text tables and from .npy tables.
struct ToolProblem {
  int W = 23, H = 17, L = 9;
  // The sizes are repeated as literals here and in the shapes of the tests below, such as (17, 23,
  // 9) and (391,) for 23 * 17 pixels. Changing W, H or L means changing them together.
  std::vector<float> costs = randomFloats(23 * 17 * 9, 5);
  std::vector<float> bounds = [] {
    std::vector<float> b = randomFloats(23 * 17, 6);
    // Negative values become 0 and the others are scaled to between 0 and 1: 25 gives 0.5 and -10
    // gives 0.
    for (float& v : b) v = v > 0.0f ? v / 50.0f : 0.0f;
    return b;
  }();
};

// Writes perRow values to a line, and perRow must be above zero. With 9, the values at index 8, 17
// and so on end a line; with 1, a line holds a single value.
std::string textTable(const std::vector<float>& values, int perRow) {
  std::string text;
  char number[32];
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Nine significant digits are enough to get the same float back from its text, which the
    // comparison of text and binary runs depends on.
    std::snprintf(number, sizeof number, "%.9g", values[i]);
    text += number;
    text += (i + 1) % perRow == 0 ? "\n" : " ";
  }
  return text;
}

// The runs differ only in the two table names. The iteration count of 4 and the output names are
// repeated in the completeRunOutput calls and must agree with them.
std::string settingsFor(const ToolProblem& p, const std::string& costFile, const std::string& boundFile) {
  return "[bp]\nimgW=" + std::to_string(p.W) + "\nimgH=" + std::to_string(p.H) + "\nimgLevel=" +
         std::to_string(p.L) + "\niterate=4\nc_cost=3\nd_cost=20\ndatacostFile=" + costFile +
         "\nboundFile=" + boundFile + "\noutTxt=labels.txt\noutImg=labels.pgm\n";
}

TEST(NpyTableRun, GivesTheSameOutputsAsTheTextTables) {
  const ToolProblem p;
  WorkFolder text, binary, wide;
  text.write("cost.txt", textTable(p.costs, p.L));
  text.write("bound.txt", textTable(p.bounds, 1));
  text.write("Quillmar.ini", settingsFor(p, "cost.txt", "bound.txt"));
  binary.write("cost.npy", npyBytes({"<f4", "False", "(17, 23, 9)", 1}, rawBytes(p.costs)));
  // 391 is 23 * 17, the flat form of a boundary table. The three folders spread different shapes
  // and header versions over the two tables.
  binary.write("bound.npy", npyBytes({"<f4", "False", "(391,)", 2}, rawBytes(p.bounds)));
  binary.write("Quillmar.ini", settingsFor(p, "cost.npy", "bound.npy"));
  // float64 tables give the same floats once narrowed.
  wide.write("cost.npy", npyBytes({"<f8", "False", "(391, 9)", 1},
                                  rawBytes(std::vector<double>(p.costs.begin(), p.costs.end()))));
  wide.write("bound.npy", npyBytes({"<f8", "False", "(17, 23)", 3},
                                   rawBytes(std::vector<double>(p.bounds.begin(), p.bounds.end()))));
  wide.write("Quillmar.ini", settingsFor(p, "cost.npy", "bound.npy"));

  const testing::ToolRun fromText = text.run();
  // The text run is the reference for the others, so the test stops if it did not complete; two
  // equally failed runs could otherwise look alike.
  ASSERT_EQ(fromText.out, testing::completeRunOutput("cost.txt", 4, "labels.txt", "labels.pgm"));
  for (const WorkFolder* folder : {&binary, &wide}) {
    const testing::ToolRun run = folder->run();
    EXPECT_EQ(run.status, 0);
    // The expected output names the cost file, so it differs from that of the text run even though
    // the result files must be identical.
    EXPECT_EQ(run.out, testing::completeRunOutput("cost.npy", 4, "labels.txt", "labels.pgm"));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(folder->read("labels.txt"), text.read("labels.txt"));
    EXPECT_EQ(folder->read("labels.pgm"), text.read("labels.pgm"));
  }
}

TEST(NpyTableRun, ARefusedTableIsNamedAndTheRunGoesOnAsWithAMissingTable) {
  const ToolProblem p;
  WorkFolder refused, missing;
  // Only the descriptor says big-endian; the bytes are the usual ones, so the refusal rests on the
  // header.
  refused.write("cost.npy", npyBytes({">f4", "False", "(17, 23, 9)", 1}, rawBytes(p.costs)));
  // Width and height are swapped. The number of values is still 391, so only the order of the axes
  // can give the mistake away.
  refused.write("bound.npy", npyBytes({"<f4", "False", "(23, 17)", 1}, rawBytes(p.bounds)));
  refused.write("Quillmar.ini", settingsFor(p, "cost.npy", "bound.npy"));
  // This folder gets the settings but neither table, which makes it the reference for a run
  // without them.
  missing.write("Quillmar.ini", settingsFor(p, "cost.npy", "bound.npy"));
  const testing::ToolRun run = refused.run();
  EXPECT_EQ(run.out, testing::completeRunOutput("cost.npy", 4, "labels.txt", "labels.pgm"));
  EXPECT_NE(run.err.find("\"cost.npy\": its dtype '>f4' is big-endian"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("\"bound.npy\": its shape is (23, 17), not (17, 23) or (391,)"), std::string::npos)
      << run.err;
  // Run for its labels.txt alone, so its messages and status are not looked at.
  missing.run();
  EXPECT_EQ(refused.read("labels.txt"), missing.read("labels.txt"));
}

}  // namespace
}  // namespace quillmar
