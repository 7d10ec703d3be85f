#pragma once
// The time-varying voltage sources (PWM, sine, pulse) a circuit holds, found once at set-up, so that each step
// adds the right-hand sides of only the kinds present. Shared by the fixed-step and the variable-step runs.
#include <Eigen/Core>

#include "circuit/topology.hpp"

namespace pwl {
class DevicePool;
}  // namespace pwl

namespace solver {

struct TimedSources {
    bool pwm = false;
    bool sine = false;
    bool pulse = false;

    bool any() const noexcept { return pwm || sine || pulse; }

    // Adds each present kind's right-hand side at t to out; work is scratch of out's size (no allocation).
    void add_rhs(const pwl::DevicePool& pool, const topology::Graph& graph, double t, Eigen::VectorXd& work,
                 Eigen::VectorXd& out) const;
};

}  // namespace solver
