"""User mistakes in the runnable examples' inputs and output folder, and
what stands where the outputs go. Each case of the table edits a small
series written by write_series (3 b=0 and 30 directions per shell,
6 x 4 x 4 voxels, with mask.nii.gz) and gives the run's extra options and
output folder; the run must end in one line naming the file or option, with
nothing written. An output folder that holds what no run may replace is
left whole; a run's own earlier output is replaced, a symbolic link as a
link."""

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import nibabel as nib
import numpy as np
import pytest

from conftest import ROOT
from example_series import AFFINES, example, single_shell_run, tree, write_series

# Runs the examples or scripts as whole programs (see pyproject.toml's markers).
pytestmark = pytest.mark.program_runs

def edit_volumes(root, keep=None, bvals=None, bvecs=None, image=None):
    """Rewrites the series: only the volumes `keep`, or new b-values, FSL
    vectors (3, N) or image data."""
    dwi = nib.load(root / "dwi.nii.gz")
    data, table, values = np.asarray(dwi.dataobj), np.loadtxt(root / "dwi.bvec"), np.loadtxt(root / "dwi.bval")
    if keep is not None:
        data, table, values = data[..., keep], table[:, keep], values[keep]
    data = data if image is None else image(data)
    nib.save(nib.Nifti1Image(data, dwi.affine), root / "dwi.nii.gz")
    np.savetxt(root / "dwi.bval", (values if bvals is None else bvals(values))[None], fmt="%g")
    np.savetxt(root / "dwi.bvec", table if bvecs is None else bvecs(table), fmt="%.10f")


def save_mask(root, mask, name="mask.nii.gz"):
    nib.save(nib.Nifti1Image(mask.astype(np.uint8), nib.load(root / "dwi.nii.gz").affine), root / name)
    return ["--mask", str(root / name)]


def set_values(values, at, to):
    values = values.copy()
    values[..., at] = to
    return values


def in_plane(table):
    """Every vector turned into the plane z = 0 (of the image axes)."""
    table = table.copy()
    table[2] = 0.0
    return table / np.maximum(np.linalg.norm(table, axis=0), 1e-12)


def make(path, kind):
    """A user's own entry at `path`: a file, a folder, or a link to a folder."""
    path.parent.mkdir(parents=True, exist_ok=True)
    if kind == "file":
        path.write_bytes(b"the user's own bytes")
    elif kind == "folder":
        path.mkdir()
    else:
        (path.parent / "elsewhere").mkdir()
        path.symlink_to(path.parent / "elsewhere")


def past_path_max(root):
    """An existing output folder deep/…/out whose own path fits the
    system's limit (PATH_MAX, with its NUL), but not that of its lock file
    nor of most outputs."""
    length = os.pathconf(root, "PC_PATH_MAX") - 12
    folder = str(root / "deep")
    while len(os.fsencode(folder)) < length - 256:
        folder += "/" + "d" * 250
    out = Path(folder + "/" + "o" * (length - len(os.fsencode(folder)) - 1))
    out.mkdir(parents=True)
    assert len(os.fsencode(out)) == length
    return out


def fixels_holding(root, *names):
    for name in names:
        make(root / "out" / "fixels" / name, "folder" if name.endswith("/") else "file")


SINGLE, MULTI, BOTH = ("single_shell",), ("multi_shell",), ("single_shell", "multi_shell")
# (id, examples, edit(root) -> extra options or another output folder, what
# the line names: an option, or a path under the series' folder; what it
# says). The series has one shell for single_shell (two with --shell) and
# two for multi_shell.
MISTAKES = [
    ("missing image", BOTH, lambda root: (root / "dwi.nii.gz").unlink(), "dwi.nii.gz", "no such file"),
    ("missing bvals", BOTH, lambda root: (root / "dwi.bval").unlink(), "dwi.bval", "no such file"),
    ("missing mask", BOTH, lambda root: ["--mask", str(root / "brain.nii.gz")], "--mask", "no such file"),
    ("image not an image", BOTH, lambda root: (root / "dwi.nii.gz").write_text("0 0 0"), "dwi.nii.gz",
     "cannot be read as an image"),
    ("3-D image", BOTH, lambda root: edit_volumes(root, image=lambda data: data[..., 0]), "dwi.nii.gz",
     "a 3-D image (6 x 4 x 4); the series must be a 4-D image"),
    ("one-volume image", BOTH, lambda root: edit_volumes(root, keep=[3]), "dwi.nii.gz", "holds 1 volume(s)"),
    ("bvals short of the volumes", BOTH, lambda root: edit_volumes(root, bvals=lambda values: values[:-1]),
     "dwi.bval", "b-values, but"),
    ("bvecs short of the bvals", BOTH, lambda root: edit_volumes(root, bvecs=lambda table: table[:, :-1]),
     "dwi.bvec", "bvecs table is 3 x"),
    ("bvals not numbers", BOTH, lambda root: (root / "dwi.bval").write_text("0 one thousand"), "dwi.bval",
     "not a table of numbers"),
    ("NaN b-value", BOTH, lambda root: edit_volumes(root, bvals=lambda values: set_values(values, 4, np.nan)),
     "dwi.bval", "the b-value of volume 4 is nan"),
    ("NaN vector on a weighted volume", BOTH,
     lambda root: edit_volumes(root, bvecs=lambda table: set_values(table, 5, np.nan)), "dwi.bvec",
     "the vector of volume 5 (b = 1000 s/mm^2) is not finite"),
    ("mask of another shape", BOTH, lambda root: save_mask(root, np.ones((6, 4, 5))), "--mask",
     "shape 6 x 4 x 5, but the volumes of the series are 6 x 4 x 4"),
    ("empty mask", BOTH, lambda root: save_mask(root, np.zeros((6, 4, 4))), "--mask", "selects no voxel"),
    # A trailing axis of length 1 is a 3-D mask as MRtrix writes it; of 2, two masks.
    ("mask of two volumes", BOTH, lambda root: save_mask(root, np.ones((6, 4, 4, 2))), "--mask",
     "shape 6 x 4 x 4 x 2, but the volumes of the series are 6 x 4 x 4"),
    ("empty mask of a trailing axis", BOTH, lambda root: save_mask(root, np.zeros((6, 4, 4, 1))), "--mask",
     "selects no voxel"),
    ("no b=0 for the fallback mask", MULTI, lambda root: edit_volumes(root, keep=np.r_[3:63]), "--mask",
     "no b=0 volume (b <= 50 s/mm^2) for the fallback mask"),
    ("no b=0", SINGLE, lambda root: edit_volumes(root, keep=np.r_[3:33]), "dwi.bval", "no b=0 volume"),
    ("no weighted volume", SINGLE, lambda root: edit_volumes(root, bvals=lambda values: values * 0.0), "dwi.bval",
     "no diffusion-weighted volume"),
    ("--shell of 2 directions", SINGLE,
     lambda root: edit_volumes(root, keep=np.r_[0:33, 33:35]) or ["--shell", "2000"], "--shell 2000",
     "the shell at b = 2000 s/mm^2 has 2 volume(s) with a gradient direction; the tensor fit needs at least 6"),
    ("zero vectors on weighted volumes", SINGLE,
     lambda root: edit_volumes(root, bvecs=lambda table: set_values(table, np.r_[5:33], 0.0)), "dwi.bvec",
     "has 2 volume(s) with a gradient direction (28 more have a zero gradient vector, which the fits read as b=0)"),
    ("directions in one plane", BOTH, lambda root: edit_volumes(root, bvecs=in_plane), "dwi.bvec",
     "do not determine a diffusion tensor"),
    ("output folder is a file", BOTH, lambda root: make(root / "out", "file"), "out", "is not a folder"),
    ("output folder under a file", BOTH, lambda root: make(root / "out", "file") or (root / "out" / "run"),
     "out/run", "cannot be made"),
    ("lock file's path past PATH_MAX", BOTH, past_path_max, "deep", "cannot be checked (File name too long)"),
    ("folder at an image", SINGLE, lambda root: make(root / "out" / "gm.nii.gz", "folder"), "out/gm.nii.gz",
     "is a folder, and the run writes a file there"),
    ("folder at the fib file", MULTI, lambda root: make(root / "out" / "shore.fib.gz", "folder"),
     "out/shore.fib.gz", "is a folder, and the run writes a file there"),
    ("file at the fixel folder", SINGLE, lambda root: make(root / "out" / "fixels", "file"), "out/fixels",
     "is a file, and the run writes a folder there"),
    ("link at the fixel folder", SINGLE, lambda root: make(root / "out" / "fixels", "link"), "out/fixels",
     "is a symbolic link"),
    ("user's image in fixels", SINGLE, lambda root: fixels_holding(root, "index.nii", "directions.nii", "fd.nii"),
     "out/fixels", "it holds 'fd.nii', which a fixel export does not write"),
    ("user's folder in fixels", SINGLE, lambda root: fixels_holding(root, "index.nii", "directions.nii", "mine/"),
     "out/fixels", "it holds 'mine'"),
    ("fixels of another kind", SINGLE, lambda root: fixels_holding(root, "fd.nii"), "out/fixels",
     '"index.nii" or "index.mif" is missing'),
    ("the mask at an output's name", SINGLE,
     lambda root: (root / "out").mkdir() or save_mask(root, np.ones((6, 4, 4)), "out/gm.nii.gz"), "out/gm.nii.gz",
     "is an input of this run"),
    ("the mask at a map's name", MULTI,
     lambda root: (root / "out").mkdir() or save_mask(root, np.ones((6, 4, 4)), "out/rtop.nii.gz"),
     "out/rtop.nii.gz", "is an input of this run"),
]
MISTAKE_CASES = [pytest.param(name, edit, named, said, id=f"{name}-{case}")
                 for case, names, edit, named, said in MISTAKES for name in names]


@pytest.mark.parametrize("name, edit, named, said", MISTAKE_CASES)
def test_a_mistake_ends_the_run_in_one_line_before_anything_is_written(tmp_path, name, edit, named, said):
    one_shell = name == "single_shell" and "--shell" not in named
    write_series(tmp_path, AFFINES["oblique"], shells=(1000.0,) if one_shell else (1000.0, 2000.0), grid=(6, 4, 4))
    extra = edit(tmp_path)
    out = extra if isinstance(extra, Path) else tmp_path / "out"
    options = extra if isinstance(extra, list) else []
    before = tree(tmp_path)
    with pytest.raises(SystemExit) as stop:
        example(name)["main"]([str(tmp_path / "dwi.nii.gz"), str(tmp_path / "dwi.bval"), str(tmp_path / "dwi.bvec"),
                               str(out), *options])
    message = stop.value.code
    # A text code: Python prints it to stderr and exits with status 1.
    assert isinstance(message, str) and "\n" not in message
    shown = named if named.startswith("--") else str(tmp_path / named)
    assert message.startswith(shown) and said in message, message
    assert tree(tmp_path) == before


def test_a_mistake_exits_with_one_line_and_no_traceback(tmp_path):
    """The same, run as a user runs it."""
    write_series(tmp_path, AFFINES["oblique"], shells=(1000.0,), grid=(6, 4, 4))
    save_mask(tmp_path, np.ones((6, 4, 5)))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, str(ROOT / "examples" / "single_shell.py"), tmp_path / "dwi.nii.gz",
                           tmp_path / "dwi.bval", tmp_path / "dwi.bvec", tmp_path / "out", "--mask",
                           tmp_path / "mask.nii.gz"], capture_output=True, text=True, env=env)
    assert done.returncode == 1
    assert done.stderr.splitlines() == [f"--mask {tmp_path / 'mask.nii.gz'}: shape 6 x 4 x 5, but the volumes of the "
                                        "series are 6 x 4 x 4"]
    assert not (tmp_path / "out").exists()


def single_shell_into(root, out):
    """The single-shell run of the series at `root` (its fixture's
    settings) into `out`."""
    example("single_shell")["main"]([str(root / "dwi.nii.gz"), str(root / "dwi.bval"), str(root / "dwi.bvec"),
                                     str(out), "--mask", str(root / "mask.nii.gz"), "--erode", "1", "--sfwm-pct", "5"])


@pytest.mark.parametrize("fixels", ["a previous export and the user's fd.nii", "the user's own index and directions"])
def test_an_output_folder_from_elsewhere_is_left_whole(single_shell_run, tmp_path, fixels):
    """out/ holds the user's qc.json, response_wm.txt and wmfod.mif.gz, and a
    fixels/ folder that no run may replace: the run refuses it before it
    writes anything, so nothing in out/ changes. A fixels/ folder of the
    right names but of the user's own images passes the example's own look
    and is refused by the export, which the run calls before any other
    write."""
    _, previous = single_shell_run
    out = tmp_path / "out"
    out.mkdir()
    for name in ("qc.json", "response_wm.txt", "wmfod.mif.gz"):
        (out / name).write_bytes(f"the user's {name}".encode())
    if fixels.startswith("a previous export"):
        shutil.copytree(previous / "fixels", out / "fixels")
        (out / "fixels" / "fd.nii").write_bytes(b"the user's fixel density")
    else:
        (out / "fixels").mkdir()
        for name in ("index.nii", "directions.nii"):
            (out / "fixels" / name).write_bytes(f"the user's {name}".encode())
    before = tree(tmp_path)
    with pytest.raises(SystemExit) as stop:
        single_shell_into(previous.parent, out)
    message = stop.value.code
    assert "\n" not in message
    if fixels.startswith("a previous export"):
        assert message == (f"{out / 'fixels'}: not a folder that the run may replace (it holds 'fd.nii', which a fixel "
                           "export does not write); remove it yourself or choose another output folder")
    else:
        assert message.startswith(f"ss3t_export: refusing to overwrite {out / 'fixels'}: it is a folder that was not "
                                  "written by a mrtrix-fixel-dir export")
    assert tree(tmp_path) == before


def test_a_run_replaces_its_own_output_and_a_link_not_what_it_leads_to(single_shell_run, tmp_path):
    """A second run into the first run's folder replaces it; an output name
    that is a symbolic link is replaced as a link, as the exports replace
    one, and the file it led to keeps the user's bytes."""
    _, previous = single_shell_run
    out = tmp_path / "out"
    shutil.copytree(previous, out)
    (tmp_path / "notes.json").write_text("the user's notes")
    (out / "qc.json").unlink()
    (out / "qc.json").symlink_to(tmp_path / "notes.json")
    first_fixels = (out / "fixels").stat().st_ino
    single_shell_into(previous.parent, out)
    assert (out / "fixels").stat().st_ino != first_fixels  # a new folder in its place
    assert (tmp_path / "notes.json").read_text() == "the user's notes"
    assert not (out / "qc.json").is_symlink() and json.loads((out / "qc.json").read_text())["n_volumes"] == 33
    assert sorted(path.name for path in out.iterdir()) == sorted(path.name for path in previous.iterdir())
    for name in ("index.mif", "directions.mif", "peak_amp.mif", "dispersion.mif"):
        assert (out / "fixels" / name).read_bytes() == (previous / "fixels" / name).read_bytes(), name
    for name in ("response_wm.txt", "response_gm.txt", "response_csf.txt"):
        assert (out / name).read_text() == (previous / name).read_text()
