"""The Python package against the program: the same node values from numpy
arrays as from the program's files, the program's messages on refusals,
and the simulator's model.  SLABFIT_BIN and SLABSIM_BIN name the built
program and simulator (scripts/test-python.sh sets them)."""

import os
import shutil
import subprocess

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


# The bundled Rexolite run as it is, and with the thickness's uncertainty on
# an eps' sweep that stops below the material's value (every node flagged).
@pytest.mark.parametrize("d_sigma,eps_real", [(0.0, (2.3, 2.7, 401, False)), (2e-4, (2.3, 2.45, 151, False))])
def test_intervals_and_flags_are_the_programs_table(tmp_path, d_sigma, eps_real):
    """The Result's interval bounds and flags print as the program's
    "eps_r.csv" lines, digit for digit, and table= writes that very file."""
    parm, data = os.path.join(REX, "rexolite.parm"), os.path.join(REX, "S21_re_im.txt")
    text = open(parm).read().replace("eps_real 2.3 2.7 401 0", "eps_real %r %r %d 0" % eps_real[:3])
    text += "table 1\nd_sigma %r\n" % d_sigma
    (tmp_path / "rex.parm").write_text(text)
    cli_run(tmp_path, tmp_path / "rex.parm", data)
    cli_lines = (tmp_path / "eps_r.csv").read_text().splitlines()
    r = slabfit.fit(np.linspace(300000, 8.5e9, 601), load_s21(data), d_sigma=d_sigma,
                    table=tmp_path / "py.csv", **dict(REX_ARGS, eps_real=eps_real))
    assert (tmp_path / "py.csv").read_text().splitlines() == cli_lines
    cols = [r.node_freq.astype(float), r.eps_real.astype(float), r.eps_loss.astype(float), r.tan_delta,
            r.eps_real_low, r.eps_real_high, r.eps_loss_low, r.eps_loss_high]
    rows = [",".join(["%.9g" % c[k] for c in cols] + [";".join(r.flags[k])]) for k in range(len(r.eps))]
    assert rows == cli_lines[1:]
    assert np.all(r.eps_real_low < r.eps_real) and np.all(r.eps_real < r.eps_real_high)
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
    ]
    for kwargs, message in cases:
        with pytest.raises(ValueError) as e:
            slabfit.fit(f, s, **kwargs)
        assert message in str(e.value), kwargs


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
    # The columns of the program's result table "eps_r.csv".
    assert ",".join(df.columns) == ("frequency_hz,eps_real,eps_loss,tan_delta,eps_real_low,"
                                    "eps_real_high,eps_loss_low,eps_loss_high,flags") and len(df) == 3
    assert isinstance(df, pd.DataFrame)
    assert list(df["eps_loss_high"]) == list(r.eps_loss_high)
    assert list(df["flags"]) == [";".join(w) for w in r.flags]


TS = os.path.join(ROOT, "examples", "touchstone")
SLABCONV_BIN = os.environ.get("SLABCONV_BIN")
FR4, AIR = os.path.join(TS, "FR4_d1_82_d2_81_delta_2.S2P"), os.path.join(TS, "AIR_d1_0_d2_0_delta_165.S2P")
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
], ids=["fr4", "fr4-thru", "fr4-s11-resampled", "fr4-thru-s12-resampled", "freespace-thru", "freespace"])
def test_from_network_is_slabconv(tmp_path, sample, thru, kwargs, args):
    skrf = pytest.importorskip("skrf")
    f, s = slabfit.from_network(skrf.Network(sample), skrf.Network(thru) if thru else None, **kwargs)
    pairs, f_line = slabconv(tmp_path, args)
    assert f.dtype == np.float64 and s.dtype == np.complex128
    assert "f %.12g %.12g %d" % (f[0], f[-1], f.size) == f_line
    assert "".join("%.9e %.9e\n" % (v.real, v.imag) for v in s) == pairs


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
