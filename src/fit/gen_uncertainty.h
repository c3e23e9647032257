/* gen_uncertainty: how sure a fit of the general model is of each band
 * node (node mode): the 68 % intervals of eps', eps'' and, with a mu sweep,
 * mu', mu'', from the linearised covariance of all node values; the
 * quality flags; the misfit of each node's window.
 *
 * The same construction as the transmission-only intervals
 * (fit/eps_uncertainty.h) with P = 2 or 4 values per node and S11 beside
 * S21: the normal matrix J^T W J of the P band.N node values is block
 * tridiagonal with P x P blocks (each frequency ties two nodes), its
 * inverse's diagonal blocks come from Schur complements from both sides,
 * the intervals are centred on one Gauss-Newton step from the grid winner,
 * the noise variance comes from the residual at that step with its degrees
 * of freedom, the thickness's uncertainty is added where the run gives one,
 * and each interval is widened by half a grid step each side.  The
 * residual's correlation over frequency is not counted here (the
 * transmission-only intervals widen for it); the ambiguity flag needs the
 * basins of a two-dimensional landscape and is never set.
 *
 * A mu that the data cannot determine (a thin or weakly magnetic sample,
 * whose S21 and S11 hardly change with mu; a reflection at the noise) gets
 * the flag mu_undetermined: its interval of mu' spans half its sweep or
 * more, or the measured S11 of its window is not above the noise. */
#ifndef SLABFIT_GEN_UNCERTAINTY_H
#define SLABFIT_GEN_UNCERTAINTY_H

#include <vector>

#include "fit/eps.h"
#include "model/medium.h"
#include "model/sim_def.h"

/* The intervals and flags of the fitted nodes eps_nodes (and mu_nodes, or
 * null without a mu sweep), band.N values each (values of their sweeps),
 * for the measured S21 and aux's S11 and weights, on the record of the
 * fit.  Fills q with
 * band.N entries and *noise_sigma with the noise per real component.
 * Throws std::bad_alloc when memory runs out. */
void gen_quality(const sim_def* sim, const Cplx* S21, const gen_aux_host* aux, const Cplx* eps_nodes,
                 const Cplx* mu_nodes, std::vector<fit_node_quality_def>* q, double* noise_sigma);

#endif
