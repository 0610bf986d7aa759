// The odf8 sphere, built from its geometry so that every vertex is the same
// float32 value as in the published table, and in the same order.
//
// Everything is computed in single precision: each product and sum rounded
// to float32, lengths as sqrtf((x² + y²) + z²), normalisation by division.
// Doing any of it in double moves vertices by an ulp and, near the equator,
// changes which member of an antipodal pair comes first.
#include "formats/odf8_construction.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <tuple>

#include "tul/internal_failure.hpp"
#include "tul/numbers.hpp"

namespace tul::odf8 {
namespace {

using Point = std::array<float, 3>;
using PointBits = std::array<std::uint32_t, 3>;

constexpr int kSubdivision = 8;  // each icosahedron edge is cut into 8 arcs
constexpr std::size_t kFacesPerTriangle = kSubdivision * kSubdivision;

Point add(const Point& a, const Point& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
Point sub(const Point& a, const Point& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Point scale(const Point& a, float s) { return {a[0] * s, a[1] * s, a[2] * s}; }
Point negate(const Point& a) { return {-a[0], -a[1], -a[2]}; }
float length(const Point& a) { return std::sqrt((a[0] * a[0] + a[1] * a[1]) + a[2] * a[2]); }
Point normalized(const Point& a) {
  const float n = length(a);
  return {a[0] / n, a[1] / n, a[2] / n};
}
PointBits bits(const Point& a) {
  return {std::bit_cast<std::uint32_t>(a[0]), std::bit_cast<std::uint32_t>(a[1]), std::bit_cast<std::uint32_t>(a[2])};
}

// The table's order: descending z, then y, then x, comparing float values
// (so -0.0 and 0.0 tie).
bool comes_before(const Point& a, const Point& b) {
  for (int axis : {2, 1, 0}) {
    if (a[axis] != b[axis]) return a[axis] > b[axis];
  }
  return false;
}

// Icosahedron corners: 0 the north pole, 1-5 the upper ring, 6-10 the lower
// ring (lower k is the antipode of upper k), 11 the south pole.
constexpr int kNorth = 0;
constexpr int kSouth = 11;
constexpr int upper(int k) { return 1 + k % 5; }
constexpr int lower(int k) { return 6 + k % 5; }

std::array<Point, 12> icosahedron() {
  // The ring radius and height are float32; each ring coordinate is a
  // double product rounded once.
  const float r = static_cast<float>(2.0 / std::sqrt(5.0));
  const float h = static_cast<float>(1.0 / std::sqrt(5.0));
  std::array<Point, 12> corners{};
  corners[kNorth] = {0.0f, 0.0f, 1.0f};
  for (int k = 0; k < 5; ++k) {
    const double azimuth = (72.0 * k) * kRadiansPerDegree;
    corners[upper(k)] = {static_cast<float>(static_cast<double>(r) * std::cos(azimuth)),
                         static_cast<float>(static_cast<double>(r) * std::sin(azimuth)), h};
    corners[lower(k)] = negate(corners[upper(k)]);
  }
  corners[kSouth] = negate(corners[kNorth]);
  return corners;
}

struct Edge {
  int from, to;
};

// Edges at a pole run away from it; all others run counter-clockwise about
// +z. The lower ring's corner k sits at azimuth 180° + 72k, so upper corner
// k has lower corner k + 2 just before it and lower corner k + 3 just after.
// The antipodal map keeps these directions, so antipodal edges carry exactly
// negated points.
std::vector<Edge> oriented_edges() {
  std::vector<Edge> edges;
  for (int k = 0; k < 5; ++k) {
    edges.push_back({kNorth, upper(k)});
    edges.push_back({kSouth, lower(k)});
    edges.push_back({upper(k), upper(k + 1)});
    edges.push_back({lower(k), lower(k + 1)});
    edges.push_back({lower(k + 2), upper(k)});
    edges.push_back({upper(k), lower(k + 3)});
  }
  return edges;
}

// Distances along the chord from its start to where the rays at k/8 of the
// arc meet it: sin(kω/8) / cos(kω/8 − ω/2), ω = atan 2 the edge's arc. These
// are the float32 values the published table was made with; each is within
// 2 ulps of the formula, and the table depends on those exact roundings.
constexpr std::array<std::uint32_t, kSubdivision - 1> kChordStepBits = {
    0x3e1a60eb, 0x3e9172cd, 0x3ed082f5, 0x3f069651, 0x3f24eb27, 0x3f44733a, 0x3f669468};

// The seven inner points of an edge, counted from its start.
std::array<Point, kSubdivision - 1> edge_points(const Point& from, const Point& to) {
  const Point chord = sub(to, from);
  const float chord_length = length(chord);
  const Point unit = {chord[0] / chord_length, chord[1] / chord_length, chord[2] / chord_length};
  std::array<Point, kSubdivision - 1> points{};
  for (std::size_t k = 0; k < points.size(); ++k) {
    points[k] = normalized(add(from, scale(unit, std::bit_cast<float>(kChordStepBits[k]))));
  }
  return points;
}

// The points of one icosahedron face: g(i, j) lies i steps from p0 towards
// p1 and j steps towards p2 (i + j <= 8), where p0 is the corner both of its
// edges point into, p1 the corner both leave and p2 the third.
struct FaceGrid {
  std::array<std::array<Point, kSubdivision + 1>, kSubdivision + 1> g{};
  const Point& at(int i, int j) const { return g[i][j]; }
};

bool has_edge(const std::vector<Edge>& edges, int from, int to) {
  return std::any_of(edges.begin(), edges.end(), [&](const Edge& e) { return e.from == from && e.to == to; });
}

FaceGrid face_grid(const std::array<Point, 12>& corners, const std::vector<Edge>& edges, std::array<int, 3> face) {
  int p0 = -1, p1 = -1, p2 = -1;
  for (int a = 0; a < 3; ++a) {
    const int v = face[a], w1 = face[(a + 1) % 3], w2 = face[(a + 2) % 3];
    if (has_edge(edges, w1, v) && has_edge(edges, w2, v)) p0 = v;
    else if (has_edge(edges, v, w1) && has_edge(edges, v, w2)) p1 = v;
    else p2 = v;
  }
  require(p0 >= 0 && p1 >= 0 && p2 >= 0, "odf8 face edges are not acyclic");

  constexpr int n = kSubdivision;
  FaceGrid grid;
  grid.g[0][0] = corners[p0];
  grid.g[n][0] = corners[p1];
  grid.g[0][n] = corners[p2];
  const auto p1_p0 = edge_points(corners[p1], corners[p0]);
  const auto p2_p0 = edge_points(corners[p2], corners[p0]);
  const auto p1_p2 = edge_points(corners[p1], corners[p2]);
  for (int k = 1; k < n; ++k) {
    grid.g[n - k][0] = p1_p0[k - 1];
    grid.g[0][n - k] = p2_p0[k - 1];
    grid.g[n - k][k] = p1_p2[k - 1];
  }

  // Three rounds of midpoint subdivision inside the face: at step s every
  // point not yet on the coarser lattice is the normalised sum of its two
  // neighbours s away along the lattice line through it.
  for (int s = n / 2; s >= 1; s /= 2) {
    for (int i = 0; i <= n; i += s) {
      for (int j = 0; i + j <= n; j += s) {
        const bool odd_i = (i / s) % 2 != 0, odd_j = (j / s) % 2 != 0;
        if (i == 0 || j == 0 || i + j == n || (!odd_i && !odd_j)) continue;  // edge or coarser point
        if (odd_i && !odd_j) {
          grid.g[i][j] = normalized(add(grid.g[i - s][j], grid.g[i + s][j]));
        } else if (!odd_i && odd_j) {
          grid.g[i][j] = normalized(add(grid.g[i][j - s], grid.g[i][j + s]));
        } else {
          grid.g[i][j] = normalized(add(grid.g[i + s][j - s], grid.g[i - s][j + s]));
        }
      }
    }
  }
  return grid;
}

// The 64 triangles of a face grid, as (i, j) corner triples, counter-clockwise
// from outside: upright (g(i,j), g(i+1,j), g(i,j+1)) and inverted
// (g(i,j+1), g(i+1,j), g(i+1,j+1)). The table starts the three triangles
// around g(0,1) at another corner; the rotation keeps their orientation.
using GridTriangle = std::array<std::array<int, 2>, 3>;

std::vector<GridTriangle> grid_triangles() {
  std::vector<GridTriangle> triangles;
  for (int i = 0; i < kSubdivision; ++i) {
    for (int j = 0; i + j < kSubdivision; ++j) {
      triangles.push_back({{{i, j}, {i + 1, j}, {i, j + 1}}});
      if (i + j + 1 < kSubdivision) triangles.push_back({{{i, j + 1}, {i + 1, j}, {i + 1, j + 1}}});
    }
  }
  for (GridTriangle& t : triangles) {
    if (t == GridTriangle{{{0, 0}, {1, 0}, {0, 1}}}) t = {{{0, 1}, {0, 0}, {1, 0}}};
    else if (t == GridTriangle{{{0, 1}, {1, 0}, {1, 1}}}) t = {{{1, 1}, {0, 1}, {1, 0}}};
    else if (t == GridTriangle{{{0, 1}, {1, 1}, {0, 2}}}) t = {{{1, 1}, {0, 2}, {0, 1}}};
  }
  return triangles;
}

// Loaded coordinates of a stored vertex. The stored table writes every zero
// as a positive zero, so zeros are made positive first.
SphereVertex loaded(const Point& stored) {
  auto positive_zero = [](float v) { return v == 0.0f ? 0.0f : v; };
  return {-positive_zero(stored[0]), -positive_zero(stored[1]), positive_zero(stored[2])};
}

}  // namespace

Tables construct_tables() {
  const std::array<Point, 12> corners = icosahedron();
  const std::vector<Edge> edges = oriented_edges();

  // The ten faces touching the upper ring twice or the north pole; the other
  // ten are their antipodes.
  std::vector<FaceGrid> grids;
  for (int k = 0; k < 5; ++k) {
    grids.push_back(face_grid(corners, edges, {kNorth, upper(k), upper(k + 1)}));
    grids.push_back(face_grid(corners, edges, {upper(k), upper(k + 1), lower(k + 3)}));
  }

  // Every vertex, once: the upper faces' points and their antipodes.
  std::map<PointBits, Point> distinct;
  for (const FaceGrid& grid : grids) {
    for (int i = 0; i <= kSubdivision; ++i) {
      for (int j = 0; i + j <= kSubdivision; ++j) {
        distinct.emplace(bits(grid.at(i, j)), grid.at(i, j));
        distinct.emplace(bits(negate(grid.at(i, j))), negate(grid.at(i, j)));
      }
    }
  }
  require(distinct.size() == kOdf8VertexCount, "odf8 construction gives the wrong vertex count");

  // Of each antipodal pair the member that comes first in the table's order
  // opens the table; the antipodes follow in the same order.
  std::vector<Point> first_half;
  for (const auto& [key, p] : distinct) {
    if (comes_before(p, negate(p))) first_half.push_back(p);
  }
  require(first_half.size() == kOdf8HemisphereVertexCount, "odf8 antipodal pairs do not split in half");
  std::sort(first_half.begin(), first_half.end(), comes_before);

  Tables tables;
  std::map<PointBits, std::uint32_t> index;
  tables.vertices.resize(kOdf8VertexCount);
  for (std::size_t i = 0; i < first_half.size(); ++i) {
    const std::size_t antipode = i + kOdf8HemisphereVertexCount;
    index.emplace(bits(first_half[i]), static_cast<std::uint32_t>(i));
    index.emplace(bits(negate(first_half[i])), static_cast<std::uint32_t>(antipode));
    tables.vertices[i] = loaded(first_half[i]);
    tables.vertices[antipode] = loaded(negate(first_half[i]));
  }

  // Faces of the upper triangles, then their antipodal copies with the
  // corner order reversed to stay counter-clockwise: (a, b, c) -> (a', c', b').
  const std::vector<GridTriangle> triangles = grid_triangles();
  tables.faces.reserve(kOdf8FaceCount);
  require(triangles.size() == kFacesPerTriangle, "odf8 face grid has the wrong triangle count");
  auto antipode = [](std::uint32_t i) {
    return i < kOdf8HemisphereVertexCount ? i + static_cast<std::uint32_t>(kOdf8HemisphereVertexCount)
                                          : i - static_cast<std::uint32_t>(kOdf8HemisphereVertexCount);
  };
  for (const FaceGrid& grid : grids) {
    for (const GridTriangle& t : triangles) {
      SphereFace face{};
      for (int c = 0; c < 3; ++c) face[c] = index.at(bits(grid.at(t[c][0], t[c][1])));
      tables.faces.push_back(face);
    }
  }
  const std::size_t upper_faces = tables.faces.size();
  for (std::size_t f = 0; f < upper_faces; ++f) {
    const SphereFace face = tables.faces[f];
    tables.faces.push_back({antipode(face[0]), antipode(face[2]), antipode(face[1])});
  }
  require(tables.faces.size() == kOdf8FaceCount, "odf8 construction gives the wrong face count");
  std::sort(tables.faces.begin(), tables.faces.end(), [](const SphereFace& a, const SphereFace& b) {
    return std::tie(a[2], a[1], a[0]) < std::tie(b[2], b[1], b[0]);
  });
  return tables;
}

}  // namespace tul::odf8
