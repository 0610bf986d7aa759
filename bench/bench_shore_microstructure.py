"""Throughput of `shore_microstructure` (all six maps) against DIPY's
per-voxel `ShoreFit.rtop_signal` and `ShoreFit.msd` (the two of the six that
DIPY offers for SHORE) on the same coefficients.

Not a test: run it by hand (python3 bench/bench_shore_microstructure.py)
with ORVANE_BUILD_DIR=build/dev, else the installed module. Prints the time
per voxel of each and the peak resident memory of the process.
"""

import os
import sys
import warnings

for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_var] = "1"

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from common import best_time, peak_rss_mib, use_build_tree  # noqa: E402

use_build_tree()
import _orvane  # noqa: E402
import _orvane_test_shore as _shore  # noqa: E402

RADIAL_ORDER, ZETA = 6, 700.0
BIG_DELTA, SMALL_DELTA = 0.03, 0.012


def dipy_column_order(radial_order):
    for l in range(0, radial_order + 1, 2):
        for n in range(l, (radial_order + l) // 2 + 1):
            for m in range(-l, l + 1):
                yield n, l, m


def main():
    from dipy.core.gradients import gradient_table
    from dipy.reconst.shore import ShoreFit, ShoreModel

    rng = np.random.default_rng(0)
    shape = (60, 60, 40)
    position = {tuple(int(v) for v in row): k for k, row in enumerate(_shore.basis_indices(RADIAL_ORDER))}
    columns = list(dipy_column_order(RADIAL_ORDER))
    theirs = rng.normal(size=shape + (len(columns),)) * 0.05
    theirs[..., 0] = 1.0
    ours = np.zeros(shape + (len(position),), np.float32)
    for j, (n, l, m) in enumerate(columns):
        ours[..., position[(n, l, m)]] = -theirs[..., j] if m > 0 and m % 2 == 0 else theirs[..., j]
    mask = np.ones(shape, bool)
    directions = rng.normal(size=shape + (3,)).astype(np.float32)
    n_voxels = mask.sum()

    one = best_time(lambda: _orvane.shore_microstructure(ours, RADIAL_ORDER, ZETA, mask, directions, n_threads=1),
                    repeat=3)
    every = best_time(lambda: _orvane.shore_microstructure(ours, RADIAL_ORDER, ZETA, mask, directions), repeat=3)

    bvals = np.r_[0.0, np.repeat([1000.0, 2500.0], 30)]
    bvecs = rng.normal(size=(61, 3))
    bvecs /= np.linalg.norm(bvecs, axis=1)[:, None]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        table = gradient_table(bvals, bvecs=bvecs, big_delta=BIG_DELTA, small_delta=SMALL_DELTA)
        model = ShoreModel(table, radial_order=RADIAL_ORDER, zeta=ZETA)
    sample = theirs.reshape(-1, len(columns))[:2000]

    def dipy_pass():
        for c in sample:
            fit = ShoreFit(model, c)
            fit.rtop_signal()
            fit.msd()

    peer = best_time(dipy_pass, repeat=2) / len(sample)
    print(f"voxels: {n_voxels}, radial order {RADIAL_ORDER} ({len(position)} coefficients)")
    print(f"ours, six maps, 1 thread        {one / n_voxels * 1e6:9.3f} us/voxel")
    print(f"ours, six maps, all cores       {every / n_voxels * 1e6:9.3f} us/voxel")
    print(f"DIPY, rtop_signal + msd         {peer * 1e6:9.3f} us/voxel   ({peer / (one / n_voxels):.1f}x ours at 1 thread)")
    print(f"peak RSS {peak_rss_mib():.1f} MiB")


if __name__ == "__main__":
    main()
