#include "solvers/transient_trbdf2.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/SparseCore>

#include "circuit/pool.hpp"
#include "numerics/cache.hpp"
#include "numerics/cancelled.hpp"
#include "numerics/newton.hpp"
#include "numerics/stamps.hpp"
#include "solvers/device_history.hpp"
#include "solvers/history.hpp"
#include "solvers/run_checks.hpp"
#include "solvers/source_rhs.hpp"
#include "solvers/step_factors.hpp"

namespace solver {

namespace {

using Eigen::VectorXd;
using SpMat = Eigen::SparseMatrix<double>;
using pwl::StoredKind;
using topology::SwitchStateMask;

constexpr const char* kWhere = "run_transient_trbdf2";
constexpr const char* kOutOfMemoryRemedy =
    "it stores one sample per accepted step: raise h_max or rtol/atol, or end the run sooner and continue it with "
    "resume_from";
constexpr double kGamma = kTrBdf2Gamma;
// BDF2 stage derivative at t + h: (a0·y_{n+1} + a1·y_γ + a2·y_n)/h.
constexpr double kA0 = kTrBdf2StageCoeff;
constexpr double kA1 = kTrBdf2K1;
constexpr double kA2 = kTrBdf2K2;
// Error constant of the method.
constexpr double kErrK = (4.0 * kGamma - 3.0 * kGamma * kGamma - 2.0) / (12.0 * (2.0 - kGamma));
// Step lengths the linear path draws from: h_max · 2^(-k/4). Factorisations are kept per length, so a run
// that returns to a length reuses its factor.
constexpr double kGridPerOctave = 4.0;
// (mask, length) factors a run keeps.
constexpr std::size_t kFactorCapacity = 64;
// Share of h_max below which the first step after a discontinuity may filter its error estimate twice.
constexpr double kLayerShare = 1e-2;
// Growth of a short step whose matrix is singular at the length asked for.
constexpr double kShortStepGrowth = 1024.0;
// Same-instant crossings re-solved by short steps before the step itself decides the flags.
constexpr std::uint64_t kMaxChatter = 3;
// The first of the backward-Euler steps that follow a gate edge's crossings in order is the consistency step's
// length over 2^kEdgeHalvings.
constexpr int kEdgeHalvings = 30;
// Share of the bracket by which an Illinois trial keeps off its ends.
constexpr double kIllinoisInset = 0.05;
// A crossing no trial resolves: trials past it, at this share of the step's length or less, kept at least this
// share of the event function at the step's end (a resolved crossing's falls in proportion to the distance).
constexpr double kUnresolvedShrink = 0.25;
constexpr double kUnresolvedKeep = 0.5;
// Largest relative difference between the derivatives after an edge from a short step and from one twice as
// long for the short one to be taken as the derivative there.
constexpr double kRederiveAgreement = 0.01;
// Doublings of the backward-Euler steps that look for the derivatives after an edge's fast transient has settled.
constexpr int kSettleDoublings = 10;
// A conducting diode's reversal at the end of a step counts only where it exceeds this multiple of the step's own
// error estimate in the diode's voltage. Past a decay far shorter than the step (h/τ above 2.4) the stages
// overshoot zero by up to 1.5 times that estimate, where the decay itself never crosses.
constexpr double kResolvedReversal = 2.0;
// Share of an off diode's leakage at the circuit's voltage scale below which a conducting diode's reverse current
// is taken as zero. A larger share holds a diode on while the leakage that turns it off builds up (one in series
// with a group whose other tie has just turned off); a much smaller one lets rounding flip it at every step.
constexpr double kLeakShare = 1e-4;

inline double volt(const VectorXd& x, std::int32_t n) noexcept { return n >= 0 ? x[n] : 0.0; }
inline bool positive(double g) noexcept { return g > 0.0; }

// The shortest power of two not below `len`: consistency solves only need some very short step, and drawing it
// from a few lengths lets their factors be reused.
inline double power_of_two_at_least(double len) noexcept {
    int e = 0;
    const double m = std::frexp(len, &e);  // len = m·2^e, m in [0.5, 1)
    return m == 0.5 ? len : std::ldexp(1.0, e);
}

struct Coupling {
    std::int64_t partner = -1;
    double M = 0.0;
};

// Whether some nodes reach ground only through switches and diodes: a group whose potential the off
// conductances alone decide.
bool has_floating_group(const topology::Graph& graph) {
    return !topology::find_subnets_without_ground(graph, [](const topology::Branch& br) {
                return br.kind != topology::BranchKind::Switch;
            }).empty();
}

class TrBdf2Run {
public:
    TrBdf2Run(const topology::Graph& graph, const pwl::DevicePool& pool, const TrBdf2Options& opts,
              const SwitchScheduleFn& switch_fn, const BExtraFn& b_extra_fn, TrBdf2Stats& stats,
              const NextEdgeFn& next_edge_fn, const ShouldContinueFn& should_continue,
              const StepObserverFn& step_observer, const NonlinearRefreshFn& refresh)
        : graph_(graph),
          pool_(pool),
          opts_(opts),
          switch_fn_(switch_fn),
          b_extra_fn_(b_extra_fn),
          st_(stats),
          next_edge_fn_(next_edge_fn),
          should_continue_(should_continue),
          observer_(step_observer),
          caller_refresh_(refresh),
          factors_(graph, pool, kFactorCapacity) {}

    SimulationResult run(std::vector<std::unique_ptr<DeviceHistory>> families,
                         const std::optional<VectorXd>& initial_state, const SolverSnapshot* resume_from);

private:
    void set_up(std::vector<std::unique_ptr<DeviceHistory>> families, const std::optional<VectorXd>& initial_state,
                const SolverSnapshot* resume_from);
    void step_loop();
    void write_final_snapshot();

    double quantise(double h) const noexcept;
    void mask_with_diodes(double t, SwitchStateMask& out);
    SwitchStateMask schedule(double t);
    void add_stage_rhs(double t, VectorXd& out);
    bool cached_solve(const SwitchStateMask& mask, double dt, const VectorXd& b, const VectorXd& b_src, VectorXd& x,
                      bool keep = true);
    bool stage_solve(const SwitchStateMask& mask, double t, double dt, VectorXd& x, bool keep);
    bool short_solve(const SwitchStateMask& mask, double t, double& dt, double longest, VectorXd& x, bool keep);
    void consistency(double t_s, double dt_c, double t_m);
    void decide_edge_in_order(double t_s, double dt_c, double t_m, const std::vector<bool>& before);
    bool has_second_answer(double t_s, double dt_c, double t_m, const std::vector<bool>& before);
    bool follow_edge_crossings(double t_s, double len_end, double t_m, const std::vector<bool>& before);
    void handle_edges();
    void rederive_after_edge(double e1, bool gate_edge = false);
    void renew_derivatives(const VectorXd& xs, double e, const VectorXd& xl, double e_long, bool damped);
    bool rederive_settled(double e);
    bool settle_edge_step();
    bool settle_ladder_step(double len);
    void rederive_damped(double t, double len);
    double estimate_error();
    double state_error_sum() const;
    void rounding_floors();
    bool filtered_error(double u);
    void raw_error_from_flux();
    void commit(double err);
    void commit_state(double h);
    bool stages(double h, bool keep);
    bool stages_unless_singular(double h, bool& singular);
    void newton_failed(double h);
    void restart_attempt();
    // The diode crossings of an accepted step: true when the pass is over (re-solved at the start, or landed
    // on a crossing and committed there), false when the step is to be committed as computed.
    bool handle_crossings();
    bool unresolved_turn_off(const DiodeEventEntry& d, double g_n, double g_b) const noexcept;
    bool reversed_by_damped_step(const DiodeEventEntry& d, double t, double h);
    bool crosses_in_step() const;
    bool settle_at_start(std::size_t chosen);
    bool settle_unresolved(double t, double len);
    void record_commutations();
    double event_g(const DiodeEventEntry& e, const VectorXd& x) const noexcept;
    // `from`: the state the solve of x started from; when given, a re-decision that turns several diodes on
    // keeps only the earliest crossings between the two on (DiodeEventState::defer_later_turn_ons).
    bool flip(const VectorXd& x, const VectorXd* from = nullptr);
    std::size_t contradicted(const VectorXd& x, bool beyond_tolerance = false) const noexcept;
    bool flips(const VectorXd& x) const noexcept;
    const VectorXd& decision_state(const SwitchStateMask& mask, double t, double dt);
    bool backward_euler_end(const SwitchStateMask& mask, double t, double len, bool keep);
    void update_voltage_scale() noexcept;
    double shortest_step() const noexcept;
    void record(const VectorXd& x);

    const topology::Graph& graph_;
    const pwl::DevicePool& pool_;
    const TrBdf2Options& opts_;
    const SwitchScheduleFn& switch_fn_;
    const BExtraFn& b_extra_fn_;
    double extra_peak_ = 0.0;  // largest |value| b_extra_fn returned for the latest stage
    TrBdf2Stats& st_;
    const NextEdgeFn& next_edge_fn_;
    const ShouldContinueFn& should_continue_;
    const StepObserverFn& observer_;
    const NonlinearRefreshFn& caller_refresh_;

    SimulationResult result_;
    Eigen::Index n_ = 0;
    std::uint64_t width_ = 0;
    double span_ = 0.0, h_max_ = 0.0, h_min_ = 0.0, eps_ = 0.0;
    std::vector<double> grid_;  // lengths of the linear path, longest first; empty: lengths are not drawn

    VectorXd xn_, xg_, x1_, y_;
    // Error estimate: per record C·(local error), the error in its own variable; the filter's solve.
    VectorXd lte_, err_state_, rhs_err_, sol_err_;
    VectorXd node_charge_, floor_;  // the largest charge at each node; each record's rounding floor
    bool node_err_valid_ = false;  // sol_err_ holds the filtered error of the step just estimated
    // The state at t under the present diode flags, from the last consistency loop at t that settled: the state
    // the flags were decided on, which the crossing test reads the step start from (x_n keeps the node voltages of
    // the flags before the loop).
    VectorXd x_settled_;
    // The backward-Euler state the flags after a flipping short step are decided on, and the history it set aside.
    VectorXd z_;
    VectorXd x_sample_;  // the sample stored for a landing past its crossing
    std::vector<HistoryEntry> history_saved_;
    std::vector<HistoryEntry> edge_history_;  // the history at a gate edge while short steps follow it
    VectorXd x_from_;                         // the start of the short step that follows it
    bool settled_valid_ = false;
    VectorXd x_short_;         // the short step the derivatives after an edge are renewed from, and its length
    std::vector<bool> kept_;   // the records whose derivative renew_derivatives left as it was
    std::array<VectorXd, 3> settle_z_;  // the last three backward-Euler ends of rederive_settled or settle_edge_step
    std::vector<double> settle_slope_, settle_next_;  // settle_edge_step's slopes at the last two lengths
    // Since the last commit, an edge or a commutation left some derivatives as they were (settle_by_gate_: a gate
    // edge); settle_e_ is the length of the short step that renewed the others.
    bool settle_pending_ = false;
    bool settle_by_gate_ = false;
    double settle_e_ = 0.0;
    double short_dt_ = 0.0;
    VectorXd b_, b_ev_, b_src_, b_work_;
    HistoryState history_;
    std::vector<Coupling> couplings_;
    DiodeEventState diodes_;
    bool has_diodes_ = false;
    std::vector<std::unique_ptr<DeviceHistory>> families_;
    std::vector<DeviceHistory*> chain_;
    std::vector<StageErrorSample> samples_;
    TimedSources sources_;

    NonlinearRefreshFn composite_;
    double stage_h_ = 0.0;
    int stage_mode_ = kModeTrapezoidal;
    std::string newton_detail_;
    StepFactorTable factors_;

    SwitchStateMask step_mask_, probe_a_, probe_b_, work_mask_;

    // Step control.
    double t_ = 0.0, h_ = 0.0;
    double t_last_commit_ = 0.0;
    std::uint64_t attempts_ = 0;
    bool observe_periodic_ = false, observe_every_step_ = false, observe_pending_ = false;
    double next_obs_ = 0.0;
    std::uint64_t ticks_ = 0;
    // Edges and diode events.
    double t_edge_ = 0.0;
    bool edge_known_ = false;
    bool gate_ = false;
    bool gate_exact_ = false;  // the step was cut to end exactly on t_edge_
    double t_chatter_ = 0.0;
    // Where a landing fell short of a diode's crossing: that crossing is at the start of the next step.
    double t_short_landing_ = 0.0;
    std::size_t short_landing_diode_ = 0;
    std::uint64_t chatter_count_ = 0;
    std::vector<bool> start_flags_;  // the flags at t_chatter_ before the step's end state decided them
    // The shortest step at t_chatter_ that can settle the flags, where none down to h_min does (0: h_min).
    double settle_floor_ = 0.0;
    // The flags the step that reached t_ ended with: what the diodes do at t_ is the change from these to the
    // flags of the step that leaves it, however many re-solves at t_ took them there and back.
    std::vector<bool> arrival_flags_;
    std::vector<bool> flags_next_;
    std::vector<bool> flags_pass_;  // the flags before an ordered re-decision
    std::vector<bool> flags_kept_, flags_trial_;  // the flags settled at an edge, and those tried against them
    std::vector<bool> flags_landed_;  // the flags before a landing's or a damped end's re-decision
    std::vector<bool> unconfirmed_on_;  // threshold turn-ons a landed state shows that its damped step does not
    double err_ = 0.0;                // error estimate of the step whose crossings are being handled
    // The attempt is the first step after a discontinuity (the start, a gate edge, a commutation), or its retry.
    bool fresh_start_ = true;
    double t_gate_ = -std::numeric_limits<double>::infinity();  // the last gate edge landed on
    bool refiltered_ = false;  // the last estimate took the second pass; err_first_ is that of the first
    double err_first_ = 0.0;
    double v_scale_ = 1.0;  // largest |node voltage| of x_n (at least 1): the scale of the diodes' dead band
    // A linear circuit with nodes that reach ground only through switches and diodes: crossings are located and
    // landed by the method's own steps, and a fresh start renews the derivatives.
    bool floating_group_ = false;
    std::array<double, 2> slots_{0.0, 0.0};
    int slot_index_ = -1;
};

// ---- set-up ---------------------------------------------------------------------------------------------------

void TrBdf2Run::set_up(std::vector<std::unique_ptr<DeviceHistory>> families,
                       const std::optional<VectorXd>& initial_state, const SolverSnapshot* resume_from) {
    n_ = static_cast<Eigen::Index>(pool_.state_size(graph_));
    width_ = graph_.num_switches();
    span_ = opts_.t_end - opts_.t_start;

    for (const topology::Branch& br : graph_.branches) {
        if (br.kind != topology::BranchKind::Source || !pool_.contains(br.id)) continue;
        switch (pool_.kind_of(br.id)) {
            case StoredKind::PWMVoltageSource: sources_.pwm = true; break;
            case StoredKind::SineVoltageSource: sources_.sine = true; break;
            case StoredKind::PulseVoltageSource: sources_.pulse = true; break;
            default: break;
        }
    }
    h_max_ = trbdf2_step_bound(graph_, pool_, opts_);
    h_min_ = opts_.h_min > 0.0 ? opts_.h_min : span_ * 1e-11;
    eps_ = std::min(span_ * 1e-12, h_min_);
    // A run nothing but Ctrl-C can end stores at least one sample per h_max (up to its step cap): refused at once
    // when memory cannot hold them, as the fixed step is, and given room for them up front, since growing to
    // them by doubling would hold the old buffers beside the new. One its caller can end stores as it goes.
    const bool stoppable = should_continue_ && !analysis::is_sparse_check(should_continue_);
    const std::uint64_t least_samples =
        stoppable ? 0 : std::min(trbdf2_forced_steps(span_, h_min_, h_max_), opts_.max_steps) + 1;
    constexpr const char* kRemedy =
        "it stores at least one sample per h_max: raise h_max, or run a shorter span and continue it with resume_from";
    if (!stoppable) require_sample_memory(kWhere, least_samples, static_cast<std::int64_t>(n_), kRemedy);

    history_ = HistoryState(graph_, pool_);
    diodes_ = DiodeEventState(graph_, pool_);
    has_diodes_ = !diodes_.empty();

    xn_ = VectorXd::Zero(n_);
    if (initial_state) {
        if (initial_state->size() != n_)
            throw std::invalid_argument("run_transient_trbdf2: initial_state has size " +
                                        std::to_string(initial_state->size()) + ", expected " + std::to_string(n_));
        if (first_non_finite(*initial_state) >= 0)
            throw std::invalid_argument("run_transient_trbdf2: initial_state has a non-finite entry");
        xn_ = *initial_state;
        history_.init_from_state(xn_);
    }
    families_ = std::move(families);
    if (resume_from != nullptr) {
        if (!resume_from->valid)
            throw std::invalid_argument(
                "run_transient_trbdf2(resume_from=...): the snapshot is not valid — it came from a run that produced "
                "none (an aborted run, or a SolverSnapshot() built by hand and never populated).");
        if (resume_from->x.size() != n_)
            throw std::invalid_argument("run_transient_trbdf2(resume_from=...): the snapshot's state vector has " +
                                        std::to_string(resume_from->x.size()) + " entries but this circuit has " +
                                        std::to_string(n_) + " — it belongs to a different circuit.");
        refuse_unclaimed_histories(*resume_from, families_, kWhere);
        xn_ = resume_from->x;
        history_.from_flat(resume_from->history);
        require_snapshot_diodes(*resume_from, diodes_.size(), kWhere);
        if (!resume_from->diode_on.empty()) diodes_.restore_on_bits(resume_from->diode_on);
    }
    check_family_coverage(graph_, pool_, families_, kWhere);
    for (auto& family : families_) {
        if (initial_state) family->init_from_state(xn_);
        if (resume_from != nullptr) family->from_flat(snapshot_slot(*resume_from, family->slot()));
    }
    chain_ = chain_order(families_);
    if (caller_refresh_ || !chain_.empty())
        composite_ = ChainedRefresh{&caller_refresh_, &chain_, &stage_h_, &stage_mode_};
    floating_group_ = has_diodes_ && !composite_ && has_floating_group(graph_);

    // Drawing lengths from a grid only pays where the step matrix depends on the length and is factorised
    // once per length: a linear circuit with capacitors or inductors.
    if (!composite_ && !history_.entries.empty()) {
        for (std::size_t k = 0; k < 4096; ++k) {
            const double g = h_max_ * std::exp2(-static_cast<double>(k) / kGridPerOctave);
            if (!(g >= h_min_)) break;
            grid_.push_back(g);
        }
    }

    b_ = VectorXd::Zero(n_);
    b_ev_ = VectorXd::Zero(n_);
    b_work_ = VectorXd::Zero(n_);
    rhs_err_ = VectorXd::Zero(n_);
    sol_err_ = VectorXd::Zero(n_);
    lte_ = VectorXd::Zero(static_cast<Eigen::Index>(history_.entries.size()));
    err_state_ = lte_;
    xg_ = xn_;
    x1_ = xn_;
    y_ = xn_;
    step_mask_ = SwitchStateMask(width_);
    work_mask_ = SwitchStateMask(width_);
    for (auto& family : chain_) family->save();

    // The schedule just after the start, as the first step sees it (an edge at t_start may read either way).
    t_ = opts_.t_start;
    h_ = std::min(h_max_, opts_.h_init > 0.0 ? opts_.h_init : h_max_ / 100.0);
    if (has_diodes_) {
        update_voltage_scale();
        consistency(opts_.t_start, eps_, opts_.t_start + eps_);
        // A fresh start is an edge: the history holds no derivatives yet (an inductor's voltage of 0 against
        // the source it is switched onto), and with a floating group the error estimate then stays at its
        // size however short the first step. A resumed run keeps the derivatives it stored.
        if (floating_group_ && resume_from == nullptr)
            rederive_after_edge(power_of_two_at_least(std::max(h_ * 1e-6, eps_)));
    }

    result_ = SimulationResult();
    result_.reserve_samples(0, n_);
    if (least_samples > 4096) {
        try {
            result_.reserve_samples(least_samples, n_, true);
        } catch (const std::bad_alloc&) {
            throw_reserve_out_of_memory(kWhere, least_samples, static_cast<std::int64_t>(n_), kRemedy);
        }
    }
    result_.times.reserve(4096);
    result_.event_iteration_count.reserve(4096);
    t_ = opts_.t_start;
    record(xn_);

    // Coupling partners: the last coupling naming an inductor wins.
    couplings_.assign(history_.entries.size(), Coupling{});
    const std::size_t ne = history_.entries.size();
    for (const HistoryCoupling& c : history_.couplings) {
        if (c.entry_a >= ne || c.entry_b >= ne) continue;
        const double M = std::sqrt(c.L_a * c.L_b) * std::clamp(c.k, 0.0, 1.0);
        couplings_[c.entry_a] = Coupling{static_cast<std::int64_t>(c.entry_b), M};
        couplings_[c.entry_b] = Coupling{static_cast<std::int64_t>(c.entry_a), M};
    }

    h_ = opts_.h_init > 0.0 ? opts_.h_init : h_max_ / 100.0;
    h_ = std::min(h_max_, h_);
    observe_periodic_ = observer_ && opts_.observer_period > 0.0;
    observe_every_step_ = observer_ && !(opts_.observer_period > 0.0);
    observe_pending_ = true;
    next_obs_ = opts_.t_start;
    t_edge_ = opts_.t_start - span_;
    t_chatter_ = opts_.t_start - span_;
    t_short_landing_ = opts_.t_start - span_;
    t_last_commit_ = opts_.t_start;
}

// ---- per-step pieces ------------------------------------------------------------------------------------------

double TrBdf2Run::quantise(double h) const noexcept {
    if (grid_.empty() || !(h < h_max_)) return h;
    // The longest grid length not above h (the grid falls).
    const auto it = std::lower_bound(grid_.begin(), grid_.end(), h, [](double g, double v) { return g > v; });
    return it != grid_.end() ? *it : h;
}

inline SwitchStateMask TrBdf2Run::schedule(double t) {
    SwitchStateMask m = switch_fn_(t);
    if (m.num_switches != width_) topology::check_mask_width(m, width_, "run_transient_trbdf2: switch_fn");
    return m;
}

inline void TrBdf2Run::mask_with_diodes(double t, SwitchStateMask& out) {
    out = schedule(t);
    diodes_.overlay(out);
}

void TrBdf2Run::add_stage_rhs(double t, VectorXd& out) {
    if (b_extra_fn_) {
        const VectorXd extra = b_extra_fn_(t);
        check_extra(kWhere, extra, n_, t);
        extra_peak_ = extra.size() > 0 ? extra.cwiseAbs().maxCoeff() : 0.0;
        out += extra;
    }
    sources_.add_rhs(pool_, graph_, t, b_work_, out);
}

// b is the companion history plus b_src, the stage's sources.
bool TrBdf2Run::cached_solve(const SwitchStateMask& mask, double dt, const VectorXd& b, const VectorXd& b_src,
                             VectorXd& x, bool keep) {
    if (!composite_) {
        factors_.solve(mask, dt, b, b_src, x, keep);
        return true;
    }
    const pwl::PwlSegment& system = factors_.system(mask, dt);
    try {
        x = pwl::solve_with_newton(system, composite_, graph_, pool_, x, b, opts_.max_newton_iterations,
                                   opts_.tol_newton_dx, opts_.tol_newton_res, opts_.enable_newton_line_search,
                                   opts_.enable_newton_lm, /*rounding_acceptance=*/true);
    } catch (const analysis::Cancelled&) {
        throw;
    } catch (const SimulationAborted&) {
        throw;
    } catch (const std::runtime_error& e) {
        newton_detail_ = e.what();
        return false;
    }
    return true;
}

// A single trapezoidal step of length dt from (t, x_n): consistency and event-location solves.
bool TrBdf2Run::stage_solve(const SwitchStateMask& mask, double t, double dt, VectorXd& x, bool keep) {
    stage_h_ = dt;
    stage_mode_ = kModeTrapezoidal;
    history_.rhs(dt, b_ev_);
    b_src_.setZero(n_);
    add_stage_rhs(t + dt, b_src_);
    b_ev_ += b_src_;
    if (x.size() != n_) x = xn_;
    const bool ok = cached_solve(mask, dt, b_ev_, b_src_, x, keep);
    ++st_.n_solves;
    return ok;
}

// A short trapezoidal step from (t, x_n) of length dt or, where the step matrix cannot be factorised at that
// length, the first of dt·1024, dt·1024², ... up to `longest` that can: at a very short step the companions of
// coupled inductors (2L/dt, 2M/dt of 1e10 and more) dwarf the unit entries that tie a winding's nodes to the rest
// (a winding open at one end beside a capacitor group), and elimination can lose a node there. dt takes the length
// used; false when no length up to `longest` could be solved.
bool TrBdf2Run::short_solve(const SwitchStateMask& mask, double t, double& dt, double longest, VectorXd& x,
                            bool keep) {
    for (;;) {
        try {
            return stage_solve(mask, t, dt, x, keep);
        } catch (const SingularStepMatrix&) {
            if (!(dt * kShortStepGrowth <= longest)) return false;
            dt *= kShortStepGrowth;
        }
    }
}

// Re-solves a very short step until no diode flips; changes only the diode flags.
void TrBdf2Run::consistency(double t_s, double dt_c, double t_m) {
    if (!has_diodes_) return;
    settled_valid_ = false;
    for (std::uint64_t pass = 0; pass < opts_.max_event_iterations; ++pass) {
        mask_with_diodes(t_m, work_mask_);
        y_ = xn_;
        double dt = dt_c;
        const bool ok = short_solve(work_mask_, t_s, dt, std::max(dt_c, h_), y_, true);
        // A failed or non-finite solve says nothing about the diodes: keep the flags.
        if (!ok || first_non_finite(y_) >= 0) break;
        const VectorXd& decided = decision_state(work_mask_, t_s, dt);
        if (!flip(decided, &xn_)) {
            settled_valid_ = t_s == t_;
            if (settled_valid_) {
                // The crossing test starts from the state the flags hold on, not from a trapezoidal step that rang
                // past a threshold: a step whose start and end both lie on a diode's off side crosses nothing.
                x_settled_ = decided;
                x_short_ = y_;
                short_dt_ = dt;
            }
            break;
        }
    }
    // Families may keep per-solve coefficients; the step that follows starts from the committed history.
    restart_attempt();
}

// After the flags at a gate edge settled (consistency at t_s), where they changed a diode's flag from before the
// edge: the loop re-decides every flag from one solve, taken where the edge has just opened a path (a primary whose
// switch opens, its leakage carried by off conductances alone), whose nodes swing by far more than the circuit
// settles to within the first short step. A conducting diode beside a winding can read reverse there while the
// diode that takes the winding's current is still off, and an ideal clamp above everything its node reaches can
// read forward. Where the flag from before also lets the others settle consistently, the edge has two answers
// (two conducting diodes in series agree with each other as well as with one of them off), and which one the
// circuit takes depends on the order of its crossings: backward-Euler steps from the edge, growing to dt_c,
// follow them, and the flags they end in stand. Where they do not settle, the loop's decision stands.
void TrBdf2Run::decide_edge_in_order(double t_s, double dt_c, double t_m, const std::vector<bool>& before) {
    if (!settled_valid_ || before.size() != diodes_.size()) return;
    if (!has_second_answer(t_s, dt_c, t_m, before)) return;
    const bool followed = follow_edge_crossings(t_s, dt_c, t_m, before);
    diodes_.save_on_bits(flags_trial_);
    if (!followed || flags_trial_ == flags_kept_) {
        diodes_.restore_on_bits(flags_kept_);
        return;
    }
    // The state the crossing test and the derivatives after the edge start from, under the flags that stand.
    mask_with_diodes(t_m, work_mask_);
    y_ = xn_;
    double dt = dt_c;
    const bool ok = short_solve(work_mask_, t_s, dt, std::max(dt_c, h_), y_, true) && first_non_finite(y_) < 0;
    const VectorXd& decided = ok ? decision_state(work_mask_, t_s, dt) : y_;
    settled_valid_ = ok && !flips(decided);
    if (settled_valid_) {
        x_settled_ = decided;
        x_short_ = y_;
        short_dt_ = dt;
    }
    restart_attempt();
}

// Whether a diode whose flag the loop changed, held at its flag from before the edge, lets the other diodes settle
// consistently at the loop's step. Leaves the flags as it found them.
bool TrBdf2Run::has_second_answer(double t_s, double dt_c, double t_m, const std::vector<bool>& before) {
    diodes_.save_on_bits(flags_kept_);
    bool found = false, tried = false;
    for (std::size_t j = 0; j < flags_kept_.size() && !found; ++j) {
        if (flags_kept_[j] == before[j]) continue;
        tried = true;
        flags_trial_ = flags_kept_;
        flags_trial_[j] = before[j];
        diodes_.restore_on_bits(flags_trial_);
        for (std::uint64_t pass = 0; pass < opts_.max_event_iterations; ++pass) {
            mask_with_diodes(t_m, work_mask_);
            y_ = xn_;
            double dt = dt_c;
            if (!short_solve(work_mask_, t_s, dt, std::max(dt_c, h_), y_, true) || first_non_finite(y_) >= 0) break;
            const VectorXd& decided = decision_state(work_mask_, t_s, dt);
            if (!flips(decided)) {
                found = true;
                break;
            }
            diodes_.save_on_bits(flags_trial_);
            flip(decided, &xn_);
            diodes_.save_on_bits(flags_next_);
            flags_next_[j] = before[j];
            if (flags_next_ == flags_trial_) break;  // only j would change: its flag from before does not agree
            diodes_.restore_on_bits(flags_next_);
        }
    }
    diodes_.restore_on_bits(flags_kept_);
    if (tried) restart_attempt();  // only a trial moved the device families
    return found;
}

// From the edge at t_s with the flags from before it: backward-Euler steps of len_end/2^kEdgeHalvings,
// len_end/2^kEdgeHalvings, len_end/2^(kEdgeHalvings-1) ... len_end/2, each settled with the diodes that cross first
// on the way from its start turned on before the others (DiodeEventState::defer_later_turn_ons). Leaves the flags
// they end in; false where a step does not settle. x_n and the history stay as they were.
bool TrBdf2Run::follow_edge_crossings(double t_s, double len_end, double t_m, const std::vector<bool>& before) {
    edge_history_ = history_.entries;
    diodes_.restore_on_bits(before);
    x_from_ = xn_;
    double at = 0.0;
    bool settled = true;
    for (int k = 0; k <= kEdgeHalvings && settled; ++k) {
        const double len = std::ldexp(len_end, std::max(k, 1) - 1 - kEdgeHalvings);
        // A trapezoidal step of 2·len without the derivatives is the backward-Euler step of len.
        history_.start_backward_euler_half_step();
        settled = false;
        double dt = 2.0 * len;
        for (std::uint64_t pass = 0; pass < opts_.max_event_iterations && !settled; ++pass) {
            mask_with_diodes(t_m, work_mask_);
            y_ = x_from_;
            dt = 2.0 * len;
            if (!short_solve(work_mask_, t_s + at - len, dt, 2.0 * len_end, y_, false) || first_non_finite(y_) >= 0)
                break;
            settled = !flip(y_, &x_from_);
        }
        if (!settled) break;
        history_.update(y_, dt);
        at += 0.5 * dt;
        x_from_ = y_;
    }
    history_.entries = edge_history_;
    restart_attempt();
    return settled;
}

// The state the flags are decided on after the short trapezoidal step y_ of length dt: y_ itself where it changes
// no flag, else the backward-Euler step of dt/2 with the same step matrix. The trapezoidal step starts from the
// derivatives of the flags before the instant; a mode far faster than dt (a winding's leakage inductance that
// off conductances alone carry once its diode turns off) ends it beyond where it settles, by up to its whole
// jump, and a clamp diode past that overshoot would turn on at a voltage the circuit never reaches. The
// backward-Euler step needs no derivatives and approaches the settled state without overshoot.
const VectorXd& TrBdf2Run::decision_state(const SwitchStateMask& mask, double t, double dt) {
    if (!flips(y_)) return y_;
    return backward_euler_end(mask, t, dt, true) ? z_ : y_;
}

// z_ = the backward-Euler step of len/2 from (t, x_n), whose step matrix is the trapezoidal one of len; false
// where it could not be solved.
bool TrBdf2Run::backward_euler_end(const SwitchStateMask& mask, double t, double len, bool keep) {
    history_saved_ = history_.entries;
    history_.start_backward_euler_half_step();
    z_ = xn_;
    const bool ok = short_solve(mask, t, len, len, z_, keep);
    history_.entries = history_saved_;
    return ok && first_non_finite(z_) < 0;
}

// After a gate edge the companion history still holds the derivatives of the old switch state (an inductor's
// voltage, a capacitor's current): the next trapezoidal stage would integrate the old slope over its first part,
// an error of half a stage times the jump, at every edge. The state just after the edge (the settled consistency
// solve, or one short step under the new mask) gives the new ones; the state values themselves stay.
//
// A derivative is only renewed where a step twice as long gives the same one. Where it does not, the short step
// caught a stiff transient in mid-flight (an inductor current that an off diode must take up within
// L·g_off): the trapezoidal stage would carry that slope over a whole step and ring with it.
void TrBdf2Run::rederive_after_edge(double e1, bool gate_edge) {
    settle_pending_ = false;
    if (history_.entries.empty()) return;
    if (!settled_valid_) {
        mask_with_diodes(t_ + e1, work_mask_);
        y_ = xn_;
        double dt = e1;
        const bool ok = short_solve(work_mask_, t_, dt, std::max(e1, h_), y_, true) && first_non_finite(y_) < 0;
        restart_attempt();
        if (!ok) return;
        x_short_ = y_;
        short_dt_ = dt;
        x_settled_ = y_;
        settled_valid_ = true;
    }
    const double e = short_dt_;
    mask_with_diodes(t_ + e, work_mask_);
    y_ = xn_;
    double e_long = 2.0 * e;
    const bool ok = short_solve(work_mask_, t_, e_long, e_long, y_, true) && first_non_finite(y_) < 0;
    restart_attempt();
    if (!ok) return;
    renew_derivatives(x_short_, e, y_, e_long, false);
    settle_pending_ = std::find(kept_.begin(), kept_.end(), true) != kept_.end();
    settle_by_gate_ = gate_edge;
    settle_e_ = e;
}

// A record's derivative (capacitor current, inductor voltage) at the end x of a backward-Euler step of length l from
// its value before the step.
static double ladder_slope(const HistoryEntry& h, const VectorXd& x, double l) {
    const double v = volt(x, h.node_a) - volt(x, h.node_b);
    return h.kind == HistoryState::kCapacitor ? h.value / l * (v - h.v_prev) : v;
}

// The next backward-Euler end of the ladder from the edge, of length len, into settle_z_[2] (the older two shift
// down); false where it cannot be solved.
bool TrBdf2Run::settle_ladder_step(double len) {
    // The trapezoidal step of 2·len without derivatives is the backward-Euler step of len.
    if (!backward_euler_end(work_mask_, t_, 2.0 * len, false)) return false;
    std::rotate(settle_z_.begin(), settle_z_.begin() + 1, settle_z_.end());
    settle_z_[2] = z_;
    return true;
}

// The derivatives that the short steps after an edge left as they were (a mode of femtoseconds, a leakage that off
// conductances alone carry, still in flight at e and 2e) are those from before the edge: a winding's voltage of
// zero where it now carries tens of volts. The trapezoidal stage of the first step integrates that old slope, and
// even at h_min its BDF2 stage carries most of the overshoot into the stored sample (a rectified node 20 % above
// anything it reaches). The slope after that transient comes from backward-Euler steps of e, 2e, 4e, ...: they do
// not overshoot, and lag the settled state by a share of the jump that falls as 1/length, which 2·d(2l) − d(l)
// removes. The records are renewed together, once two such values agree for each of them: renewing some alone
// leaves a set of slopes no state has (a winding's voltage renewed, the filter inductor beside it still from before
// the edge), which the error estimate reads as the step's own error. The step loop asks for it only where the first
// step would otherwise be accepted with that jump; false where no length up to e·2^kSettleDoublings settles.
bool TrBdf2Run::rederive_settled(double e) {
    const auto& entries = history_.entries;
    bool renewed = false;
    mask_with_diodes(t_ + e, work_mask_);
    double len = e;
    for (int k = 0; k <= kSettleDoublings; ++k, len *= 2.0) {
        if (!settle_ladder_step(len)) break;
        if (k < 2) continue;
        bool agree = true;
        for (std::size_t j = 0; j < entries.size() && agree; ++j) {
            if (!kept_[j]) continue;
            const HistoryEntry& h = entries[j];
            const double r1 =
                2.0 * ladder_slope(h, settle_z_[1], len / 2.0) - ladder_slope(h, settle_z_[0], len / 4.0);
            const double r2 = 2.0 * ladder_slope(h, settle_z_[2], len) - ladder_slope(h, settle_z_[1], len / 2.0);
            agree = std::fabs(r1 - r2) <= kRederiveAgreement * std::max(std::fabs(r1), std::fabs(r2));
        }
        if (!agree) continue;
        for (std::size_t j = 0; j < entries.size(); ++j) {
            if (!kept_[j]) continue;
            HistoryEntry& h = history_.entries[j];
            const double d = 2.0 * ladder_slope(h, settle_z_[2], len) - ladder_slope(h, settle_z_[1], len / 2.0);
            (h.kind == HistoryState::kCapacitor ? h.i_prev : h.v_prev) = d;
        }
        renewed = true;
        break;
    }
    restart_attempt();
    return renewed;
}

// After a gate edge whose short steps left derivatives from before it (a tightly coupled primary handing its current
// to the secondary within femtoseconds, still in flight at e and 2e), the first step would start from the state
// before that transient: its samples spread the jump over the whole step (a primary current that falls at the edge
// reads as falling over a microsecond, and a mean over the samples comes out high), and its trapezoidal stage carries
// the old slopes of the slow records (the output capacitor's current before the secondary took over) with an error
// the estimate weighs at under half. The transient is settled first, by backward-Euler steps of e, 2e, 4e, ... from
// the edge: their ends z(l) lag the settled state by terms in τ/l and (τ/l)², which (8·z(l) − 6·z(l/2) + z(l/4))/3
// removes (the slow records then stand at 1.75·l), and the same combination of the slopes they give is the slope
// after the transient once two lengths agree for every record the short steps left (to a hundredth of the largest
// slope of its kind: a primary's voltage that off conductances alone hold settles near zero, and never agrees to a
// share of itself; l grows up to an eighth of the step that follows). That state and those slopes are committed as a
// step of 1.75·l, and the step after it keeps the length remembered for the edge. Where nothing settles, the state
// contradicts a flag or moves no record by its tolerance, the step loop goes on as before; runs whose devices or
// observer act at every step are left to it.
bool TrBdf2Run::settle_edge_step() {
    if (composite_ || !chain_.empty() || observer_ || history_.entries.empty()) return false;
    constexpr double kAt = 1.75;  // where the combination puts the slow records, in lengths l
    const double e = settle_e_;
    // The step stays a sample at the edge: within an eighth of the step after it, and of the time left.
    const double longest = std::min(h_, opts_.t_end - h_min_ - t_) / 8.0;
    const auto& entries = history_.entries;
    const std::size_t n = entries.size();
    mask_with_diodes(t_ + e, work_mask_);
    settle_slope_.assign(n, 0.0);
    settle_next_.assign(n, 0.0);
    double len = e;
    bool settled = false;
    for (int k = 0; kAt * len <= longest; ++k, len *= 2.0) {
        if (!settle_ladder_step(len)) break;
        if (k < 2) continue;
        double largest[2] = {0.0, 0.0};
        for (std::size_t j = 0; j < n; ++j) {
            const HistoryEntry& h = entries[j];
            const bool cap = h.kind == HistoryState::kCapacitor;
            settle_next_[j] = kept_[j] ? (8.0 * ladder_slope(h, settle_z_[2], len) -
                                          6.0 * ladder_slope(h, settle_z_[1], len / 2.0) +
                                          ladder_slope(h, settle_z_[0], len / 4.0)) / 3.0
                                       : (cap ? h.i_prev : h.v_prev);
            largest[cap] = std::max(largest[cap], std::fabs(settle_next_[j]));
        }
        bool agree = k > 2;
        for (std::size_t j = 0; j < n && agree; ++j) {
            if (!kept_[j]) continue;
            const double a = settle_slope_[j], b = settle_next_[j];
            agree = std::fabs(a - b) <= kRederiveAgreement *
                                            std::max({largest[entries[j].kind == HistoryState::kCapacitor],
                                                      std::fabs(a), std::fabs(b)});
        }
        settle_slope_.swap(settle_next_);
        if (agree) {
            settled = true;
            break;
        }
    }
    restart_attempt();
    if (!settled || !topology::same_mask(schedule(t_ + eps_), schedule(t_ + kAt * len))) return false;
    y_ = (8.0 * settle_z_[2] - 6.0 * settle_z_[1] + settle_z_[0]) / 3.0;
    if (first_non_finite(y_) >= 0 || flips(y_)) return false;
    // A transient that moves no record by its tolerance needs no sample of its own, and its slopes stay with the loop.
    bool visible = false;
    for (const HistoryEntry& h : entries) {
        const bool cap = h.kind == HistoryState::kCapacitor;
        const double a = cap ? h.v_prev : h.i_prev;
        const double b = cap ? volt(y_, h.node_a) - volt(y_, h.node_b) : y_[h.current_index];
        visible |= std::fabs(b - a) > opts_.rtol * std::max(std::fabs(a), std::fabs(b)) + opts_.atol;
    }
    if (!visible) return false;
    settle_pending_ = false;
    for (std::size_t j = 0; j < n; ++j) {
        HistoryEntry& h = history_.entries[j];
        if (h.kind == HistoryState::kCapacitor) {
            h.v_prev = volt(y_, h.node_a) - volt(y_, h.node_b);
            if (kept_[j]) h.i_prev = settle_slope_[j];
        } else {
            h.i_prev = y_[h.current_index];
            if (kept_[j]) h.v_prev = settle_slope_[j];
        }
    }
    record_commutations();
    xn_ = y_;
    settled_valid_ = false;
    t_ += kAt * len;
    t_last_commit_ = t_;
    t_gate_ = t_;
    record(xn_);
    ++st_.n_accept;
    return true;
}

// Each record's derivative (capacitor current, inductor voltage) from the short step xs of length e, where the step
// xl of length e_long gives the same one. damped: xs and xl are backward-Euler half steps of e/2 and e_long/2,
// whose companions hold no current of their own.
void TrBdf2Run::renew_derivatives(const VectorXd& xs, double e, const VectorXd& xl, double e_long, bool damped) {
    kept_.assign(history_.entries.size(), false);
    for (HistoryEntry& h : history_.entries) {
        const double v = volt(xs, h.node_a) - volt(xs, h.node_b);
        const double v_long = volt(xl, h.node_a) - volt(xl, h.node_b);
        double d, d_long;
        if (h.kind == HistoryState::kCapacitor) {
            const double i_from = damped ? 0.0 : h.i_prev;
            d = 2.0 * h.value / e * (v - h.v_prev) - i_from;
            d_long = 2.0 * h.value / e_long * (v_long - h.v_prev) - i_from;
        } else {
            d = v;
            d_long = v_long;
        }
        if (!(std::fabs(d - d_long) <= kRederiveAgreement * std::max(std::fabs(d), std::fabs(d_long)))) {
            kept_[static_cast<std::size_t>(&h - history_.entries.data())] = true;
            continue;
        }
        if (h.kind == HistoryState::kCapacitor)
            h.i_prev = d;
        else
            h.v_prev = d;
    }
}

// After flags that a damped step of length len decided: the history still holds the derivatives of the flags
// before, and a mode far faster than the next stage (the leakage a diode's turn-off leaves to off conductances)
// would start from them and ring past where it settles, into the committed state. The derivatives follow two
// backward-Euler steps under the new flags instead, where they agree.
void TrBdf2Run::rederive_damped(double t, double len) {
    settle_pending_ = false;  // the derivatives follow the new flags from here
    if (history_.entries.empty()) return;
    mask_with_diodes(t + eps_, work_mask_);
    if (backward_euler_end(work_mask_, t, len, false)) {
        x_short_ = z_;
        if (backward_euler_end(work_mask_, t, 2.0 * len, false)) renew_derivatives(x_short_, len, z_, 2.0 * len, true);
    }
    restart_attempt();
}

void TrBdf2Run::handle_edges() {
    if (next_edge_fn_ && (!edge_known_ || t_ >= t_edge_)) {
        t_edge_ = next_edge_fn_(t_);
        edge_known_ = true;
    }
    if ((next_edge_fn_ || edge_known_) && t_ < t_edge_ && t_edge_ <= t_ + h_) {
        gate_exact_ = t_edge_ - t_ >= h_min_;
        h_ = std::max(h_min_, t_edge_ - t_);
        gate_ = true;
        return;
    }
    if (t_ >= t_edge_) edge_known_ = false;
    probe_a_ = schedule(t_ + h_min_ / 2.0);
    probe_b_ = schedule(t_ + h_);
    if (topology::same_mask(probe_a_, probe_b_)) return;
    double lo = t_, hi = t_ + h_;
    for (int i = 0; i < 60 && hi - lo > h_min_; ++i) {
        const double mid = (lo + hi) / 2.0;
        if (topology::same_mask(schedule(mid), probe_a_))
            lo = mid;
        else
            hi = mid;
    }
    gate_exact_ = hi - t_ >= h_min_;
    h_ = std::max(h_min_, hi - t_);
    gate_ = true;
    t_edge_ = hi;
    edge_known_ = true;
}

double trbdf2_error_term(double f_n, double f_g, double f_1, double y_n, double y_1, double h, double rtol,
                         double atol) noexcept {
    return trbdf2_local_error(f_n, f_g, f_1, h) / (std::max(std::fabs(y_1), std::fabs(y_n)) * rtol + atol);
}

double TrBdf2Run::estimate_error() {
    const double h = h_;
    const double u = kGamma * h;
    const double rtol = opts_.rtol, atol = opts_.atol;
    std::size_t count = 0;
    const auto& entries = history_.entries;
    // The local error of each record as C·(error): a capacitor's charge, an inductor's flux linkage (its
    // terminal voltage integrated, mutual flux included).
    lte_.resize(static_cast<Eigen::Index>(entries.size()));
    rounding_floors();
    for (std::size_t k = 0; k < entries.size(); ++k) {
        const HistoryEntry& e = entries[k];
        const double vn = e.v_prev;
        const double vg = volt(xg_, e.node_a) - volt(xg_, e.node_b);
        const double v1 = volt(x1_, e.node_a) - volt(x1_, e.node_b);
        double qn, qg, q1;
        if (e.kind == HistoryState::kCapacitor) {
            const double C = e.value;
            qn = e.i_prev;
            qg = (vg - vn) * 2.0 * C / u - e.i_prev;
            q1 = C * (kA0 * v1 + kA1 * vg + kA2 * vn) / h;
        } else {
            qn = vn;
            qg = vg;
            q1 = v1;
        }
        lte_[static_cast<Eigen::Index>(k)] = trbdf2_local_error(qn, qg, q1, h);
    }
    const bool filtered = filtered_error(u);
    node_err_valid_ = filtered;
    if (!filtered) raw_error_from_flux();
    double sum = state_error_sum();
    // The first step after a discontinuity starts from derivatives it cannot use: a mode far faster than any step
    // (a leakage inductance that only an off conductance carries, L·g_off of femtoseconds) jumps to its new level
    // within the step, and the filtered estimate still holds that jump however short the step, down to h_min. The
    // stages damp such a mode (they are L-stable); a second pass through the filter keeps the error of the modes
    // the step resolves and drops the jump. As in the stiff Runge-Kutta codes, only where the first pass rejects,
    // and only once the step has been cut far below h_max: a longer one may hide a wrong diode flag's transient.
    refiltered_ = false;
    if (filtered && fresh_start_ && h < kLayerShare * h_max_ && sum > static_cast<double>(entries.size())) {
        err_first_ = std::sqrt(sum / static_cast<double>(entries.size()));
        refiltered_ = true;
        for (std::size_t k = 0; k < entries.size(); ++k) {
            const Coupling& c = couplings_[k];
            double q = entries[k].value * err_state_[static_cast<Eigen::Index>(k)];
            if (c.partner >= 0) q += c.M * err_state_[c.partner];
            lte_[static_cast<Eigen::Index>(k)] = q;
        }
        if (filtered_error(u))
            sum = state_error_sum();
        else
            node_err_valid_ = false;
    }
    count = entries.size();
    if (!chain_.empty()) {
        samples_.clear();
        for (const DeviceHistory* family : chain_) family->error_samples(xg_, x1_, h, samples_);
        for (const StageErrorSample& s : samples_) {
            const double term = trbdf2_error_term(s.f_n, s.f_gamma, s.f_end, s.y_n, s.y_end, h, rtol, atol);
            sum += term * term;
            ++count;
        }
    }
    return count == 0 ? 0.0 : std::sqrt(sum / static_cast<double>(count));
}

// A capacitor's voltage is known no better than the rounding of the largest charge at its nodes over its own
// capacitance: the KCL of a node sums the companion currents of every capacitor there, so a nanofarad beside a
// charged bulk capacitor (a Y-capacitor on an output rail, a snubber at a DC link) carries that rounding as volts
// (1e-17 C over 2.2 nF: several nanovolts, at any step length). An atol below it cannot be met by shorter steps,
// and the controller would grind at femtoseconds; the tolerance is kept above it.
void TrBdf2Run::rounding_floors() {
    constexpr double kRoundingFactor = 16.0 * std::numeric_limits<double>::epsilon();
    const auto& entries = history_.entries;
    floor_.setZero(static_cast<Eigen::Index>(entries.size()));
    if (node_charge_.size() != n_) node_charge_.setZero(n_);
    // Only the records' own nodes are read: clearing those keeps the cost per step with the records, not the nodes.
    for (const HistoryEntry& e : entries) {
        if (e.node_a >= 0) node_charge_[e.node_a] = 0.0;
        if (e.node_b >= 0) node_charge_[e.node_b] = 0.0;
    }
    for (const HistoryEntry& e : entries) {
        if (e.kind != HistoryState::kCapacitor) continue;
        const double q = std::fabs(e.value * e.v_prev);
        if (e.node_a >= 0) node_charge_[e.node_a] = std::max(node_charge_[e.node_a], q);
        if (e.node_b >= 0) node_charge_[e.node_b] = std::max(node_charge_[e.node_b], q);
    }
    for (std::size_t k = 0; k < entries.size(); ++k) {
        const HistoryEntry& e = entries[k];
        if (e.kind != HistoryState::kCapacitor || !(e.value > 0.0)) continue;
        const double q = std::max(e.node_a >= 0 ? node_charge_[e.node_a] : 0.0,
                                  e.node_b >= 0 ? node_charge_[e.node_b] : 0.0);
        floor_[static_cast<Eigen::Index>(k)] = kRoundingFactor * q / e.value;
    }
}

// Σ over the records of (error / tolerance)², the errors in err_state_.
double TrBdf2Run::state_error_sum() const {
    const double rtol = opts_.rtol, atol = opts_.atol;
    double sum = 0.0;
    const auto& entries = history_.entries;
    for (std::size_t k = 0; k < entries.size(); ++k) {
        const HistoryEntry& e = entries[k];
        double yn, y1;
        if (e.kind == HistoryState::kCapacitor) {
            yn = e.v_prev;
            y1 = volt(x1_, e.node_a) - volt(x1_, e.node_b);
        } else {
            yn = e.i_prev;
            y1 = x1_[e.current_index];
        }
        const double tol = std::max(std::fabs(y1), std::fabs(yn)) * rtol + atol + floor_[static_cast<Eigen::Index>(k)];
        const double term = err_state_[static_cast<Eigen::Index>(k)] / tol;
        sum += term * term;
    }
    return sum;
}

// The error in each record's own variable (capacitor voltage, inductor current), filtered through the step
// matrix: e = (2/u)·A(u)⁻¹·(C·le). Where a mode is slow this is le itself; a mode far faster than the step (an
// inductor current that only an off-state conductance carries, L·g_off of picoseconds; the potential of a capacitor
// group tied down by such conductances alone) is damped by the stage and its ringing is no error of the solution.
// Reading the derivatives off node potentials instead makes the estimate grow as the step shrinks there. The
// states the group does determine (differences within it, currents) come out of the solve well-conditioned.
bool TrBdf2Run::filtered_error(double u) {
    // The Newton path's matrix also holds the devices' Jacobian; the linear skeleton alone filters wrongly there.
    if (composite_) return false;
    const auto& entries = history_.entries;
    rhs_err_.setZero(n_);
    for (std::size_t k = 0; k < entries.size(); ++k) {
        const HistoryEntry& e = entries[k];
        const double c = lte_[static_cast<Eigen::Index>(k)];
        if (e.kind == HistoryState::kCapacitor) {
            if (e.node_a >= 0) rhs_err_[e.node_a] += c;
            if (e.node_b >= 0) rhs_err_[e.node_b] -= c;
        } else {
            // The inductor's row holds -L·di/dt.
            rhs_err_[e.current_index] -= c;
        }
    }
    try {
        factors_.solve_matrix(step_mask_, u, rhs_err_, sol_err_, !gate_);
    } catch (const SingularStepMatrix&) {
        return false;
    }
    const double scale = 2.0 / u;
    err_state_.resize(static_cast<Eigen::Index>(entries.size()));
    for (std::size_t k = 0; k < entries.size(); ++k) {
        const HistoryEntry& e = entries[k];
        err_state_[static_cast<Eigen::Index>(k)] =
            scale * (e.kind == HistoryState::kCapacitor ? volt(sol_err_, e.node_a) - volt(sol_err_, e.node_b)
                                                        : sol_err_[e.current_index]);
    }
    return true;
}

// Unfiltered: charge over capacitance, flux through the inverse inductance (of the coupled pair where there is one).
void TrBdf2Run::raw_error_from_flux() {
    const auto& entries = history_.entries;
    err_state_.resize(static_cast<Eigen::Index>(entries.size()));
    for (std::size_t k = 0; k < entries.size(); ++k) {
        const HistoryEntry& e = entries[k];
        const double le = lte_[static_cast<Eigen::Index>(k)];
        double err = le / e.value;
        if (e.kind != HistoryState::kCapacitor) {
            const Coupling& c = couplings_[k];
            if (c.partner >= 0) {
                const double L = e.value, Lp = entries[static_cast<std::size_t>(c.partner)].value, M = c.M;
                const double det = L * Lp - M * M;
                if (std::fabs(det) >= 1e-12 * L * Lp)
                    err = (Lp * le - M * lte_[static_cast<Eigen::Index>(c.partner)]) / det;
            }
        }
        err_state_[static_cast<Eigen::Index>(k)] = err;
    }
}

inline void TrBdf2Run::record(const VectorXd& x) {
    try {
        result_.times.push_back(t_);
        result_.states.push_back(x);
        result_.event_iteration_count.push_back(0);
    } catch (const std::bad_alloc&) {
        throw_samples_out_of_memory(kWhere, t_, result_, kOutOfMemoryRemedy);
    }
}

// Families may have changed per-solve coefficients during a thrown-away attempt.
inline void TrBdf2Run::restart_attempt() {
    for (DeviceHistory* family : chain_) family->rollback();
}

// The histories and x_n take the end of the step of length h just solved (x_γ, x_{n+1}).
void TrBdf2Run::commit_state(double h) {
    for (HistoryEntry& e : history_.entries) {
        const double v1 = volt(x1_, e.node_a) - volt(x1_, e.node_b);
        if (e.kind == HistoryState::kCapacitor) {
            const double vg = volt(xg_, e.node_a) - volt(xg_, e.node_b);
            e.i_prev = e.value / h * (kA0 * v1 + kA1 * vg + kA2 * e.v_prev);
        } else {
            e.i_prev = x1_[e.current_index];
        }
        e.v_prev = v1;
    }
    for (DeviceHistory* family : chain_) family->update(x1_, h, kModeBdf2);
    for (DeviceHistory* family : chain_) family->save();
    xn_.swap(x1_);
    settled_valid_ = false;
}

void TrBdf2Run::commit(double err) {
    const double h = h_;
    settle_pending_ = false;
    commit_state(h);
    record_commutations();
    // t + (t_edge - t) need not round to t_edge; the edge itself is the sample time.
    t_ = gate_ && gate_exact_ ? t_edge_ : t_ + h;
    t_last_commit_ = t_;
    record(xn_);
    ++st_.n_accept;
    observe_pending_ = true;
    fresh_start_ = gate_;

    if (slot_index_ != -1) {
        if (!gate_) slots_[static_cast<std::size_t>(slot_index_)] = h;
        slot_index_ = -1;
    }
    if (gate_) {
        ++st_.n_gate_events;
        t_gate_ = t_;
        const double e1 = power_of_two_at_least(std::max(h * 1e-6, eps_));
        if (has_diodes_) {
            consistency(t_, e1, t_ + e1);
            decide_edge_in_order(t_, e1, t_ + e1, arrival_flags_);
        }
        rederive_after_edge(e1, true);
        slot_index_ = static_cast<int>(st_.n_gate_events % 2);
        const double remembered = slots_[static_cast<std::size_t>(slot_index_)];
        if (remembered > 0.0) h_ = remembered;
        if (settle_pending_) settle_edge_step();
    } else {
        h_ = quantise(h * std::clamp(0.9 / std::cbrt(std::max(err, 1e-4)), 0.2, 5.0));
    }
}

// A conducting diode whose reverse current is below a small share of what its off conductance leaks at the
// circuit's voltage scale (kLeakShare·g_off/g_on·|V| of reverse voltage) agrees with either flag: it stays on.
// Rounding in a node that only off conductances tie down (a diode in series with a floating group carries next
// to no current) then no longer turns it off and on again at every step. The share is well below the leakage
// itself: in a floating group the off currents of the other diodes are what decide the flags.
inline void TrBdf2Run::update_voltage_scale() noexcept {
    double m = 1.0;
    const Eigen::Index nodes = std::min<Eigen::Index>(static_cast<Eigen::Index>(graph_.num_nodes()), xn_.size());
    for (Eigen::Index i = 0; i < nodes; ++i) m = std::max(m, std::fabs(xn_[i]));
    v_scale_ = m;
}

inline double dead_band(const DiodeEventEntry& e, double v_scale) noexcept {
    return e.g_on > 0.0 && e.g_off > 0.0 ? kLeakShare * e.g_off / e.g_on * v_scale : 0.0;
}

// The event function: v + band for an on diode (positive while it stays on), v - V_th for an off one.
inline double TrBdf2Run::event_g(const DiodeEventEntry& e, const VectorXd& x) const noexcept {
    const double v = volt(x, e.anode) - volt(x, e.cathode);
    return e.on ? v + dead_band(e, v_scale_) : v - e.V_th;
}

// The flip test with the dead band: an on diode stays on while v > -band, an off one turns on once v >= V_th.
// True when a flag changed.
bool TrBdf2Run::flip(const VectorXd& x, const VectorXd* from) {
    const auto& entries = diodes_.entries();
    flags_next_.resize(entries.size());
    bool changed = false;
    for (std::size_t j = 0; j < entries.size(); ++j) {
        const double g = event_g(entries[j], x);
        const bool next = entries[j].on ? g > 0.0 : g >= 0.0;
        flags_next_[j] = next;
        changed |= next != entries[j].on;
    }
    if (changed) {
        if (from != nullptr) diodes_.save_on_bits(flags_pass_);
        diodes_.restore_on_bits(flags_next_);
        if (from != nullptr) diodes_.defer_later_turn_ons(from->data(), x.data(), flags_pass_);
    }
    return changed;
}

// Whether flip(x) would change a flag.
bool TrBdf2Run::flips(const VectorXd& x) const noexcept {
    for (const DiodeEventEntry& e : diodes_.entries()) {
        const double g = event_g(e, x);
        if ((e.on ? g > 0.0 : g >= 0.0) != e.on) return true;
    }
    return false;
}

// The first diode whose flag x contradicts beyond the dead band and the rounding of its node voltages; with
// `beyond_tolerance`, also beyond the run's tolerance on its voltage.
std::size_t TrBdf2Run::contradicted(const VectorXd& x, bool beyond_tolerance) const noexcept {
    const auto& entries = diodes_.entries();
    for (std::size_t j = 0; j < entries.size(); ++j) {
        const DiodeEventEntry& e = entries[j];
        const double va = volt(x, e.anode), vc = volt(x, e.cathode);
        const double noise = kDiodeFlagNoise * (std::fabs(va) + std::fabs(vc));
        double margin = e.on ? std::max(noise, dead_band(e, v_scale_)) : noise;
        if (beyond_tolerance)
            margin = std::max(margin, opts_.rtol * std::max(std::fabs(va), std::fabs(vc)) + opts_.atol);
        const double v = va - vc;
        if (e.on ? v < -margin : v - e.V_th > margin) return j;
    }
    return entries.size();
}

// A crossing at the very start: the flags were wrong for this instant. Short steps re-decide them first. When
// they keep disagreeing with the step (a stiff mode that a short step leaves unsettled, a current that the
// longer step reverses), the step's own end state decides, as a fixed-step event iteration would; a step
// whose end agrees with every flag is then committed. What settles at no length ends the run: flags that
// contradict the solution they produced are never committed.
bool TrBdf2Run::settle_at_start(std::size_t chosen) {
    const double t = t_;
    if (t != t_chatter_) {
        t_chatter_ = t;
        chatter_count_ = 0;
        settle_floor_ = 0.0;
    }
    ++chatter_count_;
    const DiodeEventEntry& d = diodes_.entries()[chosen];
    const std::int32_t branch = d.branch_id;
    const std::uint64_t settle_passes = std::max<std::uint64_t>(opts_.max_event_iterations, 1);
    if (chatter_count_ <= kMaxChatter) {
        // The schedule just after t, as the step sees it: at t itself a gate edge may read either way.
        consistency(t, eps_, t + eps_);
    } else if (chatter_count_ <= kMaxChatter + settle_passes) {
        if (chatter_count_ == kMaxChatter + 1) {
            ++st_.n_chatter_breaks;
            diodes_.save_on_bits(start_flags_);
        }
        // An end state that agrees with every flag up to the rounding of its node voltages is committed: at the
        // instant of a commutation the diode's voltage is that rounding, and its sign decides nothing.
        if (contradicted(x1_) == diodes_.size()) return false;
        // The flags follow the end of a backward-Euler step as long: where the step is far longer than a fast
        // transient, its own end overshoots where that transient settles (by a share of its jump that falls only
        // as the step grows), and a diode past the overshoot turns on where the circuit never reaches it. A
        // flag the damped end does not change is kept; if the step keeps contradicting it, a longer one decides.
        mask_with_diodes(t + eps_, work_mask_);
        const bool damped = backward_euler_end(work_mask_, t, 2.0 * h_, false);
        // The derivatives follow the damped steps where they change a flag. Where they keep every flag, they do so
        // only for a diode that reached t with its flag: the step that contradicted it started from derivatives the
        // flag does not share (a diode back at its threshold as the current it carried reaches zero, a capacitor
        // across it), and each retry would repeat that step unchanged. A flag that t's own landing or re-solve set
        // was decided on a state the fast modes may have rung past (a freewheeling diode turned on in a leakage
        // swing): derivatives fitted to it would hold it, and the longer steps below decide it instead.
        const bool held_since_arrival = chosen < arrival_flags_.size() && d.on == arrival_flags_[chosen];
        const bool flipped = flip(damped ? z_ : x1_, &xn_);
        if (damped && (flipped || held_since_arrival)) rederive_damped(t, 2.0 * h_);
        settled_valid_ = false;
    } else {
        restart_attempt();
        ++st_.n_reject;
        if (h_ > 1.0001 * shortest_step()) {
            h_ = quantise(std::max(h_min_, h_ / 4.0));
            chatter_count_ = 0;
            return true;
        }
        // No step down to h_min settles: each ends inside a transient faster than itself (a leakage inductance
        // that off conductances alone carry, L·g_off of femtoseconds, takes a diode's current across its own
        // leakage), and its end contradicts either flag. The flags are those of the state that transient settles
        // to: the end state of a longer step, which becomes the shortest step taken at t.
        // (From the floor, not from h alone: an edge or the observer may have cut this step below it.)
        const double longer = 4.0 * std::max(h_, settle_floor_);
        if (!(longer <= std::min(h_max_, opts_.t_end - t)))
            throw std::runtime_error(fmt::format(
                "run_transient_trbdf2: the diode flags do not settle at t = {:.9g} with h already at h_min — {} "
                "keeps contradicting the solution of every step that takes its flag as given",
                t, graph_.branch_names[static_cast<std::size_t>(branch)]));
        settle_floor_ = longer;
        h_ = longer;
        // Straight to the end-state passes: the short steps at t already had their say.
        chatter_count_ = kMaxChatter + 1;
        return true;
    }
    fresh_start_ = true;
    restart_attempt();
    return true;
}

// A crossing that no trial resolves from the start: the flags at t follow the damped end of a step of length len
// (a backward-Euler step, which settles the transient where the short steps at t see only its start), then settle
// at that length. Shares the same-instant budget of the short-step re-solves; false when that is spent or the damped
// end changes no flag, and the crossing is landed on as located.
bool TrBdf2Run::settle_unresolved(double t, double len) {
    if (t != t_chatter_) {
        t_chatter_ = t;
        chatter_count_ = 0;
        settle_floor_ = 0.0;
    }
    if (chatter_count_ >= kMaxChatter) return false;
    mask_with_diodes(t + eps_, work_mask_);
    diodes_.save_on_bits(flags_landed_);
    if (!backward_euler_end(work_mask_, t, len, false) || !flip(z_, &xn_)) {
        restart_attempt();
        return false;
    }
    bool turned_off = false;
    for (std::size_t j = 0; j < flags_landed_.size(); ++j) turned_off |= flags_landed_[j] && !diodes_.entries()[j].on;
    ++chatter_count_;
    rederive_damped(t, len);
    consistency(t, len, t + eps_);
    fresh_start_ = true;
    // The new flags start a transient of their own (a current that the turned-off diode leaves to off
    // conductances falls within nanoseconds), which the step that met the crossing far outlasts: its filtered
    // estimate counts such a decay as damped, and one step would cover the whole of it unsampled. The steps start
    // from the length that settled the flags and grow as the estimate allows. A turn-on alone starts no such decay:
    // pinned there, a diode at a zero-current tie, read on and off by rounding noise in turn, held h at h_min.
    if (turned_off) h_ = quantise(std::max(h_min_, std::min(h_, len)));
    return true;
}

// h_min, or at an instant whose flags only a longer step settles, that step's length.
inline double TrBdf2Run::shortest_step() const noexcept {
    return t_ == t_chatter_ ? std::max(h_min_, settle_floor_) : h_min_;
}

// Called as the run leaves t_ (a commit, or the end of the run): every diode whose flag differs from the one it
// arrived with commutes at t_. A flag that re-solves at t_ took away and back is no event.
void TrBdf2Run::record_commutations() {
    if (!has_diodes_) return;
    const auto& entries = diodes_.entries();
    for (std::size_t j = 0; j < entries.size(); ++j) {
        if (entries[j].on == arrival_flags_[j]) continue;
        result_.commutation_events.push_back(CommutationEvent{t_, entries[j].branch_id, entries[j].on});
        ++st_.n_diode_events;
    }
    diodes_.save_on_bits(arrival_flags_);
}

// Whether some diode's event function has changed sign at the end of the step just solved, or its end contradicts
// a flag. The stage point does not count: the trapezoidal stage is not L-stable, and where a mode far faster than
// γh starts from stale derivatives (a leakage inductance that off conductances alone carry) it rings there.
bool TrBdf2Run::crosses_in_step() const {
    const VectorXd& xs = settled_valid_ ? x_settled_ : xn_;
    for (const DiodeEventEntry& e : diodes_.entries()) {
        const bool pn = positive(event_g(e, xs));
        if (positive(event_g(e, x1_)) != pn) return true;
    }
    return contradicted(x1_) != diodes_.size();
}

bool TrBdf2Run::handle_crossings() {
    const double h = h_;
    const double t = t_;
    const auto& entries = diodes_.entries();
    // A crossing is a sign change under the present flags; x_n may still hold the node voltages of the flags
    // before a consistency loop at t (after a gate edge: the other side of the edge).
    const VectorXd& xs = settled_valid_ ? x_settled_ : xn_;
    double best = span_ + opts_.t_end;
    std::size_t chosen = entries.size();
    double t_b = 0.0, g_b = 0.0, g_n = 0.0;
    for (std::size_t j = 0; j < entries.size(); ++j) {
        const DiodeEventEntry& e = entries[j];
        const double gn = event_g(e, xs);
        const double gg = event_g(e, xg_);
        const double g1 = event_g(e, x1_);
        const bool pn = positive(gn);
        // As in crosses_in_step, the stage point alone is no crossing: where the step's end is back on the
        // start's side, a sign change at the stage is the trapezoidal stage ringing (a mode far faster than γh
        // that starts from stale derivatives swings to the mirror image of its jump), not the circuit.
        if (positive(g1) == pn) continue;
        double tb, gb;
        if (positive(gg) != pn) {
            tb = t + kGamma * h;
            gb = gg;
        } else {
            tb = t + h;
            gb = g1;
        }
        const double tc = gb != gn ? t - (tb - t) * gn / (gb - gn) : tb;
        if (tc < best) {
            best = tc;
            chosen = j;
            t_b = tb;
            g_b = gb;
            g_n = gn;
        }
    }
    if (chosen == entries.size()) {
        // No sign change inside the step, yet its end must agree with every flag: one that it contradicts was
        // wrong from the start.
        chosen = contradicted(x1_);
        if (chosen == entries.size()) return false;
        best = t;
    }
    const DiodeEventEntry& d = entries[chosen];
    // (A flag that the step's end merely contradicts has g_n = 0 here: no reversal inside the step.)
    if (unresolved_turn_off(d, g_n, g_b) && !reversed_by_damped_step(d, t, h)) {
        // Shorter steps until the decay is resolved: its reversal then either grows beyond the error or goes.
        restart_attempt();
        ++st_.n_reject;
        h_ = quantise(std::max(h_min_, h / 2.0));
        return true;
    }
    auto g_of = [&](const VectorXd& x) { return event_g(d, x); };
    const double tol = std::max(h * 1e-4, h_min_);

    if (best - t < tol || (t == t_short_landing_ && chosen == short_landing_diode_)) return settle_at_start(chosen);

    // Illinois regula falsi on the chosen diode, by trapezoidal steps from x_n under the step's mask.
    double lo = t, hi = t_b, g_lo = g_n, g_hi = g_b;
    double g_lo_seen = g_n, g_hi_seen = g_b;  // the values themselves, without the Illinois halvings
    const double g_end = g_of(x1_);  // the step's own end (trials by the stages overwrite it)
    int side = 0;
    for (int it = 0; it < 40; ++it) {
        const double d_len = hi - lo;
        const double inset = kIllinoisInset * d_len;
        const double s = lo - d_len * g_lo / (g_hi - g_lo);
        const double t_try = s > hi - inset ? hi - inset : std::max(lo + inset, s);
        if (t_try - t <= tol || d_len <= h_min_) break;
        // Trial lengths are seen once: their factors go to the scratch slot, not the table.
        double len = t_try - t;
        if (floating_group_) {
            // Trials by the method that lands: its crossing is the one the landing must meet.
            bool singular = false;
            const bool ok = stages_unless_singular(len, singular);
            restart_attempt();
            if (!ok) break;
            y_ = x1_;
            if (first_non_finite(y_) >= 0) break;
        } else if (!short_solve(step_mask_, t, len, len, y_, false) || first_non_finite(y_) >= 0) {
            break;
        }
        const double g_try = g_of(y_);
        if (positive(g_try) == positive(g_lo)) {
            lo = t_try;
            g_lo = g_lo_seen = g_try;
            if (side == -1) g_hi /= 2.0;
            side = -1;
        } else {
            hi = t_try;
            g_hi = g_hi_seen = g_try;
            if (side == 1) g_lo /= 2.0;
            side = 1;
        }
        if (std::max(h * 1e-4, h_min_) > hi - lo) break;
    }

    // Every trial lay past the crossing, down to where no trial fits between t + tol and the bracket's end, and
    // the event function there kept the size it has at the step's end (where the crossing is resolved it falls
    // with the distance from it): the crossing lies in a transient faster than the shortest trial (after a gate
    // edge reverses a winding, the leakage that off conductances alone carry swings a rectifier's node through
    // zero within picoseconds). A landing there would commit the state of the pre-commutation flags far past the
    // crossing (a rectified node at minus the winding voltage, where the rectifier holds it at zero), so the flags
    // at t are settled instead.
    if (lo == t && kIllinoisInset * (hi - t) <= tol && hi - t <= kUnresolvedShrink * h &&
        positive(g_end) == positive(g_hi_seen) && std::fabs(g_hi_seen) >= kUnresolvedKeep * std::fabs(g_end) &&
        settle_unresolved(t, 2.0 * (hi - t)))
        return true;

    // Land on the secant point of the last bracket rather than at its far end: a state past the crossing by the
    // bracket's width leaves current in an inductor whose diode turns off, and an off conductance of 1e-9 S turns
    // even a microampere into a kilovolt spike that switches other diodes on for a picosecond. The secant point
    // misses the crossing by the bracket's curvature only; should it fall short, the next step sees the crossing
    // at its start and settles the flags there.
    double t_land = hi;
    if (positive(g_lo_seen) != positive(g_hi_seen) && g_lo_seen != g_hi_seen)
        t_land = std::clamp(lo - (hi - lo) * g_lo_seen / (g_hi_seen - g_lo_seen), lo, hi);
    double L = std::max(tol, t_land - t);
    // Where off conductances alone hold a group, the landing is a step of the method itself: a trapezoidal one
    // would carry the ringing of the modes far faster than L there (an inductor that only off diodes carry:
    // L·g_off of picoseconds) into the committed state. Elsewhere, and where the step matrix is singular at L, a
    // short trapezoidal step (lengthened until it solves) lands.
    bool landed_by_stages = floating_group_;
    bool solved = false;
    if (landed_by_stages) {
        bool singular = false;
        solved = stages_unless_singular(L, singular);
        if (solved) y_ = x1_;
        landed_by_stages = !singular;
    }
    if (!landed_by_stages) solved = short_solve(step_mask_, t, L, std::max(L, h), y_, false);
    if (!solved) {
        // Newton failed on the landing step: treated like a failed stage, with a shorter step.
        newton_failed(h_);
        h_ = std::max(h_min_, h_ / 4.0);
        return true;
    }
    if (first_non_finite(y_) >= 0)
        throw std::runtime_error(fmt::format(
            "run_transient_trbdf2: event landing at t = {:.9g} produced a non-finite state — the pre-commutation mask "
            "is singular at this step size{}",
            t + L, non_finite_detail(graph_, pool_, y_)));

    // In the first step after a gate edge, a step this short can end on the ringing of a mode far faster than
    // itself (a rectified node that only off conductances hold, its derivatives still those from before the edge).
    // A diode with a threshold read forward there, located or not, would turn on where the circuit never takes it,
    // and stay on until its voltage falls to zero, far below the threshold. Its turn-on stands only where the
    // backward-Euler step of the same length, which does not ring, agrees; where it does not, the landing is that
    // damped step, as the ringing state would carry the same overshoot into the next solve. (A diode without a
    // threshold turns off again at its next reversal; its flags are left as they were.)
    unconfirmed_on_.assign(entries.size(), false);
    bool damped_landing = false;
    if (t == t_gate_) {
        bool unconfirmed = false;
        for (std::size_t j = 0; j < entries.size(); ++j)
            if (!entries[j].on && entries[j].V_th > 0.0 && !(event_g(entries[j], y_) < 0.0))
                unconfirmed_on_[j] = unconfirmed = true;
        if (unconfirmed) {
            const bool damped = backward_euler_end(step_mask_, t, 2.0 * L, false);
            restart_attempt();
            for (std::size_t j = 0; j < entries.size(); ++j) {
                if (unconfirmed_on_[j] && (!damped || !(event_g(entries[j], z_) < 0.0))) unconfirmed_on_[j] = false;
                damped_landing |= unconfirmed_on_[j];
            }
            if (damped_landing) y_ = z_;
        }
    }

    // Commit the landed step.
    settle_pending_ = false;
    if (landed_by_stages && !damped_landing) {
        commit_state(L);
    } else {
        if (damped_landing) {
            history_.start_backward_euler_half_step();
            history_.update(y_, 2.0 * L);
        } else if (L > 0.0) {
            history_.update(y_, L);
        }
        for (DeviceHistory* family : chain_) family->update(y_, L, kModeTrapezoidal);
        for (DeviceHistory* family : chain_) family->save();
        xn_ = y_;
        settled_valid_ = false;
    }
    record_commutations();
    t_ += L;
    t_last_commit_ = t_;
    // A landing whose end contradicts its flags beyond the tolerance lies past the crossing, not on it: no trial
    // resolved a swing faster than tol (a secondary's leakage that off conductances alone carry), and that end is
    // past it by up to the swing's whole jump (a rectified node at minus the winding voltage), no state of the
    // waveform. The sample stored at t_ is the state under the settled flags instead: capacitor voltages and inductor
    // currents as landed, the node voltages those flags decide. A backward-Euler step of e2 gives it; the trapezoidal
    // step the flags were decided on may ring to the mirror image of the swing. The run goes on from the landing.
    const bool past_crossing = contradicted(xn_, true) != entries.size();
    const VectorXd* sample = &xn_;
    diodes_.save_on_bits(flags_landed_);
    if (flip(xn_)) {
        // A commutation is a discontinuity like a gate edge: settle the flags, then renew the derivatives.
        const double e2 = power_of_two_at_least(std::max(L * 1e-6, eps_));
        consistency(t_, e2, t_);
        if (past_crossing && settled_valid_) {
            mask_with_diodes(t_, work_mask_);
            if (backward_euler_end(work_mask_, t_, e2, false)) {
                x_sample_ = z_;
                sample = &x_sample_;
            }
            restart_attempt();
        }
        rederive_after_edge(e2);
        // The settled flags are those the step ran with: the landing met a sign change that the flags at its end
        // do not take up (a diode at a zero-current tie, its voltage rounding noise). It commutes nothing, and the
        // step length grows as after a plain step; held where it is, every step would meet the same noise again.
        diodes_.save_on_bits(flags_next_);
        if (flags_next_ == flags_landed_)
            h_ = quantise(h * std::clamp(0.9 / std::cbrt(std::max(err_, 1e-4)), 0.2, 5.0));
    } else {
        // A landing short of the crossing leaves the flag; the next step then meets the crossing at its start, and
        // settles the flags there, however far its own linear estimate puts it (a fast mode's ringing in the
        // trials can put the crossing a fixed distance past every landing).
        t_short_landing_ = t_;
        short_landing_diode_ = chosen;
    }
    fresh_start_ = true;
    record(*sample);
    ++st_.n_accept;
    observe_pending_ = true;
    if (gate_ && t_ >= t_edge_ - h_min_) ++st_.n_gate_events;
    return true;
}

// A conducting diode's voltage that changes sign in the step (g_n > 0 at its start, g_b <= 0 at the bracket end)
// by less than the step's own error in that voltage: a step far longer than the decay it crosses ends below zero
// where the decay itself only tends to it. Such a reversal decides nothing until a shorter step resolves it.
bool TrBdf2Run::unresolved_turn_off(const DiodeEventEntry& d, double g_n, double g_b) const noexcept {
    if (!d.on || !node_err_valid_ || !positive(g_n) || positive(g_b)) return false;
    if (!(h_ > 1.0001 * shortest_step())) return false;
    const double e_d = 2.0 / (kGamma * h_) * std::fabs(volt(sol_err_, d.anode) - volt(sol_err_, d.cathode));
    return -g_b < kResolvedReversal * e_d;
}

// Whether a backward-Euler step of length h from x_n under the step's mask also ends with d reversed. It does not
// overshoot a decay, so the reversal it shows is the circuit's (a current that the sources drive through zero),
// not the stages' overshoot of a current that only tends to it.
bool TrBdf2Run::reversed_by_damped_step(const DiodeEventEntry& d, double t, double h) {
    const bool ok = backward_euler_end(step_mask_, t, 2.0 * h, false);
    restart_attempt();
    return ok && !positive(event_g(d, z_));
}

// A step of length h whose Newton iteration failed is thrown away; at h_min the run ends with the detail.
void TrBdf2Run::newton_failed(double h) {
    restart_attempt();
    ++st_.n_reject;
    ++st_.n_newton_retries;
    if (h <= 1.0001 * h_min_)
        throw std::runtime_error(fmt::format(
            "run_transient_trbdf2: Newton failed at t = {:.9g} with h already at h_min — {}", t_, newton_detail_));
}

// Both stages of a step of length h from (t, x_n) under the step mask: x_γ at t + γh by the trapezoidal rule,
// x_{n+1} at t + h by BDF2 on the same matrix (α0/h = 2/(γh)). false: a stage's Newton iteration failed.
bool TrBdf2Run::stages(double h, bool keep) {
    const double u = kGamma * h;
    history_.rhs(u, b_);
    b_src_.setZero(n_);
    add_stage_rhs(t_ + u, b_src_);
    b_ += b_src_;
    stage_h_ = u;
    stage_mode_ = kModeTrapezoidal;
    xg_ = xn_;
    const bool ok1 = cached_solve(step_mask_, u, b_, b_src_, xg_, keep);
    ++st_.n_solves;
    if (!ok1) return false;
    history_.rhs_trbdf2(h, xg_, b_);
    b_src_.setZero(n_);
    add_stage_rhs(t_ + h, b_src_);
    b_ += b_src_;
    for (DeviceHistory* family : chain_) family->capture_stage(xg_, h);
    stage_h_ = h;
    stage_mode_ = kModeBdf2;
    x1_ = xg_;
    const bool ok2 = cached_solve(step_mask_, u, b_, b_src_, x1_, keep);
    ++st_.n_solves;
    return ok2;
}

// stages() of a length seen once, its factors in the scratch slot; a singular step matrix sets `singular` and
// gives false, as a failed Newton iteration does.
bool TrBdf2Run::stages_unless_singular(double h, bool& singular) {
    singular = false;
    try {
        return stages(h, false);
    } catch (const SingularStepMatrix&) {
        singular = true;
        return false;
    }
}

// ---- the loop -------------------------------------------------------------------------------------------------

void TrBdf2Run::step_loop() {
    const double t_end = opts_.t_end;
    h_ = quantise(h_);
    if (has_diodes_) diodes_.save_on_bits(arrival_flags_);
    for (;;) {
        if (t_ >= t_end - h_min_) return;
        if (attempts_ >= opts_.max_steps)
            throw std::runtime_error(fmt::format(
                "run_transient_trbdf2: max_steps ({}) exhausted at t = {:.9g} of {:.9g} — the controller is grinding; "
                "check for an unresolved fast mode; loosen rtol/atol, or run a shorter span to t_end and "
                "continue it with resume_from (from C++: raise TrBdf2Options::max_steps)",
                opts_.max_steps, t_, t_end));
        if (should_continue_ && !should_continue_()) return;

        if (observe_periodic_ && t_ >= next_obs_ - h_min_) {
            observer_(t_, xn_);
            ++st_.n_ctrl_ticks;
            ++ticks_;
            next_obs_ = opts_.t_start + static_cast<double>(ticks_) * opts_.observer_period;
            edge_known_ = false;
        } else if (observe_every_step_ && observe_pending_) {
            observer_(t_, xn_);
            ++st_.n_ctrl_ticks;
            observe_pending_ = false;
            edge_known_ = false;
        }

        const double U = std::min(h_max_, t_end - t_);
        h_ = h_ > U ? U : std::max(h_, h_min_);
        if (observe_periodic_ && next_obs_ > t_ && h_ > next_obs_ - t_) h_ = std::max(h_min_, next_obs_ - t_);
        gate_ = false;
        gate_exact_ = false;
        if (has_diodes_) update_voltage_scale();
        handle_edges();

        // The schedule at the middle of the step; the diodes' bits from their flags.
        mask_with_diodes(t_ + h_ / 2.0, step_mask_);
        const double h = h_;

        // A step cut at an edge has a length of its own: its factor goes to the mask's scratch slot.
        const bool ok2 = stages(h, !gate_);
        ++attempts_;
        if (!ok2) {
            newton_failed(h);
            h_ = quantise(std::max(h_min_, h / 4.0));
            // Flags that the step's own end state chose (the chatter break) may hold only past a source edge
            // inside the step, and leave the start without a solution: the shorter step takes up again the
            // flags that the short steps at its start settled on.
            if (has_diodes_ && t_ == t_chatter_ && chatter_count_ > kMaxChatter) {
                diodes_.restore_on_bits(start_flags_);
                settled_valid_ = false;
                chatter_count_ = 0;
            }
            continue;
        }

        double err = estimate_error();
        // A step that would be accepted with the jump of a transient it does not resolve (through the second filter
        // pass or, after a gate edge, at h_min): where the edge or commutation left derivatives from before it, the
        // slopes after that transient are sought first, and the step is taken again. (After a commutation, a step at
        // h_min is left to the re-decisions of the flags there.)
        if (settle_pending_ && std::isfinite(err) &&
            ((refiltered_ && err_first_ > 1.0 && err <= 1.0) ||
             (settle_by_gate_ && err > 1.0 && h <= 1.0001 * shortest_step()))) {
            settle_pending_ = false;
            if (rederive_settled(settle_e_)) {
                restart_attempt();
                continue;
            }
        }
        // The second filter pass drops a jump that settles under the flags the step took; where a diode crosses in
        // the step the jump is what decides its flag, and the first pass stands.
        if (refiltered_ && has_diodes_ && crosses_in_step()) err = err_first_;
        if (!std::isfinite(err) || first_non_finite(x1_) >= 0) {
            restart_attempt();
            h_ = std::max(h_min_, 0.1 * h);
            ++st_.n_reject;
            // A finite injection near the largest double overflows in the solve: that, not the circuit, is the
            // fault to name.
            if (h_ <= 1.0001 * h_min_ && extra_peak_ > 1e-6 * std::numeric_limits<double>::max())
                throw std::runtime_error(fmt::format(
                    "run_transient_trbdf2: non-finite step at t = {:.9g} with h already at h_min — b_extra_fn "
                    "returned {:.3g}, within a factor of 1e6 of the largest double, and the step's solve overflowed "
                    "to a non-finite value{}; inject values of a physical size",
                    t_, extra_peak_, non_finite_detail(graph_, pool_, x1_)));
            if (h_ <= 1.0001 * h_min_)
                throw std::runtime_error(fmt::format(
                    "run_transient_trbdf2: non-finite step at t = {:.9g} with h already at h_min — the circuit is "
                    "singular under this mask{}",
                    t_, non_finite_detail(graph_, pool_, x1_)));
            h_ = quantise(h_);
            continue;
        }
        if (err > 1.0) {
            if (h <= 1.0001 * shortest_step()) {
                ++st_.n_forced_accepts;
            } else {
                restart_attempt();
                h_ = quantise(std::max(h_min_, h * std::clamp(0.9 / std::cbrt(err), 0.1, 0.9)));
                ++st_.n_reject;
                continue;
            }
        }
        err_ = err;
        if (has_diodes_ && handle_crossings()) continue;
        commit(err);
    }
}

void TrBdf2Run::write_final_snapshot() {
    SolverSnapshot& s = result_.final_snapshot;
    s = SolverSnapshot();
    s.t = t_;
    s.x = xn_;
    s.history = history_.flat();
    if (has_diodes_) s.diode_on = diodes_.on_bits();
    for (const auto& family : families_) family->to_flat(snapshot_slot(s, family->slot()));
    s.valid = true;
}

SimulationResult TrBdf2Run::run(std::vector<std::unique_ptr<DeviceHistory>> families,
                                const std::optional<VectorXd>& initial_state, const SolverSnapshot* resume_from) {
    // Memory that runs out anywhere in the run is named with the samples stored so far, like the store's own.
    try {
        set_up(std::move(families), initial_state, resume_from);
    } catch (const SampleMemoryError&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw_run_out_of_memory(kWhere, opts_.t_start, result_, kOutOfMemoryRemedy);
    }
    try {
        step_loop();
    } catch (const analysis::Cancelled&) {
        throw;
    } catch (const SimulationAborted&) {
        throw;
    } catch (const std::runtime_error& e) {
        record_commutations();
        throw SimulationAborted(e.what(), std::move(result_), t_last_commit_);
    } catch (const SampleMemoryError&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw_run_out_of_memory(kWhere, t_, result_, kOutOfMemoryRemedy);
    }
    record_commutations();
    write_final_snapshot();
    return std::move(result_);
}

// Shortest step length a caller may ask for: an absolute floor, and roundings of the largest time of the run.
constexpr double kShortestStep = 1e-15;
constexpr double kStepRoundings = 16.0;

// Smallest rtol or atol a run can meet: below both, the error estimate is rounding noise.
constexpr double kTolFloor = 100.0 * std::numeric_limits<double>::epsilon();

void check_options(const TrBdf2Options& o) {
    auto refuse = [](const char* what, const char* must, double v) {
        throw std::invalid_argument(fmt::format("run_transient_trbdf2: {} must be {}, got {}", what, must, v));
    };
    // Before the order of the ends: a NaN end fails that comparison too, and the message would blame the other.
    if (!std::isfinite(o.t_start)) refuse("t_start", "finite", o.t_start);
    if (std::isnan(o.t_end)) refuse("t_end", "finite", o.t_end);
    if (!(o.t_end > o.t_start)) throw std::invalid_argument("run_transient_trbdf2: t_end must exceed t_start");
    if (!std::isfinite(o.t_end - o.t_start)) refuse("t_end", "finite", o.t_end);
    if (!(std::isfinite(o.rtol) && o.rtol >= 0.0)) refuse("rtol", "finite and non-negative", o.rtol);
    if (!(std::isfinite(o.atol) && o.atol >= 0.0)) refuse("atol", "finite and non-negative", o.atol);
    if (o.rtol == 0.0 && o.atol == 0.0)
        throw std::invalid_argument(
            "run_transient_trbdf2: rtol and atol are both 0 — no step could meet that tolerance; give at least one "
            "a positive value");
    if (o.rtol < kTolFloor && o.atol < kTolFloor)
        throw std::invalid_argument(fmt::format(
            "run_transient_trbdf2: the tolerance is unreachable: rtol = {} and atol = {} are both below {:.3g} (100 "
            "times the double epsilon), finer than rounding lets any step's error estimate resolve; raise one of them",
            o.rtol, o.atol, kTolFloor));
    // Lengths that are not positive (NaN included) mean "automatic"; an infinite one would be taken literally.
    const std::array<std::pair<const char*, double>, 4> lengths{
        {{"h_init", o.h_init}, {"h_max", o.h_max}, {"h_min", o.h_min}, {"observer_period", o.observer_period}}};
    for (const auto& [name, v] : lengths)
        if (v == std::numeric_limits<double>::infinity()) refuse(name, "finite (0 or less: automatic)", v);
    // A step shorter than a few roundings of the run's times does not advance t (and its companion terms swamp
    // every conductance, so its matrix is singular before that).
    const double shortest =
        std::max(kShortestStep, kStepRoundings * std::numeric_limits<double>::epsilon() *
                                    std::max(std::fabs(o.t_start), std::fabs(o.t_end)));
    for (std::size_t k = 0; k < 3; ++k) {
        const auto& [name, v] = lengths[k];
        if (v > 0.0 && v < shortest)
            throw std::invalid_argument(fmt::format(
                "run_transient_trbdf2: {} = {} is too short to form a step between t_start = {} and t_end = {}; give "
                "at least {:.3g} s, or 0 for the automatic value",
                name, v, o.t_start, o.t_end, shortest));
    }
}

}  // namespace

double trbdf2_step_bound(const topology::Graph& graph, const pwl::DevicePool& pool, const TrBdf2Options& opts) {
    if (opts.h_max > 0.0) return opts.h_max;
    // A thousandth of the span, and no more than a twentieth of any periodic source's period.
    double H = (opts.t_end - opts.t_start) / 1000.0;
    for (const topology::Branch& br : graph.branches) {
        if (br.kind != topology::BranchKind::Source || !pool.contains(br.id)) continue;
        switch (pool.kind_of(br.id)) {
            case StoredKind::PWMVoltageSource: {
                const double f = pool.pwm_voltage_source_params(br.id).frequency;
                if (f > 0.0) H = std::min(H, 1.0 / (20.0 * f));
                break;
            }
            case StoredKind::SineVoltageSource: {
                const double f = pool.sine_voltage_source_params(br.id).frequency;
                if (f > 0.0) H = std::min(H, 1.0 / (20.0 * f));
                break;
            }
            case StoredKind::PulseVoltageSource: {
                const auto& p = pool.pulse_voltage_source_params(br.id);
                if (p.period > 0.0) H = std::min(H, p.period / 20.0);
                if (p.pulse_width > 0.0) H = std::min(H, p.pulse_width / 3.0);
                break;
            }
            default: break;
        }
    }
    return H;
}

std::uint64_t trbdf2_forced_steps(double span, double h_min, double h_max) noexcept {
    // Steps of at most h_max up to within h_min of t_end; a quotient a rounding above a whole number is that number.
    const double q = (span - h_min) / h_max * (1.0 - 1e-12);
    if (!(q > 0.0)) return 0;
    constexpr double kAll = 18446744073709551616.0;  // 2^64
    return q >= kAll ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(std::ceil(q));
}

void require_trbdf2_step_budget(const topology::Graph& graph, const pwl::DevicePool& pool,
                                const TrBdf2Options& opts) {
    check_options(opts);  // first, as the run refuses them
    const double span = opts.t_end - opts.t_start;
    const double h_max = trbdf2_step_bound(graph, pool, opts);
    const double h_min = opts.h_min > 0.0 ? opts.h_min : span * 1e-11;
    const std::uint64_t steps = trbdf2_forced_steps(span, h_min, h_max);
    if (steps <= opts.max_steps) return;
    const std::uint64_t budget = std::max<std::uint64_t>(opts.max_steps, 1);
    const std::string which =
        opts.h_max > 0.0 ? fmt::format("h_max = {:.9g} s", h_max)
                         : fmt::format("h_max = {:.9g} (automatic: {:.9g} s)", opts.h_max, h_max);
    throw std::invalid_argument(fmt::format(
        "run_transient_trbdf2: {} forces at least {:.6g} steps over the span of {:.9g} s, more than the step cap "
        "max_steps = {}; give an h_max of at least {:.3g} s, or run spans of at most {:.3g} s, each continued from "
        "the last with resume_from",
        which, static_cast<double>(steps), span, opts.max_steps, span / static_cast<double>(budget),
        h_max * static_cast<double>(budget)));
}

double trbdf2_local_error(double f_n, double f_gamma, double f_end, double h) noexcept {
    return 2.0 * h * kErrK *
           (f_n / kGamma - f_gamma / (kGamma * (1.0 - kGamma)) + f_end / (1.0 - kGamma));
}

namespace {

SimulationResult run_held(const pwl::CacheUseGuard& held, std::vector<std::unique_ptr<DeviceHistory>> families,
                          pwl::PwlStateSpaceCache& cache, const topology::Graph& graph, const pwl::DevicePool& pool,
                          const TrBdf2Options& opts, const SwitchScheduleFn& switch_fn, const BExtraFn& b_extra_fn,
                          const std::optional<Eigen::VectorXd>& initial_state, TrBdf2Stats* stats,
                          const NextEdgeFn& next_edge_fn, const ShouldContinueFn& should_continue,
                          const StepObserverFn& step_observer, const NonlinearRefreshFn& refresh,
                          const SolverSnapshot* resume_from) {
    if (&held.cache() != &cache)
        throw std::invalid_argument("run_transient_trbdf2: the hold given is on another cache than the one to run on");
    check_options(opts);
    if (!switch_fn)
        throw std::invalid_argument(
            "run_transient_trbdf2: switch_fn is required (pass an all-open mask function for uncontrolled circuits)");
    if (!refresh) {
        for (const topology::Branch& br : graph.branches) {
            if (br.kind != topology::BranchKind::Nonlinear || !pool.contains(br.id)) continue;
            if (pool.kind_of(br.id) != StoredKind::NonlinearCapacitor)
                throw std::invalid_argument(
                    "run_transient_trbdf2: the circuit has nonlinear devices but no nonlinear-refresh callback was "
                    "supplied — the stages would solve the linear skeleton and silently return the wrong answer.");
        }
    }
    pwl::require_cache_of(cache, graph, pool, kWhere);
    if (pool.state_size(graph) == 0) throw std::invalid_argument("run_transient_trbdf2: pool.state_size(graph) is 0");
    for (const auto& family : families)
        if (family == nullptr) throw std::invalid_argument("run_transient_trbdf2: a device history is null");

    TrBdf2Stats local;
    TrBdf2Run run(graph, pool, opts, switch_fn, b_extra_fn, stats != nullptr ? *stats : local, next_edge_fn,
                  should_continue, step_observer, refresh);
    return run.run(std::move(families), initial_state, resume_from);
}

}  // namespace

SimulationResult run_transient_trbdf2_with_histories(
    std::vector<std::unique_ptr<DeviceHistory>> families, pwl::PwlStateSpaceCache& cache, const topology::Graph& graph,
    const pwl::DevicePool& pool, const TrBdf2Options& opts, const SwitchScheduleFn& switch_fn,
    const BExtraFn& b_extra_fn, const std::optional<Eigen::VectorXd>& initial_state, TrBdf2Stats* stats,
    const NextEdgeFn& next_edge_fn, const ShouldContinueFn& should_continue, const StepObserverFn& step_observer,
    const NonlinearRefreshFn& refresh, const SolverSnapshot* resume_from) {
    const pwl::CacheUseGuard hold(cache);
    return run_held(hold, std::move(families), cache, graph, pool, opts, switch_fn, b_extra_fn, initial_state, stats,
                    next_edge_fn, should_continue, step_observer, refresh, resume_from);
}

SimulationResult run_transient_trbdf2(pwl::PwlStateSpaceCache& cache, const topology::Graph& graph,
                                      const pwl::DevicePool& pool, const TrBdf2Options& opts,
                                      const SwitchScheduleFn& switch_fn, const BExtraFn& b_extra_fn,
                                      const std::optional<Eigen::VectorXd>& initial_state, TrBdf2Stats* stats,
                                      const NextEdgeFn& next_edge_fn, const ShouldContinueFn& should_continue,
                                      const StepObserverFn& step_observer, const NonlinearRefreshFn& refresh,
                                      const SolverSnapshot* resume_from) {
    return run_transient_trbdf2_with_histories(make_device_histories(graph, pool), cache, graph, pool, opts,
                                               switch_fn, b_extra_fn, initial_state, stats, next_edge_fn,
                                               should_continue, step_observer, refresh, resume_from);
}

SimulationResult run_transient_trbdf2(const pwl::CacheUseGuard& held, pwl::PwlStateSpaceCache& cache,
                                      const topology::Graph& graph, const pwl::DevicePool& pool,
                                      const TrBdf2Options& opts, const SwitchScheduleFn& switch_fn,
                                      const BExtraFn& b_extra_fn, const std::optional<Eigen::VectorXd>& initial_state,
                                      TrBdf2Stats* stats, const NextEdgeFn& next_edge_fn,
                                      const ShouldContinueFn& should_continue, const StepObserverFn& step_observer,
                                      const NonlinearRefreshFn& refresh, const SolverSnapshot* resume_from) {
    return run_held(held, make_device_histories(graph, pool), cache, graph, pool, opts, switch_fn, b_extra_fn,
                    initial_state, stats, next_edge_fn, should_continue, step_observer, refresh, resume_from);
}

}  // namespace solver
