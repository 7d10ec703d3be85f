// Module entry point: version check, multi-phase initialisation and the per-interpreter module cache.
#include <pybind11/pybind11.h>

#include "bindings/kernel_bindings.hpp"
#include "bindings/version_check.hpp"
#include "bindings/dsed_bindings.hpp"

namespace py = pybind11;

namespace {

// Compared with the running interpreter's version string before any binding work is done.
constexpr const char* kCompiledVersion = "3.11";
constexpr const char* kProductDoc =
    "Tarvex \xE2\x80\x94 power-electronics simulator. A C++ kernel with a PWL state-space cache, trapezoidal "
    "companion, Newton refinement, and the high-level CircuitBuilder API.";

// The module's exec slot for multi-phase initialisation. It returns 0 on success, or -1 with
// ImportError set. If a module with the same spec name is already cached, it returns at once
// without binding again.
int module_exec_slot(PyObject* pm) {
    try {
        py::detail::ensure_internals();
        auto m = py::reinterpret_borrow<py::module_>(pm);
        if (py::detail::get_cached_module(m.attr("__spec__").attr("name"))) return 0;
        m.attr("__doc__") = py::str(kProductDoc);
        tarvex_kernel_bindings::init_module(m);
        tarvex_dsed_bindings::init_module(m);
        tarvex_kernel_bindings::guard_uninitialised_instances(m);
        // Cached only after every binder has succeeded, so a failed import leaves nothing cached,
        // and a retry binds everything afresh.
        py::detail::cache_completed_module(m);
        return 0;
    } catch (py::error_already_set& e) {
        // The pending Python error becomes the cause of the ImportError.
        py::raise_from(e, PyExc_ImportError, "initialization failed");
    } catch (const std::exception& e) {
        py::set_error(PyExc_ImportError, e.what());
    }
    return -1;
}

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit__tarvex();

extern "C" PYBIND11_EXPORT PyObject* PyInit__tarvex() {
    const char* runtime = Py_GetVersion();
    // A version mismatch returns before pybind11's internals are touched.
    if (!tarvex_kernel_bindings::interpreter_version_compatible(kCompiledVersion, runtime)) {
        // The same text PyErr_Format would build; the helper is what the version table tests.
        PyErr_SetString(PyExc_ImportError,
                        tarvex_kernel_bindings::version_mismatch_message(kCompiledVersion, runtime).c_str());
        return nullptr;
    }
    try {
        py::detail::ensure_internals();
        // Static storage keeps the slots and the module definition alive for the process, because
        // the interpreter keeps pointers to them after PyInit returns.
        static py::detail::slots_array slots = py::detail::init_slots(&module_exec_slot);
        static PyModuleDef def{PyModuleDef_HEAD_INIT, "_tarvex", nullptr, 0, nullptr, slots.data(),
                               nullptr,               nullptr,   nullptr};
        // Returns the definition object. The interpreter then runs module_exec_slot to fill in the
        // module.
        return PyModuleDef_Init(&def);
    } catch (py::error_already_set& e) {
        py::raise_from(e, PyExc_ImportError, "initialization failed");
    } catch (const std::exception& e) {
        py::set_error(PyExc_ImportError, e.what());
    }
    return nullptr;
}
