// Test-only module `_orvane_test_sh`: the spherical-harmonic routines of the
// container library, for the Python tests that check them against DIPY,
// SciPy and MRtrix3.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "frame/arguments.hpp"
#include "frame/arrays.hpp"
#include "frame/results.hpp"
#include "tul/descoteaux_sh.hpp"
#include "tul/mrtrix_sh.hpp"
#include "tul/sh_basis_evaluator.hpp"
#include "support/test_module.hpp"

namespace orvane::py {
namespace {

// Copies an (N, 3) float view into N directions, one per row; any other column count raises a
// ValueError before anything is allocated, and a (0, 3) array gives an empty vector.
std::vector<tul::Direction> directions_of(const StridedView<float, 2>& v) {
  if (v.shape(1) != 3) value_error_from_message("directions must have 3 columns");
  std::vector<tul::Direction> out(v.shape(0));
  // Reading through v(i, k) instead of the raw buffer follows whatever strides the view carries,
  // so sliced or transposed NumPy arrays arrive with their rows intact.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = {v(i, 0), v(i, 1), v(i, 2)};
  return out;
}

// Copies a strided 1-D view element by element into contiguous storage, the form the tul routines
// below take their coefficients in.
std::vector<float> floats_of(const StridedView<float, 1>& v) {
  std::vector<float> out(v.shape(0));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = v(i);
  return out;
}

Ref matrix_to_numpy(const tul::ShMatrix& m) {
  // The array takes the matrix's rows and cols as its shape, and the data is copied as one block
  // of rows * cols floats from the matrix's own storage.
  NdArray<float, 2> out({static_cast<std::size_t>(m.rows()), static_cast<std::size_t>(m.cols())});
  // The size test skips memcpy for an empty matrix, whose data pointer may be null; memcpy with a
  // null pointer is undefined even for zero bytes.
  if (m.size() > 0) std::memcpy(out.data(), m.data(), sizeof(float) * static_cast<std::size_t>(m.size()));
  return to_numpy(std::move(out));
}

template <class T>
Ref vector_to_numpy(const std::vector<T>& v) {
  // A 1-D array of v.size() elements of the same element type T, filled one element at a time.
  NdArray<T, 1> out({v.size()});
  for (std::size_t i = 0; i < v.size(); ++i) out(i) = v[i];
  return to_numpy(std::move(out));
}

Ref derivatives_to_tuple(const tul::ShSeriesDerivatives& d) {
  // The tuple order is value, d_theta, d_phi, d_theta_theta, d_theta_phi, d_phi_phi, and each of
  // the six 'd' codes takes a double.
  return Ref(check(Py_BuildValue("(dddddd)", d.value, d.d_theta, d.d_phi, d.d_theta_theta, d.d_theta_phi, d.d_phi_phi)));
}

// One FunctionSpec per index I, parsed from its signature only the first time that instantiation
// runs and then held in a function-local static. Every function must pass its own I: a second
// signature under an index already used would be ignored, and the first spec returned.
template <std::size_t I>
const FunctionSpec& spec_of(const char* signature) {
  static const FunctionSpec spec = FunctionSpec::from_text_signature(signature);
  return spec;
}

// Passes lmax, m and x to tul::normalized_legendre_column and returns the vector it gives as a 1-D
// array.
PyObject* legendre_column(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    Arguments a(spec_of<0>("legendre_column(lmax, m, x)"), args, kwargs);
    return vector_to_numpy(tul::normalized_legendre_column(a.usize("lmax", 0), a.usize("m", 0), a.f64("x", 0.0)))
        .release();
  });
}

// Returns the matrix of tul::tournier07_basis_matrix for the given directions and lmax as a 2-D
// float array.
PyObject* tournier07_matrix(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    Arguments a(spec_of<1>("tournier07_matrix(directions, lmax)"), args, kwargs);
    const auto dirs = directions_of(a.array<float, 2>("directions"));
    return matrix_to_numpy(tul::tournier07_basis_matrix(dirs, a.usize("lmax", 0))).release();
  });
}

// Evaluates each row of coefficients at every direction through one amplitude matrix built once,
// giving a (coefficient rows, directions) array.
PyObject* tournier07_amplitudes(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    Arguments a(spec_of<2>("tournier07_amplitudes(directions, lmax, coefficients)"), args, kwargs);
    const auto dirs = directions_of(a.array<float, 2>("directions"));
    const auto coef = a.array<float, 2>("coefficients");
    const tul::ShAmplitudeMatrix matrix = tul::sh_amplitude_matrix(dirs, a.usize("lmax", 0));
    NdArray<float, 2> out({coef.shape(0), dirs.size()});
    // One buffer, sized to the coefficient columns and reused for every row, since the coefficient
    // view may be strided and apply_sh_matrix takes a contiguous row.
    std::vector<float> row(coef.shape(1));
    for (std::size_t r = 0; r < coef.shape(0); ++r) {
      for (std::size_t k = 0; k < row.size(); ++k) row[k] = coef(r, k);
      // Row r of the output starts at r * N floats and spans N; with 2 coefficient rows and 60
      // directions, row 1 fills floats 60 to 119.
      tul::apply_sh_matrix(matrix, row, std::span<float>(out.data() + r * dirs.size(), dirs.size()));
    }
    return to_numpy(std::move(out)).release();
  });
}

// Returns the six-float tuple of value and derivatives of one coefficient vector at (theta, phi).
PyObject* tournier07_derivatives(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    Arguments a(spec_of<3>("tournier07_derivatives(coefficients, lmax, theta, phi)"), args, kwargs);
    const auto coef = floats_of(a.array<float, 1>("coefficients"));
    return derivatives_to_tuple(
               tul::tournier07_value_derivatives(coef, a.usize("lmax", 0), a.f64("theta", 0.0), a.f64("phi", 0.0)))
        .release();
  });
}

PyObject* descoteaux_matrix(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    Arguments a(spec_of<4>("descoteaux_matrix(directions, lmax, full_basis, legacy)"), args, kwargs);
    const auto dirs = directions_of(a.array<float, 2>("directions"));
    return matrix_to_numpy(tul::sh2amp_cart(dirs, a.usize("lmax", 0), a.boolean("full_basis", false),
                                            a.boolean("legacy", false)))
        .release();
  });
}

// The Legendre table depends only on lmax and cos(theta), so it is built once here and phi enters
// only through descoteaux_sh_value.
PyObject* descoteaux_value(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    Arguments a(spec_of<5>("descoteaux_value(coefficients, lmax, full_basis, legacy, theta, phi)"), args, kwargs);
    const auto coef = floats_of(a.array<float, 1>("coefficients"));
    // lmax is read once so that the table and the evaluation are built for the same degree.
    const std::uint64_t lmax = a.usize("lmax", 0);
    const std::vector<double> table = tul::descoteaux_legendre_table(lmax, std::cos(a.f64("theta", 0.0)));
    return new_float(tul::descoteaux_sh_value(coef, table, a.f64("phi", 0.0), lmax, a.boolean("full_basis", false),
                                              a.boolean("legacy", false)))
        .release();
  });
}

// Same six-float tuple as tournier07_derivatives, from the Descoteaux routine with its full_basis
// and legacy flags.
PyObject* descoteaux_derivatives(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    Arguments a(spec_of<6>("descoteaux_derivatives(coefficients, lmax, full_basis, legacy, theta, phi)"), args,
                kwargs);
    const auto coef = floats_of(a.array<float, 1>("coefficients"));
    return derivatives_to_tuple(tul::descoteaux_value_derivatives(coef, a.usize("lmax", 0),
                                                                  a.boolean("full_basis", false),
                                                                  a.boolean("legacy", false), a.f64("theta", 0.0),
                                                                  a.f64("phi", 0.0)))
        .release();
  });
}

// A TulError as the ValueError of its display text.
template <class T>
T value_or_raise(tul::Result<T>&& r) {
  // An error result raises here, so value() is only reached on success.
  if (!r) value_error_from_message(r.error().display());
  return std::move(r).value();
}

// Resolves the basis name and lmax to a spec first, so an error from sh_basis_spec becomes a
// ValueError before the coefficients are read.
PyObject* value_and_gradient(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    Arguments a(spec_of<7>("value_and_gradient(basis, coefficients, lmax, theta, phi, full_basis=False)"), args,
                kwargs);
    const tul::ShBasisSpec spec =
        value_or_raise(tul::sh_basis_spec(a.text("basis", ""), a.usize("lmax", 0), a.boolean("full_basis", false)));
    const auto coef = floats_of(a.array<float, 1>("coefficients"));
    return derivatives_to_tuple(tul::sh_value_and_gradient(spec, coef, a.f64("theta", 0.0), a.f64("phi", 0.0)))
        .release();
  });
}

// Builds the matrix of tul::compute_b_matrix for the directions in the named basis, with an error
// result raised as a ValueError.
PyObject* b_matrix(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    Arguments a(spec_of<8>("b_matrix(directions, lmax, basis, full_basis=False)"), args, kwargs);
    const auto dirs = directions_of(a.array<float, 2>("directions"));
    return matrix_to_numpy(value_or_raise(tul::compute_b_matrix(dirs, a.usize("lmax", 0), a.text("basis", ""),
                                                                a.boolean("full_basis", false))))
        .release();
  });
}

PyObject* reorientation_matrix(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    Arguments a(spec_of<9>("reorientation_matrix(lmax, source, target, rotation, full_basis=False)"), args, kwargs);
    const auto r = a.array<double, 2>("rotation");
    if (r.shape(0) != 3 || r.shape(1) != 3) value_error_from_message("rotation must be 3x3");
    tul::Rotation3 rotation;
    // Copies the 3x3 rotation row by row into nine entries: entry i comes from row i / 3 and
    // column i % 3, so i = 5 reads r(1, 2).
    for (std::size_t i = 0; i < 9; ++i) rotation[i] = r(i / 3, i % 3);
    const std::vector<double> m = value_or_raise(tul::sh_reorientation_matrix(
        a.usize("lmax", 0), a.text("source", ""), a.text("target", ""), a.boolean("full_basis", false), rotation));
    // The side n is the rounded square root of the value count; 36 values give a 6x6 array, which
    // the copy below fills row by row.
    const std::size_t n = static_cast<std::size_t>(std::llround(std::sqrt(static_cast<double>(m.size()))));
    NdArray<double, 2> out({n, n});
    std::copy(m.begin(), m.end(), out.data());
    return to_numpy(std::move(out)).release();
  });
}

// Flattens the matrix row by row into doubles, copies the coefficients into the float output, then
// applies the matrix to that output in place.
PyObject* apply_chunked(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    Arguments a(spec_of<10>("apply_chunked(matrix, coefficients)"), args, kwargs);
    const auto m = a.array<double, 2>("matrix");
    const auto c = a.array<float, 2>("coefficients");
    std::vector<double> flat(m.shape(0) * m.shape(1));
    // i / cols gives the row and i % cols the column; with 3 columns, i = 7 reads m(2, 1).
    for (std::size_t i = 0; i < flat.size(); ++i) flat[i] = m(i / m.shape(1), i % m.shape(1));
    NdArray<float, 2> out({c.shape(0), c.shape(1)});
    // The output starts as a contiguous copy of the coefficients because apply_sh_matrix_chunked
    // is given only that span and writes its result into it.
    for (std::size_t i = 0; i < out.size(); ++i) out.data()[i] = c(i / c.shape(1), i % c.shape(1));
    tul::apply_sh_matrix_chunked(flat, m.shape(0), out.flat());
    return to_numpy(std::move(out)).release();
  });
}

// Each function takes (self, args, kwargs), while PyCFunction has two parameters; the cast through
// void (*)() stores it, and METH_KEYWORDS makes Python call it with the keyword dict.
#define SH_METHOD(name) {#name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(name)), METH_VARARGS | METH_KEYWORDS, nullptr}

// The all-null entry ends the table.
PyMethodDef methods[] = {
    SH_METHOD(legendre_column),     SH_METHOD(tournier07_matrix), SH_METHOD(tournier07_amplitudes),
    SH_METHOD(tournier07_derivatives), SH_METHOD(descoteaux_matrix), SH_METHOD(descoteaux_value),
    SH_METHOD(descoteaux_derivatives), SH_METHOD(value_and_gradient), SH_METHOD(b_matrix),
    SH_METHOD(reorientation_matrix), SH_METHOD(apply_chunked), {nullptr, nullptr, 0, nullptr},
};

// An m_size of -1 declares a single-phase module without per-module state.
PyModuleDef module_definition = {PyModuleDef_HEAD_INIT, "_orvane_test_sh", "", -1, methods,
                                 nullptr,               nullptr,           nullptr, nullptr};

}  // namespace
}  // namespace orvane::py

// Python looks the init function up by PyInit_ followed by the module name, hence the double
// underscore from "_orvane_test_sh".
PyMODINIT_FUNC PyInit__orvane_test_sh() {
  return orvane::py::create_test_module(orvane::py::module_definition);
}
