"""Time of `shore_microstructure` (all six maps) on a whole-brain coefficient
volume at 1 and 8 threads, and DIPY's per-voxel `ShoreFit.rtop_signal` and
`ShoreFit.msd` (the two of the six that DIPY offers for SHORE) on the same
coefficients.

Not a test: run it by hand
    ORVANE_BUILD_DIR=build/release python3 bench/bench_shore_microstructure.py [--rounds 5]
(without ORVANE_BUILD_DIR the installed module is used; --installed also
times the installed module, for before/after figures). Every timing runs in
a fresh process (best of three calls there), so each row gets the peak
resident memory of its own process; the rows of one round run interleaved.
"""

import os
import sys
import warnings

for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_var] = "1"

import argparse
import resource

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from common import in_fresh_process, use_build_tree  # noqa: E402

RADIAL_ORDER, ZETA = 6, 700.0
BIG_DELTA, SMALL_DELTA = 0.03, 0.012
SHAPE = (96, 96, 60)
DIPY_SAMPLE = 2000


def dipy_column_order(radial_order):
    for l in range(0, radial_order + 1, 2):
        for n in range(l, (radial_order + l) // 2 + 1):
            for m in range(-l, l + 1):
                yield n, l, m


def our_column_order(radial_order):
    for n in range(radial_order + 1):
        for l in range(0, n + 1, 2):
            for m in range(-l, l + 1):
                yield n, l, m


def brain():
    """A brain-sized ellipsoid mask in a 96x96x60 grid (about 150,000 voxels),
    random coefficients in DIPY's and in our order, and one axis a voxel."""
    rng = np.random.default_rng(0)
    x, y, z = np.meshgrid(*[np.linspace(-1, 1, s) for s in SHAPE], indexing="ij")
    mask = (x / 0.81) ** 2 + (y / 0.81) ** 2 + (z / 0.83) ** 2 <= 1.0
    position = {index: k for k, index in enumerate(our_column_order(RADIAL_ORDER))}
    columns = list(dipy_column_order(RADIAL_ORDER))
    theirs = rng.normal(size=SHAPE + (len(columns),)) * 0.05
    theirs[..., 0] = 1.0
    ours = np.zeros(SHAPE + (len(position),), np.float32)
    for j, (n, l, m) in enumerate(columns):
        ours[..., position[(n, l, m)]] = -theirs[..., j] if m > 0 and m % 2 == 0 else theirs[..., j]
    directions = rng.normal(size=SHAPE + (3,)).astype(np.float32)
    return mask, ours, theirs, directions, columns


def one_timing(job):
    """In a fresh process: (best seconds of three calls, peak MiB)."""
    from common import best_time, use_build_tree

    which, threads, with_directions = job
    if which == "installed":
        os.environ.pop("ORVANE_BUILD_DIR", None)
    use_build_tree()
    mask, ours, theirs, directions, columns = brain()
    if which == "dipy":
        from dipy.core.gradients import gradient_table
        from dipy.reconst.shore import ShoreFit, ShoreModel

        rng = np.random.default_rng(1)
        bvals = np.r_[0.0, np.repeat([1000.0, 2500.0], 30)]
        bvecs = rng.normal(size=(61, 3))
        bvecs /= np.linalg.norm(bvecs, axis=1)[:, None]
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            table = gradient_table(bvals, bvecs=bvecs, big_delta=BIG_DELTA, small_delta=SMALL_DELTA)
            model = ShoreModel(table, radial_order=RADIAL_ORDER, zeta=ZETA)
        sample = theirs[mask][:DIPY_SAMPLE]

        def dipy_pass():
            for c in sample:
                fit = ShoreFit(model, c)
                fit.rtop_signal()
                fit.msd()

        seconds = best_time(dipy_pass, repeat=2) / len(sample) * int(mask.sum())
    else:
        import _orvane

        axes = directions if with_directions else None
        seconds = best_time(lambda: _orvane.shore_microstructure(ours, RADIAL_ORDER, ZETA, mask, axes,
                                                                 n_threads=threads), repeat=3)
    return seconds, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def timed(job):
    return in_fresh_process(one_timing, job)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--no-peer", action="store_true", help="skip the DIPY row")
    parser.add_argument("--no-directions", action="store_true",
                        help="call without directions (RTAP and RTPP come out NaN, no harmonics are evaluated)")
    parser.add_argument("--installed", action="store_true",
                        help="also time the installed module, interleaved (before/after figures in one run)")
    args = parser.parse_args()
    use_build_tree()  # refuses a named build tree that is not there before any child starts
    builds = ["ours", "installed"] if args.installed else ["ours"]
    with_directions = not args.no_directions
    jobs = [(build, threads, with_directions) for threads in (1, 8) for build in builds]
    jobs += [] if args.no_peer else [("dipy", 1, with_directions)]
    best = {}
    for _ in range(args.rounds):
        for job in jobs:
            seconds, peak = timed(job)
            key = job[:2]
            old = best.get(key, (float("inf"), 0.0))
            best[key] = (min(old[0], seconds), max(old[1], peak))
    mask = brain()[0]
    n = int(mask.sum())
    print(f"shore_microstructure, six maps, {n} voxels of a {SHAPE} grid, radial order {RADIAL_ORDER}, "
          f"{'with' if with_directions else 'without'} directions, best of {args.rounds} interleaved rounds")
    for build in builds:
        one, one_peak = best[(build, 1)]
        eight, eight_peak = best[(build, 8)]
        print(f"  {build:<9} 1 thread   {one:8.4f} s ({one / n * 1e6:7.3f} us/voxel)  peak {one_peak:6.0f} MiB")
        print(f"  {build:<9} 8 threads  {eight:8.4f} s ({eight / n * 1e6:7.3f} us/voxel)  peak {eight_peak:6.0f} MiB"
              f"  speed-up {one / eight:5.2f}x")
    one = best[("ours", 1)][0]
    eight = best[("ours", 8)][0]
    if not args.no_peer:
        peer, peer_peak = best[("dipy", 1)]
        print(f"  DIPY rtop_signal + msd, 1 thread, extrapolated from {DIPY_SAMPLE} voxels: {peer:8.3f} s  "
              f"peak {peer_peak:6.0f} MiB  ours/peer {one / peer:6.3f}x (1 thread), {eight / peer:6.3f}x (8)")


if __name__ == "__main__":
    main()
