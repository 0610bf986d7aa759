#pragma once
// The SHORE fit of a whole series: one basis, one design matrix and one
// solver per call, every masked voxel fitted in parallel, the per-voxel
// results scattered into dense volumes that read 0 outside the mask.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "shore/basis.hpp"
#include "core/array.hpp"
#include "core/core_error.hpp"
#include "shore/solver_description.hpp"
#include "inputs/dwi_input.hpp"
#include "solver/alpha.hpp"
#include "solver/icls.hpp"

namespace orvane {

// The solver family and its own parameters.
struct ShoreRegularization {
  struct L1 {
    AlphaStrategy strategy;
  };
  struct L2 {};
  struct NonNeg {
    IclsConfig config;
  };
  std::variant<L1, L2, NonNeg> choice;
};

// Every value arrives checked by the caller.
struct ShoreFitOptions {
  ShoreRegularization regularization{ShoreRegularization::L1{}};
  double tol = 1e-6;          // FISTA relative-change tolerance
  double alpha = 1.0;         // FISTA start weight, floored at 1e-12
  std::uint32_t max_iter = 1000;
  bool non_negative = false;  // FISTA clamps coefficients at 0
  double zeta = 700.0;
  double lambda_n = 1e-8;     // radial ridge weight (L2 and the anchored reference)
  double lambda_l = 1e-8;     // angular ridge weight
  std::uint32_t radial_order = 6;
  bool diagnostics = false;
};

// Per-voxel maps, (X, Y, Z), zero outside the mask.
struct ShoreDiagnostics {
  NdArray<float, 3> r2;
  NdArray<float, 3> residual_l2;
  NdArray<std::uint32_t, 3> iterations;
  NdArray<std::uint8_t, 3> regularization_kind;  // 0 not fitted, 1 L1, 2 L2, 3 non-negative
  std::optional<NdArray<float, 3>> alpha;        // L1 only
  std::optional<NdArray<float, 3>> bic;          // L1 only
  std::optional<NdArray<float, 3>> rss_l2;       // the anchored path only
};

struct ShoreFitResult {
  NdArray<float, 4> coefficients;  // (X, Y, Z, K) in basis order
  ShoreBasis basis;
  SolverSpec solver;
  // (median, p10, p90) of the per-voxel L1 weights, for strategies that
  // choose a weight per voxel.
  std::optional<std::array<double, 3>> alpha_distribution;
  std::optional<ShoreDiagnostics> diagnostics;
};

// (median, p10, p90) of the chosen weights by nearest rank in the sorted
// list, halves rounded away from zero; zeros for an empty list.
std::array<double, 3> alpha_distribution_of(std::span<const double> chosen);

// Fails (kind `Other`, before any voxel is fitted) only when a solver
// refuses its matrix.
CoreResult<ShoreFitResult> fit_shore(const DwiInput& input, const ShoreFitOptions& options);

}  // namespace orvane
