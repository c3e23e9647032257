/* The slab transmission model against physics: closed forms, limits and
 * spreading factors, computed independently in double precision. */
#include <gtest/gtest.h>
#include <math.h>

#include <complex>
#include <vector>

#include "backend/eps_ref.h"
#include "fit/eps.h"
#include "model/eps_model.h"
#include "input/sim.h"

namespace {

sim_def sim;

void setup(Real d, Uint ord, Uint spread, Real D = 3e38f) {
  memset(&sim, 0, sizeof(sim));
  sim.f0 = 2e9f;
  sim.df = 1e8f;
  sim.d = d;
  sim.ord = ord;
  sim.spread_type = spread;
  sim.D = D;
}

std::vector<Cplx> model(Cplx eps, Uint n) {
  std::vector<Cplx> e(n, eps), S(n);
  get_S_tline(&sim, e.data(), S.data(), 0, n - 1);
  return S;
}

/* Independent double-precision slab: the full multiple-reflection sum of a
 * slab between matched half-spaces, (1 - G^2) T / (1 - G^2 T^2). */
std::complex<double> closed_form(std::complex<double> eps, double f, double d) {
  const double c0 = 2.998e8, eta0 = 376.7;
  const std::complex<double> n = std::sqrt(eps);
  const std::complex<double> eta = eta0 / n;
  const std::complex<double> G = (eta - eta0) / (eta + eta0);
  const std::complex<double> T = std::exp(std::complex<double>(0, -1) * (2 * M_PI * f * d / c0) * n);
  return (1.0 - G * G) * T / (1.0 - G * G * T * T);
}

/* Independent double-precision slab in a rectangular guide (TE10): the
 * truncated sum of ord + 1 transmitted paths in closed form, with the
 * guided indices n0 = sqrt(1 - (fc/f)^2), ng = sqrt(eps - (fc/f)^2) and
 * impedances going as 1 / index. */
std::complex<double> te10_form(std::complex<double> eps, double f, double d, double fc, Uint ord) {
  typedef std::complex<double> C;
  const double c0 = 2.998e8;
  const double n0 = std::sqrt(1 - (fc / f) * (fc / f));
  const C ng = std::sqrt(eps - (fc / f) * (fc / f));
  const C G = (n0 - ng) / (n0 + ng);
  const C T = std::exp(C(0, -1) * (2 * M_PI * f * d / c0) * ng);
  const C r = G * G * T * T;
  return (1.0 - G * G) * T * (1.0 - std::pow(r, (double)(ord + 1))) / (1.0 - r);
}

/* WR-90 (fc 6.557 GHz) from just above cut-off, where n0 is about 0.04
 * and |G0| near 1, over X band; lossless and lossy, and a guide whose
 * cut-off is far below the band gives the TEM slab back. */
TEST(Model, WaveguideTE10AgainstTheIndependentForm) {
  struct {
    Cplx eps;
    double fc, f0;
    Uint ord;
  } cases[] = {
      {Cplx(4.3f, 0.0f), 6.557e9, 6.566e9, 80}, {Cplx(4.3f, -0.09f), 6.557e9, 6.566e9, 80},
      {Cplx(1.2f, -0.01f), 6.557e9, 6.6e9, 30}, {Cplx(10.0f, -0.5f), 6.557e9, 8.2e9, 10},
  };
  for (const auto& c : cases) {
    setup(0.002f, c.ord, 0);
    sim.cutoff = c.fc;
    sim.f0 = (Real)c.f0;
    sim.df = 5e7f;
    const std::vector<Cplx> S = model(c.eps, 100);
    for (int i = 0; i < 100; i++) {
      const double f = (float)(sim.f0 + (Real)i * sim.df);
      const std::complex<double> want = te10_form({c.eps.real(), c.eps.imag()}, f, 0.002f, c.fc, c.ord);
      EXPECT_NEAR(S[i].real(), want.real(), 1e-5) << c.eps.real() << " " << f;
      EXPECT_NEAR(S[i].imag(), want.imag(), 1e-5) << c.eps.real() << " " << f;
      /* The double-precision model of the intervals agrees too. */
      const std::complex<double> dbl = eps_S21_double(&sim, f, {c.eps.real(), c.eps.imag()}, 0.002f);
      EXPECT_NEAR(std::abs(dbl - want), 0.0, 1e-9) << f;
    }
  }
  /* fc -> 0: the guided indices become the refractive ones. */
  setup(0.0125f, 10, 0);
  const std::vector<Cplx> tem = model(Cplx(4.3f, -0.09f), 50);
  sim.cutoff = 1.0;
  const std::vector<Cplx> guide = model(Cplx(4.3f, -0.09f), 50);
  for (int i = 0; i < 50; i++) {
    EXPECT_NEAR(guide[i].real(), tem[i].real(), 2e-6) << i;
    EXPECT_NEAR(guide[i].imag(), tem[i].imag(), 2e-6) << i;
  }
}

TEST(Model, VacuumSlabIsAPureDelay) {
  setup(0.01f, 10, 0);
  const std::vector<Cplx> S = model(Cplx(1, 0), 50);
  for (int i = 0; i < 50; i++) {
    const double f = 2e9 + i * 1e8;
    const double th = 2 * M_PI * f * 0.01 / 2.998e8;
    EXPECT_NEAR(std::abs(std::complex<double>(S[i].real(), S[i].imag())), 1.0, 2e-6) << i;
    EXPECT_NEAR(S[i].real(), cos(th), 2e-6) << i;
    EXPECT_NEAR(S[i].imag(), -sin(th), 2e-6) << i; /* delay: phase falls with frequency */
  }
}

TEST(Model, LosslessSlabApproachesTheClosedForm) {
  const Real eps_r[] = {2.5f, 4.0f, 10.0f};
  for (Real er : eps_r) {
    double worst[3] = {0, 0, 0};
    const Uint ords[] = {0, 4, 60};
    for (int k = 0; k < 3; k++) {
      setup(0.0125f, ords[k], 0);
      const std::vector<Cplx> S = model(Cplx(er, 0), 161);
      for (int i = 0; i < 161; i++) {
        const std::complex<double> want = closed_form(er, (float)(2e9f + (Real)i * 1e8f), 0.0125f);
        worst[k] = std::max(worst[k], std::abs(std::complex<double>(S[i].real(), S[i].imag()) - want));
      }
    }
    /* The truncated sum converges on the closed form as ord grows. */
    EXPECT_GT(worst[0], worst[1]) << er;
    EXPECT_GT(worst[1], worst[2]) << er;
    EXPECT_LT(worst[2], 2e-5) << er;
  }
}

TEST(Model, LossyClosedFormAndPassiveMagnitude) {
  setup(0.01f, 40, 0);
  const Cplx eps(4.3f, -0.09f);
  const std::vector<Cplx> S = model(eps, 161);
  for (int i = 0; i < 161; i++) {
    const std::complex<double> want = closed_form({4.3, -0.09}, 2e9 + i * 1e8, 0.01);
    EXPECT_NEAR(S[i].real(), want.real(), 2e-5) << i;
    EXPECT_NEAR(S[i].imag(), want.imag(), 2e-5) << i;
    EXPECT_LT(std::abs(std::complex<double>(S[i].real(), S[i].imag())), 1.0) << i;
  }
}

TEST(Model, OrderZeroIsTheSinglePass) {
  setup(0.02f, 0, 0);
  const std::vector<Cplx> S = model(Cplx(3, -0.1f), 20);
  for (int i = 0; i < 20; i++) {
    const std::complex<double> eps(3, -0.1f), n = std::sqrt(eps);
    const std::complex<double> eta = 376.7 / n, G = (eta - 376.7) / (eta + 376.7);
    const double f = 2e9 + i * 1e8;
    const std::complex<double> T = std::exp(std::complex<double>(0, -1) * (2 * M_PI * f * 0.02 / 2.998e8) * n);
    const std::complex<double> want = (1.0 - G) * (1.0 + G) * T;
    EXPECT_NEAR(S[i].real(), want.real(), 3e-6) << i;
    EXPECT_NEAR(S[i].imag(), want.imag(), 3e-6) << i;
  }
}

TEST(Model, SpreadingFactors) {
  /* D = d: the direct pass travels 2d in all, half the amplitude in 3D. */
  setup(0.01f, 10, 1, 0.01f);
  EXPECT_EQ(eps_spread(&sim, 0), 0.5f);
  for (Uint n = 1; n < 10; n++) EXPECT_NEAR(eps_spread(&sim, n), 1.0 / (2 * n + 2), 1e-7) << n;
  sim.spread_type = 2;
  EXPECT_EQ(eps_spread(&sim, 0), sqrtf(0.5f));
  for (Uint n = 1; n < 10; n++) EXPECT_NEAR(eps_spread(&sim, n), sqrt(1.0 / (2 * n + 2)), 1e-7) << n;
  sim.spread_type = 0;
  EXPECT_EQ(eps_spread(&sim, 5), 1.0f);
}

TEST(Model, DefaultDistanceMakesSpreadingVanishToTheBit) {
  const Cplx eps(5.1f, -0.3f);
  setup(0.03f, 10, 0);
  const std::vector<Cplx> none = model(eps, 100);
  for (Uint type : {1u, 2u}) {
    setup(0.03f, 10, type);
    const std::vector<Cplx> S = model(eps, 100);
    EXPECT_EQ(memcmp(S.data(), none.data(), 100 * sizeof(Cplx)), 0) << type;
  }
}

TEST(Model, SpreadingScalesEachPath) {
  /* With ord 0 only the direct pass remains: 3D spreading scales it by g0. */
  const Cplx eps(2.2f, -0.01f);
  setup(0.01f, 0, 0);
  const std::vector<Cplx> flat = model(eps, 10);
  setup(0.01f, 0, 1, 0.09f);
  const std::vector<Cplx> S = model(eps, 10);
  const Real g0 = 0.09f / (0.01f + 0.09f);
  for (int i = 0; i < 10; i++) {
    EXPECT_NEAR(S[i].real(), flat[i].real() * g0, 1e-6);
    EXPECT_NEAR(S[i].imag(), flat[i].imag() * g0, 1e-6);
  }
}

TEST(Model, RangeHandling) {
  setup(0.01f, 3, 0);
  std::vector<Cplx> S(10, Cplx(7, 7));
  const std::vector<Cplx> eps(10, Cplx(3, -0.1f));
  get_S_tline(&sim, eps.data(), S.data(), 5, 4); /* empty range: untouched */
  for (const Cplx& s : S) EXPECT_EQ(s, Cplx(7, 7));

  get_S_tline(&sim, eps.data(), S.data(), 6, 6); /* exactly one value */
  for (int i = 0; i < 10; i++)
    if (i != 6) EXPECT_EQ(S[i], Cplx(7, 7)) << i;
  EXPECT_NE(S[6], Cplx(7, 7));

  /* Pieces computed separately equal the whole range. */
  std::vector<Cplx> whole(10), parts(10);
  get_S_tline(&sim, eps.data(), whole.data(), 0, 9);
  get_S_tline(&sim, eps.data(), parts.data(), 0, 3);
  get_S_tline(&sim, eps.data(), parts.data(), 4, 9);
  EXPECT_EQ(memcmp(whole.data(), parts.data(), sizeof(Cplx) * 10), 0);
}

TEST(Model, ZeroPermittivityGivesNaN) {
  setup(0.01f, 3, 0);
  const std::vector<Cplx> S = model(Cplx(0, 0), 3);
  for (const Cplx& s : S) EXPECT_TRUE(std::isnan(s.real()) || std::isnan(s.imag()));
}

/* Pinned values: these bits depend on every rounding of the model (one
 * fused multiply-add anywhere, or fast-math, changes them).  They were
 * produced by this model and are checked against the physics above. */
TEST(Model, PinnedBits) {
  setup(0.0125f, 10, 1, 0.3f);
  sim.f0 = 2e9f;
  sim.df = 1e7f;
  const Cplx eps[] = {Cplx(4.25f, -0.012f), Cplx(2.53f, -0.00127f), Cplx(11.7f, -1.3f)};
  const Uint idx[] = {0, 777, 1600};
  const uint32_t want[3][2] = {
#include "pinned_model_bits.inc"
  };
  for (int k = 0; k < 3; k++) {
    std::vector<Cplx> S(1601);
    std::vector<Cplx> e(1, eps[k]);
    get_S_tline(&sim, e.data(), S.data(), idx[k], idx[k]);
    uint32_t re, im;
    memcpy(&re, &S[idx[k]], 4);
    memcpy(&im, (const char*)&S[idx[k]] + 4, 4);
    EXPECT_EQ(re, want[k][0]) << k;
    EXPECT_EQ(im, want[k][1]) << k;
  }
}

}  // namespace
