"""The usage notes' reader of the tul container (`read_tul`), run as printed
on the folder and on the archive of both exports, written over an affine
that reorders, reverses and tilts the voxel axes. What it reads must be what
the same call writes to the other formats: the SH image read with nibabel,
the MRtrix fixel folder read as the notes read it, the per-voxel maps of the
PAM5 file read with h5py; and the grid must be nibabel's closest canonical
grid of the inputs."""

import re
import shutil
import zipfile

import h5py
import nibabel as nib
import numpy as np
import pytest

import _orvane
from conftest import ROOT
from example_series import SAGITTAL, affine_of, rotation
from test_examples import usage_block
from test_shore_export import RADIAL_ORDER, ZETA, _crossing_coefficients
from test_ss3t_export import inputs as ss3t_inputs

# Voxel axes along world (y, z, -x), then tilted by 15 degrees: every axis
# moves, one is reversed, and the canonical affine stays oblique.
AFFINE = affine_of(rotation([1, 1, 0], 15) @ SAGITTAL[:3, :3])

# Every output the recipe's results are compared with: format, name.
OUTPUTS = {
    "folder": ("tul-directory", "container"),
    "archive": ("tul-archive", "container.tul"),
    "sh_image": ("mrtrix-sh-image", "sh.nii"),
    "fixels": ("mrtrix-fixel-dir", "fixels"),
    "pam5": ("dipy-pam5", "container.pam5"),
}


def shore_case():
    """The crossing of the SHORE export tests, three slices of it at three
    scales so that voxels differ, one voxel column left empty (and so out
    of the default mask), and two caller maps: one whose name ends in a dot
    and a digit, which its file name alone could take for a column count.
    The export normalises its SH, so that is compared with the SH image
    only."""
    crossing = _crossing_coefficients()
    coefficients = np.ascontiguousarray(np.concatenate([crossing * s for s in (1.0, 2.0, 3.0)], axis=2))
    marker = np.arange(1, coefficients[..., 0].size + 1, dtype=np.float32).reshape(coefficients.shape[:3])
    dpvs = {"marker": marker, "marker.3": -marker}
    mask = np.any(coefficients != 0, axis=-1)

    def write(path, fmt):
        _orvane.shore_export(str(path), coefficients, AFFINE, RADIAL_ORDER, ZETA, format=fmt, dpvs=dpvs)

    return write, mask, {}, dpvs


def ss3t_case():
    """The SS3T export tests' inputs: single fibres along x, y or z, and a mask
    without voxel (0, 0, 0)."""
    mask, wm, gm, csf, (rw, rg, rc) = ss3t_inputs()

    def write(path, fmt):
        _orvane.ss3t_export(str(path), AFFINE, mask, wm, gm, csf, 4, rw, rg, rc, format=fmt)

    return write, mask, {"coefficients": wm}, {"gm": gm, "csf": csf}


EXPORTS = {"shore_export": shore_case, "ss3t_export": ss3t_case}


@pytest.fixture(scope="module", params=list(EXPORTS))
def export(request, tmp_path_factory):
    """One export's outputs in every format, and its inputs on the input grid."""
    write, mask, sh, dpv = EXPORTS[request.param]()
    root = tmp_path_factory.mktemp(request.param)
    for fmt, name in OUTPUTS.values():
        write(root / name, fmt)
    return {"name": request.param, "root": root, "mask": mask, "sh": sh, "dpv": dpv}


def run_recipe(path):
    """The notes' reader block, as printed, with its path set to `path`."""
    block = usage_block("def read_tul")
    block, replaced = re.subn(r'^path = "[^"]*"', f"path = {str(path)!r}", block, flags=re.M)
    assert replaced == 1
    names = {}
    exec(compile(block, "usage.md", "exec"), names)
    return names


@pytest.fixture(params=["folder", "archive"])
def tul(request, export):
    names = run_recipe(export["root"] / OUTPUTS[request.param][1])
    tul = names["tul"]
    # The block's own use of it: the first voxel with fixels, and its fixels.
    x, y, z = names["x"], names["y"], names["z"]
    first, count = tul["first"][x, y, z], tul["count"][x, y, z]
    assert count >= 1
    np.testing.assert_array_equal(names["fibres"], tul["directions"][first:first + count])
    return tul


def canonical(volume):
    """A volume on nibabel's closest canonical grid of AFFINE, and that grid's affine."""
    image = nib.as_closest_canonical(nib.Nifti1Image(volume, AFFINE))
    return np.asarray(image.dataobj), image.affine


def test_grid_is_the_closest_canonical_grid_of_the_inputs(export, tul):
    mask, affine = canonical(export["mask"].astype(np.uint8))
    mask = mask != 0
    np.testing.assert_allclose(tul["affine"], affine, rtol=0, atol=1e-12)
    np.testing.assert_array_equal(tul["mask"], mask)
    header = tul["header"]
    assert header["DIMENSIONS"] == list(mask.shape) and header["NB_VOXELS"] == mask.sum()
    assert header["NB_PEAKS"] == len(tul["directions"]) == tul["count"].sum()
    for group in ("sh", "dpv"):
        for name, volume in export[group].items():
            expected = canonical(volume)[0] * (mask[..., None] if volume.ndim == 4 else mask)
            np.testing.assert_array_equal(tul[group][name], expected, err_msg=name)
    assert set(export["dpv"]) <= set(tul["dpv"])


def test_sh_equals_the_sh_image(export, tul):
    """The NIfTI SH image stores the grid with its first two axes reversed."""
    image = nib.load(export["root"] / OUTPUTS["sh_image"][1])
    data = np.asarray(image.dataobj)[::-1, ::-1]
    (sh,) = tul["sh"].values()
    assert sh.shape == data.shape and sh.shape[-1] == (tul["header"]["SH_ORDER"] + 1) * (
        tul["header"]["SH_ORDER"] + 2) // 2
    np.testing.assert_array_equal(sh, data)
    flip = np.diag([-1.0, -1.0, 1.0, 1.0])
    flip[:2, 3] = np.array(data.shape[:2]) - 1
    np.testing.assert_allclose(tul["affine"], image.affine @ flip, rtol=0, atol=1e-5)


def test_fixels_equal_the_fixel_folder(export, tul, monkeypatch):
    """The notes' block that reads the fixel folder, run as printed."""
    monkeypatch.chdir(export["root"])
    x, y, z = np.argwhere(tul["count"] > 0)[-1]
    names = {"np": np, "nib": nib, "x": x, "y": y, "z": z}
    exec(compile(usage_block("index_img"), "usage.md", "exec"), names)
    np.testing.assert_array_equal(names["count"], tul["count"])
    np.testing.assert_array_equal(names["first"], tul["first"])
    np.testing.assert_array_equal(names["directions"], tul["directions"])
    np.testing.assert_array_equal(names["peak_amp"], tul["dpf"]["amplitude"])
    np.testing.assert_array_equal(names["fibre"], tul["directions"][tul["first"][x, y, z]])
    for name in set(tul["dpf"]) - {"amplitude"}:
        values = np.asarray(nib.load(f"fixels/{name}.nii").dataobj)[::-1, 0, 0]
        np.testing.assert_array_equal(values, tul["dpf"][name], err_msg=name)
    expected = {"amplitude", "dispersion"} | ({"qa"} if export["name"] == "shore_export" else set())
    assert set(tul["dpf"]) == expected


def test_maps_equal_the_pam5_maps(export, tul):
    with h5py.File(export["root"] / OUTPUTS["pam5"][1], "r") as pam5:
        group = pam5["pam"]
        np.testing.assert_allclose(tul["affine"], group["affine"][()], rtol=0, atol=1e-12)
        for name, image in tul["dpv"].items():
            np.testing.assert_array_equal(group[name][()], image, err_msg=name)


def documented_header_keys():
    """The keys in the first column of the notes' header table."""
    text = (ROOT / "docs" / "usage.md").read_text()
    section = text.split("### Reading a tul container\n", 1)[1].split("\n#", 1)[0]
    table = section.split("**The header.**", 1)[1].split("\n\n", 2)[1]
    return set(re.findall(r"^\| `([^`]+)` \|", table, flags=re.M))


def test_every_header_key_is_documented(tul):
    assert set(tul["header"]) <= documented_header_keys()


def test_header_responses_give_back_the_responses(export, tul):
    if export["name"] != "ss3t_export":
        assert "ss3t_responses" not in tul["header"]
        return
    given = dict(zip(("wm", "gm", "csf"), ss3t_inputs()[-1]))
    stored = tul["header"]["ss3t_responses"]
    assert set(stored) == set(given)
    for tissue, (coeffs, lmax) in given.items():
        record = stored[tissue]
        assert _orvane.response_to_text(np.array(record["coefs"], dtype=float), record["lmax"]) == (
            _orvane.response_to_text(coeffs, lmax)), tissue


def test_archive_members_are_the_folder_files(export):
    folder = export["root"] / OUTPUTS["folder"][1]
    files = {p.relative_to(folder).as_posix(): p.read_bytes() for p in folder.rglob("*") if p.is_file()}
    with zipfile.ZipFile(export["root"] / OUTPUTS["archive"][1]) as archive:
        assert sorted(archive.namelist()) == sorted(files)
        for info in archive.infolist():
            assert archive.read(info) == files[info.filename], info.filename
            assert info.compress_type == (zipfile.ZIP_DEFLATED if info.file_size else zipfile.ZIP_STORED)


def reader():
    """The notes' `read_tul` alone: the block up to its use."""
    block, use = usage_block("def read_tul").split("\npath = ", 1)
    assert "read_tul(path)" in use
    names = {}
    exec(compile(block, "usage.md", "exec"), names)
    return names["read_tul"]


def assert_same_reading(found, expected):
    assert found["header"] == expected["header"]
    for key in ("affine", "mask", "directions", "count", "first"):
        np.testing.assert_array_equal(found[key], expected[key], err_msg=key)
    for group in ("sh", "dpv", "dpf"):
        assert set(found[group]) == set(expected[group]), group
        for name, values in expected[group].items():
            assert found[group][name].shape == values.shape, name
            np.testing.assert_array_equal(found[group][name], values, err_msg=name)


# Files a file manager or an archiver leaves in a folder: the reader reads
# only the names the container's files take.
STRAY_FILES = {".DS_Store": b"\0\0\0\1Bud1", "dpv/.DS_Store": b"\0\0\0\1Bud1", "sh/Thumbs.db": b"\xd0\xcf",
               "dpf/notes.txt": b"mine", "dpv/._gm": b"\0\5\26\7"}


@pytest.mark.parametrize("form", ["folder", "archive"])
def test_stray_files_are_not_read(export, tmp_path, form):
    original = export["root"] / OUTPUTS[form][1]
    read_tul = reader()
    copy = tmp_path / OUTPUTS[form][1]
    if form == "folder":
        shutil.copytree(original, copy)
        for name, data in STRAY_FILES.items():
            (copy / name).write_bytes(data)
    else:
        shutil.copy(original, copy)
        with zipfile.ZipFile(copy, "a") as archive:
            for name, data in STRAY_FILES.items():
                archive.writestr(name, data)
    assert_same_reading(read_tul(copy), read_tul(original))


@pytest.mark.parametrize("fmt, name", [OUTPUTS["folder"], OUTPUTS["archive"]])
def test_names_ending_in_a_number_without_masked_voxels(tmp_path, fmt, name):
    # No row in any file, so a file's size cannot tell "fa.3.float32" (the
    # one-column "fa.3") from a three-column "fa": the file's columns can.
    crossing = _crossing_coefficients()
    dims = crossing.shape[:3]
    maps = {n: np.full(dims, i + 1, np.float32) for i, n in enumerate(["fa", "fa.3", "fa.1", "fa.28", "rd.0"])}
    target = tmp_path / name
    _orvane.shore_export(str(target), crossing, AFFINE, RADIAL_ORDER, ZETA, format=fmt, dpvs=maps,
                         mask=np.zeros(dims, bool))
    tul = reader()(target)
    canonical_dims = tuple(tul["header"]["DIMENSIONS"])
    assert tul["header"]["NB_VOXELS"] == 0 and not tul["mask"].any()
    assert set(maps) <= set(tul["dpv"])
    for group in ("dpv", "sh"):
        for values in tul[group].values():
            assert values.shape[:3] == canonical_dims and not values.any()
    (sh,) = tul["sh"].values()
    assert sh.shape[3] == (tul["header"]["SH_ORDER"] + 1) * (tul["header"]["SH_ORDER"] + 2) // 2
    assert all(values.shape == (0,) for values in tul["dpf"].values())
