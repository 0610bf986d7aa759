"""Real acquisitions shipped with DIPY through every QC function."""

import warnings

import numpy as np
import pytest

import _orvane as ov

dipy_data = pytest.importorskip("dipy.data")


@pytest.fixture(scope="module", params=["small_64D", "small_101D"])
def acquisition(request):
    import nibabel as nib
    from dipy.core.gradients import gradient_table
    from dipy.io.gradients import read_bvals_bvecs

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        image, bval_file, bvec_file = dipy_data.get_fnames(name=request.param)
        bvals, bvecs = read_bvals_bvecs(str(bval_file), str(bvec_file))
        gtab = gradient_table(bvals, bvecs=bvecs, b0_threshold=50)
    data = np.asarray(nib.load(str(image)).dataobj, dtype=np.float32)
    b0 = data[..., bvals <= 50].mean(axis=-1)
    mask = b0 > 0.3 * b0.max()
    return request.param, data, bvals.astype(np.float64), bvecs.astype(np.float64), mask, gtab


def test_every_qc_function_runs_with_plausible_values(acquisition):
    name, data, bvals, bvecs, mask, gtab = acquisition
    neighboring_dwi_correlation = pytest.importorskip("dipy.stats.qc").neighboring_dwi_correlation

    n = data.shape[3]
    neighbors = ov.qc_neighbor_pairs(bvals, bvecs)
    contrasts = ov.qc_contrast_pairs(bvals, bvecs)
    assert len(neighbors) == int((bvals > 50).sum()) == n - 1
    assert 0 < len(contrasts) <= len(neighbors)

    ndc = ov.qc_neighboring_dwi_correlation(data, bvals, bvecs)
    ndc_masked = ov.qc_neighboring_dwi_correlation(data, bvals, bvecs, mask)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert ndc == pytest.approx(neighboring_dwi_correlation(data, gtab), rel=1e-10)
        assert ndc_masked == pytest.approx(neighboring_dwi_correlation(data, gtab, mask=mask), rel=1e-10)
    assert 0.3 < ndc < 1.0 and 0.3 < ndc_masked < 1.0
    ratio = ov.qc_dwi_contrast_ratio(data, bvals, bvecs, mask)
    assert np.isfinite(ratio)

    flags, slice_ratio = ov.qc_outlier_slices(data, mask, min_voxels=10)
    assert flags.shape == (n, data.shape[2])
    tested = slice_ratio[~np.isnan(slice_ratio)]
    assert tested.size > 0 and (tested > 0).all()
    assert flags.mean() < 0.2

    report = ov.qc_assess(data, bvals, bvecs, mask, min_slice_voxels=10)
    assert report["ndc"] == ndc and report["ndc_masked"] == ndc_masked
    assert report["dwi_contrast_ratio_masked"] == ratio
    assert report["n_volumes"] == n and report["n_dwi_volumes"] == n - 1
    # The shipped vectors are unit length to their file's six decimals: the
    # largest b-value is the largest b·|g|².
    assert report["max_b"] == pytest.approx(np.nanmax(bvals * (bvecs ** 2).sum(axis=1)), rel=1e-12)
    np.testing.assert_array_equal(report["outlier_flags"], flags)
    assert ov.qc_columns()[9]["name"] == "ndc"
