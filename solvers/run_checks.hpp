#pragma once
// Checks shared by the transient runs, so that wrong input is refused where it enters and a run never returns a
// plausible or all-NaN result: option validity, the cache belongs to the circuit it is run on, a schedule's masks
// and a source callback's vectors have the circuit's sizes and are finite, and a solved state is finite.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "circuit/topology.hpp"
#include "solvers/records.hpp"

namespace pwl {
class DevicePool;
class PwlStateSpaceCache;
}  // namespace pwl

namespace solver {

class DeviceHistory;
struct SolverSnapshot;

// std::invalid_argument naming `where` when a source-vector callback returned `got` entries instead of n.
[[noreturn]] void throw_extra_length(const char* where, std::int64_t got, std::int64_t n);

// Checks what a source-vector callback returned at t: n entries (throw_extra_length otherwise), all finite
// (std::invalid_argument naming the entry otherwise: no step length can cure it).
void check_extra(const char* where, const Eigen::VectorXd& extra, std::int64_t n, double t);

// Index of the first entry that is not finite, or -1.
std::int64_t first_non_finite(const Eigen::VectorXd& x) noexcept;

// " — {label} = {value}" for the first non-finite entry of x (empty when every entry is finite).
std::string non_finite_detail(const topology::Graph& graph, const pwl::DevicePool& pool, const Eigen::VectorXd& x);

// std::invalid_argument "{where}: {device} is a {kind}, which has no time-domain model in this build ..." for a
// device that only a device-history family stamps when none of `families` claims it.
void check_family_coverage(const topology::Graph& graph, const pwl::DevicePool& pool,
                           const std::vector<std::unique_ptr<DeviceHistory>>& families, const char* where);

// std::invalid_argument naming the snapshot field when the snapshot carries the history of a family this
// circuit does not have (it belongs to another circuit).
void refuse_unclaimed_histories(const SolverSnapshot& snap,
                                const std::vector<std::unique_ptr<DeviceHistory>>& families, const char* where);

// std::invalid_argument "{where}: SimulationOptions are not valid (check t_start < t_end, dt > 0,
// store_every >= 1, all finite): t_start = .., t_end = .., dt = .., store_every = ..", or, when only the time grid
// fails to resolve the step, a message saying so.
void require_valid_options(const SimulationOptions& opts, const char* where);

// std::invalid_argument naming the field when a Newton tolerance or an inductor guard is NaN; for the runs that
// read them.
void require_run_settings(const SimulationOptions& opts, const char* where);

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
