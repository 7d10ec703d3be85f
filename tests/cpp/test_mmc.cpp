#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "control/mmc.hpp"
#include "test_util.hpp"

using namespace mmc;
using test_util::message_of;

namespace {

constexpr auto HB = SubmoduleType::half_bridge;
constexpr auto FB = SubmoduleType::full_bridge;
constexpr double kPi = 3.14159265358979323846;
const double kInf = std::numeric_limits<double>::infinity();

// Gate state of an L2 arm, as a caller keeps it between steps (zero-initialised).
struct L2State {
    explicit L2State(int n) : s1(n, 0), s2(n, 0), until(n, 0.0), toggled(n, 0.0) {}
    std::vector<std::int8_t> s1, s2;
    std::vector<double> until, toggled;
};

EquivalentStepResult l2(L2State& st, double& v_C, double m_ref, double i_b, double dt, double t, int n, double c,
                        double f_c, double t_dead, double t_min, ModulationScheme scheme, SubmoduleType type) {
    return mmc_arm_equivalent_step(v_C, st.s1.data(), st.s2.data(), st.until.data(), st.toggled.data(), m_ref, i_b,
                                   dt, t, n, c, f_c, t_dead, t_min, 0.0, scheme, type);
}

}  // namespace

// ---- switching functions ------------------------------------------------------------------------------------

TEST(MmcSwitching, TableOfCounts) {
    struct Case {
        const char* what;
        bool ipd;
        double m, tf;
        int n;
        SubmoduleType type;
        int expected;
    };
    const Case cases[] = {
        // PS-PWM, n = 4 at t f = 0: carriers 0, 0.5, 1, 0.5.
        {"ps m 0.5", false, 0.5, 0.0, 4, HB, 1},
        {"ps m clamped to 1 (1 > 1 is false)", false, 1.5, 0.0, 4, HB, 3},
        {"ps m 0", false, 0.0, 0.0, 4, HB, 0},
        {"ps negative m on a half bridge clamps to 0", false, -0.7, 0.3, 4, HB, 0},
        {"ps full bridge keeps the sign", false, -0.6, 0.0, 4, FB, -3},
        {"ps full bridge clamps to -1", false, -2.0, 0.0, 4, FB, -3},
        {"ps n 0", false, 0.5, 0.0, 0, HB, 0},
        {"ps negative n", false, 0.5, 0.0, -3, HB, 0},
        // IPD, n = 4: a = 2.4.
        {"ipd at the carrier's peak", true, 0.6, 0.25, 4, HB, 2},
        {"ipd at the carrier's zero", true, 0.6, 0.0, 4, HB, 3},
        {"ipd m 1", true, 1.0, 0.1, 4, HB, 4},
        {"ipd full bridge", true, -0.6, 0.0, 4, FB, -3},
        {"ipd -0.0 counts as positive", true, -0.0, 0.0, 4, FB, 0},
    };
    for (const Case& c : cases) {
        const int got = c.ipd ? ipd_switching_function(c.m, c.tf, c.n, 1.0, c.type)
                              : ps_pwm_switching_function(c.m, c.tf, c.n, 1.0, c.type);
        EXPECT_EQ(got, c.expected) << c.what;
    }
    // A full-bridge count for -m is the negated count for m, in both schemes and at any time.
    for (const double tf : {0.0, 0.13, 0.41, 0.77})
        for (const double m : {0.1, 0.35, 0.6, 0.95}) {
            EXPECT_EQ(ps_pwm_switching_function(-m, tf, 7, 1.0, FB), -ps_pwm_switching_function(m, tf, 7, 1.0, FB));
            EXPECT_EQ(ipd_switching_function(-m, tf, 7, 1.0, FB), -ipd_switching_function(m, tf, 7, 1.0, FB));
        }
}

// Over one carrier period both schemes insert n |m| SMs on average; IPD only moves between two adjacent levels.
TEST(MmcSwitching, AverageCountFollowsTheReference) {
    const int n = 6, samples = 60000;
    for (const double m : {0.1, 0.37, 0.55, 0.83}) {  // n m not an integer: two levels
        double ps_sum = 0.0, ipd_sum = 0.0;
        int ipd_lo = n, ipd_hi = 0;
        for (int k = 0; k < samples; ++k) {
            const double t = (k + 0.5) / samples / 1000.0;  // one period of a 1 kHz carrier
            ps_sum += ps_pwm_switching_function(m, t, n, 1000.0, HB);
            const int level = ipd_switching_function(m, t, n, 1000.0, HB);
            ipd_sum += level;
            ipd_lo = std::min(ipd_lo, level);
            ipd_hi = std::max(ipd_hi, level);
        }
        EXPECT_NEAR(ps_sum / samples, n * m, 1e-3) << m;
        EXPECT_NEAR(ipd_sum / samples, n * m, 1e-3) << m;
        EXPECT_EQ(ipd_lo, static_cast<int>(std::floor(n * m)));
        EXPECT_EQ(ipd_hi, ipd_lo + 1);
    }
}

// ---- arm steps --------------------------------------------------------------------------------------------

TEST(MmcSteps, AverageAndMultilevelFormulas) {
    const AverageStepResult a = mmc_arm_average_step(100.0, 0.4, 10.0, 1e-4, 2e-3, 0.01);
    EXPECT_DOUBLE_EQ(a.v_b, 40.0);
    EXPECT_DOUBLE_EQ(a.v_C_next, 100.0 + 1e-4 * (0.4 * 10.0 - 100.0 * 0.01) / 2e-3);
    // m_b is not clamped.
    EXPECT_DOUBLE_EQ(mmc_arm_average_step(100.0, 1.5, 0.0, 1e-4, 2e-3, 0.0).v_b, 150.0);

    // At t f = 0 the PS-PWM count of m = 0.5 on 4 SMs is 1: q = 1/4.
    const MultilevelStepResult l1 = mmc_arm_multilevel_step(100.0, 0.5, 10.0, 1e-4, 0.0, 4, 2e-3, 1000.0, HB, 0.0,
                                                            ModulationScheme::ps_pwm);
    EXPECT_EQ(l1.s_b, 1);
    EXPECT_DOUBLE_EQ(l1.v_b, 25.0);
    EXPECT_DOUBLE_EQ(l1.v_C_next, 100.0 + 1e-4 * 0.25 * 10.0 / 2e-3);
    EXPECT_EQ(mmc_arm_multilevel_step(100.0, 0.6, 10.0, 1e-4, 0.0, 4, 2e-3, 1000.0, HB, 0.0, ModulationScheme::ipd).s_b,
              3);
}

TEST(MmcSteps, InputChecks) {
    std::vector<std::int8_t> b1(3), b2(3), mask(3);
    std::vector<double> until(3), toggled(3), v(3, 1.0);
    double v_C = 1.0;
    const auto L2 = [&](double dt, int n, double c, double t_dead) {
        mmc_arm_equivalent_step(v_C, b1.data(), b2.data(), until.data(), toggled.data(), 0.5, 1.0, dt, 0.0, n, c,
                                1e3, t_dead, 0.0, 0.0, ModulationScheme::ps_pwm, HB);
    };
    const auto L3 = [&](double dt, double c, double v0) {
        v[1] = v0;
        mmc_arm_detailed_step(v.data(), mask.data(), 0.5, 1.0, dt, 0.0, 3, c, 1e3, HB, BalancingMode::sort_and_select,
                              0.0, ModulationScheme::ps_pwm);
    };
    using IA = std::invalid_argument;
    EXPECT_EQ(message_of<IA>([] { mmc_arm_average_step(1.0, 0.5, 1.0, 0.0, 1.0, 0.0); }),
              "mmc_arm_average_step: dt must be > 0");
    EXPECT_EQ(message_of<IA>([] {
                  mmc_arm_multilevel_step(1.0, 0.5, 1.0, -1.0, 0.0, 3, 1.0, 1e3, HB, 0.0, ModulationScheme::ps_pwm);
              }),
              "mmc_arm_multilevel_step: dt must be > 0");
    EXPECT_EQ(message_of<IA>([&] { L2(std::nan(""), 3, 1.0, 0.0); }), "mmc_arm_equivalent_step: dt must be > 0");
    EXPECT_EQ(message_of<IA>([&] { L3(0.0, 1.0, 1.0); }), "mmc_arm_detailed_step: dt must be > 0");
    // Values that would give NaN or a division by zero.
    EXPECT_EQ(message_of<IA>([] { mmc_arm_average_step(1.0, 0.5, std::nan(""), 1e-4, 1.0, 0.0); }),
              "mmc_arm_average_step: i_b must be finite (got nan)");
    EXPECT_THROW(mmc_arm_average_step(1.0, 0.5, 1.0, 1e-4, 0.0, 0.0), IA);
    EXPECT_EQ(message_of<IA>([] {
                  mmc_arm_multilevel_step(1.0, 0.5, 1.0, 1e-4, 0.0, 0, 1.0, 1e3, HB, 0.0, ModulationScheme::ps_pwm);
              }),
              "mmc_arm_multilevel_step: n_sm must be > 0 (got 0)");
    EXPECT_THROW(L2(1e-4, 0, 1.0, 0.0), IA);
    EXPECT_THROW(L2(1e-4, 3, -1.0, 0.0), IA);
    EXPECT_THROW(L2(1e-4, 3, 1.0, -1e-6), IA);
    EXPECT_EQ(message_of<IA>([&] { L3(1e-4, 1.0, kInf); }),
              "mmc_arm_detailed_step: v_C_per_sm[1] must be finite (got inf)");
    // Nothing was written by the refused calls.
    EXPECT_EQ(v_C, 1.0);
    EXPECT_EQ(v[0], 1.0);
    EXPECT_EQ(mask, std::vector<std::int8_t>(3, 0));
    EXPECT_EQ(b1, std::vector<std::int8_t>(3, 0));
}

// Without dead time and minimum pulse width every SM takes its desired bits at once, so the SM-equivalent arm
// is the multilevel arm: same insertion, same voltages, for both cell types, both schemes and both current signs.
TEST(MmcSteps, EquivalentWithoutDeadTimeEqualsMultilevel) {
    const int n = 8;
    const double dt = 2e-5, c = 1e-3, f_c = 1e3;
    for (const SubmoduleType type : {HB, FB})
        for (const ModulationScheme scheme : {ModulationScheme::ps_pwm, ModulationScheme::ipd})
            for (const double i_dc : {40.0, -40.0}) {
                L2State st(n);
                double v2 = 500.0, v1 = 500.0;
                for (int k = 0; k < 1000; ++k) {
                    const double t = k * dt;
                    // Full bridges also see negative references; the current keeps one sign.
                    const double m = type == FB ? 0.9 * std::sin(2 * kPi * 50 * t) : 0.5 + 0.45 * std::sin(2 * kPi * 50 * t);
                    const double i_b = i_dc * (1.2 + std::sin(2 * kPi * 50 * t + 0.3));
                    const EquivalentStepResult a = l2(st, v2, m, i_b, dt, t, n, c, f_c, 0.0, 0.0, scheme, type);
                    const MultilevelStepResult b = mmc_arm_multilevel_step(v1, m, i_b, dt, t, n, c, f_c, type, 0.0, scheme);
                    ASSERT_EQ(a.s_u, 0);
                    ASSERT_EQ(type == FB ? a.s_w - a.s_n : a.s_w, b.s_b) << "step " << k;
                    ASSERT_DOUBLE_EQ(a.v_b, b.v_b);
                    ASSERT_DOUBLE_EQ(v2, b.v_C_next);
                    v1 = b.v_C_next;
                }
            }
}

// A toggle blocks the SM (both bits clear) until the first call at or after t + t_dead, which applies the bits
// desired at that call. While blocked, a half bridge conducts through its capacitor for i_b > 0 only, a full
// bridge with the sign of i_b.
TEST(MmcSteps, DeadTimeBlocksAndConductsByCurrentSign) {
    const double dt = 1e-6, t_dead = 2.5e-6;
    for (const SubmoduleType type : {HB, FB})
        for (const double i_b : {5.0, -5.0}) {
            L2State st(1);
            double v = 100.0;
            // m = 1 on a single SM: desired on; starting from both bits clear a transition starts at t = 0.
            EquivalentStepResult r = l2(st, v, 1.0, i_b, dt, 0.0, 1, 1e-3, 1e3, t_dead, 0.0, ModulationScheme::ipd, type);
            EXPECT_EQ(r.s_u, 1);
            EXPECT_EQ(st.until[0], t_dead);
            const double conducting = type == HB ? (i_b > 0 ? 1.0 : 0.0) : (i_b > 0 ? 1.0 : -1.0);
            EXPECT_DOUBLE_EQ(r.v_b, conducting * 100.0) << "blocked, i_b = " << i_b;
            EXPECT_DOUBLE_EQ(v, 100.0 + dt * conducting * i_b / 1e-3);
            for (const double t : {1e-6, 2e-6}) {
                r = l2(st, v, 1.0, i_b, dt, t, 1, 1e-3, 1e3, t_dead, 0.0, ModulationScheme::ipd, type);
                EXPECT_EQ(r.s_u, 1) << t;
                EXPECT_EQ(st.s1[0] + st.s2[0], 0);
            }
            r = l2(st, v, 1.0, i_b, dt, 3e-6, 1, 1e-3, 1e3, t_dead, 0.0, ModulationScheme::ipd, type);
            EXPECT_EQ(r.s_w, 1);
            EXPECT_EQ(r.s_u, 0);
            EXPECT_EQ(st.until[0], -kInf);
        }
}

// Full bridges with both bits clear outside a transition are deselected, i.e. bypassed: they add nothing.
TEST(MmcSteps, DeselectedFullBridgeIsBypassed) {
    L2State st(4);
    double v = 100.0;
    const EquivalentStepResult r = l2(st, v, 0.0, 5.0, 1e-6, 0.0, 4, 1e-3, 1e3, 1e-6, 0.0, ModulationScheme::ipd, FB);
    EXPECT_EQ(r.s_w + r.s_n + r.s_u, 0);
    EXPECT_EQ(r.v_b, 0.0);
    EXPECT_EQ(v, 100.0);
}

TEST(MmcSteps, MinimumPulseWidthHoldsAChangeBack) {
    L2State st(1);
    double v = 100.0;
    const double t_min = 10e-6;
    st.toggled[0] = -kInf;  // never toggled
    auto step = [&](double m, double t) {
        return l2(st, v, m, 1.0, 1e-6, t, 1, 1e-3, 1e3, 0.0, t_min, ModulationScheme::ipd, HB);
    };
    EXPECT_EQ(step(1.0, 0.0).s_w, 1);  // first toggle at t = 0
    EXPECT_EQ(step(0.0, 4e-6).s_w, 1);  // held: 4 us since the last toggle
    EXPECT_EQ(step(0.0, 9.9e-6).s_w, 1);
    const EquivalentStepResult r = step(0.0, 10e-6);
    EXPECT_EQ(r.s_w, 0);
    EXPECT_EQ(r.s_n, 1);
    EXPECT_EQ(st.toggled[0], 10e-6);
}

// The gate state is carried by the pair (last toggle, end of dead time), not by the sign of a time: a run that
// starts at negative times switches like any other.
TEST(MmcSteps, DeadTimeWorksAtNegativeTimes) {
    const int n = 4;
    const double dt = 1e-6, t_dead = 3e-6;
    L2State st(n);
    double v = 100.0;
    int inserted_late = 0;
    for (int k = 0; k < 50; ++k) {
        const double t = -1e-3 + k * dt;
        const EquivalentStepResult r = l2(st, v, 1.0, 1.0, dt, t, n, 1e-3, 1e3, t_dead, 0.0, ModulationScheme::ipd, HB);
        if (k < 3) EXPECT_EQ(r.s_u, n) << k;
        if (k >= 3) inserted_late = r.s_w;
    }
    EXPECT_EQ(inserted_late, n);
}

// ---- balancing and the detailed arm ------------------------------------------------------------------------

TEST(MmcBalancing, SelectionRules) {
    const std::vector<double> v = {3.0, 1.0, 4.0, 1.0, 5.0, 9.0};
    std::vector<std::int8_t> mask(v.size(), 7);
    auto pick = [&](int s, double i_b, BalancingMode mode) {
        const int got = select_inserted_submodules(v.data(), 6, s, i_b, mode, mask.data());
        EXPECT_EQ(got, s > 6 ? 6 : (s < -6 ? -6 : s));
        return mask;
    };
    using M = std::vector<std::int8_t>;
    // Charging: lowest voltages, equal voltages by index.
    EXPECT_EQ(pick(2, 1.0, BalancingMode::sort_and_select), (M{0, 1, 0, 1, 0, 0}));
    EXPECT_EQ(pick(3, 1.0, BalancingMode::sort_and_select), (M{1, 1, 0, 1, 0, 0}));
    // Discharging (positive count, negative current): highest voltages.
    EXPECT_EQ(pick(2, -1.0, BalancingMode::sort_and_select), (M{0, 0, 0, 0, 1, 1}));
    // A negative count charges with a negative current.
    EXPECT_EQ(pick(-2, -1.0, BalancingMode::sort_and_select), (M{0, -1, 0, -1, 0, 0}));
    EXPECT_EQ(pick(2, 1.0, BalancingMode::none), (M{1, 1, 0, 0, 0, 0}));
    EXPECT_EQ(pick(0, 1.0, BalancingMode::sort_and_select), (M{0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(pick(6, -1.0, BalancingMode::none), (M{1, 1, 1, 1, 1, 1}));
    EXPECT_EQ(pick(-9, 1.0, BalancingMode::sort_and_select), (M{-1, -1, -1, -1, -1, -1}));

    const std::vector<double> equal = {2.0, 2.0};
    std::vector<std::int8_t> two(2);
    select_inserted_submodules(equal.data(), 2, 1, 1.0, BalancingMode::sort_and_select, two.data());
    EXPECT_EQ(two, (M{1, 0}));
}

// One 50 Hz arm cycle after cycle: sort-and-select keeps the capacitor voltages together while the unbalanced arm
// (always the first SMs) drifts apart. Also checks the per-SM forward Euler against the arm totals.
TEST(MmcBalancing, SortAndSelectBoundsTheSpread) {
    const int n = 20;
    const double dt = 10e-6, c_sm = 2e-3, f_c = 150.0, v0 = 1000.0;
    auto spread_after = [&](BalancingMode mode) {
        std::vector<double> v(n, v0);
        std::vector<std::int8_t> mask(n);
        for (int k = 0; k < 4 * 2000; ++k) {  // four cycles
            const double t = k * dt, w = 2 * kPi * 50 * t;
            const double m = 0.5 - 0.45 * std::cos(w);
            const double i_b = 100.0 + 300.0 * std::cos(w);  // dc plus ac, so capacitors swing each cycle
            const double sum_before = std::accumulate(v.begin(), v.end(), 0.0);
            const DetailedStepResult r = mmc_arm_detailed_step(v.data(), mask.data(), m, i_b, dt, t, n, c_sm, f_c, HB,
                                                               mode, 0.0, ModulationScheme::ps_pwm);
            const double sum_after = std::accumulate(v.begin(), v.end(), 0.0);
            EXPECT_NEAR(sum_after - sum_before, dt * r.s_b * i_b / c_sm, 1e-9);
        }
        const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
        return *hi - *lo;
    };
    const double balanced = spread_after(BalancingMode::sort_and_select);
    const double unbalanced = spread_after(BalancingMode::none);
    // An SM inserted for one step moves by i dt / C = 0.2 V at the current peak: the balanced spread stays a few steps' worth.
    EXPECT_LT(balanced, 2.0);
    EXPECT_GT(unbalanced, 20.0 * balanced);
}

// ---- ThevArm ----------------------------------------------------------------------------------------------

TEST(ThevArm, ConstructionChecks) {
    using IA = std::invalid_argument;
    auto make = [](std::uint64_t n, double c, double r_on, double dt, double v0 = 0.0) {
        ThevArm arm(ThevArmParams{n, c, r_on, dt, v0});
    };
    const std::string first = "ThevArm: n_sm, c_sm and dt must all be positive";
    EXPECT_EQ(message_of<IA>([&] { make(0, 1e-3, 1e-3, 1e-6); }), first);
    EXPECT_EQ(message_of<IA>([&] { make(4, 1e-3, 1e-3, 0.0); }), first);
    EXPECT_EQ(message_of<IA>([&] { make(4, std::nan(""), 1e-3, 1e-6); }), first);
    EXPECT_EQ(message_of<IA>([&] { make(1000001, 1e-3, 1e-3, 1e-6); }),
              "ThevArm: n_sm = 1000001 is not a plausible arm (did a negative count convert to unsigned?)");
    EXPECT_EQ(message_of<IA>([&] { make(4, 1e-3, 0.0, 1e-6); }),
              "ThevArm: r_on must be positive (an ideal-metal arm makes R_eq singular with every SM bypassed)");
    EXPECT_THROW(make(4, 1e-3, 1e-3, 1e-6, std::nan("")), IA);

    ThevArm arm(ThevArmParams{4, 1e-3, 1e-3, 1e-6, 7.0});
    EXPECT_DOUBLE_EQ(arm.r_c(), 1e-6 / 2e-3);
    EXPECT_EQ(arm.v_c(), std::vector<double>(4, 7.0));
    EXPECT_EQ(arm.inserted(), std::vector<std::uint8_t>(4, 0));
    EXPECT_EQ(arm.total_stored_voltage(), 28.0);
    EXPECT_EQ(message_of<IA>([&] { arm.set_v_c(4, 1.0); }), "ThevArm::set_v_c: index out of range");
}

TEST(ThevArm, PreStepSelectsAndReportsTheBranch) {
    ThevArm arm(ThevArmParams{4, 1e-3, 2e-3, 1e-6, 0.0});
    for (const auto& [i, v] : std::vector<std::pair<int, double>>{{0, 10.0}, {1, 12.0}, {2, 9.0}, {3, 12.0}})
        arm.set_v_c(i, v);
    EXPECT_EQ(message_of<std::invalid_argument>([&] { arm.pre_step(1.0, 5); }),
              "ThevArm::pre_step: n_on = 5 exceeds n_sm = 4");
    EXPECT_EQ(arm.inserted(), std::vector<std::uint8_t>(4, 0));

    const double r_c = arm.r_c();
    ThevStep s = arm.pre_step(1.0, 2);  // charging: the two lowest
    EXPECT_EQ(arm.inserted(), (std::vector<std::uint8_t>{1, 0, 1, 0}));
    EXPECT_TRUE(s.r_changed);
    EXPECT_DOUBLE_EQ(s.r_eq, 4 * 2e-3 + 2 * r_c);
    EXPECT_DOUBLE_EQ(s.v_eq, 19.0);
    // Same count again: R_eq unchanged. The fold moved SMs 0 and 2 by (1 + 0) r_c.
    s = arm.pre_step(1.0, 2);
    EXPECT_FALSE(s.r_changed);
    // Discharging: the two highest, equal voltages by index.
    s = arm.pre_step(-1.0, 2);
    EXPECT_EQ(arm.inserted(), (std::vector<std::uint8_t>{0, 1, 0, 1}));
    EXPECT_TRUE(!s.r_changed);
    EXPECT_TRUE(arm.pre_step(-1.0, 3).r_changed);
}

// One SM inserted throughout under a constant current: the first fold adds r_c I (no history yet), every later
// one 2 r_c I. finalize_step folds the last step once; a pre_step after it does not fold that step again.
TEST(ThevArm, TrapezoidalFoldAndFinalize) {
    ThevArm arm(ThevArmParams{1, 1e-3, 1e-3, 1e-6, 100.0});
    const double I = 3.0, r_c = arm.r_c();
    arm.pre_step(0.0, 1);
    EXPECT_DOUBLE_EQ(arm.v_c()[0], 100.0);
    arm.pre_step(I, 1);
    EXPECT_DOUBLE_EQ(arm.v_c()[0], 100.0 + r_c * I);
    arm.pre_step(I, 1);
    EXPECT_DOUBLE_EQ(arm.v_c()[0], 100.0 + 3 * r_c * I);
    arm.finalize_step(I);
    EXPECT_DOUBLE_EQ(arm.v_c()[0], 100.0 + 5 * r_c * I);
    arm.pre_step(I, 1);
    EXPECT_DOUBLE_EQ(arm.v_c()[0], 100.0 + 5 * r_c * I);
    arm.finalize_step(I);
    EXPECT_DOUBLE_EQ(arm.v_c()[0], 100.0 + 7 * r_c * I);
}

// Over a run with a changing current and insertion count, the charge the capacitors gained (sum of C dV) is the
// trapezoidal integral of i_arm times the number of inserted SMs.
TEST(ThevArm, ConservesChargeOverARun) {
    const std::uint64_t n = 12;
    const double c = 2e-3, dt = 20e-6;
    ThevArm arm(ThevArmParams{n, c, 1e-3, dt, 500.0});
    for (std::uint64_t i = 0; i < n; ++i) arm.set_v_c(i, 500.0 + 3.0 * std::sin(1.7 * i));
    const double start = arm.total_stored_voltage();
    double integral = 0.0, a_prev = 0.0, i_prev = 0.0;
    const int steps = 2000;  // two 50 Hz cycles
    for (int k = 1; k <= steps; ++k) {
        const double w = 2 * kPi * 50 * k * dt;
        const auto n_on = static_cast<std::uint64_t>(std::lround(6.0 - 5.0 * std::cos(w)));
        arm.pre_step(i_prev, n_on);
        const double i_k = 50.0 + 200.0 * std::cos(w + 0.4);  // the network's answer for step k
        const double a_k = i_k * static_cast<double>(n_on);
        integral += 0.5 * dt * (a_prev + a_k);
        a_prev = a_k;
        i_prev = i_k;
    }
    arm.finalize_step(i_prev);
    EXPECT_NEAR(c * (arm.total_stored_voltage() - start), integral, 1e-9 * std::abs(integral) + 1e-12);
    EXPECT_GT(std::abs(integral), 1e-3);
}
