"""`b0_mask`: voxels whose mean b=0 signal exceeds 1 % of the largest."""

import numpy as np
import pytest

import _orvane


def reference_mask(data, bvals, threshold=50.0):
    b0 = bvals <= threshold
    mean = data[..., b0].astype(np.float64).sum(axis=-1) / b0.sum()
    largest = max(0.0, np.nanmax(mean, initial=0.0))
    with np.errstate(invalid="ignore"):
        return mean > largest * 0.01


@pytest.fixture
def volume():
    rng = np.random.default_rng(3)
    data = rng.gamma(2.0, 50.0, size=(6, 5, 4, 7)).astype(np.float32)
    data[:2] *= 0.005  # a dark background that falls below 1 %
    bvals = np.array([0.0, 1000.0, 5.0, 1000.0, 2000.0, 50.0, 1000.0])
    return data, bvals


def test_matches_the_mean_b0_rule(volume):
    data, bvals = volume
    mask = _orvane.b0_mask(data, bvals)
    assert mask.dtype == np.bool_ and mask.shape == (6, 5, 4) and mask.flags.c_contiguous
    np.testing.assert_array_equal(mask, reference_mask(data, bvals))
    assert 0 < mask.sum() < mask.size


def test_strided_views_are_read_by_index(volume):
    data, bvals = volume
    fortran = np.asfortranarray(data)
    flipped = np.ascontiguousarray(data[::-1, :, ::-1])[::-1, :, ::-1]
    expected = _orvane.b0_mask(data, bvals)
    np.testing.assert_array_equal(_orvane.b0_mask(fortran, bvals), expected)
    np.testing.assert_array_equal(_orvane.b0_mask(flipped, bvals[::1].copy()), expected)
    np.testing.assert_array_equal(_orvane.b0_mask(data, np.ascontiguousarray(bvals[::-1])[::-1]), expected)


def test_only_b0_volumes_are_read(volume):
    data, bvals = volume
    changed = data.copy()
    changed[..., bvals > 50] = np.nan
    np.testing.assert_array_equal(_orvane.b0_mask(changed, bvals), _orvane.b0_mask(data, bvals))


def test_threshold_value_is_inclusive_and_nan_bvalues_are_refused(volume):
    data, bvals = volume
    only_first = np.array([0.0, 1000, 1000, 1000, 1000, 1000, 1000])
    data = data.copy()
    data[..., 6] = 1e9  # would dominate if volume 6 were selected
    np.testing.assert_array_equal(_orvane.b0_mask(data, only_first), data[..., 0] > data[..., 0].max() * 0.01)
    # A NaN b-value is no b-value: refused, where it once read as no b=0 volume.
    only_first[6] = np.nan
    with pytest.raises(ValueError, match=r"^b-value of volume 6 must be a finite number ≥ 0, got NaN$"):
        _orvane.b0_mask(data, only_first)
    edge = np.array([1000.0, 1000, 1000, 1000, 1000, 7.5, 1000])
    np.testing.assert_array_equal(_orvane.b0_mask(data, edge, b0_threshold=7.5), data[..., 5] > data[..., 5].max() * 0.01)


def test_non_finite_and_empty_inputs():
    bvals = np.array([0.0, 0.0, 1000.0])
    assert not _orvane.b0_mask(np.zeros((3, 3, 3, 3), np.float32), bvals).any()
    assert not _orvane.b0_mask(-np.ones((2, 2, 2, 3), np.float32), bvals).any()

    data = np.ones((2, 2, 2, 3), np.float32)
    data[0, 0, 0, 1] = np.nan
    data[1, 1, 1, 0] = 1000.0
    mask = _orvane.b0_mask(data, bvals)
    assert not mask[0, 0, 0]  # its mean is NaN, and NaN does not change the maximum
    # Means are 500.5 there and 1 elsewhere: only that voxel passes 5.005.
    assert mask[1, 1, 1] and mask.sum() == 1

    data[1, 1, 1, 0] = np.inf
    assert not _orvane.b0_mask(data, bvals).any()

    empty = _orvane.b0_mask(np.zeros((4, 0, 3, 3), np.float32), bvals)
    assert empty.shape == (4, 0, 3) and empty.dtype == np.bool_


def test_value_errors():
    data = np.ones((2, 2, 2, 7), np.float32)
    with pytest.raises(ValueError) as e:
        _orvane.b0_mask(data, np.zeros(6))
    assert str(e.value) == "data has 7 volumes but 6 bvals"
    with pytest.raises(ValueError) as e:
        _orvane.b0_mask(data, np.full(7, 1000.0))
    assert str(e.value) == "no b=0 volumes (b <= 50)"
    with pytest.raises(ValueError) as e:
        _orvane.b0_mask(data, np.full(7, 1000.0), b0_threshold=5.5)
    assert str(e.value) == "no b=0 volumes (b <= 5.5)"
    with pytest.raises(ValueError) as e:  # the volume check comes first
        _orvane.b0_mask(data, np.full(3, 1000.0))
    assert str(e.value) == "data has 7 volumes but 3 bvals"


def test_binding_and_type_errors():
    data = np.ones((2, 2, 2, 3), np.float32)
    bvals = np.array([0.0, 1000.0, 1000.0])
    with pytest.raises(TypeError, match=r"^argument 'data': "):
        _orvane.b0_mask(data.astype(np.float64), bvals)
    with pytest.raises(TypeError, match=r"^argument 'data': "):
        _orvane.b0_mask(data.tolist(), bvals)
    with pytest.raises(TypeError, match=r"^argument 'bvals': "):
        _orvane.b0_mask(data, bvals.astype(np.float32))
    with pytest.raises(TypeError, match=r"^argument 'b0_threshold': must be real number, not NoneType$"):
        _orvane.b0_mask(data, bvals, b0_threshold=None)
    with pytest.raises(TypeError) as e:
        _orvane.b0_mask(data, bvals, data=data)
    assert str(e.value) == "b0_mask() got multiple values for argument 'data'"
    with pytest.raises(TypeError) as e:
        _orvane.b0_mask(data, bvals, foo=1)
    assert str(e.value) == "b0_mask() got an unexpected keyword argument 'foo'"
    with pytest.raises(TypeError) as e:
        _orvane.b0_mask(data, bvals, 50.0)
    assert str(e.value) == "b0_mask() takes 2 positional arguments but 3 were given"
    with pytest.raises(TypeError) as e:
        _orvane.b0_mask(data)
    assert str(e.value) == "b0_mask() missing 1 required positional argument: 'bvals'"
    np.testing.assert_array_equal(
        _orvane.b0_mask(data, bvals, b0_threshold=10), _orvane.b0_mask(data, bvals, b0_threshold=10.0)
    )


def test_registered_with_its_signature():
    assert _orvane.b0_mask.__text_signature__ == "(data, bvals, *, b0_threshold=50.0)"
    assert _orvane.b0_mask.__doc__.endswith("The fallback brain mask: mean b=0 above 1% of its maximum.")
    names = _orvane.__all__
    assert names.index("dti_fit_restore") < names.index("b0_mask") < names.index("affine_rotation")
