// The Python class behind natively made schedules.
#include "bindings/native_schedule.hpp"

#include <limits>
#include <string>

#include "bindings/kernel_bindings.hpp"
#include "bindings/memory_errors.hpp"
#include "control/schedules.hpp"

namespace py = pybind11;

namespace tarvex_kernel_bindings {

void NativeSchedule::check_width(std::uint64_t expected, const char* where) const {
    if (width_ == kAnyWidth) return;
    topology::check_mask_width(topology::SwitchStateMask(width_), expected, where);
}

NativeScheduleCallable wrap_native_schedule(solver::SwitchScheduleFn fn, std::uint64_t width, bool reads_chain,
                                            const char* maker) {
    py::object obj = py::cast(NativeSchedule(std::move(fn), width, reads_chain, maker));
    return py::reinterpret_steal<NativeScheduleCallable>(obj.release());
}

const NativeSchedule* as_native_schedule(py::handle obj) {
    if (!py::isinstance<NativeSchedule>(obj)) return nullptr;
    return obj.cast<const NativeSchedule*>();
}

namespace {

// The class lives for the whole process (its objects may outlive the module's attributes); the store never
// destroys it, so nothing touches Python after the interpreter is gone.
PYBIND11_CONSTINIT py::gil_safe_call_once_and_store<py::object> g_native_schedule_class;

constexpr const char* kClassName = "_NativeSchedule";

}  // namespace

void register_native_schedule(py::module_& m) {
    g_native_schedule_class.call_once_and_store_result([&]() {
        py::class_<NativeSchedule> cls(m, kClassName,
                                       "A switch schedule made natively by a schedule maker: call it with t for the "
                                       "SwitchStateMask. Runs recognise it and evaluate it without the interpreter.");
        cls.def(
            "__call__",
            [](const NativeSchedule& self, double t) {
                const std::string who = self.maker() != nullptr ? fmt::format("{}(...)(t)", self.maker())
                                                                : std::string("native switch schedule (t)");
                const std::uint64_t width = self.width() == NativeSchedule::kAnyWidth ? 0 : self.width();
                return returning_mask(who, width, t, [&] { return self(t); });
            },
            "Return the active mask at time `t`.", py::arg("t"));
        // The event-driven engine's runs over Python systems ask any schedule for this attribute.
        cls.def(
            "next_edge_after",
            [](const NativeSchedule& self, double t) {
                const sources::EdgeSchedule* edges = sources::edge_schedule_of(self.fn());
                return edges != nullptr ? edges->next_edge_after(t) : std::numeric_limits<double>::infinity();
            },
            "Return the next gate-edge time strictly greater than `t` (inf when the schedule cannot tell).",
            py::arg("t"));
        return py::object(cls);
    });
    // Not one of the module's names: its objects come only from the makers, which present them as callables.
    if (py::hasattr(m, kClassName)) py::delattr(m, kClassName);
}

}  // namespace tarvex_kernel_bindings
