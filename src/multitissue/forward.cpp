/*
 * Builds the linear maps from tissue SH coefficients to predicted signal, one shell at a time.
 * Each shell's response row becomes per-coefficient convolution factors, which scale the SH basis
 * evaluated at that shell's directions into a block. `forward_design_matrix` writes each tissue's
 * blocks into one joint matrix, placing each volume on its own row. `build_forward_model` instead
 * keeps a single tissue's blocks with their volume indices, so `forward_accumulate` can add
 * predictions into a buffer without a full matrix. Group s is always paired with response row s,
 * so the shell groups and response rows must follow the same order.
 */
#include "multitissue/forward.hpp"

#include <cmath>

#include "core/internal_failure.hpp"

namespace orvane {

namespace {

// 4π, used in the sqrt(4π/(2l+1)) convolution factor.
constexpr double kFourPi = 12.566370614359172;

// Row `shell` of the response, or an empty row when it has none.
std::span<const double> response_row(const ResponseFunction& response, std::size_t shell) {
  // A response with fewer rows than shells gives an empty row; the kernel is then all zeros, and
  // this tissue predicts no signal on that shell.
  if (shell >= response.coeffs.size()) return {};
  return response.coeffs[shell];
}

// A(d, j) = Y_j(direction d) · kernel[j] for the volumes of one shell.
Eigen::MatrixXd shell_block(const ShellDirections& group, std::span<const double> row, std::uint64_t lmax) {
  const std::vector<double> kernel = response_to_sh_kernel(row, lmax);
  const tul::ShMatrix y = tul::tournier07_basis_matrix(group.directions, lmax);
  // The kernel is indexed by basis column below, so both must use the same lmax.
  require(static_cast<std::size_t>(y.cols()) == kernel.size(), "SH matrix and kernel share the coefficient count");
  Eigen::MatrixXd block(y.rows(), y.cols());
  for (Eigen::Index d = 0; d < y.rows(); ++d)
    for (Eigen::Index j = 0; j < y.cols(); ++j)
      block(d, j) = static_cast<double>(y(d, j)) * kernel[static_cast<std::size_t>(j)];
  return block;
}

}  // namespace

std::vector<ShellDirections> shell_direction_groups(std::span<const Vec3> bvecs, std::span<const Shell> shells) {
  std::vector<ShellDirections> groups;
  groups.reserve(shells.size());
  for (const Shell& shell : shells) {
    ShellDirections group;
    group.indices = shell.indices;
    group.mean_b = shell.mean;
    group.directions.reserve(shell.indices.size());
    for (std::size_t v : shell.indices) {
      require(v < bvecs.size(), "shell volume index within the gradient table");
      const Vec3& d = bvecs[v];
      group.directions.push_back({static_cast<float>(d[0]), static_cast<float>(d[1]), static_cast<float>(d[2])});
    }
    groups.push_back(std::move(group));
  }
  return groups;
}

std::vector<double> response_to_sh_kernel(std::span<const double> row, std::uint64_t lmax) {
  std::vector<double> kernel(tul::tournier07_coefficient_count(lmax), 0.0);
  // Only even degrees occur, and row[k] holds degree 2k. For example, l = 2 gives k = 1 and centre
  // 3, so columns 1 to 5 get sqrt(4π/5)·row[1]; l = 0 fills column 0 with sqrt(4π)·row[0].
  for (std::uint64_t l = 0; l <= lmax; l += 2) {
    const std::size_t k = static_cast<std::size_t>(l / 2);
    const double r = k < row.size() ? row[k] : 0.0;
    const double value = std::sqrt(kFourPi / (2.0 * static_cast<double>(l) + 1.0)) * r;
    const std::size_t centre = static_cast<std::size_t>(l * (l + 1) / 2);
    for (std::size_t j = centre - static_cast<std::size_t>(l); j <= centre + static_cast<std::size_t>(l); ++j)
      kernel[j] = value;
  }
  return kernel;
}

Eigen::MatrixXd forward_design_matrix(std::size_t n_volumes, std::span<const ShellDirections> groups,
                                      std::span<const TissueSh> tissues) {
  std::vector<std::size_t> offsets;
  std::size_t columns = 0;
  for (const TissueSh& tissue : tissues) {
    // Column start of each tissue: tissues of lmax 8 and 0 take 45 and 1 columns, at offsets 0 and
    // 45.
    offsets.push_back(columns);
    columns += tul::tournier07_coefficient_count(tissue.lmax);
  }
  // Rows of volumes that belong to no shell stay zero.
  Eigen::MatrixXd design = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(n_volumes), static_cast<Eigen::Index>(columns));
  for (std::size_t s = 0; s < groups.size(); ++s) {
    const ShellDirections& group = groups[s];
    for (std::size_t t = 0; t < tissues.size(); ++t) {
      const Eigen::MatrixXd block = shell_block(group, response_row(*tissues[t].response, s), tissues[t].lmax);
      for (std::size_t d = 0; d < group.indices.size(); ++d) {
        const std::size_t v = group.indices[d];
        require(v < n_volumes, "shell volume index within the design rows");
        for (Eigen::Index j = 0; j < block.cols(); ++j)
          design(static_cast<Eigen::Index>(v), static_cast<Eigen::Index>(offsets[t]) + j) =
              block(static_cast<Eigen::Index>(d), j);
      }
    }
  }
  return design;
}

MultiTissueForwardModel build_forward_model(std::size_t n_volumes, std::span<const ShellDirections> groups,
                                            const TissueSh& tissue) {
  MultiTissueForwardModel model;
  model.n_volumes = n_volumes;
  model.n_coefficients = tul::tournier07_coefficient_count(tissue.lmax);
  for (std::size_t s = 0; s < groups.size(); ++s) {
    // Checked here so that, once `forward_accumulate` confirms the output length is n_volumes, its
    // writes through these indices stay in bounds.
    for (std::size_t v : groups[s].indices) require(v < n_volumes, "shell volume index within the signal");
    model.shell_designs.push_back(
        {shell_block(groups[s], response_row(*tissue.response, s), tissue.lmax), groups[s].indices});
  }
  return model;
}

void forward_accumulate(const MultiTissueForwardModel& model, std::span<const double> coefficients, double scale,
                        std::span<double> out) {
  require(coefficients.size() == model.n_coefficients, "forward model: coefficient count");
  require(out.size() == model.n_volumes, "forward model: signal length");
  for (const ShellDesign& shell : model.shell_designs) {
    const Eigen::MatrixXd& a = shell.matrix;
    for (Eigen::Index d = 0; d < a.rows(); ++d) {
      double p = 0.0;
      // One row of A_s times c, summed in coefficient order. Adding into `out` lets the
      // predictions of several tissues build up in the same signal.
      for (Eigen::Index j = 0; j < a.cols(); ++j) p += a(d, j) * coefficients[static_cast<std::size_t>(j)];
      out[shell.indices[static_cast<std::size_t>(d)]] += scale * p;
    }
  }
}

}  // namespace orvane
