/*
 * Parses a text signature such as "f(a, b=1, *, c=None)" into a FunctionSpec, and binds a call's
 * positional and keyword arguments to slots. Failures raise TypeErrors worded like Python's own.
 * Parameters before a bare "*" are positional and those after it are keyword-only. Defaults are
 * kept as raw text, positional ones first, so defaults[i] and the slot at index i refer to the
 * same parameter. A default written as "..." has to be supplied through shown_as_ellipsis. The
 * slots hold borrowed objects from args and kwargs, and null where nothing was given.
 */
#include "frame/binding.hpp"

#include "core/internal_failure.hpp"
#include "frame/errors.hpp"
#include "frame/ref.hpp"

namespace orvane::py {

namespace {

// Only spaces are trimmed.
std::string trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

// For example, {"x", "y", "z"} gives "'x', 'y' and 'z'".
std::string quoted_list(const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += (i + 1 == names.size()) ? " and " : ", ";
    text += "'" + names[i] + "'";
  }
  return text;
}

// Calls `f(name, value)` for each "name[=value]" item of a
// comma-separated parameter list; `value` is empty without one.
template <class F>
void for_each_item(std::string_view items, F&& f) {
  while (!items.empty()) {
    const auto comma = items.find(',');
    const std::string item = trim(items.substr(0, comma));
    items = comma == std::string_view::npos ? std::string_view{} : items.substr(comma + 1);
    // Empty items are skipped, so a trailing comma or ", ," is tolerated.
    if (item.empty()) continue;
    const auto eq = item.find('=');
    const std::string name = trim(std::string_view(item).substr(0, eq));
    std::optional<std::string> value;
    // Only the first '=' splits, so a value may itself contain '='.
    if (eq != std::string::npos) value = trim(std::string_view(item).substr(eq + 1));
    f(name, std::move(value));
  }
}

}  // namespace

const std::string* FunctionSpec::default_text(std::string_view name) const {
  for (std::size_t i = 0; i < parameter_count(); ++i) {
    if (parameter(i) != name) continue;
    // An absent default is nullopt, which never equals "...", and so passes this check.
    require(defaults[i] != "...", "a default shown as ... has no recorded value");
    return defaults[i] ? &*defaults[i] : nullptr;
  }
  throw InternalFailure(this->name + " has no parameter " + std::string(name));
}

FunctionSpec FunctionSpec::from_text_signature(std::string_view signature, std::string_view shown_as_ellipsis) {
  FunctionSpec spec;
  const auto open = signature.find('(');
  // The first '(' and the last ')' bound the list, so parentheses inside a default do not end it
  // early.
  const auto close = signature.rfind(')');
  require(open != std::string_view::npos && close != std::string_view::npos && open < close,
          "malformed text signature");
  spec.name = std::string(signature.substr(0, open));
  std::string_view params = signature.substr(open + 1, close - open - 1);
  bool keyword_only = false;
  bool seen_default = false;
  std::vector<std::optional<std::string>> positional_defaults;
  std::vector<std::optional<std::string>> keyword_defaults;
  for_each_item(params, [&](const std::string& name, std::optional<std::string> value) {
    // Only a bare "*" without a value switches to keyword-only.
    if (name == "*" && !value) {
      keyword_only = true;
      return;
    }
    if (keyword_only) {
      spec.keyword_only.push_back(name);
      keyword_defaults.push_back(std::move(value));
    } else {
      spec.positional.push_back(name);
      if (!value) {
        // Required parameters must lead, so the slots [0, required) are exactly the required ones;
        // the missing-argument check relies on this.
        require(!seen_default, "required parameter after a defaulted one");
        ++spec.required;
      } else {
        seen_default = true;
      }
      positional_defaults.push_back(std::move(value));
    }
  });
  spec.defaults = std::move(positional_defaults);
  for (auto& value : keyword_defaults) spec.defaults.push_back(std::move(value));
  // The items use the same "name=value" form. For example, the signature "f(x=...)" with "x=0.5"
  // records "0.5" as the default.
  for_each_item(shown_as_ellipsis, [&](const std::string& name, std::optional<std::string> value) {
    std::size_t i = 0;
    while (i < spec.parameter_count() && spec.parameter(i) != name) ++i;
    require(i < spec.parameter_count() && value && spec.defaults[i] == "...",
            "a recorded default names no parameter shown with ...");
    spec.defaults[i] = std::move(value);
  });
  return spec;
}

std::vector<PyObject*> bind_arguments(const FunctionSpec& spec, PyObject* args, PyObject* kwargs) {
  const std::string fn = spec.name + "()";
  std::vector<PyObject*> slots(spec.parameter_count(), nullptr);

  // A null args means no positional arguments.
  const Py_ssize_t n_args = args ? PyTuple_GET_SIZE(args) : 0;
  const std::size_t given = static_cast<std::size_t>(n_args);
  if (given > spec.positional.size()) {
    const char* verb = given == 1 ? "was" : "were";
    // For example, f(a, b) called with 3 arguments reads "f() takes 2 positional arguments but 3
    // were given". f(a, b=1) called with 3 takes the "from 1 to 2" wording below.
    if (spec.required == spec.positional.size()) {
      raise_type_error(fn + " takes " + std::to_string(spec.positional.size()) + " positional arguments but " +
                       std::to_string(given) + " " + verb + " given");
    }
    raise_type_error(fn + " takes from " + std::to_string(spec.required) + " to " +
                     std::to_string(spec.positional.size()) + " positional arguments but " + std::to_string(given) +
                     " " + verb + " given");
  }
  for (std::size_t i = 0; i < given; ++i) slots[i] = PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(i));

  if (kwargs) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) raise_type_error("keywords must be strings");
      Py_ssize_t length = 0;
      const char* raw = PyUnicode_AsUTF8AndSize(key, &length);
      if (!raw) throw PythonError{};
      const std::string_view keyword(raw, static_cast<std::size_t>(length));
      std::size_t slot = slots.size();
      // Keyword-only names are searched before positional ones, and each loop stops once a slot is
      // found.
      for (std::size_t k = 0; k < spec.keyword_only.size() && slot == slots.size(); ++k) {
        if (spec.keyword_only[k] == keyword) slot = spec.positional.size() + k;
      }
      for (std::size_t p = 0; p < spec.positional.size() && slot == slots.size(); ++p) {
        if (spec.positional[p] == keyword) slot = p;
      }
      if (slot == slots.size()) {
        raise_type_error(fn + " got an unexpected keyword argument '" + std::string(keyword) + "'");
      }
      // This catches a value given both positionally and by keyword. For example, f(1, a=2) reads
      // "got multiple values for argument 'a'".
      if (slots[slot]) {
        raise_type_error(fn + " got multiple values for argument '" + spec.parameter(slot) + "'");
      }
      slots[slot] = value;
    }
  }

  // When at least required arguments came positionally, every required slot is already filled.
  // Missing keyword-only parameters are never reported here.
  if (given < spec.required) {
    std::vector<std::string> missing;
    for (std::size_t i = 0; i < spec.required; ++i) {
      if (!slots[i]) missing.push_back(spec.positional[i]);
    }
    if (!missing.empty()) {
      raise_type_error(fn + " missing " + std::to_string(missing.size()) + " required positional " +
                       (missing.size() == 1 ? "argument" : "arguments") + ": " + quoted_list(missing));
    }
  }
  return slots;
}

}  // namespace orvane::py
