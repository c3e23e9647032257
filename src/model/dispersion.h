/* dispersion: the causal permittivity models that "model NAME" fits in
 * place of the band nodes, one table of their parameters and one formula
 * per model, written once for the host, the GPU kernels and the double
 * precision polish.
 *
 * Convention as everywhere in the model: eps = eps' - j eps'' with
 * exp(+j w t) time dependence, so a lossy (passive) material has eps'' > 0,
 * i.e. a negative imaginary part.  Every relaxation and resonance below is
 * written for that sign: 1/(1 + j w tau) has a negative imaginary part for
 * tau > 0, and so on.  The passive range of each parameter (strengths not
 * negative, times and widths positive, exponents in (0, 1]) keeps it so;
 * the reader refuses sweeps that leave it. */
#ifndef SLABFIT_DISPERSION_H
#define SLABFIT_DISPERSION_H

#include <math.h>

#include "platform/basic_types.h"

/* Host and device, as in model/eps_model.h (the same definition). */
#if defined(__CUDACC__)
#define EPS_HD __host__ __device__
#else
#define EPS_HD
#endif

/* Models; 0 is the band nodes (no model). */
enum : Uint {
  disp_none = 0,
  disp_debye,
  disp_cole_cole,
  disp_havriliak_negami,
  disp_debye2,
  disp_lorentz,
  disp_lorentz2,
  disp_drude,
  disp_djordjevic_sarkar,
  disp_count /* one past the last */
};

/* The most parameters of one model (two Lorentz oscillators). */
#define DISP_PARAM_MAX 7
/* Values in one parameter's sweep: a few hundred at most are searched (the
 * product over the parameters is the candidate count), the polish does the
 * rest. */
#define DISP_SWEEP_MAX 4096

/* What a parameter may hold in a passive material. */
enum : Uint {
  disp_range_positive,    /* > 0: times, widths, frequencies */
  disp_range_nonnegative, /* >= 0: strengths */
  disp_range_unit,        /* in (0, 1]: the exponents of Cole-Cole and Havriliak-Negami */
  disp_range_eps_inf      /* > 0: the permittivity at high frequency */
};

struct disp_param_info_def {
  const char* name; /* keyword without "model_", as in "model.csv" */
  const char* unit; /* SI unit, "" for a number */
  Uint range;       /* disp_range_* */
};

struct disp_model_info_def {
  const char* name; /* as on the "model " line */
  Uint n_params;    /* at most DISP_PARAM_MAX */
  disp_param_info_def params[DISP_PARAM_MAX];
};

/* The model kind's table entry (kind 1 .. disp_count - 1). */
const disp_model_info_def* disp_info(Uint kind);

/* The kind of the model named name (a whole word), 0 when there is none. */
Uint disp_find(const char* name);

/* The list of model names, ", " between them, for messages and help. */
const char* disp_names(void);

/* The parameter index of name in model kind, -1 when the model has none. */
int disp_param_index(Uint kind, const char* name);

/* Whether value v is in the passive range r (disp_range_*). */
bool disp_in_range(Uint r, double v);

/* The words of a range for a message: "positive", "not negative", ... */
const char* disp_range_words(Uint r);

/* The number of parameters of model kind (0 for none), host and device:
 * the table's counts (dispersion.cpp checks that they agree). */
EPS_HD constexpr Uint disp_n_params(Uint kind) {
  switch (kind) {
    case disp_debye:
    case disp_drude:
      return 3;
    case disp_cole_cole:
    case disp_lorentz:
    case disp_djordjevic_sarkar:
      return 4;
    case disp_havriliak_negami:
    case disp_debye2:
      return 5;
    case disp_lorentz2:
      return 7;
    default:
      return 0;
  }
}

/* ------------------------------------------------------------- formulas */

/* Real functions for float and double alike, so that one template serves
 * the single-precision search and the double-precision polish. */
EPS_HD inline float disp_pow(float a, float b) { return powf(a, b); }
EPS_HD inline double disp_pow(double a, double b) { return pow(a, b); }
EPS_HD inline float disp_cos(float a) { return cosf(a); }
EPS_HD inline double disp_cos(double a) { return cos(a); }
EPS_HD inline float disp_sin(float a) { return sinf(a); }
EPS_HD inline double disp_sin(double a) { return sin(a); }
EPS_HD inline float disp_atan2(float y, float x) { return atan2f(y, x); }
EPS_HD inline double disp_atan2(double y, double x) { return atan2(y, x); }
EPS_HD inline float disp_log(float a) { return logf(a); }
EPS_HD inline double disp_log(double a) { return log(a); }
EPS_HD inline float disp_hypot(float a, float b) { return hypotf(a, b); }
EPS_HD inline double disp_hypot(double a, double b) { return hypot(a, b); }

/* 1 / (1 + x e^{j theta})^beta for x >= 0: the relaxation term of the
 * Cole-Cole (beta 1) and Havriliak-Negami models with x = (w tau)^alpha,
 * theta = alpha pi / 2.  In polar form, so that the fractional power takes
 * the principal branch: the base lies in the right half plane with an
 * argument in [0, pi/2), and the term's argument -beta arg(base) stays
 * in (-pi/2, 0]: a loss. */
template <class T>
EPS_HD inline thrust::complex<T> disp_relax(T x, T theta, T beta) {
  const T re = (T)1 + x * disp_cos(theta);
  const T im = x * disp_sin(theta);
  const T mag = disp_pow(disp_hypot(re, im), -beta);
  const T arg = -beta * disp_atan2(im, re);
  return thrust::complex<T>(mag * disp_cos(arg), mag * disp_sin(arg));
}

/* delta f0^2 / (f0^2 - f^2 + j f gamma): one Lorentz oscillator.  f0^2 -
 * f^2 as (f0 - f)(f0 + f), which does not cancel at the resonance. */
template <class T>
EPS_HD inline thrust::complex<T> disp_lorentz_term(T delta, T f0, T gamma, T f) {
  const thrust::complex<T> den((f0 - f) * (f0 + f), f * gamma);
  return thrust::complex<T>(delta * f0 * f0, (T)0) / den;
}

/* The permittivity eps' - j eps'' of model kind with parameters p (in the
 * table's order and units) at frequency f (Hz).  An unknown kind gives 1. */
template <class T>
EPS_HD inline thrust::complex<T> disp_eps_t(Uint kind, const T* p, T f) {
  typedef thrust::complex<T> C;
  const T two_pi = (T)6.283185307179586;
  const T w = two_pi * f;
  const T half_pi = (T)1.5707963267948966;
  switch (kind) {
    case disp_debye: /* eps_inf + delta / (1 + j w tau) */
      return C(p[0], (T)0) + C(p[1], (T)0) / C((T)1, w * p[2]);
    case disp_cole_cole: /* eps_inf + delta / (1 + (j w tau)^alpha) */
      return C(p[0], (T)0) + p[1] * disp_relax(disp_pow(w * p[2], p[3]), p[3] * half_pi, (T)1);
    case disp_havriliak_negami: /* eps_inf + delta / (1 + (j w tau)^alpha)^beta */
      return C(p[0], (T)0) + p[1] * disp_relax(disp_pow(w * p[2], p[3]), p[3] * half_pi, p[4]);
    case disp_debye2: /* two relaxations: delta, tau and delta2, tau2 */
      return C(p[0], (T)0) + C(p[1], (T)0) / C((T)1, w * p[2]) + C(p[3], (T)0) / C((T)1, w * p[4]);
    case disp_lorentz:
      return C(p[0], (T)0) + disp_lorentz_term(p[1], p[2], p[3], f);
    case disp_lorentz2:
      return C(p[0], (T)0) + disp_lorentz_term(p[1], p[2], p[3], f) + disp_lorentz_term(p[4], p[5], p[6], f);
    case disp_drude: /* eps_inf - fp^2 / (f^2 - j f gamma): free carriers */
      return C(p[0], (T)0) - C(p[1] * p[1], (T)0) / C(f * f, -f * p[2]);
    case disp_djordjevic_sarkar: {
      /* eps_inf + delta / ln(f2/f1) ln((f2 + j f) / (f1 + j f)): a flat
       * spread of relaxation frequencies from f1 to f2, so that eps''
       * is almost constant in between (a laminate's published curve).
       * The logarithm's modulus from the ratio of the two magnitudes and
       * its argument as a difference of angles (both in (0, pi/2)), so
       * that neither cancels for f far from f1 and f2. */
      const T mod = disp_log(disp_hypot(p[3], f) / disp_hypot(p[2], f));
      const T arg = disp_atan2(f, p[3]) - disp_atan2(f, p[2]);
      const T k = p[1] / disp_log(p[3] / p[2]);
      return C(p[0] + k * mod, k * arg);
    }
    default:
      return C((T)1, (T)0);
  }
}

/* The search's form: single precision, host and device. */
EPS_HD inline Cplx disp_eps(Uint kind, const Real* p, Real f) { return disp_eps_t<Real>(kind, p, f); }

#if !defined(__CUDACC__)
#include <complex>

/* The polish's and the intervals' form: double precision throughout. */
inline std::complex<double> disp_eps_double(Uint kind, const double* p, double f) {
  const thrust::complex<double> e = disp_eps_t<double>(kind, p, f);
  return std::complex<double>(e.real(), e.imag());
}
#endif

#endif
