#pragma once
// The magnetic adders of the Python CircuitBuilder, registered onto the class in three places of its fixed
// member order (see circuit_builder.cpp).
#include <pybind11/pybind11.h>

#include "circuit/builder.hpp"

namespace tarvex_kernel_bindings {

using CircuitBuilderClass = pybind11::class_<builder::CircuitBuilder>;

// add_inductor_coupling, add_hysteretic_core_inductor, add_multi_winding_transformer,
// add_saturable_transformer_n, add_saturable_transformer, add_ideal_transformer.
void def_magnetic_adders(CircuitBuilderClass& cls);
// add_saturable_inductor, add_saturable_inductor_table, add_gapped_core_inductor.
void def_saturable_inductor_adders(CircuitBuilderClass& cls);
// add_transformer.
void def_transformer_adder(CircuitBuilderClass& cls);

}  // namespace tarvex_kernel_bindings
