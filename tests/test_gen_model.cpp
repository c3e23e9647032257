/* The general model's single slab against physics written here in double
 * precision: the infinite multiple-reflection sums in closed form, a 2x2
 * transfer (ABCD) matrix of the slab as a line section, the spreading of
 * each path; and its reduction to the transmission-only model at mu = 1. */
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <complex>
#include <vector>

#include "model/eps_model.h"
#include "model/gen_model.h"
#include "model/medium.h"

namespace {

typedef std::complex<double> C;
const double c0 = 2.998e8;

sim_def sim; /* about 3 MB: static */
const gen_aux_view no_aux = {nullptr, nullptr, nullptr};

void setup(Real d, Uint ord, Uint spread, double cutoff = 0.0, Real D = 3e38f) {
  memset(&sim, 0, sizeof(sim));
  sim.f0 = 2e9f;
  sim.df = 1e8f;
  sim.d = d;
  sim.ord = ord;
  sim.spread_type = spread;
  sim.D = D;
  sim.cutoff = cutoff;
}

C to_c(Cplx z) { return C(z.real(), z.imag()); }
Cplx to_f(C z) { return Cplx((Real)z.real(), (Real)z.imag()); }

/* The slab's normalised wave impedance and its index (guided in TE10):
 * the root of eps mu with the wave decaying (Im <= 0). */
void slab_params(C eps, C mu, double f, double fc, C* Z, C* n) {
  if (fc > 0) {
    const double q = (fc / f) * (fc / f);
    *n = std::sqrt(eps * mu - q);
    if (n->imag() > 0) *n = -*n;
    *Z = mu * std::sqrt(1.0 - q) / *n; /* (eta0 mu / ng) / (eta0 / n0) */
  } else {
    *n = std::sqrt(eps * mu);
    if (n->imag() > 0) *n = -*n;
    *Z = *n / eps; /* sqrt(mu/eps) = n/eps on the same branch */
  }
}

/* Infinite sums in closed form. */
void closed_form(C eps, C mu, double f, double d, double fc, C* S21, C* S11) {
  C Z, n;
  slab_params(eps, mu, f, fc, &Z, &n);
  const C G = (Z - 1.0) / (Z + 1.0);
  const C T = std::exp(C(0, -2 * M_PI * f * d / c0) * n);
  *S21 = (1.0 - G * G) * T / (1.0 - G * G * T * T);
  *S11 = G * (1.0 - T * T) / (1.0 - G * G * T * T);
}

/* The slab as a line section of electrical length theta and normalised
 * impedance Z between two ports of impedance 1. */
void transfer_matrix(C eps, C mu, double f, double d, double fc, C* S21, C* S11) {
  C Z, n;
  slab_params(eps, mu, f, fc, &Z, &n);
  const C th = (2 * M_PI * f * d / c0) * n;
  const C j(0, 1);
  const C A = std::cos(th), B = j * Z * std::sin(th), Cc = j * std::sin(th) / Z, D = std::cos(th);
  const C den = A + B + Cc + D;
  *S21 = 2.0 / den;
  *S11 = (A + B - Cc - D) / den;
}

struct slab_case {
  const char* what;
  Cplx eps, mu;
  double f, fc;
  Real d;
};

/* Lossy enough that 1000 round trips converge to the closed form. */
const slab_case slab_cases[] = {
    {"dielectric", Cplx(4.0f, -0.3f), Cplx(1.0f, -0.0f), 10e9, 0.0, 0.005f},
    {"magnetic", Cplx(5.0f, -0.2f), Cplx(2.5f, -0.4f), 6e9, 0.0, 0.004f},
    {"magnetic matched", Cplx(3.0f, -0.3f), Cplx(3.0f, -0.3f), 9e9, 0.0, 0.003f},
    {"ferrite, large loss", Cplx(12.0f, -2.0f), Cplx(1.5f, -3.0f), 3e9, 0.0, 0.002f},
    {"diamagnetic", Cplx(2.2f, -0.05f), Cplx(0.8f, -0.02f), 15e9, 0.0, 0.01f},
    {"guide dielectric", Cplx(2.5f, -0.2f), Cplx(1.0f, -0.0f), 10e9, 6.557e9, 0.01f},
    {"guide magnetic", Cplx(4.0f, -0.2f), Cplx(1.8f, -0.3f), 9e9, 6.557e9, 0.006f},
    {"guide near cut-off", Cplx(1.3f, -0.1f), Cplx(1.2f, -0.1f), 6.7e9, 6.557e9, 0.02f},
};

TEST(GenModel, SingleSlabMatchesClosedFormsAndTransferMatrix) {
  for (const slab_case& c : slab_cases) {
    SCOPED_TRACE(c.what);
    setup(c.d, SIM_ORD_MAX, 0, c.fc);
    const double f = (double)(Real)c.f; /* the frequency the model gets */
    C cf21, cf11, tm21, tm11;
    closed_form(to_c(c.eps), to_c(c.mu), f, c.d, c.fc, &cf21, &cf11);
    transfer_matrix(to_c(c.eps), to_c(c.mu), f, c.d, c.fc, &tm21, &tm11);
    /* The two independent forms agree with each other first. */
    EXPECT_LT(std::abs(cf21 - tm21), 1e-12);
    EXPECT_LT(std::abs(cf11 - tm11), 1e-12);
    Cplx S21, S11;
    medium_response(&sim, &no_aux, 0, (Real)c.f, c.eps, c.mu, &S21, &S11);
    EXPECT_LT(std::abs(to_c(S21) - cf21), 2e-5) << S21.real() << " " << S21.imag() << " vs " << cf21;
    EXPECT_LT(std::abs(to_c(S11) - cf11), 2e-5) << S11.real() << " " << S11.imag() << " vs " << cf11;
    C d21, d11;
    medium_response_double(&sim, nullptr, f, 0, to_c(c.eps), to_c(c.mu), (double)c.d, &d21, &d11);
    EXPECT_LT(std::abs(d21 - cf21), 1e-10);
    EXPECT_LT(std::abs(d11 - cf11), 1e-10);
    /* S21 alone: the same S21. */
    Cplx only;
    medium_response(&sim, &no_aux, 0, (Real)c.f, c.eps, c.mu, &only, nullptr);
    EXPECT_EQ(memcmp(&only, &S21, sizeof(Cplx)), 0);
  }
}

/* A lossless slab conserves power: |S21|^2 + |S11|^2 = 1 at any ord that
 * has converged... here for the closed form's fixed point, a half-wave
 * slab (T^2 = 1) is transparent: S11 = 0, |S21| = 1. */
TEST(GenModel, HalfWaveMagneticSlabIsTransparent) {
  /* n = sqrt(4 * 2.25) = 3; d = lambda / (2 n) at 10 GHz. */
  const double f = 10e9, n = 3.0;
  setup((Real)(c0 / f / (2 * n)), SIM_ORD_MAX, 0);
  Cplx S21, S11;
  medium_response(&sim, &no_aux, 0, (Real)f, Cplx(4.0f, -1e-3f), Cplx(2.25f, -1e-3f), &S21, &S11);
  EXPECT_LT(std::abs(to_c(S11)), 2e-3);
  EXPECT_NEAR(std::abs(to_c(S21)), 1.0, 5e-3);
  /* A matched slab (mu = eps) reflects nothing at its face at any thickness. */
  setup(0.0037f, 10, 0);
  medium_response(&sim, &no_aux, 0, 7e9f, Cplx(3.0f, -0.2f), Cplx(3.0f, -0.2f), &S21, &S11);
  EXPECT_LT(std::abs(to_c(S11)), 1e-6);
  EXPECT_NEAR(std::abs(to_c(S21)), std::exp(-2 * M_PI * 7e9 * 0.0037 / c0 * 0.2), 1e-5);
}

/* Spreading: S21's path k is spread by its length (2k + 1) d inside the
 * slab, S11's by (2k + 2) d, the front reflection not at all; a few round
 * trips summed term by term here. */
TEST(GenModel, EachPathSpreadsByItsLength) {
  const Cplx eps(6.0f, -0.1f), mu(1.5f, -0.05f);
  const double f = 12e9;
  for (Uint spread : {1u, 2u}) {
    SCOPED_TRACE(spread);
    const Real D = 0.3f, d = 0.004f;
    const Uint ord = 3;
    setup(d, ord, spread, 0.0, D);
    C Z, n;
    slab_params(to_c(eps), to_c(mu), f, 0, &Z, &n);
    const C G = (Z - 1.0) / (Z + 1.0);
    const C T = std::exp(C(0, -2 * M_PI * f * (double)d / c0) * n);
    auto g = [&](double len) {
      const double r = (double)D / (len * (double)d + (double)D);
      return spread == 2 ? std::sqrt(r) : r;
    };
    C s21 = 0, s11 = G;
    for (Uint k = 0; k <= ord; k++) {
      const C inside = (1.0 + G) * T * std::pow(G * G * T * T, (double)k);
      s21 += g(2.0 * k + 1) * inside * (1.0 - G);
      s11 += g(2.0 * k + 2) * inside * (-G) * T * (1.0 - G);
    }
    Cplx S21, S11;
    medium_response(&sim, &no_aux, 0, (Real)f, eps, mu, &S21, &S11);
    EXPECT_LT(std::abs(to_c(S21) - s21), 2e-6);
    EXPECT_LT(std::abs(to_c(S11) - s11), 2e-6);
    C d21, d11;
    medium_response_double(&sim, nullptr, (double)(Real)f, 0, to_c(eps), to_c(mu), (double)d, &d21, &d11);
    EXPECT_LT(std::abs(d21 - s21), 1e-9);
    EXPECT_LT(std::abs(d11 - s11), 1e-9);
  }
}

/* Without mu the general model's S21 is the transmission-only model's,
 * bit for bit in free space (every product with mu = (1, -0) is exact),
 * and equal in value in a guide (only the sign of a zero may differ). */
TEST(GenModel, MuOneIsTheTransmissionOnlyModel) {
  struct {
    Uint spread;
    double cutoff;
    Uint ord;
  } configs[] = {{0, 0.0, 10}, {1, 0.0, 10}, {2, 0.0, 3}, {0, 6.557e9, 10}, {0, 6.557e9, 0}};
  const Cplx eps_list[] = {Cplx(1.0f, -0.0f),  Cplx(2.5f, -0.01f), Cplx(9.8f, -0.5f),
                           Cplx(80.0f, -20.0f), Cplx(0.5f, -0.0f),  Cplx(3.3f, 0.1f)};
  for (const auto& c : configs) {
    setup(0.0123f, c.ord, c.spread, c.cutoff, 0.25f);
    for (Uint fi = 0; fi < 100; fi += 7) {
      const Real f = eps_freq(&sim, fi) + 5e9f;
      for (const Cplx eps : eps_list) {
        std::vector<Cplx> e(1, eps), S(1);
        sim.f0 = f;
        get_S_tline(&sim, e.data(), S.data(), 0, 0);
        Cplx S21, S11;
        medium_response(&sim, &no_aux, 0, f, eps, gen_mu_one(), &S21, &S11);
        if (c.cutoff > 0.0) {
          EXPECT_EQ(S21, S[0]) << f << " " << eps.real();
        } else {
          EXPECT_EQ(memcmp(&S21, &S[0], sizeof(Cplx)), 0) << f << " " << eps.real();
        }
      }
    }
  }
}

/* The candidate grid: mixed radix, eps' fastest, then eps'', mu', mu''. */
TEST(GenModel, CandidatesAreAMixedRadixGrid) {
  memset(&sim, 0, sizeof(sim));
  sim.eps_real.N = 3;
  sim.eps_imag.N = 2;
  for (Uint i = 0; i < 3; i++) sim.eps_real.vals[i] = 1.0f + (Real)i;
  for (Uint i = 0; i < 2; i++) sim.eps_imag.vals[i] = 0.1f * (Real)(i + 1);
  EXPECT_EQ(gen_dims(&sim), 2u);
  EXPECT_EQ(gen_count(&sim), 6ull);
  for (Uint n = 0; n < 6; n++) {
    Real p[GEN_DIM_MAX];
    gen_candidate(&sim, n, p);
    const Cplx e = eps_candidate(&sim, n);
    EXPECT_EQ(p[0], e.real());
    EXPECT_EQ(-p[1], e.imag());
  }
  sim.mu_real.N = 4;
  sim.mu_imag.N = 5;
  for (Uint i = 0; i < 4; i++) sim.mu_real.vals[i] = 10.0f + (Real)i;
  for (Uint i = 0; i < 5; i++) sim.mu_imag.vals[i] = 20.0f + (Real)i;
  EXPECT_EQ(gen_dims(&sim), 4u);
  EXPECT_EQ(gen_count(&sim), 120ull);
  const Uint n = 1 + 3 * (1 + 2 * (2 + 4 * 3));
  Real p[GEN_DIM_MAX];
  gen_candidate(&sim, n, p);
  EXPECT_EQ(p[0], 2.0f);
  EXPECT_EQ(p[1], 0.2f);
  EXPECT_EQ(p[2], 12.0f);
  EXPECT_EQ(p[3], 23.0f);
  Cplx eps, mu;
  gen_req_view v;
  memset(&v, 0, sizeof(v));
  gen_material(&sim, &v, p, 0, 0, 1e9f, &eps, &mu);
  EXPECT_EQ(eps, Cplx(2.0f, -0.2f));
  EXPECT_EQ(mu, Cplx(12.0f, -23.0f));
}

}  // namespace
