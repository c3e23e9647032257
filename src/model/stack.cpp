/* stack: the known layers' eps(f) files and the per-run precomputation of
 * the stack model (see stack.h). */
#include "model/stack.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>

#include "platform/input_file.h"

typedef thrust::complex<double> Cd;

namespace {

/* The next number of a table line at *p (white space and one comma before
 * it skipped); 0 when there is none. */
bool next_number(const char** p, double* v) {
  const char* s = *p;
  while (*s == ' ' || *s == '\t') s++;
  if (*s == ',') s++;
  char* end = nullptr;
  const double x = strtod(s, &end);
  if (end == s) return false;
  *v = x;
  *p = end;
  return true;
}

/* A table line's text begins with a number (after white space). */
bool starts_with_number(const char* s) {
  while (*s == ' ' || *s == '\t') s++;
  if (*s == '+' || *s == '-') s++;
  if (*s == '.') s++;
  return isdigit((unsigned char)*s) != 0;
}

Cd to_cd(std::complex<double> z) { return Cd(z.real(), z.imag()); }
std::complex<double> to_std(Cd z) { return std::complex<double>(z.real(), z.imag()); }
Cplx to_float(Cd z) { return Cplx((Real)z.real(), (Real)z.imag()); }

/* The guide's q = (fc/f)^2 (0 in a TEM line). */
double guide_q(const sim_def* sim, double f) {
  if (!(sim->cutoff > 0.0)) return 0.0;
  const double r = sim->cutoff / f;
  return r * r;
}

/* Index (refractive or guided) of a non-magnetic medium of permittivity eps. */
Cd medium_index(const sim_def* sim, Cd eps, double q) {
  return sim->cutoff > 0.0 ? thrust::sqrt(eps - Cd(q, 0.0)) : thrust::sqrt(eps);
}

}  // namespace

/* The longest eps(f) file read: far more rows than any grid has. */
static const size_t stack_file_max = (size_t)16 << 20;

Bool stack_read_eps_table(const char* fname, double lo, double hi, stack_eps_table_def* tab) {
  tab->f.clear();
  tab->eps_real.clear();
  tab->eps_loss.clear();
  FILE* fp = input_open(fname);
  if (!fp) {
    log_printf(log_error, "Unable to open layer file '%s'\n", fname);
    return 0;
  }
  /* The whole file, at most one byte past the limit: a table of eps(f) is
   * kilobytes, and /dev/zero or an endless pipe would otherwise be read
   * for ever. */
  std::string text;
  Bool ok = 1;
  try {
    char buf[65536];
    size_t got;
    while (text.size() <= stack_file_max && (got = fread(buf, 1, sizeof(buf), fp)) > 0) text.append(buf, got);
  } catch (const std::bad_alloc&) {
    log_printf(log_error, "Unable to allocate space for layer file '%s'.\n", fname);
    ok = 0;
  }
  fclose(fp);
  if (!ok) return 0;
  if (text.size() > stack_file_max) {
    log_printf(log_error, "Layer file '%s' is too long.\n", fname);
    return 0;
  }
  unsigned long line_no = 0;
  try {
    for (size_t at = 0; ok && at < text.size();) {
      size_t nl = text.find('\n', at);
      if (nl == std::string::npos) nl = text.size();
      const std::string line = text.substr(at, nl - at); /* a NUL inside ends its numbers */
      at = nl + 1;
      line_no++;
      if (!starts_with_number(line.c_str())) continue; /* a header, a comment, a blank line */
      const char* p = line.c_str();
      double v[3];
      for (int k = 0; k < 3 && ok; k++) ok = next_number(&p, &v[k]) && isfinite(v[k]);
      if (!ok) {
        log_printf(log_error, "Layer file '%s', line %lu: needs three numbers (frequency_hz eps_real eps_loss).\n",
                   fname, line_no);
        break;
      }
      if (!tab->f.empty() && !(v[0] > tab->f.back())) {
        log_printf(log_error, "Layer file '%s', line %lu: the frequencies must rise.\n", fname, line_no);
        ok = 0;
        break;
      }
      tab->f.push_back(v[0]);
      tab->eps_real.push_back(v[1]);
      tab->eps_loss.push_back(v[2]);
    }
  } catch (const std::bad_alloc&) {
    log_printf(log_error, "Unable to allocate space for layer file '%s'.\n", fname);
    ok = 0;
  }
  if (!ok) return 0;
  if (tab->f.size() < 2 || tab->f.front() > lo || tab->f.back() < hi) {
    log_printf(log_error, "Layer file '%s' must cover the band, %g to %g Hz.\n", fname, lo, hi);
    return 0;
  }
  return 1;
}

std::complex<double> stack_table_eps(const stack_eps_table_def& tab, double f) {
  const size_t n = tab.f.size();
  if (f <= tab.f[0]) return std::complex<double>(tab.eps_real[0], -tab.eps_loss[0]);
  if (f >= tab.f[n - 1]) return std::complex<double>(tab.eps_real[n - 1], -tab.eps_loss[n - 1]);
  size_t lo = 0, hi = n - 1; /* f[lo] < f < f[hi] */
  while (hi - lo > 1) {
    const size_t m = (lo + hi) / 2;
    (tab.f[m] <= f ? lo : hi) = m;
  }
  const double w = (f - tab.f[lo]) / (tab.f[hi] - tab.f[lo]);
  return std::complex<double>(tab.eps_real[lo] + w * (tab.eps_real[hi] - tab.eps_real[lo]),
                              -(tab.eps_loss[lo] + w * (tab.eps_loss[hi] - tab.eps_loss[lo])));
}

namespace {

/* The layers' eps(f) tables into out->tables.  Returns 0 after one
 * message. */
Bool read_tables(const sim_def* sim, stack_host_def* out) {
  out->tables.assign(sim->n_layers, stack_eps_table_def());
  const double lo = fmin((double)sim->band.start, (double)sim->band.stop);
  const double hi = fmax((double)sim->band.start, (double)sim->band.stop);
  for (Uint j = 0; j < sim->n_layers; j++)
    if (sim->layers[j].kind == layer_file && !stack_read_eps_table(sim->layers[j].file, lo, hi, &out->tables[j]))
      return 0;
  return 1;
}

bool has_file_layer(const sim_def* sim) {
  for (Uint j = 0; j < sim->n_layers; j++)
    if (sim->layers[j].kind == layer_file) return true;
  return false;
}

}  // namespace

stack_freq_double_def stack_freq_double(const sim_def* sim, const stack_host_def* st, double f, double d) {
  const Uint L = sim->n_layers, s = sim->sample_layer;
  const double q = guide_q(sim, f);
  const Cd y_air = sim->cutoff > 0.0 ? Cd(sqrt(1.0 - q), 0.0) : Cd(1.0, 0.0);
  const double k0 = eps_two_pi * f / (double)eps_c0;
  /* The known layers' admittances (= their indices: non-magnetic) and
   * one-way factors P = exp(-j k0 n t); the sample's entries are unused. */
  Cd y[SIM_LAYER_MAX], P[SIM_LAYER_MAX];
  double t_known = 0.0;
  for (Uint j = 0; j < L; j++) {
    const layer_def& Lj = sim->layers[j];
    if (Lj.kind == layer_sample) {
      y[j] = y_air;
      P[j] = Cd(1.0, 0.0);
      continue;
    }
    const bool table = Lj.kind == layer_file && st && j < st->tables.size() && !st->tables[j].f.empty();
    const Cd eps = Lj.kind == layer_const ? Cd((double)Lj.eps_real, -(double)Lj.eps_loss)
                   : table                ? to_cd(stack_table_eps(st->tables[j], f))
                                          : Cd(NAN, NAN);
    y[j] = medium_index(sim, eps, q);
    const Cd th = (k0 * (double)Lj.t) * y[j];
    P[j] = thrust::exp(Cd(th.imag(), -th.real()));
    t_known += (double)Lj.t;
  }
  stack_freq_double_def o;
  const Cd one(1.0, 0.0), zero(0.0, 0.0);

  /* In front of the sample, from the source: tau is the wave just inside
   * layer j from a unit incident wave, gam the reflection seen from inside
   * layer j looking back towards the source. */
  if (s == 0) {
    o.y_front = y_air;
    o.A_front = zero;
    o.B_front = one;
  } else {
    stack_face_def<double> F = stack_face(y_air, y[0]);
    Cd tau = F.t_ab, gam = -F.r;
    for (Uint j = 0; j + 1 < s; j++) {
      const Cd A = P[j] * P[j] * gam, B = tau * P[j];
      F = stack_face(y[j], y[j + 1]);
      const Cd rA = F.r * A;
      const stack_sums_def<double> S = stack_echo_sums(rA, one - rA, sim->layers[j].echoes);
      tau = F.t_ab * (B * S.trans);
      gam = -F.r + (F.t_ba * F.t_ab) * (A * S.refl);
    }
    o.y_front = y[s - 1];
    o.A_front = P[s - 1] * P[s - 1] * gam;
    o.B_front = tau * P[s - 1];
  }

  /* Behind the sample, from the exit: gam is the reflection seen from
   * inside layer j at its back face, tau the transmission from there out. */
  if (s + 1 >= L) {
    o.y_back = y_air;
    o.A_back = zero;
    o.B_back = one;
  } else {
    stack_face_def<double> F = stack_face(y[L - 1], y_air);
    Cd gam = F.r, tau = F.t_ab;
    for (Uint j = L - 1; j > s + 1; j--) {
      const Cd A = P[j] * P[j] * gam, B = P[j] * tau;
      F = stack_face(y[j - 1], y[j]);
      const Cd rA = F.r * A;
      const stack_sums_def<double> S = stack_echo_sums(-rA, one + rA, sim->layers[j].echoes);
      gam = F.r + (F.t_ab * F.t_ba) * (A * S.refl);
      tau = F.t_ab * (B * S.trans);
    }
    o.y_back = y[s + 1];
    o.A_back = P[s + 1] * P[s + 1] * gam;
    o.B_back = P[s + 1] * tau;
  }

  /* The reference: the same stack with air in the sample's place, or the
   * empty path; and the air the sample replaced, which the fit's data
   * carry. */
  const Cd air_shift = thrust::exp(Cd(0.0, -k0 * d));
  Cd S_ref;
  if (sim->stack_ref) {
    const Cd th = (k0 * d) * y_air;
    S_ref = stack_through<double>(y_air, th, sim->layers[s].echoes, (o.y_front), (o.A_front),
                                  (o.B_front), s > 0 ? sim->layers[s - 1].echoes : 0u, (o.y_back),
                                  (o.A_back), (o.B_back), s + 1 < L ? sim->layers[s + 1].echoes : 0u);
  } else {
    const Cd th = (k0 * (d + t_known)) * y_air;
    S_ref = thrust::exp(Cd(th.imag(), -th.real()));
  }
  o.ref = air_shift / S_ref;
  return o;
}

std::complex<double> stack_response_double(const sim_def* sim, const stack_host_def* st, double f,
                                           std::complex<double> eps_s, std::complex<double> mu_s, double d) {
  /* A caller without the run's tables: the files read here (slower, the
   * same values). */
  stack_host_def own;
  if (!st && has_file_layer(sim)) {
    try {
      if (read_tables(sim, &own)) st = &own;
    } catch (const std::bad_alloc&) {
      log_printf(log_error, "Unable to allocate space for the stack's layers.\n");
    }
  }
  const stack_freq_double_def fr = stack_freq_double(sim, st, f, d);
  const Cd eps = to_cd(eps_s), mu = to_cd(mu_s);
  Cd n, y;
  if (sim->cutoff > 0.0) {
    n = thrust::sqrt(eps * mu - Cd(guide_q(sim, f), 0.0));
    y = n / mu;
  } else {
    const Cd se = thrust::sqrt(eps), sm = thrust::sqrt(mu);
    n = se * sm;
    y = se / sm;
  }
  const Uint s = sim->sample_layer, L = sim->n_layers;
  const Cd theta = (eps_two_pi * f / (double)eps_c0 * d) * n;
  const Cd S = stack_through<double>(y, theta, sim->layers[s].echoes, (fr.y_front), (fr.A_front),
                                     (fr.B_front), s > 0 ? sim->layers[s - 1].echoes : 0u, (fr.y_back),
                                     (fr.A_back), (fr.B_back), s + 1 < L ? sim->layers[s + 1].echoes : 0u);
  return to_std(S * (fr.ref));
}

Bool stack_prepare(const sim_def* sim, stack_host_def* out) {
  try {
    if (!read_tables(sim, out)) return 0;
    out->freq.resize(sim->Nf);
  } catch (const std::bad_alloc&) {
    log_printf(log_error, "Unable to allocate space for the stack's layers.\n");
    return 0;
  }
  for (Uint fi = 0; fi < sim->Nf; fi++) {
    const stack_freq_double_def d = stack_freq_double(sim, out, (double)eps_freq(sim, fi), (double)sim->d);
    stack_freq_def& o = out->freq[fi];
    o.y_front = to_float((d.y_front));
    o.A_front = to_float((d.A_front));
    o.B_front = to_float((d.B_front));
    o.y_back = to_float((d.y_back));
    o.A_back = to_float((d.A_back));
    o.B_back = to_float((d.B_back));
    o.ref = to_float((d.ref));
  }
  return 1;
}
