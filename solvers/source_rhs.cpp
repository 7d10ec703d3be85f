#include "solvers/source_rhs.hpp"

#include "circuit/pool.hpp"
#include "numerics/stamps.hpp"

namespace solver {

void TimedSources::add_rhs(const pwl::DevicePool& pool, const topology::Graph& graph, double t,
                           Eigen::VectorXd& work, Eigen::VectorXd& out) const {
    if (pwm) {
        pwl::pwm_source_rhs(pool, graph, t, work);
        out += work;
    }
    if (sine) {
        pwl::sine_source_rhs(pool, graph, t, work);
        out += work;
    }
    if (pulse) {
        pwl::pulse_source_rhs(pool, graph, t, work);
        out += work;
    }
}

}  // namespace solver
