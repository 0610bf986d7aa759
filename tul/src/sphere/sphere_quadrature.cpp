#include "tul/sphere_quadrature.hpp"

#include <cmath>
#include <limits>

#include <Eigen/Core>
#include <Eigen/SVD>
#include "tul/eigen_blocking.hpp"

namespace tul {
namespace {

// sqrt(4 pi): the integral over the sphere of the degree-0 basis function.
constexpr double kSqrtFourPi = 3.5449077018110318;
// 4 pi rounded to single precision.
constexpr float kFourPiF = 12.566371f;

}  // namespace

std::optional<std::vector<double>> sphere_quadrature_weights_f64(std::size_t n_points, std::size_t n_coefficients,
                                                                 std::span<const float> basis) {
  if (n_points == 0 || n_coefficients == 0) return std::nullopt;
  if (n_points > std::numeric_limits<std::size_t>::max() / n_coefficients) return std::nullopt;
  if (basis.size() != n_points * n_coefficients) return std::nullopt;
  if (n_points > static_cast<std::size_t>(std::numeric_limits<Eigen::Index>::max()) ||
      n_coefficients > static_cast<std::size_t>(std::numeric_limits<Eigen::Index>::max())) {
    return std::nullopt;
  }
  const auto rows = static_cast<Eigen::Index>(n_coefficients);
  const auto cols = static_cast<Eigen::Index>(n_points);

  // M = B^T: one row per basis function, one column per direction.
  Eigen::MatrixXd m(rows, cols);
  for (Eigen::Index i = 0; i < cols; ++i) {
    for (Eigen::Index j = 0; j < rows; ++j) {
      m(j, i) = static_cast<double>(basis[static_cast<std::size_t>(i) * n_coefficients + static_cast<std::size_t>(j)]);
    }
  }

  // The pseudo-inverse is formed from the decomposition here rather than by
  // the library's solver, whose rank cutoff is relative to the largest
  // singular value: the rule wants every singular value above an absolute
  // floor.
  fix_eigen_blocking();
  const Eigen::BDCSVD<Eigen::MatrixXd> svd(m, Eigen::ComputeThinU | Eigen::ComputeThinV);
  // A basis holding NaN or infinity has no decomposition: no weights.
  if (svd.info() != Eigen::Success) return std::nullopt;
  const Eigen::VectorXd& sigma = svd.singularValues();
  // U^T b with b = sqrt(4 pi) e0 is sqrt(4 pi) times the first row of U.
  Eigen::VectorXd coordinates = kSqrtFourPi * svd.matrixU().row(0).transpose();
  for (Eigen::Index k = 0; k < sigma.size(); ++k) {
    coordinates(k) = sigma(k) > kQuadratureSingularCutoff ? coordinates(k) / sigma(k) : 0.0;
  }
  const Eigen::VectorXd w = svd.matrixV() * coordinates;

  std::vector<double> weights(n_points);
  for (std::size_t i = 0; i < n_points; ++i) {
    weights[i] = w(static_cast<Eigen::Index>(i));
    if (!std::isfinite(static_cast<float>(weights[i]))) return std::nullopt;
  }
  return weights;
}

std::optional<std::vector<float>> sphere_quadrature_weights(std::size_t n_points, std::size_t n_coefficients,
                                                            std::span<const float> basis) {
  const std::optional<std::vector<double>> exact = sphere_quadrature_weights_f64(n_points, n_coefficients, basis);
  if (!exact) return std::nullopt;
  std::vector<float> weights(exact->size());
  for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = static_cast<float>((*exact)[i]);
  return weights;
}

std::vector<float> uniform_sphere_weights(std::size_t n_points) {
  const float w = kFourPiF / static_cast<float>(n_points == 0 ? 1 : n_points);
  return std::vector<float>(n_points, w);
}

}  // namespace tul
