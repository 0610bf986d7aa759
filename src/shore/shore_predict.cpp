/*
 * Turns a SHORE coefficient volume into synthetic diffusion signals. synthesize_dwi builds one
 * design matrix from the basis and gradient table. It then hands each x index to
 * predict_voxel_signals on the pool, which multiplies the design by every voxel's coefficients in
 * double precision and returns a (Y, Z, N) slab. Each slab is copied into the x-th block of the
 * (X, Y, Z, N) output, so that output's layout must put x outermost for the copy to land
 * correctly.
 */
#include "shore/shore_predict.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/internal_failure.hpp"
#include "core/parallel.hpp"

namespace orvane {

NdArray<float, 3> predict_voxel_signals(std::size_t x, const NdArray<float, 4>& coefficients,
                                        const Eigen::MatrixXd& design) {
  const std::size_t ny = coefficients.shape(1);
  const std::size_t nz = coefficients.shape(2);
  const std::size_t k_count = coefficients.shape(3);
  const std::size_t volumes = static_cast<std::size_t>(design.rows());
  // K must agree on both sides: each voxel supplies K coefficients, and column k of the design is
  // weighted by coefficient k.
  require(static_cast<std::size_t>(design.cols()) == k_count, "design and coefficients disagree on K");

  NdArray<float, 3> slab({ny, nz, volumes});
  std::vector<double> c(k_count);
  std::vector<double> signal(volumes);
  for (std::size_t y = 0; y < ny; ++y) {
    for (std::size_t z = 0; z < nz; ++z) {
      const float* voxel = coefficients.data() + coefficients.offset(x, y, z, std::size_t{0});
      // A voxel whose coefficients are all zero (−0 counts as zero, NaN does not) skips the
      // product and keeps the slab's initial entries.
      if (std::all_of(voxel, voxel + k_count, [](float v) { return v == 0.0f; })) continue;
      for (std::size_t k = 0; k < k_count; ++k) c[k] = static_cast<double>(voxel[k]);
      // Column by column, the first column starting the sum.
      for (std::size_t j = 0; j < volumes; ++j) signal[j] = design(static_cast<Eigen::Index>(j), 0) * c[0];
      for (std::size_t k = 1; k < k_count; ++k) {
        // Eigen stores a matrix column by column by default, so column k starts k·rows doubles
        // into the data. Adding the columns in order k = 1, 2, … fixes the rounding sequence.
        const double* column = design.data() + static_cast<std::ptrdiff_t>(k) * design.rows();
        for (std::size_t j = 0; j < volumes; ++j) signal[j] = column[j] * c[k] + signal[j];
      }
      float* out = slab.data() + slab.offset(y, z, std::size_t{0});
      for (std::size_t j = 0; j < volumes; ++j) out[j] = static_cast<float>(signal[j]);
    }
  }
  return slab;
}

NdArray<float, 4> synthesize_dwi(const NdArray<float, 4>& coefficients, const ShoreBasis& basis,
                                 const GradientTable& table) {
  require(coefficients.shape(3) == basis.size(), "coefficient channels differ from the basis size");
  const Eigen::MatrixXd design = shore_design_matrix(basis, table);
  const std::size_t nx = coefficients.shape(0);
  const std::size_t ny = coefficients.shape(1);
  const std::size_t nz = coefficients.shape(2);
  const std::size_t volumes = table.size();
  NdArray<float, 4> out({nx, ny, nz, volumes});
  if (out.size() == 0) return out;
  // Each task copies its slab to its own x, so no two tasks write the same
  // memory and the finishing order does not matter.
  const std::size_t slab_size = ny * nz * volumes;
  parallel_for(nx, [&](std::size_t x) {
    const NdArray<float, 3> slab = predict_voxel_signals(x, coefficients, design);
    // Each x takes slab_size floats: with (Y, Z, N) = (4, 5, 3) a slab is 60 floats, and x = 2
    // starts at float 120.
    std::memcpy(out.data() + x * slab_size, slab.data(), slab_size * sizeof(float));
  });
  return out;
}

}  // namespace orvane
