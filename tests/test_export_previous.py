"""What an export with overwrite=True may replace and what it tells: a
folder only when every entry in it is one that an export of the format can
write, by exact name, with a header an export wrote; never a folder where a
file format goes; and an old export that could not be removed is a
RuntimeWarning naming what was left behind and why."""

import errno
import json
import math
import os
import re
import shutil
import subprocess
import sys
import warnings

import numpy as np
import pytest

import _orvane
import _orvane_test_export_io as io
from test_export_targets import SENTINEL, TUL_DIRECTORY, snapshot
from test_shore_export import RADIAL_ORDER, ZETA, _crossing_coefficients

SS3T_LMAX = 4
SS3T_SHAPE = (2, 2, 2)


def ss3t_arguments(scale=1.0, gm_shape=SS3T_SHAPE):
    """A fibre along z (tournier07, lmax 4) in every voxel, `scale` times."""
    wm = np.zeros(SS3T_SHAPE + (15,), np.float32)
    for l, index in ((0, 0), (2, 3), (4, 10)):
        wm[..., index] = scale * math.sqrt((2 * l + 1) / (4 * math.pi))
    gm = np.full(gm_shape, 0.2, np.float32)
    csf = np.full(SS3T_SHAPE, 0.1, np.float32)
    responses = [(np.array([[1.0, -0.5, 0.2]]), SS3T_LMAX), (np.array([[0.7]]), 0), (np.array([[2.0]]), 0)]
    return [np.eye(4), np.ones(SS3T_SHAPE, bool), wm, gm, csf, SS3T_LMAX, *responses]


def ss3t(path, fmt=None, overwrite=True, scale=1.0, **options):
    if fmt:
        options["format"] = fmt
    _orvane.ss3t_export(str(path), *ss3t_arguments(scale), overwrite=overwrite, **options)


@pytest.fixture(scope="module")
def coefficients():
    return _crossing_coefficients()


def shore(path, coefficients, fmt=None, overwrite=True, **options):
    if fmt:
        options["format"] = fmt
    _orvane.shore_export(str(path), coefficients, np.eye(4), RADIAL_ORDER, ZETA, overwrite=overwrite, **options)


def export(kind, path, coefficients, fmt, **options):
    if kind == "ss3t":
        ss3t(path, fmt, **options)
    else:
        shore(path, coefficients, fmt, **options)


def foreign(target, fmt, reason):
    return (f"refusing to overwrite {target}: it is a folder that was not written by a {fmt} export "
            f"({reason}); remove it yourself or choose another path")


def refused_as_foreign(target, fmt, reason, call):
    """The call is refused naming `reason`, and nothing under the target's
    folder changes."""
    before = snapshot(target.parent)
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == foreign(target, fmt, reason)
    assert snapshot(target.parent) == before


# Previous exports of each directory format, with and without options, are
# replaced, with nothing left of the old one: a fixel directory by either
# export; a container directory by an export that writes every per-voxel map
# it holds (the same call again, or one computing more maps).

PREVIOUS_EXPORTS = [
    ("ss3t", "tul-directory", {}, "ss3t", {}),
    ("shore", "tul-directory", {}, "shore", {}),
    ("shore", "tul-directory", dict(field_name="odf_sh", microstructure=False, dpvs="t1"),
     "shore", dict(field_name="odf_sh", microstructure=False, dpvs="t1")),
    ("shore", "tul-directory", dict(peaks=False, anisotropic_power=False, lmax=0), "shore", {}),
    *[(old, "mrtrix-fixel-dir", options, new, {})
      for old, options in (("ss3t", {}), ("ss3t", dict(fixel_container="mif")), ("shore", {}),
                           ("shore", dict(fixel_container="mif", microstructure=False)))
      for new in ("ss3t", "shore")],
]


def with_dpvs(options, coefficients):
    """The options, with "t1" standing for a per-voxel map of that name."""
    options = dict(options)
    if options.get("dpvs") == "t1":
        options["dpvs"] = {"t1": np.full(coefficients.shape[:3], 3.0, np.float32)}
    return options


@pytest.mark.parametrize("old, fmt, options, new, new_options", PREVIOUS_EXPORTS)
def test_a_previous_export_is_replaced(tmp_path, coefficients, old, fmt, options, new, new_options):
    target = tmp_path / "out"
    export(old, target, coefficients, fmt, **with_dpvs(options, coefficients))
    fresh = tmp_path / "fresh"
    export(new, fresh, coefficients, fmt, **with_dpvs(new_options, coefficients))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        export(new, target, coefficients, fmt, **with_dpvs(new_options, coefficients))
    # The new export stands whole, and nothing of the old one is left.
    assert snapshot(target) == snapshot(fresh)
    assert sorted(os.listdir(tmp_path)) == ["fresh", "out"]


# A per-voxel map is replaced only by an export that writes that name: its
# own maps and the call's dpvs. Any other is the user's as far as anyone can
# tell (the header does not list them), whatever its size.

def user_map(target, name="my_registered_fa"):
    """The user's own map beside a previous export, of the size an export's map has."""
    voxels = json.loads((target / "header.json").read_text())["NB_VOXELS"]
    (target / "dpv").mkdir(exist_ok=True)
    (target / "dpv" / f"{name}.float32").write_bytes(np.arange(voxels, dtype=np.float32).tobytes())


MICROSTRUCTURE = ["msd", "ng", "qiv", "rtap", "rtop", "rtpp"]

# The previous export (kind, options), whether the user added a map, the new
# call (kind, options), and the maps it names in its refusal, every one this
# call does not write (None: it replaces the folder).
DPV_CASES = [
    ("shore", {}, True, "shore", {}, ["my_registered_fa"]),
    # A previous SHORE export that wrote no map of its own.
    ("shore", dict(peaks=False, anisotropic_power=False, microstructure=False), True, "ss3t", {},
     ["my_registered_fa"]),
    ("ss3t", {}, True, "ss3t", {}, ["my_registered_fa"]),
    ("shore", dict(dpvs="t1"), False, "shore", {}, ["t1"]),
    ("shore", dict(dpvs="t1"), False, "shore", dict(dpvs="t1"), None),
    # Maps an earlier call computed that this one does not.
    ("shore", {}, False, "shore", dict(microstructure=False), MICROSTRUCTURE),
    ("shore", {}, False, "ss3t", {}, ["anisotropic_power", "gfa"] + MICROSTRUCTURE),
    ("ss3t", {}, False, "shore", {}, ["csf", "gm"]),
]


def refused_for_maps(target, names, call):
    """The call is refused naming the maps it does not write, and nothing
    under the target's folder changes."""
    before = snapshot(target.parent)
    with pytest.raises(ValueError) as info:
        call()
    listed = ", ".join(f'"{name}"' for name in names)
    assert str(info.value) == (f"refusing to overwrite {target}: the folder holds maps this call does not write "
                               f"({listed}), which it would lose; remove it yourself or choose another path")
    assert snapshot(target.parent) == before


@pytest.mark.parametrize("old, options, added, new, new_options, refused", DPV_CASES)
def test_a_per_voxel_map_is_replaced_only_by_an_export_that_writes_it(tmp_path, coefficients, old, options, added,
                                                                       new, new_options, refused):
    target = tmp_path / "out"
    export(old, target, coefficients, "tul-directory", **with_dpvs(options, coefficients))
    if added:
        user_map(target)
    call = lambda: export(new, target, coefficients, "tul-directory", **with_dpvs(new_options, coefficients))
    if refused:
        refused_for_maps(target, refused, call)
    else:
        call()
        assert os.listdir(tmp_path) == ["out"]
        assert "t1.float32" in os.listdir(target / "dpv")


def test_the_users_map_is_replaced_when_the_call_writes_its_name(tmp_path, coefficients):
    # The caller's dpvs name it: the call writes that file, and it is replaced.
    target = tmp_path / "out"
    shore(target, coefficients, "tul-directory")
    user_map(target)
    shore(target, coefficients, "tul-directory",
          dpvs={"my_registered_fa": np.full(coefficients.shape[:3], 7.0, np.float32)})
    data = np.fromfile(target / "dpv" / "my_registered_fa.float32", np.float32)
    assert data.size and np.all(data == 7.0)


# What no export writes is never removed.

def ss3t_directory(target):
    ss3t(target, "tul-directory")
    return json.loads((target / "header.json").read_text())


def adding(name, size=None):
    """The foreign entry `name` (its bytes a multiple of four when `size`
    names a header count, as an array file of that many rows would be)."""
    def make(target, header):
        path = target / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(b"\0" * (4 * header[size]) if size else SENTINEL)
    return make


# An entry added to an SS3T container directory, and why it is refused.
SS3T_DIRECTORY_FOREIGN = [
    (adding("sh/thesis.float64"), '"sh/thesis.float64" is not part of one'),
    (adding("odf/my.uint8"), '"odf" is not part of one'),
    (adding("groups/x.int16"), '"groups" is not part of one'),
    (adding("dpg/g/mine.float32"), '"dpg" is not part of one'),
    (adding("sphere/vertices.3.float32"), '"sphere" is not part of one'),
    (adding("notes.txt"), '"notes.txt" is not part of one'),
    # Array files of the right size, but under names ss3t_export never gives.
    (adding("dpf/qa.float32", "NB_PEAKS"), '"dpf/qa.float32" is not part of one'),
    (adding("sh/coefficients.6.float32"), '"sh/coefficients.6.float32" is not part of one'),
    (adding("dpv/gm.float32.bak"), '"dpv/gm.float32.bak" is not part of one'),
    # A name an export writes, with a size its header does not give.
    (adding("dpv/gm.float32"), '"dpv/gm.float32" holds 21 bytes, not the 32 that "header.json" gives'),
]


@pytest.mark.parametrize("make, reason", SS3T_DIRECTORY_FOREIGN)
def test_an_entry_no_export_writes_keeps_the_folder(tmp_path, make, reason):
    target = tmp_path / "out"
    make(target, ss3t_directory(target))
    refused_as_foreign(target, "tul-directory", reason, lambda: ss3t(target, "tul-directory"))


def test_a_map_of_the_right_size_that_no_export_writes_keeps_the_folder(tmp_path):
    # An array file of the right size under a name ss3t_export never gives:
    # the folder is an output in every other respect, so its refusal names
    # the map.
    target = tmp_path / "out"
    adding("dpv/mine.float32", "NB_VOXELS")(target, ss3t_directory(target))
    refused_for_maps(target, ["mine"], lambda: ss3t(target, "tul-directory"))


def test_a_shore_folder_takes_only_the_callers_names_an_export_can_write(tmp_path, coefficients):
    target = tmp_path / "out"
    shore(target, coefficients, "tul-directory")
    voxels = json.loads((target / "header.json").read_text())["NB_VOXELS"]
    # Two SH arrays: an export writes one.
    (target / "sh" / "second.28.float32").write_bytes(b"\0" * (4 * 28 * voxels))
    refused_as_foreign(target, "tul-directory", '"sh" holds 2 arrays, more than the 1 written there',
                       lambda: shore(target, coefficients, "tul-directory"))
    (target / "sh" / "second.28.float32").unlink()
    t1 = {"t1": np.ones(coefficients.shape[:3], np.float32)}
    # A per-voxel map of another size than the header's voxel count, under a
    # name the call writes.
    (target / "dpv" / "t1.float32").write_bytes(b"\0" * (4 * voxels + 4))
    refused_as_foreign(target, "tul-directory",
                       f'"dpv/t1.float32" holds {4 * voxels + 4} bytes, not the {4 * voxels} that "header.json" gives',
                       lambda: shore(target, coefficients, "tul-directory", dpvs=t1))
    # One of the right size is what shore_export writes for dpvs={"t1": ...}:
    # replaced by a call that writes it, and by no other.
    (target / "dpv" / "t1.float32").write_bytes(b"\0" * (4 * voxels))
    refused_for_maps(target, ["t1"], lambda: shore(target, coefficients, "tul-directory"))
    shore(target, coefficients, "tul-directory", dpvs=t1)
    assert np.fromfile(target / "dpv" / "t1.float32", np.float32).tolist() == [1.0] * voxels


def four_fixed_files(target, contents):
    target.mkdir()
    for name in ("mask.uint8", "offsets.uint32", "directions.3.float32", "header.json"):
        (target / name).write_bytes(contents.get(name, b"junk"))


def with_header(edit):
    def make(target):
        header = ss3t_directory(target)
        edit(header)
        (target / "header.json").write_text(json.dumps(header))
    return make


def header_with(**members):
    return with_header(lambda header: header.update(members))


def header_without(name):
    return with_header(lambda header: header.pop(name))


# Folders holding the export's names with other content.
JUNK_CONTENT = [
    (lambda t: four_fixed_files(t, {}), '"header.json" is not the header of one'),
    (lambda t: four_fixed_files(t, {"header.json": b"[1, 2]"}), '"header.json" is not the header of one'),
    (header_with(VOXEL_TO_RASMM=[[1, 0, 0, 0]]), '"header.json" is not the header of one'),
    (header_with(DIMENSIONS=[2, 2, -2]), '"header.json" is not the header of one'),
    (header_with(NB_VOXELS=9), '"header.json" is not the header of one'),  # more voxels than the grid
    (header_without("NB_PEAKS"), '"header.json" is not the header of one'),
    (header_with(SH_BASIS="descoteaux07"), '"header.json" is not the header of one'),
    (header_with(SH_BASIS=7), '"header.json" is not the header of one'),
    (header_with(NB_VOXELS=7), '"offsets.uint32" holds 36 bytes, not the 32 that "header.json" gives'),
    (header_with(DIMENSIONS=[2, 2, 3]), '"mask.uint8" holds 8 bytes, not the 12 that "header.json" gives'),
    (header_with(SH_ORDER=2), '"sh/coefficients.15.float32" is not part of one'),
    (header_without("SH_ORDER"), '"sh/coefficients.15.float32" is not part of one'),
]


@pytest.mark.parametrize("make, reason", JUNK_CONTENT)
def test_a_header_no_export_wrote_keeps_the_folder(tmp_path, make, reason):
    target = tmp_path / "out"
    make(target)
    refused_as_foreign(target, "tul-directory", reason, lambda: ss3t(target, "tul-directory"))


def user_fixel_folder(kind, extra):
    def make(target):
        target.mkdir()
        for stem in ("index", "directions", *extra):
            (target / (stem + kind)).write_bytes(b"user")
    return make


def fixel_export_with(edit, kind=".nii"):
    def make(target):
        ss3t(target, "mrtrix-fixel-dir", fixel_container="mif" if kind == ".mif" else "nifti")
        edit(target)
    return make


def truncate(name, by):
    def edit(target):
        data = (target / name).read_bytes()
        (target / name).write_bytes(data[:-by])
    return edit


def cut_short(name, by):
    """The reason naming a file cut `by` bytes short."""
    def reason(target):
        size = (target / name).stat().st_size
        return f'"{name}" holds {size} bytes, not the {size + by} that its header gives'
    return reason


def copy(source, name):
    return lambda target: shutil.copyfile(target / source, target / name)


# What stands in a fixel folder, and why a fixel directory export refuses it.
FIXEL_FOREIGN = [
    (user_fixel_folder(".nii", ("FA", "T1")), '"FA.nii" is not part of one'),
    (user_fixel_folder(".mif", ("fc", "log_fc")), '"fc.mif" is not part of one'),
    (fixel_export_with(copy("peak_amp.nii", "afd.nii")), '"afd.nii" is not part of one'),
    (fixel_export_with(copy("peak_amp.mif", "peak_amp.nii"), ".mif"), '"peak_amp.nii" is not part of one'),
    (fixel_export_with(lambda t: (t / "sub").mkdir()), '"sub" is not part of one'),
    (user_fixel_folder(".nii", ()), '"directions.nii" is not an image of one'),
    (fixel_export_with(copy("directions.nii", "dispersion.nii")), '"dispersion.nii" is not an image of one'),
    (fixel_export_with(copy("peak_amp.nii", "index.nii")), '"index.nii" is not an image of one'),
    (fixel_export_with(copy("index.mif", "qa.mif"), ".mif"), '"qa.mif" is not an image of one'),
    (fixel_export_with(truncate("peak_amp.nii", 4)), cut_short("peak_amp.nii", 4)),
    (fixel_export_with(truncate("directions.mif", 1), ".mif"), cut_short("directions.mif", 1)),
]


@pytest.mark.parametrize("make, reason", FIXEL_FOREIGN)
def test_a_fixel_folder_keeps_what_no_export_writes(tmp_path, make, reason):
    target = tmp_path / "fx"
    make(target)
    if callable(reason):
        reason = reason(target)
    refused_as_foreign(target, "mrtrix-fixel-dir", reason, lambda: ss3t(target, "mrtrix-fixel-dir"))


def test_the_reported_fixel_folder_is_kept(tmp_path):
    # The call of the report, as it was given.
    target = tmp_path / "fx"
    target.mkdir()
    for name in ("index.nii", "directions.nii", "FA.nii", "T1.nii"):
        (target / name).write_bytes(b"user")
    m = np.ones((2, 2, 2), bool)
    wm = np.ones((2, 2, 2, 1), np.float32)
    z = np.zeros((2, 2, 2), np.float32)
    r = (np.array([[1.0], [0.5]]), 0)
    with pytest.raises(ValueError, match='"FA.nii" is not part of one'):
        _orvane.ss3t_export(str(target), np.eye(4), m, wm, z, z, 0, r, r, r, format="mrtrix-fixel-dir",
                            overwrite=True)
    assert sorted(os.listdir(target)) == ["FA.nii", "T1.nii", "directions.nii", "index.nii"]


# A file format never replaces a folder, and says so before any work.

FILE_FORMATS = [
    ("mrtrix-sh-image", "fx"),
    ("tul-archive", "fx"),
    ("dsistudio-fz", "fx"),
    ("dsistudio-fibgz", "fx"),
    ("dipy-pam5", "fx"),
    # The format the name implies.
    ("mrtrix-sh-image", "fx.nii.gz"),
    ("tul-archive", "fx.tul"),
    ("dipy-pam5", "fx.pam5"),
]


def file_format_refusal(target, fmt):
    return (f"refusing to overwrite {target}: it is a folder, and the {fmt} format writes a file; "
            "remove it yourself or choose another path")


@pytest.mark.parametrize("overwrite", [True, False])
@pytest.mark.parametrize("fmt, name", FILE_FORMATS)
@pytest.mark.parametrize("kind", ["ss3t", "shore"])
@pytest.mark.parametrize("folder", ["fixel export", "empty"])
def test_a_file_format_refuses_a_folder_before_any_work(tmp_path, coefficients, kind, fmt, name, overwrite, folder):
    target = tmp_path / name
    if folder == "empty":
        target.mkdir()
    else:
        ss3t(target, "mrtrix-fixel-dir")
    before = snapshot(tmp_path)
    options = {} if name != "fx" else {"format": fmt}
    with pytest.raises(ValueError) as info:
        # Inputs the export would refuse: only a refusal made before any work
        # can name the folder.
        if kind == "ss3t":
            _orvane.ss3t_export(str(target), *ss3t_arguments(gm_shape=(3, 2, 2)), overwrite=overwrite, **options)
        else:
            _orvane.shore_export(str(target), coefficients, np.eye(4), RADIAL_ORDER, ZETA,
                                 mask=np.ones((5, 5, 5), bool), overwrite=overwrite, **options)
    assert str(info.value) == file_format_refusal(target, fmt)
    assert snapshot(tmp_path) == before


@pytest.mark.parametrize("code, fmt", [(2, "tul-archive"), (4, "dsistudio-fz"), (5, "dsistudio-fibgz"),
                                       (6, "dipy-pam5"), (7, "mrtrix-sh-image")])
def test_every_file_writer_refuses_a_folder(tmp_path, code, fmt):
    # The write makes the refusal again, for callers that skip the checks.
    target = tmp_path / "out.nii"
    target.mkdir()
    (target / "inside").write_bytes(SENTINEL)
    with pytest.raises(ValueError) as info:
        io.write_sample(str(target), code, True)
    assert str(info.value) == file_format_refusal(target, fmt)
    assert snapshot(tmp_path) == {"out.nii": None, "out.nii/inside": SENTINEL}


# A folder format never replaces a file either, and says so before any work.

FOLDER_FORMATS = [
    ("tul-directory", {}, "out"),
    ("mrtrix-fixel-dir", {}, "dwi.nii.gz"),
    ("mrtrix-fixel-dir", dict(fixel_container="mif"), "fixels"),
]


def folder_format_refusal(target, fmt):
    return (f"refusing to overwrite {target}: it is a file, and the {fmt} format writes a folder; "
            "remove it yourself or choose another path")


@pytest.mark.parametrize("overwrite", [True, False])
@pytest.mark.parametrize("fmt, options, name", FOLDER_FORMATS)
@pytest.mark.parametrize("kind", ["ss3t", "shore"])
def test_a_folder_format_refuses_a_file_before_any_work(tmp_path, coefficients, kind, fmt, options, name, overwrite):
    target = tmp_path / name
    target.write_bytes(bytes(range(256)) * 35)
    before = snapshot(tmp_path)
    with pytest.raises(ValueError) as info:
        # Inputs the export would refuse: only a refusal made before any work
        # can name the file.
        if kind == "ss3t":
            _orvane.ss3t_export(str(target), *ss3t_arguments(gm_shape=(3, 2, 2)), format=fmt, overwrite=overwrite,
                                **options)
        else:
            _orvane.shore_export(str(target), coefficients, np.eye(4), RADIAL_ORDER, ZETA,
                                 mask=np.ones((5, 5, 5), bool), format=fmt, overwrite=overwrite, **options)
    assert str(info.value) == folder_format_refusal(target, fmt)
    assert snapshot(tmp_path) == before


# An old export that cannot be removed is left behind, and said so.

def left_behind(target, why):
    """The warning's text, as a pattern: the hidden name is the process's own."""
    return (re.escape(f"{target} holds the new output, but the previous one could not be removed ({why}); what is "
                      f"left of it is at {target.parent}/.orvane-old-") + r"\d+-\d+" + re.escape(": remove it yourself"))


@pytest.fixture
def fail_step():
    yield io.fail_replace_step
    io.fail_replace_step(None)


def kept_aside(tmp_path, target):
    kept = [name for name in os.listdir(tmp_path) if name != target.name]
    assert len(kept) == 1 and kept[0].startswith(".orvane-old-"), kept
    return tmp_path / kept[0]


def test_an_old_target_left_behind_is_a_warning(tmp_path, fail_step):
    target = tmp_path / "out"
    io.write_sample(str(target), TUL_DIRECTORY, sh_name="old")
    old = snapshot(target)
    fail_step("remove_old", errno.EBUSY)
    with pytest.warns(RuntimeWarning) as caught:
        io.write_sample(str(target), TUL_DIRECTORY, True)
    assert len(caught) == 1
    message = str(caught[0].message)
    assert re.fullmatch(left_behind(target, os.strerror(errno.EBUSY)), message), message
    aside = kept_aside(tmp_path, target)
    assert message.endswith(f"{aside}: remove it yourself")
    assert snapshot(aside) == old
    # The warning points at the caller's line.
    assert caught[0].filename == __file__


def test_a_warning_made_an_error_is_raised_after_the_export(tmp_path, fail_step):
    target = tmp_path / "out"
    io.write_sample(str(target), TUL_DIRECTORY, sh_name="old")
    fail_step("remove_old", errno.EACCES)
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        with pytest.raises(RuntimeWarning) as info:
            io.write_sample(str(target), TUL_DIRECTORY, True)
    assert re.fullmatch(left_behind(target, os.strerror(errno.EACCES)), str(info.value))
    # The export itself was done: the new output stands, the old one is aside.
    assert os.listdir(target / "sh") == ["coefficients.6.float32"]
    assert os.listdir(kept_aside(tmp_path, target) / "sh") == ["old.6.float32"]


# A real folder that cannot be removed: permissions that hold for root too,
# with root's overrides of them dropped in a process of its own.
LOCKED_SCRIPT = r"""
import ctypes, os, sys, warnings
import numpy as np
import _orvane

def drop_permission_overrides():
    # CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH and CAP_FOWNER, from the effective
    # and permitted sets (version 3 of the capability structures).
    libc = ctypes.CDLL(None, use_errno=True)
    header = (ctypes.c_uint32 * 2)(0x20080522, 0)
    data = (ctypes.c_uint32 * 6)()
    if libc.capget(header, data) != 0:
        raise OSError(ctypes.get_errno(), "capget")
    mask = ~((1 << 1) | (1 << 2) | (1 << 3)) & 0xFFFFFFFF
    data[0] &= mask
    data[1] &= mask
    if libc.capset(header, data) != 0:
        raise OSError(ctypes.get_errno(), "capset")

if os.geteuid() == 0:
    drop_permission_overrides()
kind, target, locked, arrays = sys.argv[1:5]
probe = os.path.join(os.path.dirname(target), "probe")
os.mkdir(probe, 0o555)
try:
    open(os.path.join(probe, "x"), "w").close()
    print("permissions are not enforced here")
    sys.exit(0)
except PermissionError:
    os.rmdir(probe)
inputs = np.load(arrays, allow_pickle=True).item()

def run(scale, overwrite):
    if kind == "ss3t":
        wm = inputs["wm"] * np.float32(scale)
        _orvane.ss3t_export(target, inputs["affine"], inputs["mask"], wm, inputs["gm"], inputs["csf"],
                            inputs["lmax"], *inputs["responses"], format="tul-directory", overwrite=overwrite)
    else:
        _orvane.shore_export(target, inputs["coefficients"] * np.float32(scale), inputs["affine"],
                             inputs["radial_order"], inputs["zeta"], format="tul-directory", overwrite=overwrite,
                             microstructure=False, global_normalize=False)

run(1.0, False)
os.chmod(os.path.join(target, locked), 0o555)
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    run(2.0, True)
for warning in caught:
    print(warning.category.__name__ + ": " + str(warning.message))
"""


@pytest.mark.parametrize("kind", ["ss3t", "shore"])
@pytest.mark.parametrize("locked", [".", "sh"])
def test_a_folder_that_cannot_be_removed_is_left_with_a_warning(tmp_path, coefficients, kind, locked):
    work = tmp_path / "work"
    work.mkdir()
    target = work / "out"
    arrays = tmp_path / "inputs.npy"
    affine, mask, wm, gm, csf, lmax, *responses = ss3t_arguments()
    np.save(arrays, dict(affine=affine, mask=mask, wm=wm, gm=gm, csf=csf, lmax=lmax, responses=responses,
                         coefficients=coefficients, radial_order=RADIAL_ORDER, zeta=ZETA), allow_pickle=True)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    try:
        done = subprocess.run([sys.executable, "-c", LOCKED_SCRIPT, kind, str(target), locked, str(arrays)],
                              capture_output=True, text=True, env=env, timeout=300)
    finally:
        # Give the test's clean-up its permissions back.
        for base, dirs, _ in os.walk(work):
            for name in dirs:
                os.chmod(os.path.join(base, name), 0o755)
    assert done.returncode == 0, done.stderr
    if done.stdout.startswith("permissions are not enforced here"):
        pytest.skip("permissions are not enforced for this process")
    lines = done.stdout.splitlines()
    assert len(lines) == 1, lines
    assert re.fullmatch("RuntimeWarning: " + left_behind(target, os.strerror(errno.EACCES)), lines[0]), lines[0]
    aside = kept_aside(work, target)
    assert lines[0].endswith(f"{aside}: remove it yourself")
    # The new export stands; what is left of the old one is part of the old
    # export: every entry of a locked folder stays (whatever was removed
    # below it before the first refusal).
    left = set(snapshot(aside))
    assert left and set(snapshot(target)) >= left
    locked_folder = aside / locked
    assert sorted(os.listdir(locked_folder)) == sorted(os.listdir(target / locked))
    if locked == "sh":
        (name,) = os.listdir(target / "sh")
        new = np.fromfile(target / "sh" / name, np.float32)
        old = np.fromfile(aside / "sh" / name, np.float32)
        np.testing.assert_allclose(new, 2 * old, rtol=1e-6)
