/* Whole runs in GPU mode ("gpu 1") on the host emulation: the log sequence,
 * the result against a CPU run of the same input, and every way the GPU
 * branch of the fit can fail (each allocation, each copy, launch and
 * synchronisation), each with its one message, no output file and an
 * earlier result kept byte for byte. */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "api/slabfit.h"
#include "backend/eps_ref.h"
#include "fit/eps.h"
#include "model/eps_model.h"
#include "platform/gpu_emu.h"
#include "platform/mem.h"
#include "input/sim.h"
#include "test_support.h"

namespace {

const std::string& kParms = kSmallRun;

struct Case {
  TempDir dir;
  sim_def* sim = new sim_def;
  ~Case() { delete sim; }
  /* The parameter file (parms, then extra) and the measured data of node_eps
   * on the grid of parms. */
  void make(const std::string& parms, const std::string& extra, const std::vector<Cplx>& node_eps,
            double sigma = 0) {
    write_file(dir.file("p.parm"), parms + extra);
    load_parms(parms, sim);
    write_file(dir.file("s.txt"), synth_S_text(sim, node_eps, sigma, 3));
  }
  RunResult run() { return run_program(dir.path(), {"p.parm", "s.txt"}); }
};

/* The lines of text that start with prefix. */
std::string lines_starting(const std::string& text, const std::string& prefix) {
  std::istringstream in(text);
  std::string line, out;
  while (std::getline(in, line))
    if (line.compare(0, prefix.size(), prefix) == 0) out += line + "\n";
  return out;
}

size_t count_lines(const std::string& text) { return (size_t)std::count(text.begin(), text.end(), '\n'); }

TEST(GpuRun, LogSequenceAtInfoLevel) {
  Case c;
  c.make(kParms, "gpu 1\nlog 3\n", {Cplx(3, -0.1f)});
  const Cplx truth = eps_candidate(c.sim, 12);
  const RunResult r = c.run();
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string node = "Computing 15 cases. CPU: Minimizing. \n";
  EXPECT_EQ(r.err,
            "Material Dielectric Fitting Code (Iterative1).  Version: 1.0\n"
            "CUDA GPU acceleration enabled\n"
            "No sppreading (1D).\n"
            "GPU 1: Computing 15 cases.\n"
            "CPU: Minimizing. \n"
            "RMS Error: 0.0 %\n"
            "eps_r=3.000000e+00 eps_i=9.999999e-02\n"
            "GPU Iter 0 Band 0: " + node +
            "GPU Iter 0 Band 1: " + node +
            "GPU Iter 0 Band 2: " + node +
            "RMS Error: 0.0 %\n"
            "Done.\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read_file(c.dir.file("eps_r.out")), eps_out_line(truth) + eps_out_line(truth) + eps_out_line(truth));
}

/* A realistic plate: 10 mm, 2-18 GHz, 3D spreading at 0.5 m, a lossy
 * dielectric whose permittivity falls with frequency, noisy data; 12261
 * candidates.  The winners are well separated, so GPU mode gives the CPU
 * run's result and RMS figures. */
const std::string kPlate =
    "d 0.01\nD 0.5\nspread 1\nord 6\n"
    "eps_real 3 5 201 0\neps_imag 0.01 0.3 61 1\n"
    "f 2e9 18e9 161\nband 2e9 18e9 5 0\niter 2\nlog 3\n";

TEST(GpuRun, SameResultAsTheCpuRunOnAWellConditionedPlate) {
  const std::vector<Cplx> nodes = {Cplx(4.5f, -0.15f), Cplx(4.4f, -0.13f), Cplx(4.25f, -0.11f),
                                   Cplx(4.1f, -0.1f), Cplx(3.7f, -0.09f)};
  Case cpu, gpu;
  cpu.make(kPlate, "gpu 0\n", nodes, 2e-3);
  gpu.make(kPlate, "gpu 1\n", nodes, 2e-3);
  const RunResult rc = cpu.run(), rg = gpu.run();
  ASSERT_EQ(rc.status, 0) << rc.err;
  ASSERT_EQ(rg.status, 0) << rg.err;
  EXPECT_EQ(read_file(gpu.dir.file("eps_r.out")), read_file(cpu.dir.file("eps_r.out")));
  EXPECT_EQ(lines_starting(rg.err, "RMS Error: "), lines_starting(rc.err, "RMS Error: "));
  EXPECT_EQ(count_lines(lines_starting(rg.err, "RMS Error: ")), 3u) << rg.err;
  EXPECT_EQ(lines_starting(rg.err, "eps_r="), lines_starting(rc.err, "eps_r="));
  EXPECT_EQ(count_lines(lines_starting(rg.err, "GPU Iter ")), 10u) << rg.err;
}

/* In-process runs in a temporary directory, so that the emulation's fault
 * hooks reach the fit; each starts from an earlier "eps_r.out" that must
 * stay as it was. */
class GpuFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    c_.make(kParms, "gpu 1\n", {Cplx(3, -0.1f)});
    ASSERT_TRUE(getcwd(cwd_, sizeof(cwd_)));
    ASSERT_EQ(chdir(c_.dir.path().c_str()), 0);
  }
  void TearDown() override {
    clear_faults();
    log_init(log_info);
    ASSERT_EQ(chdir(cwd_), 0);
  }
  static void clear_faults() {
    mem_fail_nth(0);
    for (gpu_emu_op op : {gpu_emu_copy_to_device, gpu_emu_copy_to_host, gpu_emu_launch, gpu_emu_sync})
      gpu_emu_fail_nth(op, 0);
    gpu_emu_no_device(0);
  }
  /* One run from the given parameter file: its result and its log. */
  Bool run(std::string* log, const char* parm = "p.parm") {
    write_file("eps_r.out", "kept\n");
    StderrCapture cap;
    const Bool ok = sim_run(parm, "s.txt");
    *log = cap.text();
    clear_faults();
    return ok;
  }
  std::string result() const {
    const std::string line = eps_out_line(eps_candidate(c_.sim, 12));
    return line + line + line;
  }
  Case c_;
  char cwd_[4096];
};

TEST_F(GpuFailure, EachAllocationFailingInTurn) {
  const std::vector<std::string> messages = {
      "Unable to allocate space for S-parameters.\n",        /* page-locked spectrum */
      "Unable to allocate space for fitted S-parameters.\n", /* S_fit */
      "Unable to allocate space for fitted S-parameters.\n", /* eps_r */
      "Failed to allocate sim_def.\n",
      "Failed to allocate S_gpu.\n",
      "Failed to allocate eps_r_gpu.\n",
      "Failed to allocate err_gpu.\n",
      "Unable to allocate space for err_copy.\n",
  };
  std::string log;
  for (size_t n = 1; n <= messages.size(); n++) {
    mem_fail_nth((long)n);
    EXPECT_FALSE(run(&log)) << n;
    EXPECT_EQ(log, messages[n - 1]) << n;
    EXPECT_EQ(read_file("eps_r.out"), "kept\n") << n;
  }
  /* That was every allocation of the run: the next one is never asked for. */
  mem_fail_nth((long)messages.size() + 1);
  EXPECT_TRUE(run(&log)) << log;
  EXPECT_EQ(log, "");
  EXPECT_EQ(read_file("eps_r.out"), result());
}

/* A machine without a GPU (or its driver): the first page-locked buffer is
 * refused, and the message says what is missing rather than blaming the
 * memory; the library's own fit says the same at its first buffer, and CPU
 * mode needs no device. */
TEST_F(GpuFailure, NoDeviceIsToldAsSuch) {
  std::string log;
  gpu_emu_no_device(1);
  EXPECT_FALSE(run(&log));
  EXPECT_EQ(log, "No CUDA device is available.\n");
  EXPECT_EQ(read_file("eps_r.out"), "kept\n");

  gpu_emu_no_device(1);
  std::vector<Cplx> S(c_.sim->Nf, Cplx(0.5f, -0.25f));
  sim_def* def = new sim_def;
  ASSERT_TRUE(slabfit_define("p.parm", def));
  ASSERT_TRUE(slabfit_prepare(def));
  slabfit_options opt;
  opt.output = nullptr;
  {
    StderrCapture cap;
    EXPECT_FALSE(slabfit_fit(def, S.data(), &opt, nullptr));
    EXPECT_EQ(cap.text(), "No CUDA device is available.\n");
  }
  def->use_gpu = 0;
  opt.backend = "fast";
  {
    StderrCapture cap;
    EXPECT_TRUE(slabfit_fit(def, S.data(), &opt, nullptr)) << cap.text();
  }
  gpu_emu_no_device(0);
  delete def;
}

TEST_F(GpuFailure, FailedCopyLaunchOrSynchronisationEndsTheFit) {
  const std::string to_dev = "GPU copy to device failed: invalid argument\n";
  const std::string to_host = "GPU copy from device failed: invalid argument\n";
  const std::string launch = "GPU kernel launch failed: unspecified launch failure\n";
  const std::string sync = "GPU synchronisation failed: unspecified launch failure\n";
  struct {
    const char* what;
    gpu_emu_op op;
    long nth;
    std::string log;
  } cases[] = {
      {"the record", gpu_emu_copy_to_device, 1, to_dev},
      {"the spectrum", gpu_emu_copy_to_device, 2, to_dev},
      {"the nodes before the first refinement search", gpu_emu_copy_to_device, 3, to_dev},
      {"the nodes before the last refinement search", gpu_emu_copy_to_device, 5, to_dev},
      {"the global search", gpu_emu_launch, 1, launch},
      {"a refinement search", gpu_emu_launch, 3, launch},
      {"waiting for the global search", gpu_emu_sync, 1, sync},
      {"waiting for the last refinement search", gpu_emu_sync, 4, sync},
      {"the global search's errors", gpu_emu_copy_to_host, 1, to_host},
      {"a refinement search's errors", gpu_emu_copy_to_host, 2, to_host},
  };
  std::string log;
  for (const auto& k : cases) {
    gpu_emu_fail_nth(k.op, k.nth);
    EXPECT_FALSE(run(&log)) << k.what;
    EXPECT_EQ(log, k.log) << k.what;
    EXPECT_EQ(read_file("eps_r.out"), "kept\n") << k.what;
  }
  EXPECT_TRUE(run(&log)) << log;
  EXPECT_EQ(read_file("eps_r.out"), result());
}

TEST_F(GpuFailure, AFailedLaunchStopsTheLogAndTheRunStillEndsWithDone) {
  write_file("p3.parm", kParms + "gpu 1\nlog 3\n");
  gpu_emu_fail_nth(gpu_emu_launch, 2);
  std::string log;
  EXPECT_FALSE(run(&log, "p3.parm"));
  EXPECT_EQ(log.substr(log.find("RMS Error")),
            "RMS Error: 0.0 %\n"
            "eps_r=3.000000e+00 eps_i=9.999999e-02\n"
            "GPU Iter 0 Band 0: Computing 15 cases. \n" /* the open line is ended */
            "GPU kernel launch failed: unspecified launch failure\n"
            "Done.\n");
  EXPECT_EQ(read_file("eps_r.out"), "kept\n");
}

}  // namespace
