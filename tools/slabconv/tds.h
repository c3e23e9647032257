/* tds: terahertz time-domain traces to a transfer function.
 *
 * A trace file holds lines of at least two numbers, the time (or the delay
 * stage's position) and the field; further columns are ignored, numbers may
 * be separated by white space, commas or semicolons, and lines that do not
 * start with a number (headers, comments) are skipped.  Times must rise with
 * one uniform step (every step within 0.1 % of the mean step).
 *
 * tds_transfer turns a reference trace (the empty beam path) and a sample
 * trace (the same path through the slab) into H = E_sample / E_reference on
 * the FFT grid, in double precision: each trace's mean over its first K
 * points is subtracted, both are zero padded to the next power of two at
 * least 4 times the longer trace, transformed with the kernel exp(-j2 pi f t)
 * (a delay lowers the phase, as the slab model's T0 does) and multiplied by
 * exp(-j2 pi f t_first) with their own first time, so traces starting at
 * different delays share one time origin.  With a thickness d the result is
 * S21 = H exp(-j2 pi f d / c0), c0 = 2.998e8 m/s: the air the slab replaced
 * is taken out and the reference planes become the slab's faces.
 *
 * A time window keeps, after the baseline subtraction, only the points of
 * each trace from T0 to T1, their first and last tds_taper_points points
 * weighted by a raised cosine (a Tukey edge, so the cut adds no step to the
 * spectrum); the rest becomes zero.  It cuts a late reflection that is not
 * the slab's (a cryostat window, the back of a substrate holder).
 *
 * The pulse timing is read from the cross-correlation of the sample
 * with the reference: the main pulse's delay (n - 1) d / c and the first
 * internal echo's spacing 2 n d / c, from which the group index n and the
 * thickness d follow separately. */
#ifndef SLABCONV_TDS_H
#define SLABCONV_TDS_H

#include <complex>
#include <string>
#include <vector>

struct tds_trace {
  std::vector<double> t;   /* seconds, rising with one step */
  std::vector<double> e;   /* field, any unit */
  std::vector<int> line;   /* the file line of each point, from 1 */
};

/* Seconds per unit of the time column: "ps" 1e-12, "s" 1, and the delay
 * stage's positions "um" and "mm" through t = 2x/c, c = 299792458 m/s.
 * Returns false for any other name. */
bool tds_unit_seconds(const std::string& unit, double* seconds);

/* Reads the trace file path, times multiplied by seconds_per_unit.  Returns
 * false with a one-line message naming the file (and the line where there
 * is one) in *err, no line end. */
bool tds_read(const std::string& path, double seconds_per_unit, tds_trace* out, std::string* err);

/* The checks of a trace's times after reading (at least 2 points, one
 * uniform step small enough and large enough for a frequency grid), with
 * the messages naming the source: what ("The trace file 'x'"), quoted
 * ("'x'") and the word for a point's place ("line", with out->line). */
bool tds_check_times(const tds_trace* out, const std::string& what, const std::string& quoted,
                     const std::string& point_word, std::string* err);

struct tds_options {
  int baseline = 0;       /* K points for the baseline; 0 = max(5, 1 % of each trace) */
  double thickness = -1;  /* metres; < 0 = none (the result is H) */
  double fmin = -1;       /* hertz; < 0 = not given */
  double fmax = -1;       /* hertz; < 0 = not given */
  bool window = false;    /* --window: keep only window_t0 .. window_t1 */
  double window_t0 = 0;   /* seconds */
  double window_t1 = 0;   /* seconds, above window_t0 */
  double unit_seconds = 1e-12;  /* the traces' time unit, for messages */
  std::string unit = "ps";
  bool echoes = false;    /* time the first echo too (tds_timing_def) */
};

/* Points at each end of a time window weighted by the raised cosine (a
 * quarter of the window when it holds fewer than 4 times as many). */
const int tds_taper_points = 5;

/* The pulse timing of a pair (tds_transfer's *timing), from the
 * cross-correlation of the sample with the reference, both processed as
 * for the transfer function (window included), each peak refined between
 * samples by a parabola through its three highest points.  The main pulse
 * is the correlation's highest point.  With opt.echoes the first echo is
 * the earliest peak after it, in what the main pulse's own correlation (the
 * reference's autocorrelation, scaled) does not explain, that stands 5
 * noise deviations (from the baseline points) and 2 % of the main peak
 * out; n and d follow when one is found and the delay is positive. */
struct tds_timing_def {
  double step = 0;         /* s, the traces' time step */
  double delay = 0;        /* s, the sample's main pulse after the reference's */
  bool echo = false;       /* a first echo stands out of the noise */
  double echo_after = 0;   /* s, from the main pulse to the first echo */
  double n = 0;            /* group index from the two times */
  double d = 0;            /* thickness, m */
  double d_bound = 0;      /* m: each peak within half a sample, at worst */
};

/* The transfer function of the pair on the selected frequencies: --fmin to
 * --fmax when either is given (the missing one is 0 or the grid's last
 * frequency), or else the contiguous range around the reference spectrum's
 * peak (zero frequency excluded) where |E_reference| stays within 40 dB of
 * it.  Refuses different steps, a baseline longer than a trace, fewer than 2
 * frequencies and a reference spectrum that vanishes at one of them.  With
 * timing, the pair's pulse timing is filled in as well. */
bool tds_transfer(const tds_trace& ref, const std::string& ref_path, const tds_trace& sam,
                  const std::string& sam_path, const tds_options& opt, std::vector<double>* f,
                  std::vector<std::complex<double>>* h, std::string* err, tds_timing_def* timing = nullptr);


/* The noise of a converted spectrum, per real component of S21 (or H) at
 * each frequency f of a tds_transfer result.  A trace's noise is taken as
 * independent from point to point with a variance that may vary with
 * frequency (its power spectrum p(f), per point): the fields' spectra then
 * carry noise of power p(f) W, with W the sum of the squared time-window
 * weights of the trace's points (the number of points without a window).
 * For H = (S + n_s) / (R + n_r) the first-order noise is
 * n_s / R - H n_r / R, whose power is
 *   p(f) (W_s / K + |H|^2 W_r) / |R|^2
 * for the mean of K sample traces against one reference (the reference's
 * noise is shared by every scan and does not average out); half of it
 * falls on each real component.
 *
 * tds_dark_sigma takes p(f) from a dark trace (the beam blocked, recorded
 * with the reference's settings: the same step and number of points),
 * processed as the others (baseline, window, padding); one trace's |D(f)|^2
 * scatters as much as its mean, so it is averaged over 17 independent
 * frequencies around each one (8 times the padding factor each side).
 * tds_tail_sigma takes a flat p from the top quarter of the FFT grid (up
 * to the Nyquist frequency), where a pulse has no power left: the
 * spectrum outside the pulse's band is the traces' white noise.
 * Both fill sigma (one value per f) and corr_points: the zero padding
 * spreads each independent frequency's noise over n / W grid points (n
 * the padded length, W the sample trace's), so neighbouring values' noise
 * is correlated over that many. */
struct tds_noise_def {
  std::vector<double> sigma;
  double corr_points = 1;
};
bool tds_dark_sigma(const tds_trace& ref, const std::string& ref_path, const tds_trace& dark,
                    const std::string& dark_path, const tds_trace& sam, unsigned scans, const tds_options& opt,
                    const std::vector<double>& f, const std::vector<std::complex<double>>& h_mean,
                    tds_noise_def* out, std::string* err);
bool tds_tail_sigma(const tds_trace& ref, const std::string& ref_path, const tds_trace& sam,
                    const std::string& sam_path, unsigned scans, const tds_options& opt,
                    const std::vector<double>& f, const std::vector<std::complex<double>>& h_mean,
                    tds_noise_def* out, std::string* err);

/* In-place complex FFT of a power-of-two length, kernel exp(-j 2 pi k n / N),
 * no scaling (radix 2, iterative). */
void tds_fft(std::vector<std::complex<double>>* x);

#endif
