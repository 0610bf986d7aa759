// The SS3T model: option, response and shell checks with their messages,
// lmax clamping, b=0 weighting, constraint rows, and the voxel fit's lmax
// choice in the cases whose answer is known without the fit.
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "multitissue/forward.hpp"
#include "multitissue/ss3t.hpp"
#include "multitissue/ss3t_volume.hpp"
#include "ss3t_fixture.hpp"
#include "tul/formats/dsistudio_odf8.hpp"
#include "tul/mrtrix_sh.hpp"

namespace orvane {
namespace {

using test::candidates;
using test::fixed_lmax;
using test::plausible_responses;
using test::single_shell_input;
using test::with_bvals;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Reduces a plan build to one string, the error's display text or "(built)" on success, so
// refusals and acceptances are both checked by comparing exact text.
std::string plan_error(const DwiInput& input, const Ss3tResponses& responses, const Ss3tOptions& options) {
  auto plan = build_ss3t_plan(input, responses, options);
  return plan ? std::string("(built)") : plan.error().display();
}

// One refusal to check. The input is a function so each case can build its own gradient table, and
// name labels a failing expectation.
struct RefusalCase {
  const char* name;
  std::function<DwiInput()> input;
  Ss3tResponses responses;
  Ss3tOptions options;
  std::string message;
};

// Starts from an accepted fixed lmax 8 so that niter is the only thing wrong.
Ss3tOptions with_niter(std::uint32_t niter) {
  Ss3tOptions o = fixed_lmax(8);
  o.niter = niter;
  return o;
}

Ss3tOptions with_bzero(double pct) {
  Ss3tOptions o = fixed_lmax(8);
  o.bzero_pct = pct;
  return o;
}

// Only the declared lmax changes and each row keeps its single coefficient, yet the refusals below
// report lmax/2 + 1 columns: lmax 2 gives 2 columns, lmax 4 gives 3.
Ss3tResponses with_gm_lmax(Ss3tResponses r, std::uint64_t gm, std::uint64_t csf) {
  r.gm.lmax = gm;
  r.csf.lmax = csf;
  return r;
}

// Replaces the WM b=0 row, which must be isotropic: every entry past index 0 has to be exactly 0,
// and a NaN there is refused too.
Ss3tResponses with_wm_b0(std::vector<double> row) {
  Ss3tResponses r = plausible_responses();
  r.wm.coeffs[0] = std::move(row);
  return r;
}

// Tissue 0 is WM, 1 GM and 2 CSF. Copying the last row gives that tissue three rows where exactly
// two are required.
Ss3tResponses with_third_row(int tissue) {
  Ss3tResponses r = plausible_responses();
  ResponseFunction* t[] = {&r.wm, &r.gm, &r.csf};
  t[tissue]->coeffs.push_back(t[tissue]->coeffs.back());
  return r;
}

// Clears one row of one tissue, leaving its row count at two.
Ss3tResponses with_empty_row(int tissue, std::size_t row) {
  Ss3tResponses r = plausible_responses();
  ResponseFunction* t[] = {&r.wm, &r.gm, &r.csf};
  t[tissue]->coeffs[row].clear();
  return r;
}

// Where a case breaks two rules, the expected text is the earlier check's: niter before the
// responses, GM before the shells and before CSF, and the row counts of all tissues before an
// empty row. In "first odd candidate" the WM response declares lmax 7, so candidate 8 clamps to 7
// and is reported before 9.
TEST(Ss3tModel, RefusalsCarryTheirMessagesInCheckOrder) {
  const auto good = [] { return single_shell_input(6, 60); };
  const auto rows = [](const char* tissue) {
    return std::string("ss3t: the ") + tissue +
           " response must have exactly 2 shells (b=0 and a single DWI shell), got 3";
  };
  // The list of mean b-values found is appended to this text, so the shell cases differ only in
  // that list.
  const std::string shells = "ss3t: need exactly one b=0 shell and one DWI shell, got shells with mean b-values ";
  // Declares lmax 7, so any request of 8 or more clamps to an odd value.
  Ss3tResponses odd_wm = plausible_responses(7);
  const std::vector<RefusalCase> cases = {
      {"niter 1 before the responses", good, with_gm_lmax(plausible_responses(), 2, 2), with_niter(1),
       "ss3t: niter must be ≥ 2, got 1"},
      {"niter 0", good, plausible_responses(), with_niter(0), "ss3t: niter must be ≥ 2, got 0"},
      {"bzero_pct 0", good, plausible_responses(), with_bzero(0.0), "ss3t: bzero_pct must be > 0, got 0"},
      {"bzero_pct negative", good, plausible_responses(), with_bzero(-0.5), "ss3t: bzero_pct must be > 0, got -0.5"},
      {"bzero_pct NaN", good, plausible_responses(), with_bzero(kNaN), "ss3t: bzero_pct must be > 0, got NaN"},
      {"GM not isotropic, before the shells", [] { return with_bvals({1000, 2000}); }, with_gm_lmax(plausible_responses(), 2, 0),
       fixed_lmax(8),
       "response file gm response: expected isotropic tissue (lmax=0, 1 column per row), got 2 columns"},
      {"GM reported before CSF", good, with_gm_lmax(plausible_responses(), 4, 2), fixed_lmax(8),
       "response file gm response: expected isotropic tissue (lmax=0, 1 column per row), got 3 columns"},
      {"CSF not isotropic", good, with_gm_lmax(plausible_responses(), 0, 2), fixed_lmax(8),
       "response file csf response: expected isotropic tissue (lmax=0, 1 column per row), got 2 columns"},
      {"WM b=0 row anisotropic", good, with_wm_b0({1.0, 0.0, 1e-9}), fixed_lmax(8),
       "response file wm response: anisotropic WM response on the b=0 row (coefficient 1e-09 at index 2 "
       "should be 0)"},
      {"WM b=0 row NaN", good, with_wm_b0({1.0, kNaN, 1.0}), fixed_lmax(8),
       "response file wm response: anisotropic WM response on the b=0 row (coefficient NaN at index 1 should be 0)"},
      {"three shells", [] { return with_bvals({0, 0, 1000, 1000, 2000}); }, plausible_responses(), fixed_lmax(8),
       shells + "[0.0, 1000.0, 2000.0]"},
      {"no b=0 shell", [] { return with_bvals({1000, 1010, 990}); }, plausible_responses(), fixed_lmax(8), shells + "[1000.0]"},
      {"no volume", [] { return with_bvals({}); }, plausible_responses(), fixed_lmax(8), shells + "[]"},
      {"WM with three rows", good, with_third_row(0), fixed_lmax(8), rows("wm")},
      {"GM with three rows", good, with_third_row(1), fixed_lmax(8), rows("gm")},
      {"CSF with three rows", good, with_third_row(2), fixed_lmax(8), rows("csf")},
      {"WM without coefficients", good, with_empty_row(0, 0), fixed_lmax(8),
       "ss3t: wm response row 0 has no coefficients (each shell needs at least its l=0 one)"},
      {"GM DWI row without coefficients", good, with_empty_row(1, 1), fixed_lmax(8),
       "ss3t: gm response row 1 has no coefficients (each shell needs at least its l=0 one)"},
      {"CSF without coefficients", good, with_empty_row(2, 0), fixed_lmax(8),
       "ss3t: csf response row 0 has no coefficients (each shell needs at least its l=0 one)"},
      {"row count before the empty row", good, [] { auto r = with_third_row(1); r.wm.coeffs[0].clear(); return r; }(),
       fixed_lmax(8), rows("gm")},
      {"odd clamped lmax", good, odd_wm, fixed_lmax(8), "ss3t: lmax_wm must be even, got 7"},
      {"odd requested lmax", good, plausible_responses(), fixed_lmax(5), "ss3t: lmax_wm must be even, got 5"},
      {"first odd candidate", good, odd_wm, candidates({4, 6, 8, 9}), "ss3t: lmax_wm must be even, got 7"},
      {"no candidate", good, plausible_responses(), candidates({}),
       "ss3t: lmax_wm strategy must have at least one candidate"},
  };
  for (const RefusalCase& c : cases) {
    EXPECT_EQ(plan_error(c.input(), c.responses, c.options), c.message) << c.name;
  }
}

// power_of_two_scale(m, t) returns the power of two s that brings m into [t, 2t): 10708 / 4096 ≈
// 2.61 lies in [2, 4), so 4096, and 3e-5 · 2^17 ≈ 3.93, so 2^-17. The lower end belongs to the
// octave, so 2048 against 1024 gives 2, and the double just below 1024 gives 0.5.
TEST(Ss3tModel, ScalesArePowersOfTwoIntoTheirOctave) {
  EXPECT_EQ(power_of_two_scale(1414.0, 1024.0), 1.0);
  EXPECT_EQ(power_of_two_scale(1024.0, 1024.0), 1.0);
  EXPECT_EQ(power_of_two_scale(std::nextafter(2048.0, 0.0), 1024.0), 1.0);
  EXPECT_EQ(power_of_two_scale(2048.0, 1024.0), 2.0);
  EXPECT_EQ(power_of_two_scale(std::nextafter(1024.0, 0.0), 1024.0), 0.5);
  EXPECT_EQ(power_of_two_scale(3.5, 2.0), 1.0);
  EXPECT_EQ(power_of_two_scale(1.0, 2.0), 0.5);
  EXPECT_EQ(power_of_two_scale(10708.0, 2.0), 4096.0);
  EXPECT_EQ(power_of_two_scale(3e-5, 2.0), std::ldexp(1.0, -17));
  // Nothing to measure: used as given.
  for (double m : {0.0, -3.0, kNaN, std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(power_of_two_scale(m, 1024.0), 1.0) << m;
  }
  // The exponent stops at ±1000: the largest double would need about 2^1023 and the smallest
  // subnormal far less than 2^-1000, yet they get 2^1000 and 2^-1000.
  EXPECT_EQ(power_of_two_scale(std::numeric_limits<double>::max(), 1.0), std::ldexp(1.0, 1000));
  EXPECT_EQ(power_of_two_scale(std::numeric_limits<double>::denorm_min(), 1.0), std::ldexp(1.0, -1000));

  // The largest finite magnitude over every row of the three responses.
  Ss3tResponses r = plausible_responses();
  // The response octave is [2, 4), so a largest magnitude of 1 needs 0.5.
  EXPECT_EQ(ss3t_response_scale(r), 0.5);
  // After these changes |−9| is the largest finite value, since the NaN is skipped, and 9 / 4 =
  // 2.25 lies in [2, 4), so the scale is 4.
  r.csf.coeffs[1][0] = -9.0;
  r.wm.coeffs[1][2] = kNaN;
  EXPECT_EQ(ss3t_response_scale(r), 4.0);

  // The largest finite magnitude of the one signal.
  const double inf = std::numeric_limits<double>::infinity();
  // The signal octave is [1024, 2048): 3000 / 2 = 1500, and 1e-3 · 2^20 ≈ 1048.6. Infinities and
  // NaN are skipped, and a signal with nothing finite and non-zero keeps 1.
  EXPECT_EQ(ss3t_signal_scale(std::vector<double>{900.0, -3000.0, kNaN, inf, -inf}), 2.0);
  EXPECT_EQ(ss3t_signal_scale(std::vector<double>{1e-3, 0.0}), std::ldexp(1.0, -20));
  EXPECT_EQ(ss3t_signal_scale(std::vector<double>{0.0, -0.0, kNaN}), 1.0);
  EXPECT_EQ(ss3t_signal_scale(std::vector<double>{}), 1.0);
}

TEST(Ss3tModel, ShellMeansInListFormIncludingExponentForms) {
  // Below a negative threshold no volume is b=0.
  DwiInput input = with_bvals({0.00001, 1000.0, 2e16});
  input.gtab.b0_threshold = -1.0;
  // The three means print in shortest form, switching to exponent form for 1e-5 and 2e16 while
  // 1000 keeps its ".0".
  EXPECT_EQ(plan_error(input, plausible_responses(), fixed_lmax(8)),
            "ss3t: need exactly one b=0 shell and one DWI shell, got shells with mean b-values [1e-5, 1000.0, 2e16]");
}

TEST(Ss3tModel, DependentIsotropicColumnsAreRefusedWithoutRidge) {
  Ss3tResponses r = plausible_responses();
  r.csf.coeffs = {{2.0}, {0.8}};  // twice the GM rows
  Ss3tOptions options = fixed_lmax(8);
  // With epsilon 0 there is no ridge, and the proportional GM and CSF columns make their normal
  // equations singular. The build stops with a message naming both responses and the settings
  // involved.
  options.icls.epsilon = 0.0;
  EXPECT_EQ(plan_error(single_shell_input(6, 60), r, options),
            "ss3t: the gm response [1, 0.4] and the csf response [2, 0.8] (l=0 values at b=0 and b=1000) with "
            "bzero_pct 10 and icls_epsilon 0 do not determine the GM and CSF amplitudes: the normal equations are "
            "singular; the two tissues differ only in their ratio of b=0 to DWI values, so give responses that are "
            "not proportional and a bzero_pct that leaves both shells a weight, or raise icls_epsilon");
  // A ridge as small as 1e-10 is enough for the same responses to build.
  options.icls.epsilon = 1e-10;
  EXPECT_EQ(plan_error(single_shell_input(6, 60), r, options), "(built)");
}

TEST(Ss3tModel, SoundResponsesNeedNoRidge) {
  Ss3tOptions options = fixed_lmax(8);
  options.icls.epsilon = 0.0;
  // GM and CSF that are not proportional, and a WM response with a value at every even degree,
  // leave the normal equations regular even with epsilon 0.
  EXPECT_EQ(plan_error(single_shell_input(6, 60), plausible_responses(), options), "(built)");
}

// Past 1e6 a larger b=0 share adds only rounding: refused by the core as by
// the option table, before any matrix is formed (1e308 once overflowed the
// normal equations, 1e20 gave maps far from the limit).
TEST(Ss3tModel, AB0ShareBeyondItsRangeIsRefused) {
  const DwiInput input = single_shell_input(6, 60);
  // Everything above 1e6 is refused, from the next double up to infinity. The bound and the value
  // print in the form 1e+06.
  for (const auto& [bzero_pct, shown] : {std::pair{std::nextafter(1e6, 2e6), "1e+06"}, std::pair{1e20, "1e+20"},
                                         std::pair{1e308, "1e+308"},
                                         std::pair{std::numeric_limits<double>::infinity(), "inf"}}) {
    EXPECT_EQ(plan_error(input, plausible_responses(), with_bzero(bzero_pct)),
              std::string("bzero_pct must lie in (0, 1e+06], got ") + shown);
  }
  // The bound itself is inside the range.
  EXPECT_TRUE(build_ss3t_plan(input, plausible_responses(), with_bzero(1e6)));
}

TEST(Ss3tModel, AWmResponseWithoutAHighDegreeNamesTheWmInputs) {
  // Declared lmax 8 with rows up to l = 4: the WM columns of degrees 6 and
  // 8 are 0.
  Ss3tResponses r = plausible_responses();
  // Keeping three coefficients per row leaves only l = 0, 2 and 4. The message counts (8+1)(8+2)/2
  // = 45 WM coefficients and the 60 DWI directions.
  for (std::vector<double>& row : r.wm.coeffs) row.resize(3);
  Ss3tOptions options = fixed_lmax(8);
  options.icls.epsilon = 0.0;
  EXPECT_EQ(plan_error(single_shell_input(6, 60), r, options),
            "ss3t: the 60 DWI directions, the wm response (lmax 8), the gm response [1, 0.4], bzero_pct 10 and "
            "icls_epsilon 0 do not determine the GM amplitude and the 45 WM coefficients of lmax 8: the normal "
            "equations are singular; the wm response needs a value other than 0 at every even degree up to 8, the "
            "directions must determine SH of that degree, and the gm values must not be proportional to the wm l=0 "
            "values; or raise icls_epsilon, or lower the lmax");
}

TEST(Ss3tModel, WmLmaxIsClampedToTheResponse) {
  const DwiInput input = single_shell_input(6, 60);
  // The response declares lmax 6, so a request of 8 is fitted at 6. That gives (6+1)(6+2)/2 = 28
  // coefficients and a warning naming both values.
  auto clamped = build_ss3t_plan(input, plausible_responses(6), fixed_lmax(8));
  ASSERT_TRUE(clamped);
  EXPECT_EQ(clamped->models[0].lmax, 6u);
  EXPECT_EQ(clamped->models[0].n_wm_coefficients, 28u);
  EXPECT_EQ(lmax_clamp_warnings(clamped->models, 6),
            std::vector<std::string>{"WM response file declares lmax=6, requested lmax_wm=8 — clamping to 6."});

  // A request under the declared lmax is kept as is and gives no warning.
  auto lower = build_ss3t_plan(input, plausible_responses(6), fixed_lmax(4));
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->models[0].lmax, 4u);
  EXPECT_TRUE(lmax_clamp_warnings(lower->models, 6).empty());

  // Evenness is checked on the lmax actually used: the request 6 lies below the odd declared 7, so
  // 6 is fitted without refusal.
  auto odd_but_lower = build_ss3t_plan(input, plausible_responses(7), fixed_lmax(6));
  ASSERT_TRUE(odd_but_lower);
  EXPECT_EQ(odd_but_lower->models[0].lmax, 6u);

  // Each candidate is clamped on its own, so 10 becomes a second model at 8 while requested_lmaxes
  // keeps 10. widest_wm_coefficients is that of lmax 8, n_volumes is 6 + 60, and only 10 warns.
  auto path = build_ss3t_plan(input, plausible_responses(8), candidates({4, 6, 8, 10}));
  ASSERT_TRUE(path);
  std::vector<std::uint64_t> fitted;
  for (const Ss3tModel& m : path->models) fitted.push_back(m.lmax);
  EXPECT_EQ(fitted, (std::vector<std::uint64_t>{4, 6, 8, 8}));
  EXPECT_EQ(path->requested_lmaxes, (std::vector<std::uint64_t>{4, 6, 8, 10}));
  EXPECT_EQ(path->widest_wm_coefficients, 45u);
  EXPECT_EQ(path->n_volumes, 66u);
  EXPECT_EQ(lmax_clamp_warnings(path->models, 8),
            std::vector<std::string>{"WM response file declares lmax=8, requested lmax_wm=10 — clamping to 8."});
}

TEST(Ss3tModel, B0WeightAndRowWeights) {
  // With the default bzero_pct of 10, one b=0 volume and 30 DWI volumes, the weight is √(10·30 /
  // (1·100)) = √3, and it goes on the b=0 row only. Six and sixty give √1 = 1.
  auto three = build_ss3t_model(single_shell_input(1, 30), plausible_responses(), 8, fixed_lmax(8));
  ASSERT_TRUE(three);
  EXPECT_EQ(three->b0_weight, 1.7320508075688772);
  EXPECT_EQ(three->row_weights[0], 1.7320508075688772);
  for (std::size_t v = 1; v < 31; ++v) EXPECT_EQ(three->row_weights[v], 1.0);

  auto unit = build_ss3t_model(single_shell_input(6, 60), plausible_responses(), 8, fixed_lmax(8));
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->b0_weight, 1.0);

  // The weight scales the b=0 rows of every design: b=0 volumes interleaved.
  DwiInput mixed = single_shell_input(0, 20);
  // Two b=0 volumes inside the DWI list leave 18 DWI volumes and 2 b=0, so bzero_pct 40 gives
  // √(40·18 / (2·100)) = √3.6 on volumes 3 and 11.
  mixed.gtab.bvals[3] = 0.0;
  mixed.gtab.bvals[11] = 0.0;
  Ss3tOptions options = fixed_lmax(8);
  options.bzero_pct = 40.0;
  auto weighted = build_ss3t_model(mixed, plausible_responses(), 8, options);
  ASSERT_TRUE(weighted);
  const double w = std::sqrt((40.0 * 18.0) / (2.0 * 100.0));
  EXPECT_EQ(weighted->b0_weight, w);
  const Eigen::MatrixXd& h = weighted->gm_csf_solver.design();
  // GM on b=0 is sqrt(4π)·1·Y_00 = 1, so the row holds the weight itself,
  // in the solver's units: the responses (largest magnitude 1) are doubled.
  ASSERT_EQ(weighted->response_scale, 0.5);
  EXPECT_NEAR(h(3, 0), 2.0 * w, 2e-7 * w);
  // CSF's b=0 value is also 1, so its column holds the same 2w on the other b=0 volume. On a DWI
  // row, GM's 0.4 is doubled to 0.8 with weight 1.
  EXPECT_NEAR(h(11, 1), 2.0 * w, 2e-7 * w);
  EXPECT_NEAR(h(4, 0), 0.8, 2e-7);
  EXPECT_EQ(weighted->row_weights[3], w);
  EXPECT_EQ(weighted->row_weights[4], 1.0);
}

TEST(Ss3tModel, ConstraintRowsAreGmThenHemisphereAmplitudes) {
  // For lmax 8 and 45 WM coefficients, row 0 picks out GM alone, followed by one row for each of
  // the first 321 built-in ODF8 vertices. Column 0 is GM and the remaining 45 columns are the WM
  // coefficients, with no CSF column.
  const Eigen::MatrixXd c = wm_constraint_matrix(8, 45);
  ASSERT_EQ(c.rows(), 322);
  ASSERT_EQ(c.cols(), 46);
  EXPECT_EQ(c(0, 0), 1.0);
  for (Eigen::Index j = 1; j < 46; ++j) EXPECT_EQ(c(0, j), 0.0);
  const auto hemisphere = tul::builtin_odf8_vertices().first(321);
  const tul::ShMatrix y = tul::tournier07_basis_matrix(hemisphere, 8);
  for (Eigen::Index i = 0; i < 321; ++i) {
    EXPECT_EQ(c(1 + i, 0), 0.0);
    // Entries must equal the basis matrix exactly once widened to double.
    for (Eigen::Index j = 0; j < 45; ++j) ASSERT_EQ(c(1 + i, 1 + j), static_cast<double>(y(i, j)));
  }
}

TEST(Ss3tForward, AccumulateMatchesTheJointDesign) {
  const DwiInput input = single_shell_input(5, 40, 3);
  const std::vector<Shell> shells = group_shells(input.gtab, 50.0);
  const auto groups = shell_direction_groups(input.gtab.bvecs, shells);
  const Ss3tResponses r = plausible_responses();
  // GM enters at lmax 0 and WM at lmax 6, so the joint design has 1 + 28 columns in that order.
  // The WM model built alone must reproduce columns 1 to 28.
  const TissueSh tissues[] = {{&r.gm, 0}, {&r.wm, 6}};
  const Eigen::MatrixXd h = forward_design_matrix(45, groups, tissues);
  ASSERT_EQ(h.cols(), 1 + 28);
  const MultiTissueForwardModel wm = build_forward_model(45, groups, tissues[1]);
  std::vector<double> c(28);
  for (std::size_t j = 0; j < c.size(); ++j) c[j] = std::cos(0.7 * static_cast<double>(j));
  std::vector<double> out(45, 1.0);
  // Adds −2 times the WM prediction to out, which starts at 1, so each entry must be 1 − 2·(H_wm
  // c) within rounding.
  forward_accumulate(wm, c, -2.0, out);
  for (Eigen::Index v = 0; v < 45; ++v) {
    double p = 0.0;
    for (Eigen::Index j = 0; j < 28; ++j) p += h(v, 1 + j) * c[static_cast<std::size_t>(j)];
    EXPECT_NEAR(out[static_cast<std::size_t>(v)], 1.0 - 2.0 * p, 1e-12) << v;
  }
  // The WM kernel on the b=0 shell is zero beyond degree 0.
  for (Eigen::Index j = 2; j < 29; ++j) EXPECT_EQ(h(0, j), 0.0);
}

TEST(Ss3tForward, KernelSpreadsEachDegreeOverItsOrders) {
  const std::vector<double> row = {2.0, 3.0};
  // Each degree's value is multiplied by √(4π/(2l+1)) and copied to its 2l+1 orders: degree 0 to
  // k[0], degree 2 to k[1..5] and degree 4 to k[6..14]. 12.566… is 4π, and lmax 4 gives 15
  // entries.
  const std::vector<double> k = response_to_sh_kernel(row, 4);
  ASSERT_EQ(k.size(), 15u);
  EXPECT_EQ(k[0], std::sqrt(12.566370614359172) * 2.0);
  for (std::size_t j = 1; j < 6; ++j) EXPECT_EQ(k[j], std::sqrt(12.566370614359172 / 5.0) * 3.0);
  for (std::size_t j = 6; j < 15; ++j) EXPECT_EQ(k[j], 0.0);  // the row stops at degree 2
}

std::vector<double> zero_signal(std::size_t n) { return std::vector<double>(n, 0.0); }

// One workspace per model, in the plan's order; after a voxel fit, w[i].fit holds candidate i.
std::vector<Ss3tWorkspace> workspaces_of(const Ss3tPlan& plan) {
  std::vector<Ss3tWorkspace> w;
  for (const Ss3tModel& m : plan.models) w.push_back(new_ss3t_workspace(m));
  return w;
}

TEST(Ss3tVoxel, ZeroSignalScoresMinusInfinityAndKeepsTheFirstCandidate) {
  // A zero signal leaves every residual 0, and the log of 0 scores each candidate −∞. Equal scores
  // keep the earlier candidate, so the first request, 6, stands. Its coefficients are zero-padded
  // to 45, the widest model.
  auto plan = build_ss3t_plan(single_shell_input(6, 60), plausible_responses(), candidates({6, 4, 8}));
  ASSERT_TRUE(plan);
  auto w = workspaces_of(*plan);
  const Ss3tVoxelFit fit = fit_ss3t_voxel(zero_signal(66), *plan, w);
  EXPECT_EQ(fit.chosen_lmax, 6u);
  EXPECT_EQ(fit.bic, -std::numeric_limits<double>::infinity());
  EXPECT_EQ(fit.residual_l2, 0.0);
  EXPECT_EQ(fit.gm, 0.0);
  EXPECT_EQ(fit.csf, 0.0);
  ASSERT_EQ(fit.wm.size(), 45u);
  for (double c : fit.wm) EXPECT_EQ(c, 0.0);
  EXPECT_TRUE(fit.converged);
}

std::vector<double> wavy_signal(std::size_t n) {
  std::vector<double> y(n);
  for (std::size_t i = 0; i < n; ++i) y[i] = 1.0 + 0.3 * std::sin(1.3 * static_cast<double>(i));
  return y;
}

TEST(Ss3tVoxel, EqualModelsTieAndTheEarlierRequestIsReported) {
  // The response declares lmax 8, so the requests 10 and 8 both fit lmax 8 and give equal
  // residuals, hence equal scores. chosen_lmax reports the request, and 10 comes first.
  auto plan = build_ss3t_plan(single_shell_input(6, 60), plausible_responses(8), candidates({10, 8}));
  ASSERT_TRUE(plan);
  auto w = workspaces_of(*plan);
  const Ss3tVoxelFit fit = fit_ss3t_voxel(wavy_signal(66), *plan, w);
  EXPECT_EQ(fit.chosen_lmax, 10u);
  EXPECT_EQ(w[0].fit.residual_l2, w[1].fit.residual_l2);
  EXPECT_TRUE(std::isfinite(fit.bic));
}

TEST(Ss3tVoxel, NarrowChoiceIsPaddedWithZeros) {
  auto wide = build_ss3t_plan(single_shell_input(6, 60), plausible_responses(), candidates({4, 8}));
  ASSERT_TRUE(wide);
  auto w = workspaces_of(*wide);
  // Isotropic data: lmax 4 fits as well as 8 with fewer coefficients.
  std::vector<double> y(66);
  for (std::size_t i = 0; i < 66; ++i) y[i] = (i < 6 ? 1.0 : 0.42) + 1e-3 * std::sin(static_cast<double>(i));
  const Ss3tVoxelFit fit = fit_ss3t_voxel(y, *wide, w);
  // Lmax 4 wins because the score charges for parameters: 15 WM + GM + CSF = 17 against 47 at lmax
  // 8, for nearly the same residual.
  EXPECT_EQ(fit.chosen_lmax, 4u);
  ASSERT_EQ(fit.wm.size(), 45u);
  // The candidates' fits are in the solver's units, the voxel's in those of
  // the signal and responses as given: the signal (largest 1.0009) was
  // divided by 2⁻¹⁰, the responses (largest 1) by 2⁻¹.
  const double to_given_units = ss3t_signal_scale(y) / wide->response_scale;
  ASSERT_EQ(to_given_units, std::ldexp(1.0, -9));
  // Only the first 15 coefficients come from the lmax 4 candidate, each multiplied exactly by 2^-9
  // = 2^-10 / 2^-1. The remaining 30 are padding.
  for (std::size_t j = 0; j < 15; ++j) EXPECT_EQ(fit.wm[j], w[0].fit.wm[j] * to_given_units);
  for (std::size_t j = 15; j < 45; ++j) EXPECT_EQ(fit.wm[j], 0.0);
  const double n = 66.0;
  const double rss = fit.residual_l2 * fit.residual_l2;
  // The score is k·ln n + n·ln(RSS/n), with k = 17 parameters and n = 66 volumes.
  EXPECT_DOUBLE_EQ(fit.bic, 17.0 * std::log(n) + n * std::log(rss / n));
}

TEST(Ss3tVoxel, ASignalScaledByAPowerOfTwoGivesItsFitScaledBitForBit) {
  // Each signal is brought into the solver's units by a scale of its own,
  // so its magnitude alone decides nothing, from 2⁻⁶⁰ to 2⁶⁰ times it.
  auto plan = build_ss3t_plan(single_shell_input(6, 60), plausible_responses(), candidates({4, 8}));
  ASSERT_TRUE(plan);
  auto w = workspaces_of(*plan);
  // A sharp single-fibre signal, whose solves add constraints.
  std::vector<double> y = wavy_signal(66);
  for (std::size_t i = 6; i < 66; ++i) y[i] = 0.1 + 2.0 * std::pow(std::sin(0.37 * static_cast<double>(i)), 8.0);
  const Ss3tVoxelFit base = fit_ss3t_voxel(y, *plan, w);
  ASSERT_GT(base.iterations, 0u);
  // Multiplying by 2^e only shifts exponents, so every product stays exact within this range and
  // can be compared with EXPECT_EQ rather than a tolerance.
  for (int e : {-60, -21, -1, 7, 33, 60}) {
    const double k = std::ldexp(1.0, e);
    std::vector<double> ky(y);
    for (double& v : ky) v *= k;
    const Ss3tVoxelFit fit = fit_ss3t_voxel(ky, *plan, w);
    EXPECT_EQ(fit.iterations, base.iterations) << e;
    EXPECT_EQ(fit.converged, base.converged) << e;
    EXPECT_EQ(fit.chosen_lmax, base.chosen_lmax) << e;
    ASSERT_EQ(fit.wm.size(), base.wm.size());
    for (std::size_t c = 0; c < fit.wm.size(); ++c) EXPECT_EQ(fit.wm[c], base.wm[c] * k) << e << " wm " << c;
    EXPECT_EQ(fit.gm, base.gm * k) << e;
    EXPECT_EQ(fit.csf, base.csf * k) << e;
    EXPECT_EQ(fit.residual_l2, base.residual_l2 * k) << e;
  }
}

TEST(Ss3tVoxel, IterationsAndConvergenceGatherEverySolve) {
  Ss3tOptions two = candidates({8});
  two.niter = 2;
  Ss3tOptions tight = two;
  tight.icls.max_iter = 0;  // no solve may add a constraint
  auto plan = build_ss3t_plan(single_shell_input(6, 60), plausible_responses(), two);
  auto capped = build_ss3t_plan(single_shell_input(6, 60), plausible_responses(), tight);
  ASSERT_TRUE(plan && capped);
  // A sharp single-fibre signal needs active constraints.
  std::vector<double> y = wavy_signal(66);
  for (std::size_t i = 6; i < 66; ++i) y[i] = 0.1 + 2.0 * std::pow(std::sin(0.37 * static_cast<double>(i)), 8.0);
  auto w = workspaces_of(*plan);
  const Ss3tVoxelFit fit = fit_ss3t_voxel(y, *plan, w);
  EXPECT_GT(fit.iterations, 0u);
  EXPECT_TRUE(fit.converged);
  auto wc = workspaces_of(*capped);
  const Ss3tVoxelFit stopped = fit_ss3t_voxel(y, *capped, wc);
  // Capped at zero iterations, the solves for this signal add no constraint, so the voxel reports
  // 0 iterations and is not converged.
  EXPECT_EQ(stopped.iterations, 0u);
  EXPECT_FALSE(stopped.converged);
}

TEST(Ss3tVoxel, AnInfiniteResidualEverywhereKeepsTheFirstCandidate) {
  auto plan = build_ss3t_plan(single_shell_input(6, 60), plausible_responses(), candidates({4, 8}));
  ASSERT_TRUE(plan);
  auto w = workspaces_of(*plan);
  // A signal near the top of the double range is solved in units of its
  // own: its residual does not overflow.
  std::vector<double> y = wavy_signal(66);
  // The signal scale brings these samples into [1024, 2048) before solving. Only the conversion
  // back to given units lifts the residual above 1e300.
  for (std::size_t i = 0; i < 66; ++i) y[i] *= (i % 2 ? 1e300 : -1e300);
  const Ss3tVoxelFit huge = fit_ss3t_voxel(y, *plan, w);
  EXPECT_GT(huge.residual_l2, 1e300);
  EXPECT_TRUE(std::isfinite(huge.residual_l2));
  // Candidates whose residuals are infinite in the solver's units all score
  // +∞: none is better than another and the first stands, with its score.
  for (Ss3tWorkspace& workspace : w) workspace.fit.residual_l2 = std::numeric_limits<double>::infinity();
  Ss3tVoxelFit fit;
  // choose_ss3t_candidate compares only the filled workspaces, so setting the residuals by hand
  // isolates the choice. A signal scale of 1.0 leaves them infinite, and such a result is not
  // converged.
  choose_ss3t_candidate(*plan, 1.0, w, fit);
  ASSERT_EQ(fit.residual_l2, std::numeric_limits<double>::infinity());
  EXPECT_EQ(fit.bic, std::numeric_limits<double>::infinity());
  EXPECT_FALSE(fit.converged);
  EXPECT_EQ(fit.chosen_lmax, 4u);
  EXPECT_EQ(fit.wm.size(), 45u);
}

// A signal whose solves add constraints and converge.
std::vector<double> sharp_signal() {
  std::vector<double> y = wavy_signal(66);
  for (std::size_t i = 6; i < 66; ++i) y[i] = 0.1 + 2.0 * std::pow(std::sin(0.37 * static_cast<double>(i)), 8.0);
  return y;
}

TEST(Ss3tVoxel, AFitWhoseValuesAreNotFiniteAsFloat32IsNotConverged) {
  auto plan = build_ss3t_plan(single_shell_input(6, 60), plausible_responses(), candidates({4, 8}));
  ASSERT_TRUE(plan);
  auto w = workspaces_of(*plan);
  const std::vector<double> y = sharp_signal();
  const Ss3tVoxelFit base = fit_ss3t_voxel(y, *plan, w);
  ASSERT_TRUE(base.converged);
  ASSERT_GT(base.iterations, 0u);
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::function<void(std::vector<double>&)> change;
  };
  // NaN and infinite samples reach every value of the fit as NaN; the
  // solves find no violated constraint in it and stop at once.
  for (const Case& c : std::initializer_list<Case>{
           {"NaN at b=0", [](std::vector<double>& s) { s[2] = kNaN; }},
           {"+Inf at b=1000", [&](std::vector<double>& s) { s[30] = inf; }},
           {"-Inf at b=1000", [&](std::vector<double>& s) { s[30] = -inf; }},
       }) {
    std::vector<double> bad = y;
    c.change(bad);
    const Ss3tVoxelFit fit = fit_ss3t_voxel(bad, *plan, w);
    EXPECT_TRUE(std::isnan(fit.gm) && std::isnan(fit.csf) && std::isnan(fit.wm[0])) << c.name;
    EXPECT_FALSE(fit.converged) << c.name;
  }
  // Scaled by a power of two the fit is the same fit scaled, solves and
  // all; past float32's range its values no longer read as numbers.
  for (const auto& [e, converged] : {std::pair{100, true}, std::pair{200, false}}) {
    const double k = std::ldexp(1.0, e);
    std::vector<double> ky = y;
    for (double& v : ky) v *= k;
    const Ss3tVoxelFit fit = fit_ss3t_voxel(ky, *plan, w);
    EXPECT_EQ(fit.converged, converged) << e;
    EXPECT_EQ(fit.iterations, base.iterations) << e;
    EXPECT_EQ(fit.gm, base.gm * k) << e;
    EXPECT_EQ(fit.residual_l2, base.residual_l2 * k) << e;
    for (std::size_t c = 0; c < fit.wm.size(); ++c) EXPECT_EQ(fit.wm[c], base.wm[c] * k) << e << " wm " << c;
  }
}

TEST(Ss3tVoxel, ConvergedVouchesForEveryReportedValueAsFloat32) {
  auto plan = build_ss3t_plan(single_shell_input(6, 60), plausible_responses(), candidates({8}));
  ASSERT_TRUE(plan);
  auto w = workspaces_of(*plan);
  const std::vector<double> y = sharp_signal();
  const double signal_scale = ss3t_signal_scale(y);
  // Reported values are the candidate's multiplied by signal_scale / response_scale. The residual
  // is in signal units, so it is multiplied by signal_scale alone, as the residual cases below
  // assume.
  const double to_given_units = signal_scale / plan->response_scale;
  const double largest = std::numeric_limits<float>::max();
  // Below this a double narrows to float32's largest; from it on, to +∞.
  const double overflow = std::ldexp(1.0, 128) - std::ldexp(1.0, 103);
  struct Case {
    const char* name;
    std::function<void(Ss3tCandidateFit&)> change;
    bool converged;
  };
  // Values set in the solver's units so that they read as given in the
  // units of the inputs (powers of two apart, so exactly).
  for (const Case& c : std::initializer_list<Case>{
           {"as fitted", [](Ss3tCandidateFit&) {}, true},
           {"wm at float32's largest", [&](Ss3tCandidateFit& f) { f.wm[7] = -largest / to_given_units; }, true},
           {"wm just short of overflow",
            [&](Ss3tCandidateFit& f) { f.wm[7] = std::nextafter(overflow, 0.0) / to_given_units; }, true},
           {"wm overflows", [&](Ss3tCandidateFit& f) { f.wm[7] = -overflow / to_given_units; }, false},
           {"wm NaN", [](Ss3tCandidateFit& f) { f.wm.back() = kNaN; }, false},
           {"gm +Inf", [](Ss3tCandidateFit& f) { f.gm = std::numeric_limits<double>::infinity(); }, false},
           {"gm overflows", [&](Ss3tCandidateFit& f) { f.gm = overflow / to_given_units; }, false},
           {"csf -Inf", [](Ss3tCandidateFit& f) { f.csf = -std::numeric_limits<double>::infinity(); }, false},
           {"residual NaN", [](Ss3tCandidateFit& f) { f.residual_l2 = kNaN; }, false},
           {"residual overflows", [&](Ss3tCandidateFit& f) { f.residual_l2 = overflow / signal_scale; }, false},
           {"residual at float32's largest", [&](Ss3tCandidateFit& f) { f.residual_l2 = largest / signal_scale; },
            true},
       }) {
    // Each case refits first, so w[0].fit starts from the real result and carries only its one
    // change. With a single candidate, w[0] is the one chosen.
    const Ss3tVoxelFit base = fit_ss3t_voxel(y, *plan, w);
    ASSERT_TRUE(base.converged);
    c.change(w[0].fit);
    Ss3tVoxelFit fit;
    choose_ss3t_candidate(*plan, signal_scale, w, fit);
    EXPECT_EQ(fit.converged, c.converged) << c.name;
    // The flag alone follows; the values are reported as they are.
    EXPECT_EQ(fit.iterations, base.iterations) << c.name;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(fit.gm), std::bit_cast<std::uint64_t>(w[0].fit.gm * to_given_units))
        << c.name;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(fit.wm[7]),
              std::bit_cast<std::uint64_t>(w[0].fit.wm[7] * to_given_units))
        << c.name;
  }
}

TEST(Ss3tVolume, VolumeCountMustMatchThePlan) {
  DwiInput input = single_shell_input(6, 60);
  // The data holds 65 volumes while the gradient table gives 6 + 60 = 66, so the volume fit is
  // refused with a dimension mismatch naming both counts.
  input.data = NdArray<float, 4>({1, 1, 1, 65});
  input.mask = NdArray<bool, 3>({1, 1, 1});
  auto result = fit_ss3t_volume(input, plausible_responses(), fixed_lmax(8), false);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "dimension mismatch: ss3t: DWI has 65 volumes but plan expects 66");
}

}  // namespace
}  // namespace orvane
