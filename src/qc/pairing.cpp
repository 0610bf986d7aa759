#include "qc/pairing.hpp"

#include <algorithm>
#include <cmath>

namespace orvane {

namespace {

// Norms and dot products add the x, y and z terms in that order.
double dot(const Vec3& a, const Vec3& b) { return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]; }
double norm(const Vec3& a) { return std::sqrt(dot(a, a)); }
Vec3 minus(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec3 plus(const Vec3& a, const Vec3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }

// q = √max(b, 0) · g; a negative or NaN b-value gives the zero vector.
std::vector<Vec3> q_vectors(const GradientTable& table) {
  const std::size_t n = std::min(table.bvals.size(), table.bvecs.size());
  std::vector<Vec3> q(n);
  for (std::size_t k = 0; k < n; ++k) {
    const double b = table.bvals[k] > 0.0 ? table.bvals[k] : 0.0;
    const double r = std::sqrt(b);
    const Vec3& g = table.bvecs[k];
    q[k] = {r * g[0], r * g[1], r * g[2]};
  }
  return q;
}

// The first candidate is taken whatever its distance; a later one replaces it
// only when strictly closer, so NaN distances never replace and ties keep
// the earlier volume.
struct BestCandidate {
  std::optional<std::size_t> index;
  double distance = 0.0;
  void offer(std::size_t candidate, double d) {
    if (!index || d < distance) {
      index = candidate;
      distance = d;
    }
  }
};

}  // namespace

std::vector<std::size_t> dwi_volume_indices(std::span<const double> bvals, double threshold) {
  std::vector<std::size_t> indices;
  for (std::size_t k = 0; k < bvals.size(); ++k) {
    if (bvals[k] > threshold) indices.push_back(k);
  }
  return indices;
}

std::vector<VolumePair> neighbor_pairs(const GradientTable& table, double threshold) {
  const std::vector<Vec3> q = q_vectors(table);
  std::vector<std::size_t> dwi = dwi_volume_indices(table.bvals, threshold);
  // Only volumes that have a q-vector can be paired.
  std::erase_if(dwi, [&](std::size_t k) { return k >= q.size(); });

  std::vector<VolumePair> pairs;
  for (std::size_t i : dwi) {
    BestCandidate best;
    for (std::size_t j : dwi) {
      if (j == i) continue;
      // fmin keeps the number when one of the two distances is NaN.
      best.offer(j, std::fmin(norm(minus(q[i], q[j])), norm(plus(q[i], q[j]))));
    }
    if (best.index) pairs.push_back({i, *best.index});
  }
  return pairs;
}

ContrastPairWalk::ContrastPairWalk(const GradientTable& table, double threshold)
    : q_(q_vectors(table)), dwi_(dwi_volume_indices(table.bvals, threshold)) {
  std::erase_if(dwi_, [&](std::size_t k) { return k >= q_.size(); });
}

std::optional<VolumePair> ContrastPairWalk::next_contrast_pair() {
  while (at_ < dwi_.size()) {
    const std::size_t i = dwi_[at_++];
    const Vec3& qi = q_[i];
    const double s = dot(qi, qi);
    const double m = std::sqrt(s);
    const double tolerance = std::fmax(m, 1.0) * 1e-8;  // fmax(NaN, 1) is 1
    BestCandidate best;
    for (std::size_t j : dwi_) {
      if (j == i) continue;
      const Vec3& qj = q_[j];
      const double t = dot(qi, qj) / s;
      // The part of q_j perpendicular to q_i; a NaN length stays a candidate.
      const Vec3 p{qj[0] - t * qi[0], qj[1] - t * qi[1], qj[2] - t * qi[2]};
      const double length = norm(p);
      if (length <= tolerance) continue;
      // Closest point of the circle of radius |q_i| perpendicular to q_i.
      const Vec3 c{p[0] * m / length, p[1] * m / length, p[2] * m / length};
      best.offer(j, norm(minus(qj, c)));
    }
    if (best.index) return VolumePair{i, *best.index};
  }
  return std::nullopt;
}

std::vector<VolumePair> contrast_pairs(const GradientTable& table, double threshold) {
  ContrastPairWalk walk(table, threshold);
  std::vector<VolumePair> pairs;
  while (auto pair = walk.next_contrast_pair()) pairs.push_back(*pair);
  return pairs;
}

}  // namespace orvane
