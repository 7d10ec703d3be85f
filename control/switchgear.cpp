#include "control/switchgear.hpp"

#include <cmath>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "control/block_checks.hpp"

namespace switchgear {

namespace {

using blockchain::BlockChain;
using blockchain::ChainContext;
using blockchain::InputRef;

// The inputs live in a heap record shared with the step, so their addresses stay valid for bind_nodes.
template <std::size_t N>
std::shared_ptr<std::array<InputRef, N>> held_inputs(std::array<InputRef, N> refs) {
    return std::make_shared<std::array<InputRef, N>>(std::move(refs));
}

template <std::size_t N>
void register_named_nodes(BlockChain& chain, std::array<InputRef, N>& refs) {
    for (auto& r : refs)
        if (r.is_node()) chain.register_node_input(&r);
}

}  // namespace

void add_thyristor_to_chain(BlockChain& chain, InputRef gate, InputRef current, std::string output_channel,
                            double i_holding) {
    blockchain::require_non_negative("add_thyristor_to_chain (thyristor)", "i_holding", i_holding);
    auto in = held_inputs<2>({std::move(gate), std::move(current)});
    auto st = std::make_shared<ThyristorState>();
    st->i_holding = i_holding;
    auto step = [in, st, out = std::move(output_channel)](ChainContext& ctx) {
        constexpr double kTiny = 1e-12;
        const bool gate = blockchain::read_input((*in)[0], ctx) > 0.5;
        const double i = blockchain::read_input((*in)[1], ctx);
        ThyristorState& s = *st;
        // The caller may measure the branch either way round: the forward direction is the sign the current
        // first showed while the thyristor conducted. Until then no sample counts as reverse.
        if (s.latched && s.direction == 0.0 && std::fabs(i) > kTiny) s.direction = i > 0.0 ? 1.0 : -1.0;
        const double forward = s.direction == 0.0 ? std::fabs(i) : s.direction * i;
        if (!gate || forward > kTiny) s.blocked = false;
        if (s.latched) {
            if (forward < -kTiny) {
                s.latched = false;
                s.blocked = gate;  // a gate held high would fire it straight back into reverse current
            } else if (!gate && !(forward >= s.i_holding + kTiny)) {
                s.latched = false;  // NaN current releases too
            }
        } else if (gate && !s.blocked && !(forward < -kTiny)) {
            s.latched = true;
        }
        ctx.channels[out] = s.latched ? 1.0 : 0.0;
    };
    chain.add_step(std::move(step), [st] {
        st->latched = false;
        st->blocked = false;
        st->direction = 0.0;
    });
    register_named_nodes(chain, *in);
}

void add_fuse_to_chain(BlockChain& chain, InputRef current, double i2t_threshold, std::string output_channel,
                       bool initial_intact) {
    if (std::isnan(i2t_threshold))
        throw std::invalid_argument("add_fuse_to_chain (fuse): i2t_threshold must not be NaN");
    auto in = held_inputs<1>({std::move(current)});
    auto st = std::make_shared<FuseState>();
    st->blown = !initial_intact;
    auto step = [in, st, i2t_threshold, out = std::move(output_channel)](ChainContext& ctx) {
        if (!st->blown) {
            const double t = ctx.t;
            if (st->seen && t - st->last_t > 0.0) {
                const double i = blockchain::read_input((*in)[0], ctx);
                st->i2t += i * i * (t - st->last_t);
                if (st->i2t >= i2t_threshold) st->blown = true;
            }
            st->last_t = t;
            st->seen = true;
        }
        ctx.channels[out] = st->blown ? 0.0 : 1.0;
    };
    chain.add_step(std::move(step), [st] { *st = FuseState{}; });
    register_named_nodes(chain, *in);
}

}  // namespace switchgear
