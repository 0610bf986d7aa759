"""The axes along which `shore_export` takes RTAP and RTPP: each voxel's first
fixel, found whenever the maps are written (`peaks=False` included), and,
for a voxel without a fixel whose propagator is isotropic, an axis of its
own. The truth is `shore_microstructure` along explicit axes: for an
isotropic propagator every axis gives the same value."""

import json
import zipfile

import numpy as np
import pytest

import _orvane
from test_export_peaks_maxima import load_set
from test_shore_export import _crossing_coefficients

RADIAL_ORDER, ZETA = 6, 700.0
# Explicit axes for shore_microstructure: z, x and two oblique ones.
AXES = [(0.0, 0.0, 1.0), (1.0, 0.0, 0.0), (0.3, -0.5, 0.8), (-0.7, 0.2, 0.1)]


def degrees(radial_order):
    """The degree l of every SHORE coefficient, in basis order."""
    return np.array([l for n in range(radial_order + 1) for l in range(0, n + 1, 2) for _ in range(2 * l + 1)])


def isotropic(coefficients, radial_order=RADIAL_ORDER):
    return np.all(coefficients[..., degrees(radial_order) > 0] == 0, axis=-1)


def read_map(out, name):
    return np.fromfile(out / "dpv" / f"{name}.float32", "<f4")


def dipy_default_fit():
    """DIPY's small_101D fitted with the default (L1) solver: a few voxels come
    out with every l > 0 coefficient 0."""
    data, bvals, bvecs = load_set("small_101D")
    mask = np.asarray(_orvane.b0_mask(data, bvals), bool)
    fit = _orvane.shore_fit(data, bvals, bvecs, mask, radial_order=RADIAL_ORDER, zeta=ZETA)
    return np.ascontiguousarray(fit["coefficients"], np.float32), mask


def crossing_made_isotropic():
    """The synthetic crossing with the l > 0 coefficients of two voxels set to
    0 (one to -0.0): isotropic propagators whose E0 and radial profile are
    those of a real fit."""
    coefficients = _crossing_coefficients()
    for voxel, zero in (((0, 0, 0), 0.0), ((1, 0, 0), -0.0)):
        coefficients[voxel][degrees(RADIAL_ORDER) > 0] = zero
    return coefficients, np.any(coefficients != 0, axis=-1)


@pytest.fixture(scope="module", params=["dipy-small_101D", "crossing"])
def fitted(request):
    return dipy_default_fit() if request.param == "dipy-small_101D" else crossing_made_isotropic()


def test_isotropic_voxels_get_the_value_of_every_axis(tmp_path, fitted):
    coefficients, mask = fitted
    out = tmp_path / "c.tuld"
    _orvane.shore_export(str(out), coefficients, np.eye(4), RADIAL_ORDER, ZETA, mask, format="tul-directory",
                         outlier_factor=None)
    iso = isotropic(coefficients[mask])
    assert 1 <= iso.sum() < len(iso)
    # They have no fixel: their ODF is constant.
    counts = np.diff(np.fromfile(out / "offsets.uint32", "<u4"))
    assert np.all(counts[iso] == 0)
    written = {name: read_map(out, name) for name in ("rtap", "rtpp")}
    for axis in AXES:
        directions = np.broadcast_to(np.float32(axis), mask.shape + (3,)).copy()
        reference = _orvane.shore_microstructure(coefficients, RADIAL_ORDER, ZETA, mask, directions,
                                                 outlier_factor=None)
        for name, values in written.items():
            assert np.all(np.isfinite(values[iso]) & (values[iso] > 0)), name
            np.testing.assert_array_equal(values[iso], reference[name][mask][iso], err_msg=f"{name} {axis}")


def test_a_constant_odf_of_an_anisotropic_propagator_has_no_axis(tmp_path):
    """At lmax 0 every ODF is constant and no voxel has a fixel; only the
    isotropic propagators get RTAP and RTPP, the others have no axis to take
    them along and stay NaN."""
    coefficients, mask = crossing_made_isotropic()
    out = tmp_path / "c.tuld"
    _orvane.shore_export(str(out), coefficients, np.eye(4), RADIAL_ORDER, ZETA, mask, format="tul-directory",
                         lmax=0, outlier_factor=None)
    assert json.loads((out / "header.json").read_text())["NB_PEAKS"] == 0
    iso = isotropic(coefficients[mask])
    assert iso.tolist() == [True, False, True]
    for name in ("rtap", "rtpp"):
        values = read_map(out, name)
        assert np.all(np.isfinite(values[iso])) and np.all(np.isnan(values[~iso])), name
    # The other maps do not need an axis.
    assert np.all(np.isfinite(read_map(out, "rtop")))


def tul_maps(path, form):
    """The bytes of every per-voxel map, the offsets and the file names of a
    directory or an archive."""
    if form == "tul-directory":
        files = {str(p.relative_to(path)): p.read_bytes() for p in path.rglob("*") if p.is_file()}
    else:
        with zipfile.ZipFile(path) as z:
            files = {name: z.read(name) for name in z.namelist() if not name.endswith("/")}
    return files


@pytest.mark.parametrize("form", ["tul-directory", "tul-archive"])
def test_peaks_off_keeps_the_maps_of_peaks_on(tmp_path, fitted, form):
    coefficients, mask = fitted
    on, off = tmp_path / "on", tmp_path / "off"
    for path, peaks in ((on, True), (off, False)):
        _orvane.shore_export(str(path), coefficients, np.eye(4), RADIAL_ORDER, ZETA, mask, format=form, peaks=peaks)
    with_peaks, without = tul_maps(on, form), tul_maps(off, form)
    for name in ("rtop", "rtap", "rtpp", "msd", "qiv", "ng"):
        key = f"dpv/{name}.float32"
        assert without[key] == with_peaks[key], name
    for name in ("rtap", "rtpp"):
        assert np.isfinite(np.frombuffer(without[f"dpv/{name}.float32"], "<f4")).mean() > 0.9, name
    # Without peaks nothing of them is written: no fixels, no per-fixel
    # arrays, no GFA, every offset 0.
    assert not any(name.startswith("dpf/") for name in without) and "dpv/gfa.float32" not in without
    assert not np.any(np.frombuffer(without["offsets.uint32"], "<u4"))
    header = json.loads(without["header.json"])
    assert header["NB_PEAKS"] == 0
    assert header["orvane_microstructure_display"] == json.loads(with_peaks["header.json"])[
        "orvane_microstructure_display"]
