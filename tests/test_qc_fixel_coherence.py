"""qc_fixel_coherence against a numpy reference built on nibabel's
reorientation and the brute-force continuity of fixel_qc_reference, with
closed forms for uniform fields and DIPY's tensor decomposition for a
DTI-like field."""

from math import log

import nibabel as nib
import numpy as np
import pytest

import _orvane
import fixel_qc_reference as ref

fixel_coherence = _orvane.qc_fixel_coherence

KEYS = ["coherence", "connected_voxels", "evaluated_voxels", "fa_threshold", "options", "threshold_elasticity"]
LN_RATIO = 0.44628710262841953  # ln(1.25 / 0.8)


def rotation(axis, degrees):
    axis = np.asarray(axis, dtype=np.float64) / np.linalg.norm(axis)
    k = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
    angle = np.radians(degrees)
    return np.eye(3) + np.sin(angle) * k + (1 - np.cos(angle)) * (k @ k)


def oblique_affine(rng):
    """A rotated (< 30°), axis-permuted, flipped, anisotropic affine with
    every linear entry non-zero."""
    linear = np.zeros((3, 3))
    linear[rng.permutation(3), np.arange(3)] = rng.choice([-1.0, 1.0], 3)
    linear = rotation(rng.normal(size=3), rng.uniform(5, 30)) @ linear @ np.diag(rng.uniform(0.8, 2.5, 3))
    affine = np.eye(4)
    affine[:3, :3] = linear
    affine[:3, 3] = rng.uniform(-80, 80, 3)
    return affine


def random_field(rng, shape=(9, 8, 7)):
    """Random directions and FA with voxels that must get no fixel: zero
    directions and FA that is 0, negative, NaN or minus infinity (an FA
    above 1, +inf included, is refused)."""
    principal_dir = rng.normal(size=shape + (3,)).astype(np.float32)
    fa = rng.uniform(0.05, 0.95, shape).astype(np.float32)
    mask = rng.random(shape) < 0.85
    flat_dir, flat_fa = principal_dir.reshape(-1, 3), fa.reshape(-1)
    picks = rng.choice(flat_fa.size, 25, replace=False)
    flat_dir[picks[:5]] = 0.0
    flat_fa[picks[5:20]] = np.repeat(np.float32([0.0, -0.3, np.nan]), 5)
    flat_fa[picks[20:]] = np.float32(-np.inf)
    return principal_dir, fa, mask


def canonical(volume, affine):
    img = nib.as_closest_canonical(nib.Nifti1Image(volume, affine))
    return np.asarray(img.dataobj), img.affine


def reference_report(principal_dir, fa, mask, affine, world_directions=False, quantile=0.1, angle=15.0):
    """The check computed from its definition: nibabel moves the voxels to
    RAS+, numpy maps and normalises the directions, and the brute-force
    continuity of the fixel QC reference runs on the resulting fixels."""
    if world_directions:
        r = np.eye(3)
    else:
        lin = affine[:3, :3]
        squared = (lin[0] * lin[0] + lin[1] * lin[1]) + lin[2] * lin[2]
        with np.errstate(all="ignore"):
            r = np.where(squared > 0, lin / np.sqrt(squared), 0.0)
    d, canon_affine = canonical(principal_dir, affine)
    fa_c, _ = canonical(fa, affine)
    mask_c, _ = canonical(mask.astype(np.uint8), affine)
    mask_c = mask_c.astype(bool)
    d = d.astype(np.float64)
    with np.errstate(all="ignore"):
        v = np.stack([(r[i, 0] * d[..., 0] + r[i, 1] * d[..., 1]) + r[i, 2] * d[..., 2] for i in range(3)], -1)
        squared = (v[..., 0] * v[..., 0] + v[..., 1] * v[..., 1]) + v[..., 2] * v[..., 2]
        unit = (v / np.sqrt(squared)[..., None]).astype(np.float32)
        keep = mask_c & np.isfinite(squared) & (squared > 0) & np.isfinite(fa_c) & (fa_c > 0)
    fixels = ref.Fixels(mask_c, keep[mask_c].astype(np.uint32), unit[keep], fa_c[keep], canon_affine)

    q = np.float32(quantile)
    result = ref.continuity(fixels, "quantile", q, angle)
    t = result["threshold"]
    elasticity = None
    if t is not None and t > 0:
        low = ref.continuity(fixels, "override", np.float32(0.8) * t, angle)["coherence"]
        high = ref.continuity(fixels, "override", t * np.float32(1.25), angle)["coherence"]
        if low is not None and high is not None and low > 0 and high > 0:
            elasticity = log(high / low) / LN_RATIO
    return {
        "coherence": result["coherence"],
        "connected_voxels": result["connected_voxels"],
        "evaluated_voxels": result["evaluated_voxels"],
        "fa_threshold": None if t is None else float(t),
        "options": {"angle_degrees": float(np.float32(angle)), "quantile": float(q)},
        "threshold_elasticity": elasticity,
    }


def assert_matches_reference(ours, expected):
    assert list(ours) == KEYS
    for key in ("connected_voxels", "evaluated_voxels", "fa_threshold", "options"):
        assert ours[key] == expected[key], key
    for key in ("coherence", "threshold_elasticity"):
        if expected[key] is None:
            assert ours[key] is None, key
        else:
            assert ours[key] == pytest.approx(expected[key], rel=1e-12, abs=1e-12), key


# --- the numpy reference -----------------------------------------------------


@pytest.mark.parametrize("seed", [1, 2, 3])
@pytest.mark.parametrize("world_directions", [False, True])
def test_matches_numpy_reference(seed, world_directions):
    rng = np.random.default_rng(seed)
    principal_dir, fa, mask = random_field(rng)
    affine = oblique_affine(rng)
    quantile, angle = rng.uniform(0.0, 0.6), rng.uniform(20.0, 60.0)
    ours = fixel_coherence(principal_dir, fa, mask, affine, world_directions=world_directions,
                           quantile=quantile, angle_degrees=angle)
    expected = reference_report(principal_dir, fa, mask, affine, world_directions, quantile, angle)
    assert_matches_reference(ours, expected)
    assert 0 < ours["connected_voxels"] < ours["evaluated_voxels"]
    assert ours["threshold_elasticity"] is not None


def test_inputs_of_any_memory_layout_give_the_same_report_and_are_not_modified():
    rng = np.random.default_rng(4)
    principal_dir, fa, mask = random_field(rng)
    affine = oblique_affine(rng)
    copies = [a.copy() for a in (principal_dir, fa, mask, affine)]
    expected = fixel_coherence(principal_dir, fa, mask, affine)
    fortran = [np.asfortranarray(a) for a in (principal_dir, fa, mask, affine)]
    assert fixel_coherence(*fortran) == expected
    for before, after in zip(copies, (principal_dir, fa, mask, affine)):
        np.testing.assert_array_equal(before, after)


# --- closed forms ------------------------------------------------------------


def test_defaults_and_key_order():
    rng = np.random.default_rng(5)
    principal_dir, fa, mask = random_field(rng, (4, 5, 6))
    report = fixel_coherence(principal_dir, fa, mask, np.eye(4))
    assert list(report) == KEYS
    assert list(report["options"]) == ["angle_degrees", "quantile"]
    assert report["options"] == {"angle_degrees": 15.0, "quantile": 0.10000000149011612}
    assert isinstance(report["evaluated_voxels"], int) and isinstance(report["fa_threshold"], float)


@pytest.mark.parametrize(
    "linear",
    [np.diag([2.0, 2.0, 2.0]), np.diag([-1.5, 2.0, 3.0]), np.array([[0, 0, 2.0], [-2.0, 0, 0], [0, 1.0, 0]])],
)
@pytest.mark.parametrize("axis", [0, 1, 2])
def test_uniform_field_is_fully_coherent(linear, axis):
    shape = (5, 6, 4)
    affine = np.eye(4)
    affine[:3, :3] = linear
    principal_dir = np.zeros(shape + (3,), np.float32)
    principal_dir[..., axis] = -0.5  # along one image axis; length and sign do not matter
    fa = np.full(shape, 0.6, np.float32)
    mask = np.ones(shape, bool)
    mask[0, 0, 0] = False
    report = fixel_coherence(principal_dir, fa, mask, affine)
    n = int(mask.sum())
    assert report["evaluated_voxels"] == report["connected_voxels"] == n
    assert report["coherence"] == 1.0
    assert report["fa_threshold"] == float(np.float32(0.6))
    # The rerun at 1.25 t evaluates nothing, so there is no slope.
    assert report["threshold_elasticity"] is None


def test_empty_mask():
    shape = (3, 4, 5)
    report = fixel_coherence(np.ones(shape + (3,), np.float32), np.ones(shape, np.float32), np.zeros(shape, bool),
                             np.eye(4))
    assert report == {
        "coherence": None, "connected_voxels": 0, "evaluated_voxels": 0, "fa_threshold": None,
        "options": {"angle_degrees": 15.0, "quantile": 0.10000000149011612}, "threshold_elasticity": None,
    }


def test_voxels_without_a_usable_direction_or_fa_get_no_fixel():
    # Quantile 0 resolves the smallest FA among the voxels that have a fixel.
    shape = (4, 4, 4)
    principal_dir = np.zeros(shape + (3,), np.float32)
    principal_dir[..., 0] = 1.0
    fa = np.full(shape, 0.5, np.float32)
    fa[1, 1, 1] = 0.0
    fa[1, 1, 2] = -0.01
    fa[1, 2, 1] = np.nan
    fa[2, 1, 1] = -np.inf
    principal_dir[2, 2, 2] = 0.0
    fa[2, 2, 2] = 0.01
    report = fixel_coherence(principal_dir, fa, np.ones(shape, bool), np.eye(4), quantile=0.0)
    assert report["fa_threshold"] == 0.5
    assert report["evaluated_voxels"] == 64 - 5


def test_flipped_along_x_with_adjusted_affine_gives_the_same_report():
    rng = np.random.default_rng(6)
    principal_dir, fa, mask = random_field(rng)
    affine = oblique_affine(rng)
    flip = np.diag([-1.0, 1.0, 1.0, 1.0])
    flip[0, 3] = fa.shape[0] - 1
    flipped_affine = affine @ flip
    # Image-axis directions change their x component with the axis.
    flipped_dir = principal_dir[::-1] * np.float32([-1, 1, 1])
    original = fixel_coherence(principal_dir, fa, mask, affine, angle_degrees=40.0)
    assert fixel_coherence(flipped_dir, fa[::-1], mask[::-1], flipped_affine, angle_degrees=40.0) == original
    assert original["connected_voxels"] > 0
    # World directions stay as they are.
    world = fixel_coherence(principal_dir, fa, mask, affine, world_directions=True, angle_degrees=40.0)
    flipped_world = fixel_coherence(principal_dir[::-1], fa[::-1], mask[::-1], flipped_affine,
                                    world_directions=True, angle_degrees=40.0)
    assert flipped_world == world


def test_the_sign_of_a_direction_does_not_matter():
    rng = np.random.default_rng(7)
    principal_dir, fa, mask = random_field(rng)
    affine = oblique_affine(rng)
    signs = rng.choice(np.float32([-1, 1]), fa.shape)[..., None]
    assert fixel_coherence(principal_dir * signs, fa, mask, affine) == fixel_coherence(principal_dir, fa, mask, affine)


def test_angle_tolerance_of_the_continuity():
    # Two voxels along x, the second direction 16.26° away from the first.
    principal_dir = np.zeros((2, 1, 1, 3), np.float32)
    principal_dir[0, 0, 0] = [1.0, 0.0, 0.0]
    principal_dir[1, 0, 0] = [0.96, 0.28, 0.0]
    fa = np.full((2, 1, 1), 0.5, np.float32)
    mask = np.ones((2, 1, 1), bool)
    assert fixel_coherence(principal_dir, fa, mask, np.eye(4), quantile=0.0)["coherence"] == 0.0
    assert fixel_coherence(principal_dir, fa, mask, np.eye(4), quantile=0.0, angle_degrees=20.0)["coherence"] == 1.0
    assert fixel_coherence(principal_dir, fa, mask, np.eye(4), angle_degrees=90.0)["coherence"] == 1.0


@pytest.mark.parametrize("seed", [8, 9])
def test_threads_do_not_change_the_report(seed):
    rng = np.random.default_rng(seed)
    principal_dir, fa, mask = random_field(rng, (12, 11, 10))
    affine = oblique_affine(rng)
    reports = [fixel_coherence(principal_dir, fa, mask, affine, angle_degrees=30.0, n_threads=n)
               for n in (None, 0, 1, 8)]
    assert all(r == reports[0] for r in reports)


# --- mended faults -------------------------------------------------------------


@pytest.mark.parametrize("bad", [[np.inf, 0, 0], [0, -np.inf, 1], [np.inf, np.inf, np.inf], [np.nan, 1, 0]])
@pytest.mark.parametrize("world_directions", [False, True])
def test_infinite_direction_components_give_no_fixel(bad, world_directions):
    rng = np.random.default_rng(10)
    principal_dir, fa, mask = random_field(rng)
    affine = oblique_affine(rng)
    candidates = np.argwhere(mask & np.isfinite(fa) & (fa > 0))
    voxels = [tuple(candidates[k]) for k in (3, 40, 77)]
    for voxel in voxels:
        principal_dir[voxel] = bad
    zeroed = principal_dir.copy()
    for voxel in voxels:
        zeroed[voxel] = 0.0
    # With the largest FA a stored (NaN) direction would be evaluated; with
    # the smallest it would set the quantile-0 threshold.
    for value, quantile in ((0.999, 0.5), (0.001, 0.0)):
        for voxel in voxels:
            fa[voxel] = value
        report = fixel_coherence(principal_dir, fa, mask, affine, world_directions=world_directions,
                                 quantile=quantile)
        assert report == fixel_coherence(zeroed, fa, mask, affine, world_directions=world_directions,
                                         quantile=quantile)
        expected = reference_report(zeroed, fa, mask, affine, world_directions, quantile)
        assert_matches_reference(report, expected)


@pytest.mark.parametrize(
    "linear",
    [
        np.full((3, 3), np.nan),
        np.diag([1.0, np.nan, 1.0]),
        np.diag([1.0, np.inf, 1.0]),
        np.array([[1.0, 1.0, 0.0], [0.0, 0.0, 1.0], [0.0, 0.0, 0.0]]),  # two equal columns
        np.diag([1.0, 1.0, 0.0]),
        np.zeros((3, 3)),
    ],
)
def test_affine_without_an_axis_permutation_is_refused(linear):
    affine = np.eye(4)
    affine[:3, :3] = linear
    shape = (3, 4, 5)
    with pytest.raises(ValueError) as error:
        fixel_coherence(np.ones(shape + (3,), np.float32), np.ones(shape, np.float32), np.ones(shape, bool), affine)
    text = str(error.value)
    assert text.startswith("fixel coherence: orientation ((")
    assert text.endswith("does not send the voxel axes to three distinct world axes (singular or non-finite affine)")


def test_singular_affine_with_an_axis_permutation_fails_in_the_qc():
    affine = np.eye(4)
    affine[:3, :3] = np.array([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0]])
    shape = (3, 4, 5)
    with pytest.raises(ValueError, match=r"^fixel coherence: format error: VOXEL_TO_RASMM has a singular linear part$"):
        fixel_coherence(np.ones(shape + (3,), np.float32), np.ones(shape, np.float32), np.ones(shape, bool), affine)


# --- argument and value errors ---------------------------------------------------

SHAPE = (4, 5, 6)


def good_arguments():
    return [np.ones(SHAPE + (3,), np.float32), np.ones(SHAPE, np.float32), np.ones(SHAPE, bool), np.eye(4)]


@pytest.mark.parametrize(
    "position,value,name",
    [
        (0, np.ones(SHAPE + (3,), np.float64), "principal_dir"),
        (0, np.ones(SHAPE, np.float32), "principal_dir"),
        (1, np.ones(SHAPE + (1,), np.float32), "fa"),
        (1, [[[1.0]]], "fa"),
        (2, None, "mask"),
        (2, np.ones(SHAPE, np.uint8), "mask"),
        (3, np.eye(4, dtype=np.float32), "affine"),
        (3, np.ones(16), "affine"),
    ],
)
def test_wrong_array_types_are_type_errors(position, value, name):
    args = good_arguments()
    args[position] = value
    with pytest.raises(TypeError, match=rf"^argument '{name}': '.+' object cannot be converted to "):
        fixel_coherence(*args)


@pytest.mark.parametrize(
    "keyword,value",
    [("world_directions", 1), ("world_directions", None), ("quantile", None), ("quantile", "0.1"),
     ("angle_degrees", "15"), ("n_threads", 1.5)],
)
def test_wrong_option_types_are_type_errors(keyword, value):
    with pytest.raises(TypeError, match=rf"^argument '{keyword}': "):
        fixel_coherence(*good_arguments(), **{keyword: value})


def test_binding_errors():
    args = good_arguments()
    with pytest.raises(TypeError, match=r"^qc_fixel_coherence\(\) takes 4 positional arguments but 5 were given$"):
        fixel_coherence(*args, True)
    with pytest.raises(TypeError, match=r"^qc_fixel_coherence\(\) missing 2 required positional arguments: "
                                        r"'mask' and 'affine'$"):
        fixel_coherence(*args[:2])
    with pytest.raises(TypeError, match=r"^qc_fixel_coherence\(\) got an unexpected keyword argument 'angle'$"):
        fixel_coherence(*args, angle=10.0)
    with pytest.raises(TypeError, match=r"^qc_fixel_coherence\(\) got multiple values for argument 'fa'$"):
        fixel_coherence(*args, fa=args[1])
    with pytest.raises(ValueError, match="^n_threads must be an integer \u2265 0, got -1$"):
        fixel_coherence(*args, n_threads=-1)
    # Accepted: keywords for positionals, NumPy's bool, integers as numbers.
    report = fixel_coherence(principal_dir=args[0], fa=args[1], mask=args[2], affine=args[3],
                             world_directions=np.True_, quantile=0, angle_degrees=90)
    assert report["options"] == {"angle_degrees": 90.0, "quantile": 0.0}


def test_type_errors_come_before_value_errors():
    args = good_arguments()
    args[2], args[3] = None, np.eye(3)
    with pytest.raises(TypeError, match="^argument 'mask'"):
        fixel_coherence(*args)


@pytest.mark.parametrize(
    "shapes,text",
    [
        (((4, 5, 6, 2), (4, 5, 6), (4, 5, 6)), "principal_dir [4, 5, 6, 2], fa [4, 5, 6] and mask [4, 5, 6]"),
        (((4, 5, 6, 3), (4, 5, 6), (4, 5, 7)), "principal_dir [4, 5, 6, 3], fa [4, 5, 6] and mask [4, 5, 7]"),
        (((4, 6, 5, 3), (4, 5, 6), (4, 5, 6)), "principal_dir [4, 6, 5, 3], fa [4, 5, 6] and mask [4, 5, 6]"),
    ],
)
def test_grid_mismatch(shapes, text):
    d, f, m = shapes
    with pytest.raises(ValueError) as error:
        fixel_coherence(np.ones(d, np.float32), np.ones(f, np.float32), np.ones(m, bool), np.eye(4))
    assert str(error.value) == (
        "dimension mismatch: " + text + " must share a grid (principal_dir with 3 channels)"
    )


def test_affine_shape():
    args = good_arguments()
    args[3] = np.eye(3)
    with pytest.raises(ValueError, match=r"^affine must be 4x4, got \[3, 3\]$"):
        fixel_coherence(*args)


@pytest.mark.parametrize(
    "options,text",
    [
        ({"quantile": 1.0}, "invalid argument: threshold quantile must be within [0, 1), found 1"),
        ({"quantile": -0.5}, "invalid argument: threshold quantile must be within [0, 1), found -0.5"),
        ({"quantile": float("nan")}, "invalid argument: threshold quantile must be within [0, 1), found NaN"),
        ({"angle_degrees": 90.5}, "invalid argument: angle_degrees must be finite and within [0, 90], found 90.5"),
        ({"angle_degrees": -0.25}, "invalid argument: angle_degrees must be finite and within [0, 90], found -0.25"),
        ({"angle_degrees": float("inf")},
         "invalid argument: angle_degrees must be finite and within [0, 90], found inf"),
    ],
)
def test_option_values_out_of_range(options, text):
    with pytest.raises(ValueError) as error:
        fixel_coherence(*good_arguments(), **options)
    assert str(error.value) == "fixel coherence: " + text


# --- a DTI-like field --------------------------------------------------------------


def arc_tensor_field(rng, shape=(18, 18, 5)):
    """Tensors of a circular tract (directions tangent to circles about the
    grid's centre in the x-y plane, high FA) inside an annulus, isotropic-ish
    noise outside; returned as the principal direction and FA that DIPY's
    eigen-decomposition gives."""
    from dipy.reconst.dti import decompose_tensor, fractional_anisotropy

    x, y, _ = np.meshgrid(*(np.arange(n, dtype=np.float64) for n in shape), indexing="ij")
    cx, cy = (shape[0] - 1) / 2, (shape[1] - 1) / 2
    radius = np.hypot(x - cx, y - cy)
    tangent = np.stack([-(y - cy), x - cx, np.zeros_like(x)], -1)
    tangent /= np.maximum(radius, 1e-9)[..., None]
    tract = (radius > 3.0) & (radius < 8.0)
    noise = rng.normal(size=shape + (3,))
    e1 = np.where(tract[..., None], tangent, noise / np.linalg.norm(noise, axis=-1, keepdims=True))
    l1 = np.where(tract, 1.7e-3, 0.9e-3)
    l2 = np.where(tract, 0.3e-3, 0.8e-3)
    tensors = l2[..., None, None] * np.eye(3) + (l1 - l2)[..., None, None] * (e1[..., :, None] * e1[..., None, :])
    evals, evecs = decompose_tensor(tensors)
    principal_dir = evecs[..., :, 0].astype(np.float32)
    fa = fractional_anisotropy(evals).astype(np.float32)
    return principal_dir, fa, radius < 9.0, tract


def test_dti_like_field():
    rng = np.random.default_rng(11)
    principal_dir, fa, mask, tract = arc_tensor_field(rng)
    # A typical scanner affine: LAS with anisotropic voxels, image-axis
    # directions as a tensor fit in the bvecs' frame returns them.
    affine = np.array([[-2.0, 0, 0, 40.0], [0, 2.0, 0, -30.0], [0, 0, 2.5, -10.0], [0, 0, 0, 1.0]])
    report = fixel_coherence(principal_dir, fa, mask, affine, quantile=0.5, angle_degrees=30.0)
    expected = reference_report(principal_dir, fa, mask, affine, quantile=0.5, angle=30.0)
    assert_matches_reference(report, expected)
    # Half the masked voxels by FA are evaluated: the tract's, which follow
    # the arc from voxel to voxel.
    assert report["fa_threshold"] == pytest.approx(float(np.sort(fa[mask])[int(mask.sum()) // 2]))
    assert report["evaluated_voxels"] == int((fa[mask] >= report["fa_threshold"]).sum())
    assert report["coherence"] > 0.9
    # Over all masked voxels (quantile 0) the noise outside the tract drags
    # the coherence down.
    everything = fixel_coherence(principal_dir, fa, mask, affine, quantile=0.0, angle_degrees=30.0)
    assert everything["evaluated_voxels"] == int(mask.sum())
    assert everything["coherence"] < report["coherence"]


def test_mask_bytes_other_than_one_count_as_true():
    rng = np.random.default_rng(12)
    principal_dir, fa, mask = random_field(rng)
    raw = mask.astype(np.uint8) * rng.integers(1, 255, mask.shape, dtype=np.uint8)
    affine = oblique_affine(rng)
    expected = fixel_coherence(principal_dir, fa, mask, affine)
    assert fixel_coherence(principal_dir, fa, raw.view(bool), affine) == expected
