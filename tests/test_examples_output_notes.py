"""What a newcomer gets from the examples besides their files: the fixel
folder opens in MRtrix without an error line; a line before each long step
says what it does and on how many voxels; the multi-shell maps keep RTOP
higher in WM than in GM; the run prints the pulse timing the SHORE fit used,
and says what gm and csf hold and which peaks the fixel folder keeps."""

import re
import shutil
import subprocess

import nibabel as nib
import numpy as np
import pytest

import _orvane
from example_series import (AFFINES, INPUT_GRID, example, needs_mrtrix, run_example, single_shell_run,
                            to_fsl, unit_directions, write_series)

# Runs the examples or scripts as whole programs (see pyproject.toml's markers).
pytestmark = pytest.mark.program_runs

# MRtrix commands that read a fixel folder, each given the folder and a
# place for its output; run without -quiet, so that every line shows.
READERS = {
    "mrinfo index": lambda fixels, tmp: ["mrinfo", fixels / "index.mif"],
    "mrinfo directions": lambda fixels, tmp: ["mrinfo", fixels / "directions.mif"],
    "fixel2voxel": lambda fixels, tmp: ["fixel2voxel", fixels / "peak_amp.mif", "sum", tmp / "sum.mif"],
    "fixel2peaks": lambda fixels, tmp: ["fixel2peaks", fixels, tmp / "peaks.mif"],
    "fixelcrop": lambda fixels, tmp: ["fixelcrop", fixels, fixels / "peak_amp.mif", tmp / "cropped"],
}


@needs_mrtrix
@pytest.mark.parametrize("reader", list(READERS))
def test_mrtrix_reads_the_fixel_folder_without_an_error_line(single_shell_run, tmp_path, reader):
    _, out = single_shell_run
    done = subprocess.run(READERS[reader](out / "fixels", tmp_path), capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert "[ERROR]" not in done.stdout + done.stderr
    assert "[WARNING]" not in done.stderr


@needs_mrtrix
def test_mrtrix_sums_the_fixels_of_every_wm_voxel(single_shell_run, tmp_path):
    """fixel2voxel reads index, directions and values together: a count of
    at least one fixel in the WM slab's voxels."""
    _, out = single_shell_run
    subprocess.run(["fixel2voxel", "-quiet", out / "fixels" / "peak_amp.mif", "count", tmp_path / "count.mif"],
                   check=True)
    subprocess.run(["mrconvert", "-quiet", tmp_path / "count.mif", tmp_path / "count.nii"], check=True)
    count = np.asarray(nib.load(tmp_path / "count.nii").dataobj)
    assert count.max() >= 1 and (count >= 1).sum() >= 5 * INPUT_GRID[1] * INPUT_GRID[2]


def test_a_rerun_replaces_a_fixel_folder_of_nifti_files(single_shell_run, tmp_path):
    """An output folder of an earlier version of the example, whose fixel
    folder held NIfTI-2 files: the rerun replaces it with MIF files."""
    affine, previous = single_shell_run
    out = tmp_path / "out"
    shutil.copytree(previous, out, ignore=shutil.ignore_patterns("fixels"))
    nifti = tmp_path / "nifti"
    root = previous.parent
    data = nib.load(root / "dwi.nii.gz").get_fdata(dtype=np.float32)
    mask = np.ones(data.shape[:3], bool)
    wm = np.zeros(data.shape[:3] + (45,), np.float32)
    wm[..., 0] = 1.0
    wm[..., 3] = 0.5  # a lobe along z: an isotropic FOD has no peak to write
    responses = [_orvane.response_from_text((previous / f"response_{t}.txt").read_text()) for t in ("wm", "gm", "csf")]
    _orvane.ss3t_export(out / "fixels", affine, mask, wm, wm[..., 0], wm[..., 0], 8, *responses,
                        format="mrtrix-fixel-dir")
    assert (out / "fixels" / "index.nii").exists()
    del nifti
    example("single_shell")["main"]([str(root / "dwi.nii.gz"), str(root / "dwi.bval"), str(root / "dwi.bvec"),
                                     str(out), "--mask", str(root / "mask.nii.gz"), "--erode", "1", "--sfwm-pct", "5"])
    for name in ("index.mif", "directions.mif", "peak_amp.mif", "dispersion.mif"):
        assert (out / "fixels" / name).read_bytes() == (previous / "fixels" / name).read_bytes()
    assert sorted(path.name for path in (out / "fixels").iterdir()) == sorted(
        path.name for path in (previous / "fixels").iterdir())


# The steps that take time on a whole brain, in the order each example
# calls them, and the start of the line that must come just before each.
STEPS = {
    "single_shell": [("qc_assess", "qc_assess: "), ("dti_fit_restore", "dti_fit_restore: "),
                     ("estimate_responses", "estimate_responses: "), ("ss3t_fit", "ss3t_fit: fitting "),
                     ("mtnormalise", "mtnormalise: "), ("ss3t_export", "writing the outputs into "),
                     ("ss3t_export", "writing the outputs into ")],
    "multi_shell": [("shore_fit", "shore_fit: fitting "), ("shore_fit", "shore_fit: fitting "),
                    ("dti_fit_restore", "dti_fit_restore: "), ("shore_microstructure", "shore_microstructure: "),
                    ("shore_export", "writing the outputs into ")],
}


@pytest.mark.parametrize("name", list(STEPS))
def test_a_line_before_each_long_step_says_what_and_on_how_many_voxels(tmp_path, monkeypatch, capsys, name):
    grid = INPUT_GRID if name == "single_shell" else (6, 4, 4)
    shells = (1000.0,) if name == "single_shell" else (1000.0, 2000.0, 3000.0)
    write_series(tmp_path, AFFINES["oblique"], shells=shells, grid=grid)
    mask = np.zeros(grid, np.uint8)
    mask[:, :, 1:] = 1  # a count that is not the field of view's
    nib.save(nib.Nifti1Image(mask, AFFINES["oblique"]), tmp_path / "part.nii.gz")
    n_voxels = int(mask.sum())
    printed, calls = [], []

    def spy(function_name, real):
        def step(*args, **kwargs):
            printed.append(capsys.readouterr().out)
            calls.append((function_name, "".join(printed).rstrip("\n").rsplit("\n", 1)[-1]))
            return real(*args, **kwargs)
        step.__name__ = function_name
        return step

    for function_name in {function_name for function_name, _ in STEPS[name]}:
        monkeypatch.setattr(_orvane, function_name, spy(function_name, getattr(_orvane, function_name)))
    options = ["--erode", "0", "--sfwm-pct", "10", "--gm-pct", "10", "--csf-pct", "20"][: 8 * (name == "single_shell")]
    run_example(name, tmp_path, "--mask", str(tmp_path / "part.nii.gz"), *options)
    assert [function_name for function_name, _ in calls] == [function_name for function_name, _ in STEPS[name]]
    for (function_name, line), (_, start) in zip(calls, STEPS[name]):
        assert line.startswith(start) and f"{n_voxels:,} voxels" in line and line.endswith(" ..."), (function_name,
                                                                                                    line)


def spiral(n, turn):
    """n directions spread evenly over the sphere (a golden-angle spiral),
    turned by `turn` radians about z."""
    i = np.arange(n) + 0.5
    z = 1.0 - 2.0 * i / n
    phi = np.pi * (1.0 + 5.0**0.5) * i + turn
    return np.column_stack([np.sqrt(1.0 - z * z) * np.cos(phi), np.sqrt(1.0 - z * z) * np.sin(phi), z])


def write_wm_gm_series(root, affine, grid=(10, 6, 5), sigma=10.0, seed=3):
    """Two slabs along voxel axis 0: WM, each voxel a prolate tensor
    (eigenvalues 1.7, 0.3, 0.3 x 1e-3 mm^2/s) along its own random axis, and
    GM of low diffusivity (isotropic, 0.6e-3 mm^2/s); S0 = 1000, Rician
    noise of `sigma`; 3 b=0 volumes and 30 directions at each of b = 1000,
    2000 and 3000 s/mm^2. The true RTOP of a Gaussian voxel is
    1 / sqrt((4 pi tau)^3 det D): WM's is sqrt(0.6^3 / (1.7 x 0.3 x 0.3)) =
    1.19 times GM's. Returns the number of WM planes."""
    rng = np.random.default_rng(seed)
    world = np.vstack([np.zeros((3, 3))] + [spiral(30, 0.37 * k) for k in range(3)])
    bvals = np.r_[np.zeros(3), np.repeat([1000.0, 2000.0, 3000.0], 30)]
    half = grid[0] // 2
    data = np.zeros(grid + (len(bvals),))
    for voxel in np.ndindex(grid):
        if voxel[0] < half:
            axis = unit_directions(1, int(rng.integers(1 << 30)))[0]
            tensor = 1.7e-3 * np.outer(axis, axis) + 0.3e-3 * (np.eye(3) - np.outer(axis, axis))
        else:
            tensor = 0.6e-3 * np.eye(3)
        data[voxel] = 1000.0 * np.exp(-bvals * np.einsum("ni,ij,nj->n", world, tensor, world))
    data = np.hypot(data + rng.normal(0.0, sigma, data.shape), rng.normal(0.0, sigma, data.shape))
    root.mkdir(parents=True, exist_ok=True)
    nib.save(nib.Nifti1Image(data.astype(np.float32), affine), root / "dwi.nii.gz")
    np.savetxt(root / "dwi.bval", bvals[None], fmt="%g")
    np.savetxt(root / "dwi.bvec", to_fsl(world, affine).T, fmt="%.10f")
    nib.save(nib.Nifti1Image(np.ones(grid, np.uint8), affine), root / "mask.nii.gz")
    return half


def test_multi_shell_rtop_is_higher_in_wm_than_in_gm(tmp_path, capsys):
    """On pure WM and pure GM of low diffusivity, where the default L1 fit's
    shrinkage puts WM's RTOP below GM's, the example's maps keep WM's above,
    near the true ratio, and the run says which fit gave them."""
    half = write_wm_gm_series(tmp_path, AFFINES["oblique"])
    out = run_example("multi_shell", tmp_path)
    printed = capsys.readouterr().out
    assert 'rtop, rtap, rtpp, msd, qiv, ng (of the regularization="l2" fit)' in printed
    rtop = nib.load(out / "rtop.nii.gz").get_fdata()
    wm, gm = np.median(rtop[:half]), np.median(rtop[half:])
    assert wm > gm > 0
    assert 1.05 < wm / gm < 1.35


def tortoise_timing(b_max):
    """The timing shore_fit estimates from the largest b-value, by its
    documented convention: l = (b_max / gamma^2 / G^2 * 0.5e6)^(1/3) with
    G = 0.08 T/m; small delta l, big delta 3 l."""
    length = (b_max / 267515320.0**2 / 0.08**2 * 0.5e6) ** (1.0 / 3.0)
    return 3.0 * length, length


@pytest.mark.parametrize("given", [None, (0.0431, 0.0106)], ids=["estimated", "given"])
def test_multi_shell_prints_the_timing_the_fit_used(tmp_path, capsys, given):
    write_series(tmp_path, AFFINES["oblique"], shells=(1000.0, 2000.0, 3000.0), grid=(6, 4, 4))
    options = ["--big-delta", str(given[0]), "--small-delta", str(given[1])] if given else []
    run_example("multi_shell", tmp_path, *options)
    printed = capsys.readouterr().out
    found = re.search(r"timing big_delta = (\S+) s, small_delta = (\S+) s, (.*)", printed)
    big, small = float(found[1]), float(found[2])
    expected = given or tortoise_timing(3000.0)
    np.testing.assert_allclose([big, small], expected, rtol=1e-5)
    if given:
        assert found[3] == "as given"
    else:
        assert found[3].startswith("estimated by shore_fit from the largest b-value (a convention, not the scan's "
                                   "timing") and "pass --big-delta and --small-delta" in found[3]


def test_single_shell_says_what_gm_and_csf_hold_and_which_peaks_the_fixels_keep(single_shell_run, tmp_path, capsys):
    """gm and csf are normalised tissue signal, about 0.25 in pure GM and
    pure CSF of this small series, not fractions near 1; the note says so
    without promising that figure (a whole brain gives GM less), and names
    what the fixel folder leaves out and where to find it."""
    affine, out = single_shell_run
    third = INPUT_GRID[0] // 3
    gm, csf = (nib.load(out / f"{name}.nii.gz").get_fdata() for name in ("gm", "csf"))
    assert 0.2 < np.median(gm[third : 2 * third]) < 0.31 and 0.2 < np.median(csf[2 * third :]) < 0.31
    root = out.parent
    run_example("single_shell", root, "--mask", str(root / "mask.nii.gz"), "--erode", "1", "--sfwm-pct", "5")
    notes = [line for line in capsys.readouterr().out.splitlines() if line.startswith("note: ")]
    assert notes[0].startswith("note: gm.nii.gz and csf.nii.gz hold tissue signal normalised by mtnormalise, not "
                               "volume fractions") and "sum to about 0.28" in notes[0]
    assert "0.25" not in notes[0]
    assert notes[1].startswith("note: fixels/ keeps at most 5 peaks per voxel, each at least 0.5 of the voxel's "
                               "largest") and "sh2peaks or fod2fixel on wmfod.mif.gz" in notes[1]
