#pragma once
// Explicit event-driven simulator of a switched linear system dx/dt = A·x + b(t), one (A, b) per switch mode.
// Between events it takes Dormand-Prince 5(4) steps under the PI controller, or, over the native circuit adapter
// when the mode allows it, exact modal steps. It lands on every gate edge the switch source announces, locates
// state events (diode commutations) inside accepted steps on the pair's own continuous extension, commits them
// (new mask, diode re-settling, optional projection onto the new mode's slow manifold) and records samples and
// an event log. System and switch-source requirements: see ped_common.hpp.
//
// The caller sets the members, then calls run once. run checks its inputs first (std::invalid_argument: steps
// and tolerances <= 0, store_every 0, an x0 of the wrong length, a t_end not finite) and ends with
// std::runtime_error on the step cap, three consecutive non-finite steps, a non-finite exact step, the
// controller's rejection limit, the progress guard, diode settling or chattering. Errors of the system and the
// switch source pass through.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Eigenvalues>
#include <Eigen/LU>
#include <fmt/format.h>

#include "engine/modal.hpp"
#include "engine/ped_common.hpp"
#include "engine/step_control.hpp"
#include "solvers/history.hpp"

namespace dsed {

struct EventPredicate {
    std::string name;
    std::function<double(double, const Eigen::VectorXd&)> fn;
    std::int32_t predicate_type = 1;  // 1 turn-on, 2 turn-off (0 is the gate edge)
    std::int32_t priority = 1;        // lower wins among roots within 1e-15 s
    std::int32_t watched_bit = -1;
    std::int32_t armed_when = -1;     // searched only while the watched diode bit equals this; < 0: always
};

// Value tolerance of the event root search.
constexpr double kRootTolerance = 1e-10;

struct TrackedDiode {
    std::uint64_t bit = 0;
    std::int32_t node_a = -1;
    std::int32_t node_b = -1;
    double g_on = 0.0;
    double g_off = 0.0;
    double v_threshold = 0.0;
    std::string label;
};

// Message of the third consecutive non-finite Dormand-Prince step.
std::string nan_inf_message(double t, double h);

// Projects x onto the slow manifold of dx/dt = A·x + b: every mode decaying faster than `rate` is set to its
// quasi-steady value. The split moves to a higher rate while the jump would move a state by more than
// atol + rtol·|x_i| and by more than kProjectionVisible of the largest state of its kind (is_cap: the kind of each
// state, without it every state is of one kind; kind_scale: the largest inductor current and capacitor voltage
// the run has seen, a floor under those scales) against the way the slow modes carry it, by more than
// kProjectionLag of the jump within the slowest fast time constant: those fast modes are too close to the slow ones
// for their transient to pass as instantaneous. Returns x unchanged whenever it cannot project (no fast mode,
// defective basis, overflow).
Eigen::VectorXd project_fast_modes(const Eigen::MatrixXd& A, const Eigen::VectorXd& b, const Eigen::VectorXd& x,
                                   double rate, double rtol = 1e-6, double atol = 1e-9);
// The same with the decomposition of A given (invalid: x unchanged). used_rate, when given, receives the rate of
// the split applied (+inf when it left every fast mode as it was). atol = +inf projects at `rate` unchecked.
Eigen::VectorXd project_fast_modes(const ModalBasis& basis, const Eigen::VectorXd& b, const Eigen::VectorXd& x,
                                   double rate, double rtol = 1e-6, double atol = 1e-9, double* used_rate = nullptr,
                                   const std::vector<bool>* is_cap = nullptr, const double* kind_scale = nullptr);
constexpr double kProjectionLag = 0.1;
constexpr double kProjectionVisible = 1e-3;

// Dormand-Prince 5(4) tableau and its continuous extension.
namespace dp {
constexpr double c2 = 1.0 / 5, c3 = 3.0 / 10, c4 = 4.0 / 5, c5 = 8.0 / 9;
constexpr double a21 = 1.0 / 5;
constexpr double a31 = 3.0 / 40, a32 = 9.0 / 40;
constexpr double a41 = 44.0 / 45, a42 = -56.0 / 15, a43 = 32.0 / 9;
constexpr double a51 = 19372.0 / 6561, a52 = -25360.0 / 2187, a53 = 64448.0 / 6561, a54 = -212.0 / 729;
constexpr double a61 = 9017.0 / 3168, a62 = -355.0 / 33, a63 = 46732.0 / 5247, a64 = 49.0 / 176,
                 a65 = -5103.0 / 18656;
constexpr double b1 = 35.0 / 384, b3 = 500.0 / 1113, b4 = 125.0 / 192, b5 = -2187.0 / 6784, b6 = 11.0 / 84;
// fifth minus fourth order weights
constexpr double e1 = 71.0 / 57600, e3 = -71.0 / 16695, e4 = 71.0 / 1920, e5 = -17253.0 / 339200,
                 e6 = 22.0 / 525, e7 = -1.0 / 40;
constexpr double d1 = -12715105075.0 / 11282082432.0, d3 = 87487479700.0 / 32700410799.0,
                 d4 = -10690763975.0 / 1880347072.0, d5 = 701980252875.0 / 199316789632.0,
                 d6 = -1453857185.0 / 822651844.0, d7 = 69997945.0 / 29380423.0;
}  // namespace dp

// Stages of one Dormand-Prince step plus the coefficients of its fourth-order continuous extension.
struct Dopri5Work {
    Eigen::VectorXd k[7];
    Eigen::VectorXd stage, y, err;
    Eigen::VectorXd r2, r3, r4, r5;  // dense output: x0 + θ(r2 + (1-θ)(r3 + θ(r4 + (1-θ)r5)))
    bool k1_cached = false;           // k[0] holds rhs at the current point (first same as last)

    void resize(Eigen::Index n) {
        for (auto& v : k) v.resize(n);
        stage.resize(n);
        y.resize(n);
        err.resize(n);
        r2.resize(n);
        r3.resize(n);
        r4.resize(n);
        r5.resize(n);
    }
};

template <class System>
void dopri5_step(System& sys, double t, const Eigen::VectorXd& x, double h, Dopri5Work& w) {
    using namespace dp;
    auto& k = w.k;
    if (!w.k1_cached) sys.rhs(t, x, k[0]);
    w.stage = x + h * a21 * k[0];
    sys.rhs(t + c2 * h, w.stage, k[1]);
    w.stage = x + h * (a31 * k[0] + a32 * k[1]);
    sys.rhs(t + c3 * h, w.stage, k[2]);
    w.stage = x + h * (a41 * k[0] + a42 * k[1] + a43 * k[2]);
    sys.rhs(t + c4 * h, w.stage, k[3]);
    w.stage = x + h * (a51 * k[0] + a52 * k[1] + a53 * k[2] + a54 * k[3]);
    sys.rhs(t + c5 * h, w.stage, k[4]);
    w.stage = x + h * (a61 * k[0] + a62 * k[1] + a63 * k[2] + a64 * k[3] + a65 * k[4]);
    sys.rhs(t + h, w.stage, k[5]);
    w.y = x + h * (b1 * k[0] + b3 * k[2] + b4 * k[3] + b5 * k[4] + b6 * k[5]);
    sys.rhs(t + h, w.y, k[6]);
    w.err = h * (e1 * k[0] + e3 * k[2] + e4 * k[3] + e5 * k[4] + e6 * k[5] + e7 * k[6]);
}

// Fills the continuous extension of the step just taken (x at its start, w.y at its end).
inline void dopri5_dense_prepare(const Eigen::VectorXd& x, double h, Dopri5Work& w) {
    using namespace dp;
    w.r2 = w.y - x;
    w.r3 = h * w.k[0] - w.r2;
    w.r4 = w.r2 - h * w.k[6] - w.r3;
    w.r5 = h * (d1 * w.k[0] + d3 * w.k[2] + d4 * w.k[3] + d5 * w.k[4] + d6 * w.k[5] + d7 * w.k[6]);
}
inline void dopri5_dense_eval(const Eigen::VectorXd& x, const Eigen::VectorXd& y, const Dopri5Work& w, double th,
                              Eigen::VectorXd& out) {
    if (th <= 0.0) {
        out = x;
        return;
    }
    if (th >= 1.0) {
        out = y;
        return;
    }
    const double th1 = 1.0 - th;
    out = x + th * (w.r2 + th1 * (w.r3 + th * (w.r4 + th1 * w.r5)));
}

template <class System, class SwitchSource>
class PEDSimulator {
public:
    using Mask = typename System::Mask;

    struct LocatedEvent {
        double t = 0.0;
        std::size_t predicate = 0;
        Eigen::VectorXd state;
    };

    PEDSimulator(System& system, SwitchSource switch_source) : sys_(system), sw_(std::move(switch_source)) {}

    PIController controller;
    std::vector<EventPredicate> predicates;
    bool enable_event_projection = false;
    double dt_init = 1e-9;
    double dt_max = 1e-5;
    std::uint64_t store_every = 1;
    ShouldContinueFn should_continue;

    // Diodes whose bits the simulator decides itself (native instance). Every diode starts off.
    void set_diode_tracking(const Mask& diode_bits, const Mask& initial_state, std::vector<TrackedDiode> diodes) {
        diode_bits_ = diode_bits;
        diode_state_ = initial_state;
        diodes_ = std::move(diodes);
        commutations_.assign(diodes_.size(), 0);
        window_start_.assign(diodes_.size(), 0.0);
        fight_band_.assign(diodes_.size(), 0.0);
        band_.assign(diodes_.size(), kRootTolerance);
        held_.assign(diodes_.size(), 0);
    }
    bool has_diodes() const noexcept { return !diodes_.empty(); }
    const Mask& diode_state() const noexcept { return diode_state_; }

    PedRunResult<Mask> run(const Eigen::VectorXd& x0, double t_end);

    // Diode-tracking operations (native instance).
    Mask merge_gate_and_diode_bits(const Mask& gate) const;
    // Re-decides every tracked diode. A diode keeps its state until its voltage is clearly past the decision
    // (outside its hold band): a located root leaves a residual of root-finder size on either side of it, and
    // diodes that tie (a bridge at V_th = 0 from rest) sit on the decision up to rounding; deciding on either would
    // flip diodes back and forth.
    // At a located diode event's instant (at_tie), an on diode whose reverse current lies within what the off
    // diodes leak sits at the event's zero-current tie: the current a diode leaks as it turns off reappears in the
    // next one's. It is kept on and listed in ties_, for settle_and_project to turn off on a projected state; one
    // still listed there keeps its state within that leakage (band_) until its next settling.
    // one_change: stop after the first pass that changes a diode. On a projected state the old mode's quasi-steady
    // leakage through the off diodes, read in the new mode, swings a node that no diode holds (a rectifier's
    // output whose diodes all turned off) by volts to kilovolts; the next pass would judge the diodes on that
    // swing, which the circuit never makes: the caller projects onto the new mode first.
    Mask settle_diode_configuration(double t, const Eigen::VectorXd& x, bool at_tie = false, bool one_change = false);
    // Notes the diodes' voltages under the current mask at (t, x_), before an event changes it.
    void note_voltages_before(double t);
    // Of the diodes that a settling pass turned on, keeps on only those whose threshold crossing, interpolated
    // from before_ to the pass's voltages, comes first (crossings that agree to the voltages' rounding count as
    // one, the two diodes of a bridge pair); the others are re-decided by the next pass. A diode stays on while
    // it carries forward current, so one turned on beside an earlier one that holds its voltage below the
    // threshold would keep conducting.
    void order_turn_ons();
    // At a located event's tie, after a settling that turned a diode on: an on diode that it left within its band
    // with a reverse current is listed with the ties. In a group tied only by off conductances the band is the
    // rounding of the feeding currents, far above the leakage such a diode carries once the event's diode has
    // dropped their common current (the series partner in a bridge), and that leakage is what turned the other
    // diode on.
    void hold_reverse_as_ties(const Mask& before);
    double diode_predicate_value(std::int32_t a, std::int32_t b, double t, const Eigen::VectorXd& x) {
        return sys_.node_voltage_difference(a, b, t, x);
    }

private:
    void check_inputs(const Eigen::VectorXd& x0, double t_end);
    void step(double t_end, PedRunResult<Mask>& res);
    void store_check(PedRunResult<Mask>& res) {
        if (++stored_counter_ % store_every == 0) res.store(t_, x_, sys_.current_mask());
    }
    bool predicate_armed(const EventPredicate& p) const {
        if (p.armed_when < 0) return true;
        if constexpr (System::kNative) {
            if (p.watched_bit < 0 || static_cast<std::uint64_t>(p.watched_bit) >= diode_state_.num_switches)
                return false;
            return static_cast<std::int32_t>(diode_state_.get(static_cast<std::uint64_t>(p.watched_bit))) ==
                   p.armed_when;
        } else {
            return false;
        }
    }
    // Earliest root among the armed predicates that change sign between (t0, x0) and (t1, x1); `state_at`
    // fills the state at a time inside the step.
    template <class StateAt>
    std::optional<LocatedEvent> locate(double t0, const Eigen::VectorXd& x0, double t1, const Eigen::VectorXd& x1,
                                       StateAt&& state_at);
    void commit_event(double t, const std::string& name, std::int32_t type, std::int32_t watched_bit,
                      PedRunResult<Mask>& res);
    void chatter_guard(double t, std::int32_t type, std::int32_t watched_bit);
    // Returns whether the projection moved the state (it leaves it as it is without a fast mode).
    bool project_state(double t);
    // Diode settling and projection of the state after a mask change; returns the mask after settling. After a
    // located diode event the state is projected onto the new mode's slow manifold before the diodes judge it: the
    // located turn-off leaves a residual current that the off conductance would read as kilovolts of forward
    // bias, turning the diode straight back on. After a gate edge the diodes settle first, since the current a
    // switch drops is real and must commutate to a diode rather than be projected away. Every projection moves
    // the state (an interrupted current vanishes, an idle node jumps to its quasi-steady voltage), so the diodes
    // are decided again on the projected state, until a projection leaves every decision as it was.
    Mask settle_and_project(double t, bool diode_event);
    [[noreturn]] void throw_unsettled(double t, const char* cause) const;
    // Marks in fighting_ the tracked diodes whose bit differs among the masks of a cycle.
    void mark_fighting(const std::vector<Mask>& cycle);
    void widen_fight_bands(double t);
    // A fight among the masks of a cycle over diodes that only the fast transient turns on (its dip
    // forward-biases them, the new mode's quasi-steady state reverses their current): with the fighting diodes
    // off, the projected state may leave every decision as it is. Returns the settled mask then; otherwise
    // restores the state and returns nothing.
    std::optional<Mask> settle_fight_off(double t);
    // Moves x_ to the first point of the active mode's fast transient (the decay that the projection jumps over)
    // at which a diode is past its band, and returns true; false when there is none. A single fast mode is
    // searched too: a diode whose current it reverses would otherwise carry the whole decay's charge backwards
    // before the settling after the projection turns it off.
    bool enter_fast_transient(double t);
    // Whether the fast transient x(τ) = x_end + Re U·e^(λτ) moves no state by more than kIdleFraction of the largest
    // state of its kind (inductor currents, capacitor voltages): the off conductances re-balancing the leakage of an
    // idle node. Its femtosecond swing (an output node of a rectifier whose diodes are all off, driven by the
    // microamps its inductor carries) holds no charge a diode could conduct, and no resolved run shows it; the
    // diodes are decided on the projected state instead (enter_fast_transient declines). The largest state counts
    // over the run's events so far, not only at this instant: where every current sits near zero (a bridge idling
    // at its zero-current point) the leakage's own swing would otherwise count as large.
    bool idle_settling(const Eigen::MatrixXcd& U, const Eigen::VectorXd& x_end) const;
    static constexpr double kIdleFraction = 1e-3;
    // Raises into[0], into[1] to the largest finite inductor current, capacitor voltage of x (the active mode's).
    void note_largest(const Eigen::VectorXd& x, double (&into)[2]) const;
    // Whether tracked diode i is past its band at (t, x).
    bool diode_past(std::size_t i, double t, const Eigen::VectorXd& x);
    // The window of the active mode's fast transient and its number of log-spaced points; false without one.
    bool fast_window(const ModalBasis& basis, double& tau0, double& tau1, int& n) const;
    // Marks in steady_ the tracked diodes whose flag the active mode's fast transient from x0, run exactly (the
    // slow modes drifting beside it, b held at its value at t), keeps from its start to its end. The projection
    // holds the slow modes where they are while the fast ones settle, so it lags their drift by the fast time
    // constant: a diode at its threshold (V_th = 0 across a capacitor charged from rest) then reads forward bias
    // that the run never has. A steady diode neither enters the transient nor flips on the projected state.
    void mark_steady(double t, const Eigen::VectorXd& x0);
    // After a projection from x_before_: where the projected state puts a diode past its decision, the steady
    // ones keep their flag (widen_steady_bands).
    void keep_steady_after_projection(double t);
    // Fills probes_ for an exact step of length dt from (t, x_): a mode that decays within the step moves the
    // diodes' voltages and back between its two ends (a capacitor discharged through a diode and a switch while
    // the inductor's current takes over), so a reversal that completes inside the step shows at neither end. Each
    // such mode that the state excites is sampled at a few of its time constants, and each ring every sixteenth
    // of its turn.
    void set_probes(double t, double dt);
    // For the steady diodes, widens the band by what the projection moved them past their decision (never
    // beyond a thousandth of their voltages, as a fight band), so that the settling keeps the flag the exact
    // transient keeps.
    void widen_steady_bands(double t);
    // Hold band of a diode: the rounding its voltage carries. The voltage is reconstructed as a sum of terms (see
    // node_voltages_with_magnitude); its error is a few units of rounding of their magnitudes. In a node group
    // whose only ties are off conductances that magnitude is the feeding currents over those conductances, so a tie
    // diode reads its group's rounding, not a current, within the band. No absolute floor: an on diode's voltage is
    // its current over g_on, and in a group tied only by leakage the whole current is a leakage (1e-7 A through
    // 1 kS is 1e-10 V), whose sign is the decision.
    static double hold_band(double magnitude) {
        return kRoundingUnits * std::numeric_limits<double>::epsilon() * magnitude;
    }
    static constexpr double kRoundingUnits = 4.0;
    // An off diode also keeps off while its forward voltage stays within a relative 1e-7 of its voltages: held off
    // it carries no current either way, and diodes that tie at zero current (a bridge idling between its
    // commutations) sit on their threshold by that much. An on diode has no such margin: a reverse current beyond
    // the rounding and its floor (on_floor) turns it off.
    static double off_margin(const TrackedDiode& d, double va, double vb) {
        return 1e-7 * std::max({1.0, std::abs(va), std::abs(vb), std::abs(d.v_threshold)});
    }
    // The band of tracked diode i, widened while it has a fight on record (see settle_and_project).
    double band_of(std::size_t i, bool on, double va, double vb, double magnitude) const {
        const double b = std::max(hold_band(magnitude), fight_band_[i]);
        return on ? std::max(b, on_floor(diodes_[i]))
                  : std::max({b, kRootTolerance, off_margin(diodes_[i], va, vb)});
    }
    // An on diode's reverse current counts once it exceeds what the diode's off conductance carries at one volt
    // (or at its threshold), as a voltage over g_on, and never later than at the root tolerance. In a group tied
    // only by leakage the whole current is a leakage of the circuit's voltages, well above that, so a band in
    // absolute volts would hold the diode against it; below it lie the zero-current ties, which the
    // reconstruction resolves only through the off conductances (a diode turned on at its off margin may read a
    // reverse current of that rounding).
    static double on_floor(const TrackedDiode& d) {
        if (!(d.g_on > 0.0)) return kRootTolerance;
        const double leak = d.g_off * std::max(1.0, std::abs(d.v_threshold));
        return std::min(kRootTolerance, leak / d.g_on);
    }
    // Whether a diode's predicate value g (voltage minus threshold for a turn-on, voltage for a turn-off) is
    // clearly past its decision: the settling's own rule, so that the two never disagree about a held diode.
    static bool past_band(bool turn_on, double g, double band) { return turn_on ? g >= band : g < -band; }
    [[noreturn]] void throw_progress(double t) const;
    // Native instance: puts back the current sums that node groups tied only through inductors fix (the steps
    // keep them only up to rounding, which such a group's voltage amplifies); the stages of x_ are then stale.
    void restore_ties() {
        if (restore_inductor_ties(sys_, x_)) {
            w_.k1_cached = false;
            y_current_ = false;
        }
    }

    // Slow part of the active mode as a system of its own, for the explicit pair.
    struct SlowPart {
        System& sys;
        const SlowSplit& split;
        Eigen::VectorXd& b;
        void rhs(double t, const Eigen::VectorXd& y, Eigen::VectorXd& out) {
            sys.b_vector(t, b);
            out.noalias() = split.A_slow * y;
            out.noalias() += split.P_slow * b;
        }
    };
    // out = y + F·b(t): the full state with the fast modes on their quasi-steady value.
    void add_fast_part(const SlowSplit& split, double t, const Eigen::VectorXd& y, Eigen::VectorXd& out) {
        sys_.b_vector(t, bq_);
        out.noalias() = split.F * bq_;
        out += y;
    }

    System& sys_;
    SwitchSource sw_;
    Mask diode_bits_{};
    Mask diode_state_{};
    std::vector<TrackedDiode> diodes_;
    std::vector<std::uint64_t> commutations_;
    std::vector<double> window_start_;
    // Per tracked diode: a band wide enough to end a fight between the projections of its two modes, kept until
    // the next event (a fight is a tie at one instant; held longer, the band would keep the diode against the
    // voltages the run then reaches).
    std::vector<double> fight_band_;
    std::vector<double> band_;  // band of each tracked diode at its last settling
    std::vector<std::size_t> ties_;  // on diodes the last settling kept at a zero-current tie
    std::vector<char> tie_tried_;    // per tracked diode: turned off at this event's tie already
    std::vector<char> fighting_;     // per tracked diode: its bit differs among the masks of a cycle
    std::vector<char> steady_;       // per tracked diode: its flag holds along the exact fast transient
    // Per tracked diode: the last settling kept it within its band of the decision, and no step has started with
    // it outside the band since.
    std::vector<char> held_;
    std::vector<std::ptrdiff_t> pred_diode_;  // tracked diode of each predicate, -1 for none
    // Times inside the exact step being searched at which the diodes are also tested (see set_probes); empty
    // for the explicit pair's steps, whose modes it resolves itself.
    std::vector<double> probes_;
    // The state at each probe, made once per search and shared by every diode's test (locate).
    std::vector<Eigen::VectorXd> probe_x_;
    std::vector<char> probe_have_;
    Eigen::VectorXcd probe_z_, probe_w_;  // modal state and forcing at the step's start (set_probes)
    static constexpr double kProbeTurn = 2.0 * 3.14159265358979323846 / 16.0;  // a sixteenth of a turn

    double t_ = 0.0;
    double h_ = 0.0;
    // Decay rate above which the last projection put the active mode's fast modes on their quasi-steady value
    // (+inf: none); the steps hold those modes there until the next event.
    double held_rate_ = std::numeric_limits<double>::infinity();
    // Largest inductor current and capacitor voltage at the run's projections: a state near zero at an event
    // (an inductor between its pulses) is judged at its kind's scale in the run, not at its own value.
    double event_scale_[2] = {0.0, 0.0};
    Eigen::VectorXd x_, x1_, scratch_, x_before_;
    double carried_[2] = {0.0, 0.0};  // largest inductor current, capacitor voltage the run had at its events
    struct DiodeVoltages {
        double va = 0.0, vb = 0.0, magnitude = 0.0;
    };
    std::vector<DiodeVoltages> pass_;  // the diodes' voltages at the start of a settling pass
    // The diodes' voltages just before the mask change being settled (the old mask at the event's state), when
    // known: a change that carries several off diodes past their thresholds at once turns on only the first to
    // cross on the way from these voltages to the settling pass's (see order_turn_ons).
    std::vector<DiodeVoltages> before_;
    bool before_valid_ = false;
    std::vector<std::size_t> turned_;  // scratch of order_turn_ons
    Eigen::VectorXd y0_, bq_, ydense_;  // slow part of x, source vector, dense slow state (split steps)
    bool y_current_ = false;            // y0_ is the slow part the last accepted split step ended on
    Dopri5Work w_;
    std::uint64_t stored_counter_ = 0;
    std::uint64_t nonfinite_ = 0;
    StallGuard stall_;
    ProgressGuard progress_;
    EdgeFinder<Mask> edges_;
};

// ---- implementation --------------------------------------------------------------------------------------------

template <class System, class SwitchSource>
void PEDSimulator<System, SwitchSource>::check_inputs(const Eigen::VectorXd& x0, double t_end) {
    constexpr const char* who = "PEDSimulator";
    require_positive_step(who, "dt_init", dt_init);
    require_positive_step(who, "dt_max", dt_max);
    require_store_every(who, store_every);
    require_tolerances(who, controller.rtol, controller.atol);
    require_end_time(who, t_end);
    require_initial_state(who, x0);
    require_reachable_end(who, t_end, "dt_max", dt_max);
}

template <class System, class SwitchSource>
PedRunResult<typename System::Mask> PEDSimulator<System, SwitchSource>::run(const Eigen::VectorXd& x0, double t_end) {
    check_inputs(x0, t_end);
    const Clock::time_point clock0 = Clock::now();
    progress_.start(t_end, std::min(t_end / 10.0, 100.0 * dt_max));
    pred_diode_.assign(predicates.size(), -1);
    for (std::size_t i = 0; i < predicates.size(); ++i) {
        const EventPredicate& p = predicates[i];
        if (p.watched_bit < 0 || p.armed_when < 0 || (p.predicate_type != 1 && p.predicate_type != 2)) continue;
        for (std::size_t k = 0; k < diodes_.size(); ++k)
            if (diodes_[k].bit == static_cast<std::uint64_t>(p.watched_bit)) {
                pred_diode_[i] = static_cast<std::ptrdiff_t>(k);
                break;
            }
    }
    PedRunResult<Mask> res;
    carried_[0] = carried_[1] = 0.0;
    x_ = x0;
    t_ = 0.0;
    h_ = dt_init;
    held_rate_ = 100.0 / dt_max;
    event_scale_[0] = event_scale_[1] = 0.0;
    const Eigen::Index n = x0.size();
    w_.resize(n);
    w_.k1_cached = false;
    x1_.resize(n);
    scratch_.resize(n);

    const Mask gate = sw_.gate(0.0);
    if constexpr (System::kNative) {
        sys_.set_mask(merge_gate_and_diode_bits(gate));
        require_state_length("PEDSimulator", "x0", n, sys_.n_state());
        sys_.note_state(x_);
        settle_and_project(0.0, false);
        restore_ties();
    } else {
        sys_.set_mask(gate);
        require_state_length("PEDSimulator", "x0", n, sys_.n_state());
    }
    res.state_size = n;
    res.store(0.0, x_, sys_.current_mask());
    if (t_end > 0.0) {
        while (t_ < t_end && (!should_continue || should_continue())) step(t_end, res);
    }
    if (res.times.back() != t_) res.store(t_, x_, sys_.current_mask());
    res.cpu_time_seconds = seconds_since(clock0);
    return res;
}

template <class System, class SwitchSource>
void PEDSimulator<System, SwitchSource>::step(double t_end, PedRunResult<Mask>& res) {
    if (res.n_accept + res.n_reject > kMaxSteps) throw std::runtime_error("PEDSimulator: exceeded max-step cap");
    const double tb = std::min(t_end, edges_.next(sw_, t_, t_end, 0.1 * dt_max, System::same_mask));
    const double H = std::min({h_, dt_max, tb - t_});
    if (H <= 0.0) {  // here t < t_end, so tb <= t is an edge
        if (tb > t_) throw_collapsed("PEDSimulator", h_, t_);
        stall_.check("PEDSimulator", t_, tb);
        commit_event(tb, "gate_edge", 0, -1, res);
        t_ = tb;
        return;
    }
    stall_.reset();

    if constexpr (System::kNative) {
        sys_.resolve_current_mask();
        if (sys_.modal_available()) {
            const double dt = std::min({tb - t_, dt_max, sys_.exact_step_limit()});
            const std::uint64_t steps = res.n_accept + res.n_reject;
            progress_.check(steps, t_, [&](bool stuck) {
                if (stuck) throw_stuck("PEDSimulator", progress_, steps, t_, kEdgeCause);
            });
            sys_.propagate_analytic(t_, x_, dt, x1_);
            if (!x1_.allFinite())
                throw std::runtime_error(fmt::format(
                    "PEDSimulator: exact step produced NaN/Inf at t={:.9g}, dt={:.9g}; the mode's state grows beyond "
                    "double range (an unstable or singular switch mode)",
                    t_, dt));
            if (!predicates.empty()) {
                const double t0 = t_;
                auto state_at = [&](double tau, Eigen::VectorXd& out) {
                    sys_.propagate_analytic(t0, x_, tau - t0, out);
                };
                set_probes(t_, dt);
                auto ev = locate(t_, x_, t_ + dt, x1_, state_at);
                probes_.clear();
                if (ev && ev->t < t_ + dt - 1e-15) {
                    t_ = ev->t;
                    x_ = ev->state;
                    const EventPredicate& p = predicates[ev->predicate];
                    commit_event(ev->t, p.name, p.predicate_type, p.watched_bit, res);
                    w_.k1_cached = false;
                    ++res.n_accept;
                    store_check(res);
                    return;
                }
            }
            t_ += dt;
            x_.swap(x1_);
            w_.k1_cached = false;
            restore_ties();
            ++res.n_accept;
            if (tb < t_end && lands_on(t_, tb)) commit_event(tb, "gate_edge", 0, -1, res);
            store_check(res);
            return;
        }
    }

    // Modes far faster than dt_max (the idle mode a diode's off conductance leaves at turn-off) would hold the
    // explicit pair to steps of their own time constant: they are held on their quasi-steady value and the pair
    // integrates only the slow part y = P_slow·x, with x = y + F·b(t).
    const SlowSplit* split = nullptr;
    if constexpr (System::kNative) {
        if (enable_event_projection) {
            const SlowSplit& s = sys_.slow_split(100.0 / dt_max);
            if (s.active) split = &s;
        }
    }
    if (split) {
        if (!(w_.k1_cached && y_current_)) y0_.noalias() = split->P_slow * x_;
        SlowPart slow{sys_, *split, bq_};
        dopri5_step(slow, t_, y0_, H, w_);
    } else {
        dopri5_step(sys_, t_, x_, H, w_);
    }
    y_current_ = false;
    if (!w_.y.allFinite() || !w_.err.allFinite()) {
        w_.k1_cached = false;
        ++nonfinite_;
        ++res.n_reject;
        if (nonfinite_ > 2) throw std::runtime_error(nan_inf_message(t_, H));
        h_ = std::max(1e-18, 0.1 * H);
        return;
    }
    nonfinite_ = 0;
    const Eigen::VectorXd& xs = split ? y0_ : x_;  // start of the integrated vector
    if (split) add_fast_part(*split, t_ + H, w_.y, x1_);
    const Eigen::VectorXd& xe = split ? x1_ : w_.y;  // full state at the step's end
    const PIController::Proposal p = controller.propose(w_.err, x_, xe, H);
    if (!p.accepted) {
        w_.k1_cached = false;
        ++res.n_reject;
        h_ = p.h_new;
        return;
    }
    const std::uint64_t steps = res.n_accept + res.n_reject;
    progress_.check(steps, t_, [&](bool stuck) {
        // Steps held short by gate edges go on as long as the run can finish; the others grind.
        if (H != tb - t_) throw_progress(t_);
        if (stuck) throw_stuck("PEDSimulator", progress_, steps, t_, kEdgeCause);
    });
    if (!predicates.empty()) {
        dopri5_dense_prepare(xs, H, w_);
        const double t0 = t_;
        auto state_at = [&](double tau, Eigen::VectorXd& out) {
            if (!split) return dopri5_dense_eval(xs, w_.y, w_, (tau - t0) / H, out);
            dopri5_dense_eval(xs, w_.y, w_, (tau - t0) / H, ydense_);
            add_fast_part(*split, tau, ydense_, out);
        };
        auto ev = locate(t_, x_, t_ + H, xe, state_at);
        if (ev && ev->t < t_ + H - 1e-15) {
            t_ = ev->t;
            x_ = ev->state;
            const EventPredicate& pr = predicates[ev->predicate];
            w_.k1_cached = false;
            commit_event(ev->t, pr.name, pr.predicate_type, pr.watched_bit, res);
            w_.k1_cached = false;  // the point moved inside the step: the last stage is not rhs here
            h_ = std::max(std::min(p.h_new, H), dt_init);
            ++res.n_accept;
            store_check(res);
            return;
        }
    }
    t_ += H;
    if (split) {
        x_.swap(x1_);
        y0_.swap(w_.y);
        y_current_ = true;
    } else {
        x_.swap(w_.y);
    }
    w_.k[0].swap(w_.k[6]);
    w_.k1_cached = true;
    restore_ties();
    h_ = p.h_new;
    ++res.n_accept;
    if (tb < t_end && lands_on(t_, tb)) commit_event(tb, "gate_edge", 0, -1, res);
    store_check(res);
}

template <class System, class SwitchSource>
template <class StateAt>
std::optional<typename PEDSimulator<System, SwitchSource>::LocatedEvent> PEDSimulator<System, SwitchSource>::locate(
    double t0, const Eigen::VectorXd& x0, double t1, const Eigen::VectorXd& x1, StateAt&& state_at) {
    std::optional<LocatedEvent> held;
    std::int32_t held_priority = std::numeric_limits<std::int32_t>::max();
    probe_have_.assign(probes_.size(), 0);
    if (probe_x_.size() < probes_.size()) probe_x_.resize(probes_.size());
    for (std::size_t i = 0; i < predicates.size(); ++i) {
        const EventPredicate& p = predicates[i];
        if (!predicate_armed(p)) continue;
        const std::ptrdiff_t di = pred_diode_[i];
        double g0 = p.fn(t0, x0);
        double g1 = p.fn(t1, x1);
        double te = t1;  // end of this predicate's search: t1, or the probe inside the step past its decision
        // The band the diode was last settled with.
        const double band = di >= 0 ? band_[static_cast<std::size_t>(di)] : 0.0;
        double level = 0.0;
        bool at_start = false;
        if (di >= 0) {
            // A diode commutates only in its own direction: a turn-on where its voltage rises through the
            // threshold, a turn-off where it falls through zero; one already past its band commutates at the
            // step's start. Within the band the band decides whether it commutates: only once its voltage leaves
            // the band on the far side, as the settling would decide. Where depends on how it got there. One that
            // the settling held within its band (a tie, or the residual of the event just committed; see
            // settle_diode_configuration) commutates where it leaves the band: at the decision itself the other
            // mode may push it straight back. One that a step boundary merely caught on its way through the band
            // commutates at the crossing of the decision, or at the step's start if it is already past it.
            const auto d = static_cast<std::size_t>(di);
            const bool turn_on = p.predicate_type == 1;
            const double dir = turn_on ? 1.0 : -1.0;
            at_start = past_band(turn_on, g0, band);
            const bool inside = dir * g0 > -band;
            if (!inside) held_[d] = 0;
            // The first probe inside the step at which `past` holds ends the step for this predicate.
            const auto probe = [&](auto&& past) {
                for (std::size_t k = 0; k < probes_.size(); ++k) {
                    const double tau = probes_[k];
                    if (!(tau > t0 && tau < t1)) continue;
                    Eigen::VectorXd& xk = probe_x_[k];
                    if (!probe_have_[k]) {
                        xk.resize(x0.size());
                        state_at(tau, xk);
                        probe_have_[k] = 1;
                    }
                    const double gk = p.fn(tau, xk);
                    if (past(gk)) {
                        te = tau;
                        g1 = gk;
                        return;
                    }
                }
            };
            if (!at_start && inside && !held_[d] && !past_band(turn_on, g1, band) && !std::isnan(g1))
                probe([&](double gk) { return past_band(turn_on, gk, band); });
            if (!at_start && inside) {
                if (held_[d]) level = dir * band;
                else if (!past_band(turn_on, g1, band) && !std::isnan(g1)) continue;  // stays within the band
                else at_start = dir * g0 >= 0.0;
            }
            if (!at_start) {
                g0 -= level;
                g1 -= level;
                // Also where the end is past already: a decay that crosses early and ends within the root
                // tolerance of the decision (a diode's current reversed at once, then dying away) would draw the
                // search to the step's end, where the value passes as a root.
                if (dir * g0 < 0.0 && te == t1) {
                    probe([&](double gk) { return dir * (gk - level) > 0.0; });
                    if (te < t1) g1 -= level;
                }
                if (!(dir * g0 < 0.0) || !(dir * g1 > 0.0 || std::isnan(g1))) continue;
            }
        } else {
            // An always-armed predicate that starts within the root tolerance sits on the root just committed (the
            // search stops once |g| < 1e-10, on either side): finding it again would commit the same event over
            // and over. A NaN product counts as a crossing.
            if (g0 == 0.0 || (p.armed_when < 0 && std::abs(g0) < kRootTolerance) || g0 * g1 >= 0.0) continue;
        }
        // A diode's root is searched in units of its band, so that it lands within the band, not merely within
        // the root tolerance (which, for an on diode, is a current that may matter: 1e-10 V through 1 kS).
        const double unit = di >= 0 && band > 0.0 && band < kRootTolerance ? kRootTolerance / band : 1.0;
        auto g = [&](double tau) {
            if (tau <= t0) return unit * g0;
            if (tau >= te) return unit * g1;
            state_at(tau, scratch_);
            return unit * (p.fn(tau, scratch_) - level);
        };
        const double tau = at_start ? t0 : find_event_root(g, t0, te, unit * g0, unit * g1);
        const bool take = !held || tau < held->t - 1e-15 ||
                          (std::abs(tau - held->t) <= 1e-15 && p.priority < held_priority);
        if (!take) continue;
        if (!held) held.emplace();
        held->t = tau;
        held->predicate = i;
        if (tau <= t0) held->state = x0;
        else if (tau >= t1) held->state = x1;
        else state_at(tau, held->state);  // also where the search ended at a probe
        held_priority = p.priority;
    }
    return held;
}

template <class System, class SwitchSource>
void PEDSimulator<System, SwitchSource>::commit_event(double t, const std::string& name, std::int32_t type,
                                                      std::int32_t watched_bit, PedRunResult<Mask>& res) {
    const Mask old = sys_.current_mask();
    if constexpr (System::kNative) {
        if (has_diodes() && watched_bit >= 0 && (type == 1 || type == 2)) chatter_guard(t, type, watched_bit);
    }
    Mask gate = sw_.gate(probe_after(t));
    Mask next;
    if constexpr (System::kNative) next = merge_gate_and_diode_bits(gate);
    else next = gate;
    const bool same = System::same_mask(next, old);
    if (type == 0 && same) {
        edges_.unchanged(std::move(gate));
        return;
    }
    if constexpr (System::kNative) {
        if (has_diodes()) note_voltages_before(t);
    }
    if (!same) sys_.set_mask(next);
    Mask logged = next;
    if constexpr (System::kNative) {
        logged = settle_and_project(t, (type == 1 || type == 2) && watched_bit >= 0);
        before_valid_ = false;
        restore_ties();
    }
    w_.k1_cached = false;
    controller.reset_memory();
    res.log_event(EventLogEntry<Mask>{t, name, type, old, logged, -1});
    ++res.n_events;
}

template <class System, class SwitchSource>
void PEDSimulator<System, SwitchSource>::chatter_guard(double t, std::int32_t type, std::int32_t watched_bit) {
    const auto bit = static_cast<std::uint64_t>(watched_bit);
    diode_state_.set(bit, type == 1);
    std::size_t i = 0;
    while (i < diodes_.size() && diodes_[i].bit != bit) ++i;
    if (i == diodes_.size()) return;
    fight_band_[i] = 0.0;
    if (t - window_start_[i] > dt_max / 100.0) {
        window_start_[i] = t;
        commutations_[i] = 0;
    }
    if (++commutations_[i] > 32)
        throw std::runtime_error(fmt::format(
            "PEDSimulator: {} is chattering at t = {:.9g} \xE2\x80\x94 it commutated 32 times inside {:.3e} s, which is "
            "a zero-current oscillation, not switching: the diode's current and voltage both sit at zero and each "
            "state sends it into the other. Give the diode a small V_th or a snubber, or run the circuit with "
            "run_transient, whose fixed-step diode iteration settles such a diode within the step.",
            diodes_[i].label, t, dt_max / 100.0));
}

template <class System, class SwitchSource>
typename System::Mask PEDSimulator<System, SwitchSource>::merge_gate_and_diode_bits(const Mask& gate) const {
    if constexpr (System::kNative) {
        if (diodes_.empty()) return gate;
        Mask out(gate.num_switches);
        const std::uint64_t* g = gate.words();
        const std::uint64_t* bits = diode_bits_.words();
        const std::uint64_t* st = diode_state_.words();
        std::uint64_t* o = out.words();
        const std::uint64_t nw = std::min({gate.num_words, diode_bits_.num_words, diode_state_.num_words});
        for (std::uint64_t k = 0; k < gate.num_words; ++k)
            o[k] = k < nw ? ((g[k] & ~bits[k]) | (st[k] & bits[k])) : g[k];
        return out;
    } else {
        return gate;
    }
}

template <class System, class SwitchSource>
typename System::Mask PEDSimulator<System, SwitchSource>::settle_diode_configuration(double t,
                                                                                    const Eigen::VectorXd& x,
                                                                                    bool at_tie, bool one_change) {
    Mask mask = sys_.current_mask();
    pass_.resize(diodes_.size());
    // What the off diodes leak, the most of any round: a diode the settling turns on stops leaking, but the tie
    // it joined stays.
    double leak = 0.0;
    for (int r = 0; r < 64; ++r) {
        bool changed = false;
        ties_.clear();
        double leak_r = 0.0;
        for (std::size_t i = 0; i < diodes_.size(); ++i) {
            const TrackedDiode& d = diodes_[i];
            const auto [va, vb, magnitude] = sys_.node_voltages_with_magnitude(d.node_a, d.node_b, t, x);
            pass_[i] = {va, vb, magnitude};
            if (at_tie && !diode_state_.get(d.bit)) leak_r += d.g_off * std::abs(va - vb);
        }
        leak = std::max(leak, leak_r);
        turned_.clear();
        for (std::size_t i = 0; i < diodes_.size(); ++i) {
            const TrackedDiode& d = diodes_[i];
            const auto [va, vb, magnitude] = pass_[i];
            const bool on = diode_state_.get(d.bit);
            const double band = band_of(i, on, va, vb, magnitude);
            band_[i] = band;
            const double g = on ? va - vb : (va - vb) - d.v_threshold;
            // A diode at the tie may carry the whole leakage (then its current equals the sum up to rounding):
            // twice the sum keeps the comparison off that equality.
            const double tie = on && d.g_on > 0.0 ? std::max(band, 2.0 * leak / d.g_on) : band;
            const bool next = on ? !past_band(false, g, tie) : past_band(true, g, band);
            held_[i] = next == on && std::abs(g) < band;
            if (on && next && past_band(false, g, band)) {
                ties_.push_back(i);
                band_[i] = tie;
                held_[i] = 1;
            }
            if (next != on) {
                diode_state_.set(d.bit, next);
                changed = true;
                if (next) turned_.push_back(i);
            }
        }
        if (turned_.size() > 1 && before_valid_) order_turn_ons();
        if (!changed) break;
        if (r == 63) throw_unsettled(t, "after 64 rounds");
        Mask merged = merge_gate_and_diode_bits(mask);
        if (!System::same_mask(merged, mask)) {
            mask = merged;
            sys_.set_mask(mask);
        }
        if (one_change) break;
    }
    return mask;
}

template <class System, class SwitchSource>
void PEDSimulator<System, SwitchSource>::note_voltages_before(double t) {
    before_.resize(diodes_.size());
    for (std::size_t i = 0; i < diodes_.size(); ++i) {
        const auto [va, vb, magnitude] = sys_.node_voltages_with_magnitude(diodes_[i].node_a, diodes_[i].node_b, t, x_);
        before_[i] = {va, vb, magnitude};
    }
    before_valid_ = true;
}

template <class System, class SwitchSource>
void PEDSimulator<System, SwitchSource>::order_turn_ons() {
    const auto crossing = [&](std::size_t i) {
        const double v_th = diodes_[i].v_threshold;
        return solver::threshold_crossing(before_[i].va - before_[i].vb - v_th, pass_[i].va - pass_[i].vb - v_th,
                                          before_[i].magnitude, pass_[i].magnitude);
    };
    double first_late = std::numeric_limits<double>::infinity();
    for (std::size_t i : turned_) {
        const solver::ThresholdCrossing c = crossing(i);
        first_late = std::min(first_late, c.s + c.err);
    }
    for (std::size_t i : turned_) {
        const solver::ThresholdCrossing c = crossing(i);
        if (c.s - c.err > first_late) diode_state_.set(diodes_[i].bit, false);
    }
}

template <class System, class SwitchSource>
void PEDSimulator<System, SwitchSource>::hold_reverse_as_ties(const Mask& before) {
    bool turned_on = false;
    for (const TrackedDiode& d : diodes_) turned_on = turned_on || (diode_state_.get(d.bit) && !before.get(d.bit));
    if (!turned_on) return;
    for (std::size_t i = 0; i < diodes_.size(); ++i) {
        const TrackedDiode& d = diodes_[i];
        if (!diode_state_.get(d.bit) || !before.get(d.bit) || !held_[i] || !(pass_[i].va - pass_[i].vb < 0.0)) continue;
        if (std::find(ties_.begin(), ties_.end(), i) == ties_.end()) ties_.push_back(i);
    }
}

template <class System, class SwitchSource>
typename System::Mask PEDSimulator<System, SwitchSource>::settle_and_project(double t, bool diode_event) {
    if (!has_diodes()) {
        if (enable_event_projection) project_state(t);
        return sys_.current_mask();
    }
    const Mask before = sys_.current_mask();
    sys_.resolve_current_mask();
    note_largest(x_, carried_);
    std::fill(fight_band_.begin(), fight_band_.end(), 0.0);
    if (diode_event && enable_event_projection && project_state(t)) keep_steady_after_projection(t);
    // A diode kept at the event's tie turns off as the event's own diode did: on the state projected onto the
    // mode without it. Decided on the state before, the leakage it carried would read as a current that it drops
    // and another diode must catch (a floating bridge's diodes then took turns at zero current). One that comes
    // back to the tie after its turn is tried (two diodes of a common cathode, each forward-biased by microvolts
    // in the other's mode) stays on within the leakage.
    const bool at_tie = diode_event && enable_event_projection;
    // Whether `settled` came from a settling that stopped at its first change, and whether that one was at the ties.
    bool partial = at_tie, tie_settled = at_tie;
    Mask settled = settle_diode_configuration(t, x_, at_tie, at_tie);
    if (at_tie) hold_reverse_as_ties(before);
    tie_tried_.assign(diodes_.size(), 0);
    for (;;) {  // each pass turns off at least one diode not yet tried
        bool off = false;
        for (std::size_t i : ties_)
            if (!tie_tried_[i]) {
                tie_tried_[i] = 1;
                diode_state_.set(diodes_[i].bit, false);
                off = true;
            }
        if (!off) break;
        // A diode that this settling turned on while the ties still conducted is decided again without them: the
        // ties' leakage alone may have forward-biased it (the other half of a floating bridge), and once on it
        // would carry that leakage within its band.
        for (const TrackedDiode& d : diodes_)
            if (diode_state_.get(d.bit) && !before.get(d.bit)) diode_state_.set(d.bit, false);
        sys_.set_mask(merge_gate_and_diode_bits(settled));
        project_state(t);
        settled = settle_diode_configuration(t, x_, true);
        partial = false;
    }
    if (!enable_event_projection || (diode_event && System::same_mask(settled, before))) return settled;
    // Every mask this event has chosen, oldest first: a projection may lead back to any of them (three masks of
    // the diodes around a zero-current tie lead from one to the next), not only to the one of two rounds ago.
    std::vector<Mask> chosen{before};
    for (int r = 0;; ++r) {
        // A diode that the fast transient carries past its decision on its way (an interrupted current whose
        // neighbour's voltage dips as it dies, forward-biasing a diode that then catches the neighbour's current)
        // is decided there, before the rest of the transient is projected away.
        const bool entered = enter_fast_transient(t);
        // Nothing moved: the decisions stand, once the settling that stopped at its first change for the
        // projection has finished on this state.
        if (!entered && !project_state(t)) return partial ? settle_diode_configuration(t, x_, tie_settled) : settled;
        if (!entered) keep_steady_after_projection(t);
        Mask again = settle_diode_configuration(t, x_, false, true);
        if (entered && System::same_mask(again, settled)) {  // rounding kept the diode: finish the projection
            project_state(t);
            again = settle_diode_configuration(t, x_);
        }
        if (System::same_mask(again, settled)) return again;
        if (r == 15) throw_unsettled(t, "after 16 projections onto the modes it chose");
        // Back to a mode chosen before: each mode's projection puts some diode on the other side of its decision
        // by the quasi-steady offset of a fast mode (microvolts: an inductor current held at zero through off
        // conductances), a zero-current tie in all but name. The diodes that flip within the cycle keep their
        // state within a band four times that offset, so the next round settles.
        chosen.push_back(std::move(settled));
        const auto seen = std::find_if(chosen.begin(), chosen.end(),
                                       [&](const Mask& m) { return System::same_mask(m, again); });
        if (seen != chosen.end()) {
            mark_fighting(std::vector<Mask>(seen, chosen.end()));
            if (std::optional<Mask> quiet = settle_fight_off(t)) return *quiet;
            widen_fight_bands(t);
        }
        settled = std::move(again);
        partial = true;
        tie_settled = false;
    }
}

template <class System, class SwitchSource>
bool PEDSimulator<System, SwitchSource>::diode_past(std::size_t i, double t, const Eigen::VectorXd& x) {
    const TrackedDiode& d = diodes_[i];
    const auto [va, vb, magnitude] = sys_.node_voltages_with_magnitude(d.node_a, d.node_b, t, x);
    const bool on = diode_state_.get(d.bit);
    const double band = band_of(i, on, va, vb, magnitude);
    return on ? past_band(false, va - vb, band) : past_band(true, (va - vb) - d.v_threshold, band);
}

template <class System, class SwitchSource>
bool PEDSimulator<System, SwitchSource>::fast_window(const ModalBasis& basis, double& tau0, double& tau1,
                                                     int& n) const {
    const double rate = 100.0 / dt_max;
    if (!basis.valid || basis.V.rows() != x_.size()) return false;
    double slowest = std::numeric_limits<double>::infinity(), fastest = 0.0;
    for (Eigen::Index j = 0; j < basis.eigenvalues.size(); ++j)
        if (basis.eigenvalues[j].real() < -rate) {
            slowest = std::min(slowest, -basis.eigenvalues[j].real());
            fastest = std::max(fastest, std::abs(basis.eigenvalues[j]));
        }
    if (fastest == 0.0) return false;
    // From a hundredth of the fastest time constant to twenty of the slowest fast one, 16 points per decade.
    tau0 = 1e-2 / fastest;
    tau1 = 20.0 / slowest;
    n = std::max(2, static_cast<int>(std::ceil(16.0 * std::log10(tau1 / tau0))));
    return true;
}

template <class System, class SwitchSource>
void PEDSimulator<System, SwitchSource>::mark_steady(double t, const Eigen::VectorXd& x0) {
    steady_.assign(diodes_.size(), 0);
    if constexpr (System::kNative) {
        const ModalBasis& basis = sys_.projection_basis();
        double tau0 = 0.0, tau1 = 0.0;
        int n = 0;
        if (!fast_window(basis, tau0, tau1, n)) return;
        sys_.b_vector(t, scratch_);
        const Eigen::VectorXcd u = basis.V_inv * scratch_.cast<std::complex<double>>();
        ModalScratch ms;
        Eigen::VectorXd x_tau;
        std::fill(steady_.begin(), steady_.end(), 1);
        for (int k = 0; k <= n; ++k) {
            propagate_modal_coords(basis, x0, u, tau0 * std::pow(tau1 / tau0, static_cast<double>(k) / n), x_tau, ms);
            if (!x_tau.allFinite()) {
                std::fill(steady_.begin(), steady_.end(), 0);
                return;
            }
            for (std::size_t i = 0; i < diodes_.size(); ++i)
                if (steady_[i] && diode_past(i, t, x_tau)) steady_[i] = 0;
        }
    }
}

template <class System, class SwitchSource>
void PEDSimulator<System, SwitchSource>::keep_steady_after_projection(double t) {
    bool any = false;
    for (std::size_t i = 0; i < diodes_.size() && !any; ++i) any = diode_past(i, t, x_);
    if (!any) return;
    mark_steady(t, x_before_);
    widen_steady_bands(t);
}

template <class System, class SwitchSource>
void PEDSimulator<System, SwitchSource>::note_largest(const Eigen::VectorXd& x, double (&into)[2]) const {
    const auto* e = sys_.active_entry();
    if (!e || static_cast<Eigen::Index>(e->state_is_cap.size()) != x.size()) return;
    for (Eigen::Index j = 0; j < x.size(); ++j) {
        double& s = into[e->state_is_cap[static_cast<std::size_t>(j)] ? 1 : 0];
        if (std::isfinite(x[j])) s = std::max(s, std::abs(x[j]));
    }
}

template <class System, class SwitchSource>
bool PEDSimulator<System, SwitchSource>::idle_settling(const Eigen::MatrixXcd& U, const Eigen::VectorXd& x_end) const {
    const auto* e = sys_.active_entry();
    if (!e || static_cast<Eigen::Index>(e->state_is_cap.size()) != x_.size()) return false;
    double scale[2] = {carried_[0], carried_[1]};  // largest inductor current, largest capacitor voltage
    for (Eigen::Index j = 0; j < x_.size(); ++j) {
        double& s = scale[e->state_is_cap[static_cast<std::size_t>(j)] ? 1 : 0];
        s = std::max({s, std::abs(x_[j]), std::abs(x_end[j])});
    }
    for (Eigen::Index j = 0; j < x_.size(); ++j)
        if (!(U.row(j).cwiseAbs().sum() <= kIdleFraction * scale[e->state_is_cap[static_cast<std::size_t>(j)] ? 1 : 0]))
            return false;
    return true;
}

template <class System, class SwitchSource>
bool PEDSimulator<System, SwitchSource>::enter_fast_transient(double t) {
    const ModalBasis& basis = sys_.projection_basis();
    double tau0 = 0.0, tau1 = 0.0;
    int n = 0;
    steady_.clear();
    if (!fast_window(basis, tau0, tau1, n)) return false;
    const double rate = 100.0 / dt_max;
    const Eigen::VectorXcd& lambda = basis.eigenvalues;
    std::vector<Eigen::Index> fast;
    for (Eigen::Index j = 0; j < lambda.size(); ++j)
        if (lambda[j].real() < -rate) fast.push_back(j);
    sys_.b_vector(t, scratch_);
    const Eigen::VectorXcd z = basis.V_inv * x_.cast<std::complex<double>>();
    Eigen::VectorXcd w = basis.V_inv * scratch_.cast<std::complex<double>>();
    add_constant_state_feed(basis, z, w);
    // The transient the projection jumps over: the slow modes held where they are, as the projection holds them.
    // x(τ) = x(∞) + Re Σ_fast V_j·(z_j − q_j)·e^(λ_j·τ), q_j = −w_j/λ_j the quasi-steady value.
    Eigen::VectorXcd z_end = z;
    Eigen::MatrixXcd U(x_.size(), static_cast<Eigen::Index>(fast.size()));
    for (std::size_t k = 0; k < fast.size(); ++k) {
        const Eigen::Index j = fast[k];
        z_end[j] = -w[j] / lambda[j];
        U.col(static_cast<Eigen::Index>(k)) = basis.V.col(j) * (z[j] - z_end[j]);
    }
    const Eigen::VectorXd x_end = (basis.V * z_end).real();
    if (!x_end.allFinite()) return false;
    if (idle_settling(U, x_end)) return false;
    Eigen::VectorXcd e(static_cast<Eigen::Index>(fast.size()));
    Eigen::VectorXd x_tau;
    // A diode past its decision there enters the transient unless the transient as it runs (the slow modes
    // drifting beside it) keeps its flag throughout: then the past is the projection's lag, not the run's. That
    // is asked only of a diode found past. The entry stays on this transient, which keeps the event's time: the
    // exact one is the state up to twenty fast time constants later.
    const Eigen::VectorXd x_start = x_;
    const auto any_past = [&](double tau) {
        for (std::size_t m = 0; m < fast.size(); ++m) e[static_cast<Eigen::Index>(m)] = std::exp(lambda[fast[m]] * tau);
        x_tau = x_end + (U * e).real();
        for (std::size_t i = 0; i < diodes_.size(); ++i) {
            if (!steady_.empty() && steady_[i]) continue;
            if (!diode_past(i, t, x_tau)) continue;
            if (steady_.empty()) {
                mark_steady(t, x_start);
                if (steady_[i]) continue;
            }
            return true;
        }
        return false;
    };
    double before = 0.0;
    for (int k = 0; k <= n; ++k) {
        const double tau = tau0 * std::pow(tau1 / tau0, static_cast<double>(k) / n);
        if (!any_past(tau)) {
            before = tau;
            continue;
        }
        // Past at the transient's end only: the settling after the projection decides it as before.
        if (k == n) return false;
        // The diode decides where it leaves its band, not at the sample after: in between it carries the
        // transient's current against its direction (a charge pump's diode the first sample past the edge).
        double lo = before, hi = tau;
        for (int it = 0; it < 64 && lo < hi; ++it) {
            const double mid = 0.5 * (lo + hi);
            if (mid <= lo || mid >= hi) break;
            (any_past(mid) ? hi : lo) = mid;
        }
        any_past(hi);
        x_ = x_tau;
        return true;
    }
    return false;
}

template <class System, class SwitchSource>
void PEDSimulator<System, SwitchSource>::set_probes(double t, double dt) {
    probes_.clear();
    if constexpr (System::kNative) {
        if (!has_diodes()) return;
        const ModalBasis& basis = sys_.projection_basis();
        if (!basis.valid || basis.V.rows() != x_.size()) return;
        const Eigen::VectorXcd& lambda = basis.eigenvalues;
        // Modes that the step does not outlast are seen at its ends; those the projection holds on their
        // quasi-steady value (every event projects them) have no transient left.
        const double held = enable_event_projection ? held_rate_ : std::numeric_limits<double>::infinity();
        const auto decays_inside = [&](Eigen::Index j) {
            const double decay = -lambda[j].real();
            return (decay * dt > 1.0 || std::abs(lambda[j].imag()) * dt > kProbeTurn) && decay <= held;
        };
        bool any = false;
        for (Eigen::Index j = 0; j < lambda.size() && !any; ++j) any = decays_inside(j);
        if (!any) return;
        sys_.b_vector(t, scratch_);
        probe_z_.noalias() = basis.V_inv * x_.cast<std::complex<double>>();
        probe_w_.noalias() = basis.V_inv * scratch_.cast<std::complex<double>>();
        add_constant_state_feed(basis, probe_z_, probe_w_);
        const double scale = std::max(1.0, x_.cwiseAbs().maxCoeff());
        for (Eigen::Index j = 0; j < lambda.size(); ++j) {
            if (!decays_inside(j)) continue;
            // A mode the state leaves at rest moves nothing.
            const double offset =
                std::abs(probe_z_[j] + probe_w_[j] / lambda[j]) * basis.V.col(j).cwiseAbs().maxCoeff();
            if (!(offset > 1e-12 * scale)) continue;
            const double decay = -lambda[j].real();
            if (decay * dt > 1.0)
                for (double c : {0.25, 0.5, 1.0, 2.0, 4.0, 8.0})
                    if (c / decay < dt) probes_.push_back(t + c / decay);
            // A ring that the step covers a sixteenth of a turn or more: its crest may carry a diode past its
            // decision and back between two probes a quarter turn apart (the steps' own limit).
            const double omega = std::abs(lambda[j].imag());
            if (omega * dt > kProbeTurn)
                for (int k = 1; k < 64 && k * kProbeTurn < omega * dt; ++k) probes_.push_back(t + k * kProbeTurn / omega);
        }
        std::sort(probes_.begin(), probes_.end());
        probes_.erase(std::unique(probes_.begin(), probes_.end()), probes_.end());
    }
}

template <class System, class SwitchSource>
void PEDSimulator<System, SwitchSource>::widen_steady_bands(double t) {
    for (std::size_t i = 0; i < diodes_.size() && i < steady_.size(); ++i) {
        if (!steady_[i]) continue;
        const TrackedDiode& d = diodes_[i];
        const auto [va, vb] = sys_.node_voltages(d.node_a, d.node_b, t, x_);
        const bool on = diode_state_.get(d.bit);
        const double g = on ? -(va - vb) : (va - vb) - d.v_threshold;  // > 0: past toward the other flag
        if (!(g > 0.0)) continue;
        const double cap = 1e-3 * std::max({1.0, std::abs(va), std::abs(vb), std::abs(d.v_threshold)});
        fight_band_[i] = std::max(fight_band_[i], std::min(2.0 * g, cap));
    }
}

template <class System, class SwitchSource>
void PEDSimulator<System, SwitchSource>::mark_fighting(const std::vector<Mask>& cycle) {
    fighting_.assign(diodes_.size(), 0);
    for (std::size_t i = 0; i < diodes_.size(); ++i)
        for (const Mask& m : cycle)
            if (m.get(diodes_[i].bit) != cycle.front().get(diodes_[i].bit)) fighting_[i] = 1;
}

template <class System, class SwitchSource>
std::optional<typename System::Mask> PEDSimulator<System, SwitchSource>::settle_fight_off(double t) {
    const Eigen::VectorXd x_saved = x_;
    const Mask state_saved = diode_state_, mask_saved = sys_.current_mask();
    for (std::size_t i = 0; i < diodes_.size(); ++i)
        if (fighting_[i]) diode_state_.set(diodes_[i].bit, false);
    const Mask off = merge_gate_and_diode_bits(mask_saved);
    if (!System::same_mask(off, mask_saved)) sys_.set_mask(off);
    project_state(t);
    Mask quiet = settle_diode_configuration(t, x_);
    if (System::same_mask(quiet, off)) return quiet;
    x_ = x_saved;
    diode_state_ = state_saved;
    sys_.set_mask(mask_saved);
    return std::nullopt;
}

template <class System, class SwitchSource>
void PEDSimulator<System, SwitchSource>::widen_fight_bands(double t) {
    for (std::size_t i = 0; i < diodes_.size(); ++i) {
        const TrackedDiode& d = diodes_[i];
        if (!fighting_[i]) continue;
        const auto [va, vb] = sys_.node_voltages(d.node_a, d.node_b, t, x_);
        const double offset = std::abs(va - vb - (diode_state_.get(d.bit) ? 0.0 : d.v_threshold));
        // Never beyond a thousandth of the diode's voltages: a larger offset is a real decision.
        const double cap = 1e-3 * std::max({1.0, std::abs(va), std::abs(vb), std::abs(d.v_threshold)});
        fight_band_[i] = std::max(fight_band_[i], std::min(4.0 * offset, cap));
    }
}

template <class System, class SwitchSource>
void PEDSimulator<System, SwitchSource>::throw_unsettled(double t, const char* cause) const {
    std::string labels;
    for (std::size_t i = 0; i < diodes_.size(); ++i) labels += (i ? ", " : "") + diodes_[i].label;
    throw std::runtime_error(fmt::format(
        "PEDSimulator: diode configuration did not settle {} at t = {:.9g} (diodes: {}) \xE2\x80\x94 each "
        "decision undoes another, so no on/off state of these diodes agrees with the voltages it produces (e.g. a "
        "diode with a negative V_th, or diodes that fight over one node). Give the diodes V_th >= 0, put an RC "
        "snubber or a resistor across the fighting ones, or run the circuit with run_transient, whose fixed-step "
        "diode iteration settles such a configuration within the step.",
        cause, t, labels));
}

template <class System, class SwitchSource>
bool PEDSimulator<System, SwitchSource>::project_state(double t) {
    sys_.b_vector(t, scratch_);
    x_before_ = x_;
    if constexpr (System::kNative) {
        // Only exact steps follow a fast mode that the projection leaves as it is; the explicit pair would have to
        // resolve it step by step, so in its modes every mode faster than 100/dt_max is held, as its split does.
        const bool exact = sys_.modal_available();
        const auto* e = sys_.active_entry();
        note_largest(x_, event_scale_);
        x_ = project_fast_modes(sys_.projection_basis(), scratch_, x_, 100.0 / dt_max, controller.rtol,
                                exact ? controller.atol : std::numeric_limits<double>::infinity(), &held_rate_,
                                e ? &e->state_is_cap : nullptr, event_scale_);
    }
    else x_ = project_fast_modes(sys_.A_matrix_ref(), scratch_, x_, 100.0 / dt_max, controller.rtol, controller.atol);
    return x_ != x_before_;
}

template <class System, class SwitchSource>
void PEDSimulator<System, SwitchSource>::throw_progress(double t) const {
    std::string msg = fmt::format(
        "PEDSimulator: no meaningful progress \xE2\x80\x94 100000 steps advanced simulated time by only {:.3e} s (t = "
        "{:.9g}). The integrator is grinding on a time constant far below dt_max and will not recover.",
        progress_.advanced_since_check(t), t);
    if (has_diodes())
        msg += " The usual cause with PWL diodes is DISCONTINUOUS CONDUCTION: at turn-off the circuit enters an idle "
               "mode whose time constant is L*g_off (~1e-13 s), which an explicit integrator must resolve step by "
               "step. The event projection and the explicit steps hold that mode on its quasi-steady value; seeing "
               "this error means enable_event_projection is off or the mode's eigenbasis is defective. Run the "
               "circuit with run_transient, whose implicit solver holds DCM regardless.";
    throw std::runtime_error(msg);
}

}  // namespace dsed
