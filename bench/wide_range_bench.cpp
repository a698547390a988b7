// The narrowed solve on a wide range: a random-dot wall receding from
// about a third of the range to half of it and two boxes at three quarters
// of it and at its largest disparity, W x H pixels, L disparities from 0.
// Prints the time of the map, the peak resident memory of the process and
// the bad pixels (|error| > 1) of the pixels the right view sees.
//
//   build/bench/wide_range_bench [W H L [THREADS]]   (default 2000 1500 800)
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "evaluation/synthetic_scene.h"
#include "imaging/images.h"
#include "stereo/disparity.h"

int main(int argc, char** argv) {
  using namespace quillmar;
  const int w = argc > 3 ? std::atoi(argv[1]) : 2000, h = argc > 3 ? std::atoi(argv[2]) : 1500;
  const int labels = argc > 3 ? std::atoi(argv[3]) : 800, threads = argc > 4 ? std::atoi(argv[4]) : 0;
  const double top = labels - 1;
  StereoScene scene;
  scene.width = w;
  scene.height = h;
  ScenePlane wall;
  wall.base = 0.35 * top;
  wall.slopeY = 0.15 * top / h;
  wall.left = -1e9;
  wall.right = 1e9;
  wall.top = 0;
  wall.bottom = h;
  wall.textureSeed = 5;
  scene.planes.push_back(wall);
  ScenePlane box = wall;
  box.slopeY = 0;
  box.base = std::round(0.75 * top);
  box.left = 0.45 * w;
  box.right = 0.75 * w;
  box.top = 0.2 * h;
  box.bottom = 0.6 * h;
  box.textureSeed = 6;
  scene.planes.push_back(box);
  box.base = top;
  box.left = 0.7 * w;
  box.right = 0.95 * w;
  box.top = 0.5 * h;
  box.bottom = 0.9 * h;
  box.textureSeed = 7;
  scene.planes.push_back(box);
  const RenderedPair pair = renderScene(scene);

  DisparityOptions options;
  options.costs.labelCount = labels;
  options.threads = threads;
  const auto start = std::chrono::steady_clock::now();
  const DisparityMap map = disparityMap(viewOf(pair.left), viewOf(pair.right), options);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long long bad = 0, known = 0;
  for (std::size_t i = 0; i < pair.disparity.size(); ++i) {
    if (pair.disparity[i] < 0.0) continue;
    ++known;
    bad += std::fabs(map.disparity[i] - pair.disparity[i]) > 1.0;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%d x %d, %d disparities (%s): %.2f s, peak %.2f GiB, bad > 1: %.3f %%\n", w, h, labels,
              solvesNarrowed(options, w, h) ? "narrowed" : "full", seconds, usage.ru_maxrss / 1048576.0,
              100.0 * static_cast<double>(bad) / static_cast<double>(known));
  return 0;
}
