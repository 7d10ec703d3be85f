#pragma once
// Schedules made natively (the closures of the schedule makers, a block chain's switch function) handed to Python
// as callables that the runs recognise: from Python they are t -> SwitchStateMask functions like any other, and a
// run, or make_combined_switch_fn, calls the native closure without the interpreter.
//
// To hand out a native schedule: return wrap_native_schedule(fn, width) (typed NativeScheduleCallable for the
// signature). native_schedule_of (schedule_adapters.hpp) recognises the object.
#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include <cstdint>
#include <utility>

#include "circuit/topology.hpp"
#include "solvers/callbacks.hpp"

namespace tarvex_kernel_bindings {

class NativeSchedule {
public:
    static constexpr std::uint64_t kAnyWidth = ~std::uint64_t{0};

    // fn must be safe to call without the interpreter lock (or take it itself, as the binding library's
    // wrappers of Python callables do). width: the mask width every evaluation yields, or kAnyWidth.
    // reads_chain: a part of fn is a block chain's switch function (a combined schedule's).
    // maker: the function that made it, named by the errors of its evaluation from Python.
    NativeSchedule(solver::SwitchScheduleFn fn, std::uint64_t width, bool reads_chain = false,
                   const char* maker = nullptr)
        : fn_(std::move(fn)), width_(width), reads_chain_(reads_chain), maker_(maker) {}

    topology::SwitchStateMask operator()(double t) const { return fn_(t); }
    const solver::SwitchScheduleFn& fn() const noexcept { return fn_; }
    std::uint64_t width() const noexcept { return width_; }
    bool reads_chain() const noexcept { return reads_chain_; }
    const char* maker() const noexcept { return maker_; }
    // std::invalid_argument (topology::check_mask_width wording, prefixed by `where`) for a known width that
    // differs from the circuit's.
    void check_width(std::uint64_t expected, const char* where) const;

private:
    solver::SwitchScheduleFn fn_;
    std::uint64_t width_;
    bool reads_chain_;
    const char* maker_;
};

// What the makers return: shown as a callable of t returning SwitchStateMask.
using NativeScheduleCallable = pybind11::typing::Callable<topology::SwitchStateMask(double)>;

// A new Python object of the native schedule class owning fn. Needs the interpreter lock and the class registered
// (register_native_schedule, called by register_schedules before any maker).
NativeScheduleCallable wrap_native_schedule(solver::SwitchScheduleFn fn, std::uint64_t width,
                                            bool reads_chain = false, const char* maker = nullptr);

// The native schedule inside obj, or nullptr when obj is something else.
const NativeSchedule* as_native_schedule(pybind11::handle obj);

void register_native_schedule(pybind11::module_& m);

}  // namespace tarvex_kernel_bindings
