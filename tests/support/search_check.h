/* search_check: comparing a backend's per-candidate errors with the
 * reference searches', for the GPU kernels and the backend harness.
 *
 * Tolerance.  The kernels fuse products into sums where the CPU rounds
 * them, and the device mathematics library rounds hypotf, expf, sinf and
 * cosf differently, so errors agree to within single-precision rounding,
 * not bit for bit.  Two sources of difference, each bounded in units of
 * FLT_EPSILON:
 *   - the model values: some dozens of roundings each, so a model value m
 *     is off by a few ulps of |m| (more on a real GPU, whose library
 *     functions are less exact than the host's); a term h^2 = |S - m|^2
 *     moves by about 2 h |dm|, at most ~k_model eps (|S| + |m|)^2.  Summed:
 *     k_model eps P, with P the sum of (|S| + |m|)^2 over the evaluated
 *     frequencies (m from the CPU model).
 *   - the running sum: T additions, rounded once (fused) against twice,
 *     drift apart by at most ~T eps |err|.
 * So tol = eps (k_model P + 2 T |ref|) with k_model = 16.  On the emulation
 * the differences seen stay below 4 eps P and 4 eps T |ref| (the tests print
 * the largest as a fraction of tol: about 0.05); the margin is for the
 * device's mathematics library. */
#ifndef SLABFIT_SEARCH_CHECK_H
#define SLABFIT_SEARCH_CHECK_H

#include <string>
#include <vector>

#include "model/sim_def.h"

extern const double kModelUlps;

/* The outcome of comparing kernel errors with reference errors. */
struct Agreement {
  Uint mismatches = 0;
  Uint worst_idx = 0;
  double worst = 0;   /* largest |gpu - ref| / tol */
  std::string report; /* the first few mismatches and the worst */
};

/* gpu[n] against ref[n] within the tolerance above: scale[n] is candidate
 * n's P, terms the number of error terms.  NaN agrees only with NaN. */
Agreement compare_errors(const std::vector<Real>& gpu, const std::vector<Real>& ref,
                         const std::vector<double>& scale, Uint terms);

/* One search's reference: errors, the per-candidate scale P and the term
 * count. */
struct Reference {
  std::vector<Real> err;
  std::vector<double> scale;
  Uint terms = 0;
};

Uint n_total(const sim_def* sim);

/* The global search's reference over f1i..f2i, and a refinement step's for
 * node mod over the intervals i1 <= i < i2 (errors from eps_fit_cpu2). */
/* With scaled, the requests of "scale_fit 1": the global search's model
 * scaled by each candidate's own factor (formed here from its model), the
 * refinement's by scale_a. */
Reference reference_k1(const sim_def* sim, const std::vector<Cplx>& S, Uint f1i, Uint f2i,
                       bool scaled = false);
Reference reference_k2(const sim_def* sim, const std::vector<Cplx>& S,
                       const std::vector<Cplx>& nodes, Uint i1, Uint i2, Uint mod,
                       bool scaled = false, Real scale_a = 1.0f);

/* Winners agree where the reference's best is separated from its second
 * best by more than both tolerances; otherwise rounding may order them
 * either way and the comparison is skipped.  The skips are counted, so a
 * test can require that most comparisons really ran. */
struct WinnerChecks {
  Uint compared = 0, skipped = 0;
  void check(const std::vector<Real>& gpu, const Reference& ref, const char* what);
  /* Every one of `searches` searches was looked at, and at least half of
   * them were compared.  Near ties are real: over a narrow window the low
   * losses of a logarithmic sweep barely change S21. */
  void expect_enough(size_t searches) const;
};

#endif
