#pragma once
// The orientation distribution of a SHORE coefficient vector, expanded in
// even-degree real spherical harmonics of the tournier07 convention. The ODF
// of the SHORE basis has a closed form per (n, l) block, so the expansion is
// one linear map from the K SHORE coefficients to the SH coefficients.
#include <cstddef>
#include <cstdint>
#include <optional>

#include <Eigen/Core>

#include "shore/basis.hpp"
#include "core/array.hpp"

namespace orvane {

// Number of tournier07 coefficients of degree up to lmax, (lmax+1)(lmax+2)/2;
// a count that does not fit in 32 bits is a broken invariant.
std::uint32_t shore_odf_sh_count(std::uint32_t lmax);

// B, (lmax+1)(lmax+2)/2 rows by K columns: SH coefficients = B · SHORE
// coefficients. Rows are tournier07 indices l(l+1)/2 + m; columns follow the
// basis order. Blocks of degree above lmax, and rows of degree above the
// radial order, stay zero. ζ ≤ 0 gives non-finite entries; nothing is checked.
Eigen::MatrixXd shore_odf_sh_matrix(const ShoreBasis& basis, std::uint32_t lmax);

// output[x, y, z, :] = B · coefficients[x, y, z, :] in double precision,
// rounded to float32, for every voxel whose mask value is true (every voxel
// without a mask). `output` is (X, Y, Z, rows of B) and zero where nothing is
// written. The mask is looked up at the voxel's own indices and must be at
// least as large as the grid along every axis; the grid is split along its
// first axis between the tasks of the current pool.
void project_coefficients(const StridedView<float, 4>& coefficients, const std::optional<StridedView<bool, 3>>& mask,
                          const Eigen::MatrixXd& projection, NdArray<float, 4>& output);

}  // namespace orvane
