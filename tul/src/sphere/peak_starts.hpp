#pragma once
// Where the refined finder starts its climbs, and which starts it may leave
// out. The argument lives here; the code follows it.
//
// Bounds. Let f be a tournier07 series of degree L, |c_l| the norm of its
// degree-l coefficients and B_l = |c_l| sqrt((2l + 1) / 4 pi), which bounds
// its degree-l part everywhere (Cauchy-Schwarz and the addition theorem).
// Along a great circle that part is a trigonometric polynomial of degree l
// in the arc length, so by Bernstein's inequality its k-th derivative is at
// most l^k B_l: along every great circle |f''| <= K = sum l^2 B_l and
// |f'''| <= T = sum l^3 B_l (`series_bounds`). The derivative of f along a
// rotation's field w x p (|w| = 1) keeps each degree and multiplies a
// degree-l part's L2 norm by at most l, so its own bounds are those of f
// with one factor l more. For a point v, a unit tangent u and the rotation
// R_s about v x u by the angle s, which carries v to x = gamma_u(s) (f at
// R_s y is f rotated, whose derivative in s is that field's derivative):
//   - the Hessian at x, on R_s's image of the tangent plane at v, lies
//     within T s of the Hessian H at v in every direction;
//   - the gradient at x is R_s (g + s H u + E) with |E| <= T s^2 / 2 (the
//     gradient pulled back to v has the derivative H u at s = 0, and its
//     second derivative is bounded by T);
//   - f(x) <= f(v) + |g| s + lambda s^2 / 2 + T s^3 / 6, lambda the
//     largest eigenvalue of H (Taylor along the great circle).
//
// Cells. Every point of the sphere lies within the mesh's cell radius r of
// a vertex (no point of a spherical triangle is farther from all three
// corners than its circumradius), so the caps of radius r around the
// hemisphere's vertices (their cells) hold every axis. Two facts leave a
// cell out, against the floor: the threshold times the largest maximum
// reached so far (taken a part in 1e6 below the float written for it,
// `below_reached`), and 0, since a maximum that is not positive is never
// written.
//   - The sample: at a maximum x* the slope along every great circle is 0,
//     so f(v) >= f(x*) - K r^2 / 2 where x* lies within r of v: a vertex
//     whose sample plus K r^2 / 2 and its rounding is not positive or lies
//     below the floor has no maximum the rules keep in its cell
//     (`sample_excludes`).
//   - The cell's value, gradient and Hessian (`decide_cap`), in turn:
//     1. the ceiling, the most f reaches in the cell by the Taylor bound,
//        is not positive or lies below the floor (with the floor on);
//     2. lambda - T r > 0: at each point some direction curves up, so the
//        cell holds no maximum;
//     3. min over |y| <= r of |g + H y| > T r^2 / 2: no point of the cell
//        has a zero gradient (the minimum is 0 when the Newton target
//        -H^-1 g lies within r; otherwise it lies on |y| = r, where 64
//        bearings and the bearing's Lipschitz constant r |H| bound it);
//     each of which excludes it (`excluded`), or
//     4. lambda + T r < 0: f is strictly concave along every geodesic of
//        the cap of radius R = -lambda / T around v, which holds at most
//        one maximum (`concave`, with R): when a maximum already reached
//        lies within R of v, the cell holds no other.
// A sample's sign is no reason to leave a cell out.
//
// Starts. The finder climbs from the local maxima of the samples and the
// rim candidates (largest first, while the sample does not exclude them),
// then from the seeds (in vertex order: vertices where the series is
// concave and its quadratic model puts the maximum within 2r), then from
// every vertex whose cell may hold a maximum above the largest reached so
// far (largest sample first: the sample against the floor with threshold
// 1, and the cell against that floor by 1 to 4). A seed or such a vertex
// is climbed from only where its cell is neither excluded nor accounted
// for by 4. So no start is left out that could lead to a maximum the
// rules keep in its own cell but one reached already, and the vertex
// nearest a maximum above the largest reached is always climbed from.
// What is not proved: that the vertex nearest each lesser kept maximum is
// a start (a vertex that is neither a local maximum of the samples nor a
// seed is climbed from only below the largest), and that a climb ends at
// the maximum of its own cell (it goes wherever the series rises). The
// tests check both against the maxima found without the finder.
//
// Rounding. The vertices' gradients and Hessians come from single
// precision tables (`VertexJets`). A table row of a degree-l function is a DFT of
// 2D + 1 float samples (D = L / 2), each within 2^-24 (l + 1) B_l of the
// series at the intended point: a gradient row errs by at most
// 2 D (D + 1) times that, a Hessian row by 8 D (D + 1) (2D + 1) / 6 times
// it, and the float sum of n products adds (n + 1) 2^-24 of the sum of
// their magnitudes, which K bounds (a row's norm over a degree is at most
// l^2 B_l / |c_l|). For L <= 20 (n <= 231, the finder's limit) each
// gradient and Hessian entry then errs by less than 1e-4 K; `jet_error`
// bounds the gradient's norm by 3e-4 K, the Hessian's operator norm by
// 6e-4 K and a value by `rounding` plus 1e-4 of the series' magnitude.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace tul::sphere_detail {

// The gradient and Hessian on the tangent plane of each vertex (on the
// basis `tangent_basis` gives), as rows of weights on the coefficients:
// vertex i's five rows (g1, g2, h11, h12, h22) start at i * 5 * n_coef. In
// single precision, so that a vertex's five sums run four terms at a time.
struct VertexJets {
  std::uint64_t lmax = 0;
  std::size_t n_coef = 0;
  std::vector<float> rows;
};

// The tables of one finder, built once per degree and shared by threads.
class JetCache {
 public:
  const VertexJets& at(std::span<const std::array<float, 3>> vertices, std::uint64_t lmax);

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<VertexJets>> tables_;
};

// The largest angle (radians) from a point of the sphere to the vertex
// nearest it, bounded by the largest circumradius of the triangles
// (`faces` index `vertices`), and raised for the vertices' rounding.
double cell_radius(std::span<const std::array<float, 3>> vertices,
                   std::span<const std::array<std::uint32_t, 3>> faces);

// Bounds of a tournier07 series: of its second (K) and third (T)
// derivatives along great circles, of its magnitude, and of the rounding of
// a float sample of it.
struct SeriesBounds {
  double curvature_bound = 0.0;
  double third_bound = 0.0;
  double magnitude = 0.0;
  double rounding = 0.0;
};
SeriesBounds series_bounds(std::span<const float> coefficients, std::uint64_t lmax);

// The largest maximum reached so far, written as a float within a part in
// 1e7 of the series there, taken this far below it.
inline double below_reached(double largest) { return largest * (1.0 - 1e-6); }

// Whether vertex samples below this exclude their cell: the sample plus
// K r^2 / 2 and its rounding is not positive, or lies below `floor`.
bool sample_excludes(float sample, const SeriesBounds& bounds, double radius, double floor);

// The series' value, gradient and Hessian at `point`, on the tangent basis
// that `tangent_basis(point)` gives.
struct Jet {
  std::array<double, 3> point{};
  double value = 0.0, g1 = 0.0, g2 = 0.0, h11 = 0.0, h12 = 0.0, h22 = 0.0;
};
// At vertex `i` from its table rows, with its sample as the value.
Jet table_jet(const VertexJets& jets, std::span<const std::array<float, 3>> vertices, std::size_t i, float sample,
              std::span<const float> coefficients);

// How far a jet may lie from the series' (see the rounding above).
struct JetError {
  double value = 0.0, gradient = 0.0, hessian = 0.0;
};
JetError jet_error(const SeriesBounds& bounds);

// The ceiling of 1: the most the series reaches within `radius` of
// `jet.point`.
double cap_ceiling(const Jet& jet, double radius, const SeriesBounds& bounds, const JetError& error);

enum class CapVerdict { excluded, concave, open };
struct CapDecision {
  CapVerdict verdict = CapVerdict::open;
  // With `concave`: the radius around the centre within which the series is
  // strictly concave.
  double concave_radius = 0.0;
};
// Decides the cap of `radius` around `jet.point` (1 to 4 above);
// `floored` says whether 1 applies.
CapDecision decide_cap(const Jet& jet, double radius, const SeriesBounds& bounds, const JetError& error,
                       bool floored, double floor);

// Whether the series is concave at `jet` and its quadratic model puts the
// maximum within `distance` (the seeds).
bool models_maximum_within(const Jet& jet, double distance);
// Where the quadratic model of a concave jet has its maximum (the Newton
// step's end, on the sphere); none where the jet is not concave.
std::optional<std::array<double, 3>> model_maximum(const Jet& jet);

}  // namespace tul::sphere_detail
