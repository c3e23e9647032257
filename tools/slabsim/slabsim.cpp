/* slabsim: the forward simulator, the fit run backwards.
 *
 *   slabsim [--noise SIGMA] [--seed N] [--thickness D] parm_file eps_file > s21.txt
 *
 * Writes to standard output the measured-data file that slabfit reads (one
 * "%.9e %.9e" pair per frequency of the "f " grid) for a slab whose
 * permittivity is given at the band nodes, modelled by the same code the fit
 * runs: the parameter file goes through slabfit's own reader, sweep fill and
 * band builder (so it is accepted or refused exactly as by slabfit, with the
 * same messages), the node permittivities are interpolated onto the grid with
 * the band weights as the refinement does, and get_S_tline gives S21.
 *
 * So `slabsim parm eps_r.out` is the fitted spectrum of a run, and a spectrum
 * made from a permittivity that lies on the candidate grid fits back to it.
 * Nine significant digits hold a single-precision value exactly, so the
 * output reads back bit for bit.
 *
 * Frequencies outside every band interval (below the first node or above the
 * last, where the fit looks at no data and the band weights are -1) take the
 * permittivity of the nearest node: the spectrum stays physical there instead
 * of stopping.
 *
 * With "air_ref 1" in the parameter file the output is what a fit with that
 * line reads: H, the slab's S21 relative to the empty path (the air the slab
 * replaced put back), S21 exp(+j 2 pi f d / c0), the exact inverse of the
 * fit's shift (double precision, rounded to single), with the noise added
 * to H as a measurement's would be.  A THz pair made so fits back with
 * "air_ref 1" and "d_sweep" to the thickness it was made with.
 *
 * --thickness D models that thickness instead of the file's "d": a file
 * with "d_sweep" (a fit's sweep, no single thickness) needs it, so the
 * fit's own parameter file models its best thickness (slabplot does so).
 *
 * Optional noise: --noise SIGMA adds complex Gaussian noise, SIGMA being the
 * standard deviation of each of the real and imaginary parts (so the noise
 * power is 2 SIGMA^2), drawn by Box-Muller from a Mersenne twister seeded with
 * --seed (default 1).  Both generators are fully defined by the C++ standard
 * and by this file, so a seed gives the same noise on every platform (to the
 * last bit of the mathematics library's log, sin and cos).
 *
 * Log on standard error through the levelled logger (the parameter file's
 * "log " level applies after it has been read, as in slabfit); data on
 * standard output.  Exit status: 0 written, 1 any failure (one message),
 * 2 command-line errors (usage line). */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>
#include <string>
#include <vector>

#include "api/slabfit.h"
#include "model/eps_model.h"
#include "model/stack.h"
#include "model/synth.h"
#include "platform/input_file.h"
#include "slabfit_version.h"

namespace {

const char kUsage[] = "usage: %s [--noise SIGMA] [--seed N] [--thickness D] parm_file eps_file\n";

/* --help: the usage line (in help2man's form), then the options. */
const char kHelp[] =
    "Usage: slabsim [--noise SIGMA] [--seed N] [--thickness D] parm_file eps_file\n"
    "  or:  slabsim -h | --help | --version\n"
    "\n"
    "The forward simulator, the fit run backwards: writes to standard output\n"
    "the measured-data file that slabfit reads (one \"%.9e %.9e\" pair, real\n"
    "and imaginary part of S21, per frequency of the \"f\" grid) for a slab\n"
    "whose permittivity is given at the band nodes, by the fit's own model\n"
    "and band interpolation.  With \"air_ref 1\" in the parameter file it\n"
    "writes H, the data relative to the empty path that such a fit reads:\n"
    "S21 exp(+j 2 pi f d / c0).  With \"layer\" lines the permittivity is the\n"
    "sample layer's, and the data are the stack's relative to its reference\n"
    "(stack_ref), as a fit of the stack reads them.\n"
    "\n"
    "  parm_file      a slabfit parameter file (read by slabfit's reader,\n"
    "                 refused with the same messages)\n"
    "  eps_file       the node permittivities, as \"eps_r.out\": one pair\n"
    "                 \"real imaginary\" per line (imaginary part negative for\n"
    "                 a lossy material), one per band node or a single one\n"
    "                 for a constant permittivity; '#' and '%' start comments\n"
    "\n"
    "Options:\n"
    "      --noise SIGMA  add complex Gaussian noise, SIGMA the standard\n"
    "                     deviation of each of the real and imaginary parts\n"
    "                     (default 0: none)\n"
    "      --seed N       seed of the noise generator, a whole number of 0 or\n"
    "                     more (default 1); a seed gives the same noise on\n"
    "                     every platform\n"
    "      --thickness D  model the thickness D [m] instead of the file's d\n"
    "                     (needed when the file sweeps it with d_sweep)\n"
    "  -h, --help         write this help to standard output and exit\n"
    "      --version      write the version to standard output and exit\n"
    "\n"
    "The log goes to standard error (the parameter file's \"log\" level applies\n"
    "once it has been read).\n"
    "\n"
    "Exit status:\n"
    "  0              the spectrum was written\n"
    "  1              a file was refused or could not be written (one\n"
    "                 message on standard error)\n"
    "  2              a command-line error (the usage line on standard error)\n";

struct options_def {
  const char* parm_file = nullptr;  /* parameter file, as slabfit reads it */
  const char* eps_file = nullptr;   /* node permittivities, "eps_r.out" format */
  double noise = 0.0;               /* standard deviation per component; 0 = none */
  unsigned long seed = 1;           /* noise generator seed */
  double thickness = 0.0;           /* --thickness: the slab's d in metres; 0 = the file's */
};

/* Parses the command line.  Returns 0 on success, 2 after writing a message
 * and the usage line, -1 after --help or --version wrote to stdout. */
int parse_args(int argc, char** argv, options_def* opt) {
  const char* prog = argc > 0 && argv[0] ? argv[0] : "slabsim";
  std::vector<const char*> pos;
  bool opts_done = false;
  for (int i = 1; i < argc; i++) {
    const char* a = argv[i];
    if (opts_done || a[0] != '-' || a[1] == '\0') {
      pos.push_back(a);
      continue;
    }
    if (!strcmp(a, "--")) {
      opts_done = true;
    } else if (!strcmp(a, "-h") || !strcmp(a, "--help")) {
      fputs(kHelp, stdout);
      return -1;
    } else if (!strcmp(a, "--version")) {
      fputs("slabsim " SLABFIT_VERSION "\n", stdout);
      return -1;
    } else if (!strcmp(a, "--noise") || !strcmp(a, "--seed") || !strcmp(a, "--thickness")) {
      if (i + 1 >= argc) {
        fprintf(stderr, "Option %s needs a value.\n", a);
        fprintf(stderr, kUsage, prog);
        return 2;
      }
      const char* v = argv[++i];
      char* end = nullptr;
      errno = 0;
      if (!strcmp(a, "--thickness")) {
        opt->thickness = strtod(v, &end);
        if (end == v || *end || errno || !std::isfinite((Real)opt->thickness) || !((Real)opt->thickness > 0)) {
          fprintf(stderr, "Thickness '%s' is not a number above 0.\n", v);
          fprintf(stderr, kUsage, prog);
          return 2;
        }
      } else if (!strcmp(a, "--noise")) {
        opt->noise = strtod(v, &end);
        if (end == v || *end || errno || !std::isfinite(opt->noise) || opt->noise < 0) {
          fprintf(stderr, "Noise level '%s' is not a number of 0 or more.\n", v);
          fprintf(stderr, kUsage, prog);
          return 2;
        }
      } else {
        opt->seed = strtoul(v, &end, 10);
        if (end == v || *end || errno || v[0] == '-') {
          fprintf(stderr, "Seed '%s' is not a whole number of 0 or more.\n", v);
          fprintf(stderr, kUsage, prog);
          return 2;
        }
      }
    } else {
      fprintf(stderr, "Unknown option '%s'.\n", a);
      fprintf(stderr, kUsage, prog);
      return 2;
    }
  }
  if (pos.size() != 2) {
    if (pos.size() > 2) fprintf(stderr, "Too many file names.\n");
    fprintf(stderr, kUsage, prog);
    return 2;
  }
  opt->parm_file = pos[0];
  opt->eps_file = pos[1];
  return 0;
}

/* Reads the node permittivities: one "real imaginary" pair per non-blank
 * line (lines starting with '#' or '%' are comments), the imaginary part with
 * its sign as in "eps_r.out" (negative for a lossy material).  Values are
 * stored rounded to single precision, as the fit holds them.  Returns false
 * after one message naming the file and line when the file cannot be opened,
 * a line is not a pair of finite numbers, or the count is neither 1 nor
 * band.N. */
bool read_eps(const char* fname, const sim_def* sim, std::vector<Cplx>* out) {
  FILE* fp = fopen(fname, "rb");
  if (!fp) {
    const char* why = strerror(errno);
    log_printf(log_error, "Unable to open permittivity file '%s'.\n", fname);
    log_printf(log_error, INPUT_OPEN_REASON "\n", why);
    return false;
  }
  std::vector<Cplx> vals;
  std::string line;
  int lineno = 0;
  bool ok = true;
  for (;;) {
    line.clear();
    int c;
    while ((c = fgetc(fp)) != EOF && c != '\n') line.push_back((char)c);
    if (c == EOF && line.empty()) break;
    lineno++;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.pop_back();
    size_t s = line.find_first_not_of(" \t");
    if (s == std::string::npos || line[s] == '#' || line[s] == '%') continue;
    const char* p = line.c_str();
    char* e1 = nullptr;
    char* e2 = nullptr;
    const double re = strtod(p, &e1);
    const double im = e1 != p ? strtod(e1, &e2) : 0.0;
    const char* rest = e2 ? e2 : p;
    while (*rest == ' ' || *rest == '\t') rest++;
    if (e1 == p || e2 == e1 || *rest) {
      log_printf(log_error, "Line %d of '%s' is not a pair of numbers (real part, imaginary part): '%s'.\n",
                 lineno, fname, line.c_str());
      ok = false;
      break;
    }
    const Real rr = (Real)re, ri = (Real)im;
    if (!std::isfinite(rr) || !std::isfinite(ri)) {
      log_printf(log_error, "Permittivity on line %d of '%s' is not a finite number.\n", lineno, fname);
      ok = false;
      break;
    }
    if (ri > 0.0f)
      log_printf(log_warning,
                 "Warning: permittivity on line %d of '%s' has a positive imaginary part (a gain); "
                 "a lossy material is written with a negative one.\n",
                 lineno, fname);
    vals.push_back(Cplx(rr, ri));
  }
  if (ferror(fp) && ok) {
    log_printf(log_error, "Unable to read permittivity file '%s'.\n", fname);
    ok = false;
  }
  fclose(fp);
  if (!ok) return false;
  if (vals.size() != 1 && vals.size() != sim->band.N) {
    log_printf(log_error,
               "'%s' holds %d permittivities; give one per band node (%d) or a single one for a "
               "constant permittivity.\n",
               fname, (int)vals.size(), (int)sim->band.N);
    return false;
  }
  *out = vals;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  options_def opt;
  const int pr = parse_args(argc, argv, &opt);
  if (pr == -1) return fflush(stdout) == 0 && !ferror(stdout) ? 0 : 1;
  if (pr) return pr;

  log_init(log_info);
  sim_def* sim = &sim_parms;
  if (!sim_read(opt.parm_file, sim)) return 1;
  /* Both input files are read before the parameter file's report level
   * takes over, so their warnings show at every level, as slabfit shows the
   * parameter reader's.  band.N is known once the file has been read. */
  std::vector<Cplx> node;
  if (!read_eps(opt.eps_file, sim, &node)) return 1;
  log_init(sim->log_level);
  /* A sweep has no one thickness to model (the reader put its start in d). */
  if (opt.thickness > 0) {
    sim->d = (Real)opt.thickness;
  } else if (sim->d_sweep_n) {
    log_printf(log_error,
               "'%s' sweeps the thickness (d_sweep); slabsim models one: give it with --thickness D.\n",
               opt.parm_file);
    return 1;
  }
  /* The band tables and the grid step, as the fit sets them before its
   * first search: the model takes every frequency from f0 and df. */
  if (!sim_fill_range(sim) || !sim_check_sweeps(sim) || !slabfit_prepare(sim)) return 1;
  /* A rectangular guide does not propagate at or below its cut-off, so
   * the model has no transmission there to write. */
  const Real f_lo = sim->f0 < sim->f1 ? sim->f0 : sim->f1;
  if (sim->cutoff > 0.0 && !((double)f_lo > sim->cutoff)) {
    log_printf(log_error, "The frequency grid (%e Hz) reaches down to the cut-off frequency (%e Hz).\n",
               (double)f_lo, sim->cutoff);
    return 1;
  }
  std::vector<Cplx> eps(sim->Nf), S(sim->Nf);
  eps_node_profile(sim, node.data(), (Uint)node.size(), eps.data());
  if (sim->n_layers) {
    /* A stack ("layer" lines): the sample's layer takes the permittivity;
     * the data come out relative to the stack's reference. */
    stack_host_def st;
    if (!stack_prepare(sim, &st)) return 1;
    for (Uint fi = 0; fi < sim->Nf; fi++)
      S[fi] = stack_response(sim, &st.freq[fi], eps_freq(sim, fi), eps[fi], Cplx(1.0f, 0.0f));
  } else {
    get_S_tline(sim, eps.data(), S.data(), 0, sim->Nf - 1);
  }
  for (Uint fi = 0; fi < sim->Nf; fi++) {
    /* A permittivity of exactly 0 has no wave impedance: the model gives
     * NaN, which slabfit would refuse to read back. */
    if (!std::isfinite(S[fi].real()) || !std::isfinite(S[fi].imag())) {
      log_printf(log_error,
                 "Modelled S21 at frequency %d (%e Hz) is not a finite number (permittivity %e %e).\n",
                 (int)fi, (double)eps_grid_freq(sim, fi),
                 (double)eps[fi].real(), (double)eps[fi].imag());
      return 1;
    }
  }

  /* "air_ref 1": the data relative to the empty path, the inverse of the
   * fit's shift. */
  if (sim->air_ref) eps_air_shift(sim, S.data(), S.data(), +1);

  log_printf(log_info, "Modelled S21 at %d frequencies from %e to %e Hz, %d band nodes%s%s.\n",
             (int)sim->Nf, (double)sim->f0, (double)sim->f1, (int)sim->band.N,
             node.size() == 1 ? " (constant permittivity)" : "",
             sim->n_layers ? (sim->stack_ref ? ", relative to the stack with air in the sample's place"
                                             : ", relative to the empty path (stack_ref 0)")
             : sim->air_ref ? ", written as H relative to the empty path (air_ref 1)"
                            : "");
  gauss_source noise(opt.seed);
  if (opt.noise > 0)
    log_printf(log_info, "Noise: %e per component, seed %lu.\n", opt.noise, opt.seed);

  for (Uint fi = 0; fi < sim->Nf; fi++) {
    double re = S[fi].real(), im = S[fi].imag();
    if (opt.noise > 0) {
      re += opt.noise * noise.next();
      im += opt.noise * noise.next();
    }
    printf("%.9e %.9e\n", re, im);
  }
  if (fflush(stdout) != 0 || ferror(stdout)) {
    log_printf(log_error, "Unable to write the modelled S-parameters to standard output.\n");
    return 1;
  }
  return 0;
}
