// Explicit event-driven simulator over abstract switched systems: accuracy, gate landing, event location and
// selection, sampling, run guards and input checks.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include <Eigen/Core>
#include <fmt/format.h>

#include "engine/ped_simulator.hpp"
#include "engine_systems.hpp"
#include "test_util.hpp"

using engine_test::DenseSystem;
using engine_test::LambdaSwitch;
using engine_test::mat1;
using test_util::message_of;

namespace {

using Sim = dsed::PEDSimulator<DenseSystem, LambdaSwitch>;

Eigen::VectorXd vec1(double v) { return Eigen::VectorXd::Constant(1, v); }

// RC charging toward V with time constant tau: dx/dt = (V - x)/tau.
void add_rc(DenseSystem& s, std::uint64_t mask, double tau, double V) {
    s.add_mode(mask, mat1(-1.0 / tau), [=](double, Eigen::VectorXd& b) { b[0] = V / tau; });
}

TEST(PEDSimulator, RcChargingFollowsTheExponential) {
    DenseSystem s;
    add_rc(s, 0, 1e-3, 10.0);
    Sim sim(s, engine_test::constant_switch());
    sim.controller.rtol = 1e-8;
    sim.controller.atol = 1e-12;
    sim.dt_max = 1e-3;
    const auto r = sim.run(vec1(0.0), 5e-3);
    ASSERT_GE(r.num_samples(), 2u);
    EXPECT_EQ(r.times.back(), 5e-3);
    for (std::size_t i = 0; i < r.num_samples(); ++i)
        EXPECT_NEAR(r.state(i)[0], 10.0 * (1 - std::exp(-r.times[i] / 1e-3)), 1e-6) << r.times[i];
    EXPECT_EQ(r.n_events, 0u);
    EXPECT_TRUE(r.event_log.empty());
}

TEST(PEDSimulator, SmoothProblemHasFewRejections) {
    // Lightly damped oscillator over many periods at the default tolerances.
    DenseSystem s;
    Eigen::MatrixXd A(2, 2);
    A << 0, 1, -4e8, -2e2;
    s.add_mode(0, A, {});
    LambdaSwitch sw = engine_test::constant_switch();
    sw.edge_fn = [](double) { return 1.0; };  // an edge far away: the step is free to grow
    Sim sim(s, sw);
    sim.dt_max = 1e-3;
    const auto r = sim.run((Eigen::VectorXd(2) << 1.0, 0.0).finished(), 2e-2);
    ASSERT_GT(r.n_accept, 100u);
    EXPECT_LT(static_cast<double>(r.n_reject), 0.1 * static_cast<double>(r.n_accept + r.n_reject))
        << r.n_reject << " rejections in " << r.n_accept + r.n_reject;
    const double w = std::sqrt(4e8 - 1e4);
    const double ref = std::exp(-100 * 2e-2) * (std::cos(w * 2e-2) + 100 / w * std::sin(w * 2e-2));
    EXPECT_NEAR(r.state(r.num_samples() - 1)[0], ref, 1e-4);
}

TEST(PEDSimulator, PulseRampsCompleteWithinTheRejectionLimit) {
    // RC driven by a 0 -> 100 V pulse with 10 µs ramps; no edges are announced and dt_max is large, so the
    // controller meets every ramp corner with a long step and must shrink fast enough.
    auto pulse = [](double t) {
        const double p = std::fmod(t, 1e-3);
        if (p < 1e-4) return 0.0;
        if (p < 1.1e-4) return 100.0 * (p - 1e-4) / 1e-5;
        if (p < 5.1e-4) return 100.0;
        if (p < 5.2e-4) return 100.0 * (1 - (p - 5.1e-4) / 1e-5);
        return 0.0;
    };
    auto run = [&](double dt_max) {
        DenseSystem s;
        s.add_mode(0, mat1(-1.0 / 2e-4), [&](double t, Eigen::VectorXd& b) { b[0] = pulse(t) / 2e-4; });
        Sim sim(s, engine_test::constant_switch());
        sim.dt_max = dt_max;
        sim.dt_init = 1e-9;
        return sim.run(vec1(0.0), 3e-3);
    };
    const auto coarse = run(1e-2);
    const auto fine = run(2e-7);
    EXPECT_NEAR(coarse.state(coarse.num_samples() - 1)[0], fine.state(fine.num_samples() - 1)[0], 1e-3);
}

TEST(PEDSimulator, LandsOnEveryGateEdgeAndLogsMaskChanges) {
    // Buck-like averaging: mode 1 charges toward 10, mode 0 discharges toward 0.
    DenseSystem s;
    add_rc(s, 1, 1e-4, 10.0);
    add_rc(s, 0, 1e-4, 0.0);
    const double T = 1e-5, duty = 0.3;
    Sim sim(s, engine_test::square_switch(T, duty));
    sim.dt_max = 1e-6;
    const auto r = sim.run(vec1(0.0), 10 * T);
    // 20 edges inside (0, 10T): every mask change is logged with the edge time.
    ASSERT_EQ(r.event_log.size(), 19u);
    for (std::size_t k = 0; k < r.event_log.size(); ++k) {
        const auto& e = r.event_log[k];
        const double expect = (k % 2 == 0) ? (k / 2) * T + duty * T : ((k + 1) / 2) * T;
        EXPECT_NEAR(e.t, expect, 1e-18) << k;
        EXPECT_EQ(e.name, "gate_edge");
        EXPECT_EQ(e.predicate_type, 0);
        EXPECT_EQ(e.old_mask, k % 2 == 0 ? 1u : 0u);
        EXPECT_EQ(e.new_mask, k % 2 == 0 ? 0u : 1u);
    }
    EXPECT_EQ(r.n_events, r.event_log.size());
}

TEST(PEDSimulator, EdgeWithUnchangedMaskIsSilent) {
    DenseSystem s;
    add_rc(s, 0, 1e-4, 1.0);
    LambdaSwitch sw = engine_test::constant_switch(0);
    sw.edge_fn = [](double t) { return (std::floor(t / 1e-5 + 1e-9) + 1) * 1e-5; };
    Sim sim(s, sw);
    sim.dt_max = 1e-4;
    const auto r = sim.run(vec1(0.0), 1e-4);
    EXPECT_EQ(r.n_events, 0u);
    EXPECT_GE(r.n_accept, 10u);  // every pseudo-edge bounds a step
}

// dx/dt = t^3 from 0: x = t^4/4, degree four, which the continuous extension reproduces exactly.
TEST(PEDSimulator, EventStateComesFromTheFourthOrderExtension) {
    DenseSystem s;
    s.add_mode(0, mat1(0.0), [](double t, Eigen::VectorXd& b) { b[0] = t * t * t; });
    LambdaSwitch sw = engine_test::constant_switch();
    sw.edge_fn = [](double) { return 100.0; };
    Sim sim(s, sw);
    sim.dt_init = 1.0;
    sim.dt_max = 1.0;
    dsed::EventPredicate p;
    p.name = "x crosses 0.01";
    p.fn = [](double, const Eigen::VectorXd& x) { return x[0] - 0.01; };
    sim.predicates.push_back(p);
    const auto r = sim.run(vec1(0.0), 1.0);
    ASSERT_EQ(r.event_log.size(), 1u);
    const double t_root = std::pow(0.04, 0.25);
    const double te = r.event_log[0].t;
    EXPECT_NEAR(te, t_root, 2e-9);  // the search stops once |g| < 1e-10, and dg/dt = 0.089 here
    EXPECT_EQ(r.event_log[0].name, "x crosses 0.01");
    EXPECT_EQ(r.event_log[0].predicate_type, 1);
    // The state stored at the event is the exact solution at the event time (a cubic Hermite interpolant of
    // this one-step quartic would be 0.015 off).
    ASSERT_GE(r.num_samples(), 2u);
    EXPECT_EQ(r.times[1], te);
    EXPECT_NEAR(r.state(1)[0], std::pow(te, 4) / 4, 1e-16);
}

TEST(PEDSimulator, EarliestRootWinsAndTiesGoByPriorityThenOrder) {
    auto run_with = [](std::vector<dsed::EventPredicate> preds) {
        DenseSystem s;
        add_rc(s, 0, 1.0, 1.0);
        Sim sim(s, engine_test::constant_switch());
        sim.dt_max = 10.0;
        sim.dt_init = 0.5;
        sim.controller.rtol = 1e-10;
        sim.controller.atol = 1e-12;
        sim.predicates = std::move(preds);
        return sim.run(vec1(0.0), 0.3);
    };
    auto level = [](const char* name, double c, int priority) {
        dsed::EventPredicate p;
        p.name = name;
        p.fn = [c](double, const Eigen::VectorXd& x) { return x[0] - c; };
        p.priority = priority;
        return p;
    };
    // Several crossings in one run: each is its own event, in time order.
    auto r = run_with({level("late", 0.2, 1), level("early", 0.1, 1)});
    ASSERT_EQ(r.event_log.size(), 2u);
    EXPECT_EQ(r.event_log[0].name, "early");
    EXPECT_NEAR(r.event_log[0].t, -std::log(0.9), 1e-9);
    EXPECT_EQ(r.event_log[1].name, "late");
    EXPECT_NEAR(r.event_log[1].t, -std::log(0.8), 1e-9);
    // Same root: the lower priority value wins; at equal priority the first predicate keeps it.
    r = run_with({level("off", 0.1, 2), level("on", 0.1, 1)});
    ASSERT_GE(r.event_log.size(), 1u);
    EXPECT_EQ(r.event_log[0].name, "on");
    r = run_with({level("first", 0.1, 1), level("second", 0.1, 1)});
    ASSERT_GE(r.event_log.size(), 1u);
    EXPECT_EQ(r.event_log[0].name, "first");
}

TEST(PEDSimulator, StoreEveryKeepsEveryNthStepAndTheFinalState) {
    for (double t_end : {7.0, 6.0}) {
        DenseSystem s;
        s.add_mode(0, mat1(0.0), {});
        LambdaSwitch sw = engine_test::constant_switch();
        sw.edge_fn = [](double t) { return std::floor(t + 1e-9) + 1.0; };
        Sim sim(s, sw);
        sim.dt_init = 1.0;
        sim.dt_max = 1.0;
        sim.store_every = 3;
        const auto r = sim.run(vec1(2.0), t_end);
        EXPECT_EQ(r.n_accept, static_cast<std::uint64_t>(t_end));
        const std::vector<double> expect = t_end == 7.0 ? std::vector<double>{0, 3, 6, 7} : std::vector<double>{0, 3, 6};
        EXPECT_EQ(r.times.to_vector(), expect);
    }
}

TEST(PEDSimulator, RefusesStepsStoreEveryAndLengthsUpFront) {
    DenseSystem s;
    s.add_mode(0, mat1(-1.0), {});
    auto msg = [&](auto set, Eigen::VectorXd x0) {
        Sim sim(s, engine_test::constant_switch());
        set(sim);
        return message_of<std::invalid_argument>([&] { sim.run(x0, 1.0); });
    };
    EXPECT_EQ(msg([](Sim& m) { m.dt_init = 0.0; }, vec1(0)), "PEDSimulator: dt_init must be finite and > 0 (got 0)");
    EXPECT_EQ(msg([](Sim& m) { m.dt_max = -1.0; }, vec1(0)), "PEDSimulator: dt_max must be finite and > 0 (got -1)");
    EXPECT_EQ(msg([](Sim& m) { m.store_every = 0; }, vec1(0)), "PEDSimulator: store_every must be >= 1 (got 0)");
    EXPECT_EQ(msg([](Sim& m) { m.controller.atol = 0.0; }, vec1(0)),
              "PEDSimulator: atol must be finite and > 0 (got 0)");
    EXPECT_EQ(msg([](Sim&) {}, Eigen::VectorXd::Zero(2)),
              "PEDSimulator: x0 has 2 entries but the system has 1 states");
    for (double t_end : {NAN, INFINITY, -INFINITY}) {
        Sim sim(s, engine_test::constant_switch());
        EXPECT_EQ(message_of<std::invalid_argument>([&] { sim.run(vec1(0), t_end); }),
                  fmt::format("PEDSimulator: t_end must be finite (got {})", t_end));
    }
    EXPECT_EQ(s.rhs_calls, 0u);
}

TEST(PEDSimulator, ThirdConsecutiveNonFiniteStepFails) {
    DenseSystem s;
    s.add_mode(0, mat1(-1.0), [](double t, Eigen::VectorXd& b) { b[0] = t > 1e-6 ? std::nan("") : 0.0; });
    Sim sim(s, engine_test::constant_switch());
    sim.dt_max = 1e-6;
    const std::string m = message_of<std::runtime_error>([&] { sim.run(vec1(0.0), 1.0); });
    const std::string head = "PEDSimulator (RK45): step produced NaN/Inf for 3 consecutive iterations at t=";
    ASSERT_EQ(m.rfind(head, 0), 0u) << m;
    // The run fails at the first step that reaches past 1e-6 (its start within rounding of the 1e-6 boundary).
    EXPECT_NEAR(std::stod(m.substr(head.size())), 1e-6, 1e-15) << m;
}

TEST(PEDSimulator, ProgressGuardStopsAGrindingRun) {
    DenseSystem s;
    s.add_mode(0, mat1(-1e9), {});
    Sim sim(s, engine_test::constant_switch());
    sim.dt_max = 1e-5;
    const std::string m = message_of<std::runtime_error>([&] { sim.run(vec1(1.0), 1.0); });
    EXPECT_EQ(m.rfind("PEDSimulator: no meaningful progress \xE2\x80\x94 100000 steps advanced simulated time by only ",
                      0),
              0u)
        << m;
    EXPECT_EQ(m.find("DISCONTINUOUS CONDUCTION"), std::string::npos);  // no tracked diodes
}

TEST(PEDSimulator, ProjectionRemovesFastModes) {
    // Mode with a slow (-1) and a fast (-1e9) pole; the fast mode's quasi-steady value replaces its content.
    Eigen::MatrixXd A(2, 2);
    A << -1, 0, 1e9, -1e9;
    const Eigen::VectorXd b = (Eigen::VectorXd(2) << 0, 0).finished();
    const Eigen::VectorXd x = (Eigen::VectorXd(2) << 2.0, -5.0).finished();
    const Eigen::VectorXd p = dsed::project_fast_modes(A, b, x, 100.0 / 1e-5);
    EXPECT_NEAR(p[0], 2.0, 1e-12);  // the slow coordinate is kept
    EXPECT_NEAR(p[1], p[0], 1e-6);  // x2 follows x1 on the slow manifold
    // Nothing fast: returned unchanged; a defective matrix: unchanged.
    EXPECT_TRUE(dsed::project_fast_modes(-Eigen::MatrixXd::Identity(2, 2), b, x, 1e7) == x);
    Eigen::MatrixXd J(2, 2);
    J << -1e9, 1e9, 0, -1e9;
    EXPECT_TRUE(dsed::project_fast_modes(J, b, x, 1e7) == x);
}

// A = V·diag(lambda)·V⁻¹ with the eigenvectors as the columns of V.
Eigen::MatrixXd from_modes(const Eigen::MatrixXd& V, const Eigen::VectorXd& lambda) {
    return V * lambda.asDiagonal() * V.inverse();
}

TEST(PEDSimulator, ProjectionKeepsFastModesCloseToTheSlowOnes) {
    // Fast mode (0.2, 1) at rate 1e9 and a slow mode (1, -0.5) beside it; x = fast - 10·slow, no input. x1 rises
    // while the slow mode is within a decade or so (dx1/dt = 10·|slow rate| - 0.2e9), yet dropping the fast mode
    // would lower it by 0.2; far below, the fast mode's jump is what the circuit does.
    Eigen::MatrixXd V(2, 2);
    V << 0.2, 1.0, 1.0, -0.5;
    const Eigen::VectorXd x = V * Eigen::Vector2d(1.0, -10.0);
    const Eigen::VectorXd b = Eigen::VectorXd::Zero(2);
    const Eigen::VectorXd settled = V * Eigen::Vector2d(0.0, -10.0);
    struct Case {
        double slow_rate;
        bool projects;
    };
    for (const Case c : {Case{1e8, false}, Case{3e7, false}, Case{1e5, true}, Case{1e3, true}}) {
        const Eigen::MatrixXd A = from_modes(V, Eigen::Vector2d(-1e9, -c.slow_rate));
        if (!c.projects) ASSERT_GT((A * x)[0], 0.0);
        double used = 0.0;
        const Eigen::VectorXd p =
            dsed::project_fast_modes(dsed::build_modal_basis(A), b, x, 5e8, 1e-6, 1e-9, &used);
        if (c.projects) {
            EXPECT_NEAR(p[0], settled[0], 1e-9) << c.slow_rate;
            EXPECT_NEAR(p[1], settled[1], 1e-9) << c.slow_rate;
            EXPECT_EQ(used, 5e8);
        } else {
            EXPECT_TRUE(p == x) << c.slow_rate;
            EXPECT_TRUE(std::isinf(used)) << c.slow_rate;
        }
        // The matrix form decides the same.
        EXPECT_EQ(dsed::project_fast_modes(A, b, x, 5e8) == x, !c.projects) << c.slow_rate;
    }
}

TEST(PEDSimulator, ProjectionDropsOnlyTheFastModesCloseToTheSlowOnes) {
    // An idle mode (rate 1e13, x3 alone) beside the pair above, a decade apart: the idle mode is still projected
    // (x3 to its quasi-steady value 0), the near pair is left as it is, and the split moves up to rate 1e9.
    Eigen::MatrixXd V = Eigen::MatrixXd::Zero(3, 3);
    V << 0.2, 1.0, 0.0, 1.0, -0.5, 0.0, 0.3, 0.1, 1.0;
    const Eigen::MatrixXd A = from_modes(V, Eigen::Vector3d(-1e9, -1e8, -1e13));
    const Eigen::VectorXd x = V * Eigen::Vector3d(1.0, -10.0, 1e-3);
    const Eigen::VectorXd b = Eigen::VectorXd::Zero(3);
    double used = 0.0;
    const Eigen::VectorXd p = dsed::project_fast_modes(dsed::build_modal_basis(A), b, x, 5e8, 1e-6, 1e-9, &used);
    const Eigen::VectorXd want = V * Eigen::Vector3d(1.0, -10.0, 0.0);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(p[i], want[i], 1e-9) << i;
    EXPECT_NEAR(used, 1e9, 1.0);  // the near fast mode's decay rate, as computed
}

TEST(PEDSimulator, ProjectionJudgesOnlyVisibleJumpsAndKeepsCancellingModesTogether) {
    // Three modes (columns of V, rates lambda), x = V·c, no input; the projection at `rate` gives V·want.
    struct Case {
        const char* what;
        Eigen::Matrix3d V;
        Eigen::Vector3d lambda, c, want;
        double rate, rtol, atol;
    };
    Eigen::Matrix3d barely, cancel;
    // A femtosecond mode (0, 1e-8, 1) discharges x2 by 100; on x1 it leaves a microvolt that the slow mode
    // (1, 1, 0) carries back within the mode's 0.1 ps (as an inductor current moved by the transient's own
    // integral): beyond rtol 1e-9, but invisible against states of 100, so the split still holds the mode.
    barely << 0.0, 0.0, 1.0, 1e-8, 1.0, 1.0, 1.0, 0.3, 0.0;
    // Two fast modes pass a charge on (x1 down by 50 within 0.1 ps, up by 49 within 10 ps) while a slow mode
    // carries x1 back against their net jump: their split is unsound, but the faster mode alone would put x1 50
    // away, where the circuit only passes through; the split stays at the given rate.
    cancel << 0.0, 0.0, 1.0, 1.0, -1.0, 1.0, 1.0, 1.0, 0.0;
    const Case cases[] = {
        {"barely moved", barely, {-1e13, -1e3, -1e5}, {100.0, 2.0, -100.0}, {0.0, 2.0, -100.0}, 1e9, 1e-9, 1e-12},
        {"cancelling", cancel, {-1e13, -1e11, -1e9}, {50.0, 49.0, -100.0}, {0.0, 0.0, -100.0}, 5e9, 1e-6, 1e-9},
    };
    for (const Case& k : cases) {
        const Eigen::MatrixXd A = from_modes(k.V, k.lambda);
        const Eigen::VectorXd x = k.V * k.c;
        const Eigen::VectorXd b = Eigen::VectorXd::Zero(3);
        double used = 0.0;
        const Eigen::VectorXd p =
            dsed::project_fast_modes(dsed::build_modal_basis(A), b, x, k.rate, k.rtol, k.atol, &used);
        const Eigen::VectorXd want = k.V * k.want;
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(p[i], want[i], 1e-9) << k.what << " " << i;
        EXPECT_EQ(used, k.rate) << k.what;
    }
    // The lag the first case would otherwise count: the slow modes move x1 by 1e-6 within 0.1 ps, against it.
    EXPECT_GT((1e3 * -2.0 * barely(1, 1) - 1e5 * -100.0 * barely(1, 2)) * 1e-13, 0.1 * 1e-6);
}

}  // namespace
