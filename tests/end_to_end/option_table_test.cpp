// The one option table of the disparity map (stereo/disparity_option_table.h)
// against each path: the flags and defaults of quillmar-costs disparity's
// --help, the fields of the public StereoOptions record, the manual page.
// An option one path has and another lacks fails here unless the table
// says why; Python's keywords are held to it in tests/python/
// test_option_table.py.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "stereo/disparity_option_table.h"
#include "tests/support/costs_tool.h"

namespace quillmar::testing {
namespace {

// Compares disparityOptionTable() with three texts: the help the built tool prints, the
// StereoOptions struct as its header spells it, and the source of the manual page. The first two
// tests collect names from their text, erase each one a table row accounts for and report what is
// left, so a name missing on either side fails. The third checks the rows against each other and
// looks up each command-line flag in the page. Header and page are read below QUILLMAR_SOURCE_DIR,
// so the source tree must be present at run time.
std::string sourceText(const std::string& path) {
  std::ifstream file(std::string(QUILLMAR_SOURCE_DIR) + "/" + path);
  EXPECT_TRUE(file) << path;
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::string flagOf(const DisparityOptionEntry& entry) {
  std::string flag = std::string("--") + entry.keyword;
  for (char& c : flag)
    if (c == '_') c = '-';
  return flag;
}

// Each flag of the help with what follows it on its line ("INT=3").
std::map<std::string, std::string> helpFlags(const std::string& help) {
  std::map<std::string, std::string> flags;
  std::istringstream lines(help);
  // A line indented further than two spaces, or one that starts with a short form such as -h, does
  // not match and is left out of the map.
  const std::regex option("^  (--[a-z-]+)(.*)$");
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_match(line, match, option)) flags[match[1]] = match[2];
  }
  return flags;
}

TEST(OptionTable, IsTheCommandLinesOptionsWithTheirDefaults) {
  WorkFolder folder;
  const ToolRun run = runCosts(folder, "disparity --help");
  ASSERT_EQ(run.status, 0);
  std::map<std::string, std::string> flags = helpFlags(run.out);
  ASSERT_TRUE(flags.erase("--no-bounds")) << "--bounds comes with its negation";
  // The result is not checked because helpFlags leaves --help out when the line begins with its
  // short form.
  flags.erase("--help");
  for (const DisparityOptionEntry& entry : disparityOptionTable()) {
    const std::string flag = flagOf(entry);
    const auto shown = flags.find(flag);
    if (!(entry.paths & kOnCommandLine)) {
      EXPECT_EQ(shown, flags.end()) << flag << " is on the command line but the table says it is not";
      continue;
    }
    ASSERT_NE(shown, flags.end()) << flag << " is in the table but not on the command line";
    // The help shows "TYPE=default" before the description, or no default.
    const std::regex defaulted(std::string(".*=") + entry.flagDefault + "( |$).*");
    // An empty flagDefault demands that no '=' follows the flag. Otherwise the space or line end
    // required after the default keeps a default of 1 from matching a shown 16.
    if (*entry.flagDefault)
      EXPECT_TRUE(std::regex_match(shown->second, defaulted)) << flag << ": " << shown->second;
    else
      EXPECT_EQ(shown->second.find('='), std::string::npos) << flag << ": " << shown->second;
    flags.erase(shown);
  }
  for (const auto& [flag, rest] : flags) ADD_FAILURE() << flag << " is on the command line but not in the table";
}

TEST(OptionTable, IsTheRecordsFields) {
  const std::string header = sourceText("library/include/quillmar/stereo.h");
  const std::size_t start = header.find("struct StereoOptions {");
  ASSERT_NE(start, std::string::npos);
  const std::string body = header.substr(start, header.find("};", start) - start);
  std::set<std::string> fields;
  // A field is found when it has its own line, two spaces of indent, a type of letters and colons,
  // and an initializer: "  int labels = 4;" yields labels.
  const std::regex field("\\n  [A-Za-z:]+ ([a-zA-Z]+) = ");
  for (std::sregex_iterator it(body.begin(), body.end(), field), end; it != end; ++it) fields.insert((*it)[1]);
  // If the header's layout stops matching the expression, the test ends here and prints the
  // struct, before the loop can report row after row.
  ASSERT_GE(fields.size(), 10u) << body;
  for (const DisparityOptionEntry& entry : disparityOptionTable()) {
    if (!(entry.paths & kInRecord)) {
      EXPECT_EQ(entry.field, nullptr) << entry.keyword;
      continue;
    }
    ASSERT_NE(entry.field, nullptr) << entry.keyword;
    // erase returns 0 for a name already taken, so two rows that claim one field fail too.
    EXPECT_TRUE(fields.erase(entry.field)) << entry.field << " is in the table but not in StereoOptions";
  }
  for (const std::string& name : fields) ADD_FAILURE() << name << " is in StereoOptions but not in the table";
}

TEST(OptionTable, SaysWhyAnOptionIsMissingFromAPathAndNamesEachOnceInTheManualPage) {
  const std::string page = sourceText("doc/man/quillmar-costs.1");
  std::set<std::string> keywords;
  for (const DisparityOptionEntry& entry : disparityOptionTable()) {
    EXPECT_TRUE(keywords.insert(entry.keyword).second) << entry.keyword << " twice";
    EXPECT_EQ(entry.paths == kOnEveryPath, entry.whyNotEverywhere == nullptr) << entry.keyword;
    // flagOf would pass a dash through and still give the right flag, so the keyword's own
    // spelling is checked here.
    EXPECT_EQ(std::string(entry.keyword).find('-'), std::string::npos) << entry.keyword;
    if (!(entry.paths & kOnCommandLine)) continue;
    std::string escaped;
    // The page's source writes a dash as backslash and dash, so --bounds is sought as
    // "\-\-bounds".
    for (char c : flagOf(entry)) escaped += c == '-' ? std::string("\\-") : std::string(1, c);
    // The whole flag: "\-\-bounds" is not "\-\-bt".
    bool named = false;
    for (std::size_t at = page.find(escaped); at != std::string::npos && !named; at = page.find(escaped, at + 1)) {
      const std::size_t after = at + escaped.size();
      named = after == page.size() || page[after] == ' ' || page[after] == '\n' || page[after] == '"';
    }
    EXPECT_TRUE(named) << escaped << " is not in quillmar-costs.1";
  }
}

}  // namespace
}  // namespace quillmar::testing
