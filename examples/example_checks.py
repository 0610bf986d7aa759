"""The checks and small helpers that both examples share: reading the
command line, each numeric option checked as it is read; reading a DWI
series in NIfTI with FSL bvals/bvecs and its mask (on the series' grid),
each checked before any work; reading the gradient vectors and grouping the
volumes into shells as the fits do; checking that the directions determine
a diffusion tensor and that every output can be put in its place; calling
the package; writing the outputs so that they replace what stood at their
names all together or not at all; and ending the run in one line on a
mistake.

single_shell.py and multi_shell.py import it from this folder (a script's
own folder is where Python looks first), and it imports
example_interrupts.py and example_runs.py from there; copy all three along
with either example.
"""

import argparse
import contextlib
import errno
import itertools
import math
import os
import shutil
import sys
import warnings
from pathlib import Path

import nibabel as nib
import numpy as np

import _orvane
from example_interrupts import RunState, in_worker, signals_deferred
from example_runs import (KILLED_MOVE, Held, clear_run_folder, forget_moves, hold_run_folder, let_go,
                          lock_output_folder, note_moves, park, remove_stale_temporaries, run_folder)

# b-values at or below this are b=0 volumes; the others fall into shells whose
# running mean lies within the tolerance, as ss3t_fit and estimate_responses
# group them (both functions' defaults).
B0_THRESHOLD = 50.0  # s/mm^2
SHELL_TOLERANCE = 50.0  # s/mm^2

# A path the run prints may hold a name that is not UTF-8 (Python gives its
# bytes as surrogates): stdout shows them escaped, as stderr does, rather
# than failing on them in a locale whose stdout is strict.
with contextlib.suppress(AttributeError, ValueError):  # no stdout (closed at the start), or not a text stream
    sys.stdout.reconfigure(errors="backslashreplace")


def fsl_bvecs_to_world(bvecs_fsl, affine):
    """FSL bvecs (3, N) -> (N, 3) float64 directions in world RAS+ axes.

    FSL gives directions on the image axes, with x negated when the affine's
    determinant is positive; undo that flip, then rotate by the affine's unit
    columns. The fits keep directions in the frame they are given, and the
    exports write their SH and fixels as world (RAS+) data, so pass world
    directions everywhere."""
    image_axis = np.array(bvecs_fsl, dtype=np.float64).T.copy()
    if np.linalg.det(affine[:3, :3]) > 0:
        image_axis[:, 0] *= -1.0
    rotation = _orvane.affine_rotation(affine)
    with np.errstate(over="ignore", invalid="ignore"):  # a vector near the largest double: refused by its b·|g|^2
        return np.ascontiguousarray(image_axis @ rotation.T)


def fail(message):
    """Ends the run with one line on stderr and exit status 1, no traceback:
    how every refusal of a mistake in the input or the output folder ends."""
    raise SystemExit(str(message).replace("\n", " "))


def shape_text(shape):
    return " x ".join(str(n) for n in shape)


def bvalue_text(b):
    """A b-value as the messages print it: about 6 significant digits, so
    that a b-value of 1e300 takes a few characters, not 300 digits."""
    return f"{b:g}"


def range_text(low, high):
    """"low to high", or the one value, each with about 6 digits."""
    return bvalue_text(low) if bvalue_text(low) == bvalue_text(high) else f"{bvalue_text(low)} to {bvalue_text(high)}"


class OptionParser(argparse.ArgumentParser):
    """The examples' command line: a mistake in it (an unknown option, one
    without its value) ends the run in one line with exit status 1, as every
    other refusal does; argparse's own would print its usage too and exit
    with status 2. --help prints `doc`, the script's docstring, whole but
    for its lines of usage (argparse prints its own), in its paragraphs."""

    def __init__(self, doc):
        paragraphs = [part for part in doc.strip().split("\n\n") if not part.startswith("    ")]
        # Room for the longest option with its value ("--small-delta
        # SECONDS") before its help, so that each takes one line.
        super().__init__(description="\n\n".join(paragraphs), formatter_class=lambda prog: (
            argparse.RawDescriptionHelpFormatter(prog, max_help_position=26)))

    def error(self, message):
        fail(f"{message} (see {self.prog} --help)")


def number_option(option, low, high=None, *, whole=False, low_open=False, high_open=False, meaning=""):
    """A `type` for argparse: the text given to `option` as a number (an int
    when `whole`) within `low` and `high` (ends excluded where `*_open`;
    `high` None: any finite number), else a refusal in one line naming the
    option, its value and what it may be. A NaN, an infinity or a number too
    large for the package's arguments never passes, so none reaches a
    fit."""
    if whole:
        allowed = f"a whole number from {low} to {high}"
    else:
        allowed = (f"{'a finite number' if high is None else 'a number'} {'above' if low_open else 'at least'} "
                   f"{low:g}" + ("" if high is None else f" and {'below' if high_open else 'at most'} {high:g}"))
    allowed += f" ({meaning})" if meaning else ""

    def convert(text):
        try:
            value = int(text) if whole else float(text)
        except ValueError:
            value = None
        # A whole number of any size compares exactly (math.isfinite would
        # take it to a float first, and overflow); NaN fails every comparison.
        inside = value is not None and (whole or math.isfinite(value)) and (
            value > low if low_open else value >= low) and (high is None or (value < high if high_open else
                                                                              value <= high))
        if not inside:
            fail(f"{option} {text}: must be {allowed}")
        return value

    return convert


def add_input_arguments(parser):
    """The arguments both examples take first: the series, its b-values and
    vectors, the output folder, and --mask."""
    parser.add_argument("dwi", help="the DWI series: a 4-D NIfTI image (.nii or .nii.gz), a volume per b-value")
    parser.add_argument("bvals", help="FSL bvals file: a b-value per volume, in s/mm^2")
    parser.add_argument("bvecs", help="FSL bvecs file: a gradient vector per volume, 3 rows of N (or N rows of 3)")
    parser.add_argument("out", help="the output folder, made if missing; a rerun replaces the outputs it holds")
    parser.add_argument("--mask", metavar="MASK", help="brain mask: a NIfTI image on the series' grid, non-zero "
                        "inside (default: a b=0 mask, with a warning)")


# Worker threads: the package caps a pool at what the process may run at once;
# the bound only keeps a mistyped count from overflowing its argument.
MAX_THREADS = 65536


def add_threads_option(parser):
    """--threads N: the worker threads of every call of the package that
    takes them (n_threads), every core by default, as MRtrix commands take
    -nthreads. The results do not depend on it."""
    cores = os.cpu_count() or 1
    parser.add_argument("--threads", type=number_option("--threads", 1, MAX_THREADS, whole=True,
                                                        meaning="worker threads"),
                        default=cores, metavar="N", help=f"worker threads (default: every core, {cores} here)")


def existing_file(path, label):
    """`path` as a Path, once it is known to name a file; `label` names it in
    a refusal (the path, or the option that gave it)."""
    path = Path(path)
    if not path.exists():
        fail(f"{label}: no such file")
    if path.is_dir():
        fail(f"{label}: is a folder, not a file")
    return path


def read_image(path, label):
    """The image at `path` as nibabel opens it (header read, data not yet)."""
    existing = existing_file(path, label)
    try:
        return nib.load(existing)
    except Exception as error:  # nibabel raises several kinds for a file that is no image
        fail(f"{label}: cannot be read as an image ({error})")


def image_data(image, label, read):
    """`read(image)`, the image's data; a file cut short or damaged is refused."""
    try:
        return read(image)
    except Exception as error:
        fail(f"{label}: cannot be read as an image ({error})")


def read_table(path, label):
    """The numbers of a text file, as a 2-D float64 table."""
    existing = existing_file(path, label)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # an empty file: refused by its count
            return np.loadtxt(existing, dtype=np.float64, ndmin=2)
    except (ValueError, UnicodeDecodeError) as error:
        fail(f"{label}: not a table of numbers ({error})")


def read_bvec_file(bvec_path, n_volumes):
    """The bvec file as FSL lays it out, (3, N) float64. FSL writes three
    rows of N values; some tools write N rows of three (DIPY's small_64D.bvec
    is one). Reading one layout as the other scrambles the directions without
    any error, so take either, say which was read, and refuse anything else."""
    table = read_table(bvec_path, bvec_path)
    if table.shape == (3, n_volumes):
        layout = "3 rows x N columns (FSL)"
    elif table.shape == (n_volumes, 3):
        table = table.T
        layout = "N rows x 3 columns, transposed"
    else:
        fail(f"{bvec_path}: bvecs table is {table.shape[0]} x {table.shape[1]}; with {n_volumes} b-values it must "
             f"be 3 x {n_volumes} or {n_volumes} x 3")
    print(f"bvecs: read {bvec_path} as {layout}, N = {n_volumes}")
    return np.ascontiguousarray(table)


def load_series(dwi_path, bval_path, bvec_path):
    """The series, its affine, b-values and world directions, after checking
    that they fit together: a 4-D image, one finite b-value (not negative)
    and one vector per volume, finite wherever the volume is
    diffusion-weighted (a b=0 row may hold NaN, as DIPY's small_64D does)."""
    image = read_image(dwi_path, dwi_path)
    if len(image.shape) != 4:
        fail(f"{dwi_path}: a {len(image.shape)}-D image ({shape_text(image.shape)}); the series must be a 4-D image, "
             "one volume per b-value")
    n_volumes = image.shape[3]
    if n_volumes < 2:
        fail(f"{dwi_path}: holds {n_volumes} volume(s); the fits need b=0 volumes and diffusion-weighted volumes in at "
             "least 6 directions")
    bvals = read_table(bval_path, bval_path).reshape(-1)  # s/mm^2
    if len(bvals) != n_volumes:
        fail(f"{bval_path}: {len(bvals)} b-values, but {dwi_path} holds {n_volumes} volumes")
    wrong = np.flatnonzero(~(np.isfinite(bvals) & (bvals >= 0.0)))
    if wrong.size:
        fail(f"{bval_path}: the b-value of volume {wrong[0]} is {bvals[wrong[0]]:g}; b-values must be finite and not "
             "negative")
    table = read_bvec_file(bvec_path, n_volumes)
    wrong = np.flatnonzero((bvals > B0_THRESHOLD) & ~np.all(np.isfinite(table), axis=0))
    if wrong.size:
        fail(f"{bvec_path}: the vector of volume {wrong[0]} (b = {bvals[wrong[0]]:g} s/mm^2) is not finite")
    affine = np.asarray(image.affine, dtype=np.float64)  # 4x4 float64
    try:
        bvecs = fsl_bvecs_to_world(table, affine)
    except ValueError as error:  # an affine that cannot be a scanner's
        fail(f"{dwi_path}: {error}")
    read, _ = read_gradient_vectors(bvals, bvecs)
    wrong = np.flatnonzero(~np.isfinite(read))
    if wrong.size:
        i = wrong[0]
        fail(f"{bvec_path}: the vector of volume {i} is {vector_length(table[:, i]):g} long, and b·|g|^2 (b = "
             f"{bvals[i]:g} s/mm^2) is not finite; the fits read a vector g given with the b-value b as the b-value "
             "b·|g|^2 along g/|g|")
    data = image_data(image, dwi_path, lambda opened: opened.get_fdata(dtype=np.float32))  # (X, Y, Z, N)
    return data, affine, bvals, bvecs


# What two NIfTI headers of one grid can differ by: the float32 of the
# sform, or a qform's quaternion, rounds the affine by far less than these.
GRID_TRANSLATION_TOLERANCE = 1e-3  # mm
GRID_AXIS_TOLERANCE = 1e-5  # in each unit axis direction, and relative in each voxel size


def grid_differences(mask_affine, affine):
    """How the voxel-to-world affine of a mask differs from the series' by
    more than rounding, as phrases; empty when they are one grid."""
    mask_affine = np.asarray(mask_affine, dtype=np.float64)
    differences = []
    with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
        shift = float(np.linalg.norm(mask_affine[:3, 3] - affine[:3, 3]))
        if not shift <= GRID_TRANSLATION_TOLERANCE:
            differences.append(f"its voxel (0, 0, 0) lies {shift:.6g} mm from the series' voxel (0, 0, 0)")
        sizes, mask_sizes = np.linalg.norm(affine[:3, :3], axis=0), np.linalg.norm(mask_affine[:3, :3], axis=0)
        if not np.all(np.abs(mask_sizes - sizes) <= GRID_AXIS_TOLERANCE * sizes):
            differences.append(f"its voxels measure {shape_text(f'{size:.6g}' for size in mask_sizes)} mm, the "
                               f"series' {shape_text(f'{size:.6g}' for size in sizes)} mm")
        axes, mask_axes = affine[:3, :3] / sizes, mask_affine[:3, :3] / mask_sizes
        if not np.all(np.abs(mask_axes - axes) <= GRID_AXIS_TOLERANCE):
            angles = np.degrees(np.arccos(np.clip(np.sum(mask_axes * axes, axis=0), -1.0, 1.0)))
            turned = int(np.argmax(np.where(np.isnan(angles), np.inf, angles)))
            differences.append(f"its voxel axes point another way (axis {turned} turned by "
                               f"{angles[turned]:.6g} degrees)")
    return differences


def load_mask(mask_path, data, bvals, affine=None, series=None):
    """The brain mask from a file, of the series' spatial shape and selecting
    some voxel, or the fallback b=0 mask, with a warning that says how much
    of the field of view that fallback kept. With the series' `affine`, the
    mask must lie on its grid: a mask of the same shape on another grid
    would be laid on the series voxel for voxel, in the wrong place, without
    a word. `series` names the series' image in the refusal."""
    if mask_path is not None:
        label = f"--mask {mask_path}"
        image = read_image(mask_path, label)
        shape = tuple(image.shape)
        while len(shape) > 3 and shape[-1] == 1:  # MRtrix writes a volume of a series as X x Y x Z x 1
            shape = shape[:-1]
        if shape != data.shape[:3]:
            fail(f"{label}: shape {shape_text(image.shape)}, but the volumes of the series are "
                 f"{shape_text(data.shape[:3])}")
        differences = [] if affine is None else grid_differences(image.affine, affine)
        if differences:
            fail(f"{label}: not on the grid of {series or 'the series'}: {'; '.join(differences)}. Resample the "
                 "mask onto the series' grid (for example with MRtrix's mrtransform -template) or make it from "
                 "the series")
        mask = image_data(image, label, lambda opened: np.asarray(opened.dataobj)).reshape(shape) > 0  # (X, Y, Z)
        if not mask.any():
            fail(f"{label}: selects no voxel")
        return mask
    if not np.any(bvals <= B0_THRESHOLD):
        fail(f"--mask: not given, and the series has no b=0 volume (b <= {B0_THRESHOLD:g} s/mm^2) for the fallback "
             "mask; pass --mask mask.nii.gz")
    # Fallback: mean b=0 above 1 % of its maximum. Background noise above that
    # level passes (on a noisy acquisition the whole field of view does), and
    # everything downstream (the responses above all) then learns from
    # background voxels. No share of the field tells a brain from a brain with
    # background, so always say what was kept.
    mask = _orvane.b0_mask(data, bvals)
    kept = float(mask.mean()) if mask.size else 0.0
    print(f"warning: no --mask given; the fallback b=0 mask (mean b=0 signal above 1 % of its largest value) "
          f"keeps {kept:.1%} of the field of view ({int(mask.sum())} of {mask.size} voxels), background "
          "included wherever its noise passes that level, and results are computed over all of it. Pass a "
          "brain mask: --mask mask.nii.gz (for example from MRtrix's dwi2mask).", file=sys.stderr)
    if not mask.any():
        fail("--mask: not given, and the fallback b=0 mask selects no voxel (no b=0 signal above zero); pass "
             "--mask mask.nii.gz")
    return mask



def check_signal(data, bvals, mask, series):
    """Refuses a series with no signal in the mask: every b=0 value (every
    value, without a b=0 volume) zero, negative or NaN, in all its voxels.
    The fits would turn it into NaN or zero maps without a word. A volume
    at a time, so that no copy of the masked series is made."""
    b0 = np.flatnonzero(np.asarray(bvals) <= B0_THRESHOLD) if bvals is not None else np.empty(0, int)
    for volume in b0 if b0.size else range(data.shape[3]):
        if np.any(data[..., volume][mask] > 0):
            return
    which = "b=0 value" if b0.size else "value"
    fail(f"{series}: no signal in the mask: every {which} of its {int(mask.sum()):,} voxels is zero, negative or "
         "not a number; check that the mask and the series belong together")


def group_shells(bvals):
    """(b=0 volumes, [(mean b-value, volumes), ...] sorted by mean): each
    volume joins the first shell, in order of creation, whose running mean is
    within SHELL_TOLERANCE of its b-value, else starts a new one."""
    b0, shells = [], []
    # Python floats: a running sum past the largest double is inf, without
    # the warning that NumPy's scalars would print.
    for volume, b in enumerate(float(b) for b in bvals):
        if b <= B0_THRESHOLD:
            b0.append(volume)
            continue
        for shell in shells:
            if abs(shell[0] - b) <= SHELL_TOLERANCE:
                n = len(shell[1])
                shell[0] = (b + shell[0] * n) / (n + 1.0)
                shell[1].append(volume)
                break
        else:
            shells.append([float(b), [volume]])
    return b0, sorted((tuple(shell) for shell in shells), key=lambda shell: shell[0])


def shell_means_text(shells):
    return ", ".join(bvalue_text(mean) for mean, _ in shells)


# A squared length within this of 1 is a unit length that rounding left a few
# ulps off; the package then takes the vector as it stands.
UNIT_LENGTH_TOLERANCE = 8.0 * np.finfo(np.float64).eps
# Vectors whose b·|g|^2 is within this share of b are unit vectors written to
# a file's few decimals; the run names the others, which scale the b-value.
STATED_SCALING = 1e-3


def read_gradient_vectors(bvals, bvecs):
    """(b-values, directions), float64 (N,) and (N, 3), as the package reads
    the vector g given with the b-value b: the b-value b·|g|^2 along g/|g|.
    A vector whose squared length is 1 to within rounding is taken as it
    stands; a zero vector (or one whose squared length underflows) is b=0
    with the direction (0, 0, 0); a non-finite vector on a b=0 row (b at most
    B0_THRESHOLD) takes no part and is the zero vector. A vector too long for
    b·|g|^2 gives an infinite or NaN b-value, which the fits refuse, and so
    does load_series. The arithmetic is the package's, operation for
    operation, so the b-values are its bits."""
    b = np.asarray(bvals, dtype=np.float64)
    g = np.array(bvecs, dtype=np.float64).reshape(-1, 3)
    g[(b <= B0_THRESHOLD) & ~np.all(np.isfinite(g), axis=1)] = 0.0
    with np.errstate(over="ignore", invalid="ignore", divide="ignore", under="ignore"):
        squared = (g[:, 0] * g[:, 0] + g[:, 1] * g[:, 1]) + g[:, 2] * g[:, 2]
        unit = np.abs(squared - 1.0) <= UNIT_LENGTH_TOLERANCE
        zero = squared == 0.0
        read = np.where(unit, b, np.where(zero, np.where(np.isnan(b), b, 0.0), b * squared))
        directions = np.where(unit[:, None], g, np.where(zero[:, None], 0.0, g / np.sqrt(squared)[:, None]))
    return read, directions


def vector_length(g):
    """|g| of a finite vector, without overflow on the way (inf only where
    |g| itself is beyond the largest double)."""
    largest = float(np.max(np.abs(g)))
    with np.errstate(over="ignore"):
        return 0.0 if largest == 0.0 else largest * float(np.sqrt(np.sum((np.asarray(g) / largest) ** 2)))


def read_as_b0_volumes(bvals, read):
    """The volumes given a b-value above B0_THRESHOLD whose b·|g|^2 (`read`,
    the b-values of read_gradient_vectors) is not (a zero or short gradient
    vector): the fits read them as b=0 volumes."""
    return (np.asarray(bvals) > B0_THRESHOLD) & ~(read > B0_THRESHOLD)


def read_as_b0_words(bvecs, volumes):
    """What the `volumes` of read_as_b0_volumes hold, for a message."""
    if np.all(np.asarray(bvecs)[volumes] == 0.0):
        return "a zero gradient vector"
    return f"a zero or short gradient vector (b·|g|^2 at most {B0_THRESHOLD:g} s/mm^2)"


def grouping_bvals(bvals, bvecs, bvec_path):
    """The b-values the fits group the volumes by, b·|g|^2: a volume with a
    zero or short vector counts as b=0 whatever its b-value, and a vector
    not of unit length scales its b-value; the run says what it read."""
    read, _ = read_gradient_vectors(bvals, bvecs)
    as_b0 = read_as_b0_volumes(bvals, read)
    if as_b0.any():
        print(f"{bvec_path}: {int(as_b0.sum())} volume(s) with b > {B0_THRESHOLD:g} s/mm^2 have "
              f"{read_as_b0_words(bvecs, as_b0)}; the fits read them as b=0 volumes")
    scaled = (bvals > B0_THRESHOLD) & ~as_b0 & ~(np.abs(read - bvals) <= STATED_SCALING * bvals)
    if scaled.any():
        lengths = [vector_length(g) for g in bvecs[scaled]]
        print(f"{bvec_path}: {int(scaled.sum())} volume(s) have a gradient vector not of unit length (|g| = "
              f"{range_text(min(lengths), max(lengths))}); the fits read each vector g given with the b-value b as "
              f"the b-value b·|g|^2 along g/|g|, so these volumes are read at b = "
              f"{range_text(read[scaled].min(), read[scaled].max())} s/mm^2 (given as b = "
              f"{range_text(bvals[scaled].min(), bvals[scaled].max())})")
    return read


def check_tensor_directions(bvals, bvecs, label, volumes_text):
    """Refuses volumes whose directions cannot determine a diffusion tensor,
    by the package's own rule: the tensor fit (behind the response selection
    and the RTAP/RTPP axes) has 7 unknowns, which need a b=0 or a second
    shell besides 6 directions that neither repeat nor lie on one plane or
    cone through the origin. Its design, taken on the volumes as the fits
    read them (b·|g|^2 along g/|g|, b=0 at most B0_THRESHOLD), must have a
    smallest singular value of at least 1e-3 of its largest: a table that
    misses by rounding alone (a cone written to 6 decimals) passes a rank
    test, and its tensors mean nothing all the same. `label` names the option
    or file that chose the volumes, `volumes_text` the volumes ("the shell at
    b = 1000 s/mm^2")."""
    least_ratio = 1e-3
    read, directions = read_gradient_vectors(bvals, bvecs)  # finite: load_series refused the others
    weighted = read > B0_THRESHOLD
    g = np.where(weighted[:, None], directions, 0.0)
    # In units of the largest b-value, so that the judgement does not depend
    # on the b-values' size: at b = 1e303 the b=0 column would be lost in
    # rounding beside the others.
    b = np.where(weighted, read, 0.0)
    b = b / b.max() if weighted.any() else b
    terms = ((0, 0, 1.0), (1, 1, 1.0), (2, 2, 1.0), (0, 1, 2.0), (0, 2, 2.0), (1, 2, 2.0))
    design = np.column_stack([np.ones(len(b))] + [factor * b * (g[:, i] * g[:, j]) for i, j, factor in terms])
    singular = np.linalg.svd(design, compute_uv=False) if len(b) >= 7 else np.zeros(1)
    ratio = singular[-1] / singular[0] if singular[0] > 0.0 else 0.0
    if ratio >= least_ratio:
        return
    as_b0 = read_as_b0_volumes(bvals, read)
    n, zero = int(weighted.sum()), int(as_b0.sum())
    zero_text = f" ({zero} more have {read_as_b0_words(bvecs, as_b0)}, which the fits read as b=0)" if zero else ""
    if n < 6:
        fail(f"{label}: {volumes_text} has {n} volume(s) with a gradient direction{zero_text}; the tensor fit needs "
             "at least 6 directions")
    fail(f"{label}: the {n} gradient directions of {volumes_text} do not determine a diffusion tensor (they repeat, "
         f"lie on one plane or cone through the origin, or share one b-value without a b=0 volume: the smallest "
         f"singular value of the tensor design is {ratio:.3g} of the largest, below {least_ratio:g}){zero_text}")


def check_outputs(out, files, folders, inputs):
    """Refuses, before anything is written, an output the run could not put
    in place, so that a run never stops half-way through replacing what
    stands in `out`: an empty path (the text given: Path("") is the working
    folder), `out` where no folder can be made, a folder where one of
    `files` goes, at a folder of `folders` anything but what the judge given
    for it accepts, and an input of the run at an output's path. A file or a
    symbolic link where a file goes is replaced (the link itself, never what
    it leads to), as the exports replace them. Then takes the lock on `out`
    (making it, when it is new), refusing it while another run writes
    there, and removes what killed runs left in it (see example_runs.py):
    a second run is refused here, before it computes anything."""
    if str(out) == "":  # Path("") would be the working folder
        fail('the output folder is "", an empty path; name a folder, such as out/ (or . for the working folder)')
    out = Path(out)
    existing = out
    while not os.path.lexists(existing) and existing != existing.parent:
        existing = existing.parent
    if not existing.is_dir():
        where = "is not a folder" if existing == out else f"cannot be made: {existing} is not a folder"
        fail(f"{out}: {where}; choose another output folder")
    if not os.access(existing, os.W_OK | os.X_OK):
        fail(f"{existing}: not writable; choose another output folder")
    if existing == out:  # else a new folder: nothing in it to replace
        try:
            check_replaced(out, files, folders, inputs)
        except OSError as error:  # a path past the system's limit (PATH_MAX), say
            fail(f"{error.filename or out}: cannot be checked ({error.strerror or error}); choose another output "
                 "folder")
    lock_output_folder(out)
    remove_stale_temporaries(out, files)


def mask_and_outputs(args, data, bvals, affine, files, folders):
    """The brain mask (load_mask, check_signal) and the outputs' places
    (check_outputs), in the order that keeps a refusal to one line: a mask
    given is checked first, as every input is; the fallback mask, and its
    warning, only once the output folder is locked, so that a run refused
    there says nothing of a mask it never uses."""
    inputs = (args.dwi, args.bvals, args.bvecs, args.mask)
    if args.mask is None:
        check_outputs(args.out, files, folders, inputs)
    mask = load_mask(args.mask, data, bvals, affine, args.dwi)
    check_signal(data, bvals, mask, args.dwi)
    if args.mask is not None:
        check_outputs(args.out, files, folders, inputs)
    return mask


def check_replaced(out, files, folders, inputs):
    """The checks of check_outputs on what stands in an existing `out`."""
    for name in files:
        path = out / name
        if path.is_symlink():
            continue
        if path.is_dir():
            fail(f"{path}: is a folder, and the run writes a file there; remove it yourself or choose another output "
                 "folder")
        if path.exists() and any(given is not None and os.path.exists(given) and os.path.samefile(path, given)
                                 for given in inputs):
            fail(f"{path}: is an input of this run, and the run writes an output there; choose another output folder")
    for name, foreign in folders.items():
        path = out / name
        if path.is_symlink() or (os.path.lexists(path) and not path.is_dir()):
            kind = "a symbolic link" if path.is_symlink() else "a file"
            fail(f"{path}: is {kind}, and the run writes a folder there; remove it yourself or choose another output "
                 "folder")
        reason = foreign(path) if path.is_dir() else None
        if reason is not None:
            fail(f"{path}: not a folder that the run may replace ({reason}); remove it yourself or choose another "
                 "output folder")


def call(function, *args, **kwargs):
    """A call of the package, in a worker thread; its refusal (a ValueError)
    ends the run in one line naming the function."""
    name = getattr(function, "__name__", str(function))
    try:
        return in_worker(name, function, *args, **kwargs)
    except ValueError as error:
        fail(f"{name}: {error}")


# --- Writing the outputs ----------------------------------------------------
# A run writes everything into a hidden folder of its own in the output
# folder, named after the example, its process and its host, and moves the
# outputs into place from there, holding the output folder's lock (see
# example_runs.py, which also clears what killed runs left).


def temporary_beside(path):
    """A new hidden name beside `path` that keeps its ending, from which the
    exports and nibabel take the format: `.wmfod.tmp-PID-N.mif.gz` beside
    `wmfod.mif.gz`."""
    stem, dot, ending = path.name.partition(".")
    for n in itertools.count():
        temporary = path.with_name(f".{stem}.tmp-{os.getpid()}-{n}{dot}{ending}")
        if not os.path.lexists(temporary):
            return temporary


def exporting(function, *args, **kwargs):
    """A writer that calls the export `function` on the path it is given;
    its refusal or failure (a ValueError) names the function."""
    def write(path):
        try:
            function(path, *args, **kwargs)
        except ValueError as error:
            raise ValueError(f"{getattr(function, '__name__', function)}: {error}") from None
    return write


def link_previous(folder, staged):
    """A copy of the previous `folder` at `staged`, made of hard links (of
    copies where a link cannot be made), for the export that replaces it:
    the export judges what it replaces, headers included, and now judges
    that copy, while the folder itself stays as it is until the moves."""
    if not folder.is_dir() or folder.is_symlink():
        return
    staged.mkdir()
    for entry in os.scandir(folder):
        try:
            os.link(entry.path, staged / entry.name, follow_symlinks=False)
        except OSError:
            shutil.copy2(entry.path, staged / entry.name, follow_symlinks=False)


def move_aside(folder, aside):
    """Moves the previous `folder` to `aside`, in the run's folder: in one
    rename, or, where the file system cannot rename that folder (EXDEV: a
    folder of an overlay mount's lower layer, as a container's image holds
    it, where the overlay does not redirect folders), entry by entry. Then
    `aside` is made whole first, under another name, of hard links to the
    entries (copies where a link cannot be made), and takes its name only
    once whole; `folder` is emptied (its index last) and removed. A failure
    there puts `folder` back together from `aside`, which goes again, and
    raises; should even that fail, `folder`'s remains go and `aside` stays,
    whole, for the caller to park. So whatever happens the previous folder
    stands whole at one of the two names (a run killed while it empties
    `folder` has parked `aside` first: the next run names it)."""
    try:
        os.rename(folder, aside)
        return
    except OSError as error:
        if error.errno != errno.EXDEV:
            raise
    copying = aside.with_name(f"{aside.name}.copying")
    try:
        link_previous(folder, copying)
        os.rename(copying, aside)  # a folder the run made: renamed on every file system
    except OSError:
        shutil.rmtree(copying, ignore_errors=True)
        raise
    try:
        for entry in sorted(os.scandir(folder), key=lambda entry: (entry.name.startswith("index."), entry.name)):
            os.unlink(entry.path)
        os.rmdir(folder)
    except OSError:
        try:
            put_back(aside, folder)
        except OSError:
            shutil.rmtree(folder, ignore_errors=True)  # what stays of it is in `aside` too
        else:
            shutil.rmtree(aside, ignore_errors=True)
        raise


def put_back(aside, folder):
    """Makes `folder`, emptied in part, whole again from `aside`, the whole
    copy move_aside made of it."""
    with contextlib.suppress(FileExistsError):
        os.mkdir(folder)
    for entry in os.scandir(aside):
        if not os.path.lexists(os.path.join(folder, entry.name)):
            try:
                os.link(entry.path, os.path.join(folder, entry.name), follow_symlinks=False)
            except OSError:
                shutil.copy2(entry.path, os.path.join(folder, entry.name), follow_symlinks=False)


def remove_run_folder(stage):
    """Removes the run's folder. Errors are not raised: the run is ending
    anyway, and a later run removes what is left."""
    shutil.rmtree(stage, ignore_errors=True)


def writing_stopped(out, made, previous, left):
    """What `out` holds once a run stopped while writing has cleared its own
    folder, `left` what stays of it, and let go of the lock: `made` the
    folders made for the outputs, `previous` the outputs that stood there."""
    if not left:
        return (f"{made_text(made)}, made for the outputs, {'were' if len(made) > 1 else 'was'} removed again; "
                "nothing was written" if made and not os.path.lexists(made[0])
                else f"nothing in {out} was replaced; its previous outputs stand whole" if previous
                else f"nothing was written into {out}")
    stays = (f"{', '.join(path.name for path in left)}, left in place of the run's own folder while a write of its "
             f"was still under way; the next run into {out} removes it")
    return (f"nothing in {out} was replaced; its previous outputs stand whole, beside {stays}" if previous
            else f"nothing was written into {out} but {stays}")


def made_text(made):
    """The folders `made` for the outputs (outermost first), innermost first:
    "out", "a/b/out and a/b"."""
    named = [str(folder) for folder in reversed(made)]
    return named[0] if len(named) == 1 else f"{', '.join(named[:-1])} and {named[-1]}"


def write_outputs(out, files, folder=None, program="single_shell"):
    """Writes a run's outputs into `out` so that a failure or an interrupt
    leaves either the previous output set whole or this run's whole, never a
    mix of two runs.

    `files` is a list of (name, write(temporary)), `folder` (name,
    write(path)), the fixel folder. The run holds the lock on `out` (taken
    by check_outputs, which made `out` when it was new) until the moves are
    done. Each is written complete in the run's hidden folder in `out` (see
    run_folder), the folder last, by its export, over a copy of the previous
    folder that the export judges as it would judge the folder itself. A
    failure or an interrupt up to then removes the run's folder (see
    example_runs.clear_run_folder) and the folders made for `out`, when
    empty, and ends the run in one line saying that nothing was replaced,
    or what stays. Only then are the outputs moved into place, with signals
    deferred, each move noted first (see example_runs.note_moves): the
    previous fixel folder into the run's folder, marked as parked until
    every output is in, and the new one in its place, then each file in one
    rename, which needs no space and replaces
    a file or a symbolic link itself (never what it leads to); an interrupt
    there takes effect once every output is in place. A failure among the
    moves names the outputs already replaced and those still from before;
    the previous fixel folder, should it not go back, stays parked in the
    run's folder, which no later run removes (see example_runs.park), and
    is named where it is."""
    out = Path(out)
    stage = run_folder(out, program)
    folder_name, write_folder = folder or (None, None)
    temporaries = {}  # output name -> its temporary, written or being written
    names = [name for name, _ in files] + ([folder_name] if folder else [])
    previous = {name for name in names if os.path.lexists(out / name)}
    writing, made = "", []

    def shown(text):
        """A message of a writer, with the paths of the run's folder given
        as the outputs' own."""
        pairs = [*((temporary, out / name) for name, temporary in temporaries.items()),
                 (stage / (folder_name or ""), out / (folder_name or ""))]
        for written, meant in pairs:
            # A message of the package shows a byte of a path that is not
            # UTF-8 as U+FFFD: its form of the path is replaced too.
            for form in {str(written), os.fsencode(written).decode("utf-8", "replace")}:
                text = text.replace(form, str(meant))
        return text

    RunState.step = "the writing of the outputs"
    try:
        with signals_deferred():
            lock_output_folder(out)  # taken already by check_outputs, which made a new folder
            made = list(Held.made)
            if os.path.lexists(stage):  # left by a killed run whose process id this one has now
                shutil.rmtree(stage)
            hold_run_folder(stage)
        for writing, write in files:
            temporaries[writing] = temporary_beside(stage / writing)
            in_worker(RunState.step, write, temporaries[writing])
        if folder:
            writing = folder_name
            link_previous(out / folder_name, stage / folder_name)
            in_worker(RunState.step, write_folder, stage / folder_name)
    except BaseException as error:
        with signals_deferred():  # the signal that stopped the writing, if one did, is acted on at its end
            left = clear_run_folder(stage)  # before letting go: no other run starts into out meanwhile
            let_go()  # its file, removed, leaves a new folder empty, which goes too
            RunState.outcome = writing_stopped(out, made, previous, left)
        if not isinstance(error, (OSError, ValueError)):
            raise
        text = shown(str(error)) if isinstance(error, ValueError) else (
            f"writing {out / writing}: {error.strerror or error}")
        fail(f"{text}; nothing in {out} was replaced")
    RunState.step = "the moves of the outputs into place, which were finished first"
    with signals_deferred():
        try:
            commit(out, stage, temporaries, folder_name)
        finally:
            let_go()
        RunState.outcome = f"{out} holds this run's outputs, whole"
    RunState.step = None


def commit(out, stage, temporaries, folder_name):
    """The moves of write_outputs, from the run's folder `stage` into `out`:
    the fixel folder, then each file, noted first (see
    example_runs.note_moves). The run's folder, holding the previous fixel
    folder, is removed at the end, that folder first."""
    replaced = []
    aside = stage / f"{folder_name}.previous"
    note_moves(stage, ([(folder_name, folder_name)] if folder_name else []) +
               [(name, temporary.name) for name, temporary in temporaries.items()])
    if folder_name:
        target = out / folder_name
        had = os.path.lexists(target)
        try:
            if had:
                # Marked parked first, until every output is in: should the
                # run be killed before, no later run removes this one.
                park(stage, aside, out, folder_name, KILLED_MOVE)
                move_aside(target, aside)
            try:
                os.rename(stage / folder_name, target)
            except OSError:
                if had:
                    os.rename(aside, target)
                raise
        except OSError as error:
            if had and os.path.lexists(aside):  # not put back: the one whole previous folder
                for name in temporaries:
                    temporaries[name].unlink(missing_ok=True)
                shutil.rmtree(stage / folder_name, ignore_errors=True)  # the new folder, which could not go in
                forget_moves(stage)  # this line says where everything is
                park(stage, aside, out, folder_name)
                fail(f"moving the outputs into {out}: {folder_name}: {error.strerror or error}; nothing else in {out} "
                     f"was replaced, and the previous {folder_name} folder could not be put back: it is at "
                     f"{aside}, where later runs leave it; move it back yourself")
            remove_run_folder(stage)
            fail(f"moving the outputs into {out}: {folder_name}: {error.strerror or error}; nothing in {out} was "
                 "replaced")
        replaced.append(folder_name)
    for name, temporary in temporaries.items():
        try:
            os.replace(temporary, out / name)
        except OSError as error:
            still = [other for other in temporaries if other not in replaced]
            remove_run_folder(stage)
            fail(f"moving the outputs into {out}: {name}: {error.strerror or error}; already replaced with this "
                 f"run's output: {', '.join(replaced)}; still from before: {', '.join(still)}; run again to replace "
                 "them all")
        replaced.append(name)
    try:
        if folder_name and os.path.lexists(aside):
            # First: a run killed while removing it leaves no part of it
            # marked as parked, but the note of its moves, all made.
            shutil.rmtree(aside)
        shutil.rmtree(stage)
    except OSError as error:
        print(f"warning: {out}: the outputs are in place, but the run's own folder {stage.name} (the previous "
              f"{folder_name or 'outputs'}) could not be removed ({error.strerror or error}); remove it yourself",
              file=sys.stderr)
