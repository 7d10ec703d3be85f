// The CircuitBuilder class: construction, adders for sources, passive and switch-level devices, names,
// aliases, initial conditions, value updates, the preflight and the schematic helpers.
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <Eigen/Core>

#include "bindings/circuit_builder_magnetics.hpp"
#include "bindings/circuit_builder_semiconductors.hpp"
#include "bindings/kernel_bindings.hpp"
#include "circuit/builder.hpp"
#include "circuit/device_params.hpp"
#include "circuit/pool.hpp"
#include "circuit/preflight.hpp"
#include "circuit/topology.hpp"
#include "numerics/stamps.hpp"

namespace py = pybind11;

namespace tarvex_kernel_bindings {

namespace {

using builder::CircuitBuilder;
using Cls = py::class_<CircuitBuilder>;

// Adders return the builder itself; the cast finds its existing Python object, so calls chain on the same
// instance. (reference_internal here would make the object keep itself alive forever.)
constexpr auto kSelf = py::return_value_policy::reference;

// Maps each stored device kind to the lowercase string the schematic listing reports as "kind";
// the names mirror the adder that created the device, e.g. PulseVoltageSource becomes
// "pulse_voltage_source".
const char* component_kind_name(pwl::StoredKind k) {
    using pwl::StoredKind;
    // Every enumerator has its own case and returns at once, so control reaches the line after the
    // switch only for a value outside the listed kinds.
    switch (k) {
        case StoredKind::Resistor: return "resistor";
        case StoredKind::VoltageSource: return "voltage_source";
        case StoredKind::Switch: return "switch";
        case StoredKind::Capacitor: return "capacitor";
        case StoredKind::Inductor: return "inductor";
        case StoredKind::Diode: return "diode";
        case StoredKind::NonlinearDiode: return "nonlinear_diode";
        case StoredKind::CurrentSource: return "current_source";
        case StoredKind::PWMVoltageSource: return "pwm_voltage_source";
        case StoredKind::SineVoltageSource: return "sine_voltage_source";
        case StoredKind::PulseVoltageSource: return "pulse_voltage_source";
        case StoredKind::MosfetLevel1: return "mosfet_level1";
        case StoredKind::IgbtLevel1: return "igbt_level1";
        case StoredKind::VCVS: return "vcvs";
        case StoredKind::SaturableInductor: return "saturable_inductor";
        case StoredKind::NonlinearCapacitor: return "nonlinear_capacitor";
        case StoredKind::ShockleyDiode: return "shockley_diode";
        case StoredKind::LauritzenDiode: return "lauritzen_diode";
        case StoredKind::PmsmMna: return "pmsm_mna";
        case StoredKind::IdealTransformer: return "ideal_transformer";
    }
    // A kind value that matches no case, for instance one produced by a cast, is reported as
    // "unknown" rather than raising.
    return "unknown";
}

// Builds the "params" dict of one component from its stored record in the pool, read by branch id.
// Only resistors, DC voltage and current sources, switches, two-state diodes and ideal
// transformers get keys; every other kind yields an empty dict.
py::dict component_params(const pwl::DevicePool& pool, std::int32_t id, pwl::StoredKind k) {
    using pwl::StoredKind;
    py::dict p;
    switch (k) {
        // The pool keeps a resistor as a conductance G, so the ohm value is recomputed as its
        // reciprocal: G = 0.01 S gives R_ohms = 100.0.
        case StoredKind::Resistor: p["R_ohms"] = 1.0 / pool.resistor_params(id).G; break;
        case StoredKind::VoltageSource: p["V"] = pool.voltage_source_params(id).V; break;
        // The braces scope the record reference `s` to this case, as the language requires for a
        // declaration inside a case label.
        case StoredKind::Switch: {
            const auto& s = pool.switch_params(id);
            p["g_on"] = s.g_on;
            p["g_off"] = s.g_off;
            break;
        }
        case StoredKind::Capacitor: p["C_farads"] = pool.capacitor_params(id).C; break;
        case StoredKind::Inductor: p["L_henries"] = pool.inductor_params(id).L; break;
        // The two-state diode reports the same on/off conductances as a switch plus its turn-on
        // threshold V_th; the smooth and law-based diodes fall to the default and report nothing.
        case StoredKind::Diode: {
            const auto& d = pool.diode_params(id);
            p["g_on"] = d.g_on;
            p["g_off"] = d.g_off;
            p["V_th"] = d.V_th;
            break;
        }
        case StoredKind::CurrentSource: p["I"] = pool.current_source_params(id).I; break;
        case StoredKind::IdealTransformer: p["n"] = pool.ideal_transformer_params(id).n; break;
        // Kinds without a case here (MOSFET, IGBT, PWM, sine and pulse sources, nonlinear and
        // saturable devices, PMSM and others) still appear in the listing, with empty params.
        default: break;
    }
    return p;
}

// A name given as bytes that are not UTF-8 can never have been registered (the adders refuse it), and the
// lookup's own message would echo those bytes, which cannot become the text of a Python exception. Such
// lookups fail here with a message that shows the bytes in hex.
void require_utf8_lookup(std::string_view name, std::string_view where, std::string_view what) {
    // Valid names go straight on to the builder's own lookup, which produces the ordinary "never
    // registered" message for them.
    if (builder::is_valid_utf8(name)) return;
    std::string hex;
    // At most the first 32 bytes are shown, so a long binary name cannot produce an unbounded
    // message.
    for (std::size_t i = 0; i < name.size() && i < 32; ++i)
        hex += fmt::format("{}{:02x}", i ? " " : "", static_cast<unsigned char>(name[i]));
    // The trailing " ..." marks that bytes beyond the 32 shown were cut off.
    if (name.size() > 32) hex += " ...";
    // pybind11 translates std::out_of_range into Python's IndexError, the same exception an
    // unregistered valid name raises, so callers handle one exception type for both.
    throw std::out_of_range(
        fmt::format("{}: {} is not valid UTF-8 (bytes: {}), so it was never registered", where, what, hex));
}

// Binds a name lookup (or name-keyed update) of the builder behind the UTF-8 entry check.
template <class R, class... Args>
auto checked_lookup(R (CircuitBuilder::*fn)(std::string_view, Args...), const char* where, const char* what) {
    // The returned lambda takes the builder as its first parameter, so pybind11 binds it as a
    // method; the name arrives as a string_view over the converted Python str, and any extra
    // arguments are forwarded after the UTF-8 check passes.
    return [fn, where, what](CircuitBuilder& b, std::string_view name, Args... args) -> R {
        require_utf8_lookup(name, where, what);
        return (b.*fn)(name, args...);
    };
}
// Same wrapper for const member functions such as node_id_of, so read-only lookups bind through a
// const builder reference.
template <class R, class... Args>
auto checked_lookup(R (CircuitBuilder::*fn)(std::string_view, Args...) const, const char* where, const char* what) {
    return [fn, where, what](const CircuitBuilder& b, std::string_view name, Args... args) -> R {
        require_utf8_lookup(name, where, what);
        return (b.*fn)(name, args...);
    };
}

// Lookups by component name all report under branch_id_of, the lookup they go through.
template <class Fn>
auto by_component_name(Fn fn) {
    // Every component-name wrapper uses the same site and noun in its message, because each of
    // these builder methods resolves the name through branch_id_of; the texts are string literals,
    // so the captured pointers stay valid for the whole process.
    return checked_lookup(fn, "CircuitBuilder::branch_id_of", "component name");
}

// Evaluates the PWM, sine and pulse sources at time t and returns their summed source-vector
// contribution.
Eigen::VectorXd time_varying_b_extra(const CircuitBuilder& b, double t) {
    // `part` is reused for the sine and then the pulse term; each helper is handed it as an output
    // to fill before it is added into the running sum.
    Eigen::VectorXd sum, part;
    pwl::pwm_source_rhs(b.pool(), b.graph(), t, sum);
    pwl::sine_source_rhs(b.pool(), b.graph(), t, part);
    // Eigen adds element by element, so this relies on every helper producing a vector of the same
    // full MNA length.
    sum += part;
    pwl::pulse_source_rhs(b.pool(), b.graph(), t, part);
    sum += part;
    return sum;
}

// Registers the independent source adders; each returns the builder under kSelf so calls chain,
// e.g. b.add_resistor(...).add_capacitor(...).
void def_sources(Cls& cls) {
    cls.def("add_voltage_source", &CircuitBuilder::add_voltage_source, kSelf, "Add a DC voltage source. V in volts.",
            py::arg("name"), py::arg("n_pos"), py::arg("n_neg"), py::arg("V"));
    cls.def("add_current_source", &CircuitBuilder::add_current_source, kSelf,
            "Add a DC current source. I in amperes. By the EE convention the current flows out of `n_pos` (the + "
            "terminal) into the external circuit and back into `n_neg`. The source adds no branch-current variable "
            "to the state vector: the current is fixed at I.",
            py::arg("name"), py::arg("n_pos"), py::arg("n_neg"), py::arg("I"));
    cls.def("add_pwm_voltage_source", &CircuitBuilder::add_pwm_voltage_source, kSelf,
            "Add a PWM voltage source. A square wave between `v_high` and `v_low` at `frequency` with `duty` in "
            "[0, 1]. `run_transient` overlays the time-varying value automatically, so no source-vector callback "
            "is needed (see also `compute_time_varying_b_extra`).",
            py::arg("name"), py::arg("n_pos"), py::arg("n_neg"), py::arg("v_high"), py::arg("v_low"),
            py::arg("frequency"), py::arg("duty"), py::arg("phase") = 0.0);
    cls.def("add_sine_voltage_source", &CircuitBuilder::add_sine_voltage_source, kSelf,
            "Add a sinusoidal AC voltage source. The output is v_dc + v_amplitude*sin(2*pi*f*t + phase), `phase` "
            "in radians, overlaid automatically by `run_transient`. Meant for mains, rectifier and audio-amplifier "
            "studies.",
            py::arg("name"), py::arg("n_pos"), py::arg("n_neg"), py::arg("v_dc"), py::arg("v_amplitude"),
            py::arg("frequency"), py::arg("phase") = 0.0);
    cls.def("add_pulse_voltage_source", &CircuitBuilder::add_pulse_voltage_source, kSelf,
            "Add a pulse / step voltage source. The output is `v_initial` before `t_start` and `v_pulsed` from "
            "t_start + rise_time for `pulse_width`, with optional linear ramps of `rise_time` and `fall_time` (as a "
            "SPICE PULSE source). It repeats when `period` > 0; zero rise and fall times give instantaneous "
            "transitions.",
            py::arg("name"), py::arg("n_pos"), py::arg("n_neg"), py::arg("v_initial"), py::arg("v_pulsed"),
            py::arg("t_start"), py::arg("pulse_width"), py::arg("period") = 0.0, py::arg("rise_time") = 0.0,
            py::arg("fall_time") = 0.0);
}

// Registers the linear controlled sources, which need no Newton refresh during a run.
void def_controlled_sources(Cls& cls) {
    cls.def("add_vcvs", &CircuitBuilder::add_vcvs, kSelf,
            "Add a voltage-controlled voltage source: V(out_pos) - V(out_neg) = gain \xC2\xB7 (V(in_pos) - "
            "V(in_neg)). A linear device: no Newton refresh is needed.",
            py::arg("name"), py::arg("in_pos"), py::arg("in_neg"), py::arg("out_pos"), py::arg("out_neg"),
            py::arg("gain"));
    cls.def("add_op_amp_ideal", &CircuitBuilder::add_op_amp_ideal, kSelf,
            "Add an ideal op-amp (single-ended output to gnd, high gain). Combine with negative feedback to force "
            "V_in_pos \xE2\x89\x88 V_in_neg.",
            py::arg("name"), py::arg("in_pos"), py::arg("in_neg"), py::arg("out"), py::arg("gain") = 100000.0);
}

// Registers the linear passives together with the initial-condition, alias and state-layout
// queries that go with them.
void def_passives_and_initial_conditions(Cls& cls) {
    cls.def("add_resistor", &CircuitBuilder::add_resistor, kSelf, "Add a linear resistor. R in ohms.",
            py::arg("name"), py::arg("n_pos"), py::arg("n_neg"), py::arg("R_ohms"));
    cls.def("add_capacitor", &CircuitBuilder::add_capacitor, kSelf,
            "Add a linear capacitor. C in farads.\n"
            "Optional `c0` records an initial voltage (V) on the\n"
            "capacitor \xE2\x80\x94 `initial_state()` places it on the cap's\n"
            "positive-terminal node; start a run from it with\n"
            "`run_transient(..., initial_state=builder.initial_state())`.",
            py::arg("name"), py::arg("n_pos"), py::arg("n_neg"), py::arg("C_farads"), py::arg("c0") = py::none());
    cls.def("add_inductor", &CircuitBuilder::add_inductor, kSelf,
            "Add a linear inductor. L in henries.\n"
            "Optional `i0` records an initial current (A) flowing\n"
            "from the `n_pos` terminal toward `n_neg` \xE2\x80\x94 start a run from it\n"
            "with `run_transient(..., initial_state=builder.initial_state())`.",
            py::arg("name"), py::arg("n_pos"), py::arg("n_neg"), py::arg("L_henries"), py::arg("i0") = py::none());
    // set_initial is name-keyed, so it goes through the UTF-8 check and reports under branch_id_of
    // like the other component lookups.
    cls.def("set_initial", by_component_name(&CircuitBuilder::set_initial),
            "Record or override an initial condition for a named\n"
            "capacitor (volts) or inductor (amps). An unregistered name raises out_of_range (IndexError).",
            py::arg("name"), py::arg("value"));
    cls.def(
        "set_alias",
        [](CircuitBuilder& b, const std::string& human_name, const std::optional<std::string>& node,
           const std::optional<std::string>& branch) {
            // A missing node or branch is passed on as an empty string, so the builder's set_alias
            // receives None and "" in the same form and enforces the exactly-one rule itself.
            b.set_alias(human_name, node.value_or(std::string()), branch.value_or(std::string()));
        },
        "Register an alias `human_name` for an existing node or\n"
        "branch \xE2\x80\x94 exactly one of `node` / `branch` must be set. Raises ValueError on empty input, on a "
        "collision with a canonical name, and when both or neither of `node` and `branch` are given.",
        py::arg("human_name"), py::arg("node") = py::none(), py::arg("branch") = py::none());
    cls.def(
        "aliases",
        [](const CircuitBuilder& b) {
            py::dict out;
            // Each alias becomes a (kind, target) tuple keyed by its human name; is_branch picks
            // the kind string, so a node alias of "Vout" to "n3" comes out as {"Vout": ("node",
            // "n3")}.
            for (const auto& [human, alias] : b.aliases())
                out[py::str(human)] = py::make_tuple(alias.is_branch ? "branch" : "node", alias.target);
            return out;
        },
        "Return the registered `{human_name: (kind, target)}` map\n"
        "for round-tripping through GUI file formats. `kind` is the string 'node' or 'branch'.");
    // The vector is built fresh from the recorded conditions on each call; recording or changing a
    // condition later does not alter a vector already returned.
    cls.def("initial_state", &CircuitBuilder::initial_state,
            "Synthesise the flat initial-state vector from recorded\n"
            "ICs. One entry per state variable: the recorded initial conditions in their slots, zero elsewhere. "
            "Recorded conditions reach a run only through it: pass "
            "`run_transient(..., initial_state=builder.initial_state())`.");
    cls.def("state_var_names", &CircuitBuilder::state_var_names,
            "Human-readable name for every entry of the state vector\n"
            "the kernel solves. `pool.state_size(graph)` entries in the kernel's layout: node voltages V(node), "
            "voltage-source currents Is(branch), inductor currents I(branch). Use it to label the columns of "
            "`SimulationResult.states` and of a `LiveRingHandle`'s `x_buf`.");
}

// Registers the switching devices; each switch, two-state diode, MOSFET and IGBT takes a
// switch-mask bit in the order the adders are called, so the call order fixes the bits switch_fn
// must set.
void def_switching_devices(Cls& cls) {
    cls.def("add_diode", &CircuitBuilder::add_diode, kSelf,
            "Add a binary switched diode. g_on/g_off in siemens, V_th in volts. A two-state (piecewise-linear) "
            "diode from anode to cathode: it turns on when its voltage reaches V_th and off when its current reverses. "
            "Once on it is the pure conductance g_on, with no forward drop. It takes a switch-mask bit, in the "
            "order switches and diodes are added (switch_index_of gives it). run_transient, run_transient_trbdf2 and "
            "run_ped_native_builder decide that bit themselves, whatever the schedule says; run_bdf2_native_builder "
            "and run_auto_native_builder take it from the schedule, so the diode conducts while the schedule sets "
            "it, in either direction (they warn).",
            py::arg("name"), py::arg("anode"), py::arg("cathode"), py::arg("g_on"), py::arg("g_off"),
            py::arg("V_th") = 0.0);
    cls.def("add_nonlinear_diode", &CircuitBuilder::add_nonlinear_diode, kSelf,
            "Add a smooth nonlinear diode (an IdealDiodeParams record). Anode-to-cathode current "
            "i(v) = G_off\xC2\xB7v + (softplus(kappa\xC2\xB7(v - V_F0)) - softplus(-kappa\xC2\xB7V_F0)) / "
            "(kappa\xC2\xB7R_d), softplus(x) = ln(1 + e^x): i(0) = 0 and monotone, about G_off\xC2\xB7v well below "
            "the knee (reverse current saturating at softplus(-kappa\xC2\xB7V_F0)/(kappa\xC2\xB7R_d) besides it) and "
            "(v - V_F0)/R_d well above V_F0. Solved by Newton iteration: runs need enable_nonlinear_refresh=True. It takes no "
            "switch-mask bit.",
            py::arg("name"), py::arg("anode"),
            py::arg("cathode"), py::arg("params"));
    cls.def("add_switch", &CircuitBuilder::add_switch, kSelf,
            "Add a controlled switch (driven by switch_fn at simulation time). g_on/g_off in siemens. Its "
            "switch-mask bit is its position among the switches and diodes in the order they are added "
            "(switch_index_of gives it).",
            py::arg("name"), py::arg("n_pos"),
            py::arg("n_neg"), py::arg("g_on"), py::arg("g_off"));
    cls.def("add_mosfet", &CircuitBuilder::add_mosfet, kSelf,
            "Add an n-channel power MOSFET: a controlled switch (drain \xE2\x86\x92 source) PLUS its intrinsic "
            "anti-parallel body diode (source \xE2\x86\x92 drain), named `<name>_body`, which is on by DEFAULT. "
            "Every vertical power MOSFET has a body diode, and an inductive path has no freewheeling route without "
            "it. Pass `body_diode=False` for an GaN HEMT (which conducts in reverse through its channel) or for a "
            "bare switch. Defaults: R_on 1 m\xCE\xA9, R_off 1 G\xCE\xA9, body-diode V_F 0.7 V.",
            py::arg("name"), py::arg("drain"), py::arg("source"), py::arg("R_on") = 0.001,
            py::arg("R_off") = 1000000000.0, py::arg("body_diode") = true, py::arg("V_F") = 0.7);
    cls.def("add_mosfet_with_body_diode", &CircuitBuilder::add_mosfet_with_body_diode, kSelf,
            "Add an n-channel power MOSFET WITH intrinsic anti-parallel body diode. Adds two branches: the switch "
            "(drain \xE2\x86\x92 source) and the diode (source \xE2\x86\x92 drain).",
            py::arg("name"), py::arg("drain"), py::arg("source"), py::arg("R_on") = 0.001,
            py::arg("R_off") = 1000000000.0, py::arg("V_F") = 0.7, py::arg("g_on_diode") = 1000.0,
            py::arg("g_off_diode") = 1e-9);
    cls.def("add_igbt", &CircuitBuilder::add_igbt, kSelf,
            "Add an IGBT as a controlled switch (collector \xE2\x86\x92 emitter). Defaults: R_on 10 m\xCE\xA9, "
            "R_off 1 G\xCE\xA9; no anti-parallel diode by default.",
            py::arg("name"), py::arg("collector"), py::arg("emitter"), py::arg("R_on") = 0.01,
            py::arg("R_off") = 1000000000.0);
}

// Registers read-only views of the internal graph and pool together with the name and index
// lookups.
void def_views_and_lookups(Cls& cls) {
    // The views refer into the builder and keep its Python object alive.
    cls.def_property_readonly(
        "graph", [](const CircuitBuilder& b) -> const topology::Graph& { return b.graph(); },
        py::return_value_policy::reference_internal, "Const ref to the internal Graph.");
    cls.def_property_readonly(
        "pool", [](const CircuitBuilder& b) -> const pwl::DevicePool& { return b.pool(); },
        py::return_value_policy::reference_internal, "Const ref to the internal DevicePool.");
    // Grows with every adder call, including the extra body-diode branch a MOSFET adds.
    cls.def_property_readonly("num_branches", &CircuitBuilder::num_branches, "Number of branches added so far.");
    cls.def("compute_time_varying_b_extra", &time_varying_b_extra,
            "Sum the b_extra contributions from all time-varying voltage sources (sine + PWM + pulse) at time `t`. "
            "The vector is full MNA size. `run_transient` overlays these sources by itself at every step, so it needs "
            "no `b_extra_fn` for them.",
            py::arg("t"));
    // node_id_of is const and creates nothing, unlike node(), so an unknown name raises instead of
    // growing the graph.
    cls.def("node_id_of", checked_lookup(&CircuitBuilder::node_id_of, "CircuitBuilder::node_id_of", "node name"),
            "Return the node index for `name`. Ground names give -1, node aliases are followed and no node is "
            "created; a name that was never registered raises IndexError.",
            py::arg("name"));
    // The returned name is copied into a std::string, so Python gets its own str and holds no view
    // into the builder's storage.
    cls.def(
        "name_of", [](const CircuitBuilder& b, std::int32_t branch_id) { return std::string(b.name_of(branch_id)); },
        "User-supplied component name for `branch_id`, set by the `add_*` call. Empty for a nameless branch and "
        "for ids that are not branches of this builder.",
        py::arg("branch_id"));
    // The returned id is also the index the components() listing reports as branch_id.
    cls.def("branch_id_of", by_component_name(&CircuitBuilder::branch_id_of),
            "Inverse of name_of: lookup the branch_id for a user-supplied component name. The parametric refactor "
            "pipeline uses it to turn user-facing names such as 'L_out' into branch ids for the `update_*` calls. "
            "A name that was never registered raises IndexError (\"CircuitBuilder::branch_id_of: component name \"{}\" "
            "was never registered\").",
            py::arg("name"));
    cls.def("branch_index_of", by_component_name(&CircuitBuilder::branch_index_of),
            "Alias for branch_id_of, named to match the\n"
            "`SimulationResult.i(name)` accessor's promise that\n"
            "the returned int is the post-node state-vector\n"
            "offset (`state_idx == num_nodes + branch_index_of(name)`).",
            py::arg("name"));
    // Only switching branches are counted, so a switch index differs from the branch id whenever
    // passives or sources were added before it.
    cls.def("switch_index_of", by_component_name(&CircuitBuilder::switch_index_of),
            "Bit position of `name` in the SwitchStateMask\n"
            "produced by `switch_fn(t)`. Only switching branches count (MOSFET, IGBT, two-state diode, explicit "
            "`add_switch`), in builder-call order.",
            py::arg("name"));
    cls.def("devices", &CircuitBuilder::devices,
            "Ordered list of DeviceInfo records for every named\n"
            "device the builder has accepted. Anonymous branches are skipped; the order is the `add_*` call "
            "order.");
}

// Registers the name-keyed value updates; each changes the stored value only, and the cached
// state-space matrices must be refactored separately as the docstrings describe.
void def_value_updates(Cls& cls) {
    cls.def("update_resistor_R", by_component_name(&CircuitBuilder::update_resistor_R),
            "Update a resistor's R value (ohms) by component name. The topology is unchanged; pair the call with "
            "`PwlStateSpaceCache.refactor_parametric(branch_id_of(name), new_R_ohms)` to carry the change into "
            "every active mask.",
            py::arg("name"), py::arg("new_R_ohms"));
    cls.def("update_inductor_L", by_component_name(&CircuitBuilder::update_inductor_L),
            "Update an inductor's L value (henries) by component name. See `update_resistor_R` for the "
            "parametric refactor use.",
            py::arg("name"), py::arg("new_L_henries"));
    cls.def("update_capacitor_C", by_component_name(&CircuitBuilder::update_capacitor_C),
            "Update a capacitor's C value (farads) by component name. See `update_resistor_R` for the parametric "
            "refactor use.",
            py::arg("name"), py::arg("new_C_farads"));
    cls.def("update_voltage_source_V", by_component_name(&CircuitBuilder::update_voltage_source_V),
            "Update a DC voltage source's V value by component name. This changes only the right-hand side and "
            "needs no refactorisation: the next solve picks it up through the constant source vector.",
            py::arg("name"), py::arg("new_V"));
}

// Registers the listing and role-hint helpers a schematic front end reads.
void def_schematic_helpers(Cls& cls) {
    cls.def(
        "components",
        [](const CircuitBuilder& b) {
            // The graph and pool references are taken once and stay valid while the lambda runs,
            // since the builder is not modified inside the loop.
            const auto& g = b.graph();
            const auto& pool = b.pool();
            py::list out;
            // Branches are visited in index order, which is the add_* call order, so the listing
            // follows insertion order.
            for (std::size_t i = 0; i < g.num_branches(); ++i) {
                // A branch id is its index in the graph, narrowed to the 32-bit id type the pool
                // and name lookups take.
                const auto id = static_cast<std::int32_t>(i);
                const auto& br = g.branch(i);
                // The kind is read once and used both for the parameter dict and the kind string,
                // so the two always describe the same record.
                const pwl::StoredKind k = pool.kind_of(id);
                py::dict params = component_params(pool, id, k);
                py::dict entry;
                entry["kind"] = component_kind_name(k);
                entry["name"] = std::string(b.name_of(id));
                // The nodes are the two terminal node ids as stored, with -1 standing for ground.
                entry["nodes"] = py::make_tuple(br.node_a, br.node_b);
                // The params dict is moved into the entry, which avoids a second reference-count
                // round trip.
                entry["params"] = std::move(params);
                entry["branch_id"] = id;
                out.append(std::move(entry));
            }
            return out;
        },
        "Enumerate every device in the circuit. Returns a list of dicts (kind, name, nodes, params, branch_id) "
        "in insertion order, for a schematic front end.");
    // The builder argument is ignored; the value comes from the graph's static ground id.
    cls.def(
        "ground", [](const CircuitBuilder&) { return topology::Graph::ground(); },
        "Ground node ID (always -1 in Tarvex's convention). Exposed on the builder for the schematic API.");
    // node_position_hint is a static member, so the builder instance is accepted only to make this
    // callable as a method.
    cls.def(
        "node_position_hint",
        [](const CircuitBuilder&, std::int32_t node_id) { return CircuitBuilder::node_position_hint(node_id); },
        "Role hint for `node_id`. V0 returns 'ground' for the ground node and 'internal' for all others.",
        py::arg("node_id"));
    // Builds the hint for every node in one dict, keyed by node id.
    cls.def(
        "position_hints",
        [](const CircuitBuilder& b) {
            py::dict out;
            // Node ids run from 0 to num_nodes - 1, so a circuit with three nodes gives {0:
            // "internal", 1: "internal", 2: "internal", -1: "ground"}.
            const auto n = static_cast<std::int32_t>(b.graph().num_nodes());
            for (std::int32_t k = 0; k < n; ++k) out[py::int_(k)] = "internal";
            // Ground is added after the loop because it has no index among the counted nodes; its
            // -1 key never collides with them.
            out[py::int_(-1)] = "ground";
            return out;
        },
        "Dict mapping every node_id used in the circuit to its current role hint.");
}

}  // namespace

// Creates the Python CircuitBuilder class and attaches its methods group by group; where two
// groups define the same method name, pybind11 tries the overloads in the order they were
// registered.
void register_circuit_builder(py::module_& m) {
    // py::dynamic_attr() gives instances a __dict__, so Python code may attach its own attributes
    // to a builder.
    Cls cls(m, "CircuitBuilder",
            "High-level v2 circuit constructor. Hides the two-object Graph + DevicePool setup; users pass string "
            "node names and SI-unit parameter values.",
            py::dynamic_attr());
    // A builder starts empty: no nodes, branches, aliases or initial conditions.
    cls.def(py::init<>());
    // Unlike node_id_of, this creates the node on first use, so a misspelt name silently makes a
    // new node rather than raising.
    cls.def(
        "node", [](CircuitBuilder& b, const std::string& name) { return b.get_or_create_node(name); },
        "Look up or create a node by name. The names 'gnd', 'GND' and '0' alias to ground: they return -1 and "
        "create nothing.",
        py::arg("name"));
    // The semiconductor and magnetic adders are defined in their own translation units and
    // register onto the same class here.
    def_sources(cls);
    def_magnetic_adders(cls);
    def_controlled_sources(cls);
    def_semiconductor_law_adders(cls);
    // The options default is a default-constructed PreflightOptions, evaluated once at
    // registration, so the auto-regularizing behaviour applies whenever no options are passed.
    cls.def("run_preflight", &CircuitBuilder::run_preflight,
            "Check the topology for nodes with no voltage reference and (by default) tie each offending subnet to "
            "ground through a high-value resistor. The returned report names everything found and inserted. "
            "`run_transient` does not run it: call it before building the cache. "
            "`PreflightOptions(auto_regularize=False)` inspects without changing the circuit.",
            py::arg("options") = pwl::PreflightOptions());
    // The remaining groups follow; the views and lookups come after every adder group, and the
    // value updates and schematic helpers come last.
    def_passives_and_initial_conditions(cls);
    def_nonlinear_capacitor_adder(cls);
    def_saturable_inductor_adders(cls);
    def_switching_devices(cls);
    def_transformer_adder(cls);
    def_views_and_lookups(cls);
    def_value_updates(cls);
    def_schematic_helpers(cls);
}

}  // namespace tarvex_kernel_bindings
