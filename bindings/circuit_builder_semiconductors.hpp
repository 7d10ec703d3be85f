#pragma once
// The semiconductor-law, machine and nonlinear-capacitor adders of the Python CircuitBuilder, registered onto the
// class in two places of its fixed member order (see circuit_builder.cpp).
#include <pybind11/pybind11.h>

#include "circuit/builder.hpp"

namespace tarvex_kernel_bindings {

// add_shockley_diode, add_lauritzen_diode, add_pmsm_mna, add_igbt_level1, add_mosfet_level1.
void def_semiconductor_law_adders(pybind11::class_<builder::CircuitBuilder>& cls);
// add_nonlinear_capacitor.
void def_nonlinear_capacitor_adder(pybind11::class_<builder::CircuitBuilder>& cls);

}  // namespace tarvex_kernel_bindings
