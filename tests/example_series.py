"""What the tests of the runnable examples share: the small synthetic
series they run on (NIfTI, FSL bvals and bvecs, a mask) with its oblique and
flipped affines, how a test runs an example, and the single-shell run that
several tests read."""

import os
import runpy
import shutil
import sys

import nibabel as nib
import numpy as np
import pytest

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
# The tests of what both examples do alike run on each.
EXAMPLES = pytest.mark.parametrize("name", ["single_shell", "multi_shell"])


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


def read_mif(path):
    """(array, affine) of a MIF file as MRtrix defines the format: a text
    header of "key: value" lines up to END, then the data at the offset that
    "file: . OFFSET" gives, laid out by "layout" (the rank of each axis's
    stride, fastest 0, and its sign)."""
    raw = path.read_bytes()
    end = raw.index(b"\nEND\n")
    header = {}
    for line in raw[:end].decode("ascii").split("\n")[1:]:
        key, value = line.split(": ", 1)
        header.setdefault(key, []).append(value)
    shape = [int(n) for n in header["dim"][0].split(",")]
    layout = header["layout"][0].split(",")
    dtype = {"UInt32LE": "<u4", "Float32LE": "<f4", "Float64LE": "<f8"}[header["datatype"][0]]
    offset = int(header["file"][0].split()[1])
    ranks = [int(entry[1:]) for entry in layout]
    slowest_first = sorted(range(len(shape)), key=lambda axis: -ranks[axis])
    data = np.frombuffer(raw[offset:], dtype, count=int(np.prod(shape)))
    data = data.reshape([shape[axis] for axis in slowest_first]).transpose(np.argsort(slowest_first))
    for axis, entry in enumerate(layout):
        if entry.startswith("-"):
            data = np.flip(data, axis)
    affine = np.eye(4)
    affine[:3] = np.array([[float(v) for v in row.split(",")] for row in header["transform"]])
    affine[:3, :3] *= [float(v) for v in header["vox"][0].split(",")[:3]]
    return data, affine


# The examples import their shared checks from their own folder, which
# Python puts first on the path when it runs a script (runpy does not).
if str(ROOT / "examples") not in sys.path:
    sys.path.insert(0, str(ROOT / "examples"))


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


@pytest.fixture(scope="module", params=list(AFFINES), ids=list(AFFINES))
def single_shell_run(request, tmp_path_factory):
    """(affine, output folder) of a single-shell run, once per affine and
    test file; the series it ran on is the folder's parent."""
    affine = AFFINES[request.param]
    root = tmp_path_factory.mktemp(request.param)
    write_series(root, affine, shells=(1000.0,), grid=INPUT_GRID)
    # The small field of view needs less erosion and a larger single-fibre
    # fraction than the defaults, which are set for a whole brain.
    return affine, run_example("single_shell", root, "--erode", "1", "--sfwm-pct", "5")
