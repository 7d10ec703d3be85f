/*
 * Checks the fixed-step backward-Euler driver `run_transient_bdf1`. It is compared with
 * hand-solved recurrences for RC, RL and coupled windings, and an LC tank's energy must fall. It
 * also checks which samples are stored, the observer and continue callbacks, and the errors for
 * circuits and options the driver refuses, for a singular step and for an overflowing solution.
 * The helpers build a time-independent switch mask sized to the circuit, call the driver with the
 * extra source, observer and continue callbacks left empty, and read one state entry of one stored
 * sample.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "circuit/builder.hpp"
#include "circuit/pool.hpp"
#include "solvers/aborted.hpp"
#include "solvers/transient_bdf1.hpp"

#include "test_util.hpp"

using builder::CircuitBuilder;
using Eigen::VectorXd;
using solver::SimulationOptions;
using solver::SimulationResult;
using test_util::message_of;
using topology::SwitchStateMask;

namespace {

// The width is read from the graph once. The returned function ignores time, so every step sees
// the same mask, with every switch open unless `on` is set.
solver::SwitchScheduleFn constant_mask(const CircuitBuilder& b, bool on = false) {
    const std::uint64_t w = b.graph().num_switches();
    return [w, on](double) {
        SwitchStateMask m(w);
        for (std::uint64_t i = 0; i < w; ++i) m.set(i, on);
        return m;
    };
}

// `dc = true` makes sample 0 an operating point. The LC test depends on this to start its inductor
// at 1 A.
SimulationResult run(const CircuitBuilder& b, const SimulationOptions& o, const solver::SwitchScheduleFn& fn,
                     bool dc = false) {
    return solver::run_transient_bdf1(b, o, fn, {}, dc, {}, {});
}

// Rows are stored samples; the column is a node id or a branch-variable id.
double state(const SimulationResult& r, std::uint64_t sample, std::int32_t index) {
    return r.states.row(sample)[index];
}

}  // namespace

// RC and RL against their backward-Euler recurrences: the run is exactly that method, so only rounding differs.
TEST(TransientBdf1, FirstOrderCircuitsFollowTheBackwardEulerRecurrence) {
    // R·C = 100 µs, so dt/(R·C) = 0.1 for the RC half.
    const double V = 2.0, R = 100.0, C = 1e-6, L = 1e-3, dt = 10e-6;
    {
        CircuitBuilder b;
        b.add_voltage_source("V1", "in", "gnd", V).add_resistor("R1", "in", "out", R).add_capacitor("C1", "out", "gnd", C);
        const SimulationResult r = run(b, SimulationOptions{0.0, 2e-3, dt}, constant_mask(b));
        const std::int32_t out = b.node_id_of("out");
        double v = 0.0;
        // The 2 ms run at 10 µs steps gives 200 steps plus the t = 0 sample.
        ASSERT_EQ(r.times.size(), 201u);
        for (std::uint64_t k = 1; k < r.times.size(); ++k) {
            // Solving (v' − v)/dt = (V − v')/(R·C) for v' gives this line. First step: (0 +
            // 0.1·2)/1.1 ≈ 0.1818 V.
            v = (v + dt / (R * C) * V) / (1.0 + dt / (R * C));
            EXPECT_NEAR(state(r, k, out), v, 1e-12) << "step " << k;
        }
    }
    {
        CircuitBuilder b;
        b.add_voltage_source("V1", "in", "gnd", V).add_resistor("R1", "in", "x", R).add_inductor("L1", "x", "gnd", L);
        const SimulationResult r = run(b, SimulationOptions{0.0, 1e-4, 1e-6}, constant_mask(b));
        // An inductor's current is its own unknown; this asks the pool for its index.
        const std::int32_t j = b.pool().branch_var_id_for_inductor(b.branch_id_of("L1"), b.graph());
        double i = 0.0;
        for (std::uint64_t k = 1; k < r.times.size(); ++k) {
            // L·di/dt = V − R·i stepped at 1 µs: R·dt/L = 0.1 and dt·V/L = 2e-3. The first step
            // gives 2e-3/1.1 ≈ 1.818 mA.
            i = (i + 1e-6 / L * V) / (1.0 + 1e-6 * R / L);
            EXPECT_NEAR(state(r, k, j), i, 1e-12) << "step " << k;
        }
    }
}

// An LC tank released from 1 A at a quarter of its period per step: the trapezoidal rule would keep ringing at
// full energy; backward Euler loses energy on every step.
TEST(TransientBdf1, LcTankAtALargeStepDecays) {
    const double L = 1e-3, C = 1e-6;
    // The period is 2π·√(1e-9) ≈ 199 µs. Twenty periods at a quarter-period step make 80 steps.
    const double period = 2.0 * M_PI * std::sqrt(L * C);
    CircuitBuilder b;
    b.add_voltage_source("V1", "in", "gnd", 1.0)
        .add_switch("S1", "in", "a", 1.0, 1e-12)  // 1 Ω while closed
        .add_inductor("L1", "a", "gnd", L)
        .add_capacitor("C1", "a", "gnd", C);
    // Node `a` carries the capacitor voltage and `j` the inductor current, the two terms of the
    // tank's energy.
    const std::int32_t a = b.node_id_of("a");
    const std::int32_t j = b.pool().branch_var_id_for_inductor(b.branch_id_of("L1"), b.graph());
    // Closed for the operating point only.
    const solver::SwitchScheduleFn open_after_start = [](double t) {
        SwitchStateMask m(1);
        // Closed only at t = 0. Every step after that sees the switch open and the tank isolated
        // from the source.
        m.set(0, t <= 0.0);
        return m;
    };
    const SimulationResult r = run(b, SimulationOptions{0.0, 20 * period, period / 4}, open_after_start, true);
    // At the operating point the inductor shorts `a` to ground, so 1 V across the switch's 1 Ω
    // drives 1 A.
    ASSERT_NEAR(state(r, 0, j), 1.0, 1e-9);
    // The start energy is ½·L·1² = 5e-4 J; the capacitor holds none at 0 V.
    double energy = 0.5 * L;
    for (std::uint64_t k = 1; k < r.times.size(); ++k) {
        const double e = 0.5 * L * std::pow(state(r, k, j), 2) + 0.5 * C * std::pow(state(r, k, a), 2);
        // The first eight steps must each lose energy. Later the energy may reach rounding noise,
        // where only "not above" is required.
        if (k <= 8)
            EXPECT_LT(e, energy) << "step " << k;
        else
            EXPECT_LE(e, std::max(energy, 1e-24)) << "step " << k;  // rounding floor
        energy = e;
    }
    // After 80 steps the energy must be below a thousandth of its start.
    EXPECT_LT(energy, 1e-3 * 0.5 * L);
}

// Two coupled windings (primary driven through R1, secondary loaded by R2) against the backward-Euler solution
// of the coupled equations, solved here as a 2x2 system per step.
TEST(TransientBdf1, CoupledInductorsMatchTheCoupledRecurrence) {
    const double V = 5.0, R1 = 2.0, R2 = 10.0, L1 = 1e-3, L2 = 4e-3, k = 0.8, dt = 1e-5;
    // M = 0.8·√(4e-6) = 1.6e-3 H.
    const double M = k * std::sqrt(L1 * L2);
    CircuitBuilder b;
    b.add_voltage_source("V1", "in", "gnd", V)
        .add_resistor("R1", "in", "p", R1)
        .add_inductor("L1", "p", "gnd", L1)
        .add_inductor("L2", "s", "gnd", L2)
        .add_resistor("R2", "s", "gnd", R2);
    b.pool().add_inductor_coupling({b.branch_id_of("L1"), b.branch_id_of("L2"), L1, L2, k});
    const SimulationResult r = run(b, SimulationOptions{0.0, 2e-3, dt}, constant_mask(b));
    const std::int32_t j1 = b.pool().branch_var_id_for_inductor(b.branch_id_of("L1"), b.graph());
    const std::int32_t j2 = b.pool().branch_var_id_for_inductor(b.branch_id_of("L2"), b.graph());
    double i1 = 0.0, i2 = 0.0;
    double worst = 0.0, peak2 = 0.0;
    for (std::uint64_t s = 1; s < r.times.size(); ++s) {
        // [R1 + L1/dt, M/dt; M/dt, R2 + L2/dt]·[i1; i2] = [V + (L1·i1 + M·i2)/dt; (L2·i2 + M·i1)/dt]
        const double a11 = R1 + L1 / dt, a12 = M / dt, a22 = R2 + L2 / dt;
        const double r1 = V + (L1 * i1 + M * i2) / dt, r2 = (L2 * i2 + M * i1) / dt;
        // Here a11 = 102, a22 = 410 and a12 = 160, so det = 41820 − 25600 = 16220. That is
        // positive, and Cramer's rule on the next line is well defined.
        const double det = a11 * a22 - a12 * a12;
        const double n1 = (r1 * a22 - a12 * r2) / det, n2 = (a11 * r2 - a12 * r1) / det;
        i1 = n1;
        i2 = n2;
        worst = std::max({worst, std::fabs(state(r, s, j1) - i1), std::fabs(state(r, s, j2) - i2)});
        peak2 = std::max(peak2, std::fabs(i2));
    }
    EXPECT_LT(worst, 1e-12);
    EXPECT_GT(peak2, 0.05);  // the secondary really is driven through the coupling
}

TEST(TransientBdf1, StoresEveryNthStepAndCallsTheObserverBeforeEachStep) {
    CircuitBuilder b;
    b.add_voltage_source("V1", "in", "gnd", 1.0).add_resistor("R1", "in", "out", 1.0).add_capacitor("C1", "out", "gnd", 1.0);
    // The grid runs from 0 to 9 s in 1 s steps. Storing every third step keeps 0, 3, 6 and 9,
    // while the observer sees all ten grid times.
    SimulationOptions o{0.0, 9.0, 1.0};
    o.store_every = 3;
    std::vector<double> seen;
    const SimulationResult r = solver::run_transient_bdf1(b, o, constant_mask(b), {}, false,
                                                          [&](double t, const VectorXd&) { seen.push_back(t); }, {});
    EXPECT_EQ(r.times, (std::vector<double>{0.0, 3.0, 6.0, 9.0}));
    EXPECT_EQ(seen, (std::vector<double>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    // This driver does not produce a resumable final snapshot.
    EXPECT_FALSE(r.final_snapshot.valid);

    // A continue callback that says stop ends the run with what it has.
    int polls = 0;
    // Polls 1 to 3 return true and the fourth returns false, so the stored samples stop at t =
    // 3.0.
    const SimulationResult stopped = solver::run_transient_bdf1(b, o, constant_mask(b), {}, false, {},
                                                                [&] { return ++polls < 4; });
    EXPECT_EQ(stopped.times, (std::vector<double>{0.0, 3.0}));
}

TEST(TransientBdf1, RefusesWhatItCannotIntegrate) {
    const SimulationOptions o{0.0, 1e-3, 1e-6};
    {
        CircuitBuilder b;
        // A PWL diode is refused up front. Only its count appears in the message.
        b.add_voltage_source("V1", "in", "gnd", 1.0).add_diode("D1", "in", "out", 10.0, 1e-9).add_resistor("R", "out", "gnd", 1.0);
        EXPECT_EQ(message_of<std::invalid_argument>([&] { run(b, o, constant_mask(b)); }),
                  "run_transient_bdf1: this circuit has 1 PWL diode(s) and the BDF1 driver has no diode event "
                  "iteration, so their on/off state would be frozen at whatever switch_fn returns — normally OFF for "
                  "the whole run. Use the trapezoidal engine (the default), which commutates them.");
        EXPECT_EQ(message_of<std::invalid_argument>([&] { run(b, o, {}); }),
                  "run_transient_bdf1: switch_fn is required");
        // The fixed-step run's option check, under this run's name.
        const std::string invalid =
            message_of<std::invalid_argument>([&] { run(b, SimulationOptions{0.0, 1e-3, 0.0}, constant_mask(b)); });
        EXPECT_EQ(invalid.rfind("run_transient_bdf1: SimulationOptions are not valid", 0), 0u) << invalid;
    }
    {
        CircuitBuilder b;
        b.add_voltage_source("V1", "in", "gnd", 1.0).add_nonlinear_diode("D1", "in", "gnd", models::IdealDiode::Params{});
        EXPECT_EQ(message_of<std::invalid_argument>([&] { run(b, o, constant_mask(b)); }),
                  "run_transient_bdf1: this circuit has nonlinear devices (smooth diode / MOSFET / IGBT / saturable "
                  "inductor) and the BDF1 driver has no Newton iteration, so it would silently simulate them as open "
                  "circuits. Use the trapezoidal engine (the default) instead.");
    }
    {
        // A nonlinear capacitor has no backward-Euler stamp: refused by name instead of being left open.
        CircuitBuilder b;
        b.add_voltage_source("V1", "in", "gnd", 1.0).add_resistor("R", "in", "x", 1.0);
        // A branch declared nonlinear with a capacitor model has no backward-Euler stamp. The
        // error must name it, "Cj".
        const std::int32_t id = b.add_branch("Cj", b.node_id_of("x"), -1, topology::BranchKind::Nonlinear);
        b.pool().add_nonlinear_capacitor(id, pwl::NonlinearCapacitorParams{1e-9, 1.0, 0.5, 0.0});
        const std::string m = message_of<std::invalid_argument>([&] { run(b, o, constant_mask(b)); });
        EXPECT_NE(m.find("run_transient_bdf1: Cj"), std::string::npos) << m;
        EXPECT_NE(m.find("NonlinearCapacitor"), std::string::npos) << m;
    }
}

TEST(TransientBdf1, SingularStepNamesItsTime) {
    // Node x hangs on an open switch with no off-conductance: its row is empty under that mask.
    CircuitBuilder b;
    // The last switch argument is its off-conductance. At 0, node x has no path anywhere once the
    // switch opens.
    b.add_voltage_source("V1", "in", "gnd", 1.0).add_switch("S1", "in", "x", 1.0, 0.0).add_resistor("R", "in", "gnd", 1.0);
    const solver::SwitchScheduleFn opens = [](double t) {
        SwitchStateMask m(1);
        // Closed at t = 1 and 2 µs. The step to 3 µs is the first with the switch open, which is
        // why the message names t = 3e-06.
        m.set(0, t < 2.5e-6);
        return m;
    };
    const std::string m = message_of<std::runtime_error>([&] { run(b, SimulationOptions{0.0, 1e-5, 1e-6}, opens); });
    EXPECT_EQ(m.rfind("run_transient_bdf1: ", 0), 0u) << m;
    EXPECT_NE(m.find("singular at t = 3e-06"), std::string::npos) << m;
}

// A solution that overflows stops the run with what it had, naming the unknown that went first.
TEST(TransientBdf1, NonFiniteSolutionAbortsNamingTheUnknown) {
    CircuitBuilder b;
    // 1e308 V across 1 mΩ gives a current beyond double range, so the first step already fails.
    b.add_voltage_source("V1", "in", "gnd", 1e308).add_resistor("R1", "in", "out", 1e-3).add_capacitor("C1", "out", "gnd", 1.0);
    try {
        run(b, SimulationOptions{0.0, 1e-3, 1e-4}, constant_mask(b));
        FAIL() << "no abort";
    } catch (const solver::SimulationAborted& e) {
        const std::string m = e.what();
        EXPECT_EQ(m.rfind("run_transient_bdf1: the solution at t = 0.0001 is not finite — ", 0), 0u) << m;
        // Nothing past the initial sample survives, and the failure time is the first step's 1e-4.
        EXPECT_EQ(e.partial.times, std::vector<double>{0.0});
        EXPECT_DOUBLE_EQ(e.t_failed, 1e-4);
    }
}
