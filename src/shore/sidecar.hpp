#pragma once
// The record of how a SHORE fit was made: basis, diffusion timing, solver and
// the frame of the gradient directions. Written as JSON with sorted keys.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shore/shore_fit.hpp"
#include "shore/solver_description.hpp"
#include "inputs/gradient_table.hpp"

namespace orvane {

enum class DeltaSource { EstimatedTortoise, UserSupplied };
enum class BvecFrame { ImageAxis, WorldRas };

struct Provenance {
  std::string tool;
  std::string version;
  std::string git_sha;
  std::string build_timestamp;
  std::uint64_t threads_used = 0;
  double duration_secs = 0.0;
  std::optional<std::vector<std::string>> argv;
  std::optional<std::string> hostname;
  std::optional<std::string> started_at_utc;
};

struct ShoreSidecar {
  struct Basis {
    std::uint32_t radial_order = 0;
    double zeta = 0.0;
  } basis;
  double big_delta = 0.0;    // s
  double small_delta = 0.0;  // s
  double tau = 0.0;          // s, big_delta − small_delta/3
  DeltaSource delta_source = DeltaSource::EstimatedTortoise;
  std::optional<double> gmax;  // T/m
  SolverSpec solver;
  std::uint64_t n_coefficients = 0;
  BvecFrame bvec_frame = BvecFrame::ImageAxis;
  std::optional<Provenance> provenance;
};

// The sidecar of a finished fit on `table` (the table the fit used).
ShoreSidecar shore_sidecar_from_fit(const GradientTable& table, BvecFrame frame, const ShoreFitResult& fit);

// Objects come out with their keys in ascending byte order; non-finite
// numbers are null.
nlohmann::json shore_sidecar_to_json(const ShoreSidecar& sidecar);
nlohmann::json solver_spec_to_json(const SolverSpec& solver);

}  // namespace orvane
