// State equations of one switch mask: states chosen over a capacitor forest and the inductor currents, the
// remaining MNA unknowns eliminated through one sparse LU of the algebraic block.
#include "numerics/state_space.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <deque>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Dense>
#include <Eigen/SVD>
#include <Eigen/Sparse>
#include <Eigen/SparseLU>
#include <fmt/format.h>

#include "circuit/pool.hpp"
#include "numerics/cache.hpp"
#include "numerics/diagnostics.hpp"
#include "numerics/sparse.hpp"
#include "numerics/stamps.hpp"
#include "numerics/union_find.hpp"

namespace pwl {

using topology::Branch;
using topology::BranchKind;
using topology::Graph;
using topology::SwitchStateMask;

namespace {

constexpr const char* kWhere = "compute_lti_state_space";

struct CapEntry {
    std::int32_t node_a = -1, node_b = -1;
    double C = 0.0;
    std::int32_t child = -1, parent = -1;  // slots, set by the forest search
    std::int32_t branch = -1;
};

struct IndEntry {
    std::int32_t state_index = -1;
    double L = 0.0;
    std::int32_t node_a = -1, node_b = -1;
    std::int32_t branch = -1;
};

// What the linear state equations would make of a device that only the Newton refresh models; nullptr for kinds
// they represent (or that the split stamps exactly).
const char* unrepresentable_device(StoredKind kind) noexcept {
    switch (kind) {
        case StoredKind::SaturableInductor: return "saturable inductor";
        case StoredKind::NonlinearCapacitor: return "nonlinear capacitor";
        case StoredKind::PmsmMna: return "machine winding";
        case StoredKind::MosfetLevel1: return "level-1 MOSFET";
        case StoredKind::IgbtLevel1: return "level-1 IGBT";
        case StoredKind::NonlinearDiode: return "smooth diode";
        case StoredKind::ShockleyDiode: return "Shockley diode";
        case StoredKind::LauritzenDiode: return "charge-storing (Lauritzen) diode";
        default: return nullptr;
    }
}

[[noreturn]] void refuse_device(const Graph& graph, const Branch& br, const char* what) {
    throw std::runtime_error(fmt::format(
        "{}: {} is a {}, which the linear state equations cannot represent: only linear capacitors and inductors "
        "are dynamic here, so the device would silently be treated as an open circuit and the extracted dynamics "
        "would be wrong. Use the fixed-step run (run_transient), which solves it by Newton iteration.",
        kWhere, branch_label(graph, br.id), what));
}

std::int32_t slot_of(std::int32_t node, std::int32_t n) { return node < 0 ? n : node; }

// A group of nodes that reaches the rest of the circuit only through inductors (a floating star point, two
// inductors in series, a rectifier bridge and its DC link without a path to ground): its KCL rows sum to the
// currents of the inductors at its boundary alone, so its voltage has no algebraic equation and the block is
// singular (or, with rounding, nearly so, and its voltage is noise). The currents are tied instead: their signed
// sum is fixed, so its derivative, the signed sum of the inductors' voltages over L, vanishes. That equation
// holds the group's voltage and replaces one of the group's KCL rows (the others and the fixed sum imply it).
// Groups are formed over every branch but inductors, current sources (which fix no voltage) and switches that
// conduct nothing in this mask; an ideal transformer's primary pair joins its secondary.
struct CutSetRow {
    std::int32_t row = -1;  // the node whose KCL row is replaced
    std::vector<std::pair<std::int32_t, double>> terms;  // (state index of an inductor, its weight σ/L)
    InductorTie tie;
};

std::vector<CutSetRow> inductor_cut_sets(const Graph& graph, const DevicePool& pool, const SwitchStateMask& mask,
                                         std::int32_t n, const SpMat& G, const Eigen::VectorXd& b,
                                         const std::vector<IndEntry>& inds, std::int32_t n_c,
                                         const std::vector<std::int32_t>& pos_a) {
    const auto slots = static_cast<std::size_t>(n) + 1;
    UnionFind uf(slots);
    auto join = [&](std::int32_t a, std::int32_t b) {
        const std::int32_t ra = uf.find(slot_of(a, n)), rb = uf.find(slot_of(b, n));
        if (ra != rb) uf.link(ra, rb);
    };
    std::uint64_t switch_index = 0;
    for (const Branch& br : graph.branches) {
        const StoredKind kind = pool.kind_of(br.id);
        if (br.kind == BranchKind::Switch) {
            const bool on = mask.get(switch_index++);
            const double g = kind == StoredKind::Diode ? (on ? pool.diode_params(br.id).g_on
                                                              : pool.diode_params(br.id).g_off)
                                                       : (on ? pool.switch_params(br.id).g_on
                                                             : pool.switch_params(br.id).g_off);
            if (g == 0.0) continue;
        }
        if (kind == StoredKind::Inductor || kind == StoredKind::CurrentSource) continue;
        join(br.node_a, br.node_b);
        if (kind == StoredKind::IdealTransformer) {
            const auto [p, q] = pool.ideal_transformer_primary_nodes(br.id);
            join(p, br.node_a);
            join(q, br.node_a);
        }
    }
    const std::int32_t ground = uf.find(n);
    const auto num_nodes = static_cast<std::int32_t>(std::min<std::size_t>(graph.nodes.size(), slots - 1));
    // σ of each inductor at each group: its KCL entries summed over the group's rows (the rows of the capacitor
    // forest's roots sum their trees, so the algebraic node rows of a group add up to its whole KCL).
    std::vector<CutSetRow> out;
    std::vector<std::int32_t> group_of(slots, -1);
    std::vector<std::vector<std::int32_t>> members(slots);
    for (std::int32_t k = 0; k < num_nodes; ++k) {
        const std::int32_t r = uf.find(k);
        if (r != ground) members[static_cast<std::size_t>(r)].push_back(k);
        if (r == ground || pos_a[static_cast<std::size_t>(k)] < 0) continue;
        auto& g = group_of[static_cast<std::size_t>(r)];
        if (g < 0) {
            g = static_cast<std::int32_t>(out.size());
            out.push_back({k, {}, {}});
        }
        // The replaced row is the node most strongly held to the group. The dropped KCL leaves that node's voltage
        // to its neighbours' rows, through its own conductances: at a node held only by off conductances (an idle
        // bridge phase) its voltage would come back as the small difference of the other currents over g_off,
        // amplifying their rounding by 1/g_off.
        CutSetRow& c = out[static_cast<std::size_t>(g)];
        if (std::abs(G.coeff(k, k)) > std::abs(G.coeff(c.row, c.row))) c.row = k;
        // The group's KCL: Σ σ_l·I_l + Σ b = 0 (the other terms cancel).
        out[static_cast<std::size_t>(g)].tie.sum -= b[k];
    }
    for (std::size_t l = 0; l < inds.size(); ++l) {
        std::vector<double> sigma(out.size(), 0.0);
        for (SpMat::InnerIterator it(G, inds[l].state_index); it; ++it) {
            const auto row = static_cast<std::int32_t>(it.row());
            if (row >= num_nodes || pos_a[static_cast<std::size_t>(row)] < 0) continue;
            const std::int32_t g = group_of[static_cast<std::size_t>(uf.find(row))];
            if (g >= 0) sigma[static_cast<std::size_t>(g)] += it.value();
        }
        const std::int32_t k = n_c + static_cast<std::int32_t>(l);
        for (std::size_t g = 0; g < out.size(); ++g) {
            if (sigma[g] == 0.0) continue;
            out[g].terms.emplace_back(k, sigma[g] / inds[l].L);
            out[g].tie.states.push_back(k);
            out[g].tie.sign.push_back(sigma[g]);
            out[g].tie.direction.push_back(sigma[g] / inds[l].L);
        }
    }
    out.erase(std::remove_if(out.begin(), out.end(), [](const CutSetRow& c) { return c.terms.empty(); }),
              out.end());
    for (CutSetRow& c : out) c.tie.nodes = members[static_cast<std::size_t>(uf.find(c.row))];
    // Scaled so the group's voltage enters with a unit coefficient, like a conductance row of order one.
    for (CutSetRow& c : out) {
        double sum = 0.0;
        for (const auto& [k, w] : c.terms) sum += std::abs(w);
        for (auto& [k, w] : c.terms) w /= sum;
    }
    return out;
}

// Column k of T: k and every forest descendant of k. Returns false when T is the identity (every tree edge
// hangs from ground).
bool build_node_transform(const std::vector<CapEntry>& caps, const std::vector<std::int32_t>& discovery,
                          std::int32_t n, Eigen::SparseMatrix<double>& T) {
    std::vector<std::vector<std::int32_t>> cols(static_cast<std::size_t>(n));
    for (std::int32_t k = 0; k < n; ++k) cols[static_cast<std::size_t>(k)].push_back(k);
    bool identity = true;
    // Children are discovered after their parents, so walking backwards completes each subtree first.
    for (auto it = discovery.rbegin(); it != discovery.rend(); ++it) {
        const CapEntry& c = caps[static_cast<std::size_t>(*it)];
        if (c.parent == n) continue;
        identity = false;
        auto& dst = cols[static_cast<std::size_t>(c.parent)];
        const auto& src = cols[static_cast<std::size_t>(c.child)];
        dst.insert(dst.end(), src.begin(), src.end());
    }
    if (identity) return false;
    std::vector<Eigen::Triplet<double>> trips;
    for (std::int32_t k = 0; k < n; ++k)
        for (const std::int32_t r : cols[static_cast<std::size_t>(k)]) trips.emplace_back(r, k, 1.0);
    T.resize(n, n);
    T.setFromTriplets(trips.begin(), trips.end());
    T.makeCompressed();
    return true;
}

// The algebraic block is taken as singular to working precision when ‖ |G⁻¹|·|G| ‖∞, with its columns scaled to a
// largest entry of one (the row scaling does not matter), exceeds 1/(8 eps) of the precision it was factorised in.
// A block that is singular in exact arithmetic is stored within a few rounding errors of a singular one entry by
// entry, and then this number is at least about 1/(their count · eps) whatever the digits of its ratios; its LU
// meets an exact zero pivot only by luck.
template <class Real>
constexpr double kSingularCondition = 0.125 / static_cast<double>(std::numeric_limits<Real>::epsilon());

// The double solve is kept wherever it is not singular to working precision, so those modes stay as they were;
// beyond, the block is summed from its stamps and solved again in long double (a 64-bit mantissa on x86). A node
// held only by off conductances beside a milliohm (a bridge leg in its dead time) is regular, but in double its
// diagonal keeps only a few digits of the off conductances, if any.
constexpr double kExtendedCondition = kSingularCondition<double>;

// The componentwise condition above, from the computed inverse H; infinity when anything is not finite.
template <class Real>
double componentwise_condition(const Eigen::SparseMatrix<Real>& G,
                               const Eigen::Matrix<Real, Eigen::Dynamic, Eigen::Dynamic>& H) {
    using Vec = Eigen::Matrix<Real, Eigen::Dynamic, 1>;
    const Eigen::Index m = G.rows();
    Vec colmax = Vec::Zero(m), w = Vec::Zero(m);
    for (Eigen::Index j = 0; j < G.outerSize(); ++j)
        for (typename Eigen::SparseMatrix<Real>::InnerIterator it(G, j); it; ++it)
            colmax[j] = std::max<Real>(colmax[j], std::abs(it.value()));
    if (!(colmax.minCoeff() > Real(0))) return std::numeric_limits<double>::infinity();  // a column of zeros
    for (Eigen::Index j = 0; j < G.outerSize(); ++j)
        for (typename Eigen::SparseMatrix<Real>::InnerIterator it(G, j); it; ++it)
            w[it.row()] += std::abs(it.value()) / colmax[j];
    // With D = diag(1/colmax): ‖D⁻¹·|H|·|G|·D‖∞ = max_i colmax_i·(|H|·|G|·diag(D))_i.
    Vec hw = Vec::Zero(m);
    for (Eigen::Index j = 0; j < m; ++j) hw += H.col(j).cwiseAbs() * w[j];
    double cond = 0.0;
    for (Eigen::Index i = 0; i < m; ++i) {
        const auto v = static_cast<double>(colmax[i] * hw[i]);
        if (!std::isfinite(v)) return std::numeric_limits<double>::infinity();
        cond = std::max(cond, v);
    }
    return cond;
}

// Above this size the singular block is reported without its parts (their search is a dense SVD).
constexpr Eigen::Index kNamedBlockLimit = 1500;

std::string quoted_list(const std::vector<std::string>& names) {
    std::string out;
    const std::size_t shown = std::min<std::size_t>(names.size(), 8);
    for (std::size_t i = 0; i < shown; ++i) out += fmt::format("{}'{}'", i ? ", " : "", names[i]);
    if (names.size() > shown) out += fmt::format(" and {} more", names.size() - shown);
    return out;
}

// What the singular part of the algebraic block is made of: its near-null directions (from an SVD of the block
// with rows and columns scaled to unit largest entries) name the undetermined unknowns (node voltages, currents of
// sources and windings) and the dependent equations (node balances, source and winding constraints); the states
// that those equations tie to each other are capacitors whose voltage is fixed algebraically (a loop of
// capacitors with voltage sources or windings). `exact`: the block failed to factorise (else it was refused by its
// condition, and the remedies are given as possibilities). Empty above kNamedBlockLimit.
std::string describe_singular_block(const Graph& graph, const DevicePool& pool, const SpMat& G_aa, const SpMat& G_as,
                                    const std::vector<std::int32_t>& O, const std::vector<CapEntry>& caps,
                                    const std::vector<IndEntry>& inds, bool exact) {
    const Eigen::Index na = G_aa.rows(), ns = G_as.cols();
    if (na == 0 || na > kNamedBlockLimit) return "";
    Eigen::MatrixXd B = Eigen::MatrixXd(G_aa);
    Eigen::MatrixXd S = Eigen::MatrixXd(G_as);
    for (Eigen::Index i = 0; i < na; ++i) {
        const double m = std::max(B.row(i).cwiseAbs().maxCoeff(), ns ? S.row(i).cwiseAbs().maxCoeff() : 0.0);
        if (m > 0.0) {
            B.row(i) /= m;
            if (ns) S.row(i) /= m;
        }
    }
    for (Eigen::Index j = 0; j < na; ++j) {
        const double m = B.col(j).cwiseAbs().maxCoeff();
        if (m > 0.0) B.col(j) /= m;
    }
    for (Eigen::Index k = 0; k < ns; ++k) {
        const double m = S.col(k).cwiseAbs().maxCoeff();
        if (m > 0.0) S.col(k) /= m;
    }
    if (!B.allFinite() || !S.allFinite()) return "";
    const Eigen::BDCSVD<Eigen::MatrixXd> svd(B, Eigen::ComputeFullU | Eigen::ComputeFullV);
    const Eigen::VectorXd& sv = svd.singularValues();
    Eigen::Index first = na - 1;  // the near-null directions are the last ones
    while (first > 0 && sv[first - 1] <= 1e-12 * sv[0]) --first;

    const auto num_nodes = static_cast<std::int32_t>(graph.num_nodes());
    std::vector<char> node(graph.num_nodes(), 0), branch(graph.num_branches(), 0);
    std::vector<char> state(static_cast<std::size_t>(ns), 0);
    auto mark_unknown = [&](std::int32_t idx) {
        const MnaUnknownInfo d = describe_mna_unknown(graph, pool, idx);
        if (d.category == 0) node[static_cast<std::size_t>(d.id)] = 1;
        else if (d.category == 1) branch[static_cast<std::size_t>(d.id)] = 1;
    };
    auto mark_node = [&](std::int32_t k) {
        if (k >= 0 && k < num_nodes) node[static_cast<std::size_t>(k)] = 1;
    };
    for (Eigen::Index c = first; c < na; ++c) {
        const auto v = svd.matrixV().col(c), u = svd.matrixU().col(c);
        const double vmax = v.cwiseAbs().maxCoeff(), umax = u.cwiseAbs().maxCoeff();
        for (Eigen::Index k = 0; k < na; ++k) {
            if (std::abs(v[k]) >= 0.05 * vmax) mark_unknown(O[static_cast<std::size_t>(k)]);
            if (std::abs(u[k]) >= 0.05 * umax) mark_unknown(O[static_cast<std::size_t>(k)]);
        }
        if (ns == 0) continue;
        const Eigen::VectorXd tie = (u.transpose() * S).transpose().cwiseAbs();
        const double tmax = tie.maxCoeff();
        if (!(tmax > 1e-8)) continue;
        for (Eigen::Index k = 0; k < ns; ++k)
            if (tie[k] >= 0.05 * tmax) state[static_cast<std::size_t>(k)] = 1;
    }

    auto name_of = [&](std::int32_t id) {
        const std::string& nm = graph.branch_names[static_cast<std::size_t>(id)];
        return nm.empty() ? fmt::format("branch #{}", id) : nm;
    };
    std::vector<std::string> cap_names, ind_names, src_names, node_names;
    const auto n_c = static_cast<Eigen::Index>(caps.size());
    for (Eigen::Index k = 0; k < ns; ++k) {
        if (!state[static_cast<std::size_t>(k)]) continue;
        if (k < n_c) {
            const CapEntry& c = caps[static_cast<std::size_t>(k)];
            cap_names.push_back(name_of(c.branch));
            mark_node(c.node_a);
            mark_node(c.node_b);
        } else {
            const IndEntry& l = inds[static_cast<std::size_t>(k - n_c)];
            ind_names.push_back(name_of(l.branch));
            mark_node(l.node_a);
            mark_node(l.node_b);
        }
    }
    for (const Branch& br : graph.branches) {
        if (!branch[static_cast<std::size_t>(br.id)]) continue;
        src_names.push_back(name_of(br.id));
        mark_node(br.node_a);
        mark_node(br.node_b);
        if (pool.kind_of(br.id) == StoredKind::IdealTransformer) {
            const auto [p, q] = pool.ideal_transformer_primary_nodes(br.id);
            mark_node(p);
            mark_node(q);
        } else if (pool.kind_of(br.id) == StoredKind::VCVS) {
            const auto [p, q] = pool.vcvs_input_nodes(br.id);
            mark_node(p);
            mark_node(q);
        }
    }
    for (std::int32_t k = 0; k < num_nodes; ++k)
        if (node[static_cast<std::size_t>(k)]) {
            const std::string& nm = graph.nodes[static_cast<std::size_t>(k)].name;
            node_names.push_back(nm.empty() ? fmt::format("#{}", k) : nm);
        }

    std::string out = " —";
    const char* sep = " ";
    if (!node_names.empty()) {
        out += fmt::format("{}nodes {}", sep, quoted_list(node_names));
        sep = "; ";
    }
    if (!cap_names.empty()) {
        out += fmt::format("{}capacitors {}", sep, quoted_list(cap_names));
        sep = "; ";
    }
    if (!ind_names.empty()) {
        out += fmt::format("{}inductors {}", sep, quoted_list(ind_names));
        sep = "; ";
    }
    if (!src_names.empty()) out += fmt::format("{}sources and windings {}", sep, quoted_list(src_names));
    out += ".";
    if (!exact) {
        // Refused by its condition: the parts named may close a loop, or be a regular corner held by conductances
        // that differ by more than the solve resolves.
        if (!cap_names.empty())
            out += fmt::format(
                " If they close a loop of capacitors with voltage sources or transformer windings, which fixes their "
                "voltages algebraically, add the series resistance of capacitor '{}' (its ESR, e.g. 1 mΩ).",
                cap_names.front());
        else if (!ind_names.empty())
            out += fmt::format(
                " If the sources around inductor '{}' fix its current, add a resistance in parallel with it.",
                ind_names.front());
        out += " Otherwise the circuit is regular but its conductances span more decades than the solve resolves: "
               "raise the smallest off conductance (g_off) or the smallest resistance. The fixed-step run_transient "
               "takes the circuit as it is.";
    } else if (!cap_names.empty())
        out += fmt::format(
            " A loop of capacitors with voltage sources or transformer windings fixes their voltages algebraically "
            "(a capacitor straight across a source is the commonest case): add the series resistance of capacitor "
            "'{}' (its ESR, e.g. 1 mΩ), or use the fixed-step run_transient, which takes the loop as it is.",
            cap_names.front());
    else if (!ind_names.empty())
        out += fmt::format(
            " The current of inductor '{}' is fixed algebraically by the sources around it: add a resistance in "
            "parallel with it, or use the fixed-step run_transient.",
            ind_names.front());
    else
        out += " The voltage sources, controlled sources or windings named close a loop among themselves or leave "
               "a voltage or a current without an equation.";
    return out;
}

// `condition` > 0: the block factorises even with the widest mantissa and was refused by its condition, so it is
// singular to working precision, not necessarily in exact arithmetic; the message says which of the two it is.
[[noreturn]] void refuse_singular_block(const Graph& graph, const DevicePool& pool, const SpMat& G_aa,
                                        const SpMat& G_as, const std::vector<std::int32_t>& O,
                                        const std::vector<CapEntry>& caps, const std::vector<IndEntry>& inds,
                                        double condition = 0.0) {
    const bool exact = !(condition > 0.0);
    const std::string parts = describe_singular_block(graph, pool, G_aa, G_as, O, caps, inds, exact);
    if (exact)
        throw std::runtime_error(fmt::format(
            "{}: algebraic block G_aa is singular; circuit topology does not have a unique algebraic solution for "
            "this switch mask.{}",
            kWhere, parts));
    throw std::runtime_error(fmt::format(
        "{}: algebraic block G_aa is singular to working precision for this switch mask: it factorises, but its "
        "componentwise condition is {:.3g} with its stamps summed and solved in a {}-bit mantissa, beyond 1/(8 eps), "
        "so its solution would be rounding noise.{}",
        kWhere, condition, std::numeric_limits<long double>::digits, parts));
}

// The capacitors of the loop that `closing` (a capacitor outside the forest) closes, in loop order, for the
// refusal: the forest path between its two nodes. Parallel capacitors get the message's own remedy; a longer
// loop (Y-capacitors on both rails of a DC link) is not merged, it is broken by a series resistance.
std::string capacitor_loop_detail(const topology::Graph& graph, const std::vector<CapEntry>& caps,
                                  const CapEntry& closing, std::int32_t n, std::int32_t slots) {
    std::vector<std::int32_t> via(static_cast<std::size_t>(slots), -1);  // child slot -> its forest capacitor
    for (std::size_t i = 0; i < caps.size(); ++i)
        if (caps[i].child >= 0) via[static_cast<std::size_t>(caps[i].child)] = static_cast<std::int32_t>(i);
    const auto up = [&](std::int32_t x) { return caps[static_cast<std::size_t>(via[static_cast<std::size_t>(x)])].parent; };
    const std::int32_t sa = slot_of(closing.node_a, n), sb = slot_of(closing.node_b, n);
    std::vector<char> above_a(static_cast<std::size_t>(slots), 0);
    // Each climb takes at most one step per slot: the forest has no cycle.
    std::int32_t x = sa;
    for (std::int32_t k = 0; k <= slots; ++k) {
        above_a[static_cast<std::size_t>(x)] = 1;
        if (via[static_cast<std::size_t>(x)] < 0) break;
        x = up(x);
    }
    std::vector<std::int32_t> from_b, from_a;
    x = sb;
    for (std::int32_t k = 0; k <= slots && !above_a[static_cast<std::size_t>(x)] && via[static_cast<std::size_t>(x)] >= 0;
         ++k) {
        from_b.push_back(via[static_cast<std::size_t>(x)]);
        x = up(x);
    }
    if (!above_a[static_cast<std::size_t>(x)]) return {};
    const std::int32_t meet = x;
    x = sa;
    for (std::int32_t k = 0; k <= slots && x != meet && via[static_cast<std::size_t>(x)] >= 0; ++k) {
        from_a.push_back(via[static_cast<std::size_t>(x)]);
        x = up(x);
    }
    std::vector<std::int32_t> loop = from_a;
    loop.insert(loop.end(), from_b.rbegin(), from_b.rend());
    std::vector<std::string> names{graph.branch_names[static_cast<std::size_t>(closing.branch)]};
    for (const std::int32_t k : loop) names.push_back(graph.branch_names[static_cast<std::size_t>(caps[static_cast<std::size_t>(k)].branch)]);
    for (std::size_t k = 0; k < names.size(); ++k)
        if (names[k].empty()) names[k] = fmt::format("branch #{}", k == 0 ? closing.branch : caps[static_cast<std::size_t>(loop[k - 1])].branch);
    if (loop.empty()) return fmt::format(" The loop: capacitor {} alone, both its terminals on one node.", quoted_list(names));
    if (loop.size() == 1) return fmt::format(" The loop: capacitors {}.", quoted_list(names));
    return fmt::format(
        " The loop: capacitors {}, which do not all share both terminals: put a small resistance in series with one "
        "of them, or use the fixed-step run_transient.",
        quoted_list(names));
}

#if defined(__SIZEOF_FLOAT128__)
using Residual = __float128;  // the refinement's residuals, wider than the factorisation
#else
using Residual = long double;
#endif

// Tᵀ·G·T from the unsummed stamps `entries` (T: the node transform, or nullptr for the identity), each entry summed
// exactly and returned as hi + lo: hi rounded to long double, lo what that rounding left off. A dead-time node's
// diagonal, a kilosiemens plus a few picosiemens, keeps its picosiemens in lo.
void exact_transformed_sum(const std::vector<Eigen::Triplet<double>>& entries, const SpMat* T, std::int32_t n,
                           Eigen::SparseMatrix<long double>& hi, Eigen::SparseMatrix<long double>& lo) {
    using Real = long double;
    // Row k of T: k and its forest ancestors, the columns whose subtree holds k.
    std::vector<std::vector<std::int32_t>> rows(static_cast<std::size_t>(n));
    if (T) {
        for (Eigen::Index j = 0; j < T->outerSize(); ++j)
            for (SpMat::InnerIterator it(*T, j); it; ++it)
                rows[static_cast<std::size_t>(it.row())].push_back(static_cast<std::int32_t>(j));
    } else {
        for (std::int32_t k = 0; k < n; ++k) rows[static_cast<std::size_t>(k)].push_back(k);
    }
    hi.resize(n, n);
    lo.resize(n, n);
    // A deep forest (a long capacitor ladder) spreads each stamp over many entries: beyond a budget the product is
    // formed in long double alone, without the part it rounds off.
    std::size_t count = 0;
    for (const auto& t : entries)
        count += rows[static_cast<std::size_t>(t.row())].size() * rows[static_cast<std::size_t>(t.col())].size();
    if (T && count > std::max<std::size_t>(std::size_t{1} << 22, 16 * entries.size())) {
        std::vector<Eigen::Triplet<Real>> wide;
        wide.reserve(entries.size());
        for (const auto& t : entries) wide.emplace_back(t.row(), t.col(), static_cast<Real>(t.value()));
        Eigen::SparseMatrix<Real> G(n, n);
        G.setFromTriplets(wide.begin(), wide.end());
        const Eigen::SparseMatrix<Real> TL = T->cast<Real>();
        hi = Eigen::SparseMatrix<Real>(TL.transpose()) * G * TL;
        hi.prune([](Eigen::Index, Eigen::Index, Real v) { return v != Real(0); });
        hi.makeCompressed();
        lo.makeCompressed();
        return;
    }
    struct Entry {
        std::int32_t row, col;
        double value;
    };
    std::vector<Entry> spread;
    spread.reserve(count);
    for (const auto& t : entries)
        for (const std::int32_t i : rows[static_cast<std::size_t>(t.row())])
            for (const std::int32_t j : rows[static_cast<std::size_t>(t.col())]) spread.push_back({i, j, t.value()});
    std::sort(spread.begin(), spread.end(),
              [](const Entry& a, const Entry& b) { return a.col != b.col ? a.col < b.col : a.row < b.row; });
    std::vector<Eigen::Triplet<Real>> t_hi, t_lo;
    for (std::size_t k = 0; k < spread.size();) {
        Residual sum = 0;
        std::size_t m = k;
        for (; m < spread.size() && spread[m].row == spread[k].row && spread[m].col == spread[k].col; ++m)
            sum += static_cast<Residual>(spread[m].value);
        const auto h = static_cast<Real>(sum);
        const auto l = static_cast<Real>(sum - static_cast<Residual>(h));
        if (h != Real(0)) t_hi.emplace_back(spread[k].row, spread[k].col, h);
        if (l != Real(0)) t_lo.emplace_back(spread[k].row, spread[k].col, l);
        k = m;
    }
    hi.setFromTriplets(t_hi.begin(), t_hi.end());
    lo.setFromTriplets(t_lo.begin(), t_lo.end());
    hi.makeCompressed();
    lo.makeCompressed();
}

// The index sets of step 7.
struct IndexSets {
    const std::vector<std::int32_t>& P;
    const std::vector<std::int32_t>& O;
    const std::vector<std::int32_t>& pos_s;
    const std::vector<std::int32_t>& pos_a;
    std::int32_t ns, na;
};

template <class Real>
struct Blocks {
    Eigen::Matrix<Real, Eigen::Dynamic, Eigen::Dynamic> G_ss;
    Eigen::SparseMatrix<Real> G_sa, G_as, G_aa;
    Eigen::Matrix<Real, Eigen::Dynamic, 1> b_s, b_a;
};

// G split into its state and algebraic blocks, with the rows of the inductor-tied groups replaced.
template <class Real>
Blocks<Real> partition(const Eigen::SparseMatrix<Real>& G, const Eigen::Matrix<Real, Eigen::Dynamic, 1>& b,
                       const IndexSets& x, const std::vector<CutSetRow>& cut_sets) {
    const std::int32_t ns = x.ns, na = x.na;
    Blocks<Real> out;
    out.G_ss = Eigen::Matrix<Real, Eigen::Dynamic, Eigen::Dynamic>::Zero(ns, ns);
    std::vector<Eigen::Triplet<Real>> t_sa, t_as, t_aa;
    for (Eigen::Index j = 0; j < G.outerSize(); ++j)
        for (typename Eigen::SparseMatrix<Real>::InnerIterator it(G, j); it; ++it) {
            const auto si = x.pos_s[static_cast<std::size_t>(it.row())], sj = x.pos_s[static_cast<std::size_t>(j)];
            const auto ai = x.pos_a[static_cast<std::size_t>(it.row())], aj = x.pos_a[static_cast<std::size_t>(j)];
            if (si >= 0 && sj >= 0) out.G_ss(si, sj) += it.value();
            else if (si >= 0) t_sa.emplace_back(si, aj, it.value());
            else if (sj >= 0) t_as.emplace_back(ai, sj, it.value());
            else t_aa.emplace_back(ai, aj, it.value());
        }
    out.b_s.resize(ns);
    out.b_a.resize(na);
    for (std::int32_t k = 0; k < ns; ++k) out.b_s[k] = b[x.P[static_cast<std::size_t>(k)]];
    for (std::int32_t j = 0; j < na; ++j) out.b_a[j] = b[x.O[static_cast<std::size_t>(j)]];

    if (!cut_sets.empty()) {
        std::vector<char> replaced(static_cast<std::size_t>(na > 0 ? na : 0), 0);
        for (const CutSetRow& c : cut_sets)
            replaced[static_cast<std::size_t>(x.pos_a[static_cast<std::size_t>(c.row)])] = 1;
        auto keep = [&](std::vector<Eigen::Triplet<Real>>& t) {
            t.erase(std::remove_if(t.begin(), t.end(),
                                   [&](const Eigen::Triplet<Real>& e) {
                                       return replaced[static_cast<std::size_t>(e.row())] != 0;
                                   }),
                    t.end());
        };
        keep(t_as);
        keep(t_aa);
        const std::size_t n_sa = t_sa.size();
        for (const CutSetRow& c : cut_sets) {
            const std::int32_t r = x.pos_a[static_cast<std::size_t>(c.row)];
            out.b_a[r] = Real(0);
            for (const auto& [k, wd] : c.terms) {
                const auto w = static_cast<Real>(wd);
                for (std::size_t i = 0; i < n_sa; ++i)
                    if (t_sa[i].row() == k) t_aa.emplace_back(r, t_sa[i].col(), w * t_sa[i].value());
                for (std::int32_t j = 0; j < ns; ++j)
                    if (out.G_ss(k, j) != Real(0)) t_as.emplace_back(r, j, w * out.G_ss(k, j));
                out.b_a[r] += w * out.b_s[k];
            }
        }
    }
    if (na > 0) {
        out.G_sa.resize(ns, na);
        out.G_as.resize(na, ns);
        out.G_aa.resize(na, na);
        out.G_sa.setFromTriplets(t_sa.begin(), t_sa.end());
        out.G_as.setFromTriplets(t_as.begin(), t_as.end());
        out.G_aa.setFromTriplets(t_aa.begin(), t_aa.end());
        out.G_aa.makeCompressed();
    }
    return out;
}

// One factorisation of the algebraic block: the library's sparse LU in double, Eigen's in the wider type.
template <class Real>
class BlockLu {
public:
    using Vec = Eigen::Matrix<Real, Eigen::Dynamic, 1>;
    bool factor(const Eigen::SparseMatrix<Real>& A) {
        lu_.analyzePattern(A);  // sets no status: factorize reports for both
        lu_.factorize(A);
        return lu_.info() == Eigen::Success;
    }
    void solve(const Vec& rhs, Vec& sol) const { sol = lu_.solve(rhs); }

private:
    Eigen::SparseLU<Eigen::SparseMatrix<Real>, Eigen::COLAMDOrdering<int>> lu_;
};

template <>
class BlockLu<double> {
public:
    bool factor(const SpMat& A) { return lu_.analyze(A) && lu_.factorize(A); }
    void solve(const Eigen::VectorXd& rhs, Eigen::VectorXd& sol) const { lu_.solve(rhs, sol); }

private:
    sparse::SparseLuSolverT<double> lu_;
};

// The results of step 9 in double, filled by eliminate where it accepts the block.
struct Eliminated {
    Eigen::MatrixXd S, Y, X, Wm;
    Eigen::VectorXd r, V;
};

// res -= A·x, accumulated in Residual.
template <class Real>
void subtract_product(const Eigen::SparseMatrix<Real>& A, const Eigen::Matrix<Real, Eigen::Dynamic, 1>& x,
                      std::vector<Residual>& res) {
    for (Eigen::Index j = 0; j < A.outerSize(); ++j) {
        const auto xj = static_cast<Residual>(x[j]);
        for (typename Eigen::SparseMatrix<Real>::InnerIterator it(A, j); it; ++it)
            res[static_cast<std::size_t>(it.row())] -= static_cast<Residual>(it.value()) * xj;
    }
}

// Eliminates the algebraic unknowns (na > 0): -1 when the block does not factorise, else its componentwise
// condition; the results are written only when that is at most `accept`. With `lo` (the parts of the stamps' exact
// sums that `bl` rounded off), each solve is refined against bl + lo with residuals in Residual, so the result is
// that of the exact block, not of its rounded entries.
template <class Real>
double eliminate(const Blocks<Real>& bl, const IndexSets& x, double accept, Eliminated& out,
                 const Blocks<Real>* lo = nullptr) {
    using Dense = Eigen::Matrix<Real, Eigen::Dynamic, Eigen::Dynamic>;
    using Vec = Eigen::Matrix<Real, Eigen::Dynamic, 1>;
    const std::int32_t ns = x.ns, na = x.na;
    BlockLu<Real> lu;
    if (!lu.factor(bl.G_aa)) return -1.0;
    std::vector<Residual> res(lo ? static_cast<std::size_t>(na) : 0);
    Vec corr(na), d(na);
    auto solve = [&](const Vec& rhs, const Vec* rhs_lo, Vec& sol) {
        lu.solve(rhs, sol);
        if (!lo) return;
        // Converges by a factor of about cond·eps per step where the block is accepted; a few steps reach double.
        for (int step = 0; step < 6; ++step) {
            for (std::int32_t i = 0; i < na; ++i)
                res[static_cast<std::size_t>(i)] =
                    static_cast<Residual>(rhs[i]) + (rhs_lo ? static_cast<Residual>((*rhs_lo)[i]) : Residual(0));
            subtract_product(bl.G_aa, sol, res);
            subtract_product(lo->G_aa, sol, res);
            for (std::int32_t i = 0; i < na; ++i) corr[i] = static_cast<Real>(res[static_cast<std::size_t>(i)]);
            lu.solve(corr, d);
            sol += d;
            bool settled = true;
            for (std::int32_t i = 0; i < na && settled; ++i)
                settled = std::abs(d[i]) <= 4 * std::numeric_limits<Real>::epsilon() * std::abs(sol[i]);
            if (settled) break;
        }
    };
    Dense K(na, ns);
    Vec rhs(na), rhs_lo(na), sol(na);
    for (std::int32_t k = 0; k < ns; ++k) {
        rhs = Vec(bl.G_as.col(k));
        if (lo) rhs_lo = Vec(lo->G_as.col(k));
        solve(rhs, lo ? &rhs_lo : nullptr, sol);
        K.col(k) = sol;
    }
    Vec J;
    solve(bl.b_a, lo ? &lo->b_a : nullptr, J);
    Dense H(na, na);
    for (std::int32_t j = 0; j < na; ++j) {
        rhs.setZero();
        rhs[j] = Real(1);
        solve(rhs, nullptr, sol);
        H.col(j) = sol;
    }
    // The factorisation succeeds on a block singular to working precision whenever rounding leaves its pivots
    // a few ulps off zero; its inverse is then rounding noise, and so are the states' equations.
    const double condition = componentwise_condition(bl.G_aa, H);
    if (!(condition <= accept)) return condition;
    Dense S = bl.G_sa * K - bl.G_ss;
    Vec r = bl.G_sa * J - bl.b_s;
    Dense GsaH = bl.G_sa * H;
    if (lo) {
        S += lo->G_sa * K - lo->G_ss;
        r += lo->G_sa * J - lo->b_s;
        GsaH += lo->G_sa * H;
    }
    out.S = S.template cast<double>();
    out.r = r.template cast<double>();
    for (std::int32_t j = 0; j < na; ++j) {
        const std::int32_t oj = x.O[static_cast<std::size_t>(j)];
        out.Y.col(oj) = GsaH.col(j).template cast<double>();
        out.X.row(oj) = -K.row(j).template cast<double>();
        out.V[oj] = -static_cast<double>(J[j]);
        for (std::int32_t i = 0; i < na; ++i) out.Wm(oj, x.O[static_cast<std::size_t>(i)]) = -static_cast<double>(H(j, i));
    }
    return condition;
}

}  // namespace

LtiStateSpace PwlStateSpaceCache::compute_lti_state_space(const SwitchStateMask& mask, double /*h_a*/,
                                                          double /*h_b*/) const {
    const Graph& graph = *graph_;
    const DevicePool& pool = *pool_;
    topology::check_mask_width(mask, graph.num_switches(), kWhere);

    // 1. Split.
    SpMat G, C_unused;  // assemble_split compresses both
    Eigen::VectorXd b;
    assemble_split(graph, pool, mask, G, C_unused, b);
    const auto n = static_cast<std::int32_t>(G.cols());

    // 2. Gather the dynamic devices; refuse the ones the linear equations would drop.
    std::vector<CapEntry> caps;
    std::vector<IndEntry> inds;
    for (const Branch& br : graph.branches) {
        const StoredKind kind = pool.kind_of(br.id);
        if (const char* what = unrepresentable_device(kind)) refuse_device(graph, br, what);
        if (br.kind != BranchKind::PassiveLinear) continue;
        if (kind == StoredKind::Capacitor) {
            if (br.node_a < 0 && br.node_b < 0)
                throw std::runtime_error(fmt::format(
                    "{}: capacitor has both terminals on ground (short circuit).", kWhere));
            caps.push_back({br.node_a, br.node_b, pool.capacitor_params(br.id).C, -1, -1, br.id});
        } else if (kind == StoredKind::Inductor) {
            inds.push_back({pool.branch_var_id_for_inductor(br.id, graph), pool.inductor_params(br.id).L, br.node_a,
                            br.node_b, br.id});
        }
    }
    const auto slots = static_cast<std::size_t>(n) + 1;

    // 3. Mutual terms cannot be represented by the diagonal mass matrix below, whatever else the topology holds
    // (a k = 1 transformer also leaves its windings' currents dependent). A NaN mutual counts as coupled.
    std::size_t coupled = 0;
    std::string pairs;  // the first few, by their windings' names (a transformer's are "{name}.p" and "{name}.s")
    for (const InductorCoupling& c : pool.inductor_couplings) {
        if (coupling_mutual_inductance(pool, c) == 0.0) continue;
        if (++coupled <= 3)
            pairs += fmt::format("{}{} and {} (k = {})", coupled > 1 ? "; " : "", branch_label(graph, c.branch_a),
                                 branch_label(graph, c.branch_b), c.k);
    }
    if (coupled > 0)
        throw std::runtime_error(fmt::format(
            "{}: this circuit has {} magnetically coupled inductor pair(s) (k != 0 on the transformer / "
            "coupled-inductor API): {}{}. The continuous-time LTI extraction applies a DIAGONAL inverse mass matrix, "
            "so it cannot represent the mutual-inductance off-diagonal terms and would silently return dynamics "
            "computed as if the coupling were absent. Use the fixed-step run (run_transient), which stamps the "
            "mutual terms exactly, for magnetically coupled circuits.",
            kWhere, coupled, pairs, coupled > 3 ? "; …" : ""));

    // 4. Inductor loops: the KVL around one makes the inductor currents dependent.
    if (!inds.empty()) {
        UnionFind uf(slots);
        for (const IndEntry& l : inds) {
            const std::int32_t ra = uf.find(slot_of(l.node_a, n)), rb = uf.find(slot_of(l.node_b, n));
            if (ra == rb)
                throw std::runtime_error(fmt::format(
                    "{}: inductors form a cycle closed by {} (parallel inductors or longer all-inductor loops). "
                    "The KVL around the loop creates a linear dependency on di_L/dt that makes the LTI state-space "
                    "singular. Merge the looping inductors into a single equivalent inductor upstream (parallel "
                    "inductors: L_eq = (L1·L2)/(L1+L2); series in the same loop with mutual coupling: use Tarvex's "
                    "transformer/coupled-inductor API).",
                    kWhere, mna_unknown_label(graph, pool, l.state_index)));
            uf.link(ra, rb);
        }
    }

    // 5. Nothing to integrate.
    if (caps.empty() && inds.empty())
        throw std::runtime_error(fmt::format(
            "{}: circuit has no dynamic elements (caps or inductors); the PED engine integrates state equations, so "
            "a purely static circuit has no state to evolve.",
            kWhere));

    // 6. Capacitor forest and the node transform T (v = T·x').
    SpMat T;
    bool transformed = false;
    if (!caps.empty()) {
        UnionFind uf(slots);
        for (const CapEntry& c : caps) {
            const std::int32_t ra = uf.find(slot_of(c.node_a, n)), rb = uf.find(slot_of(c.node_b, n));
            if (ra != rb) uf.link(ra, rb);
        }
        // Representative: ground for ground's component, otherwise the smallest slot.
        std::vector<std::int32_t> rep(slots, -1);
        for (std::int32_t s = 0; s <= n; ++s) {
            auto& r = rep[static_cast<std::size_t>(uf.find(s))];
            if (r < 0) r = s;
        }
        rep[static_cast<std::size_t>(uf.find(n))] = n;

        std::vector<std::vector<std::pair<std::int32_t, std::int32_t>>> adj(slots);
        for (std::size_t i = 0; i < caps.size(); ++i) {
            const std::int32_t sa = slot_of(caps[i].node_a, n), sb = slot_of(caps[i].node_b, n);
            adj[static_cast<std::size_t>(sa)].emplace_back(sb, static_cast<std::int32_t>(i));
            adj[static_cast<std::size_t>(sb)].emplace_back(sa, static_cast<std::int32_t>(i));
        }

        std::vector<char> visited(slots, 0);
        std::vector<std::int32_t> discovery;
        discovery.reserve(caps.size());
        std::deque<std::int32_t> queue;
        for (std::int32_t s = 0; s <= n; ++s) {
            if (uf.find(s) != s) continue;
            const std::int32_t r = rep[static_cast<std::size_t>(s)];
            if (visited[static_cast<std::size_t>(r)]) continue;
            visited[static_cast<std::size_t>(r)] = 1;
            queue.push_back(r);
            while (!queue.empty()) {
                const std::int32_t u = queue.front();
                queue.pop_front();
                for (const auto& [w, i] : adj[static_cast<std::size_t>(u)]) {
                    if (visited[static_cast<std::size_t>(w)]) continue;
                    visited[static_cast<std::size_t>(w)] = 1;
                    caps[static_cast<std::size_t>(i)].child = w;
                    caps[static_cast<std::size_t>(i)].parent = u;
                    discovery.push_back(i);
                    queue.push_back(w);
                }
            }
        }
        for (const CapEntry& c : caps) {
            if (c.child < 0)
                throw std::runtime_error(fmt::format(
                    "{}: capacitors form a cycle (parallel caps share both terminals) — merge them into a single "
                    "equivalent cap upstream.{}",
                    kWhere, capacitor_loop_detail(graph, caps, c, n, slots)));
            if (c.child == n)
                throw std::logic_error(
                    fmt::format("{}: internal BFS produced kGroundIdx as a cap `pos`.", kWhere));
        }
        transformed = build_node_transform(caps, discovery, n, T);
        if (transformed) {
            SpMat TtGT = SpMat(T.transpose()) * G * T;
            TtGT.prune([](Eigen::Index, Eigen::Index, double v) { return v != 0.0; });
            TtGT.makeCompressed();
            G = std::move(TtGT);
            b = T.transpose() * b;
        }
    }

    // 7. State and algebraic index sets.
    const auto n_c = static_cast<std::int32_t>(caps.size());
    const auto ns = static_cast<std::int32_t>(caps.size() + inds.size());
    const std::int32_t na = n - ns;
    std::vector<std::int32_t> P;
    P.reserve(static_cast<std::size_t>(ns));
    for (const CapEntry& c : caps) P.push_back(c.child);
    for (const IndEntry& l : inds) P.push_back(l.state_index);
    std::vector<std::int32_t> pos_s(static_cast<std::size_t>(n), -1), pos_a(static_cast<std::size_t>(n), -1);
    for (std::int32_t k = 0; k < ns; ++k) pos_s[static_cast<std::size_t>(P[static_cast<std::size_t>(k)])] = k;
    std::vector<std::int32_t> O;
    O.reserve(static_cast<std::size_t>(na > 0 ? na : 0));
    for (std::int32_t i = 0; i < n; ++i)
        if (pos_s[static_cast<std::size_t>(i)] < 0) {
            pos_a[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(O.size());
            O.push_back(i);
        }

    // 8. Partition G in one pass; 8b. groups tied to the rest only through inductors: one KCL row each becomes the
    // derivative of the tie of their currents, Σ w_l·(row l of the inductors' equations) (see inductor_cut_sets).
    const std::vector<CutSetRow> cut_sets = inductor_cut_sets(graph, pool, mask, n, G, b, inds, n_c, pos_a);
    const IndexSets sets{P, O, pos_s, pos_a, ns, na};

    // 9. Eliminate the algebraic unknowns.
    Eliminated e;
    e.Y = Eigen::MatrixXd::Zero(ns, n);
    e.X = Eigen::MatrixXd::Zero(n, ns);
    e.Wm = Eigen::MatrixXd::Zero(n, n);
    e.V = Eigen::VectorXd::Zero(n);
    for (std::int32_t k = 0; k < ns; ++k) e.X(P[static_cast<std::size_t>(k)], k) = 1.0;
    if (na == 0) {
        const Blocks<double> blocks = partition(G, b, sets, cut_sets);
        e.S = -blocks.G_ss;
        e.r = -blocks.b_s;
    } else {
        const Blocks<double> blocks = partition(G, b, sets, cut_sets);
        const double condition = eliminate(blocks, sets, kExtendedCondition, e);
        if (!(condition >= 0.0 && condition <= kExtendedCondition)) {
            // Summed from the stamps and solved again in the wider type: refused only when that does not resolve
            // the block either.
            using Real = long double;
            std::vector<Eigen::Triplet<double>> entries;
            Eigen::VectorXd b_entries;
            split_conductance_entries(graph, pool, mask, entries, b_entries);
            Eigen::SparseMatrix<Real> GL, GL_lo;
            exact_transformed_sum(entries, transformed ? &T : nullptr, n, GL, GL_lo);
            Eigen::Matrix<Real, Eigen::Dynamic, 1> bL = b_entries.cast<Real>();
            if (transformed) bL = Eigen::SparseMatrix<Real>(T.cast<Real>().transpose()) * bL;
            const Blocks<Real> wide_blocks = partition(GL, bL, sets, cut_sets);
            const Blocks<Real> wide_lo = partition(GL_lo, Eigen::Matrix<Real, Eigen::Dynamic, 1>::Zero(n).eval(),
                                                   sets, cut_sets);
            const double wide_condition = eliminate(wide_blocks, sets, kSingularCondition<Real>, e, &wide_lo);
            if (!(wide_condition >= 0.0 && wide_condition <= kSingularCondition<Real>))
                refuse_singular_block(graph, pool, wide_blocks.G_aa.template cast<double>(),
                                      wide_blocks.G_as.template cast<double>(), O, caps, inds,
                                      wide_condition < 0.0 ? 0.0 : wide_condition);
        }
        // A replaced row takes its sources from the inductors' rows, with the same weights.
        for (const CutSetRow& c : cut_sets) {
            const std::int32_t o = c.row;
            for (const auto& [k, w] : c.terms) {
                const std::int32_t pk = P[static_cast<std::size_t>(k)];
                e.Y.col(pk) += w * e.Y.col(o);
                e.Wm.col(pk) += w * e.Wm.col(o);
            }
            e.Y.col(o).setZero();
            e.Wm.col(o).setZero();
        }
    }
    Eigen::MatrixXd S = std::move(e.S), Y = std::move(e.Y), X = std::move(e.X), Wm = std::move(e.Wm);
    Eigen::VectorXd r = std::move(e.r), V = std::move(e.V);
    for (std::int32_t k = 0; k < ns; ++k) Y(k, P[static_cast<std::size_t>(k)]) -= 1.0;

    // 10. Back from x' to node voltages.
    if (transformed) {
        const SpMat Tt = T.transpose();
        Y = Eigen::MatrixXd(Y * Tt);
        X = Eigen::MatrixXd(T * X);
        V = Eigen::VectorXd(T * V);
        Wm = Eigen::MatrixXd(T * Wm);
        Wm = Eigen::MatrixXd(Wm * Tt);
    }

    // 11. Mass scaling: capacitors +C, inductors −L (the split's signs).
    for (std::int32_t k = 0; k < ns; ++k) {
        const double m = k < n_c ? caps[static_cast<std::size_t>(k)].C
                                 : -inds[static_cast<std::size_t>(k - n_c)].L;
        const double inv = 1.0 / m;
        S.row(k) *= inv;
        r[k] *= inv;
        Y.row(k) *= inv;
    }

    LtiStateSpace out;
    out.A = std::move(S);
    out.b = std::move(r);
    out.state_row_indices = std::move(P);
    out.state_is_cap.assign(static_cast<std::size_t>(ns), false);
    for (std::int32_t k = 0; k < n_c; ++k) out.state_is_cap[static_cast<std::size_t>(k)] = true;
    out.b_projection = std::move(Y);
    out.x_projection = std::move(X);
    out.x_offset = std::move(V);
    out.x_b_projection = std::move(Wm);
    for (const CutSetRow& c : cut_sets) out.inductor_ties.push_back(c.tie);
    return out;
}

}  // namespace pwl
