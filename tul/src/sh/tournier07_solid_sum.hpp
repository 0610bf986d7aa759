#pragma once
// The tournier07 series in its solid form (see `SolidFactors`): its value at
// one point, or at several side by side in vector lanes, with one code, so
// that each lane forms its point's sums as the one point does and keeps its
// bits; and the value with the first and second derivatives in x, y, z.
#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "sh/tournier07_factors.hpp"

namespace tul::tournier07_detail {

// A double, or an Eigen array of lanes, holding `v`.
template <class T>
T filled(double v) {
  if constexpr (std::is_same_v<T, double>) {
    return v;
  } else {
    return T::Constant(v);
  }
}

// The sums over the even degrees l of order m, sum c(l, m) Q(l, m)(z) for
// the coefficients c of +m (`plus`) and of -m (`minus`), Q by the upward
// recurrence from Q(m - 1) = 0; `degree` is even.
template <class T>
inline void order_sums_into(const float* c, std::uint64_t degree, std::uint64_t m, const SolidFactors& factors,
                            const T& z, T& plus, T& minus) {
  const SolidFactors::Step* steps = factors.column(m);
  T before = filled<T>(0.0);
  T q = filled<T>(factors.start[m]);
  plus = filled<T>(0.0);
  minus = filled<T>(0.0);
  for (std::uint64_t l = m;;) {
    if (l % 2 == 0) {
      const std::size_t centre = degree_centre(l);
      plus += static_cast<double>(c[centre + m]) * q;
      minus += static_cast<double>(c[centre - m]) * q;
    }
    if (++l > degree) break;
    const SolidFactors::Step& s = steps[l - m - 1];
    const T next = (z * s.step) * q - s.ratio * before;
    before = q;
    q = next;
  }
}
template <class T>
void order_sums(const float* c, std::uint64_t degree, std::uint64_t m, const SolidFactors& factors, const T& z,
                T& plus, T& minus) {
  if constexpr (std::is_same_v<T, double>) {
    // One point's sums in locals that nothing aliases, so that they stay
    // in registers; the lanes' would not fit there.
    const double local_z = z;
    double local_plus = 0.0, local_minus = 0.0;
    order_sums_into(c, degree, m, factors, local_z, local_plus, local_minus);
    plus = local_plus;
    minus = local_minus;
  } else {
    order_sums_into(c, degree, m, factors, z, plus, minus);
  }
}

// The series of even `degree` at (x, y, z): the order-0 sum, then each
// order's sums times Re and Im of (x + iy)^m, formed by the multiplication
// of complex numbers, in increasing m.
template <class T>
T solid_value(const float* c, std::uint64_t degree, const SolidFactors& factors, const T& x, const T& y,
              const T& z) {
  T plus, minus;
  order_sums(c, degree, 0, factors, z, plus, minus);
  T value = plus;
  T re = filled<T>(1.0), im = filled<T>(0.0);
  for (std::uint64_t m = 1; m <= degree; ++m) {
    const T re_next = re * x - im * y;
    im = im * x + re * y;
    re = re_next;
    order_sums(c, degree, m, factors, z, plus, minus);
    value += plus * re + minus * im;
  }
  return value;
}

// One order's sums (as `order_sums`) with the sums of Q's first and second
// derivatives in z, [0] of the coefficients of +m, [1] of -m. The value
// sums have the bits of `order_sums`.
struct OrderSums {
  std::array<double, 2> value{}, d1{}, d2{};
};
inline OrderSums order_sums_with_derivatives(const float* c, std::uint64_t degree, std::uint64_t m,
                                             const SolidFactors& factors, double z) {
  const SolidFactors::Step* steps = factors.column(m);
  double before = 0.0, q = factors.start[m];
  double before1 = 0.0, q1 = 0.0, before2 = 0.0, q2 = 0.0;
  // The sums in locals (in registers), written out at the end.
  double plus = 0.0, minus = 0.0, plus1 = 0.0, minus1 = 0.0, plus2 = 0.0, minus2 = 0.0;
  for (std::uint64_t l = m;;) {
    if (l % 2 == 0) {
      const std::size_t centre = degree_centre(l);
      const double w_plus = c[centre + m], w_minus = c[centre - m];
      plus += w_plus * q;
      minus += w_minus * q;
      plus1 += w_plus * q1;
      minus1 += w_minus * q1;
      plus2 += w_plus * q2;
      minus2 += w_minus * q2;
    }
    if (++l > degree) break;
    const SolidFactors::Step& s = steps[l - m - 1];
    const double zs = z * s.step;
    const double next = zs * q - s.ratio * before;
    // The terms off each chain first: its step is a product and a sum.
    const double next1 = zs * q1 + (s.step * q - s.ratio * before1);
    const double next2 = zs * q2 + (2.0 * s.step * q1 - s.ratio * before2);
    before = q;
    q = next;
    before1 = q1;
    q1 = next1;
    before2 = q2;
    q2 = next2;
  }
  OrderSums out;
  out.value = {plus, minus};
  out.d1 = {plus1, minus1};
  out.d2 = {plus2, minus2};
  return out;
}

}  // namespace tul::tournier07_detail
