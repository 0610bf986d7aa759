/*
 * Derives an orientation code from a voxel-to-world affine and reorients voxel data and affines to
 * match it. check_orientation turns a code that is not a signed permutation into an
 * invalid-argument TulError. The other entry points treat such a code, or a wrong shape or buffer,
 * as a failed requirement. reorient_volume chains orient_shape, reoriented_affine and
 * reorder_voxels. reorder_voxels fills a VoxelWalk with the canonical sizes and input steps, then
 * runs it with a copy routine chosen for the voxel size and layout.
 */
#include "tul/nifti_canon.hpp"

#include <Eigen/Dense>
#include <Eigen/SVD>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "tul/internal_failure.hpp"

namespace tul {
namespace {

void require_permutation(const OrientationCode& code) {
  // A bad code ends in fail here. reorient_volume, move_to_canonical and oriented_view run
  // check_orientation before reaching this, so for them it arrives as a returned refusal.
  if (!is_axis_permutation(code)) fail("orientation " + format_orientation(code) + " is not a permutation of the axes");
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

// The canonical grid in C order, each voxel fetched from its input place.
// The destination is written in order; the walk goes in square tiles of the
// innermost canonical axis and the one whose input stride is shortest, so
// that transposing reads stay within a few cache lines.
struct VoxelWalk {
  std::array<std::size_t, 3> sizes{};            // canonical grid
  std::array<std::ptrdiff_t, 3> source_steps{};  // input bytes per canonical step
  const std::byte* source = nullptr;             // input address of canonical voxel 0
  std::byte* destination = nullptr;
  std::size_t element_size = 0;
  std::size_t per_voxel = 0;
  std::ptrdiff_t value_stride = 0;  // input bytes between the values of one voxel

  // Visits every canonical voxel once, calling copy_voxel with its destination address, its input
  // address and the walk. The outer loop runs over whichever of canonical axes 0 and 1 has the
  // longer input step (axis 0 on a tie). The other axis is tiled by 32 together with axis 2, and
  // each tile row advances along axis 2 in both buffers.
  template <class CopyVoxel>
  void run(CopyVoxel copy_voxel) const {
    constexpr std::size_t kTile = 32;
    const std::size_t voxel_bytes = per_voxel * element_size;
    // A C-order float input of sizes {4, 5, 6} whose axis 2 becomes canonical axis 0 has
    // source_steps[0] = ±4 and source_steps[1] = 24, so axis 0 is tiled and axis 1 is outer.
    const std::size_t tiled = std::abs(source_steps[0]) < std::abs(source_steps[1]) ? 0 : 1;
    const std::size_t outer = 1 - tiled;
    std::array<std::size_t, 3> dst_stride{};  // destination bytes per canonical step
    dst_stride[2] = voxel_bytes;
    dst_stride[1] = dst_stride[2] * sizes[2];
    // These are the C-order byte strides of the canonical grid: sizes {6, 5, 4} with 4-byte voxels
    // give {80, 16, 4}.
    dst_stride[0] = dst_stride[1] * sizes[1];
    for (std::size_t o = 0; o < sizes[outer]; ++o) {
      const std::byte* src_o = source + static_cast<std::ptrdiff_t>(o) * source_steps[outer];
      std::byte* dst_o = destination + o * dst_stride[outer];
      for (std::size_t t0 = 0; t0 < sizes[tiled]; t0 += kTile) {
        const std::size_t t1 = std::min(sizes[tiled], t0 + kTile);
        for (std::size_t i0 = 0; i0 < sizes[2]; i0 += kTile) {
          const std::size_t i1 = std::min(sizes[2], i0 + kTile);
          for (std::size_t t = t0; t < t1; ++t) {
            const std::byte* src = src_o + static_cast<std::ptrdiff_t>(t) * source_steps[tiled] +
                                   static_cast<std::ptrdiff_t>(i0) * source_steps[2];
            std::byte* dst = dst_o + t * dst_stride[tiled] + i0 * voxel_bytes;
            for (std::size_t i = i0; i < i1; ++i, src += source_steps[2], dst += voxel_bytes) {
              copy_voxel(dst, src, *this);
            }
          }
        }
      }
    }
  }
};

}  // namespace

// Columns (2,0,0), (0,0,-3) and (0,4,0) yield ((0,+1), (2,-1), (1,+1)): voxel axis 1 runs against
// world axis 2.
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
  // Singular values at or below three epsilons of the largest are dropped. For a rank-deficient m,
  // rot keeps fewer directions and may have an all-zero column.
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
  // Each column's strength is its largest squared entry. Because the sort is stable, ties keep the
  // order 0, 1, 2, and a column close to one world axis claims it before an oblique one.
  for (int c = 0; c < 3; ++c) strength[c] = rot.col(c).cwiseAbs2().maxCoeff();
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return strength[a] > strength[b]; });
  for (int c : order) {
    int axis = 0;
    for (int r = 1; r < 3; ++r) {
      if (std::abs(rot(r, c)) > std::abs(rot(axis, c))) axis = r;
    }
    code[c].axis = static_cast<std::uint8_t>(axis);
    code[c].sign = rot(axis, c) < 0.0 ? -1 : 1;
    // Zeroing the row stops later columns from taking this axis. An all-zero column still gets
    // axis 0 and sign +1 and may repeat an axis, which check_orientation refuses.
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

// The identity prints as ((0, +1), (1, +1), (2, +1)); an out-of-range axis prints as ?.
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

std::optional<TulError> check_orientation(const OrientationCode& code) {
  if (is_axis_permutation(code)) return std::nullopt;
  return TulError::invalid_argument(
      "orientation " + format_orientation(code) +
      " does not send the voxel axes to three distinct world axes (singular or non-finite affine)");
}

std::size_t checked_element_count(std::span<const std::size_t> shape) {
  std::size_t n = 1;
  for (std::size_t len : shape) {
    // Checked before multiplying. A zero size skips the division and yields 0, and later sizes
    // then pass trivially.
    require(len == 0 || n <= std::numeric_limits<std::size_t>::max() / len, "volume size overflows");
    n *= len;
  }
  return n;
}

std::vector<std::size_t> orient_shape(std::span<const std::size_t> shape, const OrientationCode& code) {
  require_grid_shape(shape);
  require_permutation(code);
  std::vector<std::size_t> oriented(shape.begin(), shape.end());
  for (std::size_t k = 0; k < 3; ++k) oriented[code[k].axis] = shape[k];
  return oriented;
}

Affine orientation_transform(const OrientationCode& code, std::span<const std::size_t> shape) {
  require(shape.size() >= 3, "an orientation transform needs the three grid sizes");
  require_permutation(code);
  Affine permute{};
  Affine flip{};
  for (std::size_t k = 0; k < 3; ++k) {
    // permute sends canonical index code[k].axis to input axis k. flip leaves sign +1 unchanged
    // and maps y to n - 1 - y for sign -1, because -y - 2·centre = n - 1 - y; with n = 10,
    // canonical 0 becomes input 9.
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
  // Right-multiplying applies the original affine to the input index, so every canonical voxel
  // keeps its world position.
  if (code == kIdentityOrientation) return affine;
  return multiply(affine, orientation_transform(code, shape));
}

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
  // Some size is 0 here, so returning early keeps shape[k] - 1 below from wrapping.
  if (total == 0) return;

  // Walk the canonical grid in its own order and fetch each voxel from the
  // input: canonical axis axisₖ steps through input axis k, backwards for
  // sign -1.
  VoxelWalk walk;
  std::ptrdiff_t start = 0;
  for (std::size_t k = 0; k < 3; ++k) {
    const std::size_t m = code[k].axis;
    walk.sizes[m] = shape[k];
    if (code[k].sign > 0) {
      walk.source_steps[m] = source_strides[k];
    } else {
      walk.source_steps[m] = -source_strides[k];
      // Sizes {4, 5, 6} in C order, float strides {120, 24, 4} and code ((0,-1), (1,+1), (2,+1))
      // give source_steps {-120, 24, 4} and start 360, so canonical voxel 0 is read from input
      // voxel (3, 0, 0).
      start += static_cast<std::ptrdiff_t>(shape[k] - 1) * source_strides[k];
    }
  }
  walk.source = source + start;
  walk.destination = destination.data();
  walk.element_size = element_size;
  walk.per_voxel = per_voxel;
  // For three axes, value_stride equals element_size, so the single value counts as lying
  // together.
  walk.value_stride = shape.size() == 4 ? source_strides[3] : static_cast<std::ptrdiff_t>(element_size);

  const bool values_together = per_voxel == 1 || walk.value_stride == static_cast<std::ptrdiff_t>(element_size);
  const std::size_t voxel_bytes = per_voxel * element_size;
  // The 4-byte and 1-byte cases give each copy a size fixed at compile time. Other contiguous
  // voxels use one memcpy of voxel_bytes, and scattered values are copied one at a time.
  if (values_together && voxel_bytes == 4) {
    walk.run([](std::byte* d, const std::byte* s, const VoxelWalk&) { std::memcpy(d, s, 4); });
  } else if (values_together && voxel_bytes == 1) {
    walk.run([](std::byte* d, const std::byte* s, const VoxelWalk&) { *d = *s; });
  } else if (values_together) {
    walk.run([voxel_bytes](std::byte* d, const std::byte* s, const VoxelWalk&) { std::memcpy(d, s, voxel_bytes); });
  } else {
    walk.run([](std::byte* d, const std::byte* s, const VoxelWalk& w) {
      for (std::size_t c = 0; c < w.per_voxel; ++c) {
        std::memcpy(d + c * w.element_size, s + static_cast<std::ptrdiff_t>(c) * w.value_stride, w.element_size);
      }
    });
  }
}

Result<ReorientedVolume> reorient_volume(const OrientationCode& code, std::span<const std::size_t> shape,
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
