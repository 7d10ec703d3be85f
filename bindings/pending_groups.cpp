// Registration groups whose APIs are not built yet register nothing.
#include "bindings/kernel_bindings.hpp"

namespace tarvex_kernel_bindings {

void register_exceptions(pybind11::module_&) {}
void register_mask_and_device_records(pybind11::module_&) {}
void register_preflight(pybind11::module_&) {}
void register_circuit_builder(pybind11::module_&) {}
void register_graph_and_pool(pybind11::module_&) {}
void register_magnetics_functions(pybind11::module_&) {}
void register_cache(pybind11::module_&) {}
void register_simulation_options(pybind11::module_&) {}
void register_thev_arm(pybind11::module_&) {}
void register_results(pybind11::module_&) {}
void register_netlist(pybind11::module_&) {}
void register_schedules(pybind11::module_&) {}
void register_snapshots_and_ring(pybind11::module_&) {}
void register_run_transient(pybind11::module_&) {}
void register_dc_records(pybind11::module_&) {}
void register_ode_solvers(pybind11::module_&) {}
void register_dc_functions(pybind11::module_&) {}
void register_ac_sweep(pybind11::module_&) {}
void register_control_blocks(pybind11::module_&) {}
void register_input_ref(pybind11::module_&) {}
void register_block_chain(pybind11::module_&) {}
void register_stiff_runs(pybind11::module_&) {}
void register_chain_run(pybind11::module_&) {}
void register_mmc_switching(pybind11::module_&) {}
void register_device_physics(pybind11::module_&) {}
void register_mmc_arm_steps(pybind11::module_&) {}

}  // namespace tarvex_kernel_bindings
