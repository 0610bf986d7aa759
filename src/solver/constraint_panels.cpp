/*
 * Stores a constraint matrix as panels of kPanelRows rows, with each column of a panel contiguous,
 * and finds the eligible row whose value in C·x lies lowest below a bound. The constructor lays
 * out the panels and pads the last one with zero rows. It keeps the panels as float when every
 * entry survives a round trip through float, and as double otherwise. most_violated_row writes
 * every padded row's value into `values` and feeds each finished vector of values to a
 * ViolationSearch, using 256-bit lanes when available. When no eligible row lies below the bound,
 * it returns kNoViolatedRow.
 */
#include "solver/constraint_panels.hpp"

#include <cstring>

#include "core/internal_failure.hpp"
#include "core/lanes.hpp"

namespace orvane {

namespace {

using namespace lanes;

void check_shapes(const ConstraintPanels& c, std::span<const double> x, std::span<double> values) {
  require(x.size() == c.cols(), "constraint values: one coefficient per column");
  // `values` covers the padding rows too; those rows hold zero sums because their entries are
  // zero.
  require(values.size() == c.padded_rows(), "constraint values: one value per padded row");
}

// Lane l of `out` ← entry l of `in`, widened exactly from float32.
template <class V, class E>
[[gnu::always_inline]] inline void load_entries(V& out, const E* in) {
  if constexpr (sizeof(E) == sizeof(double)) {
    load(out, in);
  } else {
    // Float entries are widened lane by lane. The widening is exact, so the sums match those that
    // double storage would give.
    for (std::size_t l = 0; l < sizeof(V) / sizeof(double); ++l) out[l] = in[l];
  }
}

// Integer lanes of a vector's width: the results of comparing its lanes.
template <std::size_t bytes>
struct MaskOf;
template <>
struct MaskOf<16> {
  using type = long long __attribute__((vector_size(16)));
};
template <>
struct MaskOf<32> {
  using type = long long __attribute__((vector_size(32)));
};

// The running lowest violated value of each lane and its row. A lane keeps
// the first row at its lowest value (strict comparisons, rows seen in
// order); the lanes are merged at the end, the lower row taking equal
// values, which is the first lowest row over all.
template <class V>
struct ViolationSearch {
  using Mask = typename MaskOf<sizeof(V)>::type;
  V bound;
  V lowest;
  Mask row;

  explicit ViolationSearch(double b) {
    splat(bound, b);
    // No counting value reaches +∞: it lies below the bound.
    splat(lowest, __builtin_inf());
    // Every lane starts at −1, which result reads as no row found yet.
    row = Mask{} - 1;
  }

  [[gnu::always_inline]] void visit(V values, const std::int64_t* eligible, std::size_t first_row) {
    constexpr std::size_t lanes = sizeof(V) / sizeof(double);
    Mask allowed, rows;
    // Flags are 64 bits per row, one per lane. A true comparison is all ones, so any non-zero flag
    // lets its row count, and a zero flag excludes it.
    std::memcpy(&allowed, eligible, sizeof allowed);
    for (std::size_t l = 0; l < lanes; ++l) rows[l] = static_cast<long long>(first_row + l);
    // Both comparisons are strict: a value equal to the bound is not violated, a later equal value
    // keeps the earlier row, and NaN fails both.
    const Mask counts = (values < bound) & (values < lowest) & allowed;
    lowest = counts ? values : lowest;
    row = counts ? rows : row;
  }

  std::size_t result() const {
    std::size_t best = kNoViolatedRow;
    double best_value = 0.0;
    for (std::size_t l = 0; l < sizeof(V) / sizeof(double); ++l) {
      if (row[l] < 0) continue;
      const std::size_t r = static_cast<std::size_t>(row[l]);
      // For example, lane 0 at row 4 and lane 1 at row 1, both with value −2, give row 1.
      if (best == kNoViolatedRow || lowest[l] < best_value || (lowest[l] == best_value && r < best)) {
        best = r;
        best_value = lowest[l];
      }
    }
    return best;
  }
};

// A panel is taken `rows` at a time (all of it when the registers hold its
// 32 sums), one running sum a vector; each finished vector of values goes
// to `visit`.
template <class V, std::size_t rows, class E, class Visit>
[[gnu::always_inline]] inline void panel_values(const ConstraintPanels& c, const E* entries, const double* x,
                                                double* values, Visit&& visit) {
  constexpr std::size_t kRows = ConstraintPanels::kPanelRows;
  constexpr std::size_t lanes = sizeof(V) / sizeof(double);
  constexpr std::size_t vectors = rows / lanes;
  // Both instantiations use eight vectors per part: 16 rows of 2 lanes, or 32 rows of 4.
  static_assert(kRows % rows == 0 && rows % lanes == 0);
  const std::size_t n = c.cols();
  for (std::size_t p = 0; p < c.panel_count(); ++p, entries += n * kRows) {
    for (std::size_t part = 0; part < kRows; part += rows) {
      V acc[vectors] = {};
      // Each sum adds the columns in order from 0, with one multiply and add per column.
      for (std::size_t j = 0; j < n; ++j) {
        V xj;
        splat(xj, x[j]);
        // Entry (panel row t, column j) sits at j·kPanelRows + t within its panel, which is the
        // layout the constructor writes.
        const E* column = entries + j * kRows + part;
        for (std::size_t t = 0; t < vectors; ++t) {
          V cj;
          load_entries(cj, column + t * lanes);
          acc[t] += cj * xj;
        }
      }
      const std::size_t first = p * kRows + part;
      for (std::size_t t = 0; t < vectors; ++t) {
        store(values + first + t * lanes, acc[t]);
        // Values are stored before the search sees them, so `values` holds every row's sum, even
        // for rows that are not eligible.
        visit(acc[t], first + t * lanes);
      }
    }
  }
}

template <class V, std::size_t rows, class Visit>
[[gnu::always_inline]] inline void values_with(const ConstraintPanels& c, const double* x, double* values,
                                               Visit&& visit) {
  // The constructor fills only one of the two entry arrays, so an empty narrow array selects the
  // double panels.
  if (!c.narrow_entries().empty()) {
    panel_values<V, rows>(c, c.narrow_entries().data(), x, values, visit);
  } else {
    panel_values<V, rows>(c, c.wide_entries().data(), x, values, visit);
  }
}

template <class V, std::size_t rows>
[[gnu::always_inline]] inline std::size_t most_violated_with(const ConstraintPanels& c, std::span<const double> x,
                                                             std::span<double> values,
                                                             std::span<const std::int64_t> eligible, double bound) {
  check_shapes(c, x, values);
  require(eligible.size() == c.padded_rows(), "constraint values: one eligibility flag per padded row");
  ViolationSearch<V> search(bound);
  values_with<V, rows>(c, x.data(), values.data(),
                       [&](V v, std::size_t first) { search.visit(v, eligible.data() + first, first); });
  return search.result();
}

}  // namespace

// Rows are rounded up to whole panels: kPanelRows + 1 rows make two panels, and the second holds
// one real row.
ConstraintPanels::ConstraintPanels(const Eigen::MatrixXd& c)
    : rows_(static_cast<std::size_t>(c.rows())),
      cols_(static_cast<std::size_t>(c.cols())),
      panels_((rows_ + kPanelRows - 1) / kPanelRows) {
  std::vector<double> entries(panels_ * kPanelRows * cols_, 0.0);
  bool float_exact = true;
  for (std::size_t i = 0; i < rows_; ++i) {
    const std::size_t p = i / kPanelRows, t = i % kPanelRows;
    for (std::size_t j = 0; j < cols_; ++j) {
      const double value = c(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
      // NaN fails the comparison and keeps the double panels.
      float_exact = float_exact && static_cast<double>(static_cast<float>(value)) == value;
      entries[(p * cols_ + j) * kPanelRows + t] = value;
    }
  }
  if (float_exact) {
    // Every entry converts exactly, so this float copy holds the same values as the double layout.
    narrow_.assign(entries.begin(), entries.end());
  } else {
    wide_ = std::move(entries);
  }
}

std::size_t most_violated_row_portable(const ConstraintPanels& c, std::span<const double> x,
                                       std::span<double> values, std::span<const std::int64_t> eligible,
                                       double bound) {
  return most_violated_with<Double2, 16>(c, x, values, eligible, bound);
}

#if ORVANE_WIDE_LANES

__attribute__((target("avx2"))) std::size_t most_violated_row_wide(const ConstraintPanels& c,
                                                                    std::span<const double> x,
                                                                    std::span<double> values,
                                                                    std::span<const std::int64_t> eligible,
                                                                    double bound) {
  return most_violated_with<Double4, 32>(c, x, values, eligible, bound);
}

bool constraint_values_wide_available() {
  static const bool available = __builtin_cpu_supports("avx2");
  return available;
}

#else

std::size_t most_violated_row_wide(const ConstraintPanels&, std::span<const double>, std::span<double>,
                                   std::span<const std::int64_t>, double) {
  throw InternalFailure("most_violated_row_wide: not built for this processor");
}

bool constraint_values_wide_available() { return false; }

#endif

std::size_t most_violated_row(const ConstraintPanels& c, std::span<const double> x, std::span<double> values,
                              std::span<const std::int64_t> eligible, double bound) {
  // The AVX2 form is chosen only when it was built and the processor reports the feature; that
  // check is cached on first use.
  return constraint_values_wide_available() ? most_violated_row_wide(c, x, values, eligible, bound)
                                            : most_violated_row_portable(c, x, values, eligible, bound);
}

}  // namespace orvane
