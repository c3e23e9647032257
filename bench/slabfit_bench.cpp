/* slabfit_bench: the CPU searches measured side by side on one fixed
 * workload, each mode a whole run of the program in a child process.
 *
 *   (a) reference searches (one candidate at a time), one thread
 *   (b) fast searches, "threads 1"
 *   (c) fast searches, "threads 0" (every hardware thread)
 *   (d) GPU mode ("gpu 1") on the device backend this build carries
 *   and, to show what a run costs besides its searches, the same run with a
 *   single candidate; and, to show what the machine itself gives at the
 *   moment, as many copies of (b) at once as there are hardware threads.
 *
 * Workload: 211 x 61 candidates (eps_real 1.5 12 211 0, eps_imag 0.001 2 61
 * 1), 1601 frequencies from 2 to 18 GHz, 17 band nodes, ord 10, iter 1, on
 * the synthetic spectrum of a 12.5 mm slab of a lossy material whose
 * permittivity falls with frequency (4.6 - 0.12j to 4.2 - 0.07j), with
 * measurement noise.
 *
 * For each mode it reports the wall time (the best of five runs, of two for
 * the reference), model evaluations per second and the peak resident
 * memory of the child (getrusage), and checks the
 * results: (a), (b) and (c) must give byte-identical "eps_r.out" files and
 * logs; (d) may differ by single-precision rounding, so each of its nodes
 * must be the CPU's candidate or a neighbour of it on the grid.  The exit
 * status is 0 when every check that could run passed.
 *
 * Then, in this process on one thread, the fast searches themselves: the
 * processor cycles per model evaluation of the global fit and of the
 * refinement (time times a clock rate measured beside them with a chain of
 * dependent integer additions, one per cycle), beside the floor that the
 * arithmetic of one evaluation sets (see floor_cycles); and where those
 * cycles go: the complex exponential's lane functions as the searches run
 * them, their own arithmetic, the share of lanes each of expf, sinf and
 * cosf leaves to the C library (counted here by the lane functions' own
 * test, so the searches count nothing) and those library calls timed on
 * the recorded inputs, beside the rest of the evaluation and its floor
 * (see print_account).
 *
 * With a second program BASELINE_BINARY (another build of slabfit, e.g.
 * the kernels before a change), (b) and (c) also run with it, taking turns
 * with this build's within every round, and the bench prints the ratios.
 *
 * Usage: slabfit_bench SLABFIT_BINARY WORK_DIR [BASELINE_BINARY]
 *        slabfit_bench --prune SLABFIT_BINARY CASES_DIR [TODAY_BINARY]   (the pruned
 *          search against "prune 0" and today's program: see prune_main)
 *        slabfit_bench --reference PARM_FILE S_FILE   (mode (a), internal)
 *        slabfit_bench --general [NF]   the general search (reflection, mu),
 *                                       side by side (gen_bench.cpp)
 *        slabfit_bench --cycles WORK_DIR   (the in-process searches alone: a line
 *          "cycles" of the TEM searches, a line "te10" of the guided ones) */
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <dirent.h>
#include <time.h>
#include <unistd.h>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define BENCH_X86 1
#else
#define BENCH_X86 0
#endif

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/slabfit.h"
#include "model/synth.h"
#include "backend/eps_ref.h"
#include "fit/eps.h"
#include "model/eps_const.h"
#include "model/eps_model.h"
#include "backend/eps_fast.h"
#include "backend/eps_fast_lanes.h"
#include "platform/log.h"
#include "input/sim.h"

namespace {

const char* kParms =
    "gpu 0\n"
    "d 0.0125\n"
    "eps_real 1.5 12 211 0\n"
    "eps_imag 0.001 2 61 1\n"
    "f 2e9 18e9 1601\n"
    "band 2e9 18e9 17 0\n"
    "iter 1\n"
    "spread 0\n"
    "log 3\n";

struct Mode {
  const char* key;   /* a, b, c, d */
  const char* what;  /* table label */
  const char* extra; /* parameter lines added to kParms */
  bool reference;    /* run the reference searches */
  bool baseline;     /* run the baseline program instead of this build's */
  double wall;       /* seconds */
  long maxrss_kib;
  int status;
  std::string out, log;
};

std::string slurp(const std::string& path) {
  std::string s;
  FILE* fp = fopen(path.c_str(), "rb");
  if (!fp) return s;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), fp)) > 0) s.append(buf, n);
  fclose(fp);
  return s;
}

bool spill(const std::string& path, const std::string& text) {
  FILE* fp = fopen(path.c_str(), "wb");
  if (!fp) return false;
  const bool ok = fwrite(text.data(), 1, text.size(), fp) == text.size();
  return fclose(fp) == 0 && ok;
}

double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + 1e-9 * (double)ts.tv_nsec;
}

/* The measured spectrum: the model of the dispersive material, plus
 * complex Gaussian noise (sigma 1e-3 per component, fixed seed). */
std::string synth_spectrum(sim_def* sim, std::vector<Cplx>* values) {
  std::vector<Cplx> node(sim->band.N);
  for (Uint k = 0; k < sim->band.N; k++) {
    const Real t = (Real)k / (Real)(sim->band.N - 1);
    node[k] = Cplx(4.6f - 0.4f * t, -0.12f + 0.05f * t);
  }
  std::vector<Cplx> S(sim->Nf);
  slabfit_simulate(sim, node.data(), sim->band.N, S.data());
  gauss_source noise(17);
  std::string text;
  char line[64];
  for (const Cplx& s : S) {
    const double nr = 1e-3 * noise.next();
    const double ni = 1e-3 * noise.next();
    snprintf(line, sizeof(line), "%.9e %.9e\n", s.real() + nr, s.imag() + ni);
    text += line;
    values->push_back(Cplx((Real)(s.real() + nr), (Real)(s.imag() + ni)));
  }
  return text;
}

/* Model evaluations of one run's global fit (every candidate at every
 * frequency of the global range) and of one refinement iteration (every
 * candidate at every frequency of every node's window; a grid point on an
 * inner node counts in both intervals). */
double global_evaluations(const sim_def* sim) {
  const double N = (double)sim->eps_real.N * (double)sim->eps_imag.N;
  const Uint Nb = sim->band.N;
  return N * (double)(sim->band_fi2[Nb - 2] - sim->band_fi1[0] + 1);
}
double refine_evaluations(const sim_def* sim) {
  const double N = (double)sim->eps_real.N * (double)sim->eps_imag.N;
  double refine = 0;
  for (Uint m = 0; m < sim->band.N; m++) {
    Uint i1, i2;
    sim_node_window(sim, m, &i1, &i2);
    for (Uint i = i1; i < i2; i++)
      if (sim->band_fi2[i] >= sim->band_fi1[i]) refine += sim->band_fi2[i] - sim->band_fi1[i] + 1;
  }
  return N * refine;
}
double model_evaluations(const sim_def* sim) {
  return global_evaluations(sim) + (double)sim->N_iter * refine_evaluations(sim);
}

/* ------------------------------------------------- cycles and the floor */

#if BENCH_X86
/* The processor clock now, in Hz: a chain of dependent integer additions
 * retires one per cycle on every x86-64 core of the last decade, so their
 * count over the time they take is the clock (about 40 ms; the fastest of
 * three, as other work only ever adds time). */
double clock_hz(void) {
  const long iters = 20000000; /* 8 additions each */
  double best = 1e30;
  for (int r = 0; r < 3; r++) {
    long x = 0, n = iters;
    const double t0 = now();
    __asm__ volatile(
        "1:\n\t"
        "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
        "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
        "dec %1\n\tjnz 1b"
        : "+r"(x), "+r"(n));
    best = std::min(best, now() - t0);
  }
  return 8.0 * (double)iters / best;
}

/* Cycles per 256-bit instruction at full throughput, measured: twelve
 * independent chains of one operation (more than any latency needs), with
 * an operand the compiler cannot know. */
volatile float k_one_f = 1.0f;
volatile double k_one_d = 1.0;

#define BENCH_THROUGHPUT(name, type, set1, op)                                          \
  __attribute__((target("avx2"))) double name(double hz) {                              \
    const type k = set1;                                                                \
    type v0 = k, v1 = k, v2 = k, v3 = k, v4 = k, v5 = k, v6 = k, v7 = k, v8 = k, v9 = k, \
         v10 = k, v11 = k;                                                              \
    const long iters = 200000;                                                          \
    double best = 1e30;                                                                 \
    for (int round = 0; round < 5; round++) {                                           \
    const double t0 = now();                                                            \
    for (long n = 0; n < iters; n++) {                                                  \
      v0 = op(v0, k); v1 = op(v1, k); v2 = op(v2, k); v3 = op(v3, k);                  \
      v4 = op(v4, k); v5 = op(v5, k); v6 = op(v6, k); v7 = op(v7, k);                  \
      v8 = op(v8, k); v9 = op(v9, k); v10 = op(v10, k); v11 = op(v11, k);              \
      __asm__ volatile("" : "+x"(v0), "+x"(v1), "+x"(v2), "+x"(v3), "+x"(v4), "+x"(v5)); \
      __asm__ volatile("" : "+x"(v6), "+x"(v7), "+x"(v8), "+x"(v9), "+x"(v10), "+x"(v11)); \
    }                                                                                   \
    best = std::min(best, now() - t0);                                                  \
    }                                                                                   \
    return best * hz / (12.0 * (double)iters);                                          \
  }
__attribute__((target("avx2"))) inline __m256d cvt_round_trip(__m256d v, __m256d) {
  return _mm256_cvtps_pd(_mm256_cvtpd_ps(v));
}
__attribute__((target("avx2"))) inline __m256 sqrt_ps(__m256 v, __m256) { return _mm256_sqrt_ps(v); }
__attribute__((target("avx2"))) inline __m256d sqrt_pd(__m256d v, __m256d) {
  return _mm256_sqrt_pd(v);
}
BENCH_THROUGHPUT(cost_mul, __m256, _mm256_set1_ps(k_one_f), _mm256_mul_ps)
BENCH_THROUGHPUT(cost_add, __m256, _mm256_set1_ps(k_one_f - 1.0f), _mm256_add_ps)
BENCH_THROUGHPUT(cost_cvt, __m256d, _mm256_set1_pd(k_one_d), cvt_round_trip)
BENCH_THROUGHPUT(cost_divps, __m256, _mm256_set1_ps(k_one_f), _mm256_div_ps)
BENCH_THROUGHPUT(cost_divpd, __m256d, _mm256_set1_pd(k_one_d), _mm256_div_pd)
BENCH_THROUGHPUT(cost_sqrtps, __m256, _mm256_set1_ps(k_one_f), sqrt_ps)
BENCH_THROUGHPUT(cost_sqrtpd, __m256d, _mm256_set1_pd(k_one_d), sqrt_pd)
#endif
/* The operations of one model evaluation (one candidate at one frequency),
 * counted from the code of the fast path (eps_fast_kernels.inc):
 *  - round trips, per path n = 1 .. ord: four complex products (16
 *    multiplies, 8 additions) and the spread-weighted sum (2 and 2);
 *  - the rest in single precision: the direct pass times g0 (2 multiplies),
 *    theta times d (2), exp(x) times cos y and sin y (2), the difference
 *    from the measured value (2 additions), |d| squared into the error sum
 *    (1 multiply, 1 addition): 187 multiplies and 103 additions at ord 10;
 *  - the double steps: the direct pass and the exit factor (4 multiplies, 2
 *    additions each), theta's two (w q) / c0 (2 multiplies, 2 divisions),
 *    hypot (2 multiplies, 1 addition, 1 square root), and 14 conversions
 *    between float and double;
 *  - the complex exponential as the published double-precision algorithms
 *    of expf and of sinf with cosf (one argument reduction) need it,
 *    without fused operations: expf 6 multiplies, 6 additions (reduction by
 *    a rounding constant, polynomial of degree 3, scale), sin and cos 10
 *    multiplies and 9 additions (reduction by pi/2, two short polynomials),
 *    5 conversions; table look-ups and sign choices are integer work and not
 *    counted;
 *  - the refinement adds per evaluation: the interpolated permittivity (4
 *    multiplies, 2 additions), the complex square root (hypot in double: 2
 *    multiplies, 1 addition, 1 square root, 3 conversions; then 2
 *    multiplies, 1 addition, 1 square root and 1 division in single), the two
 *    complex divisions of eta and G0 (12 multiplies, 5 additions, 2
 *    divisions each, and 4 additions around them), 1 + G0 and 1 - G0 in
 *    double (2 additions, 4 conversions).
 * The floor is the busiest of three units when every lane of every vector
 * instruction is used and nothing else waits: the multipliers (every
 * multiply), the adders (additions and conversions, which share those
 * pipes), the divider (divisions and square roots); each at the cost per
 * instruction measured above. */
struct op_counts {
  double fmul, fadd, fdiv, fsqrt; /* single precision, per evaluation */
  double dmul, dadd, ddiv, dsqrt, cvt; /* double precision (conversions: double lanes) */
};

op_counts evaluation_ops(Uint ord, bool refine) {
  op_counts c;
  c.fmul = 18.0 * ord + 7;
  c.fadd = 10.0 * ord + 3;
  c.fdiv = 0;
  c.fsqrt = 0;
  c.dmul = 12 + 16;
  c.dadd = 5 + 15;
  c.ddiv = 2;
  c.dsqrt = 1;
  c.cvt = 14 + 5;
  if (refine) {
    c.fmul += 4 + 2 + 24;
    c.fadd += 2 + 1 + 10 + 4;
    c.fdiv += 1 + 4;
    c.fsqrt += 1;
    c.dmul += 2;
    c.dadd += 1 + 2;
    c.dsqrt += 1;
    c.cvt += 3 + 4;
  }
  return c;
}

struct unit_costs {
  double mul, add, cvt, divps, divpd, sqrtps, sqrtpd; /* cycles per instruction */
};

/* Cycles per evaluation when floats_per_insn single-precision (and half as
 * many double) lanes fill every instruction. */
double floor_cycles(const op_counts& c, const unit_costs& u, double floats_per_insn) {
  const double fl = floats_per_insn, dl = floats_per_insn / 2;
  const double mul = (c.fmul / fl + c.dmul / dl) * u.mul;
  const double add = (c.fadd / fl + c.dadd / dl) * u.add + c.cvt / dl * u.cvt;
  const double div = c.fdiv / fl * u.divps + c.ddiv / dl * u.divpd + c.fsqrt / fl * u.sqrtps +
                     c.dsqrt / dl * u.sqrtpd;
  return std::max(mul, std::max(add, div));
}

/* Runs one mode in a child process in its own directory. */
void run_mode(Mode* m, const char* self, const char* slabfit, const char* baseline,
              const std::string& work) {
  const std::string dir = work + "/" + m->key;
  mkdir(dir.c_str(), 0777);
  spill(dir + "/p.parm", std::string(kParms) + m->extra);
  const std::string s_file = work + "/S.txt";
  const double t0 = now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    FILE* err = freopen("log.txt", "wb", stderr);
    if (!err) _exit(126);
    if (m->reference)
      execl(self, self, "--reference", "p.parm", s_file.c_str(), (char*)NULL);
    else {
      const char* bin = m->baseline ? baseline : slabfit;
      execl(bin, bin, "p.parm", s_file.c_str(), (char*)NULL);
    }
    _exit(127);
  }
  int status = 0;
  struct rusage ru;
  memset(&ru, 0, sizeof(ru));
  while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  m->wall = now() - t0;
  m->maxrss_kib = ru.ru_maxrss;
  m->status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  m->out = slurp(dir + "/eps_r.out");
  m->log = slurp(dir + "/log.txt");
}

/* The machine's own ceiling for (c): n copies of the one-thread run (b) at
 * once, each in its own directory.  Returns the wall time until the last
 * has finished, or -1 when one failed.  n copies take n times the work of
 * one; how much longer than one copy they take shows how much of n cores
 * the machine gives right now (other work, clock speed under full load). */
double run_copies(Uint n, const char* slabfit, const std::string& work) {
  std::vector<pid_t> pids;
  const double t0 = now();
  for (Uint k = 0; k < n; k++) {
    const std::string dir = work + "/copy" + std::to_string(k);
    mkdir(dir.c_str(), 0777);
    spill(dir + "/p.parm", std::string(kParms) + "threads 1\nlog 0\n");
    const std::string s_file = work + "/S.txt";
    const pid_t pid = fork();
    if (pid == 0) {
      if (chdir(dir.c_str()) != 0) _exit(126);
      execl(slabfit, slabfit, "p.parm", s_file.c_str(), (char*)NULL);
      _exit(127);
    }
    pids.push_back(pid);
  }
  bool ok = true;
  for (pid_t pid : pids) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return ok ? now() - t0 : -1.0;
}

/* Index of the sweep value nearest to v ("%le" keeps 7 digits, not all 9). */
Uint nearest(const parm_sweep_def* p, double v) {
  Uint best = 0;
  for (Uint k = 1; k < p->N; k++)
    if (fabs(p->vals[k] - v) < fabs(p->vals[best] - v)) best = k;
  return best;
}

/* The GPU rule: each node the CPU's candidate or one next to it on the
 * grid (the errors agree to rounding, so near ties may fall either way). */
bool gpu_matches(const sim_def* sim, const std::string& cpu, const std::string& gpu, int* worst) {
  std::vector<double> a, b;
  double x, y;
  int used = 0;
  const char* p = cpu.c_str();
  while (sscanf(p, "%le %le\n%n", &x, &y, &used) == 2) {
    a.push_back(x);
    a.push_back(y);
    p += used;
  }
  p = gpu.c_str();
  while (sscanf(p, "%le %le\n%n", &x, &y, &used) == 2) {
    b.push_back(x);
    b.push_back(y);
    p += used;
  }
  if (a.empty() || a.size() != b.size()) return false;
  *worst = 0;
  for (size_t i = 0; i < a.size(); i += 2) {
    const int dr = abs((int)nearest(&sim->eps_real, a[i]) - (int)nearest(&sim->eps_real, b[i]));
    const int di =
        abs((int)nearest(&sim->eps_imag, -a[i + 1]) - (int)nearest(&sim->eps_imag, -b[i + 1]));
    *worst = std::max(*worst, std::max(dr, di));
  }
  return *worst <= 1;
}

sim_def bench_sim; /* static: the record is about 2 MB */

/* Seconds of the fastest of five runs of fn. */
template <class F>
double best_of_5(F fn) {
  double best = 1e30;
  for (int r = 0; r < 5; r++) {
    const double t0 = now();
    fn();
    best = std::min(best, now() - t0);
  }
  return best;
}

/* The synthetic material's values at the band nodes: the node values of
 * the refinement measured here. */
[[maybe_unused]] std::vector<Cplx> material_nodes(const sim_def* sim) {
  const Uint Nb = sim->band.N;
  std::vector<Cplx> nodes(Nb);
  for (Uint k = 0; k < Nb; k++) {
    const Real t = (Real)k / (Real)(Nb - 1);
    nodes[k] = Cplx(4.6f - 0.4f * t, -0.12f + 0.05f * t);
  }
  return nodes;
}

/* One measurement of the fast searches of the workload in this process on
 * one thread: the global fit and one refinement iteration (the nodes at
 * the synthetic material's values), each the best of five, and the clock
 * beside them. */
struct search_times {
  double t_global, t_refine;   /* seconds */
  double cyc_global, cyc_refine; /* cycles per model evaluation */
  double hz;
  /* The same two with "scale_fit 1" (the refinement with a held factor). */
  double t_global_scaled, t_refine_scaled;
  /* The same two in a rectangular guide (the TE10 model, kTe10Cutoff),
   * unscaled: seconds and cycles per evaluation. */
  double t_global_te10, t_refine_te10, cyc_global_te10, cyc_refine_te10;
};

/* The guide of the TE10 figures: WR-430 (broad wall 109.22 mm, fc =
 * 1.372 GHz), whose band lies below the workload's 2 GHz. */
const double kTe10Cutoff = 1.372e9;

search_times time_searches(const std::vector<Cplx>& S) {
  search_times r = {0, 0, 0, 0, 0};
#if BENCH_X86
  sim_def* sim = &bench_sim;
  const Uint keep_threads = sim->n_threads;
  sim->n_threads = 1;
  sim->df = eps_freq_step(sim);
  const Uint N = sim->eps_real.N * sim->eps_imag.N, Nb = sim->band.N;
  std::vector<Real> err(N);
  const std::vector<Cplx> nodes = material_nodes(sim);
  const double hz0 = clock_hz();
  r.t_global = best_of_5([&] {
    eps_fast_errors1(sim, S.data(), sim->band_fi1[0], sim->band_fi2[Nb - 2], err.data());
  });
  const double hz1 = clock_hz();
  r.t_refine = best_of_5([&] {
    for (Uint m = 0; m < Nb; m++) {
      Uint i1, i2;
      sim_node_window(sim, m, &i1, &i2);
      eps_fast_errors2(sim, S.data(), nodes.data(), i1, i2, m, err.data());
    }
  });
  const double hz2 = clock_hz();
  r.t_global_scaled = best_of_5([&] {
    eps_fast_errors1(sim, S.data(), sim->band_fi1[0], sim->band_fi2[Nb - 2], err.data(), 1);
  });
  r.t_refine_scaled = best_of_5([&] {
    for (Uint m = 0; m < Nb; m++) {
      Uint i1, i2;
      sim_node_window(sim, m, &i1, &i2);
      eps_fast_errors2(sim, S.data(), nodes.data(), i1, i2, m, err.data(), 1, 0.97f);
    }
  });
  r.cyc_global = r.t_global * 0.5 * (hz0 + hz1) / global_evaluations(sim);
  r.cyc_refine = r.t_refine * 0.5 * (hz1 + hz2) / refine_evaluations(sim);
  r.hz = hz2;
  /* The guided model: its faces depend on the frequency, so the global
   * fit forms them per frequency too. */
  const double keep_cutoff = sim->cutoff;
  sim->cutoff = kTe10Cutoff;
  r.t_global_te10 = best_of_5([&] {
    eps_fast_errors1(sim, S.data(), sim->band_fi1[0], sim->band_fi2[Nb - 2], err.data());
  });
  r.t_refine_te10 = best_of_5([&] {
    for (Uint m = 0; m < Nb; m++) {
      Uint i1, i2;
      sim_node_window(sim, m, &i1, &i2);
      eps_fast_errors2(sim, S.data(), nodes.data(), i1, i2, m, err.data());
    }
  });
  const double hz3 = clock_hz();
  sim->cutoff = keep_cutoff;
  r.cyc_global_te10 = r.t_global_te10 * 0.5 * (hz2 + hz3) / global_evaluations(sim);
  r.cyc_refine_te10 = r.t_refine_te10 * 0.5 * (hz2 + hz3) / refine_evaluations(sim);
  sim->n_threads = keep_threads;
#else
  (void)S;
#endif
  return r;
}

/* The arguments of the complex exponential, x = theta.im and y =
 * -theta.re, of the workload's evaluations for every 64th candidate at
 * every frequency, formed as the kernels form them: of the global fit, and
 * of one refinement iteration (the nodes at the synthetic material's
 * values, every node's window). */
struct exp_args {
  std::vector<Real> x, y;
};

void push_theta(exp_args* a, const sim_def* sim, Cplx q, Uint fi) {
  const double w = eps_two_pi * (double)eps_freq(sim, fi);
  const Real br = (Real)(w * (double)q.real() / (double)eps_c0);
  const Real bi = (Real)(w * (double)q.imag() / (double)eps_c0);
  a->x.push_back(bi * sim->d);
  a->y.push_back(-(br * sim->d));
}

[[maybe_unused]] exp_args global_args(const sim_def* sim) {
  exp_args a;
  const Uint N = sim->eps_real.N * sim->eps_imag.N;
  for (Uint n = 0; n < N; n += 64) {
    const Cplx q = thrust::sqrt(eps_candidate(sim, n));
    for (Uint fi = sim->band_fi1[0]; fi <= sim->band_fi2[sim->band.N - 2]; fi++)
      push_theta(&a, sim, q, fi);
  }
  return a;
}

[[maybe_unused]] exp_args refine_args(const sim_def* sim, const std::vector<Cplx>& nodes) {
  exp_args a;
  const Uint N = sim->eps_real.N * sim->eps_imag.N;
  for (Uint m = 0; m < sim->band.N; m++) {
    Uint i1, i2;
    sim_node_window(sim, m, &i1, &i2);
    for (Uint n = 0; n < N; n += 64) {
      const Cplx cand = eps_candidate(sim, n);
      for (Uint i = i1; i < i2; i++) {
        Cplx l, r;
        eps_interval_ends(nodes.data(), i, m, cand, &l, &r);
        if (sim->band_fi2[i] < sim->band_fi1[i]) continue;
        for (Uint fi = sim->band_fi1[i]; fi <= sim->band_fi2[i]; fi++) {
          const Cplx e(eps_interp1(l.real(), r.real(), sim->band_weight_l[fi], sim->band_weight_r[fi]),
                       eps_interp1(l.imag(), r.imag(), sim->band_weight_l[fi], sim->band_weight_r[fi]));
          push_theta(&a, sim, thrust::sqrt(e), fi);
        }
      }
    }
  }
  return a;
}

/* The complex exponential's share of one evaluation on the kernels the
 * searches use, on one search's arguments: the lane functions as the
 * searches run them, the share of lanes each of expf, sinf and cosf leaves
 * to the library (counted by the lane functions' own test, outside the
 * searches), and those library calls timed alone on the recorded inputs
 * that fall back.  Cycles per evaluation. */
struct exp_account {
  double lanes;                   /* the lane functions, library calls included */
  double arith;                   /* their arithmetic and tests alone, no library call */
  double share[3], lib[3];        /* expf, sinf, cosf: lanes left to the library, their cycles */
  double lib_total;
};

volatile float exp_sink;

[[maybe_unused]] exp_account account_exp(const exp_args& a, double hz) {
  exp_account r;
  memset(&r, 0, sizeof(r));
  const Uint n = (Uint)a.x.size();
  if (n == 0) return r;
  std::vector<Real> ex(n), sn(n), cs(n);
  std::vector<unsigned char> flags(n);
  eps_fast_cexp_fallbacks_n(a.x.data(), a.y.data(), n, flags.data());
  std::vector<Real> in[3];
  for (Uint i = 0; i < n; i++) {
    if (flags[i] & 1) in[0].push_back(a.x[i]);
    if (flags[i] & 2) in[1].push_back(a.y[i]);
    if (flags[i] & 4) in[2].push_back(a.y[i]);
  }
  r.lanes = best_of_5([&] {
    eps_fast_cexp_n(a.x.data(), a.y.data(), n, ex.data(), sn.data(), cs.data());
  }) * hz / n;
  r.arith = best_of_5([&] {
    eps_fast_cexp_fallbacks_n(a.x.data(), a.y.data(), n, flags.data());
  }) * hz / n;
  Real acc = ex[n / 2] + sn[n / 3] + cs[n / 5] + flags[n / 7];
  float (*const fn[3])(float) = {expf, sinf, cosf};
  for (int k = 0; k < 3; k++) {
    r.share[k] = (double)in[k].size() / n;
    const std::vector<Real>& v = in[k];
    r.lib[k] = best_of_5([&] {
      for (Real t : v) acc += fn[k](t);
    }) * hz / n;
    r.lib_total += r.lib[k];
  }
  exp_sink = acc;
  return r;
}

/* What the library's complex exponential costs called per lane
 * (thrust::exp: expf, cosf and sinf of the C library): cycles per call on
 * the arguments of the global fit's evaluations, and of its three
 * functions alone. */
struct exp_costs {
  double cexp, expf_, cosf_, sinf_; /* cycles per call */
};

[[maybe_unused]] exp_costs time_exp(const exp_args& a, double hz) {
  exp_costs r = {0, 0, 0, 0};
  const std::vector<Real>&x = a.x, &y = a.y;
  const double calls = (double)x.size();
  Real acc = 0;
  r.cexp = best_of_5([&] {
    for (size_t i = 0; i < x.size(); i++) {
      const Cplx e = eps_cexp(Cplx(x[i], y[i]));
      acc += e.real() + e.imag();
    }
  }) * hz / calls;
  r.expf_ = best_of_5([&] {
    for (size_t i = 0; i < x.size(); i++) acc += expf(x[i]);
  }) * hz / calls;
  r.cosf_ = best_of_5([&] {
    for (size_t i = 0; i < x.size(); i++) acc += cosf(y[i]);
  }) * hz / calls;
  r.sinf_ = best_of_5([&] {
    for (size_t i = 0; i < x.size(); i++) acc += sinf(y[i]);
  }) * hz / calls;
  exp_sink = acc;
  return r;
}

/* The baseline bench's measurement (its --cycles mode, run in a child);
 * false when it failed or has no such mode. */
bool baseline_times(const char* bench, const std::string& work, search_times* r) {
  const std::string cmd = std::string("'") + bench + "' --cycles '" + work + "/base-cycles' 2>/dev/null";
  FILE* fp = popen(cmd.c_str(), "r");
  if (!fp) return false;
  const int n = fscanf(fp, "cycles %lf %lf %lf %lf %lf", &r->t_global, &r->t_refine,
                       &r->cyc_global, &r->cyc_refine, &r->hz);
  const int st = pclose(fp);
  return n == 5 && st == 0;
}

/* Where the cycles of one evaluation go, named parts beside the measured
 * total (c: global, refinement, both) and the AVX2 floor (f2): the
 * arithmetic of the complex exponential's lane functions, timed without
 * their library calls; the library calls, timed alone on the recorded
 * inputs the lanes leave to it, with the share of lanes left per
 * function; everything else, the difference.  The floor splits the same
 * way (the floor without the complex exponential's operations, and the
 * rest), and so the gap to twice the floor splits into the library calls,
 * the lanes' complex exponential beyond twice its floor and everything
 * else beyond twice its own: the three add up to the gap. */
[[maybe_unused]] void print_account(const double c[3], const double f2[3], const exp_account& g,
                   const exp_account& r, double eg, double er, const unit_costs& u,
                   const op_counts& og, const op_counts& orf) {
  /* The complex exponential's operations in evaluation_ops. */
  op_counts rg = og, rr = orf;
  for (op_counts* o : {&rg, &rr}) {
    o->dmul -= 16;
    o->dadd -= 15;
    o->cvt -= 5;
  }
  const double wg = eg / (eg + er), wr = er / (eg + er);
  auto both = [&](double a, double b) { return a * wg + b * wr; };
  const exp_account* acc[2] = {&g, &r};
  double lanes[3], lib[3][3], share[3][3], libt[3], rest[3], frest[3];
  for (int i = 0; i < 2; i++) {
    lanes[i] = acc[i]->lanes;
    libt[i] = acc[i]->lib_total;
    for (int k = 0; k < 3; k++) {
      lib[k][i] = acc[i]->lib[k];
      share[k][i] = acc[i]->share[k];
    }
  }
  lanes[2] = both(lanes[0], lanes[1]);
  libt[2] = both(libt[0], libt[1]);
  for (int k = 0; k < 3; k++) {
    lib[k][2] = both(lib[k][0], lib[k][1]);
    share[k][2] = both(share[k][0], share[k][1]);
  }
  frest[0] = floor_cycles(rg, u, 8);
  frest[1] = floor_cycles(rr, u, 8);
  frest[2] = both(frest[0], frest[1]);
  printf("where the cycles of one evaluation go (%s kernels, one thread; the complex "
         "exponential's arguments of every 64th candidate at every frequency):\n",
         eps_fast_kernels_name());
  printf("| part (cycles per evaluation) | global fit | refinement | both |\n|---|---|---|---|\n");
  auto row = [](const char* what, const double v[3]) {
    printf("| %s | %.1f | %.1f | %.1f |\n", what, v[0], v[1], v[2]);
  };
  double arith[3], rest2[3], own[3], fexp[3];
  arith[0] = g.arith;
  arith[1] = r.arith;
  arith[2] = both(g.arith, r.arith);
  for (int i = 0; i < 3; i++) {
    rest[i] = c[i] - arith[i] - libt[i];
    rest2[i] = 2 * frest[i];
    fexp[i] = f2[i] - frest[i];
  }
  row("measured", c);
  row("expf, sinf, cosf in lanes: their arithmetic and test, timed without the library calls",
      arith);
  const char* name[3] = {"expf", "sinf", "cosf"};
  for (int k = 0; k < 3; k++) {
    printf("| the library's %s, timed alone on the recorded inputs the lanes leave to it "
           "(share of lanes) | %.1f (%.1f %%) | %.1f (%.1f %%) | %.1f (%.1f %%) |\n",
           name[k], lib[k][0], 100 * share[k][0], lib[k][1], 100 * share[k][1], lib[k][2],
           100 * share[k][2]);
  }
  row("everything else (measured minus the above)", rest);
  row("AVX2 floor of the whole evaluation", f2);
  row("- of it the complex exponential's (the floor without its operations, subtracted)",
      fexp);
  row("- of it everything else's", frest);
  double gap[3], beyond_lanes[3], beyond_rest[3];
  for (int i = 0; i < 3; i++) {
    gap[i] = c[i] - 2 * f2[i];
    beyond_lanes[i] = arith[i] - 2 * fexp[i];
    beyond_rest[i] = rest[i] - rest2[i];
  }
  row("gap: measured minus twice the floor", gap);
  row("- of it the library's calls", libt);
  row("- of it the lanes' expf, sinf, cosf beyond twice their floor", beyond_lanes);
  row("- of it everything else beyond twice its floor", beyond_rest);
  for (int i = 0; i < 3; i++) own[i] = lanes[i] - arith[i] - libt[i];
  printf("(the lanes' expf, sinf and cosf with their library calls, timed together outside the "
         "searches: %.1f, %.1f, %.1f cycles; the calls and their gathering cost %.1f, %.1f, %.1f "
         "more there than the arithmetic and the calls timed apart)\n",
         lanes[0], lanes[1], lanes[2], own[0], own[1], own[2]);
  printf("\n");
}

/* The table of cycles per evaluation against the floor of the arithmetic;
 * with a baseline, its figures beside them (the two measured by turns, the
 * best of three turns each). */
void print_cycles(const search_times& m, const search_times* base) {
#if BENCH_X86
  const sim_def* sim = &bench_sim;
  unit_costs u;
  u.mul = cost_mul(m.hz);
  u.add = cost_add(m.hz);
  u.cvt = cost_cvt(m.hz) / 2; /* a float-to-double and a double-to-float conversion per step */
  u.divps = cost_divps(m.hz);
  u.divpd = cost_divpd(m.hz);
  u.sqrtps = cost_sqrtps(m.hz);
  u.sqrtpd = cost_sqrtpd(m.hz);
  const op_counts og = evaluation_ops(sim->ord, false), orf = evaluation_ops(sim->ord, true);
  printf("fast searches in this process, one thread, %s kernels; clock %.2f GHz (measured "
         "beside them)\n",
         eps_fast_kernels_name(), 1e-9 * m.hz);
  printf("cycles per 256-bit instruction (measured): multiply %.2f, add %.2f, conversion %.2f, "
         "divide %.2f (float) %.2f (double), square root %.2f (float) %.2f (double)\n",
         u.mul, u.add, u.cvt, u.divps, u.divpd, u.sqrtps, u.sqrtpd);
  printf("operations per evaluation at ord %u (global / refinement): float %.0f/%.0f multiplies, "
         "%.0f/%.0f additions, %.0f/%.0f divisions and square roots; double %.0f/%.0f "
         "multiplies, %.0f/%.0f additions, %.0f/%.0f divisions and square roots, %.0f/%.0f "
         "conversions\n\n",
         sim->ord, og.fmul, orf.fmul, og.fadd, orf.fadd, og.fdiv + og.fsqrt, orf.fdiv + orf.fsqrt,
         og.dmul, orf.dmul, og.dadd, orf.dadd, og.ddiv + og.dsqrt, orf.ddiv + orf.dsqrt, og.cvt,
         orf.cvt);
  const double eg = global_evaluations(sim), er = refine_evaluations(sim);
  const double fg2 = floor_cycles(og, u, 8), fr2 = floor_cycles(orf, u, 8);
  const double fg5 = floor_cycles(og, u, 16), fr5 = floor_cycles(orf, u, 16);
  const double fb2 = (fg2 * eg + fr2 * er) / (eg + er), fb5 = (fg5 * eg + fr5 * er) / (eg + er);
  const double cyc_b = (m.cyc_global * eg + m.cyc_refine * er) / (eg + er);
  printf("| search | time (s) | cycles per evaluation | AVX2 floor | cycles / AVX2 floor | "
         "AVX-512 floor (same cost per instruction) |");
  if (base) printf(" baseline: time (s) | baseline: cycles per evaluation | baseline time / this |");
  printf("\n|---|---|---|---|---|---|%s\n", base ? "---|---|---|" : "");
  const double bt[3] = {base ? base->t_global : 0, base ? base->t_refine : 0,
                        base ? base->t_global + base->t_refine : 0};
  const double bc[3] = {base ? base->cyc_global : 0, base ? base->cyc_refine : 0,
                        base ? (base->cyc_global * eg + base->cyc_refine * er) / (eg + er) : 0};
  const double t[3] = {m.t_global, m.t_refine, m.t_global + m.t_refine};
  const double c[3] = {m.cyc_global, m.cyc_refine, cyc_b};
  const double f2[3] = {fg2, fr2, fb2}, f5[3] = {fg5, fr5, fb5};
  const char* what[3] = {"global fit", "refinement (one iteration)", "both"};
  for (int i = 0; i < 3; i++) {
    printf("| %s | %.3f | %.1f | %.1f | %.2f | %.1f |", what[i], t[i], c[i], f2[i], c[i] / f2[i],
           f5[i]);
    if (base) printf(" %.3f | %.1f | %.2fx |", bt[i], bc[i], bt[i] / t[i]);
    printf("\n");
  }
  printf("\n");
  const exp_args ag = global_args(sim), ar = refine_args(sim, material_nodes(sim));
  const exp_costs e = time_exp(ag, m.hz);
  printf("the library's complex exponential called per lane (thrust::exp: expf, cosf, sinf), as "
         "the kernels call it for lanes the lane functions leave and everywhere when the probe "
         "refuses them: %.1f cycles per evaluation (expf %.1f, cosf %.1f, sinf %.1f alone)\n\n",
         e.cexp, e.expf_, e.cosf_, e.sinf_);
  print_account(c, f2, account_exp(ag, m.hz), account_exp(ar, m.hz), eg, er, u, og, orf);
  fflush(stdout);
#else
  (void)m;
  (void)base;
#endif
}

/* The workload's record, as a run fills it, for the data and the counts,
 * and its measured spectrum (written to WORK/S.txt for the runs). */
bool setup_workload(const std::string& work, std::vector<Cplx>* S) {
  mkdir(work.c_str(), 0777);
  const std::string parm = work + "/workload.parm";
  spill(parm, kParms);
  log_init(log_error);
  if (!slabfit_define(parm.c_str(), &bench_sim) || !slabfit_prepare(&bench_sim)) {
    fprintf(stderr, "workload refused\n");
    return false;
  }
  if (!spill(work + "/S.txt", synth_spectrum(&bench_sim, S))) {
    fprintf(stderr, "cannot write %s/S.txt\n", work.c_str());
    return false;
  }
  return true;
}

/* ------------------------------------------- the pruned search, side by side
 *
 * --prune SLABFIT CASES_DIR [TODAY_SLABFIT]: every subdirectory of
 * CASES_DIR holds a run (p.parm, s.txt).  Each runs with "prune 0" (the
 * exhaustive fast search) and without (pruned), on one thread and on all,
 * and with TODAY_SLABFIT (another build, e.g. the program before the pruned
 * search; its own parameter file, no prune line) as well, all by turns in
 * every round, best wall time of the rounds.  The result files and the log
 * of every variant must be the exhaustive one's, byte for byte.  In this
 * process the same run once more, for the pruned searches' counts:
 * searches, candidates evaluated exactly per search and the fraction. */

struct prune_variant {
  const char* what;
  const char* extra; /* appended to p.parm */
  bool today;        /* run TODAY_SLABFIT */
  double wall;
  int status;
  std::string files; /* eps_r.out, eps_r.csv, d_sweep.csv and the log, joined */
};

/* One run of bin in dir/<key> on the case's files; the wall time. */
double prune_run(const char* bin, const std::string& case_dir, const std::string& key,
                 const std::string& extra, int* status, std::string* files) {
  const std::string dir = case_dir + "/run_" + key;
  mkdir(dir.c_str(), 0777);
  spill(dir + "/p.parm", slurp(case_dir + "/p.parm") + extra);
  const std::string s_file = case_dir + "/s.txt";
  const double t0 = now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    if (!freopen("log.txt", "wb", stderr)) _exit(126);
    execl(bin, bin, "p.parm", s_file.c_str(), (char*)NULL);
    _exit(127);
  }
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  const double wall = now() - t0;
  *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  *files = slurp(dir + "/eps_r.out") + "\n--\n" + slurp(dir + "/eps_r.csv") + "\n--\n" +
           slurp(dir + "/d_sweep.csv") + "\n--\n" + slurp(dir + "/log.txt");
  return wall;
}

/* The pruned searches' counts of one whole run in this process. */
eps_prune_stats_def prune_counts(const std::string& case_dir) {
  const std::string dir = case_dir + "/run_counts";
  mkdir(dir.c_str(), 0777);
  char cwd[4096];
  eps_prune_stats_def st = {0, 0, 0, 0};
  if (!getcwd(cwd, sizeof(cwd)) || chdir(dir.c_str()) != 0) return st;
  fflush(stderr);
  const int saved = dup(2);
  FILE* quiet = fopen("/dev/null", "w");
  if (quiet) dup2(fileno(quiet), 2);
  eps_fast_prune_stats_reset();
  slabfit_options opt;
  const std::string parm = case_dir + "/p.parm", data = case_dir + "/s.txt";
  slabfit_run(parm.c_str(), data.c_str(), &opt, nullptr);
  eps_fast_prune_stats(&st);
  fflush(stderr);
  if (saved >= 0) {
    dup2(saved, 2);
    close(saved);
  }
  if (quiet) fclose(quiet);
  if (chdir(cwd) != 0) return st;
  return st;
}

int prune_main(const char* slabfit, const std::string& cases, const char* today) {
  std::vector<std::string> names;
  if (DIR* d = opendir(cases.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.' && access((cases + "/" + e->d_name + "/p.parm").c_str(), R_OK) == 0)
        names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  const int rounds = getenv("BENCH_PRUNE_ROUNDS") ? atoi(getenv("BENCH_PRUNE_ROUNDS")) : 3;
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) < 1) load[0] = -1;
  printf("pruned search against the exhaustive fast search (\"prune 0\")%s, best of %d rounds by "
         "turns; load average before the runs: %.2f\n\n",
         today ? " and today's program" : "", rounds, load[0]);
  printf("| case | candidates per search | searches | evaluated per search | evaluated | "
         "prune 0, 1 thread (s) | pruned, 1 thread (s) | speed-up | prune 0, all threads (s) | "
         "pruned, all threads (s) | speed-up |%s result |\n",
         today ? " today, 1 thread (s) | today / pruned | today, all threads (s) | today / pruned |" : "");
  printf("|---|---|---|---|---|---|---|---|---|---|---|%s---|\n", today ? "---|---|---|---|" : "");
  bool all_same = true;
  for (const std::string& name : names) {
    const std::string dir = cases + "/" + name;
    prune_variant v[] = {{"p0t1", "threads 1\nprune 0\n", false, 0, 0, ""},
                         {"p1t1", "threads 1\n", false, 0, 0, ""},
                         {"p0t0", "threads 0\nprune 0\n", false, 0, 0, ""},
                         {"p1t0", "threads 0\n", false, 0, 0, ""},
                         {"todayt1", "threads 1\n", true, 0, 0, ""},
                         {"todayt0", "threads 0\n", true, 0, 0, ""}};
    const int nv = today ? 6 : 4;
    for (int r = 0; r < rounds; r++) {
      for (int i = 0; i < nv; i++) {
        int st = 0;
        std::string files;
        const double w = prune_run(v[i].today ? today : slabfit, dir, v[i].what, v[i].extra, &st, &files);
        fprintf(stderr, "%s %s: round %d: %.3f s, status %d\n", name.c_str(), v[i].what, r + 1, w, st);
        if (r == 0 || w < v[i].wall) v[i].wall = w;
        if (r == 0) {
          v[i].status = st;
          v[i].files = files;
        } else if (files != v[i].files || st != v[i].status) {
          v[i].files = "(differs between runs)";
        }
      }
    }
    bool same = v[0].status == 0;
    for (int i = 1; i < nv; i++) same = same && v[i].status == v[0].status && v[i].files == v[0].files;
    all_same = all_same && same;
    const eps_prune_stats_def c = prune_counts(dir);
    const double per = c.searches ? (double)c.evaluated / (double)c.searches : 0.0;
    const double frac = c.candidates ? 100.0 * (double)c.evaluated / (double)c.candidates : 0.0;
    printf("| %s | %.0f | %llu | %.0f | %.2f %% | %.3f | %.3f | %.1fx | %.3f | %.3f | %.1fx |",
           name.c_str(), c.searches ? (double)c.candidates / (double)c.searches : 0.0, c.searches,
           per, frac, v[0].wall, v[1].wall, v[0].wall / v[1].wall, v[2].wall, v[3].wall,
           v[2].wall / v[3].wall);
    if (today)
      printf(" %.3f | %.1fx | %.3f | %.1fx |", v[4].wall, v[4].wall / v[1].wall, v[5].wall,
             v[5].wall / v[3].wall);
    printf(" %s |\n", same ? "identical" : "DIFFERS");
    fflush(stdout);
  }
  printf("\nresults: %s\n", all_same ? "every variant byte-identical to prune 0" : "MISMATCH");
  return all_same ? 0 : 1;
}

}  // namespace

int gen_bench_main(int argc, char** argv); /* gen_bench.cpp */

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "--general") == 0) return gen_bench_main(argc, argv);
  if ((argc == 4 || argc == 5) && strcmp(argv[1], "--prune") == 0)
    return prune_main(argv[2], argv[3], argc == 5 ? argv[4] : nullptr);
  if (argc == 4 && strcmp(argv[1], "--reference") == 0) {
    /* Mode (a): the program's run with the reference searches. */
    log_init(log_info);
    slabfit_options opt;
    opt.backend = "reference";
    return slabfit_run(argv[2], argv[3], &opt, nullptr) ? 0 : 1;
  }
  if (argc == 3 && strcmp(argv[1], "--cycles") == 0) {
    /* The search measurement alone, one line, for another build's bench. */
    std::vector<Cplx> S;
    if (!setup_workload(argv[2], &S)) return 2;
    const search_times m = time_searches(S);
    printf("cycles %.6f %.6f %.4f %.4f %.0f\n", m.t_global, m.t_refine, m.cyc_global,
           m.cyc_refine, m.hz);
    /* The guided model's figures, a line of their own (a reader of the
     * first line alone is unaffected). */
    printf("te10 %.6f %.6f %.4f %.4f\n", m.t_global_te10, m.t_refine_te10, m.cyc_global_te10,
           m.cyc_refine_te10);
    return m.hz > 0 ? 0 : 1;
  }
  if (argc != 3 && argc != 5) {
    fprintf(stderr, "usage: %s SLABFIT_BINARY WORK_DIR [BASELINE_BINARY BASELINE_BENCH]\n",
            argv[0]);
    return 2;
  }
  const char* slabfit = argv[1];
  const std::string work = argv[2];
  const char* baseline = argc == 5 ? argv[3] : nullptr;
  const char* baseline_bench = argc == 5 ? argv[4] : nullptr;
  char self[4096];
  const ssize_t n_self = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n_self <= 0) {
    fprintf(stderr, "cannot find own executable\n");
    return 2;
  }
  self[n_self] = '\0';

  std::vector<Cplx> S_values;
  if (!setup_workload(work, &S_values)) return 2;
  const Uint N_total = bench_sim.eps_real.N * bench_sim.eps_imag.N;
  const double evals = model_evaluations(&bench_sim);
  bench_sim.n_threads = 0;
  const Uint threads = eps_search_threads(&bench_sim, N_total);

  Mode modes[] = {
      {"a", "(a) reference, 1 thread", "", true, false, 0, 0, 0, "", ""},
      {"b", "(b) fast, 1 thread", "threads 1\n", false, false, 0, 0, 0, "", ""},
      {"c", "(c) fast, all threads", "threads 0\n", false, false, 0, 0, 0, "", ""},
      {"d", "(d) GPU mode, emulation", "gpu 1\nthreads 0\n", false, false, 0, 0, 0, "", ""},
      /* What a run costs besides its searches: starting, reading the data,
       * building the bands, writing (and syncing) "eps_r.out". */
      {"e", "fixed cost", "eps_real 1.5 12 1 0\neps_imag 0.001 2 1 1\nthreads 0\n", false, false,
       0, 0, 0, "", ""},
      /* The baseline program on (b) and (c), when there is one. */
      {"b0", "(b) baseline, 1 thread", "threads 1\n", false, true, 0, 0, 0, "", ""},
      {"c0", "(c) baseline, all threads", "threads 0\n", false, true, 0, 0, 0, "", ""},
  };
  const int n_modes = baseline ? 7 : 5;
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) < 1) load[0] = -1;
  printf("load average before the runs: %.2f\n", load[0]);
  printf("workload: %u candidates x %u frequencies, %u band nodes, ord %u, iter %u\n", N_total,
         bench_sim.Nf, bench_sim.band.N, bench_sim.ord, bench_sim.N_iter);
  printf("model evaluations per run: %.4g; hardware threads: %u; error array: %.1f KiB\n\n",
         evals, threads, N_total * 4.0 / 1024.0);
  fflush(stdout);
  /* Cycles per evaluation, this build's and the baseline's by turns. */
  search_times mine = time_searches(S_values), base = {0, 0, 0, 0, 0};
  bool have_base = baseline_bench && baseline_times(baseline_bench, work, &base);
  for (int r = 1; r < 3; r++) {
    const search_times m = time_searches(S_values);
    if (m.t_global + m.t_refine < mine.t_global + mine.t_refine) mine = m;
    search_times bb;
    if (have_base && baseline_times(baseline_bench, work, &bb) &&
        bb.t_global + bb.t_refine < base.t_global + base.t_refine)
      base = bb;
  }
  if (baseline_bench && !have_base) printf("baseline bench %s: no --cycles figures\n", baseline_bench);
  print_cycles(mine, have_base ? &base : nullptr);
  if (mine.t_global > 0 && mine.t_refine > 0)
    printf("scale_fit 1, the same searches: global fit %.3f s (%.2fx unscaled; the lanes' model "
           "values kept between its two passes), refinement %.3f s (%.2fx)\n\n",
           mine.t_global_scaled, mine.t_global_scaled / mine.t_global, mine.t_refine_scaled,
           mine.t_refine_scaled / mine.t_refine);
  if (mine.t_global_te10 > 0 && mine.t_refine_te10 > 0)
    printf("TE10 model (cutoff %.4g Hz), the same searches: global fit %.3f s, %.1f cycles per "
           "evaluation (%.2fx TEM), refinement %.3f s, %.1f cycles per evaluation (%.2fx TEM)\n\n",
           kTe10Cutoff, mine.t_global_te10, mine.cyc_global_te10,
           mine.cyc_global_te10 / mine.cyc_global, mine.t_refine_te10, mine.cyc_refine_te10,
           mine.cyc_refine_te10 / mine.cyc_refine);
  /* Wall times are the best of several runs (the reference's of two): the
   * machine may be shared, and other work only ever adds time.  The modes
   * take turns, round after round, so that a passing load weighs on all of
   * them alike.  Results and memory are checked on every run. */
  const int rounds = 5;
  double copies_wall = -1;
  bool seen[7] = {false, false, false, false, false, false, false};
  for (int r = 0; r < rounds; r++) {
    for (int i = 0; i < n_modes; i++) {
      Mode& m = modes[i];
      if ((m.reference && r >= 2) || (seen[i] && m.status != 0)) continue;
      Mode one = m;
      run_mode(&one, self, slabfit, baseline, work);
      fprintf(stderr, "%s: round %d: %.3f s, status %d\n", m.what, r + 1, one.wall, one.status);
      if (!seen[i]) {
        m = one;
        seen[i] = true;
        continue;
      }
      m.wall = std::min(m.wall, one.wall);
      m.maxrss_kib = std::max(m.maxrss_kib, one.maxrss_kib);
      if (one.status != 0) m.status = one.status;
      /* A run that repeats itself must give the same file and log. */
      if (one.out != m.out || one.log != m.log) m.out = "(differs between runs)";
    }
    const double t = run_copies(threads, slabfit, work);
    fprintf(stderr, "%u copies of (b): round %d: %.3f s\n", threads, r + 1, t);
    if (t > 0 && (copies_wall < 0 || t < copies_wall)) copies_wall = t;
  }

  const Mode &a = modes[0], &b = modes[1], &c = modes[2], &d = modes[3], &e = modes[4];
  const bool a_ok = a.status == 0 && !a.out.empty();
  const bool b_same = b.status == 0 && b.out == a.out && b.log == a.log;
  const bool c_same = c.status == 0 && c.out == a.out && c.log == a.log;
  int worst = -1;
  const bool d_ran = d.status == 0 && !d.out.empty();
  const bool d_ok = d_ran && a_ok && gpu_matches(&bench_sim, a.out, d.out, &worst);

  printf("| mode | threads | wall time (s) | model evaluations/s | peak memory (MiB) | result |\n");
  printf("|---|---|---|---|---|---|\n");
  for (int i = 0; i < n_modes; i++) {
    const Mode& m = modes[i];
    if (&m == &e) continue;
    const bool ran = m.status == 0 && !m.out.empty();
    const char* verdict;
    if (&m == &a)
      verdict = a_ok ? "reference" : "FAILED";
    else if (&m == &d)
      verdict = !d_ran ? "unavailable" : d_ok ? "matches (GPU rule)" : "DIFFERS";
    else
      verdict = (m.status == 0 && m.out == a.out && m.log == a.log) ? "identical to (a)" : "DIFFERS";
    const unsigned t = (&m == &a || &m == &b || &m == &modes[5]) ? 1u : threads;
    if (ran)
      printf("| %s | %u | %.2f | %.3g | %.1f | %s |\n", m.what, t, m.wall, evals / m.wall,
             m.maxrss_kib / 1024.0, verdict);
    else
      printf("| %s | %u | - | - | %.1f | %s (exit status %d) |\n", m.what, t,
             m.maxrss_kib / 1024.0, verdict, m.status);
  }
  printf("\n");
  printf("b/a (one-thread speed-up):         %.2fx   (target >= 10)\n", a.wall / b.wall);
  printf("c/b (speed-up on %2u threads):      %.2fx   (target >= %.1f = 0.8 x %u)\n", threads,
         b.wall / c.wall, 0.8 * threads, threads);
  printf("parallel efficiency c/(threads b): %.0f %%\n", 100.0 * b.wall / c.wall / threads);
  if (copies_wall > 0)
    printf("capacity: %u copies of (b) at once take %.2f s, so the machine gives %.2fx of one core\n",
           threads, copies_wall, threads * b.wall / copies_wall);
  if (copies_wall > 0)
    printf("c/b against that capacity: %.0f %%   (target >= 85 %%)\n",
           100.0 * (b.wall / c.wall) / (threads * b.wall / copies_wall));
  if (e.status == 0 && e.wall < c.wall) {
    printf("fixed cost of a run (one candidate, same files): %.3f s\n", e.wall);
    printf("c/b of the searches alone, (b - fixed)/(c - fixed): %.2fx\n",
           (b.wall - e.wall) / (c.wall - e.wall));
  }
  if (d_ran)
    printf("d/c (GPU mode wall time over c):   %.2fx   (target <= 1.5); worst node offset %d grid step(s)\n",
           d.wall / c.wall, worst);
  else {
    printf("d: GPU mode did not complete on this build (exit status %d); its log ends:\n", d.status);
    const size_t cut = d.log.size() > 300 ? d.log.size() - 300 : 0;
    printf("%s\n", d.log.substr(cut).c_str());
  }
  if (baseline) {
    const Mode &b0 = modes[5], &c0 = modes[6];
    printf("this build against the baseline %s, turn about in every round:\n", baseline);
    printf("  (b) one thread: %.2f s against %.2f s, %.2fx; b/a %.2fx against %.2fx\n", b.wall,
           b0.wall, b0.wall / b.wall, a.wall / b.wall, a.wall / b0.wall);
    printf("  (c) all threads: %.3f s against %.3f s, %.2fx\n", c.wall, c0.wall, c0.wall / c.wall);
  }
  long peak = 0;
  for (int i = 0; i < n_modes; i++) peak = std::max(peak, modes[i].maxrss_kib);
  printf("peak memory of any mode: %.1f MiB (error array %.1f KiB; target < 64 MiB beyond it)\n",
         peak / 1024.0, N_total * 4.0 / 1024.0);

  bool base_same = true;
  for (int i = 5; i < n_modes; i++)
    base_same = base_same && modes[i].status == 0 && modes[i].out == a.out && modes[i].log == a.log;
  const bool pass = a_ok && b_same && c_same && base_same && (!d_ran || d_ok);
  printf("\nresults: %s\n", pass ? "(a), (b), (c) identical to the bit" : "MISMATCH");
  return pass ? 0 : 1;
}
