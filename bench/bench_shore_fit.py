"""Time of `shore_fit` against DIPY's ShoreModel on the same simulated
multi-shell voxels (141 volumes: 6 b=0 and three shells of 45).

Not a test: run it by hand
    ORVANE_BUILD_DIR=build/release python3 bench/bench_shore_fit.py [--voxels 512] [--rounds 3]
(without ORVANE_BUILD_DIR the installed module is used; --installed also
times the installed module, and --before BUILD_DIR the module of another
build tree, for before/after figures; --rows l2 times only the rows whose
label starts with l2). Every timing runs in a fresh process, so each row
also gets the peak resident memory of its own process; the rows of one round
run interleaved, and the median and the best of the rounds are printed, with
the median over the rounds of each round's ratio to the earlier build. DIPY's
ridge fit (its only comparable path, single-threaded) is the peer of every
row, the default "l1" ("l2-anchored", 20-weight path) among them, at 1 and at
8 threads of ours.
"""

import os

for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_var] = "1"

import argparse
import resource
import statistics
import sys
import time
import warnings

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from common import earlier_build_tree, in_fresh_process, use_build_tree  # noqa: E402

BIG_DELTA, SMALL_DELTA = 0.03, 0.01
N_B0, PER_SHELL, SHELLS = 6, 45, (1000.0, 2000.0, 3000.0)

ROWS = [
    ("l1 l2-anchored (default)", dict()),
    ("l1 path-bic", dict(alpha_mode="path-bic")),
    ("l1 alpha-ratio", dict(alpha_mode="alpha-ratio")),
    ("l2", dict(regularization="l2")),
    ("nonneg", dict(regularization="nonneg")),
]


def fibonacci_directions(n, twist):
    i = np.arange(n) + 0.5
    z = 1.0 - 2.0 * i / n
    phi = np.pi * (1.0 + 5.0**0.5) * i + twist
    r = np.sqrt(1.0 - z * z)
    return np.stack([r * np.cos(phi), r * np.sin(phi), z], axis=1)


def simulate(voxels, seed=0):
    from dipy.core.gradients import gradient_table
    from dipy.sims.voxel import multi_tensor

    rng = np.random.default_rng(seed)
    bvals = np.r_[np.zeros(N_B0), np.repeat(SHELLS, PER_SHELL)]
    bvecs = np.vstack([np.zeros((N_B0, 3))] + [fibonacci_directions(PER_SHELL, k) for k in range(len(SHELLS))])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        table = gradient_table(bvals, bvecs=bvecs, big_delta=BIG_DELTA, small_delta=SMALL_DELTA, b0_threshold=50)
    evals = np.array([[0.0017, 0.0003, 0.0003], [0.0015, 0.0004, 0.0004]])
    data = np.empty((voxels, 1, 1, len(bvals)), np.float32)
    for i in range(voxels):
        angles = [tuple(rng.uniform(0, 180, 2)), tuple(rng.uniform(0, 180, 2))]
        data[i, 0, 0], _ = multi_tensor(table, evals, S0=100.0, angles=angles, fractions=[60, 40], snr=30, rng=rng)
    return data, bvals, bvecs, table


def peak_rss_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def one_timing(job):
    """In a fresh process: (seconds, peak MiB) of one call."""
    which, options, threads, voxels, before = job
    from common import use_build_tree

    if which == "installed":
        os.environ.pop("ORVANE_BUILD_DIR", None)
    elif which == "before":
        os.environ["ORVANE_BUILD_DIR"] = before
    use_build_tree()
    data, bvals, bvecs, table = simulate(voxels)
    if which == "dipy":
        from dipy.reconst.shore import ShoreModel

        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            model = ShoreModel(table, radial_order=6, zeta=700, lambdaN=1e-8, lambdaL=1e-8,
                               tau=BIG_DELTA - SMALL_DELTA / 3)
            signal = data.astype(np.float64)
            start = time.perf_counter()
            model.fit(signal)
            seconds = time.perf_counter() - start
    else:
        import _orvane

        mask = np.ones(data.shape[:3], bool)
        start = time.perf_counter()
        _orvane.shore_fit(data, bvals, bvecs, mask, big_delta=BIG_DELTA, small_delta=SMALL_DELTA, n_threads=threads,
                          **options)
        seconds = time.perf_counter() - start
    return seconds, peak_rss_mib()


def timed(job):
    return in_fresh_process(one_timing, job)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--voxels", type=int, default=512)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--only-default", action="store_true", help="time only the default l1 row and DIPY")
    parser.add_argument("--rows", nargs="+", metavar="LABEL",
                        help="time only the rows whose label starts with one of these (and DIPY)")
    parser.add_argument("--installed", action="store_true",
                        help="also time the installed module, interleaved (before/after figures in one run)")
    parser.add_argument("--before", metavar="BUILD_DIR",
                        help="also time the module of this build tree, interleaved (before/after figures in one run)")
    args = parser.parse_args()
    use_build_tree()  # refuses a named build tree that is not there before any child starts
    before = earlier_build_tree(args.before)
    rows = ROWS[:1] if args.only_default else ROWS
    if args.rows:
        rows = [row for row in rows if row[0].startswith(tuple(args.rows))]
    builds = ["ours"] + (["before"] if args.before else []) + (["installed"] if args.installed else [])
    jobs = [("dipy", {}, 1, args.voxels, before)]
    jobs += [(build, options, threads, args.voxels, before) for _, options in rows for threads in (1, 8)
             for build in builds]
    times = {}
    peaks = {}
    for round_index in range(args.rounds):
        # Which build goes first alternates from round to round.
        order = jobs if round_index % 2 == 0 else jobs[:1] + [
            job for i in range(1, len(jobs), len(builds)) for job in reversed(jobs[i:i + len(builds)])]
        for job in order:
            key = (job[0], repr(job[1]), job[2])
            seconds, peak = timed(job)
            times.setdefault(key, []).append(seconds)
            peaks[key] = max(peaks.get(key, 0.0), peak)

    peer_key = ("dipy", repr({}), 1)
    peer = statistics.median(times[peer_key])
    print(f"shore_fit, {args.voxels} voxels x {N_B0 + PER_SHELL * len(SHELLS)} volumes, {args.rounds} interleaved "
          f"rounds (median, best); peer: DIPY ShoreModel (l2, radial order 6), 1 thread, median {peer:.4f} s, "
          f"peak {peaks[peer_key]:.0f} MiB")
    for label, options in rows:
        for threads in (1, 8):
            for build in builds:
                key = (build, repr(options), threads)
                ours = statistics.median(times[key])
                line = (f"  {label:<26} {threads} thread(s): {build:<9} {ours * 1e3:9.3f} ms (best "
                        f"{min(times[key]) * 1e3:9.3f}; {ours / args.voxels * 1e6:8.2f} us/voxel)  "
                        f"ours/peer {ours / peer:7.3f}x  peak {peaks[key]:6.0f} MiB")
                if build != "ours":
                    pairs = [a / b for a, b in zip(times[("ours", repr(options), threads)], times[key])]
                    line += (f"  this build/{build} per round: median {statistics.median(pairs):.3f} "
                             f"(min {min(pairs):.3f}, max {max(pairs):.3f})")
                print(line)


if __name__ == "__main__":
    main()
