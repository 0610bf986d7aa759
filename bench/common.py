"""Shared helpers of the benchmarks: timing, peak memory and the gradient
directions their phantoms are sampled on."""

import multiprocessing as mp
import os
import resource
import sys
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent


def fibonacci_directions(n, hemisphere=False):
    """n unit vectors spread evenly by the golden angle over the sphere, or
    over its upper half (z > 0) with hemisphere=True."""
    i = np.arange(n) + 0.5
    z = 1.0 - (1.0 if hemisphere else 2.0) * i / n
    phi = np.pi * (1.0 + 5.0**0.5) * i
    r = np.sqrt(1.0 - z * z)
    return np.column_stack([r * np.cos(phi), r * np.sin(phi), z])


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
