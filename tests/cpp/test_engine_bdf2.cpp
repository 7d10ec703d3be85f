// Fixed-step BDF2 and automatic simulators over abstract switched systems.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include <Eigen/Core>

#include "engine/bdf2_simulators.hpp"
#include "engine_systems.hpp"
#include "test_util.hpp"

using engine_test::DenseSystem;
using engine_test::LambdaSwitch;
using engine_test::mat1;
using test_util::message_of;

namespace {

using Bdf2 = dsed::PEDSimulatorBDF2<DenseSystem, LambdaSwitch>;
using Auto = dsed::PEDSimulatorAuto<DenseSystem, LambdaSwitch>;
using Sim = dsed::PEDSimulator<DenseSystem, LambdaSwitch>;

Eigen::VectorXd vec1(double v) { return Eigen::VectorXd::Constant(1, v); }

TEST(Bdf2, ShortenedStepToAnEdgeStaysExact) {
    // dx/dt = 1 with h = 1e-6 and an edge (same mask) 1e-8 after the first step's end.
    DenseSystem s;
    s.add_mode(0, mat1(0.0), [](double, Eigen::VectorXd& b) { b[0] = 1.0; });
    LambdaSwitch sw = engine_test::constant_switch(0);
    sw.edge_fn = [](double t) { return t < 1.01e-6 - 1e-15 ? 1.01e-6 : 1.0; };
    Bdf2 sim(s, sw);
    sim.h_fixed = 1e-6;
    const auto r = sim.run(vec1(0.0), 4e-6);
    ASSERT_GE(r.num_samples(), 4u);
    EXPECT_NEAR(r.times[2], 1.01e-6, 1e-21);
    for (std::size_t i = 0; i < r.num_samples(); ++i)
        EXPECT_NEAR(r.state(i)[0], r.times[i], 1e-18) << i;  // the equal-step formula would land at 1.34e-6
    EXPECT_EQ(r.n_events, 0u);
    EXPECT_EQ(r.n_reject, 0u);
}

TEST(Bdf2, StiffRcIsStableFarAboveItsTimeConstant) {
    DenseSystem s;
    s.add_mode(0, mat1(-1e9), [](double, Eigen::VectorXd& b) { b[0] = 5.0 * 1e9; });
    LambdaSwitch sw = engine_test::constant_switch(0);
    sw.edge_fn = [](double) { return 1.0; };
    Bdf2 sim(s, sw);
    sim.h_fixed = 1e-6;  // 1000 time constants per step
    const auto r = sim.run(vec1(0.0), 1e-4);
    EXPECT_GE(r.n_accept, 100u);  // 101 when the summed steps fall a rounding short of t_end
    EXPECT_LE(r.n_accept, 101u);
    // The two start steps damp the jump by 1/(1 − z + z²/2) = 1/501001 each (z = h·λ = −1000); BDF2 then
    // carries at most 1/(3 + 2000) of what the first one left past 5 (5e-9). A trapezoidal start would have
    // overshot to 9.98.
    EXPECT_NEAR(r.state(1)[0], 5.0 * (1.0 - 1.0 / 501001.0), 1e-12);
    EXPECT_NEAR(r.state(2)[0], 5.0 * (1.0 - 1.0 / (501001.0 * 501001.0)), 1e-12);
    for (std::size_t i = 1; i < r.num_samples(); ++i) EXPECT_LE(r.state(i)[0], 5.0 + 5e-9) << i;
    for (std::size_t i = 10; i < r.num_samples(); ++i) EXPECT_NEAR(r.state(i)[0], 5.0, 1e-12) << i;
    // One factor for the start steps and one BDF2 factor for all later equal steps (plus one for a
    // rounding-short last step).
    EXPECT_LE(sim.n_factorisations, 3u);
}

TEST(Bdf2, SecondOrderAccurate) {
    auto err = [](double h) {
        DenseSystem s;
        s.add_mode(0, mat1(-1.0), {});
        LambdaSwitch sw = engine_test::constant_switch(0);
        sw.edge_fn = [](double) { return 10.0; };
        Bdf2 sim(s, sw);
        sim.h_fixed = h;
        const auto r = sim.run(vec1(1.0), 1.0);
        return std::abs(r.state(r.num_samples() - 1)[0] - std::exp(-1.0));
    };
    const double ratio = err(0.01) / err(0.005);
    EXPECT_NEAR(ratio, 4.0, 0.3);
}

TEST(Bdf2, MaskChangesRestartWithOneStepStepsAndAreLogged) {
    DenseSystem s;
    s.add_mode(1, mat1(-1e3), [](double, Eigen::VectorXd& b) { b[0] = 1e4; });
    s.add_mode(0, mat1(-1e3), {});
    Bdf2 sim(s, engine_test::square_switch(1e-4, 0.5));
    sim.h_fixed = 1e-5;
    const auto r = sim.run(vec1(0.0), 1e-3);
    EXPECT_EQ(r.event_log.size(), 19u);
    for (const auto& e : r.event_log) EXPECT_EQ(e.integrator_used, -1);
    // 20 modes visited, each a start factor plus one BDF2 factor (and one more for a landing step that rounding
    // made shorter than h).
    EXPECT_GE(sim.n_factorisations, 40u);
    EXPECT_LE(sim.n_factorisations, 60u);
}

TEST(Bdf2, StartStepsStaySecondOrderBesideAFarFasterMode) {
    // A = V·diag(−1e12, −1e3)·V⁻¹ with a non-orthogonal V, b constant, h = 1e-6: the fast mode has h·λ = −1e6.
    // Exact: x(t) = x_eq + V·exp(D·t)·V⁻¹·(x0 − x_eq). The first step is a start step; its slow part must be
    // second order (error ~ (h·λ_slow)³/6 = 1.7e-10 of the slow amplitude), which neither backward Euler (3e-7)
    // nor a start that formed (h·A)² (3e-5: the rounding of its 1e12-sized entries swamps the slow part) gives.
    Eigen::Matrix2d V, D;
    V << 1.0, 1.0, 0.5, 1.0;
    D << -1e12, 0.0, 0.0, -1e3;
    const Eigen::Matrix2d A = V * D * V.inverse();
    const Eigen::Vector2d b(2e3, -1e3), x0(0.0, 1.0);
    const Eigen::Vector2d x_eq = -A.inverse() * b;
    DenseSystem s;
    s.add_mode(0, A, [b](double, Eigen::VectorXd& out) { out = b; });
    LambdaSwitch sw = engine_test::constant_switch(0);
    sw.edge_fn = [](double) { return 1.0; };
    Bdf2 sim(s, sw);
    sim.h_fixed = 1e-6;
    const auto r = sim.run(x0, 2e-6);
    ASSERT_EQ(r.num_samples(), 3u);
    for (std::size_t i = 1; i < 3; ++i) {
        const double t = r.times[i];
        const Eigen::Vector2d decay(0.0, std::exp(-1e3 * t));  // the fast mode is gone after one step
        const Eigen::Vector2d exact = x_eq + V * decay.cwiseProduct(V.inverse() * (x0 - x_eq));
        const double slow_amplitude = (V.inverse() * (x0 - x_eq)).cwiseAbs().maxCoeff();
        EXPECT_LE((r.state(i) - exact).cwiseAbs().maxCoeff(), 1e-9 * slow_amplitude) << i;
    }
}

TEST(Bdf2, RefusesBadStepsAndFailsOnTheFirstNonFiniteStep) {
    DenseSystem s;
    s.add_mode(0, mat1(-1.0), [](double t, Eigen::VectorXd& b) { b[0] = t > 2.5e-6 ? INFINITY : 0.0; });
    Bdf2 sim(s, engine_test::constant_switch());
    sim.h_fixed = 0.0;
    EXPECT_EQ(message_of<std::invalid_argument>([&] { sim.run(vec1(0), 1.0); }),
              "PEDSimulatorBDF2: h_fixed must be finite and > 0 (got 0)");
    sim.h_fixed = 1e-6;
    sim.store_every = 0;
    EXPECT_EQ(message_of<std::invalid_argument>([&] { sim.run(vec1(0), 1.0); }),
              "PEDSimulatorBDF2: store_every must be >= 1 (got 0)");
    sim.store_every = 1;
    EXPECT_EQ(message_of<std::invalid_argument>([&] { sim.run(Eigen::VectorXd::Zero(3), 1.0); }),
              "PEDSimulatorBDF2: x0 has 3 entries but the system has 1 states");
    const std::string m = message_of<std::runtime_error>([&] { sim.run(vec1(0), 1.0); });
    // The switch source announces no edges: polled every tenth of h_fixed, and the steps end at the polls.
    EXPECT_EQ(m.rfind("PEDSimulator (BDF2): step produced NaN/Inf at t=2.5e-06, h_fixed=1.000e-07.", 0), 0u) << m;
}

TEST(Auto, PicksBdf2ForTheStiffModeAndDormandPrinceForTheOther) {
    DenseSystem s;
    s.add_mode(1, mat1(-1e9), [](double, Eigen::VectorXd& b) { b[0] = 2.0 * 1e9; });  // stiff: settles at 2
    s.add_mode(0, mat1(-1e3), {});                                                     // slow decay
    Auto sim(s, engine_test::square_switch(1e-4, 0.5));
    sim.h_bdf2 = 1e-6;
    const auto r = sim.run(vec1(0.0), 1e-3);
    ASSERT_EQ(r.event_log.size(), 19u);
    for (const auto& e : r.event_log) {
        // An edge that ends a stiff (mode 1) segment was reached by BDF2.
        EXPECT_EQ(e.integrator_used, e.old_mask == 1 ? 1 : 0) << e.t;
    }
    EXPECT_GT(r.n_bdf2_steps, 0u);
    EXPECT_GT(r.n_rk45_steps, 0u);
    EXPECT_EQ(r.n_accept, r.n_rk45_steps + r.n_bdf2_steps);
    // At the end of each stiff half period the state sits at 2; each slow half decays it by e^-0.05.
    for (std::size_t i = 0; i < r.num_samples(); ++i) {
        const double ph = std::fmod(r.times[i], 1e-4);
        if (r.times[i] > 1e-5 && ph > 2e-5 && ph < 5e-5) EXPECT_NEAR(r.state(i)[0], 2.0, 1e-6);
    }
    EXPECT_NEAR(r.state(r.num_samples() - 1)[0], 2.0 * std::exp(-1e3 * 5e-5), 1e-5);
}

TEST(Auto, RefusesBadArguments) {
    DenseSystem s;
    s.add_mode(0, mat1(-1.0), {});
    Auto sim(s, engine_test::constant_switch());
    sim.h_bdf2 = -1.0;
    EXPECT_EQ(message_of<std::invalid_argument>([&] { sim.run(vec1(0), 1.0); }),
              "PEDSimulatorAuto: h_bdf2 must be finite and > 0 (got -1)");
}

// A switch source whose next edge does not lie after t would commit the same edge forever (or move time
// backwards): every simulator stops with an error instead of hanging.
TEST(Simulators, RefuseAnEdgeOracleThatDoesNotAdvance) {
    DenseSystem s;
    s.add_mode(0, mat1(-1.0), {});
    s.add_mode(1, mat1(-1.0), {});
    for (double lag : {0.0, 1e-3}) {
        LambdaSwitch sw;
        sw.gate_fn = [](double t) -> std::uint64_t { return t < 0.5 ? 0u : 1u; };
        sw.edge_fn = [lag](double t) { return t < 0.5 ? 0.5 : t - lag; };
        const std::string expect = lag == 0.0 ? "does not advance" : "before t";
        Sim ped(s, sw);
        ped.dt_max = 0.1;
        EXPECT_NE(message_of<std::runtime_error>([&] { ped.run(vec1(1.0), 1.0); }).find(expect), std::string::npos);
        Bdf2 bdf(s, sw);
        bdf.h_fixed = 0.1;
        EXPECT_NE(message_of<std::runtime_error>([&] { bdf.run(vec1(1.0), 1.0); }).find(expect), std::string::npos);
        Auto au(s, sw);
        au.dt_max = 0.1;
        EXPECT_NE(message_of<std::runtime_error>([&] { au.run(vec1(1.0), 1.0); }).find(expect), std::string::npos);
    }
}

// A schedule that announces no edges (no oracle, or one that answers NaN) is polled; the gate change a poll finds
// is located by bisection, so the mode switches within the time tolerance of the true edge, not up to a poll late.
// dx/dt = -1000·x before the edge at t1, (1 - x)·1000 after it: x(t) = 1 - exp(-1000 (t - t1)).
TEST(Simulators, LocateTheEdgesOfAPolledScheduleByBisection) {
    const double t1 = 3.701234567e-4, t_end = 1e-3;  // off every poll grid
    DenseSystem s;
    s.add_mode(0, mat1(-1e3), {});
    s.add_mode(1, mat1(-1e3), [](double, Eigen::VectorXd& b) { b[0] = 1e3; });
    const double expected = 1.0 - std::exp(-1e3 * (t_end - t1));
    for (const bool nan_oracle : {false, true}) {
        LambdaSwitch sw;
        sw.gate_fn = [t1](double t) -> std::uint64_t { return t < t1 ? 0u : 1u; };
        if (nan_oracle) sw.edge_fn = [](double) { return std::nan(""); };
        auto check = [&](const char* who, const auto& r, double tol) {
            ASSERT_EQ(r.event_log.size(), 1u) << who;
            EXPECT_GE(r.event_log[0].t, t1) << who;
            EXPECT_LE(r.event_log[0].t, t1 + 1e-12) << who;
            EXPECT_NEAR(r.state(r.num_samples() - 1)[0], expected, tol) << who;
        };
        Sim ped(s, sw);
        check("explicit", ped.run(vec1(0.0), t_end), 1e-6);
        Bdf2 bdf(s, sw);
        check("BDF2", bdf.run(vec1(0.0), t_end), 1e-6);  // h = 1e-7 after the poll: (h/tau)^2 ~ 1e-8
        Auto au(s, sw);
        check("automatic", au.run(vec1(0.0), t_end), 1e-6);
    }
}

// The guard judges each 100000 steps by their pace: steps that could still reach t_end within the cap go on,
// however short; steps that could not are stuck. The explicit run's slow threshold is a separate verdict.
TEST(ProgressGuard, JudgesThePaceOfTheLastIntervalAgainstTheCap) {
    constexpr std::uint64_t N = dsed::ProgressGuard::kInterval;
    struct Case {
        double t_end, advance, slow_threshold;
        bool stuck, slow;
    };
    const Case cases[] = {
        {1.0, 0.05, 0.0, false, false},    // 2 M steps in all: within the cap
        {1.0, 0.0099, 0.0, true, false},   // about 10.1 M steps in all
        {1e-3, 1e-10, 0.0, true, false},   // edges 1e-15 s apart
        {1.0, 0.0, 0.0, true, false},      // time stands still
        {1.0, 0.05, 0.1, false, true},     // the explicit run's grinding test
        {1e-3, 1e-10, 1e-4, true, true},
    };
    for (const Case& c : cases) {
        dsed::ProgressGuard g;
        g.start(c.t_end, c.slow_threshold);
        int calls = 0;
        bool stuck = false;
        g.check(N - 1, c.advance, [&](bool s) { ++calls, stuck = s; });
        EXPECT_EQ(calls, 0);  // not due yet
        g.check(N, c.advance, [&](bool s) { ++calls, stuck = s; });
        EXPECT_EQ(calls, c.stuck || c.slow ? 1 : 0) << c.advance;
        EXPECT_EQ(stuck, c.stuck) << c.advance;
    }
    // The pace is that of the last interval: a run that advanced well and then stalls is stuck at the next check.
    dsed::ProgressGuard g;
    g.start(1.0);
    bool stuck = false;
    g.check(N, 0.5, [&](bool s) { stuck = s; });
    EXPECT_FALSE(stuck);
    g.check(2 * N, 0.5 + 1e-12, [&](bool s) { stuck = s; });
    EXPECT_TRUE(stuck);
}

}  // namespace
