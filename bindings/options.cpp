// SimulationOptions in Python: the inputs of the fixed-step runs, with the kernel's defaults.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "bindings/kernel_bindings.hpp"
#include "solvers/records.hpp"

namespace py = pybind11;

namespace tarvex_kernel_bindings {

void register_simulation_options(py::module_& m) {
    using solver::SimulationOptions;
    py::class_<SimulationOptions>(m, "SimulationOptions",
                                  "Inputs to run_transient: time window + dt + Newton / event-iteration knobs.")
        .def(py::init<>())
        .def(py::init([](double t_start, double t_end, double dt) {
                 SimulationOptions o;
                 o.t_start = t_start;
                 o.t_end = t_end;
                 o.dt = dt;
                 return o;
             }),
             py::arg("t_start"), py::arg("t_end"), py::arg("dt"))
        .def_readwrite("t_start", &SimulationOptions::t_start)
        .def_readwrite("t_end", &SimulationOptions::t_end)
        .def_readwrite("dt", &SimulationOptions::dt)
        .def_readwrite("store_every", &SimulationOptions::store_every,
                       "Output decimation: record every m-th step (default 1 = every step). The solver still "
                       "integrates at `dt`; only what is STORED changes, and the recorded grid stays uniform at m*dt "
                       "so FFT/harmonic analysis stays valid. Cuts result memory by m on long high-fidelity runs.")
        .def("expected_sample_count", &SimulationOptions::expected_sample_count,
             "Number of samples the run will RECORD (expected_step_count() decimated by store_every).")
        .def_readwrite("strict_event_iterations", &SimulationOptions::strict_event_iterations,
                       "Phase-0 fix #9: true restores the pre-v1.8 hard throw on diode event-iteration "
                       "cycles/budget exhaustion; false (default) records an EventIterationBreach and continues.")
        .def_readwrite("max_dt_halvings", &SimulationOptions::max_dt_halvings,
                       "v2.0 Phase 2: when a step's inner solve fails, re-take it as 2^n sub-steps of dt/2^n, up to "
                       "this many halvings, instead of ending the run. The output grid is unchanged — sub-steps are "
                       "internal. 0 restores the pre-v2.0 hard failure.")
        .def_readwrite("max_event_iterations", &SimulationOptions::max_event_iterations)
        // Unsigned from Python like the other counts. The kernel keeps it signed, so a count beyond its range is
        // stored as the largest one (both mean "no practical limit") instead of wrapping negative.
        .def_property(
            "max_newton_iterations",
            [](const SimulationOptions& o) { return static_cast<std::uint64_t>(o.max_newton_iterations); },
            [](SimulationOptions& o, std::uint64_t v) {
                constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
                o.max_newton_iterations = static_cast<std::int64_t>(v > kMax ? kMax : v);
            })
        .def_readwrite("tol_newton_dx", &SimulationOptions::tol_newton_dx)
        .def_readwrite("tol_newton_res", &SimulationOptions::tol_newton_res)
        .def_readwrite("enable_newton_line_search", &SimulationOptions::enable_newton_line_search)
        .def_readwrite("enable_newton_lm", &SimulationOptions::enable_newton_lm)
        .def_readwrite("enable_substep_state_correction", &SimulationOptions::enable_substep_state_correction)
        .def_readwrite("inductor_freeze_di_max", &SimulationOptions::inductor_freeze_di_max)
        .def_readwrite("inductor_abs_clamp", &SimulationOptions::inductor_abs_clamp)
        .def_readwrite("integrator", &SimulationOptions::integrator,
                       "Any string, carried for the caller's own use (a netlist's `integrator:` key lands here). No "
                       "run reads it: the function called decides the integrator (run_transient the fixed-step "
                       "trapezoidal kernel, run_transient_bdf1 backward Euler, run_transient_trbdf2 TR-BDF2).")
        .def_readwrite("rtol", &SimulationOptions::rtol)
        .def_readwrite("atol", &SimulationOptions::atol)
        .def_readwrite("dt_init", &SimulationOptions::dt_init)
        .def("valid", &SimulationOptions::valid)
        .def("expected_step_count", &SimulationOptions::expected_step_count);
}

}  // namespace tarvex_kernel_bindings
