// Read-only views of a builder's Graph and DevicePool, and the two kind enums.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "bindings/kernel_bindings.hpp"
#include "circuit/device_params.hpp"
#include "circuit/pool.hpp"
#include "circuit/topology.hpp"

namespace py = pybind11;

namespace tarvex_kernel_bindings {

namespace {

void bind_branch_kind(py::module_& m) {
    using topology::BranchKind;
    py::enum_<BranchKind>(m, "BranchKind",
                          "Topological category of a branch. `Switch`-kind branches (switches and two-state diodes) "
                          "take the switch-mask bits; the rest are always present.")
        .value("PassiveLinear", BranchKind::PassiveLinear)
        .value("Source", BranchKind::Source)
        .value("Switch", BranchKind::Switch)
        .value("Nonlinear", BranchKind::Nonlinear);
}

// Binds Graph with read-only properties and lookups only; nothing here lets Python change the
// graph. Name lookups never raise for a bad id and return an empty string instead.
void bind_graph(py::module_& m) {
    using topology::Graph;
    py::class_<Graph>(m, "Graph", "Tarvex topology graph. Build via CircuitBuilder; access via builder.graph.")
        .def_property_readonly("num_nodes", &Graph::num_nodes, "Number of nodes, ground not counted.")
        .def_property_readonly("num_branches", &Graph::num_branches, "Number of branches (devices and their parts).")
        .def(
            "branch_name",
            [](const Graph& g, std::int32_t branch_id) -> std::string {
                // The sign test comes before the cast so a negative id is rejected directly
                // instead of being turned into a huge unsigned value. Bounds are checked against
                // branch_names, not branches: an id of -1, or one equal to branch_names.size(),
                // gives ''.
                if (branch_id < 0 || static_cast<std::size_t>(branch_id) >= g.branch_names.size()) return {};
                return g.branch_names[static_cast<std::size_t>(branch_id)];
            },
            "The branch's user-facing name, or '' when it was created without one. Ids outside the graph also "
            "give ''.",
            py::arg("branch_id"))
        .def(
            "node_name",
            [](const Graph& g, std::int32_t node_id) -> std::string {
                // Ground (-1) fails the first test and so gives '', consistent with ground having
                // no entry in nodes.
                if (node_id < 0 || static_cast<std::size_t>(node_id) >= g.nodes.size()) return {};
                return g.nodes[static_cast<std::size_t>(node_id)].name;
            },
            "The node's name, or '' when out of range/unnamed.", py::arg("node_id"))
        .def_property_readonly("num_switches", &Graph::num_switches,
                               "Count of branches with kind = Switch \xE2\x80\x94 this is the bit-width the PWL "
                               "cache enumerates over. Use it as the argument of `SwitchStateMask(num_switches)`.")
        .def_static("ground", &Graph::ground, "The ground node's id (-1); node \"0\" in the builder.")
        .def_property_readonly(
            "branches",
            [](const Graph& g) {
                // A new list of new dicts is built on every read, costing time linear in the
                // branch count. Editing a returned dict does not change the graph, and two reads
                // never return the same objects.
                py::list out;
                for (const auto& b : g.branches) {
                    py::dict d;
                    d["id"] = b.id;
                    d["from_"] = b.node_a;
                    d["to"] = b.node_b;
                    // py::cast wraps the native kind as the registered BranchKind enum value
                    // rather than a plain int, so callers can compare it against BranchKind
                    // members.
                    d["kind"] = py::cast(b.kind);
                    out.append(std::move(d));
                }
                return out;
            },
            "List of all branches in insertion order. Each entry is a dict with the keys {id, from_, to, kind}; "
            "`kind` is a BranchKind value and ground shows as -1.")
        .def_property_readonly(
            "nodes",
            [](const Graph& g) {
                // Like branches, this copies the node id and name into new dicts on each access;
                // only the entries stored in g.nodes appear.
                py::list out;
                for (const auto& n : g.nodes) {
                    py::dict d;
                    d["id"] = n.id;
                    d["name"] = n.name;
                    out.append(std::move(d));
                }
                return out;
            },
            "List of all nodes in insertion order. Each entry is a dict with the keys {id, name}; ground has no "
            "entry.");
}

// Binds DevicePool. Most methods are forwarded directly to the native members, and several take
// the Graph as an argument because the state-vector indices depend on both objects. Only the PMSM
// listing is built here by hand.
void bind_device_pool(py::module_& m) {
    using pwl::DevicePool;
    py::class_<DevicePool>(m, "DevicePool",
                           "Tarvex device parameter pool. Build via CircuitBuilder; access via builder.pool.")
        .def("has_nonlinear_devices", &DevicePool::has_nonlinear_devices,
             "Return True if any registered branch is a smooth diode, a smooth MOSFET, a level-1 IGBT or a "
             "saturable inductor (i.e. requires Newton iteration). `run_transient` needs "
             "`enable_nonlinear_refresh=True` for the smooth diodes, MOSFETs and IGBTs among them.")
        .def("branch_var_id_for_inductor", &DevicePool::branch_var_id_for_inductor,
             "Resolve the state-vector index for an inductor (or saturable inductor) branch's i_L unknown. Throws "
             "when `branch_id` is not registered as an inductor.",
             py::arg("branch_id"), py::arg("graph"))
        .def("branch_var_id_for_source", &DevicePool::branch_var_id_for_source,
             "Resolve the state-vector index for a voltage-source branch's i_source unknown (also works for "
             "PWM/Sine/Pulse/VCVS sources, since they share the same branch-var numbering).",
             py::arg("branch_id"), py::arg("graph"))
        .def("state_size", &DevicePool::state_size,
             "Total state-vector size for this pool + graph (= num_active_nodes + num_sources + num_inductors).",
             py::arg("graph"))
        .def(
            "pmsm_mna_machines",
            [](const DevicePool& pool) {
                py::list out;
                for (const auto& mc : pool.pmsm_mna_machines) {
                    const auto& p = mc.params;
                    // A machine without its own zero-sequence inductance uses the d/q mean.
                    const double L_0 = (p.L_0 > 0.0) ? p.L_0 : 0.5 * (p.L_d + p.L_q);
                    py::dict params;
                    params["R_s"] = p.R_s;
                    params["L_d"] = p.L_d;
                    params["L_q"] = p.L_q;
                    params["L_0"] = L_0;
                    params["psi_pm"] = p.psi_pm;
                    // pole_pairs is converted to double so that every value in the params dict is
                    // a Python float.
                    params["pole_pairs"] = static_cast<double>(p.pole_pairs);
                    params["T_load"] = p.T_load;
                    py::dict d;
                    // The tuple is always in the order branch_a, branch_b, branch_c, whatever
                    // order the branches were created in.
                    d["branch_ids"] = py::make_tuple(mc.branch_a, mc.branch_b, mc.branch_c);
                    d["omega_node"] = mc.omega_node;
                    d["theta_node"] = mc.theta_node;
                    // The params dict is moved into the outer dict because it is not used again
                    // inside the loop.
                    d["params"] = std::move(params);
                    out.append(std::move(d));
                }
                return out;
            },
            "MNA-native PMSMs registered on this pool, one dict per machine: branch_ids (a, b, c), omega_node, "
            "theta_node (state-vector indices) and params. Read a machine's speed and angle from "
            "`SimulationResult.states` at those indices.")
        .def("igbt_has_tail", &DevicePool::igbt_has_tail,
             "True when this branch is an IGBT with a turn-off tail (tau_tail and k_tail both set). The engine "
             "router uses it to decide whether TR-BDF2 must refuse the circuit.",
             py::arg("branch_id"))
        .def("kind_of", &DevicePool::kind_of,
             "Return the StoredKind enum for `branch_id`. The parametric refactor pipeline uses it to pick the "
             "right `update_*` mutator after a name lookup.",
             py::arg("branch_id"));
}

// Exposes pwl::StoredKind so Python can compare the value that DevicePool.kind_of returns against
// named members.
void bind_stored_kind(py::module_& m) {
    using pwl::StoredKind;
    py::enum_<StoredKind>(m, "StoredKind",
                          "Device kind stored in DevicePool, so that code can choose the update_* method that fits a "
                          "device.")
        .value("Resistor", StoredKind::Resistor)
        .value("VoltageSource", StoredKind::VoltageSource)
        .value("Switch", StoredKind::Switch)
        .value("Capacitor", StoredKind::Capacitor)
        .value("Inductor", StoredKind::Inductor)
        .value("Diode", StoredKind::Diode)
        .value("NonlinearDiode", StoredKind::NonlinearDiode)
        .value("CurrentSource", StoredKind::CurrentSource)
        .value("PWMVoltageSource", StoredKind::PWMVoltageSource)
        .value("SineVoltageSource", StoredKind::SineVoltageSource)
        .value("PulseVoltageSource", StoredKind::PulseVoltageSource)
        .value("MosfetLevel1", StoredKind::MosfetLevel1)
        .value("IgbtLevel1", StoredKind::IgbtLevel1)
        .value("VCVS", StoredKind::VCVS)
        .value("SaturableInductor", StoredKind::SaturableInductor)
        .value("NonlinearCapacitor", StoredKind::NonlinearCapacitor)
        .value("ShockleyDiode", StoredKind::ShockleyDiode)
        .value("LauritzenDiode", StoredKind::LauritzenDiode)
        .value("PmsmMna", StoredKind::PmsmMna)
        .value("IdealTransformer", StoredKind::IdealTransformer);
}

}  // namespace

// Registers the two enums and the two view classes for this group. init_module calls it after
// register_circuit_builder and before register_magnetics_functions.
void register_graph_and_pool(py::module_& m) {
    bind_branch_kind(m);
    bind_graph(m);
    bind_device_pool(m);
    bind_stored_kind(m);
}

}  // namespace tarvex_kernel_bindings
