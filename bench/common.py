"""Shared helpers of the benchmarks: timing, peak memory, the gradient
directions their phantoms are sampled on and the tournier07 basis their
references evaluate series in."""

import multiprocessing as mp
import os
import resource
import sys
import time
from importlib.machinery import EXTENSION_SUFFIXES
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


def tournier(directions, lmax):
    """The tournier07 basis (DIPY's `real_sh_tournier`, not legacy) at the
    directions (any shape ending in 3; they need not be unit vectors): one row
    per direction."""
    from dipy.reconst.shm import real_sh_tournier

    d = np.asarray(directions, np.float64).reshape(-1, 3)
    d = d / np.linalg.norm(d, axis=1, keepdims=True)
    basis, _, _ = real_sh_tournier(lmax, np.arccos(np.clip(d[:, 2], -1, 1)), np.arctan2(d[:, 1], d[:, 0]),
                                   legacy=False)
    return basis


def use_build_tree():
    """Import the test-only modules (and, with ORVANE_BUILD_DIR, `_orvane`)
    from a build tree, as the tests do. A build tree named by ORVANE_BUILD_DIR
    (relative to the repository root) must hold a built `_orvane`: otherwise
    the run stops with a message, since going on would silently time the
    installed module instead."""
    named = os.environ.get("ORVANE_BUILD_DIR")
    build = Path(named) if named else ROOT / "build" / "release"
    if not build.is_absolute():
        build = ROOT / build
    if named:
        if not build.is_dir():
            sys.exit(f"ORVANE_BUILD_DIR={named}: there is no build tree at {build}. scripts/setup.sh builds "
                     "build/release (and installs that module); a development build "
                     "(cmake -S . -B build/dev -G Ninja -DORVANE_BUILD_TESTS=ON && cmake --build build/dev) "
                     "makes build/dev. Name one of those, or unset ORVANE_BUILD_DIR to use the installed module.")
        if not any((build / "python" / f"_orvane{suffix}").is_file() for suffix in EXTENSION_SUFFIXES):
            sys.exit(f"ORVANE_BUILD_DIR={named}: the build tree {build} holds no built _orvane in "
                     f"{build / 'python'}; build it (cmake --build {named}) or unset ORVANE_BUILD_DIR to use the "
                     "installed module.")
        sys.path.insert(0, str(build / "python"))
    sys.path.insert(0, str(build / "tests" / "ext"))



def earlier_build_tree(named):
    """The absolute path of the build tree a --before option names, checked
    as use_build_tree checks ORVANE_BUILD_DIR (a missing tree or module stops
    the run before any child starts), or None when none is named. The
    variable is left as it was."""
    if not named:
        return None
    saved = os.environ.get("ORVANE_BUILD_DIR")
    os.environ["ORVANE_BUILD_DIR"] = named
    try:
        use_build_tree()
    finally:
        if saved is None:
            os.environ.pop("ORVANE_BUILD_DIR")
        else:
            os.environ["ORVANE_BUILD_DIR"] = saved
    return str(Path(named) if Path(named).is_absolute() else ROOT / named)

def results_of_both_trees(script, before, arguments):
    """{"before": ..., "after": ...}: what `script --child PATH` (with
    `arguments`) pickles to PATH, run once with the module of the `before`
    build tree and once with that of ORVANE_BUILD_DIR (build/release when
    unset), each in its own process."""
    import pickle
    import subprocess
    import tempfile

    after = os.environ.get("ORVANE_BUILD_DIR", "build/release")
    results = {}
    with tempfile.TemporaryDirectory() as tmp:
        for side, tree in (("before", before), ("after", after)):
            tree = Path(tree) if Path(tree).is_absolute() else ROOT / tree
            path = Path(tmp) / f"{side}.pickle"
            subprocess.run([sys.executable, str(script), *arguments, "--child", str(path)], check=True,
                           env={**os.environ, "ORVANE_BUILD_DIR": str(tree)})
            with open(path, "rb") as f:
                results[side] = pickle.load(f)
    return results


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


def single_shell_chain(orvane, data, bvals, bvecs, mask):
    """The single-shell example's chain on one set: RESTORE tensors, the
    three responses, SS3T and mtnormalise. Returns (wm, gm, csf, lmax_wm,
    responses), what ss3t_export takes after the affine and the mask."""
    dti = orvane.dti_fit_restore(data, bvals, bvecs, mask)
    resp = orvane.estimate_responses(data, bvals, bvecs, mask, dti, erode=0, sfwm_pct=5.0, gm_pct=10.0,
                                     csf_pct=20.0)
    responses = (resp["wm"], resp["gm"], resp["csf"])
    fit = orvane.ss3t_fit(data, bvals, bvecs, mask, *responses, icls_max_iter=1000)
    wm, gm, csf, _ = orvane.mtnormalise(fit["wm"], fit["gm"], fit["csf"], mask)
    return wm, gm, csf, fit["lmax_wm"], responses
