/*
 * Tests the streaming builder for the voxel/fixel container. new_stream_writer takes an affine,
 * grid dimensions and a mask, and starts with one leading zero offset. A test then appends
 * directions and a cumulative offset per masked voxel, and adds named arrays and header fields.
 * validate_stream runs its checks in a fixed order and reports only the first failure.
 * finish_stream returns that same error, or moves everything into a container whose offsets,
 * directions, vertices and faces are little-endian bytes. A table of cases pins the order of the
 * checks and their messages, and seeded random trials round-trip offsets, directions and scalar
 * arrays.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>

#include "tul/container_access.hpp"
#include "tul/stream.hpp"
#include "tul_test_support.hpp"

namespace tul {
namespace {

using test::add_voxel;
using test::f32_rows;
using test::line_writer;

// Serves as an SH order whose expected width does not fit in 64 bits, and its half plus one as a
// column count whose row byte size wraps.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// One row of the validation table; build makes a fresh writer for each run, because finish_stream
// consumes the writer it is given.
struct ValidationCase {
  const char* what;
  std::function<TulStreamWriter()> build;
  // When present, it is compared with the error display after the "format error: " prefix.
  std::optional<std::string> message;  // absent: the writer is valid
};

// Two masked voxels with fixel counts 1 and 2 (three fixels in all).
TulStreamWriter two_voxels() {
  // The mask has two non-zero bytes, so two voxels are expected; the two add_voxel calls leave
  // offsets {0, 1, 3} and three directions.
  TulStreamWriter w = line_writer({1, 0, 1});
  add_voxel(w, 1);
  add_voxel(w, 2);
  return w;
}

// Checks run in this order: offset rows, offset sentinel, ODF sphere, array rows (odf, sh, dpv,
// dpf), then SH widths. Each broken case expects only the earliest failing check's message.
const ValidationCase kValidationCases[] = {
    // Check 1: offset rows against masked voxels.
    {"empty mask right after creation", [] { return line_writer({0, 0, 0, 0}); }, std::nullopt},
    {"five masked voxels without fixel rows", [] { return line_writer({1, 1, 0, 1, 1, 1}); },
     "offset rows 0 do not match mask voxel count 5"},
    {"any non-zero mask byte counts", [] { return line_writer({255, 2, 0}); },
     "offset rows 0 do not match mask voxel count 2"},
    {"empty offsets count as no rows",
     [] {
       // One masked voxel but no offsets at all; an empty list counts as zero rows, the same as
       // the lone leading zero.
       TulStreamWriter w = line_writer({1});
       w.offsets.clear();
       return w;
     },
     "offset rows 0 do not match mask voxel count 1"},
    // Check 2: last offset against the direction count.
    {"sentinel above the directions",
     [] {
       TulStreamWriter w = line_writer({1, 1});
       // Two rows match the two voxels, but the last offset of 3 exceeds the two directions.
       w.offsets = {0, 2, 3};
       w.directions.resize(2);
       return w;
     },
     "offset sentinel 3 does not match peak count 2"},
    {"directions without offsets",
     [] {
       TulStreamWriter w = line_writer({0});
       // Rows match the empty mask, yet four directions stand against a sentinel of 0.
       w.directions.resize(4);
       return w;
     },
     "offset sentinel 0 does not match peak count 4"},
    {"rows are checked before the sentinel",
     [] {
       TulStreamWriter w = line_writer({1, 1});
       // Both the row count (1 against 2) and the sentinel (3 against 0) are wrong; only the row
       // error is reported.
       w.offsets = {0, 3};
       return w;
     },
     "offset rows 1 do not match mask voxel count 2"},
    // Check 3: an ODF sphere.
    {"ODF array without a sphere, rows also wrong",
     [] {
       TulStreamWriter w = two_voxels();
       // Seven ODF rows against two voxels and a one-row dpf against three fixels are both wrong,
       // but the sphere check fires first.
       w.odf["amplitudes"] = StoredArray{f32_rows(7, 4), 4, TulDtype::Float32};
       add_dpf_array(w, "amplitude", f32_rows(1, 1), 1, TulDtype::Float32);
       return w;
     },
     "ODF data requires either explicit sphere vertices or SPHERE_ID"},
    {"ODF array with explicit vertices",
     [] {
       TulStreamWriter w = two_voxels();
       w.odf["amplitudes"] = StoredArray{f32_rows(2, 4), 4, TulDtype::Float32};
       // Four explicit vertices are enough to satisfy the sphere check; two ODF rows match the two
       // voxels.
       w.vertices = std::vector<Float3>(4);
       return w;
     },
     std::nullopt},
    {"ODF array with a sphere name",
     [] {
       TulStreamWriter w = two_voxels();
       w.odf["amplitudes"] = StoredArray{f32_rows(2, 4), 4, TulDtype::Float32};
       // A sphere name alone, without vertices, also satisfies the sphere check.
       w.sphere_id = "dsistudio_odf8";
       return w;
     },
     std::nullopt},
    {"the sentinel is checked before the sphere",
     [] {
       TulStreamWriter w = two_voxels();
       // Dropping one direction leaves the sentinel at 3 against 2 directions; this is reported
       // even though the ODF also lacks a sphere.
       w.directions.pop_back();
       w.odf["amplitudes"] = StoredArray{f32_rows(2, 4), 4, TulDtype::Float32};
       return w;
     },
     "offset sentinel 3 does not match peak count 2"},
    // Check 4: rows of every array.
    {"per-fixel array one row short",
     [] {
       TulStreamWriter w = line_writer({1, 1});
       add_voxel(w, 4);
       add_voxel(w, 6);
       // Fixel counts 4 + 6 give 10 expected per-fixel rows; nine are supplied.
       add_dpf_array(w, "amplitude", f32_rows(9, 1), 1, TulDtype::Float32);
       return w;
     },
     "dpf 'amplitude' has 9 rows, expected 10"},
    {"odf rows", [] {
       TulStreamWriter w = two_voxels();
       w.sphere_id = "s";
       // ODF rows are counted per masked voxel, so two are expected.
       w.odf["amplitudes"] = StoredArray{f32_rows(3, 4), 4, TulDtype::Float32};
       return w;
     },
     "odf 'amplitudes' has 3 rows, expected 2"},
    {"sh rows", [] {
       TulStreamWriter w = two_voxels();
       // SH rows are also per voxel: one row against two voxels.
       add_sh_array(w, "coefficients", f32_rows(1, 15), 15, TulDtype::Float32);
       return w;
     },
     "sh 'coefficients' has 1 rows, expected 2"},
    {"dpv rows counted in whole rows of the element type",
     [] {
       TulStreamWriter w = line_writer({1, 1, 1});
       for (int i = 0; i < 3; ++i) add_voxel(w, 0);
       // Ten bytes of one float32 column hold two whole 4-byte rows; the two leftover bytes are
       // ignored, so 2 rows are counted against 3 voxels.
       add_dpv_array(w, "fa", std::vector<std::uint8_t>(10), 1, TulDtype::Float32);
       return w;
     },
     "dpv 'fa' has 2 rows, expected 3"},
    {"ten float32 bytes are two rows", [] {
       TulStreamWriter w = line_writer({1, 1});
       add_voxel(w, 0);
       add_voxel(w, 0);
       // The same ten bytes pass here, because only two voxels are expected.
       add_dpv_array(w, "fa", std::vector<std::uint8_t>(10), 1, TulDtype::Float32);
       return w;
     },
     std::nullopt},
    {"zero columns give zero rows", [] {
       TulStreamWriter w = two_voxels();
       // With zero columns the row count is 0 however many bytes there are, so two voxels cannot
       // be matched.
       add_dpv_array(w, "empty", std::vector<std::uint8_t>(64), 0, TulDtype::Float64);
       return w;
     },
     "dpv 'empty' has 0 rows, expected 2"},
    {"zero columns pass when no rows are expected", [] {
       TulStreamWriter w = line_writer({0, 0});
       // An empty mask expects zero rows, so both a zero-column array and an empty three-column
       // array pass.
       add_dpv_array(w, "empty", std::vector<std::uint8_t>(64), 0, TulDtype::Float64);
       add_dpf_array(w, "none", {}, 3, TulDtype::Int16);
       return w;
     },
     std::nullopt},
    {"row byte size beyond 64 bits", [] {
       TulStreamWriter w = two_voxels();
       // 2^62 columns of 4-byte floats need 2^64 bytes per row, which does not fit in 64 bits.
       add_dpv_array(w, "huge", {}, std::uint64_t{1} << 62, TulDtype::Float32);
       return w;
     },
     "dpv 'huge' row byte size overflow"},
    {"row byte size that just fits", [] {
       TulStreamWriter w = line_writer({0});
       // (2^62 - 1) * 4 = 2^64 - 4 still fits; with no voxels and no bytes the row check passes.
       add_dpv_array(w, "wide", {}, (std::uint64_t{1} << 62) - 1, TulDtype::Float32);
       return w;
     },
     std::nullopt},
    {"odf arrays are checked before sh arrays", [] {
       TulStreamWriter w = two_voxels();
       w.sphere_id = "s";
       // The names "z" and "a" show that arrays are checked by kind first: the odf "z" is reported
       // before the sh "a" would be.
       w.odf["z"] = StoredArray{f32_rows(1, 4), 4, TulDtype::Float32};
       add_sh_array(w, "a", f32_rows(1, 1), 1, TulDtype::Float32);
       return w;
     },
     "odf 'z' has 1 rows, expected 2"},
    {"sh arrays are checked before dpv arrays", [] {
       TulStreamWriter w = two_voxels();
       // The sh "z" is reported ahead of the dpv "a" by the same rule.
       add_sh_array(w, "z", f32_rows(1, 1), 1, TulDtype::Float32);
       add_dpv_array(w, "a", f32_rows(1, 1), 1, TulDtype::Float32);
       return w;
     },
     "sh 'z' has 1 rows, expected 2"},
    {"dpv arrays are checked before dpf arrays", [] {
       TulStreamWriter w = two_voxels();
       // The dpv "z" is reported ahead of the dpf "a".
       add_dpv_array(w, "z", f32_rows(1, 1), 1, TulDtype::Float32);
       add_dpf_array(w, "a", f32_rows(1, 1), 1, TulDtype::Float32);
       return w;
     },
     "dpv 'z' has 1 rows, expected 2"},
    {"rows are checked before SH widths", [] {
       TulStreamWriter w = two_voxels();
       set_sh_basis(w, 8, "tournier07");
       // Fifteen coefficients are the wrong width for order 8, but the dpf row error (2 rows
       // against 3 fixels) comes first.
       add_sh_array(w, "coefficients", f32_rows(2, 15), 15, TulDtype::Float32);
       add_dpf_array(w, "amplitude", f32_rows(2, 1), 1, TulDtype::Float32);
       return w;
     },
     "dpf 'amplitude' has 2 rows, expected 3"},
    // Check 5: SH widths.
    {"coefficients narrower than the order", [] {
       TulStreamWriter w = two_voxels();
       // The symmetric basis of order 8 needs (8 + 1)(8 + 2) / 2 = 45 columns.
       set_sh_basis(w, 8, "tournier07");
       add_sh_array(w, "coefficients", f32_rows(2, 15), 15, TulDtype::Float32);
       return w;
     },
     "SH array 'coefficients' has 15 columns, expected 45 for order 8 (full_basis=false)"},
    {"coefficients of the full basis", [] {
       TulStreamWriter w = two_voxels();
       set_sh_basis(w, 2, "descoteaux07");
       // The full basis of order 2 needs (2 + 1)^2 = 9 columns.
       w.sh_full_basis = true;
       add_sh_array(w, "coefficients", f32_rows(2, 6), 6, TulDtype::Float32);
       return w;
     },
     "SH array 'coefficients' has 6 columns, expected 9 for order 2 (full_basis=true)"},
    {"full basis coefficients of the right width", [] {
       TulStreamWriter w = two_voxels();
       set_sh_basis(w, 3, "descoteaux07");
       w.sh_full_basis = true;
       // Order 3 full basis: 16 columns. "low" has 4 = (1 + 1)^2 columns, a lower degree, which is
       // allowed.
       add_sh_array(w, "coefficients", f32_rows(2, 16), 16, TulDtype::Float32);
       add_sh_array(w, "low", f32_rows(2, 4), 4, TulDtype::Float32);
       return w;
     },
     std::nullopt},
    {"an SH_FULL_BASIS of false is the symmetric basis", [] {
       TulStreamWriter w = two_voxels();
       set_sh_basis(w, 4, "tournier07");
       // Setting the flag to false behaves like the symmetric basis: order 4 needs 15 columns.
       w.sh_full_basis = false;
       add_sh_array(w, "coefficients", f32_rows(2, 15), 15, TulDtype::Float32);
       return w;
     },
     std::nullopt},
    {"another array of a higher degree", [] {
       TulStreamWriter w = two_voxels();
       set_sh_basis(w, 4, "tournier07");
       add_sh_array(w, "coefficients", f32_rows(2, 15), 15, TulDtype::Float32);
       // Twenty-eight columns are the symmetric count for degree 6, which is above the declared
       // order of 4.
       add_sh_array(w, "wm", f32_rows(2, 28), 28, TulDtype::Float32);
       return w;
     },
     "SH array 'wm' has 28 columns implying lmax=6, which exceeds SH_ORDER=4"},
    {"an array of no SH width", [] {
       TulStreamWriter w = two_voxels();
       set_sh_basis(w, 4, "tournier07");
       // Ten columns match no even-degree symmetric count (1, 6, 15, 28, ...), so the error is
       // about cardinality, not a width mismatch.
       add_sh_array(w, "odd", f32_rows(2, 10), 10, TulDtype::Float32);
       return w;
     },
     "SH array 'odd' has 10 columns, which is not a valid SH cardinality (full_basis=false)"},
    {"an odd order gives a width of no symmetric degree", [] {
       TulStreamWriter w = two_voxels();
       set_sh_basis(w, 3, "tournier07");
       // With an odd order of 3, the 10 columns still give a cardinality error rather than an
       // expected width.
       add_sh_array(w, "coefficients", f32_rows(2, 10), 10, TulDtype::Float32);
       return w;
     },
     "SH array 'coefficients' has 10 columns, which is not a valid SH cardinality (full_basis=false)"},
    {"lower degrees and zero columns pass", [] {
       TulStreamWriter w = line_writer({0});
       // An empty mask makes every row check pass; the widths 15, 1 and 0 are then each accepted
       // against order 4.
       set_sh_basis(w, 4, "tournier07");
       add_sh_array(w, "coefficients", {}, 15, TulDtype::Float32);
       add_sh_array(w, "gm", {}, 1, TulDtype::Float32);
       add_sh_array(w, "none", {}, 0, TulDtype::Float32);
       return w;
     },
     std::nullopt},
    {"without SH_ORDER any width passes", [] {
       TulStreamWriter w = two_voxels();
       // With no set_sh_basis call, the widths 7 and 10 go unchecked.
       add_sh_array(w, "coefficients", f32_rows(2, 7), 7, TulDtype::Float32);
       add_sh_array(w, "other", f32_rows(2, 10), 10, TulDtype::Float32);
       return w;
     },
     std::nullopt},
    {"the expected width of a huge order is shown exactly", [] {
       TulStreamWriter w = two_voxels();
       // A full basis at order 2^64 - 1 needs (2^64)^2 = 2^128 columns; the message prints this
       // exact value, not a wrapped 64-bit number.
       set_sh_basis(w, kU64Max, "descoteaux07");
       w.sh_full_basis = true;
       add_sh_array(w, "coefficients", f32_rows(2, 1), 1, TulDtype::Float32);
       return w;
     },
     "SH array 'coefficients' has 1 columns, expected 340282366920938463463374607431768211456 for order "
     "18446744073709551615 (full_basis=true)"},
    {"a width beyond 64 bits matches no column count", [] {
       TulStreamWriter w = two_voxels();
       // This order's symmetric width exceeds 2^64, so it is printed in full and no 64-bit column
       // count can match a wrapped value.
       set_sh_basis(w, 6074001000, "tournier07");
       add_sh_array(w, "coefficients", f32_rows(2, 1), 1, TulDtype::Float32);
       return w;
     },
     "SH array 'coefficients' has 1 columns, expected 18446744083111501501 for order 6074001000 (full_basis=false)"},
};

// Each case is both validated and finished, so the two paths must agree on success and on the
// exact error.
TEST(ValidateStream, TableOfCases) {
  for (const ValidationCase& c : kValidationCases) {
    SCOPED_TRACE(c.what);
    TulStreamWriter writer = c.build();
    Result<Ok> valid = validate_stream(writer);
    // Validation runs first, because finish_stream takes the writer by move.
    Result<TulContainer> finished = finish_stream(std::move(writer));
    if (!c.message) {
      EXPECT_TRUE(valid.has_value()) << valid.error().display();
      EXPECT_TRUE(finished.has_value());
      continue;
    }
    ASSERT_FALSE(valid.has_value());
    EXPECT_EQ(valid.error().kind(), TulError::Kind::Format);
    EXPECT_EQ(valid.error().display(), "format error: " + *c.message);
    ASSERT_FALSE(finished.has_value());
    EXPECT_EQ(finished.error(), valid.error());
  }
}

TEST(CheckArrayRows, CountsWholeRowsOfTheElementSize) {
  // check_array_rows takes kind, name, byte length, columns, dtype and expected rows, and counts
  // rows as whole multiples of columns times element size.
  EXPECT_TRUE(check_array_rows("dpv", "x", 10, 1, TulDtype::Float32, 2));
  // A row of three float64 is 24 bytes, so 47 bytes hold one row and 48 hold two.
  EXPECT_TRUE(check_array_rows("dpv", "x", 47, 3, TulDtype::Float64, 1));
  EXPECT_TRUE(check_array_rows("dpv", "x", 48, 3, TulDtype::Float64, 2));
  // Zero columns give zero rows even with 5 bytes present.
  EXPECT_TRUE(check_array_rows("dpv", "x", 5, 0, TulDtype::Uint8, 0));
  EXPECT_EQ(check_array_rows("dpf", "x", 7, 1, TulDtype::Int8, 8).error().message(), "dpf 'x' has 7 rows, expected 8");
  // (2^63) columns * 2 bytes wraps past 64 bits, so an overflow is reported instead of a row
  // count.
  EXPECT_EQ(check_array_rows("sh", "x", 0, kU64Max / 2 + 1, TulDtype::Int16, 0).error().message(),
            "sh 'x' row byte size overflow");
  EXPECT_EQ(invalid_sh_cardinality_error("a", 3, true).display(),
            "format error: SH array 'a' has 3 columns, which is not a valid SH cardinality (full_basis=true)");
}

TEST(NewStreamWriter, WrongMaskLengthIsABrokenInvariant) {
  // A wrong mask length throws InternalFailure rather than returning a Result error; 2 * 3 * 4 =
  // 24 against 23 bytes.
  try {
    (void)new_stream_writer(test::kIdentity, {2, 3, 4}, std::vector<std::uint8_t>(23));
    FAIL() << "expected an internal failure";
  } catch (const InternalFailure& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find("mask length must equal product of dimensions"), std::string::npos) << text;
    EXPECT_NE(text.find("left: 23, right: 24"), std::string::npos) << text;
  }
  // A grid whose size wraps to the mask length is refused, not accepted.
  EXPECT_THROW((void)new_stream_writer(test::kIdentity, {std::uint64_t{1} << 32, std::uint64_t{1} << 32, 1}, {}),
               InternalFailure);
  // A zero dimension makes the product 0 with no wrap even alongside 2^63, so an empty mask is
  // accepted.
  EXPECT_NO_THROW((void)new_stream_writer(test::kIdentity, {0, 7, std::uint64_t{1} << 63}, {}));
}

TEST(NewStreamWriter, StartsEmpty) {
  const std::array<double, 16> affine = {2, 0, 0, -10, 0, 2, 0, -20, 0, 0, 2, -30, 0, 0, 0, 1};
  // The writer copies the affine and mask and starts with offsets {0}, no directions, and every
  // optional field unset.
  TulStreamWriter w = new_stream_writer(affine, {1, 2, 2}, {0, 1, 0, 0});
  EXPECT_EQ(w.voxel_to_rasmm, affine);
  EXPECT_EQ(w.offsets, std::vector<std::uint32_t>{0});
  EXPECT_TRUE(w.directions.empty());
  EXPECT_FALSE(w.vertices || w.faces || w.sh_order || w.sh_basis || w.sh_full_basis || w.sh_legacy ||
               w.canonical_dense_representation || w.sphere_id || w.odf_sample_domain || w.pam_metadata);
  EXPECT_TRUE(w.odf.empty() && w.sh.empty() && w.dpv.empty() && w.dpf.empty() && w.extra.empty());
}

TEST(FinishStream, EmptyMaskGivesEmptyContainer) {
  // An empty mask finishes with zero voxels and peaks, a single zero offset, and no dense
  // representation because no SH or ODF array was added.
  Result<TulContainer> c = finish_stream(line_writer({0, 0, 0}));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->header.nb_voxels, 0u);
  EXPECT_EQ(c->header.nb_peaks, 0u);
  EXPECT_EQ(c->offsets, test::le_bytes<std::uint32_t>({0}));
  EXPECT_TRUE(c->directions.empty());
  EXPECT_EQ(c->header.canonical_dense_representation, std::nullopt);
}

TEST(FinishStream, MovesEverythingIntoTheContainer) {
  const std::array<double, 16> affine = {-1, 0, 0, 5, 0, 1, 0, 6, 0, 0, 1, 7, 0, 0, 0, 1};
  // Mask {0, 3, 1, 0} has two non-zero bytes; offsets {0, 2, 3} give the first voxel two fixels
  // and the second one.
  TulStreamWriter w = new_stream_writer(affine, {2, 1, 2}, {0, 3, 1, 0});
  w.directions = {{0.5f, -0.25f, 1.0f}, {1.0f, 2.0f, 3.0f}, {-1.0f, 0.0f, 0.125f}};
  w.offsets = {0, 2, 3};
  w.vertices = std::vector<Float3>{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {-1, 0, 0}};
  w.faces = std::vector<Face>{{0, 1, 2}, {3, 2, 1}};
  w.sh_legacy = true;
  w.sphere_id = "dsistudio_odf8";
  w.odf_sample_domain = "hemisphere";
  w.pam_metadata = PamMetadata{1.5, std::nullopt, "descoteaux07"};
  std::vector<std::uint8_t> coefficients = f32_rows(2, 6);
  // The buffer address is saved so the test can show that finish_stream moves the array bytes
  // rather than copying them.
  const std::uint8_t* coefficient_buffer = coefficients.data();
  set_sh_basis(w, 2, "tournier07");
  add_sh_array(w, "coefficients", std::move(coefficients), 6, TulDtype::Float32);
  add_dpf_array(w, "amplitude", f32_rows(3, 1), 1, TulDtype::Float32);
  add_dpv_array(w, "fa", test::le_bytes<std::uint16_t>({7, 9}), 1, TulDtype::Uint16);
  set_extra_header(w, "note", "first");
  // A second set_extra_header for the same key replaces the first value.
  set_extra_header(w, "note", {{"second", 2}});
  set_extra_header(w, "_TUL_X", 3);

  Result<TulContainer> finished = finish_stream(std::move(w));
  ASSERT_TRUE(finished) << finished.error().display();
  const TulContainer& c = *finished;
  const TulHeader& h = c.header;
  EXPECT_EQ(h.voxel_to_rasmm, affine);
  EXPECT_EQ(h.dimensions, (std::array<std::uint64_t, 3>{2, 1, 2}));
  EXPECT_EQ(h.nb_voxels, 2u);
  EXPECT_EQ(h.nb_peaks, 3u);
  EXPECT_EQ(h.nb_sphere_vertices, 4u);
  EXPECT_EQ(h.nb_sphere_faces, 2u);
  EXPECT_EQ(h.sh_order, 2u);
  EXPECT_EQ(h.sh_basis, "tournier07");
  // sh_full_basis stays unset in the header because it was never assigned on the writer.
  EXPECT_EQ(h.sh_full_basis, std::nullopt);
  EXPECT_EQ(h.sh_legacy, true);
  // Adding an SH array made Sh the dense representation.
  EXPECT_EQ(h.canonical_dense_representation, DenseRepresentation::Sh);
  EXPECT_EQ(h.sphere_id, "dsistudio_odf8");
  EXPECT_EQ(h.odf_sample_domain, "hemisphere");
  ASSERT_TRUE(h.pam_metadata);
  EXPECT_EQ(h.pam_metadata->total_weight, 1.5);
  EXPECT_EQ(h.pam_metadata->ang_thr, std::nullopt);
  EXPECT_EQ(h.pam_metadata->basis_assumed, "descoteaux07");
  EXPECT_TRUE(h.array_quantization.empty());
  EXPECT_EQ(h.extra.size(), 2u);
  EXPECT_EQ(h.extra.at("note"), (nlohmann::json{{"second", 2}}));
  EXPECT_EQ(h.extra.at("_TUL_X"), 3);

  EXPECT_EQ(c.mask, (std::vector<std::uint8_t>{0, 3, 1, 0}));
  EXPECT_EQ(c.offsets, test::le_bytes<std::uint32_t>({0, 2, 3}));
  EXPECT_EQ(c.directions, test::le_bytes<float>({0.5f, -0.25f, 1.0f, 1.0f, 2.0f, 3.0f, -1.0f, 0.0f, 0.125f}));
  EXPECT_EQ(c.vertices, test::le_bytes<float>({1, 0, 0, 0, 1, 0, 0, 0, 1, -1, 0, 0}));
  EXPECT_EQ(c.faces, test::le_bytes<std::uint32_t>({0, 1, 2, 3, 2, 1}));
  ASSERT_EQ(c.sh.size(), 1u);
  EXPECT_EQ(c.sh.at("coefficients").bytes.data(), coefficient_buffer) << "array buffers move, not copy";
  EXPECT_EQ(c.sh.at("coefficients").ncols, 6u);
  EXPECT_EQ(c.dpv.at("fa").dtype, TulDtype::Uint16);
  EXPECT_EQ(c.dpf.at("amplitude").rows(), 3u);
  EXPECT_TRUE(c.odf.empty() && c.groups.empty() && c.dpg.empty());

  // A deep copy owns its bytes.
  TulContainer copy = c;
  // Flipping one bit in the copy leaves the original unchanged, which shows the copy owns separate
  // bytes.
  copy.sh.at("coefficients").bytes[0] ^= 1;
  EXPECT_NE(copy.sh.at("coefficients").bytes, c.sh.at("coefficients").bytes);
}

TEST(FinishStream, OffsetsWithoutTheirLeadingZeroAreABrokenInvariant) {
  // Validation counts no rows and a sentinel of 0, which this empty grid
  // matches; the container would then claim a wrapped voxel count.
  TulStreamWriter w = line_writer({0, 0});
  // Clearing offsets passes validation (0 rows and sentinel 0 on an empty mask), but finishing
  // needs the leading zero and throws.
  w.offsets.clear();
  EXPECT_TRUE(validate_stream(w));
  EXPECT_THROW((void)finish_stream(std::move(w)), InternalFailure);
}

TEST(LittleEndian, ExplicitByteOrder) {
  std::vector<std::uint8_t> out;
  // Values are written least significant byte first: 0x01020304 becomes 4 3 2 1, 1.0f becomes 00
  // 00 80 3F, and -2 as int16 becomes FE FF.
  append_le(out, std::uint32_t{0x01020304});
  append_le(out, 1.0f);
  append_le(out, std::int16_t{-2});
  EXPECT_EQ(out, (std::vector<std::uint8_t>{4, 3, 2, 1, 0, 0, 0x80, 0x3F, 0xFE, 0xFF}));
  EXPECT_EQ(load_le<std::uint32_t>(out.data()), 0x01020304u);
  EXPECT_EQ(load_le<float>(out.data() + 4), 1.0f);
  EXPECT_EQ(load_le<std::int16_t>(out.data() + 8), -2);
  // Unaligned loads read the same value.
  std::vector<std::uint8_t> shifted = {0xAA};
  // The one-byte prefix puts the double at an odd offset, so load_le must read it without needing
  // alignment.
  append_le(shifted, 2.5);
  EXPECT_EQ(load_le<double>(shifted.data() + 1), 2.5);
  const std::vector<float> values = {1.0f, -2.0f};
  EXPECT_EQ(to_le_bytes(std::span<const float>(values)), (std::vector<std::uint8_t>{0, 0, 0x80, 0x3F, 0, 0, 0, 0xC0}));
}

TEST(FinishStream, DenseRepresentationRules) {
  TulStreamWriter a = line_writer({0});
  // An explicitly chosen Odf representation survives add_sh_array; only set_sh_basis switches it
  // to Sh.
  a.canonical_dense_representation = DenseRepresentation::Odf;
  add_sh_array(a, "coefficients", {}, 1, TulDtype::Float32);
  EXPECT_EQ(a.canonical_dense_representation, DenseRepresentation::Odf);
  set_sh_basis(a, 0, "tournier07");
  EXPECT_EQ(a.canonical_dense_representation, DenseRepresentation::Sh);

  TulStreamWriter b = line_writer({0});
  // dpv and dpf arrays leave the representation unset, while the first SH array sets it to Sh.
  add_dpv_array(b, "x", {}, 1, TulDtype::Float32);
  add_dpf_array(b, "y", {}, 1, TulDtype::Float32);
  EXPECT_EQ(b.canonical_dense_representation, std::nullopt);
  add_sh_array(b, "coefficients", {}, 1, TulDtype::Float32);
  EXPECT_EQ(b.canonical_dense_representation, DenseRepresentation::Sh);
  EXPECT_EQ(dense_representation_name(DenseRepresentation::Sh), "sh");
  EXPECT_EQ(dense_representation_name(DenseRepresentation::Odf), "odf");
}

TEST(FinishStream, LaterAddsReplaceEarlierOnes) {
  TulStreamWriter w = two_voxels();
  // Arrays are keyed by name, so the Int8 array replaces the Float32 one; likewise the later
  // set_sh_basis wins.
  add_dpf_array(w, "amplitude", f32_rows(1, 1), 1, TulDtype::Float32);
  add_dpf_array(w, "amplitude", test::le_bytes<std::int8_t>({1, -2, 3}), 1, TulDtype::Int8);
  set_sh_basis(w, 8, "descoteaux07");
  set_sh_basis(w, 2, "tournier07");
  Result<TulContainer> c = finish_stream(std::move(w));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->dpf.size(), 1u);
  EXPECT_EQ(c->dpf.at("amplitude").dtype, TulDtype::Int8);
  EXPECT_EQ(c->header.sh_order, 2u);
  EXPECT_EQ(c->header.sh_basis, "tournier07");
}

TEST(FinishStream, ArrayNamesAreStoredAsGiven) {
  TulStreamWriter w = line_writer({0});
  // Names are kept verbatim and compared case-sensitively, so all six, including the empty name
  // and both spellings of amplitude, are separate entries.
  for (const char* name : {"a/b", "..", "C:x", "", "Amplitude", "amplitude"}) {
    add_dpf_array(w, name, {}, 1, TulDtype::Float32);
  }
  Result<TulContainer> c = finish_stream(std::move(w));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->dpf.size(), 6u);
  EXPECT_TRUE(c->dpf.contains("a/b") && c->dpf.contains("") && c->dpf.contains("Amplitude"));
}

// Random masks and fixel counts, filled by the builder protocol.
TEST(FinishStream, RandomMasksAndFixelCounts) {
  // The fixed seed makes the 300 trials reproducible.
  std::mt19937_64 rng(20240611);
  for (int trial = 0; trial < 300; ++trial) {
    SCOPED_TRACE(trial);
    // The first dimension may be 0, which gives an empty grid and mask.
    const std::array<std::uint64_t, 3> dims = {rng() % 6, rng() % 6 + 1, rng() % 5 + 1};
    const std::size_t grid = dims[0] * dims[1] * dims[2];
    const unsigned density = static_cast<unsigned>(rng() % 101);
    std::vector<std::uint8_t> mask(grid);
    // density is a percentage from 0 to 100; masked entries get a random byte from 1 to 255.
    for (auto& m : mask) m = (rng() % 100) < density ? static_cast<std::uint8_t>(1 + rng() % 255) : 0;
    const std::size_t masked = mask.size() - static_cast<std::size_t>(std::count(mask.begin(), mask.end(), 0));

    TulStreamWriter w = new_stream_writer(test::kIdentity, dims, mask);
    std::vector<std::uint32_t> counts;
    std::vector<std::uint8_t> amplitude;
    std::vector<Float3> expected_directions;
    for (std::size_t v = 0; v < masked; ++v) {
      counts.push_back(static_cast<std::uint32_t>(rng() % 5));
      for (std::uint32_t k = 0; k < counts.back(); ++k) {
        // Each direction encodes its voxel and fixel index, so any reordering shows up in the row
        // comparison.
        const Float3 d{static_cast<float>(v), static_cast<float>(k), -1.0f};
        w.directions.push_back(d);
        expected_directions.push_back(d);
        // The amplitude is the 1-based running fixel count, checked at k + 1 below.
        append_le(amplitude, static_cast<float>(w.directions.size()));
      }
      // After each voxel, the cumulative fixel count is appended, so the last offset is the
      // sentinel equal to the total peaks.
      w.offsets.push_back(static_cast<std::uint32_t>(w.directions.size()));
    }
    add_dpf_array(w, "amplitude", std::move(amplitude), 1, TulDtype::Float32);
    add_dpv_array(w, "index", test::le_bytes(std::vector<std::int32_t>(masked, 4)), 1, TulDtype::Int32);

    Result<TulContainer> finished = finish_stream(std::move(w));
    ASSERT_TRUE(finished) << finished.error().display();
    const TulContainer& c = *finished;
    const std::uint64_t peaks = expected_directions.size();
    EXPECT_EQ(c.header.nb_voxels, masked);
    EXPECT_EQ(c.header.nb_peaks, peaks);
    EXPECT_EQ(c.mask, mask);
    // Offsets are stored as 4-byte little-endian values, masked + 1 of them.
    ASSERT_EQ(c.offsets.size(), 4 * (masked + 1));
    EXPECT_EQ(load_le<std::uint32_t>(c.offsets.data()), 0u);
    EXPECT_EQ(load_le<std::uint32_t>(c.offsets.data() + 4 * masked), peaks);
    for (std::size_t v = 0; v < masked; ++v) EXPECT_EQ(peaks_in_voxel(c, v), counts[v]);

    const Float3Rows rows = directions_rows(c);
    ASSERT_EQ(rows.size(), peaks);
    for (std::size_t k = 0; k < peaks; ++k) EXPECT_EQ(rows[k], expected_directions[k]);

    const std::uint64_t first = masked ? rng() % (masked + 1) : 0;
    // This picks a random half-open voxel range [first, end) that may be empty; an empty range
    // must give nullopt.
    const std::uint64_t end = masked ? first + rng() % (masked + 1 - first) : 0;
    const std::optional<std::uint32_t> largest = max_peaks_per_voxel(c, first, end);
    if (first >= end) {
      EXPECT_EQ(largest, std::nullopt);
    } else {
      EXPECT_EQ(largest, *std::max_element(counts.begin() + first, counts.begin() + end));
    }

    Result<std::vector<float>> amplitudes = scalar_dpf_values(c, "amplitude");
    ASSERT_TRUE(amplitudes);
    ASSERT_EQ(amplitudes->size(), peaks);
    for (std::size_t k = 0; k < peaks; ++k) EXPECT_EQ((*amplitudes)[k], static_cast<float>(k + 1));
    EXPECT_EQ(scalar_dpv_values(c, "index")->size(), masked);

    // A voxel added or dropped anywhere breaks the first check.
    if (masked > 0) {
      TulStreamWriter short_writer = new_stream_writer(test::kIdentity, dims, mask);
      // Adding one voxel fewer than the mask holds leaves masked - 1 offset rows, so the first
      // check fails.
      for (std::size_t v = 0; v + 1 < masked; ++v) add_voxel(short_writer, 1);
      EXPECT_EQ(validate_stream(short_writer).error().message(),
                "offset rows " + std::to_string(masked - 1) + " do not match mask voxel count " +
                    std::to_string(masked));
    }
  }
}

}  // namespace
}  // namespace tul
