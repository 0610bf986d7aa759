#include "dti/tensor_design_check.hpp"

#include <algorithm>
#include <vector>

#include <Eigen/Core>
#include <Eigen/SVD>

#include "core/format.hpp"
#include "core/internal_failure.hpp"
#include "dti/design_matrix.hpp"
#include "tul/eigen_blocking.hpp"

namespace orvane {

double tensor_design_ratio(std::span<const double> bvals, std::span<const Vec3> bvecs) {
  require(bvals.size() == bvecs.size(), "tensor design ratio: bvals and bvecs differ in length");
  const std::size_t n = bvals.size();
  if (n < kTensorColumns) return 0.0;
  const double largest = *std::max_element(bvals.begin(), bvals.end());
  if (!(largest > 0.0)) return 0.0;
  // The fits' own design on b in units of the largest; its sign convention
  // leaves the singular values as they are.
  std::vector<double> scaled(bvals.begin(), bvals.end());
  for (double& b : scaled) b /= largest;
  const DesignMatrix design = dti_design_matrix(scaled, bvecs);
  const Eigen::Map<const Eigen::MatrixXd> columns(design.column(0), static_cast<Eigen::Index>(n),
                                                  static_cast<Eigen::Index>(kTensorColumns));
  // The tall matrix is reduced by a pivoted QR first, so the singular values
  // keep their accuracy however many volumes there are.
  tul::fix_eigen_blocking();
  const Eigen::JacobiSVD<Eigen::MatrixXd> svd(columns);
  const Eigen::VectorXd& values = svd.singularValues();  // largest first
  return values(values.size() - 1) / values(0);
}

std::optional<std::string> undetermined_tensor_refusal(const GradientTable& table) {
  const double ratio = tensor_design_ratio(table.bvals, table.bvecs);
  // A NaN ratio (a table that was not settled) determines nothing either.
  if (ratio >= kMinTensorDesignRatio) return std::nullopt;
  std::size_t weighted = 0;
  for (std::size_t i = 0; i < table.size(); ++i) weighted += table.is_b0(i) ? 0 : 1;
  return format_message(
      "the gradient table cannot determine a diffusion tensor: the smallest singular value of its tensor design "
      "(b·|g|² in units of the largest b-value) is {} of the largest, below {}. The tensor's 7 unknowns need a b=0 "
      "volume or a second b-value, and at least 6 diffusion directions on distinct axes (none repeated or "
      "opposite) that lie neither in one plane nor on one cone; this table has {} volumes, {} of them "
      "diffusion-weighted (b > {})",
      {format_message_number(ratio), format_message_number(kMinTensorDesignRatio), std::to_string(table.size()),
       std::to_string(weighted), format_message_number(table.b0_threshold)});
}

}  // namespace orvane
