/*
 * Builds the non-negativity constraints for a SHORE fit. The basis's SH-to-ODF projection is
 * multiplied by the real SH basis sampled on the built-in sphere's hemisphere, which gives one row
 * per direction. That matrix is then handed, together with the design, to the generic ICLS setup.
 */
#include "solver/nonneg.hpp"

#include <memory>
#include <span>
#include <utility>

#include "shore/shore_odf.hpp"
#include "tul/formats/dsistudio_odf8.hpp"
#include "tul/eigen_blocking.hpp"
#include "tul/mrtrix_sh.hpp"

namespace orvane {

Eigen::MatrixXd shore_odf_constraint_matrix(const ShoreBasis& basis, std::uint32_t lmax) {
  const Eigen::MatrixXd projection = shore_odf_sh_matrix(basis, lmax);
  // Even-degree harmonics are antipodally symmetric: the hemisphere, the
  // first half of the vertex table, covers every direction.
  const std::span<const tul::SphereVertex> vertices = tul::builtin_odf8_vertices();
  const std::span<const tul::Direction> hemisphere = vertices.first(vertices.size() / 2);
  const tul::ShMatrix sh = tul::tournier07_basis_matrix(hemisphere, lmax);
  const Eigen::MatrixXd sh_wide = sh.cast<double>();
  tul::fix_eigen_blocking();
  // The result is (hemisphere vertices × K): the per-vertex SH rows times the (SH × K) projection.
  return sh_wide * projection;
}

CoreResult<ShoreIclsSolver> shore_icls_new(Eigen::MatrixXd design, const ShoreBasis& basis, std::uint32_t lmax,
                                           const IclsConfig& config) {
  auto constraints = std::make_shared<const Eigen::MatrixXd>(shore_odf_constraint_matrix(basis, lmax));
  // Read before the pointer is moved into icls_from_design, which leaves `constraints` null.
  const std::size_t directions = static_cast<std::size_t>(constraints->rows());
  auto icls = icls_from_design(std::move(design), std::move(constraints), config);
  if (!icls) return unexpected(std::move(icls.error()));
  return ShoreIclsSolver{std::move(icls).value(), directions, lmax};
}

}  // namespace orvane
