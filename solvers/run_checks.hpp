#pragma once
// Checks that the backward-Euler and TR-BDF2 runs apply to their inputs and solutions: the cache belongs to
// the circuit it is run on, a schedule's masks and a source callback's vectors have the circuit's sizes, and a
// solved state is finite.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "circuit/topology.hpp"

namespace pwl {
class DevicePool;
class PwlStateSpaceCache;
}  // namespace pwl

namespace solver {

class DeviceHistory;
struct SolverSnapshot;

// std::invalid_argument "{where}: the cache was built for another circuit ..." unless the cache was built over
// exactly this graph and pool (its factors would answer for other matrices).
void check_cache_circuit(const pwl::PwlStateSpaceCache& cache, const topology::Graph& graph,
                         const pwl::DevicePool& pool, const char* where);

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

}  // namespace solver
