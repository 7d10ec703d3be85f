// SimulationOptions in Python: the inputs of the fixed-step runs, with the kernel's defaults.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "bindings/fields.hpp"
#include "bindings/kernel_bindings.hpp"
#include "solvers/records.hpp"

namespace py = pybind11;

namespace tarvex_kernel_bindings {

// Adds SimulationOptions to the module m as a Python class with two constructors, read-write
// properties for the run inputs and three query methods. Most fields use field_getter and
// field_setter with the field's own name, so the name string and the member pointer in each pair
// must agree. max_newton_iterations has its own pair of lambdas because its Python type and its
// kernel type differ. The defaults stated in the docstrings belong to SimulationOptions itself and
// are not set anywhere in this registration.
void register_simulation_options(py::module_& m) {
    using solver::SimulationOptions;
    // The class uses pybind11's default holder, so each instance built from Python owns its
    // SimulationOptions. LoadedCircuit.options hands out a reference into a loaded circuit
    // instead, so writes through that object change the loaded circuit's options and not a copy.
    py::class_<SimulationOptions>(m, "SimulationOptions",
                                  "Inputs to run_transient: time window + dt + Newton / event-iteration knobs. "
                                  "SimulationOptions(t_start, t_end, dt), times in seconds, or SimulationOptions() "
                                  "with the defaults.")
        .def(py::init<>())
        .def(py::init([](double t_start, double t_end, double dt) {
                 // Starts from a default-constructed value so that every field outside the time
                 // window keeps the kernel default. Nothing is checked here:
                 // SimulationOptions(0.02, 0.0, 1e-7) is built as given, and only valid() and
                 // expected_step_count() report the window as unusable, the latter by returning 0.
                 SimulationOptions o;
                 o.t_start = t_start;
                 o.t_end = t_end;
                 // The docstring requires dt to match the step the cache was built with, but
                 // nothing in this constructor compares the two; a mismatch is accepted here
                 // without complaint.
                 o.dt = dt;
                 // Returned by value; pybind11 moves it into the new Python instance, so the
                 // lambda keeps no state between calls.
                 return o;
             }),
             py::arg("t_start"), py::arg("t_end"), py::arg("dt"))
        .def_property("t_start", field_getter(&SimulationOptions::t_start),
                      field_setter("t_start", &SimulationOptions::t_start),
                      "Time of the first sample, in seconds. Offset it by a fraction of `dt` (e.g. 0.25·dt) so "
                      "that no gate edge lands on a step time.")
        .def_property("t_end", field_getter(&SimulationOptions::t_end),
                      field_setter("t_end", &SimulationOptions::t_end), "End of the time window, in seconds.")
        .def_property("dt", field_getter(&SimulationOptions::dt),
                      field_setter("dt", &SimulationOptions::dt),
                      "Fixed step in seconds; must equal the step the cache was built with (`build(dt)` or "
                      "`build_lazy(dt)`).")
        .def_property("store_every", field_getter(&SimulationOptions::store_every),
                      field_setter("store_every", &SimulationOptions::store_every),
                      "Output decimation: record every m-th step (default 1 = every step). The solver still "
                      "integrates at `dt`; only what is STORED changes, and the recorded grid stays uniform at m*dt "
                      "so FFT/harmonic analysis stays valid. Cuts result memory by m on long high-fidelity runs.")
        .def("expected_sample_count", &SimulationOptions::expected_sample_count,
             "Number of samples the run will RECORD (expected_step_count() decimated by store_every).")
        .def_property("strict_event_iterations", field_getter(&SimulationOptions::strict_event_iterations),
                      field_setter("strict_event_iterations", &SimulationOptions::strict_event_iterations),
                      "True: a step whose diode event iteration cycles or runs out of its budget ends the run "
                      "with an error. False (default): the step keeps its last solve and is recorded in the "
                      "result's `event_iteration_breaches`.")
        .def_property("max_dt_halvings", field_getter(&SimulationOptions::max_dt_halvings),
                      field_setter("max_dt_halvings", &SimulationOptions::max_dt_halvings),
                      "When a step's solve fails, re-take it as 2^n sub-steps of dt/2^n, up to this many halvings "
                      "(default 6, values above 20 act as 20), instead of ending the run. The output grid is "
                      "unchanged: the sub-steps are internal and recorded in the result's `dt_retries`. 0 turns "
                      "the retry off.")
        .def_property("max_event_iterations", field_getter(&SimulationOptions::max_event_iterations),
                      field_setter("max_event_iterations", &SimulationOptions::max_event_iterations),
                      "Budget of solves per step for the diode event iteration (default 16; 0 allows one solve).")
        // Unsigned from Python like the other counts. The kernel keeps it signed, so a count beyond its range is
        // stored as the largest one (both mean "no practical limit") instead of wrapping negative.
        .def_property(
            "max_newton_iterations",
            [](const SimulationOptions& o) { return static_cast<std::uint64_t>(o.max_newton_iterations); },
            [](SimulationOptions& o, py::handle value) {
                // The value is read as an unsigned 64-bit count, matching the getter above, which
                // widens the kernel's signed field to std::uint64_t. The class name and field name
                // are passed along with it to field_value.
                const auto v = field_value<std::uint64_t>("SimulationOptions", "max_newton_iterations", value);
                // The largest int64, 2^63 - 1 = 9223372036854775807, taken as unsigned. The
                // conversion is exact because every non-negative int64 fits in std::uint64_t.
                constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
                // Clamp before the signed cast: without it, a count of 2^63 or more would not fit
                // std::int64_t and would come out negative. Worked case: setting 2**64 - 1 stores
                // 9223372036854775807, and reading the property back returns that value rather
                // than the one written. Any count up to 2^63 - 1 round-trips unchanged.
                o.max_newton_iterations = static_cast<std::int64_t>(v > kMax ? kMax : v);
            },
            "Newton iteration limit per step for smooth (nonlinear) devices (default 50).")
        .def_property("tol_newton_dx", field_getter(&SimulationOptions::tol_newton_dx),
                      field_setter("tol_newton_dx", &SimulationOptions::tol_newton_dx),
                      "Newton step tolerance (default 1e-9); inf lets the first iterate pass. The runs that use it "
                      "refuse NaN.")
        .def_property("tol_newton_res", field_getter(&SimulationOptions::tol_newton_res),
                      field_setter("tol_newton_res", &SimulationOptions::tol_newton_res),
                      "Newton residual tolerance (default 1e-9); inf lets the first iterate pass. The runs that use "
                      "it refuse NaN.")
        .def_property("enable_newton_line_search", field_getter(&SimulationOptions::enable_newton_line_search),
                      field_setter("enable_newton_line_search", &SimulationOptions::enable_newton_line_search),
                      "Newton backtracking line search from the first iteration (default False).")
        .def_property("enable_newton_lm", field_getter(&SimulationOptions::enable_newton_lm),
                      field_setter("enable_newton_lm", &SimulationOptions::enable_newton_lm),
                      "Levenberg-Marquardt damping from the first Newton iteration (default False).")
        .def_property("enable_substep_state_correction", field_getter(&SimulationOptions::enable_substep_state_correction),
                      field_setter("enable_substep_state_correction", &SimulationOptions::enable_substep_state_correction),
                      "Re-take a step that contains a diode commutation as two sub-steps split at the estimated "
                      "commutation time (default False); the result's `commutation_events` lists them.")
        .def_property("inductor_freeze_di_max", field_getter(&SimulationOptions::inductor_freeze_di_max),
                      field_setter("inductor_freeze_di_max", &SimulationOptions::inductor_freeze_di_max),
                      "In amperes; when > 0, an inductor current that changed by more than this in one step is "
                      "put back to its previous value (recorded in `inductor_guard_actions`). 0 (default) is off; "
                      "the runs refuse NaN.")
        .def_property("inductor_abs_clamp", field_getter(&SimulationOptions::inductor_abs_clamp),
                      field_setter("inductor_abs_clamp", &SimulationOptions::inductor_abs_clamp),
                      "In amperes; when > 0, inductor currents are limited to ±this value (recorded in "
                      "`inductor_guard_actions`). 0 (default) is off; the runs refuse NaN.")
        .def_property("integrator", field_getter(&SimulationOptions::integrator),
                      field_setter("integrator", &SimulationOptions::integrator),
                      "Any string, carried for the caller's own use (a netlist's `integrator:` key lands here). No "
                      "run reads it: the function called decides the integrator (run_transient the fixed-step "
                      "trapezoidal kernel, run_transient_bdf1 backward Euler, run_transient_trbdf2 TR-BDF2).")
        .def_property("rtol", field_getter(&SimulationOptions::rtol),
                      field_setter("rtol", &SimulationOptions::rtol),
                      "Relative tolerance for the variable-step runs (default 1e-5); run_transient does not "
                      "read it.")
        .def_property("atol", field_getter(&SimulationOptions::atol),
                      field_setter("atol", &SimulationOptions::atol),
                      "Absolute tolerance for the variable-step runs (default 1e-8); run_transient does not "
                      "read it.")
        .def_property("dt_init", field_getter(&SimulationOptions::dt_init),
                      field_setter("dt_init", &SimulationOptions::dt_init),
                      "First step, in seconds, for the variable-step runs (default 0: chosen by the run); "
                      "run_transient does not read it.")
        .def("valid", &SimulationOptions::valid,
             "True when t_start, t_end and dt are finite, dt > 0, t_start < t_end, store_every != 0 and the step "
             "count is representable.")
        .def("expected_step_count", &SimulationOptions::expected_step_count,
             "Number of steps including the sample at t_start: floor((t_end - t_start) / dt + 1e-9) + 1; 0 when "
             "not valid.");
}

}  // namespace tarvex_kernel_bindings
