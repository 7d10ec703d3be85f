// Objects that outlive a single run: the live ring that Python threads read while a run fills it, and the
// snapshot a run can be resumed from (picklable).
#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "bindings/kernel_bindings.hpp"
#include "bindings/memory_errors.hpp"
#include "bindings/live_ring_caster.hpp"
#include "bindings/python_callbacks.hpp"
#include "solvers/live_ring.hpp"
#include "solvers/snapshot.hpp"

namespace py = pybind11;

namespace tarvex_kernel_bindings {

namespace {

using solver::SolverSnapshot;
using streaming::LiveRing;

// Pickles written before settled_mask was kept have the first ten fields, those written before the step grid was
// kept (t_origin, step_index) the first eleven, those written before last_gates was kept the first thirteen.
constexpr std::size_t kPickledFieldsNoMask = 10;
constexpr std::size_t kPickledFieldsNoGrid = 11;
constexpr std::size_t kPickledFieldsNoGates = 13;
constexpr std::size_t kPickledFields = 14;

// Flags convert as the binding library converts a bool: by the value's truth, None being False. A value that has
// no truth of its own (a string, a list) is refused naming the field.
bool flag(py::handle v, const std::string& what) { return cast_checked<bool>(v, what.c_str(), "bool"); }

std::string type_and_shape(py::handle v) {
    if (!py::isinstance<py::array>(v)) return py_type_name(v);
    return fmt::format("{} of shape {}", py_type_name(v), py::str(v.attr("shape")).cast<std::string>());
}

// A sequence of flags, each converted as `flag` converts one.
std::vector<bool> flags(py::handle v, const std::string& what) {
    py::detail::make_caster<std::vector<bool>> caster;
    bool loaded = false;
    try {
        loaded = caster.load(v, true);
    } catch (py::error_already_set& e) {
        // A 0-d array has no length; an interrupt still goes through.
        if (!e.matches(PyExc_Exception)) throw;
    }
    if (!loaded) raise_type_error(fmt::format("{} is {}, expected a sequence of bool", what, type_and_shape(v)));
    return py::detail::cast_op<std::vector<bool>>(std::move(caster));
}

// A count of steps: a negative integer is named as negative, with its value.
std::uint64_t step_count(py::handle v, const char* what) {
    if (PyIndex_Check(v.ptr())) {
        const auto i = py::reinterpret_steal<py::object>(PyNumber_Index(v.ptr()));
        if (!i) throw py::error_already_set();
        if (i < py::int_(0))
            raise_type_error(fmt::format("{} is negative ({}), expected a non-negative int", what,
                                         py::str(i).cast<std::string>()));
    }
    return cast_checked<std::uint64_t>(v, what, "a non-negative int");
}

void bind_live_ring(py::module_& m) {
    constexpr auto kF64 = static_cast<py::ssize_t>(sizeof(double));
    py::class_<LiveRing, std::shared_ptr<LiveRing>>(
        m, "LiveRingHandle",
        "Fixed-capacity SPSC ring buffer for live ``(t, x)`` streaming. Constructed by "
        "``NativeLiveStream.attach()``; read via the zero-copy ``t_buf`` / ``x_buf`` numpy views.")
        .def(py::init([](std::uint64_t capacity, std::uint64_t state_size, std::uint64_t decimate) {
                 const auto make = [&] { return std::make_shared<LiveRing>(capacity, state_size, decimate); };
                 // Sizes the ring refuses as such (none, or more values than a buffer can hold) go to it.
                 const std::uint64_t max_len = std::vector<double>().max_size();
                 if (capacity == 0 || state_size == 0 || capacity > max_len / state_size) return make();
                 const long double bytes = 8.0L * capacity * (1.0L + state_size);
                 return making("LiveRingHandle",
                               fmt::format("a ring of {} slots of {} values each", capacity, state_size), bytes, make);
             }),
             "Allocate the (t, x) ring. ``capacity`` must be > 0; ``decimate`` defaults to 1 (no decimation).",
             py::arg("capacity"), py::arg("state_size"), py::arg("decimate") = 1)
        .def_property_readonly("capacity", &LiveRing::capacity, "Number of (t, x) slots.")
        .def_property_readonly("state_size", &LiveRing::state_size, "Values per slot (the run's state size).")
        .def_property_readonly("decimate", &LiveRing::decimate,
                               "Every decimate-th observed step is pushed (0 given is stored as 1).")
        .def("get_head", &LiveRing::get_head,
             "Monotonic count of samples ever pushed. Wrap into slot index via ``% capacity``.")
        .def("request_stop", &LiveRing::request_stop, "Ask the simulation to halt at the next step boundary.")
        .def("stopped", &LiveRing::stopped, "True iff ``request_stop`` was called.")
        .def_property_readonly(
            "t_buf",
            [](const py::object& self) {
                LiveRing& ring = self.cast<LiveRing&>();
                const auto cap = static_cast<py::ssize_t>(ring.capacity());
                return py::array_t<double>({cap}, {kF64}, ring.t_buf(), self);
            },
            "Numpy view of the ring's time buffer, shape ``(capacity,)``. Zero-copy; the array aliases the ring's "
            "native memory (and keeps the ring alive), so it shows samples as the run pushes them, and a slot may be "
            "rewritten by the run while you read it.")
        .def_property_readonly(
            "x_buf",
            [](const py::object& self) {
                LiveRing& ring = self.cast<LiveRing&>();
                const auto cap = static_cast<py::ssize_t>(ring.capacity());
                const auto width = static_cast<py::ssize_t>(ring.state_size());
                return py::array_t<double>({cap, width}, {width * kF64, kF64}, ring.x_buf(), self);
            },
            "Numpy view of the ring's state buffer, shape ``(capacity, state_size)``. Zero-copy; the array aliases "
            "the ring's native memory (and keeps the ring alive), so it shows samples as the run pushes them, and a "
            "slot may be rewritten by the run while you read it.");
}

std::string snapshot_repr(const SolverSnapshot& s) {
    std::string out = fmt::format("<SolverSnapshot t={:f} n={} history={}", s.t, s.x.size(), s.history.size());
    const auto part = [&out](const char* label, const std::vector<double>& v) {
        if (!v.empty()) out += fmt::format(" {}={}", label, v.size());
    };
    part("saturable", s.saturable_history);
    part("coss", s.coss_history);
    part("lauritzen", s.lauritzen_history);
    part("igbt_tail", s.igbt_tail_history);
    part("pmsm", s.pmsm_history);
    out += s.valid ? " valid>" : " EMPTY>";
    return out;
}

// A read-only copy: a view into the snapshot would dangle once `x` is assigned a vector of another length.
py::array_t<double> snapshot_x(const SolverSnapshot& s) {
    py::array_t<double> out(static_cast<py::ssize_t>(s.x.size()));
    std::copy(s.x.data(), s.x.data() + s.x.size(), out.mutable_data());
    out.attr("setflags")(py::arg("write") = false);
    return out;
}

py::tuple snapshot_state(const SolverSnapshot& s) {
    py::array_t<double> x(static_cast<py::ssize_t>(s.x.size()));
    std::copy(s.x.data(), s.x.data() + s.x.size(), x.mutable_data());
    return py::make_tuple(s.t, std::move(x), s.history, s.diode_on, s.saturable_history, s.coss_history,
                          s.lauritzen_history, s.igbt_tail_history, s.pmsm_history, s.valid, s.settled_mask,
                          s.t_origin, s.step_index, s.last_gates);
}

SolverSnapshot snapshot_from_state(const py::tuple& state) {
    if (state.size() != kPickledFields && state.size() != kPickledFieldsNoGates &&
        state.size() != kPickledFieldsNoGrid && state.size() != kPickledFieldsNoMask)
        throw std::runtime_error(fmt::format(
            "SolverSnapshot: pickled state has {} fields, expected {} ({}, {} or {} from earlier versions)",
            state.size(), kPickledFields, kPickledFieldsNoMask, kPickledFieldsNoGrid, kPickledFieldsNoGates));
    // A field of the wrong type raises TypeError naming the field and the type it has.
    const auto floats = [&](std::size_t i, const char* what) {
        return cast_checked<std::vector<double>>(state[i], what, "a sequence of float");
    };
    SolverSnapshot s;
    s.t = cast_checked<double>(state[0], "SolverSnapshot: pickled field 0 (t)", "float");
    s.x = real_vector(state[1], "SolverSnapshot: pickled field 1 (x)");
    s.history = floats(2, "SolverSnapshot: pickled field 2 (history)");
    s.diode_on = flags(state[3], "SolverSnapshot: pickled field 3 (diode_on)");
    s.saturable_history = floats(4, "SolverSnapshot: pickled field 4 (saturable_history)");
    s.coss_history = floats(5, "SolverSnapshot: pickled field 5 (coss_history)");
    s.lauritzen_history = floats(6, "SolverSnapshot: pickled field 6 (lauritzen_history)");
    s.igbt_tail_history = floats(7, "SolverSnapshot: pickled field 7 (igbt_tail_history)");
    s.pmsm_history = floats(8, "SolverSnapshot: pickled field 8 (pmsm_history)");
    s.valid = flag(state[9], "SolverSnapshot: pickled field 9 (valid)");
    if (state.size() > kPickledFieldsNoMask)
        s.settled_mask = flags(state[10], "SolverSnapshot: pickled field 10 (settled_mask)");
    if (state.size() > kPickledFieldsNoGrid) {
        s.t_origin = cast_checked<double>(state[11], "SolverSnapshot: pickled field 11 (t_origin)", "float");
        s.step_index = step_count(state[12], "SolverSnapshot: pickled field 12 (step_index)");
    }
    if (state.size() > kPickledFieldsNoGates)
        s.last_gates = flags(state[13], "SolverSnapshot: pickled field 13 (last_gates)");
    // Pickled bytes are untrusted: the flat round trip applies the kernel's checks (finite values, whole device
    // blocks) and clamps the integers kept as doubles.
    return SolverSnapshot::from_flat(s.to_flat());
}

// A read-write list field whose setter names the field and the type received when the value does not convert.
template <class T>
void list_field(py::class_<SolverSnapshot>& cls, const char* name, std::vector<T> SolverSnapshot::*field,
                const char* expected, const char* doc) {
    const std::string what = std::string("SolverSnapshot.") + name;
    cls.def_property(
        name, [field](const SolverSnapshot& s) { return s.*field; },
        [field, what, expected](SolverSnapshot& s, const py::object& v) {
            if constexpr (std::is_same_v<T, bool>)
                s.*field = flags(v, what);
            else
                s.*field = cast_checked<std::vector<T>>(v, what.c_str(), expected);
        },
        doc);
}

void bind_solver_snapshot(py::module_& m) {
    py::class_<SolverSnapshot> cls(
        m, "SolverSnapshot",
        "The COMPLETE state of a run at one instant.\n\n`initial_state=` restores only the MNA vector and then "
        "INVENTS the companion history from it (a capacitor gets i_prev = 0, an inductor v_prev = 0), so resuming "
        "from it does NOT reproduce the run — a continuous 2T RLC and a T-then-resume differ by 2.3e-4 where a true "
        "resume is ~1e-15. A snapshot carries what was missing: the trapezoidal companion history, the state of "
        "every stateful device (saturable / gapped / hysteretic inductors, charge-based Coss, Lauritzen diodes, IGBT "
        "tails, MNA PMSMs) and the solver-owned diode bits. Pass it as resume_from=...: exact with "
        "run_transient, to tolerance with run_transient_trbdf2. Pickles.");
    cls.def(py::init<>())
        .def_property(
            "t", [](const SolverSnapshot& s) { return s.t; },
            [](SolverSnapshot& s, const py::object& v) { s.t = cast_checked<double>(v, "SolverSnapshot.t", "float"); },
            "Time of the state, in seconds.")
        .def_property(
            "x", &snapshot_x,
            [](SolverSnapshot& s, const py::object& v) {
                s.x = real_vector(v, "SolverSnapshot.x");
            },
            "The state vector, in the order of the builder's state_var_names().");
    list_field<double>(cls, "history", &SolverSnapshot::history, "a sequence of float",
                       "Trapezoidal history of each capacitor and inductor: (v_prev, i_prev) per device, flat.");
    list_field<bool>(cls, "diode_on", &SolverSnapshot::diode_on, "a sequence of bool",
                     "On flag of each piecewise-linear diode, in the order the diodes were added.");
    list_field<double>(cls, "saturable_history", &SolverSnapshot::saturable_history, "a sequence of float",
                       "Saturable-inductor states, 7 values per device, flat.");
    list_field<double>(cls, "coss_history", &SolverSnapshot::coss_history, "a sequence of float",
                       "Nonlinear-capacitor states (branch voltage, charge, current) per device, flat.");
    list_field<double>(cls, "lauritzen_history", &SolverSnapshot::lauritzen_history, "a sequence of float",
                       "Charge-storing diode states (stored charge, its time derivative) per device, flat.");
    list_field<double>(cls, "igbt_tail_history", &SolverSnapshot::igbt_tail_history, "a sequence of float",
                       "IGBT tail states (tail charge, its time derivative) per device, flat.");
    list_field<double>(cls, "pmsm_history", &SolverSnapshot::pmsm_history, "a sequence of float",
                       "Machine states (flux linkages, currents and voltages of phases a, b, c) per machine, flat.");
    cls.def_property(
           "valid", [](const SolverSnapshot& s) { return s.valid; },
           [](SolverSnapshot& s, const py::object& v) { s.valid = flag(v, "SolverSnapshot.valid"); },
           "True only for a snapshot written at the end of a run (completed, or stopped by its continue "
           "callback).")
        .def("__repr__", &snapshot_repr)
        .def("__getstate__", &snapshot_state);
    // pybind11 takes any function named __setstate__ for a constructor and silently skips it on an object that
    // already exists; bound under another name, this one checks itself. Pickle and copy call it on a fresh object
    // from __new__, which it initialises.
    cls.attr("__setstate__") = py::cpp_function(
        // Both taken as any object and checked here: pybind11's own mismatch message would show self's repr,
        // which reads a snapshot not yet initialised.
        [](py::handle self, const py::object& state) {
            if (!py::isinstance(self, py::type::of<SolverSnapshot>()))
                throw py::type_error("SolverSnapshot.__setstate__: self must be a SolverSnapshot");
            if (!py::isinstance<py::tuple>(state))
                throw py::type_error(fmt::format("SolverSnapshot.__setstate__: state must be a tuple, got {}",
                                                 py::str(py::type::of(state).attr("__name__")).cast<std::string>()));
            auto* inst = reinterpret_cast<py::detail::instance*>(self.ptr());
            py::detail::value_and_holder v_h =
                inst->get_value_and_holder(py::detail::get_type_info(typeid(SolverSnapshot)));
            // A snapshot handed out by reference (a result's final_snapshot) holds a value it does not own, and
            // no holder: writing one over it would leave two objects registered for that value.
            const auto refuse_if_set = [&v_h] {
                if (v_h.instance_registered() || v_h.value_ptr() != nullptr || v_h.holder_constructed())
                    throw py::type_error(
                        "SolverSnapshot.__setstate__: this snapshot is already initialised; pickle.loads and "
                        "copy.copy make a new one from a state, and its fields are writable");
            };
            refuse_if_set();
            // Converting the fields runs Python code (__float__, __bool__, ...), which may have set this snapshot
            // up meanwhile; it keeps that state, and that is the error even when this state was refused.
            SolverSnapshot restored;
            try {
                restored = snapshot_from_state(py::reinterpret_borrow<py::tuple>(state));
            } catch (...) {
                refuse_if_set();
                throw;
            }
            refuse_if_set();
            v_h.value_ptr() = new SolverSnapshot(std::move(restored));
            v_h.type->init_instance(inst, nullptr);
        },
        py::name("restore_state"), py::is_method(cls), py::arg("state"),
        "Initialise a snapshot made by __new__ from a pickled state (pickle and copy do this). On a snapshot "
        "that already holds a state it raises TypeError.");
}

}  // namespace

void register_snapshots_and_ring(py::module_& m) {
    bind_live_ring(m);
    bind_solver_snapshot(m);
}

}  // namespace tarvex_kernel_bindings
