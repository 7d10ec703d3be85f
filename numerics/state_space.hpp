#pragma once
// Continuous-time state equations of one switch mask, for engines that integrate them instead of stepping the
// MNA system.
//
// The states are the voltages of linear capacitors and the currents of linear inductors; every other MNA unknown
// is eliminated algebraically from the mask's exact split (G, C, b). With e(t) an extra MNA source vector (same
// length and sign convention as the split's b):
//
//     dx_s/dt = A·x_s + b + b_projection·e(t)
//     x       = x_projection·x_s + x_offset + x_b_projection·e(t)      (x: the full MNA vector in its usual order)
//
// State order: one state per capacitor in branch-id order, then one per inductor in branch-id order. A capacitor's
// state is v(child) − v(parent) over a spanning forest of the capacitor graph rooted at ground (or, for a group of
// capacitors that never reaches ground, at its lowest node id); `state_row_indices` holds the child node. An
// inductor's state is its branch current.
//
// Produced by PwlStateSpaceCache::compute_lti_state_space (declared in cache.hpp, defined in state_space.cpp),
// which reads only the cache's graph and pool and touches no cached segment. It refuses, with a
// std::runtime_error beginning "compute_lti_state_space:", circuits it cannot represent: no capacitor or
// inductor, a capacitor from ground to ground, capacitor loops, inductor loops, an algebraic block singular to
// working precision (a group of nodes tied to nothing at all, a capacitor in a loop of voltage sources or windings;
// the message names the block's nodes, capacitors, sources and windings), magnetically coupled inductors, and
// devices the linear state equations would silently drop (saturable inductors, nonlinear capacitors, machines,
// level-1 MOSFETs and IGBTs, smooth diodes).
#include <cstdint>
#include <vector>

#include <Eigen/Core>

namespace pwl {

// A group of nodes tied to the rest of the circuit only through inductors (a floating star point, two inductors in
// series, a bridge rectifier and its link without a path to ground): its KCL fixes the signed sum of those
// inductors' currents, Σ sign_l·x[states_l] = sum, and its voltage follows from that sum's derivative being zero.
// The state equations keep the sum only up to their rounding (their rows carry the fast modes of the group's off
// conductances), so an integrator restores it, along `direction` (sign_l / L_l: the currents that a common-mode
// voltage of the group drives).
struct InductorTie {
    std::vector<std::int32_t> states;
    std::vector<double> sign;
    std::vector<double> direction;
    double sum = 0.0;
    std::vector<std::int32_t> nodes;  // the group's nodes: a source injecting a net current there breaks the tie
};

struct LtiStateSpace {
    Eigen::MatrixXd A;                          // ns x ns
    Eigen::VectorXd b;                          // ns
    std::vector<std::int32_t> state_row_indices;  // ns: capacitor child node, or inductor current unknown
    std::vector<bool> state_is_cap;             // ns: n_c times true, then n_l times false
    Eigen::MatrixXd b_projection;               // ns x n
    Eigen::MatrixXd x_projection;               // n x ns
    Eigen::VectorXd x_offset;                   // n
    Eigen::MatrixXd x_b_projection;             // n x n
    std::vector<InductorTie> inductor_ties;     // one per group tied only through inductors
};

}  // namespace pwl
