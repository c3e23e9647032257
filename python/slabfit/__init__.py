"""slabfit: the complex permittivity of a flat sample from its measured S21.

The same C++ core as the command-line program, so the same bits: a fit from
numpy arrays gives exactly the node values that the program writes to
"eps_r.out" for the equivalent parameter file.

    import numpy as np, slabfit
    r = slabfit.fit(freq_hz, s21, d=0.14979, eps_real=(2.3, 2.7, 401, False),
                    eps_imag=(1e-4, 1e-2, 41, True), band=(3e5, 8.5e9, 9, False),
                    iter=2, spread=0)
    r.eps_real, r.eps_loss, r.tan_delta      # one value per band node

A Touchstone file read by scikit-rf becomes the measured data as slabconv
makes it: ``freq_hz, s21 = slabfit.from_network(network, thru, thickness=d)``.
Each node also has the result table's 68 % intervals and quality flags
(``Result.eps_real_low`` ... ``Result.quality``, ``Result.to_dataframe()``).

``slabfit.plot(result)`` draws slabplot's figures of a fit as matplotlib
Figures (``kind="permittivity"``, ``"s21"``, ``"thickness"``);
``simulate(..., network=True)`` and ``to_network`` give scikit-rf Networks;
``Result.to_xarray()`` and ``read_table(path)`` (the program's "eps_r.csv",
quality words as strings) serve xarray and pandas users.
A magnetic sample needs its reflection as well: ``fit(freq_hz, s21, s11=s11,
mu_real=(...), mu_imag=(...), ...)`` fits eps and the permeability
mu = mu' - j mu'' together (``Result.mu``, ``mu_real``, ``mu_loss``).

A rectangular waveguide is ``cutoff=fc`` (the TE10 cut-off, Hz) in
``from_network``, ``fit`` and ``simulate``; a coaxial line's air gaps are
``coax_gap=(D1, D2, D3, D4)``; ``air_ref`` and ``d_sweep`` fit H relative to
the empty path and the thickness from the data.  A film on a substrate or
a liquid in a cell is ``stack=["sample", (500e-6, 11.68, 0.004)]`` (layers
from the source side; see :class:`Layer`): the sample layer's eps (and with
``d_sweep`` its thickness) is what the fit finds.

An image of spectra, one per pixel, is ``slabfit.fit_many(freq_hz, s21_cube,
**keywords)``: every pixel's own fit, in worker processes or on a Dask
cluster, as an xarray Dataset of permittivity (and thickness) maps.

Failures raise with the program's message: ValueError (refused input),
MemoryError (out of memory), RuntimeError (the GPU), OSError (an output
file).  The searches release the interpreter lock, and calls from several
threads are safe: they run one at a time, each with its serial result.

Permittivity convention: eps = eps' - j eps''; ``Result.eps`` carries the
"eps_r.out" values (negative imaginary part for a lossy material),
``Result.eps_loss`` the positive eps''.
"""

from __future__ import annotations

import cmath
import math
import os
import tempfile
import warnings
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np

from . import _slabfit

if TYPE_CHECKING:  # pragma: no cover
    import pandas
    import skrf
    import xarray
    from matplotlib.figure import Figure

__all__ = ["fit", "fit_many", "plot_map", "fit_file", "simulate", "from_network", "to_network", "plot",
           "read_table", "evaluate_model", "model_parameters", "Layer", "read_thz", "ThzTrace", "Result",
           "__version__"]

try:
    from importlib.metadata import version as _version

    __version__ = _version("slabfit")
except Exception:  # pragma: no cover - running from a source tree
    __version__ = "unknown"

#: A sweep of the parameter file: (start, stop, number of values, logarithmic).
Sweep = Tuple[float, float, int, bool]
#: Anything numpy.asarray takes.
ArrayLike = Any
PathLike = Union[str, "os.PathLike[str]"]


def _path(p: Optional[PathLike]) -> Optional[str]:
    return None if p is None else os.fspath(p)


@dataclass
class Result:
    """A fit: the band nodes' frequencies and permittivities, and how well the
    model reproduced the measurement."""

    node_freq: np.ndarray  #: band node frequencies, Hz (float32, as the fit used them)
    eps: np.ndarray  #: node permittivities, complex64, the "eps_r.out" values
    rms_global: float  #: RMS misfit of the global (constant) fit, relative to the data's RMS
    rms_iter: List[float]  #: the same after each refinement iteration
    #: The result table's ("eps_r.csv") columns, float64, one value per node:
    #: the bounds of the 68 % intervals of eps' and of eps'' (positive for a
    #: lossy material), the thickness's uncertainty ``d_sigma`` included.
    eps_real_low: np.ndarray = field(default_factory=lambda: np.zeros(0))
    eps_real_high: np.ndarray = field(default_factory=lambda: np.zeros(0))
    eps_loss_low: np.ndarray = field(default_factory=lambda: np.zeros(0))
    eps_loss_high: np.ndarray = field(default_factory=lambda: np.zeros(0))
    #: The standard uncertainties of eps' and eps'' at each node.
    eps_real_sigma: np.ndarray = field(default_factory=lambda: np.zeros(0))
    eps_loss_sigma: np.ndarray = field(default_factory=lambda: np.zeros(0))
    #: Per node, the quality words: "edge_real", "edge_loss",
    #: "below_noise", "ambiguous", "misfit" (an empty list when none).
    quality: List[List[str]] = field(default_factory=list)
    #: Per node (float64): the RMS misfit over the node's window, in per
    #: cent of the measured RMS there, and the measurement's own noise (the
    #: RMS of one point, from the data's second differences) on that scale.
    rms_percent: np.ndarray = field(default_factory=lambda: np.zeros(0))
    noise_percent: np.ndarray = field(default_factory=lambda: np.zeros(0))
    #: With ``mu_real``/``mu_imag``: the node permeabilities (complex64,
    #: mu' - j mu'', the "mu_r.out" values) and the table's 68 % intervals
    #: of mu' and mu'' (float64); None without a permeability fit.
    mu: Optional[np.ndarray] = None
    mu_real_low: Optional[np.ndarray] = None
    mu_real_high: Optional[np.ndarray] = None
    mu_loss_low: Optional[np.ndarray] = None
    mu_loss_high: Optional[np.ndarray] = None
    #: The noise per real component of S21, estimated from the final residual.
    noise_sigma: float = 0.0
    #: The noise per real component the intervals use: noise_sigma widened
    #: where the residual is correlated over neighbouring frequencies, or
    #: the repeated scans' scatter.
    interval_sigma: float = 0.0
    #: With ``coax_gap``: the bulk permittivity of the sample behind the air
    #: gaps at each node (complex128, eps' - j eps''), the table's values;
    #: the interval columns above are then the bulk material's too, while
    #: ``eps`` keeps the fitted (apparent) values.  None without it.
    eps_bulk: Optional[np.ndarray] = None
    #: With ``d_sweep``: the thickness (m) of the lowest final RMS misfit,
    #: at which the Result's fit was made, and its 68 % interval; None
    #: without a sweep.
    thickness: Optional[float] = None
    thickness_low: Optional[float] = None
    thickness_high: Optional[float] = None
    #: With ``d_sweep``: every thickness of the sweep (float64) and the final
    #: relative RMS misfit of the whole fit at it.
    sweep_d: Optional[np.ndarray] = None
    sweep_rms: Optional[List[float]] = None
    #: With ``scale_fit``: the real factor the model was multiplied by
    #: (focusing, alignment between the scans); None without it.
    amplitude_scale: Optional[float] = None
    #: With ``model``: its name, and its fitted parameters (SI units, by
    #: name in the model's order, then "mu_real" and "mu_loss" when mu is
    #: searched) with the bounds of their 68 % intervals ("model.csv");
    #: ``eps`` and the node columns then hold the fitted model at the band
    #: nodes.  None without a model.
    model: Optional[str] = None
    model_params: Optional[Dict[str, float]] = None
    model_low: Optional[Dict[str, float]] = None
    model_high: Optional[Dict[str, float]] = None
    log: str = ""  #: what the fit logged at the run's report level
    #: Per search, every candidate's error (with keep_errors): dicts of iter
    #: (-1 for the global fit), node, best_idx, best_err and err.
    searches: List[Dict[str, Any]] = field(default_factory=list)
    #: What the figures need of the fit's input (the measured spectrum on
    #: its grid, the parameter text of the model); None for a Result made
    #: by hand.
    _source: Optional[Dict[str, Any]] = field(default=None, repr=False, compare=False)

    @property
    def eps_real(self) -> np.ndarray:
        """eps' at each node."""
        return self.eps.real.copy()

    @property
    def eps_loss(self) -> np.ndarray:
        """eps'' at each node, positive for a lossy material."""
        return -self.eps.imag

    @property
    def mu_real(self) -> Optional[np.ndarray]:
        """mu' at each node (None without a permeability fit)."""
        return None if self.mu is None else self.mu.real.copy()

    @property
    def mu_loss(self) -> Optional[np.ndarray]:
        """mu'' at each node, positive for a lossy material (None without a
        permeability fit)."""
        return None if self.mu is None else -self.mu.imag

    @property
    def tan_delta(self) -> np.ndarray:
        """The loss tangent eps''/eps' at each node (float64, as the result
        table computes it)."""
        return self.eps_loss.astype(np.float64) / self.eps_real.astype(np.float64)

    @property
    def flags(self) -> List[List[str]]:
        """The quality words per node (the earlier name of ``quality``)."""
        return self.quality

    @property
    def rms(self) -> float:
        """The final RMS misfit (after the last iteration)."""
        return self.rms_iter[-1] if self.rms_iter else self.rms_global

    def to_dataframe(self) -> "pandas.DataFrame":
        """The result table as a pandas DataFrame (needs pandas): the columns
        of "eps_r.csv", in its order, with the quality words joined by ';'
        ("" where there are none), with a permeability fit the table's six
        columns of mu before the quality, and with ``d_sweep`` the
        thickness's three columns (with ``coax_gap`` the bulk material's
        values, as the table has them)."""
        import pandas as pd

        n = len(self.node_freq)

        def per_node(a: Optional[np.ndarray]) -> np.ndarray:
            # A fit that did not judge its nodes (one with reflection or
            # mu) has no intervals: NaN, not a column of another length.
            return np.full(n, np.nan) if a is None or len(a) != n else a

        if self.eps_bulk is not None:
            # The bulk material, as the table reports it with coax_gap.
            real = self.eps_bulk.real.copy()
            tan = -self.eps_bulk.imag / real
            loss = -self.eps_bulk.imag + 0.0
        else:
            real = self.eps_real.astype(float)
            loss = self.eps_loss.astype(float)
            tan = self.tan_delta
        columns = {
            "frequency_hz": self.node_freq.astype(float),
            "eps_real": real,
            "eps_loss": loss,
            "tan_delta": tan,
            "eps_real_low": per_node(self.eps_real_low),
            "eps_real_high": per_node(self.eps_real_high),
            "eps_loss_low": per_node(self.eps_loss_low),
            "eps_loss_high": per_node(self.eps_loss_high),
        }
        if self.mu is not None:
            columns["mu_real"] = self.mu.real.astype(float)
            columns["mu_loss"] = -self.mu.imag.astype(float)
            columns["mu_real_low"] = per_node(self.mu_real_low)
            columns["mu_real_high"] = per_node(self.mu_real_high)
            columns["mu_loss_low"] = per_node(self.mu_loss_low)
            columns["mu_loss_high"] = per_node(self.mu_loss_high)
        words = self.quality if len(self.quality) == n else [[] for _ in range(n)]
        columns["quality"] = pd.Series([";".join(w) for w in words], dtype=object)
        columns["rms_percent"] = per_node(self.rms_percent)
        if self.thickness is not None:
            columns["thickness_m"] = np.full(n, self.thickness)
            columns["thickness_low_m"] = np.full(n, self.thickness_low)
            columns["thickness_high_m"] = np.full(n, self.thickness_high)
        return pd.DataFrame(columns)

    def to_xarray(self) -> "xarray.Dataset":
        """The result table as an xarray Dataset (needs xarray and pandas):
        the columns of :meth:`to_dataframe` as variables over the dimension
        ``frequency_hz`` (the band nodes), and the fit's figures (RMS
        misfits, noise, amplitude scale and thickness where there are
        any) as attributes."""
        import xarray as xr

        ds = xr.Dataset.from_dataframe(self.to_dataframe().set_index("frequency_hz"))
        ds["frequency_hz"].attrs["units"] = "Hz"
        attrs = {"rms_global": self.rms_global, "rms": self.rms, "noise_sigma": self.noise_sigma,
                 "interval_sigma": self.interval_sigma, "amplitude_scale": self.amplitude_scale,
                 "thickness_m": self.thickness, "thickness_low_m": self.thickness_low,
                 "thickness_high_m": self.thickness_high}
        ds.attrs.update({k: float(v) for k, v in attrs.items() if v is not None})
        return ds

    def plot(self, kind: str = "permittivity", **kwargs: Any) -> "Figure":
        """slabfit.plot(self, kind, ...)."""
        return plot(self, kind, **kwargs)


def _result(d: dict, model: Optional[str] = None) -> Result:
    names = d["model_names"]
    if names is not None and model is None:  # fit_file: the model its parameters name
        own = [n for n in names if n not in ("mu_real", "mu_loss")]
        model = next((m for m, p in _slabfit.model_parameters().items() if list(p) == own), None)
    pick = (lambda key: None) if names is None else (lambda key: dict(zip(names, d[key])))
    return Result(
        model=model if names is not None else None,
        model_params=pick("model_params"),
        model_low=pick("model_low"),
        model_high=pick("model_high"),
        node_freq=d["node_freq"],
        eps=d["eps"],
        rms_global=d["rms_global"],
        rms_iter=list(d["rms_iter"]),
        eps_real_low=d["eps_real_low"],
        eps_real_high=d["eps_real_high"],
        eps_loss_low=d["eps_loss_low"],
        eps_loss_high=d["eps_loss_high"],
        eps_real_sigma=d["eps_real_sigma"],
        eps_loss_sigma=d["eps_loss_sigma"],
        amplitude_scale=d["amplitude_scale"],
        quality=[list(w) for w in d["flags"]],
        rms_percent=d["rms_percent"],
        noise_percent=d["noise_percent"],
        noise_sigma=float(d["noise_sigma"]),
        interval_sigma=float(d["interval_sigma"]),
        log=d["log"],
        searches=list(d["searches"]),
        eps_bulk=d["eps_bulk"],
        thickness=d["thickness"],
        thickness_low=d["thickness_low"],
        thickness_high=d["thickness_high"],
        sweep_d=d["sweep_d"],
        sweep_rms=None if d["sweep_rms"] is None else list(d["sweep_rms"]),
        mu=d.get("mu"),
        mu_real_low=d.get("mu_real_low"),
        mu_real_high=d.get("mu_real_high"),
        mu_loss_low=d.get("mu_loss_low"),
        mu_loss_high=d.get("mu_loss_high"),
    )


def _whole(name: str, v: Any) -> int:
    """v as an int, refused (ValueError) unless it is a whole number; an
    infinite or NaN count is not one.  The size is the reader's to judge, so
    a count that is too large gets the program's own message."""
    try:
        if int(v) == v:
            return int(v)
    except (TypeError, ValueError, OverflowError):
        pass
    raise ValueError(f"{name} must be an integer")


def _sweep(name: str, s: Sweep) -> str:
    try:
        start, stop, n, log = s
    except (TypeError, ValueError):
        raise ValueError(f"{name} must be (start, stop, n, log)") from None
    n = _whole(f"{name}: n", n)
    return f"{name} {float(start)!r} {float(stop)!r} {n} {1 if log else 0}\n"


def _uniform_grid(freq_hz: ArrayLike) -> Tuple[float, float, int]:
    f = np.asarray(freq_hz, dtype=float)
    if f.ndim != 1 or f.size < 2:
        raise ValueError("freq_hz must be a one-dimensional array of at least 2 frequencies")
    if not np.all(np.isfinite(f)):
        raise ValueError("freq_hz holds a value that is not a finite number")
    step = (f[-1] - f[0]) / (f.size - 1)
    if step == 0 or np.max(np.abs(np.diff(f) - step)) > 1e-6 * abs(step):
        raise ValueError(
            "freq_hz must be a uniform grid (the model takes every frequency from the first one "
            "and the step); resample the data onto one, e.g. "
            "f = numpy.linspace(f0, f1, n) and numpy.interp(f, freq_hz, s21.real) "
            "+ 1j * numpy.interp(f, freq_hz, s21.imag)"
        )
    return float(f[0]), float(f[-1]), int(f.size)


def _complex64(name: str, a: ArrayLike, n: Optional[int] = None) -> np.ndarray:
    a = np.asarray(a)
    if a.ndim != 1:
        raise ValueError(f"{name} must be a one-dimensional array")
    if not (np.issubdtype(a.dtype, np.complexfloating) or np.issubdtype(a.dtype, np.floating)
            or np.issubdtype(a.dtype, np.integer)):
        raise ValueError(f"{name} must hold numbers (complex or real), not {a.dtype}")
    if n is not None and a.size != n:
        raise ValueError(f"{name} must hold {n} values, one per frequency (it holds {a.size})")
    # Each part rounded to single precision on its own, as the program reads
    # "%le %le" pairs into floats.
    re = np.asarray(a.real, dtype=np.float64).astype(np.float32)
    im = np.asarray(np.imag(a), dtype=np.float64).astype(np.float32)
    bad = ~(np.isfinite(re) & np.isfinite(im))
    if bad.any():
        raise ValueError(f"{name}[{int(np.argmax(bad))}] is not a finite number")
    out = np.empty(a.size, dtype=np.complex64)
    out.real = re
    out.imag = im
    return out


def _scans(name: str, a: ArrayLike, n: int) -> Tuple[np.ndarray, Optional[np.ndarray]]:
    """One scan (1-D, or a 2-D array of one row) as _complex64 gives it; K >= 2
    scans (scans x frequencies) as the S21 file's side-by-side scans are
    read: their mean (in double, each part rounded once to single precision)
    and the variance of that mean per real component at each frequency,
    from the scans' scatter about it."""
    a = np.asarray(a)
    if a.ndim == 2 and a.shape[0] == 1:
        a = a[0]
    if a.ndim != 2:
        return _complex64(name, a, n), None
    k = a.shape[0]
    if k == 0:
        raise ValueError(f"{name} holds no scan")
    if a.shape[1] != n:
        raise ValueError(f"{name} must be one-dimensional, or hold repeated scans as rows of {n} values "
                         f"per scan, one per frequency (its shape is {a.shape})")
    scans = np.asarray(a, dtype=np.complex128)
    if not np.all(np.isfinite(scans)):
        bad = ~np.isfinite(scans).all(axis=0)
        raise ValueError(f"{name}[:, {int(np.argmax(bad))}] is not a finite number")
    mean = scans.mean(axis=0)
    var = (np.abs(scans - mean) ** 2).sum(axis=0) / (2.0 * (k - 1)) / k
    return _complex64(name, mean, n), np.ascontiguousarray(var, dtype=np.float64)


#: The coaxial line's four diameters (m): inner conductor, sample bore,
#: sample outside, outer conductor.
CoaxGap = Tuple[float, float, float, float]
#: A thickness sweep (m): (start, stop, number of thicknesses), linear.
ThicknessSweep = Tuple[float, float, int]


def _numbers(name: str, v: Any, n: int, shape: str) -> List[float]:
    try:
        vals = [float(x) for x in v]
    except (TypeError, ValueError):
        raise ValueError(f"{name} must be {shape}") from None
    if len(vals) != n:
        raise ValueError(f"{name} must be {shape}")
    return vals


class Layer:
    """A layer of a stack.  ``Layer("sample")`` or ``Layer.sample()`` is the
    unknown layer; ``Layer(t, eps=(eps_real, eps_loss))`` a known layer of
    constant eps; ``Layer(t, file="eps.csv")`` one whose eps(f) a file
    holds.  ``echoes`` is the number of round trips summed inside the layer
    (0 to 1000; default: the fit's ``ord``): the echoes that fall inside
    the measurement's time window, all of them (1000) for a film far
    thinner than the wavelength inside it."""

    def __init__(self, t: Any = None, eps: Optional[Tuple[float, float]] = None,
                 file: Optional[PathLike] = None, echoes: Optional[int] = None):
        self.is_sample = isinstance(t, str) and t == "sample"
        if not self.is_sample and (eps is None) == (file is None):
            raise ValueError("a known layer needs eps=(eps_real, eps_loss) or file=")
        self.t = None if self.is_sample else float(t)
        self.eps = None if eps is None else _numbers("layer eps", eps, 2, "(eps_real, eps_loss)")
        self.file = None if file is None else os.path.abspath(os.fspath(file))
        if self.file is not None and any(c.isspace() for c in self.file):
            raise ValueError(f"a layer file's path must not hold white space ({self.file!r})")
        self.echoes = None if echoes is None else _whole("layer echoes", echoes)

    @classmethod
    def sample(cls, echoes: Optional[int] = None) -> "Layer":
        return cls("sample", echoes=echoes)

    def line(self) -> str:
        if self.is_sample:
            text = "layer sample"
        elif self.file is not None:
            text = f"layer {self.t!r} file {self.file}"
        else:
            text = f"layer {self.t!r} {self.eps[0]!r} {self.eps[1]!r}"
        return text + ("" if self.echoes is None else f" {self.echoes}") + "\n"


def _layer(v: Any) -> Layer:
    if isinstance(v, Layer):
        return v
    if isinstance(v, str) and v == "sample":
        return Layer.sample()
    if isinstance(v, (tuple, list)) and len(v) == 2 and isinstance(v[1], (str, os.PathLike)):
        return Layer(v[0], file=v[1])
    if isinstance(v, (tuple, list)) and len(v) == 3:
        return Layer(v[0], eps=(v[1], v[2]))
    raise ValueError("a stack's layer is 'sample', (t, eps_real, eps_loss), (t, file) or a Layer")


def _stack_lines(stack: Optional[Sequence[Any]], stack_ref: Optional[bool]) -> str:
    """The "layer" lines of stack= (and "stack_ref 0" when the data are
    relative to the empty path)."""
    text = ""
    if stack is not None:
        text = "".join(_layer(v).line() for v in stack)
    if stack_ref is not None and not stack_ref:
        text += "stack_ref 0\n"
    return text


def _parameters(f0: float, f1: float, nf: int, d: Optional[float], eps_real: Sweep, eps_imag: Sweep,
                band: Sweep, iter: int, ord: int, spread: Optional[int], D: Optional[float],
                threads: int, gpu: bool, log: int, d_sigma: float = 0.0,
                cutoff: Optional[float] = None, coax_gap: Optional[CoaxGap] = None,
                air_ref: bool = False, d_sweep: Optional[ThicknessSweep] = None,
                stack: Optional[Sequence[Any]] = None, stack_ref: Optional[bool] = None,
                mu_real: Optional[Sweep] = None, mu_imag: Optional[Sweep] = None,
                reflection: bool = False) -> str:
    """The parameter file of a call.  Each optional setting writes its line
    only when it is given, so a call without it reads as the file without
    the line."""
    text = "" if d is None else f"d {float(d)!r}\n"
    text += _sweep("eps_real", eps_real) + _sweep("eps_imag", eps_imag) + _sweep("band", band)
    text += f"f {f0!r} {f1!r} {nf}\n"
    ints = [("iter", iter), ("ord", ord)] + ([] if spread is None else [("spread", spread)])
    for name, v in ints + [("threads", threads), ("log", log)]:
        text += f"{name} {_whole(name, v)}\n"
    if D is not None:
        text += f"D {float(D)!r}\n"
    if d_sigma:
        text += f"d_sigma {float(d_sigma)!r}\n"
    text += f"gpu {1 if gpu else 0}\n"
    if cutoff is not None:
        text += f"cutoff {float(cutoff)!r}\n"
    if coax_gap is not None:
        g = _numbers("coax_gap", coax_gap, 4, "(D1, D2, D3, D4): four diameters in metres")
        text += "coax_gap " + " ".join(repr(x) for x in g) + "\n"
    if air_ref:
        text += "air_ref 1\n"
    if d_sweep is not None:
        start, stop, n = _numbers("d_sweep", d_sweep, 3, "(start, stop, n): thicknesses in metres")
        text += f"d_sweep {start!r} {stop!r} {_whole('d_sweep: n', n)}\n"
    if reflection:
        # The S11 values come with the call; the name is only what the
        # messages call them.
        text += "reflection s11\n"
    if mu_real is not None:
        text += _sweep("mu_real", mu_real)
    if mu_imag is not None:
        text += _sweep("mu_imag", mu_imag)
    return text + _stack_lines(stack, stack_ref)


def _definition(text: str) -> "_slabfit.Definition":
    fd, path = tempfile.mkstemp(prefix="slabfit-", suffix=".parm")
    try:
        with os.fdopen(fd, "w") as f:
            f.write(text)
        return _slabfit.Definition(path)
    finally:
        os.unlink(path)


def _model_lines(model: Optional[str], sweeps: Dict[str, Any]) -> str:
    """The "model NAME" line and its "model_P" sweeps.  Every keyword must
    name a parameter of some model (a typo raises TypeError, as for any
    unknown keyword); the core checks that the model has each of its own."""
    known = {p for names in _slabfit.model_parameters().values() for p in names}
    text = ""
    for key, s in sweeps.items():
        if not key.startswith("model_") or key[6:] not in known:
            raise TypeError(f"fit() got an unexpected keyword argument '{key}'")
        text += _sweep(key, s)
    if model is None:
        if sweeps:
            raise ValueError(f"{next(iter(sweeps))} needs model=")
        return ""
    if not isinstance(model, str) or not model or any(c.isspace() for c in model):
        raise ValueError("model must be the name of a model")
    return f"model {model}\n" + text


def _fit_definition(f0: float, f1: float, nf: int, d: Optional[float], eps_real: Optional[Sweep],
                    eps_imag: Optional[Sweep], band: Sweep, iter: Optional[int], ord: int,
                    spread: Optional[int], D: Optional[float], d_sigma: float, threads: int,
                    gpu: bool, log: int, cutoff: Optional[float], coax_gap: Optional[CoaxGap],
                    air_ref: bool, d_sweep: Optional[ThicknessSweep], scale_fit: bool,
                    prune: bool, model: Optional[str] = None,
                    model_sweeps: Optional[Dict[str, Any]] = None, stack: Optional[Sequence[Any]] = None,
                    stack_ref: Optional[bool] = None, weights: bool = False, mu_real: Optional[Sweep] = None,
                    mu_imag: Optional[Sweep] = None, reflection: bool = False) -> "_slabfit.Definition":
    """The core's reading of :func:`fit`'s settings on the grid (f0, f1, nf):
    refused settings raise here, before any data is looked at.  With a
    model the node fit's eps sweeps and iter may be left out."""
    models = _model_lines(model, model_sweeps or {})
    text = _parameters(f0, f1, nf, d, eps_real if eps_real is not None else (1, 1, 1, False),
                       eps_imag if eps_imag is not None else (0, 0, 1, False), band,
                       iter if iter is not None else 1, ord, spread, D, threads, gpu, log, d_sigma,
                       cutoff=cutoff, coax_gap=coax_gap, air_ref=air_ref, d_sweep=d_sweep,
                       stack=stack, stack_ref=stack_ref, mu_real=mu_real, mu_imag=mu_imag,
                       reflection=reflection)
    if not models:
        for name, v in (("eps_real", eps_real), ("eps_imag", eps_imag), ("iter", iter)):
            if v is None:
                raise TypeError(f"fit() needs {name}= (or model=)")
    return _definition(text + models + ("scale_fit 1\n" if scale_fit else "")
                       + ("" if prune else "prune 0\n")
                       + ("weights 1\n" if weights else ""))


def fit(freq_hz: ArrayLike, s21: ArrayLike, *, d: Optional[float] = None,
        eps_real: Optional[Sweep] = None, eps_imag: Optional[Sweep] = None, band: Sweep,
        iter: Optional[int] = None, ord: int = 10, spread: Optional[int] = None,
        D: Optional[float] = None, d_sigma: float = 0.0, threads: int = 0, gpu: bool = False,
        log: int = 1, cutoff: Optional[float] = None, coax_gap: Optional[CoaxGap] = None,
        air_ref: bool = False, d_sweep: Optional[ThicknessSweep] = None,
        backend: Optional[str] = None, keep_errors: bool = False,
        output: Optional[PathLike] = None, table: Optional[PathLike] = None,
        scale_fit: bool = False, prune: bool = True, stack: Optional[Sequence[Any]] = None,
        stack_ref: Optional[bool] = None, weights: bool = False,
        sigma: Optional[ArrayLike] = None, sigma_correlation: float = 1.0, s11: Optional[ArrayLike] = None,
        mu_real: Optional[Sweep] = None, mu_imag: Optional[Sweep] = None, model: Optional[str] = None,
        **model_sweeps: Sweep) -> Result:
    """Fits the permittivity of a slab of thickness ``d`` (m) to the measured
    S21 ``s21`` at the uniform frequency grid ``freq_hz`` (Hz).  A 2-D
    ``s21`` (scans x frequencies) holds repeated scans: the fit uses their
    mean, and their scatter at each frequency is the noise of the intervals.

    The keyword arguments are the parameter file's: sweeps are
    ``(start, stop, n, log)``; ``eps_imag`` sweeps eps'' (positive);
    ``spread`` 0 (1D: a TEM line or waveguide), 1 (3D, free space; the
    default) or 2 (2D) with the port distance ``D`` (m); ``d_sigma`` the
    standard uncertainty of ``d`` (m), added to every node's interval;
    ``threads`` 0 uses every core; ``log`` the report level of
    ``Result.log``.

    ``cutoff`` (Hz) is the TE10 cut-off frequency of a rectangular
    waveguide, fc = c0/(2a) for the broad wall a (6.557e9 for WR-90): the
    guided slab model, the spreading 1D unless ``spread`` says otherwise
    (1 or 2 are then refused), the band above fc.  ``coax_gap`` gives a
    coaxial line's diameters (m) ``(inner conductor, sample bore, sample
    outside, outer conductor)``: the fit is unchanged, and the result
    table (``table=``, ``Result.eps_bulk``, the interval columns,
    ``to_dataframe``) reports the bulk material behind the air gaps.
    ``air_ref=True``: ``s21`` is H, relative to the empty path, moved to
    the slab's faces for the thickness before the fit.  ``d_sweep=(start,
    stop, n)`` runs the whole fit at n thicknesses from start to stop (m;
    it replaces ``d`` and ``d_sigma``) and keeps the one of lowest RMS
    misfit: ``Result.thickness`` with its 68 % interval
    ``thickness_low``/``thickness_high``, ``sweep_d`` and ``sweep_rms``.

    ``stack`` fits one unknown layer of a known-layer stack (a film on a
    substrate, a liquid in a cell, a sample behind a window): a list of
    layers from the source side, exactly one of them "sample" (thickness
    ``d``, or ``d_sweep``), the others ``(t, eps_real, eps_loss)``,
    ``(t, "eps_file")`` or :class:`Layer` (with its echo count).  ``s21``
    is then relative to the same stack with air in the sample's place (a
    bare substrate, an empty cell), or with ``stack_ref=False`` to the empty
    path; ``air_ref`` is implied, and there is no spreading (``spread=0``).

    ``backend`` ("reference", "fast", "gpu") overrides the run's choice;
    ``keep_errors`` keeps every candidate's error of every search;
    ``output`` names an "eps_r.out"-format file to write and ``table`` an
    "eps_r.csv"-format result table (none by default; the Result carries
    the table's columns either way).

    Errors raise, with the program's message: ValueError for refused
    input, MemoryError when memory runs out, RuntimeError for a failure of
    the GPU (or its runtime), OSError when ``output`` or ``table`` cannot
    be written.  ``scale_fit`` fits the model times one real amplitude
    factor as well ("scale_fit 1"), returned as ``Result.amplitude_scale``.
    ``prune=False`` writes "prune 0": every search evaluates every
    candidate (the same result, slower; for checking).

    ``model="debye"`` (or "cole_cole", "havriliak_negami", "debye2",
    "lorentz", "lorentz2", "drude", "djordjevic_sarkar") fits that causal
    model instead of the band nodes, each parameter swept by its keyword,
    ``model_tau=(start, stop, n, log)`` and so on (SI units; n = 1 holds a
    parameter fixed); ``eps_real``, ``eps_imag`` and ``iter`` are then not
    needed.  The parameters and their 68 % intervals are
    ``Result.model_params``, ``model_low`` and ``model_high``;
    :func:`evaluate_model` gives the fitted eps at any frequency.
    ``sigma`` (one positive number per frequency: the noise of each S21
    value per real component, as slabconv --dark writes it) weights each
    frequency's error by 1/sigma^2 ("weights 1"), and the intervals and the
    misfit flag take it as the noise; ``weights=True`` without ``sigma``
    weights by the scatter of repeated scans in ``s21``.
    ``sigma_correlation``: the grid points over which one independent
    frequency's noise spreads (the "# correlation_points" line of
    slabconv's side file: a zero-padded transform's n/m); the weighted
    intervals then count the noise as correlated over that many.
    ``s11`` is the measured reflection at the sample's front face on the
    same grid ("reflection FILE"): the error then sums the misfit of S11
    with that of S21.  ``mu_real`` and ``mu_imag`` sweep the permeability
    mu' and mu'' (positive) as ``eps_real``/``eps_imag`` sweep eps: the
    candidates become the product grid of (eps', eps'', mu', mu''), and
    the Result carries ``mu`` with its intervals.  They need ``s11``: S21
    alone cannot tell eps from mu.
    The searches release the interpreter lock; calls from
    several threads are safe and run one at a time.  Ctrl-C (SIGINT)
    stops a fit within a fraction of a second with KeyboardInterrupt; a
    stopped fit writes no file, and the next fit runs as a fresh one."""
    f0, f1, nf = _uniform_grid(freq_hz)
    S, scan_var = _scans("s21", s21, nf)
    sig = None
    if sigma is not None:
        sig = np.asarray(sigma, dtype=np.float64)
        if sig.shape != (nf,):
            raise ValueError(f"sigma must hold one value per frequency ({nf}); its shape is {sig.shape}")
        weights = True
    if weights and sig is None and scan_var is None:
        raise ValueError("weights=True needs the noise: sigma=, or repeated scans in s21")
    R = None if s11 is None else _complex64("s11", s11, nf)
    defn = _fit_definition(f0, f1, nf, d, eps_real, eps_imag, band, iter, ord, spread, D, d_sigma,
                           threads, gpu, log, cutoff, coax_gap, air_ref, d_sweep, scale_fit, prune,
                           model=model, model_sweeps=model_sweeps, stack=stack, stack_ref=stack_ref,
                           weights=weights, mu_real=mu_real, mu_imag=mu_imag, reflection=R is not None)
    r = _result(defn.fit(S, backend=backend, keep_errors=keep_errors, output=_path(output),
                         table=_path(table), scan_var=scan_var, sigma=sig,
                         sigma_correlation=float(sigma_correlation), s11=R), model)
    if model is not None or stack is not None or R is not None:
        return r  # the figures' spectrum is the single slab's node model
    # The model's settings for the figures: the fit's own parameter text.
    r._source = {"freq": f0 + (f1 - f0) * np.arange(nf) / (nf - 1), "measured": S.astype(np.complex128),
                 "parm_text": _parameters(f0, f1, nf, d, eps_real, eps_imag, band, iter, ord, spread, D,
                                          threads, gpu, log, d_sigma, cutoff=cutoff, coax_gap=coax_gap,
                                          air_ref=air_ref),
                 "label": "fit from arrays", "d": d, "cutoff": cutoff, "air_ref": bool(air_ref),
                 "coax_gap": None if coax_gap is None else [float(x) for x in coax_gap]}
    return r


def model_parameters(model: str) -> List[str]:
    """The parameter names of a dispersion model, in its order (its
    ``model_`` keywords without the prefix)."""
    names = _slabfit.model_parameters()
    if model not in names:
        raise ValueError(f"Unknown model '{model}' (one of {', '.join(names)}).")
    return list(names[model])


def evaluate_model(model: Union[Result, str], freq_hz: ArrayLike,
                   params: Optional[Union[Dict[str, float], Sequence[float]]] = None) -> np.ndarray:
    """The permittivity eps' - j eps'' (complex128; eps'' > 0 for a loss) of a
    dispersion model at the frequencies ``freq_hz`` (Hz, any shape): of a
    fitted :class:`Result` (``evaluate_model(r, f)``), or of a model by name
    with its parameters, a dict by name or a sequence in the model's order
    (``evaluate_model("debye", f, {"eps_inf": 2.5, "delta": 1.5, "tau":
    3e-11})``).  The same double-precision formula as the fit's."""
    if isinstance(model, Result):
        if model.model is None or model.model_params is None:
            raise ValueError("the Result holds no model fit (fit without model=)")
        # The model's own parameters (a fit with mu also holds mu_real, mu_loss).
        name = model.model
        params = {k: v for k, v in model.model_params.items() if k not in ("mu_real", "mu_loss")}
    else:
        name = model
        if params is None:
            raise ValueError("evaluate_model needs the model's params")
    names = model_parameters(name)
    if isinstance(params, dict):
        missing = [p for p in names if p not in params]
        extra = [p for p in params if p not in names]
        if missing or extra:
            raise ValueError(f"model '{name}' takes the parameters {', '.join(names)}")
        values = [float(params[p]) for p in names]
    else:
        values = [float(v) for v in params]
    f = np.asarray(freq_hz, dtype=float)
    flat = np.ascontiguousarray(f.reshape(-1))
    return np.asarray(_slabfit.evaluate_model(name, values, flat)).reshape(f.shape)


def fit_file(parm_file: PathLike, s21_file: PathLike, *, output: Optional[PathLike] = None,
             table: Optional[PathLike] = None, keep_errors: bool = False) -> Result:
    """Exactly the program's run on its two files, returning the result;
    writes no file unless ``output`` names one (for example "eps_r.out") or
    ``table`` names the result table (for example "eps_r.csv", whether or
    not the parameter file says "table 1")."""
    r = _result(_slabfit.fit_file(os.fspath(parm_file), os.fspath(s21_file),
                                  output=_path(output), keep_errors=keep_errors,
                                  table=_path(table)))
    r._source = _figures.source_of_file(os.fspath(parm_file), os.fspath(s21_file))
    return r


def simulate(freq_hz: ArrayLike, eps: ArrayLike, *, d: float, band: Optional[Sweep] = None,
             ord: int = 10, spread: Optional[int] = None, D: Optional[float] = None,
             cutoff: Optional[float] = None, coax_gap: Optional[CoaxGap] = None,
             stack: Optional[Sequence[Any]] = None, stack_ref: Optional[bool] = None,
             mu: Optional[ArrayLike] = None, reflection: bool = False,
             network: bool = False) -> Union[np.ndarray, Tuple[np.ndarray, np.ndarray], "skrf.Network"]:
    """The modelled S21 (complex64) on the uniform grid ``freq_hz`` of a slab
    whose permittivity ``eps`` (eps' - j eps'') is one constant value or one
    value per node of ``band``, linear between the nodes and the nearest
    node's value outside them: the simulator's model, bit for bit.

    ``cutoff`` (Hz) models the slab in a rectangular waveguide (TE10), as
    :func:`fit` does; the grid must lie above it.  ``coax_gap`` is accepted
    as by :func:`fit` and checked the same way: ``eps`` is then the
    apparent permittivity (what "eps_r.out" holds), which is what the model
    takes, so the spectrum is that of the line without it.  ``stack`` and
    ``stack_ref`` as for :func:`fit`: ``eps`` is the sample layer's, and the
    spectrum is the stack's data relative to its reference, as :func:`fit`
    reads them.  Refusals raise ValueError with the simulator's message.
    ``network=True`` returns the spectrum as a scikit-rf Network (see
    :func:`to_network`).

    ``mu`` (mu' - j mu'', as ``eps``: one value or one per node) models a
    magnetic slab, and ``reflection=True`` returns ``(s21, s11)``, S11 at
    the slab's front face: the model that fits with ``s11=`` use.  Without
    either the result is the simulator's S21 alone."""
    f0, f1, nf = _uniform_grid(freq_hz)
    e = _complex64("eps", np.atleast_1d(eps))
    if band is None:
        if e.size != 1:
            raise ValueError("give band= for a permittivity at band nodes")
        band = (f0, f1, 2, False)
    text = _parameters(f0, f1, nf, d, (1.0, 1.0, 1, False), (0.0, 0.0, 1, False), band, 1, ord,
                       spread, D, 1, False, 1, cutoff=cutoff, coax_gap=coax_gap, stack=stack,
                       stack_ref=stack_ref)
    if mu is None and not reflection:
        S = _definition(text).simulate(e)
        return to_network(freq_hz, S, name="slabfit model") if network else S
    if network:
        raise ValueError("network=True gives the transmission alone: leave out mu= and reflection=")
    m = None if mu is None else _complex64("mu", np.atleast_1d(mu))
    if m is not None and m.size != e.size:
        raise ValueError("mu must hold as many values as eps (one, or one per band node)")
    s21_m, s11_m = _definition(text).simulate_medium(e, m)
    return (s21_m, s11_m) if reflection else s21_m


def to_network(freq_hz: ArrayLike, s21: ArrayLike, *, name: Optional[str] = None) -> "skrf.Network":
    """A slab's transmission as a two-port scikit-rf ``Network`` (needs
    scikit-rf): S21 = S12 = ``s21`` (a slab is reciprocal) at ``freq_hz``
    (Hz).  The model gives no reflection, so S11 and S22 are NaN: not
    known, rather than a made-up match.  ``from_network(to_network(f, s))``
    gives ``(f, s)`` back."""
    import skrf

    f = np.asarray(freq_hz, dtype=np.float64)
    s = np.asarray(s21, dtype=np.complex128)
    if f.ndim != 1 or s.shape != f.shape:
        raise ValueError("freq_hz and s21 must be one-dimensional arrays of the same length")
    m = np.full((f.size, 2, 2), complex(np.nan, np.nan), dtype=np.complex128)
    m[:, 1, 0] = s
    m[:, 0, 1] = s
    return skrf.Network(frequency=skrf.Frequency.from_f(f, unit="hz"), s=m, name=name)


def read_table(path: PathLike) -> "pandas.DataFrame":
    """The program's result table "eps_r.csv" as a pandas DataFrame, the
    quality words as strings ("" where no flag fired, not NaN); an older
    table's ``flags`` column comes as ``quality``.  Equivalent to
    ``pandas.read_csv(path, keep_default_na=False)`` for today's tables."""
    import pandas as pd

    df = pd.read_csv(os.fspath(path), keep_default_na=False)
    if "quality" not in df.columns and "flags" in df.columns:
        df = df.rename(columns={"flags": "quality"})
    if "quality" in df.columns:
        df["quality"] = df["quality"].astype(str)
    return df


# slabconv's constants: the model's speed of light (the float 2.998e8,
# exactly) and 2 pi in double.
_C0 = 2.998e8
_TWO_PI = 6.283185307179586
_MAX_POINTS = 100000


def _port_pair(param: str) -> Tuple[int, int]:
    """(i, j), 1-based, of an S-parameter name: "S21", "s2,1", "S12_3"."""
    t = str(param).strip().lower()
    rest = t[1:]
    if len(t) >= 3 and t[0] == "s":
        for sep in (",", "_"):
            if sep in rest:
                a, b = rest.split(sep, 1)
                break
        else:
            a, b = (rest[0], rest[1]) if len(rest) == 2 else ("", "")
        if (a.isdigit() and b.isdigit() and 1 <= len(a) <= 2 and 1 <= len(b) <= 2
                and a.isascii() and b.isascii() and int(a) >= 1 and int(b) >= 1):
            return int(a), int(b)
    raise ValueError(f"Parameter '{param}' is not an S-parameter name such as S21.")


def _network_param(ntwk: "skrf.Network", what: str, param: str, i: int,
                   j: int) -> Tuple[np.ndarray, np.ndarray]:
    f = np.asarray(ntwk.f, dtype=np.float64)
    s = np.asarray(ntwk.s)
    ports = s.shape[1] if s.ndim == 3 else 0
    if i > ports or j > ports:
        raise ValueError(f"The {what} is a {ports}-port network: it has no {param}"
                         + (" (use param='S11')." if ports == 1 else "."))
    return f, s[:, i - 1, j - 1].astype(np.complex128)


def _same_grid(a: np.ndarray, b: np.ndarray) -> bool:
    if a.size != b.size:
        return False
    for k in range(a.size):
        step = abs(a[1 if k == 0 else k] - a[0 if k == 0 else k - 1]) if a.size > 1 else 1.0
        if abs(a[k] - b[k]) > 1e-6 * step + 1e-12 * abs(a[k]):
            return False
    return True


def _first_off_grid(f: np.ndarray) -> int:
    n = f.size
    if n < 3:
        return -1
    step = (f[n - 1] - f[0]) / float(n - 1)
    for k in range(1, n - 1):
        want = f[0] + step * float(k)
        if abs(f[k] - want) > 1e-3 * step + 1e-12 * abs(f[k]):
            return k
    return -1


def _resample(f: np.ndarray, s: np.ndarray, n: int) -> Tuple[np.ndarray, np.ndarray]:
    """slabconv's resampling: magnitude and phase linear between the two
    neighbouring points, the phase the shorter way round."""
    f0, f1 = float(f[0]), float(f[-1])
    fl = [float(v) for v in f]
    sl = [complex(v) for v in s]
    f_out = np.empty(n)
    s_out = np.empty(n, dtype=np.complex128)
    k = 0
    for i in range(n):
        x = f1 if i == n - 1 else f0 + (f1 - f0) * float(i) / float(n - 1)
        while k + 2 < len(fl) and fl[k + 1] < x:
            k += 1
        t = (x - fl[k]) / (fl[k + 1] - fl[k])
        m = abs(sl[k]) * (1 - t) + abs(sl[k + 1]) * t
        a0 = math.atan2(sl[k].imag, sl[k].real)
        dp = math.atan2(sl[k + 1].imag, sl[k + 1].real) - a0
        dp -= _TWO_PI * math.floor(dp / _TWO_PI + 0.5)
        ph = a0 + t * dp
        f_out[i] = x
        s_out[i] = sl[k] if t == 0 else (sl[k + 1] if t == 1 else
                                         complex(m * math.cos(ph), m * math.sin(ph)))
    return f_out, s_out


def from_network(sample: "skrf.Network", thru: Optional["skrf.Network"] = None, *,
                 thickness: Optional[float] = None, param: str = "S21",
                 resample: Optional[int] = None,
                 cutoff: Optional[float] = None, reflection: bool = False,
                 offset1: Optional[float] = None, offset2: Optional[float] = None,
                 average: bool = False, invariant: bool = False
                 ) -> Union[Tuple[np.ndarray, np.ndarray], Tuple[np.ndarray, np.ndarray, np.ndarray]]:
    """The measured data of a scikit-rf ``Network``, as ``slabconv`` makes it
    from a Touchstone file: ``(freq_hz, s21)`` (float64 and complex128
    arrays) for :func:`fit`, and with ``reflection=True``
    ``(freq_hz, s21, s11)`` for ``fit(..., s11=s11)``.

    ``param`` chooses the S-parameter ("S21" by default).  With ``thru``, an
    empty-setup measurement on the same grid, the sample's parameter is
    divided by the thru's and the reference planes move from the empty
    setup's ports to the sample faces (``thickness``, metres, needed):
    ``S21_slab = S21_sample / S21_thru * exp(-j 2 pi f d / c0)``,
    c0 = 2.998e8 m/s.  In a rectangular waveguide ``cutoff`` (Hz, the TE10
    cut-off fc) shifts with the empty guide's constant
    instead, as ``slabconv --cutoff``: ``exp(-j 2 pi f n0 d / c0)``,
    n0 = sqrt(1 - (fc/f)^2); every frequency must lie above fc.  Give the
    same ``cutoff`` to :func:`fit`.

    ``reflection=True`` (``--reflection``) also returns the reflection at
    the port the wave enters from (S11 for S21), moved to the sample's
    front face over ``offset1`` metres of empty line or guide (``--offset1``,
    port 1 to the front face): ``S11 exp(+2j 2 pi f n0 L1 / c0)``.  Without
    a thru the offsets (``offset2``: the back face to port 2) move S21 as
    well, by ``exp(+j 2 pi f n0 (L1 + L2) / c0)``.  ``average=True``
    (``--average``) gives the mean of both directions of a symmetric
    sample, (S21 + S12)/2 and (S11 + S22)/2, each at the faces first.
    ``invariant=True`` (``--invariant``, with ``thru``) gives instead the
    reflection that neither the sample's place nor matched adapters
    between the calibrated ports and the line disturb,
    ``sqrt(S11 S22 / (S21_thru S12_thru)) exp(-j 2 pi f n0 d / c0)``, its
    sign that of ``S11 / S21_thru exp(j 2 pi f n0 (2 L1 - L) / c0)``,
    L = L1 + d + L2 (both offsets, or neither).

    The fit needs a uniform grid: one that is not is
    refused (ValueError) unless ``resample=N`` asks for linear resampling
    (magnitude and phase) onto N evenly spaced points from the first
    frequency to the last.  Only attributes ``f`` and ``s`` of the networks
    are used, so scikit-rf is needed only to make them."""
    i, j = _port_pair(param)
    offset = {1: offset1, 2: offset2}
    offsets = offset1 is not None or offset2 is not None
    if thru is not None and thickness is None:
        raise ValueError("thru needs the sample thickness (thickness=d, in metres).")
    if thru is None and thickness is not None:
        raise ValueError("thickness is used with thru only.")
    if cutoff is not None and thru is None and not reflection and not offsets:
        raise ValueError("cutoff is used with thru only.")
    if cutoff is not None and not (math.isfinite(float(cutoff)) and float(cutoff) >= 0):
        raise ValueError(f"cutoff must be a frequency in Hz of 0 or more ({cutoff}).")
    if thickness is not None and not (math.isfinite(float(thickness)) and float(thickness) >= 0):
        raise ValueError(f"thickness must be a finite number of metres, not negative ({thickness}).")
    for name, v in (("offset1", offset1), ("offset2", offset2)):
        if v is not None and not (math.isfinite(float(v)) and float(v) >= 0):
            raise ValueError(f"{name} must be a length in metres of 0 or more ({v}).")
    if reflection and i == j:
        raise ValueError(f"reflection goes with a transmission (param Sij with i and j apart), not {param}.")
    if (offsets or average) and (i, j) not in ((2, 1), (1, 2)):
        raise ValueError(f"offset1, offset2 and average go with param S21 or S12, not {param}.")
    if offsets and thru is not None and not reflection:
        raise ValueError("offset1 and offset2 move S21 only without thru; with thru they go with reflection.")
    if invariant and (thru is None or not reflection):
        raise ValueError("invariant needs thru and reflection: the thru's transmission sets the reflection's "
                         "planes.")
    if invariant and (offset1 is None) != (offset2 is None):
        raise ValueError("invariant needs both offset1 and offset2 (or neither: the sample's faces on the "
                         "ports' planes).")
    if invariant and (i, j) not in ((2, 1), (1, 2)):
        raise ValueError(f"invariant goes with param S21 or S12, not {param}.")
    if resample is not None:
        try:
            n_resample = _whole("resample", resample)
        except ValueError:
            n_resample = 0
        if not 2 <= n_resample <= _MAX_POINTS:
            raise ValueError(f"resample must be a number of points from 2 to {_MAX_POINTS} ({resample}).")
    f, s = _network_param(sample, "sample", param, i, j)
    fc = 0.0 if cutoff is None else float(cutoff)
    # The empty guide's index; 1 in free space and TEM lines.
    n0 = np.ones(f.size)
    if fc > 0 and (reflection or thru is not None or offsets):
        for k in range(f.size):
            r = fc / float(f[k])
            n0[k] = math.sqrt(1.0 - r * r) if float(f[k]) > fc else -1.0  # -1: no propagation

    def propagates(k: int) -> None:
        if n0[k] < 0:
            raise ValueError(f"The sample has {f[k]:.10g} Hz, at or below the cut-off {fc:.10g} "
                             "Hz: the empty guide does not propagate.")

    # With a thru the division meets such a frequency first, in its own
    # order of checks (as slabconv's); without one the shifts are refused here.
    if thru is None:
        for k in range(f.size):
            propagates(k)

    def turn(v: complex, th: float) -> complex:
        return v * complex(math.cos(th), math.sin(th))

    def transmission(a: int, b: int) -> np.ndarray:
        name = param if (a, b) == (i, j) else f"S{a}{b}"
        _, t_s = _network_param(sample, "sample", name, a, b)
        out = np.empty_like(t_s)
        if thru is not None:
            ft, t = _network_param(thru, "thru", name, a, b)
            if not _same_grid(f, ft):
                raise ValueError(f"The sample ({f.size} points) and the thru ({ft.size} points) are "
                                 "not on the same frequency grid.")
            zero = np.flatnonzero(t == 0)
            if zero.size:
                raise ValueError(f"The thru is zero at {f[zero[0]]:.10g} Hz: nothing to divide by.")
            d = float(thickness)
            for k in range(t_s.size):
                propagates(k)
                th = -_TWO_PI * float(f[k]) * float(n0[k]) * d / _C0
                out[k] = turn(complex(t_s[k]) / complex(t[k]), th)
        elif offsets:
            length = max(float(offset1 or 0.0), 0.0) + max(float(offset2 or 0.0), 0.0)
            for k in range(t_s.size):
                out[k] = turn(complex(t_s[k]), _TWO_PI * float(f[k]) * float(n0[k]) * length / _C0)
        else:
            out[:] = t_s
        return out

    def reflected(port: int) -> np.ndarray:
        _, r_s = _network_param(sample, "sample", f"S{port}{port}", port, port)
        length = offset.get(port)
        if length is None or not float(length) > 0:
            return r_s.copy()
        return np.array([turn(complex(r_s[k]), 2.0 * _TWO_PI * float(f[k]) * float(n0[k]) * float(length) / _C0)
                         for k in range(r_s.size)], dtype=np.complex128)

    def invariant_reflection() -> np.ndarray:
        # Both ports' reflections over the thru's two transmissions: the
        # adapters' and the sample place's phases cancel (slabconv's).
        _, a = _network_param(sample, "sample", f"S{j}{j}", j, j)
        _, b = _network_param(sample, "sample", f"S{i}{i}", i, i)
        _, t_ij = _network_param(thru, "thru", f"S{i}{j}", i, j)
        _, t_ji = _network_param(thru, "thru", f"S{j}{i}", j, i)
        lj = float(offset.get(j) or 0.0)
        length = float(offset1 or 0.0) + float(thickness) + float(offset2 or 0.0)
        out = np.empty(a.size, dtype=np.complex128)
        apart = np.zeros(a.size)
        for k in range(a.size):
            t2 = complex(t_ij[k]) * complex(t_ji[k])
            if t2 == 0:
                raise ValueError(f"The thru is zero at {f[k]:.10g} Hz: nothing to divide by.")
            k0n0 = _TWO_PI * float(f[k]) * float(n0[k]) / _C0
            g = turn(cmath.sqrt(complex(a[k]) * complex(b[k]) / t2), -k0n0 * float(thickness))
            one_port = turn(complex(a[k]) / complex(t_ij[k]), k0n0 * (2.0 * lj - length))
            out[k] = -g if abs(g + one_port) < abs(g - one_port) else g
            if out[k] != 0 and one_port != 0:
                apart[k] = abs(cmath.phase(out[k] * one_port.conjugate())) * 180.0 / math.pi
        # The sign rests on the offsets: told where the one-port reflection
        # is more than 45 degrees from it (nulls aside), as slabconv tells it.
        far = np.flatnonzero((np.abs(out) >= 0.05 * np.abs(out).max()) & (apart > 45.0)) if out.size else []
        if len(far):
            warnings.warn(f"the reflection's sign rests on the offsets, and S{j}{j} moved over them differs from it "
                          f"by up to {apart[far].max():.0f} degrees ({len(far)} of {out.size} frequencies above 45, "
                          f"the first at {f[far[0]]:.10g} Hz); check offset1 and offset2.", stacklevel=3)
        return out

    s = transmission(i, j)
    r = (invariant_reflection() if invariant else reflected(j)) if reflection else None
    if average:
        s = 0.5 * (s + transmission(j, i))
        if r is not None and not invariant:
            r = 0.5 * (r + reflected(i))
    if f.size < 2:
        raise ValueError(f"The sample holds {f.size} frequency; the fit needs at least 2.")
    if resample is not None:
        f_in = f
        f, s = _resample(f_in, s, int(resample))
        if r is not None:
            _, r = _resample(f_in, r, int(resample))
    else:
        k = _first_off_grid(f)
        if k >= 0:
            want = f[0] + (f[-1] - f[0]) * float(k) / float(f.size - 1)
            raise ValueError(
                f"The frequencies of the sample are not evenly spaced: point {k + 1} is at "
                f"{f[k]:.10g} Hz, an even grid from {f[0]:.10g} to {f[-1]:.10g} Hz has {want:.10g} "
                "Hz there.  Use resample=N for linear resampling onto N points.")
    if f.size > _MAX_POINTS:
        raise ValueError(f"The sample holds {f.size} frequencies; slabfit takes at most "
                         f"{_MAX_POINTS} (use resample=N).")
    return (f, s, r) if reflection else (f, s)


@dataclass
class ThzTrace:
    """One terahertz trace of a .thz file: the times in seconds, the field,
    the measurement (group) it belongs to and that measurement's metadata
    (its attributes; the user fields md1, md2, ... under their mdDescription
    names, such as "thickness (mm)")."""
    time_s: np.ndarray
    field: np.ndarray
    measurement: str
    metadata: Dict[str, Any]


def _thz_text(v: Any) -> Any:
    """An attribute as h5py gives it, as a plain value: bytes decoded, a
    one-element array unpacked, numbers as floats or ints."""
    if isinstance(v, np.ndarray):
        if v.size == 1:
            return _thz_text(v.reshape(-1)[0])
        return [_thz_text(x) for x in v.tolist()]
    if isinstance(v, bytes):
        return v.decode("utf-8", "replace")
    if isinstance(v, np.generic):
        return v.item()
    return v


def _thz_names(grp: Any) -> List[str]:
    """The names of a measurement's datasets ds1, ds2, ... in order (its
    dsDescription attribute)."""
    desc = _thz_text(grp.attrs.get("dsDescription", ""))
    return [x.strip() for x in (desc.split(",") if isinstance(desc, str) else desc)]


def _thz_metadata(attrs: Dict[str, Any]) -> Dict[str, Any]:
    """A measurement's attributes (plain values) as its metadata: the user
    fields md1, md2, ... under their mdDescription names."""
    attrs = dict(attrs)
    md_names = [x.strip() for x in str(attrs.pop("mdDescription", "")).split(",") if x.strip()]
    attrs.pop("dsDescription", None)
    meta = {}
    for k, v in attrs.items():
        if k.startswith("md") and k[2:].isdigit() and int(k[2:]) <= len(md_names):
            meta[md_names[int(k[2:]) - 1]] = v
        else:
            meta[k] = v
    return meta


def read_thz(path: PathLike, name: str, *, time_unit_s: float = 1e-12) -> ThzTrace:
    """Reads the trace ``name`` of a .thz file (the THz community's HDF5
    layout, as ``slabconv --thz`` reads it): ``"MEASUREMENT/NAME"``, or NAME
    alone when one measurement holds a dataset of that name (the names of
    a measurement's datasets ds1, ds2, ... are its dsDescription attribute);
    each is n rows of (time, field) or two rows of n.  ``time_unit_s``: the
    seconds per unit of the time column (picoseconds by default).  Needs
    h5py (``pip install slabfit[thz]``).  Raises KeyError for a name the
    file does not hold (or holds in several measurements) and ValueError
    for a dataset of another shape."""
    import h5py

    group_name, _, alias = name.partition("/") if "/" in name else ("", "", name)
    found = []
    with h5py.File(os.fspath(path), "r") as fh:
        for g in fh:
            grp = fh[g]
            if not isinstance(grp, h5py.Group) or (group_name and g != group_name):
                continue
            found += [(g, "ds%d" % (i + 1)) for i, n in enumerate(_thz_names(grp)) if n == alias]
        if not found:
            raise KeyError(f"{os.fspath(path)!r} holds no trace named {name!r}")
        if len(found) > 1:
            raise KeyError(f"{os.fspath(path)!r} holds a trace named {alias!r} in more than one measurement; "
                           f"name it as MEASUREMENT/{alias}")
        g, ds = found[0]
        grp = fh[g]
        a = np.asarray(grp[ds][()], dtype=np.float64)
        if a.ndim != 2 or 2 not in a.shape:
            raise ValueError(f"the trace {name!r} is not n rows of (time, field) or two rows of n "
                             f"(its shape is {a.shape})")
        t, e = (a[:, 0], a[:, 1]) if a.shape[1] == 2 else (a[0], a[1])
        attrs = {k: _thz_text(v) for k, v in grp.attrs.items()}
    return ThzTrace(time_s=t * time_unit_s, field=e, measurement=g, metadata=_thz_metadata(attrs))


from . import figures as _figures  # noqa: E402
from .figures import plot  # noqa: E402
from .maps import fit_many  # noqa: E402  (it uses fit, defined above)
from .mapplot import plot_map  # noqa: E402
