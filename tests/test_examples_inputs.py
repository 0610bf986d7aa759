"""What the runnable examples read and how they check it, before any work:
the FSL bvec table in either layout turned into world directions (against
DIPY's reader and MRtrix's conversion), the brain mask or the fallback b=0
mask and its warning, the shells as the package groups them and the one
single_shell.py selects, and the directions the tensor fit needs (against
DIPY's tensor design). Both examples take these helpers from one module."""

import ast
import subprocess

import nibabel as nib
import numpy as np
import pytest

import _orvane
from conftest import ROOT
from example_series import (AFFINES, CONVERSION_CASES, EXAMPLES, SAGITTAL, affine_of, checks_of, example,
                            needs_mrtrix, to_fsl, unit_directions)

# Runs the examples or scripts as whole programs (see pyproject.toml's markers).
pytestmark = pytest.mark.program_runs

@CONVERSION_CASES
def test_fsl_bvecs_become_world_directions(tmp_path, affine):
    world = unit_directions(20, 7)
    np.savetxt(tmp_path / "bvec", to_fsl(world, affine).T, fmt="%.12f")
    convert = checks_of("single_shell")["fsl_bvecs_to_world"]
    got = convert(np.loadtxt(tmp_path / "bvec"), affine)
    assert got.dtype == np.float64 and got.shape == (20, 3) and got.flags.c_contiguous
    np.testing.assert_allclose(got, world, atol=1e-10)
    same = checks_of("multi_shell")["fsl_bvecs_to_world"](np.loadtxt(tmp_path / "bvec"), affine)
    np.testing.assert_array_equal(got, same)


def top_level_names(path):
    """The functions and constants a file defines at its top level."""
    names = set()
    for node in ast.parse(path.read_text()).body:
        if isinstance(node, ast.FunctionDef):
            names.add(node.name)
        elif isinstance(node, ast.Assign):
            names |= {target.id for target in node.targets if isinstance(target, ast.Name)}
    return names


def test_examples_take_their_shared_helpers_from_one_module():
    """Both examples load, check and group the series and check and write
    their outputs with the helpers of example_checks.py: neither defines one
    of them itself, so the two cannot drift apart."""
    shared = top_level_names(ROOT / "examples" / "example_checks.py")
    assert {"fsl_bvecs_to_world", "fail", "shape_text", "existing_file", "read_image", "image_data", "read_table",
            "read_bvec_file", "load_series", "load_mask", "group_shells", "shell_means_text", "B0_THRESHOLD",
            "SHELL_TOLERANCE", "read_gradient_vectors", "read_as_b0_volumes", "grouping_bvals", "bvalue_text",
            "check_tensor_directions", "check_outputs", "temporary_beside", "exporting", "write_outputs", "call",
            "number_option", "add_threads_option", "grid_differences"} <= shared
    for name in ("single_shell", "multi_shell"):
        assert not shared & top_level_names(ROOT / "examples" / f"{name}.py"), name
        namespace, checks = example(name), checks_of(name)
        assert checks["__file__"] == str(ROOT / "examples" / "example_checks.py")
        for helper in shared & namespace.keys():
            assert namespace[helper] is checks[helper], (name, helper)


@EXAMPLES
@CONVERSION_CASES
def test_bvec_file_in_either_layout_gives_the_same_directions(tmp_path, capsys, name, affine):
    """FSL writes three rows; a file of one row per volume (DIPY ships
    small_64D.bvec so) must give the same world directions, not a scramble."""
    world = unit_directions(20, 11)
    table = to_fsl(world, affine)
    np.savetxt(tmp_path / "rows.bvec", table.T, fmt="%.12f")
    np.savetxt(tmp_path / "columns.bvec", table, fmt="%.12f")
    checks = checks_of(name)
    read, convert = checks["read_bvec_file"], checks["fsl_bvecs_to_world"]
    rows = read(tmp_path / "rows.bvec", 20)
    assert "3 rows x N columns" in capsys.readouterr().out
    columns = read(tmp_path / "columns.bvec", 20)
    assert "N rows x 3 columns, transposed" in capsys.readouterr().out
    np.testing.assert_array_equal(rows, columns)
    np.testing.assert_allclose(convert(columns, affine), world, atol=1e-10)
    # DIPY's reader takes both layouts the same way.
    from dipy.io.gradients import read_bvals_bvecs

    np.savetxt(tmp_path / "bval", np.full((1, 20), 1000.0), fmt="%g")
    for path in ("rows.bvec", "columns.bvec"):
        np.testing.assert_allclose(rows.T, read_bvals_bvecs(str(tmp_path / "bval"), str(tmp_path / path))[1],
                                   atol=1e-12)


def test_dipy_small_64d_bvecs_read_as_dipy_reads_them():
    """The shipped file holds one row per volume (and NaN for its b=0)."""
    from dipy.data import get_fnames
    from dipy.io.gradients import read_bvals_bvecs

    _, bval_file, bvec_file = get_fnames(name="small_64D")
    bvals, dipy_bvecs = read_bvals_bvecs(str(bval_file), str(bvec_file))
    assert np.loadtxt(bvec_file).shape == (len(bvals), 3)
    ours = checks_of("single_shell")["read_bvec_file"](bvec_file, len(bvals))
    np.testing.assert_array_equal(ours.T, dipy_bvecs)


@pytest.mark.parametrize("shape", [(4, 20), (20, 2), (3, 21), (19, 3), (1, 60)])
def test_other_bvec_layouts_are_refused(tmp_path, shape):
    np.savetxt(tmp_path / "dwi.bvec", np.ones(shape), fmt="%g")
    with pytest.raises(SystemExit, match=rf"bvecs table is {shape[0]} x {shape[1]}; with 20 b-values it must be "
                                         r"3 x 20 or 20 x 3$"):
        checks_of("single_shell")["read_bvec_file"](tmp_path / "dwi.bvec", 20)


def noisy_head(shape=(20, 20, 8), seed=3):
    """An ellipsoid head in a field of Rician-like background noise, whose
    brightest noise passes 1 % of the head's signal: the fallback keeps the
    head and part of the background."""
    rng = np.random.default_rng(seed)
    grids = np.meshgrid(*[np.linspace(-1, 1, n) for n in shape], indexing="ij")
    head = (grids[0] ** 2 / 0.5 + grids[1] ** 2 / 0.6 + grids[2] ** 2 / 0.8) < 1.0
    noise = np.abs(rng.normal(0.0, 8.0, shape + (2,)) + 1j * rng.normal(0.0, 8.0, shape + (2,)))
    return (np.where(head[..., None], 1000.0, 0.0) + noise).astype(np.float32)


@EXAMPLES
@pytest.mark.parametrize("field", ["tissue everywhere", "dark background", "noisy background"])
def test_the_fallback_mask_always_says_what_it_kept(capsys, name, field):
    """Without --mask, the examples warn every time, with the share of the
    field of view the fallback kept (computed here from its definition: mean
    b=0 above 1 % of the largest)."""
    load_mask = example(name)["load_mask"]
    bvals = np.array([0.0, 1000.0])
    tissue = np.full((10, 10, 4, 2), 100.0, np.float32)
    if field == "tissue everywhere":
        data = tissue
    elif field == "dark background":
        data = np.zeros_like(tissue)
        data[3:7, 3:7] = 100.0
    else:
        data = noisy_head()
    b0 = data[..., 0]
    expected = b0 > 0.01 * b0.max()
    mask = load_mask(None, data, bvals)
    np.testing.assert_array_equal(mask, expected)
    warning = capsys.readouterr().err
    share = f"keeps {expected.mean():.1%} of the field of view ({int(expected.sum())} of {expected.size} voxels)"
    assert warning.startswith("warning: no --mask given; the fallback b=0 mask") and share in warning
    assert "--mask mask.nii.gz" in warning
    if field == "noisy background":
        assert 0.05 < (expected & (b0 < 500)).sum() / (b0 < 500).sum() < 0.95  # part of the background kept


@EXAMPLES
def test_a_given_mask_is_read_without_a_warning(tmp_path, capsys, name):
    mask = np.zeros((4, 5, 3), np.uint8)
    mask[1:3, 2:4, 1] = 1
    nib.save(nib.Nifti1Image(mask, np.eye(4)), tmp_path / "mask.nii.gz")
    got = example(name)["load_mask"](str(tmp_path / "mask.nii.gz"), np.zeros((4, 5, 3, 2), np.float32), None)
    np.testing.assert_array_equal(got, mask > 0)
    assert capsys.readouterr().err == ""


@pytest.mark.parametrize("series", ["small_64D", "small_101D"])
def test_the_fallback_mask_keeps_all_of_dipys_series(capsys, series):
    """Real data with background noise: the fallback keeps every voxel, and
    the examples say so."""
    from dipy.data import get_fnames

    image, bval_file, _ = get_fnames(name=series)
    data = nib.load(image).get_fdata(dtype=np.float32)
    assert example("multi_shell")["load_mask"](None, data, np.loadtxt(bval_file).reshape(-1)).all()
    n = int(np.prod(data.shape[:3]))
    assert f"keeps 100.0% of the field of view ({n} of {n} voxels)" in capsys.readouterr().err


def test_examples_group_shells_as_the_package_does():
    """The examples' shell grouping (the one they refuse and select shells
    by) against the package's own, at its tolerance, on tables whose shells
    spread over several tens of s/mm^2."""
    frame = pytest.importorskip("_orvane_test_frame")
    group_shells = example("single_shell")["group_shells"]
    rng = np.random.default_rng(11)
    for _ in range(60):
        n = int(rng.integers(1, 60))
        # Folded at 0: the examples and the package refuse a b-value below 0.
        bvals = np.abs(rng.choice([0.0, 5.0, 1000.0, 1080.0, 2000.0, 3000.0], size=n) + rng.normal(0, 25, size=n))
        theirs = frame.gradient_table(bvals, np.tile([1.0, 0.0, 0.0], (n, 1)))["shells"]
        b0, shells = group_shells(bvals)
        ours = ([(b0, 0.0)] if b0 else []) + [(volumes, mean) for mean, volumes in shells]
        assert [list(volumes) for volumes, _ in ours] == [list(volumes) for volumes, _ in theirs]
        np.testing.assert_array_equal([mean for _, mean in ours], [mean for _, mean in theirs])


# b=0 twice, shells near 1000 (mean 1007.5), 2000 (mean 2002.5) and 3000.
MULTI = np.array([0.0, 1000.0, 1995.0, 3000.0, 5.0, 1015.0, 2010.0, 990.0, 1025.0])


@pytest.mark.parametrize("bvals, shell, kept, refusal", [
    (MULTI, None, None, "this series has 3 (mean b-values 1007.5, 2002.5, 3000 s/mm^2). Pass --shell B to fit the "
                        "b=0 volumes and the shell nearest B (for example --shell 1007.5)"),
    (MULTI, 1000.0, [0, 1, 4, 5, 7, 8], None),
    (MULTI, 2040.0, [0, 2, 4, 6], None),
    (MULTI, 3049.0, [0, 3, 4], None),
    (MULTI, 1500.0, None, "--shell 1500: no shell has a mean b-value within 50 s/mm^2 of it (mean b-values 1007.5, "
                          "2002.5, 3000 s/mm^2)"),
    (MULTI[[0, 1, 4, 5, 7]], None, [0, 1, 2, 3, 4], None),
    (MULTI[[0, 1, 4, 5, 7]], 1000.0, [0, 1, 2, 3, 4], None),
    (MULTI[[0, 1, 4, 5, 7]], 2000.0, None, "no shell has a mean b-value within 50 s/mm^2 of it (mean b-values "
                                           "1001.67 s/mm^2)"),
])
def test_single_shell_selects_one_shell(capsys, bvals, shell, kept, refusal):
    select = example("single_shell")["select_shell"]
    if refusal is not None:
        with pytest.raises(SystemExit) as stop:
            select(bvals, shell)
        assert refusal in str(stop.value.code)
        return
    assert select(bvals, shell).tolist() == kept
    if shell is not None:
        left_out = len(bvals) - len(kept)
        assert f"({left_out} other volumes left out)" in capsys.readouterr().out


@needs_mrtrix
@CONVERSION_CASES
def test_fsl_conversion_agrees_with_mrtrix(tmp_path, affine):
    """MRtrix reads FSL bvecs into its scanner (world) frame."""
    bvals = np.r_[0.0, np.full(12, 1000.0)]
    world = np.vstack([np.zeros(3), unit_directions(12, 3)])
    nib.save(nib.Nifti1Image(np.ones((2, 3, 4, 13), np.float32), affine), tmp_path / "dwi.nii")
    np.savetxt(tmp_path / "bval", bvals[None], fmt="%g")
    np.savetxt(tmp_path / "bvec", to_fsl(world, affine).T, fmt="%.12f")
    subprocess.run(["mrconvert", "-quiet", "-fslgrad", tmp_path / "bvec", tmp_path / "bval", tmp_path / "dwi.nii",
                    "-export_grad_mrtrix", tmp_path / "grad.b", tmp_path / "dwi.mif"], check=True)
    theirs = np.loadtxt(tmp_path / "grad.b")[1:, :3]
    ours = checks_of("single_shell")["fsl_bvecs_to_world"](np.loadtxt(tmp_path / "bvec"), affine)[1:]
    np.testing.assert_allclose(ours, theirs, atol=1e-6)


@needs_mrtrix
def test_a_sheared_affine_needs_the_nearest_rotation(tmp_path):
    """The column-normalised 3x3 part of a sheared affine is no rotation: the
    conversion then misses MRtrix's reading of the same files, and the nearest
    rotation (the usage notes' recipe) matches it."""
    affine = affine_of(np.array([[2.0, 0.5, 0.0], [0.0, 2.0, 0.0], [0.0, 0.3, 2.5]]))
    bvals = np.r_[0.0, np.full(12, 1000.0)]
    fsl = np.vstack([np.zeros(3), unit_directions(12, 5)])
    nib.save(nib.Nifti1Image(np.ones((2, 3, 4, 13), np.float32), affine), tmp_path / "dwi.nii")
    np.savetxt(tmp_path / "bval", bvals[None], fmt="%g")
    np.savetxt(tmp_path / "bvec", fsl.T, fmt="%.12f")
    subprocess.run(["mrconvert", "-quiet", "-fslgrad", tmp_path / "bvec", tmp_path / "bval", tmp_path / "dwi.nii",
                    "-export_grad_mrtrix", tmp_path / "grad.b", tmp_path / "dwi.mif"], check=True)
    theirs = np.loadtxt(tmp_path / "grad.b")[1:, :3]
    ours = checks_of("single_shell")["fsl_bvecs_to_world"](fsl.T, affine)[1:]
    assert np.abs(ours - theirs).max() > 0.05
    assert np.abs(np.linalg.norm(ours, axis=1) - 1.0).max() > 0.05

    R = _orvane.affine_rotation(affine)
    U, _, Vt = np.linalg.svd(R)
    R = U @ Vt
    image_axis = fsl[1:].copy()
    image_axis[:, 0] *= -1.0  # det > 0
    np.testing.assert_allclose(image_axis @ R.T, theirs, atol=1e-6)
    # Without shear the nearest rotation is the matrix itself.
    for plain in [*AFFINES.values(), SAGITTAL]:
        R = _orvane.affine_rotation(plain)
        U, _, Vt = np.linalg.svd(R)
        np.testing.assert_allclose(U @ Vt, R, atol=1e-12)


def on_cone(n, degrees):
    """`n` unit directions at `degrees` from the z axis."""
    azimuth = np.linspace(0.0, 2.0 * np.pi, n, endpoint=False)
    polar = np.radians(degrees)
    return np.column_stack([np.sin(polar) * np.cos(azimuth), np.sin(polar) * np.sin(azimuth),
                            np.full(n, np.cos(polar))])


def one_axis_near_another(angle):
    """The classic six directions, the last turned to `angle` radians from
    the first."""
    directions = np.array([[1, 0, 1], [-1, 0, 1], [0, 1, 1], [0, 1, -1], [1, 1, 0], [-1, 1, 0]]) / np.sqrt(2.0)
    across = np.cross(directions[0], [0.0, 0.0, 1.0])
    across /= np.linalg.norm(across)
    directions[5] = np.cos(angle) * directions[0] + np.sin(angle) * np.cross(across, directions[0])
    return directions


@pytest.mark.parametrize("directions, determined", [
    (unit_directions(6, 1), True), (unit_directions(30, 2), True), (unit_directions(5, 3), False),
    (np.repeat(unit_directions(3, 4), 4, axis=0), False), (on_cone(30, 54.7), False), (on_cone(30, 20.0), False),
    (np.vstack([on_cone(30, 20.0), [[1.0, 0.0, 0.0]]]), True),
    (np.vstack([unit_directions(5, 5), np.zeros((4, 3))]), False),
    (np.round(on_cone(8, 30.0), 3), False), (np.round(on_cone(8, 30.0), 6), False),
    (np.round(on_cone(8, 30.0), 8), False), (one_axis_near_another(1e-3), False),
    (one_axis_near_another(1e-2), True),
], ids=["6 random", "30 random", "5 random", "3 repeated", "cone at 54.7", "cone at 20", "cone and one more",
        "5 and 4 zero vectors", "cone at 30, 3 decimals", "cone at 30, 6 decimals", "cone at 30, 8 decimals",
        "an axis 1e-3 rad from another", "an axis 1e-2 rad from another"])
def test_the_direction_check_agrees_with_dipys_tensor_design(directions, determined):
    """A shell is refused exactly when the tensor cannot be determined from
    it, by the package's rule: when DIPY's tensor design matrix of the same
    table (b=0 first, b in units of the largest b-value) has a smallest
    singular value below 1e-3 of its largest. On a cone every direction
    satisfies one quadratic equation, so no number of them will do; written
    to a few decimals, a cone has full rank in floating point, and
    determines no tensor all the same."""
    from dipy.core.gradients import gradient_table
    from dipy.reconst.dti import design_matrix

    bvals = np.r_[0.0, np.full(len(directions), 1000.0)]
    bvecs = np.vstack([np.zeros(3), directions])
    squared = np.sum(bvecs * bvecs, axis=1)
    weighted = squared > 0.0  # DIPY reads a zero vector as b=0 only when its b-value is 0
    unit = bvecs / np.sqrt(np.where(weighted, squared, 1.0))[:, None]  # the rounded cone as the package reads it
    read = np.where(weighted, bvals * squared, 0.0)
    design = design_matrix(gradient_table(read, bvecs=unit))
    design[:, :6] /= read.max()
    singular = np.linalg.svd(design, compute_uv=False)
    ratio = singular[-1] / singular[0] if len(singular) == 7 else 0.0
    assert (ratio >= 1e-3) == determined
    check = example("single_shell")["check_tensor_directions"]
    if determined:
        assert check(bvals, bvecs, "dwi.bvec", "the shell at b = 1000 s/mm^2") is None
    else:
        with pytest.raises(SystemExit, match=r"^dwi\.bvec: .*the shell at b = 1000 s/mm\^2"):
            check(bvals, bvecs, "dwi.bvec", "the shell at b = 1000 s/mm^2")
    # The package's tensor fit judges the table by the same rule.
    data, mask = np.full((1, 1, 1, len(bvals)), 100.0, np.float32), np.ones((1, 1, 1), bool)
    if determined:
        _orvane.dti_fit_restore(data, bvals, bvecs, mask)
    else:
        with pytest.raises(ValueError, match="^the gradient table cannot determine a diffusion tensor"):
            _orvane.dti_fit_restore(data, bvals, bvecs, mask)
