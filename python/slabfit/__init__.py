"""slabfit: the complex permittivity of a flat sample from its measured S21.

The same C++ core as the command-line program, so the same bits: a fit from
numpy arrays gives exactly the node values that the program writes to
"eps_r.out" for the equivalent parameter file.

    import numpy as np, slabfit
    r = slabfit.fit(freq_hz, s21, d=0.14979, eps_real=(2.3, 2.7, 401, False),
                    eps_imag=(1e-4, 1e-2, 41, True), band=(3e5, 8.5e9, 9, False),
                    iter=2, spread=0)
    r.eps_real, r.eps_loss, r.tan_delta      # one value per band node

Permittivity convention: eps = eps' - j eps''; ``Result.eps`` carries the
"eps_r.out" values (negative imaginary part for a lossy material),
``Result.eps_loss`` the positive eps''.
"""

from __future__ import annotations

import os
import tempfile
from dataclasses import dataclass, field
from typing import Optional, Sequence, Tuple, Union

import numpy as np

from . import _slabfit

__all__ = ["fit", "fit_file", "simulate", "Result", "__version__"]

try:
    from importlib.metadata import version as _version

    __version__ = _version("slabfit")
except Exception:  # pragma: no cover - running from a source tree
    __version__ = "unknown"

Sweep = Tuple[float, float, int, bool]


@dataclass
class Result:
    """A fit: the band nodes' frequencies and permittivities, and how well the
    model reproduced the measurement."""

    node_freq: np.ndarray  #: band node frequencies, Hz (float32, as the fit used them)
    eps: np.ndarray  #: node permittivities, complex64, the "eps_r.out" values
    rms_global: float  #: RMS misfit of the global (constant) fit, relative to the data's RMS
    rms_iter: list  #: the same after each refinement iteration
    log: str = ""  #: what the fit logged at the run's report level
    searches: list = field(default_factory=list)  #: per search, every candidate's error (keep_errors)

    @property
    def eps_real(self) -> np.ndarray:
        """eps' at each node."""
        return self.eps.real.copy()

    @property
    def eps_loss(self) -> np.ndarray:
        """eps'' at each node, positive for a lossy material."""
        return -self.eps.imag

    @property
    def tan_delta(self) -> np.ndarray:
        """The loss tangent eps''/eps' at each node."""
        return self.eps_loss / self.eps_real

    @property
    def rms(self) -> float:
        """The final RMS misfit (after the last iteration)."""
        return self.rms_iter[-1] if self.rms_iter else self.rms_global

    def to_dataframe(self):
        """The node table as a pandas DataFrame (needs pandas)."""
        import pandas as pd

        return pd.DataFrame(
            {
                "frequency_hz": self.node_freq.astype(float),
                "eps_real": self.eps_real.astype(float),
                "eps_loss": self.eps_loss.astype(float),
                "tan_delta": self.tan_delta.astype(float),
            }
        )


def _result(d: dict) -> Result:
    return Result(
        node_freq=d["node_freq"],
        eps=d["eps"],
        rms_global=d["rms_global"],
        rms_iter=list(d["rms_iter"]),
        log=d["log"],
        searches=list(d["searches"]),
    )


def _sweep(name: str, s: Sweep) -> str:
    try:
        start, stop, n, log = s
    except (TypeError, ValueError):
        raise ValueError(f"{name} must be (start, stop, n, log)") from None
    if int(n) != n:
        raise ValueError(f"{name}: n must be an integer")
    return f"{name} {float(start)!r} {float(stop)!r} {int(n)} {1 if log else 0}\n"


def _uniform_grid(freq_hz) -> Tuple[float, float, int]:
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


def _complex64(name: str, a, n: Optional[int] = None) -> np.ndarray:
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


def _parameters(f0, f1, nf, d, eps_real, eps_imag, band, iter, ord, spread, D, threads, gpu, log):
    text = f"d {float(d)!r}\n"
    text += _sweep("eps_real", eps_real) + _sweep("eps_imag", eps_imag) + _sweep("band", band)
    text += f"f {f0!r} {f1!r} {nf}\n"
    for name, v in (("iter", iter), ("ord", ord), ("spread", spread), ("threads", threads),
                    ("log", log)):
        if int(v) != v:
            raise ValueError(f"{name} must be an integer")
        text += f"{name} {int(v)}\n"
    if D is not None:
        text += f"D {float(D)!r}\n"
    text += f"gpu {1 if gpu else 0}\n"
    return text


def _definition(text: str) -> "_slabfit.Definition":
    fd, path = tempfile.mkstemp(prefix="slabfit-", suffix=".parm")
    try:
        with os.fdopen(fd, "w") as f:
            f.write(text)
        return _slabfit.Definition(path)
    finally:
        os.unlink(path)


def fit(freq_hz, s21, *, d: float, eps_real: Sweep, eps_imag: Sweep, band: Sweep, iter: int,
        ord: int = 10, spread: int = 1, D: Optional[float] = None, threads: int = 0,
        gpu: bool = False, log: int = 1, backend: Optional[str] = None,
        keep_errors: bool = False, output: Optional[str] = None) -> Result:
    """Fits the permittivity of a slab of thickness ``d`` (m) to the measured
    S21 ``s21`` at the uniform frequency grid ``freq_hz`` (Hz).

    The keyword arguments are the parameter file's: sweeps are
    ``(start, stop, n, log)``; ``eps_imag`` sweeps eps'' (positive);
    ``spread`` 0 (1D: a TEM line or waveguide), 1 (3D, free space) or 2 (2D)
    with the port distance ``D`` (m); ``threads`` 0 uses every core.
    ``backend`` ("reference", "fast", "gpu") overrides the run's choice;
    ``keep_errors`` keeps every candidate's error of every search;
    ``output`` names an "eps_r.out"-format file to write (none by default).
    A refused input raises ValueError with the program's message."""
    f0, f1, nf = _uniform_grid(freq_hz)
    S = _complex64("s21", s21, nf)
    defn = _definition(_parameters(f0, f1, nf, d, eps_real, eps_imag, band, iter, ord, spread, D,
                                   threads, gpu, log))
    return _result(defn.fit(S, backend=backend, keep_errors=keep_errors, output=output))


def fit_file(parm_file: Union[str, os.PathLike], s21_file: Union[str, os.PathLike], *,
             output: Optional[str] = None, keep_errors: bool = False) -> Result:
    """Exactly the program's run on its two files, returning the result;
    writes no file unless ``output`` names one (for example "eps_r.out")."""
    return _result(_slabfit.fit_file(os.fspath(parm_file), os.fspath(s21_file), output=output,
                                     keep_errors=keep_errors))


def simulate(freq_hz, eps, *, d: float, band: Optional[Sweep] = None, ord: int = 10,
             spread: int = 1, D: Optional[float] = None) -> np.ndarray:
    """The modelled S21 (complex64) on the uniform grid ``freq_hz`` of a slab
    whose permittivity ``eps`` (eps' - j eps'') is one constant value or one
    value per node of ``band``, linear between the nodes and the nearest
    node's value outside them: the simulator's model, bit for bit."""
    f0, f1, nf = _uniform_grid(freq_hz)
    e = _complex64("eps", np.atleast_1d(eps))
    if band is None:
        if e.size != 1:
            raise ValueError("give band= for a permittivity at band nodes")
        band = (f0, f1, 2, False)
    text = _parameters(f0, f1, nf, d, (1.0, 1.0, 1, False), (0.0, 0.0, 1, False), band, 1, ord,
                       spread, D, 1, False, 1)
    return _definition(text).simulate(e)
