// The tournier07 series alone at many unit vectors, several side by side.
// A climb's end is judged on a ring of points whose values depend on each
// other in no way; evaluated one at a time, each point's recurrences wait
// on their own multiplications. Here a block of points runs through the
// solid form's loops with the points in vector lanes, so their latencies
// overlap. Each lane performs its point's operations in the order
// `tournier07_value_at_unit` performs them (one code for both, no
// reassociation, no contraction), so every value keeps the bits of that
// one-point evaluation.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <Eigen/Core>

#include "sh/tournier07_factors.hpp"
#include "sh/tournier07_solid_sum.hpp"
#include "tul/internal_failure.hpp"
#include "tul/mrtrix_sh.hpp"
#include "tul/tournier07_solid.hpp"

namespace tul {
namespace {

using namespace tournier07_detail;

// Points a block holds: several vector registers' lanes, so that the
// registers' latencies overlap too.
constexpr std::size_t kLanes = 8;
using Lanes = Eigen::Array<double, kLanes, 1>;

}  // namespace

void tournier07_values_at_units(std::span<const float> coefficients, std::uint64_t lmax,
                                std::span<const std::array<double, 3>> points, std::span<double> values) {
  require(values.size() == points.size(), "one value slot per point");
  const std::uint64_t degree = lmax - (lmax & 1u);
  require(coefficients.size() >= tournier07_coefficient_count(degree),
          "coefficient slice too short for the SH degree");
  if (points.empty()) return;
  if (lmax > kSolidDegree) {
    for (std::size_t k = 0; k < points.size(); ++k) values[k] = tournier07_value_at_unit(coefficients, lmax, points[k]);
    return;
  }
  std::optional<SolidFactors> own_factors;
  if (degree > kTableDegree) own_factors.emplace(degree);
  const SolidFactors& factors = own_factors ? *own_factors : shared_solid_factors();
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
    const Lanes out = solid_value<Lanes>(coefficients.data(), degree, factors, px, py, pz);
    for (std::size_t k = 0; k < count; ++k) values[first + k] = out[static_cast<Eigen::Index>(k)];
  }
}

}  // namespace tul
