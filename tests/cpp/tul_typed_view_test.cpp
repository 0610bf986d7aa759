/*
 * Tests how stored little-endian arrays become float32 and how the views over a container's arrays
 * behave. The half-precision tests check the software rule against a reference built from the
 * format's definition for all 65536 patterns, and check the processor path against the software
 * rule; the HalfPath fixture turns the processor path back on after each of them. to_f32_vec is
 * checked per dtype for rounding, NaN payloads, refused 64-bit integers and byte lengths that
 * split an element. The later tests build one three-voxel container with three_voxels and read it
 * through row views, scalar-field lookups and fixel-count queries. In those tests a malformed
 * length or offset throws InternalFailure instead of returning an error result.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tul/container_access.hpp"
#include "tul/float16.hpp"
#include "tul/stream.hpp"
#include "tul/typed_view.hpp"
#include "tul_test_support.hpp"

namespace tul {
namespace {

using test::add_voxel;
using test::f32_rows;
using test::le_bytes;
using test::line_writer;

// Compares bit patterns, not values: EXPECT_EQ on floats treats -0.0 as equal to 0.0 and never
// matches a NaN.
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// The value of a half pattern from its definition, for every non-NaN pattern.
float half_value(std::uint16_t h) {
  // Exponent and fraction fields of the half pattern: 5 and 10 bits.
  const int exponent = (h >> 10) & 0x1F;
  const int fraction = h & 0x3FF;
  const double sign = (h & 0x8000) ? -1.0 : 1.0;
  // Exponent 31 is taken as infinity here; NaN patterns are filtered out by is_half_nan before
  // this is used.
  if (exponent == 31) return static_cast<float>(sign * std::numeric_limits<double>::infinity());
  // Subnormals are fraction * 2^-24; for example 0x0001 gives 2^-24, about 5.96e-8.
  if (exponent == 0) return static_cast<float>(sign * std::ldexp(fraction, -24));
  // Normals are (1024 + fraction) * 2^(exponent - 25); 0x3C00 has exponent 15 and fraction 0,
  // giving 1024 * 2^-10 = 1.0. The value is computed in double and only then narrowed; every half
  // value is exact in float, so nothing rounds.
  return static_cast<float>(sign * std::ldexp(1024 + fraction, exponent - 25));
}

// A NaN has all five exponent bits set and a nonzero fraction; with a zero fraction the pattern is
// an infinity.
bool is_half_nan(std::uint16_t h) { return (h & 0x7C00) == 0x7C00 && (h & 0x3FF) != 0; }

// Restores the processor path whatever a test did with it.
class HalfPath : public ::testing::Test {
 protected:
  // Runs even when a test fails partway, so a disabled processor path never leaks into later
  // tests.
  void TearDown() override { set_processor_half_conversion_enabled(true); }
};

TEST_F(HalfPath, SoftwareRuleMatchesTheDefinitionForEveryPattern) {
  for (std::uint32_t p = 0; p < 65536; ++p) {
    const auto h = static_cast<std::uint16_t>(p);
    const float f = half_to_float_soft(h);
    if (is_half_nan(h)) {
      // Expected NaN: the sign moves to bit 31, the quiet bit is forced on with 0x7FC00000, and
      // the 10 fraction bits shift left by 13 into the float's 23-bit fraction. For 0x7C01 this
      // gives 0x7FC02000.
      const std::uint32_t expected =
          (static_cast<std::uint32_t>(h & 0x8000) << 16) | 0x7FC00000u | (static_cast<std::uint32_t>(h & 0x3FF) << 13);
      EXPECT_EQ(bits(f), expected) << std::hex << p;
    } else {
      EXPECT_EQ(bits(f), bits(half_value(h))) << std::hex << p;
    }
  }
}

TEST_F(HalfPath, ProcessorAndSoftwarePathsAgreeBitForBit) {
  // Every pattern, from a buffer that starts at an odd address.
  std::vector<std::uint8_t> buffer(1);
  for (std::uint32_t p = 0; p < 65536; ++p) append_le(buffer, static_cast<std::uint16_t>(p));
  std::vector<float> soft(65536), processor(65536);
  // The software path runs first with the processor path turned off, and the test checks that it
  // really is off.
  set_processor_half_conversion_enabled(false);
  EXPECT_FALSE(processor_half_conversion_in_use());
  halves_to_floats(buffer.data() + 1, 65536, soft.data());
  // Turning it back on uses the processor path only where the instruction exists.
  set_processor_half_conversion_enabled(true);
  EXPECT_EQ(processor_half_conversion_in_use(), processor_half_conversion_available());
  halves_to_floats(buffer.data() + 1, 65536, processor.data());
  for (std::uint32_t p = 0; p < 65536; ++p) {
    const auto h = static_cast<std::uint16_t>(p);
    ASSERT_EQ(bits(soft[p]), bits(half_to_float_soft(h))) << std::hex << p;
    ASSERT_EQ(bits(processor[p]), bits(soft[p])) << std::hex << p;
    ASSERT_EQ(bits(half_to_float(h)), bits(soft[p])) << std::hex << p;
  }
  // The skip comes after the comparison, so the software results are still checked everywhere;
  // only the result is reported as skipped on processors without the instruction.
  if (!processor_half_conversion_available()) GTEST_SKIP() << "no half conversion instruction on this processor";
}

TEST_F(HalfPath, BlockTailsNeverReadOrWriteBeyondTheirLength) {
  // Both paths are tried with each length from 0 to 19, each with one extra sentinel slot after
  // the output.
  for (bool processor : {true, false}) {
    set_processor_half_conversion_enabled(processor);
    for (std::size_t n = 0; n <= 19; ++n) {
      std::vector<std::uint8_t> input;
      // 0x3C00 + i keeps exponent 15 and puts i in the fraction, so the value is 1 + i/1024, the
      // value checked below.
      for (std::size_t i = 0; i < n; ++i) append_le(input, static_cast<std::uint16_t>(0x3C00 + i));
      std::vector<float> out(n + 1, -7.0f);
      halves_to_floats(input.data(), n, out.data());
      for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(out[i], 1.0f + static_cast<float>(i) / 1024.0f);
      // The sentinel stays at -7, proving nothing was written past n.
      EXPECT_EQ(out[n], -7.0f);
    }
  }
}

TEST(ToF32Vec, HalfPrecisionExamples) {
  // With one column, the six halves are 1.0, -0.0, the smallest subnormal 2^-24, +infinity,
  // -infinity and a NaN with fraction 1; that NaN converts to the quiet pattern 0x7FC02000.
  StoredArray a{le_bytes<std::uint16_t>({0x3C00, 0x8000, 0x0001, 0x7C00, 0xFC00, 0x7C01}), 1, TulDtype::Float16};
  Result<std::vector<float>> v = to_f32_vec(a);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->size(), 6u);
  EXPECT_EQ((*v)[0], 1.0f);
  EXPECT_EQ(bits((*v)[1]), 0x80000000u);
  EXPECT_EQ((*v)[2], 5.9604645e-8f);
  EXPECT_EQ((*v)[3], std::numeric_limits<float>::infinity());
  EXPECT_EQ((*v)[4], -std::numeric_limits<float>::infinity());
  EXPECT_EQ(bits((*v)[5]), 0x7FC02000u);
}

// Converts the array and compares it element by element as bit patterns; SCOPED_TRACE labels each
// failure with what.
void expect_converts(const char* what, const StoredArray& array, const std::vector<float>& expected) {
  SCOPED_TRACE(what);
  Result<std::vector<float>> v = to_f32_vec(array);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->size(), expected.size());
  for (std::size_t i = 0; i < v->size(); ++i) EXPECT_EQ(bits((*v)[i]), bits(expected[i])) << i;
}

TEST(ToF32Vec, ValueConversions) {
  // Four int8 values with two columns: the column count does not affect the flat conversion.
  expect_converts("int8", {le_bytes<std::int8_t>({-128, -1, 0, 127}), 2, TulDtype::Int8}, {-128, -1, 0, 127});
  expect_converts("int16", {le_bytes<std::int16_t>({-32768, 32767, 5}), 3, TulDtype::Int16}, {-32768, 32767, 5});
  // 16777217 = 2^24 + 1 is a tie between 2^24 and 2^24 + 2 and rounds to the even 2^24. -16777219
  // rounds to -16777220. 2147483647 rounds up to 2^31.
  expect_converts("int32 rounds beyond 24 bits",
                  {le_bytes<std::int32_t>({16777217, -16777219, 2147483647}), 1, TulDtype::Int32},
                  {16777216.0f, -16777220.0f, 2147483648.0f});
  expect_converts("uint8", {le_bytes<std::uint8_t>({0, 200, 255}), 1, TulDtype::Uint8}, {0, 200, 255});
  expect_converts("uint16", {le_bytes<std::uint16_t>({65535, 1}), 1, TulDtype::Uint16}, {65535, 1});
  expect_converts("uint32 rounds beyond 24 bits",
                  {le_bytes<std::uint32_t>({16777217, 16777219, 4294967295u}), 1, TulDtype::Uint32},
                  {16777216.0f, 16777220.0f, 4294967296.0f});
  // 1 + 2^-24 lies halfway between 1 and 1 + 2^-23 and goes to even, giving 1.0. 1 + 3 * 2^-24
  // lies halfway between 1 + 2^-23 and 1 + 2^-22 and goes to the even 1 + 2^-22. -1e300 overflows
  // to -infinity and 1e-50 underflows to 0.
  expect_converts("float64 rounds to nearest, ties to even",
                  {le_bytes<double>({0.1, -1e300, 1e-50, 1.0 + 0x1p-24, 1.0 + 3 * 0x1p-24}), 1, TulDtype::Float64},
                  {0.1f, -std::numeric_limits<float>::infinity(), 0.0f, 1.0f, 1.0f + 0x1p-22f});
  expect_converts("float32 copied", {le_bytes<float>({1.5f, -0.0f, 3e38f}), 1, TulDtype::Float32},
                  {1.5f, -0.0f, 3e38f});
  // No bytes give an empty vector whatever the column count.
  expect_converts("empty", {{}, 4, TulDtype::Int16}, {});
}

TEST(ToF32Vec, Float32NanPayloadsAreCopiedUnchanged) {
  // A signalling NaN and a NaN with a payload; float32 is copied byte for byte, so neither is
  // quieted or changed.
  const std::uint32_t signalling = 0x7F800001u, quiet = 0xFFC12345u;
  StoredArray a{le_bytes<std::uint32_t>({signalling, quiet}), 1, TulDtype::Float32};
  Result<std::vector<float>> v = to_f32_vec(a);
  ASSERT_TRUE(v);
  EXPECT_EQ(bits((*v)[0]), signalling);
  EXPECT_EQ(bits((*v)[1]), quiet);
}

TEST(ToF32Vec, SixtyFourBitIntegersAreRefused) {
  // Both 64-bit integer dtypes fail with UnsupportedDtype, and the message names the dtype.
  for (TulDtype dtype : {TulDtype::Int64, TulDtype::Uint64}) {
    Result<std::vector<float>> v = to_f32_vec(StoredArray{le_bytes<std::uint64_t>({1}), 1, dtype});
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().kind(), TulError::Kind::UnsupportedDtype);
    EXPECT_EQ(v.error().display(),
              "unsupported dtype: cannot convert array with dtype " + std::string(dtype_name(dtype)) + " to float32");
  }
}

TEST(ToF32Vec, PartElementsAreABrokenInvariant) {
  // Six bytes are one and a half float32 elements, and three bytes are one and a half halves: a
  // length that splits an element throws.
  EXPECT_THROW((void)to_f32_vec(StoredArray{std::vector<std::uint8_t>(6), 1, TulDtype::Float32}), InternalFailure);
  EXPECT_THROW((void)to_f32_vec(StoredArray{std::vector<std::uint8_t>(3), 1, TulDtype::Float16}), InternalFailure);
  // Three uint8 values with two columns still convert all three: the conversion needs whole
  // elements, not whole rows.
  EXPECT_EQ(to_f32_vec(StoredArray{std::vector<std::uint8_t>(3), 2, TulDtype::Uint8})->size(), 3u);
}

TEST(TulDtype, SizesAndNames) {
  // Listed in enum order, so index i is the dtype with value i.
  const char* names[] = {"float16", "float32", "float64", "int8", "int16", "int32",
                         "int64",   "uint8",   "uint16",  "uint32", "uint64"};
  const std::size_t sizes[] = {2, 4, 8, 1, 2, 4, 8, 1, 2, 4, 8};
  for (std::size_t i = 0; i < kTulDtypeCount; ++i) {
    const auto dtype = static_cast<TulDtype>(i);
    EXPECT_EQ(dtype_name(dtype), names[i]);
    EXPECT_EQ(dtype_size(dtype), sizes[i]);
    EXPECT_EQ(dtype_from_name(names[i]), dtype);
  }
  // Name lookup is case-sensitive.
  EXPECT_EQ(dtype_from_name("Float32"), std::nullopt);
  // Value 11 is one past the last dtype and is outside the table.
  EXPECT_THROW((void)dtype_size(static_cast<TulDtype>(11)), InternalFailure);
}

TEST(TypedView, RowsAndElements) {
  // Seven int16 values with three columns hold two whole rows; the seventh value is not part of
  // any row.
  StoredArray a{le_bytes<std::int16_t>({1, -2, 3, -4, 5, -6, 7}), 3, TulDtype::Int16};
  TypedView v = make_typed_view(a);
  EXPECT_EQ(v.bytes.data(), a.bytes.data());
  EXPECT_EQ(v.ncols, 3u);
  EXPECT_EQ(v.nrows, 2u);
  EXPECT_EQ(v.dtype, TulDtype::Int16);
  EXPECT_EQ(v.element<std::int16_t>(5), -6);
  // element indexes the whole buffer, not only whole rows, so index 6 is still readable while 7 is
  // past the end.
  EXPECT_EQ(v.element<std::int16_t>(6), 7);
  EXPECT_THROW((void)v.element<std::int16_t>(7), InternalFailure);
  // Asking for a type that does not match the dtype throws.
  EXPECT_THROW((void)v.element<float>(0), InternalFailure);
  // Zero columns give zero rows, not a division by zero.
  EXPECT_EQ(make_typed_view(StoredArray{std::vector<std::uint8_t>(40), 0, TulDtype::Float64}).nrows, 0u);
  // A row size beyond 64 bits holds no row of any byte length.
  const StoredArray huge_rows{std::vector<std::uint8_t>(40), std::uint64_t{1} << 62, TulDtype::Float32};
  // 2^62 columns of 4 bytes is 2^64 bytes per row, which overflows 64 bits, so no buffer can hold
  // a row.
  EXPECT_EQ(make_typed_view(huge_rows).nrows, 0u);
  // Ten bytes hold two whole float32 elements; the trailing two bytes are dropped from the row
  // count.
  EXPECT_EQ(make_typed_view(StoredArray{std::vector<std::uint8_t>(10), 1, TulDtype::Float32}).nrows, 2u);
}

// A container of three masked voxels with 2, 0 and 3 fixels.
TulContainer three_voxels() {
  // Four voxels on a line, three of them masked, so exactly three add_voxel calls follow. Their
  // counts 2, 0 and 3 give 5 fixels, the row count for every per-fixel array, while per-voxel
  // arrays have 3 rows.
  TulStreamWriter w = line_writer({1, 0, 1, 1});
  add_voxel(w, 2);
  add_voxel(w, 0);
  add_voxel(w, 3);
  set_sh_basis(w, 2, "tournier07");
  // f32_rows numbers its values 0 to 17 across the three rows, so row r begins at 6r.
  add_sh_array(w, "coefficients", f32_rows(3, 6), 6, TulDtype::Float32);
  w.sphere_id = "dsistudio_odf8";
  w.odf["amplitudes"] = StoredArray{f32_rows(3, 4), 4, TulDtype::Float32};
  add_dpf_array(w, "amplitude", le_bytes<std::uint16_t>({1, 2, 3, 4, 5}), 1, TulDtype::Uint16);
  // An int64 per-fixel array, kept so the scalar lookup can be shown refusing it.
  add_dpf_array(w, "count", le_bytes<std::int64_t>({1, 2, 3, 4, 5}), 1, TulDtype::Int64);
  add_dpv_array(w, "peaks", f32_rows(3, 3), 3, TulDtype::Float32);
  add_dpv_array(w, "fa", le_bytes<double>({0.25, 0.5, 0.75}), 1, TulDtype::Float64);
  Result<TulContainer> c = finish_stream(std::move(w));
  // A test helper with no Result to return, so a build failure throws instead.
  require(c.has_value(), "test container must be valid");
  return std::move(c).value();
}

TEST(F32Views, DenseArraysByName) {
  const TulContainer c = three_voxels();
  Result<F32View> sh = sh_coefficients_view(c);
  ASSERT_TRUE(sh);
  EXPECT_EQ(sh->ncols, 6u);
  EXPECT_EQ(sh->nrows(), 3u);
  EXPECT_EQ(sh->value_count(), 18u);
  // Row 2 of 0..17 in six columns is 12..17, and row 1 ends at 6 + 5 = 11.
  EXPECT_EQ(view_row(*sh, 2).to_vector(), (std::vector<float>{12, 13, 14, 15, 16, 17}));
  EXPECT_EQ(view_row(*sh, 1)[5], 11.0f);
  EXPECT_THROW((void)view_row(*sh, 3), InternalFailure);
  // Row 3 is one past the last row; the maximum index checks that the bound test cannot wrap
  // around.
  EXPECT_THROW((void)view_row(*sh, std::numeric_limits<std::uint64_t>::max()), InternalFailure);
  // Index 6 on a six-wide row is out of range.
  EXPECT_THROW((void)view_row(*sh, 0)[6], InternalFailure);
  std::vector<float> out(4);
  // copy_to needs a destination of exactly the row length; four slots against six values throws.
  EXPECT_THROW(view_row(*sh, 0).copy_to(out), InternalFailure);

  Result<F32View> odf = odf_amplitudes_view(c);
  ASSERT_TRUE(odf);
  EXPECT_EQ(odf->nrows(), 3u);
  // Four columns, so row 1 holds 4..7.
  EXPECT_EQ(view_row(*odf, 1).to_vector(), (std::vector<float>{4, 5, 6, 7}));

  TulContainer bare = three_voxels();
  // Clearing the maps turns both lookups into InvalidArgument results, not throws.
  bare.sh.clear();
  bare.odf.clear();
  EXPECT_EQ(sh_coefficients_view(bare).error().display(), "invalid argument: no SH array named 'coefficients'");
  EXPECT_EQ(odf_amplitudes_view(bare).error().display(), "invalid argument: no ODF array named 'amplitudes'");
}

TEST(F32Views, BytesAreReadAsFloat32WhateverTheDtype) {
  TulContainer c = three_voxels();
  // 24 bytes of float64 read as 6 float32 values form two rows of 3. In little-endian order the
  // low half of 1.0 is zero and its high half 0x3FF00000 lands at index 1.
  c.sh["coefficients"] = StoredArray{le_bytes<double>({1.0, 2.0, 3.0}), 3, TulDtype::Float64};
  Result<F32View> v = sh_coefficients_view(c);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->value_count(), 6u);
  EXPECT_EQ(v->nrows(), 2u);
  EXPECT_EQ(view_row(*v, 0)[1], std::bit_cast<float>(0x3FF00000u));  // high half of 1.0

  // No bytes and five columns give zero rows.
  c.sh["coefficients"] = StoredArray{{}, 5, TulDtype::Float32};
  EXPECT_EQ(sh_coefficients_view(c)->nrows(), 0u);
}

TEST(F32Views, MalformedLengthsAreBrokenInvariants) {
  TulContainer c = three_voxels();
  // Five float32 values with zero columns. The message counts values, not bytes: 5, not 20.
  c.sh["coefficients"] = StoredArray{f32_rows(1, 5), 0, TulDtype::Float32};
  try {
    (void)sh_coefficients_view(c);
    FAIL();
  } catch (const InternalFailure& e) {
    EXPECT_STREQ(e.what(), "data length 5 is not divisible by ncols 0");
  }
  c.odf["amplitudes"] = StoredArray{f32_rows(1, 7), 3, TulDtype::Float32};
  try {
    (void)odf_amplitudes_view(c);
    FAIL();
  } catch (const InternalFailure& e) {
    EXPECT_STREQ(e.what(), "data length 7 is not divisible by ncols 3");
  }
  // Six bytes read as float32 are one and a half values, so this throws even though they are three
  // whole halves.
  c.odf["amplitudes"] = StoredArray{std::vector<std::uint8_t>(6), 1, TulDtype::Float16};
  EXPECT_THROW((void)odf_amplitudes_view(c), InternalFailure);
}

TEST(ScalarValues, ConvertedPerRow) {
  const TulContainer c = three_voxels();
  // The uint16 and float64 scalars come back converted to float.
  EXPECT_EQ(*scalar_dpf_values(c, "amplitude"), (std::vector<float>{1, 2, 3, 4, 5}));
  EXPECT_EQ(*scalar_dpv_values(c, "fa"), (std::vector<float>{0.25f, 0.5f, 0.75f}));
}

TEST(ScalarValues, Failures) {
  const TulContainer c = three_voxels();
  struct Case {
    Result<std::vector<float>> outcome;
    TulError::Kind kind;
    const char* display;
  };
  // Names are case-sensitive, and the per-fixel and per-voxel namespaces are separate, so
  // "amplitude" exists only as a DPF. Multi-column and int64 arrays are refused. The last two
  // cases call scalar_array_values directly: with zero columns the column error wins over the
  // uint64 dtype error, so columns are checked first.
  const Case cases[] = {
      {scalar_dpf_values(c, "afd"), TulError::Kind::InvalidArgument, "invalid argument: no DPF named 'afd'"},
      {scalar_dpv_values(c, "md"), TulError::Kind::InvalidArgument, "invalid argument: no DPV named 'md'"},
      {scalar_dpf_values(c, "Amplitude"), TulError::Kind::InvalidArgument,
       "invalid argument: no DPF named 'Amplitude'"},
      {scalar_dpv_values(c, "amplitude"), TulError::Kind::InvalidArgument,
       "invalid argument: no DPV named 'amplitude'"},
      {scalar_dpv_values(c, "peaks"), TulError::Kind::InvalidArgument,
       "invalid argument: DPV 'peaks' has 3 columns; expected a scalar field"},
      {scalar_dpf_values(c, "count"), TulError::Kind::UnsupportedDtype,
       "unsupported dtype: DPF 'count' uses unsupported scalar dtype int64"},
      {scalar_array_values(StoredArray{{}, 1, TulDtype::Uint64}, "DPV", "n"), TulError::Kind::UnsupportedDtype,
       "unsupported dtype: DPV 'n' uses unsupported scalar dtype uint64"},
      {scalar_array_values(StoredArray{{}, 0, TulDtype::Uint64}, "DPV", "n"), TulError::Kind::InvalidArgument,
       "invalid argument: DPV 'n' has 0 columns; expected a scalar field"},
  };
  for (const Case& k : cases) {
    ASSERT_FALSE(k.outcome);
    EXPECT_EQ(k.outcome.error().kind(), k.kind);
    EXPECT_EQ(k.outcome.error().display(), k.display);
  }
}

TEST(ScalarValues, CollectKeepsEachOutcome) {
  TulStreamWriter w = line_writer({1});
  add_voxel(w, 2);
  add_dpf_array(w, "amplitude", le_bytes<float>({0.5f, 0.25f}), 1, TulDtype::Float32);
  const TulContainer c = *finish_stream(std::move(w));
  const std::vector<std::string> names = {"amplitude", "missing"};
  // One Result per requested name, keyed by that name; a missing name does not stop the others.
  auto outcomes = collect_scalar_dpfs(c, names);
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(*outcomes.at("amplitude"), (std::vector<float>{0.5f, 0.25f}));
  EXPECT_EQ(outcomes.at("missing").error().display(), "invalid argument: no DPF named 'missing'");
}

TEST(FixelLayout, CountsPerVoxel) {
  const TulContainer c = three_voxels();
  // The second argument is an exclusive end voxel. [0,3) covers counts 2, 0, 3, giving 3; [1,2)
  // covers only voxel 1, giving 0; [0,2) gives 2.
  EXPECT_EQ(max_peaks_per_voxel(c, 0, 3), 3u);
  EXPECT_EQ(max_peaks_per_voxel(c, 1, 2), 0u);
  EXPECT_EQ(max_peaks_per_voxel(c, 0, 2), 2u);
  // An empty range gives nullopt, and so does a start past the end.
  EXPECT_EQ(max_peaks_per_voxel(c, 2, 2), std::nullopt);
  EXPECT_EQ(max_peaks_per_voxel(c, 3, 1), std::nullopt);
  // An end beyond the three masked voxels throws.
  EXPECT_THROW((void)max_peaks_per_voxel(c, 0, 4), InternalFailure);
  EXPECT_EQ(peaks_in_voxel(c, 0), 2u);
  EXPECT_EQ(peaks_in_voxel(c, 1), 0u);
  EXPECT_EQ(peaks_in_voxel(c, 2), 3u);
  EXPECT_THROW((void)peaks_in_voxel(c, 3), InternalFailure);
  EXPECT_THROW((void)peaks_in_voxel(c, std::numeric_limits<std::uint64_t>::max()), InternalFailure);

  // add_voxel cycles x, y, z per voxel, so the rows are x, y from voxel 0, then x, y, z from voxel
  // 2; row 1 is y and row 4 is z.
  const Float3Rows rows = directions_rows(c);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[1], (Float3{0, 1, 0}));
  EXPECT_EQ(rows[4], (Float3{0, 0, 1}));
  EXPECT_THROW((void)rows[5], InternalFailure);

  std::vector<std::string_view> names = dpf_names(c);
  // The order of the names is not fixed, so they are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string_view>{"amplitude", "count"}));
}

TEST(FixelLayout, MalformedOffsetsAreBrokenInvariants) {
  TulContainer decreasing = three_voxels();
  // The offsets are stored as bytes, and byte 8 starts the third 32-bit entry. Lowering it makes
  // voxel 1's count negative.
  store_le(decreasing.offsets.data() + 8, std::uint32_t{1});  // offsets 0, 2, 1, 5
  EXPECT_THROW((void)peaks_in_voxel(decreasing, 1), InternalFailure);
  EXPECT_THROW((void)max_peaks_per_voxel(decreasing, 0, 3), InternalFailure);

  TulContainer ragged = three_voxels();
  // Dropping one byte leaves a length that is not a multiple of four.
  ragged.offsets.pop_back();
  EXPECT_THROW((void)peaks_in_voxel(ragged, 0), InternalFailure);
  EXPECT_THROW((void)max_peaks_per_voxel(ragged, 0, 1), InternalFailure);

  TulContainer short_directions = three_voxels();
  // Dropping one byte leaves the directions with a length that is not a multiple of 12 bytes.
  short_directions.directions.pop_back();
  EXPECT_THROW((void)directions_rows(short_directions), InternalFailure);
}

}  // namespace
}  // namespace tul
