/*
 * Turns the slots that bind_arguments filled into C++ values. Each public reader finds its slot by
 * name and either converts the given object inside convert, or parses the signature's default text
 * when the slot is empty. convert re-checks every recorded array and prefixes TypeErrors with the
 * argument name. The fallback-free f64, f32, u32 and usize readers and optional_f64 append each
 * number they return, given or defaulted, to numbers_read_. An integer outside its unsigned range,
 * or an int beyond the doubles, becomes a ValueError from unheld_number_refusal, built from a
 * double value and a readable text of the integer.
 */
#include "frame/arguments.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "core/internal_failure.hpp"
#include "frame/errors.hpp"
#include "frame/option_ranges.hpp"

namespace orvane::py {

namespace {

// Both bounds are kept as uint64_t so that to_u64 can serve both widths with one comparison, value
// > max.
constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// An int in decimal; one too long to read at a glance by its size.
std::string integer_text(PyObject* index) {
  // bit_length measures only the magnitude, so the sign is asked for separately below. For
  // example, -(2**130) has 131 bits and reads as "a negative integer of 131 bits".
  Ref bits(check(PyObject_CallMethod(index, "bit_length", nullptr)));
  const std::size_t n = PyLong_AsSize_t(bits.get());
  // PyLong_AsSize_t returns (size_t)-1 both on error and never legitimately here, so
  // PyErr_Occurred tells them apart.
  if (n == static_cast<std::size_t>(-1) && PyErr_Occurred()) throw PythonError{};
  if (n > 128) {
    const int sign = PyObject_RichCompareBool(index, Ref(check(PyLong_FromLong(0))).get(), Py_LT);
    check_status(sign);
    return std::string(sign ? "a negative integer of " : "an integer of ") + std::to_string(n) + " bits";
  }
  Ref text(check(PyObject_Str(index)));
  const char* utf8 = PyUnicode_AsUTF8(text.get());
  if (!utf8) throw PythonError{};
  return utf8;
}

// The value of an int as a double, ±inf beyond the doubles: what the range
// of its option is judged on.
double integer_value(PyObject* index) {
  // -1.0 is also a real result, so only -1.0 together with a pending error means failure.
  const double value = PyLong_AsDouble(index);
  if (value == -1.0 && PyErr_Occurred()) {
    // OverflowError is the one failure that means "too large for a double"; any other error
    // propagates unchanged.
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw PythonError{};
    PyErr_Clear();
    // The sign picks which infinity stands for the int; for example, -(10**400) reads as -inf.
    const int negative = PyObject_RichCompareBool(index, Ref(check(PyLong_FromLong(0))).get(), Py_LT);
    check_status(negative);
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  return value;
}

// The name a refusal gives a number: the argument's, followed by the part
// of it that holds the number ("lmax", "item 2") when there is one.
std::string number_name(std::string_view name, std::string_view item) {
  // For example, ("response", "lmax") gives "response lmax", and ("shape", "") gives "shape".
  std::string text(name);
  if (!item.empty()) text.append(" ").append(item);
  return text;
}

// Anything but a str, bytes included, is refused with a TypeError naming kind. The explicit length
// keeps any embedded NUL in the returned string.
std::string to_text(PyObject* obj, const char* kind) {
  if (!PyUnicode_Check(obj)) refuse_conversion(obj, kind);
  Py_ssize_t length = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &length);
  if (!utf8) throw PythonError{};
  return std::string(utf8, static_cast<std::size_t>(length));
}

// The parsers of a signature's default texts, in the signature's notation.
double default_f64(const std::string& text) {
  double value = 0.0;
  // The whole text must be consumed, so "1.0x" fails the require while "0.5" and "1e-3" pass.
  // "None" also fails here, which is why the optional readers test for it first.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  require(error == std::errc{} && end == text.data() + text.size(), "a default is not a number");
  return value;
}

std::uint64_t default_u64(const std::string& text) {
  std::uint64_t value = 0;
  // from_chars accepts no minus sign for an unsigned type, so a default such as "-1" fails the
  // require rather than wrapping around.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  require(error == std::errc{} && end == text.data() + text.size(), "a default is not an integer");
  return value;
}

bool default_bool(const std::string& text) {
  // Only Python's exact spellings are accepted; "true" or "1" fails.
  require(text == "True" || text == "False", "a default is not a bool");
  return text == "True";
}

std::string default_str(const std::string& text) {
  // Strips one pair of double quotes without unescaping, so "\"abc\"" gives abc. A single-quoted
  // default fails the require.
  require(text.size() >= 2 && text.front() == '"' && text.back() == '"', "a default is not a str");
  return text.substr(1, text.size() - 2);
}

}  // namespace

void refuse_embedded_null(std::string_view argument, std::string_view text, std::string_view detail) {
  // Without a NUL this returns at once. With one, the ValueError reads, for example, "argument
  // 'path': embedded null byte item 0" when the detail is "item 0".
  if (text.find('\0') == std::string_view::npos) return;
  std::string message = "argument '";
  message.append(argument).append("': embedded null byte");
  if (!detail.empty()) message.append(" ").append(detail);
  value_error_from_message(message);
}

// Binding runs in the constructor, so a binding TypeError surfaces from here. spec_ is a
// reference, so the FunctionSpec must outlive this object.
Arguments::Arguments(const FunctionSpec& spec, PyObject* args, PyObject* kwargs)
    : spec_(spec), slots_(bind_arguments(spec, args, kwargs)) {}

std::uint64_t Arguments::to_u64(PyObject* obj, std::uint64_t max, std::string_view name,
                                std::string_view item) const {
  // PyNumber_Index accepts an int or any object with __index__ and raises a TypeError otherwise.
  // convert then prefixes that TypeError with the argument name.
  Ref index(check(PyNumber_Index(obj)));
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  // PyLong_AsUnsignedLongLong raises OverflowError both for a negative int and for one above
  // 2**64-1. The max sentinel alone is ambiguous, so the pending error decides.
  const bool outside = value == static_cast<unsigned long long>(-1) && PyErr_Occurred();
  if (outside) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw PythonError{};
    PyErr_Clear();
  }
  // value > max carries the narrower u32 bound. For example, 2**32 read with kMaxU32 is refused
  // even though it fits in 64 bits.
  if (outside || value > max) {
    // An int beyond the doubles is judged as the largest double of its sign:
    // it lies past every finite end, yet inside a range open to infinity.
    constexpr double kLargest = std::numeric_limits<double>::max();
    const double value_read = std::clamp(integer_value(index.get()), -kLargest, kLargest);
    value_error_from_message(
        unheld_number_refusal(spec_.name, number_name(name, item), value_read, integer_text(index.get()), max));
  }
  return value;
}

double Arguments::to_f64(PyObject* obj, std::string_view name) const {
  // PyFloat_AsDouble also accepts ints and objects with __float__ or __index__; -1.0 is ambiguous
  // in the same way as in integer_value.
  const double value = PyFloat_AsDouble(obj);
  if (value == -1.0 && PyErr_Occurred()) {
    // Only an int can lie beyond the doubles; anything else failed for a
    // reason of its own.
    if (!PyErr_ExceptionMatches(PyExc_OverflowError) || !PyIndex_Check(obj)) throw PythonError{};
    PyErr_Clear();
    Ref index(check(PyNumber_Index(obj)));
    // Unlike to_u64, the value passed here is the unclamped ±inf from integer_value.
    value_error_from_message(
        unheld_number_refusal(spec_.name, name, integer_value(index.get()), integer_text(index.get()), std::nullopt));
  }
  return value;
}

void Arguments::record_borrowed(std::string_view argument, PyObject* array, int type) const {
  // The dims and strides are copied into vectors because the array's own arrays may change.
  // Ref::borrow keeps the array alive for the call even if the container that held it is emptied.
  auto* a = reinterpret_cast<PyArrayObject*>(array);
  const int ndim = PyArray_NDIM(a);
  BorrowedArray record{Ref::borrow(array), std::string(argument), type, PyArray_DATA(a),
                       std::vector<npy_intp>(PyArray_DIMS(a), PyArray_DIMS(a) + ndim),
                       std::vector<npy_intp>(PyArray_STRIDES(a), PyArray_STRIDES(a) + ndim)};
  borrowed_.push_back(std::move(record));
}

void Arguments::confirm_borrowed_arrays() const {
  // Every recorded array is checked on each call, including one borrowed in the same conversion.
  // The first mismatch of buffer, ndim, dims, strides, element type or byte order raises.
  for (const BorrowedArray& record : borrowed_) {
    auto* a = reinterpret_cast<PyArrayObject*>(record.array.get());
    const int ndim = PyArray_NDIM(a);
    const bool same = PyArray_DATA(a) == record.data && ndim == static_cast<int>(record.dims.size()) &&
                      std::equal(record.dims.begin(), record.dims.end(), PyArray_DIMS(a)) &&
                      std::equal(record.strides.begin(), record.strides.end(), PyArray_STRIDES(a)) &&
                      PyArray_EquivTypenums(PyArray_TYPE(a), record.type) && PyArray_ISNOTSWAPPED(a);
    if (!same) {
      raise(PyExc_RuntimeError, "argument '" + record.argument +
                                    "': the array was changed while the call's arguments were being read");
    }
  }
}

PyObject* Arguments::slot(std::string_view name) const {
  // A linear search in slot order. An unknown name is a programming error, so it throws
  // InternalFailure rather than a Python exception.
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (spec_.parameter(i) == name) return slots_[i];
  }
  throw InternalFailure(spec_.name + " has no parameter " + std::string(name));
}

PyObject* Arguments::required(std::string_view name) const {
  PyObject* obj = slot(name);
  // Only valid for parameters the binding always fills; a defaulted parameter left empty trips
  // this require.
  require(obj != nullptr, "required argument slot is empty after binding");
  return obj;
}

const std::string& Arguments::default_text(std::string_view name) const {
  // A null pointer here means the parameter has no default. A default still shown as "..." is
  // refused inside spec_.default_text.
  const std::string* text = spec_.default_text(name);
  require(text != nullptr, "required argument slot is empty after binding");
  return *text;
}

void Arguments::rename_type_error(std::string_view name) {
  // Other exception types pass through untouched, with no prefix.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  // The Refs take ownership of the fetched exception, so it is released however this returns. For
  // example, "'int' object cannot be converted to 'str'" becomes "argument 'mode': 'int' object
  // cannot be converted to 'str'".
  Ref type_ref(type), value_ref(value), traceback_ref(traceback);
  Ref text(value ? PyObject_Str(value) : nullptr);
  const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (!utf8) return;  // the failure to read the text is now the current exception
  PyErr_Format(PyExc_TypeError, "argument '%s': %s", std::string(name).c_str(), utf8);
}

double Arguments::note_number(std::string_view name, double value) const {
  numbers_read_.push_back(NumberRead{std::string(name), value, std::nullopt});
  return value;
}

std::uint64_t Arguments::note_integer(std::string_view name, std::uint64_t value) const {
  // The exact value is kept beside the double because the double can round. For example, 2**53+1
  // is stored as 2**53 in value but exactly in integer.
  numbers_read_.push_back(NumberRead{std::string(name), static_cast<double>(value), value});
  return value;
}

double Arguments::f64(std::string_view name) const {
  // The fallback 0.0 is never used here, since the slot is known to be filled; the slot is simply
  // looked up twice.
  return note_number(name, slot(name) ? f64(name, 0.0) : default_f64(default_text(name)));
}

float Arguments::f32(std::string_view name) const {
  // The note records the value after narrowing to float. For example, 0.1 is noted as
  // 0.100000001490116119384765625.
  const float value = slot(name) ? f32(name, 0.0f) : static_cast<float>(default_f64(default_text(name)));
  note_number(name, static_cast<double>(value));
  return value;
}

std::uint32_t Arguments::u32(std::string_view name) const {
  // A given argument is range-checked by to_u64 against kMaxU32 and refused with a ValueError. A
  // default is checked by the require below, as an internal failure instead.
  if (slot(name)) return static_cast<std::uint32_t>(note_integer(name, u32(name, 0)));
  const std::uint64_t value = default_u64(default_text(name));
  require(value <= std::numeric_limits<std::uint32_t>::max(), "a default is out of range");
  return static_cast<std::uint32_t>(note_integer(name, value));
}

std::uint64_t Arguments::usize(std::string_view name) const {
  return note_integer(name, slot(name) ? usize(name, 0) : default_u64(default_text(name)));
}

bool Arguments::boolean(std::string_view name) const {
  // Booleans and texts are not added to numbers_read_.
  return slot(name) ? boolean(name, false) : default_bool(default_text(name));
}

std::string Arguments::text(std::string_view name) const {
  return slot(name) ? text(name, {}) : default_str(default_text(name));
}

// These fallback overloads return the fallback untouched for an empty slot and note nothing in
// numbers_read_.
double Arguments::f64(std::string_view name, double fallback) const {
  PyObject* obj = slot(name);
  return obj ? convert(name, [&] { return to_f64(obj, name); }) : fallback;
}

float Arguments::f32(std::string_view name, float fallback) const {
  PyObject* obj = slot(name);
  // Read as a double through to_f64, then narrowed to float.
  return obj ? static_cast<float>(convert(name, [&] { return to_f64(obj, name); })) : fallback;
}

std::uint32_t Arguments::u32(std::string_view name, std::uint32_t fallback) const {
  PyObject* obj = slot(name);
  if (!obj) return fallback;
  return static_cast<std::uint32_t>(convert(name, [&] { return to_u64(obj, kMaxU32, name); }));
}

std::uint64_t Arguments::usize(std::string_view name, std::uint64_t fallback) const {
  PyObject* obj = slot(name);
  return obj ? convert(name, [&] { return to_u64(obj, kMaxU64, name); }) : fallback;
}

bool Arguments::boolean(std::string_view name, bool fallback) const {
  PyObject* obj = slot(name);
  if (!obj) return fallback;
  // Only True, False or a NumPy bool scalar is accepted; the ints 0 and 1 are refused.
  return convert(name, [&] {
    if (obj == Py_True) return true;
    if (obj == Py_False) return false;
    if (PyArray_IsScalar(obj, Bool)) {
      // check_status turns a -1 from PyObject_IsTrue into a raised PythonError.
      const int truth = PyObject_IsTrue(obj);
      check_status(truth);
      return truth == 1;
    }
    // refuse_conversion never returns, so the lambda yields a bool on every path.
    refuse_conversion(obj, "bool");
  });
}

std::string Arguments::text(std::string_view name, std::string fallback) const {
  PyObject* obj = slot(name);
  return obj ? convert(name, [&] { return to_text(obj, "str"); }) : fallback;
}

std::filesystem::path Arguments::path(std::string_view name) const {
  PyObject* obj = required(name);
  return convert(name, [&] {
    // The pre-check gives objects that are not path-like this module's TypeError wording.
    if (!PyUnicode_Check(obj) && !PyBytes_Check(obj) && !PyObject_HasAttrString(obj, "__fspath__")) {
      refuse_conversion(obj, "path");
    }
    Ref fs(check(PyOS_FSPath(obj)));
    if (!PyUnicode_Check(fs.get()) && !PyBytes_Check(fs.get())) refuse_conversion(fs.get(), "path");
    // The bytes the file system sees, as Python's own os functions give
    // them: a str in the file-system encoding, a name that is not UTF-8
    // back as the bytes it was read from (os.fsencode); bytes as they are.
    Ref bytes = PyBytes_Check(fs.get()) ? std::move(fs) : Ref(check(PyUnicode_EncodeFSDefault(fs.get())));
    char* data = nullptr;
    Py_ssize_t length = 0;
    check_status(PyBytes_AsStringAndSize(bytes.get(), &data, &length));
    std::string text(data, static_cast<std::size_t>(length));
    // The NUL check runs on the encoded bytes actually passed to the system.
    refuse_embedded_null(name, text);
    return std::filesystem::path(std::move(text));
  });
}

// An empty slot of an optional argument reads the signature's default: None,
// or a value; a keyword-only parameter shown without one reads as None.
std::optional<double> Arguments::optional_f64(std::string_view name) const {
  PyObject* obj = slot(name);
  if (!obj) {
    const std::string* fallback = spec_.default_text(name);
    // A null fallback is a parameter with no default at all, such as a keyword-only one written
    // without a value.
    if (!fallback || *fallback == "None") return std::nullopt;
    return note_number(name, default_f64(*fallback));
  }
  if (obj == Py_None) return std::nullopt;
  return note_number(name, convert(name, [&] { return to_f64(obj, name); }));
}

std::optional<std::uint64_t> Arguments::optional_usize(std::string_view name) const {
  PyObject* obj = slot(name);
  if (!obj) {
    const std::string* fallback = spec_.default_text(name);
    if (!fallback || *fallback == "None") return std::nullopt;
    return default_u64(*fallback);
  }
  if (obj == Py_None) return std::nullopt;
  return convert(name, [&] { return to_u64(obj, kMaxU64, name); });
}

std::optional<std::string> Arguments::optional_text(std::string_view name) const {
  PyObject* obj = slot(name);
  if (!obj) {
    const std::string* fallback = spec_.default_text(name);
    if (!fallback || *fallback == "None") return std::nullopt;
    return default_str(*fallback);
  }
  if (obj == Py_None) return std::nullopt;
  return convert(name, [&] { return to_text(obj, "str"); });
}

std::optional<std::vector<std::uint64_t>> Arguments::optional_usize_list(std::string_view name) const {
  PyObject* obj = slot(name);
  // No default text is consulted here, so an empty slot always reads as nullopt.
  if (!obj || obj == Py_None) return std::nullopt;
  return convert(name, [&] {
    // A str is a sequence of its characters, so it is refused explicitly.
    if (!PySequence_Check(obj) || PyUnicode_Check(obj)) refuse_conversion(obj, "sequence of int");
    // PySequence_Fast gives a list or tuple that holds every item while they are read, even if the
    // caller's sequence changes.
    Ref fast(check(PySequence_Fast(obj, "expected a sequence")));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
    std::vector<std::uint64_t> values;
    values.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      // The label names the element in a refusal. For example, item 2 of shape gives "shape item
      // 2".
      const std::string item = "item " + std::to_string(i);
      values.push_back(to_u64(PySequence_Fast_GET_ITEM(fast.get(), i), kMaxU64, name, item));
    }
    return values;
  });
}

PyObject* Arguments::optional_dict(std::string_view name) const {
  PyObject* obj = slot(name);
  if (!obj || obj == Py_None) return nullptr;
  // dict() performs the type check, and the returned object is borrowed from the call's arguments.
  return dict(name);
}

PyObject* Arguments::dict(std::string_view name) const {
  PyObject* obj = required(name);
  return convert(name, [&] {
    if (!PyDict_Check(obj)) refuse_conversion(obj, "dict");
    return obj;
  });
}

ResponseArgument Arguments::response(std::string_view name) const {
  PyObject* obj = required(name);
  // The coefficients are borrowed and recorded before lmax is read. If lmax's __index__ changes
  // that array, the check that follows the lambda refuses the call.
  return convert(name, [&] {
    if (!PyTuple_Check(obj) || PyTuple_GET_SIZE(obj) != 2) refuse_conversion(obj, "tuple[ndarray, int]");
    ResponseArgument response;
    response.coefficients = borrow<double, 2>(name, PyTuple_GET_ITEM(obj, 0));
    response.lmax = to_u64(PyTuple_GET_ITEM(obj, 1), kMaxU64, name, "lmax");
    return response;
  });
}

}  // namespace orvane::py
