/* The known-layer stack model against an independent transfer-matrix
 * generator (tools/stack_tm.py, characteristic matrices with every echo, or
 * a time window cut by FFT; its outputs in tests/data/stacks/), against the
 * slab model for a stack of the sample alone, and the "layer" lines'
 * refusals. */
#include <gtest/gtest.h>
#include <math.h>

#include <complex>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "backend/gen_search.h"
#include "input/sim.h"
#include "model/eps_model.h"
#include "model/medium.h"
#include "model/stack.h"
#include "platform/gpu_rt.h"
#include "platform/log.h"
#include "test_support.h"

namespace {

typedef std::complex<double> cd;

const std::string kData = std::string(SLABFIT_SOURCE_DIR) + "/tests/data/stacks/";

/* "re im" lines, or the truth's "frequency_hz,eps_real,eps_loss" rows as
 * eps = eps' - j eps'' (its header skipped). */
std::vector<cd> read_pairs(const std::string& path) {
  std::ifstream in(path);
  std::vector<cd> v;
  std::string line;
  while (std::getline(in, line)) {
    double a, b;
    if (sscanf(line.c_str(), "%lf %lf", &a, &b) == 2) v.emplace_back(a, b);
  }
  return v;
}
std::vector<cd> read_truth(const std::string& path) {
  std::ifstream in(path);
  std::vector<cd> v;
  std::string line;
  while (std::getline(in, line)) {
    double f, a, b;
    if (sscanf(line.c_str(), "%lf,%lf,%lf", &f, &a, &b) == 3) v.emplace_back(a, -b);
  }
  return v;
}

/* exp(+j 2 pi f d / c0): the air shift that stack_response carries, undone. */
cd unshift(double f, double d) { return std::polar(1.0, eps_two_pi * f * d / (double)eps_c0); }

struct GenCase {
  const char* name;   /* fixture NAME.S21 / NAME.truth */
  std::string parm;   /* the stack as slabfit reads it, beside the grid */
  cd mu;              /* the sample's mu */
  double tol;         /* of the float model, |M - H| / max(1, |H|) */
};

void PrintTo(const GenCase& c, std::ostream* os) { *os << c.name; }

const std::string kSweeps = "eps_real 1 10 10 0\neps_imag 0.01 1 10 1\niter 1\n";
const std::string kThz = "f 0.2e12 2e12 46\nband 0.2e12 2e12 5 0\n";
const std::string kQuartz = kData + "quartz_eps.txt";

class GeneratorCases : public ::testing::TestWithParam<GenCase> {};

/* Every echo summed (ord 1000 is far past convergence for these losses):
 * the model must be the generator's exact transfer-matrix answer, the
 * float search model within float rounding, the double twin within what
 * the record's float thicknesses and eps values leave (1e-8 relative on a
 * phase of up to 100 radians). */
TEST_P(GeneratorCases, ModelIsTheTransferMatrixAnswer) {
  const GenCase& c = GetParam();
  static sim_def sim;
  load_parms(kSweeps + c.parm, &sim);
  stack_host_def st;
  ASSERT_TRUE(stack_prepare(&sim, &st));
  const std::vector<cd> H = read_pairs(kData + c.name + ".S21");
  const std::vector<cd> eps = read_truth(kData + c.name + ".truth");
  ASSERT_EQ(H.size(), sim.Nf);
  ASSERT_EQ(eps.size(), sim.Nf);
  double worst = 0, worst_d = 0;
  for (Uint fi = 0; fi < sim.Nf; fi++) {
    const Real f = eps_freq(&sim, fi);
    const Cplx e((Real)eps[fi].real(), (Real)eps[fi].imag());
    const Cplx m((Real)c.mu.real(), (Real)c.mu.imag());
    const Cplx M = stack_response(&sim, &st.freq[fi], f, e, m);
    const cd Mf = cd(M.real(), M.imag()) * unshift(f, sim.d);
    const double scale = std::max(1.0, std::abs(H[fi]));
    worst = std::max(worst, std::abs(Mf - H[fi]) / scale);
    /* The double twin at the generator's own eps (not rounded to float),
     * with the run's tables and, as a caller outside a fit has it, without. */
    const cd Md = stack_response_double(&sim, &st, (double)f, eps[fi], c.mu, (double)sim.d) * unshift(f, sim.d);
    worst_d = std::max(worst_d, std::abs(Md - H[fi]) / scale);
    const cd C1 = stack_response_double(&sim, nullptr, (double)f, eps[fi], c.mu, (double)sim.d) * unshift(f, sim.d);
    EXPECT_EQ(C1, Md) << fi;
  }
  EXPECT_LT(worst, c.tol) << c.name;
  EXPECT_LT(worst_d, 1e-5) << c.name;
  EXPECT_LT(worst_d, worst + 1e-6) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Stacks, GeneratorCases,
    ::testing::Values(
        GenCase{"film_si", "ord 1000\nd 20e-6\n" + kThz + "layer sample\nlayer 500e-6 11.7 0.003\n", cd(1, 0), 2e-5},
        GenCase{"water_cell",
                "ord 1000\nd 100e-6\n" + kThz + "layer 1e-3 file " + kQuartz + "\nlayer sample\nlayer 1e-3 file " +
                    kQuartz + "\n",
                cd(1, 0), 2e-5},
        GenCase{"three_ref0",
                "ord 1000\nd 150e-6\nstack_ref 0\n" + kThz + "layer 200e-6 2.3 0.001\nlayer 1e-3 file " + kQuartz +
                    "\nlayer sample\nlayer 300e-6 6 0.4\n",
                cd(1, 0), 2e-5},
        /* 30 nm of a metal: phase ~1e-3 rad, |r| near 1, the echoes decay by 1 %
         * per round trip: a truncated or cancelling sum would show here. */
        GenCase{"thin_metal", "ord 1000\nd 30e-9\n" + kThz + "layer sample\nlayer 1e-3 4.5 0.05\n", cd(1, 0), 2e-5},
        GenCase{"guide_mu",
                "ord 1000\nd 3e-3\ncutoff 6.557e9\nf 8.2e9 12.4e9 43\nband 8.2e9 12.4e9 4 0\n"
                "layer 2e-3 2.1 0.002\nlayer sample\n",
                cd(2, -0.3), 2e-5}));

/* A 20 nm film on glass: the data differ from the bare substrate's by
 * 1e-3 at most, and that difference is all the fit sees of the film.  The
 * float model must give it to a fraction of itself (float data hold it
 * to some 1e-4 of itself). */
TEST(StackModel, ThinFilmKeepsItsSmallDifference) {
  static sim_def sim;
  load_parms(kSweeps + "ord 1000\nd 20e-9\n" + kThz + "layer sample\nlayer 1e-3 4.5 0.05\n", &sim);
  stack_host_def st;
  ASSERT_TRUE(stack_prepare(&sim, &st));
  const std::vector<cd> H = read_pairs(kData + "thin_dielectric.S21");
  const std::vector<cd> eps = read_truth(kData + "thin_dielectric.truth");
  ASSERT_EQ(H.size(), sim.Nf);
  double worst = 0;
  for (Uint fi = 0; fi < sim.Nf; fi++) {
    const Real f = eps_freq(&sim, fi);
    const Cplx M = stack_response(&sim, &st.freq[fi], f, Cplx((Real)eps[fi].real(), (Real)eps[fi].imag()),
                                  Cplx(1.0f, 0.0f));
    const cd Mf = cd(M.real(), M.imag()) * unshift(f, sim.d);
    worst = std::max(worst, std::abs(Mf - H[fi]) / std::abs(H[fi] - 1.0));
  }
  EXPECT_LT(worst, 3e-3);
}

/* A 20 ps window keeps the silicon substrate's direct pass (its first echo
 * comes 23 ps later); the film's own echoes are all inside.  The layer's
 * echo count 0 is that window; summing every echo instead misses the
 * generator's gated data by far more than the gate's own leakage. */
TEST(StackModel, EchoCountIsTheTimeWindow) {
  static sim_def sim;
  const std::vector<cd> H = read_pairs(kData + "window.S21");
  const std::vector<cd> eps = read_truth(kData + "window.truth");
  double err[2];
  const char* substrate[2] = {"layer 1e-3 11.7 0.003 0\n", "layer 1e-3 11.7 0.003\n"};
  for (int k = 0; k < 2; k++) {
    load_parms(kSweeps + "ord 1000\nd 50e-6\n" + kThz + "layer sample\n" + substrate[k], &sim);
    stack_host_def st;
    ASSERT_TRUE(stack_prepare(&sim, &st));
    err[k] = 0;
    for (Uint fi = 0; fi < sim.Nf; fi++) {
      const Real f = eps_freq(&sim, fi);
      const Cplx M = stack_response(&sim, &st.freq[fi], f, Cplx((Real)eps[fi].real(), (Real)eps[fi].imag()),
                                    Cplx(1.0f, 0.0f));
      err[k] = std::max(err[k], std::abs(cd(M.real(), M.imag()) * unshift(f, sim.d) - H[fi]));
    }
  }
  EXPECT_LT(err[0], 2e-3);
  EXPECT_GT(err[1], 10 * err[0]);
}

/* A stack of the sample alone is the slab model with the same ord: the
 * float model within float rounding of get_S_tline, the double twin of
 * eps_S21_double, TEM and TE10, few and many round trips, dense and thin. */
TEST(StackModel, SampleAloneIsTheSlab) {
  struct Case {
    const char* what;
    std::string parm;
    Cplx eps;
  };
  const Case cases[] = {
      {"TEM ord 10", "d 0.0125\nord 10\nf 2e9 18e9 81\nband 2e9 18e9 3 0\n", Cplx(4.0f, -0.1f)},
      {"TEM ord 0 dense", "d 0.002\nord 0\nf 2e9 18e9 81\nband 2e9 18e9 3 0\n", Cplx(80.0f, -20.0f)},
      {"TEM lossless ord 40", "d 0.03\nord 40\nf 2e9 18e9 81\nband 2e9 18e9 3 0\n", Cplx(2.1f, -0.0f)},
      {"thin film ord 1000", "d 1e-7\nord 1000\nf 0.2e12 2e12 46\nband 0.2e12 2e12 3 0\n", Cplx(9.0f, -0.5f)},
      {"TE10", "d 0.004\nord 10\ncutoff 6.557e9\nf 8.2e9 12.4e9 43\nband 8.2e9 12.4e9 3 0\n", Cplx(3.0f, -0.2f)},
  };
  static sim_def slab, stack;
  for (const Case& c : cases) {
    load_parms(kSweeps + c.parm, &slab);
    load_parms(kSweeps + c.parm + "layer sample\n", &stack);
    stack_host_def st;
    ASSERT_TRUE(stack_prepare(&stack, &st));
    std::vector<Cplx> e(slab.Nf, c.eps), S(slab.Nf);
    get_S_tline(&slab, e.data(), S.data(), 0, slab.Nf - 1);
    double worst = 0, worst_d = 0;
    for (Uint fi = 0; fi < slab.Nf; fi++) {
      const Real f = eps_freq(&slab, fi);
      /* In free space the reference is the air the sample replaced; in a
       * guide the data are relative to the empty guide, whose phase
       * (n0 k0 d) the free-space shift does not take out. */
      if (!(stack.cutoff > 0.0)) EXPECT_EQ(st.freq[fi].ref, Cplx(1.0f, 0.0f)) << c.what;
      const Cplx M = stack_response(&stack, &st.freq[fi], f, c.eps, Cplx(1.0f, 0.0f)) / st.freq[fi].ref;
      worst = std::max(worst, (double)thrust::abs(M - S[fi]));
      const cd ce(c.eps.real(), c.eps.imag());
      const thrust::complex<double> r = stack_freq_double(&stack, &st, f, stack.d).ref;
      const cd Md = stack_response_double(&stack, &st, f, ce, cd(1, 0), stack.d) / cd(r.real(), r.imag());
      worst_d = std::max(worst_d, std::abs(Md - eps_S21_double(&slab, f, ce, slab.d)));
    }
    EXPECT_LT(worst, 2e-6) << c.what;
    EXPECT_LT(worst_d, 1e-12) << c.what;
  }
}

/* eps(f) files: a previous run's eps_r.csv reads as it is (header, commas,
 * further columns, the thickness comment); values between rows are linear,
 * outside the nearest row's. */
TEST(StackFiles, TableReadsResultTablesAndInterpolates) {
  TempDir dir;
  write_file(dir.file("eps_r.csv"),
             "frequency_hz,eps_real,eps_loss,tan_delta,eps_real_low,eps_real_high,eps_loss_low,eps_loss_high,quality,"
             "rms_percent\n"
             "1e9,4,0.25,0.05,3.9,4.1,0.1,0.3,,0.5\n"
             "2e9,6,0.5,0.066,5.9,6.1,0.3,0.5,edge_real,0.5\n"
             "# thickness_m,0.001,0.0009,0.0011\n");
  stack_eps_table_def t;
  ASSERT_TRUE(stack_read_eps_table(dir.file("eps_r.csv").c_str(), 1e9, 2e9, &t));
  ASSERT_EQ(t.f.size(), 2u);
  EXPECT_EQ(stack_table_eps(t, 1.5e9), cd(5.0, -0.375));
  EXPECT_EQ(stack_table_eps(t, 0.5e9), cd(4.0, -0.25));
  EXPECT_EQ(stack_table_eps(t, 3e9), cd(6.0, -0.5));
}

struct RefusalCase {
  const char* what;
  std::string lines; /* appended to a valid run */
  std::string file;  /* content of "eps.txt" in the run's directory, or empty */
  std::string log;   /* the one message */
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.what; }

class StackRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(StackRefusals, OneMessage) {
  const RefusalCase& c = GetParam();
  TempDir dir;
  if (!c.file.empty()) write_file(dir.file("eps.txt"), c.file);
  std::string text = kSweeps + "d 1e-4\n" + kThz + c.lines;
  for (size_t p; (p = text.find("DIR/")) != std::string::npos;) text.replace(p, 4, dir.path() + "/");
  write_file(dir.file("p.parm"), text);
  static sim_def sim;
  log_init(log_info);
  StderrCapture cap;
  const Bool ok = sim_read(dir.file("p.parm").c_str(), &sim);
  std::string log = cap.text();
  for (size_t p; (p = log.find(dir.path() + "/")) != std::string::npos;) log.erase(p, dir.path().size() + 1);
  EXPECT_FALSE(ok) << c.what;
  EXPECT_EQ(log, c.log) << c.what;
}

const std::string kOne = "A stack needs exactly one 'layer sample'.\n";

INSTANTIATE_TEST_SUITE_P(
    Table, StackRefusals,
    ::testing::Values(
        RefusalCase{"no sample", "layer 1e-3 4 0.01\n", "", kOne},
        RefusalCase{"two samples", "layer sample\nlayer 1e-3 4 0.01\nlayer sample\n", "", kOne},
        RefusalCase{"thickness 0", "layer sample\nlayer 0 4 0.01\n", "",
                    "Layer 2: the thickness must be a positive number of metres.\n"},
        RefusalCase{"no eps", "layer sample\nlayer 1e-3 4\n", "", "Error parsing layer parameters.\n"},
        RefusalCase{"nothing", "layer \n", "", "Error parsing layer parameters.\n"},
        RefusalCase{"gain", "layer 1e-3 4 -0.01\nlayer sample\n", "",
                    "Layer 1: the loss must not be negative (eps'' = -0.01).\n"},
        RefusalCase{"nan eps", "layer 1e-3 nan 0\nlayer sample\n", "", "Layer 1: eps is not a finite number.\n"},
        RefusalCase{"echoes", "layer sample 1001\n", "",
                    "Layer 1: the echo count must be a whole number from 0 to 1000.\n"},
        RefusalCase{"echoes negative", "layer sample -1\n", "",
                    "Layer 1: the echo count must be a whole number from 0 to 1000.\n"},
        RefusalCase{"spreading", "D 0.5\nlayer sample\n", "",
                    "A stack has no spreading model: with 'layer' lines give 'spread 0' or no 'D' line.\n"},
        RefusalCase{"stack_ref 2", "stack_ref 2\nlayer sample\n", "", "Parameter 'stack_ref' must be 0 or 1.\n"},
        RefusalCase{"no file", "layer sample\nlayer 1e-3 file DIR/none.txt\n", "",
                    "Unable to open layer file 'none.txt'\n"},
        RefusalCase{"file short of the band", "layer sample\nlayer 1e-3 file DIR/eps.txt\n",
                    "0.2e12 4 0.1\n1e12 4 0.1\n", "Layer file 'eps.txt' must cover the band, 2e+11 to 2e+12 Hz.\n"},
        RefusalCase{"file falling", "layer sample\nlayer 1e-3 file DIR/eps.txt\n",
                    "# f e l\n0.2e12 4 0.1\n0.1e12 4 0.1\n",
                    "Layer file 'eps.txt', line 3: the frequencies must rise.\n"},
        RefusalCase{"file short line", "layer sample\nlayer 1e-3 file DIR/eps.txt\n", "0.1e12 4\n",
                    "Layer file 'eps.txt', line 1: needs three numbers (frequency_hz eps_real eps_loss).\n"},
        RefusalCase{"endless file", "layer sample\nlayer 1e-3 file /dev/zero\n", "",
                    "Layer file '/dev/zero' is too long.\n"},
        RefusalCase{"too many", [] {
                      std::string s = "layer sample\n";
                      for (int i = 0; i < SIM_LAYER_MAX; i++) s += "layer 1e-3 4 0.1\n";
                      return s;
                    }(),
                    "", "A stack holds at most 16 layers.\n"}));

/* What the reader stores: kinds, thicknesses, eps, the echo counts (the
 * record's ord where the line gives none; text after the values ignored,
 * as on every line), the data made relative to the stack's reference. */
TEST(StackParams, LinesAreStored) {
  static sim_def sim;
  load_parms(kSweeps + "d 1e-4\nord 7\n" + kThz + "layer 2e-3 file " + kQuartz +
                 " 3\nlayer  sample   # the film\nlayer 5e-4 11.7 0.003 silicon\nstack_ref 0\n",
             &sim);
  ASSERT_EQ(sim.n_layers, 3u);
  EXPECT_EQ(sim.sample_layer, 1u);
  EXPECT_EQ(sim.layers[0].kind, (Uint)layer_file);
  EXPECT_EQ(std::string(sim.layers[0].file), kQuartz);
  EXPECT_EQ(sim.layers[0].t, 2e-3f);
  EXPECT_EQ(sim.layers[0].echoes, 3u);
  EXPECT_EQ(sim.layers[1].kind, (Uint)layer_sample);
  EXPECT_EQ(sim.layers[1].echoes, 7u);
  EXPECT_EQ(sim.layers[2].kind, (Uint)layer_const);
  EXPECT_EQ(sim.layers[2].eps_real, 11.7f);
  EXPECT_EQ(sim.layers[2].eps_loss, 0.003f);
  EXPECT_EQ(sim.layers[2].echoes, 7u);
  EXPECT_EQ(sim.stack_ref, 0u);
  EXPECT_EQ(sim.air_ref, 1u);
  load_parms(kSweeps + "d 1e-4\n" + kThz, &sim);
  EXPECT_EQ(sim.n_layers, 0u);
  EXPECT_EQ(sim.stack_ref, 1u);
  EXPECT_EQ(sim.air_ref, 0u);
}

}  // namespace

namespace {

/* The last "RMS Error: X %" of a run's log, in per cent (-1 when none). */
double final_rms(const std::string& log) {
  double v = -1;
  for (size_t p = log.find("RMS Error: "); p != std::string::npos; p = log.find("RMS Error: ", p + 1))
    sscanf(log.c_str() + p, "RMS Error: %lf", &v);
  return v;
}

/* A fit whose known substrate is wrong cannot explain the data: the film
 * example (noise 0.1 %) at its true thickness fits to the noise with the
 * substrate it was made with, and leaves a misfit many times the noise with
 * eps' 11.2 in place of 11.68 (about 2 % in the silicon's index). */
TEST(StackFit, AWrongSubstrateLeavesAMisfit) {
  const std::string src = std::string(SLABFIT_SOURCE_DIR) + "/examples/stacks/";
  std::string parm = read_file(src + "film.parm");
  const size_t sw = parm.find("d_sweep ");
  ASSERT_NE(sw, std::string::npos);
  parm.replace(sw, parm.find('\n', sw) - sw, "d 12e-6");
  double rms[2];
  for (int k = 0; k < 2; k++) {
    std::string p = parm;
    if (k == 1) p.replace(p.find("layer 500e-6 11.68 0.004"), 24, "layer 500e-6 11.2 0.004");
    TempDir dir;
    write_file(dir.file("p.parm"), p);
    const RunResult r = run_program(dir.path(), {"p.parm", src + "film_S21.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    rms[k] = final_rms(r.err);
  }
  EXPECT_GT(rms[0], 0.0);
  EXPECT_LT(rms[0], 0.3);
  EXPECT_GT(rms[1], 5 * rms[0]);
  /* With the data's noise known (0.001 per component, as the example was
   * made; "weights 1" reads it beside the data) the table flags the wrong
   * substrate at every node and the right one at none.  The data's own
   * second differences cannot tell: the silicon's fringes turn the
   * spectrum every few points. */
  const std::string data = read_file(src + "film_S21.txt");
  std::string sigma = "# sigma\n";
  for (char c : data)
    if (c == '\n') sigma += "0.001\n";
  for (int k = 0; k < 2; k++) {
    std::string p = parm + "weights 1\ntable 1\n";
    if (k == 1) p.replace(p.find("layer 500e-6 11.68 0.004"), 24, "layer 500e-6 11.2 0.004");
    TempDir dir;
    write_file(dir.file("p.parm"), p);
    write_file(dir.file("h.txt"), data);
    write_file(dir.file("h.txt.sigma"), sigma);
    const RunResult r = run_program(dir.path(), {"p.parm", "h.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream table(read_file(dir.file("eps_r.csv")));
    std::string line;
    std::getline(table, line);
    int rows = 0, flagged = 0;
    while (std::getline(table, line)) {
      rows++;
      flagged += line.find("misfit") != std::string::npos;
    }
    EXPECT_EQ(rows, 7);
    EXPECT_EQ(flagged, k == 0 ? 0 : rows) << "substrate " << (k == 0 ? "right" : "wrong");
    EXPECT_EQ(r.err.find("Warning: the model does not describe") != std::string::npos, k == 1) << r.err;
  }
}

}  // namespace

namespace {

/* A stack of the sample alone is today's slab fitted from H ("air_ref
 * 1"): the THz example's slab, its data made by the slab model and put
 * relative to the empty path, gives the same "eps_r.out" byte for byte. */
TEST(StackFit, SampleAloneFitsAsTheSlab) {
  const std::string parm = read_file(std::string(SLABFIT_SOURCE_DIR) + "/examples/thz/slab.parm");
  static sim_def sim;
  load_parms(parm, &sim);
  std::vector<Cplx> S = synth_S(&sim, {Cplx(12.0f, -0.05f)}, 0.002);
  eps_air_shift(&sim, S.data(), S.data(), +1);
  const std::string data = pairs_text(S);
  std::string out[2];
  for (int k = 0; k < 2; k++) {
    TempDir dir;
    write_file(dir.file("p.parm"), parm + (k ? "layer sample\n" : ""));
    write_file(dir.file("H.txt"), data);
    const RunResult r = run_program(dir.path(), {"p.parm", "H.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    out[k] = read_file(dir.file("eps_r.out"));
  }
  EXPECT_EQ(out[1], out[0]);
  EXPECT_FALSE(out[0].empty());
}

}  // namespace

namespace {

/* The stack through the general searches: the fast backend (threads) gives
 * the reference's errors bit for bit, for the global search and every
 * node's, with a file layer on both sides of the sample; and every error
 * is a number (the precomputation reached every frequency).  The GPU
 * kernel (on the CUDA runtime or its host emulation) within rounding. */
TEST(StackSearch, FastIsTheReferenceBitForBitAndGpuWithinRounding) {
  static sim_def sim;
  load_parms("d 100e-6\nord 6\neps_real 3 6 31 0\neps_imag 0.1 4 17 1\nf 0.2e12 1.5e12 40\n"
             "band 0.2e12 1.5e12 4 0\niter 1\nthreads 3\nlayer 1.5e-3 file " + kQuartz +
                 "\nlayer sample 40\nlayer 1e-3 11.68 0.004 2\n",
             &sim);
  stack_host_def st;
  ASSERT_TRUE(stack_prepare(&sim, &st));
  std::vector<Cplx> S21(sim.Nf);
  for (Uint fi = 0; fi < sim.Nf; fi++)
    S21[fi] = stack_response(&sim, &st.freq[fi], eps_freq(&sim, fi), Cplx(4.4f, -1.1f), Cplx(1.0f, 0.0f));
  const gen_aux_host aux = {nullptr, nullptr, st.freq.data(), &st};
  std::vector<Cplx> nodes(sim.band.N);
  for (Uint k = 0; k < sim.band.N; k++) nodes[k] = Cplx(4.0f + 0.3f * (Real)k, -0.8f - 0.2f * (Real)k);
  std::vector<gen_request_def> rqs(1 + sim.band.N);
  memset(rqs.data(), 0, rqs.size() * sizeof(gen_request_def));
  rqs[0].v.f1i = sim.band_fi1[0];
  rqs[0].v.f2i = sim.band_fi2[sim.band.N - 2];
  for (Uint m = 0; m < sim.band.N; m++) {
    gen_request_def& rq = rqs[1 + m];
    rq.v.refine = 1;
    rq.v.eps_nodes = nodes.data();
    sim_node_window(&sim, m, &rq.v.band_idx1, &rq.v.band_idx2);
    rq.v.band_idx_mod = m;
  }
  for (gen_request_def rq : rqs) {
    std::vector<Real> e[2];
    const char* names[2] = {"reference", "fast"};
    for (int k = 0; k < 2; k++) {
      e[k].assign(gen_count(&sim), -1.0f);
      rq.err = e[k].data();
      char why[256] = "";
      ASSERT_TRUE(gen_search_errors(gen_backend(names[k]), &sim, &aux, S21.data(), &rq, why, sizeof(why))) << why;
    }
    EXPECT_EQ(memcmp(e[0].data(), e[1].data(), e[0].size() * sizeof(Real)), 0) << "node " << rq.v.band_idx_mod;
    for (Real v : e[0]) ASSERT_TRUE(v >= 0.0f && v < 1e30f);
    /* The GPU kernel reads the known layers from its own copy: its errors
     * are the reference's within single-precision rounding (its products
     * may fuse).  A CUDA build on a machine without a device has no GPU to
     * ask. */
    if (!gpu_device_present()) continue;
    std::vector<Real> g(gen_count(&sim), -1.0f);
    rq.err = g.data();
    char why[256] = "";
    ASSERT_TRUE(gen_search_errors(gen_backend("gpu"), &sim, &aux, S21.data(), &rq, why, sizeof(why))) << why;
    Uint bad = 0;
    for (size_t n = 0; n < g.size(); n++) {
      const double r = e[0][n], tol = 1e-4 * (2.0 * sqrt(sim.Nf * r) + r) + 1e-9;
      if (!(fabs((double)g[n] - r) <= tol)) bad++;
    }
    EXPECT_EQ(bad, 0u) << "node " << rq.v.band_idx_mod;
  }
}

}  // namespace
