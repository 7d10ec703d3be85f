// SwitchStateMask, IdealDiodeParams and DeviceInfo: the small value classes of the circuit API.
#include <pybind11/operators.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "bindings/fields.hpp"
#include "bindings/kernel_bindings.hpp"
#include "bindings/memory_errors.hpp"
#include "circuit/builder.hpp"
#include "circuit/device_params.hpp"
#include "circuit/topology.hpp"

namespace py = pybind11;

namespace tarvex_kernel_bindings {

namespace {

// Exposes SwitchStateMask with a size-gated constructor and index-checked bit access. Equality,
// hashing and text come from the native class.
void bind_switch_state_mask(py::module_& m) {
    using topology::SwitchStateMask;
    py::class_<SwitchStateMask>(
        m, "SwitchStateMask",
        "Bit-vector identifying the on/off state of every switching branch. Construct with the total number of "
        "switches the cache enumerates (use `graph.num_switches`); then call `.set(i, True)` to flip individual "
        "bits.")
        .def(py::init([](std::uint64_t n) {
                 // Schedules make a mask at every poll: a mask of up to 128 KiB is made as is, without reading the
                 // process's limits (microseconds each under an address-space limit) or naming it in advance.
                 if (n <= (std::uint64_t{1} << 20)) return SwitchStateMask(n);
                 // Bytes for the mask's 64-bit words: the bit count is rounded up to whole words,
                 // 8 bytes each. For n = 1,048,577 (one past the direct bound), n/64 is 16384, and
                 // the remainder 1 adds a word: 16385 words, or 131,080 bytes.
                 const long double bytes = 8.0L * static_cast<long double>(n / 64 + (n % 64 != 0 ? 1 : 0));
                 // making first refuses the size if it exceeds the process's room, then builds the
                 // mask. It turns std::bad_alloc or std::length_error during construction into a
                 // MemoryError that names this call and the byte count.
                 return making("SwitchStateMask", fmt::format("a mask of {} switches", n), bytes,
                               [n] { return SwitchStateMask(n); });
             }),
             py::arg("num_switches") = 0)
        // The native bit access trusts its index; Python indices are checked here.
        .def(
            "set",
            [](SwitchStateMask& mask, std::uint64_t i, bool v) {
                // The check runs before the bit is written, with this method's name, so a bad
                // index raises instead of reaching the native access.
                topology::check_switch_index(i, mask.num_switches, "SwitchStateMask::set");
                mask.set(i, v);
            },
            "Set switch `i` to state `v` (True=ON).", py::arg("i"), py::arg("v"))
        .def(
            "get",
            [](const SwitchStateMask& mask, std::uint64_t i) {
                // Same guard as set, under its own name, so an error shows which of the two
                // accesses was given the bad index.
                topology::check_switch_index(i, mask.num_switches, "SwitchStateMask::get");
                return mask.get(i);
            },
            "Return True if switch `i` is ON.", py::arg("i"))
        .def_property_readonly("size", &SwitchStateMask::size, "Number of switches in this mask.")
        .def(py::self == py::self)
        .def(py::self != py::self)
        .def("__hash__", [](const SwitchStateMask& mask) { return mask.hash(); })
        .def("to_string", &SwitchStateMask::to_string,
             "The mask as text: '0b' and the bits with switch 0 rightmost, and the width, e.g. '0b01 N=2'.")
        .def("__repr__", [](const SwitchStateMask& mask) { return "SwitchStateMask(" + mask.to_string() + ")"; });
}

// Exposes the diode parameters with a no-argument constructor and a keyword constructor whose
// defaults match the documented ones. Each field is a read-write property going through
// field_getter and field_setter.
void bind_ideal_diode_params(py::module_& m) {
    using Params = models::IdealDiodeParams;
    py::class_<Params>(m, "IdealDiodeParams",
                       "Parameters for the smooth-blend nonlinear IdealDiode model. Used by "
                       "CircuitBuilder.add_nonlinear_diode.")
        .def(py::init<>())
        .def(py::init([](double V_F0, double R_d, double G_off, double kappa) {
                 // Brace initialisation fills the struct's members in their declared order, so
                 // reordering IdealDiodeParams' fields would silently swap these arguments.
                 return Params{V_F0, R_d, G_off, kappa};
             }),
             py::arg("V_F0") = 0.7, py::arg("R_d") = 0.01, py::arg("G_off") = 1e-9, py::arg("kappa") = 20.0)
        .def_property("V_F0", field_getter(&Params::V_F0),
                      field_setter("V_F0", &Params::V_F0), "Forward voltage in volts (default 0.7).")
        .def_property("R_d", field_getter(&Params::R_d),
                      field_setter("R_d", &Params::R_d), "On-state resistance in ohms (default 0.01).")
        .def_property("G_off", field_getter(&Params::G_off),
                      field_setter("G_off", &Params::G_off), "Off-state conductance in siemens (default 1e-9).")
        .def_property("kappa", field_getter(&Params::kappa),
                      field_setter("kappa", &Params::kappa),
                      "Sharpness of the blend between off and on, per volt (default 20).");
}

// Exposes DeviceInfo read-only. Each getter returns its member by value, so Python gets a fresh
// str or list on every access, and changing that list leaves the device record as it was.
void bind_device_info(py::module_& m) {
    using Info = builder::CircuitBuilder::DeviceInfo;
    py::class_<Info>(m, "DeviceInfo",
                     "Lightweight POD describing one registered device \xE2\x80\x94 name +\n"
                     "topological kind + terminal node names. Returned by\n"
                     "`CircuitBuilder.devices()`, for listing every component.")
        .def_property_readonly("name", [](const Info& d) { return d.name; }, "The device's name.")
        .def_property_readonly("kind", [](const Info& d) { return d.kind; },
                               "Topological kind: 'passive', 'source', 'switch',\n"
                               "or 'nonlinear'. Finer device-family detail (e.g.\n"
                               "MOSFET vs IGBT) is not exposed at this level \xE2\x80\x94 query\n"
                               "the DevicePool for that.")
        .def_property_readonly("terminals", [](const Info& d) { return d.terminals; },
                               "Ordered list of node names the device is wired to,\n"
                               "in the same order the original `add_*` call passed\n"
                               "them (e.g. `['vin', 'sw']` for a MOSFET).")
        .def("__repr__", [](const Info& d) {
            // Builds the terminal list as double-quoted names separated by ", ". For terminals vin
            // and sw it gives "vin", "sw", and an empty list gives an empty string.
            std::string terms;
            for (std::size_t i = 0; i < d.terminals.size(); ++i) {
                if (i) terms += ", ";
                terms += '"';
                terms += d.terminals[i];
                terms += '"';
            }
            // With name M1 and kind switch this yields DeviceInfo(name="M1", kind="switch",
            // terminals=["vin", "sw"]).
            return fmt::format("DeviceInfo(name=\"{}\", kind=\"{}\", terminals=[{}])", d.name, d.kind, terms);
        });
}

}  // namespace

// Adds the three value classes to m. None of the three bindings refers to the types of the other
// two.
void register_mask_and_device_records(py::module_& m) {
    bind_switch_state_mask(m);
    bind_ideal_diode_params(m);
    bind_device_info(m);
}

}  // namespace tarvex_kernel_bindings
