/* sim: the run record's sweeps, the parameter file and measured-data
 * readers, and the band builder.
 *
 * Every reader logs exactly one message when it fails, closes its file and
 * releases what it allocated before it returns. */
#include "input/sim.h"

#include <errno.h>
#include <ctype.h>
#include <stdint.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "model/dispersion.h"
#include "model/eps_model.h"
#include "model/stack.h"
#include "model/gen_model.h"
#include "platform/input_file.h"
#include "platform/mem.h"

sim_def sim_parms;

/* ------------------------------------------------------------------ sweeps */

/* The N values of a sweep into vals (N >= 2; room for N).  Returns 0
 * after one message when a logarithmic sweep has an end that is not
 * positive. */
static Bool fill_values(Real start, Real stop, Uint N, Uint is_log, Real* vals) {
  if (N == 1) {
    vals[0] = start;
    return 1;
  }
  if (N == 0) return 1;
  if (is_log && !(start > 0.0f && stop > 0.0f)) {
    log_printf(log_error, "Logarithmic range needs positive start and stop (%e, %e).\n",
               (double)start, (double)stop);
    return 0;
  }
  /* Every step in single precision, in the written order: the sweep values
   * are what this formula gives, end points included (nothing snaps them). */
  const Real nm1 = (Real)(N - 1);
  if (!is_log) {
    for (Uint i = 0; i < N; i++) vals[i] = ((stop - start) * (Real)i) / nm1 + start;
  } else {
    const Real ls = logf(start);
    const Real le = logf(stop);
    for (Uint i = 0; i < N; i++) vals[i] = expf(ls + ((le - ls) * (Real)i) / nm1);
  }
  return 1;
}

Bool sim_fill_range1(parm_sweep_def* p) {
  if (p->N > SIM_SWEEP_MAX) {
    /* No line end: the message has always been written this way. */
    log_printf(log_error, "Encountered range is too large (%d).  Need to recompile for this.",
               (int)p->N);
    return 0;
  }
  return fill_values(p->start, p->stop, p->N, p->is_log, p->vals);
}

Bool sim_fill_range(sim_def* sim) {
  if (!(sim_fill_range1(&sim->eps_real) && sim_fill_range1(&sim->eps_imag) &&
        sim_fill_range1(&sim->band) && sim_fill_range1(&sim->mu_real) && sim_fill_range1(&sim->mu_imag)))
    return 0;
  const disp_model_info_def* m = disp_info(sim->model);
  for (Uint k = 0; m && k < m->n_params; k++) {
    model_sweep_def* p = &sim->model_p[k];
    if (!fill_values(p->start, p->stop, p->N, p->is_log, p->vals)) return 0;
  }
  return 1;
}

Bool sim_check_sweeps(const sim_def* sim) {
  /* The band tables hold SIM_BAND_MAX intervals, and the fit needs one. */
  if (sim->band.N < 2 || sim->band.N > SIM_BAND_MAX + 1) {
    log_printf(log_error, "Number of band nodes must be from 2 to 10001 (%d).\n", (int)sim->band.N);
    return 0;
  }
  /* Candidate indices and the block count (N + 127) / 128 are 32-bit. */
  const unsigned long long n = (unsigned long long)sim->eps_real.N * sim->eps_imag.N;
  if (n > GEN_COUNT_MAX) {
    log_printf(log_error, "Too many candidates (%llu).\n", n);
    return 0;
  }
  /* The general grid's product of up to ten sweeps, in double so that it
   * cannot wrap (65536^4 is 2^64). */
  double n_gen = 1.0;
  for (Uint k = 0; sim_is_general(sim) && k < gen_dims(sim); k++) n_gen *= (double)gen_dim(sim, k).N;
  if (n_gen > (double)GEN_COUNT_MAX) {
    log_printf(log_error, "Too many candidates (%.0f).\n", n_gen);
    return 0;
  }
  if (sim->model) return 1; /* the gap map takes the model's bulk values: no pole to keep below */
  /* The coaxial gaps are capacitors in series with the sample: however
   * large the bulk permittivity, the line cannot appear to hold more than
   * L3/L1.  A candidate eps' at or above that lies at or past the gap
   * map's pole, where the bulk value turns negative: no sample explains
   * it.  Checked on the sweep's values, so that every fitted eps' is
   * below the pole. */
  if (eps_has_coax_gap(sim)) {
    const double limit = eps_coax_apparent_max(sim);
    Real top = sim->eps_real.vals[0];
    for (Uint i = 1; i < sim->eps_real.N; i++)
      if (sim->eps_real.vals[i] > top) top = sim->eps_real.vals[i];
    if (!((double)top < limit)) {
      log_printf(log_error,
                 "The eps_real sweep reaches %g, but with these air gaps (coax_gap) no sample can "
                 "appear above %g.\n",
                 (double)top, limit);
      return 0;
    }
  }
  return 1;
}

/* ---------------------------------------------------------- parameter file */

/* A keyword matches when the line begins with it, trailing space included. */
static int is_kw(const char* line, const char* kw) { return strncmp(line, kw, strlen(kw)) == 0; }

static Bool parse_fail(const char* msg) {
  log_printf(log_error, "%s", msg);
  return 0;
}

/* Whether the integer that "%d" scans at p fits 32 signed bits.  The scan
 * itself keeps only the low 32 bits of a longer number, so 4294967497
 * would read as 201. */
static Bool int_fits(const char* p) {
  /* The same characters as the scan reads: space, a sign, decimal digits. */
  errno = 0;
  const long long x = strtoll(p, NULL, 10);
  return errno != ERANGE && x >= INT32_MIN && x <= INT32_MAX;
}

/* The length of the integer written at p (a sign and decimal digits), so
 * that a message shows a count that does not fit as it was written. */
static int int_len(const char* p) {
  int k = (*p == '+' || *p == '-') ? 1 : 0;
  while (p[k] >= '0' && p[k] <= '9') k++;
  return k;
}

/* Scans "%f %f %d %d" after a sweep keyword.  start and stop go straight
 * into the record, as the scan converts them.  Returns 0 when the line does
 * not scan; -1 after logging the sweep's capacity message when the count's
 * digits do not fit 32 bits (every such count is far above the capacity). */
static int scan_sweep(const char* rest, parm_sweep_def* p) {
  int n = 0, is_log = 0, at = 0;
  if (sscanf(rest, "%f %f %n%d %d", &p->start, &p->stop, &at, &n, &is_log) != 4) return 0;
  if (!int_fits(rest + at)) {
    /* No line end: the capacity message has always been written this way. */
    log_printf(log_error, "Encountered range is too large (%.*s).  Need to recompile for this.",
               int_len(rest + at), rest + at);
    return -1;
  }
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
  if (!int_fits(rest)) {
    log_printf(log_error, "Parameter '%s' is out of range.\n", name);
    return 0;
  }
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
      {"mu_real", sim->mu_real.start, sim->mu_real.stop},
      {"mu_imag", sim->mu_imag.start, sim->mu_imag.stop},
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
  if (sim->ord > SIM_ORD_MAX) {
    log_printf(log_error, "Parameter 'ord' must be at most %d (%d).\n", SIM_ORD_MAX, (int)sim->ord);
    return 0;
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

/* The largest outer conductor diameter of a coaxial holder, metres. */
static const double coax_outer_max = 1.0;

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
    /* A holder is centimetres across; metres-wide or 1e300 diameters are a
     * slip of the unit, and diameters so far apart that their ratio is not
     * a number would make every logarithm of the map infinite. */
    if (g[3] > coax_outer_max) {
      log_printf(log_error, "Parameter 'coax_gap' needs an outer conductor of at most %g m (%g m).\n",
                 coax_outer_max, g[3]);
      return 0;
    }
    if (!isfinite(g[3] / g[0])) {
      log_printf(log_error, "Parameter 'coax_gap' has diameters too far apart (D4/D1 = %g).\n", g[3] / g[0]);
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

/* The optional last value of a "layer " line: the round trips summed
 * inside that layer, else the record's "ord".  rest is what follows the
 * layer's own values; text there that is no number is ignored, as after
 * the last value of every line.  Returns 0 after one message. */
static Bool scan_layer_echoes(const char* rest, Uint index, Uint* echoes) {
  int iv;
  while (*rest == ' ' || *rest == '\t') rest++;
  const char* digit = (*rest == '+' || *rest == '-') ? rest + 1 : rest;
  if (!isdigit((unsigned char)*digit)) return 1; /* not given: "ord" */
  if (sscanf(rest, "%d", &iv) != 1 || !int_fits(rest) || iv < 0 || iv > SIM_ORD_MAX) {
    log_printf(log_error, "Layer %u: the echo count must be a whole number from 0 to %d.\n",
               (unsigned)index + 1u, SIM_ORD_MAX);
    return 0;
  }
  *echoes = (Uint)iv;
  return 1;
}

/* One "layer " line (rest: what follows the keyword), appended to the
 * record's stack:
 *   "layer sample [N]"               the unknown layer, thickness "d"
 *   "layer T file NAME [N]"          known, eps(f) read from NAME
 *   "layer T EPS_REAL EPS_LOSS [N]"  known, constant eps = EPS_REAL - j EPS_LOSS
 * N: round trips summed inside the layer (default: the record's "ord",
 * taken at the end of the file).  Returns 0 after one message. */
static Bool parse_layer(const char* rest, sim_def* sim, Uint* n_samples) {
  if (sim->n_layers >= SIM_LAYER_MAX) {
    log_printf(log_error, "A stack holds at most %d layers.\n", SIM_LAYER_MAX);
    return 0;
  }
  const Uint index = sim->n_layers;
  layer_def* L = &sim->layers[index];
  memset(L, 0, sizeof(*L));
  L->echoes = UINT32_MAX; /* "ord", once the whole file is read */
  int used = 0;
  if (sscanf(rest, " sample%n", &used) == 0 && used > 0 &&
      (rest[used] == '\0' || isspace((unsigned char)rest[used]))) {
    L->kind = layer_sample;
    sim->sample_layer = index;
    (*n_samples)++;
    sim->n_layers++;
    return scan_layer_echoes(rest + used, index, &L->echoes);
  }
  double t;
  if (sscanf(rest, "%lf%n", &t, &used) != 1) return parse_fail("Error parsing layer parameters.\n");
  if (!(isfinite((Real)t) && (Real)t > 0.0f)) {
    log_printf(log_error, "Layer %u: the thickness must be a positive number of metres.\n",
               (unsigned)index + 1u);
    return 0;
  }
  L->t = (Real)t;
  rest += used;
  int used2 = 0;
  if (sscanf(rest, " file %n", &used2) == 0 && used2 > 0) {
    /* The name runs to the next white space (no spaces in names). */
    const char* name = rest + used2;
    size_t k = 0;
    while (name[k] && !isspace((unsigned char)name[k])) k++;
    if (k == 0) return parse_fail("Error parsing layer parameters.\n");
    memcpy(L->file, name, k); /* k < 255: the line is shorter than the buffer */
    L->file[k] = '\0';
    L->kind = layer_file;
    sim->n_layers++;
    return scan_layer_echoes(name + k, index, &L->echoes);
  }
  double er, el;
  if (sscanf(rest, "%lf %lf%n", &er, &el, &used2) != 2)
    return parse_fail("Error parsing layer parameters.\n");
  if (!(isfinite((Real)er) && isfinite((Real)el))) {
    log_printf(log_error, "Layer %u: eps is not a finite number.\n", (unsigned)index + 1u);
    return 0;
  }
  /* A known layer is passive: its loss is given as a positive number. */
  if ((Real)el < 0.0f) {
    log_printf(log_error, "Layer %u: the loss must not be negative (eps'' = %g).\n",
               (unsigned)index + 1u, el);
    return 0;
  }
  L->kind = layer_const;
  L->eps_real = (Real)er;
  L->eps_loss = (Real)el;
  sim->n_layers++;
  return scan_layer_echoes(rest + used2, index, &L->echoes);
}

/* The stack once the whole file is read: exactly one sample layer, the
 * echo counts not given taken from "ord", the data always relative to the
 * stack's reference (so the fit moves them by the air the sample replaced,
 * as "air_ref 1" does), no spreading model (the spreading of the slab's
 * paths does not carry over to layers of other indices), and every eps(f)
 * file readable over the band.  Returns 0 after one message. */
static Bool check_stack(sim_def* sim, Uint n_samples) {
  if (sim->n_layers == 0) return 1;
  if (n_samples != 1) return parse_fail("A stack needs exactly one 'layer sample'.\n");
  if (sim_has_reflection(sim))
    return parse_fail("A stack is fitted from its transmission: 'reflection' cannot be combined with 'layer'.\n");
  if (sim->spread_type != 0 && sim->D < 3e38f)
    return parse_fail("A stack has no spreading model: with 'layer' lines give 'spread 0' or no 'D' line.\n");
  for (Uint i = 0; i < sim->n_layers; i++) {
    layer_def* L = &sim->layers[i];
    if (L->echoes == UINT32_MAX) L->echoes = sim->ord;
  }
  sim->air_ref = 1;
  const double lo = fmin((double)sim->band.start, (double)sim->band.stop);
  const double hi = fmax((double)sim->band.start, (double)sim->band.stop);
  for (Uint i = 0; i < sim->n_layers; i++) {
    if (sim->layers[i].kind != layer_file) continue;
    stack_eps_table_def tab;
    if (!stack_read_eps_table(sim->layers[i].file, lo, hi, &tab)) return 0;
  }
  return 1;
}

/* The thickness from which a "d " or "d_sweep " value is taken for a
 * length in the wrong unit. */
static const Real thickness_warn_m = 0.5f;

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

/* ------------------------------------------------------ dispersion model */

/* The "model_NAME" lines as read, before the "model " line is known (it
 * may come after them): one per parameter name of any model, the last
 * line of a name counting, as for every other keyword. */
struct model_line_def {
  char name[24];  /* without "model_" */
  Real start, stop;
  int N, is_log;
};
struct model_lines_def {
  model_line_def line[2 * DISP_PARAM_MAX + 2];
  int n;
};

/* Whether name is a parameter of some model. */
static Bool model_param_known(const char* name) {
  for (Uint k = 1; k < disp_count; k++)
    if (disp_param_index(k, name) >= 0) return 1;
  return 0;
}

/* Reads a line that begins with "model_": 1 when it is a known parameter's
 * sweep (kept in lines), 0 when the name is no model's (the caller warns
 * as for any unknown line), -1 after logging the parse message. */
static int scan_model_line(const char* line1, model_lines_def* lines) {
  const char* rest = line1 + 6;
  size_t k = 0;
  while (rest[k] && !isspace((unsigned char)rest[k])) k++;
  char name[24];
  if (k == 0 || k >= sizeof(name)) return 0;
  memcpy(name, rest, k);
  name[k] = '\0';
  if (!model_param_known(name)) return 0;
  model_line_def v;
  memset(&v, 0, sizeof(v));
  memcpy(v.name, name, k + 1);
  int at = 0;
  if (sscanf(rest + k, "%f %f %n%d %d", &v.start, &v.stop, &at, &v.N, &v.is_log) != 4) {
    log_printf(log_error, "Error parsing model_%s parameter.\n", name);
    return -1;
  }
  if (!int_fits(rest + k + at) || v.N < 1 || v.N > DISP_SWEEP_MAX) {
    log_printf(log_error, "Parameter 'model_%s' needs from 1 to %d values (%.*s).\n", name,
               DISP_SWEEP_MAX, int_len(rest + k + at + strspn(rest + k + at, " \t")),
               rest + k + at + strspn(rest + k + at, " \t"));
    return -1;
  }
  for (int i = 0; i < lines->n; i++) {
    if (strcmp(lines->line[i].name, name) == 0) {
      lines->line[i] = v;
      return 1;
    }
  }
  lines->line[lines->n++] = v; /* room for every known name */
  return 1;
}

/* The model's sweeps into the record from the lines read, and their
 * checks: every parameter of the model has its line, finite ends inside
 * the passive range (a negative strength or time would describe a
 * material that gives energy, and the search would find it where noise
 * allows), the Djordjevic-Sarkar corners in order in every candidate.
 * Lines of other models' parameters are unused.  Returns 0 after logging
 * the first fault. */
static Bool take_model(const model_lines_def* lines, sim_def* sim) {
  const disp_model_info_def* m = disp_info(sim->model);
  if (!m) {
    for (int i = 0; i < lines->n; i++)
      log_printf(log_warning, "Warning: 'model_%s' is unused without a 'model' line.\n",
                 lines->line[i].name);
    return 1;
  }
  for (int i = 0; i < lines->n; i++)
    if (disp_param_index(sim->model, lines->line[i].name) < 0)
      log_printf(log_warning, "Warning: 'model_%s' is not a parameter of model '%s'; unused.\n",
                 lines->line[i].name, m->name);
  for (Uint k = 0; k < m->n_params; k++) {
    const disp_param_info_def& pi = m->params[k];
    const model_line_def* v = NULL;
    for (int i = 0; i < lines->n; i++)
      if (strcmp(lines->line[i].name, pi.name) == 0) v = &lines->line[i];
    if (!v) {
      log_printf(log_error, "Parameter 'model_%s' not set.\n", pi.name);
      return 0;
    }
    if (!isfinite(v->start) || !isfinite(v->stop)) {
      log_printf(log_error, "Parameter 'model_%s' is not a finite number.\n", pi.name);
      return 0;
    }
    /* The values lie between the two ends (for one value, the start). */
    const Real ends[2] = {v->start, v->N > 1 ? v->stop : v->start};
    for (int e = 0; e < 2; e++) {
      if (!disp_in_range(pi.range, ends[e])) {
        log_printf(log_error, "Parameter 'model_%s' %s in a passive material (%g).\n", pi.name,
                   disp_range_words(pi.range), (double)ends[e]);
        return 0;
      }
    }
    model_sweep_def* p = &sim->model_p[k];
    p->start = v->start;
    p->stop = v->stop;
    p->N = (Uint)v->N;
    p->is_log = (Uint)v->is_log;
  }
  if (sim->model == disp_djordjevic_sarkar) {
    const model_sweep_def& a = sim->model_p[2];
    const model_sweep_def& b = sim->model_p[3];
    const Real a_hi = a.N > 1 && a.stop > a.start ? a.stop : a.start;
    const Real b_lo = b.N > 1 && b.stop < b.start ? b.stop : b.start;
    if (!(a_hi < b_lo)) {
      log_printf(log_error, "Parameter 'model_f1' must stay below 'model_f2' (%g >= %g).\n",
                 (double)a_hi, (double)b_lo);
      return 0;
    }
  }
  return 1;
}

static Bool blank_line(const char* line); /* nothing but white space */

static Bool parse_parms(const char* fname, const char* text, size_t len, sim_def* sim) {
  /* 256 bytes: a longer line is read in pieces of 255 characters, and each
   * piece is handled as a line of its own. */
  char line1[256];
  size_t pos = 0;
  Bool spread_given = 0;
  model_lines_def model_lines;
  model_lines.n = 0;
  int got_model;
  Uint n_samples = 0;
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
      const int got = scan_sweep(line1 + 9, &sim->eps_real);
      if (got <= 0) return got < 0 ? 0 : parse_fail("Error parsing eps_inf parameter.\n");
    } else if (is_kw(line1, "eps_imag ")) {
      const int got = scan_sweep(line1 + 9, &sim->eps_imag);
      if (got <= 0) return got < 0 ? 0 : parse_fail("Error parsing eps_s parameter.\n");
    } else if (is_kw(line1, "band ")) {
      const int got = scan_sweep(line1 + 5, &sim->band);
      if (got <= 0) return got < 0 ? 0 : parse_fail("Error parsing band parameter.\n");
    } else if (is_kw(line1, "f ")) {
      int at = 0;
      if (sscanf(line1 + 2, "%lf %lf %n%d", &dv, &dv2, &at, &iv) != 3)
        return parse_fail("Error parsing f parameters.\n");
      if (!int_fits(line1 + 2 + at)) {
        const char* n = line1 + 2 + at;
        log_printf(log_error, "Number of frequencies must be from 2 to 100000 (%.*s).\n", int_len(n), n);
        return 0;
      }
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
    } else if (is_kw(line1, "weights ")) {
      if (!scan_int(line1 + 8, "weights", "Error parsing weights parameter.\n", &iv)) return 0;
      if (iv != 0 && iv != 1) return parse_fail("Parameter 'weights' must be 0 or 1.\n");
      sim->weights = (Uint)iv;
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
    } else if (is_kw(line1, "model ")) {
      char name[64];
      if (sscanf(line1 + 6, "%63s", name) != 1) return parse_fail("Error parsing model parameter.\n");
      if (!(sim->model = disp_find(name))) {
        char shown[sizeof(name) * 4];
        show_line(name, shown, sizeof(shown));
        log_printf(log_error, "Unknown model '%s' (one of %s).\n", shown, disp_names());
        return 0;
      }
    } else if (is_kw(line1, "model_") && (got_model = scan_model_line(line1, &model_lines)) != 0) {
      if (got_model < 0) return 0;
    } else if (is_kw(line1, "layer ")) {
      if (!parse_layer(line1 + 6, sim, &n_samples)) return 0;
    } else if (is_kw(line1, "stack_ref ")) {
      if (!scan_int(line1 + 10, "stack_ref", "Error parsing stack_ref parameter.\n", &iv)) return 0;
      if (iv != 0 && iv != 1) return parse_fail("Parameter 'stack_ref' must be 0 or 1.\n");
      sim->stack_ref = (Uint)iv;
    } else if (is_kw(line1, "mu_real ")) {
      const int got = scan_sweep(line1 + 8, &sim->mu_real);
      if (got <= 0) return got < 0 ? 0 : parse_fail("Error parsing mu_real parameter.\n");
    } else if (is_kw(line1, "mu_imag ")) {
      const int got = scan_sweep(line1 + 8, &sim->mu_imag);
      if (got <= 0) return got < 0 ? 0 : parse_fail("Error parsing mu_imag parameter.\n");
    } else if (is_kw(line1, "reflection ")) {
      /* One file name without spaces, relative to the working directory. */
      char name[SIM_PATH_MAX];
      int end = 0;
      if (sscanf(line1 + 11, "%255s%n", name, &end) != 1 || !blank_line(line1 + 11 + end))
        return parse_fail("Error parsing reflection parameter.\n");
      /* The name is shown in messages: no control characters, so that a
       * file cannot send escape sequences to the terminal. */
      for (const unsigned char* p = (const unsigned char*)name; *p; p++)
        if (*p < 0x20 || *p == 0x7f) return parse_fail("Error parsing reflection parameter.\n");
      memcpy(sim->reflection, name, strlen(name) + 1);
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
  /* A model replaces the candidate grid and the refinement: the eps sweeps
   * and "iter" may stay in the file, unused. */
  const Bool nodes = sim->model == disp_none;
  if (nodes && sim->eps_real.N == 0)
    missing = "eps_real range not set.\n";
  else if (nodes && sim->eps_imag.N == 0)
    missing = "eps_imag range not set.\n";
  else if (sim->Nf == 0)
    missing = "Frequency range not set.\n";
  else if (sim->band.N == 0)
    missing = "Fitting bands not set.\n";
  else if (sim->d == 0.0f) /* +0 or -0; a NaN passes here and is refused below */
    missing = "Sample thickness not set.\n";
  else if (nodes && sim->N_iter == 0)
    missing = "Number of iterations not set.\n";
  /* mu is searched over both sweeps or not at all. */
  else if (sim->mu_real.N != 0 && sim->mu_imag.N == 0)
    missing = "mu_imag range not set.\n";
  else if (sim->mu_imag.N != 0 && sim->mu_real.N == 0)
    missing = "mu_real range not set.\n";
  if (missing) return parse_fail(missing);
  /* S21 alone cannot tell eps from mu: a thin slab's transmission depends
   * on n = sqrt(eps mu) almost only; the reflection brings z = sqrt(mu/eps). */
  if (sim_has_mu(sim) && !sim_has_reflection(sim))
    return parse_fail("Fitting mu needs the reflection data (reflection FILE).\n");
  if (sim->cutoff > 0.0 && !spread_given) sim->spread_type = 0; /* a guide: 1D */
  if (!check_limits(sim)) return 0;
  return check_guide(sim, spread_given) && take_model(&model_lines, sim) && check_stack(sim, n_samples) &&
         sim_check_general(sim);
}

/* The keyword that sends a record the general path, for messages. */
static const char* general_keyword(const sim_def* sim) {
  if (sim_has_reflection(sim)) return "reflection";
  if (sim->mu_real.N || sim->mu_imag.N) return "mu_real";
  if (sim->model) return "model";
  if (sim->n_layers) return "layer";
  return "weights";
}

Bool sim_check_general(const sim_def* sim) {
  if (!sim_is_general(sim)) return 1;
  /* The amplitude scale and the coaxial gap map are corrections of the
   * transmission-only model; the general model has neither. */
  /* A dispersion model alone (S21 only, mu = 1) has its own result table
   * and takes the gap map in its material, so it keeps both. */
  const Bool model_only = sim->model && !sim_has_reflection(sim) && !sim->mu_real.N && !sim->mu_imag.N &&
                          !sim->n_layers && !sim->weights;
  const struct {
    Bool on;
    const char* name;
  } unsupported[] = {{sim->scale_fit != 0, "scale_fit"},
                     {eps_has_coax_gap(sim) && !model_only, "coax_gap"}};
  for (const auto& u : unsupported) {
    if (u.on) {
      log_printf(log_error, "Parameter '%s' cannot be combined with '%s'.\n", u.name, general_keyword(sim));
      return 0;
    }
  }
  return 1;
}

void sim_warn_mistakes(const sim_def* sim) {
  if (sim->eps_imag.start < 0.0f || sim->eps_imag.stop < 0.0f)
    log_printf(log_error, "Warning: eps_imag holds losses as positive numbers; negative values are gain.\n");
  if (sim->mu_imag.N && (sim->mu_imag.start < 0.0f || sim->mu_imag.stop < 0.0f))
    log_printf(log_error, "Warning: mu_imag holds losses as positive numbers; negative values are gain.\n");
  /* No sample in a slab fixture is half a metre thick: such a thickness is
   * a length in millimetres.  A sweep replaces "d": its ends are checked. */
  const Real t = !sim->d_sweep_n ? sim->d
                 : sim->d_sweep_start >= thickness_warn_m ? sim->d_sweep_start
                                                          : sim->d_sweep_stop;
  if (t >= thickness_warn_m)
    log_printf(log_error, "Warning: the thickness is %g m; lengths are in metres.\n", (double)t);
}

Bool sim_read(const char* fname, sim_def* sim) {
  memset(sim, 0, sizeof(*sim));
  sim->log_level = log_error;
  sim->D = 3e38f;
  sim->ord = 10;
  sim->spread_type = 1;
  sim->prune = 1;
  sim->stack_ref = 1;

  FILE* fp = input_open(fname);
  if (!fp) {
    const char* why = strerror(errno);
    log_printf(log_error, "Unable to open parameter file '%s'\n", fname);
    log_printf(log_error, INPUT_OPEN_REASON "\n", why);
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

/* The longest first line looked at for the number of scans: a longer one
 * is no line of a few scans and is read as pairs. */
static const size_t scan_line_max = 1 << 16;

/* The numbers on a line, up to max (all of them when they fit); -1 when a
 * token is not a number. */
static int line_numbers(const char* line, double* v, int max) {
  int n = 0;
  const char* p = line;
  for (;;) {
    while (isspace((unsigned char)*p)) p++;
    if (!*p) return n;
    char* end;
    const double x = strtod(p, &end);
    if (end == p) return -1;
    if (*end && !isspace((unsigned char)*end)) return -1;
    if (n < max) v[n] = x;
    n++;
    p = end;
  }
}

static Bool blank_line(const char* line) {
  for (const char* p = line; *p; p++)
    if (!isspace((unsigned char)*p)) return 0;
  return 1;
}

/* The number of scans the file holds side by side: half the count of
 * numbers on its first non-blank line when that is 4 or more and even,
 * else 1 (one pair per frequency, read as pairs wherever the line ends
 * fall).  Only a regular file is looked at, and it is rewound after;
 * anything else (a pipe, a device) holds one scan. */
static Uint count_scans(FILE* fp) {
  struct stat st;
  if (fstat(fileno(fp), &st) != 0 || !S_ISREG(st.st_mode)) return 1;
  /* A bounded buffer: a file of one endless line is not read into memory. */
  char* line = (char*)malloc(scan_line_max + 1);
  if (!line) return 1;
  Uint k = 1;
  while (fgets(line, (int)scan_line_max + 1, fp)) {
    const size_t n = strlen(line);
    if (n == scan_line_max && line[n - 1] != '\n') break; /* longer than any line of scans */
    if (blank_line(line)) continue;
    const int c = line_numbers(line, NULL, 0);
    if (c >= 4 && c % 2 == 0) k = (Uint)(c / 2);
    break;
  }
  free(line);
  if (fseek(fp, 0, SEEK_SET) != 0) k = 1;
  return k;
}

/* One scan: sim->Nf "%le %le" pairs, line ends anywhere. */
static Bool read_pairs(FILE* fp, const char* fname, const sim_def* sim, Cplx* p) {
  for (Uint i = 0; i < sim->Nf; i++) {
    double rp, ip;
    if (fscanf(fp, "%le %le", &rp, &ip) != 2) {
      log_printf(log_error, "Unable to read %d S-parameters from '%s'.\n", (int)sim->Nf, fname);
      return 0;
    }
    p[i] = Cplx((Real)rp, (Real)ip);
    /* A NaN or infinite value (also one too large for single precision)
     * would make every candidate's error NaN. */
    if (!isfinite(p[i].real()) || !isfinite(p[i].imag())) {
      log_printf(log_error, "S-parameter %d in '%s' is not a finite number.\n", (int)i, fname);
      return 0;
    }
  }
  return 1;
}

/* K scans side by side, one line per frequency with 2K numbers: the mean
 * into p (in double, rounded once) and, when var is not null, the variance
 * of that mean per real component, from the scatter of the scans about it
 * (sum |S_k - mean|^2 / (2 (K - 1)) / K). */
static Bool read_scans(FILE* fp, const char* fname, const sim_def* sim, Uint K, Cplx* p, double* var) {
  char* line = NULL;
  size_t cap = 0;
  double* v = (double*)malloc(2 * (size_t)K * sizeof(double));
  if (!v) {
    log_printf(log_error, "Unable to allocate space for S-parameters.\n");
    return 0;
  }
  Bool ok = 1;
  Uint line_no = 0;
  for (Uint i = 0; i < sim->Nf && ok; i++) {
    ssize_t n;
    while ((n = getline(&line, &cap, fp)) >= 0) {
      line_no++;
      if (!blank_line(line)) break;
    }
    if (n < 0) {
      log_printf(log_error, "Unable to read %d S-parameters from '%s'.\n", (int)sim->Nf, fname);
      ok = 0;
      break;
    }
    const int c = line_numbers(line, v, (int)(2 * K));
    if (c != (int)(2 * K)) {
      if (c < 0)
        log_printf(log_error, "Line %u of '%s' holds a value that is not a number.\n", (unsigned)line_no, fname);
      else
        log_printf(log_error, "Line %u of '%s' holds %d numbers; its first line holds %u scans (%u numbers).\n",
                   (unsigned)line_no, fname, c, (unsigned)K, (unsigned)(2 * K));
      ok = 0;
      break;
    }
    double mr = 0.0, mi = 0.0;
    for (Uint k = 0; k < K; k++) {
      mr += v[2 * k];
      mi += v[2 * k + 1];
    }
    mr /= K;
    mi /= K;
    p[i] = Cplx((Real)mr, (Real)mi);
    double ss = 0.0;
    for (Uint k = 0; k < K; k++) ss += (v[2 * k] - mr) * (v[2 * k] - mr) + (v[2 * k + 1] - mi) * (v[2 * k + 1] - mi);
    if (!isfinite(p[i].real()) || !isfinite(p[i].imag()) || !isfinite(ss)) {
      log_printf(log_error, "S-parameter %d in '%s' is not a finite number.\n", (int)i, fname);
      ok = 0;
      break;
    }
    if (var) var[i] = ss / (2.0 * (K - 1)) / K;
  }
  free(v);
  free(line);
  return ok;
}

Cplx* sim_read_S_scans(const char* fname, const sim_def* sim, Uint* n_scans, double** scan_var) {
  if (n_scans) *n_scans = 1;
  if (scan_var) *scan_var = NULL;
  FILE* fp = input_open(fname);
  if (!fp) {
    const char* why = strerror(errno);
    log_printf(log_error, "Unable to open S-parameters file '%s'.\n", fname);
    log_printf(log_error, INPUT_OPEN_REASON "\n", why);
    return NULL;
  }
  Cplx* p = NULL;
  if (!mallocHost((void**)&p, (size_t)sim->Nf * sizeof(Cplx), sim->use_gpu)) {
    log_printf(log_error, "%s",
               mem_failed_message(sim->use_gpu, "Unable to allocate space for S-parameters.\n"));
    fclose(fp);
    return NULL;
  }
  const Uint K = count_scans(fp);
  double* var = NULL;
  if (K > 1 && scan_var && !(var = (double*)malloc((size_t)sim->Nf * sizeof(double)))) {
    log_printf(log_error, "Unable to allocate space for S-parameters.\n");
    fclose(fp);
    freeHost(p, sim->use_gpu);
    return NULL;
  }
  const Bool ok = K > 1 ? read_scans(fp, fname, sim, K, p, var) : read_pairs(fp, fname, sim, p);
  /* A file with more pairs than the "f " line asks for is most often one
   * whose count was never written there: the fit then puts the first
   * pairs at the wrong frequencies.  Looked for in a regular file only,
   * whose end is near: a pipe whose writer stays open, or a device, would
   * keep the run waiting for a pair that it does not need.  (A file of
   * repeated scans is read line by line, and a line too many is the same
   * slip.) */
  struct stat st;
  double rp, ip;
  if (ok && fstat(fileno(fp), &st) == 0 && S_ISREG(st.st_mode) && fscanf(fp, "%le %le", &rp, &ip) == 2)
    log_printf(log_error,
               "Warning: '%s' holds more than %u value pairs; only the first %u are read (check the f line).\n",
               fname, (unsigned)sim->Nf, (unsigned)sim->Nf);
  fclose(fp);
  if (!ok) {
    free(var);
    freeHost(p, sim->use_gpu);
    return NULL;
  }
  if (n_scans) *n_scans = K;
  if (scan_var) *scan_var = var;
  return p;
}

Cplx* sim_read_S(const char* fname, const sim_def* sim) { return sim_read_S_scans(fname, sim, NULL, NULL); }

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
