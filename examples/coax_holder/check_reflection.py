#!/usr/bin/env python3
"""Why the S11-based methods of SOURCE.txt differ from the S21-only fit of
the 4.74 mm sample: the permittivity solved at each frequency on its own
(mu = 1, Newton's method on the slab model) from each of the four measured
S-parameters of 11-4.74.txt, the sample at the port-1 face of the 6.95 mm
holder.  The two transmissions agree; the two reflections, the same sample
seen from its two faces, disagree with each other and with the
transmissions, so what moves the S11-based values is in the reflection
data.  Also the S21 RMS misfit of each method's values.  Needs numpy.

    python3 check_reflection.py
"""
import os

import numpy as np

C0 = 299792458.0
HERE = os.path.dirname(os.path.abspath(__file__))
HOLDER, D = 6.95e-3, 4.74e-3


def slab(eps, k0):
    """S11 and S21 of the slab at its own faces (TEM, mu = 1)."""
    n = np.sqrt(eps)
    g = (1 - n) / (1 + n)
    t = np.exp(-1j * k0 * n * D)
    return g * (1 - t * t) / (1 - g * g * t * t), (1 - g * g) * t / (1 - g * g * t * t)


def solve(measured, which, shift, k0, start):
    """eps at every frequency that gives the measured value, the model's
    S11 (which 0) or S21 (which 1) times the phase of the empty line."""
    eps = start.astype(complex).copy()
    for _ in range(60):
        h = 1e-7 * np.abs(eps)
        f0 = slab(eps, k0)[which] * shift - measured
        df = (slab(eps + h, k0)[which] - slab(eps - h, k0)[which]) * shift / (2 * h)
        step = f0 / df
        eps -= np.clip(np.abs(step), 0, 0.2) * np.exp(1j * np.angle(step))
    return eps


def main():
    a = np.loadtxt(os.path.join(HERE, "11-4.74.txt"), skiprows=6)
    f = a[:, 0]
    s11, s21, s12, s22 = (a[:, 1 + 2 * i] + 1j * a[:, 2 + 2 * i] for i in range(4))
    k0 = 2 * np.pi * f / C0
    behind = HOLDER - D  # empty line between the sample's back face and port 2
    start = np.full(len(f), 6.0 - 0.8j)  # the sample is short enough for one branch throughout
    sols = {
        "S21": solve(s21, 1, np.exp(-1j * k0 * behind), k0, start),
        "S12": solve(s12, 1, np.exp(-1j * k0 * behind), k0, start),
        "S11": solve(s11, 0, 1.0, k0, start),
        "S22": solve(s22, 0, np.exp(-2j * k0 * behind), k0, start),
    }
    print("eps', eps'' solved from each S-parameter alone")
    print("f/GHz  " + "  ".join("%-11s" % ("from " + k) for k in sols))
    for i in range(0, len(f), 12):
        print("%5.2f  " % (f[i] / 1e9) + "  ".join("%5.2f %5.2f" % (e[i].real, -e[i].imag) for e in sols.values()))
    # The methods' values at the five frequencies SOURCE.txt quotes, joined
    # linearly, against the measured S21 with the empty line removed.
    measured = s21 * np.exp(1j * k0 * behind)
    fo = np.array([1.2, 5.1, 9.0, 11.0, 18.8]) * 1e9
    quoted = {
        "slabfit, S21 only": [6.58 - 0.80j, 5.93 - 0.80j, 5.40 - 0.84j, 5.29 - 0.67j, 5.28 - 0.56j],
        "S11+S21 per frequency": [6.77 - 0.97j, 5.71 - 0.77j, 5.59 - 0.57j, 5.55 - 0.58j, 5.37 - 0.56j],
        "iterative Cole-Cole": [6.69 - 0.80j, 5.74 - 0.85j, 5.40 - 0.74j, 5.31 - 0.69j, 5.09 - 0.56j],
    }
    for name, v in quoted.items():
        v = np.array(v)
        eps = np.interp(f, fo, v.real) + 1j * np.interp(f, fo, v.imag)
        r = measured - slab(eps, k0)[1]
        print("%-22s S21 RMS misfit %.2f %%" % (name, 100 * np.sqrt(np.mean(abs(r) ** 2) / np.mean(abs(measured) ** 2))))


if __name__ == "__main__":
    main()
