/* gen_aux: the run's data beyond the record (S11, the noise weights, a
 * stack's known layers) as the general model's searches, intervals,
 * polish and error curve read them. */
#ifndef SLABFIT_GEN_AUX_H
#define SLABFIT_GEN_AUX_H

#include <vector>

#include "fit/eps.h"
#include "model/medium.h"
#include "model/sim_def.h"
#include "model/stack.h"

/* The run's data beyond the record, on the host, for the searches and the
 * double-precision twin (the intervals, the polish, the sweep's error
 * curve): S11, the noise weights of "weights 1" formed into *weight, and,
 * with "layer" lines, the stack's known layers formed into *st at the
 * model's frequencies (sim->df set) and the record's thickness; *st and
 * *weight must outlive *aux.  Returns 0 after one
 * message. */
Bool gen_host_aux(const sim_def* sim, const fit_options_def* opt, stack_host_def* st, std::vector<Real>* weight,
                  gen_aux_host* aux);

#endif
