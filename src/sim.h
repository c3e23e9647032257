/* sim: the run definition record and everything that fills it.
 *
 * One global record, sim_parms, holds every setting of a run: the parameter
 * file's values, the three parameter sweeps (candidate real parts, candidate
 * losses, band node frequencies) and the band tables that map the
 * piecewise-linear permittivity onto the measured frequency grid.  It has
 * fixed capacities and no pointers, so in GPU mode it goes to the device in
 * one copy and the kernels read it through this same definition. */
#ifndef SLABFIT_SIM_H
#define SLABFIT_SIM_H

#include "basic_types.h"
#include "log.h"

#define SIM_SWEEP_MAX 100000  /* values in one sweep */
#define SIM_FREQ_MAX 100000   /* measured frequencies */
#define SIM_BAND_MAX 10000    /* band intervals (so at most 10001 nodes) */

typedef struct {
  Real start;                 /* first value */
  Real stop;                  /* value at index N - 1, up to rounding */
  Uint N;                     /* number of values, at most SIM_SWEEP_MAX */
  Uint is_log;                /* 0 equal steps, nonzero equal ratios */
  Real vals[SIM_SWEEP_MAX];   /* the first N are meaningful */
} parm_sweep_def;

typedef struct {
  log_level_enum log_level;   /* report level after the parameter file; "log " */
  Bool use_gpu;               /* searches on the GPU, page-locked buffers; "gpu " */
  Real D;                     /* port distance for spreading, metres; default 3e38 = none */
  Real d;                     /* sample thickness, metres; nonzero */
  parm_sweep_def eps_real;    /* candidate real parts */
  parm_sweep_def eps_imag;    /* candidate losses, positive; the model gets -eps_imag */
  parm_sweep_def band;        /* band node frequencies, hertz */
  Real f0;                    /* frequency of measured point 0, hertz */
  Real f1;                    /* frequency of measured point Nf - 1, hertz */
  Uint Nf;                    /* measured frequencies, 2 .. SIM_FREQ_MAX */
  Uint N_iter;                /* refinement iterations */
  Uint ord;                   /* extra round trips in the slab; default 10 */
  Uint spread_type;           /* 0 none (1D), 1 3D, 2 2D; default 1 */
  Real df;                    /* (f1 - f0) / (Nf - 1), set by the fit driver */
  Real band_weight_l[SIM_FREQ_MAX]; /* per frequency: weight of the left node, -1 outside */
  Real band_weight_r[SIM_FREQ_MAX]; /* per frequency: weight of the right node, -1 outside */
  Uint band_fi1[SIM_BAND_MAX];      /* per interval: first frequency index */
  Uint band_fi2[SIM_BAND_MAX];      /* per interval: last frequency index, inclusive */
  Uint n_threads;             /* CPU search threads, 0 = all hardware threads; "threads " */
} sim_def;

/* The one run record; static storage (about 2 MB), never on a stack. */
extern sim_def sim_parms;

/* Fills p->vals from start, stop, N and is_log in single precision.
 * Returns 0 after one message when N exceeds SIM_SWEEP_MAX or a logarithmic
 * sweep of more than one value has a bound that is not positive. */
Bool sim_fill_range1(parm_sweep_def* p);

/* Fills the three sweeps in order, stopping at the first refusal. */
Bool sim_fill_range(sim_def* sim);

/* Clears *sim, applies the defaults and reads the parameter file fname.
 * Returns 0 after exactly one message at log_error when the file cannot be
 * opened, a value does not scan, a required parameter is missing or a value
 * is out of its range; the file is closed on every path. */
Bool sim_read(const char* fname, sim_def* sim);

/* Checks the limits that need the filled sweeps (band node count, candidate
 * count).  Returns 0 after one message. */
Bool sim_check_sweeps(const sim_def* sim);

/* Reads sim->Nf complex values ("%le %le" pairs) from fname into a buffer
 * from mallocHost in the mode sim->use_gpu.  Returns null after one message
 * when the file cannot be opened, the buffer cannot be obtained, fewer pairs
 * can be read or a value is not a finite number; nothing is left open or
 * allocated then.  The caller releases the buffer with freeHost. */
Cplx* sim_read_S(const char* fname, const sim_def* sim);

/* Builds the band interval index ranges and per-frequency interpolation
 * weights.  Returns 0 after one message when a band interval reaches outside
 * the measured grid, two coinciding nodes enclose a grid point, or a node's
 * adjacent intervals hold no grid point. */
Bool sim_fill_bands(sim_def* sim);

/* The band intervals that the refinement searches for node m: the intervals
 * i with *i1 <= i < *i2 that have node m as an end (one at either end of the
 * band, two inside).  Needs band.N >= 2. */
void sim_node_window(const sim_def* sim, Uint m, Uint* i1, Uint* i2);

/* The whole run: read, announce, read data, build bands, fit, write.
 * Returns nonzero when the fit completed and "eps_r.out" was written, 0 when
 * any step failed (that step has logged its message). */
Bool sim_run(const char* parm_file, const char* s_parm_file);

#endif
