/*
 * Keeps one parameter record per branch id, in a variant keyed by that id, and builds the index
 * tables the MNA solver needs. Voltage-type sources and inductors get dense ordinals in order of
 * first registration. A branch's current unknown is then its ordinal offset past the graph's node
 * voltages, and for inductors past the source currents too. Side tables hold what a two-terminal
 * branch record cannot: gate nodes, VCVS input pairs, transformer primaries, the lists of stateful
 * device ids, machines and couplings. Every registration and value update first refuses while the
 * pool is in use, and typed getters throw std::out_of_range on a missing id or a wrong kind. The
 * free functions at the end check that a graph and a pool belong together and find subnets with no
 * DC path to ground, judged by conducts_at_dc.
 */
#include "circuit/pool.hpp"

#include <fmt/format.h>

#include "circuit/value_checks.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <stdexcept>

namespace pwl {

namespace {

// Stores the record and reports whether the id already held a record of the same kind. Re-registering an id must
// not hand out a second ordinal or list it twice, or the state vector would gain a slot that nothing fills.
bool store_record(DevicePool& pool, std::int32_t id, DeviceParams p) {
    // The old record's variant index is read before insert_or_assign overwrites it; equal indices
    // mean the same alternative type.
    const DeviceParams* old = pool.records.find(id);
    const bool same_kind = old != nullptr && old->index() == p.index();
    // Any earlier record is replaced, even one of another kind, and a record of another kind
    // counts as new, so the caller appends the id to its list.
    pool.records.insert_or_assign(id, std::move(p));
    return same_kind;
}

}  // namespace

// Called first by every add_ and update_ method, so a refused call throws before any table is
// touched.
void DevicePool::require_idle(std::string_view op) const {
    if (in_use())
        throw std::runtime_error(fmt::format(
            "{}: the circuit is in use by a running simulation; wait for the run to finish before changing it", op));
}

// Ordinals run 0..num_sources-1 in first-registration order and a repeated id keeps its first one.
// Example: ids 4 then 9 get 0 and 1 and num_sources becomes 2; re-adding 4 changes nothing.
void DevicePool::give_source_ordinal(std::int32_t id) {
    if (source_ordinals.find(id)) return;
    source_ordinals.insert_or_assign(id, static_cast<std::int32_t>(num_sources));
    ++num_sources;
}

// Same scheme as source ordinals; branch_var_id_for_inductor places these after the node and
// source unknowns.
void DevicePool::give_inductor_ordinal(std::int32_t id) {
    if (inductor_ordinals.find(id)) return;
    inductor_ordinals.insert_or_assign(id, static_cast<std::int32_t>(num_inductors));
    ++num_inductors;
}

// --- registration ---

void DevicePool::add_resistor(std::int32_t id, double G) {
    require_idle("DevicePool::add_resistor");
    // The record holds the conductance G, not R; update_resistor_R converts with 1/R.
    store(id, ResistorParams{G});
}

void DevicePool::add_switch(std::int32_t id, double g_on, double g_off) {
    require_idle("DevicePool::add_switch");
    store(id, SwitchParams{g_on, g_off});
}

void DevicePool::add_capacitor(std::int32_t id, double C) {
    require_idle("DevicePool::add_capacitor");
    store(id, CapacitorParams{C});
}

void DevicePool::add_inductor(std::int32_t id, double L) {
    require_idle("DevicePool::add_inductor");
    store(id, InductorParams{L});
    // The ordinal makes the inductor current an unknown of its own, even for an id registered
    // before.
    give_inductor_ordinal(id);
}

void DevicePool::add_diode(std::int32_t id, double g_on, double g_off, double V_th) {
    require_idle("DevicePool::add_diode");
    // The id joins diode_branches only when it did not already hold a Diode record, so a repeated
    // add changes values without a second list entry.
    if (!store_record(*this, id, DiodeParams{g_on, g_off, V_th})) diode_branches.push_back(id);
}

void DevicePool::add_vcvs(std::int32_t id, std::int32_t in_pos, std::int32_t in_neg, double gain) {
    require_idle("DevicePool::add_vcvs");
    store(id, VCVSParams{gain});
    give_source_ordinal(id);
    // The controlling node pair lives beside the record, and a repeated add overwrites it;
    // vcvs_input_nodes reads it back.
    vcvs_inputs.insert_or_assign(id, {in_pos, in_neg});
}

void DevicePool::add_current_source(std::int32_t id, double I) {
    require_idle("DevicePool::add_current_source");
    store(id, CurrentSourceParams{I});
}

void DevicePool::add_voltage_source(std::int32_t id, double V) {
    require_idle("DevicePool::add_voltage_source");
    store(id, VoltageSourceParams{V});
    give_source_ordinal(id);
}

void DevicePool::add_pwm_voltage_source(std::int32_t id, const PWMVoltageSourceParams& p) {
    require_idle("DevicePool::add_pwm_voltage_source");
    store(id, p);
    give_source_ordinal(id);
}

void DevicePool::add_sine_voltage_source(std::int32_t id, const SineVoltageSourceParams& p) {
    require_idle("DevicePool::add_sine_voltage_source");
    store(id, p);
    give_source_ordinal(id);
}

void DevicePool::add_pulse_voltage_source(std::int32_t id, const PulseVoltageSourceParams& p) {
    require_idle("DevicePool::add_pulse_voltage_source");
    store(id, p);
    give_source_ordinal(id);
}

void DevicePool::add_nonlinear_diode(std::int32_t id, const NonlinearDiodeParams& p) {
    require_idle("DevicePool::add_nonlinear_diode");
    store(id, p);
}

void DevicePool::add_mosfet_level1(std::int32_t id, std::int32_t gate, const MosfetLevel1Params& p) {
    require_idle("DevicePool::add_mosfet_level1");
    store(id, p);
    // The gate node is kept beside the record, keyed by branch id, because the record carries no
    // node numbers.
    mosfet_gate_nodes.insert_or_assign(id, gate);
}

void DevicePool::add_igbt_level1(std::int32_t id, std::int32_t gate, const IgbtLevel1Params& p) {
    require_idle("DevicePool::add_igbt_level1");
    // Listed once per id, as for diodes, while the gate node is replaced on every call.
    if (!store_record(*this, id, p)) igbt_level1_branches.push_back(id);
    igbt_gate_nodes.insert_or_assign(id, gate);
}

void DevicePool::add_ideal_transformer(std::int32_t id, std::int32_t p_from, std::int32_t p_to, double n) {
    require_idle("DevicePool::add_ideal_transformer");
    store(id, IdealTransformerParams{n});
    give_source_ordinal(id);
    // Uses operator[] on a map with end(), unlike the find-based tables;
    // ideal_transformer_primary_nodes reads the pair back.
    transformer_primaries[id] = {p_from, p_to};
}

void DevicePool::add_saturable_inductor(std::int32_t id, const SaturableInductorParams& p) {
    require_idle("DevicePool::add_saturable_inductor");
    // A saturable inductor is both a listed nonlinear branch and an inductor-current unknown.
    if (!store_record(*this, id, p)) saturable_inductor_branches.push_back(id);
    give_inductor_ordinal(id);
}

void DevicePool::add_nonlinear_capacitor(std::int32_t id, const NonlinearCapacitorParams& p) {
    require_idle("DevicePool::add_nonlinear_capacitor");
    if (!store_record(*this, id, p)) nonlinear_capacitor_branches.push_back(id);
}

void DevicePool::add_shockley_diode(std::int32_t id, const ShockleyDiodeParams& p) {
    require_idle("DevicePool::add_shockley_diode");
    store(id, p);
}

void DevicePool::add_lauritzen_diode(std::int32_t id, const LauritzenDiodeParams& p) {
    require_idle("DevicePool::add_lauritzen_diode");
    if (!store_record(*this, id, p)) lauritzen_diode_branches.push_back(id);
}

// Each phase id gets its own copy of the machine parameters; the machine itself is appended on
// every call.
void DevicePool::add_pmsm_mna(const PmsmMnaMachine& m) {
    require_idle("DevicePool::add_pmsm_mna");
    // Phase currents take consecutive inductor ordinals in the order a, b, c.
    for (const std::int32_t id : {m.branch_a, m.branch_b, m.branch_c}) {
        store(id, m.params);
        // Consecutive a, b, c ordinals hold only for ids new to inductor_ordinals; an id that
        // already had one keeps it.
        give_inductor_ordinal(id);
    }
    pmsm_mna_machines.push_back(m);
}

void DevicePool::add_inductor_coupling(const InductorCoupling& c) {
    require_idle("DevicePool::add_inductor_coupling");
    // Appended without checks here; update_inductor_L later keeps L_a and L_b in step with the
    // windings.
    inductor_couplings.push_back(c);
}

// --- queries ---

StoredKind DevicePool::kind_of(std::int32_t id) const {
    const DeviceParams* p = records.find(id);
    // A missing id throws rather than reporting a default kind.
    if (!p) throw std::out_of_range(fmt::format("DevicePool::kind_of: branch_id {} not registered", id));
    return pwl::kind_of(*p);
}

const DeviceParams& DevicePool::params(std::int32_t id) const {
    const DeviceParams* p = records.find(id);
    if (!p) throw std::out_of_range(fmt::format("DevicePool: branch_id {} not registered", id));
    return *p;
}

template <class T>
const T& DevicePool::typed(std::int32_t id, std::string_view getter, std::string_view kind_text) const {
    // params() throws for a missing id and get_if yields null for another alternative, so the two
    // failures give different messages.
    const T* v = std::get_if<T>(&params(id));
    if (!v) throw std::out_of_range(fmt::format("DevicePool::{}: branch {} is not {}", getter, id, kind_text));
    return *v;
}

// Returns a mutable reference into records; it stays valid only until records is next changed.
template <class T>
T& DevicePool::typed_for_update(std::int32_t id, std::string_view op, std::string_view kind_text) {
    DeviceParams* p = records.find(id);
    if (!p) throw std::out_of_range(fmt::format("DevicePool::{}: branch_id {} not registered", op, id));
    T* v = std::get_if<T>(p);
    if (!v) throw std::out_of_range(fmt::format("DevicePool::{}: branch {} is not {}", op, id, kind_text));
    return *v;
}

// Each getter names itself and the expected kind in its exception text through typed().
const ResistorParams& DevicePool::resistor_params(std::int32_t id) const {
    return typed<ResistorParams>(id, "resistor_params", "a Resistor");
}
const VoltageSourceParams& DevicePool::voltage_source_params(std::int32_t id) const {
    return typed<VoltageSourceParams>(id, "voltage_source_params", "a VoltageSource");
}
const SwitchParams& DevicePool::switch_params(std::int32_t id) const {
    return typed<SwitchParams>(id, "switch_params", "a Switch");
}
const CapacitorParams& DevicePool::capacitor_params(std::int32_t id) const {
    return typed<CapacitorParams>(id, "capacitor_params", "a Capacitor");
}
const InductorParams& DevicePool::inductor_params(std::int32_t id) const {
    return typed<InductorParams>(id, "inductor_params", "an Inductor");
}
const DiodeParams& DevicePool::diode_params(std::int32_t id) const {
    return typed<DiodeParams>(id, "diode_params", "a Diode");
}
const NonlinearDiodeParams& DevicePool::nonlinear_diode_params(std::int32_t id) const {
    return typed<NonlinearDiodeParams>(id, "nonlinear_diode_params", "a NonlinearDiode");
}
const CurrentSourceParams& DevicePool::current_source_params(std::int32_t id) const {
    return typed<CurrentSourceParams>(id, "current_source_params", "a CurrentSource");
}
const PWMVoltageSourceParams& DevicePool::pwm_voltage_source_params(std::int32_t id) const {
    return typed<PWMVoltageSourceParams>(id, "pwm_voltage_source_params", "a PWMVoltageSource");
}
const SineVoltageSourceParams& DevicePool::sine_voltage_source_params(std::int32_t id) const {
    return typed<SineVoltageSourceParams>(id, "sine_voltage_source_params", "a SineVoltageSource");
}
const PulseVoltageSourceParams& DevicePool::pulse_voltage_source_params(std::int32_t id) const {
    return typed<PulseVoltageSourceParams>(id, "pulse_voltage_source_params", "a PulseVoltageSource");
}
const MosfetLevel1Params& DevicePool::mosfet_level1_params(std::int32_t id) const {
    return typed<MosfetLevel1Params>(id, "mosfet_level1_params", "a MosfetLevel1");
}
const IgbtLevel1Params& DevicePool::igbt_level1_params(std::int32_t id) const {
    return typed<IgbtLevel1Params>(id, "igbt_level1_params", "an IgbtLevel1");
}
const VCVSParams& DevicePool::vcvs_params(std::int32_t id) const { return typed<VCVSParams>(id, "vcvs_params", "a VCVS"); }
const SaturableInductorParams& DevicePool::saturable_inductor_params(std::int32_t id) const {
    return typed<SaturableInductorParams>(id, "saturable_inductor_params", "a SaturableInductor");
}
const NonlinearCapacitorParams& DevicePool::nonlinear_capacitor_params(std::int32_t id) const {
    return typed<NonlinearCapacitorParams>(id, "nonlinear_capacitor_params", "a NonlinearCapacitor");
}
const ShockleyDiodeParams& DevicePool::shockley_diode_params(std::int32_t id) const {
    return typed<ShockleyDiodeParams>(id, "shockley_diode_params", "a ShockleyDiode");
}
const LauritzenDiodeParams& DevicePool::lauritzen_diode_params(std::int32_t id) const {
    return typed<LauritzenDiodeParams>(id, "lauritzen_diode_params", "a LauritzenDiode");
}
const IdealTransformerParams& DevicePool::ideal_transformer_params(std::int32_t id) const {
    return typed<IdealTransformerParams>(id, "ideal_transformer_params", "an IdealTransformer");
}
const PmsmMnaParams& DevicePool::pmsm_mna_params(std::int32_t id) const {
    return typed<PmsmMnaParams>(id, "pmsm_mna_params", "a PmsmMna");
}

std::int32_t DevicePool::mosfet_level1_gate_node(std::int32_t id) const {
    const std::int32_t* g = mosfet_gate_nodes.find(id);
    // The table only knows ids registered through add_mosfet_level1, so any other id throws here.
    if (!g)
        throw std::out_of_range(fmt::format("DevicePool::mosfet_level1_gate_node: branch {} is not a MosfetLevel1", id));
    return *g;
}

std::int32_t DevicePool::igbt_level1_gate_node(std::int32_t id) const {
    const std::int32_t* g = igbt_gate_nodes.find(id);
    if (!g) throw std::out_of_range(fmt::format("DevicePool::igbt_level1_gate_node: branch {} is not an IgbtLevel1", id));
    return *g;
}

std::pair<std::int32_t, std::int32_t> DevicePool::vcvs_input_nodes(std::int32_t id) const {
    const auto* in = vcvs_inputs.find(id);
    if (!in) throw std::out_of_range(fmt::format("DevicePool::vcvs_input_nodes: branch {} is not a VCVS", id));
    return *in;
}

std::pair<std::int32_t, std::int32_t> DevicePool::ideal_transformer_primary_nodes(std::int32_t id) const {
    // transformer_primaries is iterator-based, so a miss is detected with end() instead of a null
    // pointer.
    const auto it = transformer_primaries.find(id);
    if (it == transformer_primaries.end())
        throw std::out_of_range(
            fmt::format("DevicePool::ideal_transformer_primary_nodes: branch {} is not an IdealTransformer", id));
    return it->second;
}

// An unknown id or a record of another kind gives false instead of throwing; both tail parameters
// must be strictly positive.
bool DevicePool::igbt_has_tail(std::int32_t id) const noexcept {
    const DeviceParams* p = records.find(id);
    if (!p) return false;
    const auto* ig = std::get_if<IgbtLevel1Params>(p);
    return ig && ig->tau_tail > 0.0 && ig->k_tail > 0.0;
}

// Only the seven listed kinds count; a pool whose only such records are NonlinearCapacitor, Diode
// or Switch returns false.
bool DevicePool::has_nonlinear_devices() const noexcept {
    for (const auto& p : records.values()) {
        switch (pwl::kind_of(p)) {
            case StoredKind::NonlinearDiode:
            case StoredKind::MosfetLevel1:
            case StoredKind::IgbtLevel1:
            case StoredKind::SaturableInductor:
            case StoredKind::ShockleyDiode:
            case StoredKind::LauritzenDiode:
            case StoredKind::PmsmMna: return true;
            default: break;
        }
    }
    return false;
}

// -1 marks an id with no source ordinal, which lets callers test without catching.
std::int32_t DevicePool::source_ordinal(std::int32_t id) const noexcept {
    const std::int32_t* o = source_ordinals.find(id);
    return o ? *o : -1;
}

std::int32_t DevicePool::inductor_ordinal(std::int32_t id) const noexcept {
    const std::int32_t* o = inductor_ordinals.find(id);
    return o ? *o : -1;
}

// Unknowns are laid out as node voltages, then source currents. Example: 5 nodes and source
// ordinal 1 give index 6.
std::int32_t DevicePool::branch_var_id_for_source(std::int32_t id, const topology::Graph& g) const {
    const std::int32_t* o = source_ordinals.find(id);
    if (!o)
        throw std::out_of_range(fmt::format("DevicePool::branch_var_id_for_source: branch {} is not a VoltageSource", id));
    return static_cast<std::int32_t>(g.num_nodes()) + *o;
}

// Inductor currents follow the sources. Example: 5 nodes, 2 sources and inductor ordinal 1 give 5
// + 2 + 1 = 8.
std::int32_t DevicePool::branch_var_id_for_inductor(std::int32_t id, const topology::Graph& g) const {
    const std::int32_t* o = inductor_ordinals.find(id);
    if (!o)
        throw std::out_of_range(fmt::format("DevicePool::branch_var_id_for_inductor: branch {} is not an Inductor", id));
    return static_cast<std::int32_t>(g.num_nodes() + num_sources) + *o;
}

// Resistors, switches and capacitors yield their endpoint node indices, inductors their current
// unknown, and every other kind or an unknown id yields an empty list.
std::vector<std::int32_t> DevicePool::branch_unknowns(std::int32_t id, const topology::Graph& g) const {
    std::vector<std::int32_t> out;
    const DeviceParams* p = records.find(id);
    if (!p) return out;
    switch (pwl::kind_of(*p)) {
        case StoredKind::Resistor:
        case StoredKind::Switch:
        case StoredKind::Capacitor: {
            // A pool paired with the wrong graph must not read past its branch table.
            if (id < 0 || static_cast<std::size_t>(id) >= g.num_branches())
                throw std::out_of_range(fmt::format(
                    "DevicePool::branch_unknowns: branch {} is not in the graph ({} branches)", id, g.num_branches()));
            const topology::Branch& b = g.branch(static_cast<std::size_t>(id));
            // A negative node index is left out, so a branch to ground yields a single unknown.
            if (b.node_a >= 0) out.push_back(b.node_a);
            if (b.node_b >= 0) out.push_back(b.node_b);
            break;
        }
        case StoredKind::Inductor: out.push_back(branch_var_id_for_inductor(id, g)); break;
        default: break;
    }
    return out;
}

// --- value updates (not in use, then lookup, then kind, then value; nothing changes on failure) ---

void DevicePool::update_resistor_R(std::int32_t id, double R) {
    require_idle("DevicePool::update_resistor_R");
    auto& r = typed_for_update<ResistorParams>(id, "update_resistor_R", "a Resistor");
    if (!checks::resistance_ok(R))
        throw std::invalid_argument(fmt::format(
            "DevicePool::update_resistor_R: R must be non-zero and finite with a finite conductance 1/R, got {}", R));
    // Example: R = 2 stores G = 0.5; resistance_ok has already ruled out a zero or infinite 1/R.
    r.G = 1.0 / R;
    ++values_version_;
}

void DevicePool::update_inductor_L(std::int32_t id, double L) {
    require_idle("DevicePool::update_inductor_L");
    auto& l = typed_for_update<InductorParams>(id, "update_inductor_L", "an Inductor");
    // Both checks run before the write, so a rejected L leaves the self value and every coupling
    // unchanged.
    if (!checks::inductance_ok(L))
        throw std::invalid_argument(fmt::format(
            "DevicePool::update_inductor_L: L must be non-zero and finite (the companion conductance divides by it), "
            "got {}",
            L));
    // A coupling's mutual inductance is k·sqrt(L_a·L_b): a coupled winding needs L > 0.
    for (const InductorCoupling& c : inductor_couplings)
        if ((c.branch_a == id || c.branch_b == id) && !(L > 0.0))
            throw std::invalid_argument(fmt::format(
                "DevicePool::update_inductor_L: branch {} is wound in a coupling, whose mutual inductance "
                "k·sqrt(L_a·L_b) needs L > 0, got {}",
                id, L));
    l.L = L;
    // A coupling's mutual inductance is k·sqrt(L_a·L_b); a stale winding value would leave M out of step with
    // the self inductance and can make the inductance matrix non-passive.
    for (InductorCoupling& c : inductor_couplings) {
        // Both sides are tested separately, so a coupling that names the id on both sides gets
        // both values refreshed.
        if (c.branch_a == id) c.L_a = L;
        if (c.branch_b == id) c.L_b = L;
    }
    // Incremented only after a successful write; every failure path throws before reaching it.
    ++values_version_;
}

void DevicePool::update_capacitor_C(std::int32_t id, double C) {
    require_idle("DevicePool::update_capacitor_C");
    auto& c = typed_for_update<CapacitorParams>(id, "update_capacitor_C", "a Capacitor");
    if (!checks::capacitance_ok(C))
        throw std::invalid_argument(fmt::format("DevicePool::update_capacitor_C: C must be finite, got {}", C));
    c.C = C;
    ++values_version_;
}

void DevicePool::update_voltage_source_V(std::int32_t id, double V) {
    require_idle("DevicePool::update_voltage_source_V");
    auto& v = typed_for_update<VoltageSourceParams>(id, "update_voltage_source_V", "a VoltageSource");
    if (!std::isfinite(V))
        throw std::invalid_argument(fmt::format("DevicePool::update_voltage_source_V: V must be finite, got {}", V));
    v.V = V;
    ++values_version_;
}

bool DevicePool::conducts_at_dc(const topology::Branch& b) const noexcept {
    // An id with no record counts as conducting.
    const DeviceParams* p = records.find(b.id);
    if (!p) return true;
    const StoredKind k = pwl::kind_of(*p);
    // Capacitors block DC on passive branches and current sources on source branches; on nonlinear
    // branches only a saturable inductor conducts, so diodes, transistors and nonlinear capacitors
    // count as open.
    switch (b.kind) {
        case topology::BranchKind::PassiveLinear: return k != StoredKind::Capacitor;
        case topology::BranchKind::Source: return k != StoredKind::CurrentSource;
        case topology::BranchKind::Nonlinear: return k == StoredKind::SaturableInductor;
        default: return true;
    }
}

namespace {

// The branch kind a record of this family must sit on, or nullopt when several are possible.
std::optional<topology::BranchKind> required_branch_kind(StoredKind k) noexcept {
    switch (k) {
        case StoredKind::Switch:
        case StoredKind::Diode: return topology::BranchKind::Switch;
        case StoredKind::VoltageSource:
        case StoredKind::CurrentSource:
        case StoredKind::PWMVoltageSource:
        case StoredKind::SineVoltageSource:
        case StoredKind::PulseVoltageSource:
        case StoredKind::VCVS:
        case StoredKind::IdealTransformer: return topology::BranchKind::Source;
        case StoredKind::Resistor:
        case StoredKind::Capacitor: return topology::BranchKind::PassiveLinear;
        default: return std::nullopt;
    }
}

[[noreturn]] void throw_not_same_circuit(std::string_view where, const std::string& why) {
    throw std::invalid_argument(fmt::format(
        "{}: graph and pool do not belong to the same circuit ({}); pass the graph and the pool of one "
        "CircuitBuilder",
        where, why));
}

}  // namespace

void require_same_circuit(const topology::Graph& graph, const DevicePool& pool, std::string_view where) {
    const std::size_t nb = graph.num_branches();
    const auto& ids = pool.records.ids();
    // Only the first and last ids are tested against [0, nb), so this range check relies on ids()
    // listing ids in ascending order.
    if (!ids.empty() && (ids.front() < 0 || static_cast<std::size_t>(ids.back()) >= nb))
        throw_not_same_circuit(where, fmt::format("the pool holds a record for branch {} but the graph has {} branches",
                                                  ids.front() < 0 ? ids.front() : ids.back(), nb));
    // Ids inside the range that have no graph branch are not reported; the loop only starts from
    // graph branches.
    for (const topology::Branch& br : graph.branches) {
        const DeviceParams* p = pool.records.find(br.id);
        // Every branch the builder adds has a record; one without (even a passive one) would fail later, at
        // the first lookup of its device.
        if (p == nullptr)
            throw_not_same_circuit(where, fmt::format("{} branch {} has no record in the pool",
                                                      topology::to_string(br.kind), br.id));
        const StoredKind k = pwl::kind_of(*p);
        const auto need = required_branch_kind(k);
        // A mismatch is reported only for kinds with one required branch kind.
        if (need && *need != br.kind)
            throw_not_same_circuit(where, fmt::format("branch {} is a {} branch in the graph but a {} in the pool",
                                                      br.id, topology::to_string(br.kind), pwl::to_string(k)));
    }
}

std::vector<std::vector<std::int32_t>> find_no_dc_path_subnets(const topology::Graph& g, const DevicePool& pool) {
    // Only Source, PassiveLinear and Nonlinear branches depend on their record; every other branch
    // kind conducts.
    return topology::find_subnets_without_ground(g, [&pool](const topology::Branch& b) { return pool.conducts_at_dc(b); });
}

std::vector<std::vector<std::int32_t>> find_no_dc_path_subnets_nl(const topology::Graph& g, bool nonlinear_conducts,
                                                                 const DevicePool& pool) {
    return topology::find_subnets_without_ground(g, [&pool, nonlinear_conducts](const topology::Branch& b) {
        // The flag overrides conducts_at_dc for every Nonlinear branch, including the saturable
        // inductor rule. Example: with true, a diode joins its two nodes into one subnet.
        if (b.kind == topology::BranchKind::Nonlinear) return nonlinear_conducts;
        return pool.conducts_at_dc(b);
    });
}

}  // namespace pwl
