/* Fuzz target: the measured-data reader on arbitrary bytes, followed
 * through the band builder and a tiny fit.  The first byte picks the mode
 * and the spreading, so GPU mode on the host emulation is covered too. */
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_init_once();
  static const char parms[] =
      "d 0.01\nD 0.3\nord 3\neps_real 1 9 4 0\neps_imag 0.001 1 3 1\n"
      "f 1e9 3e9 16\nband 1e9 3e9 4 0\niter 1\nthreads 2\nlog 3\n";
  if (!fuzz_write("p.parm", (const unsigned char*)parms, sizeof(parms) - 1)) return 0;
  log_init(log_info);
  if (!sim_read("p.parm", &sim_parms)) abort(); /* the fixed file must pass */
  if (size > 0) {
    sim_parms.use_gpu = data[0] & 1;
    sim_parms.spread_type = (data[0] >> 1) % 3;
    data++;
    size--;
  }
  log_init(sim_parms.log_level);
  if (!sim_fill_range(&sim_parms) || !sim_check_sweeps(&sim_parms)) abort();
  if (!fuzz_write("s.txt", data, size)) return 0;
  Uint scans = 1;
  double* scan_var = NULL;
  Cplx* S = sim_read_S_scans("s.txt", &sim_parms, &scans, &scan_var);
  free(scan_var);
  if (S) fuzz_fit(&sim_parms, S);
  return 0;
}
