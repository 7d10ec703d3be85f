// Engine building blocks: step controller, dense output, root finders, stiffness test and modal propagation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Eigenvalues>
#include <Eigen/LU>
#include <unsupported/Eigen/MatrixFunctions>

#include "engine/modal.hpp"
#include "engine/step_control.hpp"
#include "test_util.hpp"

using test_util::message_of;

namespace {

Eigen::VectorXd vec(std::initializer_list<double> v) {
    Eigen::VectorXd out(static_cast<Eigen::Index>(v.size()));
    Eigen::Index i = 0;
    for (double d : v) out[i++] = d;
    return out;
}

// Error vector whose norm under (rtol 0, atol 1) is exactly `norm`.
dsed::PIController::Proposal propose_norm(dsed::PIController& c, double norm, double h) {
    c.rtol = 0.0;
    c.atol = 1.0;
    const Eigen::VectorXd x = Eigen::VectorXd::Zero(1);
    return c.propose(vec({norm}), x, x, h);
}

TEST(PIController, AcceptanceBoundaryAndNaN) {
    dsed::PIController c;
    EXPECT_TRUE(propose_norm(c, 1.0, 1e-6).accepted);
    EXPECT_FALSE(propose_norm(c, std::nan(""), 1e-6).accepted);
    EXPECT_FALSE(propose_norm(c, 1.0 + 1e-12, 1e-6).accepted);
}

TEST(PIController, ZeroErrorGrowsByTheCapAndStoresTheFloor) {
    dsed::PIController c;
    const auto p = propose_norm(c, 0.0, 2.0);
    EXPECT_TRUE(p.accepted);
    EXPECT_DOUBLE_EQ(p.h_new, 0.9 * 5.0 * 2.0);
    EXPECT_DOUBLE_EQ(c.prev_err, 0.1);
    EXPECT_EQ(c.n_consecutive_rejections, 0);
}

TEST(PIController, AcceptedGainsAreScaledByTheOrder) {
    // err 0.5 after a previous error of 1: fac = 0.5^-0.14 (an unscaled exponent would give 2^1.0).
    dsed::PIController c;
    const auto p = propose_norm(c, 0.5, 1.0);
    EXPECT_NEAR(p.h_new, 0.9 * std::pow(0.5, -0.7 / 5.0), 1e-15);
    EXPECT_DOUBLE_EQ(c.prev_err, 0.5);
    // The previous error enters with kP.
    const auto q = propose_norm(c, 0.5, 1.0);
    EXPECT_NEAR(q.h_new, 0.9 * std::pow(0.5, -0.7 / 5.0) * std::pow(0.5, 0.4 / 5.0), 1e-15);
}

TEST(PIController, RejectionsShrinkAndTheSixthThrows) {
    dsed::PIController c;
    EXPECT_DOUBLE_EQ(propose_norm(c, 1e30, 1.0).h_new, 0.1);
    const double en = 1.05;
    EXPECT_NEAR(propose_norm(c, en, 1.0).h_new, std::min(1.0, 0.9 * std::pow(en, -0.7)), 1e-15);
    EXPECT_DOUBLE_EQ(c.prev_err, 1.0);  // rejections leave the memory
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(propose_norm(c, 2.0, 1.0).accepted);
    const std::string msg = message_of<std::runtime_error>([&] { propose_norm(c, 2.0, 0.5); });
    EXPECT_EQ(msg, "PIController: 6 consecutive rejections (last err=2.000e+00, h=5.000e-01)");
    c.reset_memory();
    EXPECT_EQ(c.n_consecutive_rejections, 0);
}

TEST(Hermite, ReproducesCubicsAndItsEnds) {
    // x(t) = (t^3 - 2t^2 + 3t - 1, 2t^3 + t) over [0.5, 2]
    auto xf = [](double t) { return vec({t * t * t - 2 * t * t + 3 * t - 1, 2 * t * t * t + t}); };
    auto df = [](double t) { return vec({3 * t * t - 4 * t + 3, 6 * t * t + 1}); };
    const double t0 = 0.5, t1 = 2.0, h = t1 - t0;
    for (double th : {0.1, 0.33, 0.5, 0.77, 0.95}) {
        const Eigen::VectorXd x = dsed::hermite_interpolate_state(xf(t0), xf(t1), df(t0), df(t1), h, th);
        EXPECT_LT((x - xf(t0 + th * h)).cwiseAbs().maxCoeff(), 1e-13) << th;
    }
    const Eigen::VectorXd x0 = vec({0.1 + 1e-17, 3.3}), x1 = vec({-0.7, 1.0 / 3.0});
    const Eigen::VectorXd f0 = vec({1.5, -2}), f1 = vec({0.25, 4});
    EXPECT_TRUE(dsed::hermite_interpolate_state(x0, x1, f0, f1, 0.3, 0.0) == x0);
    EXPECT_TRUE(dsed::hermite_interpolate_state(x0, x1, f0, f1, 0.3, 1.0) == x1);
    // End derivatives by central differences of the interpolant in time.
    const double e = 1e-6, hh = 0.3;
    auto at = [&](double th) { return dsed::hermite_interpolate_state(x0, x1, f0, f1, hh, th); };
    EXPECT_LT(((at(e) - at(1e-300)) / (e * hh) - f0).cwiseAbs().maxCoeff(), 1e-4);
    EXPECT_LT(((at(1 - 1e-16) - at(1 - e)) / (e * hh) - f1).cwiseAbs().maxCoeff(), 1e-4);
}

TEST(RootFinders, IllinoisConvergesSuperlinearly) {
    int calls = 0;
    auto g = [&](double x) {
        ++calls;
        return std::exp(x) - 3.0;
    };
    const double r = dsed::illinois(g, 0.0, 2.0, std::nullopt, std::nullopt, 1e-14);
    EXPECT_NEAR(r, std::log(3.0), 1e-12);
    EXPECT_LE(calls, 12);  // bisection needs about 47 for the same accuracy
    calls = 0;
    const double rb = dsed::bisect_fallback(g, 0.0, 2.0, 1e-14);
    EXPECT_NEAR(rb, std::log(3.0), 1e-12);
    EXPECT_GT(calls, 30);
}

TEST(RootFinders, EndpointsAndBracketErrors) {
    int calls = 0;
    auto g = [&](double x) {
        ++calls;
        return x - 1.0;
    };
    EXPECT_EQ(dsed::illinois(g, 0.0, 1.0, 0.0, 0.0, 1e-10), 0.0);  // fa = 0 wins before fb is looked at
    EXPECT_EQ(dsed::illinois(g, 0.0, 1.0, -1.0, 0.0, 1e-10), 1.0);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(message_of<std::invalid_argument>([&] { dsed::illinois(g, 2.0, 3.0, std::nullopt, std::nullopt, 1e-10); }),
              "illinois: root not bracketed (same sign at endpoints)");
    EXPECT_EQ(message_of<std::invalid_argument>([&] { dsed::bisect_fallback(g, 2.0, 3.0, 1e-10); }),
              "bisect_fallback: root not bracketed");
    // A step function never gets |g| small: Illinois gives up, bisection narrows the interval instead.
    auto step = [](double x) { return x < 0.3 ? -1.0 : 1.0; };
    EXPECT_EQ(message_of<std::runtime_error>([&] { dsed::illinois(step, 0.0, 1.0, std::nullopt, std::nullopt, 1e-10); }),
              "illinois: did not converge after max_iter iterations");
    EXPECT_NEAR(dsed::find_event_root(step, 0.0, 1.0, -1.0, 1.0), 0.3, 1e-9);
}

TEST(SpectralRadius, EigenPathAndPowerIteration) {
    EXPECT_EQ(dsed::estimate_spectral_radius(Eigen::MatrixXd(0, 0)), 0.0);
    for (int n : {64, 65, 120}) {
        Eigen::MatrixXd A = Eigen::MatrixXd::Zero(n, n);
        for (int i = 0; i < n; ++i) A(i, i) = -1.0 - i;
        const double r = dsed::estimate_spectral_radius(A);
        if (n <= 64) EXPECT_NEAR(r, n, 1e-9);
        else EXPECT_NEAR(r, n, 0.05 * n) << n;  // the iteration stops at 2 % change per step
    }
    EXPECT_EQ(dsed::estimate_spectral_radius(Eigen::MatrixXd::Zero(65, 65)), 0.0);
    // A rotation: complex pair of modulus 5.
    Eigen::MatrixXd R(2, 2);
    R << 3, -4, 4, 3;
    EXPECT_NEAR(dsed::estimate_spectral_radius(R), 5.0, 1e-12);
}

TEST(Stiffness, ThresholdIsStrictAndCachedPerMode) {
    dsed::StiffnessDetector d(10.0);
    Eigen::MatrixXd fast(1, 1), slow(1, 1), four(1, 1);
    fast << -1e6;
    slow << -1.0;
    four << -4.0;
    EXPECT_TRUE(d.is_stiff(0, fast, 1e-4));
    EXPECT_FALSE(d.is_stiff(1, slow, 1e-4));
    EXPECT_FALSE(d.is_stiff(2, four, 2.5));  // 4 · 2.5 == 10 exactly: not stiff
    EXPECT_TRUE(d.is_stiff(3, four, 2.5000001));
    // Keyed by mode id alone: the cached radius answers even for another matrix.
    EXPECT_TRUE(d.is_stiff(0, slow, 1e-4));
    EXPECT_EQ(d.num_cached(), 4u);
}

// ---- Modal propagation ---------------------------------------------------------------------------------------

// φ1 by its series to many terms (converges fast for |μ| < 1e-2).
std::complex<double> phi1_series(std::complex<double> mu) {
    std::complex<double> term = 1.0, sum = 1.0;
    for (int k = 2; k < 12; ++k) {
        term *= mu / static_cast<double>(k);
        sum += term;
    }
    return sum;
}

TEST(Modal, Phi1MatchesTheSeriesAcrossTheSwitchOver) {
    for (double mag : {1e-9, 3e-7, 9.99e-7, 1.0e-6, 1.01e-6, 3e-6, 1e-5, 1e-4, 1e-3}) {
        for (double ang : {0.0, 0.7, M_PI / 2, 2.5, M_PI}) {
            const std::complex<double> mu = std::polar(mag, ang);
            const std::complex<double> a = dsed::phi1(mu), b = phi1_series(mu);
            EXPECT_LT(std::abs(a - b), 4e-16) << mag << " " << ang;
        }
    }
    EXPECT_NEAR(std::abs(dsed::phi1({-50.0, 0.0}) - 1.0 / 50.0), 0.0, 1e-16);
}

// Series RLC: states (v_C, i_L), source V. dv/dt = i/C, di/dt = (V - R i - v)/L.
struct SeriesRlc {
    double R = 2.0, L = 1e-3, C = 1e-6, V = 10.0;
    Eigen::MatrixXd A() const {
        Eigen::MatrixXd a(2, 2);
        a << 0, 1 / C, -1 / L, -R / L;
        return a;
    }
    Eigen::VectorXd b() const { return vec({0.0, V / L}); }
    // Underdamped closed form from (v0, i0).
    Eigen::VectorXd exact(double v0, double i0, double t) const {
        const double alpha = R / (2 * L), wd = std::sqrt(1 / (L * C) - alpha * alpha);
        const double a = v0 - V, bb = (i0 / C + alpha * a) / wd;
        const double e = std::exp(-alpha * t), c = std::cos(wd * t), s = std::sin(wd * t);
        const double v = V + e * (a * c + bb * s);
        const double i = C * e * ((-alpha * a + wd * bb) * c + (-alpha * bb - wd * a) * s);
        return vec({v, i});
    }
};

TEST(Modal, SeriesRlcMatchesTheAnalyticSolutionForAnyStep) {
    SeriesRlc rlc;
    const dsed::ModalBasis basis = dsed::build_modal_basis(rlc.A());
    ASSERT_TRUE(basis.valid);
    const double v0 = 1.5, i0 = -0.02;
    for (double dt : {1e-12, 1e-9, 1e-6, 3.3e-5, 1e-4, 1e-3, 0.05}) {
        const Eigen::VectorXd y = dsed::propagate_modal(basis, vec({v0, i0}), rlc.b(), dt);
        const Eigen::VectorXd ref = rlc.exact(v0, i0, dt);
        EXPECT_NEAR(y[0], ref[0], 1e-12 * std::abs(ref[0])) << dt;
        EXPECT_NEAR(y[1], ref[1], 1e-12 * std::max(std::abs(ref[1]), std::abs(i0))) << dt;
    }
}

// Constant states (empty row and column: a current a tie holds, a second one beside it) around the RLC: the basis
// stays valid however many share the eigenvalue 0, and the RLC part is propagated exactly while they stay put.
TEST(Modal, ConstantStatesBesideAModeAreEigenvectorsOfTheirOwn) {
    SeriesRlc rlc;
    for (const std::vector<int>& constant : {std::vector<int>{0}, std::vector<int>{0, 3}, std::vector<int>{1, 2, 4}}) {
        const Eigen::Index n = 2 + static_cast<Eigen::Index>(constant.size());
        std::vector<Eigen::Index> live;
        for (Eigen::Index k = 0; k < n; ++k)
            if (std::find(constant.begin(), constant.end(), k) == constant.end()) live.push_back(k);
        Eigen::MatrixXd M = Eigen::MatrixXd::Zero(n, n);
        Eigen::VectorXd u = Eigen::VectorXd::Zero(n), x0 = Eigen::VectorXd::Zero(n);
        for (int i = 0; i < 2; ++i) {
            for (int j = 0; j < 2; ++j) M(live[i], live[j]) = rlc.A()(i, j);
            u[live[i]] = rlc.b()[i];
        }
        for (const int k : constant) x0[k] = 0.25 + k;
        x0[live[0]] = 1.5;
        x0[live[1]] = -0.02;
        const dsed::ModalBasis basis = dsed::build_modal_basis(M);
        ASSERT_TRUE(basis.valid) << constant.size();
        for (double dt : {1e-9, 3.3e-5, 1e-3}) {
            const Eigen::VectorXd y = dsed::propagate_modal(basis, x0, u, dt);
            const Eigen::VectorXd ref = rlc.exact(1.5, -0.02, dt);
            EXPECT_NEAR(y[live[0]], ref[0], 1e-12 * std::abs(ref[0])) << dt;
            EXPECT_NEAR(y[live[1]], ref[1], 1e-12 * std::max(std::abs(ref[1]), 0.02)) << dt;
            for (const int k : constant) EXPECT_EQ(y[k], x0[k]) << dt;
        }
    }
}

// A constant state that feeds a slow one: M = [-a f; 0 0]. Its eigenvector (f/a, 1) lies within a/f of the slow
// one's, so a decomposition of M is conditioned (f/a)² = 1e10. Kept out as an input, the basis is the identity and
// the step is exact, also when the constant state has an input of its own (a ramp into the slow state).
TEST(Modal, AConstantStateFeedingASlowOneIsAnInputOfIt) {
    const double a = 1.0, f = 1e5;
    Eigen::MatrixXd M(2, 2);
    M << -a, f, 0.0, 0.0;
    const dsed::ModalBasis basis = dsed::build_modal_basis(M);
    ASSERT_TRUE(basis.valid);
    const Eigen::VectorXd x0 = vec({2.0, 3e-5});
    for (const double u2 : {0.0, 7e-6})
        for (const double dt : {1e-9, 1e-6, 0.3, 2.0, 40.0}) {
            const Eigen::VectorXd u = vec({0.5, u2});
            const Eigen::VectorXd y = dsed::propagate_modal(basis, x0, u, dt);
            const double e = std::exp(-a * dt), g = -std::expm1(-a * dt) / a;  // g = (1 − e^(−a·dt))/a
            const double x1 = e * x0[0] + (u[0] + f * x0[1]) * g + f * u2 * (dt - g) / a;
            EXPECT_NEAR(y[0], x1, 1e-13 * std::max(std::abs(x1), std::abs(x0[0]))) << u2 << " " << dt;
            EXPECT_EQ(y[1], x0[1] + u2 * dt) << dt;
        }
}

// The slow split of a mode with a constant state that feeds both a slow and a fast mode equals the spectral one of
// the whole matrix (whose decomposition is well conditioned here, so it can serve as the reference).
TEST(Modal, SlowSplitCarriesTheFeedOfAConstantState) {
    Eigen::MatrixXd M = Eigen::MatrixXd::Zero(3, 3);
    M(0, 0) = -2.0;
    M(0, 1) = 0.5;
    M(1, 0) = 0.3;
    M(1, 1) = -4e7;  // fast
    M(0, 2) = 1.5;
    M(1, 2) = -2e7;  // the constant state 2 feeds both
    const double rate = 1e4;
    const dsed::ModalBasis basis = dsed::build_modal_basis(M);
    ASSERT_TRUE(basis.valid);
    ASSERT_NE(basis.coupling.size(), 0);
    const dsed::SlowSplit s = dsed::build_slow_split(basis, rate);
    ASSERT_TRUE(s.active);
    Eigen::EigenSolver<Eigen::MatrixXd> es(M);
    const Eigen::MatrixXcd V = es.eigenvectors(), W = V.inverse();
    Eigen::MatrixXcd Vs = V;
    for (Eigen::Index j = 0; j < 3; ++j)
        if (es.eigenvalues()[j].real() < -rate) Vs.col(j).setZero();
    const Eigen::MatrixXd P_ref = (Vs * W).real();
    EXPECT_LT((s.P_slow - P_ref).norm(), 1e-12 * P_ref.norm());
    EXPECT_LT((s.A_slow - M * P_ref).norm(), 1e-9 * M.norm());
    // On the slow manifold: x = y + F·b with dx/dt = P_fast·(M·x + b) = 0 along the fast mode (b without an input
    // at the constant state).
    const Eigen::VectorXd b = vec({1.0, 3e3, 0.0}), x = vec({0.7, -0.2, 0.4});
    const Eigen::VectorXd xs = s.P_slow * x + s.F * b;
    const Eigen::VectorXd fast = ((V - Vs) * W).real() * (M * xs + b);
    EXPECT_LT(fast.norm(), 1e-9 * (M * xs).cwiseAbs().maxCoeff());
    EXPECT_EQ(xs[2], x[2]);
}

TEST(Modal, SineForcedRlcThroughTheAugmentedSystem) {
    // Source a·sin(ωt + φ): two oscillator states (sin ωt, cos ωt) with M = [A S C; 0 0 ω; 0 -ω 0].
    SeriesRlc rlc;
    const double a = 5.0, w = 2 * M_PI * 3e3, ph = 0.4;
    Eigen::MatrixXd M = Eigen::MatrixXd::Zero(4, 4);
    M.topLeftCorner(2, 2) = rlc.A();
    M(1, 2) = a * std::cos(ph) / rlc.L;
    M(1, 3) = a * std::sin(ph) / rlc.L;
    M(2, 3) = w;
    M(3, 2) = -w;
    const dsed::ModalBasis basis = dsed::build_modal_basis(M);
    ASSERT_TRUE(basis.valid);
    const Eigen::VectorXd u = vec({0.0, rlc.V / rlc.L, 0.0, 0.0});
    const double t0 = 1.234e-4;
    const Eigen::VectorXd z0 = vec({0.3, 0.01, std::sin(w * t0), std::cos(w * t0)});
    // Reference: the exponential of the matrix bordered with the constant input.
    for (double dt : {1e-7, 1e-5, 2e-4, 1e-3}) {
        Eigen::MatrixXd B = Eigen::MatrixXd::Zero(5, 5);
        B.topLeftCorner(4, 4) = M * dt;
        B.block(0, 4, 4, 1) = u * dt;
        Eigen::VectorXd ze(5);
        ze << z0, 1.0;
        const Eigen::VectorXd ref = (B.exp() * ze).head(4);
        const Eigen::VectorXd y = dsed::propagate_modal(basis, z0, u, dt);
        EXPECT_LT((y - ref).cwiseAbs().maxCoeff(), 1e-10 * ref.head(2).cwiseAbs().maxCoeff()) << dt;
        EXPECT_NEAR(y[2], std::sin(w * (t0 + dt)), 1e-12);
    }
    EXPECT_LT(dsed::modal_step_limit(basis), 0.25 * 2 * M_PI / w * (1 + 1e-12));
}

TEST(Modal, ZeroEigenvalueAndDefectiveMatrices) {
    // A capacitor charged by a constant current: λ = 0, x(dt) = x + dt·u.
    Eigen::MatrixXd Z = Eigen::MatrixXd::Zero(1, 1);
    const dsed::ModalBasis zb = dsed::build_modal_basis(Z);
    ASSERT_TRUE(zb.valid);
    EXPECT_DOUBLE_EQ(dsed::propagate_modal(zb, vec({2.0}), vec({3.0}), 0.5)[0], 3.5);
    // A Jordan block has one eigenvector: refused.
    Eigen::MatrixXd J(2, 2);
    J << -1, 1, 0, -1;
    EXPECT_FALSE(dsed::build_modal_basis(J).valid);
    EXPECT_FALSE(dsed::build_modal_basis(Eigen::MatrixXd(0, 0)).valid);
    EXPECT_TRUE(std::isinf(dsed::modal_step_limit(zb)));
}

}  // namespace

// A mode with one idle eigenvalue far below -rate next to a slow oscillation: the split keeps the slow pair, drops
// the fast one to zero, and holds the fast part at -A⁻¹·P_fast·b, the quasi-steady value of dx/dt = A·x + b.
TEST(Modal, SlowSplitKeepsTheSlowModesAndHoldsTheFastOnesQuasiSteady) {
    Eigen::MatrixXd S(3, 3);
    S << 1, 0.3, -0.2, 0.1, 1, 0.4, 0.5, -0.3, 1;  // a generic basis
    Eigen::MatrixXd D = Eigen::MatrixXd::Zero(3, 3);
    D(0, 0) = -1e3;
    D(0, 1) = 5e3;
    D(1, 0) = -5e3;
    D(1, 1) = -1e3;   // slow pair -1e3 ± 5e3 i
    D(2, 2) = -5e13;  // the idle mode of an off diode
    const Eigen::MatrixXd A = S * D * S.inverse();
    const double rate = 1e7;
    const dsed::SlowSplit s = dsed::build_slow_split(dsed::build_modal_basis(A), rate);
    ASSERT_TRUE(s.active);
    EXPECT_LT((s.P_slow * s.P_slow - s.P_slow).norm(), 1e-12);
    EXPECT_LT((s.P_slow * S.col(2)).norm(), 1e-12 * S.col(2).norm());             // fast direction removed
    EXPECT_LT((s.P_slow * S.leftCols(2) - S.leftCols(2)).norm(), 1e-12);         // slow ones kept
    // Against the construction: A's entries carry the fast eigenvalue's size, so its slow eigenpairs are known to
    // eps·|A| ~ 1e-2 absolute only (2e-6 of the slow pair's size), whatever the decomposition.
    const Eigen::MatrixXd AS_ref = S.leftCols(2) * D.topLeftCorner(2, 2);
    EXPECT_LT((s.A_slow * S.leftCols(2) - AS_ref).norm(), 1e-5 * AS_ref.norm());  // slow dynamics kept
    EXPECT_LT((s.A_slow * S.col(2)).norm(), 1e-5 * AS_ref.norm());               // fast eigenvalue -> 0
    const Eigen::MatrixXd F_ref = S.col(2) * (1.0 / 5e13) * S.inverse().row(2);  // -V_f·Λ_f⁻¹·V_f⁻¹
    EXPECT_LT((s.F - F_ref).norm(), 1e-9 * F_ref.norm());
    // Below and above the fast mode's rate nothing is split: no fast mode, or no slow one.
    EXPECT_FALSE(dsed::build_slow_split(dsed::build_modal_basis(A), 1e14).active);
    EXPECT_FALSE(dsed::build_slow_split(dsed::build_modal_basis(A), 1.0).active);
    EXPECT_FALSE(dsed::build_slow_split(dsed::ModalBasis{}, rate).active);  // a defective basis declines
}
