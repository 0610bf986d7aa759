#pragma once
// Conversion of bound argument slots into the bodies' types. Slots are
// converted in parameter order; an empty slot takes the default of the text
// signature, so a default is written once, in the function's row (the
// overloads with a fallback serve the test-only modules, whose signatures
// may leave defaults out). A TypeError refusal is reported as
// "argument '{name}': {refusal}"; other exceptions (the interpreter's
// OverflowError) pass unchanged.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/arrays.hpp"
#include "frame/binding.hpp"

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
  // A str, or an object whose file-system form is a str. A NUL character
  // would cut the path short at the system call, so it is refused as Python
  // refuses it (ValueError "... embedded null byte").
  std::filesystem::path path(std::string_view name) const;

  // None, the argument, or for an empty slot the signature's default (None
  // when the signature gives none).
  std::optional<double> optional_f64(std::string_view name) const;
  std::optional<std::uint64_t> optional_usize(std::string_view name) const;
  std::optional<std::string> optional_text(std::string_view name) const;
  std::optional<std::vector<std::uint64_t>> optional_usize_list(std::string_view name) const;
  // The `n_threads` slot: None or absent runs on the process-wide pool.
  std::optional<std::size_t> n_threads() const { return optional_usize("n_threads"); }

  template <class T, std::size_t N>
  StridedView<T, N> array(std::string_view name) const {
    PyObject* obj = required(name);
    return convert(name, [&] { return borrow_array<T, N>(obj); });
  }
  template <class T, std::size_t N>
  std::optional<StridedView<T, N>> optional_array(std::string_view name) const {
    PyObject* obj = slot(name);
    if (!obj || obj == Py_None) return std::nullopt;
    return convert(name, [&] { return borrow_array<T, N>(obj); });
  }
  // A dict argument (borrowed), or null when None or absent.
  PyObject* optional_dict(std::string_view name) const;
  PyObject* dict(std::string_view name) const;
  ResponseArgument response(std::string_view name) const;

  // Runs a conversion; a TypeError it raises is prefixed with the name.
  template <class F>
  auto convert(std::string_view name, F&& f) const -> decltype(f()) {
    try {
      return f();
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

  const FunctionSpec& spec_;
  std::vector<PyObject*> slots_;
};

}  // namespace orvane::py
