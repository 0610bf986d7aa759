#pragma once
// IEEE 754 half precision widened exactly to single precision.
//
// NaNs keep their sign and their fraction (moved to the top of the single
// fraction) and come out quiet. Where the processor has a half-to-single
// conversion instruction (tested once per process) it does the work; it gives
// the same bits as the software rule for every one of the 65,536 patterns.
#include <cstddef>
#include <cstdint>

namespace tul {

// The conversion rule itself, in software.
float half_to_float_soft(std::uint16_t half);

// One value, through the processor when it can.
float half_to_float(std::uint16_t half);

// `n` little-endian half values at `bytes` (2n bytes) into `out` (n floats).
void halves_to_floats(const std::uint8_t* bytes, std::size_t n, float* out);

// Whether the processor and the operating system support the instruction.
bool processor_half_conversion_available();

// Whether conversions currently use it: available and not switched off.
bool processor_half_conversion_in_use();

// Lets tests run the software path on a processor that has the instruction.
// Process-wide; meant for tests only.
void set_processor_half_conversion_enabled(bool enabled);

}  // namespace tul
