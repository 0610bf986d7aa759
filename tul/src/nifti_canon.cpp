/*
 * Turns a voxel-to-world affine into an orientation code and reorients volumes to match it.
 * affine_axis_orientation picks, for each voxel axis k, the world axis code[k].axis it runs along
 * and its direction code[k].sign. check_orientation refuses, as a CanonError, any code that is not
 * a signed permutation of three axes. reorient_volume then builds the canonical shape with
 * orient_shape, the matching affine with reoriented_affine and the voxel order with
 * reorder_voxels. Malformed shapes, buffers or codes that get past those checks are stopped by
 * require.
 */
#include "tul/nifti_canon.hpp"

#include <Eigen/Dense>
#include <Eigen/SVD>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "tul/invariant.hpp"

namespace tul {
namespace {

void require_permutation(const OrientationCode& code) {
  require(is_axis_permutation(code), "orientation " + format_orientation(code) + " is not a permutation of the axes");
}

void require_grid_shape(std::span<const std::size_t> shape) {
  require(shape.size() == 3 || shape.size() == 4, "a volume to reorient has 3 or 4 sizes");
}

Affine multiply(const Affine& a, const Affine& b) {
  Affine product{};
  for (std::size_t r = 0; r < 4; ++r) {
    for (std::size_t c = 0; c < 4; ++c) {
      double sum = 0.0;
      for (std::size_t m = 0; m < 4; ++m) sum += a[r][m] * b[m][c];
      product[r][c] = sum;
    }
  }
  return product;
}

}  // namespace

// Columns (2,0,0), (0,0,-3) and (0,4,0) give unit columns that already form a rotation, so the
// code is ((0,+1), (2,-1), (1,+1)): voxel axis 1 runs against world axis 2, and voxel axis 2 runs
// along world axis 1.
OrientationCode affine_axis_orientation(const Affine& affine) {
  // Unit columns, so that voxel sizes do not weigh in the nearest rotation.
  // The length is kept in single precision, and tiny or undefined lengths
  // count as 1e-12.
  constexpr float kMinLength = 1e-12f;
  Eigen::Matrix3d m;
  for (int c = 0; c < 3; ++c) {
    const double a0 = affine[0][c], a1 = affine[1][c], a2 = affine[2][c];
    float length = static_cast<float>(std::sqrt((a0 * a0 + a1 * a1) + a2 * a2));
    if (!(length >= kMinLength)) length = kMinLength;
    const double nc = static_cast<double>(length);
    for (int r = 0; r < 3; ++r) m(r, c) = affine[r][c] / nc;
  }
  OrientationCode code{};
  if (!m.allFinite()) return code;  // all unassigned: the decomposition would be meaningless

  // The orthogonal matrix nearest to m (U·Vᵀ); directions whose singular
  // value is negligible contribute nothing.
  const Eigen::JacobiSVD<Eigen::Matrix3d> svd(m, Eigen::ComputeFullU | Eigen::ComputeFullV);
  const Eigen::Vector3d s = svd.singularValues();
  const Eigen::Matrix3d& u = svd.matrixU();
  const Eigen::Matrix3d& v = svd.matrixV();
  // Singular values at or below three machine epsilons of the largest are dropped. For a
  // rank-deficient m, rot then keeps fewer than three directions, and one of its columns can be
  // all zero.
  const double tol = s.maxCoeff() * 3.0 * std::numeric_limits<double>::epsilon();
  Eigen::Matrix3d rot = Eigen::Matrix3d::Zero();
  for (int i = 0; i < 3; ++i) {
    if (!(s(i) > tol)) continue;
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) rot(r, c) += u(r, i) * v(c, i);
    }
  }

  // The most decided columns choose first; each world axis is taken once.
  std::array<int, 3> order{0, 1, 2};
  std::array<double, 3> strength{};
  // Strength is the largest squared entry of a column. The sort is stable, so ties keep the column
  // order 0, 1, 2, and a column lying almost on one world axis is served before an oblique one.
  for (int c = 0; c < 3; ++c) strength[c] = rot.col(c).cwiseAbs2().maxCoeff();
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return strength[a] > strength[b]; });
  for (int c : order) {
    int axis = 0;
    for (int r = 1; r < 3; ++r) {
      if (std::abs(rot(r, c)) > std::abs(rot(axis, c))) axis = r;
    }
    code[c].axis = static_cast<std::uint8_t>(axis);
    code[c].sign = rot(axis, c) < 0.0 ? -1 : 1;
    // Clearing the chosen row keeps later columns off this axis. A column that is all zero still
    // lands on axis 0 with sign +1 and can repeat an axis, which check_orientation then refuses.
    rot.row(axis).setZero();
  }
  return code;
}

bool is_axis_permutation(const OrientationCode& code) {
  std::array<bool, 3> taken{};
  for (const AxisOrientation& pair : code) {
    if (pair.axis >= 3 || taken[pair.axis] || (pair.sign != 1 && pair.sign != -1)) return false;
    taken[pair.axis] = true;
  }
  return true;
}

// The identity code prints as ((0, +1), (1, +1), (2, +1)). A flipped axis shows -1, and an axis
// out of range shows ?.
std::string format_orientation(const OrientationCode& code) {
  std::string text = "(";
  for (std::size_t k = 0; k < 3; ++k) {
    if (k) text += ", ";
    text += "(";
    text += code[k].axis < 3 ? std::to_string(code[k].axis) : std::string("?");
    text += ", ";
    text += code[k].sign > 0 ? "+" : "";
    text += std::to_string(code[k].sign);
    text += ")";
  }
  return text + ")";
}

std::optional<CanonError> check_orientation(const OrientationCode& code) {
  if (is_axis_permutation(code)) return std::nullopt;
  return CanonError{"orientation " + format_orientation(code) +
                    " does not send the voxel axes to three distinct world axes (singular or non-finite affine)"};
}

std::size_t checked_element_count(std::span<const std::size_t> shape) {
  std::size_t n = 1;
  for (std::size_t len : shape) {
    // The bound is checked before multiplying, and a zero size skips the division and makes the
    // count 0. With a 64-bit size_t, {2^33, 2^33} fails at the second size, since 2^33 exceeds max
    // / 2^33, about 2^31.
    require(len == 0 || n <= std::numeric_limits<std::size_t>::max() / len, "volume size overflows");
    n *= len;
  }
  return n;
}

std::vector<std::size_t> orient_shape(std::span<const std::size_t> shape, const OrientationCode& code) {
  require_grid_shape(shape);
  require_permutation(code);
  std::vector<std::size_t> oriented(shape.begin(), shape.end());
  // Canonical axis code[k].axis takes input size k, and a fourth size keeps its place: shape {10,
  // 20, 30} with axes (1, 0, 2) becomes {20, 10, 30}.
  for (std::size_t k = 0; k < 3; ++k) oriented[code[k].axis] = shape[k];
  return oriented;
}

Affine orientation_transform(const OrientationCode& code, std::span<const std::size_t> shape) {
  require(shape.size() >= 3, "an orientation transform needs the three grid sizes");
  require_permutation(code);
  Affine permute{};
  Affine flip{};
  // The product maps a canonical index to an input index. permute picks, for input axis k, the
  // index y along canonical axis code[k].axis. flip keeps y for sign +1 and gives -y - 2·centre =
  // n - 1 - y for sign -1, so with n = 10 canonical 0 is input voxel 9.
  for (std::size_t k = 0; k < 3; ++k) {
    permute[k][code[k].axis] = 1.0;
    const double sign = code[k].sign;
    const double centre = -(static_cast<double>(shape[k]) - 1.0) / 2.0;
    flip[k][k] = sign;
    flip[k][3] = sign * centre - centre;
  }
  permute[3][3] = 1.0;
  flip[3][3] = 1.0;
  return multiply(flip, permute);
}

Affine reoriented_affine(const Affine& affine, const OrientationCode& code, std::span<const std::size_t> shape) {
  // Right-multiplying feeds the input index from orientation_transform into the original affine,
  // so each canonical voxel keeps its world position.
  if (code == kIdentityOrientation) return affine;
  return multiply(affine, orientation_transform(code, shape));
}

// Walks the input in its own order (i0, i1, i2) and scatters each voxel to its canonical place.
// source_strides are in bytes and may be negative; the destination is dense C order over the
// oriented shape, with the fourth axis innermost.
void reorder_voxels(const OrientationCode& code, std::span<const std::size_t> shape, std::size_t element_size,
                    const std::byte* source, std::span<const std::ptrdiff_t> source_strides,
                    std::span<std::byte> destination) {
  require_grid_shape(shape);
  require_permutation(code);
  require(source_strides.size() == shape.size(), "one source stride per size");
  const std::size_t per_voxel = shape.size() == 4 ? shape[3] : 1;
  const std::size_t total = checked_element_count(shape);
  require(total <= std::numeric_limits<std::size_t>::max() / std::max<std::size_t>(element_size, 1) &&
              destination.size() == total * element_size,
          "reoriented buffer does not match the volume");
  if (total == 0) return;

  // Element stride of each canonical axis, then the destination step (and
  // start) that one step along each input axis makes.
  const std::vector<std::size_t> oriented = orient_shape(shape, code);
  // Example: shape {4, 5, 6} with one value per voxel and code ((2,+1), (1,+1), (0,-1)) has
  // oriented shape {6, 5, 4} and canonical_stride {20, 4, 1}. That gives step {1, 4, -20} and
  // start 100, so input voxel (0,0,0) lands at element 100 and (0,0,5) at element 0.
  std::array<std::ptrdiff_t, 3> canonical_stride{};
  canonical_stride[2] = static_cast<std::ptrdiff_t>(per_voxel);
  canonical_stride[1] = canonical_stride[2] * static_cast<std::ptrdiff_t>(oriented[2]);
  canonical_stride[0] = canonical_stride[1] * static_cast<std::ptrdiff_t>(oriented[1]);
  std::array<std::ptrdiff_t, 3> step{};
  std::ptrdiff_t start = 0;
  for (std::size_t k = 0; k < 3; ++k) {
    const std::ptrdiff_t stride = canonical_stride[code[k].axis];
    if (code[k].sign > 0) {
      step[k] = stride;
    } else {
      step[k] = -stride;
      start += static_cast<std::ptrdiff_t>(shape[k] - 1) * stride;
    }
  }

  const std::size_t voxel_bytes = per_voxel * element_size;
  const std::ptrdiff_t value_stride = shape.size() == 4 ? source_strides[3] : 0;
  // When a voxel holds one value, or its values lie next to each other in the input, the voxel
  // goes over in one memcpy; otherwise each value is fetched through value_stride.
  const bool values_together = per_voxel == 1 || value_stride == static_cast<std::ptrdiff_t>(element_size);
  std::byte* out = destination.data();
  for (std::size_t i0 = 0; i0 < shape[0]; ++i0) {
    for (std::size_t i1 = 0; i1 < shape[1]; ++i1) {
      const std::byte* src = source + static_cast<std::ptrdiff_t>(i0) * source_strides[0] +
                             static_cast<std::ptrdiff_t>(i1) * source_strides[1];
      std::ptrdiff_t at = start + static_cast<std::ptrdiff_t>(i0) * step[0] + static_cast<std::ptrdiff_t>(i1) * step[1];
      for (std::size_t i2 = 0; i2 < shape[2]; ++i2, src += source_strides[2], at += step[2]) {
        std::byte* dst = out + static_cast<std::size_t>(at) * element_size;
        if (values_together) {
          std::memcpy(dst, src, voxel_bytes);
        } else {
          for (std::size_t c = 0; c < per_voxel; ++c) {
            std::memcpy(dst + c * element_size, src + static_cast<std::ptrdiff_t>(c) * value_stride, element_size);
          }
        }
      }
    }
  }
}

CanonResult<ReorientedVolume> reorient_volume(const OrientationCode& code, std::span<const std::size_t> shape,
                                              const Affine& affine, std::span<const float> values) {
  if (auto refusal = check_orientation(code)) return *refusal;
  require_grid_shape(shape);
  require(values.size() == checked_element_count(shape), "volume values do not match its shape");

  ReorientedVolume result;
  if (code == kIdentityOrientation) {
    result.shape.assign(shape.begin(), shape.end());
    result.affine = affine;
    result.values.assign(values.begin(), values.end());
    return result;
  }
  result.shape = orient_shape(shape, code);
  result.affine = reoriented_affine(affine, code, shape);
  result.values.assign(values.size(), 0.0f);

  // The input is in C order: its byte strides follow from its sizes.
  std::array<std::ptrdiff_t, 4> strides{};
  std::ptrdiff_t stride = sizeof(float);
  for (std::size_t a = shape.size(); a-- > 0;) {
    strides[a] = stride;
    stride *= static_cast<std::ptrdiff_t>(shape[a]);
  }
  reorder_voxels(code, shape, sizeof(float), std::as_bytes(values).data(),
                 std::span<const std::ptrdiff_t>(strides.data(), shape.size()),
                 std::as_writable_bytes(std::span<float>(result.values)));
  return result;
}

}  // namespace tul
