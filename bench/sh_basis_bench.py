"""tournier07 SH evaluation: our basis matrix and amplitude application
against DIPY's basis (and NumPy's product) on the same data.

Each side runs in its own process so that its peak memory is its own.
Run from the repository root after a build with tests:

    ORVANE_BUILD_DIR=build/release python3 bench/sh_basis_bench.py
"""

import resource
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import use_build_tree  # noqa: E402

use_build_tree()

N_DIRECTIONS = 200_000
N_VOXELS = 100_000
HEMISPHERE = 321
LMAX = 8


def directions(n, seed):
    v = np.random.default_rng(seed).normal(size=(n, 3))
    v /= np.linalg.norm(v, axis=1)[:, None]
    return v.astype(np.float32)


def angles(d):
    d = d.astype(np.float64)
    return np.arccos(np.clip(d[:, 2], -1, 1)), np.arctan2(d[:, 1], d[:, 0])


def timed(f):
    best = float("inf")
    for _ in range(3):
        t = time.perf_counter()
        out = f()
        best = min(best, time.perf_counter() - t)
    return best, out


def run_side(side):
    many = directions(N_DIRECTIONS, 1)
    hemisphere = directions(HEMISPHERE, 2)
    coefficients = np.random.default_rng(3).normal(size=(N_VOXELS, (LMAX + 1) * (LMAX + 2) // 2)).astype(np.float32)
    if side == "ours":
        import _orvane_test_sh as sh

        t_matrix, _ = timed(lambda: sh.tournier07_matrix(many, LMAX))
        t_apply, _ = timed(lambda: sh.tournier07_amplitudes(hemisphere, LMAX, coefficients))
    else:
        import warnings

        warnings.simplefilter("ignore")
        from dipy.reconst.shm import real_sh_tournier

        theta, phi = angles(many)
        t_matrix, _ = timed(lambda: real_sh_tournier(LMAX, theta, phi, legacy=False)[0])
        ht, hp = angles(hemisphere)
        basis = real_sh_tournier(LMAX, ht, hp, legacy=False)[0].astype(np.float32)
        t_apply, _ = timed(lambda: np.maximum(coefficients @ basis.T, 0.0))
    peak_mib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"{side} {t_matrix:.4f} {t_apply:.4f} {peak_mib:.0f}")


def main():
    if len(sys.argv) > 1:
        run_side(sys.argv[1])
        return
    results = {}
    for side in ("ours", "dipy"):
        out = subprocess.run([sys.executable, __file__, side], check=True, capture_output=True, text=True).stdout
        name, t_matrix, t_apply, peak = out.split()
        results[name] = (float(t_matrix), float(t_apply), peak)
    print(f"basis matrix, {N_DIRECTIONS} directions, lmax {LMAX}:")
    print(f"  ours {results['ours'][0] * 1e3:8.1f} ms   DIPY real_sh_tournier {results['dipy'][0] * 1e3:8.1f} ms")
    print(f"amplitudes, {N_VOXELS} voxels x {HEMISPHERE} directions (clamped):")
    print(f"  ours {results['ours'][1] * 1e3:8.1f} ms   NumPy product {results['dipy'][1] * 1e3:8.1f} ms"
          " (ours one thread, voxel by voxel)")
    print(f"peak memory: ours {results['ours'][2]} MiB   DIPY/NumPy {results['dipy'][2]} MiB")


if __name__ == "__main__":
    main()
