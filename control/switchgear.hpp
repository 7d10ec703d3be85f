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
};

struct FuseState {
    bool blown = false;
    double i2t = 0.0;
    double last_t = 0.0;  // time of the previous step, valid once `seen`
    bool seen = false;    // a flag rather than a time sentinel: runs may start at negative times
};

// Latches when gate > 0.5; releases when |current| < i_holding (+1e-12). i_holding must be finite and >= 0
// (std::invalid_argument otherwise).
void add_thyristor_to_chain(blockchain::BlockChain& chain, blockchain::InputRef gate, blockchain::InputRef current,
                            std::string output_channel, double i_holding);

// Integrates current² over the chain's time stamps (right-end rectangle rule) and blows, irreversibly until a
// reset, when the integral reaches i2t_threshold. Output 1.0 intact, 0.0 blown. The threshold must not be NaN.
void add_fuse_to_chain(blockchain::BlockChain& chain, blockchain::InputRef current, double i2t_threshold,
                       std::string output_channel, bool initial_intact);

}  // namespace switchgear
