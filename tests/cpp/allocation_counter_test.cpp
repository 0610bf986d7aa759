// The allocation counter the allocation tests rely on: every form of
// operator new counts, and each pairs with its own delete (a sanitizer build
// reports any allocation freed by the other side's allocator).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <new>
#include <utility>
#include <vector>

#include "allocation_counter.hpp"

namespace {

struct alignas(64) Wide {
  double lanes[8];
};

// Runs `allocate_and_free` and returns the allocations it made.
std::size_t counted(const std::function<void()>& allocate_and_free) {
  const std::size_t before = allocations.load();
  allocate_and_free();
  return allocations.load() - before;
}

// Keeps the compiler from pairing away a new with its delete.
template <class T>
T* kept(T* p) {
  T* volatile sink = p;
  return sink;
}

TEST(AllocationCounter, EveryFormOfNewCountsOnce) {
  const std::pair<const char*, std::function<void()>> forms[] = {
      {"new", [] { delete kept(new int(1)); }},
      {"new[]", [] { delete[] kept(new int[7]); }},
      {"nothrow new", [] { delete kept(new (std::nothrow) int(1)); }},
      {"nothrow new[]", [] { delete[] kept(new (std::nothrow) int[7]); }},
      {"aligned new", [] { delete kept(new Wide{}); }},
      {"aligned new[]", [] { delete[] kept(new Wide[3]); }},
      {"aligned nothrow new", [] { delete kept(new (std::nothrow) Wide{}); }},
      {"aligned nothrow new[]", [] { delete[] kept(new (std::nothrow) Wide[3]); }},
      {"operator new, nothrow", [] { ::operator delete(kept(::operator new(24, std::nothrow)), std::nothrow); }},
      {"operator new[], aligned, nothrow",
       [] {
         ::operator delete[](kept(::operator new[](40, std::align_val_t{128}, std::nothrow)), std::align_val_t{128},
                             std::nothrow);
       }},
  };
  for (const auto& [name, form] : forms) EXPECT_EQ(counted(form), 1u) << name;
}

TEST(AllocationCounter, AlignedFormsKeepTheirAlignment) {
  Wide* one = kept(new Wide{});
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(one) % 64, 0u);
  delete one;
  // A size that is not a multiple of the alignment.
  void* odd = kept(::operator new(3, std::align_val_t{256}));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(odd) % 256, 0u);
  ::operator delete(odd, 3, std::align_val_t{256});
}

TEST(AllocationCounter, StableSortBufferIsCounted) {
  // std::stable_sort takes its buffer through the nothrow form.
  std::vector<int> values(1000);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int>((i * 7919) % 1000);
  EXPECT_GE(counted([&] { std::stable_sort(values.begin(), values.end()); }), 1u);
  EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
}

}  // namespace
