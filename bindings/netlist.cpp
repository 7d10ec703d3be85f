// YAML netlists from Python: LoadedCircuit (a populated CircuitBuilder and its SimulationOptions) and the two
// loader functions. Loading keeps the interpreter lock; it is short and touches no shared state.
#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>
#include <vector>

#include "bindings/kernel_bindings.hpp"
#include "circuit/builder.hpp"
#include "netlist/yaml_loader.hpp"
#include "solvers/records.hpp"

namespace py = pybind11;

namespace tarvex_kernel_bindings {

namespace {

// The loader's notes on what in the document has no effect (a key it does not read, a value of the wrong shape),
// each as a UserWarning from the caller's line. A warnings filter that turns them into errors makes the load fail.
template <class Load>
yaml::LoadedCircuit load_with_warnings(Load load) {
    std::vector<std::string> notes;
    yaml::LoadedCircuit lc = load(&notes);
    for (const std::string& note : notes)
        if (PyErr_WarnEx(PyExc_UserWarning, note.c_str(), 1) != 0) throw py::error_already_set();
    return lc;
}

}  // namespace

void register_netlist(py::module_& m) {
    using builder::CircuitBuilder;
    using solver::SimulationOptions;
    using yaml::LoadedCircuit;

    // No constructor: instances come only from the loaders. Both members are handed out by reference, and the
    // returned objects keep the LoadedCircuit alive.
    py::class_<LoadedCircuit>(m, "LoadedCircuit",
                              "Result of `load_yaml_*`: a populated `CircuitBuilder` + `SimulationOptions`.")
        .def_property_readonly(
            "builder", [](LoadedCircuit& lc) -> CircuitBuilder& { return lc.builder; },
            py::return_value_policy::reference_internal, "The CircuitBuilder holding the document's circuit.")
        .def_property(
            "options",
            py::cpp_function([](LoadedCircuit& lc) -> SimulationOptions& { return lc.options; },
                             py::return_value_policy::reference_internal),
            [](LoadedCircuit& lc, const SimulationOptions& o) { lc.options = o; },
            "The SimulationOptions of the document's `simulation` section (defaults where it gives none).");

    m.def(
        "load_yaml_string",
        [](const std::string& yaml_text) {
            return load_with_warnings([&](std::vector<std::string>* notes) { return yaml::load_string(yaml_text, notes); });
        },
        py::arg("yaml_text"),
        "Parse a YAML circuit description from an in-memory string. Returns LoadedCircuit(builder, options). The "
        "document is described under load_yaml_file.");
    m.def(
        "load_yaml_file",
        [](const std::string& path) {
            return load_with_warnings([&](std::vector<std::string>* notes) { return yaml::load_file(path, notes); });
        },
        py::arg("path"),
        "Parse a YAML circuit description from disk. Returns LoadedCircuit(builder, options): .builder is a "
        "CircuitBuilder, .options the SimulationOptions. The file is UTF-8 (or UTF-16/32 with a byte-order mark) "
        "and must be a regular file.\n\n"
        "The document is a mapping with a `circuit` section and an optional `simulation` section:\n\n"
        "    circuit:\n"
        "      nodes: [in, sw, out]            # optional; ground is \"0\"\n"
        "      devices:\n"
        "        - {type: voltage_source, name: Vin, from: in, to: \"0\", V: 48}\n"
        "        - {type: switch, name: S1, from: in, to: sw, g_on: 1000, g_off: 1e-9}\n"
        "        - {type: diode, name: D1, anode: \"0\", cathode: sw, g_on: 10, g_off: 1e-9, V_th: 0}\n"
        "        - {type: inductor, name: L1, from: sw, to: out, L: 100e-6}\n"
        "        - {type: capacitor, name: C1, from: out, to: \"0\", C: 100e-6}\n"
        "        - {type: resistor, name: Rload, from: out, to: \"0\", R: 5}\n"
        "    simulation: {t_start: 2.5e-8, t_end: 0.02, dt: 100e-9}\n\n"
        "`simulation` may give t_start, t_end, dt, store_every, enable_newton_line_search, enable_newton_lm, "
        "enable_substep_state_correction, max_event_iterations, max_newton_iterations, tol_newton_dx, "
        "tol_newton_res, integrator (any name), rtol, atol and dt_init; a key that is absent or not a scalar "
        "leaves the SimulationOptions default, and a `simulation` that is not a mapping is ignored. Keys the "
        "loader does not read (anywhere in the document) have no effect; a UserWarning names each, with its "
        "line, and each key, in `simulation` or in a device, whose value is a list, a mapping or empty, so that "
        "its default stands.\n\n"
        "Every device is a mapping with `type`, `name`, its terminals (`from`/`to` for two-terminal devices, "
        "`anode`/`cathode` for diodes) and its values in SI units. The types: voltage_source, current_source, "
        "pwm_voltage_source, sine_voltage_source, pulse_voltage_source, resistor, capacitor, inductor, "
        "saturable_inductor, hysteretic_inductor, diode, nonlinear_diode, switch, mosfet, "
        "mosfet_with_body_diode, mosfet_level1, igbt, igbt_level1, vcvs, op_amp_ideal, gapped_core_inductor, "
        "transformer, multi_winding_transformer, ideal_transformer, saturable_transformer and induction_motor; "
        "docs/netlist.md in the source tree lists the keys of each, and examples/buck_converter.yaml is a complete "
        "document. Switch schedules and initial conditions are not part of the netlist: pass them to the run.");
}

}  // namespace tarvex_kernel_bindings
