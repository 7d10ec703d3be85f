// Switch schedules in Python: the two native schedule objects, the leg-index record and the schedule makers.
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bindings/block_chain.hpp"
#include "bindings/fields.hpp"
#include "bindings/kernel_bindings.hpp"
#include "bindings/memory_errors.hpp"
#include "bindings/native_schedule.hpp"
#include "bindings/python_callbacks.hpp"
#include "bindings/schedule_adapters.hpp"
#include "circuit/topology.hpp"
#include "control/schedules.hpp"

namespace py = pybind11;

namespace tarvex_kernel_bindings {

namespace {

using topology::SwitchStateMask;

// Registers the two-switch PWM class; per its docstring, with T_sw = 10 µs, D = 0.3 and
// hs_first=True, switch 0 is closed for the first 3 µs of each period and switch 1 for the
// remaining 7 µs, while hs_first=False swaps which bit gets the D·T window.
void bind_native_pwm2_switch(py::module_& m) {
    using sources::NativePwm2Switch;
    // Holding the object by value lets native_schedule_of take a pointer into the Python-owned
    // instance and copy it into a held schedule for a run.
    py::class_<NativePwm2Switch>(
        m, "NativePwm2Switch",
        "Native 2-switch complementary PWM. Pass directly as `switch_fn=` to "
        "`run_ped_native_builder` (or `run_transient`, `run_transient_trbdf2`) — the run detects this type and "
        "calls the C++ implementation directly, without going through the Python interpreter at each scheduler step. "
        "~25× faster per switch_fn call than the equivalent Python class. It drives mask bits 0 and 1 by position; "
        "a diode's bit is decided by the run, so add the switches before the diodes "
        "(CircuitBuilder.switch_index_of gives a device's bit).")
        .def(py::init<double, double, std::int32_t, bool>(),
             "Build PWM with period T_sw (s), duty D in [0, 1], n_switches in the mask. `hs_first=True` (default): "
             "switch 0 closed during D·T, switch 1 during (1-D)·T. Set to False for boost-style (LS "
             "closed first): then switch 1 is closed during D·T and switch 0 during (1-D)·T, so a boost whose "
             "switch was added first (bit 0) keeps True for a duty D (False closes it for 1-D). Each period starts "
             "at a multiple of T_sw; n_switches (at least 2) is graph.num_switches.",
             py::arg("T_sw"), py::arg("D"), py::arg("n_switches"), py::arg("hs_first") = true)
        .def(
            "__call__",
            [](const NativePwm2Switch& self, double t) {
                // The object's own switch count and the Python-facing name travel with the
                // evaluation, so whatever returning_mask does with the mask is done against this
                // object's width and reported under this name.
                return returning_mask("NativePwm2Switch.__call__", self.num_switches(), t, [&] { return self(t); });
            },
            "Return the active mask at time `t`.", py::arg("t"))
        .def("next_edge_after", &NativePwm2Switch::next_edge_after,
             "Return the next gate-edge time strictly greater than `t`.", py::arg("t"))
        .def_property_readonly("T_sw", &NativePwm2Switch::T_sw, "The period in seconds.")
        .def_property_readonly("D", &NativePwm2Switch::D, "The duty in [0, 1].");
}

// Registers the K-mask PWM, which native_schedule_of recognises ahead of the generic native
// schedules just as it does NativePwm2Switch.
void bind_native_multi_mask_pwm(py::module_& m) {
    using sources::NativeMultiMaskPwm;
    // The docstring's boundaries are fractions of T_sw; for example, boundaries [0.25, 1.0] with
    // T_sw = 20 µs give mask 0 for the first 5 µs of each period and mask 1 for the remaining 15
    // µs.
    py::class_<NativeMultiMaskPwm>(
        m, "NativeMultiMaskPwm",
        "Native multi-mask PWM (K-mask schedule cycling through phase boundaries). For 3-level inverters "
        "(P→O→N pattern), multi-leg interleaved converters, etc. Same fast-path detection as "
        "NativePwm2Switch.")
        .def(py::init([](double T_sw, std::vector<double> phase_boundaries, std::vector<SwitchStateMask> masks) {
                 // The converted lists arrive by value and are moved into the constructor, so each
                 // is copied once, during conversion from Python, and not again here.
                 return NativeMultiMaskPwm(T_sw, std::move(phase_boundaries), std::move(masks));
             }),
             "Build a K-mask PWM. `phase_boundaries[k]` is the END of mask k's active window as a fraction of T_sw "
             "(strictly increasing in (0, 1]). `masks[k]` is the SwitchStateMask active in window k.",
             py::arg("T_sw"), py::arg("phase_boundaries"), py::arg("masks"))
        .def(
            "__call__",
            [](const NativeMultiMaskPwm& self, double t) {
                // The reported width is read from the first mask's num_switches, unlike
                // NativePwm2Switch, which keeps its own count.
                return returning_mask("NativeMultiMaskPwm.__call__", self.masks().front().num_switches, t,
                                      [&] { return self(t); });
            },
            "Return the active mask at time `t` (seconds).", py::arg("t"))
        .def("next_edge_after", &NativeMultiMaskPwm::next_edge_after,
             "Return the next mask change strictly after `t` (seconds).", py::arg("t"))
        .def_property_readonly("T_sw", &NativeMultiMaskPwm::T_sw, "The period in seconds.");
}

// Every maker hands its closure back as a native schedule object: a Python callable of t, which the runs and
// make_combined_switch_fn evaluate without the interpreter.
void bind_makers_before_legs(py::module_& m) {
    // Example from the docstring's rule: frequency 100 kHz, duty 0.25, phase 2 µs gives T = 10 µs,
    // and the switch is ON over [2, 4.5) µs, [12, 14.5) µs and so on.
    m.def(
        "make_pwm_switch_fn",
        [](double frequency, double duty, std::uint64_t switch_idx, std::uint64_t num_switches, double phase) {
            // The third argument is false because this closure reads no chain; only
            // make_combined_switch_fn passes a flag it computes.
            return wrap_native_schedule(
                sources::make_pwm_switch_fn(frequency, duty, switch_idx, num_switches, phase), num_switches, false,
                "make_pwm_switch_fn");
        },
        "Build a SwitchScheduleFn that toggles `switch_idx` ON during the first `duty · T` fraction of each "
        "period (T = 1 / frequency) and OFF for the rest. All other switch bits stay OFF. Returns a Python "
        "callable usable as `switch_fn=` in run_transient. `phase` is a time offset in seconds, not an angle: "
        "the periods start at t = phase + k·T.",
        py::arg("frequency"), py::arg("duty"), py::arg("switch_idx"), py::arg("num_switches"),
        py::arg("phase") = 0.0);
    // The pair maker also collects notes about its inputs, which become Python warnings only after
    // the schedule has been wrapped.
    m.def(
        "make_dead_time_pwm_pair_fn",
        [](double frequency, double duty, std::uint64_t hs_switch_idx, std::uint64_t ls_switch_idx,
           std::uint64_t num_switches, double dead_time, double phase) {
            // Filled by the maker through the pointer, alongside building the closure.
            sources::ScheduleNotes notes;
            auto fn = wrap_native_schedule(sources::make_dead_time_pwm_pair_fn(frequency, duty, hs_switch_idx,
                                                                               ls_switch_idx, num_switches, dead_time,
                                                                               phase, &notes),
                                           num_switches, false, "make_dead_time_pwm_pair_fn");
            // Warnings are raised after wrapping succeeds, so a maker or wrap that throws reports
            // its exception without the notes.
            runtime_warnings(notes);
            return fn;
        },
        "Build a SwitchScheduleFn driving a complementary HS/LS half-bridge pair at `frequency` with `duty` and "
        "symmetric `dead_time` inserted at each commutation. Shoot-through is prevented by construction (HS and "
        "LS are never both ON). Other switch bits stay OFF. `dead_time` is in seconds, and `phase` is a time "
        "offset in seconds, not an angle: the periods start at t = phase + k·T.",
        py::arg("frequency"), py::arg("duty"), py::arg("hs_switch_idx"), py::arg("ls_switch_idx"),
        py::arg("num_switches"), py::arg("dead_time"), py::arg("phase") = 0.0);
    // With the docstring's formula, M = 0.8 at a sine peak gives an instantaneous duty of 0.5 +
    // 0.5·0.8 = 0.9, and at a trough 0.1.
    m.def(
        "make_spwm_pair_fn",
        [](double carrier_frequency, double modulation_frequency, double modulation_index,
           std::uint64_t hs_switch_idx, std::uint64_t ls_switch_idx, std::uint64_t num_switches, double dead_time,
           double carrier_phase, double modulation_phase) {
            sources::ScheduleNotes notes;
            // Both phase arguments pass straight through; only modulation_phase is an angle, and
            // carrier_phase stays a time offset.
            auto fn = wrap_native_schedule(
                sources::make_spwm_pair_fn(carrier_frequency, modulation_frequency, modulation_index, hs_switch_idx,
                                           ls_switch_idx, num_switches, dead_time, carrier_phase, modulation_phase,
                                           &notes),
                num_switches, false, "make_spwm_pair_fn");
            runtime_warnings(notes);
            return fn;
        },
        "Build a SwitchScheduleFn driving a HS/LS half-bridge with naturally-sampled SPWM: instantaneous duty = "
        "0.5 + 0.5·M·sin(2π·f_mod·t + φ_mod). The carrier is a sawtooth (trailing-edge modulation): the high "
        "side turns on at the start of every carrier period and off where the sawtooth meets the duty, so the "
        "spectrum carries sidebands at m_f ± 1 that a triangle carrier does not produce. Symmetric `dead_time` is "
        "inserted at each commutation; shoot-through is impossible by construction. `modulation_phase` (φ_mod) is "
        "in radians; `carrier_phase` is a time offset of the carrier in seconds, and `dead_time` is in seconds.",
        py::arg("carrier_frequency"), py::arg("modulation_frequency"), py::arg("modulation_index"),
        py::arg("hs_switch_idx"), py::arg("ls_switch_idx"), py::arg("num_switches"), py::arg("dead_time"),
        py::arg("carrier_phase") = 0.0, py::arg("modulation_phase") = 0.0);
}

// Registers the six-field leg-index record that make_three_phase_spwm_fn takes as its legs
// argument.
void bind_three_phase_leg_indices(py::module_& m) {
    using sources::ThreePhaseLegIndices;
    py::class_<ThreePhaseLegIndices>(m, "ThreePhaseLegIndices",
                                     "Switch-index assignment for the 6 power devices of a 3-phase 2-level VSI. "
                                     "Caller must add the switches in the same order to the CircuitBuilder.")
        .def(py::init([](std::uint64_t hs_a, std::uint64_t ls_a, std::uint64_t hs_b, std::uint64_t ls_b,
                         std::uint64_t hs_c, std::uint64_t ls_c) {
                 // Aggregate initialisation fills fields in the struct's declaration order, so
                 // this argument order must stay the order in which the fields are declared.
                 return ThreePhaseLegIndices{hs_a, ls_a, hs_b, ls_b, hs_c, ls_c};
             }),
             py::arg("hs_a"), py::arg("ls_a"), py::arg("hs_b"), py::arg("ls_b"), py::arg("hs_c"), py::arg("ls_c"))
        .def_property("hs_a", field_getter(&ThreePhaseLegIndices::hs_a),
                      field_setter("hs_a", &ThreePhaseLegIndices::hs_a), "Mask bit of phase a's high-side switch.")
        .def_property("ls_a", field_getter(&ThreePhaseLegIndices::ls_a),
                      field_setter("ls_a", &ThreePhaseLegIndices::ls_a), "Mask bit of phase a's low-side switch.")
        .def_property("hs_b", field_getter(&ThreePhaseLegIndices::hs_b),
                      field_setter("hs_b", &ThreePhaseLegIndices::hs_b), "Mask bit of phase b's high-side switch.")
        .def_property("ls_b", field_getter(&ThreePhaseLegIndices::ls_b),
                      field_setter("ls_b", &ThreePhaseLegIndices::ls_b), "Mask bit of phase b's low-side switch.")
        .def_property("hs_c", field_getter(&ThreePhaseLegIndices::hs_c),
                      field_setter("hs_c", &ThreePhaseLegIndices::hs_c), "Mask bit of phase c's high-side switch.")
        .def_property("ls_c", field_getter(&ThreePhaseLegIndices::ls_c),
                      field_setter("ls_c", &ThreePhaseLegIndices::ls_c), "Mask bit of phase c's low-side switch.");
}

// A sub-schedule of make_combined_switch_fn: native objects are evaluated in place, a Python callable through the
// interpreter (with its result checked), None is skipped.
solver::SwitchScheduleFn sub_schedule(const py::object& fn, std::size_t index) {
    // native_schedule_of recognises native objects, and a chain's switch function returns false
    // there, so it is evaluated through the interpreter like any Python callable.
    solver::SwitchScheduleFn out;
    // kAnyWidth skips the width check, so a native sub-schedule built for another switch count is
    // not refused when it is combined.
    if (native_schedule_of(fn, NativeSchedule::kAnyWidth, "make_combined_switch_fn", out)) return out;
    // The index in the name lets a bad return value point at the offending entry, for example
    // "make_combined_switch_fn: fns[2]".
    return python_schedule(fn, fmt::format("make_combined_switch_fn: fns[{}]", index));
}

// Kept after the leg-index class so the three-phase maker's docstring signature can name that
// type.
void bind_makers_after_legs(py::module_& m) {
    m.def(
        "make_combined_switch_fn",
        [](std::uint64_t num_switches, const std::vector<CallableOrNone<SwitchStateMask(double)>>& fns) {
            // One entry per input, in input order, so fns[i] and parts[i] stay aligned for
            // messages and for the OR.
            std::vector<solver::SwitchScheduleFn> parts;
            parts.reserve(fns.size());
            bool reads_chain = false;  // the event-driven runs, which step no chain, refuse such a schedule
            for (std::size_t i = 0; i < fns.size(); ++i) {
                // Looked up before sub_schedule so the flag can be taken from the native object
                // itself.
                const NativeSchedule* native = as_native_schedule(fns[i].obj);
                // The flag is set if any entry is a chain's callable or a native schedule that
                // already reads a chain, so nesting one combined schedule inside another keeps the
                // flag; for example, [pwm, chain switch fn] yields true.
                reads_chain = reads_chain || chain_callable_maker(fns[i].obj) != nullptr ||
                              (native != nullptr && native->reads_chain());
                parts.push_back(sub_schedule(fns[i].obj, i));
            }
            // The combined closure is wrapped with the computed flag so that a run can refuse it
            // if it steps no chain.
            return wrap_native_schedule(sources::make_combined_switch_fn(num_switches, std::move(parts)),
                                        num_switches, reads_chain, "make_combined_switch_fn");
        },
        "Compose multiple SwitchScheduleFn callbacks into a single one whose mask is the bitwise OR of all "
        "sub-masks. Useful for combining e.g. a primary-side PWM helper with a sync-rectifier helper where each "
        "drives different switch indices.",
        py::arg("num_switches"), py::arg("fns"));
    // With the docstring's radians, the time lag of leg B is φ/(2π)·T; for example, φ = π/2 at 100
    // kHz lags leg B by 2.5 µs.
    m.def(
        "make_phase_shift_full_bridge_fn",
        [](double switching_frequency, double phase_shift, std::uint64_t leg_a_hs_idx, std::uint64_t leg_a_ls_idx,
           std::uint64_t leg_b_hs_idx, std::uint64_t leg_b_ls_idx, std::uint64_t num_switches, double dead_time,
           double carrier_phase) {
            // Same notes-then-warn order as the other makers.
            sources::ScheduleNotes notes;
            auto fn = wrap_native_schedule(
                sources::make_phase_shift_full_bridge_fn(switching_frequency, phase_shift, leg_a_hs_idx, leg_a_ls_idx,
                                                         leg_b_hs_idx, leg_b_ls_idx, num_switches, dead_time,
                                                         carrier_phase, &notes),
                num_switches, false, "make_phase_shift_full_bridge_fn");
            runtime_warnings(notes);
            return fn;
        },
        "Build a SwitchScheduleFn driving a phase-shift full-bridge: two HS/LS half-bridge legs at 50 %% duty "
        "each, with leg B lagging leg A by `phase_shift` radians. φ=0 → synchronous (no power); "
        "φ=π → anti-phase (full ±V_bus square wave on v_AB). Used by ZVS "
        "full-bridge, DAB, and resonant LLC converters. Unlike `phase_shift`, `dead_time` and `carrier_phase` "
        "(a time offset of both legs) are in seconds.",
        py::arg("switching_frequency"), py::arg("phase_shift"), py::arg("leg_a_hs_idx"), py::arg("leg_a_ls_idx"),
        py::arg("leg_b_hs_idx"), py::arg("leg_b_ls_idx"), py::arg("num_switches"), py::arg("dead_time"),
        py::arg("carrier_phase") = 0.0);
    // The legs record supplies all six mask bits, so one call drives every leg against one shared
    // carrier.
    m.def(
        "make_three_phase_spwm_fn",
        [](double carrier_frequency, double modulation_frequency, double modulation_index,
           const sources::ThreePhaseLegIndices& legs, std::uint64_t num_switches, double dead_time,
           double modulation_phase, double carrier_phase) {
            // The maker fills these notes, and they are issued as warnings once the schedule is
            // wrapped.
            sources::ScheduleNotes notes;
            auto fn = wrap_native_schedule(
                sources::make_three_phase_spwm_fn(carrier_frequency, modulation_frequency, modulation_index, legs,
                                                  num_switches, dead_time, modulation_phase, carrier_phase, &notes),
                num_switches, false, "make_three_phase_spwm_fn");
            runtime_warnings(notes);
            return fn;
        },
        "Build a SwitchScheduleFn driving a 3-phase 2-level VSI with SPWM: common carrier, sine modulation "
        "references at 0°/-120°/-240° on legs A/B/C, symmetric dead-time. The common carrier is a sawtooth "
        "(trailing-edge modulation): every high side turns on at the start of each carrier period, so the spectrum "
        "carries sidebands at m_f ± 1 that a triangle carrier does not produce. Shoot-through "
        "prevented on every leg by construction. `modulation_phase` is in radians (added to each leg's "
        "reference); `carrier_phase` is a time offset of the carrier in seconds, and `dead_time` is in seconds.",
        py::arg("carrier_frequency"), py::arg("modulation_frequency"), py::arg("modulation_index"),
        py::arg("legs"), py::arg("num_switches"), py::arg("dead_time"), py::arg("modulation_phase") = 0.0,
        py::arg("carrier_phase") = 0.0);
}

}  // namespace

// Pybind11 builds each docstring signature when a function is defined, so ThreePhaseLegIndices is
// registered between the makers that do not use it and those that do, keeping
// make_three_phase_spwm_fn's signature readable.
void register_schedules(py::module_& m) {
    bind_native_pwm2_switch(m);
    bind_native_multi_mask_pwm(m);
    bind_makers_before_legs(m);
    bind_three_phase_leg_indices(m);
    bind_makers_after_legs(m);
    // Registered last; the makers' results are converted when they are called, not when they are
    // defined.
    register_native_schedule(m);
}

}  // namespace tarvex_kernel_bindings
