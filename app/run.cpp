#include "app/run.h"

#include <signal.h>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "app/settings.h"
#include "io/cost_table.h"
#include "io/image_encoder.h"
#include "io/label_output.h"
#include "io/npy_table.h"
#include "io/pending_file.h"
#include "io/png_label_image.h"
#include "io/same_file.h"
#include "parallel/worker_pool.h"
#include "solver/belief_solver.h"
#include "solver/schedule.h"

namespace quillmar {
namespace {

void printLine(const char* text) { std::cout << text << std::endl; }

#ifdef QUILLMAR_REFERENCE_BUILD
// The plain build that the fast paths are measured against: line-by-line
// reader, scalar sweep, one thread.
constexpr auto readTable = readCostTableByLines;
constexpr SweepKernel kKernel = SweepKernel::reference;
int threadsFor(const RunSettings&) { return 1; }
#else
constexpr auto readTable = readCostTable;
constexpr SweepKernel kKernel = SweepKernel::fast;
int threadsFor(const RunSettings& settings) { return settings.threads; }
#endif

struct FloatsDeleter {
  void operator()(float* p) const { freeFloats(p); }
};

// Costs above this magnitude let the sums of a message reach kHugeCost, the
// solver's starting minimum, and the labels then mean little.
constexpr float kLargestMeaningfulCost = 1e30f;

// Names on standard error a data-cost table that holds costs beyond
// kLargestMeaningfulCost, with their count and the first line.
void reportHugeCosts(const std::string& path, const float* costs, std::int64_t rows, int L) {
  const std::int64_t count = rows * L;
  const std::int64_t grain = taskGrain(count, 1, std::int64_t{1} << 18);
  const std::int64_t chunks = (count + grain - 1) / grain;
  struct Found {
    std::int64_t count = 0;
    std::int64_t first = -1;
  };
  std::vector<Found> found(static_cast<std::size_t>(chunks));
  parallelFor(count, grain, [&](std::int64_t begin, std::int64_t end) {
    Found here;
    for (std::int64_t i = begin; i < end; ++i) {
      if (std::fabs(costs[i]) > kLargestMeaningfulCost) {
        if (here.first < 0) here.first = i;
        ++here.count;
      }
    }
    found[static_cast<std::size_t>(begin / grain)] = here;
  });
  Found total;
  for (const Found& chunk : found) {
    if (total.first < 0) total.first = chunk.first;
    total.count += chunk.count;
  }
  if (total.count == 0) return;
  std::fprintf(stderr,
               "the data-cost table \"%s\" holds %lld costs of magnitude above 1e30, the first in line %lld: sums "
               "of such costs reach the solver's starting minimum 1e32 and the labels may mean nothing\n",
               path.c_str(), static_cast<long long>(total.count), static_cast<long long>(total.first / L + 1));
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

int runSteps();

// The one place the driver says that memory ran out; the run then ends.
int notEnoughMemory() {
  printLine("Not Enough Memory!");
  return 0;
}

}  // namespace

int runQuillmar() {
  // A closed standard output (quillmar | head) must not end the run: the
  // outputs are still written and the exit status stays 0.
  signal(SIGPIPE, SIG_IGN);
  int status = 0;
  try {
    status = runSteps();
  } catch (const std::bad_alloc&) {
    // Memory that runs out after the check up front ends the run as the
    // check would have (solve says so itself, at the end of its line).
    status = notEnoughMemory();
  }
  // A run that ended before its image must not exit while the image library
  // is still starting on another thread.
  awaitImageEncoder();
  return status;
}

namespace {

int runSteps() {
  printLine("\n****** BP for low-level vision ******");
  RunSettings settings = loadSettings();
  if (!settingsValid(settings)) {
    printLine("Invalid Quillmar.ini!");
    return 0;
  }
  if (!pathGiven(settings.datacostFile)) {
    printLine("Data cost not found!");
    return 0;
  }
  setWorkerCount(threadsFor(settings));
  const int W = settings.imgW, H = settings.imgH, L = settings.imgLevel;
  const bool useBoundMap = pathGiven(settings.boundFile);

  BeliefSolver solver(W, H, L, useBoundMap);
  if (solver.allocFailed) return notEnoughMemory();

  // The image encoder loads while the tables are read and solved; a run that
  // names no image, or a PNG (written through libpng), has no use for it.
  if (!settings.outImg.empty() && !namesPngImage(settings.outImg)) preloadImageEncoder();

  std::unique_ptr<float, FloatsDeleter> boundMap;
  if (useBoundMap) {
    boundMap.reset(obtainFloats(solver.pixelCount));
    if (!boundMap) return notEnoughMemory();
    // Rows the table does not supply mean no boundary.
    clearFloats(boundMap.get(), solver.pixelCount);
    if (isNpyTablePath(settings.boundFile))
      readNpyBoundTable(settings.boundFile.c_str(), boundMap.get(), W, H);
    else
      readTable(settings.boundFile.c_str(), boundMap.get(), 1, solver.pixelCount);
  }

  std::cout << "Reading data cost: " << settings.datacostFile << std::endl;
  if (isNpyTablePath(settings.datacostFile))
    readNpyCostTable(settings.datacostFile.c_str(), solver.buffer(dataCost, 0), W, H, L);
  else
    readTable(settings.datacostFile.c_str(), solver.buffer(dataCost, 0), L, solver.pixelCount);
  reportHugeCosts(settings.datacostFile, solver.buffer(dataCost, 0), solver.pixelCount, L);

  solve(solver, truncatedLinear(settings.c_cost, settings.d_cost), settings.iterate, boundMap.get(), &std::cout,
        kKernel);
  boundMap.reset();
  if (solver.allocFailed) return 0;  // solve has said "Not Enough Memory!"

  std::cout << "Writing: " << settings.outTxt << ", " << settings.outImg << std::endl;
  // Both checked before either is written: the text file must not turn into
  // a file the image check then finds.
  const std::string textProblem =
      sharedNameReason(settings.outTxt, settings, useBoundMap, settings.outImg, "label image");
  const std::string imageProblem =
      sharedNameReason(settings.outImg, settings, useBoundMap, settings.outTxt, "label text");
  if (textProblem.empty()) {
    writeLabelText(settings.outTxt.c_str(), solver.labels, W, H);
  } else {
    reportUnwritable(settings.outTxt, "label text", textProblem);
  }
  if (imageProblem.empty()) {
    writeLabelImage(settings.outImg.c_str(), solver.labels, W, H, labelImageScale(L), 255.0);
  } else {
    reportUnwritable(settings.outImg, "label image", imageProblem);
  }
  printLine("Done.");
  return 0;
}

}  // namespace

}  // namespace quillmar
