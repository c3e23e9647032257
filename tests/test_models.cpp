/* Dispersion models: each formula against an independent one, the reader's
 * refusals, and fits of synthetic data that must give the model's
 * parameters back inside their intervals, or say that the model does not
 * describe the data. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fit/eps.h"
#include "fit/model_fit.h"
#include "input/sim.h"
#include "model/dispersion.h"
#include "model/eps_const.h"
#include "model/eps_model.h"
#include "model/gen_model.h"
#include "model/medium.h"
#include "model/model_eps.h"
#include "test_support.h"

namespace {

typedef std::complex<double> C;
const double kPi = 3.14159265358979323846;

/* The models as a textbook writes them, in the engineering convention
 * eps = eps' - j eps'' (time dependence exp(+j w t)), with the standard
 * library's complex power and logarithm: an independent check of the
 * polar forms and factorisations of model/dispersion.h. */
C textbook(Uint kind, const std::vector<double>& p, double f) {
  const C j(0, 1);
  const double w = 2 * kPi * f;
  switch (kind) {
    case disp_debye: return p[0] + p[1] / (1.0 + j * w * p[2]);
    case disp_cole_cole: return p[0] + p[1] / (1.0 + std::pow(j * w * p[2], p[3]));
    case disp_havriliak_negami: return p[0] + p[1] / std::pow(1.0 + std::pow(j * w * p[2], p[3]), p[4]);
    case disp_debye2: return p[0] + p[1] / (1.0 + j * w * p[2]) + p[3] / (1.0 + j * w * p[4]);
    case disp_lorentz: return p[0] + p[1] * p[2] * p[2] / (p[2] * p[2] - f * f + j * f * p[3]);
    case disp_lorentz2:
      return p[0] + p[1] * p[2] * p[2] / (p[2] * p[2] - f * f + j * f * p[3]) +
             p[4] * p[5] * p[5] / (p[5] * p[5] - f * f + j * f * p[6]);
    case disp_drude: return p[0] - p[1] * p[1] / (f * f - j * f * p[2]);
    case disp_djordjevic_sarkar: return p[0] + p[1] / std::log(p[3] / p[2]) * std::log((p[3] + j * f) / (p[2] + j * f));
  }
  return 1.0;
}

/* One model per row: its keyword lines (sweeps around the truth) and the
 * truth the synthetic data are made of. */
struct model_case_def {
  const char* name;
  Uint kind;
  std::vector<double> truth;
  const char* sweeps;
};

const std::vector<model_case_def>& model_cases() {
  static const std::vector<model_case_def> cases = {
      {"debye", disp_debye, {2.5, 1.5, 30e-12},
       "model_eps_inf 1.5 4 11 0\nmodel_delta 0 3 16 0\nmodel_tau 1e-12 1e-9 21 1\n"},
      {"cole_cole", disp_cole_cole, {2.4, 2.0, 20e-12, 0.7},
       "model_eps_inf 1.5 4 11 0\nmodel_delta 0.5 3 11 0\nmodel_tau 1e-12 1e-9 16 1\nmodel_alpha 0.4 1 7 0\n"},
      {"havriliak_negami", disp_havriliak_negami, {2.2, 2.5, 15e-12, 0.8, 0.6},
       "model_eps_inf 1.5 3 6 0\nmodel_delta 1 4 7 0\nmodel_tau 3e-12 1e-10 9 1\nmodel_alpha 0.5 1 6 0\n"
       "model_beta 0.3 1 8 0\n"},
      {"debye2", disp_debye2, {2.2, 1.0, 10e-12, 0.8, 200e-12},
       "model_eps_inf 1.5 3 9 0\nmodel_delta 0.2 2 10 0\nmodel_tau 2e-12 3e-11 8 1\n"
       "model_delta2 0.2 2 10 0\nmodel_tau2 5e-11 1e-9 8 1\n"},
      {"lorentz", disp_lorentz, {2.0, 0.5, 12e9, 1.5e9},
       "model_eps_inf 1.5 3 11 0\nmodel_delta 0.1 1 10 0\nmodel_f0 5e9 18e9 27 0\nmodel_gamma 1e8 1e10 11 1\n"},
      {"lorentz2", disp_lorentz2, {2.0, 0.3, 7e9, 1e9, 0.2, 15e9, 1.5e9},
       "model_eps_inf 1.8 2.2 3 0\nmodel_delta 0.1 0.5 5 0\nmodel_f0 5e9 9e9 9 0\nmodel_gamma 5e8 2e9 3 1\n"
       "model_delta2 0.1 0.3 3 0\nmodel_f02 13e9 17e9 9 0\nmodel_gamma2 7.5e8 3e9 3 1\n"},
      {"drude", disp_drude, {3.0, 20e9, 5e9},
       "model_eps_inf 1 5 17 0\nmodel_fp 5e9 5e10 31 1\nmodel_gamma 1e9 3e10 21 1\n"},
      {"djordjevic_sarkar", disp_djordjevic_sarkar, {4.1, 0.6, 1e3, 1e12},
       /* The corners far outside the band, as laminate data give them:
        * held, since the band's data barely see them. */
       "model_eps_inf 3 5 21 0\nmodel_delta 0.1 1.5 15 0\nmodel_f1 1e3 1e3 1 0\nmodel_f2 1e12 1e12 1 0\n"},
  };
  return cases;
}

TEST(Dispersion, EachModelMatchesTheTextbookAndIsPassive) {
  for (const auto& c : model_cases()) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(disp_find(c.name), c.kind);
    ASSERT_EQ(disp_info(c.kind)->n_params, c.truth.size());
    std::vector<Real> pf(c.truth.begin(), c.truth.end());
    for (double f = 1e8; f < 2e12; f *= 1.37) {
      const C want = textbook(c.kind, c.truth, f);
      const C got = disp_eps_double(c.kind, c.truth.data(), f);
      EXPECT_NEAR(got.real(), want.real(), 1e-12 * std::abs(want)) << f;
      EXPECT_NEAR(got.imag(), want.imag(), 1e-12 * std::abs(want)) << f;
      /* The loss of a passive material: eps'' > 0. */
      EXPECT_LT(got.imag(), 0.0) << f;
      /* The search's single precision is the same formula. */
      const Cplx s = disp_eps(c.kind, pf.data(), (Real)f);
      EXPECT_NEAR(s.real(), want.real(), 1e-5 * std::abs(want)) << f;
      EXPECT_NEAR(s.imag(), want.imag(), 1e-5 * std::abs(want) + 1e-6) << f;
    }
  }
  EXPECT_EQ(disp_find("debye "), 0u);
  EXPECT_EQ(disp_find("Debye"), 0u);
}

/* --------------------------------------------------------------- reader */

const std::string kBase =
    "d 0.01\n"
    "f 1e9 20e9 201\n"
    "band 1e9 20e9 5 0\n"
    "spread 0\n";

struct read_result_def {
  Bool ok;
  std::string log;
};

read_result_def read(const std::string& text, sim_def* sim) {
  TempDir dir;
  write_file(dir.file("p.parm"), text);
  log_init(log_info);
  StderrCapture cap;
  const Bool ok = sim_read(dir.file("p.parm").c_str(), sim) && sim_fill_range(sim) && sim_check_sweeps(sim);
  return {ok, cap.text()};
}

TEST(ModelReader, RefusalsAndWarnings) {
  const std::string debye = "model debye\nmodel_eps_inf 2 3 3 0\nmodel_delta 0 1 3 0\nmodel_tau 1e-11 1e-10 3 1\n";
  const struct {
    std::string text;
    Bool ok;
    std::string log;
  } cases[] = {
      {kBase + debye, 1, ""},
      /* The node fit's sweeps and iterations may stay, unused. */
      {kBase + debye + "eps_real 1 3 5 0\neps_imag 0 1 5 0\niter 3\n", 1, ""},
      {kBase + "model debye\nmodel_eps_inf 2 3 3 0\nmodel_tau 1e-11 1e-10 3 1\n", 0,
       "Parameter 'model_delta' not set.\n"},
      {kBase + "model debyee\n", 0,
       "Unknown model 'debyee' (one of debye, cole_cole, havriliak_negami, debye2, lorentz, lorentz2, "
       "drude, djordjevic_sarkar).\n"},
      {kBase + "model \n", 0, "Error parsing model parameter.\n"},
      {kBase + debye + "model_tau 1e-11 x 3 1\n", 0, "Error parsing model_tau parameter.\n"},
      {kBase + debye + "model_tau 1e-11 1e-10 0 1\n", 0, "Parameter 'model_tau' needs from 1 to 4096 values (0).\n"},
      {kBase + debye + "model_tau 1e-11 1e-10 4097 1\n", 0,
       "Parameter 'model_tau' needs from 1 to 4096 values (4097).\n"},
      /* Out of the passive range, refused before any search. */
      {kBase + debye + "model_tau -1e-11 1e-10 3 0\n", 0,
       "Parameter 'model_tau' must be positive in a passive material (-1e-11).\n"},
      {kBase + debye + "model_delta 1 -1 3 0\n", 0,
       "Parameter 'model_delta' must not be negative in a passive material (-1).\n"},
      {kBase + "model cole_cole\nmodel_eps_inf 2 3 3 0\nmodel_delta 0 1 3 0\nmodel_tau 1e-11 1e-10 3 1\n"
       "model_alpha 0.5 1.2 3 0\n", 0, "Parameter 'model_alpha' must lie in (0, 1] in a passive material (1.2).\n"},
      {kBase + "model djordjevic_sarkar\nmodel_eps_inf 4 4 1 0\nmodel_delta 0.5 0.5 1 0\n"
       "model_f1 1e3 1e9 3 1\nmodel_f2 1e8 1e12 3 1\n", 0, "Parameter 'model_f1' must stay below 'model_f2' (1e+09 >= 1e+08).\n"},
      {kBase + debye + "model_eps_inf nan 3 3 0\n", 0, "Parameter 'model_eps_inf' is not a finite number.\n"},
      {kBase + debye + "scale_fit 1\n", 0, "Parameter 'scale_fit' cannot be combined with 'model'.\n"},
      /* A model alone keeps its table and the coaxial gap map. */
      {kBase + debye + "table 1\ncoax_gap 0.003 0.003 0.007 0.007\n", 1, ""},
      {kBase + "model lorentz2\nmodel_eps_inf 1 2 100 0\nmodel_delta 0 1 100 0\nmodel_f0 1e9 2e9 100 0\n"
       "model_gamma 1e8 1e9 100 0\nmodel_delta2 0 1 100 0\nmodel_f02 1e9 2e9 100 0\nmodel_gamma2 1e8 1e9 2 0\n",
       0, "Too many candidates (2000000000000).\n"},
      /* Lines of another model's parameters, or without a model. */
      {kBase + debye + "model_alpha 0.5 1 3 0\n", 1, "Warning: 'model_alpha' is not a parameter of model 'debye'; unused.\n"},
      {kBase + "eps_real 1 3 5 0\neps_imag 0 1 5 0\niter 3\nmodel_tau 1e-11 1e-10 3 1\n", 1,
       "Warning: 'model_tau' is unused without a 'model' line.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::unique_ptr<sim_def> sim(new sim_def);
    const read_result_def r = read(c.text, sim.get());
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.log, c.log);
  }
}

TEST(ModelReader, SweepsInTheModelsOrder) {
  std::unique_ptr<sim_def> sim(new sim_def);
  /* The lines in any order, the last of a name counting. */
  const read_result_def r = read(kBase + "model_tau 1 2 2 0\nmodel_delta 0 1 2 0\nmodel debye\n"
                                           "model_eps_inf 2 3 2 0\nmodel_tau 1e-12 1e-10 3 1\n",
                                 sim.get());
  ASSERT_TRUE(r.ok) << r.log;
  EXPECT_EQ(sim->model, (Uint)disp_debye);
  EXPECT_EQ(sim->model_p[0].vals[1], 3.0f);
  EXPECT_EQ(sim->model_p[1].vals[1], 1.0f);
  ASSERT_EQ(sim->model_p[2].N, 3u);
  EXPECT_NEAR(sim->model_p[2].vals[1], 1e-11, 1e-17);
  /* Candidate n: the first parameter's index fastest. */
  Real p[3];
  gen_candidate(sim.get(), 1 + 2 * 1 + 4 * 2, p);
  EXPECT_EQ(p[0], 3.0f);
  EXPECT_EQ(p[1], 1.0f);
  EXPECT_EQ(p[2], sim->model_p[2].vals[2]);
}

/* ---------------------------------------------------------------- fits */

/* The slab's S21 (TEM, no spreading, ord round trips) written out again
 * from the physics in double: face reflection (1 - n)/(1 + n), the direct
 * pass and the echoes. */
C slab_S21(C eps, double f, double d, int ord) {
  const C n = std::sqrt(eps);
  const C G = (1.0 - n) / (1.0 + n);
  const C T = std::exp(C(0, -2 * kPi * f * d / 2.998e8) * n);
  C sum = 0, path = T;
  for (int k = 0; k <= ord; k++, path *= G * G * T * T) sum += path;
  return (1.0 + G) * (1.0 - G) * sum;
}

/* Measured data of the model with its truth on the record's grid (as the
 * fit places its frequencies), with complex Gaussian noise sigma. */
std::vector<Cplx> synth(const sim_def* sim, Uint kind, const std::vector<double>& truth, double sigma,
                        unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> g(0.0, 1.0);
  std::vector<Cplx> S(sim->Nf);
  for (Uint fi = 0; fi < sim->Nf; fi++) {
    const double f = (double)eps_freq(sim, fi);
    const C s = slab_S21(textbook(kind, truth, f), f, sim->d, (int)sim->ord);
    const double nr = sigma * g(gen), ni = sigma * g(gen);
    S[fi] = Cplx((Real)(s.real() + nr), (Real)(s.imag() + ni));
  }
  return S;
}

struct fitted_def {
  Bool ok;
  fit_result_def res;
  std::string log;
};

/* The fit of S (with reflection data S11, or none), its log captured. */
fitted_def fit(sim_def* sim, const std::vector<Cplx>& S, const Cplx* S11 = nullptr) {
  fit_options_def opt;
  opt.output = nullptr;
  opt.S11 = S11;
  fitted_def r;
  log_init(log_error);
  StderrCapture cap;
  r.ok = eps_fit_run(sim, S.data(), &opt, &r.res);
  r.log = cap.text();
  return r;
}

const std::string kFitBase =
    "d 0.01\n"
    "f 1e9 20e9 241\n"
    "band 1e9 20e9 9 0\n"
    "spread 0\n";

TEST(ModelFit, EachModelGivesItsParametersBack) {
  for (const auto& c : model_cases()) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<sim_def> sim(new sim_def);
    load_parms(kFitBase + "model " + c.name + "\n" + c.sweeps, sim.get());
    const std::vector<Cplx> S = synth(sim.get(), c.kind, c.truth, 1e-3, 7);
    const fitted_def r = fit(sim.get(), S);
    ASSERT_TRUE(r.ok) << r.log;
    EXPECT_EQ(r.log, "");
    ASSERT_EQ(r.res.model_params.size(), c.truth.size());
    for (size_t k = 0; k < c.truth.size(); k++) {
      SCOPED_TRACE(disp_info(c.kind)->params[k].name);
      /* Within 3 sigma of the truth, and the interval tight enough to mean
       * something (a few per cent at this noise). */
      const double sd = 0.5 * (r.res.model_high[k] - r.res.model_low[k]);
      EXPECT_NEAR(r.res.model_params[k], c.truth[k], 3 * sd + 1e-7 * c.truth[k]);
      EXPECT_LT(sd, 0.1 * c.truth[k]);
    }
    /* The nodes: the model's eps there, which describes the data. */
    ASSERT_EQ(r.res.eps.size(), sim->band.N);
    for (Uint k = 0; k < sim->band.N; k++) {
      const C want = textbook(c.kind, c.truth, sim->band.vals[k]);
      EXPECT_NEAR(r.res.eps[k].real(), want.real(), 0.02 * std::abs(want));
      EXPECT_NEAR(r.res.eps[k].imag(), want.imag(), 0.02 * std::abs(want));
      EXPECT_FALSE(r.res.nodes[k].flags & fit_flag_misfit);
    }
  }
}

/* Over many noise draws, each parameter's 68 % interval holds the truth
 * about 68 % of the time: not far fewer (too narrow to trust) nor nearly
 * always (too wide to use).  Havriliak-Negami's five parameters trade
 * against each other strongly (tau, alpha and beta shape one loss peak),
 * the hardest case for intervals from the linearised covariance. */
TEST(ModelFit, IntervalsAreCalibrated) {
  for (const Uint row : {0u, 2u}) {
    const model_case_def& c = model_cases()[row];
    SCOPED_TRACE(c.name);
    std::unique_ptr<sim_def> sim(new sim_def);
    load_parms(kFitBase + "model " + c.name + "\n" + c.sweeps, sim.get());
    const int seeds = 60;
    const size_t P = c.truth.size();
    std::vector<int> hits(P, 0);
    for (int s = 0; s < seeds; s++) {
      const fitted_def r = fit(sim.get(), synth(sim.get(), c.kind, c.truth, 3e-3, 100 + s));
      ASSERT_TRUE(r.ok) << r.log;
      for (size_t k = 0; k < P; k++)
        hits[k] += r.res.model_low[k] <= c.truth[k] && c.truth[k] <= r.res.model_high[k];
    }
    for (size_t k = 0; k < P; k++) {
      EXPECT_GE(hits[k], 30) << k; /* 68 % of 60 is 41; about 3.6 draws of binomial scatter each way */
      EXPECT_LE(hits[k], 52) << k;
    }
  }
}

/* Weighted data as a terahertz spectrum gives them: the noise per real
 * component rising tenfold over the band (a pulse's spectrum falling away),
 * and correlated over P neighbouring frequencies (a zero-padded transform),
 * with sigma and P known to the fit.  The polish must minimise the weighted
 * sum, the intervals take that noise with its correlation, and the misfit
 * is judged against it: the data's second differences alone would see a
 * correlated noise several times too small and call the true model a
 * misfit. */
TEST(ModelFit, WeightsCarryTheKnownCorrelatedNoise) {
  std::unique_ptr<sim_def> sim(new sim_def);
  const model_case_def& c = model_cases()[0];
  load_parms(kFitBase + "weights 1\nmodel debye\n" + c.sweeps, sim.get());
  const Uint Nf = sim->Nf, P = 7;
  std::vector<double> sigma(Nf);
  for (Uint fi = 0; fi < Nf; fi++) sigma[fi] = 5e-3 * std::pow(10.0, (double)fi / (Nf - 1));
  fit_options_def opt;
  opt.output = nullptr;
  opt.sigma = sigma.data();
  opt.sigma_corr_points = P;
  const int seeds = 60;
  std::vector<int> hits(3, 0);
  int flagged = 0;
  for (int s = 0; s < seeds; s++) {
    std::vector<Cplx> S = synth(sim.get(), c.kind, c.truth, 0.0, 0);
    /* White values smoothed by a Gaussian of 2 points' deviation, scaled
     * back to one point's variance: a noise as smooth as a padded
     * transform's, whose correlations sum to sqrt(4 pi) 2 = 7 points. */
    std::mt19937 gen(500 + s);
    std::normal_distribution<double> g(0.0, 1.0);
    const int half = 8;
    std::vector<double> kern(2 * half + 1), wr(Nf + 2 * half), wi(Nf + 2 * half);
    double kk = 0;
    for (int j = -half; j <= half; j++) kk += (kern[j + half] = std::exp(-j * j / 8.0)) * kern[j + half];
    for (double& v : kern) v /= std::sqrt(kk);
    for (size_t t = 0; t < wr.size(); t++) wr[t] = g(gen), wi[t] = g(gen);
    for (Uint fi = 0; fi < Nf; fi++) {
      double nr = 0, ni = 0;
      for (int j = 0; j <= 2 * half; j++) nr += kern[j] * wr[fi + j], ni += kern[j] * wi[fi + j];
      S[fi] = Cplx((Real)(S[fi].real() + sigma[fi] * nr), (Real)(S[fi].imag() + sigma[fi] * ni));
    }
    log_init(log_error);
    StderrCapture cap;
    fit_result_def res;
    ASSERT_TRUE(eps_fit_run(sim.get(), S.data(), &opt, &res)) << cap.text();
    for (const auto& q : res.nodes) flagged += (q.flags & fit_flag_misfit) != 0;
    for (int k = 0; k < 3; k++) hits[k] += res.model_low[k] <= c.truth[k] && c.truth[k] <= res.model_high[k];
  }
  EXPECT_EQ(flagged, 0);
  for (int k = 0; k < 3; k++) {
    EXPECT_GE(hits[k], 30) << k; /* 68 % of 60 is 41 */
    EXPECT_LE(hits[k], 52) << k;
  }
}

/* Two terms of one kind describe one eps(f) in either order; the fit gives
 * the faster relaxation (the lower resonance) first, whichever mirror the
 * search found.  Each first-term sweep below reaches only the slower term
 * (the higher resonance), so the search must find the mirror and the result
 * be exchanged.  A term whose strength is held stays where its line put it:
 * held at different values, the terms are not exchanged. */
TEST(ModelFit, TwoTermsComeInOneOrder) {
  struct row_def {
    const char* name;
    Uint kind;
    std::vector<double> truth; /* in the reported order */
    const char* sweeps;
    Uint key, key2; /* the parameters that must rise */
    bool exchanged;
  };
  const std::vector<row_def> rows = {
      {"debye2", disp_debye2, {2.2, 1.0, 10e-12, 0.8, 200e-12},
       "model_eps_inf 1.5 3 9 0\nmodel_delta 0.2 2 10 0\nmodel_tau 5e-11 1e-9 8 1\n"
       "model_delta2 0.2 2 10 0\nmodel_tau2 2e-12 1e-9 12 1\n",
       2, 4, true},
      {"lorentz2", disp_lorentz2, {2.0, 0.3, 7e9, 1e9, 0.2, 15e9, 1.5e9},
       "model_eps_inf 1.8 2.2 3 0\nmodel_delta 0.1 0.3 3 0\nmodel_f0 13e9 17e9 9 0\nmodel_gamma 7.5e8 3e9 3 1\n"
       "model_delta2 0.1 0.5 5 0\nmodel_f02 5e9 17e9 25 0\nmodel_gamma2 5e8 2e9 3 1\n",
       2, 5, true},
      /* The first strength held at the slower term's: found, not exchanged. */
      {"debye2", disp_debye2, {2.2, 0.8, 200e-12, 1.0, 10e-12},
       "model_eps_inf 1.5 3 9 0\nmodel_delta 0.8 0.8 1 0\nmodel_tau 5e-11 1e-9 8 1\n"
       "model_delta2 1.0 1.0 1 0\nmodel_tau2 2e-12 1e-9 12 1\n",
       4, 2, false},
  };
  for (const row_def& row : rows) {
    SCOPED_TRACE(row.sweeps);
    std::unique_ptr<sim_def> sim(new sim_def);
    load_parms(kFitBase + "model " + row.name + "\n" + row.sweeps, sim.get());
    const fitted_def r = fit(sim.get(), synth(sim.get(), row.kind, row.truth, 1e-3, 11));
    ASSERT_TRUE(r.ok) << r.log;
    EXPECT_EQ(r.log, "");
    const std::vector<double>& p = r.res.model_params;
    ASSERT_EQ(p.size(), row.truth.size());
    EXPECT_LT(p[row.key], p[row.key2]);
    for (size_t k = 0; k < p.size(); k++) {
      SCOPED_TRACE(k);
      const double sd = 0.5 * (r.res.model_high[k] - r.res.model_low[k]);
      EXPECT_NEAR(p[k], row.truth[k], 3 * sd + 1e-7 * row.truth[k]);
      /* The interval moved with its value. */
      EXPECT_LE(r.res.model_low[k], p[k]);
      EXPECT_GE(r.res.model_high[k], p[k]);
    }
    /* The grid winner is given in the same order, and its term that the
     * first sweep found is second exactly when the result was exchanged. */
    EXPECT_LT(r.res.model_grid[row.key], r.res.model_grid[row.key2]);
    const gen_dim_def first = gen_dim(sim.get(), row.key);
    const double v = r.res.model_grid[row.exchanged ? row.key2 : row.key];
    EXPECT_GE(v, std::min(first.vals[0], first.vals[first.N - 1]));
    EXPECT_LE(v, std::max(first.vals[0], first.vals[first.N - 1]));
  }
}

TEST(ModelFit, AModelThatCannotDescribeTheDataSaysSo) {
  /* A resonance fitted with a relaxation. */
  std::unique_ptr<sim_def> sim(new sim_def);
  load_parms(kFitBase + "model debye\n" + model_cases()[0].sweeps, sim.get());
  const std::vector<Cplx> S = synth(sim.get(), disp_lorentz, {2.0, 0.5, 12e9, 1e9}, 1e-3, 3);
  const fitted_def r = fit(sim.get(), S);
  ASSERT_TRUE(r.ok) << r.log;
  Uint flagged = 0;
  for (const auto& q : r.res.nodes) flagged += (q.flags & fit_flag_misfit) != 0;
  EXPECT_EQ(flagged, sim->band.N);
  EXPECT_NE(r.log.find("Warning: the model does not describe the data at 9 of 9 nodes"), std::string::npos) << r.log;
}

TEST(ModelFit, ProgramWritesModelCsvAndNodesFromTheModel) {
  TempDir dir;
  std::unique_ptr<sim_def> sim(new sim_def);
  const model_case_def& c = model_cases()[0];
  const std::string parms = kFitBase + "model debye\n" + c.sweeps + "table 1\nlog 3\n";
  load_parms(parms, sim.get());
  write_file(dir.file("p.parm"), parms);
  write_file(dir.file("s.txt"), pairs_text(synth(sim.get(), c.kind, c.truth, 1e-3, 5)));
  const RunResult run = run_program(dir.path(), {"p.parm", "s.txt"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("CPU: Computing 3696 cases. \nRMS Error: "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("Least squares: RMS Error: 0."), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("\ntau = 2.99"), std::string::npos) << run.err;
  const std::string csv = read_file(dir.file("model.csv"));
  ASSERT_EQ(csv.substr(0, csv.find('\n')), model_csv_header);
  double v[3][3];
  char name[3][16];
  ASSERT_EQ(sscanf(csv.c_str() + csv.find('\n') + 1, "%15[^,],%lf,%lf,%lf\n%15[^,],%lf,%lf,%lf\n%15[^,],%lf,%lf,%lf",
                   name[0], &v[0][0], &v[0][1], &v[0][2], name[1], &v[1][0], &v[1][1], &v[1][2], name[2], &v[2][0],
                   &v[2][1], &v[2][2]),
            12)
      << csv;
  EXPECT_STREQ(name[0], "eps_inf");
  EXPECT_STREQ(name[2], "tau");
  for (int k = 0; k < 3; k++) {
    EXPECT_LE(v[k][1], v[k][0]);
    EXPECT_GE(v[k][2], v[k][0]);
  }
  /* eps_r.out holds the model at the band nodes. */
  const std::string out = read_file(dir.file("eps_r.out"));
  std::vector<double> params = {v[0][0], v[1][0], v[2][0]};
  size_t at = 0;
  for (Uint k = 0; k < sim->band.N; k++) {
    double re, im;
    ASSERT_EQ(sscanf(out.c_str() + at, "%le %le", &re, &im), 2);
    at = out.find('\n', at) + 1;
    const C e = disp_eps_double(disp_debye, params.data(), sim->band.vals[k]);
    EXPECT_NEAR(re, e.real(), 1e-6 * std::abs(e));
    EXPECT_NEAR(im, e.imag(), 1e-6 * std::abs(e));
  }
  EXPECT_TRUE(file_exists(dir.file("eps_r.csv")));
}

/* Every fixture the node fit knows, with a model: the waveguide, the
 * spreading loss, the coaxial gaps (the model is the bulk material behind
 * them), data relative to the empty path, the thickness from the data, and
 * reflection with a searched mu.  Each synthetic measurement is the slab's
 * physics (the general double-precision response) of a known Debye
 * material, and each fit must give that material back. */
TEST(ModelFit, WorksWithTheFixtures) {
  const std::vector<double> truth = {2.5, 1.5, 20e-12};
  const C mu_true(1.6, -0.08);
  const std::string base =
      "d 0.005\nf 8.2e9 12.4e9 211\nband 8.2e9 12.4e9 5 0\nmodel debye\n"
      "model_eps_inf 1.5 4 11 0\nmodel_delta 0 3 16 0\nmodel_tau 1e-12 1e-9 21 1\n";
  const struct {
    const char* name;
    std::string lines;
    bool gaps, air, reflection;
  } cases[] = {
      {"TEM 1D", "spread 0\n", false, false, false},
      {"3D spreading", "spread 1\nD 0.2\n", false, false, false},
      {"TE10", "cutoff 6.557e9\n", false, false, false},
      {"coax gaps", "spread 0\ncoax_gap 0.003 0.00305 0.00695 0.007\ntable 1\n", true, false, false},
      {"air_ref", "spread 0\nair_ref 1\n", false, true, false},
      {"d_sweep", "spread 0\nd_sweep 0.0046 0.0054 9\n", false, false, false},
      {"reflection and mu", "spread 0\nreflection s11.txt\nmu_real 1 2.5 16 0\nmu_imag 0.01 0.3 8 1\n", false, false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<sim_def> sim(new sim_def);
    load_parms(base + c.lines, sim.get());
    std::vector<Cplx> S21(sim->Nf), S11(sim->Nf);
    std::mt19937 gen(11);
    std::normal_distribution<double> g(0.0, 1e-3);
    const double d = 0.005;
    for (Uint fi = 0; fi < sim->Nf; fi++) {
      const double f = (double)eps_freq(sim.get(), fi);
      C eps = textbook(disp_debye, truth, f);
      if (c.gaps) {
        const double* D = sim->coax_gap;
        const double L1 = log(D[1] / D[0]) + log(D[3] / D[2]), L2 = log(D[2] / D[1]), L3 = log(D[3] / D[0]);
        eps = eps * L3 / (L2 + eps * L1); /* what the line sees of the bulk material */
      }
      C a, b;
      medium_response_double(sim.get(), nullptr, f, fi, eps, c.reflection ? mu_true : C(1.0), d, &a, &b);
      if (c.air) a *= std::exp(C(0.0, 2 * kPi * f * d / (double)eps_c0));
      S21[fi] = Cplx((Real)(a.real() + g(gen)), (Real)(a.imag() + g(gen)));
      S11[fi] = Cplx((Real)(b.real() + g(gen)), (Real)(b.imag() + g(gen)));
    }
    const fitted_def r = fit(sim.get(), S21, c.reflection ? S11.data() : nullptr);
    ASSERT_TRUE(r.ok) << r.log;
    EXPECT_EQ(r.log, "");
    const size_t K = c.reflection ? 5 : 3;
    ASSERT_EQ(r.res.model_params.size(), K);
    std::vector<double> want = truth;
    if (c.reflection) want.insert(want.end(), {mu_true.real(), -mu_true.imag()});
    for (size_t k = 0; k < K; k++) {
      SCOPED_TRACE(r.res.model_names[k]);
      const double sd = 0.5 * (r.res.model_high[k] - r.res.model_low[k]);
      EXPECT_NEAR(r.res.model_params[k], want[k], 4 * sd);
      EXPECT_LT(sd, 0.1 * want[k]); /* the thickness sweep's uncertainty included */
    }
    if (c.reflection) {
      ASSERT_EQ(r.res.mu.size(), sim->band.N);
      EXPECT_NEAR(r.res.mu[0].real(), mu_true.real(), 0.05);
    }
    if (c.gaps) {
      /* The table's bulk values are the model's own. */
      const eps_table_row_def row = eps_table_row(sim.get(), r.res.eps[2], r.res.nodes[2]);
      const C e = disp_eps_double(disp_debye, r.res.model_params.data(), sim->band.vals[2]);
      EXPECT_NEAR(row.eps_real, e.real(), 1e-5);
      EXPECT_NEAR(row.eps_loss, -e.imag(), 1e-5);
    }
    if (sim->d_sweep_n) EXPECT_NEAR(r.res.thickness, d, 1e-4);
  }
}

/* A reflection whose calibration is off (S11 scaled by 1.025, the error
 * that the eps/mu split absorbs unseen, with a ripple of 3 % of S11 that
 * shows): the model's mu' and eps_inf intervals allow for a scale error as
 * large as S11's residual above the noise, and hold the truth. */
TEST(ModelFit, IntervalsAllowForTheReflectionsScale) {
  const std::vector<double> truth = {2.5, 1.5, 20e-12};
  const C mu_true(1.6, -0.08);
  std::unique_ptr<sim_def> sim(new sim_def);
  load_parms("d 0.005\nf 8.2e9 12.4e9 211\nband 8.2e9 12.4e9 5 0\nmodel debye\nspread 0\n"
             "model_eps_inf 1.5 4 11 0\nmodel_delta 0 3 7 0\nmodel_tau 1e-12 1e-9 11 1\n"
             "reflection s11.txt\nmu_real 1 2.5 16 0\nmu_imag 0.01 0.3 4 1\n",
             sim.get());
  std::vector<Cplx> S21(sim->Nf), S11(sim->Nf);
  std::mt19937 gen(11);
  std::normal_distribution<double> g(0.0, 1e-3);
  for (Uint fi = 0; fi < sim->Nf; fi++) {
    const double f = (double)eps_freq(sim.get(), fi);
    C a, b;
    medium_response_double(sim.get(), nullptr, f, fi, textbook(disp_debye, truth, f), mu_true, 0.005, &a, &b);
    b *= 1.025 + 0.03 * std::exp(C(0.0, 2 * kPi * f * 1.3e-9));
    S21[fi] = Cplx((Real)(a.real() + g(gen)), (Real)(a.imag() + g(gen)));
    S11[fi] = Cplx((Real)(b.real() + g(gen)), (Real)(b.imag() + g(gen)));
  }
  const fitted_def r = fit(sim.get(), S21, S11.data());
  ASSERT_TRUE(r.ok) << r.log;
  ASSERT_EQ(r.res.model_params.size(), 5u);
  const double want[5] = {truth[0], truth[1], truth[2], mu_true.real(), -mu_true.imag()};
  for (const size_t k : {0u, 3u}) {
    SCOPED_TRACE(r.res.model_names[k]);
    EXPECT_LE(r.res.model_low[k], want[k]) << r.res.model_params[k];
    EXPECT_GE(r.res.model_high[k], want[k]) << r.res.model_params[k];
  }
}

/* A sweep's thickness curve needs every trial fit's model, not its nodes:
 * the program writes the files of the best thickness, with model.csv. */
TEST(ModelFit, ThicknessSweepWritesTheBestFitsFiles) {
  TempDir dir;
  std::unique_ptr<sim_def> sim(new sim_def);
  const model_case_def& c = model_cases()[0];
  const std::string parms = kFitBase + "model debye\n" + c.sweeps + "d_sweep 0.0096 0.0104 5\ntable 1\nlog 3\n";
  load_parms(parms, sim.get());
  sim->d = 0.01f;
  write_file(dir.file("p.parm"), parms);
  write_file(dir.file("s.txt"), pairs_text(synth(sim.get(), c.kind, c.truth, 1e-3, 5)));
  const RunResult run = run_program(dir.path(), {"p.parm", "s.txt"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("Thickness: 0.01 m (68 % interval"), std::string::npos) << run.err;
  for (const char* f : {"eps_r.out", "eps_r.csv", "d_sweep.csv", "model.csv"}) EXPECT_TRUE(file_exists(dir.file(f))) << f;
  /* The parameters' lines once, for the reported fit. */
  const size_t at = run.err.find("\ntau = ");
  ASSERT_NE(at, std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("\ntau = ", at + 1), std::string::npos) << run.err;
}

}  // namespace

namespace {

/* The column `name` of every data row of a CSV text. */
std::vector<double> csv_column(const std::string& csv, const std::string& name) {
  std::vector<std::string> lines;
  for (size_t a = 0, b; a < csv.size(); a = b + 1) {
    b = csv.find('\n', a);
    if (b == std::string::npos) b = csv.size();
    lines.push_back(csv.substr(a, b - a));
  }
  auto cells = [](const std::string& l) {
    std::vector<std::string> c;
    for (size_t a = 0, b; a <= l.size(); a = b + 1) {
      b = l.find(',', a);
      if (b == std::string::npos) b = l.size();
      c.push_back(l.substr(a, b - a));
    }
    return c;
  };
  const std::vector<std::string> head = cells(lines[0]);
  const size_t k = std::find(head.begin(), head.end(), name) - head.begin();
  std::vector<double> v;
  for (size_t i = 1; i < lines.size(); i++)
    if (!lines[i].empty()) v.push_back(atof(cells(lines[i])[k].c_str()));
  return v;
}

/* The bundled FR-4 plate in WR-90, as the README's walkthrough converts
 * it: the wideband Debye model of a laminate data sheet describes it
 * (no misfit), and its eps at every band node lies inside the node fit's
 * 68 % intervals there. */
TEST(ModelFit, RealFr4InWaveguideAgreesWithTheNodeFit) {
  TempDir dir;
  const std::string ex = std::string(SLABFIT_SOURCE_DIR) + "/examples/touchstone/";
  const std::string bin = SLABFIT_BIN;
  const std::string slabconv = bin.substr(0, bin.rfind('/')) + "/slabconv";
  const RunResult conv = run_program(dir.path(),
                                     {"--thru", ex + "AIR_d1_0_d2_0_delta_165.S2P", "--thickness", "0.002", "--cutoff",
                                      "6.557e9", ex + "FR4_d1_82_d2_81_delta_2.S2P", "fr4_s21.txt"},
                                     slabconv);
  ASSERT_EQ(conv.status, 0) << conv.err;
  const RunResult nodes = run_program(dir.path(), {ex + "fr4_waveguide.parm", "fr4_s21.txt"});
  ASSERT_EQ(nodes.status, 0) << nodes.err;
  const std::string node_csv = read_file(dir.file("eps_r.csv"));
  const RunResult model = run_program(dir.path(), {ex + "fr4_waveguide_ds.parm", "fr4_s21.txt"});
  ASSERT_EQ(model.status, 0) << model.err;
  EXPECT_EQ(model.err.find("Warning"), std::string::npos) << model.err;
  const std::string model_csv = read_file(dir.file("eps_r.csv"));
  const std::vector<double> re = csv_column(model_csv, "eps_real"), loss = csv_column(model_csv, "eps_loss");
  const std::vector<double> re_lo = csv_column(node_csv, "eps_real_low"), re_hi = csv_column(node_csv, "eps_real_high");
  const std::vector<double> l_lo = csv_column(node_csv, "eps_loss_low"), l_hi = csv_column(node_csv, "eps_loss_high");
  ASSERT_EQ(re.size(), 5u);
  ASSERT_EQ(re_lo.size(), 5u);
  /* eps' inside the nodes' intervals at every node; the model's eps''
   * (almost flat, tied to the slope of eps') within the range the nodes' loss
   * intervals span: they scatter more than their intervals say. */
  for (size_t k = 0; k < 5; k++) {
    SCOPED_TRACE(k);
    EXPECT_GE(re[k], re_lo[k]);
    EXPECT_LE(re[k], re_hi[k]);
    EXPECT_GE(loss[k], *std::min_element(l_lo.begin(), l_lo.end()));
    EXPECT_LE(loss[k], *std::max_element(l_hi.begin(), l_hi.end()));
  }
  EXPECT_EQ(csv_column(read_file(dir.file("model.csv")), "value").size(), 4u);
}

}  // namespace
