"""Reorientation onto the RAS+ grid: our canonicalisation against nibabel's
as_closest_canonical (made contiguous, as a container needs it), on the same
volumes. Run with the test-only modules on the path, e.g.
    ORVANE_BUILD_DIR=build/release python3 bench/canon_bench.py
Prints the best of three runs of each and the process's peak memory. Our
time includes the test-only module's copy of the result into a NumPy array.
"""

import resource
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import use_build_tree  # noqa: E402

use_build_tree()
import _orvane_test_canon as canon  # noqa: E402
import nibabel as nib  # noqa: E402
import numpy as np  # noqa: E402

AFFINES = {
    "axes swapped": np.array([[0, -2.0, 0, 90], [0, 0, 2, -126], [-2.0, 0, 0, -72], [0, 0, 0, 1]]),
    "x flipped": np.array([[-2.0, 0, 0, 90], [0, 2, 0, -126], [0, 0, 2, -72], [0, 0, 0, 1]]),
}
SHAPES = [(128, 128, 80, 45), (256, 256, 160)]


def best_of(n, f):
    times = []
    for _ in range(n):
        start = time.perf_counter()
        result = f()
        times.append(time.perf_counter() - start)
    return min(times), result


def main():
    rng = np.random.default_rng(0)
    for shape in SHAPES:
        volume = rng.random(size=shape, dtype=np.float32)
        ours_f = canon.canonicalize_coefficients if volume.ndim == 4 else canon.canonicalize_volume3
        for name, affine in AFFINES.items():
            ours_t, ours = best_of(3, lambda: ours_f(volume, affine))
            peer_t, peer = best_of(
                3,
                lambda: np.ascontiguousarray(
                    np.asarray(nib.as_closest_canonical(nib.Nifti1Image(volume, affine)).dataobj)
                ),
            )
            ours = ours[0] if volume.ndim == 4 else ours
            same = np.array_equal(ours, peer)
            print(f"{str(shape):20} {name:13} ours {ours_t:.3f} s  nibabel {peer_t:.3f} s  equal {same}")
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"peak memory {peak:.0f} MiB")


if __name__ == "__main__":
    main()
