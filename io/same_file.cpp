/*
 * Decides whether two paths lead to one file, by asking the file system first and comparing path
 * text only when stat fails for both. stat follows links, so a link and its target match.
 */
#include "io/same_file.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

namespace quillmar {
namespace {

// The absolute path with every link of the part that exists resolved.
std::filesystem::path resolved(const std::string& path) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  // Errors come back in the code, not as exceptions; the fallback tidies text only, so "a/../b"
  // still equals "b".
  if (error) return std::filesystem::path(path).lexically_normal();
  std::filesystem::path out = std::filesystem::weakly_canonical(absolute, error);
  return error ? absolute.lexically_normal() : out;
}

}  // namespace

bool sameFile(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  struct stat first {
  }, second{};
  const bool firstExists = stat(a.c_str(), &first) == 0;
  const bool secondExists = stat(b.c_str(), &second) == 0;
  if (firstExists && secondExists) {
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino && S_ISREG(first.st_mode);
  }
  if (firstExists || secondExists) return false;
  return resolved(a) == resolved(b);
}

}  // namespace quillmar
