/* api_client: the library's run with every result kept (node values, RMS
 * figures, each search's per-candidate errors) and "eps_r.out" written, as
 * a program of its own, so that the allocation sweep reaches the result's
 * containers too.  Usage: api_client parm_file s_parm_file; status 0 when
 * the run completed, 1 when it failed. */
#include "api/slabfit.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  log_init(log_info);
  slabfit_options opt;
  opt.keep_errors = true;
  slabfit_result res;
  if (!slabfit_run(argv[1], argv[2], &opt, &res)) return 1;
  /* Every search kept: the global fit and one per node and iteration. */
  return res.searches.size() == 1 + res.eps.size() * res.rms_iter.size() ? 0 : 3;
}
