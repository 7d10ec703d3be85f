#pragma once
// The time-varying voltage sources (PWM, sine, pulse) a circuit holds, found once at set-up, so that each step
// adds the right-hand sides of only the kinds present. Shared by the fixed-step and the variable-step runs.
#include <array>
#include <cstddef>
#include <vector>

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

// The instants where a pulse or PWM voltage source's value law has a corner: a jump, or the start or end of a
// ramp. A trapezoidal step across one carries the source's old slope into a circuit that no longer has it (a
// capacitor across the source then alternates around its current for the rest of the run).
class SourceEdges {
public:
    void build(const pwl::DevicePool& pool, const topology::Graph& graph);
    bool empty() const noexcept { return laws_.empty(); }
    // The first corner later than t of any source; +inf when none comes. Each corner is computed from its
    // period index alone, so every caller that asks past the same corner is given the same number.
    double first_after(double t) const noexcept;

private:
    struct Law {
        double base = 0.0;
        double period = 0.0;     // 0: the corners come once
        bool from_base = false;  // none before base (a pulse holds its initial value there)
        std::array<double, 4> offsets{};
        std::size_t count = 0;
    };
    std::vector<Law> laws_;
};

}  // namespace solver
