#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "circuit/models.hpp"
#include "circuit/pool.hpp"
#include "mna_fixture.hpp"
#include "numerics/refresh.hpp"
#include "numerics/stamps.hpp"

using mna_test::Circuit;
using mna_test::dense;
using mna_test::pattern;
using pwl::SpMat;
using topology::BranchKind;

namespace {

const pwl::NonlinearDiodeParams kSmooth{0.7, 0.01, 1e-9, 20.0};
const pwl::ShockleyDiodeParams kZener{1e-14, 1.2, 0.02585, 1e-12, 1e6, 6.0};
const pwl::ShockleyDiodeParams kPlain{1e-14, 1.0, 0.02585, 1e-12, 1e6, 0.0};
const pwl::MosfetLevel1Params kMos{0.5, 2.0, 0.02, 8.0};
const pwl::IgbtLevel1Params kIgbt{1.2, 0.05, 5.0, 4.0, 0.3, 0.0, 0.0};

struct Eval {
    Eigen::MatrixXd J;
    Eigen::VectorXd F;
    double result;
};

Eval evaluate(const Circuit& c, const Eigen::VectorXd& x) {
    const auto refresh = pwl::make_combined_diode_mosfet_refresh();
    const auto n = static_cast<Eigen::Index>(c.n());
    SpMat J(n, n);
    Eigen::VectorXd F = Eigen::VectorXd::Zero(n);
    const double r = refresh(x, J, F, c.g, c.p);
    return {dense(J), F, r};
}

// Central differences of the stamped residual against the stamped Jacobian, column by column.
void expect_jacobian_matches_differences(const Circuit& c, const Eigen::VectorXd& x) {
    const Eval e = evaluate(c, x);
    for (Eigen::Index j = 0; j < x.size(); ++j) {
        const double h = 1e-6 * std::max(1.0, std::abs(x[j]));
        Eigen::VectorXd xp = x, xm = x;
        xp[j] += h;
        xm[j] -= h;
        const Eigen::VectorXd fd = (evaluate(c, xp).F - evaluate(c, xm).F) / (2.0 * h);
        for (Eigen::Index i = 0; i < x.size(); ++i)
            EXPECT_NEAR(e.J(i, j), fd[i], 1e-5 * (1.0 + std::abs(fd[i])))
                << "dF[" << i << "]/dx[" << j << "] at x = " << x.transpose();
    }
}

struct Family {
    const char* name;
    std::function<void(Circuit&)> build;              // devices on nodes 0..3 (and a grounded copy)
    std::function<Eigen::VectorXd(std::mt19937&)> point;  // a random operating point (n = 4)
};

std::vector<Family> families() {
    auto uni = [](std::mt19937& r, double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(r); };
    std::vector<Family> f;
    f.push_back({"smooth diode",
                 [](Circuit& c) { c.smooth_diode(0, 1, kSmooth); c.smooth_diode(2, -1, kSmooth); },
                 [uni](std::mt19937& r) {
                     Eigen::VectorXd x(4);
                     x << uni(r, -1, 1), 0, uni(r, -2, 1.5), 0;
                     x[1] = x[0] - uni(r, -2, 1.5);
                     return x;
                 }});
    f.push_back({"Shockley diode with breakdown",
                 [](Circuit& c) { c.shockley(0, 1, kZener); c.shockley(2, -1, kPlain); },
                 [uni](std::mt19937& r) {
                     Eigen::VectorXd x(4);
                     x << uni(r, -1, 1), 0, uni(r, -3, 0.8), 0;
                     x[1] = x[0] - uni(r, -7, 0.85);
                     return x;
                 }});
    f.push_back({"level-1 MOSFET",
                 [](Circuit& c) { c.mosfet_l1(0, 1, 2, kMos); c.mosfet_l1(3, -1, 2, kMos); },
                 [uni](std::mt19937& r) {
                     Eigen::VectorXd x(4);
                     x << uni(r, -5, 5), uni(r, -5, 5), uni(r, -2, 8), uni(r, -5, 5);
                     return x;
                 }});
    f.push_back({"level-1 IGBT",
                 [](Circuit& c) { c.igbt_l1(0, 1, 2, kIgbt); c.igbt_l1(3, -1, 2, kIgbt); },
                 [uni](std::mt19937& r) {
                     Eigen::VectorXd x(4);
                     x << uni(r, -3, 5), uni(r, -2, 2), uni(r, -2, 10), uni(r, -3, 5);
                     return x;
                 }});
    return f;
}

Circuit four_nodes() {
    Circuit c;
    for (int i = 0; i < 4; ++i) c.node();
    return c;
}

}  // namespace

TEST(Refresh, JacobianMatchesFiniteDifferencesForEveryFamily) {
    std::mt19937 rng(12345);
    for (const Family& fam : families()) {
        SCOPED_TRACE(fam.name);
        Circuit c = four_nodes();
        fam.build(c);
        for (int k = 0; k < 60; ++k) {
            const Eigen::VectorXd x = fam.point(rng);
            // Keep clear of the MOSFET's orientation switch at v_DS = 0.
            if (std::abs(x[0] - x[1]) < 1e-4 || std::abs(x[3]) < 1e-4) continue;
            expect_jacobian_matches_differences(c, x);
            if (::testing::Test::HasFailure()) return;
        }
    }
}

TEST(Refresh, CurrentsFollowTheDeviceLaws) {
    // Smooth diode, anode 0 -> cathode 1: residual +i at the anode, -i at the cathode.
    {
        Circuit c = four_nodes();
        c.smooth_diode(0, 1, kSmooth);
        Eigen::VectorXd x = Eigen::VectorXd::Zero(4);
        x[0] = 1.7;
        x[1] = 0.5;  // 1.2 V: well above the knee, i ≈ (v - V_F0)/R_d
        const Eval e = evaluate(c, x);
        EXPECT_NEAR(e.F[0], 50.0, 0.05);
        EXPECT_EQ(e.F[1], -e.F[0]);
        EXPECT_EQ(e.F[0], models::IdealDiode::current(1.2, kSmooth));
    }
    // Shockley: forward exponential, zero current at zero bias, breakdown beyond BV.
    {
        Circuit c;
        c.node();
        c.shockley(0, -1, kZener);
        auto i_at = [&](double v) {
            Eigen::VectorXd x(1);
            x << v;
            return evaluate(c, x).F[0];
        };
        const double a = kZener.n * kZener.V_T;
        EXPECT_NEAR(i_at(0.6), 1e-14 * std::expm1(0.6 / a) + 1e-12 * 0.6, 1e-12 * i_at(0.6));
        EXPECT_EQ(i_at(0.0), 0.0);
        // Past BV the mirrored exponential draws a large reverse current; short of BV only leakage flows.
        EXPECT_NEAR(i_at(-7.0), -1e-14 * std::expm1(1.0 / a) - 7e-12, 1e-12 * std::exp(1.0 / a) * 1e-14);
        EXPECT_LT(i_at(-7.0), -0.1);
        EXPECT_GT(i_at(-5.0), -1e-10);
        EXPECT_EQ(i_at(0.6), models::ShockleyDiode::device_current(0.6, kZener));
    }
    {
        // BV = 0: no breakdown term at all; saturation current plus G_min leakage.
        Circuit c;
        c.node();
        c.shockley(0, -1, kPlain);
        Eigen::VectorXd x(1);
        x << -50.0;
        EXPECT_NEAR(evaluate(c, x).F[0], -1e-14 - 50e-12, 1e-20);
    }
    // MOSFET: deep saturation and deep triode asymptotes, and the exchanged orientation.
    {
        Circuit c = four_nodes();
        c.mosfet_l1(0, 1, 2, kMos);
        Eigen::VectorXd x = Eigen::VectorXd::Zero(4);
        x << 10.0, 0.0, 5.0, 0.0;  // v_ov = 3, v_ds = 10
        EXPECT_NEAR(evaluate(c, x).F[0], 0.5 * 9.0 * (1 + 0.02 * 10.0), 1e-9);
        x << 0.5, 0.0, 7.0, 0.0;  // v_ov = 5, v_ds = 0.5
        EXPECT_NEAR(evaluate(c, x).F[0], 0.5 * (2 * 5 * 0.5 - 0.25) * (1 + 0.02 * 0.5), 1e-9);
        x << 0.0, 0.5, 7.0, 0.0;  // source above drain: the roles exchange, v_ov = v_G - v_D - V_T = 5
        EXPECT_NEAR(evaluate(c, x).F[0], -0.5 * (2 * 5 * 0.5 - 0.25) * (1 + 0.02 * 0.5), 1e-9);
        x << -1.0, 0.0, -3.0, 0.0;  // cut off
        EXPECT_NEAR(evaluate(c, x).F[0], 0.0, 1e-12);
    }
    // IGBT: v_knee/(2 R) at v_CE = V_CE_sat with full gate drive; ≈ (v_CE - V_CE_sat)/R well above.
    {
        Circuit c = four_nodes();
        c.igbt_l1(0, 1, 2, kIgbt);
        Eigen::VectorXd x(4);
        x << 1.2, 0.0, 20.0, 0.0;
        EXPECT_NEAR(evaluate(c, x).F[0], 0.3 / 0.1, 1e-9);
        x << 11.2, 1.0, 21.0, 0.0;
        EXPECT_NEAR(evaluate(c, x).F[0], 9.0 / 0.05, 0.05);
        x << 11.2, 1.0, 1.0, 0.0;  // gate off
        EXPECT_NEAR(evaluate(c, x).F[0], 0.0, 1e-6);
    }
}

TEST(Refresh, MosfetOrientation) {
    Circuit c = four_nodes();
    c.mosfet_l1(0, 1, 2, kMos);
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-5, 5);
    for (int k = 0; k < 50; ++k) {
        Eigen::VectorXd x(4);
        x << u(rng), u(rng), u(rng) + 3.0, 0.0;
        Eigen::VectorXd xs = x;
        std::swap(xs[0], xs[1]);
        const Eval e = evaluate(c, x), es = evaluate(c, xs);
        EXPECT_DOUBLE_EQ(es.F[0], -e.F[0]) << x.transpose();
        EXPECT_DOUBLE_EQ(es.F[1], -e.F[1]);
        // Swapping the drain and source voltages swaps the roles of their Jacobian columns.
        EXPECT_NEAR(es.J(0, 0), -e.J(0, 1), 1e-12 * (1 + std::abs(e.J(0, 1))));
        EXPECT_NEAR(es.J(0, 2), -e.J(0, 2), 1e-12 * (1 + std::abs(e.J(0, 2))));
    }
    // v_DS exactly 0 takes the forward orientation.
    Eigen::VectorXd x(4);
    x << 1.0, 1.0, 4.0, 0.0;
    const auto vov = models::Dual3::variable(1.0, 0), vds = models::Dual3::variable(0.0, 1);
    EXPECT_EQ(evaluate(c, x).F[0], models::MosfetLevel1::drain_current(vov, vds, kMos).v);
    // Without a drain-source voltage no current flows (the blend used to leak K*v_ov^2 through here).
    EXPECT_EQ(evaluate(c, x).F[0], 0.0);
}

TEST(Refresh, StampPatterns) {
    // A diode from node 1 to ground stamps only residual[1] and J(1,1).
    {
        Circuit c;
        c.node(); c.node();
        c.resistor(0, 1, 1.0);
        c.shockley(1, -1, kPlain);
        Eigen::VectorXd x(2);
        x << 0.3, 0.6;
        const auto refresh = pwl::make_combined_diode_mosfet_refresh();
        SpMat J(2, 2);
        Eigen::VectorXd F = Eigen::VectorXd::Zero(2);
        refresh(x, J, F, c.g, c.p);
        J.makeCompressed();
        EXPECT_EQ(pattern(J), (std::vector<std::pair<int, int>>{{1, 1}}));
        EXPECT_EQ(F[0], 0.0);
        EXPECT_GT(F[1], 0.0);
    }
    // A gate tied to ground: no gate column, v_G = 0.
    {
        Circuit c;
        c.node(); c.node();
        c.mosfet_l1(0, 1, -1, kMos);
        Eigen::VectorXd x(2);
        x << 3.0, -4.0;  // v_GS = 4 > V_T: conducts even with the gate at ground
        const auto refresh = pwl::make_combined_diode_mosfet_refresh();
        SpMat J(2, 2);
        Eigen::VectorXd F(2);
        refresh(x, J, F, c.g, c.p);
        J.makeCompressed();
        const auto p = pattern(J);
        const std::set<std::pair<int, int>> got(p.begin(), p.end()), want{{0, 0}, {0, 1}, {1, 0}, {1, 1}};
        EXPECT_EQ(got, want);
        EXPECT_GT(F[0], 0.0);
    }
}

TEST(Refresh, CombinedRefreshReplacesAndIsRepeatable) {
    Circuit c;
    for (int i = 0; i < 8; ++i) c.node();
    c.smooth_diode(0, 1, kSmooth);
    c.igbt_l1(2, 3, 4, kIgbt);
    c.shockley(5, -1, kZener);
    c.mosfet_l1(6, 7, 4, kMos);
    c.resistor(0, -1, 1.0);
    Eigen::VectorXd x(8);
    x << 0.65, -0.6, 4.0, 1.0, 9.0, -7.2, 3.0, 0.5;  // the Zener carries the largest current, in breakdown

    const auto refresh = pwl::make_combined_diode_mosfet_refresh();
    SpMat J(8, 8);
    J.coeffRef(7, 0) = 99.0;  // stale content the refresh must drop
    Eigen::VectorXd F = Eigen::VectorXd::Constant(8, 5.0);
    const double r1 = refresh(x, J, F, c.g, c.p);
    const Eigen::MatrixXd J1 = dense(J);
    const Eigen::VectorXd F1 = F;
    const double r2 = refresh(x, J, F, c.g, c.p);
    EXPECT_EQ(dense(J), J1);
    EXPECT_EQ(F, F1);
    EXPECT_EQ(r1, r2);
    EXPECT_EQ(J1(7, 0), 0.0);

    // Result: the largest |i| over the four families (each device's anode/collector/drain node is its own).
    double largest = 0.0;
    for (const int p : {0, 2, 5, 6}) largest = std::max(largest, std::abs(F1[p]));
    EXPECT_EQ(r1, largest);
    EXPECT_LT(F1[5], 0.0);
    EXPECT_EQ(std::abs(F1[5]), largest);

    // The families add up: the combined result is the sum of the per-family stamps on a cleared system.
    SpMat Js(8, 8);
    Eigen::VectorXd Fs = Eigen::VectorXd::Zero(8);
    pwl::refresh_nonlinear_diodes(x, Js, Fs, c.g, c.p);
    pwl::refresh_igbt_level1(x, Js, Fs, c.g, c.p);
    pwl::refresh_shockley_diodes(x, Js, Fs, c.g, c.p);
    pwl::refresh_mosfet_level1(x, Js, Fs, c.g, c.p);
    EXPECT_TRUE(dense(Js).isApprox(J1, 1e-15));
    EXPECT_TRUE(Fs.isApprox(F1, 1e-15));

    // Wrongly sized buffers are re-sized by the combined refresh (it replaces them anyway).
    SpMat Jw;
    Eigen::VectorXd Fw;
    EXPECT_EQ(refresh(x, Jw, Fw, c.g, c.p), r1);
    EXPECT_EQ(dense(Jw), J1);
    EXPECT_EQ(Fw, F1);
}

TEST(Refresh, NoNonlinearDevicesAndNullRefresh) {
    Circuit c;
    c.node(); c.node();
    c.resistor(0, 1, 1.0);
    c.vsource(0, -1, 1.0);
    const auto refresh = pwl::make_combined_diode_mosfet_refresh();
    SpMat J(3, 3);
    J.coeffRef(1, 1) = 3.0;
    Eigen::VectorXd F = Eigen::VectorXd::Ones(3);
    const Eigen::VectorXd x = Eigen::VectorXd::Ones(3);
    EXPECT_EQ(refresh(x, J, F, c.g, c.p), 0.0);
    EXPECT_EQ(J.nonZeros(), 0);
    EXPECT_EQ(J.rows(), 3);
    EXPECT_EQ(F, Eigen::VectorXd::Zero(3));

    J.coeffRef(2, 0) = 4.0;
    F.setConstant(2.0);
    EXPECT_EQ(pwl::null_refresh(x, J, F, c.g, c.p), 0.0);
    EXPECT_EQ(J.coeff(2, 0), 4.0);
    EXPECT_EQ(J.nonZeros(), 1);
    EXPECT_EQ(F, Eigen::VectorXd::Constant(3, 2.0));
}

TEST(Refresh, Failures) {
    const auto refresh = pwl::make_combined_diode_mosfet_refresh();
    auto message_of = [&](const Circuit& c) -> std::string {
        const auto n = static_cast<Eigen::Index>(c.n());
        SpMat J(n, n);
        Eigen::VectorXd F = Eigen::VectorXd::Zero(n);
        try {
            refresh(Eigen::VectorXd::Zero(n), J, F, c.g, c.p);
        } catch (const std::out_of_range& e) {
            return e.what();
        }
        return "no error";
    };
    {
        Circuit c;
        c.node();
        c.branch(0, -1, BranchKind::Nonlinear);
        EXPECT_EQ(message_of(c), "DevicePool::kind_of: branch_id 0 not registered");
    }
    {
        Circuit c;
        c.node(); c.node();
        c.resistor(0, 1, 1.0);
        c.p.records.insert_or_assign(c.branch(0, 1, BranchKind::Nonlinear), pwl::DeviceParams{kMos});
        EXPECT_EQ(message_of(c), "DevicePool::mosfet_level1_gate_node: branch 1 is not a MosfetLevel1");
    }
    {
        Circuit c;
        c.node();
        c.p.records.insert_or_assign(c.branch(0, -1, BranchKind::Nonlinear), pwl::DeviceParams{kIgbt});
        EXPECT_EQ(message_of(c), "DevicePool::igbt_level1_gate_node: branch 0 is not an IgbtLevel1");
    }
    {
        // A pool paired with another circuit's graph: its gate node does not exist here, and reading x or
        // writing J there would go past both.
        Circuit c;
        c.node(); c.node();
        c.mosfet_l1(0, 1, 7, kMos);
        EXPECT_EQ(message_of(c),
                  "DevicePool::mosfet_level1_gate_node: branch 0 refers to node 7, but the graph has 2 nodes; the "
                  "graph and the pool must come from the same circuit");
        Circuit d;
        d.node();
        d.igbt_l1(0, -1, -3, kIgbt);
        EXPECT_EQ(message_of(d).rfind("DevicePool::igbt_level1_gate_node: branch 0 refers to node -3", 0), 0u);
    }
    {
        // A state vector of the wrong length is refused before any read.
        Circuit c;
        c.node(); c.node();
        c.smooth_diode(0, 1, kSmooth);
        SpMat J(2, 2);
        Eigen::VectorXd F(2);
        EXPECT_THROW(refresh(Eigen::VectorXd::Zero(1), J, F, c.g, c.p), std::invalid_argument);
        Eigen::VectorXd F3(3);
        EXPECT_THROW(pwl::refresh_shockley_diodes(Eigen::VectorXd::Zero(2), J, F3, c.g, c.p), std::invalid_argument);
    }
}

TEST(Refresh, NewtonOnTheStampsClampsADiode) {
    // 5 V through 1 kΩ into a Shockley diode: plain Newton on A·x + b + F(x) = 0.
    Circuit c;
    c.node(); c.node();
    c.vsource(0, -1, 5.0);     // unknown 2
    c.resistor(0, 1, 1e-3);
    c.shockley(1, -1, kPlain);
    SpMat A;
    Eigen::VectorXd b;
    pwl::assemble_dc_mna(c.g, c.p, c.mask(), A, b, 0.0, 0.0, 1.0);
    const auto refresh = pwl::make_combined_diode_mosfet_refresh();
    SpMat J(3, 3);
    Eigen::VectorXd F(3), x = Eigen::VectorXd::Zero(3);
    const Eigen::MatrixXd Ad = dense(A);
    int it = 0;
    for (; it < 200; ++it) {
        refresh(x, J, F, c.g, c.p);
        const Eigen::VectorXd r = Ad * x + b + F;
        if (r.cwiseAbs().maxCoeff() < 1e-12) break;
        x -= (Ad + dense(J)).fullPivLu().solve(r);
    }
    ASSERT_LT(it, 200);
    const double v = x[1], i = (5.0 - v) / 1000.0;
    EXPECT_NEAR(i, models::ShockleyDiode::device_current(v, kPlain), 1e-12);
    EXPECT_NEAR(v, 0.02585 * std::log(i / 1e-14 + 1.0), 1e-6);  // G_min leakage is far below the resolution
    EXPECT_GT(v, 0.6);
    EXPECT_LT(v, 0.75);
}
