/*
 * Builds the switched converters that the dense-propagator tests and benchmark share. Each
 * Converter pairs a circuit builder with a schedule factory, a step dt and an end time, and
 * table() lists four of them. The schedule factories take the finished builder because their masks
 * need graph().num_switches() as their width. The half-bridge and six-step rows also give a held
 * schedule built from the same native source object, so a run can use either form of one waveform.
 * The buck and boost rows leave held null.
 */
#pragma once
// Switched converters whose diodes commutate every period, each with its schedule, step and length: the table
// that the dense-propagator tests and benchmark run through both solve paths.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "circuit/builder.hpp"
#include "control/schedules.hpp"
#include "solvers/callbacks.hpp"

#include "circuits.hpp"

namespace converters {

using builder::CircuitBuilder;
using solver::SwitchScheduleFn;
using topology::SwitchStateMask;

// One table row: build fills an empty builder, and schedule and held are then called on that same
// builder.
struct Converter {
    std::string name;
    std::function<void(CircuitBuilder&)> build;
    std::function<SwitchScheduleFn(const CircuitBuilder&)> schedule;
    // The step and the end time that every run of this row uses; dt is far below each switching
    // period, e.g. 100 ns against the buck's 10 µs.
    double dt = 0.0;
    double t_end = 0.0;
    // The same schedule as a held one (runs skip evaluating it between edges), where the schedule is a native object.
    std::function<SwitchScheduleFn(const CircuitBuilder&)> held = nullptr;
};

inline void buck(CircuitBuilder& b) {
    b.add_voltage_source("V1", "in", "gnd", 24.0);
    b.add_switch("S1", "in", "sw", 1e3, 1e-9);
    b.add_diode("D1", "gnd", "sw", 10.0, 1e-9, 0.0);
    b.add_inductor("L1", "sw", "out", 100e-6);
    b.add_capacitor("C1", "out", "gnd", 100e-6);
    b.add_resistor("RL", "out", "gnd", 5.0);
}

inline void boost(CircuitBuilder& b) {
    b.add_voltage_source("V1", "in", "gnd", 12.0);
    b.add_switch("S1", "sw", "gnd", 1e3, 1e-9);
    b.add_diode("D1", "sw", "out", 10.0, 1e-9, 0.0);
    b.add_inductor("L1", "in", "sw", 50e-6);
    b.add_capacitor("C1", "out", "gnd", 47e-6);
    b.add_resistor("RL", "out", "gnd", 20.0);
}

inline void half_bridge(CircuitBuilder& b) {
    b.add_voltage_source("V1", "p", "gnd", 100.0);
    b.add_switch("S1", "p", "m", 1e3, 1e-9);
    b.add_switch("S2", "m", "gnd", 1e3, 1e-9);
    b.add_diode("D1", "m", "p", 10.0, 1e-9, 0.0);
    b.add_diode("D2", "gnd", "m", 10.0, 1e-9, 0.0);
    b.add_capacitor("C1", "p", "mid", 1e-3);
    b.add_capacitor("C2", "mid", "gnd", 1e-3);
    b.add_resistor("RB1", "p", "mid", 1e4);
    b.add_resistor("RB2", "mid", "gnd", 1e4);
    b.add_inductor("L1", "m", "x", 1e-3);
    b.add_resistor("RL", "x", "mid", 2.0);
}

inline const char* const kPhases[3] = {"a", "b", "c"};

// All six switches are added before any diode. six_step_pwm sets bit 2·leg for the high switch of
// a leg and 2·leg + 1 for its low one, which matches the order SHa, SLa, SHb, SLb, SHc, SLc.
inline void three_phase(CircuitBuilder& b) {
    b.add_voltage_source("V1", "p", "gnd", 300.0);
    for (const char* ph : kPhases) {
        b.add_switch(std::string("SH") + ph, "p", ph, 1e3, 1e-9);
        b.add_switch(std::string("SL") + ph, ph, "gnd", 1e3, 1e-9);
    }
    for (const char* ph : kPhases) {
        b.add_diode(std::string("DH") + ph, ph, "p", 10.0, 1e-9, 0.0);
        b.add_diode(std::string("DL") + ph, "gnd", ph, 10.0, 1e-9, 0.0);
        b.add_inductor(std::string("L") + ph, ph, std::string("x") + ph, 2e-3);
        b.add_resistor(std::string("R") + ph, std::string("x") + ph, "n", 5.0);
    }
}

// Six-step operation at 1 kHz: each leg high for half the period, the legs a third of a period apart.
inline sources::NativeMultiMaskPwm six_step_pwm(const CircuitBuilder& b) {
    const std::uint64_t w = b.graph().num_switches();
    std::vector<double> bounds;
    std::vector<SwitchStateMask> masks;
    for (int k = 0; k < 6; ++k) {
        SwitchStateMask m(w);
        // Leg a is high in segments 0–2, b in 2–4, and c in 4, 5 and 0. Each leg is high for three
        // of the six segments, and the legs are shifted by two segments, which is a third of the
        // period.
        const bool high[3] = {k <= 2, k >= 2 && k <= 4, k >= 4 || k == 0};
        for (std::uint64_t leg = 0; leg < 3; ++leg) {
            m.set(2 * leg, high[leg]);
            // The low switch always takes the opposite value, so the two switches of a leg are
            // never on together.
            m.set(2 * leg + 1, !high[leg]);
        }
        masks.push_back(m);
        // Segment ends as fractions: 1/6, 2/6, …, 6/6.
        bounds.push_back((k + 1) / 6.0);
    }
    return sources::NativeMultiMaskPwm(1e-3, bounds, masks);
}

inline SwitchScheduleFn six_step(const CircuitBuilder& b) {
    const sources::NativeMultiMaskPwm pwm = six_step_pwm(b);
    // The lambda captures its own copy of the source, so the returned schedule outlives the local.
    return [pwm](double t) { return pwm(t); };
}

inline sources::NativePwm2Switch half_bridge_pwm(const CircuitBuilder& b) {
    return sources::NativePwm2Switch(50e-6, 0.5, static_cast<std::int32_t>(b.graph().num_switches()), true);
}

inline std::vector<Converter> table() {
    return {
        {"buck", buck,
         [](const CircuitBuilder& b) { return circuits::pwm_schedule(b, 0, 100e3, 0.25, 0.05); }, 100e-9, 2e-3},
        {"boost", boost, [](const CircuitBuilder& b) { return circuits::pwm_schedule(b, 0, 50e3, 0.6, 0.013); },
         100e-9, 2e-3},
        {"half-bridge", half_bridge,
         [](const CircuitBuilder& b) {
             const sources::NativePwm2Switch pwm = half_bridge_pwm(b);
             return SwitchScheduleFn([pwm](double t) { return pwm(t); });
         },
         100e-9, 1e-3, [](const CircuitBuilder& b) { return sources::held_schedule(half_bridge_pwm(b)); }},
        {"three-phase six-step", three_phase, six_step, 1e-6, 5e-3,
         [](const CircuitBuilder& b) { return sources::held_schedule(six_step_pwm(b)); }},
    };
}

}  // namespace converters
