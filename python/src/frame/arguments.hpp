#pragma once
// Conversion of bound argument slots into the bodies' types. Slots are
// converted in parameter order; an empty slot takes the default of the text
// signature, so a default is written once, in the function's row (the
// overloads with a fallback serve the test-only modules, whose signatures
// may leave defaults out). A TypeError refusal is reported as
// "argument '{name}': {refusal}"; a number its type cannot hold (an integer
// outside its unsigned range, an int beyond the doubles) is refused with the
// one ValueError pattern of the option ranges, naming the argument
// ("max_iter must be an integer ≥ 0, got -1").
//
// Arrays are read in place, and converting an argument can run the caller's
// Python code (`__index__`, `__float__`, `__fspath__`, a dict key's `__eq__`),
// which may resize or reshape an array the call has already borrowed and so
// free the memory its view points at. Every array the call borrows is
// therefore held (so that a dict or list emptied meanwhile cannot free it)
// and recorded, and after each conversion the recorded arrays are compared
// with what they are now: one whose buffer, shape, strides or element type
// changed ends the call with a RuntimeError before any view of it is read.
// Bodies read views only after their last conversion, and run no Python
// code of their own in between except through `convert`.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/arrays.hpp"
#include "frame/binding.hpp"
#include "frame/ref.hpp"

namespace orvane::py {

// A response function as the bodies receive it: (coefficients, lmax).
struct ResponseArgument {
  StridedView<double, 2> coefficients;
  std::uint64_t lmax = 0;
};

// Text that becomes a path or a file name must hold no NUL character: the
// system calls would see it cut short there. Raises the ValueError
// "argument '{argument}': embedded null byte", followed by `detail` (the
// item that holds it) when given.
void refuse_embedded_null(std::string_view argument, std::string_view text, std::string_view detail = {});

class Arguments {
 public:
  Arguments(const FunctionSpec& spec, PyObject* args, PyObject* kwargs);

  bool given(std::string_view name) const { return slot(name) != nullptr; }
  // The raw object of a slot (null when empty).
  PyObject* object(std::string_view name) const { return slot(name); }

  // The argument, or the signature's default when the slot is empty.
  double f64(std::string_view name) const;
  float f32(std::string_view name) const;
  std::uint32_t u32(std::string_view name) const;
  std::uint64_t usize(std::string_view name) const;
  bool boolean(std::string_view name) const;
  std::string text(std::string_view name) const;

  double f64(std::string_view name, double fallback) const;
  float f32(std::string_view name, float fallback) const;
  std::uint32_t u32(std::string_view name, std::uint32_t fallback) const;
  std::uint64_t usize(std::string_view name, std::uint64_t fallback) const;
  bool boolean(std::string_view name, bool fallback) const;
  std::string text(std::string_view name, std::string fallback) const;
  // A str, bytes, or an object whose file-system form is either (os.PathLike):
  // the bytes that Python's os functions pass for it, so that any name the
  // file system holds can be given, one that is not UTF-8 included. A NUL
  // character would cut the path short at the system call, so it is refused
  // as Python refuses it (ValueError "... embedded null byte").
  std::filesystem::path path(std::string_view name) const;

  // None, the argument, or for an empty slot the signature's default (None
  // when the signature gives none).
  std::optional<double> optional_f64(std::string_view name) const;
  std::optional<std::uint64_t> optional_usize(std::string_view name) const;
  std::optional<std::string> optional_text(std::string_view name) const;
  std::optional<std::vector<std::uint64_t>> optional_usize_list(std::string_view name) const;
  // The `n_threads` slot: None or absent runs on the process-wide pool.
  std::optional<std::size_t> n_threads() const { return optional_usize("n_threads"); }

  // A number the body read (its argument or the signature's default), as
  // the body received it: a float argument read in single precision is the
  // float it became; an integer keeps its exact value. In the order read.
  struct NumberRead {
    std::string name;
    double value = 0.0;
    std::optional<std::uint64_t> integer;
  };
  const std::vector<NumberRead>& numbers_read() const { return numbers_read_; }
  const FunctionSpec& spec() const { return spec_; }

  template <class T, std::size_t N>
  StridedView<T, N> array(std::string_view name) const {
    PyObject* obj = required(name);
    return convert(name, [&] { return borrow<T, N>(name, obj); });
  }
  template <class T, std::size_t N>
  std::optional<StridedView<T, N>> optional_array(std::string_view name) const {
    PyObject* obj = slot(name);
    if (!obj || obj == Py_None) return std::nullopt;
    return convert(name, [&] { return borrow<T, N>(name, obj); });
  }
  // An array found inside an argument (a dict's value, a tuple's item),
  // borrowed, held and recorded for the call like an argument array; `name`
  // is the argument it belongs to. Call it inside `convert`.
  template <class T, std::size_t N>
  StridedView<T, N> borrow(std::string_view name, PyObject* obj) const {
    const StridedView<T, N> view = borrow_array<T, N>(obj);
    record_borrowed(name, obj, numpy_type<T>());
    return view;
  }
  // A dict argument (borrowed), or null when None or absent.
  PyObject* optional_dict(std::string_view name) const;
  PyObject* dict(std::string_view name) const;
  ResponseArgument response(std::string_view name) const;

  // Runs a conversion, then checks that no array borrowed so far has
  // changed meanwhile; a TypeError it raises is prefixed with the name.
  template <class F>
  auto convert(std::string_view name, F&& f) const -> decltype(f()) {
    try {
      auto value = f();
      confirm_borrowed_arrays();
      return value;
    } catch (const PythonError&) {
      rename_type_error(name);
      throw;
    }
  }

 private:
  PyObject* slot(std::string_view name) const;
  PyObject* required(std::string_view name) const;
  // The default's text of an empty slot; an empty slot without one is a
  // broken invariant (the binding fills every required slot).
  const std::string& default_text(std::string_view name) const;
  static void rename_type_error(std::string_view name);

  // An array as the call borrowed it: held, with what its views were built
  // from.
  struct BorrowedArray {
    Ref array;
    std::string argument;
    int type = 0;
    const void* data = nullptr;
    std::vector<npy_intp> dims;
    std::vector<npy_intp> strides;
  };
  void record_borrowed(std::string_view argument, PyObject* array, int type) const;
  // RuntimeError "argument '{}': the array was changed while the call's
  // arguments were being read" for the first recorded array that is no
  // longer as it was borrowed.
  void confirm_borrowed_arrays() const;

  // An int (or an object with `__index__`) from 0 to `max`, and a float
  // conversion. A number the type cannot hold (a negative int, one above
  // `max`, an int beyond the doubles) is refused as it is read with the
  // ValueError of `unheld_number_refusal`, named `name`, followed by `item`
  // (the part of the argument that holds it, "lmax", "item 2") when given.
  std::uint64_t to_u64(PyObject* obj, std::uint64_t max, std::string_view name, std::string_view item = {}) const;
  double to_f64(PyObject* obj, std::string_view name) const;

  double note_number(std::string_view name, double value) const;
  std::uint64_t note_integer(std::string_view name, std::uint64_t value) const;

  const FunctionSpec& spec_;
  std::vector<PyObject*> slots_;
  mutable std::vector<BorrowedArray> borrowed_;
  mutable std::vector<NumberRead> numbers_read_;
};

}  // namespace orvane::py
