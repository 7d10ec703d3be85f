#pragma once
// Helpers shared by the DC sources; not part of the public interface.
#include <cstdint>
#include <string>

#include <Eigen/Core>

#include "numerics/dc.hpp"

namespace pwl {

struct PwlSegment;

namespace dc_internal {

// std::invalid_argument unless the mask is as wide as the circuit's switch count.
void check_mask(const topology::Graph& graph, const topology::SwitchStateMask& mask, const char* where);

// Newton iteration limit from a signed count: negative allows none.
std::uint64_t newton_limit(std::int64_t max_iterations) noexcept;

// The conductance floor a gmin value really applies: negative or non-finite counts as 0.
double effective_gmin(double gmin) noexcept;

// DC system {A compressed, b, state_size = len(b)} without a solver.
PwlSegment dc_system(const topology::Graph& graph, const DevicePool& pool, const topology::SwitchStateMask& mask,
                     double t_eval, double gmin, double source_scale);

// Infinity norm and its first index; any non-finite entry makes it +inf at that entry. {0, -1} when empty.
DCResidual inf_norm(const Eigen::VectorXd& f) noexcept;

// std::runtime_error "{head} for mask {mask}{tail}{explanation}" when the DC system of this mask lacks an
// equation (a floating subnet, a loop of voltage sources, ...), which no solver setting can supply.
void refuse_singular_dc(const topology::Graph& graph, const DevicePool& pool, const topology::SwitchStateMask& mask,
                        const NonlinearRefreshFn& refresh, double t_eval, const char* head, const char* tail = "");

// A solve that overflows returns inf or NaN states without failing itself: std::runtime_error naming the first
// such unknown, or the equation whose residual overflows.
void require_finite_solution(const topology::Graph& graph, const DevicePool& pool, const Eigen::VectorXd& x,
                             const char* who);
void require_finite_residual(const topology::Graph& graph, const DevicePool& pool, const DCResidual& r,
                             const char* who);

// "{who}: converged on the regularized system but the answer does not satisfy the original circuit (...)".
std::string regularized_mismatch(const char* who, const topology::Graph& graph, const DevicePool& pool,
                                 const DCResidual& r, double bound);

}  // namespace dc_internal
}  // namespace pwl
