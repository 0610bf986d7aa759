"""Per-voxel peaks and lobes at lmax 8 on the built-in hemisphere, one thread.

Ours: SH -> amplitudes on the 321 hemisphere directions -> peaks (mesh
maxima, and separately with Newton refinement on the SH series) -> FMLS
lobes, voxel after voxel with per-worker scratch, timed inside the module.
Peers: MRtrix3's sh2peaks and fod2fixel with -nthreads 1 on the same FOD
image, wall time less the time of the same command on a one-voxel image
(start-up, image input and output).
"""

import resource
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

from common import peak_rss_mib, use_build_tree

use_build_tree()
import _orvane_test_peaks as peaks  # noqa: E402
import _orvane_test_sh as sh  # noqa: E402

LMAX = 8
SHAPE = (40, 40, 40)


def synthetic_fods(n_voxels, seed=0):
    """Crossings of one to three apodised spikes with a little noise."""
    rng = np.random.default_rng(seed)
    degrees = np.concatenate([[l] * (2 * l + 1) for l in range(0, LMAX + 1, 2)])
    taper = np.exp(-degrees * (degrees + 1) / 60.0).astype(np.float32)
    axes = rng.normal(size=(n_voxels, 3, 3))
    axes /= np.linalg.norm(axes, axis=2)[..., None]
    rows = sh.tournier07_matrix(axes.reshape(-1, 3).astype(np.float32), LMAX).reshape(n_voxels, 3, -1)
    counts = rng.integers(1, 4, n_voxels)
    amplitudes = rng.uniform(0.5, 1.0, (n_voxels, 3)) * (np.arange(3)[None, :] < counts[:, None])
    coefficients = np.einsum("vf,vfc->vc", amplitudes, rows) * taper
    coefficients += rng.normal(scale=0.01, size=coefficients.shape)
    return coefficients.astype(np.float32)


def run_peer(make_command, repeat=3):
    """Best wall time of a command, built anew (with fresh outputs) each run."""
    best = float("inf")
    for _ in range(repeat):
        command = make_command()
        start = time.perf_counter()
        subprocess.run(command, check=True)
        best = min(best, time.perf_counter() - start)
    return best


def peer_ns_per_voxel(make_command, full, one, n_voxels, tmp):
    full_time = run_peer(lambda: make_command(full, tmp / "full"))
    one_time = run_peer(lambda: make_command(one, tmp / "one"))
    return max(full_time - one_time, 0.0) / n_voxels * 1e9, full_time


def main():
    import nibabel as nib

    n_voxels = int(np.prod(SHAPE))
    coefficients = synthetic_fods(n_voxels)
    print(f"{n_voxels} voxels ({SHAPE[0]}x{SHAPE[1]}x{SHAPE[2]}), lmax {LMAX}, one thread")

    plain = peaks.pipeline(coefficients, LMAX, refine=False, repeat=3)
    refined = peaks.pipeline(coefficients, LMAX, refine=True, repeat=3)
    amplitudes_only = peaks.pipeline(coefficients, LMAX, repeat=3, stages=1)["ns_per_voxel"]
    with_peaks = peaks.pipeline(coefficients, LMAX, repeat=3, stages=2)["ns_per_voxel"]
    print(f"ours  stages: amplitudes {amplitudes_only:.0f}, mesh peaks {with_peaks - amplitudes_only:.0f},"
          f" FMLS {plain['ns_per_voxel'] - with_peaks:.0f},"
          f" refinement {refined['ns_per_voxel'] - plain['ns_per_voxel']:.0f} ns/voxel")
    print(f"ours  SH->amplitudes->peaks->FMLS           {plain['ns_per_voxel']:10.0f} ns/voxel"
          f"   ({plain['peaks'] / n_voxels:.2f} peaks, {plain['lobes'] / n_voxels:.2f} lobes per voxel)")
    print(f"ours  SH->amplitudes->refined peaks->FMLS   {refined['ns_per_voxel']:10.0f} ns/voxel"
          f"   ({refined['peaks'] / n_voxels:.2f} peaks per voxel)")

    if shutil.which("sh2peaks") is None or shutil.which("fod2fixel") is None:
        print("MRtrix3 is not installed: no peer figures")
        return
    with tempfile.TemporaryDirectory() as d:
        tmp = Path(d)
        full, one = tmp / "fod.nii", tmp / "fod1.nii"
        nib.save(nib.Nifti1Image(coefficients.reshape(*SHAPE, -1), np.eye(4)), str(full))
        nib.save(nib.Nifti1Image(coefficients[:1].reshape(1, 1, 1, -1), np.eye(4)), str(one))

        def sh2peaks(image, out):
            return ["sh2peaks", "-quiet", "-force", "-nthreads", "1", str(image), str(out) + "_peaks.nii"]

        def fod2fixel(image, out):
            shutil.rmtree(str(out) + "_fixels", ignore_errors=True)
            return ["fod2fixel", "-quiet", "-nthreads", "1", "-afd", "afd.nii", str(image), str(out) + "_fixels"]

        peaks_ns, peaks_wall = peer_ns_per_voxel(sh2peaks, full, one, n_voxels, tmp)
        fixel_ns, fixel_wall = peer_ns_per_voxel(fod2fixel, full, one, n_voxels, tmp)
        print(f"sh2peaks  -nthreads 1                      {peaks_ns:10.0f} ns/voxel   (wall {peaks_wall:.2f} s)")
        print(f"fod2fixel -nthreads 1                      {fixel_ns:10.0f} ns/voxel   (wall {fixel_wall:.2f} s)")
        peer_total = peaks_ns + fixel_ns
        print(f"ratio sh2peaks+fod2fixel / ours (mesh peaks)     {peer_total / plain['ns_per_voxel']:8.2f}x")
        print(f"ratio sh2peaks+fod2fixel / ours (refined peaks)  {peer_total / refined['ns_per_voxel']:8.2f}x")
        print(f"ratio sh2peaks / ours refined peaks+FMLS         {peaks_ns / refined['ns_per_voxel']:8.2f}x")
        print(f"ratio fod2fixel / ours mesh peaks+FMLS           {fixel_ns / plain['ns_per_voxel']:8.2f}x")
    children = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024.0
    print(f"peak RSS ours {peak_rss_mib():.0f} MiB, largest peer process {children:.0f} MiB")


if __name__ == "__main__":
    sys.exit(main())
