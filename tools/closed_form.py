#!/usr/bin/env python3
"""Permittivity and permeability of a slab in closed form, frequency by
frequency, from its reflection S11 and transmission S21 at the sample faces.

This is the textbook two-port inversion, written here from the physics so
that it can serve as an independent answer beside slabfit's model fit.

Time dependence exp(+j 2 pi f t); eps = eps' - j eps'', mu = mu' - j mu''.
In a TEM line or free space (cut-off fc = 0) or the TE10 mode of a
rectangular guide (fc its cut-off), with k0 = 2 pi f / c0 and
kc = 2 pi fc / c0, a wave in the filled section travels as exp(-gamma z),

    gamma^2 = kc^2 - k0^2 eps mu,      gamma0 = j sqrt(k0^2 - kc^2) (empty),

and the wave impedance relative to the empty line or guide is
z = mu gamma0 / gamma (TEM: sqrt(mu / eps)).  The front face reflects
G = (z - 1)/(z + 1), one pass through the slab of thickness d transmits
T = exp(-gamma d), and the multiple reflections sum to

    S11 = G (1 - T^2) / (1 - G^2 T^2),   S21 = T (1 - G^2) / (1 - G^2 T^2).

Inverted: X = (S11^2 - S21^2 + 1) / (2 S11) gives G = X -+ sqrt(X^2 - 1),
the root with |G| <= 1 (a passive face); then
T = (S11 + S21 - G) / (1 - (S11 + S21) G).  The logarithm of T fixes
gamma d only up to 2 pi j m: the phase of T is unwrapped along the
frequencies and m is the whole number of turns at the lowest frequency
(0 unless the slab is already thicker than half a wavelength there,
--branch).  Then

    mu = z gamma / gamma0,   z = (1 + G) / (1 - G),
    eps = (kc^2 - gamma^2) / (k0^2 mu).

Where the slab is a whole number of half wavelengths thick, S11 vanishes
and G (so eps and mu apart) is lost in the noise: the method's known
weakness, which these resonances show as spikes.  Each line of the output
carries |S11| so that a reader can leave those frequencies out.

Usage: closed_form.py parm_file s21_file [--branch M] [--csv]
reads "d", "cutoff", "f" and "reflection" from the parameter file as slabfit
does (comment lines begin with '%' or '#') and prints one line per frequency:
f_hz eps_real eps_loss mu_real mu_loss s11_mag.  Needs numpy.
"""
import argparse
import sys

import numpy as np

C0 = 2.998e8  # m/s, the constant of slabfit's model and of slabconv


def invert(f, s11, s21, d, fc=0.0, branch=0):
    """eps and mu (complex, eps' - j eps'') per frequency from S11 and S21
    at the faces of a slab of thickness d (m); fc the TE10 cut-off (0: TEM).
    f rising; branch the whole turns of the transmission phase at f[0]."""
    f = np.asarray(f, dtype=float)
    s11 = np.asarray(s11, dtype=complex)
    s21 = np.asarray(s21, dtype=complex)
    if np.any(f <= fc):
        raise ValueError("a frequency at or below the cut-off %g Hz" % fc)
    with np.errstate(divide="ignore", invalid="ignore"):
        # An S11 of exactly 0 leaves G undetermined: NaN there.
        return _invert(f, s11, s21, d, fc, branch)


def _invert(f, s11, s21, d, fc, branch):
    x = (s11 * s11 - s21 * s21 + 1.0) / (2.0 * s11)
    root = np.sqrt(x * x - 1.0)
    g = x - root
    g = np.where(np.abs(g) > 1.0, x + root, g)
    t = (s11 + s21 - g) / (1.0 - (s11 + s21) * g)
    # Unwrapped over the frequencies where T is known, so that one lost
    # point does not take the rest with it.
    ok = np.isfinite(t)
    phase = np.full(t.shape, np.nan)
    phase[ok] = np.unwrap(np.angle(t[ok])) - 2.0 * np.pi * branch
    gamma = (-np.log(np.abs(t)) - 1j * phase) / d
    k0 = 2.0 * np.pi * f / C0
    kc = 2.0 * np.pi * fc / C0
    gamma0 = 1j * np.sqrt(k0 * k0 - kc * kc)
    z = (1.0 + g) / (1.0 - g)
    mu = z * gamma / gamma0
    eps = (kc * kc - gamma * gamma) / (k0 * k0 * mu)
    return eps, mu


def read_pairs(path):
    """The first pair of each line of a pair file (a scan's re im)."""
    rows = []
    with open(path) as fh:
        for line in fh:
            v = line.split()
            if v:
                rows.append(complex(float(v[0]), float(v[1])))
    return np.array(rows)


def read_parm(path):
    """d, cutoff, the f line and the reflection file of a parameter file."""
    out = {"cutoff": 0.0}
    with open(path) as fh:
        for line in fh:
            v = line.split()
            if not v or v[0][0] in "%#":
                continue
            if v[0] == "d":
                out["d"] = float(v[1])
            elif v[0] == "cutoff":
                out["cutoff"] = float(v[1])
            elif v[0] == "f":
                out["f"] = (float(v[1]), float(v[2]), int(v[3]))
            elif v[0] == "reflection":
                out["reflection"] = v[1]
    for key in ("d", "f", "reflection"):
        if key not in out:
            raise ValueError("'%s' has no '%s' line" % (path, key))
    return out


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("parm_file")
    ap.add_argument("s21_file")
    ap.add_argument("--branch", type=int, default=0,
                    help="whole turns of the transmission phase at the lowest frequency (default 0)")
    ap.add_argument("--csv", action="store_true", help="comma-separated with a header line")
    a = ap.parse_args(argv)
    try:
        p = read_parm(a.parm_file)
        f1, f2, n = p["f"]
        f = np.linspace(f1, f2, n)
        s21 = read_pairs(a.s21_file)
        s11 = read_pairs(p["reflection"])
        if len(s21) != n or len(s11) != n:
            raise ValueError("the f line says %d points, '%s' holds %d and '%s' %d"
                             % (n, a.s21_file, len(s21), p["reflection"], len(s11)))
        eps, mu = invert(f, s11, s21, p["d"], p["cutoff"], a.branch)
    except (OSError, ValueError, IndexError) as e:
        print("closed_form: %s" % e, file=sys.stderr)
        return 1
    sep = "," if a.csv else " "
    if a.csv:
        print("f_hz,eps_real,eps_loss,mu_real,mu_loss,s11_mag")
    for k in range(n):
        print(sep.join("%.6e" % v for v in (f[k], eps[k].real, -eps[k].imag, mu[k].real, -mu[k].imag,
                                            abs(s11[k]))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
