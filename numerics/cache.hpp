#pragma once
// Per-switch-mask factorisation cache of the piecewise-linear transient engine.
//
// Within one switch state mask the trapezoidal step matrix is constant, so the cache factorises it once per mask
// (a segment) and answers every later step with that mask by one forward and back substitution. Segments are
// built eagerly for all 2^N masks (`build`) or on first use (`build_lazy`, with a byte budget and LRU eviction).
// Steps of another length go through at most eight off-step entries; value changes of R, L, C and V refresh the
// cached factors in place (`refactor_parametric`).
//
// Threads: no lock is taken. The use counter and the metric counters are atomic, so `metrics` may be read while
// a run uses the cache on another thread; everything else must be called from one thread at a time.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include "circuit/topology.hpp"
#include "numerics/cancelled.hpp"

namespace sparse {
template <class T>
class DirectSolverT;
}  // namespace sparse

namespace pwl {

class DevicePool;
struct LtiStateSpace;

// Counter snapshot. The first four belong to a rank-one update path that this cache does not have; they stay 0.
struct CacheMetrics {
    std::uint64_t rank1_hits = 0;
    std::uint64_t multi_bit_rank1_hits = 0;
    std::uint64_t full_refactor_hits = 0;
    std::uint64_t fallbacks = 0;
    std::uint64_t segment_evictions = 0;  // lazy segments dropped by the byte budget
    std::uint64_t event_hits = 0;         // solve_at served by a resident off-step factor at the same dt
    std::uint64_t event_refactors = 0;    // solve_at that refactorised an off-step entry for a new dt
    std::uint64_t event_builds = 0;       // solve_at that built a new off-step entry
};

enum class ParametricRefactorMode : std::int32_t { AllActive = 0, CurrentOnly = 1 };

struct ParametricRefactorResult {
    std::int64_t masks_processed = 0;
    std::int64_t path_refactor_hits = 0;
    std::int64_t fallback_hits = 0;
    double wall_time_us = 0.0;
};

// One value update: R in ohms, V in volts, C in farads or L in henries, by the branch's device kind.
struct ParametricUpdate {
    std::int32_t branch_id = -1;
    double value = 0.0;
};

// Why a segment could not be produced.
struct SegmentBuildError {
    static constexpr std::int32_t kStructurallySingular = 0;
    static constexpr std::int32_t kNumericallySingular = 1;
    static constexpr std::int32_t kNotBuilt = 2;

    std::int32_t kind = kNotBuilt;
    topology::SwitchStateMask mask;
    double dt = 0.0;
    std::int32_t failed_column = -1;
    std::string detail;  // explanation fragment (starts with " — "), empty for kNotBuilt

    // "PwlStateSpaceCache: {cause} for mask {mask} (dt={dt}){detail}"
    std::string message() const;
};

// One factorised mask: the step matrix at the cache's dt, the constant right-hand side and the factor.
struct PwlSegment {
    Eigen::SparseMatrix<double> A;
    Eigen::VectorXd b_constant;
    std::unique_ptr<sparse::DirectSolverT<double>> solver;
    // -A⁻¹ as a dense column-major block for small systems (empty otherwise): a step is then one dense product
    // instead of two sparse triangular solves, whose latency chain dominates a converter of a few unknowns. Left
    // empty too where the product's rounding would not give the factor's answer (a capacitor in a group tied to
    // the rest only by off-state conductances or a weak bleeder).
    Eigen::MatrixXd propagator;
    std::int64_t state_size = 0;
    std::uint64_t last_use = 0;  // LRU stamp; 0 until stamped

    PwlSegment();
    ~PwlSegment();
    PwlSegment(PwlSegment&&) noexcept;
    PwlSegment& operator=(PwlSegment&&) noexcept;
    PwlSegment(const PwlSegment&) = delete;
    PwlSegment& operator=(const PwlSegment&) = delete;
};

// Estimated resident bytes of a segment (the unit of the lazy byte budget).
std::int64_t segment_resident_bytes(const PwlSegment& s);

// Sorted keys with the segments at the same index.
class SegmentMap {
public:
    // Index of the mask, or -1.
    std::ptrdiff_t find(const topology::SwitchStateMask& mask) const noexcept;
    // Keeps the present segment when the key already exists (the new one is then destroyed).
    void insert(const topology::SwitchStateMask& mask, PwlSegment&& seg);
    void erase_at(std::size_t i);
    void clear() noexcept;
    // Replaces the content with distinct keys in any order (one sort instead of one insertion per key).
    void assign(std::vector<topology::SwitchStateMask>&& keys, std::vector<PwlSegment>&& segs);
    std::size_t size() const noexcept { return keys_.size(); }
    bool empty() const noexcept { return keys_.empty(); }
    const topology::SwitchStateMask& key(std::size_t i) const noexcept { return keys_[i]; }
    PwlSegment& segment(std::size_t i) noexcept { return segs_[i]; }
    const PwlSegment& segment(std::size_t i) const noexcept { return segs_[i]; }
    // Changes whenever a segment is added or removed: either may move or free the others, so a caller that keeps
    // segment addresses drops them when this differs from the value it saw.
    std::uint64_t version() const noexcept { return version_; }

private:
    std::vector<topology::SwitchStateMask> keys_;
    std::vector<PwlSegment> segs_;
    std::uint64_t version_ = 0;
};

// Off-step entry: the mask's exact split and a factor for its most recent step length.
struct EventSolverEntry {
    Eigen::SparseMatrix<double> G;
    Eigen::SparseMatrix<double> C;
    Eigen::VectorXd b_constant;
    std::unique_ptr<sparse::DirectSolverT<double>> solver;
    double dt = -1.0;
    std::uint64_t last_use = 0;
    bool dt_positive = false;  // the factorised pattern differs between positive and non-positive lengths

    EventSolverEntry();
    ~EventSolverEntry();
    EventSolverEntry(EventSolverEntry&&) noexcept;
    EventSolverEntry& operator=(EventSolverEntry&&) noexcept;
    EventSolverEntry(const EventSolverEntry&) = delete;
    EventSolverEntry& operator=(const EventSolverEntry&) = delete;
};

class EventSolverMap {
public:
    static constexpr std::size_t kMaxEntries = 8;

    std::ptrdiff_t find(const topology::SwitchStateMask& mask) const noexcept;
    void insert(const topology::SwitchStateMask& mask, EventSolverEntry&& entry);
    void erase_at(std::size_t i);
    void clear() noexcept;
    std::size_t size() const noexcept { return keys_.size(); }
    const topology::SwitchStateMask& key(std::size_t i) const noexcept { return keys_[i]; }
    EventSolverEntry& entry(std::size_t i) noexcept { return entries_[i]; }

private:
    std::vector<topology::SwitchStateMask> keys_;
    std::vector<EventSolverEntry> entries_;
};

// Result of a segment lookup: the segment, or why there is none.
struct SegmentLookup {
    PwlSegment* segment = nullptr;
    SegmentBuildError error;
    explicit operator bool() const noexcept { return segment != nullptr; }
};

class PwlStateSpaceCache {
public:
    static constexpr std::uint64_t kDefaultBudgetBytes = 1073741824ull;  // 1 GiB
    // Share of the unknowns up to which a parameter change is refactorised along elimination paths only.
    static constexpr double kPathRefactorMaxRatio = 0.6;
    // Largest order whose segments also keep a dense propagator (measured: bench_cache's dense/sparse table).
    static constexpr std::int64_t kDefaultDenseOrder = 40;

    // Keeps the addresses; graph and pool must outlive the cache. The pool is written only by refactor_parametric.
    PwlStateSpaceCache(const topology::Graph& graph, DevicePool& pool);
    ~PwlStateSpaceCache();
    PwlStateSpaceCache(const PwlStateSpaceCache&) = delete;
    PwlStateSpaceCache& operator=(const PwlStateSpaceCache&) = delete;

    // Eager build of every mask in Gray order. Refused up front (std::invalid_argument) for 64 or more switches
    // and when the estimated bytes of all segments exceed a non-zero budget; a singular mask throws
    // std::runtime_error and leaves the masks before it (in Gray order) built. `should_continue` is asked between
    // masks; what it throws (or Cancelled, when it returns false) keeps the masks built so far, and the masks it
    // did not reach are built on their first use (never evicted, as after a whole build).
    void build(double dt, const analysis::ShouldContinueFn& should_continue = {});
    // Lazy mode: segments are built on first use and evicted least recently used first past the byte budget.
    void build_lazy(double dt);

    double dt() const noexcept { return cache_dt_; }
    bool is_lazy() const noexcept { return lazy_; }
    std::size_t num_built_segments() const noexcept { return segments_.size(); }
    std::size_t num_event_entries() const noexcept { return event_entries_.size(); }
    void set_segment_budget_bytes(std::uint64_t bytes) noexcept { budget_bytes_ = bytes; }
    // Segments built or refreshed from now on keep a dense propagator up to this order (0: never), where it is
    // well conditioned. The results agree with the sparse factor's to rounding; tests and benchmarks compare the
    // two paths with it.
    void set_dense_propagator_order(std::int64_t order) noexcept { dense_order_ = order; }
    std::int64_t dense_propagator_order() const noexcept { return dense_order_; }
    std::uint64_t segment_budget_bytes() const noexcept { return budget_bytes_; }
    // Sum of segment_resident_bytes over the segments; refused while a run holds the cache.
    std::int64_t segment_cache_bytes() const;
    CacheMetrics metrics() const noexcept;

    const topology::Graph& graph() const noexcept { return *graph_; }
    DevicePool& pool() const noexcept { return *pool_; }

    // Segment of the mask (built on a lazy miss, or after a parametric refresh dropped it); an eager miss returns
    // the kNotBuilt error. A mask of another width throws std::invalid_argument; a circuit that grew after the
    // cache was built throws std::runtime_error.
    SegmentLookup find_or_build_segment(const topology::SwitchStateMask& mask) const;
    // As above, throwing: std::out_of_range for an eager miss, std::runtime_error for a singular mask.
    const PwlSegment& segment_for(const topology::SwitchStateMask& mask) const;

    // The mask's segment when it is built, keeps a dense propagator and the circuit is unchanged since the build;
    // nullptr otherwise (solve then builds, explains or refuses). Builds nothing, throws nothing: the fixed-step
    // run's regular steps go through it and leave every other case to solve.
    const PwlSegment* resident_dense_segment(const topology::SwitchStateMask& mask) const noexcept;
    // Changes whenever a segment is built, evicted or dropped: addresses from resident_dense_segment are valid
    // only while it keeps the value it had when they were taken.
    std::uint64_t segments_version() const noexcept { return segments_.version(); }
    // A use of a segment found that way, for the lazy cache's least-recently-used order.
    void note_use(const PwlSegment& s) const noexcept {
        if (lazy_) const_cast<PwlSegment&>(s).last_use = next_tick();
    }

    // x = A⁻¹·(-(b + b_constant)) for the mask's segment. b must have the state size; x is resized to it.
    // Allocates nothing once the thread's scratch vector and x have the state size.
    void solve(const topology::SwitchStateMask& mask, const Eigen::VectorXd& b, Eigen::VectorXd& x) const;
    // A step of length dt: the segment when dt equals the cache's dt, otherwise an off-step entry.
    void solve_at(const topology::SwitchStateMask& mask, double dt, const Eigen::VectorXd& b,
                  Eigen::VectorXd& x) const;
    // Off-step matrix: G + C/dt for dt > 0, the static system for dt <= 0.
    Eigen::SparseMatrix<double> event_system_matrix(const EventSolverEntry& entry, const topology::SwitchStateMask& mask,
                                                    double dt) const;

    // Validates every update (branch kind and value) before applying any, writes them to the pool, drops the
    // off-step entries and refreshes the resident segments at the cache's dt. Segments not refreshed (the
    // CurrentOnly mode, or those after a failed refactorisation) are dropped and rebuilt on their next use, so no
    // solve mixes new values with old factors.
    ParametricRefactorResult refactor_parametric(const ParametricUpdate* updates, std::size_t count,
                                                 ParametricRefactorMode mode = ParametricRefactorMode::AllActive);
    ParametricRefactorResult refactor_parametric(const std::vector<ParametricUpdate>& updates,
                                                 ParametricRefactorMode mode = ParametricRefactorMode::AllActive) {
        return refactor_parametric(updates.data(), updates.size(), mode);
    }

    // State equations of the mask from the graph and pool (see state_space.hpp, which callers include); reads no
    // segment. h_a and h_b have no effect: older callers pass step sizes there.
    LtiStateSpace compute_lti_state_space(const topology::SwitchStateMask& mask, double h_a, double h_b) const;

    // Throws the std::runtime_error of a solve when the circuit grew or its values changed since the factors were
    // made: runs call it before their first step, since no smaller step can cure it.
    void require_current(const char* where) const { check_shape(where); }

    // True while a run holds the cache (see CacheUseGuard).
    bool in_use() const noexcept { return in_use_.load(std::memory_order_acquire); }
    // Throws std::runtime_error "{where}: the cache is in use by a running simulation; ..." while in_use().
    void require_idle(const char* where) const;
    // The same, except on the thread of the run that holds the cache: for reads, which that run's callbacks may
    // make, since there no segment is being built or evicted.
    void require_idle_or_held_here(const char* where) const;

private:
    friend class CacheUseGuard;

    void record_shape() noexcept;
    static void check_dt(double dt, const char* where);
    void check_shape(const char* where) const;
    // The circuit has the size and values the factors were made from.
    bool shape_current() const noexcept;
    void check_shape_inline(const char* where) const;
    [[noreturn]] void throw_shape_changed(const char* where, std::size_t n, std::size_t nb) const;
    [[noreturn]] void throw_values_changed(const char* where) const;
    std::uint64_t expected_width() const noexcept;
    void check_width(const topology::SwitchStateMask& mask, const char* where) const;
    void check_rhs(const Eigen::VectorXd& b, const char* where) const;
    [[noreturn]] void throw_rhs_length(const Eigen::VectorXd& b, const char* where) const;
    // solve without the public entry (shared with solve_at's regular steps); `where` prefixes the messages.
    void solve_segment(const topology::SwitchStateMask& mask, const Eigen::VectorXd& b, Eigen::VectorXd& x,
                       const char* where) const;
    // The resident segment of the mask (remembered as the last one found and stamped as used), or nullptr.
    const PwlSegment* resident_segment(const topology::SwitchStateMask& mask) const noexcept;
    // The segment of a mask that is not resident: built on a lazy miss (and then remembered), or the refusal.
    const PwlSegment& build_after_miss(const topology::SwitchStateMask& mask) const;
    // x = solver⁻¹·(-(b + b_constant)).
    static void solve_negated(const sparse::DirectSolverT<double>& solver, const Eigen::VectorXd& b,
                              const Eigen::VectorXd& b_constant, Eigen::VectorXd& x);
    void drop_event_entries() noexcept;

    // Only the one thread that may use the cache at a time stamps, so a plain load and store give the same
    // sequence as a locked increment, without its cost on every lazy-mode step.
    std::uint64_t next_tick() const noexcept {
        const std::uint64_t t = use_tick_.load(std::memory_order_relaxed) + 1;
        use_tick_.store(t, std::memory_order_relaxed);
        return t;
    }
    void count(std::size_t which) const noexcept { counters_[which].fetch_add(1, std::memory_order_relaxed); }

    bool build_segment(const topology::SwitchStateMask& mask, double dt, PwlSegment& out,
                       SegmentBuildError& err) const;
    // Fills (or clears) the segment's dense propagator from its factor, by dense_order_.
    void set_propagator(PwlSegment& seg) const;
    bool get_or_build_lazy(const topology::SwitchStateMask& mask, SegmentBuildError& err) const;
    SegmentLookup lookup_checked(const topology::SwitchStateMask& mask) const;
    std::int64_t resident_bytes_unchecked() const;
    bool is_dropped(const topology::SwitchStateMask& mask) const noexcept;
    void forget_dropped(const topology::SwitchStateMask& mask) const;
    void drop_segment_at(std::size_t i);
    void drop_all_segments();

    bool refactor_mask(const topology::SwitchStateMask& mask, const std::vector<std::int32_t>& changed);
    bool refactor_segment(sparse::DirectSolverT<double>& solver, Eigen::SparseMatrix<double>& A_seg,
                          Eigen::VectorXd& b_seg, Eigen::SparseMatrix<double>& A_new, Eigen::VectorXd& b_new,
                          const std::vector<std::int32_t>& changed) const;

    const topology::Graph* graph_;
    DevicePool* pool_;
    mutable SegmentMap segments_;
    // Index of the segment the last solve used (a hint, checked against the key before use).
    static constexpr std::size_t kNoSegment = static_cast<std::size_t>(-1);
    mutable std::atomic<std::size_t> last_found_{kNoSegment};
    double cache_dt_ = 0.0;
    bool lazy_ = false;
    mutable EventSolverMap event_entries_;
    mutable std::atomic<std::uint64_t> use_tick_{0};
    mutable std::atomic<std::uint64_t> counters_[8] = {};
    std::uint64_t budget_bytes_ = kDefaultBudgetBytes;
    std::int64_t dense_order_ = kDefaultDenseOrder;

    // Eager masks whose segments a parametric refresh dropped; rebuilt from the pool on their next use.
    mutable std::vector<topology::SwitchStateMask> dropped_;
    // An eager build stopped between masks (Ctrl-C): any mask it did not reach is built on its first use.
    bool owes_unbuilt_ = false;
    // Circuit shape at construction or the last build; every entry point checks the circuit still has it.
    std::size_t shape_state_size_ = 0;
    std::size_t shape_branches_ = 0;
    std::uint64_t shape_switches_ = 0;
    std::uint64_t shape_values_version_ = 0;  // pool value version the factors were built from

    mutable std::atomic<bool> in_use_{false};
    mutable std::atomic<std::thread::id> runner_{std::thread::id()};  // the holding run's thread
};

// Refuses (std::invalid_argument naming `where`) a graph or pool that is not the one the cache was constructed
// with. A cache built for another circuit of the same size would answer with that circuit's factors.
void require_cache_of(const PwlStateSpaceCache& cache, const topology::Graph& graph, const DevicePool& pool,
                      const char* where);

// True when the circuit stores energy (capacitors, inductors and the devices with charge or flux), whose
// dynamics a cache built with step 0 cannot integrate; `first` is then one such branch.
bool has_dynamic_elements(const DevicePool& pool, std::int32_t* first = nullptr);

// Held by a run for its whole duration: while it lives, build, build_lazy, refactor_parametric and
// segment_cache_bytes refuse (std::runtime_error) instead of freeing segments under the run, and a second
// run on the same cache is refused. It also holds the cache's pool in use (see PoolUseGuard), so the circuit
// builder refuses to grow or change the graph and pool the run reads.
class CacheUseGuard {
public:
    explicit CacheUseGuard(const PwlStateSpaceCache& cache);
    ~CacheUseGuard();
    CacheUseGuard(const CacheUseGuard&) = delete;
    CacheUseGuard& operator=(const CacheUseGuard&) = delete;
    const PwlStateSpaceCache& cache() const noexcept { return cache_; }

private:
    const PwlStateSpaceCache& cache_;
};

}  // namespace pwl
