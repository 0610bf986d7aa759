#pragma once
// The acquisition shared by every diffusion computation.
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/array.hpp"
#include "core/core_error.hpp"

namespace orvane {

using Vec3 = std::array<double, 3>;

struct GradientTable {
  // As given (signs kept) until `settle_gradients` reads them: then b·|g|²
  // and g/|g|, as every function reads them.
  std::vector<double> bvals;  // s/mm², one per volume
  std::vector<Vec3> bvecs;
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

// How every function reads the vector g given with the b-value b: the
// diffusion weighting b·|g|² along the direction g/|g|, so a vector that is
// not of unit length (rounded, or scaled by the scanner's file) means what it
// encodes, and a zero vector is b=0 with the direction (0, 0, 0). A vector
// whose squared length is 1 to within rounding is taken as it stands, so a
// table of unit vectors keeps its exact values. A non-finite vector gives a
// NaN b-value; the callers refuse or drop it first.
struct GradientReading {
  double bval = 0.0;
  Vec3 direction{};
};
GradientReading read_gradient_vector(double b, const Vec3& g);

// The one rule for a b-value as given, which every function that takes
// `bvals` applies before any other use of them: a finite number of at least 0.
// A b=0 volume written as a small positive value (5, 10) is a b-value like any
// other; a negative one (-5 on a b=0 row as well), NaN or ±inf is no b-value
// at all, and reading it as b=0 or as a weighting would only hide the fault.
// The refusal names the volume and the value as given, before its vector is
// read: a vector scales a b-value, it cannot mend one.
std::optional<std::string> b_value_refusal(std::size_t volume, double b);
// The rule applied to every volume in order: the first refusal.
std::optional<std::string> b_values_refusal(const StridedView<double, 1>& bvals);

// Rewrites each volume of the table as `read_gradient_vector` reads it, so
// every b-value and threshold test afterwards sees b·|g|² and every direction
// is of unit length (or zero). A b-value the rule above refuses is refused
// here too, with the same message. A direction on a b=0 row (b at most the
// threshold) takes no part in any model, so a non-finite one there is read as
// (0, 0, 0); a non-finite direction on a diffusion-weighted row, or a b whose
// b·|g|² is not finite, is refused with a message naming the volume and its
// vector. `read_as_b0` receives the volumes given a b-value above the
// threshold whose b·|g|² is at or below it (a zero vector), in volume order.
std::optional<std::string> settle_gradients(GradientTable& table, std::vector<std::size_t>& read_as_b0);

// `settle_gradients` without the volumes read as b=0.
std::optional<std::string> settle_model_gradients(GradientTable& table);

// The warning of the functions that report warnings, naming the volumes
// `settle_gradients` read as b=0 although their b-value was above the
// threshold; nothing when there are none.
std::optional<std::string> read_as_b0_warning(std::span<const std::size_t> volumes, double b0_threshold);

// Divides the volumes into the b=0 shell (first, when there is one) and
// b-value shells sorted by mean. Running means are compared with the
// tolerance as volumes arrive, so the grouping follows the volume order.
std::vector<Shell> group_shells(const GradientTable& table, double tolerance);
// The shells' mean b-values as messages list them, in group order, each
// exactly in the debug form so a caller can read them back: "[0.0,
// 993.8991749203723]" (no shell gives "[]").
std::string shell_means_text(std::span<const Shell> shells);

}  // namespace orvane
