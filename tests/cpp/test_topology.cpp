/*
 * Checks the circuit graph's node and branch bookkeeping, the switch-state bitmask, the searches
 * for node groups cut off from ground, and the interpreter version check. The graph is built with
 * add_node and add_branch, and graph_with_nodes is the helper most cases start from. A
 * SwitchStateMask keeps up to two 64-bit words inline and moves every word to a heap vector above
 * 128 switches. The tests pin its bit layout, text form, hash, copy and ordering. The subnet
 * searches return, sorted, the groups of nodes that have no path to ground, and a predicate can
 * narrow which branches count as connections.
 */
#include <gtest/gtest.h>

#include "bindings/version_check.hpp"
#include "circuit/topology.hpp"

using topology::SwitchStateMask;

// A runtime string is accepted only when its major.minor matches and is followed by the end or a
// non-digit. "3.110" shares the text "3.11" but is refused.
TEST(VersionCheck, AcceptsOnly311Family) {
    using tarvex_kernel_bindings::interpreter_version_compatible;
    struct Case { const char* runtime; bool ok; };
    const Case cases[] = {
        {"3.11.4 (main, Jun  7 2023, 00:00:00) [GCC 12.2.0]", true},
        {"3.11", true},
        {"3.10.12 (main)", false},
        {"3.12.0 (main)", false},
        {"3.110", false},
    };
    // The mismatch message quotes the compiled version and the runtime text word for word.
    for (const auto& c : cases) EXPECT_EQ(interpreter_version_compatible("3.11", c.runtime), c.ok) << c.runtime;
    EXPECT_EQ(tarvex_kernel_bindings::version_mismatch_message("3.11", "3.12.0 (main)"),
              "Python version mismatch: module was compiled for Python 3.11, but the interpreter version is "
              "incompatible: 3.12.0 (main).");
}

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

using topology::Branch;
using topology::BranchKind;
using topology::Graph;

namespace {

using Groups = std::vector<std::vector<std::int32_t>>;

// Nodes are named "n0" up to "n{n-1}" and get ids 0 to n-1 in that order, so the cases can refer
// to them by index.
Graph graph_with_nodes(int n) {
    Graph g;
    for (int i = 0; i < n; ++i) g.add_node("n" + std::to_string(i));
    return g;
}

}  // namespace

// Ground is id -1 and never a node of its own. Ids follow insertion order, num_switches counts
// only Switch-kind branches (two of the four here), and empty names are stored as given.
TEST(Graph, EmptyAndAppends) {
    EXPECT_EQ(Graph::ground(), -1);
    Graph g;
    EXPECT_EQ(g.num_nodes(), 0u);
    EXPECT_EQ(g.num_branches(), 0u);
    EXPECT_EQ(g.num_switches(), 0u);

    EXPECT_EQ(g.add_node("a"), 0);
    EXPECT_EQ(g.add_node("b"), 1);
    EXPECT_EQ(g.add_branch(0, 1, BranchKind::PassiveLinear, "R1"), 0);
    EXPECT_EQ(g.add_branch(1, -1, BranchKind::Switch, ""), 1);
    EXPECT_EQ(g.add_branch(0, 0, BranchKind::Source, "loop"), 2);  // self loop
    EXPECT_EQ(g.add_branch(-1, 0, BranchKind::Switch, "D1"), 3);
    ASSERT_EQ(g.num_branches(), 4u);
    EXPECT_EQ(g.num_switches(), 2u);
    EXPECT_EQ(g.branch_names, (std::vector<std::string>{"R1", "", "loop", "D1"}));
    EXPECT_EQ(g.branch(3).node_a, -1);
    EXPECT_EQ(g.branch(3).node_b, 0);
    EXPECT_EQ(g.branch(1).kind, BranchKind::Switch);
    for (std::size_t i = 0; i < g.num_branches(); ++i) EXPECT_EQ(g.branch(i).id, static_cast<std::int32_t>(i));
    // Incidence in insertion order; the self loop appears twice; ground has no list.
    ASSERT_EQ(g.incidence.size(), 2u);
    EXPECT_EQ(g.incidence[0], (std::vector<std::int32_t>{0, 2, 2, 3}));
    EXPECT_EQ(g.incidence[1], (std::vector<std::int32_t>{0, 1}));
}

// Each terminal must be an existing node or -1. Node 2 and node 5 lie past the two nodes, and -2
// lies below ground.
TEST(Graph, AddBranchRefusesUnknownTerminals) {
    Graph g = graph_with_nodes(2);
    for (auto [a, b] : {std::pair{0, 2}, std::pair{5, 0}, std::pair{-2, 1}}) {
        EXPECT_THROW(g.add_branch(a, b, BranchKind::PassiveLinear, "x"), std::out_of_range) << a << "," << b;
    }
    // A failed append leaves the graph untouched.
    EXPECT_EQ(g.num_branches(), 0u);
    EXPECT_TRUE(g.branch_names.empty());
    EXPECT_TRUE(g.incidence[0].empty());
    EXPECT_TRUE(g.incidence[1].empty());
}

// Any value outside the four enumerators maps to "unknown", including the one just past the last.
TEST(Graph, BranchKindText) {
    EXPECT_EQ(topology::to_string(BranchKind::PassiveLinear), "passive");
    EXPECT_EQ(topology::to_string(BranchKind::Source), "source");
    EXPECT_EQ(topology::to_string(BranchKind::Switch), "switch");
    EXPECT_EQ(topology::to_string(BranchKind::Nonlinear), "nonlinear");
    EXPECT_EQ(topology::to_string(static_cast<BranchKind>(4)), "unknown");
    EXPECT_EQ(topology::to_string(static_cast<BranchKind>(255)), "unknown");
}

// The hash depends on the width as well as the bits, so the empty mask and the 3-wide all-off mask
// differ. Setting a bit and clearing it again returns the earlier hash, and the hash functor gives
// the same value as hash().
TEST(SwitchStateMask, HashValues) {
    EXPECT_EQ(SwitchStateMask().hash(), 12161962213042174405ull);
    SwitchStateMask m3(3);
    EXPECT_EQ(m3.hash(), 17026806674016111170ull);
    m3.set(0, true);
    EXPECT_EQ(m3.hash(), 17026806674016128331ull);
    m3.set(0, false);
    EXPECT_EQ(m3.hash(), 17026806674016111170ull);
    EXPECT_EQ(topology::SwitchStateMaskHash{}(m3), static_cast<std::size_t>(17026806674016111170ull));
}

// The text is "0b", then the bits highest first, then " N=" and the width. Width 0 still prints
// one digit.
TEST(SwitchStateMask, ToString) {
    struct Case { std::uint64_t width; std::vector<std::uint64_t> on; const char* text; };
    const Case cases[] = {
        {0, {}, "0b0 N=0"},
        {3, {0}, "0b001 N=3"},
        {5, {0, 4}, "0b10001 N=5"},
        {1, {}, "0b0 N=1"},
        {2, {1}, "0b10 N=2"},
    };
    for (const auto& c : cases) {
        SwitchStateMask m(c.width);
        for (auto i : c.on) m.set(i, true);
        EXPECT_EQ(m.to_string(), c.text);
    }
    // A heap-stored mask prints every bit, highest first.
    SwitchStateMask w(130);
    w.set(129, true);
    w.set(0, true);
    const std::string s = w.to_string();
    EXPECT_EQ(s, "0b1" + std::string(128, '0') + "1 N=130");
}

// Words are the width divided by 64, rounded up. Up to two words live in inline_words. From 129
// on, all words go to heap_words. For example, width 129 gives 3 heap words, and its top bit, 128,
// is bit 0 of heap_words[2].
TEST(SwitchStateMask, StorageByWidth) {
    struct Case { std::uint64_t width, words; bool heap; };
    const Case cases[] = {{0, 0, false}, {1, 1, false}, {64, 1, false}, {65, 2, false},
                          {128, 2, false}, {129, 3, true}, {130, 3, true}, {193, 4, true}};
    for (const auto& c : cases) {
        SwitchStateMask m(c.width);
        EXPECT_EQ(m.num_switches, c.width);
        EXPECT_EQ(m.num_words, c.words) << c.width;
        EXPECT_EQ(m.heap_words.size(), c.heap ? c.words : 0u) << c.width;
        if (c.width == 0) continue;
        // Every bit round-trips and touches only itself.
        for (std::uint64_t i = 0; i < c.width; ++i) {
            m.set(i, true);
            EXPECT_TRUE(m.get(i));
            if (i > 0) EXPECT_FALSE(m.get(i - 1));
            if (i + 1 < c.width) EXPECT_FALSE(m.get(i + 1));
            m.set(i, false);
            EXPECT_FALSE(m.get(i));
        }
        // The top bit lands in word (width-1)/64. For width 65 that is bit 0 of inline word 1,
        // while heap masks leave both inline words zero.
        m.set(c.width - 1, true);
        if (c.heap) {
            EXPECT_EQ(m.inline_words[0], 0u);
            EXPECT_EQ(m.inline_words[1], 0u);
            EXPECT_EQ(m.heap_words[c.words - 1], std::uint64_t{1} << ((c.width - 1) % 64));
        } else {
            EXPECT_EQ(m.inline_words[c.words - 1], std::uint64_t{1} << ((c.width - 1) % 64));
        }
    }
}

// The 129-wide case copies heap storage, so a change to the copy must not reach the original.
TEST(SwitchStateMask, CopyKeepsBits) {
    for (std::uint64_t width : {5u, 129u}) {
        SwitchStateMask a(width);
        a.set(width - 1, true);
        SwitchStateMask b = a;
        EXPECT_EQ(a, b);
        b.set(0, true);  // independent storage
        EXPECT_FALSE(a.get(0));
        EXPECT_NE(a, b);
    }
}

TEST(SwitchStateMask, HugeWidthDoesNotWrapTheWordCount) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer allocator aborts on the impossible allocation instead of throwing";
#endif
    // (n + 63) / 64 would wrap to 0 here and leave a mask whose bits live nowhere; the honest word count
    // cannot be allocated.
    EXPECT_ANY_THROW(SwitchStateMask(std::numeric_limits<std::uint64_t>::max()));
}

// Equal masks compare equal both ways and hash alike. Otherwise the width orders first, then the
// highest word that differs.
TEST(SwitchStateMask, OrderingAndEqualityAcrossWidths) {
    for (std::uint64_t width : {64u, 128u, 129u, 130u}) {
        SCOPED_TRACE(width);
        SwitchStateMask zero(width), low(width), high(width), high_and_low(width);
        // `low` has every bit of the lowest word set; `high` only the top bit.
        for (std::uint64_t i = 0; i < 64; ++i) low.set(i, true);
        high.set(width - 1, true);
        high_and_low = high;
        high_and_low.set(0, true);

        EXPECT_EQ(zero, SwitchStateMask(width));
        EXPECT_FALSE(zero < SwitchStateMask(width));
        EXPECT_FALSE(SwitchStateMask(width) < zero);
        EXPECT_EQ(zero.hash(), SwitchStateMask(width).hash());

        EXPECT_TRUE(zero < low);
        EXPECT_TRUE(zero < high);
        EXPECT_TRUE(high < high_and_low);
        EXPECT_FALSE(high_and_low < high);
        if (width > 64) {
            // The highest differing word decides, even against a larger lower word.
            EXPECT_TRUE(low < high);
            EXPECT_FALSE(high < low);
        } else {
            // Single word: `low` is all ones and dominates.
            EXPECT_TRUE(high < low);
        }
        EXPECT_NE(low, high);
        EXPECT_NE(low.hash(), high.hash());

        SwitchStateMask copy = high_and_low;
        EXPECT_EQ(copy, high_and_low);
        EXPECT_EQ(copy.hash(), high_and_low.hash());

        // A narrower mask orders first whatever its bits; different widths are never equal.
        SwitchStateMask narrow_full(width - 1);
        for (std::uint64_t i = 0; i + 1 < width; ++i) narrow_full.set(i, true);
        SwitchStateMask wide_empty(width + 1);
        EXPECT_TRUE(narrow_full < zero);
        EXPECT_FALSE(zero < narrow_full);
        EXPECT_TRUE(low < wide_empty);
        EXPECT_FALSE(wide_empty < low);
        EXPECT_NE(narrow_full, zero);
        EXPECT_NE(SwitchStateMask(width), wide_empty);
    }
}

// The index must be below the switch count, so any index fails when there are zero switches. A
// width mismatch throws invalid_argument, and its message starts with the caller's label followed
// by ": ".
TEST(SwitchStateMask, EntryChecks) {
    EXPECT_NO_THROW(topology::check_switch_index(2, 3, "f"));
    EXPECT_THROW(topology::check_switch_index(3, 3, "f"), std::out_of_range);
    EXPECT_THROW(topology::check_switch_index(0, 0, "f"), std::out_of_range);
    EXPECT_NO_THROW(topology::check_mask_width(SwitchStateMask(4), 4, "f"));
    try {
        topology::check_mask_width(SwitchStateMask(4), 5, "Where::what");
        FAIL() << "no throw";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Where::what: ", 0), 0u) << e.what();
    }
}

// An empty predicate lets every branch connect, so both searches must agree. Self loops join
// nothing, and a ground-to-ground loop leaves node 0 alone. In the "lowest node" case, 4-1, 5-2
// and 2-4 join {1,2,4,5}, node 3 has only its self loop, and node 0 is grounded.
TEST(SubnetSearch, Cases) {
    struct Edge { std::int32_t a, b; };
    struct Case { const char* name; int nodes; std::vector<Edge> edges; Groups expected; };
    const Case cases[] = {
        {"empty graph", 0, {}, {}},
        {"chain to ground", 3, {{0, 1}, {1, 2}, {2, -1}}, {}},
        {"chain from ground side", 3, {{-1, 2}, {0, 1}, {2, 1}}, {}},
        {"floating resistor", 3, {{0, -1}, {1, 2}}, {{1, 2}}},
        {"node without branches", 2, {{0, -1}}, {{1}}},
        {"self loop merges nothing", 2, {{0, -1}, {1, 1}}, {{1}}},
        {"ground loop only", 1, {{-1, -1}}, {{0}}},
        {"groups ordered by lowest node", 6, {{0, -1}, {4, 1}, {5, 2}, {2, 4}, {3, 3}}, {{1, 2, 4, 5}, {3}}},
        {"interleaved groups", 7, {{6, 1}, {5, 2}, {3, 1}, {0, -1}, {4, 0}}, {{1, 3, 6}, {2, 5}}},
    };
    for (const auto& c : cases) {
        Graph g = graph_with_nodes(c.nodes);
        for (const auto& e : c.edges) g.add_branch(e.a, e.b, BranchKind::PassiveLinear, "");
        EXPECT_EQ(topology::find_isolated_subnets(g), c.expected) << c.name;
        EXPECT_EQ(topology::find_subnets_without_ground(g, {}), c.expected) << c.name;
    }
}

// A predicate returning false drops that branch from the search. Without switches, the resistor
// still joins 1 and 2, but the switch to 0 no longer grounds them, and node 3's only path is a
// switch. With every branch dropped, each node stands alone. With all branches counted, node 3
// reaches ground through its switch, and nodes 2 and 1 reach ground through 0.
TEST(SubnetSearch, PredicateFiltersBranches) {
    // 0 -R- gnd, 1 -S- 0, 2 -R- 1, 3 -S- gnd
    Graph g = graph_with_nodes(4);
    g.add_branch(0, -1, BranchKind::PassiveLinear, "");
    g.add_branch(1, 0, BranchKind::Switch, "");
    g.add_branch(2, 1, BranchKind::PassiveLinear, "");
    g.add_branch(3, -1, BranchKind::Switch, "");
    const auto no_switches = [](const Branch& b) { return b.kind != BranchKind::Switch; };
    EXPECT_EQ(topology::find_subnets_without_ground(g, no_switches), (Groups{{1, 2}, {3}}));
    EXPECT_EQ(topology::find_subnets_without_ground(g, [](const Branch&) { return false; }),
              (Groups{{0}, {1}, {2}, {3}}));
    EXPECT_TRUE(topology::find_isolated_subnets(g).empty());
    EXPECT_EQ(g.num_branches(), 4u);  // the search never modifies the graph
}
