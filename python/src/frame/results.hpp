#pragma once
// Building Python results: JSON records to objects, dict setters, and the
// release of the interpreter lock around a computation.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/parallel.hpp"
#include "frame/errors.hpp"
#include "frame/ref.hpp"

namespace orvane::py {

// null -> None, bools, integers (unsigned ones from 2^63 on as float),
// floats (non-finite as None), strings, lists, dicts in key order.
Ref json_to_py(const nlohmann::json& value);

void set_item(PyObject* dict, const char* key, PyObject* value);
inline void set_item(PyObject* dict, const char* key, const Ref& value) { set_item(dict, key, value.get()); }

Ref new_dict();
Ref new_str(const std::string& text);
Ref new_float(double value);
Ref new_int(std::int64_t value);
Ref new_uint(std::uint64_t value);
Ref new_str_list(const std::vector<std::string>& texts);

// Releases the interpreter lock for the duration of a scope.
class ReleasedLock {
 public:
  ReleasedLock() : state_(PyEval_SaveThread()) {}
  ~ReleasedLock() { PyEval_RestoreThread(state_); }
  ReleasedLock(const ReleasedLock&) = delete;
  ReleasedLock& operator=(const ReleasedLock&) = delete;

 private:
  PyThreadState* state_;
};

// Runs a computation with the lock released, on the process-wide pool or a
// per-call pool of `n_threads` workers; a pool that cannot be built is the
// ValueError of its error text. No Python object may be touched inside.
template <class F>
auto compute(std::optional<std::size_t> n_threads, F&& work) -> std::invoke_result_t<F&> {
  auto outcome = [&] {
    ReleasedLock released;
    return run_with_threads(n_threads, work);
  }();
  if (auto* error = std::get_if<PoolError>(&outcome)) value_error_from_pool_error(*error);
  return std::move(std::get<0>(outcome));
}

}  // namespace orvane::py
