"""Time of `estimate_responses` against MRtrix3's `dwi2response dhollander`
on a simulated single-shell series (three tissue slabs, 1 % noise).

Not a test: run it by hand (python3 bench/bench_responses.py [--quick]) with
the module on the path (ORVANE_BUILD_DIR=build/release, the build tree scripts/setup.sh
makes, or build/dev of a development build; without it the installed one).
dwi2response fits its own tensors; our figure is shown without and with the
`dti_fit_restore` call that feeds it. Peak memory is the resident-set peak
of this process.
"""

import argparse
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import best_time, peak_rss_mib, use_build_tree  # noqa: E402

use_build_tree()
import _orvane  # noqa: E402


def series(grid, n_dwi=60, seed=0):
    rng = np.random.default_rng(seed)
    i = np.arange(n_dwi) + 0.5
    z = 1.0 - i / n_dwi
    phi = np.pi * (1.0 + 5.0**0.5) * i
    r = np.sqrt(1.0 - z * z)
    dirs = np.column_stack([r * np.cos(phi), r * np.sin(phi), z])
    bvecs = np.vstack([np.zeros((5, 3)), dirs])
    bvals = np.r_[np.zeros(5), np.full(n_dwi, 1000.0)]
    x = np.arange(grid[0])[:, None, None] * np.ones(grid)
    wm, gm = x < grid[0] / 3, (x >= grid[0] / 3) & (x < 2 * grid[0] / 3)
    axis = np.array([1.0, 0.0, 0.0])
    cos2 = (bvecs @ axis) ** 2
    wm_signal = 1000.0 * np.exp(-1000.0 * (0.3e-3 + 1.4e-3 * cos2))
    gm_signal = 1100.0 * np.exp(-1000.0 * 0.8e-3) * np.ones_like(cos2)
    csf_signal = 3000.0 * np.exp(-1000.0 * 3.0e-3) * np.ones_like(cos2)
    for signal, s0 in ((wm_signal, 1000.0), (gm_signal, 1100.0), (csf_signal, 3000.0)):
        signal[bvals == 0] = s0
    data = np.where(wm[..., None], wm_signal, np.where(gm[..., None], gm_signal, csf_signal))
    data = data * (1.0 + 0.01 * rng.standard_normal(data.shape))
    return data.astype(np.float32), bvals, bvecs


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    grid = (30, 30, 20) if args.quick else (96, 96, 60)
    data, bvals, bvecs = series(grid)
    mask = np.ones(grid, dtype=bool)
    start = time.perf_counter()
    dti = _orvane.dti_fit_restore(data, bvals, bvecs, mask)
    fit = time.perf_counter() - start
    ours = best_time(lambda: _orvane.estimate_responses(data, bvals, bvecs, mask, dti), repeat=3)
    print(f"grid {grid}, {len(bvals)} volumes")
    print(f"estimate_responses            {ours:9.3f} s   (+ dti_fit_restore {fit:.3f} s)")
    print(f"peak RSS                      {peak_rss_mib():9.1f} MiB")
    if shutil.which("dwi2response") is None:
        return
    import nibabel as nib

    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        nib.save(nib.Nifti1Image(data, np.eye(4)), tmp / "dwi.nii")
        nib.save(nib.Nifti1Image(mask.astype(np.uint8), np.eye(4)), tmp / "mask.nii")
        np.savetxt(tmp / "bvals", bvals[None], fmt="%g")
        np.savetxt(tmp / "bvecs", bvecs.T, fmt="%.10f")
        command = ["dwi2response", "dhollander", "dwi.nii", "wm.txt", "gm.txt", "csf.txt", "-fslgrad", "bvecs",
                   "bvals", "-mask", "mask.nii", "-scratch", str(tmp), "-quiet", "-force"]
        start = time.perf_counter()
        subprocess.run(command, cwd=tmp, check=True, capture_output=True)
        peer = time.perf_counter() - start
    print(f"dwi2response dhollander       {peer:9.3f} s   (its own tensor fit included)")
    print(f"ratio, fits included          {peer / (ours + fit):9.2f}x")


if __name__ == "__main__":
    main()
