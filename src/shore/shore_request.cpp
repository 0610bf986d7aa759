/*
 * Checks, before any buffer is built, that a SHORE fit request's sizes can be expressed and
 * allocated. These are the coefficient count from radial_order, the coefficient volume, the design
 * and normal matrices and, for the two path strategies, one voxel's stored weight path. Each size
 * is computed in CheckedSize and tested for addressability on its own, so the error names the
 * first term that cannot be expressed. Only then is their sum tested and passed to
 * ensure_allocatable.
 */
#include "shore/shore_request.hpp"

#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "shore/basis.hpp"
#include "core/sizes.hpp"
#include "solver/icls.hpp"

namespace orvane {

namespace {

CoreError too_large(const std::string& what) { return CoreError::other("shore fit: " + what); }

// The per-voxel weight path of a path strategy, if the strategy has one.
std::optional<std::size_t> path_length(const ShoreRegularization& regularization) {
  // Only an L1 choice whose strategy is PathBic or PathL2Anchored yields a path length; every
  // other regularization returns nullopt and adds nothing.
  const auto* l1 = std::get_if<ShoreRegularization::L1>(&regularization.choice);
  if (!l1) return std::nullopt;
  return std::visit(
      [](const auto& s) -> std::optional<std::size_t> {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, AlphaStrategy::PathBic> || std::is_same_v<S, AlphaStrategy::PathL2Anchored>) {
          return s.path.n;
        } else {
          return std::nullopt;
        }
      },
      l1->strategy.choice);
}

}  // namespace

CoreResult<Ok> check_shore_fit_request(const ShoreFitOptions& options, const std::array<std::size_t, 4>& data_shape) {
  const std::string order = std::to_string(options.radial_order);
  const std::optional<std::size_t> count = shore_coefficient_count(options.radial_order);
  if (!count) {
    return unexpected(too_large("radial_order " + order + " gives more SHORE coefficients than a size can hold"));
  }
  const CheckedSize k = *count;
  const std::string per_voxel = "radial_order " + order + " (" + std::to_string(*count) + " coefficients per voxel)";

  // A (100, 100, 60) grid with K = 50 needs 100·100·60·50·4 = 120,000,000 bytes.
  const CheckedSize volume = CheckedSize(data_shape[0]) * data_shape[1] * data_shape[2] * k * sizeof(float);
  if (!volume.addressable()) {
    return unexpected(too_large(per_voxel + " gives a coefficient volume too large to address"));
  }

  // The design (N × K), and the solvers' K × K normal matrix and its factor.
  const CheckedSize matrices = (CheckedSize(data_shape[3]) * k + k * k * 2) * sizeof(double);
  if (!matrices.addressable()) {
    return unexpected(too_large(per_voxel + " gives solver matrices too large to address"));
  }

  // One voxel's path keeps a fit (K coefficients and its record) per weight.
  CheckedSize path = 0;
  std::string with_path;
  if (const std::optional<std::size_t> n = path_length(options.regularization)) {
    with_path = " and path_n_alphas " + std::to_string(*n);
    path = CheckedSize(*n) * (k * sizeof(double) + sizeof(SolverVoxelFit) + sizeof(double));
    if (!path.addressable()) {
      return unexpected(too_large("path_n_alphas " + std::to_string(*n) + " gives a weight path too large to address"));
    }
  }

  const CheckedSize total = volume + matrices + path;
  // The verb agrees with one subject or two.
  const std::string subject = per_voxel + with_path + (with_path.empty() ? " needs " : " need ");
  if (!total.addressable()) return unexpected(too_large(subject + "more memory than can be addressed"));
  // Being addressable is not enough: ensure_allocatable still tests the summed byte count, and the
  // message quotes it through byte_count_text.
  ensure_allocatable(total.value(), "shore fit: " + subject + byte_count_text(total.value()) +
                                        ", more than can be allocated");
  return Ok{};
}

}  // namespace orvane
