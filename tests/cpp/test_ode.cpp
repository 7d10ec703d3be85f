#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "solvers/ode_dopri5.hpp"
#include "solvers/ode_radau.hpp"
#include "test_util.hpp"

using solver::DormandPrince5;
using solver::OdeOptions;
using solver::OdeResult;
using solver::OdeRhsFn;
using solver::RadauIIA3;
using test_util::message_of;
using Eigen::VectorXd;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

VectorXd vec(std::initializer_list<double> v) {
    VectorXd r(static_cast<Eigen::Index>(v.size()));
    Eigen::Index i = 0;
    for (const double x : v) r[i++] = x;
    return r;
}

OdeRhsFn linear(double lambda) {
    return [lambda](double, const VectorXd& x) -> VectorXd { return lambda * x; };
}

// x' = x (1 - x), x(t) = 1 / (1 + (1/x0 - 1) e^-t): nonlinear, so the Newton iteration has work to do.
VectorXd logistic(double, const VectorXd& x) { return x.cwiseProduct(VectorXd::Ones(x.size()) - x); }
double logistic_exact(double t, double x0) { return 1.0 / (1.0 + (1.0 / x0 - 1.0) * std::exp(-t)); }

OdeOptions tolerances(double rtol, double atol) {
    OdeOptions o;
    o.rtol = rtol;
    o.atol = atol;
    return o;
}

// Every step exactly h: tolerances so loose that nothing is rejected and dt_max caps the growth.
OdeOptions fixed_step(double h) {
    OdeOptions o = tolerances(1e6, 1e6);
    o.dt_max = h;
    return o;
}

// Both solvers behind one call, so that each behaviour below is checked for both.
enum class Method { dopri5, radau };
const char* name(Method m) { return m == Method::dopri5 ? "DormandPrince5" : "RadauIIA3"; }

OdeResult solve(Method m, const OdeRhsFn& f, const OdeOptions& o, double t0, double t1, const VectorXd& x0,
                double dt_init = -1.0, std::int64_t budget = solver::kOdeStepBudget) {
    if (m == Method::dopri5) return DormandPrince5(f, o, budget).solve(t0, t1, x0, dt_init);
    return RadauIIA3(f, {}, o, 8, 1e-8, budget).solve(t0, t1, x0, dt_init);
}

class BothSolvers : public ::testing::TestWithParam<Method> {};

}  // namespace

TEST(OdeTableau, DormandPrinceCoefficientsAreConsistent) {
    const double c[7] = {0.0, 0.2, 0.3, 0.8, 8.0 / 9.0, 1.0, 1.0};
    for (int i = 0; i < 7; ++i) {
        double row = 0.0;
        for (int j = 0; j < 7; ++j) row += solver::dopri5_stage_coefficient(i, j);
        EXPECT_NEAR(row, c[i], 1e-15) << "row " << i;  // consistency: sum_j a_ij = c_i
    }
    double err_sum = 0.0;
    for (int j = 0; j < 7; ++j) err_sum += solver::dopri5_error_coefficient(j);
    EXPECT_NEAR(err_sum, 0.0, 1e-16);  // both weight sets sum to one
    EXPECT_EQ(solver::dopri5_stage_coefficient(2, 2), 0.0);
    EXPECT_EQ(solver::dopri5_stage_coefficient(7, 0), 0.0);
    EXPECT_EQ(solver::dopri5_stage_coefficient(1, -1), 0.0);
    EXPECT_EQ(solver::dopri5_error_coefficient(7), 0.0);
    EXPECT_DOUBLE_EQ(solver::dopri5_stage_coefficient(6, 2), 500.0 / 1113.0);
    EXPECT_DOUBLE_EQ(solver::dopri5_error_coefficient(6), -1.0 / 40.0);
}

TEST_P(BothSolvers, DecayReachesExpMinusOneWithinTolerance) {
    const OdeResult r = solve(GetParam(), linear(-1.0), OdeOptions(), 0.0, 1.0, vec({1.0}));
    ASSERT_GE(r.size(), 2u);
    EXPECT_EQ(r.t.front(), 0.0);
    EXPECT_EQ(r.t.back(), 1.0);
    EXPECT_EQ(r.state(0)[0], 1.0);
    EXPECT_NEAR(r.state(r.size() - 1)[0], std::exp(-1.0), 1e-4);
    EXPECT_EQ(static_cast<std::int64_t>(r.size()), r.n_accepted + 1);
    EXPECT_EQ(r.h.size() + 1, r.size());
    for (std::size_t i = 1; i < r.size(); ++i) EXPECT_NEAR(r.t[i] - r.t[i - 1], r.h[i - 1], 1e-15);
}

// Fixed steps h and h/2 on the logistic equation: the global error falls by 2^p (p = 5 and 3). This pins
// the tableaus and the step-doubling driver (which keeps the two half steps) to their orders.
TEST_P(BothSolvers, FixedStepErrorFallsAtTheMethodsOrder) {
    const Method m = GetParam();
    const double order = m == Method::dopri5 ? 5.0 : 3.0;
    const double x0 = 0.1, t_end = 8.0;
    std::vector<double> errors;
    for (const double h : {0.5, 0.25, 0.125}) {
        const OdeResult r = solve(m, logistic, fixed_step(h), 0.0, t_end, vec({x0}), h);
        ASSERT_EQ(r.n_accepted, static_cast<std::int64_t>(t_end / h + 0.5));
        errors.push_back(std::abs(r.state(r.size() - 1)[0] - logistic_exact(t_end, x0)));
    }
    for (std::size_t i = 1; i < errors.size(); ++i) {
        const double observed = std::log2(errors[i - 1] / errors[i]);
        EXPECT_NEAR(observed, order, 0.3) << name(m) << " errors " << errors[i - 1] << " -> " << errors[i];
    }
}

// Adaptive steps on the harmonic oscillator: with a local error held at tol, the steps grow as tol^(-1/(q+1))
// for an error estimate of order q (4 for the embedded pair, 3 for step doubling) and the global error falls
// as tol (Dormand-Prince propagates the fifth-order solution) or tol^(3/4) (Radau IIA(3)). Slopes are fitted
// over four decades of rtol = atol.
TEST_P(BothSolvers, ErrorAndStepCountFollowTheToleranceAtTheMethodsOrder) {
    const Method m = GetParam();
    const OdeRhsFn oscillator = [](double, const VectorXd& x) -> VectorXd { return vec({x[1], -x[0]}); };
    const double t_end = 10.0;
    const VectorXd exact = vec({std::cos(t_end), -std::sin(t_end)});
    double sx = 0, se = 0, sn = 0, sxx = 0, sxe = 0, sxn = 0;
    const double tols[] = {1e-4, 1e-5, 1e-6, 1e-7, 1e-8};
    for (const double tol : tols) {
        const OdeResult r = solve(m, oscillator, tolerances(tol, tol), 0.0, t_end, vec({1.0, 0.0}));
        const double lx = std::log10(tol);
        const double le = std::log10((r.state(r.size() - 1) - exact).cwiseAbs().maxCoeff());
        const double ln = std::log10(static_cast<double>(r.n_accepted));
        sx += lx, se += le, sn += ln, sxx += lx * lx, sxe += lx * le, sxn += lx * ln;
    }
    const double k = 5.0, den = k * sxx - sx * sx;
    const double err_slope = (k * sxe - sx * se) / den, step_slope = (k * sxn - sx * sn) / den;
    EXPECT_NEAR(err_slope, m == Method::dopri5 ? 1.0 : 0.75, 0.1) << name(m);
    EXPECT_NEAR(step_slope, m == Method::dopri5 ? -0.2 : -0.25, 0.04) << name(m);
}

// The budget is fixed, not derived from the first step: a first step as long as the interval used to leave
// ten attempts for a problem that needs more.
TEST_P(BothSolvers, LargeOrTinyFirstStepStillFinishes) {
    for (const double dt_init : {10.0, 1e-12}) {
        const OdeResult r = solve(GetParam(), linear(-1.0), OdeOptions(), 0.0, 10.0, vec({1.0}), dt_init);
        EXPECT_EQ(r.t.back(), 10.0);
        EXPECT_NEAR(r.state(r.size() - 1)[0], std::exp(-10.0), 1e-6) << dt_init;
        if (dt_init == 10.0) EXPECT_GT(r.n_accepted + r.n_rejected, 10);
    }
}

TEST_P(BothSolvers, RunningOutOfTheBudgetIsAnError) {
    const Method m = GetParam();
    EXPECT_EQ(message_of<std::runtime_error>(
                  [&] { solve(m, linear(-1.0), OdeOptions(), 0.0, 10.0, vec({1.0}), 1e-3, 20); }),
              std::string(name(m)) + ": max_steps exceeded");
}

TEST_P(BothSolvers, ArgumentChecksComeBeforeAnyEvaluation) {
    const Method m = GetParam();
    const std::string who = name(m);
    int calls = 0;
    const OdeRhsFn counted = [&calls](double, const VectorXd& x) -> VectorXd {
        ++calls;
        return -x;
    };
    EXPECT_EQ(message_of<std::invalid_argument>([&] { solve(m, counted, OdeOptions(), 1.0, 1.0, vec({1.0})); }),
              who + ": t_end must be > t_start");
    EXPECT_THROW(solve(m, counted, OdeOptions(), 0.0, kNaN, vec({1.0})), std::invalid_argument);
    EXPECT_THROW(solve(m, counted, OdeOptions(), 0.0, 1.0, vec({kNaN})), std::invalid_argument);
    EXPECT_THROW(solve(m, counted, OdeOptions(), 0.0, 1.0, vec({1.0}), std::numeric_limits<double>::infinity()),
                 std::invalid_argument);

    OdeOptions no_max;
    no_max.dt_max = 0.0;  // would pin every step after the first to zero length
    OdeOptions no_tol = tolerances(0.0, 0.0);
    OdeOptions bad_shrink;
    bad_shrink.shrink_min = 0.0;
    OdeOptions min_above_max;
    min_above_max.dt_min = 1.0;
    min_above_max.dt_max = 0.5;
    for (const OdeOptions& o : {no_max, no_tol, bad_shrink, min_above_max})
        EXPECT_THROW(solve(m, counted, o, 0.0, 1.0, vec({1.0})), std::invalid_argument);
    EXPECT_EQ(calls, 0);
    // A first step that is not positive, NaN included, is the automatic one.
    EXPECT_EQ(solve(m, counted, OdeOptions(), 0.0, 1.0, vec({1.0}), kNaN).t,
              solve(m, counted, OdeOptions(), 0.0, 1.0, vec({1.0}), -1.0).t);
}

TEST_P(BothSolvers, WrongLengthFromTheRightHandSideNamesBothSizes) {
    const Method m = GetParam();
    const OdeRhsFn three = [](double, const VectorXd&) -> VectorXd { return VectorXd::Zero(3); };
    EXPECT_EQ(message_of<std::invalid_argument>([&] { solve(m, three, OdeOptions(), 0.0, 1.0, vec({1.0, 2.0})); }),
              std::string(name(m)) + ": the right-hand side returned 3 values for a state of 2");
}

TEST_P(BothSolvers, EmptyStateReturnsAtOnce) {
    int calls = 0;
    const OdeRhsFn f = [&calls](double, const VectorXd& x) -> VectorXd {
        ++calls;
        return x;
    };
    const OdeResult r = solve(GetParam(), f, OdeOptions(), 0.0, 2.0, VectorXd());
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(r.t, (std::vector<double>{0.0, 2.0}));
    EXPECT_TRUE(r.x.empty());
    EXPECT_EQ(r.n_accepted, 1);
    EXPECT_EQ(r.n_f_evals, 0);
}

TEST_P(BothSolvers, RightHandSideErrorsPassThroughUnchanged) {
    struct Marker {
        int calls;
    };
    int calls = 0;
    const OdeRhsFn f = [&calls](double, const VectorXd& x) -> VectorXd {
        if (++calls == 10) throw Marker{calls};
        return -x;
    };
    try {
        solve(GetParam(), f, OdeOptions(), 0.0, 1.0, vec({1.0}));
        FAIL() << "nothing thrown";
    } catch (const Marker& e) {
        EXPECT_EQ(e.calls, 10);
    }
}

// A non-finite value where the state leaves the model's domain (x < 0) rejects the step; the solve goes on
// with shorter steps and never returns NaN.
TEST_P(BothSolvers, NonFiniteRightHandSideShrinksTheStep) {
    const OdeRhsFn guarded = [](double, const VectorXd& x) -> VectorXd { return x[0] < 0.0 ? vec({kNaN}) : -x; };
    const OdeResult r = solve(GetParam(), guarded, OdeOptions(), 0.0, 10.0, vec({1.0}), 5.0);
    EXPECT_GE(r.n_rejected, 1);
    for (const double v : r.x) EXPECT_TRUE(std::isfinite(v));
    EXPECT_NEAR(r.state(r.size() - 1)[0], std::exp(-10.0), 1e-6);
}

TEST_P(BothSolvers, NonFiniteRightHandSideThatNoStepCuresFails) {
    const Method m = GetParam();
    const OdeRhsFn late_nan = [](double t, const VectorXd& x) -> VectorXd { return t > 0.5 ? vec({kNaN}) : -x; };
    const std::string msg =
        message_of<std::runtime_error>([&] { solve(m, late_nan, OdeOptions(), 0.0, 1.0, vec({1.0})); });
    EXPECT_NE(msg.find(std::string(name(m)) + ": "), std::string::npos) << msg;
    EXPECT_NE(msg.find("non-finite"), std::string::npos) << msg;

    const OdeRhsFn nan_at_start = [](double, const VectorXd&) -> VectorXd { return vec({kNaN}); };
    EXPECT_THROW(solve(m, nan_at_start, OdeOptions(), 0.0, 1.0, vec({1.0})), std::runtime_error);
}

// x' = 1e308 leaves the doubles at t = 1.797...: the overflowing state (whose error scale is inf as well) is
// rejected like a non-finite f, and the solve fails near that time instead of returning inf.
TEST_P(BothSolvers, OverflowingStateFailsNearTheOverflow) {
    const Method m = GetParam();
    const OdeRhsFn huge = [](double, const VectorXd&) -> VectorXd { return vec({1e308}); };
    const std::string msg =
        message_of<std::runtime_error>([&] { solve(m, huge, OdeOptions(), 0.0, 10.0, vec({0.0})); });
    EXPECT_EQ(msg.rfind(std::string(name(m)) + ": the state or the right-hand side turns non-finite near t = 1.797", 0),
              0u)
        << msg;
}

// The budget is known before the first step: an interval that needs more steps of dt_max than it allows is
// refused without stepping, while a first step over the whole interval needs none.
TEST_P(BothSolvers, StepCountBeyondTheBudgetIsRefusedBeforeStepping) {
    const Method m = GetParam();
    int calls = 0;
    const OdeRhsFn counted = [&calls](double, const VectorXd& x) -> VectorXd {
        ++calls;
        return 0.0 * x;
    };
    OdeOptions o;
    o.dt_max = 0.1;
    EXPECT_THROW(solve(m, counted, o, 0.0, 10.0, vec({1.0}), 1e-3, 50), std::invalid_argument);
    EXPECT_EQ(calls, 0);
    const OdeResult r = solve(m, counted, o, 0.0, 10.0, vec({1.0}), 10.0, 50);
    EXPECT_EQ(r.t.back(), 10.0);
    EXPECT_NO_THROW(solve(m, counted, o, 0.0, 10.0, vec({1.0}), 1e-3, 120));
}

// rtol = 0 with a negligible atol is below what doubles resolve: it runs at the floor, 100 eps.
TEST_P(BothSolvers, RelativeToleranceBelowTheFloorRunsAtTheFloor) {
    const OdeResult r = solve(GetParam(), linear(-1.0), tolerances(0.0, 1e-300), 0.0, 10.0, vec({1.0}));
    EXPECT_EQ(r.t.back(), 10.0);
    EXPECT_NEAR(r.state(r.size() - 1)[0], std::exp(-10.0), 1e-9 * std::exp(-10.0));
    EXPECT_LT(r.n_accepted, 100000);
}

// Stiff decay, lambda = -1e6: the L-stable method steps far beyond 1/|lambda|; the explicit one is held to
// its stability limit (about 3.3e-6) and needs orders of magnitude more steps.
TEST(OdeStiff, RadauStepsFarBeyondTheTimeConstantWhileDopriCrawls) {
    const OdeOptions o = tolerances(1e-5, 1e-8);
    const OdeResult radau = RadauIIA3(linear(-1e6), {}, o).solve(0.0, 1.0, vec({1.0}), -1.0);
    const OdeResult dopri = DormandPrince5(linear(-1e6), o).solve(0.0, 1.0, vec({1.0}), -1.0);
    double h_max = 0.0;
    for (const double h : radau.h) h_max = std::max(h_max, h);
    EXPECT_GT(h_max, 1e-2);
    EXPECT_LT(radau.n_accepted, 300);
    EXPECT_GT(dopri.n_accepted, 100000);
    EXPECT_GT(dopri.n_f_evals, 100 * radau.n_f_evals);
    EXPECT_LT(std::abs(radau.state(radau.size() - 1)[0]), 1e-8);
    EXPECT_LT(std::abs(dopri.state(dopri.size() - 1)[0]), 1e-8);
}

TEST(OdeRadau, LinearStepConvergesOnTheSecondIterationAndCountsItsEvaluations) {
    const RadauIIA3 radau(linear(-3.0), {}, tolerances(1.0, 1.0));
    const auto [y, status] = radau.step(0.0, vec({1.0}), 0.1);
    EXPECT_EQ(status, 2);
    // Radau IIA(3) on x' = z x is the (1, 2) Pade approximant (1 + z/3) / (1 - 2z/3 + z^2/6).
    const double z = -0.3;
    EXPECT_NEAR(y[0], (1.0 + z / 3.0) / (1.0 - 2.0 * z / 3.0 + z * z / 6.0), 1e-13);

    // Three steps of two iterations each (2 x 2 stage evaluations) plus f at the start of the full step and of
    // the second half step; the first half step shares the full step's start. The Jacobian is not counted.
    int calls = 0;
    const OdeRhsFn counted = [&calls](double, const VectorXd& x) -> VectorXd {
        ++calls;
        return -3.0 * x;
    };
    const OdeResult r = RadauIIA3(counted, {}, tolerances(1.0, 1.0)).solve(0.0, 0.1, vec({1.0}), 0.1);
    EXPECT_EQ(r.n_accepted, 1);
    EXPECT_EQ(r.n_f_evals, 14);
    EXPECT_EQ(calls, 14 + 2 * 2);  // two finite-difference Jacobians of a 1-state system
}

TEST(OdeRadau, GivenJacobianAgreesWithFiniteDifferencesAndIsShapeChecked) {
    const double mu = 5.0;
    const OdeRhsFn vdp = [mu](double, const VectorXd& y) -> VectorXd {
        return vec({y[1], mu * ((1.0 - y[0] * y[0]) * y[1] - y[0])});
    };
    const solver::OdeJacobianFn jac = [mu](double, const VectorXd& y) -> Eigen::MatrixXd {
        Eigen::MatrixXd j(2, 2);
        j << 0.0, 1.0, -2.0 * mu * y[0] * y[1] - mu, mu * (1.0 - y[0] * y[0]);
        return j;
    };
    const OdeOptions o = tolerances(1e-6, 1e-9);
    const RadauIIA3 exact(vdp, jac, o), fd(vdp, {}, o);
    EXPECT_LT((exact.finite_difference_jacobian(0.3, vec({1.5, -0.7})) - jac(0.3, vec({1.5, -0.7}))).norm(), 1e-6);
    const OdeResult a = exact.solve(0.0, 3.0, vec({2.0, 0.0}), -1.0);
    const OdeResult b = fd.solve(0.0, 3.0, vec({2.0, 0.0}), -1.0);
    EXPECT_LT((a.state(a.size() - 1) - b.state(b.size() - 1)).norm(), 1e-6);

    const solver::OdeJacobianFn wrong = [](double, const VectorXd&) -> Eigen::MatrixXd {
        return Eigen::MatrixXd::Zero(2, 3);
    };
    EXPECT_EQ(message_of<std::invalid_argument>(
                  [&] { RadauIIA3(vdp, wrong, o).solve(0.0, 1.0, vec({2.0, 0.0}), -1.0); }),
              "RadauIIA3: the Jacobian is 2x3 for a state of 2");
}

TEST(OdeRadau, SingularityTestIsRelativeToTheLargestPivot) {
    Eigen::MatrixXd lu = Eigen::MatrixXd::Identity(3, 3);
    lu(0, 0) = 1e6;
    lu(2, 2) = 1e-12;
    EXPECT_DOUBLE_EQ(RadauIIA3::pivot_ratio(lu), 1e-18);
    lu(2, 2) = 0.0;
    EXPECT_EQ(RadauIIA3::pivot_ratio(lu), 0.0);
    EXPECT_EQ(RadauIIA3::pivot_ratio(Eigen::MatrixXd()), 0.0);
    EXPECT_EQ(RadauIIA3::pivot_ratio(Eigen::MatrixXd::Zero(2, 2)), 0.0);
}

TEST(OdeRadau, NewtonLimitAndToleranceAreChecked) {
    EXPECT_THROW(RadauIIA3(linear(-1.0), {}, OdeOptions(), 0), std::invalid_argument);
    EXPECT_THROW(RadauIIA3(linear(-1.0), {}, OdeOptions(), 8, 0.0), std::invalid_argument);
    EXPECT_THROW(RadauIIA3(linear(-1.0), {}, OdeOptions(), 8, kNaN), std::invalid_argument);
}

// A Newton iteration that cannot converge at dt_min fails at once instead of spinning to the budget.
TEST(OdeRadau, NewtonFailureAtTheSmallestStepIsAnError) {
    // f jumps with the sign of x: the frozen Jacobian (0 away from the jump) never resolves x' = -sign(x) at 0.
    const OdeRhsFn relay = [](double, const VectorXd& x) -> VectorXd { return vec({x[0] > 0.0 ? -1.0 : 1.0}); };
    OdeOptions o;
    o.dt_min = 1e-6;
    const std::string msg =
        message_of<std::runtime_error>([&] { RadauIIA3(relay, {}, o, 1).solve(0.0, 2.0, vec({1.0}), -1.0); });
    EXPECT_EQ(msg.rfind("RadauIIA3: ", 0), 0u) << msg;
}

// Van der Pol, x'' - mu (1 - x^2) x' + x = 0 with mu = 1000 and (x, x')(0) = (2, 0), nearly two periods of
// relaxation oscillation. Reference x(t): scipy.integrate.odeint (LSODA, analytic Jacobian, rtol = atol = 1e-12);
// scipy's solve_ivp Radau at rtol = atol = 1e-11 agrees to 2e-9.
TEST(OdeRadau, StiffVanDerPolMatchesAnIndependentReference) {
    const double mu = 1000.0;
    const OdeRhsFn vdp = [mu](double, const VectorXd& y) -> VectorXd {
        return vec({y[1], mu * (1.0 - y[0] * y[0]) * y[1] - y[0]});
    };
    struct Ref { double t, x; };
    const Ref refs[] = {{500.0, 1.5967689510},  {1000.0, -1.8636462547}, {1500.0, -1.3547459192},
                        {2000.0, 1.7061677319}, {2500.0, -1.9465395176}, {3000.0, -1.5106069361}};
    const RadauIIA3 radau(vdp, {}, tolerances(1e-7, 1e-9));
    for (const Ref& ref : refs) {
        const OdeResult r = radau.solve(0.0, ref.t, vec({2.0, 0.0}), -1.0);
        EXPECT_EQ(r.t.back(), ref.t);
        EXPECT_NEAR(r.state(r.size() - 1)[0], ref.x, 1e-4) << "t = " << ref.t;
    }
}

INSTANTIATE_TEST_SUITE_P(Ode, BothSolvers, ::testing::Values(Method::dopri5, Method::radau),
                         [](const ::testing::TestParamInfo<Method>& p) { return std::string(name(p.param)); });
