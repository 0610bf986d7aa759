"""NIfTI-2 and NIfTI-1 image writers, read back by nibabel and checked byte
for byte against the header layout of the NIfTI standards."""

import gzip
import os
import struct

import nibabel as nib
import numpy as np
import pytest

import _orvane_test_image_writers as w

GZIP_LEVEL1_HEADER = bytes([0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 4, 0xFF])


def oblique_affine(voxel=(2.0, 2.5, 3.0), left_handed=False, seed=3):
    rng = np.random.default_rng(seed)
    q, _ = np.linalg.qr(rng.normal(size=(3, 3)))
    if (np.linalg.det(q) < 0) != left_handed:
        q[:, 2] = -q[:, 2]
    a = np.eye(4)
    a[:3, :3] = q * np.asarray(voxel)
    a[:3, 3] = rng.normal(scale=40.0, size=3)
    return a


def container_values(dims, seed=0):
    """Values held last axis fastest, as the exports pass them."""
    return np.random.default_rng(seed).normal(size=int(np.prod(dims))).astype(np.float32)


def assert_same_world_positions(values, dims, affine, data, file_affine):
    """Every container voxel's values sit in the file at the voxel with the
    same world position."""
    grid = values.reshape(dims)
    to_file = np.linalg.inv(file_affine) @ affine
    for idx in np.ndindex(*dims[:3]):
        ijk = to_file @ np.array([*idx, 1.0])
        target = tuple(int(v) for v in np.rint(ijk[:3]))
        np.testing.assert_allclose(ijk[:3], target, atol=1e-4)
        np.testing.assert_array_equal(data[target], grid[idx])


def stored_header(path, header_class):
    """The header as stored (a loaded image's header has its offset reset)."""
    opener = gzip.open if str(path).endswith(".gz") else open
    with opener(path, "rb") as f:
        return header_class.from_fileobj(f)


def expected_nifti2_header(dims, affine, datatype, bitpix):
    """The 544 bytes before the data, assembled field by field."""
    h = bytearray(544)
    struct.pack_into("<i", h, 0, 540)
    h[4:12] = b"n+2\x00\r\n\x1a\n"
    struct.pack_into("<hh", h, 12, datatype, bitpix)
    struct.pack_into("<8q", h, 16, len(dims), *dims, *([1] * (7 - len(dims))))
    norms = [np.sqrt((affine[0, j] ** 2 + affine[1, j] ** 2) + affine[2, j] ** 2) for j in range(3)]
    struct.pack_into("<8d", h, 104, 0.0, *norms, 1.0, 1.0, 1.0, 1.0)
    struct.pack_into("<q", h, 168, 544)
    struct.pack_into("<d", h, 176, 1.0)
    struct.pack_into("<ii", h, 344, 0, 1)
    struct.pack_into("<12d", h, 400, *affine[:3, :].ravel())
    struct.pack_into("<i", h, 500, 2)
    return bytes(h)


def flipped_affine(affine, dims):
    a = affine.copy()
    for axis in (0, 1):
        if dims[axis] > 1:
            a[:3, 3] += a[:3, axis] * (dims[axis] - 1)
            a[:3, axis] = -a[:3, axis]
    return a


def test_small_image_flips_both_axes(tmp_path):
    path = tmp_path / "small.nii"
    w.write_nifti2_flipped_xy(str(path), [2, 3, 1], np.eye(4), np.arange(6, dtype=np.float32))
    raw = path.read_bytes()
    srow = np.frombuffer(raw[400:496], "<f8").reshape(3, 4)
    np.testing.assert_array_equal(srow, [[-1, 0, 0, 1], [0, -1, 0, 2], [0, 0, 1, 0]])
    np.testing.assert_array_equal(np.frombuffer(raw[104:168], "<f8"), [0, 1, 1, 1, 1, 1, 1, 1])
    assert raw[540:544] == bytes(4)
    np.testing.assert_array_equal(np.frombuffer(raw[544:], "<f4"), [5, 2, 4, 1, 3, 0])
    assert raw[:544] == expected_nifti2_header([2, 3, 1], flipped_affine(np.eye(4), [2, 3, 1]), 16, 32)


@pytest.mark.parametrize(
    "dims",
    [[4, 5, 3], [1, 5, 3], [4, 1, 3], [1, 1, 6], [6, 3, 1], [3, 4, 2, 3], [1, 3, 2, 5], [7, 3, 1]],
)
def test_nifti2_read_by_nibabel(tmp_path, dims):
    affine = oblique_affine()
    values = container_values(dims)
    path = tmp_path / "image.nii"
    w.write_nifti2_flipped_xy(str(path), dims, affine, values)
    img = nib.load(path)
    assert isinstance(img, nib.Nifti2Image)
    hdr = stored_header(path, nib.Nifti2Header)
    assert list(hdr["dim"]) == [len(dims), *dims, *([1] * (7 - len(dims)))]
    assert int(hdr["sform_code"]) == 1 and int(hdr["qform_code"]) == 0
    assert int(hdr["vox_offset"]) == 544
    assert hdr.get_xyzt_units() == ("mm", "unknown")
    assert hdr.get_data_dtype() == np.dtype("<f4")
    np.testing.assert_array_equal(hdr.get_sform(), flipped_affine(affine, dims))
    pixdim = np.frombuffer(path.read_bytes()[104:168], "<f8")
    np.testing.assert_allclose(pixdim, [0, 2, 2.5, 3, 1, 1, 1, 1], rtol=1e-12)
    data = np.asanyarray(img.dataobj)
    assert data.dtype == np.float32 and data.shape == tuple(dims)
    assert_same_world_positions(values, dims, affine, data, hdr.get_sform())
    assert path.read_bytes()[:544] == expected_nifti2_header(dims, flipped_affine(affine, dims), 16, 32)


def test_axis_of_one_voxel_keeps_its_column(tmp_path):
    affine = oblique_affine()
    for dims, kept in (([1, 4, 2], 0), ([4, 1, 2], 1)):
        path = tmp_path / "one.nii"
        w.write_nifti2_flipped_xy(str(path), dims, affine, container_values(dims))
        sform = nib.load(path).header.get_sform()
        np.testing.assert_array_equal(sform[:, kept], affine[:, kept])
        np.testing.assert_array_equal(sform[:, 1 - kept], -affine[:, 1 - kept] * np.array([1, 1, 1, -1]))
    path = tmp_path / "column.nii"
    w.write_nifti2_flipped_xy(str(path), [1, 1, 5], affine, container_values([1, 1, 5]))
    np.testing.assert_array_equal(nib.load(path).header.get_sform(), affine)


def test_direction_image_reverses_fixels_and_components(tmp_path):
    directions = np.arange(12, dtype=np.float32)  # 4 fixels x 3 components
    path = tmp_path / "directions.nii"
    w.write_nifti2_flipped_xy(str(path), [4, 3, 1], np.eye(4), directions)
    data = np.asanyarray(nib.load(path).dataobj)[:, :, 0]
    np.testing.assert_array_equal(data, directions.reshape(4, 3)[::-1, ::-1])


def test_channels_stay_together_and_slowest(tmp_path):
    dims = [2, 2, 1, 3]
    values = np.arange(12, dtype=np.float32)
    path = tmp_path / "channels.nii"
    w.write_nifti2_flipped_xy(str(path), dims, np.eye(4), values)
    stored = np.frombuffer(path.read_bytes()[544:], "<f4")
    expected = values.reshape(dims)[::-1, ::-1].ravel(order="F")
    np.testing.assert_array_equal(stored, expected)


def test_raw_writer_keeps_bytes_and_datatype(tmp_path):
    dims = [3, 2, 2]
    index = np.arange(12, dtype="<u4")
    path = tmp_path / "index.nii"
    w.write_nifti2(str(path), dims, oblique_affine(), 768, index.view(np.uint8))
    img = nib.load(path)
    assert img.header.get_data_dtype() == np.dtype("<u4")
    np.testing.assert_array_equal(np.asanyarray(img.dataobj).ravel(order="F"), index)
    assert path.read_bytes()[:544] == expected_nifti2_header(dims, oblique_affine(), 768, 32)


def test_gzip_only_for_lower_case_gz(tmp_path):
    dims = [3, 4, 2]
    values = container_values(dims)
    w.write_nifti2_flipped_xy(str(tmp_path / "a.nii"), dims, np.eye(4), values)
    w.write_nifti2_flipped_xy(str(tmp_path / "a.nii.gz"), dims, np.eye(4), values)
    w.write_nifti2_flipped_xy(str(tmp_path / "a.nii.GZ"), dims, np.eye(4), values)
    plain = (tmp_path / "a.nii").read_bytes()
    packed = (tmp_path / "a.nii.gz").read_bytes()
    assert packed[:10] == GZIP_LEVEL1_HEADER
    assert gzip.decompress(packed) == plain
    assert (tmp_path / "a.nii.GZ").read_bytes() == plain
    np.testing.assert_array_equal(nib.load(tmp_path / "a.nii.gz").get_fdata(), nib.load(tmp_path / "a.nii").get_fdata())


def test_flip_and_index_routines():
    dims = [3, 2, 2, 2]
    values = np.arange(24, dtype=np.float32)
    grid = values.reshape(dims)
    for rx, ry in ((False, False), (True, False), (False, True), (True, True)):
        expected = grid[::-1 if rx else 1, ::-1 if ry else 1].ravel()
        np.testing.assert_array_equal(w.flip_volume_axes(values, dims, rx, ry), expected)
    # Values past the volume come back zero.
    longer = np.arange(8, dtype=np.float32)
    np.testing.assert_array_equal(w.flip_volume_axes(longer, [2, 3, 1], True, False), [3, 4, 5, 0, 1, 2, 0, 0])
    for d in ([3, 2, 4], [2, 3, 2, 3]):
        expected = np.arange(int(np.prod(d))).reshape(d).ravel(order="F")
        assert w.fortran_order_indices(d) == list(expected)


def test_empty_channel_axis(tmp_path):
    path = tmp_path / "empty.nii"
    w.write_nifti2_flipped_xy(str(path), [3, 2, 2, 0], np.eye(4), np.zeros(0, np.float32))
    raw = path.read_bytes()
    assert len(raw) == 544
    assert raw[:544] == expected_nifti2_header([3, 2, 2, 0], flipped_affine(np.eye(4), [3, 2, 2, 0]), 16, 32)


def test_io_failure_is_reported(tmp_path):
    with pytest.raises(ValueError, match="^I/O error: No such file or directory"):
        w.write_nifti2_flipped_xy(str(tmp_path / "missing" / "a.nii"), [1, 1, 1], np.eye(4), np.zeros(1, np.float32))


@pytest.mark.parametrize("left_handed", [False, True])
@pytest.mark.parametrize("name", ["sh.nii", "sh.nii.gz"])
def test_nifti1_sh_image(tmp_path, left_handed, name):
    dims = [5, 4, 3, 6]
    affine = oblique_affine(left_handed=left_handed, seed=7)
    values = container_values(dims, seed=2)
    path = tmp_path / name
    w.write_nifti1_sh_image(str(path), dims, affine, values)
    img = nib.load(path)
    assert type(img) is nib.Nifti1Image
    hdr = stored_header(path, nib.Nifti1Header)
    assert int(hdr["qform_code"]) == 1 and int(hdr["sform_code"]) == 0
    assert list(hdr["dim"]) == [4, 5, 4, 3, 6, 1, 1, 1]
    assert int(hdr["vox_offset"]) == 352
    assert hdr.get_xyzt_units() == ("mm", "unknown")
    expected = flipped_affine(affine, dims)
    np.testing.assert_allclose(hdr.get_qform(), expected, atol=1e-5)
    np.testing.assert_array_equal(hdr.get_sform(), expected.astype(np.float32))
    data = np.asanyarray(img.dataobj)
    assert data.dtype == np.float32
    assert_same_world_positions(values, dims, affine, data, expected)
    raw = path.read_bytes()
    if name.endswith(".gz"):
        assert raw[:10] == GZIP_LEVEL1_HEADER
        raw = gzip.decompress(raw)
    assert struct.unpack_from("<i", raw, 0)[0] == 348
    assert raw[344:348] == b"n+1\x00"
    assert raw[348:352] == bytes(4)
    assert len(raw) == 352 + 4 * values.size
    qfac = 1.0 if np.linalg.det(expected[:3, :3]) > 0 else -1.0
    pixdim = np.frombuffer(raw[76:108], "<f4")
    assert pixdim[0] == qfac
    np.testing.assert_allclose(pixdim[1:4], [2, 2.5, 3], rtol=1e-6)
    np.testing.assert_array_equal(pixdim[4:], 0)


def test_nifti1_failures(tmp_path):
    path = str(tmp_path / "bad.nii")
    with pytest.raises(ValueError, match=r"^format error: failed to shape NIfTI-1 data: "):
        w.write_nifti1_sh_image(path, [2, 2, 2, 2], np.eye(4), np.zeros(15, np.float32))
    with pytest.raises(ValueError, match=r"^format error: failed to write NIfTI-1 '.*bad.nii': axis 1 has size 0"):
        w.write_nifti1_sh_image(path, [2, 0, 2, 2], np.eye(4), np.zeros(0, np.float32))
    with pytest.raises(ValueError, match=r"^format error: failed to write NIfTI-1 '.*': I/O error: "):
        w.write_nifti1_sh_image(str(tmp_path / "no" / "x.nii"), [1, 1, 1, 1], np.eye(4), np.zeros(1, np.float32))


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_failed_write_is_reported():
    with pytest.raises(ValueError, match="^I/O error: No space left on device"):
        w.write_nifti2_flipped_xy("/dev/full", [2, 2, 2], np.eye(4), np.zeros(8, np.float32))
