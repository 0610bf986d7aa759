"""DIPY's `small_64D` as shipped stores its b=0 direction as `nan nan nan`.
A direction on a b=0 row takes no part in any model, so every function that
takes b-vectors gives, bit for bit, the result of the same rows set to 0."""

import warnings

import numpy as np
import pytest

import _orvane as ov

dipy_data = pytest.importorskip("dipy.data")


@pytest.fixture(scope="module")
def shipped():
    import nibabel as nib
    from dipy.io.gradients import read_bvals_bvecs

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        image, bval_file, bvec_file = dipy_data.get_fnames(name="small_64D")
        bvals, bvecs = read_bvals_bvecs(str(bval_file), str(bvec_file))
    data = np.asarray(nib.load(str(image)).dataobj, dtype=np.float32)
    b0 = data[..., bvals <= 50].mean(axis=-1)
    mask = b0 > 0.3 * b0.max()
    bvals, bvecs = bvals.astype(np.float64), bvecs.astype(np.float64)
    nan_rows = np.isnan(bvecs).any(axis=1)
    # The sample is what the test is about: its b=0 rows, and only those,
    # hold NaN directions.
    assert nan_rows.any() and (bvals[nan_rows] <= 50).all()
    zeroed = bvecs.copy()
    zeroed[nan_rows] = 0.0
    return data, bvals, bvecs, zeroed, mask


@pytest.fixture(scope="module")
def small_mask(shipped):
    # One slice of the brain keeps the SHORE and SS3T fits quick.
    mask = np.zeros_like(shipped[4])
    mask[:, :, 7] = shipped[4][:, :, 7]
    assert mask.sum() >= 20
    return mask


def assert_identical(a, b, where="result"):
    assert type(a) is type(b), where
    if isinstance(a, dict):
        assert list(a) == list(b), where
        for key in a:
            assert_identical(a[key], b[key], f"{where}[{key!r}]")
    elif isinstance(a, (list, tuple)):
        assert len(a) == len(b), where
        for i, (x, y) in enumerate(zip(a, b)):
            assert_identical(x, y, f"{where}[{i}]")
    elif isinstance(a, np.ndarray):
        assert a.dtype == b.dtype and a.shape == b.shape, where
        assert a.tobytes() == b.tobytes(), where
    elif isinstance(a, float):
        assert np.float64(a).tobytes() == np.float64(b).tobytes(), where
    else:
        assert a == b, where


def test_dti_fit_restore(shipped):
    data, bvals, bvecs, zeroed, mask = shipped
    fit = ov.dti_fit_restore(data, bvals, bvecs, mask, diagnostics=True)
    assert_identical(fit, ov.dti_fit_restore(data, bvals, zeroed, mask, diagnostics=True))
    # Not an empty map reported as success.
    assert (fit["fa"][mask] > 0).all() and (fit["md"][mask] > 0).all() and (fit["s0"][mask] > 0).all()


@pytest.mark.parametrize("options", [
    {},
    {"regularization": "l2"},
    {"regularization": "nonneg"},
    {"alpha_mode": "alpha-ratio"},
    {"alpha_mode": "path-bic"},
    {"alpha_mode": "fixed", "alpha": 1e-4},
], ids=lambda o: "-".join(map(str, o.values())) or "default")
def test_shore_fit(shipped, small_mask, options):
    data, bvals, bvecs, zeroed, _ = shipped
    fit = ov.shore_fit(data, bvals, bvecs, small_mask, diagnostics=True, **options)
    assert_identical(fit, ov.shore_fit(data, bvals, zeroed, small_mask, diagnostics=True, **options))
    kept = fit["coefficients"][small_mask]
    assert np.isfinite(kept).all() and (kept[:, 0] != 0).all()
    assert (fit["r2"][small_mask] < 1.0).all()


def test_shore_predict(shipped, small_mask):
    data, bvals, bvecs, zeroed, _ = shipped
    coefficients = ov.shore_fit(data, bvals, zeroed, small_mask, regularization="l2")["coefficients"]
    predicted = ov.shore_predict(coefficients, 6, 700.0, bvals, bvecs)
    assert_identical(predicted, ov.shore_predict(coefficients, 6, 700.0, bvals, zeroed))
    assert np.isfinite(predicted).all() and (predicted[small_mask][:, bvals <= 50] > 0).all()


@pytest.fixture(scope="module")
def responses(shipped):
    data, bvals, _, zeroed, mask = shipped
    dti = ov.dti_fit_restore(data, bvals, zeroed, mask)
    return dti, ov.estimate_responses(data, bvals, zeroed, mask, dti, **SELECTIONS[0])


# The sample is 10 voxels wide: no erosion and generous fractions, or the
# legacy selection with a lower WM threshold.
SELECTIONS = [
    {"erode": 0, "sfwm_pct": 5.0, "gm_pct": 10.0, "lmax_wm": 6},
    {"legacy_selection": True, "fa_wm_threshold": 0.4, "lmax_wm": 6},
]


@pytest.mark.parametrize("options", SELECTIONS, ids=["staged", "legacy"])
def test_estimate_responses(shipped, responses, options):
    data, bvals, bvecs, zeroed, mask = shipped
    dti, _ = responses
    estimate = ov.estimate_responses(data, bvals, bvecs, mask, dti, **options)
    assert_identical(estimate, ov.estimate_responses(data, bvals, zeroed, mask, dti, **options))
    for tissue in ("wm", "gm", "csf"):
        coefficients, _ = estimate[tissue]
        assert np.isfinite(coefficients).all() and coefficients[0, 0] > 0


def test_ss3t_fit(shipped, small_mask, responses):
    data, bvals, bvecs, zeroed, _ = shipped
    _, estimate = responses
    tissues = estimate["wm"], estimate["gm"], estimate["csf"]
    options = {"lmax_candidates": [4, 6], "diagnostics": True}
    fit = ov.ss3t_fit(data, bvals, bvecs, small_mask, *tissues, **options)
    assert_identical(fit, ov.ss3t_fit(data, bvals, zeroed, small_mask, *tissues, **options))
    assert (fit["wm"][small_mask][:, 0] > 0).all()


@pytest.mark.parametrize("name", ["qc_assess", "qc_neighboring_dwi_correlation", "qc_dwi_contrast_ratio",
                                  "qc_neighbor_pairs", "qc_contrast_pairs"])
def test_qc_functions(shipped, name):
    # The pairing takes no b=0 volume, so its NaN direction changes nothing.
    data, bvals, bvecs, zeroed, mask = shipped
    function = getattr(ov, name)
    if name.endswith("_pairs"):
        arguments, zero_arguments = (bvals, bvecs), (bvals, zeroed)
    else:
        arguments, zero_arguments = (data, bvals, bvecs, mask), (data, bvals, zeroed, mask)
    options = {"min_slice_voxels": 10} if name == "qc_assess" else {}
    assert_identical(function(*arguments, **options), function(*zero_arguments, **options))
