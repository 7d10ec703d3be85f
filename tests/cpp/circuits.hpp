#pragma once
// Circuit fixtures with known answers, shared by the C++ tests and the benchmarks.
#include <cmath>
#include <cstdint>

#include "circuit/builder.hpp"
#include "circuit/topology.hpp"
#include "solvers/callbacks.hpp"
#include "solvers/records.hpp"

namespace circuits {

// Every switch off at every time.
inline solver::SwitchScheduleFn all_off(const builder::CircuitBuilder& b) {
    const std::uint64_t w = b.graph().num_switches();
    return [w](double) { return topology::SwitchStateMask(w); };
}

// The time window [t_start, t_end] with step dt.
inline solver::SimulationOptions window(double t_end, double dt, double t_start = 0.0) {
    solver::SimulationOptions o;
    o.t_start = t_start;
    o.t_end = t_end;
    o.dt = dt;
    return o;
}

// Square wave on one switch bit: on for the first `duty` of every period. The phase keeps the edges between
// grid points, so no edge depends on how a step time was rounded.
inline solver::SwitchScheduleFn pwm_schedule(const builder::CircuitBuilder& b, std::int32_t bit, double f,
                                             double duty, double phase) {
    const std::uint64_t w = b.graph().num_switches();
    return [=](double t) {
        topology::SwitchStateMask m(w);
        double p = t * f + phase;
        p -= std::floor(p);
        m.set(static_cast<std::uint64_t>(bit), p < duty);
        return m;
    };
}

// Half-wave rectifier: 10 V, 1 kHz sine (VS) through diode D1 (g_on 100 S, V_th 0.7 V) and R1 = 1 kΩ into
// "out", which holds C1 = 100 nF and RL = 10 kΩ to ground.
inline void half_wave_rectifier(builder::CircuitBuilder& b) {
    b.add_sine_voltage_source("VS", "in", "gnd", 0.0, 10.0, 1e3);
    b.add_diode("D1", "in", "mid", 100.0, 1e-9, 0.7);
    b.add_resistor("R1", "mid", "out", 1e3);
    b.add_capacitor("C1", "out", "gnd", 1e-7);
    b.add_resistor("RL", "out", "gnd", 1e4);
}

// 48 V buck: ideal switch S1 in -> sw (bit 0), freewheeling diode D1 gnd -> sw (bit 1), 100 µH, 100 µF, 5 Ω.
struct Buck {
    static constexpr double Vin = 48.0, L = 100e-6, C = 100e-6, R = 5.0, f = 100e3, duty = 0.25;
    static constexpr double g_switch = 1e5, g_diode = 10.0;
    builder::CircuitBuilder b;
    std::int32_t out = -1;
    Buck() {
        b.add_voltage_source("V1", "in", "gnd", Vin);
        b.add_switch("S1", "in", "sw", g_switch, 1e-9);
        b.add_diode("D1", "gnd", "sw", g_diode, 1e-9, 0.7);
        b.add_inductor("L1", "sw", "out", L);
        b.add_capacitor("C1", "out", "gnd", C);
        b.add_resistor("RL", "out", "gnd", R);
        out = b.node_id_of("out");
    }
    // PWM at f with duty `duty`, edges half a step off the grid of step dt.
    solver::SwitchScheduleFn schedule(double dt) const { return pwm_schedule(b, 0, f, duty, 0.5 * dt * f); }
    // Averaged continuous-conduction output: D·Vin less the resistive drops of the switch (during D) and of
    // the conducting diode (during 1 − D) at the load current Vout/R.
    static double analytic_average() {
        return duty * Vin / (1.0 + (duty / g_switch + (1.0 - duty) / g_diode) / R);
    }
};

}  // namespace circuits
