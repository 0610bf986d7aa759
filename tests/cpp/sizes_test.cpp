// Overflow-checked sizes: products, sums and byte counts at the edge of a
// size, the up-front reservation, and the SHORE coefficient count against
// its defining sum.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "shore/basis.hpp"
#include "core/sizes.hpp"

namespace orvane {
namespace {

constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
constexpr std::size_t kAddressable = static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max());

TEST(CheckedSize, ProductsAndSumsStopAtTheLargestSize) {
  EXPECT_EQ((CheckedSize(kMax) * 1).value(), kMax);
  const CheckedSize below = CheckedSize(std::size_t{1} << 32) * ((std::size_t{1} << 32) - 1);
  EXPECT_TRUE(below.fits());
  EXPECT_EQ(below.value(), kMax - ((std::size_t{1} << 32) - 1));
  EXPECT_FALSE((CheckedSize(std::size_t{1} << 32) * (std::size_t{1} << 32)).fits());
  EXPECT_FALSE((CheckedSize(kMax / 3 + 1) * 3).fits());
  EXPECT_EQ((CheckedSize(kMax - 5) + 5).value(), kMax);
  EXPECT_FALSE((CheckedSize(kMax - 5) + 6).fits());
}

TEST(CheckedSize, AnOverflowStaysThroughTheRestOfTheChain) {
  const CheckedSize big = CheckedSize(std::size_t{1} << 22) * (std::size_t{1} << 22) * (std::size_t{1} << 22);
  EXPECT_FALSE(big.fits());
  // Steps that would bring a wrapped value back into range do not hide it.
  EXPECT_FALSE((big * 1).fits());
  EXPECT_FALSE((big + 0).fits());
  EXPECT_FALSE((CheckedSize(kMax) * 2 * 1).fits());
  EXPECT_FALSE(CheckedSize::overflowed().fits());
  EXPECT_FALSE((CheckedSize(1) + CheckedSize::overflowed()).addressable());
  // An empty dimension holds nothing, whatever the others.
  EXPECT_EQ((big * 0).value(), 0u);
  EXPECT_TRUE((big * 0).fits());
  EXPECT_EQ((CheckedSize(2) * 3 * 7 + 1).value(), 43u);
}

TEST(CheckedSize, AddressableStopsAtWhatOneAllocationCanHold) {
  EXPECT_TRUE((CheckedSize(10) * sizeof(double)).addressable());
  EXPECT_TRUE((CheckedSize(kAddressable / 8) * 8).addressable());
  EXPECT_FALSE((CheckedSize(kAddressable / 8 + 1) * 8).addressable());
  EXPECT_TRUE((CheckedSize(kAddressable / 8 + 1) * 8).fits());
  EXPECT_FALSE(CheckedSize(kAddressable + 1).addressable());
  EXPECT_FALSE((CheckedSize(kMax) * 2).addressable());
}

TEST(EnsureAllocatable, AReservationThatCannotBeHadThrowsItsMessage) {
  try {
    ensure_allocatable(kAddressable, "fit: far too large");
    FAIL() << "a reservation of the whole address space succeeded";
  } catch (const AllocationRefused& e) {
    EXPECT_STREQ(e.what(), "fit: far too large");
    // The frame catches allocation failures as std::bad_alloc.
    const std::bad_alloc& base = e;
    EXPECT_STREQ(base.what(), "fit: far too large");
  }
  EXPECT_NO_THROW(ensure_allocatable(0, "nothing"));
  EXPECT_NO_THROW(ensure_allocatable(1 << 20, "a megabyte"));
}

TEST(ByteCountText, ReadsInDecimalUnits) {
  EXPECT_EQ(byte_count_text(0), "0 bytes");
  EXPECT_EQ(byte_count_text(1), "1 byte");
  EXPECT_EQ(byte_count_text(999), "999 bytes");
  EXPECT_EQ(byte_count_text(1000), "1.0 kB");
  EXPECT_EQ(byte_count_text(12'600'000'000), "12.6 GB");
  EXPECT_EQ(byte_count_text(999'960'000), "1.0 GB");
  EXPECT_EQ(byte_count_text(kMax), "18.4 EB");
}

// K as the basis defines it: (h + 1)(2h + 1) entries for each radial index n
// with h = n / 2, summed in 128 bits.
unsigned __int128 defining_sum(std::uint64_t radial_order) {
  unsigned __int128 total = 0;
  for (std::uint64_t n = 0; n <= radial_order; ++n) {
    const unsigned __int128 h = n / 2;
    total += (h + 1) * (2 * h + 1);
  }
  return total;
}

TEST(ShoreCoefficientCount, EqualsTheDefiningSumAndTheEnumeratedBasis) {
  for (std::uint32_t order = 0; order <= 300; ++order) {
    const std::optional<std::size_t> count = shore_coefficient_count(order);
    ASSERT_TRUE(count.has_value()) << order;
    EXPECT_EQ(*count, static_cast<std::size_t>(defining_sum(order))) << order;
    EXPECT_EQ(shore_coefficient_count_text(order), std::to_string(*count)) << order;
    if (order <= 40) {
      EXPECT_EQ(shore_basis_new(order, 700.0).size(), *count) << order;
    }
  }
}

TEST(ShoreCoefficientCount, RefusesExactlyTheOrdersBeyondASize) {
  // The first order whose count exceeds 64 bits, found by the defining sum.
  std::uint64_t first_too_large = 0;
  unsigned __int128 total = 0;
  for (std::uint64_t n = 0;; ++n) {
    const unsigned __int128 h = n / 2;
    total += (h + 1) * (2 * h + 1);
    if (total > kMax) {
      first_too_large = n;
      break;
    }
  }
  ASSERT_LT(first_too_large, std::uint64_t{1} << 32);
  const auto order = static_cast<std::uint32_t>(first_too_large);
  EXPECT_TRUE(shore_coefficient_count(order - 1).has_value());
  EXPECT_EQ(*shore_coefficient_count(order - 1), static_cast<std::size_t>(defining_sum(order - 1)));
  EXPECT_EQ(shore_coefficient_count(order), std::nullopt);
  EXPECT_EQ(shore_coefficient_count(std::numeric_limits<std::uint32_t>::max() - 1), std::nullopt);
  // The text stays exact past 64 bits: (H + 1)(H + 2)(4H + 3) / 3 - (H + 1)(2H + 1)
  // for N = 2H = 2^32 - 2.
  EXPECT_EQ(shore_coefficient_count_text(std::numeric_limits<std::uint32_t>::max() - 1),
            "13204693747765703581928259584");
}

}  // namespace
}  // namespace orvane
