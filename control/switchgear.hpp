#pragma once
// Switchgear as block-chain logic: a gate-triggered thyristor latch with a holding current and an I²t fuse. Each
// writes 1.0 or 0.0 to its output channel, which acts on the circuit through the chain's switch schedule.
#include <memory>
#include <string>

#include "control/blockchain.hpp"

namespace switchgear {

struct ThyristorState {
    bool latched = false;
    double i_holding = 0.0;
    bool blocked = false;  // turned off by reverse current while gated: waits for the gate to drop or forward current
    double direction = 0.0;  // sign of the measured current while conducting (+1 or -1); 0 until it showed one
};

struct FuseState {
    bool blown = false;
    double i2t = 0.0;
    double last_t = 0.0;  // time of the previous step, valid once `seen`
    bool seen = false;    // a flag rather than a time sentinel: runs may start at negative times
};

// Gate-triggered latch over a measured current of either orientation: forward is the sign the current first
// shows (beyond 1e-12) while the thyristor conducts, kept until a reset. Off, it latches when gate > 0.5 unless
// the current shows reverse bias (< -1e-12 against that sign, once known). On, it stays on while the gate is
// high; it turns off when the current reverses (gate or not: a thyristor blocks reverse current), or, with the
// gate low, when |current| falls below i_holding (+1e-12, so 0 releases at the zero crossing). Turned off by
// reverse current under a high gate, it does not fire again on that gate until the current shows forward bias.
// Sampled currents that step across zero therefore never keep it on. i_holding must be finite and >= 0
// (std::invalid_argument otherwise).
void add_thyristor_to_chain(blockchain::BlockChain& chain, blockchain::InputRef gate, blockchain::InputRef current,
                            std::string output_channel, double i_holding);

// Integrates current² over the chain's time stamps (right-end rectangle rule) and blows, irreversibly until a
// reset, when the integral reaches i2t_threshold. Output 1.0 intact, 0.0 blown. The threshold must not be NaN.
void add_fuse_to_chain(blockchain::BlockChain& chain, blockchain::InputRef current, double i2t_threshold,
                       std::string output_channel, bool initial_intact);

}  // namespace switchgear
