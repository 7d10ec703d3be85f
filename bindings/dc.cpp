// DC operating point in Python: the strategy enum, the two result records and the three DC functions.
#include <pybind11/eigen.h>
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bindings/kernel_bindings.hpp"
#include "bindings/python_callbacks.hpp"
#include "circuit/pool.hpp"
#include "circuit/topology.hpp"
#include "numerics/cancelled.hpp"
#include "numerics/dc.hpp"
#include "numerics/refresh.hpp"
#include "solvers/history.hpp"
#include "solvers/records.hpp"

namespace py = pybind11;

namespace tarvex_kernel_bindings {

namespace {

using pwl::DCStrategy;

// True: always stamp the smooth devices; False: never; None: only when the pool has some.
pwl::NonlinearRefreshFn resolve_refresh(const pwl::DevicePool& pool, std::optional<bool> enable) {
    // An explicit True or False is used as given, even against what the pool holds; the pool is
    // asked only when enable is None.
    const bool on = enable.has_value() ? *enable : pool.has_nonlinear_devices();
    // Off gives a default-constructed NonlinearRefreshFn, so the solvers receive an empty callable
    // rather than a refresh that stamps nothing.
    return on ? pwl::make_combined_diode_mosfet_refresh() : pwl::NonlinearRefreshFn{};
}

// Conductance floors and tolerances: NaN or infinity would drop or poison the floor, or make every answer
// (or none) converge; a negative one has no meaning. 0 disables a floor and asks an exact tolerance.
void require_non_negative_values(const char* where, std::initializer_list<std::pair<const char*, double>> values) {
    // The check is written negated so that NaN fails it, since every comparison with NaN is false.
    // -0.0 passes because -0.0 >= 0.0. Values are checked in list order, so the first bad one
    // names the ValueError: gmin = 1e-12 passes, while gmin = -1e-12 or NaN raises.
    for (const auto& [name, v] : values)
        if (!(std::isfinite(v) && v >= 0.0))
            throw py::value_error(fmt::format("{}: {} must be finite and >= 0, got {:.9g}", where, name, v));
}

// Newton's tolerances: a step or residual below tol passes, so an infinite one lets the first iterate pass (as the
// transient runs' DC start allows); NaN would pass none, and a negative one has no meaning.
void require_newton_tolerances(const char* where, std::initializer_list<std::pair<const char*, double>> values) {
    // Unlike require_non_negative_values, finiteness is not required. +inf passes because inf >=
    // 0.0 is true. NaN and every negative value fail, so tol_dx = inf is accepted and tol_dx =
    // -1e-9 raises.
    for (const auto& [name, v] : values)
        if (!(v >= 0.0))
            throw py::value_error(fmt::format("{}: {} must be >= 0 (inf lets the first iterate pass), got {:.9g}",
                                              where, name, v));
}

// The largest N for which 4·N + 8 still fits in 64 bits. (18446744073709551615 - 8) / 4 =
// 4611686018427387901 after integer division. Then 4·4611686018427387901 + 8 =
// 18446744073709551612, which is below the maximum. One more step would wrap the budget.
constexpr std::uint64_t kMaxSourceSteps = (~std::uint64_t{0} - 8) / 4;

// A NaN or infinite t_eval would evaluate every source there.
void require_finite_t_eval(const char* where, double t_eval) {
    // Only NaN and ±infinity are refused; a negative but finite time is accepted as it stands.
    if (!std::isfinite(t_eval))
        throw py::value_error(fmt::format("{}: t_eval must be finite (a time in s), got {}", where, t_eval));
}

// Gmin stepping holds its ladder of gmin_steps + 1 values: a count that cannot be stored is refused with the
// count before any rung. Every other count is a ladder, however fine. A pt_max_iters of 0 or less makes the
// pseudo-transient rung fail at once, and the cascade goes on.
void require_dc_counts(const char* where, std::uint64_t gmin_steps, std::uint64_t ss_n_steps) {
    // A limit of 0 is read as no limit, so only the vector's max_size then bounds the ladder.
    const std::uint64_t limit = solver::process_memory_limit();
    // Either bound counts doubles. With a 1073741824-byte limit, storable is 134217728, so
    // gmin_steps may be at most 134217727 and the ladder then holds 134217728 rungs.
    const std::uint64_t storable =
        std::min<std::uint64_t>(std::vector<double>().max_size(), limit == 0 ? ~std::uint64_t{0} : limit / 8);
    // The comparison is >= because the ladder holds gmin_steps + 1 values, one more than the count
    // itself.
    if (gmin_steps >= storable) {
        // The byte counts are formed in double, because 8·(gmin_steps + 1) in 64-bit integers
        // would wrap for counts near the maximum and report a tiny size.
        PyErr_SetString(PyExc_MemoryError,
                        fmt::format("{}: gmin_steps = {} rungs cannot be stored: the ladder needs {:.4g} bytes (8 per "
                                    "rung), more than the {:.4g} bytes this process can hold",
                                    where, gmin_steps, 8.0 * (static_cast<double>(gmin_steps) + 1.0),
                                    8.0 * static_cast<double>(storable))
                            .c_str());
        // The error is set on the interpreter first, and error_already_set carries it out, so
        // Python sees MemoryError rather than the ValueError the other checks raise.
        throw py::error_already_set();
    }
    // Source stepping's retry budget is 4·N + 8 attempts: past this it would wrap around.
    if (ss_n_steps > kMaxSourceSteps)
        throw py::value_error(fmt::format("{}: ss_n_steps must be at most {}, got {}", where, kMaxSourceSteps,
                                          ss_n_steps));
}

// The pseudo-transient step starts at pt_dt_init and grows up to pt_dt_max (inf: no cap).
void require_pt_steps(const char* where, double pt_dt_init, double pt_dt_max) {
    // The initial step must be a real positive number: 0, negative values, NaN and inf are all
    // refused.
    if (!(std::isfinite(pt_dt_init) && pt_dt_init > 0.0))
        throw py::value_error(fmt::format("{}: pt_dt_init must be finite and > 0, got {}", where, pt_dt_init));
    // The cap may be +inf (inf > 0.0 holds), but NaN, 0 and negative values fail the negated test.
    if (!(pt_dt_max > 0.0))
        throw py::value_error(fmt::format("{}: pt_dt_max must be > 0, got {}", where, pt_dt_max));
}

// Registers the enum that both cascade functions take as `strategy`, each Python member standing
// for one DCStrategy value.
void bind_dc_strategy(py::module_& m) {
    py::enum_<DCStrategy>(m, "DCStrategy", "DC operating-point strategy selector.")
        .value("Naive", DCStrategy::Naive, "Single-shot solve — fastest; the common case never leaves this rung.")
        .value("GminStepping", DCStrategy::GminStepping,
               "Conductance homotopy: clamp every node to ground, then relax by decades. Fixes a badly-pivoted "
               "matrix AND a Newton that cannot find the basin.")
        .value("SourceStepping", DCStrategy::SourceStepping,
               "Source-amplitude homotopy from α=0 to α=1. Fixes a Newton basin problem; cannot fix a "
               "singular matrix.")
        .value("PseudoTransient", DCStrategy::PseudoTransient,
               "Integrate dx/dt = -F to equilibrium. Last resort: unstable on MNA voltage-source constraint rows.")
        .value("Auto", DCStrategy::Auto,
               "naive → gmin stepping → source stepping → pseudo-transient, first one "
               "that answers wins.");
}

void bind_dc_solve_report(py::module_& m) {
    using R = pwl::DCSolveReport;
    // The record is exposed read-only. `strategy` is turned into its short name string on every
    // read rather than exposed as the enum, and __repr__ wraps the same one-line summary that
    // summary() returns.
    py::class_<R>(m, "DCSolveReport", "Which rung of the DC cascade produced the answer.")
        .def_property_readonly(
            "strategy", [](const R& r) { return std::string(pwl::dc_strategy_short_name(r.strategy)); },
            "The rung that succeeded, as one of the strategy names `compute_dc_op()` accepts.")
        .def_readonly("rungs_attempted", &R::rungs_attempted,
                      "Homotopy rungs solved, including retries inserted when a decade was too wide.")
        .def_readonly("final_gmin", &R::final_gmin, "Conductance-to-ground (S) still present in the returned answer.")
        .def_readonly("residual", &R::residual,
                      "||f(x)||_inf of the ORIGINAL circuit — not the regularized one that was solved.")
        .def("summary", &R::summary, "One line: the strategy, the rungs, the final gmin and the residual.")
        .def("__repr__", [](const R& r) { return "<DCSolveReport: " + r.summary() + ">"; });
}

void bind_dc_operating_point(py::module_& m) {
    using P = pwl::DCOperatingPoint;
    // Exposed read-only. `x` builds a fresh Eigen::VectorXd on each read, so Python receives its
    // own array instead of a view into the record.
    py::class_<P>(m, "DCOperatingPoint",
                  "A resolved DC operating point: the state vector, the switch and diode configuration it was solved "
                  "at, and how it was obtained.")
        .def_property_readonly(
            "x", [](const P& p) { return Eigen::VectorXd(p.x); }, "The DC state vector (an owned, writable copy).")
        .def_readonly("mask", &P::mask, "Switch mask with the resolved PWL diode bits overlaid.")
        .def_readonly("report", &P::report, "The DCSolveReport: which strategy produced the answer.")
        .def_readonly("event_iterations", &P::event_iterations, "Diode-consistency rounds it took to settle.");
}

// Registers the cascade solve that returns the raw state and report, without diode-consistency
// rounds or a DiodeEventState.
void bind_compute_dc_op_with_strategy(py::module_& m) {
    m.def(
        "compute_dc_op_with_strategy",
        [](const topology::Graph& graph, const pwl::DevicePool& pool, const topology::SwitchStateMask& mask,
           DCStrategy strategy, double t_eval, double pt_dt_init, double pt_dt_max, std::int64_t pt_max_iters,
           double pt_tol_res, std::uint64_t ss_n_steps, const CallableOrNone<bool()>& should_continue,
           std::optional<bool> enable_nonlinear_refresh, double gmin, double gmin_start, std::uint64_t gmin_steps) {
            // Every argument is validated before the refresh, the pool hold or the callback
            // wrapper is built, so a bad value raises before any solver state exists.
            require_non_negative_values("compute_dc_op_with_strategy",
                                        {{"gmin", gmin}, {"gmin_start", gmin_start}, {"pt_tol_res", pt_tol_res}});
            require_finite_t_eval("compute_dc_op_with_strategy", t_eval);
            // pt_max_iters is not checked: 0 or a negative count is allowed and makes the
            // pseudo-transient rung fail at once.
            require_dc_counts("compute_dc_op_with_strategy", gmin_steps, ss_n_steps);
            require_pt_steps("compute_dc_op_with_strategy", pt_dt_init, pt_dt_max);
            const pwl::NonlinearRefreshFn refresh = resolve_refresh(pool, enable_nonlinear_refresh);
            // Only this function exposes pt_dt_init and pt_dt_max; all four pseudo-transient
            // fields come straight from the Python arguments.
            const pwl::detail::PseudoTransientConfig pt{pt_dt_init, pt_dt_max, pt_max_iters, pt_tol_res};
            // Only the step count comes from Python; the other two source-stepping fields are
            // fixed here.
            const pwl::SourceSteppingConfig ss{ss_n_steps, 1e-7, 50};
            // The floor, starting conductance and step count come from Python; the remaining six
            // gmin-stepping fields are fixed here.
            const pwl::GminSteppingConfig gm{gmin, gmin_start, gmin_steps, 50, 1e-9, 1e-9, false, false, 1e-6};
            // The report is filled through the pointer passed to the solver and is returned beside
            // x.
            pwl::DCSolveReport report;
            // Python callbacks run during the solve; the circuit must not change under it.
            const pwl::PoolUseGuard hold_pool(pool);
            // Ctrl-C stops the solve too, as it does the runs.
            const analysis::ShouldContinueFn go_on =
                with_interrupt_poll(python_should_continue(should_continue.obj, "should_continue"));
            Eigen::VectorXd x = pwl::compute_dc_op_with_strategy(graph, pool, mask, strategy, t_eval, pt, ss, go_on,
                                                                 refresh, gm, &report);
            // Both values are moved into a std::tuple, which pybind11 returns to Python as the
            // pair (x, DCSolveReport).
            return std::make_tuple(std::move(x), std::move(report));
        },
        "Compute the DC operating point with strategy selection. Returns `(x, DCSolveReport)`.\n"
        "`enable_nonlinear_refresh=None` (the default) stamps the smooth diode / MOSFET / IGBT chain when the pool "
        "contains any; pass False to deliberately solve them as open circuits.\n"
        "Optional `should_continue` is invoked between fallback\n"
        "strategies in Auto mode; raises _CxxCancelled when it\n"
        "returns False. It is also asked about every 10 ms inside each strategy's iterations, and Ctrl-C "
        "(KeyboardInterrupt) stops them as well.",
        py::arg("graph"), py::arg("pool"), py::arg("mask"), py::arg("strategy") = DCStrategy::Auto,
        py::arg("t_eval") = 0.0, py::arg("pt_dt_init") = 1.0, py::arg("pt_dt_max") = 1e10,
        py::arg("pt_max_iters") = 500, py::arg("pt_tol_res") = 1e-7, py::arg("ss_n_steps") = 10,
        py::arg("should_continue") = py::none(), py::arg("enable_nonlinear_refresh") = py::none(),
        py::arg("gmin") = 1e-12, py::arg("gmin_start") = 0.01, py::arg("gmin_steps") = 10);
}

// Registers the full operating-point solve. It adds Newton limits, diode event rounds and a
// cascade switch to the validated options. Pseudo-transient step sizes are not exposed here.
void bind_compute_dc_operating_point(py::module_& m) {
    m.def(
        "compute_dc_operating_point",
        [](const topology::Graph& graph, const pwl::DevicePool& pool, const topology::SwitchStateMask& mask,
           DCStrategy strategy, double t_eval, std::optional<bool> enable_nonlinear_refresh,
           std::uint64_t max_event_iterations, std::int64_t max_newton_iters, double tol_dx, double tol_res,
           bool enable_cascade, double gmin, double gmin_start, std::uint64_t gmin_steps, std::uint64_t ss_n_steps,
           double pt_tol_res, std::int64_t pt_max_iters, const CallableOrNone<bool()>& should_continue) {
            // Newton tolerances may be infinite, unlike the gmin and pseudo-transient values
            // checked next, which must be finite.
            require_newton_tolerances("compute_dc_operating_point", {{"tol_dx", tol_dx}, {"tol_res", tol_res}});
            require_non_negative_values("compute_dc_operating_point",
                                        {{"gmin", gmin}, {"gmin_start", gmin_start}, {"pt_tol_res", pt_tol_res}});
            require_finite_t_eval("compute_dc_operating_point", t_eval);
            require_dc_counts("compute_dc_operating_point", gmin_steps, ss_n_steps);
            // Fields not assigned below, such as the pseudo-transient step sizes, keep
            // DCOperatingPointOptions' own defaults.
            pwl::DCOperatingPointOptions opts;
            opts.strategy = strategy;
            opts.t_eval = t_eval;
            opts.max_event_iterations = max_event_iterations;
            opts.max_newton_iterations = max_newton_iters;
            opts.tol_dx = tol_dx;
            opts.tol_res = tol_res;
            opts.enable_cascade = enable_cascade;
            // Only the three user-facing gmin-stepping fields are overwritten; the rest of that
            // config stays as the options default it.
            opts.gmin_stepping.gmin = gmin;
            opts.gmin_stepping.gmin_start = gmin_start;
            opts.gmin_stepping.gmin_steps = gmin_steps;
            opts.source_stepping.n_steps = ss_n_steps;
            opts.pseudo_transient.tol_res = pt_tol_res;
            opts.pseudo_transient.max_iters = pt_max_iters;
            // Ctrl-C stops the solve too, as it does the runs.
            opts.should_continue = with_interrupt_poll(python_should_continue(should_continue.obj, "should_continue"));
            const pwl::NonlinearRefreshFn refresh = resolve_refresh(pool, enable_nonlinear_refresh);
            // Every diode starts off, whatever the caller's mask holds at its bit.
            solver::DiodeEventState diodes(graph, pool);
            diodes.reset();
            // Held from here until the lambda returns, so the pool stays locked for the whole
            // solve, diode rounds included.
            const pwl::PoolUseGuard hold_pool(pool);
            // The last argument passes this function's Python name down to the solver.
            return pwl::compute_dc_operating_point(graph, pool, mask, refresh, opts, &diodes,
                                                   "compute_dc_operating_point");
        },
        "THE DC operating point: nonlinear devices stamped, PWL diode states iterated to consistency, and the DC "
        "cascade walked if the direct solve fails. Returns a `DCOperatingPoint`.\n"
        "This is what `run_transient(..., start_from_dc_op=True)` uses internally; prefer it over `compute_dc_op`, "
        "which is the raw linear primitive and treats every nonlinear device as an open circuit.\n"
        "Optional `should_continue` is asked before every diode round and about every 10 ms inside the solves; "
        "False raises _CxxCancelled. Ctrl-C (KeyboardInterrupt) stops the solves as well.",
        py::arg("graph"), py::arg("pool"), py::arg("mask"), py::arg("strategy") = DCStrategy::Auto,
        py::arg("t_eval") = 0.0, py::arg("enable_nonlinear_refresh") = py::none(),
        py::arg("max_event_iterations") = 16, py::arg("max_newton_iters") = 50, py::arg("tol_dx") = 1e-9,
        py::arg("tol_res") = 1e-9, py::arg("enable_cascade") = true, py::arg("gmin") = 1e-12,
        py::arg("gmin_start") = 0.01, py::arg("gmin_steps") = 10, py::arg("ss_n_steps") = 10,
        py::arg("pt_tol_res") = 1e-7, py::arg("pt_max_iters") = 500, py::arg("should_continue") = py::none());
}

// Registers the plain linear solve. It takes no strategy, no callback and no pool hold, and it
// checks only gmin and t_eval.
void bind_compute_dc_op(py::module_& m) {
    m.def(
        "compute_dc_op",
        [](const topology::Graph& graph, const pwl::DevicePool& pool, const topology::SwitchStateMask& mask,
           double t_eval, double gmin) {
            require_non_negative_values("compute_dc_op", {{"gmin", gmin}});
            require_finite_t_eval("compute_dc_op", t_eval);
            // gmin = 0 is accepted by the check above and passes through unchanged.
            return pwl::compute_dc_op(graph, pool, mask, t_eval, gmin);
        },
        "Raw single-shot LINEAR DC solve. Nonlinear devices (smooth diode / MOSFET / IGBT) are stamped as OPEN "
        "CIRCUITS and PWL diode states are taken from `mask` as given — so on a circuit with any of "
        "those this answers a different question. Use compute_dc_operating_point(...) unless you specifically want "
        "the linear system.\n"
        "`gmin` is the conductance floor to ground (S); 0 disables it.",
        py::arg("graph"), py::arg("pool"), py::arg("mask"), py::arg("t_eval") = 0.0, py::arg("gmin") = 1e-12);
}

}  // namespace

// The enum must be registered before register_dc_functions runs. The default strategy =
// DCStrategy::Auto is converted to a Python object when those functions are defined, and that
// fails for an unregistered type.
void register_dc_records(py::module_& m) {
    bind_dc_strategy(m);
    bind_dc_solve_report(m);
    bind_dc_operating_point(m);
}

// All three functions refer to the records above, so this runs after register_dc_records.
void register_dc_functions(py::module_& m) {
    bind_compute_dc_op_with_strategy(m);
    bind_compute_dc_operating_point(m);
    bind_compute_dc_op(m);
}

}  // namespace tarvex_kernel_bindings
