#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "circuit/builder.hpp"
#include "circuit/models.hpp"
#include "circuit/pool.hpp"
#include "control/schedules.hpp"
#include "numerics/cache.hpp"
#include "numerics/cancelled.hpp"
#include "numerics/refresh.hpp"
#include "solvers/aborted.hpp"
#include "solvers/device_history.hpp"
#include "solvers/history.hpp"
#include "solvers/transient.hpp"
#include "solvers/transient_trbdf2.hpp"

#include "circuits.hpp"
#include "test_util.hpp"

using builder::CircuitBuilder;
using Eigen::VectorXd;
using solver::SimulationAborted;
using solver::SimulationResult;
using solver::TrBdf2Options;
using solver::TrBdf2Stats;
using test_util::message_of;
using topology::SwitchStateMask;

namespace {

solver::SwitchScheduleFn open_mask(const CircuitBuilder& b) {
    const std::uint64_t w = b.graph().num_switches();
    return [w](double) { return SwitchStateMask(w); };
}

TrBdf2Options window(double t_end, double rtol, double atol) {
    TrBdf2Options o;
    o.t_start = 0.0;
    o.t_end = t_end;
    o.rtol = rtol;
    o.atol = atol;
    return o;
}

// The run on a builder's circuit with a fresh cache, optional pieces empty unless given.
struct Runner {
    CircuitBuilder& b;
    pwl::PwlStateSpaceCache cache;
    TrBdf2Stats stats;
    explicit Runner(CircuitBuilder& builder) : b(builder), cache(builder.graph(), builder.pool()) { cache.build_lazy(0.0); }

    SimulationResult run(const TrBdf2Options& o, const solver::SwitchScheduleFn& fn,
                         const solver::NextEdgeFn& edges = {}, const solver::BExtraFn& extra = {},
                         const solver::StepObserverFn& observer = {}, const solver::ShouldContinueFn& go_on = {},
                         const std::optional<VectorXd>& x0 = std::nullopt,
                         const solver::SolverSnapshot* resume = nullptr, const solver::NonlinearRefreshFn& refresh = {}) {
        return solver::run_transient_trbdf2(cache, b.graph(), b.pool(), o, fn, extra, x0, &stats, edges, go_on,
                                            observer, refresh, resume);
    }
};

double at(const SimulationResult& r, std::uint64_t k, std::int32_t i) { return r.states.row(k)[i]; }

}  // namespace

// y' = t² over one step of h = 0.1: the estimate equals the true local error of the step (8.09e-5, twice the
// bare h·K·(...) form), and the run rejects or accepts the step by it.
TEST(TransientTrBdf2, ErrorEstimateMatchesTheTrueLocalError) {
    const double h = 0.1, g = solver::kTrBdf2Gamma;
    const double estimate = solver::trbdf2_local_error(0.0, g * h * g * h, h * h, h);

    // A 1 F capacitor fed t² amperes: v' = t².
    CircuitBuilder b;
    b.add_capacitor("C1", "v", "gnd", 1.0);
    const solver::BExtraFn source = [](double t) { return VectorXd::Constant(1, -t * t); };
    Runner one(b);
    TrBdf2Options o = window(h, 0.0, 1.0);
    o.h_init = o.h_max = h;
    const SimulationResult r = one.run(o, open_mask(b), {}, source);
    ASSERT_EQ(r.times.size(), 2u);
    const double true_error = at(r, 1, 0) - h * h * h / 3.0;
    EXPECT_NEAR(true_error, 8.09e-5, 0.01e-5);
    EXPECT_NEAR(std::fabs(estimate), std::fabs(true_error), 1e-3 * std::fabs(true_error));

    // With atol set so that the true error is 1.5 tolerances the step must be rejected; at 0.75 accepted.
    for (const auto& [ratio, rejected] : std::vector<std::pair<double, bool>>{{1.5, true}, {0.75, false}}) {
        Runner again(b);
        TrBdf2Options tight = o;
        tight.atol = std::fabs(true_error) / ratio;
        again.run(tight, open_mask(b), {}, source);
        EXPECT_EQ(again.stats.n_reject > 0, rejected) << "ratio " << ratio;
    }
}

// RC charging: the global error shrinks with rtol (second order: about rtol^(2/3)) and stays within a few rtol.
TEST(TransientTrBdf2, GlobalErrorFollowsRtol) {
    const double R = 1e3, C = 1e-6, V = 1.0, tau = R * C;
    CircuitBuilder b;
    b.add_voltage_source("V1", "in", "gnd", V).add_resistor("R1", "in", "out", R).add_capacitor("C1", "out", "gnd", C);
    const std::int32_t out = b.node_id_of("out");
    std::vector<double> errors;
    for (const double rtol : {1e-3, 1e-4, 1e-5, 1e-6}) {
        Runner run(b);
        TrBdf2Options o = window(5 * tau, rtol, 1e-12);
        o.h_max = tau;  // the step is rtol's choice, not the bound's
        const SimulationResult r = run.run(o, open_mask(b));
        double worst = 0.0;
        for (std::uint64_t k = 0; k < r.times.size(); ++k)
            worst = std::max(worst, std::fabs(at(r, k, out) - V * (1.0 - std::exp(-r.times[k] / tau))));
        EXPECT_LT(worst, 10 * rtol * V) << "rtol " << rtol;
        errors.push_back(worst);
        EXPECT_DOUBLE_EQ(r.times.back(), 5 * tau);
    }
    for (std::size_t i = 1; i < errors.size(); ++i) EXPECT_LT(errors[i], errors[i - 1] / 3.0) << i;
}

// No capacitor or inductor: nothing to err, so every step grows by the largest factor up to h_max.
TEST(TransientTrBdf2, ResistiveCircuitGrowsTheStepByTheLargestFactor) {
    CircuitBuilder b;
    b.add_voltage_source("V1", "in", "gnd", 1.0).add_resistor("R1", "in", "out", 1.0).add_resistor("R2", "out", "gnd", 1.0);
    Runner run(b);
    TrBdf2Options o = window(1.0, 1e-6, 1e-9);
    o.h_init = 1e-6;
    o.h_max = 0.1;
    const SimulationResult r = run.run(o, open_mask(b));
    ASSERT_GT(r.times.size(), 10u);
    double h = 1e-6;
    for (std::size_t k = 1; k < 8; ++k) {
        EXPECT_NEAR(r.times[k] - r.times[k - 1], h, 1e-12) << k;
        h = std::min(5 * h, 0.1);
    }
    EXPECT_EQ(run.stats.n_reject, 0u);
    EXPECT_NEAR(at(r, r.times.size() - 1, b.node_id_of("out")), 0.5, 1e-12);
}

// The buck converter with the native two-switch schedule and its edge hints: every gate edge is a sample time,
// and the averaged output matches the continuous-conduction value with the switch and diode resistances.
TEST(TransientTrBdf2, BuckLandsOnEveryGateEdgeAndAveragesRight) {
    circuits::Buck buck;
    const double T = 1.0 / circuits::Buck::f;
    const sources::NativePwm2Switch pwm(T, circuits::Buck::duty, static_cast<std::int32_t>(buck.b.graph().num_switches()), true);
    Runner run(buck.b);
    const double t_end = 12e-3;
    TrBdf2Options o = window(t_end, 1e-6, 1e-9);
    o.h_max = T / 4;
    const SimulationResult r = run.run(o, [&](double t) { return pwm(t); },
                                       [&](double t) { return pwm.next_edge_after(t); });
    ASSERT_TRUE(r.final_snapshot.valid);
    std::uint64_t edges = 0;
    for (double e = pwm.next_edge_after(0.0); e < t_end - 1e-9; e = pwm.next_edge_after(e), ++edges)
        ASSERT_TRUE(std::binary_search(r.times.begin(), r.times.end(), e)) << "edge at " << e;
    EXPECT_GE(run.stats.n_gate_events, edges);
    EXPECT_LT(r.times.size(), 60 * (t_end / T));  // long steps between the edges

    // Time average over the last 200 whole periods (trapezoids between samples; the ripple is small).
    const double a = t_end - 200 * T;
    double area = 0.0;
    for (std::size_t k = 1; k < r.times.size(); ++k) {
        if (r.times[k] <= a + 1e-12) continue;
        area += 0.5 * (at(r, k, buck.out) + at(r, k - 1, buck.out)) * (r.times[k] - r.times[k - 1]);
    }
    const double average = area / (t_end - a);
    EXPECT_NEAR(average / circuits::Buck::analytic_average(), 1.0, 1e-4) << average;
}

// Half-wave rectifier: the diode stops conducting where the source crosses zero (T/2), located within the
// event tolerance.
TEST(TransientTrBdf2, RectifierCommutationIsLocatedAtTheZeroCrossing) {
    const double f = 50.0;
    CircuitBuilder b;
    b.add_sine_voltage_source("V1", "in", "gnd", 0.0, 10.0, f).add_diode("D1", "in", "out", 100.0, 1e-9, 0.0)
        .add_resistor("R1", "out", "gnd", 10.0);
    Runner run(b);
    const SimulationResult r = run.run(window(0.75 / f, 1e-6, 1e-9), open_mask(b));
    const std::int32_t diode = b.branch_id_of("D1");
    const solver::CommutationEvent* off = nullptr;
    for (const auto& e : r.commutation_events)
        if (e.branch_id == diode && !e.new_state && e.t_estimated > 0.25 / f) off = &e;
    ASSERT_NE(off, nullptr);
    const double h_max = 1.0 / (20 * f);
    EXPECT_NEAR(off->t_estimated, 0.5 / f, std::max(1e-4 * h_max, 0.75 / f * 1e-11)) << off->t_estimated;
    EXPECT_TRUE(std::binary_search(r.times.begin(), r.times.end(), off->t_estimated));
    EXPECT_GE(run.stats.n_diode_events, 1u);
    // Conducting half: the load sees the source less the diode's resistive share.
    const std::size_t k = static_cast<std::size_t>(std::lower_bound(r.times.begin(), r.times.end(), 0.25 / f) - r.times.begin());
    const double expect = 10.0 * std::sin(2 * M_PI * f * r.times[k]) * 10.0 / (10.0 + 0.01);
    EXPECT_NEAR(at(r, k, b.node_id_of("out")), expect, 1e-3);
}

// Without a next-edge hint the edge is found by bisection and the step ends within h_min after it.
TEST(TransientTrBdf2, EdgesWithoutHintsAreBisected) {
    CircuitBuilder b;
    b.add_voltage_source("V1", "in", "gnd", 1.0).add_switch("S1", "in", "out", 10.0, 1e-9)
        .add_capacitor("C1", "out", "gnd", 1e-6).add_resistor("R1", "out", "gnd", 1e3);
    const double edge = 0.3e-3;
    const solver::SwitchScheduleFn closes = [edge](double t) {
        SwitchStateMask m(1);
        m.set(0, t >= edge);
        return m;
    };
    Runner run(b);
    TrBdf2Options o = window(1e-3, 1e-5, 1e-9);
    const SimulationResult r = run.run(o, closes);
    const double h_min = 1e-3 * 1e-11;
    const auto it = std::lower_bound(r.times.begin(), r.times.end(), edge);
    ASSERT_NE(it, r.times.end());
    EXPECT_LE(*it - edge, h_min);
    EXPECT_EQ(run.stats.n_gate_events, 1u);
}

TEST(TransientTrBdf2, ObserverRunsOnItsPeriodOrAfterEveryStep) {
    CircuitBuilder b;
    b.add_voltage_source("V1", "in", "gnd", 1.0).add_resistor("R1", "in", "out", 1e3).add_capacitor("C1", "out", "gnd", 1e-6);
    std::vector<double> seen;
    const solver::StepObserverFn observer = [&](double t, const VectorXd&) { seen.push_back(t); };
    {
        Runner run(b);
        TrBdf2Options o = window(1e-3, 1e-4, 1e-9);
        o.observer_period = 0.25e-3;
        const SimulationResult r = run.run(o, open_mask(b), {}, {}, observer);
        ASSERT_EQ(seen.size(), 4u);
        for (std::size_t k = 0; k < 4; ++k) {
            EXPECT_NEAR(seen[k], 0.25e-3 * static_cast<double>(k), 1e-14);
            EXPECT_TRUE(std::binary_search(r.times.begin(), r.times.end(), seen[k]) ||
                        std::fabs(*std::lower_bound(r.times.begin(), r.times.end(), seen[k]) - seen[k]) < 1e-14);
        }
        EXPECT_EQ(run.stats.n_ctrl_ticks, 4u);
    }
    {
        // Period 0: after every accepted step (and at the start), never silently not at all.
        seen.clear();
        Runner run(b);
        const SimulationResult r = run.run(window(1e-3, 1e-4, 1e-9), open_mask(b), {}, {}, observer);
        ASSERT_EQ(seen.size(), r.times.size() - 1);
        for (std::size_t k = 0; k < seen.size(); ++k) EXPECT_EQ(seen[k], r.times[k]);
        EXPECT_EQ(run.stats.n_ctrl_ticks, seen.size());
    }
}

TEST(TransientTrBdf2, StopsEarlyOrOnItsStepBudget) {
    CircuitBuilder b;
    b.add_voltage_source("V1", "in", "gnd", 1.0).add_resistor("R1", "in", "out", 1e3).add_capacitor("C1", "out", "gnd", 1e-6);
    {
        Runner run(b);
        const SimulationResult r = run.run(window(1e-3, 1e-4, 1e-9), open_mask(b), {}, {}, {}, [] { return false; });
        EXPECT_EQ(r.times, std::vector<double>{0.0});
        EXPECT_TRUE(r.final_snapshot.valid);
        EXPECT_EQ(r.final_snapshot.t, 0.0);
    }
    {
        Runner run(b);
        TrBdf2Options o = window(1e-3, 1e-4, 1e-9);
        o.max_steps = 1;
        try {
            run.run(o, open_mask(b));
            FAIL() << "no abort";
        } catch (const SimulationAborted& e) {
            EXPECT_EQ(std::string(e.what()).rfind("run_transient_trbdf2: max_steps (1) exhausted at t = ", 0), 0u) << e.what();
            EXPECT_EQ(e.partial.times.front(), 0.0);
            EXPECT_EQ(e.t_failed, e.partial.times.back());
            EXPECT_FALSE(e.partial.final_snapshot.valid);
        }
    }
}

// A run split in two at a snapshot continues the same trajectory (to the tolerance: the resumed run restarts its
// step size).
TEST(TransientTrBdf2, ResumesFromItsSnapshot) {
    CircuitBuilder b;
    b.add_voltage_source("V1", "in", "gnd", 1.0).add_resistor("R1", "in", "x", 10.0).add_inductor("L1", "x", "out", 1e-3)
        .add_capacitor("C1", "out", "gnd", 1e-6).add_resistor("R2", "out", "gnd", 100.0);
    Runner first(b);
    const SimulationResult a = first.run(window(0.5e-3, 1e-7, 1e-12), open_mask(b));
    Runner second(b);
    TrBdf2Options o = window(0.5e-3, 1e-7, 1e-12);
    const SimulationResult c = second.run(o, open_mask(b), {}, {}, {}, {}, std::nullopt, &a.final_snapshot);
    Runner whole(b);
    const SimulationResult w = whole.run(window(1e-3, 1e-7, 1e-12), open_mask(b));
    const std::int32_t out = b.node_id_of("out");
    EXPECT_NEAR(c.final_snapshot.x[out], w.final_snapshot.x[out], 1e-5);

    solver::SolverSnapshot other = a.final_snapshot;
    other.x.resize(2);
    Runner bad(b);
    EXPECT_EQ(message_of<std::invalid_argument>([&] { bad.run(o, open_mask(b), {}, {}, {}, {}, std::nullopt, &other); }),
              "run_transient_trbdf2(resume_from=...): the snapshot's state vector has 2 entries but this circuit has " +
                  std::to_string(a.final_snapshot.x.size()) + " — it belongs to a different circuit.");
}

TEST(TransientTrBdf2, RefusesWhatCannotGiveARightAnswer) {
    CircuitBuilder b;
    b.add_voltage_source("V1", "in", "gnd", 1.0).add_nonlinear_diode("D1", "in", "out", models::IdealDiode::Params{})
        .add_resistor("R1", "out", "gnd", 1.0);
    Runner run(b);
    const TrBdf2Options o = window(1e-3, 1e-4, 1e-9);
    EXPECT_EQ(message_of<std::invalid_argument>([&] { run.run(o, {}); }),
              "run_transient_trbdf2: switch_fn is required (pass an all-open mask function for uncontrolled circuits)");
    EXPECT_EQ(message_of<std::invalid_argument>([&] { run.run(o, open_mask(b)); }),
              "run_transient_trbdf2: the circuit has nonlinear devices but no nonlinear-refresh callback was supplied "
              "— the stages would solve the linear skeleton and silently return the wrong answer.");
    EXPECT_EQ(message_of<std::invalid_argument>([&] { run.run(window(0.0, 1e-4, 1e-9), open_mask(b)); }),
              "run_transient_trbdf2: t_end must exceed t_start");
    EXPECT_NE(message_of<std::invalid_argument>([&] { run.run(window(1e-3, 0.0, 0.0), open_mask(b)); })
                  .find("rtol and atol are both 0"),
              std::string::npos);
    // A NaN end is named, not blamed on the order of the ends; tolerances below rounding are unreachable, not a
    // singular circuit found after the step has shrunk to nothing.
    TrBdf2Options nan_start = window(1e-3, 1e-4, 1e-9);
    nan_start.t_start = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(message_of<std::invalid_argument>([&] { run.run(nan_start, open_mask(b)); }),
              "run_transient_trbdf2: t_start must be finite, got nan");
    EXPECT_EQ(message_of<std::invalid_argument>(
                  [&] { run.run(window(std::numeric_limits<double>::quiet_NaN(), 1e-4, 1e-9), open_mask(b)); }),
              "run_transient_trbdf2: t_end must be finite, got nan");
    EXPECT_EQ(message_of<std::invalid_argument>([&] { run.run(window(1e-3, 1e-300, 1e-300), open_mask(b)); })
                  .rfind("run_transient_trbdf2: the tolerance is unreachable: rtol = 1e-300 and atol = 1e-300", 0),
              0u);
    // Step lengths that cannot advance t (or whose matrix is singular long before) are refused by name; the
    // floor is 1e-15 s, or 16 roundings of the latest time of the run.
    {
        struct Case {
            double TrBdf2Options::*field;
            const char* name;
            double t_start, value;
            bool refused;
        };
        const Case cases[] = {
            {&TrBdf2Options::h_max, "h_max", 0.0, 5e-324, true},
            {&TrBdf2Options::h_init, "h_init", 0.0, 1e-16, true},
            {&TrBdf2Options::h_min, "h_min", 0.0, 9e-16, true},
            {&TrBdf2Options::h_max, "h_max", 1e3, 1e-12, true},   // below 16 roundings of t = 1000 s
            {&TrBdf2Options::h_max, "h_max", 1e3, 1e-11, false},  // 3.6e-12 is the floor there
            {&TrBdf2Options::h_min, "h_min", 0.0, 1e-15, false},
        };
        for (const Case& c : cases) {
            TrBdf2Options bad = window(c.t_start + 1e-3, 1e-4, 1e-9);
            bad.t_start = c.t_start;
            bad.*c.field = c.value;
            bad.max_steps = 1;  // an accepted value is then seen only as far as the first step
            const std::string m = message_of<std::exception>([&] {
                run.run(bad, open_mask(b), {}, {}, {}, {}, std::nullopt, nullptr, pwl::make_combined_diode_mosfet_refresh());
            });
            const std::string head = std::string("run_transient_trbdf2: ") + c.name + " = ";
            EXPECT_EQ(m.rfind(head, 0) == 0, c.refused) << c.name << " = " << c.value << ": " << m;
            if (c.refused) EXPECT_NE(m.find("is too short to form a step"), std::string::npos) << m;
        }
    }
    EXPECT_EQ(message_of<std::invalid_argument>([&] {
                  run.run(o, open_mask(b), {}, {}, {}, {}, VectorXd::Zero(1), nullptr, pwl::make_combined_diode_mosfet_refresh());
              }),
              "run_transient_trbdf2: initial_state has size 1, expected " + std::to_string(b.pool().state_size(b.graph())));

    // A cache over another circuit answers for other matrices.
    CircuitBuilder other;
    other.add_voltage_source("V1", "in", "gnd", 1.0).add_resistor("R1", "in", "gnd", 1.0);
    pwl::PwlStateSpaceCache foreign(other.graph(), other.pool());
    EXPECT_NE(message_of<std::invalid_argument>([&] {
                  solver::run_transient_trbdf2(foreign, b.graph(), b.pool(), o, open_mask(b), {}, std::nullopt, nullptr,
                                               {}, {}, {}, pwl::make_combined_diode_mosfet_refresh(), nullptr);
              }).find("the cache belongs to another"),
              std::string::npos);
    // A binding's hold on one cache does not license a run on another; the run's own cache stays free.
    {
        const pwl::CacheUseGuard foreign_hold(foreign);
        EXPECT_EQ(message_of<std::invalid_argument>([&] {
                      solver::run_transient_trbdf2(foreign_hold, run.cache, b.graph(), b.pool(), o, open_mask(b), {},
                                                   std::nullopt, nullptr, {}, {}, {},
                                                   pwl::make_combined_diode_mosfet_refresh(), nullptr);
                  }),
                  "run_transient_trbdf2: the hold given is on another cache than the one to run on");
        EXPECT_FALSE(run.cache.in_use());
    }
}

// With the smooth diode and the caller's refresh, every stage goes through Newton: a smooth-diode rectifier into
// an RC load stays close to the PWL picture.
TEST(TransientTrBdf2, NewtonStagesWithTheCallersRefresh) {
    CircuitBuilder b;
    b.add_sine_voltage_source("V1", "in", "gnd", 0.0, 10.0, 50.0).add_nonlinear_diode("D1", "in", "out", models::IdealDiode::Params{})
        .add_resistor("R1", "out", "gnd", 100.0).add_capacitor("C1", "out", "gnd", 10e-6);
    Runner run(b);
    const SimulationResult r = run.run(window(20e-3, 1e-5, 1e-8), open_mask(b), {}, {}, {}, {}, std::nullopt, nullptr,
                                       pwl::make_combined_diode_mosfet_refresh());
    double peak = 0.0;
    for (std::size_t k = 0; k < r.times.size(); ++k) peak = std::max(peak, at(r, k, b.node_id_of("out")));
    EXPECT_GT(peak, 8.5);
    EXPECT_LT(peak, 10.0);
    EXPECT_GT(run.stats.n_accept, 20u);
}

// A mask under which a node floats fails the run with the partial result, never with made-up numbers.
TEST(TransientTrBdf2, SingularMaskAbortsWithThePartialResult) {
    CircuitBuilder b;
    b.add_voltage_source("V1", "in", "gnd", 1.0).add_switch("S1", "in", "x", 1.0, 0.0).add_resistor("R", "in", "gnd", 1.0)
        .add_capacitor("C1", "in", "gnd", 1e-6);
    const solver::SwitchScheduleFn opens = [](double t) {
        SwitchStateMask m(1);
        m.set(0, t < 0.5e-3);
        return m;
    };
    Runner run(b);
    try {
        run.run(window(1e-3, 1e-4, 1e-9), opens);
        FAIL() << "no abort";
    } catch (const SimulationAborted& e) {
        EXPECT_NE(std::string(e.what()).find("singular"), std::string::npos) << e.what();
        EXPECT_GT(e.partial.times.size(), 1u);
        EXPECT_NEAR(e.t_failed, 0.5e-3, 1e-9);
    }
}

// A source vector the caller computed wrong is refused at once, naming the entry: no step length cures it.
TEST(TransientTrBdf2, RefusesAWrongSourceVector) {
    CircuitBuilder b;
    b.add_voltage_source("V1", "in", "gnd", 1.0).add_resistor("R1", "in", "out", 1e3).add_capacitor("C1", "out", "gnd", 1e-6);
    const auto n = static_cast<Eigen::Index>(b.pool().state_size(b.graph()));
    Runner run(b);
    const solver::BExtraFn nan_after = [n](double t) {
        VectorXd v = VectorXd::Zero(n);
        if (t > 0.5e-3) v[1] = std::nan("");
        return v;
    };
    const std::string m = message_of<std::invalid_argument>([&] { run.run(window(1e-3, 1e-4, 1e-9), open_mask(b), {}, nan_after); });
    EXPECT_EQ(m.rfind("run_transient_trbdf2: b_extra_fn returned a non-finite value (nan) at entry 1 for t = ", 0), 0u) << m;
    const solver::BExtraFn short_vector = [](double) { return VectorXd::Zero(1); };
    EXPECT_EQ(message_of<std::invalid_argument>([&] { run.run(window(1e-3, 1e-4, 1e-9), open_mask(b), {}, short_vector); }),
              "run_transient_trbdf2: b_extra_fn returned a vector of 1 entries but the circuit's state has " + std::to_string(n));
}

namespace {

// A capacitor integrated through the device-history hook, by its charge q = C·v: a stand-in for the smooth
// families, exercising every call the run makes of them (stages in both modes, the stage capture, the error
// samples, updates, save and rollback).
struct HookCalls {
    int captures = 0, bdf2_refreshes = 0;
};

class ChargeCapacitor final : public solver::DeviceHistory {
public:
    ChargeCapacitor(std::int32_t a, double C, HookCalls& calls) : a_(a), C_(C), calls_(calls) {}
    solver::HistorySlot slot() const noexcept override { return solver::HistorySlot::Coss; }
    std::size_t size() const noexcept override { return 1; }
    bool stamps(pwl::StoredKind k) const noexcept override { return k == pwl::StoredKind::NonlinearCapacitor; }
    void init_from_state(const VectorXd& x) override {
        q_prev_ = C_ * x[a_];
        i_prev_ = 0.0;
    }
    double refresh(const VectorXd& x, Eigen::SparseMatrix<double>& J, VectorXd& F, double h, int mode) override {
        const double q = C_ * x[a_];
        double d, c;
        if (mode == solver::kModeBdf2) {
            ++calls_.bdf2_refreshes;
            d = (solver::kTrBdf2K1 * q_stage_ + solver::kTrBdf2StageCoeff * q + solver::kTrBdf2K2 * q_prev_) / h;
            c = C_ * solver::kTrBdf2StageCoeff / h;
        } else {
            d = (q - q_prev_) * 2.0 / h - i_prev_;
            c = C_ * 2.0 / h;
        }
        F[a_] += d;
        J.coeffRef(a_, a_) += c;
        return std::fabs(d);
    }
    void capture_stage(const VectorXd& x_gamma, double) override {
        q_stage_ = C_ * x_gamma[a_];
        ++calls_.captures;
    }
    void error_samples(const VectorXd& x_gamma, const VectorXd& x_end, double h,
                       std::vector<solver::StageErrorSample>& out) const override {
        const double u = solver::kTrBdf2Gamma * h, qg = C_ * x_gamma[a_], q1 = C_ * x_end[a_];
        out.push_back(solver::StageErrorSample{
            i_prev_, (qg - q_prev_) * 2.0 / u - i_prev_,
            (solver::kTrBdf2StageCoeff * q1 + solver::kTrBdf2K1 * qg + solver::kTrBdf2K2 * q_prev_) / h, q_prev_, q1});
    }
    void update(const VectorXd& x, double h, int mode) override {
        const double q = C_ * x[a_];
        if (mode == solver::kModeBdf2)
            i_prev_ = (solver::kTrBdf2StageCoeff * q + solver::kTrBdf2K1 * q_stage_ + solver::kTrBdf2K2 * q_prev_) / h;
        else
            i_prev_ = (q - q_prev_) * 2.0 / h - i_prev_;
        q_prev_ = q;
    }
    void save() override { saved_ = {q_prev_, i_prev_}; }
    void rollback() override {
        q_prev_ = saved_[0];
        i_prev_ = saved_[1];
    }
    void to_flat(std::vector<double>& out) const override { out = {C_ == 0 ? 0 : q_prev_ / C_, q_prev_, i_prev_}; }
    void from_flat(const std::vector<double>& v) override {
        q_prev_ = v.at(1);
        i_prev_ = v.at(2);
    }

private:
    std::int32_t a_;
    double C_;
    HookCalls& calls_;
    double q_prev_ = 0.0, i_prev_ = 0.0, q_stage_ = 0.0;
    std::array<double, 2> saved_{0.0, 0.0};
};

}  // namespace

// The same RC charge with its capacitor as a linear element and as a device-history family (through Newton): the
// family's stages, error samples and updates give the linear run's accuracy at a like number of steps.
TEST(TransientTrBdf2, DrivesDeviceHistoriesThroughTheHook) {
    const double R = 1e3, C = 1e-6;
    TrBdf2Options o = window(3e-3, 1e-5, 0.0);  // relative tolerance only: charge and voltage weigh alike
    o.h_max = 1e-3;
    CircuitBuilder linear;
    linear.add_voltage_source("V1", "in", "gnd", 1.0).add_resistor("R1", "in", "out", R).add_capacitor("C1", "out", "gnd", C);
    Runner lin(linear);
    const SimulationResult a = lin.run(o, open_mask(linear));

    CircuitBuilder hooked;
    hooked.add_voltage_source("V1", "in", "gnd", 1.0).add_resistor("R1", "in", "out", R);
    const std::int32_t out = hooked.node_id_of("out");
    const std::int32_t id = hooked.add_branch("Cq", out, -1, topology::BranchKind::Nonlinear);
    hooked.pool().add_nonlinear_capacitor(id, pwl::NonlinearCapacitorParams{C, 1.0, 0.0, -1e9});
    HookCalls calls;
    std::vector<std::unique_ptr<solver::DeviceHistory>> families;
    families.push_back(std::make_unique<ChargeCapacitor>(out, C, calls));
    pwl::PwlStateSpaceCache cache(hooked.graph(), hooked.pool());
    TrBdf2Stats stats;
    const SimulationResult b = solver::run_transient_trbdf2_with_histories(
        std::move(families), cache, hooked.graph(), hooked.pool(), o, open_mask(hooked), {}, std::nullopt, &stats, {},
        {}, {}, {}, nullptr);

    // Both follow the exact charge to the tolerance; without the family's error samples the hooked run would have
    // nothing to control and would stride to h_max in a few steps.
    auto worst = [&](const SimulationResult& r, std::int32_t node) {
        double w = 0.0;
        for (std::size_t k = 0; k < r.times.size(); ++k)
            w = std::max(w, std::fabs(at(r, k, node) - (1.0 - std::exp(-r.times[k] / (R * C)))));
        return w;
    };
    EXPECT_LT(worst(a, linear.node_id_of("out")), 10 * o.rtol);
    EXPECT_LT(worst(b, out), 10 * o.rtol);
    EXPECT_GT(b.times.size(), a.times.size() * 7 / 10);
    EXPECT_LT(b.times.size(), a.times.size() * 13 / 10);
    EXPECT_GE(calls.captures, static_cast<int>(stats.n_accept));
    EXPECT_GT(calls.bdf2_refreshes, 0);
    EXPECT_EQ(b.final_snapshot.coss_history.size(), 3u);
}

// The magnetics families under TR-BDF2, against an RK4 integration of their circuit equation along the run's own
// samples: the stage capture, the BDF2 updates and the error samples of each family carry the accuracy.
double worst_against_rk4(const SimulationResult& r, std::int32_t index, const std::function<double(double)>& f) {
    double y = r.states.row(0)[index], worst = 0.0;
    for (std::size_t k = 1; k < r.times.size(); ++k) {
        const int n = 200;
        const double h = (r.times[k] - r.times[k - 1]) / n;
        for (int s = 0; s < n; ++s) {
            const double k1 = f(y), k2 = f(y + 0.5 * h * k1), k3 = f(y + 0.5 * h * k2), k4 = f(y + h * k3);
            y += h / 6 * (k1 + 2 * k2 + 2 * k3 + k4);
        }
        worst = std::max(worst, std::fabs(r.states.row(k)[index] - y));
    }
    return worst;
}

TEST(TransientTrBdf2, NonlinearCapacitorChargesLikeItsOde) {
    // 10 V through 1 kΩ into C(v) = C0 / (1 + v/V0)^m: C(v) dv/dt = (10 − v)/R. No caller refresh is needed.
    CircuitBuilder b;
    b.add_voltage_source("V1", "in", "gnd", 10.0).add_resistor("R1", "in", "a", 1e3);
    const pwl::NonlinearCapacitorParams p{1e-6, 2.0, 0.5, -0.9};
    const std::int32_t a = b.node_id_of("a");
    b.pool().add_nonlinear_capacitor(b.add_branch("C1", a, -1, topology::BranchKind::Nonlinear), p);
    Runner run(b);
    TrBdf2Options o = window(2e-3, 1e-6, 1e-9);
    o.h_max = 1e-3;
    const SimulationResult r = run.run(o, open_mask(b));
    const double worst = worst_against_rk4(
        r, a, [&](double v) { return (10.0 - v) / 1e3 / models::NonlinearCapacitor::capacitance(v, p); });
    EXPECT_LT(worst, 1e-4 * 10.0);
    EXPECT_GT(r.final_snapshot.x[a], 5.0);
    EXPECT_EQ(r.final_snapshot.coss_history.size(), 3u);
}

TEST(TransientTrBdf2, SaturableInductorRisesLikeItsOde) {
    // 1 V through 1 Ω into λ(i) = (L0 − Lr)·Is·atan(i/Is) + Lr·i: dλ/dt = L(i)·di/dt = 1 − i.
    const double L0 = 1e-3, Is = 0.3, Lr = 5e-5;
    CircuitBuilder b;
    b.add_voltage_source("V1", "in", "gnd", 1.0).add_resistor("R1", "in", "x", 1.0).add_saturable_inductor("L1", "x", "gnd", L0, Is, Lr);
    Runner run(b);
    TrBdf2Options o = window(3e-3, 1e-6, 1e-9);
    o.h_max = 1e-3;
    const SimulationResult r = run.run(o, open_mask(b), {}, {}, {}, {}, std::nullopt, nullptr,
                                       pwl::make_combined_diode_mosfet_refresh());
    const std::int32_t j = b.pool().branch_var_id_for_inductor(b.branch_id_of("L1"), b.graph());
    const double worst = worst_against_rk4(
        r, j, [&](double i) { return (1.0 - i) / ((L0 - Lr) / (1.0 + (i / Is) * (i / Is)) + Lr); });
    EXPECT_LT(worst, 1e-4);
    EXPECT_GT(r.final_snapshot.x[j], 0.9);
    EXPECT_EQ(r.final_snapshot.saturable_history.size(), 7u);
}

namespace {

// Largest deviation of one state entry of a TR-BDF2 run from the fixed-step trapezoidal run at step dt over the
// same window, the fixed run read between its grid points linearly; also the largest magnitude of the reference.
std::pair<double, double> deviation_from_fixed_step(CircuitBuilder& b, const TrBdf2Options& o, double dt,
                                                    std::int32_t index, const std::optional<VectorXd>& x0,
                                                    const solver::NonlinearRefreshFn& refresh, TrBdf2Stats* stats = nullptr) {
    pwl::PwlStateSpaceCache cache(b.graph(), b.pool());
    const SimulationResult r = solver::run_transient_trbdf2(cache, b.graph(), b.pool(), o, open_mask(b), {}, x0, stats,
                                                            {}, {}, {}, refresh, nullptr);
    pwl::PwlStateSpaceCache fixed_cache(b.graph(), b.pool());
    fixed_cache.build_lazy(dt);
    solver::SimulationOptions fo;
    fo.t_end = o.t_end;
    fo.dt = dt;
    const SimulationResult f = solver::run_transient(fixed_cache, b.graph(), b.pool(), fo, open_mask(b), {}, false,
                                                     refresh, {}, x0 ? &*x0 : nullptr, {}, nullptr);
    double worst = 0.0, peak = 0.0;
    for (std::size_t s = 0; s < r.times.size(); ++s) {
        // Within the first fixed step the algebraic unknowns jump from the zero start: nothing to interpolate.
        if (r.times[s] < dt) continue;
        const double pos = r.times[s] / dt;
        const auto i = std::min(static_cast<std::size_t>(pos), f.times.size() - 2);
        const double w = pos - static_cast<double>(i);
        const double ref = (1.0 - w) * at(f, i, index) + w * at(f, i + 1, index);
        worst = std::max(worst, std::fabs(at(r, s, index) - ref));
        peak = std::max(peak, std::fabs(ref));
    }
    return {worst, peak};
}

}  // namespace

// Coupled windings (primary driven through R1, secondary loaded by R2): the mutual terms of the stages and of
// the error estimate, against the fixed-step trapezoidal run at a step far below the circuit's time constants.
TEST(TransientTrBdf2, CoupledInductorsAgreeWithTheTrapezoidalRun) {
    const double L1 = 1e-3, L2 = 4e-3, k = 0.8;
    CircuitBuilder b;
    b.add_voltage_source("V1", "in", "gnd", 5.0).add_resistor("R1", "in", "p", 2.0).add_inductor("L1", "p", "gnd", L1)
        .add_inductor("L2", "s", "gnd", L2).add_resistor("R2", "s", "gnd", 10.0);
    b.pool().add_inductor_coupling({b.branch_id_of("L1"), b.branch_id_of("L2"), L1, L2, k});
    const std::int32_t j2 = b.pool().branch_var_id_for_inductor(b.branch_id_of("L2"), b.graph());
    const auto [worst, peak] = deviation_from_fixed_step(b, window(2e-3, 1e-7, 1e-10), 1e-8, j2, std::nullopt, {});
    EXPECT_GT(peak, 0.05);
    EXPECT_LT(worst, 1e-4 * peak);
}

// A stage whose Newton iteration keeps failing shrinks the step by 4 per attempt and gives up only at h_min,
// naming the failure; a cancellation raised inside passes through untouched.
TEST(TransientTrBdf2, NewtonFailureShrinksToHminThenAborts) {
    CircuitBuilder b;
    b.add_voltage_source("V1", "in", "gnd", 1.0).add_resistor("R1", "in", "out", 1e3).add_capacitor("C1", "out", "gnd", 1e-6);
    const solver::NonlinearRefreshFn refuses = [](const VectorXd&, Eigen::SparseMatrix<double>&, VectorXd&,
                                                  const topology::Graph&, const pwl::DevicePool&) -> double {
        throw std::runtime_error("refresh says no");
    };
    Runner run(b);
    TrBdf2Options o = window(1e-3, 1e-4, 1e-9);
    o.h_init = 1e-6;
    o.h_max = 1e-6;
    o.h_min = 1e-6 / 1024.0;
    try {
        run.run(o, open_mask(b), {}, {}, {}, {}, std::nullopt, nullptr, refuses);
        FAIL() << "no abort";
    } catch (const SimulationAborted& e) {
        EXPECT_EQ(std::string(e.what()).rfind("run_transient_trbdf2: Newton failed at t = 0 with h already at h_min — ", 0), 0u) << e.what();
        EXPECT_NE(std::string(e.what()).find("refresh says no"), std::string::npos);
        EXPECT_EQ(e.partial.times, std::vector<double>{0.0});
    }
    EXPECT_EQ(run.stats.n_newton_retries, 6u);  // 1e-6, /4, /16, /64, /256, then h_min
    EXPECT_EQ(run.stats.n_reject, 6u);

    const solver::NonlinearRefreshFn cancels = [](const VectorXd&, Eigen::SparseMatrix<double>&, VectorXd&,
                                                  const topology::Graph&, const pwl::DevicePool&) -> double {
        throw analysis::Cancelled("refresh", -1);
    };
    Runner again(b);
    EXPECT_THROW(again.run(o, open_mask(b), {}, {}, {}, {}, std::nullopt, nullptr, cancels), analysis::Cancelled);
}


// The semiconductor families under TR-BDF2 (stage capture from the stage's companion, BDF2 updates, error
// samples), against the fixed-step trapezoidal run at a step far below their time constants.
TEST(TransientTrBdf2, ChargeStoringDiodeRecoversLikeTheFixedStepRun) {
    // A 1 MHz sine into the diode: every negative half-wave starts with a reverse-recovery current.
    const double tau = 1e-7;
    CircuitBuilder b;
    b.add_sine_voltage_source("VS", "in", "gnd", 0.0, 5.0, 1e6).add_resistor("R1", "in", "a", 10.0)
        .add_lauritzen_diode("D1", "a", "gnd", 1e-12, 1.0, 0.025852, tau, tau / 10.0);
    TrBdf2Options o = window(3e-6, 1e-6, 1e-9);
    TrBdf2Stats stats;
    const auto [worst, peak] = deviation_from_fixed_step(b, o, 1e-10, b.node_id_of("a"), std::nullopt,
                                                          pwl::make_combined_diode_mosfet_refresh(), &stats);
    EXPECT_GT(peak, 1.0);
    EXPECT_LT(worst, 2e-3 * peak);
    EXPECT_GT(stats.n_accept, 20u);
}

TEST(TransientTrBdf2, IgbtTailDecaysLikeTheFixedStepRun) {
    // A smooth gate (15 V sine offset to swing 0..15 V at 100 kHz) turns the IGBT on and off; the tail follows
    // every turn-off.
    CircuitBuilder b;
    b.add_voltage_source("V1", "in", "gnd", 100.0).add_resistor("R1", "in", "c", 10.0)
        .add_igbt_level1("Q1", "c", "gnd", "g", 1.5, 0.05, 5.0, 10.0, 0.01, false, 1e-6, 0.2)
        .add_sine_voltage_source("VG", "g", "gnd", 7.5, 7.5, 1e5);
    TrBdf2Options o = window(20e-6, 1e-6, 1e-9);
    const auto [worst, peak] = deviation_from_fixed_step(b, o, 1e-9, b.node_id_of("c"), std::nullopt,
                                                          pwl::make_combined_diode_mosfet_refresh());
    EXPECT_GT(peak, 50.0);
    EXPECT_LT(worst, 2e-3 * peak);
}

TEST(TransientTrBdf2, MachineSlowsDownLikeTheFixedStepRun) {
    // A spinning machine feeding star resistors: its speed and phase currents decay together.
    CircuitBuilder b;
    b.add_pmsm_mna("PM", "a", "b", "c", "gnd", "w", "th", 0.5, 1e-3, 1e-3, 0.1, 2.0, 1e-4, 0.0, 0.0, 0.0, 300.0, 0.0);
    for (const char* ph : {"a", "b", "c"}) b.add_resistor(std::string("RL_") + ph, ph, "gnd", 1.0);
    const VectorXd x0 = b.initial_state();
    TrBdf2Options o = window(5e-3, 1e-6, 1e-9);
    TrBdf2Stats stats;
    const std::int32_t ia = b.pool().branch_var_id_for_inductor(b.branch_id_of("PM_a"), b.graph());
    const solver::NonlinearRefreshFn refresh = pwl::make_combined_diode_mosfet_refresh();
    const auto [worst, peak] = deviation_from_fixed_step(b, o, 1e-6, ia, x0, refresh, &stats);
    EXPECT_GT(peak, 1.0);
    EXPECT_LT(worst, 2e-3 * peak);
    const auto [w_worst, w_peak] = deviation_from_fixed_step(b, o, 1e-6, b.node_id_of("w"), x0, refresh);
    EXPECT_LT(w_worst, 1e-3 * w_peak);
}
