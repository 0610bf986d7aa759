"""Single-shell, three-tissue job: a DWI series in NIfTI with FSL bvals/bvecs
through quality control, the robust tensor fit, response estimation, SS3T-CSD
and mtnormalise, to a WM FOD image that mrview opens and a fixel directory.

    python3 examples/single_shell.py dwi.nii.gz dwi.bval dwi.bvec out/ [--mask mask.nii.gz] [--shell B]
            [--erode 3] [--fa 0.2] [--sfwm-pct 0.5] [--gm-pct 2] [--csf-pct 10] [--threads N]

A multi-shell series needs --shell B: the fit then takes the b=0 volumes and
the shell nearest B (quality control still looks at every volume). SS3T runs
with icls_max_iter=1000 and reports the share of voxels whose fit converged.

Writes into out/: qc.json, response_{wm,gm,csf}.txt, wmfod.mif.gz (WM FOD,
tournier07 SH), gm.nii.gz and csf.nii.gz (on the input grid; tissue signal
normalised by mtnormalise, not volume fractions) and fixels/ (an MRtrix
fixel directory of MIF files: at most 5 peaks per voxel, each at least 0.5
of the voxel's largest). It prints a line before each step that takes time.

Before it computes anything it checks what it reads (every option's value,
the files, a 4-D image with one b-value and one vector per volume, a mask on
its grid with signal in it, a b=0 volume and enough directions in the fitted
shell, each vector g given with the b-value b read as b·|g|^2 along g/|g|,
as the fits read it) and what it will write; a mistake ends the run with one
line naming the file or option, and nothing is written.

The outputs are written once everything is computed, each complete in a
hidden folder of the run's own in out/ before any of them replaces what
stood there, so that a run that fails (a full disk, say) leaves the previous
outputs whole and removes its own. Ctrl-C (or SIGTERM, or SIGHUP) ends the
run at once in one line saying what out/ holds, with exit status 130: the previous
outputs whole (or nothing, in a new folder), or, from the moment they are
moved into place, this run's whole. What a killed run leaves the next run
into the same folder removes, but for a previous fixels/ that it had moved
aside, which it names and leaves; of a run killed while moving its outputs
in, it says which outputs in out/ are that run's and which from before it.
A second run into out/ while this one works there is refused, naming this
one's process, before it computes anything. With stdout or stderr closed,
the exit status still says what happened to the outputs. The checks and
helpers both examples share are in example_checks.py, example_interrupts.py
and example_runs.py beside this script.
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

import json
import os
import re
from pathlib import Path

import nibabel as nib
import numpy as np

import _orvane

from example_checks import (B0_THRESHOLD, SHELL_TOLERANCE, OptionParser, add_input_arguments, add_threads_option,
                            bvalue_text, call, check_outputs, check_tensor_directions, exporting, fail, group_shells,
                            grouping_bvals, load_mask, load_series, mask_and_outputs, number_option, read_as_b0_volumes,
                            read_gradient_vectors, shape_text, shell_means_text, write_outputs)
from example_interrupts import exit_after, handles_interrupts, in_worker

ICLS_MAX_ITER = 1000
# More erosion passes than this leave nothing of any brain mask (a pass takes
# a voxel off every side); the bound keeps a mistyped count from the module.
MAX_ERODE = 1000
# What the outputs hold that their names do not say, printed after them.
NOTES = (
    "note: gm.nii.gz and csf.nii.gz hold tissue signal normalised by mtnormalise, not volume fractions: in a voxel "
    "of one tissue the GM and CSF values and the WM FOD's l=0 coefficient sum to about 0.28, and one shell gives part "
    "of GM's signal to the WM FOD, so pure GM reads less (0.17 on a whole-brain phantom) in gm.nii.gz, not 1.",
    "note: fixels/ keeps at most 5 peaks per voxel, each at least 0.5 of the voxel's largest and 25 degrees from the "
    "others, so a crossing fibre weaker than half the main one is left out; sh2peaks or fod2fixel on wmfod.mif.gz "
    "finds those.",
)


def select_shell(bvals, shell):
    """The volumes SS3T fits: every volume of a single-shell series; with
    `shell`, the b=0 volumes and the shell whose mean is nearest to it (and
    within SHELL_TOLERANCE). A multi-shell series without `shell` is
    refused, naming the option."""
    b0, shells = group_shells(bvals)
    if shell is None:
        if len(shells) > 1:
            fail(f"single_shell.py fits one diffusion-weighted shell, and this series has {len(shells)} (mean "
                 f"b-values {shell_means_text(shells)} s/mm^2). Pass --shell B to fit the b=0 volumes and the "
                 f"shell nearest B (for example --shell {bvalue_text(shells[0][0])}), or use multi_shell.py for all "
                 "of them.")
        return np.arange(len(bvals))
    mean, volumes = min(shells, key=lambda candidate: abs(candidate[0] - shell), default=(np.nan, []))
    if not abs(mean - shell) <= SHELL_TOLERANCE:
        fail(f"--shell {shell:g}: no shell has a mean b-value within {SHELL_TOLERANCE:g} s/mm^2 of it "
             f"(mean b-values {shell_means_text(shells) or 'none'} s/mm^2)")
    print(f"--shell {shell:g}: fitting the {len(b0)} b=0 volumes and the {len(volumes)} volumes of the shell at "
          f"b = {bvalue_text(mean)} s/mm^2 ({len(bvals) - len(b0) - len(volumes)} other volumes left out)")
    return np.array(sorted(b0 + volumes))


def check_fitted_volumes(bvals, bvecs, args):
    """The fitted volumes must hold a b=0 volume (the response selection's
    reference, and SS3T's) and a shell whose directions determine a tensor,
    read as the fits read them (b·|g|^2)."""
    read, _ = read_gradient_vectors(bvals, bvecs)
    b0, shells = group_shells(read)
    if not b0:
        fail(f"{args.bvals}: no b=0 volume (b <= {B0_THRESHOLD:g} s/mm^2); the response selection and SS3T need one")
    if not shells and not read_as_b0_volumes(bvals, read).any():
        fail(f"{args.bvals}: no diffusion-weighted volume (b > {B0_THRESHOLD:g} s/mm^2)")
    label = args.bvecs if args.shell is None else f"--shell {args.shell:g}"
    volumes_text = f"the shell at b = {bvalue_text(shells[0][0])} s/mm^2" if shells else "the series"
    check_tensor_directions(bvals, bvecs, label, volumes_text)


# The images a fixel export writes, by name without the ending (".nii" or
# ".mif", one for all): the index and directions, and the per-fixel values
# of either export (SS3T: peak_amp, dispersion; SHORE: qa too).
FIXEL_IMAGES = ("index", "directions", "peak_amp", "dispersion", "qa")


def foreign_to_fixel_export(folder):
    """Why `folder` is not a previous fixel export, which the export would
    refuse to replace, or None: any entry but a file of those names and of
    the index's kind. The export reads each image's header too; the run
    calls it before writing anything else, so what it refuses on that count
    still leaves everything as it was."""
    try:
        entries = {entry.name: entry.is_file(follow_symlinks=False) for entry in os.scandir(folder)}
    except OSError as error:
        return f"it cannot be listed: {error.strerror}"
    if not entries:
        return None
    kinds = [kind for kind in (".nii", ".mif") if entries.get("index" + kind)]
    if not kinds:
        return '"index.nii" or "index.mif" is missing'
    kind = kinds[-1]  # of a folder holding both, the export takes index.mif's
    for name, is_file in sorted(entries.items()):
        if not is_file or not name.endswith(kind) or name[: -len(kind)] not in FIXEL_IMAGES:
            return f"it holds {name!r}, which a fixel export does not write"
    if not entries.get("directions" + kind):
        return f'"directions{kind}" is missing'
    return None


# What a failed response selection adds, when it ran short of voxels: its
# defaults keep fractions of a whole brain, which a few slices or a small
# field of view cannot supply. Its other failures (the FA threshold, the
# b=0 signal) say what to change themselves.
SHORT_OF_VOXELS = re.compile(r"left no voxels|rounds to zero|candidate voxels|refined \S+ is empty|split degenerate|"
                             r"produced an empty class")
# A mask of fewer voxels than a 3 x 3 x 3 block holds too few of each of the
# three tissues the selection looks for, and one erosion pass leaves at most
# one voxel of it: every failure of the selection there is the field's.
SMALL_MASK = 27
# The settings the hint suggests, each with its option and argument name.
RELAXED = (("--erode", "erode", 0), ("--sfwm-pct", "sfwm_pct", 5.0), ("--gm-pct", "gm_pct", 10.0),
           ("--csf-pct", "csf_pct", 20.0))


def short_of_voxels(failure, mask):
    """Whether a failure of the response selection is for want of voxels."""
    return bool(SHORT_OF_VOXELS.search(failure)) or (failure.startswith("dhollander selection:") and
                                                     int(mask.sum()) < SMALL_MASK)


def small_field_hint(args):
    """The hint for a selection that ran short of voxels, naming only the
    options not yet as relaxed as it suggests; None when every option is
    relaxed already."""
    erode = args.erode > RELAXED[0][2]
    shares = [option for option, name, relaxed in RELAXED[1:] if getattr(args, name) < relaxed]
    named = (["--erode (fewer erosion passes, down to 0)"] if erode else []) + (
        [f"{', '.join(shares[:-1])} and {shares[-1]} (larger shares)" if len(shares) > 1 else
         f"{shares[0]} (a larger share)"] if shares else [])
    if not named:
        return None
    example = " ".join(f"{option} {relaxed:g}" for option, _, relaxed in RELAXED
                       if option in shares or (option == "--erode" and erode))
    return (f"The selection's defaults suit a whole brain. For a small field of view, relax the "
            f"option{'s' if erode + len(shares) > 1 else ''}: {', '.join(named)}, for example {example}.")


def selection_failure(failure, args, mask):
    """The one line that ends a run whose response selection failed: the
    failure with the settings it ran with; when it ran short of voxels, the
    options to relax, or, with every option relaxed as far as that hint
    goes, that the field of view is too small for the selection."""
    hint = small_field_hint(args) if short_of_voxels(failure, mask) else ""
    if hint is not None:
        return (f"response estimation failed: {failure} (settings: --erode {args.erode}, --fa {args.fa}, --sfwm-pct "
                f"{args.sfwm_pct}, --gm-pct {args.gm_pct}, --csf-pct {args.csf_pct})" + (f". {hint}" if hint else ""))
    settings = ", ".join(f"{option} {getattr(args, name):g}" for option, name, _ in RELAXED)
    return (f"response estimation failed: the selection found too few voxels for this field of view "
            f"({shape_text(mask.shape)} voxels, {int(mask.sum())} in the mask), even with its options relaxed "
            f"({settings}): {failure}. Responses from so few voxels would mean little; run it on a larger field "
            "of view, such as a whole brain.")


@handles_interrupts
def main(argv=None):
    parser = OptionParser(__doc__)
    add_input_arguments(parser)
    parser.add_argument("--shell", type=number_option("--shell", B0_THRESHOLD, low_open=True,
                                                      meaning="a b-value in s/mm^2, above the b=0 threshold"),
                        metavar="B", help="with a multi-shell series: fit the b=0 volumes and the shell nearest B "
                        "(s/mm^2)")
    add_threads_option(parser)
    # Response selection keeps fractions of a brain-sized mask; a small field
    # of view needs less erosion and larger fractions. The selection's
    # messages name these settings ("lower the erosion count", "raise the
    # percentage", "the crude WM FA threshold"), and a failure for want of
    # voxels names the ones to relax. Each value is checked as it is read:
    # erosion passes beyond MAX_ERODE erase any brain mask.
    selection = parser.add_argument_group("response selection")
    selection.add_argument("--erode", type=number_option("--erode", 0, MAX_ERODE, whole=True,
                                                         meaning="erosion passes of the mask"),
                           default=3, metavar="PASSES", help="erosion passes of the mask (default 3)")
    selection.add_argument("--fa", type=number_option("--fa", 0.0, 1.0, low_open=True, high_open=True,
                                                      meaning="the crude WM FA threshold"),
                           default=0.2, help="crude WM FA threshold, above 0 and below 1 (default 0.2)")
    for option, tissue, default in (("--sfwm-pct", "refined WM kept as single-fibre WM", 0.5),
                                    ("--gm-pct", "refined GM kept", 2.0), ("--csf-pct", "refined CSF kept", 10.0)):
        selection.add_argument(option, type=number_option(option, 0.0, 100.0, low_open=True,
                                                          meaning=f"the percent of {tissue}"),
                               default=default, metavar="PERCENT", help=f"percent of {tissue} (default {default:g})")
    args = parser.parse_args(argv)

    # Everything read is checked, and every output's place, before any work.
    data, affine, bvals, bvecs = load_series(args.dwi, args.bvals, args.bvecs)
    fitted = select_shell(grouping_bvals(bvals, bvecs, args.bvecs), args.shell)
    check_fitted_volumes(bvals[fitted], bvecs[fitted], args)
    files = ["qc.json", *(f"response_{tissue}.txt" for tissue in ("wm", "gm", "csf")), "wmfod.mif.gz", "gm.nii.gz",
             "csf.nii.gz"]
    mask = mask_and_outputs(args, data, bvals, affine, files, {"fixels": foreign_to_fixel_export})
    out = Path(args.out)

    fitted_voxels = int(mask.sum())
    print(f"qc_assess: quality control of {len(bvals)} volumes over {fitted_voxels:,} voxels ...", flush=True)
    qc = call(_orvane.qc_assess, data, bvals, bvecs, mask, n_threads=args.threads)
    flags = qc.pop("outlier_flags")  # (n_volumes, n_slices) arrays
    qc.pop("outlier_ratio")
    # Non-finite report values come back as None.
    print(f"QC: NDC {qc['ndc_masked']}, {int(flags.sum())} outlier slices, warnings {qc['warnings']}")

    if len(fitted) < len(bvals):
        data, bvals, bvecs = data[..., fitted], bvals[fitted], np.ascontiguousarray(bvecs[fitted])
    print(f"dti_fit_restore: fitting the robust tensor in {fitted_voxels:,} voxels ...", flush=True)
    dti = call(_orvane.dti_fit_restore, data, bvals, bvecs, mask, n_threads=args.threads)
    print(f"estimate_responses: estimating the WM, GM and CSF responses from {fitted_voxels:,} voxels ...", flush=True)
    try:
        resp = in_worker("estimate_responses", _orvane.estimate_responses, data, bvals, bvecs, mask, dti,
                         erode=args.erode, fa=args.fa, sfwm_pct=args.sfwm_pct, gm_pct=args.gm_pct,
                         csf_pct=args.csf_pct, n_threads=args.threads)
    except ValueError as failure:
        fail(selection_failure(str(failure), args, mask))
    responses = (resp["wm"], resp["gm"], resp["csf"])  # each a (coefficients (n_shells, n_coef), lmax) pair
    texts = {tissue: call(_orvane.response_to_text, *resp[tissue]) for tissue in ("wm", "gm", "csf")}

    # The default icls_max_iter (200) leaves many voxels of a series with few
    # directions unconverged; 1000 lets them finish (only those voxels take
    # the extra steps). Check "converged" all the same.
    print(f"ss3t_fit: fitting {fitted_voxels:,} voxels ...", flush=True)
    fit = call(_orvane.ss3t_fit, data, bvals, bvecs, mask, *responses, icls_max_iter=ICLS_MAX_ITER, diagnostics=True,
               n_threads=args.threads)
    for warning in fit["warnings"]:
        print("ss3t:", warning)
    converged = int(fit["converged"][mask].sum())
    print(f"ss3t: {converged} of {fitted_voxels} voxels converged "
          f"({converged / max(fitted_voxels, 1):.1%}, icls_max_iter={ICLS_MAX_ITER})")
    print(f"mtnormalise: normalising the tissue signal of {fitted_voxels:,} voxels ...", flush=True)
    wm, gm, csf, _ = call(_orvane.mtnormalise, fit["wm"], fit["gm"], fit["csf"], mask)

    # Written only now, each output complete in the run's own hidden folder:
    # the files, then the fixel folder (its export judges the previous one
    # once more, headers included, and may still refuse it), and only then
    # all moved into place, with signals deferred, so that a failure or an
    # interrupt before the moves leaves the previous outputs whole, and one
    # during them waits for the new set to stand whole. An SH image holds the WM FOD only; GM, CSF and the peaks
    # go to the container formats and fixel directories. The fixel files are
    # MIF: MRtrix reads a NIfTI-2 file only after its NIfTI-1 reader has
    # printed an error line, and NIfTI-1 holds at most 32,767 fixels.
    tissues = (affine, mask, wm, gm, csf, fit["lmax_wm"], *responses)
    print(f"writing the outputs into {out}, with the WM peaks of {fitted_voxels:,} voxels ...", flush=True)
    write_outputs(out, [
        ("wmfod.mif.gz", exporting(_orvane.ss3t_export, *tissues)),
        ("qc.json", lambda path: path.write_text(json.dumps(qc, indent=2))),
        *((f"response_{tissue}.txt", lambda path, text=text: path.write_text(text)) for tissue, text in texts.items()),
        *((f"{name}.nii.gz", lambda path, volume=volume: nib.save(nib.Nifti1Image(volume, affine), path))
          for name, volume in (("gm", gm), ("csf", csf))),
    ], ("fixels", exporting(_orvane.ss3t_export, *tissues, format="mrtrix-fixel-dir", fixel_container="mif",
                             overwrite=True)), program="single_shell")
    print(f"wrote {out / 'wmfod.mif.gz'} (lmax {fit['lmax_wm']}) and {out / 'fixels'}")
    for line in NOTES:
        print(line)


if __name__ == "__main__":
    exit_after(main)
