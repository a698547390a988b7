#include "parallel/worker_pool.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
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
};

// A waiting thread first spins this long before it sleeps: sweeps follow each
// other within microseconds, and waking a sleeping thread costs far more.
constexpr auto kSpinTime = std::chrono::microseconds(300);

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Spins until ready() holds or kSpinTime has passed; true when it holds.
template <typename Ready>
bool spinUntil(Ready ready) {
  const auto deadline = std::chrono::steady_clock::now() + kSpinTime;
  for (int i = 0;; ++i) {
    if (ready()) return true;
    cpuRelax();
    if ((i & 63) == 63 && std::chrono::steady_clock::now() > deadline) return false;
  }
}

struct Pool {
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable finished;
  std::vector<std::thread> threads;
  std::atomic<Job*> job{nullptr};
  std::atomic<std::uint64_t> generation{0};
  std::atomic<int> done{0};  // helpers finished with the current generation
  std::atomic<bool> stopping{false};
  std::atomic<int> helperCount{0};  // threads that really started
  int wanted = 0;  // 0: one per core
  int builtFor = 1;  // the thread count the helpers were started for

  ~Pool() { stopThreads(); }

  void stopThreads() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    wake.notify_all();
    for (auto& t : threads) t.join();
    threads.clear();
    stopping = false;
  }

  static void runChunks(Job& job) {
    for (;;) {
      std::int64_t begin = job.next.fetch_add(job.grain, std::memory_order_relaxed);
      if (begin >= job.count) return;
      std::int64_t end = std::min(job.count, begin + job.grain);
      (*job.body)(begin, end);
    }
  }

  void workerLoop(std::uint64_t seen) {
    for (;;) {
      auto ready = [&] { return stopping.load() || generation.load(std::memory_order_acquire) != seen; };
      if (!spinUntil(ready)) {
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait(lock, ready);
      }
      if (stopping) return;
      seen = generation.load(std::memory_order_acquire);
      runChunks(*job.load(std::memory_order_acquire));
      if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == helperCount.load(std::memory_order_acquire)) {
        // Taking the lock orders this notice after the caller's last check.
        { std::lock_guard<std::mutex> lock(mutex); }
        finished.notify_all();
      }
    }
  }

  void ensureThreads(int total) {
    if (builtFor == total) return;
    stopThreads();
    builtFor = total;
    int helpers = total - 1;
    std::uint64_t current = generation;  // a new helper must not pick up an old job
    for (int i = 0; i < helpers; ++i) {
      try {
        threads.emplace_back([this, current] { workerLoop(current); });
      } catch (const std::system_error&) {
        break;  // the system gives no more threads: work with those there are
      }
    }
    helperCount.store(static_cast<int>(threads.size()), std::memory_order_release);
  }
};

Pool& pool() {
  static Pool instance;
  return instance;
}

thread_local bool insideParallelLoop = false;
std::mutex loopMutex;  // one parallel loop at a time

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

void setWorkerCount(int threads) {
  std::lock_guard<std::mutex> guard(loopMutex);
  pool().wanted = threads > 0 ? std::min(threads, kMaxWorkerThreads) : 0;
}

int workerCount() {
  int wanted = pool().wanted;
  return wanted > 0 ? wanted : hardwareThreads();
}

void parallelFor(std::int64_t count, std::int64_t grain,
                 const std::function<void(std::int64_t, std::int64_t)>& body) {
  if (count <= 0) return;
  if (grain < 1) grain = 1;
  int total = workerCount();
  if (insideParallelLoop || total <= 1 || count <= grain) {
    for (std::int64_t b = 0; b < count; b += grain) body(b, std::min(count, b + grain));
    return;
  }
  std::lock_guard<std::mutex> guard(loopMutex);
  Pool& p = pool();
  p.ensureThreads(total);
  Job job;
  job.body = &body;
  job.count = count;
  job.grain = grain;
  const int helpers = p.helperCount.load(std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    p.job.store(&job, std::memory_order_relaxed);
    p.done.store(0, std::memory_order_relaxed);
    p.generation.fetch_add(1, std::memory_order_release);
  }
  p.wake.notify_all();
  insideParallelLoop = true;
  Pool::runChunks(job);
  insideParallelLoop = false;
  // Every helper must have seen this job before it goes out of scope; those
  // that wake late find no chunks left and report at once.
  auto allDone = [&] { return p.done.load(std::memory_order_acquire) == helpers; };
  if (!spinUntil(allDone)) {
    std::unique_lock<std::mutex> lock(p.mutex);
    p.finished.wait(lock, allDone);
  }
}

}  // namespace quillmar
