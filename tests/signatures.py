"""The 23 functions of the module in registration order, with their text
signatures, as users see them."""

FUNCTIONS = [
    ("version", "version()"),
    ("qc_assess", "qc_assess(data, bvals, bvecs, mask=None, *, b0_threshold=50.0, slice_axis=2, min_slice_voxels=100, slice_smoothing_sigma=2.0, slice_threshold=2.5, n_threads=None)"),
    ("qc_neighboring_dwi_correlation", "qc_neighboring_dwi_correlation(data, bvals, bvecs, mask=None, *, b0_threshold=50.0, n_threads=None)"),
    ("qc_dwi_contrast_ratio", "qc_dwi_contrast_ratio(data, bvals, bvecs, mask=None, *, b0_threshold=50.0, n_threads=None)"),
    ("qc_outlier_slices", "qc_outlier_slices(data, mask=None, *, axis=2, min_voxels=100, smoothing_sigma=2.0, threshold=2.5, n_threads=None)"),
    ("qc_fixel_coherence", "qc_fixel_coherence(principal_dir, fa, mask, affine, *, world_directions=False, quantile=0.1, angle_degrees=15.0, n_threads=None)"),
    ("qc_columns", "qc_columns()"),
    ("qc_neighbor_pairs", "qc_neighbor_pairs(bvals, bvecs, *, b0_threshold=50.0)"),
    ("qc_contrast_pairs", "qc_contrast_pairs(bvals, bvecs, *, b0_threshold=50.0)"),
    ("dti_fit_restore", "dti_fit_restore(data, bvals, bvecs, mask, *, b0_threshold=50.0, max_iter=50, tol=1e-6, outlier_threshold=0.04, min_signal=1e-6, diagnostics=False, n_threads=None)"),
    ("b0_mask", "b0_mask(data, bvals, *, b0_threshold=50.0)"),
    ("affine_rotation", "affine_rotation(affine)"),
    ("shore_fit", 'shore_fit(data, bvals, bvecs, mask, *, big_delta=None, small_delta=None, b0_threshold=50.0, bvec_frame="image-axis", radial_order=6, zeta=700.0, regularization="l1", alpha_mode="l2-anchored", alpha=1.0, alpha_ratio=1e-3, path_n_alphas=20, path_eps=None, slack=0.05, max_iter=1000, tol=1e-6, non_negative=False, lambda_n=1e-8, lambda_l=1e-8, nonneg_max_iter=200, nonneg_tol=1e-9, nonneg_epsilon=1e-10, diagnostics=False, n_threads=None)'),
    ("shore_odf_sh", "shore_odf_sh(coefficients, radial_order, zeta, lmax, mask=None, *, n_threads=None)"),
    ("shore_predict", "shore_predict(coefficients, radial_order, zeta, bvals, bvecs, *, big_delta=None, small_delta=None, n_threads=None)"),
    ("shore_microstructure", 'shore_microstructure(coefficients, radial_order, zeta, mask, directions=None, *, units="um", outlier_factor=..., n_threads=None)'),
    ("shore_export", 'shore_export(path, coefficients, affine, radial_order, zeta, mask=None, *, format=None, fixel_container="nifti", lmax=None, dpvs=None, peaks=True, npeaks=5, peak_relative_threshold=0.5, peak_min_separation_deg=25.0, global_normalize=True, anisotropic_power=True, microstructure=True, units="um", outlier_factor=..., field_name=..., overwrite=False, n_threads=None)'),
    ("response_from_text", "response_from_text(text)"),
    ("response_to_text", "response_to_text(coeffs, lmax)"),
    ("estimate_responses", "estimate_responses(data, bvals, bvecs, mask, dti, *, b0_threshold=50.0, lmax_wm=8, legacy_selection=False, erode=3, fa=0.2, sfwm_pct=0.5, gm_pct=2.0, csf_pct=10.0, fa_wm_threshold=0.7, fiber_dominance_ratio=2.0, md_csf_pct=2.5, n_threads=None)"),
    ("ss3t_fit", "ss3t_fit(data, bvals, bvecs, mask, wm, gm, csf, *, b0_threshold=50.0, niter=3, bzero_pct=10.0, lmax_wm=8, lmax_candidates=None, icls_max_iter=200, icls_tol=1e-10, icls_epsilon=1e-10, diagnostics=False, n_threads=None)"),
    ("mtnormalise", "mtnormalise(wm, gm, csf, mask, *, target_sum=..., poly_order=3, niter=15, balance_maxiter=7, balanced=False)"),
    ("ss3t_export", 'ss3t_export(path, affine, mask, wm, gm, csf, lmax_wm, wm_response, gm_response, csf_response, *, format=None, fixel_container="nifti", overwrite=False)'),
]

NAMES = [name for name, _ in FUNCTIONS]
SIGNATURES = dict(FUNCTIONS)
