/* sim_def: the run definition record.
 *
 * One record holds every setting of a run: the parameter file's values, the
 * three parameter sweeps (candidate real parts, candidate losses, band node
 * frequencies) and the band tables that map the piecewise-linear
 * permittivity onto the measured frequency grid.  It has fixed capacities
 * and no pointers, so in GPU mode it goes to the device in one copy and the
 * kernels read it through this same definition.  input/sim.h fills it;
 * the model, the searches and the fit read it. */
#ifndef SLABFIT_SIM_DEF_H
#define SLABFIT_SIM_DEF_H

#include "platform/basic_types.h"
#include "platform/log.h"

#define SIM_SWEEP_MAX 100000  /* values in one sweep */
#define SIM_FREQ_MAX 100000   /* measured frequencies */
#define SIM_BAND_MAX 10000    /* band intervals (so at most 10001 nodes) */
/* Round trips inside the slab ("ord "): the echoes that fit into a
 * measurement's time window are a few hundred at most; the sum's cost
 * grows with them, so a larger count is a mistake that would run for
 * hours, not a need. */
#define SIM_ORD_MAX 1000
/* File names that the parameter file gives ("reflection "): a parameter
 * line holds at most 255 characters, so a name does too. */
#define SIM_PATH_MAX 256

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
  Uint ord;                   /* extra round trips in the slab, 0 .. SIM_ORD_MAX; default 10 */
  Uint spread_type;           /* 0 none (1D), 1 3D, 2 2D; default 1 */
  Real df;                    /* (f1 - f0) / (Nf - 1), set by the fit driver */
  Real band_weight_l[SIM_FREQ_MAX]; /* per frequency: weight of the left node, -1 outside */
  Real band_weight_r[SIM_FREQ_MAX]; /* per frequency: weight of the right node, -1 outside */
  Uint band_fi1[SIM_BAND_MAX];      /* per interval: first frequency index */
  Uint band_fi2[SIM_BAND_MAX];      /* per interval: last frequency index, inclusive */
  Uint n_threads;             /* CPU search threads, 0 = all hardware threads; "threads " */
  Uint table;                 /* nonzero also writes the result table "eps_r.csv"; "table " */
  Real d_sigma;               /* standard uncertainty of d, metres, for the intervals; "d_sigma " */
  Uint air_ref;               /* nonzero: the data are H, relative to an empty path; "air_ref " */
  Uint d_sweep_n;             /* thicknesses of the sweep, 0 = none; "d_sweep start stop n" */
  Real d_sweep_start;         /* first thickness of the sweep, metres */
  Real d_sweep_stop;          /* last thickness of the sweep, metres */
  double coax_gap[4];         /* coaxial line: inner conductor, sample bore, sample outside,
                                 outer conductor diameters, metres; all 0 = no gap correction */
  double cutoff;              /* TE10 cut-off frequency of a rectangular guide, hertz; 0 = TEM; "cutoff " */
  Uint scale_fit;             /* nonzero: the model is scaled by one real least-squares factor
                                 (focusing, alignment between the scans); "scale_fit " */
  Uint prune;                 /* nonzero: the fast searches skip candidates that provably cannot
                                 win (same winner, same errors); default 1; "prune " */
  /* The general model (model/gen_model.h): any of these set sends the run
   * through it; all clear keeps the transmission-only permittivity fit. */
  char reflection[SIM_PATH_MAX]; /* S11 file on the S21 file's grid, "" = none; "reflection ".
                                 A caller that passes S11 itself (fit_options_def::S11) puts
                                 any non-empty name here: it is only shown in messages */
  parm_sweep_def mu_real;     /* candidate permeability real parts; N = 0: mu = 1, not searched */
  parm_sweep_def mu_imag;     /* candidate permeability losses, positive; the model gets -mu_imag */
  Uint model;                 /* dispersion model of eps(f), 0 = piecewise-linear nodes */
  Uint n_layers;              /* known layers around the sample, 0 = a single slab */
  Uint weights;               /* nonzero: per-frequency noise weights of the error */
} sim_def;

#endif
