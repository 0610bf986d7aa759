/*
 * Builds the module's function table. Each row holds a Python name, a calling kind, an entry
 * pointer and a doc string formed from the text signature, a separator and a description. kRows
 * follows the Function enum order, so an enum value indexes its row directly. function_rows hands
 * the table to module registration, which walks Function::count rows. function_spec parses every
 * row's signature into a FunctionSpec on its first call and caches all of them, so each entry
 * looks up its parameters by enum value.
 */
#include "module/function_table.hpp"

#include <array>
#include <mutex>

#include "core/internal_failure.hpp"
#include "models/entries.hpp"

namespace orvane::py {

namespace {

// The calling kinds stored in each PyMethodDef. A kNoArguments row takes no call arguments, while
// a kArguments row receives a tuple and a keyword dict, which is what the three-parameter *_entry
// functions take.
constexpr int kNoArguments = METH_NOARGS;                   // 4
constexpr int kArguments = METH_VARARGS | METH_KEYWORDS;    // 3

// Converts any entry function's pointer to PyCFunction by passing it through a plain
// function-pointer type. Python then calls the function with the parameters its row's kind
// announces, so a row's kind must match the function's real parameter list.
template <class F>
PyCFunction entry(F* f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f));
}

// The stored doc string is the text signature, "\n--\n\n" and the description.
// The signature's defaults are the ones the body reads; a default shown as
// `...` has its value recorded beside the row ("name=value, ...").
#define ORVANE_ROW_SHOWN(name, kind, fn, signature, ellipsis_defaults, description) \
  FunctionRow { PyMethodDef{name, fn, kind, signature "\n--\n\n" description}, signature, ellipsis_defaults }
// ORVANE_ROW is ORVANE_ROW_SHOWN with an empty defaults string. It is for rows whose signature
// writes every default out literally. The signature and description are adjacent literals joined
// at compile time.
#define ORVANE_ROW(name, kind, fn, signature, description) \
  ORVANE_ROW_SHOWN(name, kind, fn, signature, "", description)

// Row order must match the Function enum exactly, because function_spec indexes this array by enum
// value. For example, ss3t_fit is enum value 20 and must be the 21st row. Moving or inserting a
// row without the matching enum change gives a function another function's parameters.
const FunctionRow kRows[] = {
    ORVANE_ROW("version", kNoArguments, entry(version_entry), "version()", ""),
    ORVANE_ROW("qc_assess", kArguments, entry(qc_assess_entry),
               "qc_assess(data, bvals, bvecs, mask=None, *, b0_threshold=50.0, slice_axis=2, min_slice_voxels=100, "
               "slice_smoothing_sigma=2.0, slice_threshold=2.5, n_threads=None)",
               "Model-free QC report as a dict, plus the per-(volume, slice) outlier\n"
               "arrays under `outlier_flags` / `outlier_ratio`."),
    ORVANE_ROW("qc_neighboring_dwi_correlation", kArguments, entry(qc_neighboring_dwi_correlation_entry),
               "qc_neighboring_dwi_correlation(data, bvals, bvecs, mask=None, *, b0_threshold=50.0, n_threads=None)",
               ""),
    ORVANE_ROW("qc_dwi_contrast_ratio", kArguments, entry(qc_dwi_contrast_ratio_entry),
               "qc_dwi_contrast_ratio(data, bvals, bvecs, mask=None, *, b0_threshold=50.0, n_threads=None)", ""),
    ORVANE_ROW("qc_outlier_slices", kArguments, entry(qc_outlier_slices_entry),
               "qc_outlier_slices(data, mask=None, *, axis=2, min_voxels=100, smoothing_sigma=2.0, threshold=2.5, "
               "n_threads=None)",
               "`(flags, ratio)`, both `(n_volumes, n_slices)`."),
    ORVANE_ROW("qc_fixel_coherence", kArguments, entry(qc_fixel_coherence_entry),
               "qc_fixel_coherence(principal_dir, fa, mask, affine, *, world_directions=False, quantile=0.1, "
               "angle_degrees=15.0, n_threads=None)",
               ""),
    ORVANE_ROW("qc_columns", kNoArguments, entry(qc_columns_entry), "qc_columns()",
               "The QC table's columns: list of dicts with `name`, `LongName`,\n"
               "`Description`, and `Units` / `Replaces` where applicable."),
    ORVANE_ROW("qc_neighbor_pairs", kArguments, entry(qc_neighbor_pairs_entry),
               "qc_neighbor_pairs(bvals, bvecs, *, b0_threshold=50.0)",
               "`(volume, neighbor)` pairs used by NDC."),
    ORVANE_ROW("qc_contrast_pairs", kArguments, entry(qc_contrast_pairs_entry),
               "qc_contrast_pairs(bvals, bvecs, *, b0_threshold=50.0)",
               "`(volume, contrast volume)` pairs used by the contrast ratio."),
    ORVANE_ROW("dti_fit_restore", kArguments, entry(dti_fit_restore_entry),
               "dti_fit_restore(data, bvals, bvecs, mask, *, b0_threshold=50.0, max_iter=50, tol=1e-6, "
               "outlier_threshold=0.04, min_signal=1e-6, diagnostics=False, n_threads=None)",
               "RESTORE tensor fit. Returns `fa, md, s0, outlier_fraction (X,Y,Z)`,\n"
               "`tensor (X,Y,Z,6)` [Dxx, Dxy, Dxz, Dyy, Dyz, Dzz], `principal_dir\n"
               "(X,Y,Z,3)` in the bvecs' frame, and with `diagnostics` `iterations` /\n"
               "`converged`."),
    ORVANE_ROW("b0_mask", kArguments, entry(b0_mask_entry), "b0_mask(data, bvals, *, b0_threshold=50.0)",
               "The fallback brain mask: mean b=0 above 1% of its maximum."),
    ORVANE_ROW("affine_rotation", kArguments, entry(affine_rotation_entry), "affine_rotation(affine)",
               "Unit 3\xc3\x97" "3 rotation of an affine (columns normalized), the matrix that\n"
               "rotates image-axis bvecs into world RAS."),
    ORVANE_ROW("shore_fit", kArguments, entry(shore_fit_entry),
               "shore_fit(data, bvals, bvecs, mask, *, big_delta=None, small_delta=None, b0_threshold=50.0, "
               "bvec_frame=\"image-axis\", radial_order=6, zeta=700.0, regularization=\"l1\", "
               "alpha_mode=\"l2-anchored\", alpha=1.0, alpha_ratio=1e-3, path_n_alphas=20, path_eps=None, "
               "slack=0.05, max_iter=1000, tol=1e-6, non_negative=False, lambda_n=1e-8, lambda_l=1e-8, "
               "nonneg_max_iter=200, nonneg_tol=1e-9, nonneg_epsilon=1e-10, diagnostics=False, n_threads=None)",
               "SHORE fit. Returns `coefficients (X,Y,Z,K)`, the sidecar metadata dict\n"
               "(`sidecar`), `alpha_distribution` and, with `diagnostics`, the maps\n"
               "`r2, residual_l2, iterations, regularization_kind` (+ `alpha`, `bic`,\n"
               "`rss_l2` where the solver has them)."),
    ORVANE_ROW("shore_odf_sh", kArguments, entry(shore_odf_sh_entry),
               "shore_odf_sh(coefficients, radial_order, zeta, lmax, mask=None, *, n_threads=None)",
               "Project SHORE coefficients to Tournier (MRtrix) SH of order `lmax`."),
    ORVANE_ROW("shore_predict", kArguments, entry(shore_predict_entry),
               "shore_predict(coefficients, radial_order, zeta, bvals, bvecs, *, big_delta=None, small_delta=None, "
               "n_threads=None)",
               "Synthesize a DWI from SHORE coefficients for a new gradient table."),
    ORVANE_ROW_SHOWN("shore_microstructure", kArguments, entry(shore_microstructure_entry),
                     "shore_microstructure(coefficients, radial_order, zeta, mask, directions=None, *, units=\"um\", "
                     "outlier_factor=..., n_threads=None)",
                     "outlier_factor=10.0",
                     "RTOP, RTAP, RTPP, MSD, QIV and NG maps (zero outside `mask`; NaN where a\n"
                     "voxel's fit was rejected as an outlier). RTAP/RTPP need `directions`\n"
                     "`(X,Y,Z,3)` in the coefficients' frame; without them they are NaN."),
    ORVANE_ROW_SHOWN("shore_export", kArguments, entry(shore_export_entry),
                     "shore_export(path, coefficients, affine, radial_order, zeta, mask=None, *, format=None, "
                     "fixel_container=\"nifti\", lmax=None, dpvs=None, peaks=True, npeaks=5, "
                     "peak_relative_threshold=0.5, peak_min_separation_deg=25.0, global_normalize=True, "
                     "anisotropic_power=True, microstructure=True, units=\"um\", outlier_factor=..., "
                     "field_name=..., overwrite=False, n_threads=None)",
                     "outlier_factor=10.0, field_name=\"coefficients\"",
                     "Write SHORE-derived ODFs, peaks and scalars (canonical RAS+) in any\n"
                     "supported format: TUL, DSI Studio, dipy PAM5 or MRtrix3."),
    ORVANE_ROW("response_from_text", kArguments, entry(response_from_text_entry), "response_from_text(text)",
               "Parse an MRtrix response `.txt` body: `(coeffs (n_shells, n_coef), lmax)`."),
    ORVANE_ROW("response_to_text", kArguments, entry(response_to_text_entry), "response_to_text(coeffs, lmax)",
               "Format a response as MRtrix `.txt` (what `response_from_text` reads)."),
    ORVANE_ROW("estimate_responses", kArguments, entry(estimate_responses_entry),
               "estimate_responses(data, bvals, bvecs, mask, dti, *, b0_threshold=50.0, lmax_wm=8, "
               "legacy_selection=False, erode=3, fa=0.2, sfwm_pct=0.5, gm_pct=2.0, csf_pct=10.0, "
               "fa_wm_threshold=0.7, fiber_dominance_ratio=2.0, md_csf_pct=2.5, n_threads=None)",
               "Dhollander (2016) response estimation from a single-shell DWI and its\n"
               "tensor fit (`dti`: dict with `s0, fa, md, outlier_fraction, tensor,\n"
               "principal_dir`, as `dti_fit_restore` returns)."),
    ORVANE_ROW("ss3t_fit", kArguments, entry(ss3t_fit_entry),
               "ss3t_fit(data, bvals, bvecs, mask, wm, gm, csf, *, b0_threshold=50.0, niter=3, bzero_pct=10.0, "
               "lmax_wm=8, lmax_candidates=None, icls_max_iter=200, icls_tol=1e-10, icls_epsilon=1e-10, "
               "diagnostics=False, n_threads=None)",
               "SS3T-CSD. Responses are `(coeffs, lmax)` pairs. `lmax_candidates` selects\n"
               "path-BIC WM lmax per voxel instead of the fixed `lmax_wm`."),
    ORVANE_ROW_SHOWN("mtnormalise", kArguments, entry(mtnormalise_entry),
                     "mtnormalise(wm, gm, csf, mask, *, target_sum=..., poly_order=3, niter=15, balance_maxiter=7, "
                     "balanced=False)",
                     "target_sum=0.28209479177387814",  // 1/sqrt(4*pi)
                     "Multi-tissue log-domain intensity normalization (MRtrix3 `mtnormalise`\n"
                     "port). `target_sum=None` uses the median observed sum. Returns new\n"
                     "`(wm, gm, csf, diagnostics)`; inputs are not modified."),
    ORVANE_ROW("ss3t_export", kArguments, entry(ss3t_export_entry),
               "ss3t_export(path, affine, mask, wm, gm, csf, lmax_wm, wm_response, gm_response, csf_response, *, "
               "format=None, fixel_container=\"nifti\", overwrite=False)",
               "Write SS3T tissue maps (WM FOD SH, GM/CSF, WM peaks) in any supported\n"
               "format: TUL, DSI Studio, dipy PAM5 or MRtrix3."),
};
#undef ORVANE_ROW
#undef ORVANE_ROW_SHOWN

// Compares only the counts, here 23 rows against Function::count. A missing or extra row fails to
// compile, but two swapped rows still pass.
static_assert(std::size(kRows) == static_cast<std::size_t>(Function::count));

}  // namespace

// Points at the first of Function::count rows, and callers must stop at that count. The array
// lives for the whole program, so the pointer never dangles.
const FunctionRow* function_rows() { return kRows; }

const FunctionSpec& function_spec(Function f) {
  // A function-local static, initialised once on the first call even when several callers arrive
  // together. Every row's spec is parsed in that one pass, including those of the no-argument
  // functions.
  static const auto specs = [] {
    std::array<FunctionSpec, static_cast<std::size_t>(Function::count)> all;
    for (std::size_t i = 0; i < all.size(); ++i) {
      // The row's ellipsis_defaults supplies the values its signature shows as `...`. For
      // shore_microstructure, `outlier_factor=...` pairs with "outlier_factor=10.0". Rows built
      // with ORVANE_ROW pass an empty string.
      all[i] = FunctionSpec::from_text_signature(kRows[i].text_signature, kRows[i].ellipsis_defaults);
    }
    return all;
  }();
  // The enum value indexes the cached array, so Function::count itself is not a valid argument.
  return specs[static_cast<std::size_t>(f)];
}

}  // namespace orvane::py
