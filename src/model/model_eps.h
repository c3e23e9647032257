/* model_eps: the material of one candidate when a dispersion model
 * ("model NAME") is fitted: the permittivity the slab model sees at a
 * frequency for the candidate's parameters (model/gen_model.h enumerates
 * them from the model's sweeps).
 *
 * The model describes the sample itself.  In a coaxial line with air
 * gaps ("coax_gap ") the line sees less than the sample: the capacitor
 * series of gap, sample, gap gives the apparent permittivity
 *   eps_app = eps L3 / (L2 + eps L1)
 * (the inverse of the bulk map of model/eps_model.h), so that the table's
 * bulk values are the model's own. */
#ifndef SLABFIT_MODEL_EPS_H
#define SLABFIT_MODEL_EPS_H

#include <math.h>

#include "model/dispersion.h"
#include "model/sim_def.h"

/* The permittivity of the slab at frequency f for model parameters p, in
 * single precision (the search's). */
EPS_HD inline Cplx model_eps(const sim_def* sim, const Real* p, Real f) {
  const Cplx e = disp_eps(sim->model, p, f);
  if (!(sim->coax_gap[3] > 0.0)) return e;
  const double* D = sim->coax_gap;
  const Real L1 = (Real)(log(D[1] / D[0]) + log(D[3] / D[2]));
  const Real L2 = (Real)log(D[2] / D[1]);
  const Real L3 = (Real)log(D[3] / D[0]);
  return (e * L3) / (Cplx(L2, 0.0f) + e * L1);
}

#if !defined(__CUDACC__)
#include <complex>

/* The same in double precision (the polish and the intervals). */
inline std::complex<double> model_eps_double(const sim_def* sim, const double* p, double f) {
  const std::complex<double> e = disp_eps_double(sim->model, p, f);
  if (!(sim->coax_gap[3] > 0.0)) return e;
  const double* D = sim->coax_gap;
  const double L1 = log(D[1] / D[0]) + log(D[3] / D[2]), L2 = log(D[2] / D[1]), L3 = log(D[3] / D[0]);
  return e * L3 / (L2 + e * L1);
}
#endif

#endif
