"""Many spectra at once: one fit per pixel of an image (a terahertz or
scanning microwave map), the same settings for every pixel, the results as
one xarray Dataset.

A single fit is too small to share well across many cores, and the core
runs one fit at a time per process, so the pixels are spread over worker
processes (or over a Dask cluster's workers), each fitting its share one
pixel after another on one thread.  Every pixel's values are those of
:func:`slabfit.fit` on that pixel alone, bit for bit.
"""

from __future__ import annotations

import hashlib
import inspect
import io
import json
import math
import os
import shutil
import struct
import tempfile
import warnings
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

import numpy as np

from . import _complex64, _definition, _fit_definition, _result, _uniform_grid, fit

#: The bits of the ``flags`` variable: the fit's quality words, then
#: "failed" for a pixel whose fit was refused or could not run.
FLAG_WORDS: Tuple[str, ...] = ("edge_real", "edge_loss", "below_noise", "ambiguous", "misfit",
                               "failed")
FLAG_BITS: Dict[str, int] = {w: 1 << k for k, w in enumerate(FLAG_WORDS)}
FAILED = FLAG_BITS["failed"]

# Settings that write a file per call or return data the Dataset has no
# place for: each pixel's fit would overwrite the last one's file.  (fit's
# output= is fit_many's own: the map's file.)
_REFUSED = ("table", "keep_errors")

_NODE_VARS = ("node_freq", "eps_real", "eps_loss", "eps_real_low", "eps_real_high",
              "eps_loss_low", "eps_loss_high")
_THICKNESS_VARS = ("thickness", "thickness_low", "thickness_high")


def _one_fit(freq_hz: np.ndarray, s21: np.ndarray, job: Tuple[str, Any]) -> Any:
    """The fit of one spectrum: with :func:`slabfit.fit` and the keywords,
    or as the program runs a parameter file on the pixel's S21 file (the
    values rounded to single precision as its reader does)."""
    kind, what = job
    if kind == "parm":
        return _result(_definition(what).fit(_complex64("s21", s21, freq_hz.size)))
    return fit(freq_hz, s21, **what)


def _pixel(freq_hz: np.ndarray, s21: np.ndarray, job: Tuple[str, Any]) -> Dict[str, Any]:
    """One pixel's fit, reduced to the Dataset's values; a refusal or a
    failure of the fit becomes the record of a failed pixel (its message
    kept), so that one bad pixel never costs the others."""
    try:
        r = _one_fit(freq_hz, s21, job)
    except (ValueError, MemoryError, RuntimeError, OSError) as e:
        return {"error": f"{type(e).__name__}: {e}"}
    if r.eps_bulk is not None:
        # With coax_gap the intervals are the bulk material's, as in the
        # result table: the values go with them.
        real = r.eps_bulk.real.copy()
        loss = -r.eps_bulk.imag + 0.0
    else:
        real, loss = r.eps_real, r.eps_loss
    flags = np.array([sum(FLAG_BITS[w] for w in words) for words in r.quality], dtype=np.int32)
    return {
        "node_freq": r.node_freq, "eps_real": real, "eps_loss": loss,
        "eps_real_low": r.eps_real_low, "eps_real_high": r.eps_real_high,
        "eps_loss_low": r.eps_loss_low, "eps_loss_high": r.eps_loss_high,
        "flags": flags, "rms": 100.0 * r.rms,
        "thickness": r.thickness, "thickness_low": r.thickness_low,
        "thickness_high": r.thickness_high,
    }


# In a local worker process: the file that tells the parent which pixel
# this process is fitting, so that a process that dies (a crash in the
# core, the kernel's out-of-memory killer) points at its pixel.
_TRACK_FD: Optional[int] = None


def _track_start(directory: str) -> None:
    global _TRACK_FD
    _TRACK_FD = os.open(os.path.join(directory, str(os.getpid())), os.O_WRONLY | os.O_CREAT, 0o600)


def _fit_chunk(freq_hz: np.ndarray, s21: np.ndarray, job: Tuple[str, Any],
               positions: Optional[Sequence[int]] = None) -> List[Dict[str, Any]]:
    """The fits of a chunk of pixels (rows of ``s21``), one after another;
    ``positions`` are their numbers in the parent's list, written to the
    tracking file as each one starts."""
    out = []
    for k, row in enumerate(s21):
        if _TRACK_FD is not None and positions is not None:
            os.pwrite(_TRACK_FD, struct.pack("<q", int(positions[k])), 0)
        out.append(_pixel(freq_hz, row, job))
    return out


def _lost(message: str, n: int) -> List[Dict[str, Any]]:
    """The records of pixels whose task failed as a whole: flagged failed,
    and not kept in a checkpoint, so that a rerun fits them again."""
    return [{"error": message, "lost": True} for _ in range(n)]


def _chunks(n: int, workers: int) -> List[Tuple[int, int]]:
    """Pixel ranges: a few per worker, so that a slow chunk does not leave
    the others idle at the end, and small enough for a progress bar that
    moves; a fit costs far more than sending its spectrum."""
    if n == 0:
        return []
    size = max(1, min(64, math.ceil(n / (4 * workers))))
    return [(a, min(n, a + size)) for a in range(0, n, size)]


def _checked_keywords(freq_hz: np.ndarray,
                      keywords: Dict[str, Any]) -> Tuple[Tuple[str, Any], int, bool]:
    """The job of fitting with the keywords, refused now (TypeError,
    ValueError) if a fit would refuse them whatever the data, rather than
    once per pixel; with the number of nodes and whether there is a
    thickness sweep."""
    for name in _REFUSED:
        if name in keywords:
            raise TypeError(f"fit_many() does not take {name}= (it would be written once per pixel)")
    if "s11" in keywords:
        # One reflection beside every pixel's own transmission would fit
        # each pixel to another sample's S11.
        raise TypeError("fit_many() does not take s11= (it would be the same for every pixel)")
    try:
        bound = inspect.signature(fit).bind(freq_hz, None, **keywords)
    except TypeError as e:
        raise TypeError(f"fit_many(): {e}") from None
    bound.apply_defaults()
    a = dict(bound.arguments)
    f0, f1, nf = _uniform_grid(freq_hz)
    defn = _fit_definition(f0, f1, nf, a["d"], a["eps_real"], a["eps_imag"], a["band"], a["iter"],
                           a["ord"], a["spread"], a["D"], a["d_sigma"], a["threads"], a["gpu"],
                           a["log"], a["cutoff"], a["coax_gap"], a["air_ref"], a["d_sweep"],
                           a["scale_fit"], a["prune"],
                           model=a["model"], model_sweeps=a["model_sweeps"])
    out = dict(keywords)
    # One thread per fit: the parallelism is across pixels.  A fit's values
    # do not depend on its thread count.
    out.setdefault("threads", 1)
    return ("keywords", out), int(defn.n_nodes), a["d_sweep"] is not None


def _parm_values(text: str, keyword: str) -> Optional[List[str]]:
    """The values of the last line of a parameter file that sets
    ``keyword`` (a later line replaces an earlier one), None if none does."""
    last = None
    for line in text.splitlines():
        if line.startswith(keyword + " "):
            last = line[len(keyword) + 1:].split()
    return last


def _checked_parm(freq_hz: np.ndarray, parm_file: Any,
                  keywords: Dict[str, Any]) -> Tuple[Tuple[str, Any], int, bool]:
    """The job of running a parameter file on every pixel, read and checked
    now: the file as the program reads it, and its "f" grid against
    ``freq_hz``."""
    extra = set(keywords) - {"threads"}
    if extra:
        raise TypeError(f"fit_many(): parm_file= holds the settings; it takes no "
                        f"{', '.join(sorted(extra))}=")
    path = os.fspath(parm_file)
    try:
        with open(path, encoding="latin-1") as fh:
            text = fh.read()
    except OSError as e:
        raise OSError(f"Cannot read the parameter file '{path}': {e.strerror}") from None
    if not text.endswith("\n"):
        text += "\n"
    # One thread per fit unless asked otherwise (a later line wins).
    text += f"threads {int(keywords.get('threads', 1))}\n"
    try:
        defn = _definition(text)
    except ValueError as e:
        raise ValueError(f"{path}: {e}") from None
    f0, f1, nf = _uniform_grid(freq_hz)
    grid = _parm_values(text, "f")
    try:
        pf0, pf1, pnf = float(grid[0]), float(grid[1]), int(grid[2])
    except (TypeError, ValueError, IndexError):
        pf0, pf1, pnf = math.nan, math.nan, defn.n_freq
    step = (f1 - f0) / max(1, nf - 1)
    if pnf != nf or not (abs(pf0 - f0) <= 1e-6 * abs(step) and abs(pf1 - f1) <= 1e-6 * abs(step)):
        raise ValueError(f"The parameter file '{path}' has the grid \"f {' '.join(grid or [])}\"; "
                         f"the spectra have {nf} frequencies from {f0:.10g} to {f1:.10g} Hz")
    return ("parm", text), int(defn.n_nodes), _parm_values(text, "d_sweep") is not None


def _pixels(s21: Any) -> Tuple[np.ndarray, Tuple[str, ...], Dict[str, Any], Dict[str, Any]]:
    """The spectra as rows (pixels x frequencies), the pixel dimensions'
    names, their coordinates and the array's attributes."""
    try:
        import xarray as xr
    except ImportError:  # pragma: no cover - checked by fit_many
        xr = None
    if xr is not None and isinstance(s21, xr.DataArray):
        if s21.ndim < 1:
            raise ValueError("s21 must have a frequency dimension (its last one)")
        dims = tuple(str(d) for d in s21.dims[:-1])
        coords = {k: v for k, v in s21.coords.items() if s21.dims[-1] not in v.dims}
        data, attrs = s21.values, dict(s21.attrs)
    else:
        data = np.asarray(s21)
        if data.ndim < 1:
            raise ValueError("s21 must have a frequency dimension (its last one)")
        dims = tuple(f"dim_{k}" for k in range(data.ndim - 1))
        coords, attrs = {}, {}
    if not (np.issubdtype(data.dtype, np.number)):
        raise ValueError(f"s21 must hold numbers (complex or real), not {data.dtype}")
    return data.reshape(-1, data.shape[-1]), dims, coords, attrs


Finished = Callable[[List[int], List[Dict[str, Any]]], None]


def _run_local(freq_hz: np.ndarray, rows: np.ndarray, job: Tuple[str, Any], workers: int,
               finished: Finished) -> None:
    """Fits ``rows`` in ``workers`` processes, calling ``finished`` with each
    chunk's positions and records as it comes back."""
    ranges = _chunks(len(rows), workers)
    if workers <= 1 or len(rows) <= 1:
        for a, b in ranges:
            finished(list(range(a, b)), _fit_chunk(freq_hz, rows[a:b], job))
        return
    import multiprocessing

    # "spawn": a forked child would inherit the core's thread pool and
    # locks in whatever state the parent's threads left them.
    ctx = multiprocessing.get_context("spawn")
    pending = [list(range(a, b)) for a, b in ranges]
    fruitless = 0
    with tempfile.TemporaryDirectory(prefix="slabfit-map-") as track:
        while pending:
            before = len(pending)
            pending, suspects = _pool_round(ctx, freq_hz, rows, job, workers, pending, finished, track)
            if suspects:
                _run_alone(ctx, freq_hz, rows, job, suspects, finished)
            elif pending and len(pending) >= before:
                # The pool died before any pixel started (a worker that
                # cannot even import its task): no use in trying for ever.
                fruitless += 1
                if fruitless >= 2:
                    for p in pending:
                        finished(p, _lost("BrokenProcessPool: the worker processes died before "
                                          "fitting any pixel", len(p)))
                    return


def _pool_round(ctx: Any, freq_hz: np.ndarray, rows: np.ndarray, job: Tuple[str, Any],
                workers: int, pending: List[List[int]], finished: Finished,
                track: str) -> Tuple[List[List[int]], List[int]]:
    """One pool over the pending chunks.  A worker process that dies breaks
    the whole pool: then the chunks not finished come back to be fitted
    again, less the pixels the processes were fitting when it broke (the
    suspects, each to be fitted alone), so that one pixel that kills its
    process costs no other pixel its result."""
    from concurrent.futures import ProcessPoolExecutor, as_completed
    from concurrent.futures.process import BrokenProcessPool

    for name in os.listdir(track):
        os.unlink(os.path.join(track, name))
    pool = ProcessPoolExecutor(max_workers=min(workers, len(pending)), mp_context=ctx,
                               initializer=_track_start, initargs=(track,))
    done: set = set()
    broken: List[List[int]] = []
    try:
        futures = {pool.submit(_fit_chunk, freq_hz, rows[p], job, p): p for p in pending}
        for fut in as_completed(futures):
            p = futures[fut]
            try:
                records = fut.result()
            except BrokenProcessPool:
                broken.append(p)
                continue
            except Exception as e:  # noqa: BLE001 - kept in the pixels' flags
                records = _lost(f"{type(e).__name__}: {e}", len(p))
            finished(p, records)
            done.update(p)
    except BaseException:
        # Ctrl-C (or any error here): the chunks not yet started are
        # dropped instead of being fitted to the end of the image.
        pool.shutdown(wait=False, cancel_futures=True)
        raise
    pool.shutdown()
    if not broken:
        return [], []
    suspects = set()
    for name in os.listdir(track):
        with open(os.path.join(track, name), "rb") as fh:
            raw = fh.read(8)
        if len(raw) == 8:
            k = struct.unpack("<q", raw)[0]
            if k not in done:
                suspects.add(k)
    again = [[k for k in p if k not in suspects] for p in broken]
    return [p for p in again if p], sorted(suspects)


def _run_alone(ctx: Any, freq_hz: np.ndarray, rows: np.ndarray, job: Tuple[str, Any],
               suspects: List[int], finished: Finished) -> None:
    """Each suspect in a process of its own (side by side): one that dies
    again is that pixel's own failure."""
    from concurrent.futures import ProcessPoolExecutor
    from concurrent.futures.process import BrokenProcessPool

    pools = [ProcessPoolExecutor(max_workers=1, mp_context=ctx) for _ in suspects]
    try:
        futures = [pool.submit(_fit_chunk, freq_hz, rows[[k]], job)
                   for pool, k in zip(pools, suspects)]
        for k, fut in zip(suspects, futures):
            try:
                records = fut.result()
            except BrokenProcessPool:
                records = _lost("BrokenProcessPool: the worker process died fitting this pixel", 1)
            except Exception as e:  # noqa: BLE001 - kept in the pixel's flags
                records = _lost(f"{type(e).__name__}: {e}", 1)
            finished([k], records)
    finally:
        for pool in pools:
            pool.shutdown(wait=False, cancel_futures=True)


def _run_dask(client: Any, freq_hz: np.ndarray, rows: np.ndarray, job: Tuple[str, Any],
              finished: Finished) -> None:
    from dask.distributed import as_completed

    workers = max(1, sum(int(v) for v in client.nthreads().values()))
    ranges = _chunks(len(rows), workers)
    if not ranges:
        return
    freq_f = client.scatter(freq_hz, broadcast=True)
    futures = [client.submit(_fit_chunk, freq_f, rows[a:b], job, pure=False) for a, b in ranges]
    index = {f.key: k for k, f in enumerate(futures)}
    try:
        for fut in as_completed(futures):
            a, b = ranges[index[fut.key]]
            try:
                records = fut.result()
            except Exception as e:  # noqa: BLE001 - a task that failed as a whole (worker lost)
                records = _lost(f"{type(e).__name__}: {e}", b - a)
            finished(list(range(a, b)), records)
    except BaseException:
        # Stopped (Ctrl-C): the cluster need not fit the rest.
        client.cancel(futures)
        raise


class _Checkpoint:
    """The pixels finished so far of a run that writes its map to a file,
    kept beside it in the directory "<output>.parts": one file per finished
    chunk (written whole under a temporary name, then renamed, so that a
    run stopped at any moment leaves only whole chunks), and "job.json",
    the fingerprint of the data and settings they belong to.  A later run
    of the same job fits only the pixels missing there; when every pixel is
    done the map is written (the same way) and the directory removed."""

    def __init__(self, output: Any, fingerprint: str, n: int):
        self.output = os.fspath(output)
        self.parts = self.output + ".parts"
        self.fingerprint = fingerprint
        self.n = n
        self.saved = 0

    def finished_map(self, xr: Any) -> Any:
        """The map of a run of this job that finished before, or None."""
        if os.path.isdir(self.parts) or not os.path.exists(self.output):
            return None
        try:
            with xr.open_dataset(self.output) as old:
                ds = old.load()
        except Exception as e:  # noqa: BLE001 - not a map this function wrote
            raise FileExistsError(f"fit_many: '{self.output}' exists and is not a map it can "
                                  f"read ({type(e).__name__}: {e}); remove it or give another "
                                  "output") from None
        if ds.attrs.pop(_FINGERPRINT, None) != self.fingerprint:
            raise FileExistsError(f"fit_many: '{self.output}' holds the map of other data or "
                                  "settings; remove it or give another output")
        return ds

    def load(self) -> Dict[int, Dict[str, Any]]:
        """The records already done, by pixel number (the directory and its
        fingerprint made now when there are none)."""
        job = os.path.join(self.parts, "job.json")
        if not os.path.isdir(self.parts):
            os.mkdir(self.parts)
            _write_whole(job, json.dumps({"fingerprint": self.fingerprint,
                                          "pixels": self.n}).encode())
            return {}
        try:
            with open(job) as fh:
                theirs = json.load(fh).get("fingerprint")
        except (OSError, ValueError):
            theirs = None
        if theirs != self.fingerprint:
            raise ValueError(f"fit_many: '{self.parts}' holds the pixels of another fit (other "
                             "data or settings); remove it or give another output")
        done: Dict[int, Dict[str, Any]] = {}
        for name in sorted(os.listdir(self.parts)):
            if not (name.startswith("chunk-") and name.endswith(".npz")):
                continue
            try:
                with np.load(os.path.join(self.parts, name), allow_pickle=False) as z:
                    done.update(_unpack(z))
            except Exception as e:  # noqa: BLE001 - those pixels are fitted again
                warnings.warn(f"fit_many: {name} in '{self.parts}' cannot be read "
                              f"({type(e).__name__}: {e}); its pixels are fitted again",
                              RuntimeWarning, stacklevel=3)
        return {k: r for k, r in done.items() if 0 <= k < self.n}

    def save(self, pixels: List[int], records: List[Dict[str, Any]]) -> None:
        keep = [(k, r) for k, r in zip(pixels, records) if not r.get("lost")]
        if not keep:
            return
        self.saved += 1
        buf = io.BytesIO()
        np.savez(buf, **_pack([k for k, _ in keep], [r for _, r in keep]))
        name = f"chunk-{os.getpid()}-{self.saved:06d}-{keep[0][0]}.npz"
        _write_whole(os.path.join(self.parts, name), buf.getvalue())

    def finish(self, ds: Any, complete: bool) -> None:
        """Writes the map; removes the parts once every pixel is in it for
        good (a pixel lost with its worker stays to be fitted again)."""
        out = ds.copy()
        out.attrs[_FINGERPRINT] = self.fingerprint
        tmp = self.output + ".tmp"
        out.to_netcdf(tmp)
        os.replace(tmp, self.output)
        if complete:
            shutil.rmtree(self.parts, ignore_errors=True)


_FINGERPRINT = "slabfit_job"


def _write_whole(path: str, data: bytes) -> None:
    """``data`` in ``path`` whole or not at all: a temporary file, flushed to
    the disk, then renamed."""
    tmp = path + ".tmp"
    with open(tmp, "wb") as fh:
        fh.write(data)
        fh.flush()
        os.fsync(fh.fileno())
    os.replace(tmp, path)


_PACKED = {"node_freq": np.float32, "eps_real": np.float32, "eps_loss": np.float32,
           "eps_real_low": np.float64, "eps_real_high": np.float64, "eps_loss_low": np.float64,
           "eps_loss_high": np.float64, "flags": np.int32}


def _pack(pixels: List[int], records: List[Dict[str, Any]]) -> Dict[str, np.ndarray]:
    """A chunk's records as plain arrays (no pickled objects, so reading a
    checkpoint runs no code from it)."""
    good = [r for r in records if "error" not in r]
    n_node = good[0]["node_freq"].size if good else 0
    out = {"pixel": np.asarray(pixels, dtype=np.int64),
           "error": np.array([r.get("error", "") for r in records], dtype=str)}
    for v, t in _PACKED.items():
        a = np.zeros((len(records), n_node), dtype=t)
        for k, r in enumerate(records):
            if "error" not in r:
                a[k] = r[v]
        out[v] = a
    for v in ("rms",) + _THICKNESS_VARS:
        out[v] = np.array([np.nan if r.get(v) is None else r[v] for r in records], dtype=np.float64)
    return out


def _unpack(z: Any) -> Dict[int, Dict[str, Any]]:
    done: Dict[int, Dict[str, Any]] = {}
    for k, pixel in enumerate(z["pixel"]):
        err = str(z["error"][k])
        if err:
            done[int(pixel)] = {"error": err}
            continue
        r: Dict[str, Any] = {v: z[v][k].copy() for v in _PACKED}
        r["rms"] = float(z["rms"][k])
        for v in _THICKNESS_VARS:
            x = float(z[v][k])
            r[v] = None if math.isnan(x) else x
        done[int(pixel)] = r
    return done


def _fingerprint(job: Tuple[str, Any], freq: np.ndarray, rows: np.ndarray, shape: Tuple[int, ...],
                 dims: Tuple[str, ...], coords: Dict[str, Any], attrs: Dict[str, Any]) -> str:
    """What a checkpoint's pixels depend on: the settings (not the thread
    count: a fit's values do not depend on it), the grid, every spectrum,
    and the pixels' names and coordinates."""
    kind, what = job
    if kind == "keywords":
        what = sorted((k, repr(v)) for k, v in what.items() if k != "threads")
    else:
        what = "\n".join(line for line in what.splitlines() if not line.startswith("threads "))
    h = hashlib.sha256(repr((1, kind, what, shape, dims, sorted(attrs.items(), key=str))).encode())
    h.update(np.ascontiguousarray(freq, dtype=np.float64).tobytes())
    h.update(np.ascontiguousarray(rows, dtype=np.complex128).tobytes())
    for name in sorted(coords):
        h.update(repr((name, np.asarray(coords[name]).dtype.str)).encode())
        h.update(np.ascontiguousarray(np.asarray(coords[name])).tobytes())
    return h.hexdigest()


def fit_many(freq_hz: Any, s21: Any, *, client: Any = None, progress: bool = True,
             workers: Optional[int] = None, output: Any = None, parm_file: Any = None,
             **fit_keywords: Any) -> "xarray.Dataset":  # noqa: F821
    """Fits every spectrum of ``s21`` (complex, shape ``(..., n_freq)``: a
    numpy array or an xarray DataArray whose last dimension is frequency)
    on the uniform grid ``freq_hz`` with the same settings, the keywords of
    :func:`slabfit.fit`; each pixel's values are exactly that fit's.
    ``parm_file`` instead names a parameter file: every pixel is then fitted
    exactly as the program fits that file with the pixel's S21 (its "f"
    grid must be ``freq_hz``; no other keyword but ``threads``).

    Returns an xarray Dataset with the pixel dimensions of ``s21`` (named
    ``dim_0``, ``dim_1`` ... for a numpy array; a DataArray's names and
    coordinates are kept) and ``node``: per pixel and node ``eps_real``,
    ``eps_loss`` (positive for a lossy material), the 68 % intervals
    ``eps_real_low``/``high``, ``eps_loss_low``/``high`` and ``flags``;
    per pixel ``rms`` (the final RMS misfit, per cent of the measured RMS)
    and, with ``d_sweep``, ``thickness``, ``thickness_low`` and
    ``thickness_high`` (m); ``node_freq`` (Hz) along ``node``.  ``flags``
    is an integer bit mask (CF ``flag_masks``/``flag_meanings``): the
    quality words "edge_real" 1, "edge_loss" 2, "below_noise" 4,
    "ambiguous" 8, "misfit" 16, and "failed" 32 for a pixel whose fit was
    refused (non-finite data, for instance) or could not run: its values
    are NaN, the other pixels are unaffected, and a warning gives the
    number of failed pixels and the first one's message.  Settings that no
    fit could take raise at once.  ``table`` and ``keep_errors`` are not
    taken.

    ``output`` names a NetCDF file for the map, written when every pixel
    is done; the pixels done so far are kept beside it in
    "<output>.parts", so that a run stopped (Ctrl-C, a crash, a lost
    cluster) and started again with the same data and settings fits only
    the pixels still missing, and gives the same map as one run.  When the
    file already holds the map of the same job, it is returned without a
    fit; one of another job is refused (FileExistsError), never replaced.

    Runs locally in ``workers`` processes (default: every core), each fit
    on one thread unless ``threads`` is given; a worker process that dies
    costs only the pixel it was fitting (flagged failed).  With ``client``,
    a dask.distributed Client, the pixels run as tasks on its workers.
    ``progress=False`` hides the progress bar (tqdm)."""
    try:
        import xarray as xr
        from tqdm.auto import tqdm
    except ImportError as e:
        raise ImportError("fit_many needs xarray and tqdm: pip install 'slabfit[maps]'") from e

    freq = np.asarray(freq_hz, dtype=float)
    if parm_file is not None:
        job, n_node, thickness = _checked_parm(freq, parm_file, fit_keywords)
    else:
        job, n_node, thickness = _checked_keywords(freq, fit_keywords)
    rows, dims, coords, attrs = _pixels(s21)
    if rows.shape[-1] != freq.size:
        raise ValueError(f"s21 must hold {freq.size} values per pixel, one per frequency "
                         f"(its last dimension holds {rows.shape[-1]})")
    shape = tuple(np.shape(s21)[:-1])
    n = rows.shape[0]
    if workers is None:
        workers = os.cpu_count() or 1
    workers = int(workers)
    if workers < 1:
        raise ValueError(f"workers must be 1 or more ({workers})")

    records: List[Optional[Dict[str, Any]]] = [None] * n
    store = None
    if output is not None:
        store = _Checkpoint(output, _fingerprint(job, freq, rows, shape, dims, coords, attrs), n)
        ds = store.finished_map(xr)
        if ds is not None:
            return ds
        for k, r in store.load().items():
            records[k] = r
    todo = [k for k in range(n) if records[k] is None]

    with tqdm(total=n, initial=n - len(todo), disable=not progress, unit="pixel",
              desc="slabfit") as bar:
        def finished(positions: List[int], chunk: List[Dict[str, Any]]) -> None:
            pixels = [todo[p] for p in positions]
            for k, r in zip(pixels, chunk):
                records[k] = r
            if store is not None:
                store.save(pixels, chunk)
            bar.update(len(pixels))

        if todo:
            rows_todo = rows if len(todo) == n else rows[todo]
            if client is not None:
                _run_dask(client, freq, rows_todo, job, finished)
            else:
                _run_local(freq, rows_todo, job, workers, finished)
    done = [r if r is not None else {"error": "not fitted", "lost": True} for r in records]
    ds = _dataset(xr, done, shape, dims, coords, attrs, n_node, thickness)
    if store is not None:
        store.finish(ds, complete=not any(r.get("lost") for r in done))
    return ds


def _dataset(xr: Any, records: Sequence[Dict[str, Any]], shape: Tuple[int, ...],
             dims: Tuple[str, ...], coords: Dict[str, Any], attrs: Dict[str, Any],
             n_node: int, thickness: bool) -> "xarray.Dataset":  # noqa: F821
    good = [r for r in records if "error" not in r]
    failed = [k for k, r in enumerate(records) if "error" in r]
    if good:
        node_freq = good[0]["node_freq"]
        n_node = node_freq.size
    else:
        # No pixel says where the nodes are: the band's count, no frequency.
        node_freq = np.full(n_node, np.nan, dtype=np.float32)
    n = len(records)
    types = {"eps_real": np.float32, "eps_loss": np.float32}
    values = {v: np.full((n, n_node), np.nan, dtype=types.get(v, np.float64))
              for v in _NODE_VARS[1:]}
    flags = np.full((n, n_node), FAILED, dtype=np.int32)
    rms = np.full(n, np.nan)
    thick = {v: np.full(n, np.nan) for v in _THICKNESS_VARS}
    for k, r in enumerate(records):
        if "error" in r:
            continue
        for v in values:
            values[v][k] = r[v]
        flags[k] = r["flags"]
        rms[k] = r["rms"]
        for v in thick:
            if r[v] is not None:
                thick[v][k] = r[v]

    pix = dims + ("node",)
    data_vars: Dict[str, Any] = {v: (pix, a.reshape(shape + (n_node,))) for v, a in values.items()}
    data_vars["flags"] = (pix, flags.reshape(shape + (n_node,)), {
        "flag_masks": np.array([FLAG_BITS[w] for w in FLAG_WORDS], dtype=np.int32),
        "flag_meanings": " ".join(FLAG_WORDS)})
    data_vars["rms"] = (dims, rms.reshape(shape), {"units": "percent"})
    if thickness:
        for v, a in thick.items():
            data_vars[v] = (dims, a.reshape(shape), {"units": "m"})
    all_coords = dict(coords)
    all_coords["node_freq"] = ("node", node_freq, {"units": "Hz"})
    ds = xr.Dataset(data_vars, coords=all_coords, attrs=attrs)
    for v in ("eps_real", "eps_loss"):
        ds[v].attrs["long_name"] = {"eps_real": "eps'", "eps_loss": "eps'' (positive: lossy)"}[v]
    if failed:
        first = records[failed[0]]["error"]
        where = np.unravel_index(failed[0], shape) if shape else ()
        warnings.warn(f"fit_many: {len(failed)} of {n} pixels failed (flag 'failed', NaN values); "
                      f"the first, at {tuple(int(i) for i in where)}: {first}", RuntimeWarning,
                      stacklevel=3)
    return ds
