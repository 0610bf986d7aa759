"""Throughput of `shore_fit` against DIPY's ShoreModel on simulated
multi-shell crossings.

Not a test: run it by hand (python3 bench/bench_shore_fit.py [--voxels N])
with the module on the path (ORVANE_BUILD_DIR=build/dev, else the installed
one). Prints voxels per second for every regularisation at one thread and at
four, DIPY's ridge fit (its only comparable path) on the same voxels, and
the process's peak memory.
"""

import os

for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_var] = "1"

import argparse
import time
import warnings

import numpy as np

from common import peak_rss_mib, use_build_tree

use_build_tree()
import _orvane  # noqa: E402

BIG_DELTA, SMALL_DELTA = 0.03, 0.01


def simulate(voxels, seed=0):
    from dipy.core.gradients import gradient_table
    from dipy.sims.voxel import multi_tensor

    rng = np.random.default_rng(seed)
    g = rng.normal(size=(90, 3))
    g /= np.linalg.norm(g, axis=1)[:, None]
    bvals = np.r_[0.0, 0.0, np.repeat([1000.0, 2000.0, 3000.0], 30)]
    bvecs = np.vstack([np.zeros((2, 3)), g])
    table = gradient_table(bvals, bvecs=bvecs, big_delta=BIG_DELTA, small_delta=SMALL_DELTA, b0_threshold=50)
    evals = np.array([[0.0017, 0.0003, 0.0003], [0.0015, 0.0004, 0.0004]])
    data = np.empty((voxels, 1, 1, len(bvals)), np.float32)
    for i in range(voxels):
        angles = [tuple(rng.uniform(0, 180, 2)), tuple(rng.uniform(0, 180, 2))]
        data[i, 0, 0], _ = multi_tensor(table, evals, S0=100.0, angles=angles, fractions=[60, 40], snr=30,
                                        rng=rng)
    return data, bvals, bvecs, table


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--voxels", type=int, default=2000)
    args = parser.parse_args()
    data, bvals, bvecs, table = simulate(args.voxels)
    mask = np.ones(data.shape[:3], bool)
    n = args.voxels

    for label, options in [("l2", dict(regularization="l2")), ("nonneg", dict(regularization="nonneg")),
                           ("l1 l2-anchored", dict()), ("l1 path-bic", dict(alpha_mode="path-bic")),
                           ("l1 alpha-ratio", dict(alpha_mode="alpha-ratio"))]:
        for threads in (1, 4):
            seconds = timed(lambda: _orvane.shore_fit(data, bvals, bvecs, mask, big_delta=BIG_DELTA,
                                                      small_delta=SMALL_DELTA, n_threads=threads, **options))
            print(f"ours  {label:<16} {threads} thread(s) {n / seconds:12.0f} voxels/s")

    from dipy.reconst.shore import ShoreModel

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model = ShoreModel(table, radial_order=6, zeta=700, lambdaN=1e-8, lambdaL=1e-8,
                           tau=BIG_DELTA - SMALL_DELTA / 3)
        seconds = timed(lambda: model.fit(data.astype(np.float64)))
    print(f"DIPY  ShoreModel l2    1 thread(s) {n / seconds:12.0f} voxels/s")
    print(f"peak resident memory {peak_rss_mib():.1f} MiB")


if __name__ == "__main__":
    main()
