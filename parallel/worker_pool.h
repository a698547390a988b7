#pragma once
// A small pool of worker threads shared by the whole run. Work is handed out
// as disjoint index ranges, so results never depend on the number of threads.
#include <cstdint>
#include <functional>

namespace quillmar {

// The most threads a pool runs, whatever is asked.
inline constexpr int kMaxWorkerThreads = 256;

// Sets how many threads run parallel loops (the caller counts as one), at
// most kMaxWorkerThreads; fewer when the system gives no more. 0 or a
// negative value means one per core. Takes effect on the next loop.
void setWorkerCount(int threads);

// The number of threads parallel loops currently use (at least 1).
int workerCount();

// Number of cores the machine offers this process.
int hardwareThreads();

// Calls body(begin, end) on disjoint ranges covering [0, count), each at
// most grain long (grain < 1 means 1), spread over the pool; returns when
// all are done. Nested calls from inside a body run serially.
void parallelFor(std::int64_t count, std::int64_t grain,
                 const std::function<void(std::int64_t, std::int64_t)>& body);

}  // namespace quillmar
