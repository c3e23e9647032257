/* Whole runs of the built program in a temporary directory: command line,
 * log sequence, "eps_r.out", exit statuses, failures that must leave an
 * earlier result alone, and fits that must give the material back. */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "api/slabfit.h"
#include "backend/eps_ref.h"
#include "fit/eps.h"
#include "model/eps_model.h"
#include "platform/mem.h"
#include "input/sim.h"
#include "test_support.h"

namespace {

const std::string& kParms = kSmallRun;

struct Case {
  TempDir dir;
  sim_def* sim = new sim_def;
  ~Case() { delete sim; }
  /* Writes the parameter file and measured data made from node_eps. */
  void make(const std::string& parms, const std::vector<Cplx>& node_eps, double sigma = 0) {
    write_file(dir.file("p.parm"), parms);
    load_parms(parms, sim);
    write_file(dir.file("s.txt"), synth_S_text(sim, node_eps, sigma));
  }
  RunResult run() { return run_program(dir.path(), {"p.parm", "s.txt"}); }
};

TEST(Run, UsageLine) {
  TempDir dir;
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"only-one"}}) {
    const RunResult r = run_program(dir.path(), args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, std::string("usage: ") + SLABFIT_BIN + " [parm_file] [s_parm_file]\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(file_exists(dir.file("eps_r.out")));
}

TEST(Run, LogSequenceAtInfoLevel) {
  Case c;
  c.make(kParms + "log 3\n", {Cplx(3, -0.1f)});
  const Cplx truth = eps_candidate(c.sim, 12); /* (3, -eps_imag.vals[2]) */
  const RunResult r = run_program(c.dir.path(), {"p.parm", "s.txt", "ignored", "too"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string cases = "Computing 15 cases. ";
  EXPECT_EQ(r.err,
            "Material Dielectric Fitting Code (Iterative1).  Version: 1.0\n"
            "Running on CPU only (no GPU acceleration)\n"
            "No sppreading (1D).\n"
            "CPU: " + cases + "\n"
            "RMS Error: 0.0 %\n"
            "eps_r=3.000000e+00 eps_i=9.999999e-02\n" /* the sweep's own end value */
            "CPU Iter 0 Band 0: " + cases + "\n"
            "CPU Iter 0 Band 1: " + cases + "\n"
            "CPU Iter 0 Band 2: " + cases + "\n"
            "RMS Error: 0.0 %\n"
            "Done.\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read_file(c.dir.file("eps_r.out")), eps_out_line(truth) + eps_out_line(truth) + eps_out_line(truth));
  EXPECT_EQ(eps_out_line(truth), "3.000000e+00 -9.999999e-02\n");
}

TEST(Run, SpreadingLinesAndTheReportLevel) {
  struct {
    std::string extra;
    std::string third_line; /* after banner and mode line; "" = silent run */
  } cases[] = {
      {"log 3\nspread 1\nD 1\n", "3D spreading.\n"},
      {"log 3\nspread 2\nD 1\n", "2D spreading.\n"},
      {"log 9\n", "No sppreading (1D).\n"},
      {"", ""},
      {"log 0\n", ""},
      {"log -1\n", ""},
  };
  for (const auto& k : cases) {
    Case c;
    c.make(kParms + k.extra, {Cplx(2.5f, -0.01f)});
    const RunResult r = c.run();
    EXPECT_EQ(r.status, 0) << k.extra << r.err;
    if (k.third_line.empty()) {
      EXPECT_EQ(r.err, "") << k.extra;
    } else {
      EXPECT_EQ(r.err.find("Running on CPU only (no GPU acceleration)\n" + k.third_line),
                std::string("Material Dielectric Fitting Code (Iterative1).  Version: 1.0\n").size())
          << k.extra;
    }
    EXPECT_TRUE(file_exists(c.dir.file("eps_r.out")));
  }
}

TEST(Run, ZeroLossIsWrittenAsNegativeZero) {
  Case c;
  c.make("d 0.01\nspread 0\neps_real 2 4 5 0\neps_imag 0 0.1 3 0\nf 1e9 2e9 11\nband 1e9 2e9 2 0\niter 1\n",
         {Cplx(2.5f, 0)});
  const RunResult r = c.run();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(c.dir.file("eps_r.out")), "2.500000e+00 -0.000000e+00\n2.500000e+00 -0.000000e+00\n");
}

TEST(Run, FailuresLeaveNoOutputAndKeepAnEarlierOne) {
  const std::string old = "old result\n";
  struct {
    const char* what;
    std::string parms;
    std::string data;     /* empty: synthesised */
    std::string log;      /* exact stderr */
  } cases[] = {
      {"parameter file error even at log 0", "log 0\ngpu x\n", "", "Error parsing gpu parameter.\n"},
      {"sweep too large", kParms + "log 3\neps_real 1 2 100001 0\n", "",
       "Encountered range is too large (100001).  Need to recompile for this."},
      {"sweep too large, silenced", kParms + "log 0\neps_real 1 2 100001 0\n", "", ""},
      {"measured data short", kParms + "log 1\n", "1 0\n", "Unable to read 11 S-parameters from 's.txt'.\n"},
      {"band outside the grid", kParms + "band 0.5e9 2e9 3 0\n", "",
       "Band node 0 (5.000000e+08 Hz) lies outside the measured frequency range.\n"},
      {"one band node", kParms + "band 1e9 2e9 1 0\n", "",
       "Number of band nodes must be from 2 to 10001 (1).\n"},
  };
  for (const auto& k : cases) {
    Case c;
    write_file(c.dir.file("eps_r.out"), old);
    write_file(c.dir.file("p.parm"), k.parms);
    if (k.data.empty()) {
      sim_def* s = c.sim;
      load_parms(kParms, s);
      write_file(c.dir.file("s.txt"), synth_S_text(s, {Cplx(3, -0.1f)}));
    } else {
      write_file(c.dir.file("s.txt"), k.data);
    }
    const RunResult r = c.run();
    EXPECT_EQ(r.status, 1) << k.what;
    EXPECT_EQ(r.err, k.log) << k.what;
    EXPECT_EQ(read_file(c.dir.file("eps_r.out")), old) << k.what;
  }
}

TEST(Run, MissingFilesAreNamedAsGiven) {
  TempDir dir;
  RunResult r = run_program(dir.path(), {"no such.parm", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Unable to open parameter file 'no such.parm'\nReason: No such file or directory.\n");
  write_file(dir.file("p.parm"), kParms + "log 1\n");
  r = run_program(dir.path(), {"p.parm", "100% missing.txt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Unable to open S-parameters file '100% missing.txt'.\nReason: No such file or directory.\n");
  EXPECT_FALSE(file_exists(dir.file("eps_r.out")));
}

TEST(Run, OutputNameTakenByADirectory) {
  Case c;
  c.make(kParms + "log 1\n", {Cplx(3, -0.1f)});
  ASSERT_EQ(mkdir(c.dir.file("eps_r.out").c_str(), 0755), 0);
  const RunResult r = c.run();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Unable to open eps output file 'eps_r.out'.\n");
  /* Nothing is left beside it either. */
  const RunResult ls = run_program(c.dir.path(), {"-c", "ls -A"}, "/bin/sh");
  EXPECT_EQ(ls.out, "eps_r.out\np.parm\ns.txt\n");
}

TEST(Run, NoCandidateFits) {
  Case c;
  write_file(c.dir.file("p.parm"),
             "d 0.01\neps_real 0 0 1 0\neps_imag 0 0 1 0\nf 1e9 2e9 11\nband 1e9 2e9 2 0\niter 1\nlog 3\n");
  write_file(c.dir.file("s.txt"), "1 0\n1 0\n1 0\n1 0\n1 0\n1 0\n1 0\n1 0\n1 0\n1 0\n1 0\n");
  write_file(c.dir.file("eps_r.out"), "kept\n");
  const RunResult r = c.run();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("CPU: Computing 1 cases. \nNo candidate permittivity fits the measured data.\nDone.\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(read_file(c.dir.file("eps_r.out")), "kept\n");
}

/* A realistic plate: 10 mm, 2-18 GHz, a lossy dielectric whose permittivity
 * falls with frequency, 3D spreading at 0.5 m. */
const std::string kPlate =
    "d 0.01\nD 0.5\nspread 1\nord 6\n"
    "eps_real 3 5 201 0\neps_imag 0.01 0.3 61 1\n"
    "f 2e9 18e9 161\nband 2e9 18e9 5 0\niter 3\n";

std::vector<Cplx> on_grid_nodes(const sim_def* s) {
  /* eps' 4.5 falling to 3.7, eps'' along the loss sweep: exact grid values. */
  const Uint re[] = {150, 140, 125, 110, 70}, im[] = {40, 38, 36, 35, 33};
  std::vector<Cplx> nodes;
  for (int k = 0; k < 5; k++) nodes.push_back(Cplx(s->eps_real.vals[re[k]], -s->eps_imag.vals[im[k]]));
  return nodes;
}

TEST(Run, NoiseFreeFitReturnsTheMaterialExactly) {
  Case c;
  write_file(c.dir.file("p.parm"), kPlate);
  load_parms(kPlate, c.sim);
  const Cplx truth(c.sim->eps_real.vals[137], -c.sim->eps_imag.vals[41]);
  write_file(c.dir.file("s.txt"), synth_S_text(c.sim, {truth}));
  const RunResult r = c.run();
  ASSERT_EQ(r.status, 0) << r.err;
  std::string want;
  for (int k = 0; k < 5; k++) want += eps_out_line(truth);
  EXPECT_EQ(read_file(c.dir.file("eps_r.out")), want);
}

/* Reads eps_r.out and checks every node against the truth, allowing the
 * given number of grid steps in eps' (linear steps) and eps'' (ratios). */
void expect_near_grid(const std::string& path, const std::vector<Cplx>& truth, double steps,
                      const char* what) {
  FILE* f = fopen(path.c_str(), "r");
  ASSERT_TRUE(f) << what;
  const double step_re = 2.0 / 200, ratio_im = pow(30.0, 1.0 / 60);
  for (const Cplx& e : truth) {
    double re, im;
    ASSERT_EQ(fscanf(f, "%le %le", &re, &im), 2) << what;
    EXPECT_LE(fabs(re - e.real()), steps * step_re * 1.01) << what << ": " << re;
    EXPECT_LE(fabs(log(im / e.imag())), steps * log(ratio_im) * 1.01) << what << ": " << im;
  }
  fclose(f);
}

TEST(Run, NoisyFitOfAConstantMaterialStaysWithinOneGridStep) {
  Case c;
  write_file(c.dir.file("p.parm"), kPlate);
  load_parms(kPlate, c.sim);
  const Cplx truth(c.sim->eps_real.vals[137], -c.sim->eps_imag.vals[41]);
  for (unsigned seed : {1u, 2u, 3u}) {
    write_file(c.dir.file("s.txt"), synth_S_text(c.sim, {truth}, 2e-3, seed));
    const RunResult r = c.run();
    ASSERT_EQ(r.status, 0) << r.err;
    expect_near_grid(c.dir.file("eps_r.out"), std::vector<Cplx>(5, truth), 1, "constant, noisy");
  }
}

/* A permittivity that falls with frequency: the node-by-node refinement on a
 * discrete grid can stop a grid step from the truth even without noise
 * (moving one node alone would raise the error); noise adds about one more. */
TEST(Run, FrequencyDependentFitStaysNearTheTruth) {
  for (double sigma : {0.0, 2e-3}) {
    Case c;
    write_file(c.dir.file("p.parm"), kPlate);
    load_parms(kPlate, c.sim);
    const std::vector<Cplx> nodes = on_grid_nodes(c.sim);
    write_file(c.dir.file("s.txt"), synth_S_text(c.sim, nodes, sigma, 7));
    const RunResult r = c.run();
    ASSERT_EQ(r.status, 0) << r.err;
    expect_near_grid(c.dir.file("eps_r.out"), nodes, sigma == 0 ? 1 : 2, sigma == 0 ? "clean" : "noisy");
  }
}

/* A 2 mm slab in WR-90 (TE10, cut-off 6.557 GHz) over X band: data made
 * with the guided model fit back to the material, on the CPU to the grid
 * point, in GPU mode (the kernel's rounding) within a grid step; the
 * frequency-dependent material within the refinement's usual two steps. */
TEST(Run, WaveguideDataFitBackToTheirMaterial) {
  const std::string guide =
      "d 0.002\ncutoff 6.557e9\nord 10\n"
      "eps_real 3 5 201 0\neps_imag 0.01 0.3 61 1\n"
      "f 8.2e9 12.4e9 201\nband 8.2e9 12.4e9 5 0\niter 3\n";
  for (const char* mode : {"", "gpu 1\n"}) {
    if (*mode && !gpu_mode_runs()) continue; /* a CUDA build without a GPU */
    Case c;
    c.make(guide + mode, {Cplx(0, 0)});
    const Cplx truth(c.sim->eps_real.vals[137], -c.sim->eps_imag.vals[41]);
    write_file(c.dir.file("s.txt"), synth_S_text(c.sim, {truth}));
    RunResult r = c.run();
    ASSERT_EQ(r.status, 0) << r.err;
    if (*mode == '\0') {
      std::string want;
      for (int k = 0; k < 5; k++) want += eps_out_line(truth);
      EXPECT_EQ(read_file(c.dir.file("eps_r.out")), want);
    } else {
      expect_near_grid(c.dir.file("eps_r.out"), std::vector<Cplx>(5, truth), 1, "TE10, GPU mode");
    }
    const std::vector<Cplx> nodes = on_grid_nodes(c.sim);
    write_file(c.dir.file("s.txt"), synth_S_text(c.sim, nodes));
    r = c.run();
    ASSERT_EQ(r.status, 0) << r.err;
    expect_near_grid(c.dir.file("eps_r.out"), nodes, 2, "TE10, falling");
  }
}

/* Every allocation of a CPU run failed in turn, in-process: one message
 * each, no output, an earlier result kept. */
TEST(Run, EachAllocationFailingInTurn) {
  Case c;
  c.make(kParms, {Cplx(3, -0.1f)});
  write_file(c.dir.file("eps_r.out"), "kept\n");
  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof(cwd)));
  ASSERT_EQ(chdir(c.dir.path().c_str()), 0);
  const std::vector<std::string> first = {
      "Unable to allocate space for S-parameters.\n",
      "Unable to allocate space for fitted S-parameters.\n",
      "Unable to allocate space for fitted S-parameters.\n",
      "Unable to allocate space for err_copy.\n",
  };
  long n = 1;
  for (;; n++) {
    mem_fail_nth(n);
    StderrCapture cap;
    const Bool ok = sim_run("p.parm", "s.txt");
    const std::string log = cap.text();
    mem_fail_nth(0);
    if (ok) break;
    if (n <= (long)first.size()) {
      EXPECT_EQ(log, first[n - 1]) << n;
    } else {
      EXPECT_EQ(log, "Unable to allocate space for search workspace.\n") << n;
    }
    EXPECT_EQ(read_file("eps_r.out"), "kept\n") << n;
    ASSERT_LT(n, 1000);
  }
  EXPECT_GT(n, (long)first.size());
  const std::string line = eps_out_line(eps_candidate(c.sim, 12));
  EXPECT_EQ(read_file("eps_r.out"), line + line + line);
  ASSERT_EQ(chdir(cwd), 0);
}

}  // namespace
