/* Whether an answer can be trusted: a search whose candidates the data
 * cannot tell apart is refused (CPU and GPU mode alike), and a fit reports
 * its result table with intervals and quality flags. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

/* The bundled synthetic plate (2-18 GHz, 10 mm, five nodes). */
std::string example(const std::string& name) {
  return read_file(std::string(SLABFIT_SOURCE_DIR) + "/examples/" + name);
}

struct PlateRun {
  TempDir dir;
  /* The plate's parameter file with extra lines appended (a later line
   * replaces an earlier one), on the plate's measured data. */
  RunResult run(const std::string& extra) {
    write_file(dir.file("p.parm"), example("synthetic/plate.parm") + extra);
    write_file(dir.file("s.txt"), example("synthetic/plate_S21.txt"));
    return run_program(dir.path(), {"p.parm", "s.txt"});
  }
};

TEST(Discrimination, EveryCandidateAlikeIsRefusedInBothModes) {
  /* A thickness so large that every model is NaN or the same, a port
   * distance so small that the spreading factor wipes out S21, and losses
   * so large that the slab transmits nothing. */
  const char* const extreme[] = {"d 3.4e38\n", "D 1e-38\n", "eps_imag 1e30 3e38 5 1\nd 100\n"};
  for (const char* mode : {"gpu 0\n", "gpu 1\n"}) {
    for (const char* e : extreme) {
      PlateRun p;
      write_file(p.dir.file("eps_r.out"), "kept\n");
      const RunResult r = p.run(std::string(e) + mode + "table 1\n");
      const std::string what = std::string(e) + mode;
      EXPECT_EQ(r.status, 1) << what;
      /* Refused right after the global search, before its result line. */
      const std::string tail = " \nThe measured data do not distinguish the candidates.\nDone.\n";
      EXPECT_TRUE(r.err.size() > tail.size() &&
                  r.err.compare(r.err.size() - tail.size(), tail.size(), tail) == 0)
          << what << r.err;
      EXPECT_EQ(r.err.find("RMS Error"), std::string::npos) << what;
      EXPECT_EQ(read_file(p.dir.file("eps_r.out")), "kept\n") << what;
      EXPECT_FALSE(file_exists(p.dir.file("eps_r.csv"))) << what;
    }
  }
}

TEST(Discrimination, ALoneCandidateIsStillAnAnswer) {
  /* One candidate has nothing to be distinguished from: the run fits it,
   * as it always has. */
  for (const char* mode : {"gpu 0\n", "gpu 1\n"}) {
    PlateRun p;
    const RunResult r = p.run(std::string("eps_real 4.4 4.4 1 0\neps_imag 0.07 0.07 1 0\n") + mode);
    ASSERT_EQ(r.status, 0) << mode << r.err;
    std::string want;
    for (int k = 0; k < 5; k++) want += eps_out_line(Cplx(4.4f, -0.07f));
    EXPECT_EQ(read_file(p.dir.file("eps_r.out")), want) << mode;
  }
}

}  // namespace
