"""`ss3t_export` to an MRtrix SH image (.mif, .mif.gz, .nii, .nii.gz), the
form written straight from the caller's WM volume: every voxel lands at its
own world position (read back by nibabel, the MIF forms through MRtrix3's
`mrconvert`), any memory layout of the input gives the same bytes, and a
request is refused exactly as for the container formats."""

import os
import shutil
import subprocess

import numpy as np
import pytest

import _orvane

SHAPE = (5, 4, 3)
LMAX = 4
N_SH = 15
RESPONSES = (
    (np.array([[1.0, -0.5, 0.25]]), 4),
    (np.array([[0.5]]), 0),
    (np.array([[2.0]]), 0),
)

# Voxel axes along world (-y, +x, -z), spacing 2, 1.5 and 2.5.
OBLIQUE = np.array(
    [[0.0, 1.5, 0.0, -10.0], [-2.0, 0.0, 0.0, 12.5], [0.0, 0.0, -2.5, 3.25], [0.0, 0.0, 0.0, 1.0]]
)


def inputs():
    rng = np.random.default_rng(11)
    mask = rng.uniform(size=SHAPE) < 0.7
    wm = rng.standard_normal(SHAPE + (N_SH,)).astype(np.float32)
    gm = rng.uniform(size=SHAPE).astype(np.float32)
    csf = rng.uniform(size=SHAPE).astype(np.float32)
    return mask, wm, gm, csf


def export(path, affine, mask, wm, gm, csf, lmax=LMAX):
    _orvane.ss3t_export(str(path), affine, mask, wm, gm, csf, lmax, *RESPONSES)


def check_world_positions(image_path, affine, mask, wm):
    """Each voxel of the image read back holds the masked WM coefficients of
    the input voxel at the same world position."""
    nib = pytest.importorskip("nibabel")
    img = nib.load(str(image_path))
    data = np.asarray(img.dataobj, dtype=np.float32)
    assert data.shape[3] == N_SH and sorted(data.shape[:3]) == sorted(SHAPE)
    to_input = np.linalg.inv(affine) @ img.affine
    for index in np.ndindex(data.shape[:3]):
        source = to_input @ np.array([*index, 1.0])
        ijk = tuple(int(v) for v in np.rint(source[:3]))
        assert np.allclose(source[:3], ijk, atol=1e-4)
        expected = wm[ijk] if mask[ijk] else np.zeros(N_SH, np.float32)
        np.testing.assert_array_equal(data[index], expected)


@pytest.mark.parametrize("affine", [np.diag([2.0, 2.0, 2.0, 1.0]), OBLIQUE], ids=["diagonal", "oblique"])
@pytest.mark.parametrize("name", ["out.nii", "out.nii.gz"])
def test_nifti_voxels_keep_their_world_position(tmp_path, affine, name):
    mask, wm, gm, csf = inputs()
    export(tmp_path / name, affine, mask, wm, gm, csf)
    assert os.listdir(tmp_path) == [name]
    check_world_positions(tmp_path / name, affine, mask, wm)


@pytest.mark.skipif(shutil.which("mrconvert") is None, reason="MRtrix3 not installed")
@pytest.mark.parametrize("name", ["out.mif", "out.mif.gz"])
def test_mif_voxels_keep_their_world_position(tmp_path, name):
    mask, wm, gm, csf = inputs()
    export(tmp_path / name, OBLIQUE, mask, wm, gm, csf)
    converted = tmp_path / "converted.nii"
    subprocess.run(["mrconvert", "-quiet", str(tmp_path / name), str(converted)], check=True, capture_output=True)
    check_world_positions(converted, OBLIQUE, mask, wm)


@pytest.mark.parametrize("name", ["out.mif", "out.nii.gz"])
def test_any_memory_layout_gives_the_same_bytes(tmp_path, name):
    mask, wm, gm, csf = inputs()
    export(tmp_path / "plain" / name, OBLIQUE, mask, wm, gm, csf)
    # Fortran order, and views walking memory backwards with gaps.
    big = np.zeros((SHAPE[0], SHAPE[1] * 2, SHAPE[2], N_SH * 2), dtype=np.float32)
    big[:, ::2, :, ::2] = wm[:, ::-1, :, :]
    layouts = {
        "fortran": (np.asfortranarray(mask), np.asfortranarray(wm), np.asfortranarray(gm), csf),
        "strided": (mask, big[:, ::2, :, ::2][:, ::-1], gm, csf),
    }
    expected = (tmp_path / "plain" / name).read_bytes()
    for label, (m, w, g, c) in layouts.items():
        assert not w.flags.c_contiguous
        export(tmp_path / label / name, OBLIQUE, m, w, g, c)
        assert (tmp_path / label / name).read_bytes() == expected, label


@pytest.mark.parametrize("n_coef, lmax", [(46, 8), (45, 6), (28, 4), (0, 0)])
def test_refusals_match_the_container_formats(tmp_path, n_coef, lmax):
    mask, _, gm, csf = inputs()
    wm = np.zeros(SHAPE + (n_coef,), dtype=np.float32)
    messages = []
    for name in ["x.tul", "x.mif", "x.nii.gz"]:
        with pytest.raises(ValueError) as info:
            export(tmp_path / name, np.eye(4), mask, wm, gm, csf, lmax=lmax)
        messages.append(str(info.value))
    assert messages[1] == messages[0] and messages[2] == messages[0]
    assert os.listdir(tmp_path) == []


def test_existing_target_is_refused_then_replaced(tmp_path):
    mask, wm, gm, csf = inputs()
    target = tmp_path / "out.nii.gz"
    target.write_bytes(b"old")
    with pytest.raises(ValueError, match="^refusing to overwrite existing "):
        export(target, np.eye(4), mask, wm, gm, csf)
    assert target.read_bytes() == b"old"
    _orvane.ss3t_export(str(target), np.eye(4), mask, wm, gm, csf, LMAX, *RESPONSES, overwrite=True)
    check_world_positions(target, np.eye(4), mask, wm)
    assert os.listdir(tmp_path) == ["out.nii.gz"]
