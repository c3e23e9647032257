/* Hostile inputs and a full disk, through the built program: every case
 * ends with its message and status 1, never a crash, a hang or a partial
 * or lost result. */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// The base input that the cases below alter: 11 frequencies, 3 band nodes and 5 x 3 = 15
// candidates, so an accepted run is short. The text must end with a newline: with() relies on it,
// and a line added with kGood + "..." would otherwise join the log line.
const std::string kGood =
    "d 0.01\nspread 0\nord 3\neps_real 2 4 5 0\neps_imag 0.01 0.1 3 1\n"
    "f 1e9 2e9 11\nband 1e9 2e9 3 0\niter 1\nlog 3\n";

// One "real imaginary" pair for each of the 11 frequencies of kGood's f line. If that count
// changes, the loop bound must change with it.
std::string good_data() {
  std::string s;
  for (int i = 0; i < 11; i++) s += "0.5 -0.5\n";
  return s;
}

/* Replaces the line of keyword kw in kGood by line. */
std::string with(const std::string& kw, const std::string& line) {
  std::string out;
  size_t pos = 0;
  // Walks kGood line by line. If no line matches kw, the result equals kGood, so a mistyped
  // keyword yields the unaltered input without any notice.
  while (pos < kGood.size()) {
    const size_t end = kGood.find('\n', pos);
    const std::string l = kGood.substr(pos, end - pos);
    // A plain prefix match, which is why callers pass the keyword with its trailing space: "d "
    // picks "d 0.01" and could not pick a longer keyword that begins with d. The newline was cut
    // off by substr and is put back here, so line is given without one.
    out += (l.compare(0, kw.size(), kw) == 0 ? line : l) + "\n";
    // Steps over the newline. Were the last line unterminated, find would return npos, npos + 1
    // would wrap to 0 and the loop would start over without end.
    pos = end + 1;
  }
  return out;
}

bool ends_with(const std::string& s, const std::string& tail) {
  // The length test must come first: with a tail longer than s the unsigned difference would wrap
  // to a huge position and compare would throw std::out_of_range.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(Hostile, ParameterValues) {
  // A case either swaps a line through with() or appends one to kGood. An appended line can repeat
  // a keyword, and the later one counts: the last case expects 100000 x 100000 = 10000000000
  // candidates, not 100000 x 3. Messages are compared to the very end of the log, so one written
  // here without a final newline must also be printed without one.
  struct {
    std::string parms;
    std::string last_message; /* what the log ends with */
  } cases[] = {
      {with("eps_real ", "eps_real 1 2 2000000000 0"),
       "Encountered range is too large (2000000000).  Need to recompile for this."},
      {with("eps_imag ", "eps_imag 1 2 -5 0"), "Encountered range is too large (-5).  Need to recompile for this."},
      {with("band ", "band 1e9 2e9 -1 0"), "Encountered range is too large (-1).  Need to recompile for this."},
      /* Counts whose digits do not fit 32 bits are refused as written, not
       * wrapped (4294967497 candidates would run as 201, 4294967297
       * frequencies as 1). */
      {with("f ", "f 1e9 2e9 99999999999"), "Number of frequencies must be from 2 to 100000 (99999999999).\n"},
      {with("f ", "f 1e9 2e9 4294967297"), "Number of frequencies must be from 2 to 100000 (4294967297).\n"},
      {with("eps_real ", "eps_real 2 4 4294967497 0"),
       "Encountered range is too large (4294967497).  Need to recompile for this."},
      {with("eps_imag ", "eps_imag 0.01 0.1 -4294967295 1"),
       "Encountered range is too large (-4294967295).  Need to recompile for this."},
      {with("band ", "band 1e9 2e9 10000000000 1"),
       "Encountered range is too large (10000000000).  Need to recompile for this."},
      /* ord's cost grows with it: beyond any echo a window holds, a run of
       * hours on a few candidates. */
      {with("ord ", "ord 1001"), "Parameter 'ord' must be at most 1000 (1001).\n"},
      {with("ord ", "ord 2147483647"), "Parameter 'ord' must be at most 1000 (2147483647).\n"},
      /* Diameters of no real holder, and a sweep past the gaps' pole (the
       * apparent eps' of an infinitely permittive sample: here 1.496). */
      {kGood + "coax_gap 1e-300 1e-300 1e300 1e300\n",
       "Parameter 'coax_gap' needs an outer conductor of at most 1 m (1e+300 m).\n"},
      {kGood + "coax_gap 1e-320 1e-320 0.5 0.5\n", "Parameter 'coax_gap' has diameters too far apart (D4/D1 = inf).\n"},
      {kGood + "coax_gap 0.001 0.0011 0.0012 0.0013\n",
       "The eps_real sweep reaches 4, but with these air gaps (coax_gap) no sample can appear above 1.49621.\n"},
      {with("eps_real ", "eps_real 4 1 5 0") + "coax_gap 0.001 0.0011 0.0012 0.0013\n",
       "The eps_real sweep reaches 4, but with these air gaps (coax_gap) no sample can appear above 1.49621.\n"},
      {with("eps_real ", "eps_real 1 1.49621 5 0") + "coax_gap 0.001 0.0011 0.0012 0.0013\n",
       "The eps_real sweep reaches 1.49621, but with these air gaps (coax_gap) no sample can appear above 1.49621.\n"},
      /* Integers whose digits do not fit 32 bits are refused, not wrapped
       * (99999999999 would be 1215752191 iterations, 2^31 a negative ord). */
      {with("ord ", "ord 2147483648"), "Parameter 'ord' is out of range.\n"},
      {with("iter ", "iter 99999999999"), "Parameter 'iter' is out of range.\n"},
      {with("iter ", "iter -2147483649"), "Parameter 'iter' is out of range.\n"},
      {kGood + "threads 4294967297\n", "Parameter 'threads' is out of range.\n"},
      {kGood + "gpu 4294967296\n", "Parameter 'gpu' is out of range.\n"},
      {kGood + "log 99999999999999999999999\n", "Parameter 'log' is out of range.\n"},
      {with("spread ", "spread 4294967296"), "Parameter 'spread' is out of range.\n"},
      {with("ord ", "ord 2147483647") + "iter 0x7fffffffff\n", "Number of iterations not set.\n"},
      {with("f ", "f -3e38 3e38 21"), "Frequency range is too wide.\n"},
      {with("iter ", "iter -2147483648"), "Parameter 'iter' must not be negative.\n"},
      {with("d ", "d nan"), "Parameter 'd' is not a finite number.\n"},
      {with("d ", "d -inf"), "Parameter 'd' is not a finite number.\n"},
      {with("d ", "d 1e400"), "Parameter 'd' is not a finite number.\n"},
      {kGood + "D nan\n", "Parameter 'D' is not a finite number.\n"},
      {with("f ", "f nan 2e9 11"), "Parameter 'f' is not a finite number.\n"},
      {with("f ", "f 1e9 inf 11"), "Parameter 'f' is not a finite number.\n"},
      {with("eps_real ", "eps_real nan 4 5 0"), "Parameter 'eps_real' is not a finite number.\n"},
      {with("eps_imag ", "eps_imag 0.1 infinity 3 1"), "Parameter 'eps_imag' is not a finite number.\n"},
      {with("band ", "band 1e9 nan 3 0"), "Parameter 'band' is not a finite number.\n"},
      {with("ord ", "ord nan"), "Error parsing ord parameter.\n"},
      {kGood + "gpu inf\n", "Error parsing gpu parameter.\n"},
      {with("iter ", "iter nan"), "Error parsing iter parameter.\n"},
      {with("spread ", "spread nan"), "Error parsing spread parameter.\n"},
      {kGood + "log nan\n", "Error parsing log level parameter.\n"},
      {kGood + "threads inf\n", "Error parsing threads parameter.\n"},
      {with("eps_real ", "eps_real 1 2 3 nan"), "Error parsing eps_inf parameter.\n"},
      {with("band ", "band 2e9 1e9 3 0"), "Band node 0 has no measured frequency in its adjacent bands.\n"},
      {with("band ", "band -1e30 1e30 3 0"),
       "Band node 0 (-1.000000e+30 Hz) lies outside the measured frequency range.\n"},
      {with("band ", "band 1e9 2e9 10002 0"), "Number of band nodes must be from 2 to 10001 (10002).\n"},
      {with("eps_real ", "eps_real 1 2 100000 0") + "eps_imag 1 2 100000 0\n",
       "Too many candidates (10000000000).\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir.file("p"), c.parms);
    write_file(dir.file("s"), good_data());
    // An earlier result is planted so that the check after the run can tell a refused input from
    // one that truncated or replaced the output before failing.
    write_file(dir.file("eps_r.out"), "old\n");
    const RunResult r = run_program(dir.path(), {"p", "s"});
    // EXPECT rather than ASSERT, so that one failing row does not hide the rows after it. The
    // parameter text is printed because the rows have no names.
    EXPECT_EQ(r.status, 1) << c.parms;
    EXPECT_TRUE(ends_with(r.err, c.last_message)) << c.parms << "\n--- got:\n" << r.err;
    EXPECT_EQ(read_file(dir.file("eps_r.out")), "old\n");
  }
}

TEST(Hostile, BytesAndLines) {
  // The seed is fixed and the standard defines mt19937's sequence, so the garbage is the same on
  // each run and a failure can be repeated.
  std::mt19937 gen(12345);
  std::string garbage;
  for (int i = 0; i < 20000; i++) garbage += (char)(gen() & 0xff);
  // Strings with an embedded NUL are built with an explicit length, since the plain constructor
  // would stop at the NUL. "d 0.01", the NUL, "junk" and the newline make 6 + 1 + 4 + 1 = 12; when
  // editing such a literal, recount it.
  struct {
    const char* what;
    std::string parms;
    std::string data;
    int status;
  } cases[] = {
      {"binary garbage as parameters", garbage, good_data(), 1},
      {"binary garbage as data", kGood, garbage, 1},
      {"NUL inside a keyword line", std::string("d 0.01\0junk\n", 12) + kGood, good_data(), 0},
      {"NUL lines", std::string("\0\0\0\n", 4) + kGood, good_data(), 0},
      {"lines of thousands of characters", std::string(5000, 'x') + "\n" + kGood + std::string(3000, '#'),
       good_data(), 0},
      {"empty data file", kGood, "", 1},
      {"NUL in the data", kGood, std::string("0.5\0 -0.5\n", 10) + good_data(), 1},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir.file("p"), c.parms);
    write_file(dir.file("s"), c.data);
    const RunResult r = run_program(dir.path(), {"p", "s"});
    // The log is cut to 400 characters because input lines may be echoed in it, and here they can
    // be thousands of bytes of garbage.
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err.substr(0, 400);
    // The directory is new for each case, so a result file can only come from this run: it must
    // exist after status 0 and must not after status 1.
    EXPECT_EQ(file_exists(dir.file("eps_r.out")), c.status == 0) << c.what;
  }
}

TEST(Hostile, InputsThatAreNotFiles) {
  TempDir dir;
  write_file(dir.file("p"), kGood);
  write_file(dir.file("s"), good_data());
  ASSERT_EQ(mkdir(dir.file("adir").c_str(), 0755), 0);
  // Opening a FIFO for reading normally blocks until a writer opens it, and no writer ever comes
  // here. A program that opened its inputs that way would hang in the two fifo cases instead of
  // reaching the expected message.
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0644), 0);
  struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"adir", "s"}, "Unable to open parameter file 'adir'\nReason: Is a directory.\n"},
      {{"fifo", "s"}, "eps_real range not set.\n"}, /* no writer: reads as empty */
      {{"p", "adir"}, "Unable to open S-parameters file 'adir'.\nReason: Is a directory.\n"},
      {{"p", "fifo"}, "Unable to read 11 S-parameters from 'fifo'.\n"},
  };
  for (const auto& c : cases) {
    const RunResult r = run_program(dir.path(), c.args);
    EXPECT_EQ(r.status, 1) << c.args[0] << " " << c.args[1];
    EXPECT_TRUE(ends_with(r.err, c.err)) << r.err;
  }
}

TEST(Hostile, NamesArePrintedLiterally) {
  TempDir dir;
  // Used as a printf format, this name would make %s and %n take arguments that were never passed,
  // and %n would write through one. The spaces and both kinds of quotes must come through
  // unchanged too.
  const std::string name = "my 100% \"odd\" 'name' %s%n.parm";
  // The unknown line "bogus" is there to make the program print the parameter file's name in a
  // warning.
  write_file(dir.file(name), kGood + "bogus\n");
  write_file(dir.file("s"), good_data());
  const RunResult r = run_program(dir.path(), {name, "%d %s missing"});
  EXPECT_EQ(r.status, 1);
  // Compares the first log line only. With no newline in the log, npos + 1 wraps to 0 and the
  // substring is empty, so the check fails without throwing.
  EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), "Warning: Unrecognized parameter line in '" + name + "':\n");
  EXPECT_TRUE(ends_with(r.err, "Unable to open S-parameters file '%d %s missing'.\nReason: No such file or directory.\n")) << r.err;
}

/* A full disk: the file-size limit (two blocks) makes the writes of the
 * new result (200 lines) fail; the signal it raises is ignored, as a full
 * disk raises none.  The log at level 1 stays below the limit. */
TEST(Hostile, FullDiskKeepsTheEarlierResult) {
  TempDir dir;
  // Two by two candidates keep the run short while 200 nodes make the output long. The 401
  // frequencies lie 2.5 MHz apart and the nodes about 5 MHz, so each node has measured frequencies
  // beside it; with too few the input would be refused before anything is written.
  write_file(dir.file("p"),
             "d 0.01\nspread 0\nord 1\neps_real 2 4 2 0\neps_imag 0.01 0.1 2 1\n"
             "f 1e9 2e9 401\nband 1e9 2e9 200 0\niter 1\n");
  std::string data;
  for (int i = 0; i < 401; i++) data += "0.5 -0.5\n";
  write_file(dir.file("s"), data);
  write_file(dir.file("eps_r.out"), "earlier result\n");
  // Both the ignored signal and the limit survive exec, so they hold for the program itself.
  // Without the trap, SIGXFSZ would by default kill it at the first write past the limit; ignored,
  // the write returns an error that the program can report.
  const RunResult r = run_program(
      dir.path(), {"-c", std::string("trap '' XFSZ; ulimit -f 2; exec '") + SLABFIT_BIN + "' p s"}, "/bin/sh");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Unable to write eps output file 'eps_r.out'.\n");
  EXPECT_EQ(read_file(dir.file("eps_r.out")), "earlier result\n");
  // The -A option lists dot files as well, so a hidden temporary file would show up.
  const RunResult ls = run_program(dir.path(), {"-c", "ls -A"}, "/bin/sh");
  EXPECT_EQ(ls.out, "eps_r.out\np\ns\n"); /* no temporary file left behind */

  /* Without the limit the same run succeeds. */
  const RunResult ok = run_program(dir.path(), {"p", "s"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  // More than 4096 bytes is well past two blocks, whether the shell counts 512 or 1024 bytes to a
  // block. This shows that the limited run really met the limit.
  EXPECT_GT(read_file(dir.file("eps_r.out")).size(), 4096u);
}

/* A working directory in which nothing can be created: read-only for an
 * ordinary user; for root (who may write anywhere) one that has been
 * removed while the program runs in it. */
TEST(Hostile, UnwritableWorkingDirectory) {
  // The inputs live in a directory of their own and are passed by full path, so they stay readable
  // while the working directory is made unusable.
  TempDir files, dir;
  write_file(files.file("p"), kGood);
  write_file(files.file("s"), good_data());
  std::string script;
  if (geteuid() == 0) {
    // The order matters: the shell enters the directory, removes it and then becomes the program,
    // whose working directory no longer has a name and accepts no new files. A relative input path
    // could not be resolved there.
    script = "cd '" + dir.file("gone") + "' && rmdir '" + dir.file("gone") + "' && exec '" + SLABFIT_BIN +
             "' '" + files.file("p") + "' '" + files.file("s") + "'";
    ASSERT_EQ(mkdir(dir.file("gone").c_str(), 0755), 0);
  } else {
    // Mode 0555 takes away write permission but keeps search permission, so the program can still
    // be started in the directory.
    ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
    script = "exec '" + std::string(SLABFIT_BIN) + "' '" + files.file("p") + "' '" + files.file("s") + "'";
  }
  const RunResult r = run_program(dir.path(), {"-c", script}, "/bin/sh");
  EXPECT_EQ(r.status, 1);
  // kGood sets log 3, so "Done." follows the error here, whereas the full-disk input sets no log
  // level and expects the error alone.
  EXPECT_TRUE(ends_with(r.err, "Unable to open eps output file 'eps_r.out'.\nDone.\n")) << r.err;
}

}  // namespace
