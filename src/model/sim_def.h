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

#include "model/dispersion.h"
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
/* Layers of a known-layer stack ("layer " lines), the sample included:
 * films, substrates, windows and cells have a handful. */
#define SIM_LAYER_MAX 16

/* What a "layer " line describes. */
typedef enum {
  layer_const = 0,            /* known, constant eps: "layer T EPS_REAL EPS_LOSS" */
  layer_file = 1,             /* known, eps(f) from a file: "layer T file NAME" */
  layer_sample = 2            /* the unknown layer: "layer sample" */
} layer_kind_enum;

typedef struct {
  Uint kind;                  /* layer_kind_enum */
  Real t;                     /* thickness, metres; the sample's is the record's d */
  Real eps_real;              /* layer_const: eps' */
  Real eps_loss;              /* layer_const: eps'', positive for a lossy layer */
  Uint echoes;                /* round trips summed inside the layer, 0 .. SIM_ORD_MAX;
                                 the record's ord unless the line gives its own */
  char file[SIM_PATH_MAX];    /* layer_file: "frequency_hz eps_real eps_loss" lines */
} layer_def;

typedef struct {
  Real start;                 /* first value */
  Real stop;                  /* value at index N - 1, up to rounding */
  Uint N;                     /* number of values, at most SIM_SWEEP_MAX */
  Uint is_log;                /* 0 equal steps, nonzero equal ratios */
  Real vals[SIM_SWEEP_MAX];   /* the first N are meaningful */
} parm_sweep_def;

/* One parameter of a dispersion model ("model_NAME start stop N log"):
 * the sweep's syntax and values, with a capacity fit for a few hundred. */
typedef struct {
  Real start;                 /* first value, in the parameter's SI unit */
  Real stop;                  /* value at index N - 1, up to rounding */
  Uint N;                     /* number of values, 1 .. DISP_SWEEP_MAX */
  Uint is_log;                /* 0 equal steps, nonzero equal ratios */
  Real vals[DISP_SWEEP_MAX];  /* the first N are meaningful */
} model_sweep_def;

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
  Uint model;                 /* dispersion model fitted in place of the band nodes
                                 (model/dispersion.h), 0 = the nodes; "model " */
  model_sweep_def model_p[DISP_PARAM_MAX]; /* the model's parameter sweeps, in its
                                 table's order; "model_NAME " */
  Uint weights;               /* nonzero: each frequency's error is weighted by 1/sigma^2 of its
                                 measured noise; "weights " */
  Uint n_layers;              /* "layer " lines, 0 = the single slab in air; at most SIM_LAYER_MAX */
  Uint sample_layer;          /* index of the "layer sample" line among them */
  Uint stack_ref;             /* 1: data relative to the stack with the sample replaced by air
                                 (default); 0: relative to the empty path; "stack_ref " */
  layer_def layers[SIM_LAYER_MAX]; /* from the source side, in the file's order */
} sim_def;

#endif
