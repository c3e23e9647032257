"""slabmap: the permittivity (and thickness) map of an image of spectra,
from the command line.

    slabmap [--workers N | --scheduler ADDRESS] [--timeout SECONDS] [--no-progress] \
            [--reference NAME] [--sample NAME] [--time-unit U] [--fmin F] [--fmax F] \
            [--slabconv PATH] parm_file cube.h5|image.thz map.nc

Every pixel of the HDF5 cube (or of a ".thz" image of time traces, each
pixel's pair of traces turned into H by a run of ``slabconv --thz``) is
fitted exactly as slabfit fits the parameter file with that pixel's S21
file, in worker processes on this machine (or on the workers of a Dask
scheduler), and the map is written as NetCDF (the Dataset of
:func:`slabfit.fit_many`).  A run that stops leaves
its finished pixels in "<map>.parts"; the same command again fits only the
missing ones.

The cube's and the image's layouts and the exit status: see LAYOUT below
(slabmap --help).
"""

from __future__ import annotations

import argparse
import math
import os
import shutil
import subprocess
import sys
import tempfile
import warnings
from concurrent.futures import ThreadPoolExecutor
from typing import Any, List, Optional, Sequence, Tuple

import numpy as np

LAYOUT = """The cube (HDF5, read with h5py):

    /freq_hz   float, (n_freq,)           the uniform grid of the "f" line, Hz
    /s21       complex, (..., n_freq)     S21 (or H with "air_ref 1") per pixel,
                                          frequency last; a float dataset whose
                                          last axis holds (re, im) is taken too
    /s21 attribute "dims" (optional)      the pixel axes' names, e.g. "y x"
    /y, /x ... (optional)                 1-D coordinates of those axes (m)

A ".thz" image (the THz community's HDF5 layout of time-domain traces, the
file name ending in ".thz"): one measurement (a group at the file's root)
per pixel, each holding the reference trace and the sample trace, named by
--reference and --sample (default "Reference" and "Sample", as the names
of its dsDescription; other traces, a dark one for instance, are not read).
A reference named as "MEASUREMENT/NAME" is that one trace for every pixel;
its measurement is then no pixel.  The pixels' places: the user fields
"x (mm)" and "y (mm)" of every measurement (its mdDescription names); the
map's axes y and x (m) are their distinct values, and every place of that
grid holds exactly one measurement.  A file without these fields gives one
axis "measurement" in the order HDF5 lists them (by name), its coordinate
the measurements' names.  Each pixel is converted by

    slabconv --thz FILE --reference M/REF --sample M/SAMPLE --fmin F0 --fmax F1 h.txt

(F0 and F1 from the parameter file's "f" line unless --fmin and --fmax are
given; --time-unit as slabconv's), which gives to the bit what slabconv
--tds gives for the same traces as text files: so each pixel of the map is
slabfit's run of the parameter file on that pixel's pair file.  slabconv is
--slabconv PATH, else $SLABCONV_BIN, else slabconv on PATH; it needs its
HDF5 support.

Exit status: 0 the map is written and holds every pixel (a pixel whose fit
was refused, a NaN in its spectrum for instance, is in it flagged "failed");
1 an error (nothing written); 2 a usage error; 3 the map is written but
pixels whose worker was lost are missing from it (flagged "failed"): the
same command again fits them; 130 Ctrl-C (the finished pixels are kept).
"""

USAGE = ("slabmap [--workers N | --scheduler ADDRESS] [--timeout SECONDS] [--no-progress] "
         "[--reference NAME] [--sample NAME] [--time-unit U] [--fmin F] [--fmax F] "
         "[--slabconv PATH] parm_file cube.h5|image.thz map.nc")


class CubeError(Exception):
    """The cube cannot be read as the documented layout."""


def read_cube(path: str) -> Any:
    """The cube's spectra as an xarray DataArray (pixel axes, then "freq"
    with the frequencies in Hz); CubeError names the file and what is
    wrong."""
    import xarray as xr

    try:
        import h5py
    except ImportError:
        raise CubeError("reading an HDF5 cube needs h5py: pip install 'slabfit[maps]'") from None
    try:
        fh = h5py.File(path, "r")
    except OSError as e:
        raise CubeError(f"Cannot read the cube '{path}': {e}") from None
    with fh:
        for name in ("freq_hz", "s21"):
            if name not in fh or not isinstance(fh[name], h5py.Dataset):
                raise CubeError(f"'{path}' has no dataset '/{name}'")
        freq = np.asarray(fh["freq_hz"][()], dtype=float)
        s = fh["s21"]
        data = s[()]
        names = s.attrs.get("dims")
        coords = {}
        if names is not None:
            names = names.decode() if isinstance(names, bytes) else str(names)
            names = tuple(names.split())
            for k, name in enumerate(names):
                if name in fh and isinstance(fh[name], h5py.Dataset) and k < data.ndim:
                    c = np.asarray(fh[name][()])
                    if c.ndim != 1 or c.size != data.shape[k]:
                        raise CubeError(f"'{path}': the coordinate '/{name}' holds {c.size} "
                                        f"values, the axis {data.shape[k]}")
                    coords[name] = (name, c, {"units": "m"})
    if freq.ndim != 1:
        raise CubeError(f"'{path}': '/freq_hz' must be one-dimensional (its shape is {freq.shape})")
    if not np.iscomplexobj(data):
        if data.ndim >= 2 and data.shape[-1] == 2 and np.issubdtype(data.dtype, np.number):
            data = data[..., 0] + 1j * data[..., 1]
        else:
            raise CubeError(f"'{path}': '/s21' must be complex, or real with a last axis of "
                            f"(re, im) (its type is {data.dtype}, its shape {data.shape})")
    if data.ndim < 1 or data.shape[-1] != freq.size:
        raise CubeError(f"'{path}': '/s21' must hold {freq.size} values per pixel along its last "
                        f"axis, one per frequency (its shape is {data.shape})")
    pixel_dims = data.ndim - 1
    if names is None:
        names = ("y", "x") if pixel_dims == 2 else tuple(f"dim_{k}" for k in range(pixel_dims))
    if len(names) != pixel_dims:
        raise CubeError(f"'{path}': '/s21' has {pixel_dims} pixel axes, its attribute dims names "
                        f"{len(names)} ({' '.join(names)})")
    return xr.DataArray(data, dims=names + ("freq",), coords=dict(coords, freq=freq))


def _parm_band(parm_file: str) -> Optional[Tuple[str, str]]:
    """The first and last frequency of the parameter file's "f" line, as
    written there (None when the file or the line cannot be read: the fit
    then says what is wrong with the file)."""
    from .maps import _parm_values

    try:
        with open(parm_file, encoding="latin-1") as fh:
            grid = _parm_values(fh.read(), "f")
    except OSError:
        return None
    try:
        if grid is None or len(grid) < 2 or not all(math.isfinite(float(v)) for v in grid[:2]):
            return None
    except ValueError:
        return None
    return grid[0], grid[1]


def _thz_pixels(path: str, reference: str, sample: str) -> Tuple[List[str], Any]:
    """The measurements of a .thz image that are its pixels, in the file's
    order, and their grid: None when the file gives no places, else the
    distinct y and x (mm) and the index of the pixel at each (y, x);
    CubeError for a measurement without the traces, or places that do not
    make a grid."""
    import h5py

    from . import _thz_metadata, _thz_names, _thz_text

    # "MEASUREMENT/NAME" as slabconv splits it: at the first "/".
    shared, ref_name = reference.split("/", 1) if "/" in reference else ("", reference)
    try:
        fh = h5py.File(path, "r")
    except OSError as e:
        raise CubeError(f"Cannot read the .thz image '{path}': {e}") from None
    pixels, places = [], []
    with fh:
        groups = [g for g in fh if isinstance(fh[g], h5py.Group)]
        if shared:
            if shared not in groups or ref_name not in _thz_names(fh[shared]):
                raise CubeError(f"'{path}' holds no trace '{reference}' (the reference of every pixel)")
        for g in groups:
            if g == shared:
                continue
            names = _thz_names(fh[g])
            for want in ((sample,) if shared else (ref_name, sample)):
                if want not in names:
                    held = ", ".join(f"'{n}'" for n in names if n) or "none"
                    raise CubeError(f"'{path}': the measurement '{g}' holds no trace '{want}' "
                                    f"(its traces: {held})")
            meta = _thz_metadata({k: _thz_text(v) for k, v in fh[g].attrs.items()})
            pixels.append(g)
            places.append((meta.get("x (mm)"), meta.get("y (mm)")))
    if not pixels:
        raise CubeError(f"'{path}' holds no measurement with the traces '{ref_name}' and '{sample}': "
                        "no pixels")
    given = [x is not None and y is not None for x, y in places]
    if not any(given):
        return pixels, None
    if not all(given):
        g = pixels[given.index(False)]
        raise CubeError(f"'{path}': the measurement '{g}' has no place (user fields \"x (mm)\" and "
                        "\"y (mm)\"), other measurements have one")
    try:
        xy = np.array(places, dtype=float)
    except (TypeError, ValueError):
        raise CubeError(f"'{path}': the pixels' places \"x (mm)\" and \"y (mm)\" must be numbers") \
            from None
    if not np.all(np.isfinite(xy)):
        raise CubeError(f"'{path}': the pixels' places \"x (mm)\" and \"y (mm)\" must be finite")
    xs, ix = np.unique(xy[:, 0], return_inverse=True)
    ys, iy = np.unique(xy[:, 1], return_inverse=True)
    where = np.full((ys.size, xs.size), -1)
    for k, (i, j) in enumerate(zip(iy.ravel(), ix.ravel())):
        if where[i, j] >= 0:
            raise CubeError(f"'{path}': the measurements '{pixels[where[i, j]]}' and '{pixels[k]}' "
                            f"are both at x = {xs[j]:g} mm, y = {ys[i]:g} mm")
        where[i, j] = k
    if (where < 0).any():
        i, j = np.argwhere(where < 0)[0]
        raise CubeError(f"'{path}': no measurement at x = {xs[j]:g} mm, y = {ys[i]:g} mm (the "
                        f"places make a grid of {ys.size} x {xs.size}, the file holds {len(pixels)} "
                        "pixels)")
    return pixels, (ys, xs, where)


def read_thz_image(path: str, parm_file: str, *, reference: str = "Reference",
                   sample: str = "Sample", slabconv: Optional[str] = None,
                   time_unit: Optional[str] = None, fmin: Optional[float] = None,
                   fmax: Optional[float] = None, jobs: Optional[int] = None) -> Any:
    """The spectra of a .thz image (its layout: slabmap --help) as
    read_cube gives a cube's: each pixel's traces turned into H (or S21)
    by one run of slabconv --thz, side by side in ``jobs`` threads, on the
    band of the parameter file's "f" line unless ``fmin``/``fmax`` are
    given.  CubeError names the file, the measurement and what is wrong
    (a refused trace with slabconv's own message)."""
    import xarray as xr

    try:
        import h5py  # noqa: F401
    except ImportError:
        raise CubeError("reading a .thz image needs h5py: pip install 'slabfit[maps]'") from None
    exe = slabconv or os.environ.get("SLABCONV_BIN") or shutil.which("slabconv")
    if not exe:
        raise CubeError("reading a .thz image needs slabconv (the converter): give --slabconv PATH, "
                        "set SLABCONV_BIN or put it on PATH")
    # Every run works in a scratch directory of its own: the names must not
    # depend on the working directory.
    exe, image = os.path.abspath(exe), os.path.abspath(path)
    if "/" in sample:
        raise CubeError(f"--sample names the trace in each measurement, without a "
                        f"measurement ('{sample}')")
    pixels, grid = _thz_pixels(path, reference, sample)
    shared = "/" in reference
    band = _parm_band(parm_file)
    opts: List[str] = []
    if time_unit is not None:
        opts += ["--time-unit", time_unit]
    lo = repr(float(fmin)) if fmin is not None else (band[0] if band else None)
    hi = repr(float(fmax)) if fmax is not None else (band[1] if band else None)
    opts += ["--fmin", lo] if lo is not None else []
    opts += ["--fmax", hi] if hi is not None else []

    def convert(g: str) -> Tuple[str, Any]:
        ref = reference if shared else f"{g}/{reference}"
        with tempfile.TemporaryDirectory(prefix="slabmap-thz-") as work:
            try:
                r = subprocess.run([exe, "--thz", image, "--reference", ref, "--sample",
                                    f"{g}/{sample}", *opts, "h.txt"], cwd=work,
                                   capture_output=True, text=True, errors="replace")
            except OSError as e:
                raise CubeError(f"Cannot run slabconv '{exe}': {e.strerror}") from None
            if r.returncode != 0:
                # slabconv's one message: its last line after a refused
                # file (the measurement's metadata may come before it), its
                # first before the usage lines of a command-line error.
                lines = [x for x in r.stderr.splitlines() if x.strip()]
                why = (lines[0] if r.returncode == 2 else lines[-1]) if lines else \
                    f"slabconv exited with status {r.returncode}"
                raise CubeError(f"'{path}', measurement '{g}': {why}")
            pairs = np.loadtxt(os.path.join(work, "h.txt"), ndmin=2)
        return r.stdout.strip(), pairs[:, 0] + 1j * pairs[:, 1]

    workers = max(1, min(len(pixels), jobs or os.cpu_count() or 1))
    with ThreadPoolExecutor(max_workers=workers) as pool:
        done = list(pool.map(convert, pixels))
    lines = [f for f, _ in done]
    for g, f in zip(pixels, lines):
        if f != lines[0]:
            raise CubeError(f"'{path}': the pixels' grids differ: measurement '{pixels[0]}' gives "
                            f"\"{lines[0]}\", '{g}' \"{f}\" (the traces need one length and step)")
    f0, f1, nf = lines[0].split()[1:]
    freq = np.linspace(float(f0), float(f1), int(nf))
    spectra = np.stack([h for _, h in done])
    if grid is None:
        return xr.DataArray(spectra, dims=("measurement", "freq"),
                            coords={"measurement": np.array(pixels, dtype=object), "freq": freq})
    ys, xs, where = grid
    return xr.DataArray(spectra[where], dims=("y", "x", "freq"),
                        coords={"y": ("y", ys * 1e-3, {"units": "m"}),
                                "x": ("x", xs * 1e-3, {"units": "m"}), "freq": freq})


def _parser() -> argparse.ArgumentParser:
    ap = argparse.ArgumentParser(
        prog="slabmap", usage=USAGE,
        description="The permittivity (and, with d_sweep, thickness) map of an HDF5 cube of "
                    "spectra, or of a \".thz\" image of terahertz time traces: every pixel "
                    "fitted as slabfit fits the parameter file with its S21, the map written "
                    "as NetCDF.",
        epilog=LAYOUT,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("parm_file", help="the parameter file of every pixel's fit")
    ap.add_argument("cube", help="the HDF5 cube of spectra, or a \".thz\" image of time traces")
    ap.add_argument("map", help="the NetCDF map to write (and \"<map>.parts\" while it runs)")
    eng = ap.add_mutually_exclusive_group()
    eng.add_argument("--workers", type=int, default=None, metavar="N",
                     help="local worker processes (default: every core); also the slabconv "
                          "runs side by side for a .thz image")
    eng.add_argument("--scheduler", metavar="ADDRESS",
                     help="a Dask scheduler's address (tcp://host:8786): the pixels run on its "
                          "workers, which need slabfit installed")
    ap.add_argument("--timeout", type=float, default=30.0, metavar="SECONDS",
                    help="how long to try reaching the scheduler (default 30)")
    ap.add_argument("--no-progress", action="store_true", help="no progress bar")
    thz = ap.add_argument_group("a \".thz\" image", "how its pixels' traces become spectra "
                                "(slabconv --thz's options of the same names)")
    thz.add_argument("--reference", metavar="NAME",
                     help="the reference trace in each measurement, or MEASUREMENT/NAME: one for "
                          "every pixel (default Reference)")
    thz.add_argument("--sample", metavar="NAME",
                     help="the sample trace in each measurement (default Sample)")
    thz.add_argument("--time-unit", choices=("ps", "s", "um", "mm"), default=None,
                     help="the traces' time axis (default ps)")
    thz.add_argument("--fmin", type=float, default=None, metavar="F",
                     help="the lowest frequency, Hz (default: the parameter file's \"f\" line)")
    thz.add_argument("--fmax", type=float, default=None, metavar="F",
                     help="the highest frequency, Hz (default: the parameter file's \"f\" line)")
    thz.add_argument("--slabconv", metavar="PATH",
                     help="the converter (default: $SLABCONV_BIN, else slabconv on PATH)")
    ap.add_argument("--version", action="version", version=f"slabmap {_version()}")
    return ap


def _version() -> str:
    from . import __version__

    return __version__


def main(argv: Optional[Sequence[str]] = None) -> int:
    ap = _parser()
    args = ap.parse_args(argv)
    import slabfit

    thz = args.cube.lower().endswith(".thz")
    given = [o for o in ("reference", "sample", "time_unit", "fmin", "fmax", "slabconv")
             if getattr(args, o) is not None]
    if given and not thz:
        ap.error(f"--{given[0].replace('_', '-')} is an option of a \".thz\" image")

    if args.workers is not None and args.workers < 1:
        print(f"slabmap: --workers must be 1 or more ({args.workers})", file=sys.stderr)
        return 1
    client = None
    try:
        if thz:
            cube = read_thz_image(args.cube, args.parm_file,
                                  reference=args.reference or "Reference",
                                  sample=args.sample or "Sample", slabconv=args.slabconv,
                                  time_unit=args.time_unit, fmin=args.fmin, fmax=args.fmax,
                                  jobs=args.workers)
        else:
            cube = read_cube(args.cube)
        if args.scheduler is not None:
            try:
                from dask.distributed import Client
            except ImportError:
                raise CubeError("--scheduler needs dask.distributed: pip install 'slabfit[dask]'") \
                    from None
            try:
                client = Client(args.scheduler, timeout=args.timeout)
            except (OSError, ValueError, TimeoutError) as e:
                raise CubeError(f"Cannot reach the Dask scheduler '{args.scheduler}': {e}") from None
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", RuntimeWarning)
            ds = slabfit.fit_many(cube.freq.values, cube, client=client, workers=args.workers,
                                  progress=not args.no_progress, output=args.map,
                                  parm_file=args.parm_file)
        for w in caught:
            print(f"slabmap: {str(w.message).removeprefix('fit_many: ')}", file=sys.stderr)
    except KeyboardInterrupt:
        print(f"slabmap: stopped; the pixels finished are kept in '{args.map}.parts'",
              file=sys.stderr)
        return 130
    except (CubeError, ValueError, TypeError, OSError, ImportError) as e:
        print(f"slabmap: {e}", file=sys.stderr)
        return 1
    finally:
        if client is not None:
            client.close()
    if os.path.isdir(args.map + ".parts"):
        print(f"slabmap: '{args.map}' is written without the pixels whose worker was lost; run "
              "the same command again to fit them", file=sys.stderr)
        return 3
    n = int(np.prod(ds.rms.shape))
    print(f"slabmap: {n} pixels: '{args.map}'", file=sys.stderr)
    return 0


if __name__ == "__main__":  # pragma: no cover
    sys.exit(main())
