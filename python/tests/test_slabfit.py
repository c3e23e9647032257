"""The Python package against the program: the same node values from numpy
arrays as from the program's files, the program's messages on refusals,
and the simulator's model.  SLABFIT_BIN and SLABSIM_BIN name the built
program and simulator (scripts/test-python.sh sets them)."""

import io
import os
import shutil
import subprocess
import warnings

import numpy as np
import pytest

import slabfit

ROOT = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))
REX = os.path.join(ROOT, "examples", "rexolite")
PLATE = os.path.join(ROOT, "examples", "synthetic")
SLABFIT_BIN = os.environ.get("SLABFIT_BIN")
SLABSIM_BIN = os.environ.get("SLABSIM_BIN")

# The examples' parameter files, as keyword arguments.
REX_ARGS = dict(d=0.14979, spread=0, ord=10, eps_real=(2.3, 2.7, 401, False),
                eps_imag=(0.0001, 0.01, 41, True), band=(300000, 8.5e9, 9, False), iter=2)
PLATE_ARGS = dict(d=0.01, D=0.3, spread=1, ord=10, eps_real=(3, 6, 301, False),
                  eps_imag=(0.01, 0.3, 61, True), band=(2e9, 18e9, 5, False), iter=3)
EXAMPLES = [
    ("rexolite", REX, "rexolite.parm", "S21_re_im.txt", (300000, 8.5e9, 601), REX_ARGS),
    ("plate", PLATE, "plate.parm", "plate_S21.txt", (2e9, 18e9, 801), PLATE_ARGS),
]


def load_s21(path):
    d = np.loadtxt(path)
    return d[:, 0] + 1j * d[:, 1]


def cli_run(tmp_path, parm, s21, extra=""):
    """The program's own "eps_r.out" for the two files (extra: lines added
    to the parameter file)."""
    if not SLABFIT_BIN:
        pytest.skip("SLABFIT_BIN is not set")
    (tmp_path / "p.parm").write_text(open(parm).read() + extra)
    shutil.copy(s21, tmp_path / "s.txt")
    r = subprocess.run([SLABFIT_BIN, "p.parm", "s.txt"], cwd=tmp_path, capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    return (tmp_path / "eps_r.out").read_text()


def eps_out_text(eps):
    return "".join("%e %e\n" % (float(e.real), float(e.imag)) for e in eps)


@pytest.mark.parametrize("name,folder,parm,data,grid,args", EXAMPLES, ids=[e[0] for e in EXAMPLES])
def test_fit_and_fit_file_give_the_programs_values(tmp_path, name, folder, parm, data, grid, args):
    f = np.linspace(*grid)
    r = slabfit.fit(f, load_s21(os.path.join(folder, data)), **args)
    r_file = slabfit.fit_file(os.path.join(folder, parm), os.path.join(folder, data))
    # The same float32 bits from the arrays as from the files.
    assert r.eps.dtype == np.complex64
    assert r.eps.tobytes() == r_file.eps.tobytes()
    assert r.rms_iter == r_file.rms_iter and len(r.rms_iter) == args["iter"]
    # And the program's "eps_r.out", character for character.
    cli = cli_run(tmp_path, os.path.join(folder, parm), os.path.join(folder, data))
    assert eps_out_text(r.eps) == cli
    # fit_file writes a file only when asked, and then the program's.
    out = tmp_path / "py_eps_r.out"
    slabfit.fit_file(os.path.join(folder, parm), os.path.join(folder, data), output=str(out))
    assert out.read_text() == cli
    # The node frequencies as the run's single-precision sweep made them.
    np.testing.assert_allclose(r.node_freq, np.linspace(*args["band"][:3]), rtol=1e-6)
    assert r.node_freq.dtype == np.float32
    assert np.all(r.eps_loss > 0) and np.allclose(r.tan_delta, r.eps_loss / r.eps_real)


# The bundled Rexolite run as it is, with the thickness's uncertainty on an
# eps' sweep that stops below the material's value (every node flagged),
# and with the README's air gaps of 25 um a side.
REX_GAP = (6.204e-3, 6.254e-3, 14.238e-3, 14.288e-3)


@pytest.mark.parametrize("d_sigma,eps_real,coax_gap", [
    (0.0, (2.3, 2.7, 401, False), None),
    (2e-4, (2.3, 2.45, 151, False), None),
    (0.0, (2.3, 2.7, 401, False), REX_GAP),
], ids=["plain", "d_sigma-edge", "coax_gap"])
def test_intervals_and_flags_are_the_programs_table(tmp_path, d_sigma, eps_real, coax_gap):
    """The Result's interval bounds and flags print as the program's
    "eps_r.csv" lines, digit for digit, and table= writes that very file."""
    parm, data = os.path.join(REX, "rexolite.parm"), os.path.join(REX, "S21_re_im.txt")
    text = open(parm).read().replace("eps_real 2.3 2.7 401 0", "eps_real %r %r %d 0" % eps_real[:3])
    text += "table 1\nd_sigma %r\n" % d_sigma
    if coax_gap:
        text += "coax_gap %r %r %r %r\n" % coax_gap
    (tmp_path / "rex.parm").write_text(text)
    cli_out = cli_run(tmp_path, tmp_path / "rex.parm", data)
    cli_lines = (tmp_path / "eps_r.csv").read_text().splitlines()
    r = slabfit.fit(np.linspace(300000, 8.5e9, 601), load_s21(data), d_sigma=d_sigma, coax_gap=coax_gap,
                    table=tmp_path / "py.csv", **dict(REX_ARGS, eps_real=eps_real))
    assert (tmp_path / "py.csv").read_text().splitlines() == cli_lines
    # "eps_r.out" keeps the fitted (apparent) values with or without the gaps.
    assert eps_out_text(r.eps) == cli_out
    eps = r.eps.astype(np.complex128) if r.eps_bulk is None else r.eps_bulk
    cols = [r.node_freq.astype(float), eps.real, -eps.imag + 0.0, -eps.imag / eps.real,
            r.eps_real_low, r.eps_real_high, r.eps_loss_low, r.eps_loss_high]
    rows = [",".join(["%.9g" % c[k] for c in cols] + [";".join(r.quality[k]), "%.9g" % r.rms_percent[k]])
            for k in range(len(r.eps))]
    assert rows == cli_lines[1:]
    if coax_gap:
        # The bulk material behind the gaps: the literature's 2.53 for Rexolite.
        assert np.all(np.abs(r.eps_bulk.real - 2.53) < 0.01) and np.all(r.eps_bulk.real > r.eps_real)
        pd = pytest.importorskip("pandas")
        df = r.to_dataframe()
        assert [",".join("%.9g" % v for v in row[:8]) for row in df.itertuples(index=False)] == \
            [",".join(line.split(",")[:8]) for line in cli_lines[1:]]
        eps = r.eps_bulk
    else:
        assert r.eps_bulk is None
    assert np.all(r.eps_real_low < eps.real) and np.all(eps.real < r.eps_real_high)
    assert np.all(r.eps_real_sigma > 0) and r.noise_sigma > 0
    # The same from the program's own files, and no table unless asked for.
    os.remove(tmp_path / "eps_r.csv")
    cwd = os.getcwd()
    os.chdir(tmp_path)
    try:
        rf = slabfit.fit_file("rex.parm", data, output="out.txt")
    finally:
        os.chdir(cwd)
    assert not (tmp_path / "eps_r.csv").exists()
    assert rf.eps_loss_high.tobytes() == r.eps_loss_high.tobytes() and rf.flags == r.flags
    if d_sigma:
        assert all("edge_real" in w for w in r.flags), r.flags


def test_refusals_carry_the_programs_messages():
    f = np.linspace(300000, 8.5e9, 601)
    s = load_s21(os.path.join(REX, "S21_re_im.txt"))
    cases = [
        (dict(REX_ARGS, band=(300000, 8.5e9, 1, False)), "Number of band nodes must be from 2 to 10001 (1)."),
        (dict(REX_ARGS, eps_imag=(-1, 1, 5, True)), "Logarithmic range needs positive start and stop"),
        (dict(REX_ARGS, band=(1e9, 9e9, 5, False)), "Band node 4 (8.999999e+09 Hz) lies outside the measured frequency range."),
        (dict(REX_ARGS, spread=3), "Invalid spread type."),
        (dict(REX_ARGS, d=float("nan")), "Parameter 'd' is not a finite number."),
        # Counts beyond 32 bits are refused as written, not wrapped (to 9
        # candidates, to 1410065408 band nodes).
        (dict(REX_ARGS, eps_real=(1, 5, 2**32 + 9, False)),
         "Encountered range is too large (4294967305).  Need to recompile for this."),
        (dict(REX_ARGS, band=[1e9, 5e9, 10e9, 20e9]), "Encountered range is too large (10000000000)."),
        (dict(REX_ARGS, eps_imag=(1e-4, 1e-2, float("inf"), True)), "eps_imag: n must be an integer"),
        (dict(REX_ARGS, iter=float("nan")), "iter must be an integer"),
        (dict(REX_ARGS, ord=1001), "Parameter 'ord' must be at most 1000 (1001)."),
    ]
    for kwargs, message in cases:
        with pytest.raises(ValueError) as e:
            slabfit.fit(f, s, **kwargs)
        assert message in str(e.value), kwargs


def test_file_names_with_a_nul_are_refused_not_cut(tmp_path):
    """A name cut at its NUL would read or write another file: here the
    example files themselves, and "o" beside the refused "o\0x"."""
    parm, data = os.path.join(REX, "rexolite.parm"), os.path.join(REX, "S21_re_im.txt")
    out = str(tmp_path / "o")
    for kwargs in (dict(parm_file=parm + "\0x", s21_file=data), dict(parm_file=parm, s21_file=data + "\0x"),
                   dict(parm_file=parm, s21_file=data, output=out + "\0x"),
                   dict(parm_file=parm, s21_file=data, table=out + "\0x")):
        with pytest.raises(ValueError, match="must not contain a NUL character"):
            slabfit.fit_file(**kwargs)
    with pytest.raises(ValueError, match="^output must not contain a NUL character$"):
        slabfit.fit(np.linspace(300000, 8.5e9, 601), load_s21(data), output=out + "\0x", **REX_ARGS)
    assert not os.path.exists(out)


@pytest.mark.parametrize("freq,s21,message", [
    (np.geomspace(1e9, 2e9, 11), np.ones(11), "uniform grid"),
    (np.linspace(1e9, 2e9, 11), np.ones(10), "must hold 11 values"),
    (np.linspace(1e9, 2e9, 11), np.ones((11, 1)), "one-dimensional"),
    (np.linspace(1e9, 2e9, 11), np.array(["a"] * 11), "must hold numbers"),
    (np.linspace(1e9, 2e9, 11), np.r_[np.ones(10), np.nan], r"s21\[10\] is not a finite number"),
    (np.array([1e9]), np.ones(1), "at least 2"),
])
def test_array_checks(freq, s21, message):
    with pytest.raises(ValueError, match=message):
        slabfit.fit(freq, s21, **dict(REX_ARGS, band=(1e9, 2e9, 3, False)))


def test_simulate_is_the_simulators_model(tmp_path):
    if not SLABSIM_BIN:
        pytest.skip("SLABSIM_BIN is not set")
    f = np.linspace(2e9, 18e9, 801)
    truth = np.loadtxt(os.path.join(PLATE, "plate_truth.eps"))
    eps = truth[:, 0] + 1j * truth[:, 1]
    S = slabfit.simulate(f, eps, d=0.01, D=0.3, spread=1, band=(2e9, 18e9, 5, False))
    r = subprocess.run([SLABSIM_BIN, os.path.join(PLATE, "plate.parm"), os.path.join(PLATE, "plate_truth.eps")],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    want = np.loadtxt(r.stdout.splitlines()).astype(np.float32)
    np.testing.assert_array_equal(S.real, want[:, 0])
    np.testing.assert_array_equal(S.imag, want[:, 1])


def test_a_simulated_material_fits_back_and_the_errors_are_kept():
    f = np.linspace(1e9, 5e9, 201)
    S = slabfit.simulate(f, 3.5 - 0.05j, d=0.02, spread=0)
    r = slabfit.fit(f, S, d=0.02, spread=0, eps_real=(3, 4, 11, False), eps_imag=(0.01, 0.09, 9, False),
                    band=(1e9, 5e9, 3, False), iter=1, keep_errors=True, backend="reference")
    assert np.all(np.abs(r.eps - (3.5 - 0.05j)) < 1e-6)
    assert r.rms < 1e-5
    assert len(r.searches) == 1 + 3 and r.searches[0]["iter"] == -1
    assert r.searches[0]["err"].shape == (99,) and r.searches[0]["best_idx"] == int(np.argmin(r.searches[0]["err"]))


def test_repeated_scans_are_the_programs_side_by_side_file(tmp_path):
    """A 2-D s21 (scans x frequencies) fits their mean with their scatter as
    the noise, as the program reads the same scans side by side in one
    file; one row is one scan."""
    f = np.linspace(1e9, 5e9, 201)
    S = slabfit.simulate(f, 3.5 - 0.05j, d=0.02, spread=0).astype(np.complex128)
    rng = np.random.default_rng(1)
    scans = S + 0.01 * (rng.standard_normal((3, f.size)) + 1j * rng.standard_normal((3, f.size)))
    # The values as the file holds them, so that both read the same numbers.
    cols = np.column_stack([c for row in scans for c in (row.real, row.imag)])
    np.savetxt(tmp_path / "s.txt", cols, fmt="%.9e")
    cols = np.loadtxt(tmp_path / "s.txt")
    scans = (cols[:, 0::2] + 1j * cols[:, 1::2]).T
    kw = dict(d=0.02, spread=0, eps_real=(3, 4, 101, False), eps_imag=(0.01, 0.09, 81, False),
              band=(1e9, 5e9, 3, False), iter=2)
    r = slabfit.fit(f, scans, table=tmp_path / "py.csv", **kw)
    one = slabfit.fit(f, scans.mean(axis=0), **kw)
    np.testing.assert_array_equal(r.eps, one.eps)
    assert not np.array_equal(r.eps_real_low, one.eps_real_low)
    # The scatter of three scans of noise 0.01 about their mean: 0.01 / sqrt(3).
    assert abs(r.interval_sigma / (0.01 / np.sqrt(3)) - 1) < 0.15
    np.testing.assert_array_equal(slabfit.fit(f, scans[:1], **kw).eps, slabfit.fit(f, scans[0], **kw).eps)
    with pytest.raises(ValueError, match="per scan"):
        slabfit.fit(f, scans[:, 1:], **kw)
    if not SLABFIT_BIN:
        pytest.skip("SLABFIT_BIN is not set")
    (tmp_path / "p.parm").write_text(
        "d 0.02\nspread 0\nord 10\neps_real 3 4 101 0\neps_imag 0.01 0.09 81 0\nband 1e9 5e9 3 0\n"
        "iter 2\nf 1e9 5e9 201\ntable 1\n")
    run = subprocess.run([SLABFIT_BIN, "p.parm", "s.txt"], cwd=tmp_path, capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert (tmp_path / "eps_r.csv").read_text() == (tmp_path / "py.csv").read_text()


def test_weighted_fit_is_the_programs_and_flat_weights_change_nothing(tmp_path):
    """sigma= weights the fit as "weights 1" with the side file does: the
    program's table to the byte; a flat sigma gives the unweighted values
    (weights of exactly 1), a sigma rising over the band moves the
    intervals; weights=True takes the scans' scatter; refusals."""
    f = np.linspace(1e9, 5e9, 201)
    S = slabfit.simulate(f, 3.5 - 0.05j, d=0.02, spread=0).astype(np.complex128)
    sigma = 0.002 + 0.02 * (f - f[0]) / (f[-1] - f[0])
    rng = np.random.default_rng(2)
    S = S + sigma * (rng.standard_normal(f.size) + 1j * rng.standard_normal(f.size))
    np.savetxt(tmp_path / "s.txt", np.column_stack([S.real, S.imag]), fmt="%.9e")
    cols = np.loadtxt(tmp_path / "s.txt")
    S = cols[:, 0] + 1j * cols[:, 1]
    kw = dict(d=0.02, spread=0, eps_real=(3, 4, 101, False), eps_imag=(0.01, 0.09, 81, False),
              band=(1e9, 5e9, 3, False), iter=2)
    plain = slabfit.fit(f, S, **kw)
    flat = slabfit.fit(f, S, sigma=np.full(f.size, 0.01), **kw)
    np.testing.assert_array_equal(flat.eps, plain.eps)
    w = slabfit.fit(f, S, sigma=sigma, table=tmp_path / "py.csv", **kw)
    assert np.all(np.abs(w.eps - (3.5 - 0.05j)) < 0.05)
    # The literal loop and the threaded search weigh alike, to the bit.
    for backend in ("reference", "fast"):
        b = slabfit.fit(f, S, sigma=sigma, backend=backend, **kw)
        np.testing.assert_array_equal(b.eps, w.eps)
        assert b.rms == w.rms
    # The noisy top of the band weighs less: the last node's interval widens.
    assert w.eps_real_high[-1] - w.eps_real_low[-1] > plain.eps_real_high[-1] - plain.eps_real_low[-1]
    for bad, msg in ((sigma[1:], "one value per frequency"), (-sigma, "positive")):
        with pytest.raises(ValueError, match=msg):
            slabfit.fit(f, S, sigma=bad, **kw)
    with pytest.raises(ValueError, match="needs the noise"):
        slabfit.fit(f, S, weights=True, **kw)
    scans = np.stack([S, S + 0.01 * rng.standard_normal(f.size), S - 0.01 * rng.standard_normal(f.size)])
    assert slabfit.fit(f, scans, weights=True, **kw).eps.shape == (3,)
    if not SLABFIT_BIN:
        pytest.skip("SLABFIT_BIN is not set")
    with open(tmp_path / "s.txt.sigma", "w") as fh:
        fh.write("# sigma\n" + "".join("%.17g\n" % v for v in sigma))
    (tmp_path / "p.parm").write_text(
        "d 0.02\nspread 0\nord 10\neps_real 3 4 101 0\neps_imag 0.01 0.09 81 0\nband 1e9 5e9 3 0\n"
        "iter 2\nf 1e9 5e9 201\ntable 1\nweights 1\n")
    run = subprocess.run([SLABFIT_BIN, "p.parm", "s.txt"], cwd=tmp_path, capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert (tmp_path / "eps_r.csv").read_text() == (tmp_path / "py.csv").read_text()
    # Noise correlated over 4 grid points: the program's side-file line and
    # sigma_correlation= widen the intervals alike, by about 2 (less the
    # half grid step that both add each side).
    with open(tmp_path / "s.txt.sigma", "w") as fh:
        fh.write("# sigma\n# correlation_points 4\n" + "".join("%.17g\n" % v for v in sigma))
    run = subprocess.run([SLABFIT_BIN, "p.parm", "s.txt"], cwd=tmp_path, capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    c4 = slabfit.fit(f, S, sigma=sigma, sigma_correlation=4, table=tmp_path / "py4.csv", **kw)
    assert (tmp_path / "eps_r.csv").read_text() == (tmp_path / "py4.csv").read_text()
    np.testing.assert_array_equal(c4.eps, w.eps)
    assert np.all(c4.eps_real_high - c4.eps_real_low > 1.3 * (w.eps_real_high - w.eps_real_low))


def test_read_thz_gives_the_traces_and_metadata(tmp_path):
    pydotthz = pytest.importorskip("pydotthz")
    t = np.arange(50) * 0.05
    with pydotthz.DotthzFile(tmp_path / "m.thz", "w") as fh:
        fh.create_group("Run")
        md = pydotthz.DotthzMetaData()
        md.instrument = "bench"
        md.add_field("thickness (mm)", 0.5)
        fh["Run"].set_metadata(md)
        fh["Run"]["Reference"] = np.array([t, np.sin(t)]).T
        fh["Run"]["Sample"] = np.array([t, np.cos(t)])
    for name in ("Sample", "Run/Sample"):
        tr = slabfit.read_thz(tmp_path / "m.thz", name)
        np.testing.assert_array_equal(tr.time_s, t * 1e-12)
        np.testing.assert_array_equal(tr.field, np.cos(t))
    tr = slabfit.read_thz(tmp_path / "m.thz", "Reference")
    np.testing.assert_array_equal(tr.field, np.sin(t))
    assert tr.measurement == "Run"
    assert tr.metadata["instrument"] == "bench" and tr.metadata["thickness (mm)"] == 0.5
    with pytest.raises(KeyError, match="no trace named 'Dark'"):
        slabfit.read_thz(tmp_path / "m.thz", "Dark")


def test_scale_fit_gives_back_a_flat_amplitude_error():
    f = np.linspace(1e9, 5e9, 201)
    S = slabfit.simulate(f, 3.5 - 0.05j, d=0.02, spread=0) * np.float32(1.06)
    kw = dict(d=0.02, spread=0, eps_real=(3, 4, 11, False), eps_imag=(0.01, 0.09, 9, False),
              band=(1e9, 5e9, 3, False), iter=2)
    on = slabfit.fit(f, S, scale_fit=True, **kw)
    off = slabfit.fit(f, S, **kw)
    assert abs(on.amplitude_scale - 1.06) < 1e-3
    assert np.all(np.abs(on.eps - (3.5 - 0.05j)) < 1e-6)
    assert off.amplitude_scale is None and off.rms > 10 * on.rms


def test_dataframe():
    pd = pytest.importorskip("pandas")
    f = np.linspace(1e9, 5e9, 201)
    S = slabfit.simulate(f, 3.5 - 0.05j, d=0.02, spread=0)
    r = slabfit.fit(f, S, d=0.02, spread=0, eps_real=(3, 4, 11, False), eps_imag=(0.01, 0.09, 9, False),
                    band=(1e9, 5e9, 3, False), iter=1)
    df = r.to_dataframe()
    # The columns of the program's result table "eps_r.csv"; a node without
    # a quality word has "" (not NaN), and "quality" does not shadow
    # DataFrame.flags.
    assert ",".join(df.columns) == ("frequency_hz,eps_real,eps_loss,tan_delta,eps_real_low,"
                                    "eps_real_high,eps_loss_low,eps_loss_high,quality,rms_percent") and len(df) == 3
    assert isinstance(df, pd.DataFrame)
    assert list(df["eps_loss_high"]) == list(r.eps_loss_high)
    assert list(df["quality"]) == ["", "", ""] and r.quality == [[], [], []] and r.flags is r.quality
    assert list(df["rms_percent"]) == list(r.rms_percent) and np.all(r.rms_percent < 1e-3)
    assert isinstance(df.flags, pd.Flags)


def test_a_misfit_is_told_without_any_file():
    """A fit from arrays writes no file, but a model that does not describe
    the data (here a thickness 40 % off) is in its words and its log, and
    the likely mistakes of its parameters too."""
    f = np.linspace(1e9, 5e9, 201)
    S = slabfit.simulate(f, 3.5 - 0.05j, d=0.02, spread=0) + 0.001
    kw = dict(spread=0, eps_real=(2, 8, 61, False), band=(1e9, 5e9, 3, False), iter=1)
    good = slabfit.fit(f, S, d=0.02, eps_imag=(0.01, 0.09, 9, False), **kw)
    assert "Warning" not in good.log and not any(good.quality)
    bad = slabfit.fit(f, S, d=0.012, eps_imag=(-0.09, 0.09, 19, False), **kw)
    assert "Warning: eps_imag holds losses as positive numbers; negative values are gain.\n" in bad.log
    assert "Warning: the model does not describe the data at " in bad.log
    assert any("misfit" in w for w in bad.quality) and np.all(bad.rms_percent > good.rms_percent)


def _write_thz_h(path):
    """H relative to the empty path of the THz example's slab (12 - 0.05j,
    500.3 um, 0.2-1.5 THz, 131 points), as slabconv --tds writes it."""
    f = np.linspace(0.2e12, 1.5e12, 131)
    d_true = 500.3e-6
    S = slabfit.simulate(f, 12 - 0.05j, d=d_true, spread=0, ord=5).astype(np.complex128)
    H = S * np.exp(2j * np.pi * f * d_true / 2.998e8)
    path.write_text("".join("%.9e %.9e\n" % (v.real, v.imag) for v in H))
    return f, S, H, d_true


def test_tables_read_with_pandas_and_no_options(tmp_path):
    """The program's "eps_r.csv" and "d_sweep.csv" of a sweep, read by
    pandas.read_csv as they are: one rectangle each, the thickness in every
    row of the table, the words where a node has them."""
    pd = pytest.importorskip("pandas")
    f, S, H, d_true = _write_thz_h(tmp_path / "h.txt")
    parm = tmp_path / "sweep.parm"
    # Losses from 0.1: the slab's 0.05 lies below the sweep (edge_loss).
    parm.write_text("spread 0\nord 5\neps_real 11.5 12.5 101 0\neps_imag 0.1 0.5 41 1\n"
                    "f 0.2e12 1.5e12 131\nband 0.2e12 1.5e12 4 0\niter 2\nair_ref 1\n"
                    "d_sweep 490e-6 510e-6 11\ntable 1\n")
    cli_run(tmp_path, parm, tmp_path / "h.txt")
    table = pd.read_csv(tmp_path / "eps_r.csv")
    assert list(table.columns[-5:]) == ["quality", "rms_percent", "thickness_m", "thickness_low_m",
                                        "thickness_high_m"]
    assert len(table) == 4 and table["thickness_m"].nunique() == 1
    assert all("edge_loss" in q for q in table["quality"])
    assert table["frequency_hz"].dtype.kind == "f" and table["rms_percent"].dtype.kind == "f"
    sweep = pd.read_csv(tmp_path / "d_sweep.csv")
    assert list(sweep.columns) == ["d_m", "rms_percent"] and len(sweep) == 11
    assert sweep["d_m"].dtype.kind == "f"


TS = os.path.join(ROOT, "examples", "touchstone")
SLABCONV_BIN = os.environ.get("SLABCONV_BIN")
FR4, AIR = os.path.join(TS, "FR4_d1_82_d2_81_delta_2.S2P"), os.path.join(TS, "AIR_d1_0_d2_0_delta_165.S2P")
TPU = os.path.join(TS, "TPU_d1_82_d2_81.6_delta_1.4.S2P")
FS, FS_THRU = os.path.join(TS, "freespace_sample.s2p"), os.path.join(TS, "freespace_thru.s2p")


def slabconv(tmp_path, args):
    """slabconv's pair file (as text) and "f" line."""
    if not SLABCONV_BIN:
        pytest.skip("SLABCONV_BIN is not set")
    r = subprocess.run([SLABCONV_BIN, *args, str(tmp_path / "pairs.txt")], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    return (tmp_path / "pairs.txt").read_text(), r.stdout.strip()


# The bundled real analyser exports (MA, Hz) and the synthetic free-space
# pair (dB, GHz): plain, thru-normalised with the reference shift, another
# parameter, resampled.
@pytest.mark.parametrize("sample,thru,kwargs,args", [
    (FR4, None, {}, [FR4]),
    (FR4, AIR, dict(thickness=0.002), ["--thru", AIR, "--thickness", "0.002", FR4]),
    (FR4, None, dict(param="S11", resample=777), ["--param", "S11", "--resample", "777", FR4]),
    (FR4, AIR, dict(thickness=0.002, param="s12", resample=3001),
     ["--param", "s12", "--thru", AIR, "--thickness", "0.002", "--resample", "3001", FR4]),
    (FS, FS_THRU, dict(thickness=0.005), ["--thru", FS_THRU, "--thickness", "0.005", FS]),
    (FS, None, {}, [FS]),
    (FR4, AIR, dict(thickness=0.002, cutoff=6.557e9), ["--thru", AIR, "--thickness", "0.002", "--cutoff", "6.557e9", FR4]),
    (TPU, AIR, dict(thickness=0.0014, cutoff=6.557e9, resample=801),
     ["--thru", AIR, "--thickness", "0.0014", "--cutoff", "6.557e9", "--resample", "801", TPU]),
    (FR4, AIR, dict(thickness=0.002, cutoff=0.0), ["--thru", AIR, "--thickness", "0.002", "--cutoff", "0", FR4]),
], ids=["fr4", "fr4-thru", "fr4-s11-resampled", "fr4-thru-s12-resampled", "freespace-thru", "freespace",
        "fr4-wr90", "tpu-wr90-resampled", "fr4-cutoff0"])
def test_from_network_is_slabconv(tmp_path, sample, thru, kwargs, args):
    skrf = pytest.importorskip("skrf")
    f, s = slabfit.from_network(skrf.Network(sample), skrf.Network(thru) if thru else None, **kwargs)
    pairs, f_line = slabconv(tmp_path, args)
    assert f.dtype == np.float64 and s.dtype == np.complex128
    assert "f %.12g %.12g %d" % (f[0], f[-1], f.size) == f_line
    assert "".join("%.9e %.9e\n" % (v.real, v.imag) for v in s) == pairs


# The reflection beside S21, as slabconv --reflection writes it: over the
# WR-90 section's 82 mm with a thru, both directions averaged, and moved with
# the offsets alone (no thru: S21 moved too).
@pytest.mark.parametrize("kwargs,args", [
    (dict(thru=AIR, thickness=0.002, cutoff=6.557e9, offset1=0.082),
     ["--thru", AIR, "--thickness", "0.002", "--cutoff", "6.557e9", "--offset1", "0.082"]),
    (dict(cutoff=6.557e9, offset1=0.082, offset2=0.081, average=True),
     ["--cutoff", "6.557e9", "--offset1", "0.082", "--offset2", "0.081", "--average"]),
    (dict(param="S12", offset2=0.081, resample=801), ["--param", "S12", "--offset2", "0.081", "--resample", "801"]),
    (dict(thru=AIR, thickness=0.002, cutoff=6.557e9, offset1=0.082, offset2=0.081, invariant=True, average=True),
     ["--thru", AIR, "--thickness", "0.002", "--cutoff", "6.557e9", "--offset1", "0.082", "--offset2", "0.081",
      "--invariant", "--average"]),
], ids=["wr90-thru", "wr90-both-directions", "s12-resampled", "wr90-invariant"])
def test_from_network_reflection_is_slabconv(tmp_path, kwargs, args):
    skrf = pytest.importorskip("skrf")
    kw = dict(kwargs)
    thru = skrf.Network(kw.pop("thru")) if "thru" in kw else None
    f, s, r = slabfit.from_network(skrf.Network(FR4), thru, reflection=True, **kw)
    pairs, f_line = slabconv(tmp_path, args + ["--reflection", str(tmp_path / "refl.txt"), FR4])
    assert "f %.12g %.12g %d" % (f[0], f[-1], f.size) == f_line
    assert "".join("%.9e %.9e\n" % (v.real, v.imag) for v in s) == pairs
    assert "".join("%.9e %.9e\n" % (v.real, v.imag) for v in r) == (tmp_path / "refl.txt").read_text()


def test_from_network_invariant_warns_of_offsets_far_off(tmp_path):
    # 8 mm off: the sign of the root is near the point where it goes wrong;
    # told as slabconv tells it, and not with the right offsets.
    skrf = pytest.importorskip("skrf")
    kw = dict(thickness=0.002, cutoff=6.557e9, reflection=True, invariant=True)
    with pytest.warns(UserWarning, match="the reflection's sign rests on the offsets"):
        slabfit.from_network(skrf.Network(FR4), skrf.Network(AIR), offset1=0.09, offset2=0.073, **kw)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        slabfit.from_network(skrf.Network(FR4), skrf.Network(AIR), offset1=0.082, offset2=0.081, **kw)


def test_from_network_refusals():
    skrf = pytest.importorskip("skrf")
    fr4, air = skrf.Network(FR4), skrf.Network(AIR)
    uneven = fr4.copy()
    uneven.frequency = skrf.Frequency.from_f(np.r_[fr4.f[:10], fr4.f[10] + 1e6, fr4.f[11:]], unit="Hz")
    zero = air.copy()
    zero.s[5, 1, 0] = 0
    one_port = fr4.s11
    cases = [
        (dict(sample=fr4, thru=air), "thru needs the sample thickness"),
        (dict(sample=fr4, thickness=0.002), "thickness is used with thru only"),
        (dict(sample=fr4, param="T21"), "Parameter 'T21' is not an S-parameter name"),
        (dict(sample=fr4, param="S31"), "The sample is a 2-port network: it has no S31."),
        (dict(sample=one_port), r"1-port network: it has no S21 \(use param='S11'\)"),
        (dict(sample=fr4, thru=air[:100], thickness=0.002), "not on the same frequency grid"),
        (dict(sample=fr4, thru=zero, thickness=0.002), "The thru is zero at 8213125000 Hz"),
        (dict(sample=uneven), "not evenly spaced: point 11 is at 8227250000 Hz.*Use resample=N"),
        (dict(sample=fr4, resample=1), "resample must be a number of points from 2"),
        (dict(sample=fr4, cutoff=6.557e9), "cutoff is used with thru only"),
        (dict(sample=fr4, reflection=True, param="S11"), "reflection goes with a transmission"),
        (dict(sample=fr4, offset1=0.01, param="S11"), "offset1, offset2 and average go with param S21 or S12"),
        (dict(sample=fr4, thru=air, thickness=0.002, offset1=0.01), "offset1 and offset2 move S21 only without"),
        (dict(sample=fr4, offset2=-1), r"offset2 must be a length in metres of 0 or more \(-1\)"),
        (dict(sample=fr4, reflection=True, invariant=True), "invariant needs thru and reflection"),
        (dict(sample=fr4, thru=air, thickness=0.002, reflection=True, invariant=True, offset1=0.08),
         "invariant needs both offset1 and offset2"),
        (dict(sample=fr4, thru=air, thickness=0.002, cutoff=-1), r"cutoff must be a frequency in Hz of 0 or more"),
        (dict(sample=fr4, thru=air, thickness=0.002, cutoff=8.3e9),
         "The sample has 8200000000 Hz, at or below the cut-off 8300000000 Hz: the empty guide does not propagate."),
    ]
    for kwargs, message in cases:
        with pytest.raises(ValueError, match=message):
            slabfit.from_network(**kwargs)
    # The uneven grid is taken once resampling is asked for.
    f, s = slabfit.from_network(uneven, resample=1601)
    assert np.allclose(np.diff(f), np.diff(f)[0])


def test_version_is_the_projects():
    import re
    text = open(os.path.join(ROOT, "CMakeLists.txt")).read()
    assert slabfit.__version__ == re.search(r"project\(slabfit VERSION ([0-9.]+)", text).group(1)


# --- Waveguide, coaxial air gaps, thickness sweep -------------------------

FC_WR90 = 6.557e9
WG_PARM = os.path.join(TS, "fr4_waveguide.parm")
# fr4_waveguide.parm as keyword arguments.
WG_ARGS = dict(d=0.002, cutoff=FC_WR90, ord=10, eps_real=(3, 7, 201, False),
               eps_imag=(0.01, 0.8, 80, False), band=(8.2e9, 12.4e9, 5, False), iter=3)


def test_waveguide_fit_is_the_programs(tmp_path):
    """The real WR-90 export of the README's walkthrough, converted with the
    guided reference shift and fitted with the TE10 model: the program's
    "eps_r.out" and "eps_r.csv" exactly, from the package's own conversion."""
    skrf = pytest.importorskip("skrf")
    pairs, f_line = slabconv(tmp_path, ["--thru", AIR, "--thickness", "0.002", "--cutoff", "6.557e9", FR4])
    cli = cli_run(tmp_path, WG_PARM, tmp_path / "pairs.txt")
    f, s = slabfit.from_network(skrf.Network(FR4), skrf.Network(AIR), thickness=0.002, cutoff=FC_WR90)
    # The measured data as the program reads the converted file.
    s = load_s21(io.StringIO("".join("%.9e %.9e\n" % (v.real, v.imag) for v in s)))
    r = slabfit.fit(np.linspace(8.2e9, 12.4e9, 1601), s, table=tmp_path / "py.csv", **WG_ARGS)
    assert eps_out_text(r.eps) == cli
    assert (tmp_path / "py.csv").read_text() == (tmp_path / "eps_r.csv").read_text()
    # The fit is the guide's: FR-4, not the TEM model's apparent 5.7 to 7.9.
    assert np.all((4.8 < r.eps_real) & (r.eps_real < 5.0)) and r.rms < 0.01
    # A guide has no spreading: an explicit one is refused, as is a band
    # reaching down to the cut-off.
    for kwargs, message in [(dict(spread=1), "A waveguide (cutoff) has no spreading: 'spread' must be 0."),
                            (dict(cutoff=8.2e9), "The fitted range (8.200000e+09 Hz) reaches down to the cut-off"),
                            (dict(cutoff=-1.0), "Parameter 'cutoff' must not be negative."),
                            (dict(cutoff=1e9, coax_gap=(1e-3, 1e-3, 2e-3, 2e-3)),
                             "A coaxial line (coax_gap) is TEM: 'cutoff' must be 0.")]:
        with pytest.raises(ValueError) as e:
            slabfit.fit(np.linspace(8.2e9, 12.4e9, 1601), s, **dict(WG_ARGS, **kwargs))
        assert message in str(e.value), kwargs


# A slab in WR-90 (TE10) and one in a coaxial line with air gaps: the
# simulator's spectrum of the same parameter file.
SIM_CASES = [
    ("waveguide", "d 0.002\ncutoff 6.557e9\n", dict(d=0.002, cutoff=6.557e9), (8.2e9, 12.4e9, 201)),
    ("waveguide-spread0", "d 0.002\ncutoff 6.557e9\nspread 0\n", dict(d=0.002, cutoff=6.557e9, spread=0),
     (7e9, 9e9, 101)),
    ("coax-gap", "d 0.00474\nspread 0\ncoax_gap 3.04e-3 3.1e-3 6.9e-3 7e-3\n",
     dict(d=0.00474, spread=0, coax_gap=(3.04e-3, 3.1e-3, 6.9e-3, 7e-3)), (1.2e9, 18.8e9, 221)),
]


@pytest.mark.parametrize("name,lines,kwargs,grid", SIM_CASES, ids=[c[0] for c in SIM_CASES])
def test_simulate_guide_and_gap_are_the_simulators(tmp_path, name, lines, kwargs, grid):
    if not SLABSIM_BIN:
        pytest.skip("SLABSIM_BIN is not set")
    eps = np.array([4.9 - 0.08j, 4.7 - 0.15j, 4.6 - 0.3j], dtype=np.complex64)
    band = (grid[0], grid[1], 3, False)
    (tmp_path / "p.parm").write_text(lines + "ord 10\neps_real 1 1 1 0\neps_imag 0 0 1 0\niter 1\n"
                                     "f %r %r %d\nband %r %r 3 0\n" % (float(grid[0]), float(grid[1]), grid[2],
                                                                        float(grid[0]), float(grid[1])))
    (tmp_path / "eps.txt").write_text(eps_out_text(eps))
    r = subprocess.run([SLABSIM_BIN, "p.parm", "eps.txt"], cwd=tmp_path, capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    want = np.loadtxt(r.stdout.splitlines()).astype(np.float32)
    S = slabfit.simulate(np.linspace(*grid), eps, band=band, **kwargs)
    np.testing.assert_array_equal(S.real, want[:, 0])
    np.testing.assert_array_equal(S.imag, want[:, 1])
    if "cutoff" in kwargs:
        # Not the TEM model's spectrum.
        assert np.max(np.abs(S - slabfit.simulate(np.linspace(*grid), eps, band=band, d=kwargs["d"],
                                                   spread=0))) > 0.1


def test_simulate_refuses_a_grid_below_cutoff():
    f = np.linspace(6e9, 12e9, 121)
    with pytest.raises(ValueError, match=r"The frequency grid \(6.000000e\+09 Hz\) reaches down to the cut-off"):
        slabfit.simulate(f, 4.0 - 0.1j, d=0.002, cutoff=6.557e9, band=(7e9, 12e9, 2, False))
    with pytest.raises(ValueError, match="needs diameters 0 < D1 <= D2 < D3 <= D4"):
        slabfit.simulate(f, 4.0 - 0.1j, d=0.002, spread=0, coax_gap=(2e-3, 1e-3, 3e-3, 4e-3))
    with pytest.raises(ValueError, match=r"coax_gap must be \(D1, D2, D3, D4\)"):
        slabfit.simulate(f, 4.0 - 0.1j, d=0.002, spread=0, coax_gap=(1e-3, 2e-3, 3e-3))


def test_thickness_sweep_with_air_reference_is_the_programs(tmp_path):
    """H relative to the empty path (the THz example's slab, 500.3 um) with
    the thickness from the data: the program's thickness line, "eps_r.out"
    and table (its thickness columns included), and the sweep."""
    f, S, H, d_true = _write_thz_h(tmp_path / "h.txt")
    parm = tmp_path / "sweep.parm"
    parm.write_text("spread 0\nord 5\neps_real 11.5 12.5 101 0\neps_imag 0.005 0.5 41 1\n"
                    "f 0.2e12 1.5e12 131\nband 0.2e12 1.5e12 4 0\niter 2\nair_ref 1\n"
                    "d_sweep 490e-6 510e-6 11\ntable 1\nlog 3\n")
    cli = cli_run(tmp_path, parm, tmp_path / "h.txt")
    cli_table = (tmp_path / "eps_r.csv").read_text()
    kwargs = dict(spread=0, ord=5, eps_real=(11.5, 12.5, 101, False), eps_imag=(0.005, 0.5, 41, True),
                  band=(0.2e12, 1.5e12, 4, False), iter=2, air_ref=True, d_sweep=(490e-6, 510e-6, 11))
    r = slabfit.fit(f, load_s21(tmp_path / "h.txt"), log=3, table=tmp_path / "py.csv", **kwargs)
    assert eps_out_text(r.eps) == cli
    assert (tmp_path / "py.csv").read_text() == cli_table
    assert cli_table.splitlines()[1].endswith(",%.9g,%.9g,%.9g" % (r.thickness, r.thickness_low, r.thickness_high))
    assert "Thickness: %.6g m (68 %% interval %.6g to %.6g m)\n" % (
        r.thickness, r.thickness_low, r.thickness_high) in r.log
    assert r.thickness_low <= r.thickness <= r.thickness_high and abs(r.thickness - d_true) < 1.5e-6
    assert r.sweep_d.shape == (11,) and len(r.sweep_rms) == 11
    assert r.sweep_rms[int(np.argmin(np.abs(r.sweep_d - r.thickness)))] == min(r.sweep_rms)
    # Without air_ref the data are taken as the slab's S21: another fit.
    r_s = slabfit.fit(f, load_s21(tmp_path / "h.txt"), **dict(kwargs, air_ref=False))
    assert r_s.rms > 10 * r.rms
    # And a fit without a sweep reports no thickness.
    assert slabfit.fit(f, S, d=d_true, **dict(kwargs, d_sweep=None, air_ref=False)).thickness is None
    with pytest.raises(ValueError, match="Sample thickness not set."):
        slabfit.fit(f, S, **dict(kwargs, d_sweep=None))
    with pytest.raises(ValueError, match=r"Parameter 'd_sweep' needs from 2 to 10000 thicknesses \(1\)."):
        slabfit.fit(f, S, **dict(kwargs, d_sweep=(490e-6, 510e-6, 1)))


# --- Threads ----------------------------------------------------------------

def _rex():
    return np.linspace(300000, 8.5e9, 601), load_s21(os.path.join(REX, "S21_re_im.txt"))


def _plate():
    return np.linspace(2e9, 18e9, 801), load_s21(os.path.join(PLATE, "plate_S21.txt"))


# Calls that differ in everything the core keeps for the whole process: the
# report level, the run record of fit_file, the thread count, refusals.
def _job(k):
    if k == 0:
        return slabfit.fit(*_rex(), log=3, threads=2, **REX_ARGS)
    if k == 1:
        return slabfit.fit(*_plate(), log=1, **PLATE_ARGS)
    if k == 2:
        return slabfit.fit_file(os.path.join(REX, "rexolite.parm"), os.path.join(REX, "S21_re_im.txt"))
    if k == 3:
        return slabfit.fit(*_rex(), log=0, coax_gap=REX_GAP, **REX_ARGS)
    if k == 4:
        f = np.linspace(2e9, 18e9, 801)
        return slabfit.simulate(f, np.loadtxt(os.path.join(PLATE, "plate_truth.eps")) @ [1, 1j], d=0.01, D=0.3,
                                band=(2e9, 18e9, 5, False))
    try:
        slabfit.fit(*_rex(), **dict(REX_ARGS, band=(1e9, 9e9, 5, False)))
    except ValueError as e:
        return str(e)
    return None


def _same(a, b):
    if isinstance(a, slabfit.Result):
        return (a.eps.tobytes() == b.eps.tobytes() and a.rms_iter == b.rms_iter and a.log == b.log
                and a.flags == b.flags and a.eps_loss_high.tobytes() == b.eps_loss_high.tobytes()
                and (a.eps_bulk is None) == (b.eps_bulk is None)
                and (a.eps_bulk is None or a.eps_bulk.tobytes() == b.eps_bulk.tobytes()))
    if isinstance(a, np.ndarray):
        return a.tobytes() == b.tobytes()
    return a == b


def test_calls_from_several_threads_give_the_serial_results():
    import concurrent.futures
    import threading

    jobs = [0, 1, 2, 3, 4, 5] * 2
    serial = {k: _job(k) for k in set(jobs)}
    assert "Band node 4 (8.999999e+09 Hz) lies outside" in serial[5]
    assert "Iter 1 Band" in serial[0].log or "RMS" in serial[0].log, serial[0].log
    start = threading.Barrier(len(jobs))

    def run(k):
        start.wait()
        return _job(k)

    with concurrent.futures.ThreadPoolExecutor(len(jobs)) as pool:
        results = list(pool.map(run, jobs))
    for k, r in zip(jobs, results):
        assert _same(r, serial[k]), k


def test_other_threads_run_while_a_fit_searches():
    """The searches let go of the interpreter lock: a thread counting while
    another fits advances all the time (with the lock held it could not run
    at all until the fit returned)."""
    import threading
    import time

    done = []
    # The exhaustive search: the pruned one ends too soon to count ticks.
    worker = threading.Thread(
        target=lambda: done.append(slabfit.fit(*_rex(), threads=1, prune=False, **REX_ARGS)))
    t0 = time.perf_counter()
    worker.start()
    ticks = 0
    while worker.is_alive():
        ticks += 1
        time.sleep(0.001)
    worker.join()
    elapsed = time.perf_counter() - t0
    assert done and len(done[0].eps) == 9
    # About one tick per millisecond of the fit (at least 0.3 s of it).
    assert elapsed > 0.3 and ticks > 0.1 * elapsed / 0.001, (ticks, elapsed)


# --- Failures by kind ------------------------------------------------------

# A candidate grid of 4.3e9 candidates: its error buffer (17 GB) cannot be
# had under a 4 GB address-space limit.
HUGE = dict(d=0.01, spread=0, ord=4, eps_real=(2, 4, 100000, False), eps_imag=(0.01, 0.1, 42949, True),
            band=(1e9, 2e9, 3, False), iter=1)
HUGE_PARM = "d 0.01\nspread 0\nord 4\neps_real 2 4 100000 0\neps_imag 0.01 0.1 42949 1\n" \
            "f 1e9 2e9 11\nband 1e9 2e9 3 0\niter 1\n"
CHILD = """
import json, sys, numpy as np, slabfit
kwargs = json.loads(sys.argv[1])
for k in ("eps_real", "eps_imag", "band"):
    kwargs[k] = tuple(kwargs[k])
try:
    slabfit.fit(np.linspace(1e9, 2e9, 11), np.full(11, 0.5 - 0.1j), **kwargs)
    print(json.dumps(["no error", ""]))
except Exception as e:
    print(json.dumps([type(e).__name__, str(e)]))
"""


def _limited():
    import resource
    resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))


@pytest.mark.parametrize("gpu,kind", [(False, "MemoryError"), (True, "RuntimeError")], ids=["cpu", "gpu"])
def test_out_of_memory_is_memory_error_and_a_gpu_failure_runtime_error(tmp_path, gpu, kind):
    """Under an address-space limit the CPU fit's error buffer cannot be
    had (MemoryError) and in GPU mode the device's (RuntimeError), each with
    the program's message under the same limit."""
    import json
    import sys

    if not SLABFIT_BIN:
        pytest.skip("SLABFIT_BIN is not set")
    if gpu and slabfit._slabfit.gpu_backend != "host emulation":
        pytest.skip("a real GPU runtime: its device memory is not the process's")
    (tmp_path / "p.parm").write_text(HUGE_PARM + "gpu %d\n" % gpu)
    (tmp_path / "s.txt").write_text("%.9e %.9e\n" % (0.5, -0.1) * 11)
    cli = subprocess.run([SLABFIT_BIN, "p.parm", "s.txt"], cwd=tmp_path, capture_output=True, text=True,
                         preexec_fn=_limited)
    assert cli.returncode == 1
    child = subprocess.run([sys.executable, "-c", CHILD, json.dumps(dict(HUGE, gpu=gpu))], capture_output=True,
                           text=True, preexec_fn=_limited)
    assert child.returncode == 0, child.stderr
    got = json.loads(child.stdout)
    assert got == [kind, cli.stderr.strip().splitlines()[-1]]
    assert got[1] == ("Failed to allocate err_gpu." if gpu else "Unable to allocate space for err_copy.")


def test_gpu_mode_runs_or_fails_with_runtime_error():
    """GPU mode on the module's GPU runtime: on the host emulation (the
    portable build) the CPU's result; on CUDA without a usable device a
    RuntimeError that says so, never a crash or a MemoryError."""
    f = np.linspace(1e9, 5e9, 201)
    S = slabfit.simulate(f, 3.5 - 0.05j, d=0.02, spread=0)
    kwargs = dict(d=0.02, spread=0, eps_real=(3, 4, 11, False), eps_imag=(0.01, 0.09, 9, False),
                  band=(1e9, 5e9, 3, False), iter=1)
    cpu = slabfit.fit(f, S, **kwargs)
    try:
        r = slabfit.fit(f, S, gpu=True, **kwargs)
    except RuntimeError as e:
        assert slabfit._slabfit.gpu_backend == "CUDA"
        assert str(e) == "No CUDA device is available."
        with pytest.raises(RuntimeError, match="^No CUDA device is available.$"):
            slabfit.fit(f, S, backend="gpu", **kwargs)
        return
    assert r.eps.tobytes() == cpu.eps.tobytes()


def test_an_output_that_cannot_be_written_is_os_error(tmp_path):
    f = np.linspace(1e9, 5e9, 201)
    S = slabfit.simulate(f, 3.5 - 0.05j, d=0.02, spread=0)
    kwargs = dict(d=0.02, spread=0, eps_real=(3, 4, 11, False), eps_imag=(0.01, 0.09, 9, False),
                  band=(1e9, 5e9, 3, False), iter=1)
    (tmp_path / "taken").mkdir()
    for where in (dict(output=tmp_path / "taken"), dict(table=tmp_path / "taken"),
                  dict(output=tmp_path / "no" / "eps_r.out")):
        with pytest.raises(OSError, match="^Unable to open eps output file '.*'.$"):
            slabfit.fit(f, S, **kwargs, **where)
    # Refused input stays ValueError, an unknown backend included.
    with pytest.raises(ValueError, match="^Unknown search backend 'nope'.$"):
        slabfit.fit(f, S, backend="nope", **kwargs)


# --- Stopping a fit --------------------------------------------------------

# 2000 x 400 candidates over 401 frequencies and 3 nodes: seconds of
# searching per iteration on every backend, so each run below lasts well
# beyond the signal (about 8 s on 8 cores for the fast backend, longer for
# the emulated GPU and the single-threaded reference); the exhaustive
# search, which the pruned one would cut to a fraction of a second.
LONG = dict(d=0.02, spread=0, eps_real=(2, 5, 2000, False), eps_imag=(0.001, 0.2, 400, True),
            band=(1e9, 5e9, 3, False), prune=False)


@pytest.mark.parametrize("backend,iters", [("fast", 10), ("reference", 1), ("gpu", 1)])
def test_ctrl_c_stops_a_long_fit_and_the_next_fit_is_a_fresh_one(tmp_path, backend, iters):
    """SIGINT while a fit searches raises KeyboardInterrupt at once, not when
    the fit would end; nothing is written, and the next fit is the bytes of
    a fit in a process that was never interrupted."""
    import signal
    import threading
    import time

    if backend == "gpu" and slabfit._slabfit.gpu_backend != "host emulation":
        pytest.skip("a real GPU runtime")
    f = np.linspace(1e9, 5e9, 401)
    S = slabfit.simulate(f, 3.5 - 0.05j, d=0.02, spread=0)
    small = dict(d=0.02, spread=0, eps_real=(3, 4, 11, False), eps_imag=(0.01, 0.09, 9, False),
                 band=(1e9, 5e9, 3, False), iter=2)
    fresh = slabfit.fit(f, S, backend=backend, **small)

    sent = []

    def interrupt():
        sent.append(time.perf_counter())
        os.kill(os.getpid(), signal.SIGINT)

    timer = threading.Timer(0.5, interrupt)
    timer.start()
    out = tmp_path / "eps_r.out"
    try:
        with pytest.raises(KeyboardInterrupt):
            slabfit.fit(f, S, backend=backend, output=out, table=tmp_path / "eps_r.csv", iter=iters,
                        **LONG)
        caught = time.perf_counter()
    finally:
        timer.cancel()
        timer.join()
    assert sent and caught - sent[0] < 1.0, caught - sent[0]
    assert not os.listdir(tmp_path)

    again = slabfit.fit(f, S, backend=backend, **small)
    assert _same(again, fresh)
    assert again.log == fresh.log


def test_prune_off_gives_the_same_fit():
    f = np.linspace(1e9, 5e9, 201)
    S = slabfit.simulate(f, 3.5 - 0.05j, d=0.02, spread=0)
    kw = dict(d=0.02, spread=0, eps_real=(3, 4, 101, False), eps_imag=(0.01, 0.09, 41, False),
              band=(1e9, 5e9, 3, False), iter=2)
    on = slabfit.fit(f, S, **kw)
    off = slabfit.fit(f, S, prune=False, **kw)
    assert np.array_equal(on.eps, off.eps) and on.rms_iter == off.rms_iter
    assert np.all(np.abs(on.eps - (3.5 - 0.05j)) < 1e-6)


def _slab_s21(f, eps, d, ord=10):
    """The TEM slab (no spreading) from the physics, independently of the
    core: face reflection (1 - n)/(1 + n), the direct pass and its echoes."""
    n = np.sqrt(eps)
    g = (1 - n) / (1 + n)
    t = np.exp(-2j * np.pi * f * n * d / 2.998e8)
    return (1 + g) * (1 - g) * t * sum((g * g * t * t) ** k for k in range(ord + 1))


def test_a_debye_model_fits_back_with_intervals_and_evaluates():
    f = np.linspace(1e9, 20e9, 241)
    truth = {"eps_inf": 2.5, "delta": 1.5, "tau": 30e-12}
    eps = truth["eps_inf"] + truth["delta"] / (1 + 2j * np.pi * f * truth["tau"])
    rng = np.random.default_rng(3)
    S = _slab_s21(f, eps, 0.01) + 1e-3 * (rng.standard_normal(f.size) + 1j * rng.standard_normal(f.size))
    r = slabfit.fit(f, S, d=0.01, spread=0, band=(1e9, 20e9, 9, False), model="debye",
                    model_eps_inf=(1.5, 4, 11, False), model_delta=(0, 3, 16, False),
                    model_tau=(1e-12, 1e-9, 21, True))
    assert r.model == "debye" and list(r.model_params) == ["eps_inf", "delta", "tau"]
    for k, v in truth.items():
        half = 0.5 * (r.model_high[k] - r.model_low[k])
        assert abs(r.model_params[k] - v) < 4 * half and half < 0.02 * v
    assert not any(r.quality)
    # The nodes are the model there, and the model evaluates anywhere.
    assert np.allclose(r.eps, slabfit.evaluate_model(r, r.node_freq.astype(float)), rtol=1e-6)
    fine = np.geomspace(1e6, 1e13, 50).reshape(5, 10)
    e = slabfit.evaluate_model("debye", fine, r.model_params)
    assert e.shape == (5, 10) and np.all(e.imag < 0)
    p = r.model_params
    assert np.allclose(e, p["eps_inf"] + p["delta"] / (1 + 2j * np.pi * fine * p["tau"]), rtol=1e-12)
    assert np.allclose(slabfit.evaluate_model("debye", fine, [p["eps_inf"], p["delta"], p["tau"]]), e)


def test_model_refusals():
    f = np.linspace(1e9, 20e9, 41)
    S = _slab_s21(f, 3.0 - 0.01j, 0.01)
    kw = dict(d=0.01, spread=0, band=(1e9, 20e9, 3, False), model="debye",
              model_eps_inf=(2, 4, 3, False), model_delta=(0, 1, 3, False))
    with pytest.raises(ValueError, match=r"^Parameter 'model_tau' not set\.$"):
        slabfit.fit(f, S, **kw)
    with pytest.raises(ValueError, match="must be positive in a passive material"):
        slabfit.fit(f, S, model_tau=(-1e-12, 1e-9, 3, False), **kw)
    with pytest.raises(TypeError, match="model_tua"):
        slabfit.fit(f, S, model_tua=(1e-12, 1e-9, 3, True), **kw)
    with pytest.raises(ValueError, match="Unknown model 'debey'"):
        slabfit.fit(f, S, **dict(kw, model="debey"), model_tau=(1e-12, 1e-9, 3, True))
    with pytest.raises(TypeError, match="eps_real"):
        slabfit.fit(f, S, d=0.01, band=(1e9, 20e9, 3, False))
    with pytest.raises(ValueError, match="takes the parameters eps_inf, delta, tau"):
        slabfit.evaluate_model("debye", f, {"eps_inf": 2})
    with pytest.raises(ValueError, match="holds no model"):
        slabfit.evaluate_model(slabfit.fit(f, S, d=0.01, spread=0, band=(1e9, 20e9, 3, False),
                                           eps_real=(2, 4, 5, False), eps_imag=(0, 0.1, 3, False),
                                           iter=1), f)


def test_fit_file_of_a_model_is_the_programs_model_csv(tmp_path):
    """A parameter file with a model, as the program runs it: the same
    parameters and intervals as its model.csv, the model named, and its eps
    evaluable anywhere."""
    ex = os.path.join(ROOT, "examples", "coax_holder")
    parm, data = os.path.join(ex, "lossy_4.74mm_cole_cole.parm"), os.path.join(ex, "S21_re_im_4.74mm.txt")
    r = slabfit.fit_file(parm, data)
    assert r.model == "cole_cole"
    assert list(r.model_params) == slabfit.model_parameters("cole_cole")
    if not SLABFIT_BIN:
        pytest.skip("SLABFIT_BIN is not set")
    subprocess.run([SLABFIT_BIN, parm, data], cwd=tmp_path, check=True, capture_output=True)
    rows = (tmp_path / "model.csv").read_text().splitlines()
    assert rows[0] == "parameter,value,low,high" and len(rows) == 5
    for line in rows[1:]:
        name, v, lo, hi = line.split(",")
        assert np.isclose(float(v), r.model_params[name], rtol=1e-8)
        assert np.isclose(float(lo), r.model_low[name], rtol=1e-8)
        assert np.isclose(float(hi), r.model_high[name], rtol=1e-8)
    e = slabfit.evaluate_model(r, r.node_freq.astype(float))
    assert np.allclose(e, r.eps, rtol=1e-6) and np.all(e.imag < 0)


# ---------------------------------------------------------------- mu and S11
COAX = os.path.join(ROOT, "examples", "coax_holder")
# The magnetic absorber's example on a coarse grid (fast), as keywords and
# as the parameter file the program reads.
MAG_ARGS = dict(d=0.002, spread=0, ord=10, eps_real=(15, 19, 9, False), eps_imag=(0, 3, 7, False),
                mu_real=(0.9, 2.0, 12, False), mu_imag=(0.2, 0.6, 5, False),
                band=(1.2e9, 18.8e9, 4, False), iter=1)
MAG_PARM = ("d 0.002\nspread 0\nord 10\nreflection s11.txt\neps_real 15 19 9 0\neps_imag 0 3 7 0\n"
            "mu_real 0.9 2.0 12 0\nmu_imag 0.2 0.6 5 0\nf 1200000000 18800000000 221\n"
            "band 1.2e9 18.8e9 4 0\niter 1\n")


def test_fit_with_s11_and_mu_is_the_programs(tmp_path):
    """s11= and the mu sweeps give the program's "eps_r.out" and "mu_r.out"
    (fit and fit_file alike), mu in the Result and beside output=."""
    if not SLABFIT_BIN:
        pytest.skip("SLABFIT_BIN is not set")
    f = np.linspace(1.2e9, 18.8e9, 221)
    s21 = load_s21(os.path.join(COAX, "S21_mean_2.00mm.txt"))
    s11 = load_s21(os.path.join(COAX, "S11_mean_2.00mm.txt"))
    (tmp_path / "p.parm").write_text(MAG_PARM)
    shutil.copy(os.path.join(COAX, "S21_mean_2.00mm.txt"), tmp_path / "s21.txt")
    shutil.copy(os.path.join(COAX, "S11_mean_2.00mm.txt"), tmp_path / "s11.txt")
    cli = subprocess.run([SLABFIT_BIN, "p.parm", "s21.txt"], cwd=tmp_path, capture_output=True, text=True)
    assert cli.returncode == 0, cli.stderr
    (tmp_path / "out").mkdir()
    r = slabfit.fit(f, s21, s11=s11, output=str(tmp_path / "out" / "eps.out"), **MAG_ARGS)
    assert r.mu.dtype == np.complex64 and r.mu.shape == (4,)
    assert eps_out_text(r.eps) == (tmp_path / "eps_r.out").read_text()
    assert eps_out_text(r.mu) == (tmp_path / "mu_r.out").read_text()
    assert (tmp_path / "out" / "mu_r.out").read_text() == (tmp_path / "mu_r.out").read_text()
    os.chdir(tmp_path)
    r_file = slabfit.fit_file("p.parm", "s21.txt")
    assert r_file.mu.tobytes() == r.mu.tobytes() and r_file.eps.tobytes() == r.eps.tobytes()
    # The permeability of a magnetic absorber: mu' falls from about 1.8.
    assert r.mu_real[0] > 1.6 and np.all(np.diff(r.mu_real) <= 0)
    assert np.all(r.mu_loss > 0) and np.array_equal(r.mu_loss, -r.mu.imag)
    # Without mu the Result has none.
    plain = slabfit.fit(f, s21, **REX_ARGS | dict(d=0.002, band=(1.2e9, 18.8e9, 3, False), iter=1,
                                                  eps_real=(10, 30, 21, False)))
    assert plain.mu is None and plain.mu_real is None
    # Its table view: the fit's values with eps's and mu's intervals.
    pytest.importorskip("pandas")
    assert "mu_real" not in plain.to_dataframe()
    df = r.to_dataframe()
    assert len(df) == 4 and list(df.columns[8:16]) == ["mu_real", "mu_loss", "mu_real_low", "mu_real_high",
                                                        "mu_loss_low", "mu_loss_high", "quality", "rms_percent"]
    np.testing.assert_array_equal(df["mu_real"], r.mu_real.astype(float))
    assert np.isfinite(df["eps_real_low"]).all() and np.isfinite(df["mu_real_low"]).all()
    assert (df["mu_real_low"] <= df["mu_real"]).all() and (df["mu_real"] <= df["mu_real_high"]).all()


def test_mu_columns_of_the_dataframe_come_before_the_quality():
    pytest.importorskip("pandas")
    r = slabfit.Result(node_freq=np.array([1e9, 2e9], dtype=np.float32),
                       eps=np.array([4 - 0.1j, 4 - 0.2j], dtype=np.complex64), rms_global=0.1, rms_iter=[],
                       eps_real_low=np.zeros(2), eps_real_high=np.zeros(2), eps_loss_low=np.zeros(2),
                       eps_loss_high=np.zeros(2), quality=[[], ["misfit"]], rms_percent=np.zeros(2),
                       mu=np.array([1.5 - 0.3j, 1.2 - 0.2j], dtype=np.complex64),
                       mu_real_low=np.array([1.4, 1.1]), mu_real_high=np.array([1.6, 1.3]),
                       mu_loss_low=np.array([0.2, 0.1]), mu_loss_high=np.array([0.4, 0.3]))
    df = r.to_dataframe()
    assert list(df.columns) == ["frequency_hz", "eps_real", "eps_loss", "tan_delta", "eps_real_low",
                                "eps_real_high", "eps_loss_low", "eps_loss_high", "mu_real", "mu_loss",
                                "mu_real_low", "mu_real_high", "mu_loss_low", "mu_loss_high", "quality",
                                "rms_percent"]
    np.testing.assert_allclose(df["mu_real"], [1.5, 1.2], rtol=1e-6)
    np.testing.assert_allclose(df["mu_loss"], [0.3, 0.2], rtol=1e-6)
    assert list(df["quality"]) == ["", "misfit"]


def test_a_magnetic_slab_made_from_its_physics_fits_back():
    """S11 and S21 of a slab of eps 9 - 0.5j, mu 2 - 0.4j written here from
    the closed sums of its paths (TEM): the global fit finds both on the
    grid's points."""
    f = np.linspace(2e9, 12e9, 101)
    eps, mu, d, c0 = 9 - 0.5j, 2 - 0.4j, 0.003, 2.998e8
    n, z = np.sqrt(eps) * np.sqrt(mu), np.sqrt(mu) / np.sqrt(eps)
    g = (z - 1) / (z + 1)
    t = np.exp(-2j * np.pi * f * n * d / c0)
    s21 = t * (1 - g * g) / (1 - g * g * t * t)
    s11 = g * (1 - t * t) / (1 - g * g * t * t)
    r = slabfit.fit(f, s21, s11=s11, d=d, spread=0, eps_real=(8, 10, 11, False), eps_imag=(0.1, 0.9, 9, False),
                    mu_real=(1.5, 2.5, 11, False), mu_imag=(0.2, 0.6, 5, False), band=(2e9, 12e9, 2, False),
                    iter=1)
    np.testing.assert_allclose(r.eps, [eps, eps], atol=1e-5)
    np.testing.assert_allclose(r.mu, [mu, mu], atol=1e-5)
    assert r.rms < 1e-3
    # simulate() gives the fit's model: the same slab's S21 and S11 to
    # float rounding (its series summed far enough to be the closed form),
    # and with mu = 1 the simulator's S21 to the bit.
    m21, m11 = slabfit.simulate(f, eps, mu=mu, d=d, spread=0, ord=200, reflection=True)
    assert m21.dtype == np.complex64 and m11.dtype == np.complex64
    np.testing.assert_allclose(m21, s21, atol=2e-6)
    np.testing.assert_allclose(m11, s11, atol=2e-6)
    plain = slabfit.simulate(f, 4 - 0.1j, d=d, spread=0)
    assert slabfit.simulate(f, 4 - 0.1j, d=d, spread=0, reflection=True)[0].tobytes() == plain.tobytes()
    assert slabfit.simulate(f, 4 - 0.1j, mu=1, d=d, spread=0).tobytes() == plain.tobytes()
    with pytest.raises(ValueError, match="mu must hold as many values as eps"):
        slabfit.simulate(f, 4 - 0.1j, mu=[1, 1], d=d, spread=0)


@pytest.mark.parametrize("kwargs,error,message", [
    (dict(mu_real=(0.9, 2, 12, False), mu_imag=(0.2, 0.6, 5, False)), ValueError,
     "Fitting mu needs the reflection data (reflection FILE)."),
    (dict(s11=np.ones(220)), ValueError, "s11 must hold 221 values, one per frequency (it holds 220)"),
    (dict(s11=np.full(221, np.nan)), ValueError, "s11[0] is not a finite number"),
])
def test_mu_and_s11_refusals(tmp_path, kwargs, error, message):
    os.chdir(tmp_path)
    f = np.linspace(1.2e9, 18.8e9, 221)
    args = dict(MAG_ARGS)
    for k in ("mu_real", "mu_imag"):
        args.pop(k)
    with pytest.raises(error) as e:
        slabfit.fit(f, np.ones(221) * 0.5, **(args | kwargs))
    assert message in str(e.value)
    assert not os.path.exists("t.csv")


def test_fit_many_refuses_one_s11_for_every_pixel():
    with pytest.raises(TypeError, match="does not take s11="):
        slabfit.fit_many(np.linspace(1e9, 2e9, 3), np.ones((2, 3)), s11=np.ones(3), **REX_ARGS)
