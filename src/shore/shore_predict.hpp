#pragma once
// Diffusion-weighted signals synthesised from a SHORE coefficient volume for
// a new acquisition: one design matrix for the table, one product per voxel.
#include <cstddef>

#include <Eigen/Core>

#include "shore/basis.hpp"
#include "core/array.hpp"
#include "inputs/gradient_table.hpp"

namespace orvane {

// The (Y, Z, N) signals of the voxels at first index x: H · c per voxel,
// rounded to float32. Voxels whose coefficients are all exactly zero (+0 or
// −0) stay 0; NaN and infinities are not zero and propagate.
NdArray<float, 3> predict_voxel_signals(std::size_t x, const NdArray<float, 4>& coefficients,
                                        const Eigen::MatrixXd& design);

// The (X, Y, Z, N) series for `table`, N its volume count. The last axis of
// the coefficients must equal K of the basis (a broken invariant otherwise).
// The first axis is split between the tasks of the current pool.
NdArray<float, 4> synthesize_dwi(const NdArray<float, 4>& coefficients, const ShoreBasis& basis,
                                 const GradientTable& table);

}  // namespace orvane
