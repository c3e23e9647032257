/* tds: terahertz time-domain traces to a transfer function (see tds.h). */
#include "tds.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>

#include "platform/input_file.h"

namespace {

typedef std::complex<double> C;
const double kTwoPi = 6.283185307179586;
const double kC0 = 2.998e8;        /* the slab model's speed of light, m/s */
const double kCStage = 299792458;  /* the delay stage's conversion, m/s */
/* A trace is a few thousand lines, a few megabytes with every column a
 * lab program writes; far more than that is not a trace (and /dev/zero
 * would otherwise be read until the memory runs out). */
const size_t tds_file_max = (size_t)256 << 20;
/* Points of one trace: the transform pads to 4 times the next power of
 * two, 16 bytes a point, for both traces; 256 MiB of short lines would
 * ask for some 17 GB.  A real trace has thousands of points, a long scan
 * a few hundred thousand. */
const size_t tds_points_max = (size_t)1 << 22;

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

/* "inf", "infinity" or "nan" (any case, with a sign, "nan(...)"), as strtod
 * reads them, as a whole word: what a program prints for a number that is
 * not finite.  A header word such as "Info" is not one. */
bool non_finite_word(const char* p) {
  if (*p == '+' || *p == '-') p++;
  char* end = nullptr;
  const double v = strtod(p, &end);
  if (end == p || std::isfinite(v) || (*p != 'i' && *p != 'I' && *p != 'n' && *p != 'N')) return false;
  return *end == '\0' || *end == ' ' || *end == '\t' || *end == ',' || *end == ';' || *end == '\r';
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
  FILE* fp = input_open(path.c_str());
  if (!fp) {
    const char* why = strerror(errno);
    *err = "Unable to open the trace file '" + path + "'.\nReason: " + why + ".";
    return false;
  }
  std::string text;
  const input_read_status got = input_read_all(fp, tds_file_max, &text);
  fclose(fp);
  if (got == input_read_too_long) {
    *err = "The trace file '" + path + "' is larger than " + std::to_string(tds_file_max >> 20) + " MiB.";
    return false;
  }
  if (got == input_read_failed) {
    *err = "Unable to read the trace file '" + path + "'.";
    return false;
  }
  out->t.clear();
  out->e.clear();
  out->line.clear();
  std::string s;
  size_t pos = 0;
  int ln = 0;
  while (input_next_line(text, &pos, &s)) {
    ln++;
    const char* p = s.c_str();
    while (*p == ' ' || *p == '\t') p++;
    const std::string where = "line " + std::to_string(ln) + " of '" + path + "'";
    if (!starts_number(p)) {
      /* "inf" or "nan" where the time belongs is a broken point, not a
       * header: skipping it would close the gap in the times unseen. */
      if (!non_finite_word(p)) continue;
      *err = "The trace " + where + " does not start with two finite numbers (the time and the field).";
      return false;
    }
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
    /* Two finite times can be further apart than a double holds. */
    if (!out->t.empty() && !std::isfinite(t - out->t.back())) {
      *err = "The time step of the trace is not a finite number at " + where + ".";
      return false;
    }
    if (out->t.size() == tds_points_max) {
      *err = "The trace file '" + path + "' holds more than " + std::to_string(tds_points_max) + " points.";
      return false;
    }
    out->t.push_back(t);
    out->e.push_back(e);
    out->line.push_back(ln);
  }
  return tds_check_times(out, "The trace file '" + path + "'", "'" + path + "'", "line", err);
}

bool tds_check_times(const tds_trace* out, const std::string& what, const std::string& quoted,
                     const std::string& point_word, std::string* err) {
  const size_t n = out->t.size();
  if (n < 2) {
    *err = what + " holds " + std::to_string(n) + " point" + (n == 1 ? "" : "s") +
           "; a trace needs at least 2.";
    return false;
  }
  const double step = (out->t[n - 1] - out->t[0]) / (double)(n - 1);
  /* The FFT grid's step is 1/(N step): a step so small (times in ps
   * scaled to 1e-300, say) gives infinite frequencies. */
  if (!std::isfinite(step)) {
    *err = "The times of " + quoted + " span more than a number holds.";
    return false;
  }
  if (!std::isfinite(1.0 / step)) {
    *err = "The time step of " + quoted + " (" + fmt("%.6g", step) +
           " s) is too small for a frequency grid (check --time-unit).";
    return false;
  }
  for (size_t k = 1; k < n; k++) {
    const double d = out->t[k] - out->t[k - 1];
    if (std::fabs(d - step) > 1e-3 * step) {
      *err = "The time step of the trace is not uniform at " + point_word + " " + std::to_string(out->line[k]) +
             " of " + quoted + ": " + fmt("%.6g", d) + " s against the mean step " + fmt("%.6g", step) +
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

namespace {

/* Both traces zero padded to the next power of two at least 4 times the
 * longer one. */
size_t padded_length(size_t nr, size_t ns) {
  size_t n = 1;
  while (n < 4 * std::max(nr, ns)) n <<= 1;
  return n;
}

double mean_step(const tds_trace& tr) { return (tr.t.back() - tr.t[0]) / (double)(tr.t.size() - 1); }

bool same_steps(const tds_trace& ref, const std::string& ref_path, const tds_trace& sam,
                const std::string& sam_path, std::string* err) {
  const double dr = mean_step(ref), ds = mean_step(sam);
  if (std::fabs(ds - dr) > 1e-3 * dr) {
    *err = "The traces have different time steps: " + fmt("%.6g", dr) + " s in '" + ref_path + "', " +
           fmt("%.6g", ds) + " s in '" + sam_path + "' (0.1 % allowed).";
    return false;
  }
  return true;
}

/* The trace's spectrum on n points: the mean of its first K points taken
 * off, the time window applied, zero padded.  *noise (when asked) is the
 * standard deviation of those K points about their mean, the field's noise
 * before the pulse. */
bool trace_spectrum(const tds_trace& tr, const std::string& path, const tds_options& opt, size_t n,
                    std::vector<C>* out, double* noise, std::string* err, double* weight = nullptr) {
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
  if (noise) {
    double v = 0;
    for (size_t i = 0; i < k; i++) v += (tr.e[i] - mean) * (tr.e[i] - mean);
    *noise = k > 1 ? std::sqrt(v / (double)(k - 1)) : 0;
  }
  out->assign(n, C(0, 0));
  if (!opt.window) {
    for (size_t i = 0; i < m; i++) (*out)[i] = C(tr.e[i] - mean, 0);
    if (weight) *weight = (double)m;
  } else {
    /* The window's first and last index; the times rise. */
    const size_t i0 = (size_t)(std::lower_bound(tr.t.begin(), tr.t.end(), opt.window_t0) - tr.t.begin());
    const size_t i1 = (size_t)(std::upper_bound(tr.t.begin(), tr.t.end(), opt.window_t1) - tr.t.begin());
    const size_t count = i1 > i0 ? i1 - i0 : 0;
    if (count < 2) {
      const double u = opt.unit_seconds;
      *err = "The window " + fmt("%.6g", opt.window_t0 / u) + " to " + fmt("%.6g", opt.window_t1 / u) + " " +
             opt.unit + " holds " + std::to_string(count) + " point" + (count == 1 ? "" : "s") + " of the trace '" +
             path + "' (" + fmt("%.6g", tr.t[0] / u) + " to " + fmt("%.6g", tr.t[m - 1] / u) + " " + opt.unit +
             "); it needs at least 2.";
      return false;
    }
    /* A raised-cosine edge of w points at each end, none of weight 0 or
     * 1: a hard cut would add the field's step there to every frequency. */
    const size_t w = std::min<size_t>(tds_taper_points, count / 4);
    double gg = 0;
    for (size_t i = i0; i < i1; i++) {
      const size_t edge = std::min(i - i0, i1 - 1 - i);
      const double g = edge < w ? 0.5 * (1 - std::cos(kTwoPi * 0.5 * (double)(edge + 1) / (double)(w + 1))) : 1.0;
      (*out)[i] = C((tr.e[i] - mean) * g, 0);
      gg += g * g;
    }
    if (weight) *weight = gg;
  }
  tds_fft(out);
  return true;
}

/* The peak of three neighbouring values y0 <= y1 >= y2, in samples from
 * the middle one: the vertex of the parabola through them (0 on a flat
 * top). */
double vertex(double y0, double y1, double y2) {
  const double curv = y0 - 2 * y1 + y2;
  return curv < 0 ? 0.5 * (y0 - y2) / curv : 0.0;
}

/* The inverse transform of *x, real part: the circular correlation whose
 * spectrum *x is.  *x is released (a long trace's spectra take hundreds of
 * megabytes). */
std::vector<double> correlation(std::vector<C>* x) {
  for (C& v : *x) v = std::conj(v);
  tds_fft(x);
  std::vector<double> r(x->size());
  for (size_t j = 0; j < x->size(); j++) r[j] = (*x)[j].real() / (double)x->size();
  std::vector<C>().swap(*x);
  return r;
}

/* The timing of the pair from its padded spectra er and es (n points,
 * both used up), with the baseline noise of each trace; the echo is
 * sought only when asked (it needs the reference's autocorrelation, one
 * more transform). */
void time_pair(const tds_trace& ref, const tds_trace& sam, std::vector<C>* er, std::vector<C>* es,
               double noise_r, double noise_s, bool echoes, tds_timing_def* out) {
  const size_t n = er->size(), ns = sam.t.size();
  /* c[j] = sum_i ref[i] sam[i + j] and the reference's autocorrelation
   * a[j]; the padding (at least 3 trace lengths of zeros) keeps every lag
   * of either sign apart from the wrapped ones. */
  double energy_s = 0;
  for (size_t k = 0; k < n; k++) {
    energy_s += std::norm((*es)[k]);
    (*es)[k] = std::conj((*er)[k]) * (*es)[k];
    (*er)[k] = C(std::norm((*er)[k]), 0);
  }
  energy_s /= (double)n; /* Parseval: the sum of the sample's squares */
  const std::vector<double> c = correlation(es);
  const long nn = (long)n;
  auto at = [&](const std::vector<double>& v, long lag) { return v[(size_t)(((lag % nn) + nn) % nn)]; };
  const double dt = out->step;
  /* The main pulse: the highest correlation at any lag. */
  long lm = 0;
  for (long j = 1; j < nn; j++)
    if (c[(size_t)j] > at(c, lm)) lm = j;
  if (lm >= nn / 2) lm -= nn;
  const double pm = (double)lm + vertex(at(c, lm - 1), at(c, lm), at(c, lm + 1));
  out->delay = pm * dt + (sam.t[0] - ref.t[0]);
  if (!echoes) return;
  const std::vector<double> a = correlation(er);
  /* The echo is sought in what the main pulse's own correlation does not
   * explain, past its central lobe (three times its first zero; a broader
   * transmitted pulse leaves a little beyond that, hence the 2 % floor),
   * and only where the sample trace still holds data. */
  long zero = 1;
  while (zero < nn / 2 && a[(size_t)zero] > 0) zero++;
  const double g = at(c, lm) / a[0];
  auto rest = [&](long lag) { return at(c, lag) - g * at(a, lag - lm); };
  const long last = std::min<long>((long)ns - 2, nn / 2 - 2);
  /* The correlation's noise: the sample's baseline noise over the whole
   * reference, and the reference's over the whole sample. */
  const double noise_c = std::sqrt(noise_s * noise_s * a[0] + noise_r * noise_r * energy_s);
  const double floor_ = std::max(5 * noise_c, 0.02 * at(c, lm));
  /* The first echo is the earliest peak above that floor, not the highest:
   * a late reflection from outside the slab may be stronger. */
  long le = lm + 3 * zero;
  while (le <= last && !(rest(le) > floor_)) le++;
  if (le > last) return;
  while (le < last && rest(le + 1) > rest(le)) le++;
  const double pe = (double)le + vertex(rest(le - 1), rest(le), rest(le + 1));
  out->echo = true;
  out->echo_after = (pe - pm) * dt;
  /* delay = (n - 1) d / c0 and echo_after = 2 n d / c0. */
  const double half = 0.5 * out->echo_after;
  if (out->delay > 0 && half > out->delay) {
    out->d = kC0 * (half - out->delay);
    out->n = half / (half - out->delay);
    /* d = c0 dt (pe / 2 - 3 pm / 2) + const: half a sample in each peak
     * is c0 dt at worst. */
    out->d_bound = kC0 * dt;
  }
}

}  // namespace

bool tds_transfer(const tds_trace& ref, const std::string& ref_path, const tds_trace& sam,
                  const std::string& sam_path, const tds_options& opt, std::vector<double>* f,
                  std::vector<C>* h, std::string* err, tds_timing_def* timing) {
  const size_t nr = ref.t.size(), ns = sam.t.size();
  const double dr = mean_step(ref);
  if (!same_steps(ref, ref_path, sam, sam_path, err)) return false;
  const size_t n = padded_length(nr, ns);
  std::vector<C> er, es;
  double noise_r = 0, noise_s = 0;
  if (!trace_spectrum(ref, ref_path, opt, n, &er, &noise_r, err) ||
      !trace_spectrum(sam, sam_path, opt, n, &es, &noise_s, err))
    return false;
  const double df = 1.0 / ((double)n * dr);
  const size_t last = n / 2;
  size_t k0, k1;
  if (opt.fmin >= 0 || opt.fmax >= 0) {
    const double lo = opt.fmin >= 0 ? opt.fmin : 0, hi = opt.fmax >= 0 ? opt.fmax : (double)last * df;
    /* The grid indices in double first: a band beyond the grid (--fmin
     * 1e30) has an index that no integer holds. */
    const double x0 = std::max(0.0, std::ceil(lo / df - 1e-9));
    const double x1 = hi / df + 1e-9 >= (double)last ? (double)last : std::floor(hi / df + 1e-9);
    if (!(x0 <= x1) || x1 - x0 + 1 < 2) {
      *err = "The band " + fmt("%.6g", lo) + " to " + fmt("%.6g", hi) + " Hz holds fewer than 2 frequencies of the "
             "FFT grid (step " + fmt("%.6g", df) + " Hz, up to " + fmt("%.6g", (double)last * df) + " Hz).";
      return false;
    }
    k0 = (size_t)x0;
    k1 = (size_t)x1;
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
    /* A reference spectrum that is not zero but too small to divide by
     * (a field in the denormal range), or fields whose sums overflow. */
    if (!std::isfinite(v.real()) || !std::isfinite(v.imag())) {
      *err = "The transfer function of '" + sam_path + "' over '" + ref_path + "' is not a finite number at " +
             fmt("%.10g", fk) + " Hz.";
      return false;
    }
    f->push_back(fk);
    h->push_back(v);
  }
  if (timing) {
    *timing = tds_timing_def();
    timing->step = dr;
    time_pair(ref, sam, &er, &es, noise_r, noise_s, opt.echoes, timing);
  }
  return true;
}


namespace {

/* sigma of tds_noise_def from the noise power per point p[k]
 * on the padded grid of n points (see tds.h). */
void noise_to_sigma(const std::vector<double>& p, const std::vector<C>& er, double w_ref, double w_sam,
                    unsigned scans, double df, const std::vector<double>& f, const std::vector<C>& h,
                    tds_noise_def* out) {
  out->sigma.resize(f.size());
  for (size_t i = 0; i < f.size(); i++) {
    const size_t k = (size_t)std::llround(f[i] / df);
    const double r2 = std::norm(er[k]);
    const double power = p[k] * (w_sam / (double)scans + std::norm(h[i]) * w_ref) / r2;
    out->sigma[i] = std::sqrt(0.5 * power);
  }
}

}  // namespace

bool tds_dark_sigma(const tds_trace& ref, const std::string& ref_path, const tds_trace& dark,
                    const std::string& dark_path, const tds_trace& sam, unsigned scans, const tds_options& opt,
                    const std::vector<double>& f, const std::vector<C>& h, tds_noise_def* out, std::string* err) {
  if (!same_steps(ref, ref_path, dark, dark_path, err)) return false;
  if (dark.t.size() != ref.t.size()) {
    *err = "The dark trace '" + dark_path + "' holds " + std::to_string(dark.t.size()) + " points, the reference '" +
           ref_path + "' " + std::to_string(ref.t.size()) + ": record it with the reference's settings.";
    return false;
  }
  const size_t n = padded_length(ref.t.size(), sam.t.size());
  std::vector<C> er, es, ed;
  double w_ref = 0, w_sam = 0, w_dark = 0;
  if (!trace_spectrum(ref, ref_path, opt, n, &er, nullptr, err, &w_ref) ||
      !trace_spectrum(sam, "", opt, n, &es, nullptr, err, &w_sam) ||
      !trace_spectrum(dark, dark_path, opt, n, &ed, nullptr, err, &w_dark))
    return false;
  /* The window's weights of the dark trace's own times: the dark trace
   * starts where the reference does (the same settings), so its window
   * covers the same stretch of the scan. */
  if (!(w_dark > 0)) {
    *err = "The dark trace '" + dark_path + "' holds no point in the window.";
    return false;
  }
  const size_t last = n / 2;
  /* |D|^2 averaged over about 17 independent frequencies: the padding
   * makes n / m neighbouring grid points one independent one. */
  const size_t half = std::max<size_t>(1, 8 * n / dark.t.size());
  std::vector<double> pw(last + 2, 0.0);
  for (size_t k = 0; k <= last; k++) pw[k + 1] = pw[k] + std::norm(ed[k]);
  std::vector<double> p(last + 1);
  for (size_t k = 0; k <= last; k++) {
    const size_t a = k > half ? k - half : 0, b = std::min(last, k + half);
    p[k] = (pw[b + 1] - pw[a]) / (double)(b - a + 1) / w_dark;
  }
  const double df = 1.0 / ((double)n * mean_step(ref));
  noise_to_sigma(p, er, w_ref, w_sam, scans, df, f, h, out);
  out->corr_points = w_sam > 0 ? (double)n / w_sam : 1.0;
  return true;
}

bool tds_tail_sigma(const tds_trace& ref, const std::string& ref_path, const tds_trace& sam,
                    const std::string& sam_path, unsigned scans, const tds_options& opt,
                    const std::vector<double>& f, const std::vector<C>& h, tds_noise_def* out, std::string* err) {
  const size_t n = padded_length(ref.t.size(), sam.t.size());
  std::vector<C> er, es;
  double w_ref = 0, w_sam = 0;
  if (!trace_spectrum(ref, ref_path, opt, n, &er, nullptr, err, &w_ref) ||
      !trace_spectrum(sam, sam_path, opt, n, &es, nullptr, err, &w_sam))
    return false;
  const size_t last = n / 2, k0 = 3 * last / 4;
  const double df = 1.0 / ((double)n * mean_step(ref));
  double pr = 0, ps = 0;
  for (size_t k = k0; k <= last; k++) {
    pr += std::norm(er[k]);
    ps += std::norm(es[k]);
  }
  const double p0 = (pr + ps) / ((double)(last - k0 + 1) * (w_ref + w_sam));
  noise_to_sigma(std::vector<double>(last + 1, p0), er, w_ref, w_sam, scans, df, f, h, out);
  out->corr_points = w_sam > 0 ? (double)n / w_sam : 1.0;
  return true;
}
