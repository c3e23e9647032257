/* slabsim: the forward simulator against the model it wraps and against
 * slabfit, which must fit its output back to the permittivity it was given. */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "backend/eps_ref.h"
#include "fit/eps.h"
#include "model/eps_model.h"
#include "test_support.h"
#include "tools_support.h"

namespace {

/* Small grids: every run here takes milliseconds. */
const char kParm3[] =
    "d 0.01\n"
    "spread 0\n"
    "ord 10\n"
    "eps_real 2 5 31 0\n"
    "eps_imag 0 0.4 9 0\n"
    "f 2e9 12e9 100\n"
    "band 2e9 12e9 3 0\n"
    "iter 4\n";

std::string eps_line(Cplx e) {
  char b[80];
  snprintf(b, sizeof b, "%.9e %.9e\n", (double)e.real(), (double)e.imag());
  return b;
}

}  // namespace

/* The output is the model itself, to the bit: the same interpolation of the
 * nodes (right node's product first, the right interval's weights on an
 * inner node) and the same get_S_tline, printed with enough digits. */
TEST(Slabsim, OutputIsTheModelBitForBit) {
  struct Case {
    const char* name;
    std::string parm;
    std::vector<Cplx> nodes;
  } cases[] = {
      {"constant", kParm3, {Cplx(3.5f, -0.1f)}},
      {"three nodes", kParm3, {Cplx(2.5f, -0.1f), Cplx(4.5f, -0.2f), Cplx(3.0f, -0.3f)}},
      /* 101 points put a grid point exactly on the middle node. */
      {"grid point on a node", std::string(kParm3) + "f 2e9 12e9 101\n",
       {Cplx(2.5f, -0.1f), Cplx(4.5f, -0.2f), Cplx(3.0f, -0.3f)}},
      {"3D spreading, 4 nodes", std::string(kParm3) + "spread 1\nD 0.3\nord 3\nband 2e9 12e9 4 0\n",
       {Cplx(2.0f, -0.0f), Cplx(2.2f, -0.05f), Cplx(2.4f, -0.1f), Cplx(2.6f, -0.15f)}},
      {"WR-90 guide (TE10) from the file's cutoff",
       "d 0.002\ncutoff 6.557e9\neps_real 2 5 31 0\neps_imag 0 0.4 9 0\nf 8.2e9 12.4e9 43\n"
       "band 8.2e9 12.4e9 3 0\niter 1\n",
       {Cplx(4.9f, -0.1f), Cplx(4.8f, -0.12f), Cplx(4.7f, -0.15f)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir.file("p.parm"), c.parm);
    std::string eps_text;
    for (const Cplx& e : c.nodes) eps_text += eps_line(e);
    write_file(dir.file("k.eps"), eps_text);
    const RunResult r = slabsim(dir, {"p.parm", "k.eps"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    static sim_def sim;
    load_parms(c.parm, &sim);
    EXPECT_EQ(r.out, synth_S_text(&sim, c.nodes));
  }
}

/* Below the first node and above the last the fit sees no data; there the
 * spectrum is that of the nearest node's permittivity. */
TEST(Slabsim, OutsideTheBandsTakesTheNearestNode) {
  const std::string parm = std::string(kParm3) + "band 4e9 9e9 2 0\n";
  const std::vector<Cplx> nodes = {Cplx(2.5f, -0.1f), Cplx(4.0f, -0.3f)};
  TempDir dir;
  write_file(dir.file("p.parm"), parm);
  write_file(dir.file("k.eps"), eps_line(nodes[0]) + eps_line(nodes[1]));
  const RunResult r = slabsim(dir, {"p.parm", "k.eps"});
  ASSERT_EQ(r.status, 0) << r.err;
  static sim_def sim;
  load_parms(parm, &sim);
  const auto got = parse_pairs(r.out);
  ASSERT_EQ(got.size(), 100u);
  std::vector<Cplx> lo(sim.Nf, nodes[0]), hi(sim.Nf, nodes[1]), S_lo(sim.Nf), S_hi(sim.Nf);
  get_S_tline(&sim, lo.data(), S_lo.data(), 0, sim.Nf - 1);
  get_S_tline(&sim, hi.data(), S_hi.data(), 0, sim.Nf - 1);
  const Uint first = sim.band_fi1[0], last = sim.band_fi2[0];
  ASSERT_GT(first, 0u);
  ASSERT_LT(last, sim.Nf - 1);
  for (Uint fi = 0; fi < sim.Nf; fi++) {
    if (fi >= first && fi <= last) continue;
    const Cplx want = fi < first ? S_lo[fi] : S_hi[fi];
    EXPECT_EQ((Real)got[fi].first, want.real()) << "index " << fi;
    EXPECT_EQ((Real)got[fi].second, want.imag()) << "index " << fi;
  }
}

/* The round trip of the issue: a permittivity on the candidate grid,
 * simulated and fitted, comes back exactly, in "eps_r.out"'s own format;
 * and slabsim reads "eps_r.out" itself. */
TEST(Slabsim, RoundTripThroughSlabfit) {
  struct Case {
    const char* name;
    std::string parm;
    std::vector<std::pair<Uint, Uint>> nodes; /* (real index, loss index) on the grid */
  } cases[] = {
      {"constant over 3 nodes", kParm3, {{15, 2}}},
      {"contrast over 3 nodes", kParm3, {{5, 2}, {25, 4}, {10, 6}}},
      {"3D spreading, 5 nodes, log losses",
       std::string(kParm3) + "spread 1\nD 0.25\nord 4\neps_imag 0.01 0.5 6 1\nband 2e9 12e9 5 0\n",
       {{8, 1}, {10, 2}, {12, 2}, {14, 3}, {16, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    static sim_def sim;
    load_parms(c.parm, &sim);
    std::vector<Cplx> nodes;
    for (const auto& rc : c.nodes) nodes.push_back(Cplx(sim.eps_real.vals[rc.first], -sim.eps_imag.vals[rc.second]));
    TempDir dir;
    write_file(dir.file("p.parm"), c.parm);
    std::string eps_text;
    for (const Cplx& e : nodes) eps_text += eps_line(e);
    write_file(dir.file("known.eps"), eps_text);
    const RunResult sim_run = slabsim(dir, {"p.parm", "known.eps"});
    ASSERT_EQ(sim_run.status, 0) << sim_run.err;
    write_file(dir.file("s21.txt"), sim_run.out);
    const RunResult fit = run_program(dir.path(), {"p.parm", "s21.txt"});
    ASSERT_EQ(fit.status, 0) << fit.err;
    std::string want;
    for (Uint k = 0; k < sim.band.N; k++) want += eps_out_line(nodes.size() == 1 ? nodes[0] : nodes[k]);
    EXPECT_EQ(read_file(dir.file("eps_r.out")), want);
    /* The fitted spectrum from the fit's own output reproduces the input. */
    const RunResult again = slabsim(dir, {"p.parm", "eps_r.out"});
    ASSERT_EQ(again.status, 0) << again.err;
    const auto a = parse_pairs(again.out), b = parse_pairs(sim_run.out);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); i++) {
      EXPECT_NEAR(a[i].first, b[i].first, 1e-5) << i;
      EXPECT_NEAR(a[i].second, b[i].second, 1e-5) << i;
    }
  }
}

/* A THz-like slab: thin, high index, no spreading, echoes in the window. */
const char kThzParm[] =
    "d 500.3e-6\nspread 0\nord 5\neps_real 11 13 81 0\neps_imag 0.005 0.5 31 1\n"
    "f 0.2e12 1.5e12 66\nband 0.2e12 1.5e12 3 0\niter 2\n";

/* "air_ref 1" writes H = S21 exp(+j 2 pi f d / c0), formed in double from the
 * single-precision model and rounded to single, the inverse of the fit's
 * shift; --thickness models its own d in place of the file's, and a file
 * that sweeps the thickness needs it. */
TEST(Slabsim, AirReferenceWritesTheDataRelativeToTheEmptyPath) {
  TempDir dir;
  write_file(dir.file("k.eps"), "12 -0.05\n");
  auto run = [&](const std::string& parm, const std::vector<std::string>& opts) {
    write_file(dir.file("p.parm"), parm);
    std::vector<std::string> args = opts;
    args.push_back("p.parm");
    args.push_back("k.eps");
    return slabsim(dir, args);
  };
  const std::string parm = kThzParm;
  const RunResult s21 = run(parm, {});
  const RunResult h = run(parm + "air_ref 1\n", {});
  ASSERT_EQ(s21.status, 0) << s21.err;
  ASSERT_EQ(h.status, 0) << h.err;
  EXPECT_EQ(h.err, "");
  static sim_def sim;
  load_parms(parm, &sim);
  const auto s = parse_pairs(s21.out), got = parse_pairs(h.out);
  ASSERT_EQ(s.size(), (size_t)sim.Nf);
  ASSERT_EQ(got.size(), s.size());
  for (Uint fi = 0; fi < sim.Nf; fi++) {
    const double f = (double)((Real)fi * sim.df + sim.f0);
    const std::complex<double> v = std::complex<double>((Real)s[fi].first, (Real)s[fi].second) *
                                   std::polar(1.0, 6.283185307179586 * (double)(Real)500.3e-6 * f / 2.998e8);
    EXPECT_EQ((Real)got[fi].first, (Real)v.real()) << fi;
    EXPECT_EQ((Real)got[fi].second, (Real)v.imag()) << fi;
  }
  /* Noise on H, the measured quantity: the same deviates as on S21. */
  const RunResult hn = run(parm + "air_ref 1\n", {"--noise", "0.01", "--seed", "3"});
  const RunResult sn = run(parm, {"--noise", "0.01", "--seed", "3"});
  const auto a = parse_pairs(hn.out), b = parse_pairs(sn.out);
  ASSERT_EQ(a.size(), got.size());
  for (size_t i = 0; i < a.size(); i++) {
    EXPECT_NEAR(a[i].first - got[i].first, b[i].first - s[i].first, 1e-7) << i;
    EXPECT_NEAR(a[i].second - got[i].second, b[i].second - s[i].second, 1e-7) << i;
  }

  /* --thickness: the run of a file with that d, also in place of a sweep. */
  const std::string no_d = parm.substr(parm.find('\n') + 1);
  const RunResult by_file = run("d 480e-6\n" + no_d + "air_ref 1\n", {});
  const RunResult by_option = run(parm + "air_ref 1\n", {"--thickness", "480e-6"});
  const RunResult by_option_sweep = run(no_d + "air_ref 1\nd_sweep 470e-6 490e-6 5\n", {"--thickness", "480e-6"});
  ASSERT_EQ(by_file.status, 0) << by_file.err;
  EXPECT_EQ(by_option.out, by_file.out);
  EXPECT_EQ(by_option_sweep.out, by_file.out);
  EXPECT_NE(by_file.out, h.out);
  const RunResult sweep = run(no_d + "air_ref 1\nd_sweep 470e-6 490e-6 5\n", {});
  EXPECT_EQ(sweep.status, 1);
  EXPECT_EQ(sweep.err, "'p.parm' sweeps the thickness (d_sweep); slabsim models one: give it with --thickness D.\n");
  EXPECT_EQ(sweep.out, "");
}

/* A stack ("layer" lines): slabsim writes the data relative to the
 * stack's reference, the independent transfer-matrix generator's answer
 * (tests/data/stacks/film_si.S21: a 20 um film on 500 um of silicon, every
 * echo) within float rounding, with --thickness for the sample layer too;
 * and it tells which reference the data have. */
TEST(Slabsim, StackDataAreTheTransferMatrixAnswer) {
  TempDir dir;
  write_file(dir.file("k.eps"), "4.5 -0.05\n");
  write_file(dir.file("p.parm"),
             "ord 1000\nd 1e-3\nf 0.2e12 2e12 46\nband 0.2e12 2e12 5 0\neps_real 1 10 10 0\n"
             "eps_imag 0.01 1 10 1\niter 1\nlog 3\nlayer sample\nlayer 500e-6 11.7 0.003\n");
  const RunResult r = slabsim(dir, {"--thickness", "20e-6", "p.parm", "k.eps"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(", relative to the stack with air in the sample's place."), std::string::npos) << r.err;
  const auto got = parse_pairs(r.out);
  const auto want = parse_pairs(read_file(std::string(SLABFIT_SOURCE_DIR) + "/tests/data/stacks/film_si.S21"));
  ASSERT_EQ(got.size(), 46u);
  ASSERT_EQ(want.size(), got.size());
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_NEAR(got[i].first, want[i].first, 2e-5) << i;
    EXPECT_NEAR(got[i].second, want[i].second, 2e-5) << i;
  }
}

/* A synthetic THz measurement made by slabsim fits back: H with noise, the
 * fit with "air_ref 1" and a thickness sweep finds the thickness it was made
 * with inside its interval, and the material. */
TEST(Slabsim, AirReferenceRoundTripFindsTheThickness) {
  TempDir dir;
  write_file(dir.file("p.parm"), std::string(kThzParm) + "air_ref 1\n");
  write_file(dir.file("k.eps"), "12 -0.05\n");
  const RunResult h = slabsim(dir, {"--noise", "0.003", "--seed", "5", "p.parm", "k.eps"});
  ASSERT_EQ(h.status, 0) << h.err;
  write_file(dir.file("h.txt"), h.out);
  const std::string parm = kThzParm;
  write_file(dir.file("fit.parm"), parm.substr(parm.find('\n') + 1) + "air_ref 1\nd_sweep 496e-6 504e-6 9\ntable 1\n");
  const RunResult fit = run_program(dir.path(), {"fit.parm", "h.txt"});
  ASSERT_EQ(fit.status, 0) << fit.err;
  const std::string table = read_file(dir.file("eps_r.csv"));
  double d, lo, hi;
  ASSERT_TRUE(table_thickness(table, &d, &lo, &hi));
  EXPECT_LE(lo, 500.3e-6);
  EXPECT_GE(hi, 500.3e-6);
  EXPECT_LT(hi - lo, 3e-6);
  const auto eps = parse_pairs(read_file(dir.file("eps_r.out")));
  ASSERT_EQ(eps.size(), 3u);
  for (const auto& e : eps) {
    EXPECT_NEAR(e.first, 12.0, 0.1);
    EXPECT_NEAR(-e.second, 0.05, 0.02);
  }
}

/* Seeded noise: reproducible, seed-dependent, of the asked size, and zero
 * noise is no noise.  Each part gets its own deviate of standard deviation
 * sigma. */
TEST(Slabsim, NoiseIsSeededGaussianOfTheGivenLevel) {
  const std::string parm = std::string(kParm3) + "f 2e9 12e9 4000\n";
  TempDir dir;
  write_file(dir.file("p.parm"), parm);
  write_file(dir.file("k.eps"), "3.5 -0.1\n");
  const RunResult clean = slabsim(dir, {"p.parm", "k.eps"});
  const RunResult zero = slabsim(dir, {"--noise", "0", "p.parm", "k.eps"});
  const RunResult a = slabsim(dir, {"--noise", "0.01", "--seed", "7", "p.parm", "k.eps"});
  const RunResult b = slabsim(dir, {"p.parm", "k.eps", "--seed", "7", "--noise", "0.01"});
  const RunResult c = slabsim(dir, {"--noise", "0.01", "--seed", "8", "p.parm", "k.eps"});
  for (const RunResult* r : {&clean, &zero, &a, &b, &c}) ASSERT_EQ(r->status, 0) << r->err;
  EXPECT_EQ(zero.out, clean.out);
  EXPECT_EQ(a.out, b.out);
  EXPECT_NE(a.out, c.out);
  const auto s = parse_pairs(clean.out), n = parse_pairs(a.out);
  ASSERT_EQ(n.size(), 4000u);
  double sum = 0, sum2 = 0, cross = 0;
  for (size_t i = 0; i < n.size(); i++) {
    const double dr = n[i].first - s[i].first, di = n[i].second - s[i].second;
    sum += dr + di;
    sum2 += dr * dr + di * di;
    cross += dr * di;
  }
  const double m = 2.0 * n.size();
  EXPECT_NEAR(sum / m, 0.0, 0.001);                /* mean 0 (4 sigma/sqrt(m) ~ 5e-4) */
  EXPECT_NEAR(std::sqrt(sum2 / m), 0.01, 0.0004);  /* sigma per part */
  EXPECT_NEAR(cross / n.size(), 0.0, 1e-5);        /* parts independent */
}

TEST(Slabsim, HelpAndVersion) {
  expect_help_and_version("slabsim", slabsim, {"--noise", "--seed", "--thickness", "--version"});
}

/* Failures: one message naming the culprit, status 1; command-line mistakes
 * give the usage line and status 2.  Parameter-file errors are slabfit's
 * own, word for word. */
TEST(Slabsim, RefusesWithOneClearMessage) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string eps_text;
    int status;
    std::string message; /* a part of stderr */
  } cases[] = {
      {"no arguments", {}, "", 2, "usage: "},
      {"one file", {"p.parm"}, "", 2, "usage: "},
      {"three files", {"p.parm", "k.eps", "x"}, "", 2, "Too many file names."},
      {"unknown option", {"--nois", "1", "p.parm", "k.eps"}, "", 2, "Unknown option '--nois'."},
      {"noise not a number", {"--noise", "lots", "p.parm", "k.eps"}, "", 2, "Noise level 'lots'"},
      {"negative noise", {"--noise", "-1", "p.parm", "k.eps"}, "", 2, "Noise level '-1'"},
      {"seed missing", {"p.parm", "k.eps", "--seed"}, "", 2, "Option --seed needs a value."},
      {"no eps file", {"p.parm", "missing.eps"}, "", 1, "Unable to open permittivity file 'missing.eps'.\nReason: No such file or directory.\n"},
      {"three numbers", {"p.parm", "k.eps"}, "3 -0.1\n3 -0.1 0\n", 1,
       "Line 2 of 'k.eps' is not a pair of numbers (real part, imaginary part): '3 -0.1 0'.\n"},
      {"comma", {"p.parm", "k.eps"}, "3,-0.1\n", 1, "Line 1 of 'k.eps' is not a pair of numbers"},
      {"not finite", {"p.parm", "k.eps"}, "nan 0\n", 1, "Permittivity on line 1 of 'k.eps' is not a finite number.\n"},
      {"node count", {"p.parm", "k.eps"}, "3 -0.1\n3 -0.1\n", 1,
       "'k.eps' holds 2 permittivities; give one per band node (3) or a single one for a constant "
       "permittivity.\n"},
      {"empty eps file", {"p.parm", "k.eps"}, "# nothing\n\n", 1, "'k.eps' holds 0 permittivities"},
      {"zero permittivity", {"p.parm", "k.eps"}, "0 0\n", 1, "Modelled S21 at frequency 0 (2.000000e+09 Hz) is not a finite number"},
      {"thickness not a number", {"--thickness", "thin", "p.parm", "k.eps"}, "", 2, "Thickness 'thin' is not a number above 0."},
      {"thickness zero", {"--thickness", "0", "p.parm", "k.eps"}, "", 2, "Thickness '0' is not a number above 0."},
      {"thickness missing", {"p.parm", "k.eps", "--thickness"}, "", 2, "Option --thickness needs a value."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir.file("p.parm"), kParm3);
    write_file(dir.file("k.eps"), c.eps_text);
    const RunResult r = slabsim(dir, c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(Slabsim, ParameterFileErrorsAreSlabfits) {
  const char* parms[] = {
      "d 0.01\neps_real 2 5 31 0\neps_imag 0 0.4 9 0\nf 2e9 12e9 100\nband 2e9 12e9 3 0\n", /* no iter */
      "d 0.01\neps_real 2 5 31 0\neps_imag 0 0.4 9 0\nf 2e9 12e9 100\nband 1e9 12e9 3 0\niter 1\n",
      "d 0.01\neps_real 2 5 31 0\neps_imag 0 0.4 9 0\nf 2e9 12e9 100\nband 2e9 12e9 1 0\niter 1\n",
  };
  for (const char* parm : parms) {
    SCOPED_TRACE(parm);
    TempDir dir;
    write_file(dir.file("p.parm"), parm);
    write_file(dir.file("k.eps"), "3 -0.1\n");
    std::string data;
    for (int i = 0; i < 100; i++) data += "0.5 -0.25\n";
    write_file(dir.file("s.txt"), data);
    const RunResult fit = run_program(dir.path(), {"p.parm", "s.txt"});
    const RunResult r = slabsim(dir, {"p.parm", "k.eps"});
    EXPECT_EQ(fit.status, 1);
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(r.err.empty());
    EXPECT_EQ(r.err, fit.err);
  }
  TempDir dir;
  const RunResult r = slabsim(dir, {"nothere.parm", "k.eps"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("nothere.parm"), std::string::npos) << r.err;
}

/* A grid that reaches down to a guide's cut-off, where the empty guide
 * does not propagate, is refused with its own message, even when the band
 * (all the fit would use) lies above it. */
TEST(Slabsim, GridReachingTheCutoffIsRefused) {
  TempDir dir;
  write_file(dir.file("k.eps"), "4.3 -0.09\n");
  write_file(dir.file("p.parm"), "d 0.002\ncutoff 6.557e9\neps_real 2 5 31 0\neps_imag 0 0.4 9 0\n"
                                 "band 8.2e9 12.4e9 3 0\niter 1\nf 6.5e9 12.4e9 60\n");
  const RunResult below = slabsim(dir, {"p.parm", "k.eps"});
  EXPECT_EQ(below.status, 1);
  EXPECT_EQ(below.err, "The frequency grid (6.500000e+09 Hz) reaches down to the cut-off frequency (6.557000e+09 Hz).\n");
}

/* Comments, blank lines and CRLF line ends in the permittivity file; a
 * positive imaginary part (a gain, usually a sign slip) draws a warning but
 * is modelled as given. */
TEST(Slabsim, PermittivityFileLayout) {
  TempDir dir;
  write_file(dir.file("p.parm"), kParm3);
  write_file(dir.file("plain.eps"), "2.5 -0.1\n4.5 -0.2\n3 -0.3\n");
  write_file(dir.file("dressed.eps"), "# nodes of sample A\r\n\r\n  2.5\t-0.1  \r\n% middle\r\n4.5e0 -2e-1\r\n3 -0.3");
  write_file(dir.file("gain.eps"), "3 0.1\n");
  const RunResult a = slabsim(dir, {"p.parm", "plain.eps"});
  const RunResult b = slabsim(dir, {"p.parm", "dressed.eps"});
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(a.out, b.out);
  const RunResult g = slabsim(dir, {"p.parm", "gain.eps"});
  EXPECT_EQ(g.status, 0);
  EXPECT_NE(g.err.find("Warning: permittivity on line 1 of 'gain.eps' has a positive imaginary part"),
            std::string::npos)
      << g.err;
  EXPECT_EQ(parse_pairs(g.out).size(), 100u);
}
