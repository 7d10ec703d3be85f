/*
 * Turns a switched circuit into per-mask linear systems dx/dt = A·x + b(t). resolve_current_mask
 * extracts a mask's state space through the cache the first time that mask is queried. It flips
 * the capacitor states into one fixed orientation and keeps the result as an entry keyed by the
 * mask. Every query (rhs, b_vector, the reconstructions, modal propagation) resolves first and
 * then reads the active entry. The time-varying sources are summed into an MNA-length vector u(t)
 * and mapped through that entry's projections. When an overlay is given, the inductor currents
 * seen in x are recorded so that overlay injections into groups tied only through inductors can be
 * measured and refused.
 */
#include "engine/circuit_adapter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include <Eigen/QR>
#include <fmt/format.h>

#include "circuit/pool.hpp"
#include "numerics/cache.hpp"
#include "numerics/stamps.hpp"
#include "numerics/state_space.hpp"

namespace dsed {

namespace {

// Three rounds of xor-shift and multiply spread each input bit over the whole 64-bit result, so
// chaining it over the mask words mixes every word into the hash.
std::uint64_t fmix(std::uint64_t z) noexcept {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// Gives false for an id the pool holds no record for, so such branches are skipped rather than
// asked for their kind.
bool kind_is(const pwl::DevicePool& pool, std::int32_t id, pwl::StoredKind k) {
    return pool.contains(id) && pool.kind_of(id) == k;
}

// The extraction orients each capacitor's state along its spanning forest, v(child) − v(parent): a capacitor
// that hangs from a later node (a link capacitor below a Y-capacitor to ground) reads the earlier node minus the
// later. The runs take x0 and return states in one fixed order whatever the forest: a capacitor to ground its
// other node, one between two nodes the later node minus the earlier. Flips the states that read the other way.
void orient_capacitor_states(const topology::Graph& graph, const pwl::DevicePool& pool, LtiCacheEntry& e) {
    // k pairs the k-th capacitor branch in graph order with state k. The walk stops as soon as k
    // runs past the states or reaches a state that is not a capacitor, and the remaining states
    // are left as they are.
    std::size_t k = 0;
    for (const topology::Branch& br : graph.branches) {
        if (br.kind != topology::BranchKind::PassiveLinear || !kind_is(pool, br.id, pwl::StoredKind::Capacitor))
            continue;
        if (k >= e.state_row_indices.size() || !e.state_is_cap[k]) return;
        const std::int32_t child = e.state_row_indices[k];
        // The state is measured at node `child`; the other end of the branch is its reference. For
        // a capacitor between nodes 2 and 5 with child 2, the state reads v2 − v5; other = 5 > 2,
        // so it is flipped to read v5 − v2. A ground end (-1) never flips.
        const std::int32_t other = child == br.node_a ? br.node_b : br.node_a;
        if (other >= 0 && other > child) {
            const auto j = static_cast<Eigen::Index>(k);
            // Negating state j is the change of variables x_j → −x_j. Row j and column j of A both
            // flip, so A(j,j) keeps its sign. b and the source projection flip in row j, and the
            // reconstruction reads the state through column j, so it flips there.
            e.A.row(j) *= -1.0;
            e.A.col(j) *= -1.0;
            e.b[j] = -e.b[j];
            e.b_projection.row(j) *= -1.0;
            e.full_from_state.col(j) *= -1.0;
        }
        ++k;
    }
}

}  // namespace

std::size_t SplitMixMaskHash::operator()(const topology::SwitchStateMask& m) const noexcept {
    // Seeding with the switch count makes masks with equal words but different widths hash apart;
    // each storage word is then folded in through fmix.
    std::uint64_t h = fmix(m.num_switches ^ 0x9e3779b97f4a7c15ull);
    const std::uint64_t* w = m.words();
    for (std::uint64_t i = 0; i < m.num_words; ++i) h = fmix(h ^ w[i]);
    return static_cast<std::size_t>(h);
}

template <class Mask>
NativeCircuitBuilderAdapter<Mask>::NativeCircuitBuilderAdapter(const topology::Graph& graph,
                                                              const pwl::DevicePool& pool,
                                                              pwl::PwlStateSpaceCache& cache, BExtraFn b_extra_fn)
    : graph_(&graph), pool_(&pool), cache_(&cache), b_extra_fn_(std::move(b_extra_fn)) {
    // Compares addresses, not contents: the cache must have been built over these very objects.
    if (&cache.graph() != &graph || &cache.pool() != &pool)
        throw std::invalid_argument(
            "NativeCircuitBuilderAdapter: the cache was built over another circuit's graph and pool; build it over "
            "this builder's");
    // Kept so resolve_current_mask can tell when the pool's parameter values have changed since
    // the entries were extracted.
    values_version_ = pool.values_version();
    num_branches_ = graph.num_branches();
    m_ = static_cast<Eigen::Index>(pool.state_size(graph));
    // tie_amps_ is indexed by MNA unknown (the values of state_row_indices), so it spans the full
    // MNA size rather than a mode's state count.
    tie_amps_ = Eigen::VectorXd::Zero(m_);
    mask_ = Mask(graph.num_switches());
    // Probes: which source families vary in time (a pool without a record for a branch skips it).
    const auto nb = static_cast<std::int32_t>(graph.num_branches());
    // An overlay can make b depend on t in any way, so having one alone counts as dynamic.
    if (b_extra_fn_) {
        has_dynamic_sources = true;
    } else {
        for (std::int32_t i = 0; i < nb && !has_dynamic_sources; ++i)
            has_dynamic_sources = kind_is(pool, i, pwl::StoredKind::PWMVoltageSource) ||
                                  kind_is(pool, i, pwl::StoredKind::SineVoltageSource) ||
                                  kind_is(pool, i, pwl::StoredKind::PulseVoltageSource);
    }
    // sine_only_sources decides whether ensure_modal_data may fold the sources into an augmented
    // linear system. The loop stops at the first PWM or pulse source, since either rules that out.
    // With an overlay the flag stays false.
    if (has_dynamic_sources && !b_extra_fn_) {
        bool sine = false, other = false;
        for (std::int32_t i = 0; i < nb && !other; ++i) {
            other = kind_is(pool, i, pwl::StoredKind::PWMVoltageSource) ||
                    kind_is(pool, i, pwl::StoredKind::PulseVoltageSource);
            sine = sine || kind_is(pool, i, pwl::StoredKind::SineVoltageSource);
        }
        sine_only_sources = sine && !other;
    }
}

template <class Mask>
void NativeCircuitBuilderAdapter<Mask>::check_circuit_unchanged() const {
    // Only the branch count is compared against the count taken at construction.
    if (graph_->num_branches() != num_branches_)
        throw std::runtime_error(fmt::format(
            "NativeCircuitBuilderAdapter: the circuit has {} branches but had {} when the adapter was made; make a "
            "new adapter",
            graph_->num_branches(), num_branches_));
}

template <class Mask>
void NativeCircuitBuilderAdapter<Mask>::set_mask(const Mask& m) {
    check_circuit_unchanged();
    topology::check_mask_width(m, graph_->num_switches(), "NativeCircuitBuilderAdapter::set_mask");
    topology::assign_mask(mask_, m);
    has_mask_ = true;
    // Clearing active_ defers the extraction to the first query that resolves the new mask.
    active_ = nullptr;
}

template <class Mask>
Mask NativeCircuitBuilderAdapter<Mask>::current_mask() const {
    if (!has_mask_)
        throw std::runtime_error(
            "NativeCircuitBuilderAdapter: current_mask not set. The scheduler should call set_mask() before any rhs "
            "/ A_matrix / b_vector query.");
    return mask_;
}

template <class Mask>
void NativeCircuitBuilderAdapter<Mask>::resolve_current_mask() {
    // Parameter values changed since these entries were extracted: their matrices are stale, the active one too.
    // A run holds references into the active entry, so within a run the change is taken at its next mask.
    if (pool_->values_version() != values_version_ && (!active_ || !in_use())) {
        active_ = nullptr;
        entries_.clear();
        values_version_ = pool_->values_version();
    }
    // An active entry is reused until set_mask or a version change clears it, so repeated queries
    // at one mask skip the map lookup.
    if (active_) return;
    if (!has_mask_) throw std::runtime_error("NativeCircuitBuilderAdapter: current_mask not set");
    auto it = entries_.find(mask_);
    if (it == entries_.end()) {
        // An extraction that throws leaves before anything is inserted, so the same mask is
        // attempted again on its next query.
        pwl::LtiStateSpace ss = cache_->compute_lti_state_space(mask_, 1e-6, 5e-7);
        LtiCacheEntry e;
        e.A = std::move(ss.A);
        e.b = std::move(ss.b);
        e.b_projection = std::move(ss.b_projection);
        e.state_row_indices = std::move(ss.state_row_indices);
        e.state_is_cap = std::move(ss.state_is_cap);
        e.full_from_state = std::move(ss.x_projection);
        e.full_offset = std::move(ss.x_offset);
        e.full_from_sources = std::move(ss.x_b_projection);
        e.ties = std::move(ss.inductor_ties);
        // The flip happens before the entry is stored, so every later reader of A, b and the
        // projections sees the fixed orientation.
        orient_capacitor_states(*graph_, *pool_, e);
        // Only modes with ties need the driven-current measure, which costs a complete orthogonal
        // decomposition of A.
        if (!e.ties.empty()) e.driven_amps = driven_inductor_amps(e);
        it = entries_.emplace(mask_, std::move(e)).first;
    }
    active_ = &it->second;
}

template <class Mask>
void NativeCircuitBuilderAdapter<Mask>::source_vector_at(double t, Eigen::VectorXd& u) {
    pwl::pwm_source_rhs(*pool_, *graph_, t, u);
    // The three source families are evaluated one after another; sine and pulse go through the
    // scratch u_part_ and are added onto u.
    pwl::sine_source_rhs(*pool_, *graph_, t, u_part_);
    u += u_part_;
    pwl::pulse_source_rhs(*pool_, *graph_, t, u_part_);
    u += u_part_;
    if (b_extra_fn_) {
        const Eigen::VectorXd extra = b_extra_fn_(t);
        if (extra.size() != u.size())
            throw std::invalid_argument(fmt::format(
                "NativeCircuitBuilderAdapter: b_extra_fn returned {} entries but the circuit has {} MNA unknowns",
                extra.size(), u.size()));
        // Ties belong to the active entry, so the overlay check runs only once a mode has been
        // resolved.
        if (active_) require_ties_kept(extra, t);
        u += extra;
    }
}

template <class Mask>
void NativeCircuitBuilderAdapter<Mask>::b_vector(double t, Eigen::VectorXd& out) {
    resolve_current_mask();
    out = active_->b;
    // b(t) = b + b_projection·u(t); without dynamic sources u is never built and the constant b is
    // returned.
    if (has_dynamic_sources) {
        source_vector_at(t, u_);
        out.noalias() += active_->b_projection * u_;
    }
}

template <class Mask>
void NativeCircuitBuilderAdapter<Mask>::rhs(double t, const Eigen::VectorXd& x, Eigen::VectorXd& out) {
    resolve_current_mask();
    const LtiCacheEntry& e = *active_;
    if (x.size() != e.A.cols())
        throw std::invalid_argument(fmt::format(
            "NativeCircuitBuilderAdapter::rhs: x has {} entries but the mode has {} states", x.size(), e.A.cols()));
    // Records the inductor currents of x, so a later overlay check in source_vector_at measures
    // against them.
    note_tie_currents(x);
    out.noalias() = e.A * x;
    out += e.b;
    if (has_dynamic_sources) {
        source_vector_at(t, u_);
        out.noalias() += e.b_projection * u_;
    }
}

template <class Mask>
Eigen::VectorXd NativeCircuitBuilderAdapter<Mask>::reconstruct_full_state(double t, const Eigen::VectorXd& x) {
    resolve_current_mask();
    const LtiCacheEntry& e = *active_;
    if (x.size() != e.full_from_state.cols())
        throw std::invalid_argument(fmt::format(
            "NativeCircuitBuilderAdapter::reconstruct_full_state: x has {} entries but the mode has {} states",
            x.size(), e.full_from_state.cols()));
    note_tie_currents(x);
    Eigen::VectorXd y = e.full_from_state * x + e.full_offset;
    if (has_dynamic_sources) {
        source_vector_at(t, u_);
        y.noalias() += e.full_from_sources * u_;
    }
    return y;
}

template <class Mask>
template <bool kMagnitude>
typename NativeCircuitBuilderAdapter<Mask>::NodePair NativeCircuitBuilderAdapter<Mask>::reconstruct_two_rows(
    std::int32_t a, std::int32_t b, double t, const Eigen::VectorXd& x) {
    resolve_current_mask();
    const LtiCacheEntry& e = *active_;
    // Sources are evaluated only when some node is not ground. note_tie_currents indexes x by
    // state, so it runs only when x has the mode's state length.
    if (has_dynamic_sources && (a >= 0 || b >= 0)) {
        if (x.size() == e.A.cols()) note_tie_currents(x);
        source_vector_at(t, u_);
    }
    NodePair out;
    // One pass over a row: its dot product with v, and the sum of the terms' magnitudes.
    auto row_terms = [&](const Eigen::MatrixXd& M, std::int32_t n, const Eigen::VectorXd& v) {
        double r = 0.0;
        for (Eigen::Index j = 0; j < v.size(); ++j) {
            const double term = M(n, j) * v[j];
            r += term;
            out.magnitude += std::abs(term);
        }
        return r;
    };
    auto v = [&](std::int32_t n) {
        // Ground (-1) reads 0 and adds nothing to the magnitude.
        if (n < 0) return 0.0;
        double r = e.full_offset[n];
        // The offset counts toward the magnitude as well. Terms 1000 and −999.5 plus an offset of
        // 0.25 give v = 0.75 with magnitude 1999.75, the scale its rounding error follows.
        if constexpr (kMagnitude) {
            r += row_terms(e.full_from_state, n, x);
            out.magnitude += std::abs(e.full_offset[n]);
            if (has_dynamic_sources) r += row_terms(e.full_from_sources, n, u_);
        } else {
            r += e.full_from_state.row(n).dot(x);
            if (has_dynamic_sources) r += e.full_from_sources.row(n).dot(u_);
        }
        return r;
    };
    // out.magnitude accumulates over both nodes, so it is the scale for the rounding of va − vb as
    // well.
    out.va = v(a);
    out.vb = v(b);
    return out;
}

template <class Mask>
std::pair<double, double> NativeCircuitBuilderAdapter<Mask>::node_voltages(std::int32_t a, std::int32_t b, double t,
                                                                          const Eigen::VectorXd& x) {
    const NodePair p = reconstruct_two_rows<false>(a, b, t, x);
    return {p.va, p.vb};
}

template <class Mask>
typename NativeCircuitBuilderAdapter<Mask>::NodePair NativeCircuitBuilderAdapter<Mask>::node_voltages_with_magnitude(
    std::int32_t a, std::int32_t b, double t, const Eigen::VectorXd& x) {
    return reconstruct_two_rows<true>(a, b, t, x);
}

template <class Mask>
void NativeCircuitBuilderAdapter<Mask>::ensure_modal_data(LtiCacheEntry& e) {
    if (e.modal.modal_tried) return;
    // The flag is set before anything is built, so a mode whose decomposition failed or threw is
    // not decomposed again.
    e.modal.modal_tried = true;
    // Constant sources alone: A is decomposed with b as its forcing. Sine sources only: the
    // augmented system is built. Any PWM or pulse source, or an overlay: nothing is built here.
    if (!has_dynamic_sources) {
        e.modal.basis = build_modal_basis(e.A);
        e.modal.forcing = e.b;
    } else if (sine_only_sources) {
        build_augmented_modal_system(e);
    }
    if (e.modal.basis.valid) {
        e.modal.step_limit = modal_step_limit(e.modal.basis);
        // forcing_modal is computed once per mode, so each propagation only has to map the state.
        e.modal.forcing_modal = e.modal.basis.V_inv * e.modal.forcing.cast<std::complex<double>>();
    }
}

template <class Mask>
const ModalBasis& NativeCircuitBuilderAdapter<Mask>::projection_basis() {
    resolve_current_mask();
    LtiCacheEntry& e = *active_;
    if (!e.projection_tried) {
        // The flag keeps a defective (invalid) result as it is, rather than decomposing A again at
        // every event.
        e.projection_tried = true;
        ensure_modal_data(e);
        // Without time-varying sources the modal basis is the decomposition of A itself.
        e.projection = (!has_dynamic_sources && e.modal.basis.valid) ? e.modal.basis : build_modal_basis(e.A);
    }
    return e.projection;
}

template <class Mask>
const SlowSplit& NativeCircuitBuilderAdapter<Mask>::slow_split(double rate) {
    const ModalBasis& basis = projection_basis();
    LtiCacheEntry& e = *active_;
    // The split is rebuilt whenever the requested rate differs from the one last built for, so
    // alternating between two rates rebuilds it each time.
    if (!e.slow_tried || e.slow.rate != rate) {
        e.slow_tried = true;
        e.slow = build_slow_split(basis, rate);
    }
    return e.slow;
}

template <class Mask>
void NativeCircuitBuilderAdapter<Mask>::build_augmented_modal_system(LtiCacheEntry& e) {
    struct SineTerm {
        std::int32_t row;
        double omega, amplitude, phase;
    };
    std::vector<SineTerm> terms;
    Eigen::VectorXd u_dc = Eigen::VectorXd::Zero(m_);
    const auto nb = static_cast<std::int32_t>(graph_->num_branches());
    for (std::int32_t l = 0; l < nb; ++l) {
        if (graph_->branch(static_cast<std::size_t>(l)).kind != topology::BranchKind::Source) continue;
        if (!kind_is(*pool_, l, pwl::StoredKind::SineVoltageSource)) continue;
        const auto& p = pool_->sine_voltage_source_params(l);
        const std::int32_t row = pool_->branch_var_id_for_source(l, *graph_);
        // The DC part of each sine source is gathered into u_dc, negated as the source enters the
        // MNA vector, and later folded into the constant forcing.
        u_dc[row] -= p.v_dc;
        // ω = 2π·f; a source with f ≤ 0 contributes only its DC part.
        if (p.frequency > 0) terms.push_back({row, 6.283185307179586 * p.frequency, p.v_amplitude, p.phase});
    }
    const Eigen::Index n = e.A.rows();
    std::vector<Eigen::VectorXd> S, C;
    std::vector<double>& omegas = e.modal.omegas;
    omegas.clear();
    for (const SineTerm& s : terms) {
        // Sources at exactly the same ω share one oscillator pair. The comparison is exact, so
        // frequencies that differ by any rounding get separate pairs.
        std::size_t j = 0;
        while (j < omegas.size() && omegas[j] != s.omega) ++j;
        if (j == omegas.size()) {
            omegas.push_back(s.omega);
            S.push_back(Eigen::VectorXd::Zero(n));
            C.push_back(Eigen::VectorXd::Zero(n));
        }
        const Eigen::VectorXd col = -e.b_projection.col(s.row);  // the source enters the MNA vector negated
        // A·sin(ωt + φ) = A·cos φ·sin ωt + A·sin φ·cos ωt. So the column scaled by cos φ
        // multiplies the sin state, and the column scaled by sin φ multiplies the cos state.
        S[j] += s.amplitude * std::cos(s.phase) * col;
        C[j] += s.amplitude * std::sin(s.phase) * col;
    }
    const auto q = static_cast<Eigen::Index>(omegas.size());
    // The augmented size is k = n + 2q; for example, 3 states and two distinct frequencies give a
    // 7×7 system.
    const Eigen::Index k = n + 2 * q;
    Eigen::MatrixXd M = Eigen::MatrixXd::Zero(k, k);
    M.topLeftCorner(n, n) = e.A;
    for (Eigen::Index j = 0; j < q; ++j) {
        M.block(0, n + 2 * j, n, 1) = S[static_cast<std::size_t>(j)];
        M.block(0, n + 2 * j + 1, n, 1) = C[static_cast<std::size_t>(j)];
        // d(sin ωt)/dt = ω·cos ωt and d(cos ωt)/dt = −ω·sin ωt, so this 2×2 block makes each pair
        // an exact oscillator.
        M(n + 2 * j, n + 2 * j + 1) = omegas[static_cast<std::size_t>(j)];
        M(n + 2 * j + 1, n + 2 * j) = -omegas[static_cast<std::size_t>(j)];
    }
    e.modal.forcing = Eigen::VectorXd::Zero(k);
    // Only the first n rows get constant forcing; the oscillator rows evolve on their own.
    e.modal.forcing.head(n) = e.b + e.b_projection * u_dc;
    e.modal.basis = build_modal_basis(M);
}

template <class Mask>
void NativeCircuitBuilderAdapter<Mask>::propagate_analytic(double t, const Eigen::VectorXd& x, double dt,
                                                           Eigen::VectorXd& out) {
    resolve_current_mask();
    LtiCacheEntry& e = *active_;
    ensure_modal_data(e);
    const Eigen::Index n = e.A.rows();
    if (x.size() != n)
        throw std::invalid_argument(fmt::format(
            "NativeCircuitBuilderAdapter::propagate_analytic: x has {} entries but the mode has {} states", x.size(),
            n));
    note_tie_currents(x);
    if (!e.modal.basis.valid)
        throw std::logic_error("NativeCircuitBuilderAdapter::propagate_analytic: the mode has no modal basis");
    // With no frequencies, x propagates directly in the mode's own basis, with no oscillator
    // states.
    if (e.modal.omegas.empty()) {
        propagate_modal_coords(e.modal.basis, x, e.modal.forcing_modal, dt, out, modal_scratch_);
        return;
    }
    const auto q = static_cast<Eigen::Index>(e.modal.omegas.size());
    z_.resize(n + 2 * q);
    z_.head(n) = x;
    for (Eigen::Index j = 0; j < q; ++j) {
        const double w = e.modal.omegas[static_cast<std::size_t>(j)];
        // The oscillators are seeded from the absolute time t, so their phases match the sources'
        // own sin(ωt + φ).
        z_[n + 2 * j] = std::sin(w * t);
        z_[n + 2 * j + 1] = std::cos(w * t);
    }
    propagate_modal_coords(e.modal.basis, z_, e.modal.forcing_modal, dt, z_out_, modal_scratch_);
    // Only the circuit states are returned; the advanced oscillator values are dropped and rebuilt
    // from t on the next call.
    out = z_out_.head(n);
}

template <class Mask>
void NativeCircuitBuilderAdapter<Mask>::note_tie_currents(const Eigen::VectorXd& x) {
    // Without an overlay there is nothing to check against, so nothing is recorded.
    if (!b_extra_fn_) return;
    // tie_amps_ is overwritten with the latest magnitude of each tied inductor, while
    // carried_amps_ only grows over a run until AdapterUseGuard resets it.
    for (const pwl::InductorTie& tie : active_->ties)
        for (const std::int32_t k : tie.states)
            tie_amps_[active_->state_row_indices[static_cast<std::size_t>(k)]] = std::abs(x[k]);
    for (Eigen::Index k = 0; k < x.size(); ++k)
        if (!active_->state_is_cap[static_cast<std::size_t>(k)]) carried_amps_ = std::max(carried_amps_, std::abs(x[k]));
}

// The steps hold the current sum of a group tied only through inductors fixed: an injection of b_extra_fn that
// changes it would be dropped without a word, while the fixed step carries it. Only a net within the rounding of
// the circuit's own currents is no change: the overlay's entries there, the group's fixed sum, the currents its
// inductors carry as last seen, the largest any inductor has carried in the run, and the currents the sources
// drive the inductors to (the inductors may carry nothing when the run starts, and an overlay computed from the
// circuit's quantities rounds at their scale). Voltages and conductances are no measure: 1 kV over a closed
// switch of 1e6 S makes no current of 1e9 A.
template <class Mask>
double NativeCircuitBuilderAdapter<Mask>::driven_inductor_amps(const LtiCacheEntry& e) {
    // The mode's equilibrium A·x + b = 0, least squares where a tie leaves A singular (the tied sum is free and
    // comes out 0): its inductor currents are what the constant sources drive.
    const Eigen::VectorXd x = Eigen::CompleteOrthogonalDecomposition<Eigen::MatrixXd>(e.A).solve(-e.b);
    // Non-finite entries are ignored, so the measure is the largest finite inductor current of the
    // solution.
    double amps = 0.0;
    for (Eigen::Index k = 0; k < x.size(); ++k)
        if (!e.state_is_cap[static_cast<std::size_t>(k)] && std::isfinite(x[k])) amps = std::max(amps, std::abs(x[k]));
    return amps;
}

template <class Mask>
void NativeCircuitBuilderAdapter<Mask>::require_ties_kept(const Eigen::VectorXd& extra, double t) const {
    for (const pwl::InductorTie& tie : active_->ties) {
        // net is the overlay's signed current into the group, sum the total of its entries'
        // magnitudes, and carried the tied inductors' last-seen currents.
        double net = 0.0, sum = 0.0, carried = 0.0;
        for (const std::int32_t k : tie.nodes) {
            net += extra[k];
            sum += std::abs(extra[k]);
        }
        for (const std::int32_t k : tie.states)
            carried += tie_amps_[active_->state_row_indices[static_cast<std::size_t>(k)]];
        // The tolerance is 64·eps times the largest of the scales. A group whose inductors carry
        // 10 A lets net currents up to about 1.4e-13 A pass.
        if (std::abs(net) <= 64.0 * std::numeric_limits<double>::epsilon() *
                                 std::max({sum, std::abs(tie.sum), carried, carried_amps_, active_->driven_amps}))
            continue;
        throw std::invalid_argument(fmt::format(
            "NativeCircuitBuilderAdapter: b_extra_fn injects a net current of {:.6g} A at t = {:.9g} into the nodes "
            "around '{}', which reach the rest of the circuit only through inductors; the engine holds the sum of "
            "those inductors' currents fixed and cannot follow it. Add a resistor from those nodes to ground (e.g. "
            "1 M\xCE\xA9) or use the fixed-step run_transient",
            net, t, graph_->nodes[static_cast<std::size_t>(tie.nodes.front())].name));
    }
}

template <class Mask>
bool NativeCircuitBuilderAdapter<Mask>::restore_inductor_ties(Eigen::VectorXd& x) {
    resolve_current_mask();
    note_tie_currents(x);
    bool moved = false;
    for (const pwl::InductorTie& tie : active_->ties) {
        double sum = 0.0, gain = 0.0;
        // sum is the tie's signed current total, and gain is how much that total changes per unit
        // of movement along `direction`.
        for (std::size_t l = 0; l < tie.states.size(); ++l) {
            sum += tie.sign[l] * x[tie.states[l]];
            gain += tie.sign[l] * tie.direction[l];
        }
        // For signs (1, 1), directions (0.5, 0.5), tie.sum 2 and a current sum of 1.9: gain is 1
        // and delta is 0.1, so each state rises by 0.05 and the sum returns to 2.
        const double delta = (tie.sum - sum) / gain;
        // A zero gain gives an infinite or NaN delta, which is skipped, and a tie that already
        // holds exactly is left as it is.
        if (delta == 0.0 || !std::isfinite(delta)) continue;
        for (std::size_t l = 0; l < tie.states.size(); ++l) x[tie.states[l]] += delta * tie.direction[l];
        moved = true;
    }
    return moved;
}

template <class Mask>
std::uint32_t NativeCircuitBuilderAdapter<Mask>::mode_id_of(const Mask& m) {
    auto it = mode_ids_.find(m);
    // Ids are handed out densely in order of first sight (0, 1, 2, …), and a mask keeps its id for
    // the adapter's life.
    if (it == mode_ids_.end()) it = mode_ids_.emplace(m, static_cast<std::uint32_t>(mode_ids_.size())).first;
    return it->second;
}

template <class Mask>
Eigen::MatrixXd NativeCircuitBuilderAdapter<Mask>::build_states_full(const PedRunResult<Mask>& r) {
    Eigen::MatrixXd out;
    // The samples' masks are replayed through set_mask, so the adapter's current mask ends at the
    // last sample's. The matrix is sized at the first sample, once the full-state width is known,
    // and stays 0×0 when no rows are produced.
    for_each_full_state(r, [&](std::size_t j, const Eigen::VectorXd& full) {
        if (j == 0) out.resize(static_cast<Eigen::Index>(r.num_samples()), full.size());
        out.row(static_cast<Eigen::Index>(j)) = full.transpose();
    });
    return out;
}

// Matches the extern declaration in the header, so the member templates are compiled for this mask
// type only here.
template class NativeCircuitBuilderAdapter<topology::SwitchStateMask>;

}  // namespace dsed
