// What a transient run hands back to Python: the result with its zero-copy sample view, the diagnostic records,
// and the plausibility scan of node voltages.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bindings/kernel_bindings.hpp"
#include "bindings/memory_errors.hpp"
#include "circuit/pool.hpp"
#include "circuit/topology.hpp"
#include "solvers/implausible.hpp"
#include "solvers/records.hpp"

namespace py = pybind11;

namespace tarvex_kernel_bindings {

namespace {

using solver::SimulationResult;

// A new list of objects that refer to the elements inside the result and keep it alive.
template <class T>
py::list referring_list(const std::vector<T>& items, const py::handle& owner) {
    // Each element is cast by reference with `owner` as keep-alive parent, so no element is
    // copied. Every entry in the returned list points into the result's vector and keeps the
    // result alive.
    py::list out;
    for (const T& item : items) out.append(py::cast(&item, py::return_value_policy::reference_internal, owner));
    return out;
}

py::array_t<double> states_view(const py::object& self) {
    const SimulationResult& r = self.cast<const SimulationResult&>();
    // A state_size of zero or below counts as width 0. That width leads to the empty-array branch
    // below instead of a view.
    const std::uint64_t width = r.states.state_size > 0 ? static_cast<std::uint64_t>(r.states.state_size) : 0;
    std::uint64_t rows = r.states.num_samples;
    // Never describe more rows than the buffer holds.
    if (width > 0 && rows > r.states.values.size() / width) rows = r.states.values.size() / width;
    const auto n = static_cast<py::ssize_t>(rows);
    const auto w = static_cast<py::ssize_t>(width);
    if (rows > 0 && width > 0) {
        // Zero-copy: the array's base is the result object, which therefore outlives every view.
        py::array_t<double> view({n, w}, {w * static_cast<py::ssize_t>(sizeof(double)),
                                          static_cast<py::ssize_t>(sizeof(double))},
                                 r.states.values.data(), self);
        // Making the view read-only stops Python from writing into the kernel's sample buffer
        // through it. Users must call `.copy()` to get a mutable array.
        view.attr("setflags")(py::arg("write") = false);
        return view;
    }
    // When either dimension is zero, a fresh array of shape (n, w) is returned, such as (0, 4) or
    // (5, 0). Unlike the view, it owns its memory and is writable.
    return py::array_t<double>({n, w});
}

// Spells 2^halvings as decimal text. A 64-bit shift is used only for 0 to 63, so 3 gives "8" and 1
// << 64 never overflows. Any other count goes to Python's integer power: 70 gives the exact
// 21-digit value, and a negative count such as -1 gives Python's float text "0.5".
std::string halving_divisor(std::int64_t halvings) {
    if (halvings >= 0 && halvings < 64) return std::to_string(std::uint64_t{1} << halvings);
    // Out of native range: let Python's integers spell 2**halvings.
    return py::str(py::int_(2).attr("__pow__")(py::int_(halvings)));
}

void bind_implausible(py::module_& m) {
    using solver::ImplausibleVoltage;
    // ImplausibleVoltage is registered here, before the two functions that return or take it.
    py::class_<ImplausibleVoltage>(m, "ImplausibleVoltage",
                                   "A node whose voltage left the range the circuit's own sources can account for. "
                                   "`node == -1` means the trace is plausible.")
        .def_readonly("node", &ImplausibleVoltage::node,
                      "Index of the node whose voltage was implausible (as in state_var_names()); -1 when none.")
        .def_readonly("peak", &ImplausibleVoltage::peak, "The largest |v| found at that node, in volts.")
        .def_readonly("source_scale", &ImplausibleVoltage::source_scale,
                      "The largest voltage the circuit's sources can produce (times step-up transformer ratios), "
                      "in volts; 0 when nothing was found.")
        .def_readonly("t_peak", &ImplausibleVoltage::t_peak, "Time of the sample holding `peak`, in seconds.");

    m.def(
        "find_implausible_voltage",
        [](const topology::Graph& graph, const pwl::DevicePool& pool, const SimulationResult& result, double factor) {
            // Both functions check that the graph and the pool belong to the same circuit before
            // they scan or describe anything. A mismatched pair is stopped at this check.
            pwl::require_same_circuit(graph, pool, "find_implausible_voltage");
            return solver::find_implausible_voltage(graph, pool, result, factor);
        },
        "Scan a finished run for a node voltage the circuit's sources cannot account for. Reads only; changes "
        "nothing.",
        py::arg("graph"), py::arg("pool"), py::arg("result"), py::arg("factor") = 100.0);
    m.def(
        "describe_implausible_voltage",
        [](const topology::Graph& graph, const pwl::DevicePool& pool, const ImplausibleVoltage& finding) {
            pwl::require_same_circuit(graph, pool, "describe_implausible_voltage");
            return solver::describe_implausible_voltage(graph, pool, finding);
        },
        "Explain a finding of find_implausible_voltage in words: the node, its peak against what the sources can "
        "produce, and the usual cause (an inductor whose current path opened). Empty text for `node == -1`.",
        py::arg("graph"), py::arg("pool"), py::arg("finding"));
}

// The four record types are read-only views. Python instances of them come from SimulationResult's
// list properties through referring_list, not from constructors; none of them defines py::init.
void bind_diagnostic_records(py::module_& m) {
    using solver::CommutationEvent;
    using solver::DtRetry;
    using solver::EventIterationBreach;
    using solver::InductorGuardAction;

    py::class_<InductorGuardAction>(
        m, "InductorGuardAction",
        "A post-solve guard OVERWROTE the solver's answer for an inductor current. `inductor_freeze_di_max` and "
        "`inductor_abs_clamp` do not solve anything — they replace a number the solver produced with one you "
        "configured — so a guard that fires means the plotted current is the LIMIT, not the circuit, and the model "
        "is missing something (usually a snubber across a path that opens).")
        .def_readonly("branch_id", &InductorGuardAction::branch_id, "Branch id of the guarded inductor.")
        .def_readonly("freeze_count", &InductorGuardAction::freeze_count, "Steps snapped back to the previous current.")
        .def_readonly("clamp_count", &InductorGuardAction::clamp_count, "Steps hard-limited to the absolute bound.")
        .def_readonly("t_first", &InductorGuardAction::t_first, "Time of the first step the guard fired, in s.")
        .def_readonly("worst_solved", &InductorGuardAction::worst_solved,
                      "The largest |i| the solver actually produced.")
        .def_readonly("reported_limit", &InductorGuardAction::reported_limit, "The |i| you see in the trace instead.")
        .def("total", &InductorGuardAction::total, "freeze_count + clamp_count.")
        .def("__repr__", [](const InductorGuardAction& a) {
            // The "fired" count comes from `total()`, so it includes both freeze and clamp steps.
            return fmt::format("<InductorGuardAction branch={} fired={}>", a.branch_id, a.total());
        });

    py::class_<DtRetry>(m, "DtRetry",
                        "A step the solver could not take at the nominal dt and re-took as 2^halvings sub-steps. The "
                        "sampling grid is unaffected; what changed is that the interval was integrated more finely "
                        "than requested.")
        .def_readonly("t", &DtRetry::t, "Time at the start of the re-taken step, in seconds.")
        .def_readonly("halvings", &DtRetry::halvings, "The step was re-taken as 2^halvings sub-steps.")
        .def_readonly("reason", &DtRetry::reason, "What the nominal-dt attempt reported.")
        .def("__repr__", [](const DtRetry& r) {
            // `{:f}` prints the time in fixed-point form with six decimals. For example, t = 0.001
            // with halvings 3 gives "<DtRetry t=0.001000 dt/8>".
            return fmt::format("<DtRetry t={:f} dt/{}>", r.t, halving_divisor(r.halvings));
        });

    // EventIterationBreach defines no `__repr__`, so it prints with pybind11's default object
    // repr.
    py::class_<EventIterationBreach>(m, "EventIterationBreach",
                                     "One time step where the diode event-iteration loop hit a mask cycle or its "
                                     "budget (SimulationOptions.max_event_iterations). The solver kept the last "
                                     "consistent solve and continued.")
        .def_readonly("t", &EventIterationBreach::t, "Time of the step, in seconds.")
        .def_readonly("iterations", &EventIterationBreach::iterations, "Solves the step took.")
        .def_readonly("cycle_detected", &EventIterationBreach::cycle_detected,
                      "True when the diode flags came back to a set already tried (a cycle), false when the "
                      "budget ran out.");

    py::class_<CommutationEvent>(m, "CommutationEvent",
                                 "Sub-step commutation timing event: a diode commutation inside a step, located "
                                 "by the sub-step correction (SimulationOptions.enable_substep_state_correction).")
        .def_readonly("t_estimated", &CommutationEvent::t_estimated,
                      "Estimated time of the commutation within the step, in seconds.")
        .def_readonly("branch_id", &CommutationEvent::branch_id, "Branch id of the diode.")
        .def_readonly("new_state", &CommutationEvent::new_state, "True when the diode turned on, False when off.")
        .def("__repr__", [](const CommutationEvent& e) {
            // `{:g}` picks the shorter of fixed and exponent form. For example, t_estimated
            // 2.5e-05 on branch 4 turning on gives "<CommutationEvent t=2.5e-05 branch=4 turns
            // on>".
            return fmt::format("<CommutationEvent t={:g} branch={} turns {}>", e.t_estimated, e.branch_id,
                               e.new_state ? "on" : "off");
        });
}

void bind_simulation_result(py::module_& m) {
    // py::dynamic_attr lets Python code set extra attributes on a result instance.
    // `final_snapshot` and the four record lists hand out references tied to this object, while
    // `times` is built anew on each read.
    py::class_<SimulationResult>(m, "SimulationResult",
                                 "Output of run_transient: parallel `times` and `states` arrays, plus event "
                                 "diagnostics. run_transient_trbdf2 and run_transient_bdf1 return it too; "
                                 "`final_snapshot` resumes the run.",
                                 py::dynamic_attr())
        .def_property_readonly(
            "times", [](const SimulationResult& r) { return float_list(r.times, "SimulationResult.times", "times"); },
            "Times of the recorded samples in seconds, one per row of `states` (a list of floats; wrap it in "
            "numpy.asarray for arithmetic). The fixed-step run records t_start + k·store_every·dt; resumed from "
            "a snapshot at its time, it keeps the step times of the run it continues, bit for bit.")
        .def_property_readonly(
            "final_snapshot",
            [](const SimulationResult& r) -> const solver::SolverSnapshot& { return r.final_snapshot; },
            py::return_value_policy::reference_internal,
            "Complete state at the end of the run. Pass it to run_transient(..., resume_from=...) to continue "
            "EXACTLY where this left off (run_transient_trbdf2(..., resume_from=...) continues to its tolerance). "
            "It refers into this result: setting its fields changes the result's snapshot; copy.copy or pickle "
            "make an independent one.")
        .def_property_readonly("states", &states_view,
                               "Recorded state samples as a read-only (num_steps, state_size) numpy view — zero-copy "
                               "over the kernel's contiguous buffer. Use `.copy()` for a mutable array. The columns "
                               "follow the builder's state_var_names() (node voltages, then branch currents).")
        .def_property_readonly("total_bytes", &SimulationResult::total_bytes,
                               "Estimated bytes held by the whole result: the contiguous sample buffer plus the "
                               "parallel times and diagnostic vectors.")
        .def_property_readonly("states_bytes", &SimulationResult::states_bytes,
                               "Bytes held by the contiguous sample buffer.")
        .def_property_readonly(
            "event_iteration_count", [](const SimulationResult& r) { return r.event_iteration_count; },
            "Per recorded sample, the number of diode event-iteration solves of that step minus one.")
        .def_property_readonly(
            "commutation_events",
            [](const py::object& self) {
                // The keep-alive parent is `self`, the Python result object itself. A record taken
                // from this list keeps the whole result alive after the caller drops the result.
                return referring_list(self.cast<const SimulationResult&>().commutation_events, self);
            },
            "CommutationEvent records of the sub-step correction; empty unless it was enabled.")
        .def_property_readonly(
            "inductor_guard_actions",
            [](const py::object& self) {
                return referring_list(self.cast<const SimulationResult&>().inductor_guard_actions, self);
            },
            "Inductors whose current a post-solve guard overwrote. Empty unless a guard was enabled AND fired.")
        .def_property_readonly(
            "dt_retries",
            [](const py::object& self) {
                return referring_list(self.cast<const SimulationResult&>().dt_retries, self);
            },
            "Steps that had to be re-taken at a reduced dt. Empty on a run that never needed one.")
        .def_property_readonly(
            "event_iteration_breaches",
            [](const py::object& self) {
                return referring_list(self.cast<const SimulationResult&>().event_iteration_breaches, self);
            },
            "EventIterationBreach records: steps whose diode event iteration cycled or ran out of its budget.")
        .def(
            "num_steps", [](const SimulationResult& r) { return static_cast<std::uint64_t>(r.times.size()); },
            "Number of recorded samples (rows of `states`), including the one at t_start.");
}

}  // namespace

void register_results(py::module_& m) {
    // The implausibility type and the record classes are registered before SimulationResult, whose
    // properties and functions hand out instances of them.
    bind_implausible(m);
    bind_diagnostic_records(m);
    bind_simulation_result(m);
}

}  // namespace tarvex_kernel_bindings
