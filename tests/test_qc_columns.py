import pytest

import _orvane as ov

# (name, LongName, Units, Replaces); the descriptions are checked apart.
TABLE = [
    ("dimension_x", "Image dimension (x)", None, None),
    ("dimension_y", "Image dimension (y)", None, None),
    ("dimension_z", "Image dimension (z)", None, None),
    ("voxel_size_x", "Voxel size (x)", "mm", None),
    ("voxel_size_y", "Voxel size (y)", "mm", None),
    ("voxel_size_z", "Voxel size (z)", "mm", None),
    ("max_b", "Maximum b-value", "s/mm^2", None),
    ("n_dwi_volumes", "Diffusion-weighted volumes", None, "num_directions"),
    ("n_b0_volumes", "b=0 volumes", None, None),
    ("ndc", "Neighboring DWI correlation", None, "neighbor_corr"),
    ("ndc_masked", "Neighboring DWI correlation (masked)", None, "masked_neighbor_corr"),
    ("dwi_contrast_ratio", "DWI contrast ratio", None, "dwi_contrast"),
    ("dwi_contrast_ratio_masked", "DWI contrast ratio (masked)", None, "dwi_contrast"),
    ("n_outlier_slices", "Outlier slices", None, "num_bad_slices"),
    ("fixel_coherence", "Fixel coherence", None, "coherence_index"),
]

DESCRIPTIONS = [
    "Number of voxels along the first image axis.",
    "Number of voxels along the second image axis.",
    "Number of voxels along the third image axis.",
    "Voxel spacing along the first image axis.",
    "Voxel spacing along the second image axis.",
    "Voxel spacing along the third image axis.",
    "Largest b-value in the gradient table.",
    "Number of volumes with b above the b=0 threshold.",
    "Number of volumes with b at or below the b=0 threshold.",
    "Mean, over all diffusion-weighted volumes, of the Pearson correlation between a volume and its nearest other "
    "diffusion-weighted volume in q-space (antipodally symmetric), computed over all voxels. Values below 0.4 "
    "indicate a low-quality image (Yeh et al. 2019).",
    "As ndc, computed over voxels inside the brain mask.",
    "Mean correlation between each diffusion-weighted volume and its q-space neighbor, divided by the mean "
    "correlation between each volume and the volume closest to perpendicular to it in q-space, computed over all "
    "voxels.",
    "As dwi_contrast_ratio, computed over voxels inside the brain mask. Values below 1.1 are conventionally "
    "regarded as poor, 1.1-1.3 as fair and above 1.3 as good.",
    "Number of (volume, slice) pairs flagged as outliers. After in-plane Gaussian smoothing (sigma 2 voxels), a "
    "slice is flagged when the mean absolute deviation of its in-mask voxels from the average of the two adjacent "
    "slices of the same volume exceeds 2.5 times half the mean absolute difference between those adjacent slices.",
    "FA-weighted fraction (0-1) of evaluated voxels whose RESTORE principal direction lies within 15 degrees of "
    "the principal direction in the voxel one lattice step forward or backward along it. Voxels below the 10th "
    "percentile of FA are not evaluated.",
]


def test_table():
    columns = ov.qc_columns()
    assert isinstance(columns, list) and len(columns) == 15
    for row, (name, long_name, units, replaces), description in zip(columns, TABLE, DESCRIPTIONS):
        expected_keys = ["Description", "LongName"] + (["Replaces"] if replaces else []) + (
            ["Units"] if units else []) + ["name"]
        assert list(row) == expected_keys
        assert (row["name"], row["LongName"], row.get("Units"), row.get("Replaces")) == (name, long_name, units,
                                                                                           replaces)
        assert row["Description"] == description


def test_calls_are_independent():
    first, second = ov.qc_columns(), ov.qc_columns()
    assert first == second and first is not second and first[0] is not second[0]
    first[0]["name"] = "changed"
    assert ov.qc_columns()[0]["name"] == "dimension_x"


def test_no_arguments():
    with pytest.raises(TypeError):
        ov.qc_columns(1)
    assert ov.qc_columns.__text_signature__ == "()"
    assert ov.qc_columns.__doc__.startswith("The QC table's columns")
