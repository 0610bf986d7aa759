"""RAS+ reorientation against nibabel's orientation routines."""

import _orvane_test_canon as canon
import nibabel as nib
import numpy as np
import pytest
from nibabel.orientations import apply_orientation, inv_ornt_aff, io_orientation


def rotation(rng, max_degrees):
    """A rotation by less than `max_degrees` about a random axis."""
    axis = rng.normal(size=3)
    axis /= np.linalg.norm(axis)
    angle = np.radians(rng.uniform(0.0, max_degrees))
    k = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
    return np.eye(3) + np.sin(angle) * k + (1 - np.cos(angle)) * (k @ k)


def random_affine(rng):
    """An oblique (< 40°) signed permutation with random voxel sizes, and the
    code it must give: voxel axis k along world axis perm[k], sign signs[k]."""
    perm = rng.permutation(3)
    signs = rng.choice([-1, 1], size=3)
    linear = np.zeros((3, 3))
    linear[perm, np.arange(3)] = signs
    linear = rotation(rng, 39.0) @ linear @ np.diag(rng.uniform(0.3, 4.0, size=3))
    affine = np.eye(4)
    affine[:3, :3] = linear
    affine[:3, 3] = rng.uniform(-100, 100, size=3)
    return affine, [(int(perm[k]), int(signs[k])) for k in range(3)]


def nibabel_code(affine):
    return [(int(a), int(s)) for a, s in io_orientation(affine)]


def nibabel_canonical(volume, affine):
    img = nib.as_closest_canonical(nib.Nifti1Image(volume, affine))
    return np.asarray(img.dataobj), img.affine


def test_orientation_codes_match_io_orientation():
    rng = np.random.default_rng(1)
    for _ in range(300):
        affine, expected = random_affine(rng)
        assert canon.affine_axis_orientation(affine) == nibabel_code(affine) == expected


@pytest.mark.parametrize("channels", [None, 1, 3])
def test_volumes_match_as_closest_canonical(channels):
    rng = np.random.default_rng(2 + (channels or 0))
    for _ in range(40):
        affine, _ = random_affine(rng)
        shape = tuple(rng.integers(1, 7, size=3)) + (() if channels is None else (channels,))
        volume = rng.normal(size=shape).astype(np.float32)
        expected, expected_affine = nibabel_canonical(volume, affine)

        values, new_affine = canon.reorient_volume(volume, affine)
        assert values.dtype == np.float32
        np.testing.assert_array_equal(values, expected)
        np.testing.assert_allclose(new_affine, expected_affine, rtol=0, atol=1e-9)

        # The wrappers give the same arrays from any memory layout.
        for layout in (volume, np.asfortranarray(volume), volume[::-1, :, ::-1][::-1, :, ::-1]):
            if channels is None:
                np.testing.assert_array_equal(canon.canonicalize_volume3(layout, affine), expected)
            else:
                moved, moved_affine = canon.canonicalize_coefficients(layout, affine)
                np.testing.assert_array_equal(moved, expected)
                np.testing.assert_array_equal(moved_affine, new_affine)


def test_volumes_larger_than_the_copy_tiles():
    rng = np.random.default_rng(6)
    for shape in [(40, 33, 35), (37, 34, 3, 2), (5, 41, 36, 3)]:
        affine, _ = random_affine(rng)
        volume = rng.normal(size=shape).astype(np.float32)
        expected, _ = nibabel_canonical(volume, affine)
        layout = np.asfortranarray(volume)
        if volume.ndim == 3:
            np.testing.assert_array_equal(canon.canonicalize_volume3(layout, affine), expected)
        else:
            np.testing.assert_array_equal(canon.canonicalize_coefficients(layout, affine)[0], expected)


def test_canonical_affine_keeps_world_points():
    rng = np.random.default_rng(5)
    affine, _ = random_affine(rng)
    volume = np.arange(4 * 5 * 6, dtype=np.float32).reshape(4, 5, 6)
    moved, new_affine = canon.reorient_volume(volume, affine)
    for index in np.ndindex(*moved.shape):
        source = np.argwhere(volume == moved[index])[0]
        np.testing.assert_allclose(new_affine @ [*index, 1], affine @ [*source, 1], atol=1e-9)


def test_mask_matches_apply_orientation():
    rng = np.random.default_rng(3)
    for _ in range(30):
        affine, _ = random_affine(rng)
        mask = rng.random(size=tuple(rng.integers(1, 7, size=3))) > 0.5
        moved = canon.canonicalize_mask(np.asfortranarray(mask), affine)
        assert moved.dtype == np.bool_
        np.testing.assert_array_equal(moved, apply_orientation(mask, io_orientation(affine)))


@pytest.mark.parametrize(
    "affine",
    [np.diag([2.0, 2.0, 0.0, 1.0]), np.diag([np.nan, 2.0, 2.0, 1.0]), np.diag([2.0, np.inf, 2.0, 1.0])],
    ids=["singular", "nan", "inf"],
)
def test_codes_that_are_not_permutations_are_refused(affine):
    # A 2×3×10 grid: reorienting with a repeated world axis would address
    # voxels outside the output.
    volume = np.arange(60, dtype=np.float32).reshape(2, 3, 10)
    code = canon.affine_axis_orientation(affine)
    assert {axis for axis, _ in code} != {0, 1, 2}
    message = "does not send the voxel axes to three distinct world axes"
    with pytest.raises(ValueError, match=message):
        canon.reorient_volume(volume, affine)
    with pytest.raises(ValueError, match=message):
        canon.canonicalize_volume3(volume, affine)
    with pytest.raises(ValueError, match=message):
        canon.canonicalize_coefficients(volume[..., None], affine)
    with pytest.raises(ValueError, match=message):
        canon.canonicalize_mask(volume > 3, affine)


def test_singular_code_is_the_unassigned_axis_reused():
    # nibabel finds no axis for the zero column; ours falls back to x again.
    assert np.isnan(io_orientation(np.diag([2.0, 2.0, 0.0, 1.0]))[2]).all()
    assert canon.affine_axis_orientation(np.diag([2.0, 2.0, 0.0, 1.0])) == [(0, 1), (1, 1), (0, 1)]
    assert canon.affine_axis_orientation(np.diag([np.nan, 2.0, 2.0, 1.0])) == [(None, 1)] * 3


def test_zero_channels_give_an_empty_volume_of_the_reoriented_shape():
    affine = np.array([[0, -2.0, 0, 5], [2.0, 0, 0, 6], [0, 0, 2.0, 7], [0, 0, 0, 1]])
    volume = np.zeros((2, 3, 10, 0), dtype=np.float32)
    _, expected_affine = nibabel_canonical(np.zeros((2, 3, 10), np.float32), affine)
    moved, new_affine = canon.canonicalize_coefficients(volume, affine)
    assert moved.shape == (3, 2, 10, 0)
    np.testing.assert_allclose(new_affine, expected_affine, rtol=0, atol=1e-12)
    values, _ = canon.reorient_volume(volume, affine)
    assert values.shape == (3, 2, 10, 0)


def test_identity_affine_returns_the_volume_unchanged():
    affine = np.diag([2.0, 2.0, 2.0, 1.0])
    volume = np.random.default_rng(4).normal(size=(3, 4, 5, 2)).astype(np.float32)
    moved, new_affine = canon.canonicalize_coefficients(volume, affine)
    np.testing.assert_array_equal(moved, volume)
    np.testing.assert_array_equal(new_affine, affine)
    # Inverse transform of nibabel for the identity code is the identity.
    np.testing.assert_array_equal(inv_ornt_aff(io_orientation(affine), volume.shape[:3]), np.eye(4))
