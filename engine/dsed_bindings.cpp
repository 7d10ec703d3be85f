#include "engine/dsed_bindings.hpp"

namespace tarvex_dsed_bindings {

void init_module(pybind11::module_&) {
    // The event-driven engine registers nothing yet.
}

}  // namespace tarvex_dsed_bindings
