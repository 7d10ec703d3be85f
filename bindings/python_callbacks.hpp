#pragma once
// Python callables and values turned into the kernel's callback and value types with checked conversions: a
// wrong type raises TypeError naming the argument (or, as CallbackTypeError, the callback) and the type
// received, instead of the binding library's cast failure. A cast failure inside a run is a native runtime
// error, which the runs would retry as a step failure; the Python error raised here is not, so it leaves the run
// at once.
#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <pybind11/typing.h>

#include "bindings/kernel_bindings.hpp"
#include "bindings/schedule_adapters.hpp"
#include "circuit/topology.hpp"
#include "solvers/callbacks.hpp"

namespace tarvex_kernel_bindings {

// A callback argument: any callable, or None. Shown in signatures as the callable type of Sig; anything else fails
// the argument conversion (TypeError naming the signature).
template <class Sig>
struct CallableOrNone {
    pybind11::object obj;
};

// Each note as a RuntimeWarning (an exception when warnings are errors). Needs the interpreter lock.
inline void runtime_warnings(const std::vector<std::string>& notes) {
    for (const std::string& note : notes)
        if (PyErr_WarnEx(PyExc_RuntimeWarning, note.c_str(), 1) < 0) throw pybind11::error_already_set();
}

// The Python type name of an object ("NoneType", "str", "numpy.ndarray").
inline std::string py_type_name(pybind11::handle obj) {
    const PyTypeObject* type = Py_TYPE(obj.ptr());
    return type->tp_name ? std::string(type->tp_name) : std::string("?");
}

// Raises TypeError with the message from inside a callback or a conversion: an exception the runs do not catch.
// Needs the interpreter lock.
[[noreturn]] inline void raise_type_error(const std::string& message) {
    PyErr_SetString(PyExc_TypeError, message.c_str());
    throw pybind11::error_already_set();
}

// The class raised for a callback result of the wrong type: a TypeError that is also a RuntimeError, the class
// of the binding library's cast error that such a result raised before (registered by register_exceptions).
pybind11::handle callback_type_error();

// Raises CallbackTypeError with the message; needs the interpreter lock.
[[noreturn]] inline void raise_callback_type_error(const std::string& message) {
    PyErr_SetString(callback_type_error().ptr(), message.c_str());
    throw pybind11::error_already_set();
}

// TypeError with the message for an object that did not convert. The array conversion swallows what an object's
// own __array__ raised; that error is raised again here as the TypeError's cause, so that the caller's own fault
// is not hidden behind the type's.
[[noreturn]] inline void raise_conversion_type_error(pybind11::handle obj, const std::string& message) {
    if (!PyErr_Occurred() && !pybind11::isinstance<pybind11::array>(obj) &&
        PyObject_HasAttrString(obj.ptr(), "__array__")) {
        const pybind11::module_ numpy = pybind11::module_::import("numpy");
        PyObject* probe = PyObject_CallMethod(numpy.ptr(), "asarray", "O", obj.ptr());
        if (probe == nullptr) {
            pybind11::raise_from(PyExc_TypeError, message.c_str());
            throw pybind11::error_already_set();
        }
        Py_DECREF(probe);
    }
    PyErr_Clear();
    raise_type_error(message);
}

// obj converted to T, or TypeError "{what} is {type}, expected {expected}".
template <class T>
T cast_checked(pybind11::handle obj, const char* what, const char* expected) {
    pybind11::detail::make_caster<T> caster;
    if (!caster.load(obj, true))
        raise_conversion_type_error(obj, fmt::format("{} is {}, expected {}", what, py_type_name(obj), expected));
    return pybind11::detail::cast_op<T>(std::move(caster));
}

// A callable or None: TypeError "{where}: {arg} must be callable or None, got {type}" otherwise.
inline void require_callable(const pybind11::object& fn, const char* where, const char* arg) {
    if (!fn.is_none() && !PyCallable_Check(fn.ptr()))
        raise_type_error(fmt::format("{}: {} must be callable or None, got {}", where, arg, py_type_name(fn)));
}

// An instance of the bound class T or None: a copy of the instance, nothing for None, TypeError
// "{what} is {type}, expected {expected}" for anything else.
template <class T>
std::optional<T> optional_instance(const pybind11::object& obj, const char* what, const char* expected) {
    if (obj.is_none()) return std::nullopt;
    return cast_checked<T>(obj, what, expected);
}

// A schedule argument that is neither None nor callable: TypeError "{where}: switch_fn must be a schedule (...)".
inline void require_schedule_callable(const pybind11::object& fn, const char* where, const char* natives) {
    if (!fn.is_none() && !PyCallable_Check(fn.ptr()))
        raise_type_error(fmt::format(
            "{}: switch_fn must be a schedule (a callable of t returning SwitchStateMask{}), got {}", where, natives,
            py_type_name(fn)));
}

// What a schedule returned, as a mask; CallbackTypeError "{what} returned {type}, expected SwitchStateMask" for
// anything else, and for a mask made by __new__ alone.
inline topology::SwitchStateMask returned_mask(const pybind11::object& out, const std::string& what) {
    if (!pybind11::isinstance<topology::SwitchStateMask>(out))
        raise_callback_type_error(fmt::format("{} returned {}, expected SwitchStateMask", what, py_type_name(out)));
    if (holds_no_value(out, typeid(topology::SwitchStateMask)))
        raise_callback_type_error(fmt::format(
            "{} returned a SwitchStateMask that was never initialised (made by __new__ without __init__)", what));
    return out.cast<const topology::SwitchStateMask&>();
}

// Each wrapper holds its callable through a GilSafeRef, so that copies may be made and dropped without the lock;
// every call takes the lock for its own duration. None gives an empty callback.

// t -> SwitchStateMask; any other result raises CallbackTypeError "{what} returned {type}, expected
// SwitchStateMask".
inline solver::SwitchScheduleFn python_schedule(const pybind11::object& fn, std::string what) {
    if (fn.is_none()) return {};
    return [ref = GilSafeRef(fn), what = std::move(what)](double t) -> topology::SwitchStateMask {
        pybind11::gil_scoped_acquire lock;
        return returned_mask(ref.handle()(t), what);
    };
}

// obj as the NumPy array that a float64 conversion reads, or a null handle for text (NumPy would read it as
// characters) and for what NumPy cannot convert.
inline pybind11::array numeric_array_of(pybind11::handle obj) {
    if (pybind11::isinstance<pybind11::str>(obj) || pybind11::isinstance<pybind11::bytes>(obj))
        return pybind11::reinterpret_steal<pybind11::array>(pybind11::handle());
    return pybind11::array::ensure(obj);
}

// Complex values, which the float64 conversion would cut to their real parts without a word.
inline bool holds_complex(const pybind11::array& values) { return values && values.dtype().kind() == 'c'; }

// What a float64 conversion of obj may read: obj itself, or the real parts of its complex values where every
// imaginary part is zero. Null where one is not (NaN counts as non-zero): those values would lose it in silence.
// `values` is numeric_array_of(obj).
inline pybind11::object real_values_of(pybind11::handle obj, const pybind11::array& values) {
    if (!holds_complex(values)) return pybind11::reinterpret_borrow<pybind11::object>(obj);
    if (pybind11::module_::import("numpy").attr("any")(values.attr("imag")).cast<bool>()) return {};
    return values.attr("real");
}

// " ({type} of {dtype})" for the messages about complex values.
inline std::string complex_type_of(pybind11::handle obj, const pybind11::array& values) {
    return fmt::format(" ({} of {})", py_type_name(obj), pybind11::str(values.dtype()).cast<std::string>());
}

// An argument as a real float64 vector. Complex values convert when every imaginary part is zero; others are
// TypeError "{what} holds complex values with a non-zero imaginary part ({type} of {dtype}), expected a real
// float64 vector"; what converts to no vector is TypeError "{what} is {type}, expected {expected}".
inline Eigen::VectorXd real_vector(pybind11::handle v, const char* what,
                                   const char* expected = "a 1-D float64 vector") {
    const pybind11::array values = numeric_array_of(v);
    const pybind11::object real = real_values_of(v, values);
    if (!real)
        raise_type_error(fmt::format(
            "{} holds complex values with a non-zero imaginary part{}, expected a real float64 vector", what,
            complex_type_of(v, values)));
    pybind11::detail::make_caster<Eigen::VectorXd> caster;
    if (!caster.load(real, true))
        raise_conversion_type_error(v, fmt::format("{} is {}, expected {}", what, py_type_name(v), expected));
    return pybind11::detail::cast_op<Eigen::VectorXd>(std::move(caster));
}

// t -> float64 vector (a 1-D array, a one-column array, or a sequence of real numbers).
inline solver::BExtraFn python_source_vector(const pybind11::object& fn, const char* what) {
    if (fn.is_none()) return {};
    return [ref = GilSafeRef(fn), what](double t) -> Eigen::VectorXd {
        pybind11::gil_scoped_acquire lock;
        pybind11::object out = ref.handle()(t);
        const pybind11::array values = numeric_array_of(out);
        if (holds_complex(values))
            raise_callback_type_error(
                fmt::format("{} returned complex values ({} of {}), expected a real float64 vector", what,
                            py_type_name(out), pybind11::str(values.dtype()).cast<std::string>()));
        pybind11::detail::make_caster<Eigen::VectorXd> caster;
        if (!values || !caster.load(values, true))
            raise_callback_type_error(
                fmt::format("{} returned {}, expected a float64 vector", what, py_type_name(out)));
        return pybind11::detail::cast_op<Eigen::VectorXd>(std::move(caster));
    };
}

// () -> bool: only a real bool (or a NumPy bool) is accepted. A callback that forgot its `return` gives None,
// which a truth test would take as a stop request and end the run early without a word.
inline solver::ShouldContinueFn python_should_continue(const pybind11::object& fn, const char* what) {
    if (fn.is_none()) return {};
    return [ref = GilSafeRef(fn), what]() -> bool {
        pybind11::gil_scoped_acquire lock;
        pybind11::object out = ref.handle()();
        if (PyBool_Check(out.ptr())) return out.ptr() == Py_True;
        const std::string type = py_type_name(out);
        if (type == "numpy.bool_" || type == "numpy.bool") return PyObject_IsTrue(out.ptr()) == 1;
        raise_callback_type_error(fmt::format("{} returned {}, expected bool", what, type));
    };
}

// Lets Ctrl-C stop a run that never enters the interpreter: the run's continue callback (empty or not) followed by
// a look for pending signals about every 50 ms. A due look takes the interpreter lock and runs the signal
// handlers; a handler's exception (KeyboardInterrupt) leaves the run as that exception, which no run takes for a
// step failure. Between looks a call costs a countdown: the clock is read every `stride_` calls, the stride
// doubling or halving so that reads come about every millisecond, whatever a step costs.
class InterruptPoll {
public:
    explicit InterruptPoll(solver::ShouldContinueFn inner) : inner_(std::move(inner)) {}

    bool operator()() {
        if (inner_ && !inner_()) return false;
        if (--countdown_ != 0) return true;
        look();
        return true;
    }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kPeriod = std::chrono::milliseconds(50);
    static constexpr std::uint32_t kMaxStride = 1u << 16;

    void look() {
        const Clock::time_point now = Clock::now();
        const Clock::duration since = now - last_read_;
        if (since < std::chrono::microseconds(500) && stride_ < kMaxStride) {
            stride_ *= 2;
        } else if (since > std::chrono::milliseconds(2) && stride_ > 1) {
            stride_ /= 2;
        }
        last_read_ = now;
        countdown_ = stride_;
        if (now < due_) return;
        due_ = now + kPeriod;
        pybind11::gil_scoped_acquire lock;
        if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
    }

    solver::ShouldContinueFn inner_;
    Clock::time_point last_read_ = Clock::now();
    Clock::time_point due_ = last_read_ + kPeriod;
    std::uint32_t stride_ = 1;
    std::uint32_t countdown_ = 1;
};

inline solver::ShouldContinueFn with_interrupt_poll(solver::ShouldContinueFn inner) {
    // Alone, the poll need not be asked every step.
    if (!inner) return analysis::SparseCheck{InterruptPoll({})};
    return InterruptPoll(std::move(inner));
}

}  // namespace tarvex_kernel_bindings

namespace pybind11::detail {

template <class Sig>
struct type_caster<tarvex_kernel_bindings::CallableOrNone<Sig>> {
    PYBIND11_TYPE_CASTER(tarvex_kernel_bindings::CallableOrNone<Sig>,
                         handle_type_name<pybind11::typing::Callable<Sig>>::name);
    bool load(handle src, bool) {
        if (!src.is_none() && !PyCallable_Check(src.ptr())) return false;
        value.obj = reinterpret_borrow<object>(src);
        return true;
    }
    static handle cast(const tarvex_kernel_bindings::CallableOrNone<Sig>& v, return_value_policy, handle) {
        return v.obj.inc_ref();
    }
};

}  // namespace pybind11::detail
