#pragma once
// The check that follows every Cholesky factorisation of a normal matrix:
// the library stops at a pivot that is not positive, but passes a NaN pivot
// through as success, so a matrix that is not positive definite can look
// factored.
#include <cmath>

#include <Eigen/Cholesky>
#include <Eigen/Core>

namespace orvane {

// Whether every pivot (diagonal entry) of a lower Cholesky factor is a
// positive number, and with `finite` a finite one (an infinite pivot comes
// from an infinite entry of the matrix); a NaN pivot fails.
template <typename Factor>
bool positive_pivots(const Eigen::MatrixBase<Factor>& factor, bool finite = false) {
  for (Eigen::Index d = 0; d < factor.rows(); ++d) {
    const double pivot = factor(d, d);
    if (!(pivot > 0.0) || (finite && !std::isfinite(pivot))) return false;
  }
  return true;
}

// Whether `llt` factored its matrix: the library's success, and every pivot
// as positive_pivots() asks.
template <typename Matrix>
bool factored(const Eigen::LLT<Matrix>& llt, bool finite = false) {
  return llt.info() == Eigen::Success && positive_pivots(llt.matrixLLT(), finite);
}

}  // namespace orvane
