/* slabfit: the library.  A run definition in, a result out.
 *
 * The program, the companion tools, the benchmark and the tests reach the
 * core through this header:
 *
 *   sim_def def;                                 the run definition record
 *   slabfit_define("run.parm", &def);            read, sweeps filled, checked
 *   Cplx* S = sim_read_S("s21.txt", &def);       the measured spectrum
 *   slabfit_prepare(&def);                       band tables, frequency step
 *   slabfit_result r;
 *   slabfit_fit(&def, S, &opts, &r);             node values, RMS figures,
 *                                                and with opts.keep_errors
 *                                                every search's errors
 *   freeHost(S, def.use_gpu);
 *
 * Every function logs one message and returns 0 (or null) when it fails.
 * The record is about 3 MB: give it static or heap storage.
 *
 * A fit under way is stopped by cancel_request() (platform/cancel.h) from
 * another thread or a signal handler: it then fails with "The fit was
 * cancelled.\n" and writes nothing.  The caller clears the flag
 * (cancel_clear) before its next fit. */
#ifndef SLABFIT_API_H
#define SLABFIT_API_H

#include "fit/eps.h"
#include "input/sim.h"
#include "model/sim_def.h"
#include "platform/cancel.h"
#include "platform/mem.h"

typedef fit_options_def slabfit_options;
typedef fit_result_def slabfit_result;
typedef fit_search_def slabfit_search;

/* Reads the parameter file into *def as a run does: the file read, its
 * report level in force, the sweeps filled and their limits checked, the
 * warnings of likely mistakes written (sim_warn_mistakes). */
Bool slabfit_define(const char* parm_file, sim_def* def);

/* Builds the band tables and sets the frequency step, once the definition
 * is final. */
Bool slabfit_prepare(sim_def* def);

/* The fit of the measured spectrum S (Nf values) on a prepared definition;
 * opt may be null (the run's own backend, "eps_r.out" written) and so may
 * res. */
Bool slabfit_fit(sim_def* def, const Cplx* S, const slabfit_options* opt, slabfit_result* res);

/* The modelled S21 (S_out, Nf values) of a material given at the band
 * nodes (n_nodes = band.N values, linear between them, the nearest node's
 * value outside the fitted range) or by one constant value (n_nodes = 1),
 * on a prepared definition.  With "layer" lines, the stack's data as a fit
 * reads them: relative to the stack's reference ("stack_ref"), the sample
 * layer taking the material.  Returns 0 after one message when memory or a
 * layer's eps(f) file cannot be had. */
Bool slabfit_simulate(const sim_def* def, const Cplx* node_eps, Uint n_nodes, Cplx* S_out);

/* The whole run of the program: read, announce, read the data, build the
 * bands, fit, write "eps_r.out".  Returns nonzero when the fit completed
 * and the file was written.  Keeps its run in the record sim_parms. */
Bool sim_run(const char* parm_file, const char* s_parm_file);

/* The same run with fit options (opt and res may be null): what the
 * program does, with another backend, the errors kept, or no file. */
Bool slabfit_run(const char* parm_file, const char* s_parm_file, const slabfit_options* opt,
                 slabfit_result* res);

#endif
