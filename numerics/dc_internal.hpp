#pragma once
// Helpers shared by the DC sources; not part of the public interface.
#include <chrono>
#include <cstdint>
#include <exception>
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

// ---- Stopping a solve from inside its iterations ----------------------------------------------------------------

// Whatever stops a DC solve from inside: Cancelled, or the exception of the continue callback itself (a Python
// KeyboardInterrupt, say). It derives from no standard exception, so the handlers that take a failing rung for a
// reason to refine the ramp or to try the next strategy let it pass; the public entry points rethrow what it
// carries.
struct StopRequest {
    std::exception_ptr error;
};

// Asks the caller's continue callback: at once at the fixed polls, and from inside the iterations at most once
// per kPeriod, so that an iteration pays a clock read. Every stop leaves as a StopRequest.
class StopPoll {
public:
    StopPoll() = default;  // never stops
    // Keeps a reference to should_continue, which must outlive the poll.
    explicit StopPoll(const ShouldContinueFn& should_continue);
    StopPoll(const StopPoll&) = delete;
    StopPoll& operator=(const StopPoll&) = delete;

    // Asks now; false stops with Cancelled(name, progress_index), the index clamped to int32.
    void ask(const char* name, std::int64_t progress_index);
    // Names the loop at work and its progress, for the stops that follow, and asks if a period has passed.
    void at(const char* name, std::int64_t progress_index) {
        name_ = name;
        progress_ = progress_index;
        tick();
    }
    // Asks, under the current name, if a period has passed since the last question.
    void tick() {
        if (fn_ && std::chrono::steady_clock::now() >= due_) ask(name_, progress_);
    }
    // The refresh with a tick() before every call: Newton calls it once per iteration. Empty stays empty. The
    // result refers to this poll and to nothing else.
    NonlinearRefreshFn watching(NonlinearRefreshFn refresh);

private:
    static constexpr std::chrono::milliseconds kPeriod{10};
    const ShouldContinueFn* fn_ = nullptr;
    const char* name_ = "compute_dc_op";
    std::int64_t progress_ = -1;
    std::chrono::steady_clock::time_point due_{};
};

// body(), with a StopRequest turned back into the exception it carries.
template <class Body>
auto rethrowing_stops(Body&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const StopRequest& stop) {
        std::rethrow_exception(stop.error);
    }
}

// The homotopies with a poll in their iterations; the public functions pass one that never stops.
Eigen::VectorXd gmin_stepped(const topology::Graph& graph, const DevicePool& pool,
                             const topology::SwitchStateMask& mask, const NonlinearRefreshFn& refresh, double t_eval,
                             const GminSteppingConfig& config, DCSolveReport* report, StopPoll& poll);
Eigen::VectorXd source_stepped(const topology::Graph& graph, const DevicePool& pool,
                               const topology::SwitchStateMask& mask, const NonlinearRefreshFn& refresh,
                               const SourceSteppingConfig& config, double t_eval, DCSolveReport* report,
                               StopPoll& poll);
Eigen::VectorXd pseudo_transient(const topology::Graph& graph, const DevicePool& pool,
                                 const topology::SwitchStateMask& mask, const NonlinearRefreshFn& refresh,
                                 const detail::PseudoTransientConfig& config, double t_eval, StopPoll& poll);

}  // namespace dc_internal
}  // namespace pwl
