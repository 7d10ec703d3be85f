// Registration groups whose APIs are not built yet register nothing.
#include "bindings/kernel_bindings.hpp"

namespace tarvex_kernel_bindings {

void register_stiff_runs(pybind11::module_&) {}

}  // namespace tarvex_kernel_bindings
