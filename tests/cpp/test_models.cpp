// Device laws: dual-number derivatives against central differences, limits, closed forms and parameter checks.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "circuit/models.hpp"

using namespace models;

namespace {

// Central difference with a step scaled to the argument, Richardson-extrapolated (O(h^4)), plus an estimate of
// its round-off noise.
struct Fd {
    // Richardson-extrapolated slope estimate; with step h, the ±h and ±h/2 quotients share an h²
    // error term that the 4:1 combination cancels.
    double d;
    // Rough round-off bound on d: 4e-16 times the largest sampled |f|, over h, times 4 for the
    // weight of d2 in the combination. With |f| near 1 and h = 1e-5 this is about 1.6e-10.
    double noise;
};
Fd central_diff(const std::function<double(double)>& f, double x, double rel = 1e-5) {
    // The step grows with |x| so that x ± h still changes x in relative terms: x = 0.3 gives h =
    // 1e-5, x = 800 gives h = 8e-3.
    const double h = rel * std::max(1.0, std::fabs(x));
    const double f1p = f(x + h), f1m = f(x - h), f2p = f(x + 0.5 * h), f2m = f(x - 0.5 * h);
    // d1 spans 2h and d2 spans h. Their error terms c·h² and c·h²/4 cancel in (4·d2 − d1)/3.
    const double d1 = (f1p - f1m) / (2.0 * h), d2 = (f2p - f2m) / h;
    const double mag = std::max({std::fabs(f1p), std::fabs(f1m), std::fabs(f2p), std::fabs(f2m)});
    return {(4.0 * d2 - d1) / 3.0, 4e-16 * mag / h * 4.0};
}

// Derivative agreement: relative 2e-5, widened by the difference quotient's round-off and an absolute floor.
void expect_deriv(double exact, const Fd& fd, double abs_floor, const std::string& what) {
    // The absolute floor keeps the relative test from becoming impossibly tight where both slopes
    // are near zero, such as deep cut-off or reverse bias.
    const double scale = std::max({std::fabs(exact), std::fabs(fd.d), abs_floor});
    // The 10× noise allowance matters at large |f| with a small step, where the difference
    // quotient itself loses digits.
    EXPECT_LE(std::fabs(exact - fd.d), 2e-5 * scale + 10.0 * fd.noise)
        << what << ": exact " << exact << " vs fd " << fd.d << " (noise " << fd.noise << ")";
}

std::vector<double> grid(double lo, double hi, int n) {
    std::vector<double> g;
    // Returns n + 1 evenly spaced points with both ends included. For example, grid(-30, 30, 24)
    // gives 25 points 2.5 apart. n must be positive.
    for (int k = 0; k <= n; ++k) g.push_back(lo + (hi - lo) * k / n);
    return g;
}

// BV = 0 disables breakdown, as the validate message below requires. i_max = 1e6 sets the current
// at which the exponential is limited, which fixes v_crit.
pwl::ShockleyDiodeParams shockley(double BV = 0.0, double G_min = 1e-12) {
    pwl::ShockleyDiodeParams p;
    p.I_S = 1e-12;
    p.n = 1.0;
    p.V_T = 0.025852;
    p.G_min = G_min;
    p.i_max = 1e6;
    p.BV = BV;
    return p;
}

}  // namespace

// ---------------------------------------------------------------- scalar laws

TEST(JunctionLaws, ThermalVoltageAndTemperatureScaling) {
    // The expected values differ only by the temperature argument, so this checks both the
    // constant and its linear dependence on T.
    EXPECT_NEAR(thermal_voltage(300.0), 0.025851999786, 1e-13);
    EXPECT_NEAR(thermal_voltage(300.15), 0.025864925785893, 1e-14);

    // At 300.15 K the scaling must return its input bit for bit, so the reference point is tested
    // with EXPECT_EQ and not a tolerance.
    EXPECT_EQ(shockley_saturation_current_at(1e-14, 300.15), 1e-14);  // reference temperature: exact
    EXPECT_NEAR(shockley_saturation_current_at(1.0, 310.15) / 4.40181, 1.0, 2e-6);
    EXPECT_GT(shockley_saturation_current_at(1e-14, 350.0), shockley_saturation_current_at(1e-14, 340.0));
}

TEST(JunctionLaws, ShockleyInverse) {
    // Inverting I = I_S·(exp(v/V_T) − 1) with I_S 1e-12 and V_T 0.025852 gives v = V_T·ln(1 +
    // I/I_S). For 1e-3 A that is 0.025852·ln(1e9 + 1) ≈ 0.5357 V.
    EXPECT_NEAR(shockley_voltage_for_current(1e-3), 0.5357379, 5e-8);
    EXPECT_EQ(shockley_voltage_for_current(0.0), 0.0);
    // I = I_S makes the logarithm's argument exactly 2.
    EXPECT_NEAR(shockley_voltage_for_current(1e-12), 0.025852 * std::log(2.0), 1e-15);
    // Round trip through the forward law below the limit.
    const auto p = shockley(0.0, 0.0);
    for (double i : {1e-9, 1e-3, 1.0, 100.0})
        EXPECT_NEAR(ShockleyDiode::current(shockley_voltage_for_current(i), p) / i, 1.0, 1e-9) << i;
}

// ---------------------------------------------------------------- logistic blend

TEST(DualSigmoid, ExtremeArgumentsSaturateWithoutOverflow) {
    // Multiplying by 1.0 sends the dual through the arithmetic operator before the sigmoid. At
    // ±800 the value must clamp to exactly 1 or 0 with all partials exactly zero, with no inf or
    // NaN from exp.
    const Dual3 hi = dual_sigmoid(Dual3::variable(800.0, 0) * 1.0);
    const Dual3 lo = dual_sigmoid(Dual3::variable(-800.0, 1));
    EXPECT_EQ(hi.v, 1.0);
    EXPECT_EQ(lo.v, 0.0);
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(hi.d[k], 0.0);
        EXPECT_EQ(lo.d[k], 0.0);
    }
    // Mid-range: value and slope against the closed form and finite differences.
    for (double x : grid(-30.0, 30.0, 24)) {
        // Slot 1 is seeded and scaled by 2, so d[1] must equal 2·σ'(2x). Slot 0 was never seeded
        // and must stay exactly zero.
        const Dual2 s = dual_sigmoid(Dual2::variable(x, 1) * 2.0);  // d/dseed of sigma(2x)
        EXPECT_NEAR(s.v, 1.0 / (1.0 + std::exp(-2.0 * x)), 1e-15);
        EXPECT_EQ(s.d[0], 0.0);
        expect_deriv(s.d[1], central_diff([](double y) { return sigmoid(2.0 * y); }, x), 1e-12, "sigmoid");
    }
    EXPECT_EQ(sigmoid(0.0), 0.5);
    EXPECT_TRUE(std::isfinite(softplus(800.0)) && std::isfinite(softplus(-800.0)));
    // softplus(800) = 800 + log1p(e^−800), and the correction term is far below one ulp of 800, so
    // exact equality is required.
    EXPECT_EQ(softplus(800.0), 800.0);
}

// ---------------------------------------------------------------- smooth-blend diode

TEST(IdealDiode, MonotonePassiveAndAsymptotic) {
    const IdealDiode::Params p;  // V_F0 0.7, R_d 0.01, G_off 1e-9, kappa 20
    EXPECT_EQ(IdealDiode::current(0.0, p), 0.0);

    // Starting below every finite value lets the first grid point pass the strict-increase check.
    double prev = -std::numeric_limits<double>::infinity();
    // 5501 points 0.01 V apart. Every step must raise the current strictly, and the current's sign
    // must match the bias sign.
    for (double v : grid(-50.0, 5.0, 5500)) {
        const double i = IdealDiode::current(v, p);
        EXPECT_GT(i, prev) << "not monotone at v=" << v;
        if (v > 0) EXPECT_GT(i, 0.0) << "negative forward current at v=" << v;
        if (v < 0) EXPECT_LT(i, 0.0) << "reverse-biased diode sources current at v=" << v;
        prev = i;
    }
    // Where the plain linear blend of off and on branches carried about -1.4 A.
    EXPECT_GT(IdealDiode::current(0.64, p), 0.0);

    // Far above the knee: slope 1/R_d through V_F0.
    for (double v : {1.5, 3.0, 10.0})
        EXPECT_NEAR(IdealDiode::current(v, p), (v - 0.7) / 0.01 + 1e-9 * v, 1e-5) << v;
    // Far below: G_off*v plus a bounded reverse leakage of exp(-kappa*V_F0)/(kappa*R_d) size.
    const double leak = IdealDiode::reverse_leakage(p);
    // kappa·V_F0 = 20·0.7 = 14 and kappa·R_d = 20·0.01 = 0.2, so the leakage is log1p(e^−14)/0.2,
    // about 4.2e-6 A.
    EXPECT_NEAR(leak, std::log1p(std::exp(-14.0)) / 0.2, 1e-18);
    for (double v : {-2.0, -100.0, -1e4})
        EXPECT_NEAR(IdealDiode::current(v, p), 1e-9 * v - leak, 1e-12 * std::max(1.0, std::fabs(v))) << v;
}

TEST(IdealDiode, DualPartialsMatchFiniteDifferences) {
    IdealDiode::Params p;
    for (const double kappa : {20.0, 200.0}) {
        p.kappa = kappa;
        for (double v : grid(-2.0, 2.0, 80)) {
            const double vc = 0.3;
            // The current depends only on anode minus cathode: slot 0 seeds the anode at v + 0.3
            // and slot 1 the cathode at 0.3. The two partials must therefore be exact negatives.
            const Dual2 i = IdealDiode::current(Dual2::variable(v + vc, 0), Dual2::variable(vc, 1), p);
            EXPECT_NEAR(i.v, IdealDiode::current(v, p), 1e-12 * std::max(1.0, std::fabs(i.v)));
            // Finite differences are taken in v alone, since the 0.3 V offset drops out of the
            // difference.
            const Fd fd = central_diff([&](double x) { return IdealDiode::current(x, p); }, v);
            expect_deriv(i.d[0], fd, 1e-9, "d i/d v_a");
            EXPECT_DOUBLE_EQ(i.d[1], -i.d[0]);
        }
        // Saturated arguments stay finite.
        const Dual2 hi = IdealDiode::current(Dual2::variable(800.0, 0), Dual2::variable(0.0, 1), p);
        const Dual2 lo = IdealDiode::current(Dual2::variable(-800.0, 0), Dual2::variable(0.0, 1), p);
        EXPECT_TRUE(std::isfinite(hi.v) && std::isfinite(hi.d[0]) && std::isfinite(lo.v) && std::isfinite(lo.d[0]));
        // At +800 V the blend is fully on, so the slope is 1/R_d + G_off = 100 + 1e-9. At −800 V
        // only G_off remains.
        EXPECT_NEAR(hi.d[0], 1.0 / p.R_d + p.G_off, 1e-9);
        EXPECT_NEAR(lo.d[0], p.G_off, 1e-15);
    }
}

// ---------------------------------------------------------------- Shockley law

TEST(ShockleyLaw, LimitedExponentialIsC1AtTheLimit) {
    const auto p = shockley();
    // v_crit = V_T·ln(i_max/I_S + 1) = 0.025852·ln(1e18 + 1) ≈ 1.0715 V, the voltage at which the
    // exponential reaches i_max.
    const double vc = ShockleyDiode::v_crit(p);
    EXPECT_NEAR(vc, 0.025852 * std::log(1e18 + 1.0), 1e-12);
    EXPECT_NEAR(ShockleyDiode::current(vc, p) / 1e6, 1.0, 1e-9);  // equals i_max there

    const double eps = 1e-9;
    // Samples 1e-9 V on each side of the limit. Matching value and slope to 1e-6 shows the switch
    // to the linear branch has no jump in either.
    const Dual1 below = ShockleyDiode::current_dual1(Dual1::variable(vc - eps, 0), p);
    const Dual1 above = ShockleyDiode::current_dual1(Dual1::variable(vc + eps, 0), p);
    EXPECT_NEAR(below.v, above.v, 1e-6 * below.v);
    EXPECT_NEAR(below.d[0] / above.d[0], 1.0, 1e-6);
    // Beyond the limit the law is a straight line with the slope at v_crit.
    const double slope = 1e-12 * std::exp(vc / 0.025852) / 0.025852;
    EXPECT_NEAR(ShockleyDiode::current(vc + 1.0, p), ShockleyDiode::current(vc, p) + slope, 1e-6 * slope);
}

TEST(ShockleyLaw, DualPartialsMatchFiniteDifferencesIncludingTheLimitedRegion) {
    const auto p = shockley();
    // Forty points 0.1 V apart below the limit, then 21 points from 1 to 3 V that cross v_crit,
    // plus ±800 V to probe overflow.
    std::vector<double> vs = grid(-3.0, 0.9, 39);
    for (double v : grid(1.0, 3.0, 20)) vs.push_back(v);  // v_crit ~ 1.0715 lies inside
    vs.push_back(800.0);
    vs.push_back(-800.0);
    for (double v : vs) {
        const Dual1 d1 = ShockleyDiode::current_dual1(Dual1::variable(v, 0), p);
        // The Dual2 form takes anode minus cathode with the cathode seeded in slot 1. Its value
        // and anode partial must equal the Dual1 path bit for bit.
        const Dual2 d2 = ShockleyDiode::current_dual2(Dual2::variable(v, 0) - Dual2::variable(0.0, 1), p);
        ASSERT_TRUE(std::isfinite(d1.v) && std::isfinite(d1.d[0])) << v;
        EXPECT_EQ(d1.v, d2.v);
        EXPECT_EQ(d1.d[0], d2.d[0]);
        EXPECT_EQ(d2.d[1], -d2.d[0]);
        const Fd fd = central_diff([&](double x) { return ShockleyDiode::current(x, p); }, v);
        expect_deriv(d1.d[0], fd, 1e-11, "Shockley dI/dv at v=" + std::to_string(v));
    }
}

TEST(ShockleyLaw, DeviceCurrentWithBreakdown) {
    // A 5.1 V breakdown magnitude; the mirrored junction starts to conduct around v = −5.1.
    const auto p = shockley(5.1);
    // No current at zero bias, with or without breakdown.
    EXPECT_EQ(ShockleyDiode::device_current(0.0, p), 0.0);
    // Zero bias must give exactly zero current with breakdown on, off, or set very small.
    EXPECT_EQ(ShockleyDiode::device_current(0.0, shockley(0.0)), 0.0);
    auto small_bv = shockley(0.1);
    EXPECT_EQ(ShockleyDiode::device_current(0.0, small_bv), 0.0);

    double prev = -std::numeric_limits<double>::infinity();
    // 701 points 0.01 V apart across breakdown and into forward conduction. The current must rise
    // strictly, and i·v ≥ 0 means the device never delivers power.
    for (double v : grid(-6.0, 1.0, 700)) {
        const double i = ShockleyDiode::device_current(v, p);
        EXPECT_GT(i, prev) << v;
        EXPECT_GE(i * v, 0.0) << "device delivers power at v=" << v;
        prev = i;
    }
    // Well past breakdown the mirrored junction dominates: about -I_S*exp((-BV - v)/V_T).
    const double v = -5.6;
    // At v = −5.6 the exponent is (5.6 − 5.1)/0.025852 ≈ 19.34, giving about −1e-12·2.5e8 ≈
    // −2.5e-4 A. The forward junction and G_min terms are negligible next to that.
    EXPECT_NEAR(ShockleyDiode::device_current(v, p) / (-1e-12 * std::exp((5.6 - 5.1) / 0.025852)), 1.0, 1e-6);
    // Forward: the plain junction.
    EXPECT_NEAR(ShockleyDiode::device_current(0.6, p) / (1e-12 * std::expm1(0.6 / 0.025852)), 1.0, 1e-9);

    for (double va : grid(-7.0, 1.3, 83)) {
        const double vcat = -0.2;
        // The cathode sits at −0.2 V, so the finite difference below shifts its argument by the
        // same amount to compare at equal device voltage.
        const Dual2 i = ShockleyDiode::device_current(Dual2::variable(va, 0), Dual2::variable(vcat, 1), p);
        const Fd fd = central_diff([&](double x) { return ShockleyDiode::device_current(x - vcat, p); }, va);
        expect_deriv(i.d[0], fd, 1e-11, "device dI/dv_a at " + std::to_string(va));
        EXPECT_EQ(i.d[1], -i.d[0]);
    }
    const Dual2 far = ShockleyDiode::device_current(Dual2::variable(-800.0, 0), Dual2::variable(0.0, 1), p);
    EXPECT_TRUE(std::isfinite(far.v) && std::isfinite(far.d[0]));
    // Far past breakdown the mirrored junction is also limited at i_max and continues linearly, so
    // the current passes −1e6 A and stays finite.
    EXPECT_LT(far.v, -1e6);  // tangent continuation of the breakdown junction
}

TEST(ShockleyLaw, ParameterChecks) {
    EXPECT_NO_THROW(ShockleyDiode::validate(1e-12, 1, 0.025852, 1e-12, 0));
    // Each case gives parameters and the required message prefix. rfind(prefix, 0) == 0 only
    // matches when the message begins with that prefix.
    struct Case { double I_S, n, V_T, G_min, BV; const char* starts; };
    const Case cases[] = {
        {0, 1, 0.025, 0, 0, "ShockleyDiode: I_S must be positive"},
        {NAN, 1, 0.025, 0, 0, "ShockleyDiode: I_S must be positive"},
        {1e-12, 0, 0.025, 0, 0, "ShockleyDiode: n (emission coefficient) must be positive"},
        {1e-12, 1, -1, 0, 0, "ShockleyDiode: V_T must be positive"},
        {1e-12, 1, 0.025, -1, 0, "ShockleyDiode: G_min must be >= 0"},
        {1e-12, 1, 0.025, 0, -5.1, "ShockleyDiode: BV is a magnitude, so it must be >= 0 (0 disables breakdown). "
                                   "Give 5.1 for a 5.1 V Zener, not -5.1"},
    };
    for (const auto& c : cases) {
        try {
            ShockleyDiode::validate(c.I_S, c.n, c.V_T, c.G_min, c.BV);
            // Reached only if validate returned normally for a parameter set it must reject.
            ADD_FAILURE() << "accepted: " << c.starts;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.starts, 0), 0u) << e.what();
        }
    }
}

// ---------------------------------------------------------------- Lauritzen diode

TEST(LauritzenDiode, ChecksAndEquilibriumCharge) {
    // Positional values follow the validate argument order. The fourth value, 1e-7, is the factor
    // that turns junction current into equilibrium charge, as the loop below checks.
    pwl::LauritzenDiodeParams p{1e-12, 1.0, 0.025852, 1e-7, 1e-8, 1e-12, 1e6};
    EXPECT_NO_THROW(LauritzenDiode::validate(p));
    try {
        // The fourth and fifth values are equal here, which must be rejected with the message
        // checked below.
        LauritzenDiode::validate(1e-12, 1, 0.025852, 1e-7, 1e-7, 0, 1e6);
        ADD_FAILURE() << "T_M == tau accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()).rfind("LauritzenDiode: T_M must be smaller than tau. The transit time", 0), 0u);
    }
    // Rejects a zero fourth value, a negative sixth value (G_min in the junction parameters) and a
    // zero last value.
    EXPECT_THROW(LauritzenDiode::validate(1e-12, 1, 0.025852, 0, 1e-8, 0, 1e6), std::invalid_argument);
    EXPECT_THROW(LauritzenDiode::validate(1e-12, 1, 0.025852, 1e-7, 1e-8, -1, 1e6), std::invalid_argument);
    EXPECT_THROW(LauritzenDiode::validate(1e-12, 1, 0.025852, 1e-7, 1e-8, 0, 0), std::invalid_argument);

    for (double v : {-1.0, 0.0, 0.5, 0.8, 2.0}) {
        const double q = LauritzenDiode::equilibrium_charge(v, p);
        // The equilibrium charge is exactly 1e-7 times the Shockley current of the diode's
        // embedded junction parameters.
        EXPECT_DOUBLE_EQ(q, 1e-7 * ShockleyDiode::current(v, LauritzenDiode::junction(p)));
        const Dual1 qd = LauritzenDiode::equilibrium_charge(Dual1::variable(v, 0), p);
        EXPECT_DOUBLE_EQ(qd.v, q);
        // The charges are of order 1e-19 C near zero bias, so the absolute floor has to be tiny
        // for the relative check to mean anything.
        expect_deriv(qd.d[0], central_diff([&](double x) { return LauritzenDiode::equilibrium_charge(x, p); }, v),
                     1e-20, "dq/dv");
    }
}

// ---------------------------------------------------------------- level-1 MOSFET

TEST(MosfetLevel1, RegionsAndSymmetry) {
    // From the closed forms below, the first value scales the current like K in K·v_ov², and the
    // third multiplies v_ds like λ. kappa is the last value.
    const pwl::MosfetLevel1Params p{2.0, 3.0, 0.02, 15.0};
    auto drain = [&](double vov, double vds) {
        // Constant duals with no seeded slots, so only the value is used.
        return MosfetLevel1::drain_current(Dual3(vov), Dual3(vds), p).v;
    };
    // Cut-off: nothing flows, no slope.
    const Dual3 off = MosfetLevel1::drain_current(Dual3::variable(-10.0, 0), Dual3::variable(5.0, 1), p);
    // The sigmoid cut-off makes the current vanishingly small rather than exactly zero, hence the
    // absolute 1e-60 bounds.
    EXPECT_NEAR(off.v, 0.0, 1e-60);
    for (double g : off.d) EXPECT_NEAR(g, 0.0, 1e-60);
    // Deep saturation and deep triode.
    EXPECT_NEAR(drain(2.0, 10.0), 2.0 * 4.0 * (1 + 0.2), 1e-9);
    EXPECT_NEAR(drain(10.0, 1.0), 2.0 * (2 * 10.0 * 1.0 - 1.0) * (1 + 0.02), 1e-9);

    // Symmetric device: exchanging drain and source voltages negates the current.
    auto dev = [&](double vd, double vs, double vg) {
        return MosfetLevel1::current(Dual3(vd), Dual3(vs), Dual3(vg), p).v;
    };
    // Exchanging the drain and source voltages must negate the current, and with the drain higher
    // the current must be positive.
    EXPECT_NEAR(dev(1.0, 3.0, 6.0), -dev(3.0, 1.0, 6.0), 1e-12);
    EXPECT_GT(dev(3.0, 1.0, 6.0), 0.0);
}

// More gate drive never means less current: a law that rose again below threshold (K*v_ov^2 under the cut-off
// sigmoid peaks at v_ov = -2/kappa) let a source follower's operating point fold away mid-transient.
TEST(MosfetLevel1, CurrentRisesWithGateDriveThroughThreshold) {
    // kappa = 15 and kappa = 4 put the former peak at v_ov = −0.133 and −0.5, both inside the
    // 0.01-spaced sweep from −2 to 2.
    for (const pwl::MosfetLevel1Params& p : {pwl::MosfetLevel1Params{5.0, 3.0, 0.02, 15.0},
                                             pwl::MosfetLevel1Params{0.8, 2.5, 0.05, 4.0}})
        for (double vds : {0.05, 0.5, 5.0, 12.0}) {
            // Starting from zero also requires the current to be nonnegative at the first point.
            double prev = 0.0;
            for (double vov : grid(-2.0, 2.0, 400)) {
                const Dual3 i = MosfetLevel1::drain_current(Dual3::variable(vov, 0), Dual3(vds), p);
                EXPECT_GE(i.v, prev) << "vov=" << vov << " vds=" << vds << " kappa=" << p.kappa;
                EXPECT_GE(i.d[0], 0.0) << "vov=" << vov << " vds=" << vds << " kappa=" << p.kappa;
                prev = i.v;
            }
        }
}

TEST(MosfetLevel1, TerminalPartialsMatchFiniteDifferences) {
    const pwl::MosfetLevel1Params p{0.8, 2.5, 0.05, 15.0};
    auto dev = [&](double vd, double vs, double vg) {
        return MosfetLevel1::current(Dual3(vd), Dual3(vs), Dual3(vg), p).v;
    };
    for (double vg : grid(0.0, 8.0, 16))
        for (double vds : {-6.0, -2.0, -0.3, 0.4, 1.0, 2.0, 5.0, 12.0}) {
            // Negative v_ds puts the source above the drain, which exercises the swapped-terminal
            // branch and its partials.
            const double vs = 0.5, vd = vs + vds;
            const Dual3 i = MosfetLevel1::current(Dual3::variable(vd, 0), Dual3::variable(vs, 1),
                                                  Dual3::variable(vg, 2), p);
            const Fd fd[3] = {
                central_diff([&](double x) { return dev(x, vs, vg); }, vd),
                central_diff([&](double x) { return dev(vd, x, vg); }, vs),
                central_diff([&](double x) { return dev(vd, vs, x); }, vg),
            };
            for (int k = 0; k < 3; ++k)
                expect_deriv(i.d[k], fd[k], 1e-6,
                             "MOSFET slot " + std::to_string(k) + " vg=" + std::to_string(vg) +
                                 " vds=" + std::to_string(vds));
        }
    // Terminals at ±800 V drive every exponential to its extreme, and value and all three partials
    // must stay finite.
    const Dual3 big = MosfetLevel1::current(Dual3::variable(800.0, 0), Dual3::variable(-800.0, 1),
                                            Dual3::variable(800.0, 2), p);
    EXPECT_TRUE(std::isfinite(big.v) && std::isfinite(big.d[0]) && std::isfinite(big.d[1]) && std::isfinite(big.d[2]));
}

// ---------------------------------------------------------------- level-1 IGBT

TEST(IgbtLevel1, KneeAndPartials) {
    pwl::IgbtLevel1Params p;
    p.V_CE_sat = 1.5;
    p.R_CE_sat = 0.05;
    p.V_T = 5.0;
    p.kappa = 10.0;
    p.v_knee = 0.01;
    auto ic = [&](double vc, double ve, double vg) {
        return IgbtLevel1::collector_current(Dual3(vc), Dual3(ve), Dual3(vg), p).v;
    };
    // At v_CE = V_CE_sat the knee smoothing gives v_knee/(2·R_CE_sat) = 0.01/0.1 = 0.1 A. Ten
    // volts above, it gives 10/0.05 = 200 A.
    EXPECT_NEAR(ic(1.5, 0.0, 100.0), 0.01 / (2 * 0.05), 1e-12);        // at the knee, full gate drive
    EXPECT_NEAR(ic(11.5, 0.0, 100.0), 10.0 / 0.05, 1e-3);              // well above: (v_CE - V_CE_sat)/R
    // At v_CE = −800 the knee term is a small positive remainder, 1e-4/(2·801.5)/0.1 ≈ 6.2e-7 A,
    // rather than zero from cancellation.
    EXPECT_GT(ic(-800.0, 0.0, 100.0), 0.0);                            // never reverse, no cancellation to 0
    EXPECT_NEAR(ic(-800.0, 0.0, 100.0), 0.01 * 0.01 / (2 * 801.5) / (2 * 0.05), 1e-12);
    // A gate at −800 V shuts the device off to within 1e-300.
    EXPECT_NEAR(ic(11.5, 0.0, -800.0), 0.0, 1e-300);
    // Partials stay finite at the extremes too.
    for (double vc : {-800.0, 800.0})
        for (double vg : {-800.0, 800.0}) {
            const Dual3 i = IgbtLevel1::collector_current(Dual3::variable(vc, 0), Dual3::variable(0.0, 1),
                                                          Dual3::variable(vg, 2), p);
            EXPECT_TRUE(std::isfinite(i.v) && std::isfinite(i.d[0]) && std::isfinite(i.d[1]) &&
                        std::isfinite(i.d[2]))
                << vc << ", " << vg;
        }

    // v_CE runs from −3 to 6 V in 0.25 V steps. The gate values cluster around the threshold V_T =
    // 5 where the gate sigmoid turns.
    for (double vce : grid(-3.0, 6.0, 36))
        for (double vg : {0.0, 4.0, 5.0, 5.3, 6.0, 15.0}) {
            const double ve = -0.2, vc = ve + vce;
            const Dual3 i = IgbtLevel1::collector_current(Dual3::variable(vc, 0), Dual3::variable(ve, 1),
                                                          Dual3::variable(vg, 2), p);
            const Fd fd[3] = {
                central_diff([&](double x) { return ic(x, ve, vg); }, vc),
                central_diff([&](double x) { return ic(vc, x, vg); }, ve),
                central_diff([&](double x) { return ic(vc, ve, x); }, vg),
            };
            for (int k = 0; k < 3; ++k)
                expect_deriv(i.d[k], fd[k], 1e-6,
                             "IGBT slot " + std::to_string(k) + " vce=" + std::to_string(vce) +
                                 " vg=" + std::to_string(vg));
        }
}

// ---------------------------------------------------------------- nonlinear capacitor

TEST(NonlinearCapacitor, ChecksAndChargeLaw) {
    // Arguments are C0, V0, m and a floor fraction. m = 0 is accepted, and m = 1 is rejected with
    // the message prefix checked below.
    EXPECT_NO_THROW(NonlinearCapacitor::validate(2e-9, 25.0, 0.5, -0.9));
    EXPECT_NO_THROW(NonlinearCapacitor::validate(2e-9, 25.0, 0.0, -0.9));
    try {
        NonlinearCapacitor::validate(2e-9, 25.0, 1.0, -0.9);
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()).rfind("NonlinearCapacitor: m must be in [0, 1)", 0), 0u);
    }
    EXPECT_THROW(NonlinearCapacitor::validate(0, 25.0, 0.5, -0.9), std::invalid_argument);
    EXPECT_THROW(NonlinearCapacitor::validate(1e-9, NAN, 0.5, -0.9), std::invalid_argument);
    // A floor fraction of −1.0 is rejected while −0.9 is accepted.
    EXPECT_THROW(NonlinearCapacitor::validate(1e-9, 25.0, 0.5, -1.0), std::invalid_argument);

    const pwl::NonlinearCapacitorParams p{2e-9, 25.0, 0.5, -0.9};
    // −0.9·V0 = −22.5 V is the floor, and the sweep down to −40 V crosses it. dq/dv must still
    // match the capacitance there.
    EXPECT_EQ(NonlinearCapacitor::charge(0.0, p), 0.0);
    // Down to −40 V, below the floor at −22.5 V, where the charge goes on with slope C(floor).
    for (double v : grid(-40.0, 400.0, 44))
        expect_deriv(NonlinearCapacitor::capacitance(v, p),
                     central_diff([&](double x) { return NonlinearCapacitor::charge(x, p); }, v), 1e-15, "dq/dv");
    // The charge-versus-small-signal gap quoted for C0 2 nF, V0 25 V, m 0.5 at 400 V.
    EXPECT_NEAR((NonlinearCapacitor::charge(400.0, p) / 400.0) / NonlinearCapacitor::capacitance(400.0, p), 1.61,
                0.01);
    const pwl::NonlinearCapacitorParams lin{1e-6, 10.0, 0.0, -0.9};
    // With m = 0 the law is linear: 1e-6 F · 7 V = 7e-6 C.
    EXPECT_NEAR(NonlinearCapacitor::charge(7.0, lin), 7e-6, 1e-18);
}

// A small charge keeps its digits: q = C0*v*(1 - m*u/2 + m*(m+1)*u^2/6 - ...) with u = v/V0, to which three
// terms of the series are exact within u^3 (relative, below 1e-13 here). A start from rest divides such charges by steps of
// 1e-13 s, so a difference of s^(1-m) and 1 (all digits lost below u ~ 1e-16) would be noise there.
TEST(NonlinearCapacitor, SmallChargesKeepTheirRelativeAccuracy) {
    for (double m : {0.5, 0.1, 0.001, 0.9})
        for (double v : {1e-12, -3e-9, 2.5e-6, 1e-4, -1e-3}) {
            const pwl::NonlinearCapacitorParams p{1e-6, 25.0, m, -0.9};
            // For v = 1e-4 V, u = 4e-6 and the dropped u³ term is about 6.4e-17 relative, well
            // inside the 1e-13 bound.
            const double u = v / p.V0;
            const double series = p.C0 * v * (1.0 - m * u / 2.0 + m * (m + 1.0) * u * u / 6.0);
            EXPECT_NEAR(NonlinearCapacitor::charge(v, p) / series, 1.0, 1e-13) << "m=" << m << " v=" << v;
        }
}

// ---------------------------------------------------------------- PM machine

namespace {

// Values in validate order: R_s, L_d, L_q, L_0, psi_pm, pole_pairs and a last argument.
pwl::PmsmMnaParams ipm() { return pwl::PmsmMnaParams{0.1, 2e-3, 5e-3, 0.4e-3, 0.08, 4.0, 0.0}; }

// Multiplies one 3×3 block of the 27-entry result (0 for L, 1 for dL/dθ, 2 for d²L/dθ², each
// row-major) by a phase-current vector.
std::array<double, 3> Lmul(const std::array<double, 27>& Ls, int which, const std::array<double, 3>& i) {
    std::array<double, 3> r{};
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) r[a] += Ls[9 * which + 3 * a + b] * i[b];
    return r;
}

}  // namespace

TEST(PmsmMna, InductanceMatrixShapeAndDerivatives) {
    const auto p = ipm();
    for (double th : grid(-4.0, 7.0, 23)) {
        const auto Ls = PmsmMna::inductance_matrices(p, th);
        for (int k = 0; k < 3; ++k)
            for (int a = 0; a < 3; ++a)
                for (int b = 0; b < 3; ++b)
                    EXPECT_NEAR(Ls[9 * k + 3 * a + b], Ls[9 * k + 3 * b + a], 1e-15) << "asymmetric, matrix " << k;
        for (int e = 0; e < 9; ++e) {
            // Entries 9–17 must be the θ-derivative of entries 0–8, and entries 18–26 the
            // θ-derivative of entries 9–17.
            expect_deriv(Ls[9 + e],
                         central_diff([&](double x) { return PmsmMna::inductance_matrices(p, x)[e]; }, th), 1e-9,
                         "dL/dtheta");
            expect_deriv(Ls[18 + e],
                         central_diff([&](double x) { return PmsmMna::inductance_matrices(p, x)[9 + e]; }, th),
                         1e-9, "d2L/dtheta2");
        }
        // The zero-sequence current sees L_0.
        const auto z = Lmul(Ls, 0, {1.0, 1.0, 1.0});
        // Equal currents in all three phases give only zero sequence, so each row sum must equal
        // L_0 = 0.4e-3.
        for (double c : z) EXPECT_NEAR(c, 0.4e-3, 1e-15);
    }
    // Round rotor with L_0 = L: L(theta) = L*I, derivatives vanish.
    const pwl::PmsmMnaParams round{0.1, 3e-3, 3e-3, 3e-3, 0.1, 2.0, 0.0};
    const auto Lr = PmsmMna::inductance_matrices(round, 0.77);
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) {
            EXPECT_NEAR(Lr[3 * a + b], a == b ? 3e-3 : 0.0, 1e-15);
            EXPECT_NEAR(Lr[9 + 3 * a + b], 0.0, 1e-15);
            EXPECT_NEAR(Lr[18 + 3 * a + b], 0.0, 1e-15);
        }
    // L_0 = 0 selects the dq average for the zero sequence.
    auto avg = ipm();
    avg.L_0 = 0.0;
    // With L_0 = 0 the zero sequence uses (L_d + L_q)/2 = (2e-3 + 5e-3)/2 = 3.5e-3.
    for (double c : Lmul(PmsmMna::inductance_matrices(avg, 1.3), 0, {1.0, 1.0, 1.0}))
        EXPECT_NEAR(c, 3.5e-3, 1e-15);
}

TEST(PmsmMna, TorqueIsTheCoEnergyDerivative) {
    const auto p = ipm();
    const double pp = p.pole_pairs;
    const std::array<double, 3> i = {12.0, -3.5, -8.5};
    // Co-energy ½·iᵀL(θ)i plus the magnet term as a function of mechanical angle. The electrical
    // angle is pole_pairs times it, so the torque from torque_and_emf is its mechanical-angle
    // derivative.
    auto coenergy = [&](double theta_m) {
        const double th = pp * theta_m;
        const auto L = Lmul(PmsmMna::inductance_matrices(p, th), 0, i);
        const double phi[3] = {th, th - kTwoPiOver3, th + kTwoPiOver3};
        double w = 0.0;
        for (int k = 0; k < 3; ++k) w += 0.5 * i[k] * L[k] + p.psi_pm * i[k] * std::cos(phi[k]);
        return w;
    };
    // Phase k flux linkage, whose mechanical-angle derivative must equal r[1 + k].
    auto linkage = [&](int k, double theta_m) {
        const double th = pp * theta_m;
        const double phi[3] = {th, th - kTwoPiOver3, th + kTwoPiOver3};
        return Lmul(PmsmMna::inductance_matrices(p, th), 0, i)[k] + p.psi_pm * std::cos(phi[k]);
    };
    for (double theta_m : grid(-1.0, 2.0, 15)) {
        // torque_and_emf takes the electrical angle. r[0] is torque, r[1..3] are linkage
        // derivatives and r[4] is the torque's derivative in the mechanical angle.
        const auto r = PmsmMna::torque_and_emf(p, pp * theta_m, i);
        expect_deriv(r[0], central_diff(coenergy, theta_m), 1e-9, "torque");
        for (int k = 0; k < 3; ++k)
            expect_deriv(r[1 + k], central_diff([&](double x) { return linkage(k, x); }, theta_m), 1e-9, "dlambda");
        expect_deriv(r[4],
                     central_diff([&](double x) { return PmsmMna::torque_and_emf(p, pp * x, i)[0]; }, theta_m), 1e-9,
                     "dT/dtheta");
    }
    // Without current: no torque, and only the magnet flux moves.
    const double th = 0.9;
    const auto r0 = PmsmMna::torque_and_emf(p, th, {0.0, 0.0, 0.0});
    // With zero current only the magnet term moves: dλ_k/dθ_m = −pole_pairs·psi_pm·sin(φ_k).
    EXPECT_EQ(r0[0], 0.0);
    EXPECT_NEAR(r0[1], -pp * p.psi_pm * std::sin(th), 1e-15);
    EXPECT_NEAR(r0[2], -pp * p.psi_pm * std::sin(th - kTwoPiOver3), 1e-15);
    EXPECT_NEAR(r0[3], -pp * p.psi_pm * std::sin(th + kTwoPiOver3), 1e-15);
}

TEST(PmsmMna, ParameterChecks) {
    EXPECT_NO_THROW(PmsmMna::validate(0.1, 1e-3, 2e-3, 0.0, 0.1, 4.0, 0.0));
    struct Case { double R_s, L_d, L_q, L_0, psi, pp; const char* msg; };
    const Case bad[] = {
        {-0.1, 1e-3, 1e-3, 0, 0.1, 4, "PmsmMna: R_s must be >= 0"},
        {0.1, 0.0, 1e-3, 0, 0.1, 4, "PmsmMna: L_d and L_q must be positive"},
        {0.1, 1e-3, NAN, 0, 0.1, 4, "PmsmMna: L_d and L_q must be positive"},
        {0.1, 1e-3, 1e-3, -1e-3, 0.1, 4, "PmsmMna: L_0 must be >= 0 (0 selects the dq average)"},
        {0.1, 1e-3, 1e-3, 0, -0.1, 4, "PmsmMna: psi_pm must be >= 0"},
        {0.1, 1e-3, 1e-3, 0, 0.1, 2.5, "PmsmMna: pole_pairs must be a positive integer"},
        {0.1, 1e-3, 1e-3, 0, 0.1, 0.0, "PmsmMna: pole_pairs must be a positive integer"},
        {0.1, 1e-3, 1e-3, 0, 0.1, INFINITY, "PmsmMna: pole_pairs must be a positive integer"},
    };
    // Unlike the prefix checks above, EXPECT_STREQ requires the full message to match exactly.
    for (const auto& c : bad) {
        try {
            PmsmMna::validate(c.R_s, c.L_d, c.L_q, c.L_0, c.psi, c.pp, 0.0);
            ADD_FAILURE() << "accepted: " << c.msg;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.msg);
        }
    }
}

TEST(Mat3, Product) {
    const Mat3 A = {1, 2, 3, 4, 5, 6, 7, 8, 10};
    const Mat3 B = {0, 1, 0, 1, 0, 0, 0, 0, 2};
    const Mat3 C = mat3_mul(A, B);
    // Row-major product: B swaps the first two columns of A and doubles the third, so row (1, 2,
    // 3) becomes (2, 1, 6).
    const Mat3 expect = {2, 1, 6, 5, 4, 12, 8, 7, 20};
    for (int k = 0; k < 9; ++k) EXPECT_EQ(C[k], expect[k]);
}
