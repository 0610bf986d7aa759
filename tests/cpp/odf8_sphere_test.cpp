#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "tul/formats/dsistudio_odf8.hpp"
#include "tul/internal_failure.hpp"

namespace tul {
namespace {

std::string read_reference(const char* name) {
  const std::string path = std::string(ORVANE_SHARED_DATA) + "/odf8/" + name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot read " << path;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::array<std::uint32_t, 3> bits(const SphereVertex& v) {
  return {std::bit_cast<std::uint32_t>(v[0]), std::bit_cast<std::uint32_t>(v[1]), std::bit_cast<std::uint32_t>(v[2])};
}

std::array<double, 3> as_double(const SphereVertex& v) { return {v[0], v[1], v[2]}; }
std::array<double, 3> cross(const std::array<double, 3>& a, const std::array<double, 3>& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

TEST(Odf8Sphere, EveryVertexMatchesThePublishedTableBitForBit) {
  const std::vector<SphereVertex> reference = parse_odf8_vertices(read_reference("vertices.txt"));
  const auto built = builtin_odf8_vertices();
  ASSERT_EQ(reference.size(), kOdf8VertexCount);
  ASSERT_EQ(built.size(), kOdf8VertexCount);
  for (std::size_t i = 0; i < kOdf8VertexCount; ++i) {
    EXPECT_EQ(bits(built[i]), bits(reference[i])) << "vertex " << i;
  }
}

TEST(Odf8Sphere, EveryFaceMatchesThePublishedTable) {
  const std::vector<SphereFace> reference = parse_odf8_faces(read_reference("faces.txt"));
  const auto built = builtin_odf8_faces();
  ASSERT_EQ(reference.size(), kOdf8FaceCount);
  ASSERT_EQ(built.size(), kOdf8FaceCount);
  for (std::size_t f = 0; f < kOdf8FaceCount; ++f) EXPECT_EQ(built[f], reference[f]) << "face " << f;
}

TEST(Odf8Sphere, PolesAndFirstRingLoadHalfTurned) {
  const auto v = builtin_odf8_vertices();
  const float nz = -0.0f;
  EXPECT_EQ(bits(v[0]), bits({nz, nz, 1.0f}));
  EXPECT_EQ(bits(v[321]), bits({nz, nz, -1.0f}));
  EXPECT_EQ(v[1], (SphereVertex{-0.0426295921f, -0.131200388f, 0.990438879f}));
  EXPECT_EQ(bits(v[322]), bits({0.0426295921f, 0.131200388f, -0.990438879f}));
  // The first ring lies at polar angle 7.9294°: an eighth of the
  // icosahedron's edge arc atan 2.
  EXPECT_NEAR(std::acos(static_cast<double>(v[1][2])), std::atan(2.0) / 8.0, 1e-6);
  EXPECT_EQ(builtin_odf8_faces()[0], (SphereFace{2, 0, 1}));
  EXPECT_EQ(builtin_odf8_faces()[kOdf8FaceCount - 1], (SphereFace{265, 269, 641}));
}

TEST(Odf8Sphere, HemisphereAndAntipodes) {
  const auto v = builtin_odf8_vertices();
  std::size_t above = 0;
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
    EXPECT_NEAR(length, 1.0, 1e-7);
    if (i > 0) {
      // Loaded order: descending z, then ascending y, then ascending x.
      const SphereVertex& p = v[i - 1];
      const bool ordered = p[2] != a[2] ? p[2] > a[2] : (p[1] != a[1] ? p[1] < a[1] : p[0] < a[0]);
      EXPECT_TRUE(ordered) << "vertices " << i - 1 << " and " << i;
    }
  }
  EXPECT_EQ(above, 301u);
}

TEST(Odf8Sphere, ClosedCounterClockwiseMeshWithAntipodalFaces) {
  const auto v = builtin_odf8_vertices();
  const auto faces = builtin_odf8_faces();
  std::map<std::pair<std::uint32_t, std::uint32_t>, int> directed;
  std::vector<int> valence(kOdf8VertexCount, 0);
  std::size_t in_hemisphere = 0;
  const auto anti = [](std::uint32_t i) { return i < 321 ? i + 321 : i - 321; };
  for (std::size_t f = 0; f < faces.size(); ++f) {
    const SphereFace& t = faces[f];
    for (std::uint32_t i : t) ASSERT_LT(i, kOdf8VertexCount);
    for (int c = 0; c < 3; ++c) ++directed[{t[c], t[(c + 1) % 3]}];
    const auto a = as_double(v[t[0]]), b = as_double(v[t[1]]), c = as_double(v[t[2]]);
    const auto n = cross({b[0] - a[0], b[1] - a[1], b[2] - a[2]}, {c[0] - a[0], c[1] - a[1], c[2] - a[2]});
    EXPECT_GT(n[0] * a[0] + n[1] * a[1] + n[2] * a[2], 0.0) << "face " << f << " is not counter-clockwise";
    if (f > 0) {
      EXPECT_LE(faces[f - 1][2], t[2]);
    }
    in_hemisphere += t[0] < 321 && t[1] < 321 && t[2] < 321;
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
  EXPECT_EQ(directed.size(), 2u * 1920u);
  EXPECT_EQ(std::count(valence.begin(), valence.end(), 5), 12);
  EXPECT_EQ(std::count(valence.begin(), valence.end(), 6), 630);
  EXPECT_EQ(in_hemisphere, 595u);
}

TEST(Odf8Sphere, ConcurrentFirstCallersShareOneTable) {
  // ctest runs every test in a process of its own: these are the first uses.
  const SphereVertex* seen[2] = {};
  const SphereFace* faces[2] = {};
  std::thread a([&] { seen[0] = builtin_odf8_vertices().data(); faces[0] = builtin_odf8_faces().data(); });
  std::thread b([&] { faces[1] = builtin_odf8_faces().data(); seen[1] = builtin_odf8_vertices().data(); });
  a.join();
  b.join();
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(faces[0], faces[1]);
  EXPECT_EQ(seen[0], builtin_odf8_vertices().data());
}

TEST(Odf8Parsers, ReadStoredTextForm) {
  const auto v = parse_odf8_vertices("0 0 1\r\n\n   \n  +0.5\t-2.5e-1  3.73554447e-15 \n1 -1 1E2");
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(bits(v[0]), bits({-0.0f, -0.0f, 1.0f}));
  EXPECT_EQ(v[1], (SphereVertex{-0.5f, 0.25f, 3.73554447e-15f}));
  EXPECT_EQ(v[2], (SphereVertex{-1.0f, 1.0f, 100.0f}));
  // Rounded to nearest from the decimal.
  EXPECT_EQ(parse_odf8_vertices("0.1 0 0")[0][0], -0.1f);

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
