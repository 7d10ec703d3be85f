// Circuit builder: nodes, names, aliases, initial conditions, labels, device adders and their refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "circuit/builder.hpp"
#include "numerics/cache.hpp"
#include "test_util.hpp"

using test_util::message_of;
using builder::CircuitBuilder;
using topology::BranchKind;

namespace {

// Suffix the builder appends after the "already used by branch N" part of its duplicate-name
// message. The tests compare the whole message, so any change to that wording in the builder has
// to be mirrored here.
const char* kDuplicateTail =
    ". Names must be unique \xE2\x80\x94 `branch_id_of` and every name-based accessor, trace and diagnostic resolve "
    "by name, so a second device with this one would be unreachable and the first would answer for it. (Building "
    "repeated cells? `define_subsystem` scopes names for you: leg_a/sm17/D2.)";

// Copies an Eigen vector into a std::vector so that EXPECT_EQ can compare a whole state against a
// brace list and print both sides on failure.
std::vector<double> to_vec(const Eigen::VectorXd& x) { return std::vector<double>(x.data(), x.data() + x.size()); }

}  // namespace

// Node ids are handed out in order of first creation. Only the exact spellings "gnd", "GND" and
// "0" mean ground, so "Gnd" and "ground" become ordinary nodes 0 and 1.
TEST(BuilderNodes, GroundNamesAndCreationOrder) {
    CircuitBuilder b;
    // Each ground spelling answers -1, both when creating and when looking up, and adds no node;
    // the count checked below stays 0.
    for (const char* g : {"gnd", "GND", "0"}) {
        EXPECT_EQ(b.get_or_create_node(g), -1);
        EXPECT_EQ(b.node_id_of(g), -1);
    }
    EXPECT_EQ(b.graph().num_nodes(), 0u);
    EXPECT_EQ(b.get_or_create_node("Gnd"), 0);
    EXPECT_EQ(b.get_or_create_node("ground"), 1);
    // The empty string is an ordinary node name. The first call creates id 2, and the second
    // returns that same id without creating anything.
    EXPECT_EQ(b.get_or_create_node(""), 2);
    EXPECT_EQ(b.get_or_create_node(""), 2);
    EXPECT_EQ(b.get_or_create_node("Gnd"), 0);
    EXPECT_EQ(b.graph().num_nodes(), 3u);
    // node_position_hint answers "ground" for -1 and "internal" for any other id, including 12345,
    // which was never created.
    EXPECT_EQ(b.node_position_hint(-1), "ground");
    EXPECT_EQ(b.node_position_hint(0), "internal");
    EXPECT_EQ(b.node_position_hint(12345), "internal");
    // message_of runs the lambda, expects it to throw the given exception type, and returns the
    // exception's what() text.
    EXPECT_EQ(message_of<std::out_of_range>([&] { b.node_id_of("nope"); }),
              "CircuitBuilder::node_id_of: node \"nope\" was never registered");
    EXPECT_EQ(b.graph().num_nodes(), 3u);  // lookups never create
}

TEST(BuilderState, InitialStateAndLabels) {
    CircuitBuilder b;
    // Adders return the builder, so calls chain. C1's initial 2.0 between b and ground makes V(b)
    // 2. Node a has no such constraint and stays 0.
    b.add_resistor("R1", "a", "b", 10.0).add_capacitor("C1", "b", "0", 1e-6, 2.0);
    EXPECT_EQ(b.node_id_of("a"), 0);
    EXPECT_EQ(b.node_id_of("b"), 1);
    EXPECT_EQ(b.branch_id_of("R1"), 0);
    EXPECT_EQ(b.branch_id_of("C1"), 1);
    // Node voltages come first in the state, in node-id order. With no source or inductor yet,
    // there are only two entries.
    EXPECT_EQ(to_vec(b.initial_state()), (std::vector<double>{0.0, 2.0}));
    EXPECT_EQ(b.state_var_names(), (std::vector<std::string>{"V(a)", "V(b)"}));

    // "gnd" adds no node. The inductor appends its current I(L1) after the node voltages.
    b.add_inductor("L1", "b", "gnd", 1e-3);
    EXPECT_EQ(b.state_var_names(), (std::vector<std::string>{"V(a)", "V(b)", "I(L1)"}));
    EXPECT_EQ(b.initial_state().size(), 3);

    // A source registered after the inductor still comes first among the branch currents.
    b.add_voltage_source("V1", "a", "0", 5.0).add_inductor("", "a", "b", 2e-3, -0.25);
    // Creates a third node under the empty name. Its label V(n2) comes from its id, 2.
    b.get_or_create_node("");
    // Only capacitors and inductors take an initial value; anything else would be ignored without a word.
    EXPECT_THROW(b.set_initial("V1", 1.5), std::invalid_argument);
    // An inductor accepts set_initial, but a NaN value is refused.
    EXPECT_THROW(b.set_initial("L1", std::nan("")), std::invalid_argument);
    b.set_initial("L1", 0.75);
    // The later call overwrites the 0.75 set just before.
    b.set_initial("L1", 0.5);  // replaces
    // Three node voltages come first, then the source current Is(V1), then the inductor currents.
    // V1's current precedes I(L1) even though L1 was added first.
    EXPECT_EQ(b.state_var_names(),
              (std::vector<std::string>{"V(a)", "V(b)", "V(n2)", "Is(V1)", "I(L1)", "I(b4)"}));
    // Trace: a=0, b=2 from C1, n2=0, Is(V1)=0, I(L1)=0.5 from the last set_initial, and
    // I(b4)=-0.25 from its adder argument.
    EXPECT_EQ(to_vec(b.initial_state()), (std::vector<double>{0.0, 2.0, 0.0, 0.0, 0.5, -0.25}));
    // The builder's state length must agree with what the pool derives from the graph, 6 here.
    EXPECT_EQ(static_cast<std::size_t>(b.initial_state().size()), b.pool().state_size(b.graph()));

    // set_initial resolves the name through branch_id_of, so an unknown name surfaces that
    // function's out_of_range message.
    EXPECT_EQ(message_of<std::out_of_range>([&] { b.set_initial("nope", 1.0); }),
              "CircuitBuilder::branch_id_of: component name \"nope\" was never registered");
}

// A capacitor's initial value fixes V(first terminal) - V(second terminal), and ground counts as 0
// on either side.
TEST(BuilderState, CapacitorVoltagesRespectBothTerminals) {
    {
        CircuitBuilder b;  // from ground to x: the node sits below ground
        // With ground first: 0 - V(x) = 3, so V(x) = -3.
        b.add_capacitor("C", "0", "x", 1e-6, 3.0);
        EXPECT_EQ(to_vec(b.initial_state()), (std::vector<double>{-3.0}));
    }
    {
        // Flying capacitor added before the one that references it to ground, plus a floating pair,
        // a refused initial value for a resistor and a capacitor set later through set_initial.
        CircuitBuilder b;
        // Trace: Cbot fixes mid=2, then Cfly gives top = 2+5 = 7, although Cfly was added first.
        // Cf has no ground path, so f2=0 and f1=1.5; the resistor from top to f1 imposes no
        // voltage. Cneg gives low=-4, and Cchain gives lower = -4-1 = -5.
        b.add_capacitor("Cfly", "top", "mid", 1e-6, 5.0)
            .add_capacitor("Cbot", "mid", "gnd", 1e-6, 2.0)
            .add_capacitor("Cf", "f1", "f2", 1e-6, 1.5)
            .add_resistor("R", "top", "f1", 1.0)
            .add_capacitor("Cneg", "gnd", "low", 1e-6)
            .add_capacitor("Cchain", "low", "lower", 1e-6, 1.0);
        // Resistors take no initial value, so set_initial refuses R.
        EXPECT_THROW(b.set_initial("R", 99.0), std::invalid_argument);
        // Cneg was added without an initial value. The value set here is picked up by
        // initial_state.
        b.set_initial("Cneg", 4.0);
        const auto x = b.initial_state();
        // Node ids index straight into the state, because node voltages occupy its front.
        auto V = [&](const char* n) { return x[b.node_id_of(n)]; };
        EXPECT_DOUBLE_EQ(V("mid"), 2.0);
        EXPECT_DOUBLE_EQ(V("top"), 7.0);
        EXPECT_DOUBLE_EQ(V("f1") - V("f2"), 1.5);
        EXPECT_DOUBLE_EQ(V("f2"), 0.0);  // a floating pair keeps its negative terminal at 0
        EXPECT_DOUBLE_EQ(V("low"), -4.0);
        EXPECT_DOUBLE_EQ(V("lower"), -5.0);
    }
}

// add_mosfet creates two Switch branches: the channel from drain to source, and a body diode named
// with a "_body" suffix that runs from source to drain.
TEST(BuilderSwitches, MosfetBitsAndKinds) {
    CircuitBuilder b;
    b.add_mosfet("M1", "d", "s");
    ASSERT_EQ(b.num_branches(), 2);
    const auto& g = b.graph();
    EXPECT_EQ(g.branch(0).kind, BranchKind::Switch);
    EXPECT_EQ(g.branch(1).kind, BranchKind::Switch);
    EXPECT_EQ(g.branch(0).node_a, b.node_id_of("d"));
    EXPECT_EQ(g.branch(1).node_a, b.node_id_of("s"));  // body diode conducts source -> drain
    // switch_index_of gives a branch's ordinal among Switch branches, not its branch id.
    EXPECT_EQ(b.switch_index_of("M1"), 0);
    EXPECT_EQ(b.switch_index_of("M1_body"), 1);
    // Without extra arguments the channel gets g_on 1000 and g_off 1e-9.
    EXPECT_NEAR(b.pool().switch_params(0).g_on, 1000.0, 1e-9);
    EXPECT_NEAR(b.pool().switch_params(0).g_off, 1e-9, 1e-24);
    // The body branch is a Switch in the graph, yet it stores diode parameters and is listed in
    // diode_branches.
    const auto& dp = b.pool().diode_params(1);
    EXPECT_EQ(dp.g_on, 1000.0);
    EXPECT_EQ(dp.g_off, 1e-9);
    EXPECT_EQ(dp.V_th, 0.7);
    EXPECT_EQ(b.pool().diode_branches, (std::vector<std::int32_t>{1}));

    b.add_resistor("R1", "d", "0", 1.0);
    // A resistor is refused by switch_index_of, and the message reports its kind as "passive".
    EXPECT_EQ(message_of<std::out_of_range>([&] { b.switch_index_of("R1"); }),
              "CircuitBuilder::switch_index_of: branch \"R1\" is not a switching device (kind=passive)");

    // Bits count only Switch branches below the id.
    CircuitBuilder c;
    // Trace: D0 is switch 0, and the resistor R is skipped. Q and Q_body are switches 1 and 2.
    // Passing false for Qn adds no body branch, so the IGBT T lands at 4, for five switches in
    // all.
    c.add_diode("D0", "x", "y", 100.0, 1e-6).add_resistor("R", "y", "0", 1.0).add_mosfet("Q", "x", "y");
    c.add_mosfet("Qn", "x", "y", 0.01, 1e6, false).add_igbt("T", "x", "0");
    EXPECT_EQ(c.switch_index_of("Q"), 1);
    EXPECT_EQ(c.switch_index_of("Q_body"), 2);
    EXPECT_EQ(c.switch_index_of("Qn"), 3);
    EXPECT_EQ(c.switch_index_of("T"), 4);
    EXPECT_EQ(c.graph().num_switches(), 5u);
    // Pool parameters are indexed by branch id, not by switch ordinal.
    EXPECT_NEAR(c.pool().switch_params(c.branch_id_of("T")).g_on, 100.0, 1e-12);
}

TEST(BuilderNames, DuplicatesAndFailedAddersLeaveNothingBehind) {
    CircuitBuilder b;
    b.add_resistor("R1", "a", "b", 10.0);
    // A duplicate name must be refused before anything is created. The nodes c and d named by the
    // failed call must not appear.
    EXPECT_EQ(message_of<std::invalid_argument>([&] { b.add_resistor("R1", "c", "d", 1.0); }),
              std::string("CircuitBuilder: component name \"R1\" is already used by branch 0") + kDuplicateTail);
    EXPECT_EQ(b.graph().num_nodes(), 2u);  // c and d were not created
    EXPECT_EQ(b.num_branches(), 1);

    // The body diode's name is taken: the switch must not be left behind either.
    b.add_capacitor("Q_body", "a", "0", 1e-9);
    const auto nodes = b.graph().num_nodes();
    const auto branches = b.num_branches();
    const auto switches = b.graph().num_switches();
    // The failed call must leave no nodes dq and sq, no channel branch and no extra switch behind,
    // and "Q" must stay unregistered.
    EXPECT_EQ(message_of<std::invalid_argument>([&] { b.add_mosfet("Q", "dq", "sq"); }),
              std::string("CircuitBuilder: component name \"Q_body\" is already used by branch 1") + kDuplicateTail);
    EXPECT_EQ(b.graph().num_nodes(), nodes);
    EXPECT_EQ(b.num_branches(), branches);
    EXPECT_EQ(b.graph().num_switches(), switches);
    EXPECT_THROW(b.branch_id_of("Q"), std::out_of_range);
    // A retry under the same name works once the conflict is gone.
    b.add_mosfet("Q", "dq", "sq", 0.001, 1e9, false);
    EXPECT_EQ(b.switch_index_of("Q"), 0);

    // Nameless branches never collide.
    b.add_resistor("", "a", "0", 1.0).add_resistor("", "a", "0", 1.0);
    EXPECT_EQ(b.name_of(b.num_branches() - 1), "");
    // name_of answers "" for negative and too-large ids instead of throwing.
    EXPECT_EQ(b.name_of(-1), "");
    EXPECT_EQ(b.name_of(1 << 20), "");
}

TEST(BuilderNames, ResistancesMustBeNonZeroAndFinite) {
    // Each adder that takes a resistance refuses zero of either sign, infinities, NaN, and values
    // too small to invert. Every refusal must leave the circuit empty.
    const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
    // 1e-320 is finite but its conductance 1/R is not.
    for (double R : {0.0, -0.0, inf, -inf, nan, 1e-320, -1e-320}) {
        CircuitBuilder b;
        EXPECT_THROW(b.add_resistor("R", "a", "b", R), std::invalid_argument) << R;
        // The check applies to each resistance argument: the MOSFET's first and second values, the
        // body-diode variant and the IGBT.
        EXPECT_THROW(b.add_mosfet("M", "a", "b", R), std::invalid_argument) << R;
        EXPECT_THROW(b.add_mosfet("M", "a", "b", 0.01, R, false), std::invalid_argument) << R;
        EXPECT_THROW(b.add_mosfet_with_body_diode("M", "a", "b", 0.01, R), std::invalid_argument) << R;
        EXPECT_THROW(b.add_igbt("T", "a", "b", R), std::invalid_argument) << R;
        EXPECT_EQ(b.graph().num_nodes(), 0u);
        EXPECT_EQ(b.num_branches(), 0);
    }
    CircuitBuilder b;
    // rfind(prefix, 0) == 0 checks only that the message starts with this text; more may follow.
    EXPECT_EQ(message_of<std::invalid_argument>([&] { b.add_resistor("R0", "a", "b", 0.0); }).rfind(
                  "add_resistor(\"R0\"): R_ohms must be non-zero and finite (got 0)", 0),
              0u);
    // Only zero and non-finite values are refused. G = 1/-2 = -0.5.
    b.add_resistor("Rneg", "a", "b", -2.0);  // a negative resistance is a legitimate model element
    EXPECT_EQ(b.pool().resistor_params(0).G, -0.5);

    b.add_resistor("R1", "a", "0", 2.0).add_capacitor("C1", "a", "0", 1e-6);
    // An update replaces the conductance: 1/4 = 0.25.
    b.update_resistor_R("R1", 4.0);
    EXPECT_EQ(b.pool().resistor_params(b.branch_id_of("R1")).G, 0.25);
    for (double R : {0.0, inf, nan}) {
        EXPECT_THROW(b.update_resistor_R("R1", R), std::invalid_argument) << R;
        // A refused update leaves the earlier G of 0.25 in place.
        EXPECT_EQ(b.pool().resistor_params(b.branch_id_of("R1")).G, 0.25);
    }
    // update_resistor_R throws out_of_range for a capacitor name or an unknown name, and C1's
    // capacitance is untouched.
    EXPECT_THROW(b.update_resistor_R("C1", 3.0), std::out_of_range);
    EXPECT_THROW(b.update_resistor_R("nope", 3.0), std::out_of_range);
    EXPECT_EQ(b.pool().capacitor_params(b.branch_id_of("C1")).C, 1e-6);
    b.update_capacitor_C("C1", 2e-6);
    EXPECT_EQ(b.pool().capacitor_params(b.branch_id_of("C1")).C, 2e-6);
}

TEST(BuilderNames, NonlinearDiodeChecksBeforeTouchingTheCircuit) {
    CircuitBuilder b;
    models::IdealDiode::Params p;
    p.R_d = 0.0;
    EXPECT_EQ(message_of<std::invalid_argument>([&] { b.add_nonlinear_diode("D1", "a", "k", p); }),
              "add_nonlinear_diode(\"D1\"): R_d must be > 0 (got 0); a zero/negative slope resistance divides by zero "
              "in the diode current law and yields NaN.");
    p.R_d = 0.01;
    p.kappa = 0.0;
    // kappa 0 is refused as well. Neither refusal created the nodes a or k.
    EXPECT_THROW(b.add_nonlinear_diode("D1", "a", "k", p), std::invalid_argument);
    EXPECT_EQ(b.graph().num_nodes(), 0u);
    p.kappa = 20.0;
    b.add_nonlinear_diode("D1", "a", "k", p);
    // A nonlinear diode is a Nonlinear branch in the graph and a NonlinearDiode record in the
    // pool.
    EXPECT_EQ(b.graph().branch(0).kind, BranchKind::Nonlinear);
    EXPECT_EQ(b.pool().kind_of(0), pwl::StoredKind::NonlinearDiode);
}

TEST(BuilderNames, NamesMustBeUtf8) {
    EXPECT_TRUE(builder::is_valid_utf8(""));
    EXPECT_TRUE(builder::is_valid_utf8("R\xCE\xA9" "1"));               // Ω
    EXPECT_TRUE(builder::is_valid_utf8("\xF0\x9F\x94\x8C"));           // 4-byte
    // These cases cover a stray byte, an overlong form, a surrogate, a cut-off sequence and a code
    // point above the Unicode range.
    EXPECT_FALSE(builder::is_valid_utf8("\xFF"));
    EXPECT_FALSE(builder::is_valid_utf8("\xC0\xAF"));                  // overlong
    EXPECT_FALSE(builder::is_valid_utf8("\xED\xA0\x80"));              // surrogate
    EXPECT_FALSE(builder::is_valid_utf8("\xCE"));                      // truncated
    EXPECT_FALSE(builder::is_valid_utf8("\xF4\x90\x80\x80"));          // above U+10FFFF

    CircuitBuilder b;
    const std::string bad = "R\xFF";
    // Device names, terminal names, node names and alias names are all checked. Each refusal comes
    // before any node or branch is made.
    EXPECT_THROW(b.add_resistor(bad, "a", "b", 1.0), std::invalid_argument);
    EXPECT_THROW(b.add_resistor("R", "a", bad, 1.0), std::invalid_argument);
    EXPECT_THROW(b.add_mosfet(bad, "a", "b"), std::invalid_argument);
    EXPECT_THROW(b.get_or_create_node(bad), std::invalid_argument);
    EXPECT_THROW(b.set_alias(bad, "a", ""), std::invalid_argument);
    EXPECT_EQ(b.graph().num_nodes(), 0u);
    EXPECT_EQ(b.num_branches(), 0);
    // The message itself stays decodable, also when the value is refused as well (value messages quote the name).
    EXPECT_TRUE(builder::is_valid_utf8(message_of<std::invalid_argument>([&] { b.add_resistor(bad, "a", "b", 1.0); })));
    // A bad name can come with a bad value. Whichever check fires, the message quoting the name
    // must itself pass is_valid_utf8.
    EXPECT_TRUE(builder::is_valid_utf8(message_of<std::invalid_argument>([&] { b.add_resistor(bad, "a", "b", 0.0); })));
    EXPECT_TRUE(builder::is_valid_utf8(message_of<std::invalid_argument>([&] { b.add_igbt(bad, "a", "b", 0.0); })));
    EXPECT_TRUE(builder::is_valid_utf8(message_of<std::invalid_argument>([&] {
        b.add_mosfet(bad, "a", "b", 0.0, 1e9, false);
    })));
    models::IdealDiode::Params no_slope;
    no_slope.R_d = 0.0;
    EXPECT_TRUE(builder::is_valid_utf8(
        message_of<std::invalid_argument>([&] { b.add_nonlinear_diode(bad, "a", "b", no_slope); })));
    EXPECT_EQ(b.graph().num_nodes(), 0u);
    // Valid multi-byte names are accepted and reported unchanged in the device listing.
    b.add_resistor("R\xCE\xA9", "n\xC3\xA4", "0", 1.0);
    EXPECT_EQ(b.devices().at(0).terminals.at(0), "n\xC3\xA4");
}

TEST(BuilderAliases, LookupRefusalsAndCycles) {
    CircuitBuilder b;
    b.add_resistor("R1", "a", "b", 10.0).add_capacitor("C1", "b", "0", 1e-6);
    // An alias names either a node or a branch. The unused target is passed as the empty string.
    b.set_alias("Vout", "b", "");
    EXPECT_EQ(b.node_id_of("Vout"), 1);
    b.set_alias("cap", "", "C1");
    EXPECT_EQ(b.branch_id_of("cap"), 1);
    EXPECT_EQ(b.branch_index_of("cap"), 1);
    // Node and branch lookups only follow aliases of their own kind.
    EXPECT_THROW(b.node_id_of("cap"), std::out_of_range);    // a branch alias is no node
    EXPECT_THROW(b.branch_id_of("Vout"), std::out_of_range);  // and vice versa
    b.set_alias("earth", "gnd", "");
    // An alias to a ground spelling resolves to -1.
    EXPECT_EQ(b.node_id_of("earth"), -1);

    EXPECT_EQ(message_of<std::invalid_argument>([&] { b.set_alias("R1", "", "C1"); }),
              "set_alias: \"R1\" is already a canonical branch / device name.");
    // Re-pointing an existing branch alias is refused with the same message as a device name.
    EXPECT_EQ(message_of<std::invalid_argument>([&] { b.set_alias("cap", "", "R1"); }),
              "set_alias: \"cap\" is already a canonical branch / device name.");
    EXPECT_EQ(message_of<std::invalid_argument>([&] { b.set_alias("a", "b", ""); }),
              "set_alias: \"a\" is already a canonical node name.");
    EXPECT_EQ(message_of<std::invalid_argument>([&] { b.set_alias("x", "b", "R1"); }),
              "set_alias: pass exactly one of node= or branch=.");
    EXPECT_EQ(message_of<std::invalid_argument>([&] { b.set_alias("x", "", ""); }),
              "set_alias: pass exactly one of node= or branch=.");
    EXPECT_EQ(message_of<std::invalid_argument>([&] { b.set_alias("", "b", ""); }),
              "set_alias: human_name must be non-empty.");

    // Dangling targets fail on lookup, naming the last name looked up.
    b.set_alias("ghost", "nowhere", "");
    EXPECT_EQ(message_of<std::out_of_range>([&] { b.node_id_of("ghost"); }),
              "CircuitBuilder::node_id_of: node \"nowhere\" was never registered");

    // Cycles end with the never-registered error instead of recursing.
    b.set_alias("A", "B", "");
    // A and B point at each other. The lookup stops and reports the name it started from rather
    // than looping.
    b.set_alias("B", "A", "");
    EXPECT_EQ(message_of<std::out_of_range>([&] { b.node_id_of("A"); }),
              "CircuitBuilder::node_id_of: node \"A\" was never registered");
    b.set_alias("self", "", "self");
    EXPECT_EQ(message_of<std::out_of_range>([&] { b.branch_id_of("self"); }),
              "CircuitBuilder::branch_id_of: component name \"self\" was never registered");

    // A long chain resolves iteratively.
    const int n = 50000;
    for (int k = 0; k < n; ++k)
        b.set_alias("chain" + std::to_string(k), "", k + 1 < n ? "chain" + std::to_string(k + 1) : "R1");
    EXPECT_EQ(b.branch_id_of("chain0"), 0);
    // aliases() exposes the table. Each entry keeps its target name and whether that target is a
    // branch.
    EXPECT_EQ(b.aliases().at("Vout").target, "b");
    EXPECT_FALSE(b.aliases().at("Vout").is_branch);
}

TEST(BuilderDevices, ListingAndSources) {
    CircuitBuilder b;
    b.add_resistor("R1", "a", "b", 10.0)
        .add_capacitor("C1", "b", "0", 1e-6)
        .add_resistor("", "a", "0", 1.0)
        .add_vcvs("E1", "a", "b", "o", "0", 3.0)
        .add_op_amp_ideal("U1", "p", "n", "out")
        .add_current_source("I1", "a", "0", 1e-3)
        .add_pwm_voltage_source("Vp", "pw", "0", 10.0, 0.0, 1e3, 0.5)
        .add_sine_voltage_source("Vs", "sn", "0", 0.0, 1.0, 50.0)
        .add_pulse_voltage_source("Vq", "pu", "0", 0.0, 1.0, 1e-3, 1e-3)
        .add_switch("S1", "a", "b", 1e3, 1e-6);
    const auto devs = b.devices();
    // Ten adders give nine devices, because the nameless resistor is not listed. That puts E1 at
    // index 2.
    ASSERT_EQ(devs.size(), 9u);
    EXPECT_EQ(devs[0].name, "R1");
    EXPECT_EQ(devs[0].kind, "passive");
    EXPECT_EQ(devs[0].terminals, (std::vector<std::string>{"a", "b"}));
    // The ground terminal, given as "0", is listed as "gnd".
    EXPECT_EQ(devs[1].terminals, (std::vector<std::string>{"b", "gnd"}));
    EXPECT_EQ(devs[2].name, "E1");
    EXPECT_EQ(devs[2].kind, "source");
    // A VCVS lists only its output pair as terminals. The controlling pair is kept in the pool.
    EXPECT_EQ(devs[2].terminals, (std::vector<std::string>{"o", "gnd"}));
    EXPECT_EQ(devs[8].kind, "switch");

    const auto& pool = b.pool();
    EXPECT_EQ(pool.vcvs_input_nodes(b.branch_id_of("E1")), std::make_pair(b.node_id_of("a"), b.node_id_of("b")));
    // The ideal op amp is stored as a VCVS with gain 100000.
    EXPECT_EQ(pool.vcvs_params(b.branch_id_of("U1")).gain, 100000.0);
    // Node ids follow first mention, controlling pair before the output.
    EXPECT_EQ(b.node_id_of("p"), 3);
    EXPECT_EQ(b.node_id_of("n"), 4);
    EXPECT_EQ(b.node_id_of("out"), 5);
    // The op amp output is referenced to ground.
    EXPECT_EQ(b.graph().branch(static_cast<std::size_t>(b.branch_id_of("U1"))).node_b, -1);
    EXPECT_EQ(pool.num_sources, 5u);  // E1, U1, Vp, Vs, Vq: the current source has no current entry
    // A current source has no current entry, so its source ordinal is -1.
    EXPECT_EQ(pool.source_ordinal(b.branch_id_of("I1")), -1);
    // With these arguments the pulse source's period reads 0.0, and the PWM source's phase reads
    // 0.0.
    EXPECT_EQ(pool.pulse_voltage_source_params(b.branch_id_of("Vq")).period, 0.0);
    EXPECT_EQ(pool.pwm_voltage_source_params(b.branch_id_of("Vp")).phase, 0.0);
    const auto labels = b.state_var_names();
    EXPECT_EQ(labels.back(), "Is(Vq)");
    // Source currents follow the node voltages in order of addition: E1's label sits at index
    // num_nodes, and Vq's is last.
    EXPECT_EQ(labels[b.graph().num_nodes()], "Is(E1)");

    // add_branch checks its node ids, and 99 was never created.
    EXPECT_THROW(b.add_branch("X", 0, 99, BranchKind::PassiveLinear), std::out_of_range);
}

// ---------------------------------------------------------------- a run holds the circuit

namespace {

// The message any change raises while a run holds the pool is the operation's name followed by
// this suffix.
const char* kInUseTail =
    ": the circuit is in use by a running simulation; wait for the run to finish before changing it";

// A small circuit with an isolated pair of nodes, so that preflight has a tie to insert.
CircuitBuilder held_circuit() {
    CircuitBuilder b;
    // Riso joins x and y, which have no connection to ground or to the rest of the circuit. That
    // gives preflight one finding to fix.
    b.add_voltage_source("V1", "a", "0", 1.0)
        .add_resistor("R1", "a", "b", 10.0)
        .add_capacitor("C1", "b", "0", 1e-6)
        .add_inductor("L1", "b", "c", 1e-3)
        .add_resistor("R2", "c", "0", 1.0)
        .add_resistor("Riso", "x", "y", 1.0);
    return b;
}

}  // namespace

TEST(BuilderInUse, EveryChangeIsRefusedWhileARunHoldsTheCircuitAndNothingMoves) {
    CircuitBuilder b = held_circuit();
    // Holding this cache through a CacheUseGuard is what marks the pool as in use below.
    pwl::PwlStateSpaceCache cache(b.graph(), b.pool());
    const auto nodes = b.graph().num_nodes();
    const auto branches = b.num_branches();
    const auto state = b.pool().state_size(b.graph());
    const auto records = b.pool().records.size();
    // These snapshots are compared after every refused change. The values version must not move
    // either.
    const auto version = b.pool().values_version();
    const std::int32_t r1 = b.branch_id_of("R1");
    const double g1 = b.pool().resistor_params(r1).G;
    const auto labels = b.state_var_names();

    // Each entry pairs the operation name expected at the start of the message with the change
    // itself. Adders and updates are named bare, node and branch creation carry
    // "CircuitBuilder::", and direct pool writers carry "DevicePool::".
    const std::vector<std::pair<std::string, std::function<void()>>> changes = {
        {"add_resistor", [&] { b.add_resistor("Rn", "a", "new", 1.0); }},
        {"add_capacitor", [&] { b.add_capacitor("Cn", "a", "new", 1e-6, 1.0); }},
        {"add_inductor", [&] { b.add_inductor("Ln", "a", "0", 1e-3); }},
        {"add_voltage_source", [&] { b.add_voltage_source("Vn", "new", "0", 1.0); }},
        {"add_current_source", [&] { b.add_current_source("In", "a", "0", 1.0); }},
        {"add_pwm_voltage_source", [&] { b.add_pwm_voltage_source("Vp", "p", "0", 1.0, 0.0, 1e3, 0.5); }},
        {"add_sine_voltage_source", [&] { b.add_sine_voltage_source("Vs", "s", "0", 0.0, 1.0, 50.0); }},
        {"add_pulse_voltage_source", [&] { b.add_pulse_voltage_source("Vq", "q", "0", 0.0, 1.0, 0.0, 1e-3); }},
        {"add_vcvs", [&] { b.add_vcvs("E1", "a", "b", "o", "0", 2.0); }},
        {"add_op_amp_ideal", [&] { b.add_op_amp_ideal("U1", "a", "b", "o"); }},
        {"add_diode", [&] { b.add_diode("D1", "a", "0", 1e3, 1e-9); }},
        {"add_nonlinear_diode", [&] { b.add_nonlinear_diode("Dn", "a", "0", models::IdealDiode::Params{}); }},
        {"add_switch", [&] { b.add_switch("S1", "a", "0", 1e3, 1e-9); }},
        {"add_mosfet", [&] { b.add_mosfet("Q1", "a", "0"); }},
        {"add_mosfet_with_body_diode", [&] { b.add_mosfet_with_body_diode("Q2", "a", "0"); }},
        {"add_igbt", [&] { b.add_igbt("T1", "a", "0"); }},
        {"CircuitBuilder::get_or_create_node", [&] { b.get_or_create_node("new"); }},
        {"CircuitBuilder::add_branch", [&] { b.add_branch("Bn", 0, -1, BranchKind::PassiveLinear); }},
        {"update_resistor_R", [&] { b.update_resistor_R("R1", 5.0); }},
        {"update_inductor_L", [&] { b.update_inductor_L("L1", 2e-3); }},
        {"update_capacitor_C", [&] { b.update_capacitor_C("C1", 2e-6); }},
        {"update_voltage_source_V", [&] { b.update_voltage_source_V("V1", 2.0); }},
        {"run_preflight", [&] { b.run_preflight(); }},
        // The pool refuses by itself too, for writers that do not go through the builder.
        {"DevicePool::update_resistor_R", [&] { b.pool().update_resistor_R(r1, 5.0); }},
        {"DevicePool::add_resistor", [&] { b.pool().add_resistor(r1, 1.0); }},
        {"DevicePool::add_inductor_coupling",
         [&] { b.pool().add_inductor_coupling(pwl::InductorCoupling{}); }},
    };

    {
        // The hold lasts as long as this scope. Leaving the brace releases the pool.
        const pwl::CacheUseGuard hold(cache);
        ASSERT_TRUE(b.pool().in_use());
        for (const auto& [op, change] : changes)
            EXPECT_EQ(message_of<std::runtime_error>(change), op + kInUseTail) << op;

        EXPECT_EQ(b.graph().num_nodes(), nodes);
        EXPECT_EQ(b.num_branches(), branches);
        EXPECT_EQ(b.pool().state_size(b.graph()), state);
        EXPECT_EQ(b.pool().records.size(), records);
        EXPECT_TRUE(b.pool().inductor_couplings.empty());
        EXPECT_EQ(b.pool().values_version(), version);
        EXPECT_EQ(b.pool().resistor_params(r1).G, g1);
        EXPECT_THROW(b.node_id_of("new"), std::out_of_range);
        EXPECT_EQ(b.state_var_names(), labels);

        // Reads stay allowed, and so do the builder's own tables, which no run reads.
        EXPECT_EQ(b.get_or_create_node("a"), b.node_id_of("a"));
        // Preflight with PreflightOptions{false} runs under the hold and reports the one isolated
        // pair. The default call was refused above, and after release it inserts a branch.
        EXPECT_EQ(b.run_preflight(pwl::PreflightOptions{false}).findings.size(), 1u);
        // Aliases and initial values live in builder tables, so they still change while a run
        // holds the pool.
        b.set_alias("load", "", "R2");
        b.set_initial("C1", 0.5);
        EXPECT_EQ(b.branch_id_of("load"), b.branch_id_of("R2"));
    }

    // Released: the same calls go through.
    EXPECT_FALSE(b.pool().in_use());
    // After release the update goes through: G = 1/5 = 0.2.
    b.update_resistor_R("R1", 5.0);
    EXPECT_EQ(b.pool().resistor_params(r1).G, 0.2);
    b.add_resistor("Rn", "a", "new", 1.0);
    EXPECT_EQ(b.num_branches(), branches + 1);
    // The default preflight fixes its one finding by adding a branch, so the count grows by one
    // more.
    EXPECT_EQ(b.run_preflight().num_fixed(), 1u);
    EXPECT_EQ(b.num_branches(), branches + 2);
}

TEST(BuilderInUse, HoldsCountAndCopiesStartIdle) {
    CircuitBuilder b = held_circuit();
    pwl::PwlStateSpaceCache cache(b.graph(), b.pool());
    const std::int32_t r1 = b.branch_id_of("R1");
    {
        // PoolUseGuard holds the pool directly, with no cache involved. Holds nest, and the pool
        // stays in use while any guard lives.
        const pwl::PoolUseGuard outer(b.pool());
        {
            const pwl::CacheUseGuard hold(cache);
            // A second run on the same cache is refused, and the refusal must not leave a hold behind.
            EXPECT_THROW(pwl::CacheUseGuard{cache}, std::runtime_error);
        }
        // The cache is free again, but another reader still holds the pool.
        EXPECT_FALSE(cache.in_use());
        EXPECT_TRUE(b.pool().in_use());
        // The outer pool guard still blocks builder updates.
        EXPECT_THROW(b.update_resistor_R("R1", 5.0), std::runtime_error);

        // A copy is another pool that no run reads: it starts idle and takes changes, the original does not.
        pwl::DevicePool copy = b.pool();
        EXPECT_FALSE(copy.in_use());
        EXPECT_EQ(copy.records.size(), b.pool().records.size());
        copy.update_resistor_R(r1, 5.0);
        EXPECT_EQ(copy.resistor_params(r1).G, 0.2);
        EXPECT_EQ(b.pool().resistor_params(r1).G, 0.1);
        // A moved-to pool starts idle too and keeps the copied values.
        pwl::DevicePool moved = std::move(copy);
        EXPECT_FALSE(moved.in_use());
        EXPECT_EQ(moved.resistor_params(r1).G, 0.2);
        // Assignment keeps the target's own state: an idle target stays idle.
        moved = b.pool();
        EXPECT_FALSE(moved.in_use());
        EXPECT_EQ(moved.resistor_params(r1).G, 0.1);
    }
    EXPECT_FALSE(b.pool().in_use());
    b.update_resistor_R("R1", 5.0);
    EXPECT_EQ(b.pool().resistor_params(r1).G, 0.2);

    // A moved builder takes its pool along idle.
    CircuitBuilder other = std::move(b);
    EXPECT_FALSE(other.pool().in_use());
    other.add_resistor("R3", "a", "0", 1.0);
}
