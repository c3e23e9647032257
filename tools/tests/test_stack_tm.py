"""The stack generator tools/stack_tm.py against closed forms, and the
fixtures it makes for the model's tests.

Its characteristic matrices must give, for one layer in free space, the slab
series summed to infinity, (1 - G^2) T / (1 - G^2 T^2); a time window longer
than every echo must change nothing, and one that cuts a substrate's echoes
must leave the direct pass alone.  tests/data/stacks/make.sh must still
make the committed fixtures byte for byte, so that the C++ tests compare the
model with what this generator says.

Run by CTest (stack_tm_test) in the plotting interpreter (numpy)."""

import filecmp
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import stack_tm as tm  # noqa: E402


class StackGenerator(unittest.TestCase):
    def test_one_layer_is_the_summed_slab_series(self):
        f = np.linspace(1e9, 20e9, 57)
        for eps, d in [(4.0 - 0.1j, 0.01), (80 - 20j, 2e-3), (2.1 - 0j, 0.05)]:
            n = np.sqrt(eps)
            G = (1 - n) / (1 + n)
            T = np.exp(-1j * 2 * np.pi * f * n * d / tm.C0)
            want = (1 - G * G) * T / (1 - G * G * T * T)
            got = tm.transmission(f, [tm.Layer(d, eps)])
            np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-12)

    def test_a_lossless_stack_transmits_at_most_everything(self):
        f = np.linspace(0.1e12, 3e12, 300)
        t = tm.transmission(f, [tm.Layer(20e-6, 4.5), tm.Layer(500e-6, 11.7), tm.Layer(1e-3, 2.1)])
        self.assertLessEqual(float(np.max(np.abs(t))), 1 + 1e-12)
        self.assertLess(float(np.min(np.abs(t))), 0.9)  # the echoes interfere

    def test_the_time_window(self):
        f = np.linspace(0.2e12, 2e12, 46)
        film, si = tm.Layer(50e-6, 3 - 0.1j), tm.Layer(1e-3, 11.7 - 0.003j)
        full = tm.transmission(f, [film, si])
        # 200 ps holds every echo worth counting: nothing changes.
        np.testing.assert_allclose(tm.windowed(f, [film, si], 0.0, 200e-12), full, atol=2e-3)
        # 20 ps holds the direct pass only: the film's echoes, none of the silicon's.
        n = np.sqrt(11.7 - 0.003j)
        nf = np.sqrt(3 - 0.1j)
        k = 2 * np.pi * f / tm.C0
        P, Ps = np.exp(-1j * k * nf * 50e-6), np.exp(-1j * k * n * 1e-3)
        rf = (nf - 1) / (nf + 1)   # film -> air
        rb = (nf - n) / (nf + n)   # film -> silicon
        direct = (1 - rf) * P * (1 + rb) * Ps * (2 * n / (n + 1)) / (1 - rf * rb * P * P)
        np.testing.assert_allclose(tm.windowed(f, [film, si], 0.0, 20e-12), direct, atol=2e-3)

    def test_make_sh_makes_the_committed_fixtures(self):
        data = os.path.join(ROOT, "tests", "data", "stacks")
        with tempfile.TemporaryDirectory() as tmp:
            work = os.path.join(tmp, "tests", "data", "stacks")
            os.makedirs(work)
            shutil.copy(os.path.join(data, "make.sh"), work)
            os.makedirs(os.path.join(tmp, "tools"))
            shutil.copy(os.path.join(ROOT, "tools", "stack_tm.py"), os.path.join(tmp, "tools"))
            subprocess.run(["bash", os.path.join(work, "make.sh")], check=True,
                           env=dict(os.environ, PYTHON=sys.executable))
            for name in sorted(os.listdir(data)):
                if name != "make.sh":
                    self.assertTrue(filecmp.cmp(os.path.join(data, name), os.path.join(work, name), shallow=False),
                                    name)


if __name__ == "__main__":
    unittest.main()
