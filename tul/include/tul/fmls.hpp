#pragma once
// FMLS lobe segmentation: splits one ODF, sampled at the directions of a
// hemisphere mesh, into lobes (connected groups of same-sign directions)
// grown over the mesh from the largest |sample| downwards.
//
// Directions are visited by decreasing |value| (ties by ascending index). A
// direction that touches no lobe of its sign starts one; touching exactly one
// it joins it; touching several it either merges them (when its |value| over
// the peak of the last lobe found exceeds `merge_ratio`) or waits until the
// end of the pass and then joins the first lobe it touched. Negative lobes
// keep positive ones apart but are never reported.
//
// Use: `fold_hemisphere_adjacency` once per mesh, one `FmlsSegmenter` per
// worker thread over the shared directions, neighbour lists and weights,
// then `segment` for every voxel. The segmenter keeps all of its working
// memory between calls, so segmenting allocates nothing once the buffers
// have grown to the largest ODF seen.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace tul {

struct FmlsParams {
  // A lobe whose integral, rounded to single precision, is below this is dropped.
  float integral_threshold = 0.0f;
  // A lobe whose peak is below this is dropped.
  float peak_threshold = 0.0f;
  // Lobes meeting at a direction merge when that direction's |value| over the
  // peak of the last adjacent lobe found exceeds this; at 1 or more they never do.
  float merge_ratio = 1.0f;
};

struct FmlsLobe {
  // In the order the directions joined the lobe; never empty.
  std::vector<std::size_t> direction_indices;
  // The direction that created the lobe, which holds its largest |value|.
  std::size_t peak_direction = 0;
  // Sum over the lobe of |value * weight|, accumulated in double precision.
  float integral = 0.0f;
  float peak = 0.0f;
  // The lobe's sign-aligned sum of weighted directions, normalised: an axis
  // (its sign carries no meaning).
  std::array<float, 3> mean_direction{};
};

using NeighbourLists = std::vector<std::vector<std::size_t>>;

// The neighbour lists of the first floor(V/2) vertices of a full sphere mesh
// (V vertices), with every vertex of the far half folded onto the first-half
// vertex nearest its antipode. Each list names every neighbour once, never the
// vertex itself, in order of first appearance over the faces. Faces with an
// index of V or more are skipped.
NeighbourLists fold_hemisphere_adjacency(std::span<const std::array<float, 3>> vertices,
                                         std::span<const std::array<std::uint32_t, 3>> faces);

class FmlsSegmenter {
 public:
  // Borrows the directions, their neighbour lists and their weights: they
  // must outlive the segmenter and are only read, so the segmenters of all
  // worker threads share them. Every direction needs a neighbour list and a
  // weight, and every neighbour index must name a direction; a violation is
  // found, as an internal failure, when segmenting.
  FmlsSegmenter(std::span<const std::array<float, 3>> directions, std::span<const std::vector<std::size_t>> neighbours,
                std::span<const float> weights, FmlsParams params);

  std::size_t n_directions() const { return directions_.size(); }
  const FmlsParams& params() const { return params_; }

  // Segments one ODF (one sample per direction) and returns its lobes sorted
  // by integral, largest first. The view lives in the segmenter and stays
  // valid until its next call. A value list of the wrong length, an empty
  // direction set or samples all zero or not finite give no lobe.
  std::span<const FmlsLobe> segment(std::span<const float> values);

 private:
  // The sign of a working lobe. Lobe 0 of every pass is a placeholder that
  // stands for "no lobe" and matches neither sign, so that looking a
  // neighbour up needs no test for an unassigned direction.
  enum class LobeSign : std::uint8_t { Positive, Negative, None };

  // A lobe while the pass runs. Its directions form a chain through
  // `next_in_lobe_`, so that merging two lobes is a constant-time splice.
  struct WorkingLobe {
    double integral = 0.0;
    std::array<double, 3> direction_sum{};
    float peak = 0.0f;
    std::uint32_t peak_direction = 0;
    std::uint32_t parent = 0;
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    std::uint32_t size = 0;
    LobeSign sign = LobeSign::None;
  };

  // Gathers into adjacent_[0, count) the distinct roots of the lobes of
  // direction h's neighbours that have the given sign; returns the count.
  std::size_t adjacent_lobes(std::size_t h, LobeSign sign);

  std::uint32_t root(std::uint32_t lobe);
  std::uint32_t new_lobe(std::uint32_t direction, float value);
  void add_to_lobe(std::uint32_t lobe, std::uint32_t direction, float value);
  void merge_into(std::uint32_t target, std::uint32_t other);
  void emit_lobes();

  std::span<const std::array<float, 3>> directions_;
  std::span<const std::vector<std::size_t>> neighbours_;
  std::span<const float> weights_;
  FmlsParams params_;

  // Reused between calls. The visiting order holds each usable direction's
  // (|value|, index) packed into one integer key that sorts ascending into
  // the visiting order: |value| descending, then index ascending.
  std::vector<std::uint64_t> visit_order_;
  std::vector<std::uint64_t> sort_buffer_;
  // Working lobe of each direction, 0 (the placeholder) for none.
  std::vector<std::uint32_t> lobe_of_direction_;
  std::vector<std::uint32_t> next_in_lobe_;
  std::vector<WorkingLobe> lobes_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> deferred_;
  // One slot per neighbour of the longest list, and one more.
  std::vector<std::uint32_t> adjacent_;
  // Output lobes; the first `n_emitted_` are the current result. Entries past
  // it keep their index buffers for later calls.
  std::vector<FmlsLobe> emitted_;
  std::size_t n_emitted_ = 0;
};

// Builds a segmenter (the named constructor of the pipeline's vocabulary).
FmlsSegmenter new_fmls_segmenter(std::span<const std::array<float, 3>> directions,
                                 std::span<const std::vector<std::size_t>> neighbours, std::span<const float> weights,
                                 FmlsParams params);

// Segments one ODF into lobes the caller owns (a copy of `segment`'s view).
std::vector<FmlsLobe> fmls_segment(FmlsSegmenter& segmenter, std::span<const float> values);

}  // namespace tul
