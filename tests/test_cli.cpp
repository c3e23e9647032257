/* The program's command line: help and version on standard output with
 * status 0 whatever follows them, the usage line unchanged, and nothing on
 * standard output from any run; the help lists every keyword that the
 * parameter reader accepts. */
#include <gtest/gtest.h>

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
  enum Err { kNone, kUsage, kSome };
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
      {{"p.parm", "--help"}, 1, "", kSome}, /* not first: a file name */
      {{"missing.parm", "s.txt"}, 1, "", kSome},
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
