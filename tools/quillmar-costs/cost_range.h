#pragma once
// The range in which quillmar's sums of costs stay meaningful.
#include <string>
#include <vector>

#include "settings/settings_writer.h"
#include "solver/cost_bound.h"

namespace quillmar {

// Empty when every value of dataCosts and the settings' c_cost and d_cost
// are finite and at most kLargestMeaningfulCost; otherwise what is out of
// range, as a sentence for the user that ends with what to change.
std::string costRangeProblem(const std::vector<float>& dataCosts, const RunSettings& settings,
                             const std::string& options);

// The options that set the size of the costs, as a message names them:
// "--weight S and --truncate T".
std::string costOptionsText(float weight, float truncate);

}  // namespace quillmar
