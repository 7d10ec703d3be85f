/*
 * Checks the diagnostics that turn MNA indices, branch ids and singular systems into readable
 * text. A fixture circuit with named and unnamed nodes, sources and inductors fixes which unknown
 * each index maps to. Against it the tests check labels, the worst-entry and first-empty-row
 * probes, explanations of singular matrices (empty column, empty row or a solver's failed column)
 * and the DC singularity analysis. Each result is compared with an exact string built by
 * substituting into a message template with fill, so any change to the library's wording must be
 * mirrored in these templates.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "circuit/pool.hpp"
#include "mna_fixture.hpp"
#include "numerics/diagnostics.hpp"
#include "numerics/refresh.hpp"
#include "numerics/sparse.hpp"
#include "numerics/stamps.hpp"

using mna_test::Circuit;
using pwl::SpMat;
using topology::BranchKind;

namespace {

// nodes: in (0), unnamed (1), out (2); unknowns 3, 4 source currents, 5, 6 inductor currents.
Circuit label_circuit() {
    Circuit c;
    c.node("in");
    c.node();
    c.node("out");
    // Branches are numbered in call order. The switch Q1 takes branch 2 but no unknown, so n()
    // comes to 7: three nodes, two source currents and two inductor currents.
    c.resistor(0, 1, 1.0, "R1");  // branch 0
    c.vsource(0, -1, 1.0, "V1");  // branch 1, unknown 3
    c.sw(1, 2, 1.0, 0.0, "Q1");   // branch 2
    c.inductor(2, -1, 1e-3, "L1");  // branch 3, unknown 5
    // Although it is added after L1, this unnamed source takes unknown 4, because source currents
    // are numbered before inductor currents; the rows for indices 4 and 5 depend on that grouping.
    c.vsource(1, -1, 2.0);          // branch 4, unknown 4
    c.inductor(1, 2, 1e-3);         // branch 5, unknown 6
    return c;
}

const std::string kNothingConnects =
    " — nothing connects {}: its column in the MNA matrix is empty, i.e. no device ties it to the rest of the "
    "circuit (a node reachable only through a capacitor has no DC path; add a bleeder/parallel resistance or tie "
    "it to ground)";
const std::string kNoEquation =
    " — {} has no equation in this system: the device owns an MNA unknown but contributed no stamps. This is "
    "expected when a static system is built with dt = 0 (inductor companions need dt > 0) or when a saturable "
    "inductor reaches the DC assembly, which has no DC stamp for it — build with dt > 0, or seed from a transient "
    "instead of a DC operating point";

// Each argument replaces the first "{}" still left, in order. Callers must pass no more arguments
// than there are placeholders, since find would return npos and replace would then throw
// std::out_of_range.
std::string fill(std::string pattern, const std::vector<std::string>& args) {
    for (const auto& a : args) pattern.replace(pattern.find("{}"), 2, a);
    return pattern;
}

// The subnet is named by its nodes, and the names that mean ground are given.
std::string isolated_text(const std::string& node, int size, const std::string& nodes) {
    // Placeholders in order: node label, subnet size as a number, comma-separated list of the
    // subnet's node labels.
    return fill(" — {} is in a {}-node subnet with no connection to ground through any device ({}), so its voltage "
                "is undefined rather than merely hard to compute. Ground is the node named 0, gnd or GND. A "
                "conductance floor would invent a reference and report a confident answer; run the topology "
                "preflight (b.run_preflight() in Python; no run calls it for you) to insert an explicit 1 GΩ tie, or "
                "add one yourself",
                {node, std::to_string(size), nodes});
}

// Two placeholders: node label, then subnet size.
std::string no_dc_path_text(const std::string& node, int size) {
    return fill(" — {} is in a {}-node subnet with no DC path to ground: it is connected only through devices that "
                "are open at DC (capacitors, ideal current sources), so the DC system is rank-deficient there. Its "
                "columns are all populated by the subnet's own devices, so no emptiness probe can see this, and a "
                "conductance floor would silently supply the missing rank. Run the topology preflight "
                "(b.run_preflight() in Python; no run calls it for you) or add a bleeder resistance to ground",
                {node, std::to_string(size)});
}

// A solver stand-in that only reports a failed column.
class FailedColumnSolver final : public sparse::DirectSolverT<double> {
public:
    // Only failed_column carries information. The other overrides return fixed values, so the
    // object can be passed wherever a DirectSolverT<double> pointer is expected; -1 means no
    // failed column.
    explicit FailedColumnSolver(std::int32_t col) : col_(col) {}
    bool analyze(const Matrix&) override { return true; }
    bool factorize(const Matrix&) override { return false; }
    void solve(const Vector&, Vector&) const override {}
    bool is_analyzed() const override { return true; }
    bool is_factorized() const override { return false; }
    bool supports_refactor_path() const override { return false; }
    bool refactor_path(const Matrix&, sparse::ChangeList) override { return false; }
    std::int64_t affected_column_count(sparse::ChangeList) const override { return 0; }
    std::int64_t memory_bytes() const override { return 0; }
    std::int32_t failed_column() const override { return col_; }

private:
    std::int32_t col_;
};

}  // namespace

TEST(Diagnostics, UnknownAndEquationLabels) {
    const Circuit c = label_circuit();
    ASSERT_EQ(c.n(), 7u);
    struct Row {
        std::int32_t index, category, id;
        const char* label;
        const char* equation;
    };
    // Category 0 is a node, 1 a source current, 2 an inductor current and 3 an index tied to no
    // device. id is the node or branch index, or -1 when there is none. Indices outside [0, 7) get
    // the out-of-range text for both label and equation.
    const Row rows[] = {
        {-1, 3, -1, "MNA row -1 (out of range)", "MNA row -1 (out of range)"},
        {7, 3, -1, "MNA row 7 (out of range)", "MNA row 7 (out of range)"},
        {0, 0, 0, "node in", "the KCL balance at node in"},
        {1, 0, 1, "node #1", "the KCL balance at node #1"},
        {3, 1, 1, "current through source V1", "the branch equation of current through source V1"},
        {4, 1, 4, "current through source branch #4", "the branch equation of current through source branch #4"},
        {5, 2, 3, "current through inductor L1", "the branch equation of current through inductor L1"},
        {6, 2, 5, "current through inductor branch #5", "the branch equation of current through inductor branch #5"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.index);
        const pwl::MnaUnknownInfo d = pwl::describe_mna_unknown(c.g, c.p, r.index);
        EXPECT_EQ(d.category, r.category);
        EXPECT_EQ(d.id, r.id);
        EXPECT_EQ(d.label, r.label);
        EXPECT_EQ(pwl::mna_unknown_label(c.g, c.p, r.index), r.label);
        EXPECT_EQ(pwl::equation_label(c.g, c.p, r.index), r.equation);
    }

    // A source slot that no branch claims.
    Circuit u = label_circuit();
    // One more source slot shifts the inductor unknowns up by one. Row 5 then lies in the source
    // range with no branch claiming it, and L1's current moves to row 6.
    u.p.num_sources += 1;
    const pwl::MnaUnknownInfo d = pwl::describe_mna_unknown(u.g, u.p, 5);
    EXPECT_EQ(d.category, 3);
    EXPECT_EQ(d.id, -1);
    EXPECT_EQ(d.label, "MNA row 5 (unattributed branch current)");
    EXPECT_EQ(pwl::mna_unknown_label(u.g, u.p, 6), "current through inductor L1");

    // A named branch shows its name with the index. Unnamed and out-of-range ids (negative, past
    // the six branches, INT32_MAX) fall back to "branch #n" rather than failing.
    EXPECT_EQ(pwl::branch_label(c.g, 2), "Q1 (branch #2)");
    EXPECT_EQ(pwl::branch_label(c.g, 4), "branch #4");
    EXPECT_EQ(pwl::branch_label(c.g, -5), "branch #-5");
    EXPECT_EQ(pwl::branch_label(c.g, 6), "branch #6");
    EXPECT_EQ(pwl::branch_label(c.g, std::numeric_limits<std::int32_t>::max()), "branch #2147483647");
}

TEST(Diagnostics, WorstEntryAndFirstEmptyRow) {
    Eigen::VectorXd v(4);
    v << 1.0, -3.0, 3.0, 2.0;
    // The largest absolute value wins; on the tie between -3 and 3 the earlier index, 1, is kept.
    // An empty vector gives index -1.
    EXPECT_EQ(pwl::worst_entry(v).norm, 3.0);
    EXPECT_EQ(pwl::worst_entry(v).index, 1);
    EXPECT_EQ(pwl::worst_entry(Eigen::VectorXd()).index, -1);
    // A NaN is reported as the worst entry even though every comparison with it is false.
    v[3] = std::nan("");
    EXPECT_TRUE(std::isnan(pwl::worst_entry(v).norm));
    EXPECT_EQ(pwl::worst_entry(v).index, 3);

    SpMat M(3, 3);
    M.insert(0, 0) = 1.0;
    M.insert(2, 1) = 1.0;
    M.insert(0, 2) = 1.0;
    EXPECT_EQ(pwl::first_empty_row(M), -1);  // not compressed: no verdict
    M.makeCompressed();
    // Row 1 has no stored entry in any column, so it is the first empty row.
    EXPECT_EQ(pwl::first_empty_row(M), 1);
    M.coeffRef(1, 2) = 0.0;  // an explicit zero is an entry
    M.makeCompressed();
    EXPECT_EQ(pwl::first_empty_row(M), -1);
}

TEST(Diagnostics, ExplainSingularMatrix) {
    {
        // Static system of an RL circuit: the inductor current has neither row nor column.
        Circuit c;
        c.node("in");
        c.vsource(0, -1, 1.0, "V1");
        c.inductor(0, -1, 1e-3, "L1");
        c.resistor(0, -1, 1.0);
        SpMat A;
        Eigen::VectorXd b;
        // dt = 0 builds the static system, where the inductor companion stamps nothing, so unknown
        // 2 (L1's current) has an empty row and column; it is reported with the no-equation text.
        pwl::assemble_step_system(c.g, c.p, c.mask(), 0.0, A, b);
        A.makeCompressed();
        const auto e = pwl::explain_singular_matrix(c.g, c.p, A, nullptr);
        EXPECT_EQ(e.index, 2);
        EXPECT_EQ(e.text, fill(kNoEquation, {"current through inductor L1"}));
    }
    {
        // A node reached only through a capacitor has an empty DC column.
        Circuit c;
        c.node("in");
        c.node("mid");
        c.vsource(0, -1, 1.0);
        c.capacitor(0, 1, 1e-6);
        SpMat A;
        Eigen::VectorXd b;
        // At DC the capacitor stamps nothing, leaving column 1 (node mid) empty.
        pwl::assemble_dc_mna(c.g, c.p, c.mask(), A, b, 0.0, 0.0, 1.0);
        A.makeCompressed();
        const auto e = pwl::explain_singular_matrix(c.g, c.p, A, nullptr);
        EXPECT_EQ(e.index, 1);
        EXPECT_EQ(e.text, fill(kNothingConnects, {"node mid"}));
    }
    const Circuit c = label_circuit();
    {
        // Every column populated but row 4 empty.
        SpMat M(7, 7);
        // Column 4's only entry is placed in row 0, so every column has an entry but row 4 has
        // none. Row 4 is the unnamed source's current, reported with the no-equation text.
        for (int j = 0; j < 7; ++j) M.insert(j == 4 ? 0 : j, j) = 1.0;
        M.makeCompressed();
        const auto e = pwl::explain_singular_matrix(c.g, c.p, M, nullptr);
        EXPECT_EQ(e.index, 4);
        EXPECT_EQ(e.text, fill(kNoEquation, {"current through source branch #4"}));
    }
    {
        SpMat I(7, 7);
        I.setIdentity();
        I.makeCompressed();
        // The identity has no empty row or column, so only the solver's failed column can yield a
        // verdict. Column 1 gives the elimination text for node #1; a column of -1, or no solver
        // at all, gives index -1 and empty text.
        FailedColumnSolver failed(1), fine(-1);
        const auto e = pwl::explain_singular_matrix(c.g, c.p, I, &failed);
        EXPECT_EQ(e.index, 1);
        EXPECT_EQ(e.text,
                  " — elimination collapsed at node #1: the pivot there fell to ~0, so that unknown is (nearly) "
                  "unconstrained — typically an isolated node behind an open switch or a very large series "
                  "resistance");
        const auto none = pwl::explain_singular_matrix(c.g, c.p, I, &fine);
        EXPECT_EQ(none.index, -1);
        EXPECT_EQ(none.text, "");
        EXPECT_EQ(pwl::explain_singular_matrix(c.g, c.p, I, nullptr).index, -1);
    }
}

TEST(Diagnostics, ExplainSingularDc) {
    // no_refresh is an empty function, used to show how the verdict changes when no nonlinear
    // device is stamped.
    const auto refresh = pwl::make_combined_diode_mosfet_refresh();
    const pwl::NonlinearRefreshFn no_refresh;
    struct Expect {
        bool singular;
        std::int32_t index;
        std::string text;
    };
    // Every check runs at time 0.0 with the all-off default mask.
    auto check = [&](const Circuit& c, const pwl::NonlinearRefreshFn& r, const Expect& want) {
        const pwl::DcSingularity d = pwl::explain_singular_dc(c.g, c.p, c.mask(), r, 0.0);
        EXPECT_EQ(d.singular, want.singular);
        EXPECT_EQ(d.index, want.index);
        EXPECT_EQ(d.text, want.text);
    };
    {
        SCOPED_TRACE("floating resistor pair");
        Circuit c;
        c.node("src");
        c.vsource(0, -1, 1.0);
        c.resistor(0, -1, 1.0);
        c.node("a");
        c.node("b");
        // Nodes a (1) and b (2) are tied only to each other. The verdict is reported at node 1,
        // and both names are listed for the two-node subnet.
        c.resistor(2, 1, 1.0);
        check(c, refresh, {true, 1, isolated_text("node 'a'", 2, "node 'a', node 'b'")});
    }
    {
        SCOPED_TRACE("capacitor-only node");
        Circuit c;
        c.node("in");
        c.node("c");
        c.vsource(0, -1, 1.0);
        c.capacitor(0, 1, 1e-6);
        check(c, refresh, {true, 1, fill(kNothingConnects, {"node c"})});
    }
    {
        SCOPED_TRACE("gate-only node");
        Circuit c;
        c.node("d");
        c.node("g");
        c.resistor(0, -1, 1.0);
        // Node g touches only the MOSFET's gate terminal, and it is expected as an isolated
        // one-node subnet rather than an empty column.
        c.mosfet_l1(0, -1, 1, {1e-3, 2.0, 0.0, 10.0});
        check(c, refresh, {true, 1, isolated_text("node 'g'", 1, "node 'g'")});
    }
    {
        SCOPED_TRACE("resistor pair on a capacitor");
        Circuit c;
        c.node("x");
        c.node("y");
        c.resistor(0, 1, 1.0);
        c.capacitor(1, -1, 1e-6);
        // x and y reach ground only through the capacitor. The verdict is placed at index 0, the
        // subnet's first node.
        check(c, refresh, {true, 0, no_dc_path_text("node 'x'", 2)});
    }
    {
        SCOPED_TRACE("node reached only through a diode");
        Circuit c;
        c.node("in");
        c.node("k");
        c.vsource(0, -1, 1.0);
        c.shockley(0, 1, {1e-14, 1.0, 0.02585, 1e-12, 1e6, 0.0});
        c.shockley(1, -1, {1e-14, 1.0, 0.02585, 1e-12, 1e6, 0.0});
        // With the refresh the diodes stamp conductances and node k is not singular; without it,
        // k's column is empty.
        check(c, refresh, {false, -1, ""});
        check(c, no_refresh, {true, 1, fill(kNothingConnects, {"node k"})});
    }
    {
        SCOPED_TRACE("node behind switches that conduct nothing in the mask");
        // 1 A into x, whose only path to ground is a switch, or a PWL diode, with the given off conductance.
        struct Case {
            const char* what;
            bool diode;
            double g_off;
            std::uint64_t bits;
            bool singular;
        };
        // bits turns switch 0 on. Only an off ideal switch with g_off = 0 leaves x without a path:
        // a nonzero g_off supplies one, and an off PWL diode is not flagged because it may turn
        // on.
        const Case cases[] = {
            {"ideal switch off", false, 0.0, 0, true},
            {"ideal switch on", false, 0.0, 1, false},
            {"leaky switch off", false, 1e-9, 0, false},
            {"ideal diode off: the operating point may still turn it on", true, 0.0, 0, false},
        };
        for (const Case& cs : cases) {
            SCOPED_TRACE(cs.what);
            Circuit c;
            c.node("a");
            c.vsource(0, -1, 1.0);
            c.resistor(0, -1, 1.0);
            c.node("x");
            c.isource(1, -1, 1.0);
            if (cs.diode) c.pwl_diode(1, -1, 1e3, cs.g_off);
            else c.sw(1, -1, 1e3, cs.g_off);
            const pwl::DcSingularity d = pwl::explain_singular_dc(c.g, c.p, c.mask(cs.bits), no_refresh, 0.0);
            EXPECT_EQ(d.singular, cs.singular);
            EXPECT_EQ(d.index, cs.singular ? 1 : -1);
            // rfind(prefix, 0) == 0 tests that the text starts with the prefix; whatever follows
            // is not pinned here.
            if (cs.singular)
                EXPECT_EQ(d.text.rfind(" — node 'x' is in a 1-node subnet with no DC path to ground in this mask: the "
                                       "switches that would connect it are off with g_off = 0",
                                       0),
                          0u)
                    << d.text;
        }
    }
    {
        SCOPED_TRACE("healthy circuit");
        Circuit c;
        c.node("in");
        c.node("out");
        c.vsource(0, -1, 1.0);
        c.resistor(0, 1, 1.0);
        c.inductor(1, -1, 1e-3);
        c.capacitor(1, -1, 1e-6);
        // The inductor and capacitor make this circuit dynamic, yet both verdicts must be
        // non-singular, with or without the refresh.
        check(c, refresh, {false, -1, ""});
        check(c, no_refresh, {false, -1, ""});
    }
}
