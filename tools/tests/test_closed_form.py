"""The closed-form two-port inversion (tools/closed_form.py) against the
slab's physics and against the bundled holder's own published inversion.

The forward model here sums the slab's paths one by one (the direct pass
and each further round trip between the faces, for the reflection too),
not the closed sums the inversion starts from, so the round trip tests the
algebra and the branch choice.  The bundled examples' fits of eps and mu
are then held against the inversion of the same files.  Run by CTest
(closed_form_test) in the plotting interpreter (numpy), with SLABFIT_BIN
and SLABCONV_BIN set."""

import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import closed_form  # noqa: E402

SLABCONV = os.environ.get("SLABCONV_BIN", "slabconv")
SLABFIT = os.environ.get("SLABFIT_BIN", "slabfit")
C0 = 2.998e8


def slab_paths(f, eps, mu, d, fc=0.0, trips=400):
    """S11 and S21 at the faces of a slab as a sum over its paths: the face
    reflects G, the transmitted parts (1 + G) into and (1 - G) out of the
    slab, each pass through it T, each round trip inside G^2 T^2."""
    k0 = 2 * np.pi * f / C0
    kc = 2 * np.pi * fc / C0
    gamma = np.sqrt(kc * kc - k0 * k0 * eps * mu + 0j)
    gamma = np.where(gamma.real < 0, -gamma, gamma)
    gamma0 = 1j * np.sqrt(k0 * k0 - kc * kc)
    z = mu * gamma0 / gamma
    g = (z - 1) / (z + 1)
    t = np.exp(-gamma * d)
    s21 = np.zeros_like(t)
    s11 = g + 0 * t
    trip = np.ones_like(t)
    for _ in range(trips):
        s21 = s21 + (1 + g) * (1 - g) * t * trip
        s11 = s11 + (1 + g) * (1 - g) * (-g) * t * t * trip
        trip = trip * g * g * t * t
    return s11, s21


class RoundTrip(unittest.TestCase):
    """Known materials come back at every frequency."""

    CASES = [
        # name, eps, mu, d, cut-off, band, branch
        ("magnetic absorber in a TEM line", 16.6 - 0.1j, 1.9 - 0.4j, 0.002, 0.0, (1.2e9, 18.8e9), 0),
        ("dielectric in a TEM line", 2.53 - 0.0013j, 1.0 + 0j, 0.05, 0.0, (0.3e6, 8.5e9), 0),
        ("FR-4-like plate in WR-90", 4.4 - 0.09j, 1.0 + 0j, 0.002, 6.557e9, (8.2e9, 12.4e9), 0),
        ("magnetic plate in WR-90", 6.0 - 0.3j, 2.0 - 0.5j, 0.004, 6.557e9, (8.2e9, 12.4e9), 0),
        # Thick already at the lowest frequency: n d f / c0 is 1.4 turns.
        ("a slab 1.4 turns thick at the lowest frequency", 9.0 - 0.05j, 1.0 + 0j, 0.0233, 0.0,
         (6e9, 8e9), 1),
    ]

    def test_materials_come_back(self):
        for name, eps, mu, d, fc, band, branch in self.CASES:
            with self.subTest(name):
                f = np.linspace(band[0], band[1], 301)
                s11, s21 = slab_paths(f, eps, mu, d, fc)
                e, m = closed_form.invert(f, s11, s21, d, fc, branch)
                # Near the half-wave resonances of a low-loss slab S11 is
                # close to zero and the parts of G are only as good as the
                # sum's rounding; elsewhere the answer is exact.
                away = np.abs(s11) > 0.02
                self.assertGreater(away.sum(), 250)
                self.assertLess(np.max(np.abs(e[away] - eps)), 1e-6 * abs(eps))
                self.assertLess(np.max(np.abs(m[away] - mu)), 1e-6 * abs(mu))

    def test_a_lost_point_stays_lost_alone(self):
        """An S11 of exactly zero leaves G undetermined at that frequency
        only: NaN there, the other frequencies as before."""
        f = np.linspace(2e9, 12e9, 51)
        s11, s21 = slab_paths(f, 9 - 0.5j, 2 - 0.4j, 0.003)
        e0, m0 = closed_form.invert(f, s11, s21, 0.003)
        s11[10] = 0
        e, m = closed_form.invert(f, s11, s21, 0.003)
        self.assertTrue(np.isnan(e[10]) and np.isnan(m[10]))
        keep = np.arange(51) != 10
        np.testing.assert_allclose(e[keep], e0[keep], rtol=1e-12)
        np.testing.assert_allclose(m[keep], m0[keep], rtol=1e-12)

    def test_the_wrong_branch_shows(self):
        """One turn too few: the index falls by 1/(f d) per turn, so the
        thick slab's answer is plainly off, and so is a thin one's with a
        turn too many."""
        f = np.linspace(6e9, 8e9, 101)
        s11, s21 = slab_paths(f, 9.0 - 0.05j, 1.0 + 0j, 0.0233)
        e, m = closed_form.invert(f, s11, s21, 0.0233, 0.0, 0)
        self.assertGreater(np.min(np.abs(np.sqrt(e * m) - 3.0)), 0.5)
        s11, s21 = slab_paths(f, 4.0 - 0.05j, 1.0 + 0j, 0.002)
        e, m = closed_form.invert(f, s11, s21, 0.002, 0.0, 1)
        self.assertGreater(np.min(np.abs(e - 4.0)), 1.0)


class BundledHolder(unittest.TestCase):
    """The 2 mm magnetic absorber in the coaxial holder, converted from its
    two-port table by slabconv with the mean of both directions, gives what
    the exporting program's own closed-form inversion (the .prn file)
    gives: eps' within 0.3 and mu' within 0.02 up to 15 GHz."""

    def test_agrees_with_the_exported_inversion(self):
        ex = os.path.join(ROOT, "examples", "coax_holder")
        with tempfile.TemporaryDirectory() as tmp:
            c = subprocess.run([SLABCONV, "--table", "--average", "--offset2", "0.00495", "--reflection", "s11.txt",
                                os.path.join(ex, "22-2.txt"), "s21.txt"], cwd=tmp, capture_output=True, text=True)
            self.assertEqual((c.returncode, c.stderr), (0, ""))
            self.assertEqual(c.stdout, "f 1200000000 18800000000 221\n")
            for name in ("s11.txt", "s21.txt"):
                with open(os.path.join(tmp, name)) as a, \
                        open(os.path.join(ex, name.replace("s", "S", 1).replace(".txt", "_mean_2.00mm.txt"))) as b:
                    self.assertEqual(a.read(), b.read(), name)  # the bundled files are this command's
            with open(os.path.join(tmp, "p.parm"), "w") as fh:
                fh.write("d 0.002\nf 1200000000 18800000000 221\nreflection s11.txt\n")
            r = subprocess.run([sys.executable, os.path.join(ROOT, "tools", "closed_form.py"), "p.parm", "s21.txt"],
                               cwd=tmp, capture_output=True, text=True)
            self.assertEqual((r.returncode, r.stderr), (0, ""))
        ours = np.array([[float(v) for v in line.split()] for line in r.stdout.splitlines()])
        prn = np.loadtxt(os.path.join(ex, "22-2.prn"), skiprows=1)
        self.assertEqual(ours.shape, (221, 6))
        np.testing.assert_allclose(ours[:, 0], prn[:, 0], rtol=1e-9)
        low = ours[:, 0] < 15e9
        for col, tol in ((1, 0.3), (2, 0.3), (3, 0.02), (4, 0.01)):
            self.assertLess(np.max(np.abs(ours[low, col] - prn[low, col])), tol, col)


def table_rows(tmp):
    """The result table of a run in tmp: one dict per node."""
    with open(os.path.join(tmp, "eps_r.csv")) as fh:
        head, *rows = [line.rstrip("\n").split(",") for line in fh]
    return [dict(zip(head, r)) for r in rows]


def holds(rows, column, value):
    """The nodes whose interval of column (e.g. mu_real) holds value."""
    return [float(r[column + "_low"]) <= value <= float(r[column + "_high"]) for r in rows]


def node_windows(parm, f):
    """The band nodes of a parameter file and, per node, the frequencies
    nearer to it than to its neighbours."""
    with open(parm) as fh:
        band = [l.split() for l in fh if l.startswith("band ")][0]
    nodes = np.linspace(float(band[1]), float(band[2]), int(band[3]))
    half = (nodes[1] - nodes[0]) / 2
    return nodes, [(f >= x - half) & (f <= x + half) for x in nodes]


def run_example(folder, parm, s21, s11, tmp, convert=None):
    """slabfit on a bundled example in tmp (its files copied there, or made
    by the slabconv command convert), with "table 1"; the nodes' eps and mu,
    the log at level 3, and the closed-form answer on the same files.  The
    result table's rows are left in tmp's eps_r.csv."""
    ex = os.path.join(ROOT, "examples", folder)
    with open(os.path.join(ex, parm)) as fh:
        text = fh.read().replace("\nlog 2\n", "\nlog 3\n") + "table 1\n"
    with open(os.path.join(tmp, parm), "w") as fh:
        fh.write(text)
    if convert:
        c = subprocess.run([SLABCONV] + convert, cwd=tmp, capture_output=True, text=True)
        assert c.returncode == 0, c.stderr
    else:
        for name in (s21, s11):
            with open(os.path.join(ex, name)) as a, open(os.path.join(tmp, name), "w") as b:
                b.write(a.read())
    r = subprocess.run([SLABFIT, parm, s21], cwd=tmp, capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    eps = np.loadtxt(os.path.join(tmp, "eps_r.out"))
    mu = np.loadtxt(os.path.join(tmp, "mu_r.out"))
    p = closed_form.read_parm(os.path.join(tmp, parm))
    f = np.linspace(p["f"][0], p["f"][1], p["f"][2])
    s21v = closed_form.read_pairs(os.path.join(tmp, s21))
    s11v = closed_form.read_pairs(os.path.join(tmp, s11))
    e, m = closed_form.invert(f, s11v, s21v, p["d"], p["cutoff"])
    return (eps[:, 0] + 1j * eps[:, 1], mu[:, 0] + 1j * mu[:, 1], r.stderr, f, e, m, s11v, s21v, p)


class ExamplesAgainstTheClosedForm(unittest.TestCase):
    """The examples' fits of eps and mu beside the closed-form inversion of
    the same files, node by node (its median over the node's frequencies)."""

    def test_magnetic_absorber(self):
        with tempfile.TemporaryDirectory() as tmp:
            eps, mu, log, f, e, m, s11, s21, p = run_example(
                "coax_holder", "magnetic_mu_2.00mm.parm", "S21_mean_2.00mm.txt", "S11_mean_2.00mm.txt", tmp)
        nodes, windows = node_windows(os.path.join(ROOT, "examples", "coax_holder", "magnetic_mu_2.00mm.parm"), f)
        self.assertEqual(len(eps), len(nodes))
        for k, w in enumerate(windows):
            # Within a step of the grid (0.05 in mu', mu''; 0.2 in eps',
            # about 1 %) and the scatter of the inversion over the window.
            self.assertLess(abs(mu[k].real - np.median(m[w].real)), 0.05, nodes[k])
            self.assertLess(abs(-mu[k].imag - np.median(-m[w].imag)), 0.05, nodes[k])
            self.assertLess(abs(eps[k].real - np.median(e[w].real)), 0.04 * eps[k].real, nodes[k])
        # mu' of the absorber falls from about 1.8 to 1.05 over the band.
        self.assertGreater(mu[0].real, 1.7)
        self.assertLess(mu[-1].real, 1.1)
        # The misfit: the run's final RMS, and every node's window against
        # the result table's misfit rule (above 2 % and 8 times the noise):
        # the model with the nodes' eps and mu, linear between them.
        rms = float(log.split("RMS Error: ")[-1].split()[0])
        self.assertLess(rms, 1.5)
        e_f = np.interp(f, nodes, eps.real) + 1j * np.interp(f, nodes, eps.imag)
        m_f = np.interp(f, nodes, mu.real) + 1j * np.interp(f, nodes, mu.imag)
        n_s11, n_s21 = slab_paths(f, e_f, m_f, p["d"])
        for k, w in enumerate(windows):
            miss = np.sum(np.abs(n_s21[w] - s21[w]) ** 2 + np.abs(n_s11[w] - s11[w]) ** 2)
            power = np.sum(np.abs(s21[w]) ** 2 + np.abs(s11[w]) ** 2)
            self.assertLess(100 * np.sqrt(miss / power), 2.0, nodes[k])

    def test_rexolite_is_not_magnetic(self):
        with tempfile.TemporaryDirectory() as tmp:
            eps, mu, log, f, e, m, s11, s21, p = run_example(
                "rexolite", "rexolite_mu.parm", "S21_re_im.txt", "S11_re_im.txt", tmp)
            rows = table_rows(tmp)
        # The intervals hold mu' = 1 at every node: they allow for a scale
        # error of S11 as large as its residual above the noise, the error
        # that the eps/mu split takes up unseen.
        self.assertEqual(holds(rows, "mu_real", 1.0), [True] * 9)
        # The global fit's mu' is 1 to its grid step.  At the nodes S11
        # tells eps from mu less well (a long, low-loss sample reflects
        # little between its 13 resonances): eps and mu trade along the
        # index, eps mu = 2.478 as the transmission-only fit has it, and
        # mu' stays within 0.05 of 1 and within 0.03 of the closed form.
        glob = float(log.split("mu_r=")[1].split()[0])
        self.assertLess(abs(glob - 1.0), 0.0051)
        self.assertLess(np.max(np.abs(mu.real - 1.0)), 0.05)
        self.assertLess(np.max(np.abs((eps * mu).real - 2.478)), 0.006)
        nodes, windows = node_windows(os.path.join(ROOT, "examples", "rexolite", "rexolite_mu.parm"), f)
        for k, w in enumerate(windows):
            if nodes[k] > 1e8:  # the 300 kHz node: the line is electrically tiny there
                self.assertLess(abs(mu[k].real - np.median(m[w].real)), 0.03, nodes[k])
        self.assertLess(abs(np.median(m.real[f > 1e8]) - 1.0), 0.01)

    def test_fr4_in_wr90_agrees_with_the_closed_form(self):
        ex = os.path.join(ROOT, "examples", "touchstone")
        with tempfile.TemporaryDirectory() as tmp:
            eps, mu, log, f, e, m, s11, s21, p = run_example(
                "touchstone", "fr4_waveguide_mu.parm", "fr4_s21.txt", "fr4_s11.txt", tmp,
                convert=["--thru", os.path.join(ex, "AIR_d1_0_d2_0_delta_165.S2P"), "--thickness", "0.002",
                         "--cutoff", "6.557e9", "--invariant", "--reflection", "fr4_s11.txt", "--offset1", "0.082",
                         "--offset2", "0.081", os.path.join(ex, "FR4_d1_82_d2_81_delta_2.S2P"), "fr4_s21.txt"])
            rows = table_rows(tmp)
        nodes, windows = node_windows(os.path.join(ex, "fr4_waveguide_mu.parm"), f)
        for k, w in enumerate(windows):
            self.assertLess(abs(mu[k].real - np.median(m[w].real)), 0.03, nodes[k])
            self.assertLess(abs(eps[k].real - np.median(e[w].real)), 0.1, nodes[k])
        # A dielectric with a loss: mu' = 1 and a positive eps'' inside
        # every node's interval, and no node flagged.
        self.assertEqual(holds(rows, "mu_real", 1.0), [True] * 5)
        self.assertTrue(all(float(r["eps_loss"]) > 0.03 for r in rows), rows)
        self.assertEqual([r["quality"] for r in rows], [""] * 5)


class CommandLine(unittest.TestCase):
    def test_refusals(self):
        tool = os.path.join(ROOT, "tools", "closed_form.py")
        with tempfile.TemporaryDirectory() as tmp:
            def put(name, text):
                with open(os.path.join(tmp, name), "w") as fh:
                    fh.write(text)
            put("s.txt", "0.5 0.1\n0.4 0.2\n")
            put("no_refl.parm", "d 0.002\nf 1e9 2e9 2\n")
            put("short.parm", "d 0.002\nf 1e9 2e9 3\nreflection s.txt\n")
            put("missing.parm", "d 0.002\nf 1e9 2e9 2\nreflection nothere.txt\n")
            for parm, message in (("no_refl.parm", "'no_refl.parm' has no 'reflection' line"),
                                  ("short.parm", "the f line says 3 points, 's.txt' holds 2 and 's.txt' 2"),
                                  ("missing.parm", "nothere.txt")):
                with self.subTest(parm):
                    r = subprocess.run([sys.executable, tool, parm, "s.txt"], cwd=tmp, capture_output=True,
                                       text=True)
                    self.assertEqual(r.returncode, 1)
                    self.assertEqual(r.stdout, "")
                    self.assertIn(message, r.stderr)


if __name__ == "__main__":
    unittest.main()
