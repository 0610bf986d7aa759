"""QC benchmark: `qc_assess` and the neighbouring DWI correlation (NDC) on a
96 x 96 x 60 x 141 float32 series at all cores, beside a vectorised NumPy NDC
and DIPY's NDC on the same data, plus the peak memory of our calls.

Run from the project root:
    ORVANE_BUILD_DIR=build/release python3 bench/bench_qc.py [--rows-only]
The first table times qc_assess against the NumPy NDC, interleaved, each run
in its own process, at 1 thread and at all cores (BENCH_ROUNDS rounds).
(ORVANE_BUILD_DIR names the build tree, build/release after scripts/setup.sh;
without it the installed module is used, and a named tree that does not exist
is refused)."""

import os
import subprocess
import sys
import tempfile
import time
import warnings
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import use_build_tree  # noqa: E402

use_build_tree()
import _orvane as ov  # noqa: E402

SHAPE = (96, 96, 60)
N_B0, N_DWI = 11, 130  # 141 volumes on four shells (b = 0, 1000, 2000, 3000)
REPEATS = 3


def make_series(seed=0):
    """A brain-like ellipsoid whose diffusion signal follows a fibre direction
    that turns across the grid, with Rician-like noise."""
    rng = np.random.default_rng(seed)
    third = N_DWI // 3
    bvals = np.r_[np.zeros(N_B0), np.full(third, 1000.0), np.full(third, 2000.0), np.full(N_DWI - 2 * third, 3000.0)]
    bvecs = rng.normal(size=(len(bvals), 3))
    bvecs /= np.linalg.norm(bvecs, axis=1)[:, None]
    bvecs[:N_B0] = 0.0
    x, y, z = np.meshgrid(*[np.linspace(-1, 1, n, dtype=np.float32) for n in SHAPE], indexing="ij")
    inside = (x * x / 0.8 + y * y / 0.9 + z * z / 0.7) < 1.0
    base = np.where(inside, 600.0 + 400.0 * np.cos(3 * x) * np.sin(2 * y) + 150.0 * np.cos(5 * z), 20.0)
    base = base.astype(np.float32)
    angle = (x + y) * np.float32(np.pi)
    fx, fy = np.cos(angle), np.sin(angle)
    data = np.empty(SHAPE + (len(bvals),), np.float32)
    for v, (b, g) in enumerate(zip(bvals, bvecs)):
        cos2 = (fx * np.float32(g[0]) + fy * np.float32(g[1])) ** 2
        signal = base * np.exp(np.float32(-b * 1e-3) * (0.7 + 0.4 * cos2))
        data[..., v] = signal + rng.normal(scale=15.0, size=SHAPE).astype(np.float32)
    return data, bvals, bvecs, inside


def numpy_ndc(data, pairs, mask):
    """Vectorised NDC: z-scored masked volumes, one dot product per pair."""
    volumes = sorted({v for pair in pairs for v in pair})
    column = {v: k for k, v in enumerate(volumes)}
    x = data[mask][:, volumes].astype(np.float64)
    x -= x.mean(axis=0)
    x /= np.sqrt((x * x).sum(axis=0))
    a = [column[i] for i, _ in pairs]
    b = [column[j] for _, j in pairs]
    return float(np.einsum("ij,ij->j", x[:, a], x[:, b]).mean())


def dipy_ndc():
    try:
        from dipy.core.gradients import gradient_table
        from dipy.stats.qc import neighboring_dwi_correlation
    except ImportError:
        return None
    return gradient_table, neighboring_dwi_correlation


def best_of(f, repeats=REPEATS):
    times, value = [], None
    for _ in range(repeats):
        t = time.perf_counter()
        value = f()
        times.append(time.perf_counter() - t)
    return min(times), value


def rss_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field)


def measure_peak(path, what):
    """In a fresh process (so that no memory freed earlier is reused): load
    the saved series, reset the kernel's high-water mark, run one call and
    return the peak resident memory above the level before it."""
    npz = np.load(path)
    data, bvals, bvecs, mask = npz["data"], npz["bvals"], npz["bvecs"], npz["mask"]
    pairs = ov.qc_neighbor_pairs(bvals, bvecs)
    calls = {
        "assess": lambda: ov.qc_assess(data, bvals, bvecs, mask, n_threads=os.cpu_count()),
        "assess-nomask": lambda: ov.qc_assess(data, bvals, bvecs, n_threads=os.cpu_count()),
        "ndc": lambda: ov.qc_neighboring_dwi_correlation(data, bvals, bvecs, mask, n_threads=os.cpu_count()),
        "numpy-ndc": lambda: numpy_ndc(data, pairs, mask),
    }
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")
    before = rss_kib("VmRSS")
    calls[what]()
    print((rss_kib("VmHWM") - before) * 1024)


def peak_extra_bytes(path, what):
    out = subprocess.run([sys.executable, __file__, "--peak", path, what], check=True, capture_output=True, text=True)
    return int(out.stdout.split()[-1])


def bench_layout(name, data, bvals, bvecs, mask, cores):
    pairs = ov.qc_neighbor_pairs(bvals, bvecs)
    everything = np.ones(mask.shape, bool)
    print(f"-- {name} layout")
    t = {}
    t["assess mask"], report = best_of(lambda: ov.qc_assess(data, bvals, bvecs, mask, n_threads=cores))
    t["assess"], _ = best_of(lambda: ov.qc_assess(data, bvals, bvecs, n_threads=cores))
    t["ndc mask"], ndc = best_of(lambda: ov.qc_neighboring_dwi_correlation(data, bvals, bvecs, mask, n_threads=cores))
    t["ndc"], ndc_all = best_of(lambda: ov.qc_neighboring_dwi_correlation(data, bvals, bvecs, n_threads=cores))
    t["ndc 1 thread"], _ = best_of(lambda: ov.qc_neighboring_dwi_correlation(data, bvals, bvecs, n_threads=1), 1)
    t["numpy mask"], ndc_numpy = best_of(lambda: numpy_ndc(data, pairs, mask), 2)
    t["numpy"], ndc_numpy_all = best_of(lambda: numpy_ndc(data, pairs, everything), 2)
    print(f"qc_assess, mask        {t['assess mask'] * 1e3:8.1f} ms   ndc_masked {report['ndc_masked']:.6f}  "
          f"contrast_masked {report['dwi_contrast_ratio_masked']:.4f}  flagged "
          f"{len(report['outlier_slices']['flagged'])}  warnings {len(report['warnings'])}")
    print(f"qc_assess, no mask     {t['assess'] * 1e3:8.1f} ms")
    print(f"our NDC, mask          {t['ndc mask'] * 1e3:8.1f} ms   {ndc:.12f}")
    print(f"our NDC, no mask       {t['ndc'] * 1e3:8.1f} ms   {ndc_all:.12f}   (1 thread: {t['ndc 1 thread'] * 1e3:.1f} ms)")
    print(f"numpy NDC, mask        {t['numpy mask'] * 1e3:8.1f} ms   {ndc_numpy:.12f}")
    print(f"numpy NDC, no mask     {t['numpy'] * 1e3:8.1f} ms   {ndc_numpy_all:.12f}")
    dipy = dipy_ndc()
    if dipy:
        gradient_table, neighboring_dwi_correlation = dipy
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            gtab = gradient_table(bvals, bvecs=bvecs, b0_threshold=50)
            t["dipy mask"], ndc_dipy = best_of(lambda: neighboring_dwi_correlation(data, gtab, mask=mask), 1)
        print(f"DIPY NDC, mask         {t['dipy mask'] * 1e3:8.1f} ms   {ndc_dipy:.12f}")
    else:
        print("DIPY NDC: not installed")
    print(f"our NDC over numpy NDC:       mask {t['numpy mask'] / t['ndc mask']:5.1f}x   "
          f"no mask {t['numpy'] / t['ndc']:5.1f}x   (target >= 10x)")
    print(f"qc_assess over numpy NDC:     mask {t['numpy mask'] / t['assess mask']:5.1f}x   "
          f"no mask {t['numpy'] / t['assess']:5.1f}x")
    if "dipy mask" in t:
        print(f"over DIPY NDC (mask):         our NDC {t['dipy mask'] / t['ndc mask']:5.1f}x   "
              f"qc_assess {t['dipy mask'] / t['assess mask']:5.1f}x")

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "series.npz")
        np.savez(path, data=data, bvals=bvals, bvecs=bvecs, mask=mask)
        for what, label in [("assess", "qc_assess, mask"), ("assess-nomask", "qc_assess, no mask"),
                            ("ndc", "our NDC, mask"), ("numpy-ndc", "numpy NDC, mask")]:
            extra = peak_extra_bytes(path, what)
            print(f"peak memory {label:20s} input + {extra / 2**20:6.1f} MiB = "
                  f"{(data.nbytes + extra) / data.nbytes:.3f}x the input (target < 1.2x)")


_ONE_SCRIPT = """
import os, sys, time
import numpy as np
threads = int(sys.argv[3])
for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[var] = str(threads)
sys.path[:0] = sys.argv[4:]
import _orvane as ov
from bench_qc import numpy_ndc, rss_kib
npz = np.load(sys.argv[1])
data, bvals, bvecs, mask = npz["data"], npz["bvals"], npz["bvecs"], npz["mask"]
pairs = ov.qc_neighbor_pairs(bvals, bvecs)
with open("/proc/self/clear_refs", "w") as clear:
    clear.write("5")
before = rss_kib("VmRSS")
t0 = time.perf_counter()
if sys.argv[2] == "ours":
    ov.qc_assess(data, bvals, bvecs, mask, n_threads=threads)
else:
    numpy_ndc(data, pairs, mask)
elapsed = time.perf_counter() - t0
print(elapsed, (rss_kib("VmHWM") - before) / 1024)
"""


def interleaved_rows(data, bvals, bvecs, mask, cores, rounds):
    """qc_assess against the NumPy NDC alone at 1 thread and at all cores
    (NumPy's BLAS pools get the same count): the two alternate round after
    round, each run in its own process holding only the inputs; the best
    time of each is kept, with the peak memory above the inputs of that run."""
    paths = [str(Path(__file__).resolve().parent), str(Path(ov.__file__).parent)]
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "series.npz")
        np.savez(path, data=data, bvals=bvals, bvecs=bvecs, mask=mask)
        print(f"{'threads':>7}{'qc_assess s':>13}{'peak MiB':>10}{'NumPy NDC s':>13}{'peak MiB':>10}{'ours / peer':>13}")
        for threads in sorted({1, cores}):
            best = {}
            for _ in range(rounds):
                for what in ("ours", "numpy"):
                    out = subprocess.run([sys.executable, "-c", _ONE_SCRIPT, path, what, str(threads), *paths],
                                         check=True, capture_output=True, text=True)
                    seconds, peak = map(float, out.stdout.split()[-2:])
                    if seconds < best.get(what, (float("inf"),))[0]:
                        best[what] = (seconds, peak)
            (ours, ours_peak), (peer, peer_peak) = best["ours"], best["numpy"]
            print(f"{threads:>7}{ours:>13.3f}{ours_peak:>10.0f}{peer:>13.3f}{peer_peak:>10.0f}{ours / peer:>12.2f}x")


def main():
    data, bvals, bvecs, mask = make_series()
    cores = os.cpu_count()
    rounds = int(os.environ.get("BENCH_ROUNDS", "3"))
    print(f"series {data.shape} float32 ({data.nbytes / 2**20:.0f} MiB), mask {int(mask.sum())} voxels, {cores} cores; "
          f"interleaved rounds: {rounds}")
    interleaved_rows(data, bvals, bvecs, mask, cores, rounds)
    if "--rows-only" in sys.argv:
        return
    print(f"series {data.shape} float32 ({data.nbytes / 2**20:.0f} MiB), mask {int(mask.sum())} voxels, "
          f"{cores} cores, best of {REPEATS}")
    bench_layout("C-ordered", data, bvals, bvecs, mask, cores)
    # NIfTI readers hand out Fortran-ordered arrays.
    data = np.asfortranarray(data)
    bench_layout("Fortran-ordered", data, bvals, bvecs, mask, cores)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--peak":
        measure_peak(sys.argv[2], sys.argv[3])
    else:
        main()
