#pragma once
// Binding of a call's positional and keyword arguments to the parameters of
// a function, with the interpreter's texts for binding failures.
#include <cstddef>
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

  // "name(a, b=1, *, c=None)" -> its parameters.
  static FunctionSpec from_text_signature(std::string_view signature);
  std::size_t parameter_count() const { return positional.size() + keyword_only.size(); }
  const std::string& parameter(std::size_t i) const {
    return i < positional.size() ? positional[i] : keyword_only[i - positional.size()];
  }
};

// One argument slot per parameter, in parameter order (positionals first);
// borrowed references, null for an empty slot. The call's argument tuple and
// keyword dict keep them alive for the call.
std::vector<PyObject*> bind_arguments(const FunctionSpec& spec, PyObject* args, PyObject* kwargs);

}  // namespace orvane::py
