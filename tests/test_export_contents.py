"""The exports compute only what their output format holds, and write the same
bytes as an export that computes everything: for every format and a table of
option sets, the file (or every file of the folder) written by the public
function is compared byte for byte with the one written from the full
container by the test-only module. Every format writes no timestamp, so the
bytes themselves are compared."""

import os

import numpy as np
import pytest

import _orvane
import _orvane_test_export_contents as full

RADIAL_ORDER, ZETA = 6, 700.0
SHAPE = (3, 2, 2)

# Voxel axes (i, j, k) run along world (-y, +x, +z), so the export reorients.
AFFINE = np.array([
    [0.0, 1.5, 0.0, -10.0],
    [-2.0, 0.0, 0.0, 12.5],
    [0.0, 0.0, 2.5, 3.25],
    [0.0, 0.0, 0.0, 1.0],
])

# name, keyword arguments selecting the format
FORMATS = [
    ("out.tul", {}),
    ("tree", {"format": "tul-directory"}),
    ("out.fz", {}),
    ("out.fib.gz", {}),
    ("out.pam5", {}),
    ("fixels-nifti", {"format": "mrtrix-fixel-dir", "fixel_container": "nifti"}),
    ("fixels-mif", {"format": "mrtrix-fixel-dir", "fixel_container": "mif"}),
    ("out.mif", {}),
    ("out.mif.gz", {}),
    ("out.nii", {}),
    ("out.nii.gz", {}),
]
NEEDS_PEAKS = {"out.pam5", "fixels-nifti", "fixels-mif"}


def _contents(path):
    """A file's bytes; a folder's files by relative path."""
    if os.path.isfile(path):
        return open(path, "rb").read()
    found = {}
    for root, _, files in os.walk(path):
        for name in files:
            whole = os.path.join(root, name)
            found[os.path.relpath(whole, path)] = open(whole, "rb").read()
    return found


def _same_output(lazy, complete):
    a, b = _contents(lazy), _contents(complete)
    if isinstance(a, dict):
        assert sorted(a) == sorted(b)
        for name in a:
            assert a[name] == b[name], name
    else:
        assert a == b


@pytest.fixture(scope="module")
def shore_coefficients():
    """SHORE fits of two-fibre crossings at varying angles and fractions, one
    voxel of a single fibre and one left empty."""
    from dipy.core.gradients import gradient_table
    from dipy.sims.voxel import multi_tensor

    rng = np.random.default_rng(11)
    g = rng.normal(size=(90, 3))
    g /= np.linalg.norm(g, axis=1)[:, None]
    bvals = np.r_[0.0, 0.0, np.repeat([1000.0, 2000.0, 3000.0], 30)]
    bvecs = np.vstack([np.zeros((2, 3)), g])
    table = gradient_table(bvals, bvecs=bvecs, big_delta=0.03, small_delta=0.01, b0_threshold=50)
    evals = np.array([[0.0017, 0.0003, 0.0003], [0.0017, 0.0003, 0.0003]])
    n = int(np.prod(SHAPE))
    data = np.empty((n, len(bvals)), np.float32)
    for v in range(n):
        angles = [(90, 10 * v), (90 - 5 * v, 10 * v + 40 + 4 * v)]
        fractions = [50 + 3 * v, 50 - 3 * v] if v != 5 else [100, 0]
        signal, _ = multi_tensor(table, evals, S0=100.0, angles=angles, fractions=fractions, snr=None)
        data[v] = signal
    data = data.reshape(SHAPE + (len(bvals),))
    fit = _orvane.shore_fit(data, bvals, bvecs, np.ones(SHAPE, bool), big_delta=0.03, small_delta=0.01,
                            radial_order=RADIAL_ORDER, zeta=ZETA, regularization="l2")
    coefficients = np.ascontiguousarray(fit["coefficients"], dtype=np.float32)
    coefficients[2, 0, 1] = 0.0
    return coefficients


def _maps():
    index = np.arange(int(np.prod(SHAPE)), dtype=np.float32)
    return {"dti_fa": (index / 16).reshape(SHAPE), "fa": (1 - index / 32).reshape(SHAPE)}


HOLEY_MASK = (np.arange(int(np.prod(SHAPE))) % 4 != 1).reshape(SHAPE)

# name, shore_export options
SHORE_OPTIONS = [
    ("defaults", {}),
    ("no-peaks", {"peaks": False}),
    ("no-maps", {"microstructure": False}),
    ("no-power", {"anisotropic_power": False}),
    ("nothing-extra", {"peaks": False, "microstructure": False, "anisotropic_power": False}),
    ("mm-unnormalised", {"units": "mm", "global_normalize": False, "outlier_factor": 0.5}),
    ("peak-settings", {"npeaks": 2, "peak_relative_threshold": 0.2, "peak_min_separation_deg": 40.0, "lmax": 4}),
    ("mask-and-maps", {"mask": HOLEY_MASK, "dpvs": _maps()}),
]
SHORE_CASES = [
    pytest.param(target, {**selection, **options}, id=f"{target}-{name}")
    for target, selection in FORMATS
    for name, options in SHORE_OPTIONS
    if not (target in NEEDS_PEAKS and options.get("peaks") is False)
]


@pytest.mark.parametrize("target, options", SHORE_CASES)
def test_shore_export_writes_what_the_full_export_writes(tmp_path, shore_coefficients, target, options):
    lazy, complete = tmp_path / "lazy" / target, tmp_path / "full" / target
    mask = options.pop("mask", None)
    _orvane.shore_export(str(lazy), shore_coefficients, AFFINE, RADIAL_ORDER, ZETA, mask, **options)
    full.shore_export_full(str(complete), shore_coefficients, AFFINE, RADIAL_ORDER, ZETA, mask, **options)
    _same_output(lazy, complete)


def _ss3t_inputs():
    n = int(np.prod(SHAPE))
    index = np.arange(n, dtype=np.int64)
    mask = ((index * 7) % 5 != 0).reshape(SHAPE)
    wm = np.zeros((n, 15), dtype=np.float32)
    for c in range(15):
        wm[:, c] = (((index * (c + 3) + c * c) % 17) - 8) / np.float32(64.0)
    wm[:, 0] = 0.25 + (index % 9) / np.float32(32.0)
    wm[3] = 0.0
    gm = ((index * 11) % 13 / np.float32(16.0)).astype(np.float32).reshape(SHAPE)
    csf = ((index * 5) % 7 / np.float32(8.0)).astype(np.float32).reshape(SHAPE)
    responses = ((np.array([[1.0, -0.5, 0.25], [0.75, -0.25, 0.125]]), 4), (np.array([[0.5], [0.375]]), 0),
                 (np.array([[2.0], [1.5]]), 0))
    return (mask, wm.reshape(SHAPE + (15,)), gm, csf, 4) + responses


@pytest.mark.parametrize("target, selection", FORMATS, ids=[f[0] for f in FORMATS])
def test_ss3t_export_writes_what_the_full_export_writes(tmp_path, target, selection):
    lazy, complete = tmp_path / "lazy" / target, tmp_path / "full" / target
    _orvane.ss3t_export(str(lazy), AFFINE, *_ss3t_inputs(), **selection)
    full.ss3t_export_full(str(complete), AFFINE, *_ss3t_inputs(), **selection)
    _same_output(lazy, complete)


# A peak option is judged as given even where the format holds no peaks.
@pytest.mark.parametrize("option", [{"npeaks": 0}, {"peak_relative_threshold": 1.5},
                                    {"peak_min_separation_deg": 91.0}])
def test_sh_image_still_refuses_a_bad_peak_option(tmp_path, shore_coefficients, option):
    with pytest.raises(ValueError, match=next(iter(option))):
        _orvane.shore_export(str(tmp_path / "out.nii.gz"), shore_coefficients, AFFINE, RADIAL_ORDER, ZETA, **option)
    assert not os.listdir(tmp_path)
