"""The runnable examples under examples/, run end to end on a small synthetic
series written the way a scanner pipeline hands it over (NIfTI, FSL bvals and
bvecs) with oblique and flipped affines: the fibre direction found in the
exported files must be the true world direction. Also the README's job and
the usage notes' recipes on the same series, and the response selection's
settings and hints of the single-shell example."""

import functools
import gzip
import io
import json
import os
import re
import subprocess

import nibabel as nib
import numpy as np
import pytest
import scipy.io

import _orvane
from conftest import ROOT
from example_series import (AFFINES, FIBRE, INPUT_GRID, checks_of, example, needs_mrtrix, read_mif, run_example,
                            single_shell_run, to_fsl, unit_directions, write_series)

def angles_deg(directions, truth):
    directions = directions / np.linalg.norm(directions, axis=-1, keepdims=True)
    return np.degrees(np.arccos(np.clip(np.abs(directions @ truth), 0.0, 1.0)))


def wm_voxels(grid_affine, shape, input_affine):
    """Voxels of a grid with `grid_affine` whose centre lies in the WM slab
    (input voxel x < X/3) of the input grid, as a boolean array."""
    ijk = np.stack(np.meshgrid(*[np.arange(n) for n in shape], indexing="ij"), axis=-1).reshape(-1, 3)
    world = ijk @ grid_affine[:3, :3].T + grid_affine[:3, 3]
    source = (world - input_affine[:3, 3]) @ np.linalg.inv(input_affine[:3, :3]).T
    return (np.round(source[:, 0]) < INPUT_GRID[0] // 3).reshape(shape)


def test_the_fsl_frame_would_be_wrong(single_shell_run):
    """The check below can tell: taking the FSL table as world directions
    would turn the fibre far from the truth for these affines."""
    affine, _ = single_shell_run
    assert angles_deg(to_fsl(FIBRE[None], affine), FIBRE)[0] > 20.0


def test_single_shell_fixels_point_along_the_fibre(single_shell_run):
    affine, out = single_shell_run
    assert sorted(path.name for path in (out / "fixels").iterdir()) == ["directions.mif", "dispersion.mif",
                                                                         "index.mif", "peak_amp.mif"]
    index, grid_affine = read_mif(out / "fixels" / "index.mif")
    directions = read_mif(out / "fixels" / "directions.mif")[0][..., 0]
    assert np.all(np.diag(grid_affine)[:3] > 0)  # canonical RAS+ grid

    wm = wm_voxels(grid_affine, index.shape[:3], affine)
    count, first = index[..., 0], index[..., 1]
    assert wm.sum() > 50 and np.all(count[wm] >= 1)
    assert np.median(angles_deg(directions[first[wm]], FIBRE)) < 3.0
    assert np.all(angles_deg(directions[first[wm]], FIBRE) < 6.0)


def mrtrix_peaks_in_wm(command, tmp_path, input_affine):
    """The first peak (world axes) that an MRtrix command writes, at the
    voxels of the WM slab."""
    subprocess.run([command[0], "-quiet", *command[1:], tmp_path / "peaks.mif"], check=True)
    # First axis fastest, so that the NIfTI axes are the image axes.
    subprocess.run(["mrconvert", "-quiet", "-strides", "1,2,3,4", tmp_path / "peaks.mif", tmp_path / "peaks.nii"],
                   check=True)
    peaks = nib.load(tmp_path / "peaks.nii")
    wm = wm_voxels(peaks.affine, peaks.shape[:3], input_affine)
    return np.asarray(peaks.dataobj)[wm][:, :3]


@needs_mrtrix
def test_single_shell_fod_image_peaks_along_the_fibre(single_shell_run, tmp_path):
    """MRtrix's own peak search on the exported .mif.gz, in its world frame."""
    affine, out = single_shell_run
    size = subprocess.run(["mrinfo", "-quiet", "-size", out / "wmfod.mif.gz"], check=True, capture_output=True,
                          text=True).stdout.split()
    assert [int(n) for n in size[3:]] == [45]
    found = mrtrix_peaks_in_wm(["sh2peaks", "-num", "1", out / "wmfod.mif.gz"], tmp_path, affine)
    assert len(found) > 50
    assert np.median(angles_deg(found, FIBRE)) < 3.0


@needs_mrtrix
def test_mrtrix_reads_the_fixel_directory_along_the_fibre(single_shell_run, tmp_path):
    """MRtrix reads the fixel files in their world frame."""
    affine, out = single_shell_run
    found = mrtrix_peaks_in_wm(["fixel2peaks", out / "fixels"], tmp_path, affine)
    assert len(found) > 50
    assert np.median(angles_deg(found, FIBRE)) < 3.0


def test_single_shell_writes_responses_and_tissue_maps(single_shell_run):
    affine, out = single_shell_run
    lmax = {t: _orvane.response_from_text((out / f"response_{t}.txt").read_text())[1] for t in ("wm", "gm", "csf")}
    assert lmax == {"wm": 8, "gm": 0, "csf": 0}
    csf = nib.load(out / "csf.nii.gz")
    np.testing.assert_allclose(csf.affine, affine, atol=1e-5)  # NIfTI-1 stores float32
    values = csf.get_fdata()
    third = INPUT_GRID[0] // 3
    assert values[2 * third :].mean() > 5.0 * values[:third].mean()
    assert (out / "qc.json").read_text().startswith("{")


@pytest.mark.parametrize("one_row_per_volume", [False, True], ids=["3xN", "Nx3"])
def test_multi_shell_fib_peaks_along_the_fibre(tmp_path, one_row_per_volume):
    affine = AFFINES["oblique"]
    write_series(tmp_path, affine, shells=(1000.0, 2000.0, 3000.0), grid=(6, 4, 4),
                 one_row_per_volume=one_row_per_volume)
    out = run_example("multi_shell", tmp_path)

    rtop = nib.load(out / "rtop.nii.gz")
    assert rtop.shape == (6, 4, 4) and np.all(rtop.get_fdata()[:2] > 0)

    with gzip.open(out / "shore.fib.gz") as f:
        fib = scipy.io.loadmat(io.BytesIO(f.read()))
    dims = tuple(int(n) for n in fib["dimension"].ravel())
    # The fib grid runs towards left, posterior, superior, first axis fastest;
    # its sphere vertices are (-x, -y, z) of world RAS+.
    index0 = fib["index0"].reshape(dims[::-1]).T
    vertices = fib["odf_vertices"].T
    lps_fibre = FIBRE * np.array([-1.0, -1.0, 1.0])
    # This affine keeps voxel axis order, so fib voxel i holds input voxel 5 - i.
    wm = index0[4:, 1:3, 1:3].ravel()
    assert np.all(angles_deg(vertices[wm], lps_fibre) < 8.0)


def readme_job():
    text = (ROOT / "README.md").read_text()
    blocks = re.findall(r"```python\n(.*?)```", text, flags=re.S)
    (job,) = [b for b in blocks if "ss3t_export" in b]
    return job


@pytest.fixture(scope="module")
def readme_run(single_shell_run, tmp_path_factory):
    """The README's code, as printed, on the series of the examples' run."""
    affine, out = single_shell_run
    work = tmp_path_factory.mktemp("readme")
    for name in ("dwi.nii.gz", "dwi.bval", "dwi.bvec", "mask.nii.gz"):
        os.symlink(out.parent / name, work / name)
    with pytest.MonkeyPatch.context() as patch:
        # The small field of view needs the same selection settings as above.
        patch.setattr(_orvane, "estimate_responses",
                      functools.partial(_orvane.estimate_responses, erode=1, sfwm_pct=5.0))
        patch.chdir(work)
        exec(compile(readme_job(), "README.md", "exec"), {})
    return affine, work


def test_readme_job_writes_its_outputs(readme_run):
    _, work = readme_run
    assert _orvane.response_from_text((work / "wm_response.txt").read_text())[1] == 8
    with gzip.open(work / "wmfod.mif.gz") as f:
        assert f.readline() == b"mrtrix image\n"


@needs_mrtrix
def test_readme_job_orients_the_fod(readme_run, tmp_path):
    affine, work = readme_run
    found = mrtrix_peaks_in_wm(["sh2peaks", "-num", "1", work / "wmfod.mif.gz"], tmp_path, affine)
    assert len(found) > 50
    assert np.median(angles_deg(found, FIBRE)) < 3.0


def usage_block(marker):
    text = (ROOT / "docs" / "usage.md").read_text()
    (block,) = [b for b in re.findall(r"```python\n(.*?)```", text, flags=re.S) if marker in b]
    return block


def partial_mask(grid):
    """A mask that no scrambled read of a record can reproduce."""
    mask = np.zeros(grid, bool)
    mask[1:, : grid[1] - 1, 1:] = True
    mask[grid[0] - 1, grid[1] - 2, grid[2] - 1] = mask[1, 0, 1] = False
    return mask


def shore_fib(tmp_path):
    """The multi-shell example's .fib.gz over a partial mask."""
    affine, grid = AFFINES["oblique"], (6, 4, 4)
    write_series(tmp_path, affine, shells=(1000.0, 2000.0, 3000.0), grid=grid)
    mask = partial_mask(grid)
    nib.save(nib.Nifti1Image(mask.astype(np.uint8), affine), tmp_path / "partial.nii.gz")
    run_example("multi_shell", tmp_path, "--mask", str(tmp_path / "partial.nii.gz"))
    return tmp_path / "out" / "shore.fib.gz", affine, mask


def ss3t_fib(tmp_path):
    """An SS3T .fib.gz of the single-shell series over a partial mask, with
    the responses the single-shell example estimates from it."""
    affine = AFFINES["oblique"]
    world = write_series(tmp_path, affine, shells=(1000.0,), grid=INPUT_GRID)
    out = run_example("single_shell", tmp_path, "--mask", str(tmp_path / "mask.nii.gz"), "--erode", "1",
                      "--sfwm-pct", "5")
    responses = [_orvane.response_from_text((out / f"response_{t}.txt").read_text()) for t in ("wm", "gm", "csf")]
    data = nib.load(tmp_path / "dwi.nii.gz").get_fdata(dtype=np.float32)
    bvals = np.loadtxt(tmp_path / "dwi.bval")
    mask = partial_mask(INPUT_GRID)
    fit = _orvane.ss3t_fit(data, bvals, world, mask, *responses)
    path = tmp_path / "ss3t.fib.gz"
    _orvane.ss3t_export(path, affine, mask, fit["wm"], fit["gm"], fit["csf"], fit["lmax_wm"], *responses)
    return path, affine, mask


@pytest.mark.parametrize("export", [shore_fib, ss3t_fib], ids=["shore_export", "ss3t_export"])
def test_fib_recipe_reads_every_per_voxel_record_right(tmp_path, export):
    """The usage notes' .fib.gz block, run on the file of each export, with
    a mask that no scrambled read can reproduce: every record read with it
    puts its voxels where the mask is, at the world positions of "trans";
    and the records are the ones the notes list for that export."""
    path, affine, mask = export(tmp_path)
    block = usage_block("fib_volume")
    block, replaced = re.subn(r'^path = "[^"]*"', f"path = {str(path)!r}", block, flags=re.M)
    assert replaced == 1
    names = {}
    exec(compile(block, "usage.md", "exec"), names)
    fib, dims, n_peaks = names["fib"], names["dims"], names["n_peaks"]

    records = {name for name in fib if not name.startswith("__")}
    ranked = {"fa", "index", "dispersion"} | ({"qa"} if export is shore_fib else set())
    n_odf = sum(1 for name in records if re.fullmatch(r"odf\d+", name))
    expected_records = ({"dimension", "voxel_size", "trans", "odf_vertices", "odf_faces", "mask", "z0"}
                        | {f"{stem}{k}" for stem in ranked for k in range(n_peaks)}
                        | {f"odf{c}" for c in range(n_odf)} | ({"gfa"} if export is shore_fib else set()))
    assert 1 <= n_peaks <= 5 and n_odf >= 1 and records == expected_records
    # K is the largest number of peaks in a voxel.
    assert np.any(names["fib_volume"](f"fa{n_peaks - 1}"))

    # The input voxel at the centre of every fib voxel.
    ijk = np.stack(np.meshgrid(*[np.arange(n) for n in dims], indexing="ij"), axis=-1).reshape(-1, 3)
    world = ijk @ names["trans"][:3, :3].T + names["trans"][:3, 3]
    source = np.round((world - affine[:3, 3]) @ np.linalg.inv(affine[:3, :3]).T).astype(int)
    expected = mask[tuple(source.T)].reshape(dims)
    np.testing.assert_array_equal(names["mask"] > 0, expected)
    if export is ss3t_fib:
        np.testing.assert_array_equal(names["fa0"] > 0, expected)
    else:
        # The default fit leaves some of these voxels' ODFs isotropic (every
        # l > 0 coefficient 0), which have no peak: the peaks lie inside.
        assert np.any(names["fa0"] > 0)
        assert not np.any((names["fa0"] > 0) & ~expected)
    assert fib["fa0"].shape == (1, np.prod(dims))
    gfa = names["gfa"]
    if export is ss3t_fib:
        assert gfa is None
        return
    assert fib["gfa"].shape == (dims[0] * dims[1], dims[2])
    # GFA is 0 outside the mask and in the isotropic voxels inside it (every
    # l > 0 coefficient 0: a constant ODF, exactly 0), positive wherever a
    # voxel has a peak.
    assert not np.any(gfa[~expected]) and np.all(gfa[names["fa0"] > 0] > 0)
    assert np.count_nonzero(gfa[expected]) > 0.5 * expected.sum()
    # The 1-row way of reading gfa misplaces it.
    assert np.any(fib["gfa"].reshape(dims[::-1]).T[~expected])


def test_microstructure_nan_and_zero_come_from_the_formulas(tmp_path):
    """What the usage notes say of shore_microstructure with the rejection off,
    on the examples' three-tissue phantom: QIV is NaN in most GM voxels and
    RTOP is 0 in most CSF voxels, while RTOP, RTAP, RTPP and MSD are positive
    throughout the WM slab."""
    write_series(tmp_path, AFFINES["oblique"], shells=(1000.0, 2000.0, 3000.0), grid=INPUT_GRID)
    data = nib.load(tmp_path / "dwi.nii.gz").get_fdata(dtype=np.float32)
    bvals = np.r_[np.zeros(3), np.repeat([1000.0, 2000.0, 3000.0], 30)]
    bvecs = np.vstack([np.zeros((3, 3))] + [unit_directions(30, i) for i in range(3)])
    mask = np.ones(INPUT_GRID, bool)
    coefficients = _orvane.shore_fit(data, bvals, bvecs, mask)["coefficients"]
    directions = _orvane.dti_fit_restore(data, bvals, bvecs, mask)["principal_dir"]
    maps = _orvane.shore_microstructure(coefficients, 6, 700.0, mask, directions, outlier_factor=None)
    wm, gm, csf = (slice(5 * t, 5 * t + 5) for t in range(3))
    assert np.isnan(maps["qiv"][gm]).mean() > 0.5
    assert (maps["rtop"][csf] == 0).mean() > 0.5
    for name in ("rtop", "rtap", "rtpp", "msd"):
        assert np.all(np.isfinite(maps[name][wm]) & (maps[name][wm] > 0)), name


def test_readme_job_reads_a_bvec_file_of_one_row_per_volume(readme_run, tmp_path):
    """The README's code, as printed, on the same series with its bvec file
    stored one row per volume: the same outputs, to the byte."""
    _, work = readme_run
    for name in ("dwi.nii.gz", "dwi.bval", "mask.nii.gz"):
        os.symlink(os.path.realpath(work / name), tmp_path / name)
    np.savetxt(tmp_path / "dwi.bvec", np.loadtxt(work / "dwi.bvec").T, fmt="%.10f")
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(_orvane, "estimate_responses",
                      functools.partial(_orvane.estimate_responses, erode=1, sfwm_pct=5.0))
        patch.chdir(tmp_path)
        exec(compile(readme_job(), "README.md", "exec"), {})
    assert (tmp_path / "wm_response.txt").read_text() == (work / "wm_response.txt").read_text()
    with gzip.open(tmp_path / "wmfod.mif.gz") as ours, gzip.open(work / "wmfod.mif.gz") as theirs:
        assert ours.read() == theirs.read()


SMALL_FIELD = "The selection's defaults suit a whole brain. For a small field of view, relax the "
HINT_ALL = SMALL_FIELD + ("options: --erode (fewer erosion passes, down to 0), --sfwm-pct, --gm-pct and --csf-pct "
                          "(larger shares), for example --erode 0 --sfwm-pct 5 --gm-pct 10 --csf-pct 20.")
HINT_BUT_SFWM = SMALL_FIELD + ("options: --erode (fewer erosion passes, down to 0), --gm-pct and --csf-pct (larger "
                               "shares), for example --erode 0 --gm-pct 10 --csf-pct 20.")
HINT_CSF = SMALL_FIELD + "option: --csf-pct (a larger share), for example --csf-pct 20."


# Every run below passes "--erode 1 --sfwm-pct 5" first: the hint names
# only the options not yet at least as relaxed as it suggests.
@pytest.mark.parametrize("option, value, said, hinted", [
    ("--gm-pct", "0.01", "refined GM voxels rounds to zero — raise the percentage", HINT_BUT_SFWM),
    ("--csf-pct", "0.01", "refined CSF voxels rounds to zero — raise the percentage", HINT_BUT_SFWM),
    ("--sfwm-pct", "0.01", "refined single-fiber WM voxels rounds to zero — raise the percentage", HINT_ALL),
    ("--erode", "9", "— lower the erosion count", HINT_BUT_SFWM),
    # Not short of voxels: the message names its own remedy, and no hint.
    ("--fa", "0.99", "no voxel exceeds the crude WM FA threshold (0.99)", None),
])
def test_single_shell_passes_the_selection_settings_its_messages_name(single_shell_run, capsys, option, value, said,
                                                                      hinted):
    _, out = single_shell_run
    root = out.parent
    with pytest.raises(SystemExit) as stop:
        example("single_shell")["main"]([str(root / "dwi.nii.gz"), str(root / "dwi.bval"), str(root / "dwi.bvec"),
                                         str(root / "refused"), "--mask", str(root / "mask.nii.gz"), "--erode", "1",
                                         "--sfwm-pct", "5", option, value])
    text = str(stop.value.code)
    assert "\n" not in text
    assert text.startswith("response estimation failed: dhollander selection: ") and said in text
    assert f"{option} {float(value) if option != '--erode' else int(value)}" in text
    assert text.endswith(f"). {hinted}" if hinted else ")") and text.count("relax") == (1 if hinted else 0)
    assert not (root / "refused").exists()


# Masks of 8 voxels: 2 x 2 x 2 across the WM and GM slabs, and within the WM
# slab, where the selection finds no GM or CSF voxel at all.
SMALL_MASKS = {"WM and GM": np.s_[4:6, 2:4, 2:4], "WM": np.s_[1:3, 2:4, 2:4]}


@pytest.mark.parametrize("where", list(SMALL_MASKS))
@pytest.mark.parametrize("options, hinted", [
    ([], HINT_ALL),
    (["--erode", "0", "--sfwm-pct", "5", "--gm-pct", "10"], HINT_CSF),
    # Everything relaxed as the hint would say: the hint has nothing to add.
    (["--erode", "0", "--sfwm-pct", "5", "--gm-pct", "12", "--csf-pct", "20"], None),
], ids=["defaults", "one left", "all relaxed"])
def test_the_small_field_hint_names_only_options_not_yet_relaxed(single_shell_run, tmp_path, options, hinted, where):
    """A mask of 8 voxels: the selection runs short of voxels however it is
    relaxed, and whatever its failure says, the run ends in one line that
    says so."""
    affine, out = single_shell_run
    root = out.parent
    small = np.zeros(INPUT_GRID, np.uint8)
    small[SMALL_MASKS[where]] = 1
    nib.save(nib.Nifti1Image(small, affine), tmp_path / "small.nii.gz")
    with pytest.raises(SystemExit) as stop:
        example("single_shell")["main"]([str(root / "dwi.nii.gz"), str(root / "dwi.bval"), str(root / "dwi.bvec"),
                                         str(tmp_path / "out"), "--mask", str(tmp_path / "small.nii.gz"), *options])
    line = str(stop.value.code)
    assert "\n" not in line
    if hinted is None:
        # Nothing left to relax: the line says that the field of view is too
        # small for the selection, and how many voxels it had.
        assert line.startswith("response estimation failed: the selection found too few voxels for this field of "
                               "view (15 x 6 x 6 voxels, 8 in the mask), even with its options relaxed (--erode 0, "
                               "--sfwm-pct 5, --gm-pct 12, --csf-pct 20): dhollander selection: ")
        assert line.endswith(". Responses from so few voxels would mean little; run it on a larger field of view, "
                             "such as a whole brain.")
    else:
        assert line.startswith("response estimation failed: dhollander selection: ")
        assert line.endswith(f"). {hinted}")
    if where == "WM" and "--erode" in options:  # three erosion passes leave nothing of 2 x 2 x 2
        assert "every voxel exceeds the crude WM FA threshold (0.2) — no GM/CSF candidates" in line
    else:
        assert re.search(r"left no voxels|candidate voxels|rounds to zero", line)
    assert not (tmp_path / "out").exists()


def run_refused(name, root, *options):
    with pytest.raises(SystemExit) as stop:
        run_example(name, root, *options)
    return str(stop.value.code)


def test_single_shell_fits_the_chosen_shell_of_a_multi_shell_series(tmp_path, capsys):
    """A three-shell series is refused without --shell, naming it; with
    --shell 2000 the job gives, to the byte, what it gives on a series
    written with the b=0 volumes and the b=2000 volumes alone."""
    affine = AFFINES["oblique"]
    write_series(tmp_path / "multi", affine, shells=(1000.0, 2000.0, 3000.0), grid=INPUT_GRID)
    selection = ("--mask", str(tmp_path / "multi" / "mask.nii.gz"), "--erode", "1", "--sfwm-pct", "5")
    refusal = run_refused("single_shell", tmp_path / "multi", *selection)
    assert "this series has 3 (mean b-values 1000, 2000, 3000 s/mm^2). Pass --shell B" in refusal
    assert not (tmp_path / "multi" / "out").exists()

    single = tmp_path / "single"
    single.mkdir()
    keep = np.r_[0:3, 33:63]
    image = nib.load(tmp_path / "multi" / "dwi.nii.gz")
    nib.save(nib.Nifti1Image(np.asarray(image.dataobj)[..., keep], image.affine), single / "dwi.nii.gz")
    np.savetxt(single / "dwi.bval", np.loadtxt(tmp_path / "multi" / "dwi.bval")[None, keep], fmt="%g")
    np.savetxt(single / "dwi.bvec", np.loadtxt(tmp_path / "multi" / "dwi.bvec")[:, keep], fmt="%.10f")
    capsys.readouterr()
    chosen = run_example("single_shell", tmp_path / "multi", *selection, "--shell", "2040")
    assert ("--shell 2040: fitting the 3 b=0 volumes and the 30 volumes of the shell at b = 2000 s/mm^2 "
            "(60 other volumes left out)") in capsys.readouterr().out
    alone = run_example("single_shell", single, *selection)
    for name in ("response_wm.txt", "response_gm.txt", "response_csf.txt", "gm.nii.gz", "csf.nii.gz"):
        assert (chosen / name).read_bytes() == (alone / name).read_bytes(), name
    assert _orvane.response_from_text((chosen / "response_wm.txt").read_text())[0].shape[0] == 2
    with gzip.open(chosen / "wmfod.mif.gz") as ours, gzip.open(alone / "wmfod.mif.gz") as theirs:
        assert ours.read() == theirs.read()
    # Quality control looks at the whole acquisition.
    assert json.loads((chosen / "qc.json").read_text())["n_volumes"] == 93


@pytest.mark.parametrize("shells", [(1000.0,), (1000.0, 1030.0)], ids=["one shell", "two b-values in one shell"])
def test_multi_shell_refuses_single_shell_data(tmp_path, shells):
    write_series(tmp_path, AFFINES["oblique"], shells=shells, grid=(6, 4, 4))
    refusal = run_refused("multi_shell", tmp_path)
    assert refusal.startswith("multi_shell.py needs at least two non-zero shells")
    assert "this series has 1 (mean b-value" in refusal and "use single_shell.py" in refusal
    assert not (tmp_path / "out").exists()


def test_single_shell_on_dipy_small_64d(tmp_path, capsys):
    """DIPY's small_64D (10 x 10 x 10, one shell near b = 1000): the default
    selection fails and the message says which options to relax; relaxed as
    it says, the job runs, with SS3T at icls_max_iter=1000 as the usage notes
    recommend, and reports how many voxels converged."""
    from dipy.data import get_fnames

    files = [str(f) for f in get_fnames(name="small_64D")]
    with pytest.raises(SystemExit) as stop:
        example("single_shell")["main"]([*files, str(tmp_path / "default")])
    text = str(stop.value.code)
    assert text.startswith("response estimation failed: dhollander selection: ")
    assert ("For a small field of view, relax the options: --erode (fewer erosion passes, down to 0), --sfwm-pct, "
            "--gm-pct and --csf-pct (larger shares), for example --erode 0 --sfwm-pct 5 --gm-pct 10 --csf-pct 20."
            in text)

    relaxed = ["--erode", "0", "--sfwm-pct", "5", "--gm-pct", "10", "--csf-pct", "20"]
    capsys.readouterr()
    example("single_shell")["main"]([*files, str(tmp_path / "out"), *relaxed])
    printed = re.search(r"ss3t: (\d+) of (\d+) voxels converged \(([\d.]+)%, icls_max_iter=1000\)",
                        capsys.readouterr().out)
    assert printed and int(printed[2]) == 1000  # the fallback keeps every voxel

    # The same fit, outside the example: the count printed is the fit's at
    # 1000, and the default limit would have left many voxels unconverged.
    data = nib.load(files[0]).get_fdata(dtype=np.float32)
    bvals = np.loadtxt(files[1])
    checks = checks_of("single_shell")
    bvecs = checks["fsl_bvecs_to_world"](checks["read_bvec_file"](files[2], len(bvals)), nib.load(files[0]).affine)
    mask = np.ones(data.shape[:3], bool)
    responses = [_orvane.response_from_text((tmp_path / "out" / f"response_{t}.txt").read_text())
                 for t in ("wm", "gm", "csf")]
    converged = {limit: int(_orvane.ss3t_fit(data, bvals, bvecs, mask, *responses, icls_max_iter=limit,
                                             diagnostics=True)["converged"].sum()) for limit in (200, 1000)}
    assert int(printed[1]) == converged[1000] and f"{converged[1000] / 1000:.1%}" == printed[3] + "%"
    assert converged[200] < 0.9 * converged[1000]
