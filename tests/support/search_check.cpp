/* search_check: comparing errors with the reference (see search_check.h). */
#include "search_check.h"

#include <float.h>
#include <gtest/gtest.h>
#include <math.h>

#include <cstdio>

#include "backend/eps_ref.h"
#include "fit/eps.h"
#include "model/eps_model.h"

const double kModelUlps = 16;

Agreement compare_errors(const std::vector<Real>& gpu, const std::vector<Real>& ref,
                         const std::vector<double>& scale, Uint terms) {
  Agreement a;
  char line[200];
  for (size_t n = 0; n < ref.size(); n++) {
    const double g = gpu[n], r = ref[n];
    const double tol = FLT_EPSILON * (kModelUlps * scale[n] + 2.0 * terms * fabs(r));
    double q;
    if (isnan(r) || isnan(g))
      q = isnan(r) && isnan(g) ? 0 : INFINITY;
    else
      q = fabs(g - r) / (tol > 0 ? tol : DBL_MIN);
    if (q > a.worst || (q == a.worst && q > 1 && n < a.worst_idx)) {
      a.worst = q;
      a.worst_idx = (Uint)n;
    }
    if (q > 1) {
      if (a.mismatches < 5) {
        snprintf(line, sizeof(line), "candidate %zu: gpu %.9g ref %.9g (%.3g x tol)\n", n, g, r, q);
        a.report += line;
      }
      a.mismatches++;
    }
  }
  snprintf(line, sizeof(line), "%u mismatches of %zu; worst candidate %u at %.3g x tol\n",
           a.mismatches, ref.size(), a.worst_idx, a.worst);
  a.report += line;
  return a;
}

Uint n_total(const sim_def* sim) { return sim->eps_real.N * sim->eps_imag.N; }

/* Adds the error terms and the scale of f1..f2 for one modelled spectrum. */
static void add_terms(const std::vector<Cplx>& S, const std::vector<Cplx>& m, Uint f1, Uint f2, Real* err,
               double* scale) {
  for (Uint fi = f1; fi <= f2; fi++) {
    const Real h = hypotf(S[fi].real() - m[fi].real(), S[fi].imag() - m[fi].imag());
    *err = *err + h * h;
    const double s = abs(S[fi]) + abs(m[fi]);
    *scale += s * s;
  }
}

/* The global search's per-candidate errors, formed as eps_fit_cpu1 forms
 * them: the model of the constant candidate over f1i..f2i, then the terms
 * in frequency order. */
/* m scaled by a over f1..f2, each component rounded: the model the
 * scaled searches compare with. */
static void scale_model(std::vector<Cplx>* m, Real a, Uint f1, Uint f2) {
  for (Uint fi = f1; fi <= f2; fi++) (*m)[fi] = Cplx(a * (*m)[fi].real(), a * (*m)[fi].imag());
}

Reference reference_k1(const sim_def* sim, const std::vector<Cplx>& S, Uint f1i, Uint f2i,
                       bool scaled) {
  Reference r;
  const Uint N = n_total(sim);
  r.err.assign(N, 0.0f);
  r.scale.assign(N, 0.0);
  r.terms = f2i >= f1i ? f2i - f1i + 1 : 0;
  std::vector<Cplx> m(sim->Nf), eps(r.terms);
  for (Uint n = 0; n < N && r.terms; n++) {
    eps.assign(r.terms, eps_candidate(sim, n));
    get_S_tline(sim, eps.data(), m.data(), f1i, f2i);
    if (scaled) {
      /* The factor written out once more: Re sum conj(M) S / sum |M|^2 in
       * double, 0 unless above 0. */
      double num = 0, den = 0;
      for (Uint fi = f1i; fi <= f2i; fi++) {
        num += (double)m[fi].real() * S[fi].real() + (double)m[fi].imag() * S[fi].imag();
        den += (double)m[fi].real() * m[fi].real() + (double)m[fi].imag() * m[fi].imag();
      }
      const double a = num / den;
      scale_model(&m, a > 0 ? (Real)a : 0.0f, f1i, f2i);
    }
    add_terms(S, m, f1i, f2i, &r.err[n], &r.scale[n]);
  }
  return r;
}

/* The refinement search's errors from eps_fit_cpu2 itself; the scale from
 * the model of each candidate's piecewise-linear permittivity. */
Reference reference_k2(const sim_def* sim, const std::vector<Cplx>& S,
                       const std::vector<Cplx>& nodes, Uint i1, Uint i2, Uint mod, bool scaled,
                       Real scale_a) {
  Reference r;
  const Uint N = n_total(sim);
  r.err.assign(N, -1.0f);
  r.scale.assign(N, 0.0);
  std::vector<Cplx> S_fit(sim->Nf);
  Uint best_idx;
  Real best_err;
  EXPECT_TRUE(eps_fit_cpu2(sim, S.data(), S_fit.data(), nodes.data(), i1, i2, mod, &best_idx,
                           &best_err, r.err.data(), scaled, scale_a));
  std::vector<Cplx> m(sim->Nf), eps(sim->Nf);
  for (Uint i = i1; i < i2; i++)
    if (sim->band_fi2[i] >= sim->band_fi1[i]) r.terms += sim->band_fi2[i] - sim->band_fi1[i] + 1;
  for (Uint n = 0; n < N; n++) {
    const Cplx e1 = eps_candidate(sim, n);
    Real unused = 0;
    for (Uint i = i1; i < i2; i++) {
      const Uint f1 = sim->band_fi1[i], f2 = sim->band_fi2[i];
      if (f2 < f1) continue;
      const Cplx l = i == mod ? e1 : nodes[i], rr = i + 1 == mod ? e1 : nodes[i + 1];
      for (Uint fi = f1; fi <= f2; fi++) {
        const Real wl = sim->band_weight_l[fi], wr = sim->band_weight_r[fi];
        eps[fi - f1] = eps_interp(l, rr, wl, wr);
      }
      get_S_tline(sim, eps.data(), m.data(), f1, f2);
      if (scaled) scale_model(&m, scale_a, f1, f2);
      add_terms(S, m, f1, f2, &unused, &r.scale[n]);
    }
  }
  return r;
}

void WinnerChecks::check(const std::vector<Real>& gpu, const Reference& ref, const char* what) {
  const Uint N = (Uint)ref.err.size();
  Uint gi, ri;
  Real ge, re;
  eps_select(gpu.data(), N, &gi, &ge);
  eps_select(ref.err.data(), N, &ri, &re);
  Real second = 3e38f;
  for (Uint n = 0; n < N; n++)
    if (n != ri && ref.err[n] < second) second = ref.err[n];
  const double tol_best = FLT_EPSILON * (kModelUlps * ref.scale[ri] + 2.0 * ref.terms * re);
  if (second - re > 4 * tol_best) {
    EXPECT_EQ(gi, ri) << what;
    compared++;
  } else {
    skipped++;
  }
}

void WinnerChecks::expect_enough(size_t searches) const {
  EXPECT_EQ(compared + skipped, searches);
  EXPECT_GE(compared, skipped)
      << skipped << " of " << compared + skipped << " winner comparisons skipped as near ties";
  printf("winners compared: %u, skipped as near ties: %u\n", compared, skipped);
}
