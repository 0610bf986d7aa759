"""Refusals that a user of the runnable examples meets before any work, each
run as a user runs it (its own Python, its exit status, its stdout and
stderr): every numeric option checked as it is read, the mask on the
series' grid, the gradient vectors read as the fits read them (b·|g|^2
along g/|g|), and messages free of library text and of 300-digit numbers.
Every refusal is one line on stderr with exit status 1, naming the option
or file, and leaves the series' folder as it was, byte for byte: a previous
run's output in it whole, or no output folder made. Also what the options
accept, and where --threads goes."""

import ast
import os
import re
import subprocess
import sys

import nibabel as nib
import numpy as np
import pytest

import _orvane
from conftest import ROOT
from example_series import (AFFINES, INPUT_GRID, checks_of, example, needs_mrtrix, rotation, single_shell_run, tree,
                            unit_directions, write_series)
from test_examples_mistakes import edit_volumes

# Runs the examples or scripts as whole programs (see pyproject.toml's markers).
pytestmark = pytest.mark.program_runs

SINGLE, MULTI, BOTH = ("single_shell",), ("multi_shell",), ("single_shell", "multi_shell")
GRID = (6, 4, 4)
# What no output of the examples holds: a library's own text (LAPACK's
# "On entry to DLASCL", NumPy's RuntimeWarning) or a traceback.
LIBRARY_TEXT = re.compile(r"DLASCL|On entry to|Warning|Traceback")


def series(root, name, shells=None, grid=GRID):
    """The tests' series in `root`: one shell for single_shell, two for
    multi_shell."""
    write_series(root, AFFINES["oblique"], shells=shells or ((1000.0,) if name == "single_shell" else
                                                              (1000.0, 2000.0)), grid=grid)


def run_script(name, root, *options):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, str(ROOT / "examples" / f"{name}.py"), root / "dwi.nii.gz",
                           root / "dwi.bval", root / "dwi.bvec", root / "out", *map(str, options)],
                          capture_output=True, text=True, env=env)


# A previous run's output in out/, as a rerun finds it.
PREVIOUS = {"single_shell": ("qc.json", "wmfod.mif.gz", "response_wm.txt"),
            "multi_shell": ("rtop.nii.gz", "shore.fib.gz")}


def refusal_of(name, root, *options, previous=True):
    """The one line of a refused run, after checking how it ended: exit
    status 1, that line alone on stderr, no library text anywhere, and the
    folder of the series exactly as before, byte for byte: with `previous`,
    out/ holding a previous run's files; without, no out/ made."""
    if previous:
        for entry in PREVIOUS[name]:
            (root / "out" / entry).parent.mkdir(parents=True, exist_ok=True)
            (root / "out" / entry).write_bytes(f"the previous run's {entry}".encode())
    before = tree(root)
    done = run_script(name, root, *options)
    assert done.returncode == 1, done.stderr
    assert not LIBRARY_TEXT.search(done.stdout + done.stderr), done.stdout + done.stderr
    lines = done.stderr.splitlines()
    assert len(lines) == 1, done.stderr
    assert tree(root) == before
    assert (root / "out").exists() == previous
    return lines[0], done.stdout


# (examples, options, the start of the line, what else it says). Each runs
# on a sound series: the value alone is wrong.
OPTION_CASES = [
    (SINGLE, ["--erode", "-1"], "--erode -1: must be a whole number from 0 to 1000", "erosion passes"),
    (SINGLE, ["--erode", "99999999999999999999"], "--erode 99999999999999999999: must be a whole number from 0 to 1000",
     ""),
    (SINGLE, ["--erode", "1.5"], "--erode 1.5: must be a whole number", ""),
    # Too many digits for a float: compared as the whole number it is.
    (SINGLE, ["--erode", "1" + "0" * 400], "--erode 1000000", "must be a whole number from 0 to 1000"),
    (SINGLE, ["--erode", "1001"], "--erode 1001: must be a whole number from 0 to 1000", ""),
    (SINGLE, ["--fa", "2"], "--fa 2: must be a number above 0 and below 1", "FA threshold"),
    (SINGLE, ["--fa", "-0.5"], "--fa -0.5: must be a number above 0 and below 1", ""),
    (SINGLE, ["--fa", "0"], "--fa 0: must be", ""),
    (SINGLE, ["--fa", "1"], "--fa 1: must be", ""),
    (SINGLE, ["--fa", "nan"], "--fa nan: must be", ""),
    (SINGLE, ["--gm-pct", "200"], "--gm-pct 200: must be a number above 0 and at most 100", "percent of refined GM"),
    (SINGLE, ["--gm-pct", "nan"], "--gm-pct nan: must be a number above 0 and at most 100", ""),
    (SINGLE, ["--csf-pct", "0"], "--csf-pct 0: must be a number above 0 and at most 100", "refined CSF"),
    (SINGLE, ["--csf-pct", "100.5"], "--csf-pct 100.5: must be", ""),
    (SINGLE, ["--sfwm-pct", "0"], "--sfwm-pct 0: must be a number above 0 and at most 100", "single-fibre WM"),
    (SINGLE, ["--sfwm-pct", "inf"], "--sfwm-pct inf: must be", ""),
    (SINGLE, ["--shell", "nan"], "--shell nan: must be a finite number above 50", "b-value"),
    (SINGLE, ["--shell", "inf"], "--shell inf: must be a finite number above 50", ""),
    (SINGLE, ["--shell", "0"], "--shell 0: must be a finite number above 50", ""),
    (SINGLE, ["--shell", "b1000"], "--shell b1000: must be", ""),
    (BOTH, ["--threads", "0"], "--threads 0: must be a whole number from 1 to 65536", "worker threads"),
    (BOTH, ["--threads", "2.5"], "--threads 2.5: must be a whole number from 1 to 65536", ""),
    (BOTH, ["--threads", "99999999999999999999"], "--threads 99999999999999999999: must be", ""),
    (MULTI, ["--big-delta", "0.04"], "--big-delta 0.04: given without --small-delta", "pass both"),
    (MULTI, ["--small-delta", "0.01"], "--small-delta 0.01: given without --big-delta", "pass both"),
    (MULTI, ["--big-delta", "0", "--small-delta", "0.01"], "--big-delta 0: must be a number above 0 and below 1",
     "in seconds"),
    # Milliseconds where seconds are meant.
    (MULTI, ["--big-delta", "43.1", "--small-delta", "10.6"], "--big-delta 43.1: must be a number above 0 and "
                                                              "below 1", ""),
    (MULTI, ["--big-delta", "0.04", "--small-delta", "-0.01"], "--small-delta -0.01: must be", ""),
    (MULTI, ["--big-delta", "nan", "--small-delta", "0.01"], "--big-delta nan: must be", ""),
    (MULTI, ["--big-delta", "0.04", "--small-delta", "0.05"], "--small-delta 0.05: longer than --big-delta 0.04",
     ""),
    # Values that differ past the sixth digit print with the digits that
    # tell them apart.
    (MULTI, ["--big-delta", "0.04", "--small-delta", "0.04000001"], "--small-delta 0.04000001: longer than "
     "--big-delta 0.04;", ""),
    (MULTI, ["--big-delta", "0.1000000000000001", "--small-delta", "0.10000000000000014"],
     "--small-delta 0.10000000000000014: longer than --big-delta 0.1000000000000001;", ""),
    (MULTI, ["--big-delta", "0.04000001"], "--big-delta 0.04000001: given without --small-delta", ""),
    # argparse's own refusals end in one line too.
    (SINGLE, ["--erode"], "argument --erode: expected one argument", "--help"),
    (MULTI, ["--erode", "1"], "unrecognized arguments: --erode 1", "--help"),
]


@pytest.mark.parametrize("name, options, start, said", [
    pytest.param(name, options, start, said, id=f"{name}-{' '.join(options)}"[:72])
    for names, options, start, said in OPTION_CASES for name in names])
def test_a_wrong_option_value_is_refused_in_one_line_before_anything(tmp_path, name, options, start, said):
    series(tmp_path, name)
    # No output folder yet: the refusal comes before one exists.
    line, stdout = refusal_of(name, tmp_path, *options, previous=False)
    assert line.startswith(start) and said in line, line
    assert stdout == ""  # refused as the command line is read, before any file


# Values at the ends of what each option may be, with the output folder a
# file: the run gets past every option and refuses the folder.
@pytest.mark.parametrize("name, options", [
    ("single_shell", ["--erode", "0", "--fa", "0.999", "--gm-pct", "100", "--csf-pct", "1e-9", "--threads", "1"]),
    ("single_shell", ["--erode", "1000", "--sfwm-pct", "100", "--threads", "65536", "--shell", "1000"]),
    ("multi_shell", ["--big-delta", "0.04", "--small-delta", "0.04", "--threads", "3"]),
    ("multi_shell", ["--big-delta", "0.999", "--small-delta", "1e-6"]),
])
def test_values_at_the_ends_of_each_range_pass(tmp_path, name, options):
    series(tmp_path, name)
    (tmp_path / "out").write_text("the user's file")
    with pytest.raises(SystemExit) as stop:
        example(name)["main"]([str(tmp_path / f) for f in ("dwi.nii.gz", "dwi.bval", "dwi.bvec", "out")] + options)
    assert str(stop.value.code).startswith(f"{tmp_path / 'out'}: is not a folder")


THREADED = sorted(name for name in dir(_orvane)
                  if "n_threads" in (getattr(getattr(_orvane, name), "__text_signature__", None) or ""))


def record_threads(monkeypatch):
    """Wraps every function of the package that takes n_threads; returns the
    list of (function, n_threads) of the calls made."""
    calls = []
    for name in THREADED:
        function = getattr(_orvane, name)

        def wrapper(*args, _name=name, _function=function, **kwargs):
            calls.append((_name, kwargs.get("n_threads")))
            return _function(*args, **kwargs)

        monkeypatch.setattr(_orvane, name, wrapper)
    return calls


@pytest.mark.parametrize("name, expected", [
    ("single_shell", {"qc_assess", "dti_fit_restore", "estimate_responses", "ss3t_fit"}),
    ("multi_shell", {"shore_fit", "dti_fit_restore", "shore_microstructure", "shore_export"}),
])
@pytest.mark.parametrize("threads", [None, "3"], ids=["default", "3"])
def test_threads_reach_every_call_that_takes_them(tmp_path, monkeypatch, name, expected, threads):
    """--threads N (default: every core) is the n_threads of each call of
    the package that takes it."""
    # The selection needs the larger field and its relaxed settings.
    series(tmp_path, name, grid=INPUT_GRID if name == "single_shell" else GRID)
    selection = ["--erode", "1", "--sfwm-pct", "5"] if name == "single_shell" else []
    calls = record_threads(monkeypatch)
    example(name)["main"]([str(tmp_path / f) for f in ("dwi.nii.gz", "dwi.bval", "dwi.bvec", "out")]
                          + ["--mask", str(tmp_path / "mask.nii.gz"), *selection]
                          + (["--threads", threads] if threads else []))
    assert {called for called, _ in calls} == expected
    assert {given for _, given in calls} == {int(threads) if threads else (os.cpu_count() or 1)}


def test_the_thread_count_changes_no_output(single_shell_run, tmp_path):
    """One thread gives the bytes of the fixture's run on every core."""
    _, out = single_shell_run
    root = out.parent
    example("single_shell")["main"]([str(root / f) for f in ("dwi.nii.gz", "dwi.bval", "dwi.bvec")]
                                    + [str(tmp_path / "one"), "--mask", str(root / "mask.nii.gz"), "--erode", "1",
                                       "--sfwm-pct", "5", "--threads", "1"])
    written = sorted(path.relative_to(out) for path in out.rglob("*") if path.is_file())
    assert written == sorted(path.relative_to(tmp_path / "one") for path in (tmp_path / "one").rglob("*")
                             if path.is_file())
    for path in written:
        assert (tmp_path / "one" / path).read_bytes() == (out / path).read_bytes(), path


# The mask's grid. Each edit gives the mask's affine from the series'.
def shifted(by):
    return lambda affine: affine + np.pad(np.reshape(by, (3, 1)), ((0, 1), (3, 0)))


def flipped_x(affine):
    """The grid with voxel axis 0 reversed: the same voxel centres, stored
    the other way round (the series read as radiological)."""
    flip = np.diag([-1.0, 1.0, 1.0, 1.0])
    flip[0, 3] = GRID[0] - 1
    return affine @ flip


def zoomed(affine):
    scaled = affine.copy()
    scaled[:3, 0] *= 1.1
    return scaled


def turned(degrees):
    def turn(affine):
        rotated = affine.copy()
        rotated[:3, :3] = rotation([0.3, 0.4, 1.0], degrees) @ affine[:3, :3]
        return rotated
    return turn


# (id, edit, what the line says of the difference)
OTHER_GRIDS = [
    ("shifted 45 mm", shifted([45.0, 0.0, 0.0]), "its voxel (0, 0, 0) lies 45 mm from the series' voxel (0, 0, 0)"),
    ("shifted 30, 40 mm", shifted([30.0, -40.0, 0.0]), "lies 50 mm from"),
    ("shifted 1/64 mm", shifted([0.0, 0.0, 1 / 64]), "lies 0.015625 mm from"),
    ("x flipped", flipped_x, "its voxel axes point another way (axis 0 turned by 180 degrees)"),
    ("voxels 10 % longer", zoomed, "its voxels measure 2.2 x 2 x 2.5 mm, the series' 2 x 2 x 2.5 mm"),
    ("turned 0.01 degrees", turned(0.01), "its voxel axes point another way"),
    ("turned 30 degrees", turned(30.0), "its voxel axes point another way"),
]


@pytest.mark.parametrize("name", BOTH)
@pytest.mark.parametrize("edit, said", [pytest.param(edit, said, id=case) for case, edit, said in OTHER_GRIDS])
def test_a_mask_on_another_grid_is_refused(tmp_path, name, edit, said):
    series(tmp_path, name)
    affine = nib.load(tmp_path / "dwi.nii.gz").affine
    nib.save(nib.Nifti1Image(np.ones(GRID, np.uint8), edit(affine)), tmp_path / "other.nii.gz")
    line, stdout = refusal_of(name, tmp_path, "--mask", tmp_path / "other.nii.gz")
    assert line.startswith(f"--mask {tmp_path / 'other.nii.gz'}: not on the grid of {tmp_path / 'dwi.nii.gz'}: ")
    assert said in line, line
    assert "QC" not in stdout  # before any work


def mask_by_nibabel(image, path):
    nib.save(nib.Nifti1Image(np.ones(image.shape[:3], np.uint8), image.affine), path)


def mask_from_header(image, path):
    """The series' own header, sform and qform as they are, on a 3-D mask."""
    header = image.header.copy()
    header.set_data_dtype(np.uint8)
    nib.save(nib.Nifti1Image(np.ones(image.shape[:3], np.uint8), None, header=header), path)


def mask_by_qform_only(image, path):
    """A header of the qform alone (quaternion, float32): its affine differs
    from the series' sform by rounding."""
    mask = nib.Nifti1Image(np.ones(image.shape[:3], np.uint8), None)
    mask.set_qform(image.affine, code=1)
    mask.set_sform(None, code=0)
    nib.save(mask, path)


def mask_shifted_by_rounding(image, path):
    nib.save(nib.Nifti1Image(np.ones(image.shape[:3], np.uint8), shifted([4e-4, -4e-4, 4e-4])(image.affine)), path)


def mask_by_mrconvert(image, path):
    subprocess.run(["mrconvert", "-quiet", image.get_filename(), "-coord", "3", "0", "-axes", "0,1,2", "-datatype",
                    "uint8", path], check=True)


def mask_of_a_trailing_axis(image, path):
    """A mask of shape X x Y x Z x 1, as MRtrix writes a volume it takes
    from a series."""
    nib.save(nib.Nifti1Image(np.ones(image.shape[:3] + (1,), np.uint8), image.affine), path)


def mask_by_mrcalc(image, path):
    """A volume of the series thresholded by MRtrix, kept 4-D (X x Y x Z x
    1) all the way."""
    subprocess.run(["mrconvert", "-quiet", image.get_filename(), "-coord", "3", "0", path.with_name("m.mif")],
                   check=True)
    subprocess.run(["mrcalc", "-quiet", path.with_name("m.mif"), "400", "-gt", path.with_name("mm.mif")], check=True)
    subprocess.run(["mrconvert", "-quiet", path.with_name("mm.mif"), path], check=True)
    assert nib.load(path).shape == image.shape[:3] + (1,)


def mask_by_mrconvert_through_mif(image, path):
    mif = path.with_name("mask.mif")
    subprocess.run(["mrconvert", "-quiet", image.get_filename(), "-coord", "3", "0", "-axes", "0,1,2", mif],
                   check=True)
    subprocess.run(["mrconvert", "-quiet", mif, "-datatype", "bit", path], check=True)


@pytest.mark.parametrize("affine", list(AFFINES.values()), ids=list(AFFINES))
@pytest.mark.parametrize("write", [
    mask_by_nibabel, mask_from_header, mask_by_qform_only, mask_shifted_by_rounding,
    pytest.param(mask_by_mrconvert, marks=needs_mrtrix),
    pytest.param(mask_by_mrconvert_through_mif, marks=needs_mrtrix), mask_of_a_trailing_axis,
    pytest.param(mask_by_mrcalc, marks=needs_mrtrix),
], ids=lambda write: write.__name__)
def test_a_mask_of_the_series_grid_is_accepted(tmp_path, capsys, affine, write):
    """Masks written from the series' own header, by nibabel or MRtrix, on
    either affine: their affines differ from the series' by rounding at
    most, and each is read without a word."""
    write_series(tmp_path, affine, shells=(1000.0,), grid=GRID)
    image = nib.load(tmp_path / "dwi.nii.gz")
    write(image, tmp_path / "brain.nii.gz")
    data = image.get_fdata(dtype=np.float32)
    got = example("single_shell")["load_mask"](str(tmp_path / "brain.nii.gz"), data, None, image.affine,
                                               str(tmp_path / "dwi.nii.gz"))
    assert got.shape == GRID and got.all()
    assert capsys.readouterr().err == ""
    stored = nib.load(tmp_path / "brain.nii.gz").affine
    assert 0.0 <= np.abs(stored - image.affine).max() < 1e-3


# The gradient vectors. Each edit rewrites the sound series (3 b=0 volumes,
# then 30 directions per shell, FSL rows) of the example it runs.
def scaled_vectors(scale, volumes=slice(3, None)):
    """Rewrites the bvec file with the vectors of `volumes` scaled, to every
    digit (1e-200 stays 1e-200)."""
    def edit(root):
        table = np.loadtxt(root / "dwi.bvec")
        table[:, volumes] *= scale
        np.savetxt(root / "dwi.bvec", table, fmt="%.17g")
        return []
    return edit


def one_vector(volume, vector):
    def edit(root):
        table = np.loadtxt(root / "dwi.bvec")
        table[:, volume] = vector
        np.savetxt(root / "dwi.bvec", table, fmt="%.17g")
        return []
    return edit


def largest_vectors(root):
    """Each weighted vector scaled so that its largest component is 1.7e308."""
    table = np.loadtxt(root / "dwi.bvec")
    table[:, 3:] = table[:, 3:] / np.abs(table[:, 3:]).max(axis=0) * 1.7e308
    np.savetxt(root / "dwi.bvec", table, fmt="%.17g")
    return []


def ge_style(root):
    """One b-value, 3000, with vectors scaled to encode b = 1000, 2000 and
    3000: three shells as the fits read them."""
    edit_volumes(root, bvals=lambda values: np.where(values > 0, 3000.0, 0.0),
                 bvecs=lambda table: table * np.sqrt(np.r_[np.ones(3), np.repeat([1 / 3, 2 / 3, 1.0], 30)]))
    return []


# (id, example, shells of the series, edit(root) -> options, start of the
# line, what else it says, what stdout says of the vectors)
VECTOR_CASES = [
    ("one b-value, three shells read", "single_shell", (1000.0, 2000.0, 3000.0), ge_style,
     "single_shell.py fits one diffusion-weighted shell, and this series has 3 (mean b-values 1000, 2000, 3000 "
     "s/mm^2)", "Pass --shell B", "60 volume(s) have a gradient vector not of unit length (|g| = 0.57735 to "
     "0.816497); the fits read each vector g given with the b-value b as the b-value b·|g|^2 along g/|g|, so these "
     "volumes are read at b = 1000 to 2000 s/mm^2 (given as b = 3000)"),
    ("one b-value, no shell near --shell", "single_shell", (1000.0, 2000.0, 3000.0),
     lambda root: ge_style(root) + ["--shell", "1500"],
     "--shell 1500: no shell has a mean b-value within 50 s/mm^2 of it (mean b-values 1000, 2000, 3000 s/mm^2)", "",
     "not of unit length"),
    ("two b-values, one shell read", "multi_shell", (1000.0, 2000.0),
     scaled_vectors(np.sqrt(0.5), slice(33, None)),
     "multi_shell.py needs at least two non-zero shells", "this series has 1 (mean b-value 1000 s/mm^2)",
     "30 volume(s) have a gradient vector not of unit length (|g| = 0.707107)"),
    ("short vectors", "single_shell", (1000.0,), scaled_vectors(0.1),
     "dwi.bvec: the series has 0 volume(s) with a gradient direction (30 more have a zero or short gradient vector "
     "(b·|g|^2 at most 50 s/mm^2), which the fits read as b=0)", "the tensor fit needs at least 6",
     "30 volume(s) with b > 50 s/mm^2 have a zero or short gradient vector"),
    ("vectors whose squared length underflows", "single_shell", (1000.0,), scaled_vectors(1e-200),
     "dwi.bvec: the series has 0 volume(s)",
     "zero or short gradient vector", "the fits read them as b=0 volumes"),
    ("vectors 1e200 long", "single_shell", (1000.0,), scaled_vectors(1e200),
     "dwi.bvec: the vector of volume 3 is 1e+200 long, and b·|g|^2 (b = 1000 s/mm^2) is not finite", "", None),
    ("vectors 1e200 long", "multi_shell", (1000.0, 2000.0), scaled_vectors(1e200),
     "dwi.bvec: the vector of volume 3 is 1e+200 long, and b·|g|^2 (b = 1000 s/mm^2) is not finite", "", None),
    # Turned into world axes, a component passes the largest double.
    ("vectors near the largest double", "single_shell", (1000.0,), largest_vectors,
     "dwi.bvec: the vector of volume 3 is 1.7", "long, and b·|g|^2 (b = 1000 s/mm^2) is not finite", None),
    # 0 times an infinite squared length: the fits refuse it too.
    ("b=0 vector 1e200 long", "single_shell", (1000.0,), one_vector(0, [1e200, 0.0, 0.0]),
     "dwi.bvec: the vector of volume 0 is 1e+200 long, and b·|g|^2 (b = 0 s/mm^2) is not finite", "", None),
]


@pytest.mark.parametrize("name, shells, edit, start, said, stated", [
    pytest.param(name, shells, edit, start, said, stated, id=f"{name}-{case}")
    for case, name, shells, edit, start, said, stated in VECTOR_CASES])
def test_vectors_are_checked_as_the_fits_read_them(tmp_path, name, shells, edit, start, said, stated):
    series(tmp_path, name, shells=shells)
    options = edit(tmp_path)
    line, stdout = refusal_of(name, tmp_path, *options)
    shown = start if start.startswith(("single", "multi", "--")) else f"{tmp_path / start}"
    assert line.startswith(shown) and said in line, line
    if stated is not None:
        assert stated in stdout, stdout
    assert "QC" not in stdout  # before any work


def package_shell_means(bvals, bvecs):
    """The shells' mean b-values (b=0 first, as 0.0) as the package groups
    the table, from ss3t_fit: it names them when there are more than one
    diffusion-weighted shell, and fits otherwise."""
    wm = np.zeros((2, 5))
    wm[:, 0], wm[1, 1] = (1.0, 0.5), -0.1
    tissue = (np.array([[1.0], [0.5]]), 0)
    try:
        _orvane.ss3t_fit(np.ones((1, 1, 1, len(bvals)), np.float32), bvals, bvecs, np.ones((1, 1, 1), bool),
                         (wm, 8), tissue, tissue)
    except ValueError as refusal:
        found = re.search(r"got shells with mean b-values (\[.*\])$", str(refusal))
        if found:
            return ast.literal_eval(found[1])
    return None  # past the shell check: one b=0 shell and one other


@pytest.mark.parametrize("seed", range(12))
def test_the_examples_group_the_volumes_as_the_fits_read_them(seed):
    """Tables of b-values with vectors scaled (as some scanners encode
    lower b-values), rounded, short, zero or underflowing: the examples'
    shells (b·|g|^2, grouped) are the package's to the bit, and the table is
    one shell for the examples exactly when ss3t_fit fits it."""
    rng = np.random.default_rng(seed)
    n = int(rng.integers(30, 60))
    bvals = np.r_[0.0, rng.choice([0.0, 5.0, 1000.0, 3000.0], size=n - 1)]
    scales = rng.choice([1.0, 1.0 + 1e-12, 1.0 - 3e-16, np.sqrt(1 / 3), np.sqrt(2 / 3), 0.1, 0.0, 1.5, 1e-200],
                        size=n, p=[0.5, 0.1, 0.1, 0.05, 0.05, 0.05, 0.05, 0.05, 0.05])
    if seed % 2:  # a one-shell table, but for its scaled vectors
        bvals = np.where(bvals > 50, 3000.0, bvals)
    bvecs = unit_directions(n, seed) * scales[:, None]
    checks = checks_of("single_shell")
    b0, shells = checks["group_shells"](checks["read_gradient_vectors"](bvals, bvecs)[0])
    ours = ([0.0] if b0 else []) + [mean for mean, _ in shells]
    theirs = package_shell_means(bvals, bvecs)
    if theirs is None:
        assert b0 and len(shells) == 1
    else:
        assert ours == theirs


@pytest.mark.parametrize("name", BOTH)
@pytest.mark.parametrize("fmt", ["%.10f", "%.4f"])
def test_unit_vectors_written_to_a_few_decimals_are_read_without_a_word(tmp_path, capsys, name, fmt):
    """A file's rounding (|g| within 0.1 % of 1) is no scaling worth a line."""
    series(tmp_path, name)
    np.savetxt(tmp_path / "dwi.bvec", np.loadtxt(tmp_path / "dwi.bvec"), fmt=fmt)
    checks = checks_of(name)
    _, _, bvals, bvecs = checks["load_series"](*(str(tmp_path / f) for f in ("dwi.nii.gz", "dwi.bval", "dwi.bvec")))
    read = checks["grouping_bvals"](bvals, bvecs, "dwi.bvec")
    assert capsys.readouterr().out.splitlines()[1:] == []
    assert np.abs(read - bvals).max() <= 1e-3 * bvals.max()


def replace_text(path, old, new):
    """The file with its first `old` replaced; no options."""
    path.write_text(path.read_text().replace(old, new, 1))
    return []


# Messages a user acts on. (id, example, edit(root) -> options, start of the
# line, what else it says)
MESSAGE_CASES = [
    ("a bval of 1e300", "single_shell", (1000.0, 2000.0),
     lambda root: edit_volumes(root, bvals=lambda values: np.where(values == 2000.0, 1e300, values)) or [],
     "single_shell.py fits one diffusion-weighted shell", "1000, 1e+300"),
    ("a bval of 1e300, another --shell", "single_shell", (1000.0, 2000.0),
     lambda root: edit_volumes(root, bvals=lambda values: np.where(values == 2000.0, 1e300, values))
     or ["--shell", "3000"], "--shell 3000: no shell has a mean b-value within 50 s/mm^2 of it (mean b-values 1000, "
                             "1e+300", ""),
    ("a bval beyond the largest double", "multi_shell", (1000.0, 2000.0),
     lambda root: replace_text(root / "dwi.bval", "2000", "1e400"),
     "dwi.bval: the b-value of volume 33 is inf; b-values must be finite", ""),
]


@pytest.mark.parametrize("name, shells, edit, start, said", [
    pytest.param(name, shells, edit, start, said, id=f"{name}-{case}")
    for case, name, shells, edit, start, said in MESSAGE_CASES])
def test_b_values_print_with_six_digits(tmp_path, name, shells, edit, start, said):
    series(tmp_path, name, shells=shells)
    options = edit(tmp_path)
    line, _ = refusal_of(name, tmp_path, *options)
    shown = start if start.startswith(("single", "multi", "--")) else f"{tmp_path / start}"
    assert line.startswith(shown) and said in line, line
    assert not re.search(r"\d{12}", line) and len(line) < 600


@pytest.mark.parametrize("grid, failure", [
    ((3, 1, 1), "dhollander selection: could not determine an optimal threshold — the signal decay metric is "
                "constant over the 1 candidate voxels"),
    ((6, 2, 1), "dhollander selection: 20% of 2 refined CSF voxels rounds to zero — raise the percentage"),
])
def test_a_field_too_small_for_the_selection_is_said_in_one_line(tmp_path, grid, failure):
    """With the options relaxed as the example suggests, the selection still
    finds too few voxels: the line says so, with the field's size, the
    voxels in the mask and the selection's own count."""
    write_series(tmp_path, AFFINES["oblique"], shells=(1000.0,), grid=grid)
    line, stdout = refusal_of("single_shell", tmp_path, "--mask", tmp_path / "mask.nii.gz", "--erode", "0",
                              "--sfwm-pct", "5", "--gm-pct", "10", "--csf-pct", "20", previous=grid[0] == 3)
    n = int(np.prod(grid))
    assert line == (f"response estimation failed: the selection found too few voxels for this field of view "
                    f"({' x '.join(map(str, grid))} voxels, {n} in the mask), even with its options relaxed "
                    f"(--erode 0, --sfwm-pct 5, --gm-pct 10, --csf-pct 20): {failure}. Responses from so few voxels "
                    "would mean little; run it on a larger field of view, such as a whole brain.")
    assert "QC:" in stdout  # found only once the selection ran


@pytest.mark.parametrize("b", [1.0e3, 1.0e303], ids=["b=1000", "b=1e303"])
def test_the_direction_check_does_not_depend_on_the_b_values_size(b):
    """Directions that determine a tensor do so at any b-value, and a cone
    of them at none: the check's rank is taken in units of the largest
    b-value, where the b=0 column is not lost in rounding."""
    check = checks_of("multi_shell")["check_tensor_directions"]
    spread = np.vstack([np.zeros((2, 3)), unit_directions(30, 4)])
    assert check(np.r_[0.0, 0.0, np.full(30, b)], spread, "dwi.bvec", "the series") is None
    azimuth = np.linspace(0.0, 2.0 * np.pi, 30, endpoint=False)
    cone = np.column_stack([np.sin(0.5) * np.cos(azimuth), np.sin(0.5) * np.sin(azimuth), np.full(30, np.cos(0.5))])
    with pytest.raises(SystemExit, match="do not determine a diffusion tensor"):
        check(np.r_[0.0, 0.0, np.full(30, b)], np.vstack([np.zeros((2, 3)), cone]), "dwi.bvec", "the series")


# A series with no signal in the mask: (id, edit of the image, the mask's
# voxels, what the line says they hold)
NO_SIGNAL = [
    ("all zero", lambda data: data * 0.0, None, "b=0 value of its 96 voxels"),
    ("all NaN", lambda data: data * np.nan, None, "b=0 value of its 96 voxels"),
    ("negative", lambda data: -data, None, "b=0 value of its 96 voxels"),
    ("b=0 volumes zero", lambda data: np.concatenate([data[..., :3] * 0.0, data[..., 3:]], axis=3), None,
     "b=0 value of its 96 voxels"),
    ("zero in the mask alone", lambda data: np.where(np.arange(GRID[0])[:, None, None, None] < 2, 0.0, data),
     np.s_[:2], "b=0 value of its 32 voxels"),
]


@pytest.mark.parametrize("name", BOTH)
@pytest.mark.parametrize("edit, voxels, said", [pytest.param(edit, voxels, said, id=case)
                                                for case, edit, voxels, said in NO_SIGNAL])
def test_a_series_with_no_signal_in_the_mask_is_refused_before_any_fit(tmp_path, name, edit, voxels, said):
    """The fits would write maps of NaN or zero without a word."""
    series(tmp_path, name)
    edit_volumes(tmp_path, image=lambda data: edit(data.astype(np.float32)).astype(np.float32))
    mask = np.zeros(GRID, np.uint8)
    mask[voxels if voxels is not None else np.s_[:]] = 1
    nib.save(nib.Nifti1Image(mask, nib.load(tmp_path / "dwi.nii.gz").affine), tmp_path / "brain.nii.gz")
    line, stdout = refusal_of(name, tmp_path, "--mask", tmp_path / "brain.nii.gz")
    assert line == (f"{tmp_path / 'dwi.nii.gz'}: no signal in the mask: every {said} is zero, negative or not a "
                    "number; check that the mask and the series belong together")
    assert "fitting" not in stdout and "qc_assess" not in stdout


def test_one_voxel_of_signal_in_the_mask_passes_the_check():
    check = checks_of("single_shell")["check_signal"]
    data = np.zeros((3, 3, 3, 4), np.float32)
    data[2, 2, 2, 1] = 1e-30
    mask = np.ones((3, 3, 3), bool)
    assert check(data, np.array([0.0, 0.0, 1000.0, 1000.0]), mask, "dwi.nii.gz") is None
    with pytest.raises(SystemExit, match="every b=0 value of its 26 voxels"):
        mask[2, 2, 2] = False
        check(data, np.array([0.0, 0.0, 1000.0, 1000.0]), mask, "dwi.nii.gz")
    # Without a b=0 volume every volume counts.
    data[2, 2, 2, 1], data[2, 2, 2, 3], mask[2, 2, 2] = 0.0, 1.0, True
    assert check(data, np.full(4, 1000.0), mask, "dwi.nii.gz") is None


@pytest.mark.parametrize("name", BOTH)
def test_an_empty_output_path_is_refused(tmp_path, name):
    """"" would be the working folder: a previous run's outputs there, or
    the user's own files, stay as they are."""
    series(tmp_path, name)
    for entry in PREVIOUS[name]:
        (tmp_path / entry).write_bytes(f"the user's {entry}".encode())
    before = tree(tmp_path)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, str(ROOT / "examples" / f"{name}.py"), "dwi.nii.gz", "dwi.bval", "dwi.bvec",
                           "", "--mask", "mask.nii.gz"], capture_output=True, text=True, env=env, cwd=tmp_path)
    assert done.returncode == 1
    assert done.stderr.splitlines() == ['the output folder is "", an empty path; name a folder, such as out/ (or . '
                                        'for the working folder)']
    assert tree(tmp_path) == before


# What each argument of --help must name: the file or value and its unit.
HELP = {
    "single_shell": {"dwi": "4-D NIfTI image", "bvals": "s/mm^2", "bvecs": "gradient vector", "out": "output folder",
                     "--mask MASK": "NIfTI image on the series' grid", "--shell B": "s/mm^2",
                     "--threads N": "worker threads", "--erode PASSES": "erosion passes", "--fa FA": "FA threshold",
                     "--sfwm-pct PERCENT": "percent", "--gm-pct PERCENT": "percent", "--csf-pct PERCENT": "percent",
                     "-h, --help": "show this help"},
    "multi_shell": {"dwi": "4-D NIfTI image", "bvals": "s/mm^2", "bvecs": "gradient vector", "out": "output folder",
                    "--mask MASK": "NIfTI image on the series' grid", "--big-delta SECONDS": "in seconds",
                    "--small-delta SECONDS": "in seconds", "--threads N": "worker threads",
                    "-h, --help": "show this help"},
}


@pytest.mark.parametrize("name", BOTH)
def test_help_gives_the_whole_description_and_a_line_for_every_argument(name):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), COLUMNS="250")
    done = subprocess.run([sys.executable, str(ROOT / "examples" / f"{name}.py"), "--help"], capture_output=True,
                          text=True, env=env)
    assert done.returncode == 0 and done.stderr == ""
    doc = example(name)["__doc__"]
    for paragraph in doc.strip().split("\n\n"):
        if not paragraph.startswith("    "):  # the lines of usage: argparse prints its own
            assert paragraph in done.stdout, paragraph
    described = {}
    for line in done.stdout.splitlines():
        found = re.fullmatch(r"  (\S.*?)  +(\S.*)", line)
        if found:
            described[found[1]] = found[2]
    assert described.keys() == HELP[name].keys()
    for argument, said in HELP[name].items():
        assert said in described[argument], (argument, described[argument])
