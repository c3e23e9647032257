#include "test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "api/slabfit.h"
#include "platform/gpu_rt.h"
#include "model/eps_model.h"
#include "model/synth.h"

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/slabfit-test-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) abort();
  path_ = buf.data();
}

TempDir::~TempDir() {
  /* Tests may leave read-only directories behind: make them writable first. */
  std::string cmd = "chmod -R u+rwx '" + path_ + "' 2>/dev/null; rm -rf '" + path_ + "'";
  if (system(cmd.c_str()) != 0) {
  }
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary);
  f << content;
  ASSERT_TRUE(f.good()) << "cannot write " << path;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool file_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

RunResult run_program(const std::string& dir, const std::vector<std::string>& args,
                      const std::string& exe) {
  TempDir io;
  const std::string out_path = io.file("out"), err_path = io.file("err");
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (chdir(dir.c_str()) != 0) _exit(127);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  RunResult r;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = read_file(out_path);
  r.err = read_file(err_path);
  return r;
}

StderrCapture::StderrCapture() : done_(false) {
  char tmpl[] = "/tmp/slabfit-stderr-XXXXXX";
  int fd = mkstemp(tmpl);
  path_ = tmpl;
  fflush(stderr);
  saved_fd_ = dup(2);
  dup2(fd, 2);
  close(fd);
}

std::string StderrCapture::text() {
  if (!done_) {
    fflush(stderr);
    dup2(saved_fd_, 2);
    close(saved_fd_);
    text_ = read_file(path_);
    unlink(path_.c_str());
    done_ = true;
  }
  return text_;
}

StderrCapture::~StderrCapture() { text(); }

const std::string kSmallRun =
    "d 0.01\nspread 0\nord 4\neps_real 2 4 5 0\neps_imag 0.01 0.1 3 1\n"
    "f 1e9 2e9 11\nband 1e9 2e9 3 0\niter 1\n";

std::string eps_out_line(const Cplx& e) {
  char b[64];
  snprintf(b, sizeof(b), "%le %le\n", (double)e.real(), (double)e.imag());
  return b;
}

void load_parms(const std::string& parm_text, sim_def* sim) {
  TempDir dir;
  write_file(dir.file("p.parm"), parm_text);
  StderrCapture cap;
  const Bool ok = sim_read(dir.file("p.parm").c_str(), sim) && sim_fill_range(sim) &&
                  sim_check_sweeps(sim) && sim_fill_bands(sim);
  const std::string log = cap.text();
  ASSERT_TRUE(ok) << "parameters refused: " << log;
  sim->df = eps_freq_step(sim);
}

std::vector<Cplx> synth_S(const sim_def* sim, const std::vector<Cplx>& node_eps, double sigma,
                          unsigned seed) {
  std::vector<Cplx> S(sim->Nf);
  EXPECT_TRUE(slabfit_simulate(sim, node_eps.data(), (Uint)node_eps.size(), S.data()));
  if (sigma > 0) {
    gauss_source noise(seed);
    for (auto& s : S) {
      const double nr = sigma * noise.next();
      const double ni = sigma * noise.next();
      s = Cplx((Real)(s.real() + nr), (Real)(s.imag() + ni));
    }
  }
  return S;
}

std::string pairs_text(const std::vector<Cplx>& S) {
  std::string text;
  char line[64];
  for (const Cplx& s : S) {
    snprintf(line, sizeof(line), "%.9e %.9e\n", (double)s.real(), (double)s.imag());
    text += line;
  }
  return text;
}

std::string synth_S_text(const sim_def* sim, const std::vector<Cplx>& node_eps, double sigma,
                         unsigned seed) {
  return pairs_text(synth_S(sim, node_eps, sigma, seed));
}

bool gpu_mode_runs() {
  if (strcmp(gpu_backend_name(), "CUDA") != 0) return true;
  void* p = nullptr;
  if (gpu_malloc(&p, 16) != 0) return false;
  gpu_free(p);
  return true;
}

bool table_thickness(const std::string& table, double* d, double* lo, double* hi) {
  static const std::string cols = ",thickness_m,thickness_low_m,thickness_high_m";
  std::istringstream in(table);
  std::string line, tail;
  if (!std::getline(in, line) || line.size() < cols.size() ||
      line.compare(line.size() - cols.size(), cols.size(), cols) != 0) {
    ADD_FAILURE() << "no thickness columns: " << line;
    return false;
  }
  int rows = 0;
  while (std::getline(in, line)) {
    size_t at = line.size();
    for (int k = 0; k < 3 && at != std::string::npos; k++) at = line.rfind(',', at - 1);
    if (at == std::string::npos || (rows > 0 && line.substr(at) != tail)) {
      ADD_FAILURE() << "thickness columns differ: " << line;
      return false;
    }
    tail = line.substr(at);
    rows++;
  }
  if (rows == 0 || sscanf(tail.c_str(), ",%lf,%lf,%lf", d, lo, hi) != 3) {
    ADD_FAILURE() << "no thickness values: " << table;
    return false;
  }
  return true;
}
