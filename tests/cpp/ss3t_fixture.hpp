/*
 * Builds small gradient tables, three-tissue responses and option sets for the SS3T tests.
 * single_shell_input puts every b=0 volume before a seeded set of b=1000 directions, and
 * with_bvals takes any b-value list with each vector along z. plausible_responses gives WM, GM and
 * CSF rows for b=0 and one DWI shell. Each helper returns a fresh value for the test to edit.
 */
#pragma once
// A small single-shell acquisition and plausible three-tissue responses for
// the SS3T tests.
#include <cmath>
#include <random>
#include <vector>

#include "inputs/dwi_input.hpp"
#include "multitissue/ss3t.hpp"

namespace orvane::test {

// n_b0 b=0 volumes first, then n_dwi random unit directions at b = 1000.
inline DwiInput single_shell_input(std::size_t n_b0, std::size_t n_dwi, unsigned seed = 7) {
  DwiInput input;
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal;
  for (std::size_t i = 0; i < n_b0; ++i) {
    input.gtab.bvals.push_back(0.0);
    input.gtab.bvecs.push_back({0.0, 0.0, 0.0});
  }
  for (std::size_t i = 0; i < n_dwi; ++i) {
    // Normalising three independent normal draws gives a direction uniform on the sphere, and the
    // fixed seed repeats the same table on every run.
    Vec3 g{normal(rng), normal(rng), normal(rng)};
    const double len = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
    for (double& c : g) c /= len;
    input.gtab.bvals.push_back(1000.0);
    input.gtab.bvecs.push_back(g);
  }
  return input;
}

inline DwiInput with_bvals(std::vector<double> bvals) {
  DwiInput input;
  for (std::size_t i = 0; i < bvals.size(); ++i) input.gtab.bvecs.push_back({0.0, 0.0, 1.0});
  input.gtab.bvals = std::move(bvals);
  return input;
}

inline Ss3tResponses plausible_responses(std::uint64_t wm_lmax = 8) {
  Ss3tResponses r;
  r.wm = {{{1.0, 0.0, 0.0, 0.0, 0.0}, {0.45, -0.2, 0.08, -0.02, 0.005}}, wm_lmax};
  r.gm = {{{1.0}, {0.4}}, 0};
  r.csf = {{{1.0}, {0.05}}, 0};
  return r;
}

inline Ss3tOptions fixed_lmax(std::uint64_t lmax) {
  Ss3tOptions o;
  o.lmax_strategy.choice = LmaxStrategy::Fixed{lmax};
  return o;
}

inline Ss3tOptions candidates(std::vector<std::uint64_t> list) {
  Ss3tOptions o;
  o.lmax_strategy.choice = LmaxStrategy::PathBic{std::move(list)};
  return o;
}

}  // namespace orvane::test
