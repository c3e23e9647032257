/* gen_aux: the run's host data beyond the record (see gen_aux.h). */
#include "fit/gen_aux.h"

#include <new>

#include "fit/weights.h"
#include "platform/log.h"

namespace {

/* A stack's known layers at the record's grid (sim->df set) and
 * thickness, formed once per fit (the reference depends on the sample's
 * thickness, so a sweep forms it at each); nothing without "layer" lines.
 * Returns 0 after one message. */
Bool stack_of(const sim_def* sim, stack_host_def* st) { return !sim->n_layers || stack_prepare(sim, st); }

}  // namespace

Bool gen_host_aux(const sim_def* sim, const fit_options_def* opt, stack_host_def* st, std::vector<Real>* weight,
                  gen_aux_host* aux) {
  if (!stack_of(sim, st)) return 0;
  /* The noise weights of "weights 1", one per frequency. */
  try {
    fit_weight_vector(sim, opt, weight);
  } catch (const std::bad_alloc&) {
    log_printf(log_error, "Unable to allocate space for fitted S-parameters.\n");
    return 0;
  }
  if (sim->weights && weight->empty()) {
    log_printf(log_error, "Weights need the noise of the data (sigma), which the fit was not given.\n");
    return 0;
  }
  aux->S11 = opt->S11;
  aux->weight = weight->empty() ? nullptr : weight->data();
  aux->stack = sim->n_layers && !st->freq.empty() ? st->freq.data() : nullptr;
  aux->stack_host = sim->n_layers ? st : nullptr;
  return 1;
}
