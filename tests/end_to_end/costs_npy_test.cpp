// quillmar-costs --format npy: the same costs as the text table, in a .npy
// file the settings name, and the same labels from quillmar.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "io/cost_table.h"
#include "io/npy_table.h"
#include "tests/support/run_tool.h"

namespace quillmar {
namespace {

using testing::ToolRun;
using testing::WorkFolder;

const std::string kCosts = QUILLMAR_COSTS_BINARY;

// Cuts the first match together with its newline. A text that lacks the line comes back unchanged,
// so a settings file without its expected datacostFile entry still differs in the comparison
// below.
std::string withoutLine(std::string text, const std::string& line) {
  const std::size_t at = text.find(line + "\n");
  if (at != std::string::npos) text.erase(at, line.size() + 1);
  return text;
}

TEST(CostsNpyFormat, EachSubcommandWritesTheTextTablesFloatsAndMatchingSettings) {
  WorkFolder images;
  // One scene feeds the stereo and restore cases. They run in other folders, so their arguments
  // carry paths back into this one.
  ASSERT_EQ(images.run(kCosts, "synthetic --size 48x20 --labels 6 --out scene").status, 0);
  const std::string left = (images / "scene/left.png").string(), right = (images / "scene/right.png").string();
  struct Case {
    const char* name;
    std::string arguments;  // --out and --format follow
    // Must repeat the --labels value in arguments: it sizes both buffers and tells both readers
    // how many costs a pixel has.
    int labels;
  };
  const Case cases[] = {
      {"stereo", "stereo '" + left + "' '" + right + "' --labels 7 --truncate 9 --weight 0.3", 7},
      {"stereo --bt", "stereo '" + left + "' '" + right + "' --labels 5 --bt", 5},
      {"restore", "restore '" + left + "' --labels 9 --weight 0.7", 9},
      {"synthetic", "synthetic --size 48x20 --labels 6 --seed 4", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Separate folders for each case let both runs write to "." under the same file names, so the
    // settings can differ only in the table's name.
    WorkFolder text, binary;
    ASSERT_EQ(text.run(kCosts, c.arguments + " --out .").status, 0);
    const ToolRun made = binary.run(kCosts, c.arguments + " --out . --format npy");
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_NE(made.out.find("cost.npy (48 x 20 pixels"), std::string::npos) << made.out;
    EXPECT_FALSE(binary.exists("cost.txt"));

    const std::string textSettings = text.read("Quillmar.ini"), npySettings = binary.read("Quillmar.ini");
    EXPECT_NE(npySettings.find("\ndatacostFile=cost.npy\n"), std::string::npos) << npySettings;
    EXPECT_EQ(withoutLine(npySettings, "datacostFile=cost.npy"), withoutLine(textSettings, "datacostFile=cost.txt"));

    const std::size_t count = std::size_t{48} * 20 * c.labels;
    // The fills differ so that entries a reader leaves unwritten fail the comparison instead of
    // matching by chance. With 7 labels each buffer holds 48 * 20 * 7 = 6720 floats.
    std::vector<float> fromText(count, -1.0f), fromNpy(count, -2.0f);
    readCostTable((text / "cost.txt").string().c_str(), fromText.data(), c.labels, 48 * 20);
    const std::string npyPath = (binary / "cost.npy").string();
    EXPECT_EQ(tableReportText(npyPath.c_str(), readNpyCostTable(npyPath.c_str(), fromNpy.data(), 48, 20, c.labels)),
              "");
    // Compares bits, not values: the decimals in cost.txt must parse back to exactly the floats
    // stored in cost.npy.
    EXPECT_EQ(std::memcmp(fromText.data(), fromNpy.data(), count * sizeof(float)), 0);

    ASSERT_EQ(text.run().status, 0);
    const ToolRun solved = binary.run();
    // Stops before "Initializing" to check just the banner and the line naming the table. Without
    // that word, find gives npos and the whole output is compared.
    EXPECT_EQ(solved.out.substr(0, solved.out.find("Initializing")),
              testing::kBanner + "Reading data cost: cost.npy\n");
    EXPECT_EQ(binary.read("labels.txt"), text.read("labels.txt"));
  }
}

TEST(CostsNpyFormat, AnUnknownFormatIsRefused) {
  WorkFolder folder;
  const ToolRun run = folder.run(kCosts, "synthetic --size 48x20 --labels 6 --out . --format png");
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.err.find("--format"), std::string::npos) << run.err;
  // With --out . the settings would land in this folder, so their absence shows the run stopped
  // before writing them.
  EXPECT_FALSE(folder.exists("Quillmar.ini"));
}

}  // namespace
}  // namespace quillmar
