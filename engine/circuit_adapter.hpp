#pragma once
// A circuit built with a CircuitBuilder, presented to the event-driven simulators as a switched linear system:
// for the current switch mask, dx/dt = A·x + b(t), with x the capacitor voltages and inductor currents of the
// state-space extraction and b(t) the constant sources plus the time-varying ones (PWM, sine, pulse sources and
// an optional overlay). Each mask is extracted once, on its first query, and kept for the adapter's life, with
// its modal data for exact propagation built lazily beside it.
//
// Contract: graph, pool and cache must outlive the adapter, and the cache must be the one built over this graph
// and pool (refused otherwise, std::invalid_argument). Masks must have the circuit's switch count
// (std::invalid_argument). Resolving queries before the first set_mask throw std::runtime_error
// "NativeCircuitBuilderAdapter: current_mask not set"; extraction errors pass through and cache nothing. The
// overlay must return pool.state_size() entries (std::invalid_argument naming both lengths). Entries extracted
// before the pool's values changed are dropped and extracted again. Not thread-safe: one run at a time.
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "circuit/topology.hpp"
#include "engine/modal.hpp"
#include "engine/ped_common.hpp"
#include "numerics/state_space.hpp"

namespace pwl {
class DevicePool;
class PwlStateSpaceCache;
}  // namespace pwl

namespace dsed {

// SplitMix64's finaliser chained over the width and the storage words. Named apart from the kernel's
// topology::SwitchStateMaskHash, which hashes the bits one by one.
struct SplitMixMaskHash {
    std::size_t operator()(const topology::SwitchStateMask& m) const noexcept;
};
struct MaskWordsEqual {
    bool operator()(const topology::SwitchStateMask& a, const topology::SwitchStateMask& b) const noexcept {
        return topology::same_mask(a, b);
    }
};

struct ModalData {
    ModalBasis basis;
    Eigen::VectorXd forcing;
    std::vector<double> omegas;
    bool modal_tried = false;
    double step_limit = std::numeric_limits<double>::infinity();  // longest exact step (a quarter period)
    Eigen::VectorXcd forcing_modal;                                // V_inv·forcing
};

struct LtiCacheEntry {
    Eigen::MatrixXd A;
    Eigen::VectorXd b;
    Eigen::MatrixXd b_projection;
    std::vector<std::int32_t> state_row_indices;
    std::vector<bool> state_is_cap;
    Eigen::MatrixXd full_from_state;
    Eigen::VectorXd full_offset;
    Eigen::MatrixXd full_from_sources;
    std::vector<pwl::InductorTie> ties;  // node groups tied to the rest only through inductors
    // Where there are ties: the largest inductor current of the mode's equilibrium under its constant sources.
    double driven_amps = 0.0;
    ModalData modal;
    ModalBasis projection;  // eigenbasis of A for the event projection, built on first use
    bool projection_tried = false;
    SlowSplit slow;  // slow/fast split for the explicit steps, built on first use per rate
    bool slow_tried = false;
};

template <class MaskT>
class NativeCircuitBuilderAdapter {
public:
    using Mask = MaskT;
    using BExtraFn = std::function<Eigen::VectorXd(double)>;
    static constexpr bool kNative = true;

    NativeCircuitBuilderAdapter(const topology::Graph& graph, const pwl::DevicePool& pool,
                                pwl::PwlStateSpaceCache& cache, BExtraFn b_extra_fn);

    void set_mask(const Mask& m);
    Mask current_mask() const;
    void resolve_current_mask();
    Eigen::MatrixXd A_matrix() {
        resolve_current_mask();
        return active_->A;
    }
    const Eigen::MatrixXd& A_matrix_ref() {
        resolve_current_mask();
        return active_->A;
    }
    Eigen::VectorXd b_vector(double t) {
        Eigen::VectorXd out;
        b_vector(t, out);
        return out;
    }
    void b_vector(double t, Eigen::VectorXd& out);
    // out = A·x + b(t); x must have n_state() entries (std::invalid_argument).
    void rhs(double t, const Eigen::VectorXd& x, Eigen::VectorXd& out);
    Eigen::VectorXd rhs(double t, const Eigen::VectorXd& x) {
        Eigen::VectorXd out;
        rhs(t, x, out);
        return out;
    }
    Eigen::Index n_state() {
        resolve_current_mask();
        return active_->A.rows();
    }
    std::size_t num_cached_masks() const noexcept { return entries_.size(); }
    // u(t): the MNA-length vector of the time-varying sources (and the overlay).
    void source_vector_at(double t, Eigen::VectorXd& u);
    // Refuses an overlay `extra` at t that would change the fixed current sum of a tie of the active mode.
    void require_ties_kept(const Eigen::VectorXd& extra, double t) const;
    // Keeps the magnitudes of the currents that the active mode's tied inductors carry in x, and the largest any
    // inductor carries, the measures of what an overlay's net current into their group may be. The queries that take x note it; a run notes the state
    // its source vector b(t) is asked at where it asks no such query first.
    void note_tie_currents(const Eigen::VectorXd& x);
    void note_state(const Eigen::VectorXd& x) {
        resolve_current_mask();
        if (x.size() == active_->A.cols()) note_tie_currents(x);
    }
    Eigen::VectorXd reconstruct_full_state(double t, const Eigen::VectorXd& x);
    // v(a) − v(b) from two rows of the reconstruction (node -1 is ground).
    double node_voltage_difference(std::int32_t a, std::int32_t b, double t, const Eigen::VectorXd& x) {
        const auto [va, vb] = node_voltages(a, b, t, x);
        return va - vb;
    }
    // v(a) and v(b) from two rows of the reconstruction (node -1 is ground).
    std::pair<double, double> node_voltages(std::int32_t a, std::int32_t b, double t, const Eigen::VectorXd& x);
    // The same plus the magnitude their rounding scales with: the sum of the magnitudes of the terms each voltage
    // is added up from. Where a voltage is the small sum of large terms (a node group whose only ties are off
    // conductances: its voltage is its feeding currents over those conductances), the rounding of the states and
    // of the sum leaves an error of about eps times that magnitude.
    struct NodePair {
        double va = 0.0, vb = 0.0, magnitude = 0.0;
    };
    NodePair node_voltages_with_magnitude(std::int32_t a, std::int32_t b, double t, const Eigen::VectorXd& x);

    // Exact propagation of the active mode (modal data built on first use).
    void ensure_modal_data(LtiCacheEntry& e);
    bool modal_available() {
        resolve_current_mask();
        ensure_modal_data(*active_);
        return active_->modal.basis.valid;
    }
    double exact_step_limit() const noexcept { return active_ ? active_->modal.step_limit : 0.0; }
    // Eigenbasis of the active mode's A (invalid when defective), kept with the entry: the projection runs at
    // every event and would otherwise decompose the same matrix each time.
    const ModalBasis& projection_basis();
    // The active mode split at `rate` (inactive without fast modes or with a defective basis), kept with the entry.
    const SlowSplit& slow_split(double rate);
    void propagate_analytic(double t, const Eigen::VectorXd& x, double dt, Eigen::VectorXd& out);
    // Puts back the fixed current sum of every node group of the active mode that reaches the rest only through
    // inductors (see pwl::InductorTie), which the steps keep only up to rounding; returns whether x moved.
    bool restore_inductor_ties(Eigen::VectorXd& x);
    Eigen::VectorXd propagate_analytic(double t, const Eigen::VectorXd& x, double dt) {
        Eigen::VectorXd out;
        propagate_analytic(t, x, dt, out);
        return out;
    }

    static bool same_mask(const Mask& a, const Mask& b) { return topology::same_mask(a, b); }
    std::uint32_t mode_id_of(const Mask& m);

    // Calls row(j, full) for every stored sample j in order, full being its MNA state under its recorded mask
    // (the mask is set only where it changes); false, without a call, when there are no samples or the mask
    // record does not match them.
    template <class Row>
    bool for_each_full_state(const PedRunResult<Mask>& r, Row&& row);
    // The same as a matrix, one row per sample; empty (0 x 0) where that gives false.
    Eigen::MatrixXd build_states_full(const PedRunResult<Mask>& r);

    const topology::Graph& graph() const noexcept { return *graph_; }
    const pwl::DevicePool& pool() const noexcept { return *pool_; }
    pwl::PwlStateSpaceCache& cache() const noexcept { return *cache_; }
    const LtiCacheEntry* active_entry() const noexcept { return active_; }
    bool has_dynamic_sources = false;
    bool sine_only_sources = false;
    // Set while a run uses the adapter (AdapterUseGuard); the Python face refuses every query meanwhile.
    bool in_use() const noexcept { return in_use_.load(std::memory_order_acquire); }
    // In use by a run on another thread: the run's own callbacks may still read the mask and the entry count.
    bool in_use_elsewhere() const noexcept {
        return in_use() && runner_.load(std::memory_order_acquire) != std::this_thread::get_id();
    }

private:
    template <class>
    friend class AdapterUseGuard;
    std::atomic<bool> in_use_{false};
    std::atomic<std::thread::id> runner_{std::thread::id()};
    static double driven_inductor_amps(const LtiCacheEntry& e);
    void build_augmented_modal_system(LtiCacheEntry& e);
    template <bool kMagnitude>
    NodePair reconstruct_two_rows(std::int32_t a, std::int32_t b, double t, const Eigen::VectorXd& x);
    void check_circuit_unchanged() const;

    const topology::Graph* graph_;
    const pwl::DevicePool* pool_;
    pwl::PwlStateSpaceCache* cache_;
    BExtraFn b_extra_fn_;
    Mask mask_{};
    bool has_mask_ = false;
    std::unordered_map<Mask, LtiCacheEntry, SplitMixMaskHash, MaskWordsEqual> entries_;
    std::unordered_map<Mask, std::uint32_t, SplitMixMaskHash, MaskWordsEqual> mode_ids_;
    LtiCacheEntry* active_ = nullptr;
    std::uint64_t values_version_ = 0;  // pool values the entries were extracted from
    std::size_t num_branches_ = 0;      // circuit size the probes saw
    Eigen::Index m_ = 0;                // MNA state size
    Eigen::VectorXd u_, u_part_, z_, z_out_;
    Eigen::VectorXd tie_amps_;  // per MNA unknown: |current| of a tied inductor as last seen in this run
    double carried_amps_ = 0.0;  // the largest |current| of any inductor seen in this run
    ModalScratch modal_scratch_;
};

// Held by a run for its whole duration: a second run on the same adapter is refused (std::runtime_error), since
// the run owns the adapter's current mask and active entry.
template <class MaskT>
template <class Row>
bool NativeCircuitBuilderAdapter<MaskT>::for_each_full_state(const PedRunResult<MaskT>& r, Row&& row) {
    const std::size_t ns = r.num_samples();
    if (ns == 0 || r.masks.size() != ns || r.states.size() != ns * static_cast<std::size_t>(r.state_size))
        return false;
    for (std::size_t j = 0; j < ns; ++j) {
        if (j == 0 || !same_mask(r.masks[j], r.masks[j - 1])) set_mask(r.masks[j]);
        row(j, reconstruct_full_state(r.times[j], Eigen::VectorXd(r.state(j))));
    }
    return true;
}

template <class Adapter>
class AdapterUseGuard {
public:
    explicit AdapterUseGuard(Adapter& a) : a_(a) {
        bool expected = false;
        if (!a_.in_use_.compare_exchange_strong(expected, true, std::memory_order_acq_rel))
            throw std::runtime_error(
                "NativeCircuitBuilderAdapter: the adapter is already in use by another run; one adapter must not "
                "serve two runs at once");
        a_.runner_.store(std::this_thread::get_id(), std::memory_order_release);
        a_.tie_amps_.setZero();  // what another run carried is no measure for this one
        a_.carried_amps_ = 0.0;
    }
    ~AdapterUseGuard() {
        a_.runner_.store(std::thread::id(), std::memory_order_release);
        a_.in_use_.store(false, std::memory_order_release);
    }
    AdapterUseGuard(const AdapterUseGuard&) = delete;
    AdapterUseGuard& operator=(const AdapterUseGuard&) = delete;

private:
    Adapter& a_;
};

using CircuitAdapter = NativeCircuitBuilderAdapter<topology::SwitchStateMask>;
extern template class NativeCircuitBuilderAdapter<topology::SwitchStateMask>;

}  // namespace dsed
