"""Results the inputs cannot support, and refusals that named the wrong
cause. Each input here once came back as a wrong result without a word, or
was refused with a message about something else: now it is refused naming
its own cause, or its voxel is mapped to NaN (the word of every map for a
voxel that cannot be mapped)."""

import math

import numpy as np
import pytest

import _orvane

FLOAT32_MAX = float(np.finfo(np.float32).max)


# --- results the inputs cannot support ----------------------------------------


def shore_volume(radial_order=4, voxels=3, seed=0):
    """Coefficients near a Gaussian propagator (29 channels at order 4)."""
    count = sum((n // 2 + 1) * (2 * (n // 2) + 1) for n in range(radial_order + 1))
    rng = np.random.default_rng(seed)
    c = rng.normal(size=(voxels, 1, 1, count)) * 0.1
    c[..., 0] = 1.0
    return c.astype(np.float32)


def with_coefficient(channel, value):
    """Voxel 1 of the volume holds `value` in `channel` (at order 4 channel 0
    is of degree l = 0, channel 9 of l = 2 and channel 28 of l = 4)."""
    c = shore_volume()
    c[1, 0, 0, channel] = value
    return c


def microstructure(c):
    axes = np.zeros(c.shape[:3] + (3,), np.float32)
    axes[..., 2] = 1.0
    return _orvane.shore_microstructure(c, 4, 700.0, np.ones(c.shape[:3], bool), axes, outlier_factor=None)


def shore_series(sample=1e38, volume=5):
    """Two voxels of a Gaussian signal over three shells; voxel 0 holds one
    odd sample (by default 1e38, which float32 holds) at `volume` (0 is the
    b=0 volume)."""
    rng = np.random.default_rng(4)
    g = rng.normal(size=(30, 3))
    g /= np.linalg.norm(g, axis=1)[:, None]
    bvals = np.r_[0.0, np.repeat([1000.0, 2000.0, 3000.0], 10)]
    bvecs = np.vstack([[0.0, 0.0, 0.0], g])
    data = np.tile(1000.0 * np.exp(-0.0009 * bvals), (2, 1, 1, 1)).astype(np.float32)
    data[0, 0, 0, volume] = sample
    return data, bvals, bvecs


def shore_fit(regularization, mask=(True, True), sample=1e38, volume=5, **options):
    data, bvals, bvecs = shore_series(sample, volume)
    return _orvane.shore_fit(data, bvals, bvecs, np.array(mask).reshape(2, 1, 1), radial_order=4,
                             big_delta=0.03, small_delta=0.01, regularization=regularization, diagnostics=True,
                             **options)


def every_map_nan_at_voxel_1(maps):
    """Voxel 1's maps are all NaN; its neighbours' are numbers."""
    for name, values in maps.items():
        assert np.isnan(values[1]).all(), name
        assert np.isfinite(values[[0, 2]]).all(), name


def odf_nan_at_voxel_1(sh):
    assert np.isnan(sh[1]).all()
    assert np.isfinite(sh[[0, 2]]).all()


def fits_with_and_without_voxel_0(regularization):
    return shore_fit(regularization), shore_fit(regularization, mask=(False, True))


def fit_marked_failed_at_voxel_0(fits):
    fit, alone = fits
    # Without the mark, some of the voxel's coefficients were numbers and
    # some infinite, with an r2 near 0.3: a fit in appearance.
    for key in ("coefficients", "r2", "rmse", "residual_l2"):
        assert np.isnan(fit[key][0]).all(), key
    # The other voxel is fitted as it is without the failed one.
    for key in ("coefficients", "r2", "rmse", "residual_l2"):
        assert fit[key][1].tobytes() == alone[key][1].tobytes(), key


def lasso_fits_of_a_sample(sample, volume=5, **options):
    """The lasso fit with voxel 0's odd sample, the same without voxel 0, and
    the ridge fit of the same series."""
    return (shore_fit("l1", sample=sample, volume=volume, **options),
            shore_fit("l1", mask=(False, True), sample=sample, volume=volume, **options),
            shore_fit("l2", sample=sample, volume=volume))


def lasso_fit_marked_failed_at_voxel_0(fits):
    fit, alone, ridge = fits
    # Before, a NaN sample gave zero coefficients and an r2, rmse and
    # residual of 0, an exact fit in appearance; an infinite one zero
    # coefficients and an infinite residual. Now the voxel is marked as the
    # ridge fit leaves it: no coefficient, no residual, r2 as the ridge's.
    for key in ("coefficients", "rmse", "residual_l2"):
        assert np.isnan(fit[key][0]).all() and np.isnan(ridge[key][0]).all(), key
    assert fit["r2"][0].tobytes() == ridge["r2"][0].tobytes()
    # No weight was chosen: none is mapped, none enters the summary.
    for key in ("alpha", "bic"):
        assert np.isnan(fit[key][0]).all(), key
    assert fit["iterations"][0] == 0 and fit["regularization_kind"][0] == 1
    assert fit["alpha_distribution"] == alone["alpha_distribution"]
    # The other voxel keeps the bits of its fit without the failed one.
    for key, value in fit.items():
        if isinstance(value, np.ndarray):
            assert value[1].tobytes() == alone[key][1].tobytes(), key


def lmax_refusal(lmax, columns):
    even = 2 * (columns - 1)
    return f"lmax must lie in [{even}, {even + 1}] for {columns} zonal coefficients per row, got {lmax}"


def coeffs_refusal(shape):
    return ("coeffs must have at least one row (a shell) and one column (its l=0 coefficient), "
            f"got shape [{shape[0]}, {shape[1]}]")


def beyond_float64(row, column, token):
    return f"response file <text>: row {row} column {column} lies beyond the float64 range ({token})"


# (call, expected): a message the call is refused with, or a check of what
# it returns. The text a response is written as reads back as its rows say:
# `response_to_text` refuses an lmax that its rows contradict with the words
# of `ss3t_fit`, and rows a text cannot hold; `response_from_text` refuses a
# non-zero decimal that no double holds, as it refuses one above the largest.
UNSUPPORTED = [
    pytest.param(lambda: _orvane.response_to_text(np.ones((2, 5)), 2), lmax_refusal(2, 5),
                 id="to_text-5-columns-lmax-2"),
    pytest.param(lambda: _orvane.response_to_text(np.ones((2, 4)), 8), lmax_refusal(8, 4),
                 id="to_text-4-columns-lmax-8"),
    pytest.param(lambda: _orvane.response_to_text(np.ones((2, 3)), 9), lmax_refusal(9, 3),
                 id="to_text-3-columns-lmax-9"),
    pytest.param(lambda: _orvane.response_to_text(np.ones((2, 0)), 2), coeffs_refusal((2, 0)), id="to_text-no-column"),
    pytest.param(lambda: _orvane.response_to_text(np.ones((0, 3)), 4), coeffs_refusal((0, 3)), id="to_text-no-row"),
    pytest.param(lambda: _orvane.response_from_text("1e-400"), beyond_float64(1, 1, "1e-400"), id="from_text-1e-400"),
    pytest.param(lambda: _orvane.response_from_text("1 2\n3 -2.4703282292062327e-324\n"),
                 beyond_float64(2, 2, "-2.4703282292062327e-324"), id="from_text-below-half-the-least-subnormal"),
    pytest.param(lambda: microstructure(with_coefficient(9, np.nan)), every_map_nan_at_voxel_1,
                 id="microstructure-nan-above-l0"),
    pytest.param(lambda: microstructure(with_coefficient(9, np.inf)), every_map_nan_at_voxel_1,
                 id="microstructure-inf-above-l0"),
    pytest.param(lambda: microstructure(with_coefficient(28, -np.inf)), every_map_nan_at_voxel_1,
                 id="microstructure-inf-at-l4"),
    pytest.param(lambda: _orvane.shore_odf_sh(with_coefficient(9, np.inf), 4, 700.0, 4), odf_nan_at_voxel_1,
                 id="odf_sh-inf-above-l0"),
    pytest.param(lambda: _orvane.shore_odf_sh(with_coefficient(0, -np.inf), 4, 700.0, 4), odf_nan_at_voxel_1,
                 id="odf_sh-inf-at-l0"),
    pytest.param(lambda: fits_with_and_without_voxel_0("l1"), fit_marked_failed_at_voxel_0,
                 id="shore_fit-l1-sample-1e38"),
    pytest.param(lambda: fits_with_and_without_voxel_0("l2"), fit_marked_failed_at_voxel_0,
                 id="shore_fit-l2-sample-1e38"),
    pytest.param(lambda: fits_with_and_without_voxel_0("nonneg"), fit_marked_failed_at_voxel_0,
                 id="shore_fit-nonneg-sample-1e38"),
    pytest.param(lambda: lasso_fits_of_a_sample(np.nan), lasso_fit_marked_failed_at_voxel_0,
                 id="shore_fit-l1-sample-nan"),
    pytest.param(lambda: lasso_fits_of_a_sample(np.inf), lasso_fit_marked_failed_at_voxel_0,
                 id="shore_fit-l1-sample-inf"),
    pytest.param(lambda: lasso_fits_of_a_sample(-np.inf, volume=0), lasso_fit_marked_failed_at_voxel_0,
                 id="shore_fit-l1-b0-sample-minus-inf"),
    pytest.param(lambda: lasso_fits_of_a_sample(np.nan, alpha_mode="path-bic"), lasso_fit_marked_failed_at_voxel_0,
                 id="shore_fit-l1-path-bic-sample-nan"),
    pytest.param(lambda: lasso_fits_of_a_sample(np.inf, alpha_mode="path-bic"), lasso_fit_marked_failed_at_voxel_0,
                 id="shore_fit-l1-path-bic-sample-inf"),
    pytest.param(lambda: lasso_fits_of_a_sample(np.nan, alpha_mode="alpha-ratio"),
                 lasso_fit_marked_failed_at_voxel_0, id="shore_fit-l1-alpha-ratio-sample-nan"),
    pytest.param(lambda: lasso_fits_of_a_sample(np.inf, alpha_mode="fixed", alpha=0.5, non_negative=True),
                 lasso_fit_marked_failed_at_voxel_0, id="shore_fit-l1-fixed-non-negative-sample-inf"),
]


@pytest.mark.parametrize("call, expected", UNSUPPORTED)
def test_unsupported_results_are_refused_or_nan(call, expected):
    if isinstance(expected, str):
        with pytest.raises(ValueError) as refused:
            call()
        assert type(refused.value) is ValueError and str(refused.value) == expected
    else:
        expected(call())


@pytest.mark.parametrize("text, value", [
    # Subnormal doubles are numbers the doubles hold: read as they are.
    ("4.9406564584124654e-324", 5e-324), ("2.4703282292062328e-324", 5e-324), ("-1e-310", -1e-310),
    # A decimal of zeros is a zero at any exponent.
    ("0e-400", 0.0), ("-0.000e-99999", -0.0),
])
def test_response_text_reads_subnormals_and_zeros_as_they_are(text, value):
    coeffs, _ = _orvane.response_from_text(text)
    assert coeffs[0, 0] == value and np.signbit(coeffs[0, 0]) == np.signbit(value)


def test_response_text_of_a_degree_its_rows_name_reads_back():
    # An odd lmax one above the rows' even degree names them too (a zonal
    # series has no odd degree), as it does for `ss3t_fit`.
    coeffs = np.arange(10.0).reshape(2, 5) / 3.0
    for lmax in (8, 9):
        text = _orvane.response_to_text(coeffs, lmax)
        assert text.startswith(f"# orvane Dhollander-2016 response (lmax={lmax}, 2 shells)\n")
        parsed, read_lmax = _orvane.response_from_text(text)
        assert read_lmax == 8 and parsed.shape == (2, 5)


# --- refusals that name their cause -----------------------------------------------


ISO = (np.array([[1.0], [0.4]]), 0)
WM_RESPONSE = (np.array([[1.0, 0, 0, 0, 0], [0.5, -0.2, 0.05, 0.01, 0.0]]), 8)


def zonal_fod(signs, scale):
    """A WM FOD of lmax 8 with only m = 0 terms, c_l = sign_l √((2l+1)/4π)·scale:
    its value at angle θ from z is scale/4π · Σ sign_l (2l+1) P_l(cos θ)."""
    row = np.zeros(45)
    for sign, l in zip(signs, range(0, 9, 2)):
        row[l * (l + 1) // 2] = sign * math.sqrt((2 * l + 1) / (4 * math.pi)) * scale
    return row


def zonal_values(signs, scale):
    x = np.cos(np.linspace(0.0, math.pi, 20001))
    return sum(sign * (2 * l + 1) / (4 * math.pi) * np.polynomial.legendre.legval(x, [0] * l + [1]) * scale
               for sign, l in zip(signs, range(0, 9, 2)))


def ss3t_export(path, wm=None, affine=np.eye(4)):
    if wm is None:
        wm = np.zeros((2, 1, 1, 45), np.float32)
        wm[..., 0] = 1.0
    empty = np.zeros((2, 1, 1), np.float32)
    _orvane.ss3t_export(str(path / "out.tul"), affine, np.ones((2, 1, 1), bool), wm, empty, empty, 8,
                        WM_RESPONSE, ISO, ISO)


def fod_whose_float32_sums_overflow(path):
    # Every value of this FOD lies within the float32 range (from -1.14e38
    # to 2.07e38), but its terms, summed in float32 in the order of the
    # samples, pass the largest float32 on the way: the samples are not
    # finite, and no peak can be found. The refusal said the FOD exceeded
    # the range "(3.40282e+38)" and that its peak amplitudes could not be
    # written, as if its largest value did.
    signs, scale = (1, 1, 1, 1, -1), 2.0**127
    values = zonal_values(signs, scale)
    assert -FLOAT32_MAX < values.min() < -1e38 and 2e38 < values.max() < FLOAT32_MAX
    wm = np.zeros((2, 1, 1, 45), np.float32)
    wm[..., 0] = 1.0
    wm[1, 0, 0] = zonal_fod(signs, scale)
    assert np.isfinite(wm).all()
    ss3t_export(path, wm=wm)


def affine_with_column_length(column, length):
    affine = np.eye(4)
    affine[column, column] = length
    return affine


def fixel_coherence(fa_value):
    direction = np.zeros((3, 3, 3, 3), np.float32)
    direction[..., 0] = 1.0
    fa = np.full((3, 3, 3), 0.5, np.float32)
    fa[1, 2, 0] = fa_value
    return lambda path: _orvane.qc_fixel_coherence(direction, fa, np.ones((3, 3, 3), bool), np.eye(4))


def voxel_size_refusal(axis, shown):
    return (f"affine voxel axis {axis} has size {shown} (the length of column {axis} of its 3x3 part), above the "
            "largest float32 (3.40282e+38) in which the outputs hold voxel sizes")


def fa_refusal(shown):
    return f"fa must not exceed 1 (a fractional anisotropy) in the mask, got {shown} at voxel (1, 2, 0)"


def tissue_grid_export(path, mask_shape, tissue_shape=(3, 3, 2)):
    wm = np.zeros(tissue_shape + (45,), np.float32)
    wm[..., 0] = 1.0
    tissue = np.zeros(tissue_shape, np.float32)
    _orvane.ss3t_export(str(path / "out.tul"), np.eye(4), np.ones(mask_shape, bool), wm, tissue, tissue, 8,
                        WM_RESPONSE, ISO, ISO)


def responses_of_data_off_the_grid(path):
    bvals = np.r_[0.0, np.full(6, 1000.0)]
    bvecs = np.vstack([[0.0, 0.0, 0.0], np.array([[1, 0, 1], [-1, 0, 1], [0, 1, 1], [0, 1, -1], [1, 1, 0], [-1, 1, 0]])
                       / np.sqrt(2)])
    data = np.tile(1000.0 * np.exp(-0.0008 * bvals), (3, 3, 2, 1)).astype(np.float32)
    mask = np.ones((3, 3, 2), bool)
    dti = _orvane.dti_fit_restore(data, bvals, bvecs, mask)
    _orvane.estimate_responses(data[:2], bvals, bvecs, mask, dti)


# (call, message). Before: the FOD's refusal named its largest value; an
# affine of voxel size beyond float32 (which `affine_rotation` accepts) was
# written with an infinite size, or refused as singular; an FA of 3e38 was
# refused naming a threshold override the caller has no option for, and an
# infinite or negative one was taken for a voxel without a fixel.
CAUSES = [
    pytest.param(fod_whose_float32_sums_overflow,
                 "the WM FOD of voxel (1, 0, 0) exceeds the float32 range on the sphere: its values there, or the "
                 "float32 sums of their terms, leave [-3.40282e+38, 3.40282e+38], so its peaks cannot be written; "
                 "scale it down", id="fod-float32-sums"),
    pytest.param(lambda path: ss3t_export(path, affine=affine_with_column_length(0, 1e39)),
                 voxel_size_refusal(0, "1e+39"), id="ss3t-voxel-size-1e39"),
    pytest.param(lambda path: ss3t_export(path, affine=np.diag([1e39, 1e39, 1e39, 1.0])),
                 voxel_size_refusal(0, "1e+39"), id="ss3t-every-voxel-size-1e39"),
    pytest.param(lambda path: _orvane.shore_export(str(path / "out.tul"), shore_volume(),
                                                   affine_with_column_length(2, 3.4028236e38), 4, 700.0),
                 voxel_size_refusal(2, "3.4028236e38"), id="shore-voxel-size-just-above"),
    pytest.param(fixel_coherence(3e38), fa_refusal("3e+38"), id="fa-3e38"),
    pytest.param(fixel_coherence(np.inf), fa_refusal("inf"), id="fa-inf"),
    pytest.param(fixel_coherence(1.0000001), fa_refusal("1.0000001"), id="fa-just-above-1"),
    # Arguments that must share a grid: the one that differs is named. Before,
    # a mask off the tissue maps' grid was told as tissue maps that do not
    # share the mask's shape, and data off the grid of its mask and every
    # tensor map as a mask that does not match the data.
    pytest.param(lambda path: tissue_grid_export(path, (2, 3, 2)),
                 "mask shape [2, 3, 2] does not match the tissue volumes' spatial shape [3, 3, 2]: wm=[3, 3, 2, 45] "
                 "gm=[3, 3, 2, 1] csf=[3, 3, 2, 1]", id="ss3t_export-mask-off-the-tissue-grid"),
    pytest.param(lambda path: tissue_grid_export(path, (3, 3, 3)),
                 "mask shape [3, 3, 3] does not match the tissue volumes' spatial shape [3, 3, 2]: wm=[3, 3, 2, 45] "
                 "gm=[3, 3, 2, 1] csf=[3, 3, 2, 1]", id="ss3t_export-mask-larger-than-the-tissue-grid"),
    pytest.param(lambda path: _orvane.shore_microstructure(shore_volume(voxels=2), 4, 700.0, np.ones((3, 1, 1), bool),
                                                           np.ones((3, 1, 1, 3), np.float32)),
                 "coefficient grid [2, 1, 1] does not match the grid [3, 1, 1] that the mask and directions share",
                 id="shore_microstructure-coefficients-off-the-grid"),
    pytest.param(responses_of_data_off_the_grid,
                 "data spatial shape [2, 3, 2] does not match the grid [3, 3, 2] that the mask and every dti map share",
                 id="estimate_responses-data-off-the-grid"),
]


@pytest.mark.parametrize("call, message", CAUSES)
def test_refusals_name_their_cause(tmp_path, call, message):
    with pytest.raises(ValueError) as refused:
        call(tmp_path)
    assert type(refused.value) is ValueError and str(refused.value) == message
    assert list(tmp_path.iterdir()) == []


def test_fa_outside_the_mask_and_nan_are_not_judged():
    # Only the mask's voxels are read: any value outside it is left alone,
    # and a NaN (a voxel without an FA) gets no fixel, as before.
    direction = np.zeros((3, 3, 3, 3), np.float32)
    direction[..., 0] = 1.0
    fa = np.full((3, 3, 3), 0.5, np.float32)
    mask = np.ones((3, 3, 3), bool)
    fa[0, 0, 0], mask[0, 0, 0] = np.inf, False
    fa[2, 2, 2] = np.nan
    report = _orvane.qc_fixel_coherence(direction, fa, mask, np.eye(4), quantile=0.0)
    assert report["evaluated_voxels"] == 25 and report["fa_threshold"] == 0.5
    for edge in (0.0, 1.0):
        fa[1, 1, 1] = edge
        _orvane.qc_fixel_coherence(direction, fa, mask, np.eye(4))


def test_voxel_size_of_the_largest_float32_is_written(tmp_path):
    ss3t_export(tmp_path, affine=affine_with_column_length(1, FLOAT32_MAX))
    assert [p.name for p in tmp_path.iterdir()] == ["out.tul"]
