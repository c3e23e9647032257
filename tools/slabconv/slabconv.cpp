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
 * Reflection: --reflection FILE writes, beside the transmission, the
 * reflection at the port the wave enters from (S11 for S21, S22 for S12)
 * as a second pair file on the same grid, with its reference plane moved
 * from that port to the sample's front face.  Port 1 sees the face
 * through --offset1 L1 of empty line or guide (port 2 the back face
 * through --offset2 L2), passed twice by the reflected wave, so
 *   S11_face = S11_port exp(+2 j k0 n0 L1)
 * with n0 as above (1 without --cutoff).  The thru does not enter the
 * reflection: an empty setup reflects (almost) nothing to divide by.
 * Without a thru, the offsets move the transmission's planes as well:
 *   S21_face = S21_port exp(+j k0 n0 (L1 + L2)).
 * --average writes the mean of both directions of a symmetric sample,
 * (S21 + S12)/2 and (S11 + S22)/2, each at the faces first: an error in
 * the sample's position turns the phases of S11 and S22 in opposite
 * directions, and in the mean it cancels to first order.
 * --invariant (with --thru) writes the reflection of a symmetric sample
 * that neither the sample's place nor the fixture's adapters disturb: a
 * calibration at the analyser's coaxial ports leaves each coax-to-guide
 * adapter inside the data, matched but of unknown length, and with
 * adapter transmissions a1, a2 and empty lengths L1 + L2 = L - d,
 *   S11 S22 = (a1 a2)^2 exp(-2 j k0 n0 (L - d)) S11_face S22_face,
 * while the thru of the whole length L gives a1 a2 exp(-j k0 n0 L) twice,
 * so that
 *   S11_face = sqrt(S11 S22 / (S21_thru S12_thru)) exp(-j k0 n0 d),
 * the root's sign that of port 1's reflection divided by the thru,
 *   S11 / S21_thru exp(j k0 n0 (2 L1 - L)),   L = L1 + d + L2,
 * which is S11_face itself for identical adapters and a sample in its
 * place, and only has to lie within a quarter turn of it.
 *
 * Column tables: --table reads the sample (and the thru) as a table of
 * named columns, one line per frequency (a materials-measurement export:
 * "frequency s11r s11i s21r s21i ...", or magnitude and phase columns);
 * ts_read_table in touchstone.h says which names are understood.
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
 * further sample files of repeated scans, and the options of reflection,
 * offsets and tables: scripts match this line as it has always been). */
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
    "      --cutoff FC    for --thru, --reflection or the offsets in a rectangular\n"
    "                     waveguide: the TE10 cut-off frequency in Hz (c0/(2a),\n"
    "                     a the broad wall); the shifts then use the guide's\n"
    "                     propagation constant (default 0: free space or TEM\n"
    "                     line)\n"
    "      --reflection FILE  also write the reflection at the port the wave\n"
    "                     enters from (S11 for S21, S22 for S12) to FILE, the\n"
    "                     same kind of pair file on the same grid, for\n"
    "                     slabfit's \"reflection\" keyword; its reference plane\n"
    "                     is moved to the sample's front face:\n"
    "                     S11 exp(+2j 2 pi f n0 L1 / c0)\n"
    "      --offset1 L1   the length in metres of empty line or guide from\n"
    "                     port 1's reference plane to the sample's front face\n"
    "                     (default 0: the face on the port's plane); moves the\n"
    "                     reflection S11 there, and without --thru also S21\n"
    "      --offset2 L2   the same from the sample's back face to port 2's\n"
    "                     plane (for S22, and S21 without --thru)\n"
    "      --average      a symmetric sample measured both ways: write the mean\n"
    "                     of S21 and S12 (and of S11 and S22 with --reflection),\n"
    "                     each at the sample's faces; the error of the sample's\n"
    "                     position then cancels to first order\n"
    "      --invariant    with --thru and --reflection, a symmetric sample\n"
    "                     measured both ways: write the reflection from both\n"
    "                     ports' reflections and the thru, sqrt(S11 S22 /\n"
    "                     (S21_thru S12_thru)) exp(-j 2 pi f n0 d / c0), free of\n"
    "                     the sample's place and of matched adapters between\n"
    "                     the calibrated ports and the line or guide; the sign\n"
    "                     of the root is that of S11 / S21_thru moved over\n"
    "                     --offset1 and --offset2\n"
    "      --table        the input files are tables of named columns (one line\n"
    "                     per frequency after a header line whose first name\n"
    "                     begins with \"freq\"; Sij re/im, or Sij mag/db and\n"
    "                     phase in degrees; uncertainty columns u(...)\n"
    "                     skipped) instead of Touchstone files\n"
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
  std::string reflection_file; /* --reflection: the reflection's pair file; empty = none */
  /* --offset1, --offset2: empty line or guide from port 1's plane to the
   * sample's front face, from its back face to port 2's plane; m, < 0 =
   * not given; [0] unused. */
  double offset[3] = {-1, -1, -1};
  bool average = false;   /* --average: the mean of both directions of a symmetric sample */
  bool invariant = false; /* --invariant: the reflection from S11 S22 and the thru */
  int param_i = 2, param_j = 1; /* the ports of param */
  bool table = false;     /* --table: the inputs are column tables, not Touchstone files */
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
        a != "--snr-band" && a != "--thz" && a != "--reference" && a != "--sample" && a != "--reflection" &&
        a != "--offset1" && a != "--offset2" && a != "--average" && a != "--table" &&
        a != "--invariant")
      return usage_error(prog, "Unknown option '" + a + "'.");
    if (a == "--echoes") {
      opt->tdo.echoes = opt->timing_opt = true;
      continue;
    }
    if (a == "--tail-noise") {
      opt->tail_noise = opt->noise_opt = true;
      continue;
    }
    if (a == "--table" || a == "--average" || a == "--invariant") {
      (a == "--table" ? opt->table : a == "--average" ? opt->average : opt->invariant) = opt->other_opt = true;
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
    if (a == "--param" || a == "--ports" || a == "--thru" || a == "--resample" || a == "--reflection" ||
        a == "--offset1" || a == "--offset2")
      opt->other_opt = true;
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
      opt->param_i = r;
      opt->param_j = c;
    } else if (a == "--thru") {
      opt->thru_file = v;
    } else if (a == "--reflection") {
      opt->reflection_file = v;
    } else if (a == "--offset1" || a == "--offset2") {
      double& L = opt->offset[a == "--offset1" ? 1 : 2];
      L = strtod(v.c_str(), &end);
      if (end == v.c_str() || *end || errno || !std::isfinite(L) || L < 0)
        return usage_error(prog, "Offset '" + v + "' is not a length in metres of 0 or more.");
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
    const std::string src = opt->thz ? "--thz" : "--tds";
    if (opt->other_opt && (opt->table || opt->average || !opt->reflection_file.empty() || opt->offset[1] >= 0 ||
                           opt->offset[2] >= 0))
      return usage_error(prog, src + " takes none of --reflection, --offset1, --offset2, --average, --table.");
    if (opt->invariant) return usage_error(prog, src + " takes no --invariant.");
    if (opt->other_opt) return usage_error(prog, src + " takes none of --param, --ports, --thru, --resample.");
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
  const bool offsets = opt->offset[1] >= 0 || opt->offset[2] >= 0;
  if (opt->thru_file.empty() && opt->reflection_file.empty() && !offsets && opt->cutoff >= 0)
    /* The message of the time before reflections and offsets, kept for
     * the scripts that match it; --help tells the rest. */
    return usage_error(prog, "--cutoff is used with --thru only.");
  /* The offsets and both directions name ports 1 and 2. */
  const bool s21_or_s12 = (opt->param_i == 2 && opt->param_j == 1) || (opt->param_i == 1 && opt->param_j == 2);
  /* With a thru, S21's planes come from it: an offset would move nothing. */
  if (offsets && !opt->thru_file.empty() && opt->reflection_file.empty())
    return usage_error(prog, "--offset1 and --offset2 move S21 only without --thru; with --thru they go with "
                             "--reflection.");
  if ((offsets || opt->average) && !s21_or_s12)
    return usage_error(prog, "--offset1, --offset2 and --average go with --param S21 or S12, not " + opt->param +
                                 ".");
  if (opt->invariant && (opt->thru_file.empty() || opt->reflection_file.empty()))
    return usage_error(prog, "--invariant needs --thru and --reflection: the thru's transmission sets the "
                             "reflection's planes.");
  if (opt->invariant && (opt->offset[1] >= 0) != (opt->offset[2] >= 0))
    return usage_error(prog, "--invariant needs both --offset1 and --offset2 (or neither: the sample's faces on "
                             "the ports' planes).");
  if (opt->invariant && !s21_or_s12)
    return usage_error(prog, "--invariant goes with --param S21 or S12, not " + opt->param + ".");
  if (opt->table && opt->ports > 0) return usage_error(prog, "--ports is for Touchstone files, not --table.");
  opt->in_file = pos[0];
  opt->out_file = pos.back();
  /* Both outputs are replaced whole: one name for both would lose the first. */
  if (!opt->reflection_file.empty()) {
    int i = 0, j = 0;
    ts_parse_param(opt->param, &i, &j);
    if (i == j)
      return usage_error(prog, "--reflection goes with a transmission (--param Sij with i and j apart), not " +
                                   opt->param + ".");
  }
  if (!opt->reflection_file.empty() && opt->reflection_file == opt->out_file)
    return usage_error(prog, "--reflection needs a file of its own, not the pair file '" + opt->out_file + "'.");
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
  if (!ts.given.empty() && !ts.given[(size_t)(i - 1) * ts.ports + (j - 1)]) {
    fprintf(stderr, "'%s' has no columns of %s.\n", path.c_str(), param.c_str());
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

/* The message of a pair file that was not written. */
void pair_write_failed(replace_status st, const std::string& path) {
  if (st == replace_open_failed)
    fprintf(stderr, "Unable to create output file '%s'.\n", path.c_str());
  else /* a directory's name as well: its rename fails */
    fprintf(stderr, "Unable to write output file '%s'.\n", path.c_str());
}

/* Replaces the pair file as slabfit replaces its result: complete, synced
 * and renamed into place (a failed write never leaves half a file under
 * that name), keeping the file's identity (its mode, a link to it, a pipe
 * or a device written to). */
bool replace_output(const std::string& path, Bool (*write)(FILE*, const void*), const void* ctx) {
  const replace_status st = replace_file(path.c_str(), write, ctx);
  if (st != replace_ok) pair_write_failed(st, path);
  return st == replace_ok;
}

bool write_pairs(const std::string& path, const std::vector<std::vector<std::complex<double>>>& scans) {
  const pairs_def c = {&scans};
  return replace_output(path, write_pair_lines, &c);
}

/* The transmission's and the reflection's pair files, put in place
 * together as slabfit puts its results: both complete, or neither
 * changed, so a fit never pairs a new S21 with an old S11. */
bool write_pair_set(const std::string& path, const std::vector<std::vector<std::complex<double>>>& scans,
                    const std::string& refl_path, const std::vector<std::vector<std::complex<double>>>& refl) {
  const pairs_def a = {&scans}, b = {&refl};
  replace_set_def set;
  replace_set_init(&set);
  replace_status st = replace_set_add(&set, path.c_str(), write_pair_lines, &a);
  if (st != replace_ok) {
    pair_write_failed(st, path);
    return false;
  }
  if ((st = replace_set_add(&set, refl_path.c_str(), write_pair_lines, &b)) != replace_ok) {
    pair_write_failed(st, refl_path);
    return false;
  }
  int failed = 0;
  if ((st = replace_set_commit(&set, &failed)) != replace_ok) {
    pair_write_failed(st, failed == 0 ? path : refl_path);
    return false;
  }
  return true;
}

/* A Touchstone file, or a column table with --table; false after one
 * message. */
bool read_input(const options_def& opt, const std::string& path, ts_def* ts) {
  std::string err;
  if (opt.table ? ts_read_table(path, ts, &err) : ts_read(path, opt.ports, ts, &err)) return true;
  fprintf(stderr, "%s\n", err.c_str());
  return false;
}

/* The reflection that goes with the transmission S_ij: at the port the
 * wave enters from, S_jj. */
std::string reflection_param(int j) { return "S" + std::to_string(j) + (j > 9 ? "," : "") + std::to_string(j); }

/* False after the message when the empty guide does not propagate at f
 * (n0 < 0 there): no reference plane can be moved through it. */
bool below_cutoff_ok(const options_def& opt, const std::string& in_file, double f, double n0) {
  if (n0 >= 0) return true;
  fprintf(stderr, "'%s' has %.10g Hz, at or below the cut-off %.10g Hz: the empty guide does not propagate.\n",
          in_file.c_str(), f, opt.cutoff);
  return false;
}

/* The transmission S_ij of ts moved to the sample's faces: divided by the
 * thru's S_ij and shifted by the slab's own length when there is a thru,
 * else shifted back over the empty lengths of both sides when offsets are
 * given (the wave passes each once).  n0 the empty guide's index per
 * frequency.  Returns false after one message. */
bool transmission_at_faces(const options_def& opt, const ts_def& ts, const std::string& in_file, int i, int j,
                           const std::vector<double>& n0, std::vector<std::complex<double>>* s) {
  const std::string param = "S" + std::to_string(i) + (i > 9 || j > 9 ? "," : "") + std::to_string(j);
  if (!pick(ts, in_file, i == opt.param_i && j == opt.param_j ? opt.param : param, s)) return false;
  const std::vector<double>& f = ts.freq_hz;
  if (!opt.thru_file.empty()) {
    ts_def thru;
    if (!read_input(opt, opt.thru_file, &thru)) return false;
    std::vector<std::complex<double>> t;
    if (!pick(thru, opt.thru_file, i == opt.param_i && j == opt.param_j ? opt.param : param, &t)) return false;
    if (!same_grid(f, thru.freq_hz)) {
      fprintf(stderr, "'%s' (%d points) and the thru '%s' (%d points) are not on the same frequency grid.\n",
              in_file.c_str(), (int)f.size(), opt.thru_file.c_str(), (int)thru.freq_hz.size());
      return false;
    }
    for (size_t k = 0; k < s->size(); k++) {
      if (t[k] == 0.0) {
        fprintf(stderr, "The thru '%s' is zero at %.10g Hz: nothing to divide by.\n", opt.thru_file.c_str(),
                f[k]);
        return false;
      }
      if (!below_cutoff_ok(opt, in_file, f[k], n0[k])) return false;
      (*s)[k] = (*s)[k] / t[k] * std::polar(1.0, -kTwoPi * f[k] * n0[k] * opt.thickness / kC0);
    }
  } else if (opt.offset[1] >= 0 || opt.offset[2] >= 0) {
    const double L = std::max(opt.offset[1], 0.0) + std::max(opt.offset[2], 0.0);
    for (size_t k = 0; k < s->size(); k++) (*s)[k] *= std::polar(1.0, kTwoPi * f[k] * n0[k] * L / kC0);
  }
  return true;
}

/* The reflection S_jj of ts moved from port j to the sample face it sees:
 * the wave passes that port's offset twice, out and back. */
bool reflection_at_face(const options_def& opt, const ts_def& ts, const std::string& in_file, int j,
                        const std::vector<double>& n0, std::vector<std::complex<double>>* r) {
  if (!pick(ts, in_file, reflection_param(j), r)) return false;
  const double L = j <= 2 ? opt.offset[j] : -1;
  if (L > 0)
    for (size_t k = 0; k < r->size(); k++)
      (*r)[k] *= std::polar(1.0, 2.0 * kTwoPi * ts.freq_hz[k] * n0[k] * L / kC0);
  return true;
}

/* The reflection at the front face of a symmetric sample from both ports'
 * reflections and the thru's two transmissions (port j the entry, i the
 * exit), free of the sample's place and of matched adapters, into *r.  The
 * root's sign is that of the entry port's reflection divided by the thru
 * and moved over the offsets, right to a quarter turn.  The thru's grid
 * was checked with the transmission. */
bool invariant_reflection(const options_def& opt, const ts_def& ts, const std::string& in_file, int j, int i,
                          const std::vector<double>& n0, std::vector<std::complex<double>>* r) {
  std::vector<std::complex<double>> a, b, t_ij, t_ji;
  if (!pick(ts, in_file, reflection_param(j), &a) || !pick(ts, in_file, reflection_param(i), &b)) return false;
  ts_def thru;
  if (!read_input(opt, opt.thru_file, &thru)) return false;
  const std::string p_ij = "S" + std::to_string(i) + std::to_string(j), p_ji = "S" + std::to_string(j) +
                                                                                std::to_string(i);
  if (!pick(thru, opt.thru_file, p_ij, &t_ij) || !pick(thru, opt.thru_file, p_ji, &t_ji)) return false;
  const std::vector<double>& f = ts.freq_hz;
  const double Lj = std::max(opt.offset[j], 0.0);
  const double L = std::max(opt.offset[1], 0.0) + opt.thickness + std::max(opt.offset[2], 0.0);
  r->resize(a.size());
  /* The one-port reflection's phase against the root's, folded to 0-90
   * degrees: small where the offsets are right (a few degrees on the
   * bundled WR-90 set), 90 where the sign is a coin toss. */
  std::vector<double> apart(a.size(), 0.0);
  for (size_t k = 0; k < r->size(); k++) {
    const std::complex<double> t2 = t_ij[k] * t_ji[k];
    if (t2 == 0.0) {
      fprintf(stderr, "The thru '%s' is zero at %.10g Hz: nothing to divide by.\n", opt.thru_file.c_str(), f[k]);
      return false;
    }
    const double k0n0 = kTwoPi * f[k] * n0[k] / kC0;
    std::complex<double> g = std::sqrt(a[k] * b[k] / t2) * std::polar(1.0, -k0n0 * opt.thickness);
    const std::complex<double> one_port = a[k] / t_ij[k] * std::polar(1.0, k0n0 * (2.0 * Lj - L));
    if (std::abs(g + one_port) < std::abs(g - one_port)) g = -g;
    (*r)[k] = g;
    if (g != 0.0 && one_port != 0.0) apart[k] = std::fabs(std::arg(g * std::conj(one_port))) * 180.0 / M_PI;
  }
  /* The phase error of the one-port reflection grows with frequency (the
   * offsets' error turns it by 2 k0 n0 dL); past 45 degrees the sign is
   * near the point where it goes wrong, and the reflection's nulls (where
   * the phase is noise) do not count. */
  double top = 0.0;
  for (const auto& v : *r) top = std::max(top, std::abs(v));
  size_t n_far = 0, first = 0;
  double worst = 0.0;
  for (size_t k = 0; k < r->size(); k++) {
    if (std::abs((*r)[k]) < 0.05 * top || apart[k] <= 45.0) continue;
    if (n_far++ == 0) first = k;
    worst = std::max(worst, apart[k]);
  }
  if (n_far > 0)
    fprintf(stderr,
            "Warning: the reflection's sign rests on the offsets, and S%d%d moved over them differs from it by up to "
            "%.0f degrees (%zu of %zu frequencies above 45, the first at %.10g Hz); check --offset1 and --offset2.\n",
            j, j, worst, n_far, r->size(), f[first]);
  return true;
}

/* One file of the sample: its parameter, divided by the thru and moved to
 * the sample's faces when --thru is given, and with --reflection the
 * reflection at the entry port moved to the front face (into *r_out);
 * with --average the mean of both directions; on an even grid.  Returns
 * false after one message. */
bool touchstone_scan(const options_def& opt, const std::string& in_file, std::vector<double>* f_out,
                     std::vector<std::complex<double>>* s_out, std::vector<std::complex<double>>* r_out) {
  ts_def ts;
  if (!read_input(opt, in_file, &ts)) return false;
  std::vector<double> f = ts.freq_hz;
  const bool reflect = !opt.reflection_file.empty();
  const bool shifts = reflect || !opt.thru_file.empty() || opt.offset[1] >= 0 || opt.offset[2] >= 0;

  /* The empty guide's index; 1 in free space and TEM lines. */
  std::vector<double> n0(f.size(), 1.0);
  if (opt.cutoff > 0 && shifts)
    for (size_t k = 0; k < f.size(); k++) {
      const double q = opt.cutoff / f[k];
      n0[k] = f[k] > opt.cutoff ? std::sqrt(1.0 - q * q) : -1.0; /* -1: no propagation */
    }
  /* With a thru the division meets such a frequency first, in its own
   * order of checks; without one the shifts are refused here. */
  if (opt.thru_file.empty())
    for (size_t k = 0; k < f.size(); k++)
      if (!below_cutoff_ok(opt, in_file, f[k], n0[k])) return false;

  std::vector<std::complex<double>> s, r;
  const int i = opt.param_i, j = opt.param_j;
  if (!transmission_at_faces(opt, ts, in_file, i, j, n0, &s)) return false;
  if (reflect && !opt.invariant && !reflection_at_face(opt, ts, in_file, j, n0, &r)) return false;
  if (reflect && opt.invariant && !invariant_reflection(opt, ts, in_file, j, i, n0, &r)) return false;
  if (opt.average) {
    /* A symmetric sample seen from the other side: the same slab, so the
     * mean keeps it, while an error of the sample's position turns the
     * two reflections' phases in opposite directions and cancels to first
     * order. */
    std::vector<std::complex<double>> s2, r2;
    if (!transmission_at_faces(opt, ts, in_file, j, i, n0, &s2)) return false;
    for (size_t k = 0; k < s.size(); k++) s[k] = 0.5 * (s[k] + s2[k]);
    /* The invariant reflection has both directions in it already. */
    if (reflect && !opt.invariant) {
      if (!reflection_at_face(opt, ts, in_file, i, n0, &r2)) return false;
      for (size_t k = 0; k < r.size(); k++) r[k] = 0.5 * (r[k] + r2[k]);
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
    if (reflect) {
      std::vector<double> unused;
      std::vector<std::complex<double>> rr;
      resample(f, r, opt.resample, &unused, &rr);
      r.swap(rr);
    }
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
  r_out->swap(r);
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
  std::vector<std::vector<std::complex<double>>> scans(1), reflections(1);
  std::vector<double> f;
  if (!touchstone_scan(opt, opt.in_file, &f, &scans[0], &reflections[0])) return 1;
  for (const std::string& more : opt.more_scans) {
    std::vector<double> g;
    scans.emplace_back();
    reflections.emplace_back();
    if (!touchstone_scan(opt, more, &g, &scans.back(), &reflections.back())) return 1;
    if (!same_grid(f, g)) {
      fprintf(stderr, "'%s' (%d points) and '%s' (%d points) are not on the same frequency grid.\n",
              more.c_str(), (int)g.size(), opt.in_file.c_str(), (int)f.size());
      return 1;
    }
  }
  if (opt.reflection_file.empty() ? !write_pairs(opt.out_file, scans)
                                  : !write_pair_set(opt.out_file, scans, opt.reflection_file, reflections))
    return 1;
  printf("f %.12g %.12g %d\n", f.front(), f.back(), (int)f.size());
  return fflush(stdout) == 0 ? 0 : 1;
}
