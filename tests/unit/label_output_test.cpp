// The label map writers: the exact bytes of the text table, the grey values
// of the image read back, and outputs that cannot be written, which must
// leave no half-written or temporary file behind.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "io/label_output.h"
#include "tests/support/run_tool.h"

namespace quillmar::testing {
namespace {

// The writers' files are held against independent references: text formatted with printf, images
// encoded by cv::imwrite, and the names present in a folder. Seeded random maps supply the larger
// inputs. The failure tests send the same checks through a table of three writers, comparing the
// folder's listing before and after, so that a stray file shows up as well as a wrong message.
// Tests that need a file size limit or a pipe reader fork a child for it, and the umask is put
// back after use. The last two tests run the whole tool from a settings file and look at its
// status, its messages and what it left in the folder.
std::set<std::string> namesIn(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// The fixed seed makes the same map on each run, so a failure can be repeated. L must lie in
// 1..256: zero would divide by zero, and above 256 the cast to a byte would wrap the labels.
std::vector<std::uint8_t> randomLabels(int W, int H, int L, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> labels(static_cast<std::size_t>(W) * H);
  for (auto& label : labels) label = static_cast<std::uint8_t>(random() % static_cast<unsigned>(L));
  return labels;
}

// The text as the format gives it, formatted label by label with printf.
template <typename Label>
std::string formattedText(const std::vector<Label>& labels, int W, int H) {
  std::string text;
  // The longest cell is the smallest int: 11 characters, two spaces and the terminator make 14,
  // well within 30.
  char cell[30];
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      std::snprintf(cell, sizeof cell, "%d  ", static_cast<int>(labels[static_cast<std::size_t>(y) * W + x]));
      text += cell;
    }
    text += "\r\n";
  }
  return text;
}

// ---------------------------------------------------------------------------
// Label text.

TEST(LabelText, SmallMapGivesExactBytes) {
  WorkFolder folder;
  const std::uint8_t labels[] = {0, 1, 2, 2, 2, 0};
  writeLabelText((folder / "labels.txt").string().c_str(), labels, 3, 2);
  EXPECT_EQ(folder.read("labels.txt"), "0  1  2  \r\n2  2  0  \r\n");
}

TEST(LabelText, LargeMapMatchesPrintfFormatting) {
  // Over 3 MB of text, so that the writer's buffer fills several times.
  const int W = 1001, H = 713;
  const std::vector<std::uint8_t> labels = randomLabels(W, H, 256, 1);
  WorkFolder folder;
  writeLabelText((folder / "labels.txt").string().c_str(), labels.data(), W, H);
  const std::string written = folder.read("labels.txt");
  // This guards the premise of the test. Labels 0..255 average about 2.57 digits, so with two
  // spaces each the 713,713 cells give about 3.26 million bytes, over the 3,145,728 asked for.
  ASSERT_GT(written.size(), std::size_t{3} << 20);
  // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of several megabytes.
  EXPECT_TRUE(written == formattedText(labels, W, H));
}

// The text formatted in pieces of rows (as the console tool does it on
// several threads) and written one piece after the other is the same text,
// wherever the pieces end, empty pieces and pieces larger than the writer's
// buffer included.
TEST(LabelText, PiecesOfRowsGiveTheSameBytes) {
  const int W = 1001, H = 713;
  const std::vector<std::uint8_t> labels = randomLabels(W, H, 256, 7);
  const std::string whole = formattedText(labels, W, H);
  // Each list holds row boundaries, so n + 1 entries make n pieces, and two equal neighbours make
  // an empty one. {0, 0, 100, 100, H} gives an empty piece, rows 0 to 99, another empty piece, and
  // rows 100 to 712.
  const std::vector<std::vector<int>> cuts = {{0, H}, {0, 1, 2, 357, H - 1, H}, {0, 0, 100, 100, H}, {0, 356, H, H}};
  for (const std::vector<int>& cut : cuts) {
    SCOPED_TRACE(::testing::PrintToString(cut));
    std::vector<std::string> pieces(cut.size() - 1);
    // The pointer passed is that of the whole map, and the rows run from cut[i] up to but not
    // including cut[i + 1], so neighbouring pieces neither overlap nor leave a gap.
    for (std::size_t i = 0; i + 1 < cut.size(); ++i) appendLabelTextRows(pieces[i], labels.data(), W, cut[i], cut[i + 1]);
    std::string joined;
    for (const std::string& piece : pieces) joined += piece;
    EXPECT_TRUE(joined == whole);
    WorkFolder folder;
    EXPECT_TRUE(writeTextPieces((folder / "labels.txt").string().c_str(), pieces).written);
    EXPECT_TRUE(folder.read("labels.txt") == whole);
  }
}

// Disparities go through the same writer: byte values from the ready-made
// texts, others (wider, negative) formatted on the spot, mixed in one row
// and over a buffer that fills several times.
TEST(LabelText, WideLabelsMatchPrintfFormatting) {
  const int W = 640, H = 480;
  std::mt19937 random(5);
  std::vector<int> labels(static_cast<std::size_t>(W) * H);
  // The values on both sides of the byte range and the two ends of int. The smallest int is
  // written as a difference because 2147483648 does not fit an int. The remaining labels are drawn
  // from -1000..68999; the cast comes before the subtraction so that this is done in signed
  // arithmetic.
  const int edges[] = {0, 255, 256, -1, 65535, 2147483647, -2147483647 - 1};
  for (std::size_t i = 0; i < labels.size(); ++i)
    labels[i] = i < std::size(edges) ? edges[i] : static_cast<int>(random() % 70000) - 1000;
  WorkFolder folder;
  const WriteOutcome outcome = writeWideLabelText((folder / "wide.txt").string().c_str(), labels.data(), W, H);
  ASSERT_TRUE(outcome.written) << outcome.reason;
  const std::string written = folder.read("wide.txt");
  // The margin is thin: about 6.83 bytes a label over 307,200 labels, plus 960 bytes of line ends,
  // comes to roughly 2,097,700 against a bound of 2,097,152. A smaller map, a narrower label range
  // or another seed can trip this line without the writer being at fault.
  ASSERT_GT(written.size(), std::size_t{2} << 20);
  EXPECT_TRUE(written == formattedText(labels, W, H));
}

// ---------------------------------------------------------------------------
// Label image.

cv::Mat readBack(const std::filesystem::path& path) { return cv::imread(path.string(), cv::IMREAD_UNCHANGED); }

// The parameter is the number of labels L, from which both the map and the expected grey step
// follow.
class LabelImage : public ::testing::TestWithParam<int> {};

TEST_P(LabelImage, PixelsAreWhiteForLabelZeroAndStepDownByTheWholeQuotient) {
  const int L = GetParam();
  const int W = 37, H = 5;  // odd width: rows must not be padded
  std::vector<std::uint8_t> labels(static_cast<std::size_t>(W) * H);
  // Each row starts 7 labels further on, so a row read from the wrong place shows up for the
  // tested counts above 1. The sum x + 7 * y ends at 36 + 28 = 64, so with L = 256 only labels 0
  // to 64 occur here.
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) labels[static_cast<std::size_t>(y) * W + x] = static_cast<std::uint8_t>((x + 7 * y) % L);
  WorkFolder folder;
  writeLabelImage((folder / "labels.png").string().c_str(), labels.data(), W, H, labelImageScale(L), 255.0);
  const cv::Mat image = readBack(folder / "labels.png");
  ASSERT_FALSE(image.empty());
  ASSERT_EQ(image.type(), CV_8UC1);
  ASSERT_EQ(image.cols, W);
  ASSERT_EQ(image.rows, H);
  // Integer division gives the whole quotient: L = 16 steps by 17 and ends at 0, L = 3 steps by
  // 127 and ends at 1. A single label has no step, and the test for it avoids a division by zero.
  const int step = L > 1 ? 255 / (L - 1) : 0;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      ASSERT_EQ(image.at<std::uint8_t>(y, x), 255 - labels[static_cast<std::size_t>(y) * W + x] * step)
          << "L " << L << " at " << x << "," << y;
}

INSTANTIATE_TEST_SUITE_P(LabelCounts, LabelImage, ::testing::Values(2, 3, 10, 16, 256, 1));

// The scale is negative because grey values fall as labels rise. Exact comparison of doubles is
// fine here, since whole numbers of this size are represented exactly: 255 / 2 = 127.5 must arrive
// as 127, not as a nearby fraction.
TEST(LabelImageScale, IsTheTruncatedQuotientAndZeroForOneLabel) {
  EXPECT_EQ(labelImageScale(2), -255.0);
  EXPECT_EQ(labelImageScale(3), -127.0);
  EXPECT_EQ(labelImageScale(10), -28.0);
  EXPECT_EQ(labelImageScale(16), -17.0);
  EXPECT_EQ(labelImageScale(256), -1.0);
  EXPECT_EQ(labelImageScale(1), 0.0);
}

TEST(LabelImageValues, DarkestLabelStopsAboveBlackWhenTheQuotientDoesNotDivide) {
  // L = 10: q = 28, so label 9 is 255 - 252 = 3, not 0.
  const std::uint8_t labels[] = {0, 9};
  WorkFolder folder;
  writeLabelImage((folder / "l.png").string().c_str(), labels, 2, 1, labelImageScale(10), 255.0);
  const cv::Mat image = readBack(folder / "l.png");
  ASSERT_FALSE(image.empty());
  EXPECT_EQ(image.at<std::uint8_t>(0, 0), 255);
  EXPECT_EQ(image.at<std::uint8_t>(0, 1), 3);
}

// A grey value is label * scale + offset, clamped to 0..255. Upwards, label 3 gives 300 and must
// become 255, not 300 - 256 = 44. Downwards, label 2 gives 1 - 2 = -1 and must become 0, not 255.
TEST(LabelImageValues, SaturateInsteadOfWrapping) {
  const std::uint8_t labels[] = {0, 1, 2, 3, 200};
  WorkFolder folder;
  writeLabelImage((folder / "up.png").string().c_str(), labels, 5, 1, 100.0, 0.0);
  writeLabelImage((folder / "down.png").string().c_str(), labels, 5, 1, -1.0, 1.0);
  const cv::Mat up = readBack(folder / "up.png"), down = readBack(folder / "down.png");
  ASSERT_FALSE(up.empty());
  ASSERT_FALSE(down.empty());
  EXPECT_EQ(std::vector<int>(up.begin<std::uint8_t>(), up.end<std::uint8_t>()), (std::vector<int>{0, 100, 200, 255, 255}));
  EXPECT_EQ(std::vector<int>(down.begin<std::uint8_t>(), down.end<std::uint8_t>()), (std::vector<int>{1, 0, 0, 0, 0}));
}

// PNG is encoded through libpng directly; the file must still be the one
// cv::imwrite writes, on images large enough to need several compressed
// blocks, and on a single pixel.
TEST(LabelImageFormats, PngIsByteForByteWhatImwriteWrites) {
  struct Case { int W, H, L; };
  for (const Case c : {Case{1, 1, 2}, Case{700, 300, 60}, Case{3, 900, 256}}) {
    const std::vector<std::uint8_t> labels = randomLabels(c.W, c.H, c.L, 7);
    // The cv::Mat built below wraps the label bytes without copying them. Its constructor takes a
    // non-const pointer, hence the const_cast; convertTo only reads from it and puts its result
    // into expected.
    cv::Mat expected;
    cv::Mat(c.H, c.W, CV_8UC1, const_cast<std::uint8_t*>(labels.data()))
        .convertTo(expected, CV_8U, labelImageScale(c.L), 255.0);
    WorkFolder folder;
    writeLabelImage((folder / "x.png").string().c_str(), labels.data(), c.W, c.H, labelImageScale(c.L), 255.0);
    ASSERT_TRUE(cv::imwrite((folder / "imwrite.png").string(), expected));
    EXPECT_TRUE(folder.read("x.png") == folder.read("imwrite.png")) << c.W << "x" << c.H;
  }
}

// The file is what cv::imwrite writes for the same image and name.
TEST(LabelImageFormats, AreThoseImwriteChoosesByExtension) {
  const int W = 19, H = 11, L = 16;
  const std::vector<std::uint8_t> labels = randomLabels(W, H, L, 2);
  cv::Mat expected;
  cv::Mat(H, W, CV_8UC1, const_cast<std::uint8_t*>(labels.data())).convertTo(expected, CV_8U, labelImageScale(L), 255.0);
  WorkFolder folder;
  // The loop variable is a std::string, not a pointer to characters, so that the prefix can be
  // joined to it below. The prefix goes in front to leave the extension, by which imwrite picks
  // the format, unchanged. The upper-case name checks that the case of the extension makes no
  // difference from imwrite.
  for (const std::string name : {"a.png", "b.bmp", "c.pgm", "d.PNG", "e.tif"}) {
    writeLabelImage((folder / name).string().c_str(), labels.data(), W, H, labelImageScale(L), 255.0);
    ASSERT_TRUE(cv::imwrite((folder / ("imwrite-" + name)).string(), expected)) << name;
    EXPECT_TRUE(folder.read(name) == folder.read("imwrite-" + name)) << name;
    const cv::Mat image = readBack(folder / name);
    ASSERT_FALSE(image.empty()) << name;
    // The infinity norm is the largest difference of any pixel, so zero means that the image read
    // back is identical, for each of these formats.
    EXPECT_EQ(cv::norm(image, expected, cv::NORM_INF), 0.0) << name;
  }
}

// ---------------------------------------------------------------------------
// Outputs that cannot be written, and replacing an existing file.

using Writer = std::function<WriteOutcome(const char*, const std::vector<std::uint8_t>&, int, int)>;

// The name is more than a tag for failure messages: tests build file names from it, and the
// expected folder listings spell those out, so changing it means changing them too.
struct NamedWriter {
  const char* name;
  const char* what;  // as the message names it
  Writer write;
};

// The order matters: tests pick the plain text writer as entry 0 and the image writer as entry 1.
const NamedWriter kWriters[] = {
    {"text", "label text",
     [](const char* path, const std::vector<std::uint8_t>& labels, int W, int H) {
  return writeLabelText(path, labels.data(), W, H);
     }},
    {"image", "label image", [](const char* path, const std::vector<std::uint8_t>& labels, int W, int H) {
       // The scale for 256 labels is -1, so each byte value keeps a grey value of its own. The
       // random map of the half-way failure test thus stays noise in the image and compresses
       // badly.
       return writeLabelImage(path, labels.data(), W, H, labelImageScale(256), 255.0);
     }},
    // The console tool's text, formatted in pieces of rows.
    {"text in pieces", "label text", [](const char* path, const std::vector<std::uint8_t>& labels, int W, int H) {
       std::vector<std::string> pieces(2);
       // The halves meet at row H / 2, with the second taking the extra row when H is odd. For the
       // 4 rows of the small map they are rows 0 to 1 and 2 to 3.
       appendLabelTextRows(pieces[0], labels.data(), W, 0, H / 2);
       appendLabelTextRows(pieces[1], labels.data(), W, H / 2, H);
       return writeTextPieces(path, pieces);
     }}};

// The line the tool prints about the outcome: nothing for a written file.
std::string toolLine(const NamedWriter& writer, const std::string& path, const WriteOutcome& outcome) {
  return outcome.written ? std::string() : unwritableText(path, writer.what, outcome.reason);
}

// GoogleTest builds a new fixture object for each test, so the folder starts again with just the
// two entries made in SetUp, which the expected listings therefore include. The small map is 6 x 4
// with labels 0 to 3.
class UnwritableOutput : public ::testing::Test {
 protected:
  WorkFolder folder;
  std::vector<std::uint8_t> labels = randomLabels(6, 4, 4, 3);

  void SetUp() override {
    // The file serves as a path component that is not a folder, and the folder below as an
    // existing directory where a file is asked for.
    folder.write("plain.txt", "a regular file");
    std::filesystem::create_directory(folder / "sub");
  }

  // Writes to path and checks for the one line naming it with the reason
  // and for the folder holding exactly what it held before.
  void expectRefused(const NamedWriter& writer, const std::string& path, const std::string& reason) {
    // Both folders are listed because directory_iterator does not descend. The listings must be
    // taken before the write, or a temporary file left behind would be counted as having been
    // there.
    const std::set<std::string> before = namesIn(folder.path), beforeSub = namesIn(folder / "sub");
    const std::string err = toolLine(writer, path, writer.write(path.c_str(), labels, 6, 4));
    // An unexpected success fails here too, since toolLine then returns an empty string.
    EXPECT_EQ(err, std::string("cannot write the ") + writer.what + " \"" + path + "\": " + reason + "\n")
        << writer.name;
    EXPECT_EQ(namesIn(folder.path), before) << writer.name << " " << path;
    EXPECT_EQ(namesIn(folder / "sub"), beforeSub) << writer.name << " " << path;
  }
};

TEST_F(UnwritableOutput, FailuresOfThePathAreNamedAndLeaveNothing) {
  for (const NamedWriter& writer : kWriters) {
    expectRefused(writer, (folder / "missing" / "labels.png").string(), std::strerror(ENOENT));
    expectRefused(writer, (folder / "plain.txt" / "labels.png").string(), std::strerror(ENOTDIR));
    // This path is sub.png with a trailing slash, not the existing folder sub. The slash asks for
    // a directory, and the .png before it keeps an image extension in the name.
    expectRefused(writer, (folder / "sub").string() + ".png/", std::strerror(EISDIR));
  }
  // The image format comes from the name; the text writer needs none.
  expectRefused(kWriters[0], "", std::strerror(ENOENT));
  expectRefused(kWriters[0], (folder / "sub").string(), std::strerror(EISDIR));
  // For the same empty path the text writer reports a missing file, while the image writer is
  // expected to name the missing encoder.
  expectRefused(kWriters[1], "", "could not find encoder for the specified extension");
  expectRefused(kWriters[1], (folder / "labels.xyz").string(), "could not find encoder for the specified extension");
  expectRefused(kWriters[1], (folder / "labels").string(), "could not find encoder for the specified extension");
}

TEST_F(UnwritableOutput, FolderWithoutWritePermissionIsNamedAndLeavesNothing) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes into any folder";
  // Read permission stays because expectRefused lists this folder, and execute permission so that
  // paths through it can be resolved; only creating files in it is denied.
  std::filesystem::permissions(folder / "sub", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  for (const NamedWriter& writer : kWriters)
    expectRefused(writer, (folder / "sub" / "labels.png").string(), std::strerror(EACCES));
}

TEST_F(UnwritableOutput, NullPathOrLabelsWriteNothing) {
  const std::set<std::string> before = namesIn(folder.path);
  // A null path or null labels count as nothing to do, not as a failure: the outcome says written
  // although no file appears, and toolLine would print nothing for it.
  EXPECT_TRUE(writeLabelText(nullptr, labels.data(), 6, 4).written);
  EXPECT_TRUE(writeLabelImage(nullptr, labels.data(), 6, 4, -85.0, 255.0).written);
  EXPECT_TRUE(writeLabelText((folder / "t.txt").string().c_str(), nullptr, 6, 4).written);
  EXPECT_TRUE(writeLabelImage((folder / "t.png").string().c_str(), nullptr, 6, 4, -85.0, 255.0).written);
  EXPECT_EQ(namesIn(folder.path), before);
}

TEST_F(UnwritableOutput, AnExistingFileIsReplacedWholeAndKeepsItsModeANewFileFollowsTheUmask) {
  // The umask belongs to the whole process, so the old one is kept here and restored after the
  // loops for the tests that follow.
  const mode_t saved = umask(022);
  for (const NamedWriter& writer : kWriters) {
    for (mode_t mask : {mode_t{022}, mode_t{077}}) {
      umask(mask);
      const std::string name = std::string("out-") + writer.name + ".png";
      const std::string fresh = std::string("new-") + writer.name + ".png";
      folder.write(name, std::string(100000, 'x'));  // longer than the new contents
      ::chmod((folder / name).c_str(), 0640);
      struct stat before {};
      // The inode number is kept for comparison: a new file renamed over the old one has another
      // number, while rewriting in place would keep it.
      ASSERT_EQ(stat((folder / name).c_str(), &before), 0);
      writer.write((folder / name).string().c_str(), labels, 6, 4);
      writer.write((folder / fresh).string().c_str(), labels, 6, 4);
      const std::string written = folder.read(name);
      if (writer.what == std::string("label text")) {
        EXPECT_TRUE(written == formattedText(labels, 6, 4)) << writer.name;
      } else {
        EXPECT_FALSE(readBack(folder / name).empty());
        // A PNG reader stops at the end chunk, so reading the image back would not notice a tail
        // of the old, longer file. Looking for its filler character does.
        EXPECT_EQ(written.find('x'), std::string::npos);
      }
      EXPECT_EQ(folder.read(fresh), written) << writer.name;
      struct stat info {};
      ASSERT_EQ(stat((folder / name).c_str(), &info), 0);
      // The mode 0640 is neither of those the two masks give a new file, 0644 and 0600, so finding
      // it here means it was carried over from the old file.
      EXPECT_EQ(info.st_mode & 0777, 0640u) << writer.name;
      EXPECT_NE(info.st_ino, before.st_ino) << writer.name << ": replaced, not rewritten";
      ASSERT_EQ(stat((folder / fresh).c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask) << writer.name;
      // The next mask needs a file that does not exist yet; otherwise it would test replacement
      // again, where the old mode is kept.
      std::filesystem::remove(folder / fresh);
    }
  }
  umask(saved);
  EXPECT_EQ(namesIn(folder.path), (std::set<std::string>{"plain.txt", "sub", "out-text.png", "out-image.png",
                                                          "out-text in pieces.png"}));
}

TEST_F(UnwritableOutput, AFailedWriteKeepsTheOldFile) {
  folder.write("labels.xyz", "old");
  expectRefused(kWriters[1], (folder / "labels.xyz").string(), "could not find encoder for the specified extension");
  // expectRefused compares names only, so the contents need a check of their own.
  EXPECT_EQ(folder.read("labels.xyz"), "old");
}

// A file size limit makes the write fail half-way, as a full disk would; the
// old file must survive whole and the half-written one must go.
TEST_F(UnwritableOutput, AWriteThatFailsHalfWayKeepsTheOldFileAndLeavesNoTemporary) {
  // Both outputs must be far larger than the limit of 65,536 bytes set below: the text takes at
  // least three bytes for each of the 800,000 labels, and noise hardly compresses.
  const int W = 1000, H = 800;
  const std::vector<std::uint8_t> big = randomLabels(W, H, 256, 4);  // noise: a large image too
  for (const NamedWriter& writer : kWriters) {
    const std::string name = std::string("keep-") + writer.name + ".png";
    folder.write(name, "old contents");
    const std::string errPath = (folder / "err.log").string();
    // The size limit and the ignored signal apply to a whole process, so a child takes them on and
    // the test runner's own files stay unaffected.
    const pid_t child = fork();
    if (child == 0) {
      // By default this signal ends the process when a write passes the limit. Ignored, it lets
      // the write fail with EFBIG, which is the reason expected in the message.
      std::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{65536, 65536};
      setrlimit(RLIMIT_FSIZE, &limit);
      // Standard error goes to a file before the writer runs, so the exact comparison in the
      // parent also catches anything else printed there.
      const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (err < 0 || dup2(err, 2) < 0) _exit(2);
      const std::string path = (folder / name).string();
      const std::string line = toolLine(writer, path, writer.write(path.c_str(), big, W, H));
      if (write(2, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(3);
      // _exit leaves without running destructors or exit handlers or flushing buffers copied from
      // the parent. The codes 2 and 3 tell a failed redirection from a failed write of the
      // message.
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << writer.name;
    EXPECT_TRUE(folder.read(name) == "old contents") << writer.name;
    EXPECT_EQ(folder.read("err.log"),
              std::string("cannot write the ") + writer.what + " \"" + (folder / name).string() + "\": " +
                  std::strerror(EFBIG) + "\n");
    std::filesystem::remove(folder / "err.log");
  }
  EXPECT_EQ(namesIn(folder.path), (std::set<std::string>{"plain.txt", "sub", "keep-text.png", "keep-image.png", "keep-text in pieces.png"}));
}

TEST_F(UnwritableOutput, ALinkIsWrittenThroughAndAPipeIsNotReplaced) {
  folder.write("real.txt", "old");
  std::filesystem::create_symlink("real.txt", folder / "link.txt");
  writeLabelText((folder / "link.txt").string().c_str(), labels.data(), 6, 4);
  // Had the writer renamed its new file over the link, the link would now be a regular file and
  // real.txt would still hold the old text.
  EXPECT_TRUE(std::filesystem::is_symlink(folder / "link.txt"));
  EXPECT_EQ(folder.read("real.txt"), formattedText(labels, 6, 4));

  // A pipe (like a device) cannot be replaced by a new file; it is written
  // to, as opening it would.
  ASSERT_EQ(mkfifo((folder / "pipe.txt").c_str(), 0644), 0);
  // This pipe brings back to the parent what the child reads from the named pipe.
  int received[2];
  ASSERT_EQ(pipe(received), 0);
  // The reader must be started before the write, because opening a named pipe for writing normally
  // blocks until someone opens it for reading.
  const pid_t reader = fork();
  if (reader == 0) {
    close(received[0]);
    const int fifo = open((folder / "pipe.txt").c_str(), O_RDONLY);
    char chunk[4096];
    for (ssize_t n; fifo >= 0 && (n = read(fifo, chunk, sizeof chunk)) > 0;)
      if (write(received[1], chunk, static_cast<std::size_t>(n)) != n) _exit(1);
    _exit(0);
  }
  // The parent has to close its copy of the write end, or its read loop below would never see the
  // end of the data.
  close(received[1]);
  // The text is 24 cells of 3 bytes and 4 line ends of 2, 80 bytes in all. That fits in a pipe's
  // buffer, so the child can pass it on and finish before the parent starts reading.
  const WriteOutcome throughPipe = writeLabelText((folder / "pipe.txt").string().c_str(), labels.data(), 6, 4);
  EXPECT_TRUE(throughPipe.written) << throughPipe.reason;
  struct stat info {};
  ASSERT_EQ(lstat((folder / "pipe.txt").c_str(), &info), 0);
  const bool stillAPipe = S_ISFIFO(info.st_mode);
  if (!stillAPipe) kill(reader, SIGKILL);  // it might wait for a writer for ever
  std::string through;
  char chunk[4096];
  for (ssize_t n; (n = read(received[0], chunk, sizeof chunk)) > 0;) through.append(chunk, static_cast<std::size_t>(n));
  close(received[0]);
  waitpid(reader, nullptr, 0);
  // The expectations come after the child has been waited for, so a failure leaves no process
  // behind.
  EXPECT_TRUE(stillAPipe);
  EXPECT_EQ(through, formattedText(labels, 6, 4));
  EXPECT_EQ(namesIn(folder.path), (std::set<std::string>{"plain.txt", "sub", "real.txt", "link.txt", "pipe.txt"}));
}

// ---------------------------------------------------------------------------
// A run with outputs that cannot be written still ends as usual.

TEST(LabelOutputRun, UnwritableOutputsAreNamedOnStandardErrorAndTheRunEnds) {
  WorkFolder folder;
  folder.write("Quillmar.ini",
               "[bp]\nimgW=3\nimgH=2\nimgLevel=4\niterate=1\ndatacostFile=cost.txt\noutTxt=missing/labels.txt\n"
               "outImg=labels.xyz\n");
  folder.write("cost.txt", "");
  ToolRun run = folder.run();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, completeRunOutput("cost.txt", 1, "missing/labels.txt", "labels.xyz"));
  // A search, not an equality, because the empty cost table puts a line of its own on standard
  // error.
  EXPECT_NE(run.err.find("\"missing/labels.txt\": No such file or directory"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("\"labels.xyz\": could not find encoder"), std::string::npos) << run.err;
  EXPECT_EQ(namesIn(folder.path), (std::set<std::string>{"Quillmar.ini", "cost.txt"}));
}

TEST(LabelOutputRun, OutputsOfACompleteRunAreWritten) {
  WorkFolder folder;
  folder.write("Quillmar.ini",
               "[bp]\nimgW=3\nimgH=2\nimgLevel=4\niterate=1\ndatacostFile=cost.txt\noutTxt=labels.txt\n"
               "outImg=labels.bmp\n");
  folder.write("cost.txt", "");
  ToolRun run = folder.run();
  EXPECT_EQ(run.status, 0);
  // The empty table is named; nothing else is said.
  EXPECT_EQ(run.err,
            "the table \"cost.txt\" does not match the settings (6 rows of 4 numbers): only 0 rows, so line 1 is "
            "the first missing\n");
  // No costs: every pixel takes the highest label, 3, which is 255 - 3 * 85 = 0.
  EXPECT_EQ(folder.read("labels.txt"), "3  3  3  \r\n3  3  3  \r\n");
  // The black image follows from four labels: the step is 255 / 3 = 85, and countNonZero returns 0
  // only if no pixel differs from black.
  const cv::Mat image = readBack(folder / "labels.bmp");
  ASSERT_FALSE(image.empty());
  EXPECT_EQ(cv::countNonZero(image), 0);
  EXPECT_EQ(namesIn(folder.path), (std::set<std::string>{"Quillmar.ini", "cost.txt", "labels.txt", "labels.bmp"}));
}

}  // namespace
}  // namespace quillmar::testing
