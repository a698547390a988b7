/*
 * Tests width, height and the label count one after another and puts the first failure into words,
 * so a caller needs only to ask whether the text is empty.
 */
#include "settings/problem_size.h"

#include "solver/belief_solver.h"

namespace quillmar {
namespace {

std::string belowOne(const char* name, int value) {
  return std::string(name) + " must be at least 1, not " + std::to_string(value);
}

}  // namespace

std::string problemSizeFault(int width, int height, int labels) {
  if (width < 1) return belowOne("width", width);
  if (height < 1) return belowOne("height", height);
  if (labels < 1) return belowOne("labels", labels);
  if (labels > kMaxLabels)
    return "labels must be at most " + std::to_string(kMaxLabels) + ", not " + std::to_string(labels);
  return {};
}

}  // namespace quillmar
