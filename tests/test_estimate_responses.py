"""`estimate_responses`: WM, GM and CSF response functions of a single-shell
series from its tensor fit, on a synthetic three-tissue phantom."""

import re
import shutil
import subprocess

import numpy as np
import pytest
from scipy.special import eval_legendre

import _orvane

estimate = _orvane.estimate_responses

SQRT_4PI = np.sqrt(4.0 * np.pi)
GRID = (24, 12, 12)  # x < 8 WM, 8 <= x < 16 GM, x >= 16 CSF


def acquisition(n_b0=3, n_dwi=30, bvalue=1000.0, seed=0):
    from dipy.core.sphere import HemiSphere, disperse_charges

    rng = np.random.default_rng(seed)
    hemisphere = HemiSphere(theta=np.pi * rng.random(n_dwi), phi=2 * np.pi * rng.random(n_dwi))
    hemisphere, _ = disperse_charges(hemisphere, 2000)
    bvecs = np.vstack([np.zeros((n_b0, 3)), hemisphere.vertices])
    bvals = np.r_[np.zeros(n_b0), np.full(n_dwi, bvalue)]
    return bvals, bvecs


def phantom_series(bvals, bvecs, seed=1):
    """WM: one prolate tensor whose axis turns in the x-y plane with y and z;
    GM and CSF: isotropic signals of increasing diffusivity; 1 % noise."""
    from dipy.core.gradients import gradient_table
    from dipy.sims.voxel import single_tensor

    gtab = gradient_table(bvals, bvecs=bvecs)
    rng = np.random.default_rng(seed)
    data = np.zeros(GRID + (len(bvals),))
    for y in range(GRID[1]):
        for z in range(GRID[2]):
            angle = 0.3 * np.sin(0.5 * y + 0.7 * z)
            axis = np.array([np.cos(angle), np.sin(angle), 0.0])
            frame = np.column_stack([axis, [-axis[1], axis[0], 0.0], [0.0, 0.0, 1.0]])
            wm = single_tensor(gtab, S0=1000.0, evals=np.array([1.7e-3, 0.3e-3, 0.3e-3]), evecs=frame)
            md = 0.05e-3 * ((y + z) % 5)
            gm = single_tensor(gtab, S0=1100.0, evals=np.full(3, 0.8e-3 + md), evecs=np.eye(3))
            csf = single_tensor(gtab, S0=3000.0, evals=np.full(3, 3.0e-3 + md), evecs=np.eye(3))
            data[:8, y, z] = wm
            data[8:16, y, z] = gm
            data[16:, y, z] = csf
    data *= 1.0 + 0.01 * rng.standard_normal(data.shape)
    return data.astype(np.float32)


@pytest.fixture(scope="module")
def phantom():
    bvals, bvecs = acquisition()
    data = phantom_series(bvals, bvecs)
    mask = np.ones(GRID, dtype=bool)
    dti = _orvane.dti_fit_restore(data, bvals, bvecs, mask)
    return data, bvals, bvecs, mask, dti


@pytest.fixture(scope="module")
def staged(phantom):
    # 5 % of the refined WM, so that several single-fibre voxels are averaged.
    return estimate(*phantom, sfwm_pct=5.0)


def test_masks_land_in_their_tissue_regions(staged):
    regions = {"wm_mask": (0, 8), "gm_mask": (8, 16), "csf_mask": (16, 24)}
    for key, (low, high) in regions.items():
        mask = staged[key]
        assert mask.dtype == np.bool_ and mask.shape == GRID and mask.flags.c_contiguous
        xs = np.nonzero(mask)[0]
        assert len(xs) > 0, key
        assert xs.min() >= low and xs.max() < high, key
    total = staged["wm_mask"].astype(int) + staged["gm_mask"] + staged["csf_mask"]
    assert total.max() == 1
    d = staged["diagnostics"]
    assert d["n_wm_voxels"] == staged["wm_mask"].sum()
    assert d["n_gm_voxels"] == staged["gm_mask"].sum()
    assert d["n_csf_voxels"] == staged["csf_mask"].sum()
    assert d["stages"]["sfwm"] == d["n_wm_voxels"]


def zonal_fit(signal, cosines, lmax):
    degrees = np.arange(0, lmax + 1, 2)
    design = np.sqrt((2 * degrees + 1) / (4 * np.pi)) * eval_legendre(degrees[None, :], cosines[:, None])
    return np.linalg.lstsq(design, signal, rcond=None)[0]


def test_wm_response_is_the_mean_zonal_fit_of_the_selected_voxels(phantom, staged):
    data, bvals, bvecs, _, dti = phantom
    b0 = bvals <= 50
    fits, b0_means = [], []
    for voxel in zip(*np.nonzero(staged["wm_mask"])):
        direction = dti["principal_dir"][voxel].astype(np.float64)
        direction /= np.linalg.norm(direction)
        signal = data[voxel].astype(np.float64)
        fits.append(zonal_fit(signal[~b0], bvecs[~b0] @ direction, 8))
        b0_means.append(signal[b0].mean())
    coeffs, lmax = staged["wm"]
    assert lmax == 8 and coeffs.shape == (2, 5) and coeffs.dtype == np.float64
    np.testing.assert_allclose(coeffs[1], np.mean(fits, axis=0), rtol=1e-9, atol=1e-9 * abs(coeffs[1, 0]))
    np.testing.assert_allclose(coeffs[0, 0], SQRT_4PI * np.mean(b0_means), rtol=1e-12)
    assert np.all(coeffs[0, 1:] == 0.0)
    # The diagnostics' b=0 median is the upper middle of the voxels' b=0 means.
    assert staged["diagnostics"]["wm_b0_median"] == pytest.approx(np.sort(b0_means)[len(b0_means) // 2], rel=1e-12)


def test_isotropic_responses_are_mean_signals(phantom, staged):
    data, bvals, _, _, _ = phantom
    b0 = bvals <= 50
    for tissue in ("gm", "csf"):
        coeffs, lmax = staged[tissue]
        assert lmax == 0 and coeffs.shape == (2, 1)
        signals = data[staged[f"{tissue}_mask"]].astype(np.float64)
        expected = SQRT_4PI * np.array([signals[:, b0].mean(), signals[:, ~b0].mean()])
        np.testing.assert_allclose(coeffs[:, 0], expected, rtol=1e-12)


def test_diagnostics_keys_are_sorted(phantom, staged):
    d = staged["diagnostics"]
    assert list(staged) == ["wm", "gm", "csf", "wm_mask", "gm_mask", "csf_mask", "diagnostics"]
    assert list(d) == sorted(d) == [
        "md_csf_threshold", "n_brain_voxels", "n_csf_voxels", "n_failed_fit_voxels", "n_gm_voxels", "n_wm_voxels",
        "stages", "wm_b0_median",
    ]
    # Every tensor of the phantom is a sound fit: none is left out.
    assert d["n_failed_fit_voxels"] == 0
    assert list(d["stages"]) == sorted(d["stages"]) and len(d["stages"]) == 12
    assert d["md_csf_threshold"] is None
    assert d["n_brain_voxels"] == np.prod(GRID)
    assert all(type(v) is int for v in d["stages"].values())
    # The erosion (three passes) keeps x 3..20 and y, z 3..8.
    assert d["stages"]["mask"] == np.prod(GRID) and d["stages"]["eroded"] == 18 * 6 * 6


def test_legacy_selection(phantom):
    result = estimate(*phantom, legacy_selection=True)
    d = result["diagnostics"]
    assert d["stages"] is None
    assert isinstance(d["md_csf_threshold"], float)
    # The masks split the brain voxels between them.
    total = result["wm_mask"].astype(int) + result["gm_mask"] + result["csf_mask"]
    assert np.all(total == 1)
    assert result["wm_mask"][:8].all() and not result["wm_mask"][8:].any()
    assert d["n_csf_voxels"] == pytest.approx(0.025 * np.prod(GRID), abs=2)
    md = phantom[4]["md"]
    assert md[result["csf_mask"]].min() > d["md_csf_threshold"] >= md[~result["csf_mask"]].max()


@pytest.mark.parametrize("lmax, width", [(8, 5), (7, 4), (1, 1), (0, 1)])
def test_wm_width_follows_lmax(phantom, lmax, width):
    coeffs, reported = estimate(*phantom, lmax_wm=lmax, sfwm_pct=5.0)["wm"]
    assert coeffs.shape == (2, width) and reported == lmax


@pytest.mark.parametrize("lmax_wm", [60, 61, 100, 2**63, 2**64 - 1])
def test_more_zonal_coefficients_than_directions_fail(phantom, lmax_wm):
    # 31 or more coefficients from 30 directions can never be pinned down: the
    # refusal comes before any matrix of that size, huge degrees included.
    with pytest.raises(ValueError) as caught:
        estimate(*phantom, lmax_wm=lmax_wm)
    assert str(caught.value) == "zonal SH design matrix must be PD \u2014 check that cos_angles span enough range"


def zonal_normal_condition(phantom, wm_mask, lmax):
    """The largest condition number, over the WM voxels, of the normal
    matrix of their zonal fits of degree `lmax` about their own fibre."""
    _, bvals, bvecs, _, dti = phantom
    degrees = np.arange(0, lmax + 1, 2)
    worst = 0.0
    for voxel in zip(*np.nonzero(wm_mask)):
        direction = dti["principal_dir"][voxel].astype(np.float64)
        cosines = bvecs[bvals > 50] @ (direction / np.linalg.norm(direction))
        design = np.sqrt((2 * degrees + 1) / (4 * np.pi)) * eval_legendre(degrees[None, :], cosines[:, None])
        worst = max(worst, np.linalg.cond(design) ** 2)
    return worst


def test_as_many_zonal_coefficients_as_directions_reach_the_fit(phantom):
    # 30 coefficients from 30 directions pass the count; the voxels' zonal
    # fits of degree 58 then find a normal matrix that is not positive
    # definite. Between the two ends the phantom's last bits decide (one ulp
    # on 1 % of its samples moves the highest degree fitted from 34 to 42),
    # so only the degrees far on either side are asserted: degree 28, whose
    # normal matrix (15 coefficients) is conditioned well inside the bound
    # below which a Cholesky factorisation cannot fail, 1 / (20 n^1.5 u);
    # and degree 58, conditioned far beyond the working precision, where
    # the rounding of the products decides its trailing pivots.
    with pytest.raises(ValueError) as caught:
        estimate(*phantom, lmax_wm=59)
    assert str(caught.value) == "zonal SH design matrix must be PD \u2014 check that cos_angles span enough range"
    fitted = estimate(*phantom, lmax_wm=28)
    assert fitted["wm"][0].shape == (2, 15)
    unit = np.finfo(np.float64).eps / 2
    assert zonal_normal_condition(phantom, fitted["wm_mask"], 28) < 1e-2 / (20 * 15**1.5 * unit)
    assert zonal_normal_condition(phantom, fitted["wm_mask"], 58) > 1e6 / unit


def test_threads_do_not_change_the_result(phantom, staged):
    for n in (None, 0, 1, 8):
        other = estimate(*phantom, sfwm_pct=5.0, n_threads=n)
        for key in ("wm", "gm", "csf"):
            assert np.array_equal(other[key][0], staged[key][0]) and other[key][1] == staged[key][1]
        for key in ("wm_mask", "gm_mask", "csf_mask"):
            assert np.array_equal(other[key], staged[key])
        assert other["diagnostics"] == staged["diagnostics"]


def test_shell_and_brain_voxel_errors(phantom):
    data, bvals, bvecs, mask, dti = phantom
    two_shells = bvals.copy()
    two_shells[-5:] = 2000.0
    with pytest.raises(ValueError, match=re.escape("response estimation: need exactly one b=0 + one DWI shell, got bvals [0.0, 1000.0, 2000.0]")):
        estimate(data, two_shells, bvecs, mask, dti)
    no_b0 = np.full_like(bvals, 1000.0)
    # A zero vector reads as b=0 at any b-value: the b=0 rows get unit ones.
    unit = bvecs.copy()
    unit[bvecs.any(axis=1) == 0] = (0.0, 0.0, 1.0)
    with pytest.raises(ValueError, match=re.escape("got bvals [1000.0]")):
        estimate(data, no_b0, unit, mask, dti)
    empty = dict(dti)
    for key in ("s0", "fa", "md"):
        empty[key] = np.zeros_like(dti[key])
    with pytest.raises(ValueError, match="^response estimation: no valid brain voxels$"):
        estimate(data, bvals, bvecs, mask, empty)
    # A voxel where only s0 is non-zero is a brain voxel: the call gets as far
    # as the selection, whose FA test no voxel passes.
    only_s0 = dict(empty, s0=np.ones_like(dti["s0"]))
    with pytest.raises(ValueError, match=r"^dhollander selection: no voxel exceeds the crude WM FA threshold \(0.2\)"):
        estimate(data, bvals, bvecs, mask, only_s0)
    with pytest.raises(ValueError, match="^response estimation: no valid brain voxels$"):
        estimate(data, bvals, bvecs, np.zeros_like(mask), dti)


def test_tensor_maps_must_cover_the_grid(phantom):
    data, bvals, bvecs, mask, dti = phantom
    small = dict(dti, fa=dti["fa"][:, :, :5].copy())
    with pytest.raises(ValueError, match=re.escape("response estimation: tensor map fa has shape [24, 12, 5], which does not match the data grid [24, 12, 12]")):
        estimate(data, bvals, bvecs, mask, small)
    few = dict(dti, principal_dir=dti["principal_dir"][..., :2].copy())
    with pytest.raises(ValueError, match="principal_dir"):
        estimate(data, bvals, bvecs, mask, few)


def test_argument_errors(phantom):
    data, bvals, bvecs, mask, dti = phantom
    missing = {k: v for k, v in dti.items() if k != "outlier_fraction"}
    with pytest.raises(ValueError, match="^tensor fit is missing outlier_fraction$"):
        estimate(data, bvals, bvecs, mask, missing)
    two_missing = {k: v for k, v in dti.items() if k not in ("s0", "tensor")}
    with pytest.raises(ValueError, match="^tensor fit is missing s0$"):
        estimate(data, bvals, bvecs, mask, two_missing)
    with pytest.raises(TypeError, match="fa"):
        estimate(data, bvals, bvecs, mask, dict(dti, fa=dti["fa"].astype(np.float64)))
    with pytest.raises(TypeError, match="tensor"):
        estimate(data, bvals, bvecs, mask, dict(dti, tensor=dti["s0"]))
    with pytest.raises(TypeError, match="^argument 'dti'"):
        estimate(data, bvals, bvecs, mask, list(dti.items()))
    with pytest.raises(TypeError, match="^argument 'mask'"):
        estimate(data, bvals, bvecs, mask.astype(np.uint8), dti)
    with pytest.raises(TypeError, match="^argument 'data'"):
        estimate(data.astype(np.float64), bvals, bvecs, mask, dti)
    with pytest.raises(TypeError):
        estimate(data, bvals, bvecs, mask)
    with pytest.raises(TypeError, match="^argument 'erode'"):
        estimate(data, bvals, bvecs, mask, dti, erode="3")
    with pytest.raises(ValueError, match="^lmax_wm must be an integer \u2265 0, got -1$"):
        estimate(data, bvals, bvecs, mask, dti, lmax_wm=-1)
    with pytest.raises(TypeError):
        estimate(data, bvals, bvecs, mask, dti, 50.0)  # keyword-only
    with pytest.raises(ValueError, match=re.escape("bvecs must have shape (N, 3), got [33, 4]")):
        estimate(data, bvals, np.zeros((33, 4)), mask, dti)
    with pytest.raises(ValueError, match="^data has 33 volumes but the gradient table has 32$"):
        estimate(data, bvals[:32].copy(), bvecs[:32].copy(), mask, dti)
    # A dict subclass is a dict; extra keys are ignored and nothing is written.
    class Maps(dict):
        pass

    extended = Maps(dti, extra=1)
    result = estimate(data, bvals, bvecs, mask, extended, sfwm_pct=5.0)
    assert set(extended) == set(dti) | {"extra"}
    assert result["diagnostics"]["n_brain_voxels"] == np.prod(GRID)


def test_inputs_in_any_memory_layout(phantom, staged):
    data, bvals, bvecs, mask, dti = phantom
    fortran = {k: np.asfortranarray(v) for k, v in dti.items()}
    other = estimate(np.asfortranarray(data), bvals, np.asfortranarray(bvecs), np.asfortranarray(mask), fortran,
                     sfwm_pct=5.0)
    assert np.array_equal(other["wm"][0], staged["wm"][0])
    assert np.array_equal(other["csf_mask"], staged["csf_mask"])


def read_mrtrix_response(path):
    rows = [line.split() for line in open(path) if line.strip() and not line.startswith("#")]
    return np.array([[float(v) for v in row] for row in rows])


@pytest.mark.skipif(shutil.which("dwi2response") is None, reason="MRtrix3 dwi2response is not installed")
def test_against_mrtrix_dhollander(phantom, tmp_path):
    import nibabel as nib

    data, bvals, bvecs, mask, dti = phantom
    nib.save(nib.Nifti1Image(data, np.eye(4)), tmp_path / "dwi.nii")
    nib.save(nib.Nifti1Image(mask.astype(np.uint8), np.eye(4)), tmp_path / "mask.nii")
    np.savetxt(tmp_path / "bvals", bvals[None], fmt="%g")
    np.savetxt(tmp_path / "bvecs", bvecs.T, fmt="%.10f")
    command = ["dwi2response", "dhollander", "dwi.nii", "wm.txt", "gm.txt", "csf.txt", "-fslgrad", "bvecs", "bvals",
               "-mask", "mask.nii", "-voxels", "voxels.nii", "-nthreads", "1", "-scratch", str(tmp_path), "-quiet"]
    # scripts/setup.sh installs MRtrix3: a peer run that fails is a failure
    # of this test, not a reason to skip it.
    run = subprocess.run(command, cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, f"dwi2response failed ({run.returncode}):\n{run.stderr}"
    ours = estimate(data, bvals, bvecs, mask, dti)

    # GM and CSF: the same staged selection picks the same voxels, whose mean
    # signals both write to 15 significant digits.
    voxels = nib.load(tmp_path / "voxels.nii").get_fdata()  # RGB: CSF, GM, WM
    assert np.array_equal(voxels[..., 0] > 0, ours["csf_mask"])
    assert np.array_equal(voxels[..., 1] > 0, ours["gm_mask"])
    for tissue in ("gm", "csf"):
        np.testing.assert_allclose(ours[tissue][0], read_mrtrix_response(tmp_path / f"{tissue}.txt"), rtol=1e-9)

    # WM: MRtrix3 picks its single-fibre voxels with a different algorithm
    # and fits one constrained lmax-10 response to their pooled amplitudes;
    # we average unconstrained lmax-8 fits. Every WM voxel of the phantom has
    # the same tensor, so both estimate one shape and differ by the 1 % noise
    # and the fits: each coefficient within 1 % of the l=0 one, the b=0 rows
    # within 1 %.
    theirs = read_mrtrix_response(tmp_path / "wm.txt")
    coeffs = ours["wm"][0]
    np.testing.assert_allclose(coeffs[0, 0], theirs[0, 0], rtol=0.01)
    np.testing.assert_allclose(coeffs[1], theirs[1, :5], atol=0.01 * theirs[1, 0])


def test_staged_classes_keep_only_voxels_with_a_tensor_fit(phantom):
    data, bvals, bvecs, mask, dti = phantom
    unfitted = dict(dti)
    for key in ("s0", "fa", "md"):
        unfitted[key] = dti[key].copy()
        unfitted[key][16:] = 0.0  # the CSF region carries no fit
    pattern = (r"^response estimation: staged tissue selection produced an empty class \(WM=\d+, GM=\d+, CSF=0\) "
               r"— stage counts DhollanderStageCounts \{ mask: 3456, eroded: 648, safe: 648, crude_wm: 180, "
               r"crude_gm: \d+, crude_csf: \d+, refined_wm: \d+, refined_gm: \d+, refined_csf: \d+, sfwm: \d+, "
               r"gm: \d+, csf: [1-9]\d* \}$")
    with pytest.raises(ValueError, match=pattern):
        estimate(data, bvals, bvecs, mask, unfitted, sfwm_pct=5.0)
    # Half the GM region unfitted: the GM mask keeps only fitted voxels.
    half = dict(dti)
    for key in ("s0", "fa", "md"):
        half[key] = dti[key].copy()
        half[key][8:16, :6] = 0.0
    result = estimate(data, bvals, bvecs, mask, half, sfwm_pct=5.0)
    fitted = (half["s0"] != 0) | (half["fa"] != 0) | (half["md"] != 0)
    for key in ("wm_mask", "gm_mask", "csf_mask"):
        assert not (result[key] & ~fitted).any()
    assert result["diagnostics"]["n_gm_voxels"] <= result["diagnostics"]["stages"]["gm"]


@pytest.mark.parametrize("legacy", [False, True])
@pytest.mark.parametrize("tissue", ["wm", "gm", "csf"])
@pytest.mark.parametrize("volume", [0, 5])
def test_a_voxel_with_a_nan_sample_is_chosen_for_no_tissue(phantom, legacy, tissue, volume):
    data, bvals, bvecs, mask, dti = phantom
    options = {"sfwm_pct": 5.0, "legacy_selection": legacy}
    clean = estimate(data, bvals, bvecs, mask, dti, **options)
    x, y, z = np.argwhere(clean[f"{tissue}_mask"])[0]
    broken = data.copy()
    broken[x, y, z, volume] = np.nan
    result = estimate(broken, bvals, bvecs, mask, dti, **options)
    for key in ("wm", "gm", "csf"):
        coefficients, _ = result[key]
        assert np.isfinite(coefficients).all(), key
        assert not result[f"{key}_mask"][x, y, z], key
    assert result["diagnostics"]["n_brain_voxels"] == clean["diagnostics"]["n_brain_voxels"] - 1
    if legacy and tissue == "wm":
        # The legacy WM class is read from the tensor maps alone: the same
        # voxels but the one left out, whose signal no longer counts.
        expected = clean["wm_mask"].copy()
        expected[x, y, z] = False
        np.testing.assert_array_equal(result["wm_mask"], expected)
        kept = np.argwhere(expected)
        b0 = data[tuple(kept.T)][:, bvals <= 50].mean(axis=1).astype(np.float64)
        assert result["wm"][0][0, 0] == pytest.approx(np.mean(b0) * SQRT_4PI, rel=1e-6)


def not_positive_definite(dti, voxel, kind):
    """A copy of the tensor-fit dict with one voxel's tensor made not positive
    definite as `kind`."""
    broken = {key: value.copy() for key, value in dti.items()}
    tensor, fa, md = broken["tensor"], broken["fa"], broken["md"]
    if kind == "negative eigenvalue, FA 1":
        # The fitted axis kept, the smallest eigenvalue below 0: FA clipped
        # to 1 outranks every sound WM voxel.
        axis = dti["principal_dir"][voxel].astype(np.float64)
        axis /= np.linalg.norm(axis)
        frame = np.linalg.svd(axis[:, None])[0]
        d = frame @ np.diag([1.7e-3, 0.3e-3, -0.2e-3]) @ frame.T
        tensor[voxel] = d[[0, 0, 0, 1, 1, 2], [0, 1, 2, 1, 2, 2]]
        fa[voxel] = 1.0
    elif kind == "MD <= 0":
        tensor[voxel] = [0.6e-3, 0.0, 0.0, -0.2e-3, 0.0, -0.4e-3]
        fa[voxel], md[voxel] = 1.0, 0.0
    elif kind == "non-finite tensor":
        tensor[voxel] = np.nan
        fa[voxel] = md[voxel] = np.nan
    elif kind == "infinite component, finite maps":
        tensor[voxel][1] = np.inf
    return broken


NOT_POSITIVE_DEFINITE_KINDS = [
    "negative eigenvalue, FA 1", "MD <= 0", "non-finite tensor", "infinite component, finite maps"]


@pytest.mark.parametrize("legacy", [False, True])
@pytest.mark.parametrize("tissue", ["wm", "gm", "csf"])
@pytest.mark.parametrize("kind", NOT_POSITIVE_DEFINITE_KINDS)
def test_a_tensor_not_positive_definite_is_chosen_for_no_tissue(phantom, kind, tissue, legacy):
    data, bvals, bvecs, mask, dti = phantom
    # No erosion: a voxel left out of the selection is then a voxel left out
    # of the mask, and the truth is the phantom without it.
    options = {"sfwm_pct": 5.0, "erode": 0, "legacy_selection": legacy}
    clean = estimate(data, bvals, bvecs, mask, dti, **options)
    region = {"wm": slice(0, 8), "gm": slice(8, 16), "csf": slice(16, 24)}[tissue]
    candidates = np.argwhere(clean[f"{tissue}_mask"][region])
    if tissue == "wm" and not legacy:
        # A WM voxel the staged selection passed over: FA 1 would put it first.
        candidates = np.argwhere(~clean["wm_mask"][region])
    x, y, z = candidates[len(candidates) // 2] + [region.start, 0, 0]
    result = estimate(data, bvals, bvecs, mask, not_positive_definite(dti, (x, y, z), kind), **options)
    without = mask.copy()
    without[x, y, z] = False
    truth = estimate(data, bvals, bvecs, without, dti, **options)

    for key in ("wm_mask", "gm_mask", "csf_mask"):
        assert not result[key][x, y, z], key
        np.testing.assert_array_equal(result[key], truth[key], err_msg=key)
    for key in ("wm", "gm", "csf"):
        assert np.array_equal(result[key][0], truth[key][0]), key
    d, t = result["diagnostics"], truth["diagnostics"]
    assert d["n_failed_fit_voxels"] == 1 and t["n_failed_fit_voxels"] == 0
    # The voxel is still a brain voxel, and the mask, eroded and safe stages
    # still hold it; every later count is that of the phantom without it.
    assert d["n_brain_voxels"] == t["n_brain_voxels"] + 1
    assert {k: v for k, v in d.items() if k not in ("n_brain_voxels", "n_failed_fit_voxels", "stages")} == {
        k: v for k, v in t.items() if k not in ("n_brain_voxels", "n_failed_fit_voxels", "stages")}
    if not legacy:
        early = ("mask", "eroded", "safe")
        assert all(d["stages"][k] == t["stages"][k] + 1 for k in early)
        assert {k: v for k, v in d["stages"].items() if k not in early} == {
            k: v for k, v in t["stages"].items() if k not in early}


@pytest.mark.parametrize("legacy, message", [
    # Every WM candidate is not positive definite: the refusal says how many
    # candidates are (the whole crude WM of the intact fit) of how many.
    (False, r"^dhollander selection: no voxel exceeds the crude WM FA threshold \(0.2\); {crude_wm} of the {safe} "
            r"candidates have a tensor that is not positive definite, left out — check the tensor fit$"),
    (True, r"^response estimation: no WM single-fiber voxels — lower fa_wm_threshold \(0.7\) or "
           r"fiber_dominance_ratio \(2\)$"),
])
def test_a_tissue_whose_every_tensor_is_not_positive_definite_fails_as_an_empty_class(phantom, legacy, message):
    data, bvals, bvecs, mask, dti = phantom
    broken = dict(dti, tensor=dti["tensor"].copy(), fa=dti["fa"].copy())
    broken["tensor"][:8] = [1.7e-3, 0.0, 0.0, 0.3e-3, 0.0, -0.2e-3]  # the whole WM region
    broken["fa"][:8] = 1.0
    if not legacy:
        stages = estimate(data, bvals, bvecs, mask, dti, sfwm_pct=5.0)["diagnostics"]["stages"]
        message = message.format(**stages)
    with pytest.raises(ValueError, match=message):
        estimate(data, bvals, bvecs, mask, broken, sfwm_pct=5.0, legacy_selection=legacy)
