#pragma once
// Device physics of the smooth semiconductors and the MNA-native PM machine: parameter checks and the
// current / inductance laws. Laws that feed a Jacobian take and return dual numbers, so refresh stamps
// read exact partial derivatives off the result instead of hand-written derivatives.
#include <array>
#include <cmath>
#include <cstddef>

#include "circuit/device_params.hpp"
#include "circuit/dual.hpp"

namespace models {

// Boltzmann constant over elementary charge, V/K.
inline constexpr double kBoltzmannOverCharge = 8.617333262e-5;
inline constexpr double kTwoPiOver3 = 2.0943951023931953;

// ---- scalar junction laws ----
// T_kelvin * k/q (25.85 mV at 300 K). No checks.
double thermal_voltage(double T_kelvin) noexcept;
// SPICE temperature law of the saturation current. No checks.
double shockley_saturation_current_at(double I_S_ref, double T_kelvin, double T_ref_kelvin = 300.15, double n = 1.0,
                                      double E_g_eV = 1.11, double XTI = 3.0) noexcept;
// n * V_T * ln(i / I_S + 1): inverse of the unlimited Shockley law. No checks.
double shockley_voltage_for_current(double i, double I_S = 1e-12, double n = 1.0, double V_T = 0.025852) noexcept;

// ---- logistic blend and soft ramp, overflow-free for any argument ----
inline double sigmoid(double x) noexcept {
    if (x >= 0) return 1.0 / (1.0 + std::exp(-x));
    const double c = std::exp(x);
    return c / (1.0 + c);
}
// ln(1 + e^x) without overflow (and without losing the tail for very negative x).
inline double softplus(double x) noexcept { return (x > 0 ? x : 0.0) + std::log1p(std::exp(-std::fabs(x))); }

// sigma(x) = 1/(1+e^-x); partials sigma'(x)*dx. Each branch keeps e^(+-x) <= 1 before dividing.
template <std::size_t N>
inline Dual<N> dual_sigmoid(const Dual<N>& x) noexcept {
    double s, ds;
    if (x.v >= 0) {
        const double c = std::exp(-x.v);
        s = 1.0 / (1.0 + c);
        ds = c / ((1.0 + c) * (1.0 + c));
    } else {
        const double c = std::exp(x.v);
        s = c / (1.0 + c);
        ds = c / ((1.0 + c) * (1.0 + c));
    }
    Dual<N> r(s);
    for (std::size_t k = 0; k < N; ++k) r.d[k] = ds * x.d[k];
    return r;
}

// softplus with derivative sigma(x).
template <std::size_t N>
inline Dual<N> dual_softplus(const Dual<N>& x) noexcept {
    const double s = sigmoid(x.v);
    Dual<N> r(softplus(x.v));
    for (std::size_t k = 0; k < N; ++k) r.d[k] = s * x.d[k];
    return r;
}

// ---- smooth-blend diode (NonlinearDiode record) ----
struct IdealDiode {
    using Params = IdealDiodeParams;

    // Anode-to-cathode current with partials w.r.t. the two seeds of v_a and v_c:
    //   i = G_off*v + (softplus(kappa*(v - V_F0)) - softplus(-kappa*V_F0)) / (kappa*R_d),   v = v_a - v_c.
    // Same asymptotes as a linear blend of the off and on branches (G_off*v far below the knee, slope 1/R_d
    // through V_F0 far above), but monotone with i(0) = 0, so the device never sources power.
    // Requires kappa > 0 and R_d > 0 (the builder checks both).
    static Dual2 current(const Dual2& v_a, const Dual2& v_c, const Params& p) noexcept;
    static double current(double v, const Params& p) noexcept;
    // Reverse current the blend saturates at for v far below 0 (besides G_off*v): softplus(-kappa*V_F0)/(kappa*R_d).
    static double reverse_leakage(const Params& p) noexcept;
};

// ---- exponential (Shockley) diode ----
struct ShockleyDiode {
    using Params = pwl::ShockleyDiodeParams;

    // Voltage above which the exponential is continued by its tangent: n*V_T*ln(i_max/I_S + 1).
    static double v_crit(const Params& p) noexcept;
    // Limited law f(v) = I_S*(e^(v/(n*V_T)) - 1), tangent continuation above v_crit (where f = i_max).
    // Uses I_S, n, V_T and i_max only.
    static Dual1 current_dual1(const Dual1& v, const Params& p) noexcept;
    static Dual2 current_dual2(const Dual2& v, const Params& p) noexcept;
    static double current(double v, const Params& p) noexcept;

    // The assembled device current from anode to cathode, v = v_a - v_c:
    //   BV > 0:  f(v) - (f(-BV - v) - f(-BV)) + G_min*v
    //   else:    f(v) + G_min*v
    // The breakdown term is shifted so that it vanishes at v = 0: the device carries no current at zero bias
    // and i*v >= 0 everywhere.
    static Dual2 device_current(const Dual2& v_a, const Dual2& v_c, const Params& p) noexcept;
    static double device_current(double v, const Params& p) noexcept;

    // Builder checks in order (std::invalid_argument with the model's messages): I_S > 0, n > 0, V_T > 0,
    // G_min >= 0, BV >= 0.
    static void validate(double I_S, double n, double V_T, double G_min, double BV);
};

// ---- charge-storing (Lauritzen-Mattsson) diode ----
struct LauritzenDiode {
    using Params = pwl::LauritzenDiodeParams;

    static void validate(double I_S, double n, double V_T, double tau, double T_M, double G_min, double i_lim);
    static void validate(const Params& p) { validate(p.I_S, p.n, p.V_T, p.tau, p.T_M, p.G_min, p.i_lim); }

    // tau * f(v), f the limited Shockley law with i_lim as its limit current (no G_min).
    static double equilibrium_charge(double v, const Params& p) noexcept;
    static Dual1 equilibrium_charge(const Dual1& v, const Params& p) noexcept;
    // The junction law as a ShockleyDiode record {I_S, n, V_T, G_min = 0, i_max = i_lim, BV = 0}.
    static pwl::ShockleyDiodeParams junction(const Params& p) noexcept;
};

// ---- level-1 MOSFET ----
struct MosfetLevel1 {
    using Params = pwl::MosfetLevel1Params;

    // Forward-oriented drain current of v_ov = v_GS - V_T and v_ds (>= 0), sigmoid-blended over cut-off,
    // triode and saturation; it is >= 0 (with 1 + lambda_*v_ds > 0) and 0 at v_ds = 0. Requires kappa > 0.
    static Dual3 drain_current(const Dual3& v_ov, const Dual3& v_ds, const Params& p) noexcept;
    // Symmetric device current D -> S for terminal voltages seeded (1,0,0), (0,1,0), (0,0,1) or any seeds:
    // drain and source exchange roles when v_DS < 0 and the current is then negative.
    static Dual3 current(const Dual3& v_d, const Dual3& v_s, const Dual3& v_g, const Params& p) noexcept;
};

// ---- level-1 IGBT ----
struct IgbtLevel1 {
    using Params = pwl::IgbtLevel1Params;

    // sigma(kappa*(v_G - v_E - V_T)) * (b + sqrt(b^2 + v_knee^2)) / (2*R_CE_sat), b = v_C - v_E - V_CE_sat.
    // The knee term is evaluated without cancellation for large negative b. The turn-off tail is not part of it.
    static Dual3 collector_current(const Dual3& v_C, const Dual3& v_E, const Dual3& v_G, const Params& p) noexcept;
};

// ---- charge-based nonlinear capacitor: C(v) = C0 / (1 + v/V0)^m, v/V0 clamped below at v_floor ----
struct NonlinearCapacitor {
    using Params = pwl::NonlinearCapacitorParams;

    static void validate(double C0, double V0, double m, double v_floor);
    static void validate(const Params& p) { validate(p.C0, p.V0, p.m, p.v_floor); }

    // s(v) = 1 + max(v/V0, v_floor); C(v) = C0 / s^m; q(v) = C0*V0/(1-m)*(s^(1-m) - 1) down to the floor and
    // below it continues with slope C(floor), so that C(v) = dq/dv everywhere.
    static double charge(double v, const Params& p) noexcept;
    static double capacitance(double v, const Params& p) noexcept;
};

// ---- 3x3 helpers (row-major) ----
using Mat3 = std::array<double, 9>;
Mat3 mat3_mul(const Mat3& A, const Mat3& B) noexcept;

// ---- MNA-native permanent-magnet synchronous machine ----
struct PmsmMna {
    using Params = pwl::PmsmMnaParams;

    static void validate(double R_s, double L_d, double L_q, double L_0, double psi_pm, double pole_pairs,
                         double T_load);
    static void validate(const Params& p) { validate(p.R_s, p.L_d, p.L_q, p.L_0, p.psi_pm, p.pole_pairs, p.T_load); }

    // L(theta_e), dL/dtheta_e, d2L/dtheta_e2, each 3x3 row-major, concatenated (27 values).
    static std::array<double, 27> inductance_matrices(const Params& p, double theta_e) noexcept;
    // [T_em, dlambda_a/dtheta_m, dlambda_b/dtheta_m, dlambda_c/dtheta_m, dT_em/dtheta_m].
    // dlambda_k/dtheta_m equals dT_em/di_k (reciprocity), which the machine refresh uses for its Jacobian.
    static std::array<double, 5> torque_and_emf(const Params& p, double theta_e,
                                                const std::array<double, 3>& i) noexcept;
};

}  // namespace models
