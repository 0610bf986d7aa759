#pragma once
// Eigen's dense products (and the triangular solves and decompositions
// built on them) split their work into blocks sized for the caches that
// Eigen reads from the CPU at run time; the blocks decide the order of the
// sums, and so the bits of the result. The library therefore runs every
// Eigen product with one fixed set of cache sizes, whatever the machine
// reports: the same inputs give the same bits on every machine.
#include <cstddef>

namespace tul {

// The sizes, in bytes, that every Eigen product of the library blocks for:
// a core with a 48 KiB L1 data cache, 1 MiB of L2 and 32 MiB of L3.
inline constexpr std::ptrdiff_t kEigenL1CacheBytes = std::ptrdiff_t{48} * 1024;
inline constexpr std::ptrdiff_t kEigenL2CacheBytes = std::ptrdiff_t{1024} * 1024;
inline constexpr std::ptrdiff_t kEigenL3CacheBytes = std::ptrdiff_t{32} * 1024 * 1024;

// Sets Eigen's cache sizes to the ones above, once in the process: the
// first call sets them, later calls only check a flag. Every function of
// the library that runs an Eigen product whose blocking depends on the
// cache sizes calls it first, and every Python module calls it when loaded
// (`_orvane` and the test-only modules alike).
// Safe to call from any thread.
void fix_eigen_blocking() noexcept;

}  // namespace tul
