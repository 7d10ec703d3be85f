#pragma once
// Variable-step TR-BDF2 transient run: a trapezoidal stage to t + γh and a BDF2 stage to t + h (γ = 2 − √2),
// the step controlled by a local-error estimate over every capacitor voltage, inductor current and integrated
// quantity of the device-history families. Steps land on switching edges (from a next-edge hint, or found by
// bisecting the schedule) and on piecewise-linear diode commutations (located by Illinois regula falsi), and
// take long steps in between. Linear stages reuse factorised step matrices across steps; smooth nonlinear
// devices are solved by Newton.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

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

struct TrBdf2Options {
    double t_start = 0.0;
    double t_end = 0.0;
    double rtol = 1e-4;
    double atol = 1e-6;
    double h_init = 0.0;       // <= 0: h_max / 100
    double h_max = 0.0;        // <= 0: automatic (span / 1000, lowered for periodic sources)
    double h_min = 0.0;        // <= 0: span · 1e-11
    std::uint64_t max_steps = 10000000;
    std::uint64_t max_event_iterations = 16;  // passes of each diode consistency loop; 0 = none
    double observer_period = 0.0;             // <= 0: the observer (if any) is called after every accepted step
    std::uint64_t max_newton_iterations = 50;
    double tol_newton_dx = 1e-9;
    double tol_newton_res = 1e-9;
    bool enable_newton_line_search = false;
    bool enable_newton_lm = false;
};

struct TrBdf2Stats {
    std::uint64_t n_accept = 0;
    std::uint64_t n_reject = 0;
    std::uint64_t n_gate_events = 0;
    std::uint64_t n_diode_events = 0;
    std::uint64_t n_solves = 0;
    std::uint64_t n_chatter_breaks = 0;
    std::uint64_t n_forced_accepts = 0;
    std::uint64_t n_ctrl_ticks = 0;
    std::uint64_t n_newton_retries = 0;
};

// One sample per accepted step (sample 0 at t_start) and the final snapshot.
//
// - cache: built over exactly this graph and pool; the run holds it (and so the circuit) for its duration.
// - switch_fn is required (masks of graph.num_switches() bits); b_extra_fn (state-size vectors),
//   next_edge_fn, should_continue and step_observer may be empty. The observer gets (t, x) at t_start and
//   then every observer_period, or after every accepted step when the period is not positive.
// - refresh is required when the circuit has smooth nonlinear devices other than nonlinear capacitors.
// - initial_state (length state_size) and resume_from (a valid snapshot of this circuit) may be null.
// - stats, when given, is only incremented.
//
// Diode flags: a step is never committed with a flag that its own end state contradicts. Flags wrong at a step's
// start are re-decided by very short steps (lengthened where their matrix is singular in floating point), then,
// when those keep disagreeing with the step, by the step's own end state; what settles at no step length down to
// h_min ends the run ("the diode flags do not settle ...").
//
// Set-up errors are thrown as they are (std::invalid_argument). A runtime failure during the steps (Newton or
// a singular system at the smallest step, diode flags that do not settle, a non-finite state, the step budget)
// throws SimulationAborted with the samples so far; analysis::Cancelled and errors that are not runtime errors
// pass through unchanged. Samples: a run that nothing but a Ctrl-C poll (analysis::SparseCheck) can end, and whose
// samples (at least one per h_max, up to max_steps) cannot fit in memory, throws SampleMemoryError before the
// first step; a run that runs out of memory storing a sample throws SampleMemoryError naming the samples stored.
SimulationResult run_transient_trbdf2(pwl::PwlStateSpaceCache& cache, const topology::Graph& graph,
                                      const pwl::DevicePool& pool, const TrBdf2Options& opts,
                                      const SwitchScheduleFn& switch_fn, const BExtraFn& b_extra_fn,
                                      const std::optional<Eigen::VectorXd>& initial_state, TrBdf2Stats* stats,
                                      const NextEdgeFn& next_edge_fn, const ShouldContinueFn& should_continue,
                                      const StepObserverFn& step_observer, const NonlinearRefreshFn& refresh,
                                      const SolverSnapshot* resume_from);

// The same run on a cache the caller already holds (`held` must guard `cache`, std::invalid_argument otherwise),
// for a binding that takes the hold before it releases the interpreter lock.
SimulationResult run_transient_trbdf2(const pwl::CacheUseGuard& held, pwl::PwlStateSpaceCache& cache,
                                      const topology::Graph& graph, const pwl::DevicePool& pool,
                                      const TrBdf2Options& opts, const SwitchScheduleFn& switch_fn,
                                      const BExtraFn& b_extra_fn, const std::optional<Eigen::VectorXd>& initial_state,
                                      TrBdf2Stats* stats, const NextEdgeFn& next_edge_fn,
                                      const ShouldContinueFn& should_continue, const StepObserverFn& step_observer,
                                      const NonlinearRefreshFn& refresh, const SolverSnapshot* resume_from);

class DeviceHistory;

// The same run over device-history families the caller built (run_transient_trbdf2 passes
// make_device_histories(graph, pool)): each must describe devices of this circuit, as that function's would.
SimulationResult run_transient_trbdf2_with_histories(
    std::vector<std::unique_ptr<DeviceHistory>> families, pwl::PwlStateSpaceCache& cache, const topology::Graph& graph,
    const pwl::DevicePool& pool, const TrBdf2Options& opts, const SwitchScheduleFn& switch_fn,
    const BExtraFn& b_extra_fn, const std::optional<Eigen::VectorXd>& initial_state, TrBdf2Stats* stats,
    const NextEdgeFn& next_edge_fn, const ShouldContinueFn& should_continue, const StepObserverFn& step_observer,
    const NonlinearRefreshFn& refresh, const SolverSnapshot* resume_from);

// The largest step of a run of `opts` on this circuit: opts.h_max when positive, otherwise a thousandth of the
// span, lowered to a twentieth of any PWM, sine or pulse source's period and a third of a pulse's width.
double trbdf2_step_bound(const topology::Graph& graph, const pwl::DevicePool& pool, const TrBdf2Options& opts);

// Steps of at most h_max that a run must take to end within h_min of the end of its span (saturating).
std::uint64_t trbdf2_forced_steps(double span, double h_min, double h_max) noexcept;

// std::invalid_argument naming h_max and max_steps when h_max alone forces more steps than max_steps, so the run
// could only end on its step budget. For callers whose budget is fixed; the run itself spends it (a caller may
// give a small one to stop early).
void require_trbdf2_step_budget(const topology::Graph& graph, const pwl::DevicePool& pool,
                                const TrBdf2Options& opts);

// The local truncation error of one TR-BDF2 step of length h for a quantity whose time derivative is f_n at the
// step start, f_gamma at the stage point and f_end at the step end: 2·h·K·(f_n/γ − f_γ/(γ(1 − γ)) + f_end/(1 − γ))
// with K = (4γ − 3γ² − 2)/(12(2 − γ)).
double trbdf2_local_error(double f_n, double f_gamma, double f_end, double h) noexcept;

}  // namespace solver
