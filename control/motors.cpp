/*
 * Registers motor models as step blocks on a BlockChain. Each adder checks its parameters,
 * declares which solution entries it reads (winding currents) and which extra right-hand-side rows
 * it writes (back-EMF), copies the Mechanical state into a shared pointer, and adds two closures:
 * a step and a reset. On each step a block reads currents from ctx.x, computes electromagnetic
 * torque, advances the shaft, publishes speed and angle channels, and writes back-EMF into
 * ctx.b_extra. The reset zeroes the shaft state, and for the induction motor also the rotor flux.
 */
#include "control/motors.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "control/block_checks.hpp"

namespace motors {

namespace {

using blockchain::BlockChain;
using blockchain::ChainContext;

// 2*pi/3, the 120-degree spacing between phases a, b and c.
constexpr double kTwoThirdsPi = 2.0943951023931953;

// A missing solution vector or an index outside it reads as zero current rather than failing.
double current_at(const ChainContext& ctx, std::int32_t i) noexcept {
    if (ctx.x == nullptr || i < 0 || i >= ctx.x->size()) return 0.0;
    return (*ctx.x)[i];
}

// Clamp to [-1, 1] (NaN passes).
double unit_clamp(double v) noexcept {
    // A NaN fails both comparisons, so it is returned unchanged.
    if (v > 1.0) return 1.0;
    if (v < -1.0) return -1.0;
    return v;
}

// Without a b_extra vector, the back-EMF is dropped and nothing is written.
void write_bemf(ChainContext& ctx, std::int32_t row, double v) {
    if (ctx.b_extra != nullptr) (*ctx.b_extra)[row] = v;
}

// Each phase reads its winding current and writes its back-EMF row.
void declare_phases(BlockChain& chain, const char* where, const PhaseIndices& currents, const PhaseIndices& rows) {
    // The third field is false for the three current indices that are read and true for the three
    // rows that are written.
    std::vector<BlockChain::DeclaredIndex> list;
    for (std::size_t k = 0; k < 3; ++k) {
        list.push_back({fmt::format("phase_inductor_idx[{}]", k), currents[k], false});
        list.push_back({fmt::format("bemf_source_idx[{}]", k), rows[k], true});
    }
    chain.declare_indices(where, list);
}

// The initial speed and angle only need to be finite; J must be strictly positive because step()
// divides by it.
void check_mechanical(const char* where, const Mechanical& m) {
    blockchain::require_positive(where, "inertia J", m.J);
    blockchain::require_non_negative(where, "friction B", m.B);
    blockchain::require_finite(where, "load torque T_load", m.T_load);
    blockchain::require_finite(where, "initial omega", m.omega);
    blockchain::require_finite(where, "initial theta", m.theta);
}

void check_pole_pairs(const char* where, std::int32_t p) {
    if (p < 1) throw std::invalid_argument(fmt::format("{}: pole_pairs must be >= 1, got {}", where, p));
}

// Speed and angle channels, written on every step whatever their names.
void publish_shaft(ChainContext& ctx, const Mechanical& m, const std::string& omega_ch, const std::string& theta_ch) {
    ctx.channels[omega_ch] = m.omega;
    ctx.channels[theta_ch] = m.theta;
}

}  // namespace

// Semi-implicit Euler: omega is updated first, then theta advances with the new omega. A
// load_torque callback, if set, overrides the constant T_load. For example, J = 0.01, T_em = 1, no
// load and no friction give a speed gain of 0.01 rad/s per step at dt = 1e-4.
void Mechanical::step(double t, double T_em, double dt) {
    const double T_L = load_torque ? load_torque(t, omega) : T_load;
    omega = omega + dt * (T_em - T_L - B * omega) / std::max(J, 1e-30);
    theta = theta + omega * dt;
}

void add_dc_motor_to_chain(BlockChain& chain, const Mechanical& mech, double R_a, double L_a, double Ke, double Kt,
                           std::int32_t armature_branch_var_idx, std::int32_t bemf_source_idx,
                           std::string omega_channel, std::string theta_channel) {
    const char* where = "add_dc_motor_to_chain (DC motor)";
    check_mechanical(where, mech);
    // The armature's resistance and inductance are circuit elements: the block only keeps them.
    blockchain::require_finite(where, "armature resistance R_a", R_a);
    blockchain::require_finite(where, "armature inductance L_a", L_a);
    blockchain::require_finite(where, "Ke", Ke);
    blockchain::require_finite(where, "Kt", Kt);
    chain.declare_indices(where, {{"armature_branch_var_idx", armature_branch_var_idx, false},
                                  {"bemf_source_idx", bemf_source_idx, true}});
    // The step closure and the reset closure share this copy, so the caller's mech is never
    // advanced.
    auto m = std::make_shared<Mechanical>(mech);
    auto step = [m, Ke, Kt, armature_branch_var_idx, bemf_source_idx, omega_channel = std::move(omega_channel),
                 theta_channel = std::move(theta_channel)](ChainContext& ctx) {
        // The back-EMF below uses the speed after this step, not the speed the current was solved
        // with.
        m->step(ctx.t, Kt * current_at(ctx, armature_branch_var_idx), ctx.dt);
        publish_shaft(ctx, *m, omega_channel, theta_channel);
        write_bemf(ctx, bemf_source_idx, -Ke * m->omega);
    };
    // Reset returns the shaft to rest at angle zero, not to the initial omega and theta taken from
    // mech.
    chain.add_step(std::move(step), [m] {
        m->omega = 0.0;
        m->theta = 0.0;
    });
}

void add_three_phase_motor_to_chain(BlockChain& chain, const Mechanical& mech, double R_s, double L_s, double psi_pm,
                                    std::int32_t pole_pairs, ThreePhaseBemfShape shape,
                                    const PhaseIndices& phase_inductor_idx, const PhaseIndices& bemf_source_idx,
                                    std::string omega_channel, std::string theta_channel) {
    // The shape only selects the message prefix here.
    const char* where = shape == ThreePhaseBemfShape::Sinusoidal ? "add_three_phase_motor_to_chain (PMSM)"
                                                                 : "add_three_phase_motor_to_chain (BLDC)";
    check_mechanical(where, mech);
    // The stator's resistance and inductance are circuit elements: the block only keeps them.
    blockchain::require_finite(where, "stator resistance R_s", R_s);
    blockchain::require_finite(where, "stator inductance L_s", L_s);
    blockchain::require_finite(where, "psi_pm", psi_pm);
    check_pole_pairs(where, pole_pairs);
    declare_phases(chain, where, phase_inductor_idx, bemf_source_idx);
    auto m = std::make_shared<Mechanical>(mech);
    const double p = pole_pairs;
    auto step = [m, psi_pm, p, shape, idx = phase_inductor_idx, rows = bemf_source_idx,
                 omega_channel = std::move(omega_channel), theta_channel = std::move(theta_channel)](ChainContext& ctx) {
        // Without a solution vector the whole step is skipped: the shaft does not advance and no
        // channels or rows are written.
        if (ctx.x == nullptr) return;
        const std::array<double, 3> i{current_at(ctx, idx[0]), current_at(ctx, idx[1]), current_at(ctx, idx[2])};
        const double theta_e = p * m->theta;
        const double K = p * psi_pm * m->omega;
        std::array<double, 3> e{};
        for (int k = 0; k < 3; ++k) {
            // BLDC: clamping 2s to [-1, 1] flattens the sine into a trapezoid. For example, s =
            // 0.3 gives 0.6, while any |s| >= 0.5 gives +-1.
            const double s = -std::sin(theta_e - k * kTwoThirdsPi);
            e[k] = shape == ThreePhaseBemfShape::Sinusoidal ? s : unit_clamp(2.0 * s);
        }
        double T_em;
        // Torque is power divided by speed. Since K / omega = p * psi_pm, the second branch gives
        // the same value without dividing by a near-zero speed.
        if (std::fabs(m->omega) > 1e-6)
            T_em = (i[0] * e[0] * K + i[1] * e[1] * K + i[2] * e[2] * K) / m->omega;
        else
            T_em = (i[0] * e[0] + i[1] * e[1] + i[2] * e[2]) * (p * psi_pm);
        m->step(ctx.t, T_em, ctx.dt);
        publish_shaft(ctx, *m, omega_channel, theta_channel);
        // Each row receives the negated EMF of its phase.
        for (int k = 0; k < 3; ++k) write_bemf(ctx, rows[k], -(e[k] * K));
    };
    chain.add_step(std::move(step), [m] {
        m->omega = 0.0;
        m->theta = 0.0;
    });
}

void add_induction_motor_to_chain(BlockChain& chain, const Mechanical& mech, double R_s, double L_s, double R_r,
                                  double L_r, double L_m, std::int32_t pole_pairs,
                                  const PhaseIndices& phase_inductor_idx, const PhaseIndices& bemf_source_idx,
                                  std::string omega_channel, std::string theta_channel, std::string psi_alpha_channel,
                                  std::string psi_beta_channel, std::string torque_channel, std::string slip_channel) {
    const char* where = "add_induction_motor_to_chain (induction motor)";
    check_mechanical(where, mech);
    // R_s and L_s are circuit elements the block only keeps (the circuit carries the stator leakage, and callers
    // have long passed sigma*L_s here), so no leakage test involves L_s.
    blockchain::require_finite(where, "stator resistance R_s", R_s);
    blockchain::require_finite(where, "stator inductance L_s", L_s);
    blockchain::require_positive(where, "rotor resistance R_r", R_r);
    blockchain::require_positive(where, "rotor inductance L_r", L_r);
    blockchain::require_positive(where, "magnetising inductance L_m", L_m);
    check_pole_pairs(where, pole_pairs);
    declare_phases(chain, where, phase_inductor_idx, bemf_source_idx);
    auto m = std::make_shared<Mechanical>(mech);
    // Rotor flux in the stationary alpha-beta frame, shared with the reset closure.
    auto psi = std::make_shared<std::array<double, 2>>(std::array<double, 2>{0.0, 0.0});
    // The 1e-30 floors only guard the divisions; R_r and L_r have already been checked to be
    // positive.
    const double Lr = std::max(L_r, 1e-30);
    const double a = std::max(R_r, 1e-30) / Lr;  // 1/tau_r
    const double b = L_m * a;                    // L_m/tau_r
    const double kr = L_m / Lr;
    const double c = std::sqrt(3.0) * 0.5;
    const double p = pole_pairs;
    auto step = [m, psi, a, b, kr, c, p, idx = phase_inductor_idx, rows = bemf_source_idx,
                 omega_channel = std::move(omega_channel), theta_channel = std::move(theta_channel),
                 psi_alpha_channel = std::move(psi_alpha_channel), psi_beta_channel = std::move(psi_beta_channel),
                 torque_channel = std::move(torque_channel), slip_channel = std::move(slip_channel)](ChainContext& ctx) {
        if (ctx.x == nullptr) return;
        const double ia = current_at(ctx, idx[0]), ib = current_at(ctx, idx[1]), ic = current_at(ctx, idx[2]);
        // Amplitude-invariant Clarke transform. For example, the balanced set ia = 1, ib = ic =
        // -0.5 gives i_al = 1 and i_be = 0.
        const double i_al = (ia - 0.5 * ib - 0.5 * ic) * (2.0 / 3.0);
        const double i_be = (ib - ic) * (c * 2.0 / 3.0);
        const double we = p * m->omega;
        const double pa = (*psi)[0], pb = (*psi)[1];
        // Rotor-flux derivatives are computed from the old flux. The flux is then advanced by
        // forward Euler below, after the torque has been taken from the same old flux.
        const double dpa = b * i_al - a * pa - we * pb;
        const double dpb = b * i_be - a * pb + we * pa;
        const double T_em = (pa * i_be - pb * i_al) * (p * 1.5 * kr);
        (*psi)[0] = pa + dpa * ctx.dt;
        (*psi)[1] = pb + dpb * ctx.dt;
        m->step(ctx.t, T_em, ctx.dt);
        publish_shaft(ctx, *m, omega_channel, theta_channel);
        // These optional channels are written only when they are named, unlike speed and angle,
        // which are always published.
        if (!psi_alpha_channel.empty()) ctx.channels[psi_alpha_channel] = (*psi)[0];
        if (!psi_beta_channel.empty()) ctx.channels[psi_beta_channel] = (*psi)[1];
        if (!torque_channel.empty()) ctx.channels[torque_channel] = T_em;
        // Slip is taken from the flux rotation speed w_psi, defaults to 1 when the flux or the
        // electrical speed is below 1e-6, and is clamped to [-1, 1]. The 1e-9 floor keeps the
        // division finite.
        if (!slip_channel.empty()) {
            const double mag2 = (*psi)[0] * (*psi)[0] + (*psi)[1] * (*psi)[1];
            double slip = 1.0;
            if (std::sqrt(mag2) > 1e-6 && std::fabs(we) > 1e-6) {
                const double w_psi = (dpb * pa - dpa * pb) / mag2;
                slip = (w_psi - we) / std::max(1e-9, std::fabs(w_psi));
            }
            ctx.channels[slip_channel] = unit_clamp(slip);
        }
        // The stator EMF is kr times the rotor-flux derivative. The writes below map it back to
        // phases a, b and c with the inverse Clarke transform (b = -ea/2 + c*eb, c = -ea/2 -
        // c*eb).
        const double ea = kr * dpa, eb = kr * dpb;
        write_bemf(ctx, rows[0], -ea);
        write_bemf(ctx, rows[1], -(c * eb - 0.5 * ea));
        write_bemf(ctx, rows[2], -(-0.5 * ea - c * eb));
    };
    chain.add_step(std::move(step), [m, psi] {
        m->omega = 0.0;
        m->theta = 0.0;
        *psi = {0.0, 0.0};
    });
}

// Every call throws std::runtime_error, and nothing is added to the chain.
void add_hysteretic_inductor_to_chain(BlockChain&) {
    throw std::runtime_error(
        "add_hysteretic_inductor_to_chain: removed. The Jiles-Atherton hysteretic inductor is solved INSIDE the "
        "Newton loop now (CircuitBuilder::add_hysteretic_core_inductor; YAML type 'hysteretic_inductor' with "
        "Ms/a/alpha/c/k on the device). This block injected the magnetisation EMF one step late with an inverted "
        "sign and was numerically unstable for any magnetising branch with q = L_M/(dt(R + 2L0/dt)) > 0.5.");
}

}  // namespace motors
