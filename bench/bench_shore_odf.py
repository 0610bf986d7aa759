"""Throughput of `shore_odf_sh` and `shore_predict` on a brain-sized SHORE
coefficient volume, against the same products done the DIPY way (a float64
NumPy matrix product with DIPY's SHORE matrices).

Not a test: run it by hand
    ORVANE_BUILD_DIR=build/release python3 bench/bench_shore_odf.py [--quick] [--rounds 3]
        [--only shore_odf_sh] [--before BUILD_DIR]
Every timing (the best of three calls) runs in a fresh process, so each row
also gets the peak resident memory of its own process; the rows of one round
run interleaved. Prints our time at one thread and at all cores and the
peer's, each the median and the best of the rounds; with --before, also the
module of that build tree, interleaved (which build goes first alternates),
and the median over the rounds of each round's ratio to it.
"""

import argparse
import os
import statistics
import sys

for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import numpy as np  # noqa: E402

from common import best_time, earlier_build_tree, in_fresh_process, peak_rss_mib, use_build_tree  # noqa: E402

RADIAL_ORDER, ZETA = 6, 700.0
FUNCTIONS = ("shore_odf_sh", "shore_predict")


def inputs(quick):
    shape = (48, 48, 30) if quick else (96, 96, 60)
    rng = np.random.default_rng(0)
    k = sum((n // 2 + 1) * (2 * (n // 2) + 1) for n in range(RADIAL_ORDER + 1))
    coefficients = rng.normal(size=shape + (k,)).astype(np.float32)
    mask = np.ones(shape, dtype=bool)
    g = rng.normal(size=(90, 3))
    bvals = np.r_[np.zeros(6), np.repeat([1000.0, 2000.0, 3000.0], 30)]
    bvecs = np.vstack([np.zeros((6, 3)), g / np.linalg.norm(g, axis=1)[:, None]])
    return coefficients, mask, bvals, bvecs, rng


def peer_call(function, quick):
    """The DIPY way: one float64 matrix applied to every voxel."""
    from dipy.core.gradients import gradient_table
    from dipy.data import get_sphere
    from dipy.reconst.shm import real_sh_tournier
    from dipy.reconst.shore import shore_matrix, shore_matrix_odf
    from shore_reference import BIG_DELTA, SMALL_DELTA, dipy_column_order

    coefficients, _, bvals, bvecs, rng = inputs(quick)
    dipy_k = len(list(dipy_column_order(RADIAL_ORDER)))
    dipy_coefficients = rng.normal(size=coefficients.shape[:3] + (dipy_k,))
    if function == "shore_odf_sh":
        # DIPY's ODF as tournier07 SH: its ODF matrix on a dense sphere,
        # projected by least squares; one (28 × K) matrix applied per voxel.
        sphere = get_sphere(name="repulsion724")
        sh_basis, _, _ = real_sh_tournier(RADIAL_ORDER, sphere.theta, sphere.phi, legacy=False)
        matrix = np.linalg.pinv(sh_basis) @ shore_matrix_odf(RADIAL_ORDER, ZETA, sphere.vertices)
    else:
        table = gradient_table(bvals, bvecs=bvecs, big_delta=BIG_DELTA, small_delta=SMALL_DELTA, b0_threshold=50)
        matrix = shore_matrix(RADIAL_ORDER, ZETA, table, tau=BIG_DELTA - SMALL_DELTA / 3)
    return lambda: dipy_coefficients @ matrix.T


def one_timing(job):
    """In a fresh process: (best seconds of three calls, peak MiB)."""
    which, function, threads, quick, before = job
    if which == "dipy":
        call = peer_call(function, quick)
    else:
        if which == "before":
            os.environ["ORVANE_BUILD_DIR"] = before
        use_build_tree()
        import _orvane
        from shore_reference import BIG_DELTA, SMALL_DELTA

        coefficients, mask, bvals, bvecs, _ = inputs(quick)
        if function == "shore_odf_sh":
            def call():
                return _orvane.shore_odf_sh(coefficients, RADIAL_ORDER, ZETA, 6, mask, n_threads=threads)
        else:
            def call():
                return _orvane.shore_predict(coefficients, RADIAL_ORDER, ZETA, bvals, bvecs, big_delta=BIG_DELTA,
                                             small_delta=SMALL_DELTA, n_threads=threads)
    return best_time(call, repeat=3), peak_rss_mib()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--only", choices=FUNCTIONS, help="time one function only")
    parser.add_argument("--before", metavar="BUILD_DIR",
                        help="also time the module of this build tree, interleaved (before/after figures in one run)")
    args = parser.parse_args()
    use_build_tree()  # refuses a named build tree that is not there before any child starts
    before = earlier_build_tree(args.before)
    functions = (args.only,) if args.only else FUNCTIONS
    builds = ["ours"] + (["before"] if args.before else [])
    groups = []
    for function in functions:
        groups.append([("dipy", function, None, args.quick, before)])
        for threads in (1, None):
            groups.append([(build, function, threads, args.quick, before) for build in builds])
    times = {}
    peaks = {}
    for round_index in range(args.rounds):
        for group in groups:
            # Which build goes first alternates from round to round.
            for job in (group if round_index % 2 == 0 else reversed(group)):
                key = job[:3]
                seconds, peak = in_fresh_process(one_timing, job)
                times.setdefault(key, []).append(seconds)
                peaks[key] = max(peaks.get(key, 0.0), peak)

    shape = inputs(args.quick)[0].shape
    print(f"{int(np.prod(shape[:3]))} voxels, K = {shape[3]}, radial order {RADIAL_ORDER}, {args.rounds} interleaved "
          "round(s), each figure the best of three calls in a fresh process: median (best) over the rounds")
    for function in functions:
        peer_key = ("dipy", function, None)
        peer = statistics.median(times[peer_key])
        peer_label = "DIPY ODF SH product" if function == "shore_odf_sh" else "DIPY design product"
        print(f"{function}: {peer_label} {peer:8.4f} s ({min(times[peer_key]):8.4f}), peak {peaks[peer_key]:.0f} MiB")
        for threads in (1, None):
            for build in builds:
                key = (build, function, threads)
                ours = statistics.median(times[key])
                label = "1 thread " if threads == 1 else "all cores"
                line = (f"  {build:<6} {label} {ours:8.4f} s ({min(times[key]):8.4f})  ours/peer {ours / peer:6.3f}x"
                        f"  peak {peaks[key]:5.0f} MiB")
                if build != "ours":
                    pairs = [a / b for a, b in zip(times[("ours", function, threads)], times[key])]
                    line += (f"  this build/{build} per round: median {statistics.median(pairs):.3f} "
                             f"(min {min(pairs):.3f}, max {max(pairs):.3f})")
                print(line)


if __name__ == "__main__":
    main()
