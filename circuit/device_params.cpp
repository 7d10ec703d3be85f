/*
 * Implements the free functions declared in device_params.hpp: the name lookup for StoredKind, the
 * clamped mutual inductance of a coupling, and the time laws of the pulse, PWM and sine sources.
 * Each is a pure function of its arguments and keeps no state between calls.
 */
#include "circuit/device_params.hpp"

#include <cmath>

namespace pwl {

std::string_view to_string(StoredKind k) noexcept {
    switch (k) {
        case StoredKind::Resistor: return "Resistor";
        case StoredKind::VoltageSource: return "VoltageSource";
        case StoredKind::Switch: return "Switch";
        case StoredKind::Capacitor: return "Capacitor";
        case StoredKind::Inductor: return "Inductor";
        case StoredKind::Diode: return "Diode";
        case StoredKind::NonlinearDiode: return "NonlinearDiode";
        case StoredKind::CurrentSource: return "CurrentSource";
        case StoredKind::PWMVoltageSource: return "PWMVoltageSource";
        case StoredKind::SineVoltageSource: return "SineVoltageSource";
        case StoredKind::PulseVoltageSource: return "PulseVoltageSource";
        case StoredKind::MosfetLevel1: return "MosfetLevel1";
        case StoredKind::IgbtLevel1: return "IgbtLevel1";
        case StoredKind::VCVS: return "VCVS";
        case StoredKind::SaturableInductor: return "SaturableInductor";
        case StoredKind::NonlinearCapacitor: return "NonlinearCapacitor";
        case StoredKind::ShockleyDiode: return "ShockleyDiode";
        case StoredKind::LauritzenDiode: return "LauritzenDiode";
        case StoredKind::PmsmMna: return "PmsmMna";
        case StoredKind::IdealTransformer: return "IdealTransformer";
    }
    return "unknown";
}

// k is clamped into [0, 1] before use, so a k above 1 acts as 1 and a negative k as 0. Example:
// L_a = 1 mH, L_b = 4 mH and k = 0.5 give 0.5·2 mH = 1 mH; k = 1.2 gives 2 mH.
double InductorCoupling::mutual() const noexcept {
    double kc = k;
    if (kc < 0.0) kc = 0.0;
    if (kc > 1.0) kc = 1.0;
    return kc * std::sqrt(L_a * L_b);
}

// Before t_start the level is v_initial. After that, tau is the time since start, wrapped into one
// period when period > 0. Example: v_initial 0, v_pulsed 5, t_start 1, rise 0.1, width 0.5, fall
// 0.2, period 2. Then t = 1.05 is on the ramp at 2.5, t = 1.3 is on the plateau at 5, t = 1.65 is
// 0.05 into the fall at 3.75, and t = 3.05 wraps back to 2.5.
double pulse_value(const PulseVoltageSourceParams& p, double t) noexcept {
    if (t < p.t_start) return p.v_initial;
    double tau = t - p.t_start;
    if (p.period > 0.0) {
        tau = std::fmod(tau, p.period);
        if (tau < 0.0) tau += p.period;
    }
    // A ramp's first point is its start level exactly: a span that overflows a double would make it inf·0 = NaN.
    if (p.rise_time > 0.0 && tau < p.rise_time) {
        if (tau == 0.0) return p.v_initial;
        return (p.v_pulsed - p.v_initial) * (tau / p.rise_time) + p.v_initial;
    }
    // rise_time enters the plateau and fall tests even when it is not positive.
    if (p.pulse_width > tau - p.rise_time) return p.v_pulsed;
    if (p.fall_time > 0.0 && p.fall_time > tau - p.rise_time - p.pulse_width) {
        const double into_fall = tau - p.rise_time - p.pulse_width;
        if (into_fall == 0.0) return p.v_pulsed;
        return (p.v_initial - p.v_pulsed) * (into_fall / p.fall_time) + p.v_pulsed;
    }
    return p.v_initial;
}

// A non-positive frequency holds v_low. phase is a time shift in seconds, phi is the position
// within the period in [0, 1), and the output is high while phi < duty. Example: at 1 kHz with
// duty 0.3, t = 0.25 ms is high and t = 0.5 ms is low.
double pwm_value(const PWMVoltageSourceParams& p, double t) noexcept {
    if (p.frequency <= 0.0) return p.v_low;
    const double period = 1.0 / p.frequency;
    double phi = std::fmod((t - p.phase) / period, 1.0);
    if (phi < 0.0) phi += 1.0;
    return p.duty > phi ? p.v_high : p.v_low;
}

double sine_value(const SineVoltageSourceParams& p, double t) noexcept {
    // The frequency is in hertz and is multiplied by 2π; phase is in radians.
    if (p.frequency > 0.0) return p.v_dc + p.v_amplitude * std::sin(p.frequency * 6.283185307179586 * t + p.phase);
    return p.v_dc;
}

}  // namespace pwl
