/*
 * Reorients volumes and masks into the canonical axis order given by an OrientationCode, in one of
 * two ways. The first is a new strided view over the caller's memory, which only permutes shape
 * and byte strides and moves the base pointer, so it copies nothing but still borrows the input.
 * The second is an owned C-order copy built by reorder_voxels. Both ways first refuse any code
 * that check_orientation rejects.
 */
#include "tul/canonicalize.hpp"

#include <algorithm>
#include <span>

namespace tul {
namespace {

// Gathers the view's voxels straight into their canonical places: one pass,
// whatever the input layout.
template <class T, std::size_t N>
Result<Volume<T, N>> move_to_canonical(const VolumeView<T, N>& view, const OrientationCode& code) {
  if (auto refusal = check_orientation(code)) return *refusal;
  Volume<T, N> out;
  const std::vector<std::size_t> oriented = orient_shape(view.shape, code);
  std::copy(oriented.begin(), oriented.end(), out.shape.begin());
  // Reorientation only permutes and flips axes, so the element count of the input shape is also
  // that of the oriented shape.
  out.values.resize(checked_element_count(view.shape));
  reorder_voxels(code, view.shape, sizeof(T), view.base, view.byte_strides,
                 std::as_writable_bytes(std::span<T>(out.values)));
  return out;
}

// Canonical axis code[k].axis walks input axis k, backwards for sign -1;
// axes past the third keep their place.
template <class T, std::size_t N>
Result<VolumeView<T, N>> oriented_view(const VolumeView<T, N>& view, const OrientationCode& code) {
  if (auto refusal = check_orientation(code)) return *refusal;
  VolumeView<T, N> out = view;
  std::ptrdiff_t start = 0;
  for (std::size_t k = 0; k < 3; ++k) {
    const std::size_t m = code[k].axis;
    out.shape[m] = view.shape[k];
    if (code[k].sign > 0) {
      out.byte_strides[m] = view.byte_strides[k];
    } else {
      out.byte_strides[m] = -view.byte_strides[k];
      // A flipped axis starts at the input's last index along it, so stepping with the negated
      // stride visits the same bytes in reverse; e.g. shape 4 with stride 16 moves the start by 48
      // bytes.
      if (view.shape[k] > 0) start += static_cast<std::ptrdiff_t>(view.shape[k] - 1) * view.byte_strides[k];
    }
  }
  // With no elements the base stays put, since start may still be non-zero when a flipped axis has
  // length but another axis is zero.
  if (checked_element_count(view.shape) > 0) out.base = view.base + start;
  return out;
}

}  // namespace

Result<VolumeView<float, 4>> canonical_view(const VolumeView<float, 4>& volume, const OrientationCode& code) {
  return oriented_view(volume, code);
}

Result<VolumeView<std::uint8_t, 3>> canonical_view(const VolumeView<std::uint8_t, 3>& mask,
                                                   const OrientationCode& code) {
  return oriented_view(mask, code);
}

Result<CanonicalCoefficients> canonicalize_coefficients(const VolumeView<float, 4>& volume, const Affine& affine,
                                                        const OrientationCode& code) {
  auto moved = move_to_canonical(volume, code);
  if (!moved) return moved.error();
  // The affine is reoriented with the input shape, not the oriented one, alongside the moved
  // coefficients.
  return CanonicalCoefficients{std::move(moved).value(), reoriented_affine(affine, code, volume.shape)};
}

Result<Volume<float, 3>> canonicalize_volume3(const VolumeView<float, 3>& volume, const Affine& /*affine*/,
                                              const OrientationCode& code) {
  return move_to_canonical(volume, code);
}

Result<Volume<std::uint8_t, 3>> canonicalize_mask(const VolumeView<std::uint8_t, 3>& mask,
                                                  const OrientationCode& code) {
  return move_to_canonical(mask, code);
}

}  // namespace tul
