#!/usr/bin/env python3
"""A synthetic terahertz image: 32 x 32 pixels (0.5 mm apart) of a 500 um
plate of eps 4.0 - 0.04j with two regions that differ, as a slabmap cube.

- a step: a rectangle where the plate is 560 um thick, the same material;
- an inclusion: a disc of another material, eps 5.0 - 0.10j, 500 um thick.

Every pixel is a pair of time traces from the project's trace generator
(tools/thz_traces.py: the slab's Fresnel faces and every internal round
trip, derived on its own), with its own noise, turned into H by slabconv
--tds as a measurement would be.  The cube (HDF5) holds /freq_hz, /s21 (H,
complex, y x freq), the coordinates /y and /x (m) and the truth per pixel
(/truth/thickness, /truth/eps_real, /truth/eps_loss), which slabmap does
not read.  The grid is the "f" line of map.parm.

With --thz FILE the same traces also go into a .thz file (the THz
community's HDF5 layout, written with its package pydotthz), one
measurement per pixel ("Pixel 1", ... row by row) holding the datasets
"Reference" and "Sample" and the pixel's stage position as the user
fields "x (mm)" and "y (mm)": the image as a scanning spectrometer would
store it, which slabmap reads directly.

    make_cube.py [--slabconv PATH] [--jobs N] [--seed N] [--size N] [--thz FILE] cube.h5

(--size 8 makes a small image of the same layout, for the tests.)
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ProcessPoolExecutor, ThreadPoolExecutor

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
import thz_traces  # noqa: E402

N = 32          # pixels along each side
PITCH = 0.5e-3
BAND = ("0.3e12", "1.2e12")
NOISE = 1e-3
# (thickness m, eps', eps'') of the plate, the step and the inclusion.
REGIONS = {"plate": (500e-6, 4.0, 0.04), "step": (560e-6, 4.0, 0.04),
           "inclusion": (500e-6, 5.0, 0.10)}


def regions(n):
    """The region name of every pixel (rows y, columns x) of an n x n image
    (the layout of the 32 x 32 one, scaled)."""
    y, x = np.mgrid[0:n, 0:n] * (32.0 / n)
    out = np.full((n, n), "plate", dtype=object)
    out[(x >= 4) & (x < 13) & (y >= 6) & (y < 26)] = "step"
    out[(x - 22) ** 2 + (y - 16) ** 2 <= 36] = "inclusion"
    return out


def clean_traces(d, er, ei):
    """The reference and sample traces of one region, noise-free (the noise
    is each pixel's own, added after)."""
    args = thz_traces.parser().parse_args(["--d", repr(d), "--eps", f"{er!r},{ei!r}",
                                           "--noise", "0", "--out", "unused"])
    tr, yr, ts, ys = thz_traces.traces(args)[:4]  # (the last: the sample's noise-free trace)
    return args, (tr, yr, ts, ys)


def pixel_h(slabconv, work, args, tr, yr, ts, ys):
    """H of one pixel: its traces written as a spectrometer's export, then
    slabconv --tds; returns the "f" line and the complex H."""
    thz_traces.write(os.path.join(work, "ref.txt"), tr, yr, args, "reference")
    thz_traces.write(os.path.join(work, "sample.txt"), ts, ys, args, "sample")
    r = subprocess.run([slabconv, "--tds", "ref.txt", "sample.txt", "--fmin", BAND[0],
                        "--fmax", BAND[1], "h.txt"], cwd=work, capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError(f"slabconv failed: {r.stderr.strip()}")
    pairs = np.loadtxt(os.path.join(work, "h.txt"), ndmin=2)
    return r.stdout.strip(), pairs[:, 0] + 1j * pairs[:, 1]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("cube", help="the HDF5 file to write")
    ap.add_argument("--slabconv", default=os.environ.get("SLABCONV_BIN") or shutil.which("slabconv"),
                    help="the converter (default: $SLABCONV_BIN, else slabconv on PATH)")
    ap.add_argument("--jobs", type=int, default=min(8, os.cpu_count() or 1),
                    help="slabconv runs side by side")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--size", type=int, default=N, help="pixels along each side")
    ap.add_argument("--thz", metavar="FILE",
                    help="also write the pixels' traces as a .thz image (needs pydotthz)")
    a = ap.parse_args()
    if not a.slabconv:
        ap.error("slabconv not found: give --slabconv PATH or set SLABCONV_BIN")
    # The runs are made in scratch directories: a relative name is ours.
    a.slabconv = os.path.abspath(a.slabconv)
    import h5py

    n = a.size
    if n < 1:
        ap.error(f"--size must be 1 or more ({n})")
    where = regions(n)
    # The three regions' traces side by side: each is a sum over a fine
    # frequency grid at every time, seconds of numpy apiece.
    with ProcessPoolExecutor(max_workers=max(1, min(len(REGIONS), a.jobs))) as pool:
        clean = dict(zip(REGIONS, pool.map(clean_traces, *zip(*REGIONS.values()))))

    def one(ij):
        i, j = ij
        args, (tr, yr, ts, ys) = clean[where[i, j]]
        rng = np.random.default_rng([a.seed, i, j])
        yr = yr + NOISE * rng.standard_normal(yr.size)
        ys = ys + NOISE * rng.standard_normal(ys.size)
        with tempfile.TemporaryDirectory(prefix="slabmap-cube-") as work:
            return pixel_h(a.slabconv, work, args, tr, yr, ts, ys) + ((tr, yr, ts, ys),)

    with ThreadPoolExecutor(max_workers=max(1, a.jobs)) as pool:
        done = list(pool.map(one, [(i, j) for i in range(n) for j in range(n)]))
    if a.thz:
        # Every pixel's own traces, the very ones slabconv converted above.
        pixels = []
        for k, (_, _, (tr, yr, ts, ys)) in enumerate(done):
            i, j = divmod(k, n)
            fields = {"x (mm)": j * PITCH * 1e3, "y (mm)": i * PITCH * 1e3}
            pixels.append((f"Pixel {k + 1}", {"Reference": (tr, yr), "Sample": (ts, ys)},
                           clean[where[i, j]][0], fields))
        thz_traces.write_thz_measurements(a.thz, pixels)
    lines = {f for f, _, _ in done}
    if len(lines) != 1:
        raise RuntimeError(f"the pixels' grids differ: {sorted(lines)}")
    f0, f1, nf = lines.pop().split()[1:]
    freq = np.linspace(float(f0), float(f1), int(nf))
    with h5py.File(a.cube, "w") as fh:
        fh["freq_hz"] = freq
        fh["s21"] = np.stack([h for _, h, _ in done]).reshape(n, n, freq.size)
        fh["s21"].attrs["dims"] = "y x"
        fh["y"] = fh["x"] = np.arange(n) * PITCH
        for k, name in enumerate(("thickness", "eps_real", "eps_loss")):
            fh[f"truth/{name}"] = np.vectorize(lambda r: REGIONS[r][k])(where).astype(float)
    print(f"{a.cube}: {n} x {n} pixels, f {f0} {f1} {nf}", file=sys.stderr)


if __name__ == "__main__":
    main()
