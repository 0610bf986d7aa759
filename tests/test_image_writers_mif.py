"""MIF image writer: byte-exact headers, MRtrix3's mrinfo and mrconvert
reading the files, and the gzip form."""

import gzip
import json
import os
import shutil
import subprocess

import nibabel as nib
import numpy as np
import pytest

import _orvane_test_image_writers as w

GZIP_LEVEL1_HEADER = bytes([0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 4, 0xFF])

needs_mrtrix = pytest.mark.skipif(shutil.which("mrinfo") is None, reason="MRtrix3 not installed")


def rotated_affine(voxel=(2.0, 1.5, 3.0), seed=5):
    rng = np.random.default_rng(seed)
    q, _ = np.linalg.qr(rng.normal(size=(3, 3)))
    a = np.eye(4)
    a[:3, :3] = q * np.asarray(voxel)
    a[:3, 3] = rng.normal(scale=30.0, size=3)
    return a


def header_of(path):
    raw = path.read_bytes()
    if path.name.endswith(".gz"):
        raw = gzip.decompress(raw)
    end = raw.index(b"\nEND\n") + 5
    return raw[:end].decode("ascii"), raw[end:]


def mrinfo(path, *options):
    """One mrinfo field of the image as stored (no realignment of its axes)."""
    command = ["mrinfo", "-config", "RealignTransform", "false", str(path), *options]
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    return out.strip("\n").split("\n")


def mrconvert_to_nifti(path, out):
    subprocess.run(["mrconvert", "-quiet", str(path), str(out)], check=True)
    img = nib.load(out)
    return np.asanyarray(img.dataobj), img.affine


def assert_same_world_positions(values, dims, affine, data, file_affine):
    """Each voxel's values (all channels) sit in the converted file at the
    voxel with the same world position, whatever axis order MRtrix chose."""
    grid = values.reshape(dims)
    to_file = np.linalg.inv(file_affine) @ affine
    assert data.shape[3:] == tuple(dims[3:])
    for idx in np.ndindex(*dims[:3]):
        ijk = to_file @ np.array([*idx, 1.0])
        target = tuple(int(v) for v in np.rint(ijk[:3]))
        np.testing.assert_allclose(ijk[:3], target, atol=1e-3)
        np.testing.assert_array_equal(data[target], grid[idx])


def test_small_identity_header_is_exact(tmp_path):
    path = tmp_path / "small.mif"
    values = np.arange(24, dtype=np.float32)
    w.write_mif_float32(str(path), [2, 3, 4], np.eye(4), values)
    raw = path.read_bytes()
    expected = (
        "mrtrix image\ndim: 2,3,4\nvox: 1,1,1\nlayout: +2,+1,+0\ndatatype: Float32LE\n"
        "transform: 1, 0, 0, 0\ntransform: 0, 1, 0, 0\ntransform: 0, 0, 1, 0\nfile: . 154\nEND\n"
    )
    assert raw[:154].decode("ascii") == expected
    assert np.array_equal(np.frombuffer(raw[154:], "<f4"), values)


def test_sh_sized_header(tmp_path):
    affine = np.diag([2.0, 2.0, 2.0, 1.0])
    affine[:3, 3] = [-90, -126, -72]
    path = tmp_path / "sh.mif"
    w.write_mif(str(path), [96, 114, 96, 45], affine, "Float32LE", np.zeros(0, np.uint8))
    header, data = header_of(path)
    assert len(header) == 173 and data == b""
    lines = header.split("\n")
    assert lines[2:4] == ["vox: 2,2,2,1", "layout: +3,+2,+1,+0"]
    assert [line.rsplit(", ", 1)[1] for line in lines[5:8]] == ["-90", "-126", "-72"]
    assert lines[8] == "file: . 173"


def test_negative_and_zero_columns(tmp_path):
    affine = np.diag([-2.5, -2.5, -2.5, 1.0])
    affine[:3, 1] = 0.0
    path = tmp_path / "cols.mif"
    w.write_mif_float32(str(path), [2, 2, 2], affine, np.zeros(8, np.float32))
    lines = header_of(path)[0].split("\n")
    assert lines[2] == "vox: 2.5,0,2.5"
    assert lines[5:8] == ["transform: -1, 0, 0, 0", "transform: 0, 0, 0, 0", "transform: 0, 0, -1, 0"]


@pytest.mark.parametrize(
    "value, text",
    [
        (1e-7, "0.0000001"),
        (1e20, "1" + "0" * 20),
        (2.0, "2"),
        (0.0, "0"),
        (-0.0, "-0"),
        (0.1, "0.1"),
        (-2.5, "-2.5"),
        (1.0 / 3.0, "0.3333333333333333"),
        (float("nan"), "NaN"),
        (float("inf"), "inf"),
        (float("-inf"), "-inf"),
        (5e-324, "0." + "0" * 323 + "5"),
    ],
)
def test_number_text(value, text):
    assert w.mif_number(value) == text


def test_numbers_read_back_exactly():
    rng = np.random.default_rng(1)
    for x in np.concatenate([rng.normal(scale=100, size=200), 10.0 ** rng.uniform(-30, 30, size=200)]):
        text = w.mif_number(float(x))
        assert "e" not in text and float(text) == x


def test_offset_equals_length_across_digit_change(tmp_path):
    # Widen the header through the 999/1000-byte boundary one byte at a time.
    base = len(header_of_text(tmp_path, "X"))
    for pad in range(995 - base, 1005 - base):
        header = header_of_text(tmp_path, "X" * (1 + pad))
        assert header.split("\n")[-3] == f"file: . {len(header)}"
    lengths = [len(header_of_text(tmp_path, "X" * (1 + pad))) for pad in range(995 - base, 1005 - base)]
    assert min(lengths) < 1000 < max(lengths)


def header_of_text(tmp_path, datatype):
    path = tmp_path / "pad.mif"
    w.write_mif(str(path), [1, 1, 1], np.eye(4), datatype, np.zeros(0, np.uint8))
    return header_of(path)[0]


def test_gzip_only_for_lower_case_gz(tmp_path):
    values = np.arange(60, dtype=np.float32)
    names = ["x.mif", "x.mif.gz", "x.mif.GZ", ".gz"]
    for name in names:
        w.write_mif_float32(str(tmp_path / name), [3, 4, 5], rotated_affine(), values)
    plain = (tmp_path / "x.mif").read_bytes()
    packed = (tmp_path / "x.mif.gz").read_bytes()
    assert packed[:10] == GZIP_LEVEL1_HEADER
    assert gzip.decompress(packed) == plain
    assert (tmp_path / "x.mif.GZ").read_bytes() == plain
    assert (tmp_path / ".gz").read_bytes() == plain


@needs_mrtrix
@pytest.mark.parametrize("name, dims", [("img.mif", [5, 4, 3]), ("img.mif.gz", [4, 3, 5, 6]), ("dirs.mif", [7, 3, 1])])
def test_mrtrix_reads_image(tmp_path, name, dims):
    affine = rotated_affine()
    values = np.random.default_rng(4).normal(size=int(np.prod(dims))).astype(np.float32)
    path = tmp_path / name
    w.write_mif_float32(str(path), dims, affine, values)
    assert mrinfo(path, "-size")[0].split() == [str(d) for d in dims]
    spacing = [float(v) for v in mrinfo(path, "-spacing")[0].split()]
    np.testing.assert_allclose(spacing, [2.0, 1.5, 3.0] + [1.0] * (len(dims) - 3), rtol=1e-12)
    assert mrinfo(path, "-datatype") == ["Float32LE"]
    # Last axis fastest; a singleton axis may take any stride.
    strides = [int(v) for v in mrinfo(path, "-strides")[0].split()]
    long_axes = [i for i, d in enumerate(dims) if d > 1]
    assert all(strides[i] > 0 for i in long_axes)
    assert sorted(long_axes, key=lambda i: strides[i]) == long_axes[::-1]
    transform = np.array([[float(v) for v in line.split()] for line in mrinfo(path, "-transform")])
    unit_columns = affine.copy()
    unit_columns[:3, :3] /= np.linalg.norm(affine[:3, :3], axis=0)
    np.testing.assert_allclose(transform, unit_columns, atol=1e-12)
    keyvals = tmp_path / "keyvals.json"
    mrinfo(path, "-json_keyval", str(keyvals))
    assert json.loads(keyvals.read_text()) in (None, {})  # the header holds no key-value entries

    data, file_affine = mrconvert_to_nifti(path, tmp_path / "out.nii")
    assert data.dtype == np.float32
    assert_same_world_positions(values, dims, affine, data, file_affine)


@needs_mrtrix
def test_mrtrix_reads_uint32(tmp_path):
    dims = [3, 2, 2, 2]
    index = np.arange(24, dtype="<u4")
    path = tmp_path / "index.mif"
    w.write_mif(str(path), dims, np.eye(4), "UInt32LE", index.view(np.uint8))
    assert mrinfo(path, "-datatype") == ["UInt32LE"]
    data, file_affine = mrconvert_to_nifti(path, tmp_path / "index.nii")
    assert data.dtype == np.uint32
    assert_same_world_positions(index, dims, np.eye(4), data, file_affine)


def test_io_failure_is_reported(tmp_path):
    with pytest.raises(ValueError, match="^I/O error: No such file or directory"):
        w.write_mif_float32(str(tmp_path / "missing" / "a.mif.gz"), [1, 1, 1], np.eye(4), np.zeros(1, np.float32))


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_failed_write_is_reported():
    with pytest.raises(ValueError, match="^I/O error: No space left on device"):
        w.write_mif_float32("/dev/full", [2, 2, 2], np.eye(4), np.zeros(8, np.float32))
