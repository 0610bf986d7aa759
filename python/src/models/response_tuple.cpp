#include "models/response_tuple.hpp"

#include "frame/arrays.hpp"
#include "frame/results.hpp"

namespace orvane::py {

Ref response_to_tuple(const ResponseFunction& response) {
  auto [array, lmax] = response_rows_to_array(response);
  Ref coeffs = to_numpy(std::move(array));
  Ref degree = new_uint(lmax);
  Ref tuple(check(PyTuple_New(2)));
  PyTuple_SET_ITEM(tuple.get(), 0, coeffs.release());
  PyTuple_SET_ITEM(tuple.get(), 1, degree.release());
  return tuple;
}

}  // namespace orvane::py
