#pragma once
// Checks shared by the transient runs, so that wrong input is refused where it enters and a run never returns a
// plausible or all-NaN result: option validity, finite inputs, finite solutions.
#include <cstdint>

#include <Eigen/Core>

#include "circuit/topology.hpp"
#include "solvers/records.hpp"

namespace pwl {
class DevicePool;
}  // namespace pwl

namespace solver {

// std::invalid_argument "{where}: SimulationOptions are not valid (check t_start < t_end, dt > 0,
// store_every >= 1, all finite)", or, when only the time grid fails to resolve the step, a message saying so.
void require_valid_options(const SimulationOptions& opts, const char* where);

// std::invalid_argument naming `what`, the first non-finite entry, its state-variable name and value.
void require_finite_input(const topology::Graph& graph, const pwl::DevicePool& pool, const Eigen::VectorXd& v,
                          const char* where, const char* what);

// std::invalid_argument for a source-vector callback output with a non-finite entry at time t.
void require_finite_source_vector(const topology::Graph& graph, const pwl::DevicePool& pool,
                                  const Eigen::VectorXd& v, double t, const char* where, const char* what);

// A step solution that is not finite ends the run: std::runtime_error naming the first non-finite unknown by its
// state-variable name and the step's time. Not a failure a smaller step can cure, so runs raise it outside
// their step retry (and wrap it, with the samples before it, as SimulationAborted).
[[noreturn]] void throw_non_finite_solution(const topology::Graph& graph, const pwl::DevicePool& pool,
                                            const Eigen::VectorXd& x, double t, const char* where);
inline void check_finite_solution(const topology::Graph& graph, const pwl::DevicePool& pool,
                                  const Eigen::VectorXd& x, double t, const char* where) {
    if (!x.allFinite()) [[unlikely]]
        throw_non_finite_solution(graph, pool, x, t, where);
}

}  // namespace solver
