import math

import numpy as np
import pytest

import _orvane as ov
import qc_reference as ref

NAN = float("nan")


def _both(bvals, bvecs, **kw):
    bvals = np.asarray(bvals, dtype=np.float64)
    bvecs = np.asarray(bvecs, dtype=np.float64)
    return ov.qc_neighbor_pairs(bvals, bvecs, **kw), ov.qc_contrast_pairs(bvals, bvecs, **kw)


@pytest.mark.parametrize(
    "seed, n_b0, shells, unit",
    [
        (0, 3, {1000: 30}, True),
        (1, 2, {1000: 20, 2000: 20, 3000: 10}, True),
        (2, 0, {700: 12}, False),  # unnormalised directions
        (3, 1, {1000: 2}, True),
        (4, 5, {40: 3, 60: 4}, True),  # b-values straddling the threshold
    ],
)
def test_pairs_match_brute_force(seed, n_b0, shells, unit):
    rng = np.random.default_rng(seed)
    bvals, bvecs = ref.random_table(rng, n_b0, shells, unit)
    perm = rng.permutation(len(bvals))
    bvals, bvecs = bvals[perm], bvecs[perm]
    neighbors, contrasts = _both(bvals, bvecs)
    assert neighbors == ref.neighbor_pairs(bvals, bvecs)
    assert contrasts == ref.contrast_pairs(bvals, bvecs)
    dwi = [k for k, b in enumerate(bvals) if b > 50.0]
    assert [i for i, _ in neighbors] == (dwi if len(dwi) > 1 else [])
    assert all(type(i) is int and type(j) is int for i, j in neighbors + contrasts)


def test_pairs_follow_the_threshold():
    rng = np.random.default_rng(7)
    bvals, bvecs = ref.random_table(rng, 2, {1000: 8})
    for threshold in (0.0, 999.0, 1000.0, 5000.0):
        neighbors, contrasts = _both(bvals, bvecs, b0_threshold=threshold)
        assert neighbors == ref.neighbor_pairs(bvals, bvecs, threshold)
        assert contrasts == ref.contrast_pairs(bvals, bvecs, threshold)
    # b equal to the threshold is b=0; above every b-value nothing pairs.
    assert _both(bvals, bvecs, b0_threshold=1000.0) == ([], [])
    # b-values are not negative, so neither is the threshold that sorts them:
    # a negative one, NaN or an infinity is refused.
    for threshold, text in ((-1.0, "-1"), (float("nan"), "NaN"), (float("inf"), "inf")):
        with pytest.raises(ValueError, match=f"^b0_threshold must be a finite number ≥ 0, got {text}$"):
            _both(bvals, bvecs, b0_threshold=threshold)


def test_small_cases():
    z = [0.0, 0.0, 1.0]
    x = [1.0, 0.0, 0.0]
    # No DWI volume, or one.
    assert _both([0.0, 0.0], [z, z]) == ([], [])
    assert _both([0.0, 1000.0], [z, z]) == ([], [])
    # Opposite directions are the same encoding; ties keep the first.
    neighbors, contrasts = _both([1000.0, 1000.0, 1000.0], [z, [0, 0, -1.0], x])
    assert neighbors == [(0, 1), (1, 0), (2, 0)]
    assert contrasts == [(0, 2), (1, 2), (2, 0)]
    # Every direction on one axis: neighbours but no contrast pair.
    assert _both([1000.0, 1000.0, 2000.0], [z, [0, 0, -1.0], z]) == ([(0, 1), (1, 0), (2, 0)], [])
    # A NaN b-value is no b-value: refused, where it once read as no volume.
    for function in (ov.qc_neighbor_pairs, ov.qc_contrast_pairs):
        with pytest.raises(ValueError, match=r"^b-value of volume 0 must be a finite number ≥ 0, got NaN$"):
            function(np.array([NAN, 1000.0, 1000.0]), np.array([x, z, x]))


def test_pairs_need_not_be_mutual_and_scale_with_direction_length():
    bvals = [1000.0] * 3
    neighbors, _ = _both(bvals, [[1.0, 0, 0], [0.8, 0.6, 0], [0.6, 0.8, 0]])
    assert neighbors == [(0, 1), (1, 2), (2, 1)]
    # Directions are not normalised: doubling one moves its q-vector away.
    c = math.sqrt(0.5)
    assert _both(bvals, [[1.0, 0, 0], [0, 1.0, 0], [c, c, 0]])[0][0] == (0, 2)
    assert _both(bvals, [[1.0, 0, 0], [0, 1.0, 0], [2 * c, 2 * c, 0]])[0][0] == (0, 1)


def test_zero_and_nan_directions():
    z = [0.0, 0.0, 1.0]
    bvals = [1000.0] * 4
    bvecs = [[0.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.5, 0.0, 0.0], z]
    neighbors, contrasts = _both(bvals, bvecs)
    assert neighbors == ref.neighbor_pairs(bvals, np.array(bvecs))
    assert contrasts == ref.contrast_pairs(bvals, np.array(bvecs))
    # b·|g|² = 0: the zero vector's volume is b=0, neither paired nor a partner.
    assert [i for i, _ in neighbors] == [1, 2, 3] and all(0 not in pair for pair in neighbors + contrasts)
    bvecs_nan = [[NAN, 0.0, 1.0], [0.0, 1.0, 0.0], [1.0, 0.0, 0.0], z]
    for function in (ov.qc_neighbor_pairs, ov.qc_contrast_pairs):
        with pytest.raises(ValueError, match=r"^gradient direction of volume 0 is not finite \(\[NaN, 0, 1\]\)"):
            function(np.array(bvals), np.array(bvecs_nan))
    # On a b=0 row it takes no part.
    assert _both([0.0] + bvals[1:], bvecs_nan) == _both([0.0] + bvals[1:], [[0.0, 0.0, 0.0]] + bvecs_nan[1:])


@pytest.mark.parametrize("function", [ov.qc_neighbor_pairs, ov.qc_contrast_pairs])
def test_pair_errors(function):
    with pytest.raises(ValueError, match=r"^bvecs must have shape \(N, 3\), got \[5, 4\]$"):
        function(np.zeros(5), np.zeros((5, 4)))
    with pytest.raises(ValueError) as e:
        function(np.zeros(5), np.zeros((6, 3)))
    assert str(e.value) == "dimension mismatch: bvals (5) and bvecs (6) must have the same length"
    with pytest.raises(TypeError, match=r"^argument 'bvals': "):
        function(np.zeros(5, np.float32), np.zeros((5, 3)))
    with pytest.raises(TypeError, match=r"^argument 'bvecs': "):
        function(np.zeros(5), [[0.0, 0.0, 1.0]] * 5)
    with pytest.raises(TypeError, match=r"^argument 'b0_threshold': "):
        function(np.zeros(5), np.zeros((5, 3)), b0_threshold=None)
    with pytest.raises(TypeError, match="unexpected keyword argument 'n_threads'"):
        function(np.zeros(5), np.zeros((5, 3)), n_threads=1)
    with pytest.raises(TypeError, match="takes 2 positional arguments but 3 were given"):
        function(np.zeros(5), np.zeros((5, 3)), 50.0)


def test_strided_gradient_arrays():
    rng = np.random.default_rng(11)
    bvals, bvecs = ref.random_table(rng, 2, {1000: 10, 2000: 10})
    expected = _both(bvals, bvecs)
    assert _both(bvals[::-1].copy()[::-1], np.asfortranarray(bvecs)) == expected
    wide = np.zeros((len(bvals), 6))
    wide[:, ::2] = bvecs
    assert _both(np.repeat(bvals, 2)[::2], wide[:, ::2]) == expected
