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

Before it computes anything it checks what it reads (the files, a 4-D image
with one b-value and one vector per volume, a mask of its grid, two shells
and directions enough for the tensor fit) and what it will write, with the
checks it shares with single_shell.py (example_checks.py, beside this
script). A mistake ends the run in one line naming the file or option, and
writes nothing; the outputs are written once everything is computed, each
replacing what stood at its name.
"""

import argparse
from pathlib import Path

import nibabel as nib

import _orvane

from example_checks import (B0_THRESHOLD, SHELL_TOLERANCE, call, check_outputs, check_tensor_directions, fail,
                            group_shells, grouping_bvals, load_mask, load_series, shell_means_text, write_replacing)

RADIAL_ORDER = 6
ZETA = 700.0  # SHORE scale, mm^-2 (the default of shore_fit)
# The maps of shore_microstructure written, each as NAME.nii.gz.
MAPS = ("rtop", "rtap", "rtpp", "msd", "qiv", "ng")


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

    # Everything read is checked, and every output's place, before any work.
    data, affine, bvals, bvecs = load_series(args.dwi, args.bvals, args.bvecs)
    _, shells = group_shells(grouping_bvals(bvals, bvecs, args.bvecs))
    if len(shells) < 2:
        # One shell gives SHORE no radial information: the fit would still
        # write RTOP, MSD and the other maps, as numbers that mean nothing.
        fail(f"multi_shell.py needs at least two non-zero shells (b-values above {B0_THRESHOLD:g} s/mm^2, grouped "
             f"within {SHELL_TOLERANCE:g} s/mm^2), and this series has {len(shells)}"
             f"{f' (mean b-value {shell_means_text(shells)} s/mm^2)' if shells else ''}; "
             "for single-shell data use single_shell.py.")
    check_tensor_directions(bvals, bvecs, args.bvecs, "the series")
    mask = load_mask(args.mask, data, bvals)
    out = Path(args.out)
    check_outputs(out, [f"{name}.nii.gz" for name in MAPS] + ["shore.fib.gz"], {},
                  (args.dwi, args.bvals, args.bvecs, args.mask))

    fit = call(_orvane.shore_fit, data, bvals, bvecs, mask, bvec_frame="world-ras", radial_order=RADIAL_ORDER,
               zeta=ZETA, big_delta=args.big_delta, small_delta=args.small_delta)
    coefficients = fit["coefficients"]  # float32 (X, Y, Z, K)
    print(f"SHORE: {coefficients.shape[-1]} coefficients per voxel, timing {fit['sidecar']['delta_source']}")

    # RTAP and RTPP need a per-voxel axis in the coefficients' frame: the
    # tensor's principal direction, fitted with the same (world) directions.
    dti = call(_orvane.dti_fit_restore, data, bvals, bvecs, mask)
    maps = call(_orvane.shore_microstructure, coefficients, RADIAL_ORDER, ZETA, mask, dti["principal_dir"])

    # Written only now, the export first: it judges its target once more and
    # may still refuse it, and then nothing else has been replaced.
    try:
        out.mkdir(parents=True, exist_ok=True)
        call(_orvane.shore_export, out / "shore.fib.gz", coefficients, affine, RADIAL_ORDER, ZETA, mask,
             overwrite=True)
        for name in MAPS:
            write_replacing(out / f"{name}.nii.gz",
                            lambda path, volume=maps[name]: nib.save(nib.Nifti1Image(volume, affine), path))
    except OSError as error:
        fail(f"writing {error.filename}: {error.strerror}")
    print(f"wrote {out / 'shore.fib.gz'}")


if __name__ == "__main__":
    main()
