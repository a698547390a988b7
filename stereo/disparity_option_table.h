#pragma once
// The one list of the disparity map's options as each path names them:
// `quillmar-costs disparity` (kebab-case flags), quillmar.disparity
// (snake_case keywords) and the public StereoOptions record (camelCase
// fields), with the default each shows. The tests check every path
// against it (tests/unit/option_table_test.cpp, tests/python/
// test_option_table.py): an option one path has and another lacks fails
// them unless the table says why.
#include <span>

namespace quillmar {

// Which paths offer an option.
enum DisparityOptionPath : unsigned {
  kOnCommandLine = 1u,
  kInPython = 2u,
  kInRecord = 4u,
  kOnEveryPath = 7u,
};

struct DisparityOptionEntry {
  // Python's keyword; the flag is "--" and the keyword with '-' for '_'
  // (bounds also has --no-bounds).
  const char* keyword;
  const char* field;           // StereoOptions' field; nullptr outside the record
  unsigned paths;              // DisparityOptionPath bits
  const char* flagDefault;     // what --help shows after '=' ("": none shown: required, a flag or per cost)
  const char* pythonDefault;   // repr of Python's default ("": required)
  const char* whyNotEverywhere;  // for an option some path lacks; nullptr otherwise
};

std::span<const DisparityOptionEntry> disparityOptionTable();

}  // namespace quillmar
