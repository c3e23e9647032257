"""Known-layer stacks from Python: stack= as a list of layers, against the
independent transfer-matrix generator tools/stack_tm.py (loaded from the
source tree), and the fit of a film on a substrate."""

import os
import sys

import numpy as np
import pytest

import slabfit

ROOT = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))
STACKS = os.path.join(ROOT, "examples", "stacks")


def generator():
    """The independent transfer-matrix generator of tools/."""
    sys.path.insert(0, os.path.join(ROOT, "tools"))
    import stack_tm

    return stack_tm


@pytest.mark.parametrize("stack_ref", [True, False])
def test_simulate_is_the_transfer_matrix_answer(stack_ref):
    """A liquid between a file-described window and a constant one, every
    echo summed (ord 1000): the float model within float rounding."""
    tm = generator()
    f = np.linspace(0.2e12, 1.5e12, 66)
    silica = os.path.join(STACKS, "silica.txt")
    stack = [(1.5e-3, silica), slabfit.Layer.sample(), slabfit.Layer(1e-3, eps=(11.68, 0.004))]
    S = slabfit.simulate(f, 4.2 - 0.8j, d=100e-6, ord=1000, stack=stack, stack_ref=stack_ref)
    layers = [tm.Layer(1.5e-3, silica), None, tm.Layer(1e-3, 11.68 - 0.004j)]
    layers[1] = tm.Layer(100e-6)
    want = tm.stack_data(f, layers, 1, 100e-6, 4.2 - 0.8j, stack_ref=1 if stack_ref else 0)
    assert np.max(np.abs(S - want)) < 2e-5


def test_a_film_and_its_thickness_come_back():
    """The film example's data from numpy arrays: its thickness interval
    holds the 12 um it was made with, its eps' every node's truth."""
    d = np.loadtxt(os.path.join(STACKS, "film_S21.txt"))
    f = np.linspace(0.2e12, 2e12, 91)
    r = slabfit.fit(f, d[:, 0] + 1j * d[:, 1], stack=["sample", (500e-6, 11.68, 0.004)], ord=1000, spread=0,
                    d_sweep=(10e-6, 14e-6, 17), eps_real=(2.5, 4.5, 201, False), eps_imag=(0.02, 0.6, 61, True),
                    band=(0.2e12, 2e12, 7, False), iter=2)
    assert r.thickness_low <= 12e-6 <= r.thickness_high
    truth = np.loadtxt(os.path.join(STACKS, "film_truth.csv"), delimiter=",", skiprows=1)
    np.testing.assert_allclose(r.eps.real, truth[:, 1], atol=0.03)


@pytest.mark.parametrize("stack, message", [
    ([(1e-3, 4.0, 0.01)], "A stack needs exactly one 'layer sample'."),
    (["sample", "sample"], "A stack needs exactly one 'layer sample'."),
    (["sample", (0.0, 4.0, 0.01)], "Layer 2: the thickness must be a positive number of metres."),
])
def test_refused_stacks_raise_the_programs_message(stack, message):
    f = np.linspace(1e9, 2e9, 11)
    with pytest.raises(ValueError, match=message):
        slabfit.simulate(f, 4.0, d=1e-3, stack=stack)


def test_layer_forms():
    assert slabfit.Layer.sample(3).line() == "layer sample 3\n"
    assert slabfit.Layer(2e-3, eps=(3.8, 0.01)).line() == "layer 0.002 3.8 0.01\n"
    with pytest.raises(ValueError):
        slabfit.Layer(2e-3)
    with pytest.raises(ValueError):
        slabfit.Layer(2e-3, file="a name with spaces.csv")
