#include "multitissue/mtnormalise.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <Eigen/Cholesky>
#include <Eigen/Core>

#include "core/format.hpp"
#include "core/internal_failure.hpp"
#include "core/sizes.hpp"
#include "tul/eigen_blocking.hpp"

namespace orvane {

namespace {

// A power with a whole-number exponent by binary exponentiation, so every
// platform gives the same bits.
double powi(double base, std::uint64_t exponent) {
  double result = 1.0;
  while (true) {
    if (exponent & 1) result *= base;
    exponent >>= 1;
    if (exponent == 0) return result;
    base *= base;
  }
}

// Sum of a row and the coefficients, term by term in basis order.
double dot(const double* row, const std::vector<double>& coefficients) {
  double sum = 0.0;
  for (std::size_t j = 0; j < coefficients.size(); ++j) sum += row[j] * coefficients[j];
  return sum;
}

double balanced_sum(const TissueTriple& t, const TissueFactors& f) { return f[0] * t[0] + f[1] * t[1] + f[2] * t[2]; }

// 1e-12 of the largest diagonal entry, entries that are not numbers left
// out: keeps a rank-deficient normal matrix factorisable. Relative, so that
// tissue values scaled by any factor get the same share of ridge; only a
// matrix without a positive diagonal entry (no voxel counts) takes the
// absolute 1e-12.
template <class Matrix>
void add_diagonal_ridge(Matrix& m) {
  double largest = 0.0;
  for (Eigen::Index d = 0; d < m.rows(); ++d) {
    if (m(d, d) > largest) largest = m(d, d);
  }
  const double ridge = 1e-12 * (largest > 0.0 ? largest : 1.0);
  for (Eigen::Index d = 0; d < m.rows(); ++d) m(d, d) += ridge;
}

// Position round(q * n) clamped to the last element, halves away from zero.
std::size_t quartile_position(double q, std::size_t n) {
  return std::min(n - 1, static_cast<std::size_t>(std::round(q * static_cast<double>(n))));
}

// Ascending order in which a value that is not a number comes first.
bool nan_first_less(double a, double b) {
  if (std::isnan(a)) return !std::isnan(b);
  return !std::isnan(b) && a < b;
}

// One balance pass: the least-squares tissue factors over the voxels of
// weight 1, normalised to a geometric mean of 1.
CoreResult<TissueFactors> balance_factors(const std::vector<TissueTriple>& triples, const std::vector<double>& field,
                                          const std::vector<std::uint8_t>& weights) {
  Eigen::Matrix3d a = Eigen::Matrix3d::Zero();
  Eigen::Vector3d b = Eigen::Vector3d::Zero();
  for (std::size_t i = 0; i < triples.size(); ++i) {
    if (weights[i] != 1) continue;
    const double u[3] = {triples[i][0] / field[i], triples[i][1] / field[i], triples[i][2] / field[i]};
    for (int r = 0; r < 3; ++r) {
      b(r) += u[r];
      for (int c = 0; c < 3; ++c) a(r, c) += u[r] * u[c];
    }
  }
  add_diagonal_ridge(a);
  const Eigen::LLT<Eigen::Matrix3d> llt(a);
  if (llt.info() != Eigen::Success) return unexpected(CoreError::other("mtnormalise: balance-factor normal equations not PD"));
  const Eigen::Vector3d x = llt.solve(b);
  for (int r = 0; r < 3; ++r) {
    if (!std::isfinite(x(r)) || !(x(r) > 0.0)) {
      return unexpected(CoreError::other(format_message(
          "mtnormalise: non-positive tissue balance factor computed: [{}, {}, {}]",
          {format_message_number(x(0)), format_message_number(x(1)), format_message_number(x(2))})));
    }
  }
  const double g = std::exp((std::log(x(0)) + std::log(x(1)) + std::log(x(2))) / 3.0);
  return TissueFactors{x(0) / g, x(1) / g, x(2) / g};
}

CoreError too_many_terms(std::uint64_t order) {
  return CoreError::other(
      format_message("mtnormalise: poly_order {} gives too many polynomial terms", {std::to_string(order)}));
}

// (p + 1)(p + 2)(p + 3) / 6 terms, or nothing when that does not fit 64
// bits; the product of three consecutive integers is divisible by 6 after
// the first two factors are divided by 2.
std::optional<std::uint64_t> term_count(std::uint64_t order) {
  std::uint64_t count = 0;
  const std::uint64_t p1 = order + 1, p2 = order + 2, p3 = order + 3;
  const bool overflow = p1 == 0 || p2 == 0 || p3 == 0 ||
                        __builtin_mul_overflow(p1 % 2 == 0 ? p1 / 2 : p1, p1 % 2 == 0 ? p2 : p2 / 2, &count) ||
                        __builtin_mul_overflow(count, p3, &count);
  if (overflow) return std::nullopt;
  return count / 3;
}

// The field fit's largest buffers, the design (voxels × terms) and the normal
// matrix with its factor (terms × terms each), checked before any is built:
// a size that cannot be expressed is an error, one that cannot be had ends
// the call as an allocation failure before the fit starts.
CoreResult<Ok> check_fit_size(std::uint64_t order, std::size_t n_voxels) {
  const std::optional<std::uint64_t> terms = term_count(order);
  if (!terms) return unexpected(too_many_terms(order));
  const CheckedSize p = static_cast<std::size_t>(*terms);
  const CheckedSize bytes = (p * p * 2 + CheckedSize(n_voxels) * p) * sizeof(double);
  const std::string what = format_message("mtnormalise: poly_order {} gives {} polynomial terms",
                                          {std::to_string(order), std::to_string(*terms)});
  if (!bytes.addressable()) {
    return unexpected(CoreError::other(what + ", too many for the field fit's matrices to be addressed"));
  }
  ensure_allocatable(bytes.value(), what + "; the field fit needs " + byte_count_text(bytes.value()) +
                                        ", more than can be allocated");
  return Ok{};
}

CoreResult<BiasFieldDesign> design_matrix(const BiasFieldBasis& basis, const std::vector<Voxel>& voxels) {
  BiasFieldDesign phi;
  phi.rows = voxels.size();
  phi.columns = basis.size();
  std::size_t count = 0;
  if (__builtin_mul_overflow(phi.rows, phi.columns, &count) || count > SIZE_MAX / sizeof(double)) {
    return unexpected(CoreError::other("mtnormalise: polynomial design matrix is too large for this machine"));
  }
  phi.values.resize(count);
  for (std::size_t i = 0; i < voxels.size(); ++i) basis.evaluate(voxels[i], phi.values.data() + i * phi.columns);
  return phi;
}

// The field, relative to its geometric mean over the fit voxels, at or
// below which a voxel is left as it was.
constexpr double kVanishingField = 1e-12;

// The field at a voxel, in double.
double field_at(const BiasFieldBasis& basis, const Voxel& voxel, const std::vector<double>& coefficients) {
  std::vector<double> row(basis.size());
  basis.evaluate(voxel, row.data());
  return std::exp(dot(row.data(), coefficients));
}

CoreError field_out_of_range(const Voxel& voxel, double field, double target) {
  return CoreError::other(format_message(
      "mtnormalise: the bias field is {} at voxel {} of the mask, where it or the factor that divides it out "
      "leaves float32's normal range [{}, {}]; the field is about the tissue sum over target_sum ({}), so the "
      "tissue maps and target_sum lie too many orders of magnitude apart",
      {format_message_number(field), format_shape({voxel[0], voxel[1], voxel[2]}),
       format_message_number(static_cast<double>(std::numeric_limits<float>::min())),
       format_message_number(static_cast<double>(std::numeric_limits<float>::max())),
       format_message_number(target)}));
}

// The element at position ⌊m/2⌋ of the m positive tissue sums in ascending
// order; none without a positive sum.
std::optional<double> middle_positive_sum(const std::vector<TissueTriple>& triples) {
  std::vector<double> sums = positive_tissue_sums(triples);
  if (sums.empty()) return std::nullopt;
  const auto middle = sums.begin() + static_cast<std::ptrdiff_t>(sums.size() / 2);
  std::nth_element(sums.begin(), middle, sums.end());
  return *middle;
}

// The field is about the tissue sum over the target. Where the middle of
// the positive sums over the target lies beyond float32's normal range, the
// fitted field would too, and the fit itself may fail on squares beyond
// the doubles first: refused before it starts.
CoreResult<Ok> check_field_scale(const std::vector<TissueTriple>& triples, double target) {
  const std::optional<double> middle = middle_positive_sum(triples);
  if (!middle) return Ok{};
  const double field = *middle / target;
  if (field >= static_cast<double>(std::numeric_limits<float>::min()) &&
      field <= static_cast<double>(std::numeric_limits<float>::max())) {
    return Ok{};
  }
  return unexpected(CoreError::other(format_message(
      "mtnormalise: the middle tissue sum {} over target_sum ({}) makes the bias field about {}, beyond "
      "float32's normal range [{}, {}], so the tissue maps and target_sum lie too many orders of magnitude apart",
      {format_message_number(*middle), format_message_number(target), format_message_number(field),
       format_message_number(static_cast<double>(std::numeric_limits<float>::min())),
       format_message_number(static_cast<double>(std::numeric_limits<float>::max()))})));
}

}  // namespace

CoreResult<BiasFieldBasis> BiasFieldBasis::create(const Shape<3>& grid, std::uint64_t order) {
  const std::optional<std::uint64_t> count = term_count(order);
  if (!count || *count > SIZE_MAX / sizeof(Term)) return unexpected(too_many_terms(order));
  BiasFieldBasis basis;
  basis.terms_.reserve(*count);
  for (std::uint64_t a = 0; a <= order; ++a) {
    for (std::uint64_t b = 0; b <= order - a; ++b) {
      for (std::uint64_t c = 0; c <= order - a - b; ++c) basis.terms_.push_back({a, b, c});
    }
  }
  for (std::size_t axis = 0; axis < 3; ++axis) {
    basis.centre_[axis] = grid[axis] == 0 ? 0.0 : static_cast<double>(grid[axis] - 1) / 2.0;
  }
  basis.scale_ = std::max(static_cast<double>(grid[0] + grid[1] + grid[2]) / 6.0, 1.0);
  return basis;
}

void BiasFieldBasis::evaluate(const Voxel& voxel, double* row) const {
  const double x = (static_cast<double>(voxel[0]) - centre_[0]) / scale_;
  const double y = (static_cast<double>(voxel[1]) - centre_[1]) / scale_;
  const double z = (static_cast<double>(voxel[2]) - centre_[2]) / scale_;
  for (std::size_t j = 0; j < terms_.size(); ++j) {
    const Term& t = terms_[j];
    row[j] = powi(z, t.c) * (powi(y, t.b) * powi(x, t.a));
  }
}

std::vector<TissueTriple> gather_tissue_triples(const std::vector<Voxel>& voxels, const NdArray<float, 4>& wm,
                                                const NdArray<float, 3>& gm, const NdArray<float, 3>& csf) {
  const auto positive = [](float v) {
    const double d = static_cast<double>(v);
    return std::isfinite(d) && d > 0.0 ? d : 0.0;
  };
  std::vector<TissueTriple> triples;
  triples.reserve(voxels.size());
  for (const Voxel& v : voxels) {
    triples.push_back({positive(wm(v[0], v[1], v[2], 0)), positive(gm(v[0], v[1], v[2])),
                       positive(csf(v[0], v[1], v[2]))});
  }
  return triples;
}

std::vector<double> positive_tissue_sums(const std::vector<TissueTriple>& triples) {
  std::vector<double> sums;
  for (const TissueTriple& t : triples) {
    const double sum = t[0] + t[1] + t[2];
    if (sum > 0.0) sums.push_back(sum);
  }
  return sums;
}

std::vector<std::uint8_t> initial_weights(const std::vector<TissueTriple>& triples) {
  std::vector<std::uint8_t> weights(triples.size());
  for (std::size_t i = 0; i < triples.size(); ++i) {
    const double sum = triples[i][0] + triples[i][1] + triples[i][2];
    weights[i] = std::isfinite(sum) && sum > 0.0 ? 1 : 0;
  }
  return weights;
}

std::size_t outlier_weights(double k, const std::vector<TissueTriple>& triples, const std::vector<double>& field,
                            const TissueFactors& factors, std::vector<std::uint8_t>& weights) {
  const std::size_t n = triples.size();
  require(field.size() == n && weights.size() == n, "mtnormalise: per-voxel lists differ in length");
  if (n == 0) return 0;
  std::vector<double> residuals(n);
  for (std::size_t i = 0; i < n; ++i) residuals[i] = std::log(balanced_sum(triples[i], factors) / field[i]);

  std::vector<double> sorted = residuals;
  const std::size_t p1 = quartile_position(0.25, n), p3 = quartile_position(0.75, n);
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(p1), sorted.end(), nan_first_less);
  const double q1 = sorted[p1];
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(p3), sorted.end(), nan_first_less);
  const double q3 = sorted[p3];
  const double iqr = q3 - q1;
  const double lower = q1 - k * iqr, upper = q3 + k * iqr;

  std::size_t changed = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double r = residuals[i];
    const std::uint8_t w = std::isfinite(r) && lower <= r && r <= upper ? 1 : 0;
    if (w != weights[i]) ++changed;
    weights[i] = w;
  }
  return changed;
}

CoreResult<Ok> fit_bias_field(double log_target, const BiasFieldDesign& phi, const std::vector<TissueTriple>& triples,
                              const TissueFactors& factors, const std::vector<std::uint8_t>& weights,
                              std::vector<double>& coefficients, std::vector<double>& field) {
  const std::size_t n = phi.rows, p = phi.columns;
  require(triples.size() == n && weights.size() == n && field.size() == n && coefficients.size() == p,
          "mtnormalise: field fit inputs differ in length");
  Eigen::MatrixXd m = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(p), static_cast<Eigen::Index>(p));
  Eigen::VectorXd v = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(p));
  for (std::size_t i = 0; i < n; ++i) {
    if (weights[i] != 1) continue;
    const double* row = phi.row(i);
    const double sum = balanced_sum(triples[i], factors);
    const double bracket = sum > 0.0 ? std::log(sum) - log_target : 0.0;
    for (std::size_t j = 0; j < p; ++j) {
      const auto jj = static_cast<Eigen::Index>(j);
      for (std::size_t l = 0; l <= j; ++l) m(jj, static_cast<Eigen::Index>(l)) += row[j] * row[l];
      v(jj) += row[j] * bracket;
    }
  }
  m.triangularView<Eigen::StrictlyUpper>() = m.transpose();
  add_diagonal_ridge(m);
  tul::fix_eigen_blocking();
  const Eigen::LLT<Eigen::MatrixXd> llt(m);
  if (llt.info() != Eigen::Success) {
    return unexpected(CoreError::other("mtnormalise: field normal equations not PD \xE2\x80\x94 try a lower poly_order"));
  }
  const Eigen::VectorXd c = llt.solve(v);
  for (std::size_t j = 0; j < p; ++j) coefficients[j] = c(static_cast<Eigen::Index>(j));
  for (std::size_t i = 0; i < n; ++i) field[i] = std::exp(dot(phi.row(i), coefficients));
  return Ok{};
}

std::vector<double> copy_poly_coefs(const std::vector<double>& coefficients) { return coefficients; }

namespace {

// The grids and counts the call needs, before anything is read.
CoreResult<Ok> check_mtnormalise_inputs(const NdArray<float, 4>& wm, const NdArray<float, 3>& gm,
                                        const NdArray<float, 3>& csf, const Shape<3>& grid,
                                        const MtNormaliseOptions& options) {
  // Where the three tissue maps agree with each other, the mask is the one
  // that differs; otherwise the first tissue that differs from the mask is
  // named.
  const Shape<3> wm_grid{wm.shape(0), wm.shape(1), wm.shape(2)};
  if (gm.shape() == wm_grid && csf.shape() == wm_grid && wm_grid != grid) {
    return unexpected(CoreError::dimension(
        format_message("mtnormalise: mask spatial dims {} \xE2\x89\xA0 WM, GM and CSF {}",
                       {format_shape(grid), format_shape(wm_grid)})));
  }
  const std::array<std::pair<const char*, Shape<3>>, 3> tissues{
      {{"WM", wm_grid}, {"GM", gm.shape()}, {"CSF", csf.shape()}}};
  for (const auto& [name, tissue_grid] : tissues) {
    if (tissue_grid != grid) {
      return unexpected(CoreError::dimension(format_message("mtnormalise: {} spatial dims {} \xE2\x89\xA0 mask {}",
                                                            {name, format_shape(tissue_grid), format_shape(grid)})));
    }
  }
  if (options.niter == 0 || options.balance_maxiter == 0) {
    return unexpected(CoreError::other(std::string(kMtnormaliseIterationsRefusal)));
  }
  if (wm.shape(3) == 0) {
    return unexpected(CoreError::other("mtnormalise: WM volume has no channel; channel 0 must hold the l=0 coefficient"));
  }
  return Ok{};
}

// The target of the balanced sum: the one given, checked against the
// tissues' scale, else the middle of the positive sums.
CoreResult<double> resolve_target(const std::vector<TissueTriple>& triples, const MtNormaliseOptions& options) {
  if (options.target_sum) {
    const double target = *options.target_sum;
    // An infinite target makes every field value infinite or NaN.
    if (!(std::isfinite(target) && target > 0.0)) {
      return unexpected(CoreError::other(format_message(kMtnormaliseTargetRefusal, {format_message_number(target)})));
    }
    if (auto refused = check_field_scale(triples, target); !refused) return unexpected(refused.error());
    return target;
  }
  const std::optional<double> middle = middle_positive_sum(triples);
  if (!middle) return unexpected(CoreError::other("mtnormalise: no masked voxels with positive l=0 sum"));
  return *middle;
}

// Where the iterations leave the fit: each masked voxel's weight (1: fitted)
// and field value, the field's polynomial and the tissue balance.
struct FieldEstimate {
  std::vector<std::uint8_t> weights;
  std::vector<double> field;
  std::vector<double> coefficients;
  TissueFactors factors{1.0, 1.0, 1.0};
};

// Every outer iteration balances the tissues (passes until no weight
// changes, at most balance_maxiter) and then refits the field.
CoreResult<FieldEstimate> estimate_field(const BiasFieldDesign& phi, const std::vector<TissueTriple>& triples,
                                         double log_target, const MtNormaliseOptions& options) {
  FieldEstimate estimate;
  estimate.weights = initial_weights(triples);
  estimate.field.assign(phi.rows, 1.0);
  estimate.coefficients.assign(phi.columns, 0.0);
  (void)outlier_weights(3.0, triples, estimate.field, estimate.factors, estimate.weights);
  for (std::uint64_t iteration = 0; iteration < options.niter; ++iteration) {
    for (std::uint64_t pass = 1;; ++pass) {
      auto solved = balance_factors(triples, estimate.field, estimate.weights);
      if (!solved) return unexpected(solved.error());
      estimate.factors = *solved;
      const std::size_t changed = outlier_weights(1.5, triples, estimate.field, estimate.factors, estimate.weights);
      if (changed == 0 || pass >= options.balance_maxiter) break;
    }
    auto fitted = fit_bias_field(log_target, phi, triples, estimate.factors, estimate.weights,
                                 estimate.coefficients, estimate.field);
    if (!fitted) return unexpected(fitted.error());
  }
  return estimate;
}

// The field at every voxel of the grid, in C order.
NdArray<float, 3> bias_field_on_grid(const BiasFieldBasis& basis, const Shape<3>& grid,
                                     const std::vector<double>& coefficients) {
  NdArray<float, 3> bias(grid, NdArray<float, 3>::Uninitialized{});
  std::vector<double> row(basis.size());
  float* out = bias.data();
  for (std::size_t x = 0; x < grid[0]; ++x) {
    for (std::size_t y = 0; y < grid[1]; ++y) {
      for (std::size_t z = 0; z < grid[2]; ++z) {
        basis.evaluate({x, y, z}, row.data());
        *out++ = static_cast<float>(std::exp(dot(row.data(), coefficients)));
      }
    }
  }
  return bias;
}

// The fit voxels' count, the geometric mean of their field and their mean
// absolute log residual, summed in voxel order.
void summarise_fit(const FieldEstimate& estimate, const std::vector<TissueTriple>& triples, double log_target,
                   MtNormaliseDiagnostics& diagnostics) {
  std::uint64_t fit_voxels = 0;
  double log_field_sum = 0.0, residual_sum = 0.0;
  for (std::size_t i = 0; i < triples.size(); ++i) {
    if (estimate.weights[i] != 1) continue;
    ++fit_voxels;
    log_field_sum += std::log(estimate.field[i]);
    const double sum = balanced_sum(triples[i], estimate.factors);
    if (sum > 0.0) residual_sum += std::fabs(std::log(sum / estimate.field[i]) - log_target);
  }
  const double count = static_cast<double>(fit_voxels);
  diagnostics.n_fit_voxels = fit_voxels;
  diagnostics.lognorm_scale = fit_voxels > 0 ? std::exp(log_field_sum / count) : 1.0;
  diagnostics.mean_abs_log_residual = fit_voxels > 0 ? residual_sum / count : 0.0;
}

// What divides voxel i's map of `tissue`: the applied factor over the field,
// in float32.
float tissue_scale(const TissueFactors& applied, const float* bias, std::size_t i, std::size_t tissue) {
  return static_cast<float>(applied[tissue] / static_cast<double>(bias[i]));
}

// The field is returned, and divided out, in float32. Over the mask, where
// it is fitted, the field and the factors that divide it out must be normal
// float32 numbers: a field that rounds to 0, to a subnormal or to an
// infinity there (tissue maps and target_sum too many orders of magnitude
// apart) would leave the maps unchanged, imprecise or zeroed, so such a call
// is refused before any map moves.
CoreResult<Ok> check_field_is_normal(const std::vector<Voxel>& voxels, const Shape<3>& grid,
                                     const MtNormaliseDiagnostics& diagnostics, const TissueFactors& applied,
                                     const BiasFieldBasis& basis, const std::vector<double>& coefficients,
                                     double target) {
  const float* bias = diagnostics.bias_field.data();
  const bool scale_known = std::isfinite(diagnostics.lognorm_scale) && diagnostics.lognorm_scale > 0.0;
  for (const Voxel& v : voxels) {
    const std::size_t i = (v[0] * grid[1] + v[1]) * grid[2] + v[2];
    if (!scale_known || !std::isnormal(bias[i]) || !std::isnormal(tissue_scale(applied, bias, i, 0)) ||
        !std::isnormal(tissue_scale(applied, bias, i, 1)) || !std::isnormal(tissue_scale(applied, bias, i, 2))) {
      return unexpected(field_out_of_range(v, field_at(basis, v, coefficients), target));
    }
  }
  return Ok{};
}

// The field (and the factors, when asked) divided out of every grid voxel;
// a voxel whose field is not a number or vanishes beside the field's scale
// (1e-12 of its geometric mean over the fit voxels, so that maps and
// targets of every scale are judged alike) is left as it was.
void divide_out_field(const MtNormaliseDiagnostics& diagnostics, const TissueFactors& applied,
                      NdArray<float, 4>& wm, NdArray<float, 3>& gm, NdArray<float, 3>& csf) {
  const float* bias = diagnostics.bias_field.data();
  const double vanishing = kVanishingField * diagnostics.lognorm_scale;
  const std::size_t channels = wm.shape(3);
  for (std::size_t i = 0; i < diagnostics.bias_field.size(); ++i) {
    const double f = static_cast<double>(bias[i]);
    if (std::isnan(f) || f <= vanishing) continue;
    const float wm_scale = tissue_scale(applied, bias, i, 0);
    float* wm_voxel = wm.data() + i * channels;
    for (std::size_t k = 0; k < channels; ++k) wm_voxel[k] *= wm_scale;
    gm.data()[i] *= tissue_scale(applied, bias, i, 1);
    csf.data()[i] *= tissue_scale(applied, bias, i, 2);
  }
}

}  // namespace

CoreResult<MtNormaliseDiagnostics> mtnormalise_core(NdArray<float, 4>& wm, NdArray<float, 3>& gm,
                                                    NdArray<float, 3>& csf, const NdArray<bool, 3>& mask,
                                                    const MtNormaliseOptions& options) {
  const Shape<3>& grid = mask.shape();
  if (auto checked = check_mtnormalise_inputs(wm, gm, csf, grid, options); !checked) {
    return unexpected(checked.error());
  }
  const std::vector<Voxel> voxels = masked_voxels(StridedView<bool, 3>(mask));
  if (voxels.empty()) return unexpected(CoreError::other("mtnormalise: mask contains no voxels"));
  const std::vector<TissueTriple> triples = gather_tissue_triples(voxels, wm, gm, csf);

  const CoreResult<double> target = resolve_target(triples, options);
  if (!target) return unexpected(target.error());
  const double log_target = std::log(*target);

  if (auto fits = check_fit_size(options.poly_order, voxels.size()); !fits) return unexpected(fits.error());
  auto basis = BiasFieldBasis::create(grid, options.poly_order);
  if (!basis) return unexpected(basis.error());
  auto design = design_matrix(*basis, voxels);
  if (!design) return unexpected(design.error());
  auto estimate = estimate_field(*design, triples, log_target, options);
  if (!estimate) return unexpected(estimate.error());

  MtNormaliseDiagnostics diagnostics;
  diagnostics.bias_field = bias_field_on_grid(*basis, grid, estimate->coefficients);
  summarise_fit(*estimate, triples, log_target, diagnostics);
  const TissueFactors applied = options.balanced ? estimate->factors : TissueFactors{1.0, 1.0, 1.0};
  if (auto normal = check_field_is_normal(voxels, grid, diagnostics, applied, *basis, estimate->coefficients, *target);
      !normal) {
    return unexpected(normal.error());
  }
  divide_out_field(diagnostics, applied, wm, gm, csf);

  diagnostics.poly_coefs = copy_poly_coefs(estimate->coefficients);
  diagnostics.target_sum = *target;
  diagnostics.balance_factors = estimate->factors;
  diagnostics.iterations = options.niter;
  return diagnostics;
}

}  // namespace orvane
