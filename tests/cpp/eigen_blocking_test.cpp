// Every result that goes through an Eigen product has the same bits whatever
// cache sizes the CPU reports. Eigen sizes its product blocks from the caches
// it reads, once, from the CPU; each child process here stands for a machine
// whose CPU reports one triple (set before the library's first call, as the
// reading would be) and digests every such result, on data large enough
// (600 volumes, 600 sample points) that the blocks differ between triples.
//
// This file holds one test and the parent runs no library code before the
// children are forked: the library fixes the sizes once in a process, so a
// child must start from a process where that has not happened yet.
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <gtest/gtest.h>

#include "dti/tensor_design_check.hpp"
#include "dti/tensor_maps.hpp"
#include "inputs/dwi_input.hpp"
#include "multitissue/mtnormalise.hpp"
#include "multitissue/response_estimation.hpp"
#include "sha256.hpp"
#include "shore/basis.hpp"
#include "solver/fista.hpp"
#include "solver/icls.hpp"
#include "solver/nonneg.hpp"
#include "solver/tikhonov.hpp"
#include "tensor_line_fixture.hpp"
#include "tul/sh_basis_evaluator.hpp"
#include "tul/sphere_quadrature.hpp"

namespace orvane {
namespace {

constexpr std::size_t kVolumes = 600;
constexpr double kGoldenAngle = 2.399963229728653;

struct CacheSizes {
  std::ptrdiff_t l1, l2, l3;
};

// Cache sizes of real processors, and one smaller than any: each gives
// other product blocks for these shapes.
constexpr std::array<CacheSizes, 4> kTriples{{{32 * 1024, 1024 * 1024, 37486592},
                                              {64 * 1024, 2 * 1024 * 1024, 64 * 1024 * 1024},
                                              {16 * 1024, 256 * 1024, 4 * 1024 * 1024},
                                              {48 * 1024, 1280 * 1024, 105 * 1024 * 1024}}};

Vec3 fibonacci(std::size_t j, std::size_t n) {
  const double z = 1.0 - (2.0 * static_cast<double>(j) + 1.0) / static_cast<double>(n);
  const double r = std::sqrt(1.0 - z * z);
  const double a = kGoldenAngle * static_cast<double>(j);
  return {r * std::cos(a), r * std::sin(a), z};
}

// Four b=0 volumes, then kVolumes directions on one shell.
GradientTable one_shell(double b) {
  GradientTable gtab;
  for (int i = 0; i < 4; ++i) {
    gtab.bvals.push_back(0.0);
    gtab.bvecs.push_back({0.0, 0.0, 0.0});
  }
  for (std::size_t j = 0; j < kVolumes; ++j) {
    gtab.bvals.push_back(b);
    gtab.bvecs.push_back(fibonacci(j, kVolumes));
  }
  return gtab;
}

template <class T>
std::string digest(std::span<T> values) {
  return test::sha256_hex(std::string_view(reinterpret_cast<const char*>(values.data()), values.size_bytes()));
}

std::string digest(const Eigen::MatrixXd& m) { return digest(std::span<const double>(m.data(), m.size())); }

std::string digest(const SolverVoxelFit& fit) {
  std::vector<double> values = fit.coefficients;
  values.push_back(fit.residual_l2);
  values.push_back(static_cast<double>(fit.iterations));
  return digest(std::span<const double>(values));
}

// A random design of kVolumes rows and `columns` columns, and a signal.
Eigen::MatrixXd random_design(Eigen::Index columns) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Eigen::MatrixXd h(static_cast<Eigen::Index>(kVolumes), columns);
  for (Eigen::Index j = 0; j < h.cols(); ++j) {
    for (Eigen::Index i = 0; i < h.rows(); ++i) h(i, j) = u(rng) + (i % (j + 2) == 0 ? 0.5 : 0.0);
  }
  return h;
}

std::vector<double> random_signal() {
  std::mt19937 rng(13);
  std::uniform_real_distribution<double> u(0.1, 1.0);
  std::vector<double> y(kVolumes);
  for (double& v : y) v = u(rng);
  return y;
}

void add_solver_results(std::map<std::string, std::string>& out) {
  const Eigen::Index n = 50;
  const Eigen::MatrixXd h = random_design(n);
  const std::vector<double> y = random_signal();
  ShorePenaltyWeights weights;
  for (Eigen::Index i = 0; i < n; ++i) {
    weights.radial.push_back(0.01 * static_cast<double>(i % 7));
    weights.angular.push_back(0.02 * static_cast<double>(i % 5));
  }
  CoreResult<Tikhonov> tikhonov = tikhonov_new(h, weights, 1e-3, 1e-3);
  ASSERT_TRUE(tikhonov);
  out["tikhonov factor"] = digest(tikhonov->factor);
  out["tikhonov solve"] = digest(tikhonov_solve_with_residual(*tikhonov, h, y));

  auto constraints = std::make_shared<const Eigen::MatrixXd>(Eigen::MatrixXd::Identity(n, n));
  CoreResult<Icls> icls = icls_from_design(h, constraints, IclsConfig{});
  ASSERT_TRUE(icls);
  IclsWorkspace workspace(static_cast<std::size_t>(n), static_cast<std::size_t>(n));
  out["icls solve"] = digest(icls_solve_with_residual(*icls, y, workspace));

  // The SHORE ODF's constraint rows: 321 directions by the basis.
  out["shore odf constraints"] = digest(shore_odf_constraint_matrix(shore_basis_new(8, 700.0), 8));

  Fista fista = fista_new(h, 1e-3, 200, 1e-8, false);
  out["fista lipschitz"] = digest(std::span<const double>(&fista.lipschitz, 1));
  out["fista solve"] = digest(fista_solve(fista, h, y));
}

void add_sh_results(std::map<std::string, std::string>& out) {
  // An oblique rotation: its matrix is the fit's own.
  const double c = std::cos(0.3), s = std::sin(0.3), c2 = std::cos(0.7), s2 = std::sin(0.7);
  const tul::Rotation3 r{c, -s * c2, s * s2, s, c * c2, -c * s2, 0.0, s2, c2};
  for (const std::uint64_t lmax : {8u, 16u}) {
    auto m = tul::sh_reorientation_matrix(lmax, "tournier07", "descoteaux07", false, r);
    ASSERT_TRUE(m) << lmax;
    out["sh reorientation lmax " + std::to_string(lmax)] = digest(std::span<const double>(*m));
  }
  std::vector<tul::Direction> directions(1000);
  for (std::size_t j = 0; j < directions.size(); ++j) {
    const Vec3 v = fibonacci(j, directions.size());
    directions[j] = {static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])};
  }
  auto basis = tul::compute_b_matrix(directions, 12, "tournier07", false);
  ASSERT_TRUE(basis);
  auto weights = tul::sphere_quadrature_weights_f64(directions.size(), static_cast<std::size_t>(basis->cols()),
                                                    std::span<const float>(basis->data(), basis->size()));
  ASSERT_TRUE(weights);
  out["sphere quadrature"] = digest(std::span<const double>(*weights));
}

// Voxels of a tensor signal with a little structured noise and a few spikes.
void add_tensor_results(std::map<std::string, std::string>& out) {
  const GradientTable gtab = one_shell(1000.0);
  out["tensor design ratio"] = [&] {
    const double ratio = tensor_design_ratio(gtab.bvals, gtab.bvecs);
    return digest(std::span<const double>(&ratio, 1));
  }();
  constexpr std::size_t kVoxels = 4;
  NdArray<float, 4> data({1, 1, kVoxels, gtab.size()});
  NdArray<bool, 3> mask({1, 1, kVoxels});
  const std::array<std::array<double, 3>, kVoxels> diagonals{
      {{1.7e-3, 0.3e-3, 0.3e-3}, {0.8e-3, 0.75e-3, 0.7e-3}, {0.4e-3, 1.5e-3, 0.5e-3}, {3e-3, 3e-3, 3e-3}}};
  for (std::size_t v = 0; v < kVoxels; ++v) {
    mask(0, 0, v) = true;
    for (std::size_t i = 0; i < gtab.size(); ++i) {
      const Vec3& g = gtab.bvecs[i];
      const double q = diagonals[v][0] * g[0] * g[0] + diagonals[v][1] * g[1] * g[1] + diagonals[v][2] * g[2] * g[2] +
                       0.2e-3 * g[0] * g[1];
      const double noise = 1.0 + 0.02 * std::sin(static_cast<double>(7 * i + v));
      const double spike = i % 97 == 5 ? 3.0 : 1.0;
      data(0, 0, v, i) = static_cast<float>(1000.0 * std::exp(-gtab.bvals[i] * q) * noise * spike);
    }
  }
  const DwiInput dwi = assemble_dwi_input(std::move(data), std::move(mask), gtab);
  CoreResult<TensorMaps> maps = fit_restore_volume(dwi, RestoreOptions{}, true);
  ASSERT_TRUE(maps);
  out["restore tensor"] = digest(maps->tensor.flat());
  out["restore s0"] = digest(maps->s0.flat());
  out["restore outliers"] = digest(maps->outlier_fraction.flat());
}

// Single-fibre WM, GM and CSF voxels, the legacy selection: the WM
// response's fit solves normal equations over the shell's 600 volumes.
void add_response_results(std::map<std::string, std::string>& out) {
  const GradientTable gtab = one_shell(3000.0);
  struct Voxel {
    double fa, md;
    std::array<double, 3> diagonal;
    double b0;
  };
  const std::array<Voxel, 3> voxels{{{0.8, 0.77e-3, {1.7e-3, 0.3e-3, 0.3e-3}, 1000.0},
                                     {0.1, 0.8e-3, {0.85e-3, 0.8e-3, 0.75e-3}, 1100.0},
                                     {0.05, 3.0e-3, {3.0e-3, 3.0e-3, 3.0e-3}, 3000.0}}};
  const std::size_t n = voxels.size();
  NdArray<float, 4> data({1, 1, n, gtab.size()});
  NdArray<bool, 3> mask({1, 1, n});
  TensorMaps maps = test::line_tensor_maps(n);
  for (std::size_t v = 0; v < n; ++v) {
    const Voxel& voxel = voxels[v];
    mask(0, 0, v) = true;
    test::set_line_voxel(maps, v, 1.0, voxel.fa, voxel.md, voxel.diagonal, 1.0f);
    for (std::size_t i = 0; i < gtab.size(); ++i) {
      const double x = gtab.bvecs[i][0];
      const double q = voxel.diagonal[0] * x * x + voxel.diagonal[1] * (1.0 - x * x);
      data(0, 0, v, i) = static_cast<float>(voxel.b0 * std::exp(-gtab.bvals[i] * q) *
                                            (1.0 + 0.01 * std::cos(static_cast<double>(3 * i))));
    }
  }
  const DwiInput dwi = assemble_dwi_input(std::move(data), std::move(mask), gtab);
  ResponseEstimationOptions options;
  options.legacy_selection = true;
  options.md_csf_pct = 30.0;
  CoreResult<ResponseEstimate> estimate = estimate_multitissue_responses(dwi, maps, options);
  ASSERT_TRUE(estimate) << estimate.error().display();
  std::vector<double> wm;
  for (const std::vector<double>& row : estimate->wm.coeffs) wm.insert(wm.end(), row.begin(), row.end());
  ASSERT_GT(wm.size(), 2u);
  out["wm response"] = digest(std::span<const double>(wm));
}

// A bias field of degree 6 (84 terms, so the blocked factorisation) over a
// 16 x 16 x 16 grid of smoothly varying tissue values.
void add_mtnormalise_results(std::map<std::string, std::string>& out) {
  constexpr std::size_t kSide = 16;
  NdArray<float, 4> wm({kSide, kSide, kSide, 1});
  NdArray<float, 3> gm({kSide, kSide, kSide});
  NdArray<float, 3> csf({kSide, kSide, kSide});
  NdArray<bool, 3> mask({kSide, kSide, kSide});
  for (std::size_t x = 0; x < kSide; ++x) {
    for (std::size_t y = 0; y < kSide; ++y) {
      for (std::size_t z = 0; z < kSide; ++z) {
        const double bias = 1.0 + 0.2 * std::sin(0.3 * static_cast<double>(x)) * std::cos(0.2 * static_cast<double>(y)) +
                            0.01 * static_cast<double>(z);
        // Tissue fractions that vary independently, summing to one.
        const double xd = static_cast<double>(x), yd = static_cast<double>(y), zd = static_cast<double>(z);
        const double f_wm = 0.5 + 0.4 * std::sin(0.7 * xd + 0.3 * zd);
        const double f_gm = (1.0 - f_wm) * 0.5 * (1.0 + 0.8 * std::cos(0.9 * yd + 0.4 * xd));
        const double f_csf = 1.0 - f_wm - f_gm;
        mask(x, y, z) = true;
        wm(x, y, z, 0) = static_cast<float>(0.28 * bias * f_wm);
        gm(x, y, z) = static_cast<float>(0.28 * bias * f_gm);
        csf(x, y, z) = static_cast<float>(0.28 * bias * f_csf);
      }
    }
  }
  MtNormaliseOptions options;
  options.poly_order = 6;
  options.niter = 3;
  CoreResult<MtNormaliseDiagnostics> result = mtnormalise_core(wm, gm, csf, mask, options);
  ASSERT_TRUE(result) << result.error().display();
  out["mtnormalise field"] = digest(std::span<const double>(result->poly_coefs));
  out["mtnormalise wm"] = digest(wm.flat());
}

// Every digest, "name=hex" a line, as a process whose CPU reports `sizes`
// computes them.
std::string results_under(const CacheSizes& sizes) {
  Eigen::setCpuCacheSizes(sizes.l1, sizes.l2, sizes.l3);
  std::map<std::string, std::string> out;
  add_solver_results(out);
  add_sh_results(out);
  add_tensor_results(out);
  add_response_results(out);
  add_mtnormalise_results(out);
  std::string text;
  for (const auto& [name, hex] : out) text += name + "=" + hex + "\n";
  return text;
}

// results_under(sizes), computed in a child process.
std::string results_in_child(const CacheSizes& sizes) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const std::string text = results_under(sizes);
    const bool failed = ::testing::Test::HasFailure();
    std::size_t written = 0;
    while (written < text.size()) {
      const ssize_t w = write(fds[1], text.data() + written, text.size() - written);
      if (w <= 0) break;
      written += static_cast<std::size_t>(w);
    }
    close(fds[1]);
    _exit(failed ? 1 : 0);
  }
  close(fds[1]);
  std::string text;
  char buffer[4096];
  ssize_t r = 0;
  while ((r = read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(r));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed:\n" + text;
  return text;
}

std::map<std::string, std::string> parse(const std::string& text) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

TEST(EigenBlocking, EveryProductResultKeepsItsBitsWhateverCacheSizesTheCpuReports) {
  const std::map<std::string, std::string> first = parse(results_in_child(kTriples[0]));
  ASSERT_EQ(first.size(), 16u) << "a child failed to compute every result";
  for (std::size_t t = 1; t < kTriples.size(); ++t) {
    const std::map<std::string, std::string> other = parse(results_in_child(kTriples[t]));
    ASSERT_EQ(other.size(), first.size()) << "triple " << t;
    for (const auto& [name, hex] : first) {
      EXPECT_EQ(other.at(name), hex) << name << " under L1 " << kTriples[t].l1 << ", L2 " << kTriples[t].l2
                                     << ", L3 " << kTriples[t].l3 << " against L1 " << kTriples[0].l1;
    }
  }
}

}  // namespace
}  // namespace orvane
