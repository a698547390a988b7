// What the value checks of solveLabels cost against the call itself, on the
// 450 x 375 x 60 problem of run_end_to_end.sh with 10 sweeps: the NaN scan
// the library makes over the costs (which the solver reads in place), a
// plain memcpy of the same bytes for scale, and whole solveLabels calls,
// each on one thread and on eight. The check's share of a call is
// scan / call.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "parallel/worker_pool.h"
#include "quillmar/quillmar.h"
#include "solver/problem.h"

namespace {

constexpr int kW = 450, kH = 375, kL = 60;

const std::vector<float>& costs() {
  static const std::vector<float> values = [] {
    std::vector<float> v(static_cast<std::size_t>(kW) * kH * kL);
    std::mt19937 random(1);
    std::uniform_real_distribution<float> cost(0.0f, 30.0f);
    for (float& c : v) c = cost(random);
    return v;
  }();
  return values;
}

// The copy spread over the pool as solveLabels spreads it.
template <typename Copy>
void copyBench(benchmark::State& state, Copy copy) {
  const std::vector<float>& from = costs();
  std::vector<float> to(from.size());
  const std::int64_t count = static_cast<std::int64_t>(from.size());
  quillmar::ScopedWorkerCount threads(static_cast<int>(state.range(0)));
  const std::int64_t grain = quillmar::taskGrain(count, 1, 1 << 20);
  for (auto _ : state) {
    quillmar::parallelFor(count, grain, [&](std::int64_t begin, std::int64_t end) {
      benchmark::DoNotOptimize(copy(to.data() + begin, from.data() + begin, end - begin));
    });
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * count * static_cast<std::int64_t>(sizeof(float)));
}

void BM_copyMemcpy(benchmark::State& state) {
  copyBench(state, [](float* to, const float* from, std::int64_t n) {
    std::memcpy(to, from, static_cast<std::size_t>(n) * sizeof(float));
    return false;
  });
}

void BM_scanForNaN(benchmark::State& state) {
  copyBench(state, [](float*, const float* from, std::int64_t n) { return quillmar::anyNaN(from, n); });
}

void BM_solveLabels(benchmark::State& state) {
  quillmar::Options options;
  options.iterations = 10;
  options.threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(quillmar::solveLabels(costs().data(), kW, kH, kL, options));
  }
}

}  // namespace

BENCHMARK(BM_copyMemcpy)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_scanForNaN)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_solveLabels)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
