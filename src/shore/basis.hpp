#pragma once
// The SHORE basis: Laguerre–Gaussian radial functions times real spherical
// harmonics of the q-space direction. The index order of `ShoreBasis` is the
// order of every SHORE coefficient vector (coefficient volumes, design matrix
// columns, projection rows).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <Eigen/Core>

#include "inputs/gradient_table.hpp"

namespace orvane {

struct ShoreIndex {
  std::uint32_t n = 0;  // radial index
  std::uint32_t l = 0;  // angular degree, even, l <= n
  std::int32_t m = 0;   // angular order, -l..l
};

struct ShoreBasis {
  std::vector<ShoreIndex> indices;  // n outermost, then even l <= n, then m = -l..l
  double zeta = 700.0;              // scale of the radial functions, squared q units
  std::uint32_t radial_order = 0;   // N, the largest n

  std::size_t size() const { return indices.size(); }
};

// The number of basis entries for a radial order (1 for 0, 72 for 6), or
// nothing when it does not fit a size.
std::optional<std::size_t> shore_coefficient_count(std::uint32_t radial_order);
// The same count in decimal, exact for every order (it always fits 128 bits).
std::string shore_coefficient_count_text(std::uint32_t radial_order);

// Every order is accepted, 0 and odd ones included; callers validate. An
// order whose coefficient count does not fit a size is a broken invariant:
// callers check `shore_coefficient_count` first.
ShoreBasis shore_basis_new(std::uint32_t radial_order, double zeta);

// The physical parameters a SHORE computation needs before any work: ζ in
// [kShoreZetaLow, kShoreZetaHigh], and finite timing with δ ≥ 0 and
// τ = Δ − δ/3 > 0. Each returns the refusal naming the parameter.
//
// The range of ζ is where the SHORE functions give finite results on real
// series, fitted and evaluated at the same ζ: every power of ζ they take (up
// to the MSD's ζ^(7/2)) is a normal double far beyond it, but the results
// are not. Below it the fitted radial functions decay within the first
// shell, so the L1 fit leaves voxels with no signal at q = 0 (their maps NaN)
// and, lower still, the basis is 0 at every diffusion-weighted volume; above
// it the coefficients grow as ζ^(3/4), and the maps with them, past the
// single precision of the volumes (RTOP is inf first). On DIPY's small_25, small_64D and
// small_101D, with the L1, L2 and non-negative fits of radial orders 4 to
// 10, the coefficients, the ODF, the prediction and RTOP, RTAP, RTPP, MSD
// and NG are finite from ζ = 10^1.5 (the first finite L1 maps, small_64D)
// to 10^24.1 (the first inf RTOP, small_64D at order 4); the range keeps
// half a decade below and four above. The one rule of every function that
// takes ζ: the fit, the projection, the prediction, the maps and the export.
inline constexpr double kShoreZetaLow = 100.0;
inline constexpr double kShoreZetaHigh = 1e20;
// Its refusal, "{}" the value; the ends as messages show them.
inline constexpr std::string_view kShoreZetaRefusal = "zeta must lie in [100, 1e+20], got {}";
std::optional<std::string> check_shore_zeta(double zeta);
// The diffusion time τ = Δ − δ/3 (s) of a table, computed one way wherever
// it is used, so the design, the sidecar and the messages agree to the bit.
inline double shore_diffusion_time(const GradientTable& table) {
  return table.big_delta + table.small_delta / -3.0;
}
std::optional<std::string> check_shore_timing(const GradientTable& table);
// Its refusal of a big_delta that is not finite, "{}" the value.
inline constexpr std::string_view kBigDeltaRefusal = "big_delta must be a finite number, got {}";

// One row per volume of the table, one column per basis entry (column-major).
// Nothing is checked: non-finite b-values or diffusion times give NaN rows.
Eigen::MatrixXd shore_design_matrix(const ShoreBasis& basis, const GradientTable& table);

// Per-coefficient weights of the ridge penalty, in basis order:
// radial (n(n+1))² and angular (l(l+1))².
struct ShorePenaltyWeights {
  std::vector<double> radial;
  std::vector<double> angular;
};
ShorePenaltyWeights shore_penalty_weights(const ShoreBasis& basis);

// The 2l+1 real spherical harmonics of degree l at polar angle theta and
// azimuth phi; element m+l holds order m.
std::vector<double> shore_real_sh(std::uint32_t l, double phi, double theta);
// The same into `out` (at least 2l+1 values), without allocating.
void shore_real_sh_into(std::uint32_t l, double phi, double theta, double* out);

// Normalised associated Legendre value of degree l and order m (m <= l) at
// x = cos(theta), Condon–Shortley phase included.
double shore_legendre_term(std::uint32_t l, std::uint32_t m, double x);

// Γ(x): Lanczos (g = 7, nine terms), reflected below 0.5.
double gamma(double x);

// k!: exact table values up to 20!, Γ(k + 1) above.
double shore_factorial(std::uint64_t k);

}  // namespace orvane
