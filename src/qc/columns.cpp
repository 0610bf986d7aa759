/*
 * Holds the fixed descriptions of the 15 quality-control columns and turns one description into a
 * JSON object. Each entry carries a name, a long name and a description, plus optional units and
 * the column's name in the older layout. qc_column_table copies the entries out in table order,
 * and qc_column_json writes one of them with its optional keys left out when absent. Nothing here
 * depends on data: the text is the same for every series.
 */
#include "qc/columns.hpp"

#include <array>
#include <string>

namespace orvane {

namespace {

// Shorthand for an absent units or older name, so every entry lists its five fields in the same
// form.
constexpr std::optional<std::string_view> none = std::nullopt;

// The array order is the table order, and its size fixes the count of 15. Units appear only on the
// voxel sizes and max_b. Both contrast-ratio columns give the same older name, "dwi_contrast", and
// the masked entries describe themselves by pointing at the name of their unmasked column.
const std::array<QcColumn, 15> kColumns{{
    {"dimension_x", "Image dimension (x)", "Number of voxels along the first image axis.", none, none},
    {"dimension_y", "Image dimension (y)", "Number of voxels along the second image axis.", none, none},
    {"dimension_z", "Image dimension (z)", "Number of voxels along the third image axis.", none, none},
    {"voxel_size_x", "Voxel size (x)", "Voxel spacing along the first image axis.", "mm", none},
    {"voxel_size_y", "Voxel size (y)", "Voxel spacing along the second image axis.", "mm", none},
    {"voxel_size_z", "Voxel size (z)", "Voxel spacing along the third image axis.", "mm", none},
    {"max_b", "Maximum b-value", "Largest b-value in the gradient table.", "s/mm^2", none},
    {"n_dwi_volumes", "Diffusion-weighted volumes", "Number of volumes with b above the b=0 threshold.", none,
     "num_directions"},
    {"n_b0_volumes", "b=0 volumes", "Number of volumes with b at or below the b=0 threshold.", none, none},
    {"ndc", "Neighboring DWI correlation",
     "Mean, over all diffusion-weighted volumes, of the Pearson correlation between a volume and its nearest "
     "other diffusion-weighted volume in q-space (antipodally symmetric), computed over all voxels. Values below "
     "0.4 indicate a low-quality image (Yeh et al. 2019).",
     none, "neighbor_corr"},
    {"ndc_masked", "Neighboring DWI correlation (masked)", "As ndc, computed over voxels inside the brain mask.",
     none, "masked_neighbor_corr"},
    {"dwi_contrast_ratio", "DWI contrast ratio",
     "Mean correlation between each diffusion-weighted volume and its q-space neighbor, divided by the mean "
     "correlation between each volume and the volume closest to perpendicular to it in q-space, computed over "
     "all voxels.",
     none, "dwi_contrast"},
    {"dwi_contrast_ratio_masked", "DWI contrast ratio (masked)",
     "As dwi_contrast_ratio, computed over voxels inside the brain mask. Values below 1.1 are conventionally "
     "regarded as poor, 1.1-1.3 as fair and above 1.3 as good.",
     none, "dwi_contrast"},
    {"n_outlier_slices", "Outlier slices",
     "Number of (volume, slice) pairs flagged as outliers. After in-plane Gaussian smoothing (sigma 2 voxels), a "
     "slice is flagged when the mean absolute deviation of its in-mask voxels from the average of the two "
     "adjacent slices of the same volume exceeds 2.5 times half the mean absolute difference between those "
     "adjacent slices.",
     none, "num_bad_slices"},
    {"fixel_coherence", "Fixel coherence",
     "FA-weighted fraction (0-1) of evaluated voxels whose RESTORE principal direction lies within 15 degrees of "
     "the principal direction in the voxel one lattice step forward or backward along it. Voxels below the 10th "
     "percentile of FA are not evaluated.",
     none, "coherence_index"},
}};

}  // namespace

// The views point into string literals with static storage, so the copied entries stay valid for
// the whole run.
std::vector<QcColumn> qc_column_table() { return {kColumns.begin(), kColumns.end()}; }

// An absent optional is left out, not written as null. The default object keeps keys sorted by
// byte, so "name" comes after the capitalised keys.
nlohmann::json qc_column_json(const QcColumn& column) {
  nlohmann::json object = nlohmann::json::object();
  object["name"] = std::string(column.name);
  object["LongName"] = std::string(column.long_name);
  object["Description"] = std::string(column.description);
  if (column.units) object["Units"] = std::string(*column.units);
  if (column.replaces) object["Replaces"] = std::string(*column.replaces);
  return object;
}

}  // namespace orvane
