#pragma once
// Fixed-step trapezoidal transient run over the per-mask factorisation cache: diode event iteration,
// Newton for smooth devices, commutation timing and damping, optional sub-step correction and inductor guards,
// step retries as halves, and exact resumption from a snapshot.
#include <Eigen/Core>

#include "circuit/topology.hpp"
#include "solvers/aborted.hpp"
#include "solvers/callbacks.hpp"
#include "solvers/records.hpp"
#include "solvers/snapshot.hpp"

namespace pwl {
class CacheUseGuard;
class DevicePool;
class PwlStateSpaceCache;
}  // namespace pwl

namespace solver {

// Runs opts.t_start .. opts.t_end in steps of opts.dt and returns the recorded samples and diagnostics.
//
// - cache: built (eagerly or lazily) for graph and pool at opts.dt, or with step 0 for a sequence of static
//   solves. The run holds it for its whole duration (a second run on the same cache is refused).
// - switch_fn is required; its masks must have graph.num_switches() bits (std::invalid_argument).
// - b_extra_fn, nonlinear_refresh, step_observer and should_continue may be empty; b_extra_fn must return
//   pool.state_size(graph) entries (std::invalid_argument).
// - A circuit with smooth nonlinear devices needs a nonlinear_refresh (std::invalid_argument otherwise).
// - initial_state (length state_size) and resume_from (a valid snapshot of this circuit) may be null; with
//   start_from_dc_op the DC operating point at t_start replaces either.
//
// - A step whose mask differs from the previous settled step's (a gate edge, a diode turning on or off) is taken
//   as two backward-Euler halves of dt/2 on the step's own matrix, and the companion history is then set from a
//   backward-Euler half step past it, so the trapezoidal rule does not ring across commutations (runs with linear
//   capacitors or inductors and no other device history; the schedule is asked once more, at t_start). A step
//   whose event iteration ends in a breach, a retried step and a sub-step-corrected one are not damped.
//
// Set-up errors are thrown as they are (std::invalid_argument, std::out_of_range, DC errors). A runtime
// failure during the steps that step halving cannot cure throws SimulationAborted with the samples recorded so
// far; analysis::Cancelled and errors that are not runtime errors pass through unchanged.
SimulationResult run_transient(const pwl::PwlStateSpaceCache& cache, const topology::Graph& graph,
                               const pwl::DevicePool& pool, const SimulationOptions& opts,
                               const SwitchScheduleFn& switch_fn, const BExtraFn& b_extra_fn, bool start_from_dc_op,
                               const NonlinearRefreshFn& nonlinear_refresh, const StepObserverFn& step_observer,
                               const Eigen::VectorXd* initial_state, const ShouldContinueFn& should_continue,
                               const SolverSnapshot* resume_from);

// The same run on a cache the caller already holds (`held` must guard `cache`, std::invalid_argument otherwise):
// a binding takes the hold before it releases the interpreter lock, so that no build or refactorisation on
// another thread lands between the run's checks of the cache and its first step.
SimulationResult run_transient(const pwl::CacheUseGuard& held, const pwl::PwlStateSpaceCache& cache,
                               const topology::Graph& graph, const pwl::DevicePool& pool,
                               const SimulationOptions& opts, const SwitchScheduleFn& switch_fn,
                               const BExtraFn& b_extra_fn, bool start_from_dc_op,
                               const NonlinearRefreshFn& nonlinear_refresh, const StepObserverFn& step_observer,
                               const Eigen::VectorXd* initial_state, const ShouldContinueFn& should_continue,
                               const SolverSnapshot* resume_from);

}  // namespace solver
