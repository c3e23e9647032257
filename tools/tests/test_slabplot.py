"""slabplot: figures of a small real run (slabsim -> slabfit -> slabplot).

Run by CTest with the plotting interpreter; SLABPLOT_LAUNCHER, SLABFIT_BIN
and SLABSIM_BIN name the built programs.  Without matplotlib the import
below fails and so does the test: plots are part of the product."""

import os
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "slabplot"))
import slabplot  # noqa: E402
import numpy as np  # noqa: E402

PARM = """% small free-space run
d 0.005
D 0.4
spread 1
ord 6
eps_real 2 5 61 0
eps_imag 0.01 0.3 30 0
f 4e9 14e9 121
band 4.5e9 13.5e9 4 0
iter 2
"""
KNOWN = "3.2 -0.05\n3.1 -0.06\n3.05 -0.07\n3.0 -0.08\n"


def env(name):
    value = os.environ.get(name)
    if not value:
        raise AssertionError("%s not set: run this test through ctest" % name)
    return value


def png_info(path):
    """(width, height) from a PNG's IHDR, after checking the signature and
    every chunk's CRC, so a truncated or garbled file fails."""
    with open(path, "rb") as fh:
        data = fh.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG signature"
    pos, size = 8, None
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + length]
        (crc,) = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        assert zlib.crc32(kind + body) & 0xFFFFFFFF == crc, "bad CRC in chunk %r" % kind
        if kind == b"IHDR":
            size = struct.unpack(">II", body[:8])
        if kind == b"IEND":
            return size
        pos += 12 + length
    raise AssertionError("no IEND chunk")


class RunDir(unittest.TestCase):
    """A temporary directory holding one run: files written, a spectrum
    simulated from a known material, and the fit of it."""

    PARM = "p.parm"   #: the fitted run's parameter file
    DATA = "s21.txt"  #: the simulated spectrum it fits

    @classmethod
    def make_run(cls, files, sim_parm, eps_file, fit_kw=None):
        cls.tmp = tempfile.TemporaryDirectory()
        d = cls.dir = cls.tmp.name
        for name, text in files.items():
            with open(os.path.join(d, name), "w") as fh:
                fh.write(text)
        with open(os.path.join(d, cls.DATA), "w") as fh:
            subprocess.run([env("SLABSIM_BIN"), "--noise", "0.003", sim_parm, eps_file], cwd=d, stdout=fh,
                           check=True)
        subprocess.run([env("SLABFIT_BIN"), cls.PARM, cls.DATA], cwd=d, check=True, **(fit_kw or {}))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def load(self, **kw):
        return slabplot.load_run(self.path(self.PARM), self.path(self.DATA), self.path("eps_r.out"), **kw)


class SmallRun(RunDir):
    @classmethod
    def setUpClass(cls):
        cls.make_run({"p.parm": PARM, "known.eps": KNOWN}, "p.parm", "known.eps")

    def test_figures_have_the_expected_axes_and_data(self):
        os.environ.setdefault("SLABSIM_BIN", env("SLABSIM_BIN"))
        run = slabplot.load_run(self.path("p.parm"), self.path("s21.txt"), self.path("eps_r.out"))
        figs = slabplot.make_figures(run)
        eps_axes = figs["permittivity"].axes
        self.assertEqual([a.get_ylabel() for a in eps_axes],
                         [slabplot.LABEL_EPS_REAL, slabplot.LABEL_EPS_IMAG, slabplot.LABEL_TAN])
        self.assertEqual(eps_axes[-1].get_xlabel(), "Frequency (GHz)")
        # One point per band node, at the node frequencies in GHz, and the
        # loss plotted positive (eps'' = minus the stored imaginary part).
        x, y = eps_axes[1].lines[0].get_data()
        self.assertEqual(len(x), 4)
        self.assertAlmostEqual(x[0], 4.5, places=5)
        self.assertAlmostEqual(x[-1], 13.5, places=5)
        self.assertTrue(all(v > 0 for v in y))
        with open(self.path("eps_r.out")) as fh:
            fitted = [tuple(map(float, line.split())) for line in fh]
        self.assertEqual(list(eps_axes[0].lines[0].get_ydata()), [p[0] for p in fitted])
        xt, yt = eps_axes[2].lines[0].get_data()
        self.assertAlmostEqual(yt[0], -fitted[0][1] / fitted[0][0])

        # Reference values (e.g. known or datasheet ones) beside the fit.
        run["reference"] = slabplot.read_eps(self.path("known.eps"), 4)
        run["reference_label"] = "known"
        ref_axes = slabplot.permittivity_figure(run).axes
        self.assertEqual([len(a.lines) for a in ref_axes], [2, 2, 2])
        self.assertEqual(list(ref_axes[1].lines[1].get_ydata()), [0.05, 0.06, 0.07, 0.08])
        self.assertEqual([t.get_text() for t in ref_axes[0].get_legend().get_texts()], ["fitted", "known"])

        s_axes = figs["s21"].axes
        self.assertEqual([a.get_ylabel() for a in s_axes],
                         [slabplot.LABEL_MAG, slabplot.LABEL_PHASE_DELAY, slabplot.LABEL_RESID])
        self.assertEqual(s_axes[-1].get_xlabel(), "Frequency (GHz)")
        labels = [line.get_label() for line in s_axes[0].lines]
        self.assertIn("measured", labels)
        self.assertIn("fitted model", labels)
        # A fit of slabsim's own model: the fitted curve follows the measured
        # one to within the noise, and the residual sits far below |S21|.
        mag_meas = s_axes[0].lines[0].get_ydata()
        mag_fit = s_axes[0].lines[1].get_ydata()
        self.assertEqual(len(mag_meas), 121)
        self.assertLess(max(abs(a - b) for a, b in zip(mag_meas, mag_fit)), 0.3)
        self.assertLess(max(s_axes[2].lines[0].get_ydata()), -30)

    def test_frequency_unit_follows_the_grid(self):
        self.assertEqual([slabplot.freq_unit(f)[1] for f in (18e9, 1e9, 8.5e8, 2e5, 50.0)],
                         ["GHz", "GHz", "MHz", "kHz", "Hz"])

    def test_launcher_writes_images(self):
        launcher = env("SLABPLOT_LAUNCHER")
        res = subprocess.run([launcher, "-o", "run", "--format", "png,svg,pdf", "p.parm", "s21.txt"], cwd=self.dir,
                             capture_output=True, text=True)
        self.assertEqual(res.returncode, 0, res.stderr)
        names = res.stdout.split()
        self.assertEqual(sorted(names), sorted("run_%s.%s" % (n, e) for n in ("permittivity", "s21")
                                               for e in ("png", "svg", "pdf")))
        for name in ("run_permittivity.png", "run_s21.png"):
            w, h = png_info(self.path(name))
            self.assertGreaterEqual(w, 800)
            self.assertGreaterEqual(h, 800)
            self.assertGreater(os.path.getsize(self.path(name)), 20000)
        with open(self.path("run_s21.svg"), encoding="utf-8") as fh:
            svg = fh.read()
        self.assertTrue(svg.lstrip().startswith("<?xml"))
        self.assertIn("<svg", svg)
        with open(self.path("run_permittivity.pdf"), "rb") as fh:
            self.assertEqual(fh.read(5), b"%PDF-")

    def test_help_and_version_on_stdout(self):
        launcher = env("SLABPLOT_LAUNCHER")
        for args in (["--help"], ["-h"], ["--help", "p.parm", "--format", "gif"], ["-h", "--no-such-option"]):
            with self.subTest(args=args):
                res = subprocess.run([launcher] + args, cwd=self.dir, capture_output=True, text=True)
                self.assertEqual((res.returncode, res.stderr), (0, ""))
                self.assertTrue(res.stdout.startswith("Usage: slabplot [options] parm_file s21_file"), res.stdout)
                for option in ("--output", "--format", "--fitted", "--reference", "--wrapped-phase", "--version"):
                    self.assertIn(option, res.stdout)
        for args in (["--version"], ["--version", "p.parm", "s21.txt"]):
            with self.subTest(args=args):
                res = subprocess.run([launcher] + args, cwd=self.dir, capture_output=True, text=True)
                self.assertEqual((res.returncode, res.stderr), (0, ""))
                self.assertEqual(res.stdout, "slabplot %s\n" % env("SLABFIT_VERSION"))

    def test_refusals(self):
        launcher = env("SLABPLOT_LAUNCHER")
        cases = [
            (["p.parm", "s21.txt", "missing.eps"], 1,
             "Unable to open permittivity file 'missing.eps'.\nReason: No such file or directory.\n"),
            (["p.parm", "nothere.txt"], 1, "Unable to open S-parameters file 'nothere.txt'.\nReason: "),
            (["--bogus", "p.parm", "s21.txt"], 2, "Unknown option '--bogus'.\nusage: slabplot"),
            (["known.eps", "s21.txt"], 1, "Parameter file 'known.eps' does not give the frequency grid"),
            (["p.parm", "known.eps"], 1, "Unable to read 121 S-parameters from 'known.eps'."),
            (["p.parm", "s21.txt", "s21.txt"], 1, "holds 121 permittivities; give one per band node (4)"),
            (["--format", "gif", "p.parm", "s21.txt"], 2, "unknown format 'gif'"),
            ([], 2, "usage: slabplot"),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                res = subprocess.run([launcher] + args, cwd=self.dir, capture_output=True, text=True)
                self.assertEqual(res.returncode, status, res.stderr)
                self.assertIn(message, res.stderr)

    def test_fitted_spectrum_from_a_file(self):
        # --fitted needs no slabsim; without it a missing slabsim is named.
        with open(self.path("fit.txt"), "w") as fh:
            subprocess.run([env("SLABSIM_BIN"), "p.parm", "eps_r.out"], cwd=self.dir, stdout=fh, check=True)
        no_sim = dict(os.environ, SLABSIM_BIN="/nonexistent/slabsim")
        res = subprocess.run([env("SLABPLOT_LAUNCHER"), "-o", "f", "--fitted", "fit.txt", "p.parm", "s21.txt"],
                             cwd=self.dir, capture_output=True, text=True, env=no_sim)
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertEqual(res.stdout.split(), ["f_permittivity.png", "f_s21.png"])
        png_info(self.path("f_s21.png"))
        res = subprocess.run([env("SLABPLOT_LAUNCHER"), "p.parm", "s21.txt"], cwd=self.dir, capture_output=True,
                             text=True, env=no_sim)
        self.assertEqual(res.returncode, 1)
        self.assertIn("Unable to run slabsim ('/nonexistent/slabsim')", res.stderr)

    def test_wrapped_phase_option_reaches_the_figure(self):
        os.environ.setdefault("SLABSIM_BIN", env("SLABSIM_BIN"))
        for extra, wrapped in (([], False), (["--wrapped-phase"], True)):
            with self.subTest(extra=extra), mock.patch.object(slabplot, "make_figures", return_value={}) as mf:
                self.assertEqual(slabplot.main(extra + [self.path("p.parm"), self.path("s21.txt"),
                                                        self.path("eps_r.out")]), 0)
                self.assertEqual(mf.call_args.kwargs.get("wrapped_phase"), wrapped)

    def test_slabsim_failure_is_reported(self):
        with open(self.path("bad.eps"), "w") as fh:
            fh.write("0 0\n")
        res = subprocess.run([env("SLABPLOT_LAUNCHER"), "p.parm", "s21.txt", "bad.eps"], cwd=self.dir,
                             capture_output=True, text=True)
        self.assertEqual(res.returncode, 1)
        self.assertIn("slabsim failed: Modelled S21 at frequency 0", res.stderr)


class ResultTable(RunDir):
    """The intervals and flags of a run with "table 1" on the permittivity
    figure, and a table that belongs to another fit left out."""

    @classmethod
    def setUpClass(cls):
        cls.make_run({"p.parm": PARM + "table 1\n", "known.eps": KNOWN}, "p.parm", "known.eps")
        os.environ.setdefault("SLABSIM_BIN", env("SLABSIM_BIN"))

    def test_error_bars_follow_the_table(self):
        run = self.load()
        table = slabplot.read_table(self.path("eps_r.csv"), 4)
        axes = slabplot.permittivity_figure(run).axes
        for ax, lo, hi in ((axes[0], table["real_low"], table["real_high"]),
                           (axes[1], table["loss_low"], table["loss_high"])):
            # One vertical bar per node, from the lower to the upper bound.
            segs = ax.collections[0].get_segments()
            self.assertEqual(len(segs), 4)
            for seg, a, b in zip(segs, lo, hi):
                self.assertAlmostEqual(seg[0][1], a, places=6)
                self.assertAlmostEqual(seg[1][1], b, places=6)
        # tan delta's bars span the loss's bounds over eps'`s other bounds.
        segs = axes[2].collections[0].get_segments()
        for seg, k in zip(segs, range(4)):
            self.assertAlmostEqual(seg[0][1], table["loss_low"][k] / table["real_high"][k], places=9)
            self.assertAlmostEqual(seg[1][1], table["loss_high"][k] / table["real_low"][k], places=9)
        self.assertFalse([line for line in axes[0].lines if line.get_label().startswith("flagged")])
        self.assertEqual(list(axes[0].texts), [])
        # The legend beside the panels, not over the last nodes' bars.
        legend = axes[0].get_legend()
        self.assertGreaterEqual(legend.get_bbox_to_anchor().x0, axes[0].get_window_extent().x1)
        # Without the table (or with --no-table) the figure has no bars and says so.
        bare = slabplot.permittivity_figure(self.load(use_table=False)).axes
        self.assertEqual(len(bare[0].collections), 0)
        self.assertTrue(bare[0].get_title().endswith("\n" + slabplot.NO_TABLE_NOTE))
        self.assertNotIn(slabplot.NO_TABLE_NOTE, axes[0].get_title())

    def test_flagged_nodes_are_marked_and_a_foreign_table_is_not_used(self):
        with open(self.path("eps_r.csv")) as fh:
            lines = fh.read().splitlines()
        self.assertEqual(lines[0], slabplot.TABLE_HEADER)
        self.assertEqual(len(slabplot.read_table(self.path("eps_r.csv"), 4)["rms_percent"]), 4)
        row = lines[3].split(",")
        row[8] = "edge_real;ambiguous"
        lines[3] = ",".join(row)
        with open(self.path("flagged.csv"), "w") as fh:
            fh.write("\n".join(lines) + "\n")
        axes = slabplot.permittivity_figure(self.load(table_file=self.path("flagged.csv"))).axes
        # A ring per word around the one flagged node, each word named once
        # in the legend, and no text that could run over other nodes.
        for word in ("edge_real", "ambiguous"):
            marks = [line for line in axes[0].lines if line.get_label() == "flagged: " + word]
            self.assertEqual(len(marks), 1, word)
            self.assertEqual(len(marks[0].get_xdata()), 1)
        self.assertIn("flagged: ambiguous", [t.get_text() for t in axes[0].get_legend().get_texts()])
        self.assertEqual(list(axes[0].texts), [])

        # A table of another fit: named and refused when given, left out
        # with a note when it only lies beside the eps file.
        other = lines[:]
        other[1] = ",".join(["4.5e9", "9.5"] + other[1].split(",")[2:])
        with open(self.path("other.csv"), "w") as fh:
            fh.write("\n".join(other) + "\n")
        with self.assertRaisesRegex(slabplot.RunError, "is not that of"):
            self.load(table_file=self.path("other.csv"))
        res = subprocess.run([env("SLABPLOT_LAUNCHER"), "--table", "other.csv", "p.parm", "s21.txt"], cwd=self.dir,
                             capture_output=True, text=True)
        self.assertEqual(res.returncode, 1)
        self.assertIn("The result table 'other.csv' is not that of 'eps_r.out'.", res.stderr)
        with open(self.path("eps_r.csv")) as fh:
            kept = fh.read()
        try:
            with open(self.path("eps_r.csv"), "w") as fh:
                fh.write("\n".join(other) + "\n")
            res = subprocess.run([env("SLABPLOT_LAUNCHER"), "p.parm", "s21.txt"], cwd=self.dir,
                                 capture_output=True, text=True)
            self.assertEqual(res.returncode, 0, res.stderr)
            self.assertIn("is not the table of", res.stderr)
        finally:
            with open(self.path("eps_r.csv"), "w") as fh:
                fh.write(kept)


# A coaxial line whose sample leaves air gaps at its bore and outside: the
# table then holds the bulk material, "eps_r.out" the apparent one.
COAX = """d 0.005
spread 0
ord 6
eps_real 2 5 61 0
eps_imag 0.01 0.3 30 0
f 1e9 10e9 91
band 1.5e9 9.5e9 3 0
iter 2
table 1
coax_gap 3.04e-3 3.10e-3 6.95e-3 7.00e-3
"""


class CoaxRun(RunDir):
    """A run with "coax_gap" and "table 1": its table is this fit's, drawn
    as the bulk values with their intervals beside the apparent ones, also
    when the table calls its flags column "quality" and has more columns."""

    @classmethod
    def setUpClass(cls):
        cls.make_run({"p.parm": COAX, "known.eps": "3.0 -0.05\n2.9 -0.06\n2.8 -0.07\n"}, "p.parm", "known.eps")
        os.environ.setdefault("SLABSIM_BIN", env("SLABSIM_BIN"))

    def check_bulk_figure(self, run):
        table = run["table"]
        self.assertIsNotNone(table)
        # The bulk material is denser than the line it partly fills.
        self.assertTrue(np.all(table["eps_real"] > run["eps"].real + 0.05), (table["eps_real"], run["eps"]))
        axes = slabplot.permittivity_figure(run).axes
        for ax, y, lo, hi in ((axes[0], table["eps_real"], table["real_low"], table["real_high"]),
                              (axes[1], table["eps_loss"], table["loss_low"], table["loss_high"])):
            bulk = [line for line in ax.lines if line.get_label() == slabplot.BULK_LABEL]
            self.assertEqual(len(bulk), 1)
            np.testing.assert_allclose(bulk[0].get_ydata(), y)
            segs = ax.collections[0].get_segments()
            self.assertEqual(len(segs), 3)
            for seg, a, b in zip(segs, lo, hi):
                self.assertAlmostEqual(seg[0][1], a, places=6)
                self.assertAlmostEqual(seg[1][1], b, places=6)
        apparent = [line for line in axes[0].lines if line.get_label().startswith("fitted, apparent")]
        np.testing.assert_allclose(apparent[0].get_ydata(), run["eps"].real)

    def test_the_bulk_table_is_this_runs_and_is_drawn_as_bulk(self):
        self.check_bulk_figure(self.load())
        res = subprocess.run([env("SLABPLOT_LAUNCHER"), "--table", "eps_r.csv", "p.parm", "s21.txt"], cwd=self.dir,
                             capture_output=True, text=True)
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertNotIn("not the table", res.stderr)

    def test_a_quality_column_and_extra_columns_are_read(self):
        with open(self.path("eps_r.csv")) as fh:
            lines = fh.read().splitlines()
        # An older table's "flags" column, its words, and columns after it.
        def cells(line):
            c = line.split(",")
            return c[:9] + ["0.25", "0.5"]
        renamed = [",".join(cells(lines[0])[:8] + ["flags", "extra", "another"])]
        renamed += [",".join(cells(line)) for line in lines[1:]]
        row = renamed[2].split(",")
        row[8] = "edge_loss"
        renamed[2] = ",".join(row)
        with open(self.path("quality.csv"), "w") as fh:
            fh.write("\n".join(renamed) + "\n")
        run = self.load(table_file=self.path("quality.csv"))
        self.check_bulk_figure(run)
        self.assertEqual(run["table"]["flags"], [[], ["edge_loss"], []])
        # A row short of the header's columns is still refused.
        with open(self.path("short.csv"), "w") as fh:
            fh.write("\n".join(renamed[:2] + [lines[2]] + renamed[3:]) + "\n")
        with self.assertRaisesRegex(slabplot.RunError, "Line 3 of .* is not a row of the result table"):
            slabplot.read_table(self.path("short.csv"), 3)


# A small THz run with the thickness from the data: H made by slabsim
# ("air_ref 1") for a 500.3 um slab, fitted over a sweep of 9 thicknesses.
THZ = """spread 0
ord 5
eps_real 11 13 81 0
eps_imag 0.005 0.5 31 1
f 0.2e12 1.5e12 66
band 0.2e12 1.5e12 3 0
iter 2
air_ref 1
"""
THZ_SWEEP = THZ + "d_sweep 496e-6 504e-6 9\ntable 1\n"


class SweepRun(RunDir):
    """A run with "d_sweep": its profile "d_sweep.csv" gives the thickness
    figure, and the fitted spectrum is modelled at the best thickness."""

    PARM = "sweep.parm"
    DATA = "h.txt"

    @classmethod
    def setUpClass(cls):
        cls.make_run({"made.parm": THZ + "d 500.3e-6\n", "sweep.parm": THZ_SWEEP, "k.eps": "12 -0.05\n"},
                     "made.parm", "k.eps", {"capture_output": True})
        os.environ.setdefault("SLABSIM_BIN", env("SLABSIM_BIN"))

    def test_profile_figure_shows_the_sweep_and_its_best_thickness(self):
        run = self.load()
        with open(self.path("d_sweep.csv")) as fh:
            lines = fh.read().splitlines()
        rows = [tuple(map(float, line.split(","))) for line in lines[1:]]
        with open(self.path("eps_r.csv")) as fh:
            best, low, high = map(float, fh.read().splitlines()[1].split(",")[-3:])
        self.assertEqual(len(rows), 9)
        figs = slabplot.make_figures(run)
        self.assertEqual(sorted(figs), ["permittivity", "s21", "thickness"])
        (ax,) = figs["thickness"].axes
        self.assertEqual((ax.get_xlabel(), ax.get_ylabel()),
                         (slabplot.LABEL_THICKNESS % "µm", slabplot.LABEL_SWEEP_RMS))
        by_label = {line.get_label(): line for line in ax.lines}
        x, y = by_label["fit at each sweep thickness"].get_data()
        np.testing.assert_allclose(x, [r[0] * 1e6 for r in rows], rtol=1e-12)
        self.assertEqual(list(y), [r[1] for r in rows])
        bx, by = by_label["best thickness"].get_data()
        self.assertAlmostEqual(bx[0], best * 1e6, places=9)
        self.assertEqual(by[0], min(r[1] for r in rows))
        # The 68 % interval is a band from its low to its high bound, which
        # holds the thickness the data were made with.
        (span,) = [p for p in ax.patches if p.get_label() == "68 % interval"]
        if hasattr(span, "get_width"):  # a Rectangle (newer matplotlib), else a Polygon
            xs = [span.get_x(), span.get_x() + span.get_width()]
        else:
            xs = [v[0] for v in span.get_xy()]
        self.assertAlmostEqual(min(xs), low * 1e6, places=9)
        self.assertAlmostEqual(max(xs), high * 1e6, places=9)
        self.assertLessEqual(low, 500.3e-6)
        self.assertGreaterEqual(high, 500.3e-6)
        self.assertIn("d = %.6g µm" % (best * 1e6), ax.get_legend().get_title().get_text())
        # The fitted H is slabsim's at the best thickness, relative to the
        # empty path as the data are: it follows the measured curve.
        self.assertEqual(run["d"], best)
        s_axes = figs["s21"].axes
        mag_meas, mag_fit = (np.asarray(line.get_ydata()) for line in s_axes[0].lines[:2])
        self.assertLess(np.max(np.abs(mag_meas - mag_fit)), 0.3)
        ph_meas, ph_fit = (np.asarray(line.get_ydata()) for line in s_axes[1].lines[:2])
        self.assertLess(np.max(np.abs(ph_meas - ph_fit)), 2.0)
        # One unit of length for the run: the subtitles and the axis agree.
        self.assertIn("d = %.6g µm" % (best * 1e6), s_axes[0].get_title())
        self.assertIn("d = %.6g µm" % (best * 1e6), ax.get_title())

    def test_launcher_writes_the_thickness_figure(self):
        res = subprocess.run([env("SLABPLOT_LAUNCHER"), "-o", "t", "sweep.parm", "h.txt"], cwd=self.dir,
                             capture_output=True, text=True)
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertEqual(res.stdout.split(), ["t_permittivity.png", "t_s21.png", "t_thickness.png"])
        w, h = png_info(self.path("t_thickness.png"))
        self.assertGreaterEqual(w, 800)

    def test_missing_or_foreign_profiles(self):
        # A profile of another sweep (other thicknesses), or none where the
        # fitted spectrum needs the best thickness, is refused by name; with
        # --fitted no thickness is needed and no profile is drawn.
        with open(self.path("d_sweep.csv")) as fh:
            lines = fh.read().splitlines()
        with open(self.path("other.csv"), "w") as fh:
            fh.write("\n".join(lines[:1] + lines[2:]) + "\n")
        with self.assertRaisesRegex(slabplot.RunError, "is not that of the sweep in"):
            self.load(sweep_file=self.path("other.csv"))
        with open(self.path("bad.csv"), "w") as fh:
            fh.write(lines[0] + "\n0.0005;1.0\n")
        with self.assertRaisesRegex(slabplot.RunError, "Line 2 of .* is not a line of the thickness profile"):
            self.load(sweep_file=self.path("bad.csv"))
        with self.assertRaisesRegex(slabplot.RunError, "not a thickness profile"):
            self.load(sweep_file=self.path("eps_r.csv"))
        os.makedirs(self.path("elsewhere"), exist_ok=True)
        with open(self.path("eps_r.out")) as src, open(self.path("elsewhere/eps_r.out"), "w") as dst:
            dst.write(src.read())
        res = subprocess.run([env("SLABPLOT_LAUNCHER"), "sweep.parm", "h.txt", "elsewhere/eps_r.out"], cwd=self.dir,
                             capture_output=True, text=True)
        self.assertEqual(res.returncode, 1)
        self.assertIn("sweeps the thickness", res.stderr)
        self.assertIn("elsewhere/d_sweep.csv", res.stderr)
        res = subprocess.run([env("SLABPLOT_LAUNCHER"), "--sweep", "d_sweep.csv", "-o", "e", "sweep.parm", "h.txt",
                              "elsewhere/eps_r.out"], cwd=self.dir, capture_output=True, text=True)
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertIn("e_thickness.png", res.stdout.split())
        with open(self.path("eps_r.csv")) as fh:
            best = fh.read().splitlines()[1].split(",")[-3]
        fitted = subprocess.run([env("SLABSIM_BIN"), "--thickness", best, "sweep.parm",
                                 "eps_r.out"], cwd=self.dir, capture_output=True, text=True, check=True).stdout
        with open(self.path("fit.txt"), "w") as fh:
            fh.write(fitted)
        run = slabplot.load_run(self.path("sweep.parm"), self.path("h.txt"), self.path("elsewhere/eps_r.out"),
                                fitted_file=self.path("fit.txt"))
        self.assertEqual(sorted(slabplot.make_figures(run)), ["permittivity", "s21"])

    def test_profiles_and_tables_of_every_layout(self):
        # Without the table the best thickness is the profile's lowest
        # point and no interval is drawn; an older profile's comment line
        # and an older table still read.
        with open(self.path("d_sweep.csv")) as fh:
            prof = fh.read().splitlines()
        with open(self.path("eps_r.csv")) as fh:
            table = fh.read().splitlines()
        sweep = slabplot.read_sweep(self.path("d_sweep.csv"))
        rms = [float(r.split(",")[1]) for r in prof[1:]]
        self.assertEqual(sweep["best"], float(prof[1 + rms.index(min(rms))].split(",")[0]))
        self.assertIsNone(sweep["low"])
        run = self.load(use_table=False)
        (ax,) = slabplot.thickness_figure(run).axes
        self.assertEqual([p for p in ax.patches if p.get_label() == "68 % interval"], [])
        best = table[1].split(",")[-3:]
        with open(self.path("old_sweep.csv"), "w") as fh:
            fh.write("\n".join(prof + ["# thickness_m," + ",".join(best)]) + "\n")
        self.assertEqual(slabplot.read_sweep(self.path("old_sweep.csv"))["low"], float(best[1]))
        old = [slabplot.TABLE_OLD_HEADER] + [",".join(r.split(",")[:9]) for r in table[1:]]
        with open(self.path("old.csv"), "w") as fh:
            fh.write("\n".join(old + ["# thickness_m," + ",".join(best)]) + "\n")
        t = slabplot.read_table(self.path("old.csv"), 3)
        self.assertIsNone(t["rms_percent"])
        self.assertEqual(t["thickness"], tuple(map(float, best)))

    def test_a_run_without_a_sweep_ignores_a_profile_beside_it(self):
        # A later run of a parameter file without d_sweep in the same
        # directory: the older profile is not drawn, unless named, which is
        # refused.
        with open(self.path("fixed.parm"), "w") as fh:
            fh.write(THZ + "d 500.3e-6\n")
        run = slabplot.load_run(self.path("fixed.parm"), self.path("h.txt"), self.path("eps_r.out"))
        self.assertIsNone(run["sweep"])
        self.assertEqual(sorted(slabplot.make_figures(run)), ["permittivity", "s21"])
        with self.assertRaisesRegex(slabplot.RunError, "does not sweep the thickness"):
            slabplot.load_run(self.path("fixed.parm"), self.path("h.txt"), self.path("eps_r.out"),
                              sweep_file=self.path("d_sweep.csv"))


class PhaseAndNodes(unittest.TestCase):
    """The S21 figure of a run made up here: a pure delay of ten turns over
    the band, starting at +179 degrees, and a model 2 degrees ahead of it,
    which starts at -179 degrees in the principal range."""

    F = np.linspace(4e9, 14e9, 121)
    TAU = 1e-9
    NODES = np.array([4e9, 7e9, 10e9, 14e9])  # on major grid lines, two at the ends of the axis

    def run_dict(self):
        phase = np.radians(179.0 - 360.0 * (self.F - self.F[0]) * self.TAU)
        measured = 0.9 * np.exp(1j * phase)
        return dict(freq=self.F, nodes=self.NODES, measured=measured, fitted=measured * np.exp(1j * np.radians(2.0)),
                    s21_file="made-up.txt", d=0.005, eps=np.full(4, 3 - 0.05j))

    def expected_deg(self):
        return 179.0 - 360.0 * (self.F - self.F[0]) * self.TAU

    def test_phase_less_its_delay_by_default(self):
        # A pure delay is a straight line: less that line, the measurement
        # is flat at 0 and the model 2 degrees above it, and the panel
        # states the delay removed.
        ax = slabplot.s21_figure(self.run_dict()).axes[1]
        self.assertEqual(ax.get_ylabel(), slabplot.LABEL_PHASE_DELAY)
        meas, fit = (np.asarray(line.get_ydata(), dtype=float) for line in ax.lines[:2])
        np.testing.assert_allclose(meas, 0.0, atol=1e-6)
        np.testing.assert_allclose(fit, 2.0, atol=1e-6)
        self.assertEqual(ax.get_title(loc="right"), "straight line removed: delay 1 ns")

    def test_phase_unwrapped_or_wrapped_on_request(self):
        expect = self.expected_deg()
        ax = slabplot.s21_figure(self.run_dict(), phase="unwrapped").axes[1]
        self.assertEqual(ax.get_ylabel(), slabplot.LABEL_PHASE)
        meas, fit = (np.asarray(line.get_ydata(), dtype=float) for line in ax.lines[:2])
        # Continuous through all ten turns, and the model on the measured
        # curve's branch although its principal value starts a turn away.
        np.testing.assert_allclose(meas, expect, atol=1e-6)
        np.testing.assert_allclose(fit, expect + 2.0, atol=1e-6)

        ax = slabplot.s21_figure(self.run_dict(), wrapped_phase=True).axes[1]
        self.assertEqual(ax.get_ylabel(), slabplot.LABEL_PHASE_WRAPPED)
        for line, offset in zip(ax.lines[:2], (0.0, 2.0)):
            y = np.asarray(line.get_ydata(), dtype=float)
            shown = y[~np.isnan(y)]
            self.assertEqual(len(shown), len(self.F))
            self.assertGreater(np.isnan(y).sum(), 8)  # a break at every wrap, no line across the plot
            self.assertTrue(np.all((shown > -180) & (shown <= 180)))
            np.testing.assert_allclose(np.cos(np.radians(shown - expect - offset)), 1.0, atol=1e-9)

    def test_band_nodes_are_drawn_above_the_grid_and_marked(self):
        fig = slabplot.s21_figure(self.run_dict())
        ghz = list(self.NODES / 1e9)
        for i, ax in enumerate(fig.axes):
            with self.subTest(panel=i):
                # Grid lines are drawn with their axis, at the axis's zorder.
                grid = ax.xaxis.get_gridlines()[0]
                lines = [line for line in ax.lines if line.get_label() == "_band node"]
                self.assertEqual([line.get_xdata()[0] for line in lines], ghz)
                for line in lines:
                    self.assertGreater(line.get_zorder(), ax.xaxis.get_zorder())
                    self.assertNotEqual(line.get_color(), grid.get_color())
        marks = [line for line in fig.axes[0].lines if line.get_label() == "_band node mark"]
        self.assertEqual(len(marks), 1)
        self.assertEqual(list(marks[0].get_xdata()), ghz)
        self.assertFalse(marks[0].get_clip_on())  # the marks at 4 and 14 GHz sit on the axis ends
        self.assertIn(slabplot.NODE_CAPTION, fig.axes[0].get_title())

    def test_quantity_units_shading_and_misfit_follow_the_run(self):
        """A terahertz run of H (air_ref 1) is labelled H in THz with its
        thickness in µm; a microwave run S21 in GHz.  The shading of the
        frequencies outside the nodes has a legend entry, and the RMS misfit
        is above the residual panel (not over its trace) and in the
        permittivity figure's subtitle."""
        thz = dict(self.run_dict(), freq=self.F * 100, nodes=np.array([5e11, 7e11, 1e12, 1.3e12]),
                   air_ref=True, d=500e-6)
        cases = [(self.run_dict(), "S21", "GHz", "d = 5 mm"), (thz, "H", "THz", "d = 500 µm")]
        for run, q, unit, d_text in cases:
            with self.subTest(q=q):
                fig = slabplot.s21_figure(run)
                axes = fig.axes
                self.assertEqual(fig.get_suptitle(), "Measured and fitted " + q)
                self.assertEqual(axes[0].get_ylabel(), "|%s| (dB)" % q)
                self.assertEqual(axes[1].get_ylabel(), "Phase of %s less a delay line (°)" % q)
                self.assertEqual(axes[2].get_xlabel(), "Frequency (%s)" % unit)
                self.assertIn(d_text, axes[0].get_title())
                rel = np.sqrt(np.mean(np.abs(run["measured"] - run["fitted"]) ** 2) /
                              np.mean(np.abs(run["measured"]) ** 2))
                self.assertEqual(axes[2].get_title(loc="right"), "RMS misfit %.2f %% of RMS |%s|" % (100 * rel, q))
                self.assertEqual(list(axes[2].texts), [])
                eps = slabplot.permittivity_figure(run).axes
                self.assertIn("RMS misfit %.2f %%" % (100 * rel), eps[0].get_title())
                self.assertEqual(eps[2].get_xlabel(), "Frequency (%s)" % unit)
        # The terahertz nodes leave both ends of the grid unfitted: shaded,
        # and the legend says what the shading means.
        legend = slabplot.s21_figure(thz).axes[0].get_legend()
        self.assertIn(slabplot.OUTSIDE_LABEL, [t.get_text() for t in legend.get_texts()])
        self.assertEqual(len([p for p in slabplot.s21_figure(thz).axes[1].patches]), 2)



class MeasuredFileTest(unittest.TestCase):
    """The measured file as slabfit reads it: repeated scans side by side
    are plotted as their mean, a line of another count is refused by its
    number, and one pair per frequency reads as before."""

    def read(self, text, count):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "s.txt")
            with open(path, "w") as fh:
                fh.write(text)
            return slabplot.read_measured(path, count)

    def test_scans_pairs_and_refusal(self):
        np.testing.assert_allclose(self.read("\n0.5 -0.3 0.7 -0.1\n0.1 0.2 0.3 0.4\n", 2), [0.6 - 0.2j, 0.2 + 0.3j])
        np.testing.assert_allclose(self.read("0.5 -0.3\n0.7 -0.1\n", 2), [0.5 - 0.3j, 0.7 - 0.1j])
        with self.assertRaisesRegex(slabplot.RunError, "Line 2 of .* holds 2 numbers; its first line holds 2 scans"):
            self.read("1 2 3 4\n5 6\n", 2)


if __name__ == "__main__":
    unittest.main()
