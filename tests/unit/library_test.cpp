// quillmar::solveLabels: the same labels as the console tool, argument
// errors, memory refusal, silence, calls from several threads at once, and
// the workspace kept between calls.
#include "quillmar/quillmar.h"
#include "quillmar/beliefs.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <iostream>
#include <new>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "solver/belief_solver.h"
#include "solver/schedule.h"
#include "tests/support/run_tool.h"

namespace quillmar {
namespace {

using testing::WorkFolder;

struct Problem {
  int width, height, labels;
  std::vector<float> costs;
  std::vector<float> bounds;  // empty: none
};

Problem makeProblem(int width, int height, int labels, bool withBounds, unsigned seed) {
  Problem p{width, height, labels, {}, {}};
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> cost(0.0f, 30.0f), unit(0.0f, 1.0f);
  p.costs.resize(static_cast<std::size_t>(width) * height * labels);
  for (float& c : p.costs) c = cost(random);
  if (withBounds) {
    p.bounds.resize(static_cast<std::size_t>(width) * height);
    for (float& b : p.bounds) b = unit(random) < 0.7f ? 0.0f : unit(random);
  }
  return p;
}

std::vector<std::uint8_t> solved(const Problem& p, const Options& options) {
  return solveLabels(p.costs.data(), p.width, p.height, p.labels, options,
                     p.bounds.empty() ? nullptr : p.bounds.data());
}

// Text that reads back as exactly the float.
std::string exact(float value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

// The labels the console tool writes for the problem, parsed from its text file.
std::vector<std::uint8_t> toolLabels(const Problem& p, const Options& options) {
  WorkFolder folder;
  std::string table;
  for (std::size_t pixel = 0; pixel < p.costs.size() / p.labels; ++pixel) {
    for (int k = 0; k < p.labels; ++k) table += exact(p.costs[pixel * p.labels + k]) + " ";
    table += "\n";
  }
  folder.write("cost.txt", table);
  std::string settings = "[bp]\nimgW=" + std::to_string(p.width) + "\nimgH=" + std::to_string(p.height) +
                         "\nimgLevel=" + std::to_string(p.labels) + "\niterate=" + std::to_string(options.iterations) +
                         "\nc_cost=" + exact(options.c_cost) + "\nd_cost=" + exact(options.d_cost) +
                         "\ndatacostFile=cost.txt\noutTxt=labels.txt\noutImg=\n";
  if (options.smoothness == SmoothnessFunction::quadratic) settings += "smoothness=quadratic\n";
  if (!p.bounds.empty()) {
    std::string bounds;
    for (float b : p.bounds) bounds += exact(b) + "\n";
    folder.write("bound.txt", bounds);
    settings += "boundFile=bound.txt\n";
  }
  folder.write("Quillmar.ini", settings);
  EXPECT_EQ(folder.run().status, 0);
  std::vector<std::uint8_t> labels;
  std::istringstream text(folder.read("labels.txt"));
  int label;
  while (text >> label) labels.push_back(static_cast<std::uint8_t>(label));
  return labels;
}

TEST(SolveLabels, GivesTheConsoleToolsLabels) {
  struct Case {
    int width, height, labels;
    bool withBounds;
    Options options;
  };
  const Case cases[] = {
      {37, 23, 7, false, {5, 2.0f, 9.0f, 0}},
      {40, 31, 16, true, {4, 3.0f, 20.0f, 3}},
      {1, 9, 5, true, {3, 1.0f, 4.0f, 1}},
      {64, 48, 33, false, {2, 1.5f, 12.0f, 2}},
      {40, 31, 16, true, {4, 0.5f, 20.0f, 3, SmoothnessFunction::quadratic}},
      {37, 23, 7, false, {5, 2.0f, 9.0f, 0, SmoothnessFunction::quadratic}},
  };
  unsigned seed = 7;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "x" + std::to_string(c.labels));
    const Problem p = makeProblem(c.width, c.height, c.labels, c.withBounds, seed++);
    const std::vector<std::uint8_t> fromLibrary = solved(p, c.options);
    ASSERT_EQ(fromLibrary.size(), static_cast<std::size_t>(c.width) * c.height);
    EXPECT_EQ(fromLibrary, toolLabels(p, c.options));
  }
}

// The smoothness choice reaches the solver: every entry point gives the
// labels of the plain reference kernel run directly with the solver's
// smoothness of that kind. (Until the quadratic kernels exist both sides
// run the same stand-in; the comparison holds the same way once they do.)
TEST(SolveLabels, SmoothnessChoiceIsTheSolversSmoothness) {
  const Problem p = makeProblem(45, 26, 12, true, 21);
  for (const SmoothnessFunction function : {SmoothnessFunction::linear, SmoothnessFunction::quadratic}) {
    SCOPED_TRACE(function == SmoothnessFunction::linear ? "linear" : "quadratic");
    const Options options{4, 0.75f, 6.0f, 2, function};
    BeliefSolver direct(p.width, p.height, p.labels, true);
    ASSERT_FALSE(direct.allocFailed());
    std::copy(p.costs.begin(), p.costs.end(), direct.buffer(dataCost, 0));
    const Smoothness smoothness = function == SmoothnessFunction::quadratic
                                      ? truncatedQuadratic(options.c_cost, options.d_cost)
                                      : truncatedLinear(options.c_cost, options.d_cost);
    solve(direct, smoothness, options.iterations, p.bounds.data(), nullptr, SweepKernel::reference);
    const std::vector<std::uint8_t> expected(direct.labels(), direct.labels() + direct.pixelCount);
    EXPECT_EQ(solved(p, options), expected);
    Solver kept;
    EXPECT_EQ(kept.solveLabels(p.costs.data(), p.width, p.height, p.labels, options, p.bounds.data()), expected);
    EXPECT_EQ(solveLabelsWithBeliefs(p.costs.data(), p.width, p.height, p.labels, options, p.bounds.data()).labels,
              expected);
  }
}

// validate is the check every entry point makes: a fault it names is what
// each call throws, after the call's name.
TEST(SolveLabels, EveryEntryPointRefusesWhatValidateNames) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Problem p = makeProblem(6, 5, 3, false, 2);
  struct Case {
    Options options;
    const char* fault;  // empty: valid
  };
  const Case cases[] = {
      {Options{}, ""},
      {Options{3, 0.0f, 0.0f, 1, SmoothnessFunction::quadratic}, ""},
      {Options{3, nan, 4.0f, 1}, "c_cost must be a finite number of at least 0, not nan"},
      {Options{3, 1.0f, -2.0f, 1}, "d_cost must be a finite number of at least 0, not -2.000000"},
      {Options{3, 1.0f, 4.0f, 1, static_cast<SmoothnessFunction>(7)}, "smoothness must be linear or quadratic, not 7"},
      // More than the pool's 256 were quietly cut to 256 (a million ended in
      // std::bad_alloc from Python); a negative count meant one per core.
      {Options{3, 1.0f, 4.0f, 257}, "threads must be 0 (one per core) to 256, not 257"},
      {Options{3, 1.0f, 4.0f, 1000000}, "threads must be 0 (one per core) to 256, not 1000000"},
      {Options{3, 1.0f, 4.0f, -1}, "threads must be 0 (one per core) to 256, not -1"},
  };
  EXPECT_EQ(validate(Options{3, 1.0f, 4.0f, 256}), "");
  for (const Case& c : cases) {
    EXPECT_EQ(validate(c.options), c.fault);
    const std::function<void()> calls[] = {
        [&] { solved(p, c.options); },
        [&] { solveLabels(p.costs.data(), p.width, p.height, p.labels, c.options, nullptr, [] { return false; }); },
        [&] { Solver().solveLabels(p.costs.data(), p.width, p.height, p.labels, c.options); },
        [&] { solveLabelsWithBeliefs(p.costs.data(), p.width, p.height, p.labels, c.options); },
    };
    const char* names[] = {"quillmar::solveLabels: ", "quillmar::solveLabels: ", "quillmar::solveLabels: ",
                           "quillmar::solveLabelsWithBeliefs: "};
    for (std::size_t i = 0; i < std::size(calls); ++i) {
      if (*c.fault == '\0') {
        EXPECT_NO_THROW(calls[i]()) << names[i];
        continue;
      }
      try {
        calls[i]();
        ADD_FAILURE() << names[i] << "took " << c.fault;
      } catch (const std::invalid_argument& error) {
        EXPECT_EQ(error.what(), std::string(names[i]) + c.fault);
      }
    }
  }
}

TEST(SolveLabels, PrintsNothing) {
  const Problem p = makeProblem(20, 10, 4, true, 3);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  solved(p, Options{});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(SolveLabels, BadArgumentsNameTheArgument) {
  const std::vector<float> costs(64, 1.0f);
  struct Case {
    const float* costs;
    int width, height, labels;
    const char* named;
  };
  const Case cases[] = {
      {costs.data(), 0, 4, 4, "width"},   {costs.data(), -3, 4, 4, "width"}, {costs.data(), 4, 0, 4, "height"},
      {costs.data(), 4, 4, 0, "labels"},  {costs.data(), 1, 1, 257, "labels"}, {nullptr, 4, 4, 4, "costs"},
  };
  for (const Case& c : cases) {
    try {
      solveLabels(c.costs, c.width, c.height, c.labels, Options{});
      ADD_FAILURE() << "no exception for " << c.named;
    } catch (const std::invalid_argument& error) {
      EXPECT_NE(std::string(error.what()).find(c.named), std::string::npos) << error.what();
    }
  }
}

// The size rules are the console tool's; the message names the call.
TEST(SolveLabels, SizeErrorsSayWhichCallAndWhichRule) {
  const std::vector<float> costs(64, 1.0f);
  try {
    solveLabels(costs.data(), 4, -2, 4, Options{});
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "quillmar::solveLabels: height must be at least 1, not -2");
  }
  try {
    solveLabelsWithBeliefs(costs.data(), 1, 1, 300, Options{});
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "quillmar::solveLabelsWithBeliefs: labels must be at most 256, not 300");
  }
}

TEST(SolveLabels, RefusesAProblemTooLargeForMemoryBeforeTouchingIt) {
  // 65536 x 65536 x 256 needs far more than any machine has; the costs
  // pointer is never read, so a small array stands for it.
  const std::vector<float> costs(16, 0.0f);
  EXPECT_THROW(solveLabels(costs.data(), 65536, 65536, 256, Options{}), std::bad_alloc);
}

TEST(SolveLabels, CallsFromSeveralThreadsMatchCallsOneAfterAnother) {
  std::vector<Problem> problems;
  std::vector<Options> options;
  for (int i = 0; i < 8; ++i) {
    problems.push_back(makeProblem(90 + 7 * i, 60 + 3 * i, 8 + i, i % 2 == 1, 100 + i));
    options.push_back(Options{3 + i % 3, 2.0f, 10.0f, i % 4});  // threads 0, 1, 2, 3
  }
  std::vector<std::vector<std::uint8_t>> serial;
  for (std::size_t i = 0; i < problems.size(); ++i) serial.push_back(solved(problems[i], options[i]));
  for (int round = 0; round < 3; ++round) {
    std::vector<std::future<std::vector<std::uint8_t>>> running;
    for (std::size_t i = 0; i < problems.size(); ++i)
      running.push_back(std::async(std::launch::async, [&, i] { return solved(problems[i], options[i]); }));
    for (std::size_t i = 0; i < problems.size(); ++i) EXPECT_EQ(running[i].get(), serial[i]) << "problem " << i;
  }
}

TEST(SolveLabels, NaNValuesAndBadSmoothnessNameTheArgument) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::int64_t nanCost, nanBound;  // index of a NaN, or -1
    float c_cost, d_cost;
    const char* named;
  };
  const Case cases[] = {
      {"NaN cost, first", 0, -1, 1, 4, "costs holds NaN at index 0 (pixel (0, 0), label 0)"},
      {"NaN cost, last", 20 * 10 * 4 - 1, -1, 1, 4, "index 799 (pixel (19, 9), label 3)"},
      {"NaN bound", -1, 37, 1, 4, "bounds holds NaN at index 37 (pixel (17, 1))"},
      {"NaN c_cost", -1, -1, nan, 4, "c_cost"},
      {"infinite c_cost", -1, -1, inf, 4, "c_cost"},
      {"negative c_cost", -1, -1, -1, 4, "c_cost"},
      {"NaN d_cost", -1, -1, 1, nan, "d_cost"},
      {"infinite d_cost", -1, -1, 1, -inf, "d_cost"},
      {"negative d_cost", -1, -1, 1, -0.25f, "d_cost"},
  };
  // solveLabelsWithBeliefs makes the same checks, in its own name.
  struct Call {
    const char* who;
    std::function<void(const Problem&, const Options&)> solve;
  };
  const Call calls[] = {
      {"quillmar::solveLabels: ", [](const Problem& p, const Options& o) { solved(p, o); }},
      {"quillmar::solveLabelsWithBeliefs: ",
       [](const Problem& p, const Options& o) {
         solveLabelsWithBeliefs(p.costs.data(), p.width, p.height, p.labels, o, p.bounds.data());
       }},
  };
  for (const Call& call : calls) {
    for (const Case& c : cases) {
      Problem p = makeProblem(20, 10, 4, true, 5);
      if (c.nanCost >= 0) p.costs[c.nanCost] = nan;
      if (c.nanBound >= 0) p.bounds[c.nanBound] = nan;
      try {
        call.solve(p, Options{3, c.c_cost, c.d_cost, 2});
        ADD_FAILURE() << "no exception for " << c.name << " from " << call.who;
      } catch (const std::invalid_argument& error) {
        const std::string what = error.what();
        EXPECT_NE(what.find(c.named), std::string::npos) << c.name << ": " << what;
        EXPECT_EQ(what.rfind(call.who, 0), 0u) << c.name << ": " << what;
      }
    }
  }
  // Infinite costs and zero smoothness stay allowed.
  Problem p = makeProblem(20, 10, 4, false, 5);
  p.costs[5] = inf;
  EXPECT_EQ(solved(p, Options{3, 0.0f, 0.0f, 2}).size(), 200u);
  const LabelBeliefs withBeliefs = solveLabelsWithBeliefs(p.costs.data(), 20, 10, 4, Options{3, 0.0f, 0.0f, 2});
  EXPECT_EQ(withBeliefs.labels, solved(p, Options{3, 0.0f, 0.0f, 2}));
}

TEST(SolveLabels, AStopCheckStopsBetweenSweepsAndChangesNothingElse) {
  const Problem p = makeProblem(150, 100, 16, true, 9);
  const Options options{6, 2.0f, 12.0f, 3};
  const std::vector<std::uint8_t> expected = solved(p, options);
  int asked = 0;
  const std::function<bool()> never = [&] { return ++asked < 0; };
  EXPECT_EQ(solveLabels(p.costs.data(), p.width, p.height, p.labels, options, p.bounds.data(), never), expected);
  EXPECT_GE(asked, 4) << "asked at least once on every level";
  // Stopped after the n-th question: an empty result, every time.
  for (int stopAt : {1, 2, 5, asked}) {
    int count = 0;
    const std::function<bool()> stop = [&] { return ++count >= stopAt; };
    EXPECT_TRUE(solveLabels(p.costs.data(), p.width, p.height, p.labels, options, p.bounds.data(), stop).empty())
        << "stopped at question " << stopAt;
    EXPECT_EQ(count, stopAt);
  }
  // What the check throws reaches the caller; the next call is unharmed.
  const std::function<bool()> throwing = [] () -> bool { throw std::runtime_error("stop here"); };
  EXPECT_THROW(solveLabels(p.costs.data(), p.width, p.height, p.labels, options, nullptr, throwing),
               std::runtime_error);
  EXPECT_EQ(solved(p, options), expected);
}

// The documented contract of iterations <= 0: no sweeps, each pixel the
// label of its least data cost (the highest of equal ones), the stop check
// never asked; and of strengths outside 0..1: taken as they are, as the
// console tool takes them.
TEST(SolveLabels, NoIterationsGiveTheLeastDataCostAndNeverAskTheStop) {
  Problem p = makeProblem(9, 7, 5, true, 4);
  // Ties at pixel 0: the highest of the least is taken.
  for (int k = 0; k < p.labels; ++k) p.costs[k] = k == 4 ? 3.0f : 1.0f;
  std::vector<std::uint8_t> least(static_cast<std::size_t>(p.width) * p.height);
  for (std::size_t i = 0; i < least.size(); ++i) {
    const float* costs = p.costs.data() + i * p.labels;
    int best = p.labels - 1;
    for (int k = p.labels - 2; k >= 0; --k)
      if (costs[k] < costs[best]) best = k;
    least[i] = static_cast<std::uint8_t>(best);
  }
  ASSERT_EQ(least[0], 3);
  ASSERT_NE(solved(p, Options{5, 2.0f, 8.0f, 1}), least) << "a problem whose sweeps change labels";
  for (const int iterations : {0, -1, -1000}) {
    const Options options{iterations, 2.0f, 8.0f, 1};
    EXPECT_EQ(validate(options), "");
    int asked = 0;
    EXPECT_EQ(solveLabels(p.costs.data(), p.width, p.height, p.labels, options, p.bounds.data(),
                          [&] { return ++asked, true; }),
              least)
        << iterations;
    EXPECT_EQ(asked, 0) << iterations;
    EXPECT_EQ(solved(p, options), least) << iterations;
  }
}

TEST(SolveLabels, StrengthsOutsideZeroToOneAreTakenAsTheConsoleToolTakesThem) {
  Problem p = makeProblem(12, 9, 6, true, 6);
  for (std::size_t i = 0; i < p.bounds.size(); ++i) p.bounds[i] = i % 3 == 0 ? 1.5f : i % 3 == 1 ? -0.5f : 0.25f;
  const Options options{4, 2.0f, 8.0f, 1};
  const std::vector<std::uint8_t> labels = solved(p, options);
  EXPECT_EQ(labels, toolLabels(p, options));
  Problem clamped = p;
  for (float& s : clamped.bounds) s = std::clamp(s, 0.0f, 1.0f);
  EXPECT_NE(labels, solved(clamped, options)) << "used as they are, not clamped";
}

// A cgroup v2 hierarchy in a folder, read instead of the system's: the
// process in /job, whose group has the given limit and use.
void layOutControlGroup(WorkFolder& root, const std::string& limit, const std::string& current) {
  std::filesystem::create_directories(root.path / "proc/self");
  std::filesystem::create_directories(root.path / "sys/fs/cgroup/job");
  root.write("proc/self/cgroup", "0::/job\n");
  root.write("proc/self/mountinfo", "25 1 0:22 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n");
  root.write("sys/fs/cgroup/job/memory.max", limit + "\n");
  root.write("sys/fs/cgroup/job/memory.current", current + "\n");
}

TEST(SolveLabels, MemoryTheControlGroupAndTheOtherProcessesUseAlreadyCounts) {
  // 256 x 256 x 32 needs about 56 MiB of buffers.
  const Problem p = makeProblem(256, 256, 32, false, 4);
  struct Case {
    const char* limit;
    const char* current;
    const char* availableKiB;  // MemAvailable; nullptr: no /proc/meminfo
    bool fits;
  };
  const Case cases[] = {
      {"209715200", "20971520", nullptr, true},    // 200 MiB, 20 used
      {"209715200", "167772160", nullptr, false},  // 200 MiB, 160 used
      {"83886080", "10485760", nullptr, true},     // 80 MiB, 10 used
      {"83886080", "41943040", nullptr, false},    // 80 MiB, 40 used
      {"max", "41943040", nullptr, true},
      {"max", "41943040", "40960", false},        // the machine leaves 40 MiB
      {"max", "41943040", "102400", true},        // the machine leaves 100 MiB
      {"83886080", "41943040", "102400", false},  // the group is the tighter
  };
  for (const Case& c : cases) {
    WorkFolder root;
    layOutControlGroup(root, c.limit, c.current);
    if (c.availableKiB) root.write("proc/meminfo", std::string("MemTotal: 24678064 kB\nMemAvailable: ") + c.availableKiB + " kB\n");
    setenv("QUILLMAR_CGROUP_ROOT", root.path.c_str(), 1);
    bool refused = false;
    try {
      solved(p, Options{1, 1.0f, 4.0f, 2});
    } catch (const std::bad_alloc&) {
      refused = true;
    }
    unsetenv("QUILLMAR_CGROUP_ROOT");
    EXPECT_EQ(refused, !c.fits) << c.limit << " with " << c.current << " used, "
                                << (c.availableKiB ? c.availableKiB : "-") << " KiB available";
  }
}

// The wait status of a child, or -1 when it has not ended within half a minute
// (it is then killed): a child stuck in the pool must fail the test, not hang it.
int waitWithin(pid_t child) {
  for (int i = 0; i < 300; ++i) {
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return -1;
}

// After the parent's pool has helpers, a forked child has none of them: it
// must start its own on its first loop, and leaving must not touch the
// parent's threads.
TEST(SolveLabels, ForkedChildSolvesAndExitsSlow) {
  const Problem p = makeProblem(160, 120, 12, true, 21);
  struct Case {
    const char* name;
    bool solveInChild;
    int parentThreads, childThreads;
  };
  const Case cases[] = {
      {"solve, same threads", true, 4, 4},
      {"solve, more threads", true, 2, 6},
      {"solve, one thread", true, 4, 1},
      {"plain exit", false, 4, 0},
  };
  for (const Case& c : cases) {
    Options parentOptions;
    parentOptions.threads = c.parentThreads;
    const std::vector<std::uint8_t> expected = solved(p, parentOptions);
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int code = 0;
      if (c.solveInChild) {
        Options childOptions;
        childOptions.threads = c.childThreads;
        code = solved(p, childOptions) == expected ? 0 : 3;
      }
      std::exit(code);  // runs the static destructors, the pool's among them
    }
    const int status = waitWithin(child);
    ASSERT_NE(status, -1) << c.name << ": the child hung";
    EXPECT_TRUE(WIFEXITED(status)) << c.name << ": ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << c.name;
    // The parent's own pool still works after the fork.
    EXPECT_EQ(solved(p, parentOptions), expected) << c.name;
  }
}

// A workspace kept between calls holds the last problem's messages and
// costs, at other offsets than the next problem's: every call must still give
// the labels of a fresh solve. Larger, then smaller problems, other label
// counts, with and without bounds, and one that outgrows the workspace.
TEST(SolverWorkspace, EveryCallGivesTheLabelsOfAFreshSolve) {
  struct Case {
    int width, height, labels;
    bool withBounds;
    Options options;
    const char* held;  // "grows" (to this problem's size) or "kept"
  };
  const Case cases[] = {
      {210, 150, 40, true, {6, 2.0f, 15.0f, 3}, "grows"},
      {120, 90, 12, false, {5, 1.0f, 6.0f, 2}, "kept"},
      {97, 71, 61, true, {4, 3.0f, 30.0f, 0}, "kept"},
      {210, 150, 40, false, {6, 2.0f, 15.0f, 1}, "kept"},
      {5, 3, 2, true, {2, 1.0f, 2.0f, 1}, "kept"},
      {260, 170, 40, true, {3, 2.0f, 15.0f, 3}, "grows"},
  };
  Solver solver;
  EXPECT_EQ(solver.heldBytes(), 0u);
  unsigned seed = 50;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "x" + std::to_string(c.labels));
    const Problem p = makeProblem(c.width, c.height, c.labels, c.withBounds, seed++);
    const std::uint64_t before = solver.heldBytes();
    const std::vector<std::uint8_t> reused = solver.solveLabels(
        p.costs.data(), p.width, p.height, p.labels, c.options, p.bounds.empty() ? nullptr : p.bounds.data());
    EXPECT_EQ(reused, solved(p, c.options));
    if (std::string(c.held) == "kept") {
      EXPECT_EQ(solver.heldBytes(), before);
    } else {
      EXPECT_GT(solver.heldBytes(), before);
    }
  }
}

TEST(SolverWorkspace, ReleaseMoveAndRefusalLeaveAWorkingSolver) {
  const Problem p = makeProblem(64, 40, 9, true, 8);
  const Options options{4, 2.0f, 8.0f, 2};
  const std::vector<std::uint8_t> fresh = solved(p, options);
  Solver first;
  EXPECT_EQ(first.solveLabels(p.costs.data(), p.width, p.height, p.labels, options, p.bounds.data()), fresh);
  const std::uint64_t held = first.heldBytes();
  EXPECT_GT(held, 0u);
  // A move hands the memory over.
  Solver second(std::move(first));
  EXPECT_EQ(second.heldBytes(), held);
  EXPECT_EQ(second.solveLabels(p.costs.data(), p.width, p.height, p.labels, options, p.bounds.data()), fresh);
  second.release();
  EXPECT_EQ(second.heldBytes(), 0u);
  EXPECT_EQ(second.solveLabels(p.costs.data(), p.width, p.height, p.labels, options, p.bounds.data()), fresh);
  // A problem too large for memory is refused before anything is touched,
  // and the solver goes on with the next one.
  const std::vector<float> small(16, 0.0f);
  EXPECT_THROW(second.solveLabels(small.data(), 65536, 65536, 256, Options{}), std::bad_alloc);
  EXPECT_THROW(second.solveLabels(nullptr, 4, 4, 4, Options{}), std::invalid_argument);
  EXPECT_EQ(second.solveLabels(p.costs.data(), p.width, p.height, p.labels, options, p.bounds.data()), fresh);
}

}  // namespace
}  // namespace quillmar
