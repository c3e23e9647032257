/* The general search and fit: the fast backend against the reference bit
 * for bit, the general search at mu = 1 against the transmission-only
 * search, whole fits of synthetic magnetic samples through the program,
 * and the refusals of what the general model does not take. */
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <complex>
#include <random>
#include <string>
#include <vector>

#include "backend/gen_search.h"
#include "backend/search.h"
#include "input/sim.h"
#include "model/gen_model.h"
#include "model/medium.h"
#include "test_support.h"

namespace {

typedef std::complex<double> C;

sim_def sim; /* about 3 MB: static */

/* S21 and S11 of a constant material on the record's grid in double (the
 * model's twin), with complex Gaussian noise of sigma per component. */
void synth(const sim_def* s, C eps, C mu, double sigma, std::vector<Cplx>* S21, std::vector<Cplx>* S11,
           unsigned seed = 7) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> nd(0.0, 1.0);
  S21->resize(s->Nf);
  S11->resize(s->Nf);
  const Real df = eps_freq_step(s);
  for (Uint fi = 0; fi < s->Nf; fi++) {
    C a, b;
    medium_response_double(s, nullptr, (double)((Real)fi * df + s->f0), fi, eps, mu, (double)s->d, &a, &b);
    (*S21)[fi] = Cplx((Real)(a.real() + sigma * nd(gen)), (Real)(a.imag() + sigma * nd(gen)));
    (*S11)[fi] = Cplx((Real)(b.real() + sigma * nd(gen)), (Real)(b.imag() + sigma * nd(gen)));
  }
}

const char* const kMagnetic =
    "d 0.004\nspread 0\nord 10\neps_real 3.5 5.5 21 0\neps_imag 0.05 0.5 10 1\n"
    "mu_real 1.5 2.5 11 0\nmu_imag 0.05 0.5 10 1\nf 8e9 12e9 41\nband 8e9 12e9 3 0\niter 2\n";

/* Every candidate's error of one request, through backend name. */
std::vector<Real> errors(const char* name, const gen_aux_host* aux, const Cplx* S21, gen_request_def rq) {
  std::vector<Real> e(gen_count(&sim), -1.0f);
  rq.err = e.data();
  char why[256] = "";
  EXPECT_TRUE(gen_search_errors(gen_backend(name), &sim, aux, S21, &rq, why, sizeof(why))) << why;
  return e;
}

/* The requests of a fit: the global one and a refinement of every node,
 * the held nodes spread apart so that each interval interpolates. */
std::vector<gen_request_def> requests(std::vector<Cplx>* eps_nodes, std::vector<Cplx>* mu_nodes) {
  const Uint Nb = sim.band.N;
  eps_nodes->resize(Nb);
  mu_nodes->resize(Nb);
  for (Uint k = 0; k < Nb; k++) {
    (*eps_nodes)[k] = Cplx(4.0f + 0.3f * (Real)k, -0.1f - 0.05f * (Real)k);
    (*mu_nodes)[k] = Cplx(2.1f - 0.2f * (Real)k, -0.2f + 0.03f * (Real)k);
  }
  std::vector<gen_request_def> out;
  gen_request_def rq;
  memset(&rq, 0, sizeof(rq));
  rq.v.f1i = sim.band_fi1[0];
  rq.v.f2i = sim.band_fi2[Nb - 2];
  out.push_back(rq);
  rq.v.refine = 1;
  rq.v.eps_nodes = eps_nodes->data();
  rq.v.mu_nodes = sim_has_mu(&sim) ? mu_nodes->data() : nullptr;
  for (Uint m = 0; m < Nb; m++) {
    sim_node_window(&sim, m, &rq.v.band_idx1, &rq.v.band_idx2);
    rq.v.band_idx_mod = m;
    out.push_back(rq);
  }
  return out;
}

TEST(GenSearch, FastIsTheReferenceBitForBit) {
  const struct {
    const char* what;
    std::string parms;
    bool reflection;
  } cases[] = {
      {"mu, reflection, 1D", kMagnetic, true},
      {"mu, 3D spreading, 3 threads",
       "d 0.006\nD 0.3\nspread 1\nord 6\neps_real 2 8 13 0\neps_imag 0.01 1 7 1\nmu_real 0.8 3 9 0\n"
       "mu_imag 0.01 0.8 5 1\nf 4e9 9e9 37\nband 4e9 9e9 4 0\niter 1\nthreads 3\n",
       true},
      {"mu, 2D spreading, all threads",
       "d 0.002\nD 0.5\nspread 2\nord 2\neps_real 3 4 7 0\neps_imag 0.1 0.2 3 0\nmu_real 1 2 5 0\n"
       "mu_imag 0.1 0.3 4 0\nf 10e9 20e9 23\nband 10e9 20e9 3 0\niter 1\nthreads 0\n",
       true},
      {"mu in a guide",
       "d 0.01\ncutoff 6.557e9\nord 5\neps_real 1.5 6 10 0\neps_imag 0.001 0.5 6 1\nmu_real 0.9 2 6 0\n"
       "mu_imag 0.001 0.2 4 1\nf 8.2e9 12.4e9 29\nband 8.2e9 12.4e9 3 0\niter 1\nthreads 4\n",
       true},
      {"reflection without mu",
       "d 0.01\nspread 0\nord 10\neps_real 2 6 41 0\neps_imag 0.01 0.5 20 1\nf 8e9 12e9 41\n"
       "band 8e9 12e9 5 0\niter 1\nthreads 5\n",
       true},
      {"transmission only on the general path", kSmallRun + "threads 2\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string parms = c.parms;
    if (c.reflection) {
      write_file(dir.file("s11.txt"), "");
      parms += "reflection s11.txt\n";
    }
    load_parms(parms, &sim);
    std::vector<Cplx> S21, S11;
    synth(&sim, C(4.2, -0.15), sim_has_mu(&sim) ? C(1.7, -0.12) : C(1.0, 0.0), 1e-3, &S21, &S11);
    gen_aux_host aux = {c.reflection ? S11.data() : nullptr, nullptr, nullptr};
    std::vector<Cplx> en, mn;
    for (const gen_request_def& rq : requests(&en, &mn)) {
      const std::vector<Real> ref = errors("reference", &aux, S21.data(), rq);
      const std::vector<Real> fast = errors("fast", &aux, S21.data(), rq);
      ASSERT_EQ(ref.size(), fast.size());
      EXPECT_EQ(memcmp(ref.data(), fast.data(), ref.size() * sizeof(Real)), 0)
          << "refine " << rq.v.refine << " node " << rq.v.band_idx_mod;
      for (Real e : ref) ASSERT_TRUE(e >= 0.0f && e < 1e30f);
    }
  }
}

/* The GPU kernel (here on the host emulation) against the reference, within
 * single-precision rounding of the model and the sum: each of the n terms
 * of an error e moves by about 2 |r| dM, dM a few units of the float
 * rounding of an S-parameter. */
TEST(GenSearch, GpuIsTheReferenceWithinRounding) {
  ASSERT_TRUE(gpu_mode_runs());
  for (const std::string& parms :
       {std::string(kMagnetic) + "threads 3\n",
        std::string("d 0.01\ncutoff 6.557e9\nord 5\neps_real 1.5 6 10 0\neps_imag 0.001 0.5 6 1\n"
                    "mu_real 0.9 2 6 0\nmu_imag 0.001 0.2 4 1\nf 8.2e9 12.4e9 29\nband 8.2e9 12.4e9 3 0\niter 1\n")}) {
    TempDir dir;
    load_parms(parms + "reflection s11.txt\n", &sim);
    std::vector<Cplx> S21, S11;
    synth(&sim, C(4.2, -0.15), C(1.7, -0.12), 1e-3, &S21, &S11);
    const gen_aux_host aux = {S11.data(), nullptr, nullptr};
    std::vector<Cplx> en, mn;
    for (const gen_request_def& rq : requests(&en, &mn)) {
      const std::vector<Real> ref = errors("reference", &aux, S21.data(), rq);
      const std::vector<Real> gpu = errors("gpu", &aux, S21.data(), rq);
      const double terms = 2.0 * sim.Nf;
      Uint bad = 0;
      double worst = 0;
      for (size_t n = 0; n < ref.size(); n++) {
        const double r = ref[n], d = fabs((double)gpu[n] - r);
        const double tol = 1e-5 * (2.0 * sqrt(terms * r) + r) + 1e-9;
        if (!(d <= tol)) bad++;
        worst = fmax(worst, d / tol);
      }
      EXPECT_EQ(bad, 0u) << "worst " << worst << " of the tolerance";
    }
  }
}

/* Without mu and reflection the general search's errors are the
 * transmission-only reference search's, bit for bit: one model, one sum. */
TEST(GenSearch, TransmissionOnlyErrorsAreTheLegacySearchs) {
  for (const std::string& parms :
       {kSmallRun, std::string("d 0.003\nD 0.2\nspread 2\nord 7\neps_real 2 9 15 0\neps_imag 0.001 1 9 1\n"
                               "f 3e9 7e9 31\nband 3e9 7e9 4 0\niter 1\n"),
        std::string("d 0.01\ncutoff 6.557e9\nord 5\neps_real 1.5 6 10 0\neps_imag 0.001 0.5 6 1\n"
                    "f 8.2e9 12.4e9 29\nband 8.2e9 12.4e9 3 0\niter 1\n")}) {
    load_parms(parms, &sim);
    std::vector<Cplx> S21, S11;
    synth(&sim, C(4.2, -0.15), C(1.0, 0.0), 1e-3, &S21, &S11);
    const gen_aux_host aux = {nullptr, nullptr, nullptr};
    std::vector<Cplx> en, mn;
    for (const gen_request_def& rq : requests(&en, &mn)) {
      const std::vector<Real> gen = errors("reference", &aux, S21.data(), rq);
      search_request_def lq;
      memset(&lq, 0, sizeof(lq));
      lq.refine = rq.v.refine;
      lq.f1i = rq.v.f1i;
      lq.f2i = rq.v.f2i;
      lq.eps_r = rq.v.eps_nodes;
      lq.band_idx1 = rq.v.band_idx1;
      lq.band_idx2 = rq.v.band_idx2;
      lq.band_idx_mod = rq.v.band_idx_mod;
      std::vector<Real> legacy(gen.size(), -1.0f);
      lq.err = legacy.data();
      char why[256] = "";
      ASSERT_TRUE(search_errors(search_backend("reference"), &sim, S21.data(), &lq, why, sizeof(why))) << why;
      Uint diff = 0;
      for (size_t n = 0; n < gen.size(); n++) diff += gen[n] == legacy[n] ? 0 : 1;
      EXPECT_EQ(diff, 0u) << parms;
    }
  }
}

/* Lines of "%le %le" as complex values. */
std::vector<C> read_pairs(const std::string& text) {
  std::vector<C> v;
  double a, b;
  int at = 0;
  const char* p = text.c_str();
  while (sscanf(p, "%le %le%n", &a, &b, &at) == 2) {
    v.emplace_back(a, b);
    p += at;
  }
  return v;
}

/* A synthetic magnetic plate: eps and mu come back at every node within a
 * step of their grids, through the program, with both files written. */
TEST(GenFit, MagneticSlabComesBack) {
  TempDir dir;
  const std::string parms = std::string(kMagnetic) + "reflection s11.txt\nlog 3\n";
  write_file(dir.file("s11.txt"), "");
  load_parms(parms, &sim);
  const C eps(4.5, -0.2), mu(2.0, -0.1);
  std::vector<Cplx> S21, S11;
  synth(&sim, eps, mu, 2e-3, &S21, &S11);
  write_file(dir.file("run.parm"), parms);
  write_file(dir.file("s21.txt"), pairs_text(S21));
  write_file(dir.file("s11.txt"), pairs_text(S11));
  const RunResult r = run_program(dir.path(), {"run.parm", "s21.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("eps_r=4.500000e+00 eps_i="), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\nmu_r=2.000000e+00 mu_i="), std::string::npos) << r.err;
  const std::vector<C> e = read_pairs(read_file(dir.file("eps_r.out")));
  const std::vector<C> m = read_pairs(read_file(dir.file("mu_r.out")));
  ASSERT_EQ(e.size(), 3u);
  ASSERT_EQ(m.size(), 3u);
  const double loss_step = pow(10.0, 1.0 / 9.0); /* the loss sweeps' ratio */
  for (Uint k = 0; k < 3; k++) {
    EXPECT_NEAR(e[k].real(), eps.real(), 0.1 + 1e-6) << k;
    EXPECT_NEAR(m[k].real(), mu.real(), 0.1 + 1e-6) << k;
    EXPECT_LE(-e[k].imag(), -eps.imag() * loss_step * 1.001) << k;
    EXPECT_GE(-e[k].imag(), -eps.imag() / loss_step / 1.001) << k;
    EXPECT_LE(-m[k].imag(), -mu.imag() * loss_step * 1.001) << k;
    EXPECT_GE(-m[k].imag(), -mu.imag() / loss_step / 1.001) << k;
  }
}

/* The split lines of a CSV table. */
std::vector<std::vector<std::string>> csv_rows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    std::vector<std::string> cells;
    size_t c = 0;
    for (;;) {
      const size_t comma = line.find(',', c);
      cells.push_back(line.substr(c, comma - c));
      if (comma == std::string::npos) break;
      c = comma + 1;
    }
    rows.push_back(cells);
  }
  return rows;
}

/* The result table with mu: its columns, intervals that hold the material
 * the data were made from (within three half-widths), the mu_undetermined
 * flag where S21 and S11 hardly depend on mu (a 20 um film in noise: there
 * no value is determined), not where they do, and the ambiguous flag of a
 * second minimum. */
TEST(GenFit, TableHoldsMuIntervalsAndFlagsAnUndeterminedMu) {
  const struct {
    const char* what;
    std::string parms;
    C eps, mu;
    double sigma;
    bool undetermined, ambiguous;
  } cases[] = {
      {"4 mm magnetic plate", std::string(kMagnetic), C(4.5, -0.2), C(2.0, -0.1), 2e-3, false, false},
      {"20 um film",
       "d 0.00002\nspread 0\nord 10\neps_real 2 6 41 0\neps_imag 0.01 0.5 10 1\nmu_real 0.5 2.5 21 0\n"
       "mu_imag 0.01 0.5 10 1\nf 8e9 12e9 41\nband 8e9 12e9 3 0\niter 2\n",
       C(3.0, -0.05), C(1.02, -0.01), 1e-2, true, false},
      /* 30 cm of a low-loss material over a 2 % band: eps' 4.0 and 4.4 are
       * one phase turn apart (in n = sqrt(eps mu) too), and at this noise
       * neither S21 nor S11 chooses: a second basin of the 4-dimensional
       * landscape. */
      {"a phase turn apart",
       "d 0.3\nspread 0\nord 10\neps_real 3.5 4.5 101 0\neps_imag 0.001 0.05 20 1\nmu_real 0.9 1.1 5 0\n"
       "mu_imag 0.001 0.01 3 1\nf 10e9 10.2e9 21\nband 10e9 10.2e9 3 0\niter 3\n",
       C(4.0, -0.01), C(1.0, -0.001), 0.1, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string parms = c.parms + "reflection s11.txt\ntable 1\n";
    write_file(dir.file("s11.txt"), "");
    load_parms(parms, &sim);
    std::vector<Cplx> S21, S11;
    synth(&sim, c.eps, c.mu, c.sigma, &S21, &S11);
    write_file(dir.file("run.parm"), parms);
    write_file(dir.file("s21.txt"), pairs_text(S21));
    write_file(dir.file("s11.txt"), pairs_text(S11));
    const RunResult r = run_program(dir.path(), {"run.parm", "s21.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto rows = csv_rows(read_file(dir.file("eps_r.csv")));
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(read_file(dir.file("eps_r.csv")).substr(0, read_file(dir.file("eps_r.csv")).find('\n')),
              "frequency_hz,eps_real,eps_loss,tan_delta,eps_real_low,eps_real_high,eps_loss_low,eps_loss_high,"
              "mu_real,mu_loss,mu_real_low,mu_real_high,mu_loss_low,mu_loss_high,quality,rms_percent");
    const std::vector<C> mu = read_pairs(read_file(dir.file("mu_r.out")));
    ASSERT_EQ(mu.size(), 3u);
    for (Uint k = 1; k < 4; k++) {
      const auto& row = rows[k];
      ASSERT_EQ(row.size(), 16u);
      const double v[4] = {c.eps.real(), -c.eps.imag(), c.mu.real(), -c.mu.imag()};
      const int lo_col[4] = {4, 6, 10, 12};
      /* The 68 % intervals of twelve values: each holds the truth within
       * three of its half-widths (a miss of one is then a 0.3 % event). */
      for (int p = 0; p < 4 && !c.undetermined && !c.ambiguous; p++) {
        const double lo = std::stod(row[lo_col[p]]), hi = std::stod(row[lo_col[p] + 1]);
        EXPECT_LE(fabs(v[p] - 0.5 * (lo + hi)), 1.5 * (hi - lo)) << k << " " << p << "\n"
                                                                 << read_file(dir.file("eps_r.csv"));
      }
      EXPECT_NEAR(std::stod(row[8]), mu[k - 1].real(), 1e-6 * fabs(mu[k - 1].real()));
      EXPECT_EQ(row[14].find("mu_undetermined") != std::string::npos, c.undetermined) << row[14];
      EXPECT_EQ(row[14].find("ambiguous") != std::string::npos, c.ambiguous) << row[14];
    }
  }
}

/* The result table (eps_r.csv, header row first) of the program run in
 * dir on parms (which name "s11.txt" and ask for "table 1") with S21 and
 * S11; no rows when the run fails. */
std::vector<std::vector<std::string>> table_of_run(const TempDir& dir, const std::string& parms,
                                                   const std::vector<Cplx>& S21, const std::vector<Cplx>& S11) {
  write_file(dir.file("run.parm"), parms);
  write_file(dir.file("s21.txt"), pairs_text(S21));
  write_file(dir.file("s11.txt"), pairs_text(S11));
  const RunResult r = run_program(dir.path(), {"run.parm", "s21.txt"});
  EXPECT_EQ(r.status, 0) << r.err;
  if (r.status != 0) return {};
  return csv_rows(read_file(dir.file("eps_r.csv")));
}

/* A bench's error that the model lacks: a weak standing wave between the
 * port and the sample (a ripple of 2 % with a period of 1.3 GHz in S21,
 * half of it in S11), well above the white noise and smooth over some 60
 * grid points, so each node's residual is one correlated lump.  Intervals
 * that took the residual for independent noise held the true material at
 * 54 of these 120 values; counting the correlation of the S21 and S11
 * residuals brings that to 90, near the calibrated 68 % plus the grid's
 * half steps; allowing for a scale error of S11 as large as its residual
 * above the noise (which the eps/mu split would hide) brings it to 106.
 * The upper bound is that of intervals too wide to say anything. */
TEST(GenFit, IntervalsWidenForAStructuredResidual) {
  const std::string parms =
      "d 0.004\nspread 0\nord 10\neps_real 4.3 4.7 21 0\neps_imag 0.1 0.3 11 0\nmu_real 1.9 2.1 21 0\n"
      "mu_imag 0.05 0.15 11 0\nf 8e9 12e9 201\nband 8e9 12e9 5 0\niter 2\nreflection s11.txt\ntable 1\n";
  const C eps(4.5, -0.2), mu(2.0, -0.1);
  const double truth[4] = {eps.real(), -eps.imag(), mu.real(), -mu.imag()};
  const int lo_col[4] = {4, 6, 10, 12};
  Uint held = 0, values = 0;
  for (unsigned seed = 1; seed <= 6; seed++) {
    SCOPED_TRACE(seed);
    TempDir dir;
    write_file(dir.file("s11.txt"), "");
    load_parms(parms, &sim);
    std::vector<Cplx> S21, S11;
    synth(&sim, eps, mu, 3e-3, &S21, &S11, seed);
    const double phase = 1.1 * seed;
    const Real df = eps_freq_step(&sim);
    for (Uint fi = 0; fi < sim.Nf; fi++) {
      const double f = (double)((Real)fi * df + sim.f0);
      const C w = 0.02 * std::exp(C(0.0, 2.0 * M_PI * f * 0.77e-9 + phase));
      const C a = C(S21[fi].real(), S21[fi].imag()) * (1.0 + w);
      const C b = C(S11[fi].real(), S11[fi].imag()) + 0.5 * w;
      S21[fi] = Cplx((Real)a.real(), (Real)a.imag());
      S11[fi] = Cplx((Real)b.real(), (Real)b.imag());
    }
    const auto rows = table_of_run(dir, parms, S21, S11);
    ASSERT_EQ(rows.size(), 6u);
    for (Uint k = 1; k < rows.size(); k++) {
      ASSERT_EQ(rows[k].size(), 16u);
      for (int p = 0; p < 4; p++) {
        const double lo = std::stod(rows[k][lo_col[p]]), hi = std::stod(rows[k][lo_col[p] + 1]);
        held += lo <= truth[p] && truth[p] <= hi ? 1u : 0u;
        values++;
      }
    }
  }
  const double share = (double)held / values;
  EXPECT_GE(share, 0.5) << held << " of " << values;
  EXPECT_LE(share, 0.92) << held << " of " << values;
}

/* A reflection whose calibration is off: S11 scaled by 1.03 (a tracking
 * error, which the fit absorbs by trading eps against mu along the index
 * that S21 fixes, with no trace in the residual) and a ripple of 3 % of
 * its size on top (the part such an error leaves visible).  Fitted as
 * measured, mu' and eps' come out off by several of their noise-only
 * widths; the intervals allow for a scale error as large as S11's
 * residual above the noise, and hold the true material at every node.  The
 * same slab with clean S11 keeps narrow intervals, and so does one whose
 * S11 is only noisier than S21 (three times): S11's noise is its own, not
 * taken for an error of its scale. */
TEST(GenFit, IntervalsAllowForTheReflectionsScale) {
  const std::string parms =
      "d 0.004\nspread 0\nord 10\neps_real 4.0 5.0 21 0\neps_imag 0.1 0.3 6 0\nmu_real 1.8 2.2 21 0\n"
      "mu_imag 0.05 0.15 6 0\nf 8e9 12e9 201\nband 8e9 12e9 5 0\niter 2\nreflection s11.txt\ntable 1\n";
  const C eps(4.5, -0.2), mu(2.0, -0.1);
  double width[3] = {0.0, 0.0, 0.0};
  for (int off = 0; off < 3; off++) {
    SCOPED_TRACE(off);
    TempDir dir;
    write_file(dir.file("s11.txt"), "");
    load_parms(parms, &sim);
    std::vector<Cplx> S21, S11;
    synth(&sim, eps, mu, 1e-3, &S21, &S11, 7);
    const Real df = eps_freq_step(&sim);
    std::mt19937 gen(3);
    std::normal_distribution<double> nd(0.0, std::sqrt(8.0) * 1e-3); /* with the 1e-3 already there: 3e-3 */
    for (Uint fi = 0; off == 2 && fi < sim.Nf; fi++)
      S11[fi] += Cplx((Real)nd(gen), (Real)nd(gen));
    for (Uint fi = 0; off == 1 && fi < sim.Nf; fi++) {
      const double f = (double)((Real)fi * df + sim.f0);
      const C b = C(S11[fi].real(), S11[fi].imag()) * (1.03 + 0.03 * std::exp(C(0.0, 2.0 * M_PI * f * 1.3e-9)));
      S11[fi] = Cplx((Real)b.real(), (Real)b.imag());
    }
    const auto rows = table_of_run(dir, parms, S21, S11);
    ASSERT_EQ(rows.size(), 6u);
    for (Uint k = 1; k < rows.size(); k++) {
      const double lo = std::stod(rows[k][10]), hi = std::stod(rows[k][11]);
      EXPECT_LE(lo, mu.real()) << k << "\n" << read_file(dir.file("eps_r.csv"));
      EXPECT_GE(hi, mu.real()) << k << "\n" << read_file(dir.file("eps_r.csv"));
      EXPECT_LE(std::stod(rows[k][4]), eps.real()) << k;
      EXPECT_GE(std::stod(rows[k][5]), eps.real()) << k;
      width[off] += hi - lo;
    }
  }
  EXPECT_GT(width[1], 2.0 * width[0]);
  /* Mostly the grid's half steps; S11's noise taken for the pooled one
   * (a third of it) nearly doubled them. */
  EXPECT_LT(width[2], 1.3 * width[0]);
}

/* Repeated scans of S21: the fit takes their mean and the intervals their
 * scatter.  Two scans that straddle the same mean by 0.05 per component
 * (six hundred times the variance of the mean's residual) widen every
 * interval against one file of that mean, and the result is the same.
 * (Those of mu widen least: the one scan of S11, unchanged, carries most
 * of what is known of mu, and the grid's half steps are part of each
 * width.) */
TEST(GenFit, ScansScatterWidensTheIntervals) {
  TempDir dir;
  const std::string parms = std::string(kMagnetic) + "reflection s11.txt\ntable 1\n";
  write_file(dir.file("s11.txt"), "");
  load_parms(parms, &sim);
  std::vector<Cplx> S21, S11;
  synth(&sim, C(4.5, -0.2), C(2.0, -0.1), 2e-3, &S21, &S11);
  write_file(dir.file("run.parm"), parms);
  write_file(dir.file("s11.txt"), pairs_text(S11));
  std::string two;
  std::mt19937 gen(3);
  for (const Cplx& s : S21) {
    const float a = gen() & 1 ? 0.05f : -0.05f, b = gen() & 1 ? 0.05f : -0.05f;
    char line[160];
    snprintf(line, sizeof(line), "%.9e %.9e %.9e %.9e\n", (double)(s.real() + a), (double)(s.imag() + b),
             (double)(s.real() - a), (double)(s.imag() - b));
    two += line;
  }
  std::string table[2], values[2];
  for (int scans = 1; scans <= 2; scans++) {
    write_file(dir.file("s21.txt"), scans == 1 ? pairs_text(S21) : two);
    const RunResult r = run_program(dir.path(), {"run.parm", "s21.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    table[scans - 1] = read_file(dir.file("eps_r.csv"));
    values[scans - 1] = read_file(dir.file("eps_r.out")) + read_file(dir.file("mu_r.out"));
  }
  EXPECT_EQ(values[0], values[1]);
  const auto one = csv_rows(table[0]), many = csv_rows(table[1]);
  ASSERT_EQ(one.size(), 4u);
  ASSERT_EQ(many.size(), 4u);
  for (Uint k = 1; k < 4; k++)
    for (int col : {4, 6, 10, 12}) {
      const double w1 = std::stod(one[k][col + 1]) - std::stod(one[k][col]);
      const double w2 = std::stod(many[k][col + 1]) - std::stod(many[k][col]);
      EXPECT_GT(w2, 1.1 * w1) << "node " << k << " column " << col << "\n" << table[0] << table[1];
    }
}

/* A magnetic plate fitted from S21 and S11 without mu: no permittivity
 * explains both, so every node is a misfit and the run says so once; with
 * the mu sweeps the same data fit to their noise. */
TEST(GenFit, MagneticDataWithoutMuAreAMisfit) {
  TempDir dir;
  const std::string with_mu = std::string(kMagnetic) + "reflection s11.txt\ntable 1\n";
  const std::string without_mu =
      "d 0.004\nspread 0\nord 10\neps_real 2 12 101 0\neps_imag 0.01 2 30 1\nf 8e9 12e9 41\n"
      "band 8e9 12e9 3 0\niter 2\nreflection s11.txt\ntable 1\n";
  write_file(dir.file("s11.txt"), "");
  load_parms(with_mu, &sim);
  std::vector<Cplx> S21, S11;
  synth(&sim, C(4.5, -0.2), C(2.0, -0.1), 2e-3, &S21, &S11);
  write_file(dir.file("s21.txt"), pairs_text(S21));
  write_file(dir.file("s11.txt"), pairs_text(S11));
  for (const std::string& parms : {without_mu, with_mu}) {
    const bool mu = parms == with_mu;
    SCOPED_TRACE(mu ? "with mu" : "without mu");
    write_file(dir.file("run.parm"), parms);
    const RunResult r = run_program(dir.path(), {"run.parm", "s21.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("Warning: the model does not describe the data at 3 of 3 nodes") != std::string::npos, !mu)
        << r.err;
    const auto rows = csv_rows(read_file(dir.file("eps_r.csv")));
    ASSERT_EQ(rows.size(), 4u);
    for (Uint k = 1; k < 4; k++) {
      const std::string& quality = rows[k][rows[k].size() - 2];
      EXPECT_EQ(quality.find("misfit") != std::string::npos, !mu) << quality;
    }
  }
}

/* mu_r.out belongs to the run's set of files: when one of the set cannot
 * be written (here eps_r.csv, a directory), eps_r.out and mu_r.out of the
 * earlier run stay as they were. */
TEST(GenFit, MuFileIsReplacedWithTheRest) {
  TempDir dir;
  const std::string parms = std::string(kMagnetic) + "reflection s11.txt\ntable 1\n";
  write_file(dir.file("s11.txt"), "");
  load_parms(parms, &sim);
  std::vector<Cplx> S21, S11;
  synth(&sim, C(4.5, -0.2), C(2.0, -0.1), 2e-3, &S21, &S11);
  write_file(dir.file("run.parm"), parms);
  write_file(dir.file("s21.txt"), pairs_text(S21));
  write_file(dir.file("s11.txt"), pairs_text(S11));
  write_file(dir.file("eps_r.out"), "old eps\n");
  write_file(dir.file("mu_r.out"), "old mu\n");
  ASSERT_EQ(mkdir(dir.file("eps_r.csv").c_str(), 0700), 0);
  const RunResult r = run_program(dir.path(), {"run.parm", "s21.txt"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(read_file(dir.file("eps_r.out")), "old eps\n");
  EXPECT_EQ(read_file(dir.file("mu_r.out")), "old mu\n");
  ASSERT_EQ(rmdir(dir.file("eps_r.csv").c_str()), 0);
  const RunResult ok = run_program(dir.path(), {"run.parm", "s21.txt"});
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(read_pairs(read_file(dir.file("mu_r.out"))).size(), 3u);
}

/* GPU mode takes the general path too: on the emulation, the very same
 * result as the CPU's. */
TEST(GenFit, GpuModeRunsTheGeneralSearch) {
  TempDir dir;
  const std::string parms = std::string(kMagnetic) + "reflection s11.txt\nlog 3\n";
  write_file(dir.file("s11.txt"), "");
  load_parms(parms, &sim);
  std::vector<Cplx> S21, S11;
  synth(&sim, C(4.0, -0.3), C(1.8, -0.2), 2e-3, &S21, &S11);
  write_file(dir.file("s21.txt"), pairs_text(S21));
  write_file(dir.file("s11.txt"), pairs_text(S11));
  std::string out[2];
  for (int gpu = 0; gpu < 2; gpu++) {
    write_file(dir.file("run.parm"), parms + (gpu ? "gpu 1\n" : ""));
    const RunResult r = run_program(dir.path(), {"run.parm", "s21.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("GPU 1: Computing 23100 cases.\n") != std::string::npos, gpu == 1) << r.err;
    out[gpu] = read_file(dir.file("eps_r.out")) + read_file(dir.file("mu_r.out"));
  }
  EXPECT_EQ(out[0], out[1]);
}

/* Reflection without mu: eps from both S-parameters, mu = 1, no mu_r.out;
 * "d_sweep" and "air_ref" run through the general driver as well. */
TEST(GenFit, ReflectionAloneAndWithThicknessSweep) {
  TempDir dir;
  const std::string base =
      "spread 0\nord 10\neps_real 2 6 41 0\neps_imag 0.01 0.5 20 1\nf 8e9 12e9 41\n"
      "band 8e9 12e9 3 0\niter 1\nreflection s11.txt\nlog 3\n";
  write_file(dir.file("s11.txt"), "");
  load_parms(base + "d 0.0052\n", &sim);
  std::vector<Cplx> S21, S11;
  synth(&sim, C(3.3, -0.08), C(1.0, 0.0), 1e-3, &S21, &S11);
  write_file(dir.file("s21.txt"), pairs_text(S21));
  write_file(dir.file("s11.txt"), pairs_text(S11));
  for (const std::string& extra : {std::string("d 0.0052\n"), std::string("d_sweep 0.0048 0.0056 9\n")}) {
    SCOPED_TRACE(extra);
    write_file(dir.file("run.parm"), base + extra);
    const RunResult r = run_program(dir.path(), {"run.parm", "s21.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(file_exists(dir.file("mu_r.out")));
    const std::vector<C> e = read_pairs(read_file(dir.file("eps_r.out")));
    ASSERT_EQ(e.size(), 3u);
    for (const C& v : e) EXPECT_NEAR(v.real(), 3.3, 0.1 + 1e-6);
    if (extra[0] == 'd' && extra[1] == '_') EXPECT_NE(r.err.find("Thickness: 0.0052 m"), std::string::npos) << r.err;
  }
  /* The sweep's fits side by side on several threads, or one after the
   * other: the same log and the same files. */
  std::string seen[2];
  for (int t = 0; t < 2; t++) {
    write_file(dir.file("run.parm"), base + "d_sweep 0.0048 0.0056 9\ntable 1\n" + (t ? "threads 4\n" : "threads 1\n"));
    const RunResult r = run_program(dir.path(), {"run.parm", "s21.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    seen[t] = r.err + read_file(dir.file("eps_r.out")) + read_file(dir.file("eps_r.csv")) +
              read_file(dir.file("d_sweep.csv"));
  }
  EXPECT_EQ(seen[0], seen[1]);
}

/* What the general model does not take, refused before any search with
 * one message. */
TEST(GenFit, Refusals) {
  const std::string base =
      "d 0.004\nspread 0\nord 4\neps_real 2 4 5 0\neps_imag 0.01 0.1 3 1\nf 1e9 2e9 11\n"
      "band 1e9 2e9 3 0\niter 1\n";
  std::string good;
  for (int i = 0; i < 11; i++) good += "0.1 0.2\n";
  const char* const kGood = "good"; /* the reflection file holds 11 pairs */
  const struct {
    std::string parms;
    const char* s11; /* the reflection file's text (kGood: 11 pairs), or null for none */
    std::string message;
  } cases[] = {
      {base + "mu_real 1 2 3 0\nmu_imag 0.1 0.2 2 0\n", nullptr,
       "Fitting mu needs the reflection data (reflection FILE).\n"},
      {base + "mu_real 1 2 3 0\nreflection s11.txt\n", kGood, "mu_imag range not set.\n"},
      {base + "mu_imag 1 2 3 0\nreflection s11.txt\n", kGood, "mu_real range not set.\n"},
      {base + "mu_real 1 2 x 0\n", nullptr, "Error parsing mu_real parameter.\n"},
      {base + "reflection a.txt b.txt\n", nullptr, "Error parsing reflection parameter.\n"},
      {base + "reflection s11\x1b[2J.txt\n", nullptr, "Error parsing reflection parameter.\n"},
      {base + "reflection s11.txt\n", nullptr,
       "Unable to open S-parameters file 's11.txt'.\nReason: No such file or directory.\n"},
      {base + "reflection s11.txt\n", "0.1 0.2\n0.3 0.4\n", "Unable to read 11 S-parameters from 's11.txt'.\n"},
      {base + "reflection s11.txt\n", "0.1 0.2\n0.1 nan\n", "S-parameter 1 in 's11.txt' is not a finite number.\n"},
      /* Beyond 2^64: a product that must not wrap. */
      {base + "eps_real 1 2 100000 0\neps_imag 0.1 0.2 42949 0\nmu_real 1 2 100000 0\nmu_imag 0.1 0.2 100000 0\n"
              "reflection s11.txt\n",
       kGood, "Too many candidates (42949000000000000000).\n"},
      {base + "mu_real 1 2 70000 0\nmu_imag 0.1 0.2 70000 0\nreflection s11.txt\n", kGood,
       "Too many candidates (73500000000).\n"},
      {base + "reflection s11.txt\nscale_fit 1\n", kGood, "Parameter 'scale_fit' cannot be combined with 'reflection'.\n"},
      {base + "reflection s11.txt\ncoax_gap 0.003 0.003 0.007 0.007\n", kGood,
       "Parameter 'coax_gap' cannot be combined with 'reflection'.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    TempDir dir;
    write_file(dir.file("run.parm"), c.parms);
    write_file(dir.file("s21.txt"), good);
    if (c.s11) write_file(dir.file("s11.txt"), c.s11 == kGood ? good : std::string(c.s11));
    const RunResult r = run_program(dir.path(), {"run.parm", "s21.txt"});
    EXPECT_EQ(r.status, 1);
    ASSERT_GE(r.err.size(), c.message.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - c.message.size()), c.message) << r.err;
    EXPECT_FALSE(file_exists(dir.file("eps_r.out")));
  }
}

}  // namespace
