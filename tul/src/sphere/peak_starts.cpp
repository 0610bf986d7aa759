#include "peak_starts.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

#include <Eigen/Core>

#include "tul/mrtrix_sh.hpp"
#include "great_circle_jets.hpp"
#include "tul/numbers.hpp"
#include "unit_directions.hpp"

namespace tul::sphere_detail {
namespace {

std::array<double, 3> unit_of(const std::array<float, 3>& v) {
  std::array<double, 3> d = {v[0], v[1], v[2]};
  normalise(d);
  return d;
}

double dot(const std::array<double, 3>& a, const std::array<double, 3>& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// The rows of one vertex: each basis function's gradient and Hessian on
// the tangent plane, from its values along three great circles through the
// vertex (`great_circle_jets.hpp`), at the circles' points in single
// precision as the samples are.
void vertex_rows(const std::array<double, 3>& p, std::uint64_t degree, std::size_t n_coef, std::uint64_t lmax,
                 float* rows) {
  const GreatCircles circles{degree, kPi};
  const auto along = circle_directions(tangent_basis(p));
  const std::size_t n = circles.points();
  std::vector<Direction> points(3 * n);
  for (std::size_t c = 0; c < 3; ++c) {
    for (std::size_t j = 0; j < n; ++j) {
      const std::array<double, 3> q = circle_point(circles, p, along[c], j);
      for (std::size_t i = 0; i < 3; ++i) points[c * n + j][i] = static_cast<float>(q[i]);
    }
  }
  const ShMatrix values = tournier07_basis_matrix(points, lmax);
  std::vector<double> cosines(n), sines(n);
  circle_harmonics(cosines, sines);
  for (std::size_t k = 0; k < n_coef; ++k) {
    const TangentJet jet = jet_from_circles(circles, cosines, sines, [&](std::size_t c, std::size_t j) {
      return static_cast<double>(values(static_cast<Eigen::Index>(c * n + j), static_cast<Eigen::Index>(k)));
    });
    rows[0 * n_coef + k] = static_cast<float>(jet.g1);
    rows[1 * n_coef + k] = static_cast<float>(jet.g2);
    rows[2 * n_coef + k] = static_cast<float>(jet.h11);
    rows[3 * n_coef + k] = static_cast<float>(jet.h12);
    rows[4 * n_coef + k] = static_cast<float>(jet.h22);
  }
}

}  // namespace

const VertexJets& JetCache::at(std::span<const std::array<float, 3>> vertices, std::uint64_t lmax) {
  const std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& table : tables_) {
    if (table->lmax == lmax) return *table;
  }
  auto table = std::make_unique<VertexJets>();
  table->lmax = lmax;
  table->n_coef = tournier07_coefficient_count(lmax);
  table->rows.assign(vertices.size() * 5 * table->n_coef, 0.0f);
  const std::uint64_t degree = (lmax - (lmax & 1u)) / 2;
  if (degree > 0) {
    for (std::size_t i = 0; i < vertices.size(); ++i) {
      vertex_rows(unit_of(vertices[i]), degree, table->n_coef, lmax, table->rows.data() + i * 5 * table->n_coef);
    }
  }
  tables_.push_back(std::move(table));
  return *tables_.back();
}

double cell_radius(std::span<const std::array<float, 3>> vertices,
                   std::span<const std::array<std::uint32_t, 3>> faces) {
  double radius = 0.0;
  for (const auto& face : faces) {
    if (face[0] >= vertices.size() || face[1] >= vertices.size() || face[2] >= vertices.size()) continue;
    const auto a = unit_of(vertices[face[0]]), b = unit_of(vertices[face[1]]), c = unit_of(vertices[face[2]]);
    const std::array<double, 3> u = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const std::array<double, 3> v = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    // The circumcentre on the sphere: the unit normal of the corners' plane,
    // on their side.
    std::array<double, 3> o = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
    normalise(o);
    if (dot(o, a) < 0.0) o = {-o[0], -o[1], -o[2]};
    radius = std::max(radius, std::acos(std::min(1.0, dot(o, a))));
  }
  // A float vertex lies within a few 1e-8 rad of the unit direction that
  // its sample was taken at.
  return radius + 1e-6;
}

SeriesBounds series_bounds(std::span<const float> coefficients, std::uint64_t lmax) {
  SeriesBounds out;
  double magnitude = 0.0;
  for (std::uint64_t l = 0; l <= lmax; l += 2) {
    const std::size_t centre = static_cast<std::size_t>(l * (l + 1) / 2);
    double squares = 0.0;
    for (std::size_t k = centre - l; k <= centre + l; ++k) {
      const double c = static_cast<double>(coefficients[k]);
      squares += c * c;
    }
    const double largest = std::sqrt(squares) * std::sqrt((2.0 * static_cast<double>(l) + 1.0) / (4.0 * kPi));
    magnitude += largest;
    out.curvature_bound += static_cast<double>(l * l) * largest;
    out.third_bound += static_cast<double>(l * l * l) * largest;
  }
  // A sample is a float sum of n products of float basis values and
  // coefficients: each product and each partial sum rounds by at most 2^-24
  // of the sum of the terms' magnitudes, which the same bound holds.
  const double n = static_cast<double>(tournier07_coefficient_count(lmax));
  out.rounding = 2.0 * (n + 2.0) * std::ldexp(1.0, -24) * magnitude;
  // The bounds themselves are rounded sums: a part in 1e6 covers them.
  out.curvature_bound *= 1.0 + 1e-6;
  out.third_bound *= 1.0 + 1e-6;
  out.magnitude = magnitude;
  return out;
}

bool sample_excludes(float sample, const SeriesBounds& bounds, double radius, double floor) {
  const double most = static_cast<double>(sample) + bounds.rounding + 0.5 * bounds.curvature_bound * radius * radius;
  return !(most > 0.0) || most < floor;
}

Jet table_jet(const VertexJets& jets, std::span<const std::array<float, 3>> vertices, std::size_t i, float sample,
              std::span<const float> coefficients) {
  const auto n = static_cast<Eigen::Index>(jets.n_coef);
  using Rows = Eigen::Matrix<float, 5, Eigen::Dynamic, Eigen::RowMajor>;
  const Eigen::Map<const Rows> rows(jets.rows.data() + static_cast<Eigen::Index>(i) * 5 * n, 5, n);
  const Eigen::Matrix<float, 5, 1> sums = rows * Eigen::Map<const Eigen::VectorXf>(coefficients.data(), n);
  Jet out;
  out.point = unit_of(vertices[i]);
  out.value = static_cast<double>(sample);
  out.g1 = sums[0];
  out.g2 = sums[1];
  out.h11 = sums[2];
  out.h12 = sums[3];
  out.h22 = sums[4];
  return out;
}

JetError jet_error(const SeriesBounds& bounds) {
  JetError out;
  out.value = bounds.rounding + 1e-4 * bounds.magnitude;
  out.gradient = 3e-4 * bounds.curvature_bound;
  out.hessian = 6e-4 * bounds.curvature_bound;
  return out;
}

namespace {

// The Hessian's eigenvalues are half_trace -+ spread.
struct Eigenvalues {
  double half_trace, spread;
};
Eigenvalues eigenvalues(const Jet& j) {
  return {0.5 * (j.h11 + j.h22), std::sqrt(0.25 * (j.h11 - j.h22) * (j.h11 - j.h22) + j.h12 * j.h12)};
}

double largest_eigenvalue(const Jet& j) {
  const Eigenvalues e = eigenvalues(j);
  return e.half_trace + e.spread;
}

double hessian_determinant(const Jet& j) { return j.h11 * j.h22 - j.h12 * j.h12; }

// The Newton step -H^-1 g on the tangent plane, for the determinant `det`
// of H.
std::array<double, 2> newton_offset(const Jet& j, double det) {
  return {-(j.h22 * j.g1 - j.h12 * j.g2) / det, -(j.h11 * j.g2 - j.h12 * j.g1) / det};
}

// The Newton step where the series is concave at `j` (H negative
// definite): where its quadratic model has the maximum.
std::optional<std::array<double, 2>> concave_model_offset(const Jet& j) {
  const double det = hessian_determinant(j);
  if (!(j.h11 < 0.0 && det > 0.0)) return std::nullopt;
  return newton_offset(j, det);
}

// The number of bearings on which `no_zero_gradient` bounds |g + rho H u|.
constexpr int kBearings = 64;

// The unit vectors of the bearings (k + 1/2) 2 pi / kBearings.
const std::array<std::pair<double, double>, kBearings>& bearings() {
  static const auto table = [] {
    std::array<std::pair<double, double>, kBearings> out{};
    for (int k = 0; k < kBearings; ++k) {
      const double angle = (static_cast<double>(k) + 0.5) * (2.0 * kPi / kBearings);
      out[static_cast<std::size_t>(k)] = {std::cos(angle), std::sin(angle)};
    }
    return out;
  }();
  return table;
}

// Step 3: whether min over |y| <= rho of |g + H y|, less the jet's
// rounding, exceeds T rho^2 / 2.
bool no_zero_gradient(const Jet& j, double rho, const SeriesBounds& bounds, const JetError& error) {
  const double slack = error.gradient + error.hessian * rho + 0.5 * bounds.third_bound * rho * rho;
  const double scale = j.h11 * j.h11 + 2.0 * j.h12 * j.h12 + j.h22 * j.h22;
  const double det = hessian_determinant(j);
  // Where H is near singular the disc's minimum need not lie on its rim:
  // undecided.
  if (!(std::fabs(det) > 1e-9 * scale)) return false;
  const auto [y1, y2] = newton_offset(j, det);
  // The Newton target within the disc (with room for its rounding): the
  // minimum is 0.
  if (!(std::sqrt(y1 * y1 + y2 * y2) > 1.001 * rho)) return false;
  // |g + H y| is convex in y and its minimum lies outside the disc, so the
  // disc's lies on its rim.
  const Eigenvalues e = eigenvalues(j);
  const double norm = std::fabs(e.half_trace) + e.spread;
  // Every bearing lies within pi / kBearings of one sampled, and
  // |d/dangle (rho H u)| <= rho |H|; a part in 1e9 covers the sums'
  // rounding. One sampled bearing at or below the bound decides.
  const double needed = (slack + rho * norm * (kPi / kBearings)) * (1.0 + 1e-9);
  for (const auto& [u1, u2] : bearings()) {
    const double w1 = j.g1 + rho * (j.h11 * u1 + j.h12 * u2);
    const double w2 = j.g2 + rho * (j.h12 * u1 + j.h22 * u2);
    if (!(w1 * w1 + w2 * w2 > needed * needed)) return false;
  }
  return true;
}

}  // namespace

double cap_ceiling(const Jet& j, double radius, const SeriesBounds& bounds, const JetError& error) {
  const double slope = std::sqrt(j.g1 * j.g1 + j.g2 * j.g2) + error.gradient;
  const double top = largest_eigenvalue(j) + error.hessian;
  // The most |g| s + lambda s^2 / 2 reaches for s <= radius, and the third
  // derivative's share.
  const double reach = top < 0.0 ? std::min(radius, slope / -top) : radius;
  return j.value + error.value + slope * reach + 0.5 * top * reach * reach +
         bounds.third_bound * radius * radius * radius / 6.0;
}

CapDecision decide_cap(const Jet& j, double radius, const SeriesBounds& bounds, const JetError& error,
                       bool floored, double floor) {
  const double top = largest_eigenvalue(j) + error.hessian;  // at least the series'
  const double third = bounds.third_bound;
  CapDecision out;
  out.verdict = CapVerdict::excluded;
  // Step 1.
  if (floored) {
    const double ceiling = cap_ceiling(j, radius, bounds, error);
    if (!(ceiling > 0.0) || ceiling < floor) return out;
  }
  // Step 2: some direction curves up everywhere in the cap.
  if (top - 2.0 * error.hessian > third * radius) return out;
  // Step 3.
  if (no_zero_gradient(j, radius, bounds, error)) return out;
  // Step 4.
  if (top + third * radius < 0.0) {
    out.verdict = CapVerdict::concave;
    out.concave_radius = -top / third;
    return out;
  }
  out.verdict = CapVerdict::open;
  return out;
}

std::optional<std::array<double, 3>> model_maximum(const Jet& j) {
  const auto offset = concave_model_offset(j);
  if (!offset) return std::nullopt;
  const auto [v1, v2] = *offset;
  const TangentBasis basis = tangent_basis(j.point);
  std::array<double, 3> target{};
  for (std::size_t c = 0; c < 3; ++c) target[c] = j.point[c] + v1 * basis.e1[c] + v2 * basis.e2[c];
  normalise(target);
  return target;
}

bool models_maximum_within(const Jet& j, double distance) {
  const auto offset = concave_model_offset(j);
  if (!offset) return false;
  const auto [v1, v2] = *offset;
  return std::sqrt(v1 * v1 + v2 * v2) <= distance;
}

}  // namespace tul::sphere_detail
