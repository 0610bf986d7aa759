"""Throughput of `dti_fit_restore` against DIPY's tensor fits and MRtrix3's
dwi2tensor on a simulated brain-sized acquisition.

Not a test: run it by hand (python3 bench/bench_dti.py [--quick]) with the
module on the path (ORVANE_BUILD_DIR=build/release, the build tree scripts/setup.sh
makes, or build/dev of a development build; without it the installed one).
Prints voxels per second at one thread and at all cores, the ratios, and
peak memory (Linux: the resident-set peak during our call, and that of a
dwi2tensor run).
"""

import os

# Every peer gets exactly the threads it is told: no hidden BLAS pools.
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_var] = "1"

import argparse
import multiprocessing as mp
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

from common import fibonacci_directions, use_build_tree  # noqa: E402

use_build_tree()
import _orvane  # noqa: E402


def simulate(shape=(96, 96, 60), n_b0=5, n_dwi=60, bval=1000.0, snr=30.0, outlier_rate=0.02, seed=1):
    """A brain-like ellipsoid (about 150,000 voxels) of white matter with
    smoothly varying fibre directions, grey matter and CSF; Rician noise;
    and slice dropouts in `outlier_rate` of the (volume, slice) pairs of the
    diffusion-weighted volumes."""
    rng = np.random.default_rng(seed)
    bvals = np.r_[np.zeros(n_b0), np.full(n_dwi, bval)]
    bvecs = np.r_[np.zeros((n_b0, 3)), fibonacci_directions(n_dwi)]
    x, y, z = np.meshgrid(*[np.linspace(-1, 1, s) for s in shape], indexing="ij")
    radius = (x / 0.81) ** 2 + (y / 0.81) ** 2 + (z / 0.83) ** 2
    mask = radius <= 1.0
    n = int(mask.sum())

    tissue = rng.choice(3, size=n, p=[0.45, 0.45, 0.10])  # WM, GM, CSF
    lam = np.empty((n, 3))
    lam[tissue == 0] = [1.7e-3, 0.35e-3, 0.3e-3]
    lam[tissue == 1] = [0.9e-3, 0.75e-3, 0.7e-3]
    lam[tissue == 2] = [3.0e-3, 3.0e-3, 3.0e-3]
    lam *= rng.uniform(0.85, 1.15, size=(n, 1))
    theta = np.pi * (x[mask] + 0.3 * y[mask])
    phi = np.pi * z[mask]
    e1 = np.stack([np.sin(theta) * np.cos(phi), np.sin(theta) * np.sin(phi), np.cos(theta)], axis=1)
    helper = np.where(np.abs(e1[:, :1]) < 0.9, [[1.0, 0, 0]], [[0, 1.0, 0]])
    e2 = np.cross(e1, helper)
    e2 /= np.linalg.norm(e2, axis=1, keepdims=True)
    e3 = np.cross(e1, e2)
    s0 = np.where(tissue == 2, 2000.0, 1000.0) * rng.uniform(0.9, 1.1, size=n)

    g = bvecs
    proj = [(g @ e.T) ** 2 for e in (e1, e2, e3)]  # (N, n) each
    adc = proj[0] * lam[:, 0] + proj[1] * lam[:, 1] + proj[2] * lam[:, 2]
    signal = s0[None, :] * np.exp(-bvals[:, None] * adc)
    sigma = 1000.0 / snr
    noisy = np.sqrt((signal + rng.normal(0, sigma, signal.shape)) ** 2 + rng.normal(0, sigma, signal.shape) ** 2)

    data = np.zeros(shape + (len(bvals),), np.float32)
    data[mask] = noisy.T.astype(np.float32)
    dropout = rng.random((len(bvals), shape[2])) < outlier_rate
    dropout[:n_b0] = False
    for v, s in zip(*np.nonzero(dropout)):
        data[:, :, s, v] *= 0.3
    return data, bvals, bvecs, mask, sigma


def rss_mib():
    with open("/proc/self/status") as status:
        fields = dict(line.split(":", 1) for line in status)
    return int(fields["VmRSS"].split()[0]) / 1024, int(fields["VmHWM"].split()[0]) / 1024


_ONE_SCRIPT = """
import sys, time
import numpy as np
sys.path[:0] = sys.argv[3:]
import _orvane
from bench_dti import rss_mib
arrays = np.load(sys.argv[1])
args = [arrays[k] for k in ("data", "bvals", "bvecs", "mask")]
with open("/proc/self/clear_refs", "w") as refs:
    refs.write("5")
start, _ = rss_mib()
t0 = time.perf_counter()
_orvane.dti_fit_restore(*args, n_threads=int(sys.argv[2]), diagnostics=True)
elapsed = time.perf_counter() - t0
print(elapsed, rss_mib()[1] - start, rss_mib()[1])
"""


def one_fit(arrays, threads):
    """Seconds, and peak resident memory above the caller's level and in total
    (MiB), of one call in a fresh interpreter that holds only the inputs, so
    that no freed memory is reused."""
    paths = [str(Path(__file__).resolve().parent), str(Path(_orvane.__file__).parent)]
    out = subprocess.run([sys.executable, "-c", _ONE_SCRIPT, str(arrays), str(threads), *paths],
                         check=True, capture_output=True, text=True)
    seconds, above, total = out.stdout.split()[-3:]
    return float(seconds), float(above), float(total)


def peak_of_fit(data, bvals, bvecs, mask, threads, workdir):
    """Peak resident memory during one call (MiB), above the caller's level
    and in total."""
    arrays = workdir / "inputs.npz"
    if not arrays.exists():
        np.savez(arrays, data=data, bvals=bvals, bvecs=bvecs, mask=mask)
    return one_fit(arrays, threads)[1:]


def time_call(fn, repeat=1):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


# --- DIPY, one process per thread -------------------------------------------

_dipy_state = {}


def _dipy_init(bvals, bvecs, method, sigma):
    from dipy.core.gradients import gradient_table
    from dipy.reconst.dti import TensorModel

    gtab = gradient_table(bvals, bvecs=bvecs)
    kwargs = {"sigma": sigma} if method == "RESTORE" else {}
    _dipy_state["model"] = TensorModel(gtab, fit_method=method, **kwargs)


def _dipy_fit(chunk):
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        _dipy_state["model"].fit(chunk)
    return len(chunk)


def dipy_rate(signals, bvals, bvecs, method, sigma, processes):
    """Voxels per second of DIPY's TensorModel over `signals` (n, N),
    split over `processes` worker processes (each single-threaded)."""
    chunks = np.array_split(signals.astype(np.float64), max(processes * 4, 1))
    ctx = mp.get_context("fork")
    with ctx.Pool(processes, initializer=_dipy_init, initargs=(bvals, bvecs, method, sigma)) as pool:
        pool.map(_dipy_fit, [c[:2] for c in chunks[:processes]])  # warm the workers
        t0 = time.perf_counter()
        pool.map(_dipy_fit, chunks, chunksize=1)
        elapsed = time.perf_counter() - t0
    return len(signals) / elapsed


# --- MRtrix3 ----------------------------------------------------------------


def mrtrix_rate(data, bvals, bvecs, mask, threads, workdir):
    import nibabel as nib

    affine = np.eye(4)
    dwi = workdir / "dwi.nii"
    msk = workdir / "mask.nii"
    if not dwi.exists():
        nib.save(nib.Nifti1Image(data, affine), dwi)
        nib.save(nib.Nifti1Image(mask.astype(np.uint8), affine), msk)
        np.savetxt(workdir / "grad.b", np.c_[bvecs, bvals], fmt="%.10f")
    out = workdir / "dt.nii"

    peak = [float("nan")]
    # GNU time reports the peak of dwi2tensor alone (a child forked from this
    # large process would inherit its resident size until it execs).
    gnu_time = ["/usr/bin/time", "-f", "%M"] if Path("/usr/bin/time").exists() else []

    def run():
        done = subprocess.run(
            [*gnu_time, "dwi2tensor", "-quiet", "-force", "-nthreads", str(threads), "-grad",
             str(workdir / "grad.b"), "-mask", str(msk), str(dwi), str(out)],
            check=True, stderr=subprocess.PIPE, text=True,
        )
        if gnu_time:
            peak[0] = float(done.stderr.split()[-1]) / 1024

    run()  # warm the page cache
    elapsed = time_call(run, repeat=2)
    return int(mask.sum()) / elapsed, peak[0]


# --- ours / dwi2tensor, each measurement in its own process -------------------

def ours_once(workdir, threads):
    """Seconds and peak resident memory above the caller's level (MiB)."""
    return one_fit(workdir / "inputs.npz", threads)[:2]


def dwi2tensor_once(workdir, threads):
    """Seconds and peak resident memory (MiB) of one dwi2tensor run."""
    gnu_time = ["/usr/bin/time", "-f", "%M"] if Path("/usr/bin/time").exists() else []
    t0 = time.perf_counter()
    done = subprocess.run(
        [*gnu_time, "dwi2tensor", "-quiet", "-force", "-nthreads", str(threads), "-grad", str(workdir / "grad.b"),
         "-mask", str(workdir / "mask.nii"), str(workdir / "dwi.nii"), str(workdir / "dt.nii")],
        check=True, stderr=subprocess.PIPE, text=True)
    elapsed = time.perf_counter() - t0
    peak = float(done.stderr.split()[-1]) / 1024 if gnu_time else float("nan")
    return elapsed, peak


def interleaved_rows(data, bvals, bvecs, mask, cores, rounds):
    """dti_fit_restore against dwi2tensor at 1 thread and at all cores: the
    runs of both alternate round after round, each in its own process; the
    best time of each is kept, with the peak memory of that run."""
    import nibabel as nib

    with tempfile.TemporaryDirectory() as tmp:
        workdir = Path(tmp)
        np.savez(workdir / "inputs.npz", data=data, bvals=bvals, bvecs=bvecs, mask=mask)
        nib.save(nib.Nifti1Image(data, np.eye(4)), workdir / "dwi.nii")
        nib.save(nib.Nifti1Image(mask.astype(np.uint8), np.eye(4)), workdir / "mask.nii")
        np.savetxt(workdir / "grad.b", np.c_[bvecs, bvals], fmt="%.10f")
        dwi2tensor_once(workdir, 1)  # warm the page cache
        print(f"\n{'threads':>7}{'ours s':>10}{'peak MiB':>10}{'dwi2tensor s':>14}{'peak MiB':>10}{'ours / peer':>13}")
        for threads in sorted({1, cores}):
            best = {"ours": (float("inf"), 0.0), "peer": (float("inf"), 0.0)}
            for _ in range(rounds):
                for name, run in (("ours", ours_once), ("peer", dwi2tensor_once)):
                    seconds, peak = run(workdir, threads)
                    if seconds < best[name][0]:
                        best[name] = (seconds, peak)
            (ours, ours_peak), (peer, peer_peak) = best["ours"], best["peer"]
            print(f"{threads:>7}{ours:>10.2f}{ours_peak:>10.0f}{peer:>14.2f}{peer_peak:>10.0f}{ours / peer:>12.2f}x")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="a smaller volume, for a trial run")
    parser.add_argument("--restore-subset", type=int, default=4000, help="voxels timed for DIPY's RESTORE")
    parser.add_argument("--rounds", type=int, default=3, help="interleaved rounds of ours against dwi2tensor")
    parser.add_argument("--rows-only", action="store_true",
                        help="only the interleaved rows against dwi2tensor (no DIPY, no scaling table)")
    args = parser.parse_args()
    cores = os.cpu_count() or 1

    shape = (48, 48, 30) if args.quick else (96, 96, 60)
    data, bvals, bvecs, mask, sigma = simulate(shape=shape)
    n_vox = int(mask.sum())
    print(f"volume {shape}, {len(bvals)} volumes, {n_vox} masked voxels, {cores} cores")
    if shutil.which("dwi2tensor"):
        interleaved_rows(data, bvals, bvecs, mask, cores, args.rounds)
    else:
        print("dwi2tensor: not installed")
    if args.rows_only:
        return

    scratch = Path(tempfile.mkdtemp(prefix="bench_dti_"))
    rates = {}
    results = {}
    peaks = {}
    for threads in sorted({1, max(cores // 2, 1), cores}):
        def ours():
            results[threads] = _orvane.dti_fit_restore(data, bvals, bvecs, mask, n_threads=threads, diagnostics=True)

        rates[("ours", threads)] = n_vox / time_call(ours, repeat=2)
        if threads in (1, cores):
            peaks[threads] = peak_of_fit(data, bvals, bvecs, mask, threads, scratch)
    same = all(results[1][k].tobytes() == results[cores][k].tobytes() for k in results[1])
    iterations = results[1]["iterations"][mask]
    print(f"orvane: identical maps at 1 and {cores} threads: {same}; reweighted solves per voxel: "
          f"mean {iterations.mean():.1f}, converged {results[1]['converged'][mask].mean():.0%}")

    signals = data[mask]
    rng = np.random.default_rng(7)
    subset = signals[rng.choice(n_vox, size=min(args.restore_subset, n_vox), replace=False)]
    for threads in (1, cores):
        rates[("dipy-wls", threads)] = dipy_rate(signals, bvals, bvecs, "WLS", sigma, threads)
        rates[("dipy-restore", threads)] = dipy_rate(subset, bvals, bvecs, "RESTORE", sigma, threads)
        if shutil.which("dwi2tensor"):
            with tempfile.TemporaryDirectory() as tmp:
                rates[("dwi2tensor", threads)], peaks[("dwi2tensor", threads)] = mrtrix_rate(
                    data, bvals, bvecs, mask, threads, Path(tmp))

    print(f"\n{'method':<14}{'threads':>8}{'voxels/s':>14}{'ours / it':>12}")
    for (name, threads), rate in sorted(rates.items(), key=lambda kv: (kv[0][1], kv[0][0])):
        ratio = rates[("ours", threads)] / rate
        print(f"{name:<14}{threads:>8}{rate:>14,.0f}{ratio:>12.1f}")
    print()
    for threads in sorted({max(cores // 2, 1), cores}):
        eff = rates[("ours", threads)] / (rates[("ours", 1)] * threads)
        print(f"parallel efficiency of dti_fit_restore at {threads} threads: {eff:.2f}")
    print(f"input data {data.nbytes / 2**20:,.0f} MiB; peak memory of dti_fit_restore above the caller's "
          "(process total with interpreter and inputs): "
          + ", ".join(f"{peaks[t][0]:,.0f} MiB ({peaks[t][1]:,.0f} MiB) at {t} thread(s)" for t in (1, cores)))
    solves = rates[("ours", 1)] * iterations.mean()
    print(f"dti_fit_restore at 1 thread: {1e6 / rates[('ours', 1)]:.1f} µs per voxel, "
          f"{1e9 / (solves + rates[('ours', 1)]):.0f} ns per weighted solve (initial fit included)")
    for key in sorted(k for k in peaks if isinstance(k, tuple)):
        print(f"dwi2tensor peak RSS at {key[1]} thread(s): {peaks[key]:,.0f} MiB")
    shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
