#pragma once
// Multi-tissue log-domain intensity normalisation: a smooth multiplicative
// bias field, the exponential of a 3-D polynomial in the voxel coordinates,
// is fitted so that the (balanced) sum of the tissues' l=0 values divided by
// it comes as close as possible to a target, in the least-squares sense over
// the mask voxels that are not outliers. The field (and, on request, one
// balance factor per tissue) is then divided out of the three volumes.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/array.hpp"
#include "core/core_error.hpp"
#include "inputs/voxels.hpp"

namespace orvane {

// The refusals of the iteration counts and of the target ("{}" its value).
inline constexpr std::string_view kMtnormaliseIterationsRefusal = "mtnormalise: niter and balance_maxiter must be \u2265 1";
inline constexpr std::string_view kMtnormaliseTargetRefusal = "mtnormalise: target_sum must be finite and positive, got {}";

struct MtNormaliseOptions {
  // Target of the WM l=0 + GM + CSF sum (1 / (2 sqrt(pi)) by default);
  // absent: the median of the positive sums.
  std::optional<double> target_sum = 0.28209479177387814;
  std::uint64_t poly_order = 3;       // maximum total degree of the polynomial
  std::uint64_t niter = 15;           // outer iterations (always all run)
  std::uint64_t balance_maxiter = 7;  // balance passes per outer iteration, at most
  bool balanced = false;              // apply the balance factors to the outputs
};

struct MtNormaliseDiagnostics {
  NdArray<float, 3> bias_field;  // the final field on the whole grid
  std::vector<double> poly_coefs;
  std::uint64_t n_fit_voxels = 0;
  double target_sum = 0.0;
  double mean_abs_log_residual = 0.0;
  std::array<double, 3> balance_factors{1.0, 1.0, 1.0};  // WM, GM, CSF
  std::uint64_t iterations = 0;
  double lognorm_scale = 1.0;
};

// Per mask voxel: the WM channel-0, GM and CSF values, each 0 unless finite
// and greater than 0.
using TissueTriple = std::array<double, 3>;
using TissueFactors = std::array<double, 3>;

// Normalises the three volumes in place (only on success).
CoreResult<MtNormaliseDiagnostics> mtnormalise_core(NdArray<float, 4>& wm, NdArray<float, 3>& gm,
                                                    NdArray<float, 3>& csf, const NdArray<bool, 3>& mask,
                                                    const MtNormaliseOptions& options);

std::vector<TissueTriple> gather_tissue_triples(const std::vector<Voxel>& voxels, const NdArray<float, 4>& wm,
                                                const NdArray<float, 3>& gm, const NdArray<float, 3>& csf);
// The sums greater than 0, in voxel order.
std::vector<double> positive_tissue_sums(const std::vector<TissueTriple>& triples);
// 1 where the sum is finite and greater than 0, else 0.
std::vector<std::uint8_t> initial_weights(const std::vector<TissueTriple>& triples);
// Rewrites every weight by the interquartile rule on the log residuals with
// factor k; returns how many weights changed.
std::size_t outlier_weights(double k, const std::vector<TissueTriple>& triples, const std::vector<double>& field,
                            const TissueFactors& factors, std::vector<std::uint8_t>& weights);

// The polynomial basis of the field: monomials X^a Y^b Z^c with
// a + b + c <= order, on coordinates centred on the grid and scaled by one
// common length.
class BiasFieldBasis {
 public:
  // Errors when the term count of `order` does not fit the machine.
  static CoreResult<BiasFieldBasis> create(const Shape<3>& grid, std::uint64_t order);
  std::size_t size() const { return terms_.size(); }
  // Writes the basis row of grid voxel (x, y, z) into `row` (size() values).
  void evaluate(const Voxel& voxel, double* row) const;

 private:
  struct Term {
    std::uint64_t a, b, c;  // powers of X, Y, Z
  };
  std::array<double, 3> centre_{};
  double scale_ = 1.0;
  std::vector<Term> terms_;
};

// Row-major n x P design matrix of the mask voxels.
struct BiasFieldDesign {
  std::size_t rows = 0, columns = 0;
  std::vector<double> values;
  const double* row(std::size_t i) const { return values.data() + i * columns; }
};

// Least-squares fit of the log field over the voxels of weight 1; rewrites
// the coefficients and every mask voxel's field value.
CoreResult<Ok> fit_bias_field(double log_target, const BiasFieldDesign& phi, const std::vector<TissueTriple>& triples,
                              const TissueFactors& factors, const std::vector<std::uint8_t>& weights,
                              std::vector<double>& coefficients, std::vector<double>& field);

std::vector<double> copy_poly_coefs(const std::vector<double>& coefficients);

}  // namespace orvane
