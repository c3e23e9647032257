/* The program's command line: help and version on standard output with
 * status 0 whatever follows them, the usage line unchanged, and nothing on
 * standard output from any run; the help lists every keyword that the
 * parameter reader accepts. */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "app/help.h"
#include "slabfit_version.h"
#include "test_support.h"

namespace {

TEST(Cli, StreamsAndStatusOfEveryKindOfRun) {
  TempDir dir;
  sim_def* sim = new sim_def;
  load_parms(kSmallRun, sim);
  write_file(dir.file("p.parm"), kSmallRun);
  write_file(dir.file("s.txt"), synth_S_text(sim, {Cplx(3, -0.1f)}));
  delete sim;
  const std::string help = slabfit_help_text;
  const std::string version = std::string("slabfit ") + SLABFIT_VERSION + "\n";
  const std::string usage = std::string("usage: ") + SLABFIT_BIN + " [parm_file] [s_parm_file]\n";
  enum Err { kNone, kUsage, kSome, kUnknown };
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    Err err;
  } cases[] = {
      {{"--help"}, 0, help, kNone},
      {{"-h"}, 0, help, kNone},
      {{"--help", "p.parm", "s.txt"}, 0, help, kNone}, /* whatever follows */
      {{"-h", "--version", "x"}, 0, help, kNone},
      {{"--version"}, 0, version, kNone},
      {{"--version", "p.parm", "s.txt"}, 0, version, kNone},
      {{}, 2, "", kUsage},
      {{"p.parm"}, 2, "", kUsage},
      {{"-help"}, 2, "", kUsage}, /* only the exact words */
      {{"p.parm", "s.txt"}, 0, "", kNone},
      {{"p.parm", "--help"}, 0, help, kNone}, /* an option anywhere */
      {{"p.parm", "-h"}, 1, "", kSome},       /* not first: a file name */
      {{"missing.parm", "s.txt"}, 1, "", kSome},
      {{"--bogus", "p.parm", "s.txt"}, 2, "", kUnknown},
      {{"p.parm", "s.txt", "--bogus"}, 2, "", kUnknown},
      {{"--output-dir"}, 2, "", kSome},
      {{"--", "p.parm", "s.txt"}, 0, "", kNone},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const std::string& a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    const RunResult r = run_program(dir.path(), c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    if (c.err == kNone) EXPECT_EQ(r.err, "");
    if (c.err == kUsage) EXPECT_EQ(r.err, usage);
    if (c.err == kSome) EXPECT_NE(r.err, "");
    /* The other tools' words for it, then the usage line. */
    if (c.err == kUnknown) EXPECT_EQ(r.err, "Unknown option '--bogus'.\n" + usage);
  }
}

/* --output-dir puts every result file of a run into the directory, and
 * only there; a directory that is not there is refused before the fit,
 * with the reason on a line of its own after the message. */
TEST(Cli, OutputDirHoldsEveryResultFile) {
  TempDir dir;
  sim_def* sim = new sim_def;
  load_parms(kSmallRun, sim);
  const std::string parm = std::string(kSmallRun) + "table 1\nd_sweep 0.0095 0.0105 3\n";
  write_file(dir.file("p.parm"), parm);
  write_file(dir.file("s.txt"), synth_S_text(sim, {Cplx(3, -0.1f)}));
  delete sim;
  ASSERT_EQ(mkdir(dir.file("out").c_str(), 0777), 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--output-dir", "out", "p.parm", "s.txt"},
        std::vector<std::string>{"p.parm", "s.txt", "--output-dir=out/"}}) {
    const RunResult r = run_program(dir.path(), args);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* f : {"eps_r.out", "eps_r.csv", "d_sweep.csv"}) {
      EXPECT_TRUE(file_exists(dir.file(std::string("out/") + f))) << f;
      EXPECT_FALSE(file_exists(dir.file(f))) << f;
    }
  }
  /* The same bytes as a run in the working directory. */
  const std::string in_out = read_file(dir.file("out/eps_r.out"));
  ASSERT_EQ(run_program(dir.path(), {"p.parm", "s.txt"}).status, 0);
  EXPECT_EQ(read_file(dir.file("eps_r.out")), in_out);
  struct Bad {
    const char* dir;
    const char* reason;
  } bad[] = {{"nothere", "No such file or directory"}, {"p.parm", "Not a directory"}};
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.dir);
    const RunResult r = run_program(dir.path(), {"--output-dir", b.dir, "p.parm", "s.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("Unable to open output directory '") + b.dir + "'.\nReason: " + b.reason + ".\n");
  }
}

/* A failed open keeps its message line as it was and adds the system's
 * reason on the next line. */
TEST(Cli, FailedOpenSaysWhy) {
  TempDir dir;
  write_file(dir.file("p.parm"), kSmallRun);
  ASSERT_EQ(mkdir(dir.file("adir").c_str(), 0777), 0);
  struct Case {
    std::vector<std::string> args;
    std::string first, reason;
  } cases[] = {
      {{"missing.parm", "s.txt"}, "Unable to open parameter file 'missing.parm'\n", "No such file or directory"},
      {{"adir", "s.txt"}, "Unable to open parameter file 'adir'\n", "Is a directory"},
      {{"p.parm", "missing.txt"}, "Unable to open S-parameters file 'missing.txt'.\n", "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const RunResult r = run_program(dir.path(), c.args);
    EXPECT_EQ(r.status, 1);
    const size_t at = r.err.find(c.first);
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.substr(at + c.first.size()), "Reason: " + c.reason + ".\n");
  }
}

TEST(Cli, HelpIsNotLostOnAFullStandardOutput) {
  for (const char* arg : {"--help", "--version"}) {
    SCOPED_TRACE(arg);
    const std::string cmd = std::string("'") + SLABFIT_BIN + "' " + arg + " >/dev/full 2>/dev/null";
    const int rc = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(rc));
    EXPECT_EQ(WEXITSTATUS(rc), 1);
  }
}

/* Every keyword of the parameter reader has its line in the help's keyword
 * list ("  KEY values  text"), so a new keyword cannot go undocumented. */
TEST(Cli, HelpListsEveryKeywordOfTheReader) {
  const std::string reader = read_file(std::string(SLABFIT_SOURCE_DIR) + "/src/input/sim.cpp");
  const std::regex kw("is_kw\\(\\s*\\w+\\s*,\\s*\"([^\" ]+) \"\\)");
  std::set<std::string> keys;
  for (std::sregex_iterator it(reader.begin(), reader.end(), kw), end; it != end; ++it) keys.insert((*it)[1]);
  ASSERT_GE(keys.size(), 12u) << "the reader's keyword tests were not found in src/input/sim.cpp";
  EXPECT_TRUE(keys.count("threads"));
  const std::string help = slabfit_help_text;
  const size_t list = help.find("\nKeywords");
  ASSERT_NE(list, std::string::npos);
  for (const std::string& k : keys) {
    SCOPED_TRACE(k);
    EXPECT_NE(help.find("\n  " + k + " ", list), std::string::npos);
  }
}

}  // namespace
