/* medium: the double-precision twin of the general model (see medium.h). */
#include "model/medium.h"

#include <math.h>

void medium_response_double(const sim_def* sim, const gen_aux_host* aux, double f, Uint fi,
                            std::complex<double> eps, std::complex<double> mu, double d,
                            std::complex<double>* S21, std::complex<double>* S11) {
  typedef std::complex<double> C;
  (void)fi;
  if (sim->n_layers) {
    /* Without the run's stack data (a caller outside a fit) the known
     * layers are formed from the record, their files read for the call. */
    *S21 = stack_response_double(sim, aux ? (const stack_host_def*)aux->stack_host : nullptr, f, eps, mu, d);
    if (S11) *S11 = 0.0;
    return;
  }
  C n, G0;
  const bool guide = sim->cutoff > 0.0;
  if (guide) {
    /* TE10: guided indices; the wave impedances eta0 mu/ng and eta0/n0. */
    const double q = (sim->cutoff / f) * (sim->cutoff / f);
    const double n0 = sqrt(1.0 - q);
    n = std::sqrt(eps * mu - q);
    G0 = (mu * n0 - n) / (mu * n0 + n);
  } else {
    /* Principal roots of each: the wave decays, the slab takes power. */
    const C se = std::sqrt(eps), sm = std::sqrt(mu);
    n = se * sm;
    const C z = sm / se;
    G0 = (z - 1.0) / (z + 1.0);
  }
  const C theta = (eps_two_pi * f / (double)eps_c0) * d * n;
  const C T0 = std::exp(C(theta.imag(), -theta.real())); /* exp(-j theta) */
  const double D = (double)sim->D;
  auto spread = [&](double len) {
    if (sim->spread_type == 0 || guide) return 1.0;
    const double g = D / (len * d + D);
    return sim->spread_type == 2 ? sqrt(g) : g;
  };
  C path = (1.0 + G0) * T0;
  C sum = 0.0, back = 0.0;
  const C round_trip = G0 * G0 * T0 * T0;
  for (Uint k = 0;; k++) {
    sum += spread(2.0 * k + 1.0) * path;
    back += spread(2.0 * k + 2.0) * (path * (-G0) * T0);
    if (k == sim->ord) break;
    path *= round_trip;
  }
  *S21 = sum * (1.0 - G0);
  if (S11) *S11 = G0 + back * (1.0 - G0);
}
