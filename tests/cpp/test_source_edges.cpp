#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "circuit/builder.hpp"
#include "solvers/source_rhs.hpp"

namespace {

using builder::CircuitBuilder;

constexpr double kInf = std::numeric_limits<double>::infinity();

struct EdgeCase {
    std::string name;
    std::function<void(CircuitBuilder&)> build;
    // t (off every corner by far more than rounding), the first corner later than t (kInf: none)
    std::vector<std::pair<double, double>> after;
};

// The corners of the value laws, by hand: a pulse's start, end of rise, start and end of fall (each period when
// it repeats, none before its start), a PWM source's rising and falling edges for all t; none for a source whose
// levels are equal or whose duty leaves it at one level.
TEST(SourceEdges, FirstCornerAfterEachInstantFollowsTheValueLaws) {
    const std::vector<EdgeCase> cases = {
        {"one-shot pulse with ramps",
         [](CircuitBuilder& b) {
             b.add_pulse_voltage_source("P", "a", "gnd", 0.0, 1.0, 1e-6, 2e-6, 0.0, 0.1e-6, 0.2e-6);
         },
         {{-1.0, 1e-6}, {0.0, 1e-6}, {1.05e-6, 1.1e-6}, {2e-6, 3.1e-6}, {3.2e-6, 3.3e-6}, {3.35e-6, kInf}}},
        {"periodic pulse with jumps",
         [](CircuitBuilder& b) { b.add_pulse_voltage_source("P", "a", "gnd", 2.0, -1.0, 1e-6, 1e-6, 5e-6); },
         {{-3e-6, 1e-6}, {1.5e-6, 2e-6}, {2.5e-6, 6e-6}, {7.5e-6, 11e-6}, {1e-3 + 1.5e-6, 1e-3 + 2e-6}}},
        {"pulse whose fall outlasts its period",
         [](CircuitBuilder& b) { b.add_pulse_voltage_source("P", "a", "gnd", 0.0, 1.0, 0.0, 3e-6, 4e-6, 0.0, 2e-6); },
         {{0.5e-6, 3e-6}, {3.5e-6, 4e-6}}},
        {"pulse between equal levels",
         [](CircuitBuilder& b) { b.add_pulse_voltage_source("P", "a", "gnd", 1.0, 1.0, 1e-6, 1e-6); },
         {{0.0, kInf}}},
        {"pwm with a phase",
         [](CircuitBuilder& b) { b.add_pwm_voltage_source("W", "a", "gnd", 5.0, 0.0, 1e5, 0.25, 1e-6); },
         {{-5e-6, 1e-6}, {0.0, 1e-6}, {1.5e-6, 3.5e-6}, {3.6e-6, 11e-6}, {0.1 + 2e-6, 0.1 + 3.5e-6}}},
        {"pwm held high", [](CircuitBuilder& b) { b.add_pwm_voltage_source("W", "a", "gnd", 5.0, 0.0, 1e5, 1.0); },
         {{0.0, kInf}}},
        {"pwm held low", [](CircuitBuilder& b) { b.add_pwm_voltage_source("W", "a", "gnd", 5.0, 0.0, 1e5, 0.0); },
         {{0.0, kInf}}},
        {"the earlier of two sources",
         [](CircuitBuilder& b) {
             b.add_pwm_voltage_source("W", "a", "gnd", 5.0, 0.0, 1e5, 0.5);
             b.add_pulse_voltage_source("P", "c", "gnd", 0.0, 1.0, 7e-6, 1e-6);
             b.add_sine_voltage_source("S", "d", "gnd", 0.0, 1.0, 1e3);  // smooth: no corners
         },
         {{0.5e-6, 5e-6}, {5.5e-6, 7e-6}, {7.5e-6, 8e-6}, {9e-6, 10e-6}, {21e-6, 25e-6}}},
    };
    for (const EdgeCase& c : cases) {
        SCOPED_TRACE(c.name);
        CircuitBuilder b;
        c.build(b);
        b.add_resistor("R", "a", "gnd", 1.0);
        solver::SourceEdges edges;
        edges.build(b.pool(), b.graph());
        for (const auto& [t, want] : c.after) {
            SCOPED_TRACE(t);
            const double got = edges.first_after(t);
            if (std::isinf(want)) {
                EXPECT_TRUE(std::isinf(got) && got > 0.0) << got;
            } else {
                EXPECT_NEAR(got, want, 1e-12 * std::fabs(want) + 1e-18);
                EXPECT_GT(got, t);
            }
        }
    }
}

TEST(SourceEdges, EveryWayToACornerGivesTheSameNumber) {
    // A resumed run looks for the next corner from its own start; the run it continues found it from an earlier
    // corner. Both must be handed the identical value, whatever instant before it they ask from.
    CircuitBuilder b;
    b.add_pwm_voltage_source("W", "a", "gnd", 5.0, 0.0, 3e5, 0.3, 0.7e-6);
    b.add_pulse_voltage_source("P", "c", "gnd", 0.0, 1.0, 0.3e-6, 1e-6, 2.7e-6, 0.1e-6, 0.2e-6);
    solver::SourceEdges edges;
    edges.build(b.pool(), b.graph());
    double c = -1e-6;
    for (int k = 0; k < 400; ++k) {
        const double next = edges.first_after(c);
        ASSERT_GT(next, c);
        for (const double frac : {0.999, 0.5, 1e-3}) {
            const double from = c + frac * (next - c);
            if (from < next) EXPECT_EQ(edges.first_after(from), next) << "from " << from;
        }
        c = next;
    }
    EXPECT_GT(c, 100e-6);
}

}  // namespace
