/* Fuzz target: slabconv's reader of two-port column tables (--table) on
 * arbitrary bytes.  Whatever the bytes, a table that is taken has a port
 * count from 1 to ts_max_ports, at least one frequency, finite frequencies
 * that rise strictly, a full matrix of finite values for every one of them,
 * and a mark for each entry, of which at least one is set. */
#include <math.h>
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "fuzz_common.h"
#include "touchstone.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_init_once();
  if (!fuzz_write("t.txt", data, size)) return 0;
  ts_def ts;
  std::string err;
  if (!ts_read_table("t.txt", &ts, &err)) {
    if (err.empty()) abort(); /* a refusal always says why */
    return 0;
  }
  const size_t n = (size_t)ts.ports;
  if (ts.ports < 1 || ts.ports > ts_max_ports || ts.points() < 1) abort();
  if (ts.s.size() != ts.points() * n * n || ts.given.size() != n * n) abort();
  bool any = false;
  for (bool g : ts.given) any = any || g;
  if (!any) abort();
  for (size_t k = 0; k < ts.points(); k++) {
    if (!isfinite(ts.freq_hz[k]) || ts.freq_hz[k] < 0 || (k > 0 && !(ts.freq_hz[k] > ts.freq_hz[k - 1]))) abort();
    for (size_t e = 0; e < n * n; e++)
      if (!isfinite(ts.s[k * n * n + e].real()) || !isfinite(ts.s[k * n * n + e].imag())) abort();
  }
  return 0;
}
