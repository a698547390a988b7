// The write-then-rename code's signal cleanup, in a child process that
// stops with a temporary open: a signal removes the temporary and ends the
// process as it would have, and a signal the caller ignores stays ignored.
#include "io/pending_file.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "tests/support/run_tool.h"

namespace quillmar::testing {
namespace {

namespace fs = std::filesystem;

std::string signalName(const ::testing::TestParamInfo<int>& info) {
  return info.param == SIGINT ? "SIGINT" : info.param == SIGTERM ? "SIGTERM" : "SIGHUP";
}

struct ChildWithTemporary {
  pid_t pid = -1;
  std::string temporary;
};

// A child that begins writing target and then waits for signals.
ChildWithTemporary childWritingTo(const fs::path& target, bool ignoreHangup) {
  int ready[2];
  if (pipe(ready) != 0) return {};
  ChildWithTemporary child;
  child.pid = fork();
  if (child.pid == 0) {
    close(ready[0]);
    if (ignoreHangup) std::signal(SIGHUP, SIG_IGN);
    PendingFile file;
    if (!beginPendingFile(file, target.c_str()) || !writePendingFile(file, "partial", 7)) _exit(3);
    const std::string name = file.temporaryName + "\n";
    if (write(ready[1], name.data(), name.size()) < 0) _exit(4);
    for (;;) pause();
  }
  close(ready[1]);
  char name[512] = {};
  const ssize_t got = read(ready[0], name, sizeof name - 1);
  close(ready[0]);
  if (got > 1) child.temporary.assign(name, static_cast<std::size_t>(got - 1));
  return child;
}

class SignalCleanup : public ::testing::TestWithParam<int> {};

TEST_P(SignalCleanup, RemovesTheTemporaryAndEndsAsTheSignalWould) {
  const int signal = GetParam();
  WorkFolder folder;
  folder.write("out.txt", "old");
  ChildWithTemporary child = childWritingTo(folder / "out.txt", false);
  ASSERT_GT(child.pid, 0);
  ASSERT_FALSE(child.temporary.empty());
  EXPECT_TRUE(folder.exists(child.temporary));
  kill(child.pid, signal);
  int status = 0;
  waitpid(child.pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
  EXPECT_EQ(temporariesIn(folder.path), std::set<std::string>{});
  EXPECT_EQ(folder.read("out.txt"), "old");
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalCleanup, ::testing::Values(SIGINT, SIGTERM, SIGHUP), signalName);

// Whether the process ignores signal, from the kernel's own record of its
// dispositions (the SigIgn mask of /proc/PID/status).
bool processIgnores(pid_t pid, int signal) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("SigIgn:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1;
  ADD_FAILURE() << "no SigIgn line for process " << pid;
  return false;
}

TEST(SignalCleanup, AnIgnoredSignalStaysIgnored) {
  WorkFolder folder;
  ChildWithTemporary child = childWritingTo(folder / "out.txt", true);
  ASSERT_GT(child.pid, 0);
  // nohup's choice holds: the cleanup did not put its handler over it, so
  // the hangup is dropped as it is sent.
  EXPECT_TRUE(processIgnores(child.pid, SIGHUP));
  kill(child.pid, SIGHUP);
  // A hangup that had been acted on would end the child before the later
  // SIGTERM (pending signals are taken lowest number first), and the status
  // would name SIGHUP.
  kill(child.pid, SIGTERM);
  int status = 0;
  waitpid(child.pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ(temporariesIn(folder.path), std::set<std::string>{});
}

// A run killed by SIGKILL leaves its temporary; the next file begun in that
// folder removes it, and only it: a live process's temporary, names that
// merely look alike and a directory of such a name stay.
TEST(StaleTemporaries, TheNextRunRemovesThoseOfDeadProcessesOnly) {
  WorkFolder folder;
  ChildWithTemporary killed = childWritingTo(folder / "labels.txt", false);
  ASSERT_GT(killed.pid, 0);
  kill(killed.pid, SIGKILL);
  waitpid(killed.pid, nullptr, 0);
  ASSERT_TRUE(folder.exists(killed.temporary));  // no handler sees SIGKILL
  ChildWithTemporary live = childWritingTo(folder / "denoised.png", false);
  ASSERT_GT(live.pid, 0);
  // Made-up names of the dead child's PID that are not this code's
  // temporaries, and one that is but is a directory.
  const std::string dead = std::to_string(killed.pid);
  const std::set<std::string> alike = {"notes.txt." + dead + "-0-1f.tmp", ".notes.txt." + dead + "-0-1g.tmp",
                                       ".notes.txt." + dead + "-0.tmp", ".notes.txt.x" + dead + "-0-1f.tmp"};
  for (const std::string& name : alike) folder.write(name, "mine");
  const std::string directory = ".dir." + dead + "-3-ab.tmp";
  fs::create_directory(folder / directory);

  PendingFile file;
  ASSERT_TRUE(beginPendingFile(file, (folder / "labels.txt").c_str()));
  ASSERT_TRUE(writePendingFile(file, "0 1\n", 4));
  ASSERT_TRUE(finishPendingFile(file));

  EXPECT_FALSE(folder.exists(killed.temporary));
  EXPECT_TRUE(folder.exists(live.temporary));
  for (const std::string& name : alike) EXPECT_TRUE(folder.exists(name)) << name;
  EXPECT_TRUE(fs::is_directory(folder / directory));
  EXPECT_EQ(folder.read("labels.txt"), "0 1\n");
  kill(live.pid, SIGTERM);
  waitpid(live.pid, nullptr, 0);
}

}  // namespace
}  // namespace quillmar::testing
