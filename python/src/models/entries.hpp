#pragma once
// The entries of the module's functions (one per body).
#include "frame/numpy_api.hpp"

namespace orvane::py {

// Declared for every row of the function table, in table order; a row
// points at its entry once the body is written.

// Functions without arguments: (module, ignored).
PyObject* version_entry(PyObject* module, PyObject* ignored);
PyObject* qc_columns_entry(PyObject* module, PyObject* ignored);

// Functions with arguments: (module, positional tuple, keyword dict or null).
PyObject* qc_assess_entry(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* qc_neighboring_dwi_correlation_entry(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* qc_dwi_contrast_ratio_entry(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* qc_outlier_slices_entry(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* qc_fixel_coherence_entry(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* qc_neighbor_pairs_entry(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* qc_contrast_pairs_entry(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* dti_fit_restore_entry(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* b0_mask_entry(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* affine_rotation_entry(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* shore_fit_entry(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* shore_odf_sh_entry(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* shore_predict_entry(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* shore_microstructure_entry(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* shore_export_entry(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* response_from_text_entry(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* response_to_text_entry(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* estimate_responses_entry(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* ss3t_fit_entry(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* mtnormalise_entry(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* ss3t_export_entry(PyObject* module, PyObject* args, PyObject* kwargs);

}  // namespace orvane::py
