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

#include "tools/quillmar-costs/commands.h"
#include "evaluation/synthetic_scene.h"
#include "parallel/worker_pool.h"
#include "stereo/census_row.h"
#include "stereo/compact_costs.h"
#include "stereo/disparity.h"
#include "platform/instruction_sets.h"
#include "solver/compact_solver.h"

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
  options.truncate = stereoCost(kind).truncate;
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
void censusCodes(benchmark::State& state, InstructionSet path) {
  const ScopedInstructionSetLimit limit(path);
  if (censusInstructionSet() != path) {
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
    for (int y = 0; y < pair.left.height; ++y) blendedCodesRow(matcher, y, bits, false, codes.data());
    benchmark::DoNotOptimize(codes.data());
  }
}
void BM_CensusCodesGeneric(benchmark::State& state) { censusCodes(state, InstructionSet::generic); }
void BM_CensusCodesPopcnt(benchmark::State& state) { censusCodes(state, InstructionSet::popcnt); }
void BM_CensusCodesAvx2(benchmark::State& state) { censusCodes(state, InstructionSet::avx2); }

// The compact solver's costs of the grey pair (argument 1) or a colour one
// (3: the channels drawn apart from the grey pair) as the disparity map
// builds them, the gradient term included, on one thread, once per census
// path.
void compactCostsOf(benchmark::State& state, InstructionSet path) {
  const ScopedInstructionSetLimit limit(path);
  if (censusInstructionSet() != path) {
    state.SkipWithError("the processor lacks this path");
    return;
  }
  const RenderedPair& pair = teddySizedPair();
  const auto colourOf = [](const GreyImage& grey) {
    ColourImage image;
    image.width = grey.width;
    image.height = grey.height;
    image.channels = 3;
    image.pixels.resize(grey.pixels.size() * 3);
    for (std::size_t i = 0; i < grey.pixels.size(); ++i)
      for (int c = 0; c < 3; ++c) image.pixels[3 * i + c] = static_cast<std::uint8_t>(grey.pixels[i] + 85 * c);
    return StereoView{image, greyOf(image)};
  };
  StereoCostOptions options;
  options.labelCount = 60;
  options.occlusionPrior = false;
  const bool colour = state.range(0) == 3;
  const StereoMatcher matcher = colour ? makeStereoMatcher(colourOf(pair.left), colourOf(pair.right), options)
                                       : makeStereoMatcher(viewOf(pair.left), viewOf(pair.right), options);
  const GradientCostOptions gradient{kDisparityGradientShare, kDisparityGradientTruncate};
  const float perCost = 240.0f / largestStereoCost(options);
  CompactWorkspace workspace;
  std::uint8_t* out = prepareCompact(workspace, pair.left.width, pair.left.height, options.labelCount, false);
  CompactCostBuffers buffers;
  const ScopedWorkerCount one(1);
  for (auto _ : state) {
    compactCosts(matcher, gradient, perCost, workspace, out, buffers);
    benchmark::DoNotOptimize(out);
  }
}
void BM_CompactCostsGeneric(benchmark::State& state) { compactCostsOf(state, InstructionSet::generic); }
void BM_CompactCostsPopcnt(benchmark::State& state) { compactCostsOf(state, InstructionSet::popcnt); }
void BM_CompactCostsAvx2(benchmark::State& state) { compactCostsOf(state, InstructionSet::avx2); }

BENCHMARK(BM_CompactCostsGeneric)->ArgName("channels")->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CompactCostsPopcnt)->ArgName("channels")->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CompactCostsAvx2)->ArgName("channels")->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CensusCodesGeneric)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CensusCodesPopcnt)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CensusCodesAvx2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StereoWholeCosts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StereoBirchfieldTomasi)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StereoDecimalCosts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StereoAdCensus)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RestoreTable)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
