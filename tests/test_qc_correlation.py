import numpy as np
import pytest

import _orvane as ov
import qc_reference as ref

METRICS = [ov.qc_neighboring_dwi_correlation, ov.qc_dwi_contrast_ratio]


@pytest.fixture(scope="module")
def series():
    """A multi-shell series with structure shared between nearby directions."""
    rng = np.random.default_rng(5)
    bvals, bvecs = ref.random_table(rng, 3, {1000: 16, 2500: 12})
    shape = (9, 8, 7)
    tensors = rng.normal(size=shape + (3, 3))
    tensors = tensors @ np.swapaxes(tensors, -1, -2) * 1e-4
    g = bvecs
    adc = np.einsum("...ij,ni,nj->...n", tensors, g, g)
    data = (1000.0 * np.exp(-bvals * adc) + rng.normal(scale=5.0, size=shape + (len(bvals),))).astype(np.float32)
    mask = rng.random(shape) < 0.6
    return data, bvals, bvecs, mask


@pytest.mark.parametrize("masked", [False, True])
def test_metrics_match_numpy(series, masked):
    data, bvals, bvecs, mask = series
    m = mask if masked else None
    ndc = ov.qc_neighboring_dwi_correlation(data, bvals, bvecs, m)
    assert ndc == pytest.approx(ref.ndc(data, bvals, bvecs, m), rel=1e-12, abs=1e-14)
    ratio = ov.qc_dwi_contrast_ratio(data, bvals, bvecs, m)
    assert ratio == pytest.approx(ref.contrast_ratio(data, bvals, bvecs, m), rel=1e-11)
    assert 0.0 < ndc < 1.0


def test_ndc_matches_dipy(series):
    from dipy.core.gradients import gradient_table

    neighboring_dwi_correlation = pytest.importorskip("dipy.stats.qc").neighboring_dwi_correlation

    data, bvals, bvecs, mask = series
    gtab = gradient_table(bvals, bvecs=bvecs, b0_threshold=50)
    assert ov.qc_neighboring_dwi_correlation(data, bvals, bvecs) == pytest.approx(
        neighboring_dwi_correlation(data, gtab), rel=1e-10)
    assert ov.qc_neighboring_dwi_correlation(data, bvals, bvecs, mask) == pytest.approx(
        neighboring_dwi_correlation(data, gtab, mask=mask), rel=1e-10)


def test_metrics_invariant_under_affine_change_of_each_volume(series):
    data, bvals, bvecs, mask = series
    rng = np.random.default_rng(9)
    a = rng.uniform(0.5, 4.0, size=data.shape[3]).astype(np.float32)
    b = rng.uniform(-50.0, 50.0, size=data.shape[3]).astype(np.float32)
    changed = (data * a + b).astype(np.float32)
    for metric in METRICS:
        for m in (None, mask):
            assert metric(changed, bvals, bvecs, m) == pytest.approx(metric(data, bvals, bvecs, m), rel=1e-5)


def test_thread_counts_and_memory_layouts_give_identical_values(series):
    data, bvals, bvecs, mask = series
    layouts = [
        np.asfortranarray(data),
        np.ascontiguousarray(data[::-1])[::-1],
        np.ascontiguousarray(np.transpose(data, (3, 2, 1, 0))).transpose(3, 2, 1, 0),
    ]
    for metric in METRICS:
        for m in (None, mask, np.asfortranarray(mask)):
            expected = metric(data, bvals, bvecs, m)
            for n_threads in (None, 0, 1, 3, 8):
                assert metric(data, bvals, bvecs, m, n_threads=n_threads) == expected
            for view in layouts:
                assert metric(view, bvals, bvecs, m) == expected


def test_absent_and_nan_results(series):
    data, bvals, bvecs, mask = series
    shape = data.shape[:3]
    # Fewer than two DWI volumes, or a threshold above every b-value.
    for metric in METRICS:
        assert metric(data[..., :4], bvals[:4], bvecs[:4]) is None
        assert metric(data, bvals, bvecs, b0_threshold=10000.0) is None
        # An empty mask: every correlation is NaN.
        assert np.isnan(metric(data, bvals, bvecs, np.zeros(shape, bool)))
    # Every direction on one axis: an NDC but no contrast pair.
    axis = np.tile([0.0, 0.0, 1.0], (len(bvals), 1))
    assert ov.qc_neighboring_dwi_correlation(data, bvals, axis) is not None
    assert ov.qc_dwi_contrast_ratio(data, bvals, axis) is None
    # A constant DWI volume, or one NaN value, poisons the metric.
    flat = data.copy()
    flat[..., 5] = 0.0
    holed = data.copy()
    holed[1, 2, 3, 7] = np.nan
    for metric in METRICS:
        assert np.isnan(metric(flat, bvals, bvecs))
        assert np.isnan(metric(holed, bvals, bvecs))


def test_mutual_neighbours_count_twice():
    rng = np.random.default_rng(2)
    data = rng.random((5, 5, 5, 3)).astype(np.float32)
    z, x = [0.0, 0.0, 1.0], [1.0, 0.0, 0.0]
    bvals = np.array([1000.0, 1000.0, 1000.0])
    bvecs = np.array([z, [0.0, 0.1, 1.0], x])
    assert ov.qc_neighbor_pairs(bvals, bvecs) == [(0, 1), (1, 0), (2, 0)]
    r01 = ref.corr(data, np.ones((5, 5, 5), bool), 0, 1)
    r20 = ref.corr(data, np.ones((5, 5, 5), bool), 2, 0)
    assert ov.qc_neighboring_dwi_correlation(data, bvals, bvecs) == pytest.approx((2 * r01 + r20) / 3, rel=1e-12)


@pytest.mark.parametrize("metric", METRICS)
def test_shape_errors(series, metric):
    data, bvals, bvecs, mask = series
    with pytest.raises(ValueError) as e:
        metric(data[..., :-1], bvals, bvecs, mask[:, :, :-1])
    assert str(e.value) == "dimension mismatch: data has 30 volumes but the gradient table has 31"
    with pytest.raises(ValueError) as e:
        metric(data, bvals, bvecs, np.zeros((8, 9, 7), bool))
    assert str(e.value) == "dimension mismatch: mask shape [8, 9, 7] does not match data spatial shape [9, 8, 7]"
    with pytest.raises(ValueError, match="must have the same length"):
        metric(data, bvals, bvecs[:-1])


@pytest.mark.parametrize("metric", METRICS)
def test_binding_errors(series, metric):
    data, bvals, bvecs, mask = series
    with pytest.raises(TypeError, match=r"^argument 'data': '.*ndarray' object cannot be converted"):
        metric(data.astype(np.float64), bvals, bvecs)
    with pytest.raises(TypeError, match=r"^argument 'data': 'list' object"):
        metric(data.tolist(), bvals, bvecs)
    with pytest.raises(TypeError, match=r"^argument 'mask': "):
        metric(data, bvals, bvecs, mask.astype(np.uint8))
    with pytest.raises(ValueError, match="^n_threads must be an integer \u2265 0, got -1$"):
        metric(data, bvals, bvecs, n_threads=-1)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'bvecs'"):
        metric(data, bvals)
    with pytest.raises(TypeError, match="got multiple values for argument 'mask'"):
        metric(data, bvals, bvecs, mask, mask=mask)
    with pytest.raises(TypeError, match="takes from 3 to 4 positional arguments but 5 were given"):
        metric(data, bvals, bvecs, mask, 50.0)
