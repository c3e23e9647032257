/* slabconv: from a network analyser's Touchstone export to slabfit's
 * measured-data file.
 *
 *   slabconv [options] touchstone_file pair_file
 *
 * Writes one S-parameter (S21 unless --param says otherwise) as "%.9e %.9e"
 * pairs, real and imaginary part, one line per frequency, to pair_file, and
 * prints the matching "f " line of the parameter file (first and last
 * frequency in hertz, number of points) on standard output.
 *
 * slabfit's grid is uniform, so a file whose frequencies are not evenly
 * spaced is refused unless --resample N asks for linear resampling onto N
 * evenly spaced points from the first frequency to the last.
 *
 * Free-space and fixture measurements: --thru FILE --thickness d divides by
 * the same parameter of an empty-setup (thru) measurement on the same grid
 * and moves the reference planes from the empty setup's ports to the sample
 * faces.  The thru measures the path L through air, exp(-j k0 L); with the
 * sample in place the same path is air for L - d and slab for d, so
 *   S21_sample / S21_thru = S21_slab exp(+j k0 d),  k0 = 2 pi f / c0,
 * and S21_slab = (S21_sample / S21_thru) exp(-j 2 pi f d / c0) with
 * c0 = 2.998e8 m/s, the model's own constant.  The sign follows the model's
 * convention: a delay makes the phase fall with frequency.
 *
 * Terahertz time-domain traces: --tds REF SAMPLE reads the empty-path and
 * the sample trace instead of a Touchstone file and writes H =
 * E_sample / E_reference (with --thickness d the slab's S21) on the FFT
 * grid; tds.h has the processing.  --window T0 T1 keeps a stretch of both
 * traces; --echoes reads the thickness off the pulse timing.
 * Rectangular waveguide: --cutoff FC (hertz, the TE10 cut-off of the guide,
 * c0 / (2a)) makes the shift use the guided propagation constant of the
 * empty guide, k0 n0 with n0 = sqrt(1 - (FC/f)^2):
 *   S21_slab = (S21_sample / S21_thru) exp(-j 2 pi f n0 d / c0).
 * Below cut-off the empty guide does not propagate; such a frequency is
 * refused.
 *
 * Exit status: 0 written, 1 a file refused or not written (one message on
 * standard error), 2 command-line errors (with the usage line). */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>
#include <complex>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "model/eps_const.h"
#include "platform/cleanup.h"
#include "platform/replace.h"
#include "slabfit_version.h"
#include "tds.h"
#include "thz_file.h"
#include "touchstone.h"

namespace {

/* The usage line that command-line errors end with (the help shows the
 * further sample files of repeated scans). */
const char kUsage[] =
    "usage: %s [--param Sij] [--ports N] [--thru thru_file --thickness d [--cutoff FC]]\n"
    "       [--resample N] touchstone_file pair_file\n"
    "   or: %s --tds ref_trace sample_trace [--time-unit U] [--thickness d] [--fmin F] [--fmax F]\n"
    "       [--baseline K] pair_file\n";

/* --help: the usage line (in help2man's form), then the options. */
const char kHelp[] =
    "Usage: slabconv [options] touchstone_file [more_touchstone_files ...] pair_file\n"
    "  or:  slabconv --tds ref_trace sample_trace [more_sample_traces ...] [options] pair_file\n"
    "  or:  slabconv --thz FILE --reference NAME --sample NAME [--sample NAME ...] [options] pair_file\n"
    "  or:  slabconv -h | --help | --version\n"
    "\n"
    "Reads a network analyser's Touchstone export (version 1 or 2), writes\n"
    "one of its S-parameters to pair_file as slabfit's measured-data file\n"
    "(one \"%.9e %.9e\" pair, real and imaginary part, per frequency) and\n"
    "prints the matching \"f\" line of the parameter file (first and last\n"
    "frequency in Hz, number of points) on standard output.\n"
    "\n"
    "Repeated scans: several Touchstone files of one sample (on one grid),\n"
    "or several sample traces against one reference, are written side by\n"
    "side, one line per frequency with a pair per scan (re im re im ...).\n"
    "slabfit fits their mean and takes their scatter at each frequency as\n"
    "the noise of its intervals.  Every other option applies to each scan.\n"
    "\n"
    "Options:\n"
    "      --param Sij    the S-parameter to write (default S21)\n"
    "      --ports N      the port count of a version 1 file, 1 to 64\n"
    "                     (default: from the .sNp extension, or else from the\n"
    "                     first data line)\n"
    "      --thru FILE    divide by the same parameter of an empty-setup\n"
    "                     (thru) measurement on the same grid and move the\n"
    "                     reference planes from its ports to the sample faces;\n"
    "                     needs --thickness\n"
    "      --thickness d  the sample thickness in metres, for --thru and --tds\n"
    "      --cutoff FC    for --thru in a rectangular waveguide: the TE10\n"
    "                     cut-off frequency in Hz (c0/(2a), a the broad wall);\n"
    "                     the shift then uses the guide's propagation\n"
    "                     constant (default 0: free space or TEM line)\n"
    "      --resample N   resample linearly onto N evenly spaced points from\n"
    "                     the first frequency to the last (2 to 100000); a\n"
    "                     file whose frequencies are not evenly spaced is\n"
    "                     refused without it\n"
    "      --tds REF SAMPLE  terahertz time-domain traces instead of a Touchstone\n"
    "                     file: the empty beam path and the path through the\n"
    "                     slab, lines of time and field (further columns and\n"
    "                     lines that do not start with a number are ignored),\n"
    "                     one uniform time step, the same in both; writes\n"
    "                     H = E_sample / E_reference, or with --thickness the\n"
    "                     slab's S21 = H exp(-j 2 pi f d / c0) (without it the\n"
    "                     run needs \"air_ref 1\")\n"
    "      --time-unit U  the time column of the traces: ps (default), s, or a\n"
    "                     delay stage's position um or mm (t = 2x/c)\n"
    "      --fmin F       with --tds, the lowest frequency to write (Hz)\n"
    "      --fmax F       with --tds, the highest frequency to write (Hz);\n"
    "                     default band: where the reference spectrum stays\n"
    "                     within 40 dB of its peak\n"
    "      --baseline K   with --tds, subtract each trace's mean over its first\n"
    "                     K points (default max(5, 1 % of the trace))\n"
    "      --window T0 T1 with --tds, keep only the times T0 to T1 (in the unit\n"
    "                     of --time-unit) of both traces, after the baseline;\n"
    "                     the first and last 5 points inside are tapered by a\n"
    "                     raised cosine (a quarter of a window of under 20)\n"
    "      --echoes       with --tds, estimate the thickness and group index\n"
    "                     from the main pulse's delay, (n-1)d/c, and its first\n"
    "                     echo's spacing, 2nd/c (cross-correlation peaks with\n"
    "                     the reference, +- half a sample each); writes them,\n"
    "                     the two times and a d_sweep line around d to standard\n"
    "                     error, or says that no echo stands out of the noise\n"
    "                     (the pair file is written either way)\n"
    "      --thz FILE     terahertz traces from a .thz (HDF5) file instead of\n"
    "                     trace files, named by --reference NAME and --sample\n"
    "                     NAME (repeated for several scans; --dark NAME too):\n"
    "                     MEASUREMENT/NAME, or NAME alone when one measurement\n"
    "                     holds it (its dsDescription); times in ps unless\n"
    "                     --time-unit says otherwise; every --tds option applies;\n"
    "                     each measurement's metadata (instrument, thickness,\n"
    "                     temperature, ...) goes to standard error\n"
    "      --dark FILE    with --tds, a dark trace (the beam blocked, recorded with\n"
    "                     the reference's settings): the noise of each written\n"
    "                     value, per real component, goes to pair_file.sigma\n"
    "                     (a \"# sigma\" comment line, \"# correlation_points P\"\n"
    "                     for the padding's n/m, then one number per line),\n"
    "                     which slabfit reads for \"weights 1\"\n"
    "      --tail-noise   with --tds, the same from the top quarter of the FFT\n"
    "                     grid, where the pulse has no power left (assumes\n"
    "                     white noise; a detector's roll-off makes it low)\n"
    "      --snr-band R   with --tds, write the contiguous band around the best\n"
    "                     signal-to-noise ratio where |S21| stands at least R\n"
    "                     times above its noise (10 is a sound choice), in place\n"
    "                     of the 40 dB rule; the noise from --dark, --tail-noise\n"
    "                     or the scatter of several sample traces\n"
    "  -h, --help         write this help to standard output and exit\n"
    "      --version      write the version to standard output and exit\n"
    "\n"
    "A sample pulse that arrives before the reference's gets a warning (the\n"
    "files swapped, or a negated delay axis); the conversion goes on.\n"
    "\n"
    "Exit status:\n"
    "  0              pair_file was written\n"
    "  1              a file was refused or not written (one message on\n"
    "                 standard error)\n"
    "  2              a command-line error (the usage line on standard error)\n";

const double kC0 = (double)eps_c0;      /* speed of light, m/s: the model's own */
const double kTwoPi = eps_two_pi;

struct options_def {
  std::string in_file, out_file, thru_file;
  std::string param = "S21";
  int ports = 0;          /* version 1 port count; 0 = from the name */
  double thickness = -1;  /* sample thickness, m; < 0 = not given */
  double cutoff = -1;     /* TE10 cut-off of a waveguide, Hz; < 0 = not given (TEM) */
  int resample = 0;       /* points of the uniform grid; 0 = no resampling */
  bool tds = false;       /* --tds: two time traces instead of a Touchstone file */
  std::string ref_trace, sample_trace, time_unit = "ps";
  /* Further scans of the same sample: Touchstone files after the first, or
   * sample traces after the first; written side by side. */
  std::vector<std::string> more_scans;
  tds_options tdo;
  bool other_opt = false; /* an option of the Touchstone import was given */
  bool tds_opt = false;   /* an option of the trace import was given */
  bool noise_opt = false; /* --dark, --tail-noise or --snr-band was given */
  bool timing_opt = false; /* --window or --echoes was given */
  /* The noise of the written spectrum: a dark trace, or the spectrum's
   * top quarter (--tail-noise); written beside the pair file. */
  std::string dark_trace;
  /* --thz FILE: the traces are datasets of one .thz file, named by
   * --reference, --sample (one per scan) and --dark. */
  bool thz = false;
  std::string thz_file, thz_reference;
  std::vector<std::string> thz_samples;
  bool tail_noise = false;
  double snr_band = 0;    /* --snr-band R: the band where |S21| >= R sigma; 0 = not given */
  double window_t0 = 0, window_t1 = 0; /* --window, in the traces' unit */
};

int usage_error(const char* prog, const std::string& msg) {
  if (!msg.empty()) fprintf(stderr, "%s\n", msg.c_str());
  fprintf(stderr, kUsage, prog, prog);
  return 2;
}

/* Returns 0 on success, 2 after a message and the usage line, -1 after
 * --help or --version wrote to stdout. */
int parse_args(int argc, char** argv, options_def* opt) {
  const char* prog = argc > 0 && argv[0] ? argv[0] : "slabconv";
  std::vector<std::string> pos;
  bool opts_done = false;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (opts_done || a.size() < 2 || a[0] != '-') {
      pos.push_back(a);
      continue;
    }
    if (a == "--") {
      opts_done = true;
      continue;
    }
    if (a == "-h" || a == "--help") {
      fputs(kHelp, stdout);
      return -1;
    }
    if (a == "--version") {
      fputs("slabconv " SLABFIT_VERSION "\n", stdout);
      return -1;
    }
    if (a != "--param" && a != "--ports" && a != "--thru" && a != "--thickness" && a != "--resample" &&
        a != "--tds" && a != "--time-unit" && a != "--fmin" && a != "--fmax" && a != "--baseline" &&
        a != "--cutoff" && a != "--window" && a != "--echoes" && a != "--dark" && a != "--tail-noise" &&
        a != "--snr-band" && a != "--thz" && a != "--reference" && a != "--sample")
      return usage_error(prog, "Unknown option '" + a + "'.");
    if (a == "--echoes") {
      opt->tdo.echoes = opt->timing_opt = true;
      continue;
    }
    if (a == "--tail-noise") {
      opt->tail_noise = opt->noise_opt = true;
      continue;
    }
    if (a == "--window") {
      if (i + 2 >= argc) return usage_error(prog, "Option --window needs two times (T0 T1).");
      const std::string v0 = argv[i + 1], v1 = argv[i + 2];
      char* e0 = nullptr;
      char* e1 = nullptr;
      errno = 0;
      opt->window_t0 = strtod(v0.c_str(), &e0);
      opt->window_t1 = strtod(v1.c_str(), &e1);
      if (e0 == v0.c_str() || *e0 || e1 == v1.c_str() || *e1 || errno || !std::isfinite(opt->window_t0) ||
          !std::isfinite(opt->window_t1) || !(opt->window_t1 > opt->window_t0))
        return usage_error(prog, "Option --window needs two times T0 < T1 in the traces' unit ('" + v0 + "', '" +
                                     v1 + "').");
      opt->tdo.window = opt->timing_opt = true;
      i += 2;
      continue;
    }
    if (i + (a == "--tds" ? 2 : 1) >= argc)
      return usage_error(prog, "Option " + a + (a == "--tds" ? " needs two file names." : " needs a value."));
    const std::string v = argv[++i];
    char* end = nullptr;
    errno = 0;
    if (a == "--param" || a == "--ports" || a == "--thru" || a == "--resample") opt->other_opt = true;
    if (a == "--time-unit" || a == "--fmin" || a == "--fmax" || a == "--baseline") opt->tds_opt = true;
    if (a == "--dark" || a == "--snr-band") opt->noise_opt = true;
    if (a == "--thz") {
      opt->thz = opt->tds = true;
      opt->thz_file = v;
    } else if (a == "--reference") {
      opt->thz_reference = v;
    } else if (a == "--sample") {
      opt->thz_samples.push_back(v);
    } else if (a == "--tds") {
      if (opt->thz) return usage_error(prog, "--tds and --thz are two sources of the traces; give one.");
      opt->tds = true;
      opt->ref_trace = v;
      opt->sample_trace = argv[++i];
    } else if (a == "--dark") {
      opt->dark_trace = v;
    } else if (a == "--snr-band") {
      opt->snr_band = strtod(v.c_str(), &end);
      if (end == v.c_str() || *end || errno || !std::isfinite(opt->snr_band) || !(opt->snr_band > 0))
        return usage_error(prog, "Option --snr-band needs a ratio above 0, such as 10 ('" + v + "').");
    } else if (a == "--time-unit") {
      double sec;
      if (!tds_unit_seconds(v, &sec))
        return usage_error(prog, "Time unit '" + v + "' is not one of ps, s, um, mm.");
      opt->time_unit = v;
    } else if (a == "--fmin" || a == "--fmax") {
      const double x = strtod(v.c_str(), &end);
      if (end == v.c_str() || *end || errno || !std::isfinite(x) || x < 0)
        return usage_error(prog, "Option " + a + " needs a frequency in hertz of 0 or more ('" + v + "').");
      (a == "--fmin" ? opt->tdo.fmin : opt->tdo.fmax) = x;
    } else if (a == "--baseline") {
      const long n = strtol(v.c_str(), &end, 10);
      if (end == v.c_str() || *end || errno || n < 1 || n > 100000000)
        return usage_error(prog, "Option --baseline needs a whole number of points of 1 or more ('" + v + "').");
      opt->tdo.baseline = (int)n;
    } else if (a == "--param") {
      int r, c;
      if (!ts_parse_param(v, &r, &c))
        return usage_error(prog, "Parameter '" + v + "' is not an S-parameter name such as S21.");
      opt->param = v;
    } else if (a == "--thru") {
      opt->thru_file = v;
    } else if (a == "--thickness") {
      opt->thickness = strtod(v.c_str(), &end);
      if (end == v.c_str() || *end || errno || !std::isfinite(opt->thickness) || opt->thickness < 0)
        return usage_error(prog, "Thickness '" + v + "' is not a length in metres of 0 or more.");
    } else if (a == "--cutoff") {
      opt->cutoff = strtod(v.c_str(), &end);
      if (end == v.c_str() || *end || errno || !std::isfinite(opt->cutoff) || opt->cutoff < 0)
        return usage_error(prog, "Cut-off '" + v + "' is not a frequency in Hz of 0 or more.");
    } else {
      const long n = strtol(v.c_str(), &end, 10);
      const long lo = a == "--ports" ? 1 : 2, hi = a == "--ports" ? ts_max_ports : 100000;
      if (end == v.c_str() || *end || errno || n < lo || n > hi)
        return usage_error(prog, "Option " + a + " needs a whole number from " + std::to_string(lo) +
                                     " to " + std::to_string(hi) + " ('" + v + "').");
      (a == "--ports" ? opt->ports : opt->resample) = (int)n;
    }
  }
  if (opt->thz && !opt->ref_trace.empty())
    return usage_error(prog, "--tds and --thz are two sources of the traces; give one.");
  if (!opt->thz && (!opt->thz_reference.empty() || !opt->thz_samples.empty()))
    return usage_error(prog, "--reference and --sample name the traces of a --thz file.");
  if (opt->thz) {
    if (opt->thz_reference.empty() || opt->thz_samples.empty())
      return usage_error(prog, "--thz needs the traces' names: --reference NAME --sample NAME.");
    if (pos.size() > 1) return usage_error(prog, "--thz takes one file name after its options, the pair_file.");
    opt->ref_trace = opt->thz_reference;
    opt->sample_trace = opt->thz_samples[0];
    pos.insert(pos.begin(), opt->thz_samples.begin() + 1, opt->thz_samples.end());
  }
  if (opt->tds) {
    if (opt->other_opt)
      return usage_error(prog, std::string(opt->thz ? "--thz" : "--tds") +
                                   " takes none of --param, --ports, --thru, --resample.");
    if (pos.empty()) return usage_error(prog, "");
    if (opt->tdo.fmin >= 0 && opt->tdo.fmax >= 0 && opt->tdo.fmax <= opt->tdo.fmin)
      return usage_error(prog, "--fmax must lie above --fmin.");
    opt->tdo.thickness = opt->thickness;
    opt->out_file = pos.back();
    opt->more_scans.assign(pos.begin(), pos.end() - 1);
    if (!opt->dark_trace.empty() && opt->tail_noise)
      return usage_error(prog, "--dark and --tail-noise are two sources of the noise; give one.");
    if (opt->snr_band > 0 && opt->dark_trace.empty() && !opt->tail_noise && opt->more_scans.empty())
      return usage_error(prog, "--snr-band needs the noise: --dark FILE, --tail-noise or several sample traces.");
    return 0;
  }
  if (opt->noise_opt) return usage_error(prog, "--dark, --tail-noise and --snr-band are used with --tds only.");
  if (opt->timing_opt) return usage_error(prog, "--window and --echoes are used with --tds only.");
  if (opt->tds_opt) return usage_error(prog, "--time-unit, --fmin, --fmax and --baseline are used with --tds only.");
  if (pos.size() < 2) return usage_error(prog, "");
  if (!opt->thru_file.empty() && opt->thickness < 0)
    return usage_error(prog, "--thru needs the sample thickness (--thickness d, in metres).");
  if (opt->thru_file.empty() && opt->thickness >= 0)
    return usage_error(prog, "--thickness is used with --thru only.");
  if (opt->thru_file.empty() && opt->cutoff >= 0)
    return usage_error(prog, "--cutoff is used with --thru only.");
  opt->in_file = pos[0];
  opt->out_file = pos.back();
  opt->more_scans.assign(pos.begin() + 1, pos.end() - 1);
  return 0;
}

/* The chosen parameter of a file, with a message when the file has no such
 * port pair. */
bool pick(const ts_def& ts, const std::string& path, const std::string& param,
          std::vector<std::complex<double>>* out) {
  int i = 0, j = 0;
  ts_parse_param(param, &i, &j);
  if (i > ts.ports || j > ts.ports) {
    fprintf(stderr, "'%s' is a %d-port file: it has no %s%s.\n", path.c_str(), ts.ports, param.c_str(),
            ts.ports == 1 ? " (use --param S11)" : "");
    return false;
  }
  out->resize(ts.points());
  for (size_t k = 0; k < ts.points(); k++) (*out)[k] = ts.at(k, i, j);
  return true;
}

/* Two grids match when every frequency agrees to a millionth of the local
 * step: the files then come from the same sweep setting. */
bool same_grid(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); k++) {
    const double step = a.size() > 1 ? std::fabs(a[k == 0 ? 1 : k] - a[k == 0 ? 0 : k - 1]) : 1.0;
    if (std::fabs(a[k] - b[k]) > 1e-6 * step + 1e-12 * std::fabs(a[k])) return false;
  }
  return true;
}

/* Index of the first frequency that is off the uniform grid from the first
 * to the last point, or -1.  Exports print frequencies with a limited number
 * of digits, so a point may miss the grid by its rounding: a thousandth of
 * a step is allowed, far below anything that matters to the fit. */
long first_off_grid(const std::vector<double>& f) {
  const size_t n = f.size();
  if (n < 3) return -1;
  const double step = (f[n - 1] - f[0]) / (double)(n - 1);
  for (size_t k = 1; k + 1 < n; k++) {
    const double want = f[0] + step * (double)k;
    if (std::fabs(f[k] - want) > 1e-3 * step + 1e-12 * std::fabs(f[k])) return (long)k;
  }
  return -1;
}

/* Linear resampling onto n evenly spaced points from f.front() to f.back():
 * magnitude and phase are interpolated between the two neighbouring points,
 * the phase along the shorter way round.  Interpolating real and imaginary
 * parts instead would shrink the magnitude between points wherever the phase
 * turns quickly, as it does through a thick sample. */
void resample(const std::vector<double>& f, const std::vector<std::complex<double>>& s, int n,
              std::vector<double>* f_out, std::vector<std::complex<double>>* s_out) {
  f_out->resize(n);
  s_out->resize(n);
  const double f0 = f.front(), f1 = f.back();
  size_t k = 0;
  for (int i = 0; i < n; i++) {
    const double x = i == n - 1 ? f1 : f0 + (f1 - f0) * (double)i / (double)(n - 1);
    while (k + 2 < f.size() && f[k + 1] < x) k++;
    const double t = (x - f[k]) / (f[k + 1] - f[k]);
    const double m = std::abs(s[k]) * (1 - t) + std::abs(s[k + 1]) * t;
    double dp = std::arg(s[k + 1]) - std::arg(s[k]);
    dp -= kTwoPi * std::floor(dp / kTwoPi + 0.5);
    const double ph = std::arg(s[k]) + t * dp;
    (*f_out)[i] = x;
    (*s_out)[i] = t == 0 ? s[k] : (t == 1 ? s[k + 1] : std::polar(m, ph));
  }
}

struct pairs_def {
  const std::vector<std::vector<std::complex<double>>>* scans;
};

/* One line per frequency: the scans side by side, each as a pair. */
Bool write_pair_lines(FILE* fp, const void* ctx) {
  const std::vector<std::vector<std::complex<double>>>& scans = *((const pairs_def*)ctx)->scans;
  bool ok = true;
  for (size_t k = 0; ok && k < scans[0].size(); k++) {
    for (size_t j = 0; ok && j < scans.size(); j++)
      ok = fprintf(fp, j ? " %.9e %.9e" : "%.9e %.9e", scans[j][k].real(), scans[j][k].imag()) > 0;
    ok = ok && fputc('\n', fp) != EOF;
  }
  return ok;
}

/* Replaces the pair file as slabfit replaces its result: complete, synced
 * and renamed into place (a failed write never leaves half a file under
 * that name), keeping the file's identity (its mode, a link to it, a pipe
 * or a device written to). */
bool replace_output(const std::string& path, Bool (*write)(FILE*, const void*), const void* ctx) {
  switch (replace_file(path.c_str(), write, ctx)) {
    case replace_ok: return true;
    case replace_open_failed:
      fprintf(stderr, "Unable to create output file '%s'.\n", path.c_str());
      return false;
    default: /* a directory's name as well: its rename fails */
      fprintf(stderr, "Unable to write output file '%s'.\n", path.c_str());
      return false;
  }
}

bool write_pairs(const std::string& path, const std::vector<std::vector<std::complex<double>>>& scans) {
  const pairs_def c = {&scans};
  return replace_output(path, write_pair_lines, &c);
}

/* One Touchstone file of the sample: its parameter, divided by the thru
 * and moved to the sample's faces when --thru is given, on an even grid.
 * Returns false after one message. */
bool touchstone_scan(const options_def& opt, const std::string& in_file, std::vector<double>* f_out,
                     std::vector<std::complex<double>>* s_out) {
  ts_def ts;
  std::string err;
  if (!ts_read(in_file, opt.ports, &ts, &err)) {
    fprintf(stderr, "%s\n", err.c_str());
    return false;
  }
  std::vector<std::complex<double>> s;
  if (!pick(ts, in_file, opt.param, &s)) return false;
  std::vector<double> f = ts.freq_hz;

  if (!opt.thru_file.empty()) {
    ts_def thru;
    if (!ts_read(opt.thru_file, opt.ports, &thru, &err)) {
      fprintf(stderr, "%s\n", err.c_str());
      return false;
    }
    std::vector<std::complex<double>> t;
    if (!pick(thru, opt.thru_file, opt.param, &t)) return false;
    if (!same_grid(f, thru.freq_hz)) {
      fprintf(stderr, "'%s' (%d points) and the thru '%s' (%d points) are not on the same frequency grid.\n",
              in_file.c_str(), (int)f.size(), opt.thru_file.c_str(), (int)thru.freq_hz.size());
      return false;
    }
    for (size_t k = 0; k < s.size(); k++) {
      if (t[k] == 0.0) {
        fprintf(stderr, "The thru '%s' is zero at %.10g Hz: nothing to divide by.\n", opt.thru_file.c_str(),
                f[k]);
        return false;
      }
      /* The empty guide's index; 1 in free space and TEM lines. */
      double n0 = 1.0;
      if (opt.cutoff > 0) {
        if (!(f[k] > opt.cutoff)) {
          fprintf(stderr, "'%s' has %.10g Hz, at or below the cut-off %.10g Hz: the empty guide does not propagate.\n",
                  in_file.c_str(), f[k], opt.cutoff);
          return false;
        }
        const double r = opt.cutoff / f[k];
        n0 = std::sqrt(1.0 - r * r);
      }
      s[k] = s[k] / t[k] * std::polar(1.0, -kTwoPi * f[k] * n0 * opt.thickness / kC0);
    }
  }

  if (f.size() < 2) {
    fprintf(stderr, "'%s' holds %d frequency; the fit needs at least 2.\n", in_file.c_str(), (int)f.size());
    return false;
  }
  if (opt.resample > 0) {
    std::vector<double> fr;
    std::vector<std::complex<double>> sr;
    resample(f, s, opt.resample, &fr, &sr);
    f.swap(fr);
    s.swap(sr);
  } else {
    const long k = first_off_grid(f);
    if (k >= 0) {
      const double want = f.front() + (f.back() - f.front()) * (double)k / (double)(f.size() - 1);
      fprintf(stderr,
              "The frequencies of '%s' are not evenly spaced: point %ld is at %.10g Hz, an even grid from "
              "%.10g to %.10g Hz has %.10g Hz there.  Use --resample N for linear resampling onto N points.\n",
              in_file.c_str(), k + 1, f[k], f.front(), f.back(), want);
      return false;
    }
  }
  if (f.size() > 100000) {
    fprintf(stderr, "'%s' holds %d frequencies; slabfit takes at most 100000 (use --resample N).\n",
            in_file.c_str(), (int)f.size());
    return false;
  }
  f_out->swap(f);
  s_out->swap(s);
  return true;
}

/* A sample pulse that arrives before the reference's (by more than a
 * sample: a thin slab's delay can be below one) is told, as no slab
 * advances a pulse.  Two causes give it: the files given the other way
 * round, or an export that stores the delay axis negated (its trace, read
 * rising, runs backwards in time, echoes before the pulse). */
void pulse_order(const std::string& ref_path, const std::string& sam_path, const tds_timing_def& timing) {
  if (timing.delay < -timing.step)
    fprintf(stderr,
            "Warning: the pulse of '%s' arrives %.4g ps before the reference's ('%s'), which no slab can do: "
            "swapped reference and sample, or a negated delay axis?\n",
            sam_path.c_str(), -timing.delay * 1e12, ref_path.c_str());
}

/* The noise of the written spectrum (per real component, one value per
 * frequency) from the dark trace, the spectrum's top quarter or the scans'
 * scatter, and with --snr-band the band cut to the contiguous frequencies
 * around the best signal-to-noise ratio where |S21| stands at least R
 * times above it.  Returns false after one message. */
typedef std::function<bool(const std::string&, tds_trace*, std::string*)> trace_loader;

bool noise_and_band(const options_def& opt, const trace_loader& load, const tds_trace& ref, const tds_trace& sam,
                    std::vector<double>* f,
                    std::vector<std::vector<std::complex<double>>>* scans, std::vector<double>* sigma,
                    double* corr_points) {
  const size_t nf = f->size(), K = scans->size();
  std::vector<std::complex<double>> mean(nf);
  for (size_t i = 0; i < nf; i++) {
    for (size_t j = 0; j < K; j++) mean[i] += (*scans)[j][i];
    mean[i] /= (double)K;
  }
  std::string err;
  tds_noise_def nd;
  if (!opt.dark_trace.empty()) {
    tds_trace dark;
    if (!load(opt.dark_trace, &dark, &err) ||
        !tds_dark_sigma(ref, opt.ref_trace, dark, opt.dark_trace, sam, (unsigned)K, opt.tdo, *f, mean, &nd, &err)) {
      fprintf(stderr, "%s\n", err.c_str());
      return false;
    }
  } else if (opt.tail_noise) {
    if (!tds_tail_sigma(ref, opt.ref_trace, sam, opt.sample_trace, (unsigned)K, opt.tdo, *f, mean, &nd, &err)) {
      fprintf(stderr, "%s\n", err.c_str());
      return false;
    }
  } else {
    /* The scatter of the scans about their mean: the variance of the mean
     * per real component, as slabfit reads it from the pair file. */
    nd.sigma.resize(nf);
    for (size_t i = 0; i < nf; i++) {
      double ss = 0;
      for (size_t j = 0; j < K; j++) ss += std::norm((*scans)[j][i] - mean[i]);
      nd.sigma[i] = std::sqrt(ss / (2.0 * (double)(K - 1)) / (double)K);
    }
  }
  sigma->swap(nd.sigma);
  *corr_points = nd.corr_points;
  if (!(opt.snr_band > 0)) return true;
  const double R = opt.snr_band;
  /* A noise of 0 (a value no noise reaches) stands out of it at any
   * ratio; a value or noise that is not a number never does. */
  auto snr = [&](size_t i) {
    const double v = (*sigma)[i] == 0 ? HUGE_VAL : std::abs(mean[i]) / (*sigma)[i];
    return std::isnan(v) ? 0.0 : v;
  };
  size_t best = 0;
  for (size_t i = 1; i < nf; i++)
    if (snr(i) > snr(best)) best = i;
  size_t i0 = best, i1 = best;
  while (i0 > 0 && snr(i0 - 1) >= R) i0--;
  while (i1 + 1 < nf && snr(i1 + 1) >= R) i1++;
  if (!(snr(best) >= R) || i1 - i0 + 1 < 2) {
    fprintf(stderr, "The signal stands %.3g times above its noise at best (%.10g Hz); no band of 2 frequencies or "
                    "more reaches %g times.\n", snr(best), (*f)[best], R);
    return false;
  }
  f->assign(f->begin() + (long)i0, f->begin() + (long)i1 + 1);
  sigma->assign(sigma->begin() + (long)i0, sigma->begin() + (long)i1 + 1);
  for (auto& sc : *scans) sc.assign(sc.begin() + (long)i0, sc.begin() + (long)i1 + 1);
  return true;
}

struct sigma_def {
  const std::vector<double>* sigma;
  const std::string* pair_file;
  double corr_points;
};

Bool write_sigma_lines(FILE* fp, const void* ctx) {
  const sigma_def& c = *(const sigma_def*)ctx;
  bool ok = fprintf(fp, "# sigma: the noise of each S21 value of '%s' per real component (standard deviation), "
                        "one line per frequency\n", c.pair_file->c_str()) > 0;
  /* The grid points that share one independent frequency's noise. */
  ok = ok && fprintf(fp, "# correlation_points %.6g\n", c.corr_points) > 0;
  for (size_t k = 0; ok && k < c.sigma->size(); k++) ok = fprintf(fp, "%.9e\n", (*c.sigma)[k]) > 0;
  return ok;
}

/* The noise beside the pair file, "PAIR_FILE.sigma", replaced as the pair
 * file is; slabfit reads it for "weights 1". */
bool write_sigma(const std::string& path, const std::string& pair_file, const std::vector<double>& sigma,
                 double corr_points) {
  const sigma_def c = {&sigma, &pair_file, corr_points};
  return replace_output(path, write_sigma_lines, &c);
}

/* --echoes: the thickness and index from the echo timing, and a thickness
 * sweep around it (at least 2 % either side, so that a sweep's best point
 * lies inside even when the echo is pulled by a neighbouring feature), on
 * standard error; the pair file is written in any case. */
void echo_report(const tds_timing_def& t) {
  if (!t.echo) {
    fputs("Echo timing: no echo of the main pulse stands out of the noise; no thickness estimate.\n", stderr);
    return;
  }
  if (!(t.d > 0)) {
    fprintf(stderr, "Echo timing: a main delay of %.4g ps and an echo %.4g ps after it fit no slab; no thickness "
                    "estimate.\n", t.delay * 1e12, t.echo_after * 1e12);
    return;
  }
  fprintf(stderr, "Echo timing: n %.4g, d %.4g m (+- %.2g m)\n", t.n, t.d, t.d_bound);
  fprintf(stderr, "Main pulse: %.4g ps after the reference's (+- %.2g ps)\n", t.delay * 1e12, 0.5 * t.step * 1e12);
  fprintf(stderr, "First echo: %.4g ps after the main pulse (+- %.2g ps)\n", t.echo_after * 1e12, t.step * 1e12);
  const double w = std::max(t.d_bound, 0.02 * t.d);
  fprintf(stderr, "d_sweep %.6g %.6g 21\n", t.d - w, t.d + w);
}

}  // namespace

int main(int argc, char** argv) {
  /* A log reader that has gone, a file-size limit and an interruption
   * are handled as slabfit handles them: the output's write fails with its
   * message, or the temporary file is removed before the signal ends the
   * process. */
  cleanup_install_signals();
  options_def opt;
  const int pr = parse_args(argc, argv, &opt);
  if (pr == -1) return fflush(stdout) == 0 && !ferror(stdout) ? 0 : 1;
  if (pr) return pr;

  if (opt.tds) {
    double sec = 1e-12;
    tds_unit_seconds(opt.time_unit, &sec);
    opt.tdo.unit = opt.time_unit;
    opt.tdo.unit_seconds = sec;
    opt.tdo.window_t0 = opt.window_t0 * sec;
    opt.tdo.window_t1 = opt.window_t1 * sec;
    /* The band where the signal stands out of its noise is chosen from the
     * whole grid (zero frequency left out) unless --fmin or --fmax narrow it. */
    if (opt.snr_band > 0 && opt.tdo.fmin < 0 && opt.tdo.fmax < 0) opt.tdo.fmin = 1e-300;
    tds_trace ref, sam, first_sam;
    std::string err;
    std::vector<double> f;
    std::vector<std::complex<double>> s;
    tds_timing_def timing;
    /* A trace file, or a dataset of the .thz file; each measurement's
     * metadata (thickness, temperature, instrument) once on standard error,
     * to keep with the result. */
    std::set<std::string> described;
    const trace_loader load = [&](const std::string& name, tds_trace* tr, std::string* e) {
      if (!opt.thz) return tds_read(name, sec, tr, e);
      std::string measurement, meta;
      if (!thz_read(opt.thz_file, name, sec, tr, &measurement, &meta, e)) return false;
      if (described.insert(measurement).second)
        fprintf(stderr, "Measurement '%s' of '%s': %s\n", measurement.c_str(), opt.thz_file.c_str(),
                meta.empty() ? "no metadata" : meta.c_str());
      return true;
    };
    if (!load(opt.ref_trace, &ref, &err) || !load(opt.sample_trace, &sam, &err) ||
        !tds_transfer(ref, opt.ref_trace, sam, opt.sample_trace, opt.tdo, &f, &s, &err, &timing)) {
      fprintf(stderr, "%s\n", err.c_str());
      return 1;
    }
    /* Further sample traces against the same reference, on its grid. */
    std::vector<std::vector<std::complex<double>>> scans(1, s);
    pulse_order(opt.ref_trace, opt.sample_trace, timing);
    first_sam = sam;
    for (const std::string& more : opt.more_scans) {
      std::vector<double> g;
      scans.emplace_back();
      tds_timing_def more_timing;
      if (!load(more, &sam, &err) ||
          !tds_transfer(ref, opt.ref_trace, sam, more, opt.tdo, &g, &scans.back(), &err, &more_timing)) {
        fprintf(stderr, "%s\n", err.c_str());
        return 1;
      }
      pulse_order(opt.ref_trace, more, more_timing);
      if (g != f) {
        fprintf(stderr, "'%s' gives %d frequencies from %.10g Hz, '%s' %d from %.10g Hz: the sample traces need the same length and step.\n",
                more.c_str(), (int)g.size(), g.empty() ? 0.0 : g.front(), opt.sample_trace.c_str(), (int)f.size(), f.front());
        return 1;
      }
    }
    std::vector<double> sigma;
    double corr_points = 1;
    if ((!opt.dark_trace.empty() || opt.tail_noise || opt.snr_band > 0) &&
        !noise_and_band(opt, load, ref, first_sam, &f, &scans, &sigma, &corr_points))
      return 1;
    if (f.size() > 100000) {
      fprintf(stderr, "The band holds %d frequencies; slabfit takes at most 100000 (narrow it with --fmin and --fmax).\n",
              (int)f.size());
      return 1;
    }
    if (!write_pairs(opt.out_file, scans)) return 1;
    if (!opt.dark_trace.empty() || opt.tail_noise) {
      if (!write_sigma(opt.out_file + ".sigma", opt.out_file, sigma, corr_points)) return 1;
    }
    printf("f %.12g %.12g %d\n", f.front(), f.back(), (int)f.size());
    if (fflush(stdout) != 0) return 1;
    if (opt.tdo.echoes) echo_report(timing);
    return 0;
  }

  /* Every file on the first one's grid, written side by side as scans. */
  std::vector<std::vector<std::complex<double>>> scans(1);
  std::vector<double> f;
  if (!touchstone_scan(opt, opt.in_file, &f, &scans[0])) return 1;
  for (const std::string& more : opt.more_scans) {
    std::vector<double> g;
    scans.emplace_back();
    if (!touchstone_scan(opt, more, &g, &scans.back())) return 1;
    if (!same_grid(f, g)) {
      fprintf(stderr, "'%s' (%d points) and '%s' (%d points) are not on the same frequency grid.\n",
              more.c_str(), (int)g.size(), opt.in_file.c_str(), (int)f.size());
      return 1;
    }
  }
  if (!write_pairs(opt.out_file, scans)) return 1;
  printf("f %.12g %.12g %d\n", f.front(), f.back(), (int)f.size());
  return fflush(stdout) == 0 ? 0 : 1;
}
