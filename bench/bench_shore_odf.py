"""Throughput of `shore_odf_sh` and `shore_predict` on a brain-sized SHORE
coefficient volume, against the same products done the DIPY way (a float64
NumPy matrix product with DIPY's SHORE matrices).

Not a test: run it by hand (python3 bench/bench_shore_odf.py [--quick]) with
ORVANE_BUILD_DIR naming a build tree. Prints our time at one thread and at
all cores, the peer's, and the peak resident memory.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import numpy as np  # noqa: E402

from common import best_time, peak_rss_mib, use_build_tree  # noqa: E402

use_build_tree()
import _orvane  # noqa: E402
from shore_reference import BIG_DELTA, SMALL_DELTA, dipy_column_order  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    shape = (48, 48, 30) if args.quick else (96, 96, 60)
    radial_order, zeta = 6, 700.0
    rng = np.random.default_rng(0)
    k = sum((n // 2 + 1) * (2 * (n // 2) + 1) for n in range(radial_order + 1))
    coefficients = rng.normal(size=shape + (k,)).astype(np.float32)
    mask = np.ones(shape, dtype=bool)
    g = rng.normal(size=(90, 3))
    bvals = np.r_[np.zeros(6), np.repeat([1000.0, 2000.0, 3000.0], 30)]
    bvecs = np.vstack([np.zeros((6, 3)), g / np.linalg.norm(g, axis=1)[:, None]])

    from dipy.core.gradients import gradient_table
    from dipy.data import get_sphere
    from dipy.reconst.shm import real_sh_tournier
    from dipy.reconst.shore import shore_matrix, shore_matrix_odf

    dipy_k = len(list(dipy_column_order(radial_order)))
    dipy_coefficients = rng.normal(size=shape + (dipy_k,))
    table = gradient_table(bvals, bvecs=bvecs, big_delta=BIG_DELTA, small_delta=SMALL_DELTA, b0_threshold=50)
    design = shore_matrix(radial_order, zeta, table, tau=BIG_DELTA - SMALL_DELTA / 3)
    # DIPY's ODF as tournier07 SH: its ODF matrix on a dense sphere,
    # projected by least squares; one (28 × K) matrix applied per voxel.
    sphere = get_sphere(name="repulsion724")
    sh_basis, _, _ = real_sh_tournier(radial_order, sphere.theta, sphere.phi, legacy=False)
    odf_sh_matrix = np.linalg.pinv(sh_basis) @ shore_matrix_odf(radial_order, zeta, sphere.vertices)

    voxels = int(np.prod(shape))
    print(f"{voxels} voxels, K = {k}, {len(bvals)} volumes")
    for label, ours, peer, peer_label in [
        ("shore_odf_sh (lmax 6)", lambda t: _orvane.shore_odf_sh(coefficients, radial_order, zeta, 6, mask,
                                                                 n_threads=t),
         lambda: dipy_coefficients @ odf_sh_matrix.T, "DIPY ODF SH product"),
        ("shore_predict", lambda t: _orvane.shore_predict(coefficients, radial_order, zeta, bvals, bvecs,
                                                          big_delta=BIG_DELTA, small_delta=SMALL_DELTA,
                                                          n_threads=t),
         lambda: dipy_coefficients @ design.T, "DIPY design product"),
    ]:
        one = best_time(lambda: ours(1), repeat=3)
        every = best_time(lambda: ours(None), repeat=3)
        theirs = best_time(peer, repeat=3)
        print(f"{label:<24} ours 1 thread {one:8.3f} s  all cores {every:8.3f} s   {peer_label} {theirs:8.3f} s")
    print(f"peak resident memory {peak_rss_mib():.0f} MiB")


if __name__ == "__main__":
    main()
