// Builder operations for transformers and magnetic devices: names, records, couplings and refusals that leave
// the builder untouched.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "circuit/builder.hpp"
#include "test_util.hpp"

using builder::CircuitBuilder;
using test_util::message_of;
using topology::BranchKind;

namespace {

// Substring test used for refusal messages: each check names only a fragment of the full text, so
// any surrounding wording may change without breaking the test.
bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Collects device names in registration order, so tests comparing whole vectors also pin the order
// in which a composite adder creates its parts, such as "T1.p" before "T1.s".
std::vector<std::string> device_names(const CircuitBuilder& b) {
    std::vector<std::string> out;
    for (const auto& d : b.devices()) out.push_back(d.name);
    return out;
}

// A refused call must leave the circuit exactly as it was.
void expect_refused_untouched(CircuitBuilder& b, const std::function<void()>& call, const std::string& part) {
    // Snapshot of the node, branch and coupling counts taken before the call; after the refusal
    // the same three counts must match, which is what "untouched" means here.
    const std::size_t nodes = b.graph().num_nodes(), branches = b.graph().num_branches();
    const std::size_t couplings = b.pool().inductor_couplings.size();
    // The call is expected to throw std::invalid_argument; its message is kept so every later
    // check can print it on failure.
    const std::string msg = message_of<std::invalid_argument>(call);
    EXPECT_TRUE(contains(msg, part)) << msg;
    EXPECT_EQ(b.graph().num_nodes(), nodes) << msg;
    EXPECT_EQ(b.graph().num_branches(), branches) << msg;
    EXPECT_EQ(b.pool().inductor_couplings.size(), couplings) << msg;
}

using W = CircuitBuilder::Winding;
using Sec = CircuitBuilder::SaturableSecondary;
// Non-finite inputs for the validation checks; the refusal messages print them as "inf" and "nan".
const double kInf = std::numeric_limits<double>::infinity();
const double kNan = std::numeric_limits<double>::quiet_NaN();

}  // namespace

TEST(BuilderIdealTransformer, RecordAndRefusals) {
    CircuitBuilder b;
    expect_refused_untouched(b, [&] { b.add_ideal_transformer("X1", "p", "gnd", "s", "gnd", -2.0); },
                             "add_ideal_transformer(\"X1\"): turns ratio n = N_s/N_p must be a positive finite "
                             "number (got -2).");
    expect_refused_untouched(b, [&] { b.add_ideal_transformer("X1", "p", "gnd", "s", "gnd", kInf); }, "(got inf)");
    // "gnd" and "0" name the same node, reported as 'gnd', so this primary is shorted even though
    // the strings differ.
    expect_refused_untouched(b, [&] { b.add_ideal_transformer("X1", "gnd", "0", "s", "t", 2.0); },
                             "add_ideal_transformer(\"X1\"): primary terminals are the same node 'gnd'");
    expect_refused_untouched(b, [&] { b.add_ideal_transformer("X1", "p", "q", "s", "s", 2.0); },
                             "add_ideal_transformer(\"X1\"): secondary terminals are the same node 's'.");
    b.add_ideal_transformer("X1", "p", "gnd", "s", "gnd", 2.0);
    const std::int32_t id = b.branch_id_of("X1");
    // The ideal transformer is stored as a Source branch whose node_a is the secondary's first
    // terminal "s"; the primary is held in the pool record, not in the branch.
    EXPECT_EQ(b.graph().branches[id].kind, BranchKind::Source);
    EXPECT_EQ(b.graph().branches[id].node_a, b.node_id_of("s"));
    EXPECT_EQ(b.pool().ideal_transformer_params(id).n, 2.0);
    EXPECT_EQ(b.pool().ideal_transformer_primary_nodes(id), std::make_pair(b.node_id_of("p"), -1));
    EXPECT_EQ(b.pool().num_sources, 1u);
    // The name check also runs after a successful add: reusing "X1" with entirely new nodes is
    // refused and adds neither nodes nor branches.
    expect_refused_untouched(b, [&] { b.add_ideal_transformer("X1", "a", "gnd", "c", "gnd", 2.0); },
                             "component name \"X1\" is already used");
}

TEST(BuilderTransformer, CoupledPairAndRefusals) {
    CircuitBuilder b;
    // add_transformer takes k = 1.2 even though add_inductor_coupling refuses anything above 1;
    // the record keeps k as given.
    b.add_transformer("T1", "a", "gnd", "b", "gnd", 1e-3, 4e-3, 1.2);
    EXPECT_EQ(device_names(b), (std::vector<std::string>{"T1.p", "T1.s"}));
    ASSERT_EQ(b.pool().inductor_couplings.size(), 1u);
    const pwl::InductorCoupling& c = b.pool().inductor_couplings[0];
    EXPECT_EQ(c.branch_a, b.branch_id_of("T1.p"));
    EXPECT_EQ(c.branch_b, b.branch_id_of("T1.s"));
    EXPECT_EQ(c.k, 1.2);
    // With k = 1.2 the mutual term is 2e-3 = sqrt(1e-3 · 4e-3), that is k taken as 1, so mutual()
    // limits k to at most 1 as well as at least 0.
    EXPECT_NEAR(c.mutual(), 2e-3, 1e-18);
    // The coupling argument is omitted here, so add_transformer has a default k; the message
    // reports both inductances even though only L_p is wrong.
    expect_refused_untouched(b, [&] { b.add_transformer("T2", "c", "gnd", "d", "gnd", 0.0, 1e-3); },
                             "add_transformer(\"T2\"): L_p and L_s must be > 0 (got L_p=0, L_s=0.001)");
    expect_refused_untouched(b, [&] { b.add_transformer("T2", "c", "gnd", "d", "gnd", 1e-3, kInf); },
                             "add_transformer(\"T2\"): L_s must be finite (got inf).");
    expect_refused_untouched(b, [&] { b.add_transformer("T2", "c", "gnd", "d", "gnd", 1e-3, 1e-3, kNan); },
                             "add_transformer(\"T2\"): k must be finite (got nan).");
    // A negative k would be clamped to 0 by the mutual term: uncoupled windings without a word.
    expect_refused_untouched(b, [&] { b.add_transformer("T2", "c", "gnd", "d", "gnd", 1e-3, 1e-3, -0.5); },
                             "add_transformer(\"T2\"): k must be >= 0 (got -0.5); reverse one winding for a negative "
                             "coupling.");
    // A resistor already holds "T3.s", the name T3's secondary would take, so T3 is refused on a
    // derived name before its primary is created.
    b.add_resistor("T3.s", "x", "gnd", 1.0);
    expect_refused_untouched(b, [&] { b.add_transformer("T3", "c", "gnd", "d", "gnd", 1e-3, 1e-3); },
                             "component name \"T3.s\" is already used");
}

TEST(BuilderInductorCoupling, CouplesExistingInductorsOnly) {
    CircuitBuilder b;
    b.add_inductor("L1", "a", "gnd", 1e-3);
    b.add_inductor("L2", "b", "gnd", 4e-3);
    b.add_inductor("Lneg", "c", "gnd", -1e-3);
    b.add_resistor("R1", "a", "b", 1.0);
    // "choke" resolves to L1, so coupling "choke" with "L1" is a self-coupling, and the message
    // names the pair by the alias it was given.
    b.set_alias("choke", "", "L1");
    // Unlike add_transformer, a pair-wise coupling must lie in [0, 1]: 1.2 is refused outright.
    expect_refused_untouched(b, [&] { b.add_inductor_coupling("L1", "L2", 1.2); },
                             "add_inductor_coupling(\"L1\", \"L2\"): k must be in [0, 1] (got 1.2); reverse one "
                             "winding for a negative coupling.");
    expect_refused_untouched(b, [&] { b.add_inductor_coupling("L1", "L2", kNan); }, "(got nan)");
    expect_refused_untouched(b, [&] { b.add_inductor_coupling("choke", "L1", 0.5); },
                             "add_inductor_coupling(\"choke\"): an inductor cannot be coupled to itself.");
    expect_refused_untouched(b, [&] { b.add_inductor_coupling("L1", "R1", 0.5); },
                             "add_inductor_coupling: 'R1' is not a linear inductor.");
    expect_refused_untouched(b, [&] { b.add_inductor_coupling("L1", "Lneg", 0.5); }, "'Lneg' has L = -0.001");
    // An unknown name throws std::out_of_range rather than std::invalid_argument, so it cannot go
    // through expect_refused_untouched and only its message is checked.
    const std::string msg =
        message_of<std::out_of_range>([&] { b.add_inductor_coupling("L1", "nosuch", 0.5); });
    EXPECT_TRUE(contains(msg, "\"nosuch\" was never registered")) << msg;
    const std::size_t branches = b.graph().num_branches();
    b.add_inductor_coupling("choke", "L2", 0.5);
    EXPECT_EQ(b.graph().num_branches(), branches);
    ASSERT_EQ(b.pool().inductor_couplings.size(), 1u);
    EXPECT_NEAR(b.pool().inductor_couplings[0].mutual(), 0.5 * 2e-3, 1e-18);
}

// The set of couplings, not each pair alone, decides: a second coupling of a pair and a set whose inductance
// matrix has a negative eigenvalue are refused, and the refusal leaves no coupling behind.
TEST(BuilderInductorCoupling, RefusesDuplicatesAndUnrealisableSets) {
    // One scenario: couplings applied first, which must all succeed, then one further call that is
    // either accepted or refused with a given message fragment.
    struct Case {
        const char* label;
        std::vector<std::tuple<const char*, const char*, double>> before;  // accepted couplings
        std::tuple<const char*, const char*, double> call;
        const char* part;  // "" = accepted
    };
    const std::string explanation =
        "these couplings are not realisable \xE2\x80\x94 the inductance matrix is not positive semi-definite";
    const std::vector<Case> cases{
        {"same pair twice", {{"La", "Lb", 0.5}}, {"La", "Lb", 0.3},
         "add_inductor_coupling(\"La\", \"Lb\"): these inductors are already coupled (k = 0.5)"},
        {"same pair reversed", {{"La", "Lb", 0.5}}, {"Lb", "La", 0.5}, "these inductors are already coupled"},
        {"pair through an alias", {{"La", "Lb", 0.5}}, {"alias_a", "Lb", 0.5}, "these inductors are already coupled"},
        // Eigenvalues of [[1,1,1],[1,1,0],[1,0,1]]: 1 - sqrt(2), 1, 1 + sqrt(2).
        {"k_ab = k_ac = 1, k_bc = 0", {{"La", "Lb", 1.0}, {"La", "Lc", 1.0}}, {"Lb", "Lc", 0.0}, explanation.c_str()},
        {"k_ab = k_ac = 1, k_bc = 0.5", {{"La", "Lb", 1.0}, {"La", "Lc", 1.0}}, {"Lb", "Lc", 0.5}, "(coupled set"},
        // Pairs never coupled may still be: only a set whose mutual inductances are all given is judged.
        {"tight pairs one by one", {{"La", "Lb", 0.99}}, {"La", "Lc", 0.99}, ""},
        {"tight triangle", {{"La", "Lb", 0.99}, {"La", "Lc", 0.99}}, {"Lb", "Lc", 0.99}, ""},
        {"tight chain closed loosely", {{"La", "Lb", 0.99}, {"Lb", "Lc", 0.99}}, {"La", "Lc", 0.0},
         explanation.c_str()},
        // Perfect coupling of all three is singular but realisable (one shared flux).
        {"all three perfectly coupled", {{"La", "Lb", 1.0}, {"La", "Lc", 1.0}}, {"Lb", "Lc", 1.0}, ""},
        {"unrelated pair beside a perfect one", {{"La", "Lb", 1.0}}, {"Lc", "Ld", 1.0}, ""},
    };
    // Each case gets a fresh builder with the same four inductors and alias, so couplings from one
    // case never reach the next.
    for (const Case& c : cases) {
        CircuitBuilder b;
        b.add_inductor("La", "a", "gnd", 1e-3);
        b.add_inductor("Lb", "b", "gnd", 4e-3);
        b.add_inductor("Lc", "c", "gnd", 2e-3);
        b.add_inductor("Ld", "d", "gnd", 1e-3);
        b.set_alias("alias_a", "", "La");
        for (const auto& [x, y, k] : c.before) b.add_inductor_coupling(x, y, k);
        const auto& [x, y, k] = c.call;
        // An empty fragment marks an accepted call: exactly one coupling must be added on top of
        // the earlier ones.
        if (*c.part == '\0') {
            b.add_inductor_coupling(x, y, k);
            EXPECT_EQ(b.pool().inductor_couplings.size(), c.before.size() + 1) << c.label;
            continue;
        }
        // Device names are compared as well as counts, so a refusal may neither add a device nor
        // rename one.
        const std::vector<std::string> names = device_names(b);
        expect_refused_untouched(b, [&] { b.add_inductor_coupling(x, y, k); }, c.part);
        EXPECT_EQ(device_names(b), names) << c.label;
        // The refused coupling left nothing behind: the pair takes a realisable coupling afterwards.
        if (std::string(x) != "alias_a" && c.before.size() == 2) b.add_inductor_coupling(x, y, 1.0);
    }
}

// The same set refused by the multi-winding transformer and by pair-wise couplings, with one explanation.
TEST(BuilderInductorCoupling, RefusalMatchesTheMultiWindingOne) {
    CircuitBuilder w, c;
    const std::string mw = message_of<std::invalid_argument>([&] {
        // The same matrix as the pair-wise case below: k12 = k13 = 1 and k23 = 0, given in full,
        // with windings of 1, 4 and 2 mH.
        w.add_multi_winding_transformer("X", {{"a", "gnd", 1e-3}, {"b", "gnd", 4e-3}, {"c", "gnd", 2e-3}},
                                        {{1, 1, 1}, {1, 1, 0}, {1, 0, 1}});
    });
    c.add_inductor("La", "a", "gnd", 1e-3);
    c.add_inductor("Lb", "b", "gnd", 4e-3);
    c.add_inductor("Lc", "c", "gnd", 2e-3);
    c.add_inductor_coupling("La", "Lb", 1.0);
    c.add_inductor_coupling("La", "Lc", 1.0);
    // The pair-wise builder reaches the same set step by step; only the third coupling completes
    // it, and that call is the one refused.
    const std::string pw = message_of<std::invalid_argument>([&] { c.add_inductor_coupling("Lb", "Lc", 0.0); });
    // Both: the context, the common explanation, the same advice.
    const std::string tail = "Three windings with k12 = k13 = 1 and k23 < 1 is the classic case";
    ASSERT_NE(mw.find(tail), std::string::npos) << mw;
    // Everything from the advice sentence onward must be identical in both messages; only the
    // leading context may differ.
    EXPECT_EQ(mw.substr(mw.find(tail)), pw.substr(pw.find(tail))) << pw;
    EXPECT_TRUE(contains(mw, "add_multi_winding_transformer(\"X\"): these couplings are not realisable")) << mw;
    // The pair-wise message lists the coupled set with the new pair first and the inductor reached
    // through the existing couplings after it.
    EXPECT_TRUE(contains(pw, "add_inductor_coupling(\"Lb\", \"Lc\") (coupled set 'Lb', 'Lc', 'La'): these couplings "
                             "are not realisable"))
        << pw;
    // The pair-wise test reports the negative eigenvalue of the 2x2 block that its zero pivot leaves.
    EXPECT_TRUE(contains(pw, "smallest relative pivot -")) << pw;
}

// The semidefinite pivot against hand-factorised matrices (relative to s = 1).
TEST(BuilderInductorCoupling, SemidefinitePivot) {
    // Each case gives a row-major matrix, which kind of test to run, and the smallest relative
    // pivot expected from factorising it by hand.
    struct Case {
        const char* label;
        std::vector<double> M;
        bool semidefinite;
        double expected;
    };
    const std::vector<Case> cases{
        // D1 = 1 - 0.5^2.
        {"k = 0.5", {1, 0.5, 0.5, 1}, true, 0.75},
        {"k = 1, definite test", {1, 1, 1, 1}, false, 0.0},
        {"k = 1, semidefinite test", {1, 1, 1, 1}, true, 0.0},
        // Rank one: both later pivots vanish with their columns.
        {"three perfectly coupled", {1, 1, 1, 1, 1, 1, 1, 1, 1}, true, 0.0},
        // After the first pivot the block [[0, -1], [-1, 0]] is left: eigenvalues -1 and 1.
        {"k12 = k13 = 1, k23 = 0", {1, 1, 1, 1, 1, 0, 1, 0, 1}, true, -1.0},
        // Block [[0, -0.5], [-0.5, 0]]: -0.5.
        {"k12 = k13 = 1, k23 = 0.5", {1, 1, 1, 1, 1, 0.5, 1, 0.5, 1}, true, -0.5},
        // The definite test stops at the zero pivot without looking further.
        {"k12 = k13 = 1, k23 = 0, definite test", {1, 1, 1, 1, 1, 0, 1, 0, 1}, false, 0.0},
    };
    for (const Case& c : cases) {
        // The matrix size is recovered from the entry count: 4 entries give n = 2 and 9 give n =
        // 3; lround guards against sqrt landing just below the integer.
        const auto n = static_cast<std::size_t>(std::lround(std::sqrt(static_cast<double>(c.M.size()))));
        // The third argument is the scale s = 1 that pivots are taken relative to; the flag picks
        // the semidefinite test, which continues past zero pivots.
        EXPECT_NEAR(models::inductance_min_pivot(c.M, n, 1.0, c.semidefinite), c.expected, 1e-12) << c.label;
    }
}

// A k_matrix with a missing entry would couple that pair with k = 1 without a word.
TEST(BuilderMultiWinding, RefusesAMatrixWithMissingEntries) {
    // Three equal 1 mH windings, so any refusal comes from the matrix shape and not from the
    // inductances.
    const std::vector<W> three{{"a", "gnd", 1e-3}, {"b", "gnd", 1e-3}, {"c", "gnd", 1e-3}};
    // Entries are checked row by row above the diagonal. In the third case row 0 already lacks
    // k[0][2], so it is reported before row 1 is examined.
    const std::vector<std::pair<std::vector<std::vector<double>>, std::string>> refused{
        {{{1, 0.5, 0.5}, {0.5, 1}, {0.5, 0.5, 1}}, "k_matrix gives no k[1][2] (row 1 has 2 entries)"},
        {{{1, 0.5, 0.5}}, "k_matrix gives no k[1][2] (row 1 has 0 entries)"},
        {{{1, 0.5}, {0.5, 1}}, "k_matrix gives no k[0][2] (row 0 has 2 entries)"},
        {{{1, 0.5, 0.5}, {}, {0.5, 0.5, 1}}, "k_matrix gives no k[1][2] (row 1 has 0 entries)"},
    };
    for (const auto& [k, part] : refused) {
        CircuitBuilder b;
        expect_refused_untouched(b, [&] { b.add_multi_winding_transformer("X", three, k); },
                                 "add_multi_winding_transformer(\"X\"): " + part);
        // A refused matrix leaves no winding behind, even though the windings themselves were
        // valid.
        EXPECT_TRUE(device_names(b).empty());
    }
    // The upper triangle alone is enough; the last row adds nothing above the diagonal.
    for (const std::vector<std::vector<double>>& k :
         {std::vector<std::vector<double>>{{1, 0.5, 0.4}, {0.5, 1, 0.3}},
          std::vector<std::vector<double>>{{1, 0.5, 0.4}, {0.5, 1, 0.3}, {0.4, 0.3, 1}}}) {
        CircuitBuilder b;
        b.add_multi_winding_transformer("X", three, k);
        // Couplings are stored in pair order (0,1), (0,2), (1,2), so index 1 holds k[0][2] = 0.4
        // and index 2 holds k[1][2] = 0.3.
        ASSERT_EQ(b.pool().inductor_couplings.size(), 3u);
        EXPECT_EQ(b.pool().inductor_couplings[1].k, 0.4);
        EXPECT_EQ(b.pool().inductor_couplings[2].k, 0.3);
    }
}

// One builder is shared: every refusal must leave it empty before the three transformers at the
// end are accepted.
TEST(BuilderMultiWinding, RealisabilityAndRefusals) {
    CircuitBuilder b;
    const std::vector<W> three{{"a", "gnd", 1e-3}, {"b", "gnd", 1e-3}, {"c", "gnd", 1e-3}};
    const std::string not_realisable = "these couplings are not realisable";
    expect_refused_untouched(b, [&] { b.add_multi_winding_transformer("X", {{"a", "gnd", 1e-3}}, {}); },
                             "add_multi_winding_transformer(\"X\"): a transformer has at least 2 windings (got 1).");
    expect_refused_untouched(
        b, [&] { b.add_multi_winding_transformer("X", three, {{1, 1, 1}, {0, 1, 0.5}, {0, 0, 1}}); }, not_realisable);
    // Without a matrix every pair couples with k = 1: singular but realisable (perfect coupling), accepted below.
    // An inductance is refused by its own message before the realisability test.
    for (double L : {0.0, -1e-3, kNan, kInf})
        expect_refused_untouched(
            b, [&] { b.add_multi_winding_transformer("X", {{"a", "gnd", 1e-3}, {"b", "gnd", L}}, {}); },
            "every winding inductance must be > 0");
    // A single row for three windings, refused because of its out-of-range value 1.5.
    expect_refused_untouched(b, [&] { b.add_multi_winding_transformer("X", three, {{1, 1.5}}); },
                             "k[0][1] = 1.5 is outside [0, 1]");
    // A non-zero lower triangle must mirror the upper one; the first mismatch is reported with
    // both values.
    expect_refused_untouched(b, [&] { b.add_multi_winding_transformer("X", three, {{1, 0.5}, {0.4, 1}}); },
                             "the coupling matrix is not symmetric at (0, 1): 0.5 vs 0.4.");

    // Three windings with every k = 0.99: a tight but realisable set, accepted.
    const std::vector<std::vector<double>> k99{{1, 0.99, 0.99}, {0.99, 1, 0.99}, {0.99, 0.99, 1}};
    b.add_multi_winding_transformer("X", three, k99);
    EXPECT_EQ(device_names(b), (std::vector<std::string>{"X.w0", "X.w1", "X.w2"}));
    ASSERT_EQ(b.pool().inductor_couplings.size(), 3u);
    EXPECT_EQ(b.pool().inductor_couplings[2].branch_a, b.branch_id_of("X.w1"));
    EXPECT_EQ(b.pool().inductor_couplings[2].branch_b, b.branch_id_of("X.w2"));
    // A lower triangle of zeros counts as not given.
    b.add_multi_winding_transformer("Y", {{"d", "gnd", 1e-3}, {"e", "gnd", 2e-3}}, {{0, 0.9}, {0, 0}});
    EXPECT_EQ(b.pool().inductor_couplings.back().k, 0.9);
    b.add_multi_winding_transformer("Z", {{"f", "gnd", 1e-3}, {"g", "gnd", 4e-3}, {"h", "gnd", 2e-3}}, {});
    EXPECT_EQ(b.pool().inductor_couplings.back().k, 1.0);
    // 7 = 3 couplings for X, 1 for Y and 3 for Z; none of the earlier refusals left one behind.
    EXPECT_EQ(b.pool().inductor_couplings.size(), 7u);
}

TEST(BuilderMultiWinding, MinPivot) {
    // Two equal windings: D1 = L(1 − k²), relative pivot 1 − k².
    EXPECT_NEAR(CircuitBuilder::multi_winding_min_pivot({2e-3, 2e-3}, {{1, 0.6}}), 1 - 0.36, 1e-12);
    // No windings give 0.
    EXPECT_EQ(CircuitBuilder::multi_winding_min_pivot({}, {}), 0.0);
    // Unequal windings: pivots relative to the largest L, D0 = 1e-3 and D1 = 4e-3 − (0.5·2e-3)²/1e-3 = 3e-3.
    EXPECT_NEAR(CircuitBuilder::multi_winding_min_pivot({1e-3, 4e-3}, {{0, 0.5}}), 0.25, 1e-12);
    // k12 = k13 = 1: the second pivot is already zero.
    EXPECT_LE(CircuitBuilder::multi_winding_min_pivot({1, 1, 1}, {{1, 1, 1}, {0, 1, 0.5}}), 1e-12);
}

// The arctangent law's incremental inductance runs from L_0 at small currents to L_residual at large ones: a
// negative end is a negative inductance, on which a run grows without bound.
TEST(BuilderSaturable, RefusesNegativeInductances) {
    // Each case is L_0, L_residual and a message fragment. In the third case both values could be
    // checked, but the L_0 refusal is the one reported.
    const std::vector<std::tuple<double, double, std::string>> cases{
        {-1e-3, 0.0, "add_saturable_inductor(\"L1\"): L_0 must be > 0 (got -0.001)"},
        {1e-3, -1e-5, "add_saturable_inductor(\"L1\"): L_residual must be >= 0 (got -1e-05)"},
        {-1e-3, 1e-3, "L_0 must be > 0"},
        {1e-3, -kInf, "L_residual must be finite (got -inf)"},
    };
    for (const auto& [L0, Lr, part] : cases) {
        CircuitBuilder b;
        expect_refused_untouched(b, [&] { b.add_saturable_inductor("L1", "a", "gnd", L0, 2.0, Lr); }, part);
        // A refused call also leaves no saturable-inductor record in the pool.
        EXPECT_TRUE(b.pool().saturable_inductor_branches.empty());
    }
    // The boundary stays: a core that saturates into a short (L_residual = 0) and one whose inductance rises.
    CircuitBuilder b;
    // L_residual = 0 is accepted, so the check is >= 0 and not > 0.
    b.add_saturable_inductor("L1", "a", "gnd", 1e-3, 2.0, 0.0);
    b.add_saturable_inductor("L2", "b", "gnd", 1e-3, 2.0, 2e-3);
    EXPECT_EQ(b.pool().saturable_inductor_branches.size(), 2u);
}

TEST(BuilderSaturable, ArctangentTableAndCoreRecords) {
    CircuitBuilder b;
    expect_refused_untouched(b, [&] { b.add_saturable_inductor("L1", "a", "gnd", 1e-3, 0.0); },
                             "add_saturable_inductor(\"L1\"): I_sat must be > 0 (got 0)");
    expect_refused_untouched(b, [&] { b.add_saturable_inductor("L1", "a", "gnd", kNan, 1.0); }, "L_0 must be finite");
    expect_refused_untouched(b, [&] { b.add_saturable_inductor("L1", "a", "gnd", 0.0, 1.0); }, "L_0 must be non-zero");
    expect_refused_untouched(b, [&] { b.add_saturable_inductor_table("L1", "a", "gnd", {0, 1}, {0, 1e-3}); },
                             "add_saturable_inductor_table(\"L1\"): a flux table needs at least 3 knots (got 2)");
    // A material whose alpha is set to 4e-4 is refused, with the message naming the value.
    models::JilesAthertonCore::Material hard;
    hard.alpha = 4e-4;
    expect_refused_untouched(
        b, [&] { b.add_hysteretic_core_inductor("L1", "a", "gnd", 50, 1e-4, 0.1, 0.0, hard); },
        "add_hysteretic_core_inductor(\"L1\"): alpha = 0.0004");
    expect_refused_untouched(b, [&] { b.add_gapped_core_inductor("L1", "a", "gnd", 20, 2e-2, 0.08, 5e-4); },
                             "add_gapped_core_inductor(\"L1\"): Ae = 0.02");

    b.add_saturable_inductor("La", "a", "gnd", 1e-3, 2.0, 1e-5);
    b.add_saturable_inductor_table("Lt", "b", "gnd", {0, 1, 2}, {0, 1e-3, 1.5e-3});
    b.add_gapped_core_inductor("Lg", "c", "gnd", 20, 1.25e-4, 0.08, 5e-4);
    b.add_hysteretic_core_inductor("Lh", "d", "gnd", 50, 1e-4, 0.1, 1e-4, models::JilesAthertonCore::Material{});
    const pwl::DevicePool& p = b.pool();
    // Four different adders each give one saturable-inductor record, all counted as inductors and
    // all stored as Nonlinear branches.
    ASSERT_EQ(p.saturable_inductor_branches.size(), 4u);
    EXPECT_EQ(p.num_inductors, 4u);
    for (const char* n : {"La", "Lt", "Lg", "Lh"})
        EXPECT_EQ(b.graph().branches[b.branch_id_of(n)].kind, BranchKind::Nonlinear) << n;
    // The table-defined inductor still reports L_0, I_sat and L_residual values, checked here
    // against fixed numbers.
    const auto& t = p.saturable_inductor_params(b.branch_id_of("Lt"));
    EXPECT_NEAR(t.L_0, 1.25e-3, 1e-15);
    EXPECT_EQ(t.I_sat, 2.0);
    EXPECT_NEAR(t.L_residual, 2.5e-4, 1e-15);
    const auto& g = p.saturable_inductor_params(b.branch_id_of("Lg"));
    ASSERT_TRUE(g.flux_table);
    // For the gapped core, L_0 equals the first slope of its flux table.
    EXPECT_EQ(g.L_0, g.flux_table->slopes[0]);
    const double Ms = 0.35 / models::kMu0, H0 = Ms / 1999.0;
    EXPECT_NEAR(g.I_sat, ((std::tanh(2.0) * Ms + 2 * H0) * 5e-4 + 2 * H0 * 0.08) / 20, 1e-12);
    const auto& h = p.saturable_inductor_params(b.branch_id_of("Lh"));
    ASSERT_TRUE(h.core);
    // A hysteretic core gets substep settings of at least 8 substeps and a fraction of 0.25.
    EXPECT_EQ(h.core->substeps_min, 8);
    EXPECT_EQ(h.core->substep_frac, 0.25);
    const double chi0 = 4e5 / (150 - 20), m = 2500 * 1e-4 * models::kMu0;
    EXPECT_NEAR(h.L_0, m * (1 + chi0) / ((1 + chi0) * 1e-4 + 0.1), 1e-15);
    EXPECT_NEAR(h.L_residual, m / (1e-4 + 0.1), 1e-18);
}

TEST(BuilderSaturableTransformer, NamesOfOneAndTwoSecondaries) {
    CircuitBuilder b;
    // With primary and secondary leakage, four devices are created: primary leakage, magnetising
    // branch, secondary leakage and the ideal transformer that takes the bare name.
    b.add_saturable_transformer("T", "p", "gnd", "s", "gnd", 20, 40, 1.25e-4, 0.08, 5e-4, 2000, 0.35, 1e-6, 2e-6);
    EXPECT_EQ(device_names(b), (std::vector<std::string>{"T.lp", "T.m", "T.ls", "T"}));
    EXPECT_NO_THROW(b.node_id_of("T.pm"));
    EXPECT_NO_THROW(b.node_id_of("T.sm"));
    const std::int32_t x = b.branch_id_of("T");
    // The ratio is secondary turns over primary turns, 40/20 = 2.
    EXPECT_EQ(b.pool().ideal_transformer_params(x).n, 2.0);
    // The ideal transformer's primary sits on the internal node T.pm and returns to ground (-1);
    // its secondary starts at T.sm, and the secondary leakage links T.sm to "s".
    EXPECT_EQ(b.pool().ideal_transformer_primary_nodes(x), std::make_pair(b.node_id_of("T.pm"), -1));
    EXPECT_EQ(b.graph().branches[x].node_a, b.node_id_of("T.sm"));
    EXPECT_EQ(b.graph().branches[b.branch_id_of("T.ls")].node_b, b.node_id_of("s"));

    CircuitBuilder c;
    // Primary of 10 turns with no leakage, and two secondaries: 5 turns with no leakage and 20
    // turns with 1 µH.
    c.add_saturable_transformer_n("U", "p", "q", 10, 0.0, {Sec{"a", "gnd", 5, 0.0}, Sec{"b", "gnd", 20, 1e-6}},
                                  1.25e-4, 0.08, 5e-4);
    EXPECT_EQ(device_names(c), (std::vector<std::string>{"U.m", "U.s0", "U.ls1", "U.s1"}));
    EXPECT_THROW(c.node_id_of("U.pm"), std::out_of_range);
    for (const char* s : {"U.s0", "U.s1"})
        EXPECT_EQ(c.pool().ideal_transformer_primary_nodes(c.branch_id_of(s)),
                  std::make_pair(c.node_id_of("p"), c.node_id_of("q")));
    // 5/10 = 0.5 for the first secondary.
    EXPECT_EQ(c.pool().ideal_transformer_params(c.branch_id_of("U.s0")).n, 0.5);

    // The single-secondary form is exactly the N-secondary one with one entry.
    CircuitBuilder d, e;
    d.add_saturable_transformer("V", "p", "gnd", "s", "gnd", 20, 40, 1.25e-4, 0.08, 5e-4);
    e.add_saturable_transformer_n("V", "p", "gnd", 20, 0.0, {Sec{"s", "gnd", 40, 0.0}}, 1.25e-4, 0.08, 5e-4);
    EXPECT_EQ(device_names(d), device_names(e));
    // The two forms also declare the same state variables, not just the same devices.
    EXPECT_EQ(d.state_var_names(), e.state_var_names());
}

TEST(BuilderSaturableTransformer, EveryCheckRunsBeforeAnythingIsCreated) {
    CircuitBuilder b;
    // A resistor added first makes the node and branch counts non-zero, so a refusal that reset
    // the builder would also be caught.
    b.add_resistor("R0", "z", "gnd", 1.0);
    const std::vector<Sec> one{Sec{"s", "gnd", 40, 0.0}};
    // A bad core geometry with a primary leakage: refused before the leakage exists.
    expect_refused_untouched(
        b, [&] { b.add_saturable_transformer_n("T", "p", "gnd", 20, 1e-6, one, 2e-2, 0.08, 5e-4); },
        "add_gapped_core_inductor(\"T.m\"): Ae = 0.02");
    // Turn counts must be whole: 2.5 is refused.
    expect_refused_untouched(b, [&] { b.add_saturable_transformer_n("T", "p", "gnd", 2.5, 0, one, 1e-4, 0.08, 0); },
                             "add_saturable_transformer(\"T\"): N_p must be a positive integer (got 2.5).");
    expect_refused_untouched(b, [&] { b.add_saturable_transformer_n("T", "p", "gnd", 20, 0, {}, 1e-4, 0.08, 0); },
                             "at least one secondary is needed");
    expect_refused_untouched(b, [&] { b.add_saturable_transformer_n("T", "p", "gnd", 20, -1, one, 1e-4, 0.08, 0); },
                             "primary leakage must be >= 0 (got -1).");
    expect_refused_untouched(
        b, [&] { b.add_saturable_transformer_n("T", "p", "gnd", 20, 0, {Sec{"s", "gnd", 0, 0}}, 1e-4, 0.08, 0); },
        "secondary 0 turns must be a positive integer (got 0)");
    expect_refused_untouched(
        b, [&] { b.add_saturable_transformer_n("T", "p", "gnd", 20, 0, {Sec{"s", "gnd", 4, kNan}}, 1e-4, 0.08, 0); },
        "secondary 0 leakage must be >= 0 (got nan).");
    expect_refused_untouched(
        b, [&] { b.add_saturable_transformer_n("T", "p", "gnd", 20, 1e-6, {Sec{"s", "s", 4, 0}}, 1e-4, 0.08, 0); },
        "add_ideal_transformer(\"T\"): secondary terminals are the same node 's'.");
    // "T.ls1" is the leakage name the second secondary would take; the clash is found before the
    // primary leakage or core of T exist.
    b.add_resistor("T.ls1", "y", "gnd", 1.0);
    expect_refused_untouched(
        b,
        [&] {
            b.add_saturable_transformer_n("T", "p", "gnd", 20, 1e-6, {Sec{"s", "gnd", 4, 0}, Sec{"u", "gnd", 4, 1e-6}},
                                          1e-4, 0.08, 0);
        },
        "component name \"T.ls1\" is already used");
}

TEST(BuilderMagnetics, RefusedWhileARunHoldsTheCircuit) {
    CircuitBuilder b;
    b.add_inductor("L1", "a", "gnd", 1e-3);
    b.add_inductor("L2", "b", "gnd", 1e-3);
    // While this guard holds the pool, every magnetic adder below throws std::runtime_error rather
    // than changing the circuit.
    const pwl::PoolUseGuard hold(b.pool());
    const std::vector<std::function<void()>> calls{
        [&] { b.add_transformer("T", "p", "gnd", "s", "gnd", 1e-3, 1e-3); },
        [&] { b.add_ideal_transformer("X", "p", "gnd", "s", "gnd", 2.0); },
        [&] { b.add_inductor_coupling("L1", "L2", 0.5); },
        [&] { b.add_multi_winding_transformer("W", {{"p", "gnd", 1e-3}, {"s", "gnd", 1e-3}}, {{1, 0.5}}); },
        [&] { b.add_saturable_inductor("S", "p", "gnd", 1e-3, 1.0); },
        [&] { b.add_gapped_core_inductor("G", "p", "gnd", 20, 1.25e-4, 0.08, 5e-4); },
        [&] { b.add_saturable_transformer("ST", "p", "gnd", "s", "gnd", 20, 40, 1.25e-4, 0.08, 5e-4); },
    };
    for (const auto& call : calls) {
        const std::string msg = message_of<std::runtime_error>(call);
        EXPECT_TRUE(contains(msg, "in use by a running simulation")) << msg;
    }
    // Only the two inductors' nodes a and b are counted (ground adds none), and there are two
    // branches: nothing from the refused calls remains.
    EXPECT_EQ(b.graph().num_nodes(), 2u);
    EXPECT_EQ(b.graph().num_branches(), 2u);
    EXPECT_TRUE(b.pool().inductor_couplings.empty());
}
