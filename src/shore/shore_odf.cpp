#include "shore/shore_odf.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "core/internal_failure.hpp"
#include "core/parallel.hpp"

namespace orvane {

namespace {

// ₂F₁(l − n, l/2 + 3/2; l + 3/2; 2) by its series. With l − n a non-positive
// integer the terms vanish exactly from j = n − l on; the cap of 200 terms and
// the relative cut only matter for non-finite inputs.
double odf_hypergeometric(double l, double n) {
  double sum = 1.0;
  double term = 1.0;
  for (int j = 0; j < 200; ++j) {
    const double jd = static_cast<double>(j);
    term = term * ((jd + l / 2.0 + 1.5) * (l - n + jd)) / ((jd + l + 1.5) * (jd + 1.0)) * 2.0;
    sum = sum + term;
    if (term == 0.0 || std::abs(term) < 1e-15 * std::max(std::abs(sum), 1.0)) break;
  }
  return sum;
}

// The factor that turns the SHORE coefficient of block (n, l) into the SH
// coefficient of the ODF: the radial integral of the Laguerre–Gaussian
// function against r², in closed form.
double odf_block_factor(std::uint32_t n, std::uint32_t l, double zeta_15) {
  const double nd = static_cast<double>(n);
  const double ld = static_cast<double>(l);
  const double f = shore_factorial(n - l);
  const double gamma_n = gamma(nd + 1.5);
  const double sign = ((n - l / 2) % 2 == 1) ? -1.0 : 1.0;
  return std::exp2(ld / 2.0 + 1.5) * (gamma_n * gamma(ld / 2.0 + 1.5) / (gamma(ld + 1.5) * f)) *
         (sign * std::sqrt(2.0 * f / (zeta_15 * gamma_n))) * odf_hypergeometric(ld, nd);
}

}  // namespace

std::uint32_t shore_odf_sh_count(std::uint32_t lmax) {
  const std::uint64_t count = (static_cast<std::uint64_t>(lmax) + 1) * (static_cast<std::uint64_t>(lmax) + 2) / 2;
  require(count <= UINT32_MAX, "SH coefficient count overflows 32 bits");
  return static_cast<std::uint32_t>(count);
}

Eigen::MatrixXd shore_odf_sh_matrix(const ShoreBasis& basis, std::uint32_t lmax) {
  const Eigen::Index rows = shore_odf_sh_count(lmax);
  const Eigen::Index cols = static_cast<Eigen::Index>(basis.size());
  Eigen::MatrixXd b = Eigen::MatrixXd::Zero(rows, cols);
  const double zeta_15 = std::pow(basis.zeta, 1.5);

  Eigen::Index column = 0;
  for (std::uint32_t n = 0; n <= basis.radial_order; ++n) {
    for (std::uint32_t l = 0; l <= n; l += 2) {
      const Eigen::Index width = 2 * static_cast<Eigen::Index>(l) + 1;
      if (l <= lmax) {
        const double kappa = odf_block_factor(n, l, zeta_15);
        const Eigen::Index centre = static_cast<Eigen::Index>(l) * (static_cast<Eigen::Index>(l) + 1) / 2;
        for (std::int32_t m = -static_cast<std::int32_t>(l); m <= static_cast<std::int32_t>(l); ++m) {
          // SHORE keeps cosines at negative and sines at positive orders, the
          // positive even sines negated; tournier07 has them the other way
          // round, so order m lands on −m.
          const double sign = (m > 0 && m % 2 == 0) ? -1.0 : 1.0;
          const Eigen::Index row = centre - m;
          const Eigen::Index col = column + static_cast<Eigen::Index>(l) + m;
          require(row >= 0 && row < rows && col >= 0 && col < cols, "ODF projection index outside the matrix");
          b(row, col) = sign * kappa;
        }
      }
      column += width;
    }
  }
  require(column == cols, "ODF projection columns do not match the basis");
  return b;
}

void project_coefficients(const StridedView<float, 4>& coefficients, const std::optional<StridedView<bool, 3>>& mask,
                          const Eigen::MatrixXd& projection, NdArray<float, 4>& output) {
  const std::size_t nx = coefficients.shape(0);
  const std::size_t ny = coefficients.shape(1);
  const std::size_t nz = coefficients.shape(2);
  const std::size_t k_count = coefficients.shape(3);
  const std::size_t c_count = static_cast<std::size_t>(projection.rows());
  require(static_cast<std::size_t>(projection.cols()) == k_count, "projection and coefficients disagree on K");
  require(output.shape() == Shape<4>{nx, ny, nz, c_count}, "projection output has the wrong shape");
  if (mask) {
    require(mask->shape(0) >= nx && mask->shape(1) >= ny && mask->shape(2) >= nz, "mask smaller than the grid");
  }

  // Row-major copy, so that each output channel reads one contiguous row.
  const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> rows = projection;
  // B is sparse: a SHORE block (n, l) reaches only the SH coefficients of
  // degree l. Each channel keeps its non-zero entries in column order. With
  // finite coefficients a zero entry adds ±0 to a sum that is never −0 (it
  // starts at +0), which leaves the sum as it is; so summing the kept
  // entries alone, in the same order, gives the bits of the whole row. A
  // voxel with a coefficient that is not finite has no ODF: every one of its
  // SH coefficients is NaN, as every microstructure scalar of it is.
  std::vector<std::size_t> starts(c_count + 1, 0);
  std::vector<std::size_t> columns;
  std::vector<double> values;
  for (std::size_t i = 0; i < c_count; ++i) {
    const double* row = rows.data() + i * k_count;
    for (std::size_t k = 0; k < k_count; ++k) {
      if (row[k] == 0.0) continue;
      columns.push_back(k);
      values.push_back(row[k]);
    }
    starts[i + 1] = columns.size();
  }
  parallel_for(nx, [&](std::size_t x) {
    std::vector<double> c(k_count);  // one per slab, reused for its voxels
    for (std::size_t y = 0; y < ny; ++y) {
      for (std::size_t z = 0; z < nz; ++z) {
        if (mask && !(*mask)(x, y, z)) continue;
        bool finite = true;
        for (std::size_t k = 0; k < k_count; ++k) {
          const float value = coefficients(x, y, z, k);
          finite &= std::isfinite(value);
          c[k] = static_cast<double>(value);
        }
        float* out = output.data() + output.offset(x, y, z, std::size_t{0});
        if (finite) {
          for (std::size_t i = 0; i < c_count; ++i) {
            double v = 0.0;
            for (std::size_t e = starts[i]; e < starts[i + 1]; ++e) v += c[columns[e]] * values[e];
            out[i] = static_cast<float>(v);
          }
        } else {
          std::fill(out, out + c_count, std::numeric_limits<float>::quiet_NaN());
        }
      }
    }
  });
}

}  // namespace orvane
