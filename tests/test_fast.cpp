/* The fast CPU searches against the straightforward reference searches, bit
 * for bit: every per-candidate error, every winner, the workspace they
 * leave, the whole fit's log and "eps_r.out", on 1, 2 and an odd number of
 * threads, over a table of configurations that reaches every case of the
 * written-out library arithmetic. */
#include <float.h>
#include <gtest/gtest.h>
#include <math.h>
#include <sched.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "backend/eps_ref.h"
#include "fit/eps.h"
#include "model/eps_model.h"
#include "backend/eps_fast.h"
#include "backend/eps_fast_lanes.h"
#include "platform/log.h"
#include "platform/mem.h"
#include "input/sim.h"
#include "configs.h"
#include "test_support.h"

namespace {

sim_def sim; /* about 2 MB: static, never on a stack */

/* Same bits, or both NaN (the selection only sees NaN as NaN; a payload
 * may legitimately depend on operand order). */
bool same_value(Real a, Real b) {
  if (isnan(a) && isnan(b)) return true;
  return memcmp(&a, &b, sizeof(Real)) == 0;
}

/* "" when the arrays agree value for value, else the first few mismatches
 * and their number. */
std::string diff_values(const Real* ref, const Real* got, Uint n) {
  std::string out;
  Uint bad = 0;
  for (Uint i = 0; i < n; i++) {
    if (same_value(ref[i], got[i])) continue;
    if (bad++ < 5) {
      char line[160];
      snprintf(line, sizeof(line), "  [%u] reference %.9g (0x%08x), fast %.9g (0x%08x)\n", i,
               (double)ref[i], *(const uint32_t*)&ref[i], (double)got[i],
               *(const uint32_t*)&got[i]);
      out += line;
    }
  }
  if (bad) out += "  " + std::to_string(bad) + " of " + std::to_string(n) + " differ\n";
  return out;
}

std::string diff_cplx(const std::vector<Cplx>& ref, const std::vector<Cplx>& got) {
  return diff_values((const Real*)ref.data(), (const Real*)got.data(), (Uint)(2 * ref.size()));
}

Uint n_total() { return sim.eps_real.N * sim.eps_imag.N; }

/* Every candidate's error of the global fit, read literally: the reference
 * model one candidate at a time, the error summed in frequency order. */
std::vector<Real> reference_errors1(const Cplx* S, Uint f1i, Uint f2i, bool scaled = false) {
  std::vector<Real> err(n_total());
  std::vector<Cplx> eps(f2i - f1i + 1), S_fit(sim.Nf);
  for (Uint n = 0; n < n_total(); n++) {
    for (Cplx& e : eps) e = eps_candidate(&sim, n);
    get_S_tline(&sim, eps.data(), S_fit.data(), f1i, f2i);
    /* "scale_fit 1": the model times the candidate's own factor. */
    const Real a = scaled ? eps_scale_factor(S, S_fit.data(), f1i, f2i) : 1.0f;
    if (scaled)
      for (Uint fi = f1i; fi <= f2i; fi++) S_fit[fi] = Cplx(a * S_fit[fi].real(), a * S_fit[fi].imag());
    Real e = 0.0f;
    for (Uint fi = f1i; fi <= f2i; fi++) {
      const Real h = hypotf(S[fi].real() - S_fit[fi].real(), S[fi].imag() - S_fit[fi].imag());
      e = e + h * h;
    }
    err[n] = e;
  }
  return err;
}

const Uint kThreads[] = {1, 2, 3};

/* The variants every comparison runs: each kernel set a build may carry
 * (the baseline one, which a machine with a wider set would otherwise never
 * run, then AVX2 and AVX-512), and the widest with the library's complex
 * exponential per lane, the path taken where the start-up probe refuses
 * the lane functions.  A set that this build lacks or this processor
 * cannot run is skipped, and the test says so. */
struct Variant {
  const char* kernels; /* nullptr: the widest */
  bool library_exp;
};
const Variant kVariants[] = {{"baseline", false}, {"avx2", false}, {"avx512", false}, {nullptr, true}};
const Uint kNumVariants = sizeof(kVariants) / sizeof(kVariants[0]);
const Uint kNumKernelSets = 3; /* the first three variants */

/* The searches' default again: the widest kernels, their lane functions. */
void use_widest() {
  eps_fast_force_kernels(nullptr);
  eps_fast_force_library_exp(0);
}

/* Switches to variant v; false, after a note on the test's output, when it
 * cannot run here. */
bool use_variant(Uint v) {
  use_widest();
  if (!eps_fast_force_kernels(kVariants[v].kernels)) {
    /* Once per test and set. */
    static std::string noted;
    const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string key = std::string(t->test_suite_name()) + "." + t->name() + " " +
                            kVariants[v].kernels;
    if (key != noted) {
      printf("[   NOTE   ] %s: %s kernels skipped, not in this build or not run by this "
             "processor\n",
             (std::string(t->test_suite_name()) + "." + t->name()).c_str(), kVariants[v].kernels);
      noted = key;
    }
    return false;
  }
  eps_fast_force_library_exp(kVariants[v].library_exp);
  return true;
}
const Uint kRuns = 3 * kNumVariants; /* run r: kThreads[r % 3] threads, variant r / 3 */

class FastVsReference : public ::testing::TestWithParam<Config> {
 protected:
  void SetUp() override {
    load_parms(std::string("d 0.0125\niter 1\n") + GetParam().parm, &sim);
    ASSERT_FALSE(HasFatalFailure());
    if (GetParam().ord_beyond) sim.ord = GetParam().ord_beyond;
    /* A realistic lossy material with measurement noise. */
    S = synth_S(&sim, {Cplx(4.3f, -0.08f)}, 2e-3, 11);
    /* Node values that differ from node to node, as during a refinement. */
    for (Uint k = 0; k < sim.band.N; k++) nodes.push_back(Cplx(3.0f + 0.5f * k, -0.05f - 0.01f * k));
  }
  void TearDown() override { use_widest(); }
  std::vector<Cplx> S, nodes;
};

/* Unscaled, then with "scale_fit 1": the fast path keeping the lanes'
 * model values between its two passes (store 16384) and evaluating the
 * model twice (store 0). */
struct ScaleRun {
  bool scaled;
  Uint store_max;
};
const ScaleRun kScaleRuns[] = {{false, 16384}, {true, 16384}, {true, 0}};

TEST_P(FastVsReference, GlobalSearchErrorsAndWinner) {
  const Uint f1i = sim.band_fi1[0], f2i = sim.band_fi2[sim.band.N - 2];
  for (const ScaleRun& sr : kScaleRuns) {
  SCOPED_TRACE(sr.scaled ? "scaled, store " + std::to_string(sr.store_max) : std::string("unscaled"));
  const std::vector<Real> ref = reference_errors1(S.data(), f1i, f2i, sr.scaled);
  EXPECT_EQ((Uint)std::count_if(ref.begin(), ref.end(), [](Real e) { return isnan(e); }),
            GetParam().nan_errors);
  std::vector<Cplx> S_fit_ref(sim.Nf, Cplx(7, 7));
  Uint idx_ref = 99;
  Real err_ref = -1;
  std::vector<Real> all_ref(n_total(), -3.0f);
  ASSERT_TRUE(eps_fit_cpu1(&sim, S.data(), S_fit_ref.data(), f1i, f2i, &idx_ref, &err_ref,
                           all_ref.data(), sr.scaled));
  /* The reference backend is the literal loop above. */
  EXPECT_EQ(diff_values(ref.data(), all_ref.data(), n_total()), "");
  eps_fast_scale_store_max(sr.store_max);

  for (Uint v = 0; v < kRuns; v++) {
    const Uint T = kThreads[v % 3];
    if (!use_variant(v / 3)) continue;
    SCOPED_TRACE(std::string(eps_fast_kernels_name()) + " kernels, threads " + std::to_string(T));
    sim.n_threads = T;
    std::vector<Real> got(n_total(), -1.0f);
    ASSERT_TRUE(eps_fast_errors1(&sim, S.data(), f1i, f2i, got.data(), sr.scaled));
    EXPECT_EQ(diff_values(ref.data(), got.data(), n_total()), "");

    /* The selection over those errors finds the reference's own winner. */
    Uint idx = 98;
    Real err = -2;
    eps_select(got.data(), n_total(), &idx, &err);
    EXPECT_EQ(idx, idx_ref);
    EXPECT_TRUE(same_value(err, err_ref)) << err << " vs " << err_ref;
  }
  }
  eps_fast_scale_store_max(16384);
}

TEST_P(FastVsReference, RefinementErrorsAndWinnerOnEveryWindow) {
  struct Window {
    Uint i1, i2, m;
  };
  std::vector<Window> windows;
  for (Uint m = 0; m < sim.band.N; m++) {
    Window w{0, 0, m};
    sim_node_window(&sim, m, &w.i1, &w.i2);
    windows.push_back(w);
  }
  /* Beyond the driver's windows: the whole band, an empty window, and a
   * window that does not touch the searched node. */
  windows.push_back({0, sim.band.N - 1, 1});
  windows.push_back({1, 1, 1});
  windows.push_back({0, 1, sim.band.N - 1});

  /* Unscaled, and with a held amplitude scale ("scale_fit 1"). */
  for (const Real a : {0.0f, 0.93f})
  for (const Window& w : windows) {
    const bool scaled = a > 0;
    SCOPED_TRACE("window [" + std::to_string(w.i1) + ", " + std::to_string(w.i2) + ") node " +
                 std::to_string(w.m) + (scaled ? ", scaled" : ""));
    std::vector<Real> ref(n_total(), -1.0f);
    std::vector<Cplx> S_fit_ref(sim.Nf, Cplx(7, 7));
    Uint idx_ref = 99;
    Real err_ref = -1;
    ASSERT_TRUE(eps_fit_cpu2(&sim, S.data(), S_fit_ref.data(), nodes.data(), w.i1, w.i2, w.m,
                             &idx_ref, &err_ref, ref.data(), scaled, a));
    for (Uint v = 0; v < kRuns; v++) {
      const Uint T = kThreads[v % 3];
      if (!use_variant(v / 3)) continue;
      SCOPED_TRACE(std::string(eps_fast_kernels_name()) + " kernels, threads " + std::to_string(T));
      sim.n_threads = T;
      std::vector<Real> got(n_total(), -2.0f);
      ASSERT_TRUE(eps_fast_errors2(&sim, S.data(), nodes.data(), w.i1, w.i2, w.m, got.data(), scaled, a));
      EXPECT_EQ(diff_values(ref.data(), got.data(), n_total()), "");
      Uint idx = 98;
      Real err = -2;
      eps_select(got.data(), n_total(), &idx, &err);
      EXPECT_EQ(idx, idx_ref);
      EXPECT_TRUE(same_value(err, err_ref)) << err << " vs " << err_ref;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, FastVsReference, ::testing::ValuesIn(kConfigs),
                         [](const ::testing::TestParamInfo<Config>& info) {
                           return config_name(info.param);
                         });

TEST(FastSearch, ComparisonReportsALastBitAndANaN) {
  /* The checker itself must be able to fail. */
  const Real ref[3] = {1.0f, 2.0f, NAN};
  Real got[3] = {1.0f, 2.0f, NAN};
  EXPECT_EQ(diff_values(ref, got, 3), "");
  got[1] = nextafterf(2.0f, 3.0f);
  EXPECT_NE(diff_values(ref, got, 3), "");
  got[1] = 2.0f;
  got[2] = 0.0f;
  EXPECT_NE(diff_values(ref, got, 3), "");
  const Real zero = 0.0f, neg_zero = -0.0f;
  EXPECT_NE(diff_values(&zero, &neg_zero, 1), "");
}

/* Values at every boundary of the library functions' case analyses:
 * zeros, subnormals, the underflow and overflow guards of the complex
 * square root and their neighbours, the largest floats, infinities, NaN. */
std::vector<Real> special_values() {
  const Real low = 2.35098870164458e-38f, thresh = 1.40949553037932e+38f;
  std::vector<Real> v = {0.0f, 1e-45f, FLT_MIN / 2, FLT_MIN, nextafterf(low, 0.0f), low,
                         nextafterf(low, 1.0f), 1e-19f, 0.7f, 1.0f, 3.7f, 376.7f, 1e19f,
                         nextafterf(thresh, 0.0f), thresh, nextafterf(thresh, FLT_MAX), FLT_MAX,
                         INFINITY, NAN};
  const size_t n = v.size();
  for (size_t i = 0; i < n; i++) v.push_back(-v[i]);
  return v;
}

TEST(FastSearch, WrittenOutLibraryArithmeticMatchesTheLibrary) {
  /* Every pair of special values, then random bit patterns (any exponent,
   * any sign, NaNs and infinities included). */
  const std::vector<Real> sv = special_values();
  std::vector<Cplx> z;
  for (Real a : sv)
    for (Real b : sv) z.push_back(Cplx(a, b));
  std::mt19937 gen(2024);
  for (int i = 0; i < 200000; i++) {
    uint32_t u[2] = {(uint32_t)gen(), (uint32_t)gen()};
    Real f[2];
    memcpy(f, u, sizeof(f));
    z.push_back(Cplx(f[0], f[1]));
  }
  const Uint n = (Uint)z.size();
  std::vector<Real> x(n), y(n), h_ref(n), h(n);
  std::vector<Cplx> q_ref(n), q(n), d_ref(n), d(n), w(n);
  for (Uint i = 0; i < n; i++) {
    x[i] = z[i].real();
    y[i] = z[i].imag();
    h_ref[i] = hypotf(x[i], y[i]);
    q_ref[i] = thrust::sqrt(z[i]);
    w[i] = z[(i * 7919u + 13u) % n]; /* another value as the divisor */
    d_ref[i] = z[i] / w[i];
  }
  /* The model's own division eta0 / sqrt(eps), for every square root. */
  const Cplx eta0(376.7f, 0.0f);
  std::vector<Cplx> num(n, eta0), e_ref(n), e(n);
  for (Uint i = 0; i < n; i++) e_ref[i] = eta0 / q_ref[i];

  for (Uint v = 0; v < kNumKernelSets; v++) {
    if (!use_variant(v)) continue;
    SCOPED_TRACE(std::string(eps_fast_kernels_name()) + " kernels");
    eps_fast_hypot_n(x.data(), y.data(), h.data(), n);
    eps_fast_sqrt_n(z.data(), q.data(), n);
    eps_fast_div_n(z.data(), w.data(), d.data(), n);
    eps_fast_div_n(num.data(), q_ref.data(), e.data(), n);
    EXPECT_EQ(diff_values(h_ref.data(), h.data(), n), "") << "hypotf";
    EXPECT_EQ(diff_cplx(q_ref, q), "") << "complex square root";
    EXPECT_EQ(diff_cplx(d_ref, d), "") << "complex division";
    EXPECT_EQ(diff_cplx(e_ref, e), "") << "eta0 / sqrt";
  }
  use_widest();
}

/* expf, sinf and cosf of the lanes against the library on every 257th of
 * the 2^32 float inputs (both kernel sets); scripts/check-exp-lanes.sh
 * checks every input. */
TEST(FastSearch, LaneExponentialAndSinesMatchTheLibraryOnADenseSample) {
#if defined(__GLIBC__)
  /* Here the probe must let the searches use them. */
  EXPECT_TRUE(eps_fast_exp_lanes_used());
#endif
  const uint64_t stride = 257;
  std::vector<Real> x;
  for (uint64_t u = 0; u < (1ull << 32); u += stride) {
    const uint32_t b = (uint32_t)u;
    Real f;
    memcpy(&f, &b, sizeof(f));
    x.push_back(f);
  }
  const Uint n = (Uint)x.size();
  std::vector<Real> e_ref(n), s_ref(n), c_ref(n), got(n);
  for (Uint i = 0; i < n; i++) {
    e_ref[i] = expf(x[i]);
    s_ref[i] = sinf(x[i]);
    c_ref[i] = cosf(x[i]);
  }
  for (Uint v = 0; v < kNumKernelSets; v++) {
    if (!use_variant(v)) continue;
    SCOPED_TRACE(std::string(eps_fast_kernels_name()) + " kernels");
    eps_fast_expf_n(x.data(), got.data(), n);
    EXPECT_EQ(diff_values(e_ref.data(), got.data(), n), "") << "expf";
    eps_fast_sinf_n(x.data(), got.data(), n);
    EXPECT_EQ(diff_values(s_ref.data(), got.data(), n), "") << "sinf";
    eps_fast_cosf_n(x.data(), got.data(), n);
    EXPECT_EQ(diff_values(c_ref.data(), got.data(), n), "") << "cosf";
  }
  use_widest();
}

TEST(FastSearch, KernelSetsByNameRunOnlyWhereTheProcessorHasThem) {
  EXPECT_TRUE(eps_fast_force_kernels("baseline"));
  EXPECT_STREQ(eps_fast_kernels_name(), "baseline");
  EXPECT_FALSE(eps_fast_force_kernels("avx1024"));
  EXPECT_STREQ(eps_fast_kernels_name(), "baseline") << "a refused name changes nothing";
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
  const bool avx2 = __builtin_cpu_supports("avx2");
  const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                      __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
  EXPECT_EQ((bool)eps_fast_force_kernels("avx2"), avx2);
  EXPECT_EQ((bool)eps_fast_force_kernels("avx512"), avx512);
  use_widest();
  EXPECT_STREQ(eps_fast_kernels_name(), avx512 ? "avx512" : avx2 ? "avx2" : "baseline");
#endif
  use_widest();
}

TEST(FastSearch, SameErrorsTwiceAndOnEveryThreadCount) {
  load_parms("d 0.0125\niter 1\neps_real 1.5 12 37 0\neps_imag 0.001 2 9 1\nf 2e9 18e9 41\n"
             "band 2e9 18e9 4 0\n",
             &sim);
  const std::vector<Cplx> S = synth_S(&sim, {Cplx(6.0f, -0.3f)}, 1e-3, 3);
  const std::vector<Cplx> nodes(sim.band.N, Cplx(5.5f, -0.2f));
  std::vector<Real> first;
  const Uint counts[] = {3, 3, 0, 1, 5, 1000};
  for (Uint T : counts) {
    SCOPED_TRACE("threads " + std::to_string(T));
    sim.n_threads = T;
    std::vector<Real> err(n_total());
    ASSERT_TRUE(eps_fast_errors2(&sim, S.data(), nodes.data(), 0, 2, 1, err.data()));
    if (first.empty())
      first = err;
    else
      EXPECT_EQ(memcmp(first.data(), err.data(), err.size() * sizeof(Real)), 0);
  }
}

TEST(FastSearch, AForkedChildSearchesOnItsOwnThreads) {
  /* The helper threads stay in the parent; a child of fork() must start
   * its own instead of waiting for them. */
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer cannot start threads after a multi-threaded fork";
#endif
  load_parms("d 0.0125\niter 1\neps_real 1.5 12 37 0\neps_imag 0.001 2 9 1\nf 2e9 18e9 41\n"
             "band 2e9 18e9 4 0\nthreads 3\n",
             &sim);
  const std::vector<Cplx> S = synth_S(&sim, {Cplx(6.0f, -0.3f)}, 1e-3, 3);
  std::vector<Real> parent(n_total()), child(n_total());
  ASSERT_TRUE(eps_fast_errors1(&sim, S.data(), 0, sim.Nf - 1, parent.data()));
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(60); /* a child that waits for its parent's helpers dies instead */
    const bool ok = eps_fast_errors1(&sim, S.data(), 0, sim.Nf - 1, child.data()) &&
                    memcmp(parent.data(), child.data(), child.size() * sizeof(Real)) == 0;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

TEST(FastSearch, ThreadCount) {
  memset(&sim, 0, sizeof(sim));
  /* "All hardware threads" are those this process may run on. */
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  const Uint hw = (Uint)CPU_COUNT(&set);
  struct {
    Uint n_threads, N_total, expect;
  } cases[] = {
      {0, 1000000, hw},  /* default: every hardware thread */
      {3, 1000000, 3},
      {1, 1000000, 1},
      {64, 3 * EPS_FAST_LANES + 1, 4}, /* never more threads than blocks of candidates */
      {0, 1, 1},
  };
  for (const auto& c : cases) {
    sim.n_threads = c.n_threads;
    EXPECT_EQ(eps_search_threads(&sim, c.N_total), c.expect)
        << c.n_threads << " threads for " << c.N_total;
  }
}

TEST(FastSearch, WorkspaceRefusedReturnsZeroAndTheFitSaysSo) {
  load_parms("d 0.0125\niter 1\neps_real 2 5 4 0\neps_imag 0.01 0.1 3 0\nf 2e9 18e9 21\n"
             "band 2e9 18e9 3 0\n",
             &sim);
  const std::vector<Cplx> S = synth_S(&sim, {Cplx(3.0f, -0.05f)}, 0.0, 1);
  std::vector<Real> err(n_total());
  mem_fail_nth(1);
  EXPECT_FALSE(eps_fast_errors1(&sim, S.data(), 0, 20, err.data()));
  mem_fail_nth(1);
  EXPECT_FALSE(eps_fast_errors2(&sim, S.data(), S.data(), 0, 1, 0, err.data()));
  mem_fail_nth(0);

  /* In the fit: the driver's own three buffers come first, then the global
   * search's workspace (4), then the first refinement search's (5). */
  for (long k : {4L, 5L}) {
    SCOPED_TRACE("allocation " + std::to_string(k));
    TempDir dir;
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof(cwd)));
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    log_init(log_info);
    StderrCapture cap;
    mem_fail_nth(k);
    const Bool ok = eps_fit(&sim, S.data());
    mem_fail_nth(0);
    const std::string log = cap.text();
    log_init(log_error);
    EXPECT_EQ(chdir(cwd), 0);
    EXPECT_FALSE(ok);
    EXPECT_NE(log.find("Unable to allocate space for search workspace.\n"), std::string::npos)
        << log;
    EXPECT_FALSE(file_exists(dir.file("eps_r.out")));
  }
}

/* The whole fit in-process, reference searches or fast ones: the log and
 * "eps_r.out". */
std::string fit_in(const TempDir& dir, const std::vector<Cplx>& S, std::string* log,
                   const char* backend = nullptr) {
  char cwd[4096];
  if (!getcwd(cwd, sizeof(cwd)) || chdir(dir.path().c_str()) != 0) return "chdir failed";
  log_init(log_info);
  StderrCapture cap;
  fit_options_def opt;
  opt.backend = backend;
  const Bool ok = eps_fit_run(&sim, S.data(), &opt, nullptr);
  *log = cap.text();
  log_init(log_error);
  if (chdir(cwd) != 0) return "chdir back failed";
  return ok ? read_file(dir.file("eps_r.out")) : "fit failed";
}

TEST(FastSearch, WholeFitMatchesTheReferenceFit) {
  /* Unscaled, and with "scale_fit 1" on data 6 % too strong; in free space
   * and in a guide (TE10, its cut-off below the band). */
  for (const char* guide : {"", "cutoff 1.5e9\n"})
  for (const char* scale : {"", "scale_fit 1\n"}) {
    SCOPED_TRACE(std::string(*scale ? "scale_fit 1" : "unscaled") + (*guide ? ", TE10" : ""));
    load_parms(std::string("d 0.0125\neps_real 1.5 12 43 0\neps_imag 0.001 2 13 1\nf 2e9 18e9 81\n"
                           "band 2e9 18e9 5 0\nspread 0\niter 2\n") + scale + guide,
               &sim);
    /* A material whose permittivity falls with frequency, so the refinement
     * moves the nodes apart. */
    std::vector<Cplx> S = synth_S(
        &sim, {Cplx(4.6f, -0.12f), Cplx(4.4f, -0.1f), Cplx(4.3f, -0.09f), Cplx(4.25f, -0.08f),
               Cplx(4.2f, -0.07f)},
        1e-3, 5);
    if (*scale)
      for (Cplx& v : S) v *= 1.06f;
    std::string ref_log, log;
    TempDir ref_dir;
    const std::string ref_out = fit_in(ref_dir, S, &ref_log, "reference");
    ASSERT_EQ(std::count(ref_out.begin(), ref_out.end(), '\n'), 5) << ref_out;
    EXPECT_EQ(ref_log.find("Amplitude scale: ") != std::string::npos, *scale != 0) << ref_log;
    for (Uint v = 0; v < kRuns; v++) {
      const Uint T = kThreads[v % 3];
      if (!use_variant(v / 3)) continue;
      SCOPED_TRACE(std::string(eps_fast_kernels_name()) + " kernels, threads " + std::to_string(T));
      sim.n_threads = T;
      TempDir dir;
      EXPECT_EQ(fit_in(dir, S, &log), ref_out);
      EXPECT_EQ(log, ref_log);
    }
    use_widest();
  }
}

TEST(FastSearch, ThreadsKeywordGivesTheSameRun) {
  /* Through the program: the parameter file's thread count reaches the
   * searches and changes nothing in what the run writes. */
  const std::string base =
      "d 0.0125\neps_real 1.5 12 31 0\neps_imag 0.001 2 9 1\nf 2e9 18e9 41\n"
      "band 2e9 18e9 4 0\niter 1\nlog 3\n";
  load_parms(base, &sim);
  const std::string data = synth_S_text(&sim, {Cplx(4.0f, -0.1f)}, 1e-3, 9);
  std::string first_out, first_err;
  for (const char* line : {"", "threads 1\n", "threads 2\n", "threads 7\n", "threads 0\n"}) {
    SCOPED_TRACE(std::string("extra line '") + line + "'");
    TempDir dir;
    write_file(dir.file("p.parm"), base + line);
    write_file(dir.file("s.txt"), data);
    const RunResult r = run_program(dir.path(), {"p.parm", "s.txt"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string out = read_file(dir.file("eps_r.out"));
    if (first_out.empty()) {
      first_out = out;
      first_err = r.err;
      EXPECT_NE(first_out, "");
    } else {
      EXPECT_EQ(out, first_out);
      EXPECT_EQ(r.err, first_err);
    }
  }
}

}  // namespace
