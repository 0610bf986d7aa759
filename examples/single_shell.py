"""Single-shell, three-tissue job: a DWI series in NIfTI with FSL bvals/bvecs
through quality control, the robust tensor fit, response estimation, SS3T-CSD
and mtnormalise, to a WM FOD image that mrview opens and a fixel directory.

    python3 examples/single_shell.py dwi.nii.gz dwi.bval dwi.bvec out/ [--mask mask.nii.gz] [--shell B]
            [--erode 3] [--fa 0.2] [--sfwm-pct 0.5] [--gm-pct 2] [--csf-pct 10]

A multi-shell series needs --shell B: the fit then takes the b=0 volumes and
the shell nearest B (quality control still looks at every volume). SS3T runs
with icls_max_iter=1000 and reports the share of voxels whose fit converged.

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

ICLS_MAX_ITER = 1000

# What a failed response selection adds: its defaults keep fractions of a
# whole brain, which a few slices or a small field of view cannot supply.
SMALL_FIELD_HINT = ("The selection's defaults suit a whole brain. For a small field of view, relax the options: "
                    "--erode (fewer erosion passes, down to 0), --sfwm-pct, --gm-pct and --csf-pct (larger "
                    "shares), for example --erode 0 --sfwm-pct 5 --gm-pct 10 --csf-pct 20.")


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


def select_shell(bvals, shell):
    """The volumes SS3T fits: every volume of a single-shell series; with
    `shell`, the b=0 volumes and the shell whose mean is nearest to it (and
    within SHELL_TOLERANCE). A multi-shell series without `shell` is
    refused, naming the option."""
    b0, shells = group_shells(bvals)
    if shell is None:
        if len(shells) > 1:
            raise SystemExit(
                f"single_shell.py fits one diffusion-weighted shell, and this series has {len(shells)} (mean "
                f"b-values {shell_means_text(shells)} s/mm^2). Pass --shell B to fit the b=0 volumes and the "
                f"shell nearest B (for example --shell {shells[0][0]:.0f}), or use multi_shell.py for all of them.")
        return np.arange(len(bvals))
    mean, volumes = min(shells, key=lambda candidate: abs(candidate[0] - shell), default=(np.nan, []))
    if not abs(mean - shell) <= SHELL_TOLERANCE:
        raise SystemExit(f"--shell {shell:g}: no shell has a mean b-value within {SHELL_TOLERANCE:g} s/mm^2 of it "
                         f"(mean b-values {shell_means_text(shells) or 'none'} s/mm^2)")
    print(f"--shell {shell:g}: fitting the {len(b0)} b=0 volumes and the {len(volumes)} volumes of the shell at "
          f"b = {mean:.0f} s/mm^2 ({len(bvals) - len(b0) - len(volumes)} other volumes left out)")
    return np.array(sorted(b0 + volumes))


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
    parser.add_argument("--shell", type=float, metavar="B",
                        help="with a multi-shell series: fit the b=0 volumes and the shell nearest B (s/mm^2)")
    # Response selection keeps fractions of a brain-sized mask; a small field
    # of view needs less erosion and larger fractions. The selection's
    # messages name these settings ("lower the erosion count", "raise the
    # percentage", "the crude WM FA threshold"), and a failure names the ones
    # to relax.
    selection = parser.add_argument_group("response selection")
    selection.add_argument("--erode", type=int, default=3, help="erosion passes of the mask (default 3)")
    selection.add_argument("--fa", type=float, default=0.2, help="crude WM FA threshold (default 0.2)")
    selection.add_argument("--sfwm-pct", type=float, default=0.5,
                           help="percent of refined WM kept as single-fibre WM (default 0.5)")
    selection.add_argument("--gm-pct", type=float, default=2.0, help="percent of refined GM kept (default 2)")
    selection.add_argument("--csf-pct", type=float, default=10.0, help="percent of refined CSF kept (default 10)")
    args = parser.parse_args(argv)

    data, affine, bvals, bvecs = load_series(args.dwi, args.bvals, args.bvecs)
    fitted = select_shell(bvals, args.shell)
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    mask = load_mask(args.mask, data, bvals)

    qc = _orvane.qc_assess(data, bvals, bvecs, mask)
    flags = qc.pop("outlier_flags")  # (n_volumes, n_slices) arrays
    qc.pop("outlier_ratio")
    (out / "qc.json").write_text(json.dumps(qc, indent=2))
    # Non-finite report values come back as None.
    print(f"QC: NDC {qc['ndc_masked']}, {int(flags.sum())} outlier slices, warnings {qc['warnings']}")

    if len(fitted) < len(bvals):
        data, bvals, bvecs = data[..., fitted], bvals[fitted], np.ascontiguousarray(bvecs[fitted])
    dti = _orvane.dti_fit_restore(data, bvals, bvecs, mask)
    try:
        resp = _orvane.estimate_responses(data, bvals, bvecs, mask, dti, erode=args.erode, fa=args.fa,
                                          sfwm_pct=args.sfwm_pct, gm_pct=args.gm_pct, csf_pct=args.csf_pct)
    except ValueError as failure:
        raise SystemExit(f"response estimation failed: {failure}\n(settings: --erode {args.erode}, --fa {args.fa}, "
                         f"--sfwm-pct {args.sfwm_pct}, --gm-pct {args.gm_pct}, --csf-pct {args.csf_pct})\n"
                         f"{SMALL_FIELD_HINT}")
    for tissue in ("wm", "gm", "csf"):
        # Each response is a (coefficients (n_shells, n_coef), lmax) pair.
        (out / f"response_{tissue}.txt").write_text(_orvane.response_to_text(*resp[tissue]))

    # The default icls_max_iter (200) leaves many voxels of a series with few
    # directions unconverged; 1000 lets them finish (only those voxels take
    # the extra steps). Check "converged" all the same.
    fit = _orvane.ss3t_fit(data, bvals, bvecs, mask, resp["wm"], resp["gm"], resp["csf"],
                           icls_max_iter=ICLS_MAX_ITER, diagnostics=True)
    for warning in fit["warnings"]:
        print("ss3t:", warning)
    converged, fitted_voxels = int(fit["converged"][mask].sum()), int(mask.sum())
    print(f"ss3t: {converged} of {fitted_voxels} voxels converged "
          f"({converged / max(fitted_voxels, 1):.1%}, icls_max_iter={ICLS_MAX_ITER})")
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
