// The PAM5 writer: one HDF5 file per container, every dataset assembled as
// one row-major buffer and written whole.
#include "tul/formats/pam5.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "formats/hdf5_access.hpp"
#include "formats/pam_sizes.hpp"
#include "tul/component_name.hpp"
#include "tul/container_access.hpp"
#include "tul/formats/pam_peaks.hpp"
#include "tul/message.hpp"
#include "tul/sh_basis_evaluator.hpp"
#include "tul/typed_view.hpp"

namespace tul {
namespace {

using hdf5::ElementType;
using hdf5::Handle;

constexpr const char* kVersion = "0.0.1";
// The datasets named by the writer itself, in creation order around the
// per-fixel and per-voxel ones.
constexpr std::string_view kSphereVertices = "sphere_vertices";
constexpr std::string_view kAffine = "affine";
constexpr std::string_view kPeakDirs = "peak_dirs";
constexpr std::string_view kPeakValues = "peak_values";
constexpr std::string_view kPeakIndices = "peak_indices";
constexpr std::string_view kQa = "qa";
constexpr std::string_view kShmCoeff = "shm_coeff";
constexpr std::string_view kOdf = "odf";
constexpr std::string_view kTotalWeight = "total_weight";
constexpr std::string_view kAngularThreshold = "ang_thr";
constexpr double kDefaultTotalWeight = 0.5;
constexpr double kDefaultAngularThreshold = 60.0;

// Creates the file with H5F_ACC_TRUNC, so an existing file at the path is replaced. The creation
// and access property lists are made explicitly and left at their defaults. Every call runs under
// the HDF5 lock taken here, and a failed property list returns its error at once.
Result<Handle> create_file(const std::string& path) {
  auto lock = hdf5::hdf5_lock();
  Result<Handle> fcpl = hdf5::adopt(H5Pcreate(H5P_FILE_CREATE), H5I_GENPROP_LST, "property list");
  if (!fcpl) return fcpl;
  Result<Handle> fapl = hdf5::adopt(H5Pcreate(H5P_FILE_ACCESS), H5I_GENPROP_LST, "property list");
  if (!fapl) return fapl;
  return hdf5::adopt(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, fcpl->get(), fapl->get()), H5I_FILE, "file");
}

// The root attribute "version": a scalar variable-length UTF-8 string.
Result<Ok> write_version(hid_t file) {
  auto lock = hdf5::hdf5_lock();
  Result<Handle> acpl = hdf5::adopt(H5Pcreate(H5P_ATTRIBUTE_CREATE), H5I_GENPROP_LST, "property list");
  if (!acpl) return acpl.error();
  if (Result<Ok> s = hdf5::check_status(H5Pset_char_encoding(acpl->get(), H5T_CSET_UTF8)); !s) return s;
  Result<Handle> type = hdf5::adopt(H5Tcopy(H5T_C_S1), H5I_DATATYPE, "datatype");
  if (!type) return type.error();
  // All three setters run before any status is checked, because a braced list is evaluated left to
  // right. The first failing status is then returned, so the result is a variable-length,
  // null-terminated UTF-8 copy of the C string type or an error.
  for (herr_t status : {H5Tset_cset(type->get(), H5T_CSET_UTF8), H5Tset_strpad(type->get(), H5T_STR_NULLTERM),
                        H5Tset_size(type->get(), H5T_VARIABLE)}) {
    if (Result<Ok> s = hdf5::check_status(status); !s) return s;
  }
  Result<Handle> space = hdf5::adopt(H5Screate(H5S_SCALAR), H5I_DATASPACE, "dataspace");
  if (!space) return space.error();
  // A scalar dataspace has rank 0. Any other rank is reported as an HDF5 error before the
  // attribute is created.
  const int ndims = H5Sget_simple_extent_ndims(space->get());
  if (ndims != 0) {
    return TulError::hdf5(format_message("ndim mismatch: expected scalar, got {}", {std::to_string(ndims)}));
  }
  Result<Handle> attribute = hdf5::adopt(
      H5Acreate2(file, "version", type->get(), space->get(), acpl->get(), H5P_DEFAULT), H5I_ATTR, "attribute");
  if (!attribute) return attribute.error();
  // With a variable-length string type, H5Awrite reads an array of char pointers. That is why it
  // gets the address of a pointer to kVersion rather than the characters.
  const char* value = kVersion;
  return hdf5::check_status(H5Awrite(attribute->get(), type->get(), &value));
}

Result<Handle> create_group(hid_t file) {
  auto lock = hdf5::hdf5_lock();
  Result<Handle> lcpl = hdf5::adopt(H5Pcreate(H5P_LINK_CREATE), H5I_GENPROP_LST, "property list");
  if (!lcpl) return lcpl;
  // The link creation list allows missing parent groups along the path to be created. The group
  // "pam" then hangs from the file root, and every dataset of the container goes into it.
  if (Result<Ok> s = hdf5::check_status(H5Pset_create_intermediate_group(lcpl->get(), 1)); !s) return s.error();
  return hdf5::adopt(H5Gcreate2(file, "pam", lcpl->get(), H5P_DEFAULT, H5P_DEFAULT), H5I_GROUP, "group");
}

// One dataset of the group, written whole; array names come from the
// container, so a name HDF5 would silently cut short is refused.
template <class T>
Result<Ok> write_array(hid_t group, std::string_view name, ElementType type, std::span<const std::uint64_t> shape,
                       const std::vector<T>& values) {
  // The C API would end the name at its first NUL byte. Such a name is therefore refused and
  // quoted in the error instead of being written under a shorter name.
  if (name.find('\0') != std::string_view::npos) {
    return TulError::hdf5(format_message("null byte in string: {}", {quoted_text(name)}));
  }
  // The shape is copied into hsize_t extents. The flat value count is passed alongside it, so
  // values must already be laid out row-major in that shape.
  const std::vector<hsize_t> extents(shape.begin(), shape.end());
  return hdf5::write_dataset(group, name, type, extents, values.data(), values.size());
}

// The typed PAM metadata field wins when the metadata exists and the field is set. Otherwise the
// header's extra entry under extra_key is used, but only if it holds a number. For example,
// metadata absent and extra "_TUL_PAM_TOTAL_WEIGHT" holding a string gives nullopt, and the caller
// falls back to its default.
std::optional<double> resolve_pam_setting(const TulContainer& container, std::optional<double> PamMetadata::*field,
                                          std::string_view extra_key) {
  const TulHeader& header = container.header;
  if (header.pam_metadata && (*header.pam_metadata).*field) return *((*header.pam_metadata).*field);
  const auto it = header.extra.find(extra_key);
  if (it == header.extra.end() || !it->second.is_number()) return std::nullopt;
  return it->second.get<double>();
}

// Writes the datasets of the group "pam" of one container.
class PamGroupWriter {
 public:
  // cells_ is the X*Y*Z grid size. positions_ holds the grid index of each masked voxel in
  // increasing order. Every per-voxel buffer below is built from these two.
  PamGroupWriter(const TulContainer& container, hid_t group, std::size_t cells, std::vector<std::uint64_t> positions)
      : container_(container), group_(group), cells_(cells), positions_(std::move(positions)) {}

  // A dataset of shape (X, Y, Z, trailing...).
  template <class T>
  Result<Ok> grid(std::string_view name, ElementType type, std::initializer_list<std::uint64_t> trailing,
                  const std::vector<T>& values) const {
    const auto& dims = container_.header.dimensions;
    // The shape starts with the header dimensions and then adds the trailing axes. For example,
    // dims (10, 12, 8) with trailing {2, 3} give (10, 12, 8, 2, 3), so values needs 5760 row-major
    // elements.
    std::vector<std::uint64_t> shape(dims.begin(), dims.end());
    shape.insert(shape.end(), trailing.begin(), trailing.end());
    return write_array(group_, name, type, shape, values);
  }

  Result<Ok> sphere_and_affine(const std::vector<Float3>& sphere) const {
    std::vector<float> values;
    values.reserve(sphere.size() * 3);
    // The vertices are flattened to an N x 3 row-major float buffer, three coordinates per vertex
    // in sphere order.
    for (const Float3& v : sphere) values.insert(values.end(), v.begin(), v.end());
    const std::array<std::uint64_t, 2> sphere_shape = {sphere.size(), 3};
    if (Result<Ok> s = write_array(group_, kSphereVertices, ElementType::Float32, sphere_shape, values); !s) {
      return s;
    }
    // The affine is held row by row, so copying the 16 values in order gives the 4 x 4 row-major
    // dataset without a transpose.
    const std::array<double, 16>& held = container_.header.voxel_to_rasmm;  // row by row
    const std::vector<double> affine(held.begin(), held.end());
    const std::array<std::uint64_t, 2> affine_shape = {4, 4};
    return write_array(group_, kAffine, ElementType::Float64, affine_shape, affine);
  }

  Result<Ok> peak_slots(const std::vector<Float3>& sphere) const {
    // p is the largest fixel count of any masked voxel, or 0 when none is reported. Each slot
    // dataset gets a trailing axis of p slots per grid cell, and with p = 0 those datasets hold no
    // values.
    const std::uint32_t p = max_peaks_per_voxel(container_, 0, positions_.size()).value_or(0);
    const Result<PamPeakSlots> slots = fill_pam_peak_slots(container_, positions_, p, sphere);
    if (!slots) return slots.error();
    if (Result<Ok> s = grid(kPeakDirs, ElementType::Float32, {p, 3}, slots->dirs); !s) return s;
    if (Result<Ok> s = grid(kPeakValues, ElementType::Float32, {p}, slots->values); !s) return s;
    if (Result<Ok> s = grid(kPeakIndices, ElementType::Int32, {p}, slots->indices); !s) return s;
    // "qa" is written only when fill_pam_peak_slots could read it as a scalar per-fixel field.
    // Each further one-column per-fixel scalar then gets its own slot dataset.
    if (slots->qa) {
      if (Result<Ok> s = grid(kQa, ElementType::Float32, {p}, *slots->qa); !s) return s;
    }
    for (const auto& [name, buffer] : slots->others) {
      if (Result<Ok> s = grid(name, ElementType::Float32, {p}, buffer); !s) return s;
    }
    return Ok{};
  }

  // Every one-column per-voxel array as an X x Y x Z map, "gfa" first.
  Result<Ok> voxel_maps() const {
    // Only one-column per-voxel arrays become maps. std::map keeps them sorted by name, so the
    // maps other than "gfa" are written in name order.
    std::map<std::string, std::vector<float>> maps;
    for (const auto& [name, array] : container_.dpv) {
      if (array.ncols != 1) continue;
      const Result<std::vector<float>> values = scalar_dpv_values(container_, name);
      if (!values) return values.error();
      // Each masked voxel's value lands at its grid position. Unmasked cells stay 0.
      maps.emplace(name, scatter_rows(1, *values));
    }
    // "gfa" is written first and then erased, so the loop below does not write it a second time.
    if (const auto gfa = maps.find("gfa"); gfa != maps.end()) {
      if (Result<Ok> s = grid("gfa", ElementType::Float32, {}, gfa->second); !s) return s;
      maps.erase(gfa);
    }
    for (const auto& [name, values] : maps) {
      if (Result<Ok> s = grid(name, ElementType::Float32, {}, values); !s) return s;
    }
    return Ok{};
  }

  Result<Ok> sh_coefficients(bool non_legacy) const {
    // A null optional means the container has no SH coefficients, and nothing is written.
    // non_legacy comes from Pam5Options::non_legacy_sh.
    const Result<std::optional<DipyShCoefficients>> sh = sh_coefficients_in_dipy_basis(container_, non_legacy);
    if (!sh) return sh.error();
    if (!*sh) return Ok{};
    const DipyShCoefficients& coefficients = **sh;
    const auto& dims = container_.header.dimensions;
    // The product of the cell count and the column count is checked by pam_element_count before
    // scatter_rows allocates that many floats. Its error is returned unchanged.
    if (Result<std::size_t> n = pam_element_count({dims[0], dims[1], dims[2], coefficients.n_columns}); !n) {
      return n.error();
    }
    const std::vector<float> values = scatter_rows(static_cast<std::size_t>(coefficients.n_columns), coefficients.rows);
    return grid(kShmCoeff, ElementType::Float32, {coefficients.n_columns}, values);
  }

  // The ODF "amplitudes" when it is sampled on the file's sphere.
  Result<Ok> odf(std::size_t sphere_size) const {
    const auto odf = container_.odf.find("amplitudes");
    // The ODF is skipped without error unless "amplitudes" exists and has one column per sphere
    // vertex. For example, a 362-vertex sphere with 724-column amplitudes writes no "odf" dataset.
    if (odf == container_.odf.end() || odf->second.ncols != sphere_size) return Ok{};
    const auto& dims = container_.header.dimensions;
    const Result<std::size_t> count = pam_element_count({dims[0], dims[1], dims[2], sphere_size});
    if (!count) return count.error();
    // The grid starts zero-filled. With an empty sphere, nothing is read and a zero-length dataset
    // is written.
    std::vector<float> values(*count, 0.0f);
    if (sphere_size > 0) {
      const Result<F32View> view = odf_amplitudes_view(container_);
      if (!view) return view.error();
      require(view->nrows() >= positions_.size(), "ODF rows fewer than the masked voxels");
      for (std::size_t j = 0; j < positions_.size(); ++j) {
        // Row j of the amplitudes goes to voxel positions_[j], starting at positions_[j] *
        // sphere_size. With 362 vertices and position 5, that start is 1810.
        view_row(*view, j).copy_to(std::span<float>(values).subspan(positions_[j] * sphere_size, sphere_size));
      }
    }
    return grid(kOdf, ElementType::Float32, {sphere_size}, values);
  }

  Result<Ok> scalar_parameters() const {
    // Each parameter is a one-element float64 dataset: the resolved value, or 0.5 and 60.0 when
    // none resolves.
    const std::array<std::uint64_t, 1> one = {1};
    const std::vector<double> total_weight{resolve_pam_total_weight(container_).value_or(kDefaultTotalWeight)};
    if (Result<Ok> s = write_array(group_, kTotalWeight, ElementType::Float64, one, total_weight); !s) return s;
    const std::vector<double> ang_thr{resolve_pam_ang_thr(container_).value_or(kDefaultAngularThreshold)};
    return write_array(group_, kAngularThreshold, ElementType::Float64, one, ang_thr);
  }

 private:
  // Masked voxel j's `width` values (rows in masked-voxel order) at its grid
  // position in a zero-filled grid of cells x width values.
  std::vector<float> scatter_rows(std::size_t width, std::span<const float> rows) const {
    // rows must hold at least width values per masked voxel, and any extra values are ignored. Row
    // j is copied to offset positions_[j] * width, and cells not in the mask stay zero.
    std::vector<float> out(cells_ * width, 0.0f);
    require(rows.size() >= positions_.size() * width, "per-voxel rows fewer than the masked voxels");
    for (std::size_t j = 0; j < positions_.size(); ++j) {
      std::copy_n(rows.begin() + static_cast<std::ptrdiff_t>(j * width), width,
                  out.begin() + static_cast<std::ptrdiff_t>(positions_[j] * width));
    }
    return out;
  }

  // The container is held by reference, and the group id is borrowed from the handle kept in
  // write_container. So the writer must not outlive either of them.
  const TulContainer& container_;
  hid_t group_;
  std::size_t cells_;
  std::vector<std::uint64_t> positions_;
};

Result<Ok> write_container(const TulContainer& container, hid_t file, const Pam5Options& options) {
  // The version attribute and the group come first. Any later failure returns at once, leaving a
  // partly written file that write_pam5 still flushes.
  if (Result<Ok> s = write_version(file); !s) return s;
  const Result<Handle> group = create_group(file);
  if (!group) return group.error();

  const TulHeader& header = container.header;
  const auto& dims = header.dimensions;
  const Result<std::size_t> cells = pam_element_count({dims[0], dims[1], dims[2]});
  if (!cells) return cells.error();
  // The mask needs one entry per grid cell. Its nonzero entries, in increasing index order, define
  // the masked-voxel order that the per-voxel rows follow.
  require(container.mask.size() == *cells, "mask length differs from the grid size");
  std::vector<std::uint64_t> positions;
  for (std::size_t m = 0; m < container.mask.size(); ++m) {
    if (container.mask[m] != 0) positions.push_back(m);
  }
  // A nonzero count that differs from the header's NB_VOXELS is a format error, and the error
  // message reports both numbers.
  if (positions.size() != header.nb_voxels) {
    return TulError::format(format_message("mask contains {} voxels but TUL reports NB_VOXELS={}",
                                           {decimal(positions.size()), decimal(header.nb_voxels)}));
  }

  const PamGroupWriter writer(container, group->get(), *cells, std::move(positions));
  // The sphere is computed once and shared by the sphere dataset, peak snapping and the ODF column
  // check, so all three see the same vertices.
  const std::vector<Float3> sphere = pam_sphere_vertices(container);
  // This call order fixes the order in which datasets are created in the group.
  if (Result<Ok> s = writer.sphere_and_affine(sphere); !s) return s;
  if (Result<Ok> s = writer.peak_slots(sphere); !s) return s;
  if (Result<Ok> s = writer.voxel_maps(); !s) return s;
  if (Result<Ok> s = writer.sh_coefficients(options.non_legacy_sh); !s) return s;
  if (Result<Ok> s = writer.odf(sphere.size()); !s) return s;
  return writer.scalar_parameters();
}

}  // namespace

std::optional<double> resolve_pam_total_weight(const TulContainer& container) {
  return resolve_pam_setting(container, &PamMetadata::total_weight, "_TUL_PAM_TOTAL_WEIGHT");
}

std::optional<double> resolve_pam_ang_thr(const TulContainer& container) {
  return resolve_pam_setting(container, &PamMetadata::ang_thr, "_TUL_PAM_ANG_THR");
}

// Lists the datasets the writer names itself for a given set of per-fixel names. "amplitude" and
// "pam_peak_index" are excluded by is_slot_dataset_name. Per-voxel maps such as "gfa" are not
// listed.
std::vector<std::string> pam5_own_dataset_names(std::span<const std::string> dpf_names, bool sh, bool odf) {
  std::vector<std::string> names{std::string(kSphereVertices), std::string(kAffine), std::string(kPeakDirs),
                                 std::string(kPeakValues), std::string(kPeakIndices)};
  for (const std::string& name : dpf_names) {
    if (is_slot_dataset_name(name)) names.push_back(name);
  }
  if (sh) names.emplace_back(kShmCoeff);
  if (odf) names.emplace_back(kOdf);
  names.emplace_back(kTotalWeight);
  names.emplace_back(kAngularThreshold);
  return names;
}

// A fixed list that also contains "gfa" and "B", names this file's writer never creates under its
// own constants.
std::vector<std::string> pam5_reader_dataset_names() {
  return {std::string(kSphereVertices), std::string(kAffine),    std::string(kPeakDirs),
          std::string(kPeakValues),     std::string(kPeakIndices), std::string(kQa),
          "gfa",                        std::string(kShmCoeff),  std::string(kOdf),
          "B",                          std::string(kTotalWeight), std::string(kAngularThreshold)};
}

std::uint64_t open_hdf5_object_count() {
  hdf5::prepare_thread();
  auto lock = hdf5::hdf5_lock();
  // H5F_OBJ_ALL in the file-id position counts open objects across every file. A negative count,
  // which means an error, is reported as 0.
  const ssize_t count = H5Fget_obj_count(static_cast<hid_t>(H5F_OBJ_ALL), H5F_OBJ_ALL);
  return count > 0 ? static_cast<std::uint64_t>(count) : 0;
}

Result<Ok> write_pam5(const TulContainer& container, const std::filesystem::path& path, const Pam5Options& options) {
  // Any name the file system takes, whether or not it is UTF-8: HDF5 hands
  // it to the system as bytes. A NUL would cut it short there.
  const std::string& native = path.native();
  if (native.find('\0') != std::string::npos) {
    return TulError::hdf5(format_message("null byte in string: {}", {quoted_text(native)}));
  }
  // Every array name becomes a dataset name in the group "pam", where HDF5
  // would read "/" as a path: the names are plain, as in every format.
  for (const auto* map : {&container.dpv, &container.dpf}) {
    for (const auto& entry : *map) {
      if (Result<Ok> s = check_component_name("array", map == &container.dpv ? "dpv" : "dpf", entry.first); !s) {
        return s;
      }
    }
  }
  // prepare_thread runs before this function's first HDF5 call, as it does in
  // open_hdf5_object_count.
  hdf5::prepare_thread();
  Result<Handle> file = create_file(native);
  if (!file) return file.error();
  Result<Ok> written = write_container(container, file->get(), options);
  // Whatever the outcome, everything reaches the disk (or the file is
  // detached from it) before the file is released, so that releasing it
  // cannot fail and every object of the file is closed; a disk that fails
  // only now fails the write.
  Result<Ok> flushed = hdf5::flush_file(file->get());
  // When the datasets themselves failed, that error wins over any flush error. A flush error is
  // returned only when writing succeeded.
  if (written && !flushed) return flushed;
  return written;
}

}  // namespace tul
