#pragma once
// The module's functions: place, name, text signature and description.
#include <cstddef>

#include "frame/binding.hpp"
#include "frame/numpy_api.hpp"

namespace orvane::py {

enum class Function : std::size_t {
  version,
  qc_assess,
  qc_neighboring_dwi_correlation,
  qc_dwi_contrast_ratio,
  qc_outlier_slices,
  qc_fixel_coherence,
  qc_columns,
  qc_neighbor_pairs,
  qc_contrast_pairs,
  dti_fit_restore,
  b0_mask,
  affine_rotation,
  shore_fit,
  shore_odf_sh,
  shore_predict,
  shore_microstructure,
  shore_export,
  response_from_text,
  response_to_text,
  estimate_responses,
  ss3t_fit,
  mtnormalise,
  ss3t_export,
  count
};

struct FunctionRow {
  PyMethodDef method;          // name, entry, calling kind, stored doc string
  const char* text_signature;  // the doc string's first line
  const char* ellipsis_defaults;  // values of the defaults shown as `...`
};

// All rows in registration order.
const FunctionRow* function_rows();

// The parameters of a function with arguments, parsed once from its text
// signature.
const FunctionSpec& function_spec(Function f);

}  // namespace orvane::py
