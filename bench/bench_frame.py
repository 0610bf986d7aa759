"""Call-frame overhead and the DWI input copy.

- `version()` and a fully keyworded `affine_rotation(affine=...)` against a
  Python function of the same signature doing the same work with numpy;
- the owned copy of a Fortran-ordered 96x96x60x65 float32 volume (what a
  model fit makes of its `data`) against `numpy.ascontiguousarray`.
"""

import numpy as np

from common import best_time, peak_rss_mib, report, use_build_tree

use_build_tree()
import _orvane  # noqa: E402
import _orvane_test_frame as frame  # noqa: E402


def python_version():
    return "0.1.0"


def python_affine_rotation(affine):
    block = affine[:3, :3]
    s = (block[0] * block[0] + block[1] * block[1]) + block[2] * block[2]
    return block / np.sqrt(s)


def main():
    n = 200000
    report("version()", best_time(_orvane.version, number=n), best_time(python_version, number=n), "python")
    affine = np.diag([2.0, 3.0, 4.0, 1.0])
    report(
        "affine_rotation(affine=...)",
        best_time(lambda: _orvane.affine_rotation(affine=affine), number=n // 10),
        best_time(lambda: python_affine_rotation(affine=affine), number=n // 10),
        "numpy ",
    )

    shape = (96, 96, 60, 65)
    data = np.asfortranarray(np.random.default_rng(0).random(shape, dtype=np.float32))
    mask = np.zeros(shape[:3], bool)
    bvals = np.zeros(shape[3])
    bvecs = np.zeros((shape[3], 3))
    ours = best_time(lambda: frame.dwi_input(data, mask, bvals, bvecs), repeat=5)
    peer = best_time(lambda: np.ascontiguousarray(data), repeat=5)
    report("DWI input copy, Fortran 96x96x60x65 f32", ours, peer, "numpy ")
    ours1 = best_time(lambda: frame.dwi_input(data, mask, bvals, bvecs, n_threads=1), repeat=5)
    report("  same, one thread", ours1, peer, "numpy ")
    print(f"input {data.nbytes / 2**20:.0f} MiB, peak RSS {peak_rss_mib():.0f} MiB")


if __name__ == "__main__":
    main()
