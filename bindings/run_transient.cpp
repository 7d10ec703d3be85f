// run_transient from Python: converts the arguments, runs the fixed-step trapezoidal kernel without the
// interpreter lock, and hands the result over without copying its buffers.
#include <pybind11/eigen.h>
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "bindings/kernel_bindings.hpp"
#include "bindings/live_ring_feed.hpp"
#include "bindings/python_callbacks.hpp"
#include "bindings/run_transient.hpp"
#include "bindings/schedule_adapters.hpp"
#include "circuit/pool.hpp"
#include "circuit/topology.hpp"
#include "numerics/cache.hpp"
#include "numerics/refresh.hpp"
#include "solvers/aborted.hpp"
#include "solvers/live_ring.hpp"
#include "solvers/records.hpp"
#include "solvers/snapshot.hpp"
#include "solvers/transient.hpp"

namespace py = pybind11;

namespace tarvex_kernel_bindings {

solver::BExtraFn run_source_vector(RunChainHolds& chains, const py::object& b_extra_fn, const char* where) {
    solver::BExtraFn sources;
    if (chains.source_vector_of(b_extra_fn, where, sources)) return sources;
    return python_source_vector(b_extra_fn, "b_extra_fn");
}

namespace {

// A kernel message that starts with `kernel_name` (followed by ':' or '('), started with `where` instead.
std::string named_for(const std::string& message, const std::string& kernel_name, const std::string& where) {
    const bool named = message.compare(0, kernel_name.size(), kernel_name) == 0 && message.size() > kernel_name.size() &&
                       (message[kernel_name.size()] == ':' || message[kernel_name.size()] == '(');
    return named ? where + message.substr(kernel_name.size()) : message;
}

}  // namespace

solver::SimulationResult run_transient_with_sources(
    const char* where, TransientRunHolds& holds, const pwl::PwlStateSpaceCache& cache, const topology::Graph& graph,
    const pwl::DevicePool& pool, const solver::SimulationOptions& opts, const py::object& switch_fn,
    const solver::BExtraFn& b_extra_fn, bool start_from_dc_op, bool enable_nonlinear_refresh,
    const solver::StepObserverFn& step_observer, const py::object& initial_state,
    const ContinueCallable& continue_callable, const std::shared_ptr<streaming::LiveRing>& live_ring,
    const py::object& resume_from) {
    // 1. Native schedule objects are evaluated in place (the run asks once per step); anything else goes through
    // the interpreter per call, with its result checked. A chain's switch function holds its chain.
    const std::string switch_fn_name = fmt::format("{}: switch_fn", where);
    const char* const kSwitchFn = switch_fn_name.c_str();
    solver::SwitchScheduleFn schedule;
    if (!holds.chains.switch_schedule_of(switch_fn, graph.num_switches(), kSwitchFn, schedule) &&
        !native_schedule_of(switch_fn, graph.num_switches(), kSwitchFn, schedule)) {
        require_schedule_callable(switch_fn, where, ", or a native schedule object");
        schedule = python_schedule(switch_fn, "switch_fn");
    }
    // Every chain the run drives reads and writes only positions of this circuit.
    holds.chains.check_indices(where, pool.state_size(graph));
    const solver::ShouldContinueFn should_continue = python_should_continue(continue_callable.obj, "should_continue");

    // 2.
    const solver::NonlinearRefreshFn refresh =
        enable_nonlinear_refresh ? pwl::make_combined_diode_mosfet_refresh() : solver::NonlinearRefreshFn();

    // 3.
    std::optional<Eigen::VectorXd> x0;
    if (!initial_state.is_none())
        x0 = real_vector(initial_state, fmt::format("{}: initial_state", where).c_str(),
                         "a 1-D float64 vector or None");

    // 4. With a ring, the observer and continue callback are the ring's wrappers around the caller's own.
    // A ring of another width takes each state cut to its rows or padded with zeros; as that is rarely meant, the
    // caller hears of it.
    if (live_ring && live_ring->state_size() != pool.state_size(graph)) {
        const std::uint64_t ring = live_ring->state_size(), state = pool.state_size(graph);
        runtime_warnings({fmt::format(
            "{}: live_ring holds rows of {} values but this circuit's state has {}; {}. Make the ring with "
            "LiveRingHandle(capacity, pool.state_size(graph)) for whole states",
            where, ring, state,
            ring < state ? fmt::format("each row gets the state's first {} values (truncated)", ring)
                         : fmt::format("each row gets the {} state values followed by {} zeros", state, ring - state))});
    }
    std::optional<LiveRingFeed> feed;
    solver::StepObserverFn observer;
    solver::ShouldContinueFn keep_going;
    if (live_ring) {
        feed.emplace(live_ring, step_observer);
        observer = live_ring_observer(*feed);
        keep_going = live_ring_should_continue(live_ring, should_continue);
    } else {
        observer = step_observer;
        keep_going = should_continue;
    }
    keep_going = with_interrupt_poll(std::move(keep_going));

    // 6.
    std::optional<solver::SolverSnapshot> snapshot = optional_instance<solver::SolverSnapshot>(
        resume_from, fmt::format("{}: resume_from", where).c_str(), "SolverSnapshot or None");
    // Fields assigned from Python bypass the unpickling checks: refuse non-finite values and bring the integers
    // kept as doubles into range on the run's own copy.
    if (snapshot) snapshot->sanitize();

    // The run would let the later source silently override the snapshot; refuse the combination instead.
    if (snapshot && start_from_dc_op)
        throw std::invalid_argument(fmt::format(
            "{}: resume_from and start_from_dc_op=True cannot be combined — the DC operating point would replace the "
            "snapshot's state and history; pass one or the other",
            where));
    if (snapshot && x0)
        throw std::invalid_argument(fmt::format(
            "{}: resume_from and initial_state cannot be combined — the snapshot already holds the complete state; "
            "pass one or the other",
            where));

    // 7. The run reads its own copy of the options: other Python threads may assign to the object meanwhile.
    const solver::SimulationOptions run_opts = opts;
    solver::SimulationResult result;
    {
        // The holds were taken before any of the checks above, with the lock held: nothing that another thread
        // does while the lock is released reaches what this run reads.
        py::gil_scoped_release unlocked;
        try {
            result = solver::run_transient(holds.cache_hold, cache, graph, pool, run_opts, schedule, b_extra_fn,
                                           start_from_dc_op, refresh, observer, x0 ? &*x0 : nullptr, keep_going,
                                           snapshot ? &*snapshot : nullptr);
        } catch (const solver::SampleMemoryError& e) {
            // The kernel names its own run; the caller may be another Python function over it.
            throw solver::SampleMemoryError(named_for(e.what(), "run_transient", where));
        } catch (const std::invalid_argument& e) {
            throw std::invalid_argument(named_for(e.what(), "run_transient", where));
        } catch (solver::SimulationAborted& e) {
            throw solver::SimulationAborted(named_for(e.what(), "run_transient", where), std::move(e.partial),
                                            e.t_failed);
        }
        if (feed) feed->finish(result);
    }
    for (std::string& note : result.warnings) note = named_for(note, "run_transient", where);
    runtime_warnings(result.warnings);
    // 8. Returned by value: the binding moves it into the new Python object, buffers included.
    return result;
}

solver::SimulationResult run_transient_py(const pwl::PwlStateSpaceCache& cache, const topology::Graph& graph,
                                          const pwl::DevicePool& pool, const solver::SimulationOptions& opts,
                                          const py::object& switch_fn, const BExtraCallable& b_extra_callable,
                                          bool start_from_dc_op, bool enable_nonlinear_refresh,
                                          const ObserverCallable& step_observer, const py::object& initial_state,
                                          const ContinueCallable& continue_callable,
                                          const std::shared_ptr<streaming::LiveRing>& live_ring,
                                          const py::object& resume_from) {
    TransientRunHolds holds(cache, pool, live_ring);
    // A chain's observer runs natively, with its chain held; any other callable through the interpreter.
    solver::StepObserverFn observer;
    if (!holds.chains.step_observer_of(step_observer.obj, "run_transient: step_observer", observer,
                                       resume_from.is_none() ? std::numeric_limits<double>::quiet_NaN() : opts.t_start) &&
        !step_observer.obj.is_none())
        observer = step_observer.obj.cast<solver::StepObserverFn>();
    const solver::BExtraFn sources = run_source_vector(holds.chains, b_extra_callable.obj, "run_transient: b_extra_fn");
    return run_transient_with_sources("run_transient", holds, cache, graph, pool, opts, switch_fn, sources, start_from_dc_op,
                                      enable_nonlinear_refresh, observer, initial_state, continue_callable, live_ring,
                                      resume_from);
}

void register_run_transient(py::module_& m) {
    m.def("run_transient", &run_transient_py,
          "Run a fixed-dt transient simulation: trapezoidal steps from opts.t_start to opts.t_end with step opts.dt "
          "(all in seconds; the cache must be built with the same dt). Returns a SimulationResult: `times` (s) and `states`, one "
          "row per recorded step (every opts.store_every-th, the first at t_start), whose columns follow "
          "builder.state_var_names() (node voltages, then branch currents).\n\n"
          "- switch_fn(t) -> SwitchStateMask of graph.num_switches bits, or a native schedule (NativePwm2Switch, "
          "the make_*_fn makers, a chain's make_chain_switch_fn), which runs without the interpreter. Bits are "
          "the switches and diodes in the order they were added; the run decides the diodes' bits itself.\n"
          "- b_extra_fn(t) -> vector of the state size added to the source vector each step (e.g. a chain's "
          "make_b_extra_fn), or None. A step taken as two backward-Euler half steps (a switch-configuration "
          "change, a start the circuit contradicts, a source corner) also calls it at the half steps t - dt/2, t "
          "and t + dt/2 (t the step's end), so make it a function of t that does not count its calls.\n"
          "- start_from_dc_op=True starts from the DC operating point instead of zero.\n"
          "- enable_nonlinear_refresh=True is needed for circuits with smooth (Newton-solved) diodes, MOSFETs or "
          "IGBTs.\n"
          "- step_observer(t, x), or a chain's make_step_observer(dt), is called at the start of every step "
          "before switch_fn and b_extra_fn, e.g. to update a controller that switch_fn reads.\n"
          "- initial_state: the state vector to start from (length pool.state_size(graph), in state_var_names() "
          "order; builder.initial_state() gives the recorded c0/i0 values); without it the run starts from "
          "zero. Capacitor currents and inductor voltages start at zero.\n"
          "- should_continue() -> bool is asked every step; False ends the run early with the samples so far "
          "(no exception). With start_from_dc_op=True a DC solve that lasts over 10 ms asks it too, about every 10 "
          "ms; False there ends the run before its first sample, and it returns a result with no samples and a "
          "final_snapshot that is not valid. Ctrl-C raises KeyboardInterrupt, there as during the steps.\n"
          "- live_ring: a LiveRingHandle(capacity, pool.state_size(graph)) that the run fills with (t, x) as it "
          "goes, for another thread to read; its request_stop() ends the run like should_continue.\n"
          "- resume_from: a SolverSnapshot (a result's final_snapshot) to continue exactly where that run ended; "
          "not together with initial_state or start_from_dc_op.\n\n"
          "A step whose solution is not finite raises SimulationAborted, whose `partial` holds the samples before "
          "it.",
          py::arg("cache"), py::arg("graph"), py::arg("pool"), py::arg("opts"), py::arg("switch_fn"),
          py::arg("b_extra_fn") = py::none(), py::arg("start_from_dc_op") = false,
          py::arg("enable_nonlinear_refresh") = false, py::arg("step_observer") = py::none(),
          py::arg("initial_state") = py::none(), py::arg("should_continue") = py::none(),
          py::arg("live_ring") = py::none(), py::arg("resume_from") = py::none());
}

}  // namespace tarvex_kernel_bindings
