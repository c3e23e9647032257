"""The map figure of a :func:`slabfit.fit_many` Dataset: eps' and eps'' at
one frequency and, with a thickness sweep, the thickness, over the image's
two pixel axes, with the flagged pixels masked out (drawn grey).

Between two band nodes the fit's model is linear in frequency, so the
permittivity at a frequency between them is the same linear blend of the
two nodes' values; a pixel is masked where either node it takes has one of
the masking flags ("failed" always, "misfit" by default)."""

from __future__ import annotations

from typing import Any, Optional, Sequence, Tuple

import numpy as np

from .maps import FAILED, FLAG_BITS, FLAG_WORDS


def _blend(node_freq: np.ndarray, freq_hz: float) -> Tuple[Tuple[int, float], ...]:
    """The nodes (index, weight) whose linear blend is the value at freq_hz;
    ValueError outside the band."""
    f = np.asarray(node_freq, dtype=np.float64)
    if not (np.isfinite(f).all() and f.size >= 1):
        raise ValueError("plot_map: the map has no node frequencies (every pixel failed)")
    if not f[0] <= freq_hz <= f[-1]:
        raise ValueError(f"plot_map: freq_hz={freq_hz:.6g} Hz lies outside the band nodes "
                         f"({f[0]:.6g} to {f[-1]:.6g} Hz)")
    k = int(np.searchsorted(f, freq_hz, side="right")) - 1
    k = min(max(k, 0), f.size - 1)
    if k == f.size - 1 or f[k] == freq_hz:
        return ((k, 1.0),)
    w = (freq_hz - f[k]) / (f[k + 1] - f[k])
    return ((k, 1.0 - w), (k + 1, w))


def _extent(ds: Any, dim: str, n: int) -> Tuple[np.ndarray, str]:
    """Pixel edges along a dimension: its coordinate's (in mm when in
    metres), else pixel numbers."""
    if dim in ds.coords and ds.coords[dim].ndim == 1:
        c = np.asarray(ds.coords[dim].values, dtype=np.float64)
        units = ds.coords[dim].attrs.get("units", "")
        label = dim
        if units == "m":
            c, label = c * 1e3, f"{dim} (mm)"
        elif units:
            label = f"{dim} ({units})"
    else:
        c, label = np.arange(n, dtype=np.float64), f"{dim} (pixel)"
    if n == 1:
        return np.array([c[0] - 0.5, c[0] + 0.5]), label
    mid = (c[1:] + c[:-1]) / 2
    return np.concatenate([[2 * c[0] - mid[0]], mid, [2 * c[-1] - mid[-1]]]), label


def plot_map(ds: Any, freq_hz: Optional[float] = None, *,
             mask: Sequence[str] = ("failed", "misfit"), title: Optional[str] = None) -> Any:
    """The map figure (a matplotlib Figure, not shown: ``fig.savefig(...)``)
    of a Dataset of :func:`slabfit.fit_many` with two pixel dimensions
    (rows, then columns): eps' and eps'' at ``freq_hz`` (Hz; default the
    middle of the band, a frequency between band nodes taking their linear
    blend, as the model does) and, when the map has it, the thickness
    (um).  Pixels where a node they take has a flag of ``mask`` (words of
    ``FLAG_WORDS``; "failed" is always masked) are drawn grey, and the
    count is in the figure's title.  Needs matplotlib."""
    try:
        from matplotlib import colormaps
        from matplotlib.figure import Figure
    except ImportError as e:
        raise ImportError("plot_map needs matplotlib: pip install 'slabfit[maps]'") from e
    unknown = [w for w in mask if w not in FLAG_BITS]
    if unknown:
        raise ValueError(f"plot_map: mask takes the flag words {', '.join(FLAG_WORDS)} "
                         f"(not {', '.join(unknown)})")
    pixel_dims = [d for d in ds.eps_real.dims if d != "node"]
    if len(pixel_dims) != 2:
        raise ValueError(f"plot_map: the map must have two pixel dimensions (it has "
                         f"{len(pixel_dims)}: {', '.join(pixel_dims) or 'none'})")
    node_freq = ds.node_freq.values
    if freq_hz is None:
        freq_hz = float((np.float64(node_freq[0]) + np.float64(node_freq[-1])) / 2)
    nodes = _blend(node_freq, float(freq_hz))
    bits = FAILED | sum(FLAG_BITS[w] for w in mask)

    def at(name: str) -> np.ndarray:
        v = ds[name].transpose(*pixel_dims, "node").values.astype(np.float64)
        return sum(w * v[..., k] for k, w in nodes)

    flags = ds.flags.transpose(*pixel_dims, "node").values
    masked = np.zeros(flags.shape[:2], dtype=bool)
    for k, _ in nodes:
        masked |= (flags[..., k] & bits) != 0
    panels = [("eps_real", at("eps_real"), "eps'", "viridis"),
              ("eps_loss", at("eps_loss"), "eps''", "magma")]
    if "thickness" in ds:
        thick = ds.thickness.transpose(*pixel_dims).values * 1e6
        # The thickness is the whole spectrum's: a pixel flagged at any node
        # is masked there.
        any_flag = ((flags & bits) != 0).any(axis=-1)
        panels.append(("thickness", np.where(any_flag, np.nan, thick), "thickness (um)",
                       "cividis"))

    ny, nx = masked.shape
    ye, ylabel = _extent(ds, pixel_dims[0], ny)
    xe, xlabel = _extent(ds, pixel_dims[1], nx)
    fig = Figure(figsize=(4.2 * len(panels), 3.9), layout="constrained")
    axes = fig.subplots(1, len(panels), squeeze=False)[0]
    for ax, (name, values, label, cmap) in zip(axes, panels):
        if name != "thickness":
            values = np.where(masked, np.nan, values)
        img = ax.pcolormesh(xe, ye, np.ma.masked_invalid(values),
                            cmap=colormaps[cmap].with_extremes(bad="0.8"), shading="flat")
        ax.set_aspect("equal")
        ax.set_xlabel(xlabel)
        ax.set_ylabel(ylabel)
        ax.set_title(label if name == "thickness" else f"{label} at {freq_hz / 1e9:.4g} GHz")
        fig.colorbar(img, ax=ax, shrink=0.85)
    words = ", ".join(dict.fromkeys(("failed",) + tuple(mask)))
    n_masked = int(masked.sum())
    head = title if title is not None else "slabfit map"
    fig.suptitle(f"{head}: {ny} x {nx} pixels, {n_masked} masked (grey: {words})")
    return fig
