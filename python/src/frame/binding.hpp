#pragma once
// Binding of a call's positional and keyword arguments to the parameters of
// a function, with the interpreter's texts for binding failures.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/numpy_api.hpp"

namespace orvane::py {

// The parameters of one function, read from its text signature.
struct FunctionSpec {
  std::string name;
  std::vector<std::string> positional;    // may also be given by keyword
  std::size_t required = 0;               // leading positionals without a default
  std::vector<std::string> keyword_only;  // never required
  // The default's text per parameter in parameter order ("1", "None",
  // "\"l1\"", "True", ...); empty for a required parameter.
  std::vector<std::optional<std::string>> defaults;

  // "name(a, b=1, *, c=None)" -> its parameters. A default the signature
  // shows as `...` takes its value from `shown_as_ellipsis`, a comma-separated
  // "name=value" list in the same notation; one read without it is a broken
  // invariant.
  static FunctionSpec from_text_signature(std::string_view signature, std::string_view shown_as_ellipsis = {});
  std::size_t parameter_count() const { return positional.size() + keyword_only.size(); }
  const std::string& parameter(std::size_t i) const {
    return i < positional.size() ? positional[i] : keyword_only[i - positional.size()];
  }
  // The default's text of a parameter; null when it is required.
  const std::string* default_text(std::string_view name) const;
};

// One argument slot per parameter, in parameter order (positionals first);
// borrowed references, null for an empty slot. The call's argument tuple and
// keyword dict keep them alive for the call.
std::vector<PyObject*> bind_arguments(const FunctionSpec& spec, PyObject* args, PyObject* kwargs);

}  // namespace orvane::py
