/* eps: the fit driver and the permittivity output file.
 *
 * The driver fits the permittivity in two stages: the global fit (the one
 * constant candidate that best reproduces the whole fitted range), then
 * N_iter refinement passes over the band nodes, node by node, each search
 * seeing the nodes already moved.  Every search goes to one backend of the
 * search table (backend/search.h), chosen once per run; the driver selects
 * each winner by the one selection rule, logs the progress and the RMS
 * figures, and writes "eps_r.out" (and, with "table 1", the result table
 * "eps_r.csv" of intervals and quality flags, fit/eps_uncertainty.h).
 *
 * Permittivity convention: eps = eps' - j eps'', so a lossy material has a
 * negative imaginary part. */
#ifndef SLABFIT_EPS_H
#define SLABFIT_EPS_H

#include <stdio.h>

#include <string>
#include <vector>

#include "model/sim_def.h"

struct replace_set_def; /* platform/replace.h */

/* The selection rule over per-candidate errors: strictly smaller wins, the
 * lowest index on ties, starting from 3e38, so a NaN never wins. */
void eps_select(const Real* err, Uint N_total, Uint* best_idx_out, Real* best_err_out);

/* How a fit runs beyond its record. */
struct fit_options_def {
  /* The backend by name ("reference", "fast", "gpu"); null: the run's own,
   * "gpu" with "gpu 1", else "fast". */
  const char* backend = nullptr;
  /* Keep every search's per-candidate errors in the result. */
  bool keep_errors = false;
  /* The output file, replaced only once complete; null writes none. */
  const char* output = "eps_r.out";
  /* The result table, written after the output file when the record asks
   * for it ("table 1"); null writes none. */
  const char* table = "eps_r.csv";
  /* Logs the amplitude scale of "scale_fit 1" (and its warning); a sweep's
   * trial fits do not. */
  bool report_scale = true;
  /* Warns when the model does not describe the data at some nodes (with
   * or without an output file); a sweep's trial fits do not. */
  bool report_misfit = true;
  /* The basins of the searches' error landscapes (the ambiguous flag),
   * which need every candidate up to twice the winner's error; without
   * them a result's intervals and misfit are judged from the winners alone
   * and the flag is never set.  The program asks for them with "table 1",
   * the only place it shows the flag. */
  bool basins = true;
  /* With "d_sweep": the thickness profile (the final RMS error at every
   * sweep thickness, then the best thickness and its interval), written
   * after the output file and the table; null writes none. */
  const char* sweep_table = "d_sweep.csv";
  /* With "model NAME": the fitted parameters and their intervals, written
   * beside the output file; null writes none. */
  const char* model_table = "model.csv";
  /* Repeated scans: per frequency, the variance per real component of the
   * mean of the scans that S holds (Nf values), the noise of the
   * intervals; null for one scan. */
  const double* scan_var = nullptr;
  /* "weights 1": per frequency, the measured noise per real component
   * (Nf values; fit/weights.h), by whose variance each error term is
   * divided and which the intervals and the misfit flag take as the
   * noise; null without weights. */
  const double* sigma = nullptr;
  /* With sigma: the grid points over which one independent frequency's
   * noise spreads (a zero-padded transform's correlation); the whitened
   * intervals are at least that much wider in variance.  1: independent. */
  double sigma_corr_points = 1.0;
  /* Reflection data: the measured S11 (Nf values, on the S21 grid and
   * referred to the sample's front face) when the record names a
   * reflection file (sim_def::reflection); the program reads that file
   * and passes it here.  Null without reflection. */
  const Cplx* S11 = nullptr;
  /* With a mu sweep: the permeability output file (a path of its own, as
   * the table's; the default lies beside the default output), in the
   * output file's format and replaced in the same set; null writes none. */
  const char* mu_output = "mu_r.out";
};

/* One search of a fit, when the errors are kept. */
struct fit_search_def {
  Uint iter;           /* refinement iteration; fit_global for the global fit */
  Uint node;           /* the node searched (0 for the global fit) */
  Uint best_idx;       /* the winner */
  Real best_err;       /* and its error */
  std::vector<Real> err; /* every candidate's error */
};
constexpr Uint fit_global = 0xffffffffu;

/* The quality flags of a node, as bits of fit_node_quality_def::flags and
 * as the words of the result table's last column. */
enum : Uint {
  fit_flag_edge_real = 1,   /* eps' took the first or last value of its sweep */
  fit_flag_edge_loss = 2,   /* eps'' took the first or last value of its sweep */
  fit_flag_below_noise = 4, /* the measured S21 of its window is not above the noise */
  fit_flag_ambiguous = 8,   /* another, separate minimum lies within the interval's level */
  fit_flag_misfit = 16,     /* the residual is larger than the measurement's own noise explains */
  fit_flag_edge_mu_real = 32,  /* mu' took the first or last value of its sweep */
  fit_flag_edge_mu_loss = 64,  /* mu'' took the first or last value of its sweep */
  fit_flag_mu_undetermined = 128 /* the data do not determine mu (a thin or weakly magnetic
                                    sample, a reflection at the noise): its value is the grid's
                                    choice, not a measurement */
};

/* How sure a fit is of one node: the 68 % intervals of eps' and eps''
 * (loss positive, as the loss sweep holds it; a loss's lower bound is never
 * below 0), the least-squares values they are centred on (the grid winner
 * refined by one Gauss-Newton step), their standard uncertainties, how
 * well the model reproduces the node's window, and the flags. */
struct fit_node_quality_def {
  double eps_real_low, eps_real_high;
  double eps_loss_low, eps_loss_high;
  double eps_real_ls, eps_loss_ls;
  double eps_real_sigma, eps_loss_sigma;
  /* With a mu sweep, the same for mu' and mu'' (loss positive); 0 without. */
  double mu_real_low, mu_real_high;
  double mu_loss_low, mu_loss_high;
  double mu_real_ls, mu_loss_ls;
  double mu_real_sigma, mu_loss_sigma;
  double rms_percent;   /* RMS of S - model over the window, % of the measured RMS there */
  double noise_percent; /* the measurement's own noise (RMS of a point), same scale */
  Uint flags;
};

/* What a fit found. */
struct fit_result_def {
  std::vector<Cplx> eps;       /* the band.N node permittivities, as in "eps_r.out" */
  std::vector<Cplx> mu;        /* with a mu sweep: the band.N node permeabilities, as in
                                  "mu_r.out" (mu' - j mu''); empty without */
  Real rms_global = 0;         /* RMS misfit of the global fit, relative (the log shows 100 x) */
  std::vector<Real> rms_iter;  /* the same after each refinement iteration */
  std::vector<fit_search_def> searches; /* with keep_errors, in the order they ran */
  std::vector<fit_node_quality_def> nodes; /* band.N intervals and flags */
  double noise_sigma = 0;      /* noise per real component estimated from the final residual */
  double interval_sigma = 0;   /* the noise per real component the intervals use: the residual's
                                  correlation over frequency and repeated scans counted */
  /* "scale_fit 1": the final amplitude scale the model is multiplied by
   * (1 without the keyword). */
  Real amplitude_scale = 1;
  /* How much the last refinement iteration's re-estimate moved it (0
   * without the keyword). */
  Real amplitude_scale_move = 0;
  /* With "d_sweep": the best thickness, its 68 % interval, and every sweep
   * thickness with its final RMS figure (relative), in sweep order. */
  double thickness = 0, thickness_low = 0, thickness_high = 0;
  std::vector<double> sweep_d;
  std::vector<Real> sweep_rms;
  /* With "model NAME": the fitted parameters in the model's order and SI
   * units (model/dispersion.h names them), polished by least squares, and
   * their 68 % intervals; the grid winner they were polished from. */
  std::vector<double> model_params, model_low, model_high, model_grid;
  std::vector<std::string> model_names;
};

/* The misfit warning of a result whose nodes q carry the misfit flag, at
 * log_error, once (nothing when no node is flagged). */
void eps_log_misfit(const std::vector<fit_node_quality_def>& q);

/* The fit of the measured spectrum S (Nf values) on the record sim, whose
 * sweeps and band tables are filled.  Sets sim->df.  Returns nonzero when
 * the fit completed (and, with an output file, the file was written), with
 * *res filled when res is not null; otherwise it has logged one message and
 * released every buffer it obtained. */
Bool eps_fit_run(sim_def* sim, const Cplx* S, const fit_options_def* opt, fit_result_def* res);

/* The program's fit: the run's own backend, "eps_r.out" written. */
Bool eps_fit(sim_def* sim, const Cplx* S);

/* Writes band.N lines "%le %le\n" (real part, imaginary part) to fname,
 * replacing an earlier file only once the new one is complete.  Returns 0
 * after one message when the file cannot be created or written.  With a
 * set, the file is written and synced as one of the set's files, and put
 * in place with the others by eps_commit_files; on failure the set is
 * given up (every earlier file stays as it was). */
Bool eps_write_eps(const sim_def* sim, const char* fname, const Cplx* eps_r,
                   replace_set_def* set = nullptr);

/* The values of one node's row of the result table: eps' and eps''
 * (positive for a lossy material) with their 68 % intervals, from the
 * fitted value eps and its quality q.  With the coaxial air-gap correction
 * they are the bulk material's: the fitted value through the gap map, and
 * each interval's ends through the same map (the other component at the
 * fitted value), ordered. */
struct eps_table_row_def {
  double eps_real, eps_loss;
  double real_low, real_high, loss_low, loss_high;
};
eps_table_row_def eps_table_row(const sim_def* sim, Cplx eps, const fit_node_quality_def& q);

/* The result table: its header line (with a sweep's thickness, followed by
 * eps_table_thickness_header), then one line per node (frequency, eps',
 * eps'', tan delta, the two intervals, the quality words, the RMS misfit in
 * per cent of the measured RMS of the node's window; with thickness, a
 * sweep's best thickness, low and high bound, the same on every row),
 * written and replaced as eps_write_eps does. */
constexpr const char* eps_table_header =
    "frequency_hz,eps_real,eps_loss,tan_delta,eps_real_low,eps_real_high,eps_loss_low,"
    "eps_loss_high,quality,rms_percent";
constexpr const char* eps_table_thickness_header = ",thickness_m,thickness_low_m,thickness_high_m";
/* With mu (mu_r: the band.N node permeabilities, or null) the columns
 * eps_table_mu_header follow eps_loss_high: mu', mu'' (positive) and their
 * intervals. */
constexpr const char* eps_table_mu_header = "mu_real,mu_loss,mu_real_low,mu_real_high,mu_loss_low,mu_loss_high";
Bool eps_write_table(const sim_def* sim, const char* fname, const Cplx* eps_r,
                     const fit_node_quality_def* q, const double* thickness = nullptr,
                     replace_set_def* set = nullptr, const Cplx* mu_r = nullptr);

/* The thickness profile of a sweep: the header line eps_sweep_header, then
 * one line "%.9g,%.9g\n" per sweep thickness (d in metres, its final RMS
 * error in per cent), written and replaced as eps_write_eps does (the best
 * thickness is in the log and in the result table). */
constexpr const char* eps_sweep_header = "d_m,rms_percent";
Bool eps_write_sweep(const char* fname, const std::vector<double>& d, const std::vector<Real>& rms,
                     replace_set_def* set = nullptr);

/* The directory that every result file of the program's runs goes into
 * (eps_r.out, eps_r.csv, d_sweep.csv and the rest): each relative file name
 * that the writers here are given is taken inside dir.  Null or "" is the
 * working directory (the default); the caller checks that dir exists. */
void eps_set_output_dir(const char* dir);
/* fname inside that directory (fname itself for an absolute name or no
 * directory); the returned name lives as long as the process. */
const char* eps_output_name(const char* fname);

/* The words of a node's flags joined by ';' ("" for none) into buf. */
void eps_flag_words(Uint flags, char* buf, size_t len);

/* Replaces the file fname by the text that write_body(fp, ctx) writes,
 * only once it is complete (written beside it, checked, synced, renamed);
 * write_body returns 0 when a write failed.  Returns 0 after one message
 * naming fname when the file cannot be created or written; an earlier file
 * then stays as it was. */
Bool eps_replace_file(const char* fname, Bool (*write_body)(FILE* fp, const void* ctx),
                      const void* ctx);

/* Puts every file of the set in place together (platform/replace.h).
 * Returns 0 after the one message of the file that failed; the files not
 * yet renamed then stay as they were. */
Bool eps_commit_files(replace_set_def* set);

#endif
