#pragma once
// Quillmar as a library: coarse-to-fine min-sum belief propagation on a
// W x H grid of L labels, with a data cost per pixel and label and the
// truncated-linear smoothness cost min(c_cost * |a - b|, d_cost) (or the
// truncated-quadratic one, Options::smoothness) between 4-neighbours. The
// labels are bit for bit those that the quillmar console tool gives for the
// same floats and settings.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quillmar/stereo.h"
#include "quillmar/version.h"
#include "quillmar/denoise.h"

namespace quillmar {

// The smoothness cost between the labels a and b of 4-neighbours.
enum class SmoothnessFunction {
  linear,     // min(c_cost * |a - b|, d_cost)
  quadratic,  // min(c_cost * (a - b)^2, d_cost)
};

struct Options {
  // Sweeps per grid level. 0 or less sweeps nothing: each pixel takes the
  // label of its least data cost (the highest of equal ones), and the stop
  // check of the stoppable solveLabels is never asked.
  int iterations = 5;
  float c_cost = 1.0f;  // smoothness slope (linear) or factor (quadratic)
  float d_cost = 4.0f;  // smoothness truncation
  int threads = 0;      // 0 to 256 (the worker pool's most); 0: one per core
  SmoothnessFunction smoothness = SmoothnessFunction::linear;
};

// What is wrong with options, as a sentence naming the field ("c_cost must
// be a finite number of at least 0, not nan"); empty when nothing is. The
// check that solveLabels, solveLabelsWithBeliefs and Solver make of their
// options, for callers that want to refuse them before a call.
std::string validate(const Options& options);

// costs: width*height*labels floats at (y*width + x)*labels + k; bounds:
// width*height floats or null (a pixel's strength s scales the messages it
// sends by 1 - s; strengths outside 0..1 are not refused and scale by
// 1 - s all the same, where the console tool warns of them). Returns
// width*height labels, row-major. With the
// quadratic smoothness the cost between neighbours is
// min(c_cost * (a - b)^2, d_cost) instead.
//
// Prints nothing. Throws std::invalid_argument naming the argument when a
// size is below 1, labels is above 256, costs is null, costs or bounds hold
// a NaN (the message names the first one's index), or c_cost or d_cost is
// NaN, infinite or negative, the smoothness is neither of its values, or
// threads is outside 0..256 (validate's faults); and std::bad_alloc before anything large is
// allocated when the problem does not fit in the memory this process may
// use: the lowest of the machine's memory, what its control groups leave
// besides what they use already, and what its address-space limit leaves.
// Safe to call from several threads at once; the calls share one worker
// pool, and each call's threads option applies to that call alone. Also
// safe in a child made by fork(), which starts a pool of its own.
std::vector<std::uint8_t> solveLabels(const float* costs, int width, int height, int labels,
                                      const Options& options, const float* bounds = nullptr);

// The same, stoppable: stopRequested is called on the calling thread before
// every pass of sweeps (a pass is one sweep over a large level, a few over a
// small one) and may stop the call by returning true. A stopped call returns
// an empty vector (never a result of its own: a solved call returns
// width*height labels), throws nothing on account of the stop and leaves no
// memory behind. A call that is not stopped returns the very labels of the
// call above; an empty stopRequested is never called. Exceptions thrown by
// stopRequested pass to the caller, likewise with nothing left behind.
std::vector<std::uint8_t> solveLabels(const float* costs, int width, int height, int labels,
                                      const Options& options, const float* bounds,
                                      const std::function<bool()>& stopRequested);

// A workspace kept between problems: it holds the solver's memory after a
// call and reuses it for the next problem of the same or a smaller size
// (width * height * labels, with or without bounds), so that a call after
// the first finds its memory already provided by the system. A larger
// problem replaces the memory with memory of its size. The labels are those
// of the free solveLabels, bit for bit. One call at a time per Solver; use
// one Solver per thread to solve on several threads at once.
struct Solver {
  Solver();
  ~Solver();
  Solver(Solver&&) noexcept;
  Solver& operator=(Solver&&) noexcept;
  Solver(const Solver&) = delete;
  Solver& operator=(const Solver&) = delete;

  // As the free solveLabels, with the same checks and exceptions.
  std::vector<std::uint8_t> solveLabels(const float* costs, int width, int height, int labels,
                                        const Options& options, const float* bounds = nullptr);

  // Bytes of memory the workspace holds now.
  std::uint64_t heldBytes() const;
  // Gives the memory back to the system; the next call obtains it anew.
  void release();

  struct Memory;  // the solver's own record, kept out of this header
  std::unique_ptr<Memory> memory;
};

}  // namespace quillmar
