#pragma once
// The description of the solver a SHORE fit used, as its sidecar records it.
#include <cstddef>
#include <cstdint>
#include <variant>

#include "solver/alpha.hpp"

namespace orvane {

// The L1 weight a fit chose: one for every voxel, or a per-voxel weight
// summarised by its median and 10th and 90th percentiles.
struct ChosenAlpha {
  struct Global {
    double alpha;
  };
  struct PerVoxel {
    double median;
    double p10;
    double p90;
  };
  std::variant<Global, PerVoxel> scope;
};

struct SolverSpec {
  struct Tikhonov {
    double lambda_n;
    double lambda_l;
  };
  struct Fista {
    AlphaStrategy alpha_strategy;
    ChosenAlpha chosen_alpha;
    bool non_negative;
    std::uint32_t max_iter;
    double tol;
  };
  struct ShoreIcls {
    std::uint32_t lmax;
    std::size_t n_constraint_dirs;
    std::size_t max_iter;
    double tol;
    double epsilon;
  };
  std::variant<Tikhonov, Fista, ShoreIcls> kind;
};

}  // namespace orvane
