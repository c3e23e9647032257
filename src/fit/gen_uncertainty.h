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
 * of freedom, widened where the residual is correlated over neighbouring
 * frequencies (S21's and S11's residuals each with their own correlation)
 * or taken from the scatter of repeated scans, the thickness's uncertainty
 * is added where the run gives one, and each interval is widened by half a
 * grid step each side.  The ambiguity flag reads the
 * basins of each search's landscape over the K-dimensional grid
 * (gen_landscape), at the level of P values jointly.
 *
 * A mu that the data cannot determine (a thin or weakly magnetic sample,
 * whose S21 and S11 hardly change with mu; a reflection at the noise) gets
 * the flag mu_undetermined: its interval of mu' spans half its sweep or
 * more, or the measured S11 of its window is not above the noise. */
#ifndef SLABFIT_GEN_UNCERTAINTY_H
#define SLABFIT_GEN_UNCERTAINTY_H

#include <vector>

#include "fit/eps.h"
#include "fit/eps_uncertainty.h"
#include "model/medium.h"
#include "model/sim_def.h"

/* Summarises the errors err of one general search (gen_count(sim) of them,
 * best_idx its winner) as eps_landscape does on the two-dimensional grid:
 * the sublevel set up to twice the winner's error falls into connected
 * parts of the K-dimensional grid (neighbours in every direction, the
 * diagonals included), each apart from the winner's one basin.  A grid of
 * more than gen_landscape_max candidates keeps the winner alone (no basin,
 * never ambiguous): its map of parts would not be worth the memory.
 * Throws std::bad_alloc when memory runs out. */
constexpr unsigned long long gen_landscape_max = 1ull << 26;
void gen_landscape(const sim_def* sim, const Real* err, Uint best_idx, fit_landscape_def* out);

/* The intervals and flags of the fitted nodes eps_nodes (and mu_nodes, or
 * null without a mu sweep), band.N values each (values of their sweeps),
 * for the measured S21 and aux's S11 and weights, on the record of the
 * fit; land (empty: no ambiguity flag) holds the landscapes of the nodes'
 * last searches (land[k]) and of the global search (land[band.N]).  Fills q with
 * band.N entries and *noise_sigma with the noise per real component (with
 * weights, of the whitened residual: 1 where sigma is right).  scan_var (Nf values, or null for one scan): the variance per
 * real component of the mean of repeated scans of S21, the white noise of
 * the S21 terms.  sigma (Nf values, or null): a weighted fit's known noise
 * per real component of S21 (aux's weights are made from it), which then
 * takes the place of scan_var; its noise spread over
 * sigma_corr_points grid points floors each value's variance at that.
 * *interval_sigma (when not null): the noise per real component the
 * intervals used, over every value, correlation and scans counted.
 * Throws std::bad_alloc when memory runs out. */
void gen_quality(const sim_def* sim, const Cplx* S21, const gen_aux_host* aux, const Cplx* eps_nodes,
                 const Cplx* mu_nodes, const std::vector<fit_landscape_def>& land,
                 std::vector<fit_node_quality_def>* q, double* noise_sigma, const double* scan_var = nullptr,
                 const double* sigma = nullptr, double sigma_corr_points = 1.0, double* interval_sigma = nullptr);

#endif
