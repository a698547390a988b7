#pragma once
// Runs the built quillmar in a fresh temporary folder, as a user would, and
// captures what it prints.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace quillmar::testing {

struct ToolRun {
  std::string out;  // standard output
  std::string err;  // standard error
  int status = -1;  // exit status, or -1 when the program did not exit normally
};

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// The names of the write-then-rename temporaries left in folder.
inline std::set<std::string> temporariesIn(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".tmp") != std::string::npos) names.insert(name);
  }
  return names;
}

// A temporary working folder, removed with everything in it at the end.
struct WorkFolder {
  std::filesystem::path path;
  WorkFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillmar-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    path = pattern;
  }
  ~WorkFolder() {
    std::error_code ignored;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path, ignored);
  }
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;

  std::filesystem::path operator/(const std::string& name) const { return path / name; }
  void write(const std::string& name, const std::string& bytes) const { writeFile(path / name, bytes); }
  std::string read(const std::string& name) const { return readFile(path / name); }
  bool exists(const std::string& name) const { return std::filesystem::exists(path / name); }

  // Runs program (the tool by default) with its working directory here.
  ToolRun run(const std::string& program = QUILLMAR_BINARY, const std::string& arguments = "") const {
    ToolRun result;
    std::string outFile = (path / ".stdout").string(), errFile = (path / ".stderr").string();
    std::string command = "cd '" + path.string() + "' && '" + program + "' " + arguments + " >'" +
                          outFile + "' 2>'" + errFile + "' </dev/null";
    int raw = std::system(command.c_str());
    if (raw != -1 && WIFEXITED(raw)) result.status = WEXITSTATUS(raw);
    result.out = readFile(outFile);
    result.err = readFile(errFile);
    std::filesystem::remove(outFile);
    std::filesystem::remove(errFile);
    return result;
  }
};

// The address sanitizer reserves far more address space than any ulimit -v
// a memory test sets, so such tests cannot run under it.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kUnderAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kUnderAddressSanitizer = true;
#else
inline constexpr bool kUnderAddressSanitizer = false;
#endif
#else
inline constexpr bool kUnderAddressSanitizer = false;
#endif

inline const std::string kBanner = "\n****** BP for low-level vision ******\n";

// The console of a complete run with the given paths and sweep count.
inline std::string completeRunOutput(const std::string& costPath, int sweeps,
                                     const std::string& outTxt, const std::string& outImg) {
  std::string dots = sweeps > 0 ? std::string(sweeps, '.') : std::string();
  std::string text = kBanner + "Reading data cost: " + costPath + "\n" +
                     "Initializing message...\n" + "Computing 4 grid levels, " +
                     std::to_string(sweeps) + " iterations...";
  for (int level = 4; level >= 1; --level) text += "\nLevel " + std::to_string(level) + " " + dots;
  return text + "\nWriting: " + outTxt + ", " + outImg + "\nDone.\n";
}

}  // namespace quillmar::testing
