// The compact stereo solver alone on made-up costs, to time its kernels
// without the costs around it.
//
//   compact_bench WIDTH HEIGHT LABELS THREADS [REPEATS] [PATH] [SWEEPS]
//                 [FULL_GRID_SWEEPS] [SLOPE] [JUMP] [KIND]
//
// PATH: the widest instruction set the kernels may use, generic, sse2, avx2
// or avx512 (any name of platform/instruction_sets.h; default, or for any
// other name, the widest this machine runs). SWEEPS per coarse level (default 10), FULL_GRID_SWEEPS (default
// as many), SLOPE and JUMP (default 12 and 120; the disparity map of
// Teddy runs 10 and 5 sweeps, slope 26, jump 255). KIND: linear (the
// default) or quadratic, the smoothness cost. Prints the fastest of
// REPEATS runs (default 5) in seconds, with boundaries and the beliefs
// around the labels, as the disparity map asks.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "parallel/worker_pool.h"
#include "platform/instruction_sets.h"
#include "solver/compact_solver.h"

int main(int argc, char** argv) {
  using namespace quillmar;
  if (argc < 5) {
    std::fprintf(
        stderr,
        "usage: compact_bench WIDTH HEIGHT LABELS THREADS [REPEATS] [PATH] [SWEEPS] [FULL_GRID_SWEEPS] [SLOPE] "
        "[JUMP] [linear|quadratic]\n");
    return 2;
  }
  const int w = std::atoi(argv[1]), h = std::atoi(argv[2]), L = std::atoi(argv[3]);
  ScopedWorkerCount threads(std::atoi(argv[4]));
  const int repeats = argc > 5 ? std::atoi(argv[5]) : 5;
  std::optional<ScopedInstructionSetLimit> limit;
  if (argc > 6) {
    if (const std::optional<InstructionSet> set = instructionSetNamed(argv[6])) limit.emplace(*set);
  }
  const int sweeps = argc > 7 ? std::atoi(argv[7]) : 10;
  const int fullGridSweeps = argc > 8 ? std::atoi(argv[8]) : -1;
  const int slope = argc > 9 ? std::atoi(argv[9]) : 12, jump = argc > 10 ? std::atoi(argv[10]) : 120;
  const SmoothnessKind kind = argc > 11 && std::string(argv[11]) == "quadratic" ? SmoothnessKind::truncatedQuadratic
                                                                                : SmoothnessKind::truncatedLinear;
  // Costs of a slanted surface with noise, boundaries of a few strengths.
  std::mt19937 random(1);
  std::vector<std::uint8_t> costs(static_cast<std::size_t>(w) * h * L);
  std::vector<float> bounds(static_cast<std::size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int truth = (x / 7 + y / 11) % L;
      for (int k = 0; k < L; ++k)
        costs[(static_cast<std::size_t>(y) * w + x) * L + k] = static_cast<std::uint8_t>(
            std::min(kCompactMaxCost, 4 * std::abs(k - truth) + static_cast<int>(random() % 60)));
      bounds[static_cast<std::size_t>(y) * w + x] = (random() % 8) * 0.125f;
    }
  }
  CompactWorkspace ws;
  double best = 1e30;
  for (int i = 0; i < repeats; ++i) {
    std::uint8_t* volume = prepareCompact(ws, w, h, L, true);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int k = 0; k < L; ++k)
          volume[compactIndex(ws, x, y, k)] = costs[(static_cast<std::size_t>(y) * w + x) * L + k];
    const auto start = std::chrono::steady_clock::now();
    const CompactResult result =
        solveCompact(ws, CompactSmoothness{sweeps, slope, jump, fullGridSweeps, kind}, bounds.data(), true);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::min(best, seconds);
    if (result.labels.empty()) return 1;
  }
  std::printf("%.4f\n", best);
  return 0;
}
