"""fit_many: an image of spectra fitted pixel by pixel, locally in worker
processes and on a Dask cluster, against the same fits one by one."""

import os
import shutil
import signal
import threading
import time
import warnings

import numpy as np
import pytest

import slabfit

xr = pytest.importorskip("xarray")
pytest.importorskip("tqdm")

F = np.linspace(2e9, 18e9, 201)
KW = dict(d=0.01, D=0.3, spread=1, eps_real=(2, 6, 401, False), eps_imag=(0.01, 0.3, 61, True),
          band=(2e9, 18e9, 3, False), iter=2)
# Two materials side by side: a PTFE-like and an FR-4-like plate.
MATERIALS = (2.1 - 0.02j, 4.4 - 0.09j)
NAN_PIXEL = (2, 1)


def image():
    """A 3 x 4 image: the left half one material, the right half the other,
    each pixel with its own noise; one pixel's spectrum holds a NaN."""
    rng = np.random.default_rng(7)
    S = np.empty((3, 4, F.size), dtype=np.complex128)
    for i in range(3):
        for j in range(4):
            s = slabfit.simulate(F, MATERIALS[j // 2], d=0.01, D=0.3, spread=1).astype(np.complex128)
            S[i, j] = s + 0.002 * (rng.standard_normal(F.size) + 1j * rng.standard_normal(F.size))
    S[NAN_PIXEL][17] = np.nan
    return xr.DataArray(S, dims=("y", "x", "freq"),
                        coords={"y": [0.0, 1e-3, 2e-3], "x": [0.0, 1e-3, 2e-3, 3e-3], "freq": F},
                        attrs={"sample": "two plates"})


@pytest.fixture(scope="module")
def local():
    S = image()
    with pytest.warns(RuntimeWarning, match=r"1 of 12 pixels failed .* at \(2, 1\): "
                                             r"ValueError: s21\[17\] is not a finite number"):
        ds = slabfit.fit_many(F, S, workers=3, progress=False, **KW)
    return S, ds


def bits(words):
    return sum(slabfit.maps.FLAG_BITS[w] for w in words)


def test_every_pixel_is_its_own_fit_bit_for_bit(local):
    S, ds = local
    assert ds.sizes == {"y": 3, "x": 4, "node": 3}
    assert list(ds.x.values) == list(S.x.values) and ds.attrs["sample"] == "two plates"
    assert "thickness" not in ds
    for i in range(3):
        for j in range(4):
            px = ds.isel(y=i, x=j)
            if (i, j) == NAN_PIXEL:
                assert (px.flags.values == slabfit.maps.FAILED).all()
                assert np.isnan(px.eps_real.values).all() and np.isnan(px.rms.values)
                continue
            r = slabfit.fit(F, S.values[i, j], **KW)
            np.testing.assert_array_equal(ds.node_freq.values, r.node_freq)
            for name in ("eps_real", "eps_loss", "eps_real_low", "eps_real_high",
                         "eps_loss_low", "eps_loss_high"):
                got = px[name].values
                assert got.dtype == np.asarray(getattr(r, name)).dtype
                assert got.tobytes() == np.asarray(getattr(r, name)).tobytes(), (i, j, name)
            assert list(px.flags.values) == [bits(w) for w in r.quality]
            assert float(px.rms) == 100.0 * r.rms
            # And the material comes back.
            want = MATERIALS[j // 2]
            assert np.allclose(px.eps_real, want.real, atol=0.03)
            assert np.allclose(px.eps_loss, -want.imag, rtol=0.25)


def test_the_dataset_survives_netcdf(local, tmp_path):
    _, ds = local
    ds.to_netcdf(tmp_path / "map.nc")
    with xr.open_dataset(tmp_path / "map.nc") as back:
        xr.testing.assert_identical(back.load(), ds)
        meanings = back.flags.attrs["flag_meanings"].split()
        masks = list(back.flags.attrs["flag_masks"])
    assert dict(zip(meanings, masks)) == slabfit.maps.FLAG_BITS
    assert meanings == ["edge_real", "edge_loss", "below_noise", "ambiguous", "misfit", "failed"]


def test_thickness_sweep_per_pixel_in_one_process():
    # Two pixels of different thickness, a numpy array (no coordinates).
    S = np.stack([slabfit.simulate(F, 4.4 - 0.09j, d=d, D=0.3, spread=1) for d in (0.0098, 0.0102)])
    kw = dict(KW, d=None, d_sweep=(0.0096, 0.0104, 9))
    ds = slabfit.fit_many(F, S, workers=1, progress=False, **kw)
    assert ds.sizes == {"dim_0": 2, "node": 3}
    for k in range(2):
        r = slabfit.fit(F, S[k], **kw)
        for name in ("thickness", "thickness_low", "thickness_high"):
            assert float(ds[name][k]) == getattr(r, name)
        assert ds.eps_real[k].values.tobytes() == r.eps_real.tobytes()
    assert ds.thickness.values == pytest.approx([0.0098, 0.0102], abs=1e-6)


@pytest.mark.parametrize("kw,exc,msg", [
    (dict(KW, table="eps_r.csv"), TypeError, "does not take table="),
    (dict(KW, keep_errors=True), TypeError, "does not take keep_errors="),
    (dict(KW, colour=1), TypeError, "unexpected keyword argument 'colour'"),
    (dict(KW, band=(2e9, 18e9, 0, False)), ValueError, "band"),
    (dict(KW, workers=0), ValueError, r"workers must be 1 or more \(0\)"),
], ids=["table", "keep_errors", "unknown", "refused_sweep", "no_workers"])
def test_settings_no_fit_could_take_raise_at_once(kw, exc, msg):
    with pytest.raises(exc, match=msg):
        slabfit.fit_many(F, np.zeros((2, F.size), complex), progress=False, **kw)


def test_wrong_spectrum_length_is_refused():
    with pytest.raises(ValueError, match=r"s21 must hold 201 values per pixel.*holds 200"):
        slabfit.fit_many(F, np.zeros((2, 200), complex), progress=False, **KW)


def test_progress_bar_only_when_asked(capfd):
    S = image().values[:1, :2]
    slabfit.fit_many(F, S, workers=1, progress=False, **KW)
    assert capfd.readouterr().err == ""
    slabfit.fit_many(F, S, workers=1, progress=True, **KW)
    assert "2/2" in capfd.readouterr().err


def cluster(n):
    distributed = pytest.importorskip("dask.distributed")
    c = distributed.LocalCluster(n_workers=n, threads_per_worker=1, processes=True,
                                 dashboard_address=None)
    return c, distributed.Client(c)


def test_a_dask_cluster_gives_the_local_results(local):
    S, ds = local
    c, client = cluster(2)
    with c, client:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            got = slabfit.fit_many(F, S, client=client, progress=False, **KW)
    xr.testing.assert_identical(got, ds)


def counting(monkeypatch, stop_after=None):
    """Counts the pixel fits made in this process; raises KeyboardInterrupt
    (Ctrl-C) at fit number stop_after + 1."""
    calls = []
    real = slabfit.maps._pixel

    def pixel(*a):
        if stop_after is not None and len(calls) == stop_after:
            raise KeyboardInterrupt
        calls.append(1)
        return real(*a)

    monkeypatch.setattr(slabfit.maps, "_pixel", pixel)
    return calls


@pytest.fixture(scope="module")
def partial(local, tmp_path_factory):
    """The checkpoint a run leaves when stopped at its 8th pixel: the two
    chunks of 3 pixels finished before it, and no map yet."""
    S, _ = local
    out = tmp_path_factory.mktemp("partial") / "map.nc"
    with pytest.MonkeyPatch.context() as mp:
        counting(mp, stop_after=7)
        with pytest.raises(KeyboardInterrupt):
            slabfit.fit_many(F, S, workers=1, progress=False, output=out, **KW)
    assert not out.exists()
    assert len(list(out.parent.glob("map.nc.parts/chunk-*.npz"))) == 2
    return out.parent / "map.nc.parts"


def resumed_from(partial, where):
    shutil.copytree(partial, where / "map.nc.parts")
    return where / "map.nc"


def test_a_stopped_run_fits_only_the_missing_pixels(local, partial, tmp_path, monkeypatch):
    S, ds = local
    out = resumed_from(partial, tmp_path)
    calls = counting(monkeypatch)
    with pytest.warns(RuntimeWarning, match="1 of 12 pixels failed"):
        got = slabfit.fit_many(F, S, workers=1, progress=False, output=out, **KW)
    assert len(calls) == 6
    xr.testing.assert_identical(got, ds)
    assert not (tmp_path / "map.nc.parts").exists()
    with xr.open_dataset(out) as back:
        assert back.attrs.pop("slabfit_job")
        xr.testing.assert_identical(back.load(), ds)
    # Once the map is written, the same call reads it and fits nothing.
    got = slabfit.fit_many(F, S, workers=1, progress=False, output=out, **KW)
    assert len(calls) == 6
    xr.testing.assert_identical(got, ds)


@pytest.mark.parametrize("case", ["other_settings_on_parts", "other_data_on_map", "not_a_map"])
def test_an_output_of_another_job_is_never_replaced(local, partial, tmp_path, case):
    S, _ = local
    out = tmp_path / "map.nc"
    if case == "other_settings_on_parts":
        out = resumed_from(partial, tmp_path)
        call = dict(KW, iter=3)
        exc, msg = ValueError, "map.nc.parts' holds the pixels of another fit"
    else:
        if case == "other_data_on_map":
            slabfit.fit_many(F, S.values[:1, :2], workers=1, progress=False, output=out, **KW)
        else:
            out.write_text("eps_r.out\n")
        call = KW
        exc, msg = FileExistsError, "map.nc' (holds the map of other data|exists and is not a map)"
    before = sorted(p.name for p in tmp_path.rglob("*"))
    with pytest.raises(exc, match=msg):
        slabfit.fit_many(F, S, workers=1, progress=False, output=out, **call)
    assert sorted(p.name for p in tmp_path.rglob("*")) == before


def spawned_workers():
    """The pids of this process's spawned pool workers (not the resource
    tracker)."""
    pids = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat") as fh:
                ppid = int(fh.read().rsplit(")", 1)[1].split()[1])
            with open(f"/proc/{d}/cmdline", "rb") as fh:
                cmd = fh.read()
        except (OSError, ValueError, IndexError):
            continue
        if ppid == os.getpid() and b"spawn_main" in cmd:
            pids.append(int(d))
    return pids


def kill_when_a_chunk_is_done(parts, pids):
    """Kills one of pids() (SIGKILL: as the out-of-memory killer does) once
    the run has saved its first chunk, so mid-run; returns the thread and
    a list that holds the killed pid."""
    killed = []

    def watch():
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and not killed:
            if parts.is_dir() and any(parts.glob("chunk-*.npz")):
                for pid in pids():
                    os.kill(pid, signal.SIGKILL)
                    killed.append(pid)
                    break
            time.sleep(0.005)

    t = threading.Thread(target=watch, daemon=True)
    t.start()
    return t, killed


# Slow enough pixels (a thickness sweep of 41 fits each) that a worker is
# killed with pixels still in flight.
SLOW = dict(KW, d=None, d_sweep=(0.0096, 0.0104, 41))


@pytest.fixture(scope="module")
def slow_image():
    S = image().values[:2, :3]
    return S, [[slabfit.fit(F, S[i, j], **SLOW) for j in range(3)] for i in range(2)]


def assert_single_fits(ds, fits):
    for (i, j), r in np.ndenumerate(np.array(fits, dtype=object)):
        px = ds.isel(dim_0=i, dim_1=j)
        assert px.eps_real.values.tobytes() == r.eps_real.tobytes(), (i, j)
        assert px.eps_loss_high.values.tobytes() == r.eps_loss_high.tobytes(), (i, j)
        assert float(px.thickness) == r.thickness and float(px.rms) == 100.0 * r.rms


@pytest.mark.skipif(not os.path.isdir("/proc"), reason="finds the workers in /proc")
def test_a_killed_local_worker_costs_no_pixel(slow_image, tmp_path):
    S, fits = slow_image
    t, killed = kill_when_a_chunk_is_done(tmp_path / "map.nc.parts", spawned_workers)
    ds = slabfit.fit_many(F, S, workers=3, progress=False, output=tmp_path / "map.nc", **SLOW)
    t.join()
    assert killed, "no worker was killed"
    assert not (ds.flags & slabfit.maps.FAILED).any()
    assert_single_fits(ds, fits)


def test_a_dask_cluster_resumes_a_partial_map(local, partial, tmp_path):
    """Several worker processes, a checkpoint of another (stopped) run: the
    pixels missing are fitted there, the failed one is flagged, and the map
    is that of one run."""
    S, ds = local
    out = resumed_from(partial, tmp_path)
    c, client = cluster(3)
    with c, client:
        with pytest.warns(RuntimeWarning, match="1 of 12 pixels failed"):
            got = slabfit.fit_many(F, S, client=client, progress=False, output=out, **KW)
    xr.testing.assert_identical(got, ds)
    with xr.open_dataset(out) as back:
        back.attrs.pop("slabfit_job")
        xr.testing.assert_identical(back.load(), ds)


def test_a_killed_dask_worker_costs_no_pixel(slow_image, tmp_path):
    S, fits = slow_image
    c, client = cluster(3)
    with c, client:
        pids = list(client.run(os.getpid).values())
        t, killed = kill_when_a_chunk_is_done(tmp_path / "map.nc.parts", lambda: pids[:1])
        ds = slabfit.fit_many(F, S, client=client, progress=False, output=tmp_path / "map.nc",
                              **SLOW)
        t.join()
    assert killed
    assert not (ds.flags & slabfit.maps.FAILED).any()
    assert_single_fits(ds, fits)
