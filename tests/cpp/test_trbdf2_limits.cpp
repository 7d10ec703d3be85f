/*
 * Tests the TR-BDF2 step limits: the count of steps that h_max forces across a span, the step
 * bound a run uses, and the budget check that refuses a run whose forced steps exceed max_steps.
 * Each test builds options through span and, where a circuit is needed, a 1 kΩ, 1 µF RC driven
 * through its "in" node.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "circuit/builder.hpp"
#include "solvers/transient_trbdf2.hpp"

#include "test_util.hpp"

using builder::CircuitBuilder;
using solver::TrBdf2Options;
using test_util::message_of;

namespace {

// Sets only the span end and the maximum step, so every other option keeps its default.
TrBdf2Options span(double t_end, double h_max) {
    TrBdf2Options o;
    o.t_end = t_end;
    o.h_max = h_max;
    return o;
}

// The source is added first so that it drives "in"; the RC then runs from "in" through "out" to
// ground.
CircuitBuilder rc_fed_by(void (*add_source)(CircuitBuilder&)) {
    CircuitBuilder b;
    add_source(b);
    b.add_resistor("R", "in", "out", 1e3).add_capacitor("C", "out", "gnd", 1e-6);
    return b;
}

}  // namespace

// Steps of at most h_max that reach within h_min of the end: a quotient a rounding above a whole number is that
// number, anything more is one step more.
TEST(TrBdf2Limits, ForcedStepsCountTheStepsOfHMaxAcrossTheSpan) {
    // A span of 1.0 divided by steps of 1e-7 is exactly 1e7 steps.
    EXPECT_EQ(solver::trbdf2_forced_steps(1.0, 1e-11, 1e-7), 10000000u);
    EXPECT_EQ(solver::trbdf2_forced_steps(1.0 + 2e-7, 1e-11, 1e-7), 10000002u);
    EXPECT_EQ(solver::trbdf2_forced_steps(1e-3, 1e-14, 1e-4), 10u);
    EXPECT_EQ(solver::trbdf2_forced_steps(1e-3, 1e-14, 1.0), 1u);   // one step, cut to the span
    EXPECT_EQ(solver::trbdf2_forced_steps(1e-3, 2e-3, 1e-4), 0u);   // already within h_min of the end
    // The quotient overflows 64 bits, so the count saturates at the largest value.
    EXPECT_EQ(solver::trbdf2_forced_steps(1e4, 1e-7, 5e-324), std::numeric_limits<std::uint64_t>::max());
}

TEST(TrBdf2Limits, TheStepBoundIsHMaxOrTheAutomaticOne) {
    struct Case {
        void (*add_source)(CircuitBuilder&);
        double t_end, h_max, bound;
    };
    // With an h_max of zero or below, the expected bound depends on the source: 2e-3 for a 2 s
    // span with a DC source, 5e-7 for 100 kHz PWM.
    const Case cases[] = {
        {[](CircuitBuilder& b) { b.add_voltage_source("V", "in", "gnd", 1.0); }, 2.0, 0.0, 2e-3},
        {[](CircuitBuilder& b) { b.add_voltage_source("V", "in", "gnd", 1.0); }, 2.0, 0.25, 0.25},
        {[](CircuitBuilder& b) { b.add_pwm_voltage_source("V", "in", "gnd", 1.0, 0.0, 1e5, 0.5); }, 1.0, -1.0, 5e-7},
        {[](CircuitBuilder& b) { b.add_sine_voltage_source("V", "in", "gnd", 0.0, 1.0, 50.0); }, 1.0, 0.0, 1e-3},
        {[](CircuitBuilder& b) { b.add_pulse_voltage_source("V", "in", "gnd", 0.0, 1.0, 0.0, 3e-6, 1e-3); }, 1.0, 0.0,
         1e-6},
    };
    for (const Case& c : cases) {
        const CircuitBuilder b = rc_fed_by(c.add_source);
        EXPECT_DOUBLE_EQ(solver::trbdf2_step_bound(b.graph(), b.pool(), span(c.t_end, c.h_max)), c.bound)
            << c.t_end << " " << c.h_max;
    }
}

TEST(TrBdf2Limits, ABudgetThatHMaxAloneExceedsIsRefusedNamingBoth) {
    const CircuitBuilder b = rc_fed_by([](CircuitBuilder& c) { c.add_voltage_source("V", "in", "gnd", 1.0); });
    auto refusal = [&](const TrBdf2Options& o) {
        return message_of<std::invalid_argument>([&] { solver::require_trbdf2_step_budget(b.graph(), b.pool(), o); });
    };
    // 1 s in steps of 1e-7 is 1e7 steps, equal to the default max_steps of 10000000, so the run is
    // accepted.
    EXPECT_NO_THROW(solver::require_trbdf2_step_budget(b.graph(), b.pool(), span(1.0, 1e-7)));  // exactly the cap
    // 100 s divided by 1e-7 is 1e9 steps; the suggested h_max is 100 / 1e7 = 1e-5 s, and the
    // suggested span is 1e7 × 1e-7 = 1 s.
    EXPECT_EQ(refusal(span(100.0, 1e-7)),
              "run_transient_trbdf2: h_max = 1e-07 s forces at least 1e+09 steps over the span of 100 s, more than "
              "the step cap max_steps = 10000000; give an h_max of at least 1e-05 s, or run spans of at most 1 s, "
              "each continued from the last with resume_from");
    TrBdf2Options small = span(1e-3, 0.0);  // automatic: a thousandth of the span
    small.max_steps = 999;
    // rfind at position 0 returns 0 only when the message begins with this text.
    EXPECT_EQ(refusal(small).rfind("run_transient_trbdf2: h_max = 0 (automatic: 1e-06 s) forces at least 1000 steps", 0),
              0u)
        << refusal(small);
    // 1e-3 s in automatic steps of 1e-6 is 1000 steps, which fits a cap of 1000.
    small.max_steps = 1000;
    EXPECT_NO_THROW(solver::require_trbdf2_step_budget(b.graph(), b.pool(), small));
    // The run's own option checks come first, with the run's messages.
    EXPECT_EQ(refusal(span(0.0, 1e-7)), "run_transient_trbdf2: t_end must exceed t_start");
    EXPECT_EQ(refusal(span(1.0, 5e-324)).rfind("run_transient_trbdf2: h_max = 5e-324 is too short", 0), 0u)
        << refusal(span(1.0, 5e-324));
}
