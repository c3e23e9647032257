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
 * Usage: slabfit_bench SLABFIT_BINARY WORK_DIR
 *        slabfit_bench --reference PARM_FILE S_FILE   (mode (a), internal) */
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/slabfit.h"
#include "model/synth.h"
#include "backend/eps_ref.h"
#include "fit/eps.h"
#include "model/eps_model.h"
#include "backend/eps_fast.h"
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
std::string synth_spectrum(sim_def* sim) {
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
  }
  return text;
}

/* Model evaluations of one run: every candidate at every frequency of the
 * global range, then at every frequency of every node's window per
 * iteration (a grid point on an inner node counts in both intervals). */
double model_evaluations(const sim_def* sim) {
  const double N = (double)sim->eps_real.N * (double)sim->eps_imag.N;
  const Uint Nb = sim->band.N;
  double per = (double)(sim->band_fi2[Nb - 2] - sim->band_fi1[0] + 1);
  double refine = 0;
  for (Uint m = 0; m < Nb; m++) {
    Uint i1, i2;
    sim_node_window(sim, m, &i1, &i2);
    for (Uint i = i1; i < i2; i++)
      if (sim->band_fi2[i] >= sim->band_fi1[i]) refine += sim->band_fi2[i] - sim->band_fi1[i] + 1;
  }
  return N * (per + (double)sim->N_iter * refine);
}

/* Runs one mode in a child process in its own directory. */
void run_mode(Mode* m, const char* self, const char* slabfit, const std::string& work) {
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
    else
      execl(slabfit, slabfit, "p.parm", s_file.c_str(), (char*)NULL);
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

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "--reference") == 0) {
    /* Mode (a): the program's run with the reference searches. */
    log_init(log_info);
    slabfit_options opt;
    opt.backend = "reference";
    return slabfit_run(argv[2], argv[3], &opt, nullptr) ? 0 : 1;
  }
  if (argc != 3) {
    fprintf(stderr, "usage: %s SLABFIT_BINARY WORK_DIR\n", argv[0]);
    return 2;
  }
  const char* slabfit = argv[1];
  const std::string work = argv[2];
  char self[4096];
  const ssize_t n_self = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n_self <= 0) {
    fprintf(stderr, "cannot find own executable\n");
    return 2;
  }
  self[n_self] = '\0';

  /* The workload's record, as a run fills it, for the data and the counts. */
  mkdir(work.c_str(), 0777);
  const std::string parm = work + "/workload.parm";
  spill(parm, kParms);
  log_init(log_error);
  if (!slabfit_define(parm.c_str(), &bench_sim) || !slabfit_prepare(&bench_sim)) {
    fprintf(stderr, "workload refused\n");
    return 2;
  }
  if (!spill(work + "/S.txt", synth_spectrum(&bench_sim))) {
    fprintf(stderr, "cannot write %s/S.txt\n", work.c_str());
    return 2;
  }
  const Uint N_total = bench_sim.eps_real.N * bench_sim.eps_imag.N;
  const double evals = model_evaluations(&bench_sim);
  bench_sim.n_threads = 0;
  const Uint threads = eps_search_threads(&bench_sim, N_total);

  Mode modes[] = {
      {"a", "(a) reference, 1 thread", "", true, 0, 0, 0, "", ""},
      {"b", "(b) fast, 1 thread", "threads 1\n", false, 0, 0, 0, "", ""},
      {"c", "(c) fast, all threads", "threads 0\n", false, 0, 0, 0, "", ""},
      {"d", "(d) GPU mode, emulation", "gpu 1\nthreads 0\n", false, 0, 0, 0, "", ""},
      /* What a run costs besides its searches: starting, reading the data,
       * building the bands, writing (and syncing) "eps_r.out". */
      {"e", "fixed cost", "eps_real 1.5 12 1 0\neps_imag 0.001 2 1 1\nthreads 0\n", false, 0, 0, 0,
       "", ""},
  };
  const int n_modes = 5;
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) < 1) load[0] = -1;
  printf("load average before the runs: %.2f\n", load[0]);
  printf("workload: %u candidates x %u frequencies, %u band nodes, ord %u, iter %u\n", N_total,
         bench_sim.Nf, bench_sim.band.N, bench_sim.ord, bench_sim.N_iter);
  printf("model evaluations per run: %.4g; hardware threads: %u; error array: %.1f KiB\n\n",
         evals, threads, N_total * 4.0 / 1024.0);
  fflush(stdout);
  /* Wall times are the best of several runs (the reference's of two): the
   * machine may be shared, and other work only ever adds time.  The modes
   * take turns, round after round, so that a passing load weighs on all of
   * them alike.  Results and memory are checked on every run. */
  const int rounds = 5;
  double copies_wall = -1;
  bool seen[5] = {false, false, false, false, false};
  for (int r = 0; r < rounds; r++) {
    for (int i = 0; i < n_modes; i++) {
      Mode& m = modes[i];
      if ((m.reference && r >= 2) || (seen[i] && m.status != 0)) continue;
      Mode one = m;
      run_mode(&one, self, slabfit, work);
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
  for (const Mode& m : modes) {
    if (&m == &e) continue;
    const bool ran = m.status == 0 && !m.out.empty();
    const char* verdict;
    if (&m == &a)
      verdict = a_ok ? "reference" : "FAILED";
    else if (&m == &d)
      verdict = !d_ran ? "unavailable" : d_ok ? "matches (GPU rule)" : "DIFFERS";
    else
      verdict = (&m == &b ? b_same : c_same) ? "identical to (a)" : "DIFFERS";
    const unsigned t = (&m == &a || &m == &b) ? 1u : threads;
    if (ran)
      printf("| %s | %u | %.2f | %.3g | %.1f | %s |\n", m.what, t, m.wall, evals / m.wall,
             m.maxrss_kib / 1024.0, verdict);
    else
      printf("| %s | %u | - | - | %.1f | %s (exit status %d) |\n", m.what, t,
             m.maxrss_kib / 1024.0, verdict, m.status);
  }
  printf("\n");
  printf("b/a (one-thread speed-up):         %.2fx   (target >= 2)\n", a.wall / b.wall);
  printf("c/b (speed-up on %2u threads):      %.2fx   (target >= %.1f = 0.8 x %u)\n", threads,
         b.wall / c.wall, 0.8 * threads, threads);
  printf("parallel efficiency c/(threads b): %.0f %%\n", 100.0 * b.wall / c.wall / threads);
  if (copies_wall > 0)
    printf("ceiling: %u copies of (b) at once take %.2f s, so the machine gives %.2fx of one core\n",
           threads, copies_wall, threads * b.wall / copies_wall);
  if (copies_wall > 0)
    printf("c/b against that ceiling: %.0f %%\n", 100.0 * (b.wall / c.wall) / (threads * b.wall / copies_wall));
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
  long peak = 0;
  for (const Mode& m : modes) peak = std::max(peak, m.maxrss_kib);
  printf("peak memory of any mode: %.1f MiB (error array %.1f KiB; target < 64 MiB beyond it)\n",
         peak / 1024.0, N_total * 4.0 / 1024.0);

  const bool pass = a_ok && b_same && c_same && (!d_ran || d_ok);
  printf("\nresults: %s\n", pass ? "(a), (b), (c) identical to the bit" : "MISMATCH");
  return pass ? 0 : 1;
}
