/* Fuzz target: the parameter file reader, followed through the sweeps, the
 * run checks, the band builder and a tiny fit. */
#include <stddef.h>
#include <stdint.h>

#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_init_once();
  log_init(log_info);
  if (!fuzz_write("p.parm", data, size)) return 0;
  if (!sim_read("p.parm", &sim_parms)) return 0;
  log_init(sim_parms.log_level);
  if (!sim_fill_range(&sim_parms) || !sim_check_sweeps(&sim_parms)) return 0;
  if (sim_parms.Nf > 4096) return 0;
  /* Measured data for the grid: a plausible transmission on every point. */
  FILE* f = fopen("s.txt", "wb");
  if (!f) return 0;
  for (Uint i = 0; i < sim_parms.Nf; i++) fprintf(f, "%g %g\n", 0.6 - 0.0001 * i, -0.3 + 0.0002 * i);
  fclose(f);
  Cplx* S = sim_read_S("s.txt", &sim_parms);
  if (S) fuzz_fit(&sim_parms, S);
  return 0;
}
