/*
 * Turns a container's header, mask, fixel directions and amplitudes, sphere, ODF rows and
 * per-voxel maps into a fixed sequence of named matrix records. `emit_fib_records` first derives
 * the output grid from the affine, which may permute and mirror the axes, and then the
 * masked-voxel lists, the sphere and the per-rank peak grids. It then pushes the records in a
 * fixed order into a `RecordOut`. That sink either collects them into a vector or writes each one
 * to a `ByteSink` as soon as it is built. In sparse mode only the masked voxels are stored, and
 * the ODF chunks and scalar maps are quantized to uint8.
 */
#include "tul/formats/fib_records.hpp"

#include <algorithm>
#include <functional>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "tul/container_access.hpp"
#include "tul/formats/dsistudio_odf8.hpp"
#include "tul/little_endian.hpp"
#include "tul/nifti_canon.hpp"
#include "tul/typed_view.hpp"

namespace tul {
namespace {

// Where the records go, one by one in their order: into a list, or straight
// into a stream, so that the records need not all be held at once. After
// the first failure to take one, the rest are dropped.
class RecordOut {
 public:
  // `take` is called once per record, in the order the records are pushed.
  explicit RecordOut(std::function<Result<Ok>(MatRecord)> take) : take_(std::move(take)) {}
  // Only the first error is kept; every record pushed after it is discarded without calling
  // `take`.
  void push_back(MatRecord record) {
    if (failure_) return;
    if (Result<Ok> taken = take_(std::move(record)); !taken) failure_ = std::move(taken).error();
  }
  // Rvalue-qualified, so it consumes the stored error; it is called once, after all records have
  // been pushed.
  Result<Ok> outcome() && {
    if (failure_) return std::move(*failure_);
    return Ok{};
  }

 private:
  std::function<Result<Ok>(MatRecord)> take_;
  std::optional<TulError> failure_;
};

// Per-fixel arrays that never become extra per-rank records.
constexpr std::string_view kAmplitudeName = "amplitude";
constexpr std::string_view kPamPeakIndexName = "pam_peak_index";

// The product of the three sizes, for example {2,3,4} gives 24. Before each multiply, the running
// product is checked against max/d, so an overflow fails instead of wrapping; a zero size skips
// the check and yields 0.
std::uint64_t grid_voxel_count(const std::array<std::uint64_t, 3>& dims) {
  std::uint64_t n = 1;
  for (std::uint64_t d : dims) {
    if (d != 0 && n > std::numeric_limits<std::uint64_t>::max() / d) fail("grid size does not fit 64 bits");
    n *= d;
  }
  return n;
}

// Row-major 4x4 product: out[r][c] is the sum over k of a[r][k]*b[k][c].
std::array<double, 16> matrix_product(const std::array<double, 16>& a, const std::array<double, 16>& b) {
  std::array<double, 16> out{};
  for (std::size_t r = 0; r < 4; ++r) {
    for (std::size_t c = 0; c < 4; ++c) {
      double sum = 0.0;
      for (std::size_t k = 0; k < 4; ++k) sum += a[r * 4 + k] * b[k * 4 + c];
      out[r * 4 + c] = sum;
    }
  }
  return out;
}

MatRecord filled_record(std::string name, std::vector<std::uint8_t> data, std::uint64_t rows, std::uint64_t cols,
                        MatTypeCode type) {
  MatRecord r;
  r.name = std::move(name);
  r.data = std::move(data);
  r.rows = rows;
  r.cols = cols;
  r.type_code = type;
  return r;
}

// Vertex numbers are stored in the 16 bits of the int16 records.
std::int16_t low_16_bits(std::uint64_t value) { return static_cast<std::int16_t>(static_cast<std::uint16_t>(value)); }

// For example, a stem "fa" with k=0 gives "fa0", with no padding.
std::string numbered(std::string_view stem, std::uint64_t k) { return std::string(stem) + std::to_string(k); }

// The container's explicit sphere, else the built-in one.
std::vector<Float3> sphere_vertices(const TulContainer& container) {
  // A missing sphere copies the built-in vertex table, so the caller always gets an owned vector.
  if (!container.vertices) {
    const auto builtin = builtin_odf8_vertices();
    return {builtin.begin(), builtin.end()};
  }
  const std::vector<std::uint8_t>& bytes = *container.vertices;
  require(bytes.size() % 12 == 0, "sphere vertices are not whole rows of three float32");
  std::vector<Float3> out(bytes.size() / 12);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Row i occupies bytes 12i..12i+11: three little-endian float32 values at offsets 0, 4 and 8.
    for (std::size_t c = 0; c < 3; ++c) out[i][c] = load_le<float>(bytes.data() + 12 * i + 4 * c);
  }
  return out;
}

// Same layout as the vertices, but with uint32 indices; a missing array falls back to the built-in
// faces.
std::vector<Face> sphere_faces(const TulContainer& container) {
  if (!container.faces) {
    const auto builtin = builtin_odf8_faces();
    return {builtin.begin(), builtin.end()};
  }
  const std::vector<std::uint8_t>& bytes = *container.faces;
  require(bytes.size() % 12 == 0, "sphere faces are not whole rows of three uint32");
  std::vector<Face> out(bytes.size() / 12);
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (std::size_t c = 0; c < 3; ++c) out[i][c] = load_le<std::uint32_t>(bytes.data() + 12 * i + 4 * c);
  }
  return out;
}

// Whose voxels are masked, in container and in output order.
struct MaskLists {
  std::vector<std::uint64_t> source;  // container linear indices, ascending
  std::vector<std::uint8_t> mask;     // output grid, 1 inside
  std::vector<std::uint64_t> output;  // output linear indices, ascending
};

// `source` is filled in container order, so it is ascending there. Its entries map through
// `index_map` to positions that need not be ascending, which is why `output` is rebuilt afterwards
// by scanning the output mask.
MaskLists mask_lists(const TulContainer& container, const FibGrid& grid, std::uint64_t n) {
  require(container.mask.size() == n, "mask length differs from the grid");
  MaskLists lists;
  lists.mask.assign(n, 0);
  for (std::uint64_t i = 0; i < n; ++i) {
    if (container.mask[i] == 0) continue;
    lists.source.push_back(i);
    lists.mask[grid.index_map[i]] = 1;
  }
  // The number of nonzero mask entries must equal the header's voxel count, because fixel offsets
  // and per-voxel arrays are indexed by masked-voxel position.
  require(lists.source.size() == container.header.nb_voxels, "mask count differs from the masked voxels");
  for (std::uint64_t o = 0; o < n; ++o) {
    if (lists.mask[o]) lists.output.push_back(o);
  }
  return lists;
}

// One per-fixel array besides the amplitudes, spread over the ranks.
struct ExtraFixelArray {
  std::string name;
  std::vector<float> values;              // one per fixel
  std::vector<std::vector<float>> ranks;  // per rank, one per output voxel
};

// Per-rank grids of the peaks: values, nearest vertices and directions.
struct RankGrids {
  std::vector<std::vector<float>> fa;
  std::vector<std::vector<std::int16_t>> index;
  std::vector<std::vector<float>> dir;
  std::vector<ExtraFixelArray> extra;
};

// `offsets[j]..offsets[j+1]` are the fixels of masked voxel j, and a fixel's rank is its position
// in that span. For example, offsets {0,2,3,6} give counts 2, 1 and 3, so k_ranks is 3. Each rank
// then gets an n-voxel grid in output order, zero wherever a voxel has fewer fixels.
RankGrids rank_grids(const TulContainer& container, const FibGrid& grid, const MaskLists& lists,
                     std::span<const Float3> vertices, bool with_dirs, std::uint64_t n) {
  const std::vector<std::uint32_t> offsets = fixel_offsets(container);
  const Float3Rows directions = directions_rows(container);
  require(offsets.back() == directions.size(), "last offset differs from the fixel count");
  std::uint64_t k_ranks = 0;
  for (std::size_t j = 0; j + 1 < offsets.size(); ++j) {
    k_ranks = std::max<std::uint64_t>(k_ranks, offsets[j + 1] - offsets[j]);
  }

  RankGrids g;
  g.fa.assign(k_ranks, std::vector<float>(n, 0.0f));
  g.index.assign(k_ranks, std::vector<std::int16_t>(n, 0));
  if (with_dirs) g.dir.assign(k_ranks, std::vector<float>(3 * n, 0.0f));
  // Only single-column per-fixel arrays whose scalar values can be read become extra arrays; the
  // others are skipped without error.
  for (const auto& [name, array] : container.dpf) {
    if (name == kAmplitudeName || name == kPamPeakIndexName || array.ncols != 1) continue;
    Result<std::vector<float>> values = scalar_dpf_values(container, name);
    if (!values) continue;
    std::vector<std::vector<float>> zeros(k_ranks, std::vector<float>(n, 0.0f));
    g.extra.push_back({name, std::move(*values), std::move(zeros)});
  }

  // With no amplitude array, `amplitude` is empty and every fa value stays 0.
  Result<std::vector<float>> amplitude_values = scalar_dpf_values(container, kAmplitudeName);
  const std::vector<float> no_values;
  const std::vector<float>& amplitude = amplitude_values ? *amplitude_values : no_values;

  for (std::size_t j = 0; j < lists.source.size(); ++j) {
    const std::uint64_t o = grid.index_map[lists.source[j]];
    // `offsets[j+1]` is read for each masked voxel, so `offsets` must hold one more entry than
    // `lists.source`.
    for (std::uint32_t f = offsets[j]; f < offsets[j + 1]; ++f) {
      const std::uint32_t k = f - offsets[j];
      g.fa[k][o] = f < amplitude.size() ? amplitude[f] : 0.0f;
      const Float3 d = directions[f];
      // The vertex number is kept only in its low 16 bits, to match the int16 index records.
      g.index[k][o] = low_16_bits(nearest_sphere_vertex(vertices, d));
      if (with_dirs) {
        // Directions are written with x and y negated and z kept, the same negation applied to the
        // vertex record in `emit_fib_records`.
        g.dir[k][3 * o] = -d[0];
        g.dir[k][3 * o + 1] = -d[1];
        g.dir[k][3 * o + 2] = d[2];
      }
      for (ExtraFixelArray& e : g.extra) {
        // An extra array shorter than the fixel count leaves the remaining ranks at zero.
        if (f < e.values.size()) e.ranks[k][o] = e.values[f];
      }
    }
  }
  return g;
}

// The values of the masked output voxels, `width` per voxel, in output order.
template <class T>
std::vector<T> gathered(const std::vector<T>& grid, const std::vector<std::uint64_t>& output, std::size_t width) {
  std::vector<T> out;
  out.reserve(output.size() * width);
  for (std::uint64_t o : output) {
    for (std::size_t c = 0; c < width; ++c) out.push_back(grid[o * width + c]);
  }
  return out;
}

// A float32 per-voxel record: the masked voxels (sparse) or the whole grid.
MatRecord per_voxel_f32(std::string name, const std::vector<float>& grid, const MaskLists& lists, std::size_t width,
                        bool sparse) {
  // Dense records keep the whole grid: `width` rows and one column per voxel.
  if (!sparse) return f32_mat_record(std::move(name), grid, width, grid.size() / width);
  const std::vector<float> values = gathered(grid, lists.output, width);
  return f32_mat_record(std::move(name), values, width, lists.output.size());
}

// Only a numeric header entry counts; the double is narrowed to float.
std::optional<float> z0_value(const TulHeader& header) {
  const auto it = header.extra.find(kDsiZ0Key);
  if (it == header.extra.end() || !it->second.is_number()) return std::nullopt;
  return static_cast<float>(it->second.get<double>());
}

// Reorientation is enabled only for the two policy strings; a missing or non-string entry keeps
// the container's axes.
bool reorient_policy(const TulHeader& header) {
  const auto it = header.extra.find(kDsiVoxelPolicyKey);
  if (it == header.extra.end() || !it->second.is_string()) return false;
  const std::string& text = it->second.get_ref<const std::string&>();
  return text == kDsiReorientPolicy || text == kDsiFlipXyPolicy;
}

// Only a boolean `true` enables the direction records; any other type or value disables them.
bool dir_records_requested(const TulHeader& header) {
  const auto it = header.extra.find(kDsiWriteDirRecordsKey);
  return it != header.extra.end() && it->second.is_boolean() && it->second.get<bool>();
}

// Missing ODF amplitudes produce no chunk records. Otherwise the masked voxels are ordered by
// output index, and each chunk holds up to `kFibOdfChunkVoxels` of their rows, one column per
// voxel. Chunks are numbered from 0, so the voxels at ordered positions C..2C-1 land in chunk 1
// when the chunk size is C.
void append_odf_chunks(RecordOut& records, const TulContainer& container, const FibGrid& grid,
                       const MaskLists& lists, bool sparse) {
  const Result<F32View> view = odf_amplitudes_view(container);
  if (!view) return;
  // Masked voxels by output index, each with its ODF row.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> order(lists.source.size());
  for (std::size_t j = 0; j < order.size(); ++j) order[j] = {grid.index_map[lists.source[j]], j};
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  const std::uint64_t v = view->ncols;
  std::vector<float> chunk;
  // With no masked voxels the loop never runs and no chunk record is written.
  for (std::size_t begin = 0, c = 0; begin < order.size(); begin += kFibOdfChunkVoxels, ++c) {
    const std::size_t end = std::min<std::size_t>(order.size(), begin + kFibOdfChunkVoxels);
    chunk.assign((end - begin) * v, 0.0f);
    for (std::size_t i = begin; i < end; ++i) {
      view_row(*view, order[i].second).copy_to(std::span<float>(chunk).subspan((i - begin) * v, v));
    }
    std::string name = numbered(kFibOdfStem, c);
    records.push_back(sparse ? quantize_to_u8_record(std::move(name), chunk, v, end - begin)
                             : f32_mat_record(std::move(name), chunk, v, end - begin));
  }
}

void append_scalar_maps(RecordOut& records, const TulContainer& container, const FibGrid& grid,
                        const MaskLists& lists, bool sparse, std::uint64_t n) {
  // Each known map name present as a per-voxel array must have one value per masked voxel, and its
  // values are scattered to their output positions. Sparse mode stores the masked values in output
  // order as uint8; dense mode stores the whole grid as float32 with dims[0]*dims[1] rows and
  // dims[2] columns.
  for (std::string_view name : kFibScalarMapNames) {
    const Result<std::vector<float>> values = scalar_dpv_values(container, name);
    if (!values) continue;
    require(values->size() == lists.source.size(), "per-voxel array rows differ from the masked voxels");
    std::vector<float> full(n, 0.0f);
    for (std::size_t j = 0; j < lists.source.size(); ++j) full[grid.index_map[lists.source[j]]] = (*values)[j];
    if (sparse) {
      const std::vector<float> masked = gathered(full, lists.output, 1);
      records.push_back(quantize_to_u8_record(std::string(name), masked, 1, masked.size()));
    } else {
      const std::uint64_t plane = grid_voxel_count({grid.dims[0], grid.dims[1], 1});
      records.push_back(f32_mat_record(std::string(name), full, plane, grid.dims[2]));
    }
  }
}

}  // namespace

// Tells whether `name` is one this writer emits. A slope or intercept suffix is stripped and the
// remainder is tested recursively, so a map name or a numbered record plus either suffix matches.
// Only the first suffix that matches is tried.
bool is_fib_own_record_name(std::string_view name, std::span<const std::string> dpf_names) {
  for (const std::string_view scale : {kMatSlopeSuffix, kMatInterSuffix}) {
    if (!name.ends_with(scale)) continue;
    const std::string_view record = name.substr(0, name.size() - scale.size());
    return std::find(kFibScalarMapNames.begin(), kFibScalarMapNames.end(), record) != kFibScalarMapNames.end() ||
           is_fib_own_record_name(record, dpf_names);
  }
  if (std::find(kFibFixedRecordNames.begin(), kFibFixedRecordNames.end(), name) != kFibFixedRecordNames.end()) {
    return true;
  }
  // The number as `numbered` writes it: decimal digits, no leading zero.
  std::size_t digits = name.size();
  while (digits > 0 && name[digits - 1] >= '0' && name[digits - 1] <= '9') --digits;
  const std::string_view number = name.substr(digits);
  // The trailing number is rejected when it is absent or has a leading zero: "0" and "10" pass,
  // "07" fails.
  if (number.empty() || (number.size() > 1 && number.front() == '0')) return false;
  const std::string_view stem = name.substr(0, digits);
  if (stem == kFibFaStem || stem == kFibIndexStem || stem == kFibDirStem || stem == kFibOdfStem) return true;
  // These stems are never emitted as numbered records, even when they appear in `dpf_names`.
  if (stem == kAmplitudeName || stem == kPamPeakIndexName) return false;
  return std::find(dpf_names.begin(), dpf_names.end(), stem) != dpf_names.end();
}

// Maps each source voxel to its output linear index. The source index counts with the last axis
// fastest, while the output index is built with the first axis fastest. For example, source dims
// {2,3,4} with the identity permutation and no flips send source voxel (1,0,0), whose index is 12,
// to output index 1.
std::vector<std::uint64_t> reoriented_index_map(const std::array<std::uint64_t, 3>& source_dims,
                                                const std::array<std::uint64_t, 3>& output_dims,
                                                const std::array<std::uint8_t, 3>& perm,
                                                const std::array<bool, 3>& flips) {
  for (std::size_t w = 0; w < 3; ++w) {
    require(perm[w] < 3 && output_dims[w] == source_dims[perm[w]], "output grid is not a permutation of the source");
  }
  std::vector<std::uint64_t> map(grid_voxel_count(source_dims));
  if (map.empty()) return map;
  std::array<std::uint64_t, 3> x{};
  std::size_t i = 0;
  for (x[0] = 0; x[0] < source_dims[0]; ++x[0]) {
    for (x[1] = 0; x[1] < source_dims[1]; ++x[1]) {
      for (x[2] = 0; x[2] < source_dims[2]; ++x[2]) {
        std::array<std::uint64_t, 3> c{};
        for (std::size_t w = 0; w < 3; ++w) {
          const std::uint64_t along = x[perm[w]];
          // A flipped output axis mirrors the coordinate: along 0 on an axis of size 10 becomes 9.
          c[w] = flips[w] ? output_dims[w] - 1 - along : along;
        }
        map[i++] = c[0] + output_dims[0] * (c[1] + output_dims[1] * c[2]);
      }
    }
  }
  return map;
}

// Each voxel size is the length of a column of the affine's upper-left 3x3 block; a column (0,2,0)
// gives 2. When the orientation is an axis permutation, output axis w takes source axis `perm[w]`.
// Output x and y are flipped when the source axis has sign +1, and z when it has sign -1.
FibGrid fib_grid(const std::array<double, 16>& a, const std::array<std::uint64_t, 3>& dims, bool reorient) {
  std::array<float, 3> sizes{};
  for (std::size_t i = 0; i < 3; ++i) {
    const double a0 = a[i], a1 = a[4 + i], a2 = a[8 + i];
    sizes[i] = static_cast<float>(std::sqrt((a0 * a0 + a1 * a1) + a2 * a2));
  }
  FibGrid grid;
  grid.dims = dims;
  grid.voxel_size = sizes;
  grid.trans = a;

  Affine affine{};
  for (std::size_t r = 0; r < 4; ++r) {
    for (std::size_t c = 0; c < 4; ++c) affine[r][c] = a[r * 4 + c];
  }
  const OrientationCode code = reorient ? affine_axis_orientation(affine) : kIdentityOrientation;
  // A singular or non-finite affine names no axis permutation: such a grid keeps its axes.
  if (reorient && is_axis_permutation(code)) {
    for (std::uint8_t i = 0; i < 3; ++i) {
      const std::uint8_t w = code[i].axis;
      grid.perm[w] = i;
      grid.flip[w] = w < 2 ? code[i].sign == 1 : code[i].sign == -1;
    }
    // `q` maps output voxel coordinates to source voxel coordinates. A flipped axis of size 10
    // maps output 0 to source 9, so `a*q` is the affine of the output grid.
    std::array<double, 16> q{};
    q[15] = 1.0;
    for (std::size_t w = 0; w < 3; ++w) {
      grid.dims[w] = dims[grid.perm[w]];
      grid.voxel_size[w] = sizes[grid.perm[w]];
      const std::size_t row = grid.perm[w];
      q[row * 4 + w] = grid.flip[w] ? -1.0 : 1.0;
      q[row * 4 + 3] = grid.flip[w] ? static_cast<double>(grid.dims[w]) - 1.0 : 0.0;
    }
    grid.trans = matrix_product(a, q);
    // The bottom row of the stored matrix is forced to 0,0,0,1.
    grid.trans[12] = 0.0;
    grid.trans[13] = 0.0;
    grid.trans[14] = 0.0;
    grid.trans[15] = 1.0;
  }
  // The index map is built in both cases, from the grid's final `perm` and `flip`.
  grid.index_map = reoriented_index_map(dims, grid.dims, grid.perm, grid.flip);
  return grid;
}

// Picks the vertex with the largest dot product; the strict comparison keeps the first of equal
// maxima. An empty list, or a direction whose dot products are all NaN, gives 0.
std::uint64_t nearest_sphere_vertex(std::span<const Float3> vertices, const Float3& d) {
  float best = -std::numeric_limits<float>::infinity();
  std::uint64_t index = 0;
  for (std::size_t v = 0; v < vertices.size(); ++v) {
    const Float3& p = vertices[v];
    const float dot = (d[1] * p[1] + d[0] * p[0]) + d[2] * p[2];
    if (dot > best) {
      best = dot;
      index = v;
    }
  }
  return index;
}

namespace {

void emit_fib_records(const TulContainer& container, bool sparse, RecordOut& records) {
  const TulHeader& header = container.header;
  const FibGrid grid = fib_grid(header.voxel_to_rasmm, header.dimensions, reorient_policy(header));
  const std::uint64_t n = grid_voxel_count(grid.dims);
  const MaskLists lists = mask_lists(container, grid, n);
  const std::vector<Float3> vertices = sphere_vertices(container);
  const std::vector<Face> faces = sphere_faces(container);
  const bool with_dirs = dir_records_requested(header);
  const RankGrids ranks = rank_grids(container, grid, lists, vertices, with_dirs, n);

  std::vector<std::uint8_t> dims_bytes;
  // Each dimension is narrowed to int32 before it is stored.
  for (std::uint64_t d : grid.dims) append_le<std::int32_t>(dims_bytes, static_cast<std::int32_t>(d));
  records.push_back(filled_record(std::string(kFibDimensionRecord), std::move(dims_bytes), 1, 3, kMatInt32));
  records.push_back(f32_mat_record(std::string(kFibVoxelSizeRecord), grid.voxel_size, 1, 3));
  std::array<float, 16> trans{};
  for (std::size_t i = 0; i < 16; ++i) trans[i] = static_cast<float>(grid.trans[i]);
  records.push_back(f32_mat_record(std::string(kFibTransRecord), trans, 4, 4));

  // The reader's vertex frame is the stored text's: x and y negated back.
  std::vector<float> vertex_values;
  vertex_values.reserve(3 * vertices.size());
  for (const Float3& p : vertices) vertex_values.insert(vertex_values.end(), {-p[0], -p[1], p[2]});
  records.push_back(f32_mat_record(std::string(kFibOdfVerticesRecord), vertex_values, 3, vertices.size()));
  std::vector<std::uint8_t> face_bytes;
  face_bytes.reserve(6 * faces.size());
  for (const Face& f : faces) {
    // Each face takes 6 bytes: three indices truncated to 16 bits and stored as int16.
    for (std::uint32_t v : f) append_le<std::int16_t>(face_bytes, low_16_bits(v));
  }
  records.push_back(filled_record(std::string(kFibOdfFacesRecord), std::move(face_bytes), 3, faces.size(), kMatInt16));
  const std::uint64_t plane = grid_voxel_count({grid.dims[0], grid.dims[1], 1});
  // The mask always covers the whole grid, with dims[0]*dims[1] rows and dims[2] columns, in
  // sparse mode too.
  records.push_back(filled_record(std::string(kFibMaskRecord), lists.mask, plane, grid.dims[2], kMatUInt8));

  const std::size_t k_ranks = ranks.fa.size();
  // For each rank, the fa record comes first and then its index record.
  for (std::size_t k = 0; k < k_ranks; ++k) {
    records.push_back(per_voxel_f32(numbered(kFibFaStem, k), ranks.fa[k], lists, 1, sparse));
    const std::vector<std::int16_t> index = sparse ? gathered(ranks.index[k], lists.output, 1) : ranks.index[k];
    records.push_back(int16_mat_record(numbered(kFibIndexStem, k), index, index.size()));
  }
  // `dir` is empty unless direction records were requested, so this loop writes nothing otherwise.
  for (std::size_t k = 0; k < ranks.dir.size(); ++k) {
    records.push_back(per_voxel_f32(numbered(kFibDirStem, k), ranks.dir[k], lists, 3, sparse));
  }
  for (const ExtraFixelArray& e : ranks.extra) {
    for (std::size_t k = 0; k < k_ranks; ++k) {
      // Each extra array gives one float32 row per rank, named by its array name followed by the
      // rank number.
      const std::vector<float> values = sparse ? gathered(e.ranks[k], lists.output, 1) : e.ranks[k];
      records.push_back(filled_record(numbered(e.name, k), to_le_bytes<float>(values), 1, values.size(), kMatFloat32));
    }
  }
  if (const std::optional<float> z0 = z0_value(header)) {
    const std::array<float, 1> one{*z0};
    records.push_back(f32_mat_record(std::string(kFibZ0Record), one, 1, 1));
  }
  // ODF chunks and scalar maps always come last, after the per-rank records.
  append_odf_chunks(records, container, grid, lists, sparse);
  append_scalar_maps(records, container, grid, lists, sparse, n);
}

}  // namespace

// The collecting callback never fails, so the outcome is not checked.
std::vector<MatRecord> build_fib_records(const TulContainer& container, bool sparse) {
  std::vector<MatRecord> list;
  RecordOut records([&](MatRecord record) {
    list.push_back(std::move(record));
    return Result<Ok>(Ok{});
  });
  emit_fib_records(container, sparse, records);
  return list;
}

// Every record is built, but after the first write error no further records reach the sink; that
// first error is returned.
Result<Ok> write_fib_records(const TulContainer& container, bool sparse, ByteSink& sink) {
  RecordOut records([&](MatRecord record) { return write_mat_record(sink, record); });
  emit_fib_records(container, sparse, records);
  return std::move(records).outcome();
}

}  // namespace tul
