#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <Eigen/Sparse>
#include <fmt/format.h>

#include "circuit/builder.hpp"
#include "numerics/cache.hpp"
#include "numerics/stamps.hpp"
#include "numerics/state_space.hpp"
#include "solvers/transient.hpp"

#include "circuits.hpp"
#include "mna_fixture.hpp"
#include "newton_devices.hpp"
#include "test_util.hpp"

using Eigen::MatrixXd;
using Eigen::VectorXd;
using mna_test::BranchKind;
using mna_test::Circuit;
using pwl::LtiStateSpace;
using pwl::PwlStateSpaceCache;
using test_util::message_of;
using topology::SwitchStateMask;

namespace {

LtiStateSpace extract(const topology::Graph& g, pwl::DevicePool& p, const SwitchStateMask& mask) {
    const PwlStateSpaceCache cache(g, p);
    return cache.compute_lti_state_space(mask, 1e-6, 5e-7);
}

LtiStateSpace extract(Circuit& c, std::uint64_t bits = 0) { return extract(c.g, c.p, c.mask(bits)); }

std::int32_t at(const Circuit& c, const std::string& name) {
    for (std::size_t k = 0; k < c.g.nodes.size(); ++k)
        if (c.g.nodes[k].name == name) return static_cast<std::int32_t>(k);
    return -1;
}

std::string failure(Circuit& c) {
    return message_of<std::runtime_error>([&] { extract(c); });
}

// Independent check of all eight members against the mask's split: for any states x_s and any constant extra
// source e, the rebuilt x = X·x_s + V + Wm·e with dx/dt = X·(A·x_s + b + B·e) satisfies
// (C/2)·dx/dt + G·x + b_split + e = 0 (the split's C holds twice the mass).
// States on the ties of node groups held only through inductors (their KCL fixes a sum of those currents).
void put_on_ties(const LtiStateSpace& ss, VectorXd& xs) {
    for (const pwl::InductorTie& tie : ss.inductor_ties) {
        double sum = 0.0, gain = 0.0;
        for (std::size_t l = 0; l < tie.states.size(); ++l) {
            sum += tie.sign[l] * xs[tie.states[l]];
            gain += tie.sign[l] * tie.direction[l];
        }
        for (std::size_t l = 0; l < tie.states.size(); ++l)
            xs[tie.states[l]] += (tie.sum - sum) / gain * tie.direction[l];
    }
}

void expect_satisfies_mna(const topology::Graph& g, const pwl::DevicePool& p, const SwitchStateMask& mask,
                          const LtiStateSpace& ss, double tol, bool with_extra = true) {
    pwl::SpMat G, C;
    VectorXd b;
    pwl::assemble_split(g, p, mask, G, C, b);
    const auto n = G.rows();
    const auto ns = ss.A.rows();
    ASSERT_EQ(ss.b_projection.rows(), ns);
    ASSERT_EQ(ss.b_projection.cols(), n);
    ASSERT_EQ(ss.x_projection.rows(), n);
    ASSERT_EQ(ss.x_projection.cols(), ns);
    ASSERT_EQ(ss.x_offset.size(), n);
    ASSERT_EQ(ss.x_b_projection.rows(), n);
    ASSERT_EQ(ss.x_b_projection.cols(), n);
    VectorXd xs(ns), e(n);
    for (Eigen::Index k = 0; k < ns; ++k) xs[k] = std::sin(1.0 + 0.7 * static_cast<double>(k));
    for (Eigen::Index k = 0; k < n; ++k) e[k] = std::cos(0.3 + 1.3 * static_cast<double>(k));
    put_on_ties(ss, xs);
    for (const VectorXd& extra : {VectorXd(VectorXd::Zero(n)), with_extra ? e : VectorXd(VectorXd::Zero(n))}) {
        const VectorXd x = ss.x_projection * xs + ss.x_offset + ss.x_b_projection * extra;
        const VectorXd xdot = ss.x_projection * (ss.A * xs + ss.b + ss.b_projection * extra);
        const VectorXd residual = 0.5 * (MatrixXd(C) * xdot) + MatrixXd(G) * x + b + extra;
        const double scale = 1.0 + MatrixXd(G).cwiseAbs().maxCoeff() * x.cwiseAbs().maxCoeff();
        EXPECT_LT(residual.cwiseAbs().maxCoeff(), tol * scale) << residual.transpose();
    }
    EXPECT_LT((ss.x_offset - ss.x_b_projection * b).cwiseAbs().maxCoeff(), tol);
    EXPECT_LT((ss.b - ss.b_projection * b).cwiseAbs().maxCoeff(), tol * (1.0 + ss.b.cwiseAbs().maxCoeff()));
}

}  // namespace

// ---- results with known answers ------------------------------------------------------------------------------

TEST(LtiStateSpace, GroundedRcIsOneCapacitorStateWithoutAlgebraicUnknowns) {
    const double R = 2e3, C = 3e-6;
    Circuit c;
    const auto n0 = c.node("n0");
    c.capacitor(n0, -1, C);
    c.resistor(n0, -1, 1.0 / R);
    const LtiStateSpace ss = extract(c);
    ASSERT_EQ(ss.A.rows(), 1);
    EXPECT_NEAR(ss.A(0, 0), -1.0 / (R * C), 1e-9);
    EXPECT_EQ(ss.b, VectorXd::Zero(1));
    EXPECT_EQ(ss.state_row_indices, std::vector<std::int32_t>{0});
    EXPECT_EQ(ss.state_is_cap, std::vector<bool>{true});
    EXPECT_NEAR(ss.b_projection(0, 0), -1.0 / C, 1e-6);
    EXPECT_EQ(ss.x_projection, MatrixXd::Ones(1, 1));
    EXPECT_EQ(ss.x_offset, VectorXd::Zero(1));
    EXPECT_EQ(ss.x_b_projection, MatrixXd::Zero(1, 1));
}

TEST(LtiStateSpace, SeriesRlLoopHasOneInductorStateAndRebuildsTheNodes) {
    const double V = 12.0, R = 4.0, L = 2e-3;
    Circuit c;
    const auto in = c.node("in"), m = c.node("m");
    c.vsource(in, -1, V);
    c.resistor(in, m, 1.0 / R);
    const auto lid = c.inductor(m, -1, L, "L1");
    const LtiStateSpace ss = extract(c);
    ASSERT_EQ(ss.A.rows(), 1);
    EXPECT_NEAR(ss.A(0, 0), -R / L, 1e-9);
    // Current from m through L1 to ground settles at V/R.
    EXPECT_NEAR(ss.b[0], V / L, 1e-9);
    EXPECT_EQ(ss.state_row_indices, std::vector<std::int32_t>{c.p.branch_var_id_for_inductor(lid, c.g)});
    EXPECT_EQ(ss.state_is_cap, std::vector<bool>{false});
    // At the steady current the node voltages are V and 0, and the source delivers V/R.
    const VectorXd x = ss.x_projection * VectorXd::Constant(1, V / R) + ss.x_offset;
    EXPECT_NEAR(x[in], V, 1e-9);
    EXPECT_NEAR(x[m], 0.0, 1e-9);
    expect_satisfies_mna(c.g, c.p, c.mask(), ss, 1e-9);
}

TEST(LtiStateSpace, CapacitorChainUsesDifferenceStates) {
    Circuit c;
    const auto p = c.node("p"), q = c.node("q");
    c.capacitor(-1, p, 1e-6);
    c.capacitor(p, q, 2e-6);
    c.resistor(p, -1, 1e-3);
    c.resistor(q, -1, 2e-3);
    const LtiStateSpace ss = extract(c);
    EXPECT_EQ(ss.state_row_indices, (std::vector<std::int32_t>{p, q}));
    EXPECT_EQ(ss.state_is_cap, (std::vector<bool>{true, true}));
    // States v(p) and v(q) − v(p): the voltages come back through T.
    const VectorXd x = ss.x_projection * VectorXd((VectorXd(2) << 1.5, 0.25).finished());
    EXPECT_NEAR(x[p], 1.5, 1e-12);
    EXPECT_NEAR(x[q], 1.75, 1e-12);
    expect_satisfies_mna(c.g, c.p, c.mask(), ss, 1e-9);
}

TEST(LtiStateSpace, FloatingCapacitorIsRootedAtItsLowerNode) {
    Circuit c;
    std::vector<std::int32_t> n;
    for (int i = 0; i < 6; ++i) n.push_back(c.node());
    c.vsource(n[0], -1, 5.0);
    c.resistor(n[0], n[1], 1.0);
    c.resistor(n[1], n[2], 0.5);
    c.resistor(n[2], n[3], 0.25);
    c.capacitor(n[5], n[3], 1e-6);  // terminals given high first: the state still hangs from node 3
    c.resistor(n[5], n[4], 0.2);
    c.resistor(n[4], -1, 0.1);
    c.capacitor(n[1], -1, 4e-6);
    const LtiStateSpace ss = extract(c);
    EXPECT_EQ(ss.state_row_indices, (std::vector<std::int32_t>{n[5], n[1]}));
    // x_s = (v5 − v3, v1): a unit first state raises node 5 alone.
    const VectorXd x = ss.x_projection * VectorXd((VectorXd(2) << 1.0, 0.0).finished()) + ss.x_offset;
    const VectorXd x0 = ss.x_offset;
    EXPECT_NEAR((x[n[5]] - x[n[3]]) - (x0[n[5]] - x0[n[3]]), 1.0, 1e-12);
    expect_satisfies_mna(c.g, c.p, c.mask(), ss, 1e-9);
}

TEST(LtiStateSpace, EveryUnknownAStateGivesSelectionMaps) {
    const double C1 = 1e-6, C2 = 2e-6, L = 1e-3;
    Circuit c;
    const auto a = c.node("a"), b = c.node("b");
    c.capacitor(a, -1, C1);
    c.capacitor(b, -1, C2);
    c.inductor(a, b, L);
    c.resistor(a, -1, 0.1);
    const LtiStateSpace ss = extract(c);
    ASSERT_EQ(ss.A.rows(), 3);
    EXPECT_EQ(ss.x_projection, MatrixXd::Identity(3, 3));
    EXPECT_EQ(ss.x_offset, VectorXd::Zero(3));
    EXPECT_EQ(ss.x_b_projection, MatrixXd::Zero(3, 3));
    pwl::SpMat G, C;
    VectorXd b_split;
    pwl::assemble_split(c.g, c.p, c.mask(), G, C, b_split);
    const VectorXd minv = (VectorXd(3) << 1.0 / C1, 1.0 / C2, -1.0 / L).finished();
    const MatrixXd expected = -(minv.asDiagonal() * MatrixXd(G));
    EXPECT_LT((ss.A - expected).cwiseAbs().maxCoeff(), 1e-6);
}

TEST(LtiStateSpace, StepSizeArgumentsHaveNoEffectAndTheCacheIsUntouched) {
    Circuit c;
    const auto a = c.node("a");
    c.vsource(a, -1, 1.0);
    const auto b = c.node("b");
    c.resistor(a, b, 1.0);
    c.capacitor(b, -1, 1e-6);
    PwlStateSpaceCache cache(c.g, c.p);
    cache.build(1e-6);
    const LtiStateSpace s1 = cache.compute_lti_state_space(c.mask(), 1e-6, 5e-7);
    const LtiStateSpace s2 = cache.compute_lti_state_space(c.mask(), 3.0, -1.0);
    EXPECT_EQ(s1.A, s2.A);
    EXPECT_EQ(s1.b, s2.b);
    EXPECT_EQ(s1.b_projection, s2.b_projection);
    EXPECT_EQ(s1.x_b_projection, s2.x_b_projection);
    EXPECT_EQ(cache.num_built_segments(), 1u);
    EXPECT_EQ(cache.dt(), 1e-6);
}

// Buck converter, switch on (S1 on, D1 off) and off (S1 off, D1 on): the textbook matrices with the switch and
// diode resistances in series with the inductor, and the duty-weighted average predicting the DC output.
TEST(LtiStateSpace, BuckMasksGiveTheTextbookMatricesAndTheirAverageTheDcOutput) {
    using circuits::Buck;
    Buck buck;
    auto& g = buck.b.graph();
    auto& p = buck.b.pool();
    const double gs_on = Buck::g_switch, gs_off = 1e-9, gd_on = Buck::g_diode, gd_off = 1e-9;
    struct Mask { std::uint64_t bits; double g_s, g_d, d; };
    MatrixXd A_avg = MatrixXd::Zero(2, 2);
    VectorXd b_avg = VectorXd::Zero(2);
    for (const Mask m : {Mask{0b01, gs_on, gd_off, Buck::duty}, Mask{0b10, gs_off, gd_on, 1.0 - Buck::duty}}) {
        SwitchStateMask mask(2);
        mask.set(0, m.bits & 1u);
        mask.set(1, (m.bits >> 1) & 1u);
        const LtiStateSpace ss = extract(g, p, mask);
        ASSERT_EQ(ss.A.rows(), 2);
        EXPECT_EQ(ss.state_is_cap, (std::vector<bool>{true, false}));
        // v_sw = (g_s·Vin − i)/(g_s + g_d): the inductor sees a source behind 1/(g_s + g_d).
        const double gsum = m.g_s + m.g_d;
        MatrixXd A(2, 2);
        A << -1.0 / (Buck::R * Buck::C), 1.0 / Buck::C, -1.0 / Buck::L, -1.0 / (gsum * Buck::L);
        const VectorXd b = (VectorXd(2) << 0.0, m.g_s * Buck::Vin / (gsum * Buck::L)).finished();
        EXPECT_LT(((ss.A - A).array().abs() / (A.array().abs() + 1.0)).maxCoeff(), 1e-9) << ss.A;
        EXPECT_LT((ss.b - b).cwiseAbs().maxCoeff(), 1e-9 * (1.0 + b.cwiseAbs().maxCoeff())) << ss.b;
        expect_satisfies_mna(g, p, mask, ss, 1e-9);
        A_avg += m.d * ss.A;
        b_avg += m.d * ss.b;
    }
    const VectorXd x_dc = -A_avg.partialPivLu().solve(b_avg);
    EXPECT_NEAR(x_dc[0], Buck::analytic_average(), 1e-6 * Buck::Vin);
    EXPECT_NEAR(x_dc[1], x_dc[0] / Buck::R, 1e-6);
}

// An RLC ladder with a floating capacitor, integrated from the extracted matrices (RK4), against the fixed-step
// trapezoidal run at a small step.
TEST(LtiStateSpace, RlcLadderWithFloatingCapacitorMatchesTheTransientRun) {
    builder::CircuitBuilder b;
    b.add_voltage_source("V1", "in", "gnd", 1.0);
    b.add_resistor("R1", "in", "a", 10.0);
    b.add_inductor("L1", "a", "b", 1e-3);
    b.add_capacitor("C1", "b", "gnd", 1e-6);
    b.add_resistor("R2", "b", "c", 20.0);
    b.add_capacitor("Cf", "c", "d", 2e-6);
    b.add_resistor("R3", "d", "gnd", 30.0);
    b.add_inductor("L2", "d", "e", 0.5e-3);
    b.add_resistor("R4", "e", "gnd", 5.0);
    b.add_resistor("R5", "c", "gnd", 50.0);
    const SwitchStateMask mask(0);
    const LtiStateSpace ss = extract(b.graph(), b.pool(), mask);
    ASSERT_EQ(ss.A.rows(), 4);
    EXPECT_EQ(ss.state_row_indices[1], b.node_id_of("d"));  // Cf hangs from c, the lower id
    expect_satisfies_mna(b.graph(), b.pool(), mask, ss, 1e-9);

    const double dt = 2e-8, t_end = 2e-4;
    const std::uint64_t store_every = 250;
    PwlStateSpaceCache cache(b.graph(), b.pool());
    cache.build(dt);
    solver::SimulationOptions o;
    o.t_end = t_end;
    o.dt = dt;
    o.store_every = store_every;
    const solver::SwitchScheduleFn all_off = [](double) { return SwitchStateMask(0); };
    // Both start from zero states with the algebraic unknowns consistent (x_offset).
    const VectorXd x0 = ss.x_offset;
    const solver::SimulationResult run = solver::run_transient(cache, b.graph(), b.pool(), o, all_off, {}, false, {},
                                                               {}, &x0, {}, nullptr);

    VectorXd xs = VectorXd::Zero(4);
    auto f = [&](const VectorXd& x) { return VectorXd(ss.A * x + ss.b); };
    const auto n = static_cast<std::int64_t>(b.pool().state_size(b.graph()));
    double worst = 0.0;
    for (std::uint64_t s = 1; s < run.states.num_samples; ++s) {
        for (std::uint64_t k = 0; k < store_every; ++k) {
            const VectorXd k1 = f(xs), k2 = f(xs + 0.5 * dt * k1), k3 = f(xs + 0.5 * dt * k2), k4 = f(xs + dt * k3);
            xs += dt / 6.0 * (k1 + 2.0 * k2 + 2.0 * k3 + k4);
        }
        ASSERT_NEAR(run.times[s], static_cast<double>(s * store_every) * dt, 1e-12);
        // The run starts its companion histories with zero derivatives, which the source's current into C1 and
        // L1's voltage contradict: its first step is damped, and the run follows the reference from there on.
        const VectorXd x = ss.x_projection * xs + ss.x_offset;
        const double* row = run.states.values.data() + s * static_cast<std::uint64_t>(n);
        for (std::int64_t i = 0; i < n; ++i) worst = std::max(worst, std::fabs(x[i] - row[i]));
    }
    EXPECT_EQ(run.states.num_samples, 41u);
    EXPECT_LT(worst, 1e-6);  // on ~1 V and ~0.1 A, time constants of 1e-5 s and more
}

// ---- refusals -------------------------------------------------------------------------------------------------

TEST(LtiStateSpace, RefusesTopologiesWithoutAUniqueStateSpace) {
    struct Case {
        const char* what;
        std::function<void(Circuit&)> build;
        const char* expected;
    };
    const std::string parallel_l =
        "compute_lti_state_space: inductors form a cycle closed by current through inductor L2 (parallel "
        "inductors or longer all-inductor loops).";
    const std::string cap_cycle = "compute_lti_state_space: capacitors form a cycle (parallel caps share both terminals)";
    const Case cases[] = {
        {"parallel capacitors",
         [](Circuit& c) {
             const auto a = c.node();
             c.resistor(a, -1, 1.0);
             c.capacitor(a, -1, 1e-6);
             c.capacitor(a, -1, 2e-6);
         },
         cap_cycle.c_str()},
        {"capacitor on one node",
         [](Circuit& c) {
             const auto a = c.node();
             c.resistor(a, -1, 1.0);
             c.capacitor(a, a, 1e-6);
         },
         cap_cycle.c_str()},
        {"capacitor ground to ground, before an inductor loop",
         [](Circuit& c) {
             c.inductor(-1, -1, 1e-3);
             c.capacitor(-1, -1, 1e-6);
         },
         "compute_lti_state_space: capacitor has both terminals on ground (short circuit)."},
        {"parallel inductors name the second",
         [](Circuit& c) {
             const auto a = c.node();
             c.resistor(a, -1, 1.0);
             c.inductor(a, -1, 1e-3, "L1");
             c.inductor(-1, a, 2e-3, "L2");
         },
         parallel_l.c_str()},
        {"inductor on one node",
         [](Circuit& c) {
             const auto a = c.node();
             c.resistor(a, -1, 1.0);
             c.inductor(a, a, 1e-3, "L2");
         },
         parallel_l.c_str()},
        {"inductor ground to ground",
         [](Circuit& c) { c.inductor(-1, -1, 1e-3, "L2"); },
         parallel_l.c_str()},
        {"resistors only",
         [](Circuit& c) {
             const auto a = c.node();
             c.vsource(a, -1, 1.0);
             c.resistor(a, -1, 1.0);
         },
         "compute_lti_state_space: circuit has no dynamic elements (caps or inductors); the PED engine integrates "
         "state equations, so a purely static circuit has no state to evolve."},
        {"capacitor across a voltage source",
         [](Circuit& c) {
             const auto a = c.node();
             c.vsource(a, -1, 1.0);
             c.capacitor(a, -1, 1e-6);
         },
         "compute_lti_state_space: algebraic block G_aa is singular; circuit topology does not have a unique "
         "algebraic solution for this switch mask."},
    };
    for (const Case& cs : cases) {
        Circuit c;
        cs.build(c);
        EXPECT_EQ(failure(c).rfind(cs.expected, 0), 0u) << cs.what << ": " << failure(c);
    }
}

// Nodes reached only through inductors: the group's KCL ties the currents of the inductors at its boundary, and
// its voltage follows from their sum staying fixed. Groups joined by a resistor or a capacitor count as one; a
// current source fixes no voltage but enters the fixed sum.
TEST(LtiStateSpace, NodesTiedOnlyByInductorsFollowTheTieOfTheirCurrents) {
    struct Case {
        const char* what;
        std::function<void(Circuit&)> build;
        std::size_t n_tied;  // inductors at the group's boundary
        double sum;          // the fixed signed sum of their currents
        // An analytic node voltage at states x on the tie: (node, expected) from the circuit and x.
        std::function<std::pair<std::int32_t, double>(Circuit&, const VectorXd&)> check;
    };
    const Case cases[] = {
        {"floating star point: v(nn) is the mean of the inductors' far ends (equal L)",
         [](Circuit& c) {
             const auto nn = c.node("nn");
             for (int k = 0; k < 3; ++k) {
                 const auto s = c.node(fmt::format("s{}", k));
                 c.vsource(s, -1, 1.0 + k);
                 c.resistor(s, c.node(fmt::format("a{}", k)), 0.1);
                 c.inductor(s + 1, nn, 1e-3, fmt::format("L{}", k));
             }
         },
         3, 0.0,
         [](Circuit& c, const VectorXd& x) {
             double mean = 0.0;
             for (int k = 0; k < 3; ++k) mean += x[at(c, fmt::format("a{}", k))] / 3.0;
             return std::make_pair(at(c, "nn"), mean);
         }},
        {"two inductors in series: v(m) divides v(a) as L2 / (L1 + L2)",
         [](Circuit& c) {
             const auto a = c.node("a"), m = c.node("m");
             c.vsource(a, -1, 1.0);
             c.inductor(a, m, 1e-3, "L1");
             c.inductor(m, -1, 2e-3, "L2");
         },
         2, 0.0, [](Circuit& c, const VectorXd&) { return std::make_pair(at(c, "m"), 2.0 / 3.0); }},
        {"a resistor-capacitor island between inductors, fed by a current source: the source's 1 A is in the sum",
         [](Circuit& c) {
             const auto a = c.node("a"), p = c.node("p"), q = c.node("q");
             c.vsource(a, -1, 1.0);
             c.inductor(a, p, 1e-3, "L1");
             c.resistor(p, q, 0.1);
             c.capacitor(p, q, 1e-6);
             c.isource(q, -1, 1.0);
             c.inductor(q, -1, 1e-3, "L2");
         },
         2, 1.0,
         // Equal inductors carry equal di/dt: v(a) − v(p) = v(q), so v(q) = (1 − v(p,q)) / 2.
         [](Circuit& c, const VectorXd& x) {
             return std::make_pair(at(c, "q"), 0.5 * (1.0 - (x[at(c, "p")] - x[at(c, "q")])));
         }},
    };
    for (const Case& cs : cases) {
        Circuit c;
        cs.build(c);
        const LtiStateSpace ss = extract(c);
        ASSERT_EQ(ss.inductor_ties.size(), 1u) << cs.what;
        const pwl::InductorTie& tie = ss.inductor_ties[0];
        ASSERT_EQ(tie.states.size(), cs.n_tied) << cs.what;
        EXPECT_NEAR(std::abs(tie.sum), cs.sum, 1e-12) << cs.what;
        // The state equations keep the sum: Σ sign·dx/dt = 0 for any states.
        Eigen::RowVectorXd sign = Eigen::RowVectorXd::Zero(ss.A.rows());
        for (std::size_t l = 0; l < tie.states.size(); ++l) sign[tie.states[l]] = tie.sign[l];
        EXPECT_LE((sign * ss.A).cwiseAbs().maxCoeff(), 1e-9 * ss.A.cwiseAbs().maxCoeff()) << cs.what;
        EXPECT_NEAR(sign.dot(ss.b), 0.0, 1e-9 * (1.0 + ss.b.cwiseAbs().maxCoeff())) << cs.what;
        // On the tie every KCL row holds, the replaced one included (an extra current injected into the group
        // would change the sum over time, which the fixed sum does not follow).
        expect_satisfies_mna(c.g, c.p, c.mask(), ss, 1e-9, false);
        VectorXd xs(ss.A.rows());
        for (Eigen::Index k = 0; k < xs.size(); ++k) xs[k] = 0.3 + 0.2 * static_cast<double>(k);
        put_on_ties(ss, xs);
        const VectorXd x = ss.x_projection * xs + ss.x_offset;
        const auto [node, expected] = cs.check(c, x);
        EXPECT_NEAR(x[node], expected, 1e-9) << cs.what;
    }
    // An ideal transformer's primary ties its node pair to the secondary: a resonant tank (L, C, then the
    // primary with a magnetising inductance across it) into a loaded secondary has unique state equations.
    Circuit tank;
    const auto m = tank.node("m"), a = tank.node("a"), p1 = tank.node("p1"), s = tank.node("s");
    tank.vsource(m, -1, 1.0);
    tank.inductor(m, a, 20e-6, "Lr");
    tank.capacitor(a, p1, 47e-9);
    tank.inductor(p1, -1, 100e-6, "Lm");
    tank.ideal_transformer(p1, -1, s, -1, 0.125);
    tank.resistor(s, -1, 0.2);
    EXPECT_TRUE(extract(tank).inductor_ties.empty());
}

TEST(LtiStateSpace, CoupledInductorsAreRefusedOnlyWithANonZeroMutual) {
    auto transformer = [](Circuit& c, double k) {
        const auto a = c.node(), s = c.node();
        c.vsource(a, -1, 1.0);
        const auto l1 = c.inductor(a, -1, 1e-3);
        const auto l2 = c.inductor(s, -1, 4e-3);
        c.resistor(s, -1, 10.0);
        c.p.add_inductor_coupling(pwl::InductorCoupling{l1, l2, 1e-3, 4e-3, k});
    };
    for (const double k : {0.0, -0.5}) {
        Circuit c;
        transformer(c, k);
        const LtiStateSpace ss = extract(c);
        EXPECT_EQ(ss.state_is_cap, (std::vector<bool>{false, false})) << k;
    }
    // A k = 1 transformer whose secondary floats is refused as coupled, not for its dependent winding currents.
    Circuit floating;
    const auto a = floating.node(), s = floating.node(), s2 = floating.node();
    floating.vsource(a, -1, 1.0);
    const auto l1 = floating.inductor(a, -1, 1e-3);
    const auto l2 = floating.inductor(s, s2, 4e-3);
    floating.resistor(s, s2, 10.0);
    floating.p.add_inductor_coupling(pwl::InductorCoupling{l1, l2, 1e-3, 4e-3, 1.0});
    EXPECT_EQ(failure(floating).rfind("compute_lti_state_space: this circuit has 1 magnetically coupled", 0), 0u)
        << failure(floating);
    Circuit c;
    transformer(c, 0.9);
    c.p.add_inductor_coupling(pwl::InductorCoupling{1, 2, 1e-3, 4e-3, 0.0});
    c.p.add_inductor_coupling(pwl::InductorCoupling{1, 2, 1e-3, 4e-3, 0.3});
    EXPECT_EQ(failure(c).rfind("compute_lti_state_space: this circuit has 2 magnetically coupled inductor pair(s) "
                               "(k != 0 on the transformer / coupled-inductor API): ",
                               0),
              0u)
        << failure(c);
}

// Devices that only the Newton refresh models would be dropped (or left open) by the linear state equations.
TEST(LtiStateSpace, RefusesDevicesTheLinearEquationsWouldDrop) {
    for (const newton_devices::Case& cs : newton_devices::kAll) {
        for (const bool with_linear_dynamics : {true, false}) {
            Circuit c;
            const auto a = c.node("a");
            c.vsource(a, -1, 1.0);
            if (with_linear_dynamics) {
                const auto o = c.node("o");
                c.resistor(a, o, 1.0);
                c.capacitor(o, -1, 1e-6);
            }
            const std::int32_t id = cs.add(c, a);
            const std::string msg = failure(c);
            EXPECT_EQ(msg.rfind(fmt::format("compute_lti_state_space: X (branch #{}) is a {}, which the linear "
                                            "state equations cannot represent",
                                            id, cs.noun),
                                0),
                      0u)
                << msg;
            EXPECT_NE(msg.find("Use the fixed-step run (run_transient)"), std::string::npos) << msg;
        }
    }
}

TEST(LtiStateSpace, MaskOfAnotherWidthIsRefusedByName) {
    Circuit c;
    const auto a = c.node();
    c.sw(a, -1, 1.0, 1e-9);
    c.capacitor(a, -1, 1e-6);
    const std::string msg = message_of<std::invalid_argument>([&] { extract(c.g, c.p, SwitchStateMask(3)); });
    EXPECT_EQ(msg, "compute_lti_state_space: mask width 3 does not match the circuit's switch count 1");
}
