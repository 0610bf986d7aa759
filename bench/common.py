"""Shared helpers of the benchmarks: timing and peak memory."""

import multiprocessing as mp
import os
import resource
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def use_build_tree():
    """Import the test-only modules (and, with ORVANE_BUILD_DIR, `_orvane`)
    from a build tree, as the tests do."""
    build = Path(os.environ.get("ORVANE_BUILD_DIR", ROOT / "build" / "release"))
    if not build.is_absolute():
        build = ROOT / build
    if "ORVANE_BUILD_DIR" in os.environ:
        sys.path.insert(0, str(build / "python"))
    sys.path.insert(0, str(build / "tests" / "ext"))


def best_time(fn, repeat=5, number=1):
    """Best wall time of `number` calls, over `repeat` rounds, per call."""
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in range(number):
            fn()
        best = min(best, (time.perf_counter() - start) / number)
    return best


def peak_rss_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def report(label, ours, peer, peer_label):
    print(f"{label:<44} ours {ours * 1e6:12.2f} us   {peer_label} {peer * 1e6:12.2f} us   ratio {peer / ours:8.2f}x")


def in_fresh_process(fn, *args):
    """fn(*args) in a freshly spawned interpreter, so that its peak memory is
    its own; the pool is closed and joined, leaving nothing behind."""
    with mp.get_context("spawn").Pool(1) as pool:
        result = pool.apply(fn, args)
        pool.close()
        pool.join()
    return result
