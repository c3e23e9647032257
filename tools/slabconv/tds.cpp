/* tds: terahertz time-domain traces to a transfer function (see tds.h). */
#include "tds.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <fstream>

namespace {

typedef std::complex<double> C;
const double kTwoPi = 6.283185307179586;
const double kC0 = 2.998e8;        /* the slab model's speed of light, m/s */
const double kCStage = 299792458;  /* the delay stage's conversion, m/s */

std::string fmt(const char* f, double v) {
  char b[64];
  snprintf(b, sizeof b, f, v);
  return b;
}

/* A number starts here: a digit, or a sign or point followed by one (so
 * that headers such as "Info" or "-- comment" are not read as numbers). */
bool starts_number(const char* p) {
  if (*p == '+' || *p == '-') p++;
  if (*p == '.') p++;
  return *p >= '0' && *p <= '9';
}

/* Reads one number at *p, then skips blanks and one separator. */
bool take_number(const char** p, double* v) {
  while (**p == ' ' || **p == '\t') (*p)++;
  if (!starts_number(*p)) return false;
  char* end = nullptr;
  errno = 0;
  *v = strtod(*p, &end);
  if (end == *p || (errno == ERANGE && std::fabs(*v) > 1) || !std::isfinite(*v)) return false;
  if (*end && *end != ' ' && *end != '\t' && *end != ',' && *end != ';' && *end != '\r') return false;
  *p = end;
  while (**p == ' ' || **p == '\t' || **p == '\r') (*p)++;
  if (**p == ',' || **p == ';') (*p)++;
  return true;
}

}  // namespace

bool tds_unit_seconds(const std::string& unit, double* seconds) {
  if (unit == "ps") *seconds = 1e-12;
  else if (unit == "s") *seconds = 1.0;
  else if (unit == "um") *seconds = 2e-6 / kCStage;
  else if (unit == "mm") *seconds = 2e-3 / kCStage;
  else return false;
  return true;
}

bool tds_read(const std::string& path, double seconds_per_unit, tds_trace* out, std::string* err) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *err = "Unable to open the trace file '" + path + "'.";
    return false;
  }
  out->t.clear();
  out->e.clear();
  out->line.clear();
  std::string s;
  int ln = 0;
  while (std::getline(in, s)) {
    ln++;
    const char* p = s.c_str();
    while (*p == ' ' || *p == '\t') p++;
    if (!starts_number(p)) continue;
    const std::string where = "line " + std::to_string(ln) + " of '" + path + "'";
    double t, e;
    if (!take_number(&p, &t) || !take_number(&p, &e)) {
      *err = "The trace " + where + " does not start with two finite numbers (the time and the field).";
      return false;
    }
    t *= seconds_per_unit;
    if (!out->t.empty() && !(t > out->t.back())) {
      *err = "The times of the trace do not rise at " + where + ".";
      return false;
    }
    out->t.push_back(t);
    out->e.push_back(e);
    out->line.push_back(ln);
  }
  if (in.bad()) {
    *err = "Unable to read the trace file '" + path + "'.";
    return false;
  }
  const size_t n = out->t.size();
  if (n < 2) {
    *err = "The trace file '" + path + "' holds " + std::to_string(n) + " point" + (n == 1 ? "" : "s") +
           "; a trace needs at least 2.";
    return false;
  }
  const double step = (out->t[n - 1] - out->t[0]) / (double)(n - 1);
  for (size_t k = 1; k < n; k++) {
    const double d = out->t[k] - out->t[k - 1];
    if (std::fabs(d - step) > 1e-3 * step) {
      *err = "The time step of the trace is not uniform at line " + std::to_string(out->line[k]) + " of '" +
             path + "': " + fmt("%.6g", d) + " s against the mean step " + fmt("%.6g", step) +
             " s (0.1 % allowed).";
      return false;
    }
  }
  return true;
}

void tds_fft(std::vector<C>* x) {
  std::vector<C>& a = *x;
  const size_t n = a.size();
  for (size_t i = 1, j = 0; i < n; i++) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  /* Twiddles computed directly for each index, not by repeated
   * multiplication, so the rounding does not grow with the length. */
  std::vector<C> w(n / 2);
  for (size_t k = 0; k < n / 2; k++) w[k] = std::polar(1.0, -kTwoPi * (double)k / (double)n);
  for (size_t len = 2; len <= n; len <<= 1) {
    const size_t half = len / 2, stride = n / len;
    for (size_t i = 0; i < n; i += len)
      for (size_t k = 0; k < half; k++) {
        const C u = a[i + k], v = a[i + k + half] * w[k * stride];
        a[i + k] = u + v;
        a[i + k + half] = u - v;
      }
  }
}

bool tds_transfer(const tds_trace& ref, const std::string& ref_path, const tds_trace& sam,
                  const std::string& sam_path, const tds_options& opt, std::vector<double>* f,
                  std::vector<C>* h, std::string* err) {
  const size_t nr = ref.t.size(), ns = sam.t.size();
  const double dr = (ref.t[nr - 1] - ref.t[0]) / (double)(nr - 1);
  const double ds = (sam.t[ns - 1] - sam.t[0]) / (double)(ns - 1);
  if (std::fabs(ds - dr) > 1e-3 * dr) {
    *err = "The traces have different time steps: " + fmt("%.6g", dr) + " s in '" + ref_path + "', " +
           fmt("%.6g", ds) + " s in '" + sam_path + "' (0.1 % allowed).";
    return false;
  }
  size_t n = 1;
  while (n < 4 * std::max(nr, ns)) n <<= 1;
  auto spectrum = [&](const tds_trace& tr, const std::string& path, std::vector<C>* out) {
    const size_t m = tr.t.size();
    const size_t k = opt.baseline > 0 ? (size_t)opt.baseline : std::max<size_t>(5, m / 100);
    if (k > m) {
      *err = "The baseline of " + std::to_string(k) + " points is longer than the trace '" + path + "' (" +
             std::to_string(m) + " points).";
      return false;
    }
    double mean = 0;
    for (size_t i = 0; i < k; i++) mean += tr.e[i];
    mean /= (double)k;
    out->assign(n, C(0, 0));
    for (size_t i = 0; i < m; i++) (*out)[i] = C(tr.e[i] - mean, 0);
    tds_fft(out);
    return true;
  };
  std::vector<C> er, es;
  if (!spectrum(ref, ref_path, &er) || !spectrum(sam, sam_path, &es)) return false;
  const double df = 1.0 / ((double)n * dr);
  const size_t last = n / 2;
  size_t k0, k1;
  if (opt.fmin >= 0 || opt.fmax >= 0) {
    const double lo = opt.fmin >= 0 ? opt.fmin : 0, hi = opt.fmax >= 0 ? opt.fmax : (double)last * df;
    k0 = (size_t)std::max(0.0, std::ceil(lo / df - 1e-9));
    k1 = hi / df + 1e-9 >= (double)last ? last : (size_t)std::floor(hi / df + 1e-9);
    if (k0 > k1 || k1 - k0 + 1 < 2) {
      *err = "The band " + fmt("%.6g", lo) + " to " + fmt("%.6g", hi) + " Hz holds fewer than 2 frequencies of the "
             "FFT grid (step " + fmt("%.6g", df) + " Hz, up to " + fmt("%.6g", (double)last * df) + " Hz).";
      return false;
    }
  } else {
    size_t peak = 1;
    for (size_t k = 1; k <= last; k++)
      if (std::abs(er[k]) > std::abs(er[peak])) peak = k;
    const double floor_ = std::abs(er[peak]) * 0.01; /* 40 dB below the peak */
    k0 = k1 = peak;
    while (k0 > 1 && std::abs(er[k0 - 1]) >= floor_) k0--;
    while (k1 < last && std::abs(er[k1 + 1]) >= floor_) k1++;
    if (k1 - k0 + 1 < 2) {
      *err = "The reference spectrum of '" + ref_path + "' stays within 40 dB of its peak at " +
             fmt("%.6g", (double)peak * df) + " Hz on fewer than 2 frequencies; give the band with --fmin and --fmax.";
      return false;
    }
  }
  f->clear();
  h->clear();
  for (size_t k = k0; k <= k1; k++) {
    const double fk = (double)k * df;
    if (std::abs(er[k]) == 0) {
      *err = "The reference spectrum of '" + ref_path + "' is zero at " + fmt("%.10g", fk) +
             " Hz: nothing to divide by.";
      return false;
    }
    const C a = er[k] * std::polar(1.0, -kTwoPi * fk * ref.t[0]);
    const C b = es[k] * std::polar(1.0, -kTwoPi * fk * sam.t[0]);
    C v = b / a;
    if (opt.thickness >= 0) v *= std::polar(1.0, -kTwoPi * fk * opt.thickness / kC0);
    f->push_back(fk);
    h->push_back(v);
  }
  return true;
}
