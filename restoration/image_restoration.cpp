// An image restored by belief propagation, every channel a restoration
// labelling (restoration/restoration.h). A quick first pass finds the edges; the
// final pass smooths with the messages across them weakened, and reads each
// pixel's grey value off its beliefs, between the labels, so the output has
// the full 8-bit precision at far fewer labels than 256.
#include "restoration/image_restoration.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <new>
#include <string>
#include <utility>

#include "parallel/worker_pool.h"
#include "restoration/noise_estimate.h"
#include "restoration/restoration.h"
#include "restoration/transform_wiener.h"
#include "solver/belief_solver.h"
#include "solver/level_arena.h"
#include "solver/schedule.h"

namespace quillmar {
namespace {

// The colour luma's label steps against a channel's noise: 1.4 took 103
// labels to 73 at sigma 10 and moved no colour case of the table by more
// than 0.01 dB (bench/README.md).
constexpr double kLumaLabelNoise = 1.4;

// The result level nearest to a grey value, as its 8-bit value.
std::uint8_t nearestLevel(float value, int levels) {
  const double level = std::clamp(std::nearbyint(value * (levels - 1) / 255.0), 0.0, static_cast<double>(levels - 1));
  return static_cast<std::uint8_t>(std::lround(level * 255.0 / (levels - 1)));
}

struct Pass {
  int labels = 0;
  int iterations = 0;
  float smoothing = 1.0f;     // factor of the energy's smoothness
  float temperature = 0.0f;   // of the belief mean
  const float* bounds = nullptr;  // of the whole plane, width * height
  // Where the result lies, roughly (the whole plane's grey values, or
  // null: anywhere): every tile is solved over the labels from the least to
  // the largest of its guide's values, bandMargin grey levels beyond each.
  const float* guide = nullptr;
  float bandMargin = 0.0f;
};

// A window of a plane: the pixels solved together (x0, y0, w, h) and,
// inside it, those whose values it gives (the core).
struct Tile {
  int x0 = 0, y0 = 0, w = 0, h = 0;
  int coreX0 = 0, coreY0 = 0, coreW = 0, coreH = 0;
};

// Cuts the plane into tiles whose solver needs at most tileBytes; one
// tile, the whole plane, when it fits.
std::vector<Tile> planeTiles(int width, int height, int labels, std::uint64_t tileBytes) {
  const std::uint64_t perPixel = static_cast<std::uint64_t>(labels) * kSolverBytesPerPixelLabel;
  const std::uint64_t fitting = std::max<std::uint64_t>(1, tileBytes / perPixel);
  if (static_cast<std::uint64_t>(width) * height <= fitting) return {Tile{0, 0, width, height, 0, 0, width, height}};
  const int side = std::max(2 * kTileMargin + 16, static_cast<int>(std::sqrt(static_cast<double>(fitting))));
  const int core = side - 2 * kTileMargin;
  const int across = (width + core - 1) / core, down = (height + core - 1) / core;
  std::vector<Tile> tiles;
  for (int ty = 0; ty < down; ++ty) {
    const int cy0 = static_cast<int>(static_cast<std::int64_t>(height) * ty / down);
    const int cy1 = static_cast<int>(static_cast<std::int64_t>(height) * (ty + 1) / down);
    for (int tx = 0; tx < across; ++tx) {
      const int cx0 = static_cast<int>(static_cast<std::int64_t>(width) * tx / across);
      const int cx1 = static_cast<int>(static_cast<std::int64_t>(width) * (tx + 1) / across);
      Tile tile;
      tile.x0 = std::max(0, cx0 - kTileMargin);
      tile.y0 = std::max(0, cy0 - kTileMargin);
      tile.w = std::min(width, cx1 + kTileMargin) - tile.x0;
      tile.h = std::min(height, cy1 + kTileMargin) - tile.y0;
      tile.coreX0 = cx0;
      tile.coreY0 = cy0;
      tile.coreW = cx1 - cx0;
      tile.coreH = cy1 - cy0;
      tiles.push_back(tile);
    }
  }
  return tiles;
}

// The labels a window of the plane is solved over: first to first + count - 1
// of L (all of them without a guide).
struct LabelBand {
  int first = 0;
  int count = 0;
};

LabelBand labelBand(const Pass& pass, int width, int x0, int y0, int w, int h, int L) {
  if (!pass.guide) return {0, L};
  float least = 255.0f, largest = 0.0f;
  for (int y = y0; y < y0 + h; ++y) {
    const float* row = pass.guide + static_cast<std::size_t>(y) * width;
    for (int x = x0; x < x0 + w; ++x) {
      least = std::min(least, row[x]);
      largest = std::max(largest, row[x]);
    }
  }
  const float step = 255.0f / static_cast<float>(L - 1);
  const int first = std::clamp(static_cast<int>(std::floor((least - pass.bandMargin) / step)), 0, L - 2);
  const int last = std::clamp(static_cast<int>(std::ceil((largest + pass.bandMargin) / step)), first + 1, L - 1);
  return {first, last - first + 1};
}

// The solver's bytes for a tile over count labels.
std::uint64_t tileSolverBytes(const Tile& tile, int count) {
  return static_cast<std::uint64_t>(tile.w) * tile.h * count * kSolverBytesPerPixelLabel;
}

// The tiles of a plane solved over L labels, or over their bands: laid out
// first for the plane's band, then, while every tile's band is narrower, for
// the widest of them, as long as every tile's solver still fits tileBytes
// (larger tiles have less margin to solve twice). Largest first, so that the
// memory kept from tile to tile is provided once.
std::vector<Tile> bandTiles(const Pass& pass, int width, int height, int L, std::uint64_t tileBytes) {
  auto widestBand = [&](const std::vector<Tile>& tiles, bool& fits) {
    int widest = 2;
    fits = true;
    for (const Tile& tile : tiles) {
      const int count = labelBand(pass, width, tile.x0, tile.y0, tile.w, tile.h, L).count;
      widest = std::max(widest, count);
      fits = fits && (tiles.size() == 1 || tileSolverBytes(tile, count) <= tileBytes);
    }
    return widest;
  };
  int layoutLabels = labelBand(pass, width, 0, 0, width, height, L).count;
  std::vector<Tile> tiles = planeTiles(width, height, layoutLabels, tileBytes);
  bool fits = true;
  int widest = widestBand(tiles, fits);
  for (int round = 0; round < 8 && widest < layoutLabels && tiles.size() > 1; ++round) {
    std::vector<Tile> larger = planeTiles(width, height, widest, tileBytes);
    const int largerWidest = widestBand(larger, fits);
    if (!fits) break;
    layoutLabels = widest;
    widest = largerWidest;
    tiles = std::move(larger);
  }
  std::stable_sort(tiles.begin(), tiles.end(), [](const Tile& a, const Tile& b) {
    return static_cast<std::int64_t>(a.w) * a.h > static_cast<std::int64_t>(b.w) * b.h;
  });
  return tiles;
}

// What the tiles of a restoration reuse from one to the next: the solver's
// memory, already provided by the system, whose data costs part the tile's
// costs are written into.
struct TileWorkspace {
  LevelArena arena;
  // The least arena to map: the largest that any tile may want, so that the
  // pages the first tile was given serve every later one.
  std::uint64_t reserveBytes = 0;
  std::vector<float> bounds;
  TileWorkspace() = default;
  ~TileWorkspace() { unmapArena(arena); }
  TileWorkspace(const TileWorkspace&) = delete;
  TileWorkspace& operator=(const TileWorkspace&) = delete;

  // The level-0 data costs of a W x H x L solve in the arena, which is
  // remade when it is too small.
  float* costsFor(int W, int H, int L, bool withBounds) {
    const ArenaLayout layout = arenaLayout(W, H, L, withBounds);
    if (layout.bytes == 0) throw std::bad_alloc();
    if (arena.bytes < layout.bytes) {
      unmapArena(arena);
      // Mapped but never touched, the reserve beyond this tile costs only
      // address space; with too little of that, the tile's own size.
      const std::uint64_t bytes = std::max(layout.bytes, reserveBytes);
      if (!(fitsBesideHeld(bytes, 0) && mapArena(arena, bytes)) &&
          !(fitsBesideHeld(layout.bytes, 0) && mapArena(arena, layout.bytes)))
        throw std::bad_alloc();
    }
    // Written from here on: the solver must not count on its zeros.
    arena.untouched = false;
    return reinterpret_cast<float*>(arena.base + layout.buffer[dataCost][0]);
  }
};

// The largest arena a tile of a width x height plane may take at up to
// kMaxDenoiseLabels labels, banded or not (each within tileBytes).
std::uint64_t largestTileArena(int width, int height, std::uint64_t tileBytes) {
  std::uint64_t largest = 0;
  for (int labels = 2; labels <= kMaxDenoiseLabels; ++labels)
    for (const Tile& tile : planeTiles(width, height, labels, tileBytes))
      largest = std::max(largest, arenaLayout(tile.w, tile.h, labels, true).bytes);
  return largest;
}

// Restores the tile of a plane of width greys a row into out (the plane's
// grey values, width a row): only the tile's core is written. False, with
// out untouched, when stopRequested (null: never) stopped the solve.
bool restoreTile(const std::vector<std::uint8_t>& plane, int width, const Tile& tile, const RestoreEnergy& energy,
                 const std::vector<float>& costsByGrey, const Pass& pass, float* out,
                 const std::function<bool()>* stopRequested, TileWorkspace& workspace) {
  const int L = energy.costs.labelCount;
  const LabelBand band = labelBand(pass, width, tile.x0, tile.y0, tile.w, tile.h, L);
  const int B = band.count;
  if (pass.bounds) {
    workspace.bounds.resize(static_cast<std::size_t>(tile.w) * tile.h);
    for (int y = 0; y < tile.h; ++y)
      std::copy_n(pass.bounds + static_cast<std::size_t>(tile.y0 + y) * width + tile.x0, tile.w,
                  workspace.bounds.data() + static_cast<std::size_t>(y) * tile.w);
  }
  const std::int64_t pixels = static_cast<std::int64_t>(tile.w) * tile.h;
  float* data = workspace.costsFor(tile.w, tile.h, B, pass.bounds != nullptr);
  parallelFor(pixels, taskGrain(pixels, B, 1 << 18), [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = begin; i < end; ++i) {
      const std::size_t at = static_cast<std::size_t>(tile.y0 + i / tile.w) * width + tile.x0 + i % tile.w;
      std::copy_n(costsByGrey.data() + static_cast<std::size_t>(plane[at]) * L + band.first, B, data + i * B);
    }
  });
  BeliefSolver solver(tile.w, tile.h, B, pass.bounds != nullptr, workspace.arena, data);
  if (solver.allocFailed()) throw std::bad_alloc();
  // The stop's answer is kept: solve returns alike whether it was stopped
  // or out of memory.
  bool stopped = false;
  const std::function<bool()> watch = [&] { return stopped = stopped || (*stopRequested)(); };
  const bool finished = solveMessages(solver, truncatedLinear(energy.c_cost, energy.d_cost),
                                      SweepSchedule{pass.iterations, -1},
                                      pass.bounds ? workspace.bounds.data() : nullptr,
                                      stopRequested ? &watch : nullptr);
  if (stopped) return false;
  if (!finished) throw std::bad_alloc();

  const float* above = solver.buffer(fromAbove, 0);
  const float* below = solver.buffer(fromBelow, 0);
  const float* left = solver.buffer(fromLeft, 0);
  const float* right = solver.buffer(fromRight, 0);
  const std::int64_t corePixels = static_cast<std::int64_t>(tile.coreW) * tile.coreH;
  parallelFor(corePixels, taskGrain(corePixels, 8 * B, 1 << 18), [&](std::int64_t begin, std::int64_t end) {
    std::vector<float> beliefs(B);
    for (std::int64_t c = begin; c < end; ++c) {
      const int x = tile.coreX0 + static_cast<int>(c % tile.coreW), y = tile.coreY0 + static_cast<int>(c / tile.coreW);
      const std::int64_t at = (static_cast<std::int64_t>(y - tile.y0) * tile.w + (x - tile.x0)) * B;
      // Summed in the label decision's order.
      for (int k = 0; k < B; ++k)
        beliefs[k] = (((above[at + k] + data[at + k]) + below[at + k]) + left[at + k]) + right[at + k];
      out[static_cast<std::size_t>(y) * width + x] = bandBeliefMean(beliefs.data(), B, band.first, L, pass.temperature);
    }
  });
  return true;
}

// A float option where 0 means "from the image": NaN or infinity would turn
// every cost into NaN or infinity, and the image into one grey.
std::string finiteFault(float value, const char* name) {
  if (std::isfinite(value) && value >= 0.0f) return {};
  return std::string(name) + " must be a finite number of at least 0 (0: from the image), not " +
         std::to_string(value);
}

// Restores one plane of width * height greys into out, the grey value of
// every pixel; false when stopRequested (null: never) stopped a solve.
bool restorePlane(const std::vector<std::uint8_t>& plane, int width, int height, double sigma,
                  const RestoreImageOptions& options, const Pass& pass, std::uint64_t tileBytes,
                  const std::function<bool()>* stopRequested, TileWorkspace& workspace, std::vector<float>& out) {
  const int L = std::min(options.levels, pass.labels);
  const RestoreEnergy energy = restoreEnergy(sigma, L, options.weight, options.truncate, pass.smoothing);
  const std::vector<float> costsByGrey = restoreCostsByGrey(energy.costs);
  out.assign(plane.size(), 0.0f);
  for (const Tile& tile : bandTiles(pass, width, height, L, tileBytes))
    if (!restoreTile(plane, width, tile, energy, costsByGrey, pass, out.data(), stopRequested, workspace))
      return false;
  return true;
}

// The mean of the 3 x 3 pixels around each (fewer at the plane's edges): a
// rough guess of the clean grey values, with a third of the noise.
std::vector<float> boxMean(const std::vector<std::uint8_t>& plane, int width, int height) {
  std::vector<float> out(plane.size());
  parallelFor(height, taskGrain(height, 9 * static_cast<std::int64_t>(width), 1 << 18),
              [&](std::int64_t firstRow, std::int64_t endRow) {
    for (int y = static_cast<int>(firstRow); y < endRow; ++y) {
      const int y0 = std::max(0, y - 1), y1 = std::min(height - 1, y + 1);
      for (int x = 0; x < width; ++x) {
        const int x0 = std::max(0, x - 1), x1 = std::min(width - 1, x + 1);
        int sum = 0;
        for (int v = y0; v <= y1; ++v)
          for (int u = x0; u <= x1; ++u) sum += plane[static_cast<std::size_t>(v) * width + u];
        out[static_cast<std::size_t>(y) * width + x] =
            static_cast<float>(sum) / static_cast<float>((y1 - y0 + 1) * (x1 - x0 + 1));
      }
    }
  });
  return out;
}

std::vector<std::uint8_t> nearestLevels(const std::vector<float>& values, int levels) {
  std::vector<std::uint8_t> out(values.size());
  const auto count = static_cast<std::int64_t>(values.size());
  parallelFor(count, taskGrain(count, 8, 1 << 18), [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = begin; i < end; ++i) out[i] = nearestLevel(values[i], levels);
  });
  return out;
}

}  // namespace

std::string validate(const RestoreImageOptions& options) {
  if (options.levels < 2 || options.levels > 256)
    return "levels must be 2 to 256, not " + std::to_string(options.levels);
  for (const auto& [value, name] : {std::pair{options.sigma, "sigma"}, std::pair{options.weight, "weight"},
                                    std::pair{options.truncate, "truncate"}})
    if (std::string fault = finiteFault(value, name); !fault.empty()) return fault;
  if (options.iterations < 0 || options.iterations > kMaxDenoiseIterations)
    return "iterations must be 0 (the default) to " + std::to_string(kMaxDenoiseIterations) + ", not " +
           std::to_string(options.iterations);
  if (options.threads < 0 || options.threads > kMaxWorkerThreads)
    return "threads must be 0 (one per core) to " + std::to_string(kMaxWorkerThreads) + ", not " +
           std::to_string(options.threads);
  return {};
}

std::string restoreImageFault(const std::uint8_t* pixels, int width, int height, int channels, std::ptrdiff_t stride,
                              const RestoreImageOptions& options) {
  if (width < 1) return "width must be at least 1, not " + std::to_string(width);
  if (height < 1) return "height must be at least 1, not " + std::to_string(height);
  if (channels != 1 && channels != 3) return "channels must be 1 or 3, not " + std::to_string(channels);
  if (stride < static_cast<std::ptrdiff_t>(width) * channels)
    return "stride must be at least width * channels = " +
           std::to_string(static_cast<std::ptrdiff_t>(width) * channels) + ", not " +
           std::to_string(stride);
  if (!pixels) return "pixels must not be null";
  return validate(options);
}

RestoredImage restoreImage(const std::uint8_t* pixels, int width, int height, int channels, std::ptrdiff_t stride,
                           const RestoreImageOptions& options, const std::function<bool()>& stopRequested) {
  return restoreImage(pixels, width, height, channels, stride, options, RestoreLayout{}, stopRequested);
}

RestoredImage restoreImage(const std::uint8_t* pixels, int width, int height, int channels, std::ptrdiff_t stride,
                           const RestoreImageOptions& options, const RestoreLayout& layout,
                           const std::function<bool()>& stopRequested) {
  const ScopedPoolCall call;
  const std::function<bool()>* stop = stopRequested ? &stopRequested : nullptr;
  ScopedWorkerCount threads(options.threads);
  const std::size_t count = static_cast<std::size_t>(width) * height;
  std::vector<std::vector<std::uint8_t>> planes(channels, std::vector<std::uint8_t>(count));
  std::vector<double> sigmas(channels);
  // The channels side by side: the estimate is a serial pass of its own.
  parallelFor(channels, 1, [&](std::int64_t first, std::int64_t end) {
    for (int c = static_cast<int>(first); c < end; ++c) {
      for (int y = 0; y < height; ++y) {
        const std::uint8_t* row = pixels + y * stride + c;
        for (int x = 0; x < width; ++x) planes[c][static_cast<std::size_t>(y) * width + x] = row[x * channels];
      }
      sigmas[c] = options.sigma > 0.0f ? options.sigma : estimateNoiseSigma(planes[c].data(), width, height, width);
    }
  });

  RestoredImage result;
  result.width = width;
  result.height = height;
  result.channels = channels;
  result.pixels.resize(count * channels);
  double sigmaSum = 0.0;
  for (int c = 0; c < channels; ++c) sigmaSum += sigmas[c];
  result.sigma = static_cast<float>(sigmaSum / channels);

  // The edges come from the grey image, or from the mean of the three
  // channels, whose noise is that of one channel over the root of three.
  std::vector<std::uint8_t> grey = planes[0];
  double greySigma = sigmas[0];
  if (channels == 3) {
    for (std::size_t i = 0; i < count; ++i)
      grey[i] = static_cast<std::uint8_t>((planes[0][i] + planes[1][i] + planes[2][i] + 1) / 3);
    greySigma = std::sqrt((sigmas[0] * sigmas[0] + sigmas[1] * sigmas[1] + sigmas[2] * sigmas[2]) / 9.0);
  }
  TileWorkspace workspace;
  workspace.reserveBytes = largestTileArena(width, height, layout.tileBytes);
  std::vector<float> pilotValues;
  {
    // The first pass too is solved over the band of its 3 x 3 means.
    Pass pilotPass{pilotLabels(greySigma), kPilotSweeps, 1.0f, denoiseTemperature(greySigma, options.weight), nullptr};
    const std::vector<float> greyGuide =
        layout.bandReach > 0.0f ? boxMean(grey, width, height) : std::vector<float>();
    if (!greyGuide.empty()) {
      pilotPass.guide = greyGuide.data();
      pilotPass.bandMargin = layout.bandReach * static_cast<float>(std::max(greySigma, 1.0));
    }
    if (!restorePlane(grey, width, height, greySigma, options, pilotPass, layout.tileBytes, stop, workspace,
                      pilotValues))
      return RestoredImage();
  }
  const std::vector<std::uint8_t> pilot = nearestLevels(pilotValues, options.levels);
  const std::vector<float> bounds = restoreEdgeBounds(pilot, width, height, greySigma);
  const float smoothing = kBoundedSmoothing * smoothImageFactor(pilot, width, height);
  // The final pass of a plane whose clean values lie near guide's: the
  // first pass's for the grey image or the luma, the 3 x 3 mean for the rest.
  auto finalPass = [&](const std::vector<std::uint8_t>& plane, double sigma, float factor, double labelSigma,
                       const std::vector<float>* guide, double imageSigma, std::vector<float>& values, float zero) {
    const int sweeps = options.iterations > 0 ? options.iterations : denoiseSweeps(imageSigma);
    const std::vector<float> ownGuide =
        layout.bandReach > 0.0f && !guide ? boxMean(plane, width, height) : std::vector<float>();
    if (!ownGuide.empty()) guide = &ownGuide;
    Pass pass{denoiseLabels(labelSigma), sweeps,
              smoothing * factor, denoiseTemperature(sigma, options.weight), bounds.data()};
    if (layout.bandReach > 0.0f) {
      pass.guide = guide->data();
      pass.bandMargin = layout.bandReach * static_cast<float>(std::max(sigma, 1.0));
    }
    if (!restorePlane(plane, width, height, sigma, options, pass, layout.tileBytes, stop, workspace, values))
      return false;
    // With more result levels than labels the labelling is a pilot, refined
    // in the transform domain; otherwise the labels are the result.
    if (options.levels > pass.labels) values = refineRestoration(plane, values, width, height, sigma, zero);
    return true;
  };

  if (channels == 1 || !layout.lumaChroma) {
    for (int c = 0; c < channels; ++c) {
      std::vector<float> values;
      if (!finalPass(planes[c], sigmas[c], 1.0f, sigmas[c], channels == 1 ? &pilotValues : nullptr, sigmas[c], values,
                     0.0f))
        return RestoredImage();
      for (std::size_t i = 0; i < count; ++i) result.pixels[i * channels + c] = nearestLevel(values[i], options.levels);
    }
    return result;
  }

  // Colour: the mean of the channels (luma) and two differences (chroma),
  // an orthogonal split, so that each carries white noise of its own level;
  // chroma, which photographs vary little, is smoothed harder, which takes
  // the coloured blotches a channel-by-channel restoration leaves.
  std::vector<std::vector<std::uint8_t>> split(3, std::vector<std::uint8_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    const int r = planes[0][i], g = planes[1][i], b = planes[2][i];
    split[0][i] = grey[i];
    split[1][i] = static_cast<std::uint8_t>(std::clamp((r - b + 256) / 2, 0, 255));
    split[2][i] = static_cast<std::uint8_t>(std::clamp((r - 2 * g + b + 512) / 4, 0, 255));
  }
  const double sigma = std::sqrt((sigmas[0] * sigmas[0] + sigmas[1] * sigmas[1] + sigmas[2] * sigmas[2]) / 3.0);
  // Luma's labels follow kLumaLabelNoise times a channel's noise, not its
  // own lower one (finer steps gained under 0.03 dB at up to twice the
  // labels). Chroma, smoothed hard, settles on one label over a flat area,
  // and a label step there is 4/3 of it in green: its steps follow half a
  // channel's noise.
  std::vector<float> luma, across, slant;
  if (!finalPass(split[0], greySigma, 1.0f, sigma * kLumaLabelNoise, &pilotValues, sigma, luma, 0.0f) ||
      !finalPass(split[1], sigma / std::sqrt(2.0), layout.chromaSmoothing, sigma / 2.0, nullptr, sigma, across,
                 128.0f) ||
      !finalPass(split[2], sigma * std::sqrt(6.0) / 4.0, layout.chromaSmoothing, sigma / 2.0, nullptr, sigma, slant,
                 128.0f))
    return RestoredImage();
  for (std::size_t i = 0; i < count; ++i) {
    // The planes' inverse, with their offsets of 128 taken off.
    const float u = across[i] - 128.0f, v = slant[i] - 128.0f;
    const float rb = luma[i] + v * (2.0f / 3.0f);
    result.pixels[i * 3 + 0] = nearestLevel(rb + u, options.levels);
    result.pixels[i * 3 + 1] = nearestLevel(luma[i] - v * (4.0f / 3.0f), options.levels);
    result.pixels[i * 3 + 2] = nearestLevel(rb - u, options.levels);
  }
  return result;
}

}  // namespace quillmar
