"""MATLAB level-4 record streams: exact record bytes, the quantised byte
records, the gzip member header, and SciPy's loadmat reading the streams."""

import gzip
import io
import os
import struct

import numpy as np
import pytest
import scipy.io

import _orvane_test_image_writers as w

GZIP_LEVEL6_HEADER = bytes([0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 0xFF])


def record_header(type_code, rows, cols, name):
    return struct.pack("<iIIII", type_code, rows, cols, 0, len(name) + 1) + name.encode() + b"\x00"


def loadmat_gz(path):
    with gzip.open(path, "rb") as f:
        return scipy.io.loadmat(io.BytesIO(f.read()))


def test_float_record_bytes():
    raw = w.mat_record_bytes([("f32", "fa0", [0.5, -2.0], 1, 2)])
    assert len(raw) == 32
    assert raw == record_header(10, 1, 2, "fa0") + np.array([0.5, -2.0], "<f4").tobytes()


def quantised(values):
    raw = w.mat_record_bytes([("u8q", "odf0", values, 1, len(values))])
    head = record_header(50, 1, len(values), "odf0")
    assert raw.startswith(head)
    data = raw[len(head) : len(head) + len(values)]
    rest = raw[len(head) + len(values) :]
    slope_head = record_header(10, 1, 1, "odf0.slope")
    inter_head = record_header(10, 1, 1, "odf0.inter")
    assert rest[: len(slope_head)] == slope_head
    rest = rest[len(slope_head) :]
    slope = np.frombuffer(rest[:4], "<f4")[0]
    assert rest[4 : 4 + len(inter_head)] == inter_head
    inter = np.frombuffer(rest[4 + len(inter_head) :], "<f4")
    assert inter.size == 1
    return list(data), slope, inter[0]


def test_quantised_ramp():
    data, slope, inter = quantised([1.0, 2.0, 3.0])
    assert data == [0, 127, 255]
    assert slope == np.float32(2.0) / np.float32(255.99)
    assert inter == 1.0


@pytest.mark.parametrize(
    "values, expected_data, expected_slope, expected_inter",
    [
        ([5.0, 5.0, 5.0], [0, 0, 0], np.float32(1e-12), 5.0),
        ([], [], np.float32(1e-12), 0.0),
        ([0.0, float("nan"), 1.0], [0, 0, 255], np.float32(1.0) / np.float32(255.99), 0.0),
    ],
)
def test_quantised_edge_cases(values, expected_data, expected_slope, expected_inter):
    data, slope, inter = quantised(values)
    assert data == expected_data and slope == expected_slope and inter == expected_inter


def test_quantisation_matches_float32_arithmetic():
    values = np.random.default_rng(0).normal(size=500).astype(np.float32)
    data, slope, inter = quantised(values.tolist())
    lo, hi = values.min(), values.max()
    expected_slope = (hi - lo) / np.float32(255.99)
    inv = np.float32(1.0) / expected_slope
    expected = np.clip((values - lo) * inv, 0, 255).astype(np.uint8)
    assert slope == expected_slope and inter == lo
    assert data == expected.tolist()
    np.testing.assert_allclose(np.array(data) * slope + inter, values, atol=float(slope))


INF = float("inf")
NAN = float("nan")


@pytest.mark.parametrize(
    "values, expected_data, expected_slope, expected_inter",
    [
        # The range is that of the finite values; non-finite values are coded 0.
        ([NAN, 1.0, 2.0], [0, 0, 255], np.float32(1.0) / np.float32(255.99), 1.0),
        ([1.0, INF, 3.0, NAN, -INF, 2.0], [0, 0, 255, 0, 0, 127], np.float32(2.0) / np.float32(255.99), 1.0),
        ([-INF, -2.0], [0, 0], np.float32(1e-12), -2.0),
        # No finite value at all: minimum 0 and the floor slope.
        ([INF, -INF, NAN], [0, 0, 0], np.float32(1e-12), 0.0),
    ],
)
def test_quantised_range_of_finite_values(values, expected_data, expected_slope, expected_inter):
    data, slope, inter = quantised(values)
    assert data == expected_data and slope == expected_slope and inter == expected_inter


def test_block_with_one_infinite_value_reads_back(tmp_path):
    values = np.linspace(-1.0, 3.0, 40, dtype=np.float32)
    values[7] = np.inf
    values[20] = np.nan
    path = tmp_path / "x.fz"
    w.write_gzip_records(str(path), [("u8q", "odf0", values.tolist(), 4, 10)])
    mat = loadmat_gz(path)
    slope, inter = mat["odf0.slope"][0, 0], mat["odf0.inter"][0, 0]
    assert np.isfinite(slope) and slope > 0 and inter == np.float32(-1.0)
    restored = (mat["odf0"] * slope + inter).ravel(order="F")
    finite = np.isfinite(values)
    np.testing.assert_allclose(restored[finite], values[finite], atol=float(slope))
    assert (mat["odf0"].ravel(order="F")[~finite] == 0).all()


def test_stream_read_by_scipy(tmp_path):
    grid = np.arange(6, dtype=np.float32).reshape(2, 3)
    records = [
        ("f32", "fa0", grid.ravel(order="F").tolist(), 2, 3),
        ("i16", "faces", [1, -2, 3, 32767], 1, 4),
        ("i32", "dimension", [96, 114, 96], 1, 3),
        ("u8q", "odf0", [0.0, 0.25, 0.5, 1.0], 2, 2),
        ("f32", "after", [7.0], 1, 1),
    ]
    path = tmp_path / "x.fib.gz"
    w.write_gzip_records(str(path), records)
    mat = loadmat_gz(path)
    names = [k for k in mat if not k.startswith("__")]
    assert names == ["fa0", "faces", "dimension", "odf0", "odf0.slope", "odf0.inter", "after"]
    assert mat["fa0"].dtype == np.float32 and mat["fa0"].shape == (2, 3)
    np.testing.assert_array_equal(mat["fa0"], grid)
    assert mat["faces"].dtype == np.int16
    np.testing.assert_array_equal(mat["faces"], [[1, -2, 3, 32767]])
    assert mat["dimension"].dtype == np.int32
    np.testing.assert_array_equal(mat["dimension"], [[96, 114, 96]])
    assert mat["odf0"].dtype == np.uint8 and mat["odf0"].shape == (2, 2)
    restored = mat["odf0"] * mat["odf0.slope"][0, 0] + mat["odf0.inter"][0, 0]
    np.testing.assert_allclose(restored.ravel(order="F"), [0.0, 0.25, 0.5, 1.0], atol=1 / 255.99)
    np.testing.assert_array_equal(mat["after"], [[7.0]])
    # The uncompressed stream is exactly the records back to back.
    assert gzip.decompress(path.read_bytes()) == w.mat_record_bytes(records)


def test_gzip_member_is_fixed(tmp_path):
    records = [("f32", "fa0", np.linspace(0, 1, 1000).tolist(), 1, 1000)]
    first, second = tmp_path / "a.fz", tmp_path / "b.fz"
    w.write_gzip_records(str(first), records)
    w.write_gzip_records(str(second), records)
    raw = first.read_bytes()
    assert raw[:10] == GZIP_LEVEL6_HEADER
    assert raw == second.read_bytes()
    content = w.mat_record_bytes(records)
    assert struct.unpack("<II", raw[-8:]) == (gzip.zlib.crc32(content), len(content))


def test_empty_record_list(tmp_path):
    path = tmp_path / "empty.fz"
    w.write_gzip_records(str(path), [])
    raw = path.read_bytes()
    assert raw[:10] == GZIP_LEVEL6_HEADER
    assert gzip.decompress(raw) == b""


def test_io_failure_is_reported(tmp_path):
    with pytest.raises(ValueError, match="^I/O error: No such file or directory"):
        w.write_gzip_records(str(tmp_path / "missing" / "x.fz"), [("f32", "a", [1.0], 1, 1)])


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_failed_write_is_reported():
    records = [("f32", f"r{i}", np.random.default_rng(i).normal(size=20000).tolist(), 1, 20000) for i in range(4)]
    with pytest.raises(ValueError, match="^I/O error: No space left on device"):
        w.write_gzip_records("/dev/full", records)
