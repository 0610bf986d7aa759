"""Multi-shell SHORE job: a DWI series in NIfTI with FSL bvals/bvecs through
the SHORE fit and its microstructure maps, to a DSI Studio .fib.gz file.

    python3 examples/multi_shell.py dwi.nii.gz dwi.bval dwi.bvec out/ [--mask mask.nii.gz]
            [--big-delta 0.0431 --small-delta 0.0106] [--threads N]

Writes into out/: rtop.nii.gz, rtap.nii.gz, rtpp.nii.gz, msd.nii.gz,
qiv.nii.gz, ng.nii.gz (on the input grid, micrometre units; of the ridge fit,
regularization="l2", whose RTOP keeps WM above GM) and shore.fib.gz (ODFs,
peaks with QA and dispersion, and GFA; of the default L1 fit, whose ODFs
resolve unequal crossings better). It prints the pulse timing the fits used
(given, or estimated from the largest b-value) and a line before each step
that takes time. The series needs at least two non-zero shells;
single-shell data is refused. The .fib.gz form carries no microstructure
maps; the container formats (.tul, format="tul-directory") and .pam5 do.

Before it computes anything it checks what it reads (every option's value,
the pulse timings given both or neither, the files, a 4-D image with one
b-value and one vector per volume, a mask on its grid with signal in it, two
shells and directions enough for the tensor fit, each vector g given with
the b-value b read as b·|g|^2 along g/|g|, as the fits read it) and what it
will write, with the checks it shares with single_shell.py (example_checks.py,
example_interrupts.py and example_runs.py, beside this script). A mistake ends the run in
one line naming the file or option, and writes nothing.

The outputs are written once everything is computed, each complete in a
hidden folder of the run's own in out/ before any of them replaces what
stood there, so that a run that fails (a full disk, say) leaves the previous
outputs whole and removes its own. Ctrl-C (or SIGTERM, or SIGHUP) ends the
run at once in one line saying what out/ holds, with exit status 130: the previous
outputs whole (or nothing, in a new folder), or, from the moment they are
moved into place, this run's whole. What a killed run leaves the next run
into the same folder removes; of a run killed while moving its outputs in,
it says which outputs in out/ are that run's and which from before it. A
second run into out/ while this one works there is refused, naming this
one's process, before it computes anything. With stdout or stderr closed,
the exit status still says what happened to the outputs.
"""

if __name__ == "__main__":
    # First of all: Ctrl-C, SIGTERM and SIGHUP wait, blocked, until the
    # handlers are in place (Python's signal module takes under a millisecond
    # to import); from there until the process exits, each ends the run in one
    # line.
    import signal
    signal.pthread_sigmask(signal.SIG_BLOCK, (signal.SIGINT, signal.SIGTERM, signal.SIGHUP))
    from example_interrupts import hold_until_exit
    hold_until_exit()

from pathlib import Path

import nibabel as nib

import _orvane

from example_checks import (B0_THRESHOLD, SHELL_TOLERANCE, OptionParser, add_input_arguments, add_threads_option,
                            call, check_outputs, check_tensor_directions, exporting, fail, group_shells, grouping_bvals,
                            load_mask, load_series, mask_and_outputs, number_option, shell_means_text, write_outputs)
from example_interrupts import exit_after, handles_interrupts

RADIAL_ORDER = 6
ZETA = 700.0  # SHORE scale, mm^-2 (the default of shore_fit)
# The maps of shore_microstructure written, each as NAME.nii.gz.
MAPS = ("rtop", "rtap", "rtpp", "msd", "qiv", "ng")
# The fit of the maps: the ridge fit with its defaults (lambda_n = lambda_l =
# 1e-8), named as the run says it.
MAPS_FIT = dict(regularization="l2")
MAPS_FIT_TEXT = 'regularization="l2"'


def check_timing(big_delta, small_delta):
    """The pulse timing is given whole or not at all: shore_fit takes one
    alone as no timing and estimates both, so the value given would be
    dropped without a word. A pulse cannot outlast the pulses' separation."""
    if (big_delta is None) != (small_delta is None):
        given, value, missing = (("--big-delta", big_delta, "--small-delta") if small_delta is None else
                                 ("--small-delta", small_delta, "--big-delta"))
        fail(f"{given} {value!r}: given without {missing}; pass both (in seconds), or neither and the fit estimates "
             "them")
    if big_delta is not None and small_delta > big_delta:
        # repr: the shortest digits that give the number back, so that two
        # that differ never print alike (0.04000001 and 0.04 do at 6 digits).
        fail(f"--small-delta {small_delta!r}: longer than --big-delta {big_delta!r}; a gradient pulse (δ) cannot "
             "last longer than the separation of the two pulses (Δ)")


@handles_interrupts
def main(argv=None):
    parser = OptionParser(__doc__)
    add_input_arguments(parser)
    # Pulse timing in seconds; without it shore_fit estimates it, and absolute
    # RTOP/RTAP/RTPP/MSD follow that estimate. Below 1 s: a value in ms
    # (43.1 for 0.0431) is refused rather than read as 43 s.
    for option, meaning, also in (("--big-delta", "the separation of the gradient pulses, Δ, in seconds",
                                   "with --small-delta"),
                                  ("--small-delta", "the duration of a gradient pulse, δ, in seconds",
                                   "at most Δ; with --big-delta")):
        parser.add_argument(option, type=number_option(option, 0.0, 1.0, low_open=True, high_open=True,
                                                       meaning=meaning), metavar="SECONDS",
                            help=f"{meaning}, above 0 and below 1, {also} (default: estimated by the fit)")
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
    mask = mask_and_outputs(args, data, bvals, affine, [f"{name}.nii.gz" for name in MAPS] + ["shore.fib.gz"], {})
    out = Path(args.out)

    # Two SHORE fits of the series, each for what it does best. The default
    # L1 fit shrinks the coefficients: its RTOP comes out lower in WM than in
    # GM of a low diffusivity (the wrong tissue order), where the ridge fit
    # (regularization="l2") keeps WM above GM, as DIPY's SHORE does. Its ODFs
    # find the weaker fibre of a 60/40 crossing at 60 degrees far more often
    # than the ridge fit's, so shore.fib.gz keeps them. The ridge fit costs
    # little beside the L1 fit (one linear solve per voxel).
    n_voxels = int(mask.sum())
    timing = dict(big_delta=args.big_delta, small_delta=args.small_delta)
    print(f"shore_fit: fitting {n_voxels:,} voxels (default L1 fit, for the ODFs) ...", flush=True)
    fit = call(_orvane.shore_fit, data, bvals, bvecs, mask, bvec_frame="world-ras", radial_order=RADIAL_ORDER,
               zeta=ZETA, **timing, n_threads=args.threads)
    coefficients = fit["coefficients"]  # float32 (X, Y, Z, K)
    print(f"shore_fit: fitting {n_voxels:,} voxels ({MAPS_FIT_TEXT}, for the maps) ...", flush=True)
    ridge = call(_orvane.shore_fit, data, bvals, bvecs, mask, bvec_frame="world-ras", radial_order=RADIAL_ORDER,
                 zeta=ZETA, **timing, **MAPS_FIT, n_threads=args.threads)["coefficients"]
    sidecar = fit["sidecar"]
    print(f"SHORE: {coefficients.shape[-1]} coefficients per voxel, radial order {RADIAL_ORDER}, zeta {ZETA:g}; "
          f"timing big_delta = {sidecar['big_delta_seconds']:.6g} s, small_delta = "
          f"{sidecar['small_delta_seconds']:.6g} s, " + (
              "as given" if sidecar["delta_source"] == "user_supplied" else
              "estimated by shore_fit from the largest b-value (a convention, not the scan's timing: absolute "
              "RTOP, RTAP, RTPP, MSD and QIV follow it; pass --big-delta and --small-delta when you know them)"))

    # RTAP and RTPP need a per-voxel axis in the coefficients' frame: the
    # tensor's principal direction, fitted with the same (world) directions.
    print(f"dti_fit_restore: fitting the robust tensor in {n_voxels:,} voxels (the RTAP and RTPP axis) ...",
          flush=True)
    dti = call(_orvane.dti_fit_restore, data, bvals, bvecs, mask, n_threads=args.threads)
    print(f"shore_microstructure: computing {', '.join(MAPS)} in {n_voxels:,} voxels ...", flush=True)
    maps = call(_orvane.shore_microstructure, ridge, RADIAL_ORDER, ZETA, mask, dti["principal_dir"],
                n_threads=args.threads)

    # Written only now: the export and each map complete in the run's own
    # hidden folder, and only then all moved into place, with signals
    # deferred, so that a failure or an interrupt before the moves leaves the
    # previous outputs whole, and one during them waits for the new set.
    print(f"writing the outputs into {out}, with the ODFs and peaks of {n_voxels:,} voxels ...", flush=True)
    write_outputs(out, [
        ("shore.fib.gz", exporting(_orvane.shore_export, coefficients, affine, RADIAL_ORDER, ZETA, mask,
                                   n_threads=args.threads)),
        *((f"{name}.nii.gz", lambda path, volume=maps[name]: nib.save(nib.Nifti1Image(volume, affine), path))
          for name in MAPS),
    ], program="multi_shell")
    print(f"wrote {out / 'shore.fib.gz'} (ODFs and peaks of the default L1 fit) and {', '.join(MAPS)} "
          f"(of the {MAPS_FIT_TEXT} fit)")


if __name__ == "__main__":
    exit_after(main)
