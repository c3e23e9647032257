#!/usr/bin/env python3
"""Pixels per second of an image's map, measured side by side in one run.

The image is the synthetic terahertz one of examples/maps (its parameter
file, --size pixels along each side, made by its make_cube.py), fitted:

- by the program, one process per pixel, one after another (a shell loop
  over the pixels' S21 files; each fit on every core, "threads 0");
- by the program, one process per pixel, --workers of them at a time
  (xargs -P; each fit on one thread);
- by slabfit.fit_many in --workers local processes (the whole run: the
  processes' start included);
- by fit_many on a local Dask cluster of 1, 2 and 4 worker processes (the
  cluster started before the clock; the run's tasks, sending the data and
  the results included).

With --thz, also the reading of the same image as a ".thz" file of time
traces (make_cube.py --thz): slabmap's conversion of every pixel by
slabconv --thz, --workers runs at a time, whose spectra must be the cube's
to the bit.

Every fit_many map must be the same, and the program's "eps_r.out" of a
pixel must hold that pixel's map values.  The machine may be shared: the
figures are ratios of runs made minutes apart, not a stable absolute.

    maps_bench.py --slabfit build/slabfit --slabconv build/slabconv [--size 8] [--workers 8] [--thz]
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLE = os.path.join(HERE, "..", "examples", "maps")


def program_per_pixel(slabfit_bin, parm, files, jobs):
    """Seconds for the program on every pixel file, each in a directory of
    its own (it writes "eps_r.out" there), jobs processes at a time; the
    directories' eps_r.out texts."""
    def one(k):
        d = os.path.dirname(files[k])
        r = subprocess.run([slabfit_bin, parm, files[k]], cwd=d, capture_output=True, text=True)
        if r.returncode != 0:
            raise RuntimeError(f"slabfit failed on {files[k]}: {r.stderr.strip()}")
        with open(os.path.join(d, "eps_r.out")) as fh:
            return fh.read()

    t = time.perf_counter()
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        out = list(pool.map(one, range(len(files))))
    return time.perf_counter() - t, out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--slabfit", required=True, help="the program")
    ap.add_argument("--slabconv", required=True, help="the converter (to make the image)")
    ap.add_argument("--size", type=int, default=8, help="pixels along each side of the image")
    ap.add_argument("--workers", type=int, default=8, help="local processes side by side")
    ap.add_argument("--dask", default="1,2,4", help="the Dask clusters' worker counts")
    ap.add_argument("--thz", action="store_true",
                    help="also time reading the image as a .thz file (needs pydotthz)")
    a = ap.parse_args()
    a.slabfit, a.slabconv = os.path.abspath(a.slabfit), os.path.abspath(a.slabconv)

    import xarray as xr
    from dask.distributed import Client, LocalCluster

    import slabfit
    from slabfit.mapcli import read_cube, read_thz_image

    parm = os.path.join(EXAMPLE, "map.parm")
    with tempfile.TemporaryDirectory(prefix="maps-bench-") as tmp:
        cube = os.path.join(tmp, "cube.h5")
        thz = os.path.join(tmp, "image.thz")
        subprocess.run([sys.executable, os.path.join(EXAMPLE, "make_cube.py"), "--size", str(a.size),
                        "--slabconv", a.slabconv, *(["--thz", thz] if a.thz else []), cube], check=True)
        image = read_cube(cube)
        t_thz = None
        if a.thz:
            t = time.perf_counter()
            spectra = read_thz_image(thz, parm, slabconv=a.slabconv, jobs=a.workers)
            t_thz = time.perf_counter() - t
            if spectra.values.tobytes() != image.values.tobytes():
                raise SystemExit("maps_bench: the .thz image's spectra differ from the cube's")
        freq, S = image.freq.values, image.values
        n = S.shape[0] * S.shape[1]
        files = []
        for k, s in enumerate(S.reshape(n, -1)):
            d = os.path.join(tmp, f"px{k}")
            os.mkdir(d)
            files.append(os.path.join(d, "s21.txt"))
            with open(files[-1], "w") as fh:
                fh.write("".join(f"{float(v.real)!r} {float(v.imag)!r}\n" for v in s))
        with open(parm) as fh:
            text = fh.read()
        one_thread = os.path.join(tmp, "one_thread.parm")
        with open(one_thread, "w") as fh:
            fh.write(text + "threads 1\n")

        rows = []
        t_seq, out_seq = program_per_pixel(a.slabfit, parm, files, 1)
        rows.append(("program, one process per pixel, one at a time", t_seq))
        t_par, out_par = program_per_pixel(a.slabfit, one_thread, files, a.workers)
        rows.append((f"program, one process per pixel, {a.workers} at a time", t_par))
        if out_seq != out_par:
            raise SystemExit("maps_bench: the program's eps_r.out differs with the thread count")

        t = time.perf_counter()
        local = slabfit.fit_many(freq, image, parm_file=parm, workers=a.workers, progress=False)
        rows.append((f"fit_many, {a.workers} local processes", time.perf_counter() - t))

        maps = [local]
        for w in [int(x) for x in a.dask.split(",") if x]:
            with LocalCluster(n_workers=w, threads_per_worker=1, processes=True,
                              dashboard_address=None, host="127.0.0.1") as c, Client(c) as client:
                # The workers import slabfit once, before the clock.
                slabfit.fit_many(freq, image[:1, :1], parm_file=parm, client=client, progress=False)
                t = time.perf_counter()
                maps.append(slabfit.fit_many(freq, image, parm_file=parm, client=client,
                                             progress=False))
                rows.append((f"fit_many, Dask, {w} worker process{'es' if w > 1 else ''}",
                             time.perf_counter() - t))
        for m in maps[1:]:
            xr.testing.assert_identical(m, local)
        # The program's eps_r.out lines ("eps' -eps''", "%le": 7 digits)
        # against the map.
        for k, txt in enumerate(out_seq):
            vals = np.array([[float(x) for x in line.split()] for line in txt.split("\n") if line])
            i, j = divmod(k, S.shape[1])
            px = local.isel(y=i, x=j)
            if not (np.allclose(vals[:, 0], px.eps_real.values, rtol=1e-6)
                    and np.allclose(vals[:, 1], -px.eps_loss.values, rtol=1e-6)):
                raise SystemExit(f"maps_bench: pixel {k}: eps_r.out differs from the map")

    print(f"{n} pixels ({a.size} x {a.size}, examples/maps/map.parm), {os.cpu_count()} cores; "
          "every map identical, and each pixel's eps_r.out the map's values")
    print(f"{'run':52s} {'seconds':>8s} {'pixels/s':>9s} {'vs loop':>8s}")
    for name, secs in rows:
        print(f"{name:52s} {secs:8.2f} {n / secs:9.1f} {t_seq / secs:7.1f}x")
    if t_thz is not None:
        print(f"reading the .thz image (slabconv per pixel, {a.workers} at a time): {t_thz:.2f} s, "
              f"{n / t_thz:.1f} pixels/s; its spectra the cube's to the bit")
    dask = [(name, secs) for name, secs in rows if "Dask" in name]
    if len(dask) > 1:
        base = dask[0][1]
        print("Dask scaling: " + ", ".join(f"{name.split(', ')[-1]} {base / secs:.2f}x"
                                           for name, secs in dask))


if __name__ == "__main__":
    main()
