/* Fuzz target: slabconv's time-domain trace reader and the transform on
 * arbitrary bytes.  The first byte picks the time unit, the thickness and
 * an explicit band; the rest is the reference trace, and after the first
 * blank pair of lines ("\n\n\n") the sample trace (else the reference is its
 * own sample).  Whatever the bytes, a transfer function that is returned
 * has at least 2 finite, rising frequencies and finite values, and its
 * pulse timing (with a window over the middle half of the reference, and
 * the echo, when the first byte asks) is read without a fault. */
#include <math.h>
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "fuzz_common.h"
#include "tds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_init_once();
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const std::string text((const char*)data + 1, size - 1);
  const size_t cut = text.find("\n\n\n");
  const std::string ref = cut == std::string::npos ? text : text.substr(0, cut + 1);
  const std::string sam = cut == std::string::npos ? text : text.substr(cut + 3);
  if (!fuzz_write("r.txt", (const unsigned char*)ref.data(), ref.size()) ||
      !fuzz_write("s.txt", (const unsigned char*)sam.data(), sam.size()))
    return 0;

  static const char* const units[] = {"ps", "s", "um", "mm"};
  double sec = 0;
  if (!tds_unit_seconds(units[mode & 3], &sec)) abort();
  tds_options opt;
  if (mode & 4) opt.thickness = 1e-3;
  if (mode & 8) opt.fmin = 0.1e12, opt.fmax = 3e12;
  if (mode & 16) opt.baseline = 1 + (mode >> 5);

  tds_trace r, s;
  std::string err;
  if (!tds_read("r.txt", sec, &r, &err) || !tds_read("s.txt", sec, &s, &err)) return 0;
  if (!(mode & 16) && (mode & 32)) {
    const double span = r.t.back() - r.t[0];
    opt.window = true;
    opt.window_t0 = r.t[0] + 0.25 * span;
    opt.window_t1 = r.t[0] + 0.75 * span;
  }
  std::vector<double> f;
  std::vector<std::complex<double>> h;
  opt.echoes = (mode & 64) != 0;
  tds_timing_def timing;
  if (!tds_transfer(r, "r.txt", s, "s.txt", opt, &f, &h, &err, &timing)) return 0;
  if (f.size() < 2 || f.size() != h.size()) abort();
  for (size_t k = 0; k < f.size(); k++) {
    if (!isfinite(f[k]) || (k > 0 && !(f[k] > f[k - 1]))) abort();
    if (!isfinite(h[k].real()) || !isfinite(h[k].imag())) abort();
  }
  if (timing.d > 0 && !(timing.echo && timing.n > 1)) abort();
  return 0;
}
