#include "solvers/run_checks.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "numerics/diagnostics.hpp"

namespace solver {

namespace {

Eigen::Index first_non_finite(const Eigen::VectorXd& v) {
    for (Eigen::Index i = 0; i < v.size(); ++i)
        if (!std::isfinite(v[i])) return i;
    return -1;
}

}  // namespace

void require_valid_options(const SimulationOptions& opts, const char* where) {
    if (opts.valid()) return;
    const bool finite = std::isfinite(opts.t_start) && std::isfinite(opts.t_end) && std::isfinite(opts.dt);
    if (finite && opts.dt > 0.0 && opts.t_start < opts.t_end && opts.store_every != 0 && !opts.time_grid_resolves())
        throw std::invalid_argument(fmt::format(
            "{}: SimulationOptions are not valid: dt = {} is below the resolution of time over the window [{}, {}] "
            "(t + dt rounds back to t or next to it), so many steps would share one time; use a larger dt or a "
            "window nearer t = 0",
            where, opts.dt, opts.t_start, opts.t_end));
    throw std::invalid_argument(fmt::format(
        "{}: SimulationOptions are not valid (check t_start < t_end, dt > 0, store_every >= 1, all finite)", where));
}

void require_finite_input(const topology::Graph& graph, const pwl::DevicePool& pool, const Eigen::VectorXd& v,
                          const char* where, const char* what) {
    const Eigen::Index i = first_non_finite(v);
    if (i < 0) return;
    throw std::invalid_argument(fmt::format("{}: {}[{}] ({}) is not finite ({}); a run needs finite values", where,
                                            what, i, pwl::state_var_name(graph, pool, static_cast<std::int32_t>(i)),
                                            v[i]));
}

void require_finite_source_vector(const topology::Graph& graph, const pwl::DevicePool& pool,
                                  const Eigen::VectorXd& v, double t, const char* where, const char* what) {
    const Eigen::Index i = first_non_finite(v);
    if (i < 0) return;
    throw std::invalid_argument(fmt::format(
        "{}: {} returned a non-finite value at t = {}: entry {} (the row of {}) is {}", where, what, t, i,
        pwl::state_var_name(graph, pool, static_cast<std::int32_t>(i)), v[i]));
}

void throw_non_finite_solution(const topology::Graph& graph, const pwl::DevicePool& pool, const Eigen::VectorXd& x,
                               double t, const char* where) {
    const Eigen::Index i = first_non_finite(x);
    throw std::runtime_error(fmt::format(
        "{}: the solution of the step ending at t = {} is not finite: {} = {}. The run stops here; the samples "
        "before it are in the partial result. Look for a value that reaches the circuit as NaN or inf, or an ideal "
        "element whose voltage or current has no bound",
        where, t, pwl::state_var_name(graph, pool, static_cast<std::int32_t>(i < 0 ? 0 : i)),
        i < 0 ? 0.0 : x[i]));
}

}  // namespace solver
