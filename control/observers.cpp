/*
 * Builds the two sensorless observers as chain steps. Each maker checks its parameters, copies
 * them, and keeps its state in a shared_ptr held by both a step lambda and a reset lambda, then
 * registers the pair with add_step. On each call the step reads the four input channels, advances
 * its state by ctx.dt and writes its estimates. The reset returns the state to what the maker set
 * up. The required outputs are written every step; the optional ones only when named.
 */
#include "control/observers.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "control/block_checks.hpp"
#include "control/periodic.hpp"

namespace observers {

namespace {

using blockchain::BlockChain;
using blockchain::ChainContext;
using blockchain::channel_or_zero;
using blockchain::require_finite;
using blockchain::require_non_negative;
using blockchain::require_physical_leakage;
using blockchain::require_positive;

constexpr double kTwoPi = 6.283185307179586;

// An empty name skips the output; a named one is created in the channel map or overwritten.
void write_if_named(ChainContext& ctx, const std::string& name, double v) {
    if (!name.empty()) ctx.channels[name] = v;
}

}  // namespace

void add_sliding_mode_observer_to_chain(BlockChain& chain, const SlidingModeObserverParams& params,
                                        std::string v_alpha_channel, std::string v_beta_channel,
                                        std::string i_alpha_channel, std::string i_beta_channel,
                                        std::string theta_hat_channel, std::string omega_hat_channel,
                                        std::string e_alpha_hat_channel, std::string e_beta_hat_channel,
                                        std::string low_speed_flag_channel) {
    const char* where = "add_sliding_mode_observer_to_chain (sliding-mode observer)";
    require_non_negative(where, "Rs", params.Rs);
    require_positive(where, "Ls", params.Ls);
    require_finite(where, "K_sl", params.K_sl);
    require_finite(where, "omega_lpf", params.omega_lpf);
    require_finite(where, "Kp_pll", params.Kp_pll);
    require_finite(where, "Ki_pll", params.Ki_pll);
    require_finite(where, "f_init_hz", params.f_init_hz);
    require_positive(where, "epsilon", params.epsilon);
    require_finite(where, "low_speed_threshold", params.low_speed_threshold);

    // The lambda captures P by value, so later changes to the caller's struct do not reach the
    // block.
    const SlidingModeObserverParams P = params;
    auto st = std::make_shared<detail::SmoState>();
    // The speed estimate starts at the PLL's feed-forward: f_init_hz 50 gives about 314.16 rad/s,
    // so theta_hat advances at that speed even while the error is zero.
    st->omega_hat = kTwoPi * P.f_init_hz;
    auto step = [P, st, va = std::move(v_alpha_channel), vb = std::move(v_beta_channel),
                 ia = std::move(i_alpha_channel), ib = std::move(i_beta_channel),
                 th = std::move(theta_hat_channel), om = std::move(omega_hat_channel),
                 ea = std::move(e_alpha_hat_channel), eb = std::move(e_beta_hat_channel),
                 flag = std::move(low_speed_flag_channel)](ChainContext& ctx) {
        const double dt = ctx.dt;
        const double v_a = channel_or_zero(ctx.channels, va), v_b = channel_or_zero(ctx.channels, vb);
        const double i_a = channel_or_zero(ctx.channels, ia), i_b = channel_or_zero(ctx.channels, ib);
        auto& s = *st;
        // tanh of the current error over epsilon acts as a smooth sign, saturating at ±K_sl. With
        // epsilon 0.5 and an error of 0.5, tanh(1) ≈ 0.76 gives 0.76·K_sl.
        const double z_a = P.K_sl * std::tanh((s.i_alpha_hat - i_a) / P.epsilon);
        const double z_b = P.K_sl * std::tanh((s.i_beta_hat - i_b) / P.epsilon);
        // Forward Euler of Ls·di/dt = v − Rs·i − z, where z comes from the estimate before this
        // update.
        s.i_alpha_hat += dt * (v_a - P.Rs * s.i_alpha_hat - z_a) / P.Ls;
        s.i_beta_hat += dt * (v_b - P.Rs * s.i_beta_hat - z_b) / P.Ls;
        // A first-order low-pass of z gives the back-EMF estimate. The clamp keeps the step from
        // overshooting when dt exceeds 1/omega_lpf; a negative omega_lpf gives 0, which freezes
        // the estimate. With the default 3141.59 rad/s and dt 1e-4, lambda ≈ 0.314.
        const double lambda = std::clamp(P.omega_lpf * dt, 0.0, 1.0);
        s.e_alpha_hat += lambda * (z_a - s.e_alpha_hat);
        s.e_beta_hat += lambda * (z_b - s.e_beta_hat);
        // The phase detector is zero when the filtered back-EMF is perpendicular to the direction
        // (cos theta_hat, sin theta_hat).
        const double err = -(std::sin(s.theta_hat) * s.e_beta_hat + std::cos(s.theta_hat) * s.e_alpha_hat);
        s.pll_integral += P.Ki_pll * dt * err;
        // omega_hat is recomputed each step as PI output plus feed-forward, not integrated; only
        // pll_integral carries memory.
        s.omega_hat = P.Kp_pll * err + s.pll_integral + kTwoPi * P.f_init_hz;
        // fmod keeps the sign of its argument, so a negative omega_hat can give a negative angle;
        // into_period moves it into [0, 2π).
        s.theta_hat = control_detail::into_period(std::fmod(s.theta_hat + s.omega_hat * dt, kTwoPi), kTwoPi);
        ctx.channels[th] = s.theta_hat;
        ctx.channels[om] = s.omega_hat;
        write_if_named(ctx, ea, s.e_alpha_hat);
        write_if_named(ctx, eb, s.e_beta_hat);
        // The flag is 1.0 while the magnitude of the filtered back-EMF is below
        // low_speed_threshold.
        if (!flag.empty())
            ctx.channels[flag] = std::hypot(s.e_alpha_hat, s.e_beta_hat) < P.low_speed_threshold ? 1.0 : 0.0;
    };
    // The reset shares st with the step, zeroes every field and re-seeds omega_hat from the
    // captured frequency.
    chain.add_step(std::move(step), [st, f = P.f_init_hz] {
        *st = detail::SmoState{};
        st->omega_hat = kTwoPi * f;
    });
}

void add_flux_mras_observer_to_chain(BlockChain& chain, const FluxMRASObserverParams& params,
                                     std::string v_alpha_channel, std::string v_beta_channel,
                                     std::string i_alpha_channel, std::string i_beta_channel,
                                     std::string omega_hat_channel, std::string psi_adj_alpha_channel,
                                     std::string psi_adj_beta_channel, std::string psi_ref_alpha_channel,
                                     std::string psi_ref_beta_channel) {
    const char* where = "add_flux_mras_observer_to_chain (flux MRAS observer)";
    require_non_negative(where, "Rs", params.Rs);
    require_positive(where, "Ls", params.Ls);
    require_positive(where, "Lr", params.Lr);
    require_positive(where, "Lm", params.Lm);
    require_physical_leakage(where, "Ls", params.Ls, "Lr", params.Lr, "Lm", params.Lm);  // sigma·Ls > 0
    require_finite(where, "Rr", params.Rr);
    require_non_negative(where, "voltage_model_hpf_omega", params.voltage_model_hpf_omega);
    require_finite(where, "Kp_mras", params.Kp_mras);
    require_finite(where, "Ki_mras", params.Ki_mras);
    require_non_negative(where, "eps_norm_floor", params.eps_norm_floor);

    const FluxMRASObserverParams P = params;
    // sigma·Ls, kept positive by the leakage check. For example, Ls = Lr = 0.1 and Lm = 0.09 give
    // sigma = 1 − 0.0081/0.01 = 0.19 and sigma_ls = 0.019.
    const double sigma_ls = P.Ls * (1.0 - P.Lm * P.Lm / (P.Lr * P.Ls));
    // Rr ≤ 0 selects Rs/2. a reduces to max(1e-9, Rr)/Lr, so Rs = 0 still gives a positive rotor
    // pole.
    const double Rr = P.Rr > 0.0 ? P.Rr : 0.5 * P.Rs;
    const double a = 1.0 / (P.Lr / std::max(1e-9, Rr));
    const double g = P.Lr / P.Lm;
    const double h = P.voltage_model_hpf_omega;
    auto st = std::make_shared<detail::MrasState>();
    auto step = [P, st, sigma_ls, a, g, h, va = std::move(v_alpha_channel), vb = std::move(v_beta_channel),
                 ia = std::move(i_alpha_channel), ib = std::move(i_beta_channel), om = std::move(omega_hat_channel),
                 adj_a = std::move(psi_adj_alpha_channel), adj_b = std::move(psi_adj_beta_channel),
                 ref_a = std::move(psi_ref_alpha_channel), ref_b = std::move(psi_ref_beta_channel)](ChainContext& ctx) {
        const double dt = ctx.dt;
        const double v_a = channel_or_zero(ctx.channels, va), v_b = channel_or_zero(ctx.channels, vb);
        const double i_a = channel_or_zero(ctx.channels, ia), i_b = channel_or_zero(ctx.channels, ib);
        auto& s = *st;
        double di_a = 0.0, di_b = 0.0;
        // Backward difference of the current. dt = 0 leaves the derivative at zero instead of
        // dividing. On the first step the previous current is 0.
        if (dt > 0.0) {
            di_a = (i_a - s.i_alpha_prev) / dt;
            di_b = (i_b - s.i_beta_prev) / dt;
        }
        s.i_alpha_prev = i_a;
        s.i_beta_prev = i_b;
        // The voltage model integrates the back-EMF scaled by g. The leak h pulls the flux toward
        // zero; h = 0 makes it a pure integrator.
        s.psi_ref_alpha += dt * ((v_a - P.Rs * i_a - sigma_ls * di_a) * g - h * s.psi_ref_alpha);
        s.psi_ref_beta += dt * ((v_b - P.Rs * i_b - sigma_ls * di_b) * g - h * s.psi_ref_beta);
        // The old components are saved so that the beta update uses the previous alpha rather than
        // the one just written.
        const double pa = s.psi_adj_alpha, pb = s.psi_adj_beta;
        s.psi_adj_alpha = pa + dt * (a * P.Lm * i_a - a * pa - s.omega_hat * pb);
        s.psi_adj_beta = pb + dt * (a * P.Lm * i_b - a * pb + s.omega_hat * pa);
        // The cross product of the two flux vectors is zero when they are aligned.
        double eps = s.psi_ref_beta * s.psi_adj_alpha - s.psi_ref_alpha * s.psi_adj_beta;
        if (P.normalise_eps) {
            const double m_ref = std::hypot(s.psi_ref_alpha, s.psi_ref_beta);
            const double m_adj = std::hypot(s.psi_adj_alpha, s.psi_adj_beta);
            // Normalised, eps is the sine of the angle between the two flux vectors. While either
            // magnitude is at or below the floor, eps is 0, so near-zero start-up fluxes do not
            // divide by tiny numbers.
            eps = (m_ref > P.eps_norm_floor && m_adj > P.eps_norm_floor) ? eps / (m_adj * m_ref) : 0.0;
        }
        s.integral += P.Ki_mras * dt * eps;
        // The new omega_hat feeds the adjustable model only on the next step.
        s.omega_hat = P.Kp_mras * eps + s.integral;
        ctx.channels[om] = s.omega_hat;
        write_if_named(ctx, adj_a, s.psi_adj_alpha);
        write_if_named(ctx, adj_b, s.psi_adj_beta);
        write_if_named(ctx, ref_a, s.psi_ref_alpha);
        write_if_named(ctx, ref_b, s.psi_ref_beta);
    };
    // The reset zeroes all state, including the previous currents used by the derivative.
    chain.add_step(std::move(step), [st] { *st = detail::MrasState{}; });
}

}  // namespace observers
