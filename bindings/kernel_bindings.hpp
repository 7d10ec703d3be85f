#pragma once
// Kernel API registration: the module door calls init_module, which runs every group in a fixed order.
// Each group lives in its own source file so that only binding sources pay for the binding headers.
#include <pybind11/pybind11.h>

#include <typeinfo>

namespace tarvex_kernel_bindings {

void init_module(pybind11::module_& m);

// Run after every class of the module is registered (the engine's too): any use of an instance whose native
// value was never built raises TypeError.
void guard_uninitialised_instances(pybind11::module_& m);
// Whether src is an instance of the bound class of `type` whose value was never built.
bool holds_no_value(pybind11::handle src, const std::type_info& type);
// Raises that TypeError when it is.
void refuse_if_uninitialised(pybind11::handle src, const std::type_info& type);
// Called by guard_uninitialised_instances for each class of the module: __init__ (and an enum's __setstate__) on an
// instance already set up, or set up by its own argument conversion, raises TypeError; __class__ takes only a class
// holding the same native value; pickle protocols 0 and 1 pickle as protocol 2.
void guard_instance_setup(pybind11::detail::type_info* tinfo);

void register_exceptions(pybind11::module_& m);                // _CxxCancelled, SimulationAborted, ...
void register_mask_and_device_records(pybind11::module_& m);   // SwitchStateMask, IdealDiodeParams, DeviceInfo
void register_preflight(pybind11::module_& m);                 // PreflightIssue .. PreflightOptions
void register_circuit_builder(pybind11::module_& m);           // CircuitBuilder
void register_graph_and_pool(pybind11::module_& m);            // BranchKind, Graph, DevicePool, StoredKind
void register_magnetics_functions(pybind11::module_& m);       // ja_replay, ja_evaluate
void register_cache(pybind11::module_& m);                     // ParametricRefactorResult .. PwlStateSpaceCache
void register_simulation_options(pybind11::module_& m);        // SimulationOptions
void register_thev_arm(pybind11::module_& m);                  // ThevArmParams, ThevArm
void register_results(pybind11::module_& m);                   // ImplausibleVoltage .. SimulationResult
void register_netlist(pybind11::module_& m);                   // LoadedCircuit, load_yaml_string, load_yaml_file
void register_schedules(pybind11::module_& m);                 // NativePwm2Switch .. make_three_phase_spwm_fn
void register_snapshots_and_ring(pybind11::module_& m);        // LiveRingHandle, SolverSnapshot
void register_run_transient(pybind11::module_& m);             // run_transient
void register_dc_records(pybind11::module_& m);                // DCStrategy, DCSolveReport, DCOperatingPoint
void register_ode_solvers(pybind11::module_& m);               // dopri5_solve, radau_iia3_solve
void register_dc_functions(pybind11::module_& m);              // compute_dc_op_with_strategy .. compute_dc_op
void register_ac_sweep(pybind11::module_& m);                  // MnaSweepKernelResult, run_mna_sweep_kernel
void register_control_blocks(pybind11::module_& m);            // CxxGain .. CxxPLL
void register_input_ref(pybind11::module_& m);                 // CxxInputRef
void register_block_chain(pybind11::module_& m);               // CxxBlockChain, make_chain_switch_fn
void register_stiff_runs(pybind11::module_& m);                // run_transient_bdf1, run_transient_trbdf2
void register_chain_run(pybind11::module_& m);                 // run_transient_with_chain
void register_mmc_switching(pybind11::module_& m);             // _MmcSubmoduleType .. _cpp_mmc_arm_average_step
void register_device_physics(pybind11::module_& m);            // thermal_voltage .. shockley_voltage_for_current
void register_mmc_arm_steps(pybind11::module_& m);             // _cpp_mmc_arm_multilevel_step .. detailed_step

}  // namespace tarvex_kernel_bindings
