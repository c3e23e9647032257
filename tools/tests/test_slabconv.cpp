/* slabconv and its Touchstone reader: the variants of the format read
 * in-process, the refusals, and the converter end to end, including the
 * round trip from slabsim's spectrum through a Touchstone file and back. */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <complex>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"
#include "tools_support.h"
#include "tds.h"
#include "touchstone.h"

namespace {

typedef std::complex<double> C;
const double kPi = 3.14159265358979323846;

/* Two points of a 2-port whose four entries all differ, so any mix-up of
 * the data order shows.  S_ij of point k. */
C ref_s(int k, int i, int j) { return C(0.1 * i + 0.01 * j + 0.3 * k, -0.05 * j - 0.2 * k + 0.02 * i); }

std::string num(double v) {
  char b[40];
  snprintf(b, sizeof b, "%.12g", v);
  return b;
}

/* The pair of a value in a file format; angles in degrees. */
std::string pair(C v, const std::string& fmt, const char* sep = " ") {
  double a = v.real(), b = v.imag();
  if (fmt != "RI") {
    a = fmt == "DB" ? 20.0 * std::log10(std::abs(v)) : std::abs(v);
    b = std::arg(v) * 180.0 / kPi;
  }
  return num(a) + sep + num(b);
}

struct read_result {
  bool ok;
  ts_def ts;
  std::string err;
};

read_result read_text(const std::string& name, const std::string& text, int ports_hint = 0) {
  TempDir dir;
  write_file(dir.file(name), text);
  read_result r;
  r.ok = ts_read(dir.file(name), ports_hint, &r.ts, &r.err);
  /* Messages name the file as given: strip the temporary directory. */
  const std::string prefix = dir.path() + "/";
  for (size_t p; (p = r.err.find(prefix)) != std::string::npos;) r.err.erase(p, prefix.size());
  return r;
}

}  // namespace

/* Every accepted variant gives the same two points of the same 2-port (or
 * its S11 for 1-ports): units, formats, both versions and data orders,
 * comments, odd spacing, CRLF, values split over lines, noise data,
 * information blocks and triangular matrices. */
TEST(Touchstone, ReadsEveryVariant) {
  const double f[2] = {1.5e9, 2.5e9};
  auto row2 = [&](int k, const std::string& fmt, double unit, bool order_21_12, const char* sep = " ") {
    std::string s = num(f[k] / unit);
    const int ij[4][2] = {{1, 1}, {2, 1}, {1, 2}, {2, 2}};
    const int ji[4][2] = {{1, 1}, {1, 2}, {2, 1}, {2, 2}};
    for (auto& e : order_21_12 ? ij : ji) s += sep + pair(ref_s(k, e[0], e[1]), fmt, sep);
    return s;
  };
  struct Case {
    const char* name;
    const char* file;
    std::string text;
    int ports;
  } cases[] = {
      {"v1 RI GHz", "a.s2p", "# GHz S RI R 50\n" + row2(0, "RI", 1e9, true) + "\n" + row2(1, "RI", 1e9, true) + "\n", 2},
      {"v1 MA Hz, tabs, header comments", "a.S2P",
       "!Vendor,model\n!Freq\tS11\tS21\n# Hz S MA R 50\n" + row2(0, "MA", 1, true, "\t") + "\n" +
           row2(1, "MA", 1, true, "\t") + "\n", 2},
      {"v1 DB MHz, lower case, CRLF, trailing comments, odd spacing", "a.s2p",
       "! db file\r\n#   mhz   s  db   r 75  \r\n\r\n   " + row2(0, "DB", 1e6, true, "   ") + "  ! first\r\n\t" +
           row2(1, "DB", 1e6, true, " \t ") + "\r\n", 2},
      {"v1 with a UTF-8 byte order mark", "a.s2p", "\xEF\xBB\xBF! exported\n# GHz S RI R 50\n" + row2(0, "RI", 1e9, true) + "\n" +
           row2(1, "RI", 1e9, true) + "\n", 2},
      {"v1 kHz, option fields reordered", "a.s2p", "# RI R 50 KHZ S\n" + row2(0, "RI", 1e3, true) + "\n" + row2(1, "RI", 1e3, true) + "\n", 2},
      {"v1 no option line: GHz MA", "a.s2p", row2(0, "MA", 1e9, true) + "\n" + row2(1, "MA", 1e9, true) + "\n", 2},
      {"v1 values split over lines", "a.s2p", [&] {
         std::string t = "# GHz S RI R 50\n";
         for (int k = 0; k < 2; k++) {
           std::istringstream in(row2(k, "RI", 1e9, true));
           std::string w;
           int n = 0;
           while (in >> w) t += w + (++n % 2 ? " " : "\n");
         }
         return t;
       }(), 2},
      {"v1 with noise data after the network data", "a.s2p",
       "# GHz S RI R 50\n" + row2(0, "RI", 1e9, true) + "\n" + row2(1, "RI", 1e9, true) +
           "\n! noise parameters\n1.0 0.8 0.5 45 0.2\n2.0 0.9 0.4 50 0.3\n", 2},
      {"v1 1-port", "a.s1p", "# GHz S RI R 50\n" + num(1.5) + " " + pair(ref_s(0, 1, 1), "RI") + "\n" + num(2.5) + " " +
           pair(ref_s(1, 1, 1), "RI") + "\n", 1},
      {"v1 1-port without .s1p name: 3 numbers a line", "meas.txt", "# GHz S RI R 50\n" + num(1.5) + " " +
           pair(ref_s(0, 1, 1), "RI") + "\n" + num(2.5) + " " + pair(ref_s(1, 1, 1), "RI") + "\n", 1},
      {"v2 21_12", "a.ts",
       "! made by hand\n[Version] 2.0\n# GHz S MA R 50\n[Number of Ports] 2\n[Two-Port Data Order] 21_12\n"
       "[Number of Frequencies] 2\n[Network Data]\n" + row2(0, "MA", 1e9, true) + "\n" + row2(1, "MA", 1e9, true) + "\n[End]\n", 2},
      {"v2 12_21, keywords in other case, [Reference] over two lines, information block, text after [End]", "a.ts",
       "[Version] 2.1\n# Hz S RI\n[number of ports] 2\n[TWO-PORT DATA ORDER] 12_21\n[Reference] 50\n 50\n"
       "[Number of Frequencies] 2\n[Begin Information]\n[Manufacturer] someone\n[End Information]\n"
       "[Network Data]\n" + row2(0, "RI", 1, false) + "\n" + row2(1, "RI", 1, false) +
           "\n[End]\nanything at all\n", 2},
      {"v2 noise data section", "a.ts",
       "[Version] 2.0\n# GHz S DB R 50\n[Number of Ports] 2\n[Two-Port Data Order] 21_12\n"
       "[Number of Frequencies] 2\n[Number of Noise Frequencies] 1\n[Network Data]\n" + row2(0, "DB", 1e9, true) +
           "\n" + row2(1, "DB", 1e9, true) + "\n[Noise Data]\n1.0 0.8 0.5 45 0.2\n[End]\n", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const read_result r = read_text(c.file, c.text);
    ASSERT_TRUE(r.ok) << r.err;
    ASSERT_EQ(r.ts.ports, c.ports);
    ASSERT_EQ(r.ts.points(), 2u);
    for (int k = 0; k < 2; k++) {
      EXPECT_NEAR(r.ts.freq_hz[k], f[k], 1e-3) << k;
      for (int i = 1; i <= c.ports; i++)
        for (int j = 1; j <= c.ports; j++) {
          EXPECT_NEAR(std::abs(r.ts.at(k, i, j) - ref_s(k, i, j)), 0.0, 1e-10) << "S" << i << j << " point " << k;
        }
    }
  }
}

/* Version 2 triangular matrices hold each off-diagonal entry once. */
TEST(Touchstone, TriangularMatrixFormats) {
  const std::string head = "[Version] 2.0\n# GHz S RI R 50\n[Number of Ports] 3\n";
  const read_result lo = read_text("a.ts", head + "[Matrix Format] Lower\n[Network Data]\n"
                                                  "1 0.11 0\n 0.21 0 0.22 0\n 0.31 0 0.32 0 0.33 0\n[End]\n");
  const read_result up = read_text("a.ts", head + "[Matrix Format] Upper\n[Network Data]\n"
                                                  "1 0.11 0 0.21 0 0.31 0\n 0.22 0 0.32 0\n 0.33 0\n[End]\n");
  const read_result full = read_text("a.s3p", "# GHz S RI R 50\n1 0.11 0 0.21 0 0.31 0\n 0.21 0 0.22 0 0.32 0\n"
                                              " 0.31 0 0.32 0 0.33 0\n");
  for (const read_result* r : {&lo, &up, &full}) {
    ASSERT_TRUE(r->ok) << r->err;
    const double want[3][3] = {{0.11, 0.21, 0.31}, {0.21, 0.22, 0.32}, {0.31, 0.32, 0.33}};
    for (int i = 1; i <= 3; i++)
      for (int j = 1; j <= 3; j++) EXPECT_DOUBLE_EQ(r->ts.at(0, i, j).real(), want[i - 1][j - 1]) << i << j;
  }
}

TEST(Touchstone, RefusesWithTheFileAndLine) {
  const std::string ok_row = "1 0.1 0 0.2 0 0.2 0 0.1 0\n";
  struct Case {
    const char* name;
    const char* file;
    std::string text;
    std::string message;
  } cases[] = {
      {"Y-parameters", "a.s2p", "# GHz Y RI R 50\n" + ok_row,
       "Line 1 of 'a.s2p': the file holds Y-parameters; only S-parameters can be converted."},
      {"unknown option", "a.s2p", "# GHz S RI R 50 THz\n" + ok_row, "Line 1 of 'a.s2p': unknown option 'THz'"},
      {"R without value", "a.s2p", "# GHz S RI R\n" + ok_row, "the option line's R needs a positive resistance"},
      {"not a number", "a.s2p", "# GHz S RI R 50\n" + ok_row + "2 0.1 0 0.2 O 0.2 0 0.1 0\n",
       "Line 3 of 'a.s2p': 'O' is not a number."},
      {"decimal comma", "a.s2p", "# GHz S RI R 50\n1 0,1 0 0.2 0 0.2 0 0.1 0\n", "Line 2 of 'a.s2p': '0,1' is not a number."},
      {"ends inside a point", "a.s2p", "# GHz S RI R 50\n" + ok_row + "2 0.1 0 0.2\n",
       "Line 3 of 'a.s2p': the file ends inside the data of frequency 2000000000 Hz (3 of 8 numbers after it)."},
      {"falling frequency (1-port)", "a.s1p", "# GHz S RI R 50\n2 0.1 0\n1 0.1 0\n",
       "Line 3 of 'a.s1p': frequency 1000000000 Hz does not rise above the one before (2000000000 Hz)."},
      {"repeated frequency (v2)", "a.ts",
       "[Version] 2.0\n# GHz S RI\n[Number of Ports] 1\n[Network Data]\n1 0.1 0\n1 0.1 0\n[End]\n",
       "Line 6 of 'a.ts': frequency 1000000000 Hz does not rise"},
      /* Version 1 2-port noise data is marked only by the fall in frequency
       * on a line of 5 numbers; anything else that falls is a fault. */
      {"v1 fall in the middle of a line", "a.s2p", "# GHz S RI R 50\n2 0.1 0 0.2 0 0.2 0 0.1 0 1 0.8 0.5 45 0.2\n",
       "Line 2 of 'a.s2p': frequency 1000000000 Hz does not rise above the one before (2000000000 Hz), and the line "
       "does not start noise data (a line of 5 numbers)."},
      {"v1 network line after a 5-number fall", "a.s2p",
       "# GHz S RI R 50\n2 0.1 0 0.2 0 0.2 0 0.1 0\n1 0.8 0.5 45 0.2\n3 0.1 0 0.2 0 0.2 0 0.1 0\n",
       "Line 4 of 'a.s2p': a noise data line holds 5 numbers (frequency, minimum noise figure, magnitude and angle "
       "of the optimum source reflection, noise resistance), this one 9; the noise data begins at line 3, where the "
       "frequency falls."},
      {"v1 noise frequency falling", "a.s2p", "# GHz S RI R 50\n" + ok_row + "2 " + ok_row.substr(2) +
       "1 0.8 0.5 45 0.2\n0.5 0.8 0.5 45 0.2\n",
       "Line 5 of 'a.s2p': noise frequency 500000000 Hz does not rise above the one before (1000000000 Hz)."},
      {"v1 text in noise data", "a.s2p", "# GHz S RI R 50\n" + ok_row + "2 " + ok_row.substr(2) +
       "1 0.8 0.5 45 n/a\n", "Line 4 of 'a.s2p': 'n/a' is not a number."},
      {"v2 noise line of 3 numbers", "a.ts",
       "[Version] 2.0\n# GHz S RI\n[Number of Ports] 1\n[Network Data]\n1 0.1 0\n[Noise Data]\n1 0.8 0.5\n[End]\n",
       "Line 7 of 'a.ts': a noise data line holds 5 numbers (frequency, minimum noise figure, magnitude and angle "
       "of the optimum source reflection, noise resistance), this one 3."},
      {"no data", "a.s2p", "! only a comment\n# GHz S RI R 50\n", "'a.s2p': the file holds no network data."},
      {"no port count", "meas.dat", "# GHz S RI R 50\n1 0.1 0 0.2 0\n",
       "'meas.dat': cannot tell the number of ports: name the file .s1p, .s2p, ... or give it with --ports."},
      {"option line after data", "a.s2p", ok_row + "# Hz S RI R 50\n",
       "Line 2 of 'a.s2p': the option line comes after data; it must come before it."},
      {"keyword in a v1 file", "a.s2p", "# GHz S RI R 50\n[Number of Ports] 2\n" + ok_row,
       "Line 2 of 'a.s2p': keyword [number of ports] in a version 1 file"},
      {"version 3", "a.ts", "[Version] 3.0\n", "Line 1 of 'a.ts': Touchstone version '3.0' is not supported"},
      {"v2 2-port without data order", "a.ts",
       "[Version] 2.0\n# GHz S RI\n[Number of Ports] 2\n[Network Data]\n" + ok_row + "[End]\n",
       "'a.ts': a version 2 2-port file needs [Two-Port Data Order] (12_21 or 21_12)"},
      {"v2 bad data order", "a.ts", "[Version] 2.0\n[Number of Ports] 2\n[Two-Port Data Order] 12-21\n",
       "Line 3 of 'a.ts': [Two-Port Data Order] must be 12_21 or 21_12."},
      {"v2 count mismatch", "a.ts",
       "[Version] 2.0\n# GHz S RI\n[Number of Ports] 1\n[Number of Frequencies] 3\n[Network Data]\n1 0.1 0\n2 0.1 0\n[End]\n",
       "'a.ts': [Number of Frequencies] says 3, the data holds 2."},
      {"v2 data before [Network Data]", "a.ts", "[Version] 2.0\n# GHz S RI\n[Number of Ports] 1\n1 0.1 0\n",
       "Line 4 of 'a.ts': data outside [Network Data]: '1 0.1 0'."},
      {"v2 without ports", "a.ts", "[Version] 2.0\n# GHz S RI\n[Network Data]\n1 0.1 0\n",
       "Line 3 of 'a.ts': [Network Data] before [Number of Ports]."},
      {"v2 mixed mode", "a.ts", "[Version] 2.0\n[Number of Ports] 4\n[Mixed-Mode Order] D2,3 D1,4 C2,3 C1,4\n",
       "Line 3 of 'a.ts': mixed-mode (balanced) data is not supported."},
      {"missing file", "", "", "cannot open the file."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    read_result r;
    if (*c.file) {
      r = read_text(c.file, c.text);
    } else {
      r.ok = ts_read("/nonexistent/x.s2p", 0, &r.ts, &r.err);
    }
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

TEST(Touchstone, ParameterNames) {
  struct Case {
    const char* text;
    bool ok;
    int i, j;
  } cases[] = {{"S21", true, 2, 1}, {"s12", true, 1, 2}, {" S11 ", true, 1, 1}, {"S10,2", true, 10, 2},
               {"S3_12", true, 3, 12}, {"S2", false, 0, 0}, {"S123", false, 0, 0}, {"Y21", false, 0, 0},
               {"S0 1", false, 0, 0}, {"S01", false, 0, 0}, {"Sab", false, 0, 0}};
  for (const Case& c : cases) {
    int i = 0, j = 0;
    EXPECT_EQ(ts_parse_param(c.text, &i, &j), c.ok) << c.text;
    if (c.ok) EXPECT_EQ(i * 100 + j, c.i * 100 + c.j) << c.text;
  }
}

namespace {

const char kParm[] =
    "d 0.01\n"
    "spread 1\n"
    "D 0.3\n"
    "ord 6\n"
    "eps_real 2 5 31 0\n"
    "eps_imag 0 0.4 9 0\n"
    "f 2e9 12e9 100\n"
    "band 2e9 12e9 3 0\n"
    "iter 3\n";

/* Writes a 2-port Touchstone file of the given S21 (S12 made different, S11
 * and S22 small), in a chosen variant. */
std::string touchstone_of(const std::vector<double>& f, const std::vector<C>& s21, int version,
                          const std::string& fmt, const std::string& unit) {
  const double scale = unit == "Hz" ? 1 : unit == "kHz" ? 1e3 : unit == "MHz" ? 1e6 : 1e9;
  std::string t = "! written by the slabconv test\n";
  if (version == 2)
    t += "[Version] 2.0\n# " + unit + " S " + fmt + " R 50\n[Number of Ports] 2\n[Two-Port Data Order] 12_21\n"
         "[Number of Frequencies] " + std::to_string(f.size()) + "\n[Network Data]\n";
  else
    t += "# " + unit + " S " + fmt + " R 50\n";
  char fbuf[40];
  for (size_t k = 0; k < f.size(); k++) {
    snprintf(fbuf, sizeof fbuf, "%.15g", f[k] / scale);
    const C s11(0.01, 0.02), s12 = s21[k] * 0.5;
    auto p = [&](C v) {
      char b[80];
      if (fmt == "RI") snprintf(b, sizeof b, " %.9e %.9e", v.real(), v.imag());
      else snprintf(b, sizeof b, " %.15e %.15e", fmt == "DB" ? 20 * std::log10(std::abs(v)) : std::abs(v),
                    std::arg(v) * 180 / kPi);
      return std::string(b);
    };
    /* v1: N11 N21 N12 N22; the v2 file says 12_21: N11 N12 N21 N22. */
    t += fbuf + p(s11) + (version == 2 ? p(s12) + p(s21[k]) : p(s21[k]) + p(s12)) + p(s11) + "\n";
  }
  if (version == 2) t += "[End]\n";
  return t;
}

std::vector<double> grid(double f0, double f1, int n) {
  std::vector<double> f(n);
  for (int i = 0; i < n; i++) f[i] = f0 + (f1 - f0) * i / (n - 1);
  return f;
}

}  // namespace

/* slabsim's spectrum written as Touchstone in each format, unit and
 * version, converted back: the same pairs (exactly for RI, which carries the
 * same digits; to the formatting precision for MA and DB), the matching
 * "f " line, and slabfit then finds the permittivity slabsim was given. */
TEST(Slabconv, RoundTripFromSlabsim) {
  TempDir dir;
  write_file(dir.file("p.parm"), kParm);
  write_file(dir.file("known.eps"), "2.5 -0.05\n3.5 -0.15\n3 -0.1\n");
  const RunResult sim = slabsim(dir, {"p.parm", "known.eps"});
  ASSERT_EQ(sim.status, 0) << sim.err;
  const auto pairs = parse_pairs(sim.out);
  std::vector<C> s21;
  for (auto& p : pairs) s21.push_back(C(p.first, p.second));
  const std::vector<double> f = grid(2e9, 12e9, 100);
  struct Case {
    int version;
    const char* fmt;
    const char* unit;
  } cases[] = {{1, "RI", "GHz"}, {1, "MA", "Hz"}, {1, "DB", "MHz"}, {2, "RI", "kHz"}, {2, "DB", "GHz"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("v") + std::to_string(c.version) + " " + c.fmt + " " + c.unit);
    write_file(dir.file("m.s2p"), touchstone_of(f, s21, c.version, c.fmt, c.unit));
    const RunResult r = slabconv(dir, {"m.s2p", "s21.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "f 2000000000 12000000000 100\n");
    EXPECT_EQ(r.err, "");
    const std::string got = read_file(dir.file("s21.txt"));
    if (std::string(c.fmt) == "RI") {
      EXPECT_EQ(got, sim.out);
    } else {
      const auto g = parse_pairs(got);
      ASSERT_EQ(g.size(), pairs.size());
      for (size_t k = 0; k < g.size(); k++) {
        EXPECT_NEAR(g[k].first, pairs[k].first, 1e-9) << k;
        EXPECT_NEAR(g[k].second, pairs[k].second, 1e-9) << k;
      }
    }
    const RunResult fit = run_program(dir.path(), {"p.parm", "s21.txt"});
    ASSERT_EQ(fit.status, 0) << fit.err;
    EXPECT_EQ(read_file(dir.file("eps_r.out")),
              "2.500000e+00 -5.000000e-02\n3.500000e+00 -1.500000e-01\n3.000000e+00 -1.000000e-01\n");
    /* The other transmission on request. */
    const RunResult r12 = slabconv(dir, {"--param", "S12", "m.s2p", "s12.txt"});
    ASSERT_EQ(r12.status, 0) << r12.err;
    const auto g12 = parse_pairs(read_file(dir.file("s12.txt")));
    ASSERT_EQ(g12.size(), pairs.size());
    EXPECT_NEAR(g12[7].first, 0.5 * pairs[7].first, 1e-9);
  }
}

/* A free-space measurement: the thru sees the empty path L, the sample
 * measurement sees L - d of air and the slab; both carry the same fixture
 * response.  Dividing and moving the reference gives the slab's own S21. */
TEST(Slabconv, ThruDivisionMovesTheReferenceToTheSampleFaces) {
  TempDir dir;
  write_file(dir.file("p.parm"), kParm);
  write_file(dir.file("known.eps"), "3 -0.1\n");
  const RunResult sim = slabsim(dir, {"p.parm", "known.eps"});
  ASSERT_EQ(sim.status, 0) << sim.err;
  const auto pairs = parse_pairs(sim.out);
  const std::vector<double> f = grid(2e9, 12e9, 100);
  const double L = 0.3, d = 0.01, c0 = 2.998e8;
  std::vector<C> sample, thru;
  for (size_t k = 0; k < f.size(); k++) {
    const double k0 = 2 * kPi * f[k] / c0;
    const C fixture = std::polar(0.8 - 1e-11 * f[k], 0.3 + 1e-10 * f[k]); /* cables, antennas */
    thru.push_back(fixture * std::polar(1.0, -k0 * L));
    sample.push_back(fixture * std::polar(1.0, -k0 * (L - d)) * C(pairs[k].first, pairs[k].second));
  }
  write_file(dir.file("sample.s2p"), touchstone_of(f, sample, 1, "MA", "GHz"));
  write_file(dir.file("thru.ts"), touchstone_of(f, thru, 2, "RI", "Hz"));
  const RunResult r = slabconv(dir, {"--thru", "thru.ts", "--thickness", "0.01", "sample.s2p", "slab.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "f 2000000000 12000000000 100\n");
  const auto g = parse_pairs(read_file(dir.file("slab.txt")));
  ASSERT_EQ(g.size(), pairs.size());
  for (size_t k = 0; k < g.size(); k++) {
    EXPECT_NEAR(g[k].first, pairs[k].first, 1e-8) << k;
    EXPECT_NEAR(g[k].second, pairs[k].second, 1e-8) << k;
  }
  const RunResult fit = run_program(dir.path(), {"p.parm", "slab.txt"});
  ASSERT_EQ(fit.status, 0) << fit.err;
  EXPECT_EQ(read_file(dir.file("eps_r.out")),
            "3.000000e+00 -1.000000e-01\n3.000000e+00 -1.000000e-01\n3.000000e+00 -1.000000e-01\n");
  /* A thru on another grid cannot be divided by. */
  write_file(dir.file("short.s2p"), touchstone_of(grid(2e9, 12e9, 99), std::vector<C>(99, C(1, 0)), 1, "RI", "GHz"));
  const RunResult bad = slabconv(dir, {"--thru", "short.s2p", "--thickness", "0.01", "sample.s2p", "x.txt"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "'sample.s2p' (100 points) and the thru 'short.s2p' (99 points) are not on the same "
                     "frequency grid.\n");
}

/* A WR-90 guide (fc 6.557 GHz): the empty guide of length L between the
 * calibration planes propagates with k0 n0, n0 = sqrt(1 - (fc/f)^2), and
 * with the sample L - d of it is empty.  --cutoff moves the reference
 * planes with that constant; the slab's S21 made by slabsim with the
 * guided model comes back, and the fit finds its material.  Without
 * --cutoff the free-space shift leaves a phase error of k0 (1 - n0) d. */
TEST(Slabconv, ThruDivisionInAWaveguide) {
  TempDir dir;
  const double fc = 6.557e9, L = 0.15, d = 0.002, c0 = 2.998e8;
  write_file(dir.file("p.parm"),
             "d 0.002\ncutoff 6.557e9\neps_real 4 5.5 31 0\neps_imag 0 0.4 9 0\n"
             "f 8.2e9 12.4e9 43\nband 8.2e9 12.4e9 3 0\niter 2\n");
  write_file(dir.file("known.eps"), "4.9 -0.1\n");
  const RunResult sim = slabsim(dir, {"p.parm", "known.eps"});
  ASSERT_EQ(sim.status, 0) << sim.err;
  const auto pairs = parse_pairs(sim.out);
  const std::vector<double> f = grid(8.2e9, 12.4e9, 43);
  ASSERT_EQ(pairs.size(), f.size());
  std::vector<C> sample, thru;
  for (size_t k = 0; k < f.size(); k++) {
    const double kg = 2 * kPi * f[k] / c0 * std::sqrt(1 - (fc / f[k]) * (fc / f[k]));
    const C fixture = std::polar(0.9, 0.2 + 1e-10 * f[k]); /* adapters, cables */
    thru.push_back(fixture * std::polar(1.0, -kg * L));
    sample.push_back(fixture * std::polar(1.0, -kg * (L - d)) * C(pairs[k].first, pairs[k].second));
  }
  write_file(dir.file("sample.s2p"), touchstone_of(f, sample, 2, "RI", "GHz"));
  write_file(dir.file("thru.s2p"), touchstone_of(f, thru, 2, "RI", "GHz"));
  const RunResult r =
      slabconv(dir, {"--thru", "thru.s2p", "--thickness", "0.002", "--cutoff", "6.557e9", "sample.s2p", "slab.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto g = parse_pairs(read_file(dir.file("slab.txt")));
  ASSERT_EQ(g.size(), pairs.size());
  for (size_t k = 0; k < g.size(); k++) {
    EXPECT_NEAR(g[k].first, pairs[k].first, 1e-8) << k;
    EXPECT_NEAR(g[k].second, pairs[k].second, 1e-8) << k;
  }
  const RunResult fit = run_program(dir.path(), {"p.parm", "slab.txt"});
  ASSERT_EQ(fit.status, 0) << fit.err;
  EXPECT_EQ(read_file(dir.file("eps_r.out")),
            "4.900000e+00 -1.000000e-01\n4.900000e+00 -1.000000e-01\n4.900000e+00 -1.000000e-01\n");
  /* The free-space shift is wrong here by the phase k0 (1 - n0) d. */
  const RunResult tem = slabconv(dir, {"--thru", "thru.s2p", "--thickness", "0.002", "sample.s2p", "tem.txt"});
  ASSERT_EQ(tem.status, 0) << tem.err;
  const auto t = parse_pairs(read_file(dir.file("tem.txt")));
  const double n0 = std::sqrt(1 - (fc / f[0]) * (fc / f[0]));
  const C ratio = C(t[0].first, t[0].second) / C(g[0].first, g[0].second);
  EXPECT_NEAR(std::arg(ratio), -2 * kPi * f[0] / c0 * (1 - n0) * d, 1e-9);
  /* The empty guide does not propagate at or below cut-off. */
  const RunResult below =
      slabconv(dir, {"--thru", "thru.s2p", "--thickness", "0.002", "--cutoff", "9e9", "sample.s2p", "x.txt"});
  EXPECT_EQ(below.status, 1);
  EXPECT_EQ(below.err, "'sample.s2p' has 8200000000 Hz, at or below the cut-off 9000000000 Hz: the empty guide "
                       "does not propagate.\n");
}

/* The bundled WR-90 exports as the walkthrough runs them: converted with
 * the guide's cut-off and fitted with the TE10 model, FR-4 and TPU come out
 * where the waveguide-aware checks of the data put them (FR-4 4.8-5.0, TPU
 * about 2.95), every node inside those bounds and unflagged. */
TEST(Slabconv, BundledWaveguideExamplesFitWithTheTE10Model) {
  const std::string ex = std::string(SLABFIT_SOURCE_DIR) + "/examples/touchstone/";
  const struct {
    const char *sample, *thickness, *parm;
    double lo, hi;
  } cases[] = {{"FR4_d1_82_d2_81_delta_2.S2P", "0.002", "fr4_waveguide.parm", 4.8, 5.0},
               {"TPU_d1_82_d2_81.6_delta_1.4.S2P", "0.0014", "tpu_waveguide.parm", 2.85, 3.1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sample);
    TempDir dir;
    const RunResult r = slabconv(dir, {"--thru", ex + "AIR_d1_0_d2_0_delta_165.S2P", "--thickness", c.thickness,
                                       "--cutoff", "6.557e9", ex + c.sample, "s21.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    const RunResult fit = run_program(dir.path(), {ex + c.parm, "s21.txt"});
    ASSERT_EQ(fit.status, 0) << fit.err;
    std::istringstream table(read_file(dir.file("eps_r.csv")));
    std::string line;
    std::getline(table, line);
    int rows = 0;
    while (std::getline(table, line)) {
      double f, re;
      ASSERT_EQ(sscanf(line.c_str(), "%lf,%lf", &f, &re), 2) << line;
      EXPECT_GE(re, c.lo) << line;
      EXPECT_LE(re, c.hi) << line;
      EXPECT_NE(line.find(",,"), std::string::npos) << line; /* no quality word */
      rows++;
    }
    EXPECT_EQ(rows, 5);
  }
}

/* Uneven grids are refused unless resampling is asked for; resampling
 * follows magnitude and phase, so a pure delay keeps its magnitude between
 * the points. */
TEST(Slabconv, UnevenGridRefusedOrResampled) {
  TempDir dir;
  const double tau = 1.3e-9; /* 39 cm of air: the phase turns 0.33 turn per 0.25 GHz step */
  std::vector<double> f;
  for (double x = 2e9; x <= 6e9 + 1; x += (f.size() % 2 ? 0.3e9 : 0.2e9)) f.push_back(x);
  std::vector<C> s;
  for (double x : f) s.push_back(std::polar(0.9, -2 * kPi * x * tau));
  write_file(dir.file("uneven.s2p"), touchstone_of(f, s, 1, "MA", "GHz"));
  const RunResult refused = slabconv(dir, {"uneven.s2p", "o.txt"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("The frequencies of 'uneven.s2p' are not evenly spaced: point 2 is at 2300000000 Hz, an even grid from 2000000000 to 6000000000 Hz has 2250000000 Hz there."),
            std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("Use --resample N"), std::string::npos);
  EXPECT_FALSE(file_exists(dir.file("o.txt")));

  const RunResult r = slabconv(dir, {"--resample", "81", "uneven.s2p", "o.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "f 2000000000 6000000000 81\n");
  const auto g = parse_pairs(read_file(dir.file("o.txt")));
  ASSERT_EQ(g.size(), 81u);
  for (int i = 0; i < 81; i++) {
    const C v(g[i].first, g[i].second);
    const double x = 2e9 + 4e9 * i / 80.0;
    EXPECT_NEAR(std::abs(v), 0.9, 1e-9) << i;
    /* A linear phase is interpolated exactly. */
    EXPECT_NEAR(std::abs(v - std::polar(0.9, -2 * kPi * x * tau)), 0.0, 1e-6) << i;
  }
  /* Rounded frequencies of an even sweep are not "uneven". */
  std::vector<double> fr = grid(8.2e9, 12.4e9, 1601);
  for (double& x : fr) x = std::round(x / 1e3) * 1e3; /* printed to the kHz */
  write_file(dir.file("even.s2p"), touchstone_of(fr, std::vector<C>(fr.size(), C(0.5, 0.1)), 1, "RI", "Hz"));
  const RunResult even = slabconv(dir, {"even.s2p", "e.txt"});
  EXPECT_EQ(even.status, 0) << even.err;
  EXPECT_EQ(even.out, "f 8200000000 12400000000 1601\n");
}

TEST(Slabconv, HelpAndVersion) {
  expect_help_and_version("slabconv", slabconv,
                          {"--param", "--ports", "--thru", "--thickness", "--cutoff", "--reflection", "--offset1",
                           "--offset2", "--average", "--table", "--resample", "--version", "--thz", "--dark",
                           "--tail-noise", "--snr-band"});
}

TEST(Slabconv, CommandLineAndFileErrors) {
  TempDir dir;
  write_file(dir.file("a.s2p"), touchstone_of(grid(1e9, 2e9, 3), std::vector<C>(3, C(0.5, 0.1)), 1, "RI", "GHz"));
  write_file(dir.file("a.s1p"), "# GHz S RI R 50\n1 0.1 0\n2 0.1 0\n");
  write_file(dir.file("one.s2p"), "# GHz S RI R 50\n1 0.1 0 0.2 0 0.2 0 0.1 0\n");
  const std::string row = " 0.1 0 0.2 0 0.2 0 0.1 0\n";
  write_file(dir.file("repeat.s2p"), "# GHz S RI R 50\n1.0" + row + "1.5" + row + "1.5" + row + "2.0" + row);
  write_file(dir.file("falling.s2p"), "# GHz S RI R 50\n2.0" + row + "1.5" + row + "1.0" + row);
  write_file(dir.file("noise3.s2p"), "# GHz S RI R 50\n1" + row + "2" + row + "1 0.8 0.5 45 0.2\n2 0.9 0.4\n");
  write_file(dir.file("huge_f.s1p"), "# GHz S RI R 50\n1 0.1 0\n1e300 0.1 0\n");
  write_file(dir.file("huge_db.s1p"), "# GHz S DB R 50\n1 -3 0\n2 1e4 0\n");
  ASSERT_EQ(mkfifo(dir.file("fifo.s1p").c_str(), 0644), 0);
  ASSERT_EQ(mkdir(dir.file("adir.s1p").c_str(), 0755), 0);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {"no arguments", {}, 2, "usage: "},
      {"one file", {"a.s2p"}, 2, "usage: "},
      {"unknown option", {"--parm", "S21", "a.s2p", "o.txt"}, 2, "Unknown option '--parm'."},
      {"bad parameter name", {"--param", "T21", "a.s2p", "o.txt"}, 2, "Parameter 'T21' is not an S-parameter name"},
      {"thru without thickness", {"--thru", "a.s2p", "a.s2p", "o.txt"}, 2, "--thru needs the sample thickness"},
      {"thickness without thru", {"--thickness", "0.01", "a.s2p", "o.txt"}, 2, "--thickness is used with --thru only."},
      {"negative thickness", {"--thru", "a.s2p", "--thickness", "-1", "a.s2p", "o.txt"}, 2, "Thickness '-1'"},
      {"cutoff without thru", {"--cutoff", "6.5e9", "a.s2p", "o.txt"}, 2, "--cutoff is used with --thru only."},
      {"negative cutoff", {"--thru", "a.s2p", "--thickness", "0.01", "--cutoff", "-1", "a.s2p", "o.txt"}, 2,
       "Cut-off '-1' is not a frequency in Hz of 0 or more."},
      {"cutoff nan", {"--thru", "a.s2p", "--thickness", "0.01", "--cutoff", "nan", "a.s2p", "o.txt"}, 2,
       "Cut-off 'nan'"},
      {"resample of 1", {"--resample", "1", "a.s2p", "o.txt"}, 2, "Option --resample needs a whole number from 2"},
      {"missing file", {"nothere.s2p", "o.txt"}, 1, "'nothere.s2p': cannot open the file.\nReason: No such file or directory.\n"},
      {"1-port has no S21", {"a.s1p", "o.txt"}, 1, "'a.s1p' is a 1-port file: it has no S21 (use --param S11).\n"},
      {"no S31 in a 2-port", {"--param", "S31", "a.s2p", "o.txt"}, 1, "'a.s2p' is a 2-port file: it has no S31.\n"},
      {"one point", {"one.s2p", "o.txt"}, 1, "'one.s2p' holds 1 frequency; the fit needs at least 2.\n"},
      {"repeated frequency", {"repeat.s2p", "o.txt"}, 1,
       "Line 4 of 'repeat.s2p': frequency 1500000000 Hz does not rise above the one before (1500000000 Hz).\n"},
      {"falling frequencies", {"falling.s2p", "o.txt"}, 1,
       "Line 3 of 'falling.s2p': frequency 1500000000 Hz does not rise above the one before (2000000000 Hz), and "
       "the line does not start noise data (a line of 5 numbers).\n"},
      {"noise line of 3 numbers", {"noise3.s2p", "o.txt"}, 1,
       "Line 5 of 'noise3.s2p': a noise data line holds 5 numbers (frequency, minimum noise figure, magnitude and "
       "angle of the optimum source reflection, noise resistance), this one 3; the noise data begins at line 4, "
       "where the frequency falls.\n"},
      {"unwritable output", {"a.s2p", "no/such/dir/o.txt"}, 1, "Unable to create output file 'no/such/dir/o.txt'.\n"},
      /* Numbers that overflow the conversion to hertz or to a value. */
      {"frequency beyond a double", {"huge_f.s1p", "o.txt"}, 1,
       "Line 3 of 'huge_f.s1p': frequency '1e300' is not a finite number of hertz.\n"},
      {"magnitude beyond a double", {"huge_db.s1p", "o.txt"}, 1,
       "Line 3 of 'huge_db.s1p': the value '1e4 0' at 2000000000 Hz is not a finite number.\n"},
      /* Files that are not exports: endless, a pipe without a writer, a
       * directory. */
      {"endless file", {"--ports", "1", "/dev/zero", "o.txt"}, 1, "'/dev/zero': the file is larger than 256 MiB.\n"},
      {"pipe without a writer", {"fifo.s1p", "o.txt"}, 1, "'fifo.s1p': the file holds no network data.\n"},
      {"directory", {"adir.s1p", "o.txt"}, 1, "'adir.s1p': cannot open the file.\nReason: Is a directory.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = slabconv(dir, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(file_exists(dir.file("o.txt")));
  }
  const RunResult s11 = slabconv(dir, {"--param", "s11", "a.s1p", "o.txt"});
  EXPECT_EQ(s11.status, 0) << s11.err;
  EXPECT_EQ(read_file(dir.file("o.txt")), "1.000000000e-01 0.000000000e+00\n1.000000000e-01 0.000000000e+00\n");
}

/* A version 1 2-port file with its noise data: the network data alone is
 * converted and the noise lines are left out. */
TEST(Slabconv, NoiseDataAfterTheNetworkData) {
  TempDir dir;
  write_file(dir.file("lna.s2p"), "# GHz S RI R 50\n1 0.1 0 0.2 0.05 0.2 0 0.1 0\n1.5 0.1 0 0.3 -0.1 0.2 0 0.1 0\n"
                                  "2 0.1 0 0.4 0.2 0.2 0 0.1 0\n! noise parameters\n0.5 0.8 0.5 45 0.2\n"
                                  "1 0.9 0.4 50 0.3\n");
  const RunResult r = slabconv(dir, {"lna.s2p", "o.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "f 1000000000 2000000000 3\n");
  EXPECT_EQ(read_file(dir.file("o.txt")),
            "2.000000000e-01 5.000000000e-02\n3.000000000e-01 -1.000000000e-01\n4.000000000e-01 2.000000000e-01\n");
}

/* The bundled analyser export (E5071C, Touchstone 1, Hz, MA, tabs, 1601
 * points) and its empty-fixture file convert as a user would run them. */
TEST(Slabconv, BundledAnalyserExport) {
  const std::string ex = std::string(SLABFIT_SOURCE_DIR) + "/examples/touchstone/";
  TempDir dir;
  const RunResult r = slabconv(dir, {"--thru", ex + "AIR_d1_0_d2_0_delta_165.S2P", "--thickness", "0.002",
                                     ex + "FR4_d1_82_d2_81_delta_2.S2P", "s21.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "f 8200000000 12400000000 1601\n");
  const auto g = parse_pairs(read_file(dir.file("s21.txt")));
  ASSERT_EQ(g.size(), 1601u);
  /* A 2 mm plate of a lossy dielectric: transmission below 1, well above 0. */
  for (const auto& p : g) {
    const double m = std::hypot(p.first, p.second);
    EXPECT_GT(m, 0.3);
    EXPECT_LT(m, 1.05);
  }
  /* The first point by hand from the two files' first lines: S21 of the
   * sample 0.6790138 at 61.62174 deg, of the empty fixture 0.9956501 at
   * 107.2215 deg, and the reference moved by 2 mm at 8.2 GHz. */
  const C want = std::polar(0.6790138 / 0.9956501, (61.62174 - 107.2215) * kPi / 180) *
                 std::polar(1.0, -2 * kPi * 8.2e9 * 0.002 / 2.998e8);
  EXPECT_NEAR(g[0].first, want.real(), 1e-8);
  EXPECT_NEAR(g[0].second, want.imag(), 1e-8);
}

/* ---- Terahertz time-domain traces (--tds) ---- */

namespace {

/* A single-cycle pulse, the derivative of a Gaussian of width w. */
double pulse(double t, double w) { return (t / w) * std::exp(-(t / w) * (t / w)); }

/* A trace file: n points from t0 with step dt (seconds), written in the
 * unit's numbers (1 unit = sec seconds), the field a pulse delayed by tau
 * and scaled by a, plus a constant offset the baseline must take out. */
std::string trace_text(double t0, double dt, int n, double sec, double tau, double a, double offset,
                       std::vector<double>* t, std::vector<double>* e) {
  std::string s = "# delay, field, third column\nTime\tField\n";
  t->clear();
  e->clear();
  for (int i = 0; i < n; i++) {
    const double ti = t0 + dt * i;
    const double v = offset + a * pulse(ti - tau, 0.25e-12);
    char b[100];
    snprintf(b, sizeof b, "%.15g\t%.15g\t1\n", ti / sec, v);
    s += b;
    t->push_back((double)std::strtod(b, nullptr) * sec);
    e->push_back(v);
  }
  return s;
}

/* The spectrum of the samples, transformed directly at one frequency
 * (baseline: mean of the first k points). */
C direct_dft(const std::vector<double>& t, const std::vector<double>& e, size_t k, double f) {
  double mean = 0;
  for (size_t i = 0; i < k; i++) mean += e[i];
  mean /= (double)k;
  C s = 0;
  for (size_t i = 0; i < t.size(); i++) s += (e[i] - mean) * std::polar(1.0, -2 * kPi * f * t[i]);
  return s;
}

}  // namespace

/* The radix-2 transform against a direct DFT, on lengths 1 to 1024. */
TEST(Tds, FftMatchesADirectDft) {
  for (size_t n : {1u, 2u, 8u, 64u, 1024u}) {
    std::vector<C> x(n);
    for (size_t i = 0; i < n; i++) x[i] = C(std::sin(0.7 * i * i + 1), std::cos(1.3 * i) * 0.5);
    std::vector<C> y = x;
    tds_fft(&y);
    for (size_t k = 0; k < n; k++) {
      C want = 0;
      for (size_t i = 0; i < n; i++) want += x[i] * std::polar(1.0, -2 * kPi * (double)((i * k) % n) / (double)n);
      EXPECT_NEAR(std::abs(y[k] - want), 0.0, 1e-11 * (double)n) << n << " " << k;
    }
  }
}

/* A reference pulse and a delayed, scaled copy through the sample, in every
 * time unit, starting at different delays and with different lengths and
 * offsets: the tool gives back the known transfer function a exp(-j2 pi f tau)
 * (with --thickness times exp(-j2 pi f d/c0)), matches a direct transform of
 * the same samples, chooses the FFT grid of the padded length and, by
 * default, exactly the band within 40 dB of the reference's peak. */
TEST(Slabconv, TdsGivesTheTransferFunctionBack) {
  const double c = 299792458.0;
  struct Case {
    const char* unit;
    double sec;       /* seconds per unit */
    double t0r, t0s;  /* first times, s */
    int nr, ns;
    double thickness; /* < 0: none */
    const char* band; /* "" default, else --fmin/--fmax values */
  } cases[] = {
      {"ps", 1e-12, -4e-12, -1e-12, 400, 300, -1, ""},
      {"s", 1, 0, 2.5e-12, 300, 300, 0.5e-3, ""},
      {"um", 2e-6 / c, -3e-12, 1e-12, 350, 420, -1, "2e11 1.5e12"},
      {"mm", 2e-3 / c, -0.5e-12, -2e-12, 256, 600, 1e-3, ""},
  };
  const double dt = 0.04e-12, tau_r = 2e-12, delay = 3.3e-12, a = 0.6;
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.unit);
    TempDir dir;
    std::vector<double> tr, er, ts, es;
    write_file(dir.file("ref.txt"), trace_text(cs.t0r, dt, cs.nr, cs.sec, tau_r, 1.0, 0.02, &tr, &er));
    write_file(dir.file("sam.txt"), trace_text(cs.t0s, dt, cs.ns, cs.sec, tau_r + delay, a, -0.01, &ts, &es));
    std::vector<std::string> args = {"--tds", "ref.txt", "sam.txt"};
    if (std::string(cs.unit) != "ps") args.insert(args.end(), {"--time-unit", cs.unit});
    if (cs.thickness >= 0) args.insert(args.end(), {"--thickness", num(cs.thickness)});
    double fmin = -1, fmax = -1;
    if (*cs.band) {
      sscanf(cs.band, "%lf %lf", &fmin, &fmax);
      args.insert(args.end(), {"--fmin", num(fmin), "--fmax", num(fmax)});
    }
    args.push_back("h.txt");
    const RunResult r = slabconv(dir, args);
    ASSERT_EQ(r.status, 0) << r.err;
    double f0, f1;
    int n;
    ASSERT_EQ(sscanf(r.out.c_str(), "f %lf %lf %d", &f0, &f1, &n), 3) << r.out;
    const auto h = parse_pairs(read_file(dir.file("h.txt")));
    ASSERT_EQ((int)h.size(), n);
    size_t len = 1;
    while (len < 4 * (size_t)std::max(cs.nr, cs.ns)) len <<= 1;
    const double mean_dt_r = (tr.back() - tr.front()) / (cs.nr - 1);
    const double df = 1.0 / ((double)len * mean_dt_r);
    const long k0 = std::lround(f0 / df), k1 = std::lround(f1 / df);
    EXPECT_NEAR(f0, k0 * df, 1e-6 * df);
    EXPECT_NEAR(f1, k1 * df, 1e-6 * df);
    ASSERT_EQ(k1 - k0 + 1, n);
    const size_t kr = std::max<size_t>(5, cs.nr / 100), ks = std::max<size_t>(5, cs.ns / 100);
    if (*cs.band) {
      EXPECT_GE(f0, fmin);
      EXPECT_LT(f0 - df, fmin);
      EXPECT_LE(f1, fmax);
      EXPECT_GT(f1 + df, fmax);
    } else {
      double peak = 0;
      for (long k = 1; k <= (long)len / 2; k++) peak = std::max(peak, std::abs(direct_dft(tr, er, kr, k * df)));
      EXPECT_GE(std::abs(direct_dft(tr, er, kr, k0 * df)), 0.01 * peak);
      EXPECT_GE(std::abs(direct_dft(tr, er, kr, k1 * df)), 0.01 * peak);
      if (k0 > 1) EXPECT_LT(std::abs(direct_dft(tr, er, kr, (k0 - 1) * df)), 0.01 * peak);
      EXPECT_LT(std::abs(direct_dft(tr, er, kr, (k1 + 1) * df)), 0.01 * peak);
    }
    for (long k = k0; k <= k1; k++) {
      const double f = k * df;
      const C air = cs.thickness >= 0 ? std::polar(1.0, -2 * kPi * f * cs.thickness / 2.998e8) : C(1, 0);
      const C got(h[k - k0].first, h[k - k0].second);
      const C direct = direct_dft(ts, es, ks, f) / direct_dft(tr, er, kr, f) * air;
      const C known = a * std::polar(1.0, -2 * kPi * f * delay) * air;
      EXPECT_NEAR(std::abs(got - direct), 0.0, 1e-8) << f;
      EXPECT_NEAR(std::abs(got - known), 0.0, 1e-5) << f;
    }
  }
}

/* What the trace import refuses: with the file and line where there is one
 * (status 1), and options that do not go together (status 2). */
TEST(Slabconv, TdsRefusals) {
  TempDir dir;
  std::vector<double> t, e;
  write_file(dir.file("ref.txt"), trace_text(0, 0.05e-12, 200, 1e-12, 3e-12, 1, 0, &t, &e));
  write_file(dir.file("falls.txt"), "# t E\n0 0\n0.05 1\n0.1 0\n0.08 1\n");
  write_file(dir.file("uneven.txt"), "0 0\n0.05 1\n0.1 0\n0.1501 1\n0.2 0\n");
  write_file(dir.file("onecol.txt"), "0 0\n0.05\n");
  write_file(dir.file("step.txt"), trace_text(0, 0.0501e-12, 200, 1e-12, 3e-12, 1, 0, &t, &e));
  write_file(dir.file("flat.txt"), "0 0\n0.05 0\n0.1 0\n0.15 0\n0.2 0\n0.25 0\n0.3 0\n");
  write_file(dir.file("short.txt"), "0 0\n0.05 1\n0.1 0\n");
  /* Numbers that are not finite, or become so on the way to a spectrum:
   * an "inf" time (after a header word that only looks like one), times
   * further apart than a double holds, times in ps scaled by 1e-300 (the
   * frequency step 1/(N dt) overflows), a reference field in the denormal
   * range (the spectrum is not zero, but nothing divides by it). */
  write_file(dir.file("inf.txt"), "Info 1\n" + read_file(dir.file("ref.txt")) + "inf 0\n");
  write_file(dir.file("nan.txt"), "0 0\nNaN 1\n0.1 0\n");
  write_file(dir.file("apart.txt"), "-1e308 0\n1e308 1\n");
  write_file(dir.file("span.txt"), "-1.5e308 0\n0 1\n1.5e308 0\n");
  std::string tiny, faint;
  for (int i = 0; i < 200; i++) {
    tiny += num(0.05e-300 * i) + " " + num(pulse(0.05e-12 * i - 3e-12, 0.25e-12)) + "\n";
    faint += num(0.05 * i) + " " + num(1e-310 * pulse(0.05e-12 * i - 3e-12, 0.25e-12)) + "\n";
  }
  write_file(dir.file("tiny.txt"), tiny);
  write_file(dir.file("faint.txt"), faint);
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0644), 0);
  ASSERT_EQ(mkdir(dir.file("adir").c_str(), 0755), 0);
  /* One point more than a trace may hold (its transform would need
   * gigabytes): 4194305 rising times, 40 MB. */
  std::string many;
  many.reserve(48u << 20);
  for (int i = 0; i <= (1 << 22); i++) many += std::to_string(i) + " 0\n";
  write_file(dir.file("many.txt"), many);
  many.clear();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err; /* the message; for status 2 its first line */
  } cases[] = {
      {{"--tds", "inf.txt", "ref.txt", "o"}, 1,
       "The trace line 204 of 'inf.txt' does not start with two finite numbers (the time and the field).\n"},
      {{"--tds", "ref.txt", "nan.txt", "o"}, 1,
       "The trace line 2 of 'nan.txt' does not start with two finite numbers (the time and the field).\n"},
      {{"--tds", "apart.txt", "ref.txt", "--time-unit", "s", "o"}, 1,
       "The time step of the trace is not a finite number at line 2 of 'apart.txt'.\n"},
      {{"--tds", "span.txt", "ref.txt", "--time-unit", "s", "o"}, 1,
       "The times of 'span.txt' span more than a number holds.\n"},
      {{"--tds", "tiny.txt", "tiny.txt", "o"}, 1,
       "The time step of 'tiny.txt' (5e-314 s) is too small for a frequency grid (check --time-unit).\n"},
      {{"--tds", "faint.txt", "ref.txt", "o"}, 1,
       "The transfer function of 'ref.txt' over 'faint.txt' is not a finite number at 1.953125e+10 Hz.\n"},
      /* A band beyond the grid: its index fits no integer. */
      {{"--tds", "ref.txt", "ref.txt", "--fmin", "1e30", "o"}, 1,
       "The band 1e+30 to 1e+13 Hz holds fewer than 2 frequencies of the FFT grid (step 1.95312e+10 Hz, up "
       "to 1e+13 Hz).\n"},
      /* Files that are not traces: an endless one, a pipe without a writer
       * (empty, not a hang), a directory. */
      {{"--tds", "/dev/zero", "ref.txt", "o"}, 1, "The trace file '/dev/zero' is larger than 256 MiB.\n"},
      {{"--tds", "ref.txt", "many.txt", "o"}, 1, "The trace file 'many.txt' holds more than 4194304 points.\n"},
      {{"--tds", "ref.txt", "fifo", "o"}, 1, "The trace file 'fifo' holds 0 points; a trace needs at least 2.\n"},
      {{"--tds", "adir", "ref.txt", "o"}, 1, "Unable to open the trace file 'adir'.\nReason: Is a directory.\n"},
      {{"--tds", "ref.txt", "falls.txt", "o"}, 1, "The times of the trace do not rise at line 5 of 'falls.txt'.\n"},
      {{"--tds", "uneven.txt", "ref.txt", "o"}, 1,
       "The time step of the trace is not uniform at line 4 of 'uneven.txt': 5.01e-14 s against the mean step "
       "5e-14 s (0.1 % allowed).\n"},
      {{"--tds", "ref.txt", "onecol.txt", "o"}, 1,
       "The trace line 2 of 'onecol.txt' does not start with two finite numbers (the time and the field).\n"},
      {{"--tds", "ref.txt", "step.txt", "o"}, 1,
       "The traces have different time steps: 5e-14 s in 'ref.txt', 5.01e-14 s in 'step.txt' (0.1 % allowed).\n"},
      {{"--tds", "ref.txt", "ref.txt", "--fmin", "1e12", "--fmax", "1.01e12", "o"}, 1,
       "The band 1e+12 to 1.01e+12 Hz holds fewer than 2 frequencies of the FFT grid (step 1.95312e+10 Hz, up "
       "to 1e+13 Hz).\n"},
      {{"--tds", "ref.txt", "ref.txt", "--baseline", "201", "o"}, 1,
       "The baseline of 201 points is longer than the trace 'ref.txt' (200 points).\n"},
      {{"--tds", "short.txt", "short.txt", "o"}, 1,
       "The baseline of 5 points is longer than the trace 'short.txt' (3 points).\n"},
      {{"--tds", "flat.txt", "flat.txt", "--baseline", "1", "o"}, 1,
       "The reference spectrum of 'flat.txt' is zero at 6.25e+11 Hz: nothing to divide by.\n"},
      {{"--tds", "ref.txt", "missing.txt", "o"}, 1, "Unable to open the trace file 'missing.txt'.\nReason: No such file or directory.\n"},
      {{"--tds", "ref.txt", "ref.txt", "--time-unit", "fs", "o"}, 2, "Time unit 'fs' is not one of ps, s, um, mm.\n"},
      {{"--tds", "ref.txt", "ref.txt", "--thru", "x", "o"}, 2,
       "--tds takes none of --param, --ports, --thru, --resample.\n"},
      {{"--fmin", "1e9", "a.s2p", "o"}, 2, "--time-unit, --fmin, --fmax and --baseline are used with --tds only.\n"},
      {{"--tds", "ref.txt", "ref.txt", "--fmin", "2e12", "--fmax", "1e12", "o"}, 2, "--fmax must lie above --fmin.\n"},
      {{"--tds", "ref.txt", "ref.txt"}, 2, "usage:"},
      /* A window must hold 2 points of each trace (0 to 9.95 ps). */
      {{"--tds", "ref.txt", "ref.txt", "--window", "20", "30", "o"}, 1,
       "The window 20 to 30 ps holds 0 points of the trace 'ref.txt' (0 to 9.95 ps); it needs at least 2.\n"},
      {{"--tds", "ref.txt", "ref.txt", "--window", "-5", "0.04", "o"}, 1,
       "The window -5 to 0.04 ps holds 1 point of the trace 'ref.txt' (0 to 9.95 ps); it needs at least 2.\n"},
      {{"--tds", "ref.txt", "ref.txt", "--window", "3", "2", "o"}, 2,
       "Option --window needs two times T0 < T1 in the traces' unit ('3', '2').\n"},
      {{"--tds", "ref.txt", "ref.txt", "o", "--window", "3"}, 2, "Option --window needs two times (T0 T1).\n"},
      {{"--echoes", "a.s2p", "o"}, 2, "--window and --echoes are used with --tds only.\n"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.args[2]);
    const RunResult r = slabconv(dir, cs.args);
    EXPECT_EQ(r.status, cs.status);
    EXPECT_EQ(r.out, "");
    if (cs.status == 1) EXPECT_EQ(r.err, cs.err);
    else EXPECT_EQ(r.err.substr(0, cs.err.size()), cs.err);
  }
  EXPECT_FALSE(file_exists(dir.file("o")));
}

namespace {

/* A sample trace of main pulse and echoes: amplitude a at tau, then
 * echoes of b^m at tau + m te, on the reference pulse's shape; plus a
 * late reflection of amplitude late at t_late (0: none). */
std::string echo_trace(double t0, double dt, int n, double sec, double tau, double a, double te, double b,
                       double late, double t_late) {
  std::string s = "time\tfield\n";
  for (int i = 0; i < n; i++) {
    const double ti = t0 + dt * i;
    double v = a * pulse(ti - tau, 0.25e-12);
    for (int m = 1; m < 6; m++) v += a * std::pow(b, m) * pulse(ti - tau - m * te, 0.25e-12);
    if (late != 0) v += late * pulse(ti - t_late, 0.25e-12);
    s += num(ti / sec) + "\t" + num(v) + "\n";
  }
  return s;
}

/* The pair's values, read back. */
std::vector<C> pair_values(const std::string& path) {
  std::vector<C> v;
  for (const auto& p : parse_pairs(read_file(path))) v.emplace_back(p.first, p.second);
  return v;
}

}  // namespace

/* A window ending between the slab's pulses and a late reflection gives
 * the transfer function of the traces without that reflection (in the
 * traces' own unit), and without the window the reflection is there. */
TEST(Slabconv, TdsWindowCutsALateReflection) {
  const double c = 299792458.0;
  struct Case {
    const char* unit;
    double sec;
    const char* t0;
    const char* t1;
  } cases[] = {{"ps", 1e-12, "1", "16"}, {"um", 2e-6 / c, "149.9", "2398.3"}};
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.unit);
    TempDir dir;
    const double dt = 0.04e-12;
    std::vector<double> t, e;
    write_file(dir.file("ref.txt"), trace_text(0, dt, 600, cs.sec, 3e-12, 1, 0, &t, &e));
    write_file(dir.file("clean.txt"), echo_trace(0, dt, 600, cs.sec, 6e-12, 0.7, 7e-12, 0.3, 0, 0));
    write_file(dir.file("late.txt"), echo_trace(0, dt, 600, cs.sec, 6e-12, 0.7, 7e-12, 0.3, 0.5, 19e-12));
    const std::vector<std::string> band = {"--time-unit", cs.unit, "--fmin", "0.2e12", "--fmax", "1.5e12"};
    auto convert = [&](const std::string& sample, bool window, const std::string& out) {
      std::vector<std::string> args = {"--tds", "ref.txt", sample};
      args.insert(args.end(), band.begin(), band.end());
      if (window) args.insert(args.end(), {"--window", cs.t0, cs.t1});
      args.push_back(out);
      const RunResult r = slabconv(dir, args);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      return pair_values(dir.file(out));
    };
    const std::vector<C> clean = convert("clean.txt", true, "clean.h"), cut = convert("late.txt", true, "cut.h"),
                         whole = convert("late.txt", false, "whole.h");
    ASSERT_EQ(cut.size(), clean.size());
    ASSERT_EQ(whole.size(), clean.size());
    double worst = 0, change = 0;
    for (size_t k = 0; k < clean.size(); k++) {
      worst = std::max(worst, std::abs(cut[k] - clean[k]));
      change = std::max(change, std::abs(whole[k] - clean[k]));
    }
    EXPECT_LT(worst, 1e-9);
    EXPECT_GT(change, 0.3);
  }
}

/* A sample pulse that arrives before the reference's is told (the run
 * goes on): the files swapped, or both traces on a negated delay axis
 * (read rising, they run backwards).  A right pair, and one whose delay
 * is below a sample, say nothing. */
TEST(Slabconv, TdsPulseBeforeTheReference) {
  TempDir dir;
  const double dt = 0.05e-12;
  std::vector<double> t, e;
  write_file(dir.file("ref.txt"), trace_text(0, dt, 400, 1e-12, 4e-12, 1, 0, &t, &e));
  write_file(dir.file("sam.txt"), echo_trace(0, dt, 400, 1e-12, 7.5e-12, 0.7, 8e-12, 0.3, 0, 0));
  write_file(dir.file("thin.txt"), trace_text(0, dt, 400, 1e-12, 3.98e-12, 0.9, 0, &t, &e));
  /* The negated axis: t -> -t, the lines then reversed so the times rise. */
  for (const char* name : {"ref.txt", "sam.txt"}) {
    std::istringstream in(read_file(dir.file(name)));
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) {
      double ti, v;
      if (sscanf(l.c_str(), "%lf %lf", &ti, &v) == 2) lines.push_back(num(-ti) + "\t" + num(v) + "\n");
    }
    std::string text;
    for (size_t i = lines.size(); i-- > 0;) text += lines[i];
    write_file(dir.file(std::string("neg_") + name), text);
  }
  const std::string cause = " ps before the reference's ('%s'), which no slab can do: swapped reference and "
                            "sample, or a negated delay axis?\n";
  struct Case {
    const char* ref;
    const char* sam;
    const char* more; /* a further sample trace, "" none */
    const char* err;  /* the warning's start, "" none */
  } cases[] = {
      {"ref.txt", "sam.txt", "", ""},
      {"ref.txt", "thin.txt", "", ""},
      {"sam.txt", "ref.txt", "", "Warning: the pulse of 'ref.txt' arrives 3.5"},
      {"neg_ref.txt", "neg_sam.txt", "", "Warning: the pulse of 'neg_sam.txt' arrives 3.5"},
      /* Of repeated scans, the one that is wrong is named. */
      {"neg_ref.txt", "neg_ref.txt", "neg_sam.txt", "Warning: the pulse of 'neg_sam.txt' arrives 3.5"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(std::string(cs.sam) + " " + cs.more);
    std::vector<std::string> args = {"--tds", cs.ref, cs.sam};
    if (*cs.more) args.push_back(cs.more);
    args.push_back("h.txt");
    const RunResult r = slabconv(dir, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.substr(0, 2), "f ");
    if (!*cs.err) {
      EXPECT_EQ(r.err, "");
      continue;
    }
    char tail[300];
    snprintf(tail, sizeof tail, cause.c_str(), cs.ref);
    EXPECT_EQ(r.err.substr(0, strlen(cs.err)), cs.err);
    EXPECT_NE(r.err.find(tail), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
  }
}

/* --echoes: the main delay (n - 1) d / c0 and the echo spacing 2 n d / c0
 * of traces from a known slab give n and d back within the stated bound,
 * at steps that put the pulses on and between samples; a late reflection
 * stronger than the echo does not take its place; a trace without echoes
 * gets no estimate, and the pair file is written in every case. */
TEST(Slabconv, TdsEchoTiming) {
  const double c0 = 2.998e8;
  struct Case {
    double n, d, dt;
    double late; /* a late reflection's amplitude, 0 none */
    bool echo;
  } cases[] = {
      {3.42, 500e-6, 0.05e-12, 0, true},
      {1.95, 1.237e-3, 0.0333e-12, 0, true},
      {3.42, 381.3e-6, 0.047e-12, 0.6, true},
      {3.42, 500e-6, 0.05e-12, 0, false},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(std::to_string(cs.d) + (cs.echo ? "" : " without echoes"));
    TempDir dir;
    const double tau = 3e-12 + (cs.n - 1) * cs.d / c0, te = 2 * cs.n * cs.d / c0;
    const double r = (cs.n - 1) / (cs.n + 1), t12 = 4 * cs.n / ((cs.n + 1) * (cs.n + 1));
    const int points = (int)(60e-12 / cs.dt);
    std::vector<double> t, e;
    write_file(dir.file("ref.txt"), trace_text(0, cs.dt, points, 1e-12, 3e-12, 1, 0, &t, &e));
    write_file(dir.file("sam.txt"), echo_trace(0, cs.dt, points, 1e-12, tau, t12, te, cs.echo ? r * r : 0,
                                               cs.late, tau + 1.6 * te));
    const RunResult run = slabconv(dir, {"--tds", "ref.txt", "sam.txt", "--echoes", "h.txt"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.substr(0, 2), "f ");
    EXPECT_TRUE(file_exists(dir.file("h.txt")));
    if (!cs.echo) {
      EXPECT_EQ(run.err, "Echo timing: no echo of the main pulse stands out of the noise; no thickness estimate.\n");
      continue;
    }
    double n, d, bound, delay, delay_b, echo, echo_b, lo, hi;
    int steps;
    ASSERT_EQ(sscanf(run.err.c_str(),
                     "Echo timing: n %lf, d %lf m (+- %lf m)\nMain pulse: %lf ps after the reference's (+- %lf ps)\n"
                     "First echo: %lf ps after the main pulse (+- %lf ps)\nd_sweep %lf %lf %d\n",
                     &n, &d, &bound, &delay, &delay_b, &echo, &echo_b, &lo, &hi, &steps),
              10)
        << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 4);
    EXPECT_NEAR(bound, c0 * cs.dt, 0.01 * bound);
    EXPECT_NEAR(d, cs.d, bound);
    EXPECT_NEAR(delay, (tau - 3e-12) * 1e12, delay_b);
    EXPECT_NEAR(echo, te * 1e12, echo_b);
    /* n = (te / 2) / (te / 2 - delay): its bound from the two times'. */
    EXPECT_NEAR(n, cs.n, 0.05 * cs.n);
    EXPECT_LT(lo, cs.d);
    EXPECT_GT(hi, cs.d);
    EXPECT_EQ(steps, 21);
  }
}

/* The bundled terahertz pair (stage positions in um, headers, tabs): the
 * FFT grid of 4096 points and the band asked for. */
TEST(Slabconv, BundledTerahertzTraces) {
  TempDir dir;
  const std::string ex = std::string(SLABFIT_SOURCE_DIR) + "/examples/thz_500um/";
  const RunResult r = slabconv(dir, {"--tds", ex + "reference.txt", ex + "sample.txt", "--time-unit", "um",
                                     "--fmin", "0.2e12", "--fmax", "1.5e12", "h.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "f 201276674683 1.49676654446e+12 355\n");
  const auto h = parse_pairs(read_file(dir.file("h.txt")));
  ASSERT_EQ(h.size(), 355u);
  /* A slab of n about 3.4 transmits |H| of about 4n/(n+1)^2 = 0.7 between
   * the echoes' ripple, less its loss. */
  for (const auto& v : h) {
    const double m = std::hypot(v.first, v.second);
    EXPECT_GT(m, 0.3);
    EXPECT_LT(m, 1.1);
  }
  /* The echo timing of its nominal 500 um slab of silicon (n about 3.42
   * at 1 THz, a group index a little above) adds only its lines. */
  const RunResult e = slabconv(dir, {"--tds", ex + "reference.txt", ex + "sample.txt", "--time-unit", "um",
                                     "--fmin", "0.2e12", "--fmax", "1.5e12", "--echoes", "e.txt"});
  ASSERT_EQ(e.status, 0) << e.err;
  EXPECT_EQ(e.out, r.out);
  EXPECT_EQ(read_file(dir.file("e.txt")), read_file(dir.file("h.txt")));
  double n, d, bound;
  ASSERT_EQ(sscanf(e.err.c_str(), "Echo timing: n %lf, d %lf m (+- %lf m)", &n, &d, &bound), 3) << e.err;
  EXPECT_NEAR(d, 500e-6, bound);
  EXPECT_NEAR(n, 3.45, 0.05);
}

namespace {

mode_t mode_bits(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

/* The directory's names, "a b c". */
std::string names_in(const TempDir& dir) {
  return run_program(dir.path(), {"-c", "ls -A | tr '\\n' ' '"}, "/bin/sh").out;
}

/* slabconv through the shell (limits, strace); its exit status, or 128 + n
 * after signal n, is the last line of the output. */
RunResult slabconv_sh(const TempDir& dir, const std::string& prefix, const std::vector<std::string>& args) {
  std::string cmd = prefix + " '" + SLABCONV_BIN + "'";
  for (const std::string& a : args) cmd += " '" + a + "'";
  return run_program(dir.path(), {"-c", cmd + " >/dev/null; echo $?"}, "/bin/sh");
}

bool have_strace() { return system("command -v strace >/dev/null 2>&1") == 0; }

}  // namespace

/* The pair file keeps what a write in place would keep, on both
 * conversions: a link stays a link and its target is replaced, the mode
 * stays, a pipe and a device are written to (never replaced by a file),
 * and an interrupted or failed write leaves the earlier file and no
 * temporary one. */
TEST(Slabconv, OutputKeepsItsIdentity) {
  const std::string ex = std::string(SLABFIT_SOURCE_DIR) + "/examples/thz_500um/";
  const std::vector<std::vector<std::string>> conversions = {
      {"a.s2p"}, {"--tds", ex + "reference.txt", ex + "sample.txt", "--time-unit", "um"}};
  const std::string kOld = "earlier pairs\n";
  for (const auto& conv : conversions) {
    SCOPED_TRACE(conv[0]);
    TempDir dir;
    /* 40 points: more than one block of a file-size limit. */
    write_file(dir.file("a.s2p"), touchstone_of(grid(1e9, 2e9, 40), std::vector<C>(40, C(0.5, 0.1)), 1, "RI", "GHz"));
    auto args = [&](const std::string& out) {
      std::vector<std::string> a = conv;
      a.push_back(out);
      return a;
    };
    ASSERT_EQ(slabconv(dir, args("plain.txt")).status, 0);
    const std::string good = read_file(dir.file("plain.txt"));
    ASSERT_GT(good.size(), 1024u);
    {
      SCOPED_TRACE("a link: its target replaced, the link kept");
      write_file(dir.file("target.txt"), kOld);
      ASSERT_EQ(symlink("target.txt", dir.file("link.txt").c_str()), 0);
      EXPECT_EQ(slabconv(dir, args("link.txt")).status, 0);
      struct stat st;
      ASSERT_EQ(lstat(dir.file("link.txt").c_str(), &st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode));
      EXPECT_EQ(read_file(dir.file("target.txt")), good);
    }
    {
      SCOPED_TRACE("mode 0600 kept");
      write_file(dir.file("m.txt"), kOld);
      ASSERT_EQ(chmod(dir.file("m.txt").c_str(), 0600), 0);
      EXPECT_EQ(slabconv(dir, args("m.txt")).status, 0);
      EXPECT_EQ(mode_bits(dir.file("m.txt")), 0600u);
      EXPECT_EQ(read_file(dir.file("m.txt")), good);
    }
    {
      SCOPED_TRACE("a pipe with a reader is written to and stays a pipe");
      ASSERT_EQ(mkfifo(dir.file("ff").c_str(), 0644), 0);
      const int reader = open(dir.file("ff").c_str(), O_RDONLY | O_NONBLOCK);
      ASSERT_GE(reader, 0);
      EXPECT_EQ(slabconv(dir, args("ff")).status, 0);
      std::string got;
      char buf[4096];
      for (ssize_t n; (n = read(reader, buf, sizeof(buf))) > 0;) got.append(buf, (size_t)n);
      close(reader);
      EXPECT_EQ(got, good);
      struct stat st;
      ASSERT_EQ(lstat(dir.file("ff").c_str(), &st), 0);
      EXPECT_TRUE(S_ISFIFO(st.st_mode));
      ASSERT_EQ(unlink(dir.file("ff").c_str()), 0);
    }
    {
      SCOPED_TRACE("a link to a character device: written to, the device stays");
      ASSERT_EQ(symlink("/dev/null", dir.file("dn").c_str()), 0);
      EXPECT_EQ(slabconv(dir, args("dn")).status, 0);
      struct stat st;
      ASSERT_EQ(stat("/dev/null", &st), 0);
      EXPECT_TRUE(S_ISCHR(st.st_mode));
      ASSERT_EQ(lstat(dir.file("dn").c_str(), &st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode));
    }
    {
      SCOPED_TRACE("a file-size limit fails the write with its message");
      write_file(dir.file("o.txt"), kOld);
      const RunResult r = slabconv_sh(dir, "ulimit -f 1;", args("o.txt"));
      EXPECT_EQ(r.out, "1\n");
      EXPECT_EQ(r.err, "Unable to write output file 'o.txt'.\n");
      EXPECT_EQ(read_file(dir.file("o.txt")), kOld);
    }
    if (have_strace()) {
      for (const char* sig : {"SIGINT", "SIGTERM", "SIGHUP"}) {
        SCOPED_TRACE(std::string(sig) + " at the sync: no temporary file, the earlier file kept");
        const RunResult r = slabconv_sh(dir, std::string("exec 2>/dev/null; strace -o /dev/null -e inject=fsync:signal=") + sig,
                                        args("o.txt"));
        const int n = std::string(sig) == "SIGINT" ? SIGINT : std::string(sig) == "SIGTERM" ? SIGTERM : SIGHUP;
        EXPECT_EQ(r.out, std::to_string(128 + n) + "\n");
        EXPECT_EQ(read_file(dir.file("o.txt")), kOld);
      }
    }
    EXPECT_EQ(names_in(dir), "a.s2p dn link.txt m.txt o.txt plain.txt target.txt ");
  }
}

/* Repeated scans of one sample: several Touchstone files, or several
 * sample traces against one reference, are written side by side, each
 * scan's pair what its own conversion writes; a file on another grid is
 * refused by name. */
TEST(Slabconv, RepeatedScansSideBySide) {
  TempDir dir;
  const std::vector<double> f = grid(1e9, 2e9, 3);
  write_file(dir.file("a.s2p"), touchstone_of(f, {C(0.5, 0.1), C(0.4, 0.2), C(0.3, 0.3)}, 1, "RI", "GHz"));
  write_file(dir.file("b.s2p"), touchstone_of(f, {C(0.6, 0.1), C(0.4, 0.1), C(0.2, 0.3)}, 1, "RI", "GHz"));
  write_file(dir.file("c.s2p"), touchstone_of(grid(1e9, 3e9, 3), std::vector<C>(3, C(0.5, 0.1)), 1, "RI", "GHz"));
  std::vector<double> t, e;
  write_file(dir.file("ref.txt"), trace_text(0, 0.05e-12, 200, 1e-12, 3e-12, 1, 0, &t, &e));
  write_file(dir.file("s1.txt"), trace_text(0, 0.05e-12, 200, 1e-12, 4e-12, 0.8, 0, &t, &e));
  write_file(dir.file("s2.txt"), trace_text(0, 0.05e-12, 200, 1e-12, 4.1e-12, 0.7, 0, &t, &e));
  write_file(dir.file("long.txt"), trace_text(0, 0.05e-12, 400, 1e-12, 4.1e-12, 0.7, 0, &t, &e));
  const struct {
    std::vector<std::string> many;
    std::vector<std::vector<std::string>> each;
  } cases[] = {
      {{"a.s2p", "b.s2p", "a.s2p", "o"}, {{"a.s2p", "o"}, {"b.s2p", "o"}, {"a.s2p", "o"}}},
      {{"--tds", "ref.txt", "s1.txt", "s2.txt", "--fmin", "2e11", "--fmax", "1e12", "o"},
       {{"--tds", "ref.txt", "s1.txt", "--fmin", "2e11", "--fmax", "1e12", "o"},
        {"--tds", "ref.txt", "s2.txt", "--fmin", "2e11", "--fmax", "1e12", "o"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.many[0]);
    std::vector<std::vector<std::string>> cols;
    std::string f_line;
    for (const auto& args : c.each) {
      const RunResult r = slabconv(dir, args);
      ASSERT_EQ(r.status, 0) << r.err;
      f_line = r.out;
      std::istringstream in(read_file(dir.file("o")));
      std::vector<std::string> lines;
      for (std::string l; std::getline(in, l);) lines.push_back(l);
      cols.push_back(lines);
    }
    const RunResult r = slabconv(dir, c.many);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, f_line);
    std::string want;
    for (size_t k = 0; k < cols[0].size(); k++) {
      for (size_t j = 0; j < cols.size(); j++) want += (j ? " " : "") + cols[j][k];
      want += "\n";
    }
    EXPECT_EQ(read_file(dir.file("o")), want);
  }
  const struct {
    std::vector<std::string> args;
    const char* err;
  } bad[] = {
      {{"a.s2p", "c.s2p", "o2"}, "'c.s2p' (3 points) and 'a.s2p' (3 points) are not on the same frequency grid.\n"},
      {{"--tds", "ref.txt", "s1.txt", "long.txt", "--fmin", "2e11", "--fmax", "1e12", "o2"},
       "'long.txt' gives 82 frequencies from 2.05078125e+11 Hz, 's1.txt' 41 from 2.1484375e+11 Hz: the sample "
       "traces need the same length and step.\n"},
  };
  for (const auto& b : bad) {
    const RunResult r = slabconv(dir, b.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.substr(r.err.size() > strlen(b.err) ? r.err.size() - strlen(b.err) : 0), b.err) << r.err;
    EXPECT_FALSE(file_exists(dir.file("o2")));
  }
}

/* The noise options of --tds: their command-line errors, and the sigma
 * file's form and values.  A dark trace holding one impulse of height a
 * has the flat noise power a^2 per point over its 200: for a sample equal
 * to the reference (H = 1, one scan, the same 200 points) the sigma of
 * each component is sqrt(a^2 (200 + 200) / (2 * 200 |E_r|^2)) = a / |E_r|,
 * against a direct transform of the reference. */
TEST(Slabconv, TdsNoiseOptions) {
  TempDir dir;
  std::vector<double> t, e;
  write_file(dir.file("ref.txt"), trace_text(0, 0.05e-12, 200, 1e-12, 3e-12, 1, 0, &t, &e));
  write_file(dir.file("sam.txt"), trace_text(0, 0.05e-12, 200, 1e-12, 3.5e-12, 0.8, 0, &t, &e));
  write_file(dir.file("short.txt"), trace_text(0, 0.05e-12, 150, 1e-12, 3e-12, 1, 0, &t, &e));
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"--tds", "ref.txt", "sam.txt", "--dark", "ref.txt", "--tail-noise", "o"}, 2,
       "--dark and --tail-noise are two sources of the noise; give one.\n"},
      {{"--tds", "ref.txt", "sam.txt", "--snr-band", "10", "o"}, 2,
       "--snr-band needs the noise: --dark FILE, --tail-noise or several sample traces.\n"},
      {{"--tds", "ref.txt", "sam.txt", "--snr-band", "0", "--tail-noise", "o"}, 2,
       "Option --snr-band needs a ratio above 0, such as 10 ('0').\n"},
      {{"--dark", "d.txt", "a.s2p", "o"}, 2, "--dark, --tail-noise and --snr-band are used with --tds only.\n"},
      {{"--reference", "R", "a.s2p", "o"}, 2, "--reference and --sample name the traces of a --thz file.\n"},
      {{"--thz", "m.thz", "--reference", "R", "o"}, 2,
       "--thz needs the traces' names: --reference NAME --sample NAME.\n"},
      {{"--thz", "m.thz", "--reference", "R", "--sample", "S", "x", "o"}, 2,
       "--thz takes one file name after its options, the pair_file.\n"},
      {{"--tds", "ref.txt", "sam.txt", "--thz", "m.thz", "o"}, 2,
       "--tds and --thz are two sources of the traces; give one.\n"},
      {{"--tds", "ref.txt", "sam.txt", "--dark", "short.txt", "o"}, 1,
       "The dark trace 'short.txt' holds 150 points, the reference 'ref.txt' 200: record it with the "
       "reference's settings.\n"},
      {{"--tds", "ref.txt", "sam.txt", "--dark", "ref.txt", "--snr-band", "1e9", "--fmin", "2e11", "--fmax",
        "1e12", "o"}, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[c.args.size() - 2]);
    const RunResult r = slabconv(dir, c.args);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 2) {
      EXPECT_EQ(r.err.substr(0, r.err.find("usage:")), c.err);
    } else if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    } else {
      EXPECT_NE(r.err.find("no band of 2 frequencies or more reaches 1e+09 times"), std::string::npos) << r.err;
    }
  }
  std::string dark = "time field\n";
  for (int i = 0; i < 200; i++) dark += std::to_string(i * 0.05) + " " + (i == 50 ? "1e-3" : "0") + "\n";
  write_file(dir.file("dark.txt"), dark);
  const RunResult r = slabconv(dir, {"--tds", "ref.txt", "ref.txt", "--dark", "dark.txt", "--fmin", "2e11",
                                     "--fmax", "1e12", "o"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string sig = read_file(dir.file("o.sigma"));
  ASSERT_EQ(sig.rfind("# sigma: the noise of each S21 value of 'o' per real component", 0), 0u) << sig;
  /* The padding's correlation: 1024 grid points for the 200 of a trace. */
  EXPECT_NE(sig.find("\n# correlation_points 5.12\n"), std::string::npos) << sig;
  std::istringstream in(sig);
  std::vector<double> s;
  for (std::string l; std::getline(in, l);)
    if (l[0] != '#') s.push_back(std::stod(l));
  ASSERT_EQ(s.size(), parse_pairs(read_file(dir.file("o"))).size());
  std::vector<double> tr, er;
  trace_text(0, 0.05e-12, 200, 1e-12, 3e-12, 1, 0, &tr, &er);
  const double df = 1.0 / (1024 * 0.05e-12);
  const double f0 = std::ceil(2e11 / df - 1e-9) * df;
  for (size_t i = 0; i < s.size(); i++) {
    const double want = 1e-3 / std::abs(direct_dft(tr, er, 5, f0 + (double)i * df));
    EXPECT_NEAR(s[i] / want, 1.0, 1e-6) << i;
  }
}

/* "weights 1" takes its noise from the side file beside the S21 file:
 * refused without one (and without repeated scans), and for a side file
 * of the wrong length or with a value that is not a positive number; the
 * scans' scatter serves when there is no side file. */
TEST(Slabconv, WeightsReadTheSideFile) {
  TempDir dir;
  std::string pairs, scans, sigma = "# sigma\n";
  for (int i = 0; i < 21; i++) {
    pairs += "0.5 -0.2\n";
    scans += "0.5 -0.2 0.51 -0.21\n";
    sigma += "0.01\n";
  }
  write_file(dir.file("h.txt"), pairs);
  write_file(dir.file("k.txt"), scans);
  write_file(dir.file("p.parm"), "f 1e9 2e9 21\nd 0.01\nspread 0\neps_real 2 3 11 0\neps_imag 0.01 0.1 10 0\n"
                                 "band 1e9 2e9 3 0\niter 1\nweights 1\n");
  const RunResult none = run_program(dir.path(), {"p.parm", "h.txt"}, SLABFIT_BIN);
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "Weights need the noise of the data: a side file 'h.txt.sigma' or repeated scans in 'h.txt'.\n");
  EXPECT_EQ(run_program(dir.path(), {"p.parm", "k.txt"}, SLABFIT_BIN).status, 0);
  const struct {
    std::string text, err;
  } cases[] = {
      {sigma, ""},
      {sigma + "0.01\n", "The noise file 'h.txt.sigma' holds 22 values; the f line has 21 frequencies.\n"},
      {"# sigma\n0.01\n-1\n", "Line 3 of the noise file 'h.txt.sigma' is not one positive number.\n"},
      {"# sigma\n0.01 0.02\n", "Line 2 of the noise file 'h.txt.sigma' is not one positive number.\n"},
      {"# sigma\n1e-200\n", "Line 2 of the noise file 'h.txt.sigma' is not one positive number.\n"},
      {"# sigma\n# correlation_points 0.5\n", "Line 2 of the noise file 'h.txt.sigma' gives a correlation of 0.5 "
                                              "points; it needs 1 to 1000000.\n"},
      {"# sigma\n# correlation_points 4\n" + sigma.substr(8), ""},
  };
  for (const auto& c : cases) {
    write_file(dir.file("h.txt.sigma"), c.text);
    const RunResult r = run_program(dir.path(), {"p.parm", "h.txt"}, SLABFIT_BIN);
    EXPECT_EQ(r.status, c.err.empty() ? 0 : 1) << r.err;
    /* A weighted run of these flat data fits, with the misfit warning. */
    if (c.err.empty()) EXPECT_EQ(r.err.rfind("Warning: the model does not describe", 0), 0u) << r.err;
    else EXPECT_EQ(r.err, c.err);
  }
}

namespace {

/* A slab's S-parameters at its faces from the textbook series, written
 * here from the physics (not taken from slabfit's model): in a TEM line
 * (fc 0) or a TE10 guide, gamma = sqrt(kc^2 - k0^2 eps mu) with positive
 * real part, the face's impedance ratio z = mu gamma0 / gamma,
 * G = (z - 1)/(z + 1), T = exp(-gamma d). */
struct slab_faces {
  C s11, s21;
};
slab_faces slab_at_faces(double f, C eps, C mu, double d, double fc) {
  const double c0 = 2.998e8, k0 = 2 * kPi * f / c0, kc = 2 * kPi * fc / c0;
  C gamma = std::sqrt(C(kc * kc, 0) - k0 * k0 * eps * mu);
  if (gamma.real() < 0) gamma = -gamma;
  const C gamma0(0, std::sqrt(k0 * k0 - kc * kc));
  const C z = mu * gamma0 / gamma, g = (z - 1.0) / (z + 1.0), t = std::exp(-gamma * d);
  const C den = 1.0 - g * g * t * t;
  return {g * (1.0 - t * t) / den, t * (1.0 - g * g) / den};
}

/* A full two-port Touchstone 1 file (RI, Hz): f S11 S21 S12 S22. */
std::string two_port_file(const std::vector<double>& f, const std::vector<C>& s11, const std::vector<C>& s21,
                          const std::vector<C>& s12, const std::vector<C>& s22) {
  std::string t = "# Hz S RI R 50\n";
  char b[200];
  for (size_t k = 0; k < f.size(); k++) {
    snprintf(b, sizeof b, "%.15g %.15e %.15e %.15e %.15e %.15e %.15e %.15e %.15e\n", f[k], s11[k].real(),
             s11[k].imag(), s21[k].real(), s21[k].imag(), s12[k].real(), s12[k].imag(), s22[k].real(), s22[k].imag());
    t += b;
  }
  return t;
}

std::vector<C> complex_pairs(const std::string& text) {
  std::vector<C> v;
  for (const auto& p : parse_pairs(text)) v.push_back(C(p.first, p.second));
  return v;
}

}  // namespace

/* A magnetic slab in a WR-90 guide between 40 mm of empty guide on the
 * port-1 side and 25 mm on the port-2 side: --reflection with the offsets
 * gives S11 at the front face, and without a thru S21 at the faces too;
 * with a thru of the whole section S21 comes from it and S11 still from the
 * offset.  A sample pushed 0.3 mm off its place spoils the forward S11
 * by the phase 2 k delta, while the mean of both directions (--average)
 * keeps it to second order. */
TEST(Slabconv, ReflectionMovedToTheFrontFace) {
  TempDir dir;
  const double fc = 6.557e9, d = 0.003, L1 = 0.040, L2 = 0.025, c0 = 2.998e8;
  const C eps(4.0, -0.2), mu(1.5, -0.3);
  const std::vector<double> f = grid(8.2e9, 12.4e9, 21);
  std::vector<C> face11, face21;
  /* The port data for a sample moved by delta towards port 2. */
  auto port_file = [&](double delta) {
    std::vector<C> s11, s21, s22, thru;
    for (double x : f) {
      const slab_faces s = slab_at_faces(x, eps, mu, d, fc);
      const double kg = 2 * kPi * x / c0 * std::sqrt(1 - (fc / x) * (fc / x));
      s11.push_back(s.s11 * std::polar(1.0, -2 * kg * (L1 + delta)));
      s22.push_back(s.s11 * std::polar(1.0, -2 * kg * (L2 - delta)));
      s21.push_back(s.s21 * std::polar(1.0, -kg * (L1 + L2)));
      thru.push_back(std::polar(1.0, -kg * (L1 + d + L2)));
      if (delta == 0) {
        face11.push_back(s.s11);
        face21.push_back(s.s21);
      }
    }
    return std::make_pair(two_port_file(f, s11, s21, s21, s22), two_port_file(f, thru, thru, thru, thru));
  };
  const auto exact = port_file(0), moved = port_file(0.0003);
  write_file(dir.file("slab.s2p"), exact.first);
  write_file(dir.file("thru.s2p"), exact.second);
  write_file(dir.file("moved.s2p"), moved.first);
  const std::string l1 = "0.04", l2 = "0.025";
  auto worst = [](const std::vector<C>& a, const std::vector<C>& b) {
    double w = 0;
    for (size_t k = 0; k < a.size() && k < b.size(); k++) w = std::max(w, std::abs(a[k] - b[k]));
    return a.size() == b.size() ? w : 1e9;
  };
  const struct {
    const char* name;
    std::vector<std::string> args;
    double s11_err, s21_err; /* the largest distance allowed */
  } cases[] = {
      {"offsets", {"--cutoff", "6.557e9", "--offset1", l1, "--offset2", l2, "--reflection", "r.txt", "slab.s2p", "t.txt"},
       1e-8, 1e-8},
      {"thru", {"--thru", "thru.s2p", "--thickness", "0.003", "--cutoff", "6.557e9", "--offset1", l1, "--reflection",
                "r.txt", "slab.s2p", "t.txt"}, 1e-8, 1e-8},
      {"both directions", {"--average", "--cutoff", "6.557e9", "--offset1", l1, "--offset2", l2, "--reflection",
                           "r.txt", "slab.s2p", "t.txt"}, 1e-8, 1e-8},
      /* 2 k delta is 0.4 rad at 12.4 GHz: the forward S11 is off by up to
       * 0.4 |S11|, the mean by 1 - cos, below a fortieth of that. */
      {"sample off its place, forward", {"--cutoff", "6.557e9", "--offset1", l1, "--offset2", l2, "--reflection",
                                         "r.txt", "moved.s2p", "t.txt"}, 0.4, 1e-8},
      {"sample off its place, both directions", {"--average", "--cutoff", "6.557e9", "--offset1", l1, "--offset2", l2,
                                                 "--reflection", "r.txt", "moved.s2p", "t.txt"}, 0.01, 1e-8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = slabconv(dir, c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "f 8200000000 12400000000 21\n");
    const double e11 = worst(complex_pairs(read_file(dir.file("r.txt"))), face11);
    EXPECT_LE(e11, c.s11_err);
    if (c.s11_err > 0.1) EXPECT_GT(e11, 0.1 * c.s11_err); /* the forward error is really there */
    EXPECT_LE(worst(complex_pairs(read_file(dir.file("t.txt"))), face21), c.s21_err);
  }
  /* Without the offset the reflection stays at port 1: off by the
   * round trip through 40 mm of guide. */
  const RunResult plain = slabconv(dir, {"--reflection", "r.txt", "slab.s2p", "t.txt"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_GT(worst(complex_pairs(read_file(dir.file("r.txt"))), face11), 0.1);
}

/* A calibration at the coaxial ports leaves each coax-to-guide adapter in
 * the data: here 11 mm and 9 mm of extra guide (with a loss of 1 % and 2 %)
 * on either side of 40 + 3 + 25 mm of guide, the sample pushed 0.3 mm
 * towards port 2.  The thru of the whole section divides the adapters out
 * of S21; --invariant takes S11 from both ports' reflections and the thru,
 * and gets the front face's reflection exactly, where S11 moved over the
 * stated 40 mm is off by the adapter's and the place's phase.  Its root's
 * sign needs the offsets only roughly (3 mm off here); offsets far off are
 * told with a warning. */
TEST(Slabconv, InvariantReflectionIgnoresAdaptersAndPlace) {
  TempDir dir;
  const double fc = 6.557e9, d = 0.003, L1 = 0.040, L2 = 0.025, delta = 0.0003, c0 = 2.998e8;
  const C eps(4.0, -0.2), mu(1.5, -0.3);
  const std::vector<double> f = grid(8.2e9, 12.4e9, 21);
  std::vector<C> s11, s21, s12, s22, thru, face11, face21;
  for (double x : f) {
    const slab_faces s = slab_at_faces(x, eps, mu, d, fc);
    const double kg = 2 * kPi * x / c0 * std::sqrt(1 - (fc / x) * (fc / x));
    const C a1 = 0.99 * std::polar(1.0, -kg * 0.011), a2 = 0.98 * std::polar(1.0, -kg * 0.009);
    s11.push_back(a1 * a1 * s.s11 * std::polar(1.0, -2 * kg * (L1 + delta)));
    s22.push_back(a2 * a2 * s.s11 * std::polar(1.0, -2 * kg * (L2 - delta)));
    s21.push_back(a1 * a2 * s.s21 * std::polar(1.0, -kg * (L1 + L2)));
    thru.push_back(a1 * a2 * std::polar(1.0, -kg * (L1 + d + L2)));
    face11.push_back(s.s11);
    face21.push_back(s.s21);
  }
  const std::vector<C> zero(f.size(), C(0.0));
  write_file(dir.file("slab.s2p"), two_port_file(f, s11, s21, s21, s22));
  write_file(dir.file("thru.s2p"), two_port_file(f, zero, thru, thru, zero));
  auto worst = [](const std::vector<C>& a, const std::vector<C>& b) {
    double w = 0;
    for (size_t k = 0; k < a.size() && k < b.size(); k++) w = std::max(w, std::abs(a[k] - b[k]));
    return a.size() == b.size() ? w : 1e9;
  };
  const std::vector<std::string> common = {"--thru", "thru.s2p", "--thickness", "0.003", "--cutoff", "6.557e9",
                                           "--reflection", "r.txt"};
  const struct {
    const char* name;
    std::vector<std::string> more;
    double s11_err; /* the largest distance allowed, or the least one */
    bool off, warned;
  } cases[] = {
      {"invariant", {"--invariant", "--offset1", "0.04", "--offset2", "0.025"}, 1e-8, false, false},
      {"invariant, the offsets roughly", {"--invariant", "--offset1", "0.043", "--offset2", "0.022"}, 1e-8, false,
       false},
      {"invariant, both directions", {"--invariant", "--average", "--offset1", "0.04", "--offset2", "0.025"}, 1e-8,
       false, false},
      /* 10 mm off: the sign goes wrong at the top of the band, and is told. */
      {"invariant, the offsets far off", {"--invariant", "--offset1", "0.05", "--offset2", "0.015"}, 0.05, true,
       true},
      {"port 1 alone", {"--offset1", "0.04"}, 0.05, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = common;
    args.insert(args.end(), c.more.begin(), c.more.end());
    args.insert(args.end(), {"slab.s2p", "t.txt"});
    const RunResult r = slabconv(dir, args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("Warning: the reflection's sign rests on the offsets") != std::string::npos, c.warned)
        << r.err;
    const double e11 = worst(complex_pairs(read_file(dir.file("r.txt"))), face11);
    if (c.off) EXPECT_GT(e11, c.s11_err);
    else EXPECT_LE(e11, c.s11_err);
    EXPECT_LE(worst(complex_pairs(read_file(dir.file("t.txt"))), face21), 1e-8);
  }
  /* What --invariant needs. */
  const struct {
    std::vector<std::string> args;
    const char* msg;
  } refused[] = {
      {{"--invariant", "--reflection", "r.txt", "slab.s2p", "t.txt"},
       "--invariant needs --thru and --reflection: the thru's transmission sets the reflection's planes."},
      {{"--thru", "thru.s2p", "--thickness", "0.003", "--invariant", "slab.s2p", "t.txt"},
       "--invariant needs --thru and --reflection: the thru's transmission sets the reflection's planes."},
      {{"--thru", "thru.s2p", "--thickness", "0.003", "--invariant", "--reflection", "r.txt", "--offset1", "0.04",
        "slab.s2p", "t.txt"},
       "--invariant needs both --offset1 and --offset2 (or neither: the sample's faces on the ports' planes)."},
      {{"--tds", "a.txt", "b.txt", "--invariant", "t.txt"}, "--tds takes no --invariant."},
  };
  for (const auto& c : refused) {
    const RunResult r = slabconv(dir, c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.msg);
  }
}

/* Column tables in both layouts the bundled exports use, and in dB, read
 * to the same two points; then what is refused, with file and line. */
TEST(Slabconv, ColumnTables) {
  const C s11(0.1, -0.2), s21(0.6, 0.3), s12(0.59, 0.31), s22(-0.15, 0.05);
  auto ma = [](C v) { return num(std::abs(v)) + "\t0.001\t" + num(std::arg(v) * 180 / kPi) + "\t0.1"; };
  auto ri = [](C v) { return num(v.real()) + "\t" + num(v.imag()); };
  const struct {
    const char* name;
    std::string text;
  } good[] = {
      {"re/im columns after a holder description, CRLF",
       "Sample holder length =\t6.9500e-003 meters\r\n \r\nfrequency\ts11r\ts11i\ts21r\ts21i\ts12r\ts12i\ts22r\ts22i\r\n"
       "1000000000\t" + ri(s11) + "\t" + ri(s21) + "\t" + ri(s12) + "\t" + ri(s22) + "\r\n2000000000\t" + ri(s11) +
           "\t" + ri(s21) + "\t" + ri(s12) + "\t" + ri(s22) + "\r\n"},
      {"magnitude, uncertainty and phase columns in degrees, a commented header",
       "%Frequency (Hz)\tS1,1 Mag \tS1,1 u(Mag) \tS1,1 Phase (\xC2\xB0)\tS1,1 u(Phase) (\xC2\xB0)\tS2,1 Mag \t"
       "S2,1 u(Mag) \tS2,1 Phase (\xC2\xB0)\tS2,1 u(Phase) (\xC2\xB0)\tS1,2 Mag \tS1,2 u(Mag) \tS1,2 Phase (\xC2\xB0)\t"
       "S1,2 u(Phase) (\xC2\xB0)\tS2,2 Mag \tS2,2 u(Mag) \tS2,2 Phase (\xC2\xB0)\tS2,2 u(Phase) (\xC2\xB0)\n"
       "1000000000.000\t" + ma(s11) + "\t" + ma(s21) + "\t" + ma(s12) + "\t" + ma(s22) + "\n2000000000.000\t" + ma(s11) +
           "\t" + ma(s21) + "\t" + ma(s12) + "\t" + ma(s22) + "\n"},
      {"GHz, dB and radians, columns in another order",
       "freq (GHz)\tS21 dB\tS21 phase (rad)\tS11 re\tS11 im\tS22 real\tS22 imag\tS12 Mag\tS12 Ang\n"
       "1\t" + num(20 * std::log10(std::abs(s21))) + "\t" + num(std::arg(s21)) + "\t" + ri(s11) + "\t" + ri(s22) + "\t" +
           num(std::abs(s12)) + "\t" + num(std::arg(s12) * 180 / kPi) + "\n2\t" + num(20 * std::log10(std::abs(s21))) +
           "\t" + num(std::arg(s21)) + "\t" + ri(s11) + "\t" + ri(s22) + "\t" + num(std::abs(s12)) + "\t" +
           num(std::arg(s12) * 180 / kPi) + "\n"},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir.file("t.txt"), c.text);
    ts_def ts;
    std::string err;
    ASSERT_TRUE(ts_read_table(dir.file("t.txt"), &ts, &err)) << err;
    ASSERT_EQ(ts.ports, 2);
    ASSERT_EQ(ts.points(), 2u);
    EXPECT_EQ(ts.freq_hz[0], 1e9);
    EXPECT_EQ(ts.freq_hz[1], 2e9);
    for (size_t k = 0; k < 2; k++) {
      EXPECT_LT(std::abs(ts.at(k, 1, 1) - s11), 1e-9);
      EXPECT_LT(std::abs(ts.at(k, 2, 1) - s21), 1e-9);
      EXPECT_LT(std::abs(ts.at(k, 1, 2) - s12), 1e-9);
      EXPECT_LT(std::abs(ts.at(k, 2, 2) - s22), 1e-9);
    }
  }
  const std::string head = "frequency\ts11r\ts11i\ts21r\ts21i\n";
  const struct {
    const char* name;
    std::string text;
    std::string err;
  } bad[] = {
      {"no header", "1 2 3\n", "'t.txt': no header line (the column names, the first one beginning with \"freq\")."},
      {"an S column it cannot read", "freq\tS11 r\tS11 phase\n1 0 0\n",
       "Line 1 of 't.txt': S11 needs both its parts: re and im, or mag (or db) and phase."},
      {"an unknown part", "freq\tS21 r\tS21 i\tS21 temp\n",
       "Line 1 of 't.txt': column 'S21 temp' names an S-parameter, but not as Sij re/im, Sij mag/db with phase, or "
       "Sij u(...)."},
      {"a part twice", "freq\tS21 r\tS21 i\tS21 re\n",
       "Line 1 of 't.txt': S21 has two columns of the same part ('S21 re')."},
      {"a half", "freq\ts21r\ts21i\ts11r\n", "Line 1 of 't.txt': S11 needs both its parts: re and im, or mag (or db) "
                                             "and phase."},
      {"no S column", "frequency\ttemperature\n1 2\n", "Line 1 of 't.txt': the header names no S-parameter column."},
      {"a short line", head + "1e9 0.1 0.2 0.3\n", "Line 2 of 't.txt': 4 numbers, the header names 5 columns."},
      {"text for a number", head + "1e9 0.1 x 0.3 0.4\n", "Line 2 of 't.txt': 'x' is not a number."},
      {"frequencies that do not rise", head + "2e9 0 0 0 0\n1e9 0 0 0 0\n",
       "Line 3 of 't.txt': frequency 1000000000 Hz does not rise above the one before (2000000000 Hz)."},
      {"header only", head, "'t.txt': the table holds no data lines."},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir.file("t.txt"), c.text);
    ts_def ts;
    std::string err;
    EXPECT_FALSE(ts_read_table(dir.file("t.txt"), &ts, &err));
    const std::string prefix = dir.path() + "/";
    for (size_t p; (p = err.find(prefix)) != std::string::npos;) err.erase(p, prefix.size());
    EXPECT_EQ(err, c.err);
  }
  /* A table without S12 gives S21 and S11, and says what it lacks. */
  TempDir dir;
  write_file(dir.file("fwd.txt"), head + "1e9 0.1 0.2 0.3 0.4\n2e9 0.1 0.2 0.3 0.4\n");
  const RunResult r = slabconv(dir, {"--table", "--reflection", "r.txt", "fwd.txt", "t.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir.file("r.txt")), "1.000000000e-01 2.000000000e-01\n1.000000000e-01 2.000000000e-01\n");
  EXPECT_EQ(read_file(dir.file("t.txt")), "3.000000000e-01 4.000000000e-01\n3.000000000e-01 4.000000000e-01\n");
  const RunResult no12 = slabconv(dir, {"--table", "--average", "fwd.txt", "t2.txt"});
  EXPECT_EQ(no12.status, 1);
  EXPECT_EQ(no12.err, "'fwd.txt' has no columns of S12.\n");
  EXPECT_FALSE(file_exists(dir.file("t2.txt")));
}

/* The bundled two-port tables as the examples convert them: the Rexolite
 * air line's S21 and S11 come out as the bundled pair files, byte for
 * byte, the 2 mm holder's S11 (its front face on the port-1 plane) too, and
 * its S21 moved over its 4.95 mm of empty holder as the bundled one (made
 * from an ideal empty holder as the thru). */
TEST(Slabconv, BundledTwoPortTables) {
  const std::string ex = std::string(SLABFIT_SOURCE_DIR) + "/examples/";
  TempDir dir;
  const RunResult rex = slabconv(dir, {"--table", "--reflection", "s11.txt", ex + "rexolite/rexolite_PAL.txt", "s21.txt"});
  ASSERT_EQ(rex.status, 0) << rex.err;
  EXPECT_EQ(rex.out, "f 300000 8500000000 601\n");
  EXPECT_EQ(read_file(dir.file("s21.txt")), read_file(ex + "rexolite/S21_re_im.txt"));
  EXPECT_EQ(read_file(dir.file("s11.txt")), read_file(ex + "rexolite/S11_re_im.txt"));
  const RunResult coax = slabconv(dir, {"--table", "--offset2", "0.00495", "--reflection", "c11.txt",
                                        ex + "coax_holder/22-2.txt", "c21.txt"});
  ASSERT_EQ(coax.status, 0) << coax.err;
  EXPECT_EQ(read_file(dir.file("c11.txt")), read_file(ex + "coax_holder/S11_re_im_2.00mm.txt"));
  const std::vector<C> got = complex_pairs(read_file(dir.file("c21.txt")));
  const std::vector<C> want = complex_pairs(read_file(ex + "coax_holder/S21_re_im_2.00mm.txt"));
  ASSERT_EQ(got.size(), 221u);
  ASSERT_EQ(want.size(), 221u);
  for (size_t k = 0; k < got.size(); k++) EXPECT_LT(std::abs(got[k] - want[k]), 2e-9) << k;
}

TEST(Slabconv, ReflectionRefusals) {
  TempDir dir;
  write_file(dir.file("a.s2p"), touchstone_of(grid(1e9, 2e9, 3), std::vector<C>(3, C(0.5, 0.1)), 1, "RI", "GHz"));
  write_file(dir.file("a.s1p"), "# GHz S RI R 50\n1 0.1 0\n2 0.1 0\n");
  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {"one name for both outputs", {"--reflection", "o.txt", "a.s2p", "o.txt"}, 2,
       "--reflection needs a file of its own, not the pair file 'o.txt'."},
      {"a reflection for a reflection", {"--param", "S11", "--reflection", "r.txt", "a.s2p", "o.txt"}, 2,
       "--reflection goes with a transmission (--param Sij with i and j apart), not S11."},
      {"offsets of other ports", {"--param", "S31", "--offset1", "0.01", "a.s2p", "o.txt"}, 2,
       "--offset1, --offset2 and --average go with --param S21 or S12, not S31."},
      {"negative offset", {"--offset2", "-0.01", "a.s2p", "o.txt"}, 2, "Offset '-0.01' is not a length in metres"},
      {"an offset that would move nothing", {"--thru", "a.s2p", "--thickness", "0.01", "--offset1", "0.01", "a.s2p",
                                             "o.txt"}, 2,
       "--offset1 and --offset2 move S21 only without --thru; with --thru they go with --reflection."},
      {"with traces", {"--tds", "x", "y", "--reflection", "r.txt", "o.txt"}, 2,
       "--tds takes none of --reflection, --offset1, --offset2, --average, --table."},
      {"--ports with a table", {"--table", "--ports", "2", "a.s2p", "o.txt"}, 2,
       "--ports is for Touchstone files, not --table."},
      {"a 1-port file", {"--param", "S21", "--ports", "1", "--reflection", "r.txt", "a.s1p", "o.txt"}, 1,
       "'a.s1p' is a 1-port file: it has no S21 (use --param S11).\n"},
      /* The two files are put in place together: neither without the other. */
      {"an unwritable reflection file", {"--reflection", "no/such/r.txt", "a.s2p", "o.txt"}, 1,
       "Unable to create output file 'no/such/r.txt'.\n"},
      {"below cut-off", {"--cutoff", "1.5e9", "--reflection", "r.txt", "a.s2p", "o.txt"}, 1,
       "'a.s2p' has 1000000000 Hz, at or below the cut-off 1500000000 Hz: the empty guide does not propagate.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = slabconv(dir, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(file_exists(dir.file("o.txt")));
    EXPECT_FALSE(file_exists(dir.file("r.txt")));
  }
}
