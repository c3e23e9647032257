#!/usr/bin/env python3
"""Synthetic transmission data of a layer stack with one unknown layer, from
first principles: the characteristic (2x2 transfer) matrices of thin-film
optics, infinite echoes, optionally cut to a measurement's time window.

The physics is written here on its own, not taken from slabfit's model, so
that a fit of these data tests the program.  Time dependence exp(+j2πft): a
wave travelling +z is exp(-j k z) and a lossy medium has eps = eps' - j eps''
and n = n' - j n''.  A layer of index n (n = sqrt(eps) sqrt(mu)), admittance
y = n / mu (relative to free space) and thickness t has the characteristic
matrix, with delta = 2πf n t / c,

    M = [[cos delta,         j sin delta / y],
         [j y sin delta,     cos delta      ]]

and a stack the product M = M_1 M_2 ... M_L from the source side.  Between
free space on both sides (admittance y0 = 1) it transmits

    t = 2 y0 / (y0 M11 + y0 y0 M12 + M21 + y0 M22).

In a rectangular guide's TE10 mode (cut-off fc, q = (fc/f)²) the same holds
with guided indices ng = sqrt(eps mu - q) (principal root), the TE
admittance y = ng / mu and the empty guide's y0 = n0 = sqrt(1 - q).

The data are relative to a reference: the same stack with the sample
replaced by air of the same thickness (stack_ref 1: a bare substrate, an
empty cell) or the empty path of the stack's whole length (stack_ref 0,
exp(-j 2πf n0 L / c)).  slabfit's "layer" lines describe the same stack.

Time window (--window T): a spectrometer records a finite time after the
pulse, so echoes arriving later are lost.  The stack's transfer function
(relative to the empty path) times a short Gaussian pulse spectrum is
turned into a time response by FFT on a fine grid, set to zero after T
(measured from the empty path's arrival), turned back and divided by the
pulse spectrum; the reference gets the same treatment.

Usage (see --help), e.g. a 20 um film on a 1 mm substrate:
    stack_tm.py --f 0.2e12 2e12 181 --layer sample --layer 1e-3,11.7,0.002 \\
        --d 20e-6 --eps 4.5,0.05 --out film_S21.txt
"""
import argparse
import math
import sys

import numpy as np

C0 = 2.998e8  # the speed of light of slabfit's model, m/s


def read_eps_file(name):
    """A layer's eps(f) table: rows "frequency_hz eps_real eps_loss" (white
    space or commas; lines that do not start with a number skipped)."""
    rows = []
    with open(name) as fp:
        for line in fp:
            parts = line.replace(",", " ").split()
            try:
                rows.append([float(p) for p in parts[:3]])
            except (ValueError, IndexError):
                continue
    a = np.array([r for r in rows if len(r) == 3])
    return a[:, 0], a[:, 1], a[:, 2]


class Layer:
    """One layer: thickness t (m) and eps(f) = eps' - j eps'' (a constant, a
    callable of f, or a file), mu (default 1)."""

    def __init__(self, t, eps=1.0, mu=1.0):
        self.t = float(t)
        self.eps = eps
        self.mu = mu

    def eps_at(self, f):
        if callable(self.eps):
            return np.asarray(self.eps(f), dtype=complex)
        if isinstance(self.eps, str):
            ff, er, el = read_eps_file(self.eps)
            return np.interp(f, ff, er) - 1j * np.interp(f, ff, el)
        return np.full(np.shape(f), complex(self.eps))


def transmission(f, layers, cutoff=0.0):
    """The stack's transmission t(f) between free space (the empty guide) on
    both sides, every echo included."""
    f = np.asarray(f, dtype=float)
    q = (cutoff / f) ** 2 if cutoff > 0 else np.zeros_like(f)
    y0 = np.sqrt(1.0 - q + 0j)
    m11 = np.ones_like(f, dtype=complex)
    m12 = np.zeros_like(m11)
    m21 = np.zeros_like(m11)
    m22 = np.ones_like(m11)
    for L in layers:
        eps = L.eps_at(f)
        mu = np.full_like(m11, complex(L.mu))
        n = np.sqrt(eps * mu - q)
        y = n / mu
        delta = 2 * np.pi * f * n * L.t / C0
        c, s = np.cos(delta), np.sin(delta)
        a11, a12, a21, a22 = c, 1j * s / y, 1j * y * s, c
        m11, m12, m21, m22 = (m11 * a11 + m12 * a21, m11 * a12 + m12 * a22,
                              m21 * a11 + m22 * a21, m21 * a12 + m22 * a22)
    return 2 * y0 / (y0 * m11 + y0 * y0 * m12 + m21 + y0 * m22)


def empty_path(f, length, cutoff=0.0):
    """exp(-j 2πf n0 L / c): the empty path (guide) of length L."""
    f = np.asarray(f, dtype=float)
    q = (cutoff / f) ** 2 if cutoff > 0 else np.zeros_like(f)
    return np.exp(-1j * 2 * np.pi * f * np.sqrt(1.0 - q + 0j) * length / C0)


def windowed(f, layers, cutoff, window, pulse_width=None):
    """transmission() with the echoes after the time window cut.  The
    stack's response (relative to the empty path) to a short Gaussian pulse,
    delayed by five widths so that it starts after t = 0, is formed by FFT
    on a fine grid and set to zero after the window (counted from the empty
    path's arrival); its spectrum at the frequencies f, divided by the
    pulse's, is the gated transfer function.  The spectrum is summed at f
    directly from the gated samples (no interpolation between FFT bins)."""
    f = np.asarray(f, dtype=float)
    length = sum(L.t for L in layers)
    fmax = 4.0 * float(np.max(f))
    if pulse_width is None:
        pulse_width = 0.5 / float(np.max(f))  # the pulse's spectrum still e^-2.5 at the top
    shift = 5.0 * pulse_width
    dt = 1.0 / (2 * fmax)
    # Long enough that the response has died out well before it wraps round.
    n_fft = 1 << int(math.ceil(math.log2(max(8 * (window + shift) / dt, 1 << 14))))
    fg = np.fft.rfftfreq(n_fft, dt)
    fg[0] = fg[1] * 1e-3  # the static limit, approached

    def pulse(ff):
        return np.exp(-(np.pi * ff * pulse_width) ** 2 - 2j * np.pi * ff * shift)

    H = transmission(fg, layers, cutoff) / empty_path(fg, length, cutoff) * pulse(fg)
    h = np.fft.irfft(H, n_fft)
    keep = np.nonzero(np.arange(n_fft) * dt <= window + shift)[0]
    tk = keep * dt
    Hw = np.exp(-2j * np.pi * np.outer(f, tk)) @ h[keep] / pulse(f)
    return Hw * empty_path(f, length, cutoff)


def stack_data(f, layers, sample, d, eps, mu=1.0, stack_ref=1, cutoff=0.0, window=None):
    """The data slabfit reads: the stack with the sample layer (index
    `sample` of `layers`, thickness d, eps(f), mu) over its reference."""
    def with_sample(e, m):
        out = list(layers)
        out[sample] = Layer(d, e, m)
        return out

    def t_of(ls):
        return transmission(f, ls, cutoff) if window is None else windowed(f, ls, cutoff, window)

    t = t_of(with_sample(eps, mu))
    if stack_ref:
        ref = t_of(with_sample(1.0, 1.0))
    else:
        ref = empty_path(f, sum(L.t for L in with_sample(1.0, 1.0)), cutoff)
    return t / ref


def parse_layer(text):
    if text == "sample":
        return None
    parts = text.split(",")
    if len(parts) == 2 and parts[1].startswith("file="):
        return Layer(float(parts[0]), parts[1][5:])
    if len(parts) == 3:
        return Layer(float(parts[0]), complex(float(parts[1]), -float(parts[2])))
    raise argparse.ArgumentTypeError("a layer is 'sample', 'T,EPS_REAL,EPS_LOSS' or 'T,file=NAME'")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--f", nargs=3, type=float, metavar=("F0", "F1", "N"), required=True,
                    help="frequency grid, hertz (as slabfit's 'f' line)")
    ap.add_argument("--layer", action="append", type=parse_layer, required=True,
                    help="a layer from the source side: 'sample', 'T,EPS_REAL,EPS_LOSS' or 'T,file=NAME'")
    ap.add_argument("--d", type=float, required=True, help="the sample's thickness, metres")
    ap.add_argument("--eps", type=lambda s: [float(v) for v in s.split(",")], default=None,
                    help="the sample's constant eps' and eps''")
    ap.add_argument("--debye", type=lambda s: [float(v) for v in s.split(",")], default=None,
                    help="the sample as eps_inf,delta,tau_s: eps_inf + delta / (1 + j 2πf tau)")
    ap.add_argument("--mu", type=lambda s: [float(v) for v in s.split(",")], default=[1.0, 0.0],
                    help="the sample's mu' and mu''")
    ap.add_argument("--cutoff", type=float, default=0.0, help="TE10 cut-off, hertz (0: TEM)")
    ap.add_argument("--stack-ref", type=int, default=1, choices=[0, 1])
    ap.add_argument("--window", type=float, default=None, help="time window, seconds")
    ap.add_argument("--noise", type=float, default=0.0, help="complex Gaussian noise, per component")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--out", required=True, help="S21 pair file to write")
    ap.add_argument("--truth", help="also write the sample's eps(f) at the band nodes here")
    ap.add_argument("--band", nargs=3, type=float, metavar=("F0", "F1", "N"),
                    help="band nodes of --truth (default: the data grid)")
    a = ap.parse_args(argv)
    samples = [i for i, L in enumerate(a.layer) if L is None]
    if len(samples) != 1:
        ap.error("exactly one --layer sample")
    if (a.eps is None) == (a.debye is None):
        ap.error("give the sample as --eps or --debye")
    if a.debye:
        einf, deps, tau = a.debye
        eps = lambda f: einf + deps / (1 + 1j * 2 * np.pi * f * tau)  # noqa: E731
    else:
        eps = complex(a.eps[0], -a.eps[1])
    layers = [L if L is not None else Layer(a.d) for L in a.layer]
    f = np.linspace(a.f[0], a.f[1], int(a.f[2]))
    mu = complex(a.mu[0], -a.mu[1])
    H = stack_data(f, layers, samples[0], a.d, eps, mu, a.stack_ref, a.cutoff, a.window)
    if a.noise > 0:
        rng = np.random.default_rng(a.seed)
        H = H + a.noise * (rng.standard_normal(len(f)) + 1j * rng.standard_normal(len(f)))
    with open(a.out, "w") as fp:
        for v in H:
            fp.write("%.9e %.9e\n" % (v.real, v.imag))
    if a.truth:
        fb = np.linspace(*a.band[:2], int(a.band[2])) if a.band else f
        e = Layer(a.d, eps).eps_at(fb)
        with open(a.truth, "w") as fp:
            fp.write("frequency_hz,eps_real,eps_loss\n")
            for fv, ev in zip(fb, e):
                fp.write("%.9g,%.9g,%.9g\n" % (fv, ev.real, -ev.imag))
    return 0


if __name__ == "__main__":
    sys.exit(main())
