// Where a program finds the image encoder module: beside itself or in
// ../lib/quillmar/, and nowhere else, so a copied tool never reaches back
// into the build folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "io/image_encoder.h"
#include "tests/support/run_tool.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using testing::WorkFolder;

TEST(ImageModule, IsLookedForBesideTheProgramThenInLibQuillmar) {
  EXPECT_EQ(imageEncoderCandidates("/opt/q/bin"),
            (std::vector<std::string>{"/opt/q/bin/libquillmar_image.so", "/opt/q/bin/../lib/quillmar/libquillmar_image.so"}));
}

TEST(ImageModule, ThisTestFindsTheBuildsModule) {
  const ImageEncoder& encoder = imageEncoder();
  EXPECT_NE(encoder.encode, nullptr) << encoder.error;
}

const std::string kSettings =
    "[bp]\nimgW=4\nimgH=3\nimgLevel=3\niterate=1\ndatacostFile=cost.txt\noutTxt=labels.txt\noutImg=labels.pgm\n";

// Copies the tool into folder/program (and the module to moduleAt, when
// given) and runs the copy on a small problem.
testing::ToolRun runCopy(const WorkFolder& folder, const std::string& program, const std::string& moduleAt) {
  fs::create_directories((folder / program).parent_path());
  fs::copy_file(QUILLMAR_BINARY, folder / program);
  if (!moduleAt.empty()) {
    fs::create_directories((folder / moduleAt).parent_path());
    fs::copy_file(QUILLMAR_IMAGE_MODULE, folder / moduleAt);
  }
  folder.write("cost.txt", "1 0 2\n0 1 2\n");
  folder.write("Quillmar.ini", kSettings);
  return folder.run((folder / program).string());
}

TEST(ImageModule, ACopiedToolFindsTheModuleOnlyWhereTheRuleSays) {
  struct Case {
    const char* name;
    const char* program;
    const char* moduleAt;  // empty: no module copied
    bool imageWritten;
  };
  const Case cases[] = {
      {"beside the program", "quillmar", "libquillmar_image.so", true},
      {"installed layout", "bin/quillmar", "lib/quillmar/libquillmar_image.so", true},
      {"alone", "quillmar", "", false},
      {"in some other folder", "bin/quillmar", "lib/libquillmar_image.so", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkFolder folder;
    const testing::ToolRun run = runCopy(folder, c.program, c.moduleAt);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, testing::completeRunOutput("cost.txt", 1, "labels.txt", "labels.pgm"));
    EXPECT_TRUE(folder.exists("labels.txt"));
    EXPECT_EQ(folder.exists("labels.pgm"), c.imageWritten) << run.err;
    if (!c.imageWritten) {
      EXPECT_NE(run.err.find("cannot write the label image \"labels.pgm\""), std::string::npos) << run.err;
      EXPECT_NE(run.err.find("libquillmar_image.so is neither in"), std::string::npos) << run.err;
    }
  }
}

}  // namespace
}  // namespace quillmar
