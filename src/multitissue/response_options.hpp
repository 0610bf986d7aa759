#pragma once
// The options of the response estimation; the first seven drive the staged
// tissue selection, the next three the legacy threshold selection.
#include <cstdint>

namespace orvane {

struct ResponseEstimationOptions {
  std::uint64_t erode = 3;            // erosion passes of the brain mask
  double fa = 0.2;                    // crude WM: FA must exceed it
  double sfwm_pct = 0.5;              // percent of refined WM kept as single-fibre WM
  double gm_pct = 2.0;                // percent of refined GM kept
  double csf_pct = 10.0;              // percent of refined CSF kept
  double shell_tolerance = 100.0;     // s/mm², shell grouping of the staged selection
  std::uint64_t min_shell_volumes = 6;  // smaller DWI shells are merged into a neighbour
  double fa_wm_threshold = 0.7;       // legacy: WM FA threshold
  double fiber_dominance_ratio = 2.0; // legacy: WM fibre-dominance threshold
  double md_csf_pct = 2.5;            // legacy: percent of highest-MD voxels taken as CSF
  std::uint64_t lmax_wm = 8;          // harmonic order of the WM response
  bool legacy_selection = false;
};

}  // namespace orvane
