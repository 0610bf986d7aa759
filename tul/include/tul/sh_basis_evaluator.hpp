#pragma once
// Basis matrices of a named SH basis and the least-squares change of basis
// (with a rotation) between conventions, as the DIPY-facing writers need it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tul/container.hpp"
#include "tul/mrtrix_sh.hpp"
#include "tul/result.hpp"

namespace tul {

// The basis matrix of the named basis ("tournier07", "descoteaux07",
// "descoteaux07_legacy" and their aliases) at `directions`.
Result<ShMatrix> compute_b_matrix(std::span<const Direction> directions, std::uint64_t lmax, std::string_view name,
                                  bool full_basis);

// A 3x3 matrix, row-major.
using Rotation3 = std::array<double, 9>;

// Points of the fitting sphere for C coefficients: max(4C, 600).
std::size_t reorientation_sample_count(std::size_t n_coefficients);

// The C x C matrix M (row-major, C the coefficient count) that maps source
// coefficients c to the least-squares target coefficients M c of
// u -> f(R u), f being the source series. Fitted on a Fibonacci sphere of
// max(4C, 600) points through the Cholesky-factored normal equations.
// Where R only permutes and flips the axes (every entry 0 or ±1) and the
// exact matrix is a signed permutation (R keeps the z axis), M is that
// signed permutation exactly, each fitted entry replaced by its 0 or ±1.
Result<std::vector<double>> sh_reorientation_matrix(std::uint64_t lmax, std::string_view source,
                                                    std::string_view target, bool full_basis, const Rotation3& r);

// Rewrites every complete chunk of `chunk` values of `data` in place as
// M * chunk (sums in double precision); a trailing partial chunk is left as
// it is. Allocates one chunk of scratch.
void apply_sh_matrix_chunked(std::span<const double> m, std::size_t chunk, std::span<float> data);

// The canonical name ("tournier07", "descoteaux07" or
// "descoteaux07_legacy") of the header's SH_BASIS with its SH_LEGACY flag, or
// none for an absent, empty or unknown name. The legacy variant is carried
// only by the flag: "descoteaux07_legacy" itself is not a header basis name.
std::optional<std::string> header_sh_basis_name(const TulHeader& header);
std::optional<std::string> header_sh_basis_name(const TulContainer& container);

// The rotation part of a voxel-to-world matrix (4x4, row-major): each column
// of its upper-left 3x3 block divided by its length (a zero column stays 0),
// every entry rounded to float32 precision.
Rotation3 voxel_rotation(const std::array<double, 16>& voxel_to_rasmm);

// SH coefficient rows converted to a DIPY basis.
struct DipyShCoefficients {
  std::vector<float> rows;  // NB_VOXELS x n_columns, row-major
  std::uint64_t n_columns = 0;
};

// The container's SH array "coefficients" in "descoteaux07" (`current` set)
// or "descoteaux07_legacy", with the grid's rotation taken out. None when
// there is nothing to convert: no such array, an unknown SH_BASIS, a full
// basis without SH_ORDER, or a width that is no symmetric count. Errors are
// those of `sh_reorientation_matrix`.
Result<std::optional<DipyShCoefficients>> sh_coefficients_in_dipy_basis(const TulContainer& container, bool current);

}  // namespace tul
