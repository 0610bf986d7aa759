/*
 * Converts IEEE half-precision values to float32 in one of two ways. On x86 builds with GCC-style
 * builtins, when the running processor and OS support it, it uses the processor's F16C
 * instructions; otherwise it uses a bit-level software conversion. Support is detected once and
 * cached. A process-wide atomic switch can turn the processor path off, so both paths can run on
 * the same machine. The bulk routine converts eight values per instruction and sends any remainder
 * through a padded block.
 */
#include "tul/float16.hpp"

#include <atomic>
#include <bit>
#include <cstring>

#include "tul/little_endian.hpp"

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define TUL_HAVE_F16C_PATH 1
#include <cpuid.h>
#include <immintrin.h>
#else
#define TUL_HAVE_F16C_PATH 0
#endif

namespace tul {
namespace {

// Relaxed loads and stores are enough because the flag guards no other data.
std::atomic<bool> processor_path_enabled{true};

#if TUL_HAVE_F16C_PATH

// The instruction needs the F16C flag and, being VEX-encoded, an operating
// system that saves the AVX register state (OSXSAVE and XCR0 bits 1 and 2).
bool detect_f16c() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  // CPUID leaf 1, ECX: bit 29 is F16C, bit 27 OSXSAVE, bit 28 AVX.
  const bool f16c = (ecx & (1u << 29)) != 0;
  const bool osxsave = (ecx & (1u << 27)) != 0;
  const bool avx = (ecx & (1u << 28)) != 0;
  if (!f16c || !osxsave || !avx) return false;
  unsigned xcr0_low = 0, xcr0_high = 0;
  __asm__ volatile("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
  // XCR0 bit 1 is SSE state and bit 2 is AVX state; the OS must enable both.
  return (xcr0_low & 0x6u) == 0x6u;
}

__attribute__((target("f16c"))) float half_to_float_f16c(std::uint16_t half) { return _cvtsh_ss(half); }

__attribute__((target("f16c"))) void halves_to_floats_f16c(const std::uint8_t* bytes, std::size_t n, float* out) {
  std::size_t i = 0;
  // Each step turns eight halves (16 bytes) into eight floats with one 256-bit store.
  for (; i + 8 <= n; i += 8) {
    __m128i packed;
    std::memcpy(&packed, bytes + 2 * i, sizeof packed);
    _mm256_storeu_ps(out + i, _mm256_cvtph_ps(packed));
  }
  if (i < n) {
    // The tail through a zero-padded block, so nothing beyond the input is read.
    std::uint8_t tail_in[16] = {};
    float tail_out[8];
    // E.g. n = 11: the loop handles 8, the remaining 3 halves (6 bytes) fill the front of the
    // zeroed block, and only 3 floats are copied out.
    std::memcpy(tail_in, bytes + 2 * i, 2 * (n - i));
    __m128i packed;
    std::memcpy(&packed, tail_in, sizeof packed);
    _mm256_storeu_ps(tail_out, _mm256_cvtph_ps(packed));
    std::memcpy(out + i, tail_out, (n - i) * sizeof(float));
  }
}

#endif

}  // namespace

float half_to_float_soft(std::uint16_t half) {
  const std::uint32_t sign = static_cast<std::uint32_t>(half & 0x8000u) << 16;
  const std::uint32_t exponent = (half >> 10) & 0x1Fu;
  const std::uint32_t fraction = half & 0x3FFu;
  std::uint32_t bits = 0;
  if (exponent == 0) {
    if (fraction == 0) {
      bits = sign;
    } else {
      // Subnormal: fraction * 2^-24 exactly. With the leading set bit at
      // position p (0..9) that is 1.m * 2^(p-24), a normal single.
      const int p = std::bit_width(fraction) - 1;
      // E.g. fraction 1, the smallest subnormal, gives p = 0, biased exponent 103 and mantissa 0,
      // which is 2^-24.
      const std::uint32_t single_exponent = static_cast<std::uint32_t>(p - 24 + 127);
      const std::uint32_t mantissa = (fraction << (23 - p)) & 0x7FFFFFu;
      bits = sign | (single_exponent << 23) | mantissa;
    }
  } else if (exponent == 31) {
    // Infinity, or a NaN made quiet with its fraction kept.
    bits = sign | 0x7F800000u | (fraction << 13);
    if (fraction != 0) bits |= 0x00400000u;
  } else {
    // A normal value moves its exponent bias from 15 to 127 and widens its 10-bit fraction to 23
    // bits; e.g. 0x3C00 has exponent 15 and gives 1.0f.
    bits = sign | ((exponent - 15 + 127) << 23) | (fraction << 13);
  }
  return std::bit_cast<float>(bits);
}

bool processor_half_conversion_available() {
#if TUL_HAVE_F16C_PATH
  // A function-local static, so detection runs once, on the first call, with thread-safe
  // initialisation.
  static const bool available = detect_f16c();
  return available;
#else
  return false;
#endif
}

bool processor_half_conversion_in_use() {
  return processor_path_enabled.load(std::memory_order_relaxed) && processor_half_conversion_available();
}

void set_processor_half_conversion_enabled(bool enabled) {
  processor_path_enabled.store(enabled, std::memory_order_relaxed);
}

float half_to_float(std::uint16_t half) {
#if TUL_HAVE_F16C_PATH
  if (processor_half_conversion_in_use()) return half_to_float_f16c(half);
#endif
  return half_to_float_soft(half);
}

void halves_to_floats(const std::uint8_t* bytes, std::size_t n, float* out) {
#if TUL_HAVE_F16C_PATH
  if (processor_half_conversion_in_use()) {
    halves_to_floats_f16c(bytes, n, out);
    return;
  }
#endif
  // The software path reads each 16-bit value little-endian by itself, one element at a time.
  for (std::size_t i = 0; i < n; ++i) out[i] = half_to_float_soft(load_le<std::uint16_t>(bytes + 2 * i));
}

}  // namespace tul
