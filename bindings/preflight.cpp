// Topology preflight records: the issue enum, findings, the report and the options.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <utility>

#include "bindings/fields.hpp"
#include "bindings/kernel_bindings.hpp"
#include "circuit/preflight.hpp"

namespace py = pybind11;

namespace tarvex_kernel_bindings {

namespace {

// Exposes the two PreflightIssue values to Python. The docstrings separate the two cases: a subnet
// with no device path to ground at all, and one that reaches ground only through devices that are
// open at DC.
void bind_issue(py::module_& m) {
    py::enum_<pwl::PreflightIssue>(m, "PreflightIssue")
        .value("IsolatedSubnet", pwl::PreflightIssue::IsolatedSubnet, "No connection to ground through any device.")
        .value("NoDcPathToGround", pwl::PreflightIssue::NoDcPathToGround,
               "Connected, but only through capacitors / current sources, which are open at DC.");
}

void bind_finding(py::module_& m) {
    using Finding = pwl::PreflightFinding;
    // Every field is a read-only property. Each lambda returns its field by value, so `component`
    // reaches Python as a new list of node ids on every read. Writing to it changes nothing in the
    // finding.
    py::class_<Finding>(m, "PreflightFinding", "One topology issue the preflight pass found, and what it did about it.")
        .def_property_readonly("issue", [](const Finding& f) { return f.issue; }, "The PreflightIssue found.")
        .def_property_readonly("anchor_node", [](const Finding& f) { return f.anchor_node; },
                               "Node id that received the reference tie.")
        .def_property_readonly("component", [](const Finding& f) { return f.component; },
                               "Every node id in the affected subnet.")
        .def_property_readonly("inserted_resistance", [](const Finding& f) { return f.inserted_resistance; },
                               "Ohms of the inserted tie; 0 when the pass only reported the issue.")
        .def_property_readonly("detail", [](const Finding& f) { return f.detail; },
                               "Human-facing explanation, naming the node.")
        .def("was_fixed", &Finding::was_fixed, "True when the pass inserted a reference tie for it.")
        .def("__repr__", [](const Finding& f) {
            // The "fixed" flag here comes straight from `inserted_resistance > 0.0` rather than
            // from `was_fixed`. For example, anchor node 7 with a 1e9 Ω tie prints
            // "PreflightFinding(node=7, fixed=True)". A finding that was only reported has a
            // resistance of 0 and prints False.
            return "PreflightFinding(node=" + std::to_string(f.anchor_node) +
                   ", fixed=" + (f.inserted_resistance > 0.0 ? "True" : "False") + ")";
        });
}

void bind_report(py::module_& m) {
    using Report = pwl::PreflightReport;
    // Findings are reached only through the `findings` property. `__len__` and `__repr__` read the
    // vector directly, so they need no Python objects for the findings.
    py::class_<Report>(m, "PreflightReport",
                       "What the topology preflight found, and which reference ties it inserted. Empty when the "
                       "circuit was already well-posed.")
        // Items refer into the report and keep it alive, so a finding outlives a dropped report.
        .def_property_readonly("findings",
                               [](py::object self) {
                                   // `self` is taken as a py::object rather than as Report&, so
                                   // the same handle can serve as the keep-alive parent for each
                                   // element cast below.
                                   auto& report = self.cast<Report&>();
                                   py::list out;
                                   // Each element is wrapped by reference into the report's own
                                   // vector, with the report as parent. The Python finding reads
                                   // the report's storage and keeps the report alive.
                                   for (auto& f : report.findings)
                                       out.append(py::cast(&f, py::return_value_policy::reference_internal, self));
                                   // A new list is built on every access, so two reads of
                                   // `findings` give two distinct lists that refer to the same
                                   // elements.
                                   return out;
                               },
                               "The PreflightFinding records, one per issue.")
        .def("empty", &Report::empty, "True when nothing was found.")
        .def("num_fixed", &Report::num_fixed, "Number of findings the pass fixed with a reference tie.")
        .def("summary", &Report::summary,
             "One paragraph naming every issue and fix; empty string when there is nothing to report.")
        .def("__len__", [](const Report& r) { return r.findings.size(); })
        .def("__repr__", [](const Report& r) {
            // The fixed count uses the same `inserted_resistance > 0.0` test as PreflightFinding's
            // repr. For example, 3 findings with ties on 2 of them give
            // "PreflightReport(findings=3, fixed=2)".
            std::size_t fixed = 0;
            for (const auto& f : r.findings) fixed += (f.inserted_resistance > 0.0);
            return "PreflightReport(findings=" + std::to_string(r.findings.size()) +
                   ", fixed=" + std::to_string(fixed) + ")";
        });
}

void bind_options(py::module_& m) {
    using Options = pwl::PreflightOptions;
    py::class_<Options>(m, "PreflightOptions", "Knobs for the preflight pass.")
        .def(py::init<>())
        .def(py::init([](bool auto_regularize, double tie_resistance, std::string name_prefix) {
                 Options o;
                 o.auto_regularize = auto_regularize;
                 o.tie_resistance = tie_resistance;
                 o.name_prefix = std::move(name_prefix);
                 return o;
             }),
             py::arg("auto_regularize") = true, py::arg("tie_resistance") = 1e9,
             py::arg("name_prefix") = "R_auto_iso_")
        .def_property("auto_regularize", field_getter(&Options::auto_regularize),
                      field_setter("auto_regularize", &Options::auto_regularize),
                      "Insert the ties (default) rather than only reporting them.")
        .def_property("tie_resistance", field_getter(&Options::tie_resistance),
                      field_setter("tie_resistance", &Options::tie_resistance),
                      "Ohms of an inserted reference tie. The default 1e9 draws nanoamps, so it supplies the MNA "
                      "reference without loading the node \xE2\x80\x94 a SMALL value here would be a galvanic bond "
                      "that silently rewires the circuit.")
        .def_property("name_prefix", field_getter(&Options::name_prefix),
                      field_setter("name_prefix", &Options::name_prefix),
                      "Name prefix of the inserted tie resistors (default 'R_auto_iso_').");
}

}  // namespace

void register_preflight(py::module_& m) {
    // The enum is registered before PreflightFinding, whose `issue` property returns it, so that
    // pybind11 can give the Python type name in the signatures it generates.
    bind_issue(m);
    bind_finding(m);
    bind_report(m);
    bind_options(m);
}

}  // namespace tarvex_kernel_bindings
