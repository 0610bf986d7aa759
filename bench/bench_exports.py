"""`ss3t_export` in every file form against the peers' own writers.

A synthetic brain-sized input (96 x 96 x 60 voxels, an ellipsoid mask of
about 160k voxels, 45 WM coefficients of one- and two-fibre FODs) is made
once and saved; every export then runs in a fresh subprocess that loads it,
so each peak memory (the child's maximum resident set) is its own. Timings
are repeated with ours and the peer's interleaved; the best is shown.

- SH images: ours writing .mif.gz / .nii.gz (and the uncompressed forms)
  against `mrconvert -nthreads 1` writing the same image from a .mif.
- .pam5 on 4,096 voxels: ours against DIPY `sh_to_sf` + `peak_directions`
  + `save_pam`.
- .tul, .fz, .fib.gz and the fixel directories: ours only.

Usage: python bench/bench_exports.py [--repeat N] [--forms mif.gz,nii.gz,...]
(ORVANE_BUILD_DIR selects the build tree, as for the tests.)
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

from common import use_build_tree

SHAPE = (96, 96, 60)
LMAX = 8
N_SH = 45
PAM_SIDE = 16  # 16**3 = 4,096 voxels


def tournier_rows(directions, lmax=LMAX):
    """DIPY's tournier07 (non-legacy) real SH of unit directions: n x 45."""
    from dipy.reconst.shm import real_sh_tournier

    d = np.asarray(directions, dtype=np.float64)
    theta = np.arccos(np.clip(d[:, 2], -1, 1))
    phi = np.arctan2(d[:, 1], d[:, 0])
    basis, _, _ = real_sh_tournier(lmax, theta, phi, legacy=False)
    return basis


def make_inputs(directory, shape=SHAPE, ellipsoid=True, seed=0):
    rng = np.random.default_rng(seed)
    grid = np.indices(shape).astype(np.float64)
    centre = (np.array(shape) - 1) / 2.0
    if ellipsoid:
        radii = np.array(shape) * 0.41
        mask = (((grid - centre[:, None, None, None]) / radii[:, None, None, None]) ** 2).sum(axis=0) <= 1.0
    else:
        mask = np.ones(shape, dtype=bool)
    n = int(mask.sum())
    # One or two fibres per voxel, as sharp lobes: the SH of a narrow
    # kernel, weights 1 and 0.6.
    kernel = np.array([1.0, 0.9, 0.6, 0.3, 0.1])
    kernel_per_coef = np.concatenate([np.full(2 * l + 1, kernel[l // 2]) for l in range(0, LMAX + 1, 2)])
    first = rng.standard_normal((n, 3))
    second = rng.standard_normal((n, 3))
    first /= np.linalg.norm(first, axis=1, keepdims=True)
    second /= np.linalg.norm(second, axis=1, keepdims=True)
    rows = tournier_rows(first) * kernel_per_coef
    crossing = rng.uniform(size=n) < 0.4
    rows[crossing] += 0.6 * (tournier_rows(second[crossing]) * kernel_per_coef)
    rows *= rng.uniform(0.2, 1.0, size=(n, 1))
    wm = np.zeros(shape + (N_SH,), dtype=np.float32)
    wm[mask] = rows.astype(np.float32)
    gm = np.where(mask, rng.uniform(0, 1, shape), 0).astype(np.float32)
    csf = np.where(mask, rng.uniform(0, 1, shape), 0).astype(np.float32)
    np.save(directory / "mask.npy", mask)
    np.save(directory / "wm.npy", wm)
    np.save(directory / "gm.npy", gm)
    np.save(directory / "csf.npy", csf)
    return n


def worker(data, target, fmt, container):
    """Child process: one export of the saved input; prints its wall time."""
    use_build_tree()
    import _orvane

    mask = np.load(data / "mask.npy")
    wm = np.load(data / "wm.npy")
    gm = np.load(data / "gm.npy")
    csf = np.load(data / "csf.npy")
    responses = [(np.array([[1.0, -0.5, 0.2, -0.1, 0.05]]), 8), (np.array([[0.7]]), 0), (np.array([[2.0]]), 0)]
    kwargs = {"overwrite": True}
    if fmt:
        kwargs["format"] = fmt
        kwargs["fixel_container"] = container
    start = time.perf_counter()
    _orvane.ss3t_export(str(target), np.diag([2.0, 2.0, 2.0, 1.0]), mask, wm, gm, csf, LMAX,
                        *responses, **kwargs)
    print(time.perf_counter() - start)


def dipy_worker(data, target):
    """Child process: DIPY's sampling, peak search and PAM5 writer on the
    same coefficients; prints its wall time."""
    from dipy.data import default_sphere
    from dipy.direction.peaks import PeaksAndMetrics
    from dipy.direction.peaks import peak_directions
    from dipy.io.peaks import save_pam
    from dipy.reconst.shm import sh_to_sf

    mask = np.load(data / "mask.npy")
    wm = np.load(data / "wm.npy")
    start = time.perf_counter()
    sphere = default_sphere
    odf = sh_to_sf(wm, sphere, sh_order_max=LMAX, basis_type="tournier07", legacy=False)
    shape = wm.shape[:3]
    npeaks = 5
    peak_dirs = np.zeros(shape + (npeaks, 3), dtype=np.float32)
    peak_values = np.zeros(shape + (npeaks,), dtype=np.float32)
    peak_indices = np.full(shape + (npeaks,), -1, dtype=np.int32)
    for index in np.ndindex(shape):
        if not mask[index]:
            continue
        directions, values, indices = peak_directions(odf[index], sphere, relative_peak_threshold=0.5,
                                                      min_separation_angle=25)
        k = min(len(values), npeaks)
        peak_dirs[index][:k] = directions[:k]
        peak_values[index][:k] = values[:k]
        peak_indices[index][:k] = indices[:k]
    pam = PeaksAndMetrics()
    pam.affine = np.diag([2.0, 2.0, 2.0, 1.0])
    pam.peak_dirs = peak_dirs
    pam.peak_values = peak_values
    pam.peak_indices = peak_indices
    pam.shm_coeff = wm
    pam.sphere = sphere
    pam.B = None
    pam.total_weight = 0.5
    pam.ang_thr = 25.0
    pam.gfa = None
    pam.qa = None
    pam.odf = None
    save_pam(str(target), pam)
    print(time.perf_counter() - start)


def run_child(argv):
    """Runs a child to completion: (wall seconds it reports or took, peak MiB)."""
    start = time.perf_counter()
    child = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out = child.stdout.read()
    err = child.stderr.read()
    _, status, usage = os.wait4(child.pid, 0)
    elapsed = time.perf_counter() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        raise RuntimeError(f"{argv} failed: {err.decode(errors='replace')}")
    text = out.decode().strip().splitlines()
    seconds = float(text[-1]) if text else elapsed
    return seconds, usage.ru_maxrss / 1024.0


def ours(data, target, fmt=None, container="nifti"):
    argv = [sys.executable, __file__, "--worker", str(data), str(target), fmt or "", container]
    return run_child(argv)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--forms", default="mif,mif.gz,nii,nii.gz,tul,fz,fib.gz,fixel-nifti,pam5")
    args = parser.parse_args()
    forms = args.forms.split(",")
    use_build_tree()  # refuses a named build tree that is not there before any child starts
    have_mrtrix = shutil.which("mrconvert") is not None

    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        brain = tmp / "brain"
        small = tmp / "small"
        brain.mkdir()
        small.mkdir()
        # Made by children: a child's peak memory counts what its parent held
        # when it was started, so the parent never holds the inputs.
        subprocess.run([sys.executable, __file__, "--make", str(brain), "brain"], check=True)
        subprocess.run([sys.executable, __file__, "--make", str(small), "small"], check=True)
        n_brain = int(np.load(brain / "mask.npy").sum())
        print(f"input {SHAPE} with {n_brain} mask voxels, {N_SH} WM coefficients; {args.repeat} interleaved runs")
        source_mif = tmp / "source.mif"
        if have_mrtrix:
            ours(brain, source_mif)
        rows = []
        for form in forms:
            best_ours, best_peer, mem_ours, mem_peer = float("inf"), float("inf"), 0.0, 0.0
            peer_label = "-"
            for _ in range(args.repeat):
                if form == "fixel-nifti":
                    t, m = ours(brain, tmp / "fixels", "mrtrix-fixel-dir", "nifti")
                elif form == "pam5":
                    t, m = ours(small, tmp / "out.pam5")
                else:
                    t, m = ours(brain, tmp / f"out.{form}")
                best_ours, mem_ours = min(best_ours, t), max(mem_ours, m)
                if form in ("mif.gz", "nii.gz", "mif", "nii") and have_mrtrix:
                    peer_label = f"mrconvert -nthreads 1 to .{form}"
                    start = time.perf_counter()
                    _, m = run_child(["mrconvert", "-quiet", "-force", "-nthreads", "1", str(source_mif),
                                      str(tmp / f"peer.{form}")])
                    best_peer, mem_peer = min(best_peer, time.perf_counter() - start), max(mem_peer, m)
                elif form == "pam5":
                    peer_label = "DIPY sh_to_sf + peak_directions + save_pam"
                    t, m = run_child([sys.executable, __file__, "--dipy-worker", str(small), str(tmp / "peer.pam5")])
                    best_peer, mem_peer = min(best_peer, t), max(mem_peer, m)
            rows.append((form, best_ours, best_peer, mem_ours, mem_peer, peer_label))

        print(f"{'export':<14}{'ours s':>9}{'peer s':>9}{'ours/peer':>11}{'peak MiB ours/peer':>22}  peer")
        for form, t, p, m, mp, label in rows:
            ratio = f"{t / p:9.2f}x" if p < float("inf") else f"{'-':>10}"
            peer_time = f"{p:9.2f}" if p < float("inf") else f"{'-':>9}"
            peer_mem = f"{mp:.0f}" if mp else "-"
            print(f"{'.' + form:<14}{t:9.2f}{peer_time}{ratio:>11}{m:>14.0f} / {peer_mem:<6}  {label}")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        worker(Path(sys.argv[2]), Path(sys.argv[3]), sys.argv[4] or None, sys.argv[5])
    elif len(sys.argv) > 1 and sys.argv[1] == "--make":
        if sys.argv[3] == "brain":
            make_inputs(Path(sys.argv[2]))
        else:
            make_inputs(Path(sys.argv[2]), shape=(PAM_SIDE,) * 3, ellipsoid=False, seed=1)
    elif len(sys.argv) > 1 and sys.argv[1] == "--dipy-worker":
        dipy_worker(Path(sys.argv[2]), Path(sys.argv[3]))
    else:
        main()
