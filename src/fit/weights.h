/* weights: the noise weights of a weighted fit ("weights 1").
 *
 * Each frequency's error term is divided by the variance of its noise,
 * sigma(f)^2 per real component, so that a frequency measured well counts
 * more than one buried in noise: the least squares of Gaussian noise whose
 * level changes over the band (a terahertz pulse's spectrum falls by
 * orders of magnitude towards its edges, and the noise of H = E_s / E_r
 * rises as 1 / |E_r|).  The search's weights are 1/sigma^2 divided by
 * their mean over the grid, so the errors keep the scale of an unweighted
 * fit.
 *
 * sigma comes from a side file "S21_FILE.sigma" (slabconv --dark or
 * --tail-noise write it: comment lines starting with '#', then one number
 * per frequency), or else from the scatter of repeated scans in the S21
 * file.  Two or three scans estimate each frequency's variance with 2 to 4
 * degrees of freedom, too few for a weight (its inverse has no finite
 * variance), so the scans' variance is averaged over 17 neighbouring
 * frequencies first. */
#ifndef SLABFIT_WEIGHTS_H
#define SLABFIT_WEIGHTS_H

#include <vector>

#include "fit/eps.h"
#include "model/sim_def.h"
#include "platform/replace.h"

/* The mean of 1 / sigma^2 over the grid's sim->Nf frequencies. */
double fit_weight_norm(const sim_def* sim, const double* sigma);

/* The search's weight of every frequency: (1 / sigma^2) / fit_weight_norm,
 * rounded once to single precision (w: Nf values). */
void fit_weights(const sim_def* sim, const double* sigma, Real* w);

/* sigma from the scans' variance of their mean per real component
 * (scan_var, Nf values), averaged over 8 frequencies each side. */
void fit_sigma_from_scans(const sim_def* sim, const double* scan_var, std::vector<double>* sigma);

/* Reads the side file fname: Nf positive finite numbers, one a line, after
 * any lines starting with '#' (blank lines skipped).  A comment line
 * "# correlation_points P" (slabconv writes it: a zero-padded transform
 * spreads each independent frequency's noise over P grid points) sets
 * *corr_points, else 1.  Returns false after one message at log_error. */
bool fit_read_sigma(const char* fname, const sim_def* sim, std::vector<double>* sigma, double* corr_points);

/* The noise of a weighted fit of the S21 file s_file: its side file when
 * there is one, else the scans' scatter (scan_var, or null for one scan).
 * Returns false after one message when there is neither or the side file
 * is refused. */
bool fit_noise_sigma(const sim_def* sim, const char* s_file, const double* scan_var, std::vector<double>* sigma,
                     double* corr_points);

/* The search's weights of a fit with opt->sigma into *w (Nf values), or
 * w left empty without (weights of 1).  Throws std::bad_alloc. */
void fit_weight_vector(const sim_def* sim, const fit_options_def* opt, std::vector<Real>* w);

#endif
