// Junction-temperature helpers of the diode laws, callable without building a circuit.
#include <pybind11/pybind11.h>

#include "bindings/kernel_bindings.hpp"
#include "circuit/models.hpp"

namespace py = pybind11;

namespace tarvex_kernel_bindings {

// Each binding forwards its arguments unchanged to the models functions, with no range checks, so
// a non-positive temperature or current reaches the model as given.
void register_device_physics(py::module_& m) {
    m.def("thermal_voltage", [](double T_kelvin) { return models::thermal_voltage(T_kelvin); },
          "Thermal voltage kT/q [V] at a junction temperature [K]. Gives 25.85 mV at 300 K.\n\n"
          "Raising V_T alone RAISES the forward drop: with V_F = n*V_T*ln(i/I_S) at a fixed I_S, 0.710 V at "
          "25 \xC2\xB0""C becomes 0.948 V at 125 \xC2\xB0""C. A real diode's negative temperature coefficient comes "
          "from I_S, which roughly doubles every 10 \xC2\xB0""C, so a temperature sweep must scale both: pair this "
          "function with `shockley_saturation_current_at`.",
          py::arg("T_kelvin"));
    // Defaults: a 300.15 K reference, ideality 1, a 1.11 eV band gap and an exponent of 3 for the
    // temperature ratio.
    m.def(
        "shockley_saturation_current_at",
        [](double I_S_ref, double T_kelvin, double T_ref_kelvin, double n, double E_g_eV, double XTI) {
            return models::shockley_saturation_current_at(I_S_ref, T_kelvin, T_ref_kelvin, n, E_g_eV, XTI);
        },
        "Saturation current at temperature `T_kelvin`, given its value at `T_ref_kelvin` \xE2\x80\x94 SPICE's law. "
        "This is the term that makes a hot diode drop less; see `thermal_voltage`.",
        py::arg("I_S_ref"), py::arg("T_kelvin"), py::arg("T_ref_kelvin") = 300.15, py::arg("n") = 1.0,
        py::arg("E_g_eV") = 1.11, py::arg("XTI") = 3.0);
    // The default V_T of 0.025852 V equals kT/q at 300 K (1.380649e-23·300 / 1.602176634e-19).
    // That is slightly below thermal_voltage at the 300.15 K reference used by
    // shockley_saturation_current_at.
    m.def(
        "shockley_voltage_for_current",
        [](double i, double I_S, double n, double V_T) { return models::shockley_voltage_for_current(i, I_S, n, V_T); },
        "Closed-form inverse of the Shockley law: the forward voltage that carries `i` amps. Useful for sizing and "
        "for checking a simulation against the model.",
        py::arg("i"), py::arg("I_S") = 1e-12, py::arg("n") = 1.0, py::arg("V_T") = 0.025852);
}

}  // namespace tarvex_kernel_bindings
