"""MRtrix SH images and fixel directories written from a container, read back
with MRtrix3 (mrinfo, mrconvert, sh2amp, fixel2voxel, fixel2peaks) and
nibabel."""

import gzip
import shutil
import struct
import subprocess

import nibabel as nib
import numpy as np
import pytest

import _orvane_test_mrtrix_export as mx
from container_parts import array_entry, grid_parts, le_bytes, offsets_of

needs_mrtrix = pytest.mark.skipif(shutil.which("fixel2voxel") is None, reason="MRtrix3 not installed")

# RAS+ grids, as the exports hand them over: positive diagonal steps.
AFFINE = np.array([[2.0, 0, 0, -10.0], [0, 2.5, 0, 5.0], [0, 0, 3.0, 7.0], [0, 0, 0, 1]])


def make_container(dims=(4, 3, 2), seed=0, n_coef=15, sh_dtype="float32", sh_basis="tournier07", fill=0.7,
                   max_fixels=3, dpf=None, dpv=None, late=(), mask=None, counts=None):
    """A random container (as write_* parts) and its plain arrays. dpf and dpv
    values may be functions of (masked voxels, fixels)."""
    rng = np.random.default_rng(seed)
    mask = (rng.random(dims) < fill).astype(np.uint8) if mask is None else np.asarray(mask, np.uint8)
    n = int(mask.sum())
    counts = rng.integers(0, max_fixels + 1, n) if counts is None else np.asarray(counts)
    offsets = offsets_of(counts)
    f = int(offsets[-1])
    directions = rng.normal(size=(f, 3))
    directions = (directions / np.linalg.norm(directions, axis=1, keepdims=True)).astype(np.float32)
    sh = rng.normal(size=(n, n_coef)).astype(sh_dtype)
    if dpf is None:
        dpf = {"amplitude": rng.random(f).astype(np.float32), "qa": rng.random(f).astype(np.float32),
               "dispersion": rng.random(f).astype(np.float64)}
    dpf = dict(dpf)
    dpv = dict(dpv or {})
    arrays = [("sh", "coefficients", n_coef, np.dtype(sh_dtype).name, le_bytes(sh, sh_dtype))] if n_coef else []
    for group, table in (("dpf", dpf), ("dpv", dpv)):
        for name, values in table.items():
            values = values(n, f) if callable(values) else values
            table[name] = values
            arrays.append(array_entry(group, name, values))
    parts = dict(grid_parts(AFFINE, dims, mask, offsets, directions), arrays=arrays, sh_basis=sh_basis,
                 late=list(late))
    truth = dict(dims=dims, mask=mask, counts=counts, offsets=offsets, directions=directions, sh=sh, dpf=dpf,
                 dpv=dpv)
    return parts, truth


def dense(mask, rows):
    """Per-voxel rows placed at the masked voxels of a zero grid."""
    grid = np.zeros(mask.shape + rows.shape[1:], dtype=rows.dtype)
    grid[mask.astype(bool)] = rows
    return grid


def on_our_grid(data, file_affine, dims):
    """The voxels of an image read from a file, taken at the world positions
    of our grid's voxels (whatever axis order or direction the file uses)."""
    to_file = np.linalg.inv(file_affine) @ AFFINE
    out = np.empty(tuple(dims) + data.shape[3:], dtype=data.dtype)
    for idx in np.ndindex(*dims):
        ijk = (to_file @ np.array([*idx, 1.0]))[:3]
        target = np.rint(ijk).astype(int)
        np.testing.assert_allclose(ijk, target, atol=1e-4)
        out[idx] = data[tuple(target)]
    return out


def load_nifti(path):
    img = nib.load(str(path))
    return np.asanyarray(img.dataobj), img.affine


def mrtrix_to_nifti(path, out):
    subprocess.run(["mrconvert", "-quiet", str(path), str(out)], check=True, capture_output=True)
    return load_nifti(out)


def mrinfo(path, option):
    out = subprocess.run(["mrinfo", "-quiet", str(path), option], check=True, capture_output=True, text=True)
    return out.stdout.strip()


def written_as(path):
    """'mif', 'nifti1' or 'nifti2', and whether the file is one gzip stream."""
    raw = path.read_bytes()
    compressed = raw[:2] == b"\x1f\x8b"
    if compressed:
        raw = gzip.decompress(raw)
    if raw.startswith(b"mrtrix image\n"):
        return "mif", compressed
    return {348: "nifti1", 540: "nifti2"}[struct.unpack("<i", raw[:4])[0]], compressed


# ---------------------------------------------------------------- SH image

SH_FORMS = [("sh.mif", 0), ("sh.mif.gz", 0), ("sh.nii", 1), ("sh.nii.gz", 1), ("sh.nii", 2), ("sh.nii.gz", 2)]


@needs_mrtrix
@pytest.mark.parametrize("name,container", SH_FORMS)
def test_sh_image_read_by_mrtrix(tmp_path, name, container):
    parts, t = make_container()
    path = tmp_path / name
    mx.write_sh_image(str(path), parts, container=container)
    assert mrinfo(path, "-size").split() == ["4", "3", "2", "15"]
    assert mrinfo(path, "-datatype") == "Float32LE"
    data, file_affine = mrtrix_to_nifti(path, tmp_path / "back.nii")
    expected = dense(t["mask"], t["sh"])
    assert np.array_equal(on_our_grid(data, file_affine, t["dims"]), expected)
    if container:
        # nibabel reads the NIfTI forms directly, NIfTI-2 included.
        data, file_affine = load_nifti(path)
        assert np.array_equal(on_our_grid(data, file_affine, t["dims"]), expected)


@needs_mrtrix
@pytest.mark.parametrize("name,container", [("sh.mif", 0), ("sh.nii.gz", 1), ("sh.nii", 2)])
def test_sh2amp_of_our_image_matches_our_amplitudes(tmp_path, name, container):
    parts, t = make_container(n_coef=45, seed=3)
    path = tmp_path / name
    mx.write_sh_image(str(path), parts, container=container)
    rng = np.random.default_rng(11)
    dirs = rng.normal(size=(25, 3))
    dirs /= np.linalg.norm(dirs, axis=1, keepdims=True)
    np.savetxt(tmp_path / "dirs.txt", dirs, fmt="%.17g")
    subprocess.run(["sh2amp", "-quiet", str(path), str(tmp_path / "dirs.txt"), str(tmp_path / "amp.mif")], check=True)
    data, file_affine = mrtrix_to_nifti(tmp_path / "amp.mif", tmp_path / "amp.nii")
    theirs = on_our_grid(data, file_affine, t["dims"])
    ours = dense(t["mask"], mx.tournier07_amplitudes(t["sh"], dirs))
    np.testing.assert_allclose(theirs, ours, rtol=1e-5, atol=2e-5)
    assert np.abs(ours).max() > 0.5


def test_sh_mif_holds_container_order_and_affine(tmp_path):
    parts, t = make_container(dims=(3, 2, 2))
    path = tmp_path / "fod.mif"
    mx.write_sh_image(str(path), parts)
    raw = path.read_bytes()
    end = raw.index(b"\nEND\n") + 5
    header = raw[:end].decode("ascii").split("\n")
    assert header[1:4] == ["dim: 3,2,2,15", "vox: 2,2.5,3,1", "layout: +3,+2,+1,+0"]
    assert header[5:8] == ["transform: 1, 0, 0, -10", "transform: 0, 1, 0, 5", "transform: 0, 0, 1, 7"]
    assert np.array_equal(np.frombuffer(raw[end:], "<f4"), dense(t["mask"], t["sh"]).ravel())


def test_sh_nifti_reverses_x_and_y(tmp_path):
    parts, t = make_container(dims=(3, 2, 2))
    path = tmp_path / "fod.nii"
    mx.write_sh_image(str(path), parts, container=2)
    img = nib.load(str(path))
    expected_affine = AFFINE.copy()
    expected_affine[:3, 3] += AFFINE[:3, 0] * 2 + AFFINE[:3, 1] * 1
    expected_affine[:3, :2] *= -1
    np.testing.assert_array_equal(img.affine, expected_affine)
    grid = dense(t["mask"], t["sh"])
    assert np.array_equal(np.asanyarray(img.dataobj), grid[::-1, ::-1])


def test_mask_places_rows_and_float64_is_rounded(tmp_path):
    parts, t = make_container(dims=(5, 4, 3), fill=0.5, sh_dtype="float64", seed=8)
    path = tmp_path / "fod.mif"
    mx.write_sh_image(str(path), parts)
    raw = path.read_bytes()
    values = np.frombuffer(raw[raw.index(b"\nEND\n") + 5:], "<f4").reshape(5, 4, 3, 15)
    assert np.array_equal(values[t["mask"] == 0], np.zeros((int((t["mask"] == 0).sum()), 15)))
    assert np.array_equal(values[t["mask"] == 1], t["sh"].astype(np.float32))


@pytest.mark.parametrize(
    "given,gzip_flag,container,written,form",
    [
        ("fod.mif", False, 0, "fod.mif", ("mif", False)),
        ("fod.mif.gz", False, 0, "fod.mif.gz", ("mif", True)),
        ("fod.nii", False, 1, "fod.nii", ("nifti1", False)),
        ("fod.nii.gz", False, 1, "fod.nii.gz", ("nifti1", True)),
        ("fod.nii.gz", False, 2, "fod.nii.gz", ("nifti2", True)),
        ("fod.mif", True, 0, "fod.mif.gz", ("mif", True)),
        ("fod.nii", True, 1, "fod.nii.gz", ("nifti1", True)),
        ("fod.dat", False, 0, "fod.mif", ("mif", False)),
        ("fod.nii", False, 0, "fod.mif", ("mif", False)),
        ("fod.mif", False, 7, "fod.mif", ("mif", False)),
        ("fod", False, 2, "fod.nii", ("nifti2", False)),
    ],
)
def test_written_name_and_form(tmp_path, given, gzip_flag, container, written, form):
    parts, _ = make_container()
    mx.write_sh_image(str(tmp_path / given), parts, gzip=gzip_flag, container=container)
    assert sorted(p.name for p in tmp_path.iterdir()) == [written]
    assert written_as(tmp_path / written) == form


@pytest.mark.parametrize(
    "path,suffix,expected",
    [
        ("out.nii", "nii", "out.nii"),
        ("outnii", "nii", "outnii"),
        ("a/b.c/fod", "mif", "a/b.c/fod.mif"),
        ("a/fod.tar.gz", "mif", "a/fod.tar.mif"),
        ("fod.mif", "mif.gz", "fod.mif.gz"),
        (".hidden", "mif", ".hidden.mif"),
        ("x.NII.GZ", "nii.gz", "x.NII.nii.gz"),
        ("x.MIF", "mif", "x.mif"),
    ],
)
def test_with_required_extension(path, suffix, expected):
    assert mx.with_required_extension(path, suffix) == expected


def sh_failure_cases():
    rows = np.zeros((3, 15), np.float32)
    return [
        (dict(n_coef=0), {}, "invalid argument: no SH array named 'coefficients'"),
        ({}, dict(array_name="fod"), "invalid argument: no SH array named 'fod'"),
        (dict(sh_basis="descoteaux07"), {},
         "invalid argument: MRtrix SH export requires SH_BASIS=tournier07, found 'descoteaux07'"),
        (dict(sh_basis=None), {}, "invalid argument: MRtrix SH export requires SH_BASIS=tournier07, found ''"),
        (dict(sh_basis="mrtrix"), {}, "invalid argument: MRtrix SH export requires SH_BASIS=tournier07, found 'mrtrix'"),
        (dict(sh_basis="Tournier07"), {},
         "invalid argument: MRtrix SH export requires SH_BASIS=tournier07, found 'Tournier07'"),
        (dict(sh_dtype="int64"), {}, "unsupported dtype: cannot convert array with dtype int64 to float32"),
        (dict(late=[("sh", "coefficients", 15, "float32", rows.tobytes())]), {},
         "format error: SH array 'coefficients' has 3 rows but dataset has 16 voxels"),
    ]


@pytest.mark.parametrize("build,options,message", sh_failure_cases())
def test_sh_image_refusals_write_nothing(tmp_path, build, options, message):
    parts, _ = make_container(**build)
    with pytest.raises(ValueError) as raised:
        mx.write_sh_image(str(tmp_path / "fod.mif"), parts, **options)
    assert str(raised.value) == message
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("container", [0, 1, 2])
def test_sh_image_unwritable_target(tmp_path, container):
    parts, _ = make_container()
    with pytest.raises(ValueError, match="I/O error|failed to write NIfTI-1"):
        mx.write_sh_image(str(tmp_path / "missing" / "fod.nii"), parts, container=container)


# ---------------------------------------------------------- fixel directory

EXT = {False: ".mif", True: ".nii"}


def fixel_truth_per_voxel(t, values, fill=np.nan):
    """Per masked voxel its fixels' rows in stored order, padded with `fill`
    to the largest fixel count (also outside the mask): dims x max x columns."""
    values = values.reshape(len(values), -1)
    width = max(int(t["counts"].max()), 1)
    rows = np.full((len(t["counts"]), width, values.shape[1]), fill, np.float32)
    for m, (a, b) in enumerate(zip(t["offsets"][:-1], t["offsets"][1:])):
        rows[m, : b - a] = values[a:b]
    grid = np.full(tuple(t["dims"]) + rows.shape[1:], fill, np.float32)
    grid[t["mask"].astype(bool)] = rows
    return grid


@needs_mrtrix
@pytest.mark.parametrize("nifti", [False, True])
def test_fixel_directory_read_by_mrtrix(tmp_path, nifti):
    dpf = {"amplitude": lambda n, f: np.linspace(0.5, 2.0, f, dtype=np.float32),
           "qa": lambda n, f: np.arange(f, dtype=np.float32) - 4.5,
           "dispersion": lambda n, f: np.sqrt(np.arange(f, dtype=np.float64) + 1.0),
           "vec3": lambda n, f: np.arange(3 * f, dtype=np.int16).reshape(f, 3)}
    parts, t = make_container(dims=(4, 3, 2), dpf=dpf, seed=4)
    d = tmp_path / "fixels"
    mx.write_fixel_dir(str(d), parts, nifti=nifti)
    ext = EXT[nifti]
    stems = ["index", "directions", "peak_amp", "qa", "dispersion", "vec3"]
    assert sorted(p.name for p in d.iterdir()) == sorted(s + ext for s in stems)
    n_fixels = str(int(t["offsets"][-1]))
    assert mrinfo(d / ("index" + ext), "-size").split() == ["4", "3", "2", "2"]
    assert mrinfo(d / ("index" + ext), "-datatype") == "UInt32LE"
    assert mrinfo(d / ("directions" + ext), "-size").split() == [n_fixels, "3", "1"]
    assert mrinfo(d / ("peak_amp" + ext), "-size").split() == [n_fixels, "1", "1"]
    assert mrinfo(d / ("vec3" + ext), "-size").split() == [n_fixels, "3", "1"]

    data, file_affine = mrtrix_to_nifti(d / ("index" + ext), tmp_path / "index.nii")
    index = on_our_grid(data, file_affine, t["dims"])
    assert np.array_equal(index[..., 0], dense(t["mask"], t["counts"]))
    assert np.array_equal(index[..., 1], dense(t["mask"], t["offsets"][:-1]))

    subprocess.run(["fixel2voxel", "-quiet", str(d / ("peak_amp" + ext)), "count",
                    str(tmp_path / "count.nii")], check=True, capture_output=True)
    count, file_affine = load_nifti(tmp_path / "count.nii")
    assert np.array_equal(on_our_grid(count, file_affine, t["dims"]), dense(t["mask"], t["counts"]))

    for name, stem in (("amplitude", "peak_amp"), ("qa", "qa"), ("dispersion", "dispersion")):
        out = tmp_path / f"{stem}_none.nii"
        # Voxels with fewer fixels are padded with 0 (no value here is 0).
        subprocess.run(["fixel2voxel", "-quiet", str(d / (stem + ext)), "none", str(out)], check=True,
                       capture_output=True)
        data, file_affine = load_nifti(out)
        theirs = on_our_grid(data, file_affine, t["dims"])
        expected = fixel_truth_per_voxel(t, t["dpf"][name].astype(np.float32), fill=0.0)[..., 0]
        np.testing.assert_array_equal(theirs, expected[..., : theirs.shape[3]])

    out = tmp_path / "peaks.nii"
    subprocess.run(["fixel2peaks", "-quiet", "-nan", str(d), str(out)], check=True, capture_output=True)
    data, file_affine = load_nifti(out)
    theirs = on_our_grid(data, file_affine, t["dims"])
    expected = fixel_truth_per_voxel(t, t["directions"])
    np.testing.assert_array_equal(theirs, expected.reshape(theirs.shape))


def test_fixel_nifti_layout(tmp_path):
    parts, t = make_container(dims=(3, 2, 2), seed=6)
    d = tmp_path / "fixels"
    mx.write_fixel_dir(str(d), parts, nifti=True)
    for name in ("index", "directions", "peak_amp"):
        assert struct.unpack("<i", (d / f"{name}.nii").read_bytes()[:4])[0] == 540

    index = nib.load(str(d / "index.nii"))
    moved = AFFINE.copy()
    moved[:3, 3] += AFFINE[:3, 0] * 2 + AFFINE[:3, 1] * 1
    moved[:3, :2] *= -1
    np.testing.assert_array_equal(index.affine, moved)
    assert index.get_data_dtype() == np.uint32
    pairs = np.stack([dense(t["mask"], t["counts"]), dense(t["mask"], t["offsets"][:-1])], axis=-1)
    assert np.array_equal(np.asanyarray(index.dataobj), pairs[::-1, ::-1])

    # The fixel axis and the component axis are reversed like x and y.
    n = int(t["offsets"][-1])
    directions = nib.load(str(d / "directions.nii"))
    assert directions.shape == (n, 3, 1)
    moved = AFFINE.copy()
    moved[:3, 3] += AFFINE[:3, 0] * (n - 1) + AFFINE[:3, 1] * 2
    moved[:3, :2] *= -1
    np.testing.assert_array_equal(directions.affine, moved)
    assert np.array_equal(np.asanyarray(directions.dataobj)[..., 0], t["directions"][::-1, ::-1])
    raw = (d / "directions.nii").read_bytes()[544:]
    assert np.array_equal(np.frombuffer(raw, "<f4"), t["directions"][::-1, ::-1].T.ravel())
    amp = nib.load(str(d / "peak_amp.nii"))
    assert np.array_equal(np.asanyarray(amp.dataobj)[:, 0, 0], t["dpf"]["amplitude"][::-1])


def mif_parts(path):
    raw = path.read_bytes()
    end = raw.index(b"\nEND\n") + 5
    lines = raw[:end].decode("ascii").split("\n")
    return dict(line.split(": ", 1) for line in lines[1:-3]), raw[end:]


def test_fixel_mif_index_of_three_voxels(tmp_path):
    mask = np.array([[[1], [0]], [[1], [1]]])
    parts, t = make_container(dims=(2, 2, 1), mask=mask, counts=[2, 0, 3])
    mx.write_fixel_dir(str(tmp_path / "f"), parts)
    header, data = mif_parts(tmp_path / "f" / "index.mif")
    assert header["dim"] == "2,2,1,2"
    assert header["layout"] == "+3,+2,+1,+0"
    assert header["datatype"] == "UInt32LE"
    assert np.frombuffer(data, "<u4").reshape(4, 2).tolist() == [[2, 0], [0, 0], [0, 2], [3, 2]]
    header, data = mif_parts(tmp_path / "f" / "directions.mif")
    assert header["dim"] == "5,3,1"
    assert np.array_equal(np.frombuffer(data, "<f4"), t["directions"].ravel())


def test_fixel_directory_without_fixels(tmp_path):
    parts, t = make_container(max_fixels=0, dpf={"amplitude": np.zeros(0, np.float32)})
    mx.write_fixel_dir(str(tmp_path / "f"), parts)
    header, data = mif_parts(tmp_path / "f" / "index.mif")
    assert not np.frombuffer(data, "<u4").any() and len(data) == 4 * 4 * 3 * 2 * 2
    header, data = mif_parts(tmp_path / "f" / "directions.mif")
    assert header["dim"] == "0,3,1" and data == b""
    header, data = mif_parts(tmp_path / "f" / "peak_amp.mif")
    assert header["dim"] == "0,1,1" and data == b""
    mx.write_fixel_dir(str(tmp_path / "g"), parts, nifti=True)
    assert nib.load(str(tmp_path / "g" / "directions.nii")).shape == (0, 3, 1)


@needs_mrtrix
@pytest.mark.parametrize("nifti", [False, True])
def test_per_voxel_files_on_request(tmp_path, nifti):
    dpv = {"gfa": lambda n, f: np.arange(n, dtype=np.float32) + 1.0,
           "rgb4": lambda n, f: np.arange(4 * n, dtype=np.float64).reshape(n, 4) / 7.0}
    parts, t = make_container(dpv=dpv, seed=2)
    d = tmp_path / "f"
    mx.write_fixel_dir(str(d), parts, nifti=nifti, write_dpf_files=False, write_dpv_files=True)
    ext = EXT[nifti]
    assert sorted(p.name for p in d.iterdir()) == sorted(s + ext for s in ["index", "directions", "gfa", "rgb4"])
    for name, shape in (("gfa", (4, 3, 2)), ("rgb4", (4, 3, 2, 4))):
        path = d / (name + ext)
        if nifti:
            data, file_affine = load_nifti(path)
            assert data.shape == shape
        else:
            header, _ = mif_parts(path)
            assert header["dim"] == ",".join(map(str, shape))
            data, file_affine = mrtrix_to_nifti(path, tmp_path / f"{name}.nii")
        expected = dense(t["mask"], t["dpv"][name].astype(np.float32))
        assert np.array_equal(on_our_grid(data, file_affine, t["dims"]), expected)


def test_partial_rows_are_left_out(tmp_path):
    parts, t = make_container(seed=1)
    f = int(t["offsets"][-1])
    values = np.arange(3 * f + 2, dtype=np.float32)
    parts["late"] = [("dpf", "odd", 3, "float32", values.tobytes())]
    for nifti in (False, True):
        d = tmp_path / EXT[nifti][1:]
        mx.write_fixel_dir(str(d), parts, nifti=nifti)
        if nifti:
            data = np.asanyarray(nib.load(str(d / "odd.nii")).dataobj)[::-1, ::-1, 0]
        else:
            header, raw = mif_parts(d / "odd.mif")
            assert header["dim"] == f"{f},3,1"
            data = np.frombuffer(raw, "<f4").reshape(f, 3)
        assert np.array_equal(data, values[: 3 * f].reshape(f, 3))


PLAIN = "is not a plain file name (empty, '.', '..', or holding '/', '\\', ':', NUL or a control character)"


def refused_names():
    cases = []
    for name in ["", ".", "..", "../escape", "a/b", "..\\up", "c:d", b"nul\x00byte", "/abs", "x\nz", "del\x7f",
                 "c1\u0085"]:
        shown = name.decode("latin-1") if isinstance(name, bytes) else name
        cases.append(("dpf", name, {}, f"array name '{shown}' in 'dpf' {PLAIN}"))
        cases.append(("dpv", name, dict(write_dpv_files=True), f"array name '{shown}' in 'dpv' {PLAIN}"))
    taken = "which another file of the fixel directory already uses"
    cases += [
        ("dpf", "index", {}, f"array name 'index' in 'dpf' would write 'index.mif', {taken}"),
        ("dpf", "directions", dict(nifti=True),
         f"array name 'directions' in 'dpf' would write 'directions.nii', {taken}"),
        ("dpf", "peak_amp", {}, f"array name 'peak_amp' in 'dpf' would write 'peak_amp.mif', {taken}"),
        ("dpv", "qa", dict(write_dpv_files=True), f"array name 'qa' in 'dpv' would write 'qa.mif', {taken}"),
        ("dpv", "index", dict(write_dpv_files=True), f"array name 'index' in 'dpv' would write 'index.mif', {taken}"),
    ]
    return cases


@pytest.mark.parametrize("group,name,options,message", refused_names())
def test_refused_names_write_nothing(tmp_path, group, name, options, message):
    parts, t = make_container()
    rows = len(t["counts"]) if group == "dpv" else int(t["offsets"][-1])
    parts["arrays"].append((group, name, 1, "float32", np.ones(rows, np.float32).tobytes()))
    target = tmp_path / "out" / "fixels"
    with pytest.raises(ValueError) as raised:
        mx.write_fixel_dir(str(target), parts, **options)
    # A NUL byte of the name is kept in the exception's text, not cut there.
    assert str(raised.value) == "invalid argument: " + message
    assert list(tmp_path.iterdir()) == []


def test_names_of_files_not_written_are_not_checked(tmp_path):
    parts, t = make_container()
    parts["arrays"].append(("dpv", "../beside", 1, "float32", np.ones(len(t["counts"]), np.float32).tobytes()))
    mx.write_fixel_dir(str(tmp_path / "f"), parts, write_dpf_files=False)
    assert sorted(p.name for p in tmp_path.rglob("*")) == ["directions.mif", "f", "index.mif"]


@pytest.mark.parametrize("dtype", ["int64", "uint64"])
@pytest.mark.parametrize("nifti", [False, True])
def test_wide_integer_per_fixel_array_fails(tmp_path, dtype, nifti):
    parts, _ = make_container(dpf={"count": lambda n, f: np.arange(f, dtype=dtype)})
    with pytest.raises(ValueError) as raised:
        mx.write_fixel_dir(str(tmp_path / "f"), parts, nifti=nifti)
    assert str(raised.value) == f"unsupported dtype: cannot convert array with dtype {dtype} to float32"


def test_directory_that_cannot_be_made(tmp_path):
    parts, _ = make_container()
    (tmp_path / "file").write_bytes(b"x")
    with pytest.raises(ValueError, match="^I/O error: "):
        mx.write_fixel_dir(str(tmp_path / "file" / "fixels"), parts)
