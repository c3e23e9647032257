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

import inspect
import math
import os
import warnings
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np

from . import _fit_definition, _uniform_grid, fit

#: The bits of the ``flags`` variable: the fit's quality words, then
#: "failed" for a pixel whose fit was refused or could not run.
FLAG_WORDS: Tuple[str, ...] = ("edge_real", "edge_loss", "below_noise", "ambiguous", "misfit",
                               "failed")
FLAG_BITS: Dict[str, int] = {w: 1 << k for k, w in enumerate(FLAG_WORDS)}
FAILED = FLAG_BITS["failed"]

# Settings that write a file per call or return data the Dataset has no
# place for: each pixel's fit would overwrite the last one's file.
_REFUSED = ("output", "table", "keep_errors")

_NODE_VARS = ("node_freq", "eps_real", "eps_loss", "eps_real_low", "eps_real_high",
              "eps_loss_low", "eps_loss_high")
_THICKNESS_VARS = ("thickness", "thickness_low", "thickness_high")


def _pixel(freq_hz: np.ndarray, s21: np.ndarray, keywords: Dict[str, Any]) -> Dict[str, Any]:
    """One pixel's fit, reduced to the Dataset's values; a refusal or a
    failure of the fit becomes the record of a failed pixel (its message
    kept), so that one bad pixel never costs the others."""
    try:
        r = fit(freq_hz, s21, **keywords)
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


def _fit_chunk(freq_hz: np.ndarray, s21: np.ndarray, keywords: Dict[str, Any]) -> List[Dict[str, Any]]:
    """The fits of a chunk of pixels (rows of ``s21``), one after another."""
    return [_pixel(freq_hz, row, keywords) for row in s21]


def _chunks(n: int, workers: int) -> List[Tuple[int, int]]:
    """Pixel ranges: a few per worker, so that a slow chunk does not leave
    the others idle at the end, and small enough for a progress bar that
    moves; a fit costs far more than sending its spectrum."""
    if n == 0:
        return []
    size = max(1, min(64, math.ceil(n / (4 * workers))))
    return [(a, min(n, a + size)) for a in range(0, n, size)]


def _checked_keywords(freq_hz: np.ndarray, keywords: Dict[str, Any]) -> Dict[str, Any]:
    """The keywords, refused now (TypeError, ValueError) if a fit would
    refuse them whatever the data, rather than once per pixel."""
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
    _fit_definition(f0, f1, nf, a["d"], a["eps_real"], a["eps_imag"], a["band"], a["iter"], a["ord"],
                    a["spread"], a["D"], a["d_sigma"], a["threads"], a["gpu"], a["log"], a["cutoff"],
                    a["coax_gap"], a["air_ref"], a["d_sweep"], a["scale_fit"], a["prune"])
    out = dict(keywords)
    # One thread per fit: the parallelism is across pixels.  A fit's values
    # do not depend on its thread count.
    out.setdefault("threads", 1)
    return out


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


def _run_local(freq_hz: np.ndarray, rows: np.ndarray, keywords: Dict[str, Any], workers: int,
               bar: Any) -> List[Optional[List[Dict[str, Any]]]]:
    from concurrent.futures import ProcessPoolExecutor, as_completed
    import multiprocessing

    ranges = _chunks(len(rows), workers)
    out: List[Optional[List[Dict[str, Any]]]] = [None] * len(ranges)
    if workers <= 1 or len(rows) <= 1:
        for k, (a, b) in enumerate(ranges):
            out[k] = _fit_chunk(freq_hz, rows[a:b], keywords)
            bar.update(b - a)
        return out
    # "spawn": a forked child would inherit the core's thread pool and
    # locks in whatever state the parent's threads left them.
    ctx = multiprocessing.get_context("spawn")
    pool = ProcessPoolExecutor(max_workers=min(workers, len(ranges)), mp_context=ctx)
    try:
        futures = {pool.submit(_fit_chunk, freq_hz, rows[a:b], keywords): k
                   for k, (a, b) in enumerate(ranges)}
        for fut in as_completed(futures):
            k = futures[fut]
            a, b = ranges[k]
            out[k] = _finished(fut, b - a)
            bar.update(b - a)
    except BaseException:
        # Ctrl-C (or any error here): the chunks not yet started are
        # dropped instead of being fitted to the end of the image.
        pool.shutdown(wait=False, cancel_futures=True)
        raise
    pool.shutdown()
    return out


def _finished(fut: Any, n: int) -> List[Dict[str, Any]]:
    """A chunk's records; a chunk whose task itself failed (a worker that
    died, a result that could not be sent) has all its pixels failed."""
    try:
        return fut.result()
    except Exception as e:  # noqa: BLE001 - kept in the pixels' flags
        return [{"error": f"{type(e).__name__}: {e}"}] * n


def _run_dask(client: Any, freq_hz: np.ndarray, rows: np.ndarray, keywords: Dict[str, Any],
              bar: Any) -> List[Optional[List[Dict[str, Any]]]]:
    from dask.distributed import as_completed

    workers = max(1, sum(int(v) for v in client.nthreads().values()))
    ranges = _chunks(len(rows), workers)
    out: List[Optional[List[Dict[str, Any]]]] = [None] * len(ranges)
    if not ranges:
        return out
    freq_f = client.scatter(freq_hz, broadcast=True)
    futures = [client.submit(_fit_chunk, freq_f, rows[a:b], keywords, pure=False)
               for a, b in ranges]
    index = {f.key: k for k, f in enumerate(futures)}
    try:
        for fut in as_completed(futures):
            k = index[fut.key]
            a, b = ranges[k]
            out[k] = _finished(fut, b - a)
            bar.update(b - a)
    except BaseException:
        # Stopped (Ctrl-C): the cluster need not fit the rest.
        client.cancel(futures)
        raise
    return out


def fit_many(freq_hz: Any, s21: Any, *, client: Any = None, progress: bool = True,
             workers: Optional[int] = None, **fit_keywords: Any) -> "xarray.Dataset":  # noqa: F821
    """Fits every spectrum of ``s21`` (complex, shape ``(..., n_freq)``: a
    numpy array or an xarray DataArray whose last dimension is frequency)
    on the uniform grid ``freq_hz`` with the same settings, the keywords of
    :func:`slabfit.fit`; each pixel's values are exactly that fit's.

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
    fit could take raise at once.  ``output``, ``table`` and
    ``keep_errors`` are not taken.

    Runs locally in ``workers`` processes (default: every core), each fit
    on one thread unless ``threads`` is given; with ``client``, a
    dask.distributed Client, the pixels run as tasks on its workers.
    ``progress=False`` hides the progress bar (tqdm)."""
    try:
        import xarray as xr
        from tqdm.auto import tqdm
    except ImportError as e:
        raise ImportError("fit_many needs xarray and tqdm: pip install 'slabfit[maps]'") from e

    freq = np.asarray(freq_hz, dtype=float)
    keywords = _checked_keywords(freq, fit_keywords)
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

    with tqdm(total=n, disable=not progress, unit="pixel", desc="slabfit") as bar:
        if client is not None:
            chunks = _run_dask(client, freq, rows, keywords, bar)
        else:
            chunks = _run_local(freq, rows, keywords, workers, bar)
    records = [r for c in chunks if c is not None for r in c]
    return _dataset(xr, records, shape, dims, coords, attrs, keywords)


def _dataset(xr: Any, records: Sequence[Dict[str, Any]], shape: Tuple[int, ...],
             dims: Tuple[str, ...], coords: Dict[str, Any], attrs: Dict[str, Any],
             keywords: Dict[str, Any]) -> "xarray.Dataset":  # noqa: F821
    good = [r for r in records if "error" not in r]
    failed = [k for k, r in enumerate(records) if "error" in r]
    if good:
        node_freq = good[0]["node_freq"]
        n_node = node_freq.size
    else:
        # No pixel says where the nodes are: the band's count, no frequency.
        n_node = int(keywords["band"][2])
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
    if keywords.get("d_sweep") is not None:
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
