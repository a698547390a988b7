#pragma once
// Whether two paths name one file, for outputs that must not overwrite an
// input of the run or each other.
#include <string>

namespace quillmar {

// True when both paths name the same file: the same device and inode where
// both exist, the same resolved path where neither does. Devices and pipes
// are written through, never replaced, so they never count as shared. Empty
// paths name nothing.
bool sameFile(const std::string& a, const std::string& b);

}  // namespace quillmar
