// Dense propagators of small segments: a whole run through them agrees with the sparse factor's to rounding,
// over converters whose diodes commutate every period, and the cache keeps them current and counts them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "circuit/builder.hpp"
#include "control/schedules.hpp"
#include "numerics/cache.hpp"
#include "solvers/history.hpp"
#include "solvers/transient.hpp"

#include "circuits.hpp"
#include "converters.hpp"
#include "weak_ties.hpp"

using builder::CircuitBuilder;
using solver::SimulationOptions;
using solver::SimulationResult;
using solver::SwitchScheduleFn;
using topology::SwitchStateMask;

namespace {

using converters::Converter;
using converters::three_phase;

SimulationResult run_with(CircuitBuilder& b, const Converter& c, std::int64_t dense_order,
                          std::int64_t* order_used) {
    pwl::PwlStateSpaceCache cache(b.graph(), b.pool());
    cache.set_dense_propagator_order(dense_order);
    cache.build_lazy(c.dt);
    SimulationOptions o = circuits::window(c.t_end, c.dt, 0.25 * c.dt);
    const SwitchScheduleFn sched = c.schedule(b);
    SimulationResult r = solver::run_transient(cache, b.graph(), b.pool(), o, sched, {}, false, {}, {}, nullptr,
                                               {}, nullptr);
    *order_used = cache.segment_for(sched(o.t_start)).propagator.rows();
    return r;
}

// Relative error of the cache's solve against an extended-precision dense solve of the segment's system.
double solve_error(const pwl::PwlStateSpaceCache& cache, const SwitchStateMask& m, const Eigen::VectorXd& rhs) {
    using MatL = Eigen::Matrix<long double, Eigen::Dynamic, Eigen::Dynamic>;
    using VecL = Eigen::Matrix<long double, Eigen::Dynamic, 1>;
    const pwl::PwlSegment& seg = cache.segment_for(m);
    const MatL A = Eigen::MatrixXd(seg.A).cast<long double>();
    const VecL exact = A.partialPivLu().solve(VecL(-(rhs + seg.b_constant).cast<long double>()));
    Eigen::VectorXd x;
    cache.solve(m, rhs, x);
    return static_cast<double>((x.cast<long double>() - exact).cwiseAbs().maxCoeff() / exact.cwiseAbs().maxCoeff());
}

}  // namespace

TEST(DensePropagator, WholeRunsAgreeWithTheSparseFactor) {
    for (const Converter& c : converters::table()) {
        SCOPED_TRACE(c.name);
        CircuitBuilder b;
        c.build(b);
        const std::int64_t n = static_cast<std::int64_t>(b.pool().state_size(b.graph()));
        std::int64_t dense_rows = -1, sparse_rows = -1;
        const SimulationResult dense = run_with(b, c, pwl::PwlStateSpaceCache::kDefaultDenseOrder, &dense_rows);
        const SimulationResult sparse = run_with(b, c, 0, &sparse_rows);
        EXPECT_EQ(dense_rows, n);  // the run went through the dense block
        EXPECT_EQ(sparse_rows, 0);

        // The same events at the same estimated times, and every state close to the sparse run relative to its
        // largest magnitude. The bound is the sparse factor's own rounding, accumulated over thousands of steps:
        // each of its solves is off by up to ~1e-12 relative (see the next test), the dense block by far less.
        ASSERT_EQ(dense.commutation_events.size(), sparse.commutation_events.size());
        ASSERT_GT(dense.commutation_events.size(), 10u);
        for (std::size_t k = 0; k < dense.commutation_events.size(); ++k) {
            EXPECT_EQ(dense.commutation_events[k].branch_id, sparse.commutation_events[k].branch_id);
            EXPECT_NEAR(dense.commutation_events[k].t_estimated, sparse.commutation_events[k].t_estimated,
                        1e-12 * c.t_end);
        }
        ASSERT_EQ(dense.states.num_samples, sparse.states.num_samples);
        EXPECT_EQ(dense.event_iteration_count, sparse.event_iteration_count);
        double worst = 0.0;
        for (std::int64_t j = 0; j < n; ++j) {
            double scale = 0.0, diff = 0.0;
            for (std::uint64_t i = 0; i < sparse.states.num_samples; ++i) {
                scale = std::max(scale, std::fabs(sparse.states.row(i)[j]));
                diff = std::max(diff, std::fabs(dense.states.row(i)[j] - sparse.states.row(i)[j]));
            }
            if (scale > 0.0) worst = std::max(worst, diff / scale);
        }
        EXPECT_LE(worst, 2e-9);
        EXPECT_EQ(dense.final_snapshot.diode_on, sparse.final_snapshot.diode_on);
    }
}

TEST(DensePropagator, OneSolveIsAtLeastAsExactAsTheSparseFactor) {
    // Against an extended-precision dense solve of the same system: the three-phase bridge, whose 1 kΩ-to-1 nS
    // conductance spread makes the factor's rounding visible.
    CircuitBuilder b;
    three_phase(b);
    SwitchStateMask m(b.graph().num_switches());
    for (const std::uint64_t bit : {0u, 3u, 5u}) m.set(bit, true);
    const auto n = static_cast<Eigen::Index>(b.pool().state_size(b.graph()));
    const Eigen::VectorXd rhs = Eigen::VectorXd::LinSpaced(n, -10.0, 7.0);
    double err[2] = {0.0, 0.0};
    for (int dense = 0; dense < 2; ++dense) {
        pwl::PwlStateSpaceCache cache(b.graph(), b.pool());
        cache.set_dense_propagator_order(dense != 0 ? pwl::PwlStateSpaceCache::kDefaultDenseOrder : 0);
        cache.build_lazy(1e-6);
        ASSERT_EQ(cache.segment_for(m).propagator.rows(), dense != 0 ? n : 0);
        err[dense] = solve_error(cache, m, rhs);
    }
    EXPECT_LE(err[0], 1e-11);
    EXPECT_LE(err[1], 1e-13);
    EXPECT_LE(err[1], err[0]);
}

TEST(DensePropagator, BudgetCountsTheBlockAndParametricUpdatesRefreshIt) {
    // Two copies of the circuit: an update through one cache would leave the other's factors stale.
    circuits::Buck kd, ks;
    const auto n = static_cast<std::int64_t>(kd.b.pool().state_size(kd.b.graph()));
    SwitchStateMask mask(kd.b.graph().num_switches());
    mask.set(0, true);

    pwl::PwlStateSpaceCache sparse(ks.b.graph(), ks.b.pool());
    sparse.set_dense_propagator_order(0);
    sparse.build_lazy(1e-7);
    (void)sparse.segment_for(mask);
    pwl::PwlStateSpaceCache dense(kd.b.graph(), kd.b.pool());
    dense.build_lazy(1e-7);
    (void)dense.segment_for(mask);
    EXPECT_EQ(dense.segment_cache_bytes() - sparse.segment_cache_bytes(), 8 * n * n);

    // A budget that holds one segment with its dense block but not two evicts the first for the second.
    dense.set_segment_budget_bytes(static_cast<std::uint64_t>(dense.segment_cache_bytes() + 8 * n * n - 8));
    SwitchStateMask other(kd.b.graph().num_switches());
    other.set(1, true);
    (void)dense.segment_for(other);
    EXPECT_EQ(dense.num_built_segments(), 1u);
    EXPECT_EQ(dense.metrics().segment_evictions, 1u);
    (void)dense.segment_for(mask);

    // After a value update the dense block answers for the new values: it is rebuilt from the new factor.
    Eigen::VectorXd rhs = Eigen::VectorXd::Zero(n);
    rhs[kd.out] = 2.0;  // a current drawn from the output, mostly through the capacitor's companion
    Eigen::VectorXd x_before;
    dense.solve(mask, rhs, x_before);
    dense.refactor_parametric({pwl::ParametricUpdate{kd.b.branch_id_of("C1"), 1e-6}});
    Eigen::VectorXd x_after;
    dense.solve(mask, rhs, x_after);
    EXPECT_GT(std::fabs(x_after[kd.out] - x_before[kd.out]), 1e-3);
    EXPECT_LE(solve_error(dense, mask, rhs), 1e-13);
}

namespace {

// Two runs of one circuit that must agree bit for bit.
void expect_identical(const SimulationResult& a, const SimulationResult& b) {
    ASSERT_EQ(a.times, b.times);
    ASSERT_EQ(a.states.values.size(), b.states.values.size());
    for (std::size_t k = 0; k < a.states.values.size(); ++k)
        ASSERT_EQ(a.states.values[k], b.states.values[k]) << "value " << k;
    EXPECT_EQ(a.event_iteration_count, b.event_iteration_count);
    ASSERT_EQ(a.commutation_events.size(), b.commutation_events.size());
    for (std::size_t k = 0; k < a.commutation_events.size(); ++k) {
        EXPECT_EQ(a.commutation_events[k].t_estimated, b.commutation_events[k].t_estimated);
        EXPECT_EQ(a.commutation_events[k].branch_id, b.commutation_events[k].branch_id);
        EXPECT_EQ(a.commutation_events[k].new_state, b.commutation_events[k].new_state);
    }
    ASSERT_EQ(a.event_iteration_breaches.size(), b.event_iteration_breaches.size());
    for (std::size_t k = 0; k < a.event_iteration_breaches.size(); ++k)
        EXPECT_EQ(a.event_iteration_breaches[k].t, b.event_iteration_breaches[k].t);
    EXPECT_EQ(a.final_snapshot.t, b.final_snapshot.t);
    EXPECT_EQ(a.final_snapshot.x, b.final_snapshot.x);
    EXPECT_EQ(a.final_snapshot.history, b.final_snapshot.history);
    EXPECT_EQ(a.final_snapshot.diode_on, b.final_snapshot.diode_on);
}

// A sine-fed rectifier and a coupled pair: the sources' right-hand side and the coupling terms on the regular steps.
void rectifier_with_coupled_filter(CircuitBuilder& b) {
    circuits::half_wave_rectifier(b);
    b.add_inductor("LA", "out", "la", 1e-3);
    b.add_resistor("RA", "la", "gnd", 50.0);
    b.add_inductor("LB", "lb", "gnd", 2e-3);
    b.add_resistor("RB", "lb", "gnd", 20.0);
    b.add_inductor_coupling("LA", "LB", 0.9);
}

}  // namespace

// A plain run takes its regular steps through the dense propagators directly; an observer sends every step through
// the general event iteration instead. Both must give the same bits: samples, events, counts and the snapshot,
// also when only every k-th sample is kept, when the caller stops the run part-way, and when a native schedule is
// evaluated only at the end of each mask's hold.
TEST(DensePropagator, RegularStepsMatchTheGeneralStepBitForBit) {
    std::vector<Converter> cases = converters::table();
    cases.push_back({"rectifier with coupled filter", rectifier_with_coupled_filter,
                     [](const CircuitBuilder& b) { return circuits::all_off(b); }, 2e-6, 4e-3});
    for (const Converter& c : cases) {
        for (const std::uint64_t store_every : {std::uint64_t{1}, std::uint64_t{7}}) {
            for (const bool stop_early : {false, true}) {
                SCOPED_TRACE(c.name + " store_every " + std::to_string(store_every) + (stop_early ? " stopped" : ""));
                CircuitBuilder b;
                c.build(b);
                const SwitchScheduleFn sched = c.schedule(b);
                SimulationOptions o = circuits::window(c.t_end, c.dt, 0.25 * c.dt);
                o.store_every = store_every;
                SimulationResult r[2];
                for (int general = 0; general < 2; ++general) {
                    pwl::PwlStateSpaceCache cache(b.graph(), b.pool());
                    cache.build_lazy(c.dt);
                    std::uint64_t asked = 0;
                    const solver::ShouldContinueFn keep_going = [&asked, &o] {
                        return ++asked < o.expected_step_count() / 2;
                    };
                    const solver::StepObserverFn nothing = [](double, const Eigen::VectorXd&) {};
                    r[general] = solver::run_transient(cache, b.graph(), b.pool(), o, sched, {}, false, {},
                                                       general != 0 ? nothing : solver::StepObserverFn(), nullptr,
                                                       stop_early ? keep_going : solver::ShouldContinueFn(), nullptr);
                    if (stop_early) {
                        EXPECT_EQ(asked, o.expected_step_count() / 2);
                    }
                }
                ASSERT_GT(r[0].times.size(), 2u);
                expect_identical(r[0], r[1]);
                if (c.held && !stop_early) {
                    // Evaluated only when the last mask's hold runs out, the schedule must give the same run.
                    pwl::PwlStateSpaceCache cache(b.graph(), b.pool());
                    cache.build_lazy(c.dt);
                    const SimulationResult held = solver::run_transient(cache, b.graph(), b.pool(), o, c.held(b), {},
                                                                        false, {}, {}, nullptr, {}, nullptr);
                    expect_identical(held, r[0]);
                }
            }
        }
    }
}

// Whatever the conditioning of its masks, a run gives the sparse path's answer through the dense one: where a
// propagator's rounding would swamp the steps, the segment keeps the sparse factor only.
TEST(DensePropagator, WeaklyTiedCapacitorsGiveTheSparsePathsAnswer) {
    for (const weak_ties::Family& c : weak_ties::family()) {
        for (const double g_off : c.g_offs) {
            SCOPED_TRACE(c.name + " dt " + std::to_string(c.dt) + " g_off " + std::to_string(g_off));
            CircuitBuilder b;
            c.build(b, g_off);
            const SwitchScheduleFn sched = c.schedule(b);
            const SimulationOptions o = circuits::window(c.t_end, c.dt, 0.25 * c.dt);
            SimulationResult r[2];
            for (int dense = 0; dense < 2; ++dense) {
                pwl::PwlStateSpaceCache cache(b.graph(), b.pool());
                cache.set_dense_propagator_order(dense != 0 ? pwl::PwlStateSpaceCache::kDefaultDenseOrder : 0);
                cache.build_lazy(c.dt);
                r[dense] = solver::run_transient(cache, b.graph(), b.pool(), o, sched, {}, false, {}, {}, nullptr, {},
                                                 nullptr);
            }
            ASSERT_EQ(r[0].states.num_samples, r[1].states.num_samples);
            // The energy-storing states: capacitor voltages and inductor currents. The voltage of a group held
            // only by off conductances is itself set to no better than eps·(2C/dt)·v/g_off by any solver (its
            // common mode balances currents at the rounding of the capacitor's), so node voltages are not compared.
            const solver::HistoryState h(b.graph(), b.pool());
            const auto state_of = [&](const SimulationResult& r, std::uint64_t i, const solver::HistoryEntry& e) {
                const double* x = r.states.row(i);
                if (e.kind == solver::HistoryState::kInductor) return x[e.current_index];
                return (e.node_a >= 0 ? x[e.node_a] : 0.0) - (e.node_b >= 0 ? x[e.node_b] : 0.0);
            };
            double scale = 0.0, diff = 0.0;
            for (std::uint64_t i = 0; i < r[0].states.num_samples; ++i)
                for (const solver::HistoryEntry& e : h.entries) {
                    scale = std::max(scale, std::fabs(state_of(r[0], i, e)));
                    diff = std::max(diff, std::fabs(state_of(r[1], i, e) - state_of(r[0], i, e)));
                }
            ASSERT_GT(scale, 0.0);
            EXPECT_LE(diff, c.tolerance * scale) << "largest state " << scale;
        }
    }
}
