/* The parameter file reader and the sweeps: keywords, defaults, every
 * refusal and its one message, line handling. */
#include <gtest/gtest.h>
#include <math.h>

#include <string>

#include "platform/log.h"
#include "input/sim.h"
#include "test_support.h"

namespace {

/* A file that passes every check; cases append to it or replace lines. */
const std::string kBase =
    "d 0.0125\n"
    "eps_real 1.5 12 211 0\n"
    "eps_imag 0.001 2 61 1\n"
    "f 2e9 18e9 1601\n"
    "band 2e9 18e9 17 0\n"
    "iter 5\n";

// What one read gave: the return value of sim_read and the text it wrote to stderr while it ran.
struct ReadResult {
  Bool ok;
  // The directory part of the file's path has been cut out, so tests can compare it whole.
  std::string log;
};

// Writes the text to a file in a temporary directory, reads it back through sim_read and returns
// the result with the captured messages. The record belongs to the caller and is not cleared here,
// so whatever an earlier read left in it is still there when sim_read starts.
ReadResult read_parms(const std::string& text, sim_def* sim, const char* name = "p.parm") {
  TempDir dir;
  const std::string path = dir.file(name);
  write_file(path, text);
  // Must come before the read: under log_error the reader's warnings are filtered out, and the
  // cases that expect a warning text would see an empty log.
  log_init(log_info); /* the level in force while the file is read */
  // Opened only after the file is written, so output from the set-up stays out of the compared
  // text.
  StderrCapture cap;
  const Bool ok = sim_read(path.c_str(), sim);
  // Taken into a string of its own because the loop below edits it. The extra 1 in the erased
  // length is the slash, so the quoted path shrinks to the bare file name, 'p.parm' by default.
  std::string log = cap.text();
  /* Messages name the file: make them independent of the directory. */
  for (size_t p; (p = log.find(dir.path() + "/")) != std::string::npos;)
    log.erase(p, dir.path().size() + 1);
  return {ok, log};
}

// One file with comments, a blank line, a repeated keyword and an unknown one. The second iter
// line wins (6, not 5), and "order" is not taken for "ord", so it earns the one warning and ord
// keeps its default.
TEST(ParamFile, WorkedExampleSetsEveryFieldAndWarnsOnce) {
  const std::string text =
      "%sample A, second cut\n"
      "#measured in the morning\n"
      "gpu 0\n"
      "d 0.0125\n"
      "eps_real 1.5 12 211 0\n"
      "eps_imag 0.001 2 61 1\n"
      "f 2e9 18e9 1601\n"
      "band 2e9 18e9 17 0\n"
      "\n"
      "iter 5\n"
      "spread 0\n"
      "log 3\n"
      "iter 6\n"
      "order 12\n";
  // Static because the record holds three sweeps with room for 100000 values apiece, which is too
  // much to put on the stack.
  static sim_def sim;
  const ReadResult r = read_parms(text, &sim);
  ASSERT_TRUE(r.ok) << r.log;
  // Two line feeds end the text: the first belongs to the quoted line as it was read, the second
  // is added by the message.
  EXPECT_EQ(r.log, "Warning: Unrecognized parameter line in 'p.parm':\norder 12\n\n");
  EXPECT_EQ(sim.use_gpu, 0);
  // Exact comparison with a float literal: the reader must arrive at the float nearest to the
  // decimal text, not merely at one close to it.
  EXPECT_EQ(sim.d, 0.0125f);
  EXPECT_EQ(sim.eps_real.start, 1.5f);
  EXPECT_EQ(sim.eps_real.stop, 12.0f);
  EXPECT_EQ(sim.eps_real.N, 211u);
  EXPECT_EQ(sim.eps_real.is_log, 0u);
  EXPECT_EQ(sim.eps_imag.start, 0.001f);
  EXPECT_EQ(sim.eps_imag.N, 61u);
  EXPECT_EQ(sim.eps_imag.is_log, 1u);
  EXPECT_EQ(sim.f0, 2e9f);
  EXPECT_EQ(sim.f1, 18e9f);
  EXPECT_EQ(sim.Nf, 1601u);
  EXPECT_EQ(sim.band.N, 17u);
  EXPECT_EQ(sim.N_iter, 6u);
  EXPECT_EQ(sim.spread_type, 0u);
  EXPECT_EQ(sim.log_level, log_info);
  EXPECT_EQ(sim.ord, 10u);                         /* default */
  // 3e38 has no exact float, so the expected number is the nearest float written out in double
  // digits. It lies below the largest float, about 3.4e38, so the default passes the finite check
  // and the check that D is positive for spreading.
  EXPECT_EQ((double)sim.D, 3.0000000054977558e+38); /* default, as float */
  EXPECT_EQ(sim.n_threads, 0u);
}

// Reads a file without optional lines into a record that already holds data. The fields must show
// the defaults, and nothing of the old contents may survive.
TEST(ParamFile, DefaultsAndClearedRecord) {
  static sim_def sim;
  sim.use_gpu = 7; /* left over from an earlier read: must be cleared */
  // No parameter line sets this array, so the zero expected below can only come from clearing the
  // record.
  sim.band_fi1[3] = 99;
  const ReadResult r = read_parms(kBase, &sim);
  ASSERT_TRUE(r.ok) << r.log;
  EXPECT_EQ(r.log, "");
  // The field comes from the file's log line or, as here, from the default. It does not copy the
  // level in force during the read, which read_parms set to log_info.
  EXPECT_EQ(sim.log_level, log_error);
  EXPECT_EQ(sim.use_gpu, 0);
  EXPECT_EQ(sim.spread_type, 1u);
  EXPECT_EQ(sim.ord, 10u);
  EXPECT_EQ(sim.band_fi1[3], 0u);
}

// One row of the table below: a complete parameter file with the result and the text that reading
// it must give.
struct LineCase {
  // Label shown when a row fails; it plays no part in the read.
  const char* what;
  std::string text;   /* the whole file */
  Bool ok;
  // An empty string demands silence, so a row that is accepted with an unexpected warning fails
  // too.
  std::string log;    /* exact */
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LineCase. Without it a failing row would be shown as raw bytes instead of its label.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.what; }

class ParamCases : public ::testing::TestWithParam<LineCase> {};

// Runs once per row. The static record carries over between rows in the same process, so a row may
// start with the leftovers of another and depends on sim_read clearing them. Both checks are
// EXPECT, so a wrong result does not hide a wrong message.
TEST_P(ParamCases, ResultAndMessage) {
  static sim_def sim;
  const LineCase& c = GetParam();
  const ReadResult r = read_parms(c.text, &sim);
  EXPECT_EQ(r.ok, c.ok) << c.what;
  EXPECT_EQ(r.log, c.log) << c.what;
}

// Common start of the warning; rows append the rejected line and its line feeds.
const std::string W = "Warning: Unrecognized parameter line in 'p.parm':\n";

// Most rows append to kBase, since a later line overrides an earlier one. The first rows add one
// setting at a time and so fix the order of the end checks: eps_real, eps_imag, f, band, d. Limits
// on related lines are judged after the whole file is read, so cutoff and spread may come in
// either order. The cut-off is compared with the lower end of the band, not with the f grid: in
// the last row f starts at 2e9, below the cut-off of 2.4e9, and the file is accepted because the
// band starts at 2.5e9.
INSTANTIATE_TEST_SUITE_P(
    Table, ParamCases,
    ::testing::Values(
        LineCase{"empty file", "", 0, "eps_real range not set.\n"},
        LineCase{"only comments and blanks", "# a\n% b\n\n\r\n", 0, "eps_real range not set.\n"},
        LineCase{"no eps_imag", "eps_real 1 2 3 0\n", 0, "eps_imag range not set.\n"},
        LineCase{"no f", "eps_real 1 2 3 0\neps_imag 1 2 3 0\n", 0, "Frequency range not set.\n"},
        LineCase{"f count 0", "eps_real 1 2 3 0\neps_imag 1 2 3 0\nf 1e9 2e9 0\n", 0,
                 "Frequency range not set.\n"},
        LineCase{"band count 0", "eps_real 1 2 3 0\neps_imag 1 2 3 0\nf 1e9 2e9 11\nband 1 2 0 0\n",
                 0, "Fitting bands not set.\n"},
        LineCase{"no d", "eps_real 1 2 3 0\neps_imag 1 2 3 0\nf 1e9 2e9 11\nband 1e9 2e9 3 0\n", 0,
                 "Sample thickness not set.\n"},
        LineCase{"d 0", kBase + "d 0\n", 0, "Sample thickness not set.\n"},
        LineCase{"d -0", kBase + "d -0\n", 0, "Sample thickness not set.\n"},
        LineCase{"iter 0", kBase + "iter 0\n", 0, "Number of iterations not set.\n"},
        LineCase{"d nan passes the thickness check, not the finite one", kBase + "d nan\n", 0,
                 "Parameter 'd' is not a finite number.\n"},
        /* parse errors, one per keyword */
        LineCase{"gpu", kBase + "gpu x\n", 0, "Error parsing gpu parameter.\n"},
        LineCase{"D", kBase + "D \n", 0, "Error parsing D parameter.\n"},
        LineCase{"d", kBase + "d abc\n", 0, "Error parsing d parameter.\n"},
        LineCase{"eps_real three values", kBase + "eps_real 1 2 3\n", 0,
                 "Error parsing eps_inf parameter.\n"},
        LineCase{"eps_real commas", kBase + "eps_real 1,2,3,0\n", 0,
                 "Error parsing eps_inf parameter.\n"},
        LineCase{"eps_imag", kBase + "eps_imag 1 2\n", 0, "Error parsing eps_s parameter.\n"},
        LineCase{"band", kBase + "band 1e9\n", 0, "Error parsing band parameter.\n"},
        LineCase{"f", kBase + "f 1e9 2e9\n", 0, "Error parsing f parameters.\n"},
        LineCase{"ord", kBase + "ord ten\n", 0, "Error parsing ord parameter.\n"},
        LineCase{"log", kBase + "log high\n", 0, "Error parsing log level parameter.\n"},
        LineCase{"iter", kBase + "iter -\n", 0, "Error parsing iter parameter.\n"},
        LineCase{"spread", kBase + "spread D3\n", 0, "Error parsing spread parameter.\n"},
        LineCase{"threads", kBase + "threads all\n", 0, "Error parsing threads parameter.\n"},
        LineCase{"spread 3", kBase + "spread 3\n", 0, "Invalid spread type.\n"},
        LineCase{"spread -1", kBase + "spread -1\n", 0, "Invalid spread type.\n"},
        LineCase{"a parse error stops reading", "gpu x\nfoo\n", 0, "Error parsing gpu parameter.\n"},
        /* unrecognised lines: two warnings each, reading goes on */
        LineCase{"leading space", kBase + " d 0.01\n", 1, W + " d 0.01\n\n"},
        LineCase{"tab instead of space", kBase + "d\t0.01\n", 1, W + "d\t0.01\n\n"},
        LineCase{"keyword alone", kBase + "iter\n", 1, W + "iter\n\n"},
        LineCase{"other case", kBase + "ITER 3\n", 1, W + "ITER 3\n\n"},
        LineCase{"no line end at the end of the file", kBase + "order 12", 1, W + "order 12\n"},
        LineCase{"log 0 does not silence the reader itself", kBase + "log 0\nfoo\n", 1,
                 W + "foo\n\n"},
        /* limits checked once the file is read */
        LineCase{"Nf 1", kBase + "f 1e9 2e9 1\n", 0,
                 "Number of frequencies must be from 2 to 100000 (1).\n"},
        LineCase{"Nf 100001", kBase + "f 1e9 2e9 100001\n", 0,
                 "Number of frequencies must be from 2 to 100000 (100001).\n"},
        LineCase{"Nf -1", kBase + "f 1e9 2e9 -1\n", 0,
                 "Number of frequencies must be from 2 to 100000 (-1).\n"},
        LineCase{"f0 = f1", kBase + "f 2e9 2e9 11\n", 0, "Frequency range is empty.\n"},
        LineCase{"D inf", kBase + "D inf\n", 0, "Parameter 'D' is not a finite number.\n"},
        LineCase{"f nan", kBase + "f nan 2e9 11\n", 0, "Parameter 'f' is not a finite number.\n"},
        LineCase{"eps_real stop inf", kBase + "eps_real 1 inf 3 0\n", 0,
                 "Parameter 'eps_real' is not a finite number.\n"},
        LineCase{"eps_imag start nan", kBase + "eps_imag nan 1 3 0\n", 0,
                 "Parameter 'eps_imag' is not a finite number.\n"},
        LineCase{"band start -inf", kBase + "band -inf 1 3 0\n", 0,
                 "Parameter 'band' is not a finite number.\n"},
        LineCase{"ord -1", kBase + "ord -1\n", 0, "Parameter 'ord' must not be negative.\n"},
        LineCase{"iter -1", kBase + "iter -1\n", 0, "Parameter 'iter' must not be negative.\n"},
        LineCase{"threads -2", kBase + "threads -2\n", 0,
                 "Parameter 'threads' must not be negative.\n"},
        LineCase{"D 0 with 3D spreading", kBase + "D 0\n", 0,
                 "Parameter 'D' must be positive for spreading.\n"},
        LineCase{"D -1 with 2D spreading", kBase + "D -1\nspread 2\n", 0,
                 "Parameter 'D' must be positive for spreading.\n"},
        LineCase{"D 0 without spreading", kBase + "D 0\nspread 0\n", 1, ""},
        LineCase{"first failing end check wins", "d 0\niter 0\n", 0, "eps_real range not set.\n"},
        /* thickness from the data */
        LineCase{"air_ref", kBase + "air_ref yes\n", 0, "Error parsing air_ref parameter.\n"},
        LineCase{"air_ref 2", kBase + "air_ref 2\n", 0, "Parameter 'air_ref' must be 0 or 1.\n"},
        LineCase{"prune", kBase + "prune yes\n", 0, "Error parsing prune parameter.\n"},
        LineCase{"prune 2", kBase + "prune 2\n", 0, "Parameter 'prune' must be 0 or 1.\n"},
        LineCase{"scale_fit x", kBase + "scale_fit x\n", 0, "Error parsing scale_fit parameter.\n"},
        LineCase{"scale_fit 2", kBase + "scale_fit 2\n", 0, "Parameter 'scale_fit' must be 0 or 1.\n"},
        LineCase{"scale_fit -1", kBase + "scale_fit -1\n", 0, "Parameter 'scale_fit' must be 0 or 1.\n"},
        LineCase{"weights x", kBase + "weights x\n", 0, "Error parsing weights parameter.\n"},
        LineCase{"weights 2", kBase + "weights 2\n", 0, "Parameter 'weights' must be 0 or 1.\n"},
        LineCase{"d_sweep two values", kBase + "d_sweep 1e-3 2e-3\n", 0, "Error parsing d_sweep parameters.\n"},
        LineCase{"d_sweep count text", kBase + "d_sweep 1e-3 2e-3 x\n", 0, "Error parsing d_sweep parameters.\n"},
        LineCase{"d_sweep 1 thickness", kBase + "d_sweep 1e-3 2e-3 1\n", 0,
                 "Parameter 'd_sweep' needs from 2 to 10000 thicknesses (1).\n"},
        LineCase{"d_sweep 10001 thicknesses", kBase + "d_sweep 1e-3 2e-3 10001\n", 0,
                 "Parameter 'd_sweep' needs from 2 to 10000 thicknesses (10001).\n"},
        LineCase{"d_sweep falling", kBase + "d_sweep 2e-3 1e-3 5\n", 0,
                 "Parameter 'd_sweep' needs thicknesses 0 < start < stop.\n"},
        LineCase{"d_sweep from 0", kBase + "d_sweep 0 1e-3 5\n", 0,
                 "Parameter 'd_sweep' needs thicknesses 0 < start < stop.\n"},
        LineCase{"d_sweep nan", kBase + "d_sweep nan 1e-3 5\n", 0,
                 "Parameter 'd_sweep' needs thicknesses 0 < start < stop.\n"},
        LineCase{"d_sweep stands in for d",
                 "eps_real 1 2 3 0\neps_imag 1 2 3 0\nf 1e9 2e9 11\nband 1e9 2e9 3 0\niter 1\nd_sweep 1e-3 2e-3 3\n", 1,
                 ""},
        /* A rectangular guide: the band must lie above cut-off, the
         * cut-off must be a finite non-negative number, and a guide has no
         * spreading (without a spread line D is then irrelevant). */
        LineCase{"cutoff parse", kBase + "cutoff x\n", 0, "Error parsing cutoff parameter.\n"},
        LineCase{"cutoff nan", kBase + "cutoff nan\n", 0, "Parameter 'cutoff' is not a finite number.\n"},
        LineCase{"cutoff inf", kBase + "cutoff inf\n", 0, "Parameter 'cutoff' is not a finite number.\n"},
        LineCase{"cutoff negative", kBase + "cutoff -1e9\n", 0, "Parameter 'cutoff' must not be negative.\n"},
        LineCase{"cutoff 0 is the TEM model", kBase + "cutoff 0\n", 1, ""},
        LineCase{"cutoff with spread 1", kBase + "cutoff 1e9\nspread 1\n", 0,
                 "A waveguide (cutoff) has no spreading: 'spread' must be 0.\n"},
        LineCase{"cutoff with spread 2", kBase + "spread 2\ncutoff 1e9\n", 0,
                 "A waveguide (cutoff) has no spreading: 'spread' must be 0.\n"},
        LineCase{"cutoff with spread 0 and D 0", kBase + "cutoff 1e9\nspread 0\nD 0\n", 1, ""},
        LineCase{"cutoff without spread, D 0", kBase + "cutoff 1e9\nD 0\n", 1, ""},
        LineCase{"band starts on cut-off", kBase + "cutoff 2e9\n", 0,
                 "The fitted range (2.000000e+09 Hz) reaches down to the cut-off frequency (2.000000e+09 Hz).\n"},
        LineCase{"descending band reaches below cut-off", kBase + "band 18e9 2e9 17 0\ncutoff 3e9\n", 0,
                 "The fitted range (2.000000e+09 Hz) reaches down to the cut-off frequency (3.000000e+09 Hz).\n"},
        LineCase{"coax_gap three values", kBase + "coax_gap 1e-3 2e-3 3e-3\n", 0,
                 "Error parsing coax_gap parameter.\n"},
        LineCase{"coax_gap inf", kBase + "coax_gap 1e-3 2e-3 3e-3 inf\n", 0,
                 "Parameter 'coax_gap' is not a finite number.\n"},
        LineCase{"coax_gap bore inside the inner conductor", kBase + "coax_gap 2e-3 1e-3 3e-3 4e-3\n", 0,
                 "Parameter 'coax_gap' needs diameters 0 < D1 <= D2 < D3 <= D4.\n"},
        LineCase{"coax_gap sample of no wall", kBase + "coax_gap 1e-3 2e-3 2e-3 4e-3\n", 0,
                 "Parameter 'coax_gap' needs diameters 0 < D1 <= D2 < D3 <= D4.\n"},
        LineCase{"coax_gap outside beyond the outer conductor", kBase + "coax_gap 1e-3 2e-3 5e-3 4e-3\n", 0,
                 "Parameter 'coax_gap' needs diameters 0 < D1 <= D2 < D3 <= D4.\n"},
        LineCase{"coax_gap negative", kBase + "coax_gap -1e-3 2e-3 3e-3 4e-3\n", 0,
                 "Parameter 'coax_gap' needs diameters 0 < D1 <= D2 < D3 <= D4.\n"},
        LineCase{"coax_gap without gaps", kBase + "coax_gap 1e-3 1e-3 4e-3 4e-3\n", 1, ""},
        LineCase{"coax_gap outer conductor of 1 m", kBase + "coax_gap 0.1 0.1 1 1\n", 1, ""},
        LineCase{"coax_gap outer conductor beyond 1 m", kBase + "coax_gap 0.1 0.1 1 1.0001\n", 0,
                 "Parameter 'coax_gap' needs an outer conductor of at most 1 m (1.0001 m).\n"},
        LineCase{"ord at its limit", kBase + "ord 1000\n", 1, ""},
        LineCase{"coax_gap with cutoff", kBase + "coax_gap 1e-3 1e-3 4e-3 4e-3\ncutoff 1e9\nspread 0\n", 0,
                 "A coaxial line (coax_gap) is TEM: 'cutoff' must be 0.\n"},
        LineCase{"band above cut-off, grid below it", kBase + "band 2.5e9 18e9 17 0\ncutoff 2.4e9\n", 1, ""}));

// With no spread line the type is normally 1, but a cut-off turns that default into 0. A spread
// line that asks for 1 or 2 is refused instead, as the table shows, so the reader has to tell a
// missing line from a given one.
TEST(ParamFile, CutoffMakesTheSpreadingOneDimensional) {
  static sim_def sim;
  // The band line is needed because the band in kBase starts at 2e9, below this cut-off. It may
  // follow the cutoff line, as the two are compared only at the end.
  const ReadResult r = read_parms(kBase + "cutoff 6.557e9\nband 8.2e9 12.4e9 5 0\n", &sim);
  ASSERT_TRUE(r.ok) << r.log;
  // The literal is a double on purpose. 6.557e9 needs more than the 24 significant bits of a
  // float, so this equality fails if the value passes through single precision on the way.
  EXPECT_EQ(sim.cutoff, 6.557e9);
  EXPECT_EQ(sim.spread_type, 0u);
}

// How numbers are taken from a line. An integer field stops at the first character that does not
// fit, so "spread 2.9" gives 2, and text after the last value is ignored. D and d are separate
// keywords. A sweep count of -1 wraps to 4294967295 and the read still succeeds; sim_fill_range1
// is what refuses such a count.
TEST(ParamFile, ValueForms) {
  static sim_def sim;
  struct {
    const char* line;
    // A plain function pointer is enough because the lambdas capture nothing; one that captured a
    // variable would not convert.
    void (*check)(const sim_def&);
  } cases[] = {
      {"spread 2.9\n", [](const sim_def& s) { EXPECT_EQ(s.spread_type, 2u); }},
      {"D   1.5   trailing words\n", [](const sim_def& s) { EXPECT_EQ(s.D, 1.5f); }},
      {"D 0.3\n", [](const sim_def& s) { EXPECT_EQ(s.D, 0.3f); EXPECT_EQ(s.d, 0.0125f); }},
      {"d 0.1\n", [](const sim_def& s) { EXPECT_EQ(s.d, (Real)0.1); }},
      {"f 1e9 3e9 21\n",
       [](const sim_def& s) { EXPECT_EQ(s.f0, 1e9f); EXPECT_EQ(s.f1, 3e9f); EXPECT_EQ(s.Nf, 21u); }},
      {"gpu -3\n", [](const sim_def& s) { EXPECT_EQ(s.use_gpu, -3); }},
      {"log -1\n", [](const sim_def& s) { EXPECT_EQ((int)s.log_level, -1); }},
      {"eps_real 1 2 -1 0\n", [](const sim_def& s) { EXPECT_EQ(s.eps_real.N, 4294967295u); }},
      {"threads 3\n", [](const sim_def& s) { EXPECT_EQ(s.n_threads, 3u); }},
      {"ord 0\n", [](const sim_def& s) { EXPECT_EQ(s.ord, 0u); }},
  };
  for (const auto& c : cases) {
    // The same record serves all the cases, so values set by one line must be gone before the next
    // is checked.
    const ReadResult r = read_parms(kBase + c.line, &sim);
    EXPECT_TRUE(r.ok) << c.line << r.log;
    c.check(sim);
  }
}

// The same file with both kinds of line end must give the same record, and the carriage returns
// must not reach a value or cause a parse error.
TEST(ParamFile, CrLfReadsLikeLf) {
  static sim_def a, b;
  std::string crlf;
  // Puts a carriage return before each line feed, so the two texts differ in nothing else.
  for (char ch : kBase + "spread 2\nD 0.5\n") {
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  ASSERT_TRUE(read_parms(kBase + "spread 2\nD 0.5\n", &a).ok);
  const ReadResult r = read_parms(crlf, &b);
  ASSERT_TRUE(r.ok) << r.log;
  // Compares whole records, padding included, so a field added later is covered without a change
  // here. This works because both start as zeroed static storage.
  EXPECT_EQ(memcmp(&a, &b, sizeof(sim_def)), 0);
}

TEST(ParamFile, LongLinesAreReadInPiecesOf255) {
  static sim_def sim;
  /* A comment of 255 characters, then "iter 9": the tail is a line of its own. */
  const std::string comment = "#" + std::string(254, 'x');
  // The comment is 1 + 254 = 255 characters and fills one piece exactly, so "iter 9" begins the
  // next piece and is read as a parameter line.
  ReadResult r = read_parms(kBase + comment + "iter 9\n", &sim);
  ASSERT_TRUE(r.ok) << r.log;
  // kBase sets 5, so 9 proves that the tail was taken as a line and not as part of the comment.
  EXPECT_EQ(sim.N_iter, 9u);
  EXPECT_EQ(r.log, "");

  /* An unrecognised line of 300 characters: two pieces, two warnings each;
   * only the second piece carries the line feed. */
  const std::string longline(300, 'y');
  r = read_parms(kBase + longline + "\n", &sim);
  ASSERT_TRUE(r.ok);
  // 300 characters split into 255 and 45. The first piece is followed only by the message's own
  // line feed, the second by its own and the message's.
  EXPECT_EQ(r.log, W + std::string(255, 'y') + "\n" + W + std::string(45, 'y') + "\n\n");
}

// A repeated line replaces its values as a group: the band goes from 17 linear nodes to 3
// logarithmic ones.
TEST(ParamFile, LaterLinesOverrideEarlierOnes) {
  static sim_def sim;
  const ReadResult r = read_parms(kBase + "f 1e9 3e9 21\nband 1e9 3e9 3 1\n", &sim);
  ASSERT_TRUE(r.ok) << r.log;
  EXPECT_EQ(sim.f0, 1e9f);
  EXPECT_EQ(sim.f1, 3e9f);
  EXPECT_EQ(sim.Nf, 21u);
  EXPECT_EQ(sim.band.N, 3u);
  EXPECT_EQ(sim.band.is_log, 1u);
}

// File names holding percent signs must be printed as data. Used as a format string, "%s" would
// fetch an argument that does not exist.
TEST(ParamFile, UnopenableFileAndNamesPrintedLiterally) {
  static sim_def sim;
  log_init(log_info);
  StderrCapture cap;
  EXPECT_FALSE(sim_read("/nonexistent/dir/100%s 'q'.parm", &sim));
  // The reason is the system's own text for a missing file, so this line depends on the platform's
  // wording.
  EXPECT_EQ(cap.text(), "Unable to open parameter file '/nonexistent/dir/100%s 'q'.parm'\nReason: No such file or directory.\n");

  // "% f" in this name is itself a valid printf conversion, a space flag followed by f, so a name
  // used as a format would not come out unchanged. The capture above is still open, so the
  // helper's capture nests inside it.
  const ReadResult r = read_parms(kBase + "bogus\n", &sim, "my 50% file.parm");
  EXPECT_EQ(r.log, "Warning: Unrecognized parameter line in 'my 50% file.parm':\nbogus\n\n");
}

TEST(ParamFile, MessagesFollowTheReportLevel) {
  static sim_def sim;
  TempDir dir;
  // Gives the read one warning and one error: an unknown line, and no eps_real. Only the level
  // decides which of them is written.
  write_file(dir.file("p"), "bogus\n");
  log_init(log_error); /* warnings are filtered out, the error is written */
  StderrCapture cap;
  EXPECT_FALSE(sim_read(dir.file("p").c_str(), &sim));
  EXPECT_EQ(cap.text(), "eps_real range not set.\n");
  // Leaves the level as the other tests in this file set it.
  log_init(log_info);
}

/* ------------------------------------------------------------------ sweeps */

Bool fill(parm_sweep_def* p, Real start, Real stop, Uint N, Uint is_log, std::string* log) {
  // Sets the four inputs of a sweep, fills it and hands back the result and the messages. The vals
  // array is not cleared, so a caller can plant a value there and see whether a refused fill
  // touched it.
  p->start = start;
  p->stop = stop;
  p->N = N;
  p->is_log = is_log;
  log_init(log_info);
  StderrCapture cap;
  const Bool ok = sim_fill_range1(p);
  *log = cap.text();
  return ok;
}

// Linear sweeps follow start + (stop - start) * i / (N - 1) in single precision, end points
// included.
TEST(Sweep, LinearValuesAreTheSinglePrecisionFormula) {
  static parm_sweep_def p;
  std::string log;
  ASSERT_TRUE(fill(&p, 1, 2, 5, 0, &log));
  // Steps of (2 - 1) / 4 = 0.25 are exact in binary, so plain equality is right here.
  const Real want[] = {1, 1.25f, 1.5f, 1.75f, 2};
  for (int i = 0; i < 5; i++) EXPECT_EQ(p.vals[i], want[i]);

  /* Nothing snaps a value to a round number. */
  ASSERT_TRUE(fill(&p, 0.02f, 0.5f, 25, 0, &log));
  char buf[32];
  // On paper the value is 0.02 + 0.48 * 4 / 24 = 0.1, but the float result falls just below it.
  // The seven digits of %e are enough to show the difference, and a fill that rounded its values
  // would print 1.000000e-01.
  snprintf(buf, sizeof(buf), "%e", (double)p.vals[4]);
  EXPECT_STREQ(buf, "9.999999e-02");

  /* Falling sweep by the same formula. */
  ASSERT_TRUE(fill(&p, 3, 1, 3, 0, &log));
  EXPECT_EQ(p.vals[0], 3.0f);
  EXPECT_EQ(p.vals[1], 2.0f);
  EXPECT_EQ(p.vals[2], 1.0f);
}

// Logarithmic sweeps step evenly in the logarithm and are compared bit for bit with the same steps
// done here.
TEST(Sweep, LogValuesAreTheSinglePrecisionFormula) {
  static parm_sweep_def p;
  std::string log;
  ASSERT_TRUE(fill(&p, 1, 100, 3, 1, &log));
  for (int i = 0; i < 3; i++) {
    // volatile makes the compiler store both logarithms as floats and read them back, so the
    // expected value is not worked out in higher precision or folded beforehand.
    volatile float l0 = logf(1.0f), l1 = logf(100.0f);
    // The order matters for the last bit: multiply by i first, then divide by N - 1 = 2. For i = 1
    // this is about 4.60517 / 2 = 2.302585, whose exponential is about 10.
    const float want = expf(l0 + ((l1 - l0) * (float)i) / 2.0f);
    EXPECT_EQ(p.vals[i], want) << i;
  }
  // Tolerances are needed against round numbers, because taking a logarithm and undoing it in
  // single precision need not give back exactly 10 or 100.
  EXPECT_NEAR(p.vals[1], 10.0f, 1e-5f);
  EXPECT_NEAR(p.vals[2], 100.0f, 1e-4f);
}

TEST(Sweep, CountsAndRefusals) {
  static parm_sweep_def p;
  std::string log;
  // The largest count that is accepted. Its last index, 99999, must hold stop exactly.
  EXPECT_TRUE(fill(&p, 1, 2, 100000, 0, &log));
  EXPECT_EQ(p.vals[99999], 2.0f);
  EXPECT_EQ(log, "");

  // A marker: the refusal must come before the first write, so this value has to survive.
  p.vals[0] = -7;
  EXPECT_FALSE(fill(&p, 1, 2, 100001, 0, &log));
  EXPECT_EQ(log, "Encountered range is too large (100001).  Need to recompile for this.");
  EXPECT_EQ(p.vals[0], -7.0f); /* nothing written */

  // The count is printed as signed, hence -1 in the message, but it must be compared as unsigned:
  // taken as -1 it would pass below the limit.
  EXPECT_FALSE(fill(&p, 1, 2, 4294967295u, 0, &log));
  EXPECT_EQ(log, "Encountered range is too large (-1).  Need to recompile for this.");

  // With one value the formula would divide by N - 1 = 0, so start is taken as it is.
  EXPECT_TRUE(fill(&p, 5, 9, 1, 1, &log)); /* one value: start, log or not */
  EXPECT_EQ(p.vals[0], 5.0f);
  // The sign test of logarithmic sweeps is skipped as well, since no logarithm is needed for a
  // single value.
  EXPECT_TRUE(fill(&p, -5, 9, 1, 1, &log));
  EXPECT_EQ(p.vals[0], -5.0f);

  // Either end at or below zero is refused: first a start of 0, then a stop of -2.
  EXPECT_FALSE(fill(&p, 0, 9, 3, 1, &log));
  EXPECT_EQ(log, "Logarithmic range needs positive start and stop (0.000000e+00, 9.000000e+00).\n");
  EXPECT_FALSE(fill(&p, 1, -2, 3, 1, &log));
  EXPECT_EQ(log, "Logarithmic range needs positive start and stop (1.000000e+00, -2.000000e+00).\n");
  /* The capacity check comes first. */
  EXPECT_FALSE(fill(&p, 0, 9, 100001, 1, &log));
  EXPECT_EQ(log, "Encountered range is too large (100001).  Need to recompile for this.");
}

// The oversized eps_real sweep is refused first, so eps_imag and band, though valid, must be left
// unfilled.
TEST(Sweep, FirstRefusalStopsTheOthers) {
  static sim_def sim;
  // Zeroes the value arrays, so that an entry still at 0 shows the sweep was not filled.
  memset(&sim, 0, sizeof(sim));
  sim.eps_real.N = 100001;
  sim.eps_imag.N = 2;
  sim.eps_imag.start = 1;
  sim.eps_imag.stop = 2;
  sim.band.N = 2;
  sim.band.start = 1;
  sim.band.stop = 2;
  log_init(log_info);
  StderrCapture cap;
  EXPECT_FALSE(sim_fill_range(&sim));
  EXPECT_EQ(cap.text(), "Encountered range is too large (100001).  Need to recompile for this.");
  // A filled sweep from 1 to 2 with two values would hold 2 here.
  EXPECT_EQ(sim.eps_imag.vals[1], 0.0f);
  EXPECT_EQ(sim.band.vals[1], 0.0f);
}

// Only the three counts are set, so the limits are seen to rest on them and not on the sweep
// values.
TEST(Sweep, RunLimitsOnTheFilledSweeps) {
  static sim_def sim;
  memset(&sim, 0, sizeof(sim));
  struct {
    // Counts for eps_real, eps_imag and band. The number of candidates is nr * ni, and adding 127
    // to it must not exceed 4294967295, which gives the limit 4294967168. One more eps_imag value
    // adds 76928 and passes it. 65536 x 65536 is 2^32, which is 0 in 32 bits, so the product has
    // to be formed in a wider type to be caught.
    Uint nr, ni, nb;
    const char* log;
  } cases[] = {
      {10, 10, 2, ""},
      {10, 10, 10001, ""},
      {10, 10, 1, "Number of band nodes must be from 2 to 10001 (1).\n"},
      {10, 10, 10002, "Number of band nodes must be from 2 to 10001 (10002).\n"},
      {100000, 42949, 2, ""},
      /* The largest count 32-bit candidate indices and (N + 127) / 128
       * blocks hold, 4294967168 = 76928 x 55831, is taken; the next count
       * two sweeps can give is refused. */
      {76928, 55831, 2, ""},
      {76928, 55832, 2, "Too many candidates (4295044096).\n"},
      {55831, 76929, 2, "Too many candidates (4295022999).\n"},
      {100000, 100000, 2, "Too many candidates (10000000000).\n"},
      {65536, 65536, 2, "Too many candidates (4294967296).\n"},
  };
  for (const auto& c : cases) {
    sim.eps_real.N = c.nr;
    sim.eps_imag.N = c.ni;
    sim.band.N = c.nb;
    log_init(log_info);
    // Made anew on each pass, so a message from one case does not run into the next.
    StderrCapture cap;
    const Bool ok = sim_check_sweeps(&sim);
    EXPECT_EQ(cap.text(), c.log);
    // A case is accepted exactly when it expects no message.
    EXPECT_EQ(ok, c.log[0] == '\0');
  }
}

}  // namespace
