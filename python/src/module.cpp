/* _slabfit: the library API (src/api/slabfit.h) for Python, through
 * nanobind.  The package's Python layer (slabfit/__init__.py) builds the
 * parameter text and checks the arrays; this layer runs the very code the
 * program runs, so a fit gives the program's bits.  Messages the library
 * logs are collected instead of written to the standard error stream; a
 * refusal becomes a ValueError carrying the program's own message. */
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <complex>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/slabfit.h"
#include "fit/eps_uncertainty.h"
#include "model/eps_model.h"

namespace nb = nanobind;

namespace {

/* The messages of one call, and the errors among them. */
struct log_capture {
  std::string all, errors;
  log_capture() { log_set_sink(&log_capture::take, this); }
  ~log_capture() { log_set_sink(nullptr, nullptr); }
  static void take(void* ctx, log_level_enum level, const char* text) {
    log_capture* c = (log_capture*)ctx;
    c->all += text;
    if (level == log_error) c->errors += text;
  }
  [[noreturn]] void raise(const char* fallback) const {
    std::string msg = errors.empty() ? std::string(fallback) : errors;
    while (!msg.empty() && msg.back() == '\n') msg.pop_back();
    throw nb::value_error(msg.c_str());
  }
};

using complex_in = nb::ndarray<const std::complex<float>, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using complex_out = nb::ndarray<nb::numpy, std::complex<float>, nb::ndim<1>>;
using real_out = nb::ndarray<nb::numpy, float, nb::ndim<1>>;

complex_out to_numpy(const std::vector<Cplx>& v) {
  auto* data = new std::vector<std::complex<float>>(v.size());
  for (size_t i = 0; i < v.size(); i++) (*data)[i] = std::complex<float>(v[i].real(), v[i].imag());
  nb::capsule owner(data, [](void* p) noexcept { delete (std::vector<std::complex<float>>*)p; });
  return complex_out(data->data(), {data->size()}, owner);
}

using double_out = nb::ndarray<nb::numpy, double, nb::ndim<1>>;

/* One member of every node's quality record, as a float64 array. */
double_out quality_column(const std::vector<fit_node_quality_def>& q,
                          double fit_node_quality_def::*member) {
  auto* data = new std::vector<double>(q.size());
  for (size_t i = 0; i < q.size(); i++) (*data)[i] = q[i].*member;
  nb::capsule owner(data, [](void* p) noexcept { delete (std::vector<double>*)p; });
  return double_out(data->data(), {data->size()}, owner);
}

real_out to_numpy(const Real* v, size_t n) {
  auto* data = new std::vector<float>(v, v + n);
  nb::capsule owner(data, [](void* p) noexcept { delete (std::vector<float>*)p; });
  return real_out(data->data(), {data->size()}, owner);
}

/* A fit's result as plain Python values. */
nb::dict result_dict(const sim_def& def, const slabfit_result& r, const std::string& log) {
  nb::dict d;
  d["node_freq"] = to_numpy(def.band.vals, def.band.N);
  d["eps"] = to_numpy(r.eps);
  d["rms_global"] = (double)r.rms_global;
  std::vector<double> it(r.rms_iter.begin(), r.rms_iter.end());
  d["rms_iter"] = it;
  nb::list searches;
  for (const slabfit_search& s : r.searches) {
    nb::dict e;
    e["iter"] = s.iter == fit_global ? -1 : (long)s.iter;
    e["node"] = (long)s.node;
    e["best_idx"] = (long)s.best_idx;
    e["best_err"] = (double)s.best_err;
    e["err"] = to_numpy(s.err.data(), s.err.size());
    searches.append(e);
  }
  d["searches"] = searches;
  /* The result table's columns: the intervals, the sigmas, the flags (as
   * the table's words, and as bits). */
  const std::vector<fit_node_quality_def>& q = r.nodes;
  d["eps_real_low"] = quality_column(q, &fit_node_quality_def::eps_real_low);
  d["eps_real_high"] = quality_column(q, &fit_node_quality_def::eps_real_high);
  d["eps_loss_low"] = quality_column(q, &fit_node_quality_def::eps_loss_low);
  d["eps_loss_high"] = quality_column(q, &fit_node_quality_def::eps_loss_high);
  d["eps_real_ls"] = quality_column(q, &fit_node_quality_def::eps_real_ls);
  d["eps_loss_ls"] = quality_column(q, &fit_node_quality_def::eps_loss_ls);
  d["eps_real_sigma"] = quality_column(q, &fit_node_quality_def::eps_real_sigma);
  d["eps_loss_sigma"] = quality_column(q, &fit_node_quality_def::eps_loss_sigma);
  nb::list flags, flag_bits;
  for (const fit_node_quality_def& n : q) {
    char buf[64];
    eps_flag_words(n.flags, buf, sizeof(buf));
    nb::list words;
    for (const char* w = buf; *w;) {
      const char* end = strchr(w, ';');
      const size_t len = end ? (size_t)(end - w) : strlen(w);
      words.append(nb::str(w, len));
      w += len + (end ? 1 : 0);
    }
    flags.append(words);
    flag_bits.append((long)n.flags);
  }
  d["flags"] = flags;
  d["flag_bits"] = flag_bits;
  d["noise_sigma"] = r.noise_sigma;
  d["log"] = log;
  return d;
}

/* The result table of a fit that succeeded, when the caller names a file:
 * the program's own writer, so the program's "eps_r.csv" lines. */
void write_table(const sim_def& def, const slabfit_result& res,
                 const std::optional<std::string>& table, log_capture& cap) {
  if (!table) return;
  if (!eps_write_table(&def, table->c_str(), res.eps.data(), res.nodes.data()))
    cap.raise("the result table could not be written");
}

/* One run definition, read from a parameter file as the program reads it. */
class Definition {
 public:
  explicit Definition(const std::string& parm_file) : def_(new sim_def) {
    log_capture cap;
    if (!slabfit_define(parm_file.c_str(), def_.get())) cap.raise("parameter file refused");
    log_ = cap.all;
  }

  uint32_t n_freq() const { return def_->Nf; }
  uint32_t n_nodes() const { return def_->band.N; }
  const std::string& log() const { return log_; }

  nb::dict fit(complex_in S, std::optional<std::string> backend, bool keep_errors,
               std::optional<std::string> output, std::optional<std::string> table) {
    if (S.shape(0) != def_->Nf)
      throw nb::value_error("s21 must hold one value per frequency of the grid");
    log_capture cap;
    prepare(cap);
    std::vector<Cplx> data(def_->Nf);
    for (uint32_t i = 0; i < def_->Nf; i++) data[i] = Cplx(S(i).real(), S(i).imag());
    slabfit_options opt;
    opt.backend = backend ? backend->c_str() : nullptr;
    opt.keep_errors = keep_errors;
    opt.output = output ? output->c_str() : nullptr;
    opt.table = nullptr; /* written below, only when asked for */
    opt.sweep_table = nullptr; /* nor a sweep's "d_sweep.csv" */
    slabfit_result res;
    if (!slabfit_fit(def_.get(), data.data(), &opt, &res)) cap.raise("the fit failed");
    write_table(*def_, res, table, cap);
    return result_dict(*def_, res, log_ + cap.all);
  }

  complex_out simulate(complex_in nodes) {
    const uint32_t n = (uint32_t)nodes.shape(0);
    if (n != 1 && n != def_->band.N)
      throw nb::value_error("eps must hold one value per band node, or a single value");
    log_capture cap;
    prepare(cap);
    std::vector<Cplx> node(n), S(def_->Nf);
    for (uint32_t i = 0; i < n; i++) node[i] = Cplx(nodes(i).real(), nodes(i).imag());
    if (!slabfit_simulate(def_.get(), node.data(), n, S.data())) cap.raise("the model failed");
    return to_numpy(S);
  }

  real_out node_freq() const { return to_numpy(def_->band.vals, def_->band.N); }

 private:
  /* The band tables, once: the driver reads them, the model needs them. */
  void prepare(log_capture& cap) {
    if (prepared_) return;
    if (!slabfit_prepare(def_.get())) cap.raise("the band nodes were refused");
    prepared_ = true;
  }

  std::unique_ptr<sim_def> def_; /* about 2 MB: on the heap */
  std::string log_;
  bool prepared_ = false;
};

/* A whole run of the program on its two files. */
nb::dict fit_file(const std::string& parm_file, const std::string& s21_file,
                  std::optional<std::string> output, bool keep_errors,
                  std::optional<std::string> table) {
  log_capture cap;
  slabfit_options opt;
  opt.output = output ? output->c_str() : nullptr;
  opt.keep_errors = keep_errors;
  opt.table = nullptr; /* no "eps_r.csv" beside output= unless table= names one */
  opt.sweep_table = nullptr; /* nor a sweep's "d_sweep.csv" */
  slabfit_result res;
  if (!slabfit_run(parm_file.c_str(), s21_file.c_str(), &opt, &res)) cap.raise("the run failed");
  write_table(sim_parms, res, table, cap);
  return result_dict(sim_parms, res, cap.all);
}

}  // namespace

NB_MODULE(_slabfit, m) {
  m.doc() = "The slabfit core: the program's own reader, model, searches and fit.";
  nb::class_<Definition>(m, "Definition")
      .def(nb::init<const std::string&>(), nb::arg("parm_file"))
      .def_prop_ro("n_freq", &Definition::n_freq)
      .def_prop_ro("n_nodes", &Definition::n_nodes)
      .def_prop_ro("log", &Definition::log)
      .def("node_freq", &Definition::node_freq)
      .def("fit", &Definition::fit, nb::arg("s21"), nb::arg("backend").none() = nb::none(),
           nb::arg("keep_errors") = false, nb::arg("output").none() = nb::none(),
           nb::arg("table").none() = nb::none())
      .def("simulate", &Definition::simulate, nb::arg("eps"));
  m.def("fit_file", &fit_file, nb::arg("parm_file"), nb::arg("s21_file"),
        nb::arg("output").none() = nb::none(), nb::arg("keep_errors") = false,
        nb::arg("table").none() = nb::none());
}
