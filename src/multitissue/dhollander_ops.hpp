#pragma once
// The building blocks of the staged tissue selection: byte-mask algebra,
// statistics of a map over a mask, selections of the N highest or lowest
// values, percentages as voxel counts, and the optimal threshold that splits
// a set of values into two classes.
//
// A byte mask holds 0 and 1 only; a voxel is a member when its byte is 1.
// Values are gathered from a map in grid order (x outermost, z innermost) and
// every sum over them runs in that order. Order statistics rank values under
// the IEEE total order and are found by selection, not by sorting.
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/array.hpp"
#include "core/core_error.hpp"

namespace orvane {

using ByteMask = NdArray<std::uint8_t, 3>;
using VoxelMap = NdArray<double, 3>;

ByteMask copy_mask(const ByteMask& mask);

std::uint64_t count_mask_voxels(const ByteMask& mask);
// 0 where a is 0, else 1 - b.
ByteMask mask_and_not(const ByteMask& a, const ByteMask& b);
// 1 where a is non-zero, else b's byte.
ByteMask mask_or(const ByteMask& a, const ByteMask& b);
// The members whose value is greater than x (a NaN never is).
ByteMask mask_above(const ByteMask& mask, const VoxelMap& map, double x);
// x - v at members, 0 elsewhere.
VoxelMap reflect_about(const ByteMask& mask, const VoxelMap& map, double x);
// |v - x| + 1 at members, 0 elsewhere: no member's distance is 0, so every
// member stays a candidate of `select_bottom_n`.
VoxelMap distance_from(const ByteMask& mask, const VoxelMap& map, double x);

std::vector<double> gather_masked_finite(const VoxelMap& map, const ByteMask& mask);
// The finite values other than +0 and -0.
std::vector<double> gather_masked_nonzero(const VoxelMap& map, const ByteMask& mask);

// The median of the finite member values (the mean of the two middle ones
// for an even count); NaN when there is none.
double masked_median(const VoxelMap& map, const ByteMask& mask);
// The median of the finite |v - centre| over the members, unscaled; NaN when
// there is none.
double masked_mad(const ByteMask& mask, const VoxelMap& map, double centre);
// The smallest finite member value; +inf when there is none.
double masked_min(const VoxelMap& map, const ByteMask& mask);

// round-half-even(count * percentage / 100), at least 1; `class_name` names
// the refined class in the error.
CoreResult<std::uint64_t> percent_to_count(std::uint64_t count, double percentage, std::string_view class_name);

// The members at or above the n-th largest candidate (a non-zero finite
// value); ties with it are all taken, so more than n can be selected.
CoreResult<ByteMask> select_top_n(const VoxelMap& map, const ByteMask& mask, std::uint64_t n);
// The members at or below the n-th smallest candidate, ties included.
CoreResult<ByteMask> select_bottom_n(const VoxelMap& map, const ByteMask& mask, std::uint64_t n);
// `select_top_n` on the FA values of the members (grid-shaped float32 map).
CoreResult<ByteMask> select_top_fa(const NdArray<float, 3>& fa, const ByteMask& mask, std::uint64_t n);

// Finds, by golden-section search, the threshold t that maximises the
// correlation between the finite member values (less `shift`) and the
// indicator of exceeding t, then selects the members with v - shift >= t, or
// with v - shift < t when `keep_below`. A NaN member is selected by neither.
CoreResult<ByteMask> optimal_threshold_mask(const VoxelMap& map, const ByteMask& mask, double shift,
                                            bool keep_below);

// The value of rank k (from 0) under the IEEE total order; reorders `values`.
double select_rank(std::vector<double>& values, std::size_t k);

}  // namespace orvane
