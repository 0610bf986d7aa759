#pragma once
// The acquisition shared by every diffusion computation.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/array.hpp"
#include "core/core_error.hpp"

namespace orvane {

using Vec3 = std::array<double, 3>;

struct GradientTable {
  std::vector<double> bvals;  // s/mm², one per volume
  std::vector<Vec3> bvecs;    // as given: never normalised, signs kept
  double big_delta = 0.0;     // s
  double small_delta = 0.0;   // s
  double b0_threshold = 50.0; // s/mm²; b <= threshold is b=0 (NaN never is)
  bool timing_estimated = false;

  std::size_t size() const { return bvals.size(); }
  bool is_b0(std::size_t volume) const { return bvals[volume] <= b0_threshold; }
};

struct Shell {
  std::vector<std::size_t> indices;  // ascending
  double mean = 0.0;                 // 0.0 for the b=0 shell
};

inline constexpr double kDefaultGradientStrength = 0.08;  // T/m

CoreResult<GradientTable> new_gradient_table(std::vector<double> bvals, std::vector<Vec3> bvecs,
                                             std::optional<double> big_delta,
                                             std::optional<double> small_delta,
                                             std::optional<double> gmax);

// Copies the two arrays. A `bvecs` that is not (N, 3) gives the bare message
// (first alternative); a length mismatch gives the `CoreError`.
struct GradientTableMessage {
  std::string text;
};
using GradientTableOutcome = std::variant<GradientTable, GradientTableMessage, CoreError>;
GradientTableOutcome gradient_table_from_arrays(const StridedView<double, 1>& bvals,
                                                const StridedView<double, 2>& bvecs, double b0_threshold,
                                                std::optional<double> big_delta,
                                                std::optional<double> small_delta);

// Makes a table fit for the model fits and predictions. A direction on a b=0
// row takes no part in any model, so a non-finite one there is read as
// (0, 0, 0); a b-value that is not finite, or a non-finite direction on a
// diffusion-weighted row, is refused with a message naming the volume.
std::optional<std::string> settle_model_gradients(GradientTable& table);

// Divides the volumes into the b=0 shell (first, when there is one) and
// b-value shells sorted by mean. Running means are compared with the
// tolerance as volumes arrive, so the grouping follows the volume order.
std::vector<Shell> group_shells(const GradientTable& table, double tolerance);

}  // namespace orvane
