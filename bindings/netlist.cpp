// YAML netlists from Python: LoadedCircuit (a populated CircuitBuilder and its SimulationOptions) and the two
// loader functions. Loading keeps the interpreter lock; it is short and touches no shared state.
#include <pybind11/pybind11.h>

#include <string>

#include "bindings/kernel_bindings.hpp"
#include "circuit/builder.hpp"
#include "netlist/yaml_loader.hpp"
#include "solvers/records.hpp"

namespace py = pybind11;

namespace tarvex_kernel_bindings {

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
            py::return_value_policy::reference_internal)
        .def_property(
            "options",
            py::cpp_function([](LoadedCircuit& lc) -> SimulationOptions& { return lc.options; },
                             py::return_value_policy::reference_internal),
            [](LoadedCircuit& lc, const SimulationOptions& o) { lc.options = o; });

    m.def(
        "load_yaml_string", [](const std::string& yaml_text) { return yaml::load_string(yaml_text); },
        py::arg("yaml_text"),
        "Parse a YAML circuit description from an in-memory string. Returns LoadedCircuit(builder, options).");
    m.def(
        "load_yaml_file", [](const std::string& path) { return yaml::load_file(path); }, py::arg("path"),
        "Parse a YAML circuit description from disk. Returns LoadedCircuit(builder, options).");
}

}  // namespace tarvex_kernel_bindings
