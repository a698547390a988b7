// The workspace kept between calls: the first call on a quillmar::Solver,
// which obtains its memory from the system, against later calls on the same
// Solver, which find it there, and against the free solveLabels.
//
//     workspace_bench [WxHxL] [threads] [calls]
//
// Defaults 1280x720x64, 0 (one per core), 3 calls. One process is one
// measurement, as a program meets it: its first call is the first solve of
// the process. Prints the time of each call on the Solver, then of one free
// solveLabels, and the ratio of the first call to the fastest later one.
// Every call's labels are compared with the first call's; the exit status
// is 1 if any differ.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "quillmar/quillmar.h"

namespace {

double secondsOf(const auto& call) {
  const auto start = std::chrono::steady_clock::now();
  call();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int w = 1280, h = 720, L = 64, threads = 0, calls = 3;
  if (argc > 1 && std::sscanf(argv[1], "%dx%dx%d", &w, &h, &L) != 3) {
    std::fprintf(stderr, "usage: workspace_bench [WxHxL] [threads] [calls]\n");
    return 2;
  }
  if (argc > 2) threads = std::atoi(argv[2]);
  if (argc > 3) calls = std::max(2, std::atoi(argv[3]));
  std::vector<float> costs(static_cast<std::size_t>(w) * h * L);
  std::mt19937 random(2024);
  std::uniform_real_distribution<float> cost(0.0f, 40.0f);
  for (float& c : costs) c = cost(random);
  quillmar::Options options;
  options.iterations = 10;
  options.c_cost = 2.0f;
  options.d_cost = 20.0f;
  options.threads = threads;

  quillmar::Solver solver;
  std::vector<std::uint8_t> first, labels;
  std::vector<double> seconds;
  bool same = true;
  for (int call = 0; call < calls; ++call) {
    seconds.push_back(secondsOf([&] { labels = solver.solveLabels(costs.data(), w, h, L, options); }));
    if (call == 0) first = labels;
    same = same && labels == first;
  }
  solver.release();
  const double free = secondsOf([&] { labels = quillmar::solveLabels(costs.data(), w, h, L, options); });
  same = same && labels == first;

  std::printf("%dx%dx%d threads %d:", w, h, L, threads);
  for (double s : seconds) std::printf(" %.3f", s);
  std::printf(" s; free %.3f s; first / fastest later %.2fx; labels %s\n", free,
              seconds[0] / *std::min_element(seconds.begin() + 1, seconds.end()), same ? "identical" : "DIFFER");
  return same ? 0 : 1;
}
