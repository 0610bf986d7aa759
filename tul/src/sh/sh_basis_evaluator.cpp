#include "tul/sh_basis_evaluator.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/Cholesky>
#include <Eigen/Core>

#include "sh/sh_checks.hpp"
#include "tul/container_access.hpp"
#include "tul/little_endian.hpp"
#include "tul/descoteaux_sh.hpp"
#include "tul/eigen_blocking.hpp"
#include "tul/message.hpp"
#include "tul/sh_basis.hpp"
#include "tul/text.hpp"

namespace tul {
namespace {

// The golden angle pi (3 - sqrt 5), as the sampling sphere uses it.
constexpr double kGoldenAngle = 2.399963229728653;
constexpr double kEpsilon = 2.220446049250313e-16;
constexpr std::size_t kMinSamples = 600;

using MatrixXdRow = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// The farthest a fitted entry may lie from the 0 or ±1 it stands for: the
// fit's error comes from its float32 samples (about 1e-6), far inside it.
constexpr double kSignedPermutationTolerance = 1e-3;

// Whether every entry of r is exactly 0, 1 or -1: a rotation that only
// permutes and flips the axes, as an axis-aligned grid's is.
bool permutes_axes(const Rotation3& r) {
  return std::all_of(r.begin(), r.end(), [](double v) { return v == 0.0 || v == 1.0 || v == -1.0; });
}

// A rotation that only permutes and flips the axes, and keeps the z axis,
// carries each SH function (with a change between the tournier07 and
// descoteaux07 conventions) to plus or minus one function of the target
// basis: the exact matrix is a signed permutation. The fit finds it only to
// the rounding of its float32 samples, so each of its entries is replaced by
// the 0 or ±1 nearest to it when these form a signed permutation (one ±1 in
// each row and column) within the tolerance, and the coefficients are then
// carried exactly. Otherwise (a permutation that moves the z axis mixes the
// functions of one degree with irrational weights) the fit stays.
void snap_signed_permutation(std::vector<double>& m, std::size_t n) {
  std::vector<double> snapped(m.size(), 0.0);
  std::vector<std::size_t> per_column(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t in_row = 0;
    for (std::size_t j = 0; j < n; ++j) {
      const double value = m[i * n + j];
      const double nearest = value >= 0.5 ? 1.0 : (value <= -0.5 ? -1.0 : 0.0);
      if (!(std::abs(value - nearest) <= kSignedPermutationTolerance)) return;
      if (nearest == 0.0) continue;
      snapped[i * n + j] = nearest;
      ++in_row;
      ++per_column[j];
    }
    if (in_row != 1) return;
  }
  if (std::any_of(per_column.begin(), per_column.end(), [](std::size_t c) { return c != 1; })) return;
  m = std::move(snapped);
}

}  // namespace

Result<ShMatrix> compute_b_matrix(std::span<const Direction> directions, std::uint64_t lmax, std::string_view name,
                                  bool full_basis) {
  Result<ShBasisSpec> spec = sh_basis_spec(name, lmax, full_basis);
  if (!spec) return std::move(spec).error();
  // Both builders return a dense row-major matrix: no layout to check.
  if (spec->kind == ShBasisKind::Descoteaux07) return sh2amp_cart(directions, lmax, spec->full_basis, spec->legacy);
  return tournier07_basis_matrix(directions, lmax);
}

std::size_t reorientation_sample_count(std::size_t n_coefficients) {
  return std::max(checked_size(checked_mul(n_coefficients, 4)), kMinSamples);
}

Result<std::vector<double>> sh_reorientation_matrix(std::uint64_t lmax, std::string_view source,
                                                    std::string_view target, bool full_basis, const Rotation3& r) {
  Result<ShBasisSpec> source_spec = sh_basis_spec(source, lmax, full_basis);
  if (!source_spec) return std::move(source_spec).error();
  Result<ShBasisSpec> target_spec = sh_basis_spec(target, lmax, full_basis);
  if (!target_spec) return std::move(target_spec).error();
  const auto count_of = [&](const ShBasisSpec& spec) {
    const bool full = spec.kind == ShBasisKind::Descoteaux07 && spec.full_basis;
    const std::optional<std::uint64_t> n = sh_coefficient_count(lmax, full);
    if (!n) fail(kShIndexGuard);
    return checked_size(*n);
  };
  const std::size_t n_coef = count_of(*target_spec);
  if (count_of(*source_spec) != n_coef) {
    return TulError::format(
        format_message("SH bases {} and {} differ in size at lmax {}", {source, target, decimal(lmax)}));
  }

  const std::size_t n_points = reorientation_sample_count(n_coef);
  std::vector<Direction> unrotated(n_points);
  std::vector<Direction> rotated(n_points);
  const double nd = static_cast<double>(n_points);
  for (std::size_t j = 0; j < n_points; ++j) {
    const double jd = static_cast<double>(j);
    const double a = jd * kGoldenAngle;
    const double z = 1.0 - ((jd + 0.5) * 2.0) / nd;
    const double rho = std::sqrt(1.0 - z * z);
    const double u[3] = {rho * std::cos(a), rho * std::sin(a), z};
    double v[3];
    for (int i = 0; i < 3; ++i) v[i] = r[3 * i] * u[0] + r[3 * i + 1] * u[1] + r[3 * i + 2] * u[2];
    const double length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (length <= kEpsilon) return TulError::format("SH reorientation matrix is singular");
    unrotated[j] = {static_cast<float>(u[0]), static_cast<float>(u[1]), static_cast<float>(u[2])};
    rotated[j] = {static_cast<float>(v[0] / length), static_cast<float>(v[1] / length),
                  static_cast<float>(v[2] / length)};
  }

  Result<ShMatrix> b_src = compute_b_matrix(rotated, lmax, source, full_basis);
  if (!b_src) return std::move(b_src).error();
  Result<ShMatrix> b_dst = compute_b_matrix(unrotated, lmax, target, full_basis);
  if (!b_dst) return std::move(b_dst).error();
  require(static_cast<std::size_t>(b_src->cols()) == n_coef && static_cast<std::size_t>(b_dst->cols()) == n_coef,
          "SH basis matrix width does not match the coefficient count");
  const Eigen::MatrixXd src = b_src->cast<double>();
  const Eigen::MatrixXd dst = b_dst->cast<double>();
  fix_eigen_blocking();
  const Eigen::MatrixXd g = dst.transpose() * dst;
  const Eigen::MatrixXd h = dst.transpose() * src;
  const Eigen::LLT<Eigen::MatrixXd> cholesky(g);
  if (cholesky.info() != Eigen::Success) return TulError::format("SH reorientation fit is ill-conditioned");
  const MatrixXdRow m = cholesky.solve(h);
  std::vector<double> matrix(m.data(), m.data() + m.size());
  if (permutes_axes(r)) snap_signed_permutation(matrix, n_coef);
  return matrix;
}

void apply_sh_matrix_chunked(std::span<const double> m, std::size_t chunk, std::span<float> data) {
  require(chunk != 0, "chunk size must be non-zero");
  require(m.size() == checked_mul(chunk, chunk), "coefficient-space matrix is not chunk x chunk");
  std::vector<double> scratch(chunk);
  for (std::size_t start = 0; chunk <= data.size() - start; start += chunk) {
    float* c = data.data() + start;
    for (std::size_t i = 0; i < chunk; ++i) {
      const double* row = m.data() + i * chunk;
      double sum = -0.0;
      for (std::size_t k = 0; k < chunk; ++k) sum += static_cast<double>(c[k]) * row[k];
      scratch[i] = sum;
    }
    for (std::size_t i = 0; i < chunk; ++i) c[i] = static_cast<float>(scratch[i]);
  }
}

std::optional<std::string> header_sh_basis_name(const TulHeader& header) {
  if (!header.sh_basis || header.sh_basis->empty()) return std::nullopt;
  const std::string lower = tul::lower_ascii(*header.sh_basis);
  if (lower == "dipy" || lower == "descoteaux07") {
    return std::string(header.sh_legacy.value_or(false) ? "descoteaux07_legacy" : "descoteaux07");
  }
  if (lower == "mrtrix" || lower == "mrtrix3" || lower == "tournier07") return std::string("tournier07");
  return std::nullopt;
}

std::optional<std::string> header_sh_basis_name(const TulContainer& container) {
  return header_sh_basis_name(container.header);
}

Rotation3 voxel_rotation(const std::array<double, 16>& voxel_to_rasmm) {
  Rotation3 r{};
  for (std::size_t j = 0; j < 3; ++j) {
    const double a = voxel_to_rasmm[j];
    const double b = voxel_to_rasmm[4 + j];
    const double c = voxel_to_rasmm[8 + j];
    const double length = std::sqrt(a * a + b * b + c * c);
    if (!(length > 0.0)) continue;
    r[j] = static_cast<double>(static_cast<float>(a / length));
    r[3 + j] = static_cast<double>(static_cast<float>(b / length));
    r[6 + j] = static_cast<double>(static_cast<float>(c / length));
  }
  return r;
}

Result<std::optional<DipyShCoefficients>> sh_coefficients_in_dipy_basis(const TulContainer& container, bool current) {
  using Outcome = std::optional<DipyShCoefficients>;
  const TulHeader& header = container.header;
  const Result<F32View> view = sh_coefficients_view(container);
  if (!view) return Outcome{};
  const std::optional<std::string> source_name = header_sh_basis_name(header);
  if (!source_name) return Outcome{};
  const std::uint64_t n_columns = view->ncols;
  std::uint64_t lmax = 0;
  bool full_basis = false;
  if (header.sh_order) {
    lmax = *header.sh_order;
    full_basis = header.sh_full_basis.value_or(false);
  } else if (header.sh_full_basis.value_or(false)) {
    return Outcome{};
  } else {
    // The smallest symmetric degree whose count is the column count.
    bool found = false;
    for (std::uint64_t d = 0;; ++d) {
      const std::optional<std::uint64_t> count = sh_coefficient_count(d, false);
      if (!count || *count > n_columns) break;
      if (*count == n_columns) {
        lmax = d;
        found = true;
        break;
      }
    }
    if (!found) return Outcome{};
  }

  require(view->nrows() >= header.nb_voxels, "SH coefficient view has fewer rows than masked voxels");
  DipyShCoefficients out;
  out.n_columns = n_columns;
  out.rows.resize(checked_size(checked_mul(header.nb_voxels, n_columns)));
  load_le_block(view->bytes.data(), out.rows.size(), out.rows.data());

  const std::string_view target = current ? "descoteaux07" : "descoteaux07_legacy";
  const Rotation3 r = voxel_rotation(header.voxel_to_rasmm);
  bool identity = true;
  for (std::size_t i = 0; i < 9; ++i) {
    const double expected = (i % 4 == 0) ? 1.0 : 0.0;
    if (!(std::abs(r[i] - expected) <= 1e-6)) identity = false;
  }
  if (*source_name == target && identity) return Outcome{std::move(out)};

  Result<std::vector<double>> m = sh_reorientation_matrix(lmax, *source_name, target, full_basis, r);
  if (!m) return std::move(m).error();
  apply_sh_matrix_chunked(*m, checked_size(n_columns), out.rows);
  return Outcome{std::move(out)};
}

}  // namespace tul
