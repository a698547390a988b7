// The workspace kept between calls: a first call on a fresh quillmar::Solver
// (which obtains its memory), a second call on the same Solver (which finds
// it there), and the free solveLabels, on one generated problem.
//
//     workspace_bench [WxHxL] [threads] [rounds]
//
// Defaults 1280x720x64, 0 (one per core), 5 rounds; prints the fastest
// and the median of the rounds for each and the ratio of the fastest first
// call to the fastest second one. Every call's labels are compared with the
// first call's.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "quillmar/quillmar.h"

namespace {

double secondsOf(const auto& call) {
  const auto start = std::chrono::steady_clock::now();
  call();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int w = 1280, h = 720, L = 64, threads = 0, rounds = 5;
  if (argc > 1 && std::sscanf(argv[1], "%dx%dx%d", &w, &h, &L) != 3) {
    std::fprintf(stderr, "usage: workspace_bench [WxHxL] [threads] [rounds]\n");
    return 2;
  }
  if (argc > 2) threads = std::atoi(argv[2]);
  if (argc > 3) rounds = std::max(1, std::atoi(argv[3]));
  std::vector<float> costs(static_cast<std::size_t>(w) * h * L);
  std::mt19937 random(2024);
  std::uniform_real_distribution<float> cost(0.0f, 40.0f);
  for (float& c : costs) c = cost(random);
  quillmar::Options options;
  options.iterations = 10;
  options.c_cost = 2.0f;
  options.d_cost = 20.0f;
  options.threads = threads;

  std::vector<double> first, second, free;
  std::vector<std::uint8_t> expected;
  bool same = true;
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::uint8_t> labels;
    free.push_back(secondsOf([&] { labels = quillmar::solveLabels(costs.data(), w, h, L, options); }));
    if (expected.empty()) expected = labels;
    same = same && labels == expected;
    quillmar::Solver solver;
    first.push_back(secondsOf([&] { labels = solver.solveLabels(costs.data(), w, h, L, options); }));
    same = same && labels == expected;
    second.push_back(secondsOf([&] { labels = solver.solveLabels(costs.data(), w, h, L, options); }));
    same = same && labels == expected;
  }
  std::printf("%dx%dx%d, threads %d (0: one per core), %d rounds; fastest / median\n", w, h, L, threads, rounds);
  std::printf("free solveLabels        %.3f s / %.3f s\n", *std::min_element(free.begin(), free.end()), median(free));
  std::printf("Solver, first call      %.3f s / %.3f s\n", *std::min_element(first.begin(), first.end()),
              median(first));
  std::printf("Solver, second call     %.3f s / %.3f s\n", *std::min_element(second.begin(), second.end()),
              median(second));
  std::printf("first / second (fastest) %.2fx, (median) %.2fx\n",
              *std::min_element(first.begin(), first.end()) / *std::min_element(second.begin(), second.end()),
              median(first) / median(second));
  std::printf("labels %s\n", same ? "identical in every call" : "DIFFER");
  return same ? 0 : 1;
}
