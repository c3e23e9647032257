/* The bundled examples give the answers the README promises: a real
 * Rexolite measurement and a synthetic plate of known permittivity. */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

std::vector<std::pair<double, double>> fit(const std::string& example, const std::string& parm,
                                           const std::string& data) {
  TempDir dir;
  const std::string src = std::string(SLABFIT_SOURCE_DIR) + "/examples/" + example + "/";
  write_file(dir.file(parm), read_file(src + parm));
  write_file(dir.file(data), read_file(src + data));
  const RunResult r = run_program(dir.path(), {parm, data});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::pair<double, double>> nodes;
  FILE* f = fopen(dir.file("eps_r.out").c_str(), "r");
  if (!f) return nodes;
  double re, im;
  while (fscanf(f, "%le %le", &re, &im) == 2) nodes.push_back({re, im});
  fclose(f);
  return nodes;
}

TEST(Examples, RexoliteAirLine) {
  const auto nodes = fit("rexolite", "rexolite.parm", "S21_re_im.txt");
  ASSERT_EQ(nodes.size(), 9u);
  for (const auto& n : nodes) {
    /* Apparent eps' of the sample with its air gap, and a low loss. */
    EXPECT_GT(n.first, 2.46);
    EXPECT_LT(n.first, 2.49);
    EXPECT_LT(n.second, 0.0);
    EXPECT_GT(n.second, -0.005);
  }
}

TEST(Examples, SyntheticPlateGivesItsMaterialBack) {
  const auto nodes = fit("synthetic", "plate.parm", "plate_S21.txt");
  ASSERT_EQ(nodes.size(), 5u);
  const double truth_re[] = {4.60, 4.50, 4.40, 4.30, 4.20};
  const double truth_im[] = {-0.090, -0.082, -0.075, -0.068, -0.062};
  for (int k = 0; k < 5; k++) {
    EXPECT_NEAR(nodes[k].first, truth_re[k], 0.0101) << k;   /* one grid step */
    EXPECT_NEAR(nodes[k].second / truth_im[k], 1.0, 0.08) << k; /* about two loss steps */
  }
}

}  // namespace
