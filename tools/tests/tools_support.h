/* Helpers shared by the tool tests: reading pair files and running the
 * built tools. */
#ifndef SLABTOOLS_TEST_SUPPORT_H
#define SLABTOOLS_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "slabfit_version.h"
#include "test_support.h"

/* The numbers of a pair file ("re im" per line, or any white space). */
inline std::vector<std::pair<double, double>> parse_pairs(const std::string& text) {
  std::vector<std::pair<double, double>> v;
  std::istringstream in(text);
  double a, b;
  while (in >> a >> b) v.push_back({a, b});
  return v;
}

inline RunResult slabsim(const TempDir& dir, const std::vector<std::string>& args) {
  return run_program(dir.path(), args, SLABSIM_BIN);
}

inline RunResult slabconv(const TempDir& dir, const std::vector<std::string>& args) {
  return run_program(dir.path(), args, SLABCONV_BIN);
}

/* Help and version of a companion tool: "-h" or "--help" first, whatever
 * follows, writes the help (a "Usage: TOOL" line, then every option), and
 * "--version" the line "TOOL VERSION", both to standard output with status
 * 0 and nothing on standard error. */
inline void expect_help_and_version(const std::string& tool,
                                    RunResult (*run)(const TempDir&, const std::vector<std::string>&),
                                    const std::vector<std::string>& options) {
  TempDir dir;
  const std::vector<std::vector<std::string>> helps = {
      {"--help"}, {"-h"}, {"--help", "a", "b", "c"}, {"-h", "--no-such-option"}};
  for (const auto& args : helps) {
    SCOPED_TRACE(args[0] + " x" + std::to_string(args.size()));
    const RunResult r = run(dir, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("Usage: " + tool + " ", 0), 0u) << r.out;
    for (const std::string& o : options) EXPECT_NE(r.out.find("  " + o + " "), std::string::npos) << o;
  }
  for (const auto& args : std::vector<std::vector<std::string>>{{"--version"}, {"--version", "a", "b"}}) {
    const RunResult r = run(dir, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, tool + " " + SLABFIT_VERSION + "\n");
  }
}

#endif
