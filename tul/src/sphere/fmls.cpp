#include "tul/fmls.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

#include "tul/internal_failure.hpp"

namespace tul {
namespace {

// The placeholder working lobe of unassigned directions.
constexpr std::uint32_t kNoLobe = 0;

// A visiting-order key: larger magnitudes (positive and finite, so their
// bit patterns order like their values) first, then smaller indices.
inline std::uint64_t visit_key(float magnitude, std::uint32_t index) {
  return (static_cast<std::uint64_t>(~std::bit_cast<std::uint32_t>(magnitude)) << 32) | index;
}
inline std::uint32_t visited_direction(std::uint64_t key) { return static_cast<std::uint32_t>(key); }

// Sorts keys ascending by their upper halves, keeping the order of keys
// with equal upper halves: a least-significant-digit radix sort, one byte a
// pass, into `buffer` (scratch of the same capacity) and back. Keys filled in
// index order thereby come out in the visiting order, without the
// unpredictable branches of a comparison sort.
void sort_by_upper_half(std::vector<std::uint64_t>& keys, std::vector<std::uint64_t>& buffer) {
  buffer.resize(keys.size());
  for (unsigned shift = 32; shift < 64; shift += 8) {
    std::array<std::uint32_t, 256> start{};
    for (const std::uint64_t k : keys) ++start[(k >> shift) & 0xffu];
    // A byte that all keys share moves nothing.
    if (start[(keys.front() >> shift) & 0xffu] == keys.size()) continue;
    std::uint32_t sum = 0;
    for (std::uint32_t& s : start) sum += std::exchange(s, sum);
    for (const std::uint64_t k : keys) buffer[start[(k >> shift) & 0xffu]++] = k;
    keys.swap(buffer);
  }
}

// The IEEE total order of single-precision numbers as a signed integer key.
inline std::int32_t total_order_key(float x) {
  const auto bits = std::bit_cast<std::int32_t>(x);
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

}  // namespace

NeighbourLists fold_hemisphere_adjacency(std::span<const std::array<float, 3>> vertices,
                                         std::span<const std::array<std::uint32_t, 3>> faces) {
  const std::size_t n_vertices = vertices.size();
  const std::size_t half = n_vertices / 2;
  NeighbourLists lists(half);
  if (half == 0) return lists;

  // Every vertex's first-half stand-in: itself, or the first-half vertex
  // nearest its antipode (smallest index on ties).
  std::vector<std::size_t> folded(n_vertices);
  for (std::size_t i = 0; i < half; ++i) folded[i] = i;
  for (std::size_t i = half; i < n_vertices; ++i) {
    const auto& v = vertices[i];
    float best = std::numeric_limits<float>::infinity();
    std::size_t best_j = 0;
    for (std::size_t j = 0; j < half; ++j) {
      const auto& u = vertices[j];
      const float sx = v[0] + u[0];
      const float sy = v[1] + u[1];
      const float sz = v[2] + u[2];
      const float d = (sy * sy + sx * sx) + sz * sz;
      if (d < best) {
        best = d;
        best_j = j;
      }
    }
    folded[i] = best_j;
  }

  for (const auto& face : faces) {
    if (face[0] >= n_vertices || face[1] >= n_vertices || face[2] >= n_vertices) continue;
    const std::array<std::size_t, 3> m = {folded[face[0]], folded[face[1]], folded[face[2]]};
    for (std::size_t l = 0; l < 3; ++l) {
      for (std::size_t k = 0; k < 3; ++k) {
        if (k == l || m[l] == m[k]) continue;
        std::vector<std::size_t>& list = lists[m[l]];
        if (std::find(list.begin(), list.end(), m[k]) == list.end()) list.push_back(m[k]);
      }
    }
  }
  return lists;
}

FmlsSegmenter::FmlsSegmenter(std::span<const std::array<float, 3>> directions,
                             std::span<const std::vector<std::size_t>> neighbours, std::span<const float> weights,
                             FmlsParams params)
    : directions_(directions), neighbours_(neighbours), weights_(weights), params_(params) {
  // Directions and lobes (with the placeholder) are numbered in 32 bits.
  require(directions.size() < std::numeric_limits<std::uint32_t>::max(), "too many directions for FMLS segmentation");
  const std::size_t n = directions.size();
  visit_order_.reserve(n);
  sort_buffer_.reserve(n);
  lobe_of_direction_.assign(n, kNoLobe);
  next_in_lobe_.assign(n, 0);
  lobes_.reserve(n + 1);
  deferred_.reserve(n);
  std::size_t longest = 0;
  for (const auto& list : neighbours) longest = std::max(longest, list.size());
  adjacent_.assign(longest + 1, 0);
}

FmlsSegmenter new_fmls_segmenter(std::span<const std::array<float, 3>> directions,
                                 std::span<const std::vector<std::size_t>> neighbours, std::span<const float> weights,
                                 FmlsParams params) {
  return FmlsSegmenter(directions, neighbours, weights, params);
}

std::uint32_t FmlsSegmenter::root(std::uint32_t lobe) {
  // Union-find with path halving.
  while (lobes_[lobe].parent != lobe) {
    lobes_[lobe].parent = lobes_[lobes_[lobe].parent].parent;
    lobe = lobes_[lobe].parent;
  }
  return lobe;
}

std::uint32_t FmlsSegmenter::new_lobe(std::uint32_t direction, float value) {
  const auto index = static_cast<std::uint32_t>(lobes_.size());
  WorkingLobe lobe;
  lobe.parent = index;
  lobe.sign = value < 0.0f ? LobeSign::Negative : LobeSign::Positive;
  lobe.peak_direction = direction;
  lobe.first = direction;
  lobe.last = direction;
  lobes_.push_back(lobe);
  return index;
}

void FmlsSegmenter::add_to_lobe(std::uint32_t index, std::uint32_t direction, float value) {
  WorkingLobe& lobe = lobes_[index];
  if (lobe.size == 0) {
    lobe.first = direction;
  } else {
    next_in_lobe_[lobe.last] = direction;
  }
  lobe.last = direction;
  ++lobe.size;

  const double magnitude = std::fabs(static_cast<double>(value));
  const double weight = static_cast<double>(weights_[direction]);
  lobe.integral += std::fabs(static_cast<double>(value) * weight);
  if (std::fabs(value) > lobe.peak) {
    lobe.peak = std::fabs(value);
    lobe.peak_direction = direction;
  }
  // Each direction enters with the sign that agrees with the running sum,
  // so the sum grows along the lobe's axis whichever end a sample points to.
  const auto& u = directions_[direction];
  const std::array<double, 3> d = {u[0], u[1], u[2]};
  auto& s = lobe.direction_sum;
  const double agreement = (s[1] * d[1] + s[0] * d[0]) + s[2] * d[2];
  const double signed_magnitude = agreement > 0.0 ? magnitude : -magnitude;
  const double scale = signed_magnitude * weight;
  for (std::size_t c = 0; c < 3; ++c) s[c] += scale * d[c];
}

void FmlsSegmenter::merge_into(std::uint32_t target, std::uint32_t other) {
  WorkingLobe& t = lobes_[target];
  WorkingLobe& o = lobes_[other];
  if (o.size != 0) {
    if (t.size == 0) {
      t.first = o.first;
    } else {
      next_in_lobe_[t.last] = o.first;
    }
    t.last = o.last;
    t.size += o.size;
  }
  t.integral += o.integral;
  const auto& ts = t.direction_sum;
  const auto& os = o.direction_sum;
  const double agreement = (ts[0] * os[0] + ts[1] * os[1]) + ts[2] * os[2];
  const double sign = agreement > 0.0 ? 1.0 : -1.0;
  for (std::size_t c = 0; c < 3; ++c) t.direction_sum[c] += sign * os[c];
  o.parent = target;
}

std::size_t FmlsSegmenter::adjacent_lobes(std::size_t h, LobeSign sign) {
  // Branch-free where the outcome is unpredictable: every neighbour's root
  // is written to the next free slot, and the count only moves on for a
  // root of the right sign not seen before.
  std::size_t count = 0;
  for (const std::size_t g : neighbours_[h]) {
    require(g < lobe_of_direction_.size(), "FMLS neighbour index out of range");
    const std::uint32_t r = root(lobe_of_direction_[g]);
    bool seen = false;
    for (std::size_t k = 0; k < count; ++k) seen |= adjacent_[k] == r;
    adjacent_[count] = r;
    count += static_cast<std::size_t>(lobes_[r].sign == sign && !seen);
  }
  return count;
}

std::span<const FmlsLobe> FmlsSegmenter::segment(std::span<const float> values) {
  n_emitted_ = 0;
  const std::size_t n = directions_.size();
  if (values.size() != n || n == 0) return {};
  require(neighbours_.size() == n, "FMLS neighbour lists do not cover every direction");
  require(weights_.size() == n, "FMLS weights do not cover every direction");

  visit_order_.clear();
  for (std::size_t i = 0; i < n; ++i) {
    const float v = values[i];
    if (std::isfinite(v) && v != 0.0f) visit_order_.push_back(visit_key(std::fabs(v), static_cast<std::uint32_t>(i)));
  }
  if (visit_order_.empty()) return {};
  sort_by_upper_half(visit_order_, sort_buffer_);
  std::fill(lobe_of_direction_.begin(), lobe_of_direction_.end(), kNoLobe);
  lobes_.assign(1, WorkingLobe{});  // the placeholder: its own root, no sign
  deferred_.clear();

  for (const std::uint64_t key : visit_order_) {
    const std::uint32_t h = visited_direction(key);
    const float v = values[h];
    const float magnitude = std::fabs(v);
    const std::size_t n_adjacent = adjacent_lobes(h, v < 0.0f ? LobeSign::Negative : LobeSign::Positive);

    std::uint32_t lobe = 0;
    if (n_adjacent == 0) {
      lobe = new_lobe(h, v);
    } else if (n_adjacent == 1) {
      lobe = adjacent_[0];
    } else {
      const float ratio = magnitude / lobes_[adjacent_[n_adjacent - 1]].peak;
      if (!(ratio > params_.merge_ratio)) {
        // Joins the first lobe it touched once the pass is over; until then
        // it links no later direction to any lobe.
        deferred_.emplace_back(h, adjacent_[0]);
        continue;
      }
      // The lowest-numbered lobe was created first, so its peak is the
      // highest: it absorbs the others and keeps its peak.
      std::sort(adjacent_.begin(), adjacent_.begin() + static_cast<std::ptrdiff_t>(n_adjacent));
      lobe = adjacent_[0];
      for (std::size_t k = 1; k < n_adjacent; ++k) merge_into(lobe, adjacent_[k]);
    }
    add_to_lobe(lobe, h, v);
    lobe_of_direction_[h] = lobe;
  }

  for (const auto& [h, first_touched] : deferred_) {
    const std::uint32_t r = root(first_touched);
    add_to_lobe(r, h, values[h]);
    lobe_of_direction_[h] = r;
  }

  emit_lobes();
  return std::span<const FmlsLobe>(emitted_.data(), n_emitted_);
}

void FmlsSegmenter::emit_lobes() {
  for (std::uint32_t index = 1; index < lobes_.size(); ++index) {
    const WorkingLobe& lobe = lobes_[index];
    if (lobe.parent != index || lobe.sign != LobeSign::Positive) continue;
    const float integral = static_cast<float>(lobe.integral);
    if (integral < params_.integral_threshold || lobe.peak < params_.peak_threshold) continue;

    if (n_emitted_ == emitted_.size()) {
      // Sorting swaps the index buffers between slots, so each slot gets room
      // for every direction once: no later lobe needs to grow it.
      emitted_.emplace_back().direction_indices.reserve(directions_.size());
    }
    FmlsLobe& out = emitted_[n_emitted_++];
    out.direction_indices.clear();
    for (std::uint32_t d = lobe.first, k = 0; k < lobe.size; ++k, d = next_in_lobe_[d]) {
      out.direction_indices.push_back(d);
    }
    out.peak_direction = lobe.peak_direction;
    out.integral = integral;
    out.peak = lobe.peak;
    const auto& s = lobe.direction_sum;
    const double norm = std::max(std::sqrt(s[0] * s[0] + s[1] * s[1] + s[2] * s[2]), 1e-12);
    for (std::size_t c = 0; c < 3; ++c) out.mean_direction[c] = static_cast<float>(s[c] / norm);
  }
  std::sort(emitted_.begin(), emitted_.begin() + static_cast<std::ptrdiff_t>(n_emitted_),
            [](const FmlsLobe& a, const FmlsLobe& b) {
              return total_order_key(a.integral) > total_order_key(b.integral);
            });
}

std::vector<FmlsLobe> fmls_segment(FmlsSegmenter& segmenter, std::span<const float> values) {
  const std::span<const FmlsLobe> lobes = segmenter.segment(values);
  return std::vector<FmlsLobe>(lobes.begin(), lobes.end());
}

}  // namespace tul
