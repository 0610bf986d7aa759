// The bound that spares a climb's end the fine ring: wherever it says the
// ring of 0.005 rad around the written direction lies below it, evaluating
// every point of that ring at 360 bearings must agree. The ridge step is an
// SS3T fit (3 b=0 + 30 directions, a dropout, rotated) whose ODF rises along
// a ridge with a step in it: a strict maximum of the series whose ring
// rises by 9e-9 of the largest value over 2.2 degrees of bearing, which its
// quadratic model alone takes for a maximum.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "../../tul/src/sphere/peak_starts.hpp"
#include "../../tul/src/sphere/series_maximum.hpp"
#include "synthetic_odf.hpp"
#include "tul/mrtrix_sh.hpp"
#include "tul/ring_probe.hpp"

namespace tul {
namespace {

using testing::Rng;

const std::vector<float> kRidgeStep = {
    0.25197646f, -0.0443199314f, -0.0724189058f, -0.0223128684f, -0.0781304911f, -0.0508807003f,
    -0.155334935f, 0.121736579f, -0.0711610466f, -0.0357440002f, -0.00720158033f, 0.0365756378f,
    -0.0738448948f, 0.0266409777f, 0.0769352391f, 0.00741935289f, -0.00270846114f, 0.0380436778f,
    0.0264660474f, -0.0167153291f, -0.0142900478f, -0.0464199223f, -0.00851928908f, -0.0329370983f,
    -0.00101789262f, -0.00491821626f, -0.0101551125f, -0.0159746595f, -0.0464707315f, 0.00820139609f,
    0.00131104956f, -0.0251118094f, 0.00182171329f, 0.0317910053f, -0.00640870025f, 0.0176087543f,
    -0.00144641649f, 0.0118363025f, 0.00376240886f, -0.0149038499f, 0.0152793014f, 0.0132300323f,
    -0.0189702138f, 0.0316791311f, -0.0360295698f};

ShBasisSpec tournier07(std::uint64_t lmax) {
  return ShBasisSpec{.kind = ShBasisKind::Tournier07, .full_basis = false, .legacy = false, .lmax = lmax};
}

// Climbs from every vertex of the half; of the ends the bound vouches for,
// the count, and the count whose fine ring does not lie below them.
struct Vouched {
  int count = 0, wrong = 0;
};
Vouched vouched_ends(const std::vector<float>& c, std::uint64_t lmax) {
  const sphere_detail::SeriesBounds bounds = sphere_detail::series_bounds(c, lmax);
  Vouched out;
  for (const SphereVertex& v : testing::hemisphere()) {
    const auto end = sphere_detail::climb_to_maximum(v, c, tournier07(lmax));
    if (!end || !sphere_detail::ring_below_by_bounds(*end, bounds.third_bound, 1e-12 * bounds.magnitude)) continue;
    ++out.count;
    const std::array<double, 3> written = {end->direction[0], end->direction[1], end->direction[2]};
    out.wrong += sphere_detail::probe_fine_ring_at_every_point(written, c, tournier07(lmax)).below ? 0 : 1;
  }
  return out;
}

TEST(RingBounds, AnEndTheBoundsVouchForHasItsRingBelow) {
  const Vouched step = vouched_ends(kRidgeStep, 8);
  EXPECT_EQ(step.wrong, 0) << "of " << step.count << " ends on the ridge step";
  EXPECT_GT(step.count, 0);

  // Random series: sharp maxima the bound vouches for, flat ones it leaves
  // to the fine ring.
  Rng rng{17u};
  int count = 0;
  for (const std::uint64_t lmax : {4u, 6u, 8u, 12u, 16u, 20u}) {
    for (int k = 0; k < 6; ++k) {
      std::vector<float> c(tournier07_coefficient_count(lmax));
      for (std::size_t j = 0; j < c.size(); ++j) {
        const double degree = std::floor(std::sqrt(2.0 * static_cast<double>(j)));
        c[j] = static_cast<float>(rng.normal() / (1.0 + degree));
      }
      c[0] = static_cast<float>(std::fabs(c[0]) + 1.0);
      const Vouched random = vouched_ends(c, lmax);
      EXPECT_EQ(random.wrong, 0) << "lmax " << lmax << ", series " << k;
      count += random.count;
    }
  }
  EXPECT_GT(count, 100);
}

}  // namespace
}  // namespace tul
