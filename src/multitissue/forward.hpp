#pragma once
// The multi-tissue forward model: a tissue's predicted signal is its SH
// coefficients convolved with its zonal response, evaluated at each volume's
// gradient direction, shell by shell.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <Eigen/Core>

#include "inputs/gradient_table.hpp"
#include "multitissue/response.hpp"
#include "tul/mrtrix_sh.hpp"

namespace orvane {

// The volumes of one shell with their directions (narrowed to single
// precision, as given, not normalised).
struct ShellDirections {
  std::vector<tul::Direction> directions;
  std::vector<std::size_t> indices;  // the shell's volumes, input order
  double mean_b = 0.0;
};

// One tissue of a design: its response and the SH degree of its coefficients.
struct TissueSh {
  const ResponseFunction* response = nullptr;
  std::uint64_t lmax = 0;
};

// A shell's block of one tissue's forward model.
struct ShellDesign {
  Eigen::MatrixXd matrix;  // the shell's volumes x the tissue's coefficients
  std::vector<std::size_t> indices;
};

// Immutable once built; shared read-only between threads.
struct MultiTissueForwardModel {
  std::vector<ShellDesign> shell_designs;
  std::size_t n_volumes = 0;
  std::size_t n_coefficients = 0;
};

// The shells' volumes with their directions from `bvecs`, one group per shell.
std::vector<ShellDirections> shell_direction_groups(std::span<const Vec3> bvecs, std::span<const Shell> shells);

// The per-coefficient convolution factors sqrt(4π/(2l+1))·row[l/2] of degree
// `lmax`; degrees the row does not reach get 0.
std::vector<double> response_to_sh_kernel(std::span<const double> row, std::uint64_t lmax);

// The joint design of several tissues: n_volumes rows, each tissue's
// coefficient columns after those of the tissues before it.
Eigen::MatrixXd forward_design_matrix(std::size_t n_volumes, std::span<const ShellDirections> groups,
                                      std::span<const TissueSh> tissues);

MultiTissueForwardModel build_forward_model(std::size_t n_volumes, std::span<const ShellDirections> groups,
                                            const TissueSh& tissue);

// out[v] += scale · (A_s c)[v] over the volumes of every shell. Allocates
// nothing; mismatched lengths are broken invariants.
void forward_accumulate(const MultiTissueForwardModel& model, std::span<const double> coefficients, double scale,
                        std::span<double> out);

}  // namespace orvane
