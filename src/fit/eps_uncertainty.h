/* eps_uncertainty: how sure a fit is of each band node.
 *
 * After the fit, in double precision: the marginal 68 % interval of every
 * node's eps' and eps'' from the linearised covariance of all node values
 * (Gauss-Newton, the noise variance from the final residual with its
 * degrees of freedom, widened where the residual is correlated over
 * neighbouring frequencies, or from the scatter of repeated scans), the thickness's standard uncertainty added where the
 * run gives one, widened by half a grid step each side; and the quality
 * flags of fit/eps.h.  The ambiguity flag needs the error landscape of
 * each node's last search, which the driver summarises while the errors are
 * at hand (eps_landscape), so no search is repeated. */
#ifndef SLABFIT_EPS_UNCERTAINTY_H
#define SLABFIT_EPS_UNCERTAINTY_H

#include <complex>
#include <vector>

#include "fit/eps.h"
#include "model/sim_def.h"

/* What one node's last refinement search leaves for the flags.  The
 * candidates of the search form a grid (eps' fastest); the sublevel set
 * {err <= best + L} of that grid falls into connected parts (neighbours in
 * eight directions), and each part beside the winner's is one basin with
 * its lowest error and the level at which it joins a lower one, both
 * relative to the winner's error (join: infinity when it stays separate up
 * to the highest level looked at). */
struct fit_landscape_def {
  Uint best_idx = 0;
  double best_err = 0;
  struct basin_def {
    double low, join;
  };
  std::vector<basin_def> basins; /* the lowest ones, by low */
  double crowded = 0;            /* nonzero: more basins than kept, the next one's low */
};

/* Summarises the errors err (every candidate of a search, best_idx its
 * winner by eps_select).  scratch is reused between calls.  Throws
 * std::bad_alloc when memory runs out. */
void eps_landscape(const sim_def* sim, const Real* err, Uint best_idx, std::vector<Int>* scratch,
                   fit_landscape_def* out);

/* Whether the landscape has a basin apart from the winner's within the
 * level t above the winner's error. */
bool eps_landscape_ambiguous(const fit_landscape_def* land, double t);

/* The intervals and flags of the fitted nodes eps_r (band.N values) for
 * the measured spectrum S, on the record of the fit (band tables and df
 * set), with the landscapes of the nodes' last searches (land[k], k <
 * band.N) and of the global search (land[band.N]).  Fills q with
 * band.N entries (the misfit of each node's window too) and *noise_sigma
 * with the noise per real component.
 * amp is the fit's amplitude scale ("scale_fit 1"): the model is amp times
 * the slab's S21.  scan_var (Nf values, or null for one scan): per
 * frequency, the variance per real component of the mean of repeated
 * scans, the noise the intervals then use.  *interval_sigma (when not
 * null): the noise per real component the intervals used, over the whole
 * range, the residual's correlation and the scans counted.  sigma (Nf
 * values, or null): the noise per real component of a weighted fit
 * ("weights 1"), which then takes the place of scan_var, of the misfit's
 * noise estimate and of the landscape level's units; its noise is taken as
 * correlated over sigma_corr_points grid points, which floors each node's
 * whitened variance at that.  Throws
 * std::bad_alloc when memory runs out. */
void eps_quality(const sim_def* sim, const Cplx* S, const Cplx* eps_r,
                 const std::vector<fit_landscape_def>& land, std::vector<fit_node_quality_def>* q,
                 double* noise_sigma, double amp = 1.0, const double* scan_var = nullptr,
                 double* interval_sigma = nullptr, const double* sigma = nullptr,
                 double sigma_corr_points = 1.0);

/* Half the distance from value j of sweep p to its neighbours below and
 * above (by value; the one neighbour's at an end; 0 for one value): the
 * grid's own resolution, which every interval is widened by. */
void eps_half_steps(const parm_sweep_def* p, Uint j, double* below, double* above);

/* The residual's correlation over frequency, for intervals that hold on
 * a real bench: R[l] (l < u.size()) the autocorrelation of the residual u
 * (consecutive fitted frequencies, turned by the model's phase),
 * normalised to R[0] = 1, the lags within twice the white-noise scatter
 * set to 0; *any tells whether a lag is left.  Returns false (R unset)
 * for a residual of zeros. */
bool eps_residual_correlation(const std::vector<std::complex<double>>& u,
                              std::vector<std::complex<double>>* R, bool* any);

/* How much that correlation widens the variance of a fitted value whose
 * least-squares change is Re sum_t conj(g_t) r_t (g turned as the residual
 * was; white = sum |g_t|^2): Re sum_t sum_s conj(g_t) g_s R(s - t) / white,
 * at least 1.  scratch is reused between calls. */
double eps_correlation_factor(const std::vector<std::complex<double>>& g, double white,
                              const std::vector<std::complex<double>>& R,
                              std::vector<std::complex<double>>* scratch);

/* The misfit of each node's window (rms_percent, noise_percent and the
 * misfit bit of q's band.N entries) from the residual S - model at every
 * grid frequency (r, and an alternative r_ls whose smaller window sum is
 * taken; the same vector for one), fitted[fi] marking the fitted range,
 * against the noise that the measured spectrum shows on its own, or the
 * known noise sigma (per real component, Nf values) of a weighted fit. */
void eps_misfit_windows(const sim_def* sim, const Cplx* S, const std::vector<std::complex<double>>& r,
                        const std::vector<std::complex<double>>& r_ls, const std::vector<char>& fitted,
                        std::vector<fit_node_quality_def>* q, const double* sigma = nullptr);

/* One warning line per flag of every flagged node, at log_warning. */
void eps_log_flags(const sim_def* sim, const std::vector<fit_node_quality_def>& q);

#endif
