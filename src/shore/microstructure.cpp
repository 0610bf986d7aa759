/*
 * Derives scalar microstructure maps from a voxel's SHORE coefficient vector. shore_block_layout
 * does the per-basis work once: the coefficient run of each (n, l) block, per-n radial factors for
 * E0, RTOP, MSD and QIV, and per-block axis weights for RTAP and RTPP. The map functions then
 * combine that layout with any coefficient vector. Each map first computes E0, the predicted
 * signal at q = 0, and returns NaN when E0 is zero or not finite. Coefficients are divided by E0.
 * RTOP, MSD, RTAP and RTPP are clamped to be non-negative, and the axis maps need a 2N + 1
 * harmonics scratch.
 */
#include "shore/microstructure.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "core/internal_failure.hpp"
#include "tul/numbers.hpp"

namespace orvane {

namespace {

using tul::kPi;

constexpr double kY00 = 0.28209479177387814;        // 1/(2√π)
constexpr double kSixteenPi = 50.26548245743669;    // 16π
constexpr double kEightPiToTheSixth = 7691.113548602434;  // 8π⁶
constexpr double kSixSqrtTwoPi = 15.039769647786002;      // 6·√(2π)
constexpr double kSqrtPi = 1.7724538509055159;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Signs of the alternating sums.
double minus_one_to(std::uint64_t k) { return k % 2 == 0 ? 1.0 : -1.0; }

// A zero or non-finite E0 cannot normalise anything.
bool usable(double e0) { return e0 != 0.0 && std::isfinite(e0); }

// The final clamp of the probabilities and the displacement: negative sums
// and NaN become 0.
double clamp_non_negative(double v) { return v > 0.0 ? v : 0.0; }

// Index of the (n, 0, 0) coefficient.
std::uint64_t radial_coefficient(const ShoreBlockLayout& layout, std::uint32_t n) {
  // Searches the blocks linearly for the (n, 0) block. Its first entry is the (n, 0, 0)
  // coefficient, because an l = 0 block holds only m = 0.
  for (const ShoreBlock& block : layout.blocks) {
    if (block.n == n && block.l == 0) {
      require(block.first < layout.coefficient_count, "SHORE block lies inside the coefficient vector");
      return block.first;
    }
  }
  require(false, "every radial order has an l = 0 SHORE block");
  return 0;
}

// L_n^(1/2)(0) by the three-term recurrence.
double laguerre_half_at_zero(std::uint32_t n) {
  double below = 1.0;
  if (n == 0) return below;
  double current = 1.5;
  for (std::uint32_t k = 1; k < n; ++k) {
    const double kd = static_cast<double>(k);
    // This is the Laguerre recurrence at x = 0 with α = 1/2: L_1 = 1.5 and L_2 = (3.5·1.5 −
    // 1.5·1)/2 = 1.875, which equals C(n + ½, n).
    const double next = ((2.0 * kd + 1.5) * current - (kd + 0.5) * below) / (kd + 1.0);
    below = current;
    current = next;
  }
  return current;
}

// The direction of an axis as (φ, θ), or nothing for a zero or non-finite
// axis.
struct AxisAngles {
  bool valid = false;
  double phi = 0.0;
  double theta = 0.0;
};

AxisAngles axis_angles(const Axis3& axis) {
  const double x = axis[0];
  const double y = axis[1];
  const double z = axis[2];
  const double r2 = z * z + (x * x + y * y);
  const double r = std::sqrt(r2);
  // A zero length or a non-finite component leaves valid false, and both axis maps then return
  // NaN.
  if (r2 == 0.0 || !std::isfinite(r)) return {};
  const double inverse = 1.0 / r;
  const double ux = x * inverse;
  const double uy = y * inverse;
  const double uz = z * inverse;
  AxisAngles angles;
  angles.valid = true;
  angles.phi = std::atan2(uy, ux);
  const double u2 = uz * uz + (ux * ux + uy * uy);
  // After normalising, u2 is close to 1, and the cosine is clamped as in the design's q points so
  // acos stays in its domain.
  angles.theta = u2 > 0.0 ? std::acos(std::fmin(1.0, std::fmax(-1.0, uz / std::sqrt(u2)))) : 0.0;
  return angles;
}

// The radial sum S(n, l) shared by RTAP and RTPP.
double radial_sum(std::uint32_t n, std::uint32_t l) {
  const double gamma_n = gamma(n + 1.5);
  const double half_l_plus_one = (static_cast<double>(l) + 1.0) / 2.0;
  double sum = 0.0;
  // Requires l ≤ n, which every block keeps; n − l is unsigned and would wrap otherwise.
  for (std::uint32_t i = 0; i <= n - l; ++i) {
    const double id = static_cast<double>(i);
    const double term = minus_one_to(i) * gamma_n / (gamma(l + id + 1.5) * shore_factorial(n - l - i)) *
                        gamma(id + half_l_plus_one) * std::pow(2.0, id + half_l_plus_one) / shore_factorial(i);
    sum += term;
  }
  return sum;
}

// The norm C(n, l) of a block.
double block_norm(std::uint32_t n, std::uint32_t l, double zeta_three_halves) {
  // The sign is (−1)^{l/2}, using even degrees l as every block has.
  const double sign = minus_one_to(l / 2);
  return sign * std::sqrt(gamma(n + 1.5) * (2.0 * kPi) * zeta_three_halves /
                          (std::pow(2.0, static_cast<double>(l)) * shore_factorial(n - l)));
}

// Σ over the blocks of (T(n, l) / C(n, l)) · P(n, l), the walk shared by
// RTAP and RTPP; `term` picks the weight of the scalar and whether it is
// used.
template <class Term>
double axis_walk(std::span<const double> c, const ShoreBlockLayout& layout, double e0, const AxisAngles& angles,
                 std::span<double> harmonics, Term term) {
  require(layout.axis.size() == layout.blocks.size(), "one axis term per SHORE block");
  double a = 0.0;
  for (std::size_t b = 0; b < layout.blocks.size(); ++b) {
    const ShoreBlock& block = layout.blocks[b];
    // Blocks whose weight was exactly zero at layout time are skipped, so no harmonics are
    // evaluated for them.
    const auto [used, weight] = term(layout.axis[b]);
    if (!used) continue;
    // Blocks are 2l + 1 long and the largest l is N, which is the size harmonics_size returns.
    require(block.size == 2 * std::uint64_t{block.l} + 1 && block.size <= harmonics.size() &&
                block.first + block.size <= c.size(),
            "SHORE block fits the coefficient vector and the harmonics scratch");
    // The harmonics depend only on the axis direction and degree, so each block overwrites the
    // same scratch.
    shore_real_sh_into(block.l, angles.phi, angles.theta, harmonics.data());
    double projection = 0.0;
    // Projects the block's E0-normalised coefficients onto the harmonics at the axis direction.
    for (std::uint64_t k = 0; k < block.size; ++k) projection += c[block.first + k] / e0 * harmonics[k];
    a += weight * projection;
  }
  return a;
}

const ShoreRadialTerm& radial_term(const ShoreBlockLayout& layout, std::uint32_t n) {
  // These bounds checks guard the direct index into c used by every radial map.
  require(n < layout.radial.size() && layout.radial[n].index < layout.coefficient_count,
          "one radial term per order, inside the coefficient vector");
  return layout.radial[n];
}

std::size_t harmonics_size(const ShoreBlockLayout& layout) {
  return 2 * static_cast<std::size_t>(layout.radial_order) + 1;
}

}  // namespace

ShoreBlockLayout shore_block_layout(const ShoreBasis& basis) {
  ShoreBlockLayout layout;
  layout.indices = basis.indices;
  layout.zeta = basis.zeta;
  layout.radial_order = basis.radial_order;
  layout.coefficient_count = basis.indices.size();
  std::uint64_t running = 0;
  // Uses the same n-then-even-l walk as shore_basis_new, so block order and offsets match the
  // basis indices. For N = 2 the blocks start at 0, 1, 2 and 3, with sizes 1, 1, 1 and 5.
  for (std::uint32_t n = 0;; ++n) {
    for (std::uint32_t l = 0; l <= n; l += 2) {
      const std::uint64_t size = 2 * std::uint64_t{l} + 1;
      layout.blocks.push_back({running, size, n, l});
      running += size;
    }
    if (n == basis.radial_order) break;
  }
  require(running == layout.coefficient_count, "SHORE blocks cover the basis");

  const double zeta = layout.zeta;
  const double zeta_three_halves = std::pow(zeta, 1.5);
  const double zeta_seven_halves = std::pow(zeta, 3.5);
  for (std::uint32_t n = 0;; ++n) {
    ShoreRadialTerm term;
    term.index = radial_coefficient(layout, n);
    term.gamma = gamma(n + 1.5);
    term.factorial = shore_factorial(n);
    // e0 is the (n, 0, 0) design column at q = 0: the κ of the design matrix with l = 0, times
    // L_n^{1/2}(0). Multiplying by the coefficient and Y00 gives that coefficient's share of the
    // signal at the origin.
    term.e0 = std::sqrt(2.0 * term.factorial / (term.gamma * zeta_three_halves)) * laguerre_half_at_zero(n);
    term.rtop = std::sqrt(term.gamma * kSixteenPi * zeta_three_halves / term.factorial);
    term.msd = std::sqrt(9.0 * term.gamma / (term.factorial * kEightPiToTheSixth * zeta_seven_halves));
    term.qiv = std::sqrt(2.0 * term.factorial / (zeta_three_halves * term.gamma));
    // The moment series depends only on n, so it is computed here once per basis rather than per
    // voxel.
    term.series = shore_moment_series(n);
    layout.radial.push_back(term);
    if (n == basis.radial_order) break;
  }
  for (const ShoreBlock& block : layout.blocks) {
    const double s = radial_sum(block.n, block.l);
    const double norm = block_norm(block.n, block.l, zeta_three_halves);
    const double t_rtap = 2.0 * minus_one_to(block.n - block.l) *
                          std::pow(2.0, -(static_cast<double>(block.l) + 3.0) / 2.0) / kPi * s;
    const double t_rtpp = std::pow(-0.5, static_cast<double>(block.l / 2)) / kSqrtPi * s;
    // Weights are stored already divided by the block norm. The used flags record exact zeros so
    // axis_walk can skip those blocks.
    layout.axis.push_back({t_rtap / norm, t_rtpp / norm, t_rtap != 0.0, t_rtpp != 0.0});
  }
  return layout;
}

double shore_e0(std::span<const double> c, const ShoreBlockLayout& layout) {
  require(c.size() >= layout.coefficient_count, "coefficient vector holds every basis entry");
  double e0 = 0.0;
  for (std::uint32_t n = 0;; ++n) {
    const ShoreRadialTerm& term = radial_term(layout, n);
    // Only l = 0 blocks are nonzero at q = 0, so E0 adds one coefficient per n.
    e0 += term.e0 * c[term.index] * kY00;
    if (n == layout.radial_order) break;
  }
  return e0;
}

double shore_rtop(std::span<const double> c, const ShoreBlockLayout& layout) {
  const double e0 = shore_e0(c, layout);
  if (!usable(e0)) return kNaN;
  double sum = 0.0;
  for (std::uint32_t n = 0;; ++n) {
    const ShoreRadialTerm& term = radial_term(layout, n);
    sum += minus_one_to(n) * (c[term.index] / e0) * term.rtop;
    if (n == layout.radial_order) break;
  }
  return clamp_non_negative(sum);
}

double shore_moment_series(std::uint32_t n) {
  const double nd = static_cast<double>(n);
  double t = 1.0;
  double s = 1.0;
  // The term ratio is 2(k+5/2)(k−n)/((k+3/2)(k+1)). For n below 200, the term at k = n is exactly
  // 0 and the sum is exact: n = 0 gives 1, and n = 1 gives 1 − 10/3 = −7/3. Otherwise the loop
  // stops at a relative tolerance or after 200 terms.
  for (int k = 0; k < 200; ++k) {
    const double kd = static_cast<double>(k);
    t = t * 2.0 * (kd + 2.5) * (kd - nd) / ((kd + 1.5) * (kd + 1.0));
    s += t;
    if (t == 0.0 || std::fabs(t) < 1e-15 * std::fmax(std::fabs(s), 1.0)) break;
  }
  return s;
}

double shore_msd(std::span<const double> c, const ShoreBlockLayout& layout) {
  const double e0 = shore_e0(c, layout);
  if (!usable(e0)) return kNaN;
  double sum = 0.0;
  for (std::uint32_t n = 0;; ++n) {
    const ShoreRadialTerm& term = radial_term(layout, n);
    sum += minus_one_to(n) * (c[term.index] / e0) * term.msd * term.series;
    if (n == layout.radial_order) break;
  }
  return clamp_non_negative(sum);
}

double shore_qiv(std::span<const double> c, const ShoreBlockLayout& layout) {
  const double e0 = shore_e0(c, layout);
  if (!usable(e0)) return kNaN;
  double d = 0.0;
  for (std::uint32_t n = 0;; ++n) {
    const ShoreRadialTerm& term = radial_term(layout, n);
    d += (c[term.index] / e0) * term.qiv * term.gamma / term.factorial * term.series;
    if (n == layout.radial_order) break;
  }
  // A non-positive or non-finite t gives NaN instead of a negative or infinite reciprocal.
  const double t = kSixSqrtTwoPi * std::pow(layout.zeta, 2.5) * d;
  return t > 0.0 && std::isfinite(t) ? 1.0 / t : kNaN;
}

double shore_ng(std::span<const double> c, const ShoreBlockLayout& layout) {
  const double e0 = shore_e0(c, layout);
  if (!usable(e0)) return kNaN;
  double s = 0.0;
  for (std::uint64_t k = 0; k < layout.coefficient_count; ++k) {
    const double v = c[k] / e0;
    s += v * v;
  }
  // All-zero normalised coefficients give NG 0 rather than dividing by zero.
  if (s == 0.0) return 0.0;
  // c[0] is the (0, 0, 0) coefficient, the first entry of the first block. NG = √(1 − c0²/Σc²),
  // clamped so rounding cannot lead to the square root of a negative value.
  const double c0 = c[0] / e0;
  return std::sqrt(clamp_non_negative(1.0 - c0 * c0 / s));
}

double shore_rtap(std::span<const double> c, const ShoreBlockLayout& layout, const Axis3& axis,
                  std::span<double> harmonics) {
  const AxisAngles angles = axis_angles(axis);
  if (!angles.valid) return kNaN;
  const double e0 = shore_e0(c, layout);
  if (!usable(e0)) return kNaN;
  const double a = axis_walk(c, layout, e0, angles, harmonics,
                             [](const ShoreAxisTerm& t) { return std::pair(t.rtap_used, t.rtap); });
  // scale = 1/(2π√ζ). RTAP divides by its square, and RTPP divides by it once.
  const double scale = 1.0 / (2.0 * kPi * std::sqrt(layout.zeta));
  return clamp_non_negative(a / (scale * scale));
}

double shore_rtpp(std::span<const double> c, const ShoreBlockLayout& layout, const Axis3& axis,
                  std::span<double> harmonics) {
  const AxisAngles angles = axis_angles(axis);
  if (!angles.valid) return kNaN;
  const double e0 = shore_e0(c, layout);
  if (!usable(e0)) return kNaN;
  const double a = axis_walk(c, layout, e0, angles, harmonics,
                             [](const ShoreAxisTerm& t) { return std::pair(t.rtpp_used, t.rtpp); });
  const double scale = 1.0 / (2.0 * kPi * std::sqrt(layout.zeta));
  return clamp_non_negative(a / scale);
}

double shore_rtap(std::span<const double> c, const ShoreBlockLayout& layout, const Axis3& axis) {
  // Allocates 2N + 1 doubles on every call; the four-argument form takes a caller's scratch
  // instead.
  std::vector<double> harmonics(harmonics_size(layout));
  return shore_rtap(c, layout, axis, harmonics);
}

double shore_rtpp(std::span<const double> c, const ShoreBlockLayout& layout, const Axis3& axis) {
  std::vector<double> harmonics(harmonics_size(layout));
  return shore_rtpp(c, layout, axis, harmonics);
}

}  // namespace orvane
