#pragma once
// Native schedule objects passed from Python, evaluated by a run without the interpreter.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <utility>

#include "bindings/native_schedule.hpp"
#include "circuit/topology.hpp"
#include "control/schedules.hpp"
#include "solvers/callbacks.hpp"

namespace tarvex_kernel_bindings {

// One strong reference to a Python object that may be copied and dropped on a thread without the interpreter
// lock: copies share the reference, and the last owner releases it after taking the lock.
class GilSafeRef {
public:
    GilSafeRef() = default;
    explicit GilSafeRef(pybind11::handle obj)
        : ref_(obj.inc_ref().ptr(), [](PyObject* p) {
              pybind11::gil_scoped_acquire lock;
              Py_DECREF(p);
          }) {}

    // The referenced object (borrowed); call it only with the lock held.
    pybind11::handle handle() const noexcept { return pybind11::handle(ref_.get()); }

private:
    std::shared_ptr<PyObject> ref_;
};

// Evaluates a schedule object in place; the reference keeps its Python owner (and so the object) alive for as
// long as any copy of the adapter exists.
template <class Schedule>
class NativeScheduleAdapter {
public:
    NativeScheduleAdapter(const Schedule* schedule, pybind11::handle owner) : schedule_(schedule), owner_(owner) {}
    topology::SwitchStateMask operator()(double t) const { return (*schedule_)(t); }

private:
    const Schedule* schedule_;
    GilSafeRef owner_;
};

// A NativePwm2Switch, NativeMultiMaskPwm or natively made schedule (a maker's result) becomes a native schedule;
// anything else is left to the caller (false). The mask width of a native object is known up front, so one of
// another width than the circuit's is refused here (std::invalid_argument naming `where`) rather than when a run
// first reaches it; pass NativeSchedule::kAnyWidth to skip that. Must be called with the interpreter lock held.
inline bool native_schedule_of(const pybind11::object& obj, std::uint64_t width, const char* where,
                               solver::SwitchScheduleFn& out) {
    if (pybind11::isinstance<sources::NativePwm2Switch>(obj)) {
        const auto* schedule = obj.cast<const sources::NativePwm2Switch*>();
        if (width != NativeSchedule::kAnyWidth) schedule->check_width(width, where);
        // A copy (the object is immutable) that also tells runs how long each mask holds.
        out = sources::held_schedule(*schedule);
        return true;
    }
    if (pybind11::isinstance<sources::NativeMultiMaskPwm>(obj)) {
        const auto* schedule = obj.cast<const sources::NativeMultiMaskPwm*>();
        if (width != NativeSchedule::kAnyWidth) schedule->check_width(width, where);
        out = sources::held_schedule(*schedule);
        return true;
    }
    if (const NativeSchedule* schedule = as_native_schedule(obj)) {
        if (width != NativeSchedule::kAnyWidth) schedule->check_width(width, where);
        // A maker's schedule is a shared immutable HeldSchedule: the run gets it as is, hold included.
        if (sources::edge_schedule_of(schedule->fn()) != nullptr)
            out = schedule->fn();
        else
            out = NativeScheduleAdapter<NativeSchedule>(schedule, obj);
        return true;
    }
    // A chain's switch function is a callable here: a run that must hold its chain recognises it first
    // (RunChainHolds in block_chain.hpp).
    return false;
}

}  // namespace tarvex_kernel_bindings
