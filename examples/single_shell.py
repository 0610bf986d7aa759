"""Single-shell, three-tissue job: a DWI series in NIfTI with FSL bvals/bvecs
through quality control, the robust tensor fit, response estimation, SS3T-CSD
and mtnormalise, to a WM FOD image that mrview opens and a fixel directory.

    python3 examples/single_shell.py dwi.nii.gz dwi.bval dwi.bvec out/ [--mask mask.nii.gz]
            [--erode 3] [--fa 0.2] [--sfwm-pct 0.5] [--gm-pct 2] [--csf-pct 10]

Writes into out/: qc.json, response_{wm,gm,csf}.txt, wmfod.mif.gz (WM FOD,
tournier07 SH), gm.nii.gz and csf.nii.gz (on the input grid) and fixels/
(an MRtrix fixel directory of NIfTI-2 files).
"""

import argparse
import json
import sys
from pathlib import Path

import nibabel as nib
import numpy as np

import _orvane


def fsl_bvecs_to_world(bvecs_fsl, affine):
    """FSL bvecs (3, N) -> (N, 3) float64 directions in world RAS+ axes.

    FSL gives directions on the image axes, with x negated when the affine's
    determinant is positive; undo that flip, then rotate by the affine's unit
    columns. The fits keep directions in the frame they are given, and the
    exports write their SH and fixels as world (RAS+) data, so pass world
    directions everywhere."""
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
    when that fallback keeps most of the field of view."""
    if mask_path is not None:
        return np.asarray(nib.load(mask_path).dataobj) > 0  # bool (X, Y, Z)
    # Fallback: mean b=0 above 1 % of its maximum. Background noise above that
    # level keeps the whole field of view, and everything downstream (the
    # responses above all) then learns from background voxels.
    mask = _orvane.b0_mask(data, bvals)
    kept = float(mask.mean()) if mask.size else 0.0
    if kept > 0.8:
        print(f"warning: no --mask given and the fallback b=0 mask keeps {kept:.0%} of the field of view "
              "(background noise above 1 % of the largest mean b=0 signal); results are computed over the "
              "background too. Pass a brain mask: --mask mask.nii.gz (for example from MRtrix's dwi2mask).",
              file=sys.stderr)
    return mask


def load_series(dwi_path, bval_path, bvec_path):
    img = nib.load(dwi_path)
    data = img.get_fdata(dtype=np.float32)  # float32 (X, Y, Z, N); any layout
    affine = np.asarray(img.affine, dtype=np.float64)  # 4x4 float64
    bvals = np.loadtxt(bval_path, dtype=np.float64).reshape(-1)  # s/mm^2
    bvecs = fsl_bvecs_to_world(read_bvec_file(bvec_path, len(bvals)), affine)
    return data, affine, bvals, bvecs


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("dwi")
    parser.add_argument("bvals")
    parser.add_argument("bvecs")
    parser.add_argument("out")
    parser.add_argument("--mask")
    # Response selection keeps fractions of a brain-sized mask; a small field
    # of view needs less erosion and larger fractions. The selection's
    # messages name these settings ("lower the erosion count", "raise the
    # percentage", "the crude WM FA threshold").
    selection = parser.add_argument_group("response selection")
    selection.add_argument("--erode", type=int, default=3, help="erosion passes of the mask (default 3)")
    selection.add_argument("--fa", type=float, default=0.2, help="crude WM FA threshold (default 0.2)")
    selection.add_argument("--sfwm-pct", type=float, default=0.5,
                           help="percent of refined WM kept as single-fibre WM (default 0.5)")
    selection.add_argument("--gm-pct", type=float, default=2.0, help="percent of refined GM kept (default 2)")
    selection.add_argument("--csf-pct", type=float, default=10.0, help="percent of refined CSF kept (default 10)")
    args = parser.parse_args(argv)
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)

    data, affine, bvals, bvecs = load_series(args.dwi, args.bvals, args.bvecs)
    mask = load_mask(args.mask, data, bvals)

    qc = _orvane.qc_assess(data, bvals, bvecs, mask)
    flags = qc.pop("outlier_flags")  # (n_volumes, n_slices) arrays
    qc.pop("outlier_ratio")
    (out / "qc.json").write_text(json.dumps(qc, indent=2))
    # Non-finite report values come back as None.
    print(f"QC: NDC {qc['ndc_masked']}, {int(flags.sum())} outlier slices, warnings {qc['warnings']}")

    dti = _orvane.dti_fit_restore(data, bvals, bvecs, mask)
    try:
        resp = _orvane.estimate_responses(data, bvals, bvecs, mask, dti, erode=args.erode, fa=args.fa,
                                          sfwm_pct=args.sfwm_pct, gm_pct=args.gm_pct, csf_pct=args.csf_pct)
    except ValueError as failure:
        raise SystemExit(f"response estimation failed: {failure}\n(settings: --erode {args.erode}, --fa {args.fa}, "
                         f"--sfwm-pct {args.sfwm_pct}, --gm-pct {args.gm_pct}, --csf-pct {args.csf_pct})")
    for tissue in ("wm", "gm", "csf"):
        # Each response is a (coefficients (n_shells, n_coef), lmax) pair.
        (out / f"response_{tissue}.txt").write_text(_orvane.response_to_text(*resp[tissue]))

    fit = _orvane.ss3t_fit(data, bvals, bvecs, mask, resp["wm"], resp["gm"], resp["csf"])
    for warning in fit["warnings"]:
        print("ss3t:", warning)
    wm, gm, csf, _ = _orvane.mtnormalise(fit["wm"], fit["gm"], fit["csf"], mask)

    responses = (resp["wm"], resp["gm"], resp["csf"])
    # An SH image holds the WM FOD only; GM, CSF and the peaks go to the
    # container formats and fixel directories.
    _orvane.ss3t_export(out / "wmfod.mif.gz", affine, mask, wm, gm, csf, fit["lmax_wm"], *responses, overwrite=True)
    _orvane.ss3t_export(out / "fixels", affine, mask, wm, gm, csf, fit["lmax_wm"], *responses,
                        format="mrtrix-fixel-dir", overwrite=True)
    nib.save(nib.Nifti1Image(gm, affine), out / "gm.nii.gz")
    nib.save(nib.Nifti1Image(csf, affine), out / "csf.nii.gz")
    print(f"wrote {out / 'wmfod.mif.gz'} (lmax {fit['lmax_wm']}) and {out / 'fixels'}")


if __name__ == "__main__":
    main()
