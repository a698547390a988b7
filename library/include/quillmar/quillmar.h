#pragma once
// Quillmar as a library: coarse-to-fine min-sum belief propagation on a
// W x H grid of L labels, with a data cost per pixel and label and the
// truncated-linear smoothness cost min(c_cost * |a - b|, d_cost) between
// 4-neighbours. The labels are bit for bit those that the quillmar console
// tool gives for the same floats and settings.
#include <cstdint>
#include <vector>

#include "quillmar/denoise.h"

namespace quillmar {

struct Options {
  int iterations = 5;   // sweeps per grid level
  float c_cost = 1.0f;  // smoothness slope
  float d_cost = 4.0f;  // smoothness truncation
  int threads = 0;      // 0: one per core
};

// costs: width*height*labels floats at (y*width + x)*labels + k; bounds:
// width*height floats or null (a pixel's strength s scales the messages it
// sends by 1 - s). Returns width*height labels, row-major.
//
// Prints nothing. Throws std::invalid_argument naming the argument when a
// size is below 1, labels is above 256 or costs is null, and std::bad_alloc
// before anything large is allocated when the problem does not fit in the
// memory this process may use. Safe to call from several threads at once;
// the calls share one worker pool, and each call's threads option applies
// to that call alone.
std::vector<std::uint8_t> solveLabels(const float* costs, int width, int height, int labels,
                                      const Options& options, const float* bounds = nullptr);

}  // namespace quillmar
