"""The figures that docs/usage.md quotes for the robust tensor fit, from
phantoms built here deterministically (fixed seeds, NumPy's generator).

Not a test: run it by hand (python3 bench/restore_figures.py) with the module
on the path (ORVANE_BUILD_DIR=build/release, the build tree scripts/setup.sh
makes, or build/dev of a development build; without it the installed one). DIPY, when
installed, is run on the spike table too (its RESTORE, given the true noise
level).

Phantoms (3 b=0 volumes and 30 directions at b = 1000 s/mm², Rician noise):
- three tissues: 600 voxels each of white matter (eigenvalues 1.7, 0.3,
  0.3 × 1e-3 mm²/s, random orientations), grey matter (0.9, 0.75, 0.7) and
  CSF (3.0, 3.0, 3.0), S0 = 1000 (CSF 2000), σ = 10 (1 % of S0);
- the spike table: 300 white-matter voxels (FA 0.80, MD 7.67e-4), S0 = 1000,
  σ = 10; voxel v has its diffusion-weighted volume 3 + v mod 30 multiplied
  by k; each voxel is compared with our fit of its series without that
  volume;
- one white-matter voxel with each of its 30 diffusion-weighted volumes
  spiked in turn, and constant voxels (every volume 500 or 1000).
"""

import numpy as np

from common import fibonacci_directions, use_build_tree

use_build_tree()
import _orvane  # noqa: E402

SIGMA = 10.0
WM = (1.7e-3, 0.3e-3, 0.3e-3)
SPIKES = (2, 3, 5, 10, 100, 1000)


def acquisition():
    bvals = np.r_[np.zeros(3), np.full(30, 1000.0)]
    bvecs = np.r_[np.zeros((3, 3)), fibonacci_directions(30)]
    return bvals, bvecs


def voxels(evals, count, rng, bvals, bvecs, s0=1000.0):
    """Noisy signals (count, N) of tensors with eigenvalues `evals` in random
    orientations."""
    out = np.empty((count, len(bvals)))
    for v in range(count):
        q, _ = np.linalg.qr(rng.normal(size=(3, 3)))
        d = q @ np.diag(evals) @ q.T
        s = s0 * np.exp(-bvals * np.einsum("ni,ij,nj->n", bvecs, d, bvecs))
        out[v] = np.hypot(s + rng.normal(0, SIGMA, s.shape), rng.normal(0, SIGMA, s.shape))
    return out


def fit(signals, bvals, bvecs, **options):
    data = np.asarray(signals, np.float32).reshape(len(signals), 1, 1, -1)
    result = _orvane.dti_fit_restore(data, bvals, bvecs, np.ones(data.shape[:3], bool), diagnostics=True, **options)
    return {key: value.reshape(len(signals), *value.shape[3:]) for key, value in result.items()}


def spike_table(count=300, seed=0):
    bvals, bvecs = acquisition()
    clean = voxels(WM, count, np.random.default_rng(seed), bvals, bvecs)
    spiked_volume = 3 + np.arange(count) % 30
    # Our fit of each voxel's series without its spiked volume.
    without = {"fa": np.empty(count), "md": np.empty(count)}
    for j in range(3, 33):
        rows = spiked_volume == j
        keep = np.arange(33) != j
        reference = fit(clean[rows][:, keep], bvals[keep], bvecs[keep])
        without["fa"][rows], without["md"][rows] = reference["fa"], reference["md"]
    return clean, spiked_volume, without, bvals, bvecs


def dipy_restore(signals, bvals, bvecs):
    try:
        from dipy.core.gradients import gradient_table
        from dipy.reconst.dti import TensorModel
    except ImportError:
        return None
    model = TensorModel(gradient_table(bvals, bvecs=bvecs), fit_method="RESTORE", sigma=SIGMA)
    result = model.fit(signals.reshape(len(signals), 1, 1, -1))
    return {"fa": result.fa.ravel(), "md": result.md.ravel()}


def print_spike_table():
    clean, spiked_volume, without, bvals, bvecs = spike_table()
    rows = np.arange(len(clean))
    print("Spike table: 300 white-matter voxels, one diffusion-weighted volume × k, against our fit without it")
    print("   k | FA off > 0.1 | FA or MD off > 2 % | MD < 0 | converged | DIPY RESTORE: FA off > 0.1, MD < 0")
    for k in SPIKES:
        signals = clean.copy()
        signals[rows, spiked_volume] *= k
        ours = fit(signals, bvals, bvecs)
        off = np.abs(ours["fa"] - without["fa"]) > 0.1
        strayed = (np.abs(ours["fa"] / without["fa"] - 1) > 0.02) | (np.abs(ours["md"] / without["md"] - 1) > 0.02)
        theirs = dipy_restore(signals, bvals, bvecs)
        peer = "not installed"
        if theirs is not None:
            peer = f"{np.mean(np.abs(theirs['fa'] - without['fa']) > 0.1):6.1%}, {np.mean(theirs['md'] < 0):6.1%}"
        print(f"{k:4d} | {off.mean():12.1%} | {strayed.mean():18.1%} | {np.mean(ours['md'] < 0):6.1%} | "
              f"{ours['converged'].mean():9.1%} | {peer}")


def print_single_voxel():
    bvals, bvecs = acquisition()
    clean = voxels(WM, 1, np.random.default_rng(7), bvals, bvecs)[0]
    print("One white-matter voxel (FA, MD, converged) with diffusion-weighted volume 12 × k;")
    print("worst relative FA / MD difference from the fit without the spiked volume over all 30 positions")
    for k in (1,) + SPIKES:
        signal = clean.copy()
        signal[12] *= k
        one = fit(signal[None], bvals, bvecs)
        worst_fa = worst_md = 0.0
        if k > 1:
            for j in range(3, 33):
                spiked = clean.copy()
                spiked[j] *= k
                keep = np.arange(33) != j
                a = fit(spiked[None], bvals, bvecs)
                b = fit(clean[None, keep], bvals[keep], bvecs[keep])
                worst_fa = max(worst_fa, abs(a["fa"][0] / b["fa"][0] - 1))
                worst_md = max(worst_md, abs(a["md"][0] / b["md"][0] - 1))
        print(f"  k = {k:4d}: FA {one['fa'][0]:.3f}, MD {one['md'][0]:.3e}, converged {one['converged'][0]}"
              + (f"; worst over positions: FA {worst_fa:.2%}, MD {worst_md:.2%}" if k > 1 else ""))
    for level in (500.0, 1000.0):
        one = fit(np.full((1, 33), level), bvals, bvecs)
        print(f"  constant {level:.0f}: s0 {one['s0'][0]:.6g}, MD {one['md'][0]:.2e}, "
              f"iterations {one['iterations'][0]}, converged {one['converged'][0]}")


def print_three_tissues(count=600, seed=3):
    bvals, bvecs = acquisition()
    rng = np.random.default_rng(seed)
    tissues = {"WM": voxels(WM, count, rng, bvals, bvecs), "GM": voxels((0.9e-3, 0.75e-3, 0.7e-3), count, rng, bvals, bvecs),
               "CSF": voxels((3.0e-3, 3.0e-3, 3.0e-3), count, rng, bvals, bvecs, s0=2000.0)}
    print("Three-tissue phantom (600 voxels a tissue, 33 volumes, σ = 1 % of S0): robust against plain weighted fit")
    for name, signals in tissues.items():
        robust = fit(signals, bvals, bvecs)
        plain = fit(signals, bvals, bvecs, max_iter=0)
        relative = np.abs(robust["md"] / plain["md"] - 1)
        print(f"  {name:3s}: down-weighted {robust['outlier_fraction'].mean():5.1%} of volumes; "
              f"mean MD {robust['md'].mean():.3e} vs {plain['md'].mean():.3e} mm²/s; "
              f"per voxel |ΔMD| mean {relative.mean():.2%}, max {relative.max():.2%}")


if __name__ == "__main__":
    print_three_tissues()
    print()
    print_spike_table()
    print()
    print_single_voxel()
