/*
 * Each chain step reads an input, turns it into a dissipated power and writes its negation into
 * the extra source-vector row of a thermal junction node, also publishing the power on a channel
 * when one is named. Both adders share add_injection, which declares the row and registers the
 * input for node binding.
 */
#include "control/thermal.hpp"

#include <memory>
#include <utility>

#include "control/block_checks.hpp"

namespace thermal {

namespace {

using blockchain::BlockChain;
using blockchain::ChainContext;
using blockchain::InputRef;

// Appends the injection of power(read value) at row `row`; the input lives in a heap record shared with the step
// so that bind_nodes reaches the copy the step evaluates.
template <class Power>
void add_injection(BlockChain& chain, const char* where, InputRef ref, std::int32_t row, std::string power_channel,
                   Power power) {
    chain.declare_indices(where, {{"junction_node_idx", row, true}});
    auto in = std::make_shared<InputRef>(std::move(ref));
    auto step = [in, row, power, name = std::move(power_channel)](ChainContext& ctx) {
        const double P = power(blockchain::read_input(*in, ctx));
        // With no extra source vector in the context, the injection is skipped but the channel is
        // still written.
        if (ctx.b_extra != nullptr) (*ctx.b_extra)[row] = -P;
        if (!name.empty()) ctx.channels[name] = P;
    };
    // No reset action: the step keeps no state between calls.
    chain.add_step(std::move(step), nullptr);
    if (in->is_node()) chain.register_node_input(in.get());
}

}  // namespace

void add_thermal_power_injection_to_chain(BlockChain& chain, InputRef P_ref, std::int32_t junction_node_idx,
                                          std::string power_channel) {
    add_injection(chain, "add_thermal_power_injection_to_chain (thermal power injection)", std::move(P_ref),
                  junction_node_idx, std::move(power_channel), [](double p) { return p; });
}

void add_resistive_power_injection_to_chain(BlockChain& chain, double R_ohm, InputRef i_ref,
                                            std::int32_t junction_node_idx, std::string power_channel) {
    const char* where = "add_resistive_power_injection_to_chain (resistive power injection)";
    blockchain::require_non_negative(where, "R_ohm", R_ohm);
    // i = 2 A through 0.5 Ω gives (2·0.5)·2 = 2 W, so the row receives -2; a negative current
    // gives the same power.
    add_injection(chain, where, std::move(i_ref), junction_node_idx, std::move(power_channel),
                  [R_ohm](double i) { return (i * R_ohm) * i; });
}

}  // namespace thermal
