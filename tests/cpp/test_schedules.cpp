// Native switch schedules: the width checks the runs rely on, and edge search at awkward times.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "control/schedules.hpp"

namespace {

using topology::SwitchStateMask;

SwitchStateMask bits(std::uint64_t width, std::initializer_list<std::uint64_t> on) {
    SwitchStateMask m(width);
    for (auto b : on) m.set(b, true);
    return m;
}

TEST(NativeSchedules, CheckWidthCoversEveryMask) {
    const sources::NativePwm2Switch pwm(1e-4, 0.5, 3, true);
    EXPECT_NO_THROW(pwm.check_width(3, "run"));
    EXPECT_THROW(pwm.check_width(2, "run"), std::invalid_argument);

    // Masks of different widths cannot all fit one circuit: refused at construction, naming both widths.
    try {
        sources::NativeMultiMaskPwm(1e-4, {0.5, 1.0}, {bits(3, {0}), bits(4, {1})});
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()),
                  "NativeMultiMaskPwm: masks must all have the same width; mask 0 has 3 switches but mask 1 has 4");
    }
    const sources::NativeMultiMaskPwm even(1e-4, {0.5, 1.0}, {bits(3, {0}), bits(3, {1})});
    EXPECT_NO_THROW(even.check_width(3, "run"));
    EXPECT_THROW(even.check_width(4, "run"), std::invalid_argument);
    try {
        pwm.check_width(5, "run_transient");
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()).rfind("run_transient: ", 0), 0u);
    }
}

TEST(NativeSchedules, NegativeSwitchCountIsRefusedBeforeAllocation) {
    EXPECT_THROW(sources::NativePwm2Switch(1e-4, 0.5, -1, true), std::invalid_argument);
    EXPECT_THROW(sources::NativePwm2Switch(1e-4, 0.5, std::numeric_limits<std::int32_t>::min(), true),
                 std::invalid_argument);
}

TEST(NativeSchedules, NextEdgeStrictlyAfterOnAGrid) {
    const double T = 1e-4;
    const sources::NativePwm2Switch pwm(T, 0.5, 2, true);
    const sources::NativeMultiMaskPwm multi(T, {0.5, 1.0}, {bits(2, {0}), bits(2, {1})});
    for (int k = 0; k < 20000; ++k) {
        const double t = k * (T / 2);  // every edge, computed the way a caller would
        const double a = pwm.next_edge_after(t);
        const double b = multi.next_edge_after(t);
        ASSERT_GT(a, t) << k;
        ASSERT_GT(b, t) << k;
        ASSERT_NEAR(a, t + T / 2, 1e-9 * T) << k;
        ASSERT_NEAR(b, t + T / 2, 1e-9 * T) << k;
    }
}

TEST(Makers, CombinedSkipsEmptyEntriesAndTrims) {
    std::vector<sources::SwitchScheduleFn> fns;
    fns.emplace_back();  // empty entry
    fns.emplace_back([](double) { return bits(130, {0, 63, 64, 70, 129}); });
    const auto f = sources::make_combined_switch_fn(70, std::move(fns));
    const SwitchStateMask m = f(0.0);
    EXPECT_EQ(m, bits(70, {0, 63, 64}));
}

TEST(Makers, IndicesAreCheckedWhenMade) {
    EXPECT_THROW(sources::make_pwm_switch_fn(1e3, 0.5, 3, 3, 0.0), std::out_of_range);
    EXPECT_THROW(sources::make_dead_time_pwm_pair_fn(1e3, 0.5, 0, 3, 3, 0.0, 0.0), std::out_of_range);
    sources::ThreePhaseLegIndices legs{0, 1, 2, 3, 4, 5};
    EXPECT_NO_THROW(sources::make_three_phase_spwm_fn(1e4, 50, 0.5, legs, 6, 0.0, 0.0, 0.0));
    legs.ls_c = 6;
    EXPECT_THROW(sources::make_three_phase_spwm_fn(1e4, 50, 0.5, legs, 6, 0.0, 0.0, 0.0), std::out_of_range);
}

}  // namespace
