// The device table: one reader per `type`, each reading its keys in a fixed order (so the first missing one
// is the one reported) and making one builder call. Value checks are the builder's.
#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "control/block_checks.hpp"
#include "netlist/yaml_loader.hpp"
#include "netlist/yaml_visit.hpp"

namespace yaml {

namespace {

using builder::CircuitBuilder;
using detail::lookup;

// One device entry: its map, index and type, with the readers bound to them. Call the readers one statement
// at a time: the lookup order is part of the format.
struct Entry {
    // The map, type and name are held by reference, and load_device builds each Entry as a
    // temporary over its own locals, so an Entry must not outlive the reader call it is passed to.
    const YAML::Node& map;
    std::size_t index;
    const std::string& type;
    const std::string& name;

    // Reads a required number. A key that is absent or not a scalar is reported as a missing field
    // with the device's label. A scalar that is not a number raises a conversion error with its
    // line and column.
    double num(const char* key) const { return require_double(map, index, type, key); }
    // Reads a required node name the same way; any scalar text is kept as the name.
    std::string node(const char* key) const { return require_node(map, index, type, key); }
    // An absent key, or one whose value is a list, a map or empty, gives `fallback`. When notes
    // are gathered, the non-scalar case is recorded so the load can say the default stood. A
    // scalar that is not a number still raises an error.
    double opt(const char* key, double fallback) const { return optional_double(map, key, fallback); }
};

using DeviceFn = void (*)(CircuitBuilder&, const Entry&);

// True when a list item is a map holding every one of `keys` (looked up in order, up to the first missing).
bool has_keys(const YAML::Node& item, std::initializer_list<const char*> keys) {
    // A non-map item, such as a bare scalar or a nested list, fails here, so read_items reports it
    // with the same needs-message as a map missing a key. Each lookup is charged to the visit
    // budget at the map's size plus one.
    if (!item.IsMap()) return false;
    for (const char* key : keys)
        if (!lookup(item, key).IsDefined()) return false;
    return true;
}

// The maps of an entry's list `list` (each an `item`, e.g. a winding), read by read(map) after checking that it
// holds `keys`; a map without them is refused, naming its index and what it `needs`.
template <class T, class Read>
std::vector<T> read_items(const Entry& e, const YAML::Node& list, const char* item,
                          std::initializer_list<const char*> keys, const char* needs, Read read) {
    // The loop below walks every item, so the whole list is charged to the visit budget up front.
    // A list reached through many aliases then stops at the budget instead of being walked again
    // and again.
    detail::charge_elements(list);
    std::vector<T> items;
    items.reserve(list.size());
    std::size_t j = 0;
    for (const YAML::Node& m : list) {
        // j counts from 0, so the message names the item's position in the list: the second
        // winding of T1 lacking L gives "multi_winding_transformer 'T1' winding 1 needs from, to
        // and L."
        if (!has_keys(m, keys))
            throw std::runtime_error(
                fmt::format("yaml::load: {} '{}' {} {} needs {}.", e.type, e.name, item, j, needs));
        // read may still throw. has_keys checks only that the keys are defined, so a key holding a
        // list or map reaches as_string or as_double and fails there with its line and column.
        items.push_back(read(m));
        ++j;
    }
    return items;
}

// A two-terminal device of one required value: the value, then to and from, then the builder's `add`. Trailing
// optional parameters of `add` (a capacitor's or inductor's initial value) are passed empty, as their defaults.
template <class... Optional>
void two_terminal(CircuitBuilder& b, const Entry& e, const char* key,
                  CircuitBuilder& (CircuitBuilder::*add)(std::string_view, std::string_view, std::string_view, double,
                                                         Optional...)) {
    // The value is looked up before the nodes, and 'to' before 'from'. A resistor entry lacking
    // both R and to is therefore reported as missing 'R', while the builder still receives from
    // before to.
    const double value = e.num(key);
    const std::string to = e.node("to"), from = e.node("from");
    (b.*add)(e.name, from, to, value, Optional{}...);
}

// ---- sources and controlled sources

void voltage_source(CircuitBuilder& b, const Entry& e) { two_terminal(b, e, "V", &CircuitBuilder::add_voltage_source); }

void current_source(CircuitBuilder& b, const Entry& e) { two_terminal(b, e, "I", &CircuitBuilder::add_current_source); }

// Keys are read in roughly the reverse of the builder's argument order, starting with the optional
// phase. The first required key checked is duty, so an entry with no values at all is reported as
// missing 'duty'.
void pwm_voltage_source(CircuitBuilder& b, const Entry& e) {
    const double phase = e.opt("phase", 0.0);
    const double duty = e.num("duty");
    const double frequency = e.num("frequency");
    const double v_low = e.num("v_low");
    const double v_high = e.num("v_high");
    const std::string to = e.node("to"), from = e.node("from");
    b.add_pwm_voltage_source(e.name, from, to, v_high, v_low, frequency, duty, phase);
}

void sine_voltage_source(CircuitBuilder& b, const Entry& e) {
    const double phase = e.opt("phase", 0.0);
    const double frequency = e.num("frequency");
    const double v_amplitude = e.num("v_amplitude");
    const double v_dc = e.opt("v_dc", 0.0);
    const std::string to = e.node("to"), from = e.node("from");
    b.add_sine_voltage_source(e.name, from, to, v_dc, v_amplitude, frequency, phase);
}

// Only pulse_width, v_pulsed and the two nodes are required. The timing values and the initial
// level default to 0, and any meaning of a zero period is left to the builder.
void pulse_voltage_source(CircuitBuilder& b, const Entry& e) {
    const double fall_time = e.opt("fall_time", 0.0);
    const double rise_time = e.opt("rise_time", 0.0);
    const double period = e.opt("period", 0.0);
    const double pulse_width = e.num("pulse_width");
    const double t_start = e.opt("t_start", 0.0);
    const double v_pulsed = e.num("v_pulsed");
    const double v_initial = e.opt("v_initial", 0.0);
    const std::string to = e.node("to"), from = e.node("from");
    b.add_pulse_voltage_source(e.name, from, to, v_initial, v_pulsed, t_start, pulse_width, period, rise_time,
                               fall_time);
}

void vcvs(CircuitBuilder& b, const Entry& e) {
    const double gain = e.num("gain");
    // Output nodes are read before input nodes, with negative before positive in each pair.
    const std::string out_neg = e.node("out_neg"), out_pos = e.node("out_pos");
    const std::string in_neg = e.node("in_neg"), in_pos = e.node("in_pos");
    b.add_vcvs(e.name, in_pos, in_neg, out_pos, out_neg, gain);
}

void op_amp_ideal(CircuitBuilder& b, const Entry& e) {
    // The gain is optional and defaults to 100000; only the three nodes are required.
    const double gain = e.opt("gain", 100000.0);
    const std::string out = e.node("out"), in_neg = e.node("in_neg"), in_pos = e.node("in_pos");
    b.add_op_amp_ideal(e.name, in_pos, in_neg, out, gain);
}

// ---- linear passives and transformers

void resistor(CircuitBuilder& b, const Entry& e) { two_terminal(b, e, "R", &CircuitBuilder::add_resistor); }

void capacitor(CircuitBuilder& b, const Entry& e) { two_terminal(b, e, "C", &CircuitBuilder::add_capacitor); }

void inductor(CircuitBuilder& b, const Entry& e) { two_terminal(b, e, "L", &CircuitBuilder::add_inductor); }

void transformer(CircuitBuilder& b, const Entry& e) {
    // k defaults to 1.0, and L_s is looked up before L_p, so a transformer missing both
    // inductances is reported as missing 'L_s'.
    const double k = e.opt("k", 1.0);
    const double L_s = e.num("L_s");
    const double L_p = e.num("L_p");
    const std::string s_to = e.node("s_to"), s_from = e.node("s_from");
    const std::string p_to = e.node("p_to"), p_from = e.node("p_from");
    b.add_transformer(e.name, p_from, p_to, s_from, s_to, L_p, L_s, k);
}

void ideal_transformer(CircuitBuilder& b, const Entry& e) {
    const double n = e.num("n");
    const std::string s_to = e.node("s_to"), s_from = e.node("s_from");
    const std::string p_to = e.node("p_to"), p_from = e.node("p_from");
    b.add_ideal_transformer(e.name, p_from, p_to, s_from, s_to, n);
}

void multi_winding_transformer(CircuitBuilder& b, const Entry& e) {
    const YAML::Node list = lookup(e.map, "windings");
    // An absent key, a scalar or map in its place, or a list of fewer than two entries all give
    // this one message, before any winding is read.
    if (!list.IsDefined() || !list.IsSequence() || list.size() < 2) {
        throw std::runtime_error(fmt::format(
            "yaml::load: multi_winding_transformer '{}' needs a 'windings' list of at least 2 {{from, to, L}} "
            "entries.",
            e.name));
    }
    const std::vector<CircuitBuilder::Winding> windings = read_items<CircuitBuilder::Winding>(
        e, list, "winding", {"from", "to", "L"}, "from, to and L", [](const YAML::Node& w) {
            // The lookups go to the winding's own map, not through Entry, whose readers look only
            // in the device's map.
            CircuitBuilder::Winding wd;
            wd.from = as_string(lookup(w, "from"), "from");
            wd.to = as_string(lookup(w, "to"), "to");
            wd.L = as_double(lookup(w, "L"), "L");
            return wd;
        });
    std::vector<std::vector<double>> k;
    // With no 'k' key, k stays empty and the builder receives no matrix.
    const YAML::Node rows = lookup(e.map, "k");
    if (rows.IsDefined() && !rows.IsSequence()) {
        // Read as no matrix (every pair fully coupled); a bare `k: 0.95` is easily meant as one coupling.
        detail::note_default(e.map, "k", "a list of rows");
    } else if (rows.IsDefined()) {
        detail::charge_elements(rows);
        k.reserve(rows.size());
        for (const YAML::Node& row : rows) {
            // A row is appended even when it is not a list, so it keeps its index as an empty row.
            // For example, k: [[1, 0.9], 0.5] gives {{1, 0.9}, {}}, and the second winding's row
            // is still the second.
            std::vector<double>& r = k.emplace_back();
            if (!row.IsSequence()) continue;
            detail::charge_elements(row);
            r.reserve(row.size());
            // Every element is converted as a number; a non-numeric one raises an error that names
            // 'k' with the element's line and column.
            for (const YAML::Node& v : row) r.push_back(as_double(v, "k"));
        }
    }
    b.add_multi_winding_transformer(e.name, windings, k);
}

// ---- switches and diodes

void switch_(CircuitBuilder& b, const Entry& e) {
    // g_off is looked up before g_on, so a switch missing both is reported as missing 'g_off'.
    const double g_off = e.num("g_off");
    const double g_on = e.num("g_on");
    const std::string to = e.node("to"), from = e.node("from");
    b.add_switch(e.name, from, to, g_on, g_off);
}

void diode(CircuitBuilder& b, const Entry& e) {
    // V_th is optional and defaults to 0. The two conductances and both nodes are required, with
    // cathode looked up before anode.
    const double V_th = e.opt("V_th", 0.0);
    const double g_off = e.num("g_off");
    const double g_on = e.num("g_on");
    const std::string cathode = e.node("cathode"), anode = e.node("anode");
    b.add_diode(e.name, anode, cathode, g_on, g_off, V_th);
}

void nonlinear_diode(CircuitBuilder& b, const Entry& e) {
    // Every model parameter is optional, and each default here is written over the struct's own.
    // Only anode and cathode are required.
    models::IdealDiode::Params p;
    p.V_F0 = e.opt("V_F0", 0.7);
    p.R_d = e.opt("R_d", 0.01);
    p.G_off = e.opt("G_off", 1e-9);
    p.kappa = e.opt("kappa", 20.0);
    const std::string cathode = e.node("cathode"), anode = e.node("anode");
    b.add_nonlinear_diode(e.name, anode, cathode, p);
}

void mosfet(CircuitBuilder& b, const Entry& e) {
    const double R_off = e.opt("R_off", 1e9);
    const double R_on = e.opt("R_on", 0.001);
    const std::string source = e.node("source"), drain = e.node("drain");
    // The last two builder arguments are fixed here, and a netlist cannot set them.
    b.add_mosfet(e.name, drain, source, R_on, R_off, true, 0.7);
}

void mosfet_with_body_diode(CircuitBuilder& b, const Entry& e) {
    const double g_off_diode = e.opt("g_off_diode", 1e-9);
    const double g_on_diode = e.opt("g_on_diode", 1000.0);
    const double V_F = e.opt("V_F", 0.7);
    const double R_off = e.opt("R_off", 1e9);
    const double R_on = e.opt("R_on", 0.001);
    const std::string source = e.node("source"), drain = e.node("drain");
    b.add_mosfet_with_body_diode(e.name, drain, source, R_on, R_off, V_F, g_on_diode, g_off_diode);
}

void igbt(CircuitBuilder& b, const Entry& e) {
    const double R_off = e.opt("R_off", 1e9);
    const double R_on = e.opt("R_on", 0.01);
    const std::string emitter = e.node("emitter"), collector = e.node("collector");
    b.add_igbt(e.name, collector, emitter, R_on, R_off);
}

// ---- level-1 semiconductors

void mosfet_level1(CircuitBuilder& b, const Entry& e) {
    // kappa and lambda are optional. V_T and K are required, with V_T looked up first, and the
    // last builder argument is fixed to true.
    const double kappa = e.opt("kappa", 15.0);
    const double lambda = e.opt("lambda", 0.02);
    const double V_T = e.num("V_T");
    const double K = e.num("K");
    const std::string gate = e.node("gate"), source = e.node("source"), drain = e.node("drain");
    b.add_mosfet_level1(e.name, drain, source, gate, K, V_T, lambda, kappa, true);
}

void igbt_level1(CircuitBuilder& b, const Entry& e) {
    const double kappa = e.opt("kappa", 10.0);
    const double V_T = e.opt("V_T", 5.0);
    const double R_CE_sat = e.opt("R_CE_sat", 0.05);
    const double V_CE_sat = e.opt("V_CE_sat", 1.5);
    const std::string gate = e.node("gate"), emitter = e.node("emitter"), collector = e.node("collector");
    // Every builder argument after kappa is a constant here, not a key a netlist can set.
    b.add_igbt_level1(e.name, collector, emitter, gate, V_CE_sat, R_CE_sat, V_T, kappa, 0.01, false, 0.0, 0.0);
}

// ---- magnetics

void saturable_inductor(CircuitBuilder& b, const Entry& e) {
    // L_0 and I_sat are required, with I_sat looked up first; L_residual defaults to 0.
    const double L_residual = e.opt("L_residual", 0.0);
    const double I_sat = e.num("I_sat");
    const double L_0 = e.num("L_0");
    const std::string to = e.node("to"), from = e.node("from");
    b.add_saturable_inductor(e.name, from, to, L_0, I_sat, L_residual);
}

void gapped_core_inductor(CircuitBuilder& b, const Entry& e) {
    const double B_sat = e.opt("B_sat", 0.35);
    const double mu_r0 = e.opt("mu_r0", 2000.0);
    const double lg = e.num("lg");
    const double le = e.num("le");
    const double Ae = e.num("Ae");
    const double N = e.num("N");
    const std::string to = e.node("to"), from = e.node("from");
    // The last argument, 128, is fixed here and not read from the netlist.
    b.add_gapped_core_inductor(e.name, from, to, N, Ae, le, lg, mu_r0, B_sat, 128);
}

void hysteretic_inductor(CircuitBuilder& b, const Entry& e) {
    // The three geometry keys are read first, then the five material fields in the order Ms, a,
    // alpha, c, k. The first of these that is missing is the one reported.
    const double N_turns = e.num("N_turns");
    const double l_m = e.num("l_m");
    const double A_core = e.num("A_core");
    // Every material field is required: the core's defaults never reach a netlist.
    models::JilesAthertonCore::Material m;
    m.Ms = e.num("Ms");
    m.a = e.num("a");
    m.alpha = e.num("alpha");
    m.c = e.num("c");
    m.k = e.num("k");
    const double M0 = e.opt("M0", 0.0);
    const double l_gap = e.opt("l_gap", 0.0);
    const std::string to = e.node("to"), from = e.node("from");
    // The argument 8 is fixed here; M0 and l_gap are optional and default to 0.
    b.add_hysteretic_core_inductor(e.name, from, to, N_turns, A_core, l_m, l_gap, m, 8, M0);
}

void saturable_transformer(CircuitBuilder& b, const Entry& e) {
    const double N_p = e.num("N_p");
    const double Ae = e.num("Ae");
    const double le = e.num("le");
    const double lg = e.num("lg");
    const double mu_r0 = e.opt("mu_r0", 2000.0);
    const double B_sat = e.opt("B_sat", 0.35);
    const double L_leak_p = e.opt("L_leak_p", 0.0);
    std::vector<CircuitBuilder::SaturableSecondary> secondaries;
    const YAML::Node list = lookup(e.map, "secondaries");
    // A 'secondaries' key that is absent or not a list falls through to the single-secondary form
    // below, which reads s_from, s_to, N_s and L_leak_s from the entry itself. An empty list gives
    // no secondaries at all.
    if (list.IsDefined() && list.IsSequence()) {
        secondaries = read_items<CircuitBuilder::SaturableSecondary>(
            e, list, "secondary", {"s_from", "s_to", "N_s"}, "s_from, s_to and N_s", [](const YAML::Node& m) {
                CircuitBuilder::SaturableSecondary sec;
                sec.s_from = as_string(lookup(m, "s_from"), "s_from");
                sec.s_to = as_string(lookup(m, "s_to"), "s_to");
                sec.N_s = as_double(lookup(m, "N_s"), "N_s");
                const YAML::Node leak = lookup(m, "L_leak_s");
                // L_leak_s is optional for each secondary and defaults to 0. Unlike Entry::opt, a
                // value here that is defined but not numeric, a list for instance, raises the
                // conversion error instead of falling back.
                sec.L_leak_s = leak.IsDefined() ? as_double(leak, "L_leak_s") : 0.0;
                return sec;
            });
    } else {
        CircuitBuilder::SaturableSecondary sec;
        sec.s_from = e.node("s_from");
        sec.s_to = e.node("s_to");
        sec.N_s = e.num("N_s");
        sec.L_leak_s = e.opt("L_leak_s", 0.0);
        secondaries.push_back(std::move(sec));
    }
    // The primary nodes are read last, so a missing p_to is reported only after every secondary
    // has been read.
    const std::string p_to = e.node("p_to"), p_from = e.node("p_from");
    b.add_saturable_transformer_n(e.name, p_from, p_to, N_p, L_leak_p, secondaries, Ae, le, lg, mu_r0, B_sat);
}

// ---- machine: the stator as three R-L-(0 V back-EMF source) chains to the neutral, which the induction motor
// block of a chain drives through the source vector.

void induction_motor(CircuitBuilder& b, const Entry& e) {
    const YAML::Node phases = lookup(e.map, "phase_nodes");
    // The list must hold exactly three items; whether each one is a scalar is checked per phase in
    // the loop below.
    if (!phases.IsDefined() || !phases.IsSequence() || phases.size() != 3) {
        throw std::runtime_error(fmt::format(
            "yaml::load: induction_motor '{}' requires phase_nodes: [a, b, c] (sequence of 3 strings)", e.name));
    }
    const double R_s = e.num("R_s");
    const double L_s = e.num("L_s");
    const double R_r = e.num("R_r");  // required by the format, not used by the stator circuit
    const double L_r = e.num("L_r");
    const double L_m = e.num("L_m");
    // Negative L_s and L_r pass the leakage test below and would give a negative leakage inductance; R_s is a
    // resistor of the stator circuit and R_r the chain's rotor time constant: all five must be positive.
    for (const auto& [key, value] : {std::pair<const char*, double>{"R_s", R_s}, {"L_s", L_s}, {"R_r", R_r},
                                     {"L_r", L_r}, {"L_m", L_m}}) {
        // The test is negated so that NaN, for which value > 0.0 is false, is refused along with
        // zero, negatives and infinities. A NaN R_s therefore fails here with a message naming
        // R_s.
        if (!(value > 0.0 && std::isfinite(value)))
            throw std::runtime_error(fmt::format("yaml::load: induction_motor '{}' needs a positive finite {} (got {})",
                                                 e.name, key, value));
    }
    // The stator leakage (1 - L_m^2/(L_s·L_r))·L_s stamped below must be a positive inductance.
    if (!blockchain::leakage_is_physical(L_s, L_r, L_m)) {
        throw std::runtime_error(fmt::format("yaml::load: induction_motor '{}' has unphysical leakage: {}", e.name,
                                             blockchain::leakage_violation("L_s", L_s, "L_r", L_r, "L_m", L_m)));
    }
    // With L_s = 0.1, L_r = 0.1 and L_m = 0.095, L_m² = 0.009025 and L_s·L_r = 0.01, so L_sigma =
    // (1 − 0.9025)·0.1 = 0.00975.
    const double L_sigma = (1.0 - L_m * L_m / (L_s * L_r)) * L_s;
    // neutral_node is looked up only after every value check, so an entry with both a bad value
    // and no neutral is reported for the value.
    const std::string neutral = e.node("neutral_node");
    constexpr const char* kLetters[3] = {"a", "b", "c"};
    for (std::size_t k = 0; k < 3; ++k) {
        // Indexing with phases[k] bypasses lookup, so each phase is charged to the visit budget by
        // hand.
        detail::charge(1);
        const YAML::Node p = phases[k];
        if (!p.IsDefined() || !p.IsScalar()) {
            throw std::runtime_error(fmt::format(
                "yaml::load: induction_motor '{}' phase_nodes[{}] must be a scalar node name", e.name, k));
        }
        const std::string P = as_string(p, "phase_nodes");
        const std::string x = kLetters[k];
        // Internal names are built from the motor's name and the phase letter. For motor M1 and
        // phase a, M1_Rs_a runs from the phase node to M1_R_mid_a, M1_Lsig_a on to M1_L_mid_a, and
        // the 0 V source M1_E_a from there to the neutral.
        const std::string r_mid = e.name + "_R_mid_" + x, l_mid = e.name + "_L_mid_" + x;
        b.add_resistor(e.name + "_Rs_" + x, P, r_mid, R_s);
        b.add_inductor(e.name + "_Lsig_" + x, r_mid, l_mid, L_sigma);
        b.add_voltage_source(e.name + "_E_" + x, l_mid, neutral, 0.0);
    }
}

// Pairs a type string with its reader. load_device searches kTypes in order with an exact,
// case-sensitive match, so adding a device takes one reader and one row in kTypes.
struct DeviceType {
    const char* name;
    DeviceFn load;
};

// In the order the unknown-type message lists them.
constexpr DeviceType kTypes[] = {
    {"voltage_source", voltage_source},
    {"current_source", current_source},
    {"pwm_voltage_source", pwm_voltage_source},
    {"sine_voltage_source", sine_voltage_source},
    {"pulse_voltage_source", pulse_voltage_source},
    {"resistor", resistor},
    {"capacitor", capacitor},
    {"inductor", inductor},
    {"saturable_inductor", saturable_inductor},
    {"hysteretic_inductor", hysteretic_inductor},
    {"diode", diode},
    {"nonlinear_diode", nonlinear_diode},
    {"switch", switch_},
    {"mosfet", mosfet},
    {"mosfet_with_body_diode", mosfet_with_body_diode},
    {"mosfet_level1", mosfet_level1},
    {"igbt", igbt},
    {"igbt_level1", igbt_level1},
    {"vcvs", vcvs},
    {"op_amp_ideal", op_amp_ideal},
    {"gapped_core_inductor", gapped_core_inductor},
    {"transformer", transformer},
    {"multi_winding_transformer", multi_winding_transformer},
    {"ideal_transformer", ideal_transformer},
    {"saturable_transformer", saturable_transformer},
    {"induction_motor", induction_motor},
};

// Joins the names in table order with ", ", giving "voltage_source, current_source,
// pwm_voltage_source, ..." for the unknown-type message.
std::string supported_types() {
    std::string s;
    for (const DeviceType& t : kTypes) {
        if (!s.empty()) s += ", ";
        s += t.name;
    }
    return s;
}

}  // namespace

// index is the entry's position in circuit.devices, shown as #index in messages when the entry has
// no usable name.
void load_device(CircuitBuilder& b, const YAML::Node& entry, std::size_t index) {
    // An entry that is no map has no 'type'; checked before any lookup, whose library error names no device.
    if (!entry.IsMap()) {
        throw std::runtime_error(fmt::format("yaml::load: device #{} is missing required field 'type'", index));
    }
    const YAML::Node type_node = lookup(entry, "type");
    if (!type_node.IsDefined() || !type_node.IsScalar()) {
        throw std::runtime_error(fmt::format("yaml::load: device #{} is missing required field 'type'", index));
    }
    const std::string type = as_string(type_node, "type");
    // A name that is absent or not a scalar becomes "<unnamed>", which appears only in the
    // readers' messages. The reader of the first matching row then runs, and nothing else is
    // looked up here.
    const std::string name = optional_string(entry, "name", "<unnamed>");
    for (const DeviceType& t : kTypes) {
        if (type == t.name) {
            t.load(b, Entry{entry, index, type, name});
            return;
        }
    }
    // The label is built with an empty type, so it is the quoted name when there is one and
    // otherwise just #index; the unknown type is never shown twice.
    throw std::runtime_error(fmt::format("yaml::load: device {} has unknown type '{}'. Supported types: {}",
                                         device_label(entry, index, ""), type, supported_types()));
}

}  // namespace yaml
