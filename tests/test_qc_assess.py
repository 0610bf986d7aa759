import math

import numpy as np
import pytest

import _orvane as ov
import qc_reference as ref

KEYS = ["dimensions", "dwi_contrast_ratio", "dwi_contrast_ratio_masked", "mask_voxels", "max_b", "n_b0_volumes",
        "n_dwi_volumes", "n_volumes", "ndc", "ndc_masked", "options", "outlier_slices", "warnings", "outlier_flags",
        "outlier_ratio"]


@pytest.fixture(scope="module")
def series():
    """A smooth phantom whose signal follows a fibre direction that turns
    across the grid: neighbouring directions correlate, perpendicular ones
    less so."""
    rng = np.random.default_rng(21)
    bvals, bvecs = ref.random_table(rng, 2, {1000: 12, 2000: 8})
    base = ref.smooth_phantom((14, 13, 9), 1, rng)[..., 0]
    shape = base.shape
    x, y, _ = np.meshgrid(*[np.arange(n) for n in shape], indexing="ij")
    angle = (x / shape[0] + y / shape[1]) * np.pi
    fibre = np.stack([np.cos(angle), np.sin(angle), 0 * angle], -1)
    cos2 = np.einsum("...k,nk->...n", fibre, bvecs) ** 2
    atten = np.exp(-bvals * 1e-3 * (0.5 + 1.0 * cos2))
    data = (base[..., None] * atten + rng.normal(scale=1.0, size=shape + (len(bvals),))).astype(np.float32)
    mask = base > np.percentile(base, 20)
    return data, bvals, bvecs, mask


def test_fields_equal_the_separate_functions(series):
    data, bvals, bvecs, mask = series
    report = ov.qc_assess(data, bvals, bvecs, mask, min_slice_voxels=20, slice_smoothing_sigma=1.5,
                          slice_threshold=1.2, slice_axis=1)
    assert list(report) == KEYS
    assert report["dimensions"] == [14, 13, 9]
    assert (report["n_volumes"], report["n_dwi_volumes"], report["n_b0_volumes"]) == (22, 20, 2)
    assert report["max_b"] == 2000.0 and report["mask_voxels"] == int(mask.sum())
    assert report["ndc"] == ov.qc_neighboring_dwi_correlation(data, bvals, bvecs)
    assert report["ndc_masked"] == ov.qc_neighboring_dwi_correlation(data, bvals, bvecs, mask)
    assert report["dwi_contrast_ratio"] == ov.qc_dwi_contrast_ratio(data, bvals, bvecs)
    assert report["dwi_contrast_ratio_masked"] == ov.qc_dwi_contrast_ratio(data, bvals, bvecs, mask)
    flags, ratio = ov.qc_outlier_slices(data, mask, axis=1, min_voxels=20, smoothing_sigma=1.5, threshold=1.2)
    np.testing.assert_array_equal(report["outlier_flags"], flags)
    np.testing.assert_array_equal(report["outlier_ratio"], ratio)
    assert report["outlier_flags"].dtype == np.bool_ and report["outlier_ratio"].dtype == np.float64
    assert report["outlier_slices"]["flagged"] == np.argwhere(flags).tolist()
    assert report["outlier_slices"]["flagged"], "the low threshold flags some slices"
    options = {"axis": 1, "min_voxels": 20, "smoothing_sigma": 1.5, "threshold": 1.2}
    assert report["outlier_slices"]["options"] == options
    assert report["options"] == {"b0_threshold": 50.0, "outlier_slices": options}
    assert list(report["options"]) == ["b0_threshold", "outlier_slices"]
    assert list(report["outlier_slices"]) == ["flagged", "options"]
    assert list(report["options"]["outlier_slices"]) == ["axis", "min_voxels", "smoothing_sigma", "threshold"]
    assert report["ndc_masked"] > 0.4 and report["dwi_contrast_ratio_masked"] > 1.1
    assert report["warnings"] == []


def test_without_mask(series):
    data, bvals, bvecs, _ = series
    report = ov.qc_assess(data, bvals, bvecs)
    assert report["mask_voxels"] is None and report["ndc_masked"] is None
    assert report["dwi_contrast_ratio_masked"] is None
    assert report["ndc"] == ov.qc_neighboring_dwi_correlation(data, bvals, bvecs)
    assert report["outlier_flags"].shape == report["outlier_ratio"].shape == (22, 9)


def test_thread_counts_and_layouts_identical(series):
    data, bvals, bvecs, mask = series
    expected = ov.qc_assess(data, bvals, bvecs, mask, min_slice_voxels=10)
    for kwargs, d in [({"n_threads": None}, data), ({"n_threads": 1}, data), ({"n_threads": 8}, data),
                      ({"n_threads": 0}, data), ({}, np.asfortranarray(data))]:
        got = ov.qc_assess(d, bvals, bvecs, mask, min_slice_voxels=10, **kwargs)
        for key in KEYS:
            if isinstance(expected[key], np.ndarray):
                np.testing.assert_array_equal(got[key], expected[key])
            elif isinstance(expected[key], float) and math.isnan(expected[key]):
                assert math.isnan(got[key])
            else:
                assert got[key] == expected[key], key


def test_empty_mask_warns_with_nan(series):
    data, bvals, bvecs, mask = series
    report = ov.qc_assess(data, bvals, bvecs, np.zeros_like(mask))
    assert report["mask_voxels"] == 0
    assert report["ndc_masked"] is None and report["dwi_contrast_ratio_masked"] is None
    assert report["ndc"] is not None
    assert report["warnings"] == [
        "neighboring DWI correlation is not a number (NaN) because the mask selects no voxel",
        "DWI contrast ratio is not a number (NaN) because the mask selects no voxel",
    ]


def not_a_number(cause):
    return [f"neighboring DWI correlation is not a number (NaN) because {cause}",
            f"DWI contrast ratio is not a number (NaN) because {cause}"]


def one_voxel(mask):
    only = np.zeros_like(mask)
    only[tuple(np.argwhere(mask)[0])] = True
    return only


# What is changed in the series (voxels of the mask or outside it, in a
# diffusion-weighted or a b=0 volume), the mask used, and the warnings about
# values that are not numbers (none: both metrics are numbers).
NAN_CASES = [
    ("nan in the mask, dwi", "mask", not_a_number("1 voxel in the mask holds a NaN or infinite value in a "
                                                  "diffusion-weighted volume")),
    ("two inf in the mask, dwi", "mask", not_a_number("2 voxels in the mask hold a NaN or infinite value in a "
                                                      "diffusion-weighted volume")),
    ("nan, dwi", None, not_a_number("1 voxel in the image holds a NaN or infinite value in a diffusion-weighted "
                                    "volume")),
    ("nan outside the mask, dwi", "mask", []),
    ("nan in the mask, b0", "mask", []),
    (None, "one voxel", not_a_number("a diffusion-weighted volume is constant over the mask, which leaves its "
                                     "correlation undefined")),
]


@pytest.mark.parametrize("change, mask_kind, expected", NAN_CASES)
def test_a_metric_that_is_not_a_number_says_why(series, change, mask_kind, expected):
    data, bvals, bvecs, mask = series
    data = data.copy()
    if change:
        volume = np.flatnonzero(bvals > 50 if change.endswith("dwi") else bvals <= 50)[0]
        where = np.argwhere(~mask if "outside" in change else mask)
        value = np.inf if "inf" in change else np.nan
        for voxel in where[:2 if change.startswith("two") else 1]:
            data[tuple(voxel) + (volume,)] = value
    chosen = {"mask": mask, "one voxel": one_voxel(mask), None: None}[mask_kind]
    report = ov.qc_assess(data, bvals, bvecs, chosen)
    assert [w for w in report["warnings"] if "not a number" in w] == expected
    key = "ndc_masked" if chosen is not None else "ndc"
    assert (report[key] is None) == bool(expected)


def test_noise_warns_with_three_decimals():
    rng = np.random.default_rng(4)
    bvals, bvecs = ref.random_table(rng, 1, {1000: 10})
    data = rng.random((8, 8, 8, 11)).astype(np.float32)
    report = ov.qc_assess(data, bvals, bvecs)
    ndc, ratio = report["ndc"], report["dwi_contrast_ratio"]
    assert abs(ndc) < 0.2
    assert report["warnings"][0] == (
        f"neighboring DWI correlation {ndc:.3f} is below 0.4 (Yeh et al. 2019 low-quality threshold)")
    if ratio < 1.1:
        assert report["warnings"][1] == f"DWI contrast ratio {ratio:.3f} is below 1.1 (conventionally poor)"


def test_counts_and_max_b(series):
    data, _, bvecs, _ = series
    n = data.shape[3]
    # Every b-value at or below the threshold: no DWI volume, no metric, and
    # a warning that says why.
    report = ov.qc_assess(data, np.full(n, 10.0), bvecs)
    assert (report["n_dwi_volumes"], report["n_b0_volumes"]) == (0, n)
    assert report["ndc"] is None and report["dwi_contrast_ratio"] is None
    assert report["warnings"] == [unmeasured(0)]
    assert report["max_b"] == 10.0
    # The b=0 rows' zero vectors would read as b=0 at any b-value: unit ones here.
    unit = bvecs.copy()
    unit[bvecs.any(axis=1) == 0] = (0.0, 0.0, 1.0)
    # No b-values at all, refused: -5 once gave a max_b of 0, NaN counted as a
    # b=0 volume and inf made max_b None.
    for volume, value, text in ((0, -5.0, "-5"), (3, np.nan, "NaN"), (3, np.inf, "inf")):
        bvals = np.full(n, 1000.0)
        bvals[volume] = value
        with pytest.raises(ValueError, match=rf"^b-value of volume {volume} must be a finite number ≥ 0, got {text}$"):
            ov.qc_assess(data, bvals, unit)
    # A single DWI volume: no pair, and a warning that says why.
    bvals = np.zeros(n)
    bvals[0] = 1000.0
    report = ov.qc_assess(data, bvals, unit)
    assert report["ndc"] is None and report["warnings"] == [unmeasured(1)]


def unmeasured(n_dwi, threshold="50"):
    return ("neighboring DWI correlation and DWI contrast ratio are not measured: they need at least two "
            f"diffusion-weighted volumes (b above b0_threshold {threshold}), and the series has {n_dwi}")


# A metric without a pair to be measured on is None, in the report and from
# its own function; below two diffusion-weighted volumes the report says why.
# A contrast ratio that is None for want of a contrast volume (all q-vectors
# on one axis) is not warned about.
@pytest.mark.parametrize("case, warning", [
    ("no DWI volume", unmeasured(0, "2000")),
    ("one DWI volume", unmeasured(1)),
    ("one axis", None),
])
@pytest.mark.parametrize("masked", [False, True])
def test_unmeasured_metrics_are_none(series, case, warning, masked):
    data, _, _, mask = series
    n = data.shape[3]
    bvals, bvecs = np.zeros(n), np.zeros((n, 3))
    options = {}
    if case == "no DWI volume":
        bvals[:] = 1000.0
        bvecs[:, 2] = 1.0
        options["b0_threshold"] = 2000.0
    elif case == "one DWI volume":
        bvals[3], bvecs[3] = 1000.0, (1.0, 0.0, 0.0)
    else:
        bvals[1:5] = 1000.0
        bvecs[1:5] = [(1.0, 0, 0), (-1.0, 0, 0), (1.0, 0, 0), (-1.0, 0, 0)]
    chosen = mask if masked else None
    report = ov.qc_assess(data, bvals, bvecs, chosen, **options)
    ndc = ov.qc_neighboring_dwi_correlation(data, bvals, bvecs, chosen, **options)
    ratio = ov.qc_dwi_contrast_ratio(data, bvals, bvecs, chosen, **options)
    assert ratio is None and report["dwi_contrast_ratio"] is None and report["dwi_contrast_ratio_masked"] is None
    assert (ndc is None) == (report["ndc"] is None) == (warning is not None)
    assert [w for w in report["warnings"] if "not measured" in w] == ([warning] if warning else [])


def test_nan_options_are_refused(series):
    data, bvals, bvecs, _ = series
    for option in ("slice_threshold", "b0_threshold"):
        with pytest.raises(ValueError, match=f"^{option} must be a finite number [>≥] 0, got NaN$"):
            ov.qc_assess(data, bvals, bvecs, **{option: float("nan")})


def test_errors_in_order(series):
    data, bvals, bvecs, mask = series
    with pytest.raises(TypeError, match=r"^argument 'bvecs': "):
        ov.qc_assess(data, bvals, bvecs.astype(np.float32), np.zeros((2, 2, 2), bool))
    with pytest.raises(ValueError, match=r"^bvecs must have shape \(N, 3\), got \[22, 2\]$"):
        ov.qc_assess(data[..., :-1], bvals, bvecs[:, :2])
    with pytest.raises(ValueError) as e:
        ov.qc_assess(data[..., :-1], bvals, bvecs, np.zeros((2, 2, 2), bool))
    assert str(e.value) == "data has 21 volumes but the gradient table has 22"
    with pytest.raises(ValueError) as e:
        ov.qc_assess(data, bvals, bvecs, np.zeros((2, 2, 2), bool), slice_axis=3)
    assert str(e.value) == "slice axis must be 0, 1 or 2, got 3"
    with pytest.raises(ValueError) as e:
        ov.qc_assess(data, bvals, bvecs, np.zeros((2, 2, 2), bool))
    assert str(e.value) == "dimension mismatch: mask shape [2, 2, 2] does not match data spatial shape [14, 13, 9]"
    with pytest.raises(ValueError) as e:
        ov.qc_assess(data, bvals, bvecs, mask, slice_axis=3, slice_smoothing_sigma=-1.0)
    assert str(e.value) == "slice axis must be 0, 1 or 2, got 3"
    with pytest.raises(ValueError) as e:
        ov.qc_assess(data, bvals, bvecs, slice_smoothing_sigma=float("inf"))
    assert str(e.value) == "smoothing sigma must be \u2264 1024, got inf"
    with pytest.raises(ValueError, match="^min_slice_voxels must be an integer \u2265 0, got -1$"):
        ov.qc_assess(data, bvals, bvecs, min_slice_voxels=-1)
    with pytest.raises(TypeError, match="missing 2 required positional arguments: 'bvals' and 'bvecs'"):
        ov.qc_assess(data)
    with pytest.raises(TypeError, match="unexpected keyword argument 'axis'"):
        ov.qc_assess(data, bvals, bvecs, axis=1)


def test_inputs_are_not_modified(series):
    data, bvals, bvecs, mask = series
    copies = [a.copy() for a in (data, bvals, bvecs, mask)]
    ov.qc_assess(data, bvals, bvecs, mask)
    for a, b in zip((data, bvals, bvecs, mask), copies):
        np.testing.assert_array_equal(a, b)


@pytest.fixture(scope="module")
def crossing():
    """Two bundles side by side, along x and along y: a volume whose gradient
    lies along one bundle is dark there and bright in the other, so volumes
    with nearly perpendicular gradients are anti-correlated over the grid
    (strong directional contrast) while neighbours correlate."""
    rng = np.random.default_rng(5)
    bvals, bvecs = ref.random_table(rng, 2, {1000: 30})
    shape = (12, 10, 4)
    x, y, z = np.meshgrid(*[np.arange(n) for n in shape], indexing="ij")
    fibre = np.zeros(shape + (3,))
    fibre[x < 6, 0] = fibre[x >= 6, 1] = 1.0
    s0 = 1000.0 * (1.0 + 0.05 * np.sin(y / 3.0) + 0.05 * z)
    cos2 = np.einsum("...k,nk->...n", fibre, bvecs) ** 2
    signal = s0[..., None] * np.exp(-bvals * 1e-3 * (0.3 + 1.4 * cos2))
    data = (signal + rng.normal(scale=5.0, size=signal.shape)).astype(np.float32)
    return data, bvals, bvecs, x < 6


def not_meaningful(ratio, mean):
    return (f"DWI contrast ratio {ratio:.3f} is not meaningful because the mean correlation with the contrast "
            f"volumes ({mean:.3f}) is not positive")


@pytest.mark.parametrize("mask_kind, poor", [
    # Over both bundles the contrast volumes are anti-correlated: the ratio
    # is negative, and reading it against 1.1 would say the opposite of the
    # data.
    ("none", False),
    ("all", False),
    # Inside one bundle every volume follows S0 alike: the ratio is near 1
    # and the threshold warning still fires.
    ("one bundle", True),
])
def test_contrast_warning_follows_the_sign_of_its_denominator(crossing, mask_kind, poor):
    data, bvals, bvecs, bundle = crossing
    mask = {"none": None, "all": np.ones_like(bundle), "one bundle": bundle}[mask_kind]
    report = ov.qc_assess(data, bvals, bvecs, mask)
    ratio = report["dwi_contrast_ratio"] if mask is None else report["dwi_contrast_ratio_masked"]
    # The value is the ratio as defined, sign and all.
    assert ratio == ov.qc_dwi_contrast_ratio(data, bvals, bvecs, mask)
    neighbour_mean, contrast_mean = ref.contrast_means(data, bvals, bvecs, mask)
    assert ratio == pytest.approx(neighbour_mean / contrast_mean, rel=1e-10)
    assert report["warnings"][:-1] == [] and report["ndc"] > 0.4
    if poor:
        assert contrast_mean > 0 and ratio < 1.1
        assert report["warnings"] == [f"DWI contrast ratio {ratio:.3f} is below 1.1 (conventionally poor)"]
    else:
        assert contrast_mean < -0.02 and neighbour_mean > 0.8 and ratio < 0
        assert report["warnings"] == [not_meaningful(ratio, contrast_mean)]
    # The unmasked ratio of the crossing stays negative whatever the mask.
    assert report["dwi_contrast_ratio"] < 0


def test_dipy_small_25_contrast_volumes_are_anti_correlated():
    """DIPY's small_25 (one shell at b = 2000 over a 10 x 8 x 2 grid): its
    contrast volumes correlate negatively with the volumes they are paired
    with, so its ratio is negative and not meaningful."""
    dipy_data = pytest.importorskip("dipy.data")
    import nibabel as nib
    from dipy.io.gradients import read_bvals_bvecs

    image, bval_file, bvec_file = dipy_data.get_fnames(name="small_25")
    bvals, bvecs = read_bvals_bvecs(str(bval_file), str(bvec_file))
    bvals, bvecs = bvals.astype(np.float64), np.nan_to_num(bvecs.astype(np.float64))
    data = np.asarray(nib.load(str(image)).dataobj, dtype=np.float32)
    report = ov.qc_assess(data, bvals, bvecs, min_slice_voxels=10)
    ratio = report["dwi_contrast_ratio"]
    neighbour_mean, contrast_mean = ref.contrast_means(data, bvals, bvecs)
    assert ratio == pytest.approx(neighbour_mean / contrast_mean, rel=1e-10) and ratio < 0 < neighbour_mean
    assert not_meaningful(ratio, contrast_mean) in report["warnings"]
    assert not any("is below 1.1" in w for w in report["warnings"])
