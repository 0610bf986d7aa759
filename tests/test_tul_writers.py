"""The container written as a directory and as a ZIP archive, read back with
NumPy, json and zipfile (and `unzip -t` when installed)."""

import json
import shutil
import struct
import subprocess
import zipfile
from pathlib import Path

import numpy as np
import pytest

import _orvane_test_tul_writers as tw
from container_parts import array_entry, grid_parts, offsets_of

FIXED_MEMBERS = ["VOXEL_TO_RASMM", "DIMENSIONS", "NB_VOXELS", "NB_PEAKS"]
AFFINE = np.array([[-1.25, 0, 0, 90.5], [0, 1.25, 0, -126], [0, 0, 2.5, -72], [0, 0, 0, 1]])


def make_container(seed=0, dims=(3, 4, 2)):
    """Arrays of a small random container, keyed by their relative file path,
    and the write_container arguments that build it."""
    rng = np.random.default_rng(seed)
    mask = (rng.random(dims) < 0.6).astype(np.uint8)
    n = int(mask.sum())
    counts = rng.integers(0, 4, n)
    offsets = offsets_of(counts)
    f = int(offsets[-1])
    directions = rng.normal(size=(f, 3)).astype(np.float32)
    directions /= np.linalg.norm(directions, axis=1, keepdims=True)
    vertices = np.eye(3, dtype=np.float32)
    faces = np.array([[0, 1, 2]], dtype=np.uint32)
    arrays = {
        ("sh", "coefficients"): rng.normal(size=(n, 15)).astype(np.float32),
        ("odf", "amplitudes"): rng.random((n, 3)).astype(np.float32),
        ("dpv", "gm"): rng.random(n).astype(np.float32),
        ("dpv", "label"): rng.integers(-300, 300, (n, 3)).astype(np.int16),
        ("dpv", "wide"): rng.random((n, 2)).astype(np.float64),
        ("dpf", "afd"): rng.random(f).astype(np.float32),
        ("dpf", "index"): np.arange(f, dtype=np.uint64),
        ("groups", "bundle_ids"): np.array([3, 1, 2], dtype=np.uint8),
        ("dpg/left", "weight"): np.array([[0.5, -2.0]], dtype=np.float64),
    }
    extra = {"ss3t_responses": {"wm": [[1.5, -0.25]], "csf": [[3.0]]}, "note": "h\u00e9llo \"quoted\""}
    kwargs = dict(
        grid_parts(AFFINE, dims, mask, offsets, directions),
        arrays=[array_entry(group, name, values) for (group, name), values in arrays.items()],
        extra=json.dumps(extra),
        vertices=vertices.tobytes(),
        faces=faces.tobytes(),
    )
    files = {
        "mask.uint8": mask.ravel(),
        "offsets.uint32": offsets,
        "directions.3.float32": directions,
        "sphere/vertices.3.float32": vertices,
        "sphere/faces.3.uint32": faces,
    }
    for (group, name), values in arrays.items():
        ncols = "" if values.ndim == 1 else f"{values.shape[1]}."
        files[f"{group}/{name}.{ncols}{values.dtype.name}"] = values
    return kwargs, files, extra, n, f


def read_array(path):
    """An array file read by its name: name[.ncols].dtype, little-endian."""
    parts = path.name.split(".")
    dtype = np.dtype(parts[-1]).newbyteorder("<")
    values = np.fromfile(path, dtype=dtype)
    if len(parts) == 3:
        values = values.reshape(-1, int(parts[1]))
    return values


def relative_files(root):
    return {p.relative_to(root).as_posix() for p in root.rglob("*") if p.is_file()}


def test_directory_reads_back_with_numpy_and_json(tmp_path):
    kwargs, files, extra, n, f = make_container()
    out = tmp_path / "c.tuld"
    tw.write_container(str(out), "directory", **kwargs)

    assert relative_files(out) == set(files) | {"header.json"}
    for rel, expected in files.items():
        got = read_array(out / rel)
        assert got.dtype == expected.dtype.newbyteorder("<"), rel
        np.testing.assert_array_equal(got, expected, err_msg=rel)

    text = (out / "header.json").read_text(encoding="utf-8")
    assert not text.endswith("\n")
    header = json.loads(text)
    assert list(header)[:4] == FIXED_MEMBERS
    assert header["VOXEL_TO_RASMM"] == AFFINE.tolist()
    assert header["DIMENSIONS"] == list(kwargs["dims"])
    assert (header["NB_VOXELS"], header["NB_PEAKS"]) == (n, f)
    assert header["NB_SPHERE_VERTICES"] == 3 and header["NB_SPHERE_FACES"] == 1
    assert header["CANONICAL_DENSE_REPRESENTATION"] == "sh"
    for key, value in extra.items():
        assert header[key] == value
    assert "ARRAY_QUANTIZATION" not in header


def test_quantised_directory_decodes_within_one_step(tmp_path):
    rng = np.random.default_rng(3)
    mask = np.ones((16, 16, 16), dtype=np.uint8)
    gm = rng.normal(size=4096).astype(np.float32)
    out = tmp_path / "q.tuld"
    tw.write_container(str(out), "directory", affine=[float(x) for x in np.eye(4).ravel()], dims=[16, 16, 16],
                       mask=mask.tobytes(), offsets=np.zeros(4097, np.uint32).tobytes(), directions=b"",
                       arrays=[("dpv", "gm", 1, "float32", gm.tobytes())], quantize=True)
    codes = np.fromfile(out / "dpv" / "gm.uint8", dtype=np.uint8)
    entry = json.loads((out / "header.json").read_text())["ARRAY_QUANTIZATION"]["dpv/gm"]
    assert entry["stored_dtype"] == "uint8"
    assert np.float32(entry["intercept"]) == gm.min()
    assert np.float32(entry["slope"]) == np.float32(gm.max() - gm.min()) / np.float32(255.99)
    decoded = np.float32(entry["intercept"]) + np.float32(entry["slope"]) * codes.astype(np.float32)
    assert np.all(decoded <= gm + 1e-5) and np.all(gm - decoded < np.float32(entry["slope"]) * 1.0001)
    assert codes.min() == 0 and codes.max() == 255


def local_header(data, offset):
    """(version needed, flags, method, time, date, extra) of the local header at `offset`."""
    sig, version, flags, method, time, date = struct.unpack_from("<IHHHHH", data, offset)
    assert sig == 0x04034B50
    name_len, extra_len = struct.unpack_from("<HH", data, offset + 26)
    extra = data[offset + 30 + name_len: offset + 30 + name_len + extra_len]
    return version, flags, method, time, date, extra


@pytest.mark.parametrize("method,code", [("deflate", zipfile.ZIP_DEFLATED), ("stored", zipfile.ZIP_STORED)])
def test_archive_holds_the_directory_tree(tmp_path, method, code):
    kwargs, files, _, _, _ = make_container(seed=1)
    tree = tmp_path / "c.tuld"
    archive = tmp_path / "c.tul"
    tw.write_container(str(tree), "directory", **kwargs)
    tw.write_container(str(archive), "archive", method=method, **kwargs)

    raw = archive.read_bytes()
    with zipfile.ZipFile(archive) as z:
        assert z.testzip() is None
        names = z.namelist()
        assert set(names) == relative_files(tree)
        assert len(names) == len(set(names))
        for info in z.infolist():
            name = info.filename
            assert not name.startswith("archive.tuld") and "\\" not in name and not name.endswith("/")
            assert z.read(name) == (tree / name).read_bytes(), name
            assert info.date_time == (1980, 1, 1, 0, 0, 0)
            assert info.compress_type == (code if info.file_size else zipfile.ZIP_STORED)
            assert info.external_attr >> 16 == 0o100644
            assert info.create_system == 3
            # ZIP64 form for every entry, in both headers.
            assert struct.unpack_from("<HH", info.extra, 0) == (0x0001, 16)
            version, flags, method_id, time, date, extra = local_header(raw, info.header_offset)
            assert (version, method_id, time, date) == (45, info.compress_type, 0, 0x21)
            assert struct.unpack_from("<HHQQ", extra, 0) == (0x0001, 16, info.file_size, info.compress_size)
    if shutil.which("unzip"):
        subprocess.run(["unzip", "-tqq", str(archive)], check=True)


def test_empty_container_archive_has_four_entries(tmp_path):
    archive = tmp_path / "empty.tul"
    tw.write_container(str(archive), "archive", affine=[float(x) for x in np.eye(4).ravel()], dims=[2, 1, 1],
                       mask=bytes([1, 0]), offsets=bytes(8), directions=b"")
    with zipfile.ZipFile(archive) as z:
        assert sorted(z.namelist()) == ["directions.3.float32", "header.json", "mask.uint8", "offsets.uint32"]
        empty = z.getinfo("directions.3.float32")
        assert (empty.file_size, empty.compress_size) == (0, 0)
        # A deflate entry cannot be empty; an entry without data is stored.
        assert empty.compress_type == zipfile.ZIP_STORED
        assert z.getinfo("header.json").compress_type == zipfile.ZIP_DEFLATED
        assert z.read("offsets.uint32") == bytes(8)
        assert z.testzip() is None
    if shutil.which("unzip"):
        subprocess.run(["unzip", "-tqq", str(archive)], check=True)


def test_archive_entry_names_are_utf8_with_replacement(tmp_path):
    """Names that are not UTF-8 become entry names with U+FFFD, as Python's
    own replacing decoder gives them."""
    kwargs, _, _, _, _ = make_container(seed=2)
    n = bytes(kwargs["mask"]).count(1)
    raw_names = [b"caf\xc3\xa9", b"raw\xff", b"cut\xe2\x82", b"sur\xed\xa0\x80x", b"over\xc0\xaf", b"big\xf4\x90\x80\x80"]
    kwargs["arrays"] = [("dpv", name, 1, "float32", bytes(4 * n)) for name in raw_names]
    archive = tmp_path / "names.tul"
    tw.write_container(str(archive), "archive", **kwargs)
    with zipfile.ZipFile(archive) as z:
        names = {name for name in z.namelist() if name.startswith("dpv/")}
    assert names == {"dpv/" + name.decode("utf-8", "replace") + ".float32" for name in raw_names}


@pytest.mark.parametrize("form", ["directory", "archive"])
@pytest.mark.parametrize("bad", ["..", ".", "", "../escape", "a/b", "/abs", "a\\b", "c:stream", "x\nz", "del\x7f",
                                 "c1\u0085"])
@pytest.mark.parametrize("where", ["dpv", "dpg"])
def test_unsafe_names_are_refused(tmp_path, monkeypatch, form, bad, where):
    private_tmp = tmp_path / "tmp"
    private_tmp.mkdir()
    monkeypatch.setenv("TMPDIR", str(private_tmp))
    kwargs, _, _, _, _ = make_container(seed=4)
    n = bytes(kwargs["mask"]).count(1)
    group = "dpv" if where == "dpv" else f"dpg/{bad}"
    name = bad if where == "dpv" else "w"
    kwargs["arrays"] = [(group, name, 1, "float32", bytes(4 * n))]
    work = tmp_path / "work"
    work.mkdir()
    out = work / ("c.tul" if form == "archive" else "c.tuld")
    with pytest.raises(ValueError, match="^invalid argument: "):
        tw.write_container(str(out), form, **kwargs)
    # Nothing outside the output; no archive at all; no leftover scratch tree.
    assert [p.name for p in work.iterdir()] == ([] if form == "archive" else ["c.tuld"])
    assert not (tmp_path / "escape.float32").exists() and not Path("/abs.float32").exists()
    assert list(private_tmp.iterdir()) == []
    if form == "directory":
        assert not (out / "header.json").exists()


def test_archive_into_a_missing_directory_fails_cleanly(tmp_path, monkeypatch):
    private_tmp = tmp_path / "tmp"
    private_tmp.mkdir()
    monkeypatch.setenv("TMPDIR", str(private_tmp))
    kwargs, _, _, _, _ = make_container(seed=5)
    with pytest.raises(ValueError, match="^I/O error: "):
        tw.write_container(str(tmp_path / "absent" / "c.tul"), "archive", **kwargs)
    assert list(private_tmp.iterdir()) == []
    assert not (tmp_path / "absent").exists()
