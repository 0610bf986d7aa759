#pragma once
// The entries of the module's functions (one per body).
#include "frame/numpy_api.hpp"

namespace orvane::py {

// Functions without arguments: (module, ignored).
PyObject* version_entry(PyObject* module, PyObject* ignored);

// Functions with arguments: (module, positional tuple, keyword dict or null).
PyObject* qc_fixel_coherence_entry(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* dti_fit_restore_entry(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* b0_mask_entry(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* affine_rotation_entry(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* response_from_text_entry(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* response_to_text_entry(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* mtnormalise_entry(PyObject* module, PyObject* args, PyObject* kwargs);

}  // namespace orvane::py
