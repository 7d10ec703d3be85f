/*
 * Holds one plain record per device kind in the DeviceParams variant. The enum's numbering follows
 * the variant's alternative order, so kind_of can cast index() straight to StoredKind. Inserting
 * or reordering an entry in one list without the other silently mislabels every later kind. The
 * coupling and machine records, and the source-law declarations, sit beside the variant for the
 * pool and the builder to use.
 */
#pragma once
// Per-kind parameter records of the device pool, tagged by StoredKind.
#include <cstdint>
#include <memory>
#include <string_view>
#include <variant>

namespace models {

// Smooth-blend diode (the NonlinearDiode record).
struct IdealDiodeParams {
    double V_F0 = 0.7;
    double R_d = 0.01;
    double G_off = 1e-9;
    double kappa = 20.0;
};

// Immutable magnetic data shared between records; defined with the magnetic core models.
struct FluxTable;
struct JilesAthertonParams;

}  // namespace models

namespace pwl {

// Explicit values pin each kind's number to its alternative's position in DeviceParams.
enum class StoredKind : std::int32_t {
    Resistor = 0,
    VoltageSource = 1,
    Switch = 2,
    Capacitor = 3,
    Inductor = 4,
    Diode = 5,
    NonlinearDiode = 6,
    CurrentSource = 7,
    PWMVoltageSource = 8,
    SineVoltageSource = 9,
    PulseVoltageSource = 10,
    MosfetLevel1 = 11,
    IgbtLevel1 = 12,
    VCVS = 13,
    SaturableInductor = 14,
    NonlinearCapacitor = 15,
    ShockleyDiode = 16,
    LauritzenDiode = 17,
    PmsmMna = 18,
    IdealTransformer = 19,
};

// The enumerator's name ("Resistor", "PmsmMna", ...); "unknown" for a value outside the enumeration.
std::string_view to_string(StoredKind k) noexcept;

// Every numeric field defaults to 0, except the junction limits i_max and i_lim of the Shockley
// and Lauritzen records, which default to 1e6.
struct ResistorParams { double G = 0; };
struct VoltageSourceParams { double V = 0; };
struct SwitchParams { double g_on = 0, g_off = 0; };
struct CapacitorParams { double C = 0; };
struct InductorParams { double L = 0; };
struct DiodeParams { double g_on = 0, g_off = 0, V_th = 0; };
using NonlinearDiodeParams = models::IdealDiodeParams;
struct CurrentSourceParams { double I = 0; };
struct PWMVoltageSourceParams { double v_high = 0, v_low = 0, frequency = 0, duty = 0, phase = 0; };
struct SineVoltageSourceParams { double v_dc = 0, v_amplitude = 0, frequency = 0, phase = 0; };
struct PulseVoltageSourceParams {
    double v_initial = 0, v_pulsed = 0, t_start = 0, pulse_width = 0, period = 0, rise_time = 0, fall_time = 0;
};
struct MosfetLevel1Params { double K = 0, V_T = 0, lambda_ = 0, kappa = 0; };
struct IgbtLevel1Params {
    double V_CE_sat = 0, R_CE_sat = 0, V_T = 0, kappa = 0, v_knee = 0, tau_tail = 0, k_tail = 0;
};
struct VCVSParams { double gain = 0; };
// Both pointers are shared and point at const data, so copies of one record refer to the same
// table and the same core parameters.
struct SaturableInductorParams {
    double L_0 = 0, I_sat = 0, L_residual = 0;
    std::shared_ptr<const models::FluxTable> flux_table;      // null: arctangent law
    std::shared_ptr<const models::JilesAthertonParams> core;  // null: no hysteresis
};
struct NonlinearCapacitorParams { double C0 = 0, V0 = 0, m = 0, v_floor = 0; };
struct ShockleyDiodeParams { double I_S = 0, n = 0, V_T = 0, G_min = 0, i_max = 1e6, BV = 0; };
struct LauritzenDiodeParams { double I_S = 0, n = 0, V_T = 0, tau = 0, T_M = 0, G_min = 0, i_lim = 1e6; };
struct PmsmMnaParams { double R_s = 0, L_d = 0, L_q = 0, L_0 = 0, psi_pm = 0, pole_pairs = 0, T_load = 0; };
struct IdealTransformerParams { double n = 0; };

// Alternative index equals the StoredKind value.
using DeviceParams = std::variant<ResistorParams, VoltageSourceParams, SwitchParams, CapacitorParams, InductorParams,
                                  DiodeParams, NonlinearDiodeParams, CurrentSourceParams, PWMVoltageSourceParams,
                                  SineVoltageSourceParams, PulseVoltageSourceParams, MosfetLevel1Params,
                                  IgbtLevel1Params, VCVSParams, SaturableInductorParams, NonlinearCapacitorParams,
                                  ShockleyDiodeParams, LauritzenDiodeParams, PmsmMnaParams, IdealTransformerParams>;

// Correct only while the variant order and the enum numbering match; the cast performs no check.
inline StoredKind kind_of(const DeviceParams& p) noexcept { return static_cast<StoredKind>(p.index()); }

struct InductorCoupling {
    // The two branch ids start at -1. k keeps whatever value was given, and is clamped only inside
    // mutual().
    std::int32_t branch_a = -1;
    std::int32_t branch_b = -1;
    double L_a = 0, L_b = 0, k = 0;
    // M = clamp(k, 0, 1) * sqrt(L_a * L_b)
    double mutual() const noexcept;
};

struct PmsmMnaMachine {
    // add_pmsm_mna fills these with the three phase branch ids and the speed and angle node ids.
    std::int32_t branch_a = -1, branch_b = -1, branch_c = -1, omega_node = -1, theta_node = -1;
    PmsmMnaParams params;
};

// Source value laws at time t.
double pulse_value(const PulseVoltageSourceParams& p, double t) noexcept;
double pwm_value(const PWMVoltageSourceParams& p, double t) noexcept;
double sine_value(const SineVoltageSourceParams& p, double t) noexcept;

}  // namespace pwl
