/*
 * Tests for the built-in ODF sphere table of 642 vertices and 1,280 faces. The loaded table is
 * turned back into its stored text form and fingerprinted with SHA-256, and the same text must
 * parse back to identical bits. The other tests check the geometry the table must keep: exact
 * antipodal halves, sort order, unit length, and a closed counter-clockwise mesh whose faces come
 * in antipodal pairs. They also check that concurrent first calls share one table, and which
 * inputs the text parsers accept and which they reject with a named message. The local SHA-256
 * helper is checked against known digests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "tul/formats/dsistudio_odf8.hpp"
#include "tul/internal_failure.hpp"
#include "sha256.hpp"

namespace tul {
namespace {

// The published table's stored text form: one line per vertex, x y z as
// nine-significant-digit decimals with the stored signs (loading turns x and y
// half a turn), and one line per face of 0-based vertex indices. Nine digits
// tell every float32 apart, so equal text is equal bits.
std::string vertex_text(std::span<const SphereVertex> vertices) {
  std::string text;
  // 64 bytes is room for three %.9g numbers, each at most 15 characters such as -1.23456789e-15,
  // plus two spaces, a newline and the terminator.
  char line[64];
  for (const SphereVertex& v : vertices) {
    // Negating x and y undoes the load-time half turn, so a loaded -0 prints as "0" and a loaded
    // +0 prints as "-0". The zero-flip test relies on that difference. Each float widens to double
    // exactly before formatting.
    std::snprintf(line, sizeof line, "%.9g %.9g %.9g\n", static_cast<double>(-v[0]), static_cast<double>(-v[1]),
                  static_cast<double>(v[2]));
    text += line;
  }
  return text;
}

std::string face_text(std::span<const SphereFace> faces) {
  std::string text;
  for (const SphereFace& f : faces) {
    // std::to_string writes an unsigned index in plain decimal with no sign or padding, so each
    // face line is three indices, two single spaces and a newline.
    text += std::to_string(f[0]) + ' ' + std::to_string(f[1]) + ' ' + std::to_string(f[2]) + '\n';
  }
  return text;
}

// SHA-256 of the published "vertices.txt" (642 lines) and "faces.txt" (1,280 lines).
constexpr std::string_view kPublishedVerticesSha256 = "cccd5724240d1251d8659d22df6db3e46725a4c25b4233a9f73e9db40be40a09";
constexpr std::string_view kPublishedFacesSha256 = "9f8573efd4c7ae537ee214051a1b892c81317b53f831f3e6d0d4c163ef05a0e7";

// Compares raw float32 encodings rather than values, so -0 and +0 differ here while EXPECT_EQ on
// floats would treat them as equal.
std::array<std::uint32_t, 3> bits(const SphereVertex& v) {
  return {std::bit_cast<std::uint32_t>(v[0]), std::bit_cast<std::uint32_t>(v[1]), std::bit_cast<std::uint32_t>(v[2])};
}

// Cross and dot products run in double so that the orientation sign of small faces is not lost to
// float32 rounding.
std::array<double, 3> as_double(const SphereVertex& v) { return {v[0], v[1], v[2]}; }
// Right-handed cross product a × b.
std::array<double, 3> cross(const std::array<double, 3>& a, const std::array<double, 3>& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

TEST(Odf8Sphere, EveryVertexMatchesThePublishedTableBitForBit) {
  const auto built = builtin_odf8_vertices();
  ASSERT_EQ(built.size(), kOdf8VertexCount);
  const std::string text = vertex_text(built);
  // The newline count and the exact byte total catch a change in format width directly, before the
  // hash comparison is read.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 642);
  EXPECT_EQ(text.size(), 23720u);
  EXPECT_EQ(orvane::test::sha256_hex(text), kPublishedVerticesSha256);
  // The text form reads back to the same bits, signed zeros included.
  const std::vector<SphereVertex> reread = parse_odf8_vertices(text);
  ASSERT_EQ(reread.size(), kOdf8VertexCount);
  for (std::size_t i = 0; i < kOdf8VertexCount; ++i) EXPECT_EQ(bits(reread[i]), bits(built[i])) << "vertex " << i;
}

TEST(Odf8Sphere, EveryFaceMatchesThePublishedTable) {
  const auto built = builtin_odf8_faces();
  ASSERT_EQ(built.size(), kOdf8FaceCount);
  const std::string text = face_text(built);
  EXPECT_EQ(text.size(), 14702u);
  EXPECT_EQ(orvane::test::sha256_hex(text), kPublishedFacesSha256);
  const std::vector<SphereFace> reread = parse_odf8_faces(text);
  ASSERT_EQ(reread.size(), kOdf8FaceCount);
  // Compares element by element with SphereFace ==, in order, so a reordered face list fails as
  // well.
  EXPECT_TRUE(std::equal(reread.begin(), reread.end(), built.begin()));
}

TEST(Odf8Sphere, FingerprintFindsAOneUlpChange) {
  // The fingerprint is only as strong as the text form: one float32 step on
  // one coordinate must change it.
  std::vector<SphereVertex> changed(builtin_odf8_vertices().begin(), builtin_odf8_vertices().end());
  // Moving toward 2.0f from a coordinate of a unit vector is exactly one float32 step up.
  changed[400][1] = std::nextafter(changed[400][1], 2.0f);
  EXPECT_NE(orvane::test::sha256_hex(vertex_text(changed)), kPublishedVerticesSha256);
  std::vector<SphereVertex> zero_flipped(builtin_odf8_vertices().begin(), builtin_odf8_vertices().end());
  zero_flipped[0][0] = 0.0f;  // loaded as -0
  // Writing +0 over the loaded -0 makes that coordinate print as "-0" instead of "0", so the text
  // and therefore the digest must change.
  EXPECT_NE(orvane::test::sha256_hex(vertex_text(zero_flipped)), kPublishedVerticesSha256);
}

TEST(Sha256, KnownAnswers) {
  // FIPS 180-4 examples: empty, one block, two blocks, and a long message.
  EXPECT_EQ(orvane::test::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(orvane::test::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(orvane::test::sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // One million bytes is exactly 15,625 blocks of 64 bytes, so padding needs a whole extra block,
  // and the chaining runs over many blocks.
  EXPECT_EQ(orvane::test::sha256_hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Odf8Sphere, PolesAndFirstRingLoadHalfTurned) {
  const auto v = builtin_odf8_vertices();
  const float nz = -0.0f;
  // The stored poles have x = y = 0, so the half turn loads them as -0. The bit comparison pins
  // that sign.
  EXPECT_EQ(bits(v[0]), bits({nz, nz, 1.0f}));
  // Index 321 opens the second half, which holds the antipodes, so it must be the south pole.
  EXPECT_EQ(bits(v[321]), bits({nz, nz, -1.0f}));
  EXPECT_EQ(v[1], (SphereVertex{-0.0426295921f, -0.131200388f, 0.990438879f}));
  EXPECT_EQ(bits(v[322]), bits({0.0426295921f, 0.131200388f, -0.990438879f}));
  // The first ring lies at polar angle 7.9294°: an eighth of the
  // icosahedron's edge arc atan 2.
  EXPECT_NEAR(std::acos(static_cast<double>(v[1][2])), std::atan(2.0) / 8.0, 1e-6);
  EXPECT_EQ(builtin_odf8_faces()[0], (SphereFace{2, 0, 1}));
  // The last face ends at 641, the highest index, which fits the sort by third index checked in
  // the mesh test.
  EXPECT_EQ(builtin_odf8_faces()[kOdf8FaceCount - 1], (SphereFace{265, 269, 641}));
}

TEST(Odf8Sphere, HemisphereAndAntipodes) {
  const auto v = builtin_odf8_vertices();
  std::size_t above = 0;
  // Vertex i + 321 must be the exact negation of vertex i, coordinate by coordinate, so the first
  // half alone covers the upper hemisphere.
  for (std::size_t i = 0; i < kOdf8HemisphereVertexCount; ++i) {
    const SphereVertex& a = v[i];
    const SphereVertex& b = v[i + kOdf8HemisphereVertexCount];
    for (int c = 0; c < 3; ++c) EXPECT_EQ(a[c], -b[c]) << "vertex " << i;
    EXPECT_GE(a[2], 0.0f);
    // The 20 equator vertices keep residues of up to about 7e-8 in z.
    if (a[2] > 1e-6f) {
      ++above;
    } else {
      EXPECT_LE(a[2], 1e-7f) << "vertex " << i;
    }
    const double length = std::sqrt(double(a[0]) * a[0] + double(a[1]) * a[1] + double(a[2]) * a[2]);
    // The length is computed in double from float32 coordinates, so 1e-7 allows for about one
    // float32 rounding per coordinate.
    EXPECT_NEAR(length, 1.0, 1e-7);
    if (i > 0) {
      // Loaded order: descending z, then ascending y, then ascending x.
      const SphereVertex& p = v[i - 1];
      // The comparison is strict, so equal neighbours also fail and the test rules out duplicate
      // vertices.
      const bool ordered = p[2] != a[2] ? p[2] > a[2] : (p[1] != a[1] ? p[1] < a[1] : p[0] < a[0]);
      EXPECT_TRUE(ordered) << "vertices " << i - 1 << " and " << i;
    }
  }
  // 301 vertices above plus the 20 on the equator make up the 321 of the hemisphere.
  EXPECT_EQ(above, 301u);
}

TEST(Odf8Sphere, ClosedCounterClockwiseMeshWithAntipodalFaces) {
  const auto v = builtin_odf8_vertices();
  const auto faces = builtin_odf8_faces();
  std::map<std::pair<std::uint32_t, std::uint32_t>, int> directed;
  std::vector<int> valence(kOdf8VertexCount, 0);
  std::size_t in_hemisphere = 0;
  // Maps an index to its antipode by the 321 offset that the hemisphere test verified.
  const auto anti = [](std::uint32_t i) { return i < 321 ? i + 321 : i - 321; };
  for (std::size_t f = 0; f < faces.size(); ++f) {
    const SphereFace& t = faces[f];
    for (std::uint32_t i : t) ASSERT_LT(i, kOdf8VertexCount);
    // Each face adds its three edges in winding order. A closed, consistently oriented mesh uses
    // each directed edge exactly once.
    for (int c = 0; c < 3; ++c) ++directed[{t[c], t[(c + 1) % 3]}];
    const auto a = as_double(v[t[0]]), b = as_double(v[t[1]]), c = as_double(v[t[2]]);
    const auto n = cross({b[0] - a[0], b[1] - a[1], b[2] - a[2]}, {c[0] - a[0], c[1] - a[1], c[2] - a[2]});
    // For a sphere centred on the origin, a positive dot product of the face normal with a corner
    // means the winding is counter-clockwise seen from outside.
    EXPECT_GT(n[0] * a[0] + n[1] * a[1] + n[2] * a[2], 0.0) << "face " << f << " is not counter-clockwise";
    if (f > 0) {
      EXPECT_LE(faces[f - 1][2], t[2]);
    }
    in_hemisphere += t[0] < 321 && t[1] < 321 && t[2] < 321;
    // Negating all three corners flips the orientation, so the corner order is reversed to keep
    // the copy counter-clockwise.
    const SphereFace mirrored{anti(t[2]), anti(t[1]), anti(t[0])};
    bool found = false;
    for (const SphereFace& g : faces) {
      // The same triangle may start at another corner.
      for (int r = 0; r < 3 && !found; ++r) found = g == SphereFace{mirrored[r], mirrored[(r + 1) % 3], mirrored[(r + 2) % 3]};
    }
    EXPECT_TRUE(found) << "face " << f << " has no antipodal copy";
  }
  // Closed: every directed edge once, its reverse once.
  for (const auto& [edge, count] : directed) {
    EXPECT_EQ(count, 1);
    EXPECT_EQ(directed.count({edge.second, edge.first}), 1u);
    ++valence[edge.first];
  }
  // 1,920 undirected edges fit Euler's formula for a sphere: 642 − 1920 + 1280 = 2.
  EXPECT_EQ(directed.size(), 2u * 1920u);
  EXPECT_EQ(std::count(valence.begin(), valence.end(), 5), 12);
  // Outgoing edges give the valence: 12 × 5 + 630 × 6 = 3,840, which is each of the 1,920 edges
  // counted once per direction.
  EXPECT_EQ(std::count(valence.begin(), valence.end(), 6), 630);
  EXPECT_EQ(in_hemisphere, 595u);
}

TEST(Odf8Sphere, ConcurrentFirstCallersShareOneTable) {
  // ctest runs every test in a process of its own: these are the first uses.
  const SphereVertex* seen[2] = {};
  const SphereFace* faces[2] = {};
  // The two threads request the tables in opposite orders, so each table may be built first by
  // either thread.
  std::thread a([&] { seen[0] = builtin_odf8_vertices().data(); faces[0] = builtin_odf8_faces().data(); });
  std::thread b([&] { faces[1] = builtin_odf8_faces().data(); seen[1] = builtin_odf8_vertices().data(); });
  a.join();
  b.join();
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(faces[0], faces[1]);
  // A later call from the main thread must return the same storage, which shows the table is built
  // once and kept.
  EXPECT_EQ(seen[0], builtin_odf8_vertices().data());
}

TEST(Odf8Parsers, ReadStoredTextForm) {
  // Carriage returns, empty and blank lines, tabs, a leading + and an upper-case exponent are all
  // accepted. Only three lines yield vertices.
  const auto v = parse_odf8_vertices("0 0 1\r\n\n   \n  +0.5\t-2.5e-1  3.73554447e-15 \n1 -1 1E2");
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(bits(v[0]), bits({-0.0f, -0.0f, 1.0f}));
  EXPECT_EQ(v[1], (SphereVertex{-0.5f, 0.25f, 3.73554447e-15f}));
  EXPECT_EQ(v[2], (SphereVertex{-1.0f, 1.0f, 100.0f}));
  // Rounded to nearest from the decimal.
  EXPECT_EQ(parse_odf8_vertices("0.1 0 0")[0][0], -0.1f);

  // 4294967295 is the largest uint32 and parses as an index. The parser does not check it against
  // the vertex count.
  const auto f = parse_odf8_faces("2 0 1\r\n\n+7 4294967295 0\n");
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[1], (SphereFace{7, 4294967295u, 0}));
}

TEST(Odf8Parsers, MalformedLinesAreBrokenInvariants) {
  const std::pair<const char*, const char*> vertex_cases[] = {
      {"0 0 x", "bad odf8 vertex"},  {"0 0 1.5.2", "bad odf8 vertex"}, {"0 0 inf", "bad odf8 vertex"},
      {"0 0 1e", "bad odf8 vertex"}, {"0 0", "odf8 vertices must have 3 columns"},
      {"0 0 0 0", "odf8 vertices must have 3 columns"},
  };
  for (const auto& [text, message] : vertex_cases) {
    try {
      (void)parse_odf8_vertices(text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const InternalFailure& e) {
      EXPECT_STREQ(e.what(), message) << text;
    }
  }
  const std::pair<const char*, const char*> face_cases[] = {
      {"1 2 -3", "bad odf8 face"},           {"1 2 4294967296", "bad odf8 face"},
      {"1 2 3.0", "bad odf8 face"},          {"1 2 ++3", "bad odf8 face"},
      {"1 2", "odf8 faces must have 3 columns"},
  };
  for (const auto& [text, message] : face_cases) {
    try {
      (void)parse_odf8_faces(text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const InternalFailure& e) {
      EXPECT_STREQ(e.what(), message) << text;
    }
  }
}

}  // namespace
}  // namespace tul
