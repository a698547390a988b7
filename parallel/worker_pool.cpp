#include "parallel/worker_pool.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace quillmar {
namespace {

struct Job {
  const std::function<void(std::int64_t, std::int64_t)>* body = nullptr;
  std::int64_t count = 0;
  std::int64_t grain = 1;
  std::atomic<std::int64_t> next{0};
  // The first exception a body threw (out of memory, say), passed on to the
  // caller of parallelFor instead of ending the process on a helper.
  std::mutex failureMutex;
  std::exception_ptr failure;
};

// A waiting thread first spins this long before it sleeps: sweeps follow each
// other within microseconds, and waking a sleeping thread costs far more (on
// a 15-core machine a loop after sleeping helpers took 80 to 140 us, one on
// spinning helpers 8 us). A stereo call has stretches of a few hundred
// microseconds on one thread or a few (a small level's sweeps, a view's
// copies), and 300 us let the helpers sleep through them: Tsukuba took
// 5.5 ms on 15 threads, 4.7 ms with 2 ms.
constexpr auto kSpinTime = std::chrono::milliseconds(2);

// The helpers' spin after their last job: kSpinTime, or what a test set.
std::atomic<std::int64_t> helperSpinMicroseconds{std::chrono::microseconds(kSpinTime).count()};
std::chrono::steady_clock::time_point helperSpinEnd() {
  return std::chrono::steady_clock::now() +
         std::chrono::microseconds(helperSpinMicroseconds.load(std::memory_order_relaxed));
}

// Helpers asleep on their condition (for tests).
std::atomic<int> helpersAsleep{0};

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Spins until ready() holds, the deadline has passed or keepOn() no longer
// holds; true when ready() holds.
template <typename Ready, typename KeepOn>
bool spinUntil(Ready ready, std::chrono::steady_clock::time_point deadline, KeepOn keepOn) {
  for (int i = 0;; ++i) {
    if (ready()) return true;
    cpuRelax();
    if ((i & 63) == 63 && (!keepOn() || std::chrono::steady_clock::now() > deadline)) return false;
  }
}

template <typename Ready>
bool spinUntil(Ready ready) {
  return spinUntil(ready, std::chrono::steady_clock::now() + kSpinTime, [] { return true; });
}

// Top-level calls in progress (ScopedPoolCall), and how many times their
// number fell to zero: a helper that has seen it fall since its last job
// stops spinning.
std::atomic<int> callsInProgress{0};
std::atomic<std::uint64_t> callsEnded{0};

// Where a helper sleeps, one per helper: a loop wakes only the helpers it
// needs, where waking all of them on one condition variable cost the caller
// a wake-up of every sleeping helper a loop on fewer threads leaves out.
struct Sleeper {
  std::mutex mutex;
  std::condition_variable wake;
  bool asleep = false;  // guarded by mutex
};

// Set on every thread while it runs a body, the caller's and the helpers'
// alike, so that a loop started from inside a body runs serially there.
thread_local bool insideParallelLoop = false;

// The calling thread's own count (ScopedWorkerCount); 0 when it has none.
thread_local int threadWanted = 0;

// What setWorkerCount asked; 0: one per core.
std::atomic<int> processWanted{0};

// The pool's current job is announced by one word: a generation number in
// the high bits and, in the low bits, how many helpers take part in it.
// Reading both at once means a helper can never pair one job's number with
// another job's count.
constexpr int kCountBits = 16;
constexpr std::uint64_t kCountMask = (std::uint64_t{1} << kCountBits) - 1;
inline std::uint64_t generationOf(std::uint64_t ticket) { return ticket >> kCountBits; }
inline int helpersOf(std::uint64_t ticket) { return static_cast<int>(ticket & kCountMask); }

struct Pool {
  std::mutex mutex;
  std::condition_variable finished;
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<Sleeper>> sleepers;  // one per thread; read under loopMutex only
  std::atomic<Job*> job{nullptr};
  std::atomic<std::uint64_t> ticket{0};
  std::atomic<int> done{0};  // helpers finished with the current job
  std::atomic<bool> stopping{false};
  std::mutex loopMutex;  // one parallel loop on the pool at a time

  ~Pool() { stopThreads(); }

  void stopThreads() {
    stopping = true;
    for (auto& sleeper : sleepers) wakeHelper(*sleeper);
    for (auto& t : threads) t.join();
    threads.clear();
    sleepers.clear();
    stopping = false;
  }

  // After the ticket (or stopping) has changed: a helper that looks at it
  // under its lock before it sleeps sees the change, one that is asleep
  // already is woken.
  static void wakeHelper(Sleeper& sleeper) {
    std::lock_guard<std::mutex> lock(sleeper.mutex);
    if (sleeper.asleep) sleeper.wake.notify_one();
  }

  static void runChunks(Job& job) {
    insideParallelLoop = true;
    for (;;) {
      std::int64_t begin = job.next.fetch_add(job.grain, std::memory_order_relaxed);
      if (begin >= job.count) break;
      std::int64_t end = std::min(job.count, begin + job.grain);
      try {
        (*job.body)(begin, end);
      } catch (...) {
        std::lock_guard<std::mutex> lock(job.failureMutex);
        if (!job.failure) job.failure = std::current_exception();
        job.next.store(job.count, std::memory_order_relaxed);  // no new chunks
      }
    }
    insideParallelLoop = false;
  }

  void workerLoop(int index, std::uint64_t seen, Sleeper* sleeper) {
    // A helper spins for the next job until kSpinTime after the last one it
    // took part in, through jobs that leave it out: a loop on fewer threads
    // (a small level's sweeps) is followed within microseconds by one that
    // needs it again, and waking a sleeping thread costs far more. One that
    // has had nothing to do for that long sleeps, so that idle helpers never
    // keep the cores from those at work for long.
    // A helper also stops spinning when the last top-level call in progress
    // has ended since its last job: no loop of that call follows.
    auto spinEnd = helperSpinEnd();
    std::uint64_t endedAtLastJob = callsEnded.load(std::memory_order_relaxed);
    const auto callGoesOn = [&] {
      return callsInProgress.load(std::memory_order_relaxed) > 0 ||
             callsEnded.load(std::memory_order_relaxed) == endedAtLastJob;
    };
    for (;;) {
      auto ready = [&] { return stopping.load() || generationOf(ticket.load(std::memory_order_acquire)) != seen; };
      if (!spinUntil(ready, spinEnd, callGoesOn)) {
        std::unique_lock<std::mutex> lock(sleeper->mutex);
        sleeper->asleep = true;
        helpersAsleep.fetch_add(1, std::memory_order_relaxed);
        sleeper->wake.wait(lock, ready);
        helpersAsleep.fetch_sub(1, std::memory_order_relaxed);
        sleeper->asleep = false;
      }
      if (stopping) return;
      const std::uint64_t current = ticket.load(std::memory_order_acquire);
      seen = generationOf(current);
      const int helpers = helpersOf(current);
      if (index >= helpers) continue;  // not needed: the job may finish and vanish without us
      runChunks(*job.load(std::memory_order_acquire));
      // Read before reporting: once all have reported, the caller's call may
      // end, and an end read after it would be taken for one before the job.
      endedAtLastJob = callsEnded.load(std::memory_order_relaxed);
      if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == helpers) {
        // Taking the lock orders this notice after the caller's last check.
        { std::lock_guard<std::mutex> lock(mutex); }
        finished.notify_all();
      }
      spinEnd = helperSpinEnd();
    }
  }

  // Starts helpers until there are `helpers` of them (or the system gives
  // no more); the pool only grows, so callers asking for different counts
  // do not restart threads. Returns the number there are.
  int ensureHelpers(int helpers) {
    const std::uint64_t current = generationOf(ticket.load());  // a new helper must not pick up an old job
    while (static_cast<int>(threads.size()) < helpers) {
      const int index = static_cast<int>(threads.size());
      try {
        sleepers.push_back(std::make_unique<Sleeper>());
        Sleeper* sleeper = sleepers.back().get();
        threads.emplace_back([this, index, current, sleeper] { workerLoop(index, current, sleeper); });
      } catch (const std::system_error&) {
        sleepers.resize(threads.size());
        break;  // the system gives no more threads: work with those there are
      } catch (const std::bad_alloc&) {
        sleepers.resize(threads.size());
        break;  // nor the memory for one
      }
    }
    return static_cast<int>(threads.size());
  }
};

// The pool of this process. A child made by fork has only the thread that
// called fork: the parent's pool, its helpers and perhaps its locks held by
// them, is left behind untouched there (never joined, never freed), and the
// child makes a pool of its own on its first loop.
std::atomic<Pool*> currentPool{nullptr};

void forgetPoolInChild() { currentPool.store(nullptr, std::memory_order_relaxed); }

// Stops the helpers at exit, in the process that started them only.
struct PoolOwner {
  ~PoolOwner() {
    Pool* p = currentPool.exchange(nullptr);
    if (p) {
      p->stopThreads();
      delete p;
    }
  }
};
PoolOwner poolOwner;

Pool& pool() {
  Pool* p = currentPool.load(std::memory_order_acquire);
  if (p) return *p;
  static const bool registered = [] { return pthread_atfork(nullptr, nullptr, forgetPoolInChild) == 0; }();
  (void)registered;
  Pool* made = new Pool;
  if (currentPool.compare_exchange_strong(p, made, std::memory_order_acq_rel)) return *made;
  delete made;  // another thread made one first
  return *p;
}

int clampedWanted(int threads) { return threads > 0 ? std::min(threads, kMaxWorkerThreads) : 0; }

// The threads a wanted count (as clampedWanted gives it) stands for; 0: one
// per core.
int threadsFor(int wanted) { return wanted > 0 ? wanted : std::min(hardwareThreads(), kMaxWorkerThreads); }

}  // namespace

int hardwareThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

void setWorkerCount(int threads) { processWanted.store(clampedWanted(threads), std::memory_order_relaxed); }

void setHelperSpinTime(std::chrono::microseconds spin) {
  helperSpinMicroseconds.store(spin.count(), std::memory_order_relaxed);
}

void setHelperSpinTimeForTests(std::chrono::microseconds spin) { setHelperSpinTime(spin); }

int sleepingHelpersForTests() { return helpersAsleep.load(std::memory_order_relaxed); }

int startedHelpersForTests() {
  Pool& p = pool();
  std::lock_guard<std::mutex> guard(p.loopMutex);
  return static_cast<int>(p.threads.size());
}

ScopedPoolCall::ScopedPoolCall() { callsInProgress.fetch_add(1, std::memory_order_relaxed); }

ScopedPoolCall::~ScopedPoolCall() {
  // Counted before the number falls, so that a helper that reads the count
  // after its fall also sees the new number of ends.
  callsEnded.fetch_add(1, std::memory_order_relaxed);
  callsInProgress.fetch_sub(1, std::memory_order_release);
}

ScopedWorkerCount::ScopedWorkerCount(int threads) : previous(threadWanted) {
  // One per core is stored as the core count itself, so that it is never
  // mistaken for "no count of its own".
  threadWanted = threadsFor(clampedWanted(threads));
}

ScopedWorkerCount::~ScopedWorkerCount() { threadWanted = previous; }

int workerCount() {
  return threadsFor(threadWanted > 0 ? threadWanted : processWanted.load(std::memory_order_relaxed));
}

std::int64_t taskGrain(std::int64_t count, std::int64_t workPerItem, std::int64_t minWorkPerTask) {
  if (count <= 1) return 1;
  if (workPerItem < 1) workPerItem = 1;
  if (minWorkPerTask < 1) minWorkPerTask = 1;
  const std::int64_t workers = workerCount();
  const std::int64_t forWork = (minWorkPerTask + workPerItem - 1) / workPerItem;
  // Compared by division: count * workPerItem may not fit in 64 bits. Work
  // for fewer tasks than workers still goes to as many tasks as it fills:
  // the helpers spin between loops, and a small image's rows on one thread
  // (Tsukuba's on 15) waited for the one doing them all.
  if (count / workers < forWork) return count / 2 < forWork ? count : forWork;
  const std::int64_t tasks = kTasksPerThread * workers;
  const std::int64_t forSpread = (count + tasks - 1) / tasks;
  return std::max<std::int64_t>(1, std::max(forWork, forSpread));
}

void parallelFor(std::int64_t count, std::int64_t grain,
                 const std::function<void(std::int64_t, std::int64_t)>& body) {
  if (count <= 0) return;
  if (grain < 1) grain = 1;
  const int total = workerCount();
  if (insideParallelLoop || total <= 1 || count <= grain) {
    for (std::int64_t b = 0; b < count; b += grain) body(b, std::min(count, b + grain));
    return;
  }
  Pool& p = pool();
  std::lock_guard<std::mutex> guard(p.loopMutex);
  const int helpers = std::min(total - 1, p.ensureHelpers(total - 1));
  if (helpers == 0) {  // no thread to be had: the caller does it all
    for (std::int64_t b = 0; b < count; b += grain) body(b, std::min(count, b + grain));
    return;
  }
  Job job;
  job.body = &body;
  job.count = count;
  job.grain = grain;
  p.job.store(&job, std::memory_order_relaxed);
  p.done.store(0, std::memory_order_relaxed);
  const std::uint64_t next = generationOf(p.ticket.load(std::memory_order_relaxed)) + 1;
  p.ticket.store((next << kCountBits) | static_cast<std::uint64_t>(helpers), std::memory_order_release);
  for (int i = 0; i < helpers; ++i) Pool::wakeHelper(*p.sleepers[static_cast<std::size_t>(i)]);
  Pool::runChunks(job);
  // Every helper taking part must have reported before the job goes out of
  // scope; those that wake late find no chunks left and report at once.
  auto allDone = [&] { return p.done.load(std::memory_order_acquire) == helpers; };
  if (!spinUntil(allDone)) {
    std::unique_lock<std::mutex> lock(p.mutex);
    p.finished.wait(lock, allDone);
  }
  if (job.failure) std::rethrow_exception(job.failure);
}

}  // namespace quillmar
