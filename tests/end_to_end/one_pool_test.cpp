// quillmar-costs holds one worker pool: it links the solver, the pipeline and
// the pool once, never libquillmar.so (whose hidden copy would start a pool
// of its own beside them). The pool's helpers live until the process ends,
// so the threads a process holds after a solve are the most it started.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tools/quillmar-costs/commands.h"
#include "tests/support/run_tool.h"

namespace quillmar {
namespace {

using testing::WorkFolder;

int threadsOf(pid_t pid) {
  std::error_code error;
  int count = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error), end;
       !error && it != end; it.increment(error))
    ++count;
  return count;
}

// The first cores of this process's set, for a pool of that many threads.
cpu_set_t firstCores(int count) {
  cpu_set_t all, some;
  CPU_ZERO(&some);
  sched_getaffinity(0, sizeof all, &all);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu)
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &some);
      ++taken;
    }
  return some;
}

std::string commandOutput(const std::string& command) {
  std::string text;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
    pclose(pipe);
  }
  return text;
}

SyntheticCommand pairInto(const WorkFolder& folder, int width, int height, int labels) {
  SyntheticCommand synthetic;
  synthetic.width = width;
  synthetic.height = height;
  synthetic.labelCount = labels;
  synthetic.imagesOnly = true;
  synthetic.outFolder = (folder / "pair").string();
  return synthetic;
}

DisparityCommand floatDisparity(const WorkFolder& folder, int labels) {
  DisparityCommand disparity;
  disparity.leftPath = (folder / "pair/left.png").string();
  disparity.rightPath = (folder / "pair/right.png").string();
  disparity.outFolder = (folder / "map").string();
  disparity.options.costs.labelCount = labels;
  disparity.options.solver = SolverBackend::fast;
  return disparity;
}

// In this process, on 3 cores: the float solve of both views leaves the
// caller and 2 helpers, and no copy of the library is mapped.
TEST(OnePool, TheDisparityCommandStartsOnePoolOfTheCoresItHas) {
  const cpu_set_t cores = firstCores(3);
  const int given = CPU_COUNT(&cores);
  if (given < 2) GTEST_SKIP() << "one core: no helpers to count";
  ASSERT_EQ(sched_setaffinity(0, sizeof cores, &cores), 0);
  WorkFolder folder;
  ASSERT_EQ(runSynthetic(pairInto(folder, 160, 120, 24)), 0);
  ASSERT_EQ(runDisparity(floatDisparity(folder, 24)), 0);
  ASSERT_TRUE(std::filesystem::exists(folder / "map/labels.txt"));
  const int after = threadsOf(getpid());
  EXPECT_GE(after, 2) << "the solve ran on the pool";
  EXPECT_LE(after, given) << "one pool: the caller and one helper per other core";
  std::ifstream maps("/proc/self/maps");
  const std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  // The image module (libquillmar_image.so) is loaded to read the pair;
  // the library is not.
  EXPECT_EQ(mapped.find("libquillmar.so"), std::string::npos);
}

// The built tool: no libquillmar.so among what it needs, and, on 3 cores,
// never more than 3 threads plus the one that loads the image encoder,
// sampled while it solves a pair with the float solver.
TEST(OnePool, TheToolHoldsAtMostItsCoresPlusOneThreads) {
  const std::string needed = commandOutput("readelf -d '" QUILLMAR_COSTS_BINARY "' 2>/dev/null");
  if (needed.empty()) GTEST_SKIP() << "readelf is not there";
  EXPECT_NE(needed.find("(NEEDED)"), std::string::npos);
  EXPECT_EQ(needed.find("libquillmar"), std::string::npos) << needed;

  const cpu_set_t cores = firstCores(3);
  const int given = CPU_COUNT(&cores);
  if (given < 2) GTEST_SKIP() << "one core: no helpers to count";
  ASSERT_EQ(sched_setaffinity(0, sizeof cores, &cores), 0);  // this process's pool too, whichever test runs first
  WorkFolder folder;
  ASSERT_EQ(runSynthetic(pairInto(folder, 640, 480, 64)), 0);
  const std::string out = (folder / "map").string(), log = (folder / "log").string();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!freopen(log.c_str(), "w", stdout)) _exit(126);
    execl(QUILLMAR_COSTS_BINARY, QUILLMAR_COSTS_BINARY, "disparity", (folder / "pair/left.png").c_str(),
          (folder / "pair/right.png").c_str(), "--labels", "64", "--solver", "float", "--out", out.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int peak = 0, status = 0;
  // Until the child has exited (a zombie has no tasks left to count).
  while (waitpid(child, &status, WNOHANG) == 0) {
    const int now = threadsOf(child);
    if (now > peak) peak = now;
    usleep(500);
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << testing::readFile(log);
  EXPECT_GE(peak, 2) << "the samples saw the pool at work";
  EXPECT_LE(peak, given + 1);
}

}  // namespace
}  // namespace quillmar
