/*
 * Moves strided volumes and masks into canonical axis order, either as a copy or as a view.
 * move_to_canonical checks the code, sizes the output with orient_shape and lets reorder_voxels
 * gather the voxels into a new NdArray. oriented_view copies nothing: it returns a view over the
 * same bytes with permuted sizes, signed strides and a moved base. canonicalize_coefficients also
 * pairs the copy with reoriented_affine, computed from the input shape.
 */
#include "tul/canonicalize.hpp"

#include <algorithm>
#include <array>
#include <span>

namespace tul {
namespace {

// Gathers the view's voxels straight into their canonical places: one pass,
// whatever the input layout.
template <class T, std::size_t N>
Result<NdArray<T, N>> move_to_canonical(const StridedView<T, N>& view, const OrientationCode& code) {
  if (auto refusal = check_orientation(code)) return *refusal;
  const std::vector<std::size_t> oriented = orient_shape(view.shape(), code);
  // Called only for its check: a shape whose element count overflows stops here, before the array
  // is allocated.
  checked_element_count(view.shape());
  Shape<N> shape{};
  std::copy(oriented.begin(), oriented.end(), shape.begin());
  NdArray<T, N> out(shape);
  reorder_voxels(code, view.shape(), sizeof(T), view.base(), view.strides(),
                 std::as_writable_bytes(out.flat()));
  return out;
}

// Canonical axis code[k].axis walks input axis k, backwards for sign -1;
// axes past the third keep their place.
template <class T, std::size_t N>
Result<StridedView<T, N>> oriented_view(const StridedView<T, N>& view, const OrientationCode& code) {
  if (auto refusal = check_orientation(code)) return *refusal;
  Shape<N> shape = view.shape();
  std::array<std::ptrdiff_t, N> strides = view.strides();
  std::ptrdiff_t start = 0;
  for (std::size_t k = 0; k < 3; ++k) {
    const std::size_t m = code[k].axis;
    shape[m] = view.shape(k);
    if (code[k].sign > 0) {
      strides[m] = view.stride(k);
    } else {
      strides[m] = -view.stride(k);
      // Strides and base are in bytes. Float sizes {4, 5, 6}, strides {120, 24, 4} and code
      // ((0,-1), (1,+1), (2,+1)) give strides {-120, 24, 4} and move the base by 360 bytes, to
      // input voxel (3, 0, 0). A size of 0 adds nothing, and an empty view keeps its base.
      if (view.shape(k) > 0) start += static_cast<std::ptrdiff_t>(view.shape(k) - 1) * view.stride(k);
    }
  }
  const std::byte* base = view.base();
  if (checked_element_count(view.shape()) > 0) base += start;
  return StridedView<T, N>(base, shape, strides);
}

}  // namespace

Result<StridedView<float, 4>> canonical_view(const StridedView<float, 4>& volume, const OrientationCode& code) {
  return oriented_view(volume, code);
}

Result<StridedView<std::uint8_t, 3>> canonical_view(const StridedView<std::uint8_t, 3>& mask,
                                                   const OrientationCode& code) {
  return oriented_view(mask, code);
}

Result<CanonicalCoefficients> canonicalize_coefficients(const StridedView<float, 4>& volume, const Affine& affine,
                                                        const OrientationCode& code) {
  auto moved = move_to_canonical(volume, code);
  if (!moved) return moved.error();
  return CanonicalCoefficients{std::move(moved).value(), reoriented_affine(affine, code, volume.shape())};
}

Result<NdArray<float, 3>> canonicalize_volume3(const StridedView<float, 3>& volume, const Affine& /*affine*/,
                                              const OrientationCode& code) {
  return move_to_canonical(volume, code);
}

Result<NdArray<std::uint8_t, 3>> canonicalize_mask(const StridedView<std::uint8_t, 3>& mask,
                                                  const OrientationCode& code) {
  return move_to_canonical(mask, code);
}

}  // namespace tul
