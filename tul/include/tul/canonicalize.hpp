#pragma once
// Bringing the system's volumes onto the canonical RAS+ grid. All inputs of
// one call site are moved with the same code, computed once from the affine
// with `affine_axis_orientation`; the coefficient volume also yields the
// canonical affine that the container header records. A code that is not a
// permutation is refused (`InvalidArgument`) before the input is read; the
// caller puts the message behind its own context.
#include <cstdint>

#include "tul/array.hpp"
#include "tul/nifti_canon.hpp"

namespace tul {

struct CanonicalCoefficients {
  NdArray<float, 4> volume;
  Affine affine;
};

// A (X, Y, Z, C) volume of any memory layout; the C values of a voxel keep
// their order.
Result<CanonicalCoefficients> canonicalize_coefficients(const StridedView<float, 4>& volume, const Affine& affine,
                                                        const OrientationCode& code);

// A (X, Y, Z) volume of any memory layout. The canonical affine is not
// returned: the caller takes it from its coefficient volume.
Result<NdArray<float, 3>> canonicalize_volume3(const StridedView<float, 3>& volume, const Affine& affine,
                                              const OrientationCode& code);

// A mask of one-byte values (NumPy booleans are passed as their bytes); the
// bytes are moved, never changed.
Result<NdArray<std::uint8_t, 3>> canonicalize_mask(const StridedView<std::uint8_t, 3>& mask,
                                                  const OrientationCode& code);

// The same memory seen on the canonical grid: the voxel axes permuted and
// reversed by the view's base and strides alone, nothing read or copied. The
// C values of a voxel (the fourth axis) keep their order.
Result<StridedView<float, 4>> canonical_view(const StridedView<float, 4>& volume, const OrientationCode& code);
Result<StridedView<std::uint8_t, 3>> canonical_view(const StridedView<std::uint8_t, 3>& mask,
                                                   const OrientationCode& code);

}  // namespace tul
