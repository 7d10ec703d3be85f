#include "circuit/models.hpp"

#include <algorithm>
#include <stdexcept>
#include <type_traits>

namespace models {

// ---------------------------------------------------------------- scalar junction laws

double thermal_voltage(double T_kelvin) noexcept { return T_kelvin * kBoltzmannOverCharge; }

double shockley_saturation_current_at(double I_S_ref, double T_kelvin, double T_ref_kelvin, double n, double E_g_eV,
                                      double XTI) noexcept {
    return I_S_ref * std::pow(T_kelvin / T_ref_kelvin, XTI / n) *
           std::exp((1.0 / T_ref_kelvin - 1.0 / T_kelvin) * E_g_eV / (n * kBoltzmannOverCharge));
}

double shockley_voltage_for_current(double i, double I_S, double n, double V_T) noexcept {
    return n * V_T * std::log(i / I_S + 1.0);
}

// ---------------------------------------------------------------- smooth-blend diode

namespace {

template <class T>
T ideal_diode_law(const T& v, const IdealDiode::Params& p) {
    const double scale = 1.0 / (p.kappa * p.R_d);
    const double at_zero = softplus(-p.kappa * p.V_F0);
    if constexpr (std::is_same_v<T, double>) {
        return p.G_off * v + (softplus(p.kappa * (v - p.V_F0)) - at_zero) * scale;
    } else {
        return p.G_off * v + (dual_softplus(p.kappa * (v - p.V_F0)) - at_zero) * scale;
    }
}

}  // namespace

Dual2 IdealDiode::current(const Dual2& v_a, const Dual2& v_c, const Params& p) noexcept {
    return ideal_diode_law(v_a - v_c, p);
}

double IdealDiode::current(double v, const Params& p) noexcept { return ideal_diode_law(v, p); }

double IdealDiode::reverse_leakage(const Params& p) noexcept {
    return softplus(-p.kappa * p.V_F0) / (p.kappa * p.R_d);
}

// ---------------------------------------------------------------- limited exponential

namespace {

template <class T>
T limited_exponential(const T& v, double I_S, double n, double V_T, double i_max) {
    const double a = n * V_T;
    const double v_crit = a * std::log(i_max / I_S + 1.0);
    if (value_of(v) <= v_crit) {
        using std::expm1;
        return I_S * expm1(v / a);
    }
    // Tangent at v_crit: keeps huge Newton trial voltages finite while leaving the law unchanged below.
    const double g = std::exp(v_crit / a);
    return I_S * (g - 1.0) + (I_S * g / a) * (v - v_crit);
}

template <class T>
T shockley_device(const T& v, const ShockleyDiode::Params& p) {
    T i = limited_exponential(v, p.I_S, p.n, p.V_T, p.i_max) + p.G_min * v;
    if (p.BV > 0) {
        // Mirror of the junction at -BV, shifted to vanish at v = 0.
        const double at_zero = limited_exponential(-p.BV, p.I_S, p.n, p.V_T, p.i_max);
        i = i - (limited_exponential(-p.BV - v, p.I_S, p.n, p.V_T, p.i_max) - at_zero);
    }
    return i;
}

}  // namespace

double ShockleyDiode::v_crit(const Params& p) noexcept { return p.n * p.V_T * std::log(p.i_max / p.I_S + 1.0); }

Dual1 ShockleyDiode::current_dual1(const Dual1& v, const Params& p) noexcept {
    return limited_exponential(v, p.I_S, p.n, p.V_T, p.i_max);
}

Dual2 ShockleyDiode::current_dual2(const Dual2& v, const Params& p) noexcept {
    return limited_exponential(v, p.I_S, p.n, p.V_T, p.i_max);
}

double ShockleyDiode::current(double v, const Params& p) noexcept {
    return limited_exponential(v, p.I_S, p.n, p.V_T, p.i_max);
}

Dual2 ShockleyDiode::device_current(const Dual2& v_a, const Dual2& v_c, const Params& p) noexcept {
    return shockley_device(v_a - v_c, p);
}

double ShockleyDiode::device_current(double v, const Params& p) noexcept { return shockley_device(v, p); }

void ShockleyDiode::validate(double I_S, double n, double V_T, double G_min, double BV) {
    if (!(I_S > 0))
        throw std::invalid_argument(
            "ShockleyDiode: I_S must be positive \xE2\x80\x94 it is the prefactor of the exponential, and at zero the "
            "device is an open circuit with no reverse leakage either, which leaves a singular node");
    if (!(n > 0))
        throw std::invalid_argument("ShockleyDiode: n (emission coefficient) must be positive; physical values are "
                                    "1 to 2");
    if (!(V_T > 0))
        throw std::invalid_argument("ShockleyDiode: V_T must be positive (it is kT/q, 25.85 mV at 300 K)");
    if (G_min < 0) throw std::invalid_argument("ShockleyDiode: G_min must be >= 0");
    if (BV < 0)
        throw std::invalid_argument("ShockleyDiode: BV is a magnitude, so it must be >= 0 (0 disables breakdown). "
                                    "Give 5.1 for a 5.1 V Zener, not -5.1");
}

// ---------------------------------------------------------------- charge-storing diode

void LauritzenDiode::validate(double I_S, double n, double V_T, double tau, double T_M, double G_min,
                              double i_lim) {
    if (!(I_S > 0)) throw std::invalid_argument("LauritzenDiode: I_S must be positive");
    if (!(n > 0)) throw std::invalid_argument("LauritzenDiode: n must be positive; physical values are 1 to 2");
    if (!(V_T > 0))
        throw std::invalid_argument("LauritzenDiode: V_T must be positive (kT/q, 25.85 mV at 300 K)");
    if (!(tau > 0))
        throw std::invalid_argument(
            "LauritzenDiode: tau (carrier lifetime) must be positive \xE2\x80\x94 it is the whole point of this "
            "model. A device with no stored charge is a Schottky; use add_shockley_diode for that instead of "
            "driving tau to zero here");
    if (!(T_M > 0)) throw std::invalid_argument("LauritzenDiode: T_M (transit time) must be positive");
    if (!(tau > T_M))
        throw std::invalid_argument(
            "LauritzenDiode: T_M must be smaller than tau. The transit time is how fast injected charge crosses the "
            "base and the lifetime is how long it survives there; T_M >= tau describes no real device, and it "
            "makes the steady-state current I_S*tau/(tau+T_M) collapse so the DC curve stops matching the I_S you "
            "asked for");
    if (G_min < 0) throw std::invalid_argument("LauritzenDiode: G_min must be >= 0");
    if (!(i_lim > 0)) throw std::invalid_argument("LauritzenDiode: i_lim must be positive");
}

double LauritzenDiode::equilibrium_charge(double v, const Params& p) noexcept {
    return p.tau * limited_exponential(v, p.I_S, p.n, p.V_T, p.i_lim);
}

Dual1 LauritzenDiode::equilibrium_charge(const Dual1& v, const Params& p) noexcept {
    return p.tau * limited_exponential(v, p.I_S, p.n, p.V_T, p.i_lim);
}

pwl::ShockleyDiodeParams LauritzenDiode::junction(const Params& p) noexcept {
    pwl::ShockleyDiodeParams s;
    s.I_S = p.I_S;
    s.n = p.n;
    s.V_T = p.V_T;
    s.G_min = 0.0;
    s.i_max = p.i_lim;
    s.BV = 0.0;
    return s;
}

// ---------------------------------------------------------------- level-1 MOSFET and IGBT

Dual3 MosfetLevel1::drain_current(const Dual3& v_ov, const Dual3& v_ds, const Params& p) noexcept {
    const Dual3 s_on = dual_sigmoid(p.kappa * v_ov);
    const Dual3 s_tri = dual_sigmoid(p.kappa * (v_ov - v_ds));
    const Dual3 clm = 1.0 + p.lambda_ * v_ds;
    // The textbook branches would leak into the blend with the wrong sign: the triode parabola
    // v_ds*(2*v_ov - v_ds) turns negative for v_ds > 2*v_ov, and K*v_ov^2 does not vanish at v_ds = 0, which
    // made the current jump there. A softplus keeps the triode factor non-negative and 1 - e^(-kappa*v_ds) takes
    // the saturation branch to 0 at v_ds = 0; both differ from the textbook laws only by terms of order
    // e^(-kappa*distance) away from the blend regions, and the current now has the sign of v_ds.
    const Dual3 i_tri = p.K * v_ds * (dual_softplus(p.kappa * (2.0 * v_ov - v_ds)) / p.kappa) * clm;
    // The saturation law takes its overdrive through the same softplus: K*v_ov^2 under the cut-off sigmoid rises
    // again below threshold (a hump of K*(2/kappa)^2*sigma(-2) at v_ov = -2/kappa), so a source follower's
    // current would fold back there and its operating point vanish mid-transient.
    const Dual3 ov = dual_softplus(p.kappa * v_ov) / p.kappa;
    const Dual3 i_sat = p.K * ov * ov * clm * (-expm1(-p.kappa * v_ds));
    return s_on * (s_tri * i_tri + (1.0 - s_tri) * i_sat);
}

Dual3 MosfetLevel1::current(const Dual3& v_d, const Dual3& v_s, const Dual3& v_g, const Params& p) noexcept {
    if (v_d.v - v_s.v >= 0) return drain_current(v_g - v_s - p.V_T, v_d - v_s, p);
    return -drain_current(v_g - v_d - p.V_T, v_s - v_d, p);
}

Dual3 IgbtLevel1::collector_current(const Dual3& v_C, const Dual3& v_E, const Dual3& v_G,
                                    const Params& p) noexcept {
    const Dual3 b = v_C - v_E - p.V_CE_sat;
    const Dual3 r = hypot(b, p.v_knee);
    // b + r loses everything to cancellation for b << -v_knee; there it equals v_knee^2 / (r - b).
    const Dual3 knee = b.v >= 0 ? b + r : (p.v_knee * p.v_knee) / (r - b);
    return dual_sigmoid(p.kappa * (v_G - v_E - p.V_T)) * knee / (2.0 * p.R_CE_sat);
}

// ---------------------------------------------------------------- nonlinear capacitor

void NonlinearCapacitor::validate(double C0, double V0, double m, double v_floor) {
    if (!(C0 > 0)) throw std::invalid_argument("NonlinearCapacitor: C0 must be positive");
    if (!(V0 > 0)) throw std::invalid_argument("NonlinearCapacitor: V0 must be positive");
    if (m < 0 || m >= 1)
        throw std::invalid_argument(
            "NonlinearCapacitor: m must be in [0, 1) \xE2\x80\x94 the charge integral diverges at m = 1 and the "
            "model is not physical above it");
    if (!(v_floor > -1))
        throw std::invalid_argument(
            "NonlinearCapacitor: v_floor must exceed -1 (it is the clamp on v/V0, and -1 is the pole)");
}

double NonlinearCapacitor::charge(double v, const Params& p) noexcept {
    const double u = v / p.V0;
    const double scale = p.C0 * p.V0 / (1.0 - p.m);
    // s^(1-m) - 1 as expm1((1-m)·log1p(u)): the plain difference loses every digit of a small charge, and a
    // short step's companion current (a charge difference over h) would inherit that noise.
    if (u >= p.v_floor) return scale * std::expm1((1.0 - p.m) * std::log1p(u));
    // Below the floor the capacitance holds at C(floor) and the charge keeps following it. A charge held flat
    // there would make the device an open circuit that the Newton Jacobian still sees as C(floor): the
    // iteration then crawls and fails on any drive that pulls the voltage below the floor.
    const double s = 1.0 + p.v_floor;
    return scale * std::expm1((1.0 - p.m) * std::log1p(p.v_floor)) +
           p.C0 / std::pow(s, p.m) * (v - p.v_floor * p.V0);
}

double NonlinearCapacitor::capacitance(double v, const Params& p) noexcept {
    const double s = 1.0 + std::max(v / p.V0, p.v_floor);
    return p.C0 / std::pow(s, p.m);
}

// ---------------------------------------------------------------- PM machine

Mat3 mat3_mul(const Mat3& A, const Mat3& B) noexcept {
    Mat3 C{};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            double s = 0.0;
            for (int k = 0; k < 3; ++k)
                s += A[static_cast<std::size_t>(3 * r + k)] * B[static_cast<std::size_t>(3 * k + c)];
            C[static_cast<std::size_t>(3 * r + c)] = s;
        }
    return C;
}

namespace {

Mat3 transpose(const Mat3& A) noexcept {
    return {A[0], A[3], A[6], A[1], A[4], A[7], A[2], A[5], A[8]};
}

Mat3 add(const Mat3& A, const Mat3& B, double wb = 1.0) noexcept {
    Mat3 C{};
    for (std::size_t k = 0; k < 9; ++k) C[k] = A[k] + wb * B[k];
    return C;
}

// X^T * D * Y with D diagonal.
Mat3 sandwich(const Mat3& X, const std::array<double, 3>& D, const Mat3& Y) noexcept {
    const Mat3 DY = {D[0] * Y[0], D[0] * Y[1], D[0] * Y[2], D[1] * Y[3], D[1] * Y[4],
                     D[1] * Y[5], D[2] * Y[6], D[2] * Y[7], D[2] * Y[8]};
    return mat3_mul(transpose(X), DY);
}

constexpr double kInvSqrt3 = 0.57735026918962576;
constexpr double kSqrt3Over2 = 0.8660254037844386;
constexpr Mat3 kClarke = {2.0 / 3.0, -1.0 / 3.0, -1.0 / 3.0,  //
                          0.0,       kInvSqrt3,  -kInvSqrt3,  //
                          1.0 / 3.0, 1.0 / 3.0,  1.0 / 3.0};
constexpr Mat3 kClarkeInv = {1.0, 0.0, 1.0, -0.5, kSqrt3Over2, 1.0, -0.5, -kSqrt3Over2, 1.0};

}  // namespace

void PmsmMna::validate(double R_s, double L_d, double L_q, double L_0, double psi_pm, double pole_pairs,
                       double /*T_load*/) {
    if (!(R_s >= 0)) throw std::invalid_argument("PmsmMna: R_s must be >= 0");
    if (!(L_d > 0 && L_q > 0)) throw std::invalid_argument("PmsmMna: L_d and L_q must be positive");
    if (L_0 < 0) throw std::invalid_argument("PmsmMna: L_0 must be >= 0 (0 selects the dq average)");
    if (!(psi_pm >= 0)) throw std::invalid_argument("PmsmMna: psi_pm must be >= 0");
    // An infinite count would pass the floor test and turn every angle into NaN.
    if (!(pole_pairs >= 1 && std::isfinite(pole_pairs) && pole_pairs == std::floor(pole_pairs)))
        throw std::invalid_argument("PmsmMna: pole_pairs must be a positive integer");
}

std::array<double, 27> PmsmMna::inductance_matrices(const Params& p, double theta_e) noexcept {
    const double L0 = p.L_0 > 0 ? p.L_0 : 0.5 * (p.L_d + p.L_q);
    const std::array<double, 3> D = {p.L_d, p.L_q, L0};
    const double c = std::cos(theta_e), s = std::sin(theta_e);
    const Mat3 R = {c, s, 0.0, -s, c, 0.0, 0.0, 0.0, 1.0};
    const Mat3 dR = {-s, c, 0.0, -c, -s, 0.0, 0.0, 0.0, 0.0};
    const Mat3 d2R = {-c, -s, 0.0, s, -c, 0.0, 0.0, 0.0, 0.0};

    const Mat3 M = sandwich(R, D, R);
    const Mat3 M1 = add(sandwich(dR, D, R), sandwich(R, D, dR));
    const Mat3 M2 = add(add(sandwich(d2R, D, R), sandwich(R, D, d2R)), sandwich(dR, D, dR), 2.0);

    std::array<double, 27> out{};
    const Mat3* parts[3] = {&M, &M1, &M2};
    for (int k = 0; k < 3; ++k) {
        const Mat3 L = mat3_mul(kClarkeInv, mat3_mul(*parts[k], kClarke));
        for (std::size_t j = 0; j < 9; ++j) out[static_cast<std::size_t>(9 * k) + j] = L[j];
    }
    return out;
}

std::array<double, 5> PmsmMna::torque_and_emf(const Params& p, double theta_e,
                                               const std::array<double, 3>& i) noexcept {
    const auto Ls = inductance_matrices(p, theta_e);
    const double pp = p.pole_pairs, psi = p.psi_pm;
    const double phi[3] = {theta_e, theta_e - kTwoPiOver3, theta_e + kTwoPiOver3};

    double quad1 = 0.0, quad2 = 0.0, pm_sin = 0.0, pm_cos = 0.0;
    std::array<double, 5> out{};
    for (std::size_t r = 0; r < 3; ++r) {
        double L1i = 0.0, L2i = 0.0;
        for (std::size_t c = 0; c < 3; ++c) {
            L1i += Ls[9 + 3 * r + c] * i[c];
            L2i += Ls[18 + 3 * r + c] * i[c];
        }
        quad1 += i[r] * L1i;
        quad2 += i[r] * L2i;
        pm_sin += i[r] * std::sin(phi[r]);
        pm_cos += i[r] * std::cos(phi[r]);
        out[1 + r] = pp * (L1i - psi * std::sin(phi[r]));
    }
    out[0] = pp * (0.5 * quad1 - psi * pm_sin);
    out[4] = pp * pp * (0.5 * quad2 - psi * pm_cos);
    return out;
}

}  // namespace models
