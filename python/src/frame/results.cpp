/*
 * Turns C++ values and parsed JSON records into new Python objects, each wrapped in a Ref that
 * owns one reference. json_to_py recurses over arrays and objects and builds each child before
 * placing it. A list takes over the child's reference through release. A dict adds its own
 * reference, and the child's Ref then drops the temporary one.
 */
#include "frame/results.hpp"

#include <cmath>

namespace orvane::py {

Ref new_dict() { return Ref(check(PyDict_New())); }
Ref new_str(const std::string& text) {
  return Ref(check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()))));
}
Ref new_float(double value) { return Ref(check(PyFloat_FromDouble(value))); }
Ref new_int(std::int64_t value) { return Ref(check(PyLong_FromLongLong(value))); }
Ref new_uint(std::uint64_t value) { return Ref(check(PyLong_FromUnsignedLongLong(value))); }

// Each case returns a new or borrowed reference that the caller owns, and nesting depth follows
// the record's.
Ref json_to_py(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded:
      return Ref::borrow(Py_None);
    case Type::boolean:
      return Ref::borrow(value.get<bool>() ? Py_True : Py_False);
    case Type::number_unsigned: {
      const auto u = value.get<std::uint64_t>();
      // Values below 2^63 stay exact ints, and larger ones become floats, so 18446744073709551615
      // turns into 1.8446744073709552e19.
      if (u < (std::uint64_t{1} << 63)) return new_uint(u);
      return new_float(static_cast<double>(u));
    }
    case Type::number_integer:
      return new_int(value.get<std::int64_t>());
    case Type::number_float: {
      const double d = value.get<double>();
      return std::isfinite(d) ? new_float(d) : Ref::borrow(Py_None);
    }
    case Type::string:
      return new_str(value.get_ref<const std::string&>());
    case Type::array: {
      Ref list(check(PyList_New(static_cast<Py_ssize_t>(value.size()))));
      Py_ssize_t i = 0;
      // PyList_SET_ITEM takes over the child's reference, which release hands across without a
      // count change.
      for (const auto& item : value) PyList_SET_ITEM(list.get(), i++, json_to_py(item).release());
      return list;
    }
    case Type::object: {
      Ref dict = new_dict();
      for (const auto& [key, item] : value.items()) {
        Ref key_obj = new_str(key);
        // PyDict_SetItem adds its own reference, so the child's Ref drops the temporary one at the
        // end of the statement. Keys follow the JSON object's iteration order.
        check_status(PyDict_SetItem(dict.get(), key_obj.get(), json_to_py(item).get()));
      }
      return dict;
    }
    case Type::binary:
      break;
  }
  // Only a binary value leaves the switch and reaches this.
  raise(PyExc_ValueError, "cannot convert a binary JSON value");
}

void set_item(PyObject* dict, const char* key, PyObject* value) {
  check_status(PyDict_SetItemString(dict, key, value));
}

Ref new_str_list(const std::vector<std::string>& texts) {
  Ref list(check(PyList_New(static_cast<Py_ssize_t>(texts.size()))));
  for (std::size_t i = 0; i < texts.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), new_str(texts[i]).release());
  }
  return list;
}

}  // namespace orvane::py
