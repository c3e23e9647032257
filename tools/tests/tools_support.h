/* Helpers shared by the tool tests: reading pair files and running the
 * built tools. */
#ifndef SLABTOOLS_TEST_SUPPORT_H
#define SLABTOOLS_TEST_SUPPORT_H

#include <sstream>
#include <string>
#include <utility>
#include <vector>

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

#endif
