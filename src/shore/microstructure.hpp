#pragma once
// Scalar indices of one fitted SHORE coefficient vector: the zero-q signal
// E0, which normalises all the others, the return-to-origin, -axis and
// -plane probabilities, the mean squared displacement, the q-space inverse
// variance and the non-Gaussianity. Lengths are in the units of the basis
// (zeta in mm⁻² gives mm). Everything is in double precision and never fails:
// a voxel whose E0 is zero or not finite gets NaN for every scalar.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "shore/basis.hpp"

namespace orvane {

// One (n, l) block of a coefficient vector: its 2l + 1 coefficients, m = −l
// first.
struct ShoreBlock {
  std::uint64_t first = 0;
  std::uint64_t size = 0;
  std::uint32_t n = 0;
  std::uint32_t l = 0;
};

// The constants of one radial order n that the scalar sums weigh c_n with;
// they depend on n and zeta alone, so they are computed once per layout.
struct ShoreRadialTerm {
  std::uint64_t index = 0;  // of the (n, 0, 0) coefficient
  double e0 = 0.0;          // sqrt(2·n!/(Γ(n+3/2)·ζ^(3/2)))·L_n^(1/2)(0)
  double rtop = 0.0;        // sqrt(Γ(n+3/2)·16π·ζ^(3/2)/n!)
  double msd = 0.0;         // sqrt(9·Γ(n+3/2)/(n!·8π⁶·ζ^(7/2)))
  double qiv = 0.0;         // sqrt(2·n!/(ζ^(3/2)·Γ(n+3/2)))
  double gamma = 0.0;       // Γ(n+3/2)
  double factorial = 0.0;   // n!
  double series = 0.0;      // 2F1(−n, 5/2; 3/2; 2)
};

// The weights T(n, l) / C(n, l) of one block in the RTAP and RTPP sums;
// a block whose T is exactly 0 takes no part in that sum.
struct ShoreAxisTerm {
  double rtap = 0.0;
  double rtpp = 0.0;
  bool rtap_used = false;
  bool rtpp_used = false;
};

// The blocks of a coefficient vector in basis order (n, then increasing
// even l), each starting where the blocks before it end, with the constants
// of the scalar sums: one radial term per n, one axis term per block.
struct ShoreBlockLayout {
  std::vector<ShoreIndex> indices;
  std::vector<ShoreBlock> blocks;
  double zeta = 0.0;
  std::uint64_t coefficient_count = 0;
  std::uint32_t radial_order = 0;
  std::vector<ShoreRadialTerm> radial;  // n = 0 … radial_order
  std::vector<ShoreAxisTerm> axis;      // parallel to blocks
};

ShoreBlockLayout shore_block_layout(const ShoreBasis& basis);

using Axis3 = std::array<double, 3>;

// `c` holds the layout's coefficient_count values. Each routine evaluates
// E0 itself; shore_e0 returns it unchecked.
double shore_e0(std::span<const double> c, const ShoreBlockLayout& layout);
double shore_rtop(std::span<const double> c, const ShoreBlockLayout& layout);
double shore_msd(std::span<const double> c, const ShoreBlockLayout& layout);
double shore_qiv(std::span<const double> c, const ShoreBlockLayout& layout);
double shore_ng(std::span<const double> c, const ShoreBlockLayout& layout);

// RTAP and RTPP along `axis` (any length; zero or non-finite gives NaN).
// `harmonics` is scratch for the 2l + 1 harmonics of one block: at least
// 2·radial_order + 1 values.
double shore_rtap(std::span<const double> c, const ShoreBlockLayout& layout, const Axis3& axis,
                  std::span<double> harmonics);
double shore_rtpp(std::span<const double> c, const ShoreBlockLayout& layout, const Axis3& axis,
                  std::span<double> harmonics);
// The same with scratch of their own.
double shore_rtap(std::span<const double> c, const ShoreBlockLayout& layout, const Axis3& axis);
double shore_rtpp(std::span<const double> c, const ShoreBlockLayout& layout, const Axis3& axis);

// 2F1(−n, 5/2; 3/2; 2), the terminating series of the displacement moments.
double shore_moment_series(std::uint32_t n);

}  // namespace orvane
