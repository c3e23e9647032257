/* sim: the run record's sweeps, the parameter file and measured-data
 * readers, and the band builder.
 *
 * Every reader logs exactly one message when it fails, closes its file and
 * releases what it allocated before it returns. */
#include "input/sim.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "model/eps_model.h"
#include "platform/mem.h"

sim_def sim_parms;

/* ------------------------------------------------------------------ sweeps */

Bool sim_fill_range1(parm_sweep_def* p) {
  if (p->N > SIM_SWEEP_MAX) {
    /* No line end: the message has always been written this way. */
    log_printf(log_error, "Encountered range is too large (%d).  Need to recompile for this.",
               (int)p->N);
    return 0;
  }
  if (p->N == 1) {
    p->vals[0] = p->start;
    return 1;
  }
  if (p->N == 0) return 1;
  if (p->is_log && !(p->start > 0.0f && p->stop > 0.0f)) {
    log_printf(log_error, "Logarithmic range needs positive start and stop (%e, %e).\n",
               (double)p->start, (double)p->stop);
    return 0;
  }
  /* Every step in single precision, in the written order: the sweep values
   * are what this formula gives, end points included (nothing snaps them). */
  const Real nm1 = (Real)(p->N - 1);
  if (!p->is_log) {
    for (Uint i = 0; i < p->N; i++) p->vals[i] = ((p->stop - p->start) * (Real)i) / nm1 + p->start;
  } else {
    const Real ls = logf(p->start);
    const Real le = logf(p->stop);
    for (Uint i = 0; i < p->N; i++) p->vals[i] = expf(ls + ((le - ls) * (Real)i) / nm1);
  }
  return 1;
}

Bool sim_fill_range(sim_def* sim) {
  return sim_fill_range1(&sim->eps_real) && sim_fill_range1(&sim->eps_imag) &&
         sim_fill_range1(&sim->band);
}

Bool sim_check_sweeps(const sim_def* sim) {
  /* The band tables hold SIM_BAND_MAX intervals, and the fit needs one. */
  if (sim->band.N < 2 || sim->band.N > SIM_BAND_MAX + 1) {
    log_printf(log_error, "Number of band nodes must be from 2 to 10001 (%d).\n", (int)sim->band.N);
    return 0;
  }
  /* Candidate indices and the block count (N + 127) / 128 are 32-bit. */
  const unsigned long long n = (unsigned long long)sim->eps_real.N * sim->eps_imag.N;
  if (n > 4294967168ull) {
    log_printf(log_error, "Too many candidates (%llu).\n", n);
    return 0;
  }
  return 1;
}

/* ------------------------------------------------------------- input files */

/* Opens an input file for reading in binary mode, like fopen(name, "rb"),
 * but a directory counts as a file that cannot be opened (reading it would
 * only fail later, with a misleading message) and a named pipe without a
 * writer reads as empty instead of blocking the run forever.  Pipes that
 * already have a writer (a shell's process substitution) read as usual. */
static FILE* open_input(const char* fname) {
  const int fd = open(fname, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return NULL;
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    close(fd);
    return NULL;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
    close(fd);
    return NULL;
  }
  FILE* fp = fdopen(fd, "rb");
  if (!fp) close(fd);
  return fp;
}

/* ---------------------------------------------------------- parameter file */

/* A keyword matches when the line begins with it, trailing space included. */
static int is_kw(const char* line, const char* kw) { return strncmp(line, kw, strlen(kw)) == 0; }

static Bool parse_fail(const char* msg) {
  log_printf(log_error, "%s", msg);
  return 0;
}

/* Scans "%f %f %d %d" after a sweep keyword.  start and stop go straight
 * into the record, as the scan converts them. */
static int scan_sweep(const char* rest, parm_sweep_def* p) {
  int n = 0, is_log = 0;
  if (sscanf(rest, "%f %f %d %d", &p->start, &p->stop, &n, &is_log) != 4) return 0;
  p->N = (Uint)n;
  p->is_log = (Uint)is_log;
  return 1;
}

/* Reads the integer value of keyword `name` from rest as "%d" does (so a
 * partial number such as "0x1" reads as 0), but a value whose digits do
 * not fit 32 bits is refused instead of wrapping.  Returns 0 after logging
 * parse_msg or the range message. */
static Bool scan_int(const char* rest, const char* name, const char* parse_msg, int* v) {
  if (sscanf(rest, "%d", v) != 1) return parse_fail(parse_msg);
  /* The same characters as the scan read: space, a sign, decimal digits. */
  errno = 0;
  const long long x = strtoll(rest, NULL, 10);
  if (errno == ERANGE || x < INT32_MIN || x > INT32_MAX) {
    log_printf(log_error, "Parameter '%s' is out of range.\n", name);
    return 0;
  }
  *v = (int)x;
  return 1;
}

/* The limits that a value can break on its own, checked once the whole file
 * has been read.  Returns 0 after logging the first broken one. */
static Bool check_limits(const sim_def* sim) {
  if (sim->Nf < 2 || sim->Nf > SIM_FREQ_MAX) {
    log_printf(log_error, "Number of frequencies must be from 2 to 100000 (%d).\n", (int)sim->Nf);
    return 0;
  }
  if (sim->f0 == sim->f1) {
    log_printf(log_error, "Frequency range is empty.\n");
    return 0;
  }
  const struct {
    const char* name;
    Real a, b;
  } finite[] = {
      {"d", sim->d, sim->d},
      {"D", sim->D, sim->D},
      {"f", sim->f0, sim->f1},
      {"eps_real", sim->eps_real.start, sim->eps_real.stop},
      {"eps_imag", sim->eps_imag.start, sim->eps_imag.stop},
      {"band", sim->band.start, sim->band.stop},
      {"d_sigma", sim->d_sigma, sim->d_sigma},
  };
  for (const auto& v : finite) {
    if (!isfinite(v.a) || !isfinite(v.b)) {
      log_printf(log_error, "Parameter '%s' is not a finite number.\n", v.name);
      return 0;
    }
  }
  /* The grid and the band tables divide by the span in single precision:
   * two finite ends whose distance is not finite (-3e38 to 3e38) would
   * make every grid position NaN. */
  const Real span = sim->f1 - sim->f0;
  if (!isfinite(span)) {
    log_printf(log_error, "Frequency range is too wide.\n");
    return 0;
  }
  /* A negative count would wrap to about four billion: a run without end. */
  const struct {
    const char* name;
    Uint v;
  } counts[] = {{"ord", sim->ord}, {"iter", sim->N_iter}};
  for (const auto& c : counts) {
    if ((Int)c.v < 0) {
      log_printf(log_error, "Parameter '%s' must not be negative.\n", c.name);
      return 0;
    }
  }
  if (sim->spread_type != 0 && !(sim->D > 0.0f)) {
    log_printf(log_error, "Parameter 'D' must be positive for spreading.\n");
    return 0;
  }
  if ((Int)sim->n_threads < 0) {
    log_printf(log_error, "Parameter '%s' must not be negative.\n", "threads");
    return 0;
  }
  if (sim->d_sigma < 0.0f) {
    log_printf(log_error, "Parameter '%s' must not be negative.\n", "d_sigma");
    return 0;
  }
  return 1;
}

/* The rectangular guide (TE10, "cutoff "): a guide confines the wave, so
 * there is no spreading loss; without a "spread " line the spreading is
 * 1D, and an explicit 3D or 2D spreading contradicts the fixture.  Below
 * cut-off the empty guide does not propagate, so the fitted range (the band
 * nodes) must lie above it.  Returns 0 after logging the first fault. */
static Bool check_guide(sim_def* sim, Bool spread_given) {
  if (!isfinite(sim->cutoff)) {
    log_printf(log_error, "Parameter '%s' is not a finite number.\n", "cutoff");
    return 0;
  }
  if (sim->cutoff < 0.0) {
    log_printf(log_error, "Parameter '%s' must not be negative.\n", "cutoff");
    return 0;
  }
  /* The gap correction: four finite diameters, the sample between the
   * conductors (a gap of zero on either side is allowed). */
  const double* g = sim->coax_gap;
  const Bool any_gap = g[0] != 0.0 || g[1] != 0.0 || g[2] != 0.0 || g[3] != 0.0;
  if (any_gap) {
    for (int k = 0; k < 4; k++) {
      if (!isfinite(g[k])) {
        log_printf(log_error, "Parameter '%s' is not a finite number.\n", "coax_gap");
        return 0;
      }
    }
    if (!(g[0] > 0.0 && g[0] <= g[1] && g[1] < g[2] && g[2] <= g[3])) {
      log_printf(log_error, "Parameter 'coax_gap' needs diameters 0 < D1 <= D2 < D3 <= D4.\n");
      return 0;
    }
  }
  if (!(sim->cutoff > 0.0)) return 1;
  if (any_gap) {
    log_printf(log_error, "A coaxial line (coax_gap) is TEM: 'cutoff' must be 0.\n");
    return 0;
  }
  if (spread_given && sim->spread_type != 0) {
    log_printf(log_error, "A waveguide (cutoff) has no spreading: 'spread' must be 0.\n");
    return 0;
  }
  const double lo = sim->band.start < sim->band.stop ? sim->band.start : sim->band.stop;
  if (!(lo > sim->cutoff)) {
    log_printf(log_error, "The fitted range (%e Hz) reaches down to the cut-off frequency (%e Hz).\n",
               lo, sim->cutoff);
    return 0;
  }
  return 1;
}

/* A parameter file is a few hundred bytes; a longer one than this is not
 * one (and /dev/zero would otherwise be read for ever). */
static const size_t parm_file_max = (size_t)1 << 20;

/* Reads the whole parameter file into *text (malloc'd, *len bytes; one more
 * byte than the limit when the file is longer).  Returns 0 only when the
 * buffer cannot be had; a read error ends the text, as the end of the file
 * does. */
static Bool read_text(FILE* fp, char** text, size_t* len) {
  char* buf = NULL;
  size_t n = 0, cap = 0;
  for (;;) {
    if (n == cap) {
      const size_t want = cap ? (cap * 2 > parm_file_max + 1 ? parm_file_max + 1 : cap * 2) : 4096;
      char* b = (char*)realloc(buf, want);
      if (!b) {
        free(buf);
        return 0;
      }
      buf = b;
      cap = want;
    }
    const size_t got = fread(buf + n, 1, cap - n, fp);
    n += got;
    if (got == 0 || n > parm_file_max) break;
  }
  *text = buf;
  *len = n;
  return 1;
}

/* The next line of the text as fgets(line, size, fp) gives it: up to
 * size - 1 bytes, through the first line feed; 0 at the end. */
static Bool next_line(const char* text, size_t len, size_t* pos, char* line, size_t size) {
  if (*pos >= len) return 0;
  size_t k = 0;
  while (k + 1 < size && *pos < len) {
    const char c = text[(*pos)++];
    line[k++] = c;
    if (c == '\n') break;
  }
  line[k] = '\0';
  return 1;
}

/* The echo of an unrecognised line: control characters (other than tab,
 * CR and LF) and DEL are shown as \xHH, so that a file cannot send escape
 * sequences to the terminal; everything else (UTF-8 included) as it is. */
static void show_line(const char* line, char* out, size_t size) {
  size_t k = 0;
  for (const unsigned char* p = (const unsigned char*)line; *p && k + 5 < size; p++) {
    const unsigned char c = *p;
    if ((c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7f) {
      snprintf(out + k, size - k, "\\x%02X", c);
      k += 4;
    } else {
      out[k++] = (char)c;
    }
  }
  out[k] = '\0';
}

static Bool parse_parms(const char* fname, const char* text, size_t len, sim_def* sim) {
  /* 256 bytes: a longer line is read in pieces of 255 characters, and each
   * piece is handled as a line of its own. */
  char line1[256];
  size_t pos = 0;
  Bool spread_given = 0;
  while (next_line(text, len, &pos, line1, sizeof(line1))) {
    const char c = line1[0];
    if (c == '\0' || c == '\n' || c == '\r' || c == '#' || c == '%') continue;

    int iv;
    double dv, dv2;
    if (is_kw(line1, "gpu ")) {
      if (!scan_int(line1 + 4, "gpu", "Error parsing gpu parameter.\n", &iv)) return 0;
      sim->use_gpu = iv;
    } else if (is_kw(line1, "D ")) {
      if (sscanf(line1 + 2, "%lf", &dv) != 1) return parse_fail("Error parsing D parameter.\n");
      sim->D = (Real)dv;
    } else if (is_kw(line1, "d ")) {
      if (sscanf(line1 + 2, "%lf", &dv) != 1) return parse_fail("Error parsing d parameter.\n");
      sim->d = (Real)dv;
    } else if (is_kw(line1, "eps_real ")) {
      if (!scan_sweep(line1 + 9, &sim->eps_real)) return parse_fail("Error parsing eps_inf parameter.\n");
    } else if (is_kw(line1, "eps_imag ")) {
      if (!scan_sweep(line1 + 9, &sim->eps_imag)) return parse_fail("Error parsing eps_s parameter.\n");
    } else if (is_kw(line1, "band ")) {
      if (!scan_sweep(line1 + 5, &sim->band)) return parse_fail("Error parsing band parameter.\n");
    } else if (is_kw(line1, "f ")) {
      if (sscanf(line1 + 2, "%lf %lf %d", &dv, &dv2, &iv) != 3)
        return parse_fail("Error parsing f parameters.\n");
      sim->f0 = (Real)dv;
      sim->f1 = (Real)dv2;
      sim->Nf = (Uint)iv;
    } else if (is_kw(line1, "ord ")) {
      if (!scan_int(line1 + 4, "ord", "Error parsing ord parameter.\n", &iv)) return 0;
      sim->ord = (Uint)iv;
    } else if (is_kw(line1, "log ")) {
      if (!scan_int(line1 + 4, "log", "Error parsing log level parameter.\n", &iv)) return 0;
      sim->log_level = (log_level_enum)iv;
    } else if (is_kw(line1, "iter ")) {
      if (!scan_int(line1 + 5, "iter", "Error parsing iter parameter.\n", &iv)) return 0;
      sim->N_iter = (Uint)iv;
    } else if (is_kw(line1, "spread ")) {
      if (!scan_int(line1 + 7, "spread", "Error parsing spread parameter.\n", &iv)) return 0;
      if ((Uint)iv > 2) return parse_fail("Invalid spread type.\n");
      sim->spread_type = (Uint)iv;
      spread_given = 1;
    } else if (is_kw(line1, "table ")) {
      if (!scan_int(line1 + 6, "table", "Error parsing table parameter.\n", &iv)) return 0;
      sim->table = (Uint)iv;
    } else if (is_kw(line1, "d_sigma ")) {
      if (sscanf(line1 + 8, "%lf", &dv) != 1)
        return parse_fail("Error parsing d_sigma parameter.\n");
      sim->d_sigma = (Real)dv;
    } else if (is_kw(line1, "air_ref ")) {
      if (!scan_int(line1 + 8, "air_ref", "Error parsing air_ref parameter.\n", &iv)) return 0;
      if (iv != 0 && iv != 1) return parse_fail("Parameter 'air_ref' must be 0 or 1.\n");
      sim->air_ref = (Uint)iv;
    } else if (is_kw(line1, "scale_fit ")) {
      if (!scan_int(line1 + 10, "scale_fit", "Error parsing scale_fit parameter.\n", &iv)) return 0;
      if (iv != 0 && iv != 1) return parse_fail("Parameter 'scale_fit' must be 0 or 1.\n");
      sim->scale_fit = (Uint)iv;
    } else if (is_kw(line1, "prune ")) {
      if (!scan_int(line1 + 6, "prune", "Error parsing prune parameter.\n", &iv)) return 0;
      if (iv != 0 && iv != 1) return parse_fail("Parameter 'prune' must be 0 or 1.\n");
      sim->prune = (Uint)iv;
    } else if (is_kw(line1, "d_sweep ")) {
      int used = 0;
      if (sscanf(line1 + 8, "%lf %lf%n", &dv, &dv2, &used) != 2)
        return parse_fail("Error parsing d_sweep parameters.\n");
      if (!scan_int(line1 + 8 + used, "d_sweep", "Error parsing d_sweep parameters.\n", &iv)) return 0;
      if (iv < 2 || iv > 10000) {
        log_printf(log_error, "Parameter 'd_sweep' needs from 2 to 10000 thicknesses (%d).\n", iv);
        return 0;
      }
      if (!(isfinite((Real)dv) && isfinite((Real)dv2) && (Real)dv > 0.0f && (Real)dv2 > (Real)dv))
        return parse_fail("Parameter 'd_sweep' needs thicknesses 0 < start < stop.\n");
      sim->d_sweep_start = (Real)dv;
      sim->d_sweep_stop = (Real)dv2;
      sim->d_sweep_n = (Uint)iv;
    } else if (is_kw(line1, "coax_gap ")) {
      double* g = sim->coax_gap;
      if (sscanf(line1 + 9, "%lf %lf %lf %lf", &g[0], &g[1], &g[2], &g[3]) != 4)
        return parse_fail("Error parsing coax_gap parameter.\n");
    } else if (is_kw(line1, "cutoff ")) {
      if (sscanf(line1 + 7, "%lf", &dv) != 1) return parse_fail("Error parsing cutoff parameter.\n");
      sim->cutoff = dv;
    } else if (is_kw(line1, "threads ")) {
      if (!scan_int(line1 + 8, "threads", "Error parsing threads parameter.\n", &iv)) return 0;
      sim->n_threads = (Uint)iv;
    } else {
      /* The line keeps its own line feed, so an empty line follows it. */
      char shown[sizeof(line1) * 4];
      show_line(line1, shown, sizeof(shown));
      log_printf(log_warning, "Warning: Unrecognized parameter line in '%s':\n", fname);
      log_printf(log_warning, "%s\n", shown);
    }
  }

  /* A sweep gives the thickness: "d" is then not needed. */
  if (sim->d_sweep_n) sim->d = sim->d_sweep_start;
  const char* missing = NULL;
  if (sim->eps_real.N == 0)
    missing = "eps_real range not set.\n";
  else if (sim->eps_imag.N == 0)
    missing = "eps_imag range not set.\n";
  else if (sim->Nf == 0)
    missing = "Frequency range not set.\n";
  else if (sim->band.N == 0)
    missing = "Fitting bands not set.\n";
  else if (sim->d == 0.0f) /* +0 or -0; a NaN passes here and is refused below */
    missing = "Sample thickness not set.\n";
  else if (sim->N_iter == 0)
    missing = "Number of iterations not set.\n";
  if (missing) return parse_fail(missing);
  if (sim->cutoff > 0.0 && !spread_given) sim->spread_type = 0; /* a guide: 1D */
  if (!check_limits(sim)) return 0;
  return check_guide(sim, spread_given);
}

Bool sim_read(const char* fname, sim_def* sim) {
  memset(sim, 0, sizeof(*sim));
  sim->log_level = log_error;
  sim->D = 3e38f;
  sim->ord = 10;
  sim->spread_type = 1;
  sim->prune = 1;

  FILE* fp = open_input(fname);
  if (!fp) {
    log_printf(log_error, "Unable to open parameter file '%s'\n", fname);
    return 0;
  }
  /* The whole file first: a file that is too long is refused before any
   * of its lines has been echoed or taken. */
  char* text = NULL;
  size_t len = 0;
  const Bool have = read_text(fp, &text, &len);
  fclose(fp);
  if (!have) {
    log_printf(log_error, "Unable to allocate space for parameter file '%s'.\n", fname);
    return 0;
  }
  if (len > parm_file_max) {
    free(text);
    log_printf(log_error, "Parameter file '%s' is too long.\n", fname);
    return 0;
  }
  const Bool ok = parse_parms(fname, text, len, sim);
  free(text);
  return ok;
}

/* ------------------------------------------------------------ measured data */

Cplx* sim_read_S(const char* fname, const sim_def* sim) {
  FILE* fp = open_input(fname);
  if (!fp) {
    log_printf(log_error, "Unable to open S-parameters file '%s'.\n", fname);
    return NULL;
  }
  Cplx* p = NULL;
  if (!mallocHost((void**)&p, (size_t)sim->Nf * sizeof(Cplx), sim->use_gpu)) {
    log_printf(log_error, "Unable to allocate space for S-parameters.\n");
    fclose(fp);
    return NULL;
  }
  for (Uint i = 0; i < sim->Nf; i++) {
    double rp, ip;
    if (fscanf(fp, "%le %le", &rp, &ip) != 2) {
      log_printf(log_error, "Unable to read %d S-parameters from '%s'.\n", (int)sim->Nf, fname);
      fclose(fp);
      freeHost(p, sim->use_gpu);
      return NULL;
    }
    p[i] = Cplx((Real)rp, (Real)ip);
    /* A NaN or infinite value (also one too large for single precision)
     * would make every candidate's error NaN. */
    if (!isfinite(p[i].real()) || !isfinite(p[i].imag())) {
      log_printf(log_error, "S-parameter %d in '%s' is not a finite number.\n", (int)i, fname);
      fclose(fp);
      freeHost(p, sim->use_gpu);
      return NULL;
    }
  }
  fclose(fp);
  return p;
}

/* ------------------------------------------------------------- band tables */

Bool sim_fill_bands(sim_def* sim) {
  const Real span = sim->f1 - sim->f0;
  const Real nm1 = (Real)(sim->Nf - 1);
  const Uint n_int = sim->band.N > 1 ? sim->band.N - 1 : 0;
  const Real* node = sim->band.vals;

  /* Interval ranges: the grid positions of the two nodes, rounded inwards.
   * An index exactly on a node belongs to both neighbouring intervals.
   * Emptiness is decided on the rounded positions, before any conversion to
   * an unsigned index, so a node below f0 cannot wrap around. */
  for (Uint i = 0; i < n_int; i++) {
    const Real p1 = ceilf(((node[i] - sim->f0) / span) * nm1);
    const Real p2 = floorf(((node[i + 1] - sim->f0) / span) * nm1);
    if (p1 <= p2) {
      if (p1 < 0.0f || p2 > nm1) {
        const Uint k = p1 < 0.0f ? i : i + 1;
        log_printf(log_error, "Band node %d (%e Hz) lies outside the measured frequency range.\n",
                   (int)k, (double)node[k]);
        return 0;
      }
      if (node[i] == node[i + 1]) {
        /* A zero-width interval on a grid point: its weights would be 0/0. */
        log_printf(log_error, "Band nodes %d and %d coincide.\n", (int)i, (int)(i + 1));
        return 0;
      }
      sim->band_fi1[i] = (Uint)p1;
      sim->band_fi2[i] = (Uint)p2;
    } else {
      /* Covers no index.  Keep first = last + 1 when both fit the grid (two
       * nodes inside one grid step); otherwise store a safe empty range. */
      const Real hi = (Real)sim->Nf;
      if (p1 >= 0.0f && p1 <= hi && p2 >= 0.0f && p2 <= hi) {
        sim->band_fi1[i] = (Uint)p1;
        sim->band_fi2[i] = (Uint)p2;
      } else {
        const Uint a = (p1 >= 1.0f && p1 <= hi) ? (Uint)p1 : (p1 > hi ? sim->Nf : 1u);
        sim->band_fi1[i] = a;
        sim->band_fi2[i] = a - 1;
      }
    }
  }

  for (Uint fi = 0; fi < sim->Nf; fi++) sim->band_weight_l[fi] = sim->band_weight_r[fi] = -1.0f;

  /* Weights in interval order: a shared index on an inner node ends with the
   * right interval's weights (all on its left node). */
  for (Uint i = 0; i < n_int; i++) {
    if (sim->band_fi1[i] > sim->band_fi2[i]) continue;
    const Real f_band_l = node[i];
    const Real f_band_r = node[i + 1];
    for (Uint fi = sim->band_fi1[i]; fi <= sim->band_fi2[i]; fi++) {
      const Real f = eps_grid_freq(sim, fi);
      const Real t = (f - f_band_l) / (f_band_r - f_band_l);
      sim->band_weight_r[fi] = t;
      sim->band_weight_l[fi] = 1.0f - t;
    }
  }

  /* A node whose adjacent intervals hold no grid point would silently take
   * candidate 0 in the refinement. */
  for (Uint m = 0; n_int > 0 && m < sim->band.N; m++) {
    Uint i1, i2, i;
    sim_node_window(sim, m, &i1, &i2);
    for (i = i1; i < i2 && sim->band_fi1[i] > sim->band_fi2[i]; i++) {
    }
    if (i == i2) {
      log_printf(log_error, "Band node %d has no measured frequency in its adjacent bands.\n", (int)m);
      return 0;
    }
  }
  return 1;
}
