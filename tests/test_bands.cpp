/* The band tables (interval index ranges and interpolation weights) and the
 * measured-data reader. */
#include <gtest/gtest.h>
#include <math.h>

#include <string>
#include <vector>

#include "platform/gpu_rt.h"
#include "platform/log.h"
#include "platform/mem.h"
#include "input/sim.h"
#include "model/eps_model.h"
#include "test_support.h"

namespace {

sim_def sim;

/* A grid f0..f1 of Nf points and a band sweep; returns the builder's result
 * and its log. */
Bool bands(Real f0, Real f1, Uint Nf, Real b0, Real b1, Uint Nb, std::string* log, Uint is_log = 0) {
  memset(&sim, 0, sizeof(sim));
  sim.f0 = f0;
  sim.f1 = f1;
  sim.Nf = Nf;
  sim.band.start = b0;
  sim.band.stop = b1;
  sim.band.N = Nb;
  sim.band.is_log = is_log;
  log_init(log_info);
  StderrCapture cap;
  const Bool ok = sim_fill_range1(&sim.band) && sim_fill_bands(&sim);
  *log = cap.text();
  return ok;
}

TEST(Bands, WorkedExample) {
  std::string log;
  ASSERT_TRUE(bands(1e9f, 2e9f, 11, 1e9f, 2e9f, 3, &log)) << log;
  EXPECT_EQ(sim.band_fi1[0], 0u);
  EXPECT_EQ(sim.band_fi2[0], 5u);
  EXPECT_EQ(sim.band_fi1[1], 5u);
  EXPECT_EQ(sim.band_fi2[1], 10u);
  const float wl[] = {1, 0.8f, 0.6f, 0.4f, 0.2f, 1, 0.8f, 0.6f, 0.4f, 0.2f, 0};
  for (int fi = 0; fi < 11; fi++) {
    EXPECT_NEAR(sim.band_weight_l[fi], wl[fi], 2e-7) << fi;
    /* The two weights are t and 1 - t, both rounded in single precision. */
    EXPECT_EQ(sim.band_weight_l[fi], 1.0f - sim.band_weight_r[fi]) << fi;
  }
  /* Index 5 sits on the middle node: it holds the right interval's weights. */
  EXPECT_EQ(sim.band_weight_l[5], 1.0f);
  EXPECT_EQ(sim.band_weight_r[5], 0.0f);
  EXPECT_EQ(sim.band_weight_r[10], 1.0f);
}

TEST(Bands, NodeBetweenGridPointsSplitsWithoutSharing) {
  /* A middle node at 1.55e9 (grid position 5.5), which no linear sweep of
   * three nodes from 1e9 to 2e9 gives: set the nodes by hand. */
  memset(&sim, 0, sizeof(sim));
  sim.f0 = 1e9f;
  sim.f1 = 2e9f;
  sim.Nf = 11;
  sim.band.N = 3;
  sim.band.vals[0] = 1e9f;
  sim.band.vals[1] = 1.55e9f;
  sim.band.vals[2] = 2e9f;
  ASSERT_TRUE(sim_fill_bands(&sim));
  EXPECT_EQ(sim.band_fi1[0], 0u);
  EXPECT_EQ(sim.band_fi2[0], 5u);
  EXPECT_EQ(sim.band_fi1[1], 6u);
  EXPECT_EQ(sim.band_fi2[1], 10u);
  EXPECT_NEAR(sim.band_weight_r[5], 0.5 / 0.55, 1e-6);
  EXPECT_NEAR(sim.band_weight_r[6], 0.05 / 0.45, 1e-6);
}

TEST(Bands, IntervalsInsideOneGridStepAreEmptyAndSkipped) {
  std::string log;
  /* 31 nodes over 10 grid steps: positions k/3.  Interval [1/3, 2/3]
   * holds no grid point; its neighbours keep every node supplied. */
  ASSERT_TRUE(bands(1e9f, 2e9f, 11, 1e9f, 2e9f, 31, &log)) << log;
  EXPECT_EQ(sim.band_fi1[1], 1u);
  EXPECT_EQ(sim.band_fi2[1], 0u);
  EXPECT_EQ(sim.band_fi1[0], 0u);
  EXPECT_EQ(sim.band_fi2[0], 0u);
  EXPECT_EQ(sim.band_fi1[2], 1u);
  EXPECT_EQ(sim.band_fi2[2], 1u);
}

TEST(Bands, NodesInsideTheGridLeaveTheEdgesOutside) {
  std::string log;
  ASSERT_TRUE(bands(1e9f, 2e9f, 11, 1.25e9f, 1.75e9f, 2, &log)) << log;
  EXPECT_EQ(sim.band_fi1[0], 3u);
  EXPECT_EQ(sim.band_fi2[0], 7u);
  for (int fi : {0, 1, 2, 8, 9, 10}) {
    EXPECT_EQ(sim.band_weight_l[fi], -1.0f);
    EXPECT_EQ(sim.band_weight_r[fi], -1.0f);
  }
}

TEST(Bands, EndNodesJustOutsideTheGridStillCoverIt) {
  std::string log;
  /* Less than one grid step outward at both ends. */
  ASSERT_TRUE(bands(1e9f, 2e9f, 11, 0.95e9f, 2.05e9f, 2, &log)) << log;
  EXPECT_EQ(sim.band_fi1[0], 0u);
  EXPECT_EQ(sim.band_fi2[0], 10u);
}

TEST(Bands, DownwardGridWithDownwardNodes) {
  std::string log;
  ASSERT_TRUE(bands(2e9f, 1e9f, 11, 2e9f, 1e9f, 3, &log)) << log;
  EXPECT_EQ(sim.band_fi1[0], 0u);
  EXPECT_EQ(sim.band_fi2[0], 5u);
  EXPECT_EQ(sim.band_fi1[1], 5u);
  EXPECT_EQ(sim.band_fi2[1], 10u);
  EXPECT_NEAR(sim.band_weight_r[2], 0.4, 1e-6);
}

struct Refusal {
  const char* what;
  Real f0, f1;
  Uint Nf;
  Real b0, b1;
  Uint Nb;
  const char* log;
};

TEST(Bands, Refusals) {
  const Refusal cases[] = {
      {"first node a grid step below f0", 1e9f, 2e9f, 11, 0.8e9f, 2e9f, 3,
       "Band node 0 (8.000000e+08 Hz) lies outside the measured frequency range.\n"},
      {"last node above f1", 1e9f, 2e9f, 11, 1e9f, 2.5e9f, 4,
       "Band node 3 (2.500000e+09 Hz) lies outside the measured frequency range.\n"},
      {"nodes far below the grid", 1e9f, 2e9f, 11, -5e9f, 2e9f, 3,
       "Band node 0 (-5.000000e+09 Hz) lies outside the measured frequency range.\n"},
      {"nodes in decreasing order over a rising grid", 1e9f, 2e9f, 11, 2e9f, 1e9f, 3,
       "Band node 0 has no measured frequency in its adjacent bands.\n"},
      {"three nodes inside one grid step", 1e9f, 2e9f, 11, 1.01e9f, 1.09e9f, 3,
       "Band node 0 has no measured frequency in its adjacent bands.\n"},
      {"all nodes on one grid point", 1e9f, 2e9f, 11, 1e9f, 1e9f, 3, "Band nodes 0 and 1 coincide.\n"},
      {"all nodes between grid points, same place", 1e9f, 2e9f, 11, 1.05e9f, 1.05e9f, 2,
       "Band node 0 has no measured frequency in its adjacent bands.\n"},
  };
  for (const auto& c : cases) {
    std::string log;
    EXPECT_FALSE(bands(c.f0, c.f1, c.Nf, c.b0, c.b1, c.Nb, &log)) << c.what;
    EXPECT_EQ(log, c.log) << c.what;
  }
}

TEST(Bands, SharedIndexOnAnInnerNodeCountsInBothIntervals) {
  std::string log;
  ASSERT_TRUE(bands(1e9f, 2e9f, 11, 1e9f, 2e9f, 3, &log));
  Uint i1, i2;
  sim_node_window(&sim, 0, &i1, &i2);
  EXPECT_EQ(i1, 0u);
  EXPECT_EQ(i2, 1u);
  sim_node_window(&sim, 1, &i1, &i2);
  EXPECT_EQ(i1, 0u);
  EXPECT_EQ(i2, 2u);
  sim_node_window(&sim, 2, &i1, &i2);
  EXPECT_EQ(i1, 1u);
  EXPECT_EQ(i2, 2u);
}

/* ----------------------------------------------------------- measured data */

struct ReadS {
  std::vector<Cplx> vals;
  bool ok;
  std::string log;
};

ReadS read_S(const std::string& text, Uint Nf, const char* name = "s.txt") {
  TempDir dir;
  write_file(dir.file(name), text);
  static sim_def s;
  memset(&s, 0, sizeof(s));
  s.Nf = Nf;
  log_init(log_info);
  StderrCapture cap;
  Cplx* p = sim_read_S(dir.file(name).c_str(), &s);
  ReadS r;
  r.log = cap.text();
  for (size_t at; (at = r.log.find(dir.path() + "/")) != std::string::npos;)
    r.log.erase(at, dir.path().size() + 1);
  r.ok = p != nullptr;
  if (p) r.vals.assign(p, p + Nf);
  freeHost(p, 0);
  return r;
}

TEST(MeasuredData, LayoutsGiveTheSameBuffer) {
  const std::vector<Cplx> want = {Cplx(0.52f, -0.31f), Cplx(0.48f, -0.35f), Cplx(0.45f, -0.40f),
                                  Cplx(0.41f, -0.44f)};
  /* Pairs beyond the f line's count are not read, but a whole pair more
   * says that the count is likely wrong; a lone number or words are not a
   * pair. */
  const char* more = "Warning: 's.txt' holds more than 4 value pairs; only the first 4 are read (check the f line).\n";
  const struct {
    const char *text, *log;
  } layouts[] = {
      {"0.52 -0.31\n0.48 -0.35\n0.45 -0.40 0.41\n-0.44\n0.39 -0.47\n", more}, /* worked example */
      {"0.52 -0.31\n0.48 -0.35\n0.45 -0.40\n0.41 -0.44\n", ""},             /* exactly 2 Nf numbers */
      {"0.52 -0.31 0.48 -0.35 0.45 -0.40 0.41 -0.44 junk that is never read", ""},
      {"0.52 -0.31\n0.48 -0.35\n0.45 -0.40\n0.41 -0.44\n\n  1e-3\t-2e-3", more},
      {"0.52 -0.31\n0.48 -0.35\n0.45 -0.40\n0.41 -0.44\n0.39\n", ""},
      {"0.52\r\n-0.31\r\n\r\n0.48 -0.35\r\n\t0.45   -0.40\r\n4.1e-1 -440e-3\r\n", ""},
  };
  for (const auto& l : layouts) {
    const ReadS r = read_S(l.text, 4);
    ASSERT_TRUE(r.ok) << l.text << r.log;
    EXPECT_EQ(r.log, l.log) << l.text;
    for (int i = 0; i < 4; i++) EXPECT_EQ(r.vals[i], want[i]) << l.text << i;
  }
}

TEST(MeasuredData, ValuesAreRoundedToSinglePrecision) {
  const ReadS r = read_S("0.1 -1.5e-3\n0.30000000000000004 1e-50\n", 2);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.vals[0].real(), (float)0.1);
  EXPECT_EQ(r.vals[0].imag(), (float)-1.5e-3);
  EXPECT_EQ(r.vals[1].real(), (float)0.30000000000000004);
  EXPECT_EQ(r.vals[1].imag(), 0.0f);
}

TEST(MeasuredData, Refusals) {
  struct {
    const char* what;
    std::string text;
    Uint Nf;
    const char* log;
  } cases[] = {
      {"one number short", "1 2\n3 4\n5\n", 3, "Unable to read 3 S-parameters from 's.txt'.\n"},
      {"empty file", "", 2, "Unable to read 2 S-parameters from 's.txt'.\n"},
      {"header line", "Re Im\n1 2\n", 1, "Unable to read 1 S-parameters from 's.txt'.\n"},
      {"commas", "1,2\n3,4\n", 2, "Unable to read 2 S-parameters from 's.txt'.\n"},
      {"nan", "1 2\nnan 0\n", 2, "S-parameter 1 in 's.txt' is not a finite number.\n"},
      {"inf", "inf 2\n", 1, "S-parameter 0 in 's.txt' is not a finite number.\n"},
      {"too large for single precision", "1 2\n3 1e39\n", 2,
       "S-parameter 1 in 's.txt' is not a finite number.\n"},
      {"binary garbage", std::string("\x01\xff\x00\x7f", 4), 1,
       "Unable to read 1 S-parameters from 's.txt'.\n"},
  };
  for (const auto& c : cases) {
    const ReadS r = read_S(c.text, c.Nf);
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_EQ(r.log, c.log) << c.what;
  }
}

/* Scans side by side: K from the first line, the buffer their mean, the
 * variance of that mean per real component beside it; a line with another
 * count is refused by its number. */
TEST(MeasuredData, RepeatedScansGiveTheirMeanAndScatter) {
  TempDir dir;
  static sim_def s;
  memset(&s, 0, sizeof(s));
  s.Nf = 2;
  log_init(log_info);
  write_file(dir.file("k3"), "\n0.5 -0.3 0.7 -0.1 0.6 -0.2\n\n0.1 0.2 0.1 0.2 0.1 0.2\n9 9\n");
  Uint K = 0;
  double* var = nullptr;
  {
    StderrCapture cap;
    Cplx* p = sim_read_S_scans(dir.file("k3").c_str(), &s, &K, &var);
    ASSERT_NE(p, nullptr) << cap.text();
    /* The line after the grid's is not read; that it is there at all says
     * that the f line's count may be wrong. */
    EXPECT_EQ(cap.text(), "Warning: '" + dir.file("k3") + "' holds more than 2 value pairs; only the first 2 are read (check the f line).\n");
    EXPECT_EQ(K, 3u);
    EXPECT_EQ(p[0], Cplx((float)0.6, (float)-0.2));
    EXPECT_EQ(p[1], Cplx((float)0.1, (float)0.2));
    ASSERT_NE(var, nullptr);
    /* Deviations of 0.1 in both parts for two scans: 0.04 / (2 * 2) / 3. */
    EXPECT_NEAR(var[0], 0.04 / 4 / 3, 1e-15);
    EXPECT_NEAR(var[1], 0.0, 1e-15);
    free(var);
    freeHost(p, 0);
  }
  struct {
    const char* what;
    const char* text;
    const char* log;
  } bad[] = {
      {"a scan short", "1 2 3 4\n5 6\n", "Line 2 of 'f' holds 2 numbers; its first line holds 2 scans (4 numbers).\n"},
      {"a scan more", "1 2 3 4\n\n5 6 7 8 9 0\n", "Line 3 of 'f' holds 6 numbers; its first line holds 2 scans (4 numbers).\n"},
      {"a word", "1 2 3 4\n5 6 x 8\n", "Line 2 of 'f' holds a value that is not a number.\n"},
      {"too few lines", "1 2 3 4\n", "Unable to read 2 S-parameters from 'f'.\n"},
      {"not finite", "1 2 3 4\n5 6 nan 8\n", "S-parameter 1 in 'f' is not a finite number.\n"},
  };
  for (const auto& b : bad) {
    write_file(dir.file("f"), b.text);
    StderrCapture cap;
    EXPECT_EQ(sim_read_S_scans(dir.file("f").c_str(), &s, &K, &var), nullptr) << b.what;
    std::string log = cap.text();
    for (size_t at; (at = log.find(dir.path() + "/")) != std::string::npos;) log.erase(at, dir.path().size() + 1);
    EXPECT_EQ(log, b.log) << b.what;
    EXPECT_EQ(var, nullptr) << b.what;
  }
  /* One pair per line is one scan, read as before, with no scatter. */
  write_file(dir.file("k1"), "1 2\n3 4\n");
  Cplx* p = sim_read_S_scans(dir.file("k1").c_str(), &s, &K, &var);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(K, 1u);
  EXPECT_EQ(var, nullptr);
  EXPECT_EQ(p[1], Cplx(3.0f, 4.0f));
  freeHost(p, 0);
}

TEST(MeasuredData, UnopenableFileAndAllocationFailure) {
  static sim_def s;
  memset(&s, 0, sizeof(s));
  s.Nf = 1;
  log_init(log_info);
  {
    StderrCapture cap;
    EXPECT_EQ(sim_read_S("/nonexistent/50% 'x'.txt", &s), nullptr);
    EXPECT_EQ(cap.text(), "Unable to open S-parameters file '/nonexistent/50% 'x'.txt'.\nReason: No such file or directory.\n");
  }
  TempDir dir;
  write_file(dir.file("s"), "1 2\n");
  for (Bool gpu : {0, 1}) {
    s.use_gpu = gpu;
    mem_fail_nth(1);
    StderrCapture cap;
    EXPECT_EQ(sim_read_S(dir.file("s").c_str(), &s), nullptr);
    /* A CUDA build on a machine without a GPU names the missing device. */
    EXPECT_EQ(cap.text(), gpu && !gpu_device_present() ? "No CUDA device is available.\n"
                                                       : "Unable to allocate space for S-parameters.\n");
    mem_fail_nth(0);
  }
}

}  // namespace
