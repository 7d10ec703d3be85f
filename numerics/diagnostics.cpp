/*
 * Builds the text that explains failed or doubtful MNA solves: labels for unknowns and equations,
 * the worst entry of a vector, and the reason a matrix or DC system is singular. Unknowns are
 * indexed as node voltages, then source currents, then inductor currents, and describe_mna_unknown
 * resolves an index into that layout for every label function here. explain_singular_matrix checks
 * structure first (empty column, then empty row) and consults the solver's failed pivot only
 * after. explain_singular_dc probes in order: grounding topology, the assembled pattern with
 * nonlinear stamps added, DC-path subnets, then switches this mask holds fully off. Explanations
 * begin with " — " so callers append them to their own heading.
 */
#include "numerics/diagnostics.hpp"

#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "circuit/pool.hpp"
#include "circuit/preflight.hpp"
#include "numerics/sparse.hpp"
#include "numerics/stamps.hpp"

namespace pwl {

using topology::Graph;

namespace {

// In Eigen's default column-major compressed storage a column is empty when its start offset
// equals the next column's; an uncompressed matrix is not inspected and gives -1.
std::int32_t first_empty_column(const Eigen::SparseMatrix<double>& M) {
    if (!M.isCompressed()) return -1;
    const auto* outer = M.outerIndexPtr();
    for (Eigen::Index j = 0; j < M.cols(); ++j)
        if (outer[j + 1] == outer[j]) return static_cast<std::int32_t>(j);
    return -1;
}

// The same text serves an empty row and an empty column.
std::string missing_text(const Graph& graph, const DevicePool& pool, std::int32_t j) {
    // Category 0 is a node voltage; every other category, out-of-range rows included, gets the
    // text about a device that owns an unknown but stamped nothing.
    const MnaUnknownInfo d = describe_mna_unknown(graph, pool, j);
    if (d.category == 0)
        return fmt::format(
            " — nothing connects {}: its column in the MNA matrix is empty, i.e. no device ties it to the rest of "
            "the circuit (a node reachable only through a capacitor has no DC path; add a bleeder/parallel "
            "resistance or tie it to ground)",
            d.label);
    return fmt::format(
        " — {} has no equation in this system: the device owns an MNA unknown but contributed no stamps. This is "
        "expected when a static system is built with dt = 0 (inductor companions need dt > 0) or when a saturable "
        "inductor reaches the DC assembly, which has no DC stamp for it — build with dt > 0, or seed from a "
        "transient instead of a DC operating point",
        d.label);
}

}  // namespace

// The first NaN ends the scan at once; otherwise the largest magnitude wins and a tie keeps the
// earlier index, so {1, -3, 3} gives norm 3 at index 1. An empty vector returns the default
// WorstEntry.
WorstEntry worst_entry(const Eigen::VectorXd& v) {
    WorstEntry w;
    for (Eigen::Index i = 0; i < v.size(); ++i) {
        const double a = std::abs(v[i]);
        if (std::isnan(a)) return {a, static_cast<std::int32_t>(i)};
        if (w.index < 0 || a > w.norm) {
            w.norm = a;
            w.index = static_cast<std::int32_t>(i);
        }
    }
    return w;
}

// Marks every row index that appears among the stored entries, so a stored explicit zero still
// counts as present; an uncompressed matrix gives -1.
std::int32_t first_empty_row(const Eigen::SparseMatrix<double>& M) {
    if (!M.isCompressed()) return -1;
    std::vector<char> marked(static_cast<std::size_t>(M.rows()), 0);
    const auto* inner = M.innerIndexPtr();
    const auto nnz = M.outerIndexPtr()[M.cols()];
    for (Eigen::Index p = 0; p < nnz; ++p) marked[static_cast<std::size_t>(inner[p])] = 1;
    for (std::size_t i = 0; i < marked.size(); ++i)
        if (!marked[i]) return static_cast<std::int32_t>(i);
    return -1;
}

MnaUnknownInfo describe_mna_unknown(const Graph& graph, const DevicePool& pool, std::int32_t index) {
    const auto N = static_cast<std::int64_t>(graph.num_nodes());
    const auto S = static_cast<std::int64_t>(pool.num_sources);
    const auto I = static_cast<std::int64_t>(pool.num_inductors);
    const std::int64_t i = index;
    if (i < 0 || i >= N + S + I) return {3, -1, fmt::format("MNA row {} (out of range)", index)};
    if (i < N) {
        const std::string& name = graph.nodes[static_cast<std::size_t>(i)].name;
        return {0, index, name.empty() ? fmt::format("node #{}", index) : fmt::format("node {}", name)};
    }
    const bool is_source = i < N + S;
    // Linear search over branches; a negative ordinal means the branch is not of the kind sought,
    // and the match is the branch whose ordinal lands on this index.
    for (const auto& br : graph.branches) {
        std::int32_t ord = is_source ? pool.source_ordinal(br.id) : pool.inductor_ordinal(br.id);
        if (ord < 0) continue;
        const std::int64_t var = is_source ? N + ord : N + S + ord;
        if (var != i) continue;
        const char* word = is_source ? "source" : "inductor";
        const std::string& name = graph.branch_names[static_cast<std::size_t>(br.id)];
        return {is_source ? 1 : 2, br.id,
                name.empty() ? fmt::format("current through {} branch #{}", word, br.id)
                             : fmt::format("current through {} {}", word, name)};
    }
    // In range but claimed by no branch.
    return {3, -1, fmt::format("MNA row {} (unattributed branch current)", index)};
}

std::string mna_unknown_label(const Graph& graph, const DevicePool& pool, std::int32_t index) {
    return describe_mna_unknown(graph, pool, index).label;
}

// Short symbolic names: V(name) or V(n3) for nodes, Is(...) for source currents, I(...) for
// inductor currents, x[i] for anything unresolved.
std::string state_var_name(const Graph& graph, const DevicePool& pool, std::int32_t index) {
    const MnaUnknownInfo d = describe_mna_unknown(graph, pool, index);
    if (d.category == 0) {
        const std::string& name = graph.nodes[static_cast<std::size_t>(d.id)].name;
        return name.empty() ? fmt::format("V(n{})", d.id) : fmt::format("V({})", name);
    }
    if (d.category == 1 || d.category == 2) {
        const std::string& name = graph.branch_names[static_cast<std::size_t>(d.id)];
        const std::string label = name.empty() ? fmt::format("b{}", d.id) : name;
        return fmt::format(d.category == 1 ? "Is({})" : "I({})", label);
    }
    return fmt::format("x[{}]", index);
}

// Falls back to the bare id when the id is out of range, the names vector is shorter than the
// branch list, or the name is empty.
std::string branch_label(const Graph& graph, std::int32_t branch_id) {
    if (branch_id >= 0 && static_cast<std::size_t>(branch_id) < graph.num_branches() &&
        static_cast<std::size_t>(branch_id) < graph.branch_names.size()) {
        const std::string& name = graph.branch_names[static_cast<std::size_t>(branch_id)];
        if (!name.empty()) return fmt::format("{} (branch #{})", name, branch_id);
    }
    return fmt::format("branch #{}", branch_id);
}

// A node's row is its current balance, a branch-current row is that branch's own equation;
// unresolved rows keep the plain label.
std::string equation_label(const Graph& graph, const DevicePool& pool, std::int32_t row) {
    MnaUnknownInfo d = describe_mna_unknown(graph, pool, row);
    switch (d.category) {
        case 0: return fmt::format("the KCL balance at {}", d.label);
        case 1:
        case 2: return fmt::format("the branch equation of {}", d.label);
        default: return std::move(d.label);
    }
}

namespace {

// The nodes of a subnet with no connection to ground, named (the first few), with the names that mean ground: a
// circuit whose reference is spelled otherwise ("ground", "GND0") floats as a whole.
std::string isolated_subnet_text(const Graph& graph, const std::vector<std::int32_t>& group) {
    // Lists at most six nodes; a 9-node group names six, then "and 3 more".
    constexpr std::size_t kNamed = 6;
    std::string names;
    for (std::size_t k = 0; k < group.size() && k < kNamed; ++k)
        names += (k ? ", " : "") + node_label(graph, group[k]);
    if (group.size() > kNamed) names += fmt::format(" and {} more", group.size() - kNamed);
    return fmt::format(" — {} is in a {}-node subnet with no connection to ground through any device ({}), so its "
                       "voltage is undefined rather than merely hard to compute. Ground is the node named 0, gnd or "
                       "GND. A conductance floor would invent a reference and report a confident answer; run the "
                       "topology preflight (b.run_preflight() in Python; no run calls it for you) to insert an "
                       "explicit 1 GΩ tie, or add one yourself",
                       node_label(graph, group.front()), group.size(), names);
}

}  // namespace

SingularExplanation explain_singular_matrix(const Graph& graph, const DevicePool& pool,
                                            const Eigen::SparseMatrix<double>& M,
                                            const sparse::DirectSolverT<double>* solver) {
    // Structural emptiness is reported before anything from the solver: an unknown no stamp
    // touches, or an equation with no terms, is a definite cause.
    if (const std::int32_t j = first_empty_column(M); j != -1) return {j, missing_text(graph, pool, j)};
    if (const std::int32_t i = first_empty_row(M); i != -1) return {i, missing_text(graph, pool, i)};
    if (solver) {
        // -1 means the factorization reported no failed pivot.
        const std::int32_t c = solver->failed_column();
        // A subnet with no connection to ground collapses somewhere inside it: name the subnet, not the pivot.
        if (c != -1) {
            // When a pivot failed and the graph has any ungrounded subnet, the first such subnet
            // is named in place of the pivot column.
            const auto isolated = topology::find_isolated_subnets(graph);
            if (!isolated.empty() && !isolated.front().empty())
                return {isolated.front().front(), isolated_subnet_text(graph, isolated.front())};
        }
        if (c != -1)
            return {c, fmt::format(" — elimination collapsed at {}: the pivot there fell to ~0, so that unknown is "
                                   "(nearly) unconstrained — typically an isolated node behind an open switch or a "
                                   "very large series resistance",
                                   mna_unknown_label(graph, pool, c))};
    }
    // Nothing identifiable: empty text and index -1.
    return {-1, ""};
}

DcSingularity explain_singular_dc(const Graph& graph, const DevicePool& pool, const topology::SwitchStateMask& mask,
                                  const NonlinearRefreshFn& refresh, double t_eval) {
    // Topology alone settles an ungrounded subnet, so it is checked before any assembly.
    const auto isolated = topology::find_isolated_subnets(graph);
    if (!isolated.empty() && !isolated.front().empty()) {
        const auto& g = isolated.front();
        const std::int32_t a = g.front();
        return {true, a,
                isolated_subnet_text(graph, g)};
    }

    SpMat A;
    Eigen::VectorXd b;
    // The linear stamps for this mask; nonlinear contributions are added below.
    assemble_dc_mna(graph, pool, mask, A, b, t_eval, 0.0, 1.0);
    A.makeCompressed();
    // The nonlinear Jacobian at x = 0 is added so an unknown stamped only by a nonlinear device is
    // not mistaken for empty; a refresh that stamps nothing leaves A as assembled.
    if (refresh) {
        const auto n = static_cast<Eigen::Index>(pool.state_size(graph));
        const Eigen::VectorXd x = Eigen::VectorXd::Zero(n);
        SpMat J(n, n);
        Eigen::VectorXd F = Eigen::VectorXd::Zero(n);
        refresh(x, J, F, graph, pool);
        if (J.nonZeros() > 0) {
            J.makeCompressed();
            SpMat sum = A + J;
            A = std::move(sum);
            A.makeCompressed();
        }
    }

    // The column is checked before the row, matching explain_singular_matrix's order.
    std::int32_t j = first_empty_column(A);
    if (j == -1) j = first_empty_row(A);
    if (j != -1) return {true, j, explain_singular_matrix(graph, pool, A, nullptr).text};

    // Subnets whose only links are open at DC; nonlinear branches count as links only when a
    // refresh is given.
    const auto no_dc = find_no_dc_path_subnets_nl(graph, static_cast<bool>(refresh), pool);
    if (!no_dc.empty() && !no_dc.front().empty()) {
        const auto& g = no_dc.front();
        const std::int32_t a = g.front();
        return {true, a,
                fmt::format(" — {} is in a {}-node subnet with no DC path to ground: it is connected only through "
                            "devices that are open at DC (capacitors, ideal current sources), so the DC system is "
                            "rank-deficient there. Its columns are all populated by the subnet's own devices, so no "
                            "emptiness probe can see this, and a conductance floor would silently supply the missing "
                            "rank. Run the topology preflight (b.run_preflight() in Python; no run calls it for "
                            "you) or add a bleeder resistance to ground",
                            node_label(graph, a), g.size())};
    }

    // The census above counts every switch as conducting, which holds while its conductance in the mask is not zero.
    // A switch that this mask holds off with g_off 0 conducts nothing, and a node reached only through it has no
    // reference either. (Diodes keep their count: the operating point may still turn them on.)
    std::vector<char> open(graph.num_branches(), 0);
    bool any_open = false;
    // switch_index advances for every Switch branch, diodes included, so it tracks the mask bit;
    // only plain switches within the mask's width can be marked open.
    std::uint64_t switch_index = 0;
    for (const topology::Branch& br : graph.branches) {
        if (br.kind != topology::BranchKind::Switch) continue;
        const std::uint64_t bit = switch_index++;
        if (bit >= mask.size() || pool.kind_of(br.id) != StoredKind::Switch) continue;
        const SwitchParams& p = pool.switch_params(br.id);
        // A switch conducts whenever its conductance for this state is nonzero, so one off with
        // g_off = 1e-9 still counts as a path.
        if ((mask.get(bit) ? p.g_on : p.g_off) != 0.0) continue;
        open[static_cast<std::size_t>(br.id)] = 1;
        any_open = true;
    }
    // Without a fully open switch the census above already covered this mask.
    if (!any_open) return {false, -1, ""};
    // Open switches never conduct, nonlinear branches only with a refresh, and every other branch
    // as conducts_at_dc says.
    const auto behind = topology::find_subnets_without_ground(graph, [&](const topology::Branch& b) {
        if (open[static_cast<std::size_t>(b.id)]) return false;
        if (b.kind == topology::BranchKind::Nonlinear) return static_cast<bool>(refresh);
        return pool.conducts_at_dc(b);
    });
    if (!behind.empty() && !behind.front().empty()) {
        const auto& g = behind.front();
        const std::int32_t a = g.front();
        return {true, a,
                fmt::format(" — {} is in a {}-node subnet with no DC path to ground in this mask: the switches that "
                            "would connect it are off with g_off = 0, so they conduct nothing, and a conductance "
                            "floor would invent its reference. Give those switches an off conductance (g_off > 0), "
                            "or add a bleeder resistance to ground",
                            node_label(graph, a), g.size())};
    }
    // None of the probes found a structural cause.
    return {false, -1, ""};
}

}  // namespace pwl
