// Topology preflight: detection of unreferenced subnets, the reference ties and the report texts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "circuit/builder.hpp"
#include "circuit/preflight.hpp"

#include <fmt/format.h>

using builder::CircuitBuilder;
using pwl::PreflightIssue;
using pwl::PreflightOptions;

namespace {

const std::string kIsoTail =
    " has no connection to ground through any device \xE2\x80\x94 a galvanically isolated subnet (a transformer "
    "secondary, say) has no voltage reference, so its MNA equations are singular. Tying one of its nodes to ground "
    "through a high-value resistor (1e+09 \xCE\xA9) supplies the reference without bonding the nets.";

const std::string kNoDcTail =
    " has no DC path to ground \xE2\x80\x94 it is reachable only through capacitors (open at DC), current sources "
    "(no conductance) or nonlinear devices (which the DC assembly stamps as open circuits), so the DC operating "
    "point and any static (dt = 0) build are singular there. A high-value bleeder to ground (1e+09 \xCE\xA9) fixes "
    "it without loading the node.";

PreflightOptions report_only() {
    PreflightOptions o;
    o.auto_regularize = false;
    return o;
}

}  // namespace

TEST(Preflight, WellPosedCircuitsReportNothing) {
    CircuitBuilder empty;
    const auto r0 = empty.run_preflight();
    EXPECT_TRUE(r0.empty());
    EXPECT_EQ(r0.summary(), "");
    EXPECT_EQ(r0.num_fixed(), 0u);

    CircuitBuilder b;
    b.add_voltage_source("V1", "in", "0", 10.0)
        .add_resistor("R1", "in", "out", 1.0)
        .add_inductor("L1", "out", "0", 1e-3);
    b.add_mosfet("M1", "out", "0");  // a switch conducts at DC in either state
    const auto before = b.num_branches();
    EXPECT_TRUE(b.run_preflight().empty());
    EXPECT_EQ(b.num_branches(), before);
}

TEST(Preflight, FloatingResistorGetsATieAndTheExactSummary) {
    CircuitBuilder b;
    b.add_resistor("R1", "a", "b", 100.0);

    // With repair switched off, the one finding anchors at node 0 ('a') and lists both nodes of
    // the floating piece. Ids 0 and 1 follow the order in which a and b were created.
    const auto seen = b.run_preflight(report_only());
    ASSERT_EQ(seen.findings.size(), 1u);
    EXPECT_EQ(seen.findings[0].issue, PreflightIssue::IsolatedSubnet);
    EXPECT_EQ(seen.findings[0].anchor_node, 0);
    EXPECT_EQ(seen.findings[0].component, (std::vector<std::int32_t>{0, 1}));
    EXPECT_EQ(seen.findings[0].inserted_resistance, 0.0);
    EXPECT_FALSE(seen.findings[0].was_fixed());
    EXPECT_EQ(seen.num_fixed(), 0u);
    EXPECT_EQ(b.num_branches(), 1);  // reporting changes nothing

    // The default run repairs. The tie is named from the R_auto_iso_ prefix plus the anchor's
    // name, and its 1e9 ohms shows up both in the detail and in inserted_resistance.
    const auto report = b.run_preflight();
    ASSERT_EQ(report.findings.size(), 1u);
    const auto& f = report.findings[0];
    const std::string detail = "the 2-node subnet containing node 'a'" + kIsoTail +
                               " Tarvex inserted 'R_auto_iso_a' (1e+09 \xCE\xA9 to ground).";
    EXPECT_EQ(f.detail, detail);
    EXPECT_EQ(f.inserted_resistance, 1e9);
    EXPECT_TRUE(f.was_fixed());
    EXPECT_EQ(report.summary(),
              "Tarvex preflight: 1 topology issue(s) found, 1 auto-regularized.\n  * " + detail);

    const std::int32_t tie = b.branch_id_of("R_auto_iso_a");
    // The tie runs from the anchor (node 0) to node -1, which stands for ground here. It is stored
    // as a linear passive branch whose conductance is 1/1e9 = 1e-9.
    EXPECT_EQ(b.graph().branch(static_cast<std::size_t>(tie)).node_a, 0);
    EXPECT_EQ(b.graph().branch(static_cast<std::size_t>(tie)).node_b, -1);
    EXPECT_EQ(b.graph().branch(static_cast<std::size_t>(tie)).kind, topology::BranchKind::PassiveLinear);
    EXPECT_DOUBLE_EQ(b.pool().resistor_params(tie).G, 1e-9);

    // The tie now gives the subnet a reference, so a second run finds nothing. The count stays at
    // 2: R1 plus the tie.
    EXPECT_TRUE(b.run_preflight().empty());  // repaired circuits stay quiet
    EXPECT_EQ(b.num_branches(), 2);
}

TEST(Preflight, DcOpenPathsAreFlagged) {
    CircuitBuilder b;
    b.add_voltage_source("V1", "a", "0", 1.0)
        .add_resistor("R1", "a", "b", 1.0)
        .add_capacitor("C1", "b", "c", 1e-6)       // c hangs on a capacitor
        .add_current_source("I1", "d", "0", 1e-3)  // d is fed only by a current source
        .add_resistor("R2", "d", "e", 1.0);
    // There are two separate DC-open pieces: c reaches the grounded net only through C1, and {d,
    // e} only through I1. The test expects c's finding first and d's second.
    const auto r = b.run_preflight(report_only());
    ASSERT_EQ(r.findings.size(), 2u);
    EXPECT_EQ(r.findings[0].issue, PreflightIssue::NoDcPathToGround);
    EXPECT_EQ(r.findings[0].anchor_node, b.node_id_of("c"));
    EXPECT_EQ(r.findings[0].detail, "node 'c'" + kNoDcTail);
    EXPECT_EQ(r.findings[1].anchor_node, b.node_id_of("d"));
    EXPECT_EQ(r.findings[1].component, (std::vector<std::int32_t>{b.node_id_of("d"), b.node_id_of("e")}));
    EXPECT_EQ(r.findings[1].detail, "node 'd'" + kNoDcTail);  // node label even for a multi-node piece

    // A saturable inductor conducts at DC; a level-1 MOSFET channel does not.
    CircuitBuilder m;
    m.add_voltage_source("V1", "x", "0", 1.0);
    const auto y = m.get_or_create_node("y"), z = m.get_or_create_node("z");
    // Both nonlinear devices are added as raw branches. The single expected finding, anchored at
    // z, shows that preflight counts the saturable inductor as a DC path to y but not the MOSFET
    // channel to z.
    const auto sat = m.add_branch("Lsat", m.node_id_of("x"), y, topology::BranchKind::Nonlinear);
    m.pool().add_saturable_inductor(sat, pwl::SaturableInductorParams{1e-3, 1.0, 1e-5, nullptr, nullptr});
    const auto ch = m.add_branch("M1", m.node_id_of("x"), z, topology::BranchKind::Nonlinear);
    m.pool().add_mosfet_level1(ch, m.node_id_of("x"), pwl::MosfetLevel1Params{1.0, 2.0, 0.02, 15.0});
    const auto rm = m.run_preflight(report_only());
    ASSERT_EQ(rm.findings.size(), 1u);
    EXPECT_EQ(rm.findings[0].anchor_node, z);
}

TEST(Preflight, IsolatedSubnetWithACapacitorSplitIsRepairedInOneSweep) {
    CircuitBuilder b;
    b.add_resistor("R1", "p", "q", 1.0).add_capacitor("C1", "q", "r", 1e-6);
    b.add_voltage_source("V1", "main", "0", 1.0);
    // p, q and r form one subnet with no ground path, which gives an isolated finding anchored at
    // p. Once that tie is in, r still sits behind C1, which gives a DC finding anchored at r. Both
    // are repaired in the same run, so num_fixed is 2 and a rerun is silent.
    const auto r = b.run_preflight();
    ASSERT_EQ(r.findings.size(), 2u);
    EXPECT_EQ(r.findings[0].issue, PreflightIssue::IsolatedSubnet);
    EXPECT_EQ(r.findings[0].component, (std::vector<std::int32_t>{0, 1, 2}));
    EXPECT_EQ(r.findings[1].issue, PreflightIssue::NoDcPathToGround);  // the DC piece {p, q} shares the anchor
    EXPECT_EQ(r.findings[1].anchor_node, b.node_id_of("r"));
    EXPECT_NO_THROW(b.branch_id_of("R_auto_iso_p"));
    EXPECT_NO_THROW(b.branch_id_of("R_auto_iso_r"));
    EXPECT_EQ(r.num_fixed(), 2u);
    EXPECT_TRUE(b.run_preflight().empty());
}

TEST(Preflight, UnnamedNodesAndSingleNodeLabels) {
    CircuitBuilder b;
    b.add_voltage_source("V1", "a", "0", 1.0);
    b.get_or_create_node("x");
    b.get_or_create_node("y");
    b.get_or_create_node("");  // node 3, no name, no branch
    // node_label quotes a stored name. For an unnamed node, an id past the graph or a negative id,
    // it falls back to '#' plus the id.
    EXPECT_EQ(pwl::node_label(b.graph(), 3), "node #3");
    EXPECT_EQ(pwl::node_label(b.graph(), 1), "node 'x'");
    EXPECT_EQ(pwl::node_label(b.graph(), 99), "node #99");
    EXPECT_EQ(pwl::node_label(b.graph(), -1), "node #-1");

    PreflightOptions o;
    // A custom prefix changes the tie names: a named node appends its name (tie_x), and an unnamed
    // node appends n and its id (tie_n3).
    o.name_prefix = "tie_";
    const auto r = b.run_preflight(o);
    // Nodes x, y and the unnamed node 3 each sit alone with no branch, so each gets its own
    // finding. The test expects x first and node 3 last.
    ASSERT_EQ(r.findings.size(), 3u);
    EXPECT_EQ(r.findings[0].detail.rfind("node 'x' has no connection", 0), 0u);
    EXPECT_EQ(r.findings[2].detail.rfind("node #3 has no connection", 0), 0u);
    EXPECT_NO_THROW(b.branch_id_of("tie_x"));
    EXPECT_NO_THROW(b.branch_id_of("tie_n3"));
    EXPECT_EQ(r.summary().rfind("Tarvex preflight: 3 topology issue(s) found, 3 auto-regularized.\n  * node 'x'", 0),
              0u);
}

TEST(Preflight, RefusedOptionsChangeNothing) {
    const double inf = std::numeric_limits<double>::infinity();
    // 1e-320 is positive and finite, but its conductance 1/R is not.
    for (double R : {0.0, -1.0, inf, std::nan(""), 1e-320}) {
        CircuitBuilder b;
        b.add_resistor("R1", "a", "b", 1.0);
        PreflightOptions o;
        o.tie_resistance = R;
        try {
            b.run_preflight(o);
            // Reaching this line means run_preflight returned instead of throwing.
            ADD_FAILURE() << "accepted tie_resistance " << R;
        } catch (const std::invalid_argument& e) {
            // The message formats R with fmt's default formatting, so the expected text is built
            // the same way, including for inf and nan.
            EXPECT_EQ(std::string(e.what()),
                      "run_preflight: tie_resistance must be a positive, finite value (got " + fmt::format("{}", R) +
                          "). It becomes a conductance 1/R, so 0 would stamp an infinity and quietly turn the whole "
                          "solution into NaN.");
        }
        o.auto_regularize = false;  // refused even when only reporting
        EXPECT_THROW(b.run_preflight(o), std::invalid_argument);
        // The refusal comes before any insertion, so the builder still holds only R1 after both
        // attempts.
        EXPECT_EQ(b.num_branches(), 1);
    }

    // A tie name that is already a component name: the duplicate-name error, nothing inserted.
    CircuitBuilder b;
    // The second resistor takes the name that the tie for node 'a' would get, so the repair hits
    // the duplicate-name check. Since it grounds u, a and b are still left floating.
    b.add_resistor("R1", "a", "b", 1.0).add_resistor("R_auto_iso_a", "u", "0", 1.0);
    EXPECT_THROW(b.run_preflight(), std::invalid_argument);
    // The name collision stops the repair without adding a branch, so the count stays at the two
    // resistors.
    EXPECT_EQ(b.num_branches(), 2);
}
