"""WM FODs as the package fits them, for the export benches: the whole-brain
phantom of example_single_shell_brain.py through `dti_fit_restore`,
`estimate_responses`, `ss3t_fit` (icls_max_iter 1000, as the example) and
`mtnormalise`. Its partial volumes, noise and crossings give the peak
finder far more work than the synthetic lobes of bench_exports.py: more
fixels a voxel, many voxels with three or more, broad and flat lobes.

Each function runs in the child that makes a bench's inputs, with the
module of its build tree; what it saves is what make_inputs of
bench_exports.py saves (mask, wm, gm, csf as .npy), and the responses the
export writes beside them (responses.npz).
"""

from pathlib import Path

import numpy as np

# A 16^3 block of the phantom's 96 x 96 x 60 grid, wholly inside the
# mask: the front, where the left-right slab crosses the front-back fibres,
# with WM of one fibre and the cortex. Of the blocks wholly inside, one whose
# fixels a voxel and share of voxels with three or more come nearest the
# whole brain's (1.49 and 15 % against 1.58 and 16 %, by the finder of the
# time this was chosen). Nearly all the voxels with three or more lie in
# the cortex and the CSF rim, a shell too thin for a block that stays in
# the mask to lie mostly in it.
FITTED_BLOCK_SIDE = 16
FITTED_BLOCK_CORNER = (36, 68, 22)


def save_responses(directory, responses):
    """Writes the (coefficients, lmax) pairs of WM, GM and CSF."""
    np.savez(directory / "responses.npz",
             **{f"{tissue}_coefficients": np.asarray(c, np.float64) for tissue, (c, _) in responses.items()},
             **{f"{tissue}_lmax": np.int64(lmax) for tissue, (_, lmax) in responses.items()})


def load_responses(directory):
    """The (coefficients, lmax) pairs of WM, GM and CSF, in that order."""
    saved = np.load(Path(directory) / "responses.npz")
    return [(saved[f"{tissue}_coefficients"], int(saved[f"{tissue}_lmax"])) for tissue in ("wm", "gm", "csf")]


def fit_brain(directory):
    """Fits the phantom and saves its inputs to an SS3T export; returns
    the WM lmax."""
    from example_single_shell_brain import phantom

    import _orvane

    data, _, bvals, bvecs, _, mask, _ = phantom()
    dti = _orvane.dti_fit_restore(data, bvals, bvecs, mask)
    resp = _orvane.estimate_responses(data, bvals, bvecs, mask, dti)
    fit = _orvane.ss3t_fit(data, bvals, bvecs, mask, resp["wm"], resp["gm"], resp["csf"], icls_max_iter=1000)
    wm, gm, csf, _ = _orvane.mtnormalise(fit["wm"], fit["gm"], fit["csf"], mask)
    np.save(directory / "mask.npy", mask)
    for name, volume in (("wm", wm), ("gm", gm), ("csf", csf)):
        np.save(directory / f"{name}.npy", np.asarray(volume, np.float32))
    save_responses(directory, {tissue: resp[tissue] for tissue in ("wm", "gm", "csf")})
    return int(fit["lmax_wm"])


def cut_block(source, directory):
    """Saves the block of the fitted brain saved in `source`."""
    block = tuple(slice(c, c + FITTED_BLOCK_SIDE) for c in FITTED_BLOCK_CORNER)
    for name in ("mask", "wm", "gm", "csf"):
        volume = np.load(source / f"{name}.npy")[block]
        if name == "mask" and not volume.all():
            raise RuntimeError(f"the fitted block at {FITTED_BLOCK_CORNER} is not wholly inside the mask")
        np.save(directory / f"{name}.npy", np.ascontiguousarray(volume))
    (directory / "responses.npz").write_bytes((source / "responses.npz").read_bytes())


def fixel_census(directory, lmax, affine):
    """(fixels per mask voxel, share of mask voxels with 3 or more, share
    with none) of the fixel folder this build's `ss3t_export` writes from
    the saved inputs."""
    import tempfile

    import nibabel as nib

    import _orvane

    mask = np.load(directory / "mask.npy")
    wm, gm, csf = (np.load(directory / f"{name}.npy") for name in ("wm", "gm", "csf"))
    with tempfile.TemporaryDirectory() as tmp:
        target = Path(tmp) / "fixels"
        _orvane.ss3t_export(str(target), affine, mask, wm, gm, csf, lmax, *load_responses(directory),
                            format="mrtrix-fixel-dir", fixel_container="nifti")
        counts = np.asarray(nib.load(target / "index.nii").dataobj)[..., 0]
    # The folder holds the volume on RAS+ axes: counts are taken over all
    # voxels, as every fixel lies in a mask voxel.
    n = int(mask.sum())
    return float(counts.sum()) / n, float((counts >= 3).sum()) / n, float(n - (counts > 0).sum()) / n
