// run_transient_bdf1 and run_transient_trbdf2 from Python: argument conversion, the TR-BDF2 options the binding
// fixes or defaults, the native two-switch schedule with its edge hints, and the run without the interpreter lock.
#include <pybind11/eigen.h>
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <initializer_list>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "bindings/block_chain.hpp"
#include "bindings/kernel_bindings.hpp"
#include "bindings/python_callbacks.hpp"
#include "bindings/run_transient.hpp"
#include "circuit/builder.hpp"
#include "circuit/pool.hpp"
#include "circuit/topology.hpp"
#include "control/schedules.hpp"
#include "numerics/cache.hpp"
#include "numerics/refresh.hpp"
#include "solvers/records.hpp"
#include "solvers/snapshot.hpp"
#include "solvers/transient_bdf1.hpp"
#include "solvers/transient_trbdf2.hpp"

namespace py = pybind11;

namespace tarvex_kernel_bindings {

namespace {

// Native adapters over a NativePwm2Switch that the call's own argument keeps alive: no Python reference, so the
// run may copy and drop them without the lock.
struct Pwm2Schedule {
    // Borrowed, not owned: nothing here keeps the switch object alive, so an adapter must not be
    // used after the call that built it returns.
    const sources::NativePwm2Switch* pwm;
    // Forwards to the switch object's call operator, giving its switch state mask at time t; every
    // copy of the adapter reads the same object.
    topology::SwitchStateMask operator()(double t) const { return (*pwm)(t); }
};
// Built over the same object as Pwm2Schedule, so the edge hints and the reported states come from
// one schedule.
struct Pwm2NextEdge {
    const sources::NativePwm2Switch* pwm;
    // Returns whatever the switch object reports as its next edge after t; what it gives past its
    // last edge is that object's choice.
    double operator()(double t) const { return pwm->next_edge_after(t); }
};

using BExtraArg = CallableOrNone<Eigen::VectorXd(double)>;
using ContinueArg = CallableOrNone<bool()>;

// Converts every Python argument into a native callback with the lock held, then runs the solver
// with the lock released; the builder is passed whole, so the solver assembles from it rather than
// from a cache.
solver::SimulationResult run_transient_bdf1_py(const builder::CircuitBuilder& builder,
                                               const solver::SimulationOptions& opts, const py::object& switch_arg,
                                               const BExtraArg& b_extra_arg, bool start_from_dc_op,
                                               const ObserverCallable& step_observer) {
    // Held before anything is checked, with the lock held (see TransientRunHolds).
    const pwl::PoolUseGuard hold(builder.pool());
    // Collects the chain objects the callbacks drive, so they stay held for the run and their
    // state indices can be checked in one place.
    RunChainHolds chains;
    // Stays empty when the observer is neither a chain observer nor a Python callable, i.e. when
    // it is None.
    solver::StepObserverFn observer;
    if (!chains.step_observer_of(step_observer.obj, "run_transient_bdf1: step_observer", observer) &&
        !step_observer.obj.is_none())
        observer = step_observer.obj.cast<solver::StepObserverFn>();
    // A chain's switch function is still called through the interpreter here, but its chain is held all the same.
    chains.hold_switch_fn_chain(switch_arg, "run_transient_bdf1: switch_fn");
    // Built before check_indices, so that check also covers any chain this conversion registered
    // in chains.
    const solver::BExtraFn b_extra_fn = run_source_vector(chains, b_extra_arg.obj, "run_transient_bdf1: b_extra_fn");
    // The bound is the state size the pool reports for the builder's graph; an index outside it is
    // refused before the run starts.
    chains.check_indices("run_transient_bdf1", builder.pool().state_size(builder.graph()));
    // Callback results are checked per call: a wrong type is a TypeError naming the callback.
    require_schedule_callable(switch_arg, "run_transient_bdf1", "");
    // This schedule calls the Python switch_fn; unlike the TR-BDF2 path, no native switch object
    // is evaluated directly here.
    const solver::SwitchScheduleFn switch_fn = python_schedule(switch_arg, "switch_fn");
    const solver::SimulationOptions run_opts = opts;  // other threads may assign to the Python object meanwhile
    // Default-constructed so it can be assigned inside the unlocked block and returned once the
    // lock is back.
    solver::SimulationResult result;
    {
        // No Python object may be touched in this scope; everything the run uses was converted
        // above.
        py::gil_scoped_release unlocked;
        // An empty continue callback wrapped with interrupt polling: the run has no user stop
        // condition, only the poll.
        result = solver::run_transient_bdf1(builder, run_opts, switch_fn, b_extra_fn, start_from_dc_op, observer,
                                            with_interrupt_poll({}));
    }
    // The lock has been reacquired here, when unlocked went out of scope.
    return result;
}

// Maps the flat Python arguments onto TR-BDF2 options, picks a switch schedule (chain, native
// two-switch object or Python callable), converts the start state or snapshot, runs without the
// lock and returns the result together with a dict of step counts.
py::tuple run_transient_trbdf2_py(pwl::PwlStateSpaceCache& cache, const topology::Graph& graph,
                                  const pwl::DevicePool& pool, double t_start, double t_end, double rtol, double atol,
                                  double h_init, double h_max, const py::object& switch_fn,
                                  const BExtraArg& b_extra_arg, const py::object& initial_state,
                                  std::uint64_t max_event_iterations, const ContinueArg& continue_arg,
                                  double observer_period, const py::object& step_observer,
                                  bool enable_nonlinear_refresh, std::uint64_t max_newton_iterations,
                                  double tol_newton_dx, double tol_newton_res, bool enable_newton_line_search,
                                  bool enable_newton_lm, const py::object& resume_from) {
    // Held before anything is checked, with the lock held (see TransientRunHolds).
    const pwl::CacheUseGuard hold_cache(cache);
    // Both guards are taken before any check, so the cache and pool stay held through every
    // conversion below, including those that run Python code.
    const pwl::PoolUseGuard hold_pool(pool);
    // Every chain registered below must be in place before check_indices and before the lock is
    // released.
    RunChainHolds chains;

    // 1. A Newton tolerance that is not positive, NaN included, takes the default.
    solver::TrBdf2Options o;
    o.t_start = t_start;
    o.t_end = t_end;
    o.rtol = rtol;
    o.atol = atol;
    o.h_init = h_init;
    o.h_max = h_max;
    // No lower step limit is exposed to Python; it is always zero here.
    o.h_min = 0.0;
    // The fixed cap on accepted steps that the docstring states; the budget check below compares
    // the span against it.
    o.max_steps = 10000000;
    // Zero selects the fallback: max_event_iterations = 0 gives 16 passes, while 5 stays 5.
    o.max_event_iterations = max_event_iterations == 0 ? 16 : max_event_iterations;
    // Passed unchanged; the run treats a period <= 0 as calling the observer after every accepted
    // step.
    o.observer_period = observer_period;
    // Zero selects 50 Newton iterations; any other count is kept as given.
    o.max_newton_iterations = max_newton_iterations == 0 ? 50 : max_newton_iterations;
    // The comparison is false for NaN as well as for 0 or -3, so each of those gives 1e-9, while
    // 1e-12 is kept.
    o.tol_newton_dx = tol_newton_dx > 0.0 ? tol_newton_dx : 1e-9;
    o.tol_newton_res = tol_newton_res > 0.0 ? tol_newton_res : 1e-9;
    o.enable_newton_line_search = enable_newton_line_search;
    o.enable_newton_lm = enable_newton_lm;
    // The step cap is fixed here: a span that h_max alone makes longer could only end on it, seconds later,
    // unless should_continue ends it first.
    if (continue_arg.obj.is_none()) solver::require_trbdf2_step_budget(graph, pool, o);

    // 2.
    const solver::NonlinearRefreshFn refresh =
        enable_nonlinear_refresh ? pwl::make_combined_diode_mosfet_refresh() : solver::NonlinearRefreshFn();

    // 3. Arguments and callback results of the wrong type are TypeErrors naming them, as in run_transient.
    const solver::BExtraFn b_extra_fn = run_source_vector(chains, b_extra_arg.obj, "run_transient_trbdf2: b_extra_fn");
    // The Python callback, or None, is wrapped so interrupts are polled too; the step-budget check
    // above was skipped only when a callback was given.
    const solver::ShouldContinueFn should_continue =
        with_interrupt_poll(python_should_continue(continue_arg.obj, "should_continue"));

    // 4. Only the two-switch object is evaluated natively here, and only it gives edge hints.
    solver::SwitchScheduleFn schedule;
    // Left empty except for the native two-switch case, so with chain and Python schedules the run
    // finds edges itself by bisection.
    solver::NextEdgeFn next_edge;
    // Tried first: a chain's switch function fills schedule and is evaluated natively, with no
    // Python call per step.
    if (chains.switch_schedule_of(switch_fn, graph.num_switches(), "run_transient_trbdf2: switch_fn", schedule)) {
        // a chain's switch function, evaluated natively with its chain held
    } else if (py::isinstance<sources::NativePwm2Switch>(switch_fn)) {
        // A pointer into the object switch_fn refers to; switch_fn outlives the run, so the
        // adapters below stay valid.
        const auto* pwm = switch_fn.cast<const sources::NativePwm2Switch*>();
        // Refuses a switch object whose width differs from the graph's switch count, naming the
        // argument.
        pwm->check_width(graph.num_switches(), "run_transient_trbdf2: switch_fn");
        schedule = Pwm2Schedule{pwm};
        next_edge = Pwm2NextEdge{pwm};
    } else {
        // Anything else must be callable; the suffix makes the error message name the native
        // switch object as also accepted.
        require_schedule_callable(switch_fn, "run_transient_trbdf2", ", or a NativePwm2Switch");
        // Each call goes back through the interpreter and its result is checked per call.
        schedule = python_schedule(switch_fn, "switch_fn");
    }

    // 5.
    require_callable(step_observer, "run_transient_trbdf2", "step_observer");
    // Stays empty when step_observer is None.
    solver::StepObserverFn observer;
    // A chain observer is given t_start when resuming from a snapshot, and NaN for a fresh run.
    if (!chains.step_observer_of(step_observer, "run_transient_trbdf2: step_observer", observer,
                                 resume_from.is_none() ? std::numeric_limits<double>::quiet_NaN() : t_start) &&
        !step_observer.is_none())
        observer = step_observer.cast<solver::StepObserverFn>();
    // Run after schedule, source and observer are set up, so every chain they registered is
    // checked against the pool's state size.
    chains.check_indices("run_transient_trbdf2", pool.state_size(graph));

    // 6.
    solver::TrBdf2Stats stats;
    // Assigned by the run inside the unlocked block below.
    solver::SimulationResult result;

    // 7. Converted once every chain the run drives is held: the conversion may run Python code.
    std::optional<Eigen::VectorXd> x0;
    // Without it x0 stays empty, and the run starts from zero or from the snapshot.
    if (!initial_state.is_none())
        x0 = real_vector(initial_state, "run_transient_trbdf2: initial_state", "a 1-D float64 vector or None");
    // None gives an empty optional; any other type is refused with a message naming the accepted
    // ones.
    std::optional<solver::SolverSnapshot> snapshot = optional_instance<solver::SolverSnapshot>(
        resume_from, "run_transient_trbdf2: resume_from", "SolverSnapshot or None");
    if (snapshot) snapshot->sanitize();  // fields assigned from Python bypass the unpickling checks
    // The run would let the snapshot silently override the initial state; refuse the combination instead.
    if (snapshot && x0)
        throw std::invalid_argument(
            "run_transient_trbdf2: resume_from and initial_state cannot be combined — the snapshot already holds the "
            "complete state; pass one or the other");

    // 8.
    {
        // Released only after every Python conversion and check above is done; nothing in this
        // scope touches Python objects.
        py::gil_scoped_release unlocked;
        // The snapshot goes by pointer, null when not resuming; stats is filled in place as the
        // run proceeds.
        result = solver::run_transient_trbdf2(hold_cache, cache, graph, pool, o, schedule, b_extra_fn, x0, &stats,
                                              next_edge, should_continue, observer, refresh,
                                              snapshot ? &*snapshot : nullptr);
    }

    // 9.
    py::dict counts;
    // Each count is wrapped in a Python int after the run has returned and the lock is held again.
    counts["n_accept"] = py::int_(stats.n_accept);
    counts["n_reject"] = py::int_(stats.n_reject);
    counts["n_gate_events"] = py::int_(stats.n_gate_events);
    counts["n_diode_events"] = py::int_(stats.n_diode_events);
    counts["n_solves"] = py::int_(stats.n_solves);
    counts["n_chatter_breaks"] = py::int_(stats.n_chatter_breaks);
    counts["n_forced_accepts"] = py::int_(stats.n_forced_accepts);
    counts["n_ctrl_ticks"] = py::int_(stats.n_ctrl_ticks);
    counts["n_newton_retries"] = py::int_(stats.n_newton_retries);
    // 10. The result's buffers move into the Python object.
    return py::make_tuple(py::cast(std::move(result)), counts);
}

}  // namespace

// Adds both stiff-solver entry points to the module; only the TR-BDF2 one takes a cache, graph and
// pool.
void register_stiff_runs(py::module_& m) {
    // Argument names and defaults follow the py::arg list; b_extra_fn and step_observer default to
    // None.
    m.def("run_transient_bdf1", &run_transient_bdf1_py,
          "BDF1 (implicit Euler) transient simulation over the builder's circuit, from opts.t_start to opts.t_end "
          "with step opts.dt (seconds). L-stable: it damps the ringing the trapezoidal rule shows on stiff "
          "circuits, at first-order accuracy; it assembles and factorises every step, so it needs no cache and is "
          "slower. Returns a SimulationResult (columns in state_var_names() order).\n\n"
          "Takes the CircuitBuilder itself (not a cache, graph and pool). It has no initial_state, resume_from, "
          "should_continue or live ring: a run starts from zero, or from the DC operating point with "
          "start_from_dc_op=True. It refuses piecewise-linear diodes (add_diode, body diodes), smooth devices and "
          "nonlinear capacitors; switches are driven by switch_fn(t) (called through the interpreter, also for a "
          "chain's switch function). b_extra_fn and step_observer are as in run_transient.",
          py::arg("builder"), py::arg("opts"), py::arg("switch_fn"), py::arg("b_extra_fn") = py::none(),
          py::arg("start_from_dc_op") = false, py::arg("step_observer") = py::none());
    // The zero defaults for max_event_iterations, max_newton_iterations and both Newton tolerances
    // are mapped to their fallbacks inside run_transient_trbdf2_py, not by pybind11.
    m.def("run_transient_trbdf2", &run_transient_trbdf2_py,
          "Variable-step TR-BDF2 transient: L-stable, 2nd order, LTE-controlled step, gate edges "
          "landed by bisection, diode crossings localized by Illinois. Returns (SimulationResult, stats dict). "
          "The run goes from t_start to t_end (seconds) and lands exactly on switch-schedule edges (from "
          "NativePwm2Switch's own edge list, otherwise found by bisection) and on diode crossings. The cache "
          "needs no build: the run factorises what it meets. The result holds one sample per accepted step, the "
          "first at t_start, columns in state_var_names() order.\n\n"
          "- rtol, atol: relative and absolute local-error tolerances (an rtol below 2.2e-14 is raised to it; "
          "both below it are refused).\n"
          "- h_init: first step in seconds (<= 0 or NaN: h_max / 100). h_max: largest step (<= 0 or NaN: "
          "automatic, the span / 1000, lowered for periodic sources).\n"
          "- switch_fn(t) -> SwitchStateMask or a native schedule; b_extra_fn(t) as in run_transient.\n"
          "- initial_state: state vector to start from (zero without it); resume_from: a SolverSnapshot to "
          "continue from, to tolerance (not with initial_state).\n"
          "- max_event_iterations: passes of each diode consistency loop (0, the default, means 16).\n"
          "- should_continue() -> bool, asked before every step; False ends the run early.\n"
          "- step_observer(t, x): called at t_start and then every observer_period seconds, or after every "
          "accepted step when observer_period <= 0 (the default).\n"
          "- enable_nonlinear_refresh=True for smooth (Newton-solved) devices; max_newton_iterations (0: 50), "
          "tol_newton_dx and tol_newton_res (<= 0 or NaN: 1e-9), enable_newton_line_search and enable_newton_lm "
          "set the Newton iteration as in SimulationOptions.\n\n"
          "stats is a dict of counts: n_accept (accepted steps), n_reject (rejected step attempts), "
          "n_gate_events (schedule edges landed on), n_diode_events (diode commutations: one per diode each time "
          "its state changes, at a crossing located inside a step or at a gate edge, where the diodes settle to "
          "the new switch state; the result's commutation_events lists them), n_solves "
          "(linear solves), n_chatter_breaks (entries into end-state mode: the step's own end state decided the "
          "diode flags after short-step re-decisions kept disagreeing), n_forced_accepts (steps accepted at the "
          "smallest step length although over the tolerance), n_ctrl_ticks (step_observer calls) and "
          "n_newton_retries (steps retried shorter after Newton failed). Failures during the steps raise "
          "SimulationAborted with the samples so far in `partial`.\n\n"
          "A run may take at most 10,000,000 steps. Without should_continue, a span that h_max alone cuts into "
          "more is refused at once (ValueError), and so is a run whose samples (at least one per h_max) cannot fit "
          "in memory (MemoryError); a run that runs out of memory while it stores raises "
          "MemoryError naming the samples stored.",
          py::arg("cache"), py::arg("graph"), py::arg("pool"), py::arg("t_start"), py::arg("t_end"), py::arg("rtol"),
          py::arg("atol"), py::arg("h_init"), py::arg("h_max"), py::arg("switch_fn"),
          py::arg("b_extra_fn") = py::none(), py::arg("initial_state") = py::none(),
          py::arg("max_event_iterations") = 0, py::arg("should_continue") = py::none(),
          py::arg("observer_period") = 0.0, py::arg("step_observer") = py::none(),
          py::arg("enable_nonlinear_refresh") = false, py::arg("max_newton_iterations") = 0,
          py::arg("tol_newton_dx") = 0.0, py::arg("tol_newton_res") = 0.0,
          py::arg("enable_newton_line_search") = false, py::arg("enable_newton_lm") = false,
          py::arg("resume_from") = py::none());
}

}  // namespace tarvex_kernel_bindings
