// The PAM5 writer: one HDF5 file per container, every dataset assembled as
// one row-major buffer and written whole.
#include "tul/formats/pam5.hpp"

#include <array>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "hdf5_access.hpp"
#include "pam_sizes.hpp"
#include "tul/container_access.hpp"
#include "tul/formats/pam_peaks.hpp"
#include "tul/message.hpp"
#include "tul/sh_basis_evaluator.hpp"
#include "tul/typed_view.hpp"
#include "../utf8_text.hpp"

namespace tul {
namespace {

using hdf5::ElementType;
using hdf5::Handle;

constexpr const char* kVersion = "0.0.1";
constexpr double kDefaultTotalWeight = 0.5;
constexpr double kDefaultAngularThreshold = 60.0;

// A text in double quotes with backslash escapes for quotes, backslashes,
// control characters (\t, \r, \n, \0, else \u{hex}) and, byte by byte, for
// bytes that are not well-formed UTF-8 (\xHH).
std::string quoted(std::string_view text) {
  std::string out = "\"";
  char buffer[16];
  while (!text.empty()) {
    const std::optional<std::size_t> bad = first_invalid_utf8(text);
    const std::string_view good = text.substr(0, bad.value_or(text.size()));
    for (std::size_t i = 0; i < good.size(); ++i) {
      const auto byte = static_cast<unsigned char>(good[i]);
      switch (byte) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\t': out += "\\t"; continue;
        case '\r': out += "\\r"; continue;
        case '\n': out += "\\n"; continue;
        case '\0': out += "\\0"; continue;
        default: break;
      }
      if (byte < 0x20 || byte == 0x7f) {
        std::snprintf(buffer, sizeof buffer, "\\u{%x}", byte);
        out += buffer;
      } else if (byte == 0xc2 && i + 1 < good.size() && static_cast<unsigned char>(good[i + 1]) < 0xa0) {
        // C1 control characters U+0080 .. U+009F.
        std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned char>(good[i + 1]));
        out += buffer;
        ++i;
      } else {
        out += good[i];
      }
    }
    if (!bad) break;
    std::snprintf(buffer, sizeof buffer, "\\x%02X", static_cast<unsigned char>(text[*bad]));
    out += buffer;
    text.remove_prefix(*bad + 1);
  }
  out += "\"";
  return out;
}

Result<Ok> check_text(std::string_view text, std::string_view invalid_pattern) {
  if (first_invalid_utf8(text)) return TulError::hdf5(format_message(invalid_pattern, {quoted(text)}));
  if (text.find('\0') != std::string_view::npos) {
    return TulError::hdf5(format_message("null byte in string: {}", {quoted(text)}));
  }
  return Ok{};
}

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
  for (herr_t status : {H5Tset_cset(type->get(), H5T_CSET_UTF8), H5Tset_strpad(type->get(), H5T_STR_NULLTERM),
                        H5Tset_size(type->get(), H5T_VARIABLE)}) {
    if (Result<Ok> s = hdf5::check_status(status); !s) return s;
  }
  Result<Handle> space = hdf5::adopt(H5Screate(H5S_SCALAR), H5I_DATASPACE, "dataspace");
  if (!space) return space.error();
  const int ndims = H5Sget_simple_extent_ndims(space->get());
  if (ndims != 0) {
    return TulError::hdf5(format_message("ndim mismatch: expected scalar, got {}", {std::to_string(ndims)}));
  }
  Result<Handle> attribute = hdf5::adopt(
      H5Acreate2(file, "version", type->get(), space->get(), acpl->get(), H5P_DEFAULT), H5I_ATTR, "attribute");
  if (!attribute) return attribute.error();
  const char* value = kVersion;
  return hdf5::check_status(H5Awrite(attribute->get(), type->get(), &value));
}

Result<Handle> create_group(hid_t file) {
  auto lock = hdf5::hdf5_lock();
  Result<Handle> lcpl = hdf5::adopt(H5Pcreate(H5P_LINK_CREATE), H5I_GENPROP_LST, "property list");
  if (!lcpl) return lcpl;
  if (Result<Ok> s = hdf5::check_status(H5Pset_create_intermediate_group(lcpl->get(), 1)); !s) return s.error();
  return hdf5::adopt(H5Gcreate2(file, "pam", lcpl->get(), H5P_DEFAULT, H5P_DEFAULT), H5I_GROUP, "group");
}

// One dataset of the group, written whole; array names come from the
// container, so a name HDF5 would silently cut short is refused.
template <class T>
Result<Ok> write(hid_t group, std::string_view name, ElementType type, std::initializer_list<std::uint64_t> shape,
                 const std::vector<T>& values) {
  if (name.find('\0') != std::string_view::npos) {
    return TulError::hdf5(format_message("null byte in string: {}", {quoted(name)}));
  }
  std::vector<hsize_t> extents(shape.begin(), shape.end());
  return hdf5::write_dataset(group, name, type, extents, values.data(), values.size());
}

// Masked voxel j's values (`width` per voxel, in masked-voxel order) placed
// at its grid position in a zero-filled grid of `cells` x `width` values.
std::vector<float> scatter_rows(std::span<const std::uint64_t> positions, std::size_t cells, std::size_t width,
                                std::span<const float> rows) {
  std::vector<float> grid(cells * width, 0.0f);
  require(rows.size() >= positions.size() * width, "per-voxel rows fewer than the masked voxels");
  for (std::size_t j = 0; j < positions.size(); ++j) {
    std::copy_n(rows.begin() + static_cast<std::ptrdiff_t>(j * width), width,
                grid.begin() + static_cast<std::ptrdiff_t>(positions[j] * width));
  }
  return grid;
}

std::optional<double> resolve_pam_setting(const TulContainer& container, std::optional<double> PamMetadata::*field,
                                          std::string_view extra_key) {
  const TulHeader& header = container.header;
  if (header.pam_metadata && (*header.pam_metadata).*field) return *((*header.pam_metadata).*field);
  const auto it = header.extra.find(extra_key);
  if (it == header.extra.end() || !it->second.is_number()) return std::nullopt;
  return it->second.get<double>();
}

Result<Ok> write_container(const TulContainer& container, hid_t file, const Pam5Options& options) {
  if (Result<Ok> s = write_version(file); !s) return s;
  Result<Handle> group_handle = create_group(file);
  if (!group_handle) return group_handle.error();
  const hid_t group = group_handle->get();

  const TulHeader& header = container.header;
  const auto& dims = header.dimensions;
  const Result<std::size_t> cells = pam_element_count({dims[0], dims[1], dims[2]});
  if (!cells) return cells.error();
  require(container.mask.size() == *cells, "mask length differs from the grid size");

  std::vector<std::uint64_t> positions;
  for (std::size_t m = 0; m < container.mask.size(); ++m) {
    if (container.mask[m] != 0) positions.push_back(m);
  }
  if (positions.size() != header.nb_voxels) {
    return TulError::format(format_message("mask contains {} voxels but TUL reports NB_VOXELS={}",
                                           {decimal(positions.size()), decimal(header.nb_voxels)}));
  }
  const std::uint32_t slots_per_voxel = max_peaks_per_voxel(container, 0, positions.size()).value_or(0);

  const std::vector<Float3> sphere = pam_sphere_vertices(container);
  std::vector<float> sphere_values;
  sphere_values.reserve(sphere.size() * 3);
  for (const Float3& v : sphere) sphere_values.insert(sphere_values.end(), v.begin(), v.end());
  if (Result<Ok> s = write(group, "sphere_vertices", ElementType::Float32, {sphere.size(), 3}, sphere_values); !s) {
    return s;
  }
  const std::vector<double> affine(header.voxel_to_rasmm.begin(), header.voxel_to_rasmm.end());
  if (Result<Ok> s = write(group, "affine", ElementType::Float64, {4, 4}, affine); !s) return s;

  {
    Result<PamPeakSlots> slots = fill_pam_peak_slots(container, positions, slots_per_voxel, sphere);
    if (!slots) return slots.error();
    const std::initializer_list<std::uint64_t> slot_shape = {dims[0], dims[1], dims[2], slots_per_voxel};
    if (Result<Ok> s = write(group, "peak_dirs", ElementType::Float32, {dims[0], dims[1], dims[2], slots_per_voxel, 3},
                             slots->dirs);
        !s) {
      return s;
    }
    if (Result<Ok> s = write(group, "peak_values", ElementType::Float32, slot_shape, slots->values); !s) return s;
    if (Result<Ok> s = write(group, "peak_indices", ElementType::Int32, slot_shape, slots->indices); !s) return s;
    if (slots->qa) {
      if (Result<Ok> s = write(group, "qa", ElementType::Float32, slot_shape, *slots->qa); !s) return s;
    }
    for (const auto& [name, buffer] : slots->others) {
      if (Result<Ok> s = write(group, name, ElementType::Float32, slot_shape, buffer); !s) return s;
    }
  }

  {
    std::map<std::string, std::vector<float>> grids;
    for (const auto& [name, array] : container.dpv) {
      if (array.ncols != 1) continue;
      const Result<std::vector<float>> values = scalar_dpv_values(container, name);
      if (!values) return values.error();
      grids.emplace(name, scatter_rows(positions, *cells, 1, *values));
    }
    const std::initializer_list<std::uint64_t> grid_shape = {dims[0], dims[1], dims[2]};
    // "gfa" first, where readers expect the main anisotropy map.
    if (const auto gfa = grids.find("gfa"); gfa != grids.end()) {
      if (Result<Ok> s = write(group, "gfa", ElementType::Float32, grid_shape, gfa->second); !s) return s;
      grids.erase(gfa);
    }
    for (const auto& [name, grid] : grids) {
      if (Result<Ok> s = write(group, name, ElementType::Float32, grid_shape, grid); !s) return s;
    }
  }

  {
    const Result<std::optional<DipyShCoefficients>> sh = sh_coefficients_in_dipy_basis(container, options.non_legacy_sh);
    if (!sh) return sh.error();
    if (*sh) {
      const DipyShCoefficients& coefficients = **sh;
      const Result<std::size_t> count = pam_element_count({dims[0], dims[1], dims[2], coefficients.n_columns});
      if (!count) return count.error();
      const std::vector<float> grid =
          scatter_rows(positions, *cells, static_cast<std::size_t>(coefficients.n_columns), coefficients.rows);
      if (Result<Ok> s = write(group, "shm_coeff", ElementType::Float32,
                               {dims[0], dims[1], dims[2], coefficients.n_columns}, grid);
          !s) {
        return s;
      }
    }
  }

  if (const auto odf = container.odf.find("amplitudes"); odf != container.odf.end() && odf->second.ncols == sphere.size()) {
    const Result<std::size_t> count = pam_element_count({dims[0], dims[1], dims[2], sphere.size()});
    if (!count) return count.error();
    std::vector<float> grid(*count, 0.0f);
    if (!sphere.empty()) {
      const Result<F32View> view = odf_amplitudes_view(container);
      if (!view) return view.error();
      require(view->nrows() >= positions.size(), "ODF rows fewer than the masked voxels");
      for (std::size_t j = 0; j < positions.size(); ++j) {
        view_row(*view, j).copy_to(std::span<float>(grid).subspan(positions[j] * sphere.size(), sphere.size()));
      }
    }
    if (Result<Ok> s = write(group, "odf", ElementType::Float32, {dims[0], dims[1], dims[2], sphere.size()}, grid);
        !s) {
      return s;
    }
  }

  const std::vector<double> total_weight{resolve_pam_total_weight(container).value_or(kDefaultTotalWeight)};
  if (Result<Ok> s = write(group, "total_weight", ElementType::Float64, {1}, total_weight); !s) return s;
  const std::vector<double> ang_thr{resolve_pam_ang_thr(container).value_or(kDefaultAngularThreshold)};
  return write(group, "ang_thr", ElementType::Float64, {1}, ang_thr);
}

}  // namespace

std::optional<double> resolve_pam_total_weight(const TulContainer& container) {
  return resolve_pam_setting(container, &PamMetadata::total_weight, "_TUL_PAM_TOTAL_WEIGHT");
}

std::optional<double> resolve_pam_ang_thr(const TulContainer& container) {
  return resolve_pam_setting(container, &PamMetadata::ang_thr, "_TUL_PAM_ANG_THR");
}

Result<Ok> write_pam5(const TulContainer& container, const std::filesystem::path& path, const Pam5Options& options) {
  const std::string& native = path.native();
  if (Result<Ok> s = check_text(native, "Invalid UTF-8 in file name: {}"); !s) return s;
  hdf5::prepare_thread();
  // The group and the file are released (closing the file) on every path.
  Result<Handle> file = create_file(native);
  if (!file) return file.error();
  return write_container(container, file->get(), options);
}

}  // namespace tul
