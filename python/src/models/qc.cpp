// The bodies of the DWI quality-control functions.
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "frame/arguments.hpp"
#include "frame/arrays.hpp"
#include "frame/inputs.hpp"
#include "frame/option_ranges.hpp"
#include "frame/results.hpp"
#include "inputs/dwi_input.hpp"
#include "models/entries.hpp"
#include "module/function_table.hpp"
#include "qc/columns.hpp"
#include "qc/correlation.hpp"
#include "qc/outlier_slices.hpp"
#include "qc/pairing.hpp"
#include "qc/report.hpp"

namespace orvane::py {

namespace {

// An empty metric becomes None rather than NaN.
Ref optional_float(const std::optional<double>& value) {
  return value ? new_float(*value) : Ref::borrow(Py_None);
}

// Each pair becomes a (volume, partner) tuple of Python ints, kept in the order the pairing
// returned them.
Ref pair_list(const std::vector<VolumePair>& pairs) {
  Ref list(check(PyList_New(static_cast<Py_ssize_t>(pairs.size()))));
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    // The tuple is filled before the list takes it, so no list slot holds a half-built tuple.
    Ref tuple(check(PyTuple_New(2)));
    PyTuple_SET_ITEM(tuple.get(), 0, new_uint(pairs[i].volume).release());
    PyTuple_SET_ITEM(tuple.get(), 1, new_uint(pairs[i].partner).release());
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), tuple.release());
  }
  return list;
}

using PairFunction = std::vector<VolumePair> (*)(const GradientTable&, double);

// Shared body of the two pair functions. It reads only bvals, bvecs and b0_threshold, checks them,
// and passes the table to the pairing with the lock held.
PyObject* pairs_body(Function function, PairFunction pairing, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    Arguments arguments(function_spec(function), args, kwargs);
    const auto bvals = arguments.array<double, 1>("bvals");
    const auto bvecs = arguments.array<double, 2>("bvecs");
    const double b0_threshold = arguments.f64("b0_threshold");
    check_b_values_argument(bvals);
    check_option_ranges(arguments);
    // Only the table is kept, so warnings from reading the gradients are dropped here.
    const GradientTable table = qc_gradients_argument(bvals, bvecs, b0_threshold).table;
    return pair_list(pairing(table, b0_threshold)).release();
  });
}

using MetricFunction = CoreResult<std::optional<double>> (*)(const DataView&, const GradientTable&,
                                                              const std::optional<MaskView>&, double);

// Shared body of the two scalar metrics. The optional mask is forwarded as given, and the metric
// runs with the lock released.
PyObject* metric_body(Function function, MetricFunction metric, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    Arguments arguments(function_spec(function), args, kwargs);
    const auto data = arguments.array<float, 4>("data");
    const auto bvals = arguments.array<double, 1>("bvals");
    const auto bvecs = arguments.array<double, 2>("bvecs");
    const auto mask = arguments.optional_array<bool, 3>("mask");
    const double b0_threshold = arguments.f64("b0_threshold");
    const auto n_threads = arguments.n_threads();
    check_b_values_argument(bvals);
    check_option_ranges(arguments);
    const GradientTable table = qc_gradients_argument(bvals, bvecs, b0_threshold).table;
    auto value = compute(n_threads, [&] { return metric(data, table, mask, b0_threshold); });
    // value_or_raise unwraps the metric's result, and an empty value becomes None.
    return optional_float(value_or_raise(std::move(value))).release();
  });
}

}  // namespace

// Every column description is converted to a dict before the list exists, so a failing conversion
// leaves no partly filled list.
PyObject* qc_columns_entry(PyObject*, PyObject*) {
  return call_guarded([] {
    const std::vector<QcColumn> table = qc_column_table();
    std::vector<Ref> dicts;
    dicts.reserve(table.size());
    for (const QcColumn& column : table) dicts.push_back(json_to_py(qc_column_json(column)));
    Ref list(PyList_New(static_cast<Py_ssize_t>(dicts.size())));
    // require is given whether the list was created, along with a message naming this function.
    require(static_cast<bool>(list), "qc_columns: the result list could not be created");
    for (std::size_t i = 0; i < dicts.size(); ++i) {
      // Each release hands one dict's reference to the list and leaves that vector Ref empty.
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), dicts[i].release());
    }
    return list.release();
  });
}

// The two pair entries differ only in their function-table row and their pairing function.
PyObject* qc_neighbor_pairs_entry(PyObject*, PyObject* args, PyObject* kwargs) {
  return pairs_body(Function::qc_neighbor_pairs, neighbor_pairs, args, kwargs);
}

PyObject* qc_contrast_pairs_entry(PyObject*, PyObject* args, PyObject* kwargs) {
  return pairs_body(Function::qc_contrast_pairs, contrast_pairs, args, kwargs);
}

// The two metric entries differ only in their function-table row and their metric function.
PyObject* qc_neighboring_dwi_correlation_entry(PyObject*, PyObject* args, PyObject* kwargs) {
  return metric_body(Function::qc_neighboring_dwi_correlation, compute_neighboring_dwi_correlation, args, kwargs);
}

PyObject* qc_dwi_contrast_ratio_entry(PyObject*, PyObject* args, PyObject* kwargs) {
  return metric_body(Function::qc_dwi_contrast_ratio, compute_dwi_contrast_ratio, args, kwargs);
}

// Outlier slices need no gradients: only data, an optional mask and the slice options are read.
PyObject* qc_outlier_slices_entry(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    Arguments arguments(function_spec(Function::qc_outlier_slices), args, kwargs);
    const auto data = arguments.array<float, 4>("data");
    const auto mask = arguments.optional_array<bool, 3>("mask");
    OutlierSliceOptions options;
    options.axis = arguments.usize("axis");
    options.min_voxels = arguments.usize("min_voxels");
    options.smoothing_sigma = arguments.f64("smoothing_sigma");
    options.threshold = arguments.f64("threshold");
    const auto n_threads = arguments.n_threads();
    check_option_ranges(arguments);
    auto result = value_or_raise(compute(n_threads, [&] { return detect_outlier_slices(data, mask, options); }));
    // The result is (flags, ratio), with both arrays moved out of the result into NumPy.
    Ref flags = to_numpy(std::move(result.flags));
    Ref ratio = to_numpy(std::move(result.ratio));
    Ref tuple(check(PyTuple_New(2)));
    PyTuple_SET_ITEM(tuple.get(), 0, flags.release());
    PyTuple_SET_ITEM(tuple.get(), 1, ratio.release());
    return tuple.release();
  });
}

// Options are read and checked and the gradient table is built. The volume count is then matched,
// and the report is computed with the lock released and turned into a dict.
PyObject* qc_assess_entry(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    Arguments arguments(function_spec(Function::qc_assess), args, kwargs);
    const auto data = arguments.array<float, 4>("data");
    const auto bvals = arguments.array<double, 1>("bvals");
    const auto bvecs = arguments.array<double, 2>("bvecs");
    const auto mask = arguments.optional_array<bool, 3>("mask");
    QcOptions options;
    options.b0_threshold = arguments.f64("b0_threshold");
    options.outlier_slices.axis = arguments.usize("slice_axis");
    options.outlier_slices.min_voxels = arguments.usize("min_slice_voxels");
    options.outlier_slices.smoothing_sigma = arguments.f64("slice_smoothing_sigma");
    options.outlier_slices.threshold = arguments.f64("slice_threshold");
    const auto n_threads = arguments.n_threads();
    check_b_values_argument(bvals);
    check_option_ranges(arguments);

    GradientsArgument gradients = qc_gradients_argument(bvals, bvecs, options.b0_threshold);
    const GradientTable& table = gradients.table;
    // The fourth data axis must match the number of table rows before any work runs, so 60 volumes
    // against 61 b-values are refused.
    if (auto message = check_volume_count(data.shape(3), table.size())) value_error_from_message(*message);
    auto report = value_or_raise(compute(n_threads, [&] { return compute_qc_report(data, table, mask, options); }));

    // A JSON exception while building or converting the report becomes a ValueError, so the lambda
    // either returns the dict or raises.
    Ref dict = [&] {
      try {
        return json_to_py(qc_report_json(report));
      } catch (const nlohmann::json::exception& e) {
        value_error_from_json_error(e);
      }
    }();
    // Warnings from reading the gradients come first, followed by those drawn from the report.
    std::vector<std::string> warnings = std::move(gradients.warnings);
    for (std::string& warning : qc_warnings(report)) warnings.push_back(std::move(warning));
    // These three keys are set after the JSON conversion, and the flag and ratio arrays move out
    // of the report as NumPy arrays.
    set_item(dict.get(), "warnings", new_str_list(warnings));
    set_item(dict.get(), "outlier_flags", to_numpy(std::move(report.outlier_slices.flags)));
    set_item(dict.get(), "outlier_ratio", to_numpy(std::move(report.outlier_slices.ratio)));
    return dict.release();
  });
}

}  // namespace orvane::py
