// CircuitBuilder adders of the devices with smooth laws: Shockley and Lauritzen diodes, level-1 MOSFET and IGBT,
// the MNA-native PM machine, and the charge-based nonlinear capacitor. Direct bindings: the native adders check
// every argument and name, and their std::invalid_argument reaches Python as ValueError.
#include "bindings/circuit_builder_semiconductors.hpp"

#include "circuit/builder.hpp"

namespace py = pybind11;

namespace tarvex_kernel_bindings {

namespace {

using builder::CircuitBuilder;

// Adders return the builder itself; the cast finds its existing Python object.
constexpr auto kSelf = py::return_value_policy::reference;

}  // namespace

// Binds five member functions directly. Each py::arg list must follow its member's parameter
// order, because pybind11 maps names positionally. The defaults written here are the ones Python
// callers get.
void def_semiconductor_law_adders(py::class_<CircuitBuilder>& cls) {
    // With the defaults, v = 0.6 V gives 0.6 / 0.025852 ≈ 23.21, so i ≈ 1e-12 * e^23.21 ≈ 0.012 A.
    // The 60 mV per decade is V_T * ln 10 ≈ 0.0595 V.
    cls.def("add_shockley_diode", &CircuitBuilder::add_shockley_diode, kSelf,
            "Add an EXPONENTIAL (Shockley) diode: i = I_S*(exp(v/(n*V_T)) - 1) + v*G_min. Unlike add_diode and the "
            "smooth-blend diode, the forward drop is not fixed: it grows about 60 mV per decade of current (0.53 V "
            "at 1 mA, 0.77 V at 10 A for the same part). thermal_voltage(T_kelvin) gives V_T for a junction "
            "temperature other than about 300 K. BV is a positive breakdown magnitude, 0 disables breakdown (5.1 "
            "for a 5.1 V Zener). There is no series-resistance parameter: a series resistor is exact.",
            py::arg("name"), py::arg("anode"), py::arg("cathode"), py::arg("I_S") = 1e-12, py::arg("n") = 1.0,
            py::arg("V_T") = 0.025852, py::arg("G_min") = 1e-12, py::arg("BV") = 0.0);
    // With the defaults tau = 1e-7 and T_M = 1e-8, the steady-state I_S becomes 1e-12 * 1e-7 /
    // 1.1e-7 ≈ 9.09e-13 A.
    cls.def("add_lauritzen_diode", &CircuitBuilder::add_lauritzen_diode, kSelf,
            "Add a Lauritzen-Mattsson diode: an exponential junction that also STORES CHARGE, so it RECOVERS. The "
            "static diodes (add_diode, add_shockley_diode) commutate with a reverse-recovery peak of exactly 0 A, "
            "while a real fast-recovery silicon part peaks 15-30 A negative in a 400 V, 20 A double-pulse test. "
            "tau (carrier lifetime) sets how long recovery lasts (10-100 ns for fast-recovery silicon, "
            "microseconds for a standard rectifier), T_M (transit time) how hard the reverse peak is, and it must "
            "stay well below tau. In steady state the device is a Shockley junction with I_S scaled by "
            "tau/(tau + T_M). A Schottky part stores no charge and is modelled with add_shockley_diode.",
            py::arg("name"), py::arg("anode"), py::arg("cathode"), py::arg("I_S") = 1e-12, py::arg("n") = 1.0,
            py::arg("V_T") = 0.025852, py::arg("tau") = 1e-7, py::arg("T_M") = 1e-8, py::arg("G_min") = 1e-12);
    // R_s, L_d, L_q, psi_pm, pole_pairs and J are required. B, T_load, L_0 and the initial omega0
    // and theta0 default to 0.
    cls.def("add_pmsm_mna", &CircuitBuilder::add_pmsm_mna, kSelf,
            "Add an MNA-NATIVE PMSM (audit C.3): three stator branches `<name>_a/_b/_c` (phase -> neutral) stamped "
            "per Newton iteration with the FULL theta-dependent inductance matrix L(theta) = T^-1 diag(L_d, L_q, "
            "L_0) T and the PM flux, so an IPM's d/q dynamics are exact and there is no one-step lag; mechanics are "
            "NODES (`omega_node` carries a capacitor J and a resistor 1/B, `theta_node` a 1 F capacitor fed by "
            "omega), so they get the same trapezoidal companion in the same solve. The electromagnetic torque comes "
            "from the co-energy of the same L(theta), so reluctance torque is included; a speed-dependent load is "
            "one more element on `omega_node`. Speed, angle and phase currents are read as the voltages of "
            "`omega_node` and `theta_node` and the currents of the phase branches.",
            py::arg("name"), py::arg("phase_a"), py::arg("phase_b"), py::arg("phase_c"), py::arg("neutral"),
            py::arg("omega_node"), py::arg("theta_node"), py::arg("R_s"), py::arg("L_d"), py::arg("L_q"),
            py::arg("psi_pm"), py::arg("pole_pairs"), py::arg("J"), py::arg("B") = 0.0, py::arg("T_load") = 0.0,
            py::arg("L_0") = 0.0, py::arg("omega0") = 0.0, py::arg("theta0") = 0.0);
    // With the defaults V_CE_sat = 1.5 V and R_CE_sat = 0.05 Ω, V_CE = 2.5 V gives I_C = 1.0 /
    // 0.05 = 20 A on the linear part of the law.
    cls.def("add_igbt_level1", &CircuitBuilder::add_igbt_level1, kSelf,
            "Add a 3-terminal IGBT Level 1 (linear-conduction model with cutoff sigmoid). Collector-emitter is a "
            "nonlinear branch and the gate an ideal voltage reference without gate current. The on-state current "
            "is I_C = (V_CE - V_CE_sat)/R_CE_sat clamped to I_C >= 0 with a knee of width v_knee (no reverse "
            "conduction). with_fwd=True adds the anti-parallel freewheeling diode that an inductive load needs. "
            "Runs need enable_nonlinear_refresh=True. tau_tail and k_tail add the turn-off tail (k_tail the "
            "fraction of on-state current still flowing just after cutoff, tau_tail its decay constant, 0.1-10 "
            "\xC2\xB5s); they must be given together and default to off; the DC curve is the same either way.",
            py::arg("name"), py::arg("collector"), py::arg("emitter"), py::arg("gate"), py::arg("V_CE_sat") = 1.5,
            py::arg("R_CE_sat") = 0.05, py::arg("V_T") = 5.0, py::arg("kappa") = 10.0, py::arg("v_knee") = 0.01,
            py::arg("with_fwd") = false, py::arg("tau_tail") = 0.0, py::arg("k_tail") = 0.0);
    // K and V_T have no defaults and must be given; lambda_, kappa and with_body_diode default to
    // 0.02, 15 and True.
    cls.def("add_mosfet_level1", &CircuitBuilder::add_mosfet_level1, kSelf,
            "Add a 3-terminal SH1 MOSFET (Shichman-Hodges Level 1). Cutoff, triode and saturation are blended by a "
            "sigmoid for a C\xC2\xB9-smooth Newton iteration. Units: K [A/V\xC2\xB2], V_T [V], lambda_ [1/V] "
            "(channel-length modulation), kappa [1/V] (sigmoid sharpness). Drain \xE2\x86\x92 source is a nonlinear "
            "branch and the gate a node reference without gate current. The anti-parallel body diode (source "
            "\xE2\x86\x92 drain, named name + \"_body\") is added by default; with_body_diode=False for an GaN HEMT. "
            "Runs need enable_nonlinear_refresh=True so that the Newton loop stamps the device each iteration.",
            py::arg("name"), py::arg("drain"), py::arg("source"), py::arg("gate"), py::arg("K"), py::arg("V_T"),
            py::arg("lambda_") = 0.02, py::arg("kappa") = 15.0, py::arg("with_body_diode") = true);
}

// Registers the single nonlinear capacitor adder with m = 0.5 and v_floor = -0.9 as defaults.
void def_nonlinear_capacitor_adder(py::class_<CircuitBuilder>& cls) {
    // For the docstring's case, Q(400 V) = C0*V0/(1 - m) * ((1 + 16)^0.5 - 1) ≈ 3.12e-7 C. The
    // charge-equivalent capacitance is then 0.78 nF, against C(400 V) ≈ 0.485 nF.
    cls.def("add_nonlinear_capacitor", &CircuitBuilder::add_nonlinear_capacitor, kSelf,
            "Charge-based nonlinear capacitor \xE2\x80\x94 a MOSFET's Coss: C(v) = C0 / (1 + v/V0)^m. What decides "
            "zero-voltage switching is the charge Q(V) = \xE2\x88\xAB" "C dv rather than the small-signal C at the "
            "operating point (for C0 = 2 nF, V0 = 25 V, m = 0.5 at 400 V the two differ by a factor 1.61); m = 0 "
            "gives an ordinary linear capacitor exactly.",
            py::arg("name"), py::arg("n_pos"), py::arg("n_neg"), py::arg("C0"), py::arg("V0"), py::arg("m") = 0.5,
            py::arg("v_floor") = -0.9);
}

}  // namespace tarvex_kernel_bindings
