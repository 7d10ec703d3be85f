#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Sparse>

#include "circuit/builder.hpp"
#include "circuit/pool.hpp"
#include "circuit/topology.hpp"
#include "numerics/cache.hpp"
#include "numerics/dc.hpp"
#include "numerics/newton.hpp"
#include "numerics/refresh.hpp"
#include "solvers/aborted.hpp"
#include "solvers/transient.hpp"
#include "circuits.hpp"
#include "test_util.hpp"

using test_util::message_of;

namespace {

using Eigen::VectorXd;
using SpMat = Eigen::SparseMatrix<double>;
using topology::BranchKind;

constexpr double kIs = 1e-12;
constexpr double kVt = 0.025852;
constexpr double kR = 1000.0;
constexpr double kV = 5.0;

// 5 V source -> node "in" -> 1 kΩ -> node "a" -> Shockley diode -> ground.
// Unknowns: v_in, v_a, i_src (the source current leaves "in" through the source).
struct DiodeCircuit {
    topology::Graph g;
    pwl::DevicePool pool;
    pwl::PwlSegment seg;

    explicit DiodeCircuit(bool with_pool_diode) {
        const auto in = g.add_node("in");
        const auto a = g.add_node("a");
        const auto vs = g.add_branch(in, -1, BranchKind::Source, "V1");
        pool.add_voltage_source(vs, kV);
        const auto r = g.add_branch(in, a, BranchKind::PassiveLinear, "R1");
        pool.add_resistor(r, 1.0 / kR);
        if (with_pool_diode) {
            const auto d = g.add_branch(a, -1, BranchKind::Nonlinear, "D1");
            pwl::ShockleyDiodeParams p;
            p.I_S = kIs;
            p.n = 1.0;
            p.V_T = kVt;
            pool.add_shockley_diode(d, p);
        }
        const double G = 1.0 / kR;
        std::vector<Eigen::Triplet<double>> t = {{0, 0, G}, {0, 1, -G}, {1, 0, -G}, {1, 1, G}, {0, 2, 1.0}, {2, 0, 1.0}};
        seg.A.resize(3, 3);
        seg.A.setFromTriplets(t.begin(), t.end());
        seg.A.makeCompressed();
        seg.b_constant = VectorXd::Zero(3);
        seg.b_constant[2] = -kV;
        seg.state_size = 3;
    }
};

// Shockley current of the diode at node a, stamped by hand (independent of the device library).
double hand_diode_refresh(const VectorXd& x, SpMat& J, VectorXd& F, const topology::Graph&, const pwl::DevicePool&) {
    J.setZero();
    F.setZero();
    const double e = std::exp(x[1] / kVt);
    F[1] = kIs * (e - 1.0);
    J.coeffRef(1, 1) = kIs * e / kVt;
    return std::fabs(F[1]);
}

// Independent scalar Newton on (V - v)/R = I_S (e^{v/V_T} - 1), in long double.
double scalar_diode_voltage() {
    long double v = 0.7L;
    for (int i = 0; i < 200; ++i) {
        const long double e = std::exp(v / kVt);
        const long double f = (kV - v) / kR - kIs * (e - 1.0L);
        const long double df = -1.0L / kR - kIs * e / kVt;
        const long double dv = -f / df;
        v += dv;
        if (std::fabs(dv) < 1e-18L) break;
    }
    return static_cast<double>(v);
}

const char* kDivergeTail =
    ", against absolute tolerances of 1.0e-09 and 1.0e-09. If those RELATIVE figures already look converged for "
    "your problem, the absolute tolerance is the thing that does not fit it — pass tol_newton_dx / tol_newton_res "
    "sized to your circuit rather than assuming the solve is wrong. If they do not, the iterate genuinely is not "
    "settling: look at the device named above.";

}  // namespace

TEST(Newton, ShockleyDiodeMatchesScalarSolutionInEveryMode) {
    DiodeCircuit c(false);
    const double v_ref = scalar_diode_voltage();
    ASSERT_NEAR(v_ref, 0.574, 0.01);
    const VectorXd x0 = (VectorXd(3) << 5.0, 0.7, 0.0).finished();
    struct Mode { bool ls, lm; };
    for (const Mode m : {Mode{false, false}, Mode{true, false}, Mode{false, true}, Mode{true, true}}) {
        const VectorXd x = pwl::solve_with_newton(c.seg, hand_diode_refresh, c.g, c.pool, x0, VectorXd::Zero(3), 200,
                                                  1e-13, 1e-13, m.ls, m.lm);
        EXPECT_NEAR(x[1], v_ref, 1e-9) << "ls=" << m.ls << " lm=" << m.lm;
        EXPECT_NEAR(x[0], kV, 1e-12);
        EXPECT_NEAR(x[2], -(kV - v_ref) / kR, 1e-12);
    }
    // x0 is the caller's and stays untouched.
    EXPECT_EQ(x0[1], 0.7);
}

TEST(Newton, PoolShockleyDiodeThroughCombinedRefreshFromZero) {
    DiodeCircuit c(true);
    const VectorXd x = pwl::solve_with_newton(c.seg, pwl::make_combined_diode_mosfet_refresh(), c.g, c.pool,
                                              VectorXd::Zero(3), VectorXd::Zero(3), 100, 1e-13, 1e-13, false, false);
    EXPECT_NEAR(x[1], scalar_diode_voltage(), 1e-9);
}

// No iteration is made, so there is no worst unknown to name: the message says what the limit did.
TEST(Newton, ZeroIterationsFailsNamingTheLimit) {
    DiodeCircuit c(false);
    const VectorXd x0 = (VectorXd(3) << 5.0, 0.7, 0.0).finished();
    const std::string msg = message_of<std::runtime_error>([&] {
        pwl::solve_with_newton(c.seg, hand_diode_refresh, c.g, c.pool, x0, VectorXd::Zero(3), 0, 1e-9, 1e-9, false,
                               false);
    });
    EXPECT_EQ(msg,
              "solve_with_newton: failed to converge after 0 iterations: the iteration limit is 0, so no Newton "
              "iteration was made and the start is not taken as a solution (a negative max_newton_iters or max_newton_iterations counts as 0); give a "
              "positive limit (the default is 50)");
}

TEST(Newton, IterationLimitReportsWorstUnknownAndEquation) {
    DiodeCircuit c(false);
    const VectorXd x0 = (VectorXd(3) << 5.0, 0.9, 0.0).finished();
    const std::string msg = message_of<std::runtime_error>([&] {
        pwl::solve_with_newton(c.seg, hand_diode_refresh, c.g, c.pool, x0, VectorXd::Zero(3), 2, 1e-9, 1e-9, false,
                               false);
    });
    EXPECT_NE(msg.find("failed to converge after 2 iterations"), std::string::npos) << msg;
    // The diode node moves most and carries the worst KCL residual.
    EXPECT_NE(msg.find("worst at node a, ||residual||_inf"), std::string::npos) << msg;
    EXPECT_NE(msg.find("worst at the KCL balance at node a)"), std::string::npos) << msg;
}

TEST(Newton, NonFiniteInputsNameTheIterationAndRow) {
    DiodeCircuit c(false);
    VectorXd x0 = (VectorXd(3) << 5.0, std::nan(""), 0.0).finished();
    EXPECT_EQ(message_of<std::runtime_error>([&] {
                  pwl::solve_with_newton(c.seg, hand_diode_refresh, c.g, c.pool, x0, VectorXd::Zero(3), 10, 1e-9,
                                         1e-9, false, false);
              }),
              "solve_with_newton: non-finite state vector at iter 0 — a NaN/Inf propagated into the solution (check "
              "device parameters and matrix conditioning)");

    // A refresh that turns NaN at the second iteration: row 1 (node "a") is named.
    int calls = 0;
    const pwl::NonlinearRefreshFn nan_later = [&](const VectorXd& x, SpMat& J, VectorXd& F, const topology::Graph& g,
                                                  const pwl::DevicePool& p) {
        const double r = hand_diode_refresh(x, J, F, g, p);
        if (++calls == 2) F[1] = std::numeric_limits<double>::quiet_NaN();
        return r;
    };
    x0[1] = 0.7;
    EXPECT_EQ(message_of<std::runtime_error>([&] {
                  pwl::solve_with_newton(c.seg, nan_later, c.g, c.pool, x0, VectorXd::Zero(3), 10, 1e-9, 1e-9, false,
                                         false);
              }),
              "solve_with_newton: non-finite residual at iter 1, first at the KCL balance at node a — the nonlinear "
              "refresh or b_extra produced a NaN/Inf (check device parameters and matrix conditioning)");

    // A NaN in b_extra of the branch row names the source's branch equation.
    VectorXd b_extra = VectorXd::Zero(3);
    b_extra[2] = std::numeric_limits<double>::infinity();
    EXPECT_EQ(message_of<std::runtime_error>([&] {
                  pwl::solve_with_newton(c.seg, hand_diode_refresh, c.g, c.pool, x0, b_extra, 10, 1e-9, 1e-9, false,
                                         false);
              }),
              "solve_with_newton: non-finite residual at iter 0, first at the branch equation of current through "
              "source V1 — the nonlinear refresh or b_extra produced a NaN/Inf (check device parameters and matrix "
              "conditioning)");
}

namespace {

// One unknown, r(x) = atan(x): plain Newton from 1.5 overshoots with a growing residual and diverges.
struct AtanSystem {
    topology::Graph g;
    pwl::DevicePool pool;
    pwl::PwlSegment seg;
    std::vector<double> calls;  // x at every refresh call

    AtanSystem() {
        seg.A.resize(1, 1);
        seg.b_constant = VectorXd::Zero(1);
        seg.state_size = 1;
    }
    pwl::NonlinearRefreshFn refresh() {
        return [this](const VectorXd& x, SpMat& J, VectorXd& F, const topology::Graph&, const pwl::DevicePool&) {
            calls.push_back(x[0]);
            J.setZero();
            J.coeffRef(0, 0) = 1.0 / (1.0 + x[0] * x[0]);
            F[0] = std::atan(x[0]);
            return 0.0;
        };
    }
};

bool consecutive_repeat(const std::vector<double>& xs) {
    for (std::size_t i = 1; i < xs.size(); ++i)
        if (xs[i] == xs[i - 1]) return true;
    return false;
}

}  // namespace

TEST(Newton, GrowingResidualSwitchesLineSearchOn) {
    AtanSystem s;
    const VectorXd x = pwl::solve_with_newton(s.seg, s.refresh(), s.g, s.pool, VectorXd::Constant(1, 1.5),
                                              VectorXd::Zero(1), 50, 1e-12, 1e-12, false, false);
    EXPECT_NEAR(x[0], 0.0, 1e-12);
    // Iteration 0 is a plain step (one call); from iteration 1 on, line-search trials re-evaluate at the
    // accepted point, which the next iteration evaluates again.
    ASSERT_GE(s.calls.size(), 3u);
    EXPECT_NE(s.calls[0], s.calls[1]);
    EXPECT_TRUE(consecutive_repeat(s.calls));
}

TEST(Newton, ShrinkingResidualNeverSwitchesLineSearchOn) {
    DiodeCircuit c(false);
    std::vector<double> calls;
    const pwl::NonlinearRefreshFn rec = [&](const VectorXd& x, SpMat& J, VectorXd& F, const topology::Graph& g,
                                            const pwl::DevicePool& p) {
        calls.push_back(x[1]);
        return hand_diode_refresh(x, J, F, g, p);
    };
    const VectorXd x0 = (VectorXd(3) << 5.0, 0.7, 0.0).finished();
    pwl::solve_with_newton(c.seg, rec, c.g, c.pool, x0, VectorXd::Zero(3), 50, 1e-13, 1e-13, false, false);
    ASSERT_GE(calls.size(), 3u);
    EXPECT_FALSE(consecutive_repeat(calls));
}

TEST(Newton, SingularJacobianSwitchesToLevenbergMarquardt) {
    // r(x) = x^3 - 1 with a zero slope at the start: the factorisation fails, the iteration is spent without
    // moving, and the damped step (λ raised to 1) lands exactly on the root.
    topology::Graph g;
    pwl::DevicePool pool;
    pwl::PwlSegment seg;
    seg.A.resize(1, 1);
    seg.b_constant = VectorXd::Constant(1, -1.0);
    seg.state_size = 1;
    std::vector<double> calls;
    const pwl::NonlinearRefreshFn cubic = [&](const VectorXd& x, SpMat& J, VectorXd& F, const topology::Graph&,
                                              const pwl::DevicePool&) {
        calls.push_back(x[0]);
        J.setZero();
        J.coeffRef(0, 0) = 3.0 * x[0] * x[0];
        F[0] = x[0] * x[0] * x[0];
        return 0.0;
    };
    const VectorXd x =
        pwl::solve_with_newton(seg, cubic, g, pool, VectorXd::Zero(1), VectorXd::Zero(1), 10, 1e-9, 1e-9, false, false);
    EXPECT_NEAR(x[0], 1.0, 1e-12);
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0], 0.0);
    EXPECT_EQ(calls[1], 0.0);  // the failed factorisation left x where it was
}

TEST(Newton, EdgeStartsAndEmptySystems) {
    DiodeCircuit c(false);
    // A start vector of the wrong length starts from zeros.
    std::vector<double> first;
    const pwl::NonlinearRefreshFn rec = [&](const VectorXd& x, SpMat& J, VectorXd& F, const topology::Graph& g,
                                            const pwl::DevicePool& p) {
        if (first.empty()) first.assign(x.data(), x.data() + x.size());
        return hand_diode_refresh(x, J, F, g, p);
    };
    EXPECT_THROW(pwl::solve_with_newton(c.seg, rec, c.g, c.pool, VectorXd::Constant(2, 0.7), VectorXd::Zero(3), 1,
                                        1e-9, 1e-9, false, false),
                 std::runtime_error);
    EXPECT_EQ(first, (std::vector<double>{0.0, 0.0, 0.0}));

    // LM with a start already below the residual tolerance returns the start unchanged.
    const double v = scalar_diode_voltage();
    const VectorXd xs = (VectorXd(3) << kV, v, -(kV - v) / kR).finished();
    const VectorXd x = pwl::solve_with_newton(c.seg, hand_diode_refresh, c.g, c.pool, xs, VectorXd::Zero(3), 5, 1e-9,
                                              1e-9, false, true);
    EXPECT_EQ(x, xs);

    // n = 0: LM returns the empty vector; without LM the empty matrix cannot be analysed.
    pwl::PwlSegment empty;
    const pwl::NonlinearRefreshFn none = [](const VectorXd&, SpMat&, VectorXd&, const topology::Graph&,
                                            const pwl::DevicePool&) { return 0.0; };
    EXPECT_EQ(pwl::solve_with_newton(empty, none, c.g, c.pool, VectorXd(), VectorXd(), 5, 1e-9, 1e-9, false, true)
                  .size(),
              0);
    EXPECT_EQ(message_of<std::runtime_error>([&] {
                  pwl::solve_with_newton(empty, none, c.g, c.pool, VectorXd(), VectorXd(), 5, 1e-9, 1e-9, false, false);
              }),
              "solve_with_newton: combined matrix is structurally singular at iter 0");

    // Mismatched sizes are refused up front.
    EXPECT_THROW(pwl::solve_with_newton(c.seg, hand_diode_refresh, c.g, c.pool, xs, VectorXd::Zero(2), 5, 1e-9, 1e-9,
                                        false, false),
                 std::invalid_argument);
}

// One unknown, r(x) = a·x + b + F(x): short-step systems whose companion terms are so large that the rounding of
// their sum exceeds tol_res by orders of magnitude once x is exact to the last digits. Newton must still call
// them converged (the fixed tolerance made the runs that start from rest shrink to h_min and abort there), and a
// system without a root must still fail.
// Scalar systems a·x + b + F(x) = 0 solved with the plain acceptance only (DC, the fixed step) and with the tests
// of very short steps (TR-BDF2). Companion terms of 1e15 leave a residual of their rounding, far above a tolerance
// of 1e-9: only the short-step tests accept it, and neither accepts a system without a root or a Jacobian that
// points nowhere (the iterate then stalls with the residual where it started).
TEST(Newton, CompanionTermsAtShortStepsConvergeAndRootlessSystemsStillFail) {
    struct Case {
        const char* name;
        double a, b;
        std::function<double(double, double&)> f;  // F(x), with the dF/dx the refresh reports out
        double root;                               // NaN: no real root, or none Newton can reach
        bool plain_converges;                      // whether the plain acceptance alone reaches the root
        double x0;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A charge companion K·(x − x_prev) with K = 2C/h = 2e13 and x_prev = 100: terms of 2e15.
    const double K1 = 2e13, xp = 100.0, g = 1e-3, V = 10.0;
    // A flux with a large constant part: K·((x + P) − P), K = 1e12, P = 1e3 (the terms cancel inside F, so
    // neither |x| nor |J|·|x| shows their size).
    const double K2 = 1e12, P = 1e3;
    const std::vector<Case> cases = {
        {"charge companion", g, -g * V, [&](double x, double& d) { d = K1; return K1 * (x - xp); },
         (g * V + K1 * xp) / (g + K1), false, 0.0},
        {"cancelling flux", 1.0, -1.0, [&](double x, double& d) { d = K2; return K2 * (x + P) - K2 * P; },
         1.0 / (1.0 + K2), true, 0.0},
        {"no real root", 0.0, 1.0, [](double x, double& d) { d = 2.0 * x; return x * x; }, nan, false, 0.5},
        // F = x against a Jacobian of 1e12: every Newton direction is 1e-12 of the residual, which stays near 1.
        {"Jacobian pointing nowhere", 1.0, -1.0, [](double x, double& d) { d = 1e12; return x; }, nan, false, 0.0},
    };
    topology::Graph graph;
    pwl::DevicePool pool;
    for (const Case& c : cases) {
        pwl::PwlSegment seg;
        seg.A.resize(1, 1);
        if (c.a != 0.0) seg.A.insert(0, 0) = c.a;
        seg.A.makeCompressed();
        seg.b_constant = VectorXd::Constant(1, c.b);
        seg.state_size = 1;
        const pwl::NonlinearRefreshFn refresh = [&](const VectorXd& x, SpMat& J, VectorXd& F, const topology::Graph&,
                                                    const pwl::DevicePool&) {
            double d = 0.0;
            F[0] = c.f(x[0], d);
            J.setZero();
            J.coeffRef(0, 0) = d;
            return std::fabs(F[0]);
        };
        const VectorXd x0 = VectorXd::Constant(1, c.x0);
        for (const bool short_steps : {false, true}) {
            const std::string what = std::string(c.name) + (short_steps ? ", short-step tests" : ", plain test");
            const bool converges = !std::isnan(c.root) && (short_steps || c.plain_converges);
            if (!converges) {
                const std::string msg = message_of([&] {
                    pwl::solve_with_newton(seg, refresh, graph, pool, x0, VectorXd::Zero(1), 50, 1e-9, 1e-9, false,
                                           false, short_steps);
                });
                EXPECT_NE(msg.find("solve_with_newton"), std::string::npos) << what << ": " << msg;
                continue;
            }
            VectorXd x;
            ASSERT_NO_THROW(x = pwl::solve_with_newton(seg, refresh, graph, pool, x0, VectorXd::Zero(1), 50, 1e-9,
                                                       1e-9, false, false, short_steps))
                << what;
            EXPECT_NEAR(x[0], c.root, 1e-12 * std::max(1.0, std::fabs(c.root))) << what;
        }
    }
}

// DC and the fixed step accept by the plain test alone: a device whose Jacobian points nowhere (1 S reported as
// 1e12 S) moves the iterate by nothing and leaves the residual near its start, which is a failure reported as
// such, never a stalled iterate returned as the solution. The same device with its true Jacobian converges to
// the divider's answer.
TEST(Newton, DcAndFixedStepReportAStallFarFromTheRootAsAFailure) {
    // 1 V, 1 Ω into node a; the device is 1 S from a to ground; 1 µF across it. v_a settles at 0.5 V (τ = 0.5 µs).
    builder::CircuitBuilder b;
    b.add_voltage_source("V1", "in", "gnd", 1.0);
    b.add_resistor("R1", "in", "a", 1.0);
    b.add_capacitor("C1", "a", "gnd", 1e-6);
    const std::int32_t a = b.node_id_of("a");
    const topology::SwitchStateMask mask(b.graph().num_switches());
    for (const double reported : {1.0, 1e12}) {
        const pwl::NonlinearRefreshFn device = [&](const VectorXd& x, SpMat& J, VectorXd& F, const topology::Graph&,
                                                   const pwl::DevicePool&) {
            J.setZero();
            F.setZero(J.rows());
            F[a] = x[a];
            J.coeffRef(a, a) = reported;
            return std::fabs(F[a]);
        };
        const bool true_jacobian = reported == 1.0;
        if (true_jacobian) {
            const VectorXd x =
                pwl::compute_dc_op_newton(b.graph(), b.pool(), mask, device, 0.0, 50, 1e-9, 1e-9, false, false, 0.0);
            EXPECT_NEAR(x[a], 0.5, 1e-12);
        } else {
            const std::string msg = message_of([&] {
                pwl::compute_dc_op_newton(b.graph(), b.pool(), mask, device, 0.0, 50, 1e-9, 1e-9, false, false, 0.0);
            });
            EXPECT_NE(msg.find("failed to converge after 50 iterations"), std::string::npos) << msg;
        }

        pwl::PwlStateSpaceCache cache(b.graph(), b.pool());
        cache.build_lazy(1e-7);
        solver::SimulationOptions o;
        o.t_end = 2e-5;
        o.dt = 1e-7;
        const solver::SwitchScheduleFn off = circuits::all_off(b);
        const auto run = [&] {
            return solver::run_transient(cache, b.graph(), b.pool(), o, off, {}, false, device, {}, nullptr, {},
                                         nullptr);
        };
        if (true_jacobian) {
            const solver::SimulationResult r = run();
            // Forty time constants: the exponential has died out far below the tolerance.
            EXPECT_NEAR(r.states.row(r.states.num_samples - 1)[a], 0.5, 1e-9);
        } else {
            EXPECT_THROW(run(), solver::SimulationAborted);
        }
    }
}
