// The worker pool: every index covered once, nested loops from any thread,
// loops started by several threads at once, and per-thread counts.
#include "parallel/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <thread>
#include <vector>

namespace quillmar {
namespace {

class PoolAtThreadCount : public testing::TestWithParam<int> {
 protected:
  void SetUp() override { setWorkerCount(GetParam()); }
  void TearDown() override { setWorkerCount(0); }
};

// Each index of [0, count) is visited exactly once, in ranges no longer than
// the grain.
void expectEachIndexOnce(std::int64_t count, std::int64_t grain) {
  std::vector<std::atomic<int>> visits(static_cast<std::size_t>(count));
  std::atomic<bool> tooLong{false};
  parallelFor(count, grain, [&](std::int64_t begin, std::int64_t end) {
    if (end - begin > (grain < 1 ? 1 : grain)) tooLong = true;
    for (std::int64_t i = begin; i < end; ++i) visits[i].fetch_add(1);
  });
  EXPECT_FALSE(tooLong);
  for (std::int64_t i = 0; i < count; ++i) ASSERT_EQ(visits[i].load(), 1) << "index " << i << " of " << count;
}

TEST_P(PoolAtThreadCount, CoversEveryIndexOnce) {
  for (std::int64_t count : {1, 2, 7, 1000, 100003}) {
    for (std::int64_t grain : {0, 1, 3, 64, 200000}) expectEachIndexOnce(count, grain);
  }
}

// A body that itself runs a loop, on the caller's thread or on a helper,
// must not wait for the pool it is running on.
TEST_P(PoolAtThreadCount, NestedLoopsFromEveryThreadComplete) {
  constexpr std::int64_t kOuter = 64, kInner = 50;
  std::vector<std::atomic<int>> visits(kOuter * kInner);
  std::atomic<int> threadsSeen{0};
  parallelFor(kOuter, 1, [&](std::int64_t begin, std::int64_t end) {
    threadsSeen.fetch_add(1);
    for (std::int64_t outer = begin; outer < end; ++outer) {
      parallelFor(kInner, 1, [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t inner = b; inner < e; ++inner) visits[outer * kInner + inner].fetch_add(1);
        // A third level deep, for good measure.
        parallelFor(2, 1, [](std::int64_t, std::int64_t) {});
      });
    }
  });
  EXPECT_EQ(threadsSeen.load(), kOuter);
  for (auto& v : visits) ASSERT_EQ(v.load(), 1);
}

// Threads that each run loops at the same time share the pool: every loop
// completes with all its indices, and none waits forever.
TEST_P(PoolAtThreadCount, LoopsFromSeveralThreadsAtOnceAllComplete) {
  constexpr int kCallers = 4, kLoops = 200;
  constexpr std::int64_t kCount = 997;
  const int threads = GetParam();
  auto caller = [threads] {
    ScopedWorkerCount own(threads);
    std::int64_t bad = 0;
    for (int loop = 0; loop < kLoops; ++loop) {
      std::vector<int> visits(kCount, 0);  // each index written by one body only
      parallelFor(kCount, 7, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t i = begin; i < end; ++i) ++visits[i];
      });
      for (int v : visits) bad += v != 1;
    }
    return bad;
  };
  std::vector<std::future<std::int64_t>> callers;
  for (int i = 0; i < kCallers; ++i) callers.push_back(std::async(std::launch::async, caller));
  for (auto& c : callers) EXPECT_EQ(c.get(), 0);
}

INSTANTIATE_TEST_SUITE_P(Threads, PoolAtThreadCount, testing::Values(1, 2, 4, 7, 16));

TEST(WorkerCount, ScopedCountBelongsToItsThreadAlone) {
  setWorkerCount(3);
  {
    ScopedWorkerCount own(5);
    EXPECT_EQ(workerCount(), 5);
    std::thread other([] { EXPECT_EQ(workerCount(), 3); });
    other.join();
    {
      ScopedWorkerCount inner(1);
      EXPECT_EQ(workerCount(), 1);
    }
    EXPECT_EQ(workerCount(), 5);
  }
  EXPECT_EQ(workerCount(), 3);
  {
    ScopedWorkerCount perCore(0);
    EXPECT_EQ(workerCount(), std::min(hardwareThreads(), kMaxWorkerThreads));
  }
  setWorkerCount(100000);
  EXPECT_EQ(workerCount(), kMaxWorkerThreads);
  setWorkerCount(0);
  EXPECT_EQ(workerCount(), std::min(hardwareThreads(), kMaxWorkerThreads));
}

TEST(TaskGrain, SmallLoopsRunAsFewTasksAndLargeOnesSpread) {
  ScopedWorkerCount four(4);
  // Too little work for two tasks of 1000 units: one task.
  EXPECT_EQ(taskGrain(10, 100, 1000), 10);
  EXPECT_EQ(taskGrain(19, 100, 1000), 19);
  // Work for two or three tasks, fewer than the four threads: that many.
  EXPECT_EQ(taskGrain(20, 100, 1000), 10);
  EXPECT_EQ(taskGrain(39, 100, 1000), 10);
  // Enough work: at least 1000 units per task...
  EXPECT_EQ(taskGrain(1000, 100, 1000), 63);  // ...and about 16 tasks: ceil(1000 / 16)
  EXPECT_EQ(taskGrain(100000, 1, 1000), 6250);
  EXPECT_EQ(taskGrain(100000, 1, 10000), 10000);
  // Huge products do not overflow.
  EXPECT_EQ(taskGrain(std::int64_t{1} << 40, std::int64_t{1} << 40, 1), std::int64_t{1} << 36);
  EXPECT_EQ(taskGrain(1, 5, 5), 1);
  ScopedWorkerCount one(1);
  EXPECT_EQ(taskGrain(1000, 100, 1000), 250);  // one thread: kTasksPerThread tasks
}

// Helpers spin between a call's loops and sleep as soon as the last call in
// progress has ended; outside calls they spin on after each loop. The spin
// is set to an hour, so that any helper found asleep was put to sleep by
// the end of a call and not by its spin running out.
TEST(PoolCall, HelpersSleepWhenTheLastCallEndsAndOnlyThen) {
  // Every helper already started (by another test) takes part in the loops.
  const ScopedWorkerCount threads(std::max(4, startedHelpersForTests() + 1));
  setHelperSpinTimeForTests(std::chrono::hours(1));
  const auto loop = [] {
    std::atomic<std::int64_t> covered{0};
    parallelFor(64, 1, [&](std::int64_t begin, std::int64_t end) { covered += end - begin; });
    EXPECT_EQ(covered.load(), 64);
  };
  const auto awhile = [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
  // Waits (at most 10 s, not a measure of speed) for every helper to sleep.
  const auto allAsleep = [](int helpers) {
    for (int i = 0; i < 10000 && sleepingHelpersForTests() != helpers; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return sleepingHelpersForTests() == helpers;
  };
  loop();
  const int helpers = startedHelpersForTests();
  ASSERT_GE(helpers, 1) << "no helper thread to be had";
  awhile();
  EXPECT_EQ(sleepingHelpersForTests(), 0) << "outside calls the helpers spin on";
  {
    const ScopedPoolCall outer;
    loop();
    {
      const ScopedPoolCall inner;
      loop();
    }
    awhile();
    EXPECT_EQ(sleepingHelpersForTests(), 0) << "the outer call goes on";
    std::thread other([&] {
      const ScopedPoolCall onAnotherThread;
    });
    other.join();
    awhile();
    EXPECT_EQ(sleepingHelpersForTests(), 0) << "a call on another thread ended, this one goes on";
  }
  EXPECT_TRUE(allAsleep(helpers)) << "the last call ended: " << sleepingHelpersForTests() << " of " << helpers
                                  << " asleep";
  // A loop wakes them, and after it they spin again.
  loop();
  awhile();
  EXPECT_EQ(sleepingHelpersForTests(), 0);
  {
    const ScopedPoolCall call;
    loop();
  }
  EXPECT_TRUE(allAsleep(helpers)) << sleepingHelpersForTests() << " of " << helpers << " asleep";
  setHelperSpinTimeForTests(std::chrono::milliseconds(2));
}

}  // namespace
}  // namespace quillmar
