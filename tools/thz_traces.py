#!/usr/bin/env python3
"""Synthetic THz-TDS trace pairs of a flat slab, from first principles.

Writes a reference trace (the pulse through the empty beam path) and a
sample trace (the same pulse through a slab of thickness d and complex
permittivity eps(f) = eps' - j eps''), as a spectrometer's export would:
header lines, a chosen time unit, separator and line end, extra columns.

The physics is derived here on its own, not taken from slabfit's model, so
that a fit of these traces tests the program.  Time dependence exp(+j2πft):
a wave travelling +z is exp(-j k z), a lossy medium has n = n' - j n''.
At normal incidence from air into the slab the field transmits with
t1 = 2/(1+n), from the slab into air with t2 = 2n/(1+n), and reflects
inside the slab off either face with r = (n-1)/(n+1).  One pass through the
slab is P = exp(-j 2πf n d / c); each internal round trip multiplies by
r² P².  The sample arm therefore transmits

    T(f) = t1 t2 P Σ_{m=0..M} (r² P²)^m      (M = ∞: t1 t2 P / (1 - r² P²))

where the reference arm had air over the same length d: exp(-j 2πf d / c).
The sample spectrum is E_ref(f) · T(f) / exp(-j 2πf d / c) (both arms share
the rest of the path).  The pulse is analytic (the first derivative of a
Gaussian, or an asymmetric one: a Gaussian's derivative convolved with a
one-sided exponential decay), so both traces are sums of their spectra over
a fine frequency grid evaluated at the trace's own times: no FFT, no
periodic wrap (the grid is fine enough that the aliased copies lie far
outside the window).

Usage (see --help):
    thz_traces.py --d 637.3e-6 --eps 9.8,0.03 --out DIR
"""
import argparse
import json
import math
import os
import sys

import numpy as np

C = 299792458.0


def permittivity(f, args):
    """eps(f) = eps' - j eps'' of the model chosen on the command line."""
    if args.debye:
        # eps_inf + d_eps / (1 + j f/fr): a relaxation tail, eps' falls and
        # eps'' rises through the band.
        einf, deps, fr = args.debye
        return einf + deps / (1.0 + 1j * f / fr)
    if args.lorentz:
        # eps_inf + d_eps f0² / (f0² - f² + j f g): the low-frequency tail of
        # a resonance above the band, plus a flat loss.
        einf, deps, f0, g, loss = args.lorentz
        return einf + deps * f0 ** 2 / (f0 ** 2 - f ** 2 + 1j * f * g) - 1j * loss
    er, ei = args.eps
    return np.full_like(f, er, dtype=complex) - 1j * ei


def slab_transfer(f, eps, d, echoes):
    n = np.sqrt(eps)
    # The root with n'' >= 0 (decay along +z) and n' > 0.
    n = np.where(n.imag > 0, -n, n)
    n = np.where(n.real < 0, -n, n)
    t1 = 2.0 / (1.0 + n)
    t2 = 2.0 * n / (1.0 + n)
    r = (n - 1.0) / (n + 1.0)
    p = np.exp(-2j * math.pi * f * n * d / C)
    rt = r * r * p * p
    if echoes < 0:
        series = 1.0 / (1.0 - rt)
    else:
        series = sum(rt ** m for m in range(echoes + 1))
    slab = t1 * t2 * p * series
    air = np.exp(-2j * math.pi * f * d / C)
    return slab / air


def pulse_spectrum(f, args):
    """Spectrum of the reference pulse, centred at t = args.t0 (s)."""
    tau = args.width / 2.0
    w = 2 * math.pi * f
    # Derivative of exp(-t²/(2τ²)): j ω τ √(2π) exp(-ω²τ²/2).
    s = 1j * w * tau * math.sqrt(2 * math.pi) * np.exp(-(w * tau) ** 2 / 2)
    if args.decay > 0:
        # Convolved with exp(-t/T) for t > 0 (a detector's slow response):
        # an asymmetric pulse with a long negative tail.
        s = s / (1.0 + 1j * w * args.decay)
    return s * np.exp(-1j * w * args.t0)


def traces(args):
    df = 0.5e9                       # aliases 2 ns apart: far outside the window
    fmax = 12e12
    f = np.arange(1, int(fmax / df) + 1) * df
    eref = pulse_spectrum(f, args)
    eps = permittivity(f, args)
    esam = eref * slab_transfer(f, eps, args.d, args.echoes) * args.scale
    if args.late:
        # An unrelated reflection (a cryostat window, the back of a holder):
        # the reference pulse again, at its own time and strength.
        tl, al = args.late
        esam = esam + al * eref * np.exp(-2j * math.pi * f * (tl - args.t0))
    dt = args.step
    tr = args.ref_start + dt * np.arange(args.points)
    ts = args.sample_start + dt * np.arange(args.points)

    def synth(spectrum, t):
        out = np.empty(t.size)
        for i0 in range(0, t.size, 256):
            tt = t[i0:i0 + 256, None]
            out[i0:i0 + 256] = 2 * df * np.real(
                (spectrum[None, :] * np.exp(2j * math.pi * f[None, :] * tt)).sum(axis=1))
        return out

    yr = synth(eref, tr)
    ys = synth(esam, ts)
    peak = np.abs(yr).max()
    yr = yr / peak
    ys = ys / peak
    rng = np.random.default_rng(args.seed)
    clean = ys + args.offset
    yr = yr + noise(rng, yr.size, args) + args.offset
    ys = ys + noise(rng, ys.size, args) + args.offset
    return tr, yr, ts, ys, clean


def noise(rng, n, args):
    """Additive noise of one trace: white of standard deviation args.noise,
    or with --noise-corner F a noise whose power falls as 1/(1 + (f/F)^2)
    (a detector's or lock-in's roll-off, so the noise varies over the band),
    scaled to the same standard deviation."""
    w = rng.standard_normal(n)
    if args.noise_corner:
        k = np.fft.rfftfreq(n, args.step)
        w = np.fft.irfft(np.fft.rfft(w) / np.sqrt(1.0 + (k / args.noise_corner) ** 2), n)
        w /= w.std()
    return args.noise * w


def to_unit(t, unit):
    if unit == "ps":
        return t * 1e12
    if unit == "s":
        return t
    x = t * C / 2.0                  # a delay stage doubles the path
    return x * 1e3 if unit == "mm" else x * 1e6


def write(path, t, y, args, name):
    sep = {"tab": "\t", "space": "  ", "comma": ",", "semicolon": ";"}[args.sep]
    nl = "\r\n" if args.crlf else "\n"
    lines = ["# synthetic THz-TDS trace: " + name,
             "Instrument: none (tools/thz_traces.py)",
             "",
             sep.join(["time_" + args.unit, "field", "lockin_y"])]
    x = to_unit(t, args.unit)
    order = range(len(x))
    if args.descending:
        order = reversed(order)
    for i in order:
        lines.append(sep.join(["%.10g" % x[i], "%.8e" % y[i], "%.3e" % (0.01 * y[i])]))
    text = nl.join(lines) + nl + (nl * 2 if args.trailing else "")
    with open(path, "w", newline="") as fh:
        fh.write(text)


def write_thz(path, datasets, args):
    """The traces as one measurement of a .thz file (the THz community's
    HDF5 layout, written by its own package): each dataset an (n, 2) array
    of time in ps and field, the metadata as the measurement's attributes
    (thickness in mm among the user fields)."""
    write_thz_measurements(path, [("Measurement 1", datasets, args, {})])


def write_thz_measurements(path, measurements):
    """Several measurements in one .thz file, such as the pixels of an
    image: (name, datasets, args, fields) each, the datasets as write_thz's,
    args the traces' settings (their thickness goes to the metadata),
    fields further user fields of that measurement (its stage position,
    "x (mm)": 1.5, ...) after the thickness and temperature."""
    from pydotthz import DotthzFile, DotthzMetaData
    with DotthzFile(path, "w") as fh:
        for name, datasets, args, fields in measurements:
            md = DotthzMetaData()
            md.user = "tools/thz_traces.py"
            md.description = "synthetic THz-TDS traces of a flat slab"
            md.mode = "THz-TDS/Transmission"
            md.instrument = "none (tools/thz_traces.py)"
            md.version = "1.00"
            md.add_field("thickness (mm)", args.d * 1e3)
            md.add_field("temperature (K)", 295.0)
            for key, value in fields.items():
                md.add_field(key, value)
            fh.create_group(name)
            m = fh[name]
            m.set_metadata(md)
            # The numbers of the text files exactly (their printed digits), so
            # that both routes give one spectrum to the bit.
            for ds, (t, y) in datasets.items():
                tp = np.array([float("%.10g" % v) for v in to_unit(t, "ps")])
                yp = np.array([float("%.8e" % v) for v in y])
                m[ds] = np.array([tp, yp]).T


def parser():
    """The command line's options; also the way for a script that makes
    many traces (an image's pixels) to get the same settings:
    parser().parse_args([...]) and traces(args)."""
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--d", type=float, required=True, help="thickness, m")
    ap.add_argument("--eps", type=lambda s: tuple(map(float, s.split(","))),
                    default=(12.0, 0.05), help="constant eps',eps''")
    ap.add_argument("--debye", type=lambda s: tuple(map(float, s.split(","))),
                    help="eps_inf,d_eps,f_relax (Hz)")
    ap.add_argument("--lorentz", type=lambda s: tuple(map(float, s.split(","))),
                    help="eps_inf,d_eps,f0,gamma,flat_loss")
    ap.add_argument("--echoes", type=int, default=-1,
                    help="internal round trips summed (-1: all)")
    ap.add_argument("--scale", type=float, default=1.0,
                    help="flat amplitude factor on the sample arm")
    ap.add_argument("--late", type=lambda s: tuple(map(float, s.split(","))),
                    help="time (s),amplitude of an unrelated late reflection in the sample trace")
    ap.add_argument("--width", type=float, default=0.3e-12, help="pulse width, s")
    ap.add_argument("--decay", type=float, default=0.0,
                    help="one-sided exponential tail of the pulse, s")
    ap.add_argument("--t0", type=float, default=8e-12, help="pulse centre, s")
    ap.add_argument("--step", type=float, default=0.05e-12, help="time step, s")
    ap.add_argument("--points", type=int, default=1200)
    ap.add_argument("--ref-start", type=float, default=0.0)
    ap.add_argument("--sample-start", type=float, default=1.37e-12)
    ap.add_argument("--noise", type=float, default=1e-3,
                    help="additive Gaussian noise, relative to the reference peak")
    ap.add_argument("--noise-corner", type=float, default=0.0,
                    help="Hz: noise power falling as 1/(1 + (f/F)^2) above F (default white)")
    ap.add_argument("--dark", action="store_true",
                    help="also write dark.txt: the noise alone on the reference's times (the beam blocked)")
    ap.add_argument("--scans", type=int, default=1,
                    help="sample traces with their own noise: sample.txt, sample2.txt, ...")
    ap.add_argument("--thz", metavar="FILE",
                    help="also write the traces into one .thz (HDF5) file, measurement 'Measurement 1' "
                         "with datasets Reference, Sample (Sample2 ...) and Dark (needs pydotthz)")
    ap.add_argument("--offset", type=float, default=0.0, help="a constant baseline")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--unit", choices=["ps", "s", "um", "mm"], default="ps")
    ap.add_argument("--sep", choices=["tab", "space", "comma", "semicolon"], default="tab")
    ap.add_argument("--crlf", action="store_true")
    ap.add_argument("--trailing", action="store_true", help="trailing blank lines")
    ap.add_argument("--descending", action="store_true", help="write the times falling")
    ap.add_argument("--nodes", type=lambda s: tuple(map(float, s.split(","))),
                    default=(0.2e12, 1.5e12, 11), help="band f0,f1,N for the truth table")
    ap.add_argument("--out", required=True, help="directory for ref.txt, sample.txt, truth.json")
    return ap


def main():
    args = parser().parse_args()

    os.makedirs(args.out, exist_ok=True)
    tr, yr, ts, ys, clean = traces(args)
    write(os.path.join(args.out, "ref.txt"), tr, yr, args, "reference")
    write(os.path.join(args.out, "sample.txt"), ts, ys, args, "sample")
    datasets = {"Reference": (tr, yr), "Sample": (ts, ys)}
    # Further scans of the sample and the dark trace: the same pulses with
    # noise of their own, from a stream that the first pair does not use.
    rng = np.random.default_rng([args.seed, 7])
    for k in range(2, args.scans + 1):
        yk = clean + noise(rng, ys.size, args)
        write(os.path.join(args.out, "sample%d.txt" % k), ts, yk, args, "sample, scan %d" % k)
        datasets["Sample%d" % k] = (ts, yk)
    if args.dark:
        yd = noise(rng, tr.size, args) + args.offset
        write(os.path.join(args.out, "dark.txt"), tr, yd, args, "dark (beam blocked)")
        datasets["Dark"] = (tr, yd)
    if args.thz:
        write_thz(args.thz, datasets, args)
    f0, f1, nn = args.nodes
    fn = np.linspace(f0, f1, int(nn))
    e = permittivity(fn, args)
    ng = np.sqrt(permittivity(np.array([1e12]), args))[0].real
    main_t = args.t0 + (ng - 1) * args.d / C
    echo_dt = 2 * ng * args.d / C
    end = args.sample_start + args.step * (args.points - 1)
    inside = int(math.floor((end - main_t) / echo_dt)) if end > main_t else -1
    truth = {"d": args.d, "scale": args.scale,
             "nodes_hz": fn.tolist(), "eps_real": e.real.tolist(),
             "eps_loss": (-e.imag).tolist(),
             "main_pulse_s": main_t, "echo_spacing_s": echo_dt,
             "echoes_in_window": inside}
    if args.late:
        truth["late_s"] = args.late[0]
    with open(os.path.join(args.out, "truth.json"), "w") as fh:
        json.dump(truth, fh, indent=1)
    print("main pulse %.2f ps, echo every %.2f ps, %d echoes in the window"
          % (main_t * 1e12, echo_dt * 1e12, inside), file=sys.stderr)


if __name__ == "__main__":
    main()
