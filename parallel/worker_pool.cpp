#include "parallel/worker_pool.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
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

struct Pool {
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable finished;
  std::vector<std::thread> threads;
  Job* job = nullptr;
  std::uint64_t generation = 0;
  int done = 0;  // helpers finished with the current generation
  bool stopping = false;
  int wanted = 0;  // 0: one per core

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
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return stopping || generation != seen; });
      if (stopping) return;
      seen = generation;
      Job* current = job;
      lock.unlock();
      runChunks(*current);
      lock.lock();
      if (++done == static_cast<int>(threads.size())) finished.notify_all();
    }
  }

  void ensureThreads(int total) {
    int helpers = total - 1;
    if (static_cast<int>(threads.size()) == helpers) return;
    stopThreads();
    std::uint64_t current = generation;  // a new helper must not pick up an old job
    for (int i = 0; i < helpers; ++i)
      threads.emplace_back([this, current] { workerLoop(current); });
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
  pool().wanted = threads > 0 ? threads : 0;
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
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    p.job = &job;
    p.done = 0;
    ++p.generation;
  }
  p.wake.notify_all();
  insideParallelLoop = true;
  Pool::runChunks(job);
  insideParallelLoop = false;
  std::unique_lock<std::mutex> lock(p.mutex);
  // Every helper must have seen this job before it goes out of scope; those
  // that wake late find no chunks left and report at once.
  p.finished.wait(lock, [&] { return p.done == static_cast<int>(p.threads.size()); });
  p.job = nullptr;
}

}  // namespace quillmar
