/*
 * Runs the chain of control blocks: steps and their resets are registered while the chain is idle,
 * node names are bound to state positions, and then observe runs every step once per solver step
 * and records the chosen channels. A ChainUseGuard stores the running thread in runner_;
 * structural changes refuse while any thread holds it, and channel writes are allowed only from
 * the holder. The source-vector function reads b_extra and the switch schedule reads channels, so
 * blocks reach the circuit only through those two maps.
 */
#include "control/blockchain.hpp"

#include <fmt/format.h>

#include <limits>
#include <stdexcept>

#include "control/block_checks.hpp"

namespace blockchain {

namespace {
// INT32_MAX: the largest count that fits the int32 indices used for switches and state rows.
constexpr std::uint64_t kMaxCount = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
}  // namespace

double read_input(const InputRef& ref, const ChainContext& ctx) noexcept {
    switch (ref.kind) {
        case InputRef::Const: return ref.value;
        case InputRef::Channel: return channel_or_zero(ctx.channels, ref.name);
        case InputRef::Node:
            // An unresolved (-1), negative or too-large node index reads 0.0, as does any read
            // made outside an observer call, when x is null.
            if (ctx.x != nullptr && ref.node_idx >= 0 && ref.node_idx < ctx.x->size()) return (*ctx.x)[ref.node_idx];
            return 0.0;
        case InputRef::Time: return ctx.t;
        case InputRef::Dt: return ctx.dt;
        default: return 0.0;
    }
}

InputRef InputRef::node_index(std::int32_t idx) {
    if (idx < 0)
        throw std::out_of_range(fmt::format(
            "InputRef::node_index: idx must be a position in the circuit's state (>= 0), got {}", idx));
    InputRef r;
    r.kind = Node;
    r.node_idx = idx;
    return r;
}

ChainUseGuard::ChainUseGuard(const BlockChain& chain, std::string_view where) : chain_(chain) {
    // Claims the chain only if no thread holds it. The swap fails even on the holder's own thread,
    // so a nested run throws as well.
    std::thread::id expected{};
    if (!chain_.runner_.compare_exchange_strong(expected, std::this_thread::get_id(), std::memory_order_acq_rel))
        BlockChain::throw_in_use(where);
}

// Clearing without checking is sound because the constructor throws when it does not acquire the
// chain, and then no destructor runs.
ChainUseGuard::~ChainUseGuard() { chain_.runner_.store(std::thread::id(), std::memory_order_release); }

void BlockChain::throw_in_use(std::string_view op) {
    throw std::runtime_error(fmt::format(
        "{}: the chain is in use by a running simulation (or by bind_nodes resolving its nodes); one chain serves "
        "one run at a time: change it between runs; during one, only the run's own callbacks may read it or set "
        "channel values",
        op));
}

void BlockChain::require_idle(std::string_view op) const {
    if (in_use()) throw_in_use(op);
}

void BlockChain::require_idle_or_held_here(std::string_view op) const {
    // An empty runner id means idle. Only a thread other than the holder is refused.
    const std::thread::id runner = runner_.load(std::memory_order_acquire);
    if (runner != std::thread::id() && runner != std::this_thread::get_id()) throw_in_use(op);
}

void BlockChain::add_step(StepFn step, ResetFn reset) {
    require_idle("BlockChain::add_step");
    if (!step) throw std::invalid_argument("BlockChain::add_step: the step must be callable");
    steps.push_back(std::move(step));
    if (reset) {
        try {
            resets.push_back(std::move(reset));
        } catch (...) {
            // Undoes the push so that a failed reset registration leaves no step without its
            // reset.
            steps.pop_back();
            throw;
        }
    }
}

void BlockChain::register_node_input(InputRef* ref) {
    require_idle("BlockChain::register_node_input");
    // A pre-resolved node index must be non-negative. A by-name reference still carries -1 and is
    // filled later by bind_nodes.
    if (ref->is_node() && !ref->is_named_node() && ref->node_idx < 0)
        throw std::out_of_range(fmt::format(
            "BlockChain::register_node_input: node_idx must be a position in the circuit's state (>= 0), got {}",
            ref->node_idx));
    if (ref->is_named_node())
        node_refs[ref->name].push_back(ref);
    else if (ref->is_node())
        node_reads.push_back(ref->node_idx);
}

void BlockChain::declare_indices(std::string_view where, const std::vector<DeclaredIndex>& list) {
    require_idle("BlockChain::declare_indices");
    for (const DeclaredIndex& d : list)
        (d.source ? source_writes : state_reads).push_back({std::string(where), d.what, d.idx});
}

std::vector<std::string> BlockChain::check_indices(std::string_view where, std::size_t state_size) const {
    std::vector<std::string> notes;
    const auto outside = [state_size](std::int32_t idx) {
        return idx < 0 || static_cast<std::size_t>(idx) >= state_size;
    };
    for (const Declared& d : state_reads)
        if (d.idx != -1 && outside(d.idx))
            notes.push_back(fmt::format(
                "{}: {} was given {} = {}, outside the circuit's state of size {}; the block reads a current of 0.0 "
                "there",
                where, d.where, d.what, d.idx, state_size));
    for (const Declared& d : source_writes)
        if (outside(d.idx))
            notes.push_back(fmt::format(
                "{}: {} was given {} = {}, outside the circuit's state of size {}; the source vector leaves that row "
                "out (the block acts on nothing there)",
                where, d.where, d.what, d.idx, state_size));
    for (const std::int32_t idx : node_reads)
        if (outside(idx))
            notes.push_back(fmt::format(
                "{}: a block of the chain reads state position {} through a node_idx input, outside the circuit's "
                "state of size {}; it reads 0.0 there",
                where, idx, state_size));
    // Rows a block wrote are its declared ones, named above; what is left came from set_b_extra.
    const auto declared_row = [this](std::int32_t idx) {
        for (const Declared& d : source_writes)
            if (d.idx == idx) return true;
        return false;
    };
    // Example: with state_size 10, an injection at row 12 from set_b_extra gives one note. If a
    // block had declared row 12, it is reported only once, in the source_writes loop.
    for (const auto& [idx, value] : b_extra)
        if (outside(idx) && !declared_row(idx))
            notes.push_back(fmt::format(
                "{}: the chain injects into source row {} (set_b_extra), outside the circuit's state of size {}; "
                "the source vector leaves that row out",
                where, idx, state_size));
    return notes;
}

void BlockChain::append(StepResetPair pair) {
    add_step(std::move(pair.step), std::move(pair.reset));
    for (InputRef* ref : pair.node_inputs) register_node_input(ref);
}

void BlockChain::reset() {
    require_idle("BlockChain::reset");
    // Runs every block's reset, then drops all channels. The epoch bump makes each Wiring forget
    // channel addresses that now dangle.
    for (const auto& r : resets) r();
    ctx.channels.clear();
    ++ctx.channel_epoch;
    b_extra.clear();
    // Recording names stay registered; only their samples and times are cleared.
    for (auto& [name, values] : recordings) values.clear();
    recording_times.clear();
    // NaN compares unequal to every time, so a later run cannot mistake the chain for one already
    // stepped at its start.
    last_stepped_t = std::numeric_limits<double>::quiet_NaN();
}

void BlockChain::set_channel(const std::string& name, double value) {
    require_idle_or_held_here("BlockChain::set_channel");
    ctx.channels[name] = value;
}

void BlockChain::set_b_extra(std::int32_t idx, double value) {
    require_idle("BlockChain::set_b_extra");
    if (idx < 0)
        throw std::out_of_range(fmt::format(
            "BlockChain::set_b_extra: idx must be a row of the circuit's source vector (>= 0), got {}", idx));
    b_extra[idx] = value;
}

void BlockChain::record_channel(const std::string& name, std::size_t reserve_n) {
    require_idle("BlockChain::record_channel");
    const auto it = recordings.find(name);
    if (it != recordings.end()) {
        // An existing channel only grows its capacity; a reserve_n of 0 does nothing.
        if (reserve_n > 0) it->second.reserve(it->second.size() + reserve_n);
        return;
    }
    // Reserved before it is registered: a reserve that fails leaves no channel behind.
    std::vector<double> values;
    if (reserve_n > 0) values.reserve(reserve_n);
    recordings.emplace(name, std::move(values));
}

void BlockChain::clear_recordings() {
    require_idle("BlockChain::clear_recordings");
    for (auto& [name, values] : recordings) values.clear();
    recording_times.clear();
}

void BlockChain::bind_nodes(const std::function<std::int32_t(const std::string&)>& node_id_of) {
    // Held while node_id_of runs: blocks added from it would grow the map being walked.
    const ChainUseGuard hold(*this, "BlockChain::bind_nodes");
    for (auto& [name, refs] : node_refs) {
        const std::int32_t id = node_id_of(name);
        // Throws partway through the walk: references already resolved keep their new index.
        if (id < 0) throw std::runtime_error(fmt::format("BlockChain::bind_nodes: unknown node '{}'", name));
        for (InputRef* ref : refs) ref->node_idx = id;
    }
}

void BlockChain::observe(double t, double dt, const Eigen::VectorXd& x) {
    ctx.t = t;
    ctx.dt = dt;
    ctx.x = &x;
    // The steps see this address to reach the chain's injections.
    ctx.b_extra = &b_extra;
    for (const auto& step : steps) step(ctx);
    last_stepped_t = t;
    if (recordings.empty()) return;
    // One time sample per call, and one value per recorded channel, 0.0 if that channel was never
    // written.
    recording_times.push_back(t);
    for (auto& [name, values] : recordings) values.push_back(channel_or_zero(ctx.channels, name));
}

BlockChain::StepObserverFn BlockChain::make_step_observer(double dt) {
    require_positive("BlockChain::make_step_observer", "dt", dt, "it is the step the blocks integrate over");
    // Captures this without ownership, so the chain must outlive the observer.
    return [this, dt](double t, const Eigen::VectorXd& x) { observe(t, dt, x); };
}

void BlockChain::fill_b_extra(Eigen::VectorXd& b) const {
    b.setZero();
    // Keys outside [0, b.size()) are skipped instead of written.
    for (const auto& [k, v] : b_extra)
        if (k >= 0 && k < b.size()) b[k] = v;
}

BlockChain::BExtraFn BlockChain::make_b_extra_fn(std::size_t state_size) {
    // Larger sizes could not be addressed by the int32 rows of b_extra.
    if (state_size > kMaxCount)
        throw std::invalid_argument(fmt::format(
            "BlockChain::make_b_extra_fn: state_size {} is larger than any circuit's state (at most {})", state_size,
            kMaxCount));
    const auto n = static_cast<Eigen::Index>(state_size);
    // Builds a new zeroed vector of fixed size n at each call and ignores the time argument.
    return [this, n](double) {
        Eigen::VectorXd b(n);
        fill_b_extra(b);
        return b;
    };
}

ChainSwitchSchedule::ChainSwitchSchedule(const BlockChain& chain, std::uint64_t num_switches,
                                         std::vector<std::pair<std::string, std::int32_t>> mapping)
    : chain_(&chain), num_switches_(num_switches), mapping_(std::move(mapping)) {
    if (num_switches_ > kMaxCount)
        throw std::invalid_argument(fmt::format(
            "make_chain_switch_fn: num_switches {} is wider than any circuit (at most {})", num_switches_, kMaxCount));
    // Every index is checked here, so operator() can call set without a bounds check.
    for (const auto& [name, idx] : mapping_)
        if (idx < 0 || static_cast<std::uint64_t>(idx) >= num_switches_)
            throw std::out_of_range(fmt::format(
                "make_chain_switch_fn: switch index {} of channel '{}' is outside [0, {})", idx, name, num_switches_));
}

// Reads the channels as they stand at the call, not at the time argument. Example: 0.5 leaves a
// bit untouched, 0.51 sets it, and NaN never sets it because the comparison is false.
topology::SwitchStateMask ChainSwitchSchedule::operator()(double) const {
    topology::SwitchStateMask m(num_switches_);
    for (const auto& [name, idx] : mapping_) {
        const auto it = chain_->ctx.channels.find(name);
        if (it != chain_->ctx.channels.end() && it->second > 0.5) m.set(static_cast<std::uint64_t>(idx), true);
    }
    return m;
}

std::function<topology::SwitchStateMask(double)> make_chain_switch_fn(
    const BlockChain& chain, std::uint64_t num_switches, std::vector<std::pair<std::string, std::int32_t>> mapping) {
    // The std::function holds a copy of the schedule, which keeps a pointer to the chain and does
    // not own it.
    return ChainSwitchSchedule(chain, num_switches, std::move(mapping));
}

}  // namespace blockchain
