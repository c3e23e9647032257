/* dispersion: the table of the models' parameters (see dispersion.h). */
#include "model/dispersion.h"

#include <string.h>

namespace {

constexpr disp_param_info_def eps_inf = {"eps_inf", "", disp_range_eps_inf};
constexpr disp_param_info_def delta = {"delta", "", disp_range_nonnegative};
constexpr disp_param_info_def delta2 = {"delta2", "", disp_range_nonnegative};
constexpr disp_param_info_def tau = {"tau", "s", disp_range_positive};
constexpr disp_param_info_def tau2 = {"tau2", "s", disp_range_positive};
constexpr disp_param_info_def alpha = {"alpha", "", disp_range_unit};
constexpr disp_param_info_def beta = {"beta", "", disp_range_unit};
constexpr disp_param_info_def f0 = {"f0", "Hz", disp_range_positive};
constexpr disp_param_info_def gamma_ = {"gamma", "Hz", disp_range_positive};
constexpr disp_param_info_def f02 = {"f02", "Hz", disp_range_positive};
constexpr disp_param_info_def gamma2 = {"gamma2", "Hz", disp_range_positive};
constexpr disp_param_info_def fp = {"fp", "Hz", disp_range_nonnegative};
constexpr disp_param_info_def f1 = {"f1", "Hz", disp_range_positive};
constexpr disp_param_info_def f2 = {"f2", "Hz", disp_range_positive};

/* In the order of disp_debye .. disp_djordjevic_sarkar; each model's
 * parameters in the order its formula (dispersion.h) reads them. */
constexpr disp_model_info_def models[disp_count - 1] = {
    {"debye", 3, {eps_inf, delta, tau}},
    {"cole_cole", 4, {eps_inf, delta, tau, alpha}},
    {"havriliak_negami", 5, {eps_inf, delta, tau, alpha, beta}},
    {"debye2", 5, {eps_inf, delta, tau, delta2, tau2}},
    {"lorentz", 4, {eps_inf, delta, f0, gamma_}},
    {"lorentz2", 7, {eps_inf, delta, f0, gamma_, delta2, f02, gamma2}},
    {"drude", 3, {eps_inf, fp, gamma_}},
    {"djordjevic_sarkar", 4, {eps_inf, delta, f1, f2}},
};

constexpr bool counts_agree(Uint k) {
  return k == disp_count || (models[k - 1].n_params == disp_n_params(k) && counts_agree(k + 1));
}

}  // namespace

static_assert(counts_agree(1), "disp_n_params disagrees with the model table");

const disp_model_info_def* disp_info(Uint kind) {
  return kind >= 1 && kind < disp_count ? &models[kind - 1] : nullptr;
}

Uint disp_find(const char* name) {
  for (Uint k = 1; k < disp_count; k++)
    if (strcmp(models[k - 1].name, name) == 0) return k;
  return disp_none;
}

const char* disp_names(void) {
  return "debye, cole_cole, havriliak_negami, debye2, lorentz, lorentz2, drude, djordjevic_sarkar";
}

int disp_param_index(Uint kind, const char* name) {
  const disp_model_info_def* m = disp_info(kind);
  if (!m) return -1;
  for (Uint k = 0; k < m->n_params; k++)
    if (strcmp(m->params[k].name, name) == 0) return (int)k;
  return -1;
}

bool disp_in_range(Uint r, double v) {
  switch (r) {
    case disp_range_nonnegative:
      return v >= 0.0;
    case disp_range_unit:
      return v > 0.0 && v <= 1.0;
    default:
      return v > 0.0;
  }
}

const char* disp_range_words(Uint r) {
  switch (r) {
    case disp_range_nonnegative:
      return "must not be negative";
    case disp_range_unit:
      return "must lie in (0, 1]";
    default:
      return "must be positive";
  }
}
