// Speed of writing data-cost tables with quillmar-costs' writers, on a
// random-dot pair of 450x375 pixels with 60 disparities (Teddy's shape).
//
//   costs_bench
//
// bytes_per_second is the size of the written table over the wall time of
// making and writing it (to a file in /tmp, so the page cache takes it).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "costs/commands.h"
#include "costs/synthetic_scene.h"
#include "pipeline/census_row.h"

namespace {

using namespace quillmar;

struct TemporaryFile {
  std::string path;
  TemporaryFile() {
    char pattern[] = "/tmp/quillmar-costs-bench-XXXXXX";
    const int descriptor = mkstemp(pattern);
    if (descriptor >= 0) close(descriptor);
    path = pattern;
  }
  ~TemporaryFile() { std::remove(path.c_str()); }
};

const RenderedPair& teddySizedPair() {
  static const RenderedPair pair = renderScene(makeSyntheticScene(450, 375, 60, 1));
  return pair;
}

void reportBytes(benchmark::State& state, const std::string& path) {
  const auto bytes = static_cast<std::int64_t>(std::filesystem::file_size(path));
  state.SetBytesProcessed(bytes * static_cast<std::int64_t>(state.iterations()));
  state.counters["table_MB"] = static_cast<double>(bytes) / 1e6;
}

// The plain difference with weight 1: whole costs (integers); with --bt
// half grey levels; weight 0.37: general decimals. The blended cost: the
// census signatures and the table.
void stereoTable(benchmark::State& state, StereoCostKind kind, bool birchfieldTomasi, float weight) {
  const RenderedPair& pair = teddySizedPair();
  StereoCostOptions options;
  options.labelCount = 60;
  options.kind = kind;
  options.truncate = kind == StereoCostKind::adCensus ? kAdCensusTruncate : kDifferenceTruncate;
  options.birchfieldTomasi = birchfieldTomasi;
  options.weight = weight;
  TemporaryFile file;
  for (auto _ : state) {
    const StereoMatcher matcher = makeStereoMatcher(viewOf(pair.left), viewOf(pair.right), options);
    if (!writeStereoTable(file.path, matcher)) state.SkipWithError("cannot write");
  }
  reportBytes(state, file.path);
}

void BM_StereoWholeCosts(benchmark::State& state) {
  stereoTable(state, StereoCostKind::absoluteDifference, false, 1.0f);
}
void BM_StereoBirchfieldTomasi(benchmark::State& state) {
  stereoTable(state, StereoCostKind::absoluteDifference, true, 1.0f);
}
void BM_StereoDecimalCosts(benchmark::State& state) {
  stereoTable(state, StereoCostKind::absoluteDifference, false, 0.37f);
}
void BM_StereoAdCensus(benchmark::State& state) { stereoTable(state, StereoCostKind::adCensus, false, 1.0f); }

void BM_RestoreTable(benchmark::State& state) {
  RestoreCostOptions options;
  options.labelCount = 60;
  TemporaryFile file;
  for (auto _ : state) {
    if (!writeRestoreTable(file.path, teddySizedPair().left, options)) state.SkipWithError("cannot write");
  }
  reportBytes(state, file.path);
}

// The blended cost's codes alone (no prior, no file), once per census path:
// the population counts as a library routine or as one instruction.
void censusCodes(benchmark::State& state, CensusPath path) {
  if (!censusPathRuns(path)) {
    state.SkipWithError("the processor lacks this path");
    return;
  }
  const RenderedPair& pair = teddySizedPair();
  StereoCostOptions options;
  options.labelCount = 60;
  options.occlusionPrior = false;
  const StereoMatcher matcher = makeStereoMatcher(viewOf(pair.left), viewOf(pair.right), options);
  std::vector<unsigned short> codes(static_cast<std::size_t>(pair.left.width) * options.labelCount);
  const int bits = options.censusWindow * options.censusWindow - 1;
  for (auto _ : state) {
    for (int y = 0; y < pair.left.height; ++y) blendedCodesRow(path, matcher, y, bits, false, codes.data());
    benchmark::DoNotOptimize(codes.data());
  }
}
void BM_CensusCodesGeneric(benchmark::State& state) { censusCodes(state, CensusPath::generic); }
void BM_CensusCodesPopcnt(benchmark::State& state) { censusCodes(state, CensusPath::popcnt); }

BENCHMARK(BM_CensusCodesGeneric)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CensusCodesPopcnt)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StereoWholeCosts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StereoBirchfieldTomasi)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StereoDecimalCosts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StereoAdCensus)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RestoreTable)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
