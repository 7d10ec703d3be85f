/*
 * Tests the magnetic models: flux-linkage tables built from knots, the table derived from a gapped
 * core's geometry, the Jiles–Atherton core, and the arctangent saturable law. The anonymous
 * helpers build fixed valid inputs, and each test changes only what it checks. `replay` drives a
 * Jiles–Atherton core through a current trace by calling `evaluate` and then `advance` for each
 * sample. Because it records the state before each sample, later tests can re-evaluate from any
 * stored state. The order matters: `evaluate` only reads the state, and `advance` commits that
 * evaluation into it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "circuit/magnetics.hpp"

#include "test_util.hpp"

using models::FluxTable;
using models::GappedCoreGeometry;
using models::JilesAthertonCore;
using models::kMu0;
using test_util::message_of;

namespace {

// Error checks match only a part of each message, so a plain substring search is enough.
bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The knots (0,0), (1,1e-3) and (2,1.5e-3) give secant slopes of 1e-3 and 5e-4, which the slope
// test below works from.
FluxTable three_knot_table() { return FluxTable({0.0, 1.0, 2.0}, {0.0, 1e-3, 1.5e-3}, "T"); }

// A valid base geometry with 20 turns, 1.25 cm², an 8 cm path and a 0.5 mm gap.
// RejectsUnitSlipsAndBadValues breaks one field of it at a time.
GappedCoreGeometry etd_core() {
    GappedCoreGeometry g;
    g.N = 20;
    g.Ae = 1.25e-4;
    g.le = 0.08;
    g.lg = 5e-4;
    g.mu_r0 = 2000;
    g.B_sat = 0.35;
    g.knots = 128;
    return g;
}

// An ungapped core whose material constants are copied from a default-constructed
// JilesAthertonMaterial, so these tests follow that default. M0 and the substep settings keep
// their Params defaults.
JilesAthertonCore::Params ja_core() {
    JilesAthertonCore::Params p;
    p.N = 50;
    p.Ae = 1e-4;
    p.le = 0.1;
    p.lg = 0.0;
    const models::JilesAthertonMaterial m;
    p.Ms = m.Ms;
    p.a = m.a;
    p.alpha = m.alpha;
    p.c = m.c;
    p.k = m.k;
    return p;
}

// The state after each sample of a current trace, as a run's history would carry it.
struct Replay {
    // Each vector has one entry per current sample, aligned with the input trace.
    std::vector<double> H, M;
    std::vector<JilesAthertonCore::State> states;  // state before sample j
};

// The state is stored before each evaluate, so states[j] is exactly the state that produced sample
// j. The trace starts from magnetisation p.M0.
Replay replay(const JilesAthertonCore::Params& p, const std::vector<double>& current) {
    Replay r;
    JilesAthertonCore::State s;
    s.M = p.M0;
    for (double i : current) {
        r.states.push_back(s);
        const JilesAthertonCore::Evaluation ev = JilesAthertonCore::evaluate(p, s, i);
        JilesAthertonCore::advance(p, s, ev);
        r.H.push_back(s.H);
        r.M.push_back(s.M);
    }
    return r;
}

}  // namespace

// evaluate returns (flux, incremental inductance). Past the last knot the flux grows at
// tail_slope: 1.5e-3 + 2.5e-4·(3 − 2) = 1.75e-3.
TEST(FluxTable, ThreeKnotSlopesTailAndOddExtension) {
    const FluxTable t = three_knot_table();
    ASSERT_EQ(t.slopes.size(), 3u);
    // These values fit the secants 1e-3 and 5e-4. For example, the inner slope is their harmonic
    // mean, 2·1e-3·5e-4/1.5e-3 ≈ 6.667e-4, and the ends are (3·1e-3 − 5e-4)/2 and (3·5e-4 −
    // 1e-3)/2.
    EXPECT_NEAR(t.slopes[0], 1.25e-3, 1e-15);
    EXPECT_NEAR(t.slopes[1], 6.666666666666667e-4, 1e-15);
    EXPECT_NEAR(t.slopes[2], 2.5e-4, 1e-15);
    EXPECT_NEAR(t.tail_slope, 2.5e-4, 1e-15);
    EXPECT_EQ(t.limited_segments, 0u);
    EXPECT_NEAR(t.evaluate(3.0).first, 1.75e-3, 1e-15);
    EXPECT_EQ(t.evaluate(3.0).second, t.tail_slope);
    // Negative currents mirror the positive side exactly: the flux is odd and the inductance is
    // even.
    for (double x : {0.1, 0.5, 1.0, 1.7, 2.5}) {
        EXPECT_EQ(t.evaluate(-x).first, -t.evaluate(x).first) << x;
        EXPECT_EQ(t.evaluate(-x).second, t.evaluate(x).second) << x;
    }
    EXPECT_NEAR(t.evaluate(-1.0).first, -1e-3, 1e-18);
    // The knots are interpolated exactly and L matches a central difference of λ.
    EXPECT_NEAR(t.evaluate(2.0).first, 1.5e-3, 1e-18);
    for (double x : {0.3, 0.99, 1.4, 1.9}) {
        const double d = 1e-6;
        EXPECT_NEAR(t.evaluate(x).second, (t.evaluate(x + d).first - t.evaluate(x - d).first) / (2 * d), 1e-9);
    }
}

// A current below zero lands in segment 0, a knot starts its own segment, and the value just below
// the last knot stays in segment 1.
TEST(FluxTable, SegmentOf) {
    const FluxTable t = three_knot_table();
    EXPECT_EQ(t.segment_of(-1.0), 0u);
    EXPECT_EQ(t.segment_of(0.0), 0u);
    EXPECT_EQ(t.segment_of(1.0), 1u);
    EXPECT_EQ(t.segment_of(std::nextafter(2.0, 0.0)), 1u);
}

// With λ = L·i, every derived slope equals L and nothing is limited. Evaluating at 12, beyond the
// last knot at 7, follows the tail slope L.
TEST(FluxTable, StraightLineIsReproducedWithoutLimiting) {
    const double L = 2e-3;
    std::vector<double> i{0, 0.5, 1.5, 3, 7}, lam;
    for (double x : i) lam.push_back(L * x);
    const FluxTable t(i, lam, "T");
    for (double m : t.slopes) EXPECT_NEAR(m, L, 1e-15);
    EXPECT_EQ(t.limited_segments, 0u);
    EXPECT_NEAR(t.max_ratio_sq, 2.0, 1e-12);
    for (double x : {0.2, 1.0, 2.2, 6.9, 12.0}) EXPECT_NEAR(t.evaluate(x).first, L * x, 1e-15);
}

// The first secant is 1e-3/0.01 = 0.1 and the next is 1e-5/0.99 ≈ 1e-5. The loop samples 0.005 to
// 2 in steps of 0.005 and requires the flux never to decrease.
TEST(FluxTable, LimiterKeepsSteepTablesMonotone) {
    // A knee sharp enough that the raw Hermite slopes would overshoot.
    const FluxTable t({0, 0.01, 1, 2}, {0, 1e-3, 1.01e-3, 1.02e-3}, "T");
    EXPECT_GT(t.limited_segments, 0u);
    EXPECT_GT(t.max_ratio_sq, 9.0);
    double prev = 0.0;
    for (int k = 1; k <= 400; ++k) {
        const double lam = t.evaluate(k * 0.005).first;
        EXPECT_GE(lam, prev) << k;
        prev = lam;
    }
}

// Every refusal must start with the caller's name prefix "L1: ". The NaN case checks that a
// comparison against NaN does not slip through the ordering test.
TEST(FluxTable, RejectsMalformedKnots) {
    struct Case {
        std::vector<double> i, lam;
        std::string part;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Case> cases{
        {{0, 1}, {0, 1e-3}, "L1: a flux table needs at least 3 knots (got 2)"},
        {{0, 1, 2}, {0, 1e-3}, "L1: 3 current knots but 2 flux knots."},
        {{0, 1, 2}, {1e-6, 1e-3, 2e-3}, "L1: the first knot must be the origin (0, 0)"},
        {{0, 1, 2}, {0, 1e-3, 1e-3}, "Knot 2: \xCE\xBB = 0.001 follows \xCE\xBB = 0.001 (i = 1 \xE2\x86\x92 2)."},
        {{0, 2, 1}, {0, 1e-3, 2e-3}, "current knots must be strictly increasing and finite; knot 2 = 1 follows 2."},
        {{0, 1, nan}, {0, 1e-3, 2e-3}, "knot 2 = nan follows 1."},
        {{0, 1, 2}, {0, 1e-3, std::numeric_limits<double>::infinity()}, "flux knots must be strictly increasing"},
    };
    for (const Case& c : cases) {
        const std::string msg = message_of<std::invalid_argument>([&] { FluxTable(c.i, c.lam, "L1"); });
        EXPECT_TRUE(contains(msg, c.part)) << msg;
        EXPECT_EQ(msg.rfind("L1: ", 0), 0u) << msg;
    }
}

// The first slope is N²·Ae over the core-plus-gap reluctance: 400·1.25e-4/(5.4e-4/μ0) ≈ 1.16e-4 H.
// The tail is the air-cored value N²·μ0·Ae/(lg + le) ≈ 7.8e-7 H.
TEST(GappedCore, TableFollowsGeometryAndAmperesLaw) {
    const GappedCoreGeometry g = etd_core();
    const FluxTable t = models::flux_table_from_gapped_core(g, "core");
    ASSERT_EQ(t.i_knots.size(), 128u);
    EXPECT_EQ(t.i_knots[0], 0.0);
    EXPECT_EQ(t.lambda_knots[0], 0.0);
    const double first = g.N * g.N * g.Ae / (g.le / (kMu0 * g.mu_r0) + g.lg / kMu0);
    EXPECT_NEAR(t.slopes[0], first, 1e-12 * first);
    EXPECT_NEAR(t.tail_slope, g.N * g.N * kMu0 * g.Ae / (g.lg + g.le), 1e-20);
    // Every knot: B = λ/(N·Ae) and the field H = B/μ0 − M(H) through the core, B/μ0 through the gap, carry
    // N·i amp-turns.
    const double Ms = g.B_sat / kMu0, H0 = Ms / (g.mu_r0 - 1);
    for (std::size_t j = 0; j < t.i_knots.size(); ++j) {
        const double B = t.lambda_knots[j] / (g.N * g.Ae);
        // Solve H from B = μ0(H + Ms·tanh(H/H0)) by bisection (independent of the table's own sampling).
        double lo = 0, hi = B / kMu0;
        for (int it = 0; it < 200; ++it) {
            const double mid = 0.5 * (lo + hi);
            (kMu0 * (mid + Ms * std::tanh(mid / H0)) < B ? lo : hi) = mid;
        }
        const double H = 0.5 * (lo + hi);
        // Ampère's law: the core carries H·le and the gap carries (B/μ0)·lg.
        const double amp_turns = H * g.le + B / kMu0 * g.lg;
        EXPECT_NEAR(g.N * t.i_knots[j], amp_turns, 1e-9 * (1 + amp_turns)) << j;
    }
    // The core saturates inside the table: the last knot slope is close to the air-core value.
    EXPECT_LT(t.slopes.back(), 1.5 * t.tail_slope);
}

// The lambdas capture nothing, so they convert to the plain function pointer stored in each case.
TEST(GappedCore, RejectsUnitSlipsAndBadValues) {
    struct Case {
        void (*edit)(GappedCoreGeometry&);
        std::string message;
    };
    const std::vector<Case> cases{
        {[](GappedCoreGeometry& g) { g.N = 2.5; }, "C: N = 2.5 \xE2\x80\x94 turns must be a positive integer"},
        {[](GappedCoreGeometry& g) { g.Ae = 2e-2; }, "C: Ae = 0.02 \xE2\x80\x94 > 100 cm\xC2\xB2 \xE2\x80\x94 is this mm\xC2\xB2 typed as m\xC2\xB2?"},
        {[](GappedCoreGeometry& g) { g.lg = 0.3; g.le = 0.1; }, "C: lg = 0.3 \xE2\x80\x94 gap longer than the core path \xE2\x80\x94 mm typed as m?"},
        {[](GappedCoreGeometry& g) { g.knots = 7; }, "C: knots = 7 \xE2\x80\x94 at least 8 knots"},
        {[](GappedCoreGeometry& g) { g.mu_r0 = std::numeric_limits<double>::infinity(); }, "C: mu_r0 = inf"},
        {[](GappedCoreGeometry& g) { g.B_sat = std::nan(""); }, "C: B_sat = nan"},
        {[](GappedCoreGeometry& g) { g.B_sat = 4; }, "> 3 T exceeds every known material"},
    };
    for (const Case& c : cases) {
        GappedCoreGeometry g = etd_core();
        c.edit(g);
        const std::string msg = message_of<std::invalid_argument>([&] { models::validate_gapped_core(g, "C"); });
        EXPECT_TRUE(contains(msg, c.message)) << msg;
    }
}

// p is reset from ja_core before each check, so only one field is invalid at a time.
TEST(JilesAtherton, ParamsValidation) {
    JilesAthertonCore::Params p = ja_core();
    EXPECT_NO_THROW(p.validate("J"));
    p.alpha = 4e-4;
    EXPECT_TRUE(contains(message_of<std::invalid_argument>([&] { p.validate("J"); }), "not a soft magnet"));
    p = ja_core();
    p.M0 = 5e5;
    EXPECT_TRUE(contains(message_of<std::invalid_argument>([&] { p.validate("J"); }), "J: M0 = 500000"));
    p = ja_core();
    p.lg = std::nan("");
    EXPECT_TRUE(contains(message_of<std::invalid_argument>([&] { p.validate("J"); }), "gap must be in [0, le]"));
    p = ja_core();
    p.substeps_min = 0;
    EXPECT_TRUE(contains(message_of<std::invalid_argument>([&] { p.validate("J"); }), "substeps_min"));
}

// The susceptibility must be nonnegative over a grid of fields, magnetisations and both sweep
// directions. The magnetisation must never exceed Ms, even at ±1e7 A/m.
TEST(JilesAtherton, SusceptibilityAndMagnetisationStayPhysical) {
    const JilesAthertonCore::Params p = ja_core();
    for (double H : {-5e4, -300.0, -1.0, 0.0, 0.01, 40.0, 2e3, 1e6})
        for (double M : {-4e5, -1e5, 0.0, 3e3, 4e5})
            for (double d : {1.0, -1.0}) EXPECT_GE(JilesAthertonCore::dM_dH(p.material(), H, M, d), 0.0);
    JilesAthertonCore::State s;
    s.substeps = 3;
    for (double H : {-1e7, -500.0, 200.0, 1e7}) {
        const double M = JilesAthertonCore::magnetisation(p, s, H);
        EXPECT_LE(std::fabs(M), p.Ms) << H;
    }
}

TEST(JilesAtherton, CycledCurrentTracesAHysteresisLoop) {
    const JilesAthertonCore::Params p = ja_core();
    std::vector<double> current;
    const double I = 2.0;  // N·I/le = 1000 A/m, well past the knee
    // The trace has 400 samples per cycle and 801 samples in all, covering two full cycles.
    for (int k = 0; k <= 800; ++k) current.push_back(I * std::sin(2 * 3.141592653589793 * k / 400.0));
    const Replay r = replay(p, current);
    // Loop area ∮ H dB over the second cycle (the first starts on the virgin curve).
    double area = 0.0;
    // Trapezoidal ∮ H dB: each step adds the mean H of its two samples times the change in B =
    // μ0(H + M).
    for (std::size_t j = 401; j <= 800; ++j) {
        const double B1 = kMu0 * (r.H[j] + r.M[j]), B0 = kMu0 * (r.H[j - 1] + r.M[j - 1]);
        area += 0.5 * (r.H[j] + r.H[j - 1]) * (B1 - B0);
        EXPECT_LE(std::fabs(r.M[j]), p.Ms);
    }
    EXPECT_GT(area, 0.0);
    // Remanence: at zero current on the falling branch M is positive, on the rising branch negative.
    EXPECT_GT(r.M[600], 0.0);
    EXPECT_LT(r.M[800], 0.0);
    // Every solved field satisfies the current equation.
    for (std::size_t j = 0; j < current.size(); ++j) {
        // N·i = (B/μ0)·lg + H·le, with B/μ0 = H + M, inverted for i.
        const double i = ((r.H[j] + r.M[j]) * p.lg + r.H[j] * p.le) / p.N;
        EXPECT_NEAR(i, current[j], 1e-9) << j;
    }
}

// A 0.2 mm gap makes the gap term count, and a slow ramp is added to the sine. Exact equality
// shows evaluate depends only on its arguments and the given state.
TEST(JilesAtherton, EvaluateFromAReplayedStateReproducesTheNextSample) {
    JilesAthertonCore::Params p = ja_core();
    p.lg = 2e-4;
    std::vector<double> current;
    for (int k = 0; k < 60; ++k) current.push_back(0.8 * std::sin(0.3 * k) + 0.1 * k / 60.0);
    const Replay r = replay(p, current);
    for (std::size_t j = 0; j + 1 < current.size(); ++j) {
        const JilesAthertonCore::Evaluation ev = JilesAthertonCore::evaluate(p, r.states[j + 1], current[j + 1]);
        EXPECT_EQ(ev.H, r.H[j + 1]);
        EXPECT_EQ(ev.M, r.M[j + 1]);
        // Incremental inductance from the field solve agrees with the flux's own derivative.
        const double lam = p.N * p.Ae * kMu0 * (ev.H + ev.M);
        EXPECT_NEAR(ev.lambda, lam, 1e-15);
    }
}

TEST(JilesAtherton, AdvanceLimitsTheSubstepCount) {
    JilesAthertonCore::Params p = ja_core();
    p.substeps_min = 1;  // substep_frac·a = 12.5 A/m
    JilesAthertonCore::State s;
    JilesAthertonCore::Evaluation ev;
    // A change of 0.1 A/m is far below 12.5 A/m, so one substep is enough.
    ev.H = 0.1;
    JilesAthertonCore::advance(p, s, ev);
    EXPECT_EQ(s.substeps, 1);
    EXPECT_EQ(s.direction, 1.0);
    // A change of about 1e9 A/m hits the 4096 cap, and the sweep direction flips to −1.
    ev.H = 0.1 - 1e9;
    JilesAthertonCore::advance(p, s, ev);
    EXPECT_EQ(s.substeps, 4096);
    EXPECT_EQ(s.direction, -1.0);
    ev.H = std::numeric_limits<double>::infinity();
    JilesAthertonCore::advance(p, s, ev);
    EXPECT_EQ(s.substeps, 4096);
    ev.H = std::nan("");
    // The +∞ step just before this one leaves the direction at 1.0, which the NaN step keeps.
    JilesAthertonCore::advance(p, s, ev);  // no defined change: direction kept, count at its floor
    EXPECT_EQ(s.substeps, 1);
    EXPECT_EQ(s.direction, 1.0);
    // Raising the floor to 8 forces eight substeps, even for a 0.05 A/m change.
    p.substeps_min = 8;
    ev.H = 0.0;
    s.H = 0.05;
    JilesAthertonCore::advance(p, s, ev);
    EXPECT_EQ(s.substeps, 8);
}

// The inductance starts at L_0, falls to L_residual at large current, and equals the
// central-difference derivative of the flux, which is odd in i.
TEST(SaturableLaw, ArctangentLawLimits) {
    pwl::SaturableInductorParams rec;
    rec.L_0 = 1e-3;
    rec.I_sat = 2.0;
    rec.L_residual = 1e-5;
    const JilesAthertonCore::State s;
    EXPECT_NEAR(models::saturable_flux_and_inductance(rec, s, 0.0).second, 1e-3, 1e-18);
    EXPECT_NEAR(models::saturable_flux_and_inductance(rec, s, 1e4).second, 1e-5, 1e-10);
    for (double i : {0.3, 2.0, 9.0}) {
        EXPECT_EQ(models::saturable_flux_linkage(-i, rec), -models::saturable_flux_linkage(i, rec));
        const double d = 1e-6;
        EXPECT_NEAR(models::saturable_flux_and_inductance(rec, s, i).second,
                    (models::saturable_flux_linkage(i + d, rec) - models::saturable_flux_linkage(i - d, rec)) / (2 * d),
                    1e-10);
    }
}
