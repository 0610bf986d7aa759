#include "peak_starts.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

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
    out.curvature += static_cast<double>(l * l) * largest;
    out.third += static_cast<double>(l * l * l) * largest;
  }
  // A sample is a float sum of n products of float basis values and
  // coefficients: each product and each partial sum rounds by at most 2^-24
  // of the sum of the terms' magnitudes, which the same bound holds.
  const double n = static_cast<double>(tournier07_coefficient_count(lmax));
  out.rounding = 2.0 * (n + 2.0) * std::ldexp(1.0, -24) * magnitude;
  // The bounds themselves are rounded sums: a part in 1e6 covers them.
  out.curvature *= 1.0 + 1e-6;
  out.third *= 1.0 + 1e-6;
  out.magnitude = magnitude;
  return out;
}

Seed seed_at(const VertexJets& jets, std::span<const std::array<float, 3>> vertices, std::size_t i, float sample,
             std::span<const float> coefficients, const SeriesBounds& bounds, double radius) {
  const auto n = static_cast<Eigen::Index>(jets.n_coef);
  using Rows = Eigen::Matrix<float, 5, Eigen::Dynamic, Eigen::RowMajor>;
  const Eigen::Map<const Rows> rows(jets.rows.data() + static_cast<Eigen::Index>(i) * 5 * n, 5, n);
  const Eigen::Matrix<float, 5, 1> jet = rows * Eigen::Map<const Eigen::VectorXf>(coefficients.data(), n);
  const double g1 = jet[0], g2 = jet[1], h11 = jet[2], h12 = jet[3], h22 = jet[4];
  Seed out;
  // The ceiling over the cell: along a great circle from the vertex, at arc
  // length s, the series is at most f + s |g| + s^2 h / 2 + s^3 T / 6, with
  // h the Hessian's largest eigenvalue and T `bounds.third` (Taylor's
  // theorem with the third derivative bounded by Bernstein's inequality, as
  // the floor's second). The table's rows and their sums are single
  // precision: each of the five carries at most n + 1 roundings of 2^-24
  // of the sum of its terms' magnitudes (n the coefficient count, at most
  // 153 at degree 16), which a few K (times r for the gradient) bound: a
  // part in 1e4 of the bounds covers them.
  const double g = std::sqrt(g1 * g1 + g2 * g2);
  const double half_trace = 0.5 * (h11 + h22);
  const double spread = std::sqrt(0.25 * (h11 - h22) * (h11 - h22) + h12 * h12);
  const double top = half_trace + spread;
  const double reach = top < 0.0 ? std::min(radius, g / -top) : radius;
  const double rise = g * reach + 0.5 * top * reach * reach + bounds.third * radius * radius * radius / 6.0;
  out.ceiling = static_cast<double>(sample) + bounds.rounding + rise +
                1e-4 * (bounds.curvature * radius + bounds.curvature * radius * radius + bounds.magnitude);
  // Where the series is concave at the vertex, the Newton step, -H^-1 g,
  // says where its quadratic model has the maximum: a seed when that lies
  // within twice the cell radius.
  const double det = h11 * h22 - h12 * h12;
  if (!(h11 < 0.0 && det > 0.0)) return out;
  const double v1 = -(h22 * g1 - h12 * g2) / det, v2 = -(h11 * g2 - h12 * g1) / det;
  out.seed = std::sqrt(v1 * v1 + v2 * v2) <= 2.0 * radius;
  if (!out.seed) return out;
  const std::array<double, 3> p = unit_of(vertices[i]);
  const TangentBasis basis = tangent_basis(p);
  std::array<double, 3> target{};
  for (std::size_t c = 0; c < 3; ++c) target[c] = p[c] + v1 * basis.e1[c] + v2 * basis.e2[c];
  normalise(target);
  out.target = target;
  return out;
}

}  // namespace tul::sphere_detail
