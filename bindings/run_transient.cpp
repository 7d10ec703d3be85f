// run_transient from Python: converts the arguments, runs the fixed-step trapezoidal kernel without the
// interpreter lock, and hands the result over without copying its buffers.
#include <pybind11/eigen.h>
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <memory>
#include <optional>
#include <stdexcept>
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

solver::SimulationResult run_transient_with_sources(
    TransientRunHolds& holds, const pwl::PwlStateSpaceCache& cache, const topology::Graph& graph,
    const pwl::DevicePool& pool, const solver::SimulationOptions& opts, const py::object& switch_fn,
    const solver::BExtraFn& b_extra_fn, bool start_from_dc_op, bool enable_nonlinear_refresh,
    const solver::StepObserverFn& step_observer, const py::object& initial_state,
    const ContinueCallable& continue_callable, const std::shared_ptr<streaming::LiveRing>& live_ring,
    const py::object& resume_from) {
    // 1. Native schedule objects are evaluated in place (the run asks once per step); anything else goes through
    // the interpreter per call, with its result checked. A chain's switch function holds its chain.
    static constexpr const char* kSwitchFn = "run_transient: switch_fn";
    solver::SwitchScheduleFn schedule;
    if (!holds.chains.switch_schedule_of(switch_fn, graph.num_switches(), kSwitchFn, schedule) &&
        !native_schedule_of(switch_fn, graph.num_switches(), kSwitchFn, schedule)) {
        require_schedule_callable(switch_fn, "run_transient", ", or a native schedule object");
        schedule = python_schedule(switch_fn, "switch_fn");
    }
    // Every chain the run drives reads and writes only positions of this circuit.
    holds.chains.check_indices("run_transient", pool.state_size(graph));
    const solver::ShouldContinueFn should_continue = python_should_continue(continue_callable.obj, "should_continue");

    // 2.
    const solver::NonlinearRefreshFn refresh =
        enable_nonlinear_refresh ? pwl::make_combined_diode_mosfet_refresh() : solver::NonlinearRefreshFn();

    // 3.
    std::optional<Eigen::VectorXd> x0;
    if (!initial_state.is_none())
        x0 = cast_checked<Eigen::VectorXd>(initial_state, "run_transient: initial_state", "a 1-D float64 vector or None");

    // 4. With a ring, the observer and continue callback are the ring's wrappers around the caller's own.
    if (live_ring && live_ring->state_size() != pool.state_size(graph))
        throw std::invalid_argument(fmt::format(
            "run_transient: live_ring holds rows of {} values but this circuit's state has {}; make the ring with "
            "LiveRingHandle(capacity, pool.state_size(graph))",
            live_ring->state_size(), pool.state_size(graph)));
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
        resume_from, "run_transient: resume_from", "SolverSnapshot or None");
    // Fields assigned from Python bypass the unpickling checks: refuse non-finite values and bring the integers
    // kept as doubles into range on the run's own copy.
    if (snapshot) snapshot->sanitize();

    // The run would let the later source silently override the snapshot; refuse the combination instead.
    if (snapshot && start_from_dc_op)
        throw std::invalid_argument(
            "run_transient: resume_from and start_from_dc_op=True cannot be combined — the DC operating point would "
            "replace the snapshot's state and history; pass one or the other");
    if (snapshot && x0)
        throw std::invalid_argument(
            "run_transient: resume_from and initial_state cannot be combined — the snapshot already holds the "
            "complete state; pass one or the other");

    // 7. The run reads its own copy of the options: other Python threads may assign to the object meanwhile.
    const solver::SimulationOptions run_opts = opts;
    solver::SimulationResult result;
    {
        // The holds were taken before any of the checks above, with the lock held: nothing that another thread
        // does while the lock is released reaches what this run reads.
        py::gil_scoped_release unlocked;
        result = solver::run_transient(holds.cache_hold, cache, graph, pool, run_opts, schedule, b_extra_fn,
                                       start_from_dc_op, refresh, observer, x0 ? &*x0 : nullptr, keep_going,
                                       snapshot ? &*snapshot : nullptr);
        if (feed) feed->finish(result);
    }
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
    if (!holds.chains.step_observer_of(step_observer.obj, "run_transient: step_observer", observer) &&
        !step_observer.obj.is_none())
        observer = step_observer.obj.cast<solver::StepObserverFn>();
    const solver::BExtraFn sources = run_source_vector(holds.chains, b_extra_callable.obj, "run_transient: b_extra_fn");
    return run_transient_with_sources(holds, cache, graph, pool, opts, switch_fn, sources, start_from_dc_op,
                                      enable_nonlinear_refresh, observer, initial_state, continue_callable, live_ring,
                                      resume_from);
}

void register_run_transient(py::module_& m) {
    m.def("run_transient", &run_transient_py,
          "Run a fixed-dt transient simulation. switch_fn(t) → SwitchStateMask; b_extra_fn(t) → Vector adds to "
          "b_constant at each step. `step_observer(t, x)` (optional) is a void callback fired at the start of every "
          "step BEFORE switch_fn/b_extra_fn evaluate — use it to update Python-side controller state (PI, "
          "comparator, etc.) so the next switch_fn call reads the new duty. Set `enable_nonlinear_refresh=True` for "
          "circuits with smooth-blend IdealDiode / SH1 MOSFET branches (constructs the refresh inside the binding to "
          "avoid Python-roundtrip aliasing of sparse-matrix references).",
          py::arg("cache"), py::arg("graph"), py::arg("pool"), py::arg("opts"), py::arg("switch_fn"),
          py::arg("b_extra_fn") = py::none(), py::arg("start_from_dc_op") = false,
          py::arg("enable_nonlinear_refresh") = false, py::arg("step_observer") = py::none(),
          py::arg("initial_state") = py::none(), py::arg("should_continue") = py::none(),
          py::arg("live_ring") = py::none(), py::arg("resume_from") = py::none());
}

}  // namespace tarvex_kernel_bindings
