"""slabmap: the permittivity (and thickness) map of an image of spectra,
from the command line.

    slabmap [--workers N | --scheduler ADDRESS] [--timeout SECONDS] [--no-progress] \
            parm_file cube.h5 map.nc

Every pixel of the HDF5 cube is fitted exactly as slabfit fits the
parameter file with that pixel's S21 file, in worker processes on this
machine (or on the workers of a Dask scheduler), and the map is written as
NetCDF (the Dataset of :func:`slabfit.fit_many`).  A run that stops leaves
its finished pixels in "<map>.parts"; the same command again fits only the
missing ones.

The cube's layout and the exit status: see LAYOUT below (slabmap --help).
"""

from __future__ import annotations

import argparse
import os
import sys
import warnings
from typing import Any, Optional, Sequence

import numpy as np

LAYOUT = """The cube (HDF5, read with h5py):

    /freq_hz   float, (n_freq,)           the uniform grid of the "f" line, Hz
    /s21       complex, (..., n_freq)     S21 (or H with "air_ref 1") per pixel,
                                          frequency last; a float dataset whose
                                          last axis holds (re, im) is taken too
    /s21 attribute "dims" (optional)      the pixel axes' names, e.g. "y x"
    /y, /x ... (optional)                 1-D coordinates of those axes (m)

Exit status: 0 the map is written and holds every pixel (a pixel whose fit
was refused, a NaN in its spectrum for instance, is in it flagged "failed");
1 an error (nothing written); 2 a usage error; 3 the map is written but
pixels whose worker was lost are missing from it (flagged "failed"): the
same command again fits them; 130 Ctrl-C (the finished pixels are kept).
"""

USAGE = ("slabmap [--workers N | --scheduler ADDRESS] [--timeout SECONDS] [--no-progress] "
         "parm_file cube.h5 map.nc")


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
    if path.lower().endswith(".thz"):
        raise CubeError(f"'{path}': \".thz\" images are not read yet; write the spectra as the "
                        "HDF5 layout of slabmap --help")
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


def _parser() -> argparse.ArgumentParser:
    ap = argparse.ArgumentParser(
        prog="slabmap", usage=USAGE,
        description="The permittivity (and, with d_sweep, thickness) map of an HDF5 cube of "
                    "spectra: every pixel fitted as slabfit fits the parameter file with its "
                    "S21, the map written as NetCDF.",
        epilog=LAYOUT,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("parm_file", help="the parameter file of every pixel's fit")
    ap.add_argument("cube", help="the HDF5 cube of spectra")
    ap.add_argument("map", help="the NetCDF map to write (and \"<map>.parts\" while it runs)")
    eng = ap.add_mutually_exclusive_group()
    eng.add_argument("--workers", type=int, default=None, metavar="N",
                     help="local worker processes (default: every core)")
    eng.add_argument("--scheduler", metavar="ADDRESS",
                     help="a Dask scheduler's address (tcp://host:8786): the pixels run on its "
                          "workers, which need slabfit installed")
    ap.add_argument("--timeout", type=float, default=30.0, metavar="SECONDS",
                    help="how long to try reaching the scheduler (default 30)")
    ap.add_argument("--no-progress", action="store_true", help="no progress bar")
    ap.add_argument("--version", action="version", version=f"slabmap {_version()}")
    return ap


def _version() -> str:
    from . import __version__

    return __version__


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = _parser().parse_args(argv)
    import slabfit

    if args.workers is not None and args.workers < 1:
        print(f"slabmap: --workers must be 1 or more ({args.workers})", file=sys.stderr)
        return 1
    client = None
    try:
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
