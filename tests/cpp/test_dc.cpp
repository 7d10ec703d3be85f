/*
 * Tests for the DC operating-point solvers: the direct MNA solve and its residual check, the gmin
 * and source-stepping homotopies, pseudo-transient continuation, the strategy cascade that chains
 * them, and the outer loop that re-solves until piecewise-linear diode states agree with the
 * answer. Helpers in the anonymous namespaces build small fixed circuits and a refresh that stamps
 * nothing but lets a test watch, or refuse, every state a solver tries. Each test builds its own
 * CircuitBuilder and takes the switch mask from that builder's graph. Error texts are pinned
 * exactly or by prefix, so a change in wording or in argument checks shows up here first.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <Eigen/Sparse>

#include "circuit/builder.hpp"
#include "circuit/pool.hpp"
#include "circuit/topology.hpp"
#include "numerics/cache.hpp"
#include "numerics/cancelled.hpp"
#include "numerics/dc.hpp"
#include "numerics/refresh.hpp"
#include "numerics/stamps.hpp"
#include "solvers/history.hpp"
#include "test_util.hpp"

using test_util::message_of;
using builder::CircuitBuilder;
using topology::SwitchStateMask;

namespace {

using RefreshBody = std::function<void(const Eigen::VectorXd& x)>;

// A refresh that stamps nothing but lets a test observe (or refuse) every state it is asked about.
pwl::NonlinearRefreshFn observing_refresh(RefreshBody body) {
    // The lambda holds its own copy of body, so the refresh stays valid after the caller's
    // argument is gone. Zeroing J and F adds nothing to the assembled system, so each state the
    // solver reaches is the linear answer of that rung. An exception thrown by body leaves the
    // lambda unchanged, which is how tests make a chosen rung or state fail.
    return [body](const Eigen::VectorXd& x, Eigen::SparseMatrix<double>& J, Eigen::VectorXd& F,
                  const topology::Graph&, const pwl::DevicePool&) {
        J.setZero();
        F.setZero();
        body(x);
        return 0.0;
    };
}

// The mask has one position per switch in the graph and is built with no bits set; the error texts
// below print it as 0b0.
SwitchStateMask mask_of(const CircuitBuilder& b) { return SwitchStateMask(b.graph().num_switches()); }

::testing::AssertionResult StartsWith(const std::string& text, const std::string& prefix) {
    // compare(0, prefix.size(), prefix) takes at most what the text holds, so a text shorter than
    // the prefix compares unequal and fails instead of reading past its end.
    if (text.compare(0, prefix.size(), prefix) == 0) return ::testing::AssertionSuccess();
    // The failure message prints both strings so a mismatched error text can be read straight from
    // the test log.
    return ::testing::AssertionFailure() << "\n  text: " << text << "\n  does not start with: " << prefix;
}

::testing::AssertionResult Contains(const std::string& text, const std::string& part) {
    // Used where only part of a long multi-line message matters, or where a part must be absent,
    // as with "nan" in the pseudo-transient test.
    if (text.find(part) != std::string::npos) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "\n  text: " << text << "\n  does not contain: " << part;
}

// 10 V across 1 kΩ over 3 kΩ: mid = 7.5 V.
void build_divider(CircuitBuilder& b) {
    // 10 V over 4 kΩ drives 2.5 mA, and 2.5 mA through the 3 kΩ leg gives 7.5 V at mid.
    b.add_voltage_source("V1", "in", "gnd", 10.0);
    b.add_resistor("R1", "in", "mid", 1000.0);
    b.add_resistor("R2", "mid", "gnd", 3000.0);
}

// 1 V source on one node loaded by 1 kΩ: node 0 is the source amplitude itself.
void build_unit_source(CircuitBuilder& b) {
    // Because node 0 holds the source value, the source-stepping tests read x[0] directly as the
    // fraction of nominal amplitude a rung was solved at: scale 0.25 shows up as 0.25 V.
    b.add_voltage_source("V1", "in", "gnd", 1.0);
    b.add_resistor("R1", "in", "gnd", 1000.0);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Direct solves and the residual check

TEST(DcDirect, DividerSolvesToRoundingLevelResidual) {
    CircuitBuilder b;
    build_divider(b);
    const auto m = mask_of(b);
    // The last argument is the conductance floor; 0.0 leaves the divider unregularised, so mid
    // must match 7.5 V to 1e-12.
    const Eigen::VectorXd x = pwl::compute_dc_op(b.graph(), b.pool(), m, 0.0, 0.0);
    const auto mid = b.get_or_create_node("mid");
    EXPECT_NEAR(x[mid], 7.5, 1e-12);
    EXPECT_NEAR(x[b.get_or_create_node("in")], 10.0, 1e-12);

    // An empty refresh measures the linear equations alone. worst is either -1 or a row index, so
    // the second check only rules out values below -1.
    const pwl::DCResidual r = pwl::dc_residual(b.graph(), b.pool(), m, {}, x, 0.0);
    EXPECT_LE(r.residual, 1e-13);
    EXPECT_GE(r.worst, -1);

    // Without a refresh the Newton entry is the linear solve, and x0 plays no part in a linear rung.
    EXPECT_EQ(pwl::compute_dc_op_newton(b.graph(), b.pool(), m, {}, 0.0, 50, 1e-9, 1e-9, false, false, 0.0), x);
    // The argument after x0 is left at 0.0; then come gmin 0.0 and source scale 1.0, the same
    // order the error text further down prints them in. Starting from zeros and from 42 everywhere
    // must give bit-identical answers.
    const Eigen::VectorXd a = pwl::dc_solve_at(b.graph(), b.pool(), m, {}, Eigen::VectorXd::Zero(x.size()), 0.0, 0.0,
                                               1.0, 5, 1e-9, 1e-9, false, false);
    const Eigen::VectorXd c = pwl::dc_solve_at(b.graph(), b.pool(), m, {}, Eigen::VectorXd::Constant(x.size(), 42.0),
                                               0.0, 0.0, 1.0, 5, 1e-9, 1e-9, false, false);
    EXPECT_EQ(a, c);
    // Half the sources, half the answer.
    const Eigen::VectorXd h = pwl::dc_solve_at(b.graph(), b.pool(), m, {}, a, 0.0, 0.0, 0.5, 5, 1e-9, 1e-9, false,
                                               false);
    EXPECT_NEAR(h[mid], 3.75, 1e-12);

    // A residual is measured against the unregularised circuit: 1 mV off at mid leaves 1 mV/1k + 1 mV/3k there.
    Eigen::VectorXd off = x;
    // 1e-3/1000 + 1e-3/3000 is about 1.333e-6 A at mid. At "in" only R1's current moves, by 1e-6
    // A, so mid has the largest imbalance and must be reported as worst.
    off[mid] += 1e-3;
    const pwl::DCResidual ro = pwl::dc_residual(b.graph(), b.pool(), m, {}, off, 0.0);
    EXPECT_NEAR(ro.residual, 1e-3 / 1000.0 + 1e-3 / 3000.0, 1e-15);
    EXPECT_EQ(ro.worst, mid);
}

TEST(DcDirect, ResidualEdgeCases) {
    CircuitBuilder empty;
    // With no unknowns and an empty state there is nothing to measure, so the test expects zero
    // and the no-row marker -1.
    const pwl::DCResidual r0 = pwl::dc_residual(empty.graph(), empty.pool(), mask_of(empty), {}, Eigen::VectorXd(), 0.0);
    EXPECT_EQ(r0.residual, 0.0);
    EXPECT_EQ(r0.worst, -1);

    CircuitBuilder b;
    build_divider(b);
    const auto m = mask_of(b);
    // A NaN must not hide behind the comparisons of the maximum.
    Eigen::VectorXd x = pwl::compute_dc_op(b.graph(), b.pool(), m, 0.0, 0.0);
    // Index 2 is whatever unknown the builder put there; any NaN entry must turn the residual into
    // infinity and still name a real row.
    x[2] = std::numeric_limits<double>::quiet_NaN();
    const pwl::DCResidual rn = pwl::dc_residual(b.graph(), b.pool(), m, {}, x, 0.0);
    EXPECT_TRUE(std::isinf(rn.residual));
    EXPECT_GE(rn.worst, 0);
    // A state of the wrong length is refused, not read past.
    EXPECT_THROW(pwl::dc_residual(b.graph(), b.pool(), m, {}, Eigen::VectorXd::Zero(2), 0.0), std::invalid_argument);
}

TEST(DcDirect, UntouchedNodeMessagesDependOnTheFloor) {
    CircuitBuilder b;
    build_divider(b);
    // The node is created with no device on it, so its row and column in the MNA matrix stay
    // empty.
    b.get_or_create_node("lonely");
    const auto m = mask_of(b);

    // Without a floor the factorisation meets the empty column.
    const std::string no_floor = message_of([&] { pwl::compute_dc_op(b.graph(), b.pool(), m, 0.0, 0.0); });
    EXPECT_TRUE(StartsWith(no_floor, "compute_dc_op: DC matrix numerically singular for mask 0b0 N=0 — nothing "
                                     "connects node lonely: its column in the MNA matrix is empty"));

    // With a floor the topology check refuses before any factorisation, instead of inventing a reference.
    const std::string floored = message_of([&] { pwl::compute_dc_op(b.graph(), b.pool(), m, 0.0, 1e-9); });
    EXPECT_TRUE(StartsWith(floored, "compute_dc_op: DC matrix structurally singular for mask 0b0 N=0 — node "
                                    "'lonely' is in a 1-node subnet with no connection to ground through any device"));

    // A circuit without unknowns is refused by the analysis.
    CircuitBuilder empty;
    // EXPECT_EQ rather than StartsWith: with no unknowns the text ends right after the mask and N,
    // with no node to name.
    EXPECT_EQ(message_of([&] { pwl::compute_dc_op(empty.graph(), empty.pool(), mask_of(empty), 0.0, 0.0); }),
              "compute_dc_op: DC matrix structurally singular for mask 0b0 N=0");
    EXPECT_EQ(message_of([&] {
                  // The argument after the empty state is 0.0, then gmin 1e-9 and scale 0.5; the
                  // text prints them as 1.000e-09 and 0.500.
                  pwl::dc_solve_at(empty.graph(), empty.pool(), mask_of(empty), {}, Eigen::VectorXd(), 0.0, 1e-9, 0.5,
                                   5, 1e-9, 1e-9, false, false);
              }),
              "dc_solve_at: matrix structurally singular at gmin = 1.000e-09, source scale = 0.500");
}

TEST(DcDirect, FloorAndNewtonLimitsAreChecked) {
    CircuitBuilder b;
    build_divider(b);
    const auto m = mask_of(b);
    // A NaN or infinite floor raises invalid_argument instead of being passed on to the matrix.
    EXPECT_THROW(pwl::compute_dc_op(b.graph(), b.pool(), m, 0.0, std::numeric_limits<double>::quiet_NaN()),
                 std::invalid_argument);
    EXPECT_THROW(pwl::compute_dc_op(b.graph(), b.pool(), m, 0.0, std::numeric_limits<double>::infinity()),
                 std::invalid_argument);
    // A negative floor is no floor.
    EXPECT_EQ(pwl::compute_dc_op(b.graph(), b.pool(), m, 0.0, -1.0), pwl::compute_dc_op(b.graph(), b.pool(), m, 0.0, 0.0));
}

TEST(DcDirect, EveryMaskTakingEntryChecksTheWidth) {
    CircuitBuilder b;
    build_divider(b);
    // The added switch makes the graph's switch count differ from the 3-bit mask built below, so
    // every entry point must refuse it.
    b.add_switch("S1", "mid", "gnd", 1.0, 1e-9);
    const SwitchStateMask wrong(3);
    const auto& g = b.graph();
    const auto& p = b.pool();
    // x0 is sized from the pool's state size, so the mask width is the only thing wrong in each
    // call below.
    const Eigen::VectorXd x0 = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(p.state_size(g)));
    pwl::DCSolveReport rep;
    std::vector<bool> flags;
    // Each pair holds the name the error text must begin with and the call itself.
    // compute_dc_operating_point uses the label its caller passes, here "op-label", instead of its
    // own name.
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"compute_dc_op", [&] { pwl::compute_dc_op(g, p, wrong, 0.0, 0.0); }},
        {"compute_dc_op_newton",
         [&] { pwl::compute_dc_op_newton(g, p, wrong, {}, 0.0, 5, 1e-9, 1e-9, false, false, 0.0); }},
        {"dc_solve_at", [&] { pwl::dc_solve_at(g, p, wrong, {}, x0, 0.0, 0.0, 1.0, 5, 1e-9, 1e-9, false, false); }},
        {"dc_residual", [&] { pwl::dc_residual(g, p, wrong, {}, x0, 0.0); }},
        {"compute_dc_op_gmin_stepped", [&] { pwl::compute_dc_op_gmin_stepped(g, p, wrong, {}, 0.0, {}, &rep); }},
        {"source_stepping_dc", [&] { pwl::source_stepping_dc(g, p, wrong, {}, {}, 0.0, &rep); }},
        {"pseudo_transient_dc", [&] { pwl::detail::pseudo_transient_dc(g, p, wrong, {}, {}, 0.0); }},
        {"compute_dc_op_with_strategy",
         [&] { pwl::compute_dc_op_with_strategy(g, p, wrong, pwl::DCStrategy::Auto, 0.0, {}, {}, {}, {}, {}, &rep); }},
        {"op-label", [&] { pwl::compute_dc_operating_point(g, p, wrong, {}, pwl::DCOptions{}, &flags, "op-label"); }},
    };
    // Any exception other than invalid_argument escapes the loop and fails the test; a call that
    // returns normally is recorded as a failure and the loop goes on to the next case.
    for (const auto& [where, call] : cases) {
        try {
            call();
            ADD_FAILURE() << where << ": no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_TRUE(StartsWith(e.what(), std::string(where) + ": mask width 3")) << where;
        }
    }
    // All the stepping entries share rep, and none may have written it: the width check comes
    // before any report update.
    EXPECT_EQ(rep.rungs_attempted, 0);
}

// ---------------------------------------------------------------------------------------------------------------
// Report and names

TEST(DcReport, SummaryAndStrategyNames) {
    // Each strategy has a display name used in summaries and cascade messages, and a short name
    // used in the test logs below.
    struct Case { pwl::DCStrategy s; const char* display; const char* short_name; };
    const Case cases[] = {
        {pwl::DCStrategy::Naive, "naive", "naive"},
        {pwl::DCStrategy::PseudoTransient, "pseudo-transient", "pseudo_trans"},
        {pwl::DCStrategy::SourceStepping, "source stepping", "source_step"},
        {pwl::DCStrategy::Auto, "auto", "auto"},
        {pwl::DCStrategy::GminStepping, "gmin stepping", "gmin_step"},
        {static_cast<pwl::DCStrategy>(9), "naive", "unknown"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pwl::dc_strategy_display_name(c.s), c.display);
        EXPECT_EQ(pwl::dc_strategy_short_name(c.s), c.short_name);
    }
    // A default-built report reads as naive, zero rungs and residual zero, with the residual
    // printed in %.3e style.
    pwl::DCSolveReport r;
    EXPECT_EQ(r.summary(), "DC operating point solved by naive (0 rung(s), residual 0.000e+00)");
    r.strategy = pwl::DCStrategy::GminStepping;
    r.rungs_attempted = 13;
    r.residual = 1.25e-9;
    EXPECT_EQ(r.summary(), "DC operating point solved by gmin stepping (13 rung(s), residual 1.250e-09)");
}

TEST(DcCancelled, TextsAndFields) {
    // A progress index of -1 leaves the "at progress index" clause out of the text; 2 adds it.
    const analysis::Cancelled a("compute_dc_op", -1);
    EXPECT_STREQ(a.what(), "analysis 'compute_dc_op' cancelled");
    EXPECT_EQ(a.progress_index, -1);
    const analysis::Cancelled b("run_mna_sweep", 2);
    EXPECT_STREQ(b.what(), "analysis 'run_mna_sweep' cancelled at progress index 2");
    // A copy keeps the text, the name and the index.
    const analysis::Cancelled c = b;
    EXPECT_STREQ(c.what(), b.what());
    EXPECT_EQ(c.name, "run_mna_sweep");
    EXPECT_EQ(c.progress_index, 2);
    // Binding to a std::runtime_error reference compiles, so Cancelled derives from it, and a
    // handler for runtime_error also catches a cancellation.
    const std::runtime_error& base = c;
    EXPECT_STREQ(base.what(), "analysis 'run_mna_sweep' cancelled at progress index 2");
}

// ---------------------------------------------------------------------------------------------------------------
// Homotopies

TEST(DcGminLadder, Table) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Builds a config with only the target, the start and the step count changed from their
    // defaults.
    auto cfg = [](double gmin, double start, std::uint64_t steps) {
        pwl::GminSteppingConfig c;
        c.gmin = gmin;
        c.gmin_start = start;
        c.gmin_steps = steps;
        return c;
    };
    struct Case { const char* what; pwl::GminSteppingConfig c; std::vector<double> expected; };
    // With defaults the ladder runs from 1e-2 to 1e-12 in factors of ten, 11 rungs. A missing
    // start, zero steps, a target at or above the start, or a non-finite start all collapse to a
    // single rung at the target. For "two steps", the ratio (1e-6/1e-2)^(1/2) = 1e-2 gives 1e-2,
    // 1e-4, 1e-6. Negative and NaN targets follow the zero-target path.
    const std::vector<Case> cases = {
        {"defaults", pwl::GminSteppingConfig{},
         {1e-2, 1e-3, 1e-4, 1e-5, 1e-6, 1e-7, 1e-8, 1e-9, 1e-10, 1e-11, 1e-12}},
        {"no start", cfg(1e-12, 0.0, 10), {1e-12}},
        {"no steps", cfg(1e-12, 0.01, 0), {1e-12}},
        {"target above start", cfg(0.1, 0.01, 10), {0.1}},
        {"target equals start", cfg(0.01, 0.01, 10), {0.01}},
        {"non-finite start", cfg(1e-12, nan, 10), {1e-12}},
        {"two steps", cfg(1e-6, 1e-2, 2), {1e-2, 1e-4, 1e-6}},
        // A zero target runs the log part towards start·1e-18 and ends at 0.
        {"zero target", cfg(0.0, 1e-2, 2), {1e-2, 1e-11, 0.0}},
        {"negative target", cfg(-5.0, 1e-2, 2), {1e-2, 1e-11, 0.0}},
        {"NaN target", cfg(nan, 1e-2, 2), {1e-2, 1e-11, 0.0}},
    };
    for (const auto& c : cases) {
        const std::vector<double> got = pwl::gmin_ladder(c.c);
        ASSERT_EQ(got.size(), c.expected.size()) << c.what;
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_NEAR(got[i], c.expected[i], 1e-12 * c.expected[i]) << c.what << " [" << i << "]";
    }
}

TEST(DcGminStepping, LinearCircuitIsOneSolveAtTheTarget) {
    CircuitBuilder b;
    build_divider(b);
    pwl::DCSolveReport rep;
    // With no refresh the ramp goes straight to the target floor. Compare
    // ResidualAboveTheBoundIsReportedAndRefused, where an empty refresh is passed and all 11 rungs
    // run.
    const Eigen::VectorXd x =
        pwl::compute_dc_op_gmin_stepped(b.graph(), b.pool(), mask_of(b), {}, 0.0, pwl::GminSteppingConfig{}, &rep);
    // The 1e-12 floor stays in the answer (it pulls mid down by about 5.6 nV).
    EXPECT_LE((x - pwl::compute_dc_op(b.graph(), b.pool(), mask_of(b), 0.0, 1e-12)).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_EQ(rep.strategy, pwl::DCStrategy::GminStepping);
    EXPECT_EQ(rep.rungs_attempted, 1);
    // 1e-12 is the default target floor, and it is reported as the floor of the final rung.
    EXPECT_EQ(rep.final_gmin, 1e-12);
}

TEST(DcGminStepping, FailedRungRetriesAtTheGeometricMidpoint) {
    // 1 mA into 1 MΩ: v(g) = 1e-3 / (1e-6 + g), so each rung's answer tells which floor it was solved at.
    CircuitBuilder b;
    b.add_current_source("I1", "n", "gnd", 1e-3);
    b.add_resistor("R1", "n", "gnd", 1e6);
    // For example v(1e-2) is about 0.1 V, v(1e-6) is 500 V, v(1e-7) is about 909.09 V and
    // v(10^-6.5) is about 759.75 V. Values this far apart let a 1e-6 V window tell the rungs
    // apart.
    auto v_at = [](double g) { return 1e-3 / (1e-6 + g); };
    std::vector<double> seen;
    bool refused = false;
    // Refuses the 1e-7 rung once: the ramp must insert 10^-6.5 and then go on.
    const auto refresh = observing_refresh([&](const Eigen::VectorXd& x) {
        seen.push_back(x[0]);
        // The refresh runs at every Newton state, so matching on the 1e-7 answer picks out that
        // rung's solution. The refused flag lets the later, second try at 1e-7 pass; otherwise the
        // ramp could never get past it.
        if (!refused && std::abs(x[0] - v_at(1e-7)) < 1e-6) {
            refused = true;
            throw std::runtime_error("refused once");
        }
    });
    pwl::DCSolveReport rep;
    const Eigen::VectorXd x =
        pwl::compute_dc_op_gmin_stepped(b.graph(), b.pool(), mask_of(b), refresh, 0.0, pwl::GminSteppingConfig{}, &rep);
    EXPECT_TRUE(refused);
    EXPECT_EQ(rep.rungs_attempted, 13);  // 11 ladder rungs, the failed one and its midpoint
    EXPECT_EQ(rep.final_gmin, 1e-12);
    EXPECT_NEAR(x[0], v_at(1e-12), 1e-9);
    EXPECT_LE(rep.residual, 1e-6);
    const double mid = v_at(std::pow(10.0, -6.5));
    // The first visit to the 1e-7 answer is the failed try. The midpoint answer has to appear
    // after it, which shows the midpoint was added in reaction to the failure and not as part of
    // the planned ladder.
    const auto fail_at = std::find_if(seen.begin(), seen.end(), [&](double v) { return std::abs(v - v_at(1e-7)) < 1e-6; });
    ASSERT_NE(fail_at, seen.end());
    EXPECT_TRUE(std::any_of(fail_at, seen.end(), [&](double v) { return std::abs(v - mid) < 1e-6; }));
}

TEST(DcGminStepping, FirstRungFailureEndsAtOnce) {
    CircuitBuilder b;
    build_divider(b);
    int calls = 0;
    const auto refresh = observing_refresh([&](const Eigen::VectorXd& x) {
        ++calls;
        // Only the zero state passes, so the first Newton step away from zero on the 1e-2 rung
        // throws.
        if (x.norm() > 0) throw std::runtime_error("boom");
    });
    pwl::DCSolveReport rep;
    EXPECT_EQ(message_of([&] {
                  pwl::compute_dc_op_gmin_stepped(b.graph(), b.pool(), mask_of(b), refresh, 0.0, {}, &rep);
              }),
              "compute_dc_op_gmin_stepped: the first rung (gmin = 1.000e-02) already failed, so there is nothing to "
              "step down from: boom");
    EXPECT_EQ(rep.rungs_attempted, 0);  // the report is written only once the ramp is through
}

TEST(DcSourceStepping, RefinedRungThenWholeStepsFromThere) {
    CircuitBuilder b;
    build_unit_source(b);
    std::vector<double> visited;
    const auto refresh = observing_refresh([&](const Eigen::VectorXd& x) {
        // Each rung may call the refresh several times at the same state, so values are recorded
        // once, within 1e-12.
        const double a = x[0];
        if (std::none_of(visited.begin(), visited.end(), [&](double v) { return std::abs(v - a) < 1e-12; }))
            visited.push_back(a);
        if (a > 0.45 && a < 0.55) throw std::runtime_error("no");
    });
    pwl::SourceSteppingConfig cfg;
    cfg.n_steps = 4;
    pwl::DCSolveReport rep;
    const Eigen::VectorXd x = pwl::source_stepping_dc(b.graph(), b.pool(), mask_of(b), refresh, cfg, 0.0, &rep);
    // n_steps = 4 plans steps of 0.25. The rung at 0.5 falls in the refused window and is retried
    // at 0.375, halfway between 0.25 and 0.5. The ramp then takes whole 0.25 steps from there,
    // 0.625 and 0.875, and ends at exactly 1.0. The six nonzero values are the six counted rungs.
    const std::vector<double> expected = {0.0, 0.25, 0.5, 0.375, 0.625, 0.875, 1.0};
    ASSERT_EQ(visited.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(visited[i], expected[i], 1e-12) << i;
    EXPECT_NEAR(x[0], 1.0, 1e-12);
    EXPECT_EQ(rep.strategy, pwl::DCStrategy::SourceStepping);
    EXPECT_EQ(rep.rungs_attempted, 6);
    // Source stepping reports no conductance floor in its final rung.
    EXPECT_EQ(rep.final_gmin, 0.0);
}

TEST(DcSourceStepping, NominalRampHasExactlyNRungs) {
    CircuitBuilder b;
    build_unit_source(b);
    std::vector<double> visited;
    const auto refresh = observing_refresh([&](const Eigen::VectorXd& x) {
        // Only changes of x[0] are kept, so repeated Newton calls at one rung do not add entries.
        if (visited.empty() || visited.back() != x[0]) visited.push_back(x[0]);
    });
    struct Case { std::uint64_t n; std::int64_t rungs; };
    // 0.1 summed ten times falls short of 1; the ramp must not add an eleventh, near-duplicate rung.
    for (const Case c : {Case{10, 10}, Case{3, 3}, Case{7, 7}, Case{0, 1}, Case{1, 1}}) {
        visited.clear();
        pwl::SourceSteppingConfig cfg;
        cfg.n_steps = c.n;
        pwl::DCSolveReport rep;
        pwl::source_stepping_dc(b.graph(), b.pool(), mask_of(b), refresh, cfg, 0.0, &rep);
        EXPECT_EQ(rep.rungs_attempted, c.rungs) << c.n;
        ASSERT_FALSE(visited.empty());
        // The final rung must land on exactly 1.0. A sum of 0.1 steps would fall just short, so
        // the last amplitude has to be the nominal value itself.
        EXPECT_EQ(visited.back(), 1.0) << c.n;
    }
}

TEST(DcSourceStepping, HopelessFirstRungEndsWithTheBudget) {
    CircuitBuilder b;
    build_unit_source(b);
    const auto refresh = observing_refresh([](const Eigen::VectorXd& x) {
        // Only the zero state passes, so every rung above zero amplitude fails and refinement goes
        // on until the rung budget runs out.
        if (x.norm() > 0) throw std::runtime_error("never");
    });
    pwl::SourceSteppingConfig cfg;
    cfg.n_steps = 1;
    const std::string msg =
        message_of([&] { pwl::source_stepping_dc(b.graph(), b.pool(), mask_of(b), refresh, cfg, 0.0, nullptr); });
    // The message gives the budget, the last amplitude it tried and the last one that solved. Here
    // nothing solved, so the last solved amplitude is printed as 0.
    EXPECT_TRUE(StartsWith(msg, "source_stepping_dc: exhausted the rung budget (12) at 0.000244 of nominal source "
                                "amplitude (last solved 0.000000) — the circuit will not follow the ramp"));
}

TEST(DcGminStepping, ResidualAboveTheBoundIsReportedAndRefused) {
    // A 1 mS target floor converges on its own system, but the real circuit sees 1 mS·10 V = 10 mA missing at "in".
    CircuitBuilder b;
    build_divider(b);
    // The empty refresh matters: with a refresh present the full ladder runs, 11 rungs from 1e-2
    // down to the 1e-3 target.
    const auto refresh = observing_refresh([](const Eigen::VectorXd&) {});
    pwl::GminSteppingConfig cfg;
    cfg.gmin = 1e-3;
    pwl::DCSolveReport rep;
    // The check runs against the original circuit: 1 mS at 10 V leaves 1.000e-02 A unbalanced at
    // "in", far above the 1e-06 bound, and the text names that KCL row.
    EXPECT_EQ(message_of([&] {
                  pwl::compute_dc_op_gmin_stepped(b.graph(), b.pool(), mask_of(b), refresh, 0.0, cfg, &rep);
              }),
              "compute_dc_op_gmin_stepped: converged on the regularized system but the answer does not satisfy the "
              "original circuit (||f||_inf = 1.000e-02 > 1.000e-06, worst at the KCL balance at node in)");
    // The report was written before the check.
    EXPECT_EQ(rep.strategy, pwl::DCStrategy::GminStepping);
    EXPECT_EQ(rep.rungs_attempted, 11);
    EXPECT_EQ(rep.final_gmin, 1e-3);
    EXPECT_NEAR(rep.residual, 1e-2, 1e-12);
}

// ---------------------------------------------------------------------------------------------------------------
// Pseudo-transient continuation

TEST(DcPseudoTransient, DividerConvergesToTheDirectAnswer) {
    CircuitBuilder b;
    build_divider(b);
    const auto m = mask_of(b);
    // A voltage-source row gives the pseudo dynamics an unstable mode near dt = 1; a long first step skips it.
    pwl::detail::PseudoTransientConfig pt;
    // A tolerance of 1e-12 on the residual pushes the continuation well past the 1e-9 agreement
    // checked below.
    pt.tol_res = 1e-12;
    pt.dt_init = 1e6;
    // The empty refresh makes the problem linear, so the only thing being tested is the
    // convergence of the pseudo-time stepping.
    const Eigen::VectorXd x = pwl::detail::pseudo_transient_dc(b.graph(), b.pool(), m, {}, pt, 0.0);
    const Eigen::VectorXd direct = pwl::compute_dc_op(b.graph(), b.pool(), m, 0.0, 0.0);
    EXPECT_LE((x - direct).cwiseAbs().maxCoeff(), 1e-9);
}

TEST(DcPseudoTransient, ZeroIterationsAndEquilibriumStart) {
    CircuitBuilder b;
    build_divider(b);
    const auto m = mask_of(b);
    pwl::detail::PseudoTransientConfig pt;
    // An iteration limit of 0 is refused with a message that explains the limit, rather than a
    // bare "did not converge".
    pt.max_iters = 0;
    EXPECT_EQ(message_of([&] { pwl::detail::pseudo_transient_dc(b.graph(), b.pool(), m, {}, pt, 0.0); }),
              "pseudo_transient_solve: failed to converge after 0 iterations: an iteration limit of 0 allows no "
              "pseudo-transient step (pt_max_iters below 1 takes none); give a positive limit (the default is 500)");

    // Started at equilibrium it returns the start after a single residual evaluation.
    pwl::PwlSegment sys;
    // The system is built by hand, with state_size taken from the right-hand side, so that
    // pseudo_transient_solve can be called directly with x0 as its start.
    pwl::assemble_dc_mna(b.graph(), b.pool(), m, sys.A, sys.b_constant, 0.0, 0.0, 1.0);
    sys.A.makeCompressed();
    sys.state_size = sys.b_constant.size();
    const Eigen::VectorXd x0 = pwl::compute_dc_op(b.graph(), b.pool(), m, 0.0, 0.0);
    int calls = 0;
    const auto refresh = observing_refresh([&](const Eigen::VectorXd&) { ++calls; });
    const Eigen::VectorXd zeros = Eigen::VectorXd::Zero(x0.size());
    // x0 is already the exact DC answer, so the first residual evaluation passes the tolerance and
    // x0 comes back unchanged, after exactly one refresh call.
    EXPECT_EQ(pwl::pseudo_transient_solve(sys, refresh, b.graph(), b.pool(), x0, zeros, 1.0, 1e10, 10, 1e-7), x0);
    EXPECT_EQ(calls, 1);
}

TEST(DcPseudoTransient, NonFiniteResidualIsNeverAccepted) {
    // The refresh turns NaN once node mid passes 3 V, so the true answer (7.5 V) is out of reach: the
    // continuation must give up rather than accept a NaN residual as small.
    CircuitBuilder b;
    build_divider(b);
    const auto mid = b.get_or_create_node("mid");
    const pwl::NonlinearRefreshFn poisoned = [mid](const Eigen::VectorXd& x, Eigen::SparseMatrix<double>& J,
                                                   Eigen::VectorXd& F, const topology::Graph&,
                                                   const pwl::DevicePool&) {
        J.setZero();
        F.setZero();
        // From 0 V up to 3 V the residual stays finite, but beyond that point every step returns
        // NaN, so no accepted iterate can get near 7.5 V.
        if (x[mid] > 3.0) F[mid] = std::numeric_limits<double>::quiet_NaN();
        return 0.0;
    };
    pwl::detail::PseudoTransientConfig pt;
    // 200 iterations keeps the failing run short; the text must report that count.
    pt.max_iters = 200;
    const std::string msg =
        message_of([&] { pwl::detail::pseudo_transient_dc(b.graph(), b.pool(), mask_of(b), poisoned, pt, 0.0); });
    EXPECT_TRUE(StartsWith(msg, "pseudo_transient_solve: failed to converge after 200 iterations (last ||F||_inf = "));
    // The reported last residual must come from an iterate that was accepted, so the printed norm
    // is a finite number and never the text "nan".
    EXPECT_FALSE(Contains(msg, "nan"));

    // The same with an infinite entry instead of a NaN.
    const pwl::NonlinearRefreshFn infinite = [mid](const Eigen::VectorXd& x, Eigen::SparseMatrix<double>& J,
                                                   Eigen::VectorXd& F, const topology::Graph&,
                                                   const pwl::DevicePool&) {
        J.setZero();
        F.setZero();
        if (x[mid] > 3.0) F[mid] = std::numeric_limits<double>::infinity();
        return 0.0;
    };
    // An infinite residual must be refused the same way; only the exception type is checked here.
    EXPECT_THROW(pwl::detail::pseudo_transient_dc(b.graph(), b.pool(), mask_of(b), infinite, pt, 0.0),
                 std::runtime_error);
}

// ---------------------------------------------------------------------------------------------------------------
// Strategy cascade

namespace {

// Full bridge of smooth diodes fed by a floating 10 mA source, loaded by 1 kΩ. (Current-driven, so that
// pseudo-transient continuation from its default first step is stable too.)
void build_bridge(CircuitBuilder& b) {
    models::IdealDiode::Params d;
    // Whichever way the source drives the bridge, current reaches RL through one diode on each
    // side, so the load sees a rectified current of nearly 10 mA.
    b.add_current_source("I1", "ac_p", "ac_n", 10e-3);
    b.add_nonlinear_diode("D1", "ac_p", "out", d);
    b.add_nonlinear_diode("D2", "ac_n", "out", d);
    b.add_nonlinear_diode("D3", "gnd", "ac_p", d);
    b.add_nonlinear_diode("D4", "gnd", "ac_n", d);
    b.add_resistor("RL", "out", "gnd", 1000.0);
}

}  // namespace

TEST(DcCascade, DiodeBridgeAgreesAcrossStrategies) {
    CircuitBuilder b;
    build_bridge(b);
    const auto m = mask_of(b);
    // The combined refresh brings in the smooth diode law, so this is the one truly nonlinear
    // circuit in these tests.
    const auto refresh = pwl::make_combined_diode_mosfet_refresh();
    pwl::detail::PseudoTransientConfig pt;
    pt.tol_res = 1e-12;
    pwl::SourceSteppingConfig ss;
    // No floor left in any answer: behind a current source 1e-12 S would already move the nodes by ~1e-8 V.
    pwl::GminSteppingConfig gm;
    // A target floor of zero leaves no regularisation in the answer, so every strategy can be
    // compared with the naive answer to 1e-8.
    gm.gmin = 0.0;

    pwl::DCSolveReport naive_rep;
    const Eigen::VectorXd naive = pwl::compute_dc_op_with_strategy(b.graph(), b.pool(), m, pwl::DCStrategy::Naive,
                                                                   0.0, pt, ss, {}, refresh, gm, &naive_rep);
    EXPECT_EQ(naive_rep.strategy, pwl::DCStrategy::Naive);
    EXPECT_EQ(naive_rep.rungs_attempted, 1);
    EXPECT_EQ(naive_rep.final_gmin, 0.0);
    // Almost all of the 10 mA reaches the load, and KCL at "out" holds with the diode law itself.
    const auto v = [&](const char* n) { return naive[b.get_or_create_node(n)]; };
    // About 10 mA through 1 kΩ puts "out" near 10 V; the 1e-4 A margin covers what the diodes
    // take.
    EXPECT_NEAR(v("out") / 1000.0, 10e-3, 1e-4);
    const models::IdealDiode::Params d;
    // This checks the naive answer against the model's own current function, independently of the
    // solver: the two forward diode currents into "out" must match the load current to 1e-12 A.
    EXPECT_NEAR(models::IdealDiode::current(v("ac_p") - v("out"), d) +
                    models::IdealDiode::current(v("ac_n") - v("out"), d),
                v("out") / 1000.0, 1e-12);
    EXPECT_GT(v("ac_p"), v("out"));  // D1 forward
    EXPECT_LT(v("ac_n"), 0.0);       // D4 forward

    // Each strategy, run on its own, must reach the same point within 1e-8 V.
    for (const auto s : {pwl::DCStrategy::GminStepping, pwl::DCStrategy::SourceStepping,
                         pwl::DCStrategy::PseudoTransient, pwl::DCStrategy::Auto}) {
        pwl::DCSolveReport rep;
        const Eigen::VectorXd x =
            pwl::compute_dc_op_with_strategy(b.graph(), b.pool(), m, s, 0.0, pt, ss, {}, refresh, gm, &rep);
        EXPECT_LE((x - naive).cwiseAbs().maxCoeff(), 1e-8) << pwl::dc_strategy_short_name(s);
        // Auto tries the direct solve first. It succeeds on the bridge, so the report names Naive
        // and not Auto.
        EXPECT_EQ(rep.strategy, s == pwl::DCStrategy::Auto ? pwl::DCStrategy::Naive : s);
        EXPECT_LE(rep.residual, 1e-7) << pwl::dc_strategy_short_name(s);
    }
}

TEST(DcCascade, FloatingSubnetFailsBeforeAnyRung) {
    CircuitBuilder b;
    build_divider(b);
    // Rf joins fa and fb to each other only, a floating pair with no path to ground.
    b.add_resistor("Rf", "fa", "fb", 10.0);
    int polls = 0;
    const analysis::ShouldContinueFn poll = [&] {
        ++polls;
        return true;
    };
    pwl::DCSolveReport rep;
    const std::string msg = message_of([&] {
        pwl::compute_dc_op_with_strategy(b.graph(), b.pool(), mask_of(b), pwl::DCStrategy::Auto, 0.0, {}, {}, poll, {},
                                         {}, &rep);
    });
    // The topology defect is reported before the cascade starts; the text says that no fallback
    // can help.
    EXPECT_TRUE(StartsWith(msg, "compute_dc_op: DC system structurally singular for mask 0b0 N=0 — this is a topology "
                                "defect, not a convergence one, so no fallback strategy will fix it — node 'fa' is in "
                                "a 2-node subnet with no connection to ground"));
    // Zero polls and zero rungs: the structural check comes before the first call to the callback.
    EXPECT_EQ(polls, 0);
    EXPECT_EQ(rep.rungs_attempted, 0);
}

TEST(DcCascade, UnknownStrategyValue) {
    CircuitBuilder b;
    build_divider(b);
    EXPECT_EQ(message_of([&] {
                  // An out-of-range strategy is refused with its own text, before any solve.
                  pwl::compute_dc_op_with_strategy(b.graph(), b.pool(), mask_of(b), static_cast<pwl::DCStrategy>(7),
                                                   0.0, {}, {}, {}, {}, {}, nullptr);
              }),
              "compute_dc_op_with_strategy: unknown strategy enum value");
}

TEST(DcCascade, EveryRungFailingListsThemAll) {
    CircuitBuilder b;
    build_divider(b);
    // Only the zero state passes, so every strategy that leaves zero fails.
    const auto refresh = observing_refresh([](const Eigen::VectorXd& x) {
        if (x.norm() > 0) throw std::runtime_error("boom");
    });
    const std::string msg = message_of([&] {
        pwl::compute_dc_op_with_strategy(b.graph(), b.pool(), mask_of(b), pwl::DCStrategy::Auto, 0.0, {}, {}, {},
                                         refresh, {}, nullptr);
    });
    // The failures are listed in the order the cascade tries them, naive, gmin stepping, source
    // stepping, pseudo-transient, each with its own reason, and a hint about switching circuits
    // closes the message.
    EXPECT_TRUE(StartsWith(msg, "compute_dc_op[auto]: every DC strategy failed.\n  * naive failed: boom\n  * gmin "
                                "stepping failed: compute_dc_op_gmin_stepped: the first rung"));
    EXPECT_TRUE(Contains(msg, "\n  * source stepping failed: source_stepping_dc: exhausted the rung budget (48)"));
    EXPECT_TRUE(Contains(msg, "\n  * pseudo-transient failed: boom\n  If this circuit's steady state is a switching "
                               "average rather than a fixed point, no DC solve can find it — run a transient instead "
                               "(Python: compute_dc_op(..., strategy=\"settle\"))."));
}

TEST(DcCascade, CancellationBeforeAndBetweenRungs) {
    CircuitBuilder b;
    build_divider(b);
    const analysis::ShouldContinueFn never = [] { return false; };
    try {
        // A callback that returns false at once cancels before any rung, with progress index -1.
        pwl::compute_dc_op_with_strategy(b.graph(), b.pool(), mask_of(b), pwl::DCStrategy::Naive, 0.0, {}, {}, never,
                                         {}, {}, nullptr);
        ADD_FAILURE() << "not cancelled";
    } catch (const analysis::Cancelled& c) {
        EXPECT_STREQ(c.what(), "analysis 'compute_dc_op' cancelled");
        EXPECT_EQ(c.progress_index, -1);
    }

    // The naive rung fails, so the poll before gmin stepping stops the cascade.
    const auto refresh = observing_refresh([](const Eigen::VectorXd& x) {
        if (x.norm() > 0) throw std::runtime_error("boom");
    });
    int polls = 0;
    // The first poll returns true and lets the naive rung run. After naive fails, the second poll
    // returns false, and the cancellation carries index 1.
    const analysis::ShouldContinueFn once = [&] { return polls++ == 0; };
    EXPECT_EQ(message_of([&] {
                  pwl::compute_dc_op_with_strategy(b.graph(), b.pool(), mask_of(b), pwl::DCStrategy::Auto, 0.0, {}, {},
                                                   once, refresh, {}, nullptr);
              }),
              "analysis 'compute_dc_op' cancelled at progress index 1");
}

TEST(DcCascade, CallbackStopsInsideEveryRung) {
    // Each rung would run for minutes: ramps of very many rungs, a tolerance nothing meets. The callback turns
    // false, or throws its own error, 30 ms in; either must end the rung at once, as itself, and never be taken
    // for a failed rung to refine or fall back from.
    struct CallbackError : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    CircuitBuilder b;
    build_divider(b);
    const auto refresh = observing_refresh([](const Eigen::VectorXd&) {});
    pwl::detail::PseudoTransientConfig pt;
    // No iteration cap and a zero residual tolerance: pseudo-transient would run without end
    // unless the callback stops it.
    pt.max_iters = std::numeric_limits<std::int64_t>::max();
    pt.tol_res = 0.0;
    pwl::SourceSteppingConfig ss;
    // 2^30 source steps and 2^20 gmin steps keep the stepping loops busy for far longer than the
    // 30 ms window.
    ss.n_steps = 1u << 30;
    pwl::GminSteppingConfig gm;
    gm.gmin_steps = 1u << 20;
    const std::vector<std::pair<pwl::DCStrategy, const char*>> rungs = {
        {pwl::DCStrategy::GminStepping, "compute_dc_op_gmin_stepped"},
        {pwl::DCStrategy::SourceStepping, "source_stepping_dc"},
        {pwl::DCStrategy::PseudoTransient, "pseudo_transient_dc"}};
    for (const auto& [strategy, loop] : rungs) {
        for (const bool throws : {false, true}) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
            // Once the deadline passes, the poll either returns false, which should raise
            // Cancelled, or throws the test's own error type, which must pass through unchanged.
            const analysis::ShouldContinueFn poll = [&] {
                if (std::chrono::steady_clock::now() < until) return true;
                if (throws) throw CallbackError("from the callback");
                return false;
            };
            try {
                pwl::compute_dc_op_with_strategy(b.graph(), b.pool(), mask_of(b), strategy, 0.0, pt, ss, poll,
                                                 refresh, gm, nullptr);
                ADD_FAILURE() << loop << ": not stopped";
            } catch (const CallbackError& e) {
                EXPECT_TRUE(throws) << loop;
                EXPECT_STREQ(e.what(), "from the callback");
            } catch (const analysis::Cancelled& c) {
                EXPECT_FALSE(throws) << loop;
                // The cancellation carries the name of the loop that was running, not the
                // cascade's own name, and a non-negative index because it was stopped inside a
                // rung.
                EXPECT_EQ(c.name, loop);
                EXPECT_GE(c.progress_index, 0) << loop;
            }
            // Once the callback gives up, the rung must stop within one second; slow polling
            // inside a rung fails this check.
            EXPECT_LT(std::chrono::steady_clock::now() - until, std::chrono::seconds(1)) << loop;
        }
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Operating point with diode consistency

namespace {

// 10 V, a piecewise-linear diode and 1 kΩ: the diode starts off, sees 10 V and turns on.
void build_pwl_diode(CircuitBuilder& b) {
    b.add_voltage_source("V1", "in", "gnd", 10.0);
    // The diode's bit in the mask starts clear, so the first round solves it off, and the answer
    // then calls for it to be on.
    b.add_diode("D1", "in", "out", 1000.0, 1e-9, 0.0);
    b.add_resistor("R1", "out", "gnd", 1000.0);
}

}  // namespace

TEST(DcOperatingPoint, LinearCircuitIsOneRound) {
    CircuitBuilder b;
    build_divider(b);
    const auto m = mask_of(b);
    // The direct solve comes first under Auto, so a linear circuit takes one round and reports
    // Naive.
    const pwl::DCOperatingPoint op =
        pwl::compute_dc_operating_point(b.graph(), b.pool(), m, {}, pwl::DCOptions{}, nullptr,
                                        "compute_dc_operating_point");
    EXPECT_EQ(op.event_iterations, 1);
    EXPECT_EQ(op.mask, m);
    // The direct solve answers even when Auto was asked for.
    EXPECT_EQ(op.report.strategy, pwl::DCStrategy::Naive);
    EXPECT_EQ(op.report.rungs_attempted, 1);
    // The default options add a 1e-12 floor, and x matches a direct solve at that floor bit for
    // bit.
    EXPECT_EQ(op.report.final_gmin, 1e-12);
    EXPECT_EQ(op.x, pwl::compute_dc_op(b.graph(), b.pool(), m, 0.0, 1e-12));
}

TEST(DcOperatingPoint, ForwardDiodeTakesTwoRounds) {
    CircuitBuilder b;
    build_pwl_diode(b);
    // The event state finds the circuit's one PWL diode and holds its on/off flag across rounds.
    solver::DiodeEventState diodes(b.graph(), b.pool());
    ASSERT_EQ(diodes.size(), 1u);
    SwitchStateMask m = mask_of(b);  // the caller's diode bit is clear
    const pwl::DCOperatingPoint op =
        pwl::compute_dc_operating_point(b.graph(), b.pool(), m, {}, pwl::DCOptions{}, &diodes, "dc-test");
    // Round one solves with the diode off and finds it forward biased. Round two solves with it on
    // and confirms the state, so the count is 2.
    EXPECT_EQ(op.event_iterations, 2);
    EXPECT_TRUE(op.mask.get(0));
    EXPECT_TRUE(diodes.entries()[0].on);
    // On: 1 mΩ in series with 1 kΩ (the 1e-12 floor is far below either).
    EXPECT_NEAR(op.x[b.get_or_create_node("out")], 10.0 * 1000.0 / (1000.0 + 1e-3), 1e-7);

    // The caller's bit at a diode position is overridden by the bookkeeping (off in the first round).
    SwitchStateMask preset = m;
    preset.set(0, true);
    // A bare vector of flags is the other form of diode state; it must end as {true} and give the
    // same answer.
    std::vector<bool> flags = {false};
    const pwl::DCOperatingPoint op2 =
        pwl::compute_dc_operating_point(b.graph(), b.pool(), preset, {}, pwl::DCOptions{}, &flags, "dc-test");
    EXPECT_EQ(op2.event_iterations, 2);
    EXPECT_EQ(flags, std::vector<bool>{true});
    EXPECT_EQ(op2.x, op.x);

    // Without a diode state the mask is solved as given, once.
    const pwl::DCOperatingPoint op3 = pwl::compute_dc_operating_point(
        b.graph(), b.pool(), m, {}, pwl::DCOptions{}, static_cast<solver::DiodeEventState*>(nullptr), "dc-test");
    EXPECT_EQ(op3.event_iterations, 1);
    EXPECT_FALSE(op3.mask.get(0));
}

TEST(DcOperatingPoint, RoundBudgetGivesTheNeverSettledText) {
    CircuitBuilder b;
    build_pwl_diode(b);
    const std::string expected =
        "dc-test: the PWL diode states never settled — 1 rounds of re-solving still flip at least one diode. The "
        "circuit has no consistent DC diode configuration (a latch, or two diodes fighting over the same node); raise "
        "max_event_iterations, or start the run from zero instead of from a DC operating point.";
    // A budget of 1 is not enough: round one flips the diode, and there is no second round to
    // confirm that nothing flips. A budget of 0 fails the same way.
    for (const std::uint64_t budget : {1u, 0u}) {  // 0 counts as 1
        solver::DiodeEventState diodes(b.graph(), b.pool());
        pwl::DCOptions opt;
        opt.max_event_iterations = budget;
        EXPECT_EQ(message_of([&] {
                      pwl::compute_dc_operating_point(b.graph(), b.pool(), mask_of(b), {}, opt, &diodes, "dc-test");
                  }),
                  expected);
        // The flags end at the configuration the last solve decided, also on failure.
        EXPECT_TRUE(diodes.entries()[0].on);
    }
}

TEST(DcOperatingPoint, DiodeStateMustFitTheCircuit) {
    CircuitBuilder b;
    build_pwl_diode(b);
    // Two flags for a circuit with one diode is refused before any solve.
    std::vector<bool> too_many = {false, false};
    EXPECT_THROW(pwl::compute_dc_operating_point(b.graph(), b.pool(), mask_of(b), {}, pwl::DCOptions{}, &too_many, "x"),
                 std::invalid_argument);
    CircuitBuilder other;
    build_pwl_diode(other);
    other.add_switch("S9", "out", "gnd", 1.0, 1e-9);
    // This state was built from a circuit with one more switch, so its size does not match b's
    // graph and the call is refused.
    solver::DiodeEventState wider(other.graph(), other.pool());
    EXPECT_THROW(pwl::compute_dc_operating_point(b.graph(), b.pool(), mask_of(b), {}, pwl::DCOptions{}, &wider, "x"),
                 std::invalid_argument);
}

TEST(DcOperatingPoint, CancellationCarriesLabelAndRounds) {
    CircuitBuilder b;
    build_pwl_diode(b);
    const analysis::ShouldContinueFn never = [] { return false; };
    pwl::DCOptions opt;
    // A callback that returns false at once cancels before the first round, with the caller's
    // label and index 0.
    opt.should_continue = never;
    solver::DiodeEventState diodes(b.graph(), b.pool());
    EXPECT_EQ(message_of([&] {
                  pwl::compute_dc_operating_point(b.graph(), b.pool(), mask_of(b), {}, opt, &diodes, "dc-op");
              }),
              "analysis 'dc-op' cancelled at progress index 0");

    // Stopped before the second round.
    int polls = 0;
    // The first poll returns true and lets round one run; the second returns false and stops the
    // run before round two, with index 1.
    opt.should_continue = [&] { return polls++ == 0; };
    try {
        pwl::compute_dc_operating_point(b.graph(), b.pool(), mask_of(b), {}, opt, &diodes, "dc-op");
        ADD_FAILURE() << "not cancelled";
    } catch (const analysis::Cancelled& c) {
        EXPECT_EQ(c.name, "dc-op");
        EXPECT_EQ(c.progress_index, 1);
    }
}

TEST(DcOperatingPoint, DirectFailureWithAndWithoutCascade) {
    CircuitBuilder b;
    build_divider(b);
    const auto refresh = observing_refresh([](const Eigen::VectorXd&) { throw std::runtime_error("boom"); });
    pwl::DCOptions opt;
    // With the cascade off, the direct solve's own error comes through unwrapped.
    opt.enable_cascade = false;
    EXPECT_EQ(message_of([&] {
                  pwl::compute_dc_operating_point(b.graph(), b.pool(), mask_of(b), refresh, opt,
                                                  static_cast<std::vector<bool>*>(nullptr), "op");
              }),
              "boom");
    opt.enable_cascade = true;
    // With the cascade on, both the direct failure and the cascade's report are combined under the
    // caller's label.
    EXPECT_EQ(message_of([&] {
                  pwl::compute_dc_operating_point(b.graph(), b.pool(), mask_of(b), refresh, opt,
                                                  static_cast<std::vector<bool>*>(nullptr), "op");
              }),
              "op: no DC operating point. The direct solve failed with: boom\nThe fallback cascade then reported: boom");
    // An explicit Naive strategy runs no cascade, so the bare error comes back again even though
    // enable_cascade is true.
    opt.strategy = pwl::DCStrategy::Naive;
    EXPECT_EQ(message_of([&] {
                  pwl::compute_dc_operating_point(b.graph(), b.pool(), mask_of(b), refresh, opt,
                                                  static_cast<std::vector<bool>*>(nullptr), "op");
              }),
              "boom");
}

TEST(DcOperatingPoint, CallbackErrorInsideTheFallbackLeavesUnchanged) {
    // Two different sources in parallel: the direct solve fails (numerically singular), so the cascade runs and
    // polls the callback at its entry (call 2) and between its rungs (call 3). An error the callback itself
    // raises belongs to the caller and is not folded into the no-operating-point message.
    struct CallbackError : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    CircuitBuilder b;
    // Two ideal sources force different voltages on the same node, which makes the matrix
    // numerically singular.
    b.add_voltage_source("V1", "a", "gnd", 1.0);
    b.add_voltage_source("V2", "a", "gnd", 2.0);
    for (const int failing_call : {2, 3}) {
        int calls = 0;
        pwl::DCOptions opt;
        opt.should_continue = [&] {
            if (++calls == failing_call) throw CallbackError("from the callback");
            return true;
        };
        try {
            pwl::compute_dc_operating_point(b.graph(), b.pool(), mask_of(b), {}, opt,
                                            static_cast<std::vector<bool>*>(nullptr), "op");
            ADD_FAILURE() << "no exception";
        } catch (const CallbackError& e) {
            EXPECT_STREQ(e.what(), "from the callback");
        } catch (const std::exception& e) {
            ADD_FAILURE() << "call " << failing_call << ": " << e.what();
        }
        // calls equal to failing_call shows that the callback was not polled again after it threw.
        EXPECT_EQ(calls, failing_call);
    }
    // Without a failing callback the same circuit ends with both failures in one message.
    pwl::DCOptions quiet;
    // A callback that always returns true adds no error of its own, so the combined
    // no-operating-point message appears.
    quiet.should_continue = [] { return true; };
    EXPECT_TRUE(StartsWith(message_of([&] {
                               pwl::compute_dc_operating_point(b.graph(), b.pool(), mask_of(b), {}, quiet,
                                                               static_cast<std::vector<bool>*>(nullptr), "op");
                           }),
                           "op: no DC operating point. The direct solve failed with: compute_dc_op: DC matrix "
                           "numerically singular"));
}

TEST(DcOperatingPoint, NonDirectStrategyFillsItsOwnReport) {
    CircuitBuilder b;
    build_bridge(b);
    pwl::DCOptions opt;
    // A non-direct strategy is run as asked, without trying the direct solve first.
    opt.strategy = pwl::DCStrategy::GminStepping;
    const pwl::DCOperatingPoint op = pwl::compute_dc_operating_point(
        b.graph(), b.pool(), mask_of(b), pwl::make_combined_diode_mosfet_refresh(), opt,
        static_cast<std::vector<bool>*>(nullptr), "op");
    EXPECT_EQ(op.report.strategy, pwl::DCStrategy::GminStepping);
    // The default ladder from 1e-2 to 1e-12 gives 11 rungs. One event round, because no diode
    // state was passed.
    EXPECT_EQ(op.report.rungs_attempted, 11);
    EXPECT_EQ(op.event_iterations, 1);
}
