#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <Eigen/Sparse>

#include "circuit/pool.hpp"
#include "circuit/topology.hpp"
#include "numerics/stamps.hpp"
#include "solvers/history.hpp"
#include "test_util.hpp"

using test_util::message_of;
using Eigen::MatrixXd;
using Eigen::VectorXd;
using solver::DiodeEventState;
using solver::HistoryState;
using topology::BranchKind;
using topology::SwitchStateMask;

namespace {

struct Circuit {
    topology::Graph g;
    pwl::DevicePool p;
    std::int32_t node(const char* name) { return g.add_node(name); }
    std::int32_t add(std::int32_t a, std::int32_t b, BranchKind k) { return g.add_branch(a, b, k, ""); }
};

}  // namespace

// ---- HistoryState -------------------------------------------------------------------------------------------

TEST(HistoryState, SeriesRcStepMatchesTrapezoidalRecursion) {
    // 1 V step (off at t = 0, on for every step after) into R = 1 kΩ and C = 1 µF, stepped by hand:
    // b_step = rhs(h), x = A⁻¹·(−(b_step + b)), update(x, h).
    const double V = 1.0, R = 1e3, C = 1e-6, h = 1e-4;
    Circuit c;
    const auto in = c.node("in"), out = c.node("out");
    c.p.add_voltage_source(c.add(in, -1, BranchKind::Source), V);
    c.p.add_resistor(c.add(in, out, BranchKind::PassiveLinear), 1.0 / R);
    c.p.add_capacitor(c.add(out, -1, BranchKind::PassiveLinear), C);

    HistoryState hist(c.g, c.p);
    ASSERT_EQ(hist.state_size, 3);
    ASSERT_EQ(hist.entries.size(), 1u);
    EXPECT_EQ(hist.entries[0].current_index, -1);

    const double G = 1.0 / R, gc = 2.0 * C / h;
    MatrixXd A(3, 3);
    A << G, -G, 1, -G, G + gc, 0, 1, 0, 0;
    const VectorXd b = (VectorXd(3) << 0, 0, -V).finished();
    const Eigen::PartialPivLU<MatrixXd> lu(A);

    // Closed form: v1 = V·a/(1+a) (the step starts from a source at 0), then e_{n+1} = ρ·e_n for e = V − v.
    const double a = h / (2.0 * R * C), rho = (1.0 - a) / (1.0 + a);
    VectorXd x = VectorXd::Zero(3), b_step;
    hist.init_from_state(x);
    for (int n = 1; n <= 200; ++n) {
        hist.rhs(h, b_step);
        x = lu.solve(-(b_step + b));
        hist.update(x, h);
        const double expected = V - V / (1.0 + a) * std::pow(rho, n - 1);
        ASSERT_NEAR(x[1], expected, 1e-12) << "step " << n;
    }
    // The trapezoidal capacitor current equals the resistor current at the end of every step.
    EXPECT_NEAR(hist.entries[0].i_prev, (V - x[1]) / R, 1e-12);
    EXPECT_EQ(hist.entries[0].v_prev, x[1]);
}

TEST(HistoryState, RlStepThroughStampedStepMatrix) {
    // The same recursion for an inductor, with the step matrix from the MNA assembly, to check that the
    // history's branch-row sign agrees with the stamps.
    const double V = 2.0, R = 10.0, L = 1e-3, h = 1e-5;
    Circuit c;
    const auto in = c.node("in"), a_node = c.node("a");
    c.p.add_voltage_source(c.add(in, -1, BranchKind::Source), V);
    c.p.add_resistor(c.add(in, a_node, BranchKind::PassiveLinear), 1.0 / R);
    c.p.add_inductor(c.add(a_node, -1, BranchKind::PassiveLinear), L);

    HistoryState hist(c.g, c.p);
    ASSERT_EQ(hist.entries.size(), 1u);
    const int ci = hist.entries[0].current_index;
    ASSERT_EQ(ci, 3);

    Eigen::SparseMatrix<double> As;
    VectorXd b;
    pwl::assemble_step_system(c.g, c.p, SwitchStateMask(0), h, As, b);
    const Eigen::PartialPivLU<MatrixXd> lu{MatrixXd(As)};

    const double a = h * R / (2.0 * L), rho = (1.0 - a) / (1.0 + a), i_inf = V / R;
    VectorXd x = VectorXd::Zero(4), b_step;
    for (int n = 1; n <= 300; ++n) {
        hist.rhs(h, b_step);
        x = lu.solve(-(b_step + b));
        hist.update(x, h);
        ASSERT_NEAR(x[ci], i_inf - i_inf / (1.0 + a) * std::pow(rho, n - 1), 1e-12) << "step " << n;
    }
}

TEST(HistoryState, Trbdf2StageDifferentiatesQuadraticsExactly) {
    // With quadratic waveforms the BDF2-stage history plus the (2+√2)/h companion gives the exact derivative
    // at the step end, for a capacitor voltage and an inductor current.
    const double C = 2e-6, L = 3e-3;
    Circuit c;
    const auto nc = c.node("c"), nl = c.node("l");
    c.p.add_capacitor(c.add(nc, -1, BranchKind::PassiveLinear), C);
    c.p.add_inductor(c.add(nl, -1, BranchKind::PassiveLinear), L);
    HistoryState hist(c.g, c.p);
    ASSERT_EQ(hist.entries.size(), 2u);
    const int ci = hist.entries[1].current_index;

    auto q = [](double t, const double* p) { return p[0] + p[1] * t + p[2] * t * t; };
    auto dq = [](double t, const double* p) { return p[1] + 2.0 * p[2] * t; };
    const double pv[3] = {2, 3, -5}, pi[3] = {-1, 4, 7};
    const double tn = 0.3, h = 0.01, g = solver::kTrBdf2Gamma, t1 = tn + h, c3 = solver::kTrBdf2StageCoeff;
    EXPECT_NEAR(solver::kTrBdf2K1, -4.1213203, 1e-7);
    EXPECT_NEAR(solver::kTrBdf2K2, 0.7071068, 1e-7);

    hist.from_flat({q(tn, pv), 0.0, 0.0, q(tn, pi)});
    VectorXd xg = VectorXd::Zero(hist.state_size);
    xg[nc] = q(tn + g * h, pv);
    xg[ci] = q(tn + g * h, pi);
    VectorXd out;
    hist.rhs_trbdf2(h, xg, out);
    ASSERT_EQ(out.size(), hist.state_size);

    // Capacitor current at the step end: (c3·C/h)·v + out[a].
    EXPECT_NEAR(c3 * C / h * q(t1, pv) + out[nc], C * dq(t1, pv), 1e-12);
    // Inductor voltage: (c3·L/h)·i − out[k].
    EXPECT_NEAR(c3 * L / h * q(t1, pi) - out[ci], L * dq(t1, pi), 1e-10);
    // A linear waveform is not exact under the trapezoidal-only history: the stage really uses x_γ.
    xg[nc] += 1e-3;
    hist.rhs_trbdf2(h, xg, out);
    EXPECT_GT(std::fabs(c3 * C / h * q(t1, pv) + out[nc] - C * dq(t1, pv)), 1e-7);
}

TEST(HistoryState, Trbdf2CoupledPairIsExactOnQuadratics) {
    const double La = 1e-3, Lb = 4e-3, k = 0.5, M = k * std::sqrt(La * Lb);
    Circuit c;
    const auto n2 = c.node("la"), n3 = c.node("lb");
    const auto ba = c.add(n2, -1, BranchKind::PassiveLinear);
    c.p.add_inductor(ba, La);
    const auto bb = c.add(n3, -1, BranchKind::PassiveLinear);
    c.p.add_inductor(bb, Lb);
    c.p.add_inductor_coupling(pwl::InductorCoupling{ba, bb, La, Lb, k});
    HistoryState hist(c.g, c.p);
    const int ca = hist.entries[0].current_index, cb = hist.entries[1].current_index;

    auto q = [](double t, const double* p) { return p[0] + p[1] * t + p[2] * t * t; };
    auto dq = [](double t, const double* p) { return p[1] + 2.0 * p[2] * t; };
    const double pa[3] = {0.5, -2, 3}, pb[3] = {1, 1, -4};
    const double tn = 0.3, h = 0.01, g = solver::kTrBdf2Gamma, t1 = tn + h, c3 = solver::kTrBdf2StageCoeff;
    hist.from_flat({0.0, q(tn, pa), 0.0, q(tn, pb)});
    VectorXd xg = VectorXd::Zero(hist.state_size);
    xg[ca] = q(tn + g * h, pa);
    xg[cb] = q(tn + g * h, pb);
    VectorXd out;
    hist.rhs_trbdf2(h, xg, out);
    // v_a = La·di_a/dt + M·di_b/dt = (c3/h)(La·i_a + M·i_b) − out[a], likewise for b.
    EXPECT_NEAR(c3 / h * (La * q(t1, pa) + M * q(t1, pb)) - out[ca], La * dq(t1, pa) + M * dq(t1, pb), 1e-10);
    EXPECT_NEAR(c3 / h * (Lb * q(t1, pb) + M * q(t1, pa)) - out[cb], Lb * dq(t1, pb) + M * dq(t1, pa), 1e-10);
}

TEST(HistoryState, TrapezoidalCouplingTermsAndClampedK) {
    const double La = 1e-3, Lb = 4e-3, h = 1e-6;
    struct Case { double k, M; };
    for (const Case cs : {Case{0.5, 1e-3}, Case{1.5, 2e-3}, Case{-1.0, 0.0}}) {
        Circuit c;
        const auto ba = c.add(c.node("a"), -1, BranchKind::PassiveLinear);
        c.p.add_inductor(ba, La);
        const auto bb = c.add(c.node("b"), -1, BranchKind::PassiveLinear);
        c.p.add_inductor(bb, Lb);
        c.p.add_inductor_coupling(pwl::InductorCoupling{ba, bb, La, Lb, cs.k});
        HistoryState hist(c.g, c.p);
        hist.from_flat({0.0, 1.0, 0.0, 2.0});
        VectorXd out;
        hist.rhs(h, out);
        const double g = 2.0 * cs.M / h;
        EXPECT_NEAR(out[2], 2.0 * La / h * 1.0 + g * 2.0, 1e-9) << "k=" << cs.k;
        EXPECT_NEAR(out[3], 2.0 * Lb / h * 2.0 + g * 1.0, 1e-9) << "k=" << cs.k;
    }
}

TEST(HistoryState, EmptyCircuitZeroStepAndFlatForm) {
    Circuit c;
    const auto n = c.node("n");
    c.p.add_resistor(c.add(n, -1, BranchKind::PassiveLinear), 1.0);
    HistoryState empty(c.g, c.p);
    VectorXd out = VectorXd::Constant(5, 7.0);
    empty.rhs(1e-3, out);
    EXPECT_EQ(out, VectorXd::Zero(1));
    EXPECT_TRUE(empty.flat().empty());

    c.p.add_capacitor(c.add(n, -1, BranchKind::PassiveLinear), 1e-6);
    c.p.add_capacitor(c.add(n, -1, BranchKind::PassiveLinear), 2e-6);
    HistoryState two(c.g, c.p);
    two.from_flat({1.0, 2.0, 3.0, 4.0});
    EXPECT_EQ(two.flat(), (std::vector<double>{1.0, 2.0, 3.0, 4.0}));
    two.rhs(0.0, out);
    EXPECT_EQ(out, VectorXd::Zero(1));
    two.update(VectorXd::Constant(1, 9.0), 0.0);  // h <= 0 changes nothing
    two.update(VectorXd::Constant(1, 9.0), -1.0);
    EXPECT_EQ(two.flat(), (std::vector<double>{1.0, 2.0, 3.0, 4.0}));

    EXPECT_EQ(message_of<std::invalid_argument>([&] { two.from_flat({1.0, 2.0, 3.0}); }),
              "HistoryState::from_flat: expected 4 values (2 per dynamic device) but got 3 — this snapshot belongs to "
              "a different circuit.");
    EXPECT_EQ(two.flat(), (std::vector<double>{1.0, 2.0, 3.0, 4.0}));
    two.reset();
    EXPECT_EQ(two.flat(), (std::vector<double>{0.0, 0.0, 0.0, 0.0}));
    EXPECT_THROW(two.update(VectorXd::Zero(3), 1e-3), std::invalid_argument);
}

// ---- DiodeEventState ------------------------------------------------------------------------------------------

namespace {

// Switch, diode, switch, diode: the diodes hold bits 1 and 3 of a 4-bit mask.
struct DiodeCircuit : Circuit {
    std::int32_t a, k;
    explicit DiodeCircuit(double v_th) {
        a = node("a");
        k = node("k");
        p.add_resistor(add(a, -1, BranchKind::PassiveLinear), 1.0);
        p.add_switch(add(a, k, BranchKind::Switch), 1e3, 1e-9);
        p.add_diode(add(a, k, BranchKind::Switch), 10.0, 1e-9, v_th);
        p.add_switch(add(k, -1, BranchKind::Switch), 1e3, 1e-9);
        p.add_diode(add(k, a, BranchKind::Switch), 10.0, 1e-9, v_th);
    }
};

}  // namespace

TEST(DiodeEventState, BitsMasksAndRestore) {
    DiodeCircuit c(0.7);
    DiodeEventState d(c.g, c.p);
    EXPECT_EQ(d.width(), 4u);
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d.entries()[0].bit, 1u);
    EXPECT_EQ(d.entries()[1].bit, 3u);
    EXPECT_EQ(d.entries()[1].anode, c.k);
    EXPECT_EQ(d.entries()[0].V_th, 0.7);
    EXPECT_EQ(d.diode_bit_mask().to_string(), "0b1010 N=4");
    EXPECT_EQ(d.apply_to_mask().to_string(), "0b0000 N=4");

    d.restore_on_bits({false, true});
    EXPECT_EQ(d.apply_to_mask().to_string(), "0b1000 N=4");
    EXPECT_EQ(d.on_bits(), (std::vector<bool>{false, true}));
    std::vector<bool> saved{true, true, true};
    d.save_on_bits(saved);
    EXPECT_EQ(saved, (std::vector<bool>{false, true}));

    EXPECT_EQ(message_of<std::invalid_argument>([&] { d.restore_on_bits({true}); }),
              "DiodeEventState::restore_on_bits: size mismatch — expected 2, got 1");
    EXPECT_EQ(d.on_bits(), (std::vector<bool>{false, true}));
    d.reset();
    EXPECT_EQ(d.on_bits(), (std::vector<bool>{false, false}));
}

TEST(DiodeEventState, AsymmetricFlipRule) {
    struct Case {
        double v_th;
        bool on_before;
        double v;
        bool on_after;
    };
    const Case cases[] = {
        {0.7, true, 1.0, true},     // conducting forward
        {0.7, true, 0.3, true},     // in the band 0 < v < V_th: stays on
        {0.7, false, 0.3, false},   // in the band: stays off
        {0.7, true, 0.0, false},    // on with v = 0 turns off
        {0.7, true, -0.2, false},
        {0.7, false, 0.7, true},    // exactly V_th turns on
        {0.7, false, 0.6999, false},
        {0.7, false, -5.0, false},
        {0.0, false, 0.0, true},    // no band: v >= 0 turns on
        {0.0, true, 1e-12, true},
    };
    for (const Case& cs : cases) {
        DiodeCircuit c(cs.v_th);
        DiodeEventState d(c.g, c.p);
        d.restore_on_bits({cs.on_before, cs.on_before});
        // Diode 0 sees v = v(a) − v(k); diode 1 is connected the other way round and sees −v.
        VectorXd x(2);
        x << cs.v, 0.0;
        const bool changed = d.update_from_solution(x);
        SCOPED_TRACE(testing::Message() << "V_th=" << cs.v_th << " on=" << cs.on_before << " v=" << cs.v);
        EXPECT_EQ(d.entries()[0].on, cs.on_after);
        const bool other_after = cs.on_before ? (-cs.v * 10.0 > 0.0) : (-cs.v >= cs.v_th);
        EXPECT_EQ(d.entries()[1].on, other_after);
        EXPECT_EQ(changed, cs.on_after != cs.on_before || other_after != cs.on_before);
    }
}

// Three diodes from "s" to ground with thresholds 0.3, 0.7 and 0.3 + 1e-13 (the last crossing with the first up to
// rounding), and one with threshold 0 whose cathode "t" sits at its anode: a tie that either flag fits.
struct FanCircuit : Circuit {
    std::int32_t s, t;
    FanCircuit() {
        s = node("s");
        t = node("t");
        p.add_diode(add(s, -1, BranchKind::Switch), 80.0, 1e-8, 0.3);
        p.add_diode(add(s, -1, BranchKind::Switch), 40.0, 1e-8, 0.7);
        p.add_diode(add(s, -1, BranchKind::Switch), 40.0, 1e-8, 0.3 + 1e-13);
        p.add_diode(add(t, s, BranchKind::Switch), 40.0, 1e-8, 0.0);
    }
};

TEST(DiodeEventState, SeveralTurnOnsKeepOnlyTheEarliestCrossings) {
    FanCircuit c;
    DiodeEventState d(c.g, c.p);
    ASSERT_EQ(d.size(), 4u);
    // "s" from 0 V to 1 V over the pass: crossings at 0.3, 0.7 and 0.3 of it; "t" follows "s" exactly.
    VectorXd x0(2), x(2);
    x0 << 0.0, 0.0;
    x << 1.0, 1.0;
    const std::vector<bool> before{false, false, false, false};
    EXPECT_TRUE(d.update_from_solution(x));
    EXPECT_EQ(d.on_bits(), (std::vector<bool>{true, true, true, true}));
    EXPECT_TRUE(d.defer_later_turn_ons(x0.data(), x.data(), before));
    // The 0.7 V crossing waits; the two at 0.3 stay together; the tie keeps the flag it was given.
    EXPECT_EQ(d.on_bits(), (std::vector<bool>{true, false, true, true}));
    // The word form agrees.
    d.restore_on_bits({true, true, true, true});
    EXPECT_TRUE(d.defer_later_turn_ons_word(x0.data(), x.data(), 0u));
    EXPECT_EQ(d.on_word(), 0b1101u);

    // Only one clear turn-on (the others were on before): nothing is deferred.
    d.restore_on_bits({true, true, false, true});
    EXPECT_FALSE(d.defer_later_turn_ons(x0.data(), x.data(), {true, false, true, true}));
    EXPECT_EQ(d.on_bits(), (std::vector<bool>{true, true, false, true}));
    // A diode past its threshold at the pass's start crossed first.
    VectorXd late0(2);
    late0 << 0.5, 0.5;
    d.restore_on_bits({true, true, true, true});
    EXPECT_TRUE(d.defer_later_turn_ons(late0.data(), x.data(), before));
    EXPECT_EQ(d.on_bits(), (std::vector<bool>{true, false, true, true}));
}

// ---- mask composition and commutation timing ----------------------------------------------------------------

TEST(ComposeSwitchMask, DiodeBitsComeFromTheDiodes) {
    DiodeCircuit c(0.7);
    DiodeEventState d(c.g, c.p);
    SwitchStateMask schedule(4);
    schedule.set(0, true);
    schedule.set(1, true);  // a diode bit the schedule must not decide
    d.restore_on_bits({false, true});
    const SwitchStateMask m = solver::compose_switch_mask(schedule, d.apply_to_mask(), d.diode_bit_mask());
    EXPECT_EQ(m.to_string(), "0b1001 N=4");

    // Wide masks (heap words) combine every word.
    SwitchStateMask base(130), src(130), sel(130);
    for (std::uint64_t i = 0; i < 130; i += 2) base.set(i, true);
    for (std::uint64_t i = 0; i < 130; ++i) src.set(i, true);
    for (std::uint64_t i = 100; i < 130; ++i) sel.set(i, true);
    const SwitchStateMask w = solver::compose_switch_mask(base, src, sel);
    for (std::uint64_t i = 0; i < 130; ++i) EXPECT_EQ(w.get(i), i >= 100 ? true : (i % 2 == 0)) << i;

    EXPECT_EQ(message_of<std::invalid_argument>([&] {
                  solver::compose_switch_mask(SwitchStateMask(3), d.apply_to_mask(), d.diode_bit_mask());
              }),
              "compose_switch_mask: mask width 3 does not match the circuit's switch count 4");
    EXPECT_THROW(solver::compose_switch_mask(SwitchStateMask(4), SwitchStateMask(200), d.diode_bit_mask()),
                 std::invalid_argument);
}

TEST(CommutationCrossingTime, Table) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case { double t0, t1, y0, y1, expected; };
    const Case cases[] = {
        {0, 1, -1, 1, 0.5},
        {0, 1, 1, 1, 1},       // no sign change
        {0, 1, 0, 0, 1},       // y0 equals y1
        {2, 3, -3, 1, 2.75},
        {0, 1, 0, 2, 0},       // starts on zero
        {0, 1, -2, 0, 1},      // ends on zero
        {0, 1, 1e-310, -1e-310, 1},  // difference below the smallest normal double
        {0, 1, nan, 1, 1},     // a NaN cannot be located: the step's end
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(solver::commutation_crossing_time(c.t0, c.t1, c.y0, c.y1), c.expected)
            << c.t0 << " " << c.t1 << " " << c.y0 << " " << c.y1;
}
