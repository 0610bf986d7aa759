"""Multi-shell SHORE job: a DWI series in NIfTI with FSL bvals/bvecs through
the SHORE fit and its microstructure maps, to a DSI Studio .fib.gz file.

    python3 examples/multi_shell.py dwi.nii.gz dwi.bval dwi.bvec out/ [--mask mask.nii.gz]
            [--big-delta 0.0431 --small-delta 0.0106] [--threads N]

Writes into out/: rtop.nii.gz, rtap.nii.gz, rtpp.nii.gz, msd.nii.gz,
qiv.nii.gz, ng.nii.gz (on the input grid, micrometre units) and shore.fib.gz
(ODFs, peaks with QA and dispersion, and GFA). The series needs at least two
non-zero shells; single-shell data is refused. The .fib.gz form carries no
microstructure maps; the container formats (.tul, format="tul-directory")
and .pam5 do.

Before it computes anything it checks what it reads (every option's value,
the pulse timings given both or neither, the files, a 4-D image with one
b-value and one vector per volume, a mask on its grid, two shells and
directions enough for the tensor fit, each vector g given with the b-value
b read as b·|g|^2 along g/|g|, as the fits read it) and what it will
write, with the
checks it shares with single_shell.py (example_checks.py, beside this
script). A mistake ends the run in one line naming the file or option, and
writes nothing; the outputs are written once everything is computed, each
replacing what stood at its name.
"""

from pathlib import Path

import nibabel as nib

import _orvane

from example_checks import (B0_THRESHOLD, SHELL_TOLERANCE, OptionParser, add_threads_option, call, check_outputs,
                            check_tensor_directions, fail, group_shells, grouping_bvals, load_mask, load_series,
                            number_option, shell_means_text, write_replacing)

RADIAL_ORDER = 6
ZETA = 700.0  # SHORE scale, mm^-2 (the default of shore_fit)
# The maps of shore_microstructure written, each as NAME.nii.gz.
MAPS = ("rtop", "rtap", "rtpp", "msd", "qiv", "ng")


def check_timing(big_delta, small_delta):
    """The pulse timing is given whole or not at all: shore_fit takes one
    alone as no timing and estimates both, so the value given would be
    dropped without a word. A pulse cannot outlast the pulses' separation."""
    if (big_delta is None) != (small_delta is None):
        given, value, missing = (("--big-delta", big_delta, "--small-delta") if small_delta is None else
                                 ("--small-delta", small_delta, "--big-delta"))
        fail(f"{given} {value:g}: given without {missing}; pass both (in seconds), or neither and the fit estimates "
             "them")
    if big_delta is not None and small_delta > big_delta:
        fail(f"--small-delta {small_delta:g}: longer than --big-delta {big_delta:g}; a gradient pulse (δ) cannot "
             "last longer than the separation of the two pulses (Δ)")


def main(argv=None):
    parser = OptionParser(description=__doc__.splitlines()[0])
    parser.add_argument("dwi")
    parser.add_argument("bvals")
    parser.add_argument("bvecs")
    parser.add_argument("out")
    parser.add_argument("--mask")
    # Pulse timing in seconds; without it shore_fit estimates it, and absolute
    # RTOP/RTAP/RTPP/MSD follow that estimate. Below 1 s: a value in ms
    # (43.1 for 0.0431) is refused rather than read as 43 s.
    for option, meaning in (("--big-delta", "the separation of the gradient pulses, Δ, in seconds"),
                            ("--small-delta", "the duration of a gradient pulse, δ, in seconds")):
        parser.add_argument(option, type=number_option(option, 0.0, 1.0, low_open=True, high_open=True,
                                                       meaning=meaning))
    add_threads_option(parser)
    args = parser.parse_args(argv)
    check_timing(args.big_delta, args.small_delta)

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
    mask = load_mask(args.mask, data, bvals, affine, args.dwi)
    out = Path(args.out)
    check_outputs(out, [f"{name}.nii.gz" for name in MAPS] + ["shore.fib.gz"], {},
                  (args.dwi, args.bvals, args.bvecs, args.mask))

    fit = call(_orvane.shore_fit, data, bvals, bvecs, mask, bvec_frame="world-ras", radial_order=RADIAL_ORDER,
               zeta=ZETA, big_delta=args.big_delta, small_delta=args.small_delta, n_threads=args.threads)
    coefficients = fit["coefficients"]  # float32 (X, Y, Z, K)
    print(f"SHORE: {coefficients.shape[-1]} coefficients per voxel, timing {fit['sidecar']['delta_source']}")

    # RTAP and RTPP need a per-voxel axis in the coefficients' frame: the
    # tensor's principal direction, fitted with the same (world) directions.
    dti = call(_orvane.dti_fit_restore, data, bvals, bvecs, mask, n_threads=args.threads)
    maps = call(_orvane.shore_microstructure, coefficients, RADIAL_ORDER, ZETA, mask, dti["principal_dir"],
                n_threads=args.threads)

    # Written only now, the export first: it judges its target once more and
    # may still refuse it, and then nothing else has been replaced.
    try:
        out.mkdir(parents=True, exist_ok=True)
        call(_orvane.shore_export, out / "shore.fib.gz", coefficients, affine, RADIAL_ORDER, ZETA, mask,
             overwrite=True, n_threads=args.threads)
        for name in MAPS:
            write_replacing(out / f"{name}.nii.gz",
                            lambda path, volume=maps[name]: nib.save(nib.Nifti1Image(volume, affine), path))
    except OSError as error:
        fail(f"writing {error.filename}: {error.strerror}")
    print(f"wrote {out / 'shore.fib.gz'}")


if __name__ == "__main__":
    main()
