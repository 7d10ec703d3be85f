// Registration groups whose APIs are not built yet register nothing.
#include "bindings/kernel_bindings.hpp"

namespace tarvex_kernel_bindings {

void register_magnetics_functions(pybind11::module_&) {}
void register_thev_arm(pybind11::module_&) {}
void register_netlist(pybind11::module_&) {}
void register_ode_solvers(pybind11::module_&) {}
void register_control_blocks(pybind11::module_&) {}
void register_input_ref(pybind11::module_&) {}
void register_block_chain(pybind11::module_&) {}
void register_stiff_runs(pybind11::module_&) {}
void register_chain_run(pybind11::module_&) {}
void register_mmc_switching(pybind11::module_&) {}
void register_mmc_arm_steps(pybind11::module_&) {}

}  // namespace tarvex_kernel_bindings
