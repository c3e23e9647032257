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
import shutil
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


# The 500 um slab with a dark trace and noise rolling off above 1 THz, one
# recording per seed: the noise tests draw the same recordings, so each is
# made once (the generator takes seconds), all of them side by side, and
# copied into the directory of the test that asks.
_ROLLED_OFF = {}
_ROLLED_OFF_DIR = tempfile.TemporaryDirectory()


def rolled_off_traces(seeds, into):
    """Copies seed k's traces to into/s<k> for every seed; returns those
    directories."""
    from concurrent.futures import ThreadPoolExecutor

    def make(seed):
        out = os.path.join(_ROLLED_OFF_DIR.name, "s%d" % seed)
        g = run([sys.executable, GENERATOR, "--d", "500e-6", "--eps", "4,0.05", "--dark", "--noise-corner", "1e12",
                 "--seed", str(seed), "--out", out], _ROLLED_OFF_DIR.name)
        return out if g.returncode == 0 else g.stderr

    missing = [k for k in seeds if k not in _ROLLED_OFF]
    with ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 1)) as pool:
        for k, made in zip(missing, pool.map(make, missing)):
            if not os.path.isdir(made):
                raise RuntimeError("thz_traces.py --seed %d: %s" % (k, made))
            _ROLLED_OFF[k] = made
    dirs = []
    for k in seeds:
        dirs.append(os.path.join(into, "s%d" % k))
        shutil.copytree(_ROLLED_OFF[k], dirs[-1])
    return dirs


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


class DarkTraceNoise(unittest.TestCase):
    """The noise that --dark writes beside the pair file is the scatter
    that independent recordings of the same slab actually show: over a
    dozen noise draws (noise rolling off above 1 THz, so that it changes
    over the band besides the reference's 1/|E_r|), the empirical standard
    deviation of each S21 component and the written sigma agree across the
    band, and --snr-band keeps only frequencies where
    |S21| stands 10 sigma above it."""

    def test_sigma_matches_the_scatter(self):
        import numpy as np
        with tempfile.TemporaryDirectory() as tmp:
            h, sig = [], []
            for out in rolled_off_traces(range(1, 13), tmp):
                c = run([SLABCONV, "--tds", "ref.txt", "sample.txt", "--thickness", "500e-6", "--dark",
                         "dark.txt", "--fmin", "0.2e12", "--fmax", "2.5e12", "h.txt"], out)
                self.assertEqual((c.returncode, c.stderr), (0, ""))
                h.append(np.loadtxt(os.path.join(out, "h.txt")))
                with open(os.path.join(out, "h.txt.sigma")) as fh:
                    self.assertTrue(fh.readline().startswith("# sigma"))
                sig.append(np.loadtxt(os.path.join(out, "h.txt.sigma")))
            h, sig = np.array(h), np.array(sig)
            self.assertEqual(sig.shape, h.shape[:2])
            scatter = np.sqrt((h.std(axis=0, ddof=1) ** 2).mean(axis=1))
            # Averaged over 20 neighbouring frequencies (some 5 independent
            # ones with the transform's padding): 12 draws then scatter by
            # about 7 %, so the worst of the band may stand 25 % off.
            k = np.ones(20) / 20
            ratio = np.convolve(sig.mean(axis=0), k, "valid") / np.convolve(scatter, k, "valid")
            self.assertLess(abs(ratio.mean() - 1), 0.1, ratio.mean())
            self.assertGreater(ratio.min(), 0.7, (ratio.argmin(), ratio.min()))
            self.assertLess(ratio.max(), 1.35, (ratio.argmax(), ratio.max()))

            # White noise: the top of the grid tells the same noise as the
            # dark trace (to the scatter of one draw's 17-point average).
            white = os.path.join(tmp, "white")
            g = run([sys.executable, GENERATOR, "--d", "500e-6", "--eps", "4,0.05", "--dark", "--out", white], tmp)
            self.assertEqual(g.returncode, 0, g.stderr)
            for opt, name in ((["--dark", "dark.txt"], "d.txt"), (["--tail-noise"], "t.txt")):
                c = run([SLABCONV, "--tds", "ref.txt", "sample.txt", "--fmin", "0.3e12", "--fmax", "2e12"] + opt
                        + [name], white)
                self.assertEqual((c.returncode, c.stderr), (0, ""))
            r = np.loadtxt(os.path.join(white, "t.txt.sigma")) / np.loadtxt(os.path.join(white, "d.txt.sigma"))
            self.assertLess(abs(np.median(r) - 1), 0.15, np.median(r))

            out = os.path.join(tmp, "s1")
            c = run([SLABCONV, "--tds", "ref.txt", "sample.txt", "--thickness", "500e-6", "--dark", "dark.txt",
                     "--snr-band", "10", "band.txt"], out)
            self.assertEqual((c.returncode, c.stderr), (0, ""))
            b = np.loadtxt(os.path.join(out, "band.txt"))
            bs = np.loadtxt(os.path.join(out, "band.txt.sigma"))
            self.assertTrue(np.all(np.hypot(b[:, 0], b[:, 1]) >= 10 * bs))
            # The whole grid's values next to the band fall below 10 sigma.
            f0, f1, n = c.stdout.split()[1:]
            c = run([SLABCONV, "--tds", "ref.txt", "sample.txt", "--thickness", "500e-6", "--dark", "dark.txt",
                     "--fmin", "1", "all.txt"], out)
            a = np.loadtxt(os.path.join(out, "all.txt"))
            sa = np.loadtxt(os.path.join(out, "all.txt.sigma"))
            fa0 = float(c.stdout.split()[1])
            df = (float(c.stdout.split()[2]) - fa0) / (int(c.stdout.split()[3]) - 1)
            i0 = int(round((float(f0) - fa0) / df))
            i1 = i0 + int(n) - 1
            np.testing.assert_array_equal(a[i0:i1 + 1], b)
            for i in (i0 - 1, i1 + 1):
                self.assertLess(np.hypot(*a[i]), 10 * sa[i])


class ThzFile(unittest.TestCase):
    """A .thz file written by the trace generator (through the format
    community's pydotthz) gives the very bytes of the text route: the same
    pair file, the same repeated scans and the same dark-trace sigma, and
    the measurement's metadata on standard error."""

    def test_same_spectrum_as_the_text_files(self):
        with tempfile.TemporaryDirectory() as tmp:
            g = run([sys.executable, GENERATOR, "--d", "412.7e-6", "--eps", "6.1,0.08", "--dark", "--scans", "3",
                     "--thz", os.path.join(tmp, "m.thz"), "--seed", "9", "--out", tmp], tmp)
            self.assertEqual(g.returncode, 0, g.stderr)
            common = ["--thickness", "412.7e-6", "--window", "0", "50"]
            text = run([SLABCONV, "--tds", "ref.txt", "sample.txt", "sample2.txt", "sample3.txt",
                        "--dark", "dark.txt", "--snr-band", "10"] + common + ["t.txt"], tmp)
            self.assertEqual((text.returncode, text.stderr), (0, ""))
            thz = run([SLABCONV, "--thz", "m.thz", "--reference", "Reference", "--sample", "Sample",
                       "--sample", "Sample2", "--sample", "Measurement 1/Sample3", "--dark", "Dark",
                       "--snr-band", "10"] + common + ["z.txt"], tmp)
            self.assertEqual(thz.returncode, 0, thz.stderr)
            self.assertEqual(thz.stdout, text.stdout)
            for name in ("t.txt", "t.txt.sigma"):
                with open(os.path.join(tmp, name)) as a, open(os.path.join(tmp, name.replace("t.", "z.", 1))) as b:
                    self.assertEqual(a.read().replace("'t.txt'", "'z.txt'"), b.read())
            self.assertEqual(thz.stderr.count("\n"), 1, thz.stderr)
            for words in ("Measurement 'Measurement 1' of 'm.thz': ", "instrument: none (tools/thz_traces.py)",
                          "thickness (mm): 0.4127", "temperature (K): 295"):
                self.assertIn(words, thz.stderr)


    def test_refusals(self):
        import numpy as np
        from pydotthz import DotthzFile
        with tempfile.TemporaryDirectory() as tmp:
            t = np.arange(100) * 0.05
            with DotthzFile(os.path.join(tmp, "two.thz"), "w") as fh:
                for g in ("A", "B"):
                    fh.create_group(g)
                    fh[g]["Sample"] = np.array([t, np.sin(t)]).T
                    fh[g]["Reference"] = np.array([t, np.cos(t)]).T
                fh["A"]["Falls"] = np.array([t[::-1], np.sin(t)]).T
                fh["A"]["Three"] = np.ones((3, 5))
            cases = [
                (["--reference", "A/Reference", "--sample", "Nope"], 1,
                 "Measurement 'A' of 'two.thz': no metadata\n'two.thz' holds no trace named 'Nope' (it holds 'A/Sample', 'A/Reference', 'A/Falls', "
                 "'A/Three', 'B/Sample', 'B/Reference').\n"),
                (["--reference", "Reference", "--sample", "A/Sample"], 1,
                 "'two.thz' holds a trace named 'Reference' in more than one measurement; name it as "
                 "MEASUREMENT/Reference.\n"),
                (["--reference", "A/Falls", "--sample", "A/Sample"], 1,
                 "The times of the trace do not rise at point 2 of 'A/Falls' in 'two.thz'.\n"),
                (["--reference", "A/Three", "--sample", "A/Sample"], 1,
                 "The trace 'A/Three' in 'two.thz' is not an array of numbers of n rows of two (time, field) or "
                 "two rows of n.\n"),
            ]
            for opts, status, err in cases:
                with self.subTest(opts):
                    r = run([SLABCONV, "--thz", "two.thz"] + opts + ["o.txt"], tmp)
                    self.assertEqual((r.returncode, r.stderr), (status, err))
            # Both measurements' traces by their full names: no metadata.
            r = run([SLABCONV, "--thz", "two.thz", "--reference", "A/Reference", "--sample", "B/Sample", "o.txt"],
                    tmp)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stderr, "Measurement 'A' of 'two.thz': no metadata\n"
                                       "Measurement 'B' of 'two.thz': no metadata\n")
            with open(os.path.join(tmp, "x.thz"), "w") as fh:
                fh.write("not hdf5\n")
            r = run([SLABCONV, "--thz", "x.thz", "--reference", "a", "--sample", "b", "o.txt"], tmp)
            self.assertEqual((r.returncode, r.stderr), (1, "Unable to open 'x.thz' as a .thz (HDF5) file.\n"))


class WeightedFit(unittest.TestCase):
    """A weighted fit ("weights 1") of traces whose noise rolls off above
    1 THz, so that the noise of S21 changes by an order of magnitude over
    the band: with the dark trace's sigma, the 68 % intervals of eps' and
    eps'' hold the true material at 55 to 85 % of the nodes over ten noise
    draws (the side file's correlation_points counted: the zero-padded
    transform spreads each independent frequency's noise over about 7 grid
    points; without it they held it at 48 %, the unweighted intervals of
    the same traces at 51 %); the same side file beside a run without
    "weights 1" changes no byte of its output, and a weighted thickness
    sweep's interval holds the truth."""

    def test_intervals_hold_the_truth(self):
        with tempfile.TemporaryDirectory() as tmp:
            inside = total = 0
            for seed, out in zip(range(1, 11), rolled_off_traces(range(1, 11), tmp)):
                c = run([SLABCONV, "--tds", "ref.txt", "sample.txt", "--thickness", "500e-6", "--dark",
                         "dark.txt", "--fmin", "0.3e12", "--fmax", "2.1e12", "h.txt"], out)
                self.assertEqual((c.returncode, c.stderr), (0, ""))
                lines = [c.stdout.strip(), "spread 0", "ord 30", "eps_real 3.985 4.015 121 0",
                         "eps_imag 0.035 0.065 121 0", "band 0.3e12 2.1e12 7 0", "iter 3", "d 500e-6",
                         "table 1"]
                with open(os.path.join(out, "w.parm"), "w") as fh:
                    fh.write("\n".join(lines + ["weights 1"]) + "\n")
                r = run([SLABFIT, "w.parm", "h.txt"], out)
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                with open(os.path.join(out, "eps_r.csv")) as fh:
                    head = fh.readline().strip().split(",")
                    rows = [dict(zip(head, l.strip().split(","))) for l in fh]
                self.assertEqual(len(rows), 7)
                for row in rows:
                    for name, truth in (("eps_real", 4.0), ("eps_loss", 0.05)):
                        total += 1
                        inside += float(row[name + "_low"]) <= truth <= float(row[name + "_high"])
                if seed == 1:
                    # Unweighted, the side file is not read: the bytes of a
                    # run without it.
                    with open(os.path.join(out, "u.parm"), "w") as fh:
                        fh.write("\n".join(lines) + "\n")
                    outs = []
                    for keep in (True, False):
                        if not keep:
                            os.remove(os.path.join(out, "h.txt.sigma"))
                        r = run([SLABFIT, "u.parm", "h.txt"], out)
                        with open(os.path.join(out, "eps_r.out")) as a, open(os.path.join(out, "eps_r.csv")) as b:
                            outs.append((r.returncode, r.stderr, a.read(), b.read()))
                    self.assertEqual(outs[0], outs[1])
                    # A weighted thickness sweep: its interval, in the
                    # weights' units, holds the truth and stays narrow.
                    c = run([SLABCONV, "--tds", "ref.txt", "sample.txt", "--dark", "dark.txt", "--fmin", "0.3e12",
                             "--fmax", "2.1e12", "hh.txt"], out)
                    self.assertEqual((c.returncode, c.stderr), (0, ""))
                    sweep = [c.stdout.strip(), "spread 0", "ord 30", "eps_real 3.98 4.02 81 0",
                             "eps_imag 0.035 0.065 61 0", "band 0.3e12 2.1e12 4 0", "iter 2", "air_ref 1",
                             "d_sweep 495e-6 505e-6 5", "table 1", "weights 1"]
                    with open(os.path.join(out, "d.parm"), "w") as fh:
                        fh.write("\n".join(sweep) + "\n")
                    r = run([SLABFIT, "d.parm", "hh.txt"], out)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    with open(os.path.join(out, "eps_r.csv")) as fh:
                        fh.readline()
                        d, lo, hi = map(float, fh.readline().strip().split(",")[-3:])
                    self.assertLessEqual(lo, 500e-6)
                    self.assertGreaterEqual(hi, 500e-6)
                    self.assertLess(hi - lo, 5e-6, (d, lo, hi))
            self.assertGreaterEqual(inside / total, 0.55, (inside, total))
            self.assertLessEqual(inside / total, 0.85, (inside, total))


if __name__ == "__main__":
    unittest.main()
