/*
 * Decides whether a table's data costs and the two costs in its settings are small enough to sum,
 * and words the refusal for the user. The caller passes the options text in, so the same check
 * serves commands whose options differ; an empty result means go ahead.
 */
#include "tools/quillmar-costs/cost_range.h"

#include <cmath>
#include <cstdio>

namespace quillmar {
namespace {

bool inRange(float value) { return std::isfinite(value) && !beyondMeaningfulCost(value); }

std::string numberText(float value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(value));
  return text;
}

}  // namespace

std::string costRangeProblem(const std::vector<float>& dataCosts, const RunSettings& settings,
                             const std::string& options) {
  float largest = 0.0f;
  bool costsInRange = true;
  for (float cost : dataCosts) {
    // The verdict stays false once one cost fails. It is kept apart from largest, which only feeds
    // the message: costs 3, -7 and 5 give 7.
    if (!inRange(cost)) costsInRange = false;
    if (!(std::fabs(cost) <= largest)) largest = std::fabs(cost);  // takes inf and nan too
  }
  if (costsInRange && inRange(settings.c_cost) && inRange(settings.d_cost)) return std::string();
  return options + " give data costs up to " + numberText(largest) + ", c_cost " + numberText(settings.c_cost) +
         " and d_cost " + numberText(settings.d_cost) +
         "; quillmar's sums of costs mean something only while each of these is at most 1e30: choose a smaller "
         "--weight or --truncate";
}

std::string costOptionsText(float weight, float truncate) {
  // Two %g numbers take at most 12 characters each, so the text fits with room to spare.
  char text[96];
  std::snprintf(text, sizeof text, "--weight %g and --truncate %g", static_cast<double>(weight),
                static_cast<double>(truncate));
  return text;
}

}  // namespace quillmar
