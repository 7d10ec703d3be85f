// Sub-step state correction: a natural commutation (a diode's own zero crossing inside a step that kept its gate
// states) is re-solved as two sub-steps and comes out closer to a fine-step reference; a commutation forced by a
// gate edge is left as the step solved it, since the crossing between the two configurations describes no
// instant at which the circuit ran in the first one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "circuit/builder.hpp"
#include "control/schedules.hpp"
#include "numerics/cache.hpp"
#include "solvers/transient.hpp"

#include "circuits.hpp"

using builder::CircuitBuilder;
using solver::SimulationOptions;
using solver::SimulationResult;
using solver::SwitchScheduleFn;

namespace {

constexpr double kPi = 3.141592653589793;

SimulationResult run(CircuitBuilder& b, const SwitchScheduleFn& sched, const SimulationOptions& o,
                     std::size_t* event_entries = nullptr) {
    pwl::PwlStateSpaceCache cache(b.graph(), b.pool());
    cache.build_lazy(o.dt);
    SimulationResult r =
        solver::run_transient(cache, b.graph(), b.pool(), o, sched, {}, false, {}, {}, nullptr, {}, nullptr);
    if (event_entries != nullptr) *event_entries = cache.num_event_entries();
    return r;
}

// 24 V buck, 100 µH, 100 µF, 5 Ω, switched at 100 kHz with duty 0.4 (continuous conduction, 0 .. 9.85 A).
struct GatedBuck {
    CircuitBuilder b;
    std::int32_t i_l = -1;
    explicit GatedBuck(double r_load) {
        b.add_voltage_source("V1", "in", "gnd", 24.0);
        b.add_switch("S1", "in", "sw", 1e3, 1e-9);
        b.add_diode("D1", "gnd", "sw", 10.0, 1e-9, 0.0);
        b.add_inductor("L1", "sw", "out", 100e-6);
        b.add_capacitor("C1", "out", "gnd", 100e-6);
        b.add_resistor("RL", "out", "gnd", r_load);
        i_l = b.pool().branch_var_id_for_inductor(b.branch_id_of("L1"), b.graph());
    }
    SwitchScheduleFn schedule() const {
        const sources::NativePwm2Switch pwm(10e-6, 0.4, static_cast<std::int32_t>(b.graph().num_switches()), true);
        return [pwm](double t) { return pwm(t); };
    }
};

SimulationOptions options(double dt, double t_end, bool correct) {
    SimulationOptions o = circuits::window(0.25 * dt + t_end, dt, 0.25 * dt);
    o.enable_substep_state_correction = correct;
    return o;
}

}  // namespace

TEST(SubstepCorrection, GateForcedCommutationsAreLeftAsSolved) {
    // Each gate edge hands the current between switch and diode inside one step. Splitting such a step at the
    // crossing interpolated between the old and the new configuration ran its first part with the switch on and
    // the diode still conducting (a shoot-through that never happened), driving the current to about -115 A.
    const double dt = 100e-9;
    {
        // From rest: the start-up passes through discontinuous conduction, whose natural turn-offs are still
        // corrected; the run stays within rounding of that correction of the uncorrected one.
        GatedBuck k(5.0);
        const SwitchScheduleFn sched = k.schedule();
        const SimulationResult plain = run(k.b, sched, options(dt, 2e-3, false));
        const SimulationResult corrected = run(k.b, sched, options(dt, 2e-3, true));
        ASSERT_EQ(plain.states.num_samples, corrected.states.num_samples);
        double lo = 0.0, hi = 0.0, diff = 0.0;
        for (std::uint64_t i = 0; i < plain.states.num_samples; ++i) {
            const double i_c = corrected.states.row(i)[k.i_l];
            lo = std::min(lo, i_c);
            hi = std::max(hi, i_c);
            diff = std::max(diff, std::fabs(i_c - plain.states.row(i)[k.i_l]));
        }
        EXPECT_GT(lo, -0.01);
        EXPECT_NEAR(hi, 9.85, 0.05);
        EXPECT_LE(diff, 2e-3 * hi);
    }
    // From near the steady state the current never reaches zero: every commutation is a gate's, no step is
    // split, and the corrected run is the uncorrected one.
    GatedBuck k(5.0);
    const SwitchScheduleFn sched = k.schedule();
    Eigen::VectorXd x0 = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(k.b.pool().state_size(k.b.graph())));
    x0[k.b.node_id_of("out")] = 9.6;
    x0[k.i_l] = 1.92;
    auto from_x0 = [&](bool correct, std::size_t* entries) {
        pwl::PwlStateSpaceCache cache(k.b.graph(), k.b.pool());
        cache.build_lazy(dt);
        SimulationResult r = solver::run_transient(cache, k.b.graph(), k.b.pool(), options(dt, 0.2e-3, correct),
                                                   sched, {}, false, {}, {}, &x0, {}, nullptr);
        *entries = cache.num_event_entries();
        return r;
    };
    std::size_t entries = 0;
    const SimulationResult plain = from_x0(false, &entries);
    const SimulationResult corrected = from_x0(true, &entries);
    EXPECT_EQ(entries, 0u);
    EXPECT_EQ(corrected.states.values, plain.states.values);
    ASSERT_EQ(corrected.commutation_events.size(), plain.commutation_events.size());
    EXPECT_EQ(corrected.commutation_events.size(), 40u);  // two per period
}

TEST(SubstepCorrection, NaturalCommutationsAreStillCorrected) {
    // Discontinuous conduction (50 Ω load): the diode's current reaches zero inside steps that kept the gate
    // off, and those steps are split.
    {
        GatedBuck k(50.0);
        std::size_t entries = 0;
        const SimulationResult corrected = run(k.b, k.schedule(), options(100e-9, 0.5e-3, true), &entries);
        EXPECT_GT(entries, 0u);
        std::uint64_t turn_offs = 0;
        for (const auto& e : corrected.commutation_events) turn_offs += e.new_state ? 0u : 1u;
        EXPECT_GT(turn_offs, 40u);
        double lo = 0.0;
        for (std::uint64_t i = 0; i < corrected.states.num_samples; ++i)
            lo = std::min(lo, corrected.states.row(i)[k.i_l]);
        EXPECT_GT(lo, -0.05);
    }
    // Half-wave rectifier charging 100 nF through 1 kΩ: the diode turns off where its current reaches zero,
    // after the source's peak. Against a reference at a 64 times finer step, the uncorrected run's turn-off step
    // adds the charge of the part of the step after the zero; the corrected one adds next to nothing.
    CircuitBuilder b;
    circuits::half_wave_rectifier(b);
    const SwitchScheduleFn sched = circuits::all_off(b);
    const std::int32_t out = b.node_id_of("out");
    const double dt = 1.3e-6, t_end = 0.5e-3;
    const SimulationResult plain = run(b, sched, circuits::window(t_end, dt));
    SimulationOptions oc = circuits::window(t_end, dt);
    oc.enable_substep_state_correction = true;
    const SimulationResult corrected = run(b, sched, oc);
    SimulationOptions of = circuits::window(t_end, dt / 64);
    of.store_every = 64;
    const SimulationResult fine = run(b, sched, of);
    ASSERT_EQ(fine.states.num_samples, plain.states.num_samples);
    ASSERT_EQ(corrected.commutation_events.size(), 2u);
    ASSERT_FALSE(corrected.commutation_events[1].new_state);
    const double t_off = corrected.commutation_events[1].t_estimated;
    const auto k = static_cast<std::uint64_t>(std::ceil(t_off / dt));  // the step (t_k-1, t_k] holding it
    ASSERT_LT(k + 1, plain.states.num_samples);
    ASSERT_NEAR(plain.times[k], static_cast<double>(k) * dt, 1e-12);
    auto added = [&](const SimulationResult& r) {
        auto err = [&](std::uint64_t i) { return r.states.row(i)[out] - fine.states.row(i)[out]; };
        return std::fabs(err(k) - err(k - 1));
    };
    EXPECT_GT(added(plain), 1e-5);
    EXPECT_LT(added(corrected), 0.05 * added(plain));
}
