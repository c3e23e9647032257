/* gen_model: the candidates and the material of the general model.
 *
 * The general model is the one code path of every run that asks for more
 * than the transmission-only permittivity fit: reflection data (S11), a
 * permeability mu, a dispersion model of eps(f), a stack of known layers,
 * noise weights.  A run without any of them never comes here and keeps the
 * transmission-only code (model/eps_model.h and its fast kernels).
 *
 * ---------------------------------------------------------------- interface
 *
 *   sim_is_general(sim)            any general feature asked for
 *   sim_has_reflection(sim)        S11 data are part of the error
 *   sim_has_mu(sim)                mu is searched (mu_real, mu_imag sweeps)
 *
 *   gen_dims(sim)                  K <= GEN_DIM_MAX sweeps span the candidates
 *   gen_dim(sim, k)                sweep k: its values and their count
 *   gen_count(sim)                 the product of the counts
 *   gen_candidate(sim, n, p)       candidate n as p[0..K-1], sweep 0 fastest
 *   gen_material(sim, rq, p, i, fi, f, &eps, &mu)
 *                                  the material of candidate p at frequency
 *                                  index fi (frequency f) of band interval i
 *
 * Node mode (no "model"): the sweeps are eps_real, eps_imag and, when mu is
 * searched, mu_real, mu_imag (K = 2 or 4).  The global search holds one
 * constant (eps, mu) over the band; a refinement step gives node m the
 * candidate while the other nodes keep their held values, linear between
 * the nodes with the band tables' weights, for eps and mu alike.
 * Model mode ("model NAME", sim->model != 0): the sweeps are the model's
 * parameters in its order, then mu_real, mu_imag when mu is searched (mu is
 * then constant over the band); only the global search runs.  The model's
 * parameter sweeps and eps(f) plug in at the gen_model_* hooks below.
 *
 * Convention everywhere: eps = eps' - j eps'', mu = mu' - j mu''; the loss
 * sweeps hold the positive losses and the material takes their negatives.
 * Without a mu sweep mu is (1, -0) exactly: what a mu sweep of the single
 * value 1 with loss 0 gives, so that every product with it is exact and
 * the single slab's S21 is the transmission-only model's to the bit (the
 * negative zero keeps the sign of a lossless eps'' = -0 through eps mu).
 *
 * Everything here is EPS_HD: the CPU backends and the GPU kernel of the
 * general search call the very same functions. */
#ifndef SLABFIT_GEN_MODEL_H
#define SLABFIT_GEN_MODEL_H

#include "model/eps_model.h"
#include "model/model_eps.h"
#include "model/sim_def.h"

/* The most sweeps a candidate grid has (a model's parameters and mu's two). */
#define GEN_DIM_MAX 10

/* Candidate indices are 32-bit, and a GPU launch counts blocks of 128 of
 * them: the most candidates a search may have. */
#define GEN_COUNT_MAX 4294967168ull

EPS_HD inline Bool sim_has_reflection(const sim_def* sim) { return sim->reflection[0] != '\0'; }
EPS_HD inline Bool sim_has_mu(const sim_def* sim) { return sim->mu_real.N != 0; }

/* Nonzero when the run goes the general path: reflection data, a mu sweep,
 * a dispersion model, known layers or noise weights. */
EPS_HD inline Bool sim_is_general(const sim_def* sim) {
  return sim_has_reflection(sim) || sim->mu_real.N != 0 || sim->mu_imag.N != 0 || sim->model != 0 ||
         sim->n_layers != 0 || sim->weights != 0;
}

/* Nonzero when noise weights are the only general feature: the candidates
 * and the model are those of the transmission-only fit, so its intervals,
 * flags and result table apply unchanged (whitened by the noise). */
EPS_HD inline Bool sim_weights_only(const sim_def* sim) {
  return sim->weights != 0 && !sim_has_reflection(sim) && sim->mu_real.N == 0 && sim->mu_imag.N == 0 &&
         sim->model == 0 && sim->n_layers == 0;
}

/* One sweep of the candidate grid: N values. */
typedef struct {
  const Real* vals;
  Uint N;
} gen_dim_def;

/* ------------------------------------------------ dispersion model hooks
 * The dispersion models fill these three; with sim->model == 0 they are
 * never called. */

/* The number of parameters of the record's model. */
EPS_HD inline Uint gen_model_params(const sim_def* sim) { return disp_n_params(sim->model); }

/* The sweep of the model's parameter k < gen_model_params(sim). */
EPS_HD inline gen_dim_def gen_model_dim(const sim_def* sim, Uint k) {
  gen_dim_def d = {sim->model_p[k].vals, sim->model_p[k].N};
  return d;
}

/* The model's eps at frequency f for the parameters p (in sweep order), as
 * the slab sees it (through a coaxial line's air gaps, model/model_eps.h). */
EPS_HD inline Cplx gen_model_eps(const sim_def* sim, const Real* p, Real f) { return model_eps(sim, p, f); }

/* ------------------------------------------------------- candidate grid */

/* The sweeps before mu's: the model's parameters, or eps' and eps''. */
EPS_HD inline Uint gen_material_dims(const sim_def* sim) {
  return sim->model ? gen_model_params(sim) : 2u;
}

EPS_HD inline Uint gen_dims(const sim_def* sim) {
  return gen_material_dims(sim) + (sim_has_mu(sim) ? 2u : 0u);
}

EPS_HD inline gen_dim_def gen_dim(const sim_def* sim, Uint k) {
  const Uint P = gen_material_dims(sim);
  const parm_sweep_def* s;
  if (k >= P) {
    s = k == P ? &sim->mu_real : &sim->mu_imag;
  } else {
    if (sim->model) return gen_model_dim(sim, k);
    s = k == 0 ? &sim->eps_real : &sim->eps_imag;
  }
  gen_dim_def d = {s->vals, s->N};
  return d;
}

EPS_HD inline unsigned long long gen_count(const sim_def* sim) {
  unsigned long long n = 1;
  const Uint K = gen_dims(sim);
  for (Uint k = 0; k < K; k++) n *= gen_dim(sim, k).N;
  return n;
}

/* Mixed radix, sweep 0 fastest: for eps alone candidate n is
 * eps_candidate's n. */
EPS_HD inline void gen_candidate(const sim_def* sim, Uint n, Real* p) {
  const Uint K = gen_dims(sim);
  for (Uint k = 0; k < K; k++) {
    const gen_dim_def d = gen_dim(sim, k);
    p[k] = d.vals[n % d.N];
    n /= d.N;
  }
}

/* ------------------------------------------------------------- material */

/* What the material of a search needs beyond the candidate. */
typedef struct {
  Bool refine;           /* 0: the global search; nonzero: a refinement step */
  Uint f1i, f2i;         /* global: first and last frequency index */
  Uint band_idx1, band_idx2; /* refinement: the window's intervals i1 <= i < i2 */
  Uint band_idx_mod;     /* refinement: the node that takes the candidate */
  const Cplx* eps_nodes; /* refinement: the band.N held node eps */
  const Cplx* mu_nodes;  /* refinement with mu: the band.N held node mu; else null */
} gen_req_view;

/* mu without a mu sweep (see the top of this file). */
EPS_HD inline Cplx gen_mu_one() { return Cplx(1.0f, -0.0f); }

/* The material of candidate p at index fi (frequency f), in band interval
 * i of a refinement step (i unused in the global search). */
EPS_HD inline void gen_material(const sim_def* sim, const gen_req_view* rq, const Real* p, Uint i, Uint fi,
                                Real f, Cplx* eps, Cplx* mu) {
  const Uint P = gen_material_dims(sim);
  const Bool with_mu = sim_has_mu(sim);
  const Cplx eps_c = sim->model ? gen_model_eps(sim, p, f) : Cplx(p[0], -p[1]);
  const Cplx mu_c = with_mu ? Cplx(p[P], -p[P + 1]) : gen_mu_one();
  if (!rq->refine || sim->model) {
    *eps = eps_c;
    *mu = mu_c;
    return;
  }
  /* Node m takes the candidate, the others keep theirs; linear between the
   * interval's ends with the weights of the band tables at fi. */
  const Real wl = sim->band_weight_l[fi], wr = sim->band_weight_r[fi];
  const Uint m = rq->band_idx_mod;
  const Cplx el = i == m ? eps_c : rq->eps_nodes[i];
  const Cplx er = i + 1 == m ? eps_c : rq->eps_nodes[i + 1];
  *eps = Cplx(er.real() * wr + el.real() * wl, er.imag() * wr + el.imag() * wl);
  if (!with_mu) {
    *mu = mu_c;
    return;
  }
  const Cplx ml = i == m ? mu_c : rq->mu_nodes[i];
  const Cplx mr = i + 1 == m ? mu_c : rq->mu_nodes[i + 1];
  *mu = Cplx(mr.real() * wr + ml.real() * wl, mr.imag() * wr + ml.imag() * wl);
}

#endif
