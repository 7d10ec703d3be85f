#pragma once
// Records and rules shared by the event-driven simulators: the run result and its event log, the gate-landing
// tolerance, the probe just after an edge, the step cap and the checks every run makes before its first step.
//
// A simulator is a template over a System and a switch source:
//   System: `using Mask`; `static constexpr bool kNative` (exact steps, diode tracking and projection exist only
//   over the native circuit adapter); set_mask(const Mask&); Mask current_mask(); Eigen::Index n_state();
//   rhs(t, x, out) (out = A·x + b(t)); b_vector(t, out); const Eigen::MatrixXd& A_matrix_ref() (A of the active
//   mode, valid until the next set_mask); static bool same_mask(const Mask&, const Mask&); std::uint32_t
//   mode_id_of(const Mask&).
//   Switch source: Mask gate(double t); double next_edge_after(double t) (non-finite: no edge known).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <fmt/format.h>

#include "engine/chunked_store.hpp"

namespace dsed {

// Polled once per step of a run; returning false ends the run where it is (may be empty).
using ShouldContinueFn = std::function<bool()>;

template <class Mask>
struct EventLogEntry {
    double t = 0.0;
    std::string name;
    std::int32_t predicate_type = 0;
    Mask old_mask;
    Mask new_mask;
    std::int32_t integrator_used = -1;  // automatic run only: 1 BDF2, 0 Dormand-Prince; -1 elsewhere
};

// Storing the sample (or logging the event) at t ran out of memory, with `samples` samples of `width` values each
// and `events` events stored before it: a std::bad_alloc, as the failed allocation was, carrying what the run's
// caller names it by.
class StoreMemoryError : public std::bad_alloc {
public:
    StoreMemoryError(bool event_, double t_, std::uint64_t samples_, std::uint64_t width_,
                     std::uint64_t events_) noexcept
        : event(event_), t(t_), samples(samples_), width(width_), events(events_) {}
    const char* what() const noexcept override { return "memory ran out storing what the run records"; }
    bool event;
    double t;
    std::uint64_t samples;
    std::uint64_t width;
    std::uint64_t events;
};

template <class Mask>
struct PedRunResult {
    ChunkedStore<double> times;
    ChunkedStore<double> states;  // row-major, state_size values per stored sample
    Eigen::Index state_size = 0;
    ChunkedStore<Mask> masks;  // the system's mask at each stored sample
    std::vector<EventLogEntry<Mask>> event_log;
    std::uint64_t n_accept = 0;
    std::uint64_t n_reject = 0;
    std::uint64_t n_events = 0;
    std::uint64_t n_rk45_steps = 0;  // automatic run only
    std::uint64_t n_bdf2_steps = 0;  // automatic run only
    double cpu_time_seconds = 0.0;

    std::size_t num_samples() const noexcept { return times.size(); }
    Eigen::Map<const Eigen::VectorXd> state(std::size_t i) const {
        return {state_size > 0 ? states.row(i) : nullptr, state_size};
    }
    void store(double t, const Eigen::VectorXd& x, const Mask& m) {
        if (times.empty()) states.set_width(static_cast<std::size_t>(x.size()));
        try {
            times.push_back(t);
            states.append(x.data(), static_cast<std::size_t>(x.size()));
            masks.push_back(m);
        } catch (const std::bad_alloc&) {
            // A sample counts once all three of its parts are in.
            throw StoreMemoryError(false, t,
                                   std::min({times.size(), states.size() / std::max<std::size_t>(x.size(), 1),
                                             masks.size()}),
                                   static_cast<std::uint64_t>(x.size()), event_log.size());
        }
    }
    void log_event(EventLogEntry<Mask>&& e) {
        try {
            event_log.push_back(std::move(e));
        } catch (const std::bad_alloc&) {
            throw StoreMemoryError(true, e.t, num_samples(), static_cast<std::uint64_t>(state_size),
                                   event_log.size());
        }
    }
};

constexpr std::uint64_t kMaxSteps = 10000000;

// The samples a run stores at the least: sample 0, then one per store_every of the steps that t_end takes when
// none is longer than `longest_step`. 1 where the run refuses its arguments itself (a step or t_end out of range,
// more steps than the cap).
inline std::uint64_t least_stored_samples(double t_end, double longest_step, std::uint64_t store_every) {
    if (!(t_end > 0.0) || !(longest_step > 0.0) || store_every == 0 || !std::isfinite(t_end)) return 1;
    const double steps = std::ceil(t_end / longest_step);
    if (!(steps <= static_cast<double>(kMaxSteps))) return 1;
    return 1 + static_cast<std::uint64_t>(steps) / store_every;
}

// The engine's time tolerance at t: a step that ends this close to a gate edge lands on it.
inline double time_tolerance(double t) { return std::max(1e-12, 1.7763568394002505e-15 * std::abs(t)); }
inline bool lands_on(double t, double tb) {
    return std::abs(t - tb) <= time_tolerance(std::max(std::abs(tb), std::abs(t)));
}
// The switch source is probed just after an edge.
inline double probe_after(double t) { return t + std::max(1e-15, 8.881784197001252e-16 * std::abs(t)); }

inline bool all_finite(const Eigen::VectorXd& v) { return v.allFinite(); }

// Native systems: puts back in x the current sums that the active mode's node groups tied only through inductors
// fix (see pwl::InductorTie). A run starts and restarts after an edge from them, and the steps keep them only up to
// rounding, which such a group's voltage amplifies. Returns whether x moved (stages computed from x are then stale).
template <class System>
bool restore_inductor_ties(System& sys, Eigen::VectorXd& x) {
    if constexpr (System::kNative) return sys.restore_inductor_ties(x);
    else return false;
}

// A gate boundary that leaves no room for a step (the next edge is not after t). The switch source must announce
// edges later than t: an edge before t would move time backwards, and the same edge returned over and over would
// commit it forever without advancing.
class StallGuard {
public:
    void check(const char* who, double t, double tb) {
        if (tb < t)
            throw std::runtime_error(fmt::format(
                "{}: the switch source's next edge after t = {:.9g} is {}, before t; next_edge_after must return a "
                "later time",
                who, t, tb));
        if (++count_ > 1000)
            throw std::runtime_error(fmt::format(
                "{}: the switch source's next edge after t = {:.9g} does not advance; next_edge_after must return a "
                "time later than its argument",
                who, t));
    }
    void reset() noexcept { count_ = 0; }

private:
    std::uint64_t count_ = 0;
};

// The boundary of the next step: the switch source's next edge, or, where it knows none (a non-finite answer), a
// poll `poll` ahead. A schedule is a function of time, so a poll that finds the gate mask changed locates the
// change by bisection on the schedule, to the time tolerance: the edge takes effect there rather than up to a
// poll late. (A pulse that starts and ends between two polls is not seen.) A boundary found by polling is kept
// until the run reaches it, so steps cut short by the step controller or a state event poll nothing.
//
// An announced edge at which the gate did not change (the run reports it through unchanged()) may have a change
// just after it that the source does not announce again: a source whose edge times round before its own masks
// change. Before the run goes on to the following edge, the gate just short of that edge (or at t_end) is
// compared with the one in force; a change found there is located by bisection as a polled one is, and kept as
// the boundary.
template <class Mask>
class EdgeFinder {
public:
    // same(a, b): the two gate masks are equal. t_end bounds the poll.
    template <class Source, class Same>
    double next(const Source& sw, double t, double t_end, double poll, Same&& same) {
        const double edge = sw.next_edge_after(t);
        if (std::isfinite(edge)) {
            known_ = false;
            if (caught_ && t < t_b_ && !lands_on(t, t_b_)) return std::min(t_b_, edge);
            caught_ = false;
            if (!recheck_) return edge;
            recheck_ = false;
            // Just short of the edge, never before halfway to it, or at the run's end; masks that do not equal
            // themselves (Python objects without equality) cannot be compared.
            const double q = std::min(edge - std::min(0.5 * (edge - t), 4.0 * time_tolerance(edge)), t_end);
            if (!(q > t) || !same(in_force_, in_force_)) return edge;
            Mask after = sw.gate(q);
            if (same(after, in_force_)) return edge;
            caught_ = true;
            t_b_ = first_change(sw, t, q, in_force_, after, same);
            return t_b_;
        }
        if (known_ && t < t_b_ && !lands_on(t, t_b_)) return t_b_;
        // The gate in force after t: the one found at the boundary just reached, else the one at t.
        Mask before = known_ ? std::move(at_b_) : sw.gate(t);
        double lo = t, hi = std::max(std::min(t + poll, t_end), std::nextafter(t, INFINITY));
        Mask after = sw.gate(hi);
        // Masks that do not even equal themselves (Python objects without equality) cannot be bisected: the
        // change then stands at the poll.
        if (!same(after, before) && same(sw.gate(hi), after)) hi = first_change(sw, lo, hi, before, after, same);
        known_ = true;
        t_b_ = hi;
        at_b_ = std::move(after);
        return hi;
    }

    // The gate edge just reached changed nothing: `gate` is the source's gate after it, still the one in force.
    void unchanged(Mask gate) {
        recheck_ = true;
        in_force_ = std::move(gate);
    }

private:
    // The first change of the gate from `before` within (lo, hi], where it is `after`, to the time tolerance;
    // `after` becomes the gate found there.
    template <class Source, class Same>
    static double first_change(const Source& sw, double lo, double hi, const Mask& before, Mask& after, Same& same) {
        const double tol = time_tolerance(hi);
        for (int i = 0; i < 64 && hi - lo > tol; ++i) {
            const double mid = lo + 0.5 * (hi - lo);
            Mask m = sw.gate(mid);
            if (same(m, before)) {
                lo = mid;
            } else {
                hi = mid;
                after = std::move(m);
            }
        }
        return hi;
    }

    bool known_ = false;
    double t_b_ = 0.0;  // the boundary last found by polling or by a recheck
    Mask at_b_{};       // the gate mask there (polling)
    bool caught_ = false;   // t_b_ is a change found after an unchanged edge, kept until the run reaches it
    bool recheck_ = false;  // the last edge reached changed nothing
    Mask in_force_{};       // the gate after it
};

// Every 100000 steps the steps since the last check are judged. A run is stuck when at their pace it would need
// more steps than the cap to reach t_end (edges or steps that no longer move time): it stops at once instead of
// grinding to the cap. A run that advances at the pace of its gate edges and can finish is not stopped. The
// explicit run also calls the steps slow when they advanced less than a threshold (a hundred of its longest
// steps, or a tenth of the run): its Dormand-Prince steps then grind on a time constant far below dt_max.
class ProgressGuard {
public:
    static constexpr std::uint64_t kInterval = 100000;
    void start(double t_end, double slow_threshold = 0.0) noexcept {
        t_end_ = t_end;
        threshold_ = slow_threshold;
        last_t_ = 0.0;
        last_steps_ = 0;
        next_ = kInterval;
    }
    // At a check, `fail(stuck)` is called for stuck or slow steps; it throws, or returns to let the run go on.
    template <class Fail>
    void check(std::uint64_t steps, double t, Fail&& fail) {
        if (steps < next_) return;
        const bool stuck = !(steps_needed(steps, t) <= static_cast<double>(kMaxSteps));
        if (stuck || t - last_t_ < threshold_) fail(stuck);
        last_t_ = t;
        last_steps_ = steps;
        next_ = steps + kInterval;
    }
    double advanced_since_check(double t) const noexcept { return t - last_t_; }
    // The steps the whole run would take at the pace of the steps since the last check (inf when they did not
    // advance).
    double steps_needed(std::uint64_t steps, double t) const noexcept {
        const double per_step = (t - last_t_) / static_cast<double>(steps - last_steps_);
        if (!(per_step > 0.0)) return INFINITY;
        return static_cast<double>(steps) + (t_end_ - t) / per_step;
    }
    double t_end() const noexcept { return t_end_; }

private:
    double t_end_ = 0.0;
    double threshold_ = 0.0;
    double last_t_ = 0.0;
    std::uint64_t last_steps_ = 0;
    std::uint64_t next_ = kInterval;
};

// What holds a stuck run's steps short.
constexpr const char* kEdgeCause =
    "the switch source announces gate edges closer together than the step (check its next_edge_after)";
constexpr const char* kPollCause =
    "the switch source announces no gate edges (it has no next_edge_after), so the run polls it every tenth of "
    "the step and no step is longer; give the schedule a next_edge_after (or use a native schedule), raise the "
    "step, or shorten t_end";

// Whether a switch source can announce its gate edges; one that cannot is polled every tenth of the step.
template <class Source, class = void>
struct HasKnowsEdges : std::false_type {};
template <class Source>
struct HasKnowsEdges<Source, std::void_t<decltype(std::declval<const Source&>().knows_edges())>> : std::true_type {};
template <class Source>
bool announces_edges(const Source& sw) {
    if constexpr (HasKnowsEdges<Source>::value)
        return sw.knows_edges();
    else
        return true;
}
constexpr const char* kStiffCause =
    "the Dormand-Prince steps resolve a time constant far below dt_max (a stiffer mode than the stiffness test "
    "sent to BDF2)";

// The message of a stuck run.
[[noreturn]] inline void throw_stuck(const char* who, const ProgressGuard& guard, std::uint64_t steps, double t,
                                     const char* cause) {
    throw std::runtime_error(fmt::format(
        "{}: no meaningful progress \xE2\x80\x94 {} steps advanced simulated time by only {} s (t = {:.9g}); at that "
        "pace reaching t_end = {:.9g} takes about {:.3g} steps, beyond the cap of {}: {}",
        who, ProgressGuard::kInterval, guard.advanced_since_check(t), t, guard.t_end(), guard.steps_needed(steps, t),
        kMaxSteps, cause));
}

// A run whose step ceiling cannot reach t_end within the step cap is refused before it starts.
inline void require_reachable_end(const char* who, double t_end, const char* step_name, double longest_step) {
    if (t_end > 0.0 && t_end / longest_step > static_cast<double>(kMaxSteps))
        throw std::invalid_argument(fmt::format(
            "{}: t_end / {} = {:.6g} steps exceed the cap of {} steps; raise {} or shorten t_end", who, step_name,
            t_end / longest_step, kMaxSteps, step_name));
}

// The same for a switch source polled every `poll` (`poll_name`, a tenth of `step_name`).
inline void require_reachable_end_polled(const char* who, double t_end, const char* step_name,
                                         const char* poll_name, double poll) {
    if (t_end > 0.0 && t_end / poll > static_cast<double>(kMaxSteps))
        throw std::invalid_argument(fmt::format(
            "{}: t_end / {} = {:.6g} steps exceed the cap of {} steps: the switch source announces no gate edges "
            "(it has no next_edge_after), so the run polls it every {} = {:.6g} s and no step is longer; give the "
            "schedule a next_edge_after (or use a native schedule), raise {}, or shorten t_end",
            who, poll_name, t_end / poll, kMaxSteps, poll_name, poll, step_name));
}

// A step proposal that shrank to nothing while the boundary is still ahead.
[[noreturn]] inline void throw_collapsed(const char* who, double h, double t) {
    throw std::runtime_error(fmt::format("{}: the step size collapsed to {} at t = {:.9g}", who, h, t));
}

using Clock = std::chrono::steady_clock;
inline double seconds_since(Clock::time_point t0) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count()) /
           1e9;
}

// Up-front checks of a run's arguments: a step <= 0 never advances and store_every 0 divides by zero.
inline void require_positive_step(const char* who, const char* name, double v) {
    if (!(std::isfinite(v) && v > 0.0))
        throw std::invalid_argument(fmt::format("{}: {} must be finite and > 0 (got {})", who, name, v));
}
inline void require_store_every(const char* who, std::uint64_t store_every) {
    if (store_every == 0) throw std::invalid_argument(fmt::format("{}: store_every must be >= 1 (got 0)", who));
}
inline void require_tolerances(const char* who, double rtol, double atol) {
    if (!(std::isfinite(rtol) && rtol >= 0.0))
        throw std::invalid_argument(fmt::format("{}: rtol must be finite and >= 0 (got {})", who, rtol));
    require_positive_step(who, "atol", atol);
}
// Simulated time starts at 0; an end at or before it runs no step, and the result holds sample 0 alone.
inline void require_end_time(const char* who, double t_end) {
    if (!std::isfinite(t_end)) throw std::invalid_argument(fmt::format("{}: t_end must be finite (got {})", who, t_end));
}
inline void require_initial_state(const char* who, const Eigen::VectorXd& x0) {
    if (x0.size() == 0) throw std::invalid_argument(fmt::format("{}: x0 is empty (the system has no states)", who));
    if (!x0.allFinite()) throw std::invalid_argument(fmt::format("{}: x0 holds a non-finite value", who));
}
inline void require_state_length(const char* who, const char* name, Eigen::Index got, Eigen::Index expected) {
    if (got != expected)
        throw std::invalid_argument(
            fmt::format("{}: {} has {} entries but the system has {} states", who, name, got, expected));
}

}  // namespace dsed
