#pragma once
// Where the refined finder starts its climbs, and which starts it may leave
// out. Two facts of a tournier07 series of degree L decide it:
//
// The floor. Along any great circle the series is a trigonometric
// polynomial of the arc length, its degree-l part one of degree l, which
// never exceeds |c_l| sqrt((2l + 1) / 4 pi) in magnitude (|c_l| the norm of
// that degree's coefficients: by Cauchy-Schwarz and the addition theorem,
// sum_m Y_lm(x)^2 = (2l + 1) / 4 pi). Bernstein's inequality bounds the
// second derivative of a trigonometric polynomial of degree l by l^2 times
// its largest magnitude, so the second derivative of the series along any
// great circle is at most K = sum_l l^2 |c_l| sqrt((2l + 1) / 4 pi). At a
// maximum x* the slope along every great circle is 0, so a point at arc
// length d from x* lies at least f(x*) - K d^2 / 2. Every point of the
// sphere lies within the mesh's cell radius r of a vertex (no point of a
// spherical triangle is farther from all three corners than its
// circumradius), so the vertex nearest a maximum carries a sample of at
// least f(x*) - K r^2 / 2, less the sample's own rounding. A maximum the
// rules keep is at least the threshold times the largest maximum, and so
// at least the threshold times the largest maximum found so far: a vertex
// whose sample lies below that less K r^2 / 2 and the rounding is the
// nearest vertex of no maximum the rules keep. Such a start is not climbed.
// What this does not prove: a climb goes wherever the series rises, so a
// start below the floor could climb to a kept maximum in another cell. That
// maximum's own nearest vertex lies above the floor, and is climbed from
// when it is a local maximum of the samples, a rim candidate or a seed
// below; that every kept maximum's nearest vertex is one of those is what
// the tests check against the maxima found without the finder.
//
// The seeds. The vertex nearest a maximum need not be a local maximum of
// the samples: a higher sample of a neighbouring lobe can lie one edge from
// it. A vertex above the floor where the series is concave and its
// quadratic model puts the maximum within 2r is climbed from too, when the
// ceiling over its cell (from its value, gradient and Hessian, with the
// third derivative along great circles bounded as the second above, by
// sum_l l^3 |c_l| sqrt((2l + 1) / 4 pi)) reaches the threshold of the
// largest maximum reached so far, and unless its model's maximum lies
// within 5 degrees of a maximum already reached (its climb would end
// there: no two maxima of a series of these degrees lie so close). The
// gradient and Hessian at the vertices are linear in the coefficients, and
// tabled per degree.
//
// Below the largest. By the floor's argument with the threshold 1, the
// vertex nearest a maximum above the largest reached so far carries a
// sample of at least that largest less K r^2 / 2 and the rounding, and the
// ceiling over its cell reaches that largest. On a girdle (a ridge along a
// great circle, flat but for small bumps) that vertex is often neither a
// maximum of the samples (a neighbour nearer the ridge's crest lies higher)
// nor a seed (the ridge is flat or curves up along itself), and the climbs
// from the other starts end at lesser maxima of the ridge. So every vertex
// that passes both tests is climbed from too: the largest maximum's nearest
// vertex is always a start. That its climb ends at that maximum is what the
// tests check.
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

// The bounds of a tournier07 series: K above (`curvature`), and the
// largest rounding of a float sample (`rounding`).
// `third` bounds the third derivative along great circles likewise, by
// sum_l l^3 |c_l| sqrt((2l + 1) / 4 pi); `magnitude` bounds the series.
struct SeriesBounds {
  double curvature = 0.0;
  double third = 0.0;
  double magnitude = 0.0;
  double rounding = 0.0;
};
SeriesBounds series_bounds(std::span<const float> coefficients, std::uint64_t lmax);

// Whether vertex `i` (its sample `sample`) is a seed: the series is
// concave there and the maximum of its quadratic model (`target`) lies
// within twice `radius`; and `ceiling`, the most the series can reach
// within `radius` of it (from its gradient and Hessian and the bound on the
// third derivative), which decides whether a maximum the rules keep can
// lie in its cell.
struct Seed {
  bool seed = false;
  double ceiling = 0.0;
  std::optional<std::array<double, 3>> target;
};
Seed seed_at(const VertexJets& jets, std::span<const std::array<float, 3>> vertices, std::size_t i, float sample,
             std::span<const float> coefficients, const SeriesBounds& bounds, double radius);

}  // namespace tul::sphere_detail
