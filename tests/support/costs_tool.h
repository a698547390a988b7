#pragma once
// Runs the built quillmar-costs in a work folder, and checks the command
// lines it refuses.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tests/support/run_tool.h"

namespace quillmar::testing {

inline const std::string kCosts = QUILLMAR_COSTS_BINARY;

inline ToolRun runCosts(const WorkFolder& folder, const std::string& arguments) {
  return folder.run(kCosts, arguments);
}

// A command line the tool refuses.
struct ArgumentCase {
  const char* name;
  const char* arguments;
  const char* message;  // part of standard error
};

inline void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.name; }

// Run in folder, the command line fails with its message on standard error,
// prints nothing on standard output and writes no folder out.
inline void expectRefused(const WorkFolder& folder, const ArgumentCase& c) {
  ToolRun run = runCosts(folder, c.arguments);
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_FALSE(folder.exists("out"));
}

}  // namespace quillmar::testing
