"""Terahertz traces made from the slab's physics, fitted end to end.

tools/thz_traces.py writes a reference and a sample trace from its own
derivation of the slab (Fresnel faces, every internal round trip, the air
the slab replaced), with noise and the quirks of real exports; slabconv
turns them into H and slabfit, with "air_ref 1" and "d_sweep", must give
back the thickness (its 68 % interval holding the truth, which lies between
sweep points), eps' and eps'' at the band nodes and, with "scale_fit 1", the
flat amplitude error of the sample arm.

Run by CTest (thz_traces_test) in the plotting interpreter (numpy), with
SLABFIT_BIN and SLABCONV_BIN set."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
GENERATOR = os.path.join(HERE, "..", "thz_traces.py")
SLABFIT = os.environ.get("SLABFIT_BIN", "slabfit")
SLABCONV = os.environ.get("SLABCONV_BIN", "slabconv")

# name, generator options, the run's time unit, the parameter file's lines
# after "f", tolerances of eps' and eps'' at the nodes
CASES = [
    ("constant permittivity, ps, tabs, CRLF, trailing blank lines",
     ["--d", "637.3e-6", "--eps", "9.8,0.03", "--crlf", "--trailing", "--seed", "4"],
     "ps",
     ["ord 3", "eps_real 9.6 10 401 0", "eps_imag 1e-3 1 41 1", "band 0.3e12 1.2e12 5 0", "iter 3",
      "d_sweep 634.45e-6 640.45e-6 13"],
     0.02, 0.012),
    ("Debye tail, sample arm 0.95, stage mm, commas, a baseline offset",
     ["--d", "412.7e-6", "--debye", "11.6,0.4,2e12", "--scale", "0.95", "--unit", "mm", "--sep", "comma",
      "--ref-start", "3.3e-12", "--sample-start", "5.05e-12", "--step", "0.04e-12", "--points", "1500",
      "--noise", "5e-4", "--offset", "0.002", "--seed", "2"],
     "mm",
     ["ord 5", "eps_real 11.7 12.2 501 0", "eps_imag 1e-3 1 41 1", "band 0.3e12 1.2e12 5 0", "iter 10",
      "scale_fit 1", "d_sweep 410.45e-6 415.45e-6 11"],
     0.03, 0.04),
    ("Lorentz tail, asymmetric pulse, stage um, spaces",
     ["--d", "812.9e-6", "--lorentz", "4.2,0.3,4e12,0.6e12,0.01", "--decay", "0.25e-12", "--unit", "um",
      "--sep", "space", "--step", "0.0333564e-12", "--points", "2048", "--seed", "3"],
     "um",
     ["ord 5", "eps_real 4.3 4.7 401 0", "eps_imag 1e-3 1 41 1", "band 0.3e12 1.2e12 5 0", "iter 3",
      "d_sweep 810.05e-6 816.05e-6 13"],
     0.01, 0.006),
]


def run(args, cwd):
    return subprocess.run(args, cwd=cwd, capture_output=True, text=True)


class SyntheticTraces(unittest.TestCase):
    def test_fit_gives_the_slab_back(self):
        for name, gen, unit, lines, tol_re, tol_loss in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                opts = gen + ["--nodes", "0.3e12,1.2e12,5", "--out", tmp]
                g = run([sys.executable, GENERATOR] + opts, tmp)
                self.assertEqual(g.returncode, 0, g.stderr)
                with open(os.path.join(tmp, "truth.json")) as fh:
                    truth = json.load(fh)
                c = run([SLABCONV, "--tds", "ref.txt", "sample.txt", "--time-unit", unit,
                         "--fmin", "0.3e12", "--fmax", "1.2e12", "h.txt"], tmp)
                self.assertEqual((c.returncode, c.stderr), (0, ""))
                with open(os.path.join(tmp, "p.parm"), "w") as fh:
                    fh.write("\n".join([c.stdout.strip(), "spread 0", "air_ref 1", "table 1", "log 3"] + lines)
                             + "\n")
                r = run([SLABFIT, "p.parm", "h.txt"], tmp)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertNotIn("Warning", r.stderr)
                with open(os.path.join(tmp, "eps_r.csv")) as fh:
                    rows = [l.strip().split(",") for l in fh if l[0].isdigit()]
                # The best thickness and its interval: the last three columns.
                d, lo, hi = map(float, rows[0][-3:])
                self.assertLessEqual(lo, truth["d"], (d, lo, hi))
                self.assertGreaterEqual(hi, truth["d"], (d, lo, hi))
                self.assertLess(abs(d - truth["d"]), 1e-6)
                self.assertEqual(len(rows), len(truth["eps_real"]))
                for row, er, el in zip(rows, truth["eps_real"], truth["eps_loss"]):
                    self.assertLess(abs(float(row[1]) - er), tol_re, (row[0], row[1], er))
                    self.assertLess(abs(float(row[2]) - el), tol_loss, (row[0], row[2], el))
                if "scale_fit 1" in lines:
                    scale = float(r.stderr.split("Amplitude scale: ")[1].split()[0])
                    # The factor is told from a lower loss at every node only
                    # by the echoes (a flat factor is a loss change that goes
                    # as 1/f): it is found to about 0.02.
                    self.assertLess(abs(scale - truth["scale"]), 0.025)


class EchoTimingAndWindow(unittest.TestCase):
    """A silicon-like slab with an unrelated reflection late in the sample
    trace, stronger than the slab's first echo: --window cuts it before the
    transform, and --echoes gives n and d back within its stated bound,
    with and without the window; the suggested sweep holds the truth."""

    def test_thickness_from_the_echoes(self):
        with tempfile.TemporaryDirectory() as tmp:
            g = run([sys.executable, GENERATOR, "--d", "523.1e-6", "--eps", "11.68,0.01", "--seed", "5",
                     "--late", "52e-12,0.4", "--out", tmp], tmp)
            self.assertEqual(g.returncode, 0, g.stderr)
            with open(os.path.join(tmp, "truth.json")) as fh:
                truth = json.load(fh)
            n_true = 11.68 ** 0.5
            for window in ([], ["--window", "0", "45"]):
                with self.subTest(window=window):
                    c = run([SLABCONV, "--tds", "ref.txt", "sample.txt", "--echoes"] + window + ["h.txt"], tmp)
                    self.assertEqual(c.returncode, 0, c.stderr)
                    lines = c.stderr.splitlines()
                    self.assertEqual(len(lines), 4, c.stderr)
                    head = lines[0].replace(",", "").split()
                    n, d, bound = float(head[3]), float(head[5]), float(head[8].rstrip(")"))
                    self.assertLessEqual(abs(d - truth["d"]), bound, lines[0])
                    # n = T / (T - delay) with T half the echo spacing.
                    self.assertLess(abs(n - n_true), 0.02 * n_true, lines[0])
                    sweep = lines[3].split()
                    self.assertEqual(sweep[0], "d_sweep")
                    self.assertLess(float(sweep[1]), truth["d"])
                    self.assertGreater(float(sweep[2]), truth["d"])
            # What the window changes: the late pulse is gone from H.
            c = run([SLABCONV, "--tds", "ref.txt", "sample.txt", "--fmin", "0.3e12", "--fmax", "1.2e12",
                     "--window", "0", "45", "cut.txt"], tmp)
            self.assertEqual((c.returncode, c.stderr), (0, ""))
            g = run([sys.executable, GENERATOR, "--d", "523.1e-6", "--eps", "11.68,0.01", "--seed", "5",
                     "--out", os.path.join(tmp, "clean")], tmp)
            self.assertEqual(g.returncode, 0, g.stderr)
            c = run([SLABCONV, "--tds", "clean/ref.txt", "clean/sample.txt", "--fmin", "0.3e12", "--fmax",
                     "1.2e12", "--window", "0", "45", "clean.txt"], tmp)
            self.assertEqual((c.returncode, c.stderr), (0, ""))
            with open(os.path.join(tmp, "cut.txt")) as a, open(os.path.join(tmp, "clean.txt")) as b:
                for la, lb in zip(a, b):
                    for x, y in zip(la.split(), lb.split()):
                        self.assertAlmostEqual(float(x), float(y), delta=1e-6)


if __name__ == "__main__":
    unittest.main()
