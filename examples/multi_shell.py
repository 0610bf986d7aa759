"""Multi-shell SHORE job: a DWI series in NIfTI with FSL bvals/bvecs through
the SHORE fit and its microstructure maps, to a DSI Studio .fib.gz file.

    python3 examples/multi_shell.py dwi.nii.gz dwi.bval dwi.bvec out/ [--mask mask.nii.gz]
            [--big-delta 0.0431 --small-delta 0.0106]

Writes into out/: rtop.nii.gz, rtap.nii.gz, rtpp.nii.gz, msd.nii.gz,
qiv.nii.gz, ng.nii.gz (on the input grid, micrometre units) and shore.fib.gz
(ODFs, peaks with QA and dispersion, and GFA). The series needs at least two
non-zero shells; single-shell data is refused. The .fib.gz form carries no
microstructure maps; the container formats (.tul, format="tul-directory")
and .pam5 do.
"""

import argparse
import sys
from pathlib import Path

import nibabel as nib
import numpy as np

import _orvane

RADIAL_ORDER = 6
ZETA = 700.0  # SHORE scale, mm^-2 (the default of shore_fit)


def fsl_bvecs_to_world(bvecs_fsl, affine):
    """FSL bvecs (3, N) -> (N, 3) float64 directions in world RAS+ axes
    (image axes with x negated when det(affine) > 0, rotated by the affine's
    unit columns)."""
    image_axis = np.array(bvecs_fsl, dtype=np.float64).T.copy()
    if np.linalg.det(affine[:3, :3]) > 0:
        image_axis[:, 0] *= -1.0
    return np.ascontiguousarray(image_axis @ _orvane.affine_rotation(affine).T)


def read_bvec_file(bvec_path, n_volumes):
    """The bvec file as FSL lays it out, (3, N) float64. FSL writes three
    rows of N values; some tools write N rows of three (DIPY's small_64D.bvec
    is one). Reading one layout as the other scrambles the directions without
    any error, so take either, say which was read, and refuse anything else."""
    table = np.loadtxt(bvec_path, dtype=np.float64, ndmin=2)
    if table.shape == (3, n_volumes):
        layout = "3 rows x N columns (FSL)"
    elif table.shape == (n_volumes, 3):
        table = table.T
        layout = "N rows x 3 columns, transposed"
    else:
        raise ValueError(f"{bvec_path}: bvecs table is {table.shape[0]} x {table.shape[1]}; with {n_volumes} "
                         f"b-values it must be 3 x {n_volumes} or {n_volumes} x 3")
    print(f"bvecs: read {bvec_path} as {layout}, N = {n_volumes}")
    return np.ascontiguousarray(table)


def load_mask(mask_path, data, bvals):
    """The brain mask from a file, or the fallback b=0 mask, with a warning
    that says how much of the field of view that fallback kept."""
    if mask_path is not None:
        return np.asarray(nib.load(mask_path).dataobj) > 0  # bool (X, Y, Z)
    # Fallback: mean b=0 above 1 % of its maximum. Background noise above that
    # level passes (on a noisy acquisition the whole field of view does), and
    # everything downstream (the responses above all) then learns from
    # background voxels. No share of the field tells a brain from a brain with
    # background, so always say what was kept.
    mask = _orvane.b0_mask(data, bvals)
    kept = float(mask.mean()) if mask.size else 0.0
    print(f"warning: no --mask given; the fallback b=0 mask (mean b=0 signal above 1 % of its largest value) "
          f"keeps {kept:.1%} of the field of view ({int(mask.sum())} of {mask.size} voxels), background "
          "included wherever its noise passes that level, and results are computed over all of it. Pass a "
          "brain mask: --mask mask.nii.gz (for example from MRtrix's dwi2mask).", file=sys.stderr)
    return mask


# b-values at or below this are b=0 volumes; the others fall into shells whose
# running mean lies within the tolerance, as ss3t_fit and estimate_responses
# group them (both functions' defaults).
B0_THRESHOLD = 50.0  # s/mm^2
SHELL_TOLERANCE = 50.0  # s/mm^2


def group_shells(bvals):
    """(b=0 volumes, [(mean b-value, volumes), ...] sorted by mean): each
    volume joins the first shell, in order of creation, whose running mean is
    within SHELL_TOLERANCE of its b-value, else starts a new one."""
    b0, shells = [], []
    for volume, b in enumerate(bvals):
        if b <= B0_THRESHOLD:
            b0.append(volume)
            continue
        for shell in shells:
            if abs(shell[0] - b) <= SHELL_TOLERANCE:
                n = len(shell[1])
                shell[0] = (b + shell[0] * n) / (n + 1.0)
                shell[1].append(volume)
                break
        else:
            shells.append([float(b), [volume]])
    return b0, sorted((tuple(shell) for shell in shells), key=lambda shell: shell[0])


def shell_means_text(shells):
    return ", ".join(f"{mean:.0f}" for mean, _ in shells)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("dwi")
    parser.add_argument("bvals")
    parser.add_argument("bvecs")
    parser.add_argument("out")
    parser.add_argument("--mask")
    # Pulse timing in seconds; without it shore_fit estimates it, and absolute
    # RTOP/RTAP/RTPP/MSD follow that estimate.
    parser.add_argument("--big-delta", type=float)
    parser.add_argument("--small-delta", type=float)
    args = parser.parse_args(argv)

    img = nib.load(args.dwi)
    data = img.get_fdata(dtype=np.float32)
    affine = np.asarray(img.affine, dtype=np.float64)
    bvals = np.loadtxt(args.bvals, dtype=np.float64).reshape(-1)
    bvecs = fsl_bvecs_to_world(read_bvec_file(args.bvecs, len(bvals)), affine)
    _, shells = group_shells(bvals)
    if len(shells) < 2:
        # One shell gives SHORE no radial information: the fit would still
        # write RTOP, MSD and the other maps, as numbers that mean nothing.
        raise SystemExit(f"multi_shell.py needs at least two non-zero shells (b-values above {B0_THRESHOLD:g} "
                         f"s/mm^2, grouped within {SHELL_TOLERANCE:g} s/mm^2), and this series has {len(shells)}"
                         f"{f' (mean b-value {shell_means_text(shells)} s/mm^2)' if shells else ''}; "
                         "for single-shell data use single_shell.py.")
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    mask = load_mask(args.mask, data, bvals)

    fit = _orvane.shore_fit(data, bvals, bvecs, mask, bvec_frame="world-ras", radial_order=RADIAL_ORDER,
                            zeta=ZETA, big_delta=args.big_delta, small_delta=args.small_delta)
    coefficients = fit["coefficients"]  # float32 (X, Y, Z, K)
    print(f"SHORE: {coefficients.shape[-1]} coefficients per voxel, timing {fit['sidecar']['delta_source']}")

    # RTAP and RTPP need a per-voxel axis in the coefficients' frame: the
    # tensor's principal direction, fitted with the same (world) directions.
    dti = _orvane.dti_fit_restore(data, bvals, bvecs, mask)
    maps = _orvane.shore_microstructure(coefficients, RADIAL_ORDER, ZETA, mask, dti["principal_dir"])
    for name, volume in maps.items():
        if isinstance(volume, np.ndarray) and volume.shape == mask.shape:
            nib.save(nib.Nifti1Image(volume, affine), out / f"{name}.nii.gz")

    _orvane.shore_export(out / "shore.fib.gz", coefficients, affine, RADIAL_ORDER, ZETA, mask, overwrite=True)
    print(f"wrote {out / 'shore.fib.gz'}")


if __name__ == "__main__":
    main()
