/* weights: the noise weights of a weighted fit (see weights.h). */
#include "fit/weights.h"

#include <ctype.h>
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "platform/input_file.h"
#include "platform/log.h"

namespace {
/* A side file of one number per frequency: 100000 lines of some 20 bytes
 * with a comment; more is not a noise file. */
const size_t sigma_file_max = (size_t)16 << 20;
/* The scans' variance averaged over this many frequencies each side. */
const Uint scan_smooth_half = 8;
}  // namespace

double fit_weight_norm(const sim_def* sim, const double* sigma) {
  double sum = 0.0;
  for (Uint fi = 0; fi < sim->Nf; fi++) sum += 1.0 / (sigma[fi] * sigma[fi]);
  return sum / (double)sim->Nf;
}

void fit_weights(const sim_def* sim, const double* sigma, Real* w) {
  const double norm = fit_weight_norm(sim, sigma);
  for (Uint fi = 0; fi < sim->Nf; fi++) w[fi] = (Real)(1.0 / (sigma[fi] * sigma[fi]) / norm);
}

void fit_sigma_from_scans(const sim_def* sim, const double* scan_var, std::vector<double>* sigma) {
  const Uint Nf = sim->Nf;
  std::vector<double> sum(Nf + 1, 0.0);
  for (Uint fi = 0; fi < Nf; fi++) sum[fi + 1] = sum[fi] + scan_var[fi];
  sigma->resize(Nf);
  for (Uint fi = 0; fi < Nf; fi++) {
    const Uint a = fi > scan_smooth_half ? fi - scan_smooth_half : 0;
    const Uint b = std::min(Nf - 1, fi + scan_smooth_half);
    (*sigma)[fi] = sqrt((sum[b + 1] - sum[a]) / (double)(b - a + 1));
  }
}

bool fit_read_sigma(const char* fname, const sim_def* sim, std::vector<double>* sigma, double* corr_points) {
  *corr_points = 1.0;
  FILE* fp = input_open(fname);
  if (!fp) {
    log_printf(log_error, "Unable to open the noise file '%s'.\n", fname);
    return false;
  }
  std::string text;
  const input_read_status got = input_read_all(fp, sigma_file_max, &text);
  fclose(fp);
  if (got != input_read_ok) {
    log_printf(log_error, got == input_read_too_long ? "The noise file '%s' is too large.\n"
                                                     : "Unable to read the noise file '%s'.\n", fname);
    return false;
  }
  sigma->clear();
  std::string line;
  size_t pos = 0;
  Uint ln = 0;
  while (input_next_line(text, &pos, &line)) {
    ln++;
    const char* p = line.c_str();
    while (isspace((unsigned char)*p)) p++;
    if (*p == '#') {
      double v = 0.0;
      if (sscanf(p, "# correlation_points %lf", &v) == 1) {
        if (!isfinite(v) || v < 1.0 || v > 1e6) {
          log_printf(log_error, "Line %u of the noise file '%s' gives a correlation of %g points; it needs 1 to "
                                "1000000.\n", (unsigned)ln, fname, v);
          return false;
        }
        *corr_points = v;
      }
      continue;
    }
    if (!*p) continue;
    char* end = nullptr;
    errno = 0;
    const double v = strtod(p, &end);
    while (end != p && isspace((unsigned char)*end)) end++;
    /* Its weight 1/v^2 must be a number too (neither 0 nor infinite). */
    const double w = 1.0 / (v * v);
    if (end == p || *end || errno || !isfinite(v) || !(v > 0.0) || !isfinite(w) || !(w > 0.0)) {
      log_printf(log_error, "Line %u of the noise file '%s' is not one positive number.\n", (unsigned)ln, fname);
      return false;
    }
    sigma->push_back(v);
  }
  if (sigma->size() != sim->Nf) {
    log_printf(log_error, "The noise file '%s' holds %u values; the f line has %u frequencies.\n", fname,
               (unsigned)sigma->size(), (unsigned)sim->Nf);
    return false;
  }
  return true;
}

bool fit_noise_sigma(const sim_def* sim, const char* s_file, const double* scan_var, std::vector<double>* sigma,
                     double* corr_points) {
  const std::string side = std::string(s_file) + ".sigma";
  *corr_points = 1.0;
  struct stat st;
  if (stat(side.c_str(), &st) == 0) return fit_read_sigma(side.c_str(), sim, sigma, corr_points);
  if (scan_var) {
    fit_sigma_from_scans(sim, scan_var, sigma);
    for (double v : *sigma)
      if (!(v > 0.0)) {
        log_printf(log_error, "The scans in '%s' agree exactly at some frequency: no noise to weight by.\n", s_file);
        return false;
      }
    return true;
  }
  log_printf(log_error, "Weights need the noise of the data: a side file '%s' or repeated scans in '%s'.\n",
             side.c_str(), s_file);
  return false;
}

void fit_weight_vector(const sim_def* sim, const fit_options_def* opt, std::vector<Real>* w) {
  w->clear();
  if (!opt->sigma) return;
  w->resize(sim->Nf);
  fit_weights(sim, opt->sigma, w->data());
}
