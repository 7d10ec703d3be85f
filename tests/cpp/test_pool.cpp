/*
 * Exercises DevicePool, which records one device per graph branch, along with the source waveform
 * laws, inductor coupling and DC-path checks that read from it. Tests pair a topology Graph with a
 * pool through Circuit, because pool queries that depend on the node count, such as state_size and
 * the branch variable ids, take the graph as an argument instead of storing it. every_kind
 * registers one branch of each StoredKind so that most tests can address a device by its kind
 * number. Error paths are checked by exact message text captured with message_of, so any change to
 * a DevicePool message's wording breaks these tests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "circuit/pool.hpp"
#include "test_util.hpp"

using test_util::message_of;
using pwl::DevicePool;
using pwl::StoredKind;
using topology::BranchKind;
using topology::Graph;

namespace {

using Groups = std::vector<std::vector<std::int32_t>>;
// Non-finite values fed to the update methods; NaN is also paired with bad ids to show that the id
// is checked before the value.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Keeps a graph and the pool registered on its branches side by side; tests pass c.g wherever the
// pool needs a node count.
struct Circuit {
    Graph g;
    DevicePool pool;

    // Node i is named n<i> and gets index i, so the node numbers used in br calls are simply
    // 0..nodes-1.
    explicit Circuit(int nodes) {
        for (int i = 0; i < nodes; ++i) g.add_node("n" + std::to_string(i));
    }
    // Adds a branch with an empty name and returns its id; ids come out in call order from 0,
    // which every_kind relies on. An endpoint of -1 is ground, as the circuit sketch in the
    // DC-path test shows.
    std::int32_t br(std::int32_t a, std::int32_t b, BranchKind k) { return g.add_branch(a, b, k, ""); }
};

// One branch of every kind; branch id == StoredKind value.
Circuit every_kind() {
    // Three nodes, so N is 3 in the ordinal arithmetic of every test built on this circuit.
    Circuit c(3);
    auto& p = c.pool;
    // Each add_ call takes the id that br just returned, so branches 0..17 carry StoredKind 0..17
    // in enum order. The resistor's value is stored as conductance G unchanged, which is why 0.5
    // is read back later as G.
    p.add_resistor(c.br(0, -1, BranchKind::PassiveLinear), 0.5);
    p.add_voltage_source(c.br(0, -1, BranchKind::Source), 12.0);
    p.add_switch(c.br(0, 1, BranchKind::Switch), 1e3, 1e-6);
    p.add_capacitor(c.br(1, -1, BranchKind::PassiveLinear), 1e-6);
    p.add_inductor(c.br(1, 2, BranchKind::PassiveLinear), 1e-3);
    p.add_diode(c.br(2, -1, BranchKind::Switch), 1e2, 1e-9, 0.7);
    p.add_nonlinear_diode(c.br(2, -1, BranchKind::Nonlinear), models::IdealDiodeParams{0.6, 0.02, 1e-8, 15.0});
    p.add_current_source(c.br(2, -1, BranchKind::Source), 0.25);
    p.add_pwm_voltage_source(c.br(1, -1, BranchKind::Source), {10, 0, 1e3, 0.5, 0});
    p.add_sine_voltage_source(c.br(1, -1, BranchKind::Source), {0, 1, 50, 0});
    p.add_pulse_voltage_source(c.br(1, -1, BranchKind::Source), {0, 5, 0, 1e-3, 2e-3, 0, 0});
    p.add_mosfet_level1(c.br(0, 1, BranchKind::Nonlinear), 2, {0.1, 2.0, 0.01, 10});
    p.add_igbt_level1(c.br(1, 2, BranchKind::Nonlinear), 0, {1.5, 0.01, 5, 10, 0.5, 1e-6, 0.2});
    p.add_vcvs(c.br(2, -1, BranchKind::Source), 0, 1, 3.0);
    // The two trailing pointer fields are left null.
    p.add_saturable_inductor(c.br(0, 2, BranchKind::Nonlinear), {1e-3, 2.0, 1e-5, nullptr, nullptr});
    p.add_nonlinear_capacitor(c.br(0, 2, BranchKind::Nonlinear), {1e-9, 0.7, 0.5, -0.5});
    p.add_shockley_diode(c.br(0, 2, BranchKind::Nonlinear), {1e-14, 1.0, 0.02585, 1e-12, 1e6, 100});
    p.add_lauritzen_diode(c.br(0, 2, BranchKind::Nonlinear), {1e-14, 1.0, 0.02585, 1e-6, 1e-7, 1e-12, 1e6});
    // Three phase branches, ids 18, 19 and 20, are all registered by the single add_pmsm_mna call
    // below, with nodes 1 and 2 in the omega and theta slots.
    const auto pa = c.br(0, -1, BranchKind::Nonlinear);
    const auto pb = c.br(1, -1, BranchKind::Nonlinear);
    const auto pc = c.br(2, -1, BranchKind::Nonlinear);
    p.add_pmsm_mna({pa, pb, pc, 1, 2, {0.1, 1e-3, 2e-3, 0, 0.05, 4, 0}});
    // PmsmMna took ids 18..20; the transformer lands on 21.
    p.add_ideal_transformer(c.br(2, -1, BranchKind::Source), 0, 1, 2.0);
    return c;
}

}  // namespace

// An empty pool answers each query here with zero, false or empty instead of throwing, unlike
// kind_of and the typed getters tested further down.
TEST(DevicePool, EmptyPool) {
    DevicePool p;
    Graph g;
    EXPECT_EQ(p.state_size(g), 0u);
    EXPECT_EQ(p.num_sources, 0u);
    EXPECT_EQ(p.num_inductors, 0u);
    EXPECT_FALSE(p.contains(0));
    EXPECT_FALSE(p.has_nonlinear_devices());
    EXPECT_FALSE(p.igbt_has_tail(0));
    EXPECT_TRUE(p.branch_unknowns(0, g).empty());
}

// Unknowns are laid out as node voltages, then one current per source, then one per inductor, with
// each group numbered by registration order. Here 3 nodes, one source and two inductors give 6. v
// gets 3, l_high gets 4 because it was registered first despite its larger id, and l_low gets 5.
// The resistor adds nothing.
TEST(DevicePool, StateLayoutFollowsRegistrationNotBranchIds) {
    // 3 nodes; the first inductor has the highest branch id, and the source sits between the inductors.
    Circuit c(3);
    const auto r = c.br(0, 1, BranchKind::PassiveLinear);
    const auto l_low = c.br(1, 2, BranchKind::PassiveLinear);
    const auto v = c.br(0, -1, BranchKind::Source);
    const auto l_high = c.br(2, -1, BranchKind::PassiveLinear);
    c.pool.add_inductor(l_high, 1e-3);
    c.pool.add_resistor(r, 1.0);
    c.pool.add_voltage_source(v, 5.0);
    c.pool.add_inductor(l_low, 2e-3);

    EXPECT_EQ(c.pool.state_size(c.g), 6u);
    EXPECT_EQ(c.pool.branch_var_id_for_source(v, c.g), 3);
    EXPECT_EQ(c.pool.branch_var_id_for_inductor(l_high, c.g), 4);
    EXPECT_EQ(c.pool.branch_var_id_for_inductor(l_low, c.g), 5);
    EXPECT_EQ(c.pool.source_ordinal(v), 0);
    EXPECT_EQ(c.pool.inductor_ordinal(l_high), 0);
    EXPECT_EQ(c.pool.inductor_ordinal(l_low), 1);
    // Ordinal lookups return -1 for a branch of another kind rather than throwing.
    EXPECT_EQ(c.pool.source_ordinal(r), -1);
    EXPECT_EQ(c.pool.inductor_ordinal(v), -1);

    // The node count is read from the graph passed in.
    Graph bigger;
    for (int i = 0; i < 10; ++i) bigger.add_node("x");
    // With 10 nodes, l_low moves to 10 + 1 source + ordinal 1 = 12 and the size becomes 13, so the
    // pool keeps no node count of its own.
    EXPECT_EQ(c.pool.branch_var_id_for_inductor(l_low, bigger), 12);
    EXPECT_EQ(c.pool.state_size(bigger), 13u);
}

// Six source kinds and five inductor currents, three of them from the PMSM, give a state of 3 + 6
// + 5 = 14. Sources take ids 3..8 and inductors take 9..13.
TEST(DevicePool, OrdinalsOfEveryKind) {
    Circuit c = every_kind();
    const auto& p = c.pool;
    const std::int32_t N = 3;
    // Source ordinals in registration order: V, PWM, Sine, Pulse, VCVS, IdealTransformer.
    const std::vector<std::int32_t> sources = {1, 8, 9, 10, 13, 21};
    // Inductor ordinals: Inductor, SaturableInductor, then machine phases a, b, c.
    const std::vector<std::int32_t> inductors = {4, 14, 18, 19, 20};
    EXPECT_EQ(p.num_sources, sources.size());
    EXPECT_EQ(p.num_inductors, inductors.size());
    EXPECT_EQ(p.state_size(c.g), 3u + 6u + 5u);
    for (std::size_t k = 0; k < sources.size(); ++k)
        EXPECT_EQ(p.branch_var_id_for_source(sources[k], c.g), N + static_cast<std::int32_t>(k)) << sources[k];
    for (std::size_t k = 0; k < inductors.size(); ++k)
        EXPECT_EQ(p.branch_var_id_for_inductor(inductors[k], c.g), N + 6 + static_cast<std::int32_t>(k))
            << inductors[k];

    // Every branch outside each list, whatever kind it is registered as, must throw out_of_range
    // worded for VoltageSource or Inductor.
    for (std::int32_t id = 0; id < static_cast<std::int32_t>(c.g.num_branches()); ++id) {
        const bool is_source = std::find(sources.begin(), sources.end(), id) != sources.end();
        const bool is_inductor = std::find(inductors.begin(), inductors.end(), id) != inductors.end();
        if (!is_source)
            EXPECT_EQ(message_of<std::out_of_range>([&] { p.branch_var_id_for_source(id, c.g); }),
                      fmt::format("DevicePool::branch_var_id_for_source: branch {} is not a VoltageSource", id));
        if (!is_inductor)
            EXPECT_EQ(message_of<std::out_of_range>([&] { p.branch_var_id_for_inductor(id, c.g); }),
                      fmt::format("DevicePool::branch_var_id_for_inductor: branch {} is not an Inductor", id));
    }
    // An id no branch has gets the same kind message, not the not-registered message that kind_of
    // and the typed getters use.
    EXPECT_EQ(message_of<std::out_of_range>([&] { p.branch_var_id_for_source(99, c.g); }),
              "DevicePool::branch_var_id_for_source: branch 99 is not a VoltageSource");

    // Lists in registration order.
    EXPECT_EQ(p.diode_branches, (std::vector<std::int32_t>{5}));
    // Each per-kind list is separate: the saturable inductor at 14 appears here only, although it
    // also holds an inductor ordinal.
    EXPECT_EQ(p.saturable_inductor_branches, (std::vector<std::int32_t>{14}));
    EXPECT_EQ(p.nonlinear_capacitor_branches, (std::vector<std::int32_t>{15}));
    EXPECT_EQ(p.lauritzen_diode_branches, (std::vector<std::int32_t>{17}));
    EXPECT_EQ(p.igbt_level1_branches, (std::vector<std::int32_t>{12}));
}

// Phase ids are 2, 1, 0 here. With four nodes and no sources the phases take 4, 5 and 6 in a, b, c
// order, and each phase branch reports kind PmsmMna and the shared parameter set.
TEST(DevicePool, MachinePhasesTakeOrdinalsInPhaseOrder) {
    // Phase branch ids deliberately descending: ordinals still follow a, b, c.
    Circuit c(4);
    const auto pc = c.br(2, -1, BranchKind::Nonlinear);
    const auto pb = c.br(1, -1, BranchKind::Nonlinear);
    const auto pa = c.br(0, -1, BranchKind::Nonlinear);
    // The checks below read L_q from the third position of this list, pole_pairs from the sixth
    // and T_load from the last.
    const pwl::PmsmMnaParams mp{0.2, 1e-3, 3e-3, 0.0, 0.1, 3.0, 1.5};
    c.pool.add_pmsm_mna({pa, pb, pc, 3, 2, mp});
    EXPECT_EQ(c.pool.num_inductors, 3u);
    EXPECT_EQ(c.pool.branch_var_id_for_inductor(pa, c.g), 4);
    EXPECT_EQ(c.pool.branch_var_id_for_inductor(pb, c.g), 5);
    EXPECT_EQ(c.pool.branch_var_id_for_inductor(pc, c.g), 6);
    for (auto id : {pa, pb, pc}) {
        EXPECT_EQ(c.pool.kind_of(id), StoredKind::PmsmMna);
        EXPECT_DOUBLE_EQ(c.pool.pmsm_mna_params(id).L_q, 3e-3);
        EXPECT_DOUBLE_EQ(c.pool.pmsm_mna_params(id).pole_pairs, 3.0);
    }
    // One add_pmsm_mna call yields a single machine record that names all three phases.
    ASSERT_EQ(c.pool.pmsm_mna_machines.size(), 1u);
    const auto& m = c.pool.pmsm_mna_machines[0];
    EXPECT_EQ(m.branch_a, pa);
    EXPECT_EQ(m.branch_b, pb);
    EXPECT_EQ(m.branch_c, pc);
    EXPECT_EQ(m.omega_node, 3);
    EXPECT_EQ(m.theta_node, 2);
    EXPECT_DOUBLE_EQ(m.params.T_load, 1.5);
    // A machine on its own makes the pool report nonlinear devices.
    EXPECT_TRUE(c.pool.has_nonlinear_devices());
}

// kind_of is checked only on 0..17, because 18..20 are the machine phases and 21 is the
// transformer. to_string names kinds 0..19 in enum order and returns unknown outside that range.
TEST(DevicePool, KindOfAndKindText) {
    Circuit c = every_kind();
    const char* names[] = {"Resistor", "VoltageSource", "Switch", "Capacitor", "Inductor", "Diode", "NonlinearDiode",
                           "CurrentSource", "PWMVoltageSource", "SineVoltageSource", "PulseVoltageSource",
                           "MosfetLevel1", "IgbtLevel1", "VCVS", "SaturableInductor", "NonlinearCapacitor",
                           "ShockleyDiode", "LauritzenDiode", "PmsmMna", "IdealTransformer"};
    for (std::int32_t k = 0; k < 18; ++k) {
        EXPECT_TRUE(c.pool.contains(k));
        EXPECT_EQ(c.pool.kind_of(k), static_cast<StoredKind>(k));
    }
    EXPECT_EQ(c.pool.kind_of(21), StoredKind::IdealTransformer);
    for (std::int32_t k = 0; k < 20; ++k) EXPECT_EQ(pwl::to_string(static_cast<StoredKind>(k)), names[k]);
    EXPECT_EQ(pwl::to_string(static_cast<StoredKind>(20)), "unknown");
    EXPECT_EQ(pwl::to_string(static_cast<StoredKind>(-1)), "unknown");

    EXPECT_FALSE(c.pool.contains(999));
    EXPECT_FALSE(c.pool.contains(-1));
    // kind_of puts its own name in its not-registered message, while params uses the bare
    // DevicePool prefix.
    EXPECT_EQ(message_of<std::out_of_range>([&] { c.pool.kind_of(999); }),
              "DevicePool::kind_of: branch_id 999 not registered");
    EXPECT_EQ(message_of<std::out_of_range>([&] { c.pool.kind_of(-1); }),
              "DevicePool::kind_of: branch_id -1 not registered");
    EXPECT_EQ(message_of<std::out_of_range>([&] { c.pool.params(77); }), "DevicePool: branch_id 77 not registered");
}

// Table-driven check. Each typed getter must succeed on its own kind. For another registered
// branch it must throw out_of_range naming itself and its kind, with a or an. For an unknown id it
// must throw the generic not-registered message.
TEST(DevicePool, TypedGettersAndTheirErrors) {
    Circuit c = every_kind();
    const DevicePool& p = c.pool;
    struct Getter {
        const char* name;
        std::int32_t id;  // a branch of the right kind
        const char* kind_text;
        std::function<void(std::int32_t)> call;
    };
    const std::vector<Getter> getters = {
        {"resistor_params", 0, "a Resistor", [&](std::int32_t i) { p.resistor_params(i); }},
        {"voltage_source_params", 1, "a VoltageSource", [&](std::int32_t i) { p.voltage_source_params(i); }},
        {"switch_params", 2, "a Switch", [&](std::int32_t i) { p.switch_params(i); }},
        {"capacitor_params", 3, "a Capacitor", [&](std::int32_t i) { p.capacitor_params(i); }},
        {"inductor_params", 4, "an Inductor", [&](std::int32_t i) { p.inductor_params(i); }},
        {"diode_params", 5, "a Diode", [&](std::int32_t i) { p.diode_params(i); }},
        {"nonlinear_diode_params", 6, "a NonlinearDiode", [&](std::int32_t i) { p.nonlinear_diode_params(i); }},
        {"current_source_params", 7, "a CurrentSource", [&](std::int32_t i) { p.current_source_params(i); }},
        {"pwm_voltage_source_params", 8, "a PWMVoltageSource",
         [&](std::int32_t i) { p.pwm_voltage_source_params(i); }},
        {"sine_voltage_source_params", 9, "a SineVoltageSource",
         [&](std::int32_t i) { p.sine_voltage_source_params(i); }},
        {"pulse_voltage_source_params", 10, "a PulseVoltageSource",
         [&](std::int32_t i) { p.pulse_voltage_source_params(i); }},
        {"mosfet_level1_params", 11, "a MosfetLevel1", [&](std::int32_t i) { p.mosfet_level1_params(i); }},
        {"igbt_level1_params", 12, "an IgbtLevel1", [&](std::int32_t i) { p.igbt_level1_params(i); }},
        {"vcvs_params", 13, "a VCVS", [&](std::int32_t i) { p.vcvs_params(i); }},
        {"saturable_inductor_params", 14, "a SaturableInductor",
         [&](std::int32_t i) { p.saturable_inductor_params(i); }},
        {"nonlinear_capacitor_params", 15, "a NonlinearCapacitor",
         [&](std::int32_t i) { p.nonlinear_capacitor_params(i); }},
        {"shockley_diode_params", 16, "a ShockleyDiode", [&](std::int32_t i) { p.shockley_diode_params(i); }},
        {"lauritzen_diode_params", 17, "a LauritzenDiode", [&](std::int32_t i) { p.lauritzen_diode_params(i); }},
        {"pmsm_mna_params", 18, "a PmsmMna", [&](std::int32_t i) { p.pmsm_mna_params(i); }},
        {"ideal_transformer_params", 21, "an IdealTransformer",
         [&](std::int32_t i) { p.ideal_transformer_params(i); }},
    };
    for (const auto& gt : getters) {
        SCOPED_TRACE(gt.name);
        EXPECT_NO_THROW(gt.call(gt.id));
        // Branch 4 is an inductor, branch 0 a resistor: one of them is always of another kind.
        const std::int32_t other = gt.id == 4 ? 0 : 4;
        EXPECT_EQ(message_of<std::out_of_range>([&] { gt.call(other); }),
                  fmt::format("DevicePool::{}: branch {} is not {}", gt.name, other, gt.kind_text));
        // The unknown id is reported without the getter's name, unlike the wrong-kind case.
        EXPECT_EQ(message_of<std::out_of_range>([&] { gt.call(999); }), "DevicePool: branch_id 999 not registered");
    }
    EXPECT_EQ(message_of<std::out_of_range>([&] { p.resistor_params(4); }),
              "DevicePool::resistor_params: branch 4 is not a Resistor");

    // Payloads come back as registered.
    EXPECT_DOUBLE_EQ(p.resistor_params(0).G, 0.5);
    EXPECT_DOUBLE_EQ(p.diode_params(5).V_th, 0.7);
    EXPECT_DOUBLE_EQ(p.nonlinear_diode_params(6).kappa, 15.0);
    EXPECT_DOUBLE_EQ(p.pulse_voltage_source_params(10).period, 2e-3);
    EXPECT_DOUBLE_EQ(p.igbt_level1_params(12).k_tail, 0.2);
    EXPECT_DOUBLE_EQ(p.shockley_diode_params(16).i_max, 1e6);
    EXPECT_DOUBLE_EQ(p.ideal_transformer_params(21).n, 2.0);
}

// Side tables hold the extra nodes some kinds need: gate nodes for the MOSFET and IGBT, and input
// or primary node pairs for the VCVS and ideal transformer, as every_kind registered them.
TEST(DevicePool, SideTables) {
    Circuit c = every_kind();
    const DevicePool& p = c.pool;
    EXPECT_EQ(p.mosfet_level1_gate_node(11), 2);
    EXPECT_EQ(p.igbt_level1_gate_node(12), 0);
    EXPECT_EQ(p.vcvs_input_nodes(13), std::make_pair(0, 1));
    EXPECT_EQ(p.ideal_transformer_primary_nodes(21), std::make_pair(0, 1));

    EXPECT_EQ(message_of<std::out_of_range>([&] { p.mosfet_level1_gate_node(12); }),
              "DevicePool::mosfet_level1_gate_node: branch 12 is not a MosfetLevel1");
    EXPECT_EQ(message_of<std::out_of_range>([&] { p.igbt_level1_gate_node(11); }),
              "DevicePool::igbt_level1_gate_node: branch 11 is not an IgbtLevel1");
    EXPECT_EQ(message_of<std::out_of_range>([&] { p.vcvs_input_nodes(1); }),
              "DevicePool::vcvs_input_nodes: branch 1 is not a VCVS");
    // An unregistered id 500 yields the wrong-kind message here, not the not-registered one.
    EXPECT_EQ(message_of<std::out_of_range>([&] { p.ideal_transformer_primary_nodes(500); }),
              "DevicePool::ideal_transformer_primary_nodes: branch 500 is not an IdealTransformer");
}

// A tail is reported only when both the sixth parameter and k_tail, the seventh, are non-zero. A
// non-IGBT or unknown id returns false instead of throwing. No graph is needed, so ids are used
// without one.
TEST(DevicePool, IgbtTail) {
    DevicePool p;
    p.add_igbt_level1(0, 5, {1.5, 0.01, 5, 10, 0.5, 1e-6, 0.2});
    p.add_igbt_level1(1, 5, {1.5, 0.01, 5, 10, 0.5, 0.0, 0.2});
    p.add_igbt_level1(2, 5, {1.5, 0.01, 5, 10, 0.5, 1e-6, 0.0});
    p.add_resistor(3, 1.0);
    EXPECT_TRUE(p.igbt_has_tail(0));
    EXPECT_FALSE(p.igbt_has_tail(1));
    EXPECT_FALSE(p.igbt_has_tail(2));
    EXPECT_FALSE(p.igbt_has_tail(3));
    EXPECT_FALSE(p.igbt_has_tail(999));
}

TEST(DevicePool, HasNonlinearDevices) {
    {
        // Nonlinear capacitor and ideal transformer do not call for Newton.
        DevicePool p;
        p.add_resistor(0, 1.0);
        p.add_nonlinear_capacitor(1, {1e-9, 0.7, 0.5, -0.5});
        p.add_ideal_transformer(2, 0, 1, 2.0);
        // The piecewise-linear diode and switch also leave the flag false.
        p.add_diode(3, 1, 1e-9, 0.7);
        p.add_switch(4, 1, 1e-9);
        EXPECT_FALSE(p.has_nonlinear_devices());
    }
    // Each of these seven kinds, with default parameters, must turn the flag on by itself. A
    // nonlinear capacitor is added first in every run, so it does not hide them, and the flag
    // depends on the kind registered, not on parameter values.
    const std::vector<std::function<void(DevicePool&)>> each = {
        [](DevicePool& p) { p.add_nonlinear_diode(9, {}); },
        [](DevicePool& p) { p.add_mosfet_level1(9, 0, {}); },
        [](DevicePool& p) { p.add_igbt_level1(9, 0, {}); },
        [](DevicePool& p) { p.add_saturable_inductor(9, {}); },
        [](DevicePool& p) { p.add_shockley_diode(9, {}); },
        [](DevicePool& p) { p.add_lauritzen_diode(9, {}); },
        [](DevicePool& p) { p.add_pmsm_mna({9, 10, 11, 0, 1, {}}); },
    };
    for (std::size_t i = 0; i < each.size(); ++i) {
        DevicePool p;
        p.add_nonlinear_capacitor(1, {1e-9, 0.7, 0.5, -0.5});
        each[i](p);
        EXPECT_TRUE(p.has_nonlinear_devices()) << i;
    }
}

// For resistors, switches and capacitors, branch_unknowns returns the non-ground endpoint nodes in
// from/to order: r from 1 to ground gives {1}, and s from 2 to 0 gives {2, 0}. For an inductor it
// returns the branch-current index.
TEST(DevicePool, BranchUnknowns) {
    Circuit c(3);
    const auto r = c.br(1, -1, BranchKind::PassiveLinear);
    const auto s = c.br(2, 0, BranchKind::Switch);
    const auto cap = c.br(-1, 1, BranchKind::PassiveLinear);
    const auto v = c.br(0, -1, BranchKind::Source);
    const auto l = c.br(0, 2, BranchKind::PassiveLinear);
    const auto d = c.br(0, 1, BranchKind::Switch);
    const auto none = c.br(0, 1, BranchKind::PassiveLinear);
    c.pool.add_resistor(r, 1.0);
    c.pool.add_switch(s, 1.0, 1e-9);
    c.pool.add_capacitor(cap, 1e-6);
    c.pool.add_voltage_source(v, 1.0);
    c.pool.add_inductor(l, 1e-3);
    c.pool.add_diode(d, 1.0, 1e-9, 0.7);
    using V = std::vector<std::int32_t>;
    EXPECT_EQ(c.pool.branch_unknowns(r, c.g), V{1});
    EXPECT_EQ(c.pool.branch_unknowns(s, c.g), (V{2, 0}));
    EXPECT_EQ(c.pool.branch_unknowns(cap, c.g), V{1});
    EXPECT_EQ(c.pool.branch_unknowns(l, c.g), V{4});  // 3 nodes + 1 source + ordinal 0
    // Voltage sources, diodes, a graph branch never registered in the pool, and an id unknown to
    // both all give an empty list.
    EXPECT_TRUE(c.pool.branch_unknowns(v, c.g).empty());
    EXPECT_TRUE(c.pool.branch_unknowns(d, c.g).empty());
    EXPECT_TRUE(c.pool.branch_unknowns(none, c.g).empty());
    EXPECT_TRUE(c.pool.branch_unknowns(999, c.g).empty());

    // A pool paired with a graph that lacks the branch is refused, not read past the branch table.
    Graph small;
    small.add_node("a");
    // The one-node graph has no branches, so looking up r through it must throw out_of_range.
    EXPECT_THROW(c.pool.branch_unknowns(r, small), std::out_of_range);
}

// Updates change only the stored record. The state size and the variable ids stay as every_kind
// laid them out: inductor 4 at 3 + 6 + 0 = 9 and source 1 at 3.
TEST(DevicePool, UpdatesStoreValuesAndKeepLayout) {
    Circuit c = every_kind();
    auto& p = c.pool;
    const auto size_before = p.state_size(c.g);
    p.update_resistor_R(0, 4.0);
    EXPECT_DOUBLE_EQ(p.resistor_params(0).G, 0.25);
    p.update_inductor_L(4, 7e-3);
    EXPECT_DOUBLE_EQ(p.inductor_params(4).L, 7e-3);
    p.update_capacitor_C(3, 3.3e-6);
    EXPECT_DOUBLE_EQ(p.capacitor_params(3).C, 3.3e-6);
    p.update_voltage_source_V(1, -48.0);
    EXPECT_DOUBLE_EQ(p.voltage_source_params(1).V, -48.0);
    p.update_voltage_source_V(1, 0.0);  // zero volts is a valid source value
    EXPECT_DOUBLE_EQ(p.voltage_source_params(1).V, 0.0);
    EXPECT_EQ(p.state_size(c.g), size_before);
    EXPECT_EQ(p.branch_var_id_for_inductor(4, c.g), 9);
    EXPECT_EQ(p.branch_var_id_for_source(1, c.g), 3);
}

// Each update is checked in three stages, and their order decides which error is reported: unknown
// id, then wrong kind, then invalid value. positive marks the quantities for which zero of either
// sign is refused as well.
TEST(DevicePool, UpdateErrors) {
    Circuit c = every_kind();
    auto& p = c.pool;
    struct Op {
        const char* name;
        std::int32_t id;         // right kind
        std::int32_t wrong;      // another kind
        const char* kind_text;
        const char* sym;         // value symbol in the value message
        bool positive;           // value must be non-zero (divided by)
        std::function<void(std::int32_t, double)> call;
        std::function<double()> read;
    };
    const std::vector<Op> ops = {
        {"update_resistor_R", 0, 4, "a Resistor", "R", true, [&](std::int32_t i, double v) { p.update_resistor_R(i, v); },
         [&] { return p.resistor_params(0).G; }},
        {"update_inductor_L", 4, 14, "an Inductor", "L", true,
         [&](std::int32_t i, double v) { p.update_inductor_L(i, v); }, [&] { return p.inductor_params(4).L; }},
        {"update_capacitor_C", 3, 15, "a Capacitor", "C", false,
         [&](std::int32_t i, double v) { p.update_capacitor_C(i, v); }, [&] { return p.capacitor_params(3).C; }},
        {"update_voltage_source_V", 1, 8, "a VoltageSource", "V", false,
         [&](std::int32_t i, double v) { p.update_voltage_source_V(i, v); },
         [&] { return p.voltage_source_params(1).V; }},
    };
    for (const auto& op : ops) {
        SCOPED_TRACE(op.name);
        // Captured so that the end of the loop can prove none of the rejected calls wrote a value.
        const double before = op.read();
        // Lookup first, then kind, then value: a bad value on a bad id reports the id.
        EXPECT_EQ(message_of<std::out_of_range>([&] { op.call(999, kNaN); }),
                  fmt::format("DevicePool::{}: branch_id 999 not registered", op.name));
        EXPECT_EQ(message_of<std::out_of_range>([&] { op.call(op.wrong, kNaN); }),
                  fmt::format("DevicePool::{}: branch {} is not {}", op.name, op.wrong, op.kind_text));
        // Updates accept what the adders accept: R and L only refuse 0 (they are divided by), C and V nothing
        // finite.
        std::vector<double> bad = {kNaN, kInf, -kInf};
        // Negative zero compares equal to zero, yet 1/-0.0 is -inf, so it is listed separately.
        if (op.positive) bad.insert(bad.end(), {0.0, -0.0});
        for (double v : bad) {
            // Only the prefix and the got part are pinned, and the wording between them may differ
            // per check. The value must appear as fmt formats it, for example nan, inf or -inf.
            const std::string prefix = fmt::format("DevicePool::{}: {} must be ", op.name, op.sym);
            const std::string msg = message_of<std::invalid_argument>([&] { op.call(op.id, v); });
            EXPECT_EQ(msg.rfind(prefix, 0), 0u) << msg;
            EXPECT_NE(msg.find(fmt::format("got {}", v)), std::string::npos) << msg;
        }
        EXPECT_EQ(op.read(), before) << "a failed update changed the value";
    }
    // For R = 0 the full message is pinned exactly.
    EXPECT_EQ(message_of<std::invalid_argument>([&] { p.update_resistor_R(0, 0.0); }),
              "DevicePool::update_resistor_R: R must be non-zero and finite with a finite conductance 1/R, got 0");
    // 1/R overflows for a subnormal R: refused rather than storing an infinite conductance.
    EXPECT_THROW(p.update_resistor_R(0, 1e-320), std::invalid_argument);
    // G is still the 0.5 that every_kind registered, so neither the subnormal R nor any loop case
    // above reached the record.
    EXPECT_DOUBLE_EQ(p.resistor_params(0).G, 0.5);
    // The wrong-kind record is untouched as well.
    EXPECT_DOUBLE_EQ(p.inductor_params(4).L, 1e-3);
}

// Registering an id again overwrites its record but allots no new ordinal or list entry, even when
// the kind changes from one source kind to another. The later call's parameters win.
TEST(DevicePool, ReRegistrationReplacesRecordOnly) {
    DevicePool p;
    p.add_inductor(3, 1e-3);
    p.add_inductor(3, 2e-3);
    EXPECT_EQ(p.num_inductors, 1u);
    EXPECT_DOUBLE_EQ(p.inductor_params(3).L, 2e-3);
    p.add_voltage_source(5, 1.0);
    p.add_sine_voltage_source(5, {1, 2, 50, 0});
    EXPECT_EQ(p.num_sources, 1u);
    EXPECT_EQ(p.kind_of(5), StoredKind::SineVoltageSource);
    p.add_diode(7, 1, 1e-9, 0.7);
    p.add_diode(7, 2, 1e-9, 0.7);
    EXPECT_EQ(p.diode_branches, (std::vector<std::int32_t>{7}));
    EXPECT_DOUBLE_EQ(p.diode_params(7).g_on, 2.0);
}

// A copied pool shares no parameter storage with the original. Updating the copy's resistor leaves
// the original's G at 0.5, and both lay out the same state.
TEST(DevicePool, CopyIsIndependent) {
    Circuit c = every_kind();
    DevicePool copy = c.pool;
    copy.update_resistor_R(0, 10.0);
    EXPECT_DOUBLE_EQ(c.pool.resistor_params(0).G, 0.5);
    EXPECT_DOUBLE_EQ(copy.resistor_params(0).G, 0.1);
    EXPECT_EQ(copy.state_size(c.g), c.pool.state_size(c.g));
}

// pulse_value takes its parameters in this order: initial level, pulsed level, start, width,
// period, rise, fall. The ramp begins at start, the plateau lasts width after the rise, and the
// fall follows. A period of 0 gives a single pulse.
TEST(SourceLaws, Pulse) {
    struct Case { double t, v; };
    {
        // Single pulse with ramps: v_initial 1, v_pulsed 5, start 1 ms, width 2 ms, rise 0.1 ms, fall 0.2 ms.
        const pwl::PulseVoltageSourceParams p{1.0, 5.0, 1e-3, 2e-3, 0.0, 1e-4, 2e-4};
        // Traced: at 1.05 ms the 0.1 ms rise is half done, giving 1 + 4·0.5 = 3. The plateau runs
        // to 1 + 0.1 + 2 = 3.1 ms, so 3.09 ms is still 5. Halfway down the 0.2 ms fall, at 3.2 ms,
        // the level is 3 again.
        const Case cases[] = {
            {0.0, 1.0},       {0.999e-3, 1.0},  {1e-3, 1.0},         // start of rise
            {1.05e-3, 3.0},   {1.1e-3, 5.0},    {2e-3, 5.0},  {3.09e-3, 5.0},
            {3.2e-3, 3.0},                                            // middle of the fall
            {3.3e-3, 1.0},    {10e-3, 1.0},     {1.0, 1.0},          // single pulse: stays low
        };
        for (const auto& c : cases) EXPECT_NEAR(pwl::pulse_value(p, c.t), c.v, 1e-9) << c.t;
    }
    {
        // Periodic square: period 1 ms, width 0.4 ms, no ramps.
        const pwl::PulseVoltageSourceParams p{0.0, 3.0, 0.0, 4e-4, 1e-3, 0.0, 0.0};
        // Times fold by the 1 ms period: 1.2 ms acts as 0.2 ms (high), 7.05 ms as 0.05 ms (high)
        // and 7.6 ms as 0.6 ms (low). At exactly 0.4 ms the output is already low, so the plateau
        // excludes its end. Exact equality is used because there are no ramps.
        const Case cases[] = {{0.0, 3.0},    {3.9e-4, 3.0}, {4e-4, 0.0},   {9.9e-4, 0.0},
                              {1.2e-3, 3.0}, {1.5e-3, 0.0}, {7.05e-3, 3.0}, {7.6e-3, 0.0}};
        for (const auto& c : cases) EXPECT_EQ(pwl::pulse_value(p, c.t), c.v) << c.t;
    }
    {
        // A negative rise time shortens the plateau (it still enters the plateau and fall tests).
        const pwl::PulseVoltageSourceParams p{0.0, 3.0, 0.0, 4e-4, 0.0, -1e-4, 0.0};
        EXPECT_EQ(pwl::pulse_value(p, 2.9e-4), 3.0);
        EXPECT_EQ(pwl::pulse_value(p, 3.5e-4), 0.0);
    }
    {
        // Levels whose span overflows a double: each ramp starts exactly at its level, never at inf·0 = NaN.
        const pwl::PulseVoltageSourceParams p{-1e308, 1e308, 1e-3, 2e-3, 0.0, 1e-4, 2e-4};
        // Exact equality here: any value computed from the 2e308 span would come out as inf or
        // NaN, so each ramp end must return its level itself.
        const Case cases[] = {{0.0, -1e308}, {1e-3, -1e308}, {1.1e-3, 1e308}, {2e-3, 1e308}, {1.0, -1e308}};
        for (const auto& c : cases) EXPECT_EQ(pwl::pulse_value(p, c.t), c.v) << c.t;
        // The fall starts at rise + width past the start; exact in binary for these times.
        const pwl::PulseVoltageSourceParams q{-1e308, 1e308, 0.0, 0.25, 0.0, 0.5, 0.5};
        EXPECT_EQ(pwl::pulse_value(q, 0.0), -1e308);
        EXPECT_EQ(pwl::pulse_value(q, 0.75), 1e308);
    }
}

TEST(SourceLaws, Pwm) {
    struct Case { double t, v; };
    // 1 kHz, 25 % duty, shifted by 0.1 ms.
    const pwl::PWMVoltageSourceParams p{10.0, -2.0, 1e3, 0.25, 1e-4};
    const Case cases[] = {{1e-4, 10.0},  {3e-4, 10.0}, {4e-4, -2.0}, {1e-3, -2.0},
                          {1.2e-3, 10.0}, {0.0, -2.0},  {-0.8e-3, 10.0}};
    for (const auto& c : cases) EXPECT_EQ(pwl::pwm_value(p, c.t), c.v) << c.t;

    // Before the phase shift the remainder is negative and wraps into [0, 1).
    const pwl::PWMVoltageSourceParams late{1.0, 0.0, 1e3, 0.25, 9e-4};
    EXPECT_EQ(pwl::pwm_value(late, 0.0), 1.0);   // phi = 0.1
    EXPECT_EQ(pwl::pwm_value(late, 5e-4), 0.0);  // phi = 0.6

    // Zero or negative frequency, or zero duty, holds the low level at every tested time, and duty
    // 1 holds the high level, whatever the shift.
    const pwl::PWMVoltageSourceParams off{10.0, -2.0, 0.0, 0.5, 0.0};
    const pwl::PWMVoltageSourceParams neg{10.0, -2.0, -1e3, 0.5, 0.0};
    const pwl::PWMVoltageSourceParams zero_duty{10.0, -2.0, 1e3, 0.0, 2e-4};
    const pwl::PWMVoltageSourceParams full_duty{10.0, -2.0, 1e3, 1.0, 2e-4};
    for (double t : {0.0, 2e-4, 3.3e-4, 0.5}) {
        EXPECT_EQ(pwl::pwm_value(off, t), -2.0);
        EXPECT_EQ(pwl::pwm_value(neg, t), -2.0);
        EXPECT_EQ(pwl::pwm_value(zero_duty, t), -2.0);
        EXPECT_EQ(pwl::pwm_value(full_duty, t), 10.0);
    }
}

TEST(SourceLaws, Sine) {
    const double pi = 3.141592653589793;
    const pwl::SineVoltageSourceParams p{1.0, 2.0, 50.0, pi / 6};
    EXPECT_NEAR(pwl::sine_value(p, 0.0), 2.0, 1e-12);                           // 1 + 2 sin(pi/6)
    EXPECT_NEAR(pwl::sine_value(p, 5e-3), 1.0 + 2.0 * std::sqrt(3.0) / 2, 1e-12);  // quarter period on
    EXPECT_NEAR(pwl::sine_value(p, 1.0 / 300), 3.0, 1e-12);                     // crest at 50*2pi*t = pi/3
    EXPECT_NEAR(pwl::sine_value(p, 0.02 + 1.0 / 300), 3.0, 1e-12);              // one period later
    // A zero or negative frequency returns the offset alone: with phase π/2 the sine would add 2
    // at f = 0, yet 1.5 is expected.
    for (double f : {0.0, -50.0}) {
        const pwl::SineVoltageSourceParams dc{1.5, 2.0, f, pi / 2};
        EXPECT_EQ(pwl::sine_value(dc, 0.123), 1.5);
    }
}

TEST(InductorCoupling, MutualClampsK) {
    struct Case { double k, m; };
    const Case cases[] = {{1.5, 4e-3}, {1.0, 4e-3}, {0.5, 2e-3}, {0.0, 0.0}, {-0.2, 0.0}};
    for (const auto& c : cases) {
        const pwl::InductorCoupling cp{0, 1, 2e-3, 8e-3, c.k};
        EXPECT_NEAR(cp.mutual(), c.m, 1e-15) << c.k;
    }
    // Couplings are appended in call order and are accepted here with no inductor registered on
    // their branches.
    DevicePool p;
    p.add_inductor_coupling({0, 1, 2e-3, 8e-3, 0.9});
    p.add_inductor_coupling({1, 2, 8e-3, 1e-3, 0.5});
    ASSERT_EQ(p.inductor_couplings.size(), 2u);
    EXPECT_EQ(p.inductor_couplings[0].branch_b, 1);
    EXPECT_EQ(p.inductor_couplings[1].branch_a, 1);
}

TEST(InductorCoupling, FollowsInductanceUpdates) {
    // Branch 1 is wound in both couplings; every reader of the coupling (stamps, companion histories) must see
    // the updated winding, or M = k·sqrt(La·Lb) stays at the old value.
    DevicePool p;
    for (std::int32_t id = 0; id < 3; ++id) p.add_inductor(id, id == 1 ? 8e-3 : 2e-3);
    p.add_inductor_coupling({0, 1, 2e-3, 8e-3, 1.0});
    p.add_inductor_coupling({1, 2, 8e-3, 2e-3, 0.5});
    // Branch 1 is side b of the first coupling and side a of the second, so both copies of its
    // inductance must follow the update, while branch 0's copy stays.
    p.update_inductor_L(1, 0.5e-3);
    EXPECT_EQ(p.inductor_couplings[0].L_b, 0.5e-3);
    EXPECT_EQ(p.inductor_couplings[1].L_a, 0.5e-3);
    EXPECT_EQ(p.inductor_couplings[0].L_a, 2e-3);
    EXPECT_NEAR(p.inductor_couplings[0].mutual(), 1e-3, 1e-18);      // sqrt(2e-3 · 0.5e-3)
    EXPECT_NEAR(p.inductor_couplings[1].mutual(), 0.5e-3, 1e-18);    // 0.5 · sqrt(0.5e-3 · 2e-3)
    // A refused update leaves the couplings as they were.
    EXPECT_THROW(p.update_inductor_L(1, -1.0), std::invalid_argument);
    // The rejected -1 update left the earlier 0.5e-3 in place.
    EXPECT_EQ(p.inductor_couplings[0].L_b, 0.5e-3);
}

// conducts_at_dc is decided from the Branch object by the kind registered on it. Capacitors,
// current sources, the nonlinear capacitor, the level-1 MOSFET and the Shockley diode do not
// conduct, while a branch with no device registered counts as conducting.
TEST(DcConduction, PerBranch) {
    Circuit c(2);
    struct Case { const char* what; BranchKind bk; std::function<void(DevicePool&, std::int32_t)> reg; bool conducts; };
    const std::vector<Case> cases = {
        {"resistor", BranchKind::PassiveLinear, [](DevicePool& p, std::int32_t i) { p.add_resistor(i, 1); }, true},
        {"inductor", BranchKind::PassiveLinear, [](DevicePool& p, std::int32_t i) { p.add_inductor(i, 1e-3); }, true},
        {"capacitor", BranchKind::PassiveLinear, [](DevicePool& p, std::int32_t i) { p.add_capacitor(i, 1e-6); },
         false},
        {"voltage source", BranchKind::Source, [](DevicePool& p, std::int32_t i) { p.add_voltage_source(i, 1); },
         true},
        {"vcvs", BranchKind::Source, [](DevicePool& p, std::int32_t i) { p.add_vcvs(i, 0, 1, 2); }, true},
        {"current source", BranchKind::Source, [](DevicePool& p, std::int32_t i) { p.add_current_source(i, 1); },
         false},
        {"switch", BranchKind::Switch, [](DevicePool& p, std::int32_t i) { p.add_switch(i, 1, 1e-9); }, true},
        {"diode", BranchKind::Switch, [](DevicePool& p, std::int32_t i) { p.add_diode(i, 1, 1e-9, 0.7); }, true},
        {"saturable inductor", BranchKind::Nonlinear,
         [](DevicePool& p, std::int32_t i) { p.add_saturable_inductor(i, {}); }, true},
        {"nonlinear capacitor", BranchKind::Nonlinear,
         [](DevicePool& p, std::int32_t i) { p.add_nonlinear_capacitor(i, {}); }, false},
        {"mosfet level 1", BranchKind::Nonlinear,
         [](DevicePool& p, std::int32_t i) { p.add_mosfet_level1(i, 1, {}); }, false},
        {"shockley diode", BranchKind::Nonlinear,
         [](DevicePool& p, std::int32_t i) { p.add_shockley_diode(i, {}); }, false},
        {"unregistered", BranchKind::Nonlinear, [](DevicePool&, std::int32_t) {}, true},
    };
    for (const auto& cs : cases) {
        // Each case adds a fresh branch from n0 to ground in the same graph, so earlier cases do
        // not affect the branch under test.
        const auto id = c.br(0, -1, cs.bk);
        cs.reg(c.pool, id);
        EXPECT_EQ(c.pool.conducts_at_dc(c.g.branch(static_cast<std::size_t>(id))), cs.conducts) << cs.what;
    }
}

TEST(DcConduction, NoDcPathSubnets) {
    // n0 -R- gnd; n1 -C- n0; n2 -Is- gnd; n3 -MOSFET- gnd; n4 -Lsat- gnd; n5 -C- gnd, n5 -R- n6; n7 -S- gnd.
    Circuit c(8);
    auto& p = c.pool;
    p.add_resistor(c.br(0, -1, BranchKind::PassiveLinear), 1.0);
    p.add_capacitor(c.br(1, 0, BranchKind::PassiveLinear), 1e-6);
    p.add_current_source(c.br(2, -1, BranchKind::Source), 1.0);
    p.add_mosfet_level1(c.br(3, -1, BranchKind::Nonlinear), 0, {0.1, 2, 0, 10});
    p.add_saturable_inductor(c.br(4, -1, BranchKind::Nonlinear), {1e-3, 1, 1e-5, nullptr, nullptr});
    p.add_capacitor(c.br(5, -1, BranchKind::PassiveLinear), 1e-6);
    p.add_resistor(c.br(6, 5, BranchKind::PassiveLinear), 1.0);
    p.add_switch(c.br(7, -1, BranchKind::Switch), 1.0, 1e-9);

    // Every node reaches ground through some branch, so the plain topology check finds nothing.
    // The DC check ignores the capacitor, current source and MOSFET paths, leaving n1, n2, n3 and
    // the n5–n6 pair without a DC path, each group in ascending node order.
    EXPECT_TRUE(topology::find_isolated_subnets(c.g).empty());
    EXPECT_EQ(pwl::find_no_dc_path_subnets(c.g, p), (Groups{{1}, {2}, {3}, {5, 6}}));
    // The flag only changes how some nonlinear devices count. true lets the MOSFET conduct and
    // removes {3}, while false stops the saturable inductor conducting and adds {4}.
    EXPECT_EQ(pwl::find_no_dc_path_subnets_nl(c.g, true, p), (Groups{{1}, {2}, {5, 6}}));
    EXPECT_EQ(pwl::find_no_dc_path_subnets_nl(c.g, false, p), (Groups{{1}, {2}, {3}, {4}, {5, 6}}));
}
