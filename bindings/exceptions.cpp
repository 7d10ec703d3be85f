// The kernel's two exception types as Python classes, and the translators that raise them; and the class of a
// callback result of the wrong type.
#include <pybind11/pybind11.h>

#include <exception>
#include <string>

#include "bindings/kernel_bindings.hpp"
#include "bindings/python_callbacks.hpp"
#include "numerics/cancelled.hpp"
#include "numerics/index_error.hpp"
#include "solvers/aborted.hpp"
#include "solvers/records.hpp"

namespace py = pybind11;

namespace tarvex_kernel_bindings {

namespace {

// The class objects live for the whole process; the stores never destroy them, so nothing touches Python
// after the interpreter is gone.
PYBIND11_CONSTINIT py::gil_safe_call_once_and_store<py::object> g_cancelled_class;
PYBIND11_CONSTINIT py::gil_safe_call_once_and_store<py::object> g_aborted_class;
PYBIND11_CONSTINIT py::gil_safe_call_once_and_store<py::object> g_callback_type_class;
PYBIND11_CONSTINIT py::gil_safe_call_once_and_store<py::object> g_index_class;

[[noreturn]] void fail_duplicate(const char* name) {
    throw std::runtime_error(
        std::string("Error during initialization: multiple incompatible definitions with name \"") + name + "\"");
}

// base: one class, or a tuple of classes.
py::object new_exception_class(py::module_& m, const char* name, PyObject* base, const char* doc) {
    if (py::hasattr(m, "__dict__") && m.attr("__dict__").contains(name)) fail_duplicate(name);
    const std::string qualified = py::cast<std::string>(m.attr("__name__")) + "." + name;
    PyObject* cls = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, base, nullptr);
    if (cls == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(cls);
}

// The class is made once per process; a module that is filled again after a failed import gets the same class.
void install_on_module(py::module_& m, const char* name, const py::object& cls) {
    if (py::hasattr(m, name)) {
        if (py::object(m.attr(name)).is(cls)) return;
        fail_duplicate(name);
    }
    m.attr(name) = cls;
}

void translate_cancelled(std::exception_ptr p) {
    if (!p) return;
    try {
        std::rethrow_exception(p);
    } catch (const analysis::Cancelled& e) {
        py::set_error(g_cancelled_class.get_stored(), e.what());
    }
}

void translate_simulation_aborted(std::exception_ptr p) {
    if (!p) return;
    try {
        std::rethrow_exception(p);
    } catch (const solver::SimulationAborted& e) {
        const py::object& cls = g_aborted_class.get_stored();
        py::object instance = cls(e.what());
        // The Python side owns its own copy; the native exception keeps the original.
        instance.attr("partial") = py::cast(e.partial, py::return_value_policy::copy);
        instance.attr("t_failed") = py::float_(e.t_failed);
        PyErr_SetObject(cls.ptr(), instance.ptr());
    }
}

void translate_index_out_of_range(std::exception_ptr p) {
    if (!p) return;
    try {
        std::rethrow_exception(p);
    } catch (const analysis::IndexOutOfRange& e) {
        py::set_error(g_index_class.get_stored(), e.what());
    }
}

}  // namespace

py::handle callback_type_error() { return g_callback_type_class.get_stored(); }

void register_exceptions(py::module_& m) {
    g_cancelled_class.call_once_and_store_result([&]() { return new_exception_class(
            m, "_CxxCancelled", PyExc_RuntimeError,
            "Raised when the should_continue callback of an AC sweep or a DC solve returned False.");
    });
    install_on_module(m, "_CxxCancelled", g_cancelled_class.get_stored());
    static const bool cancelled_translator = [] {
        py::register_exception_translator(&translate_cancelled);
        return true;
    }();
    (void)cancelled_translator;

    g_aborted_class.call_once_and_store_result([&]() { return new_exception_class(
            m, "SimulationAborted", PyExc_RuntimeError,
            "A run stopped before t_end (a step whose solution is not finite, diode flags that do not settle). "
            "`partial` holds the SimulationResult of the samples before it and `t_failed` the time of the step "
            "that failed; a RuntimeError.");
    });
    install_on_module(m, "SimulationAborted", g_aborted_class.get_stored());
    // Registered last so that it is tried first.
    static const bool aborted_translator = [] {
        py::register_exception_translator(&translate_simulation_aborted);
        return true;
    }();
    (void)aborted_translator;

    // A TypeError that callers who caught the binding library's cast error (a RuntimeError) still catch.
    g_callback_type_class.call_once_and_store_result([&]() {
        const py::tuple bases = py::make_tuple(py::handle(PyExc_TypeError), py::handle(PyExc_RuntimeError));
        return new_exception_class(m, "CallbackTypeError", bases.ptr(),
                                   "A callback returned a value of the wrong type (both a TypeError and a "
                                   "RuntimeError).");
    });
    install_on_module(m, "CallbackTypeError", g_callback_type_class.get_stored());

    // An IndexError that callers who caught the RuntimeError such an index raised before still catch.
    g_index_class.call_once_and_store_result([&]() {
        const py::tuple bases = py::make_tuple(py::handle(PyExc_IndexError), py::handle(PyExc_RuntimeError));
        return new_exception_class(m, "IndexOutOfRange", bases.ptr(),
                                   "An index argument outside its range (both an IndexError and a RuntimeError).");
    });
    install_on_module(m, "IndexOutOfRange", g_index_class.get_stored());
    static const bool index_translator = [] {
        py::register_exception_translator(&translate_index_out_of_range);
        return true;
    }();
    (void)index_translator;
}

}  // namespace tarvex_kernel_bindings
