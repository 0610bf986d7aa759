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
void order_sums(const float* c, std::uint64_t degree, std::uint64_t m, const SolidFactors& factors, const T& z,
                T& plus, T& minus) {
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
    const T next = (z * q - before * s.back) * s.step;
    before = q;
    q = next;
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
  OrderSums out;
  for (std::uint64_t l = m;;) {
    if (l % 2 == 0) {
      const std::size_t centre = degree_centre(l);
      const double w[2] = {c[centre + m], c[centre - m]};
      for (int k = 0; k < 2; ++k) {
        out.value[k] += w[k] * q;
        out.d1[k] += w[k] * q1;
        out.d2[k] += w[k] * q2;
      }
    }
    if (++l > degree) break;
    const SolidFactors::Step& s = steps[l - m - 1];
    const double next = (z * q - before * s.back) * s.step;
    const double next1 = (q + z * q1 - before1 * s.back) * s.step;
    const double next2 = (2.0 * q1 + z * q2 - before2 * s.back) * s.step;
    before = q;
    q = next;
    before1 = q1;
    q1 = next1;
    before2 = q2;
    q2 = next2;
  }
  return out;
}

}  // namespace tul::tournier07_detail
