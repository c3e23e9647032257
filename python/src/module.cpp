/* _slabfit: the library API (src/api/slabfit.h) for Python, through
 * nanobind.  The package's Python layer (slabfit/__init__.py) builds the
 * parameter text and checks the arrays; this layer runs the very code the
 * program runs, so a fit gives the program's bits.  Messages the library
 * logs are collected instead of written to the standard error stream; a
 * failure becomes a Python exception carrying the program's own message,
 * of the kind its cause calls for (refused input, memory, the GPU, a file).
 *
 * The core keeps process-wide state: the log's sink and report level, the
 * record of a whole run, the fault hooks, the thread pool.  So every call
 * into it lets go of the interpreter lock (other Python threads run while a
 * search does) and then takes one process-wide mutex: calls from several
 * threads run one after another, each as if it were alone.  The order
 * matters: a thread waiting for the mutex never holds the interpreter lock,
 * so the thread inside the core can always get it back when it returns.
 *
 * A fit can be stopped with Ctrl-C: it runs on a thread of its own while
 * the calling thread waits for it and, every 50 ms, takes the interpreter
 * lock to run Python's pending signal handlers.  When one raises (SIGINT's
 * KeyboardInterrupt), the core's stop flag is set, the fit ends at its next
 * block of candidates without writing anything, and the handler's exception
 * is raised once the fit's thread has finished. */
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <complex>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/slabfit.h"
#include "backend/search.h"
#include "fit/eps_uncertainty.h"
#include "model/dispersion.h"
#include "fit/weights.h"
#include "fit/gen_fit.h"
#include "model/medium.h"
#include "model/eps_model.h"
#include "platform/cancel.h"
#include "platform/gpu_rt.h"

namespace nb = nanobind;

namespace {

/* How a core call failed, decided once the core has returned. */
enum class failure_kind { none, refused, memory, gpu, file };

struct failure_def {
  failure_kind kind = failure_kind::none;
  std::string message;
  explicit operator bool() const { return kind != failure_kind::none; }
};

bool starts_with(const std::string& s, const char* prefix) {
  return s.compare(0, strlen(prefix), prefix) == 0;
}

/* Whether the GPU runtime gives page-locked memory at all: on a CUDA build
 * without a usable device or driver it gives none, and the first
 * page-locked buffer of a GPU-mode run fails with an allocation message
 * although no memory ran out. */
bool gpu_runtime_works() {
  void* p = nullptr;
  if (gpu_malloc_host(&p, 1) != 0 || !p) return false;
  gpu_free_host(p);
  return true;
}

/* The kind of a failure, from the message the core logged for it and the
 * mode of the run it ended.  The GPU code's messages are its own ("GPU
 * ...", "Failed to allocate ..." for device memory, "No CUDA device ..."
 * on a machine without one); the allocation
 * messages of every layer begin "Unable to allocate", and in GPU mode such
 * an allocation is page-locked memory from the GPU runtime, so it counts
 * as the GPU's failure when that runtime gives no memory at all; the
 * output files' messages are the file's. */
failure_kind kind_of(const std::string& message, bool gpu_mode) {
  if (starts_with(message, "GPU ") || starts_with(message, "Failed to allocate ") ||
      starts_with(message, "No CUDA device"))
    return failure_kind::gpu;
  if (starts_with(message, "Unable to allocate"))
    return gpu_mode && !gpu_runtime_works() ? failure_kind::gpu : failure_kind::memory;
  if (starts_with(message, "Unable to open eps output file") ||
      starts_with(message, "Unable to write eps output file"))
    return failure_kind::file;
  return failure_kind::refused;
}

/* The messages of one call, and the errors among them.  Lives only inside
 * a core call (the sink is the core's). */
struct log_capture {
  std::string all, errors;
  log_capture() { log_set_sink(&log_capture::take, this); }
  ~log_capture() { log_set_sink(nullptr, nullptr); }
  static void take(void* ctx, log_level_enum level, const char* text) {
    log_capture* c = (log_capture*)ctx;
    c->all += text;
    /* The warnings of likely mistakes are written at the error level so
     * that every report level shows them; they are not the failure. */
    if (level == log_error && strncmp(text, "Warning: ", 9) != 0) c->errors += text;
  }
  /* The failure of the call: the first error it logged (or fallback, when
   * the report level hid it), of the kind that message shows. */
  failure_def failed(const char* fallback, bool gpu_mode = false) const {
    failure_def f;
    f.message = errors.empty() ? std::string(fallback) : errors;
    while (!f.message.empty() && f.message.back() == '\n') f.message.pop_back();
    f.kind = kind_of(f.message, gpu_mode);
    return f;
  }
};

/* Raises a failure as the Python exception of its kind; the interpreter
 * lock is held again here. */
void raise_failure(const failure_def& f) {
  if (!f) return;
  PyObject* type = PyExc_ValueError;
  switch (f.kind) {
    case failure_kind::memory: type = PyExc_MemoryError; break;
    case failure_kind::gpu: type = PyExc_RuntimeError; break;
    case failure_kind::file: type = PyExc_OSError; break;
    default: break;
  }
  PyErr_SetString(type, f.message.c_str());
  throw nb::python_error();
}

/* A file name for the core, which takes C strings: a Python string with an
 * embedded NUL would be cut there and name another file, so it is refused
 * (as Python's own file functions refuse it). */
const char* file_name(const std::string& name, const char* what) {
  if (name.find('\0') != std::string::npos)
    throw nb::value_error((std::string(what) + " must not contain a NUL character").c_str());
  return name.c_str();
}

const char* file_name(const std::optional<std::string>& name, const char* what) {
  return name ? file_name(*name, what) : nullptr;
}

std::mutex core_mutex;

/* Runs work() inside the core: the interpreter lock released first, then
 * the core's mutex taken (and given back in the reverse order).  work must
 * touch no Python object. */
template <class Work>
void in_core(Work&& work) {
  nb::gil_scoped_release unlocked;
  std::lock_guard<std::mutex> lock(core_mutex);
  work();
}

/* The exception a Python signal handler raised while a fit ran, kept
 * (with the interpreter lock) until the fit's thread is done. */
class pending_exception {
 public:
  /* Runs the pending signal handlers; true when one raised.  Holds the
   * interpreter lock while it does. */
  bool check_signals() {
    nb::gil_scoped_acquire held;
    if (PyErr_CheckSignals() == 0) return false;
#if PY_VERSION_HEX >= 0x030C0000
    exc_ = PyErr_GetRaisedException();
#else
    PyErr_Fetch(&type_, &exc_, &tb_);
#endif
    return true;
  }
  /* Raises the kept exception, if any; the interpreter lock is held. */
  void raise() {
    if (!exc_ && !type_) return;
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc_);
#else
    PyErr_Restore(type_, exc_, tb_);
#endif
    type_ = exc_ = tb_ = nullptr;
    throw nb::python_error();
  }

 private:
  PyObject* type_ = nullptr;
  PyObject* exc_ = nullptr;
  PyObject* tb_ = nullptr;
};

/* in_core for a fit, which Ctrl-C can stop: work() runs on a thread of its
 * own while this one watches for signals (see the top of this file).  The
 * stop flag is cleared before the fit and after it, so neither an earlier
 * cancellation nor this one reaches the next fit.  Without a thread to be
 * had the fit runs here, to its end, as before. */
template <class Work>
void in_core_stoppable(Work&& work) {
  pending_exception interrupted;
  std::exception_ptr thrown; /* from work(), rethrown on this thread */
  {
    nb::gil_scoped_release unlocked;
    std::lock_guard<std::mutex> lock(core_mutex);
    cancel_clear();
    std::mutex m;
    std::condition_variable finished;
    bool done = false;
    std::thread fit;
    try {
      fit = std::thread([&] {
        try {
          work();
        } catch (...) {
          thrown = std::current_exception();
        }
        std::lock_guard<std::mutex> lk(m);
        done = true;
        finished.notify_one();
      });
    } catch (...) {
      work();
      return;
    }
    bool stopping = false;
    std::unique_lock<std::mutex> lk(m);
    while (!finished.wait_for(lk, std::chrono::milliseconds(50), [&] { return done; })) {
      if (stopping) continue;
      lk.unlock();
      if (interrupted.check_signals()) {
        cancel_request();
        stopping = true;
      }
      lk.lock();
    }
    lk.unlock();
    fit.join();
    cancel_clear();
  }
  /* The handler's exception first: the user asked to stop. */
  interrupted.raise();
  if (thrown) std::rethrow_exception(thrown);
}

/* Whether a fit with this backend choice runs in GPU mode. */
bool gpu_mode(const sim_def& def, const char* backend) {
  const search_backend_def* b = backend ? search_backend(backend) : search_backend_for(&def);
  return b && b->gpu;
}

using complex_in = nb::ndarray<const std::complex<float>, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using complex_out = nb::ndarray<nb::numpy, std::complex<float>, nb::ndim<1>>;
using real_out = nb::ndarray<nb::numpy, float, nb::ndim<1>>;
using double_out = nb::ndarray<nb::numpy, double, nb::ndim<1>>;
using complex128_out = nb::ndarray<nb::numpy, std::complex<double>, nb::ndim<1>>;
using double_in = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

/* A numpy array that owns a copy of v. */
template <class T, class Out>
Out owned_array(std::vector<T>&& v) {
  auto* data = new std::vector<T>(std::move(v));
  nb::capsule owner(data, [](void* p) noexcept { delete (std::vector<T>*)p; });
  return Out(data->data(), {data->size()}, owner);
}

complex_out to_numpy(const std::vector<Cplx>& v) {
  std::vector<std::complex<float>> c(v.size());
  for (size_t i = 0; i < v.size(); i++) c[i] = std::complex<float>(v[i].real(), v[i].imag());
  return owned_array<std::complex<float>, complex_out>(std::move(c));
}

real_out to_numpy(const Real* v, size_t n) {
  return owned_array<float, real_out>(std::vector<float>(v, v + n));
}

/* One member of every node's quality record, as a float64 array. */
double_out quality_column(const std::vector<fit_node_quality_def>& q,
                          double fit_node_quality_def::*member) {
  std::vector<double> c(q.size());
  for (size_t i = 0; i < q.size(); i++) c[i] = q[i].*member;
  return owned_array<double, double_out>(std::move(c));
}

/* What a fit gives Python, gathered inside the core (the run's record may
 * belong to the next call once the core's mutex is given back). */
struct fit_output_def {
  std::vector<float> node_freq;
  slabfit_result res;
  std::string log;
  /* With "coax_gap": the bulk material at each node, and the nodes'
   * intervals carried over to it, as the result table gives them. */
  bool coax = false;
  std::vector<std::complex<double>> bulk;
  /* With "scale_fit 1": the run's amplitude scale is reported. */
  bool scaled = false;
};

/* The result table's view of the nodes with the coaxial air-gap
 * correction: the bulk permittivity behind each apparent value and the
 * intervals carried over to it, from the table's own rows. */
void coax_bulk(const sim_def& def, fit_output_def* out) {
  if (!eps_has_coax_gap(&def)) return;
  out->coax = true;
  out->bulk.resize(out->res.eps.size());
  for (size_t k = 0; k < out->res.eps.size() && k < out->res.nodes.size(); k++) {
    fit_node_quality_def& q = out->res.nodes[k];
    const eps_table_row_def r = eps_table_row(&def, out->res.eps[k], q);
    out->bulk[k] = std::complex<double>(r.eps_real, -r.eps_loss);
    q.eps_real_low = r.real_low, q.eps_real_high = r.real_high;
    q.eps_loss_low = r.loss_low, q.eps_loss_high = r.loss_high;
  }
}

/* Fills out from a fit that succeeded on def, and writes the result table
 * when the caller names a file (the program's own writer, so the program's
 * "eps_r.csv" lines, the thickness's line after a sweep). */
failure_def finish_fit(const sim_def& def, const std::optional<std::string>& table,
                       log_capture& cap, fit_output_def* out) {
  out->node_freq.assign(def.band.vals, def.band.vals + def.band.N);
  const slabfit_result& r = out->res;
  if (table) {
    /* The table's rows are the nodes' intervals and flags; a fit that did
     * not judge its nodes (one with reflection or mu) has none to write. */
    if (r.nodes.size() != def.band.N)
      return failure_def{failure_kind::refused,
                         "The result table (table=) is not available for this fit: it has no node intervals."};
    const double thickness[3] = {r.thickness, r.thickness_low, r.thickness_high};
    if (!eps_write_table(&def, table->c_str(), r.eps.data(), r.nodes.data(),
                         r.sweep_d.empty() ? nullptr : thickness, nullptr, r.mu.empty() ? nullptr : r.mu.data()))
      return cap.failed("the result table could not be written");
  }
  coax_bulk(def, out);
  out->scaled = def.scale_fit != 0;
  return failure_def();
}

/* With a permeability fit the program writes "mu_r.out" beside
 * "eps_r.out": here beside the output= file, in its directory. */
std::string mu_output_beside(const std::optional<std::string>& output) {
  if (!output) return "mu_r.out";
  const size_t slash = output->find_last_of('/');
  return slash == std::string::npos ? "mu_r.out" : output->substr(0, slash + 1) + "mu_r.out";
}

/* A fit's result as plain Python values. */
nb::dict result_dict(fit_output_def& out) {
  const slabfit_result& r = out.res;
  nb::dict d;
  d["node_freq"] = owned_array<float, real_out>(std::move(out.node_freq));
  d["eps"] = to_numpy(r.eps);
  /* With a permeability fit: the node permeabilities ("mu_r.out"). */
  if (!r.mu.empty())
    d["mu"] = to_numpy(r.mu);
  else
    d["mu"] = nb::none();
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
  d["rms_percent"] = quality_column(q, &fit_node_quality_def::rms_percent);
  d["noise_percent"] = quality_column(q, &fit_node_quality_def::noise_percent);
  /* With a permeability fit, mu's intervals too. */
  if (!r.mu.empty()) {
    d["mu_real_low"] = quality_column(q, &fit_node_quality_def::mu_real_low);
    d["mu_real_high"] = quality_column(q, &fit_node_quality_def::mu_real_high);
    d["mu_loss_low"] = quality_column(q, &fit_node_quality_def::mu_loss_low);
    d["mu_loss_high"] = quality_column(q, &fit_node_quality_def::mu_loss_high);
  }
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
  d["interval_sigma"] = r.interval_sigma;
  if (out.coax)
    d["eps_bulk"] = owned_array<std::complex<double>, complex128_out>(std::move(out.bulk));
  else
    d["eps_bulk"] = nb::none();
  /* With "d_sweep": the thickness found, its interval, and the sweep. */
  if (!r.sweep_d.empty()) {
    d["thickness"] = r.thickness;
    d["thickness_low"] = r.thickness_low;
    d["thickness_high"] = r.thickness_high;
    d["sweep_d"] = owned_array<double, double_out>(std::vector<double>(r.sweep_d));
    d["sweep_rms"] = std::vector<double>(r.sweep_rms.begin(), r.sweep_rms.end());
  } else {
    d["thickness"] = nb::none();
    d["thickness_low"] = nb::none();
    d["thickness_high"] = nb::none();
    d["sweep_d"] = nb::none();
    d["sweep_rms"] = nb::none();
  }
  if (out.scaled)
    d["amplitude_scale"] = (double)r.amplitude_scale;
  else
    d["amplitude_scale"] = nb::none();
  if (!r.model_params.empty()) {
    d["model_names"] = r.model_names;
    d["model_params"] = r.model_params;
    d["model_low"] = r.model_low;
    d["model_high"] = r.model_high;
  } else {
    d["model_names"] = nb::none();
  }
  d["log"] = out.log;
  return d;
}

/* One run definition, read from a parameter file as the program reads it. */
class Definition {
 public:
  explicit Definition(const std::string& parm_file) : def_(new sim_def) {
    const char* parm = file_name(parm_file, "parm_file");
    failure_def f;
    in_core([&] {
      log_capture cap;
      /* The program's report level until the file sets its own, whatever
       * an earlier call left. */
      log_init(log_info);
      if (!slabfit_define(parm, def_.get())) f = cap.failed("parameter file refused");
      log_ = cap.all;
    });
    raise_failure(f);
  }

  uint32_t n_freq() const { return def_->Nf; }
  uint32_t n_nodes() const { return def_->band.N; }
  const std::string& log() const { return log_; }

  nb::dict fit(complex_in S, std::optional<std::string> backend, bool keep_errors,
               std::optional<std::string> output, std::optional<std::string> table,
               std::optional<double_in> scan_var, std::optional<double_in> sigma, double sigma_corr_points,
               std::optional<complex_in> s11) {
    if (!std::isfinite(sigma_corr_points) || sigma_corr_points < 1.0 || sigma_corr_points > 1e6)
      throw nb::value_error("sigma_correlation must be a number of grid points from 1 to 1000000");
    if (S.shape(0) != def_->Nf)
      throw nb::value_error("s21 must hold one value per frequency of the grid");
    /* The reflection at the sample's front face, on the same grid. */
    std::vector<Cplx> refl;
    if (s11) {
      if (s11->shape(0) != def_->Nf)
        throw nb::value_error("s11 must hold one value per frequency of the grid");
      refl.resize(def_->Nf);
      for (uint32_t i = 0; i < def_->Nf; i++) refl[i] = Cplx((*s11)(i).real(), (*s11)(i).imag());
    }
    const std::string mu_name = mu_output_beside(output);
    const char* output_name = file_name(output, "output");
    file_name(table, "table");
    /* Repeated scans: the variance of their mean per frequency. */
    std::vector<double> var;
    if (scan_var) {
      if (scan_var->shape(0) != def_->Nf)
        throw nb::value_error("scan_var must hold one value per frequency of the grid");
      var.assign(scan_var->data(), scan_var->data() + def_->Nf);
    }
    /* "weights 1": the noise per real component, given or from the scans. */
    std::vector<double> sig;
    if (sigma) {
      if (sigma->shape(0) != def_->Nf)
        throw nb::value_error("sigma must hold one value per frequency of the grid");
      sig.assign(sigma->data(), sigma->data() + def_->Nf);
      for (double v : sig)
        if (!std::isfinite(v) || !(v > 0.0) || !std::isfinite(1.0 / (v * v)) || !(1.0 / (v * v) > 0.0))
          throw nb::value_error("sigma must hold positive finite numbers whose 1/sigma^2 is finite and not 0");
    } else if (def_->weights && !var.empty()) {
      fit_sigma_from_scans(def_.get(), var.data(), &sig);
    }
    std::vector<Cplx> data(def_->Nf);
    for (uint32_t i = 0; i < def_->Nf; i++) data[i] = Cplx(S(i).real(), S(i).imag());
    fit_output_def out;
    failure_def f;
    in_core_stoppable([&] {
      log_capture cap;
      log_init(def_->log_level);
      if ((f = prepare(cap))) return;
      slabfit_options opt;
      opt.backend = backend ? backend->c_str() : nullptr;
      opt.keep_errors = keep_errors;
      opt.output = output_name;
      opt.table = nullptr; /* written below, only when asked for */
      opt.sweep_table = nullptr; /* nor a sweep's "d_sweep.csv" */
      opt.model_table = nullptr; /* the parameters are the Result's */
      opt.scan_var = var.empty() ? nullptr : var.data();
      opt.sigma = sig.empty() ? nullptr : sig.data();
      opt.sigma_corr_points = sigma_corr_points;
      opt.S11 = refl.empty() ? nullptr : refl.data();
      opt.mu_output = mu_name.c_str();
      if (!slabfit_fit(def_.get(), data.data(), &opt, &out.res)) {
        f = cap.failed("the fit failed", gpu_mode(*def_, opt.backend));
        return;
      }
      f = finish_fit(*def_, table, cap, &out);
      out.log = log_ + cap.all;
    });
    raise_failure(f);
    return result_dict(out);
  }

  complex_out simulate(complex_in nodes) {
    /* Compared before the count is narrowed: 2^32 + 1 values are not one. */
    if (nodes.shape(0) != 1 && nodes.shape(0) != def_->band.N)
      throw nb::value_error("eps must hold one value per band node, or a single value");
    const uint32_t n = (uint32_t)nodes.shape(0);
    std::vector<Cplx> node(n), S(def_->Nf);
    for (uint32_t i = 0; i < n; i++) node[i] = Cplx(nodes(i).real(), nodes(i).imag());
    failure_def f;
    in_core([&] {
      log_capture cap;
      log_init(def_->log_level);
      if ((f = prepare(cap))) return;
      if ((f = grid_above_cutoff(cap))) return;
      if (!slabfit_simulate(def_.get(), node.data(), n, S.data())) {
        f = cap.failed("the model failed");
        return;
      }
      /* A permittivity of exactly 0 has no wave impedance: the model
       * gives NaN, which no fit would take back. */
      std::vector<Cplx> eps;
      for (Uint fi = 0; fi < def_->Nf; fi++) {
        if (std::isfinite(S[fi].real()) && std::isfinite(S[fi].imag())) continue;
        eps.resize(def_->Nf);
        eps_node_profile(def_.get(), node.data(), n, eps.data());
        log_printf(log_error,
                   "Modelled S21 at frequency %d (%e Hz) is not a finite number (permittivity %e %e).\n",
                   (int)fi, (double)eps_grid_freq(def_.get(), fi), (double)eps[fi].real(),
                   (double)eps[fi].imag());
        f = cap.failed("the modelled S21 is not a finite number");
        return;
      }
    });
    raise_failure(f);
    return to_numpy(S);
  }

  /* The general model's S21 and S11 of node permittivities and
   * permeabilities (each one value per band node or a single value; mu
   * absent: 1), interpolated onto the grid as a fit's refinement does. */
  nb::tuple simulate_medium(complex_in eps_nodes, std::optional<complex_in> mu_nodes) {
    const size_t n = eps_nodes.shape(0);
    if (n != 1 && n != def_->band.N)
      throw nb::value_error("eps must hold one value per band node, or a single value");
    if (mu_nodes && mu_nodes->shape(0) != n)
      throw nb::value_error("mu must hold as many values as eps");
    std::vector<Cplx> e(n), m(n, Cplx(1.0f, 0.0f)), S21(def_->Nf), S11(def_->Nf);
    for (size_t i = 0; i < n; i++) {
      e[i] = Cplx(eps_nodes(i).real(), eps_nodes(i).imag());
      if (mu_nodes) m[i] = Cplx((*mu_nodes)(i).real(), (*mu_nodes)(i).imag());
    }
    failure_def f;
    in_core([&] {
      log_capture cap;
      log_init(def_->log_level);
      if ((f = prepare(cap)) || (f = grid_above_cutoff(cap))) return;
      std::vector<Cplx> eps_f(def_->Nf), mu_f(def_->Nf);
      gen_node_profile(def_.get(), e.data(), m.data(), (Uint)n, eps_f.data(), mu_f.data());
      const gen_aux_view aux = {nullptr, nullptr, nullptr};
      for (Uint fi = 0; fi < def_->Nf; fi++)
        medium_response(def_.get(), &aux, fi, eps_freq(def_.get(), fi), eps_f[fi], mu_f[fi], &S21[fi], &S11[fi]);
    });
    raise_failure(f);
    return nb::make_tuple(to_numpy(S21), to_numpy(S11));
  }

  real_out node_freq() const { return to_numpy(def_->band.vals, def_->band.N); }

 private:
  /* The band tables, once: the driver reads them, the model needs them.
   * Inside the core. */
  /* As the simulator: a rectangular guide does not propagate at or below
   * its cut-off, so the model has no transmission there.  Inside the core. */
  failure_def grid_above_cutoff(log_capture& cap) {
    const Real f_lo = def_->f0 < def_->f1 ? def_->f0 : def_->f1;
    if (def_->cutoff > 0.0 && !((double)f_lo > def_->cutoff)) {
      log_printf(log_error, "The frequency grid (%e Hz) reaches down to the cut-off frequency (%e Hz).\n",
                 (double)f_lo, def_->cutoff);
      return cap.failed("the frequency grid reaches down to the cut-off frequency");
    }
    return failure_def();
  }

  failure_def prepare(log_capture& cap) {
    if (prepared_) return failure_def();
    if (!slabfit_prepare(def_.get())) return cap.failed("the band nodes were refused");
    prepared_ = true;
    return failure_def();
  }

  std::unique_ptr<sim_def> def_; /* about 2 MB: on the heap */
  std::string log_;
  bool prepared_ = false;
};

/* A whole run of the program on its two files (in the core's own run
 * record, so inside the core's mutex from start to end). */
nb::dict fit_file(const std::string& parm_file, const std::string& s21_file,
                  std::optional<std::string> output, bool keep_errors,
                  std::optional<std::string> table) {
  const char* parm = file_name(parm_file, "parm_file");
  const char* s21 = file_name(s21_file, "s21_file");
  const char* output_name = file_name(output, "output");
  file_name(table, "table");
  const std::string mu_name = mu_output_beside(output);
  fit_output_def out;
  failure_def f;
  in_core_stoppable([&] {
    log_capture cap;
    log_init(log_info);
    slabfit_options opt;
    opt.output = output_name;
    opt.mu_output = mu_name.c_str();
    opt.keep_errors = keep_errors;
    opt.table = nullptr; /* no "eps_r.csv" beside output= unless table= names one */
    opt.sweep_table = nullptr; /* nor a sweep's "d_sweep.csv" */
    opt.model_table = nullptr; /* the parameters are the Result's */
    if (!slabfit_run(parm, s21, &opt, &out.res)) {
      f = cap.failed("the run failed", gpu_mode(sim_parms, nullptr));
      return;
    }
    f = finish_fit(sim_parms, table, cap, &out);
    out.log = cap.all;
  });
  raise_failure(f);
  return result_dict(out);
}

/* The dispersion model `name` with its parameters (in the model's order,
 * SI units) at the frequencies f (Hz): eps' - j eps'' in double, the very
 * formula the fit's polish uses.  Refuses an unknown name or a wrong
 * number of parameters (ValueError). */
complex128_out evaluate_model(const std::string& name, const std::vector<double>& params,
                              double_in f) {
  const Uint kind = disp_find(name.c_str());
  if (!kind) throw nb::value_error(("Unknown model '" + name + "' (one of " + disp_names() + ").").c_str());
  const disp_model_info_def* m = disp_info(kind);
  if (params.size() != m->n_params)
    throw nb::value_error(("model '" + name + "' takes " + std::to_string(m->n_params) + " parameters").c_str());
  std::vector<std::complex<double>> e(f.shape(0));
  for (size_t i = 0; i < e.size(); i++) e[i] = disp_eps_double(kind, params.data(), f(i));
  return owned_array<std::complex<double>, complex128_out>(std::move(e));
}

/* Each model's parameter names, in its order. */
nb::dict model_parameters() {
  nb::dict d;
  for (Uint k = 1; k < disp_count; k++) {
    const disp_model_info_def* m = disp_info(k);
    std::vector<std::string> names;
    for (Uint i = 0; i < m->n_params; i++) names.push_back(m->params[i].name);
    d[m->name] = names;
  }
  return d;
}

}  // namespace

NB_MODULE(_slabfit, m) {
  m.doc() = "The slabfit core: the program's own reader, model, searches and fit.";
  /* The GPU runtime the module was built with: "CUDA" or "host emulation". */
  m.attr("gpu_backend") = gpu_backend_name();
  nb::class_<Definition>(m, "Definition")
      .def(nb::init<const std::string&>(), nb::arg("parm_file"))
      .def_prop_ro("n_freq", &Definition::n_freq)
      .def_prop_ro("n_nodes", &Definition::n_nodes)
      .def_prop_ro("log", &Definition::log)
      .def("node_freq", &Definition::node_freq)
      .def("fit", &Definition::fit, nb::arg("s21"), nb::arg("backend").none() = nb::none(),
           nb::arg("keep_errors") = false, nb::arg("output").none() = nb::none(),
           nb::arg("table").none() = nb::none(), nb::arg("scan_var").none() = nb::none(),
           nb::arg("sigma").none() = nb::none(), nb::arg("sigma_correlation") = 1.0,
           nb::arg("s11").none() = nb::none())
      .def("simulate", &Definition::simulate, nb::arg("eps"))
      .def("simulate_medium", &Definition::simulate_medium, nb::arg("eps"), nb::arg("mu").none() = nb::none());
  m.def("fit_file", &fit_file, nb::arg("parm_file"), nb::arg("s21_file"),
        nb::arg("output").none() = nb::none(), nb::arg("keep_errors") = false,
        nb::arg("table").none() = nb::none());
  m.def("evaluate_model", &evaluate_model, nb::arg("name"), nb::arg("params"), nb::arg("freq_hz"));
  m.def("model_parameters", &model_parameters);
}
