#pragma once
// Sensorless speed observers as block-chain blocks: a sliding-mode observer for permanent-magnet machines and a
// rotor-flux MRAS for induction machines. Both read v_alpha, v_beta, i_alpha, i_beta from channels (a missing
// channel reads 0.0), keep their own state and write their estimates as channels; all angles and speeds are
// electrical. Parameters that would divide by zero or make an integrator run away (Ls, Lr, Lm, epsilon <= 0, a
// negative Rs or flux-model leak, Lm^2 >= Ls·Lr, anything non-finite) are refused with std::invalid_argument
// naming the block; Rs = 0 (a lossless stator) is accepted.
#include <string>

#include "control/blockchain.hpp"

namespace observers {

struct SlidingModeObserverParams {
    double Rs = 0.0;
    double Ls = 0.0;
    double K_sl = 50.0;
    double omega_lpf = 3141.592653589793;
    double Kp_pll = 200.0;
    double Ki_pll = 10000.0;
    double f_init_hz = 50.0;
    double epsilon = 0.5;
    double low_speed_threshold = 0.05;
};

struct FluxMRASObserverParams {
    double Rs = 0.0;
    double Ls = 0.0;
    double Lr = 0.0;
    double Lm = 0.0;
    double Rr = 0.0;  // 0 or less selects Rs/2
    double voltage_model_hpf_omega = 5.0;
    double Kp_mras = 50.0;
    double Ki_mras = 1000.0;
    bool normalise_eps = true;
    double eps_norm_floor = 1e-6;
};

namespace detail {

struct SmoState {
    double i_alpha_hat = 0.0, i_beta_hat = 0.0;
    double e_alpha_hat = 0.0, e_beta_hat = 0.0;
    double theta_hat = 0.0;  // in [0, 2pi)
    double omega_hat = 0.0;
    double pll_integral = 0.0;
};

struct MrasState {
    double psi_ref_alpha = 0.0, psi_ref_beta = 0.0;
    double psi_adj_alpha = 0.0, psi_adj_beta = 0.0;
    double omega_hat = 0.0;
    double integral = 0.0;
    double i_alpha_prev = 0.0, i_beta_prev = 0.0;
};

}  // namespace detail

// The last three channels are optional (written only when named).
void add_sliding_mode_observer_to_chain(blockchain::BlockChain& chain, const SlidingModeObserverParams& params,
                                        std::string v_alpha_channel, std::string v_beta_channel,
                                        std::string i_alpha_channel, std::string i_beta_channel,
                                        std::string theta_hat_channel, std::string omega_hat_channel,
                                        std::string e_alpha_hat_channel, std::string e_beta_hat_channel,
                                        std::string low_speed_flag_channel);

// The last four channels are optional (written only when named).
void add_flux_mras_observer_to_chain(blockchain::BlockChain& chain, const FluxMRASObserverParams& params,
                                     std::string v_alpha_channel, std::string v_beta_channel,
                                     std::string i_alpha_channel, std::string i_beta_channel,
                                     std::string omega_hat_channel, std::string psi_adj_alpha_channel,
                                     std::string psi_adj_beta_channel, std::string psi_ref_alpha_channel,
                                     std::string psi_ref_beta_channel);

}  // namespace observers
