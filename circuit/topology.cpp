/*
 * Holds the circuit graph as dense node and branch tables, with per-node incidence lists kept
 * parallel to the nodes. Also provides switch-state bit masks with ordering, hashing, text form
 * and width or index checks. A union-find pass groups nodes that cannot reach ground through the
 * branches a predicate admits, and the isolated-subnet search is that pass with every branch
 * admitted.
 */
#include "circuit/topology.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace topology {

std::string_view to_string(BranchKind k) noexcept {
    switch (k) {
        case BranchKind::PassiveLinear: return "passive";
        case BranchKind::Source: return "source";
        case BranchKind::Switch: return "switch";
        case BranchKind::Nonlinear: return "nonlinear";
    }
    // Reached only for a value outside the four enumerators.
    return "unknown";
}

std::size_t Graph::num_switches() const noexcept {
    std::size_t n = 0;
    for (const auto& b : branches) n += (b.kind == BranchKind::Switch);
    return n;
}

std::int32_t Graph::add_node(std::string name) {
    // A node's id equals its position, and the matching incidence entry is appended in the same
    // call so both tables stay the same length.
    const auto id = static_cast<std::int32_t>(nodes.size());
    nodes.push_back(Node{id, std::move(name)});
    incidence.emplace_back();
    return id;
}

std::int32_t Graph::add_branch(std::int32_t node_a, std::int32_t node_b, BranchKind kind, std::string name) {
    const auto n_nodes = static_cast<std::int32_t>(nodes.size());
    // Every reader indexes node tables by terminal, so a terminal must be ground or an existing node.
    for (const std::int32_t t : {node_a, node_b})
        if (t < -1 || t >= n_nodes)
            throw std::out_of_range(
                fmt::format("Graph::add_branch: terminal {} is neither ground (-1) nor one of the {} nodes", t, n_nodes));
    // A branch's id is its index, and branch_names is kept parallel; a ground terminal (-1) gets
    // no incidence entry.
    const auto id = static_cast<std::int32_t>(branches.size());
    branches.push_back(Branch{id, node_a, node_b, kind});
    branch_names.push_back(std::move(name));
    if (node_a >= 0) incidence[static_cast<std::size_t>(node_a)].push_back(id);
    if (node_b >= 0) incidence[static_cast<std::size_t>(node_b)].push_back(id);
    return id;
}

// Word count written so that widths near 2^64 do not wrap to a tiny count.
SwitchStateMask::SwitchStateMask(std::uint64_t n) : num_switches(n), num_words(n / 64 + (n % 64 != 0 ? 1 : 0)) {
    // For example, n = 64 gives 1 word, n = 65 gives 2, and n = 130 gives 3, which is the first
    // width that fills heap_words with zeros.
    if (num_words > 2) heap_words.assign(num_words, 0);
}

bool operator==(const SwitchStateMask& a, const SwitchStateMask& b) noexcept { return same_mask(a, b); }

bool operator<(const SwitchStateMask& a, const SwitchStateMask& b) noexcept {
    // A narrower mask orders before any wider one; equal widths then compare from the last word
    // down.
    if (a.num_switches != b.num_switches) return a.num_switches < b.num_switches;
    const std::uint64_t* wa = a.words();
    const std::uint64_t* wb = b.words();
    for (std::uint64_t i = a.num_words; i-- > 0;)
        if (wa[i] != wb[i]) return wa[i] < wb[i];
    return false;
}

std::uint64_t SwitchStateMask::hash() const noexcept {
    std::uint64_t h = 14695981039346656037ull;
    // The eight width bytes are mixed in before the bits, so masks of different widths with the
    // same set bits hash apart. Each bit is then folded in by index, so the cost is
    // O(num_switches).
    for (int byte = 0; byte < 8; ++byte) {
        h ^= (num_switches >> (8 * byte)) & 0xffu;
        h *= 1099511628211ull;
    }
    for (std::uint64_t i = 0; i < num_switches; ++i) h = h * 131u + (get(i) ? 1u : 0u);
    return h;
}

std::string SwitchStateMask::to_string() const {
    std::string s = "0b";
    if (num_switches == 0) {
        s += '0';
    } else {
        s.reserve(2 + num_switches + 24);
        // The highest index is printed first, so three switches with only switch 0 on give "0b001
        // N=3".
        for (std::uint64_t i = num_switches; i-- > 0;) s += get(i) ? '1' : '0';
    }
    s += fmt::format(" N={}", num_switches);
    return s;
}

void check_switch_index(std::uint64_t i, std::uint64_t width, std::string_view where) {
    // A width of 0 rejects every index.
    if (i >= width)
        throw std::out_of_range(fmt::format("{}: switch index {} out of range for a mask of width {}", where, i, width));
}

void check_mask_width(const SwitchStateMask& mask, std::uint64_t expected, std::string_view where) {
    if (mask.num_switches != expected)
        throw std::invalid_argument(fmt::format("{}: mask width {} does not match the circuit's switch count {}", where,
                                                mask.num_switches, expected));
}

std::vector<std::vector<std::int32_t>> find_subnets_without_ground(const Graph& g, const BranchPredicate& pred) {
    const auto n = static_cast<std::int32_t>(g.num_nodes());
    // There are n + 1 union-find slots, and slot n stands for ground (terminal -1); with 3 nodes,
    // ground is slot 3.
    std::vector<std::int32_t> parent(static_cast<std::size_t>(n) + 1);
    std::vector<std::int32_t> size(static_cast<std::size_t>(n) + 1, 1);
    for (std::int32_t i = 0; i <= n; ++i) parent[static_cast<std::size_t>(i)] = i;
    // Path halving: each visited slot is pointed at its grandparent while walking to the root.
    auto find = [&](std::int32_t x) {
        while (parent[static_cast<std::size_t>(x)] != x) {
            parent[static_cast<std::size_t>(x)] = parent[static_cast<std::size_t>(parent[static_cast<std::size_t>(x)])];
            x = parent[static_cast<std::size_t>(x)];
        }
        return x;
    };
    for (const auto& b : g.branches) {
        // An empty predicate admits every branch, which is how find_isolated_subnets calls this.
        if (pred && !pred(b)) continue;
        const std::int32_t a0 = b.node_a < 0 ? n : b.node_a;
        const std::int32_t b0 = b.node_b < 0 ? n : b.node_b;
        std::int32_t ra = find(a0), rb = find(b0);
        if (ra == rb) continue;
        // Union by size; the group result does not depend on which root wins.
        if (size[static_cast<std::size_t>(ra)] > size[static_cast<std::size_t>(rb)]) std::swap(ra, rb);
        parent[static_cast<std::size_t>(ra)] = rb;
        size[static_cast<std::size_t>(rb)] += size[static_cast<std::size_t>(ra)];
    }
    // Nodes in ground's set are dropped. The rest are grouped by root in order of first
    // appearance, and each group is ascending; for example, nodes 0–3 with branches 0–ground and
    // 2–3 give {{1},{2,3}}.
    const std::int32_t groot = find(n);
    std::vector<std::int32_t> group_of_root(static_cast<std::size_t>(n) + 1, -1);
    std::vector<std::vector<std::int32_t>> groups;
    for (std::int32_t i = 0; i < n; ++i) {
        const std::int32_t r = find(i);
        if (r == groot) continue;
        auto& slot = group_of_root[static_cast<std::size_t>(r)];
        if (slot < 0) {
            slot = static_cast<std::int32_t>(groups.size());
            groups.emplace_back();
        }
        groups[static_cast<std::size_t>(slot)].push_back(i);
    }
    return groups;
}

std::vector<std::vector<std::int32_t>> find_isolated_subnets(const Graph& g) {
    return find_subnets_without_ground(g, BranchPredicate{});
}

}  // namespace topology
