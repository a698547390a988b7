// Level-0 sweeps of generated problems: the scalar reference kernel against
// the fast kernel, on every instruction-set path and at several thread
// counts. One benchmark iteration is 10 sweeps (t = 0..9), as a run with
// iterate=10 does on level 0.
//
// Counters: sweep = seconds per sweep; perPass = sweeps run in one pass over
// memory (pass kernels); updates = message vectors computed
// per second (pixels times neighbours, counted exactly). The memory/copy
// benchmarks give the machine's memory bandwidth at the same thread counts,
// the ceiling of the sweeps on large levels.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "parallel/worker_pool.h"
#include "platform/instruction_sets.h"
#include "solver/belief_solver.h"
#include "solver/fast_sweep.h"
#include "solver/message_passing.h"

namespace quillmar {
namespace {

constexpr int kSweepsPerIteration = 10;
constexpr int kWarmUpSweeps = 4;
constexpr float kSlope = 2.0f;
constexpr float kTruncation = 20.0f;

struct Size {
  int w, h, L;
};
const Size kSizes[] = {{384, 288, 16}, {450, 375, 60}, {1280, 720, 64}};

// One level-0 problem: random data costs, a boundary map that is mostly 0
// with some strong edges, and messages from a few warm-up sweeps.
struct Problem {
  Size size;
  bool withBound;
  BeliefSolver solver;
  std::vector<float> bound;

  Problem(Size s, bool bounded) : size(s), withBound(bounded), solver(s.w, s.h, s.L) {
    solver.setSmoothness(truncatedLinear(kSlope, kTruncation));
    std::mt19937 random(2024);
    std::uniform_real_distribution<float> cost(0.0f, 40.0f), unit(0.0f, 1.0f);
    float* data = solver.buffer(dataCost, 0);
    for (std::int64_t i = 0; i < solver.cellCount; ++i) data[i] = cost(random);
    if (withBound) {
      bound.resize(solver.pixelCount);
      for (float& v : bound) v = unit(random) < 0.9f ? 0.0f : unit(random);
    }
    for (int t = 0; t < kWarmUpSweeps; ++t) sweepWith(t, sweepFast);
  }

  LevelView view() const { return levelView(solver, 0, size.w, size.h, withBound ? bound.data() : nullptr); }
  using Kernel = void (*)(const LevelView&, int);
  void sweepWith(int t, Kernel kernel) { kernel(view(), t); }

  // Message vectors one sweep of colour t computes.
  std::int64_t updatesPerSweep(int t) const {
    std::int64_t count = 0;
    for (int y = 0; y < size.h; ++y) {
      for (int x = (t + y) & 1; x < size.w; x += 2)
        count += (y > 0) + (y < size.h - 1) + (x > 0) + (x < size.w - 1);
    }
    return count;
  }
};

// Only one problem is held at a time (the largest takes 1.2 GB); the
// benchmarks are registered grouped by problem.
Problem& problemFor(Size size, bool withBound) {
  static std::unique_ptr<Problem> current;
  if (!current || current->size.w != size.w || current->size.h != size.h || current->size.L != size.L ||
      current->withBound != withBound) {
    current.reset();
    current = std::make_unique<Problem>(size, withBound);
  }
  return *current;
}

// reference: the scalar sweep; fast: one sweepFast per sweep; pass: the
// ten sweeps in passes of perPass sweeps (sweepFastPass), as solve runs
// them (0: as many as sweepsPerPass picks). The fast kernels run at or below
// the instruction set `path`.
enum class Kernel { reference, fast, pass };

void runSweeps(benchmark::State& state, Size size, bool withBound, Kernel kernel, InstructionSet path,
               int threads, int perPass = 0, std::int64_t cacheBytes = 0) {
  const ScopedInstructionSetLimit limit(path);
  Problem& problem = problemFor(size, withBound);
  setWorkerCount(threads);
  setSweepCacheBytes(cacheBytes);
  std::int64_t updates = 0;
  for (int t = 0; t < kSweepsPerIteration; ++t) updates += problem.updatesPerSweep(t);
  const int sweepsInPass = perPass > 0 ? perPass : sweepsPerPass(problem.view(), kSweepsPerIteration);
  for (auto _ : state) {
    if (kernel == Kernel::pass) {
      for (int t = 0; t < kSweepsPerIteration; t += sweepsInPass)
        sweepFastPass(problem.view(), t, std::min(sweepsInPass, kSweepsPerIteration - t));
    } else {
      for (int t = 0; t < kSweepsPerIteration; ++t) {
        if (kernel == Kernel::reference) {
          problem.sweepWith(t, sweep);
        } else {
          problem.sweepWith(t, sweepFast);
        }
      }
    }
    benchmark::ClobberMemory();
  }
  state.counters["perPass"] = kernel == Kernel::pass ? sweepsInPass : 1;
  const double iterations = static_cast<double>(state.iterations());
  state.counters["sweep"] = benchmark::Counter(iterations * kSweepsPerIteration,
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["updates"] =
      benchmark::Counter(iterations * static_cast<double>(updates), benchmark::Counter::kIsRate);
  state.counters["threads"] = threads;
  setWorkerCount(0);
  setSweepCacheBytes(0);
}

// The machine's memory bandwidth for comparison: a copy between two
// buffers of the size of two level-0 buffers of 450 x 375 x 60, split over
// the worker pool in 1 MB pieces. bytes = bytes read plus bytes written.
void copyMemory(benchmark::State& state, int threads) {
  constexpr std::int64_t kFloats = std::int64_t{2} * 450 * 375 * 60;
  static std::unique_ptr<float, void (*)(float*)> from(obtainFloats(kFloats), freeFloats);
  static std::unique_ptr<float, void (*)(float*)> to(obtainFloats(kFloats), freeFloats);
  std::fill(from.get(), from.get() + kFloats, 1.0f);
  std::fill(to.get(), to.get() + kFloats, 0.0f);
  setWorkerCount(threads);
  for (auto _ : state) {
    parallelFor(kFloats, 1 << 18, [&](std::int64_t begin, std::int64_t end) {
      std::copy(from.get() + begin, from.get() + end, to.get() + begin);
    });
    benchmark::ClobberMemory();
  }
  state.counters["bytes"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * 2 * kFloats * sizeof(float), benchmark::Counter::kIsRate);
  state.counters["threads"] = threads;
  setWorkerCount(0);
}

std::vector<int> threadCounts() {
  const int cores = hardwareThreads();
  std::vector<int> counts;
  for (int n : {1, 2, 4, 8}) {
    if (n < cores) counts.push_back(n);
  }
  counts.push_back(cores);
  return counts;
}

void registerAll() {
  for (int threads : threadCounts()) {
    benchmark::RegisterBenchmark(("memory/copy/threads:" + std::to_string(threads)).c_str(),
                                 [=](benchmark::State& state) { copyMemory(state, threads); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  // The sets the sweep has kernels for, by the names these benchmarks have
  // always had (avx512 runs the AVX-512 kernel); those this machine runs.
  std::vector<InstructionSet> paths;
  for (InstructionSet set : {InstructionSet::generic, InstructionSet::sse2, InstructionSet::avx2, InstructionSet::avx512})
    if (machineHas(set)) paths.push_back(set);
  const InstructionSet widest = paths.back();
  for (const Size& size : kSizes) {
    for (bool withBound : {false, true}) {
      const std::string problem = std::to_string(size.w) + "x" + std::to_string(size.h) + "xL" +
                                  std::to_string(size.L) + (withBound ? "/bound" : "/nobound");
      auto add = [&](const std::string& name, Kernel kernel, InstructionSet path, int threads, int perPass = 0,
                     std::int64_t cacheBytes = 0) {
        benchmark::RegisterBenchmark(
            ("sweep/" + problem + "/" + name).c_str(),
            [=](benchmark::State& state) {
              runSweeps(state, size, withBound, kernel, path, threads, perPass, cacheBytes);
            })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
      };
      add("reference/threads:1", Kernel::reference, widest, 1);
      // Every path on one thread, the widest (the one runs use) on more.
      for (InstructionSet path : paths) {
        add(std::string("fast:") + instructionSetName(path) + "/threads:1", Kernel::fast, path, 1);
      }
      for (int threads : threadCounts()) {
        if (threads == 1) continue;
        add(std::string("fast:") + instructionSetName(widest) + "/threads:" + std::to_string(threads),
            Kernel::fast, widest, threads);
      }
      // Several sweeps per pass over memory: the choice of sweepsPerPass on
      // one thread and on all, and fixed pass lengths on all threads.
      for (int threads : threadCounts()) {
        add(std::string("pass:auto:") + instructionSetName(widest) + "/threads:" + std::to_string(threads),
            Kernel::pass, widest, threads);
      }
      // Passes planned for other cache sizes than the machine's own.
      for (int kib : {512, 1024, 2048, 4096, 8192}) {
        for (int threads : {1, hardwareThreads()}) {
          add("pass:auto:" + std::string(instructionSetName(widest)) + ":cache" + std::to_string(kib) + "K/threads:" +
                  std::to_string(threads),
              Kernel::pass, widest, threads, 0, std::int64_t{kib} << 10);
        }
      }
      for (int perPass : {2, 3, 5, 10}) {
        for (int threads : {1, hardwareThreads()}) {
          add("pass:" + std::to_string(perPass) + ":" + instructionSetName(widest) + "/threads:" +
                  std::to_string(threads),
              Kernel::pass, widest, threads, perPass);
        }
      }
    }
  }
}

}  // namespace
}  // namespace quillmar

int main(int argc, char** argv) {
  quillmar::registerAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
