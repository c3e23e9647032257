/* The GPU search kernels, run on the host emulation, against the CPU
 * searches: every candidate's error on realistic grids, the winner, the
 * grid-stride coverage of any launch shape, empty ranges and windows, and
 * the emulated launch's own results.
 *
 * The tolerance is derived in support/search_check.h. */
#include <float.h>
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <sched.h>

#include <cstdio>
#include <mutex>
#include <set>
#include <thread>
#include <limits>
#include <string>
#include <vector>

#include "backend/eps_ref.h"
#include "fit/eps.h"
#include "model/eps_model.h"
#include "backend/eps_gpu.h"
#include "platform/gpu_emu.h"
#include "platform/gpu_launch.h"
#include "platform/gpu_rt.h"
#include "input/sim.h"
#include "search_check.h"
#include "test_support.h"

namespace {

Uint blocks_for(Uint N) { return (N + EPS_GPU_BLOCK - 1) / EPS_GPU_BLOCK; }

const Real kSentinel = -1234.5f;

/* Runs k1 on the emulation with numBlocks blocks; err has N + pad entries,
 * preset to the sentinel.  The emulated device reads host memory, so the
 * record and the spectrum are passed as they are. */
std::vector<Real> run_k1(const sim_def* sim, const std::vector<Cplx>& S, Uint f1i, Uint f2i,
                         Uint numBlocks, Uint pad = 0, int* launch = nullptr) {
  std::vector<Real> err(n_total(sim) + pad, kSentinel);
  const int rc = eps_launch_k1(numBlocks, sim, S.data(), f1i, f2i, err.data(), n_total(sim));
  if (launch)
    *launch = rc;
  else
    EXPECT_EQ(rc, 0) << gpu_error_string(rc);
  return err;
}

std::vector<Real> run_k2(const sim_def* sim, const std::vector<Cplx>& S,
                         const std::vector<Cplx>& nodes, Uint i1, Uint i2, Uint mod,
                         Uint numBlocks, Uint pad = 0) {
  std::vector<Real> err(n_total(sim) + pad, kSentinel);
  const int rc = eps_launch_k2(numBlocks, sim, S.data(), nodes.data(), i1, i2, mod, err.data(),
                               n_total(sim));
  EXPECT_EQ(rc, 0) << gpu_error_string(rc);
  return err;
}

std::vector<Real> head(const std::vector<Real>& v, size_t n) {
  return std::vector<Real>(v.begin(), v.begin() + n);
}

/* Realistic grids: 1 to 18 GHz, some hundreds of candidates and frequencies,
 * the three spreading types, orders 0 to 10, noisy data. */
struct GridCase {
  const char* what;
  std::string parms;
  std::vector<Cplx> truth; /* node permittivities of the synthetic data */
};

const std::vector<GridCase> kGrids = {
    {"1D, ord 10, low-loss plastic",
     "d 0.01\nspread 0\nord 10\neps_real 1.5 4 37 0\neps_imag 0.001 0.5 23 1\n"
     "f 2e9 18e9 201\nband 2e9 18e9 5 0\niter 1\n",
     {Cplx(2.6f, -0.02f), Cplx(2.55f, -0.03f), Cplx(2.5f, -0.02f), Cplx(2.45f, -0.05f),
      Cplx(2.4f, -0.04f)}},
    {"3D spreading over 0.3 m, ord 3, thick sample",
     "d 0.03\nD 0.3\nspread 1\nord 3\neps_real 2 12 41 0\neps_imag 0.01 2 19 1\n"
     "f 1e9 6e9 151\nband 1e9 6e9 4 0\niter 1\n",
     {Cplx(6.0f, -0.3f), Cplx(5.5f, -0.25f), Cplx(5.2f, -0.2f), Cplx(5.0f, -0.2f)}},
    {"2D spreading, ord 0 (single pass)",
     "d 0.004\nD 1\nspread 2\nord 0\neps_real 1 30 29 0\neps_imag 0.1 10 17 1\n"
     "f 5e9 15e9 97\nband 5e9 15e9 3 0\niter 1\n",
     {Cplx(20.0f, -3.0f), Cplx(18.0f, -2.5f), Cplx(17.0f, -2.0f)}},
    {"zero candidate (NaN error), nodes between grid points",
     "d 0.02\nspread 0\nord 6\neps_real 0 4 9 0\neps_imag 0 0.2 5 0\n"
     "f 1e9 2e9 60\nband 1e9 2e9 4 0\niter 1\n",
     {Cplx(3.0f, -0.1f)}},
};

void load_case(const GridCase& c, sim_def* sim, std::vector<Cplx>* S) {
  load_parms(c.parms, sim);
  *S = synth_S(sim, c.truth, 1e-3);
}

/* Nodes near the truth but off the candidate grid, as in mid-refinement. */
std::vector<Cplx> nodes_near(const sim_def* sim, const std::vector<Cplx>& truth) {
  std::vector<Cplx> nodes(sim->band.N);
  for (Uint k = 0; k < sim->band.N; k++) {
    const Cplx t = truth[truth.size() == 1 ? 0 : k];
    nodes[k] = Cplx(t.real() * 1.013f, t.imag() * 0.97f);
  }
  return nodes;
}

sim_def* new_sim() { return new sim_def; }

class GpuKernels : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = new_sim();
    gpu_set_host_threads(0);
  }
  void TearDown() override {
    delete sim_;
    gpu_set_host_threads(0);
    for (gpu_emu_op op : {gpu_emu_copy_to_device, gpu_emu_copy_to_host, gpu_emu_launch, gpu_emu_sync})
      gpu_emu_fail_nth(op, 0);
  }
  sim_def* sim_ = nullptr;
  std::vector<Cplx> S_;
};

TEST_F(GpuKernels, GlobalSearchMatchesTheCpuSearchOnEveryCandidate) {
  double worst = 0;
  WinnerChecks winners;
  for (const GridCase& c : kGrids) {
    load_case(c, sim_, &S_);
    const Uint N = n_total(sim_);
    const Uint f1i = sim_->band_fi1[0], f2i = sim_->band_fi2[sim_->band.N - 2];
    const Reference ref = reference_k1(sim_, S_, f1i, f2i);

    /* The reference is the CPU search's own error: same winner, same error. */
    std::vector<Cplx> S_fit(sim_->Nf);
    Uint cpu_idx, ref_idx;
    Real cpu_err, ref_err;
    ASSERT_TRUE(eps_fit_cpu1(sim_, S_.data(), S_fit.data(), f1i, f2i, &cpu_idx, &cpu_err));
    eps_select(ref.err.data(), N, &ref_idx, &ref_err);
    EXPECT_EQ(cpu_idx, ref_idx) << c.what;
    EXPECT_EQ(cpu_err, ref_err) << c.what;

    const std::vector<Real> gpu = run_k1(sim_, S_, f1i, f2i, blocks_for(N));
    const Agreement a = compare_errors(gpu, ref.err, ref.scale, ref.terms);
    EXPECT_EQ(a.mismatches, 0u) << c.what << "\n" << a.report;
    winners.check(gpu, ref, c.what);
    worst = std::max(worst, a.worst);
  }
  printf("global search: largest difference %.3g x tol\n", worst);
  winners.expect_enough(kGrids.size());
}

TEST_F(GpuKernels, RefinementSearchMatchesTheCpuSearchForEveryNode) {
  double worst = 0;
  WinnerChecks winners;
  Uint searches = 0;
  for (const GridCase& c : kGrids) {
    load_case(c, sim_, &S_);
    const Uint N = n_total(sim_);
    const std::vector<Cplx> nodes = nodes_near(sim_, c.truth);
    for (Uint m = 0; m < sim_->band.N; m++) {
      Uint i1, i2;
      sim_node_window(sim_, m, &i1, &i2);
      const Reference ref = reference_k2(sim_, S_, nodes, i1, i2, m);
      const std::vector<Real> gpu = run_k2(sim_, S_, nodes, i1, i2, m, blocks_for(N));
      const std::string what = std::string(c.what) + ", node " + std::to_string(m);
      const Agreement a = compare_errors(gpu, ref.err, ref.scale, ref.terms);
      EXPECT_EQ(a.mismatches, 0u) << what << "\n" << a.report;
      winners.check(gpu, ref, what.c_str());
      searches++;
      worst = std::max(worst, a.worst);
    }
  }
  printf("refinement search: largest difference %.3g x tol\n", worst);
  winners.expect_enough(searches);
}

/* "scale_fit 1": the global kernel's own factor per candidate (two passes
 * over the range) and the refinement's held factor, against the CPU
 * search's scaled errors, on data 7 % too strong. */
TEST_F(GpuKernels, ScaledSearchesMatchTheCpuSearch) {
  double worst = 0;
  WinnerChecks winners;
  Uint searches = 0;
  for (const GridCase& c : kGrids) {
    load_case(c, sim_, &S_);
    for (Cplx& v : S_) v = Cplx(1.07f * v.real(), 1.07f * v.imag());
    const Uint N = n_total(sim_);
    const Uint f1i = sim_->band_fi1[0], f2i = sim_->band_fi2[sim_->band.N - 2];
    const Reference ref = reference_k1(sim_, S_, f1i, f2i, true);
    std::vector<Real> cpu(N);
    std::vector<Cplx> S_fit(sim_->Nf);
    Uint idx;
    Real best;
    ASSERT_TRUE(eps_fit_cpu1(sim_, S_.data(), S_fit.data(), f1i, f2i, &idx, &best, cpu.data(), 1));
    for (Uint n = 0; n < N; n++)
      EXPECT_TRUE((isnan(cpu[n]) && isnan(ref.err[n])) || cpu[n] == ref.err[n]) << c.what << " " << n;
    std::vector<Real> gpu(N, kSentinel);
    ASSERT_EQ(eps_launch_k1(blocks_for(N), sim_, S_.data(), f1i, f2i, gpu.data(), N, 1), 0);
    Agreement a = compare_errors(gpu, ref.err, ref.scale, ref.terms);
    EXPECT_EQ(a.mismatches, 0u) << c.what << "\n" << a.report;
    winners.check(gpu, ref, c.what);
    worst = std::max(worst, a.worst);
    searches++;

    const std::vector<Cplx> nodes = nodes_near(sim_, c.truth);
    for (Uint m = 0; m < sim_->band.N; m++) {
      Uint i1, i2;
      sim_node_window(sim_, m, &i1, &i2);
      const Reference r2 = reference_k2(sim_, S_, nodes, i1, i2, m, true, 1.07f);
      std::vector<Real> g2(N, kSentinel);
      ASSERT_EQ(eps_launch_k2(blocks_for(N), sim_, S_.data(), nodes.data(), i1, i2, m, g2.data(), N,
                              1, 1.07f),
                0);
      const std::string what = std::string(c.what) + ", node " + std::to_string(m);
      a = compare_errors(g2, r2.err, r2.scale, r2.terms);
      EXPECT_EQ(a.mismatches, 0u) << what << "\n" << a.report;
      winners.check(g2, r2, what.c_str());
      worst = std::max(worst, a.worst);
      searches++;
    }
  }
  printf("scaled searches: largest difference %.3g x tol\n", worst);
  winners.expect_enough(searches);
}

TEST_F(GpuKernels, TheComparisonCatchesAWrongError) {
  load_case(kGrids[0], sim_, &S_);
  const Uint f1i = sim_->band_fi1[0], f2i = sim_->band_fi2[sim_->band.N - 2];
  const Reference ref = reference_k1(sim_, S_, f1i, f2i);
  std::vector<Real> gpu = run_k1(sim_, S_, f1i, f2i, blocks_for(n_total(sim_)));
  ASSERT_EQ(compare_errors(gpu, ref.err, ref.scale, ref.terms).mismatches, 0u);

  /* One error off by a hundredth of itself, one NaN where a number is due:
   * both reported, by index; the NaN is the worst. */
  gpu[77] *= 1.01f;
  gpu[300] = std::numeric_limits<Real>::quiet_NaN();
  const Agreement a = compare_errors(gpu, ref.err, ref.scale, ref.terms);
  EXPECT_EQ(a.mismatches, 2u);
  EXPECT_NE(a.report.find("candidate 77:"), std::string::npos) << a.report;
  EXPECT_NE(a.report.find("candidate 300:"), std::string::npos) << a.report;
  EXPECT_EQ(a.worst_idx, 300u);
}

TEST_F(GpuKernels, AnyGridFillsEveryCandidateAndNothingBeyond) {
  load_case(kGrids[1], sim_, &S_);
  const Uint N = n_total(sim_); /* 779: the last block has surplus threads */
  ASSERT_NE(N % EPS_GPU_BLOCK, 0u);
  const Uint f1i = sim_->band_fi1[0], f2i = sim_->band_fi2[sim_->band.N - 2];
  const Uint pad = 300;
  const std::vector<Real> full = run_k1(sim_, S_, f1i, f2i, blocks_for(N), pad);
  for (Uint n = 0; n < N; n++) ASSERT_NE(full[n], kSentinel) << n;
  for (Uint n = N; n < N + pad; n++) ASSERT_EQ(full[n], kSentinel) << n;

  /* Fewer threads than candidates (each thread takes n, n + G, ...), and
   * more blocks than needed: the same bits everywhere, nothing written past
   * the end.  k2 likewise, over the window of an inner node. */
  const std::vector<Cplx> nodes = nodes_near(sim_, kGrids[1].truth);
  const std::vector<Real> full2 = run_k2(sim_, S_, nodes, 0, 2, 1, blocks_for(N), pad);
  for (Uint blocks : {1u, 2u, 5u, blocks_for(N) + 3}) {
    const std::vector<Real> e1 = run_k1(sim_, S_, f1i, f2i, blocks, pad);
    const std::vector<Real> e2 = run_k2(sim_, S_, nodes, 0, 2, 1, blocks, pad);
    EXPECT_EQ(memcmp(e1.data(), full.data(), e1.size() * sizeof(Real)), 0) << blocks << " blocks";
    EXPECT_EQ(memcmp(e2.data(), full2.data(), e2.size() * sizeof(Real)), 0) << blocks << " blocks";
  }
}

TEST_F(GpuKernels, ResultsDoNotDependOnTheHostThreadCount) {
  load_case(kGrids[0], sim_, &S_);
  const Uint N = n_total(sim_);
  const Uint f1i = sim_->band_fi1[0], f2i = sim_->band_fi2[sim_->band.N - 2];
  gpu_set_host_threads(1);
  const std::vector<Real> one = run_k1(sim_, S_, f1i, f2i, blocks_for(N));
  for (unsigned w : {3u, 0u}) {
    gpu_set_host_threads(w);
    const std::vector<Real> many = run_k1(sim_, S_, f1i, f2i, blocks_for(N));
    EXPECT_EQ(memcmp(one.data(), many.data(), N * sizeof(Real)), 0) << w << " workers";
  }
}

/* Ranges of every short length, from any start: the emulation models a few
 * frequencies side by side and the remainder one by one, so each frequency
 * must be counted exactly once, in order. */
TEST_F(GpuKernels, EveryShortRangeAgreesWithTheCpuSearch) {
  load_case(kGrids[2], sim_, &S_);
  const Uint N = n_total(sim_);
  for (Uint f1i : {0u, 7u}) {
    for (Uint len = 1; len <= 9; len++) {
      const Reference ref = reference_k1(sim_, S_, f1i, f1i + len - 1);
      const std::vector<Real> gpu = run_k1(sim_, S_, f1i, f1i + len - 1, blocks_for(N));
      const Agreement a = compare_errors(gpu, ref.err, ref.scale, ref.terms);
      EXPECT_EQ(a.mismatches, 0u) << "from " << f1i << ", " << len << " frequencies\n" << a.report;
    }
  }
}

TEST_F(GpuKernels, EmptyRangesAndWindowsGiveZeroErrors) {
  load_case(kGrids[0], sim_, &S_);
  const Uint N = n_total(sim_);
  const std::vector<Real> zeros(N, 0.0f);
  EXPECT_EQ(head(run_k1(sim_, S_, 5, 4, blocks_for(N), 8), N), zeros);
  EXPECT_EQ(run_k1(sim_, S_, 5, 4, blocks_for(N), 8)[N], kSentinel);
  const std::vector<Cplx> nodes = nodes_near(sim_, kGrids[0].truth);
  for (Uint i1 : {1u, 2u}) /* [1, 1) and [2, 1) */
    EXPECT_EQ(head(run_k2(sim_, S_, nodes, i1, 1, 1, blocks_for(N)), N), zeros) << i1;
}

TEST_F(GpuKernels, WindowEdgeCasesAgreeWithTheCpuSearch) {
  load_case(kGrids[0], sim_, &S_);
  const Uint N = n_total(sim_);
  std::vector<Cplx> nodes = nodes_near(sim_, kGrids[0].truth);
  struct {
    const char* what;
    Uint i1, i2, mod;
    bool empty_interval_1; /* make interval 1 cover no index */
  } cases[] = {
      {"node 0, window [0, 1): candidate is the left node, node 1 the right", 0, 1, 0, false},
      {"a window interval that covers no index adds nothing", 0, 2, 1, true},
      {"no interval of the window has the node as an end", 2, 4, 0, false},
  };
  for (const auto& c : cases) {
    const Uint saved = sim_->band_fi1[1];
    if (c.empty_interval_1) sim_->band_fi1[1] = sim_->band_fi2[1] + 1;
    const Reference ref = reference_k2(sim_, S_, nodes, c.i1, c.i2, c.mod);
    const std::vector<Real> gpu = run_k2(sim_, S_, nodes, c.i1, c.i2, c.mod, blocks_for(N));
    const Agreement a = compare_errors(gpu, ref.err, ref.scale, ref.terms);
    EXPECT_EQ(a.mismatches, 0u) << c.what << "\n" << a.report;
    if (c.empty_interval_1) {
      /* Only interval 0 counts: the same as the window [0, 1). */
      const std::vector<Real> alone = run_k2(sim_, S_, nodes, 0, 1, 1, blocks_for(N));
      EXPECT_EQ(memcmp(gpu.data(), alone.data(), N * sizeof(Real)), 0) << c.what;
    }
    sim_->band_fi1[1] = saved;
  }
}

TEST_F(GpuKernels, FailedOrInvalidLaunchWritesNothing) {
  load_case(kGrids[2], sim_, &S_);
  const Uint N = n_total(sim_);
  const std::vector<Real> untouched(N, kSentinel);
  int rc = -1;
  gpu_emu_fail_nth(gpu_emu_launch, 1);
  EXPECT_EQ(run_k1(sim_, S_, 0, 10, blocks_for(N), 0, &rc), untouched);
  EXPECT_EQ(rc, GPU_EMU_ERR_LAUNCH);
  EXPECT_STREQ(gpu_error_string(rc), "unspecified launch failure");
  EXPECT_EQ(run_k1(sim_, S_, 0, 10, 0, 0, &rc), untouched); /* an empty grid */
  EXPECT_EQ(rc, GPU_EMU_ERR_CONFIG);
  EXPECT_STREQ(gpu_error_string(rc), "invalid configuration argument");
  run_k1(sim_, S_, 0, 10, blocks_for(N), 0, &rc); /* the fault was one launch only */
  EXPECT_EQ(rc, 0);
}

}  // namespace

namespace {

/* The threads that ran the blocks of one emulated launch. */
struct thread_set {
  std::mutex m;
  std::set<std::thread::id> ids;
};

void note_thread(void* p) {
  thread_set* t = (thread_set*)p;
  std::lock_guard<std::mutex> lk(t->m);
  t->ids.insert(std::this_thread::get_id());
}

size_t threads_of_a_launch() {
  thread_set t;
  EXPECT_EQ(gpu_emu_launch_grid(512, 8, note_thread, &t), 0);
  return t.ids.size();
}

TEST(GpuEmulation, LaunchesKeepToTheRunsThreadsAndTheAffinityMask) {
  for (unsigned n : {1u, 2u, 3u}) {
    gpu_set_host_threads(n);
    EXPECT_LE(threads_of_a_launch(), n) << "threads " << n;
  }
  /* "threads 0": every thread this process may run on, and no more. */
  cpu_set_t all, two;
  ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
  CPU_ZERO(&two);
  int kept = 0;
  for (int c = 0; c < CPU_SETSIZE && kept < 2; c++)
    if (CPU_ISSET(c, &all)) {
      CPU_SET(c, &two);
      kept++;
    }
  ASSERT_EQ(sched_setaffinity(0, sizeof(two), &two), 0);
  gpu_set_host_threads(0);
  const size_t used = threads_of_a_launch();
  ASSERT_EQ(sched_setaffinity(0, sizeof(all), &all), 0);
  EXPECT_LE(used, (size_t)kept);
}

}  // namespace
