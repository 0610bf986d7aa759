"""`shore_predict` against the signals DIPY's SHORE module makes from the
same coefficients (placed as shore_reference.py says), against our own
design matrix, and its edge cases and errors."""

import numpy as np
import pytest

import _orvane
import _orvane_test_shore as _shore
from shore_reference import BIG_DELTA, SMALL_DELTA, dipy_fit, to_our_coefficients


def _directions(rng, count):
    g = rng.normal(size=(count, 3))
    return g / np.linalg.norm(g, axis=1)[:, None]


@pytest.mark.filterwarnings("ignore::PendingDeprecationWarning")
@pytest.mark.parametrize("radial_order,zeta", [(4, 700.0), (6, 700.0), (8, 400.0)])
def test_reproduces_dipy_signals(radial_order, zeta):
    from dipy.core.gradients import gradient_table
    from dipy.reconst.shore import shore_matrix

    bvals, bvecs, _, _, fit = dipy_fit(radial_order, zeta)
    coefficients = to_our_coefficients(fit.shore_coeff, radial_order).astype(np.float32).reshape(2, 1, 2, -1)

    # The fit's own acquisition: DIPY's fitted signal.
    ours = _orvane.shore_predict(coefficients, radial_order, zeta, bvals, bvecs, big_delta=BIG_DELTA,
                                 small_delta=SMALL_DELTA)
    assert ours.dtype == np.float32 and ours.shape == (2, 1, 2, len(bvals))
    theirs = fit.fitted_signal()
    np.testing.assert_allclose(ours.reshape(4, -1), theirs, rtol=0, atol=1e-4 * np.abs(theirs).max())

    # A new acquisition: DIPY's design times the same coefficients.
    rng = np.random.default_rng(radial_order)
    new_bvals = np.r_[0.0, np.repeat([500.0, 1500.0, 4000.0], 12)]
    new_bvecs = np.vstack([[0.0, 0.0, 1.0], _directions(rng, 36)])
    new_table = gradient_table(new_bvals, bvecs=new_bvecs, big_delta=BIG_DELTA, small_delta=SMALL_DELTA,
                               b0_threshold=50)
    theirs = fit.shore_coeff @ shore_matrix(radial_order, zeta, new_table, tau=BIG_DELTA - SMALL_DELTA / 3).T
    ours = _orvane.shore_predict(coefficients, radial_order, zeta, new_bvals, new_bvecs, big_delta=BIG_DELTA,
                                 small_delta=SMALL_DELTA)
    np.testing.assert_allclose(ours.reshape(4, -1), theirs, rtol=0, atol=1e-4 * np.abs(theirs).max())


def _volume(radial_order, shape, seed=0):
    rng = np.random.default_rng(seed)
    k = len(_shore.basis_indices(radial_order))
    return (rng.normal(size=shape + (k,)) * 100.0).astype(np.float32)


def _volume_with_special_voxels(radial_order):
    """Random coefficients with a +0 voxel at (1, 2, 3), a −0 voxel at
    (0, 0, 1) and one NaN coefficient at (3, 1, 0)."""
    coefficients = _volume(radial_order, (5, 3, 4))
    coefficients[1, 2, 3] = 0.0
    coefficients[0, 0, 1] = -0.0
    coefficients[3, 1, 0, coefficients.shape[-1] // 2] = np.nan
    return coefficients


def test_matches_the_design_matrix_and_skips_zero_voxels():
    rng = np.random.default_rng(9)
    radial_order = 6
    coefficients = _volume_with_special_voxels(radial_order)
    # b = 50 counts as b = 0, b = 50.5 does not.
    bvals = np.r_[0.0, 50.0, 50.5, np.repeat([1000.0, 3000.0], 10)]
    bvecs = np.vstack([np.zeros((1, 3)), _directions(rng, 22)])
    bvecs[-1] *= 2.0  # unnormalised directions are used as given
    design = _shore.design_matrix(bvals, bvecs, BIG_DELTA, SMALL_DELTA, 50.0, radial_order, 700.0)
    ours = _orvane.shore_predict(coefficients, radial_order, 700.0, bvals, bvecs, big_delta=BIG_DELTA,
                                 small_delta=SMALL_DELTA)
    expected = (coefficients.astype(np.float64) @ design.T).astype(np.float32)
    finite = np.isfinite(coefficients).all(axis=-1)
    np.testing.assert_allclose(ours[finite], expected[finite], rtol=2e-6, atol=1e-6 * np.abs(expected[finite]).max())
    assert np.all(np.isnan(ours[3, 1, 0]))
    assert np.array_equal(ours[1, 2, 3], np.zeros(len(bvals), dtype=np.float32))
    assert np.array_equal(ours[0, 0, 1], np.zeros(len(bvals), dtype=np.float32))
    assert not np.signbit(ours[0, 0, 1]).any()
    # The two near-zero b-values: 50 is the b = 0 row, 50.5 is not.
    np.testing.assert_array_equal(ours[..., 1], ours[..., 0])
    assert not np.array_equal(ours[..., 2], ours[..., 0])


def test_threads_give_identical_results():
    coefficients = _volume(4, (9, 2, 3), seed=4)
    coefficients[4, 1, 2] = 0.0
    coefficients[5, 0, 0, 3] = np.inf
    rng = np.random.default_rng(4)
    bvals = np.r_[0.0, np.repeat([800.0, 2000.0], 8)]
    bvecs = np.vstack([np.zeros((1, 3)), _directions(rng, 16)])
    reference = _orvane.shore_predict(coefficients, 4, 500.0, bvals, bvecs)
    for n_threads in (0, 1, 8):
        other = _orvane.shore_predict(coefficients, 4, 500.0, bvals, bvecs, n_threads=n_threads)
        np.testing.assert_array_equal(other, reference)
    strided = np.asfortranarray(coefficients)[::-1][::-1]
    np.testing.assert_array_equal(_orvane.shore_predict(strided, 4, 500.0, bvals, bvecs), reference)


def test_timing_is_estimated_from_the_new_table():
    coefficients = _volume(4, (2, 2, 1))
    rng = np.random.default_rng(2)
    bvals = np.r_[0.0, np.repeat([500.0, 1000.0], 6)]
    bvecs = np.vstack([np.zeros((1, 3)), _directions(rng, 12)])
    # The worked estimate for 0.08 T/m gradients reaching b = 1000 s/mm^2.
    estimated = _orvane.shore_predict(coefficients, 4, 700.0, bvals, bvecs)
    given = _orvane.shore_predict(coefficients, 4, 700.0, bvals, bvecs, big_delta=0.0308901, small_delta=0.0102967)
    np.testing.assert_allclose(estimated, given, rtol=1e-5, atol=1e-5 * np.abs(given).max())
    # Taken from this table, not from any other: the timing of b = 2500.
    other = _orvane.shore_predict(coefficients, 4, 700.0, bvals, bvecs, big_delta=0.0308901 * 2.5 ** (1 / 3),
                                  small_delta=0.0102967 * 2.5 ** (1 / 3))
    assert not np.allclose(estimated, other, rtol=1e-3)
    # One delta alone is not used.
    half = _orvane.shore_predict(coefficients, 4, 700.0, bvals, bvecs, big_delta=0.05)
    np.testing.assert_array_equal(half, estimated)
    assert not np.allclose(given, _orvane.shore_predict(coefficients, 4, 700.0, bvals, bvecs, big_delta=0.05,
                                                         small_delta=0.02))


def test_odd_and_zero_orders_and_an_empty_table():
    coefficients = np.ones((2, 1, 1, 2), dtype=np.float32)
    bvals = np.array([0.0, 1000.0])
    bvecs = np.array([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0]])
    assert _orvane.shore_predict(coefficients, 1, 700.0, bvals, bvecs).shape == (2, 1, 1, 2)
    assert _orvane.shore_predict(coefficients[..., :1], 0, 700.0, bvals, bvecs).shape == (2, 1, 1, 2)
    empty = _orvane.shore_predict(coefficients, 1, 700.0, np.zeros(0), np.zeros((0, 3)))
    assert empty.shape == (2, 1, 1, 0) and empty.dtype == np.float32


@pytest.mark.parametrize("channels,radial_order,bvals,bvecs,message", [
    (72, 8, np.zeros(2), np.zeros((2, 3)), r"^coefficients have 72 channels but a radial-order-8 SHORE basis has 145$"),
    (72, 4294967295, np.zeros(2), np.zeros((2, 3)),
     r"^coefficients have 72 channels but a radial-order-4294967295 SHORE basis has 13204693756989075616635551744$"),
    (72, 6, np.zeros(2), np.zeros((2, 4)), r"^bvecs must have shape \(N, 3\), got \[2, 4\]$"),
    (72, 6, np.zeros(3), np.zeros((2, 3)),
     r"^dimension mismatch: bvals \(3\) and bvecs \(2\) must have the same length$"),
    # The channel count is checked before the table.
    (29, 6, np.zeros(3), np.zeros((2, 4)), r"^coefficients have 29 channels but a radial-order-6 SHORE basis has 72$"),
])
def test_value_errors(channels, radial_order, bvals, bvecs, message):
    with pytest.raises(ValueError, match=message):
        _orvane.shore_predict(np.zeros((1, 1, 1, channels), dtype=np.float32), radial_order, 700.0, bvals, bvecs)


@pytest.mark.parametrize("kwargs,name", [
    (dict(coefficients=np.zeros((1, 1, 1, 72))), "coefficients"),
    (dict(radial_order=-1.5), "radial_order"),
    (dict(zeta=None), "zeta"),
    (dict(bvals=np.zeros((2, 1))), "bvals"),
    (dict(bvecs=np.zeros((2, 3), dtype=np.float32)), "bvecs"),
    (dict(big_delta="0.03"), "big_delta"),
    (dict(small_delta=[0.01]), "small_delta"),
    (dict(n_threads=2.0), "n_threads"),
])
def test_binding_errors_name_the_argument(kwargs, name):
    arguments = dict(coefficients=np.zeros((1, 1, 1, 72), dtype=np.float32), radial_order=6, zeta=700.0,
                     bvals=np.zeros(2), bvecs=np.zeros((2, 3)))
    arguments.update(kwargs)
    with pytest.raises(TypeError, match=rf"^argument '{name}': "):
        _orvane.shore_predict(**arguments)


def test_round_trip_through_the_fit():
    # Eight shells determine every radial order of N = 6, so an unregularised
    # fit recovers the coefficients that made the signals.
    rng = np.random.default_rng(8)
    bvals = np.r_[0.0, np.repeat(np.arange(1, 9) * 500.0, 30)]
    bvecs = np.vstack([np.zeros((1, 3)), _directions(rng, 240)])
    coefficients = _volume(6, (2, 2, 1), seed=8)
    data = _orvane.shore_predict(coefficients, 6, 700.0, bvals, bvecs, big_delta=BIG_DELTA, small_delta=SMALL_DELTA)
    fitted = _orvane.shore_fit(data, bvals, bvecs, np.ones((2, 2, 1), dtype=bool), big_delta=BIG_DELTA,
                               small_delta=SMALL_DELTA, regularization="l2", lambda_n=0.0, lambda_l=0.0)
    np.testing.assert_allclose(fitted["coefficients"], coefficients, rtol=0, atol=1e-3 * np.abs(coefficients).max())
    again = _orvane.shore_predict(fitted["coefficients"], 6, 700.0, bvals, bvecs, big_delta=BIG_DELTA,
                                  small_delta=SMALL_DELTA)
    np.testing.assert_allclose(again, data, rtol=0, atol=1e-4 * np.abs(data).max())


def test_predicting_a_subset_needs_the_fits_timing():
    """Without timing, shore_predict estimates it from the new table, not the
    fit's: predicting the b <= 1000 shells of a fit up to b = 4000 goes wrong
    unless the sidecar's timing is passed, as the usage notes show."""
    rng = np.random.default_rng(9)
    bvals = np.r_[0.0, np.repeat(np.arange(1, 9) * 500.0, 30)]
    bvecs = np.vstack([np.zeros((1, 3)), _directions(rng, 240)])
    data = _orvane.shore_predict(_volume(6, (2, 2, 1), seed=9), 6, 700.0, bvals, bvecs)  # timing of b = 4000
    fit = _orvane.shore_fit(data, bvals, bvecs, np.ones((2, 2, 1), dtype=bool), regularization="l2",
                            lambda_n=0.0, lambda_l=0.0)
    sidecar = fit["sidecar"]
    assert sidecar["delta_source"] == "estimated_tortoise"
    low = bvals <= 1000.0
    new_bvals, new_bvecs = bvals[low], bvecs[low]
    truth = data[..., low]
    tolerance = 1e-4 * np.abs(truth).max()
    predicted = _orvane.shore_predict(fit["coefficients"], 6, 700.0, new_bvals, new_bvecs,
                                      big_delta=sidecar["big_delta_seconds"],
                                      small_delta=sidecar["small_delta_seconds"])
    np.testing.assert_allclose(predicted, truth, rtol=0, atol=tolerance)
    re_estimated = _orvane.shore_predict(fit["coefficients"], 6, 700.0, new_bvals, new_bvecs)
    assert np.abs(re_estimated - truth).max() > 100 * tolerance
