#include "solvers/transient.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/LU>
#include <Eigen/SVD>
#include <Eigen/SparseCore>

#include "circuit/pool.hpp"
#include "numerics/cache.hpp"
#include "numerics/cancelled.hpp"
#include "numerics/dc.hpp"
#include "numerics/dense_propagator.hpp"
#include "numerics/diagnostics.hpp"
#include "numerics/newton.hpp"
#include "numerics/stamps.hpp"
#include "solvers/device_history.hpp"
#include "solvers/history.hpp"
#include "solvers/run_checks.hpp"
#include "solvers/source_rhs.hpp"

namespace solver {

namespace {

using Eigen::VectorXd;
using SpMat = Eigen::SparseMatrix<double>;
using pwl::StoredKind;
using topology::SwitchStateMask;

constexpr const char* kWhere = "run_transient";
constexpr std::size_t kVisitedCapacity = 64;
constexpr std::uint64_t kMaxHalvings = 20;
// The first of the short steps that decide a gate edge's turn-ons is dt/2^kEdgeHalvings.
constexpr int kEdgeHalvings = 30;
// The largest state whose instant after a gate edge is solved (densely) for diodes the edge turns on.
constexpr Eigen::Index kEdgeInstantOrder = 96;
// The backward-Euler step, as a fraction of dt, that settles the state before the edge ahead of that instant.
constexpr double kEdgeSettleFraction = 0.125;
// Commutation events reserved up front, so a run whose diodes switch every period records them without
// allocating inside the steps; more simply grow the array.
constexpr std::uint64_t kReservedCommutations = std::uint64_t{1} << 16;

inline double volt(const VectorXd& x, std::int32_t n) noexcept { return n >= 0 ? x[n] : 0.0; }

// Devices stamped only by the caller's refresh.
bool needs_caller_refresh(StoredKind k) noexcept {
    return k == StoredKind::NonlinearDiode || k == StoredKind::MosfetLevel1 || k == StoredKind::IgbtLevel1 ||
           k == StoredKind::ShockleyDiode;
}

struct Candidate {
    double t = 0.0;
    std::size_t entry = 0;
    // The flag at the start until the step's flags are kept (finalize_candidates), then the kept flag.
    bool new_state = false;
    // The crossing quantity at the start (voltage less V_th while off): whether the accepted state still shows
    // the crossing that the first pass saw.
    double y0 = 0.0;
};

void word_to_bits(std::uint64_t w, std::size_t n, std::vector<bool>& bits) {
    bits.assign(n, false);
    for (std::size_t j = 0; j < n; ++j) bits[j] = ((w >> j) & 1u) != 0;
}

class TransientRun {
public:
    TransientRun(const pwl::PwlStateSpaceCache& cache, const topology::Graph& graph, const pwl::DevicePool& pool,
                 const SimulationOptions& opts, const SwitchScheduleFn& switch_fn, const BExtraFn& b_extra_fn,
                 const NonlinearRefreshFn& nonlinear_refresh, const StepObserverFn& step_observer,
                 const ShouldContinueFn& should_continue)
        : cache_(cache),
          graph_(graph),
          pool_(pool),
          opts_(opts),
          switch_fn_(switch_fn),
          b_extra_fn_(b_extra_fn),
          caller_refresh_(nonlinear_refresh),
          observer_(step_observer),
          should_continue_(should_continue) {}

    SimulationResult run(std::size_t n, bool start_from_dc_op, const VectorXd* initial_state,
                         const SolverSnapshot* resume_from);

private:
    // False when the run's own stop came during the DC start: the run then ends with no sample.
    bool set_up(std::size_t n, bool start_from_dc_op, const VectorXd* initial_state,
                const SolverSnapshot* resume_from);
    // Returns the schedule's mask the operating point was solved with; sets dc_cut_ instead when stopped.
    SwitchStateMask start_from_dc_operating_point();
    bool dc_cut_ = false;

    void stepped_path();
    // Regular steps of a plain run through the dense propagators, from step i while each finds its segments
    // resident: the general step's arithmetic without its per-pass dispatch. Returns the first step it did not
    // take (steps_ when done or stopped), with the run's state as that step's start.
    std::uint64_t dense_lane(std::uint64_t i, std::uint64_t& next_store);
    template <int N>  // the state's order, 0 when it is not one of the unrolled ones
    std::uint64_t lane_steps(std::uint64_t i, std::uint64_t& next_store);
    template <int N>
    void stage_sample(double t, std::uint64_t iterations);
    // The step's right-hand side at t from the planned history (and the timed sources when there are any; without
    // them the rows no history term writes stay zero).
    void lane_rhs(bool timed, double t) {
        if (timed) {
            history_.rhs_planned(b_step_.data());
            sources_.add_rhs(pool_, graph_, t, b_work_, b_step_);
        } else {
            history_.rhs_planned_written(b_step_.data());
        }
    }
    // Leaves step i to the general step, from its start (the diode flags `start_flags`); returns i.
    std::uint64_t hand_back(std::uint64_t i, std::uint64_t start_flags);
    void flush_staged() noexcept;
    // The lane's ordering of a pass that changed flags (`before` to `flags`), as event_passes's: when it turned
    // several diodes on, only the earliest crossing ones stay on; `flags` and `switch_bits` follow. True when it
    // put any back.
    bool order_turn_ons(const double* x0, const double* x, std::uint64_t before, std::uint64_t& flags,
                        std::uint64_t& switch_bits) {
        const std::uint64_t turned = flags & ~before;
        return (turned & (turned - 1)) != 0 && defer_turn_ons(x0, x, before, flags, switch_bits);
    }
    __attribute__((noinline, cold)) bool defer_turn_ons(const double* x0, const double* x, std::uint64_t before,
                                                        std::uint64_t& flags, std::uint64_t& switch_bits);
    void static_path();
    void write_final_snapshot();
    // Takes over the snapshot's step grid when this run starts on it (same dt, t_start at the snapshot's step).
    void continue_grid(const SolverSnapshot& s);

    // The per-step pieces are small and run millions of times: they are inline, with their rare branches
    // (callbacks, source vectors, Newton, breaches, guards) out of line.
    void refresh_schedule(double t);
    void evaluate_schedule(double t);
    void schedule_mask(double t, SwitchStateMask& out);
    // mask_before_ at the start: the snapshot's settled mask when it has one, else the schedule's at t_start.
    bool restore_settled_mask(const SolverSnapshot& resume_from);
    // gates_prev_ as the run being continued left it, for the correction of the first step; snapshots without
    // them leave it unknown.
    void restore_last_gates(const SolverSnapshot& resume_from);
    // The schedule's word at t (a mask of at most 64 switches), through the same memo.
    std::uint64_t scheduled_word(double t);
    bool keep_going();
    void step_rhs(double t, double h, bool with_history);
    void add_extra_and_sources(double t);
    // `start`: the state x holds on entry when the caller already keeps a copy of it (else one is made).
    void event_solve(double t_begin, double t, double h, bool static_path, bool collect,
                     const VectorXd* start = nullptr);
    // The passes of event_solve, up to the budget. Plain passes re-decide every flag from each solve, and note the
    // first pass whose turn-ons the ordering would change (branched_); ordered passes order them.
    void event_passes(double t_begin, double t, double h, bool static_path, bool collect, bool ordered);
    // At a pass whose re-decision turned several diodes on: whether the ordering would put any back; the first
    // such pass of the plain passes is kept (x, flags, visited masks) for the ordered passes to go on from.
    void note_branch();
    // After plain passes that noted a branch: the ordered passes from it, with what the plain ones left of the
    // budget. They stand when they agree; otherwise the plain passes' outcome does.
    void order_from_branch(double t_begin, double t, double h, bool static_path);
    // Resets the event iteration's counters and flags for a step of length h (0 on the static path).
    void begin_passes(double h);
    // Marks the mask as solved in this step; true when it was already (a cycle: the passes would only repeat).
    bool revisits(const SwitchStateMask& mask);
    void solve_mask(const SwitchStateMask& mask, double h, bool static_path);
    void solve_mask_newton(const SwitchStateMask& mask, double h, bool static_path);
    // `why` is set to the cache's reason when the system is one of unfactored_, else to nullptr.
    const pwl::PwlSegment& nominal_newton_system(const SwitchStateMask& mask, const std::string*& why);
    void handle_breach(double t);
    // The breach handling of a solve whose breach is not the step's to report (a sub-step before the last, a
    // damped step's first half): the flags that produced x are kept, nothing is reported.
    void keep_last_solve();
    // A breach whose last solve agrees with the flags that produced it up to rounding is a tie: those flags are
    // kept, as for a breach, but nothing is reported. The passes still count as unsettled for the damping, whose
    // comparison of diode flags such rounding would steer. Otherwise the breach is reported.
    void settle_tie_or_report(double t);
    void decide_turn_ons_at_edge(double t_prev, double t, bool damped);
    bool take_step(double t_prev, double t, bool damped, std::size_t held, bool seeded = false);
    bool settles(double t, double h, std::size_t held, const VectorXd* start = nullptr);
    bool resolve_edge(double t_prev, double t);
    // Whether the instant after the edge, its diodes settled on it from the step's start (their flags then in
    // mid_bits_), has a diode on that was off before the edge and that the step as decided (final_bits_) leaves
    // off. Leaves x_, the flags and b_step_ to the caller to restore.
    bool edge_turns_on_more(double t);
    // edge_sources_ for the step ending at t, once its right-hand side is in b_step_.
    void edge_sources_at(double t);
    // x_ as the instant after the edge in mask_ from edge_start_; false where the circuit does not determine it.
    bool solve_edge_instant();
    // edge_start_: x_prev_ with the modes too fast for dt settled in the mask before the edge.
    void settle_before_edge();
    // The lane's edge_turns_on_more for the step it holds (x_, flags `decided`), which it leaves as it found them.
    bool lane_edge_turns_on_more(double t, std::uint64_t start_flags, std::uint64_t decided);
    void note_latch_warnings();
    void report_breach(double t);
    double retry_step(double t_prev, double t, const std::string& nominal_reason);
    // True when the step that ended at t left the mask of the step before it; the mask is then remembered for the
    // next step. A step whose passes did not settle compares its gates only (see damping_).
    bool commutated(double t, bool settled);
    // True when the step ending at t must be damped whatever its mask: the run's inconsistent start, or a source's
    // corner inside it (see edge_due_). Then looks for the next corner.
    bool crosses_edge(double t) { return t >= edge_due_ && edge_reached(t); }
    bool edge_reached(double t);
    // After the first step's passes: whether the start is not the state the step system of the step's mask gives
    // at t_start with the history the run starts with (zero capacitor currents and inductor voltages).
    bool start_inconsistent(double t);
    // Takes the step again from its start as two backward-Euler halves (see damping_). The second half's breach
    // is reported only when `report` (the step reported none of its own).
    void damp_step(double t_prev, double t, bool report);
    // After a damped step's history update: the capacitor currents and inductor voltages of a backward-Euler half
    // step from its end in its final mask, solved and discarded. The halves' own are averages over an interval
    // that may hold the commutation (a diode's current reaching zero inside it), which the next trapezoidal step
    // would carry on as the rule's undamped alternation.
    void settle_history(double t);
    double correct_substeps(double t_prev, double t);
    void collect_candidates(double t_begin, double t);
    void finalize_candidates();
    // The commutation records of a step ending at t: one per diode whose flag differs from its flag at the step's
    // start (was_on(j) for entry j), with the flag it ends with.
    template <class WasOn>
    void record_flag_changes(double t_prev, double t, WasOn&& was_on);
    void apply_inductor_guards(double t);
    void guard_inductors(double t, double di_max, double clamp);
    void update_histories(double h);
    void save_step_start();
    void rollback_step_start();
    void record(double t, std::uint64_t iterations);
    bool gates_kept();
    // Whether two masks have the same gate bits (the diode bits aside).
    bool same_gates(const SwitchStateMask& a, const SwitchStateMask& b) const noexcept;

    // Inputs.
    const pwl::PwlStateSpaceCache& cache_;
    const topology::Graph& graph_;
    const pwl::DevicePool& pool_;
    const SimulationOptions& opts_;
    const SwitchScheduleFn& switch_fn_;
    const BExtraFn& b_extra_fn_;
    const NonlinearRefreshFn& caller_refresh_;
    const StepObserverFn& observer_;
    const ShouldContinueFn& should_continue_;
    // should_continue_ is only a poll that may skip steps (see keep_going).
    const bool sparse_check_ = analysis::is_sparse_check(should_continue_);
    std::uint32_t check_countdown_ = 1;

    SimulationResult result_;
    Eigen::Index n_ = 0;
    std::uint64_t steps_ = 0;
    std::uint64_t width_ = 0;
    std::uint64_t newton_limit_ = 0;

    VectorXd x_;
    VectorXd x_prev_;
    HistoryState history_;
    std::vector<HistoryEntry> saved_entries_;
    bool entries_saved_ = false;  // saved_entries_ holds this step's start
    std::vector<std::unique_ptr<DeviceHistory>> families_;  // construction order
    std::vector<DeviceHistory*> chain_;                     // refresh and update order
    NonlinearRefreshFn combined_;
    bool has_refresh_ = false;
    double h_ = 0.0;

    DiodeEventState diodes_;
    bool has_diodes_ = false;
    std::vector<bool> step_start_bits_;
    std::vector<bool> saved_bits_;   // flags before the last re-decision of the event iteration
    bool have_saved_bits_ = false;   // saved_bits_ was written in the current event iteration
    std::vector<bool> corr_bits_;
    // The branch of the event iteration (see note_branch): the state after its pass, the flags the ordering gives
    // there and those that state was solved with, and the visited masks up to it; then the plain passes' outcome
    // while the ordered ones run.
    bool branched_ = false;
    VectorXd x_branch_;
    std::vector<bool> branch_flags_;
    std::vector<bool> branch_saved_bits_;
    std::size_t branch_visited_ = 0;
    VectorXd x_plain_;
    std::vector<bool> plain_flags_;
    std::vector<bool> plain_saved_bits_;

    VectorXd b_step_;
    VectorXd b_work_;
    TimedSources sources_;
    pwl::PwlSegment newton_ws_;
    pwl::NewtonWorkspace newton_buffers_;  // the Newton solves' analysis and storage, across steps
    // Step systems at the cache's dt of masks whose linear part alone does not factor (a node joined only by
    // Newton-stamped devices has an empty column there). Newton solves A + J and never needs that factor, so
    // such a mask is assembled once here instead of failing in the cache on every step.
    struct UnfactoredSystem {
        SwitchStateMask mask;
        pwl::PwlSegment system;
        std::string why;  // the cache's message, which names the node without a linear tie
    };
    std::vector<UnfactoredSystem> unfactored_;
    std::size_t unfactored_victim_ = 0;

    std::uint64_t solves_ = 0;
    bool still_flipping_ = false;
    bool cycle_detected_ = false;
    std::array<SwitchStateMask, kVisitedCapacity> visited_;
    std::size_t visited_count_ = 0;
    SwitchStateMask mask0_;
    SwitchStateMask mask_;
    SwitchStateMask sched_;  // the schedule's answer at sched_t_
    double sched_t_ = std::numeric_limits<double>::quiet_NaN();
    // A schedule that tells how long its masks hold (nullptr otherwise), its last evaluation and that one's hold.
    const HeldSchedule* held_ = nullptr;
    double sched_eval_t_ = std::numeric_limits<double>::quiet_NaN();
    double sched_hold_ = std::numeric_limits<double>::quiet_NaN();
    // The schedule's gate bits of the previous step (diode bits are ignored), and whether they are known: a step
    // whose gates differ from them may commutate its diodes by the gate edge, which no sub-step split describes.
    SwitchStateMask gates_prev_;
    SwitchStateMask diode_bits_;
    bool gates_prev_known_ = false;
    // The gates of the step before, on both paths, for decide_turn_ons_at_edge; and per diode the first edge
    // that it left undecided (NaN: none yet).
    SwitchStateMask edge_gates_prev_;
    bool edge_gates_known_ = false;
    std::vector<double> latch_at_;
    // The instant after a gate edge: the step's source vector without history; per mask, x+ = A x - B sources - c
    // from the settled start x (see add_edge_instant), for the last few masks met there.
    VectorXd edge_sources_;
    // A trapezoidal step leaves a mode much faster than dt alternating around its settled value, and the instant
    // after an edge would read that swing (an inductor's current through a large resistor) as a node's voltage.
    // So the instant starts from x_prev_ after one backward-Euler step in the mask before the edge:
    // x = D x_prev - E sources - d.
    VectorXd edge_start_;
    SwitchStateMask edge_gates_before_;
    struct EdgeInstant {
        SwitchStateMask mask;
        bool determined = false;
        Eigen::MatrixXd A, B;
        VectorXd c;
        bool settles = false;
        Eigen::MatrixXd D, E;
        VectorXd d;
    };
    static constexpr std::size_t kEdgeInstants = 16;
    std::vector<EdgeInstant> edge_instants_;
    std::size_t edge_instant_victim_ = 0;
    const EdgeInstant& add_edge_instant();
    // mask_'s entry, added when missing.
    const EdgeInstant& edge_instant();
    SpMat split_G_, split_C_;
    VectorXd split_b_;
    VectorXd x_final_;
    std::vector<bool> final_bits_, mid_bits_, end_bits_;
    std::vector<HistoryEntry> final_entries_;
    // Plain run whose circuit fits the dense propagators: no Newton, source callback, observer, inductor guard or
    // sub-step correction. Fixed at set-up.
    bool lane_ = false;
    static constexpr std::size_t kLaneMemo = 8;
    std::array<std::uint64_t, kLaneMemo> lane_memo_keys_{};
    std::array<const pwl::PwlSegment*, kLaneMemo> lane_memo_segs_{};
    std::array<std::uint64_t, kVisitedCapacity> lane_visited_{};
    static constexpr std::size_t kStageRows = 64;
    std::vector<double> staged_times_;
    std::vector<double> staged_states_;
    std::vector<std::uint64_t> staged_counts_;
    std::size_t staged_rows_ = 0;
    bool continue_asked_ = false;  // should_continue was called for the step the lane handed back
    bool lane_ready_ = true;       // the last general step ended in a mask the lane can take
    // A step whose mask differs from the previous step's is taken as two backward-Euler halves of dt/2, whose
    // matrix is the trapezoidal one of dt: the trapezoidal rule carries a capacitor current or inductor voltage
    // across the commutation that the new configuration contradicts, and would ring with it (a node held only by
    // an inductor alternating around its value every step). Fixed at set-up: runs with linear capacitors or
    // inductors and no other device history (which the halves would have to carry).
    // mask_before_ is the mask of the last step: its gates, and the diode flags of the last step whose event
    // passes settled. A step whose passes did not settle (a breach) is damped for a gate change only: its flags
    // are those of its last solve, which may differ from the settled ones only by rounding (a diode carrying
    // nothing but off-state leakage), and damping on them would change the trajectory by that noise; its gate
    // edge is real, and a diode that never settles must not leave it undamped. A run from the DC operating point
    // starts from the mask the point was solved with, a resumed run from the schedule's at t_start (asked after
    // the observer's first call, which may set what the schedule reads) with the snapshot's flags, so that it
    // finds the one the run it continues had.
    bool damping_ = false;
    bool reference_at_start_ = false;  // mask_before_ is taken at t_start once the observer has been called
    // A step ending at or after edge_due_ is damped as a commutation is: the first step of a run that starts from
    // zeros or a given state (whose capacitor currents and inductor voltages the history starts at zero), and
    // each step that holds a corner of a pulse or PWM source. A corner within edge_slack_ of a step end may
    // fall on either side of it in the value law's rounding: both steps around it are damped.
    SourceEdges edges_;
    double edge_due_ = std::numeric_limits<double>::infinity();
    double edge_slack_ = 0.0;
    bool check_start_ = false;  // the next step to reach edge_due_ is the run's first
    VectorXd x_settled_;  // the damped step's end while settle_history solves past it
    SwitchStateMask mask_before_;
    SwitchStateMask mask_after_;
    // Sub-step correction can act in this run: asked for, diodes to commutate, and nothing refresh-stamped (its
    // direct solves know no Newton). Fixed at set-up, so other runs skip the per-step gate comparison.
    bool substep_correction_ = false;

    std::vector<Candidate> candidates_;
    bool turn_ons_deferred_ = false;  // the ordering deferred a turn-on since the candidates were collected
    VectorXd x_call_start_;  // state at the start of the event iteration (commutation candidates)
    const VectorXd* call_start_ = &x_call_start_;
    bool retry_armed_ = false;
    double t_last_begun_ = 0.0;
    std::uint64_t i_last_begun_ = 0;
    double t_in_progress_ = 0.0;
    // Step i ends at (double)(grid_offset_ + i) * dt + grid_origin_: t_start + i * dt for a fresh run, the grid of
    // the run it continues for a resumed one (see SolverSnapshot::t_origin).
    double grid_origin_ = 0.0;
    std::uint64_t grid_offset_ = 0;
    double step_time(std::uint64_t i) const noexcept {
        return static_cast<double>(grid_offset_ + i) * opts_.dt + grid_origin_;
    }
    void begin_step(std::uint64_t i, double t) noexcept {
        t_last_begun_ = t;
        i_last_begun_ = i;
        t_in_progress_ = t;
    }
};

// ---- set-up ---------------------------------------------------------------------------------------------------

bool TransientRun::set_up(std::size_t n, bool start_from_dc_op, const VectorXd* initial_state,
                          const SolverSnapshot* resume_from) {
    n_ = static_cast<Eigen::Index>(n);
    width_ = static_cast<std::uint64_t>(graph_.num_switches());
    steps_ = opts_.expected_step_count();
    result_ = SimulationResult();
    // A run that its caller can end early (a continue callback, a live ring) may well stop long before its window
    // would fill memory: it stores as it goes, and is refused only when memory actually runs out. A run nothing
    // but Ctrl-C ends would only fail later, after doing the work.
    const bool stoppable = should_continue_ && !sparse_check_;
    if (!stoppable) require_sample_memory(kWhere, opts_.expected_sample_count(), static_cast<std::int64_t>(n));
    try {
        result_.reserve_samples(opts_.expected_sample_count(), static_cast<std::int64_t>(n), !stoppable);
    } catch (const std::bad_alloc&) {
        // The check above counts what the process holds as it starts; another thread may have taken it since.
        if (!stoppable)
            throw_reserve_out_of_memory(kWhere, opts_.expected_sample_count(), static_cast<std::int64_t>(n),
                                        "raise store_every or dt, or shorten the run");
        // The room reserved up front is only a head start for a run that may stop soon.
        result_ = SimulationResult();
        result_.reserve_samples(0, static_cast<std::int64_t>(n));
    }

    x_ = VectorXd::Zero(n_);
    history_ = HistoryState(graph_, pool_);
    history_.reset();

    if (initial_state != nullptr) {
        if (initial_state->size() != n_) throw std::invalid_argument("run_transient: initial_state size mismatch");
        require_finite_input(graph_, pool_, *initial_state, kWhere, "initial_state");
        x_ = *initial_state;
        history_.init_from_state(x_);
    }
    if (resume_from != nullptr) {
        if (!resume_from->valid)
            throw std::invalid_argument(
                "run_transient(resume_from=...): the snapshot is not valid — it came from a run that produced none "
                "(an aborted run, or a SolverSnapshot() built by hand and never populated). Resuming from it would "
                "start from zero without saying so.");
        if (resume_from->x.size() != n_)
            throw std::invalid_argument("run_transient(resume_from=...): the snapshot's state vector has " +
                                        std::to_string(resume_from->x.size()) + " entries but this circuit has " +
                                        std::to_string(n) + " — it belongs to a different circuit.");
        require_finite_input(graph_, pool_, resume_from->x, kWhere, "resume_from.x");
        x_ = resume_from->x;
        history_.from_flat(resume_from->history);
    }

    families_ = make_device_histories(graph_, pool_);
    for (auto& family : families_) {
        if (initial_state != nullptr) family->init_from_state(x_);
        if (resume_from != nullptr) family->from_flat(snapshot_slot(*resume_from, family->slot()));
    }
    if (resume_from != nullptr) refuse_unclaimed_histories(*resume_from, families_, kWhere);
    check_family_coverage(graph_, pool_, families_, kWhere);

    chain_ = chain_order(families_);
    h_ = opts_.dt;
    has_refresh_ = static_cast<bool>(caller_refresh_) || !chain_.empty();
    if (has_refresh_) {
        // The caller's refresh first, then each family in chain order, all at the run's current step length.
        combined_ = ChainedRefresh{&caller_refresh_, &chain_, &h_, &kModeTrapezoidal};
        newton_limit_ = opts_.newton_iteration_limit();
    }

    diodes_ = DiodeEventState(graph_, pool_);
    diodes_.reset();
    if (resume_from != nullptr && !resume_from->diode_on.empty()) {
        require_snapshot_diodes(*resume_from, diodes_.size(), kWhere);
        diodes_.restore_on_bits(resume_from->diode_on);
    }
    has_diodes_ = !diodes_.empty();

    SwitchStateMask dc_mask;
    if (start_from_dc_op) {
        dc_mask = start_from_dc_operating_point();
        if (dc_cut_) return false;
    }
    // Sample 0 is recorded as it stands: a DC solution that is not finite must not become it.
    check_finite_solution(graph_, pool_, x_, opts_.t_start, kWhere);

    b_step_ = VectorXd::Zero(n_);
    b_work_ = VectorXd::Zero(n_);
    for (const topology::Branch& br : graph_.branches) {
        if (br.kind != topology::BranchKind::Source || !pool_.contains(br.id)) continue;
        switch (pool_.kind_of(br.id)) {
            case StoredKind::PWMVoltageSource: sources_.pwm = true; break;
            case StoredKind::SineVoltageSource: sources_.sine = true; break;
            case StoredKind::PulseVoltageSource: sources_.pulse = true; break;
            default: break;
        }
    }

    // Buffers the steps reuse, sized once.
    x_prev_ = x_;
    x_call_start_ = x_;
    saved_entries_.reserve(history_.entries.size());
    step_start_bits_.reserve(diodes_.size());
    saved_bits_.reserve(diodes_.size());
    corr_bits_.reserve(diodes_.size());
    if (has_diodes_) {
        x_branch_ = VectorXd::Zero(n_);
        x_plain_ = VectorXd::Zero(n_);
        x_final_ = VectorXd::Zero(n_);
        final_entries_.reserve(history_.entries.size());
        for (std::vector<bool>* bits :
             {&branch_flags_, &branch_saved_bits_, &plain_flags_, &plain_saved_bits_, &final_bits_, &mid_bits_, &end_bits_})
            bits->reserve(diodes_.size());
    }
    // A retried step may collect candidates in each of its sub-steps; past this the array grows.
    candidates_.reserve(4 * diodes_.size());
    if (has_diodes_)
        result_.commutation_events.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(
            std::min(steps_, kReservedCommutations) * static_cast<std::uint64_t>(diodes_.size()),
            kReservedCommutations)));
    for (auto& m : visited_) m = SwitchStateMask(width_);
    mask0_ = SwitchStateMask(width_);
    mask_ = SwitchStateMask(width_);
    sched_ = SwitchStateMask(width_);
    sched_t_ = sched_eval_t_ = sched_hold_ = std::numeric_limits<double>::quiet_NaN();
    held_ = switch_fn_.target<HeldSchedule>();
    if (held_ != nullptr && !held_->schedule) held_ = nullptr;
    gates_prev_ = SwitchStateMask(width_);
    edge_gates_prev_ = SwitchStateMask(width_);
    edge_gates_before_ = SwitchStateMask(width_);
    latch_at_.assign(diodes_.size(), std::numeric_limits<double>::quiet_NaN());
    diode_bits_ = diodes_.diode_bit_mask();
    gates_prev_known_ = false;
    substep_correction_ = opts_.enable_substep_state_correction && has_diodes_ && !has_refresh_;
    if (substep_correction_ && resume_from != nullptr) restore_last_gates(*resume_from);
    lane_ = cache_.dt() > 0.0 && !has_refresh_ && !b_extra_fn_ && !observer_ && !substep_correction_ &&
            !(opts_.inductor_freeze_di_max > 0.0) && !(opts_.inductor_abs_clamp > 0.0) && width_ <= 64 &&
            diodes_.size() <= 64 && opts_.max_event_iterations <= kVisitedCapacity &&
            n_ <= std::min<std::int64_t>(cache_.dense_propagator_order(), pwl::kMaxDenseOrder);
    damping_ = cache_.dt() > 0.0 && chain_.empty() && !history_.entries.empty();
    mask_before_ = SwitchStateMask(width_);
    mask_after_ = SwitchStateMask(width_);
    x_settled_ = VectorXd::Zero(damping_ ? n_ : 0);
    edges_ = SourceEdges();
    edge_due_ = std::numeric_limits<double>::infinity();
    reference_at_start_ = false;
    check_start_ = false;
    if (damping_) {
        if (sources_.pulse || sources_.pwm) edges_.build(pool_, graph_);
        edge_slack_ = 1e-6 * opts_.dt + 16.0 * std::numeric_limits<double>::epsilon() *
                                            std::max(std::fabs(opts_.t_start), std::fabs(opts_.t_end));
        if (start_from_dc_op || resume_from != nullptr) {
            // A consistent start: only the corners to come.
            edge_due_ = edges_.first_after(opts_.t_start - edge_slack_) - edge_slack_;
            if (start_from_dc_op) {
                mask_before_ = std::move(dc_mask);
                diodes_.overlay(mask_before_);
            } else if (!restore_settled_mask(*resume_from)) {
                reference_at_start_ = true;
            }
            // The gates the run being continued (or the operating point) had: a resumed first step at an edge
            // decides its turn-ons as the unbroken run did.
            if (!reference_at_start_) {
                topology::assign_mask(edge_gates_prev_, mask_before_);
                edge_gates_known_ = true;
            }
        } else {
            edge_due_ = -std::numeric_limits<double>::infinity();
            check_start_ = true;
        }
    }
    if (lane_) {
        staged_times_.assign(kStageRows, 0.0);
        staged_counts_.assign(kStageRows, 0);
        staged_states_.assign(kStageRows * static_cast<std::size_t>(n_), 0.0);
        staged_rows_ = 0;
    }
    // A small circuit's instants after an edge, for every mask, before the steps: the steps then allocate nothing
    // for them, even at an edge whose mask first comes late in the run.
    edge_instants_.clear();
    edge_instant_victim_ = 0;
    if (has_diodes_ && cache_.dt() > 0.0 && !has_refresh_ && n_ <= kEdgeInstantOrder &&
        (std::uint64_t{1} << std::min<std::uint64_t>(width_, 63)) <= kEdgeInstants) {
        edge_instants_.reserve(kEdgeInstants);
        for (std::uint64_t m = 0; m < (std::uint64_t{1} << width_); ++m) {
            for (std::uint64_t k = 0; k < width_; ++k) mask_.set(k, ((m >> k) & 1u) != 0);
            add_edge_instant();
        }
    }
    edge_sources_ = VectorXd::Zero(n_);
    edge_start_ = VectorXd::Zero(n_);
    grid_origin_ = opts_.t_start;
    grid_offset_ = 0;
    if (resume_from != nullptr) continue_grid(*resume_from);
    begin_step(0, opts_.t_start);
    return true;
}

void TransientRun::continue_grid(const SolverSnapshot& s) {
    const std::uint64_t k = s.step_index;
    // Its steps must stay exact counts, and the grid must pass through t_start at the snapshot's step.
    if (!(static_cast<double>(k) <= kMaxSnapshotStepIndex - static_cast<double>(steps_))) return;
    if (!(static_cast<double>(k) * opts_.dt + s.t_origin == opts_.t_start)) return;
    grid_origin_ = s.t_origin;
    grid_offset_ = k;
}


// How long a DC start runs before the run's continue callback is asked.
constexpr std::chrono::milliseconds kDcStartQuiet{10};

SwitchStateMask TransientRun::start_from_dc_operating_point() {
    pwl::DCOptions dc;
    dc.t_eval = opts_.t_start;
    dc.max_event_iterations = opts_.max_event_iterations != 0 ? opts_.max_event_iterations : 16;
    dc.max_newton_iterations = opts_.max_newton_iterations;
    dc.tol_dx = opts_.tol_newton_dx;
    dc.tol_res = opts_.tol_newton_res;
    dc.line_search = opts_.enable_newton_line_search;
    dc.lm = opts_.enable_newton_lm;
    // The run's own stop (its callback, a live ring) reaches a solve that lasts, and ends the run as any stop does,
    // with what it has: no sample yet. Ctrl-C leaves as its own exception. A quick solve asks nothing, so that the
    // callbacks keep the order of the run's steps.
    if (should_continue_)
        dc.should_continue = [this, since = std::chrono::steady_clock::now()] {
            if (std::chrono::steady_clock::now() - since < kDcStartQuiet || should_continue_()) return true;
            dc_cut_ = true;
            return false;
        };
    SwitchStateMask mask = switch_fn_(opts_.t_start);
    topology::check_mask_width(mask, width_, "run_transient: switch_fn");
    pwl::DCOperatingPoint op;
    try {
        op = pwl::compute_dc_operating_point(graph_, pool_, mask, caller_refresh_, dc,
                                             has_diodes_ ? &diodes_ : nullptr, "run_transient(start_from_dc_op)");
    } catch (const analysis::Cancelled&) {
        if (!dc_cut_) throw;
        return mask;
    }
    x_ = std::move(op.x);
    history_.init_from_state(x_);
    // Every history starts from the operating point, not from whatever the set-up gave it.
    for (auto& family : families_) family->init_from_state(x_);
    return mask;
}

// ---- per-step pieces ------------------------------------------------------------------------------------------

// Brings sched_ to the schedule's answer at t: a call, unless that answer is known already (the same t, or a held
// schedule still inside the hold of its last evaluation). A schedule is a function of t: a step asks once, and its
// event passes reuse the answer.
__attribute__((always_inline)) inline void TransientRun::refresh_schedule(double t) {
    if (t == sched_t_) return;
    if (held_ != nullptr && t >= sched_eval_t_ && t < sched_hold_) {
        sched_t_ = t;
        return;
    }
    evaluate_schedule(t);
}

void TransientRun::evaluate_schedule(double t) {
    SwitchStateMask m = held_ != nullptr ? held_->schedule->mask(t) : switch_fn_(t);
    if (m.num_switches != width_) topology::check_mask_width(m, width_, "run_transient: switch_fn");
    // Field by field: the callee wrote the mask with word stores, and a whole-object move would read it back in
    // wider pieces that the store buffer cannot forward (a stall on every call).
    if (m.heap_words.empty() && sched_.heap_words.empty())
        topology::assign_mask(sched_, m);
    else
        sched_ = std::move(m);
    sched_t_ = sched_eval_t_ = t;
    sched_hold_ = held_ != nullptr ? held_->schedule->hold_until(t) : t;
}

// The damping's reference mask as the run being continued left it; false for snapshots that predate it.
bool TransientRun::restore_settled_mask(const SolverSnapshot& resume_from) {
    const std::vector<bool>& bits = resume_from.settled_mask;
    if (bits.empty()) return false;
    if (bits.size() != width_)
        throw std::invalid_argument(fmt::format(
            "run_transient(resume_from=...): the snapshot's settled_mask has {} entries but this circuit has {} "
            "switches and diodes — it belongs to a different circuit.",
            bits.size(), width_));
    for (std::uint64_t k = 0; k < width_; ++k) mask_before_.set(k, bits[k]);
    return true;
}

void TransientRun::restore_last_gates(const SolverSnapshot& resume_from) {
    const std::vector<bool>& bits = resume_from.last_gates;
    if (bits.empty()) return;
    if (bits.size() != width_)
        throw std::invalid_argument(fmt::format(
            "run_transient(resume_from=...): the snapshot's last_gates has {} entries but this circuit has {} "
            "switches and diodes — it belongs to a different circuit.",
            bits.size(), width_));
    for (std::uint64_t k = 0; k < width_; ++k) gates_prev_.set(k, bits[k]);
    gates_prev_known_ = true;
}

inline void TransientRun::schedule_mask(double t, SwitchStateMask& out) {
    refresh_schedule(t);
    topology::assign_mask(out, sched_);
    // The schedule decides every other bit; the diodes' own flags decide theirs.
    diodes_.overlay(out);
}

// False when the run is to stop before the step at hand. A poll alone is asked every kSparseCheckEvery steps.
inline bool TransientRun::keep_going() {
    if (!should_continue_) return true;
    if (sparse_check_) {
        if (--check_countdown_ != 0) return true;
        check_countdown_ = analysis::kSparseCheckEvery;
    }
    return should_continue_();
}

inline std::uint64_t TransientRun::scheduled_word(double t) {
    refresh_schedule(t);
    return sched_.words()[0];
}

inline void TransientRun::step_rhs(double t, double h, bool with_history) {
    if (with_history)
        history_.rhs(h, b_step_);
    else
        b_step_.setZero(n_);
    if (b_extra_fn_ || sources_.any()) add_extra_and_sources(t);
}

void TransientRun::add_extra_and_sources(double t) {
    if (b_extra_fn_) {
        const VectorXd extra = b_extra_fn_(t);
        if (extra.size() != n_)
            throw std::invalid_argument(fmt::format(
                "run_transient: b_extra_fn returned a vector of {} entries but the circuit's state has {}",
                extra.size(), n_));
        require_finite_source_vector(graph_, pool_, extra, t, kWhere, "b_extra_fn");
        b_step_ += extra;
    }
    sources_.add_rhs(pool_, graph_, t, b_work_, b_step_);
}

inline void TransientRun::solve_mask(const SwitchStateMask& mask, double h, bool static_path) {
    if (has_refresh_) {
        solve_mask_newton(mask, h, static_path);
    } else if (static_path) {
        cache_.solve(mask, b_step_, x_);
    } else {
        cache_.solve_at(mask, h, b_step_, x_);
    }
}

void TransientRun::solve_mask_newton(const SwitchStateMask& mask, double h, bool static_path) {
    const pwl::PwlSegment* system = nullptr;
    const std::string* unfactored_why = nullptr;
    if (static_path || h == opts_.dt) {
        system = &nominal_newton_system(mask, unfactored_why);
    } else {
        // Another step length with Newton: assembled for this pass only.
        pwl::assemble_step_system(graph_, pool_, mask, h, newton_ws_.A, newton_ws_.b_constant);
        newton_ws_.A.makeCompressed();
        newton_ws_.state_size = n_;
        system = &newton_ws_;
    }
    try {
        pwl::solve_with_newton(*system, combined_, graph_, pool_, x_, b_step_, newton_limit_, opts_.tol_newton_dx,
                               opts_.tol_newton_res, opts_.enable_newton_line_search, opts_.enable_newton_lm,
                               newton_buffers_);
    } catch (const analysis::Cancelled&) {
        throw;
    } catch (const std::runtime_error& e) {
        if (!unfactored_why) throw;
        // A node that nothing ties at all fails here too: the cache's reason names it, so it leads.
        throw std::runtime_error(
            fmt::format("{}\nNewton on the full step matrix failed as well: {}", *unfactored_why, e.what()));
    }
}

const pwl::PwlSegment& TransientRun::nominal_newton_system(const SwitchStateMask& mask, const std::string*& why) {
    why = nullptr;
    for (const UnfactoredSystem& u : unfactored_)
        if (topology::same_mask(u.mask, mask)) {
            why = &u.why;
            return u.system;
        }
    pwl::SegmentLookup found = cache_.find_or_build_segment(mask);
    if (found) return *found.segment;
    if (found.error.kind == pwl::SegmentBuildError::kNotBuilt) throw std::out_of_range(found.error.message());
    // Only the linear part failed to factor; whether A + J does is Newton's to find out.
    constexpr std::size_t kCapacity = 16;
    UnfactoredSystem fresh{mask, pwl::PwlSegment(), found.error.message()};
    pwl::assemble_step_system(graph_, pool_, mask, cache_.dt(), fresh.system.A, fresh.system.b_constant);
    fresh.system.A.makeCompressed();
    fresh.system.state_size = n_;
    UnfactoredSystem* slot = nullptr;
    if (unfactored_.size() < kCapacity) {
        slot = &unfactored_.emplace_back(std::move(fresh));
    } else {
        slot = &unfactored_[unfactored_victim_];
        unfactored_victim_ = (unfactored_victim_ + 1) % kCapacity;
        *slot = std::move(fresh);
    }
    why = &slot->why;
    return slot->system;
}

inline void TransientRun::begin_passes(double h) {
    h_ = h;
    solves_ = 0;
    still_flipping_ = false;
    cycle_detected_ = false;
    visited_count_ = 0;
    have_saved_bits_ = false;
}

inline bool TransientRun::revisits(const SwitchStateMask& mask) {
    for (std::size_t k = 0; k < visited_count_; ++k)
        if (topology::same_mask(visited_[k], mask)) return cycle_detected_ = true;
    if (visited_count_ < kVisitedCapacity) topology::assign_mask(visited_[visited_count_++], mask);
    return false;
}

void TransientRun::event_solve(double t_begin, double t, double h, bool static_path, bool collect,
                               const VectorXd* start) {
    // The start also orders the diodes a pass turns on (see DiodeEventState::defer_later_turn_ons).
    collect = collect && has_diodes_;
    if (collect) turn_ons_deferred_ = false;  // the candidates to come are this call's
    if (has_diodes_) {
        if (start == nullptr) {
            x_call_start_ = x_;
            start = &x_call_start_;
        }
        call_start_ = start;
    }
    // Every solve counts against the budget. The plain passes come first, so that a step settles wherever it
    // would without the ordering; the ordering then decides the step where it settles with what they left.
    begin_passes(static_path ? 0.0 : h);
    branched_ = false;
    event_passes(t_begin, t, h, static_path, collect, false);
    if (branched_) order_from_branch(t_begin, t, h, static_path);
}

void TransientRun::event_passes(double t_begin, double t, double h, bool static_path, bool collect, bool ordered) {
    do {
        schedule_mask(t, mask_);
        if (!has_refresh_ && revisits(mask_)) break;
        solve_mask(mask_, h, static_path);
        // The first pass runs with the flags of the start, so it shows where each diode would cross.
        if (collect && solves_ == 0) collect_candidates(t_begin, t);
        ++solves_;
        if (has_diodes_) {
            diodes_.save_on_bits(saved_bits_);
            have_saved_bits_ = true;
            still_flipping_ = diodes_.update_from_solution(x_);
            if (still_flipping_) {
                if (ordered)
                    diodes_.defer_later_turn_ons(call_start_->data(), x_.data(), saved_bits_);
                else if (!branched_)
                    note_branch();
            }
        } else {
            still_flipping_ = false;
        }
    } while (still_flipping_ && solves_ < opts_.max_event_iterations);
}

void TransientRun::note_branch() {
    diodes_.save_on_bits(plain_flags_);
    if (!diodes_.defer_later_turn_ons(call_start_->data(), x_.data(), saved_bits_)) return;
    branched_ = true;
    diodes_.save_on_bits(branch_flags_);
    diodes_.restore_on_bits(plain_flags_);
    x_branch_ = x_;
    branch_saved_bits_ = saved_bits_;
    branch_visited_ = visited_count_;
}

void TransientRun::order_from_branch(double t_begin, double t, double h, bool static_path) {
    if (!(solves_ < opts_.max_event_iterations)) return;
    x_plain_ = x_;
    diodes_.save_on_bits(plain_flags_);
    plain_saved_bits_ = saved_bits_;
    const bool plain_flipping = still_flipping_;
    const bool plain_cycle = cycle_detected_;
    // The masks the plain passes solved after the branch are no cycle of the ordered ones.
    x_ = x_branch_;
    diodes_.restore_on_bits(branch_flags_);
    saved_bits_ = branch_saved_bits_;
    visited_count_ = branch_visited_;
    still_flipping_ = true;
    cycle_detected_ = false;
    event_passes(t_begin, t, h, static_path, false, true);
    // A tie stands as for the plain passes (see settle_tie_or_report).
    if (!(still_flipping_ || cycle_detected_) || diodes_.agrees_with(x_.data(), saved_bits_, kDiodeFlagNoise)) {
        turn_ons_deferred_ = true;
        return;
    }
    x_ = x_plain_;
    diodes_.restore_on_bits(plain_flags_);
    saved_bits_ = plain_saved_bits_;
    still_flipping_ = plain_flipping;
    cycle_detected_ = plain_cycle;
    schedule_mask(t, mask_);  // the mask the kept flags solve, which the lane's readiness is judged on
}

// A fixed step sees a gate edge only at its end, where the passes decide every flag at once from a first solve in
// which the opening switches swing their nodes far past where they settle. A diode they turn on there whose flag
// from before the edge (off) also ends the step consistently has two answers, and which one the circuit takes
// depends on the order of the crossings inside the step: an ideal clamp onto a node that only inductors and open
// switches hold, turned on by that swing, would hold the node for good (no smaller step cures it). Where such a
// second answer exists, backward-Euler steps from the edge, from dt/2^30 growing to the step's end, follow the
// crossings in their order, and the step is taken again from the flags they end in. Where they do not settle,
// the run keeps its decision and says so, once per diode. The other way round, a diode the passes leave off may have
// crossed at the edge itself and gone back below its threshold before the step's end (a node that only an
// inductor's current through a large resistor holds, while the switch drags the diode's other side away): where
// the instant after the edge turns it on, the step is taken again from that instant's flags. Only a settled step
// is checked, and these solves are no event iterations of it: its count and breaches stand as its passes left them.
void TransientRun::decide_turn_ons_at_edge(double t_prev, double t, bool damped) {
    const auto& entries = diodes_.entries();
    bool any = false, kept_off = false;
    for (std::size_t j = 0; j < entries.size(); ++j) {
        if (step_start_bits_[j]) continue;
        (entries[j].on ? any : kept_off) = true;
    }
    if (!any && !kept_off) return;
    // The step as decided, restored below whatever the trials leave (or replaced by the step the short steps led to).
    x_final_ = x_;
    diodes_.save_on_bits(final_bits_);
    final_entries_ = history_.entries;
    const std::uint64_t solves = solves_;
    const bool flipping = still_flipping_, cycle = cycle_detected_, saved = have_saved_bits_;
    const std::size_t visited = visited_count_;
    std::size_t second = entries.size();  // the first diode found with a second answer
    // The short steps would ask a source-vector callback at times of their own.
    for (std::size_t j = 0; j < entries.size() && second == entries.size() && !b_extra_fn_; ++j) {
        if (!final_bits_[j] || step_start_bits_[j]) continue;
        rollback_step_start();
        diodes_.set_on(j, false);
        if (take_step(t_prev, t, damped, j)) second = j;
    }
    if (second == entries.size() && kept_off && edge_turns_on_more(t)) {
        // The step again from the flags of the instant after the edge.
        rollback_step_start();
        diodes_.restore_on_bits(mid_bits_);
        if (take_step(t_prev, t, damped, entries.size())) {
            x_final_ = x_;
            diodes_.save_on_bits(final_bits_);
            final_entries_ = history_.entries;
        }
    } else if (second < entries.size()) {
        if (!resolve_edge(t_prev, t)) {
            if (std::isnan(latch_at_[second])) latch_at_[second] = t;
        } else if (end_bits_ != final_bits_) {
            // The step again, each part from the flags the short steps reached there.
            rollback_step_start();
            if (take_step(t_prev, t, damped, entries.size(), true)) {
                x_final_ = x_;
                diodes_.save_on_bits(final_bits_);
                final_entries_ = history_.entries;
            }
        }
    }
    x_ = x_final_;
    diodes_.restore_on_bits(final_bits_);
    history_.entries = final_entries_;  // b_step_ is not read again before the next step writes it
    for (DeviceHistory* family : chain_) family->rollback();
    solves_ = solves;
    still_flipping_ = flipping;
    cycle_detected_ = cycle;
    have_saved_bits_ = saved;
    visited_count_ = visited;
    schedule_mask(t, mask_);
    // The next step's damping, and settle_history, compare with and solve the mask this step ends in.
    if (damping_) topology::assign_mask(mask_before_, mask_);
}

// The step from its start as the run takes it (two damped halves, or one step), with the flags at hand or, `seeded`,
// each part from the flags the short steps reached at its end: whether every part settles, and diode `held` (when
// < size()) ends it off.
bool TransientRun::take_step(double t_prev, double t, bool damped, std::size_t held, bool seeded) {
    for (int k = 0; k < (damped ? 2 : 1); ++k) {
        if (damped) history_.start_backward_euler_half_step();
        step_rhs(damped && k == 0 ? t_prev + 0.5 * opts_.dt : t, opts_.dt, true);
        if (seeded) diodes_.restore_on_bits(damped && k == 0 ? mid_bits_ : end_bits_);
        if (!settles(t, opts_.dt, held) || (held < diodes_.size() && diodes_.entries()[held].on)) return false;
        if (damped && k == 0) update_histories(opts_.dt);
    }
    return true;
}

// Event passes on the source vector at hand with the step matrix of h (the gates at t), until no flag changes:
// false where they do not settle within the budget or cannot be solved. They stop where they turn diode `held`
// on (when < size()). With a start, a pass turns on only the diodes that cross first on the way from it (see
// DiodeEventState::defer_later_turn_ons).
bool TransientRun::settles(double t, double h, std::size_t held, const VectorXd* start) {
    visited_count_ = 0;
    try {
        for (std::uint64_t k = 0; k < opts_.max_event_iterations; ++k) {
            schedule_mask(t, mask_);
            if (revisits(mask_)) return false;
            solve_mask(mask_, h, false);
            if (start != nullptr) diodes_.save_on_bits(saved_bits_);
            if (!diodes_.update_from_solution(x_)) return true;
            if (held < diodes_.size() && diodes_.entries()[held].on) return true;
            if (start != nullptr) diodes_.defer_later_turn_ons(start->data(), x_.data(), saved_bits_);
        }
    } catch (const analysis::Cancelled&) {
        throw;
    } catch (const SimulationAborted&) {
        throw;
    } catch (const std::runtime_error&) {
        // A solve that fails (Newton, a singular matrix) tells nothing of the flags.
    }
    return false;
}

// The step from its start with the new gates as backward-Euler steps of dt/2^30, dt/2^30, dt/2^29 ... dt/2, the
// flags settled on each in the order their diodes cross: the flags at the step's middle and end (mid_bits_,
// end_bits_); false where a short step does not settle.
bool TransientRun::resolve_edge(double t_prev, double t) {
    rollback_step_start();
    double at = 0.0;
    for (int k = 0; k <= kEdgeHalvings; ++k) {
        const double len = std::ldexp(opts_.dt, std::max(k, 1) - 1 - kEdgeHalvings);
        at += len;
        history_.start_backward_euler_half_step();
        step_rhs(k == kEdgeHalvings ? t : t_prev + at, 2.0 * len, true);
        x_call_start_ = x_;
        if (!settles(t, 2.0 * len, diodes_.size(), &x_call_start_)) return false;
        update_histories(2.0 * len);
        if (k + 1 == kEdgeHalvings) diodes_.save_on_bits(mid_bits_);
    }
    diodes_.save_on_bits(end_bits_);
    return true;
}

// The instant after the edge is solved from the circuit's equations, not as a short step: a step short enough to
// keep the capacitors' voltages and the inductors' currents where they were puts their admittance so far above a
// weak tie (a node that only a large resistor or an off switch holds) that rounding decides that node.
bool TransientRun::edge_turns_on_more(double t) {
    if (has_refresh_ || n_ > kEdgeInstantOrder) return false;
    diodes_.restore_on_bits(step_start_bits_);
    settle_before_edge();
    visited_count_ = 0;
    bool settled = false;
    for (std::uint64_t k = 0; k < opts_.max_event_iterations && !settled; ++k) {
        schedule_mask(t, mask_);
        if (revisits(mask_) || !solve_edge_instant()) return false;
        diodes_.save_on_bits(saved_bits_);
        settled = !diodes_.update_from_solution(x_);
        if (!settled) diodes_.defer_later_turn_ons(edge_start_.data(), x_.data(), saved_bits_);
    }
    if (!settled) return false;
    diodes_.save_on_bits(mid_bits_);
    const auto& entries = diodes_.entries();
    for (std::size_t j = 0; j < entries.size(); ++j)
        if (entries[j].on && !step_start_bits_[j] && !final_bits_[j]) return true;
    return false;
}

const TransientRun::EdgeInstant& TransientRun::edge_instant() {
    for (const EdgeInstant& e : edge_instants_)
        if (topology::same_mask(e.mask, mask_)) return e;
    return add_edge_instant();
}

void TransientRun::settle_before_edge() {
    topology::assign_mask(mask_, edge_gates_before_);
    diodes_.overlay(mask_);
    const EdgeInstant* hit = &edge_instant();
    if (hit->settles) {
        edge_start_.noalias() = hit->D * x_prev_;
        edge_start_.noalias() -= hit->E * edge_sources_;
        edge_start_ -= hit->d;
        // Settling that would itself turn a diode (an inductor's current through an off switch collapsing onto
        // a bridge diode) does not leave a state these flags reach: the step's start stands as it is.
        if (edge_start_.allFinite() && diodes_.agrees_with(edge_start_.data(), step_start_bits_, kDiodeFlagNoise))
            return;
    }
    edge_start_ = x_prev_;
}

bool TransientRun::solve_edge_instant() {
    const EdgeInstant* hit = &edge_instant();
    if (!hit->determined) return false;
    x_.noalias() = hit->A * edge_start_;
    x_.noalias() -= hit->B * edge_sources_;
    x_ -= hit->c;
    return x_.allFinite();
}

const TransientRun::EdgeInstant& TransientRun::add_edge_instant() {
    const bool room = edge_instants_.size() < kEdgeInstants;
    EdgeInstant& e = room ? edge_instants_.emplace_back() : edge_instants_[edge_instant_victim_];
    if (!room) edge_instant_victim_ = (edge_instant_victim_ + 1) % kEdgeInstants;
    e.mask = mask_;
    e.determined = false;
    pwl::assemble_split(graph_, pool_, mask_, split_G_, split_C_, split_b_);
    const Eigen::MatrixXd G(split_G_), C(split_C_);
    // C/2 x' + G x + sources + b = 0 (C holds the trapezoidal 2C and -2L); one backward-Euler step of h from x0
    // solves (C + 2h G) x = C x0 - 2h (sources + b).
    const double h2 = 2.0 * kEdgeSettleFraction * cache_.dt();
    const Eigen::PartialPivLU<Eigen::MatrixXd> step(C + h2 * G);
    e.D = step.solve(C);
    e.E = step.solve(Eigen::MatrixXd::Identity(n_, n_) * h2);
    e.d = e.E * split_b_;
    e.settles = e.D.allFinite() && e.E.allFinite() && e.d.allFinite();
    // The directions C does not see (N) and the equations it does not enter (W): what the instant leaves free and
    // what holds there. x+ = x_prev + N y with W'(G x+ + sources + b) = 0.
    const Eigen::JacobiSVD<Eigen::MatrixXd> svd(C, Eigen::ComputeFullU | Eigen::ComputeFullV);
    const Eigen::VectorXd& sigma = svd.singularValues();
    Eigen::Index rank = 0;
    while (rank < n_ && sigma[rank] > 1e-12 * sigma[0]) ++rank;
    if (rank == n_) {
        e.A = Eigen::MatrixXd::Identity(n_, n_);
        e.B = Eigen::MatrixXd::Zero(n_, n_);
        e.c = VectorXd::Zero(n_);
        e.determined = true;
        return e;
    }
    const auto N = svd.matrixV().rightCols(n_ - rank);
    const auto W = svd.matrixU().rightCols(n_ - rank);
    const Eigen::FullPivLU<Eigen::MatrixXd> lu(W.transpose() * G * N);
    // An inductor cutset or a loop of capacitors and sources: the instant is not determined.
    if (!lu.isInvertible()) return e;
    e.B = N * lu.solve(W.transpose());
    e.A = Eigen::MatrixXd::Identity(n_, n_) - e.B * G;
    e.c = e.B * split_b_;
    e.determined = e.A.allFinite() && e.B.allFinite() && e.c.allFinite();
    return e;
}

void TransientRun::edge_sources_at(double t) {
    if (b_extra_fn_) {
        // The step's right-hand side less its history: the callback is not asked again.
        history_.rhs(opts_.dt, edge_sources_);
        edge_sources_ = b_step_ - edge_sources_;
        return;
    }
    edge_sources_.setZero(n_);
    if (sources_.any()) sources_.add_rhs(pool_, graph_, t, b_work_, edge_sources_);
}

bool TransientRun::lane_edge_turns_on_more(double t, std::uint64_t start_flags, std::uint64_t decided) {
    edge_sources_at(t);
    x_final_ = x_;  // copied back, not swapped: the lane holds a pointer into x_
    word_to_bits(start_flags, diodes_.size(), step_start_bits_);
    word_to_bits(decided, diodes_.size(), final_bits_);
    const bool more = edge_turns_on_more(t);
    x_ = x_final_;
    diodes_.restore_on_word(decided);
    return more;
}

void TransientRun::note_latch_warnings() {
    for (std::size_t j = 0; j < latch_at_.size(); ++j) {
        if (std::isnan(latch_at_[j])) continue;
        result_.warnings.push_back(fmt::format(
            "run_transient: at the gate edge at t = {:.9g} s {} turned on, but the step also ends consistently with "
            "it off as it was before the edge, and short steps from the edge did not settle which the circuit "
            "takes; the run kept it on, and a clamp turned on this way may hold its node for the rest of the run (a "
            "smaller dt does not cure it). Check the run with run_transient_trbdf2 or the event-driven engine, or "
            "clamp onto a voltage source or add a snubber capacitance at the node",
            latch_at_[j], pwl::branch_label(graph_, diodes_.entries()[j].branch_id)));
    }
}

inline void TransientRun::handle_breach(double t) {
    if (still_flipping_ || cycle_detected_) settle_tie_or_report(t);
}

inline void TransientRun::keep_last_solve() {
    if ((still_flipping_ || cycle_detected_) && has_diodes_ && have_saved_bits_) diodes_.restore_on_bits(saved_bits_);
}

// A diode whose voltage sits at its threshold up to rounding (one with a dead end, V_th 0) agrees with either
// flag, and its passes may flip it for ever: the flags that produced x are then as good as any, and neither the
// breach record nor a strict run's error would point at anything real.
void TransientRun::settle_tie_or_report(double t) {
    if (has_diodes_ && have_saved_bits_ && diodes_.agrees_with(x_.data(), saved_bits_, kDiodeFlagNoise)) {
        diodes_.restore_on_bits(saved_bits_);
        return;
    }
    report_breach(t);
}

void TransientRun::report_breach(double t) {
    if (opts_.strict_event_iterations) {
        std::string suffix;
        if (has_diodes_ && have_saved_bits_) {
            const auto& entries = diodes_.entries();
            const std::size_t m = std::min(entries.size(), saved_bits_.size());
            std::string labels;
            for (std::size_t j = 0; j < m; ++j) {
                if (entries[j].on == saved_bits_[j]) continue;
                if (!labels.empty()) labels += ", ";
                labels += pwl::branch_label(graph_, entries[j].branch_id);
            }
            if (!labels.empty()) suffix = " — still flipping: " + labels;
        }
        throw std::runtime_error(fmt::format(
            "run_transient: diode event iteration {} at t = {} after {} solves (strict_event_iterations=true){}; "
            "raise max_event_iterations, reduce dt, or give the offending device(s) a small hysteresis band",
            cycle_detected_ ? "hit a mask cycle" : "exhausted its budget", t, solves_, suffix));
    }
    // Keep the last consistent solve: the flags that produced x.
    if (has_diodes_ && have_saved_bits_) diodes_.restore_on_bits(saved_bits_);
    result_.event_iteration_breaches.push_back(
        EventIterationBreach{t, static_cast<std::int64_t>(solves_), cycle_detected_});
}

inline void TransientRun::save_step_start() {
    // The companion history changes only in update_histories, which no step calls before its first rollback:
    // the copy is taken there, so a step that is not rolled back copies nothing.
    entries_saved_ = false;
    for (DeviceHistory* family : chain_) family->save();
    if (has_diodes_)
        diodes_.save_on_bits(step_start_bits_);
    else
        step_start_bits_.clear();
}

void TransientRun::rollback_step_start() {
    x_ = x_prev_;
    if (!entries_saved_) {
        saved_entries_ = history_.entries;  // still the step's start (see save_step_start)
        entries_saved_ = true;
    } else {
        history_.entries = saved_entries_;
    }
    for (DeviceHistory* family : chain_) family->rollback();
    if (has_diodes_) diodes_.restore_on_bits(step_start_bits_);
}

inline void TransientRun::update_histories(double h) {
    history_.update(x_, h);
    for (DeviceHistory* family : chain_) family->update(x_, h, kModeTrapezoidal);
}

double TransientRun::retry_step(double t_prev, double t, const std::string& nominal_reason) {
    std::string last_failure = nominal_reason;
    const std::uint64_t levels = std::min(opts_.max_dt_halvings, kMaxHalvings);
    for (std::uint64_t level = 1; level <= levels; ++level) {
        rollback_step_start();
        candidates_.clear();
        const std::uint64_t parts = std::uint64_t{1} << level;
        const double h = opts_.dt / static_cast<double>(parts);
        bool ok = true;
        for (std::uint64_t k = 0; k < parts; ++k) {
            const double t_k = static_cast<double>(k + 1) * h + t_prev;
            const double t_k_begin = static_cast<double>(k) * h + t_prev;
            t_in_progress_ = t;
            step_rhs(t_k, h, true);  // its errors are not retried
            try {
                event_solve(t_k_begin, t_k, h, false, true);
            } catch (const analysis::Cancelled&) {
                throw;
            } catch (const SimulationAborted&) {
                throw;
            } catch (const std::runtime_error& e) {
                last_failure = e.what();
                ok = false;
                break;
            }
            // The last sub-step's breach is the step's, which the step handles at its end time; an earlier one
            // keeps the flags of its last solve, unreported.
            if (k + 1 < parts) {
                keep_last_solve();
                update_histories(h);
            }
        }
        if (ok) {
            result_.dt_retries.push_back(DtRetry{t, static_cast<std::int64_t>(level), nominal_reason});
            return h;
        }
    }
    const std::uint64_t parts = std::uint64_t{1} << levels;
    throw std::runtime_error(fmt::format(
        "run_transient: the step ending at t = {} could not be taken, even split into {} sub-steps of {:.3e} s "
        "(dt/{}). Last failure: {}\nThis is no longer a step-size problem — raise max_dt_halvings only if you "
        "believe otherwise; more likely the circuit needs a snubber, a softer device model, or a look at the device "
        "the message above names.",
        t, parts, opts_.dt / static_cast<double>(parts), parts, last_failure));
}

inline bool TransientRun::commutated(double t, bool settled) {
    schedule_mask(t, mask_after_);
    if (settled ? topology::same_mask(mask_after_, mask_before_) : same_gates(mask_after_, mask_before_))
        return false;
    topology::assign_mask(mask_before_, mask_after_);
    return true;
}

void TransientRun::damp_step(double t_prev, double t, bool report) {
    rollback_step_start();
    const double half = 0.5 * opts_.dt;
    for (int k = 0; k < 2; ++k) {
        const double t_end = k == 0 ? t_prev + half : t;
        history_.start_backward_euler_half_step();
        step_rhs(t_end, opts_.dt, true);
        // Both halves keep the gates the step has at t, as every step does: the schedule is asked at step ends
        // only (edges placed between grid points may fall on a midpoint).
        event_solve(t_prev, t, opts_.dt, false, false);
        // One breach per step, at its end time.
        if (k == 1 && report)
            handle_breach(t);
        else
            keep_last_solve();
        if (k == 0) update_histories(opts_.dt);
    }
    // The halves may settle the diodes otherwise than the nominal step: the next step compares with the mask this
    // one ended in.
    schedule_mask(t, mask_before_);
}

bool TransientRun::edge_reached(double t) {
    if (check_start_) {
        check_start_ = false;
        edge_due_ = edges_.first_after(opts_.t_start - edge_slack_) - edge_slack_;
        // Only the first step can tell; a later one (the first was retried) is damped for it.
        const bool first = t == step_time(1);
        if (first && !(t >= edge_due_)) return start_inconsistent(t);
    }
    edge_due_ = edges_.first_after(t - edge_slack_) - edge_slack_;
    return true;
}

bool TransientRun::start_inconsistent(double t) {
    // The step's right-hand side with the sources at t_start in place of those at t; a source-vector callback
    // keeps its value at t (it is asked once per step).
    if (sources_.any()) {
        x_settled_.setZero();
        sources_.add_rhs(pool_, graph_, t, b_work_, x_settled_);
        b_step_ -= x_settled_;
        x_settled_.setZero();
        sources_.add_rhs(pool_, graph_, opts_.t_start, b_work_, x_settled_);
        b_step_ += x_settled_;
    }
    x_settled_ = x_;
    schedule_mask(t, mask_after_);
    try {
        solve_mask(mask_after_, opts_.dt, false);
    } catch (const analysis::Cancelled&) {
        throw;
    } catch (const std::runtime_error&) {
        // Newton found no solution at t_start: the step as taken stands, undamped.
        x_ = x_settled_;
        return false;
    }
    const double scale = std::max(x_prev_.lpNorm<Eigen::Infinity>(), x_.lpNorm<Eigen::Infinity>());
    const double off = (x_ - x_prev_).lpNorm<Eigen::Infinity>();
    x_ = x_settled_;  // copied back, not swapped: the dense lane holds a pointer into x_
    // Rounding of a consistent start stays far below this; any jump the first step would have to make, above.
    return !(off <= 1e-9 * scale);
}

void TransientRun::settle_history(double t) {
    x_settled_ = x_;
    history_.start_backward_euler_half_step();
    step_rhs(t + 0.5 * opts_.dt, opts_.dt, true);
    solve_mask(mask_before_, opts_.dt, false);
    history_.take_backward_euler_terms(x_, opts_.dt);
    x_.swap(x_settled_);
}

// Called after the first pass, while the flags are still those of the start: the solution then is the one the
// start configuration leads to, and its crossing time is where that configuration stops being valid.
inline void TransientRun::collect_candidates(double t_begin, double t) {
    const auto& entries = diodes_.entries();
    for (std::size_t j = 0; j < entries.size(); ++j) {
        const DiodeEventEntry& e = entries[j];
        // A conducting diode leaves through its current's zero, a blocking one enters at its threshold.
        const double shift = e.on ? 0.0 : e.V_th;
        const double y0 = volt(*call_start_, e.anode) - volt(*call_start_, e.cathode) - shift;
        const double y1 = volt(x_, e.anode) - volt(x_, e.cathode) - shift;
        if (!(y0 * y1 >= 0.0))
            candidates_.push_back(
                Candidate{commutation_crossing_time(t_begin, t, y0, y1), j, e.on, y0});
    }
}

// The flags a step kept, once its event iteration and breach handling are done, for the sub-step correction (the
// records follow the flags themselves, see record_flag_changes).
inline void TransientRun::finalize_candidates() {
    const auto& entries = diodes_.entries();
    if (!turn_ons_deferred_) [[likely]] {
        for (std::size_t k = 0; k < candidates_.size(); ++k)
            candidates_[k].new_state = entries[candidates_[k].entry].on;
        return;
    }
    // The ordering decided the turn-ons from later passes than the first: a candidate whose diode ends with its
    // start flag and whose crossing the accepted state x_ does not show is what the first pass saw, not what
    // happened (a turn-on deferred behind an earlier crossing that then kept the diode off).
    std::size_t kept = 0;
    for (std::size_t k = 0; k < candidates_.size(); ++k) {
        Candidate c = candidates_[k];
        const DiodeEventEntry& e = entries[c.entry];
        const bool was_on = c.new_state;
        c.new_state = e.on;
        const double y1 = volt(x_, e.anode) - volt(x_, e.cathode) - (was_on ? 0.0 : e.V_th);
        if (c.new_state == was_on && c.y0 * y1 >= 0.0) continue;
        candidates_[kept++] = c;
    }
    candidates_.resize(kept);
    turn_ons_deferred_ = false;
}

template <class WasOn>
void TransientRun::record_flag_changes(double t_prev, double t, WasOn&& was_on) {
    const auto& entries = diodes_.entries();
    for (std::size_t j = 0; j < entries.size(); ++j) {
        const DiodeEventEntry& e = entries[j];
        const bool before = was_on(j);
        if (e.on == before) continue;
        // Where the step's first pass saw it cross (the last such sub-step of a retried step); for a diode that a
        // later pass changed, where the step's accepted states cross (the step's end when they do not).
        const Candidate* seen = nullptr;
        for (const Candidate& c : candidates_)
            if (c.entry == j) seen = &c;
        double t_est = t;
        if (seen != nullptr) {
            t_est = seen->t;
        } else {
            const double shift = before ? 0.0 : e.V_th;
            const double y0 = volt(x_prev_, e.anode) - volt(x_prev_, e.cathode) - shift;
            const double y1 = volt(x_, e.anode) - volt(x_, e.cathode) - shift;
            t_est = commutation_crossing_time(t_prev, t, y0, y1);
        }
        result_.commutation_events.push_back(CommutationEvent{t_est, e.branch_id, e.on});
    }
}

double TransientRun::correct_substeps(double t_prev, double t) {
    double t_c = candidates_.front().t;
    for (const Candidate& c : candidates_) t_c = std::min(t_c, c.t);
    const double h1 = t_c - t_prev;
    const double h2 = opts_.dt - h1;
    if (!(0.01 * opts_.dt < h1 && 0.01 * opts_.dt < h2)) return opts_.dt;

    rollback_step_start();
    step_rhs(t_c, h1, true);
    cache_.solve_at(mask0_, h1, b_step_, x_);
    update_histories(h1);
    if (has_diodes_) {
        corr_bits_ = step_start_bits_;
        for (const Candidate& c : candidates_) corr_bits_[c.entry] = c.new_state;
        diodes_.restore_on_bits(corr_bits_);
    }
    schedule_mask(t, mask_);
    step_rhs(t, h2, true);
    cache_.solve_at(mask_, h2, b_step_, x_);
    return h2;
}

inline void TransientRun::apply_inductor_guards(double t) {
    const double di_max = opts_.inductor_freeze_di_max;
    const double clamp = opts_.inductor_abs_clamp;
    if (di_max > 0.0 || clamp > 0.0) guard_inductors(t, di_max, clamp);
}

void TransientRun::guard_inductors(double t, double di_max, double clamp) {
    for (const HistoryEntry& e : history_.entries) {
        if (e.kind != HistoryState::kInductor) continue;
        const double i = x_[e.current_index];
        double r = i;
        bool frozen = false, clamped = false;
        if (di_max > 0.0 && std::fabs(i - x_prev_[e.current_index]) > di_max) {
            frozen = true;
            r = x_prev_[e.current_index];
        }
        if (clamp > 0.0) {
            if (r > clamp) {
                r = clamp;
                clamped = true;
            } else if (r < -clamp) {
                r = -clamp;
                clamped = true;
            }
        }
        if (frozen || clamped) {
            InductorGuardAction* action = nullptr;
            for (InductorGuardAction& a : result_.inductor_guard_actions)
                if (a.branch_id == e.branch_id) action = &a;
            if (action == nullptr) {
                InductorGuardAction fresh;
                fresh.branch_id = e.branch_id;
                fresh.t_first = t;
                result_.inductor_guard_actions.push_back(fresh);
                action = &result_.inductor_guard_actions.back();
            }
            action->freeze_count += frozen ? 1u : 0u;
            action->clamp_count += clamped ? 1u : 0u;
            action->worst_solved = std::max(action->worst_solved, std::fabs(i));
            action->reported_limit = std::max(action->reported_limit, std::fabs(r));
        }
        x_[e.current_index] = r;
    }
}

// True when this step's gate bits (mask0_) equal the previous step's; then remembers them for the next step.
// The first step of a fresh run has no previous step whose gates it knows: false (a resumed one has its snapshot's).
inline bool TransientRun::gates_kept() {
    const bool kept = gates_prev_known_ && same_gates(mask0_, gates_prev_);
    topology::assign_mask(gates_prev_, mask0_);
    gates_prev_known_ = true;
    return kept;
}

inline bool TransientRun::same_gates(const SwitchStateMask& a, const SwitchStateMask& b) const noexcept {
    const std::uint64_t* x = a.words();
    const std::uint64_t* y = b.words();
    const std::uint64_t* d = diode_bits_.words();
    for (std::uint64_t w = 0; w < a.num_words; ++w)
        if (((x[w] ^ y[w]) & ~d[w]) != 0) return false;
    return true;
}

inline void TransientRun::record(double t, std::uint64_t iterations) {
    try {
        result_.times.push_back(t);
        result_.states.push_back(x_);
        result_.event_iteration_count.push_back(iterations);
    } catch (const std::bad_alloc&) {
        throw_samples_out_of_memory(kWhere, t, result_);
    }
}

// ---- the two paths --------------------------------------------------------------------------------------------

void TransientRun::stepped_path() {
    const double dt = opts_.dt;
    const double t_start = opts_.t_start;
    record(t_start, 0);
    if (observer_) observer_(t_start, x_);
    if (reference_at_start_) schedule_mask(t_start, mask_before_);

    // The next multiple of store_every (a counter instead of a division per step).
    const std::uint64_t store_every = opts_.store_every;
    std::uint64_t next_store = store_every;
    for (std::uint64_t i = 1; i < steps_; ++i) {
        if (lane_ && lane_ready_) {
            i = dense_lane(i, next_store);
            if (i >= steps_) break;
        }
        // A step the lane handed back was already asked about.
        if (!continue_asked_ && !keep_going()) break;
        continue_asked_ = false;
        const double t = step_time(i);
        const double t_prev = step_time(i - 1);
        begin_step(i, t);
        x_prev_ = x_;
        if (observer_) observer_(t, x_prev_);
        save_step_start();
        schedule_mask(t, mask0_);
        const bool at_edge = edge_gates_known_ && !same_gates(mask0_, edge_gates_prev_);
        if (at_edge) topology::assign_mask(edge_gates_before_, edge_gates_prev_);
        topology::assign_mask(edge_gates_prev_, mask0_);
        edge_gates_known_ = true;
        step_rhs(t, dt, true);
        if (at_edge && has_diodes_) edge_sources_at(t);

        double Y = dt;
        bool retried = false;
        candidates_.clear();
        try {
            event_solve(t_prev, t, dt, false, true, &x_prev_);  // x_ still equals x_prev_
        } catch (const analysis::Cancelled&) {
            throw;
        } catch (const SimulationAborted&) {
            throw;
        } catch (const std::runtime_error& e) {
            if (!retry_armed_) throw;
            Y = retry_step(t_prev, t, e.what());
            retried = true;
        }
        // A retried step's breach is its last sub-step's.
        const std::size_t breaches = result_.event_iteration_breaches.size();
        handle_breach(t);
        // The step's own count, whatever damping follows.
        const std::uint64_t step_solves = solves_;
        const bool settled = !(still_flipping_ || cycle_detected_);
        // The correction's direct solves know no Newton, so it stays off when anything is refresh-stamped. It
        // corrects only natural commutations: when a gate edge fell inside the step, the step solved the new gate
        // states throughout, and the crossing interpolated from its solution would split it into a first part
        // run with the new gates and the old diode states (a configuration the circuit never had: a shoot-through
        // through a switch and the still-conducting freewheeling diode).
        const bool kept = substep_correction_ && gates_kept();
        if (kept && !retried && !candidates_.empty()) {
            finalize_candidates();
            if (!candidates_.empty()) Y = correct_substeps(t_prev, t);
        }
        // A retried or corrected step already ends in sub-steps of its own (a corner or the start it leaves
        // undamped falls to the next step).
        const bool damped = damping_ && !retried && Y == dt && (crosses_edge(t) || commutated(t, settled));
        if (damped) damp_step(t_prev, t, result_.event_iteration_breaches.size() == breaches);
        if (at_edge && has_diodes_ && !retried && Y == dt && !(still_flipping_ || cycle_detected_))
            decide_turn_ons_at_edge(t_prev, t, damped);
        if (has_diodes_) record_flag_changes(t_prev, t, [this](std::size_t j) { return bool(step_start_bits_[j]); });

        apply_inductor_guards(t);
        check_finite_solution(graph_, pool_, x_, t, kWhere);
        update_histories(Y);
        if (damped) settle_history(t);
        // A mask kept sparse (its dense product would not give the factor's answer) would only be handed back by
        // the lane on every step: the general step keeps the run until it ends in a mask with a dense block.
        if (lane_) lane_ready_ = cache_.resident_dense_segment(mask_) != nullptr;
        if (i == next_store) {
            record(t, step_solves - 1);
            next_store += store_every;
        }
    }
}

std::uint64_t TransientRun::dense_lane(std::uint64_t i, std::uint64_t& next_store) {
    // A retried step of the general path re-plans the history for its sub-steps.
    history_.plan_fixed_step(opts_.dt);
    try {
        // The order as a constant: the product, the finiteness test and the sample copy unroll.
        switch (n_) {
            case 1: i = lane_steps<1>(i, next_store); break;
            case 2: i = lane_steps<2>(i, next_store); break;
            case 3: i = lane_steps<3>(i, next_store); break;
            case 4: i = lane_steps<4>(i, next_store); break;
            case 5: i = lane_steps<5>(i, next_store); break;
            case 6: i = lane_steps<6>(i, next_store); break;
            case 7: i = lane_steps<7>(i, next_store); break;
            case 8: i = lane_steps<8>(i, next_store); break;
            default: i = lane_steps<0>(i, next_store); break;
        }
    } catch (...) {
        flush_staged();  // a run that ends in an error keeps the samples before it
        throw;
    }
    flush_staged();
    return i;
}

template <int N>
std::uint64_t TransientRun::lane_steps(std::uint64_t i, std::uint64_t& next_store) {
    const Eigen::Index n = N > 0 ? N : n_;
    const double dt = opts_.dt;
    // step_time with the grid in locals.
    const double origin = grid_origin_;
    const std::uint64_t offset = grid_offset_;
    const auto step_end = [=](std::uint64_t k) { return static_cast<double>(offset + k) * dt + origin; };
    const std::uint64_t store_every = opts_.store_every;
    const std::uint64_t max_passes = opts_.max_event_iterations;
    double* const b = b_step_.data();
    // Masks of at most 64 switches are single words here; diode bits come from the diodes' own flags, which the
    // passes also keep as a word (bit j for diode j).
    const std::uint64_t diode_select = diode_bits_.words()[0];
    const std::size_t num_diodes = diodes_.size();
    std::uint64_t flags = diodes_.on_word();
    std::uint64_t diode_on = diodes_.on_switch_bits();
    // The diodes take the flags of word w (bit j for diode j), and both locals follow.
    const auto take_flags = [&](std::uint64_t w) __attribute__((always_inline)) {
        flags = w;
        diodes_.restore_on_word(w);
        diode_on = diodes_.on_switch_bits();
    };
    // Segments found in this call. A damped step's halves and settle_history solve through the cache, which may
    // build a segment there (and evict or move the others): the memo is valid only while the cache's segment
    // version stays the one it was filled under.
    std::size_t memo_count = 0;
    std::uint64_t memo_version = cache_.segments_version();
    // The segment of the last pass and its word. Only a change of segment is stamped in the cache: the order of
    // the segments' last uses, which is all its eviction compares, is the same as with a stamp on every pass.
    const pwl::PwlSegment* last_seg = nullptr;
    std::uint64_t last_word = 0;
    // Without timed sources nothing but the history writes b, so its other rows stay zero from here on.
    const bool timed = sources_.any();
    if (!timed) history_.rhs_planned(b);
    candidates_.clear();  // each step clears what it pushed
    // The held schedule's last evaluation as locals: a step inside its hold needs neither the memo nor a call.
    // [sched_eval_t_, sched_hold_) is where sched_ holds; the general step refreshes from those, not from here.
    double hold_from = 0.0, hold_to = 0.0;
    std::uint64_t held_word = 0;
    // The previous step's mask (see damping_): a step that leaves it is damped here, as damp_step would.
    std::uint64_t* const word_before = mask_before_.words();
    // The previous step's gates, for decide_turn_ons_at_edge.
    std::uint64_t gates_seen = edge_gates_prev_.words()[0] & ~diode_select;
    bool gates_known = edge_gates_known_;

    for (; i < steps_; ++i) {
        if (!keep_going()) return steps_;
        if (cache_.segments_version() != memo_version) [[unlikely]] {
            memo_count = 0;
            last_seg = nullptr;
            memo_version = cache_.segments_version();
        }
        const double t = step_end(i);
        begin_step(i, t);
        // The passes overwrite x whole, so the step start moves to x_prev_ instead of being copied there.
        x_.swap(x_prev_);
        double* const x = x_.data();
        const std::uint64_t start_flags = flags;
        std::uint64_t gates = held_word;
        if (!(t >= hold_from && t < hold_to)) {
            gates = scheduled_word(t) & ~diode_select;
            if (held_ != nullptr) {
                hold_from = sched_eval_t_;
                hold_to = sched_hold_;
                held_word = gates;
            }
        }
        lane_rhs(timed, t);

        // The event iteration of event_solve(t_prev, t, dt, false, true, &x_prev_), its counters kept in locals
        // (the members are written only for a breach's report).
        std::uint64_t solves = 0;
        bool flipping = false, cycle = false;
        std::size_t visited = 0;
        std::uint64_t pass_flags = flags;
        // True when a pass of this step (or of this half) met the word before: a mask cycle. Otherwise notes it.
        const auto revisits = [&](std::uint64_t word) {
            for (std::size_t k = 0; k < visited; ++k)
                if (lane_visited_[k] == word) return true;
            if (visited < kVisitedCapacity) lane_visited_[visited++] = word;
            return false;
        };
        // event_solve's passes from the start x0, every solve counted: plain passes, then ordered ones from the
        // first pass whose turn-ons the ordering changes, with what the plain ones left of the budget; these stand
        // when they agree. solve(word) solves a pass, false when the general step must take the step (then so is
        // the result); decide(first) re-decides the flags from it.
        const auto passes = [&](const double* x0, auto&& solve, auto&& decide) __attribute__((always_inline)) {
            solves = 0;
            flipping = cycle = false;
            visited = 0;
            pass_flags = flags;
            bool branched = false;
            std::uint64_t branch_flags = 0, branch_pass_flags = 0;
            std::size_t branch_visited = 0;
            const auto run = [&](bool ordered) __attribute__((always_inline)) {
                do {
                    const std::uint64_t word = gates | diode_on;
                    cycle = revisits(word);
                    if (cycle) break;
                    if (!solve(word)) [[unlikely]]
                        return false;
                    if (has_diodes_) {
                        pass_flags = flags;
                        flipping = decide(solves == 0);
                        if (flipping && (ordered || !branched)) {
                            const std::uint64_t plain = flags;
                            if (order_turn_ons(x0, x, pass_flags, flags, diode_on) && !ordered) [[unlikely]] {
                                branched = true;
                                branch_flags = flags;
                                branch_pass_flags = pass_flags;
                                branch_visited = visited;
                                x_branch_ = x_;  // copied: x points into x_
                                take_flags(plain);
                            }
                        }
                    }
                    ++solves;
                } while (flipping && solves < max_passes);
                return true;
            };
            if (!run(false)) return false;
            if (!branched || !(solves < max_passes)) [[likely]]
                return true;
            const std::uint64_t plain_flags = flags, plain_pass_flags = pass_flags;
            const bool plain_flipping = flipping, plain_cycle = cycle;
            x_plain_ = x_;
            x_ = x_branch_;
            take_flags(branch_flags);
            pass_flags = branch_pass_flags;
            visited = branch_visited;
            flipping = true;
            cycle = false;
            if (!run(true)) return false;
            if (!(flipping || cycle) || diodes_.agrees_with_word(x, pass_flags, kDiodeFlagNoise)) return true;
            x_ = x_plain_;
            take_flags(plain_flags);
            pass_flags = plain_pass_flags;
            flipping = plain_flipping;
            cycle = plain_cycle;
            return true;
        };
        const auto solve_resident = [&](std::uint64_t word) __attribute__((always_inline)) {
            const pwl::PwlSegment* seg = last_seg;
            if (seg == nullptr || word != last_word) [[unlikely]] {
                seg = nullptr;
                for (std::size_t k = 0; k < memo_count; ++k)
                    if (lane_memo_keys_[k] == word) seg = lane_memo_segs_[k];
                if (seg != nullptr) {
                    cache_.note_use(*seg);
                } else {
                    mask_.words()[0] = word;
                    seg = cache_.resident_dense_segment(mask_);  // stamps it
                    // Not built yet, kept sparse, or the circuit changed: the general step takes this one.
                    if (seg == nullptr) [[unlikely]]
                        return false;
                    if (memo_count < kLaneMemo) {
                        lane_memo_keys_[memo_count] = word;
                        lane_memo_segs_[memo_count++] = seg;
                    }
                }
                last_seg = seg;
                last_word = word;
            }
            if constexpr (N > 0)
                pwl::dense_detail::product_fixed<N>(seg->propagator.data(), b, seg->b_constant.data(), x);
            else
                pwl::dense_propagate(seg->propagator.data(), n, b, seg->b_constant.data(), x);
            return true;
        };
        const auto decide_step = [&](bool first) __attribute__((always_inline)) {
            if (!first) return diodes_.update_from_solution_small(x, num_diodes, diode_on, flags);
            // The first pass runs with the start's flags: where its solution crosses is a candidate.
            return diodes_.first_pass_small(
                x_prev_.data(), x, num_diodes, diode_on, flags, [&](std::size_t j, double y0, double y1) {
                    const double t_prev = step_end(i - 1);
                    const DiodeEventEntry& e = diodes_.entries()[j];
                    candidates_.push_back(
                        Candidate{commutation_crossing_time(t_prev, t, y0, y1), j, e.on, y0});
                });
        };
        if (!passes(x_prev_.data(), solve_resident, decide_step)) [[unlikely]]
            return hand_back(i, start_flags);
        // The step's own count, whatever damping follows.
        const std::uint64_t step_solves = solves;
        bool reported = false;
        // The members the breach report reads, from the locals; the kept flags back into them.
        const auto breach = [&](double t_at) {
            solves_ = solves;
            still_flipping_ = flipping;
            cycle_detected_ = cycle;
            have_saved_bits_ = has_diodes_ && solves > 0;
            word_to_bits(pass_flags, diodes_.size(), saved_bits_);
            report_breach(t_at);
            reported = true;
            flags = diodes_.on_word();
            diode_on = diodes_.on_switch_bits();
        };
        // As handle_breach: a tie keeps the flags of the last solve unreported; a breach is reported when
        // `report`, else its flags are kept as keep_last_solve keeps them.
        const auto settle = [&](double t_at, bool report) {
            if (!(flipping || cycle)) return;
            if (has_diodes_ && solves > 0 && (!report || diodes_.agrees_with_word(x, pass_flags, kDiodeFlagNoise))) {
                take_flags(pass_flags);
            } else if (report) {
                breach(t_at);
            }
        };
        settle(t, true);
        // At a gate edge, a diode the passes turned on that, held off alone, stays reverse-biased may have two
        // answers: the general step takes the step and decides (see decide_turn_ons_at_edge). This is a screen on
        // the undamped solve, not the general step's trial on the damped halves, so a step it lets pass is one the
        // general step would have to find without a second answer; tests hold both paths to the same states.
        if (gates != gates_seen || !gates_known) [[unlikely]] {
            const std::uint64_t fresh = flags & ~start_flags;
            if (gates_known && fresh != 0 && !(flipping || cycle)) {
                x_final_ = x_;
                const std::uint64_t decided = flags;
                bool may = false;
                for (std::uint64_t rest = fresh; rest != 0 && !may; rest &= rest - 1) {
                    const auto j = static_cast<std::size_t>(__builtin_ctzll(rest));
                    take_flags(decided & ~(std::uint64_t{1} << j));
                    may = !solve_resident(gates | diode_on) || !diodes_.contradicts_flag(j, false, x, kDiodeFlagNoise);
                }
                x_ = x_final_;
                take_flags(decided);
                if (may) return hand_back(i, start_flags);
            }
            // A diode off before and after the step that the edge's first instant turns on (see
            // decide_turn_ons_at_edge): the general step takes the step and decides.
            const std::uint64_t all = num_diodes >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << num_diodes) - 1;
            if (gates_known && (all & ~(flags | start_flags)) != 0 && !(flipping || cycle)) {
                edge_gates_before_.words()[0] = gates_seen;
                const bool more = lane_edge_turns_on_more(t, start_flags, flags);
                take_flags(flags);
                if (more) return hand_back(i, start_flags);
            }
            // The members follow only a change, so they always hold the last step's gates.
            edge_gates_prev_.words()[0] = gates;
            edge_gates_known_ = true;
            gates_seen = gates;
            gates_known = true;
        }
        // As commutated(t, settled): an unsettled step compares its gates only.
        const std::uint64_t left = (gates | diode_on) ^ *word_before;
        const bool damped =
            damping_ && (crosses_edge(t) || ((flipping || cycle) ? (left & ~diode_select) != 0 : left != 0));
        if (damped) [[unlikely]] {
            // damp_step's halves, through the cache's own solve (a mask of a half may have no dense block).
            const auto solve_half = [&](std::uint64_t word) {
                mask_.words()[0] = word;
                cache_.solve_at(mask_, dt, b_step_, x_);
                return true;
            };
            const auto decide_half = [&](bool) {
                return diodes_.update_from_solution_small(x, num_diodes, diode_on, flags);
            };
            x_ = x_prev_;
            take_flags(start_flags);
            for (int half = 0; half < 2; ++half) {
                const double t_end = half == 0 ? step_end(i - 1) + 0.5 * dt : t;
                history_.start_backward_euler_half_step();
                lane_rhs(timed, t_end);
                if (has_diodes_) x_call_start_ = x_;  // the half's start, as event_solve keeps it
                passes(x_call_start_.data(), solve_half, decide_half);
                // As damp_step: one breach per step, at its end.
                settle(t_end, half == 1 && !reported);
                if (half == 0) history_.update_planned(x);
            }
            *word_before = gates | diode_on;
            last_seg = nullptr;  // the halves' solves stamped their own segments
        }
        if (flags != start_flags) [[unlikely]]
            record_flag_changes(step_end(i - 1), t, [=](std::size_t j) { return ((start_flags >> j) & 1u) != 0; });
        candidates_.clear();

        // x·0 is 0 for every finite entry and NaN otherwise: one sum tells whether the full check must speak.
        double zero = 0.0;
        for (Eigen::Index k = 0; k < n; ++k) zero += x[k] * 0.0;
        if (!(zero == 0.0)) [[unlikely]]
            check_finite_solution(graph_, pool_, x_, t, kWhere);
        history_.update_planned(x);
        // The lane's run has no refresh and no b_extra_fn: settle_history's solve is the lane's own.
        if (damped) [[unlikely]]
            settle_history(t);
        if (i == next_store) {
            stage_sample<N>(t, step_solves - 1);
            next_store += store_every;
        }
    }
    return i;
}

bool TransientRun::defer_turn_ons(const double* x0, const double* x, std::uint64_t before, std::uint64_t& flags,
                                  std::uint64_t& switch_bits) {
    if (!diodes_.defer_later_turn_ons_word(x0, x, before)) return false;
    flags = diodes_.on_word();
    switch_bits = diodes_.on_switch_bits();
    return true;
}

std::uint64_t TransientRun::hand_back(std::uint64_t i, std::uint64_t start_flags) {
    continue_asked_ = true;
    x_ = x_prev_;
    diodes_.restore_on_word(start_flags);
    candidates_.clear();
    return i;
}

// Samples go to the result in blocks, and only while a whole block fits the reserved capacity: appending one
// then never reallocates (and cannot throw), and a block costs one copy per array instead of one append per value.
template <int N>
inline void TransientRun::stage_sample(double t, std::uint64_t iterations) {
    const Eigen::Index n = N > 0 ? N : n_;
    if (staged_rows_ == 0) {
        const auto room = [](const auto& v, std::size_t need) { return v.capacity() - v.size() >= need; };
        if (!(result_.states.num_samples != 0 && room(result_.times, kStageRows) &&
              room(result_.event_iteration_count, kStageRows) &&
              room(result_.states.values, kStageRows * static_cast<std::size_t>(n_)))) {
            record(t, iterations);
            return;
        }
    }
    staged_times_[staged_rows_] = t;
    staged_counts_[staged_rows_] = iterations;
    const double* x = x_.data();
    double* row = staged_states_.data() + staged_rows_ * static_cast<std::size_t>(n);
    // Entry by entry: x was just stored in pairs and singles, which a wide copy could not forward from.
    for (Eigen::Index k = 0; k < n; ++k) row[k] = pwl::scalar_load(x + k);
    if (++staged_rows_ == kStageRows) flush_staged();
}

void TransientRun::flush_staged() noexcept {
    if (staged_rows_ == 0) return;
    // Within the capacity checked when the block began: no reallocation.
    result_.times.insert(result_.times.end(), staged_times_.begin(), staged_times_.begin() + staged_rows_);
    result_.event_iteration_count.insert(result_.event_iteration_count.end(), staged_counts_.begin(),
                                         staged_counts_.begin() + staged_rows_);
    result_.states.append_rows(staged_states_.data(), staged_rows_);
    staged_rows_ = 0;
}

void TransientRun::static_path() {
    const double dt = opts_.dt;
    for (std::uint64_t i = 0; i < steps_; ++i) {
        const double t = step_time(i);
        const double t_prev = i == 0 ? t : step_time(i - 1);
        begin_step(i, t);
        x_prev_ = x_;
        if (observer_) observer_(t, x_prev_);
        step_rhs(t, dt, false);
        candidates_.clear();
        if (has_diodes_) diodes_.save_on_bits(step_start_bits_);
        event_solve(t_prev, t, dt, true, i > 0);
        check_finite_solution(graph_, pool_, x_, t, kWhere);
        handle_breach(t);
        if (has_diodes_ && i > 0)
            record_flag_changes(t_prev, t, [this](std::size_t j) { return bool(step_start_bits_[j]); });
        if (i % opts_.store_every == 0) record(t, solves_ - 1);
    }
}

void TransientRun::write_final_snapshot() {
    SolverSnapshot& s = result_.final_snapshot;
    s = SolverSnapshot();
    s.t = t_last_begun_;
    s.t_origin = grid_origin_;
    s.step_index = grid_offset_ + i_last_begun_;
    s.x = x_;
    s.history = history_.flat();
    for (const auto& family : families_) family->to_flat(snapshot_slot(s, family->slot()));
    if (has_diodes_) s.diode_on = diodes_.on_bits();
    if (damping_) {
        s.settled_mask.resize(width_);
        for (std::uint64_t k = 0; k < width_; ++k) s.settled_mask[k] = mask_before_.get(k);
    }
    if (substep_correction_ && gates_prev_known_) {
        s.last_gates.resize(width_);
        for (std::uint64_t k = 0; k < width_; ++k) s.last_gates[k] = gates_prev_.get(k);
    }
    s.valid = true;
}

SimulationResult TransientRun::run(std::size_t n, bool start_from_dc_op, const VectorXd* initial_state,
                                   const SolverSnapshot* resume_from) {
    // Memory that runs out anywhere in the run is named with the samples stored so far, like the store's own.
    try {
        if (!set_up(n, start_from_dc_op, initial_state, resume_from)) {
            SimulationResult stopped;  // no sample, but rows of the run's width
            stopped.states.set_state_size(static_cast<std::int64_t>(n));
            return stopped;
        }
    } catch (const SampleMemoryError&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw_run_out_of_memory(kWhere, opts_.t_start, result_);
    }
    const bool stepped = cache_.dt() > 0.0;
    retry_armed_ = stepped && opts_.max_dt_halvings > 0 && topology::find_isolated_subnets(graph_).empty();

    try {
        if (stepped)
            stepped_path();
        else
            static_path();
    } catch (const analysis::Cancelled&) {
        throw;
    } catch (const SimulationAborted&) {
        throw;
    } catch (const std::runtime_error& e) {
        throw SimulationAborted(e.what(), std::move(result_), t_in_progress_);
    } catch (const SampleMemoryError&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw_run_out_of_memory(kWhere, t_in_progress_, result_);
    }
    write_final_snapshot();
    note_latch_warnings();
    return std::move(result_);
}

}  // namespace

SimulationResult run_transient(const pwl::CacheUseGuard& held, const pwl::PwlStateSpaceCache& cache,
                               const topology::Graph& graph, const pwl::DevicePool& pool,
                               const SimulationOptions& opts, const SwitchScheduleFn& switch_fn,
                               const BExtraFn& b_extra_fn, bool start_from_dc_op,
                               const NonlinearRefreshFn& nonlinear_refresh, const StepObserverFn& step_observer,
                               const Eigen::VectorXd* initial_state, const ShouldContinueFn& should_continue,
                               const SolverSnapshot* resume_from) {
    if (&held.cache() != &cache)
        throw std::invalid_argument("run_transient: the hold given is on another cache than the one to run on");
    require_valid_options(opts, kWhere);
    require_run_settings(opts, kWhere);
    if (!switch_fn) throw std::invalid_argument("run_transient: switch_fn callback is required");
    const double cache_dt = cache.dt();
    if (!(cache_dt <= 0.0) && !(cache_dt == opts.dt))
        throw std::invalid_argument(
            "run_transient: cache.dt() does not match opts.dt; rebuild the cache with the same dt the simulation "
            "will use");
    const std::size_t n = pool.state_size(graph);
    if (n == 0) throw std::invalid_argument("run_transient: pool.state_size(graph) is 0");

    // The cache solves its own circuit; another one of the same size would answer with the wrong matrices.
    pwl::require_same_circuit(graph, pool, kWhere);
    pwl::require_cache_of(cache, graph, pool, kWhere);
    // A cache without a step holds the static matrix: each step would be a DC solve that drops every dynamic.
    if (std::int32_t dynamic = -1; !(cache_dt > 0.0) && pwl::has_dynamic_elements(pool, &dynamic))
        throw std::invalid_argument(fmt::format(
            "run_transient: the cache was built with step 0 (a static cache), but this circuit stores energy ({} is "
            "a {}), whose dynamics a series of static solves would drop; build the cache with the run's dt "
            "(cache.build_lazy(opts.dt) or cache.build(opts.dt))",
            pwl::branch_label(graph, dynamic),
            pool.contains(dynamic) ? pwl::to_string(pool.kind_of(dynamic)) : std::string_view("dynamic element")));
    // Stale factors (values or shape changed since the build) are no step-size problem: refuse before stepping.
    cache.require_current(kWhere);

    if (!nonlinear_refresh) {
        const auto& ids = pool.records.ids();
        const auto& values = pool.records.values();
        for (std::size_t k = 0; k < ids.size(); ++k) {
            const StoredKind kind = pwl::kind_of(values[k]);
            if (needs_caller_refresh(kind))
                throw std::invalid_argument(fmt::format(
                    "run_transient: this circuit has smooth nonlinear devices ({} is a {}) but no nonlinear_refresh "
                    "was given, so they would be simulated as open circuits; pass enable_nonlinear_refresh=True from "
                    "Python (in C++, a refresh such as pwl::make_combined_diode_mosfet_refresh())",
                    pwl::branch_label(graph, ids[k]), pwl::to_string(kind)));
        }
    }

    TransientRun run(cache, graph, pool, opts, switch_fn, b_extra_fn, nonlinear_refresh, step_observer,
                     should_continue);
    return run.run(n, start_from_dc_op, initial_state, resume_from);
}

SimulationResult run_transient(const pwl::PwlStateSpaceCache& cache, const topology::Graph& graph,
                               const pwl::DevicePool& pool, const SimulationOptions& opts,
                               const SwitchScheduleFn& switch_fn, const BExtraFn& b_extra_fn, bool start_from_dc_op,
                               const NonlinearRefreshFn& nonlinear_refresh, const StepObserverFn& step_observer,
                               const Eigen::VectorXd* initial_state, const ShouldContinueFn& should_continue,
                               const SolverSnapshot* resume_from) {
    // Held before the checks: they read the cache's step and shape, which a build would change.
    const pwl::CacheUseGuard hold(cache);
    return run_transient(hold, cache, graph, pool, opts, switch_fn, b_extra_fn, start_from_dc_op, nonlinear_refresh,
                         step_observer, initial_state, should_continue, resume_from);
}

}  // namespace solver
