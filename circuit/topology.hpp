#pragma once
// Circuit graph, branch categories, switch state masks and the ground-reachability search.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace topology {

enum class BranchKind : std::uint8_t { PassiveLinear = 0, Source = 1, Switch = 2, Nonlinear = 3 };

std::string_view to_string(BranchKind k) noexcept;

struct Node {
    std::int32_t id = 0;
    std::string name;
};

struct Branch {
    std::int32_t id = 0;
    std::int32_t node_a = -1;
    std::int32_t node_b = -1;
    BranchKind kind = BranchKind::PassiveLinear;
};

struct Graph {
    std::vector<Node> nodes;
    std::vector<Branch> branches;
    std::vector<std::string> branch_names;
    std::vector<std::vector<std::int32_t>> incidence;

    static constexpr std::int32_t ground() noexcept { return -1; }
    std::size_t num_nodes() const noexcept { return nodes.size(); }
    std::size_t num_branches() const noexcept { return branches.size(); }
    const Branch& branch(std::size_t i) const noexcept { return branches[i]; }
    Branch& branch(std::size_t i) noexcept { return branches[i]; }
    // Number of Switch branches: the mask width for this circuit.
    std::size_t num_switches() const noexcept;

    // Appends used by the builder.
    std::int32_t add_node(std::string name);
    std::int32_t add_branch(std::int32_t node_a, std::int32_t node_b, BranchKind kind, std::string name);
};

class SwitchStateMask {
public:
    std::uint64_t num_switches = 0;
    std::uint64_t num_words = 0;
    std::uint64_t inline_words[2] = {0, 0};
    std::vector<std::uint64_t> heap_words;

    SwitchStateMask() = default;
    explicit SwitchStateMask(std::uint64_t n);

    // Unchecked: callers taking indices from outside use check_switch_index first.
    bool get(std::uint64_t i) const noexcept {
        const std::uint64_t* w = words();
        return (w[i >> 6] >> (i & 63)) & 1u;
    }
    void set(std::uint64_t i, bool v) noexcept {
        std::uint64_t* w = words();
        const std::uint64_t bit = std::uint64_t{1} << (i & 63);
        if (v) w[i >> 6] |= bit; else w[i >> 6] &= ~bit;
    }
    std::size_t size() const noexcept { return static_cast<std::size_t>(num_switches); }

    const std::uint64_t* words() const noexcept { return heap_words.empty() ? inline_words : heap_words.data(); }
    std::uint64_t* words() noexcept { return heap_words.empty() ? inline_words : heap_words.data(); }

    std::uint64_t hash() const noexcept;
    std::string to_string() const;

    friend bool operator==(const SwitchStateMask& a, const SwitchStateMask& b) noexcept;
    friend bool operator!=(const SwitchStateMask& a, const SwitchStateMask& b) noexcept { return !(a == b); }
    friend bool operator<(const SwitchStateMask& a, const SwitchStateMask& b) noexcept;
};

// Same answer as operator==, inline for the per-step paths (schedule overlay, visited masks, cache lookups).
inline bool same_mask(const SwitchStateMask& a, const SwitchStateMask& b) noexcept {
    if (a.num_switches != b.num_switches) return false;
    const std::uint64_t* wa = a.words();
    const std::uint64_t* wb = b.words();
    for (std::uint64_t i = 0; i < a.num_words; ++i)
        if (wa[i] != wb[i]) return false;
    return true;
}

// dst = src, without the vector assignment when both keep their words inline (up to 128 switches).
inline void assign_mask(SwitchStateMask& dst, const SwitchStateMask& src) {
    if (src.heap_words.empty() && dst.heap_words.empty()) {
        dst.num_switches = src.num_switches;
        dst.num_words = src.num_words;
        dst.inline_words[0] = src.inline_words[0];
        dst.inline_words[1] = src.inline_words[1];
    } else {
        dst = src;
    }
}

struct SwitchStateMaskHash {
    std::size_t operator()(const SwitchStateMask& m) const noexcept { return static_cast<std::size_t>(m.hash()); }
};

// Entry checks for indices and masks that come from outside the kernel.
// `where` prefixes the message ("Class::method").
// Throws std::out_of_range when i >= width.
void check_switch_index(std::uint64_t i, std::uint64_t width, std::string_view where);
// Throws std::invalid_argument naming both widths when mask.num_switches != expected.
void check_mask_width(const SwitchStateMask& mask, std::uint64_t expected, std::string_view where);

using BranchPredicate = std::function<bool(const Branch&)>;

// Node groups with no path to ground through the admitted branches (all branches when pred is empty).
// Groups list nodes ascending and are ordered by their lowest node.
std::vector<std::vector<std::int32_t>> find_subnets_without_ground(const Graph& g, const BranchPredicate& pred);
std::vector<std::vector<std::int32_t>> find_isolated_subnets(const Graph& g);

}  // namespace topology
