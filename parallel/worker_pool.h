#pragma once
// A small pool of worker threads shared by the whole process. Work is handed
// out as disjoint index ranges, so results never depend on the number of
// threads.
//
// Sharing: one parallel loop runs on the pool at a time. A second thread
// that calls parallelFor meanwhile waits for the running loop to finish and
// then runs its own (loops queue; each is short, a sweep or a clear). A
// parallelFor called from inside a body, on whichever thread the body runs,
// runs serially on that thread, so nesting can never wait on itself.
#include <chrono>
#include <cstdint>
#include <functional>

namespace quillmar {

// The most threads a pool runs, whatever is asked.
inline constexpr int kMaxWorkerThreads = 256;

// Sets how many threads parallel loops use (the caller counts as one), at
// most kMaxWorkerThreads; fewer when the system gives no more. 0 or a
// negative value means one per core. Takes effect on the next loop of every
// thread that has no count of its own (see ScopedWorkerCount).
void setWorkerCount(int threads);

// Gives the calling thread a thread count of its own for as long as the
// record lives, whatever setWorkerCount says; other threads are not
// affected. 0 or a negative value means one per core. Scopes nest.
struct ScopedWorkerCount {
  explicit ScopedWorkerCount(int threads);
  ~ScopedWorkerCount();
  ScopedWorkerCount(const ScopedWorkerCount&) = delete;
  ScopedWorkerCount& operator=(const ScopedWorkerCount&) = delete;
  int previous;
};

// Marks a top-level call (a solve, a disparity map, a denoise) for as long
// as the record lives; scopes nest, on any threads. Between a call's loops
// the helpers spin, so that the next loop finds them awake; when the last
// call in progress ends they sleep at once instead of spinning on for a
// while on the cores the caller's other work wants. Loops outside any call
// keep the helpers spinning a while after each loop, as before.
struct ScopedPoolCall {
  ScopedPoolCall();
  ~ScopedPoolCall();
  ScopedPoolCall(const ScopedPoolCall&) = delete;
  ScopedPoolCall& operator=(const ScopedPoolCall&) = delete;
};

// How long a helper spins for the next job after its last one before it
// sleeps (2 ms unless set). A process whose loops follow each other closely
// on a machine that other work keeps busy does better with less: a spinning
// helper holds a core that a thread still at work (preempted) is waiting for.
void setHelperSpinTime(std::chrono::microseconds spin);

// For tests: the helpers' spin after their last job (2 ms unless set), the
// helpers asleep now, and the helpers started.
void setHelperSpinTimeForTests(std::chrono::microseconds spin);
int sleepingHelpersForTests();
int startedHelpersForTests();

// The number of threads the calling thread's parallel loops use (at least 1).
int workerCount();

// Number of cores the machine offers this process.
int hardwareThreads();

// Calls body(begin, end) on disjoint ranges covering [0, count), each at
// most grain long (grain < 1 means 1), spread over the pool; returns when
// all are done. Nested calls from inside a body run serially.
void parallelFor(std::int64_t count, std::int64_t grain,
                 const std::function<void(std::int64_t, std::int64_t)>& body);

// Tasks each thread gets of a loop, to even out their loads.
inline constexpr int kTasksPerThread = 4;

// The grain for a loop over count items that cost workPerItem each (in any
// unit, such as floats touched): each task does at least minWorkPerTask, and
// each of the calling thread's workers gets about kTasksPerThread tasks. A
// loop too small to give every worker minWorkPerTask runs in as many tasks
// of minWorkPerTask as it fills, one with less than two tasks' work as one.
std::int64_t taskGrain(std::int64_t count, std::int64_t workPerItem, std::int64_t minWorkPerTask);

}  // namespace quillmar
