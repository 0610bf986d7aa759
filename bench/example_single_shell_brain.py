"""The figures behind what the single-shell example's outputs hold (the
README and docs/examples.md quote them): examples/single_shell.py run on a
whole-brain phantom, and what its gm.nii.gz, csf.nii.gz, wmfod.mif.gz and
fixels/ hold in voxels of one tissue.

Not a test: run it by hand (python3 bench/example_single_shell_brain.py
[--keep DIR], which keeps the phantom and the outputs in DIR) with the
module on the path (ORVANE_BUILD_DIR=build/release, or build/dev of
a development build; without it the installed one). Needs nibabel and
MRtrix3's mrconvert (to read the MIF outputs) and sh2peaks. A few minutes:
the example runs once, the chain of calls once more in this process for the
raw ss3t_fit output.

The phantom: a 96 x 96 x 60 grid of 2 mm voxels, an ellipsoid brain (radii
0.41 of the grid, the mask) with a CSF rim, a GM cortex, deep GM nuclei and
two CSF ventricles around WM; the WM runs left-right in a central slab,
head-foot laterally and front-back elsewhere, with two-fibre voxels where
these meet (weights 0.5/0.5 and 0.7/0.3). Tissue fractions come from 3 x 3
x 3 sub-samples a voxel, so borders are partial volumes; a voxel is "pure"
when all its sub-samples are one tissue. Each voxel has its own tissue
parameters: WM axial 1.5-1.9 and radial 0.2-0.4 x 1e-3 mm²/s, its fibre
axes about 3 degrees off the bundle's; GM of mean diffusivity 0.7-0.95 x
1e-3 mm²/s with a little anisotropy (FA up to about 0.25) along a random
axis; CSF 2.8-3.2 x 1e-3 mm²/s; S0 1000 / 1100 / 3000 for WM / GM / CSF,
each voxel's within 5 %. 5 b=0 volumes and 60 directions at b = 1000
s/mm²; Rician noise of σ = 30.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

from common import ROOT, fibonacci_directions, use_build_tree

use_build_tree()
import _orvane  # noqa: E402

SHAPE = (96, 96, 60)
VOXEL = 2.0
B = 1000.0
WM_TENSOR = (1.7e-3, 0.3e-3)  # axial, radial (mm²/s)
GM_ADC, CSF_ADC = 0.8e-3, 3.0e-3
S0 = {"wm": 1000.0, "gm": 1100.0, "csf": 3000.0}
SIGMA = 30.0
AXES = {"x": np.array([1.0, 0.0, 0.0]), "y": np.array([0.0, 1.0, 0.0]), "z": np.array([0.0, 0.0, 1.0])}
SUB = 3  # sub-samples a voxel side


def tissue_at(u):
    """Tissue labels (0 background, 1 WM, 2 GM, 3 CSF) at normalised
    positions u (..., 3), the brain the unit ball."""
    rho = np.sqrt((u**2).sum(-1))
    label = np.zeros(u.shape[:-1], np.int8)
    label[rho <= 1.0] = 3
    label[rho <= 0.95] = 2
    label[rho <= 0.80] = 1
    for side in (-1.0, 1.0):
        deep = (((u - [0.30 * side, 0.0, -0.10]) / [0.12, 0.18, 0.14]) ** 2).sum(-1) <= 1.0
        label[deep] = 2
        ventricle = (((u - [0.13 * side, 0.0, 0.10]) / [0.07, 0.30, 0.12]) ** 2).sum(-1) <= 1.0
        label[ventricle] = 3
    return label


def fibres_at(u):
    """The WM fibres at a voxel centre: (axis, weight) pairs."""
    ax, az, ay = abs(u[0]), abs(u[2]), abs(u[1])
    slab, lateral = az < 0.25 and ax < 0.5, ax > 0.35
    if slab and lateral:
        return [("x", 0.5), ("z", 0.5)]
    if slab and ay > 0.45:
        return [("x", 0.7), ("y", 0.3)]
    if slab:
        return [("x", 1.0)]
    if lateral and ay > 0.45:
        return [("z", 0.7), ("y", 0.3)]
    if lateral:
        return [("z", 1.0)]
    return [("y", 1.0)]


def phantom(seed=0):
    """(data float32 (X, Y, Z, 65), affine, bvals, bvecs world (65, 3),
    fractions (X, Y, Z, 3) of WM, GM and CSF, mask, fibre configurations)."""
    centre = (np.array(SHAPE) - 1) / 2.0
    radii = np.array(SHAPE) * 0.41
    offsets = (np.arange(SUB) + 0.5) / SUB - 0.5
    grid = np.stack(np.meshgrid(*[np.arange(s, dtype=float) for s in SHAPE], indexing="ij"), axis=-1)
    fractions = np.zeros(SHAPE + (3,))
    for dx in offsets:
        for dy in offsets:
            for dz in offsets:
                label = tissue_at((grid + [dx, dy, dz] - centre) / radii)
                for k in range(3):
                    fractions[..., k] += label == k + 1
    fractions /= SUB**3
    mask = tissue_at((grid - centre) / radii) > 0
    dirs = fibonacci_directions(60)
    bvals = np.r_[np.zeros(5), np.full(60, B)]
    bvecs = np.vstack([np.zeros((5, 3)), dirs])
    rng = np.random.default_rng(seed)
    inside = np.nonzero(fractions.sum(axis=-1) > 0)
    n = len(inside[0])

    def unit(v):
        return v / np.linalg.norm(v, axis=-1, keepdims=True)

    def stick(axial, radial, axis):
        """Signal of an axially symmetric tensor on the 60 directions, (n, 60)."""
        return np.exp(-B * (radial[:, None] + (axial - radial)[:, None] * (axis @ dirs.T) ** 2))

    # Each voxel its own tissue parameters, as no two voxels of a brain
    # share them: WM diffusivities and fibre axes a few degrees off the
    # bundle's; GM of varying diffusivity and a little anisotropy (FA up to
    # about 0.25) along a random axis; CSF near free water.
    config = np.empty(SHAPE, dtype=object)
    first, second = np.zeros((n, 3)), np.zeros((n, 3))
    weights = np.zeros((n, 2))
    for k, index in enumerate(zip(*inside)):
        if fractions[index][0] == 0:
            continue
        fibres = tuple(fibres_at((np.array(index) - centre) / radii))
        config[index] = fibres
        first[k], weights[k, 0] = AXES[fibres[0][0]], fibres[0][1]
        if len(fibres) > 1:
            second[k], weights[k, 1] = AXES[fibres[1][0]], fibres[1][1]
    first = unit(first + 0.05 * rng.standard_normal((n, 3)))
    second = unit(second + 0.05 * rng.standard_normal((n, 3)))
    ax, rad = WM_TENSOR
    wm_ax, wm_rad = rng.uniform(ax - 2e-4, ax + 2e-4, n), rng.uniform(rad - 1e-4, rad + 1e-4, n)
    wm = weights[:, :1] * stick(wm_ax, wm_rad, first) + weights[:, 1:] * stick(wm_ax, wm_rad, second)
    gm_md, gm_a = rng.uniform(GM_ADC - 1e-4, GM_ADC + 1.5e-4, n), rng.uniform(0.0, 0.3, n)
    gm = stick(gm_md * (1 + gm_a), gm_md * (1 - gm_a / 2), unit(rng.standard_normal((n, 3))))
    csf = np.exp(-B * rng.uniform(CSF_ADC - 2e-4, CSF_ADC + 2e-4, n))[:, None] * np.ones(60)
    f = fractions[inside]
    s0 = rng.uniform(0.95, 1.05, n)[:, None]
    clean = np.zeros(SHAPE + (65,))
    clean[inside] = s0 * np.hstack([
        np.repeat((S0["wm"] * f[:, :1] + S0["gm"] * f[:, 1:2] + S0["csf"] * f[:, 2:]), 5, axis=1),
        S0["wm"] * f[:, :1] * wm + S0["gm"] * f[:, 1:2] * gm + S0["csf"] * f[:, 2:] * csf])
    noisy = np.hypot(clean + SIGMA * rng.standard_normal(clean.shape), SIGMA * rng.standard_normal(clean.shape))
    affine = np.diag([VOXEL, VOXEL, VOXEL, 1.0])
    affine[:3, 3] = -centre * VOXEL
    return noisy.astype(np.float32), affine, bvals, bvecs, fractions, mask, config


def read_mif(path, tmp):
    import nibabel as nib

    target = tmp / (path.name.split(".")[0] + "_read.nii")
    ndim = int(subprocess.run(["mrinfo", "-ndim", str(path)], check=True, capture_output=True, text=True).stdout)
    # Strides of the voxel axes first, as nibabel lays the array out.
    strides = ",".join(str(k) for k in range(1, ndim + 1))
    subprocess.run(["mrconvert", "-quiet", "-force", "-strides", strides, str(path), str(target)], check=True)
    return np.asarray(nib.load(target).dataobj)


def fixel_table(folder, tmp):
    """Per voxel: number of fixels, first index, and the directions and
    amplitudes of all fixels, from a fixel folder of MIF files."""
    index = read_mif(folder / "index.mif", tmp)
    directions = read_mif(folder / "directions.mif", tmp).reshape(-1, 3)
    amplitude = read_mif(folder / "peak_amp.mif", tmp).reshape(-1)
    return index[..., 0].astype(int), index[..., 1].astype(int), directions, amplitude


def both_found(config, voxels, directions_of, within=15.0):
    """Share of two-fibre voxels where each fibre has a direction within
    `within` degrees; directions_of(voxel) gives the (n, 3) directions."""
    found = 0
    for v in voxels:
        d = directions_of(v)
        if len(d) == 0:
            continue
        d = d / np.linalg.norm(d, axis=1, keepdims=True)
        ok = all(np.degrees(np.arccos(np.clip(np.abs(d @ AXES[a]).max(), 0, 1))) <= within for a, _ in config[v])
        found += ok
    return found / max(len(voxels), 1)


def percent(x):
    return f"{100 * x:.1f} %"


def labels(fractions, mask, config):
    """Masks of the voxels wholly of one tissue, and of pure WM by its
    fibres: one, two, two of weights 0.7/0.3."""
    pure = {t: (fractions[..., k] == 1.0) & mask for k, t in enumerate(("wm", "gm", "csf"))}
    n_fibres = np.vectorize(lambda c: 0 if c is None else len(c), otypes=[int])(config)
    weakest = np.vectorize(lambda c: 1.0 if c is None else min(w for _, w in c), otypes=[float])(config)
    return pure, pure["wm"] & (n_fibres == 1), pure["wm"] & (n_fibres == 2), pure["wm"] & (weakest < 0.5)


def run_example(work, data, affine, bvals, bvecs, mask):
    """Writes the phantom as the example reads it and runs the example with
    its defaults; returns the output folder, or None when it failed."""
    import nibabel as nib

    # FSL bvecs: image axes with x negated (det(affine) > 0); the image
    # axes are the world's here.
    fsl = bvecs.copy()
    fsl[:, 0] *= -1.0
    nib.save(nib.Nifti1Image(data, affine), work / "dwi.nii.gz")
    nib.save(nib.Nifti1Image(mask.astype(np.uint8), affine), work / "mask.nii.gz")
    np.savetxt(work / "dwi.bval", bvals[None], fmt="%g")
    np.savetxt(work / "dwi.bvec", fsl.T, fmt="%.8f")
    out = work / "out"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [os.path.dirname(_orvane.__file__),
                                                                     os.environ.get("PYTHONPATH")])))
    run = subprocess.run([sys.executable, str(ROOT / "examples" / "single_shell.py"), str(work / "dwi.nii.gz"),
                          str(work / "dwi.bval"), str(work / "dwi.bvec"), str(out), "--mask",
                          str(work / "mask.nii.gz")], env=env, capture_output=True, text=True)
    print("examples/single_shell.py exit status", run.returncode)
    print("  " + "\n  ".join((run.stdout + run.stderr).strip().splitlines()))
    return None if run.returncode else out


def report_maps(out, work, pure):
    import nibabel as nib

    gm = np.asarray(nib.load(out / "gm.nii.gz").dataobj)
    csf = np.asarray(nib.load(out / "csf.nii.gz").dataobj)
    wm_l0 = read_mif(out / "wmfod.mif.gz", work)[..., 0]
    print("\nnormalised outputs (gm.nii.gz, csf.nii.gz, wmfod.mif.gz l=0), medians over voxels of one tissue:")
    print(f"{'tissue':<10}{'voxels':>9}{'gm':>9}{'csf':>9}{'wm l=0':>9}{'sum':>9}{'WM share':>10}")
    for t in ("wm", "gm", "csf"):
        m = pure[t]
        total = wm_l0[m] + gm[m] + csf[m]
        print(f"{t:<10}{int(m.sum()):>9,}{np.median(gm[m]):>9.3f}{np.median(csf[m]):>9.3f}"
              f"{np.median(wm_l0[m]):>9.3f}{np.median(total):>9.3f}{np.median(wm_l0[m] / total):>10.1%}")


def report_raw(data, bvals, bvecs, mask, pure):
    """The raw ss3t_fit output, by the example's calls."""
    dti = _orvane.dti_fit_restore(data, bvals, bvecs, mask)
    resp = _orvane.estimate_responses(data, bvals, bvecs, mask, dti)
    fit = _orvane.ss3t_fit(data, bvals, bvecs, mask, resp["wm"], resp["gm"], resp["csf"], icls_max_iter=1000)
    print("\nraw ss3t_fit output, medians over voxels of one tissue:")
    print(f"{'tissue':<10}{'gm':>10}{'csf':>10}{'wm l=0':>10}{'WM share':>10}")
    for t in ("wm", "gm", "csf"):
        m = pure[t]
        raw = (fit["wm"][..., 0][m], fit["gm"][m], fit["csf"][m])
        print(f"{t:<10}{np.median(raw[1]):>10.4g}{np.median(raw[2]):>10.4g}{np.median(raw[0]):>10.4g}"
              f"{np.median(raw[0] / sum(raw)):>10.1%}")


def report_fixels(out, work, pure, single, crossing, unequal, config):
    counts, first, directions, amplitude = fixel_table(out / "fixels", work)
    print("\nfixels/ in voxels of one tissue (amplitude: peak_amp, the normalised FOD at the peak):")
    print(f"{'tissue':<16}{'voxels':>9}{'with fixels':>13}{'fixels/voxel':>14}{'largest, median':>17}"
          f"{'5th pct':>9}{'95th pct':>10}{'all, median':>13}")
    rows = [("WM, one fibre", single), ("WM, two fibres", crossing), ("WM, 0.7/0.3", unequal), ("GM", pure["gm"]),
            ("CSF", pure["csf"])]
    largest_of = {}
    for label, m in rows:
        n, f = counts[m], first[m]
        largest = np.array([amplitude[a:a + k].max() for a, k in zip(f, n) if k])
        every = np.concatenate([amplitude[a:a + k] for a, k in zip(f, n) if k] or [np.zeros(0)])
        largest_of[label] = largest
        stats = [np.median(largest), np.percentile(largest, 5), np.percentile(largest, 95), np.median(every)] if len(
            largest) else [np.nan] * 4
        print(f"{label:<16}{int(m.sum()):>9,}{(n > 0).mean():>13.1%}{n.mean():>14.2f}{stats[0]:>17.3f}"
              f"{stats[1]:>9.3f}{stats[2]:>10.3f}{stats[3]:>13.3f}")
    # The export's peak rule (at most 5 fixels, each at least 0.5 of the
    # voxel's largest and 25 degrees from the others), as the files hold it.
    close, weak = np.zeros(SHAPE, bool), np.zeros(SHAPE, bool)
    for index in zip(*np.nonzero(counts > 1)):
        a = amplitude[first[index]:first[index] + counts[index]]
        d = directions[first[index]:first[index] + counts[index]]
        d = d / np.linalg.norm(d, axis=1, keepdims=True)
        cosines = np.abs(d @ d.T)[np.triu_indices(len(d), 1)]
        close[index] = np.degrees(np.arccos(np.minimum(cosines, 1.0))).min() < 25.0
        weak[index] = a.min() < 0.5 * a.max()
    print(f"most fixels in a voxel: {counts.max()}; voxels with two fixels under 25 degrees apart: {int(close.sum()):,}, "
          f"with a fixel under 0.5 of the largest: {int(weak.sum()):,}; of these, in")
    partial = (counts >= 0) & ~pure["wm"] & ~pure["gm"] & ~pure["csf"]
    for label, m in rows + [("partial volume", partial)]:
        print(f"  {label:<16}{int((close & m).sum()):>7,}{int((weak & m).sum()):>7,}")
    floor = np.percentile(largest_of["WM, one fibre"], 5)
    for label in ("GM", "CSF"):
        print(f"pure {label} voxels whose largest fixel is above the 5th percentile of one-fibre WM's ({floor:.3f}): "
              f"{(largest_of[label] > floor).mean():.1%}")

    voxels = list(zip(*np.nonzero(crossing)))
    weak = list(zip(*np.nonzero(unequal)))
    from_folder = lambda v: directions[first[v]:first[v] + counts[v]]  # noqa: E731
    line = (f"\ntwo-fibre voxels with both fibres within 15 degrees of a peak: fixels/ "
            f"{percent(both_found(config, voxels, from_folder))} of {len(voxels):,} (0.7/0.3: "
            f"{percent(both_found(config, weak, from_folder))} of {len(weak):,})")
    if shutil.which("sh2peaks"):
        subprocess.run(["sh2peaks", "-quiet", "-force", "-num", "3", "-mask", str(work / "mask.nii.gz"),
                        str(out / "wmfod.mif.gz"), str(work / "peaks.mif")], check=True)
        peaks = read_mif(work / "peaks.mif", work).reshape(SHAPE + (-1, 3))

        def from_sh2peaks(v):
            d = peaks[v]
            return d[np.isfinite(d).all(axis=1) & (np.abs(d).sum(axis=1) > 0)]

        line += (f"; sh2peaks -num 3 on wmfod.mif.gz {percent(both_found(config, voxels, from_sh2peaks))} (0.7/0.3: "
                 f"{percent(both_found(config, weak, from_sh2peaks))})")
    print(line)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--keep", help="write the phantom and the example's outputs into this folder and keep them")
    args = parser.parse_args()
    data, affine, bvals, bvecs, fractions, mask, config = phantom()
    pure, single, crossing, unequal = labels(fractions, mask, config)
    print(f"phantom {SHAPE}, {int(mask.sum()):,} voxels in the mask; pure WM {int(pure['wm'].sum()):,} "
          f"(one fibre {int(single.sum()):,}, two {int(crossing.sum()):,}, of which 0.7/0.3 {int(unequal.sum()):,}), "
          f"pure GM {int(pure['gm'].sum()):,}, pure CSF {int(pure['csf'].sum()):,}, partial volume "
          f"{int((mask & ~pure['wm'] & ~pure['gm'] & ~pure['csf']).sum()):,}")
    with tempfile.TemporaryDirectory() as scratch:
        work = Path(args.keep) if args.keep else Path(scratch)
        work.mkdir(parents=True, exist_ok=True)
        out = run_example(work, data, affine, bvals, bvecs, mask)
        if out is None:
            sys.exit(1)
        report_maps(out, work, pure)
        report_raw(data, bvals, bvecs, mask, pure)
        report_fixels(out, work, pure, single, crossing, unequal, config)


if __name__ == "__main__":
    main()
