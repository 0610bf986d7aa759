// mtnormalise: the refusal of balance factors that are not all positive
// shows them as every message shows numbers, with at most six significant
// digits.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "multitissue/mtnormalise.hpp"

namespace orvane {
namespace {

std::string refusal_of(const std::array<std::array<float, 3>, 3>& triples) {
  NdArray<float, 4> wm({3, 1, 1, 1});
  NdArray<float, 3> gm({3, 1, 1});
  NdArray<float, 3> csf({3, 1, 1});
  NdArray<bool, 3> mask({3, 1, 1});
  for (std::size_t x = 0; x < 3; ++x) {
    wm(x, 0, 0, 0) = triples[x][0];
    gm(x, 0, 0) = triples[x][1];
    csf(x, 0, 0) = triples[x][2];
    mask(x, 0, 0) = true;
  }
  MtNormaliseOptions options;
  options.target_sum = 1.0;
  auto result = mtnormalise_core(wm, gm, csf, mask, options);
  return result ? std::string("(normalised)") : result.error().display();
}

TEST(MtNormalise, NonPositiveBalanceFactorsAreShownInSixSignificantDigits) {
  // The sums 1 are met exactly by the factors (1 − c, 1 − c, c) with
  // c = −1/1.3 = −0.76923076…, 1 − c = 1.76923076…
  EXPECT_EQ(refusal_of({{{1.0f, 0.0f, 1.0f}, {0.0f, 1.0f, 1.0f}, {1.0f, 1.0f, 3.3f}}}),
            "mtnormalise: non-positive tissue balance factor computed: [1.76923, 1.76923, -0.769231]");
  // Tissues that are 0 everywhere give factors of 0.
  EXPECT_EQ(refusal_of({{{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}}}),
            "mtnormalise: non-positive tissue balance factor computed: [0, 0, 0]");
}

}  // namespace
}  // namespace orvane
