"""The checks both exports make of a request before any work: paths and names
that become file names, the affine, what the chosen format needs of the
options, fixel directories without fixels, the existence check of the
overwrite-safe write, and the I/O failures that name their path."""

import math
import os
import re
import shutil
import subprocess

import numpy as np
import pytest

import _orvane

needs_mrtrix = pytest.mark.skipif(shutil.which("mrinfo") is None, reason="MRtrix3 not installed")

SHAPE = (3, 2, 2)
LMAX = 4
N_SH = 15


def z_fibre_row():
    """tournier07 coefficients (lmax 4) of a truncated delta along z: only the
    m = 0 terms, at indices 0, 3 and 10, each sqrt((2l + 1) / 4π)."""
    row = np.zeros(N_SH, np.float32)
    for l, index in ((0, 0), (2, 3), (4, 10)):
        row[index] = math.sqrt((2 * l + 1) / (4 * math.pi))
    return row


def ss3t_args(mask=None, wm=None, affine=None):
    mask = np.ones(SHAPE, bool) if mask is None else mask
    wm = np.broadcast_to(z_fibre_row(), SHAPE + (N_SH,)).copy() if wm is None else wm
    gm = np.full(SHAPE, 0.2, np.float32)
    csf = np.full(SHAPE, 0.1, np.float32)
    responses = [(np.array([[1.0, -0.5, 0.2]]), 4), (np.array([[0.7]]), 0), (np.array([[2.0]]), 0)]
    return [np.eye(4) if affine is None else affine, mask, wm, gm, csf, LMAX, *responses]


def ss3t(path, *, mask=None, wm=None, affine=None, **options):
    return _orvane.ss3t_export(path, *ss3t_args(mask, wm, affine), **options)


@pytest.fixture(scope="module")
def shore_coefficients():
    from test_shore_export import _crossing_coefficients

    return _crossing_coefficients()


def shore(path, coefficients, **options):
    from test_shore_export import RADIAL_ORDER, ZETA

    affine = options.pop("affine", np.eye(4))
    return _orvane.shore_export(path, coefficients, affine, RADIAL_ORDER, ZETA, **options)


def listing(directory):
    return sorted(str(p.relative_to(directory)) for p in directory.rglob("*"))


def mrinfo(path, option):
    out = subprocess.run(["mrinfo", "-quiet", str(path), option], check=True, capture_output=True, text=True)
    return out.stdout.split()


# A NUL character in a path or in a name that becomes a file name.

NUL_PATHS = ["keep\0.mif", "keep\0", "keep\0/x.tul", "keep.tul\0.nii.gz", "\0keep.tul"]


@pytest.mark.parametrize("name", NUL_PATHS)
@pytest.mark.parametrize("fmt", [None, "tul-directory", "mrtrix-fixel-dir"])
@pytest.mark.parametrize("export", ["ss3t", "shore"])
def test_nul_in_the_path_leaves_the_file_beside_it_intact(tmp_path, shore_coefficients, name, fmt, export):
    keep = tmp_path / "keep"
    keep.write_bytes(b"unrelated")
    (tmp_path / "keep.tul").write_bytes(b"unrelated too")
    before = listing(tmp_path)
    options = dict(overwrite=True, **({"format": fmt} if fmt else {}))
    with pytest.raises(ValueError, match=r"^argument 'path': embedded null byte$"):
        if export == "ss3t":
            ss3t(str(tmp_path) + "/" + name, **options)
        else:
            shore(str(tmp_path) + "/" + name, shore_coefficients, **options)
    assert listing(tmp_path) == before
    assert keep.read_bytes() == b"unrelated"
    assert (tmp_path / "keep.tul").read_bytes() == b"unrelated too"


def test_nul_in_a_path_like_object(tmp_path):
    class PathLike:
        def __fspath__(self):
            return str(tmp_path / "keep\0.tul")

    with pytest.raises(ValueError, match="embedded null byte"):
        ss3t(PathLike())
    assert listing(tmp_path) == []


@pytest.mark.parametrize(
    "options, message",
    [
        (dict(field_name="odf\0sh"), r"^argument 'field_name': embedded null byte$"),
        (dict(dpvs={"x\0z": np.zeros((2, 2, 1), np.float32)}),
         r'^argument \'dpvs\': embedded null byte in the name "x\\0z"$'),
    ],
)
@pytest.mark.parametrize("fmt", ["tul-directory", "dipy-pam5", "mrtrix-fixel-dir"])
def test_nul_in_a_name_is_refused_for_every_format(tmp_path, shore_coefficients, options, message, fmt):
    with pytest.raises(ValueError, match=message):
        shore(str(tmp_path / "out"), shore_coefficients, format=fmt, **options)
    assert listing(tmp_path) == []


# Names that become file names in the container directory and archive.

PLAIN = "is not a plain file name (empty, '.', '..', or holding '/', '\\', ':', NUL or a control character)"


@pytest.mark.parametrize(
    "name, shown",
    [("x\nz", '"x\\nz"'), ("tab\t", '"tab\\t"'), ("del\x7f", '"del\\u{7f}"'), ("c1\x85", '"c1\\u{85}"'),
     (".", '"."'), ("..", '".."'), ("", '""'), ("a/b", '"a/b"'), ("a:b", '"a:b"')],
)
@pytest.mark.parametrize("fmt", ["tul-directory", "tul-archive"])
@pytest.mark.parametrize("option", ["dpvs", "field_name"])
def test_names_that_are_not_plain_file_names(tmp_path, shore_coefficients, name, shown, fmt, option):
    if option == "dpvs":
        options = dict(dpvs={name: np.ones((2, 2, 1), np.float32)})
        what = "dpvs name"
    else:
        options = dict(field_name=name)
        what = "field_name"
    # A mask of the wrong shape would fail inside the export: the name is
    # refused before it.
    with pytest.raises(ValueError) as info:
        shore(str(tmp_path / "out"), shore_coefficients, format=fmt, mask=np.ones((5, 5, 5), bool), **options)
    assert str(info.value) == f"{what} {shown} {PLAIN}, and {fmt} stores each array in a file named after it"
    assert listing(tmp_path) == []


def test_plain_names_with_non_ascii_text_are_kept(tmp_path, shore_coefficients):
    out = tmp_path / "out"
    shore(str(out), shore_coefficients, format="tul-directory", field_name="odf é", microstructure=False,
          dpvs={"µ-map": np.ones((2, 2, 1), np.float32)})
    files = listing(out)
    assert "dpv/µ-map.float32" in files
    assert any(f.startswith("sh/odf é.") for f in files)


# The affine.

SINGULAR_COLUMN = "affine is singular: column {0} of its 3x3 part is zero, so voxel axis {0} would have size 0"
DEPENDENT = "affine is singular: the columns of its 3x3 part are linearly dependent, so the voxel axes do not span space"
NOT_FINITE = "affine has a NaN or infinite value in its first three rows"


def bad_affines():
    cases = []
    for column in range(3):
        a = np.diag([2.0, 2.0, 2.0, 1.0])
        a[:3, column] = 0.0
        cases.append((a, SINGULAR_COLUMN.format(column)))
    dependent = np.array([[1.0, 1.0, 0, 0], [0, 0, 0, 0], [0, 0, 1.0, 0], [0, 0, 0, 1]])
    cases.append((dependent, DEPENDENT))
    oblique = np.array([[1.0, 2.0, 3.0, 0], [2.0, 4.0, 6.0, 0], [0, 1.0, 1.0, 0], [0, 0, 0, 1]])
    cases.append((oblique, DEPENDENT))
    for value in (math.nan, math.inf):
        a = np.eye(4)
        a[1, 3] = value
        cases.append((a, NOT_FINITE))
    return cases


@pytest.mark.parametrize("affine, message", bad_affines())
@pytest.mark.parametrize("export", ["ss3t", "shore"])
def test_singular_or_non_finite_affine_is_refused(tmp_path, shore_coefficients, affine, message, export):
    target = str(tmp_path / "out.tul")
    with pytest.raises(ValueError) as info:
        if export == "ss3t":
            ss3t(target, affine=affine)
        else:
            shore(target, shore_coefficients, affine=affine)
    assert str(info.value) == message
    assert listing(tmp_path) == []


def test_scaled_oblique_affine_is_accepted(tmp_path):
    angle = math.radians(20)
    rotation = np.array([[math.cos(angle), -math.sin(angle), 0], [math.sin(angle), math.cos(angle), 0], [0, 0, 1]])
    affine = np.eye(4)
    affine[:3, :3] = rotation @ np.diag([1e-3, 2.5, 4.0])
    ss3t(str(tmp_path / "out.tul"), affine=affine)
    assert listing(tmp_path) == ["out.tul"]


# What the chosen format needs of a SHORE export.


def field_name_message(fmt, name):
    return (f'{fmt} writes the SH array named "coefficients", but field_name is "{name}": leave field_name at its '
            "default, or choose tul-archive or tul-directory to keep another name")


PAM5_PEAKS = ("dipy-pam5 stores the peaks (peak_dirs, peak_values), and peaks=False extracts none: pass peaks=True, "
              "or choose another format")
FIXEL_PEAKS = "mrtrix-fixel-dir holds fixels only, and peaks=False extracts none: pass peaks=True, or choose another format"
FIXEL_MASK = "mrtrix-fixel-dir needs at least one fixel, but the mask selects no voxel"
FIXEL_NONE = ("mrtrix-fixel-dir needs at least one fixel, but no masked voxel has a peak: MRtrix cannot read a fixel "
              "directory without fixels")


@pytest.mark.parametrize(
    "name, options, message",
    [
        ("out.pam5", dict(peaks=False), PAM5_PEAKS),
        ("out", dict(format="dipy-pam5", peaks=False, field_name="odf"), PAM5_PEAKS),
        ("out.mif", dict(field_name="odf_sh"), field_name_message("mrtrix-sh-image", "odf_sh")),
        ("out.nii.gz", dict(field_name="Coefficients"), field_name_message("mrtrix-sh-image", "Coefficients")),
        ("out.pam5", dict(field_name="odf_sh"), field_name_message("dipy-pam5", "odf_sh")),
        ("out.fz", dict(field_name="odf_sh"), field_name_message("dsistudio-fz", "odf_sh")),
        ("out.fib.gz", dict(field_name="odf_sh"), field_name_message("dsistudio-fibgz", "odf_sh")),
        ("out", dict(format="mrtrix-fixel-dir", peaks=False), FIXEL_PEAKS),
        ("out", dict(format="mrtrix-fixel-dir", fixel_container="mif", peaks=False), FIXEL_PEAKS),
        ("out", dict(format="mrtrix-fixel-dir", mask=np.zeros((2, 2, 1), bool)), FIXEL_MASK),
    ],
)
def test_shore_request_refused_before_any_work(tmp_path, shore_coefficients, name, options, message):
    # A dpvs volume of the wrong shape would fail inside the export: the
    # request is refused before it.
    with pytest.raises(ValueError) as info:
        shore(str(tmp_path / name), shore_coefficients, dpvs={"late": np.zeros((9, 9, 9), np.float32)}, **options)
    assert str(info.value) == message
    assert listing(tmp_path) == []


def test_fixel_directory_of_coefficients_without_signal(tmp_path, shore_coefficients):
    # No mask and no non-zero voxel: nothing can be known before the export,
    # so the write refuses it.
    with pytest.raises(ValueError) as info:
        shore(str(tmp_path / "out"), np.zeros_like(shore_coefficients), format="mrtrix-fixel-dir")
    assert str(info.value) == FIXEL_NONE
    assert listing(tmp_path) == []


@pytest.mark.parametrize(
    "name, options",
    [
        ("out.fz", dict(peaks=False)),
        ("out", dict(format="mrtrix-fixel-dir", field_name="odf_sh")),
        ("out", dict(format="tul-directory", peaks=False, field_name="odf_sh")),
        ("out.tul", dict(field_name="odf_sh", mask=np.zeros((2, 2, 1), bool))),
    ],
)
def test_requests_the_format_can_hold_are_written(tmp_path, shore_coefficients, name, options):
    shore(str(tmp_path / name), shore_coefficients, **options)
    assert (tmp_path / name).exists()


@needs_mrtrix
@pytest.mark.parametrize("container, ext", [("nifti", "nii"), ("mif", "mif")])
def test_shore_fixel_directory_is_read_by_mrtrix(tmp_path, shore_coefficients, container, ext):
    target = tmp_path / "fixels"
    shore(str(target), shore_coefficients, format="mrtrix-fixel-dir", fixel_container=container)
    size = mrinfo(target / f"directions.{ext}", "-size")
    assert int(size[0]) > 0 and size[1:] == ["3", "1"]


# Fixel directories of the SS3T export.


@pytest.mark.parametrize("container", ["nifti", "mif"])
@pytest.mark.parametrize(
    "inputs, message",
    [
        (dict(mask=np.zeros(SHAPE, bool)), FIXEL_MASK),
        (dict(wm=np.zeros(SHAPE + (N_SH,), np.float32)), FIXEL_NONE),
    ],
)
def test_ss3t_fixel_directory_without_fixels_is_refused(tmp_path, container, inputs, message):
    target = tmp_path / "fixels"
    with pytest.raises(ValueError) as info:
        ss3t(str(target), format="mrtrix-fixel-dir", fixel_container=container, **inputs)
    assert str(info.value) == message
    assert listing(tmp_path) == []


@needs_mrtrix
def test_ss3t_fixel_directory_of_one_voxel_is_read_by_mrtrix(tmp_path):
    mask = np.zeros(SHAPE, bool)
    mask[1, 0, 1] = True
    target = tmp_path / "fixels"
    ss3t(str(target), format="mrtrix-fixel-dir", mask=mask)
    assert mrinfo(target / "directions.nii", "-size") == ["1", "3", "1"]
    assert mrinfo(target / "index.nii", "-size") == ["3", "2", "2", "2"]


# The existence check: any entry at the target counts.


@pytest.mark.parametrize("name, fmt", [("out.tul", None), ("out.mif", None), ("out", "tul-directory"),
                                       ("out", "mrtrix-fixel-dir")])
def test_dangling_link_counts_as_existing(tmp_path, name, fmt):
    target = tmp_path / name
    os.symlink(tmp_path / "elsewhere", target)
    options = {"format": fmt} if fmt else {}
    with pytest.raises(ValueError) as info:
        ss3t(str(target), **options)
    assert str(info.value) == f"refusing to overwrite existing {target} \u2014 pass overwrite=True to replace"
    assert os.readlink(target) == str(tmp_path / "elsewhere")
    assert listing(tmp_path) == [name]


@pytest.mark.parametrize("name, fmt", [("out.tul", None), ("out", "tul-directory")])
def test_overwrite_replaces_the_link_not_what_it_points_to(tmp_path, name, fmt):
    target = tmp_path / name
    pointed = tmp_path / "pointed"
    pointed.write_bytes(b"unrelated")
    os.symlink(pointed, target)
    ss3t(str(target), overwrite=True, **({"format": fmt} if fmt else {}))
    assert not target.is_symlink() and target.exists()
    assert pointed.read_bytes() == b"unrelated"
    dangling = tmp_path / ("d" + name)
    os.symlink(tmp_path / "nowhere", dangling)
    ss3t(str(dangling), overwrite=True, **({"format": fmt} if fmt else {}))
    assert not dangling.is_symlink() and not (tmp_path / "nowhere").exists()


# I/O failures name the path of the failed stage.


def test_parent_that_cannot_be_made_is_named(tmp_path):
    (tmp_path / "file").write_bytes(b"x")
    with pytest.raises(ValueError) as info:
        ss3t(str(tmp_path / "file" / "sub" / "out.tul"))
    parent = tmp_path / "file" / "sub"
    assert str(info.value) == f"I/O error: Not a directory: creating the parent directory {parent}"


@pytest.mark.parametrize("fmt", [None, "tul-directory"])
def test_long_names_leave_room_for_the_temporary_output(tmp_path, fmt):
    # The temporary name beside the target is short whatever the target's name.
    name = "a" * 251 + ".tul"
    ss3t(str(tmp_path / name), **({"format": fmt} if fmt else {}))
    assert listing(tmp_path)[0] == name


@pytest.mark.parametrize("fmt", [None, "tul-directory"])
def test_temporary_output_that_cannot_be_made_is_named(tmp_path, fmt):
    # The target's path fits the system's limit, the temporary path beside
    # it (its name being longer than the target's) does not.
    deep = tmp_path
    while len(str(deep)) < 4096 - 260:
        deep = deep / ("d" * 200)
    deep = deep / ("d" * (4095 - len("/o.tul") - 1 - len(str(deep))))
    os.makedirs(deep)
    target = deep / "o.tul"
    assert len(str(target)) == 4095
    with pytest.raises(ValueError) as info:
        ss3t(str(target), **({"format": fmt} if fmt else {}))
    text = str(info.value)
    assert text.startswith(f"I/O error: File name too long: creating the temporary output {deep}/.orvane-tmp-")
    assert os.listdir(deep) == []


def test_a_folder_where_a_file_goes_is_refused_up_front(tmp_path):
    # A file format never replaces a folder: refused before any work.
    target = tmp_path / "out.tul"
    target.mkdir()
    (target / "inside").write_text("x")
    with pytest.raises(ValueError) as info:
        ss3t(str(target), overwrite=True)
    assert str(info.value) == (f"refusing to overwrite {target}: it is a folder, and the tul-archive format writes "
                               "a file; remove it yourself or choose another path")
    assert listing(tmp_path) == ["out.tul", "out.tul/inside"]


# Texts speak Python.


def test_no_text_names_a_tool_that_is_not_there():
    for name in dir(_orvane):
        doc = getattr(getattr(_orvane, name), "__doc__", None) or ""
        assert not re.search(r"\bCLI\b|\bov-[a-z]|(^|\s)--[a-z]", doc), name
