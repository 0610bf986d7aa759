#pragma once
// The lasso solver of the SHORE fit: minimises (1/(2m))·‖Hx − y‖² + α·‖x‖₁,
// optionally with x ≥ 0, by the accelerated proximal-gradient method
// (FISTA) for one weight α at a time.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <Eigen/Core>

#include "solver/icls.hpp"

namespace orvane {

// Solving writes the weight and the scratch vectors, so a solver is never
// shared between threads while solving: every worker solves with its own
// copy. The design and its transpose are only read.
struct Fista {
  Eigen::MatrixXd design;    // H, m × n
  Eigen::MatrixXd design_t;  // Hᵀ, an explicit copy
  // HᵀH, formed once. The gradient Hᵀ(Hz − y) is taken as HᵀH·z − Hᵀy, with
  // Hᵀy formed once per signal: n² products an iteration instead of 2·m·n,
  // fewer still as the columns of zero coefficients are skipped. The
  // iterates differ from the literal form only by rounding. Left empty
  // when the design has a non-finite entry (the two forms would not agree
  // on what becomes NaN); the solves then take the literal form, as they do
  // after a test empties it to compare the two.
  Eigen::MatrixXd gram;
  double alpha = 0.0;        // weight of the next solve; set before every solve
  double tol = 1e-6;         // relative-change tolerance
  double lipschitz = 0.0;    // L, Lipschitz constant of the gradient
  double scale = 0.0;        // 1/m
  std::uint32_t max_iter = 1000;
  bool non_negative = false;

  // Iterates of a solve, kept so that a solve allocates nothing once they
  // have their size.
  struct Scratch {
    Eigen::VectorXd x, z, next, gradient, fitted;
    Eigen::VectorXd correlation;           // Hᵀy of the signal being solved
    std::vector<std::uint32_t> support;    // indices of the non-zero entries of z
  } scratch;
};

// Takes over H, which must have at least one row. `alpha` is only a start
// value: every strategy sets the weight before it solves.
Fista fista_new(Eigen::MatrixXd design, double alpha, std::uint32_t max_iter, double tol, bool non_negative);

// One solve with the solver's weight. `design` is the matrix the solver was
// built from (the solve reads the solver's own copies); y has m values. The
// warm start is used only when it holds n values.
SolverVoxelFit fista_solve(Fista& solver, const Eigen::MatrixXd& design, std::span<const double> y,
                           std::optional<std::span<const double>> warm_start = std::nullopt);
// The same into a kept record, whose coefficient storage is reused.
void fista_solve(Fista& solver, const Eigen::MatrixXd& design, std::span<const double> y,
                 std::optional<std::span<const double>> warm_start, SolverVoxelFit& fit);

// One solve per weight, in the order given, each warm-started from the
// previous weight's coefficients (the first from zero).
std::vector<SolverVoxelFit> fista_path(Fista& solver, const Eigen::MatrixXd& design, std::span<const double> y,
                                       std::span<const double> weights);

}  // namespace orvane
