#include "dti/tensor_design_check.hpp"

#include <algorithm>

#include <Eigen/Core>
#include <Eigen/SVD>

#include "core/format.hpp"
#include "core/internal_failure.hpp"
#include "dti/design_matrix.hpp"

namespace orvane {

double tensor_design_ratio(std::span<const double> bvals, std::span<const Vec3> bvecs) {
  require(bvals.size() == bvecs.size(), "tensor design ratio: bvals and bvecs differ in length");
  const std::size_t n = bvals.size();
  if (n < kTensorColumns) return 0.0;
  const double largest = *std::max_element(bvals.begin(), bvals.end());
  if (!(largest > 0.0)) return 0.0;
  Eigen::MatrixXd design(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(kTensorColumns));
  for (std::size_t i = 0; i < n; ++i) {
    const auto r = static_cast<Eigen::Index>(i);
    const double b = bvals[i] / largest;
    const double gx = bvecs[i][0], gy = bvecs[i][1], gz = bvecs[i][2];
    design(r, 0) = 1.0;
    design(r, 1) = b * (gx * gx);
    design(r, 2) = b * (gy * gy);
    design(r, 3) = b * (gz * gz);
    design(r, 4) = 2.0 * b * gx * gy;
    design(r, 5) = 2.0 * b * gx * gz;
    design(r, 6) = 2.0 * b * gy * gz;
  }
  // The tall matrix is reduced by a pivoted QR first, so the singular values
  // keep their accuracy however many volumes there are.
  const Eigen::JacobiSVD<Eigen::MatrixXd> svd(design);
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
