/* The library API: a run definition in, a result out.  The RMS figures of
 * the result and of the log against an independent computation from the
 * winners the fit reports, the kept per-candidate errors, the backend
 * choice, a fit that writes no file, and a fit its caller stops. */
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <set>
#include <string>
#include <vector>

#include "api/slabfit.h"
#include "model/eps_model.h"
#include "test_support.h"

namespace {

sim_def sim; /* about 2 MB: static */

/* |S - model|^2 summed over the frequencies of fis, in double, the model of
 * the piecewise-linear permittivity `nodes` computed one frequency at a
 * time. */
double misfit(const std::vector<Cplx>& S, const std::vector<Cplx>& nodes,
              const std::vector<Uint>& fis) {
  double sum = 0;
  std::vector<Cplx> eps(sim.Nf), m(sim.Nf);
  eps_node_profile(&sim, nodes.data(), (Uint)nodes.size(), eps.data());
  for (Uint fi : fis) {
    get_S_tline(&sim, &eps[fi], m.data(), fi, fi);
    sum += std::norm(std::complex<double>(S[fi].real() - m[fi].real(), S[fi].imag() - m[fi].imag()));
  }
  return sum;
}

/* The "RMS Error" figures of a log, in order. */
std::vector<double> logged_rms(const std::string& log) {
  std::vector<double> v;
  for (size_t p = log.find("RMS Error: "); p != std::string::npos; p = log.find("RMS Error: ", p + 1))
    v.push_back(atof(log.c_str() + p + 11));
  return v;
}

TEST(Api, RmsFiguresMatchAnIndependentComputation) {
  /* Nodes on grid points (a window's shared index counts twice in its
   * error and once in the count), noise well above rounding, a material
   * off the candidate grid, so that every figure is well away from 0. */
  for (const char* band : {"band 2e9 18e9 5 0\n", "band 2.1e9 17.7e9 4 0\n"}) {
    SCOPED_TRACE(band);
    load_parms(std::string("d 0.0125\nspread 0\neps_real 3 6 31 0\neps_imag 0.01 0.3 13 1\n"
                           "f 2e9 18e9 81\niter 2\n") + band, &sim);
    const std::vector<Cplx> S = synth_S(&sim, {Cplx(4.43f, -0.097f)}, 0.02, 4);

    slabfit_options opt;
    opt.output = nullptr;
    opt.keep_errors = true;
    slabfit_result res;
    log_init(log_info);
    StderrCapture cap;
    ASSERT_TRUE(slabfit_fit(&sim, S.data(), &opt, &res));
    const std::string log = cap.text();
    log_init(log_error);

    /* The mean power over the whole spectrum. */
    double avg_S = 0;
    for (const Cplx& s : S) avg_S += std::norm(std::complex<double>(s.real(), s.imag()));
    avg_S /= sim.Nf;

    /* Global fit: the winner's misfit over the fitted range, per point. */
    ASSERT_EQ(res.searches.size(), 1 + 2 * (size_t)sim.band.N);
    const slabfit_search& g = res.searches[0];
    EXPECT_EQ(g.iter, fit_global);
    std::vector<Uint> range;
    for (Uint fi = sim.band_fi1[0]; fi <= sim.band_fi2[sim.band.N - 2]; fi++) range.push_back(fi);
    const std::vector<Cplx> constant(1, eps_candidate(&sim, g.best_idx));
    const double rms_global = sqrt(misfit(S, constant, range) / range.size() / avg_S);
    EXPECT_NEAR(res.rms_global, rms_global, 1e-5 * rms_global);

    /* Each iteration: the sum of the node searches' winning misfits (with
     * the nodes as each search saw them) over the number of distinct
     * frequencies of their windows. */
    std::vector<Cplx> nodes(sim.band.N, constant[0]);
    std::vector<double> rms_iter;
    size_t k = 1;
    for (Uint iter = 0; iter < sim.N_iter; iter++) {
      double err = 0;
      size_t count = 0;
      for (Uint m = 0; m < sim.band.N; m++, k++) {
        const slabfit_search& s = res.searches[k];
        ASSERT_EQ(s.iter, iter);
        ASSERT_EQ(s.node, m);
        Uint i1, i2;
        sim_node_window(&sim, m, &i1, &i2);
        std::set<Uint> window;
        double e = 0;
        nodes[m] = eps_candidate(&sim, s.best_idx);
        for (Uint i = i1; i < i2; i++) {
          std::vector<Uint> fis;
          for (Uint fi = sim.band_fi1[i]; fi <= sim.band_fi2[i]; fi++) fis.push_back(fi);
          window.insert(fis.begin(), fis.end());
          /* The interval's own linear permittivity, at its own points. */
          std::vector<Cplx> two = {nodes[i], nodes[i + 1]};
          for (Uint fi : fis) {
            std::vector<Cplx> m1(sim.Nf);
            const Cplx e1 = eps_interp(two[0], two[1], sim.band_weight_l[fi], sim.band_weight_r[fi]);
            get_S_tline(&sim, &e1, m1.data(), fi, fi);
            e += std::norm(std::complex<double>(S[fi].real() - m1[fi].real(),
                                                S[fi].imag() - m1[fi].imag()));
          }
        }
        EXPECT_NEAR(s.best_err, e, 1e-5 * e) << "iteration " << iter << " node " << m;
        err += e;
        count += window.size();
      }
      rms_iter.push_back(sqrt(err / count / avg_S));
    }
    ASSERT_EQ(res.rms_iter.size(), rms_iter.size());
    for (size_t i = 0; i < rms_iter.size(); i++)
      EXPECT_NEAR(res.rms_iter[i], rms_iter[i], 1e-5 * rms_iter[i]) << "iteration " << i;

    /* The log shows the same figures in per cent, to one decimal. */
    const std::vector<double> shown = logged_rms(log);
    ASSERT_EQ(shown.size(), 1 + rms_iter.size()) << log;
    EXPECT_NEAR(shown[0], 100 * rms_global, 0.05 + 1e-6);
    for (size_t i = 0; i < rms_iter.size(); i++) EXPECT_NEAR(shown[1 + i], 100 * rms_iter[i], 0.05 + 1e-6);
    EXPECT_GT(shown[0], 1.0); /* far from 0, so a wrong divisor shows */

    /* The kept errors are the searches' own: their minimum is the winner. */
    for (const slabfit_search& s : res.searches) {
      ASSERT_EQ(s.err.size(), (size_t)sim.eps_real.N * sim.eps_imag.N);
      EXPECT_EQ(s.err[s.best_idx], s.best_err);
      for (Real e : s.err) EXPECT_FALSE(e < s.best_err);
    }
    /* The node values are the last winners. */
    EXPECT_EQ(res.eps, nodes);
  }
}

TEST(Api, BackendsGiveTheSameFitAndAnUnknownOneIsRefused) {
  load_parms("d 0.0125\neps_real 3 6 16 0\neps_imag 0.01 0.3 7 1\nf 2e9 18e9 41\n"
             "band 2e9 18e9 4 0\niter 1\n", &sim);
  const std::vector<Cplx> S = synth_S(&sim, {Cplx(4.4f, -0.1f)}, 1e-3, 2);
  slabfit_result ref, fast;
  slabfit_options opt;
  opt.output = nullptr;
  opt.backend = "reference";
  ASSERT_TRUE(slabfit_fit(&sim, S.data(), &opt, &ref));
  opt.backend = "fast";
  ASSERT_TRUE(slabfit_fit(&sim, S.data(), &opt, &fast));
  EXPECT_EQ(ref.eps, fast.eps);
  EXPECT_EQ(ref.rms_global, fast.rms_global);
  EXPECT_EQ(ref.rms_iter, fast.rms_iter);
  EXPECT_TRUE(ref.searches.empty()); /* kept only when asked for */

  opt.backend = "abacus";
  log_init(log_info);
  StderrCapture cap;
  EXPECT_FALSE(slabfit_fit(&sim, S.data(), &opt, &ref));
  EXPECT_EQ(cap.text(), "Unknown search backend 'abacus'.\n");
  log_init(log_error);
}

TEST(Api, AFitWithoutAnOutputFileWritesNone) {
  TempDir dir;
  write_file(dir.file("p.parm"), kSmallRun);
  load_parms(kSmallRun, &sim);
  write_file(dir.file("s.txt"), synth_S_text(&sim, {Cplx(3, -0.1f)}));
  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof(cwd)));
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  slabfit_options opt;
  opt.output = nullptr;
  slabfit_result res;
  const Bool ok = slabfit_run("p.parm", "s.txt", &opt, &res);
  log_init(log_error);
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_TRUE(ok);
  EXPECT_EQ(res.eps.size(), 3u);
  EXPECT_FALSE(file_exists(dir.file("eps_r.out")));
}

/* A fit stopped by its caller: the search under way ends at its next block
 * of candidates, the fit fails with its message and writes nothing, and
 * once the flag is cleared the next fit is the bytes of an uninterrupted
 * one, on every backend (the thread pool, the reference loop and the GPU
 * emulation's launches each stop on their own).  The flag is raised from
 * the log, as the progress line of the first refinement search goes out. */
struct cancel_at_def {
  std::string log;
  static void take(void* ctx, log_level_enum, const char* text) {
    cancel_at_def* c = (cancel_at_def*)ctx;
    c->log += text;
    if (strstr(text, "Iter 0 Band 1:")) cancel_request();
  }
};

TEST(Api, ACancelledFitWritesNothingAndTheNextFitIsUnchanged) {
  TempDir dir;
  load_parms("d 0.0125\neps_real 3 6 16 0\neps_imag 0.01 0.3 7 1\nf 2e9 18e9 41\n"
             "band 2e9 18e9 4 0\niter 2\nlog 3\n", &sim);
  const std::vector<Cplx> S = synth_S(&sim, {Cplx(4.4f, -0.1f)}, 1e-3, 2);
  const std::string out = dir.file("eps_r.out"), again = dir.file("again.out");
  for (const char* backend : {"reference", "fast", "gpu"}) {
    SCOPED_TRACE(backend);
    if (!strcmp(backend, "gpu") && !gpu_mode_runs()) continue; /* a CUDA build without a GPU */
    slabfit_options opt;
    opt.backend = backend;
    opt.output = out.c_str();
    slabfit_result fresh, stopped, next;
    log_init(log_info);
    {
      StderrCapture quiet;
      ASSERT_TRUE(slabfit_fit(&sim, S.data(), &opt, &fresh));
    }
    const std::string fresh_file = read_file(out);
    ASSERT_EQ(unlink(out.c_str()), 0);

    cancel_at_def c;
    log_set_sink(&cancel_at_def::take, &c);
    const Bool ok = slabfit_fit(&sim, S.data(), &opt, &stopped);
    log_set_sink(nullptr, nullptr);
    EXPECT_FALSE(ok);
    /* The open progress line is ended before the message. */
    const std::string node = std::string(strcmp(backend, "gpu") ? "CPU" : "GPU") +
                             " Iter 0 Band 1: Computing 112 cases. \n";
    EXPECT_EQ(c.log.substr(c.log.find(" Iter 0 Band 1:") - 3), node + "The fit was cancelled.\n");
    EXPECT_FALSE(file_exists(out));
    EXPECT_TRUE(cancel_requested()); /* the caller's to clear */
    cancel_clear();

    opt.output = again.c_str();
    {
      StderrCapture quiet;
      ASSERT_TRUE(slabfit_fit(&sim, S.data(), &opt, &next));
    }
    EXPECT_EQ(read_file(again), fresh_file);
    EXPECT_EQ(next.eps, fresh.eps);
    EXPECT_EQ(next.rms_iter, fresh.rms_iter);
    unlink(again.c_str());
  }
  log_init(log_error);
}

/* ---- The thickness from the data: "air_ref 1" and "d_sweep" ---- */

/* A THz-like run: a 500.3 um slab of eps 12 - 0.05j, collimated beam (no
 * spreading), the echoes inside the window. */
const std::string kThzRun =
    "spread 0\nord 5\neps_real 11 13 81 0\neps_imag 0.005 0.5 31 1\n"
    "f 0.2e12 1.5e12 66\nband 0.2e12 1.5e12 3 0\niter 2\n";
const double kThzD = 500.3e-6;

/* H = S21 exp(+j 2 pi f d / c0): the slab's S21 relative to the empty path,
 * as slabconv --tds writes it without --thickness. */
std::vector<Cplx> relative_to_air(const std::vector<Cplx>& S, double d) {
  std::vector<Cplx> H(S.size());
  for (size_t fi = 0; fi < S.size(); fi++) {
    const double f = (double)((Real)fi * sim.df + sim.f0);
    const std::complex<double> v =
        std::complex<double>(S[fi].real(), S[fi].imag()) * std::polar(1.0, 6.283185307179586 * f * d / 2.998e8);
    H[fi] = Cplx((Real)v.real(), (Real)v.imag());
  }
  return H;
}

/* Noisy H of the known slab, for a seed. */
std::vector<Cplx> thz_measurement(double sigma, unsigned seed) {
  load_parms(kThzRun + "d 500.3e-6\n", &sim);
  return relative_to_air(synth_S(&sim, {Cplx(12.0f, -0.05f)}, sigma, seed), kThzD);
}

/* The sweep finds the thickness the data were made with: over fixed seeds
 * the true thickness lies inside the reported interval, the interval is a
 * few sweep steps wide at most (not far too wide), the best sweep point is
 * the one with the lowest RMS, the material comes back, and the log has one
 * line per thickness and then the result line. */
TEST(Api, ThicknessSweepFindsTheThicknessWithinItsInterval) {
  const double step = 1e-6;
  for (unsigned seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    const std::vector<Cplx> H = thz_measurement(0.003, seed);
    load_parms(kThzRun + "air_ref 1\nd_sweep 490e-6 510e-6 21\n", &sim);
    slabfit_options opt;
    opt.output = nullptr;
    slabfit_result res;
    log_init(log_info);
    StderrCapture cap;
    const Bool ok = slabfit_fit(&sim, H.data(), &opt, &res);
    const std::string log = cap.text();
    log_init(log_error);
    ASSERT_TRUE(ok) << log;
    EXPECT_LE(res.thickness_low, kThzD);
    EXPECT_GE(res.thickness_high, kThzD);
    EXPECT_LE(res.thickness_low, res.thickness);
    EXPECT_GE(res.thickness_high, res.thickness);
    EXPECT_LT(res.thickness_high - res.thickness_low, 4 * step);
    ASSERT_EQ(res.sweep_rms.size(), 21u);
    for (Real r : res.sweep_rms) EXPECT_GE(r, res.sweep_rms[std::lround((res.thickness - 490e-6) / step)]);
    EXPECT_EQ((double)sim.d, res.thickness);
    for (const Cplx& e : res.eps) EXPECT_NEAR(e.real(), 12.0, 0.1);
    size_t lines = 0;
    for (size_t p = log.find("\nThickness 0."); p != std::string::npos; p = log.find("\nThickness 0.", p + 1)) lines++;
    EXPECT_EQ(lines + (log.rfind("Thickness 0.", 0) == 0), 21u);
    char want[160];
    snprintf(want, sizeof want, "Thickness: %.6g m (68 %% interval %.6g to %.6g m)\n", res.thickness,
             res.thickness_low, res.thickness_high);
    EXPECT_NE(log.find(want), std::string::npos) << log;
    EXPECT_EQ(log.find("Warning"), std::string::npos);
  }
}

/* The interval's coverage and width over many noise seeds, with an eps'
 * grid fine enough (0.001) not to pin the thickness to one sweep point
 * (0.2 um steps): it holds the true thickness in most seeds, and its
 * parabola part (the width less the half step added on each side) is
 * about twice the scatter of its centre about the truth, so a 68 % interval
 * neither far too narrow nor far too wide.  Measured on these 24 seeds:
 * held 23 times, mean half-width 0.070 um against an RMS error of the
 * centre of 0.078 um. */
TEST(Api, ThicknessIntervalCoversTheTruthOverManySeeds) {
  const double step = 0.2e-6;
  const int n_seeds = 24;
  int held = 0;
  double half_width = 0, err2 = 0;
  for (int seed = 1; seed <= n_seeds; seed++) {
    SCOPED_TRACE(seed);
    const std::vector<Cplx> H = thz_measurement(0.003, (unsigned)seed);
    load_parms("spread 0\nord 5\neps_real 11.9 12.1 201 0\neps_imag 0.02 0.1 17 0\n"
               "f 0.2e12 1.5e12 66\nband 0.2e12 1.5e12 3 0\niter 2\n"
               "air_ref 1\nd_sweep 499.3e-6 501.3e-6 11\n", &sim);
    slabfit_options opt;
    opt.output = nullptr;
    slabfit_result res;
    ASSERT_TRUE(slabfit_fit(&sim, H.data(), &opt, &res));
    held += res.thickness_low <= kThzD && kThzD <= res.thickness_high;
    half_width += 0.5 * (res.thickness_high - res.thickness_low - step) / n_seeds;
    const double centre = 0.5 * (res.thickness_low + res.thickness_high);
    err2 += (centre - kThzD) * (centre - kThzD) / n_seeds;
  }
  const double rms_err = std::sqrt(err2);
  EXPECT_GE(held, n_seeds * 3 / 4);
  EXPECT_GT(half_width, 0.5 * rms_err) << rms_err;
  EXPECT_LT(half_width, 3.0 * rms_err) << rms_err;
  EXPECT_LT(rms_err, step); /* the sweep finds the thickness to better than a step */
}

/* A sweep that stops short of the true thickness ends at its last point:
 * the interval is that end and its neighbour, and the run warns. */
TEST(Api, ThicknessAtTheEndOfTheSweepWarns) {
  const std::vector<Cplx> H = thz_measurement(0.003, 1);
  load_parms(kThzRun + "air_ref 1\nd_sweep 480e-6 495e-6 6\n", &sim);
  slabfit_options opt;
  opt.output = nullptr;
  slabfit_result res;
  log_init(log_warning);
  StderrCapture cap;
  const Bool ok = slabfit_fit(&sim, H.data(), &opt, &res);
  const std::string log = cap.text();
  log_init(log_error);
  ASSERT_TRUE(ok) << log;
  EXPECT_FLOAT_EQ(res.thickness, 495e-6);
  EXPECT_FLOAT_EQ(res.thickness_low, 492e-6);
  EXPECT_FLOAT_EQ(res.thickness_high, 495e-6);
  EXPECT_EQ(log, "Warning: the best thickness is at the end of the sweep.\n");
}

/* The shift is the driver's, so every backend sweeps alike: the same
 * thickness, interval and node values in CPU and GPU mode (here the GPU
 * host emulation). */
TEST(Api, ThicknessSweepIsTheSameOnEveryBackend) {
  const std::vector<Cplx> H = thz_measurement(0.003, 3);
  std::vector<slabfit_result> got;
  for (const char* backend : {"reference", "fast", "gpu"}) {
    SCOPED_TRACE(backend);
    if (!strcmp(backend, "gpu") && !gpu_mode_runs()) continue; /* a CUDA build without a GPU */
    load_parms(kThzRun + "air_ref 1\nd_sweep 496e-6 504e-6 9\n", &sim);
    slabfit_options opt;
    opt.output = nullptr;
    opt.backend = backend;
    slabfit_result res;
    ASSERT_TRUE(slabfit_fit(&sim, H.data(), &opt, &res));
    got.push_back(res);
  }
  for (size_t i = 1; i < got.size(); i++) {
    EXPECT_EQ(got[i].thickness, got[0].thickness);
    EXPECT_EQ(got[i].thickness_low, got[0].thickness_low);
    EXPECT_EQ(got[i].thickness_high, got[0].thickness_high);
    EXPECT_EQ(got[i].eps, got[0].eps);
    /* The backends sum the errors in their own order: the RMS figures agree
     * to rounding, the winners exactly. */
    ASSERT_EQ(got[i].sweep_rms.size(), got[0].sweep_rms.size());
    for (size_t k = 0; k < got[0].sweep_rms.size(); k++)
      EXPECT_NEAR(got[i].sweep_rms[k], got[0].sweep_rms[k], 1e-4 * got[0].sweep_rms[k]) << k;
  }
}

/* The reported fit is the sweep's own fit at the best thickness, kept
 * rather than run again: its log (after the sweep's lines), node values,
 * RMS figures, kept errors and intervals are those of a run at that
 * thickness with the sweep's thickness uncertainty as d_sigma.  The best
 * point lies inside the sweep, so keeping the last fit instead of the best
 * one shows. */
TEST(Api, SweepReportsItsBestFitAsARunAtThatThickness) {
  const std::vector<Cplx> H = thz_measurement(0.003, 2);
  slabfit_options opt;
  opt.output = nullptr;
  opt.keep_errors = true;
  auto fit = [&](const std::string& parms, slabfit_result* res, std::string* log) {
    load_parms(kThzRun + parms, &sim);
    log_init(log_info);
    StderrCapture cap;
    const Bool ok = slabfit_fit(&sim, H.data(), &opt, res);
    *log = cap.text();
    log_init(log_error);
    return ok;
  };
  slabfit_result swept, fixed;
  std::string swept_log, fixed_log;
  ASSERT_TRUE(fit("air_ref 1\nd_sweep 497e-6 503e-6 7\n", &swept, &swept_log)) << swept_log;
  ASSERT_GT(swept.thickness, 497e-6);
  ASSERT_LT(swept.thickness, 503e-6);
  char parms[160];
  snprintf(parms, sizeof parms, "air_ref 1\nd %.9g\nd_sigma %.9g\n", swept.thickness,
           (double)(Real)(0.5 * (swept.thickness_high - swept.thickness_low)));
  ASSERT_TRUE(fit(parms, &fixed, &fixed_log)) << fixed_log;

  const std::string last_line = "Thickness 0.000503 m: RMS Error: ";
  const size_t from = swept_log.find('\n', swept_log.find(last_line)) + 1;
  const size_t to = swept_log.find("Thickness: ");
  ASSERT_NE(to, std::string::npos) << swept_log;
  EXPECT_EQ(swept_log.substr(from, to - from), fixed_log);
  EXPECT_EQ(swept.eps, fixed.eps);
  EXPECT_EQ(swept.rms_global, fixed.rms_global);
  EXPECT_EQ(swept.rms_iter, fixed.rms_iter);
  EXPECT_EQ(swept.noise_sigma, fixed.noise_sigma);
  ASSERT_EQ(swept.searches.size(), fixed.searches.size());
  for (size_t k = 0; k < fixed.searches.size(); k++) {
    EXPECT_EQ(swept.searches[k].best_idx, fixed.searches[k].best_idx) << k;
    EXPECT_EQ(swept.searches[k].err, fixed.searches[k].err) << k;
  }
  ASSERT_EQ(swept.nodes.size(), fixed.nodes.size());
  for (size_t k = 0; k < fixed.nodes.size(); k++) {
    EXPECT_EQ(swept.nodes[k].eps_real_low, fixed.nodes[k].eps_real_low) << k;
    EXPECT_EQ(swept.nodes[k].eps_real_high, fixed.nodes[k].eps_real_high) << k;
    EXPECT_EQ(swept.nodes[k].eps_loss_low, fixed.nodes[k].eps_loss_low) << k;
    EXPECT_EQ(swept.nodes[k].eps_loss_high, fixed.nodes[k].eps_loss_high) << k;
    EXPECT_EQ(swept.nodes[k].flags, fixed.nodes[k].flags) << k;
  }
}

/* "air_ref 1" at the true thickness fits H as the slab's own S21 fits: the
 * same material, and "air_ref 0" is the run without the line. */
TEST(Api, AirReferenceMovesTheDataToTheSlabFaces) {
  load_parms(kThzRun + "d 500e-6\n", &sim);
  const std::vector<Cplx> S = synth_S(&sim, {Cplx(12.0f, -0.05f)}, 0.0, 1);
  const std::vector<Cplx> H = relative_to_air(S, 500e-6);
  slabfit_options opt;
  opt.output = nullptr;
  slabfit_result direct, shifted, off;
  ASSERT_TRUE(slabfit_fit(&sim, S.data(), &opt, &direct));
  load_parms(kThzRun + "d 500e-6\nair_ref 0\n", &sim);
  ASSERT_TRUE(slabfit_fit(&sim, S.data(), &opt, &off));
  load_parms(kThzRun + "d 500e-6\nair_ref 1\n", &sim);
  ASSERT_TRUE(slabfit_fit(&sim, H.data(), &opt, &shifted));
  EXPECT_EQ(off.eps, direct.eps);
  EXPECT_EQ(off.rms_iter, direct.rms_iter);
  ASSERT_EQ(shifted.eps.size(), direct.eps.size());
  for (size_t k = 0; k < direct.eps.size(); k++) {
    EXPECT_NEAR(shifted.eps[k].real(), 12.0, 0.03) << k;
    EXPECT_NEAR(-shifted.eps[k].imag(), 0.05, 0.01) << k;
  }
}

/* "air_ref 0" and "scale_fit 0" leave the program's run byte for byte as
 * without the line: its log, its output file and its table. */
TEST(Api, AirRefZeroIsTheRunWithoutTheLine) {
  for (const char* line : {"air_ref 0\n", "scale_fit 0\n"}) {
  SCOPED_TRACE(line);
  TempDir dir;
  load_parms(kSmallRun, &sim);
  write_file(dir.file("s.txt"), synth_S_text(&sim, {Cplx(3, -0.1f)}, 0.01, 5));
  std::string out[2], err[2], table[2];
  for (int k = 0; k < 2; k++) {
    write_file(dir.file("p.parm"), kSmallRun + "log 3\ntable 1\n" + (k ? line : ""));
    const RunResult r = run_program(dir.path(), {"p.parm", "s.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    err[k] = r.err;
    out[k] = read_file(dir.file("eps_r.out"));
    table[k] = read_file(dir.file("eps_r.csv"));
  }
  EXPECT_EQ(err[1], err[0]);
  EXPECT_EQ(out[1], out[0]);
  EXPECT_EQ(table[1], table[0]);
  EXPECT_EQ(table[0].find("# thickness_m"), std::string::npos);
  }
}

/* The program with a sweep and "table 1": eps_r.out holds the best
 * thickness's fit and every row of the table holds the thickness. */
TEST(Api, SweepTableHoldsTheThickness) {
  TempDir dir;
  const std::vector<Cplx> H = thz_measurement(0.003, 2);
  write_file(dir.file("h.txt"), pairs_text(H));
  write_file(dir.file("p.parm"), kThzRun + "air_ref 1\nd_sweep 495e-6 505e-6 11\ntable 1\nlog 3\n");
  const RunResult r = run_program(dir.path(), {"p.parm", "h.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string table = read_file(dir.file("eps_r.csv"));
  EXPECT_EQ(table.find('#'), std::string::npos) << table;
  double d, lo, hi;
  ASSERT_TRUE(table_thickness(table, &d, &lo, &hi));
  EXPECT_LE(lo, kThzD);
  EXPECT_GE(hi, kThzD);
  char tline[128];
  snprintf(tline, sizeof tline, "Thickness: %.6g m (68 %% interval %.6g to %.6g m)\n", d, lo, hi);
  EXPECT_NE(r.err.find(tline), std::string::npos) << r.err;
  /* The thickness profile beside it: the header and each sweep thickness
   * with the RMS figure its log line shows, nothing else. */
  const std::string prof = read_file(dir.file("d_sweep.csv"));
  std::vector<std::string> rows;
  for (size_t a = 0, b; (b = prof.find('\n', a)) != std::string::npos; a = b + 1) rows.push_back(prof.substr(a, b - a));
  ASSERT_EQ(rows.size(), 12u) << prof;
  EXPECT_EQ(prof.back(), '\n');
  EXPECT_EQ(rows[0], "d_m,rms_percent");
  for (int i = 0; i < 11; i++) {
    double di, ri;
    ASSERT_EQ(sscanf(rows[i + 1].c_str(), "%lf,%lf", &di, &ri), 2) << rows[i + 1];
    const double d0 = (Real)495e-6, d1 = (Real)505e-6; /* as the record holds them */
    EXPECT_EQ((Real)di, (Real)(d0 + (d1 - d0) * i / 10.0)) << i; /* nine digits hold a float */
    char line[96];
    snprintf(line, sizeof line, "Thickness %.6g m: RMS Error: %.2f %%\n", di, ri);
    EXPECT_NE(r.err.find(line), std::string::npos) << line;
  }
  /* The same fit as a run at that thickness, without the sweep, which
   * writes no profile. */
  ASSERT_EQ(unlink(dir.file("d_sweep.csv").c_str()), 0);
  char dline[64];
  snprintf(dline, sizeof dline, "d %.9g\n", d);
  write_file(dir.file("q.parm"), kThzRun + "air_ref 1\ntable 1\n" + dline);
  const std::string swept = read_file(dir.file("eps_r.out"));
  const RunResult q = run_program(dir.path(), {"q.parm", "h.txt"});
  ASSERT_EQ(q.status, 0) << q.err;
  EXPECT_EQ(read_file(dir.file("eps_r.out")), swept);
  EXPECT_FALSE(file_exists(dir.file("d_sweep.csv")));
}

/* ---- The amplitude scale: "scale_fit 1" ---- */

/* A fit of data s times too strong (or weak), in-process, with its log at
 * level; the record read from kThzRun + extra. */
struct ScaledFit {
  slabfit_result res;
  std::string log;
  Bool ok;
};
ScaledFit fit_scaled(const std::vector<Cplx>& S, const std::string& extra, log_level_enum level) {
  load_parms(kThzRun + extra, &sim);
  slabfit_options opt;
  opt.output = nullptr;
  ScaledFit f;
  log_init(level);
  StderrCapture cap;
  f.ok = slabfit_fit(&sim, S.data(), &opt, &f.res);
  f.log = cap.text();
  log_init(log_error);
  return f;
}

std::vector<Cplx> times(std::vector<Cplx> S, Real k) {
  for (Cplx& v : S) v = Cplx(k * v.real(), k * v.imag());
  return S;
}

/* A loss that rises through the band and a sample scan 5 % too weak: the
 * scale, re-estimated once per iteration while the losses adapt to it,
 * settles slowly.  Two iterations leave it moving, and the run says so
 * after the scale; enough iterations let it settle, and the warning goes. */
TEST(Api, ScaleStillMovingWarns) {
  load_parms(kThzRun + "d 500.3e-6\n", &sim);
  const std::vector<Cplx> S =
      times(synth_S(&sim, {Cplx(12.0f, -0.04f), Cplx(11.95f, -0.12f), Cplx(11.86f, -0.19f)}, 0.002, 3), 0.95f);
  const std::string warn = "Warning: the amplitude scale moved by ";
  const ScaledFit early = fit_scaled(S, "d 500.3e-6\nscale_fit 1\n", log_warning);
  ASSERT_TRUE(early.ok) << early.log;
  EXPECT_EQ(early.log.substr(0, warn.size()), warn) << early.log;
  EXPECT_NE(early.log.find(" in the last iteration; raise iter until it settles.\n"), std::string::npos);
  const ScaledFit late = fit_scaled(S, "d 500.3e-6\nscale_fit 1\niter 40\n", log_warning);
  ASSERT_TRUE(late.ok) << late.log;
  EXPECT_EQ(late.log, "");
  EXPECT_LT(std::fabs(late.res.amplitude_scale - 0.95f), std::fabs(early.res.amplitude_scale - 0.95f));
}

/* The known slab's S21 a few per cent too strong or too weak, as a
 * refocused sample scan gives it: the fit gives the factor back to 1e-3
 * and the material with it, and logs the factor right after its last RMS
 * line.  The same data fitted without the scale are fitted clearly worse,
 * with the loss pulled away from the truth (a flat factor looks like loss,
 * or gain). */
TEST(Api, ScaleFitGivesBackTheScaleAndTheMaterial) {
  for (const Real k : {1.04f, 0.93f}) {
    SCOPED_TRACE(k);
    load_parms(kThzRun + "d 500.3e-6\n", &sim);
    const std::vector<Cplx> S = times(synth_S(&sim, {Cplx(12.0f, -0.05f)}, 0.002, 7), k);
    const ScaledFit on = fit_scaled(S, "d 500.3e-6\nscale_fit 1\n", log_info);
    const ScaledFit off = fit_scaled(S, "d 500.3e-6\n", log_error);
    ASSERT_TRUE(on.ok) << on.log;
    ASSERT_TRUE(off.ok) << off.log;
    EXPECT_NEAR(on.res.amplitude_scale, k, 1e-3);
    EXPECT_EQ(off.res.amplitude_scale, 1.0f);
    for (size_t n = 0; n < on.res.eps.size(); n++) {
      EXPECT_NEAR(on.res.eps[n].real(), 12.0, 0.05) << n;
      EXPECT_NEAR(-on.res.eps[n].imag(), 0.05, 0.01) << n;
    }
    EXPECT_GT(off.res.rms_iter.back(), 3 * on.res.rms_iter.back());
    double worst_off = 0;
    for (const Cplx& e : off.res.eps) worst_off = std::max(worst_off, std::fabs(-e.imag() - 0.05));
    EXPECT_GT(worst_off, 0.02);
    char want[64];
    snprintf(want, sizeof want, "RMS Error: %.1f %%\nAmplitude scale: %.4f\n",
             (double)on.res.rms_iter.back() * 100.0, (double)on.res.amplitude_scale);
    EXPECT_NE(on.log.find(want), std::string::npos) << on.log;
    EXPECT_EQ(on.log.find("Warning"), std::string::npos) << on.log;
  }
}

/* A factor outside 0.8 .. 1.05 is a fixture problem no material explains
 * (a sample transmits no more than its model): the run still fits, and
 * warns. */
TEST(Api, ScaleFarFromOneWarns) {
  load_parms(kThzRun + "d 500.3e-6\n", &sim);
  const std::vector<Cplx> S0 = synth_S(&sim, {Cplx(12.0f, -0.05f)}, 0.002, 8);
  const struct {
    Real k;
    bool warns;
  } cases[] = {{0.7f, true}, {0.85f, false}, {1.04f, false}, {1.06f, true}, {1.10f, true}, {1.3f, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.k);
    const ScaledFit f = fit_scaled(times(S0, c.k), "d 500.3e-6\nscale_fit 1\n", log_warning);
    ASSERT_TRUE(f.ok) << f.log;
    EXPECT_NEAR(f.res.amplitude_scale, c.k, 2e-3);
    EXPECT_EQ(f.log, c.warns ? "Warning: the amplitude scale is far from 1; check the fixture.\n" : "");
  }
}

/* With a thickness sweep every thickness's fit has its own factor: the
 * sweep still finds the thickness, the reported fit the factor, and only
 * the reported fit logs it. */
TEST(Api, ScaleFitWithAThicknessSweep) {
  const std::vector<Cplx> H = times(thz_measurement(0.002, 5), 0.93f);
  const ScaledFit f = fit_scaled(H, "air_ref 1\nd_sweep 495e-6 505e-6 11\nscale_fit 1\n", log_info);
  ASSERT_TRUE(f.ok) << f.log;
  EXPECT_LE(f.res.thickness_low, kThzD);
  EXPECT_GE(f.res.thickness_high, kThzD);
  EXPECT_NEAR(f.res.amplitude_scale, 0.93, 2e-3);
  const size_t p = f.log.find("Amplitude scale: ");
  ASSERT_NE(p, std::string::npos) << f.log;
  EXPECT_EQ(f.log.find("Amplitude scale: ", p + 1), std::string::npos) << f.log;
  EXPECT_LT(p, f.log.find("Thickness: ")) << f.log;
}

}  // namespace
