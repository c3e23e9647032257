"""slabfit.plot: the report figures of a fit as matplotlib Figures.

The figures are slabplot's own (the package carries slabplot's module as
slabfit._slabplot), so a notebook and the command line draw the same thing
from the same code.  A Result of :func:`slabfit.fit` or
:func:`slabfit.fit_file` remembers the measured spectrum it was fitted to
and its model's settings, which the S21 figure needs; the permittivity
figure needs only the Result."""

from __future__ import annotations

import os
from typing import TYPE_CHECKING, Any, Dict, Optional

import numpy as np

if TYPE_CHECKING:  # pragma: no cover
    from matplotlib.figure import Figure

    from . import Result

KINDS = ("permittivity", "s21", "thickness")

# The model's speed of light, as the fit's shift to the empty path uses it.
_C0 = 2.998e8


def _slabplot():
    from . import _slabplot as sp

    if sp.MISSING_MODULE:
        raise ImportError("slabfit.plot needs matplotlib (cannot import %s): pip install 'slabfit[plot]'"
                          % sp.MISSING_MODULE)
    return sp


def _model_text(text: str, d: Optional[float]) -> str:
    """The run's parameter text for one thickness: a sweep's line dropped
    (it overrides "d") and the thickness given, the later line winning."""
    lines = [ln for ln in text.split("\n") if not ln.startswith("d_sweep ")]
    out = "\n".join(lines)
    if d is not None:
        out += ("" if out.endswith("\n") else "\n") + "d %r\n" % float(d)
    return out


def fitted_spectrum(result: "Result") -> np.ndarray:
    """The model of the fitted node permittivities on the measured grid, at
    the fit's thickness (a sweep's best one), as the fit compared it with
    the data: H relative to the empty path with "air_ref"."""
    from . import _definition

    src = result._source
    if src is None:
        raise ValueError("this Result does not hold the measured data: plot a Result of fit() or fit_file()")
    d = result.thickness if result.thickness is not None else src["d"]
    S = _definition(_model_text(src["parm_text"], d)).simulate(result.eps).astype(np.complex128)
    if src["air_ref"]:
        S = S * np.exp(2j * np.pi * src["freq"] * d / _C0)
    return S


def _table(result: "Result") -> Optional[Dict[str, Any]]:
    if len(result.eps_real_low) != len(result.eps):
        return None
    if result.eps_bulk is not None:
        real, loss = result.eps_bulk.real.copy(), -result.eps_bulk.imag
    else:
        real, loss = result.eps_real.astype(float), result.eps_loss.astype(float)
    thickness = None
    if result.thickness is not None:
        thickness = (result.thickness, result.thickness_low, result.thickness_high)
    return {"eps_real": real, "eps_loss": loss, "real_low": result.eps_real_low,
            "real_high": result.eps_real_high, "loss_low": result.eps_loss_low,
            "loss_high": result.eps_loss_high, "flags": [list(w) for w in result.quality],
            "rms_percent": result.rms_percent, "thickness": thickness}


def run_of(result: "Result", label: Optional[str] = None) -> Dict[str, Any]:
    """The figures' view of a Result (slabplot's run dictionary)."""
    src = result._source
    nodes = np.asarray(result.node_freq, dtype=float)
    run: Dict[str, Any] = {"nodes": nodes, "eps": np.asarray(result.eps, dtype=np.complex128),
                           "table": _table(result), "sweep": None}
    if src is None:
        run.update(freq=nodes, s21_file=label or "slabfit result", d=result.thickness, cutoff=0.0,
                   air_ref=False, coax_gap=None, measured=None, fitted=None)
    else:
        run.update(freq=src["freq"], s21_file=label or src["label"], cutoff=src["cutoff"] or 0.0,
                   air_ref=src["air_ref"], coax_gap=src["coax_gap"], measured=src["measured"],
                   d=result.thickness if result.thickness is not None else src["d"])
        run["fitted"] = fitted_spectrum(result)
    if result.sweep_d is not None and result.sweep_rms is not None:
        run["sweep"] = {"d": np.asarray(result.sweep_d, dtype=float),
                        "rms": np.asarray(result.sweep_rms, dtype=float) * 100.0,
                        "best": result.thickness, "low": result.thickness_low, "high": result.thickness_high}
    return run


def plot(result: "Result", kind: str = "permittivity", *, title: Optional[str] = None,
         phase: Optional[str] = None, reference: Any = None, reference_label: str = "reference",
         label: Optional[str] = None) -> "Figure":
    """One of slabplot's figures of a fit, as a matplotlib Figure (not
    shown; a notebook displays it, ``fig.savefig(path)`` writes it).

    ``kind`` is "permittivity" (eps', eps'' and tan delta at the nodes with
    their 68 % intervals and quality words), "s21" (measured and fitted
    S21, or H with ``air_ref``: magnitude, phase and residual; ``phase`` is
    "delay" (default), "unwrapped" or "wrapped") or "thickness" (a
    ``d_sweep`` fit's RMS misfit at every thickness).  ``reference``:
    permittivities to draw beside the fit (one per node, or one), e.g. a
    datasheet's; ``label`` names the data in the subtitle."""
    if kind not in KINDS:
        raise ValueError("kind must be one of %s" % ", ".join(KINDS))
    sp = _slabplot()
    run = run_of(result, label)
    if reference is not None:
        ref = np.atleast_1d(np.asarray(reference, dtype=np.complex128))
        if ref.size == 1:
            ref = np.full(len(run["nodes"]), ref[0])
        if ref.size != len(run["nodes"]):
            raise ValueError("reference must hold one permittivity per band node (%d) or a single one"
                             % len(run["nodes"]))
        run["reference"], run["reference_label"] = ref, reference_label
    if kind == "permittivity":
        return sp.permittivity_figure(run, title)
    if kind == "thickness":
        if run["sweep"] is None:
            raise ValueError("the thickness figure is that of a fit with d_sweep")
        return sp.thickness_figure(run, title)
    if run["measured"] is None:
        raise ValueError("this Result does not hold the measured data: plot a Result of fit() or fit_file()")
    return sp.s21_figure(run, title, phase=phase)


def source_of_file(parm_file: str, s21_file: str) -> Optional[Dict[str, Any]]:
    """What the S21 figure needs of a program run's two files, read as
    slabplot reads them (None when they cannot be read again)."""
    from . import _slabplot as sp

    try:
        with open(parm_file, "rb") as fh:
            text = fh.read().decode("latin-1")
        parm = sp.read_parameters(parm_file)
        measured = sp.read_measured(s21_file, len(parm["freq"]))
    except (OSError, ValueError, NameError, sp.RunError):
        return None
    return {"freq": parm["freq"], "measured": measured, "parm_text": text, "label": os.path.basename(s21_file),
            "d": parm["d"], "cutoff": parm["cutoff"], "air_ref": parm["air_ref"], "coax_gap": parm["coax_gap"]}
