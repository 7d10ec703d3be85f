// Plant, observer, switchgear and thermal adders of CxxBlockChain: each builds the record its kernel adder takes
// and calls it; the kernel adders check the parameters and register by-name node inputs.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cstdint>
#include <string>

#include "bindings/block_chain.hpp"
#include "control/motors.hpp"
#include "control/observers.hpp"
#include "control/switchgear.hpp"
#include "control/thermal.hpp"

namespace py = pybind11;

namespace tarvex_kernel_bindings {

namespace {

using blockchain::BlockChain;
using blockchain::InputRef;
using Idx3 = const std::array<std::int32_t, 3>&;
using Name = const std::string&;

// Packs the shaft inertia J, the viscous friction B and the load torque T_load into the
// motors::Mechanical record shared by the DC, PMSM/BLDC and induction-motor adders below. All four
// motor methods therefore take these three values in the same order and units (kg·m², N·m·s/rad,
// N·m). No check happens here; the values reach the kernel adders as given, and any other member
// of Mechanical keeps its default-initialised value.
motors::Mechanical mechanical(double J, double B, double T_load) {
    motors::Mechanical m;
    m.J = J;
    m.B = B;
    m.T_load = T_load;
    return m;
}

}  // namespace

// Attaches the plant, observer, switchgear and thermal methods to the Python chain class. Each
// lambda receives the BlockChain by reference from the Python object it is called on, so every
// call appends to that chain in place. Each method's py::arg list must name every lambda parameter
// after the chain, in the same order, because pybind11 matches keywords by position in that list.
void add_plant_adders(ChainClass& cls) {
    cls.def(
           "add_dc_motor",
           [](BlockChain& c, double J, double B, double T_load, double R_a, double L_a, double Ke, double Kt,
              std::int32_t armature_idx, std::int32_t bemf_idx, Name omega, Name theta) {
               // Every argument is forwarded unchanged, R_a and L_a included, even though the
               // docstring says the block keeps them only for reference; the circuit supplies the
               // armature itself. Worked numbers from the docstring's shaft law: Kt = 0.05 and i =
               // 4 A give T_em = 0.2 N·m. With B = 0.001, ω = 100 rad/s and T_load = 0.05, J·dω/dt
               // = 0.2 - 0.1 - 0.05 = 0.05 N·m.
               motors::add_dc_motor_to_chain(c, mechanical(J, B, T_load), R_a, L_a, Ke, Kt, armature_idx, bemf_idx,
                                             omega, theta);
           },
           "Append a DC motor's shaft. The armature (R_a and L_a in series with a voltage source for the "
           "back-EMF) is part of the circuit; the block reads the armature current at state index "
           "armature_branch_var_idx, applies the torque Kt·i to the shaft J·dω/dt = T_em - B·ω - T_load (J in "
           "kg·m², B in N·m·s/rad, T_load in N·m), writes the back-EMF Ke·ω into row bemf_source_idx of the "
           "chain's source vector (make_b_extra_fn) and publishes the mechanical speed ω (rad/s) and angle θ "
           "(rad, not wrapped) on omega_channel and theta_channel. R_a and L_a are kept for reference only.",
           py::arg("J"), py::arg("B"), py::arg("T_load"), py::arg("R_a"), py::arg("L_a"), py::arg("Ke"), py::arg("Kt"),
           py::arg("armature_branch_var_idx"), py::arg("bemf_source_idx"), py::arg("omega_channel"),
           py::arg("theta_channel"));
    // The PMSM and BLDC adders differ only in the back-EMF shape.
    for (const auto& [name, shape] : {std::pair{"add_pmsm", motors::ThreePhaseBemfShape::Sinusoidal},
                                      std::pair{"add_bldc", motors::ThreePhaseBemfShape::Trapezoidal}})
        cls.def(
            name,
            [shape = shape](BlockChain& c, double J, double B, double T_load, double R_s, double L_s, double psi_pm,
                            std::int32_t pole_pairs, Idx3 phase_idx, Idx3 bemf_idx, Name omega, Name theta) {
                // shape is bound through an init-capture because a lambda cannot capture a
                // structured binding in C++17. The copy also gives each of the two registered
                // methods its own shape after the loop ends. For add_bldc, the docstring's clipped
                // shape gives 2·sin 30° = 1.0 and 2·sin 60° = 1.73, clipped to 1, so the back-EMF
                // stays at 1 from 30° to 150° of electrical angle.
                motors::add_three_phase_motor_to_chain(c, mechanical(J, B, T_load), R_s, L_s, psi_pm, pole_pairs, shape,
                                                       phase_idx, bemf_idx, omega, theta);
            },
            "Append a three-phase permanent-magnet machine: add_pmsm with sinusoidal back-EMF, add_bldc with "
            "trapezoidal (the sine doubled and clipped to ±1). Each phase of the circuit carries R_s, L_s and a "
            "voltage source for its back-EMF; the block reads the three phase currents at the state indices "
            "phase_inductor_idx, writes the back-EMFs of amplitude pole_pairs·psi_pm·ω at the electrical angle "
            "pole_pairs·θ into the rows bemf_source_idx of the chain's source vector (make_b_extra_fn), and steps "
            "the shaft J·dω/dt = T_em - B·ω - T_load with T_em = Σ i·e / ω. ω (rad/s) and θ (rad, not wrapped) on "
            "omega_channel and theta_channel are mechanical. R_s and L_s are kept for reference only (they are "
            "circuit elements).",
            py::arg("J"), py::arg("B"), py::arg("T_load"), py::arg("R_s"), py::arg("L_s"), py::arg("psi_pm"),
            py::arg("pole_pairs"), py::arg("phase_inductor_idx"), py::arg("bemf_source_idx"), py::arg("omega_channel"),
            py::arg("theta_channel"));
    // Starts a chain of .def calls that register the remaining methods on the same class. The four
    // flux, torque and slip channel names default to empty, and per the docstring an empty name
    // leaves that output unwritten. Worked value of the docstring's leakage term: L_s = 0.1 H, L_r
    // = 0.1 H and L_m = 0.095 H give σ·L_s = 0.1 - 0.009025 / 0.1 = 0.00975 H.
    // add_hysteretic_inductor, further down this chain, keeps its former arguments but drops every
    // value and calls the kernel adder with the chain alone.
    cls.def(
           "add_induction_motor",
            [](BlockChain& c, double J, double B, double T_load, double R_s, double L_s, double R_r, double L_r,
               double L_m, std::int32_t pole_pairs, Idx3 phase_idx, Idx3 bemf_idx, Name omega, Name theta,
               Name psi_a, Name psi_b, Name torque, Name slip) {
                // The phase and back-EMF index arrays arrive from Python as
                // std::array<std::int32_t, 3>, so pybind11 rejects a sequence of any other length
                // before this call is reached. R_s and L_s are forwarded even though the docstring
                // says the block never reads them.
                motors::add_induction_motor_to_chain(c, mechanical(J, B, T_load), R_s, L_s, R_r, L_r, L_m, pole_pairs,
                                                     phase_idx, bemf_idx, omega, theta, psi_a, psi_b, torque, slip);
            },
            "Squirrel-cage induction motor block (5-state Krause \xCE\xB1\xCE\xB2 model). The user must have already "
            "added per-phase Rs + \xCF\x83\xC2\xB7Ls + back-EMF dummy source to the builder and resolved the "
            "per-phase inductor branch-var indices and dummy source-row indices. The block never reads R_s and L_s "
            "(the circuit carries them): any finite value is accepted, whether the stator self-inductance or "
            "σ·Ls. Optional psi/torque/slip channels are written when the channel name is non-empty. "
            "σ·L_s = L_s - L_m²/L_r; L_s, L_r and L_m are self- and mutual inductances in henries; "
            "bemf_source_idx are rows of the chain's source vector (make_b_extra_fn). The shaft obeys "
            "J·dω/dt = T_em - B·ω - T_load; ω (rad/s) and θ (rad, not wrapped) are "
            "mechanical; the torque is in N·m and slip = (ω_ψ - pole_pairs·ω)/ω_ψ, with "
            "ω_ψ the rotor flux's electrical angular speed (1 before the flux builds up).",
            py::arg("J"), py::arg("B"), py::arg("T_load"), py::arg("R_s"), py::arg("L_s"), py::arg("R_r"),
            py::arg("L_r"), py::arg("L_m"), py::arg("pole_pairs"), py::arg("phase_inductor_idx"),
            py::arg("bemf_source_idx"), py::arg("omega_channel"), py::arg("theta_channel"),
            py::arg("psi_alpha_channel") = "", py::arg("psi_beta_channel") = "", py::arg("torque_channel") = "",
            py::arg("slip_channel") = "")
        .def(
            "add_hysteretic_inductor",
            [](BlockChain& c, double, double, double, double, double, std::int32_t, double, double, std::int32_t,
               std::int32_t, Name, Name, Name, Name) { motors::add_hysteretic_inductor_to_chain(c); },
            "Removed: raises RuntimeError. A hysteretic core is now part of the circuit: "
            "CircuitBuilder.add_hysteretic_core_inductor (YAML type 'hysteretic_inductor').",
            py::arg("Ms"), py::arg("a"), py::arg("alpha"), py::arg("c"), py::arg("k"), py::arg("N_turns"),
            py::arg("l_m"), py::arg("A_core"), py::arg("inductor_branch_var_idx"), py::arg("bemf_source_idx"),
            py::arg("M_channel") = "", py::arg("B_channel") = "", py::arg("H_channel") = "",
            py::arg("vm_channel") = "")
        .def(
            "add_sliding_mode_observer",
            [](BlockChain& c, double Rs, double Ls, double K_sl, double omega_lpf, double Kp_pll, double Ki_pll,
               double f_init_hz, double epsilon, double low_speed_threshold, Name va, Name vb, Name ia, Name ib,
               Name theta_hat, Name omega_hat, Name ea, Name eb, Name flag) {
                // Brace-initialised by position: the nine values must follow the member order of
                // SlidingModeObserverParams, because position, not name, decides which member each
                // value sets.
                const observers::SlidingModeObserverParams p{Rs,     Ls,        K_sl,    omega_lpf,          Kp_pll,
                                                             Ki_pll, f_init_hz, epsilon, low_speed_threshold};
                // The e_alpha, e_beta and low-speed flag channel names default to empty. The four
                // input channels and the two estimate channels have no default and must be given.
                observers::add_sliding_mode_observer_to_chain(c, p, va, vb, ia, ib, theta_hat, omega_hat, ea, eb,
                                                              flag);
            },
            "PMSM sliding-mode observer. Reads (v_alpha, v_beta, i_alpha, i_beta) channels and writes (theta_hat, "
            "omega_hat, optional e_alpha/beta_hat + low_speed_flag).",
            py::arg("Rs"), py::arg("Ls"), py::arg("K_sl") = 50.0, py::arg("omega_lpf") = 3141.592653589793,
            py::arg("Kp_pll") = 200.0, py::arg("Ki_pll") = 10000.0, py::arg("f_init_hz") = 50.0,
            py::arg("epsilon") = 0.5, py::arg("low_speed_threshold") = 0.05, py::arg("v_alpha_channel"),
            py::arg("v_beta_channel"), py::arg("i_alpha_channel"), py::arg("i_beta_channel"),
            py::arg("theta_hat_channel"), py::arg("omega_hat_channel"), py::arg("e_alpha_hat_channel") = "",
            py::arg("e_beta_hat_channel") = "", py::arg("low_speed_flag_channel") = "")
        .def(
            "add_flux_mras_observer",
            [](BlockChain& c, double Rs, double Ls, double Lr, double Lm, double Rr, double hpf, double Kp, double Ki,
               bool normalise_eps, double eps_norm_floor, Name va, Name vb, Name ia, Name ib, Name omega_hat,
               Name adj_a, Name adj_b, Name ref_a, Name ref_b) {
                // Also positional: the ten values, including the bool normalise_eps, must follow
                // the member order of FluxMRASObserverParams. From Python, Rr defaults to 0.0.
                const observers::FluxMRASObserverParams p{Rs, Ls, Lr, Lm, Rr, hpf, Kp, Ki, normalise_eps,
                                                          eps_norm_floor};
                // The four flux channels (adjustable and reference, α and β) default to empty, so
                // omega_hat is the only output that must be named.
                observers::add_flux_mras_observer_to_chain(c, p, va, vb, ia, ib, omega_hat, adj_a, adj_b, ref_a, ref_b);
            },
            "Induction-machine flux-MRAS observer. Reads (v_alpha, v_beta, i_alpha, i_beta) channels and writes "
            "omega_hat. Default normalise_eps=True activates the bootstrap-fixed cross-product.",
            py::arg("Rs"), py::arg("Ls"), py::arg("Lr"), py::arg("Lm"), py::arg("Rr") = 0.0,
            py::arg("voltage_model_hpf_omega") = 5.0, py::arg("Kp_mras") = 50.0, py::arg("Ki_mras") = 1000.0,
            py::arg("normalise_eps") = true, py::arg("eps_norm_floor") = 1e-06, py::arg("v_alpha_channel"),
            py::arg("v_beta_channel"), py::arg("i_alpha_channel"), py::arg("i_beta_channel"),
            py::arg("omega_hat_channel"), py::arg("psi_adj_alpha_channel") = "", py::arg("psi_adj_beta_channel") = "",
            py::arg("psi_ref_alpha_channel") = "", py::arg("psi_ref_beta_channel") = "")
        .def(
            "add_thermal_power_injection",
            [](BlockChain& c, const InputRef& P_ref, std::int32_t junction, Name power_channel) {
                // P_ref is a kernel InputRef built on the Python side (Const, Channel or Node, per
                // the docstring) and is passed by reference to the kernel adder. The junction
                // index selects the b_extra row that receives the power.
                thermal::add_thermal_power_injection_to_chain(c, P_ref, junction, power_channel);
            },
            "Inject the dissipated power into the junction node's b_extra row. P_ref can be a Const, Channel, or "
            "Node InputRef. Optionally writes the value to `power_channel` for downstream logging / averaging.",
            py::arg("P_ref"), py::arg("junction_node_idx"), py::arg("power_channel") = "")
        .def(
            "add_resistive_power_injection",
            [](BlockChain& c, double R_ohm, const InputRef& i_ref, std::int32_t junction, Name power_channel) {
                // Worked case for P = R·I²: R_ohm = 0.01 Ω and a 10 A current give 1 W at the
                // junction. Because the current is squared, +10 A and -10 A inject the same power.
                thermal::add_resistive_power_injection_to_chain(c, R_ohm, i_ref, junction, power_channel);
            },
            "Convenience: P = R\xC2\xB7I\xC2\xB2 with single current input. Typical use is a MOSFET conduction loss "
            "(R = R_DS_ON, i = inductor branch current).",
            py::arg("R_ohm"), py::arg("i_ref"), py::arg("junction_node_idx"), py::arg("power_channel") = "")
        .def(
            "add_thyristor",
            [](BlockChain& c, const InputRef& gate, const InputRef& current, Name output, double i_holding) {
                // With the default i_holding = 0.0, the test |current| < i_holding can never hold,
                // so once latched the thyristor turns off only when the current reverses. A
                // positive holding current adds turn-off at low current while the gate is low.
                switchgear::add_thyristor_to_chain(c, gate, current, output, i_holding);
            },
            "Gate-triggered latching switch. Sets output_channel to 1.0 when latched ON, 0.0 otherwise. Latches ON "
            "when gate > 0.5 and stays ON while the gate is high; latches OFF when the current reverses, or when "
            "|current| < i_holding with the gate low. `current` may be measured either way round: the forward "
            "direction is the sign it first shows while the thyristor conducts.",
            py::arg("gate"), py::arg("current"), py::arg("output_channel"), py::arg("i_holding") = 0.0)
        .def(
            "add_fuse",
            [](BlockChain& c, const InputRef& current, double i2t_threshold, Name output, bool initial_intact) {
                // Worked case of the I²t integral: a steady 10 A for 1 ms adds 100 A² × 0.001 s =
                // 0.1 A²·s. That blows a fuse with i2t_threshold = 0.05 and leaves one with 0.2
                // intact. initial_intact is forwarded unchanged.
                switchgear::add_fuse_to_chain(c, current, i2t_threshold, output, initial_intact);
            },
            "Thermal I\xC2\xB2t fuse. Integrates i\xC2\xB2\xC2\xB7" "dt; opens irreversibly when the integral exceeds "
            "i2t_threshold (A\xC2\xB2\xC2\xB7s). output_channel: 1.0 intact, 0.0 blown.",
            py::arg("current"), py::arg("i2t_threshold"), py::arg("output_channel"), py::arg("initial_intact") = true);
}

}  // namespace tarvex_kernel_bindings
