/*
 * Sets up the extension module: gives it its docstring and version string, then runs each
 * registration group declared in the shared header, one after another in a single fixed sequence.
 * A group that converts a default or renders a signature using a bound type must stay after the
 * group that registers that type, so reordering these calls can change or break what gets
 * registered.
 */
#include "bindings/kernel_bindings.hpp"

namespace py = pybind11;

namespace tarvex_kernel_bindings {

void init_module(py::module_& m) {
    m.attr("__doc__") = py::str(
        "Tarvex kernel \xE2\x80\x94 PWL state-space cache, trapezoidal companion, Newton, and the high-level "
        "CircuitBuilder API.");
    // The version is a fixed literal here, so it changes only when this line is edited.
    m.attr("__version__") = py::str("2.0.0");
    // The order matters: defaults are converted and signatures rendered at registration time.
    register_exceptions(m);
    register_mask_and_device_records(m);
    register_preflight(m);
    register_circuit_builder(m);
    register_graph_and_pool(m);
    register_magnetics_functions(m);
    register_cache(m);
    register_simulation_options(m);
    register_thev_arm(m);
    register_results(m);
    register_netlist(m);
    register_schedules(m);
    register_snapshots_and_ring(m);
    // run_transient is registered after the builder, graph, pool, cache, options, results,
    // schedules and ring groups above it, so every bound type those groups provide already exists
    // when its signature is rendered.
    register_run_transient(m);
    register_dc_records(m);
    register_ode_solvers(m);
    register_dc_functions(m);
    register_ac_sweep(m);
    register_control_blocks(m);
    register_input_ref(m);
    register_block_chain(m);
    register_stiff_runs(m);
    register_chain_run(m);
    register_mmc_switching(m);
    register_device_physics(m);
    // The last group; guard_uninitialised_instances is not called in this function.
    register_mmc_arm_steps(m);
}

}  // namespace tarvex_kernel_bindings
