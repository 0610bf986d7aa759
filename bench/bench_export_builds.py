"""`ss3t_export` and `shore_export` in the forms that hold peaks (and the SH
image), this build against earlier build trees, DIPY's route and MRtrix3's
`sh2peaks`, in one run.

    ORVANE_BUILD_DIR=build/release python3 bench/bench_export_builds.py --before ../other/build/rel
        [--before ../third/build/rel] [--quick] [--repeat N] [--only ss3t|shore]
        [--data brain,block,fitted,fitted-block,phantom,isotropic] [--voxels all,fibre,gm,csf,noise]
        [--forms fixel,tul,pam5,fib.gz,nii.gz] [--threads 1,8] [--inputs DIR] [--peers dipy,sh2peaks | --no-peer]

Inputs, made once by a child and saved (with --inputs in DIR/<kind>, and
reused by later runs naming DIR; made by this build, though no peak finder
takes part in making them):
- "brain": the 96 x 96 x 60 ellipsoid of bench_exports.py (about 160k mask
  voxels): its WM FODs (lmax 8, one or two fibres per voxel) for SS3T, and
  SHORE coefficients (radial order 6, zeta 700) fitted by this build's
  `shore_fit` to 512 noiseless one- and two-fibre signals, tiled over the
  mask.
- "block": a 16 x 16 x 16 block (4,096 voxels) of the same kinds, every voxel
  in the mask.
- "fitted": WM FODs (with GM, CSF and the responses) fitted by this build's
  own chain, `dti_fit_restore` -> `estimate_responses` -> `ss3t_fit` ->
  `mtnormalise`, on the whole-brain phantom of example_single_shell_brain.py
  (96 x 96 x 60, 2 mm, noisy single-shell data; fitted_fods.py). Real data
  are closer to these than to the synthetic lobes above, which give the peak
  finder an easy time: when this was written, 1.58 fixels a mask voxel and
  16 % of voxels with three or more, against 1.30 and none. SS3T only; a
  few minutes to make.
- "fitted-block": a 16 x 16 x 16 block of "fitted" wholly in its mask, cut
  from it when both are asked for.
- "phantom": a fitted multi-shell phantom with GM and CSF (64 x 64 x 30,
  every voxel in the mask, each labelled fibre, GM, CSF or noise), for both
  exports: SHORE coefficients fitted by `shore_fit` with its defaults, SS3T
  inputs by the single-shell chain on its b = 3000 shell (export_phantoms.py
  says how it is made). With --voxels (default all of them) each export is
  also timed on the voxels of one kind alone (the mask cut to them), rows
  "phantom/fibre", "phantom/gm", "phantom/csf", "phantom/noise"; the peers
  run on the whole phantom only.
- "isotropic": a 32^3 block of near-isotropic WM FODs (l0 0.28, degrees 2
  to 6 drawn from N(0, (0.01-0.06 x 0.28)^2)), where nearly every vertex
  may start a climb: SS3T only. Its fixel folder against its SH image (the
  .nii.gz row) is the figure to watch.
The default is "brain,block". The fixels per mask voxel of each SS3T input,
as each build's fixel folder holds them, are printed with the table.

Every export runs in a fresh child process that loads the saved input, so
its peak memory (the child's maximum resident set) is its own and the module
is the one of its build tree. Per row, the builds (and the peers) run
interleaved, which goes first alternating between repeats; the figure shown
is the median over the repeats (the best in parentheses), with the median of
the per-repeat ratios this build / before. `shore_export` runs at each of
--threads (its n_threads option); `ss3t_export`, which has no thread
option, runs on the calling thread: its 1- and 8-core rows measure the
same thing, twice (the child is still held to that many cores, so a build
whose export did take cores would show it). Both run with their defaults
(`shore_export`: peaks, anisotropic power and microstructure maps, each
written where the format holds it).

The peers (--peers names which; --no-peer leaves both out) start from the
same SH series: the WM FODs, and for SHORE the tournier07 series of the
SHORE ODF (`shore_odf_sh` of this build, made with the inputs and not
timed; no peer computes microstructure maps). Each runs single-threaded in
a fresh child, once per export, data kind and repeat, interleaved with the
builds of its row; that timing serves every thread row.
- DIPY, beside the .pam5 rows: `sh_to_sf` on its default sphere,
  `peak_directions` per voxel (relative 0.5, 25 degrees, 5 peaks) and
  `save_pam`. ours/DIPY is the ratio of the medians.
- `sh2peaks -quiet -force -nthreads 1 -num 5 sh.nii peaks.nii`, beside the
  fixel-folder rows: the command writes a peaks image (directions scaled by
  amplitude, as NIfTI), and of our forms the fixel folder is nearest it
  (directions and amplitudes as NIfTI images; the SH image holds no peaks).
  Its input is the series written once as a NIfTI image into the input
  folder (not timed); where the mask leaves voxels out, `-mask` with the mask
  written beside it, so that it too looks only at mask voxels. Its time is
  the command's wall time from its start to its exit, taken by a small
  interpreter that starts it and reads its peak memory (a child's maximum
  resident set starts from what the process that started it held), so its
  start-up and its image input and output are in it, where ours is timed
  around the call. The same command on a one-voxel image of the series is
  timed alongside; ours/sh2peaks is the median of the per-repeat ratios, in
  parentheses the same with the peer's time less that one-voxel median. Its
  CPU time / wall time is printed with the notes. The columns are left out,
  with a note, when `sh2peaks` is not on the PATH.

The load average of the machine is printed before and after the run.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import numpy as np  # noqa: E402

from bench_exports import LMAX, PAM_SIDE, SHAPE, make_inputs  # noqa: E402
from common import ROOT, earlier_build_tree, use_build_tree  # noqa: E402
from fitted_fods import FITTED_BLOCK_SIDE, cut_block, fit_brain, fixel_census, load_responses, save_responses  # noqa: E402,E501
from export_phantoms import (ISOTROPIC_SIDE, PHANTOM_SHAPE, VOXEL_KINDS, make_isotropic, make_phantom,  # noqa: E402
                             voxels_of)

RADIAL_ORDER, ZETA = 6, 700.0
SHORE_LMAX = 6
DISTINCT_SHORE_VOXELS = 512
FORMS = ("fixel", "tul", "pam5", "fib.gz", "nii.gz")
PEERS = ("dipy", "sh2peaks")
AFFINE = np.diag([2.0, 2.0, 2.0, 1.0])
SS3T_RESPONSES = [(np.array([[1.0, -0.5, 0.2, -0.1, 0.05]]), 8), (np.array([[0.7]]), 0), (np.array([[2.0]]), 0)]
FITTED = ("fitted", "fitted-block", "isotropic")  # the kinds with SS3T inputs only
PHANTOM = "phantom"  # the kind whose voxels have kinds


# --- inputs ----------------------------------------------------------------------------------------------------


def shore_fits(n, seed):
    """SHORE coefficients of n noiseless signals of one or two fibres along
    random axes (two in 40 %), with random fractions."""
    from dipy.core.gradients import gradient_table
    from dipy.sims.voxel import multi_tensor

    import _orvane

    rng = np.random.default_rng(seed)
    g = rng.normal(size=(90, 3))
    g /= np.linalg.norm(g, axis=1)[:, None]
    bvals = np.r_[0.0, 0.0, np.repeat([1000.0, 2000.0, 3000.0], 30)]
    bvecs = np.vstack([np.zeros((2, 3)), g])
    table = gradient_table(bvals, bvecs=bvecs, big_delta=0.03, small_delta=0.01, b0_threshold=50)
    evals = np.array([[0.0017, 0.0003, 0.0003], [0.0017, 0.0003, 0.0003]])
    signals = np.empty((n, len(bvals)), np.float32)
    for v in range(n):
        angles = [(rng.uniform(0, 180), rng.uniform(0, 360)), (rng.uniform(0, 180), rng.uniform(0, 360))]
        share = rng.uniform(45, 70) if rng.uniform() < 0.4 else 100.0
        signals[v], _ = multi_tensor(table, evals, S0=100.0, angles=angles, fractions=[share, 100.0 - share],
                                     snr=None)
    fit = _orvane.shore_fit(signals.reshape(n, 1, 1, -1), bvals, bvecs, np.ones((n, 1, 1), bool), big_delta=0.03,
                            small_delta=0.01, radial_order=RADIAL_ORDER, zeta=ZETA, regularization="l2")
    return np.asarray(fit["coefficients"], np.float32).reshape(n, -1)


def make(directory, kind):
    """The SS3T inputs of one data kind (and for the synthetic ones the SHORE
    coefficients, with the SH series the peer starts from); "made" marks
    them whole."""
    use_build_tree()
    import _orvane

    if kind == PHANTOM:
        make_phantom(directory, RADIAL_ORDER, ZETA, SHORE_LMAX)
        (directory / "made").touch()
        return
    if kind == "isotropic":
        make_isotropic(directory)
        (directory / "made").touch()
        return
    if kind in FITTED:
        if kind == "fitted":
            fit_brain(directory)
        else:
            whole = directory.parent / "fitted"
            if not (whole / "made").is_file():  # the whole brain is not among the inputs at hand
                whole = directory.parent / "fitted-whole"
                whole.mkdir(exist_ok=True)
                fit_brain(whole)
            cut_block(whole, directory)
        (directory / "made").touch()
        return
    if kind == "brain":
        make_inputs(directory)
    else:
        make_inputs(directory, shape=(PAM_SIDE,) * 3, ellipsoid=False, seed=1)
    mask = np.load(directory / "mask.npy")
    fits = shore_fits(DISTINCT_SHORE_VOXELS, seed=2)
    shore = np.zeros(mask.shape + (fits.shape[1],), np.float32)
    shore[mask] = fits[np.arange(int(mask.sum())) % DISTINCT_SHORE_VOXELS]
    np.save(directory / "shore.npy", shore)
    np.save(directory / "shore_sh.npy",
            np.asarray(_orvane.shore_odf_sh(shore, RADIAL_ORDER, ZETA, SHORE_LMAX, mask), np.float32))
    save_responses(directory, dict(zip(("wm", "gm", "csf"), SS3T_RESPONSES)))
    (directory / "made").touch()


def wm_lmax(data):
    """The lmax of the saved WM FODs, from their number of coefficients."""
    n = np.load(data / "wm.npy", mmap_mode="r").shape[-1]
    return next(lmax for lmax in range(0, 31, 2) if (lmax + 1) * (lmax + 2) // 2 == n)


def census_worker(data):
    """Prints the fixels a mask voxel, and the shares of mask voxels with
    three or more and with none, of the saved SS3T input as the module of
    ORVANE_BUILD_DIR exports it."""
    use_build_tree()
    print(" ".join(str(x) for x in fixel_census(data, wm_lmax(data), AFFINE)))


# --- children --------------------------------------------------------------------------------------------------


def target_of(scratch, form):
    """The output path and keyword arguments selecting a form."""
    if form == "fixel":
        return scratch / "fixels", {"format": "mrtrix-fixel-dir", "fixel_container": "nifti"}
    return scratch / f"out.{form}", {}


def data_of(inputs, kind):
    """The input folder of a row's data kind, and which of its voxels
    ("phantom/gm": the GM voxels of the phantom; else all)."""
    name, _, voxels = kind.partition("/")
    return inputs / name, voxels or "all"


def export_worker(function, data, scratch, form, threads, voxels="all"):
    """One export of the saved input with the module of ORVANE_BUILD_DIR,
    on the voxels of one kind; prints its wall time."""
    if function == "ss3t" and threads:
        # ss3t_export has no thread option and runs on the calling thread;
        # the child is held to that many cores all the same, so that a build
        # whose export took the process's cores shows it.
        os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:threads])
    use_build_tree()
    import _orvane

    mask = voxels_of(data, np.load(data / "mask.npy"), voxels)
    target, kwargs = target_of(scratch, form)
    kwargs["overwrite"] = True
    if function == "ss3t":
        wm, gm, csf = (np.load(data / f"{name}.npy") for name in ("wm", "gm", "csf"))
        responses = load_responses(data)
        lmax = wm_lmax(data)
        start = time.perf_counter()
        _orvane.ss3t_export(str(target), AFFINE, mask, wm, gm, csf, lmax, *responses, **kwargs)
    else:
        shore = np.load(data / "shore.npy")
        start = time.perf_counter()
        _orvane.shore_export(str(target), shore, AFFINE, RADIAL_ORDER, ZETA, mask, n_threads=threads, **kwargs)
    print(time.perf_counter() - start)


def dipy_worker(function, data, scratch):
    """DIPY's sampling, peak search and PAM5 writer on the same SH series;
    prints its wall time."""
    from dipy.data import default_sphere
    from dipy.direction.peaks import PeaksAndMetrics, peak_directions
    from dipy.io.peaks import save_pam
    from dipy.reconst.shm import sh_to_sf

    mask = np.load(data / "mask.npy")
    sh, lmax = peer_sh(function, data)
    start = time.perf_counter()
    sphere = default_sphere
    # Sampled at the masked voxels only, as a masked peak extraction does.
    odf = sh_to_sf(sh[mask], sphere, sh_order_max=lmax, basis_type="tournier07", legacy=False)
    shape = sh.shape[:3]
    npeaks = 5
    peak_dirs = np.zeros(shape + (npeaks, 3), dtype=np.float32)
    peak_values = np.zeros(shape + (npeaks,), dtype=np.float32)
    peak_indices = np.full(shape + (npeaks,), -1, dtype=np.int32)
    for row, index in enumerate(zip(*np.nonzero(mask))):
        directions, values, indices = peak_directions(odf[row], sphere, relative_peak_threshold=0.5,
                                                      min_separation_angle=25)
        k = min(len(values), npeaks)
        peak_dirs[index][:k] = directions[:k]
        peak_values[index][:k] = values[:k]
        peak_indices[index][:k] = indices[:k]
    pam = PeaksAndMetrics()
    pam.affine = AFFINE
    pam.peak_dirs = peak_dirs
    pam.peak_values = peak_values
    pam.peak_indices = peak_indices
    pam.shm_coeff = sh
    pam.sphere = sphere
    pam.B = None
    pam.total_weight = 0.5
    pam.ang_thr = 25.0
    pam.gfa = None
    pam.qa = None
    pam.odf = None
    save_pam(str(scratch / "peer.pam5"), pam)
    print(time.perf_counter() - start)


def peer_sh(function, data):
    """The SH series both peers start from, and its lmax: the WM FODs, or
    the tournier07 series of the SHORE ODF."""
    if function == "ss3t":
        return np.load(data / "wm.npy"), wm_lmax(data)
    return np.load(data / "shore_sh.npy"), SHORE_LMAX


def sh_images(function, data):
    """sh2peaks's inputs in the input folder: the SH image, one voxel of it,
    and the mask (None when it holds every voxel)."""
    mask = data / "sh2peaks_mask.nii"
    return data / f"sh2peaks_{function}.nii", data / f"sh2peaks_{function}_one.nii", (
        mask if not np.load(data / "mask.npy").all() else None)


def sh_image_worker(function, data):
    """Writes sh2peaks's inputs once, each under a passing name first so
    that a stopped run leaves none half written."""
    import nibabel as nib

    sh, _ = peer_sh(function, data)
    mask = np.load(data / "mask.npy")
    whole, one, mask_path = sh_images(function, data)
    first = tuple(int(i[0]) for i in np.nonzero(mask))
    sh = np.asarray(sh, np.float32)
    images = [(whole, sh), (one, np.ascontiguousarray(sh[first][None, None, None]))]
    if mask_path is not None:
        images.append((mask_path, mask.astype(np.uint8)))
    for path, volume in images:
        passing = path.with_name("writing-" + path.name)
        nib.save(nib.Nifti1Image(volume, AFFINE), str(passing))
        passing.rename(path)


def sh2peaks_argv(function, data, scratch, one=False):
    """The timed command: five peaks a voxel, one thread, inside the mask
    when it leaves voxels out (as our exports and DIPY's route look only
    there)."""
    whole, single, mask = sh_images(function, data)
    argv = [*SH2PEAKS, str(single if one else whole), str(scratch / "sh2peaks.nii")]
    if mask is not None and not one:
        argv[-2:-2] = ["-mask", str(mask)]
    return [sys.executable, "-S", "-c", COMMAND_TIMER, *argv]


# --- the run ---------------------------------------------------------------------------------------------------

SH2PEAKS = ("sh2peaks", "-quiet", "-force", "-nthreads", "1", "-num", "5")

# Starts a command and prints its wall time, peak memory (KiB) and CPU
# time. A child's maximum resident set starts from what the process that
# exec'd it held, so the command is started by this small interpreter (run
# with -S, nothing imported but os, sys and time) rather than by the bench,
# whose own size would otherwise be the figure's floor.
COMMAND_TIMER = """
import os, sys, time
start = time.perf_counter()
pid = os.fork()
if pid == 0:
    try:
        os.execvp(sys.argv[1], sys.argv[1:])
    finally:
        os._exit(127)
_, status, usage = os.wait4(pid, 0)
print(time.perf_counter() - start, usage.ru_maxrss, usage.ru_utime + usage.ru_stime)
sys.exit(os.waitstatus_to_exitcode(status))
"""


def timed(argv, env):
    """(seconds, peak MiB) of one child, its resources read as it ends."""
    child = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    out = child.stdout.read()
    err = child.stderr.read()
    _, status, usage = os.wait4(child.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError(f"{' '.join(argv)} failed: {err.decode(errors='replace')}")
    return float(out.decode().split()[-1]), usage.ru_maxrss / 1024.0


def timed_command(argv):
    """(seconds, peak MiB, CPU seconds) of a command started through
    COMMAND_TIMER."""
    run = subprocess.run(argv, capture_output=True)
    if run.returncode != 0:
        raise RuntimeError(f"{' '.join(argv[4:])} failed: {run.stderr.decode(errors='replace')}")
    seconds, kib, cpu = run.stdout.decode().split()[-3:]
    return float(seconds), float(kib) / 1024.0, float(cpu)


def tree_label(tree):
    """The commit a build tree's sources stand at (short), or its path when
    that cannot be read."""
    commit = subprocess.run(["git", "-C", tree, "rev-parse", "--short", "HEAD"], capture_output=True, text=True)
    return commit.stdout.strip() if commit.returncode == 0 else tree


def build_env(tree):
    return {**os.environ, "ORVANE_BUILD_DIR": tree}


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--before", metavar="BUILD_DIR", action="append", default=[],
                        help="an earlier build tree, timed interleaved (may be given more than once)")
    parser.add_argument("--inputs", metavar="DIR",
                        help="make the inputs in DIR/<kind> and keep them; inputs already there are reused")
    parser.add_argument("--quick", action="store_true", help="one repeat (unless --repeat says otherwise)")
    parser.add_argument("--repeat", type=int, help="repeats per row (default 3, 1 with --quick)")
    parser.add_argument("--only", choices=("ss3t", "shore"), help="one export only")
    parser.add_argument("--data", default="brain,block",
                        help="data kinds: brain, block, fitted, fitted-block (default brain,block)")
    parser.add_argument("--voxels", default=",".join(("all",) + VOXEL_KINDS),
                        help="the phantom's voxels timed: all and each kind alone (default all,"
                             + ",".join(VOXEL_KINDS) + ")")
    parser.add_argument("--forms", default=",".join(FORMS), help=f"forms (default {','.join(FORMS)})")
    parser.add_argument("--threads", default="1,8",
                        help="n_threads of shore_export, cores of ss3t_export (default 1,8)")
    parser.add_argument("--peers", default=",".join(PEERS),
                        help=f"the peers timed: {', '.join(PEERS)} or none (default {','.join(PEERS)})")
    parser.add_argument("--no-peer", action="store_true", help="leave every peer out (--peers none)")
    args = parser.parse_args()
    kinds = args.data.split(",")
    unknown = [kind for kind in kinds if kind not in ("brain", "block", PHANTOM) + FITTED]
    if unknown:
        parser.error(f"--data: unknown kind(s) {', '.join(unknown)}")
    # The fitted brain is made before its block, which is then cut from it.
    args.kinds = sorted(kinds, key=lambda kind: kind != "fitted")
    peers = [] if args.no_peer or args.peers == "none" else args.peers.split(",")
    unknown = [peer for peer in peers if peer not in PEERS]
    if unknown:
        parser.error(f"--peers: unknown peer(s) {', '.join(unknown)}")
    args.peers = peers
    args.voxels = args.voxels.split(",")
    unknown = [v for v in args.voxels if v not in ("all",) + VOXEL_KINDS]
    if unknown:
        parser.error(f"--voxels: unknown kind(s) {', '.join(unknown)}")
    return args


def make_all_inputs(args, inputs, ours_tree, builds, rows):
    """Makes (or finds) the inputs of every kind, and sh2peaks's SH images
    where its column is shown; returns the mask voxels and the fixel census
    of each kind."""
    counts, census = {}, {}
    for kind in args.kinds:
        (inputs / kind).mkdir(parents=True, exist_ok=True)
        # Made by a child: a child's peak memory counts what its parent
        # held when it was started, so the parent never holds the inputs.
        if not (inputs / kind / "made").is_file():
            subprocess.run([sys.executable, __file__, "--make", str(inputs / kind), kind], check=True,
                           env=build_env(ours_tree))
        counts[kind] = int(np.load(inputs / kind / "mask.npy").sum())
        if kind == PHANTOM:
            labels = np.load(inputs / kind / "labels.npy")
            counts["phantom voxels"] = {v: int((labels == k).sum()) for k, v in enumerate(VOXEL_KINDS)}
        for name, tree in builds:
            census[(name, kind)] = [float(x) for x in subprocess.run(
                [sys.executable, __file__, "--census", str(inputs / kind)], check=True, capture_output=True,
                text=True, env=build_env(tree)).stdout.split()]
    if "sh2peaks" in args.peers:
        for function, kind in sorted({(function, kind) for function, kind, form, _ in rows
                                      if form == "fixel" and "/" not in kind}):
            whole, one, mask = sh_images(function, inputs / kind)
            if not all(path.is_file() for path in (whole, one, mask) if path is not None):
                subprocess.run([sys.executable, __file__, "--sh-image", function, str(inputs / kind)], check=True)
    return counts, census


def run_rows(args, rows, builds, inputs, scratch, repeat):
    """Times every row's builds and peers, interleaved; returns the seconds
    and peak MiB of each (name, row), and sh2peaks's CPU seconds."""
    times, peaks, cpu = {}, {}, {}
    peer_done = set()
    for r in range(repeat):
        for number, row in enumerate(rows):
            function, kind, form, threads = row
            print(f"repeat {r + 1}/{repeat}, row {number + 1}/{len(rows)}: {function} {kind} {form} {threads}",
                  file=sys.stderr, flush=True)
            data, voxels = data_of(inputs, kind)
            jobs = [(name, row, lambda tree=tree: timed(
                [sys.executable, __file__, "--worker", function, str(data), str(scratch), form, str(threads or 0),
                 voxels], build_env(tree))) for name, tree in builds]
            # The peers run single-threaded: one timing per (function, kind)
            # and repeat serves every thread row.
            peer_row = (function, kind, form, None)
            if voxels != "all":
                peer_row = None  # the peers run on a whole input
            if peer_row and form == "pam5" and "dipy" in args.peers and ("dipy", peer_row, r) not in peer_done:
                peer_done.add(("dipy", peer_row, r))
                jobs.append(("dipy", peer_row, lambda: timed(
                    [sys.executable, __file__, "--dipy-worker", function, str(data), str(scratch)], dict(os.environ))))
            if peer_row and form == "fixel" and "sh2peaks" in args.peers and ("sh2peaks", peer_row, r) not in peer_done:
                peer_done.add(("sh2peaks", peer_row, r))
                jobs.append(("sh2peaks", peer_row, lambda: timed_command(sh2peaks_argv(function, data, scratch))))
                jobs.append(("sh2peaks one voxel", peer_row,
                             lambda: timed_command(sh2peaks_argv(function, data, scratch, one=True))))
            for name, key, run in (jobs if r % 2 == 0 else reversed(jobs)):
                seconds, peak, *used = run()
                times.setdefault((name, key), []).append(seconds)
                peaks[(name, key)] = max(peaks.get((name, key), 0.0), peak)
                if used:
                    cpu.setdefault((name, key), []).append(used[0])
    return times, peaks, cpu


def print_notes(args, kinds, counts, census, builds, befores, repeat, loads, times, cpu):
    described = {"brain": f"brain: synthetic FODs, {SHAPE} ellipsoid, {counts.get('brain')} mask voxels",
                 "block": f"block: synthetic FODs, {PAM_SIDE}^3 = {counts.get('block')} voxels",
                 "fitted": f"fitted: FODs fitted on the {SHAPE} phantom, {counts.get('fitted')} mask voxels",
                 "fitted-block": f"fitted-block: {FITTED_BLOCK_SIDE}^3 = {counts.get('fitted-block')} voxels of it",
                 "phantom": f"phantom: fitted multi-shell, {PHANTOM_SHAPE}, {counts.get('phantom')} voxels "
                            f"({', '.join(f'{n} {v}' for v, n in counts.get('phantom voxels', {}).items())})",
                 "isotropic": f"isotropic: near-isotropic FODs, {ISOTROPIC_SIDE}^3 = {counts.get('isotropic')} "
                              "voxels"}
    print("; ".join(described[kind] for kind in kinds) + f". SS3T: WM lmax {LMAX}; SHORE: radial order {RADIAL_ORDER}, "
          f"{DISTINCT_SHORE_VOXELS} distinct fits tiled. {repeat} interleaved repeat(s); seconds are medians "
          "(best); peak MiB is the largest over the repeats.")
    print("SS3T inputs, fixels per mask voxel as each build's fixel folder holds them:")
    for name, _ in builds:
        print(f"  {name}: " + "; ".join(
            f"{kind} {census[(name, kind)][0]:.3f}, {100 * census[(name, kind)][1]:.1f} % of voxels with 3 or more, "
            f"{100 * census[(name, kind)][2]:.1f} % with none" for kind in kinds))
    (start, end) = loads
    print(f"load average (1, 5, 15 min): at start {start[0]:.2f} {start[1]:.2f} {start[2]:.2f}, at end {end[0]:.2f} "
          f"{end[1]:.2f} {end[2]:.2f}; {os.cpu_count()} cores")
    for label, tree in befores:
        print(f"{label}: {tree}")
    if args.sh2peaks_missing:
        print("sh2peaks: not found on PATH, its columns are left out")
    elif "sh2peaks" in args.peers:
        shares = [statistics.median(cpu[key]) / statistics.median(times[key]) for key in sorted(cpu)
                  if key[0] == "sh2peaks"]
        print(f"sh2peaks ({' '.join(SH2PEAKS[1:])}): the command's wall time from its start to its exit, its "
              "start-up and image input and output included (ours is timed around the call, its interpreter's "
              "start-up and the loading of the inputs left out); after the ratio, in parentheses, the ratio to "
              "its time less its median on a one-voxel image of the same series. Its CPU time / wall time: "
              + ", ".join(f"{share:.2f}" for share in shares) + ".")


def print_table(args, rows, befores, times, peaks):
    def cell(name, key):
        values = times[(name, key)]
        return f"{statistics.median(values):.3f} ({min(values):.3f})", f"{peaks[(name, key)]:.0f}"

    header = "| export | data | form | threads | ours s | peak MiB |"
    rule = "|---|---|---|---|---|---|"
    for label, _ in befores:
        header += f" {label} s | peak MiB | new/{label} (median of repeats) |"
        rule += "---|---|---|"
    if "dipy" in args.peers:
        header += " DIPY s | peak MiB | ours/DIPY |"
        rule += "---|---|---|"
    if "sh2peaks" in args.peers and not args.sh2peaks_missing:
        header += " sh2peaks s | peak MiB | ours/sh2peaks (median of repeats) |"
        rule += "---|---|---|"
    print()
    print(header)
    print(rule)
    for row in rows:
        function, kind, form, threads = row
        ours = times[("ours", row)]
        ours_text, ours_peak = cell("ours", row)
        line = (f"| {function}_export | {kind} | {'fixel folder' if form == 'fixel' else '.' + form} | "
                f"{threads or '-'} | {ours_text} | {ours_peak} |")
        for label, _ in befores:
            before_text, before_peak = cell(label, row)
            ratios = [a / b for a, b in zip(ours, times[(label, row)])]
            line += f" {before_text} | {before_peak} | {statistics.median(ratios):.2f} |"
        peer_row = (function, kind, form, None)
        if "dipy" in args.peers:
            if ("dipy", peer_row) in times:
                peer_text, peer_peak = cell("dipy", peer_row)
                ratio = statistics.median(ours) / statistics.median(times[("dipy", peer_row)])
                line += f" {peer_text} | {peer_peak} | {ratio:.2f} |"
            else:
                line += " - | - | - |"
        if "sh2peaks" in args.peers and not args.sh2peaks_missing:
            if ("sh2peaks", peer_row) in times:
                peer = times[("sh2peaks", peer_row)]
                start_up = statistics.median(times[("sh2peaks one voxel", peer_row)])
                peer_text, peer_peak = cell("sh2peaks", peer_row)
                whole = statistics.median([a / b for a, b in zip(ours, peer)])
                less = statistics.median([a / max(b - start_up, 1e-9) for a, b in zip(ours, peer)])
                line += f" {peer_text} | {peer_peak} | {whole:.2f} ({less:.2f}) |"
            else:
                line += " - | - | - |"
        print(line)


def print_sh_image_ratios(rows, builds, times):
    """Each peak form's time over the SH image's (the .nii.gz row) of the
    same export, data and threads, per build: the median of the per-repeat
    ratios."""
    lines = []
    for row in rows:
        function, kind, form, threads = row
        image = (function, kind, "nii.gz", threads)
        if form == "nii.gz" or image not in rows:
            continue
        ratios = [f"{name} {statistics.median([a / b for a, b in zip(times[(name, row)], times[(name, image)])]):.1f}"
                  for name, _ in builds]
        lines.append(f"  {function}_export {kind} {'fixel folder' if form == 'fixel' else '.' + form} "
                     f"{threads or '-'}: " + ", ".join(ratios))
    if lines:
        print()
        print("Peak forms over the SH image of the same input (median of per-repeat ratios):")
        print("\n".join(lines))


def main():
    args = parse_arguments()
    repeat = args.repeat or (1 if args.quick else 3)
    use_build_tree()  # refuses a named build tree that is not there before any child starts
    ours_tree = os.environ.get("ORVANE_BUILD_DIR") or str(ROOT / "build" / "release")
    befores = [(f"before {tree_label(tree)}", tree) for tree in map(earlier_build_tree, args.before)]
    builds = [("ours", ours_tree)] + befores
    args.sh2peaks_missing = "sh2peaks" in args.peers and shutil.which("sh2peaks") is None
    if args.sh2peaks_missing:
        args.peers.remove("sh2peaks")
    functions = (args.only,) if args.only else ("ss3t", "shore")
    forms = args.forms.split(",")
    thread_counts = [int(t) for t in args.threads.split(",")]
    # Rows: (function, kind, form, threads); each with its runs by build.
    def timed_kinds(kind):
        if kind != PHANTOM:
            return [kind]
        return [kind if v == "all" else f"{kind}/{v}" for v in args.voxels]

    rows = [(function, timed_kind, form, threads) for function in functions for kind in args.kinds
            if not (function == "shore" and kind in FITTED) for timed_kind in timed_kinds(kind) for form in forms
            for threads in thread_counts]
    load_at_start = os.getloadavg()
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        inputs = Path(args.inputs).resolve() if args.inputs else tmp
        counts, census = make_all_inputs(args, inputs, ours_tree, builds, rows)
        scratch = tmp / "out"
        scratch.mkdir(exist_ok=True)
        times, peaks, cpu = run_rows(args, rows, builds, inputs, scratch, repeat)
    load_at_end = os.getloadavg()
    print_notes(args, args.kinds, counts, census, builds, befores, repeat, (load_at_start, load_at_end), times,
                cpu)
    print_table(args, rows, befores, times, peaks)
    print_sh_image_ratios(rows, builds, times)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        export_worker(sys.argv[2], Path(sys.argv[3]), Path(sys.argv[4]), sys.argv[5], int(sys.argv[6]) or None,
                      sys.argv[7])
    elif len(sys.argv) > 1 and sys.argv[1] == "--dipy-worker":
        dipy_worker(sys.argv[2], Path(sys.argv[3]), Path(sys.argv[4]))
    elif len(sys.argv) > 1 and sys.argv[1] == "--sh-image":
        sh_image_worker(sys.argv[2], Path(sys.argv[3]))
    elif len(sys.argv) > 1 and sys.argv[1] == "--census":
        census_worker(Path(sys.argv[2]))
    elif len(sys.argv) > 1 and sys.argv[1] == "--make":
        make(Path(sys.argv[2]), sys.argv[3])
    else:
        main()
