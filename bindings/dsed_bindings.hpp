#pragma once
#include <pybind11/pybind11.h>

namespace tarvex_dsed_bindings {
// Registers the event-driven engine's functions and adapter class; runs after the kernel registration.
void init_module(pybind11::module_& m);
}  // namespace tarvex_dsed_bindings
