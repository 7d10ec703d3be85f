#pragma once
// Small converters with capacitors in groups that, for part of every period, are tied to the rest only by off-state
// conductances or a weak bleeder, next to grounded ones: the family that the dense-propagator tests and benchmark run
// through both solve paths.
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "circuit/builder.hpp"
#include "solvers/callbacks.hpp"

#include "circuits.hpp"
#include "converters.hpp"

namespace weak_ties {

using builder::CircuitBuilder;
using solver::SwitchScheduleFn;
using topology::SwitchStateMask;

// One circuit of the family, built with the off-state conductance g_off of its switches and diodes.
struct Family {
    std::string name;
    std::function<void(CircuitBuilder&, double)> build;
    // Gate bits over time; the phase is in periods, so no edge falls on a grid point.
    std::function<SwitchScheduleFn(const CircuitBuilder&)> schedule;
    double dt = 0.0;
    double t_end = 0.0;
    std::vector<double> g_offs = {1e-9, 1e-12};
    double tolerance = 1e-9;  // the dense and sparse paths' agreement, relative to the largest state
};

// Gates from a function of the position within the period: bit k is on when on(k, p) for p in [0, 1).
inline SwitchScheduleFn gates(const CircuitBuilder& b, double f, double phase, std::function<bool(int, double)> on) {
    const std::uint64_t w = b.graph().num_switches();
    return [=](double t) {
        SwitchStateMask m(w);
        double p = t * f + phase;
        p -= std::floor(p);
        for (std::uint64_t k = 0; k < w; ++k) m.set(k, on(static_cast<int>(k), p));
        return m;
    };
}

inline void floating_rc(CircuitBuilder& b, double g_off) {
    // Charged from 100 V during the first period, then held only by the open switches.
    b.add_voltage_source("V1", "in", "gnd", 100.0);
    b.add_switch("S1", "in", "p", 1e3, g_off);
    b.add_switch("S2", "n", "gnd", 1e3, g_off);
    b.add_capacitor("C1", "p", "n", 1e-3);
    b.add_resistor("RL", "p", "n", 50.0);
}

inline void diode_bridge(CircuitBuilder& b, double g_off) {
    b.add_sine_voltage_source("V1", "in", "gnd", 0.0, 10.0, 50.0);
    b.add_diode("D1", "in", "p", 100.0, g_off, 0.0);
    b.add_diode("D2", "gnd", "p", 100.0, g_off, 0.0);
    b.add_diode("D3", "n", "in", 100.0, g_off, 0.0);
    b.add_diode("D4", "n", "gnd", 100.0, g_off, 0.0);
    b.add_capacitor("C1", "p", "n", 1e-3);
    b.add_resistor("RL", "p", "n", 50.0);
}

inline void charge_pump(CircuitBuilder& b, double g_off) {
    // Voltage doubler: the flying capacitor charges across the input (S1, S2), then stacks on it (S3, S4), with
    // dead time between the phases.
    b.add_voltage_source("V1", "in", "gnd", 12.0);
    b.add_switch("S1", "in", "a", 1e3, g_off);
    b.add_switch("S2", "b", "gnd", 1e3, g_off);
    b.add_switch("S3", "b", "in", 1e3, g_off);
    b.add_switch("S4", "a", "out", 1e3, g_off);
    b.add_capacitor("CF", "a", "b", 10e-6);
    b.add_capacitor("CO", "out", "gnd", 47e-6);
    b.add_resistor("RL", "out", "gnd", 100.0);
}

inline void switched_capacitor_dcm(CircuitBuilder& b, double g_off) {
    // A series switched capacitor feeding a diode-clamped output: between pulses both ends float.
    b.add_voltage_source("V1", "in", "gnd", 24.0);
    b.add_switch("S1", "in", "a", 1e3, g_off);
    b.add_capacitor("CS", "a", "k", 2.2e-6);
    b.add_diode("D1", "k", "out", 100.0, g_off, 0.0);
    b.add_diode("D2", "gnd", "k", 100.0, g_off, 0.0);
    b.add_switch("S2", "a", "gnd", 1e3, g_off);
    b.add_capacitor("CO", "out", "gnd", 10e-6);
    b.add_resistor("RL", "out", "gnd", 200.0);
}

inline void flyback(CircuitBuilder& b, double g_off) {
    // Isolated secondary: nothing but a 10 MΩ bleeder ties it to the primary side.
    b.add_voltage_source("V1", "in", "gnd", 24.0);
    b.add_inductor("LP", "in", "d", 100e-6);
    b.add_switch("S1", "d", "gnd", 1e3, g_off);
    b.add_inductor("LS", "s1", "s2", 100e-6);
    b.add_inductor_coupling("LP", "LS", 0.98);
    b.add_diode("D1", "s1", "o", 100.0, g_off, 0.0);
    b.add_capacitor("CO", "o", "s2", 47e-6);
    b.add_resistor("RL", "o", "s2", 20.0);
    b.add_resistor("RB", "s2", "gnd", 1e7);
}

inline void h_bridge_rc(CircuitBuilder& b, double g_off) {
    // Floating RC load between the legs, antiparallel diodes, dead time.
    b.add_voltage_source("V1", "p", "gnd", 48.0);
    b.add_switch("S1", "p", "a", 1e3, g_off);
    b.add_switch("S2", "a", "gnd", 1e3, g_off);
    b.add_switch("S3", "p", "c", 1e3, g_off);
    b.add_switch("S4", "c", "gnd", 1e3, g_off);
    b.add_diode("D1", "a", "p", 100.0, g_off, 0.0);
    b.add_diode("D2", "gnd", "a", 100.0, g_off, 0.0);
    b.add_diode("D3", "c", "p", 100.0, g_off, 0.0);
    b.add_diode("D4", "gnd", "c", 100.0, g_off, 0.0);
    b.add_inductor("L1", "a", "x", 50e-6);
    b.add_resistor("R1", "x", "y", 10.0);
    b.add_capacitor("C1", "y", "c", 10e-6);
}

inline void dcm_boost(CircuitBuilder& b, double g_off) {
    b.add_voltage_source("V1", "in", "gnd", 12.0);
    b.add_inductor("L1", "in", "sw", 10e-6);
    b.add_switch("S1", "sw", "gnd", 1e3, g_off);
    b.add_diode("D1", "sw", "out", 1e3, g_off, 0.0);
    b.add_capacitor("C1", "out", "gnd", 100e-6);
    b.add_resistor("RL", "out", "gnd", 50.0);
}

inline void buck_floating_load(CircuitBuilder& b, double g_off) {
    // Grounded buck whose load sits above the output on a second, floating capacitor.
    converters::buck(b);
    b.add_switch("S2", "out", "f", 1e3, g_off);
    b.add_capacitor("CF", "f", "g", 1e-6);
    b.add_resistor("RF", "f", "g", 1e3);
    b.add_switch("S3", "g", "gnd", 1e3, g_off);
}

inline std::vector<Family> family() {
    const auto single = [](double f, double duty, double phase) {
        return [=](const CircuitBuilder& b) { return circuits::pwm_schedule(b, 0, f, duty, phase); };
    };
    // The floating RC charged in the first 100 µs, with a bleeder of r from its low end to ground (none for 0).
    const auto bleeder = [](std::string name, double r, double dt, double t_end) {
        return Family{std::move(name),
                      [r](CircuitBuilder& b, double g_off) {
                          floating_rc(b, g_off);
                          if (r > 0.0) b.add_resistor("RB", "n", "gnd", r);
                      },
                      [](const CircuitBuilder& b) {
                          return gates(b, 1.0, 0.0, [](int k, double p) { return k < 2 && p < 1e-4; });
                      },
                      dt, t_end};
    };
    return {
        bleeder("floating RC", 0.0, 1e-6, 2e-3),
        bleeder("floating RC, 1 MOhm bleeder", 1e6, 1e-6, 2e-3),
        bleeder("floating RC, 10 kOhm bleeder", 1e4, 1e-7, 2e-4),
        // The bridge's link is held only by its diodes' leakage while they block, and its common mode is set by
        // rounding to about eps·(2C/dt)·u/g_off for either path (a millivolt at 1 nS, a volt at 1 pS). Where that
        // exceeds a diode's margin at a turn-off, whether the step settles (and is damped as a commutation) or
        // ends in a breach (and is not) is decided by that noise: one step integrated by the other rule, about
        // 5e-9 of the link voltage per such turn-off. At 1 pS the same noise decides turn-on steps too; the Python
        // tests hold that case to an independent reference instead.
        {"diode bridge", diode_bridge, [](const CircuitBuilder& b) { return circuits::all_off(b); }, 1e-6, 30e-3,
         {1e-9}, 1e-6},
        {"diode bridge", diode_bridge, [](const CircuitBuilder& b) { return circuits::all_off(b); }, 5e-7, 15e-3,
         {1e-9}, 1e-6},
        {"charge pump", charge_pump,
         [](const CircuitBuilder& b) {
             return gates(b, 50e3, 0.013, [](int k, double p) { return k < 2 ? p < 0.45 : (p >= 0.5 && p < 0.95); });
         },
         1e-7, 1e-3},
        {"switched capacitor", switched_capacitor_dcm,
         [](const CircuitBuilder& b) {
             return gates(b, 20e3, 0.013, [](int k, double p) { return k == 0 ? p < 0.2 : (p >= 0.3 && p < 0.5); });
         },
         1e-7, 1e-3},
        {"flyback", flyback, single(100e3, 0.3, 0.013), 1e-8, 2e-4},
        {"H-bridge RC", h_bridge_rc,
         [](const CircuitBuilder& b) {
             return gates(b, 20e3, 0.013, [](int k, double p) {
                 const bool first = p < 0.48, second = p >= 0.5 && p < 0.98;
                 return (k == 0 || k == 3) ? first : second;
             });
         },
         1e-7, 1e-3},
        {"DCM boost", dcm_boost, single(100e3, 0.4, 0.013), 2e-8, 3e-4},
        {"buck, floating load", buck_floating_load,
         [](const CircuitBuilder& b) {
             return gates(b, 100e3, 0.013, [](int k, double p) { return k == 0 ? p < 0.25 : (p < 0.5); });
         },
         1e-8, 2e-4},
    };
}


}  // namespace weak_ties
