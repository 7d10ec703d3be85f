/*
 * Tests how the MNA assembly routines in pwl place device stamps. Each device is checked on its
 * own, and then whole circuits are solved. One_device_cases builds small circuits through the
 * mna_test Circuit fixture, and OneDeviceMatrixEntries compares every stored entry and every
 * right-hand-side value with a hand-written list. Later tests cover the G/C split and the step
 * matrix G + C/dt, patterns that do not depend on values, gmin, and DC and stepped solutions
 * checked against closed-form answers. The rest covers the time-varying source vectors and the
 * exceptions for inconsistent inputs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Dense>
#include <Eigen/SparseLU>

#include "circuit/pool.hpp"
#include "mna_fixture.hpp"
#include "numerics/stamps.hpp"

using mna_test::Circuit;
using mna_test::dense;
using mna_test::pattern;
using mna_test::solve_mna;
using pwl::SpMat;
using topology::BranchKind;

namespace {

// One expected matrix entry. Several Entry values at the same (r, c) are summed by the comparison
// test but count as one pattern position.
struct Entry {
    int r, c;
    double v;
};

// Step assembles with dt = kDt, Static assembles with dt = 0 (so reactive terms vanish), and Dc
// uses the separate DC assembler.
enum class Mode { Step, Static, Dc };

// A table row for OneDeviceMatrixEntries. Build populates a fresh Circuit, and A and b list the
// complete expected system, so any extra stored entry, even one holding zero, fails the pattern
// check. Bits picks the switch and diode states, and t and source_scale are read only in Dc mode.
struct Case {
    const char* name;
    std::function<void(Circuit&)> build;
    Mode mode;
    std::vector<Entry> A;                      // every stored entry of A, nothing else
    std::vector<std::pair<int, double>> b;     // every non-zero of b
    std::uint64_t bits = 0;
    double t = 0.0;
    double source_scale = 1.0;
};

// The step size for every Mode::Step case. With it a capacitor of 1e-6 gives 2C/dt = 2 and an
// inductor of 1e-3 gives -2L/dt = -2000.
constexpr double kDt = 1e-6;

// Dispatches on the case's mode. The DC call passes gmin 0, so no node diagonal gains an entry
// that the case tables do not list.
void assemble(const Case& c, const Circuit& ckt, SpMat& A, Eigen::VectorXd& b) {
    switch (c.mode) {
        case Mode::Step: pwl::assemble_step_system(ckt.g, ckt.p, ckt.mask(c.bits), kDt, A, b); break;
        case Mode::Static: pwl::assemble_step_system(ckt.g, ckt.p, ckt.mask(c.bits), 0.0, A, b); break;
        case Mode::Dc: pwl::assemble_dc_mna(ckt.g, ckt.p, ckt.mask(c.bits), A, b, c.t, 0.0, c.source_scale); break;
    }
    // Compressing the matrix first means pattern() sees only the entries that are actually stored.
    A.makeCompressed();
}

// The first field is the winding resistance R_s = 0.1 that the DC machine case expects on each
// phase diagonal. The other fields are not asserted on directly here.
pwl::PmsmMnaParams machine_params() { return {0.1, 1e-3, 2e-3, 0.0, 0.05, 2.0, 0.0}; }

// Three machine phases a, b, c -> neutral on nodes 0..3; phase currents are unknowns 4, 5, 6.
void add_machine(Circuit& c) {
    for (int i = 0; i < 4; ++i) c.node();
    pwl::PmsmMnaMachine m;
    m.branch_a = c.branch(0, 3, BranchKind::Nonlinear);
    m.branch_b = c.branch(1, 3, BranchKind::Nonlinear);
    m.branch_c = c.branch(2, 3, BranchKind::Nonlinear);
    m.params = machine_params();
    c.p.add_pmsm_mna(m);
}

// Two grounded inductors on nodes 0 and 1. The coupling record repeats both inductances with the
// coefficient k, so M = k·sqrt(1e-3·4e-3) = k·2e-3 before any clamping.
void add_coupled_pair(Circuit& c, double k) {
    c.node();
    c.node();
    const auto l1 = c.inductor(0, -1, 1e-3);  // unknown 2
    const auto l2 = c.inductor(1, -1, 4e-3);  // unknown 3
    c.p.add_inductor_coupling({l1, l2, 1e-3, 4e-3, k});
}

// The resistor, switch and diode arguments are conductances. For example, resistor(0, -1, 0.25)
// puts 0.25 on the diagonal. Unknowns are the nodes in creation order, followed by the branch
// currents of voltage-defined devices.
std::vector<Case> one_device_cases() {
    std::vector<Case> cases;
    cases.push_back({"resistor to ground",
                     [](Circuit& c) { c.node(); c.resistor(0, -1, 0.25); }, Mode::Step, {{0, 0, 0.25}}, {}});
    cases.push_back({"resistor between nodes, DC",
                     [](Circuit& c) { c.node(); c.node(); c.resistor(0, 1, 2.0); }, Mode::Dc,
                     {{0, 0, 2.0}, {1, 1, 2.0}, {0, 1, -2.0}, {1, 0, -2.0}}, {}});
    cases.push_back({"capacitor is +-2C/dt",
                     [](Circuit& c) { c.node(); c.node(); c.capacitor(0, 1, 1e-6); }, Mode::Step,
                     {{0, 0, 2.0}, {1, 1, 2.0}, {0, 1, -2.0}, {1, 0, -2.0}}, {}});
    // 2C/dt = 2·3e-9 / 1e-6 = 6e-3 on the single node diagonal.
    cases.push_back({"capacitor to ground",
                     [](Circuit& c) { c.node(); c.capacitor(0, -1, 3e-9); }, Mode::Step, {{0, 0, 6e-3}}, {}});
    cases.push_back({"capacitor absent from the static system",
                     [](Circuit& c) { c.node(); c.node(); c.capacitor(0, 1, 1e-6); }, Mode::Static, {}, {}});
    cases.push_back({"capacitor open at DC",
                     [](Circuit& c) { c.node(); c.capacitor(0, -1, 1e-6); }, Mode::Dc, {}, {}});
    // The inductor current is unknown 1. The ±1 entries tie it to node 0, and the diagonal is
    // -2·1e-3 / 1e-6 = -2000.
    cases.push_back({"inductor is -2L/dt on its branch diagonal",
                     [](Circuit& c) { c.node(); c.inductor(0, -1, 1e-3); }, Mode::Step,
                     {{0, 1, 1.0}, {1, 0, 1.0}, {1, 1, -2000.0}}, {}});
    cases.push_back({"inductor has no entry in the static system",
                     [](Circuit& c) { c.node(); c.inductor(0, -1, 1e-3); }, Mode::Static, {}, {}});
    // At DC the branch row enforces v0 - v1 = 0. Its diagonal holds only the -1e-12 placeholder,
    // not an inductance term.
    cases.push_back({"inductor is a DC short",
                     [](Circuit& c) { c.node(); c.node(); c.inductor(0, 1, 1e-3); }, Mode::Dc,
                     {{0, 2, 1.0}, {1, 2, -1.0}, {2, 0, 1.0}, {2, 1, -1.0}, {2, 2, -1e-12}}, {}});
    // k = 0.5 gives M = 1e-3, so the off-diagonals are -2·1e-3 / 1e-6 = -2000. The self terms are
    // -2000 for 1e-3 and -8000 for 4e-3.
    cases.push_back({"coupling is -2M/dt",
                     [](Circuit& c) { add_coupled_pair(c, 0.5); }, Mode::Step,
                     {{0, 2, 1.0}, {2, 0, 1.0}, {1, 3, 1.0}, {3, 1, 1.0}, {2, 2, -2000.0}, {3, 3, -8000.0},
                      {2, 3, -2000.0}, {3, 2, -2000.0}},
                     {}});
    // k = 1.5 is clamped to 1, so M = sqrt(1e-3·4e-3) = 2e-3 and the off-diagonals become -4000.
    cases.push_back({"coupling above 1 clamps to sqrt(La*Lb)",
                     [](Circuit& c) { add_coupled_pair(c, 1.5); }, Mode::Step,
                     {{0, 2, 1.0}, {2, 0, 1.0}, {1, 3, 1.0}, {3, 1, 1.0}, {2, 2, -2000.0}, {3, 3, -8000.0},
                      {2, 3, -4000.0}, {3, 2, -4000.0}},
                     {}});
    // The value is clamped to zero, yet (2,3) and (3,2) are still expected as stored entries. This
    // keeps the pattern the same for every k.
    cases.push_back({"negative coupling clamps to 0 but keeps its entries",
                     [](Circuit& c) { add_coupled_pair(c, -0.2); }, Mode::Step,
                     {{0, 2, 1.0}, {2, 0, 1.0}, {1, 3, 1.0}, {3, 1, 1.0}, {2, 2, -2000.0}, {3, 3, -8000.0},
                      {2, 3, 0.0}, {3, 2, 0.0}},
                     {}});
    cases.push_back({"coupling not stamped at DC",
                     [](Circuit& c) { add_coupled_pair(c, 0.5); }, Mode::Dc,
                     {{0, 2, 1.0}, {2, 0, 1.0}, {1, 3, 1.0}, {3, 1, 1.0}, {2, 2, -1e-12}, {3, 3, -1e-12}}, {}});
    // Bits 0b10 leaves the first switch (bit 0) clear, so it takes its last argument 1e-6. The
    // second switch has bit 1 set, so it takes its first conductance 50.
    cases.push_back({"switches read their own mask bit",
                     [](Circuit& c) { c.node(); c.node(); c.sw(0, -1, 100.0, 1e-6); c.sw(1, -1, 50.0, 2e-6); },
                     Mode::Step, {{0, 0, 1e-6}, {1, 1, 50.0}}, {}, /*bits=*/0b10});
    cases.push_back({"switch at DC by its mask bit",
                     [](Circuit& c) { c.node(); c.sw(0, -1, 100.0, 1e-6); }, Mode::Dc, {{0, 0, 100.0}}, {}, 0b1});
    // The diode takes the mask bit after the switch. Bit 0 is set, so the switch gives 3.0, and
    // bit 1 is clear, so the diode gives 1e-9.
    cases.push_back({"piecewise-linear diode by its mask bit",
                     [](Circuit& c) { c.node(); c.node(); c.sw(1, -1, 3.0, 4.0); c.pwl_diode(0, -1, 1000.0, 1e-9); },
                     Mode::Step, {{0, 0, 1e-9}, {1, 1, 3.0}}, {}, 0b01});
    // b holds the negated source value on the branch row (-5 for 5 V), matching a system of the
    // form A·x + b = 0.
    cases.push_back({"voltage source row",
                     [](Circuit& c) { c.node(); c.vsource(0, -1, 5.0); }, Mode::Step, {{0, 1, 1.0}, {1, 0, 1.0}},
                     {{1, -5.0}}});
    // Current sources enter only b, with -2 at the first node and +2 at the second, and put
    // nothing in A.
    cases.push_back({"current source excitation",
                     [](Circuit& c) { c.node(); c.node(); c.isource(0, 1, 2.0); }, Mode::Step, {},
                     {{0, -2.0}, {1, 2.0}}});
    // Source_scale 0.5 halves both excitations: the 10 V source gives -5 on branch row 2, and the
    // 2 A source gives -1 on node row 1.
    cases.push_back({"DC sources scale",
                     [](Circuit& c) { c.node(); c.node(); c.vsource(0, -1, 10.0); c.isource(1, -1, 2.0); }, Mode::Dc,
                     {{0, 2, 1.0}, {2, 0, 1.0}}, {{2, -5.0}, {1, -1.0}}, 0, 0.0, 0.5});
    // Output unknown 3 belongs to the controlled source. Its row reads x2 - 3·(x0 - x1) = 0, and
    // the input nodes get no column entries.
    cases.push_back({"VCVS row",
                     [](Circuit& c) { c.node(); c.node(); c.node(); c.vcvs(0, 1, 2, -1, 3.0); }, Mode::Step,
                     {{2, 3, 1.0}, {3, 2, 1.0}, {3, 0, -3.0}, {3, 1, 3.0}}, {}});
    // With n = 2, row 4 reads (v2 - v3) - 2·(v0 - v1) = 0. The branch current enters the secondary
    // with ±1 and the primary with ∓2.
    cases.push_back({"ideal transformer rows",
                     [](Circuit& c) { for (int i = 0; i < 4; ++i) c.node(); c.ideal_transformer(0, 1, 2, 3, 2.0); },
                     Mode::Step,
                     {{2, 4, 1.0}, {3, 4, -1.0}, {4, 2, 1.0}, {4, 3, -1.0}, {4, 0, -2.0}, {4, 1, 2.0}, {0, 4, -2.0},
                      {1, 4, 2.0}},
                     {}});
    // In the step system the nonlinear branch only reserves a 1e-12 diagonal on its current
    // unknown. No node entries are expected.
    cases.push_back({"saturable inductor placeholder",
                     [](Circuit& c) {
                         c.node();
                         c.p.add_saturable_inductor(c.branch(0, -1, BranchKind::Nonlinear), {1e-3, 2.0, 1e-4, {}, {}});
                     },
                     Mode::Step, {{1, 1, 1e-12}}, {}});
    cases.push_back({"saturable inductor DC short",
                     [](Circuit& c) {
                         c.node();
                         c.p.add_saturable_inductor(c.branch(0, -1, BranchKind::Nonlinear), {1e-3, 2.0, 1e-4, {}, {}});
                     },
                     Mode::Dc, {{0, 1, 1.0}, {1, 0, 1.0}, {1, 1, -1e-12}}, {}});
    // In step mode only the three phase-current diagonals are reserved, at 1e-12. The windings add
    // no node coupling here.
    cases.push_back({"machine phases get the placeholder diagonal", add_machine, Mode::Step,
                     {{4, 4, 1e-12}, {5, 5, 1e-12}, {6, 6, 1e-12}}, {}});
    // At standstill each winding is its resistance R_s = 0.1: v_phase - v_neutral - R_s*i = 0.
    cases.push_back({"machine phases are their resistance at DC", add_machine, Mode::Dc,
                     {{0, 4, 1.0}, {3, 4, -1.0}, {4, 0, 1.0}, {4, 3, -1.0}, {4, 4, -1e-12}, {4, 4, -0.1},
                      {1, 5, 1.0}, {3, 5, -1.0}, {5, 1, 1.0}, {5, 3, -1.0}, {5, 5, -1e-12}, {5, 5, -0.1},
                      {2, 6, 1.0}, {3, 6, -1.0}, {6, 2, 1.0}, {6, 3, -1.0}, {6, 6, -1e-12}, {6, 6, -0.1}},
                     {}});
    // Both node diagonals are reserved at 1e-12. No off-diagonal coupling between the two nodes is
    // stamped.
    cases.push_back({"nonlinear capacitor placeholder",
                     [](Circuit& c) {
                         c.node(); c.node();
                         c.p.add_nonlinear_capacitor(c.branch(0, 1, BranchKind::Nonlinear), {1e-9, 1.0, 0.5, -0.9});
                     },
                     Mode::Step, {{0, 0, 1e-12}, {1, 1, 1e-12}}, {}});
    // At DC, the Shockley diode and the level-1 MOSFET stamp nothing at all, neither in A nor in
    // b.
    cases.push_back({"smooth semiconductors are left to the refresh",
                     [](Circuit& c) {
                         c.node(); c.node(); c.node();
                         c.shockley(0, 1, {1e-14, 1.0, 0.025, 1e-12, 1e6, 0.0});
                         c.mosfet_l1(0, 1, 2, {1e-3, 1.0, 0.01, 10.0});
                     },
                     Mode::Dc, {}, {}});
    // A pulse source gets its incidence entries, but its value is missing from b. That value is
    // supplied by pulse_source_rhs instead.
    cases.push_back({"time-varying sources have no constant excitation",
                     [](Circuit& c) {
                         c.node();
                         c.p.add_pulse_voltage_source(c.branch(0, -1, BranchKind::Source),
                                                      {1.0, 5.0, 0.0, 1.0, 0.0, 0.0, 0.0});
                     },
                     Mode::Step, {{0, 1, 1.0}, {1, 0, 1.0}}, {}});
    // Even with a phase of 0.3 at t = 0.7, a zero-frequency sine contributes only its first
    // parameter, 3.
    cases.push_back({"DC sine of frequency 0 is v_dc",
                     [](Circuit& c) {
                         c.node();
                         c.p.add_sine_voltage_source(c.branch(0, -1, BranchKind::Source), {3.0, 5.0, 0.0, 0.3});
                     },
                     Mode::Dc, {{0, 1, 1.0}, {1, 0, 1.0}}, {{1, -3.0}}, 0, 0.7});
    cases.push_back({"DC pulse takes its value at t",
                     [](Circuit& c) {
                         c.node();
                         c.p.add_pulse_voltage_source(c.branch(0, -1, BranchKind::Source),
                                                      {1.0, 4.0, 1e-3, 1.0, 0.0, 0.0, 0.0});
                     },
                     Mode::Dc, {{0, 1, 1.0}, {1, 0, 1.0}}, {{1, -4.0}}, 0, 2e-3});
    // At t = 5e-3 a 50 Hz sine is a quarter period in, so the value is 1 + 2·1 = 3 and b holds -3.
    cases.push_back({"DC sine at t",
                     [](Circuit& c) {
                         c.node();
                         c.p.add_sine_voltage_source(c.branch(0, -1, BranchKind::Source), {1.0, 2.0, 50.0, 0.0});
                     },
                     Mode::Dc, {{0, 1, 1.0}, {1, 0, 1.0}}, {{1, -3.0}}, 0, 5e-3});
    return cases;
}

}  // namespace

// For every table case, checks the matrix size, the exact set of stored positions and each dense
// value. Each value may differ by 1e-12 relative to max(1, |expected|). The right-hand side is
// then checked entry by entry.
TEST(Stamps, OneDeviceMatrixEntries) {
    for (const Case& c : one_device_cases()) {
        SCOPED_TRACE(c.name);
        Circuit ckt;
        c.build(ckt);
        SpMat A;
        Eigen::VectorXd b;
        assemble(c, ckt, A, b);
        const auto n = static_cast<Eigen::Index>(ckt.n());
        ASSERT_EQ(A.rows(), n);
        ASSERT_EQ(A.cols(), n);
        ASSERT_EQ(b.size(), n);

        Eigen::MatrixXd expected = Eigen::MatrixXd::Zero(n, n);
        std::set<std::pair<int, int>> expected_pattern;
        // Summing lets a case list two contributions at one position, as the machine DC case does
        // with -1e-12 and -0.1.
        for (const Entry& e : c.A) {
            expected(e.r, e.c) += e.v;
            expected_pattern.insert({e.r, e.c});
        }
        const auto got = pattern(A);
        const std::set<std::pair<int, int>> got_pattern(got.begin(), got.end());
        EXPECT_EQ(got_pattern, expected_pattern);
        const Eigen::MatrixXd D = dense(A);
        for (Eigen::Index i = 0; i < n; ++i)
            for (Eigen::Index j = 0; j < n; ++j)
                EXPECT_NEAR(D(i, j), expected(i, j), 1e-12 * std::max(1.0, std::abs(expected(i, j))))
                    << "at (" << i << ", " << j << ")";

        Eigen::VectorXd expected_b = Eigen::VectorXd::Zero(n);
        for (const auto& [i, v] : c.b) expected_b[i] = v;
        for (Eigen::Index i = 0; i < n; ++i) EXPECT_NEAR(b[i], expected_b[i], 1e-12) << "b at " << i;
    }
}

// G must not depend on dt, and C must hold exactly the capacitor charges and the -2L and -2M
// inductor terms. The step matrix for any dt must then equal G + C/dt.
TEST(Stamps, SplitSeparatesConductanceAndCapacitance) {
    // R, C, L, coupled pair and a source in one circuit: G has no dt-scaled terms, C nothing else.
    Circuit c;
    for (int i = 0; i < 3; ++i) c.node();
    c.vsource(0, -1, 2.0);                       // unknown 3
    c.resistor(0, 1, 0.5);
    c.capacitor(1, -1, 1e-6);
    const auto la = c.inductor(1, 2, 2e-3);       // unknown 4
    const auto lb = c.inductor(2, -1, 8e-3);      // unknown 5
    c.p.add_inductor_coupling({la, lb, 2e-3, 8e-3, 0.25});
    SpMat G, C;
    Eigen::VectorXd b;
    pwl::assemble_split(c.g, c.p, c.mask(), G, C, b);
    EXPECT_TRUE(G.isCompressed());
    EXPECT_TRUE(C.isCompressed());

    // C of 1e-6 gives 2C = 2e-6. The inductors give -2·2e-3 and -2·8e-3. M = 0.25·sqrt(2e-3·8e-3)
    // = 1e-3, so each off-diagonal is -2e-3.
    Eigen::MatrixXd Ce = Eigen::MatrixXd::Zero(6, 6);
    Ce(1, 1) = 2e-6;
    Ce(4, 4) = -4e-3;
    Ce(5, 5) = -16e-3;
    Ce(4, 5) = Ce(5, 4) = -2.0 * 0.25 * 4e-3;
    EXPECT_TRUE(dense(C).isApprox(Ce, 1e-14)) << dense(C);

    // G holds the 0.5 conductance and the ±1 incidence rows of the source (unknown 3) and of both
    // inductors (unknowns 4 and 5). Inductor la spans nodes 1 and 2, so it has both +1 and -1.
    Eigen::MatrixXd Ge = Eigen::MatrixXd::Zero(6, 6);
    Ge(0, 0) = Ge(1, 1) = 0.5;
    Ge(0, 1) = Ge(1, 0) = -0.5;
    Ge(0, 3) = Ge(3, 0) = 1;
    Ge(1, 4) = Ge(4, 1) = 1;
    Ge(2, 4) = Ge(4, 2) = -1;
    Ge(2, 5) = Ge(5, 2) = 1;
    EXPECT_TRUE(dense(G).isApprox(Ge, 1e-14)) << dense(G);
    Eigen::VectorXd be = Eigen::VectorXd::Zero(6);
    be[3] = -2.0;
    EXPECT_EQ(b, be);

    // The step matrix is G + C·(1/dt) with the split's b.
    for (const double dt : {1e-6, 3.7e-5}) {
        SpMat A;
        Eigen::VectorXd bs;
        pwl::assemble_step_system(c.g, c.p, c.mask(), dt, A, bs);
        EXPECT_TRUE(dense(A).isApprox(Ge + Ce * (1.0 / dt), 1e-14));
        EXPECT_EQ(bs, be);
    }
}

// Switch states, values and exact zeros must not change which positions are stored. This lets one
// symbolic analysis serve every mask and parameter set.
TEST(Stamps, PatternDependsOnlyOnTheCircuit) {
    // Same circuit, different masks and values (including zeros): identical patterns.
    auto build = [](double g_on, double R_G, double cap) {
        Circuit c;
        c.node(); c.node();
        c.sw(0, 1, g_on, 0.0);
        c.resistor(1, -1, R_G);
        c.capacitor(0, -1, cap);
        c.vsource(0, -1, 1.0);
        return c;
    };
    const Circuit c1 = build(10.0, 1.0, 1e-6);
    // Every value is zero and the mask bit is flipped, yet the pattern must still match c1.
    // Zero-valued stamps therefore remain stored entries.
    const Circuit c2 = build(0.0, 0.0, 0.0);
    for (const std::uint64_t bits : {0u, 1u}) {
        SpMat A1, A2;
        Eigen::VectorXd b1, b2;
        pwl::assemble_step_system(c1.g, c1.p, c1.mask(bits), kDt, A1, b1);
        pwl::assemble_step_system(c2.g, c2.p, c2.mask(bits ^ 1u), kDt, A2, b2);
        EXPECT_EQ(pattern(A1), pattern(A2));
        pwl::assemble_dc_mna(c1.g, c1.p, c1.mask(bits), A1, b1, 0.0, 0.0, 1.0);
        pwl::assemble_dc_mna(c2.g, c2.p, c2.mask(bits ^ 1u), A2, b2, 0.0, 0.0, 1.0);
        A1.makeCompressed();
        A2.makeCompressed();
        EXPECT_EQ(pattern(A1), pattern(A2));
    }
}

// Gmin 1e-9 must raise only the node diagonals 0 and 1. The branch rows of the source (2) and
// inductor (3) and the vector b stay unchanged.
TEST(Stamps, GminLandsOnlyOnNodeRows) {
    Circuit c;
    c.node(); c.node();
    c.vsource(0, -1, 1.0);     // unknown 2
    c.inductor(0, 1, 1e-3);    // unknown 3
    c.resistor(1, -1, 1.0);
    SpMat A0, A1;
    Eigen::VectorXd b0, b1;
    pwl::assemble_dc_mna(c.g, c.p, c.mask(), A0, b0, 0.0, 0.0, 1.0);
    pwl::assemble_dc_mna(c.g, c.p, c.mask(), A1, b1, 0.0, 1e-9, 1.0);
    Eigen::MatrixXd diff = dense(A1) - dense(A0);
    Eigen::MatrixXd expected = Eigen::MatrixXd::Zero(4, 4);
    expected(0, 0) = expected(1, 1) = 1e-9;
    EXPECT_TRUE(diff.isApprox(expected, 1e-6)) << diff;
    EXPECT_EQ(b0, b1);
    // gmin 0 (or negative) adds nothing, not even an entry.
    Circuit iso;
    iso.node();
    iso.capacitor(0, -1, 1e-6);
    // The capacitor is open at DC and gmin is negative, so the matrix of this one-node circuit has
    // no stored entries at all.
    pwl::assemble_dc_mna(iso.g, iso.p, iso.mask(), A0, b0, 0.0, -1.0, 1.0);
    A0.makeCompressed();
    EXPECT_EQ(A0.nonZeros(), 0);
}

// Solves small assembled systems with solve_mna and compares them with hand calculations. This
// also checks sign conventions such as the direction of the branch current.
TEST(Stamps, SolvedOperatingPoints) {
    {
        // 1 A out of n_pos through 1 kΩ: +1000 V at n_pos.
        Circuit c;
        c.node();
        c.isource(0, -1, 1.0);
        // Conductance 1e-3 carrying 1 A gives 1 / 1e-3 = 1000 V. The step system agrees because
        // the circuit has no reactive elements.
        c.resistor(0, -1, 1e-3);
        SpMat A;
        Eigen::VectorXd b;
        pwl::assemble_dc_mna(c.g, c.p, c.mask(), A, b, 0.0, 0.0, 1.0);
        EXPECT_NEAR(solve_mna(A, b)[0], 1000.0, 1e-9);
        pwl::assemble_step_system(c.g, c.p, c.mask(), kDt, A, b);
        EXPECT_NEAR(solve_mna(A, b)[0], 1000.0, 1e-9);
    }
    {
        // Voltage source of 5 V: x_0 = 5, current 5/2 A delivered.
        Circuit c;
        c.node();
        c.vsource(0, -1, 5.0);
        c.resistor(0, -1, 0.5);
        SpMat A;
        Eigen::VectorXd b;
        pwl::assemble_dc_mna(c.g, c.p, c.mask(), A, b, 0.0, 0.0, 1.0);
        const Eigen::VectorXd x = solve_mna(A, b);
        EXPECT_NEAR(x[0], 5.0, 1e-12);
        // Conductance 0.5 at 5 V carries 2.5 A. The source branch unknown holds -2.5 under this
        // convention.
        EXPECT_NEAR(x[1], -2.5, 1e-12);  // the branch current flows from node_a through the source
    }
    {
        // Ideal transformer n = 2 fed by 3 V, secondary loaded by 10 Ω: v_s = 6 V and no power is lost in it.
        Circuit c;
        const auto p = c.node(), s = c.node();
        c.vsource(p, -1, 3.0);                      // unknown 2
        const auto t = c.ideal_transformer(p, -1, s, -1, 2.0);  // unknown 3
        c.resistor(s, -1, 0.1);
        SpMat A;
        Eigen::VectorXd b;
        pwl::assemble_step_system(c.g, c.p, c.mask(), kDt, A, b);
        const Eigen::VectorXd x = solve_mna(A, b);
        const auto k = c.p.branch_var_id_for_source(t, c.g);
        EXPECT_NEAR(x[s], 2.0 * x[p], 1e-12);
        EXPECT_NEAR(x[s], 6.0, 1e-12);
        const double i_s = x[k];               // leaves s through the secondary
        // The primary current is -2·i_s. The terms x_s·i_s and x_p·(-2·i_s) cancel when x_s =
        // 2·x_p, which confirms the transformer is lossless.
        const double absorbed = x[s] * i_s + x[p] * (-2.0 * i_s);
        EXPECT_NEAR(absorbed, 0.0, 1e-12);
        // The source current is x[2], so the delivered power is -3·x[2]. This must equal the
        // load's 6² · 0.1 = 3.6 W.
        const double delivered_by_source = -3.0 * x[2];
        EXPECT_NEAR(delivered_by_source, 36.0 / 10.0, 1e-12);
    }
    {
        // VCVS: out = 3·(v_in+ - v_in-).
        Circuit c;
        const auto a = c.node(), bn = c.node(), o = c.node();
        c.vsource(a, -1, 2.0);
        c.vsource(bn, -1, 0.5);
        c.vcvs(a, bn, o, -1, 3.0);
        c.resistor(o, -1, 1.0);
        SpMat A;
        Eigen::VectorXd b;
        pwl::assemble_dc_mna(c.g, c.p, c.mask(), A, b, 0.0, 0.0, 1.0);
        // The output is 3·(2 - 0.5) = 4.5 V across a 1 S load.
        EXPECT_NEAR(solve_mna(A, b)[o], 4.5, 1e-12);
    }
}

namespace {

// Trapezoidal integration of the split's DAE (C/2)·x' + G·x + b = 0:
// (G + C/dt)·x1 = (C/dt - G)·x0 - 2b.
Eigen::VectorXd integrate(const Circuit& c, Eigen::VectorXd x, double dt, int steps) {
    // The factorisation of A = G + C/dt is computed once and reused for every step. The step
    // system's b equals the split's b, as SplitSeparatesConductanceAndCapacitance checks.
    SpMat G, C, A;
    Eigen::VectorXd b, bs;
    pwl::assemble_split(c.g, c.p, c.mask(), G, C, b);
    pwl::assemble_step_system(c.g, c.p, c.mask(), dt, A, bs);
    Eigen::SparseLU<SpMat> lu;
    lu.compute(A);
    EXPECT_EQ(lu.info(), Eigen::Success);
    // This is the right-hand-side operator (C/dt - G) of the trapezoidal update, applied to the
    // previous x on each step.
    const SpMat R = C * (1.0 / dt) - G;
    for (int i = 0; i < steps; ++i) x = lu.solve(Eigen::VectorXd(R * x - 2.0 * bs));
    return x;
}

}  // namespace

// Each circuit has τ = 1e-3, so 1000 steps of 1e-6 reach t = τ. The tracked quantity must then
// reach 1 - e^-1 ≈ 0.632 of its final value, within 1e-6.
TEST(Stamps, TrapezoidalStepsFollowAnalyticTransients) {
    const double tau = 1e-3, dt = 1e-6;
    const int steps = 1000;  // to t = tau
    const double expected = 1.0 - std::exp(-1.0);
    {
        // RC charge: 1 V through 1 kΩ into 1 µF.
        Circuit c;
        c.node(); c.node();
        c.vsource(0, -1, 1.0);   // unknown 2
        c.resistor(0, 1, 1e-3);
        c.capacitor(1, -1, 1e-6);
        Eigen::VectorXd x0(3);
        // This is the consistent start: node 0 at 1 V, the capacitor at 0 V, and 1 mA through the
        // 1e-3 S resistor, which appears as -1e-3 on the source branch.
        x0 << 1.0, 0.0, -1e-3;
        EXPECT_NEAR(integrate(c, x0, dt, steps)[1], expected, 1e-6);
    }
    {
        // RL current: 1 V through 1 Ω into 1 mH.
        Circuit c;
        c.node(); c.node();
        c.vsource(0, -1, 1.0);   // unknown 2
        c.resistor(0, 1, 1.0);
        c.inductor(1, -1, 1e-3); // unknown 3
        Eigen::VectorXd x0(4);
        // The inductor current starts at zero, so at t = 0+ the whole 1 V appears across it and
        // node 1 also starts at 1.
        x0 << 1.0, 1.0, 0.0, 0.0;
        EXPECT_NEAR(integrate(c, x0, dt, steps)[3], expected, 1e-6);
    }
    {
        // Series-aiding coupled pair: L_eff = La + Lb + 2M = 1 + 4 + 2·1 = 7 mH with 7 Ω.
        Circuit c;
        c.node(); c.node(); c.node();
        c.vsource(0, -1, 1.0);                    // unknown 3
        c.resistor(0, 1, 1.0 / 7.0);
        const auto la = c.inductor(1, 2, 1e-3);    // unknown 4
        const auto lb = c.inductor(2, -1, 4e-3);   // unknown 5
        c.p.add_inductor_coupling({la, lb, 1e-3, 4e-3, 0.5});
        Eigen::VectorXd x0 = Eigen::VectorXd::Zero(6);
        x0[0] = x0[1] = 1.0;
        x0[2] = 1.0 * (4.0 + 1.0) / 7.0;  // the inductive divider at t = 0+: v2 = (Lb + M)/L_eff
        const Eigen::VectorXd x = integrate(c, x0, dt, steps);
        // The final current is 1 V / 7 Ω, so multiplying by 7 normalises it to the 0.632 fraction.
        // In the series connection both inductor currents must match.
        EXPECT_NEAR(x[4] * 7.0, expected, 1e-6);
        EXPECT_NEAR(x[5], x[4], 1e-12);
    }
}

// After update_inductor_L changes one inductance, the mutual term must be recomputed from the new
// values. The C block of the split holds -2L, so it is multiplied by -0.5 to recover the
// inductance matrix.
TEST(Stamps, MutualInductanceFollowsUpdatedInductances) {
    Circuit c;
    c.node(); c.node();
    const auto la = c.inductor(0, -1, 1e-3);   // unknown 2
    const auto lb = c.inductor(1, -1, 4e-3);   // unknown 3
    c.p.add_inductor_coupling({la, lb, 1e-3, 4e-3, 1.0});
    c.p.update_inductor_L(la, 0.25e-3);
    SpMat G, C;
    Eigen::VectorXd b;
    pwl::assemble_split(c.g, c.p, c.mask(), G, C, b);
    const Eigen::MatrixXd L = -0.5 * Eigen::MatrixXd(dense(C).bottomRightCorner(2, 2));
    EXPECT_NEAR(L(0, 0), 0.25e-3, 1e-18);
    EXPECT_NEAR(L(1, 1), 4e-3, 1e-18);
    // With k = 1, M = sqrt(0.25e-3 · 4e-3) = 1e-3, not the 2e-3 that the coupling record's stored
    // inductances would give.
    EXPECT_NEAR(L(0, 1), 1e-3, 1e-15);  // sqrt(0.25e-3 · 4e-3), not the 2e-3 of the original values
    EXPECT_NEAR(L(1, 0), 1e-3, 1e-15);
    // Still passive: the inductance matrix is positive semi-definite (k = 1 makes it singular, not indefinite).
    EXPECT_GE(L.selfadjointView<Eigen::Lower>().eigenvalues().minCoeff(), -1e-15);
    EXPECT_NEAR(pwl::coupling_mutual_inductance(c.p, c.p.inductor_couplings[0]), 1e-3, 1e-15);
}

// Checks only that Eigen's SparseLU succeeds on the step and DC matrices of a machine with
// mechanical and load nodes. No solution values are compared.
TEST(Stamps, MachineSegmentsAreFactorisable) {
    // A machine star with its neutral tied through 1 GΩ (as the preflight does), resistive loads, and the
    // mechanical nodes with their capacitors: every phase-current column is populated and the step matrix
    // factorises.
    Circuit c;
    add_machine(c);
    const auto omega = c.node(), theta = c.node();
    c.capacitor(omega, -1, 0.01);
    c.capacitor(theta, -1, 1.0);
    for (int ph = 0; ph < 3; ++ph) c.resistor(ph, -1, 1.0);
    // A conductance of 1e-9 from the neutral (node 3) to ground provides the 1 GΩ tie.
    c.resistor(3, -1, 1e-9);
    SpMat A;
    Eigen::VectorXd b;
    pwl::assemble_step_system(c.g, c.p, c.mask(), kDt, A, b);
    Eigen::SparseLU<SpMat> lu;
    lu.compute(A);
    EXPECT_EQ(lu.info(), Eigen::Success);

    // At DC the windings tie the phases to the neutral through their resistance.
    c.resistor(omega, -1, 0.1);
    c.resistor(theta, -1, 1.0);
    pwl::assemble_dc_mna(c.g, c.p, c.mask(), A, b, 0.0, 0.0, 1.0);
    A.makeCompressed();
    lu.compute(A);
    EXPECT_EQ(lu.info(), Eigen::Success);
}

// The pulse, PWM and sine helpers each fill a vector of full system length. It is zero everywhere
// except the negated source value on each source's own branch row. The constant source on unknown
// 4 never appears in it.
TEST(Stamps, TimeVaryingSourceRightHandSides) {
    Circuit c;
    c.node(); c.node(); c.node(); c.node();
    c.vsource(3, -1, 9.0);  // unknown 4, constant: never in the time-varying vectors
    const auto pulse = c.branch(0, -1, BranchKind::Source);
    c.p.add_pulse_voltage_source(pulse, {1.0, 5.0, 1e-3, 2e-3, 0.0, 0.0, 0.0});  // unknown 5
    const auto pwm = c.branch(1, -1, BranchKind::Source);
    c.p.add_pwm_voltage_source(pwm, {10.0, 0.0, 1e3, 0.25, 0.0});  // unknown 6
    const auto sine = c.branch(2, -1, BranchKind::Source);
    c.p.add_sine_voltage_source(sine, {1.0, 2.0, 50.0, 0.0});  // unknown 7

    auto only = [&](int k, double v) {
        Eigen::VectorXd e = Eigen::VectorXd::Zero(8);
        e[k] = v;
        return e;
    };
    // The initial length 3 is wrong, so the first call must resize the vector to 8.
    Eigen::VectorXd out(3);
    pwl::pulse_source_rhs(c.p, c.g, 2e-3, out);
    EXPECT_EQ(out, only(5, -5.0));
    // At 0.5e-3 the pulse source is at its first level (-1). At 2e-3 above, it is at its second
    // (-5).
    pwl::pulse_source_rhs(c.p, c.g, 0.5e-3, out);
    EXPECT_EQ(out, only(5, -1.0));
    pwl::pwm_source_rhs(c.p, c.g, 0.1e-3, out);
    EXPECT_EQ(out, only(6, -10.0));
    // The two PWM sample times give -10 and 0, so they fall on opposite sides of a level change.
    pwl::pwm_source_rhs(c.p, c.g, 0.5e-3, out);
    EXPECT_EQ(out, only(6, 0.0));
    pwl::sine_source_rhs(c.p, c.g, 5e-3, out);
    EXPECT_NEAR((out - only(7, -3.0)).cwiseAbs().maxCoeff(), 0.0, 1e-12);

    // The caller's vector is reused when its length is already right, and overwritten.
    out.setConstant(42.0);
    const double* data = out.data();
    pwl::sine_source_rhs(c.p, c.g, 0.0, out);
    EXPECT_EQ(out.data(), data);
    EXPECT_EQ(out, only(7, -1.0));

    // A sine of frequency 0 gives v_dc; a circuit without pulse sources gives n zeros.
    Circuit d;
    d.node();
    d.p.add_sine_voltage_source(d.branch(0, -1, BranchKind::Source), {3.0, 5.0, 0.0, 1.0});
    Eigen::VectorXd v;
    pwl::sine_source_rhs(d.p, d.g, 0.123, v);
    ASSERT_EQ(v.size(), 2);
    EXPECT_EQ(v[1], -3.0);
    pwl::pulse_source_rhs(d.p, d.g, 0.123, v);
    EXPECT_EQ(v, Eigen::VectorXd::Zero(2));
}

// Checks the exceptions for inconsistent inputs and their exact messages, and checks that an empty
// circuit assembles to a 0-size system without throwing.
TEST(Stamps, Failures) {
    Circuit c;
    c.node(); c.node();
    c.sw(0, 1, 1.0, 0.0);
    c.sw(1, -1, 1.0, 0.0);
    SpMat A;
    Eigen::VectorXd b;
    // A mask of the wrong width is refused rather than read past its words.
    EXPECT_THROW(pwl::assemble_step_system(c.g, c.p, topology::SwitchStateMask(1), kDt, A, b), std::invalid_argument);
    EXPECT_THROW(pwl::assemble_dc_mna(c.g, c.p, topology::SwitchStateMask(3), A, b, 0.0, 0.0, 1.0),
                 std::invalid_argument);

    // A Source branch whose record is not a voltage-defined kind: the pool's kind error passes through.
    Circuit d;
    d.node();
    d.p.add_resistor(d.branch(0, -1, BranchKind::Source), 1.0);
    try {
        pwl::assemble_step_system(d.g, d.p, d.mask(), kDt, A, b);
        ADD_FAILURE() << "expected out_of_range";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "DevicePool::voltage_source_params: branch 0 is not a VoltageSource");
    }
    // Side-table nodes of a pool paired with another circuit's graph (node 5 of a 1-node graph) are refused,
    // not stamped outside the matrix.
    for (const bool transformer : {false, true}) {
        Circuit m;
        m.node();
        const auto id = m.branch(0, -1, BranchKind::Source);
        if (transformer)
            m.p.add_ideal_transformer(id, 5, -1, 2.0);
        else
            m.p.add_vcvs(id, 0, 5, 3.0);
        const std::string table =
            transformer ? "DevicePool::ideal_transformer_primary_nodes" : "DevicePool::vcvs_input_nodes";
        const std::string expected = table +
                                     ": branch 0 refers to node 5, but the graph has 1 nodes; the graph and the "
                                     "pool must come from the same circuit";
        try {
            pwl::assemble_step_system(m.g, m.p, m.mask(), kDt, A, b);
            ADD_FAILURE() << "expected out_of_range";
        } catch (const std::out_of_range& e) {
            EXPECT_EQ(e.what(), expected);
        }
        EXPECT_THROW(pwl::assemble_dc_mna(m.g, m.p, m.mask(), A, b, 0.0, 0.0, 1.0), std::out_of_range);
    }
    // A branch without a record.
    Circuit u;
    u.node();
    u.branch(0, -1, BranchKind::Nonlinear);
    try {
        pwl::assemble_dc_mna(u.g, u.p, u.mask(), A, b, 0.0, 0.0, 1.0);
        ADD_FAILURE() << "expected out_of_range";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "DevicePool::kind_of: branch_id 0 not registered");
    }
    // An empty circuit assembles to empty systems.
    Circuit e;
    pwl::assemble_dc_mna(e.g, e.p, e.mask(), A, b, 0.0, 1e-9, 1.0);
    EXPECT_EQ(A.rows(), 0);
    EXPECT_EQ(b.size(), 0);
}
