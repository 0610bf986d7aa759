/*
 * Builds the SHORE basis and its design matrix, along with the special functions they need:
 * Laguerre and normalised Legendre values, real spherical harmonics, Γ and factorials. Entry
 * counts are computed exactly in 128-bit arithmetic. The design matrix turns each volume's b-value
 * and direction into a q-space point using the diffusion time. It evaluates the harmonics once per
 * even degree and multiplies them by the Laguerre–Gaussian radial factor of each (n, l) block,
 * filling columns in the same order as the basis indices. Separate checks of ζ and the timing
 * return refusal text instead of computing anything.
 */
#include "shore/basis.hpp"

#include <array>
#include <cmath>
#include <limits>

#include "core/format.hpp"
#include "core/internal_failure.hpp"
#include "tul/numbers.hpp"

namespace orvane {

namespace {

using tul::kPi;

constexpr double kFourPi = 12.566370614359172;
constexpr double kFourPiSquared = 39.47841760435743;
constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kSqrtTwoPi = 2.5066282746310002;
constexpr double kY00 = 0.28209479177387814;  // 1/(2√π)

// Holds k! for k = 0..20, built at compile time as running products; shore_factorial reads it and
// switches to gamma above 20.
constexpr std::array<double, 21> kFactorials = [] {
  std::array<double, 21> f{};
  double v = 1.0;
  for (std::size_t k = 0; k < f.size(); ++k) {
    if (k > 0) v *= static_cast<double>(k);
    f[k] = v;
  }
  return f;
}();

// K for a radial order whose count fits a size.
std::size_t coefficient_count(std::uint32_t radial_order) {
  const std::optional<std::size_t> count = shore_coefficient_count(radial_order);
  require(count.has_value(), "SHORE radial order too large for a coefficient list");
  return *count;
}

// Generalised Laguerre polynomial L_k^(alpha)(x) by the three-term recurrence.
double laguerre(std::uint32_t k, double alpha, double x) {
  double previous = 1.0;
  if (k == 0) return previous;
  // L_1 = α + 1 − x. Each pass applies (j+1)L_{j+1} = (2j+1+α−x)L_j − (j+α)L_{j−1}, so the loop
  // runs k − 1 times and keeps only the last two values.
  double current = (alpha + 1.0) - x;
  for (std::uint32_t j = 1; j < k; ++j) {
    const double jd = static_cast<double>(j);
    const double next = (((2.0 * jd + 1.0) + alpha - x) * current - (jd + alpha) * previous) / (jd + 1.0);
    previous = current;
    current = next;
  }
  return current;
}

struct QPoint {
  double radius = 0.0;
  double phi = 0.0;
  double theta = 0.0;
};

QPoint q_point(const GradientTable& table, std::size_t volume, double a) {
  const double b = table.bvals[volume];
  // q = √(b/a), where the caller passes a = 4π²τ. B-values at or below the table's b0 threshold
  // map to q = 0, so those volumes get radius 0 and theta 0.
  const double q = b <= table.b0_threshold ? 0.0 : std::sqrt(b / a);
  const Vec3& g = table.bvecs[volume];
  const double vx = q * g[0];
  const double vy = q * g[1];
  const double vz = q * g[2];
  QPoint p;
  p.radius = std::sqrt(vz * vz + (vy * vy + vx * vx));
  p.phi = std::atan2(vy, vx);
  // atan2 gives NaN when a vector component is NaN; phi falls back to 0 in that case.
  if (std::isnan(p.phi)) p.phi = 0.0;
  const double r2 = p.radius * p.radius;
  // The cosine is clamped to [−1, 1] because rounding in the radius can push vz / radius just
  // outside acos's domain. A zero radius takes theta = 0 instead of dividing by zero.
  p.theta = r2 > 0.0 ? std::acos(std::fmin(1.0, std::fmax(-1.0, vz / p.radius))) : 0.0;
  return p;
}

// Order n holds (h + 1)(2h + 1) entries with h = n / 2, so the orders 2h and
// 2h + 1 hold the same count. With S(H) the sum of (h + 1)(2h + 1) over
// h = 0..H, which is (H + 1)(H + 2)(4H + 3) / 6, the total is 2 S(H) for
// N = 2H + 1 and 2 S(H) - (H + 1)(2H + 1) for N = 2H. Every term stays below
// 2^96 for a 32-bit order.
unsigned __int128 wide_coefficient_count(std::uint32_t radial_order) {
  using U = unsigned __int128;
  const U h = radial_order / 2;
  // (h+1)(h+2)(4h+3) is always a multiple of 6, so dividing by 3 is exact. For N = 6, h = 3 gives
  // 4·5·15/3 = 100; the even order then subtracts 4·7 = 28, leaving 72. N = 0 gives 2 − 1 = 1.
  const U twice_sum = (h + 1) * (h + 2) * (4 * h + 3) / 3;
  return radial_order % 2 == 1 ? twice_sum : twice_sum - (h + 1) * (2 * h + 1);
}

}  // namespace

std::optional<std::size_t> shore_coefficient_count(std::uint32_t radial_order) {
  const unsigned __int128 total = wide_coefficient_count(radial_order);
  // A count above the largest size_t yields nothing rather than a truncated value.
  if (total > std::numeric_limits<std::size_t>::max()) return std::nullopt;
  return static_cast<std::size_t>(total);
}

std::string shore_coefficient_count_text(std::uint32_t radial_order) {
  unsigned __int128 total = wide_coefficient_count(radial_order);
  std::string digits;
  // Digits are produced least significant first and prepended, because std::to_string takes no
  // __int128. The do/while emits at least one digit.
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(total % 10)));
    total /= 10;
  } while (total != 0);
  return digits;
}

double shore_factorial(std::uint64_t k) {
  if (k < kFactorials.size()) return kFactorials[k];
  // Above 20 the value comes from the Lanczos approximation of Γ(k+1), so it is no longer an exact
  // integer.
  return gamma(static_cast<double>(k) + 1.0);
}

double gamma(double x) {
  // The reflection Γ(x) = π / (sin(πx) Γ(1 − x)) moves arguments below 0.5 to 1 − x, which lies
  // above 0.5.
  if (x < 0.5) return kPi / (std::sin(kPi * x) * gamma(1.0 - x));
  static constexpr std::array<double, 9> c = {
      0.99999999999980993, 676.5203681218851,     -1259.1392167224028,
      771.32342877765313,  -176.61502916214059,   12.507343278686905,
      -0.13857109526572012, 9.9843695780195716e-6, 1.5056327351493116e-7};
  const double y = x - 1.0;
  // t = y + g + 0.5 with g = 7; the result is √(2π) · t^(y+½) · e^(−t) times the partial-fraction
  // sum.
  const double t = y + 7.5;
  double sum = c[0];
  for (std::size_t i = 1; i < c.size(); ++i) sum += c[i] / (y + static_cast<double>(i));
  return std::exp(-t) * (std::pow(t, y + 0.5) * kSqrtTwoPi) * sum;
}

double shore_legendre_term(std::uint32_t l, std::uint32_t m, double x) {
  require(m <= l, "Legendre order must not exceed the degree");
  double s2 = (1.0 + x) * (1.0 - x);
  // s² = 1 − x² is computed as (1+x)(1−x); an x that rounds just outside [−1, 1] would make it
  // negative.
  if (!(s2 > 0.0)) s2 = 0.0;  // negative or NaN
  const double s = std::sqrt(s2);
  double pmm = 1.0;
  // Builds P_m^m = (−1)^m (2m−1)!! s^m one factor per pass; for m = 1 this gives −s.
  for (std::uint32_t i = 0; i < m; ++i) pmm *= -(2.0 * i + 1.0) * s;
  double p = pmm;
  if (l > m) {
    double below = pmm;
    // Starts from P_{m+1}^m = (2m+1) x P_m^m, then climbs in degree by (a−m) P_a = (2a−1) x
    // P_{a−1} − (a+m−1) P_{a−2} until a = l.
    double current = (2.0 * m + 1.0) * x * pmm;
    for (std::uint32_t a = m + 2; a <= l; ++a) {
      const double next = ((2.0 * a - 1.0) * x * current - (static_cast<double>(a) + m - 1.0) * below) /
                          static_cast<double>(a - m);
      below = current;
      current = next;
    }
    p = current;
  }
  // Normalisation is √((2l+1)/(4π) · (l−m)!/(l+m)!). l + m is widened to 64 bits so it cannot
  // wrap.
  const double norm = (2.0 * l + 1.0) / kFourPi * shore_factorial(l - m) / shore_factorial(std::uint64_t{l} + m);
  return std::sqrt(norm) * p;
}

void shore_real_sh_into(std::uint32_t l, double phi, double theta, double* out) {
  // Degree 0 has a single constant harmonic, so the Legendre path is skipped.
  if (l == 0) {
    out[0] = kY00;
    return;
  }
  const double x = std::cos(theta);
  const std::int64_t li = l;
  for (std::uint32_t am = 0; am <= l; ++am) {
    const double p = shore_legendre_term(l, am, x);
    if (am == 0) {
      out[li] = p;
      continue;
    }
    // The positive orders alternate in sign with m; the legendre value
    // already carries the (−1)^m phase.
    const double sign = am % 2 == 1 ? kSqrt2 : -kSqrt2;
    // Negative orders at index l − m take √2·P·cos(mφ), and positive orders at l + m take the
    // signed √2·P·sin(mφ). For l = 2 the sign is +√2 at m = 1 and −√2 at m = 2.
    out[li - am] = kSqrt2 * p * std::cos(am * phi);
    out[li + am] = sign * p * std::sin(am * phi);
  }
}

std::vector<double> shore_real_sh(std::uint32_t l, double phi, double theta) {
  std::vector<double> out(2 * static_cast<std::size_t>(l) + 1);
  shore_real_sh_into(l, phi, theta, out.data());
  return out;
}

ShoreBasis shore_basis_new(std::uint32_t radial_order, double zeta) {
  ShoreBasis basis;
  basis.indices.reserve(coefficient_count(radial_order));
  // The loop breaks at the end of the body because a condition n <= radial_order could never fail
  // for the largest 32-bit order. For N = 2 the entries are (0,0,0), (1,0,0), (2,0,0) and
  // (2,2,−2..2), eight in all.
  for (std::uint32_t n = 0;; ++n) {
    for (std::uint32_t l = 0; l <= n; l += 2) {
      const std::int32_t li = static_cast<std::int32_t>(l);
      for (std::int32_t m = -li; m <= li; ++m) basis.indices.push_back({n, l, m});
    }
    if (n == radial_order) break;
  }
  basis.zeta = zeta;
  basis.radial_order = radial_order;
  return basis;
}

ShorePenaltyWeights shore_penalty_weights(const ShoreBasis& basis) {
  ShorePenaltyWeights w;
  w.radial.reserve(basis.size());
  w.angular.reserve(basis.size());
  for (const ShoreIndex& index : basis.indices) {
    // The products are taken in 64 bits so that n(n+1) cannot wrap for large 32-bit indices before
    // the conversion to double.
    const double nn = static_cast<double>(std::uint64_t{index.n} * (std::uint64_t{index.n} + 1));
    const double ll = static_cast<double>(std::uint64_t{index.l} * (std::uint64_t{index.l} + 1));
    w.radial.push_back(nn * nn);
    w.angular.push_back(ll * ll);
  }
  return w;
}

Eigen::MatrixXd shore_design_matrix(const ShoreBasis& basis, const GradientTable& table) {
  const std::size_t volumes = table.size();
  require(table.bvecs.size() == volumes, "gradient table holds as many directions as b-values");
  const Eigen::Index rows = static_cast<Eigen::Index>(volumes);
  Eigen::MatrixXd design = Eigen::MatrixXd::Zero(rows, static_cast<Eigen::Index>(basis.size()));

  const double tau = shore_diffusion_time(table);
  // a = 4π²τ, and q_point divides b by it. A zero τ gives infinite q and a negative τ gives NaN.
  const double a = tau * kFourPiSquared;
  std::vector<QPoint> points(volumes);
  for (std::size_t i = 0; i < volumes; ++i) points[i] = q_point(table, i, a);

  // The harmonics of every even degree, once per volume: sh[l/2] holds
  // (2l+1) values per volume, volume-major.
  const std::uint32_t lmax = basis.radial_order - basis.radial_order % 2;
  std::vector<std::vector<double>> sh(lmax / 2 + 1);
  for (std::uint32_t l = 0; l <= lmax; l += 2) {
    const std::size_t width = 2 * static_cast<std::size_t>(l) + 1;
    std::vector<double>& values = sh[l / 2];
    values.resize(width * volumes);
    for (std::size_t i = 0; i < volumes; ++i) shore_real_sh_into(l, points[i].phi, points[i].theta, &values[i * width]);
  }

  const double zeta = basis.zeta;
  const double zeta_three_halves = std::pow(zeta, 1.5);
  Eigen::Index column = 0;
  for (std::uint32_t n = 0; n <= basis.radial_order; ++n) {
    for (std::uint32_t l = 0; l <= n; l += 2) {
      const std::size_t width = 2 * static_cast<std::size_t>(l) + 1;
      require(column + static_cast<Eigen::Index>(width) <= design.cols(),
              "SHORE basis indices match its radial order");
      const double alpha = l + 0.5;
      const double f = shore_factorial(n - l);
      const double g = gamma(n + 1.5);
      // κ = √(2 (n−l)! / (Γ(n+3/2) ζ^{3/2})) is the block's normalisation, shared by all 2l+1 of
      // its columns.
      const double kappa = std::sqrt(2.0 * f / (g * zeta_three_halves));
      const std::vector<double>& values = sh[l / 2];
      for (std::size_t i = 0; i < volumes; ++i) {
        const double r = points[i].radius;
        const double x = r * r / zeta;
        const double lag = laguerre(n - l, alpha, x);
        // x = r²/ζ, and the radial factor is κ · x^{l/2} · e^{−x/2} · L_{n−l}^{(l+1/2)}(x). At q =
        // 0 only the l = 0 blocks are nonzero.
        const double radial = std::pow(x, 0.5 * l) * (std::exp(-x / 2.0) * (lag * kappa));
        const double* y = &values[i * width];
        // Harmonic k of the block is order m = k − l, which matches the m = −l..l order of the
        // basis indices.
        for (std::size_t k = 0; k < width; ++k) design(static_cast<Eigen::Index>(i), column + static_cast<Eigen::Index>(k)) = y[k] * radial;
      }
      column += static_cast<Eigen::Index>(width);
    }
  }
  // This pass walks n and l itself rather than reading basis.indices, so this check ties the
  // filled column count to the basis size.
  require(column == design.cols(), "SHORE basis indices match its radial order");
  return design;
}

std::optional<std::string> check_shore_zeta(double zeta) {
  // Written so that NaN fails.
  if (zeta >= kShoreZetaLow && zeta <= kShoreZetaHigh) return std::nullopt;
  return format_message(kShoreZetaRefusal, {format_message_number(zeta)});
}

std::optional<std::string> check_shore_timing(const GradientTable& table) {
  const double big = table.big_delta;
  const double small = table.small_delta;
  if (!std::isfinite(big)) return format_message(kBigDeltaRefusal, {format_message_number(big)});
  // The test is written negated so that a NaN small_delta is refused too.
  if (!(std::isfinite(small) && small >= 0.0)) {
    return "small_delta must be a finite number ≥ 0, got " + format_message_number(small);
  }
  const double tau = shore_diffusion_time(table);
  // The negated comparison refuses zero, negative and NaN τ.
  if (!(tau > 0.0)) {
    return format_message("big_delta and small_delta give a diffusion time big_delta - small_delta/3 = {} s, which "
                          "must be > 0 (big_delta {}, small_delta {})",
                          {format_message_number(tau), format_message_number(big), format_message_number(small)});
  }
  return std::nullopt;
}

}  // namespace orvane
