#pragma once
// Block chain: control and plant blocks evaluated natively once per step of a transient run. Blocks pass values
// through named channels; the chain reaches the run only through the three callables it makes (step observer,
// source-vector function, switch schedule), so a closed loop costs no interpreter call per step.
//
// Contract of a block step: it reads its inputs with read_input, updates its record and writes each output with
// ctx.channels[name] = value. Steps run in insertion order; a block that reads a channel written by a later block
// sees the previous call's value (0.0 before the first write).
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "circuit/topology.hpp"

namespace blockchain {

// 64-bit FNV-1a over the name: the hash of every name-keyed map of the chain.
struct NameHash {
    std::size_t operator()(std::string_view s) const noexcept {
        std::uint64_t h = 1469598103934665603ULL;
        for (const char c : s) {
            h ^= static_cast<unsigned char>(c);
            h *= 1099511628211ULL;
        }
        return static_cast<std::size_t>(h);
    }
};

using ChannelMap = std::unordered_map<std::string, double, NameHash>;
using BExtraMap = std::unordered_map<std::int32_t, double>;

// Where a block reads one input each step.
struct InputRef {
    enum Kind : std::int32_t { Const = 0, Channel = 1, Node = 2, Time = 3, Dt = 4 };

    std::int32_t kind = Const;
    double value = 0.0;       // the constant of a Const reference
    std::string name;         // channel name, or node name of a by-name Node reference
    std::int32_t node_idx = -1;  // state-vector position of a Node reference; -1 while unresolved

    static InputRef const_value(double v) {
        InputRef r;
        r.value = v;
        return r;
    }
    static InputRef channel(std::string name) {
        InputRef r;
        r.kind = Channel;
        r.name = std::move(name);
        return r;
    }
    // By name: bind_nodes fills node_idx later.
    static InputRef node(std::string name) {
        InputRef r;
        r.kind = Node;
        r.name = std::move(name);
        return r;
    }
    // Pre-resolved: takes part in no name lookup. A negative idx throws std::out_of_range; one beyond the
    // circuit's state is refused when a run starts (the chain registers it as a state position it reads).
    static InputRef node_index(std::int32_t idx);
    static InputRef time() {
        InputRef r;
        r.kind = Time;
        return r;
    }
    static InputRef dt() {
        InputRef r;
        r.kind = Dt;
        return r;
    }
    bool is_named_node() const noexcept { return kind == Node && !name.empty(); }
    bool is_node() const noexcept { return kind == Node; }
};

struct ChainContext {
    ChannelMap channels;
    double t = 0.0;
    double dt = 0.0;
    const Eigen::VectorXd* x = nullptr;  // valid only during an observer call
    BExtraMap* b_extra = nullptr;        // null until the first observer call
    // Steps keep the addresses of the channels they use (map entries never move while they exist). Whatever
    // erases channels bumps this so that the steps look their channels up again.
    std::uint64_t channel_epoch = 0;
};

// Never fails: unknown channels, unresolved or out-of-range node references and a missing state read 0.0.
double read_input(const InputRef& ref, const ChainContext& ctx) noexcept;

// The value of channel `name`, 0.0 when absent; never creates it.
inline double channel_or_zero(const ChannelMap& channels, const std::string& name) noexcept {
    const auto it = channels.find(name);
    return it == channels.end() ? 0.0 : it->second;
}

using StepFn = std::function<void(ChainContext&)>;
using ResetFn = std::function<void()>;

// What every step factory returns. node_inputs are the Node references that the step itself evaluates; they live
// in heap records shared with the step, so their addresses never move when the chain's step list grows.
struct StepResetPair {
    StepFn step;
    ResetFn reset;
    std::vector<InputRef*> node_inputs;
};

class BlockChain;

// Marks a chain as driven by a run, for the run's whole duration. One run at a time: a second guard on a held
// chain throws std::runtime_error "{where}: the chain is in use ...", whichever thread asks, the run's own
// included (a run started from a callback of the run that holds the chain). While it is held, other threads are
// refused everything; the run's own thread (its callbacks) may read the chain and set channel values
// (require_idle_or_held_here), but not change its structure (require_idle).
class ChainUseGuard {
public:
    ChainUseGuard(const BlockChain& chain, std::string_view where);
    ~ChainUseGuard();
    ChainUseGuard(const ChainUseGuard&) = delete;
    ChainUseGuard& operator=(const ChainUseGuard&) = delete;
    const BlockChain& chain() const noexcept { return chain_; }

private:
    const BlockChain& chain_;
};

class BlockChain {
public:
    using StepObserverFn = std::function<void(double, const Eigen::VectorXd&)>;
    using BExtraFn = std::function<Eigen::VectorXd(double)>;

    std::vector<StepFn> steps;
    std::vector<ResetFn> resets;
    ChainContext ctx;
    std::unordered_map<std::string, std::vector<InputRef*>, NameHash> node_refs;
    BExtraMap b_extra;
    std::unordered_map<std::string, std::vector<double>, NameHash> recordings;
    std::vector<double> recording_times;
    // The time of the last observer call, NaN before any and after reset(): a resumed run tells by it whether the
    // run it continues stepped the chain at its start instant already.
    double last_stepped_t = std::numeric_limits<double>::quiet_NaN();
    // Positions in the circuit's state that plant blocks read, and source rows they write into b_extra, as their
    // adders declared them, and the positions of pre-resolved node inputs: a run checks them against its
    // circuit, and a chain with source rows is known to need its own source vector.
    struct Declared {
        std::string where;  // the adder
        std::string what;   // the argument
        std::int32_t idx;
    };
    std::vector<Declared> state_reads;
    std::vector<Declared> source_writes;
    std::vector<std::int32_t> node_reads;

    BlockChain() = default;
    BlockChain(const BlockChain&) = delete;
    BlockChain& operator=(const BlockChain&) = delete;

    // Throws std::invalid_argument for an empty step.
    void add_step(StepFn step, ResetFn reset);
    // A by-name Node reference waits for bind_nodes; a pre-resolved one is recorded in node_reads (a negative
    // position throws std::out_of_range). Other kinds are ignored.
    void register_node_input(InputRef* ref);
    // add_step plus register_node_input for every reference the step reports.
    void append(StepResetPair pair);
    // Declare the state positions a block reads (source = false) and the source rows it writes (source = true).
    // Any index is taken: a read outside the state reads 0.0 (-1 is the usual "no current"), a write outside it
    // is left out of the source vector.
    struct DeclaredIndex {
        std::string what;
        std::int32_t idx;
        bool source;
    };
    void declare_indices(std::string_view where, const std::vector<DeclaredIndex>& list);
    // One sentence "{where}: ..." for each declared index, node input or b_extra entry that a state of state_size
    // does not hold, saying what the chain does with it (reads 0.0, or leaves the row out); a state read at -1 is
    // not mentioned. The caller passes them on to its user: they are likely slips.
    std::vector<std::string> check_indices(std::string_view where, std::size_t state_size) const;
    std::size_t size() const noexcept { return steps.size(); }
    void reset();
    double get_channel(const std::string& name) const noexcept { return channel_or_zero(ctx.channels, name); }
    // Allowed from the run's own callbacks: a new channel leaves every existing entry where it was, and no step
    // walks the map while a callback runs.
    void set_channel(const std::string& name, double value);
    // A negative idx throws std::out_of_range; one beyond a circuit's state is left out of its source vector
    // (check_indices mentions it).
    void set_b_extra(std::int32_t idx, double value);
    void record_channel(const std::string& name, std::size_t reserve_n);
    void clear_recordings();
    // Resolves every by-name Node reference; a negative answer throws std::runtime_error naming the node.
    void bind_nodes(const std::function<std::int32_t(const std::string&)>& node_id_of);

    // One observer call: sets the context, runs every step, records. Refers to the chain without owning it.
    void observe(double t, double dt, const Eigen::VectorXd& x);
    // Throws std::invalid_argument for a dt that is not finite and > 0 (the blocks integrate over it).
    StepObserverFn make_step_observer(double dt);
    // Throws std::invalid_argument for a state_size above 2^31 - 1.
    BExtraFn make_b_extra_fn(std::size_t state_size);
    // Writes the injections into b (zeros elsewhere); an injection outside b is ignored.
    void fill_b_extra(Eigen::VectorXd& b) const;

    // Throws std::runtime_error "{op}: the chain is in use by a running simulation ..." while a run holds the
    // chain, whichever thread asks.
    void require_idle(std::string_view op) const;
    // The same, except on the thread of the run that holds the chain: for reads and channel values, which that
    // run's callbacks may use, since there they cannot overlap the chain's own steps.
    void require_idle_or_held_here(std::string_view op) const;
    bool in_use() const noexcept { return runner_.load(std::memory_order_acquire) != std::thread::id(); }

private:
    friend class ChainUseGuard;
    [[noreturn]] static void throw_in_use(std::string_view op);
    mutable std::atomic<std::thread::id> runner_{std::thread::id()};
};

// Channels -> switches: bit idx is on when channel name exists and is above 0.5 (several pairs on one bit OR).
class ChainSwitchSchedule {
public:
    // Throws std::invalid_argument for num_switches above 2^31 - 1 and std::out_of_range for an index outside
    // [0, num_switches).
    ChainSwitchSchedule(const BlockChain& chain, std::uint64_t num_switches,
                        std::vector<std::pair<std::string, std::int32_t>> mapping);
    topology::SwitchStateMask operator()(double t) const;
    const BlockChain& chain() const noexcept { return *chain_; }
    std::uint64_t num_switches() const noexcept { return num_switches_; }

private:
    const BlockChain* chain_;
    std::uint64_t num_switches_;
    std::vector<std::pair<std::string, std::int32_t>> mapping_;
};

std::function<topology::SwitchStateMask(double)> make_chain_switch_fn(
    const BlockChain& chain, std::uint64_t num_switches, std::vector<std::pair<std::string, std::int32_t>> mapping);

// The plumbing of a block step: its input references and output names live in one heap record shared with the
// step, so registered node addresses stay put. `compute(block, in, out)` maps the read inputs to the outputs,
// which are written in order (a later output of the same name wins).
//
// Each channel is looked up once and then read and written through its address, which stays valid until a
// channel is erased (ctx.channel_epoch changes) or the step meets another context. An input channel that does
// not exist yet reads 0.0 and is looked up again at the next call.
template <std::size_t NIn, std::size_t NOut>
struct Wiring {
    std::array<InputRef, NIn> in;
    std::array<std::string, NOut> out;
    std::array<const double*, NIn> src{};
    std::array<double*, NOut> dst{};
    const ChainContext* seen_ctx = nullptr;
    std::uint64_t seen_epoch = 0;

    void revalidate(const ChainContext& ctx) noexcept {
        if (seen_ctx == &ctx && seen_epoch == ctx.channel_epoch) return;
        src.fill(nullptr);
        dst.fill(nullptr);
        seen_ctx = &ctx;
        seen_epoch = ctx.channel_epoch;
    }
    double read(std::size_t i, const ChainContext& ctx) {
        if (in[i].kind != InputRef::Channel) return read_input(in[i], ctx);
        if (src[i] == nullptr) {
            const auto it = ctx.channels.find(in[i].name);
            if (it == ctx.channels.end()) return 0.0;
            src[i] = &it->second;
        }
        return *src[i];
    }
    void write(std::size_t i, double v, ChainContext& ctx) {
        if (dst[i] == nullptr) dst[i] = &ctx.channels[out[i]];
        *dst[i] = v;
    }
};

template <class Block, std::size_t NIn, std::size_t NOut, class Compute, class Reset>
StepResetPair make_block_step(std::shared_ptr<Block> block, std::array<InputRef, NIn> in,
                              std::array<std::string, NOut> out, Compute compute, Reset reset) {
    auto w = std::make_shared<Wiring<NIn, NOut>>(Wiring<NIn, NOut>{std::move(in), std::move(out)});
    StepResetPair pair;
    for (auto& ref : w->in)
        if (ref.is_node()) pair.node_inputs.push_back(&ref);
    pair.step = [block, w, compute](ChainContext& ctx) {
        w->revalidate(ctx);
        std::array<double, NIn> v{};
        for (std::size_t i = 0; i < NIn; ++i) v[i] = w->read(i, ctx);
        std::array<double, NOut> y{};
        compute(*block, v, y);
        for (std::size_t i = 0; i < NOut; ++i) w->write(i, y[i], ctx);
    };
    pair.reset = [block, reset]() { reset(*block); };
    return pair;
}

}  // namespace blockchain
