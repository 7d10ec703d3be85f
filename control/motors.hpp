#pragma once
// Machine blocks of a block chain. The circuit carries each machine's windings (resistance, inductance and one
// back-EMF voltage source per winding); the block reads the winding currents from the state vector, computes the
// torque, advances a rigid shaft, publishes speed and angle as channels and writes the back-EMF into the chain's
// source-vector map at the rows of the back-EMF sources.
//
// Index arguments are not checked: a state index outside the vector reads 0.0, a source row outside the state is
// ignored by the source-vector function. Machine parameters that would divide by zero or integrate backwards
// (inertia, the rotor's resistance and inductances <= 0, negative friction, fewer than one pole pair, anything
// non-finite) are refused with std::invalid_argument naming the block, before anything is appended. The winding
// resistances and inductances that live in the circuit (R_a, L_a, the stator's R_s and L_s) are never read and may
// take any finite value.
#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "control/blockchain.hpp"

namespace motors {

// Rigid shaft, advanced by semi-implicit Euler.
struct Mechanical {
    double J = 1.0;       // inertia [kg·m²]
    double B = 0.0;       // viscous friction [N·m·s/rad]
    double T_load = 0.0;  // constant load torque [N·m], unless load_torque is set
    std::function<double(double t, double omega)> load_torque;
    double omega = 0.0;  // mechanical speed [rad/s]
    double theta = 0.0;  // mechanical angle [rad], never wrapped

    void step(double t, double T_em, double dt);
};

enum class ThreePhaseBemfShape : std::uint8_t { Sinusoidal = 0, Trapezoidal = 1 };

using PhaseIndices = std::array<std::int32_t, 3>;

void add_dc_motor_to_chain(blockchain::BlockChain& chain, const Mechanical& mech, double R_a, double L_a, double Ke,
                           double Kt, std::int32_t armature_branch_var_idx, std::int32_t bemf_source_idx,
                           std::string omega_channel, std::string theta_channel);

void add_three_phase_motor_to_chain(blockchain::BlockChain& chain, const Mechanical& mech, double R_s, double L_s,
                                    double psi_pm, std::int32_t pole_pairs, ThreePhaseBemfShape shape,
                                    const PhaseIndices& phase_inductor_idx, const PhaseIndices& bemf_source_idx,
                                    std::string omega_channel, std::string theta_channel);

// The optional channels (psi, torque, slip) are written only when named.
void add_induction_motor_to_chain(blockchain::BlockChain& chain, const Mechanical& mech, double R_s, double L_s,
                                  double R_r, double L_r, double L_m, std::int32_t pole_pairs,
                                  const PhaseIndices& phase_inductor_idx, const PhaseIndices& bemf_source_idx,
                                  std::string omega_channel, std::string theta_channel, std::string psi_alpha_channel,
                                  std::string psi_beta_channel, std::string torque_channel, std::string slip_channel);

// Withdrawn: always throws std::runtime_error pointing to the in-circuit hysteretic inductor; adds nothing.
[[noreturn]] void add_hysteretic_inductor_to_chain(blockchain::BlockChain& chain);

}  // namespace motors
