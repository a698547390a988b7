#include "io/cost_table.h"

namespace quillmar {

// Placeholder until the reader lands.
void readCostTable(const char*, float*, int, std::int64_t) {}

}  // namespace quillmar
