#pragma once
// Quadrature on a set of sample directions: one weight per direction, so that
// the weighted sum of a function's samples approximates its integral over the
// sphere. They weight the samples of FMLS lobe integrals.
//
// The fitted rule integrates every function of an orthonormal SH basis
// exactly, in the least-squares, minimum-norm sense. For a basis of even
// degrees only, directions on one hemisphere stand for the whole sphere and
// an exact rule's weights sum to 4 pi.
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace tul {

// Singular values at or below this (absolute, not relative to the largest)
// are left out of the minimum-norm solution.
inline constexpr double kQuadratureSingularCutoff = 1e-12;

// Weights fitted to the basis B (n_points rows of n_coefficients values,
// row-major; column 0 the constant 1/sqrt(4 pi)) by solving B^T w = sqrt(4 pi) e0
// in the minimum-norm least-squares sense, in double precision.
// None when a count is 0, the basis has not n_points * n_coefficients
// values, or a weight is not finite.
std::optional<std::vector<double>> sphere_quadrature_weights_f64(std::size_t n_points, std::size_t n_coefficients,
                                                                 std::span<const float> basis);

// The same weights rounded to single precision: the form the lobe
// integrals use.
std::optional<std::vector<float>> sphere_quadrature_weights(std::size_t n_points, std::size_t n_coefficients,
                                                            std::span<const float> basis);

// n_points equal weights of 4 pi / n_points (single precision); empty for 0.
std::vector<float> uniform_sphere_weights(std::size_t n_points);

}  // namespace tul
