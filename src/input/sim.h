/* sim: everything that fills the run definition record (model/sim_def.h):
 * the parameter sweeps, the parameter file reader, the measured-data reader
 * and the band tables.
 *
 * The CLI keeps its run in the one global record sim_parms; every function
 * here takes the record it fills, so nothing else depends on it being
 * global. */
#ifndef SLABFIT_SIM_H
#define SLABFIT_SIM_H

#include "model/sim_def.h"

/* The one run record; static storage (about 3 MB), never on a stack. */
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

/* Writes at log_error one warning for each likely mistake of a valid
 * record: a loss sweep with a negative end (a gain), a thickness of half a
 * metre or more (a length not in metres).  The run goes on as before. */
void sim_warn_mistakes(const sim_def* sim);

/* The combinations that the general model (reflection, mu, ...) does not
 * support, refused with one message naming both keywords; returns 0 then.
 * sim_read calls it; a caller that sets the record's fields itself is
 * checked by the fit. */
Bool sim_check_general(const sim_def* sim);

/* Checks the limits that need the filled sweeps (band node count, candidate
 * count, and with "coax_gap " every eps_real value below the gaps' pole).
 * Returns 0 after one message. */
Bool sim_check_sweeps(const sim_def* sim);

/* Reads sim->Nf complex values ("%le %le" pairs) from fname into a buffer
 * from mallocHost in the mode sim->use_gpu.  Returns null after one message
 * when the file cannot be opened, the buffer cannot be obtained, fewer pairs
 * can be read or a value is not a finite number; nothing is left open or
 * allocated then.  A regular file that holds more pairs gets one warning
 * at log_error (only the first sim->Nf are read).  The caller releases the buffer with freeHost. */
Cplx* sim_read_S(const char* fname, const sim_def* sim);

/* The same for a file that may hold K >= 2 scans of the same grid side by
 * side, one line per frequency with 2K numbers (re im re im ...), K decided
 * by the first non-blank line; every line must then hold as many.  The
 * buffer holds the scans' mean; *n_scans gets K, and *scan_var (when
 * scan_var is not null and K > 1; else null) a malloc'd array of Nf
 * variances of that mean per real component, which the caller frees.  One
 * scan reads as sim_read_S does.  Returns null after one message, the
 * line named, when a line holds another count. */
Cplx* sim_read_S_scans(const char* fname, const sim_def* sim, Uint* n_scans, double** scan_var);

/* Builds the band interval index ranges and per-frequency interpolation
 * weights.  Returns 0 after one message when a band interval reaches outside
 * the measured grid, two coinciding nodes enclose a grid point, or a node's
 * adjacent intervals hold no grid point. */
Bool sim_fill_bands(sim_def* sim);

#endif
