#pragma once
// Models of one modular multilevel converter (MMC) arm: a string of n_sm submodules (SMs), each a capacitor that a
// half-bridge or full-bridge cell inserts into the arm or bypasses. Pure computation on numbers and caller-owned
// arrays; nothing here touches the circuit or the solvers.
//
// - Arm steps at four levels of detail, each one forward-Euler step of the capacitor voltage(s) under a known arm
//   current: L0 averaged (continuous insertion index), L1 multilevel (integer count from a carrier comparison),
//   L2 SM-equivalent (per-SM gate bits with dead time and minimum pulse width), L3 detailed (one capacitor per SM
//   with sort-and-select balancing).
// - ThevArm: a half-bridge arm as one Thevenin branch (R_eq, V_eq) for the network, with the capacitor voltages
//   back-solved by the trapezoidal rule after each network solve.
//
// Signs: an SM inserted with sign s carries s * i_arm, so a positive arm current charges positively inserted SMs;
// the arm voltage is the signed sum of the inserted capacitor voltages.
//
// Checks (std::invalid_argument, "<function>: ..."): every step first refuses dt <= 0, then non-finite inputs,
// a capacitance <= 0, and (L1, L2, whose insertion index divides by it) n_sm <= 0. The switching functions check
// nothing; n_sm <= 0 gives 0.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace mmc {

enum class SubmoduleType : std::uint8_t { half_bridge = 0, full_bridge = 1 };
enum class ModulationScheme : std::uint8_t { ps_pwm = 0, ipd = 1 };
enum class BalancingMode : std::uint8_t { sort_and_select = 0, none = 1 };

// Number of SMs to insert at t (signed for a full bridge: the sign of the clamped m_ref); 0 for n_sm <= 0.
// A non-finite m_ref, t or f_carrier throws invalid_argument naming it.
// Phase-shifted PWM: carrier i of n_sm is shifted by i / n_sm of a carrier period; counts |m| > carrier.
std::int32_t ps_pwm_switching_function(double m_ref, double t, std::int32_t n_sm, double f_carrier,
                                       SubmoduleType sm_type);
// In-phase disposition: one carrier for all levels, so the count only moves between k and k + 1 per period.
std::int32_t ipd_switching_function(double m_ref, double t, std::int32_t n_sm, double f_carrier,
                                    SubmoduleType sm_type);

struct AverageStepResult {
    double v_C_next = 0.0;
    double v_b = 0.0;
};
struct MultilevelStepResult {
    double v_C_next = 0.0;
    double v_b = 0.0;
    std::int32_t s_b = 0;
};
struct EquivalentStepResult {
    double v_b = 0.0;
    std::int32_t s_w = 0;  // SMs with bit_s1 set (inserted; positively for a full bridge)
    std::int32_t s_u = 0;  // blocked SMs (no gate on during a transition), conducting through their diodes
    std::int32_t s_n = 0;  // SMs with only bit_s2 set: bypassed (half bridge) or inserted negatively (full bridge)
};
struct DetailedStepResult {
    double v_b = 0.0;
    std::int32_t s_b = 0;
};

// L0: v_b = m_b v_C; v_C += dt (m_b i_b - v_C r_p_inv) / c_arm. m_b is not clamped.
AverageStepResult mmc_arm_average_step(double v_C, double m_b, double i_b, double dt, double c_arm, double r_p_inv);

// L1: s_b from the chosen switching function, then L0 with m_b = s_b / n_sm.
MultilevelStepResult mmc_arm_multilevel_step(double v_C, double m_ref, double i_b, double dt, double t,
                                             std::int32_t n_sm, double c_arm, double f_carrier, SubmoduleType sm_type,
                                             double r_p_inv, ModulationScheme scheme);

// L2: the four arrays hold n_sm entries each and carry each SM's gate state from call to call.
// bit_s1 / bit_s2: half bridge (insert, bypass); full bridge (insert positively, insert negatively), both clear
// when the SM is deselected (bypassed) or in a transition. A toggle clears both bits and records
// last_toggle_time = t and in_dead_time_until = t + t_dead; the SM is in its dead time while
// last_toggle_time < in_dead_time_until <= last_toggle_time + t_dead, so the state holds for any sign of t, and
// zero-initialised arrays (or in_dead_time_until = -inf) are idle. last_toggle_time = -inf means never toggled.
// A t_dead below the spacing of doubles at t (t + t_dead == t) ends at the next call.
// A toggle is held back while t - last_toggle_time < t_min.
// Effective insertion: s_w (half bridge) or s_w - s_n (full bridge), plus the blocked SMs: a blocked half bridge
// conducts through its capacitor only for i_b > 0, a blocked full bridge inserts with the sign of i_b.
// v_C is read as the present value and overwritten with the next one.
EquivalentStepResult mmc_arm_equivalent_step(double& v_C, std::int8_t* bit_s1, std::int8_t* bit_s2,
                                             double* in_dead_time_until, double* last_toggle_time, double m_ref,
                                             double i_b, double dt, double t, std::int32_t n_sm, double c_arm,
                                             double f_carrier, double t_dead, double t_min, double r_p_inv,
                                             ModulationScheme scheme, SubmoduleType sm_type);

// L3 balancing: writes mask[i] in {-1, 0, +1} for min(|s|, n_sm) SMs with the sign of s and returns the signed
// count. sort_and_select picks the lowest voltages when the inserted SMs charge (sign(s) * i_b >= 0), else the
// highest; equal voltages go by index (lower index counts as lower). none takes the first SMs by index.
std::int32_t select_inserted_submodules(const double* v_C, std::int32_t n_sm, std::int32_t s, double i_b,
                                        BalancingMode balancing, std::int8_t* mask);

// L3: v_C_per_sm (n_sm entries) is stepped in place; insertion_mask (n_sm entries) is overwritten.
// v_b uses the voltages before the step. Non-finite voltages are refused before anything is written.
DetailedStepResult mmc_arm_detailed_step(double* v_C_per_sm, std::int8_t* insertion_mask, double m_ref, double i_b,
                                         double dt, double t, std::int32_t n_sm, double c_sm, double f_carrier,
                                         SubmoduleType sm_type, BalancingMode balancing, double r_p_inv,
                                         ModulationScheme scheme);

struct ThevArmParams {
    std::uint64_t n_sm = 0;
    double c_sm = 0.0;
    double r_on = 0.0;
    double dt = 0.0;
    double v_c_init = 0.0;
};

struct ThevStep {
    double r_eq = 0.0;
    double v_eq = 0.0;
    bool r_changed = false;
};

// Half-bridge arm in Thevenin aggregation. Per network step k: pre_step(current of the step just solved, SMs to
// insert for step k), solve the network with the branch (r_eq, v_eq); after the last solve, finalize_step once.
// Construction refuses n_sm == 0 or > 1e6, c_sm, dt or r_on not > 0, and a non-finite v_c_init.
class ThevArm {
public:
    explicit ThevArm(const ThevArmParams& params);

    // Folds the step just solved into the capacitor voltages (trapezoidal), re-selects n_on SMs by
    // sort-and-select and returns the branch for the coming step. n_on > n_sm or a non-finite current is
    // refused before anything changes.
    ThevStep pre_step(double i_arm_prev, std::uint64_t n_on);
    // Folds the last solved step without re-selecting; a later pre_step does not fold it again.
    void finalize_step(double i_arm_prev);
    void set_v_c(std::uint64_t i, double v);

    const ThevArmParams& params() const noexcept { return params_; }
    const std::vector<double>& v_c() const noexcept { return v_c_; }
    const std::vector<std::uint8_t>& inserted() const noexcept { return inserted_; }
    double r_c() const noexcept { return r_c_; }
    double total_stored_voltage() const noexcept;

private:
    void fold(double i_arm_prev);

    ThevArmParams params_;
    double r_c_ = 0.0;
    std::vector<double> v_c_;
    std::vector<double> i_prev_;
    std::vector<std::uint8_t> inserted_;
    std::vector<std::uint8_t> prev_inserted_;
    std::vector<std::uint64_t> order_;
    bool stepped_ = false;  // a solved step is waiting to be folded
    bool selected_once_ = false;
};

}  // namespace mmc
