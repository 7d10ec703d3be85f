// ThevArmParams and ThevArm: the Thevenin-aggregated MMC arm from Python.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <tuple>
#include <vector>

#include "bindings/fields.hpp"
#include "bindings/kernel_bindings.hpp"
#include "control/mmc.hpp"

namespace py = pybind11;

namespace tarvex_kernel_bindings {

// Registers ThevArmParams before ThevArm, whose constructor takes a ThevArmParams. Python users
// build the parameters first and then pass them to the arm.
void register_thev_arm(py::module_& m) {
    using mmc::ThevArm;
    using mmc::ThevArmParams;
    // The constructor accepts positional or keyword arguments. Only n_sm and c_sm are required;
    // r_on defaults to 0.001 ohm, and dt and v_c_init default to 0. Each property pairs a plain
    // getter with a setter that is also given the property's Python name.
    py::class_<ThevArmParams>(m, "ThevArmParams", "GGJ Thevenin-aggregated MMC arm parameters.")
        .def(py::init([](std::uint64_t n_sm, double c_sm, double r_on, double dt, double v_c_init) {
                 // Aggregate initialisation is positional, so this argument order must match the
                 // member order of ThevArmParams. If the struct's fields were reordered, values
                 // would silently land in the wrong members.
                 return ThevArmParams{n_sm, c_sm, r_on, dt, v_c_init};
             }),
             py::arg("n_sm"), py::arg("c_sm"), py::arg("r_on") = 0.001, py::arg("dt") = 0.0,
             py::arg("v_c_init") = 0.0)
        .def_property("n_sm", field_getter(&ThevArmParams::n_sm),
                      field_setter("n_sm", &ThevArmParams::n_sm), "Number of submodules in the arm (1 to 1e6).")
        .def_property("c_sm", field_getter(&ThevArmParams::c_sm),
                      field_setter("c_sm", &ThevArmParams::c_sm), "Submodule capacitance in farads.")
        .def_property("r_on", field_getter(&ThevArmParams::r_on),
                      field_setter("r_on", &ThevArmParams::r_on), "On-resistance of a submodule's switch in ohms.")
        .def_property("dt", field_getter(&ThevArmParams::dt),
                      field_setter("dt", &ThevArmParams::dt), "The network's step in seconds.")
        .def_property("v_c_init", field_getter(&ThevArmParams::v_c_init),
                      field_setter("v_c_init", &ThevArmParams::v_c_init),
                      "Initial voltage of every capacitor in volts.");

    // The arm is driven step by step. Each pre_step takes the arm current of the step just solved
    // and the count of submodules to insert. It returns the branch the network should stamp next.
    // finalize_step folds in the final solved step without selecting again.
    py::class_<ThevArm>(m, "ThevArm",
                        "One half-bridge MMC arm in GGJ Thevenin aggregation: the network sees a single (R_eq, V_eq) "
                        "branch that costs the mode cache ZERO bits; capacitor voltages are back-solved after each "
                        "network solve with the same trapezoidal rule the rest of the circuit uses.")
        .def(py::init<const ThevArmParams&>(), py::arg("params"))
        .def(
            "pre_step",
            [](ThevArm& self, double i_arm_prev, std::uint64_t n_on) {
                // The native result is a ThevStep struct. It is flattened here so Python unpacks
                // exactly three values in the order r_eq, v_eq, r_changed, which this make_tuple
                // fixes.
                const mmc::ThevStep s = self.pre_step(i_arm_prev, n_on);
                return std::make_tuple(s.r_eq, s.v_eq, s.r_changed);
            },
            "Finalise the previous step's capacitor voltages and return (r_eq, v_eq, r_changed) for the coming step.",
            py::arg("i_arm_prev"), py::arg("n_on"))
        .def("finalize_step", &ThevArm::finalize_step,
             "Fold the LAST solved step into v_c without re-selecting \xE2\x80\x94 end-of-run bookkeeping (pre_step's "
             "re-selection would hand phantom trailing half-steps to capacitors 'leaving' a step that never runs).",
             py::arg("i_arm_prev"))
        .def("set_v_c", &ThevArm::set_v_c, "Set capacitor i's voltage to v volts (finite).", py::arg("i"),
             py::arg("v"))
        .def_property_readonly(
            "v_c", [](const ThevArm& self) { return self.v_c(); }, "The submodule capacitor voltages in volts.")
        .def_property_readonly(
            "inserted",
            [](const ThevArm& self) { return std::vector<int>(self.inserted().begin(), self.inserted().end()); },
            "Per submodule, 1 when inserted for the coming step, else 0.")
        .def_property_readonly("r_c", &ThevArm::r_c,
                               "A capacitor's trapezoidal companion resistance dt / (2·c_sm), in ohms.")
        .def_property_readonly("total_stored_voltage", &ThevArm::total_stored_voltage,
                               "Sum of the capacitor voltages in volts.");
}

}  // namespace tarvex_kernel_bindings
