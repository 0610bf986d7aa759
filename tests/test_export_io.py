"""Output-format resolution, the overwrite-safe container write and the
per-voxel peak helpers that both exports share."""

import gzip
import math
import os
import re
import zipfile

import numpy as np
import pytest

import _orvane_test_export_io as io

# Format codes.
FIXEL_NIFTI, FIXEL_MIF, TUL_ARCHIVE, TUL_DIRECTORY, FZ, FIBGZ, PAM5, SH_IMAGE = range(8)

UNKNOWN_FORMAT_TAIL = (
    "; expected one of tul-archive, tul-directory, dsistudio-fz, dsistudio-fibgz, dipy-pam5, "
    "mrtrix-sh-image, mrtrix-fixel-dir"
)
CANNOT_INFER_TAIL = (
    "; use a .tul, .fz, .fib.gz, .pam5, .mif(.gz) or .nii(.gz) extension, or pass format= "
    "(e.g. 'tul-directory' or 'mrtrix-fixel-dir')"
)


@pytest.mark.parametrize(
    "path, fmt, container, expected",
    [
        ("out.tul", None, "nifti", TUL_ARCHIVE),
        ("Brain.TUL", None, "nifti", TUL_ARCHIVE),
        ("x.Nii.GZ", None, "nifti", SH_IMAGE),
        ("x.nii", None, "nifti", SH_IMAGE),
        ("x.mif", None, "mif", SH_IMAGE),
        ("x.mif.gz", None, "nifti", SH_IMAGE),
        ("x.fib.gz", None, "nifti", FIBGZ),
        ("d/x.fz", None, "nifti", FZ),
        (".fz", None, "nifti", FZ),
        ("x.pam5", None, "nifti", PAM5),
        ("out.tul/", None, "nifti", TUL_ARCHIVE),
        ("out.tul/.", None, "nifti", TUL_ARCHIVE),
        ("out.tul", "dipy-pam5", "nifti", PAM5),
        ("whatever", "tul-directory", "mif", TUL_DIRECTORY),
        ("whatever", "mrtrix-fixel-dir", "mif", FIXEL_MIF),
        ("whatever", "mrtrix-fixel-dir", "nifti", FIXEL_NIFTI),
        ("x.nii.gz", "tul-archive", "nifti", TUL_ARCHIVE),
        ("x", "dsistudio-fz", "nifti", FZ),
        ("x", "dsistudio-fibgz", "nifti", FIBGZ),
        ("x", "mrtrix-sh-image", "nifti", SH_IMAGE),
    ],
)
def test_format_resolution(path, fmt, container, expected):
    assert io.resolve_output_format(path, fmt, container) == expected


@pytest.mark.parametrize("container", ["NIfTI", "MIF", " nifti", "", "nifti\t"])
@pytest.mark.parametrize("path, fmt", [("x.tul", None), ("x", "dipy-pam5"), ("x.xyz", None)])
def test_fixel_container_is_checked_first(container, path, fmt):
    quoted = '"' + container.replace("\t", "\\t") + '"'
    with pytest.raises(ValueError) as info:
        io.resolve_output_format(path, fmt, container)
    assert str(info.value) == f"fixel_container must be 'nifti' or 'mif', got {quoted}"


@pytest.mark.parametrize(
    "name, quoted",
    [
        ("TUL-ARCHIVE", '"TUL-ARCHIVE"'),
        ("tul_archive", '"tul_archive"'),
        ("", '""'),
        ('a"b\\c', '"a\\"b\\\\c"'),
        ("new\nline\0", '"new\\nline\\0"'),
        ("café ü's", '"café ü\'s"'),
        ("e\u0301", '"e\\u{301}"'),
        ("bell\x07", '"bell\\u{7}"'),
    ],
)
def test_unknown_format_name(name, quoted):
    with pytest.raises(ValueError) as info:
        io.resolve_output_format("out.tul", name, "nifti")
    assert str(info.value) == "unknown output format " + quoted + UNKNOWN_FORMAT_TAIL


@pytest.mark.parametrize(
    "path, quoted",
    [
        ("x.gz", '"x.gz"'),
        ("x.tul.gz", '"x.tul.gz"'),
        ("x.fib", '"x.fib"'),
        ("x", '"x"'),
        ("out_dir", '"out_dir"'),
        ("results/", '"results/"'),
        ("", '""'),
        ("/", '"/"'),
        ("a/..", '"a/.."'),
        ("C:\\data\\out.xyz", '"C:\\\\data\\\\out.xyz"'),
    ],
)
def test_cannot_infer(path, quoted):
    with pytest.raises(ValueError) as info:
        io.resolve_output_format(path, None, "nifti")
    assert str(info.value) == "cannot infer the output format from " + quoted + CANNOT_INFER_TAIL


@pytest.mark.parametrize(
    "target, prefix",
    [("out/fod.tul", "out/"), ("sub-01_fod.nii.gz", ""), (".hidden", ""), ("a/b/", "a/"), ("a" * 250, ""),
     ("d/" + "b" * 255 + ".nii.gz", "d/")],
)
@pytest.mark.parametrize("suffix", ["", ".nii.gz"])
def test_temp_path_names(target, prefix, suffix):
    # A hidden sibling whose name owes nothing to the target's: a target name
    # of up to 255 bytes leaves room for it.
    names = [io.atomic_temp_path(target, suffix) for _ in range(2)]
    for temp in names:
        match = re.fullmatch(re.escape(prefix) + r"\.orvane-tmp-(\d+)-(\d+)" + re.escape(suffix), temp)
        assert match, temp
        assert int(match.group(1)) == os.getpid()
        assert len(os.path.basename(temp)) <= 12 + 7 + 1 + 20 + len(suffix)
    assert names[0] != names[1]


def listing(directory):
    return sorted(str(p.relative_to(directory)) for p in directory.rglob("*"))


def refusal(target):
    return f"refusing to overwrite existing {target} \u2014 pass overwrite=True to replace"


@pytest.mark.parametrize("code", [TUL_ARCHIVE, PAM5, SH_IMAGE])
def test_existing_target_is_refused(tmp_path, code):
    target = tmp_path / ("out.nii" if code == SH_IMAGE else "out")
    target.write_bytes(b"keep")
    before = listing(tmp_path)
    with pytest.raises(ValueError) as info:
        io.write_sample(str(target), code, False)
    assert str(info.value) == refusal(target)
    assert target.read_bytes() == b"keep"
    assert listing(tmp_path) == before


def test_existing_directory_is_refused(tmp_path):
    target = tmp_path / "out"
    target.mkdir()
    (target / "old").write_text("x")
    with pytest.raises(ValueError, match="refusing to overwrite"):
        io.write_sample(str(target), TUL_DIRECTORY, False)
    assert listing(tmp_path) == ["out", "out/old"]


def test_missing_parents_are_created(tmp_path):
    target = tmp_path / "a" / "b" / "out.tul"
    io.write_sample(str(target), TUL_ARCHIVE)
    assert zipfile.ZipFile(target).namelist()
    assert listing(tmp_path / "a") == ["b", "b/out.tul"]


def test_directory_replaces_directory(tmp_path):
    # A previous export, its per-voxel map rewritten by hand since.
    target = tmp_path / "out"
    io.write_sample(str(target), TUL_DIRECTORY)
    (target / "dpv" / "gm.float32").write_bytes(b"\1" * 12)
    io.write_sample(str(target), TUL_DIRECTORY, True)
    assert (target / "dpv" / "gm.float32").read_bytes() != b"\1" * 12
    assert "header.json" in os.listdir(target)
    assert os.listdir(tmp_path) == ["out"]


def test_a_per_voxel_map_this_write_does_not_make_keeps_the_directory(tmp_path):
    # A previous export with an array file of the right size under a name the
    # new write does not give: nothing tells it from the caller's own.
    target = tmp_path / "out"
    io.write_sample(str(target), TUL_DIRECTORY)
    (target / "dpv" / "stale.float32").write_bytes(b"\0" * 12)
    before = listing(tmp_path)
    with pytest.raises(ValueError, match=r'the folder holds maps this call does not write \("stale"\)'):
        io.write_sample(str(target), TUL_DIRECTORY, True)
    assert listing(tmp_path) == before


@pytest.mark.parametrize("overwrite", [True, False])
@pytest.mark.parametrize("code, fmt", [(FIXEL_NIFTI, "mrtrix-fixel-dir"), (FIXEL_MIF, "mrtrix-fixel-dir"),
                                       (TUL_DIRECTORY, "tul-directory")])
def test_directory_over_file_is_refused(tmp_path, code, fmt, overwrite):
    target = tmp_path / "out"
    target.write_text("a file")
    with pytest.raises(ValueError) as info:
        io.write_sample(str(target), code, overwrite)
    assert str(info.value) == (f"refusing to overwrite {target}: it is a file, and the {fmt} format writes a "
                               "folder; remove it yourself or choose another path")
    assert target.read_text() == "a file"
    assert listing(tmp_path) == ["out"]


def test_file_replaces_file(tmp_path):
    target = tmp_path / "out.tul"
    target.write_bytes(b"old")
    io.write_sample(str(target), TUL_ARCHIVE, True)
    assert "header.json" in zipfile.ZipFile(target).namelist()
    assert os.listdir(tmp_path) == ["out.tul"]


def test_file_over_directory_is_refused_and_leaves_nothing(tmp_path):
    target = tmp_path / "out.tul"
    target.mkdir()
    (target / "inside").write_text("x")
    with pytest.raises(ValueError) as info:
        io.write_sample(str(target), TUL_ARCHIVE, True)
    assert str(info.value) == (f"refusing to overwrite {target}: it is a folder, and the tul-archive format writes "
                               "a file; remove it yourself or choose another path")
    assert listing(tmp_path) == ["out.tul", "out.tul/inside"]


def test_sh_image_needs_the_coefficients_array(tmp_path):
    target = tmp_path / "x.mif"
    with pytest.raises(ValueError) as info:
        io.write_sample(str(target), SH_IMAGE, sh_name="fod")
    assert str(info.value).startswith("MRtrix SH write: ")
    assert "fod" not in str(info.value) or "coefficients" in str(info.value)
    assert os.listdir(tmp_path) == []
    # The container directory keeps the array under its own name.
    io.write_sample(str(tmp_path / "d"), TUL_DIRECTORY, sh_name="fod")
    assert any(name.startswith("fod") for name in os.listdir(tmp_path / "d" / "sh"))


@pytest.mark.parametrize("code, label", [(TUL_DIRECTORY, "TUL directory write"), (TUL_ARCHIVE, "TUL archive write"),
                                         (FIXEL_MIF, "MRtrix fixel write")])
def test_writer_failure_leaves_no_temporary(tmp_path, code, label):
    # An array name that is not a plain file name makes the writer fail; the
    # target is a previous output of the format.
    target = tmp_path / ("out.tul" if code == TUL_ARCHIVE else "out")
    io.write_sample(str(target), code)
    before = {path: path.read_bytes() if path.is_file() else None for path in [target, *target.rglob("*")]}
    with pytest.raises(ValueError) as info:
        io.write_sample(str(target), code, True, dpf_name="../escape")
    assert str(info.value).startswith(label + ": ")
    assert os.listdir(tmp_path) == [target.name]
    assert {path: path.read_bytes() if path.is_file() else None for path in [target, *target.rglob("*")]} == before


@pytest.mark.parametrize(
    "name, gz, magic",
    [("x.nii.gz", True, "nifti1"), ("x.mif.gz", True, "mif"), ("x.mif", False, "mif"), ("x.nii", False, "nifti1"),
     ("X.MIF", False, "mif")],
)
def test_sh_image_form_follows_the_name(tmp_path, name, gz, magic):
    target = tmp_path / name
    io.write_sample(str(target), SH_IMAGE)
    raw = target.read_bytes()
    assert (raw[:2] == b"\x1f\x8b") == gz
    body = gzip.decompress(raw) if gz else raw
    if magic == "mif":
        assert body.startswith(b"mrtrix image\n")
    else:
        assert int.from_bytes(body[:4], "little") == 348
    assert os.listdir(tmp_path) == [name]


def test_all_file_formats_are_readable(tmp_path):
    scipy_io = pytest.importorskip("scipy.io")
    h5py = pytest.importorskip("h5py")
    io.write_sample(str(tmp_path / "x.fz"), FZ)
    with gzip.open(tmp_path / "x.fz") as f:
        assert "dimension" in scipy_io.loadmat(f)
    io.write_sample(str(tmp_path / "x.fib.gz"), FIBGZ)
    with gzip.open(tmp_path / "x.fib.gz") as f:
        assert "dimension" in scipy_io.loadmat(f)
    io.write_sample(str(tmp_path / "x.pam5"), PAM5)
    with h5py.File(tmp_path / "x.pam5", "r") as f:
        assert "pam" in f
    assert sorted(os.listdir(tmp_path)) == ["x.fib.gz", "x.fz", "x.pam5"]


# Per-voxel peaks and lobe dispersion on the built-in hemisphere.

HEMISPHERE = np.array(io.hemisphere(), dtype=np.float64)


def test_quadrature_weights_integrate_the_constant():
    weights = np.array(io.lobe_dispersion([0.0] * 321, [])["weights"])
    assert weights.shape == (321,)
    assert math.isclose(weights.sum(), 4 * math.pi, rel_tol=1e-4)


def single_lobe(direction, power=4):
    d = np.asarray(direction, dtype=np.float64)
    d /= np.linalg.norm(d)
    return ((HEMISPHERE @ d) ** power).astype(np.float32)


def test_single_lobe_dispersion_matches_the_integral():
    amplitudes = single_lobe([0.2, 0.3, 0.9])
    result = io.lobe_dispersion(amplitudes.tolist(), [[0.2, 0.3, 0.9], [-0.2, -0.3, -0.9], [1, 0, 0]])
    weights = np.array(result["weights"], dtype=np.float32)
    integral = np.float32(np.sum(np.abs(amplitudes.astype(np.float64) * weights)))
    expected = float(np.float32(integral / amplitudes.max()))
    # One lobe: every peak, wherever it points, takes its value.
    assert result["dispersion"] == pytest.approx([expected] * 3, rel=1e-6)


def test_no_lobe_gives_nan_and_no_peak_gives_nothing():
    assert io.lobe_dispersion([0.0] * 321, [[0, 0, 1]])["dispersion"] == [None]
    assert io.lobe_dispersion(single_lobe([0, 0, 1]).tolist(), [])["dispersion"] == []


def test_two_lobes_give_each_peak_its_own_lobe():
    a = single_lobe([0, 0, 1], 16) * 2.0
    b = single_lobe([1, 0, 0], 16)
    amplitudes = np.maximum(a, b)
    values = io.lobe_dispersion(amplitudes.tolist(), [[0, 0, 1], [1, 0, 0], [0, 0, -1]])["dispersion"]
    assert values[0] == values[2]
    assert values[0] != pytest.approx(values[1], rel=1e-3)


def delta_row(direction, lmax=8):
    """tournier07 coefficients of a truncated delta along `direction`."""
    shm = pytest.importorskip("dipy.reconst.shm")
    x, y, z = np.asarray(direction, dtype=np.float64) / np.linalg.norm(direction)
    theta, phi = np.array([math.acos(z)]), np.array([math.atan2(y, x)])
    basis, _, _ = shm.real_sh_tournier(lmax, theta, phi, legacy=False)
    return basis[0].astype(np.float32)


def test_voxel_peaks_of_a_single_fibre():
    row = delta_row([0.0, 0.0, 1.0])
    result = io.voxel_peaks(row.tolist(), row.size, 0)
    assert len(result["directions"]) == 1
    direction = np.array(result["directions"][0])
    assert abs(direction[2]) == pytest.approx(1.0, abs=1e-4)
    amplitudes = np.array(result["amplitudes"], dtype=np.float64)
    a_min = amplitudes.min()
    assert result["qa"][0] == pytest.approx(result["amplitude"][0] - a_min, rel=1e-6)
    n = amplitudes.size
    s1, s2 = amplitudes.sum(), (amplitudes**2).sum()
    gfa = math.sqrt(max(n / (n - 1) * (s2 - s1 * s1 / n) / s2, 0.0))
    assert result["gfa"] == pytest.approx(gfa, rel=1e-5)
    assert result["dispersion"][0] is not None and result["dispersion"][0] > 0


@pytest.mark.parametrize("fill", [0.0, float("nan")])
def test_voxel_without_signal(fill):
    rows = [1.0] * 15 + [fill] * 15
    result = io.voxel_peaks(rows, 15, 1)
    assert result["directions"] == [] and result["dispersion"] == []
    assert result["gfa"] == 0.0
    assert set(result["amplitudes"]) == {0.0}


def test_qa_equals_value_when_the_function_touches_zero():
    row = delta_row([0.0, 0.6, 0.8], lmax=6)
    result = io.voxel_peaks(row.tolist(), row.size, 0)
    assert min(result["amplitudes"]) == 0.0
    assert result["qa"] == result["amplitude"]

