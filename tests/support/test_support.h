/* Test support: temporary directories, files, running the built program,
 * capturing the log of in-process calls, and synthetic measurements. */
#ifndef SLABFIT_TEST_SUPPORT_H
#define SLABFIT_TEST_SUPPORT_H

#include <string>
#include <vector>

#include "platform/basic_types.h"
#include "input/sim.h"

/* A fresh directory under the system's temporary directory, removed with
 * everything in it when the object goes. */
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void write_file(const std::string& path, const std::string& content);
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);

struct RunResult {
  int status;       /* exit status, or -1 when the program did not exit */
  std::string err;  /* everything written to stderr */
  std::string out;  /* everything written to stdout */
};

/* Runs the program at exe (default: the built slabfit) with args, in the
 * working directory dir, and collects its streams and exit status. */
RunResult run_program(const std::string& dir, const std::vector<std::string>& args,
                      const std::string& exe = SLABFIT_BIN);

/* Collects what the process writes to stderr between construction and
 * text(): for in-process calls of functions that log. */
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  std::string text();  /* stops capturing on the first call */

 private:
  int saved_fd_;
  std::string path_;
  bool done_;
  std::string text_;
};

/* A small run: 15 candidates (5 real parts x 3 losses), 11 frequencies from
 * 1 to 2 GHz, 3 band nodes, no spreading, one refinement iteration. */
extern const std::string kSmallRun;

/* One line of "eps_r.out" for a node permittivity. */
std::string eps_out_line(const Cplx& e);

/* Reads the parameter text into a fresh record (via a temporary file),
 * fills the sweeps and, when Nf allows, the band tables and df, as a run
 * does before its fit.  Fails the current test on any refusal. */
void load_parms(const std::string& parm_text, sim_def* sim);

/* Measured-data text of "%.9e %.9e" lines (exact for single precision) of
 * the model for a piecewise-linear permittivity given at the band nodes
 * (one value: constant), on the record's grid, plus optional complex
 * Gaussian noise of standard deviation sigma per component. */
std::string synth_S_text(const sim_def* sim, const std::vector<Cplx>& node_eps, double sigma = 0.0,
                         unsigned seed = 1);

/* A pair file's text: one "re im" line per value, as slabconv writes it. */
std::string pairs_text(const std::vector<Cplx>& S);

/* The same spectrum as numbers. */
std::vector<Cplx> synth_S(const sim_def* sim, const std::vector<Cplx>& node_eps, double sigma = 0.0,
                          unsigned seed = 1);

/* A sweep's best thickness and its bounds from the text of a result table:
 * the header must end with the three thickness columns and every row must
 * hold the same three values at its end.  Fails the current test and
 * returns false otherwise. */
bool table_thickness(const std::string& table, double* d, double* lo, double* hi);

/* Whether GPU mode can run in this test program: always on the host
 * emulation; with the CUDA runtime only where a GPU answers. */
bool gpu_mode_runs();

#endif
