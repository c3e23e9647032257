/* The program of a CUDA build, on whatever machine runs the tests: CPU mode
 * works as everywhere, and GPU mode either runs (a GPU and its driver are
 * there: then it gives the CPU run's result) or fails cleanly at its first
 * page-locked allocation, saying that there is no CUDA device, with exit
 * status 1, never a crash. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "input/sim.h"
#include "test_support.h"

namespace {

const std::string kParms =
    "d 0.01\nspread 0\nord 4\neps_real 2 4 5 0\neps_imag 0.01 0.1 3 1\n"
    "f 1e9 2e9 11\nband 1e9 2e9 3 0\niter 1\nlog 3\n";

TEST(CudaProgram, GpuModeRunsOrFailsCleanlyWithoutADevice) {
  sim_def* sim = new sim_def;
  load_parms(kParms, sim);
  const std::string data = synth_S_text(sim, {Cplx(3, -0.1f)});
  delete sim;

  TempDir cpu, gpu;
  for (const TempDir* d : {&cpu, &gpu}) write_file(d->file("s.txt"), data);
  write_file(cpu.file("p.parm"), kParms + "gpu 0\n");
  write_file(gpu.file("p.parm"), kParms + "gpu 1\n");
  write_file(gpu.file("eps_r.out"), "kept\n");

  const RunResult rc = run_program(cpu.path(), {"p.parm", "s.txt"});
  ASSERT_EQ(rc.status, 0) << rc.err;
  const RunResult rg = run_program(gpu.path(), {"p.parm", "s.txt"});
  if (rg.status == 0) {
    EXPECT_EQ(read_file(gpu.file("eps_r.out")), read_file(cpu.file("eps_r.out")));
    return;
  }
  EXPECT_EQ(rg.status, 1);
  EXPECT_EQ(rg.err,
            "Material Dielectric Fitting Code (Iterative1).  Version: 1.0\n"
            "CUDA GPU acceleration enabled\n"
            "No sppreading (1D).\n"
            "No CUDA device is available.\n");
  EXPECT_EQ(rg.out, "");
  EXPECT_EQ(read_file(gpu.file("eps_r.out")), "kept\n");
}

}  // namespace
