/* Honest answers: the likely mistakes that a run tells at the default
 * report level, and the misfit flag of a model that does not describe the
 * sample, on the bundled examples (as the tools make their data) and on
 * samples made to break the model. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"
#include "tools_support.h"

namespace {

const std::string kExamples = std::string(SLABFIT_SOURCE_DIR) + "/examples/";

/* The quality words of every row of a result table (its ninth column). */
std::vector<std::string> quality_words(const std::string& table) {
  std::vector<std::string> words;
  std::istringstream in(table);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::vector<std::string> field;
    std::istringstream l(line);
    for (std::string x; std::getline(l, x, ',');) field.push_back(x);
    words.push_back(field.size() > 8 ? field[8] : "?");
  }
  return words;
}

/* Every eps'' lower bound of a result table (its seventh column). */
std::vector<double> loss_lows(const std::string& table) {
  std::vector<double> v;
  std::istringstream in(table);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    double x[7];
    if (sscanf(line.c_str(), "%lf,%lf,%lf,%lf,%lf,%lf,%lf", &x[0], &x[1], &x[2], &x[3], &x[4], &x[5], &x[6]) == 7)
      v.push_back(x[6]);
  }
  return v;
}

std::string pairs_text(const std::vector<std::complex<double>>& s) {
  std::string t;
  for (const auto& v : s) {
    char b[64];
    snprintf(b, sizeof b, "%.9e %.9e\n", v.real(), v.imag());
    t += b;
  }
  return t;
}

/* A slab of known permittivity, fitted at the default report level: the
 * run's messages are only the ones a test looks for.  The grid reaches far
 * below the glass's eps', where a wrong thru takes the fit. */
const std::string kGlass =
    "d 0.003\nspread 0\nord 10\neps_real 1 12 1101 0\neps_imag 0.001 1 61 1\n"
    "f 2e9 18e9 401\nband 2e9 18e9 5 0\niter 3\n";
/* The same with a coarse grid around the glass, for the many short runs. */
const std::string kGlassSmall =
    "d 0.003\nspread 0\nord 10\neps_real 6 7 21 0\neps_imag 0.01 0.1 10 1\n"
    "f 2e9 18e9 401\nband 2e9 18e9 5 0\niter 1\n";

/* ---------------------------------------------------------- likely mistakes */

/* The glass's S21 on kGlassSmall's grid, with a little noise. */
std::string glass_data() {
  sim_def* sim = new sim_def;
  load_parms(kGlassSmall, sim);
  const std::string data = synth_S_text(sim, {Cplx(6.45f, -0.05f)}, 0.002, 4);
  delete sim;
  return data;
}

TEST(Mistakes, EachIsToldAtTheDefaultLevelAndTheRunGoesOn) {
  TempDir dir;
  const std::string data = glass_data();
  write_file(dir.file("s.txt"), data);
  const struct {
    const char* what;
    std::string extra, warning;
  } cases[] = {
      {"a gain sweep", "eps_imag -0.1 0.1 21 0\n",
       "Warning: eps_imag holds losses as positive numbers; negative values are gain.\n"},
      {"a gain end", "eps_imag 0.1 -0.01 12 0\n",
       "Warning: eps_imag holds losses as positive numbers; negative values are gain.\n"},
      {"losses from 0", "eps_imag 0 0.1 11 0\n", ""},
      {"millimetres", "d 3\n", "Warning: the thickness is 3 m; lengths are in metres.\n"},
      {"half a metre", "d 0.5\n", "Warning: the thickness is 0.5 m; lengths are in metres.\n"},
      {"just below", "d 0.4999\n", ""},
      {"a sweep's end", "d_sweep 0.002 0.6 3\n", "Warning: the thickness is 0.6 m; lengths are in metres.\n"},
      {"a sweep of millimetres", "d_sweep 2 4 3\n", "Warning: the thickness is 2 m; lengths are in metres.\n"},
      {"a sweep overrides d", "d 7\nd_sweep 0.0029 0.0031 3\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    /* The warning, once and first; the run is written as it is without
     * the warning (log 0 shows nothing). */
    write_file(dir.file("p.parm"), kGlassSmall + c.extra);
    const RunResult r = run_program(dir.path(), {"p.parm", "s.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.compare(0, c.warning.size(), c.warning), 0) << r.err;
    if (!c.warning.empty()) EXPECT_EQ(r.err.find(c.warning, 1), std::string::npos) << r.err;
    /* (A wrong thickness fits badly too: its misfit may follow.) */
    if (c.warning.empty())
      for (const char* w : {"negative values are gain", "lengths are in metres"})
        EXPECT_EQ(r.err.find(w), std::string::npos) << r.err;
    const std::string out = read_file(dir.file("eps_r.out"));
    write_file(dir.file("p.parm"), kGlassSmall + c.extra + "log 0\n");
    const RunResult quiet = run_program(dir.path(), {"p.parm", "s.txt"});
    ASSERT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(read_file(dir.file("eps_r.out")), out);
  }
}

TEST(Mistakes, MorePairsThanTheFLineAsksForAreToldAndNotRead) {
  /* The commonest slip: a file of 401 pairs with an f line of 200.  The
   * run reads the first 200, as it did, and says so; the same file cut to
   * 200 pairs gives the same result without a word. */
  TempDir dir;
  const std::string data = glass_data();
  std::string head;
  for (size_t at = 0, n = 0; n < 200; n++) {
    const size_t e = data.find('\n', at);
    head += data.substr(at, e + 1 - at);
    at = e + 1;
  }
  std::string glass200 = kGlassSmall;
  glass200.replace(glass200.find("f 2e9 18e9 401"), 14, "f 2e9 10e9 200");
  glass200.replace(glass200.find("band 2e9 18e9"), 13, "band 2e9 10e9");
  write_file(dir.file("p.parm"), glass200 + "log 0\n");
  write_file(dir.file("cut.txt"), head);
  ASSERT_EQ(run_program(dir.path(), {"p.parm", "cut.txt"}).status, 0);
  const std::string want = read_file(dir.file("eps_r.out"));
  write_file(dir.file("p.parm"), glass200);
  const struct {
    const char* name;
    std::string text;
    bool warns;
  } files[] = {{"all.txt", data, true},
               {"cut.txt", head, false},
               {"one_more.txt", head + "0.5 -0.5\n", true},
               {"half_more.txt", head + "0.5\n", false},
               {"words_after.txt", head + "end of data\n", false}};
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    write_file(dir.file(f.name), f.text);
    const RunResult r = run_program(dir.path(), {"p.parm", f.name});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, f.warns ? "Warning: '" + std::string(f.name) +
                                   "' holds more than 200 value pairs; only the first 200 are read (check the f line).\n"
                             : std::string());
    EXPECT_EQ(read_file(dir.file("eps_r.out")), want);
  }
}

/* ------------------------------------------------------ the bundled examples */

/* Runs an example's parameter file (with extra lines) on a data file in
 * dir: the status, the log and the result table. */
struct ExampleRun {
  RunResult r;
  std::string table;
};

ExampleRun run_example(const TempDir& dir, const std::string& parm, const std::string& data,
                       const std::string& extra) {
  write_file(dir.file("p.parm"), read_file(kExamples + parm) + "\n" + extra);
  ExampleRun e;
  e.r = run_program(dir.path(), {"p.parm", data});
  e.table = file_exists(dir.file("eps_r.csv")) ? read_file(dir.file("eps_r.csv")) : "";
  return e;
}

/* Every bundled example but the magnetic sample, at the default report
 * level with the table: not one warning, no misfit, no loss interval
 * below 0.  The data as the examples' own instructions make them: the
 * pair files, slabconv for the Touchstone and time-domain files, slabsim
 * for the synthetic THz slab. */
TEST(Examples, NoWarningOnAnyBundledExample) {
  TempDir dir;
  const std::string ts = kExamples + "touchstone/";
  ASSERT_EQ(slabconv(dir, {"--thru", ts + "AIR_d1_0_d2_0_delta_165.S2P", "--thickness", "0.002", "--cutoff",
                           "6.557e9", ts + "FR4_d1_82_d2_81_delta_2.S2P", "fr4.txt"})
                .status,
            0);
  ASSERT_EQ(slabconv(dir, {"--thru", ts + "AIR_d1_0_d2_0_delta_165.S2P", "--thickness", "0.0014", "--cutoff",
                           "6.557e9", ts + "TPU_d1_82_d2_81.6_delta_1.4.S2P", "tpu.txt"})
                .status,
            0);
  ASSERT_EQ(slabconv(dir, {"--thru", ts + "freespace_thru.s2p", "--thickness", "0.005", ts + "freespace_sample.s2p",
                           "free.txt"})
                .status,
            0);
  const std::string thz = kExamples + "thz_500um/";
  ASSERT_EQ(slabconv(dir, {"--tds", thz + "reference.txt", thz + "sample.txt", "--time-unit", "um", "--fmin",
                           "0.2e12", "--fmax", "1.5e12", "thz500.txt"})
                .status,
            0);
  const RunResult h = slabsim(dir, {"--noise", "0.002", kExamples + "thz/slab.parm", kExamples + "thz/truth.eps"});
  ASSERT_EQ(h.status, 0) << h.err;
  write_file(dir.file("thz.txt"), h.out);
  const struct {
    const char *parm, *data;
  } ex[] = {{"rexolite/rexolite.parm", "rexolite/S21_re_im.txt"},
            {"synthetic/plate.parm", "synthetic/plate_S21.txt"},
            {"coax_holder/lossy_4.74mm.parm", "coax_holder/S21_re_im_4.74mm.txt"},
            {"touchstone/fr4_waveguide.parm", "fr4.txt"},
            {"touchstone/tpu_waveguide.parm", "tpu.txt"},
            {"touchstone/freespace.parm", "free.txt"},
            {"thz/slab.parm", "thz.txt"},
            {"thz/sweep.parm", "thz.txt"},
            {"thz_500um/sweep.parm", "thz500.txt"}};
  for (const auto& e : ex) {
    SCOPED_TRACE(e.parm);
    const std::string data = file_exists(dir.file(e.data)) ? dir.file(e.data) : kExamples + e.data;
    const ExampleRun run = run_example(dir, e.parm, data, "table 1\nlog 1\n");
    ASSERT_EQ(run.r.status, 0) << run.r.err;
    EXPECT_EQ(run.r.err, "");
    for (const std::string& w : quality_words(run.table)) EXPECT_EQ(w.find("misfit"), std::string::npos) << w;
    for (double lo : loss_lows(run.table)) EXPECT_GE(lo, 0.0);
  }
}

/* ------------------------------------------------------------------ misfit */

/* The magnetic absorber (mu not 1): a permittivity-only model cannot
 * describe it.  As bundled its answer also hits the grid's edges; widened
 * so that the upper nodes come back inside the grid (eps' 27 to 18.5), it
 * is still flagged at every node, and told once at every report level. */
TEST(Misfit, TheMagneticSampleIsNotDescribedAtAnyNode) {
  TempDir dir;
  const std::string data = kExamples + "coax_holder/S21_re_im_2.00mm.txt";
  for (const std::string widen : {"", "eps_real 1 60 591 0\neps_imag 1e-3 40 200 1\n"}) {
    SCOPED_TRACE(widen);
    const ExampleRun run = run_example(dir, "coax_holder/magnetic_2.00mm.parm", data, widen + "log 1\n");
    ASSERT_EQ(run.r.status, 0) << run.r.err;
    const std::string head = "Warning: the model does not describe the data at 10 of 10 nodes (RMS misfit ";
    EXPECT_EQ(run.r.err.compare(0, head.size(), head), 0) << run.r.err;
    EXPECT_EQ(std::count(run.r.err.begin(), run.r.err.end(), '\n'), 1) << run.r.err;
    const std::vector<std::string> words = quality_words(run.table);
    ASSERT_EQ(words.size(), 10u);
    for (const std::string& w : words) EXPECT_NE(w.find("misfit"), std::string::npos) << w;
    /* Without the table the run says the same. */
    const ExampleRun bare = run_example(dir, "coax_holder/magnetic_2.00mm.parm", data, widen + "table 0\nlog 1\n");
    EXPECT_EQ(bare.r.err, run.r.err);
  }
}

/* Glass (6.45 - j0.05, 3 mm) normalised by a thru of the wrong length:
 * the data carry an extra phase exp(+j 2 pi f delta / c) that no slab
 * explains.  The fit still finds some eps' (2.5 to 5 where the glass is
 * 6.45), and every node is flagged; the same data with the right thru are
 * not. */
TEST(Misfit, AThruOfTheWrongLengthIsNotDescribed) {
  TempDir dir;
  write_file(dir.file("p.parm"), kGlass);
  write_file(dir.file("glass.eps"), "6.45 -0.05\n");
  const RunResult g = slabsim(dir, {"--noise", "0.002", "--seed", "2", "p.parm", "glass.eps"});
  ASSERT_EQ(g.status, 0) << g.err;
  const std::vector<std::pair<double, double>> s = parse_pairs(g.out);
  ASSERT_EQ(s.size(), 401u);
  write_file(dir.file("p.parm"), kGlass + "table 1\n");
  for (const double delta : {0.0, -0.002, -0.003, 0.002}) {
    SCOPED_TRACE(delta);
    std::vector<std::complex<double>> w(s.size());
    for (size_t i = 0; i < s.size(); i++) {
      const double f = 2e9 + 16e9 * (double)i / 400.0;
      w[i] = std::complex<double>(s[i].first, s[i].second) * std::polar(1.0, -2 * M_PI * f * delta / 299792458.0);
    }
    write_file(dir.file("s.txt"), pairs_text(w));
    const RunResult r = run_program(dir.path(), {"p.parm", "s.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> words = quality_words(read_file(dir.file("eps_r.csv")));
    ASSERT_EQ(words.size(), 5u);
    for (const std::string& word : words) EXPECT_EQ(word.find("misfit") != std::string::npos, delta != 0.0) << word;
    EXPECT_EQ(r.err.empty(), delta == 0.0) << r.err;
    if (delta != 0.0)
      EXPECT_EQ(r.err.rfind("Warning: the model does not describe the data at 5 of 5 nodes (RMS misfit ", 0), 0u)
          << r.err;
  }
}

}  // namespace
