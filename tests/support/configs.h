/* configs: the table of search configurations that the fast path and every
 * backend are held to: small grids (161 candidates where the row allows:
 * whole blocks of lanes and a partial one), each row aimed at one way a
 * faster path could part from the reference. */
#ifndef SLABFIT_CONFIGS_H
#define SLABFIT_CONFIGS_H

#include <ctype.h>

#include <string>

#include "platform/basic_types.h"

struct Config {
  const char* name;
  const char* parm; /* appended to the common lines */
  Uint nan_errors;  /* global-fit errors that are NaN, as the row intends */
  /* The permittivities are those of materials (no gain, no values near the
   * float limits), so a GPU's errors keep within the derived tolerance;
   * the other rows hold the CPU paths to the bits at the edges. */
  bool physical;
  /* Round trips set on the record after reading, past the reader's limit:
   * a library caller fills the record itself, and the fast path must
   * still agree beyond its table of spreading factors.  0 = the text's. */
  Uint ord_beyond = 0;
};

inline const Config kConfigs[] = {
    {"spread 0, ord 10, nodes on grid points",
     "eps_real 1.5 12 23 0\neps_imag 0.001 2 7 1\nf 2e9 18e9 61\nband 2e9 18e9 5 0\n"
     "spread 0\nord 10\n", 0, true},
    {"3D spreading, ord 1",
     "eps_real 1.5 12 23 0\neps_imag 0.001 2 7 1\nf 2e9 18e9 61\nband 2e9 18e9 5 0\n"
     "spread 1\nD 0.04\nord 1\n", 0, true},
    {"2D spreading, ord 0",
     "eps_real 1.5 12 23 0\neps_imag 0.001 2 7 1\nf 2e9 18e9 61\nband 2e9 18e9 5 0\n"
     "spread 2\nD 0.02\nord 0\n", 0, true},
    {"log sweeps, log band nodes between grid points",
     "eps_real 1.2 30 23 1\neps_imag 1e-4 3 7 1\nf 2e9 18e9 57\nband 2.1e9 17.9e9 4 1\n"
     "spread 1\nD 0.1\n", 0, true},
    {"linear nodes between grid points",
     "eps_real 1.5 12 23 0\neps_imag 0.001 2 7 1\nf 2e9 18e9 50\nband 2.05e9 17.95e9 6 0\n", 0, true},
    {"zero permittivity: NaN candidates",
     "eps_real 0 3 4 0\neps_imag 0 1.5 4 0\nf 2e9 18e9 31\nband 2e9 18e9 3 0\n", 1, true},
    {"large, negative and gain permittivities",
     "eps_real -40 1e4 9 0\neps_imag -20 1e3 7 0\nf 2e9 18e9 31\nband 2e9 18e9 3 0\n", 1, false},
    {"beyond the square root's overflow guard",
     "eps_real -1e38 1e38 9 0\neps_imag -3e38 3e38 7 0\nf 2e9 18e9 31\nband 2e9 18e9 3 0\n", 63, false},
    {"tiny and subnormal permittivities",
     "eps_real 1e-39 3e-38 6 0\neps_imag 0 2e-38 5 0\nf 2e9 18e9 31\nband 2e9 18e9 3 0\n", 0, false},
    {"more paths than the spreading table",
     "eps_real 2 5 4 0\neps_imag 0.01 0.1 5 0\nf 2e9 18e9 9\nband 2e9 18e9 3 0\n"
     "spread 1\nD 0.5\n", 0, true, 4100},
    /* The TE10 model: a WR-90 guide (fc 6.557 GHz) over X band, one row
     * with its lowest grid point just above cut-off, where n0 and the
     * lighter candidates' ng are small and most dispersive. */
    {"WR-90 guide (TE10), X band",
     "eps_real 1.5 12 23 0\neps_imag 0.001 2 7 1\nf 8.2e9 12.4e9 43\nband 8.2e9 12.4e9 4 0\n"
     "cutoff 6.557e9\nord 10\n", 0, true},
    {"TE10 near cut-off, nodes between grid points",
     "eps_real 1.05 6 23 0\neps_imag 1e-4 0.5 7 1\nf 6.6e9 9e9 37\nband 6.62e9 8.95e9 5 0\n"
     "cutoff 6.557e9\nord 3\n", 0, true},
    /* Another guide (WR-28, fc 21.077 GHz) over Ka band, log sweeps, and
     * lossless candidates (eps'' = 0: an imaginary part of -0). */
    {"WR-28 guide (TE10), log sweeps, lossless candidates",
     "eps_real 1.2 30 23 1\neps_imag 0 3 7 0\nf 26.5e9 40e9 57\nband 26.6e9 39.9e9 4 1\n"
     "cutoff 21.077e9\nord 5\n", 0, true},
    /* Candidates below their own cut-off (eps' < (fc/f)^2: the guided index
     * is almost imaginary and the root's branch follows the sign of eps''),
     * lossless, lossy and with gain.  At the first frequency (fc/f)^2 is
     * exactly 0.25, a candidate's eps' too, so with eps'' = 0 the guided
     * index is a complex zero (the square root's special case). */
    {"TE10 below the candidates' own cut-off, gain",
     "eps_real -0.5 5 23 0\neps_imag -0.1 0.2 7 0\nf 10e9 14e9 41\nband 10e9 14e9 3 0\n"
     "cutoff 5e9\nord 4\n", 0, false},
    {"TE10 below the candidates' own cut-off, eps'' = 0",
     "eps_real -0.5 5 23 0\neps_imag 0 0.3 7 0\nf 10e9 14e9 41\nband 10e9 14e9 3 0\n"
     "cutoff 5e9\nord 4\n", 0, false},
    /* A single eps'' of -0: every imaginary part is +0, the other zero. */
    {"TE10 below the candidates' own cut-off, positive zero loss",
     "eps_real -0.5 5 23 0\neps_imag -0 0 1 0\nf 10e9 14e9 41\nband 10e9 14e9 3 0\n"
     "cutoff 5e9\nord 4\n", 0, false},
    {"TE10 beyond the square root's overflow guard",
     "eps_real -1e38 1e38 9 0\neps_imag -3e38 3e38 7 0\nf 8.2e9 12.4e9 31\nband 8.2e9 12.4e9 3 0\n"
     "cutoff 6.557e9\n", 63, false},
    {"TE10, more paths than the spreading table",
     "eps_real 2 5 4 0\neps_imag 0.01 0.1 5 0\nf 8.2e9 12.4e9 9\nband 8.2e9 12.4e9 3 0\n"
     "cutoff 6.557e9\n", 0, true, 4100},
};

/* A row's name as a test name: letters and digits, the rest '_'. */
inline std::string config_name(const Config& c) {
  std::string s;
  for (const char* p = c.name; *p; p++) s += isalnum((unsigned char)*p) ? *p : '_';
  return s;
}

#endif
