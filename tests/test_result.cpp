/* Whether an answer can be trusted: a search whose candidates the data
 * cannot tell apart is refused (CPU and GPU mode alike), and a fit reports
 * its result table with intervals and quality flags. */
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <complex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "api/slabfit.h"
#include "fit/eps.h"
#include "model/eps_model.h"
#include "model/synth.h"
#include "test_support.h"

namespace {

/* The bundled synthetic plate (2-18 GHz, 10 mm, five nodes). */
std::string example(const std::string& name) {
  return read_file(std::string(SLABFIT_SOURCE_DIR) + "/examples/" + name);
}

struct PlateRun {
  TempDir dir;
  /* The plate's parameter file with extra lines appended (a later line
   * replaces an earlier one), on the plate's measured data. */
  RunResult run(const std::string& extra) {
    write_file(dir.file("p.parm"), example("synthetic/plate.parm") + extra);
    write_file(dir.file("s.txt"), example("synthetic/plate_S21.txt"));
    return run_program(dir.path(), {"p.parm", "s.txt"});
  }
};

TEST(Discrimination, EveryCandidateAlikeIsRefusedInBothModes) {
  /* A thickness so large that every model is NaN or the same, a port
   * distance so small that the spreading factor wipes out S21, and losses
   * so large that the slab transmits nothing. */
  const char* const extreme[] = {"d 3.4e38\n", "D 1e-38\n", "eps_imag 1e30 3e38 5 1\nd 100\n"};
  for (const char* mode : {"gpu 0\n", "gpu 1\n"}) {
    for (const char* e : extreme) {
      PlateRun p;
      write_file(p.dir.file("eps_r.out"), "kept\n");
      write_file(p.dir.file("eps_r.csv"), "kept\n");
      const RunResult r = p.run(std::string(e) + mode + "table 1\n");
      const std::string what = std::string(e) + mode;
      EXPECT_EQ(r.status, 1) << what;
      /* Refused right after the global search, before its result line. */
      const std::string tail = " \nThe measured data do not distinguish the candidates.\nDone.\n";
      EXPECT_TRUE(r.err.size() > tail.size() &&
                  r.err.compare(r.err.size() - tail.size(), tail.size(), tail) == 0)
          << what << r.err;
      EXPECT_EQ(r.err.find("RMS Error"), std::string::npos) << what;
      EXPECT_EQ(read_file(p.dir.file("eps_r.out")), "kept\n") << what;
      EXPECT_EQ(read_file(p.dir.file("eps_r.csv")), "kept\n") << what;
    }
  }
}

TEST(Discrimination, ALoneCandidateIsStillAnAnswer) {
  /* One candidate has nothing to be distinguished from: the run fits it,
   * as it always has. */
  for (const char* mode : {"gpu 0\n", "gpu 1\n"}) {
    PlateRun p;
    const RunResult r = p.run(std::string("eps_real 4.4 4.4 1 0\neps_imag 0.07 0.07 1 0\n") + mode);
    ASSERT_EQ(r.status, 0) << mode << r.err;
    std::string want;
    for (int k = 0; k < 5; k++) want += eps_out_line(Cplx(4.4f, -0.07f));
    EXPECT_EQ(read_file(p.dir.file("eps_r.out")), want) << mode;
  }
}

/* ------------------------------------------------------------ the table */

const char kHeader[] =
    "frequency_hz,eps_real,eps_loss,tan_delta,eps_real_low,eps_real_high,eps_loss_low,eps_loss_high,"
    "quality,rms_percent";

struct TableRow {
  double f, re, loss, tan, re_lo, re_hi, loss_lo, loss_hi;
  std::string flags;
  double rms_percent;
};

/* The rows of a result table after checking its header and that every
 * row has ten fields; fails the test on a malformed table. */
std::vector<TableRow> read_table(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  std::vector<TableRow> rows;
  EXPECT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, kHeader);
  while (std::getline(in, line)) {
    std::vector<std::string> field;
    std::istringstream l(line);
    std::string x;
    while (std::getline(l, x, ',')) field.push_back(x);
    EXPECT_EQ(field.size(), 10u) << line;
    if (field.size() != 10) break;
    TableRow r;
    double* v[] = {&r.f, &r.re, &r.loss, &r.tan, &r.re_lo, &r.re_hi, &r.loss_lo, &r.loss_hi};
    for (int k = 0; k < 8; k++) {
      char* end = nullptr;
      *v[k] = strtod(field[k].c_str(), &end);
      EXPECT_TRUE(end && *end == '\0' && !field[k].empty()) << line;
    }
    r.flags = field[8];
    char* end = nullptr;
    r.rms_percent = strtod(field[9].c_str(), &end);
    EXPECT_TRUE(end && *end == '\0' && !field[9].empty() && r.rms_percent >= 0) << line;
    rows.push_back(r);
  }
  return rows;
}

std::vector<std::pair<double, double>> read_eps(const std::string& path) {
  std::vector<std::pair<double, double>> v;
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return v;
  double re, im;
  while (fscanf(f, "%le %le", &re, &im) == 2) v.push_back({re, im});
  fclose(f);
  return v;
}

TEST(Table, RowsFollowTheNodesAndTheOutputFile) {
  /* The bundled examples, at log 2: no flag fires, so no warning either. */
  const struct {
    const char *parm, *data;
    Uint n;
  } ex[] = {{"synthetic/plate.parm", "synthetic/plate_S21.txt", 5},
            {"rexolite/rexolite.parm", "rexolite/S21_re_im.txt", 9}};
  for (const auto& e : ex) {
    SCOPED_TRACE(e.parm);
    TempDir dir;
    const std::string parms = example(e.parm) + "table 1\nlog 2\n";
    write_file(dir.file("p.parm"), parms);
    write_file(dir.file("s.txt"), example(e.data));
    const RunResult r = run_program(dir.path(), {"p.parm", "s.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    sim_def* sim = new sim_def;
    load_parms(parms, sim);
    const auto eps = read_eps(dir.file("eps_r.out"));
    std::vector<std::string> out_lines;
    std::istringstream out(read_file(dir.file("eps_r.out")));
    for (std::string l; std::getline(out, l);) out_lines.push_back(l + "\n");
    const auto rows = read_table(read_file(dir.file("eps_r.csv")));
    ASSERT_EQ(rows.size(), e.n);
    ASSERT_EQ(eps.size(), e.n);
    for (Uint k = 0; k < e.n; k++) {
      const TableRow& t = rows[k];
      EXPECT_EQ((Real)t.f, sim->band.vals[k]) << k; /* the band sweep value itself */
      /* The table's nine digits hold the node's float; eps_r.out rounds it. */
      EXPECT_EQ(eps_out_line(Cplx((Real)t.re, -(Real)t.loss)), out_lines[k]) << k;
      EXPECT_NEAR(t.tan, t.loss / t.re, 1e-7 * t.tan) << k;
      EXPECT_LT(t.re_lo, t.re) << k;
      EXPECT_GT(t.re_hi, t.re) << k;
      EXPECT_LT(t.loss_lo, t.loss) << k;
      EXPECT_GT(t.loss_hi, t.loss) << k;
      EXPECT_EQ(t.flags, "") << k;
    }
    delete sim;
  }
}

/* The air-gap correction of a coaxial line.  By hand: D 6, 6.1, 14, 14.3
 * mm give L1 = ln(6.1/6) + ln(14.3/14) = 0.0377315, L2 = ln(14/6.1) =
 * 0.8307686, L3 = ln(14.3/6) = 0.8685001, so eps_meas 2.4 gives
 * 2.4 * 0.8307686 / (0.8685001 - 2.4 * 0.0377315) = 2.5629652; with no
 * gap (D2 = D1, D3 = D4) the map is the identity. */
TEST(Table, CoaxGapCorrectionByHandAndInTheTable) {
  static sim_def sim;
  memset(&sim, 0, sizeof(sim));
  const double g[4] = {6e-3, 6.1e-3, 14e-3, 14.3e-3};
  memcpy(sim.coax_gap, g, sizeof(g));
  EXPECT_NEAR(eps_coax_bulk(&sim, 2.4).real(), 2.5629652, 1e-6);
  const std::complex<double> lossy = eps_coax_bulk(&sim, {2.4, -0.01});
  EXPECT_GT(-lossy.imag(), 0.01); /* the loss is concentrated in the sample as well */
  const double none[4] = {6e-3, 6e-3, 14e-3, 14e-3};
  memcpy(sim.coax_gap, none, sizeof(none));
  EXPECT_NEAR(std::abs(eps_coax_bulk(&sim, {2.4, -0.01}) - std::complex<double>(2.4, -0.01)), 0, 1e-15);

  /* The Rexolite line (D1 6.204, D4 14.288 mm) with 25 um per side: the
   * table reports the bulk material with its mapped intervals, eps_r.out
   * keeps the apparent values the model used. */
  const std::string base = example("rexolite/rexolite.parm") + "table 1\nlog 1\n";
  std::vector<TableRow> rows[2];
  std::string out[2];
  for (int k = 0; k < 2; k++) {
    TempDir dir;
    write_file(dir.file("p.parm"),
               base + (k ? "coax_gap 6.204e-3 6.254e-3 14.238e-3 14.288e-3\n" : ""));
    write_file(dir.file("s.txt"), example("rexolite/S21_re_im.txt"));
    const RunResult r = run_program(dir.path(), {"p.parm", "s.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    out[k] = read_file(dir.file("eps_r.out"));
    rows[k] = read_table(read_file(dir.file("eps_r.csv")));
  }
  EXPECT_EQ(out[0], out[1]);
  ASSERT_EQ(rows[0].size(), rows[1].size());
  sim.coax_gap[0] = 6.204e-3, sim.coax_gap[1] = 6.254e-3, sim.coax_gap[2] = 14.238e-3, sim.coax_gap[3] = 14.288e-3;
  for (size_t n = 1; n < rows[0].size(); n++) {
    const TableRow &a = rows[0][n], &b = rows[1][n];
    const std::complex<double> want = eps_coax_bulk(&sim, {a.re, -a.loss});
    EXPECT_NEAR(b.re, want.real(), 1e-6) << n;
    EXPECT_NEAR(b.loss, -want.imag(), 1e-8) << n;
    EXPECT_NEAR(b.re, 2.530, 0.004) << n; /* the bulk Rexolite, from the apparent 2.478 */
    EXPECT_NEAR(b.re_lo, eps_coax_bulk(&sim, {a.re_lo, -a.loss}).real(), 1e-6) << n;
    EXPECT_NEAR(b.re_hi, eps_coax_bulk(&sim, {a.re_hi, -a.loss}).real(), 1e-6) << n;
    EXPECT_NEAR(b.loss_hi, -eps_coax_bulk(&sim, {a.re, -a.loss_hi}).imag(), 1e-8) << n;
    EXPECT_LT(b.re_lo, b.re);
    EXPECT_GT(b.re_hi, b.re);
    EXPECT_EQ(b.flags, a.flags);
  }
}

/* Near the gaps' pole (here P = L3/L1 = 1.49621: 1, 1.1, 1.2, 1.3 mm) the
 * map is far from linear: with a loss of 0.1 the bulk eps' peaks inside
 * the apparent interval 1.3 ... 1.45 (both ends map below the value), and
 * the bulk eps'' peaks inside a wide loss interval.  Each row's interval
 * must be the span of the map over the apparent interval, sampled finely
 * here, and an apparent interval that reaches P leaves the bulk eps'
 * unbounded above. */
TEST(Table, CoaxGapIntervalsNearThePole) {
  static sim_def sim;
  memset(&sim, 0, sizeof(sim));
  const double g[4] = {1e-3, 1.1e-3, 1.2e-3, 1.3e-3};
  memcpy(sim.coax_gap, g, sizeof(g));
  ASSERT_NEAR(eps_coax_apparent_max(&sim), 1.49621, 1e-5);
  struct {
    double re, loss, re_lo, re_hi, loss_lo, loss_hi;
  } cases[] = {
      {1.4, 0.1, 1.3, 1.45, 0.05, 0.15},   /* eps' turns over inside */
      {1.45, 0.02, 1.44, 1.46, 0.01, 0.2}, /* eps'' turns over inside (at 0.046) */
      {1.0, 0.01, 0.9, 1.1, 0.0, 0.02},    /* far from the pole: the ends */
  };
  typedef std::complex<double> C;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.re);
    fit_node_quality_def q = {};
    q.eps_real_low = c.re_lo, q.eps_real_high = c.re_hi, q.eps_loss_low = c.loss_lo, q.eps_loss_high = c.loss_hi;
    const eps_table_row_def r = eps_table_row(&sim, Cplx((Real)c.re, (Real)-c.loss), q);
    const double a = (Real)c.re, b = -(double)(Real)-c.loss;
    double lo = HUGE_VAL, hi = -HUGE_VAL, llo = HUGE_VAL, lhi = -HUGE_VAL;
    for (int k = 0; k <= 20000; k++) {
      const double t = k / 20000.0;
      const double re = eps_coax_bulk(&sim, C(c.re_lo + t * (c.re_hi - c.re_lo), -b)).real();
      const double loss = -eps_coax_bulk(&sim, C(a, -(c.loss_lo + t * (c.loss_hi - c.loss_lo)))).imag();
      lo = std::min(lo, re), hi = std::max(hi, re), llo = std::min(llo, loss), lhi = std::max(lhi, loss);
    }
    EXPECT_NEAR(r.real_low, lo, 1e-6 * fabs(lo));
    EXPECT_NEAR(r.real_high, hi, 1e-6 * fabs(hi));
    EXPECT_NEAR(r.loss_low, llo, 1e-6 * fabs(llo) + 1e-12);
    EXPECT_NEAR(r.loss_high, lhi, 1e-6 * fabs(lhi));
    EXPECT_TRUE(r.real_low <= r.eps_real && r.eps_real <= r.real_high);
    EXPECT_TRUE(r.loss_low <= r.eps_loss && r.eps_loss <= r.loss_high);
  }
  fit_node_quality_def q = {};
  q.eps_real_low = 1.3, q.eps_real_high = 1.5, q.eps_loss_low = 0.0, q.eps_loss_high = 0.002;
  const eps_table_row_def r = eps_table_row(&sim, Cplx(1.4f, -0.001f), q);
  EXPECT_EQ(r.real_high, HUGE_VAL);
  EXPECT_GT(r.real_low, 0.0);
  EXPECT_LT(r.real_low, r.eps_real);
}

TEST(Table, TableZeroAndNoKeywordChangeNothing) {
  /* The log, the output file and the directory are those of a run without
   * the keyword; "table 1" adds the table and, without flags, nothing else. */
  std::string log0, out0;
  for (const char* extra : {"", "table 0\n", "table 1\n"}) {
    PlateRun p;
    const RunResult r = p.run(extra);
    ASSERT_EQ(r.status, 0) << extra << r.err;
    if (!*extra) {
      log0 = r.err;
      out0 = read_file(p.dir.file("eps_r.out"));
    }
    EXPECT_EQ(r.err, log0) << extra;
    EXPECT_EQ(read_file(p.dir.file("eps_r.out")), out0) << extra;
    EXPECT_EQ(file_exists(p.dir.file("eps_r.csv")), std::string(extra) == "table 1\n") << extra;
  }
}

TEST(Table, ATableThatCannotBeWrittenFailsTheRun) {
  /* The name taken by a directory: the table's own message, status 1, no
   * temporary file left; the run's files go into place together or not at
   * all, so the earlier eps_r.out stays. */
  PlateRun p;
  ASSERT_EQ(mkdir(p.dir.file("eps_r.csv").c_str(), 0755), 0);
  write_file(p.dir.file("eps_r.out"), "earlier\n");
  const RunResult r = p.run("table 1\nlog 1\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Unable to open eps output file 'eps_r.csv'.\n");
  EXPECT_EQ(read_file(p.dir.file("eps_r.out")), "earlier\n");
  const RunResult ls = run_program(p.dir.path(), {"-c", "ls -A"}, "/bin/sh");
  EXPECT_EQ(ls.out, "eps_r.csv\neps_r.out\np.parm\ns.txt\n");
}

TEST(Table, KeywordsAreCheckedAsTheOthers) {
  const struct {
    const char* line;
    const char* message;
  } bad[] = {{"table x\n", "Error parsing table parameter.\n"},
             {"d_sigma mm\n", "Error parsing d_sigma parameter.\n"},
             {"d_sigma -1e-4\n", "Parameter 'd_sigma' must not be negative.\n"},
             {"d_sigma nan\n", "Parameter 'd_sigma' is not a finite number.\n"}};
  for (const auto& b : bad) {
    PlateRun p;
    const RunResult r = p.run(b.line);
    EXPECT_EQ(r.status, 1) << b.line;
    EXPECT_EQ(r.err, b.message) << b.line;
    EXPECT_FALSE(file_exists(p.dir.file("eps_r.csv"))) << b.line;
  }
}

/* ------------------------------------------------------------ intervals */

sim_def g_sim; /* about 2 MB: static */

/* The plate over 6-18 GHz, where every node sees about the same phase
 * sensitivity, on a candidate grid of 0.001 in both eps' and eps'' (half a
 * step is a sixth of the smallest interval or less), wide enough that no
 * noisy fit reaches its ends. */
const char kCalibration[] =
    "d 0.01\nD 0.3\nspread 1\nord 10\n"
    "eps_real 4.15 4.65 501 0\neps_imag 0.025 0.13 106 0\n"
    "f 6e9 18e9 121\nband 6e9 18e9 5 0\niter 4\n";

const std::vector<Cplx> kPlateTruth = {Cplx(4.60f, -0.090f), Cplx(4.50f, -0.082f), Cplx(4.40f, -0.075f),
                                       Cplx(4.30f, -0.068f), Cplx(4.20f, -0.062f)};

slabfit_result fit_quietly(const std::vector<Cplx>& S) {
  slabfit_options opt;
  opt.output = nullptr;
  slabfit_result res;
  log_init(log_quiet);
  EXPECT_TRUE(slabfit_fit(&g_sim, S.data(), &opt, &res));
  return res;
}

TEST(Intervals, TheirModelIsTheFitsModelInDoublePrecision) {
  /* The derivatives are taken of a double-precision copy of the slab
   * model: it must give the fit's S21 to single-precision rounding (the
   * phase of a dense sample is some 26 rad, its float 1e-6 relative), with
   * every spreading type and a dense, lossy material among the cases. */
  for (const char* spread : {"spread 0\n", "spread 1\nD 0.3\n", "spread 2\nD 0.3\n"}) {
    load_parms(std::string("d 0.0125\nord 6\neps_real 2 4 5 0\neps_imag 0.01 0.1 3 1\n"
                           "f 1e9 18e9 9\nband 1e9 18e9 3 0\niter 1\n") + spread, &g_sim);
    for (const Cplx eps : {Cplx(2.5f, -0.01f), Cplx(4.3f, -0.2f), Cplx(30.0f, -5.0f)}) {
      std::vector<Cplx> profile(g_sim.Nf, eps), S(g_sim.Nf);
      get_S_tline(&g_sim, profile.data(), S.data(), 0, g_sim.Nf - 1);
      for (Uint fi = 0; fi < g_sim.Nf; fi++) {
        const std::complex<double> d =
            eps_S21_double(&g_sim, (double)eps_freq(&g_sim, fi), std::complex<double>(eps.real(), eps.imag()),
                           (double)g_sim.d);
        EXPECT_NEAR(std::abs(d - std::complex<double>(S[fi].real(), S[fi].imag())), 0.0, 1e-5 * std::abs(d) + 1e-7)
            << spread << eps.real() << " " << fi;
      }
    }
  }
}

TEST(Intervals, CoverTheTruthAtAbout68PercentOfNodes) {
  /* Synthetic data of a material the nodes represent, complex Gaussian
   * noise of 0.01 per component, 30 fixed seeds: the fraction of nodes
   * whose interval holds the true eps' (and eps'').  Intervals a third or
   * three times as wide, about the same centre, must fall outside the band:
   * that is what the test can tell apart.  The same with "scale_fit 1" on
   * data 5 % too strong: the scale is one more fitted value, traded
   * against the loss; and on a five times denser frequency grid, where
   * the intervals are narrow enough that a centre off by the scale's
   * offset misses (about the optimum with the fit's scale held, eps''
   * held the truth at 7 % of the nodes there). */
  const struct {
    bool scaled;
    const char* grid;
  } cases[] = {{false, ""}, {true, ""}, {true, "f 6e9 18e9 601\n"}};
  for (const auto& cs : cases) {
  const bool scaled = cs.scaled;
  SCOPED_TRACE(std::string(scaled ? "scale_fit 1" : "unscaled") + " " + cs.grid);
  std::string parms = kCalibration;
  if (*cs.grid) parms.replace(parms.find("f 6e9"), strlen("f 6e9 18e9 121\n"), cs.grid);
  load_parms(parms + (scaled ? "scale_fit 1\n" : "") + "threads 4\n", &g_sim);
  const double scale[] = {1.0, 1.0 / 3.0, 3.0};
  int covered[3] = {0, 0, 0}, n = 0;
  for (unsigned seed = 1; seed <= 30; seed++) {
    std::vector<Cplx> S = synth_S(&g_sim, kPlateTruth, 0.01, seed);
    if (scaled)
      for (Cplx& v : S) v = Cplx(1.05f * v.real(), 1.05f * v.imag());
    const slabfit_result res = fit_quietly(S);
    ASSERT_EQ(res.nodes.size(), 5u);
    for (int k = 0; k < 5; k++) {
      const fit_node_quality_def& q = res.nodes[k];
      EXPECT_EQ(q.flags, 0u) << seed << " " << k;
      const double truth[2] = {kPlateTruth[k].real(), -kPlateTruth[k].imag()};
      const double lo[2] = {q.eps_real_low, q.eps_loss_low}, hi[2] = {q.eps_real_high, q.eps_loss_high};
      for (int c = 0; c < 2; c++, n++) {
        const double mid = 0.5 * (lo[c] + hi[c]), half = 0.5 * (hi[c] - lo[c]);
        for (int s = 0; s < 3; s++) covered[s] += fabs(truth[c] - mid) <= half * scale[s];
      }
    }
  }
  const double coverage = (double)covered[0] / n;
  printf("coverage of the 68 %% intervals%s, %u points: %.3f of %d node values\n", scaled ? " (scale_fit 1)" : "",
         (unsigned)g_sim.Nf, coverage, n);
  EXPECT_GE(coverage, 0.55);
  EXPECT_LE(coverage, 0.85);
  EXPECT_LT((double)covered[1] / n, 0.55); /* a third as wide */
  EXPECT_GT((double)covered[2] / n, 0.85); /* three times as wide */
  }
}

TEST(Intervals, ThicknessUncertaintyMovesTheNodesAsARefitWould) {
  /* Noise-free data, so the whole interval is the thickness's share (and
   * half a grid step): its standard uncertainty d_sigma must match the
   * shift of the least-squares nodes when the same data are refitted at
   * d + d_sigma. */
  load_parms(std::string(kCalibration) + "d_sigma 1e-4\n", &g_sim);
  const std::vector<Cplx> S = synth_S(&g_sim, kPlateTruth, 0.0, 1);
  const slabfit_result at_d = fit_quietly(S);
  g_sim.d = 0.0101f;
  g_sim.d_sigma = 0.0f;
  const slabfit_result moved = fit_quietly(S);
  ASSERT_EQ(at_d.nodes.size(), 5u);
  ASSERT_EQ(moved.nodes.size(), 5u);
  for (int k = 1; k < 4; k++) {
    /* A thicker plate needs a smaller eps' for the same delay: about
     * -2 eps' d_sigma / d, 1 % of d moving eps' by 2 %. */
    const double shift = moved.nodes[k].eps_real_ls - at_d.nodes[k].eps_real_ls;
    EXPECT_LT(shift, -0.015 * kPlateTruth[k].real()) << k;
    EXPECT_NEAR(at_d.nodes[k].eps_real_sigma, fabs(shift), 0.15 * fabs(shift)) << k;
  }
}

/* ------------------------------------------- intervals on a real bench */

/* An independent 1D slab: the closed form of the Airy sum,
 * S21 = (1 - G^2) T / (1 - G^2 T^2) with G = (1 - n)/(1 + n) and
 * T = exp(-j k0 n d), of a material linear between the nodes kPlateTruth
 * over 6-18 GHz (401 points).  bench_ripple > 0 adds what a real bench
 * adds and the slab model does not hold: a weak standing wave between an
 * antenna and the sample, S21 (1 + a exp(-j 2 k0 L)), with its amplitude
 * and distance drawn per seed. */
const char kBench[] =
    "d 0.01\nspread 0\nord 10\n"
    "eps_real 4.1 4.7 301 0\neps_imag 0.03 0.12 46 0\n"
    "f 6e9 18e9 401\nband 6e9 18e9 5 0\niter 4\n";

std::vector<std::complex<double>> bench_S21(double ripple, double sigma, unsigned seed) {
  typedef std::complex<double> C;
  const double c0 = 2.998e8, d = 0.01, f0 = 6e9, f1 = 18e9, pi = 3.141592653589793;
  const int nf = 401;
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const double a = ripple * (0.5 + u(gen)), L = 0.03 + 0.05 * u(gen), phase = 2 * pi * u(gen);
  gauss_source noise(seed + 1000u);
  std::vector<C> S(nf);
  for (int i = 0; i < nf; i++) {
    const double f = f0 + (f1 - f0) * i / (nf - 1);
    const double x = (f - f0) / (f1 - f0) * 4.0;
    const int k = std::min(3, (int)x);
    const double t = x - k;
    const C eps = (1 - t) * C(kPlateTruth[k].real(), kPlateTruth[k].imag()) +
                  t * C(kPlateTruth[k + 1].real(), kPlateTruth[k + 1].imag());
    const C n = std::sqrt(eps), G = (1.0 - n) / (1.0 + n);
    const double k0 = 2 * pi * f / c0;
    const C T = std::exp(C(0, -1) * k0 * d * n);
    S[i] = (1.0 - G * G) * T / (1.0 - G * G * T * T);
    S[i] *= 1.0 + a * std::exp(C(0, -2 * k0 * L + phase));
    const double re = noise.next();
    const double im = noise.next();
    S[i] += C(sigma * re, sigma * im);
  }
  return S;
}

std::vector<Cplx> to_float(const std::vector<std::complex<double>>& S) {
  std::vector<Cplx> out;
  for (const auto& v : S) out.push_back(Cplx((Real)v.real(), (Real)v.imag()));
  return out;
}

/* The share of node values (eps' and eps'' of every node of every fit)
 * whose interval holds the truth. */
struct Coverage {
  int held = 0, n = 0;
  void add(const slabfit_result& res) {
    ASSERT_EQ(res.nodes.size(), kPlateTruth.size());
    for (size_t k = 0; k < kPlateTruth.size(); k++) {
      const fit_node_quality_def& q = res.nodes[k];
      held += q.eps_real_low <= kPlateTruth[k].real() && kPlateTruth[k].real() <= q.eps_real_high;
      held += q.eps_loss_low <= -kPlateTruth[k].imag() && -kPlateTruth[k].imag() <= q.eps_loss_high;
      n += 2;
    }
  }
  double share() const { return n ? (double)held / n : 0.0; }
};

TEST(Intervals, HoldTheTruthUnderAStandingWaveTheModelLacks) {
  /* A standing wave of 1 to 3 % in amplitude and little white noise: the
   * residual is the ripple, correlated over neighbouring points, and an
   * interval from independent noise holds the truth at half of the node
   * values (0.50; 0.79 with the correlation counted). */
  load_parms(kBench, &g_sim);
  g_sim.n_threads = 4;
  Coverage c;
  double widen = 0;
  for (unsigned seed = 1; seed <= 20; seed++) {
    const slabfit_result res = fit_quietly(to_float(bench_S21(0.02, 0.001, seed)));
    c.add(res);
    widen += res.interval_sigma / res.noise_sigma / 20;
  }
  printf("coverage under a standing wave: %.3f of %d node values; noise widened %.2fx\n", c.share(), c.n, widen);
  EXPECT_GE(c.share(), 0.50);
  EXPECT_LE(c.share(), 0.85);
  EXPECT_GT(widen, 1.3);
  /* White noise alone: the noise stays the residual's, on this bench and
   * on the bundled plate with the amplitude scale fitted, whose last
   * re-estimate leaves it a little off its joint optimum with the nodes
   * (the model's own shape times that offset is no correlated error). */
  const slabfit_result white = fit_quietly(to_float(bench_S21(0.0, 0.01, 1)));
  EXPECT_LT(white.interval_sigma / white.noise_sigma, 1.15);
  EXPECT_GT(white.interval_sigma / white.noise_sigma, 0.999);
  TempDir dir;
  write_file(dir.file("s.txt"), example("synthetic/plate_S21.txt"));
  load_parms(example("synthetic/plate.parm") + "scale_fit 1\nthreads 4\n", &g_sim);
  Cplx* plate = sim_read_S(dir.file("s.txt").c_str(), &g_sim);
  ASSERT_NE(plate, nullptr);
  const slabfit_result scaled = fit_quietly(std::vector<Cplx>(plate, plate + g_sim.Nf));
  freeHost(plate, 0);
  printf("plate with scale_fit 1: noise widened %.2fx\n", scaled.interval_sigma / scaled.noise_sigma);
  EXPECT_LT(scaled.interval_sigma / scaled.noise_sigma, 1.15);
}

TEST(Intervals, RepeatedScansGiveTheNoiseWhereItIs) {
  /* Four scans whose scatter grows eightfold across the band (0.005 to
   * 0.04 per component): the residual's one variance would make the low
   * nodes' intervals too wide and the high ones' too narrow; the scans'
   * scatter, frequency by frequency, gives each node its own.  The truth
   * inside at 55-85 % overall and at the noisiest node alike. */
  load_parms(kCalibration, &g_sim);
  g_sim.n_threads = 4;
  const std::vector<Cplx> clean = synth_S(&g_sim, kPlateTruth, 0.0, 1);
  const Uint Nf = g_sim.Nf, K = 4;
  Coverage all, top;
  for (unsigned seed = 1; seed <= 20; seed++) {
    gauss_source noise(seed);
    std::vector<std::complex<double>> sum(Nf, 0.0);
    std::vector<double> sum2(Nf, 0.0);
    std::vector<std::vector<std::complex<double>>> scans(K, std::vector<std::complex<double>>(Nf));
    for (Uint k = 0; k < K; k++) {
      for (Uint fi = 0; fi < Nf; fi++) {
        const double sigma = 0.005 * pow(8.0, (double)fi / (Nf - 1));
        const double re = noise.next();
        const double im = noise.next();
        scans[k][fi] = std::complex<double>(clean[fi].real(), clean[fi].imag()) + sigma * std::complex<double>(re, im);
        sum[fi] += scans[k][fi];
      }
    }
    std::vector<Cplx> mean(Nf);
    std::vector<double> var(Nf);
    for (Uint fi = 0; fi < Nf; fi++) {
      const std::complex<double> m = sum[fi] / (double)K;
      double ss = 0;
      for (Uint k = 0; k < K; k++) ss += std::norm(scans[k][fi] - m);
      mean[fi] = Cplx((Real)m.real(), (Real)m.imag());
      var[fi] = ss / (2.0 * (K - 1)) / K;
    }
    slabfit_options opt;
    opt.output = nullptr;
    opt.scan_var = var.data();
    slabfit_result res;
    log_init(log_quiet);
    ASSERT_TRUE(slabfit_fit(&g_sim, mean.data(), &opt, &res));
    all.add(res);
    const fit_node_quality_def& q = res.nodes[4];
    top.held += q.eps_real_low <= kPlateTruth[4].real() && kPlateTruth[4].real() <= q.eps_real_high;
    top.held += q.eps_loss_low <= -kPlateTruth[4].imag() && -kPlateTruth[4].imag() <= q.eps_loss_high;
    top.n += 2;
  }
  printf("coverage with repeated scans: %.3f of %d node values, %.3f at the noisiest node\n", all.share(), all.n,
         top.share());
  EXPECT_GE(all.share(), 0.55);
  EXPECT_LE(all.share(), 0.85);
  EXPECT_GE(top.share(), 0.50);
}

/* ---------------------------------------------------------------- flags */

/* A run built for one flag: its parameters, the material at the nodes
 * (one value: constant), the noise and seed, and each node's flag words. */
struct FlagCase {
  const char* what;
  std::string parms;
  std::vector<Cplx> truth;
  double sigma;
  unsigned seed;
  std::vector<std::string> flags;
};

TEST(Flags, EachFiresOnTheCaseBuiltForIt) {
  const std::string plate = "d 0.01\nD 0.3\nspread 1\nord 10\neps_real 3 6 301 0\neps_imag 0.01 0.3 61 1\n"
                            "f 2e9 18e9 801\nband 2e9 18e9 5 0\niter 3\n";
  const std::vector<FlagCase> cases = {
      /* An answer well outside the grid leaves the edge's model far from
       * the data: a misfit as well. */
      {"eps' above the sweep", plate, {Cplx(6.4f, -0.08f)}, 0.002, 3,
       std::vector<std::string>(5, "edge_real;misfit")},
      {"eps' below the sweep", plate, {Cplx(2.5f, -0.08f)}, 0.002, 3,
       std::vector<std::string>(5, "edge_real;misfit")},
      {"eps'' above the sweep", plate, {Cplx(4.5f, -0.45f)}, 0.002, 3,
       std::vector<std::string>(5, "edge_loss;misfit")},
      {"eps'' below the sweep", plate, {Cplx(4.5f, -0.005f)}, 0.002, 3, std::vector<std::string>(5, "edge_loss")},
      /* A 20 mm plate whose loss rises so fast that S21 sinks into the
       * noise above about 12 GHz: the upper nodes are not determined, and
       * the top one ends at the grid's edge, as such fits do. */
      {"S21 below the noise",
       "d 0.02\nD 0.3\nspread 1\nord 10\neps_real 2 8 121 0\neps_imag 0.01 30 61 1\n"
       "f 2e9 18e9 161\nband 2e9 18e9 5 0\niter 3\n",
       {Cplx(5.0f, -0.3f), Cplx(4.6f, -2.0f), Cplx(4.3f, -4.0f), Cplx(4.1f, -6.0f), Cplx(4.0f, -8.0f)},
       0.005,
       1,
       {"", "", "", "below_noise", "edge_real;below_noise"}},
      /* 30 cm of a low-loss material over a 2 % band: eps' 4.0 and 4.4 are
       * one phase turn apart, and at this noise the data cannot choose. */
      {"a phase turn apart",
       "d 0.3\nspread 0\nord 10\neps_real 3.5 4.5 201 0\neps_imag 0.001 0.05 40 1\n"
       "f 10e9 10.2e9 21\nband 10e9 10.2e9 3 0\niter 3\n",
       {Cplx(4.0f, -0.01f)},
       0.1,
       1,
       std::vector<std::string>(3, "ambiguous")},
  };
  for (const FlagCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    sim_def* sim = new sim_def;
    load_parms(c.parms, sim);
    write_file(dir.file("s.txt"), synth_S_text(sim, c.truth, c.sigma, c.seed));
    write_file(dir.file("p.parm"), c.parms + "table 1\nlog 2\n");
    const RunResult r = run_program(dir.path(), {"p.parm", "s.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto rows = read_table(read_file(dir.file("eps_r.csv")));
    ASSERT_EQ(rows.size(), c.flags.size());
    /* One warning line per flagged node, naming it and its frequency. */
    std::string warnings;
    for (size_t k = 0; k < rows.size(); k++) {
      EXPECT_EQ(rows[k].flags, c.flags[k]) << k;
      if (c.flags[k].empty()) continue;
      char head[96];
      snprintf(head, sizeof(head), "Warning: band node %d (%e Hz): ", (int)k, (double)sim->band.vals[k]);
      warnings += head;
      warnings += r.err.substr(warnings.size(), r.err.find('\n', warnings.size()) + 1 - warnings.size());
    }
    /* Then, with misfits, the one summary (at every report level). */
    if (c.flags[0].find("misfit") != std::string::npos) {
      const std::string summary = "Warning: the model does not describe the data at 5 of 5 nodes (RMS misfit ";
      EXPECT_EQ(r.err.compare(warnings.size(), summary.size(), summary), 0) << r.err;
      const std::string tail = "%); see eps_r.csv.\n";
      warnings += r.err.substr(warnings.size());
      EXPECT_EQ(warnings.compare(warnings.size() - tail.size(), tail.size(), tail), 0) << r.err;
    }
    EXPECT_EQ(r.err, warnings);
    delete sim;
  }
}

TEST(Flags, WarningsSayWhy) {
  /* The wording of each reason, on one node that has two of them. */
  TempDir dir;
  const std::string parms =
      "d 0.02\nD 0.3\nspread 1\nord 10\neps_real 2 8 121 0\neps_imag 0.01 30 61 1\n"
      "f 2e9 18e9 161\nband 2e9 18e9 5 0\niter 3\n";
  sim_def* sim = new sim_def;
  load_parms(parms, sim);
  write_file(dir.file("s.txt"),
             synth_S_text(sim, {Cplx(5.0f, -0.3f), Cplx(4.6f, -2.0f), Cplx(4.3f, -4.0f), Cplx(4.1f, -6.0f),
                                Cplx(4.0f, -8.0f)},
                          0.005, 1));
  write_file(dir.file("p.parm"), parms + "table 1\nlog 2\n");
  const RunResult r = run_program(dir.path(), {"p.parm", "s.txt"});
  EXPECT_NE(r.err.find("Warning: band node 4 (1.800000e+10 Hz): eps' is at an end of the eps_real sweep "
                       "(the answer may lie outside it); the measured S21 in its bands is not above the "
                       "noise (the data cannot determine it).\n"),
            std::string::npos)
      << r.err;
  delete sim;
}

}  // namespace
