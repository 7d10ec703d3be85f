// Switch schedules in Python: the two native schedule objects, the leg-index record and the schedule makers.
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bindings/kernel_bindings.hpp"
#include "bindings/native_schedule.hpp"
#include "bindings/python_callbacks.hpp"
#include "bindings/schedule_adapters.hpp"
#include "circuit/topology.hpp"
#include "control/schedules.hpp"

namespace py = pybind11;

namespace tarvex_kernel_bindings {

namespace {

using topology::SwitchStateMask;

void bind_native_pwm2_switch(py::module_& m) {
    using sources::NativePwm2Switch;
    py::class_<NativePwm2Switch>(
        m, "NativePwm2Switch",
        "Two-switch complementary PWM schedule, evaluated natively by every run (run_transient, "
        "run_transient_trbdf2, the event-driven runs): no interpreter call per step. Drives mask bits 0 and 1 by "
        "position; a diode's bit among them is decided by the run, so add the switches first "
        "(CircuitBuilder.switch_index_of gives a device's bit).")
        .def(py::init<double, double, std::int32_t, bool>(),
             "PWM with period T_sw (s), duty D in [0, 1] and n_switches bits in the mask (at least 2; pass "
             "graph.num_switches). `hs_first=True` (default): bit 0 on during the first D·T_sw of each period "
             "starting at t = 0, bit 1 for the rest. False: bit 1 during D·T_sw, bit 0 for the rest (boost-style, "
             "low side first).",
             py::arg("T_sw"), py::arg("D"), py::arg("n_switches"), py::arg("hs_first") = true)
        .def(
            "__call__", [](const NativePwm2Switch& self, double t) { return self(t); },
            "Return the active mask at time `t`.", py::arg("t"))
        .def("next_edge_after", &NativePwm2Switch::next_edge_after,
             "Return the next gate-edge time strictly greater than `t`.", py::arg("t"))
        .def_property_readonly("T_sw", &NativePwm2Switch::T_sw, "The period in seconds.")
        .def_property_readonly("D", &NativePwm2Switch::D, "The duty in [0, 1].");
}

void bind_native_multi_mask_pwm(py::module_& m) {
    using sources::NativeMultiMaskPwm;
    py::class_<NativeMultiMaskPwm>(
        m, "NativeMultiMaskPwm",
        "Schedule cycling through K masks in each period, evaluated natively like NativePwm2Switch. For "
        "three-level inverters (P, O, N states), interleaved multi-leg converters and the like.")
        .def(py::init([](double T_sw, std::vector<double> phase_boundaries, std::vector<SwitchStateMask> masks) {
                 return NativeMultiMaskPwm(T_sw, std::move(phase_boundaries), std::move(masks));
             }),
             "Build a K-mask PWM. `phase_boundaries[k]` is the END of mask k's active window as a fraction of T_sw "
             "(strictly increasing in (0, 1]). `masks[k]` is the SwitchStateMask active in window k.",
             py::arg("T_sw"), py::arg("phase_boundaries"), py::arg("masks"))
        .def(
            "__call__", [](const NativeMultiMaskPwm& self, double t) { return self(t); },
            "Return the active mask at time `t` (seconds).", py::arg("t"))
        .def("next_edge_after", &NativeMultiMaskPwm::next_edge_after,
             "Return the next mask change strictly after `t` (seconds).", py::arg("t"))
        .def_property_readonly("T_sw", &NativeMultiMaskPwm::T_sw, "The period in seconds.");
}

// Every maker hands its closure back as a native schedule object: a Python callable of t, which the runs and
// make_combined_switch_fn evaluate without the interpreter.
void bind_makers_before_legs(py::module_& m) {
    m.def(
        "make_pwm_switch_fn",
        [](double frequency, double duty, std::uint64_t switch_idx, std::uint64_t num_switches, double phase) {
            return wrap_native_schedule(
                sources::make_pwm_switch_fn(frequency, duty, switch_idx, num_switches, phase), num_switches);
        },
        "Build a schedule that turns bit `switch_idx` on for the first duty·T of each period (T = 1 / "
        "frequency, in Hz) and off for the rest; every other bit stays off. `phase` is a time offset in "
        "seconds, not an angle: the periods start at t = phase + k·T. Returns a callable of t that every run "
        "evaluates natively.",
        py::arg("frequency"), py::arg("duty"), py::arg("switch_idx"), py::arg("num_switches"),
        py::arg("phase") = 0.0);
    m.def(
        "make_dead_time_pwm_pair_fn",
        [](double frequency, double duty, std::uint64_t hs_switch_idx, std::uint64_t ls_switch_idx,
           std::uint64_t num_switches, double dead_time, double phase) {
            return wrap_native_schedule(sources::make_dead_time_pwm_pair_fn(frequency, duty, hs_switch_idx,
                                                                            ls_switch_idx, num_switches, dead_time,
                                                                            phase),
                                        num_switches);
        },
        "Build a schedule driving a complementary high-side/low-side pair at `frequency` (Hz) with `duty`, "
        "with `dead_time` (seconds) inserted at each commutation, so the two are never on together. Other bits "
        "stay off. `phase` is a time offset in seconds: the periods start at t = phase + k·T.",
        py::arg("frequency"), py::arg("duty"), py::arg("hs_switch_idx"), py::arg("ls_switch_idx"),
        py::arg("num_switches"), py::arg("dead_time"), py::arg("phase") = 0.0);
    m.def(
        "make_spwm_pair_fn",
        [](double carrier_frequency, double modulation_frequency, double modulation_index,
           std::uint64_t hs_switch_idx, std::uint64_t ls_switch_idx, std::uint64_t num_switches, double dead_time,
           double carrier_phase, double modulation_phase) {
            return wrap_native_schedule(
                sources::make_spwm_pair_fn(carrier_frequency, modulation_frequency, modulation_index, hs_switch_idx,
                                           ls_switch_idx, num_switches, dead_time, carrier_phase, modulation_phase),
                num_switches);
        },
        "Build a schedule driving a high-side/low-side pair with naturally-sampled sinusoidal PWM: "
        "instantaneous duty = 0.5 + 0.5·M·sin(2π·f_mod·t + modulation_phase), `modulation_phase` in radians; "
        "`carrier_phase` is a time offset of the carrier in seconds. The carrier is a sawtooth (trailing-edge modulation): the high "
        "side turns on at the start of every carrier period and off where the sawtooth meets the duty, so the "
        "spectrum carries sidebands at m_f ± 1 that a triangle carrier does not produce. Symmetric `dead_time` is "
        "inserted at each commutation (seconds); the two are never on together.",
        py::arg("carrier_frequency"), py::arg("modulation_frequency"), py::arg("modulation_index"),
        py::arg("hs_switch_idx"), py::arg("ls_switch_idx"), py::arg("num_switches"), py::arg("dead_time"),
        py::arg("carrier_phase") = 0.0, py::arg("modulation_phase") = 0.0);
}

void bind_three_phase_leg_indices(py::module_& m) {
    using sources::ThreePhaseLegIndices;
    py::class_<ThreePhaseLegIndices>(m, "ThreePhaseLegIndices",
                                     "Mask bits of the six switches of a three-phase two-level inverter, for "
                                     "make_three_phase_spwm_fn (CircuitBuilder.switch_index_of gives a switch's "
                                     "bit).")
        .def(py::init([](std::uint64_t hs_a, std::uint64_t ls_a, std::uint64_t hs_b, std::uint64_t ls_b,
                         std::uint64_t hs_c, std::uint64_t ls_c) {
                 return ThreePhaseLegIndices{hs_a, ls_a, hs_b, ls_b, hs_c, ls_c};
             }),
             py::arg("hs_a"), py::arg("ls_a"), py::arg("hs_b"), py::arg("ls_b"), py::arg("hs_c"), py::arg("ls_c"))
        .def_readwrite("hs_a", &ThreePhaseLegIndices::hs_a, "Mask bit of phase a's high-side switch.")
        .def_readwrite("ls_a", &ThreePhaseLegIndices::ls_a, "Mask bit of phase a's low-side switch.")
        .def_readwrite("hs_b", &ThreePhaseLegIndices::hs_b, "Mask bit of phase b's high-side switch.")
        .def_readwrite("ls_b", &ThreePhaseLegIndices::ls_b, "Mask bit of phase b's low-side switch.")
        .def_readwrite("hs_c", &ThreePhaseLegIndices::hs_c, "Mask bit of phase c's high-side switch.")
        .def_readwrite("ls_c", &ThreePhaseLegIndices::ls_c, "Mask bit of phase c's low-side switch.");
}

// A sub-schedule of make_combined_switch_fn: native objects are evaluated in place, a Python callable through the
// interpreter (with its result checked), None is skipped.
solver::SwitchScheduleFn sub_schedule(const py::object& fn, std::size_t index) {
    solver::SwitchScheduleFn out;
    if (native_schedule_of(fn, NativeSchedule::kAnyWidth, "make_combined_switch_fn", out)) return out;
    return python_schedule(fn, fmt::format("make_combined_switch_fn: fns[{}]", index));
}

void bind_makers_after_legs(py::module_& m) {
    m.def(
        "make_combined_switch_fn",
        [](std::uint64_t num_switches, const std::vector<CallableOrNone<SwitchStateMask(double)>>& fns) {
            std::vector<solver::SwitchScheduleFn> parts;
            parts.reserve(fns.size());
            for (std::size_t i = 0; i < fns.size(); ++i) parts.push_back(sub_schedule(fns[i].obj, i));
            return wrap_native_schedule(sources::make_combined_switch_fn(num_switches, std::move(parts)),
                                        num_switches);
        },
        "Compose multiple SwitchScheduleFn callbacks into a single one whose mask is the bitwise OR of all "
        "sub-masks. Useful for combining e.g. a primary-side PWM helper with a sync-rectifier helper where each "
        "drives different switch indices.",
        py::arg("num_switches"), py::arg("fns"));
    m.def(
        "make_phase_shift_full_bridge_fn",
        [](double switching_frequency, double phase_shift, std::uint64_t leg_a_hs_idx, std::uint64_t leg_a_ls_idx,
           std::uint64_t leg_b_hs_idx, std::uint64_t leg_b_ls_idx, std::uint64_t num_switches, double dead_time,
           double carrier_phase) {
            return wrap_native_schedule(
                sources::make_phase_shift_full_bridge_fn(switching_frequency, phase_shift, leg_a_hs_idx, leg_a_ls_idx,
                                                         leg_b_hs_idx, leg_b_ls_idx, num_switches, dead_time,
                                                         carrier_phase),
                num_switches);
        },
        "Build a schedule driving a phase-shifted full bridge: two high-side/low-side legs at 50 % duty each, "
        "with leg B lagging leg A by `phase_shift` in radians (unlike the other makers' time offsets): 0 puts "
        "the legs in phase (no output), pi in anti-phase (a full ±V_bus square wave between the legs). "
        "`dead_time` and `carrier_phase` (a time offset of both legs) are in seconds. For phase-shifted "
        "full bridges, dual active bridges and LLC converters.",
        py::arg("switching_frequency"), py::arg("phase_shift"), py::arg("leg_a_hs_idx"), py::arg("leg_a_ls_idx"),
        py::arg("leg_b_hs_idx"), py::arg("leg_b_ls_idx"), py::arg("num_switches"), py::arg("dead_time"),
        py::arg("carrier_phase") = 0.0);
    m.def(
        "make_three_phase_spwm_fn",
        [](double carrier_frequency, double modulation_frequency, double modulation_index,
           const sources::ThreePhaseLegIndices& legs, std::uint64_t num_switches, double dead_time,
           double modulation_phase, double carrier_phase) {
            return wrap_native_schedule(
                sources::make_three_phase_spwm_fn(carrier_frequency, modulation_frequency, modulation_index, legs,
                                                  num_switches, dead_time, modulation_phase, carrier_phase),
                num_switches);
        },
        "Build a schedule driving a three-phase two-level inverter with sinusoidal PWM: common carrier, sine "
        "references at 0°/-120°/-240° on legs A/B/C (`modulation_phase` in radians added to each), dead time in "
        "seconds at every commutation, `carrier_phase` a time offset of the carrier in seconds. The common carrier is a sawtooth "
        "(trailing-edge modulation): every high side turns on at the start of each carrier period, so the spectrum "
        "carries sidebands at m_f ± 1 that a triangle carrier does not produce. No leg's two switches are ever "
        "on together.",
        py::arg("carrier_frequency"), py::arg("modulation_frequency"), py::arg("modulation_index"),
        py::arg("legs"), py::arg("num_switches"), py::arg("dead_time"), py::arg("modulation_phase") = 0.0,
        py::arg("carrier_phase") = 0.0);
}

}  // namespace

void register_schedules(py::module_& m) {
    bind_native_pwm2_switch(m);
    bind_native_multi_mask_pwm(m);
    bind_makers_before_legs(m);
    bind_three_phase_leg_indices(m);
    bind_makers_after_legs(m);
    register_native_schedule(m);
}

}  // namespace tarvex_kernel_bindings
