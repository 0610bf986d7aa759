"""`dti_fit_restore` against independent computations: a NumPy transcription
of the reweighting scheme, DIPY's TensorModel and MRtrix3's dwi2tensor /
tensor2metric, on the small_64D acquisition shipped with DIPY."""

import shutil
import subprocess

import nibabel as nib
import numpy as np
import pytest
from dipy.core.gradients import gradient_table
from dipy.data import get_fnames
from dipy.reconst.dti import TensorModel

import _orvane

needs_mrtrix = pytest.mark.skipif(shutil.which("dwi2tensor") is None, reason="MRtrix3 is not installed")


@pytest.fixture(scope="module")
def small_64d():
    fdata, fbvals, fbvecs = get_fnames(name="small_64D")
    data = np.asarray(nib.load(fdata).dataobj).astype(np.float32)
    bvals = np.loadtxt(fbvals)
    # The b=0 direction is stored as NaN; the fit uses directions as given.
    bvecs = np.nan_to_num(np.loadtxt(fbvecs))
    mask = _orvane.b0_mask(data, bvals)
    return data, bvals, bvecs, mask


def design(bvals, g):
    b = bvals
    return np.c_[np.ones(len(b)), -b * g[:, 0] ** 2, -b * g[:, 1] ** 2, -b * g[:, 2] ** 2,
                 -2 * b * g[:, 0] * g[:, 1], -2 * b * g[:, 0] * g[:, 2], -2 * b * g[:, 1] * g[:, 2]]


def weighted_solve(a, y, w):
    g = a.T @ (w[:, None] * a)
    d = np.diag(g).copy()
    g[np.diag_indices(7)] = np.where((d == 0) | np.isnan(d), 1e-12, d + 1e-12 * np.abs(d))
    return np.linalg.solve(g, a.T @ (w * y))


def restore_reference(signal, a, max_iter=50, tol=1e-6, threshold=0.04, min_signal=1e-6):
    """Iteratively reweighted log-linear fit with Geman–McClure weights and a
    noise scale of 1.4826 × the (upper) median absolute residual."""
    v = np.where(signal > min_signal, signal, min_signal)
    y, w0 = np.log(v), v**2
    beta, h, m, converged = weighted_solve(a, y, w0), np.ones(len(v)), 0, False
    start = beta
    while m < max_iter:
        r = y - a @ beta
        sigma = max(1.4826 * np.sort(np.abs(r))[len(r) // 2], 1e-10)
        h = (sigma**2 / (r**2 + sigma**2)) ** 2
        new = weighted_solve(a, y, h * w0)
        change = np.linalg.norm(new[1:] - beta[1:]) / max(np.linalg.norm(new[1:]), 1e-12)
        beta, m = new, m + 1
        if tol > change:
            converged = True
            break
    # A negative MD, or a Geman–McClure loss (base-weighted, at the final
    # noise scale) above the starting fit's, is never converged; nor is a
    # tensor with an eigenvalue λ whose λ·b_max is below −1e-6.
    tensor = beta[[1, 4, 5, 4, 2, 6, 5, 6, 3]].reshape(3, 3)
    b_max = max(0.0, (-(a[:, 1] + a[:, 2] + a[:, 3])).max())
    failed = not np.linalg.eigvalsh(tensor)[0] * b_max >= -1e-6
    r = y - a @ beta
    sigma = max(1.4826 * np.sort(np.abs(r))[len(r) // 2], 1e-10)
    loss = lambda res: np.sum(w0 * (res / sigma) ** 2 / (1 + (res / sigma) ** 2))  # noqa: E731
    converged = converged and not failed and beta[1:4].sum() >= 0 and not loss(r) > loss(y - a @ start)
    channels = beta[[1, 4, 5, 2, 6, 3]]  # xx, xy, xz, yy, yz, zz
    return channels, int((h < threshold).sum()), m, converged


def test_every_voxel_matches_the_reference_scheme(small_64d):
    data, bvals, bvecs, mask = small_64d
    fit = _orvane.dti_fit_restore(data, bvals, bvecs, mask, diagnostics=True)
    a = design(bvals, bvecs)
    for x, y, z in np.argwhere(mask):
        channels, outliers, iterations, converged = restore_reference(data[x, y, z].astype(np.float64), a)
        ours = fit["tensor"][x, y, z]
        assert np.abs(ours - channels).max() <= 1e-5 * np.abs(channels).max(), (x, y, z)
        assert fit["iterations"][x, y, z] == iterations
        assert fit["converged"][x, y, z] == converged
        assert fit["outlier_fraction"][x, y, z] == np.float32(outliers / len(bvals))
    assert fit["iterations"][mask].max() > 10  # the data do exercise the reweighting


def mrtrix_fit(tmp_path, data, bvals, bvecs, mask):
    """dwi2tensor + tensor2metric on an identity-affine image, so that the
    scanner frame is the frame of our bvecs."""
    affine = np.eye(4)
    nib.save(nib.Nifti1Image(data, affine), tmp_path / "dwi.nii")
    nib.save(nib.Nifti1Image(mask.astype(np.uint8), affine), tmp_path / "mask.nii")
    np.savetxt(tmp_path / "grad.b", np.c_[bvecs, bvals])
    run = lambda *args: subprocess.run([*args], check=True, capture_output=True)  # noqa: E731
    run("dwi2tensor", "-quiet", "-grad", str(tmp_path / "grad.b"), "-mask", str(tmp_path / "mask.nii"),
        str(tmp_path / "dwi.nii"), str(tmp_path / "dt.nii"))
    run("tensor2metric", "-quiet", "-mask", str(tmp_path / "mask.nii"), "-fa", str(tmp_path / "fa.nii"),
        "-adc", str(tmp_path / "md.nii"), "-vector", str(tmp_path / "v.nii"), "-modulate", "none",
        str(tmp_path / "dt.nii"))
    load = lambda name: np.asarray(nib.load(tmp_path / name).dataobj, np.float64)  # noqa: E731
    d11, d22, d33, d12, d13, d23 = np.moveaxis(load("dt.nii"), -1, 0)
    tensor = np.stack([d11, d12, d13, d22, d23, d33], axis=-1)
    return {"tensor": tensor, "fa": load("fa.nii"), "md": load("md.nii"), "principal_dir": load("v.nii")}


def dipy_fit(data, bvals, bvecs, mask):
    fit = TensorModel(gradient_table(bvals, bvecs=bvecs), fit_method="WLS").fit(data, mask=mask)
    q = fit.quadratic_form
    tensor = np.stack([q[..., 0, 0], q[..., 0, 1], q[..., 0, 2], q[..., 1, 1], q[..., 1, 2], q[..., 2, 2]], -1)
    return {"tensor": tensor, "fa": fit.fa, "md": fit.md, "principal_dir": fit.evecs[..., 0]}


def angles(a, b):
    cos = np.abs(np.sum(a * b, axis=-1)) / (np.linalg.norm(a, axis=-1) * np.linalg.norm(b, axis=-1))
    return np.degrees(np.arccos(np.clip(cos, 0, 1)))


@pytest.fixture(scope="module")
def noise_free_volume(small_64d):
    """small_64D's acquisition with noise-free signals of the tensors that
    DIPY fits to its data (eigenvalues kept positive)."""
    data, bvals, bvecs, mask = small_64d
    fit = TensorModel(gradient_table(bvals, bvecs=bvecs), fit_method="WLS").fit(data, mask=mask)
    evals = np.clip(fit.evals, 1e-4, None)
    d = np.einsum("...ij,...j,...kj->...ik", fit.evecs, evals, fit.evecs)
    adc = np.einsum("ni,...ij,nj->...n", bvecs, d, bvecs)
    signal = 200.0 * np.exp(-bvals * adc)
    return signal.astype(np.float32), bvals, bvecs, mask, d


@needs_mrtrix
@pytest.mark.parametrize("peer", ["dipy", "mrtrix"])
def test_noise_free_volume_agrees_with_peers(noise_free_volume, peer, tmp_path):
    data, bvals, bvecs, mask, truth = noise_free_volume
    ours = _orvane.dti_fit_restore(data, bvals, bvecs, mask)
    theirs = dipy_fit(data, bvals, bvecs, mask) if peer == "dipy" else mrtrix_fit(tmp_path, data, bvals, bvecs, mask)
    scale = np.abs(theirs["tensor"][mask]).max(axis=-1, keepdims=True)
    assert (np.abs(ours["tensor"][mask] - theirs["tensor"][mask]) / scale).max() < 1e-4
    assert np.abs(ours["fa"][mask] - theirs["fa"][mask]).max() < 1e-4
    np.testing.assert_allclose(ours["md"][mask], theirs["md"][mask], rtol=1e-4)
    anisotropic = mask & (theirs["fa"] > 0.1)
    assert angles(ours["principal_dir"][anisotropic], theirs["principal_dir"][anisotropic]).max() < 0.1


@needs_mrtrix
@pytest.mark.parametrize("peer", ["dipy", "mrtrix"])
def test_real_data_close_to_weighted_fits_of_peers(small_64d, peer, tmp_path):
    """The robust fit weights by the measured signal and down-weights the
    volumes it finds aberrant, so on these low-SNR data it departs from the
    peers' weighted fits by more than rounding; the maps still agree."""
    data, bvals, bvecs, mask = small_64d
    ours = _orvane.dti_fit_restore(data, bvals, bvecs, mask)
    theirs = dipy_fit(data, bvals, bvecs, mask) if peer == "dipy" else mrtrix_fit(tmp_path, data, bvals, bvecs, mask)
    fa, their_fa = ours["fa"][mask], theirs["fa"][mask]
    assert np.corrcoef(fa, their_fa)[0, 1] > 0.9
    assert np.median(np.abs(fa - their_fa)) < 0.07
    md_ratio = ours["md"][mask] / theirs["md"][mask]
    assert np.corrcoef(ours["md"][mask], theirs["md"][mask])[0, 1] > 0.99
    assert 0.75 < np.median(md_ratio) < 1.05
    coherent = mask & (theirs["fa"] > 0.5)
    assert coherent.sum() > 100
    assert np.median(angles(ours["principal_dir"][coherent], theirs["principal_dir"][coherent])) < 8.0
