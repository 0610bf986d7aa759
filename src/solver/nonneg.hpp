#pragma once
// Least-squares SHORE coefficients whose ODF is nowhere negative: the ODF
// amplitude at each direction of the built-in hemisphere is a linear
// function of the SHORE coefficients (SH basis row times the ODF projection),
// and requiring it to be ≥ 0 gives the constraints of one `Icls` solver.
#include <cstddef>
#include <cstdint>

#include <Eigen/Core>

#include "shore/basis.hpp"
#include "core/core_error.hpp"
#include "solver/icls.hpp"

namespace orvane {

struct ShoreIclsSolver {
  Icls icls;                          // design H, constraints A, no ridge
  std::size_t n_constraint_dirs = 0;  // hemisphere vertices, 321
  std::uint32_t lmax = 0;             // SH degree of the ODF expansion
};

// A (hemisphere vertices × K): row i maps SHORE coefficients to the ODF
// amplitude at vertex i of the built-in sphere's hemisphere.
Eigen::MatrixXd shore_odf_constraint_matrix(const ShoreBasis& basis, std::uint32_t lmax);

// Takes over the design H (volumes × K). Fails (kind `Other`) when
// HᵀH + epsilon·I is not positive definite. Per voxel, solve with
// `icls_solve_with_residual` on `icls` and a workspace for K coefficients
// and `n_constraint_dirs` constraints.
CoreResult<ShoreIclsSolver> shore_icls_new(Eigen::MatrixXd design, const ShoreBasis& basis, std::uint32_t lmax,
                                           const IclsConfig& config);

}  // namespace orvane
