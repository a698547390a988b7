#include "app/run.h"

#include <iostream>
#include <memory>

#include "app/settings.h"
#include "io/cost_table.h"
#include "io/image_encoder.h"
#include "io/label_output.h"
#include "io/npy_table.h"
#include "io/png_label_image.h"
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

}  // namespace

int runQuillmar() {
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
  if (solver.allocFailed) {
    printLine("Not Enough Memory!");
    return 0;
  }

  // The image encoder loads while the tables are read and solved; a run that
  // names no image, or a PNG (written through libpng), has no use for it.
  if (!settings.outImg.empty() && !namesPngImage(settings.outImg)) preloadImageEncoder();

  std::unique_ptr<float, FloatsDeleter> boundMap;
  if (useBoundMap) {
    boundMap.reset(obtainFloats(solver.pixelCount));
    if (!boundMap) {
      printLine("Not Enough Memory!");
      return 0;
    }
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

  solve(solver, settings.c_cost, settings.iterate, boundMap.get(), settings.d_cost, &std::cout, kKernel);
  boundMap.reset();
  if (solver.allocFailed) return 0;  // solve has said "Not Enough Memory!"

  std::cout << "Writing: " << settings.outTxt << ", " << settings.outImg << std::endl;
  writeLabelText(settings.outTxt.c_str(), solver.labels, W, H);
  writeLabelImage(settings.outImg.c_str(), solver.labels, W, H, labelImageScale(L), 255.0);
  printLine("Done.");
  return 0;
}

}  // namespace quillmar
