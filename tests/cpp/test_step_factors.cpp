#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "circuit/builder.hpp"
#include "circuit/pool.hpp"
#include "solvers/history.hpp"
#include "solvers/step_factors.hpp"

using builder::CircuitBuilder;
using Eigen::VectorXd;
using topology::SwitchStateMask;

namespace {

// 10 V; a 1 mF capacitor ∥ 10 Ω between "p" and "n", held by 1 nS off switches from "p" to the source and from "n"
// to ground. With the capacitor at 2 V and its current 0, a step short against RC leaves it at 2 V, and the ties
// alone set the pair's potential: g·(10 - v_p) = g·v_n, so v_p = 6 V and v_n = 4 V.
TEST(StepFactorTable, FloatingCapacitorGroupStaysRegularAtEveryStep) {
    CircuitBuilder b;
    b.add_voltage_source("V1", "s", "0", 10.0);
    b.add_switch("S1", "s", "p", 1e3, 1e-9);
    b.add_switch("S2", "n", "0", 1e3, 1e-9);
    b.add_capacitor("C1", "p", "n", 1e-3);
    b.add_resistor("R1", "p", "n", 10.0);
    const std::int32_t p = b.node_id_of("p"), n = b.node_id_of("n");
    solver::StepFactorTable table(b.graph(), b.pool(), 4);
    const SwitchStateMask open(b.graph().num_switches());
    ASSERT_EQ(table.groups(open).size(), 1u);
    EXPECT_EQ(table.groups(open)[0].size(), 3u);  // the summed row, then "p" and "n"

    solver::HistoryState history(b.graph(), b.pool());
    ASSERT_EQ(history.entries.size(), 1u);
    history.entries[0].v_prev = 2.0;
    const VectorXd sources = VectorXd::Zero(static_cast<Eigen::Index>(b.pool().state_size(b.graph())));
    // 2C/dt from 2e3 S to 2e12 S against the 1 nS ties: eliminating the pair's rows as assembled loses its
    // potential to rounding from about 1e-9 s down.
    for (double dt : {1e-6, 1e-9, 1e-12, 1e-15}) {
        VectorXd rhs, x;
        history.rhs(dt, rhs);
        table.solve(open, dt, rhs + sources, sources, x);
        EXPECT_NEAR(x[p] - x[n], 2.0, 1e-3) << "dt = " << dt;
        EXPECT_NEAR(x[p], 6.0, 1e-3) << "dt = " << dt;
        EXPECT_NEAR(x[n], 4.0, 1e-3) << "dt = " << dt;
        // A capacitor-only right-hand side (an error charge) moves the difference, not the potential the ties set.
        VectorXd r = VectorXd::Zero(sources.size()), e;
        r[p] = 1e-6;
        r[n] = -1e-6;
        table.solve_matrix(open, dt, r, e);
        EXPECT_NEAR(e[p] + e[n], 0.0, 1e-9 * (std::abs(e[p]) + std::abs(e[n])) + 1e-300) << "dt = " << dt;
    }
    // With S2 on, "n" is grounded through 1 mS: the group keeps its summed row and still solves.
    SwitchStateMask s2(b.graph().num_switches());
    s2.set(1, true);
    VectorXd rhs, x;
    history.rhs(1e-12, rhs);
    table.solve(s2, 1e-12, rhs + sources, sources, x);
    EXPECT_NEAR(x[n], 0.0, 1e-6);
    EXPECT_NEAR(x[p], 2.0, 1e-3);
}

// 40 V through an open switch (2 nS) into 100 nF charged to 68.9 V, in series with 100 uH to ground; 30 uH and 60 uH
// dangling from either end of the capacitor, each to a node of its own. The dangling nodes' KCL rows say only that
// those inductors carry nothing; at a short step their rows sit beside the inductor rows' 2L/dt of 1e10 and more.
TEST(StepFactorTable, ANodeThatOnlyAnInductorTouchesKeepsItsCurrentAtZero) {
    CircuitBuilder b;
    b.add_voltage_source("V1", "n1", "0", 40.0);
    b.add_switch("S1", "n2", "n1", 2000.0, 2e-9);
    b.add_inductor("L2", "n5", "0", 1e-4);
    b.add_capacitor("C1", "n2", "n5", 1e-7);
    b.add_inductor("LD0", "d0", "n2", 3e-5);
    b.add_inductor("LD1", "d1", "n5", 6e-5);
    solver::StepFactorTable table(b.graph(), b.pool(), 4);
    const SwitchStateMask open(b.graph().num_switches());
    solver::HistoryState history(b.graph(), b.pool());
    std::vector<std::int64_t> dangling;
    for (auto& e : history.entries) {
        if (e.kind == solver::HistoryState::kCapacitor) e.v_prev = 68.9;
        else if (e.node_a == b.node_id_of("d0") || e.node_a == b.node_id_of("d1") ||
                 e.node_b == b.node_id_of("d0") || e.node_b == b.node_id_of("d1"))
            dangling.push_back(e.current_index);
    }
    ASSERT_EQ(dangling.size(), 2u);
    const VectorXd sources = VectorXd::Zero(static_cast<Eigen::Index>(b.pool().state_size(b.graph())));
    // Unscaled, elimination kept those rows only to the rounding of the inductor rows: 3e-11 A at 1e-10 s, 1e-8 A
    // at 1e-13 s, and at 1e-15 s the switch's whole leakage (5.8e-8 A) went into a dangling inductor.
    for (double dt : {1e-7, 1e-10, 1e-13, 1e-15}) {
        VectorXd rhs, x;
        history.rhs(dt, rhs);
        table.solve(open, dt, rhs + sources, sources, x);
        for (std::int64_t k : dangling) EXPECT_LE(std::abs(x[k]), 1e-18) << "dt = " << dt;
        VectorXd r = VectorXd::Zero(sources.size()), e;
        r[dangling[0]] = 1e-9;  // an inductor's error flux
        table.solve_matrix(open, dt, r, e);
        for (std::int64_t k : dangling) EXPECT_LE(std::abs(e[k]), 1e-25) << "dt = " << dt;
    }
}

}  // namespace
