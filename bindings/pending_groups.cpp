// Registration groups whose APIs are not built yet register nothing.
#include "bindings/kernel_bindings.hpp"

namespace tarvex_kernel_bindings {

}  // namespace tarvex_kernel_bindings
