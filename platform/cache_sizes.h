#pragma once
// The processor's caches, as this machine gives them.
#include <cstdint>

namespace quillmar {

// What one core can keep close: its own level-2 cache and its share of the
// level-3 one, which the cores fill side by side. Read once, from what
// sysfs says of cpu0 (sysconf reports what the processor model has, which
// in a virtual machine can be far more); 512 KiB when nothing says.
std::int64_t coreCacheBytes();

}  // namespace quillmar
