"""slabfit.plot, the scikit-rf Network of a spectrum, and the result table
for pandas and xarray: the figures are slabplot's (one module), labelled
for the run's quantity and band, and they draw the fit's own numbers."""

import os

import numpy as np
import pytest

import slabfit

matplotlib = pytest.importorskip("matplotlib")
matplotlib.use("Agg")
from matplotlib.figure import Figure  # noqa: E402

ROOT = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))
REX = os.path.join(ROOT, "examples", "rexolite")

F_MW = np.linspace(2e9, 12e9, 201)
MW = dict(d=0.005, spread=0, ord=6, eps_real=(2.5, 4.5, 41, False), eps_imag=(0.01, 0.2, 20, False),
          band=(2e9, 12e9, 4, False), iter=2)


@pytest.fixture(scope="module")
def microwave():
    s = slabfit.simulate(F_MW, 3.4 - 0.06j, d=0.005, spread=0, ord=6)
    return slabfit.fit(F_MW, s, **MW)


@pytest.fixture(scope="module")
def terahertz():
    """H relative to the empty path of a 500 um slab, fitted with a sweep."""
    f = np.linspace(0.2e12, 1.5e12, 131)
    d = 500e-6
    h = slabfit.simulate(f, 12 - 0.05j, d=d, spread=0, ord=5) * np.exp(2j * np.pi * f * d / 2.998e8)
    return slabfit.fit(f, h, spread=0, ord=5, eps_real=(11.5, 12.5, 51, False), eps_imag=(0.01, 0.2, 20, False),
                       band=(0.3e12, 1.4e12, 4, False), iter=1, air_ref=True, d_sweep=(490e-6, 510e-6, 5))


def test_figures_are_labelled_for_the_run(microwave, terahertz):
    cases = [(microwave, "S21", "GHz", "d = 5 mm"), (terahertz, "H", "THz", "d = 500 µm")]
    for r, q, unit, d_text in cases:
        eps = slabfit.plot(r)
        assert isinstance(eps, Figure)
        assert [a.get_ylabel() for a in eps.axes] == ["ε′", "ε″", "tan δ = ε″/ε′"]
        assert eps.axes[-1].get_xlabel() == "Frequency (%s)" % unit
        s21 = r.plot("s21")
        assert s21.get_suptitle() == "Measured and fitted " + q
        assert s21.axes[0].get_ylabel() == "|%s| (dB)" % q
        assert s21.axes[-1].get_xlabel() == "Frequency (%s)" % unit
        assert d_text in s21.axes[0].get_title()
    assert terahertz.plot("thickness").axes[0].get_xlabel() == "Thickness d (µm)"
    with pytest.raises(ValueError, match="d_sweep"):
        slabfit.plot(microwave, "thickness")
    with pytest.raises(ValueError, match="kind must be one of"):
        slabfit.plot(microwave, "smith")


def test_figures_draw_the_fit(microwave, terahertz):
    """The permittivity figure's points are the Result's nodes with the
    table's intervals; the S21 figure's model is the fit's model of those
    nodes (it lies on the data it was fitted to), and with air_ref it is H
    at the sweep's best thickness."""
    for r in (microwave, terahertz):
        axes = slabfit.plot(r).axes
        x, y = axes[0].lines[0].get_data()
        np.testing.assert_allclose(x * (1e12 if r is terahertz else 1e9), r.node_freq, rtol=1e-12)
        assert list(y) == list(r.eps_real)
        segs = axes[1].collections[0].get_segments()
        np.testing.assert_allclose([s[0][1] for s in segs], r.eps_loss_low, rtol=1e-12)
        np.testing.assert_allclose([s[1][1] for s in segs], r.eps_loss_high, rtol=1e-12)
        mag_meas, mag_fit = (np.asarray(line.get_ydata()) for line in r.plot("s21").axes[0].lines[:2])
        assert np.max(np.abs(mag_meas - mag_fit)) < 0.05
        # The RMS misfit the subtitle states is the fit's own final one.
        assert "RMS misfit %.2f %%" % (100 * r.rms) in axes[0].get_title()


def test_a_program_run_plots_from_its_files():
    r = slabfit.fit_file(os.path.join(REX, "rexolite.parm"), os.path.join(REX, "S21_re_im.txt"))
    fig = slabfit.plot(r, "s21", phase="unwrapped")
    assert "S21_re_im.txt" in fig.axes[0].get_title()
    assert fig.axes[1].get_ylabel() == "Phase of S21, unwrapped (°)"
    meas = np.asarray(fig.axes[0].lines[0].get_ydata())
    data = np.loadtxt(os.path.join(REX, "S21_re_im.txt"))
    np.testing.assert_allclose(meas, 20 * np.log10(np.abs(data[:, 0] + 1j * data[:, 1])), rtol=1e-9)
    # A Result made by hand has no data behind it: its permittivity plots,
    # its S21 figure is refused with the reason.
    bare = slabfit.Result(node_freq=r.node_freq, eps=r.eps, rms_global=r.rms_global, rms_iter=r.rms_iter)
    assert isinstance(slabfit.plot(bare), Figure)
    with pytest.raises(ValueError, match="does not hold the measured data"):
        slabfit.plot(bare, "s21")


def test_network_of_a_spectrum():
    skrf = pytest.importorskip("skrf")
    s = slabfit.simulate(F_MW, 3.4 - 0.06j, d=0.005, spread=0)
    n = slabfit.simulate(F_MW, 3.4 - 0.06j, d=0.005, spread=0, network=True)
    assert isinstance(n, skrf.Network) and n.nports == 2
    np.testing.assert_array_equal(n.f, F_MW)
    np.testing.assert_array_equal(n.s[:, 1, 0], s)
    np.testing.assert_array_equal(n.s[:, 0, 1], s)
    assert np.all(np.isnan(n.s[:, 0, 0])) and np.all(np.isnan(n.s[:, 1, 1]))  # reflection not modelled
    f, back = slabfit.from_network(n)
    np.testing.assert_array_equal(f, F_MW)
    np.testing.assert_array_equal(back, s.astype(np.complex128))
    with pytest.raises(ValueError, match="same length"):
        slabfit.to_network(F_MW, s[:-1])


def test_table_reads_quality_as_strings(tmp_path, microwave):
    """A table where no flag fired and one where one did: the quality
    column is strings either way, and the Dataset has the same columns."""
    pd = pytest.importorskip("pandas")
    s = slabfit.simulate(F_MW, 3.4 - 0.06j, d=0.005, spread=0, ord=6)
    slabfit.fit(F_MW, s, table=tmp_path / "clean.csv", **MW)
    slabfit.fit(F_MW, s, table=tmp_path / "edge.csv", **dict(MW, eps_real=(3.5, 4.5, 21, False)))
    clean = slabfit.read_table(tmp_path / "clean.csv")
    assert list(clean["quality"]) == [""] * 4
    assert pd.read_csv(tmp_path / "clean.csv", keep_default_na=False)["quality"].tolist() == [""] * 4
    edge = slabfit.read_table(tmp_path / "edge.csv")
    assert all("edge_real" in q for q in edge["quality"])
    assert clean["eps_real"].dtype.kind == "f" and isinstance(clean.flags, pd.Flags)
    old = tmp_path / "old.csv"
    old.write_text((tmp_path / "clean.csv").read_text().replace("quality", "flags"))
    assert list(slabfit.read_table(old)["quality"]) == [""] * 4
    pytest.importorskip("xarray")
    ds = microwave.to_xarray()
    assert list(ds.sizes) == ["frequency_hz"] and ds.sizes["frequency_hz"] == 4
    np.testing.assert_array_equal(ds["eps_real"].values, microwave.eps_real.astype(float))
    assert list(ds["quality"].values) == [""] * 4
    assert ds.attrs["rms"] == pytest.approx(microwave.rms)
