#pragma once
// Thermal injections: a dissipated power written into the source-vector row of a junction node of a thermal
// network modelled in the circuit (power as current, temperature as voltage).
#include <cstdint>
#include <string>

#include "control/blockchain.hpp"

namespace thermal {

// b_extra[junction_node_idx] = -P with P read from P_ref; the power channel is written when named.
void add_thermal_power_injection_to_chain(blockchain::BlockChain& chain, blockchain::InputRef P_ref,
                                          std::int32_t junction_node_idx, std::string power_channel);

// As above with P = R_ohm·i², i read from i_ref. R_ohm must be finite and >= 0 (std::invalid_argument).
void add_resistive_power_injection_to_chain(blockchain::BlockChain& chain, double R_ohm, blockchain::InputRef i_ref,
                                            std::int32_t junction_node_idx, std::string power_channel);

}  // namespace thermal
