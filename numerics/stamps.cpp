/*
 * Builds the modified nodal analysis matrices and residuals of a piecewise-linear circuit from a
 * topology graph and a device pool. Each device stamp is written once as a template over a sink:
 * the public stamp_* functions edit a sparse matrix in place, and the assemblies collect triplets;
 * both sinks skip negative (ground) indices. The assemblies walk graph.branches in order and look
 * up each branch's record once through Rec. They count switch branches to pick each one's bit from
 * the switch-state mask. assemble_split yields G, C and b for a mask, assemble_step_system folds
 * them into G + C/dt, and assemble_dc_mna builds a separate DC system with source scaling and
 * gmin; the *_source_rhs functions supply the time-varying voltage values that the split stamps as
 * zero.
 */
#include "numerics/stamps.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <stdexcept>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "circuit/pool.hpp"
#include "numerics/diagnostics.hpp"

namespace pwl {

using topology::Branch;
using topology::BranchKind;
using topology::Graph;
using topology::SwitchStateMask;

namespace {

// Where stamps put their matrix entries. Both skip ground rows and columns and keep zero-valued entries, so
// the pattern never depends on values.
// The public stamps add through coefficient references; the assemblies collect triplets and build each
// matrix in one pass, since scattered coefficient insertions into a large matrix move its storage around.
struct CoeffSink {
    SpMat& M;
    void add(std::int32_t r, std::int32_t c, double v) {
        if (r >= 0 && c >= 0) M.coeffRef(r, c) += v;
    }
};

// Holds a reference to the caller's vector, so the vector must outlive the sink; repeated
// coordinates stay as separate triplets and are summed when the matrix is built.
struct TripletSink {
    std::vector<Eigen::Triplet<double>>& t;
    void add(std::int32_t r, std::int32_t c, double v) {
        if (r >= 0 && c >= 0) t.emplace_back(r, c, v);
    }
};

// A negative index marks ground, which has no residual row, so its contribution is dropped.
inline void add_rhs(Eigen::VectorXd& r, std::int32_t i, double v) {
    if (i >= 0) r[i] += v;
}

// Ground reads as 0 V, so stamps can take voltage differences without special cases.
inline double volt(const Eigen::VectorXd& x, std::int32_t i) { return i >= 0 ? x[i] : 0.0; }

// Adds the current g·(va − vb), leaving a and entering b, to the residual and its derivative to J;
// e.g. g = 2, va = 3, vb = 1 gives r[a] += 4 and r[b] −= 4. With b at ground only the (a,a) entry
// lands.
template <class Sink>
void conductance(Sink& J, Eigen::VectorXd& r, const Eigen::VectorXd& x, std::int32_t a, std::int32_t b, double g) {
    const double i = g * (volt(x, a) - volt(x, b));
    add_rhs(r, a, i);
    add_rhs(r, b, -i);
    J.add(a, a, g);
    J.add(b, b, g);
    J.add(a, b, -g);
    J.add(b, a, -g);
}

// Branch-current columns and rows shared by every voltage-defined branch.
template <class Sink>
void branch_current_incidence(Sink& J, Eigen::VectorXd& r, const Eigen::VectorXd& x, std::int32_t a, std::int32_t b,
                              std::int32_t k) {
    // x[k] is indexed directly, so k must be a real unknown, never ground; rows a and b gain x_k
    // as current leaving a and entering b, and the k columns are its derivative.
    const double ik = x[k];
    add_rhs(r, a, ik);
    J.add(a, k, 1.0);
    add_rhs(r, b, -ik);
    J.add(b, k, -1.0);
}

template <class Sink>
void voltage_source(Sink& J, Eigen::VectorXd& r, const Eigen::VectorXd& x, std::int32_t a, std::int32_t b,
                    std::int32_t k, double V) {
    branch_current_incidence(J, r, x, a, b, k);
    // The constraint row reads va − vb − V; at x = 0, as the assemblies pass, it leaves −V in
    // r[k], so the linear system reads J·x + r = 0.
    r[k] += volt(x, a) - volt(x, b) - V;
    J.add(k, a, 1.0);
    J.add(k, b, -1.0);
}

template <class Sink>
void vcvs(Sink& J, Eigen::VectorXd& r, const Eigen::VectorXd& x, std::int32_t a, std::int32_t b, std::int32_t p,
          std::int32_t q, std::int32_t k, double mu) {
    branch_current_incidence(J, r, x, a, b, k);
    // Row k forces va − vb = mu·(vp − vq); e.g. mu = 10 and vp − vq = 0.1 V ask for va − vb = 1 V.
    // The controlling pair draws no current, so rows p and q get nothing.
    r[k] += (volt(x, a) - volt(x, b)) - mu * (volt(x, p) - volt(x, q));
    J.add(k, a, 1.0);
    J.add(k, b, -1.0);
    J.add(k, p, -mu);
    J.add(k, q, mu);
}

template <class Sink>
void ideal_transformer(Sink& J, Eigen::VectorXd& r, const Eigen::VectorXd& x, std::int32_t a, std::int32_t b,
                       std::int32_t p, std::int32_t q, std::int32_t k, double n) {
    branch_current_incidence(J, r, x, a, b, k);
    r[k] += (volt(x, a) - volt(x, b)) - n * (volt(x, p) - volt(x, q));
    J.add(k, a, 1.0);
    J.add(k, b, -1.0);
    J.add(k, p, -n);
    J.add(k, q, n);
    // Reflected primary current: the primary delivers n·i_s into the secondary, so it draws -n·x_k at p.
    const double reflected = -n * x[k];
    // Rows p and q take the reflected term with opposite signs, and their k columns are its
    // derivative; e.g. n = 2 and x_k = 1 A put −2 in r[p] and +2 in r[q].
    add_rhs(r, p, reflected);
    J.add(p, k, -n);
    add_rhs(r, q, -reflected);
    J.add(q, k, n);
}

template <class Sink>
void inductor_dc_short(Sink& J, std::int32_t a, std::int32_t b, std::int32_t k) {
    // Touches only J and never the residual. Row k reads va − vb − kInductorDcShortDiag·i_k = 0,
    // which gives the current unknown its own diagonal entry.
    J.add(a, k, 1.0);
    J.add(b, k, -1.0);
    J.add(k, a, 1.0);
    J.add(k, b, -1.0);
    J.add(k, k, -kInductorDcShortDiag);
}

// One bisection per branch: the record is found once and read in place. Failed lookups still go through the
// pool's own getters, so their errors are the pool's.
struct Rec {
    const DevicePool& pool;
    std::int32_t id;
    const DeviceParams* p;
    // Keeps a reference to the pool and a pointer into its records, so a Rec must not outlive the
    // pool or any change to its records.
    Rec(const DevicePool& pool_, std::int32_t id_) : pool(pool_), id(id_), p(pool_.records.find(id_)) {
        if (!p) (void)pool.kind_of(id);  // throws the not-registered error
    }
    StoredKind kind() const { return pwl::kind_of(*p); }
    template <class T>
    const T& as(const T& (DevicePool::*getter)(std::int32_t) const) const {
        // The fast path reads the variant alternative in place; the getter is reached only when
        // the record holds another kind.
        if (const T* v = std::get_if<T>(p)) return *v;
        return (pool.*getter)(id);  // throws the kind error
    }
};

void check_mask(const Graph& graph, const SwitchStateMask& mask, const char* where) {
    // Callers run this before any mask.get, so a mask whose width does not match the graph's
    // switch count is rejected before it is indexed.
    topology::check_mask_width(mask, graph.num_switches(), where);
}

// Switch branches of both stored kinds read their mask bit; the diode's threshold is not part of the split.
template <class Sink>
void switch_branch(const Rec& rec, const Branch& br, bool bit, Sink& J, Eigen::VectorXd& r, const Eigen::VectorXd& x) {
    // The bit picks g_on when set and g_off when clear; e.g. a set bit with g_on = 1e3 stamps 1e3
    // between the branch nodes.
    if (rec.kind() == StoredKind::Diode) {
        const auto& d = rec.as(&DevicePool::diode_params);
        conductance(J, r, x, br.node_a, br.node_b, bit ? d.g_on : d.g_off);
    } else {
        const auto& s = rec.as(&DevicePool::switch_params);
        conductance(J, r, x, br.node_a, br.node_b, bit ? s.g_on : s.g_off);
    }
}

// A controlling or primary node pair from the pool's side tables, both checked against the graph, first first.
std::pair<std::int32_t, std::int32_t> checked_pair(const Graph& graph, std::pair<std::int32_t, std::int32_t> pq,
                                                   std::int32_t branch, const char* where) {
    // Computed in its own statement so the first node is checked before the second, and a bad
    // first node is the one reported.
    const std::int32_t p = checked_side_node(graph, pq.first, branch, where);
    return {p, checked_side_node(graph, pq.second, branch, where)};
}

template <class Sink>
void vcvs_branch(const Graph& graph, const Rec& rec, const Branch& br, Sink& J, Eigen::VectorXd& r,
                 const Eigen::VectorXd& x) {
    const DevicePool& pool = rec.pool;
    // The controlling pair comes from a pool side table, not from the branch, so it is
    // range-checked against the graph before it can index x or J.
    const auto [p, q] = checked_pair(graph, pool.vcvs_input_nodes(br.id), br.id, "DevicePool::vcvs_input_nodes");
    vcvs(J, r, x, br.node_a, br.node_b, p, q, pool.branch_var_id_for_source(br.id, graph),
         rec.as(&DevicePool::vcvs_params).gain);
}

template <class Sink>
void transformer_branch(const Graph& graph, const Rec& rec, const Branch& br, Sink& J, Eigen::VectorXd& r,
                        const Eigen::VectorXd& x) {
    const DevicePool& pool = rec.pool;
    const auto [p, q] = checked_pair(graph, pool.ideal_transformer_primary_nodes(br.id), br.id,
                                     "DevicePool::ideal_transformer_primary_nodes");
    // The branch's own nodes carry the current unknown k, so they are the secondary; the checked
    // pair is the primary.
    ideal_transformer(J, r, x, br.node_a, br.node_b, p, q, pool.branch_var_id_for_source(br.id, graph),
                      rec.as(&DevicePool::ideal_transformer_params).n);
}

// A source branch. Current sources give scale·I; `voltage` returns the value a voltage-defined source takes in
// this assembly, or nothing where the assembly leaves the branch out.
template <class Sink, class VoltageFn>
void source_branch(const Graph& graph, const Rec& rec, const Branch& br, Sink& J, Eigen::VectorXd& r,
                   const Eigen::VectorXd& x, double scale, VoltageFn&& voltage) {
    // VCVS and transformer branches ignore scale, so source ramping in the DC assembly scales only
    // independent sources.
    switch (rec.kind()) {
        case StoredKind::CurrentSource: {
            const double I = scale * rec.as(&DevicePool::current_source_params).I;
            // e.g. scale 0.5 and I = 2 A put −1 at a and +1 at b.
            add_rhs(r, br.node_a, -I);
            add_rhs(r, br.node_b, I);
            break;
        }
        case StoredKind::VCVS:
            vcvs_branch(graph, rec, br, J, r, x);
            break;
        case StoredKind::IdealTransformer:
            transformer_branch(graph, rec, br, J, r, x);
            break;
        default:
            // Every remaining kind goes through the callback; nullopt stamps nothing for the
            // branch.
            if (const std::optional<double> V = voltage(rec))
                voltage_source(J, r, x, br.node_a, br.node_b, rec.pool.branch_var_id_for_source(br.id, graph), *V);
            break;
    }
}

}  // namespace

void add_triplets(SpMat& M, const std::vector<Eigen::Triplet<double>>& t) {
    // An empty list returns at once, leaving M untouched.
    if (t.empty()) return;
    // A matrix with no entries is filled directly; setFromTriplets sums repeated coordinates.
    if (M.nonZeros() == 0) {
        M.setFromTriplets(t.begin(), t.end());
        return;
    }
    // Otherwise existing entries are kept by building a same-sized matrix and adding it, so every
    // triplet index must lie inside M's dimensions.
    SpMat T(M.rows(), M.cols());
    T.setFromTriplets(t.begin(), t.end());
    SpMat sum = M + T;
    M = std::move(sum);
}

std::int32_t checked_side_node(const Graph& graph, std::int32_t node, std::int32_t branch, const char* where) {
    // Widened to 64 bits so the comparison with the node count cannot overflow.
    const auto n = static_cast<std::int64_t>(graph.num_nodes());
    // −1 is accepted as ground; e.g. with 3 nodes, −1 and 0..2 pass, while 3 or −2 throw.
    if (node < -1 || node >= n)
        throw std::out_of_range(fmt::format(
            "{}: branch {} refers to node {}, but the graph has {} nodes; the graph and the pool must come from "
            "the same circuit",
            where, branch, node, n));
    return node;
}

// ---- stamps ---------------------------------------------------------------------------------------------------

void stamp_conductance(SpMat& J, Eigen::VectorXd& r, const Eigen::VectorXd& x, std::int32_t a, std::int32_t b,
                       double g) {
    // J, r and x must already cover every nonnegative index passed; coeffRef inserts entries that
    // are absent.
    CoeffSink sink{J};
    conductance(sink, r, x, a, b, g);
}

void stamp_switch_conductance(SpMat& J, Eigen::VectorXd& r, const Eigen::VectorXd& x, std::int32_t a,
                              std::int32_t b, bool bit, double g_on, double g_off) {
    // Same on/off rule as the assemblies' switch branches, for callers that hold the bit and
    // conductances themselves.
    stamp_conductance(J, r, x, a, b, bit ? g_on : g_off);
}

void stamp_voltage_source(SpMat& J, Eigen::VectorXd& r, const Eigen::VectorXd& x, std::int32_t a, std::int32_t b,
                          std::int32_t k, double V) {
    CoeffSink sink{J};
    voltage_source(sink, r, x, a, b, k, V);
}

void stamp_vcvs(SpMat& J, Eigen::VectorXd& r, const Eigen::VectorXd& x, std::int32_t a, std::int32_t b,
                std::int32_t p, std::int32_t q, std::int32_t k, double mu) {
    CoeffSink sink{J};
    vcvs(sink, r, x, a, b, p, q, k, mu);
}

void stamp_ideal_transformer(SpMat& J, Eigen::VectorXd& r, const Eigen::VectorXd& x, std::int32_t a,
                             std::int32_t b, std::int32_t p, std::int32_t q, std::int32_t k, double n) {
    CoeffSink sink{J};
    ideal_transformer(sink, r, x, a, b, p, q, k, n);
}

void stamp_inductor_dc_short(SpMat& J, std::int32_t a, std::int32_t b, std::int32_t k) {
    CoeffSink sink{J};
    inductor_dc_short(sink, a, b, k);
}

// ---- couplings ------------------------------------------------------------------------------------------------

double coupling_winding_inductance(const DevicePool& pool, std::int32_t branch_id, double stored_L) {
    // Uses the pool's inductor value when the branch is a plain Inductor there; for any other
    // branch, such as one missing from the pool, the coupling's stored value is used.
    if (pool.contains(branch_id) && pool.kind_of(branch_id) == StoredKind::Inductor)
        return pool.inductor_params(branch_id).L;
    return stored_L;
}

double coupling_mutual_inductance(const DevicePool& pool, const InductorCoupling& c) {
    const double La = coupling_winding_inductance(pool, c.branch_a, c.L_a);
    const double Lb = coupling_winding_inductance(pool, c.branch_b, c.L_b);
    // k is clamped to [0, 1]; e.g. k = 0.5, La = 4 mH, Lb = 1 mH gives 0.5·sqrt(4e-6) = 1 mH.
    return std::clamp(c.k, 0.0, 1.0) * std::sqrt(La * Lb);
}

// ---- assemblies -----------------------------------------------------------------------------------------------

namespace {

// The walk shared by the split assemblies. G gets conductances, incidences and placeholder
// diagonals. When C is given, it gets 2C on node pairs, −2L on inductor currents and −2M between
// coupled windings. b collects the residual at x, which every caller passes as zero.
void split_triplets(const Graph& graph, const DevicePool& pool, const SwitchStateMask& mask, TripletSink& G,
                    TripletSink* C, Eigen::VectorXd& b, const Eigen::VectorXd& x) {
    // Counts Switch branches only, in graph order, so bit i belongs to the i-th switch branch.
    std::uint64_t switch_index = 0;
    for (const Branch& br : graph.branches) {
        const std::int32_t a = br.node_a, bn = br.node_b;
        const Rec rec(pool, br.id);
        switch (br.kind) {
            case BranchKind::PassiveLinear: {
                const StoredKind kind = rec.kind();
                if (kind == StoredKind::Resistor) {
                    conductance(G, b, x, a, bn, rec.as(&DevicePool::resistor_params).G);
                } else if (kind == StoredKind::Capacitor) {
                    if (C) {
                        // Capacitance enters C doubled; in the step system A = G + C/dt, e.g. C =
                        // 1 µF and dt = 1 µs add 2 to each node diagonal.
                        const double c2 = 2.0 * rec.as(&DevicePool::capacitor_params).C;
                        C->add(a, a, c2);
                        C->add(bn, bn, c2);
                        C->add(a, bn, -c2);
                        C->add(bn, a, -c2);
                    }
                } else if (kind == StoredKind::Inductor) {
                    // Without C (the static system) the incidence belongs to the companion stamp, so the
                    // inductor contributes nothing at all.
                    if (C) {
                        // Row k pairs the incidence va − vb in G with −2L on the current in C.
                        const std::int32_t k = pool.branch_var_id_for_inductor(br.id, graph);
                        G.add(a, k, 1.0);
                        G.add(k, a, 1.0);
                        G.add(bn, k, -1.0);
                        G.add(k, bn, -1.0);
                        C->add(k, k, -2.0 * rec.as(&DevicePool::inductor_params).L);
                    }
                }
                break;
            }
            case BranchKind::Source: {
                source_branch(graph, rec, br, G, b, x, 1.0, [](const Rec& src) -> std::optional<double> {
                    switch (src.kind()) {
                        case StoredKind::PWMVoltageSource:
                        case StoredKind::PulseVoltageSource:
                        case StoredKind::SineVoltageSource:
                            return 0.0;  // their value arrives through the time-varying right-hand sides
                        default:
                            // Any other kind that reaches here is read as a plain voltage source,
                            // so a kind not stored as one fails through the pool getter.
                            return src.as(&DevicePool::voltage_source_params).V;
                    }
                });
                break;
            }
            case BranchKind::Switch: {
                // The caller has checked the mask width, so switch_index stays within the mask.
                switch_branch(rec, br, mask.get(switch_index), G, b, x);
                ++switch_index;
                break;
            }
            case BranchKind::Nonlinear: {
                const StoredKind kind = rec.kind();
                if (kind == StoredKind::SaturableInductor || kind == StoredKind::PmsmMna) {
                    // Machine phases own inductor unknowns like saturable inductors; both are stamped by
                    // their Newton refresh, so the split only keeps the branch diagonal pivotable.
                    const std::int32_t k = pool.branch_var_id_for_inductor(br.id, graph);
                    G.add(k, k, kNonlinearPlaceholderDiag);
                } else if (kind == StoredKind::NonlinearCapacitor) {
                    // A nonlinear capacitor gets the placeholder on both node diagonals and
                    // nothing off-diagonal.
                    G.add(a, a, kNonlinearPlaceholderDiag);
                    G.add(bn, bn, kNonlinearPlaceholderDiag);
                }
                break;
            }
        }
    }

    if (C) {
        // Runs only with C, so the static system has no mutual terms; each coupling adds −2M
        // symmetrically, matching the −2L diagonal of each winding.
        for (const InductorCoupling& cp : pool.inductor_couplings) {
            const std::int32_t i = pool.branch_var_id_for_inductor(cp.branch_a, graph);
            const std::int32_t j = pool.branch_var_id_for_inductor(cp.branch_b, graph);
            const double M = coupling_mutual_inductance(pool, cp);
            C->add(i, j, -2.0 * M);
            C->add(j, i, -2.0 * M);
        }
    }
}

}  // namespace

void assemble_split_into(const Graph& graph, const DevicePool& pool, const SwitchStateMask& mask, SpMat& G,
                         SpMat* C, Eigen::VectorXd& b) {
    // An empty state returns before the mask check, so no mask width is enforced for an empty
    // circuit.
    const auto n = static_cast<Eigen::Index>(pool.state_size(graph));
    if (n == 0) return;
    check_mask(graph, mask, "assemble_split_into");
    // Nothing here resizes G, C or b, so they must already be n-sized; with x = 0, b ends up with
    // the constant part of the residual.
    const Eigen::VectorXd x = Eigen::VectorXd::Zero(n);
    std::vector<Eigen::Triplet<double>> tg, tc;
    // Reserves about four entries per branch; larger stamps grow the vector past this.
    tg.reserve(4 * graph.num_branches());
    TripletSink g_sink{tg}, c_sink{tc};
    split_triplets(graph, pool, mask, g_sink, C ? &c_sink : nullptr, b, x);
    // Triplets are added to whatever G already holds; callers that want a fresh matrix resize it
    // first, as assemble_split does.
    add_triplets(G, tg);
    if (C) add_triplets(*C, tc);
}

void split_conductance_entries(const Graph& graph, const DevicePool& pool, const SwitchStateMask& mask,
                               std::vector<Eigen::Triplet<double>>& G, Eigen::VectorXd& b) {
    const auto n = static_cast<Eigen::Index>(pool.state_size(graph));
    // Returns G's triplets unbuilt and b freshly zeroed; C's triplets are collected only so
    // inductors stamp G as in the split, then dropped.
    G.clear();
    b.setZero(n);
    if (n == 0) return;
    check_mask(graph, mask, "split_conductance_entries");
    std::vector<Eigen::Triplet<double>> tc;  // with C, so the inductors' incidence lands in G as in the split
    TripletSink g_sink{G}, c_sink{tc};
    split_triplets(graph, pool, mask, g_sink, &c_sink, b, Eigen::VectorXd::Zero(n));
}

void assemble_split(const Graph& graph, const DevicePool& pool, const SwitchStateMask& mask, SpMat& G, SpMat& C,
                    Eigen::VectorXd& b) {
    const auto n = static_cast<Eigen::Index>(pool.state_size(graph));
    // resize leaves the matrices without entries, so add_triplets takes its direct setFromTriplets
    // path.
    G.resize(n, n);
    C.resize(n, n);
    b.setZero(n);
    assemble_split_into(graph, pool, mask, G, &C, b);
    G.makeCompressed();
    C.makeCompressed();
}

void assemble_step_system(const Graph& graph, const DevicePool& pool, const SwitchStateMask& mask, double dt,
                          SpMat& A, Eigen::VectorXd& b) {
    // With the doubled C, e.g. L = 1 mH and dt = 1 µs put −2000 on the inductor-current diagonal
    // of A.
    if (dt > 0.0) {
        SpMat G, C;
        assemble_split(graph, pool, mask, G, C, b);
        const double inv_dt = 1.0 / dt;
        A = G + C * inv_dt;
        A.makeCompressed();
        return;
    }
    // dt ≤ 0 gives the static system: with no C, capacitors stay open, and inductors and couplings
    // add nothing.
    const auto n = static_cast<Eigen::Index>(pool.state_size(graph));
    A.resize(n, n);
    b.setZero(n);
    assemble_split_into(graph, pool, mask, A, nullptr, b);
}

// A charge-storing diode is stamped only by its transient history, from a charge that only a run carries; a
// DC system without it would treat it as an open circuit and answer for another circuit.
void refuse_devices_without_dc_model(const Graph& graph, const DevicePool& pool, std::string_view where) {
    // Any charge-storing diode fails the call; the message names the first one listed.
    if (pool.lauritzen_diode_branches.empty()) return;
    throw std::invalid_argument(fmt::format(
        "{}: {} is a LauritzenDiode, which has no DC model (its current depends on a stored charge that only a "
        "time-domain run carries). Start the run from an explicit initial state instead of a DC operating point.",
        where, branch_label(graph, pool.lauritzen_diode_branches.front())));
}

void assemble_dc_mna(const Graph& graph, const DevicePool& pool, const SwitchStateMask& mask, SpMat& A,
                     Eigen::VectorXd& b, double t, double gmin, double source_scale) {
    const auto n = static_cast<Eigen::Index>(pool.state_size(graph));
    A.resize(n, n);
    b.setZero(n);
    if (n == 0) return;
    check_mask(graph, mask, "assemble_dc_mna");
    // Runs after the mask check and before any stamping, so a rejected circuit leaves A sized but
    // empty and b zero.
    refuse_devices_without_dc_model(graph, pool, "assemble_dc_mna");
    const Eigen::VectorXd x = Eigen::VectorXd::Zero(n);
    std::vector<Eigen::Triplet<double>> trips;
    // Room for four entries per branch plus one gmin diagonal per node.
    trips.reserve(4 * graph.num_branches() + graph.num_nodes());
    TripletSink J{trips};
    // s scales independent sources; e.g. s = 0.25 with a 12 V source stamps 3 V, and a 2 A current
    // source stamps 0.5 A.
    const double s = source_scale;
    std::uint64_t switch_index = 0;

    for (const Branch& br : graph.branches) {
        const std::int32_t a = br.node_a, bn = br.node_b;
        const Rec rec(pool, br.id);
        switch (br.kind) {
            case BranchKind::PassiveLinear: {
                const StoredKind kind = rec.kind();
                // Capacitors stamp nothing here, so they are open at DC.
                if (kind == StoredKind::Resistor)
                    conductance(J, b, x, a, bn, rec.as(&DevicePool::resistor_params).G);
                else if (kind == StoredKind::Inductor)
                    inductor_dc_short(J, a, bn, pool.branch_var_id_for_inductor(br.id, graph));
                break;
            }
            case BranchKind::Nonlinear: {
                const StoredKind kind = rec.kind();
                // A saturable inductor is a short at DC. A machine winding at standstill is its resistance:
                // v_a - v_b = R_s * i (no back-EMF without speed). Without a stamp the current unknown would
                // have an empty row and column.
                if (kind == StoredKind::SaturableInductor) {
                    inductor_dc_short(J, a, bn, pool.branch_var_id_for_inductor(br.id, graph));
                } else if (kind == StoredKind::PmsmMna) {
                    const std::int32_t k = pool.branch_var_id_for_inductor(br.id, graph);
                    inductor_dc_short(J, a, bn, k);
                    const double R_s = rec.as(&DevicePool::pmsm_mna_params).R_s;
                    // Row k then reads va − vb − (kInductorDcShortDiag + R_s)·i_k = 0; e.g. R_s =
                    // 0.5 Ω adds −0.5 to the diagonal. It is skipped at zero so the pattern holds
                    // only the short's entry.
                    if (R_s != 0.0) J.add(k, k, -R_s);
                }
                break;
            }
            case BranchKind::Source: {
                // Time-varying sources take their value at time t, all scaled by s; kinds outside
                // the list stamp nothing.
                source_branch(graph, rec, br, J, b, x, s, [&](const Rec& src) -> std::optional<double> {
                    switch (src.kind()) {
                        case StoredKind::VoltageSource:
                            return s * src.as(&DevicePool::voltage_source_params).V;
                        case StoredKind::PWMVoltageSource:
                            return s * pwm_value(src.as(&DevicePool::pwm_voltage_source_params), t);
                        case StoredKind::PulseVoltageSource:
                            return s * pulse_value(src.as(&DevicePool::pulse_voltage_source_params), t);
                        case StoredKind::SineVoltageSource:
                            return s * sine_value(src.as(&DevicePool::sine_voltage_source_params), t);
                        default:
                            return std::nullopt;
                    }
                });
                break;
            }
            case BranchKind::Switch: {
                switch_branch(rec, br, mask.get(switch_index), J, b, x);
                ++switch_index;
                break;
            }
        }
    }

    if (gmin > 0.0) {
        // gmin goes on the first num_nodes diagonal entries, capped at n; e.g. gmin = 1e-12 with 3
        // nodes adds it at (0,0), (1,1) and (2,2).
        const auto nodes = std::min<Eigen::Index>(n, static_cast<Eigen::Index>(graph.num_nodes()));
        for (Eigen::Index i = 0; i < nodes; ++i) trips.emplace_back(i, i, gmin);
    }
    // Repeated coordinates, such as a node diagonal hit by several branches plus gmin, are summed
    // here.
    A.setFromTriplets(trips.begin(), trips.end());
}

// ---- time-varying sources -------------------------------------------------------------------------------------

namespace {

template <class ValueFn>
void source_rhs(const DevicePool& pool, const Graph& graph, StoredKind family, Eigen::VectorXd& out,
                ValueFn&& value) {
    const auto n = static_cast<Eigen::Index>(pool.state_size(graph));
    // Resized only on a size mismatch and then zeroed, so out can be reused across time steps.
    if (out.size() != n) out.resize(n);
    out.setZero();
    for (const Branch& br : graph.branches) {
        if (br.kind != BranchKind::Source || pool.kind_of(br.id) != family) continue;
        // Subtracting matches the −V that voltage_source leaves at x = 0; e.g. a pulse at 5 V
        // gives out[k] = −5, filling the zero the split stamped for that branch.
        out[pool.branch_var_id_for_source(br.id, graph)] -= value(br.id);
    }
}

}  // namespace

void pulse_source_rhs(const DevicePool& pool, const Graph& graph, double t, Eigen::VectorXd& out) {
    // Only PulseVoltageSource branches contribute; every other entry of out stays zero.
    source_rhs(pool, graph, StoredKind::PulseVoltageSource, out,
               [&](std::int32_t id) { return pulse_value(pool.pulse_voltage_source_params(id), t); });
}

void pwm_source_rhs(const DevicePool& pool, const Graph& graph, double t, Eigen::VectorXd& out) {
    // Only PWMVoltageSource branches contribute, each valued at time t.
    source_rhs(pool, graph, StoredKind::PWMVoltageSource, out,
               [&](std::int32_t id) { return pwm_value(pool.pwm_voltage_source_params(id), t); });
}

void sine_source_rhs(const DevicePool& pool, const Graph& graph, double t, Eigen::VectorXd& out) {
    // Only SineVoltageSource branches contribute, each valued at time t.
    source_rhs(pool, graph, StoredKind::SineVoltageSource, out,
               [&](std::int32_t id) { return sine_value(pool.sine_voltage_source_params(id), t); });
}

}  // namespace pwl
