/*
 * Caches, per switch mask, the factorised step system A·x = -(b + b_constant) of a
 * piecewise-linear circuit, so that a run can solve each step without reassembling. Two sorted,
 * parallel key/value maps hold the entries: SegmentMap keeps one PwlSegment per mask at the
 * cache's dt (matrix, constant vector, sparse LU and, for small well-conditioned systems, a dense
 * -A⁻¹), and EventSolverMap keeps a few extra factorisations for steps of another dt. build
 * factorises all 2^N masks up front in Gray order, while build_lazy leaves the map empty and
 * lookup_checked builds each mask on first use, evicting least-recently-used segments under a byte
 * budget. solve and solve_at first check that the circuit's size and device values still match the
 * snapshot taken at build, then check the mask width and right-hand side length, and only then
 * find or build the segment. CacheUseGuard marks the cache as held by one thread for a run; build
 * and build_lazy refuse while it is held.
 */
#include "numerics/cache.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <utility>
#include <vector>

#include "circuit/pool.hpp"
#include "numerics/cache_detail.hpp"
#include "numerics/dense_propagator.hpp"
#include "numerics/diagnostics.hpp"
#include "numerics/out_of_memory.hpp"
#include "numerics/sparse.hpp"
#include "numerics/stamps.hpp"

namespace pwl {

using topology::SwitchStateMask;
using SpMatD = Eigen::SparseMatrix<double>;

// Largest eps·‖|P|·|A|‖∞ for which a segment keeps its dense propagator (see propagator_well_conditioned).
// Measured over small converters: masks whose products agree with the sparse factor over whole runs stay below
// 1e-10; a capacitor in a group held only by off conductances (1 nS and less) or a megohm bleeder gives 1e-7
// and more.
constexpr double kMaxDenseRounding = 1e-9;

// ---- SegmentBuildError ----------------------------------------------------------------------------------------

std::string SegmentBuildError::message() const {
    // Any kind other than the two singular codes, such as kNotBuilt, reads as "no segment built".
    const char* cause = kind == kStructurallySingular  ? "structurally singular"
                        : kind == kNumericallySingular ? "numerically singular"
                                                       : "no segment built";
    return fmt::format("PwlStateSpaceCache: {} for mask {} (dt={}){}", cause, mask.to_string(), dt, detail);
}

// ---- PwlSegment / EventSolverEntry (out of line: the solver type is only forward-declared in the header) ------

PwlSegment::PwlSegment() = default;
PwlSegment::~PwlSegment() = default;
PwlSegment::PwlSegment(PwlSegment&&) noexcept = default;
PwlSegment& PwlSegment::operator=(PwlSegment&&) noexcept = default;

EventSolverEntry::EventSolverEntry() = default;
EventSolverEntry::~EventSolverEntry() = default;
EventSolverEntry::EventSolverEntry(EventSolverEntry&&) noexcept = default;
EventSolverEntry& EventSolverEntry::operator=(EventSolverEntry&&) noexcept = default;

// A byte estimate from the matrix's nonzeros, the constant vector's length and the column count,
// plus 8 bytes per dense propagator entry and whatever the solver reports. For example, 10
// nonzeros, length 4, 4 columns, no propagator and no solver give 4·(30+8+4)+4 = 172. Both build's
// up-front refusal and lazy eviction are measured with it.
std::int64_t segment_resident_bytes(const PwlSegment& s) {
    const std::int64_t nnz = s.A.nonZeros();
    const std::int64_t len = s.b_constant.size();
    const std::int64_t cols = s.A.cols();
    const std::int64_t dense = 8 * static_cast<std::int64_t>(s.propagator.size());
    return 4 * (3 * nnz + 2 * len + cols) + 4 + dense + (s.solver ? s.solver->memory_bytes() : 0);
}

// ---- SegmentMap / EventSolverMap ------------------------------------------------------------------------------

namespace {

// Keys must be sorted ascending by the mask's operator<. Returns the first position whose key is
// not less than `mask`, or keys.size() when every key is smaller.
template <class Keys>
std::size_t lower_index(const Keys& keys, const SwitchStateMask& mask) noexcept {
    return static_cast<std::size_t>(std::lower_bound(keys.begin(), keys.end(), mask) - keys.begin());
}

// -1 when absent. The single equality test is enough only because the keys are sorted and
// distinct.
template <class Keys>
std::ptrdiff_t find_index(const Keys& keys, const SwitchStateMask& mask) noexcept {
    const std::size_t i = lower_index(keys, mask);
    return (i < keys.size() && keys[i] == mask) ? static_cast<std::ptrdiff_t>(i) : -1;
}

// False when the key was already there (the resident value is kept).
template <class Keys, class Values, class V>
bool sorted_insert(Keys& keys, Values& values, const SwitchStateMask& mask, V&& value) {
    // upper_bound lands after any equal key, so the key just before `pos` is the only one that can
    // match. For keys {1,3} and mask 3, pos is end() and pos-1 holds 3, so the call returns false
    // and `value` is never forwarded; the caller's value is left as it was.
    const auto pos = std::upper_bound(keys.begin(), keys.end(), mask);
    if (pos != keys.begin() && *(pos - 1) == mask) return false;
    const auto off = pos - keys.begin();
    keys.insert(pos, mask);
    // The same offset is used in both vectors, keeping keys[i] paired with values[i].
    values.insert(values.begin() + off, std::forward<V>(value));
    return true;
}

}  // namespace

std::ptrdiff_t SegmentMap::find(const SwitchStateMask& mask) const noexcept { return find_index(keys_, mask); }

void SegmentMap::insert(const SwitchStateMask& mask, PwlSegment&& seg) {
    // version_ moves only when a key was really added. erase_at and clear always move it, even
    // when clear empties an already empty map.
    if (sorted_insert(keys_, segs_, mask, std::move(seg))) ++version_;
}

void SegmentMap::erase_at(std::size_t i) {
    keys_.erase(keys_.begin() + static_cast<std::ptrdiff_t>(i));
    segs_.erase(segs_.begin() + static_cast<std::ptrdiff_t>(i));
    ++version_;
}

void SegmentMap::clear() noexcept {
    keys_.clear();
    segs_.clear();
    ++version_;
}

// Sorts a permutation of indices rather than the vectors, so each mask stays paired with its
// segment; both inputs are moved from and `segs` must be at least as long as `keys`. When a mask
// repeats, only one of its segments is kept, and since std::sort is not stable, which one is not
// fixed.
void SegmentMap::assign(std::vector<SwitchStateMask>&& keys, std::vector<PwlSegment>&& segs) {
    std::vector<std::size_t> order(keys.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    clear();
    keys_.reserve(order.size());
    segs_.reserve(order.size());
    for (std::size_t i : order) {
        if (!keys_.empty() && keys_.back() == keys[i]) continue;
        keys_.push_back(std::move(keys[i]));
        segs_.push_back(std::move(segs[i]));
    }
}

std::ptrdiff_t EventSolverMap::find(const SwitchStateMask& mask) const noexcept { return find_index(keys_, mask); }

void EventSolverMap::insert(const SwitchStateMask& mask, EventSolverEntry&& entry) {
    // A duplicate mask leaves the resident entry in place, and no version counter is kept for this
    // map.
    sorted_insert(keys_, entries_, mask, std::move(entry));
}

void EventSolverMap::erase_at(std::size_t i) {
    keys_.erase(keys_.begin() + static_cast<std::ptrdiff_t>(i));
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
}

void EventSolverMap::clear() noexcept {
    keys_.clear();
    entries_.clear();
}

// ---- construction, checks -------------------------------------------------------------------------------------

void require_cache_of(const PwlStateSpaceCache& cache, const topology::Graph& graph, const DevicePool& pool,
                      const char* where) {
    // Compares addresses, so a cache built on a copy of the same graph or pool still counts as
    // another one.
    const bool other_graph = &cache.graph() != &graph, other_pool = &cache.pool() != &pool;
    if (other_graph || other_pool)
        throw std::invalid_argument(fmt::format(
            "{}: the cache belongs to another {} than the {} given; a cache answers only for the graph and pool it "
            "was constructed with (make one with PwlStateSpaceCache(graph, pool) for this circuit)",
            where, other_graph ? (other_pool ? "graph and pool" : "graph") : "pool",
            other_graph && other_pool ? "ones" : "one"));
}

// Walks the pool's records in stored order. `first`, when given, receives the id of the first
// record of a reactive or dynamic kind. Failing that, if the pool counts inductors, it receives
// the first inductor ordinal's id, or -1 when that list is empty. It is left untouched when false
// is returned.
bool has_dynamic_elements(const DevicePool& pool, std::int32_t* first) {
    const auto& ids = pool.records.ids();
    const auto& values = pool.records.values();
    for (std::size_t k = 0; k < ids.size(); ++k) {
        switch (kind_of(values[k])) {
            case StoredKind::Capacitor:
            case StoredKind::Inductor:
            case StoredKind::SaturableInductor:
            case StoredKind::NonlinearCapacitor:
            case StoredKind::LauritzenDiode:
            case StoredKind::PmsmMna:
                if (first) *first = ids[k];
                return true;
            default: break;
        }
    }
    if (pool.num_inductors > 0) {
        if (first) *first = pool.inductor_ordinals.ids().empty() ? -1 : pool.inductor_ordinals.ids().front();
        return true;
    }
    return false;
}

// Only pointers are kept: the graph and pool must outlive the cache. Counters start at zero, and
// the shape snapshot is taken now so that checks work before any build.
PwlStateSpaceCache::PwlStateSpaceCache(const topology::Graph& graph, DevicePool& pool) : graph_(&graph), pool_(&pool) {
    require_same_circuit(graph, pool, "PwlStateSpaceCache");
    for (auto& c : counters_) c.store(0, std::memory_order_relaxed);
    record_shape();
}

PwlStateSpaceCache::~PwlStateSpaceCache() = default;

// The snapshot that shape_current compares against, retaken by build and build_lazy. The switch
// count is stored here but checked per call by check_width, not by shape_current.
void PwlStateSpaceCache::record_shape() noexcept {
    shape_state_size_ = pool_->state_size(*graph_);
    shape_branches_ = graph_->num_branches();
    shape_switches_ = graph_->num_switches();
    shape_values_version_ = pool_->values_version();
}

// The checks run on every solve: the tests are inline there, the messages are built out of line.
inline bool PwlStateSpaceCache::shape_current() const noexcept {
    // values_version catches device updates that change no size, and so would otherwise leave
    // stale factors in use without notice.
    return pool_->state_size(*graph_) == shape_state_size_ && graph_->num_branches() == shape_branches_ &&
           pool_->values_version() == shape_values_version_;
}

inline void PwlStateSpaceCache::check_shape_inline(const char* where) const {
    if (shape_current()) [[likely]]
        return;
    const std::size_t n = pool_->state_size(*graph_);
    const std::size_t nb = graph_->num_branches();
    // When the size and the values both changed, the size change is the one reported.
    if (n != shape_state_size_ || nb != shape_branches_) throw_shape_changed(where, n, nb);
    throw_values_changed(where);
}

void PwlStateSpaceCache::check_shape(const char* where) const { check_shape_inline(where); }

void PwlStateSpaceCache::throw_shape_changed(const char* where, std::size_t n, std::size_t nb) const {
    throw std::runtime_error(fmt::format(
        "{}: the circuit changed after the cache was built (state size {} -> {}, branches {} -> {}); call "
        "build or build_lazy again before solving",
        where, shape_state_size_, n, shape_branches_, nb));
}

void PwlStateSpaceCache::throw_values_changed(const char* where) const {
    throw std::runtime_error(fmt::format(
        "{}: device values in the pool changed after this cache factorised them (an update_* call, or "
        "refactor_parametric through another cache); use refactor_parametric on this cache or call build or "
        "build_lazy again before solving",
        where));
}

std::uint64_t PwlStateSpaceCache::expected_width() const noexcept { return shape_switches_; }

inline void PwlStateSpaceCache::check_rhs(const Eigen::VectorXd& b, const char* where) const {
    // The length must match exactly: a longer b is refused too, not truncated.
    if (static_cast<std::size_t>(b.size()) != shape_state_size_) [[unlikely]]
        throw_rhs_length(b, where);
}

void PwlStateSpaceCache::throw_rhs_length(const Eigen::VectorXd& b, const char* where) const {
    throw std::invalid_argument(
        fmt::format("{}: b has {} entries but the circuit has {} unknowns", where, b.size(), shape_state_size_));
}

inline void PwlStateSpaceCache::check_width(const SwitchStateMask& mask, const char* where) const {
    // The inline test only compares widths; the message is left to check_mask_width, called just
    // on a mismatch.
    if (mask.num_switches != shape_switches_) [[unlikely]]
        topology::check_mask_width(mask, expected_width(), where);
}

// The step a cache is built for: negative has no meaning, 0 builds the static system.
void PwlStateSpaceCache::check_dt(double dt, const char* where) {
    // NaN and ±inf fail the isfinite test. A -0.0 passes, since -0.0 < 0.0 is false.
    if (!std::isfinite(dt) || dt < 0.0)
        throw std::invalid_argument(fmt::format(
            "{}: dt must be finite and >= 0 (the run's step, or 0 for a static cache), got {}", where, dt));
}

void PwlStateSpaceCache::require_idle(const char* where) const {
    // in_use reflects a live CacheUseGuard, set in its constructor and cleared in its destructor.
    if (in_use())
        throw std::runtime_error(fmt::format(
            "{}: the cache is in use by a running simulation; call this between runs, not during one", where));
}

void PwlStateSpaceCache::require_idle_or_held_here(const char* where) const {
    // The thread that holds the guard may still call in; any other thread is refused while a run
    // is live.
    if (in_use() && runner_.load(std::memory_order_acquire) != std::this_thread::get_id()) require_idle(where);
}

void PwlStateSpaceCache::drop_event_entries() noexcept { event_entries_.clear(); }

CacheMetrics PwlStateSpaceCache::metrics() const noexcept {
    CacheMetrics m;
    // Each counter is loaded separately and relaxed, so a snapshot taken during a run can mix
    // counts from slightly different moments.
    m.rank1_hits = counters_[cache_detail::kRank1Hits].load(std::memory_order_relaxed);
    m.multi_bit_rank1_hits = counters_[cache_detail::kMultiBitRank1Hits].load(std::memory_order_relaxed);
    m.full_refactor_hits = counters_[cache_detail::kFullRefactorHits].load(std::memory_order_relaxed);
    m.fallbacks = counters_[cache_detail::kFallbacks].load(std::memory_order_relaxed);
    m.segment_evictions = counters_[cache_detail::kSegmentEvictions].load(std::memory_order_relaxed);
    m.event_hits = counters_[cache_detail::kEventHits].load(std::memory_order_relaxed);
    m.event_refactors = counters_[cache_detail::kEventRefactors].load(std::memory_order_relaxed);
    m.event_builds = counters_[cache_detail::kEventBuilds].load(std::memory_order_relaxed);
    return m;
}

std::int64_t PwlStateSpaceCache::resident_bytes_unchecked() const {
    std::int64_t total = 0;
    // Skips the idle check so that eviction inside a running solve can use it. Counts only
    // resident segments, not event entries.
    for (std::size_t i = 0; i < segments_.size(); ++i) total += segment_resident_bytes(segments_.segment(i));
    return total;
}

std::int64_t PwlStateSpaceCache::segment_cache_bytes() const {
    require_idle_or_held_here("PwlStateSpaceCache::segment_cache_bytes");
    return resident_bytes_unchecked();
}

// ---- building -------------------------------------------------------------------------------------------------

bool PwlStateSpaceCache::build_segment(const SwitchStateMask& mask, double dt, PwlSegment& out,
                                       SegmentBuildError& err) const {
    SpMatD A;
    Eigen::VectorXd b;
    auto solver = sparse::make_tarvex_sparse_lu_solver();
    std::int32_t kind = -1;
    // Tells a bad_alloc during assembly apart from one during factorisation, so the message names
    // the right stage.
    bool assembled = false;
    try {
        assemble_step_system(*graph_, *pool_, mask, dt, A, b);
        A.makeCompressed();
        assembled = true;
        if (!solver->analyze(A))
            kind = SegmentBuildError::kStructurallySingular;
        else if (!solver->factorize(A))
            kind = SegmentBuildError::kNumericallySingular;
    } catch (const std::bad_alloc&) {
        // Named here: a run that catches it would otherwise blame the samples it stores.
        if (!assembled)
            throw analysis::OutOfMemory(fmt::format(
                "PwlStateSpaceCache: memory ran out assembling the step matrix of switch state {} ({} nodes, {} "
                "branches)",
                mask.to_string(), graph_->num_nodes(), graph_->num_branches()));
        // The byte figure is A's compressed-column storage: nnz·(value + index) + (cols+1)·index.
        // For example, 1000 nonzeros, 100 columns and 4-byte indices give 1000·12 + 101·4 = 12404.
        throw analysis::OutOfMemory(fmt::format(
            "PwlStateSpaceCache: memory ran out factorising the step matrix of switch state {}: {} unknowns, {} "
            "nonzeros ({} bytes before the fill-in of its LU factors)",
            mask.to_string(), A.rows(), A.nonZeros(),
            static_cast<std::uint64_t>(A.nonZeros()) * (sizeof(double) + sizeof(SpMatD::StorageIndex)) +
                static_cast<std::uint64_t>(A.cols() + 1) * sizeof(SpMatD::StorageIndex)));
    }
    // On singularity `out` is left untouched and the explanation uses the solver's own failure
    // state to name a column.
    if (kind >= 0) {
        SingularExplanation ex = explain_singular_matrix(*graph_, *pool_, A, solver.get());
        err.kind = kind;
        err.mask = mask;
        err.dt = dt;
        err.failed_column = ex.index;
        err.detail = std::move(ex.text);
        return false;
    }
    // The solver must already be in place, because set_propagator solves with it. last_use 0 marks
    // the segment as oldest until a lookup stamps it.
    out.state_size = static_cast<std::int64_t>(b.size());
    out.A = std::move(A);
    out.b_constant = std::move(b);
    out.solver = std::move(solver);
    out.last_use = 0;
    set_propagator(out);
    return true;
}

namespace {

// The product P·r rounds each entry of x by up to eps·(|P|·|r|), where |r| <= |A|·|x| row by row; a sparse solve
// instead keeps the residual small. The two agree only while eps·‖|P|·|A|‖∞ is small. It is not where a group of
// nodes holding a capacitor is tied to the rest only by off-state conductances or a weak bleeder: P then carries
// entries of order 1/g_tie, r carries ±(2C/dt)·v on both ends of the capacitor, and the rounding of their product,
// about eps·(2C/dt)/g_tie per step, swamps the step's change (and grows as dt shrinks).
bool propagator_well_conditioned(const Eigen::MatrixXd& P, const Eigen::SparseMatrix<double>& A) {
    const Eigen::Index n = P.rows();
    // Accumulated column by column, since A is stored by columns; this gives the row sums of |A|.
    Eigen::VectorXd row_sum = Eigen::VectorXd::Zero(n);  // Σ_j |A_kj|
    for (Eigen::Index c = 0; c < A.outerSize(); ++c)
        for (Eigen::SparseMatrix<double>::InnerIterator it(A, c); it; ++it) row_sum[it.row()] += std::fabs(it.value());
    double worst = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) {
        double s = 0.0;
        // s is row i of |P|·(|A|·1), so `worst` is ‖|P|·|A|‖∞. For example, worst = 1e6 gives
        // 1e6·2.2e-16 ≈ 2.2e-10, which is kept; worst = 1e8 gives ≈ 2.2e-8, which is refused. A
        // NaN or inf worst is refused.
        for (Eigen::Index k = 0; k < n; ++k) s += std::fabs(P(i, k)) * row_sum[k];
        worst = std::max(worst, s);
    }
    return std::isfinite(worst) && worst * std::numeric_limits<double>::epsilon() <= kMaxDenseRounding;
}

}  // namespace

void PwlStateSpaceCache::set_propagator(PwlSegment& seg) const {
    const Eigen::Index n = static_cast<Eigen::Index>(seg.state_size);
    // An empty propagator makes solve_segment take the sparse path. Dense is tried only when n is
    // within both the per-cache order and the global cap.
    if (n > dense_order_ || n > kMaxDenseOrder) {
        seg.propagator.resize(0, 0);
        return;
    }
    // Column j of -A⁻¹ is the factor's answer to -e_j: the same substitutions a sparse step makes.
    seg.propagator.resize(n, n);
    Eigen::VectorXd e = Eigen::VectorXd::Zero(n), col(n);
    Eigen::VectorXd res(n), corr(n);
    std::vector<long double> r(static_cast<std::size_t>(n));
    for (Eigen::Index j = 0; j < n; ++j) {
        // Solving for -e_j makes col the j-th column of -A⁻¹, the sign a step needs.
        e[j] = -1.0;
        seg.solver->solve(e, col);
        // One refinement step with the residual in extended precision: the block is then as exact as the
        // conditioning allows, where a plain solve carries the factor's rounding into every later step.
        std::fill(r.begin(), r.end(), 0.0L);
        r[static_cast<std::size_t>(j)] = -1.0L;
        // r = -e_j - A·col, formed in long double over A's stored columns, where entry (row, c)
        // multiplies col[c].
        for (Eigen::Index c = 0; c < seg.A.outerSize(); ++c)
            for (SpMatD::InnerIterator it(seg.A, c); it; ++it)
                r[static_cast<std::size_t>(it.row())] -= static_cast<long double>(it.value()) * col[c];
        for (Eigen::Index i = 0; i < n; ++i) res[i] = static_cast<double>(r[static_cast<std::size_t>(i)]);
        seg.solver->solve(res, corr);
        seg.propagator.col(j) = col + corr;
        e[j] = 0.0;
    }
    // The full n-column build has already been paid when this check rejects the block; the segment
    // then falls back to its LU.
    if (!propagator_well_conditioned(seg.propagator, seg.A)) seg.propagator.resize(0, 0);
}

void PwlStateSpaceCache::build(double dt, const analysis::ShouldContinueFn& should_continue) {
    static constexpr const char* kWhere = "PwlStateSpaceCache::build";
    // Checked before the guard so that a held cache reports the idle message; the guard below
    // would refuse anyway.
    require_idle(kWhere);
    check_dt(dt, kWhere);
    // should_continue may run the caller's code (Python's signal handlers) between masks: the cache and its
    // circuit are held as a run holds them, so that code cannot rebuild the one or change the other mid-build.
    const CacheUseGuard busy(*this);
    cache_dt_ = dt;
    lazy_ = false;
    owes_unbuilt_ = false;
    segments_.clear();
    drop_event_entries();
    dropped_.clear();
    record_shape();

    const std::uint64_t N = shape_switches_;
    // 1 << N is undefined for N ≥ 64, so the enumeration stops at 63 switches.
    if (N >= 64)
        throw std::invalid_argument(
            "SwitchStateEnumerator: num_switches >= 64 is unsupported by in-process Gray-code enumeration (2^64 "
            "needs a 128-bit counter). Use lazy PwlStateSpaceCache enumeration for large-N circuits.");
    const std::uint64_t count = std::uint64_t{1} << N;

    std::vector<SwitchStateMask> keys;
    std::vector<PwlSegment> segs;
    for (std::uint64_t j = 0; j < count; ++j) {
        try {
            // A cancellation keeps the masks built so far, and owes_unbuilt_ makes lookup_checked
            // build the rest on demand instead of reporting them unbuilt.
            analysis::check_cancelled(should_continue, kWhere, -1);
        } catch (...) {
            // The caller stopped the build, not a mask: a run on this cache then builds what it meets.
            segments_.assign(std::move(keys), std::move(segs));
            owes_unbuilt_ = true;
            throw;
        }
        SwitchStateMask mask(N);
        // Only word 0 is set, which is enough because N < 64. For j = 0..3 the masks are 0, 1, 3,
        // 2.
        if (N > 0) mask.words()[0] = j ^ (j >> 1);  // Gray order: consecutive masks differ in one switch
        PwlSegment seg;
        SegmentBuildError err;
        if (!build_segment(mask, dt, seg, err)) {
            // A singular mask keeps the segments built before it, but owes_unbuilt_ stays false,
            // so later masks report "no segment built".
            segments_.assign(std::move(keys), std::move(segs));
            throw std::runtime_error(err.message());
        }
        // The budget is judged from mask 0 alone, times the count; 0 means no budget. For example,
        // 20480 bytes per segment and N = 10 give 1024·20480 ≈ 2.1e7 bytes. On refusal the local
        // vectors are discarded and the map stays empty.
        if (j == 0) {
            // Refuse before factorising 2^N masks rather than after exhausting memory.
            const long double per = static_cast<long double>(segment_resident_bytes(seg));
            const long double total = per * static_cast<long double>(count);
            if (budget_bytes_ != 0 && total > static_cast<long double>(budget_bytes_))
                throw std::invalid_argument(fmt::format(
                    "PwlStateSpaceCache::build: an eager build of {} masks needs about {:.4g} bytes ({} per "
                    "segment), more than the segment budget of {} bytes. Use build_lazy(dt), which factorises only "
                    "the masks a run visits, or raise the budget with set_segment_budget_bytes",
                    count, static_cast<double>(total), static_cast<std::int64_t>(per), budget_bytes_));
            keys.reserve(static_cast<std::size_t>(count));
            segs.reserve(static_cast<std::size_t>(count));
        }
        keys.push_back(std::move(mask));
        segs.push_back(std::move(seg));
    }
    // assign sorts the Gray-ordered masks into ascending order, which find's binary search needs.
    segments_.assign(std::move(keys), std::move(segs));
}

// Only resets state: no segment is factorised until a lookup misses.
void PwlStateSpaceCache::build_lazy(double dt) {
    static constexpr const char* kWhere = "PwlStateSpaceCache::build_lazy";
    require_idle(kWhere);
    check_dt(dt, kWhere);
    cache_dt_ = dt;
    lazy_ = true;
    owes_unbuilt_ = false;
    segments_.clear();
    drop_event_entries();
    dropped_.clear();
    record_shape();
}

bool PwlStateSpaceCache::get_or_build_lazy(const SwitchStateMask& mask, SegmentBuildError& err) const {
    PwlSegment seg;
    // A failed build returns before any eviction, so resident segments survive the error.
    if (!build_segment(mask, cache_dt_, seg, err)) return false;  // nothing evicted for a failed build
    if (lazy_ && budget_bytes_ != 0) {
        const std::int64_t incoming = segment_resident_bytes(seg);
        std::int64_t total = resident_bytes_unchecked();
        // Evicts least-recently-used segments until the newcomer fits or the map is empty, so a
        // segment larger than the whole budget is still inserted, into an empty map. Each victim
        // is found by a linear scan.
        while (!segments_.empty() && budget_bytes_ < static_cast<std::uint64_t>(incoming + total)) {
            std::size_t victim = 0;
            for (std::size_t i = 1; i < segments_.size(); ++i)
                if (segments_.segment(i).last_use < segments_.segment(victim).last_use) victim = i;
            total -= segment_resident_bytes(segments_.segment(victim));
            segments_.erase_at(victim);
            count(cache_detail::kSegmentEvictions);
        }
    }
    // Stamped after eviction so that the newcomer is the most recent entry.
    seg.last_use = next_tick();
    segments_.insert(mask, std::move(seg));
    return true;
}

bool PwlStateSpaceCache::is_dropped(const SwitchStateMask& mask) const noexcept {
    // dropped_ is kept sorted and duplicate-free by drop_segment_at, which this binary search
    // relies on.
    return std::binary_search(dropped_.begin(), dropped_.end(), mask);
}

void PwlStateSpaceCache::forget_dropped(const SwitchStateMask& mask) const {
    const auto it = std::lower_bound(dropped_.begin(), dropped_.end(), mask);
    if (it != dropped_.end() && *it == mask) dropped_.erase(it);
}

void PwlStateSpaceCache::drop_segment_at(std::size_t i) {
    // A lazy cache rebuilds any missing mask on its own, so only an eager cache records what it
    // dropped.
    if (!lazy_) {
        // An eager cache still owes this mask: remember it so its next use rebuilds it from the pool.
        const SwitchStateMask& key = segments_.key(i);
        const auto it = std::lower_bound(dropped_.begin(), dropped_.end(), key);
        if (it == dropped_.end() || !(*it == key)) dropped_.insert(it, key);
    }
    segments_.erase_at(i);
}

void PwlStateSpaceCache::drop_all_segments() {
    while (!segments_.empty()) drop_segment_at(segments_.size() - 1);
}

SegmentLookup PwlStateSpaceCache::lookup_checked(const SwitchStateMask& mask) const {
    SegmentLookup out;
    std::ptrdiff_t i = segments_.find(mask);
    if (i >= 0) {
        PwlSegment& s = segments_.segment(static_cast<std::size_t>(i));
        // Only lazy caches use last_use, since only they evict by it.
        if (lazy_) s.last_use = next_tick();
        out.segment = &s;
        return out;
    }
    if (lazy_) {
        if (!get_or_build_lazy(mask, out.error)) return out;
    } else if (owes_unbuilt_ || is_dropped(mask)) {
        PwlSegment seg;
        if (!build_segment(mask, cache_dt_, seg, out.error)) return out;
        forget_dropped(mask);
        segments_.insert(mask, std::move(seg));
    } else {
        // Otherwise an eager cache reports the mask as never built, rather than factorising it
        // silently.
        out.error.kind = SegmentBuildError::kNotBuilt;
        out.error.mask = mask;
        out.error.dt = cache_dt_;
        out.error.failed_column = -1;
        return out;
    }
    // Found again because insertion and eviction shift the indices.
    i = segments_.find(mask);
    out.segment = &segments_.segment(static_cast<std::size_t>(i));
    return out;
}

SegmentLookup PwlStateSpaceCache::find_or_build_segment(const SwitchStateMask& mask) const {
    static constexpr const char* kWhere = "PwlStateSpaceCache::find_or_build_segment";
    check_shape(kWhere);
    topology::check_mask_width(mask, expected_width(), kWhere);
    return lookup_checked(mask);
}

const PwlSegment& PwlStateSpaceCache::segment_for(const SwitchStateMask& mask) const {
    static constexpr const char* kWhere = "PwlStateSpaceCache::segment_for";
    check_shape(kWhere);
    topology::check_mask_width(mask, expected_width(), kWhere);
    SegmentLookup r = lookup_checked(mask);
    if (!r) {
        // A mask that was never built maps to out_of_range; singular systems map to runtime_error.
        if (r.error.kind == SegmentBuildError::kNotBuilt) throw std::out_of_range(r.error.message());
        throw std::runtime_error(r.error.message());
    }
    return *r.segment;
}

// ---- solving --------------------------------------------------------------------------------------------------

inline void PwlStateSpaceCache::solve_negated(const sparse::DirectSolverT<double>& solver, const Eigen::VectorXd& b,
                                              const Eigen::VectorXd& b_constant, Eigen::VectorXd& x) {
    // The solver forms -(b + b_constant) while it gathers the right-hand side: no scratch vector, no separate
    // pass and no thread-local lookup per step. b may be x.
    solver.solve_negated_sum(b, b_constant, x);
}

// Runs stay in one mask for many steps: try the last segment found before searching. Keys are distinct, so a
// matching key at the remembered index is the search's answer; a stale index simply fails the test.
__attribute__((always_inline)) inline const PwlSegment* PwlStateSpaceCache::resident_segment(
    const SwitchStateMask& mask) const noexcept {
    // The remembered index is only a hint; relaxed order suffices because a stale or torn value
    // just fails the key comparison below.
    std::size_t i = last_found_.load(std::memory_order_relaxed);
    if (!(i < segments_.size() && topology::same_mask(segments_.key(i), mask))) [[unlikely]] {
        const std::ptrdiff_t f = segments_.find(mask);
        if (f < 0) return nullptr;
        i = static_cast<std::size_t>(f);
        last_found_.store(i, std::memory_order_relaxed);
    }
    const PwlSegment& s = segments_.segment(i);
    note_use(s);
    return &s;
}

// Inlined into solve and solve_at: a fixed-step run calls it on every step.
__attribute__((always_inline)) inline void PwlStateSpaceCache::solve_segment(const SwitchStateMask& mask,
                                                                             const Eigen::VectorXd& b,
                                                                             Eigen::VectorXd& x,
                                                                             const char* where) const {
    check_shape_inline(where);
    check_width(mask, where);
    check_rhs(b, where);

    const PwlSegment* seg = resident_segment(mask);
    // build_after_miss throws rather than returning null, so `seg` is always set past this line.
    if (seg == nullptr) [[unlikely]]
        seg = &build_after_miss(mask);
    if (seg->propagator.size() != 0) {
        const Eigen::Index n = seg->propagator.rows();
        // The dense path sizes x itself; a b that is also x is handled inside the solver on the
        // sparse path.
        if (x.size() != n) x.resize(n);
        dense_propagate(seg->propagator.data(), n, b.data(), seg->b_constant.data(), x.data());
        return;
    }
    solve_negated(*seg->solver, b, seg->b_constant, x);
}

const PwlSegment& PwlStateSpaceCache::build_after_miss(const SwitchStateMask& mask) const {
    SegmentLookup r = lookup_checked(mask);
    if (!r) {
        if (r.error.kind == SegmentBuildError::kNotBuilt) throw std::out_of_range(r.error.message());
        throw std::runtime_error(r.error.message());
    }
    return *r.segment;
}

const PwlSegment* PwlStateSpaceCache::resident_dense_segment(const SwitchStateMask& mask) const noexcept {
    // Never throws or builds: a changed circuit, a wrong width, a non-resident mask or a segment
    // without a dense block all give null.
    if (!shape_current() || mask.num_switches != shape_switches_) [[unlikely]]
        return nullptr;
    const PwlSegment* s = resident_segment(mask);
    return s != nullptr && s->propagator.size() != 0 ? s : nullptr;
}

void PwlStateSpaceCache::solve(const SwitchStateMask& mask, const Eigen::VectorXd& b, Eigen::VectorXd& x) const {
    solve_segment(mask, b, x, "PwlStateSpaceCache::solve");
}

SpMatD PwlStateSpaceCache::event_system_matrix(const EventSolverEntry& entry, const SwitchStateMask& mask,
                                               double dt) const {
    SpMatD A;
    // For dt > 0 the G and C split gives A = G + C/dt, for example C scaled by 1e6 at dt = 1e-6. A
    // dt of 0 or below reassembles the step system directly.
    if (dt > 0.0) {
        const double inv_dt = 1.0 / dt;
        A = entry.G + entry.C * inv_dt;  // union pattern of G and C, the same for every positive dt
    } else {
        Eigen::VectorXd b_unused;
        assemble_step_system(*graph_, *pool_, mask, dt, A, b_unused);
    }
    A.makeCompressed();
    return A;
}

void PwlStateSpaceCache::solve_at(const SwitchStateMask& mask, double dt, const Eigen::VectorXd& b,
                                  Eigen::VectorXd& x) const {
    // Exact equality with the cache's dt sends the call to the ordinary segment path, with its
    // messages.
    if (dt == cache_dt_) [[likely]] {
        // The messages name solve, which this call is.
        solve_segment(mask, b, x, "PwlStateSpaceCache::solve");
        return;
    }
    static constexpr const char* kWhere = "PwlStateSpaceCache::solve_at";
    check_shape_inline(kWhere);
    check_width(mask, kWhere);
    check_rhs(b, kWhere);
    // Unlike check_dt, a negative dt is not refused here; it takes the reassembling branch of
    // event_system_matrix.
    if (!std::isfinite(dt)) [[unlikely]]
        throw std::invalid_argument(fmt::format("{}: dt must be finite, got {}", kWhere, dt));

    // Taken once, so a built, refactored or reused entry is stamped with the same tick.
    const std::uint64_t tick = next_tick();
    std::ptrdiff_t i = event_entries_.find(mask);
    // An entry's pattern comes from G + C/dt only for positive dt, so a switch between positive
    // and non-positive dt discards the entry and rebuilds it.
    if (i >= 0 && event_entries_.entry(static_cast<std::size_t>(i)).dt_positive != (dt > 0.0)) {
        event_entries_.erase_at(static_cast<std::size_t>(i));
        i = -1;
    }

    if (i < 0) {
        EventSolverEntry fresh;
        assemble_split(*graph_, *pool_, mask, fresh.G, fresh.C, fresh.b_constant);
        fresh.solver = sparse::make_tarvex_sparse_lu_solver();
        // Marked -1 until factorised, so a throw below leaves no half-built entry in the map.
        fresh.dt = -1.0;
        const SpMatD A = event_system_matrix(fresh, mask, dt);
        if (!fresh.solver->analyze(A))
            throw std::runtime_error(fmt::format(
                "PwlStateSpaceCache::solve_at: analyze failed (structurally singular) for mask {} (dt={}){}",
                mask.to_string(), dt, explain_singular_matrix(*graph_, *pool_, A, fresh.solver.get()).text));
        if (!fresh.solver->factorize(A))
            throw std::runtime_error(fmt::format(
                "PwlStateSpaceCache::solve_at: factorize failed (numerically singular) for mask {} (dt={}){}",
                mask.to_string(), dt, explain_singular_matrix(*graph_, *pool_, A, fresh.solver.get()).text));
        fresh.dt = dt;
        fresh.last_use = tick;
        fresh.dt_positive = dt > 0.0;
        // The map is capped at kMaxEntries; the least recently used entry goes before insertion.
        if (event_entries_.size() >= EventSolverMap::kMaxEntries) {
            std::size_t victim = 0;
            for (std::size_t k = 1; k < event_entries_.size(); ++k)
                if (event_entries_.entry(k).last_use < event_entries_.entry(victim).last_use) victim = k;
            event_entries_.erase_at(victim);
        }
        event_entries_.insert(mask, std::move(fresh));
        count(cache_detail::kEventBuilds);
        i = event_entries_.find(mask);
    } else {
        EventSolverEntry& e = event_entries_.entry(static_cast<std::size_t>(i));
        // Same mask and sign of dt means the same pattern: only a numeric refactorisation on the
        // existing analysis is needed.
        if (e.dt != dt) {
            const SpMatD A = event_system_matrix(e, mask, dt);
            if (!e.solver->factorize(A)) {
                std::string why = explain_singular_matrix(*graph_, *pool_, A, nullptr).text;
                // A failed refactorisation erases the entry, so the next call on this mask
                // rebuilds it from scratch.
                event_entries_.erase_at(static_cast<std::size_t>(i));
                throw std::runtime_error(fmt::format(
                    "PwlStateSpaceCache::solve_at: refactorize failed (numerically singular) for mask {} (dt={}){}",
                    mask.to_string(), dt, why));
            }
            e.dt = dt;
            e.last_use = tick;
            count(cache_detail::kEventRefactors);
        } else {
            e.last_use = tick;
            count(cache_detail::kEventHits);
        }
    }

    const EventSolverEntry& e = event_entries_.entry(static_cast<std::size_t>(i));
    solve_negated(*e.solver, b, e.b_constant, x);
}

// ---- run guard ------------------------------------------------------------------------------------------------

CacheUseGuard::CacheUseGuard(const PwlStateSpaceCache& cache) : cache_(cache) {
    bool expected = false;
    // Exactly one guard can hold the flag. A second constructor throws before touching runner_ or
    // the pool's count, so no destructor runs for it.
    if (!cache_.in_use_.compare_exchange_strong(expected, true, std::memory_order_acq_rel))
        throw std::runtime_error(
            "PwlStateSpaceCache: the cache is already in use by another run; one cache must not be used by two "
            "runs at once");
    cache_.runner_.store(std::this_thread::get_id(), std::memory_order_release);
    // The pool counts live runs as well; the destructor takes the count back.
    cache_.pool_->use_count_.n.fetch_add(1, std::memory_order_acq_rel);
}

CacheUseGuard::~CacheUseGuard() {
    cache_.pool_->use_count_.n.fetch_sub(1, std::memory_order_acq_rel);
    cache_.runner_.store(std::thread::id(), std::memory_order_release);
    // Cleared last with release order, so the next guard that acquires the flag sees the runner
    // and count reset.
    cache_.in_use_.store(false, std::memory_order_release);
}

}  // namespace pwl
