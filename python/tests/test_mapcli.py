"""slabmap (the map of an HDF5 cube from the command line) and plot_map:
each pixel exactly the program's run of the parameter file on that pixel's
S21 file; the synthetic terahertz image of examples/maps, made by the trace
generator and slabconv, whose maps must show its step and its inclusion,
the same on a local Dask cluster as in local processes; the same image as
a ".thz" file of time traces, mapped to the bit as its text traces are."""

import os
import re
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import slabfit

xr = pytest.importorskip("xarray")
h5py = pytest.importorskip("h5py")
from slabfit import mapcli  # noqa: E402

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
EXAMPLE = os.path.join(ROOT, "examples", "maps")

F = np.linspace(2e9, 18e9, 201)
PARM = """# two plates side by side
d 0.01
D 0.3
spread 1
eps_real 2 6 401 0
eps_imag 0.01 0.3 61 1
f 2e9 18e9 201
band 2e9 18e9 3 0
iter 2
table 1
log 3
"""


@pytest.fixture(scope="module")
def cube(tmp_path_factory):
    """A 2 x 3 cube of two materials (complex /s21, named axes with
    coordinates), one pixel with a NaN, and its parameter file."""
    d = tmp_path_factory.mktemp("cube")
    rng = np.random.default_rng(3)
    S = np.empty((2, 3, F.size), dtype=np.complex128)
    for j, eps in enumerate((2.1 - 0.02j, 4.4 - 0.09j, 4.4 - 0.09j)):
        s = slabfit.simulate(F, eps, d=0.01, D=0.3, spread=1).astype(np.complex128)
        for i in range(2):
            S[i, j] = s + 0.002 * (rng.standard_normal(F.size) + 1j * rng.standard_normal(F.size))
    S[1, 2, 40] = np.nan
    with h5py.File(d / "cube.h5", "w") as fh:
        fh["freq_hz"] = F
        fh["s21"] = S
        fh["s21"].attrs["dims"] = "row col"
        fh["col"] = [0.0, 2e-3, 4e-3]
    (d / "p.parm").write_text(PARM)
    return d, S


def slabmap(*args, cwd=None):
    """slabmap in a process of its own, as a user runs it."""
    return subprocess.run([sys.executable, "-m", "slabfit.mapcli", "--no-progress", *map(str, args)],
                          capture_output=True, text=True, cwd=cwd)


def test_every_pixel_is_the_programs_run_of_the_parameter_file(cube, tmp_path):
    d, S = cube
    r = slabmap("--workers", 2, d / "p.parm", d / "cube.h5", tmp_path / "map.nc")
    assert r.returncode == 0, r.stderr
    assert "1 of 6 pixels failed (flag 'failed', NaN values); the first, at (1, 2): " \
           "ValueError: s21[40] is not a finite number" in r.stderr
    assert os.listdir(tmp_path) == ["map.nc"]  # no eps_r.csv for "table 1", no parts left
    with xr.open_dataset(tmp_path / "map.nc") as ds:
        ds.load()
    assert ds.sizes == {"row": 2, "col": 3, "node": 3}
    assert list(ds.col.values) == [0.0, 2e-3, 4e-3] and ds.col.attrs["units"] == "m"
    assert (ds.flags.isel(row=1, col=2) == slabfit.maps.FAILED).all()
    for i, j in [(0, 0), (1, 0), (0, 1), (1, 1), (0, 2)]:
        pixel = tmp_path / f"s21_{i}{j}.txt"
        pixel.write_text("".join(f"{float(v.real)!r} {float(v.imag)!r}\n" for v in S[i, j]))
        want = slabfit.fit_file(d / "p.parm", pixel)
        got = ds.isel(row=i, col=j)
        assert got.eps_real.values.tobytes() == want.eps_real.tobytes(), (i, j)
        assert got.eps_loss.values.tobytes() == want.eps_loss.tobytes(), (i, j)
        assert got.eps_real_low.values.tobytes() == want.eps_real_low.tobytes(), (i, j)
        assert float(got.rms) == 100.0 * want.rms
    # The same command again finds the map done.
    again = slabmap(d / "p.parm", d / "cube.h5", tmp_path / "map.nc")
    assert again.returncode == 0 and "failed" not in again.stderr, again.stderr


def write_cube(path, **datasets):
    with h5py.File(path, "w") as fh:
        for k, v in datasets.items():
            fh[k] = v


@pytest.mark.parametrize("case,message", [
    ("no_cube", r"Cannot read the cube '.*missing.h5'"),
    ("no_s21", r"'.*bad.h5' has no dataset '/s21'"),
    ("short_s21", r"'/s21' must hold 201 values per pixel along its last axis.*\(2, 200\)"),
    ("real_s21", r"'/s21' must be complex, or real with a last axis of \(re, im\)"),
    ("dims", r"'/s21' has 1 pixel axes, its attribute dims names 2 \(y x\)"),
    ("other_grid", r"The parameter file '.*p.parm' has the grid \"f 2e9 18e9 201\"; the spectra "
                   r"have 201 frequencies from 1000000000 to 1.7e\+10 Hz"),
    ("thz", r"'.*image.thz' holds no measurement with the traces 'Reference' and 'Sample': no pixels"),
    ("parm", r"slabmap: .*p.parm: Number of iterations not set\."),
])
def test_bad_input_is_refused_with_its_reason(cube, tmp_path, case, message):
    d, S = cube
    parm, path = d / "p.parm", tmp_path / "bad.h5"
    if case == "no_cube":
        path = tmp_path / "missing.h5"
    elif case == "no_s21":
        write_cube(path, freq_hz=F)
    elif case == "short_s21":
        write_cube(path, freq_hz=F, s21=S[0, :2, :200])
    elif case == "real_s21":
        write_cube(path, freq_hz=F, s21=S[0].real)
    elif case == "dims":
        write_cube(path, freq_hz=F, s21=S[0])
        with h5py.File(path, "a") as fh:
            fh["s21"].attrs["dims"] = "y x"
    elif case == "other_grid":
        write_cube(path, freq_hz=F - 1e9, s21=S[0])
    elif case == "thz":
        path = tmp_path / "image.thz"
        write_cube(path, freq_hz=F, s21=S[0])
    elif case == "parm":
        write_cube(path, freq_hz=F, s21=S[0])
        parm = tmp_path / "p.parm"
        parm.write_text(PARM.replace("iter 2", "iter 0"))
    r = slabmap(parm, path, tmp_path / "map.nc")
    assert r.returncode == 1, r.stderr
    assert r.stderr.startswith("slabmap: ") and r.stderr.count("\n") == 1, r.stderr
    assert re.search(message, r.stderr), r.stderr
    assert not (tmp_path / "map.nc").exists() and not (tmp_path / "map.nc.parts").exists()


def test_a_real_cube_with_re_im_last_reads_as_the_complex_one(cube, tmp_path):
    d, S = cube
    write_cube(tmp_path / "c.h5", freq_hz=F, s21=np.stack([S.real, S.imag], axis=-1))
    got = mapcli.read_cube(str(tmp_path / "c.h5"))
    want = mapcli.read_cube(str(d / "cube.h5"))
    assert got.dims == ("y", "x", "freq") and want.dims == ("row", "col", "freq")
    assert got.values.tobytes() == want.values.tobytes()


# The synthetic THz image at 8 x 8 pixels (the example's layout and
# physics), generated once.
@pytest.fixture(scope="module")
def thz(tmp_path_factory):
    if not os.environ.get("SLABCONV_BIN"):
        pytest.skip("SLABCONV_BIN (the converter) is not set")
    d = tmp_path_factory.mktemp("thz")
    g = subprocess.run([sys.executable, os.path.join(EXAMPLE, "make_cube.py"), "--size", "8",
                        "--jobs", "4", str(d / "cube.h5")], capture_output=True, text=True)
    assert g.returncode == 0, g.stderr
    r = slabmap("--workers", 4, os.path.join(EXAMPLE, "map.parm"), d / "cube.h5", d / "map.nc")
    assert r.returncode == 0, r.stderr
    with xr.open_dataset(d / "map.nc") as ds:
        ds.load()
    with h5py.File(d / "cube.h5") as fh:
        truth = {k: fh[f"truth/{k}"][()] for k in ("thickness", "eps_real", "eps_loss")}
    return d, ds, truth


def test_the_thz_image_maps_show_the_step_and_the_inclusion(thz):
    _, ds, truth = thz
    assert not ds.flags.any(), "a pixel is flagged"
    # Both regions are there, and every pixel gives its own material back.
    assert set(np.unique(truth["thickness"])) == {500e-6, 560e-6}
    assert set(np.unique(truth["eps_real"])) == {4.0, 5.0}
    np.testing.assert_allclose(ds.thickness.values, truth["thickness"], atol=1e-7)
    per_node = (8, 8, ds.sizes["node"])
    np.testing.assert_allclose(ds.eps_real.values, np.broadcast_to(truth["eps_real"][..., None],
                                                                   per_node), atol=0.02)
    np.testing.assert_allclose(ds.eps_loss.values, np.broadcast_to(truth["eps_loss"][..., None],
                                                                   per_node), rtol=0.3)
    # The 68 % interval of the thickness holds the truth.
    assert (ds.thickness_low.values <= truth["thickness"]).all()
    assert (ds.thickness_high.values >= truth["thickness"]).all()


def test_a_dask_scheduler_gives_the_local_map(thz, tmp_path):
    distributed = pytest.importorskip("dask.distributed")
    d, ds, _ = thz
    with distributed.LocalCluster(n_workers=3, threads_per_worker=1, processes=True,
                                  dashboard_address=None, host="127.0.0.1") as c:
        r = slabmap("--scheduler", c.scheduler_address, os.path.join(EXAMPLE, "map.parm"),
                    d / "cube.h5", tmp_path / "map.nc")
    assert r.returncode == 0, r.stderr
    with xr.open_dataset(tmp_path / "map.nc") as got:
        xr.testing.assert_identical(got.load(), ds)


def test_an_unreachable_scheduler_is_an_error(cube, tmp_path):
    d, _ = cube
    r = slabmap("--scheduler", "tcp://127.0.0.1:9", "--timeout", 1, d / "p.parm", d / "cube.h5",
                tmp_path / "map.nc")
    assert r.returncode == 1 and "Cannot reach the Dask scheduler 'tcp://127.0.0.1:9'" in r.stderr


def test_the_map_figure_shows_the_regions_and_masks_flagged_pixels(thz):
    matplotlib = pytest.importorskip("matplotlib")
    _, ds, truth = thz
    flagged = ds.copy(deep=True)
    flagged["flags"][0, 0, 1] = slabfit.maps.FLAG_BITS["misfit"]
    flagged["flags"][0, 1, 2] = slabfit.maps.FLAG_BITS["edge_loss"]
    # At a node: that node's values and flags alone; the thickness (the
    # whole spectrum's) is masked where any node is flagged.
    node1 = float(ds.node_freq[1])
    fig = slabfit.plot_map(flagged, freq_hz=node1, mask=("misfit", "edge_loss"))
    assert isinstance(fig, matplotlib.figure.Figure)
    panels = [ax for ax in fig.axes if ax.get_title()]
    assert [ax.get_title() for ax in panels] == ["eps' at 600 GHz", "eps'' at 600 GHz",
                                                 "thickness (um)"]
    assert "8 x 8 pixels, 1 masked (grey: failed, misfit, edge_loss)" in fig._suptitle.get_text()
    real = panels[0].collections[0].get_array()
    thick = panels[2].collections[0].get_array()
    assert real.mask[0, 0] and real.mask.sum() == 1
    assert thick.mask[0, 0] and thick.mask[0, 1] and thick.mask.sum() == 2
    np.testing.assert_allclose(real.data[~real.mask], ds.eps_real.values[..., 1][~real.mask])
    np.testing.assert_allclose(thick[~thick.mask], truth["thickness"][~thick.mask] * 1e6,
                               atol=0.1)
    # Between nodes: the model's linear blend of the two.
    fig = slabfit.plot_map(ds, freq_hz=0.5e12)
    blend = fig.axes[0].collections[0].get_array()
    want = ds.eps_real.values[..., 0] / 3 + ds.eps_real.values[..., 1] * 2 / 3
    np.testing.assert_allclose(blend, want, rtol=1e-6)
    with pytest.raises(ValueError, match=r"outside the band nodes \(3e\+11 to 1\.2e\+12 Hz\)"):
        slabfit.plot_map(ds, freq_hz=2e12)
    with pytest.raises(ValueError, match="mask takes the flag words"):
        slabfit.plot_map(ds, mask=("misfits",))


def test_ctrl_c_keeps_the_finished_pixels_and_the_same_command_resumes(thz, tmp_path):
    d, ds, _ = thz
    out = tmp_path / "map.nc"
    cmd = [sys.executable, "-m", "slabfit.mapcli", "--no-progress", "--workers", "4",
           os.path.join(EXAMPLE, "map.parm"), str(d / "cube.h5"), str(out)]
    p = subprocess.Popen(cmd, stderr=subprocess.PIPE, text=True)
    parts = tmp_path / "map.nc.parts"
    deadline = time.monotonic() + 60
    while not list(parts.glob("chunk-*.npz")) and time.monotonic() < deadline and p.poll() is None:
        time.sleep(0.01)
    p.send_signal(signal.SIGINT)
    err = p.communicate(timeout=60)[1]
    assert p.returncode == 130, err
    assert err.endswith(f"slabmap: stopped; the pixels finished are kept in '{out}.parts'\n"), err
    assert not out.exists()
    kept = len(list(parts.glob("chunk-*.npz")))
    assert 1 <= kept < 16  # 64 pixels in chunks of 4: stopped on the way
    r = slabmap("--workers", 4, os.path.join(EXAMPLE, "map.parm"), d / "cube.h5", out)
    assert r.returncode == 0, r.stderr
    assert not parts.exists()
    with xr.open_dataset(out) as got:
        xr.testing.assert_identical(got.load(), ds)


# The ".thz" image: a 3 x 3 image of the example's regions (the plate, the
# step and the inclusion), its traces in one .thz file written through the
# format's own package, and the same traces converted as text files by
# slabconv --tds into the cube (the text route).
@pytest.fixture(scope="module")
def thz_image(tmp_path_factory):
    if not os.environ.get("SLABCONV_BIN"):
        pytest.skip("SLABCONV_BIN (the converter) is not set")
    pytest.importorskip("pydotthz")
    d = tmp_path_factory.mktemp("thz_image")
    g = subprocess.run([sys.executable, os.path.join(EXAMPLE, "make_cube.py"), "--size", "3",
                        "--jobs", "4", "--thz", str(d / "image.thz"), str(d / "cube.h5")],
                       capture_output=True, text=True)
    assert g.returncode == 0, g.stderr
    return d


def test_a_thz_image_maps_each_pixel_as_the_text_route_and_slabfit(thz_image, tmp_path):
    d = thz_image
    parm = os.path.join(EXAMPLE, "map.parm")
    # The conversion: every pixel's H to the bit, placed by its x/y fields.
    got = mapcli.read_thz_image(str(d / "image.thz"), parm, jobs=4)
    text = mapcli.read_cube(str(d / "cube.h5"))
    assert got.dims == ("y", "x", "freq")
    assert got.values.tobytes() == text.values.tobytes()
    assert got.freq.values.tobytes() == text.freq.values.tobytes()
    np.testing.assert_allclose(got.x.values, text.x.values, rtol=1e-12)
    np.testing.assert_allclose(got.y.values, text.y.values, rtol=1e-12)
    r = slabmap("--workers", 4, parm, d / "image.thz", tmp_path / "map.nc")
    assert r.returncode == 0, r.stderr
    assert r.stderr == f"slabmap: 9 pixels: '{tmp_path / 'map.nc'}'\n"
    with xr.open_dataset(tmp_path / "map.nc") as ds:
        ds.load()
    with h5py.File(d / "cube.h5") as fh:
        truth = fh["truth/thickness"][()], fh["truth/eps_real"][()]
    assert set(truth[0].ravel()) == {500e-6, 560e-6} and set(truth[1].ravel()) == {4.0, 5.0}
    # Each pixel: slabfit's run of the parameter file on its pair file.
    for i in range(3):
        for j in range(3):
            pixel = tmp_path / f"h_{i}{j}.txt"
            pixel.write_text("".join(f"{float(v.real)!r} {float(v.imag)!r}\n"
                                     for v in text.values[i, j]))
            want = slabfit.fit_file(parm, pixel)
            px = ds.isel(y=i, x=j)
            assert px.eps_real.values.tobytes() == want.eps_real.tobytes(), (i, j)
            assert px.eps_loss.values.tobytes() == want.eps_loss.tobytes(), (i, j)
            assert float(px.thickness) == want.thickness, (i, j)
            assert float(px.rms) == 100.0 * want.rms, (i, j)
            assert float(px.thickness) == pytest.approx(truth[0][i, j], abs=1e-7), (i, j)
            assert px.eps_real.values == pytest.approx(truth[1][i, j], abs=0.02), (i, j)


def test_a_thz_image_without_places_or_with_one_reference(thz_image, tmp_path):
    import shutil

    d = thz_image
    parm = os.path.join(EXAMPLE, "map.parm")
    text = mapcli.read_cube(str(d / "cube.h5")).values.reshape(9, -1)
    # Without the x/y fields: one axis of the measurements, in the file's order.
    shutil.copy(d / "image.thz", tmp_path / "line.thz")
    with h5py.File(tmp_path / "line.thz", "a") as fh:
        for g in fh.values():
            del g.attrs["md3"], g.attrs["md4"]
    got = mapcli.read_thz_image(str(tmp_path / "line.thz"), parm, jobs=4)
    assert got.dims == ("measurement", "freq")
    assert list(got.measurement.values) == [f"Pixel {k}" for k in range(1, 10)]
    assert got.values.tobytes() == text.tobytes()
    # One reference for every pixel: its measurement is no pixel.
    shutil.copy(d / "image.thz", tmp_path / "shared.thz")
    with h5py.File(tmp_path / "shared.thz", "a") as fh:
        fh.copy(fh["Pixel 1"], "Empty")
        del fh["Empty"].attrs["md3"], fh["Empty"].attrs["md4"]
    got = mapcli.read_thz_image(str(tmp_path / "shared.thz"), parm, reference="Empty/Reference",
                                jobs=4)
    assert got.shape == (3, 3, text.shape[1])
    assert got.values[0, 0].tobytes() == text[0].tobytes()
    assert got.values[0, 1].tobytes() != text[1].tobytes()  # its own reference not used
    # The image's options belong to an image.
    r = slabmap("--reference", "R", parm, d / "cube.h5", tmp_path / "map.nc")
    assert r.returncode == 2 and "--reference is an option of a \".thz\" image" in r.stderr


def _write_thz(path, pixels):
    """A small .thz file through the format's package: {measurement:
    ({trace: (n, 2) array}, {user field: value})}."""
    from pydotthz import DotthzFile, DotthzMetaData

    with DotthzFile(path, "w") as fh:
        for name, (traces, fields) in pixels.items():
            fh.create_group(name)
            md = DotthzMetaData()
            for k, v in fields.items():
                md.add_field(k, v)
            fh[name].set_metadata(md)
            for k, v in traces.items():
                fh[name][k] = v


@pytest.mark.parametrize("case,message", [
    ("missing_trace", r"'.*bad.thz': the measurement 'P2' holds no trace 'Sample' "
                      r"\(its traces: 'Reference'\)"),
    ("no_place", r"the measurement 'P2' has no place \(user fields \"x \(mm\)\" and \"y \(mm\)\"\)"),
    ("same_place", r"the measurements 'P1' and 'P2' are both at x = 0 mm, y = 0 mm"),
    ("hole", r"no measurement at x = 0.5 mm, y = 0.5 mm \(the places make a grid of 2 x 2, the "
             r"file holds 3 pixels\)"),
    ("no_reference", r"'.*bad.thz' holds no trace 'Empty/Reference' \(the reference of every pixel\)"),
    ("refused_trace", r"'.*bad.thz', measurement 'P2': The times of the trace do not rise at "
                      r"point 3 of 'P2/Sample'"),
    ("sample_path", r"--sample names the trace in each measurement, without a measurement "
                    r"\('P1/Sample'\)"),
    ("band", r"'.*bad.thz', measurement 'P1': --fmax must lie above --fmin\.$"),
])
def test_a_malformed_thz_image_is_refused_with_its_reason(tmp_path, case, message):
    if not os.environ.get("SLABCONV_BIN"):
        pytest.skip("SLABCONV_BIN (the converter) is not set")
    pytest.importorskip("pydotthz")
    t = np.arange(256) * 0.05
    good = np.array([t, np.exp(-((t - 4.0) / 0.3) ** 2)]).T
    falls = good.copy()
    falls[2, 0] = falls[0, 0]
    pair = {"Reference": good, "Sample": good}
    pixels = {"P1": (pair, {"x (mm)": 0.0, "y (mm)": 0.0}),
              "P2": (pair, {"x (mm)": 0.5, "y (mm)": 0.0})}
    opts = []
    if case == "missing_trace":
        pixels["P2"] = ({"Reference": good}, pixels["P2"][1])
    elif case == "no_place":
        pixels["P2"] = (pair, {})
    elif case == "same_place":
        pixels["P2"] = (pair, {"x (mm)": 0.0, "y (mm)": 0.0})
    elif case == "hole":
        pixels["P3"] = (pair, {"x (mm)": 0.0, "y (mm)": 0.5})
    elif case == "no_reference":
        opts = ["--reference", "Empty/Reference"]
    elif case == "sample_path":
        opts = ["--sample", "P1/Sample"]
    elif case == "band":
        opts = ["--fmin", "1e12", "--fmax", "0.5e12"]
    elif case == "refused_trace":
        pixels["P2"] = ({"Reference": good, "Sample": falls}, pixels["P2"][1])
    _write_thz(tmp_path / "bad.thz", pixels)
    r = slabmap(*opts, os.path.join(EXAMPLE, "map.parm"), tmp_path / "bad.thz", tmp_path / "map.nc")
    assert r.returncode == 1, r.stderr
    assert r.stderr.startswith("slabmap: ") and r.stderr.count("\n") == 1, r.stderr
    assert re.search(message, r.stderr), r.stderr
    assert not (tmp_path / "map.nc").exists() and not (tmp_path / "map.nc.parts").exists()
