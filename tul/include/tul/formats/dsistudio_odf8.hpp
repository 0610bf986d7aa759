#pragma once
// The built-in sampling sphere "dsistudio_odf8": the geodesic icosphere of
// three four-way subdivisions, 642 unit vertices and 1,280 faces, in the
// vertex and face order of its published table.
//
// Vertices i and i + 321 are antipodes (exact negations). The first 321 have
// z >= 0 and form the hemisphere on which ODFs are sampled, peaks found and
// lobes segmented; callers take it as the prefix of the vertex list. Faces
// list their corners counter-clockwise seen from outside, by non-decreasing
// third index.
//
// Coordinates are the loaded ones: the table's stored (x, y, z) turned half
// a turn about z, (-x, -y, z). A stored zero in x or y therefore loads as
// -0.0.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tul {

inline constexpr std::string_view kOdf8SphereId = "dsistudio_odf8";
inline constexpr std::size_t kOdf8VertexCount = 642;
inline constexpr std::size_t kOdf8FaceCount = 1280;
inline constexpr std::size_t kOdf8HemisphereVertexCount = kOdf8VertexCount / 2;

using SphereVertex = std::array<float, 3>;
using SphereFace = std::array<std::uint32_t, 3>;

// Built once per process, on the first call of either accessor (concurrent
// first callers wait for the one construction), and never changed after.
std::span<const SphereVertex> builtin_odf8_vertices();
std::span<const SphereFace> builtin_odf8_faces();

// Readers of the sphere's stored text form: one triple per non-blank line
// (line feeds, optionally preceded by a carriage return; tokens separated by
// runs of white space). Vertices are decimal float32 values, loaded as
// (-x, -y, z); faces are unsigned 32-bit indices, taken as read. A malformed
// line is a broken invariant.
std::vector<SphereVertex> parse_odf8_vertices(std::string_view text);
std::vector<SphereFace> parse_odf8_faces(std::string_view text);

}  // namespace tul
