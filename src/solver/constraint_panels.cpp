#include "solver/constraint_panels.hpp"

#include <cstring>

#include "core/internal_failure.hpp"
#include "core/lanes.hpp"

namespace orvane {

namespace {

using namespace lanes;

void check_shapes(const ConstraintPanels& c, std::span<const double> x, std::span<double> values) {
  require(x.size() == c.cols(), "constraint values: one coefficient per column");
  require(values.size() == c.padded_rows(), "constraint values: one value per padded row");
}

template <class V>
[[gnu::always_inline]] inline void constraint_values_with(const ConstraintPanels& c, const double* x,
                                                          double* values) {
  constexpr std::size_t lanes = sizeof(V) / sizeof(double);
  constexpr std::size_t vectors = ConstraintPanels::kPanelRows / lanes;
  const std::size_t n = c.cols();
  const double* panel = c.data();
  for (std::size_t p = 0; p < c.panel_count(); ++p, panel += n * ConstraintPanels::kPanelRows) {
    V acc[vectors] = {};
    for (std::size_t j = 0; j < n; ++j) {
      V xj;
      for (std::size_t l = 0; l < lanes; ++l) xj[l] = x[j];
      const double* column = panel + j * ConstraintPanels::kPanelRows;
      for (std::size_t t = 0; t < vectors; ++t) {
        V cj;
        std::memcpy(&cj, column + t * lanes, sizeof cj);
        acc[t] += cj * xj;
      }
    }
    std::memcpy(values + p * ConstraintPanels::kPanelRows, acc, sizeof acc);
  }
}

}  // namespace

ConstraintPanels::ConstraintPanels(const Eigen::MatrixXd& c)
    : rows_(static_cast<std::size_t>(c.rows())),
      cols_(static_cast<std::size_t>(c.cols())),
      panels_((rows_ + kPanelRows - 1) / kPanelRows),
      values_(panels_ * kPanelRows * cols_, 0.0) {
  for (std::size_t i = 0; i < rows_; ++i) {
    const std::size_t p = i / kPanelRows, t = i % kPanelRows;
    for (std::size_t j = 0; j < cols_; ++j) {
      values_[(p * cols_ + j) * kPanelRows + t] = c(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
    }
  }
}

void constraint_values_portable(const ConstraintPanels& c, std::span<const double> x, std::span<double> values) {
  check_shapes(c, x, values);
  constraint_values_with<Double2>(c, x.data(), values.data());
}

#if ORVANE_WIDE_LANES

__attribute__((target("avx2"))) void constraint_values_wide(const ConstraintPanels& c, std::span<const double> x,
                                                             std::span<double> values) {
  check_shapes(c, x, values);
  constraint_values_with<Double4>(c, x.data(), values.data());
}

bool constraint_values_wide_available() {
  static const bool available = __builtin_cpu_supports("avx2");
  return available;
}

#else

void constraint_values_wide(const ConstraintPanels&, std::span<const double>, std::span<double>) {
  throw InternalFailure("constraint_values_wide: not built for this processor");
}

bool constraint_values_wide_available() { return false; }

#endif

void constraint_values(const ConstraintPanels& c, std::span<const double> x, std::span<double> values) {
  if (constraint_values_wide_available()) {
    constraint_values_wide(c, x, values);
  } else {
    constraint_values_portable(c, x, values);
  }
}

}  // namespace orvane
