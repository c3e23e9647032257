"""fit_many: an image of spectra fitted pixel by pixel, locally in worker
processes and on a Dask cluster, against the same fits one by one."""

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


def test_a_dask_cluster_gives_the_local_results(local):
    distributed = pytest.importorskip("dask.distributed")
    S, ds = local
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            got = slabfit.fit_many(F, S, client=client, progress=False, **KW)
    xr.testing.assert_identical(got, ds)
