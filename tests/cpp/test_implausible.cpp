/*
 * Tests the implausible-voltage check. A hand-built graph and pool give the source scale, the
 * largest voltage their sources can produce; a synthetic result's node samples are then searched
 * for a peak above a factor times that scale, and the finding is described as text. No solver
 * runs: each result is filled in directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "circuit/pool.hpp"
#include "circuit/topology.hpp"
#include "solvers/implausible.hpp"
#include "solvers/records.hpp"

using topology::BranchKind;

namespace {

struct Circuit {
    topology::Graph g;
    pwl::DevicePool p;
    std::int32_t src(std::int32_t a, std::int32_t b) { return g.add_branch(a, b, BranchKind::Source, ""); }
};

// Sample i gets time i·dt, so a finding's t_peak follows from its row index alone.
solver::SimulationResult result_with(const std::vector<std::vector<double>>& rows, double dt) {
    solver::SimulationResult r;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        r.times.push_back(static_cast<double>(i) * dt);
        r.states.push_back(rows[i]);
        r.event_iteration_count.push_back(0);
    }
    return r;
}

}  // namespace

TEST(ImplausibleVoltage, SourceScale) {
    Circuit c;
    const auto a = c.g.add_node("a"), b = c.g.add_node("b"), s = c.g.add_node("s");
    c.p.add_voltage_source(c.src(a, -1), -10.0);
    c.p.add_ideal_transformer(c.src(s, -1), a, -1, 5.0);
    // The 10 V source magnitude times the step-up ratio 5 gives 50.
    EXPECT_DOUBLE_EQ(solver::implausible_source_scale(c.g, c.p), 50.0);

    pwl::SineVoltageSourceParams sine;
    sine.v_dc = 20.0;
    sine.v_amplitude = -15.0;
    c.p.add_sine_voltage_source(c.src(b, -1), sine);
    c.p.add_current_source(c.src(b, -1), 1e6);  // current sources do not count
    c.p.add_ideal_transformer(c.src(s, b), a, -1, 0.5);  // a step-down ratio does not scale
    // The sine contributes 20 + 15 = 35 V, and 35 · 5 = 175.
    EXPECT_DOUBLE_EQ(solver::implausible_source_scale(c.g, c.p), 175.0);
}

TEST(ImplausibleVoltage, FindAndDescribe) {
    Circuit c;
    const auto in = c.g.add_node("in"), sw = c.g.add_node("sw");
    (void)sw;
    c.p.add_voltage_source(c.src(in, -1), 12.0);
    // Three samples of (v_in, v_sw, i_src): node sw spikes to 1500 V at the second sample, and -1500 V later
    // (a tie keeps the earlier sample); the branch current column is never a node.
    const auto r = result_with({{12, 0, 1e6}, {12, 1500, 0}, {12, -1500, 0}, {12, 900, 0}}, 1e-6);

    // The threshold is 100 · 12 = 1200 V; only the ±1500 V samples pass, and the earlier one at t
    // = 1e-6 wins, giving 1500 / 12 = 125.
    const solver::ImplausibleVoltage f = solver::find_implausible_voltage(c.g, c.p, r, 100.0);
    EXPECT_EQ(f.node, 1);
    EXPECT_EQ(f.peak, 1500.0);
    EXPECT_EQ(f.source_scale, 12.0);
    EXPECT_EQ(f.t_peak, 1e-6);
    const std::string text = solver::describe_implausible_voltage(c.g, c.p, f);
    EXPECT_EQ(text.rfind("node sw reached 1.500e+03 V at t = 1e-06 s, but the largest voltage any source in this "
                         "circuit can produce is 12 V — a factor of 125. Nothing in the solver is wrong",
                         0),
              0u)
        << text;

    // Nothing above the threshold, a zero factor, no samples, or a VCVS: nothing found.
    EXPECT_EQ(solver::find_implausible_voltage(c.g, c.p, r, 200.0).node, -1);
    // A zero factor finds nothing.
    EXPECT_EQ(solver::find_implausible_voltage(c.g, c.p, r, 0.0).node, -1);
    EXPECT_EQ(solver::find_implausible_voltage(c.g, c.p, solver::SimulationResult{}, 100.0).node, -1);
    const solver::ImplausibleVoltage none;
    EXPECT_EQ(solver::describe_implausible_voltage(c.g, c.p, none), "");

    // Once a VCVS is present, the same samples find nothing.
    c.p.add_vcvs(c.src(in, -1), in, -1, 2.0);
    EXPECT_EQ(solver::find_implausible_voltage(c.g, c.p, r, 100.0).node, -1);
}

// An empty node name is labelled by its index, as #0.
TEST(ImplausibleVoltage, UnnamedNodeLabel) {
    Circuit c;
    const auto a = c.g.add_node("");
    c.p.add_voltage_source(c.src(a, -1), 1.0);
    // 500 V exceeds 100 · 1 V at the only sample, t = 0.
    const auto r = result_with({{500.0, 0.0}}, 1.0);
    const auto f = solver::find_implausible_voltage(c.g, c.p, r, 100.0);
    ASSERT_EQ(f.node, 0);
    EXPECT_EQ(solver::describe_implausible_voltage(c.g, c.p, f).rfind("node #0 reached 5.000e+02 V at t = 0 s", 0),
              0u);
}
