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
// inductor, a capacitor from ground to ground, capacitor loops, inductor loops, nodes tied to the rest only
// through inductors (named), a singular algebraic block, magnetically coupled inductors, and devices the linear
// state equations would silently drop (saturable inductors, nonlinear capacitors, machines, level-1 MOSFETs and
// IGBTs, smooth diodes).
#include <cstdint>
#include <vector>

#include <Eigen/Core>

namespace pwl {

struct LtiStateSpace {
    Eigen::MatrixXd A;                          // ns x ns
    Eigen::VectorXd b;                          // ns
    std::vector<std::int32_t> state_row_indices;  // ns: capacitor child node, or inductor current unknown
    std::vector<bool> state_is_cap;             // ns: n_c times true, then n_l times false
    Eigen::MatrixXd b_projection;               // ns x n
    Eigen::MatrixXd x_projection;               // n x ns
    Eigen::VectorXd x_offset;                   // n
    Eigen::MatrixXd x_b_projection;             // n x n
};

}  // namespace pwl
