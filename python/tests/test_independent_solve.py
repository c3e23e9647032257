"""The bundled real measurements against an independent solve: at every
frequency on its own, the complex permittivity that makes the slab model's
S21 equal the measured one (one complex equation, one complex unknown,
Newton's method in numpy), from the raw files of the source (the FR-4
plate's Touchstone exports normalised here by the empty guide, the coaxial
holder's S21 with its empty length removed here).  The per-frequency
values carry the bench's ripple point by point; projected on the band
nodes' hat functions (least squares), they are what a piecewise-linear
permittivity of the same data says, and each must lie within the
program's 68 % interval of that node.  SLABFIT_BIN names the program."""

import csv
import os
import shutil
import subprocess

import numpy as np
import pytest

ROOT = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))
SLABFIT_BIN = os.environ.get("SLABFIT_BIN")
C0 = 299792458.0


def slab_s21(eps, f, d, fc=0.0):
    """The slab's S21 in a TEM line (fc 0) or a guide's TE10 mode (cut-off
    fc): guided indices n0 and ng, face reflection (n0 - ng)/(n0 + ng),
    every round trip summed (the closed form of the Airy series)."""
    q = (fc / f) ** 2
    n0, ng = np.sqrt(1.0 - q), np.sqrt(eps - q)
    g = (n0 - ng) / (n0 + ng)
    t = np.exp(-2j * np.pi * f / C0 * ng * d)
    return (1 - g * g) * t / (1 - g * g * t * t)


def solve_per_frequency(s21, f, d, fc, start):
    """Newton's method on eps at every frequency at once, from start (the
    program's profile, so that each frequency stays on the branch of the
    fit's phase); S21 is analytic in eps, so the complex derivative is one
    difference quotient."""
    eps = np.asarray(start, dtype=complex).copy()
    for _ in range(50):
        h = 1e-7 * np.abs(eps)
        r = slab_s21(eps, f, d, fc) - s21
        step = r / ((slab_s21(eps + h, f, d, fc) - slab_s21(eps - h, f, d, fc)) / (2 * h))
        eps -= step
        if np.max(np.abs(step)) < 1e-10:
            break
    assert np.max(np.abs(slab_s21(eps, f, d, fc) - s21)) < 1e-9
    return eps


def touchstone_ma(path):
    a = np.loadtxt(path, comments=["!", "#"])
    z = lambda m, deg: m * np.exp(1j * np.deg2rad(deg))
    return a[:, 0], z(a[:, 3], a[:, 4])  # f, S21


def fr4_waveguide():
    """The 2 mm FR-4 plate in WR-90: S21 over the empty 165 mm section's,
    turned back by the empty guide's phase over the plate's thickness."""
    ex = os.path.join(ROOT, "examples", "touchstone")
    f, s = touchstone_ma(os.path.join(ex, "FR4_d1_82_d2_81_delta_2.S2P"))
    _, air = touchstone_ma(os.path.join(ex, "AIR_d1_0_d2_0_delta_165.S2P"))
    d, fc = 0.002, 6.557e9
    beta0 = 2 * np.pi * f / C0 * np.sqrt(1 - (fc / f) ** 2)
    return os.path.join(ex, "fr4_waveguide.parm"), f, s / air * np.exp(-1j * beta0 * d), d, fc


def coax_lossy():
    """The 4.74 mm sample at the port-1 face of a 6.95 mm coaxial holder:
    the measured S21 with the empty 2.21 mm behind it removed."""
    ex = os.path.join(ROOT, "examples", "coax_holder")
    a = np.loadtxt(os.path.join(ex, "11-4.74.txt"), skiprows=6)
    f, s = a[:, 0], a[:, 3] + 1j * a[:, 4]
    d = 0.00474
    return os.path.join(ex, "lossy_4.74mm.parm"), f, s * np.exp(2j * np.pi * f / C0 * (0.00695 - d)), d, 0.0


def program_table(tmp_path, parm, s21):
    if not SLABFIT_BIN:
        pytest.skip("SLABFIT_BIN is not set")
    shutil.copy(parm, tmp_path / "p.parm")
    np.savetxt(tmp_path / "s.txt", np.c_[s21.real, s21.imag], fmt="%.9e")
    r = subprocess.run([SLABFIT_BIN, "p.parm", "s.txt"], cwd=tmp_path, capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    with open(tmp_path / "eps_r.csv", newline="") as fh:
        rows = list(csv.DictReader(fh))
    table = {k: np.array([float(row[k]) for row in rows]) for k in rows[0] if k != "quality"}
    table["quality"] = [row["quality"] for row in rows]
    return table


@pytest.mark.parametrize("sample", [fr4_waveguide, coax_lossy], ids=["fr4_wr90", "coax_lossy"])
def test_intervals_hold_an_independent_per_frequency_solve(tmp_path, sample):
    parm, f, s21, d, fc = sample()
    t = program_table(tmp_path, parm, s21)
    nodes = t["frequency_hz"]
    profile = np.interp(f, nodes, t["eps_real"]) - 1j * np.interp(f, nodes, t["eps_loss"])
    eps = solve_per_frequency(s21, f, d, fc, profile)
    hats = np.array([np.interp(f, nodes, np.eye(len(nodes))[k]) for k in range(len(nodes))]).T
    at_nodes = np.linalg.lstsq(hats, eps, rcond=None)[0]
    real, loss = at_nodes.real, -at_nodes.imag
    assert np.all((t["eps_real_low"] <= real) & (real <= t["eps_real_high"])), (real, t)
    assert np.all((t["eps_loss_low"] <= loss) & (loss <= t["eps_loss_high"])), (loss, t)
    assert t["quality"] == [""] * len(nodes)
