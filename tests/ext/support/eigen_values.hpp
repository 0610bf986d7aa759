/*
 * Each helper copies element by element through indexing, so a view of any stride layout is
 * accepted and every result owns its memory. matrix_of and vector_of read views into Eigen or
 * std::vector; the two to_numpy helpers fill an owned C-order NdArray and hand it to to_numpy.
 */
#pragma once
// Double-precision matrices and vectors between numpy and Eigen, for the
// test-only modules of the solvers and bases.
#include <vector>

#include <Eigen/Dense>

#include "core/array.hpp"
#include "frame/arrays.hpp"

namespace orvane::py {

inline Eigen::MatrixXd matrix_of(const StridedView<double, 2>& v) {
  Eigen::MatrixXd m(static_cast<Eigen::Index>(v.shape(0)), static_cast<Eigen::Index>(v.shape(1)));
  for (std::size_t i = 0; i < v.shape(0); ++i)
    for (std::size_t j = 0; j < v.shape(1); ++j) m(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = v(i, j);
  return m;
}

inline std::vector<double> vector_of(const StridedView<double, 1>& v) {
  std::vector<double> out(v.shape(0));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = v(i);
  return out;
}

inline Ref matrix_to_numpy(const Eigen::MatrixXd& m) {
  // Writing through out(i, j) turns Eigen's default column-major storage into the NdArray's C
  // order: in a 2x3 matrix, m(1, 0) lands at flat offset 1*3 + 0 = 3.
  NdArray<double, 2> out({static_cast<std::size_t>(m.rows()), static_cast<std::size_t>(m.cols())});
  for (Eigen::Index i = 0; i < m.rows(); ++i)
    for (Eigen::Index j = 0; j < m.cols(); ++j)
      out(static_cast<std::size_t>(i), static_cast<std::size_t>(j)) = m(i, j);
  return to_numpy(std::move(out));
}

inline Ref vector_to_numpy(const std::vector<double>& v) {
  NdArray<double, 1> out({v.size()});
  for (std::size_t i = 0; i < v.size(); ++i) out(i) = v[i];
  return to_numpy(std::move(out));
}

}  // namespace orvane::py
