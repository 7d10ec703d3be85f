// YAML netlists: document errors with their exact messages, node order, the simulation section, every device
// type against the same circuit built by add_* calls, the file loader, and the bounds on hostile documents.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "circuit/builder.hpp"
#include "circuits.hpp"
#include "netlist/yaml_loader.hpp"
#include "numerics/cache.hpp"
#include "numerics/refresh.hpp"
#include "solvers/transient.hpp"
#include "test_util.hpp"

namespace {

using builder::CircuitBuilder;
using test_util::message_of;

std::string doc(const std::string& devices) { return "circuit:\n  devices:\n" + devices; }

// The loader appends this list, in exactly this order, to every unknown-type message. It names 26
// types, the same count of distinct labels that the round-trip test requires later.
const char* kSupported =
    "voltage_source, current_source, pwm_voltage_source, sine_voltage_source, pulse_voltage_source, resistor, "
    "capacitor, inductor, saturable_inductor, hysteretic_inductor, diode, nonlinear_diode, switch, mosfet, "
    "mosfet_with_body_diode, mosfet_level1, igbt, igbt_level1, vcvs, op_amp_ideal, gapped_core_inductor, "
    "transformer, multi_winding_transformer, ideal_transformer, saturable_transformer, induction_motor";

// ------------------------------------------------------------------ bad documents

struct BadDoc {
    // Label passed to SCOPED_TRACE, so a failure names the case that broke.
    const char* what;
    // The whole document given to load_string, not just a device line.
    std::string text;
    // The full expected message, compared for equality rather than by prefix.
    std::string message;
};

// A device with a name is identified by that name, and one without a name by its index; a
// missing-field message adds the type in parentheses, as in "#2 (resistor)". Fields are reported
// one at a time, so "missing R and from" reports only R. The leakage test is strict: L_m = 1 with
// L_s = L_r = 1 gives 1 < 1, which fails. A .nan value is printed as "nan" in the message.
TEST(YamlDocument, BadDocumentsFailWithTheirMessages) {
    // An empty text, a list and a bare scalar all fail the same top-level shape check and share
    // this message.
    const std::string top =
        "yaml::load_string: top-level YAML must be a map with 'circuit:' and optional 'simulation:'";
    // Covers both a document with no circuit key and one whose circuit value is not a map.
    const std::string no_circuit = "yaml::load_string: missing required top-level key 'circuit:'";
    // Covers both a circuit with no devices key and one whose devices value is a map instead of a
    // sequence.
    const std::string no_devices = "yaml::load_string: missing required key 'circuit.devices:' (must be a sequence)";
    const std::vector<BadDoc> cases = {
        {"empty", "", top},
        {"list", "- a\n- b\n", top},
        {"scalar", "42", top},
        {"no circuit", "simulation: {dt: 1}\n", no_circuit},
        {"circuit list", "circuit: [1, 2]\n", no_circuit},
        {"no devices", "circuit:\n  nodes: [a, b]\n", no_devices},
        {"devices map", "circuit:\n  devices: {a: 1}\n", no_devices},
        {"no type", doc("    - {name: R1, R: 1}\n"), "yaml::load: device #0 is missing required field 'type'"},
        // An entry that is no map is named by its index, not by the YAML library's subscript error.
        {"list entry", doc("    - [1, 2]\n"), "yaml::load: device #0 is missing required field 'type'"},
        {"scalar entry", doc("    - {type: resistor, name: R, R: 1, from: a, to: 0}\n\n    - 5\n"),
         "yaml::load: device #1 is missing required field 'type'"},
        {"aliased scalar entry", "v: &five 5\n" + doc("    - *five\n"),
         "yaml::load: device #0 is missing required field 'type'"},
        {"empty entry", doc("    -\n    - {type: resistor, name: R, R: 1, from: a, to: 0}\n"),
         "yaml::load: device #0 is missing required field 'type'"},
        {"unknown type named",
         doc("    - {type: resistor, name: R0, R: 1, from: a, to: b}\n    - {type: Resistor, name: R1}\n"),
         std::string("yaml::load: device 'R1' has unknown type 'Resistor'. Supported types: ") + kSupported},
        {"unknown type unnamed", doc("    - {type: thing}\n"),
         std::string("yaml::load: device #0 has unknown type 'thing'. Supported types: ") + kSupported},
        {"missing R by name", doc("    - {type: resistor, name: R1, from: a, to: b}\n"),
         "yaml::load: device 'R1' is missing required field 'R'"},
        {"missing R and from", doc("    - {type: resistor, name: R1, to: b}\n"),
         "yaml::load: device 'R1' is missing required field 'R'"},
        {"missing R by index",
         doc("    - {type: resistor, name: A, R: 1, from: a, to: b}\n"
             "    - {type: resistor, name: B, R: 1, from: a, to: b}\n"
             "    - {type: resistor, from: a, to: b}\n"),
         "yaml::load: device #2 (resistor) is missing required field 'R'"},
        {"switch reports g_off", doc("    - {type: switch, name: S, from: a, to: b}\n"),
         "yaml::load: device 'S' is missing required field 'g_off'"},
        {"list value counts as missing", doc("    - {type: resistor, name: R1, R: [1], from: a, to: b}\n"),
         "yaml::load: device 'R1' is missing required field 'R'"},
        {"sine without amplitude", doc("    - {type: sine_voltage_source, name: V, from: a, to: 0, frequency: 50}\n"),
         "yaml::load: device 'V' is missing required field 'v_amplitude'"},
        {"hysteretic without k",
         doc("    - {type: hysteretic_inductor, name: H, N_turns: 10, l_m: 0.1, A_core: 1e-4, Ms: 4e5, a: 50, "
             "alpha: 5e-5, c: 0.2, from: a, to: b}\n"),
         "yaml::load: device 'H' is missing required field 'k'"},
        {"windings missing", doc("    - {type: multi_winding_transformer, name: T}\n"),
         "yaml::load: multi_winding_transformer 'T' needs a 'windings' list of at least 2 {from, to, L} entries."},
        {"one winding", doc("    - {type: multi_winding_transformer, name: T, windings: [{from: a, to: 0, L: 1}]}\n"),
         "yaml::load: multi_winding_transformer 'T' needs a 'windings' list of at least 2 {from, to, L} entries."},
        {"winding lacks L",
         doc("    - {type: multi_winding_transformer, name: T, windings: [{from: a, to: 0, L: 1}, "
             "{from: b, to: 0}]}\n"),
         "yaml::load: multi_winding_transformer 'T' winding 1 needs from, to and L."},
        {"secondary lacks N_s",
         doc("    - {type: saturable_transformer, name: X, N_p: 10, Ae: 1e-4, le: 0.05, lg: 1e-3, "
             "secondaries: [{s_from: b, s_to: 0}], p_from: a, p_to: 0}\n"),
         "yaml::load: saturable_transformer 'X' secondary 0 needs s_from, s_to and N_s."},
        {"single secondary lacks s_from",
         doc("    - {type: saturable_transformer, name: X, N_p: 10, Ae: 1e-4, le: 0.05, lg: 1e-3, p_from: a, "
             "p_to: 0}\n"),
         "yaml::load: device 'X' is missing required field 's_from'"},
        {"phase_nodes of 2",
         doc("    - {type: induction_motor, name: M, phase_nodes: [a, b], R_s: 1, L_s: 1, R_r: 1, L_r: 1, L_m: 0.5, "
             "neutral_node: n}\n"),
         "yaml::load: induction_motor 'M' requires phase_nodes: [a, b, c] (sequence of 3 strings)"},
        {"unphysical leakage",
         doc("    - {type: induction_motor, name: M, phase_nodes: [a, b, c], R_s: 1, L_s: 1, R_r: 1, L_r: 1, "
             "L_m: 1, neutral_node: n}\n"),
         "yaml::load: induction_motor 'M' has unphysical leakage: L_m^2=1 must be < L_s*L_r=1"},
        {"R_r required",
         doc("    - {type: induction_motor, name: M, phase_nodes: [a, b, c], R_s: 1, L_s: 1, L_r: 1, L_m: 0.5}\n"),
         "yaml::load: device 'M' is missing required field 'R_r'"},
        // Negative L_s and L_r pass the leakage test and would make the leakage inductance negative.
        {"negative stator and rotor inductances",
         doc("    - {type: induction_motor, name: M, phase_nodes: [a, b, c], R_s: 1, L_s: -1, R_r: 1, L_r: -1, "
             "L_m: 0.5, neutral_node: n}\n"),
         "yaml::load: induction_motor 'M' needs a positive finite L_s (got -1)"},
        {"negative stator resistance",
         doc("    - {type: induction_motor, name: M, phase_nodes: [a, b, c], R_s: -1, L_s: 1, R_r: 1, L_r: 1, "
             "L_m: 0.5, neutral_node: n}\n"),
         "yaml::load: induction_motor 'M' needs a positive finite R_s (got -1)"},
        {"rotor resistance not a number",
         doc("    - {type: induction_motor, name: M, phase_nodes: [a, b, c], R_s: 1, L_s: 1, R_r: .nan, L_r: 1, "
             "L_m: 0.5, neutral_node: n}\n"),
         "yaml::load: induction_motor 'M' needs a positive finite R_r (got nan)"},
        {"no magnetising inductance",
         doc("    - {type: induction_motor, name: M, phase_nodes: [a, b, c], R_s: 1, L_s: 1, R_r: 1, L_r: 1, "
             "L_m: 0, neutral_node: n}\n"),
         "yaml::load: induction_motor 'M' needs a positive finite L_m (got 0)"},
        {"phase node not scalar",
         doc("    - {type: induction_motor, name: M, phase_nodes: [a, [b], c], R_s: 1, L_s: 1, R_r: 1, L_r: 1, "
             "L_m: 0.5, neutral_node: n}\n"),
         "yaml::load: induction_motor 'M' phase_nodes[1] must be a scalar node name"},
    };
    // Every case must throw std::runtime_error. Its message is compared in full, so any change of
    // wording in the loader fails here.
    for (const BadDoc& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(message_of<std::runtime_error>([&] { yaml::load_string(c.text); }), c.message);
    }
}

// Only the prefix is pinned, because the text after "yaml-cpp: " comes from the library.
// rfind(prefix, 0) == 0 is a starts-with test.
TEST(YamlDocument, ParseErrorsAndLibraryErrorsKeepTheirOrigin) {
    const std::string malformed = message_of<std::runtime_error>([] { yaml::load_string("circuit: [1, 2\n"); });
    EXPECT_EQ(malformed.rfind("yaml::load_string: malformed YAML \u2014 yaml-cpp: ", 0), 0u) << malformed;
    // A word where a number is due: a conversion error naming the key, the text and where it is, not a missing
    // field.
    const std::string conv = message_of<std::runtime_error>(
        [] { yaml::load_string(doc("    - {type: resistor, name: R1, R: ten, from: a, to: b}\n")); });
    EXPECT_EQ(conv, "yaml::load: 'R' must be a number, got 'ten' (line 3, column 37)");
}

// Errors raised by the builder keep their std::invalid_argument type when they come out of
// load_string; they are not rewrapped as runtime errors.
TEST(YamlDocument, BuilderErrorsPassThroughUnchanged) {
    // Two unnamed devices share the name "<unnamed>".
    const std::string m = message_of<std::invalid_argument>([] {
        // Neither entry has a name, so both are registered as "<unnamed>" and the second one
        // collides with branch 0.
        yaml::load_string(doc("    - {type: resistor, R: 1, from: a, to: b}\n"
                              "    - {type: resistor, R: 2, from: b, to: 0}\n"));
    });
    // Only the prefix is checked, because the message continues past "Names must be unique".
    EXPECT_EQ(
        m.rfind("CircuitBuilder: component name \"<unnamed>\" is already used by branch 0. Names must be unique", 0),
        0u)
        << m;
    // The loader passes R: 0 on to the builder, and the refusal arrives as invalid_argument, not
    // as a loader runtime_error.
    EXPECT_THROW(yaml::load_string(doc("    - {type: resistor, name: R, R: 0, from: a, to: b}\n")),
                 std::invalid_argument);
    // A motor whose second phase collides with an earlier name fails after its first phase was added; the load
    // throws, so the caller never sees that half-built circuit.
    EXPECT_THROW(yaml::load_string(doc("    - {type: resistor, name: M_Rs_b, R: 1, from: x, to: 0}\n"
                                       "    - {type: induction_motor, name: M, phase_nodes: [a, b, c], R_s: 1, "
                                       "L_s: 1, R_r: 1, L_r: 1, L_m: 0.5, neutral_node: n}\n")),
                 std::invalid_argument);
    // Without k the windings are perfectly coupled, which is realisable; k12 = k13 = 1 with k23 = 0 is not.
    EXPECT_NO_THROW(yaml::load_string(doc("    - {type: multi_winding_transformer, name: T, windings: "
                                          "[{from: a, to: 0, L: 1e-3}, {from: b, to: 0, L: 1e-3}]}\n")));
    // Each matrix entry is a coupling coefficient. Windings 2 and 3 are each fully coupled to
    // winding 1 but not to each other, and the builder rejects that.
    EXPECT_THROW(yaml::load_string(doc("    - {type: multi_winding_transformer, name: T, windings: "
                                       "[{from: a, to: 0, L: 1e-3}, {from: b, to: 0, L: 1e-3}, {from: c, to: 0, L: "
                                       "1e-3}], k: [[1, 1, 1], [1, 1, 0], [1, 0, 1]]}\n")),
                 std::invalid_argument);
}

// The entries 0 and gnd are ground and create no node, and the list entry [x] is skipped. Out and
// in take ids 0 and 1 in list order; mid is created afterwards by R1. The key "extra" is ignored
// because no notes list is passed.
TEST(YamlDocument, NodesListFixesNodeOrderAndGroundCreatesNothing) {
    const auto lc = yaml::load_string(
        "circuit:\n  nodes: [out, 0, in, [x], gnd]\n  devices:\n"
        "    - {type: voltage_source, name: V1, from: in, to: GND, V: 1}\n"
        "    - {type: resistor, name: R1, from: in, to: mid, R: 10}\n"
        "    - {type: resistor, name: R2, from: mid, to: out, R: 10}\n"
        "extra: ignored\n");
    // Three nodes in total: out, in and mid. No ground name became a node.
    const auto& nodes = lc.builder.graph().nodes;
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes[0].name, "out");
    EXPECT_EQ(nodes[1].name, "in");
    EXPECT_EQ(nodes[2].name, "mid");
    // GND in upper case is also ground, so V1's second terminal is -1.
    EXPECT_EQ(lc.builder.graph().branch(0).node_b, -1);
    // A resistor stores its conductance.
    EXPECT_DOUBLE_EQ(lc.builder.pool().resistor_params(1).G, 0.1);

    // The nodes are created before devices is checked, so the failure comes after them.
    EXPECT_THROW(yaml::load_string("circuit:\n  nodes: [a, b]\n"), std::runtime_error);
}

TEST(YamlDocument, DeviceDetails) {
    {
        // Only frequency and v_amplitude are given. The checks below show v_dc and phase default
        // to zero.
        const auto lc = yaml::load_string(doc("    - {type: sine_voltage_source, name: V, from: a, to: 0, "
                                              "frequency: 50, v_amplitude: 2}\n"));
        // Branch 0, because the source is the only device in the document.
        const auto& s = lc.builder.pool().sine_voltage_source_params(0);
        EXPECT_EQ(s.v_dc, 0.0);
        EXPECT_EQ(s.v_amplitude, 2.0);
        EXPECT_EQ(s.phase, 0.0);
    }
    {
        // A mosfet needs only its two terminals. Loading it adds a second branch named with the
        // suffix "_body" directly after it.
        const auto lc = yaml::load_string(doc("    - {type: mosfet, name: M1, drain: d, source: s}\n"));
        EXPECT_EQ(lc.builder.branch_id_of("M1"), 0);
        EXPECT_EQ(lc.builder.branch_id_of("M1_body"), 1);
    }
    {
        // k given: coupled with 0.95; a row given as a plain number is an empty row (missing couplings are 1 ->
        // not realisable, refused by the builder).
        const auto lc = yaml::load_string(doc("    - {type: multi_winding_transformer, name: T, windings: "
                                              "[{from: a, to: 0, L: 1e-3}, {from: b, to: 0, L: 4e-3}], "
                                              "k: [[1, 0.95]]}\n"));
        // Two windings give one coupling pair, and its k is taken from row 0, column 1.
        ASSERT_EQ(lc.builder.pool().inductor_couplings.size(), 1u);
        EXPECT_EQ(lc.builder.pool().inductor_couplings[0].k, 0.95);
        EXPECT_THROW(yaml::load_string(doc("    - {type: multi_winding_transformer, name: T, windings: "
                                           "[{from: a, to: 0, L: 1e-3}, {from: b, to: 0, L: 4e-3}], k: [5]}\n")),
                     std::invalid_argument);
    }
    {
        // A secondaries list wins over top-level secondary keys.
        const auto lc = yaml::load_string(doc("    - {type: saturable_transformer, name: X, N_p: 10, Ae: 1e-4, "
                                              "le: 0.05, lg: 1e-3, s_from: q, s_to: 0, N_s: 99, "
                                              "secondaries: [{s_from: b, s_to: 0, N_s: 5}], p_from: a, p_to: 0}\n"));
        // Node b comes from the secondaries list and exists; node q from the ignored top-level
        // keys was never created.
        EXPECT_LT(lc.builder.node_id_of("b"), 10);
        EXPECT_THROW(lc.builder.node_id_of("q"), std::out_of_range);
        // The turns ratio is stored on the branch named X: n = N_s / N_p = 5 / 10 = 0.5.
        EXPECT_EQ(lc.builder.pool().ideal_transformer_params(lc.builder.branch_id_of("X")).n, 0.5);
    }
    {
        // A motor expands into three branches per phase in the order Rs, Lsig, E, with phases in
        // the order of phase_nodes.
        const auto lc = yaml::load_string(doc("    - {type: induction_motor, name: M, phase_nodes: [a, b, c], "
                                              "R_s: 0.5, "
                                              "L_s: 1, R_r: 1, L_r: 1, L_m: 0.5, neutral_node: n}\n"));
        const std::vector<std::string> expected = {"M_Rs_a", "M_Lsig_a", "M_E_a", "M_Rs_b", "M_Lsig_b",
                                                   "M_E_b",  "M_Rs_c",   "M_Lsig_c", "M_E_c"};
        ASSERT_EQ(lc.builder.num_branches(), 9);
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(lc.builder.name_of(static_cast<int>(i)), expected[i]);
        }
        // Branch 1 is M_Lsig_a, with L = (1 − L_m² / (L_s·L_r)) · L_s = (1 − 0.25 / 1) · 1 = 0.75.
        EXPECT_DOUBLE_EQ(lc.builder.pool().inductor_params(1).L, 0.75);
        // Branch 2 is M_E_a, a voltage source that starts at 0 V.
        EXPECT_EQ(lc.builder.pool().voltage_source_params(2).V, 0.0);
        // Each phase gets internal nodes named M_R_mid_<phase> and M_L_mid_<phase> between its
        // three branches.
        EXPECT_GE(lc.builder.node_id_of("M_R_mid_c"), 0);
        EXPECT_GE(lc.builder.node_id_of("M_L_mid_a"), 0);
    }
}

// ------------------------------------------------------------------ simulation section

TEST(YamlSimulation, ReadsEveryKeyAndKeepsDefaults) {
    // The document sets every option the loader reads, plus max_dt_halvings, which it ignores.
    const auto lc = yaml::load_string(doc("    - {type: resistor, name: R, R: 1, from: a, to: 0}\n") +
                                      "simulation:\n  t_start: 1e-3\n  t_end: 2e-3\n  dt: [1, 2]\n  store_every: 4\n"
                                      "  enable_newton_line_search: true\n  enable_newton_lm: yes\n"
                                      "  enable_substep_state_correction: false\n  max_event_iterations: 7\n"
                                      "  max_newton_iterations: 9\n  tol_newton_dx: 1e-6\n  tol_newton_res: 1e-7\n"
                                      "  integrator: trbdf2\n  rtol: 1e-3\n  atol: 1e-4\n  dt_init: 1e-8\n"
                                      "  max_dt_halvings: 1\n");
    // The expected values below show how each key is converted: doubles exactly, counts as
    // unsigned or signed, and booleans from both "true" and "yes".
    const auto& o = lc.options;
    EXPECT_EQ(o.t_start, 1e-3);
    EXPECT_EQ(o.t_end, 2e-3);
    EXPECT_EQ(o.dt, 0.0);  // a list counts as absent
    EXPECT_EQ(o.store_every, 4u);
    EXPECT_TRUE(o.enable_newton_line_search);
    // YAML's "yes" is read as true, just like "true" on the line before.
    EXPECT_TRUE(o.enable_newton_lm);
    EXPECT_FALSE(o.enable_substep_state_correction);
    EXPECT_EQ(o.max_event_iterations, 7u);
    EXPECT_EQ(o.max_newton_iterations, 9);
    EXPECT_EQ(o.tol_newton_dx, 1e-6);
    EXPECT_EQ(o.tol_newton_res, 1e-7);
    EXPECT_EQ(o.integrator, "trbdf2");
    EXPECT_EQ(o.rtol, 1e-3);
    EXPECT_EQ(o.atol, 1e-4);
    EXPECT_EQ(o.dt_init, 1e-8);
    EXPECT_EQ(o.max_dt_halvings, 6u);  // not read from a netlist

    // No section, an empty one and one that is no map give the default record.
    const std::string base = doc("    - {type: resistor, name: R, R: 1, from: a, to: 0}\n");
    // The five tails are no section, an empty map, a key with no value, a scalar and a list. All
    // must leave the defaults of a freshly constructed SimulationOptions.
    for (const std::string& tail : {std::string(), std::string("simulation: {}\n"), std::string("simulation:\n"),
                                    std::string("simulation: 5\n"), std::string("simulation: [dt, 1]\n")}) {
        const auto d = yaml::load_string(base + tail).options;
        const solver::SimulationOptions ref;
        EXPECT_EQ(d.dt, ref.dt) << tail;
        EXPECT_EQ(d.store_every, ref.store_every);
        EXPECT_EQ(d.max_newton_iterations, ref.max_newton_iterations);
        EXPECT_EQ(d.integrator, ref.integrator);
        EXPECT_EQ(d.rtol, ref.rtol);
    }
    // Zero passes the integer conversion and is then refused as std::invalid_argument by a
    // separate check.
    EXPECT_EQ(message_of<std::invalid_argument>([&] { yaml::load_string(base + "simulation: {store_every: 0}\n"); }),
              "simulation.store_every must be >= 1 (1 = record every step); 0 would record nothing.");
    EXPECT_EQ(message_of<std::runtime_error>([&] { yaml::load_string(base + "simulation: {store_every: -1}\n"); }),
              "yaml::load: 'store_every' must be an integer >= 0, got '-1' (line 4, column 27)");
    // No run reads the integrator name: any scalar is kept as the name; any other value leaves the default.
    EXPECT_EQ(yaml::load_string(base + "simulation: {integrator: bdf1}\n").options.integrator, "bdf1");
    // A number as the integrator value is kept as its text, "4".
    EXPECT_EQ(yaml::load_string(base + "simulation: {integrator: 4}\n").options.integrator, "4");
    // A list as the integrator value leaves the default name, "kernel".
    EXPECT_EQ(yaml::load_string(base + "simulation: {integrator: [bdf1]}\n").options.integrator, "kernel");
    // A count beyond the record's signed range is kept as the largest, not wrapped negative.
    EXPECT_EQ(yaml::load_string(base + "simulation: {max_newton_iterations: 18446744073709551615}\n")
                  .options.max_newton_iterations,
              std::numeric_limits<std::int64_t>::max());
}

TEST(YamlSimulation, NotesWhatHasNoEffect) {
    // The anchor &n on R2's from key is a legal YAML feature and must produce no note.
    const std::string text = doc("    - {type: resistor, name: R, R: 1, from: a, to: 0, Rx: 2}\n"
                                 "    - {type: resistor, name: R2, R: 1, from: &n a, to: 0}\n") +
                             "title: two resistors\n"
                             "simulation:\n  t_stop: 1e-3\n  dt: [1, 2]\n  integrator: {a: 1}\n  t_end: 1\n";
    // The notes list is filled in document order, one entry per ignored or defaulted key, each
    // with its 1-based line.
    std::vector<std::string> notes;
    const auto lc = yaml::load_string(text, &notes);
    // t_end, which follows the noted keys, is still read.
    EXPECT_EQ(lc.options.t_end, 1.0);
    EXPECT_EQ(lc.options.dt, 0.0);
    EXPECT_EQ(notes, (std::vector<std::string>{
                         "yaml: 'circuit.devices[0].Rx' (line 3) is not a key the loader reads; it has no effect",
                         "yaml: 'title' (line 5) is not a key the loader reads; it has no effect",
                         "yaml: 'simulation.t_stop' (line 7) is not a key the loader reads; it has no effect",
                         "yaml: 'simulation.dt' (line 8) is a sequence, not a scalar; the default stands",
                         "yaml: 'simulation.integrator' (line 9) is a map, not a scalar; the default stands",
                     }));
    // Without a notes list nothing is walked; a clean document gives none; a section that is no map is noted.
    EXPECT_NO_THROW(yaml::load_string(text));
    // The notes list still holds five entries from the first load. Its being empty afterwards
    // shows that each load clears the list before filling it.
    yaml::load_string(doc("    - {type: resistor, name: R, R: 1, from: a, to: 0}\n") + "simulation: {dt: 1}\n",
                      &notes);
    EXPECT_TRUE(notes.empty());
    // A scalar simulation section leaves the defaults and is reported as a single note about the
    // whole section.
    yaml::load_string(doc("    - {type: resistor, name: R, R: 1, from: a, to: 0}\n") + "simulation: 5\n", &notes);
    EXPECT_EQ(notes, std::vector<std::string>{
                         "yaml: 'simulation' (line 4) is a scalar, not a map of options; it is ignored"});
}

// A simulation section that is an alias of the circuit map must not produce a second note for the
// same stray key.
TEST(YamlSimulation, NotesAreBoundedAndAliasedMapsWalkedOnce) {
    // The circuit map serves as the simulation section too: its stray key is one note, under its first path.
    std::string text =
        "circuit: &c\n  devices: [{type: resistor, name: R, R: 1, from: a, to: 0}]\n  stray: 1\nsimulation: *c\n";
    for (int i = 0; i < 150; ++i) text += fmt::format("k{}: {}\n", i, i);
    std::vector<std::string> notes;
    yaml::load_string(text, &notes);
    // One note for circuit.stray plus 150 for the k keys is 151, more than the 100 kept. The list
    // holds 100 notes and one summary line, so 101 entries.
    ASSERT_EQ(notes.size(), 101u);
    EXPECT_EQ(notes[0], "yaml: 'circuit.stray' (line 3) is not a key the loader reads; it has no effect");
    EXPECT_EQ(notes[1], "yaml: 'k0' (line 5) is not a key the loader reads; it has no effect");
    // 151 − 100 = 51 notes are summarised instead of listed.
    EXPECT_EQ(notes.back(), "yaml: 51 more things without effect are not listed");
}

// ------------------------------------------------------------------ every device type against add_* calls

// The frame around every device: a 5 V source behind 10 Ω into node a, loads on a, b and c.
const char* kFrameYaml =
    "    - {type: voltage_source, name: Vs, from: in, to: 0, V: 5}\n"
    "    - {type: resistor, name: Rs, from: in, to: a, R: 10}\n"
    "    - {type: resistor, name: Ra, from: a, to: 0, R: 1000}\n"
    "    - {type: resistor, name: Rb, from: b, to: 0, R: 100}\n"
    "    - {type: resistor, name: Rc, from: c, to: 0, R: 100}\n";

// Adds the same devices as kFrameYaml, in the same order and with the same names, so branch and
// node ids match between loaded and hand-built circuits. Node a sits at 5 × 1000 / 1010 ≈ 4.95 V.
void frame(CircuitBuilder& b) {
    b.add_voltage_source("Vs", "in", "0", 5.0);
    b.add_resistor("Rs", "in", "a", 10.0);
    b.add_resistor("Ra", "a", "0", 1000.0);
    b.add_resistor("Rb", "b", "0", 100.0);
    b.add_resistor("Rc", "c", "0", 100.0);
}

// One device type as a YAML flow map, without the leading dash, paired with the builder calls that
// must give the same circuit. Text after a space in type marks a variant of the same device type.
struct RoundTrip {
    const char* type;
    std::string yaml;
    std::function<void(CircuitBuilder&)> build;
};

// Gives the parameters a loaded nonlinear_diode must match. G_off = 1e-9 and kappa = 20 are what
// the YAML entries leave out, so they are the values a loaded diode gets when those keys are
// absent.
models::IdealDiode::Params nonlinear_diode_params(double V_F0, double R_d) {
    models::IdealDiode::Params p;
    p.V_F0 = V_F0;
    p.R_d = R_d;
    p.G_off = 1e-9;
    p.kappa = 20.0;
    return p;
}

// The material given in the hysteretic_inductor entry, in the form the builder call takes.
models::JilesAthertonCore::Material ja_material() {
    models::JilesAthertonCore::Material m;
    m.Ms = 1.2e6;
    m.a = 80.0;
    m.alpha = 1e-4;
    m.c = 0.3;
    m.k = 60.0;
    return m;
}

// Where the YAML leaves a parameter out, the matching call spells out the value the loaded circuit
// must equal. For example, the mosfet entry gives only its terminals, and its call passes 0.001,
// 1e9, true and 0.7.
std::vector<RoundTrip> round_trips() {
    return {
        {"voltage_source", "{type: voltage_source, name: X, from: a, to: b, V: 2}",
         [](CircuitBuilder& b) { b.add_voltage_source("X", "a", "b", 2.0); }},
        {"current_source", "{type: current_source, name: X, from: a, to: b, I: 0.01}",
         [](CircuitBuilder& b) { b.add_current_source("X", "a", "b", 0.01); }},
        {"pwm_voltage_source",
         "{type: pwm_voltage_source, name: X, from: b, to: 0, v_high: 5, v_low: -1, frequency: 1e4, duty: 0.3, "
         "phase: 0.1}",
         [](CircuitBuilder& b) { b.add_pwm_voltage_source("X", "b", "0", 5.0, -1.0, 1e4, 0.3, 0.1); }},
        {"sine_voltage_source",
         "{type: sine_voltage_source, name: X, from: b, to: 0, v_dc: 1, v_amplitude: 2, frequency: 1e3, phase: 0.2}",
         [](CircuitBuilder& b) { b.add_sine_voltage_source("X", "b", "0", 1.0, 2.0, 1e3, 0.2); }},
        {"pulse_voltage_source",
         "{type: pulse_voltage_source, name: X, from: b, to: 0, v_initial: 0.5, v_pulsed: 3, t_start: 1e-5, "
         "pulse_width: 2e-5, period: 5e-5, rise_time: 1e-6, fall_time: 2e-6}",
         [](CircuitBuilder& b) { b.add_pulse_voltage_source("X", "b", "0", 0.5, 3.0, 1e-5, 2e-5, 5e-5, 1e-6, 2e-6); }},
        {"vcvs", "{type: vcvs, name: X, in_pos: a, in_neg: 0, out_pos: b, out_neg: 0, gain: 2}",
         [](CircuitBuilder& b) { b.add_vcvs("X", "a", "0", "b", "0", 2.0); }},
        {"op_amp_ideal", "{type: op_amp_ideal, name: X, in_pos: a, in_neg: c, out: c}",
         [](CircuitBuilder& b) { b.add_op_amp_ideal("X", "a", "c", "c", 100000.0); }},
        {"resistor", "{type: resistor, name: X, from: a, to: b, R: 50}",
         [](CircuitBuilder& b) { b.add_resistor("X", "a", "b", 50.0); }},
        {"capacitor", "{type: capacitor, name: X, from: a, to: b, C: 1e-6}",
         [](CircuitBuilder& b) { b.add_capacitor("X", "a", "b", 1e-6); }},
        {"inductor", "{type: inductor, name: X, from: a, to: b, L: 1e-3}",
         [](CircuitBuilder& b) { b.add_inductor("X", "a", "b", 1e-3); }},
        {"transformer",
         "{type: transformer, name: X, p_from: a, p_to: 0, s_from: b, s_to: 0, L_p: 1e-3, L_s: 4e-3, k: 0.9}",
         [](CircuitBuilder& b) { b.add_transformer("X", "a", "0", "b", "0", 1e-3, 4e-3, 0.9); }},
        {"ideal_transformer", "{type: ideal_transformer, name: X, p_from: a, p_to: 0, s_from: b, s_to: 0, n: 2}",
         [](CircuitBuilder& b) { b.add_ideal_transformer("X", "a", "0", "b", "0", 2.0); }},
        {"multi_winding_transformer",
         "{type: multi_winding_transformer, name: X, windings: [{from: a, to: 0, L: 1e-3}, {from: b, to: 0, L: 2e-3},"
         " {from: c, to: 0, L: 3e-3}], k: [[1, 0.9, 0.8], [0.9, 1, 0.7]]}",
         [](CircuitBuilder& b) {
             // The k matrix gives only two rows for three windings; the loaded circuit must equal
             // one built with exactly these rows.
             b.add_multi_winding_transformer("X", {{"a", "0", 1e-3}, {"b", "0", 2e-3}, {"c", "0", 3e-3}},
                                             {{1.0, 0.9, 0.8}, {0.9, 1.0, 0.7}});
         }},
        {"switch", "{type: switch, name: X, from: a, to: b, g_on: 100, g_off: 1e-6}",
         [](CircuitBuilder& b) { b.add_switch("X", "a", "b", 100.0, 1e-6); }},
        {"diode", "{type: diode, name: X, anode: a, cathode: b, g_on: 100, g_off: 1e-9, V_th: 0.6}",
         [](CircuitBuilder& b) { b.add_diode("X", "a", "b", 100.0, 1e-9, 0.6); }},
        {"nonlinear_diode", "{type: nonlinear_diode, name: X, anode: a, cathode: b, R_d: 0.05}",
         [](CircuitBuilder& b) { b.add_nonlinear_diode("X", "a", "b", nonlinear_diode_params(0.7, 0.05)); }},
        {"mosfet", "{type: mosfet, name: X, drain: a, source: b}",
         [](CircuitBuilder& b) { b.add_mosfet("X", "a", "b", 0.001, 1e9, true, 0.7); }},
        {"mosfet_with_body_diode", "{type: mosfet_with_body_diode, name: X, drain: a, source: b, R_on: 0.01, V_F: 0.6}",
         [](CircuitBuilder& b) { b.add_mosfet_with_body_diode("X", "a", "b", 0.01, 1e9, 0.6, 1000.0, 1e-9); }},
        {"igbt", "{type: igbt, name: X, collector: a, emitter: b}",
         [](CircuitBuilder& b) { b.add_igbt("X", "a", "b", 0.01, 1e9); }},
        {"mosfet_level1", "{type: mosfet_level1, name: X, drain: a, source: b, gate: in, K: 0.5, V_T: 2}",
         [](CircuitBuilder& b) { b.add_mosfet_level1("X", "a", "b", "in", 0.5, 2.0, 0.02, 15.0, true); }},
        {"igbt_level1", "{type: igbt_level1, name: X, collector: a, emitter: b, gate: in, V_T: 3}",
         [](CircuitBuilder& b) {
             // Only the terminals, the gate and V_T = 3 come from the YAML. The other arguments
             // are what the loaded device must end up with.
             b.add_igbt_level1("X", "a", "b", "in", 1.5, 0.05, 3.0, 10.0, 0.01, false, 0.0, 0.0);
         }},
        {"saturable_inductor", "{type: saturable_inductor, name: X, from: a, to: b, L_0: 1e-3, I_sat: 0.2}",
         [](CircuitBuilder& b) { b.add_saturable_inductor("X", "a", "b", 1e-3, 0.2, 0.0); }},
        {"gapped_core_inductor",
         "{type: gapped_core_inductor, name: X, from: a, to: b, N: 20, Ae: 1e-4, le: 0.05, lg: 1e-3}",
         [](CircuitBuilder& b) {
             // The YAML gives N, Ae, le and lg. The 2000.0, 0.35 and 128 are what the loaded
             // inductor must equal when the other keys are omitted.
             b.add_gapped_core_inductor("X", "a", "b", 20.0, 1e-4, 0.05, 1e-3, 2000.0, 0.35, 128);
         }},
        {"hysteretic_inductor",
         "{type: hysteretic_inductor, name: X, from: a, to: b, N_turns: 50, A_core: 1e-4, l_m: 0.1, l_gap: 1e-4, "
         "Ms: 1.2e6, a: 80, alpha: 1e-4, c: 0.3, k: 60}",
         [](CircuitBuilder& b) {
             // l_gap comes from the YAML. The 8 and 0.0 are the values the loaded inductor must
             // match when those keys are absent.
             b.add_hysteretic_core_inductor("X", "a", "b", 50.0, 1e-4, 0.1, 1e-4, ja_material(), 8, 0.0);
         }},
        {"saturable_transformer",
         "{type: saturable_transformer, name: X, N_p: 20, Ae: 1e-4, le: 0.05, lg: 1e-3, L_leak_p: 1e-6, "
         "secondaries: [{s_from: b, s_to: 0, N_s: 10, L_leak_s: 1e-6}, {s_from: c, s_to: 0, N_s: 5}], "
         "p_from: a, p_to: 0}",
         [](CircuitBuilder& b) {
             // Each secondary is nodes, turns and leakage. The second entry omits L_leak_s, so its
             // leakage is 0.0.
             b.add_saturable_transformer_n("X", "a", "0", 20.0, 1e-6, {{"b", "0", 10.0, 1e-6}, {"c", "0", 5.0, 0.0}},
                                           1e-4, 0.05, 1e-3, 2000.0, 0.35);
         }},
        {"saturable_transformer (one secondary)",
         "{type: saturable_transformer, name: X, N_p: 20, Ae: 1e-4, le: 0.05, lg: 1e-3, s_from: b, s_to: 0, "
         "N_s: 10, p_from: a, p_to: 0}",
         [](CircuitBuilder& b) {
             // With no secondaries list, the top-level s_from, s_to and N_s form a single
             // secondary with zero leakage.
             b.add_saturable_transformer_n("X", "a", "0", 20.0, 0.0, {{"b", "0", 10.0, 0.0}}, 1e-4, 0.05, 1e-3,
                                           2000.0, 0.35);
         }},
        {"induction_motor",
         "{type: induction_motor, name: M, phase_nodes: [a, b, c], neutral_node: 0, R_s: 0.5, L_s: 0.1, R_r: 0.4, "
         "L_r: 0.1, L_m: 0.09}",
         [](CircuitBuilder& b) {
             // σ · L_s = (1 − 0.0081 / 0.01) · 0.1 = 0.19 · 0.1 = 0.019 H, the leakage inductance
             // given to each phase.
             const double L_sigma = (1.0 - 0.09 * 0.09 / (0.1 * 0.1)) * 0.1;
             // neutral_node 0 is ground, so each E source returns to "0". The per-phase order Rs,
             // Lsig, E matches what the loader adds.
             for (const char* x : {"a", "b", "c"}) {
                 const std::string s(x);
                 b.add_resistor("M_Rs_" + s, s, "M_R_mid_" + s, 0.5);
                 b.add_inductor("M_Lsig_" + s, "M_R_mid_" + s, "M_L_mid_" + s, L_sigma);
                 b.add_voltage_source("M_E_" + s, "M_L_mid_" + s, "0", 0.0);
             }
         }},
    };
}

// Everything about a circuit's structure that a run depends on, as text.
std::string describe(const CircuitBuilder& b) {
    std::string s;
    // Node ids with their names, so node creation order must match as well as the node set.
    for (const auto& n : b.graph().nodes) s += fmt::format("node {} {}\n", n.id, n.name);
    for (const auto& br : b.graph().branches) {
        // Each branch's id, name, endpoints and both kinds: the graph's kind and the one the pool
        // stores.
        s += fmt::format("branch {} '{}' {}->{} kind {} stored {}\n", br.id, b.name_of(br.id), br.node_a, br.node_b,
                         static_cast<int>(br.kind), static_cast<int>(b.pool().kind_of(br.id)));
    }
    // The state size and the initial state vector come last, so differing state layouts or initial
    // values also show up in the text.
    s += fmt::format("state_size {}\n", b.pool().state_size(b.graph()));
    const Eigen::VectorXd x0 = b.initial_state();
    for (Eigen::Index i = 0; i < x0.size(); ++i) s += fmt::format("x0 {}\n", x0[i]);
    return s;
}

solver::SimulationResult run(CircuitBuilder& b) {
    // A fixed 1 µs step over a 1e-4 window, about 100 steps. Both circuits are run with identical
    // arguments, so any difference comes from the circuits themselves.
    constexpr double dt = 1e-6;
    // The cache is built from this circuit's graph and pool and filled lazily for the single step
    // size dt.
    pwl::PwlStateSpaceCache cache(b.graph(), b.pool());
    cache.build_lazy(dt);
    const solver::NonlinearRefreshFn refresh = pwl::make_combined_diode_mosfet_refresh();
    return solver::run_transient(cache, b.graph(), b.pool(), circuits::window(1e-4, dt), circuits::all_off(b), {},
                                 false, refresh, {}, nullptr, {}, nullptr);
}

// A linear search on the full label, including any variant suffix. round_trips builds a fresh
// vector on every call, so the entry is returned as a copy. An unknown label throws
// std::logic_error.
RoundTrip round_trip(const std::string& type) {
    for (RoundTrip& c : round_trips())
        if (c.type == type) return c;
    throw std::logic_error("no round trip " + type);
}

// The loaded circuit against the frame plus `build`: the same structure, and the same run to the last bit.
void expect_same_circuit(CircuitBuilder& loaded, const std::function<void(CircuitBuilder&)>& build) {
    // The reference adds the frame first and the device after it, matching the loaded document
    // where the device is entry 5.
    CircuitBuilder ref;
    frame(ref);
    build(ref);
    // ASSERT, so a structural mismatch stops here before the two runs are compared.
    ASSERT_EQ(describe(loaded), describe(ref));
    const auto got = run(loaded);
    const auto want = run(ref);
    ASSERT_EQ(got.times.size(), want.times.size());
    ASSERT_EQ(got.states.values.size(), want.states.values.size());
    for (std::size_t i = 0; i < got.states.values.size(); ++i) {
        // Exact equality, with no tolerance: the same structure and the same inputs are expected
        // to give identical arithmetic.
        ASSERT_EQ(got.states.values[i], want.states.values[i]) << "state entry " << i;
        // Equal but non-finite values would also compare unequal to themselves, so this guards
        // against two runs that diverge in the same way.
        ASSERT_TRUE(std::isfinite(got.states.values[i]));
    }
}

TEST(YamlDevices, EveryTypeEqualsTheSameCircuitBuiltByCalls) {
    const auto cases = round_trips();
    std::size_t distinct = 0;
    std::vector<std::string> seen;
    for (const RoundTrip& c : cases) {
        SCOPED_TRACE(c.type);
        // The device under test follows the five frame entries, so its index in the document is 5.
        auto lc = yaml::load_string(doc(std::string(kFrameYaml) + "    - " + c.yaml + "\n"));
        expect_same_circuit(lc.builder, c.build);
        // A fatal failure inside expect_same_circuit returns only from that helper. This check
        // stops the loop, so later cases don't run on a failed state.
        if (::testing::Test::HasFatalFailure()) return;
        // The label up to its first space, so "saturable_transformer (one secondary)" counts as
        // saturable_transformer.
        const std::string t = std::string(c.type).substr(0, std::string(c.type).find(' '));
        if (std::find(seen.begin(), seen.end(), t) == seen.end()) {
            seen.push_back(t);
            ++distinct;
        }
    }
    // 26 distinct types, the same number as in kSupported, so each supported type has at least one
    // round trip.
    EXPECT_EQ(distinct, 26u);
}

// An optional key holding a list, a map or nothing counts as absent, as in the simulation section: the device
// gets the default, and the load names the key by its path and line (the entry starts on line 8). A diode from a
// (4.95 V) to b conducts with the default V_th 0 and would stay off with the 6 V the list holds.
TEST(YamlDevices, OptionalKeysThatAreNoScalarKeepTheDefaultAndAreNoted) {
    // The diode that must result when V_th falls back to its default of 0.
    const auto diode_default = [](CircuitBuilder& b) { b.add_diode("X", "a", "b", 100.0, 1e-9, 0.0); };
    const std::string stands = ", not a scalar; the default stands";
    // Each case pairs a sixth device entry with the circuit it must equal and the exact notes it
    // must produce.
    const struct {
        const char* what;
        std::string entry;
        std::function<void(CircuitBuilder&)> build;
        std::vector<std::string> notes;
    } cases[] = {
        {"list", "{type: diode, name: X, anode: a, cathode: b, g_on: 100, g_off: 1e-9, V_th: [6]}", diode_default,
         {"yaml: 'circuit.devices[5].V_th' (line 8) is a sequence" + stands}},
        {"left empty",
         "type: diode\n      name: X\n      anode: a\n      cathode: b\n      g_on: 100\n      g_off: 1e-9\n"
         "      V_th:",
         diode_default, {"yaml: 'circuit.devices[5].V_th' (line 14) is empty" + stands}},
        {"map", "{type: transformer, name: X, p_from: a, p_to: 0, s_from: b, s_to: 0, L_p: 1e-3, L_s: 4e-3, k: {a: 1}}",
         [](CircuitBuilder& b) { b.add_transformer("X", "a", "0", "b", "0", 1e-3, 4e-3, 1.0); },
         {"yaml: 'circuit.devices[5].k' (line 8) is a map" + stands}},
        {"two keys, in document order",
         "{type: nonlinear_diode, name: X, anode: a, cathode: b, kappa: [30], R_d: ~, V_F0: 0.6}",
         [](CircuitBuilder& b) { b.add_nonlinear_diode("X", "a", "b", nonlinear_diode_params(0.6, 0.01)); },
         {"yaml: 'circuit.devices[5].kappa' (line 8) is a sequence" + stands,
          "yaml: 'circuit.devices[5].R_d' (line 8) is empty" + stands}},
        {"name", "{type: resistor, name: [X], from: a, to: b, R: 50}",
         [](CircuitBuilder& b) { b.add_resistor("<unnamed>", "a", "b", 50.0); },
         {"yaml: 'circuit.devices[5].name' (line 8) is a sequence" + stands}},
        {"single secondary's leakage",
         "{type: saturable_transformer, name: X, N_p: 20, Ae: 1e-4, le: 0.05, lg: 1e-3, s_from: b, s_to: 0, "
         "N_s: 10, L_leak_s: [1e-6], p_from: a, p_to: 0}",
         round_trip("saturable_transformer (one secondary)").build,
         {"yaml: 'circuit.devices[5].L_leak_s' (line 8) is a sequence" + stands}},
    };
    // Each case must both note the ignored key and build exactly the default circuit.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = doc(std::string(kFrameYaml) + "    - " + c.entry + "\n");
        std::vector<std::string> notes;
        // The notes list gets the path circuit.devices[5] because the frame takes indices 0 to 4.
        auto lc = yaml::load_string(text, &notes);
        EXPECT_EQ(notes, c.notes);
        expect_same_circuit(lc.builder, c.build);
        if (::testing::Test::HasFatalFailure()) return;
        EXPECT_NO_THROW(yaml::load_string(text));  // a note, never a refusal
    }
}

// ------------------------------------------------------------------ the file loader

struct TempFile {
    // Built from gtest's temporary directory, a fixed prefix, the process id and the given name,
    // so runs in separate processes don't share a path.
    std::string path;
    // The content is written in binary mode, so the bytes reach the file unchanged.
    explicit TempFile(const std::string& content, const std::string& name = "netlist.yaml") {
        path = ::testing::TempDir() + "tarvex_yaml_" + std::to_string(::getpid()) + "_" + name;
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before any load reads it.
        std::ofstream(path, std::ios::binary) << content;
    }
    // The file is removed when the object is destroyed, including when a test fails early through
    // an ASSERT.
    ~TempFile() { std::remove(path.c_str()); }
};

TEST(YamlFile, LoadsAndWrapsEveryFailureWithThePath) {
    const TempFile good(doc("    - {type: resistor, name: R, R: 2, from: a, to: 0}\n") + "simulation: {dt: 1e-6}\n");
    // A file that loads without error gives the same circuit and options as the same text given to
    // load_string.
    const auto lc = yaml::load_file(good.path);
    EXPECT_EQ(lc.builder.num_branches(), 1);
    EXPECT_EQ(lc.options.dt, 1e-6);

    // A path that does not exist gives a plain "could not open" message with no extra reason.
    const std::string missing = good.path + ".none";
    EXPECT_EQ(message_of<std::runtime_error>([&] { yaml::load_file(missing); }),
              "yaml::load_file: could not open '" + missing + "'");
    // Only regular files are read: a directory or a device has no document (a FIFO would block).
    const std::string dir = ::testing::TempDir();
    // A directory and /dev/null both exist but are refused with "not a regular file".
    for (const std::string& special : {dir, std::string("/dev/null")})
        EXPECT_EQ(message_of<std::runtime_error>([&] { yaml::load_file(special); }),
                  "yaml::load_file: could not open '" + special + "': not a regular file");
    // No expansion: a NUL would make the system open a shorter name, "~" is a plain character.
    const std::string with_nul = good.path + std::string(1, '\0') + "x";
    EXPECT_EQ(message_of<std::runtime_error>([&] { yaml::load_file(with_nul); }),
              "yaml::load_file: could not open '" + good.path + "\\0x'");
    // "~" is not expanded to a home directory, so this path fails to open.
    EXPECT_THROW(yaml::load_file("~/netlist.yaml"), std::runtime_error);

    const TempFile bad("circuit: [1, 2\n", "bad.yaml");
    const std::string m = message_of<std::runtime_error>([&] { yaml::load_file(bad.path); });
    // The load_string message is prefixed with "yaml::load_file('<path>'): ", so both origins stay
    // visible.
    EXPECT_EQ(m.rfind("yaml::load_file('" + bad.path + "'): yaml::load_string: malformed YAML \u2014 ", 0), 0u) << m;

    // Errors of every kind leave as runtime errors naming the path.
    const TempFile dup(doc("    - {type: resistor, name: R, R: 1, from: a, to: 0}\n"
                           "    - {type: resistor, name: R, R: 1, from: a, to: 0}\n"),
                       "dup.yaml");
    // Duplicate names raise invalid_argument from the builder; load_file turns it into a
    // runtime_error carrying the path.
    const std::string d = message_of<std::runtime_error>([&] { yaml::load_file(dup.path); });
    EXPECT_EQ(d.rfind("yaml::load_file('" + dup.path + "'): CircuitBuilder: component name \"R\"", 0), 0u) << d;
    const TempFile zero(
        doc("    - {type: resistor, name: R, R: 1, from: a, to: 0}\n") + "simulation: {store_every: 0}\n", "zero.yaml");
    // The store_every check, an invalid_argument under load_string, also arrives as a
    // runtime_error with the path.
    EXPECT_EQ(message_of<std::runtime_error>([&] { yaml::load_file(zero.path); }),
              "yaml::load_file('" + zero.path +
                  "'): simulation.store_every must be >= 1 (1 = record every step); 0 would record nothing.");
}

// Every map refuses a repeated key (lookups would see only the first), with the key and both lines; equal keys
// in different maps are fine.
TEST(YamlDocument, DuplicateKeysAreRefused) {
    // A resistor line for building the duplicate-key cases.
    const std::string r = "    - {type: resistor, name: R, R: 1, from: a, to: 0}\n";
    const struct {
        std::string text, message;
    } cases[] = {
        {doc("    - {type: resistor, name: R, R: 1, from: a, to: 0, R: 1000}\n"),
         "duplicate key 'R' at line 3, column 55 (first at line 3)"},
        {doc(r) + "circuit: {devices: []}\n", "duplicate key 'circuit' at line 4, column 1 (first at line 1)"},
        {doc(r) + "simulation:\n  dt: 1\n  dt: 2\n", "duplicate key 'dt' at line 6, column 3 (first at line 5)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(message_of<std::runtime_error>([&] { yaml::load_string(c.text); }), "yaml::load_string: " + c.message)
            << c.text;
    const std::string r2 = "    - {type: resistor, name: R2, R: 1, from: a, to: 0}\n";
    // The same key names in two device maps are not duplicates, so both resistors load.
    EXPECT_EQ(yaml::load_string(doc(r + r2)).builder.num_branches(), 2);
}

// Text outside UTF-8 is refused at its first bad byte; messages that quote the text stay valid UTF-8.
TEST(YamlDocument, TextOutsideUtf8IsRefusedWithLineAndColumn) {
    EXPECT_EQ(message_of<std::runtime_error>([] { yaml::load_string("circuit:\n  x: \xC3(\n"); }),
              "yaml::load_string: the document is not valid UTF-8 (byte 0xC3 at line 2, column 6)");
    // The bytes themselves are valid UTF-8, but yaml-cpp rejects the escape. The message gives the
    // byte as the text \xC3 instead of half a character.
    EXPECT_EQ(message_of<std::runtime_error>([] { yaml::load_string("a: \"\\\xC3\xA9\""); }),
              "yaml::load_string: malformed YAML \u2014 yaml-cpp: error at line 1, column 7: unknown escape character: "
              "\\xC3");
}

// ------------------------------------------------------------------ hostile documents

TEST(YamlBounds, DeepNestingIsRefusedWithAClearError) {
    // Three forms: 100000 unclosed flow lists, 5000 balanced lists inside a device entry, and 3000
    // nested flow maps. Each is checked with find, not equality, because more text may surround
    // the nesting message.
    for (const std::string& text : {"circuit: " + std::string(100000, '['),
                                    std::string("circuit:\n  devices:\n    - ") + std::string(5000, '[') +
                                        std::string(5000, ']') + "\n",
                                    [] {
                                        std::string s;
                                        for (int i = 0; i < 3000; ++i) s += "{a: ";
                                        return s + std::string(3000, '}');
                                    }()}) {
        const std::string m = message_of<std::runtime_error>([&] { yaml::load_string(text); });
        EXPECT_NE(m.find("yaml::load_string: the document is nested too deep"), std::string::npos) << m;
    }
    // Block-style nesting of moderate depth is still fine.
    std::string nested = "circuit:\n  devices:\n    - {type: resistor, name: R, R: 1, from: a, to: 0}\n  deep:\n";
    // 50 block-style levels under a key the loader does not read, each indented two spaces more
    // than the one before.
    for (int i = 0; i < 50; ++i) nested += std::string(4 + 2 * i, ' ') + "k:\n";
    EXPECT_EQ(yaml::load_string(nested).builder.num_branches(), 1);
}

// The rows are 3000 aliases of one 3000-entry row: 3000 × 3000 = 9 million scalar visits from
// about 30 kB of text.
TEST(YamlBounds, AliasExpansionIsBounded) {
    // Each k row is an alias of a 3000-element list: a 30 kB document asking for 9 million visits.
    std::string row = "[";
    for (int i = 0; i < 3000; ++i) row += i ? ", 0.5" : "0.5";
    row += "]";
    std::string rows = "[&r " + row;
    for (int i = 1; i < 3000; ++i) rows += ", *r";
    rows += "]";
    const std::string text = doc("    - {type: multi_winding_transformer, name: T, windings: [{from: a, to: 0, L: 1}, "
                                 "{from: b, to: 0, L: 1}], k: " +
                                 rows + "}\n");
    const std::string m = message_of<std::runtime_error>([&] { yaml::load_string(text); });
    EXPECT_NE(m.find("aliases expand the document beyond"), std::string::npos) << m;

    // A large device map repeated by alias under an empty name (which the builder does not register).
    std::string big = "&d {type: resistor, name: '', R: 1, from: a, to: 0";
    for (int i = 0; i < 20000; ++i) big += fmt::format(", k{}: 0", i);
    big += "}";
    std::string devices = "    - " + big + "\n";
    for (int i = 0; i < 20000; ++i) devices += "    - *d\n";
    const std::string m2 = message_of<std::runtime_error>([&] { yaml::load_string(doc(devices)); });
    EXPECT_NE(m2.find("aliases expand the document beyond"), std::string::npos) << m2;

    // Exponential aliases ("billion laughs") are refused as well.
    std::string laughs = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
    // Each level is ten aliases of the level before. a0 holds 10 scalars, so a11 would hold 10^12
    // if fully expanded.
    for (int i = 1; i < 12; ++i) {
        laughs += fmt::format("a{}: &a{} [", i, i);
        for (int j = 0; j < 10; ++j) laughs += fmt::format("{}*a{}", j ? ", " : "", i - 1);
        laughs += "]\n";
    }
    laughs += "circuit:\n  nodes: *a11\n  devices: []\n";
    // nodes is one level deep: the loader visits 10 entries of a11, which are lists and skipped.
    EXPECT_EQ(yaml::load_string(laughs).builder.graph().num_nodes(), 0u);

    // Shared rows a legitimate netlist might use stay within the budget.
    const auto ok = yaml::load_string(doc("    - {type: multi_winding_transformer, name: T, windings: "
                                          "[{from: a, to: 0, L: 1e-3}, {from: b, to: 0, L: 1e-3}], "
                                          "k: [&r [0.9, 0.9], *r]}\n"));
    // Two windings load as two branches. A row shared by one alias stays far below the expansion
    // budget.
    EXPECT_EQ(ok.builder.num_branches(), 2);
}

TEST(YamlBounds, OversizedDocumentsAreRefused) {
    // One byte over the limit. The message states both the actual size and the limit.
    const std::string huge(yaml::kMaxDocumentBytes + 1, ' ');
    EXPECT_EQ(message_of<std::runtime_error>([&] { yaml::load_string(huge); }),
              fmt::format("yaml::load_string: the document is {} bytes; the limit is {} bytes", huge.size(),
                          yaml::kMaxDocumentBytes));
    std::string many = "circuit:\n  nodes: [";
    many.reserve(3 * yaml::kMaxNodes + 64);
    // The loop runs from 0 to kMaxNodes inclusive, so it adds kMaxNodes + 1 entries. At two bytes
    // each, the reserve of 3 × kMaxNodes + 64 covers them with room to spare.
    for (std::size_t i = 0; i <= yaml::kMaxNodes; ++i) many += "x,";
    many += "]\n  devices: []\n";
    const std::string m = message_of<std::runtime_error>([&] { yaml::load_string(many); });
    // The message must match exactly, including the limit printed in it.
    EXPECT_EQ(m, fmt::format("yaml::load_string: the document holds more than {} nodes", yaml::kMaxNodes));
}

}  // namespace
