"""The runnable examples under examples/, run end to end on a small synthetic
series written the way a scanner pipeline hands it over (NIfTI, FSL bvals and
bvecs) with oblique and flipped affines: the fibre direction found in the
exported files must be the true world direction."""

import ast
import functools
import gzip
import io
import json
import os
import re
import runpy
import shutil
import subprocess
import sys
from pathlib import Path

import nibabel as nib
import numpy as np
import pytest
import scipy.io

import _orvane
from conftest import ROOT

needs_mrtrix = pytest.mark.skipif(shutil.which("mrconvert") is None, reason="MRtrix3 not installed")

FIBRE = np.array([0.6, 0.0, 0.8])  # world RAS+, unit length
INPUT_GRID = (15, 6, 6)  # WM, GM and CSF slabs of 5 voxels along axis 0


def rotation(axis, degrees):
    axis = np.asarray(axis, dtype=float) / np.linalg.norm(axis)
    k = np.array([[0.0, -axis[2], axis[1]], [axis[2], 0.0, -axis[0]], [-axis[1], axis[0], 0.0]])
    a = np.radians(degrees)
    return np.eye(3) + np.sin(a) * k + (1.0 - np.cos(a)) * (k @ k)


def affine_of(linear, translation=(10.0, -20.0, 5.0)):
    affine = np.eye(4)
    affine[:3, :3] = linear
    affine[:3, 3] = translation
    return affine


AFFINES = {
    # det > 0: FSL stores x negated.
    "oblique": affine_of(rotation([1, 1, 0], 25) @ np.diag([2.0, 2.0, 2.5])),
    # Radiological storage, det < 0: FSL keeps the image axes as they are.
    "oblique-x-flipped": affine_of(np.diag([-2.0, 2.0, 2.0]) @ rotation([0, 0, 1], 30)),
}
# Voxel axes (y, z, x) of the world, to check the conversion on a permutation.
SAGITTAL = affine_of(np.array([[0.0, 0.0, -2.0], [2.0, 0.0, 0.0], [0.0, 2.5, 0.0]]))
CONVERSION_CASES = pytest.mark.parametrize("affine", [*AFFINES.values(), SAGITTAL], ids=[*AFFINES, "sagittal"])


def unit_directions(n, seed):
    v = np.random.default_rng(seed).standard_normal((n, 3))
    return v / np.linalg.norm(v, axis=1)[:, None]


def to_fsl(world, affine):
    """World directions as FSL stores them: on the image axes, x negated when
    the affine's determinant is positive."""
    linear = affine[:3, :3]
    image_axis = world @ (linear / np.linalg.norm(linear, axis=0))
    if np.linalg.det(linear) > 0:
        image_axis[:, 0] *= -1.0
    return image_axis


def write_series(root, affine, shells, grid, seed=0, one_row_per_volume=False):
    """Three tissue slabs along voxel axis 0 (WM, GM, CSF), one prolate tensor
    along FIBRE in the WM, 1 % noise; written as dwi.nii.gz, dwi.bval, dwi.bvec
    (FSL's three rows, or one row per volume). Returns the world gradient
    directions."""
    world = np.vstack([np.zeros((3, 3))] + [unit_directions(30, seed + i) for i in range(len(shells))])
    bvals = np.concatenate([np.zeros(3)] + [np.full(30, b) for b in shells])

    def signal(s0, axial, radial, axis=FIBRE):
        tensor = axial * np.outer(axis, axis) + radial * (np.eye(3) - np.outer(axis, axis))
        return s0 * np.exp(-bvals * np.einsum("ni,ij,nj->n", world, tensor, world))

    third = grid[0] // 3
    data = np.zeros(grid + (len(bvals),))
    data[:third] = signal(1000.0, 1.7e-3, 0.3e-3)
    for y in range(grid[1]):
        for z in range(grid[2]):
            md = 0.05e-3 * ((y + z) % 5)
            data[third : 2 * third, y, z] = signal(1100.0, 0.8e-3 + md, 0.8e-3 + md)
            data[2 * third :, y, z] = signal(3000.0, 3.0e-3 + md, 3.0e-3 + md)
    data *= 1.0 + 0.01 * np.random.default_rng(seed).standard_normal(data.shape)

    root.mkdir(parents=True, exist_ok=True)
    nib.save(nib.Nifti1Image(data.astype(np.float32), affine), root / "dwi.nii.gz")
    np.savetxt(root / "dwi.bval", bvals[None], fmt="%g")
    table = to_fsl(world, affine)
    np.savetxt(root / "dwi.bvec", table if one_row_per_volume else table.T, fmt="%.10f")
    nib.save(nib.Nifti1Image(np.ones(grid, np.uint8), affine), root / "mask.nii.gz")
    return world


# The examples import their shared checks from their own folder, which
# Python puts first on the path when it runs a script (runpy does not).
if str(ROOT / "examples") not in sys.path:
    sys.path.insert(0, str(ROOT / "examples"))


def example(name):
    return runpy.run_path(str(ROOT / "examples" / f"{name}.py"))


def checks_of(name):
    """The shared checks as the example `name` runs them: the namespace its
    load_series comes from."""
    return example(name)["load_series"].__globals__


def run_example(name, root, *options):
    example(name)["main"]([str(root / "dwi.nii.gz"), str(root / "dwi.bval"), str(root / "dwi.bvec"),
                           str(root / "out"), *options])
    return root / "out"


def angles_deg(directions, truth):
    directions = directions / np.linalg.norm(directions, axis=-1, keepdims=True)
    return np.degrees(np.arccos(np.clip(np.abs(directions @ truth), 0.0, 1.0)))


def wm_voxels(grid_affine, shape, input_affine):
    """Voxels of a grid with `grid_affine` whose centre lies in the WM slab
    (input voxel x < X/3) of the input grid, as a boolean array."""
    ijk = np.stack(np.meshgrid(*[np.arange(n) for n in shape], indexing="ij"), axis=-1).reshape(-1, 3)
    world = ijk @ grid_affine[:3, :3].T + grid_affine[:3, 3]
    source = (world - input_affine[:3, 3]) @ np.linalg.inv(input_affine[:3, :3]).T
    return (np.round(source[:, 0]) < INPUT_GRID[0] // 3).reshape(shape)


def unflip_xy(affine, shape):
    """The affine of a grid stored with its first two axes reversed, taken
    back to the unreversed grid."""
    flip = np.eye(4)
    for axis in (0, 1):
        if shape[axis] > 1:
            flip[axis, axis] = -1.0
            flip[axis, 3] = shape[axis] - 1
    return affine @ flip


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


EXAMPLES = pytest.mark.parametrize("name", ["single_shell", "multi_shell"])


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
            "SHELL_TOLERANCE", "zero_vector_volumes", "grouping_bvals", "check_tensor_directions", "check_outputs",
            "write_replacing", "call"} <= shared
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
        bvals = rng.choice([0.0, 5.0, 1000.0, 1080.0, 2000.0, 3000.0], size=n) + rng.normal(0, 25, size=n)
        theirs = frame.gradient_table(bvals, np.tile([1.0, 0.0, 0.0], (n, 1)))["shells"]
        b0, shells = group_shells(bvals)
        ours = ([(b0, 0.0)] if b0 else []) + [(volumes, mean) for mean, volumes in shells]
        assert [list(volumes) for volumes, _ in ours] == [list(volumes) for volumes, _ in theirs]
        np.testing.assert_array_equal([mean for _, mean in ours], [mean for _, mean in theirs])


# b=0 twice, shells near 1000 (mean 1007.5), 2000 (mean 2002.5) and 3000.
MULTI = np.array([0.0, 1000.0, 1995.0, 3000.0, 5.0, 1015.0, 2010.0, 990.0, 1025.0])


@pytest.mark.parametrize("bvals, shell, kept, refusal", [
    (MULTI, None, None, "this series has 3 (mean b-values 1008, 2002, 3000 s/mm^2). Pass --shell B to fit the "
                        "b=0 volumes and the shell nearest B (for example --shell 1008)"),
    (MULTI, 1000.0, [0, 1, 4, 5, 7, 8], None),
    (MULTI, 2040.0, [0, 2, 4, 6], None),
    (MULTI, 3049.0, [0, 3, 4], None),
    (MULTI, 1500.0, None, "--shell 1500: no shell has a mean b-value within 50 s/mm^2 of it (mean b-values 1008, "
                          "2002, 3000 s/mm^2)"),
    (MULTI[[0, 1, 4, 5, 7]], None, [0, 1, 2, 3, 4], None),
    (MULTI[[0, 1, 4, 5, 7]], 1000.0, [0, 1, 2, 3, 4], None),
    (MULTI[[0, 1, 4, 5, 7]], 2000.0, None, "no shell has a mean b-value within 50 s/mm^2 of it (mean b-values "
                                           "1002 s/mm^2)"),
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


@pytest.fixture(scope="module", params=list(AFFINES), ids=list(AFFINES))
def single_shell_run(request, tmp_path_factory):
    affine = AFFINES[request.param]
    root = tmp_path_factory.mktemp(request.param)
    write_series(root, affine, shells=(1000.0,), grid=INPUT_GRID)
    # The small field of view needs less erosion and a larger single-fibre
    # fraction than the defaults, which are set for a whole brain.
    return affine, run_example("single_shell", root, "--erode", "1", "--sfwm-pct", "5")


def test_the_fsl_frame_would_be_wrong(single_shell_run):
    """The check below can tell: taking the FSL table as world directions
    would turn the fibre far from the truth for these affines."""
    affine, _ = single_shell_run
    assert angles_deg(to_fsl(FIBRE[None], affine), FIBRE)[0] > 20.0


def test_single_shell_fixels_point_along_the_fibre(single_shell_run):
    affine, out = single_shell_run
    index_img = nib.load(out / "fixels" / "index.nii")
    directions_img = nib.load(out / "fixels" / "directions.nii")
    assert index_img.header["sizeof_hdr"] == 540  # NIfTI-2
    # The files hold their first two axes reversed; undo that to get the
    # container's order and its canonical affine.
    index = np.asarray(index_img.dataobj)[::-1, ::-1]
    directions = np.asarray(directions_img.dataobj)[::-1, ::-1, 0]
    grid_affine = unflip_xy(index_img.affine, index.shape)
    assert np.all(np.diag(grid_affine)[:3] > 0)  # canonical RAS+ grid

    wm = wm_voxels(grid_affine, index.shape[:3], affine)
    count, first = index[..., 0], index[..., 1]
    assert wm.sum() > 50 and np.all(count[wm] >= 1)
    assert np.median(angles_deg(directions[first[wm]], FIBRE)) < 3.0
    assert np.all(angles_deg(directions[first[wm]], FIBRE) < 6.0)


def mrtrix_peaks_in_wm(command, tmp_path, input_affine):
    """The first peak (world axes) that an MRtrix command writes, at the
    voxels of the WM slab."""
    subprocess.run([command[0], "-quiet", *command[1:], tmp_path / "peaks.mif"], check=True)
    # First axis fastest, so that the NIfTI axes are the image axes.
    subprocess.run(["mrconvert", "-quiet", "-strides", "1,2,3,4", tmp_path / "peaks.mif", tmp_path / "peaks.nii"],
                   check=True)
    peaks = nib.load(tmp_path / "peaks.nii")
    wm = wm_voxels(peaks.affine, peaks.shape[:3], input_affine)
    return np.asarray(peaks.dataobj)[wm][:, :3]


@needs_mrtrix
def test_single_shell_fod_image_peaks_along_the_fibre(single_shell_run, tmp_path):
    """MRtrix's own peak search on the exported .mif.gz, in its world frame."""
    affine, out = single_shell_run
    size = subprocess.run(["mrinfo", "-quiet", "-size", out / "wmfod.mif.gz"], check=True, capture_output=True,
                          text=True).stdout.split()
    assert [int(n) for n in size[3:]] == [45]
    found = mrtrix_peaks_in_wm(["sh2peaks", "-num", "1", out / "wmfod.mif.gz"], tmp_path, affine)
    assert len(found) > 50
    assert np.median(angles_deg(found, FIBRE)) < 3.0


@needs_mrtrix
def test_mrtrix_reads_the_fixel_directory_along_the_fibre(single_shell_run, tmp_path):
    """MRtrix reads the reversed NIfTI-2 fixel files through their strides."""
    affine, out = single_shell_run
    found = mrtrix_peaks_in_wm(["fixel2peaks", out / "fixels"], tmp_path, affine)
    assert len(found) > 50
    assert np.median(angles_deg(found, FIBRE)) < 3.0


def test_single_shell_writes_responses_and_tissue_maps(single_shell_run):
    affine, out = single_shell_run
    lmax = {t: _orvane.response_from_text((out / f"response_{t}.txt").read_text())[1] for t in ("wm", "gm", "csf")}
    assert lmax == {"wm": 8, "gm": 0, "csf": 0}
    csf = nib.load(out / "csf.nii.gz")
    np.testing.assert_allclose(csf.affine, affine, atol=1e-5)  # NIfTI-1 stores float32
    values = csf.get_fdata()
    third = INPUT_GRID[0] // 3
    assert values[2 * third :].mean() > 5.0 * values[:third].mean()
    assert (out / "qc.json").read_text().startswith("{")


@pytest.mark.parametrize("one_row_per_volume", [False, True], ids=["3xN", "Nx3"])
def test_multi_shell_fib_peaks_along_the_fibre(tmp_path, one_row_per_volume):
    affine = AFFINES["oblique"]
    write_series(tmp_path, affine, shells=(1000.0, 2000.0, 3000.0), grid=(6, 4, 4),
                 one_row_per_volume=one_row_per_volume)
    out = run_example("multi_shell", tmp_path)

    rtop = nib.load(out / "rtop.nii.gz")
    assert rtop.shape == (6, 4, 4) and np.all(rtop.get_fdata()[:2] > 0)

    with gzip.open(out / "shore.fib.gz") as f:
        fib = scipy.io.loadmat(io.BytesIO(f.read()))
    dims = tuple(int(n) for n in fib["dimension"].ravel())
    # The fib grid runs towards left, posterior, superior, first axis fastest;
    # its sphere vertices are (-x, -y, z) of world RAS+.
    index0 = fib["index0"].reshape(dims[::-1]).T
    vertices = fib["odf_vertices"].T
    lps_fibre = FIBRE * np.array([-1.0, -1.0, 1.0])
    # This affine keeps voxel axis order, so fib voxel i holds input voxel 5 - i.
    wm = index0[4:, 1:3, 1:3].ravel()
    assert np.all(angles_deg(vertices[wm], lps_fibre) < 8.0)


def readme_job():
    text = (ROOT / "README.md").read_text()
    blocks = re.findall(r"```python\n(.*?)```", text, flags=re.S)
    (job,) = [b for b in blocks if "ss3t_export" in b]
    return job


@pytest.fixture(scope="module")
def readme_run(single_shell_run, tmp_path_factory):
    """The README's code, as printed, on the series of the examples' run."""
    affine, out = single_shell_run
    work = tmp_path_factory.mktemp("readme")
    for name in ("dwi.nii.gz", "dwi.bval", "dwi.bvec", "mask.nii.gz"):
        os.symlink(out.parent / name, work / name)
    with pytest.MonkeyPatch.context() as patch:
        # The small field of view needs the same selection settings as above.
        patch.setattr(_orvane, "estimate_responses",
                      functools.partial(_orvane.estimate_responses, erode=1, sfwm_pct=5.0))
        patch.chdir(work)
        exec(compile(readme_job(), "README.md", "exec"), {})
    return affine, work


def test_readme_job_writes_its_outputs(readme_run):
    _, work = readme_run
    assert _orvane.response_from_text((work / "wm_response.txt").read_text())[1] == 8
    with gzip.open(work / "wmfod.mif.gz") as f:
        assert f.readline() == b"mrtrix image\n"


@needs_mrtrix
def test_readme_job_orients_the_fod(readme_run, tmp_path):
    affine, work = readme_run
    found = mrtrix_peaks_in_wm(["sh2peaks", "-num", "1", work / "wmfod.mif.gz"], tmp_path, affine)
    assert len(found) > 50
    assert np.median(angles_deg(found, FIBRE)) < 3.0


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


def usage_block(marker):
    text = (ROOT / "docs" / "usage.md").read_text()
    (block,) = [b for b in re.findall(r"```python\n(.*?)```", text, flags=re.S) if marker in b]
    return block


def partial_mask(grid):
    """A mask that no scrambled read of a record can reproduce."""
    mask = np.zeros(grid, bool)
    mask[1:, : grid[1] - 1, 1:] = True
    mask[grid[0] - 1, grid[1] - 2, grid[2] - 1] = mask[1, 0, 1] = False
    return mask


def shore_fib(tmp_path):
    """The multi-shell example's .fib.gz over a partial mask."""
    affine, grid = AFFINES["oblique"], (6, 4, 4)
    write_series(tmp_path, affine, shells=(1000.0, 2000.0, 3000.0), grid=grid)
    mask = partial_mask(grid)
    nib.save(nib.Nifti1Image(mask.astype(np.uint8), affine), tmp_path / "partial.nii.gz")
    run_example("multi_shell", tmp_path, "--mask", str(tmp_path / "partial.nii.gz"))
    return tmp_path / "out" / "shore.fib.gz", affine, mask


def ss3t_fib(tmp_path):
    """An SS3T .fib.gz of the single-shell series over a partial mask, with
    the responses the single-shell example estimates from it."""
    affine = AFFINES["oblique"]
    world = write_series(tmp_path, affine, shells=(1000.0,), grid=INPUT_GRID)
    out = run_example("single_shell", tmp_path, "--mask", str(tmp_path / "mask.nii.gz"), "--erode", "1",
                      "--sfwm-pct", "5")
    responses = [_orvane.response_from_text((out / f"response_{t}.txt").read_text()) for t in ("wm", "gm", "csf")]
    data = nib.load(tmp_path / "dwi.nii.gz").get_fdata(dtype=np.float32)
    bvals = np.loadtxt(tmp_path / "dwi.bval")
    mask = partial_mask(INPUT_GRID)
    fit = _orvane.ss3t_fit(data, bvals, world, mask, *responses)
    path = tmp_path / "ss3t.fib.gz"
    _orvane.ss3t_export(path, affine, mask, fit["wm"], fit["gm"], fit["csf"], fit["lmax_wm"], *responses)
    return path, affine, mask


@pytest.mark.parametrize("export", [shore_fib, ss3t_fib], ids=["shore_export", "ss3t_export"])
def test_fib_recipe_reads_every_per_voxel_record_right(tmp_path, export):
    """The usage notes' .fib.gz block, run on the file of each export, with
    a mask that no scrambled read can reproduce: every record read with it
    puts its voxels where the mask is, at the world positions of "trans";
    and the records are the ones the notes list for that export."""
    path, affine, mask = export(tmp_path)
    block = usage_block("fib_volume")
    block, replaced = re.subn(r'^path = "[^"]*"', f"path = {str(path)!r}", block, flags=re.M)
    assert replaced == 1
    names = {}
    exec(compile(block, "usage.md", "exec"), names)
    fib, dims, n_peaks = names["fib"], names["dims"], names["n_peaks"]

    records = {name for name in fib if not name.startswith("__")}
    ranked = {"fa", "index", "dispersion"} | ({"qa"} if export is shore_fib else set())
    n_odf = sum(1 for name in records if re.fullmatch(r"odf\d+", name))
    expected_records = ({"dimension", "voxel_size", "trans", "odf_vertices", "odf_faces", "mask", "z0"}
                        | {f"{stem}{k}" for stem in ranked for k in range(n_peaks)}
                        | {f"odf{c}" for c in range(n_odf)} | ({"gfa"} if export is shore_fib else set()))
    assert 1 <= n_peaks <= 5 and n_odf >= 1 and records == expected_records
    # K is the largest number of peaks in a voxel.
    assert np.any(names["fib_volume"](f"fa{n_peaks - 1}"))

    # The input voxel at the centre of every fib voxel.
    ijk = np.stack(np.meshgrid(*[np.arange(n) for n in dims], indexing="ij"), axis=-1).reshape(-1, 3)
    world = ijk @ names["trans"][:3, :3].T + names["trans"][:3, 3]
    source = np.round((world - affine[:3, 3]) @ np.linalg.inv(affine[:3, :3]).T).astype(int)
    expected = mask[tuple(source.T)].reshape(dims)
    np.testing.assert_array_equal(names["mask"] > 0, expected)
    np.testing.assert_array_equal(names["fa0"] > 0, expected)
    assert fib["fa0"].shape == (1, np.prod(dims))
    gfa = names["gfa"]
    if export is ss3t_fib:
        assert gfa is None
        return
    assert fib["gfa"].shape == (dims[0] * dims[1], dims[2])
    # GFA is 0 outside the mask and in a few isotropic voxels inside it.
    assert not np.any(gfa[~expected]) and np.count_nonzero(gfa[expected]) > 0.8 * expected.sum()
    # The 1-row way of reading gfa misplaces it.
    assert np.any(fib["gfa"].reshape(dims[::-1]).T[~expected])


def test_microstructure_nan_and_zero_come_from_the_formulas(tmp_path):
    """What the usage notes say of shore_microstructure with the rejection off,
    on the examples' three-tissue phantom: QIV is NaN in most GM voxels and
    RTOP is 0 in most CSF voxels, while RTOP, RTAP, RTPP and MSD are positive
    throughout the WM slab."""
    write_series(tmp_path, AFFINES["oblique"], shells=(1000.0, 2000.0, 3000.0), grid=INPUT_GRID)
    data = nib.load(tmp_path / "dwi.nii.gz").get_fdata(dtype=np.float32)
    bvals = np.r_[np.zeros(3), np.repeat([1000.0, 2000.0, 3000.0], 30)]
    bvecs = np.vstack([np.zeros((3, 3))] + [unit_directions(30, i) for i in range(3)])
    mask = np.ones(INPUT_GRID, bool)
    coefficients = _orvane.shore_fit(data, bvals, bvecs, mask)["coefficients"]
    directions = _orvane.dti_fit_restore(data, bvals, bvecs, mask)["principal_dir"]
    maps = _orvane.shore_microstructure(coefficients, 6, 700.0, mask, directions, outlier_factor=None)
    wm, gm, csf = (slice(5 * t, 5 * t + 5) for t in range(3))
    assert np.isnan(maps["qiv"][gm]).mean() > 0.5
    assert (maps["rtop"][csf] == 0).mean() > 0.5
    for name in ("rtop", "rtap", "rtpp", "msd"):
        assert np.all(np.isfinite(maps[name][wm]) & (maps[name][wm] > 0)), name


def test_readme_job_reads_a_bvec_file_of_one_row_per_volume(readme_run, tmp_path):
    """The README's code, as printed, on the same series with its bvec file
    stored one row per volume: the same outputs, to the byte."""
    _, work = readme_run
    for name in ("dwi.nii.gz", "dwi.bval", "mask.nii.gz"):
        os.symlink(os.path.realpath(work / name), tmp_path / name)
    np.savetxt(tmp_path / "dwi.bvec", np.loadtxt(work / "dwi.bvec").T, fmt="%.10f")
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(_orvane, "estimate_responses",
                      functools.partial(_orvane.estimate_responses, erode=1, sfwm_pct=5.0))
        patch.chdir(tmp_path)
        exec(compile(readme_job(), "README.md", "exec"), {})
    assert (tmp_path / "wm_response.txt").read_text() == (work / "wm_response.txt").read_text()
    with gzip.open(tmp_path / "wmfod.mif.gz") as ours, gzip.open(work / "wmfod.mif.gz") as theirs:
        assert ours.read() == theirs.read()


SMALL_FIELD = "The selection's defaults suit a whole brain. For a small field of view, relax the "
HINT_ALL = SMALL_FIELD + ("options: --erode (fewer erosion passes, down to 0), --sfwm-pct, --gm-pct and --csf-pct "
                          "(larger shares), for example --erode 0 --sfwm-pct 5 --gm-pct 10 --csf-pct 20.")
HINT_BUT_SFWM = SMALL_FIELD + ("options: --erode (fewer erosion passes, down to 0), --gm-pct and --csf-pct (larger "
                               "shares), for example --erode 0 --gm-pct 10 --csf-pct 20.")
HINT_CSF = SMALL_FIELD + "option: --csf-pct (a larger share), for example --csf-pct 20."


# Every run below passes "--erode 1 --sfwm-pct 5" first: the hint names
# only the options not yet at least as relaxed as it suggests.
@pytest.mark.parametrize("option, value, said, hinted", [
    ("--gm-pct", "0.01", "refined GM voxels rounds to zero — raise the percentage", HINT_BUT_SFWM),
    ("--csf-pct", "0.01", "refined CSF voxels rounds to zero — raise the percentage", HINT_BUT_SFWM),
    ("--sfwm-pct", "0.01", "refined single-fiber WM voxels rounds to zero — raise the percentage", HINT_ALL),
    ("--erode", "9", "— lower the erosion count", HINT_BUT_SFWM),
    # Not short of voxels: the message names its own remedy, and no hint.
    ("--fa", "0.99", "no voxel exceeds the crude WM FA threshold (0.99)", None),
])
def test_single_shell_passes_the_selection_settings_its_messages_name(single_shell_run, capsys, option, value, said,
                                                                      hinted):
    _, out = single_shell_run
    root = out.parent
    with pytest.raises(SystemExit) as stop:
        example("single_shell")["main"]([str(root / "dwi.nii.gz"), str(root / "dwi.bval"), str(root / "dwi.bvec"),
                                         str(root / "refused"), "--mask", str(root / "mask.nii.gz"), "--erode", "1",
                                         "--sfwm-pct", "5", option, value])
    text = str(stop.value.code)
    assert text.startswith("response estimation failed: dhollander selection: ") and said in text
    assert f"{option} {float(value) if option != '--erode' else int(value)}" in text
    lines = text.split("\n")
    assert lines[2:] == ([hinted] if hinted else []) and "relax" not in "".join(lines[:2])
    assert not (root / "refused").exists()


@pytest.mark.parametrize("options, hinted", [
    ([], HINT_ALL),
    (["--erode", "0", "--sfwm-pct", "5", "--gm-pct", "10"], HINT_CSF),
    # Everything relaxed as the hint would say: the hint has nothing to add.
    (["--erode", "0", "--sfwm-pct", "5", "--gm-pct", "12", "--csf-pct", "20"], None),
], ids=["defaults", "one left", "all relaxed"])
def test_the_small_field_hint_names_only_options_not_yet_relaxed(single_shell_run, tmp_path, options, hinted):
    """A mask of 8 voxels: the selection runs short of voxels however it is
    relaxed."""
    affine, out = single_shell_run
    root = out.parent
    small = np.zeros(INPUT_GRID, np.uint8)
    small[4:6, 2:4, 2:4] = 1
    nib.save(nib.Nifti1Image(small, affine), tmp_path / "small.nii.gz")
    with pytest.raises(SystemExit) as stop:
        example("single_shell")["main"]([str(root / "dwi.nii.gz"), str(root / "dwi.bval"), str(root / "dwi.bvec"),
                                         str(tmp_path / "out"), "--mask", str(tmp_path / "small.nii.gz"), *options])
    lines = str(stop.value.code).split("\n")
    assert lines[0].startswith("response estimation failed: dhollander selection: ")
    assert re.search(r"left no voxels|candidate voxels|rounds to zero", lines[0])
    assert lines[2:] == ([hinted] if hinted else [])
    assert not (tmp_path / "out").exists()


def run_refused(name, root, *options):
    with pytest.raises(SystemExit) as stop:
        run_example(name, root, *options)
    return str(stop.value.code)


def test_single_shell_fits_the_chosen_shell_of_a_multi_shell_series(tmp_path, capsys):
    """A three-shell series is refused without --shell, naming it; with
    --shell 2000 the job gives, to the byte, what it gives on a series
    written with the b=0 volumes and the b=2000 volumes alone."""
    affine = AFFINES["oblique"]
    write_series(tmp_path / "multi", affine, shells=(1000.0, 2000.0, 3000.0), grid=INPUT_GRID)
    selection = ("--mask", str(tmp_path / "multi" / "mask.nii.gz"), "--erode", "1", "--sfwm-pct", "5")
    refusal = run_refused("single_shell", tmp_path / "multi", *selection)
    assert "this series has 3 (mean b-values 1000, 2000, 3000 s/mm^2). Pass --shell B" in refusal
    assert not (tmp_path / "multi" / "out").exists()

    single = tmp_path / "single"
    single.mkdir()
    keep = np.r_[0:3, 33:63]
    image = nib.load(tmp_path / "multi" / "dwi.nii.gz")
    nib.save(nib.Nifti1Image(np.asarray(image.dataobj)[..., keep], image.affine), single / "dwi.nii.gz")
    np.savetxt(single / "dwi.bval", np.loadtxt(tmp_path / "multi" / "dwi.bval")[None, keep], fmt="%g")
    np.savetxt(single / "dwi.bvec", np.loadtxt(tmp_path / "multi" / "dwi.bvec")[:, keep], fmt="%.10f")
    capsys.readouterr()
    chosen = run_example("single_shell", tmp_path / "multi", *selection, "--shell", "2040")
    assert ("--shell 2040: fitting the 3 b=0 volumes and the 30 volumes of the shell at b = 2000 s/mm^2 "
            "(60 other volumes left out)") in capsys.readouterr().out
    alone = run_example("single_shell", single, *selection)
    for name in ("response_wm.txt", "response_gm.txt", "response_csf.txt", "gm.nii.gz", "csf.nii.gz"):
        assert (chosen / name).read_bytes() == (alone / name).read_bytes(), name
    assert _orvane.response_from_text((chosen / "response_wm.txt").read_text())[0].shape[0] == 2
    with gzip.open(chosen / "wmfod.mif.gz") as ours, gzip.open(alone / "wmfod.mif.gz") as theirs:
        assert ours.read() == theirs.read()
    # Quality control looks at the whole acquisition.
    assert json.loads((chosen / "qc.json").read_text())["n_volumes"] == 93


@pytest.mark.parametrize("shells", [(1000.0,), (1000.0, 1030.0)], ids=["one shell", "two b-values in one shell"])
def test_multi_shell_refuses_single_shell_data(tmp_path, shells):
    write_series(tmp_path, AFFINES["oblique"], shells=shells, grid=(6, 4, 4))
    refusal = run_refused("multi_shell", tmp_path)
    assert refusal.startswith("multi_shell.py needs at least two non-zero shells")
    assert "this series has 1 (mean b-value" in refusal and "use single_shell.py" in refusal
    assert not (tmp_path / "out").exists()


def test_single_shell_on_dipy_small_64d(tmp_path, capsys):
    """DIPY's small_64D (10 x 10 x 10, one shell near b = 1000): the default
    selection fails and the message says which options to relax; relaxed as
    it says, the job runs, with SS3T at icls_max_iter=1000 as the usage notes
    recommend, and reports how many voxels converged."""
    from dipy.data import get_fnames

    files = [str(f) for f in get_fnames(name="small_64D")]
    with pytest.raises(SystemExit) as stop:
        example("single_shell")["main"]([*files, str(tmp_path / "default")])
    text = str(stop.value.code)
    assert text.startswith("response estimation failed: dhollander selection: ")
    assert ("For a small field of view, relax the options: --erode (fewer erosion passes, down to 0), --sfwm-pct, "
            "--gm-pct and --csf-pct (larger shares), for example --erode 0 --sfwm-pct 5 --gm-pct 10 --csf-pct 20."
            in text)

    relaxed = ["--erode", "0", "--sfwm-pct", "5", "--gm-pct", "10", "--csf-pct", "20"]
    capsys.readouterr()
    example("single_shell")["main"]([*files, str(tmp_path / "out"), *relaxed])
    printed = re.search(r"ss3t: (\d+) of (\d+) voxels converged \(([\d.]+)%, icls_max_iter=1000\)",
                        capsys.readouterr().out)
    assert printed and int(printed[2]) == 1000  # the fallback keeps every voxel

    # The same fit, outside the example: the count printed is the fit's at
    # 1000, and the default limit would have left many voxels unconverged.
    data = nib.load(files[0]).get_fdata(dtype=np.float32)
    bvals = np.loadtxt(files[1])
    checks = checks_of("single_shell")
    bvecs = checks["fsl_bvecs_to_world"](checks["read_bvec_file"](files[2], len(bvals)), nib.load(files[0]).affine)
    mask = np.ones(data.shape[:3], bool)
    responses = [_orvane.response_from_text((tmp_path / "out" / f"response_{t}.txt").read_text())
                 for t in ("wm", "gm", "csf")]
    converged = {limit: int(_orvane.ss3t_fit(data, bvals, bvecs, mask, *responses, icls_max_iter=limit,
                                             diagnostics=True)["converged"].sum()) for limit in (200, 1000)}
    assert int(printed[1]) == converged[1000] and f"{converged[1000] / 1000:.1%}" == printed[3] + "%"
    assert converged[200] < 0.9 * converged[1000]


# User mistakes. Each case edits a small series written by write_series
# (3 b=0 and 30 directions per shell, 6 x 4 x 4 voxels, with mask.nii.gz)
# and gives the run's extra options and output folder; the run must end in
# one line naming the file or option, with nothing written.


def edit_volumes(root, keep=None, bvals=None, bvecs=None, image=None):
    """Rewrites the series: only the volumes `keep`, or new b-values, FSL
    vectors (3, N) or image data."""
    dwi = nib.load(root / "dwi.nii.gz")
    data, table, values = np.asarray(dwi.dataobj), np.loadtxt(root / "dwi.bvec"), np.loadtxt(root / "dwi.bval")
    if keep is not None:
        data, table, values = data[..., keep], table[:, keep], values[keep]
    data = data if image is None else image(data)
    nib.save(nib.Nifti1Image(data, dwi.affine), root / "dwi.nii.gz")
    np.savetxt(root / "dwi.bval", (values if bvals is None else bvals(values))[None], fmt="%g")
    np.savetxt(root / "dwi.bvec", table if bvecs is None else bvecs(table), fmt="%.10f")


def save_mask(root, mask, name="mask.nii.gz"):
    nib.save(nib.Nifti1Image(mask.astype(np.uint8), nib.load(root / "dwi.nii.gz").affine), root / name)
    return ["--mask", str(root / name)]


def set_values(values, at, to):
    values = values.copy()
    values[..., at] = to
    return values


def in_plane(table):
    """Every vector turned into the plane z = 0 (of the image axes)."""
    table = table.copy()
    table[2] = 0.0
    return table / np.maximum(np.linalg.norm(table, axis=0), 1e-12)


def make(path, kind):
    """A user's own entry at `path`: a file, a folder, or a link to a folder."""
    path.parent.mkdir(parents=True, exist_ok=True)
    if kind == "file":
        path.write_bytes(b"the user's own bytes")
    elif kind == "folder":
        path.mkdir()
    else:
        (path.parent / "elsewhere").mkdir()
        path.symlink_to(path.parent / "elsewhere")


def fixels_holding(root, *names):
    for name in names:
        make(root / "out" / "fixels" / name, "folder" if name.endswith("/") else "file")


SINGLE, MULTI, BOTH = ("single_shell",), ("multi_shell",), ("single_shell", "multi_shell")
# (id, examples, edit(root) -> extra options or another output folder, what
# the line names: an option, or a path under the series' folder; what it
# says). The series has one shell for single_shell (two with --shell) and
# two for multi_shell.
MISTAKES = [
    ("missing image", BOTH, lambda root: (root / "dwi.nii.gz").unlink(), "dwi.nii.gz", "no such file"),
    ("missing bvals", BOTH, lambda root: (root / "dwi.bval").unlink(), "dwi.bval", "no such file"),
    ("missing mask", BOTH, lambda root: ["--mask", str(root / "brain.nii.gz")], "--mask", "no such file"),
    ("image not an image", BOTH, lambda root: (root / "dwi.nii.gz").write_text("0 0 0"), "dwi.nii.gz",
     "cannot be read as an image"),
    ("3-D image", BOTH, lambda root: edit_volumes(root, image=lambda data: data[..., 0]), "dwi.nii.gz",
     "a 3-D image (6 x 4 x 4); the series must be a 4-D image"),
    ("one-volume image", BOTH, lambda root: edit_volumes(root, keep=[3]), "dwi.nii.gz", "holds 1 volume(s)"),
    ("bvals short of the volumes", BOTH, lambda root: edit_volumes(root, bvals=lambda values: values[:-1]),
     "dwi.bval", "b-values, but"),
    ("bvecs short of the bvals", BOTH, lambda root: edit_volumes(root, bvecs=lambda table: table[:, :-1]),
     "dwi.bvec", "bvecs table is 3 x"),
    ("bvals not numbers", BOTH, lambda root: (root / "dwi.bval").write_text("0 one thousand"), "dwi.bval",
     "not a table of numbers"),
    ("NaN b-value", BOTH, lambda root: edit_volumes(root, bvals=lambda values: set_values(values, 4, np.nan)),
     "dwi.bval", "the b-value of volume 4 is nan"),
    ("NaN vector on a weighted volume", BOTH,
     lambda root: edit_volumes(root, bvecs=lambda table: set_values(table, 5, np.nan)), "dwi.bvec",
     "the vector of volume 5 (b = 1000 s/mm^2) is not finite"),
    ("mask of another shape", BOTH, lambda root: save_mask(root, np.ones((6, 4, 5))), "--mask",
     "shape 6 x 4 x 5, but the volumes of the series are 6 x 4 x 4"),
    ("empty mask", BOTH, lambda root: save_mask(root, np.zeros((6, 4, 4))), "--mask", "selects no voxel"),
    ("no b=0 for the fallback mask", MULTI, lambda root: edit_volumes(root, keep=np.r_[3:63]), "--mask",
     "no b=0 volume (b <= 50 s/mm^2) for the fallback mask"),
    ("no b=0", SINGLE, lambda root: edit_volumes(root, keep=np.r_[3:33]), "dwi.bval", "no b=0 volume"),
    ("no weighted volume", SINGLE, lambda root: edit_volumes(root, bvals=lambda values: values * 0.0), "dwi.bval",
     "no diffusion-weighted volume"),
    ("--shell of 2 directions", SINGLE,
     lambda root: edit_volumes(root, keep=np.r_[0:33, 33:35]) or ["--shell", "2000"], "--shell 2000",
     "the shell at b = 2000 s/mm^2 has 2 volume(s) with a gradient direction; the tensor fit needs at least 6"),
    ("zero vectors on weighted volumes", SINGLE,
     lambda root: edit_volumes(root, bvecs=lambda table: set_values(table, np.r_[5:33], 0.0)), "dwi.bvec",
     "has 2 volume(s) with a gradient direction (28 more have a zero gradient vector, which the fits read as b=0)"),
    ("directions in one plane", BOTH, lambda root: edit_volumes(root, bvecs=in_plane), "dwi.bvec",
     "do not determine a diffusion tensor"),
    ("output folder is a file", BOTH, lambda root: make(root / "out", "file"), "out", "is not a folder"),
    ("output folder under a file", BOTH, lambda root: make(root / "out", "file") or (root / "out" / "run"),
     "out/run", "cannot be made"),
    ("folder at an image", SINGLE, lambda root: make(root / "out" / "gm.nii.gz", "folder"), "out/gm.nii.gz",
     "is a folder, and the run writes a file there"),
    ("folder at the fib file", MULTI, lambda root: make(root / "out" / "shore.fib.gz", "folder"),
     "out/shore.fib.gz", "is a folder, and the run writes a file there"),
    ("file at the fixel folder", SINGLE, lambda root: make(root / "out" / "fixels", "file"), "out/fixels",
     "is a file, and the run writes a folder there"),
    ("link at the fixel folder", SINGLE, lambda root: make(root / "out" / "fixels", "link"), "out/fixels",
     "is a symbolic link"),
    ("user's image in fixels", SINGLE, lambda root: fixels_holding(root, "index.nii", "directions.nii", "fd.nii"),
     "out/fixels", "it holds 'fd.nii', which a fixel export does not write"),
    ("user's folder in fixels", SINGLE, lambda root: fixels_holding(root, "index.nii", "directions.nii", "mine/"),
     "out/fixels", "it holds 'mine'"),
    ("fixels of another kind", SINGLE, lambda root: fixels_holding(root, "fd.nii"), "out/fixels",
     '"index.nii" or "index.mif" is missing'),
    ("the mask at an output's name", SINGLE,
     lambda root: (root / "out").mkdir() or save_mask(root, np.ones((6, 4, 4)), "out/gm.nii.gz"), "out/gm.nii.gz",
     "is an input of this run"),
    ("the mask at a map's name", MULTI,
     lambda root: (root / "out").mkdir() or save_mask(root, np.ones((6, 4, 4)), "out/rtop.nii.gz"),
     "out/rtop.nii.gz", "is an input of this run"),
]
MISTAKE_CASES = [pytest.param(name, edit, named, said, id=f"{name}-{case}")
                 for case, names, edit, named, said in MISTAKES for name in names]


def tree(root):
    """Every entry under `root`: its kind, and a file's bytes and time."""
    entries = {}
    for path in sorted(root.rglob("*")):
        if path.is_symlink():
            entries[path] = ("link", os.readlink(path))
        elif path.is_dir():
            entries[path] = ("folder",)
        else:
            entries[path] = ("file", path.read_bytes(), path.stat().st_mtime_ns)
    return entries


@pytest.mark.parametrize("name, edit, named, said", MISTAKE_CASES)
def test_a_mistake_ends_the_run_in_one_line_before_anything_is_written(tmp_path, name, edit, named, said):
    one_shell = name == "single_shell" and "--shell" not in named
    write_series(tmp_path, AFFINES["oblique"], shells=(1000.0,) if one_shell else (1000.0, 2000.0), grid=(6, 4, 4))
    extra = edit(tmp_path)
    out = extra if isinstance(extra, Path) else tmp_path / "out"
    options = extra if isinstance(extra, list) else []
    before = tree(tmp_path)
    with pytest.raises(SystemExit) as stop:
        example(name)["main"]([str(tmp_path / "dwi.nii.gz"), str(tmp_path / "dwi.bval"), str(tmp_path / "dwi.bvec"),
                               str(out), *options])
    message = stop.value.code
    # A text code: Python prints it to stderr and exits with status 1.
    assert isinstance(message, str) and "\n" not in message
    shown = named if named.startswith("--") else str(tmp_path / named)
    assert message.startswith(shown) and said in message, message
    assert tree(tmp_path) == before


def test_a_mistake_exits_with_one_line_and_no_traceback(tmp_path):
    """The same, run as a user runs it."""
    write_series(tmp_path, AFFINES["oblique"], shells=(1000.0,), grid=(6, 4, 4))
    save_mask(tmp_path, np.ones((6, 4, 5)))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, str(ROOT / "examples" / "single_shell.py"), tmp_path / "dwi.nii.gz",
                           tmp_path / "dwi.bval", tmp_path / "dwi.bvec", tmp_path / "out", "--mask",
                           tmp_path / "mask.nii.gz"], capture_output=True, text=True, env=env)
    assert done.returncode == 1
    assert done.stderr.splitlines() == [f"--mask {tmp_path / 'mask.nii.gz'}: shape 6 x 4 x 5, but the volumes of the "
                                        "series are 6 x 4 x 4"]
    assert not (tmp_path / "out").exists()


def single_shell_into(root, out):
    """The single-shell run of the series at `root` (its fixture's
    settings) into `out`."""
    example("single_shell")["main"]([str(root / "dwi.nii.gz"), str(root / "dwi.bval"), str(root / "dwi.bvec"),
                                     str(out), "--mask", str(root / "mask.nii.gz"), "--erode", "1", "--sfwm-pct", "5"])


@pytest.mark.parametrize("fixels", ["a previous export and the user's fd.nii", "the user's own index and directions"])
def test_an_output_folder_from_elsewhere_is_left_whole(single_shell_run, tmp_path, fixels):
    """out/ holds the user's qc.json, response_wm.txt and wmfod.mif.gz, and a
    fixels/ folder that no run may replace: the run refuses it before it
    writes anything, so nothing in out/ changes. A fixels/ folder of the
    right names but of the user's own images passes the example's own look
    and is refused by the export, which the run calls before any other
    write."""
    _, previous = single_shell_run
    out = tmp_path / "out"
    out.mkdir()
    for name in ("qc.json", "response_wm.txt", "wmfod.mif.gz"):
        (out / name).write_bytes(f"the user's {name}".encode())
    if fixels.startswith("a previous export"):
        shutil.copytree(previous / "fixels", out / "fixels")
        (out / "fixels" / "fd.nii").write_bytes(b"the user's fixel density")
    else:
        (out / "fixels").mkdir()
        for name in ("index.nii", "directions.nii"):
            (out / "fixels" / name).write_bytes(f"the user's {name}".encode())
    before = tree(tmp_path)
    with pytest.raises(SystemExit) as stop:
        single_shell_into(previous.parent, out)
    message = stop.value.code
    assert "\n" not in message
    if fixels.startswith("a previous export"):
        assert message == (f"{out / 'fixels'}: not a folder that the run may replace (it holds 'fd.nii', which a fixel "
                           "export does not write); remove it yourself or choose another output folder")
    else:
        assert message.startswith(f"ss3t_export: refusing to overwrite {out / 'fixels'}: it is a folder that was not "
                                  "written by a mrtrix-fixel-dir export")
    assert tree(tmp_path) == before


def test_a_run_replaces_its_own_output_and_a_link_not_what_it_leads_to(single_shell_run, tmp_path):
    """A second run into the first run's folder replaces it; an output name
    that is a symbolic link is replaced as a link, as the exports replace
    one, and the file it led to keeps the user's bytes."""
    _, previous = single_shell_run
    out = tmp_path / "out"
    shutil.copytree(previous, out)
    (tmp_path / "notes.json").write_text("the user's notes")
    (out / "qc.json").unlink()
    (out / "qc.json").symlink_to(tmp_path / "notes.json")
    first_fixels = (out / "fixels").stat().st_ino
    single_shell_into(previous.parent, out)
    assert (out / "fixels").stat().st_ino != first_fixels  # a new folder in its place
    assert (tmp_path / "notes.json").read_text() == "the user's notes"
    assert not (out / "qc.json").is_symlink() and json.loads((out / "qc.json").read_text())["n_volumes"] == 33
    assert sorted(path.name for path in out.iterdir()) == sorted(path.name for path in previous.iterdir())
    for name in ("index.nii", "directions.nii", "peak_amp.nii", "dispersion.nii"):
        assert (out / "fixels" / name).read_bytes() == (previous / "fixels" / name).read_bytes(), name
    for name in ("response_wm.txt", "response_gm.txt", "response_csf.txt"):
        assert (out / name).read_text() == (previous / name).read_text()


def on_cone(n, degrees):
    """`n` unit directions at `degrees` from the z axis."""
    azimuth = np.linspace(0.0, 2.0 * np.pi, n, endpoint=False)
    polar = np.radians(degrees)
    return np.column_stack([np.sin(polar) * np.cos(azimuth), np.sin(polar) * np.sin(azimuth),
                            np.full(n, np.cos(polar))])


@pytest.mark.parametrize("directions, determined", [
    (unit_directions(6, 1), True), (unit_directions(30, 2), True), (unit_directions(5, 3), False),
    (np.repeat(unit_directions(3, 4), 4, axis=0), False), (on_cone(30, 54.7), False), (on_cone(30, 20.0), False),
    (np.vstack([on_cone(30, 20.0), [[1.0, 0.0, 0.0]]]), True),
    (np.vstack([unit_directions(5, 5), np.zeros((4, 3))]), False),
], ids=["6 random", "30 random", "5 random", "3 repeated", "cone at 54.7", "cone at 20", "cone and one more",
        "5 and 4 zero vectors"])
def test_the_direction_check_agrees_with_dipys_tensor_design(directions, determined):
    """A shell is refused exactly when the tensor cannot be determined from
    it: when DIPY's tensor design matrix of the same table (b=0 first) has
    less than full rank. On a cone every direction satisfies one quadratic
    equation, so no number of them will do."""
    from dipy.core.gradients import gradient_table
    from dipy.reconst.dti import design_matrix

    bvals = np.r_[0.0, np.full(len(directions), 1000.0)]
    bvecs = np.vstack([np.zeros(3), directions])
    weighted = np.any(bvecs != 0.0, axis=1)  # DIPY reads a zero vector as b=0 only when its b-value is 0
    table = gradient_table(np.where(weighted, bvals, 0.0), bvecs=bvecs)
    assert (np.linalg.matrix_rank(design_matrix(table)) == 7) == determined
    check = example("single_shell")["check_tensor_directions"]
    if determined:
        assert check(bvals, bvecs, "dwi.bvec", "the shell at b = 1000 s/mm^2") is None
    else:
        with pytest.raises(SystemExit, match=r"^dwi\.bvec: .*the shell at b = 1000 s/mm\^2"):
            check(bvals, bvecs, "dwi.bvec", "the shell at b = 1000 s/mm^2")
