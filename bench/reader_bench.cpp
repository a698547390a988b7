// Speed of the cost table reader on a generated table shaped like a real
// data-cost table: one line per pixel, L values such as "12.5 3 7.25".
//
//   reader_bench                 450x375 pixels, 60 labels (about 60 MB)
//   reader_bench --large-table   also 1280x720 pixels, 64 labels (about 500 MB)
//
// bytes_per_second is the table's size over the wall time of one read;
// extra_resident_MB is the growth of resident memory during one read beyond
// the caller's value array (Linux: peak reset through /proc/self/clear_refs).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "io/cost_table.h"
#include "parallel/worker_pool.h"

namespace {

struct GeneratedTable {
  std::string path;
  std::int64_t rows = 0;
  int perRow = 0;
  std::int64_t bytes = 0;
  ~GeneratedTable() {
    if (!path.empty()) std::remove(path.c_str());
  }
};

// Writes the table a line at a time, so that making it costs no memory.
std::unique_ptr<GeneratedTable> makeTable(int width, int height, int labels) {
  auto table = std::make_unique<GeneratedTable>();
  char pattern[] = "/tmp/quillmar-reader-bench-XXXXXX";
  const int fd = mkstemp(pattern);
  if (fd < 0) std::abort();
  close(fd);
  table->path = pattern;
  table->rows = std::int64_t{width} * height;
  table->perRow = labels;
  std::FILE* file = std::fopen(pattern, "w");
  std::mt19937 random(12345);
  std::string line;
  for (std::int64_t r = 0; r < table->rows; ++r) {
    line.clear();
    for (int k = 0; k < labels; ++k) {
      const unsigned value = random() % 4000;
      line += std::to_string(value / 100);
      if (value % 4 == 1) line += ".5";
      if (value % 4 == 2) {
        // Appended in two steps: "." + std::to_string(...) sets off a false
        // -Wrestrict report in GCC 12's inlined string code.
        line += '.';
        line += std::to_string(value % 100);
      }
      line += k + 1 < labels ? ' ' : '\n';
    }
    std::fwrite(line.data(), 1, line.size(), file);
    table->bytes += static_cast<std::int64_t>(line.size());
  }
  std::fclose(file);
  return table;
}

const GeneratedTable& usualTable() {
  static std::unique_ptr<GeneratedTable> table = makeTable(450, 375, 60);
  return *table;
}

const GeneratedTable& largeTable() {
  static std::unique_ptr<GeneratedTable> table = makeTable(1280, 720, 64);
  return *table;
}

long statusKilobytes(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word) {
    if (word == key) {
      long kb = 0;
      status >> kb;
      return kb;
    }
  }
  return -1;
}

using TableReader = quillmar::TableReport (*)(const char*, float*, int, std::int64_t);

// Resident memory that one read adds on top of what is resident before it.
double extraResidentMegabytes(TableReader read, const GeneratedTable& table, float* values) {
  malloc_trim(0);  // memory freed by earlier reads but kept by malloc is not counted
  std::ofstream("/proc/self/clear_refs") << "5";  // restarts the peak
  const long before = statusKilobytes("VmRSS:");
  read(table.path.c_str(), values, table.perRow, table.rows);
  const long peak = statusKilobytes("VmHWM:");
  return before < 0 || peak < 0 ? -1.0 : static_cast<double>(peak - before) / 1024.0;
}

void runReader(benchmark::State& state, const GeneratedTable& table, TableReader read, int threads) {
  quillmar::setWorkerCount(threads);
  std::vector<float> values(static_cast<std::size_t>(table.rows * table.perRow), 0.0f);
  for (auto _ : state) {
    read(table.path.c_str(), values.data(), table.perRow, table.rows);
    benchmark::DoNotOptimize(values.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * table.bytes);
  state.counters["threads"] = quillmar::workerCount();
  state.counters["table_MB"] = static_cast<double>(table.bytes) / 1e6;
  state.counters["extra_resident_MB"] = extraResidentMegabytes(read, table, values.data());
  quillmar::setWorkerCount(0);
}

void BM_ReadCostTable(benchmark::State& state) {
  runReader(state, usualTable(), quillmar::readCostTable, static_cast<int>(state.range(0)));
}
void BM_ReadCostTableByLines(benchmark::State& state) {
  runReader(state, usualTable(), quillmar::readCostTableByLines, 1);
}
void BM_ReadLargeCostTable(benchmark::State& state) {
  runReader(state, largeTable(), quillmar::readCostTable, static_cast<int>(state.range(0)));
}

// Argument: worker threads, 0 meaning one per core.
BENCHMARK(BM_ReadCostTable)->ArgName("threads")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadCostTableByLines)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> arguments;
  bool large = false;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--large-table") == 0) large = true;
    else arguments.push_back(argv[i]);
  }
  if (large) {
    benchmark::RegisterBenchmark("BM_ReadLargeCostTable", BM_ReadLargeCostTable)
        ->ArgName("threads")
        ->Arg(1)
        ->Arg(0)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  int count = static_cast<int>(arguments.size());
  benchmark::Initialize(&count, arguments.data());
  if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
