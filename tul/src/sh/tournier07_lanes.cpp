// The tournier07 series alone at many unit vectors, several side by side.
// A climb's end is judged on a ring of points whose values depend on each
// other in no way; evaluated one at a time, each point's Legendre
// recurrence waits on its own divisions and square roots. Here a block of
// points runs through one loop nest with the points innermost, so the
// compiler keeps them in vector lanes and their latencies overlap. Each lane
// performs its point's operations in the order `tournier07_value_at_unit`
// performs them (no reassociation, no contraction), so every value keeps the
// bits of that one-point evaluation.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <Eigen/Core>

#include "sh/sh_checks.hpp"
#include "sh/tournier07_factors.hpp"
#include "tul/internal_failure.hpp"
#include "tul/mrtrix_sh.hpp"

namespace tul {
namespace {

using namespace tournier07_detail;

// Points a block holds: several vector registers' lanes, so that the
// registers' latencies overlap too.
constexpr std::size_t kLanes = 8;
using Lanes = Eigen::Array<double, kLanes, 1>;

// The scratch of one block: the azimuth's multiples, the Legendre table of
// the even degrees and one order's column of every degree, each entry the
// values of every lane. A ring is probed for most climbs, so the usual
// degrees take it from the stack, as the one-point table does.
class LaneScratch {
 public:
  explicit LaneScratch(std::uint64_t lmax) {
    const std::size_t side = checked_size(checked_add(lmax, 1));
    const std::size_t half = static_cast<std::size_t>(lmax / 2) + 1;
    const std::size_t rows = checked_size(checked_add(checked_mul(side, 3), checked_mul(half, half)));
    Lanes* base = stack_.data();
    if (rows > kStackRows) {
      heap_.resize(rows);
      base = heap_.data();
    }
    cos_m = base;
    sin_m = cos_m + side;
    column = sin_m + side;
    table = column + side;
  }
  LaneScratch(const LaneScratch&) = delete;
  LaneScratch& operator=(const LaneScratch&) = delete;

  Lanes& at(std::uint64_t l, std::uint64_t m) { return table[static_cast<std::size_t>((l / 2) * (l / 2) + m)]; }
  Lanes* cos_m;
  Lanes* sin_m;
  Lanes* column;
  Lanes* table;

 private:
  static constexpr std::size_t kStackRows = 3 * kStackColumn + kStackTable;
  std::array<Lanes, kStackRows> stack_;
  std::vector<Lanes> heap_;
};

// The series at `kLanes` unit vectors (x, y, z lane by lane).
Lanes block_values(std::span<const float> coefficients, std::uint64_t lmax, const DerivativeFactors& factors,
                   const Lanes& px, const Lanes& py, const Lanes& pz, LaneScratch& s) {
  // The azimuth's multiples by the angle-addition recurrence.
  const Lanes rho = (px * px + py * py).sqrt();
  const auto positive = rho > 0.0;
  const Lanes cos_p = positive.select(px / rho, Lanes::Constant(1.0));
  const Lanes sin_p = positive.select(py / rho, Lanes::Constant(0.0));
  Lanes c = Lanes::Constant(1.0), sn = Lanes::Constant(0.0);
  for (std::uint64_t m = 1; m <= lmax; ++m) {
    const Lanes c_next = c * cos_p - sn * sin_p;
    sn = sn * cos_p + c * sin_p;
    c = c_next;
    s.cos_m[m] = c;
    s.sin_m[m] = sn;
  }

  // P(l, m)(z) for even l, from each order's start by the upward
  // recurrence; at the poles every order above 0 is 0.
  const auto off_pole = pz * pz < 1.0;
  const Lanes a = 1.0 - pz * pz;
  Lanes d = Lanes::Constant(1.0);
  for (std::uint64_t m = 0; m <= lmax; ++m) {
    auto& p = s.column;
    if (m == 0) {
      p[0] = Lanes::Constant(kY00);
    } else {
      const double kd = static_cast<double>(2 * m);
      d = d * (((kd - 1.0) * a) / kd);
      p[m] = ((2.0 * static_cast<double>(m) + 1.0) * d).sqrt() * kY00;
      if (m % 2 == 1) p[m] = -p[m];
    }
    if (lmax > m) {
      double f = factors.first_step[m];
      p[m + 1] = (pz * f) * p[m];
      for (std::uint64_t l = m + 2; l <= lmax; ++l) {
        const double g = factors.at(l, m).ladder;
        p[l] = (pz * p[l - 1] - p[l - 2] / f) * g;
        f = g;
      }
    }
    for (std::uint64_t l = first_even_degree(m); l <= lmax; l += 2) {
      s.at(l, m) = m == 0 ? p[l] : off_pole.select(p[l], Lanes::Constant(0.0));
    }
  }

  // The series, its terms summed in the one-point evaluation's order.
  Lanes value = static_cast<double>(coefficients[0]) * s.at(0, 0);
  for (std::uint64_t l = 2; l <= lmax; l += 2) {
    const double w = coefficients[degree_centre(l)];
    value += w * s.at(l, 0);
  }
  for (std::uint64_t m = 1; m <= lmax; ++m) {
    for (std::uint64_t l = first_even_degree(m); l <= lmax; l += 2) {
      const double c_plus = coefficients[degree_centre(l) + m];
      const double c_minus = coefficients[degree_centre(l) - m];
      value += (kSqrt2 * (c_minus * s.sin_m[m] + c_plus * s.cos_m[m])) * s.at(l, m);
    }
  }
  return value;
}

}  // namespace

void tournier07_values_at_units(std::span<const float> coefficients, std::uint64_t lmax,
                                std::span<const std::array<double, 3>> points, std::span<double> values) {
  require(values.size() == points.size(), "one value slot per point");
  const std::uint64_t even_lmax = lmax - (lmax & 1u);
  require(coefficients.size() >= tournier07_coefficient_count(even_lmax),
          "coefficient slice too short for the SH degree");
  if (points.empty()) return;
  std::optional<DerivativeFactors> own_factors;
  if (lmax > kTableDegree) own_factors.emplace(lmax);
  const DerivativeFactors& factors = own_factors ? *own_factors : shared_factors();
  LaneScratch scratch(lmax);
  for (std::size_t first = 0; first < points.size(); first += kLanes) {
    // A short last block repeats its last point in the lanes it does not fill.
    Lanes px, py, pz;
    const std::size_t count = std::min(kLanes, points.size() - first);
    for (std::size_t k = 0; k < kLanes; ++k) {
      const auto& p = points[first + std::min(k, count - 1)];
      px[static_cast<Eigen::Index>(k)] = p[0];
      py[static_cast<Eigen::Index>(k)] = p[1];
      pz[static_cast<Eigen::Index>(k)] = p[2];
    }
    const Lanes out = block_values(coefficients, lmax, factors, px, py, pz, scratch);
    for (std::size_t k = 0; k < count; ++k) values[first + k] = out[static_cast<Eigen::Index>(k)];
  }
}

}  // namespace tul
