#include "tools/quillmar/run.h"

#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include "tools/quillmar/settings.h"
#include "io/cost_table.h"
#include "io/image_encoder.h"
#include "io/label_output.h"
#include "io/label_text.h"
#include "io/npy_table.h"
#include "io/pending_file.h"
#include "io/png_label_image.h"
#include "io/same_file.h"
#include "parallel/worker_pool.h"
#include "solver/belief_solver.h"
#include "solver/cost_bound.h"
#include "solver/level_arena.h"
#include "solver/schedule.h"

namespace quillmar {
namespace {

void printLine(const char* text) { std::cout << text << std::endl; }

#ifdef QUILLMAR_REFERENCE_BUILD
// The plain build that the fast paths are measured against: line-by-line
// reader, scalar sweep, one thread.
constexpr auto readTable = readCostTableByLines;
constexpr SweepKernel kKernel = SweepKernel::reference;
constexpr bool kMapNpyCosts = false;
int runThreads(const RunSettings&) { return 1; }
#else
constexpr auto readTable = readCostTable;
constexpr SweepKernel kKernel = SweepKernel::fast;
// A whole float32 .npy data-cost table is used where the system caches it:
// no copy, and a sixth fewer fresh pages for the system to clear.
constexpr bool kMapNpyCosts = true;
int runThreads(const RunSettings& settings) { return settings.threads; }
#endif

// Memory that must outlive the solver: the mapped data-cost table it reads
// and the arena it borrows while it reads them.
struct MappedCostsAndArena {
  MappedNpyTable costs;
  LevelArena arena;
  MappedCostsAndArena() = default;
  MappedCostsAndArena(const MappedCostsAndArena&) = delete;
  MappedCostsAndArena& operator=(const MappedCostsAndArena&) = delete;
  ~MappedCostsAndArena() { release(); }
  void release() {
    unmapArena(arena);
    unmapNpyTable(costs);
  }
};

struct FloatsDeleter {
  void operator()(float* p) const { freeFloats(p); }
};

// The values of a table that the run takes but that make little sense:
// how many, and the index of the first.
struct OddValues {
  std::int64_t count = 0;
  std::int64_t first = -1;
  void add(std::int64_t i) {
    if (first < 0) first = i;
    ++count;
  }
  void add(const OddValues& later) {
    if (first < 0) first = later.first;
    count += later.count;
  }
};

// Counts, in one pass over the values spread over the pool, those for which
// kind(value) gives 1 and those for which it gives 2. A chunk is first read
// with the branch-free odd(value), which the compiler vectorises; only a
// chunk where it finds something is counted value by value, so that the
// usual table with nothing odd costs about one instruction per value.
template <typename Odd, typename Kind>
std::pair<OddValues, OddValues> findOddValues(const float* values, std::int64_t count, Odd odd, Kind kind) {
  const std::int64_t grain = taskGrain(count, 1, std::int64_t{1} << 18);
  const std::int64_t chunks = (count + grain - 1) / grain;
  std::vector<std::pair<OddValues, OddValues>> found(static_cast<std::size_t>(chunks));
  parallelFor(count, grain, [&](std::int64_t begin, std::int64_t end) {
    int any = 0;
    for (std::int64_t i = begin; i < end; ++i) any |= odd(values[i]);
    if (!any) return;
    std::pair<OddValues, OddValues> here;
    for (std::int64_t i = begin; i < end; ++i) {
      const int k = kind(values[i]);
      if (k == 1) here.first.add(i);
      if (k == 2) here.second.add(i);
    }
    found[static_cast<std::size_t>(begin / grain)] = here;
  });
  std::pair<OddValues, OddValues> total;
  for (const auto& chunk : found) {
    total.first.add(chunk.first);
    total.second.add(chunk.second);
  }
  return total;
}

// Names on standard error a data-cost table that holds costs beyond
// kLargestMeaningfulCost, or NaN, with their count and the first line. The
// run goes on with them, as the text's reader would.
void reportOddCosts(const std::string& path, const float* costs, std::int64_t rows, int L) {
  const auto [huge, nan] = findOddValues(
      costs, rows * L, [](float c) { return static_cast<int>(beyondMeaningfulCost(c)) | static_cast<int>(c != c); },
      [](float c) { return beyondMeaningfulCost(c) ? 1 : c != c ? 2 : 0; });
  if (huge.count > 0)
    std::fprintf(stderr,
                 "the data-cost table \"%s\" holds %lld costs of magnitude above 1e30, the first in line %lld: sums "
                 "of such costs reach the solver's starting minimum 1e32 and the labels may mean nothing\n",
                 path.c_str(), static_cast<long long>(huge.count), static_cast<long long>(huge.first / L + 1));
  if (nan.count > 0)
    std::fprintf(stderr,
                 "the data-cost table \"%s\" holds %lld NaN costs, the first in line %lld: NaN is neither less nor "
                 "greater than any cost, spreads through every sum it enters and the labels may mean nothing\n",
                 path.c_str(), static_cast<long long>(nan.count), static_cast<long long>(nan.first / L + 1));
}

// The same for a boundary table, whose strengths lie in 0..1: NaN and
// values outside are named.
void reportOddBounds(const std::string& path, const float* bounds, std::int64_t rows) {
  const auto [outside, unused] =
      findOddValues(bounds, rows, [](float b) { return static_cast<int>(!(b >= 0.0f) | !(b <= 1.0f)); },
                    [](float b) { return b >= 0.0f && b <= 1.0f ? 0 : 1; });
  (void)unused;
  if (outside.count == 0) return;
  std::fprintf(stderr,
               "the boundary table \"%s\" holds %lld values that are NaN or outside 0..1, the first in line %lld: a "
               "boundary strength is a share from 0 to 1 and the labels near such pixels may mean nothing\n",
               path.c_str(), static_cast<long long>(outside.count), static_cast<long long>(outside.first + 1));
}

// Names on standard error a smoothness setting that is NaN, infinite or
// negative: the truncated-linear cost then means nothing. The run goes on.
void reportOddSmoothness(const RunSettings& settings) {
  for (const auto& [name, value] : {std::pair{"c_cost", settings.c_cost}, std::pair{"d_cost", settings.d_cost}}) {
    if (std::isfinite(value) && value >= 0.0f) continue;
    const char* step = settings.smoothness == SmoothnessKind::truncatedQuadratic ? "(a - b)^2" : "|a - b|";
    std::fprintf(stderr,
                 "%s: %s is %g, not a finite number of at least 0: the smoothness cost min(c_cost * %s, "
                 "d_cost) means nothing and the labels may mean nothing\n",
                 kSettingsFileName, name, static_cast<double>(value), step);
  }
}

// Why an output must not be written, or empty: it is a file the run reads,
// or the other output.
std::string sharedNameReason(const std::string& output, const RunSettings& settings, bool useBoundMap,
                             const std::string& otherOutput, const char* otherWhat) {
  if (sameFile(output, kSettingsFileName)) return std::string("it is the settings file ") + kSettingsFileName;
  if (sameFile(output, settings.datacostFile)) return "it is the data-cost table the run reads";
  if (useBoundMap && sameFile(output, settings.boundFile)) return "it is the boundary table the run reads";
  if (sameFile(output, otherOutput)) return std::string("it is the same file as the ") + otherWhat;
  return std::string();
}

// The run's diagnostics go to standard error, each line in one write.
void sayOnStandardError(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stderr); }

// Whether a table could not be read or does not hold what the settings
// ask for: the run goes on (missing values are 0), --strict says so.
bool tableUnusable(const TableReport& report) {
  if (tableUnreadable(report)) return true;
  const TableFindings& findings = report.findings;
  if (findings.rows < report.rows || findings.moreRows) return true;
  for (const CountedFinding& found : findings.counted)
    if (found.count > 0) return true;
  return false;
}

// Names what reading a table found, if anything; true when the table is
// unusable (see tableUnusable).
bool sayTableReport(const std::string& path, const TableReport& report) {
  sayOnStandardError(tableReportText(path.c_str(), report));
  return tableUnusable(report);
}

// The label text, its rows formatted in pieces spread over the pool.
WriteOutcome writeLabelTextOnThreads(const char* path, const std::uint8_t* labels, int W, int H) {
  const std::int64_t grain = taskGrain(H, W, std::int64_t{1} << 16);
  std::vector<std::string> pieces(static_cast<std::size_t>((H + grain - 1) / grain));
  parallelFor(H, grain, [&](std::int64_t begin, std::int64_t end) {
    appendLabelTextRows(pieces[static_cast<std::size_t>(begin / grain)], labels, W, static_cast<int>(begin),
                        static_cast<int>(end));
  });
  return writeTextPieces(path, pieces);
}

// Names an output that was not written, with the reason.
void sayUnwritable(const std::string& path, const char* what, const std::string& reason) {
  sayOnStandardError(unwritableText(path, what, reason));
}

RunEnd runSteps();

// The one place the driver says that memory ran out; the run then ends.
RunEnd notEnoughMemory() {
  printLine("Not Enough Memory!");
  return RunEnd::notEnoughMemory;
}

}  // namespace

RunEnd runQuillmar() {
  // A closed standard output (quillmar | head) must not end the run: the
  // outputs are still written and the run ends as it would have.
  signal(SIGPIPE, SIG_IGN);
  RunEnd status = RunEnd::done;
  try {
    status = runSteps();
  } catch (const std::bad_alloc&) {
    // Memory that runs out after the check up front ends the run as the
    // check would have.
    status = notEnoughMemory();
  }
  // A run that ended before its image must not exit while the image library
  // is still starting on another thread.
  awaitImageEncoder();
  return status;
}

namespace {

RunEnd runSteps() {
  printLine("\n****** BP for low-level vision ******");
  RunSettings settings = loadSettings();
  if (!settingsValid(settings)) {
    printLine("Invalid Quillmar.ini!");
    return RunEnd::invalidSettings;
  }
  if (!pathGiven(settings.datacostFile)) {
    printLine("Data cost not found!");
    return RunEnd::dataCostNotFound;
  }
  reportOddSmoothness(settings);
  setWorkerCount(runThreads(settings));
  // A level's sweeps follow each other within microseconds, so helpers
  // rarely sleep between them even so; a longer spin only held cores that the
  // threads still at work wanted when the machine was busy (1920x1080x64 on
  // 15 threads under load: 2.7 s of CPU with 2 ms, 1.75 s with 100 us).
  setHelperSpinTime(std::chrono::microseconds(100));
  const int W = settings.imgW, H = settings.imgH, L = settings.imgLevel;
  const bool useBoundMap = pathGiven(settings.boundFile);

  MappedCostsAndArena mapped;
  if (kMapNpyCosts && isNpyTablePath(settings.datacostFile))
    mapped.costs = mapNpyCostTable(settings.datacostFile.c_str(), W, H, L);
  std::optional<BeliefSolver> solverHolder;
  if (mapped.costs.values) {
    // The arena's place for level 0's data costs is never touched.
    solverHolder.emplace(W, H, L, useBoundMap, mapped.arena, mapped.costs.values);
  } else {
    solverHolder.emplace(W, H, L, useBoundMap);
  }
  BeliefSolver& solver = *solverHolder;
  if (solver.allocFailed()) return notEnoughMemory();

  // The image encoder loads while the tables are read and solved; a run that
  // names no image, or a PNG (written through libpng), has no use for it.
  if (!settings.outImg.empty() && !namesPngImage(settings.outImg)) preloadImageEncoder();

  bool tablesUnusable = false;
  std::unique_ptr<float, FloatsDeleter> boundMap;
  if (useBoundMap) {
    boundMap.reset(obtainFloats(solver.pixelCount));
    if (!boundMap) return notEnoughMemory();
    // Rows the table does not supply mean no boundary.
    clearFloats(boundMap.get(), solver.pixelCount);
    tablesUnusable |= sayTableReport(settings.boundFile,
                   isNpyTablePath(settings.boundFile)
                       ? readNpyBoundTable(settings.boundFile.c_str(), boundMap.get(), W, H)
                       : readTable(settings.boundFile.c_str(), boundMap.get(), 1, solver.pixelCount));
    reportOddBounds(settings.boundFile, boundMap.get(), solver.pixelCount);
  }

  std::cout << "Reading data cost: " << settings.datacostFile << std::endl;
  tablesUnusable |= sayTableReport(settings.datacostFile,
                 mapped.costs.values ? mapped.costs.report
                 : isNpyTablePath(settings.datacostFile)
                     ? readNpyCostTable(settings.datacostFile.c_str(), solver.buffer(dataCost, 0), W, H, L)
                     : readTable(settings.datacostFile.c_str(), solver.buffer(dataCost, 0), L, solver.pixelCount));
  reportOddCosts(settings.datacostFile, solver.buffer(dataCost, 0), solver.pixelCount, L);

  solve(solver, Smoothness{settings.smoothness, settings.c_cost, settings.d_cost}, settings.iterate, boundMap.get(), &std::cout,
        kKernel);
  boundMap.reset();
  if (solver.allocFailed()) return notEnoughMemory();  // solve has ended its progress line
  if (mapped.costs.values && mappedTableShrank()) {
    sayOnStandardError("the table \"" + settings.datacostFile +
                       "\" shrank while it was read: the values it lost were taken as 0\n");
    tablesUnusable = true;
  }

  // Only the labels are left to use: the gigabytes of buffers and the mapped
  // table go back to the system on a thread of their own while the outputs
  // are written, instead of at the exit after them.
  const std::vector<std::uint8_t> labels(solver.labels(), solver.labels() + solver.pixelCount);
  std::jthread freeing;  // joined on every way out
  if (workerCount() > 1) {
    freeing = std::jthread([&] {
      solverHolder.reset();  // a lent arena goes back to mapped.arena
      unmapArenaInPieces(mapped.arena);
      mapped.release();
    });
  }

  std::cout << "Writing: " << settings.outTxt << ", " << settings.outImg << std::endl;
  // Both checked before either is written: the text file must not turn into
  // a file the image check then finds.
  // When both name one file the image is written and the text skipped: the
  // text would be written first and then replaced, and the image is what a
  // mistyped name most likely meant.
  const std::string imageProblem = sharedNameReason(settings.outImg, settings, useBoundMap, "", "");
  std::string textProblem = sharedNameReason(settings.outTxt, settings, useBoundMap, "", "");
  if (textProblem.empty() && sameFile(settings.outTxt, settings.outImg))
    textProblem = imageProblem.empty() ? "it is the same file as the label image, which is written instead"
                                       : "it is the same file as the label image";
  bool textWritten = false, imageWritten = false;
  if (textProblem.empty()) {
    const WriteOutcome text = writeLabelTextOnThreads(settings.outTxt.c_str(), labels.data(), W, H);
    if (!text.written) sayUnwritable(settings.outTxt, "label text", text.reason);
    textWritten = text.written;
  } else {
    sayUnwritable(settings.outTxt, "label text", textProblem);
  }
  if (imageProblem.empty()) {
    const WriteOutcome image = writeLabelImage(settings.outImg.c_str(), labels.data(), W, H, labelImageScale(L), 255.0);
    if (!image.written) sayUnwritable(settings.outImg, "label image", image.reason);
    imageWritten = image.written;
  } else {
    sayUnwritable(settings.outImg, "label image", imageProblem);
  }
  if (freeing.joinable()) freeing.join();
  printLine("Done.");
  if (!textWritten || !imageWritten) return RunEnd::outputNotWritten;
  return tablesUnusable ? RunEnd::tableUnusable : RunEnd::done;
}

}  // namespace

}  // namespace quillmar
