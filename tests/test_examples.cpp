/* The bundled examples give the answers the README promises: a real
 * Rexolite measurement, a coaxial holder, a synthetic plate of known
 * permittivity, two synthetic stacks (a film, a liquid in a cell) and two
 * terahertz dispersion models. */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

/* The node values of an "eps_r.out" (none when it is missing). */
std::vector<std::pair<double, double>> eps_out_nodes(const std::string& path) {
  std::vector<std::pair<double, double>> nodes;
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return nodes;
  double re, im;
  while (fscanf(f, "%le %le", &re, &im) == 2) nodes.push_back({re, im});
  fclose(f);
  return nodes;
}

std::vector<std::pair<double, double>> fit(const std::string& example, const std::string& parm,
                                           const std::string& data) {
  TempDir dir;
  const std::string src = std::string(SLABFIT_SOURCE_DIR) + "/examples/" + example + "/";
  write_file(dir.file(parm), read_file(src + parm));
  write_file(dir.file(data), read_file(src + data));
  const RunResult r = run_program(dir.path(), {parm, data});
  EXPECT_EQ(r.status, 0) << r.err;
  return eps_out_nodes(dir.file("eps_r.out"));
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

/* The coaxial holder (TEM): the 4.74 mm lossy dielectric comes out where
 * the copied data's other methods put it (eps' 6.6 falling to about 5.3,
 * eps'' 0.5-0.95); the 2.00 mm magnetic absorber cannot be fitted by a
 * permittivity alone, and the table flags every node of it as a misfit. */
TEST(Examples, CoaxHolderLossySampleAndTheMagneticOneFlagged) {
  const auto nodes = fit("coax_holder", "lossy_4.74mm.parm", "S21_re_im_4.74mm.txt");
  ASSERT_EQ(nodes.size(), 10u);
  EXPECT_NEAR(nodes[0].first, 6.6, 0.1);
  for (const auto& n : nodes) {
    EXPECT_GT(n.first, 5.2);
    EXPECT_LT(n.first, 6.7);
    EXPECT_LT(n.second, -0.5);
    EXPECT_GT(n.second, -0.95);
  }
  TempDir dir;
  const std::string src = std::string(SLABFIT_SOURCE_DIR) + "/examples/coax_holder/";
  const RunResult r = run_program(dir.path(), {src + "magnetic_2.00mm.parm", src + "S21_re_im_2.00mm.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string table = read_file(dir.file("eps_r.csv"));
  size_t lines = 0, flagged = 0;
  for (size_t p = table.find('\n'); p != std::string::npos && p + 1 < table.size(); p = table.find('\n', p + 1)) {
    const std::string row = table.substr(p + 1, table.find('\n', p + 1) - p - 1);
    lines++;
    /* The quality words are the ninth column. */
    size_t at = 0;
    for (int k = 0; k < 8 && at != std::string::npos; k++) at = row.find(',', at) + 1;
    if (row.compare(at, 1, ",") != 0 && row.find("misfit", at) != std::string::npos) flagged++;
  }
  EXPECT_EQ(lines, 10u);
  EXPECT_EQ(flagged, 10u);
  EXPECT_NE(r.err.find("Warning: band node 0"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Warning: the model does not describe the data at 10 of 10 nodes"), std::string::npos)
      << r.err;
}

/* The known-layer stacks (examples/stacks/, data from the independent
 * transfer-matrix generator tools/stack_tm.py, truth beside them): the
 * film's thickness interval holds its 12 um and its eps comes back at every
 * node; the liquid's eps between the cell's windows too, the two lowest
 * nodes within what straight lines between nodes make of a Debye curve
 * that bends most there. */
std::vector<std::vector<double>> truth_rows(const std::string& path) {
  std::vector<std::vector<double>> rows;
  const std::string t = read_file(path);
  for (size_t p = t.find('\n'); p != std::string::npos && p + 1 < t.size(); p = t.find('\n', p + 1)) {
    double f, a, b;
    if (sscanf(t.c_str() + p + 1, "%lf,%lf,%lf", &f, &a, &b) == 3) rows.push_back({f, a, b});
  }
  return rows;
}

TEST(Examples, StackFilmOnSiliconGivesItsThicknessAndEpsBack) {
  TempDir dir;
  const std::string src = std::string(SLABFIT_SOURCE_DIR) + "/examples/stacks/";
  const RunResult r = run_program(dir.path(), {src + "film.parm", src + "film_S21.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  double d = 0, lo = 0, hi = 0;
  const size_t at = r.err.find("Thickness: ");
  ASSERT_NE(at, std::string::npos) << r.err;
  ASSERT_EQ(sscanf(r.err.c_str() + at, "Thickness: %lf m (68 %% interval %lf to %lf m)", &d, &lo, &hi), 3);
  EXPECT_LE(lo, 12e-6);
  EXPECT_GE(hi, 12e-6);
  EXPECT_NEAR(d, 12e-6, 0.3e-6);
  const auto truth = truth_rows(src + "film_truth.csv");
  const auto nodes = eps_out_nodes(dir.file("eps_r.out"));
  ASSERT_EQ(nodes.size(), truth.size());
  for (size_t k = 0; k < nodes.size(); k++) {
    EXPECT_NEAR(nodes[k].first, truth[k][1], 0.03) << k;
    EXPECT_NEAR(-nodes[k].second / truth[k][2], 1.0, 0.15) << k;
  }
}

TEST(Examples, StackLiquidInACellGivesTheLiquidBack) {
  TempDir dir;
  const std::string src = std::string(SLABFIT_SOURCE_DIR) + "/examples/stacks/";
  /* The windows' eps(f) file is named relative to the run's directory. */
  write_file(dir.file("silica.txt"), read_file(src + "silica.txt"));
  write_file(dir.file("cell.parm"), read_file(src + "cell.parm"));
  const RunResult r = run_program(dir.path(), {"cell.parm", src + "cell_S21.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto truth = truth_rows(src + "cell_truth.csv");
  const auto got = eps_out_nodes(dir.file("eps_r.out"));
  ASSERT_EQ(got.size(), truth.size());
  for (size_t k = 0; k < got.size(); k++) {
    EXPECT_NEAR(got[k].first, truth[k][1], k < 2 ? 0.12 : 0.03) << k;
    EXPECT_NEAR(-got[k].second / truth[k][2], 1.0, k < 2 ? 0.1 : 0.06) << k;
  }
}

/* The terahertz dispersion-model examples (examples/thz_models/, traces
 * from tools/thz_traces.py's own physics, converted by slabconv --tds with
 * a dark trace's noise): the model is the truth, so the run warns of
 * nothing, and each parameter lies within three of its 68 % half-widths of
 * the value the traces were made with.  Without the side file's noise the
 * zero-padded spectrum's smooth noise would look like a misfit. */
TEST(Examples, ThzModelsGiveTheirTruthWithoutAWarning) {
  const double kPi = 3.14159265358979323846;
  struct row_def {
    const char* name;
    std::vector<std::pair<const char*, double>> truth;
  };
  const std::vector<row_def> rows = {
      {"debye", {{"eps_inf", 2.2}, {"delta", 1.5}, {"tau", 1 / (2 * kPi * 0.5e12)}}},
      {"lorentz", {{"eps_inf", 3.0}, {"delta", 0.3}, {"f0", 1.0e12}, {"gamma", 0.15e12}}},
  };
  const std::string src = std::string(SLABFIT_SOURCE_DIR) + "/examples/thz_models/";
  for (const row_def& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const RunResult r =
        run_program(dir.path(), {src + row.name + ".parm", src + row.name + "_H.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;
    const std::string csv = read_file(dir.file("model.csv"));
    size_t at = csv.find('\n');
    for (const auto& t : row.truth) {
      ASSERT_NE(at, std::string::npos) << csv;
      char name[32];
      double v, lo, hi;
      ASSERT_EQ(sscanf(csv.c_str() + at + 1, "%31[^,],%lf,%lf,%lf", name, &v, &lo, &hi), 4) << csv;
      EXPECT_STREQ(name, t.first);
      EXPECT_NEAR(v, t.second, 1.5 * (hi - lo)) << name;
      at = csv.find('\n', at + 1);
    }
  }
}

}  // namespace
