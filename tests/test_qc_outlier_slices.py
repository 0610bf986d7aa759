import numpy as np
import pytest

import _orvane as ov
import qc_reference as ref


@pytest.fixture(scope="module")
def phantom():
    rng = np.random.default_rng(3)
    data = ref.smooth_phantom((20, 18, 12), 4, rng)
    mask = np.zeros(data.shape[:3], bool)
    mask[2:18, 3:16, :] = True
    return data, mask


def _close(actual, expected):
    np.testing.assert_array_equal(np.isnan(actual), np.isnan(expected))
    np.testing.assert_allclose(actual[~np.isnan(actual)], expected[~np.isnan(expected)], rtol=2e-5)


@pytest.mark.parametrize("axis", [0, 1, 2])
@pytest.mark.parametrize("sigma", [0.0, 0.8, 2.0])
@pytest.mark.parametrize("masked", [False, True])
def test_ratios_match_scipy(phantom, axis, sigma, masked):
    data, mask = phantom
    m = mask if masked else None
    flags, ratio = ov.qc_outlier_slices(data, m, axis=axis, min_voxels=50, smoothing_sigma=sigma)
    assert flags.shape == ratio.shape == (data.shape[3], data.shape[axis])
    assert flags.dtype == np.bool_ and ratio.dtype == np.float64
    assert flags.flags.c_contiguous and flags.flags.writeable and ratio.flags.c_contiguous
    _close(ratio, ref.outlier_ratios(data, m, axis=axis, min_voxels=50, sigma=sigma))
    np.testing.assert_array_equal(flags, ratio > 2.5)


def test_scaled_slice_is_flagged(phantom):
    data, mask = phantom
    data = data.copy()
    data[:, :, 6, 2] *= 0.5
    flags, ratio = ov.qc_outlier_slices(data, mask, min_voxels=50)
    assert np.argwhere(flags).tolist() == [[2, 6]]
    assert ratio[2, 6] > 10.0
    clean = np.delete(ratio, 2, axis=0)[:, 1:-1]
    assert np.nanmax(clean) < 2.5


def test_edges_and_testability(phantom):
    data, mask = phantom
    _, ratio = ov.qc_outlier_slices(data, min_voxels=0)
    assert np.isnan(ratio[:, 0]).all() and np.isnan(ratio[:, -1]).all()
    assert not np.isnan(ratio[:, 1:-1]).any()
    # 20 x 18 planes hold 360 voxels: with the default of 100 they are tested,
    # a 9 x 9 plane never is.
    assert not np.isnan(ov.qc_outlier_slices(data)[1][:, 1:-1]).any()
    assert np.isnan(ov.qc_outlier_slices(data[:9, :9])[1]).all()
    # Fewer than three slices: nothing to test.
    flags, ratio = ov.qc_outlier_slices(data[:, :, :2], min_voxels=0)
    assert np.isnan(ratio).all() and not flags.any()
    # Inner slices without listed voxels have no ratio, even with min_voxels 0.
    holed = mask.copy()
    holed[:, :, 5] = False
    _, ratio = ov.qc_outlier_slices(data, holed, min_voxels=0)
    assert np.isnan(ratio[:, 5]).all() and not np.isnan(ratio[:, 4]).any()


def test_threshold_is_strict_and_nan_flags_nothing(phantom):
    data, _ = phantom
    _, ratio = ov.qc_outlier_slices(data)
    exact = float(ratio[1, 3])
    flags, _ = ov.qc_outlier_slices(data, threshold=exact)
    assert not flags[1, 3]
    assert flags[1, 3] == (ratio[1, 3] > exact)
    # The smallest threshold flags every slice with a ratio above 0.
    flags, again = ov.qc_outlier_slices(data, threshold=5e-324)
    np.testing.assert_array_equal(flags, ratio > 0)
    np.testing.assert_array_equal(again, ratio)
    # A threshold is a positive number of deviations: NaN, 0 and below are
    # refused, not read as "flag nothing" or "flag everything".
    for threshold, text in ((float("nan"), "NaN"), (0.0, "0"), (-1.0, "-1"), (float("inf"), "inf")):
        with pytest.raises(ValueError, match=f"^threshold must be a finite number > 0, got {text}$"):
            ov.qc_outlier_slices(data, threshold=threshold)


def test_degenerate_neighbours_give_nan():
    data = np.ones((12, 12, 5, 2), np.float32)
    data[:, :, 2, 0] = 7.0  # its neighbours are equal: denominator 0
    _, ratio = ov.qc_outlier_slices(data, min_voxels=0)
    assert np.isnan(ratio[0, 2]) and np.isfinite(ratio[0, [1, 3]]).all()
    assert np.isnan(ratio[1]).all()  # a constant volume


def test_small_sigmas_leave_volumes_unsmoothed(phantom):
    data, mask = phantom
    _, unsmoothed = ov.qc_outlier_slices(data, mask, min_voxels=10, smoothing_sigma=0.0)
    for sigma in (1e-9, 0.1, 0.124):
        _, ratio = ov.qc_outlier_slices(data, mask, min_voxels=10, smoothing_sigma=sigma)
        np.testing.assert_array_equal(ratio, unsmoothed)


def test_kernel_wider_than_the_plane():
    rng = np.random.default_rng(8)
    data = ref.smooth_phantom((9, 7, 6), 2, rng)
    for sigma in (10.0, 37.5):
        _, ratio = ov.qc_outlier_slices(data, min_voxels=0, smoothing_sigma=sigma)
        _close(ratio, ref.outlier_ratios(data, min_voxels=0, sigma=sigma))


def test_option_errors_in_order(phantom):
    data, mask = phantom
    bad_mask = np.zeros((3, 3, 3), bool)
    # The options first, before the arrays' shapes.
    with pytest.raises(ValueError) as e:
        ov.qc_outlier_slices(data, bad_mask, axis=3, smoothing_sigma=-1.0)
    assert str(e.value) == "slice axis must be 0, 1 or 2, got 3"
    with pytest.raises(ValueError) as e:
        ov.qc_outlier_slices(data, bad_mask)
    assert str(e.value) == "dimension mismatch: mask shape [3, 3, 3] does not match data spatial shape [20, 18, 12]"
    with pytest.raises(ValueError) as e:
        ov.qc_outlier_slices(data, axis=3, smoothing_sigma=-1.0)
    assert str(e.value) == "slice axis must be 0, 1 or 2, got 3"
    for sigma, text in [(-1.0, "-1"), (float("nan"), "NaN"), (-0.5, "-0.5")]:
        with pytest.raises(ValueError) as e:
            ov.qc_outlier_slices(data, smoothing_sigma=sigma)
        assert str(e.value) == f"smoothing sigma must be \u2265 0, got {text}"


@pytest.mark.parametrize("sigma, text", [(float("inf"), "inf"), (1e22, "1e+22"), (1e300, "1e+300"), (1024.5, "1024.5")])
def test_infinite_or_huge_sigma_is_refused(phantom, sigma, text):
    data, _ = phantom
    with pytest.raises(ValueError) as e:
        ov.qc_outlier_slices(data, smoothing_sigma=sigma)
    assert str(e.value).startswith("smoothing sigma must be \u2264 1024, got ")
    if text is not None:
        assert str(e.value).endswith(f"got {text}")


def test_largest_sigma_runs(phantom):
    data, _ = phantom
    _, ratio = ov.qc_outlier_slices(data[:, :, :4, :1], min_voxels=0, smoothing_sigma=1024.0)
    assert np.isfinite(ratio[0, 1:3]).all()


def test_zero_volumes_and_thread_counts(phantom):
    data, mask = phantom
    flags, ratio = ov.qc_outlier_slices(data[..., :0], mask)
    assert flags.shape == ratio.shape == (0, 12)
    data = np.concatenate([data] * 5, axis=3)  # more volumes than one worker's group
    expected = ov.qc_outlier_slices(data, mask, min_voxels=20)
    for n_threads in (0, 1, 2, 8):
        got = ov.qc_outlier_slices(data, mask, min_voxels=20, n_threads=n_threads)
        np.testing.assert_array_equal(got[0], expected[0])
        np.testing.assert_array_equal(got[1], expected[1])
    for view in (np.asfortranarray(data), np.ascontiguousarray(data[::-1, :, ::-1])[::-1, :, ::-1]):
        got = ov.qc_outlier_slices(view, mask, min_voxels=20)
        np.testing.assert_array_equal(got[1], expected[1])


def test_slice_runs_give_identical_ratios():
    # Many slices and few volumes: the work is split along the slices too.
    rng = np.random.default_rng(12)
    data = ref.smooth_phantom((14, 12, 48), 3, rng)
    expected = ref.outlier_ratios(data, min_voxels=10, sigma=1.5)
    results = [ov.qc_outlier_slices(data, min_voxels=10, smoothing_sigma=1.5, n_threads=n)[1]
               for n in (None, 1, 2, 8)]
    _close(results[0], expected)
    for ratio in results[1:]:
        np.testing.assert_array_equal(ratio, results[0])


def test_binding(phantom):
    data, mask = phantom
    with pytest.raises(TypeError, match="takes from 1 to 2 positional arguments but 3 were given"):
        ov.qc_outlier_slices(data, mask, 2)
    with pytest.raises(ValueError, match="^slice axis must be 0, 1 or 2, got -1$"):
        ov.qc_outlier_slices(data, axis=-1)
    with pytest.raises(TypeError, match=r"^argument 'min_voxels': "):
        ov.qc_outlier_slices(data, min_voxels=2.5)
    with pytest.raises(TypeError, match=r"^argument 'smoothing_sigma': "):
        ov.qc_outlier_slices(data, smoothing_sigma="2")


@pytest.mark.parametrize("axis", [0, 1, 2])
def test_a_slice_holding_exactly_min_voxels_is_tested(phantom, axis):
    """Slice s lists s + 5 voxels: with min_voxels m, exactly the inner slices
    holding m voxels or more get a ratio."""
    data, _ = phantom
    moved = np.moveaxis(np.zeros(data.shape[:3], bool), axis, 2)
    for s in range(moved.shape[2]):
        moved[..., s].flat[: s + 5] = True
    mask = np.moveaxis(moved, 2, axis)
    counts = np.arange(data.shape[axis]) + 5
    inner = np.arange(1, data.shape[axis] - 1)
    for min_voxels in (int(counts[4]), int(counts[1]), int(counts[-2])):
        _, ratio = ov.qc_outlier_slices(data, mask, axis=axis, min_voxels=min_voxels, smoothing_sigma=0.0)
        tested = np.isfinite(ratio[:, inner]).all(axis=0)
        np.testing.assert_array_equal(tested, counts[inner] >= min_voxels)
        assert not np.isfinite(ratio[:, inner][:, counts[inner] < min_voxels]).any()
