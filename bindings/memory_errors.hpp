#pragma once
// MemoryError for what a call makes from a size its caller gives: it names the call, what it was making and the
// bytes, never a bare std::bad_alloc.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "solvers/records.hpp"

namespace tarvex_kernel_bindings {

// A std::bad_alloc carrying its message: the binding library raises it as MemoryError with that text.
[[noreturn]] inline void throw_named_memory_error(std::string message) {
    throw solver::SampleMemoryError(std::move(message));
}

[[noreturn]] inline void throw_ran_out_making(const char* who, const std::string& what, long double bytes) {
    throw_named_memory_error(
        fmt::format("{}: memory ran out making {} ({:.4g} bytes)", who, what, static_cast<double>(bytes)));
}

// Refuses `bytes` beyond what the process can have before anything is made: the system may hand out a buffer it
// cannot back, and filling it would end the process. `what` reads "a mask of 2 switches".
inline void require_room(const char* who, const std::string& what, long double bytes) {
    std::string bound;
    const std::uint64_t room = solver::process_memory_room(&bound);
    if (bytes > static_cast<long double>(room))
        throw_named_memory_error(fmt::format("{}: making {} takes {:.4g} bytes, more than the {} bytes this process "
                                             "can have ({})",
                                             who, what, static_cast<double>(bytes), room, bound));
}

// require_room, then `make`, naming memory that runs out there all the same (a C++ buffer, a NumPy array).
template <class Make>
auto making(const char* who, const std::string& what, long double bytes, Make&& make) -> decltype(make()) {
    require_room(who, what, bytes);
    try {
        return make();
    } catch (const solver::SampleMemoryError&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw_ran_out_making(who, what, bytes);
    } catch (const std::length_error&) {
        throw_ran_out_making(who, what, bytes);
    } catch (pybind11::error_already_set& e) {
        if (!e.matches(PyExc_MemoryError)) throw;
        throw_ran_out_making(who, what, bytes);
    }
}

// call(), a schedule's evaluation at t, naming memory that runs out making the mask it returns. `width` is the
// mask's, 0 when unknown.
template <class Call>
auto returning_mask(const std::string& who, std::uint64_t width, double t, Call&& call) -> decltype(call()) {
    try {
        return call();
    } catch (const solver::SampleMemoryError&) {
        throw;
    } catch (const std::bad_alloc&) {
        const std::string mask =
            width == 0 ? std::string("the mask it returns")
                       : fmt::format("the mask of {} switches it returns ({} bytes)", width, 8 * ((width + 63) / 64));
        throw_named_memory_error(fmt::format(
            "{}: memory ran out at t = {} making {}; make the schedule with the circuit's width, "
            "b.graph.num_switches, and call it where that many bits fit beside what the process holds",
            who, t, mask));
    }
}

// A list of Python floats (or complex numbers) from `values`; memory that runs out names `who` and what it makes.
template <class Vec>
pybind11::list float_list(const Vec& values, const char* who, const char* what) {
    using T = typename Vec::value_type;
    // The list's slot and the number object per value.
    constexpr long double kPer = sizeof(void*) + (sizeof(T) > sizeof(double) ? 32 : 24);
    const long double bytes = kPer * static_cast<long double>(values.size());
    // The message is made up front and the partial list freed before it is raised: with the list still held,
    // nothing may be left to make the message from, and the error would read only std::bad_alloc.
    std::string message = fmt::format("{}: memory ran out making the list of {} {} ({:.4g} bytes)", who,
                                      values.size(), what, static_cast<double>(bytes));
    PyObject* raw = PyList_New(static_cast<Py_ssize_t>(values.size()));
    if (raw == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_MemoryError)) throw pybind11::error_already_set();
        PyErr_Clear();
        throw_named_memory_error(std::move(message));
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyObject* item;
        if constexpr (sizeof(T) > sizeof(double))
            item = PyComplex_FromDoubles(values[i].real(), values[i].imag());
        else
            item = PyFloat_FromDouble(values[i]);
        if (item == nullptr) {
            PyErr_Clear();
            Py_DECREF(raw);  // the unset slots are null, which the list's release skips
            throw_named_memory_error(std::move(message));
        }
        PyList_SET_ITEM(raw, static_cast<Py_ssize_t>(i), item);
    }
    return pybind11::reinterpret_steal<pybind11::list>(raw);
}

}  // namespace tarvex_kernel_bindings
