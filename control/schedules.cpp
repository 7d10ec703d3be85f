#include "control/schedules.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "control/periodic.hpp"
#include "numerics/out_of_memory.hpp"

namespace sources {

using topology::SwitchStateMask;

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kEdgeMargin = 1e-15;
// Periods searched past floor(t / T) before giving up on the candidate formulas (rounding can make the first
// period's candidates land on t itself).
constexpr int kEdgeSearchPeriods = 4;

using schedule_detail::unit_remainder;

// Carrier position in [0, T).
inline double carrier_position(double x, double T) { return control_detail::into_period(std::fmod(x, T), T); }

inline double clamp_dead_time(double dead_time, double T) { return std::max(0.0, std::min(dead_time, T / 2.0)); }

inline double clamp_unit(double s) { return std::max(-1.0, std::min(1.0, s)); }

// High side on before tau - d; low side on from tau until T - d; never both.
inline void half_bridge(SwitchStateMask& m, double ph, double tau, double d, double T, std::uint64_t hs,
                        std::uint64_t ls) {
    if (ph < tau - d)
        m.set(hs, true);
    else if (tau <= ph && ph < T - d)
        m.set(ls, true);
}

// An all-off mask of `num_switches`; memory that runs out names `where` and the mask's bytes.
SwitchStateMask named_mask(std::uint64_t num_switches, std::string_view where) {
    try {
        return SwitchStateMask(num_switches);
    } catch (const std::bad_alloc&) {
        throw analysis::OutOfMemory(fmt::format("{}: memory ran out making a mask of {} switches ({} bytes)", where,
                                                num_switches, 8 * (num_switches / 64 + (num_switches % 64 != 0))));
    }
}

// Branch ids are 32-bit, so no circuit has a wider mask; refusing here keeps an absurd width from reaching the
// allocator on every evaluation.
SwitchStateMask zero_mask(std::uint64_t num_switches, const char* where) {
    constexpr std::uint64_t kMaxWidth = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    if (num_switches > kMaxWidth)
        throw std::invalid_argument(fmt::format("{}: num_switches {} exceeds the largest possible circuit ({} switches)",
                                                where, num_switches, kMaxWidth));
    return named_mask(num_switches, where);
}

// Non-finite arguments are refused when the schedule is made, not met as a silent all-off or NaN mask at every
// step.
void require_finite_args(const char* where, std::initializer_list<std::pair<const char*, double>> args) {
    for (const auto& [name, v] : args)
        if (!std::isfinite(v)) throw std::invalid_argument(fmt::format("{}: {} must be finite, got {}", where, name, v));
}

// A dead time over half a period is clamped to T/2; past the rounding of T/2 (a caller's 0.5/f may land an ulp
// above the maker's T/2) the caller hears of it, with what the clamp leaves of the legs (`consequence`).
template <class Consequence>
void note_dead_time(ScheduleNotes* notes, const char* where, double dead_time, double frequency,
                    Consequence&& consequence) {
    if (notes == nullptr || !(frequency > 0.0)) return;  // the all-off schedule has no period
    const double half = (1.0 / frequency) / 2.0;
    if (!(dead_time > half * (1.0 + 1e-12))) return;
    notes->push_back(fmt::format("{}: dead_time {} s is longer than half a period (T/2 = {} s at {} Hz) and is "
                                 "clamped to T/2; {}",
                                 where, dead_time, half, frequency, consequence()));
}

// One switch for both devices of a leg: its bit is set whenever either device's rule sets it.
void note_shared_leg(ScheduleNotes* notes, const char* where, const char* hs_name, std::uint64_t hs,
                     const char* ls_name, std::uint64_t ls, double dead_time) {
    if (notes == nullptr || hs != ls) return;
    notes->push_back(fmt::format(
        "{}: {} and {} are both {}; that switch takes both devices' turns: it is on whenever either device of the "
        "leg would be, {}",
        where, hs_name, ls_name, hs,
        dead_time > 0.0 ? "and off only during the dead times" : "so with no dead time it stays on throughout"));
}

std::string percent(double fraction) { return fmt::format("{:.4g} %", 100.0 * fraction); }

// What a sine-triangle leg keeps with its dead time clamped to T/2: the device of the reference's sign conducts
// for |s|/2 of each carrier period.
std::string spwm_half_period_dead_time(double modulation_index) {
    const double peak = std::min(1.0, std::fabs(modulation_index));
    if (peak == 0.0) return "with modulation_index 0 both devices of every leg stay off for the whole period";
    return fmt::format("a leg then has one device on for |s|/2 of each carrier period (s = its reference, "
                       "modulation_index·sin clamped to [-1, 1]: at most {}) and both off where the reference "
                       "crosses zero",
                       percent(0.5 * peak));
}

// Guard against answers that rounding put on or before t, for t far from the origin.
inline double strictly_after(double c, double t) { return c > t ? c : std::nextafter(t, std::numeric_limits<double>::infinity()); }

constexpr double kInf = std::numeric_limits<double>::infinity();

// How far a hold stops short of the point where the mask may change: far more than the rounding of the carrier
// position (a few ulps of |x|, the time shifted by the schedule's phase) and of the thresholds can move it.
inline double hold_margin(double T, double t, double x) { return 1e-6 * T + 1e-12 * (std::fabs(t) + std::fabs(x)); }

// Whether a hold can be claimed at all: not for NaN, nor where one period is below the rounding of the position.
inline bool holdable(double x, double T) { return std::fabs(x) / T < 1e15; }

inline double hold_after(double t, double span, double margin) {
    const double hold = t + span - margin;
    return hold > t ? hold : t;
}

// Time until a carrier position ph in [0, T) reaches the nearest fixed threshold above it, or the wrap at T.
// Thresholds are compared as the masks compare them (ph < thr), so one equal to ph is already passed.
template <std::size_t N>
double time_to_next_threshold(double ph, double T, const std::array<double, N>& thresholds) {
    double next = T;
    for (const double thr : thresholds)
        if (thr > ph && thr < next) next = thr;
    return next - ph;
}

// How far rounding can put an edge's formula from the first time the schedule's own evaluation changes there: a
// few ulps of the shifted time x = t - shift, of the shift and of t (each rounds once or twice on either side),
// never more than a quarter period, beyond which the window would reach the neighbouring edges.
inline double edge_window(double t, double shift, double T) {
    constexpr double kUlps = 64.0 * 2.220446049250313e-16;
    return std::min(0.25 * T, kUlps * (std::fabs(shift) + std::fabs(t - shift) + std::fabs(t) + 2.0 * T));
}

// The first representable time within [c - w, c + w] at which `past` (the schedule's own test of one edge: false
// before it, true after) holds: where its mask really changes, which the formula's c, off by rounding, may miss
// by ulps of the shift either way (a run probing just past a c before the change would see the old mask). Left
// at c when the test does not flip once inside the window. The flip is bracketed by doubling the distance from c
// (it is mostly an ulp or two away), then bisected; both end within about 1100 halvings or doublings.
template <class Past>
double first_past(double c, double w, Past&& past) {
    const bool at = past(c);
    double lo = c, hi = c;
    const double unit = std::max(std::fabs(c) * 2.220446049250313e-16, std::numeric_limits<double>::denorm_min());
    for (double d = unit;; d *= 2.0) {
        if (!(d <= w)) return c;
        const double s = at ? c - d : c + d;
        if (past(s) != at) {
            (at ? lo : hi) = s;
            break;
        }
        (at ? hi : lo) = s;
    }
    for (;;) {
        const double mid = lo + 0.5 * (hi - lo);
        if (!(lo < mid && mid < hi)) break;
        (past(mid) ? hi : lo) = mid;
    }
    return hi;
}

// Next edge of a carrier x = t - shift with fixed thresholds (seconds into the period; those outside (0, T) never
// fire): of the candidates shift + (T·k + thr) and the period start shift + (k + 1)·T, the earliest later than
// t + 1e-15, period by period. With shift 0 and threshold T·D these are NativePwm2Switch's formula; each
// candidate is then moved, by an ulp or a few of the shift, to the first time the schedule's own evaluation has
// changed (first_past). past(s, i) tests threshold i at s as the mask does, past(s, N) whether the
// carrier has wrapped (is in the first half of its period). Only candidates that can still be the answer are
// moved (a move stays within the window).
template <std::size_t N, class Past>
double carrier_next_edge(double t, double shift, double T, const std::array<double, N>& thresholds, Past&& past) {
    if (!std::isfinite(t)) return kInf;
    const double k = std::floor((t - shift) / T);
    const double limit = t + kEdgeMargin;
    const double w = edge_window(t, shift, T);
    // From the period before: within rounding of a period start the quotient rounds up to the next period while
    // the carrier, an exact remainder, has yet to wrap.
    for (int j = -1; j < kEdgeSearchPeriods; ++j) {
        double best = kInf;
        const auto take = [&](double c, std::size_t i) {
            if (!(c + w > limit && c - w < best)) return;
            const double r = first_past(c, w, [&](double s) { return past(s, i); });
            if (r > limit && r < best) best = r;
        };
        for (std::size_t i = 0; i < N; ++i)
            if (thresholds[i] > 0.0 && thresholds[i] < T) take(shift + (T * (k + j) + thresholds[i]), i);
        take(shift + (k + j + 1) * T, N);
        if (best < kInf) return best;
    }
    return strictly_after(shift + (k + kEdgeSearchPeriods + 1) * T, t);
}

// past(s, i) of a carrier position pos(s) against the half-bridge thresholds (tests ph < thr) and the wrap.
template <std::size_t N, class Position>
auto carrier_tests(const std::array<double, N>& thresholds, double T, Position&& pos) {
    return [&thresholds, T, pos](double s, std::size_t i) {
        const double ph = pos(s);
        return i < N ? !(ph < thresholds[i]) : ph < 0.5 * T;
    };
}

// A half-bridge leg whose turn-on point tau moves with t (sine-triangle PWM). Its mask is decided by three tests,
// ph < tau - d, ph < tau and ph < T - d; it cannot change before one of them flips or the carrier wraps. The
// carrier position ph rises at rate 1; tau moves at most `rate` (= 0.5·|M|·|omega|·T) per second, and its
// evaluations at two times may differ by `noise` more than that (the rounding of the sine and its argument).
struct MovingLeg {
    double rate;
    double noise;

    // Time from t during which a test ph < g, true now (gap = g - ph > 0), surely stays true.
    double while_below(double gap) const { return std::max(0.0, (gap - noise) / (1.0 + rate)); }
    // The same for a test ph < g that is false now (gap = ph - g >= 0): ph outruns g when rate < 1.
    double while_above(double gap) const {
        if (!(gap > noise)) return 0.0;
        return rate < 1.0 ? kInf : (gap - noise) / (rate - 1.0);
    }
    double test_time(double ph, double g) const { return ph < g ? while_below(g - ph) : while_above(ph - g); }

    // Time from t during which the leg's mask surely holds (the wrap at T is the caller's).
    double hold(double ph, double tau, double d, double T) const {
        const double fixed = ph < T - d ? (T - d) - ph : kInf;
        return std::min({test_time(ph, tau - d), test_time(ph, tau), fixed});
    }
};

// The turn-on point of a sine-triangle leg at a modulation angle theta (the masks' own formula).
inline double spwm_tau(double modulation_index, double theta, double T) {
    const double s = clamp_unit(modulation_index * std::sin(theta));
    return (0.5 * s + 0.5) * T;
}

// The first time after t where a test ph < tau(s) - offset of a sine-triangle leg flips, within the current
// carrier period (ph0 = ph at t, `span` = time left until the wrap); +inf when it does not flip there. The
// crossing solves s - t = tau(s) - offset - ph0, a contraction with factor `rate` < 1/2 that a few substitutions
// settle to rounding level (the caller searches only below rate 1/2).
template <class TauAt>
double spwm_crossing(double t, double ph0, double offset, double span, TauAt&& tau_at) {
    double u = tau_at(t) - offset - ph0;  // time to the crossing if tau stood still
    if (!(u > 0.0)) return kInf;          // passed this period (ph outruns tau)
    for (int it = 0; it < 60; ++it) {
        const double next = tau_at(t + u) - offset - ph0;
        const bool settled = std::fabs(next - u) <= 1e-15 * span;
        u = next;
        if (settled) break;
    }
    if (!(u > 0.0) || !(u < span)) return kInf;
    return t + u;
}

class AllOff final : public EdgeSchedule {
public:
    explicit AllOff(SwitchStateMask zero) : zero_(std::move(zero)) {}
    SwitchStateMask mask(double) const override { return zero_; }
    double hold_until(double) const override { return kInf; }
    double next_edge_after(double) const override { return kInf; }

private:
    SwitchStateMask zero_;
};

template <class Schedule, class... Args>
SwitchScheduleFn held(Args&&... args) {
    return solver::HeldSchedule{std::make_shared<const Schedule>(std::forward<Args>(args)...)};
}

class PwmSchedule final : public EdgeSchedule {
public:
    PwmSchedule(SwitchStateMask zero, double T, double duty, std::uint64_t idx, double phase)
        : zero_(std::move(zero)), T_(T), duty_(duty), idx_(idx), phase_(phase), edges_{T * duty} {}

    SwitchStateMask mask(double t) const override {
        SwitchStateMask m = zero_;
        if (duty_ > fraction(t)) m.set(idx_, true);
        return m;
    }
    // The phase f is exact below the wrap (see unit_remainder); before the phase origin its wrap rounds, so no
    // claim there.
    double hold_until(double t) const override {
        const double x = t - phase_;
        if (!(x >= 0.0) || !holdable(x, T_)) return t;
        const double f = unit_remainder(x / T_);
        const double next = f < duty_ ? std::min(duty_, 1.0) : 1.0;
        return hold_after(t, (next - f) * T_, hold_margin(T_, t, x));
    }
    double next_edge_after(double t) const override {
        if (!(duty_ > 0.0 && duty_ < 1.0)) return kInf;  // always on or always off
        return carrier_next_edge(t, phase_, T_, edges_, [this](double s, std::size_t i) {
            const double f = fraction(s);
            return i == 0 ? !(duty_ > f) : f < 0.5;
        });
    }

private:
    double fraction(double t) const { return control_detail::into_period(unit_remainder((t - phase_) / T_), 1.0); }

    SwitchStateMask zero_;
    double T_, duty_;
    std::uint64_t idx_;
    double phase_;
    std::array<double, 1> edges_;
};

class DeadTimePair final : public EdgeSchedule {
public:
    DeadTimePair(SwitchStateMask zero, double T, double d, double tau, double phase, std::uint64_t hs,
                 std::uint64_t ls)
        : zero_(std::move(zero)), T_(T), d_(d), tau_(tau), phase_(phase), hs_(hs), ls_(ls),
          thresholds_{tau - d, tau, T - d} {}

    SwitchStateMask mask(double t) const override {
        SwitchStateMask m = zero_;
        half_bridge(m, position(t), tau_, d_, T_, hs_, ls_);
        return m;
    }
    // The carrier position rises with t (fmod is exact), so the mask holds until it reaches the next threshold.
    double hold_until(double t) const override {
        const double x = t - phase_;
        if (!holdable(x, T_)) return t;
        return hold_after(t, time_to_next_threshold(carrier_position(x, T_), T_, thresholds_),
                          hold_margin(T_, t, x));
    }
    double next_edge_after(double t) const override {
        return carrier_next_edge(t, phase_, T_, thresholds_,
                                 carrier_tests(thresholds_, T_, [this](double s) { return position(s); }));
    }

private:
    double position(double t) const { return carrier_position(t - phase_, T_); }

    SwitchStateMask zero_;
    double T_, d_, tau_, phase_;
    std::uint64_t hs_, ls_;
    std::array<double, 3> thresholds_;
};

class PhaseShiftBridge final : public EdgeSchedule {
public:
    PhaseShiftBridge(SwitchStateMask zero, double T, double d, double delay, double carrier_phase,
                     std::array<std::uint64_t, 4> idx)
        : zero_(std::move(zero)), T_(T), d_(d), delay_(delay), h_(T / 2.0), carrier_phase_(carrier_phase),
          idx_(idx), thresholds_{T / 2.0 - d, T / 2.0, T - d} {}

    SwitchStateMask mask(double t) const override {
        SwitchStateMask m = zero_;
        half_bridge(m, position_a(t), h_, d_, T_, idx_[0], idx_[1]);
        half_bridge(m, position_b(t), h_, d_, T_, idx_[2], idx_[3]);
        return m;
    }
    double hold_until(double t) const override {
        const double x_a = t - carrier_phase_;
        const double x_b = x_a - delay_;  // as the mask rounds it
        if (!holdable(x_a, T_) || !holdable(x_b, T_)) return t;
        const double span = std::min(time_to_next_threshold(carrier_position(x_a, T_), T_, thresholds_),
                                     time_to_next_threshold(carrier_position(x_b, T_), T_, thresholds_));
        return hold_after(t, span, hold_margin(T_, t, std::fabs(x_a) + std::fabs(x_b)));
    }
    double next_edge_after(double t) const override {
        return std::min(carrier_next_edge(t, carrier_phase_, T_, thresholds_,
                                          carrier_tests(thresholds_, T_, [this](double s) { return position_a(s); })),
                        carrier_next_edge(t, carrier_phase_ + delay_, T_, thresholds_,
                                          carrier_tests(thresholds_, T_, [this](double s) { return position_b(s); })));
    }

private:
    // Leg B's position rounds as t - carrier_phase - delay, not as t minus the sum: its edges are found on it.
    double position_a(double t) const { return carrier_position(t - carrier_phase_, T_); }
    double position_b(double t) const { return carrier_position(t - carrier_phase_ - delay_, T_); }

    SwitchStateMask zero_;
    double T_, d_, delay_, h_, carrier_phase_;
    std::array<std::uint64_t, 4> idx_;
    std::array<double, 3> thresholds_;
};

// Sine-triangle PWM of `Legs` half-bridge legs on one carrier; leg k's reference lags by kLag[k].
template <int Legs>
class SpwmLegs final : public EdgeSchedule {
public:
    static constexpr double kLag[3] = {0.0, 2.0943951023931953, 4.1887902047863905};

    SpwmLegs(SwitchStateMask zero, double T, double d, double omega, double modulation_index, double carrier_phase,
             double modulation_phase, std::array<std::uint64_t, Legs> hs, std::array<std::uint64_t, Legs> ls)
        : zero_(std::move(zero)), T_(T), d_(d), omega_(omega), m_(modulation_index), carrier_phase_(carrier_phase),
          modulation_phase_(modulation_phase), hs_(hs), ls_(ls),
          rate_(0.5 * std::fabs(modulation_index) * std::fabs(omega) * T) {}

    SwitchStateMask mask(double t) const override {
        SwitchStateMask m = zero_;
        const double ph = position(t);
        const double theta = omega_ * t + modulation_phase_;
        for (int leg = 0; leg < Legs; ++leg)
            half_bridge(m, ph, tau(theta, leg), d_, T_, hs_[leg], ls_[leg]);
        return m;
    }
    double hold_until(double t) const override {
        const double x = t - carrier_phase_;
        if (!holdable(x, T_) || !std::isfinite(t)) return t;
        const double ph = carrier_position(x, T_);
        const double theta = omega_ * t + modulation_phase_;
        // The position's own rounding counts as noise too: a test that is false now stays false only while ph
        // keeps clear of the moving threshold by more than both.
        const MovingLeg leg_bounds{rate_, noise(t) + hold_margin(T_, t, x)};
        double span = T_ - ph;
        for (int leg = 0; leg < Legs; ++leg) span = std::min(span, leg_bounds.hold(ph, tau(theta, leg), d_, T_));
        return hold_after(t, span, hold_margin(T_, t, x));
    }
    double next_edge_after(double t) const override {
        if (!std::isfinite(t)) return kInf;
        const double limit = t + kEdgeMargin;
        // The edges of the period holding `from`: each leg's two moving crossings, the fixed one at T - d, the
        // wrap. A crossing at or before t + margin has been taken; the search moves on to the next period.
        double from = t;
        for (int j = 0; j < kEdgeSearchPeriods; ++j) {
            const double x = from - carrier_phase_;
            const double ph = carrier_position(x, T_);
            const double span = T_ - ph;
            // The fixed edges from the period's index, as the fixed-threshold makers place them (to the ulp
            // of t, which `from + span` is not).
            const double k = std::nearbyint((x - ph) / T_);
            // Each candidate moves to where the mask's own tests flip (see first_past); a crossing found by the
            // root search is off by its settling and the noise of the turn-on point too.
            const double w = std::min(0.25 * T_, edge_window(from, carrier_phase_, T_) + 4.0 * noise(from) +
                                                     4e-15 * T_);
            double best = kInf;
            const auto take = [&](double c, auto&& past) {
                if (c + w > limit && c - w < best) consider(best, first_past(c, w, past), limit);
            };
            const double wrap = carrier_phase_ + (k + 1) * T_;
            const double fixed_off = T_ - d_;
            if (fixed_off < T_ && ph < fixed_off)  // with no dead time it is the wrap
                take(carrier_phase_ + (T_ * k + fixed_off), [&](double s) { return !(position(s) < fixed_off); });
            if (rate_ < 0.5) {
                for (int leg = 0; leg < Legs; ++leg) {
                    auto tau_at = [&](double s) { return tau(omega_ * s + modulation_phase_, leg); };
                    take(spwm_crossing(from, ph, d_, span, tau_at),
                         [&](double s) { return !(position(s) < tau_at(s) - d_); });
                    take(spwm_crossing(from, ph, 0.0, span, tau_at),
                         [&](double s) { return tau_at(s) <= position(s); });
                }
            } else {
                // A reference as fast as the carrier: no safe root search; step by the hold, never by less than
                // a millionth of a period. The hold is safe; a step by that floor may pass a change of the mask.
                const double floor = 1e-6 * T_;
                const double hold = hold_until(from) - from;
                const double step = from + std::max(hold, floor);
                consider(best, hold >= floor ? step : first_change(from, std::min(step, wrap), limit), limit);
            }
            double wrapped = wrap;
            if (wrap + w > limit && wrap - w < best) {
                wrapped = first_past(wrap, w, [&](double s) { return position(s) < 0.5 * T_; });
                consider(best, wrapped, limit);
            }
            if (best < kInf) return settled(best, limit, w);
            // Every edge of this period has been taken: go on from just past its wrap (where t + margin can
            // be t itself, far from the origin).
            from = std::nextafter(std::max(wrapped, limit), kInf);
        }
        return strictly_after(from, t);
    }

private:
    double position(double t) const { return carrier_position(t - carrier_phase_, T_); }
    double tau(double theta, int leg) const { return spwm_tau(m_, theta - kLag[leg], T_); }
    // The first change of the mask after `limit` within (from, to], by bisection, or `to` when the mask at `to` is
    // the one after `limit`. Within a millionth of a period a turn-on point moves on a straight line to well below
    // the rounding, so the mask changes at most once per test there.
    double first_change(double from, double to, double limit) const {
        for (int round = 0; round < 2; ++round) {
            const SwitchStateMask before = mask(from);
            if (topology::same_mask(mask(to), before)) return to;
            double lo = from, hi = to;
            for (;;) {
                const double mid = lo + 0.5 * (hi - lo);
                if (!(lo < mid && mid < hi)) break;
                (topology::same_mask(mask(mid), before) ? lo : hi) = mid;
            }
            if (hi > limit) return hi;
            // A change within the margin has been taken: look on from just past it.
            from = std::nextafter(limit, kInf);
            if (!(from < to)) return to;
        }
        return to;
    }
    // While the rounded carrier position stands still for an ulp of the shifted time the turn-on point moves on,
    // so the mask may flip back and forth within a crossing's rounding: a flip just after `limit` that no
    // crossing announces is the answer when it comes before `best`.
    double settled(double best, double limit, double w) const {
        const double after = std::nextafter(limit, kInf);
        const double near = std::min(std::nextafter(best, -kInf), limit + 2.0 * w);
        if (!(near > after) || topology::same_mask(mask(near), mask(after))) return best;
        return first_change(after, near, limit);
    }
    // The sine's argument rounds to a few ulps of |omega·t| + |phase|; the turn-on point then moves by up to
    // 0.5·|M|·T times that, plus the rounding of its own few operations.
    double noise(double t) const {
        return T_ * 1e-14 *
               (1.0 + std::fabs(m_) * (1.0 + std::fabs(omega_) * (std::fabs(t) + T_) + std::fabs(modulation_phase_)));
    }
    static void consider(double& best, double c, double limit) {
        if (c > limit && c < best) best = c;
    }

    SwitchStateMask zero_;
    double T_, d_, omega_, m_, carrier_phase_, modulation_phase_;
    std::array<std::uint64_t, Legs> hs_, ls_;
    double rate_;
};

// Bitwise OR of sub-schedules. It holds while every part holds and its edges are the parts' edges; a part that
// is no EdgeSchedule (a Python callable) leaves both unknown.
class Combined final : public EdgeSchedule {
public:
    Combined(SwitchStateMask zero, std::vector<SwitchScheduleFn> fns) : zero_(std::move(zero)), fns_(std::move(fns)) {
        for (const auto& fn : fns_) {
            if (!fn) continue;
            const EdgeSchedule* e = edge_schedule_of(fn);
            if (e == nullptr) {
                parts_.clear();
                all_known_ = false;
                break;
            }
            parts_.push_back(e);
        }
    }

    SwitchStateMask mask(double t) const override {
        SwitchStateMask m = zero_;
        std::uint64_t* out = m.words();
        for (const auto& fn : fns_) {
            if (!fn) continue;
            const SwitchStateMask sub = fn(t);
            // OR whole words up to the narrower width, then trim the bits past it in the last word.
            const std::uint64_t width = std::min(sub.num_switches, m.num_switches);
            const std::uint64_t full_words = width / 64;
            const std::uint64_t* in = sub.words();
            for (std::uint64_t w = 0; w < full_words; ++w) out[w] |= in[w];
            if (const std::uint64_t rest = width % 64; rest != 0)
                out[full_words] |= in[full_words] & ((std::uint64_t{1} << rest) - 1);
        }
        return m;
    }
    double hold_until(double t) const override {
        if (!all_known_) return t;
        double hold = kInf;
        for (const EdgeSchedule* p : parts_) hold = std::min(hold, p->hold_until(t));
        return hold;
    }
    double next_edge_after(double t) const override {
        if (!all_known_) return kInf;
        double edge = kInf;
        for (const EdgeSchedule* p : parts_) edge = std::min(edge, p->next_edge_after(t));
        return edge;
    }

private:
    SwitchStateMask zero_;
    std::vector<SwitchScheduleFn> fns_;
    std::vector<const EdgeSchedule*> parts_;  // into fns_' shared schedules, which live as long as this
    bool all_known_ = true;
};

}  // namespace

const EdgeSchedule* edge_schedule_of(const SwitchScheduleFn& fn) {
    const auto* h = fn.target<solver::HeldSchedule>();
    if (h == nullptr || !h->schedule) return nullptr;
    return dynamic_cast<const EdgeSchedule*>(h->schedule.get());
}

SwitchScheduleFn make_pwm_switch_fn(double frequency, double duty, std::uint64_t switch_idx,
                                    std::uint64_t num_switches, double phase) {
    topology::check_switch_index(switch_idx, num_switches, "make_pwm_switch_fn");
    require_finite_args("make_pwm_switch_fn", {{"frequency", frequency}, {"duty", duty}, {"phase", phase}});
    SwitchStateMask zero = zero_mask(num_switches, "make_pwm_switch_fn");
    if (frequency <= 0.0) return held<AllOff>(std::move(zero));
    return held<PwmSchedule>(std::move(zero), 1.0 / frequency, duty, switch_idx, phase);
}

SwitchScheduleFn make_dead_time_pwm_pair_fn(double frequency, double duty, std::uint64_t hs_switch_idx,
                                            std::uint64_t ls_switch_idx, std::uint64_t num_switches,
                                            double dead_time, double phase, ScheduleNotes* notes) {
    topology::check_switch_index(hs_switch_idx, num_switches, "make_dead_time_pwm_pair_fn");
    topology::check_switch_index(ls_switch_idx, num_switches, "make_dead_time_pwm_pair_fn");
    require_finite_args("make_dead_time_pwm_pair_fn",
                        {{"frequency", frequency}, {"duty", duty}, {"dead_time", dead_time}, {"phase", phase}});
    note_dead_time(notes, "make_dead_time_pwm_pair_fn", dead_time, frequency, [&] {
        // With d = T/2 the high side is on below duty·T - T/2 and the low side from duty·T to T/2.
        const double hs_on = std::max(0.0, std::min(1.0, duty - 0.5)), ls_on = std::max(0.0, std::min(0.5, 0.5 - duty));
        if (hs_on == 0.0 && ls_on == 0.0) return std::string("both devices stay off for the whole period");
        return fmt::format("the high side is then on for {} and the low side for {} of each period", percent(hs_on),
                           percent(ls_on));
    });
    note_shared_leg(notes, "make_dead_time_pwm_pair_fn", "hs_switch_idx", hs_switch_idx, "ls_switch_idx",
                    ls_switch_idx, dead_time);
    SwitchStateMask zero = zero_mask(num_switches, "make_dead_time_pwm_pair_fn");
    if (frequency <= 0.0) return held<AllOff>(std::move(zero));
    const double T = 1.0 / frequency;
    return held<DeadTimePair>(std::move(zero), T, clamp_dead_time(dead_time, T), duty * T, phase, hs_switch_idx,
                              ls_switch_idx);
}

SwitchScheduleFn make_spwm_pair_fn(double carrier_frequency, double modulation_frequency, double modulation_index,
                                   std::uint64_t hs_switch_idx, std::uint64_t ls_switch_idx,
                                   std::uint64_t num_switches, double dead_time, double carrier_phase,
                                   double modulation_phase, ScheduleNotes* notes) {
    topology::check_switch_index(hs_switch_idx, num_switches, "make_spwm_pair_fn");
    topology::check_switch_index(ls_switch_idx, num_switches, "make_spwm_pair_fn");
    require_finite_args("make_spwm_pair_fn",
                        {{"carrier_frequency", carrier_frequency}, {"modulation_frequency", modulation_frequency},
                         {"modulation_index", modulation_index}, {"dead_time", dead_time},
                         {"carrier_phase", carrier_phase}, {"modulation_phase", modulation_phase}});
    note_dead_time(notes, "make_spwm_pair_fn", dead_time, carrier_frequency,
                   [&] { return spwm_half_period_dead_time(modulation_index); });
    note_shared_leg(notes, "make_spwm_pair_fn", "hs_switch_idx", hs_switch_idx, "ls_switch_idx", ls_switch_idx,
                    dead_time);
    SwitchStateMask zero = zero_mask(num_switches, "make_spwm_pair_fn");
    if (carrier_frequency <= 0.0) return held<AllOff>(std::move(zero));
    const double T = 1.0 / carrier_frequency;
    return held<SpwmLegs<1>>(std::move(zero), T, clamp_dead_time(dead_time, T), kTwoPi * modulation_frequency,
                             modulation_index, carrier_phase, modulation_phase, std::array{hs_switch_idx},
                             std::array{ls_switch_idx});
}

SwitchScheduleFn make_three_phase_spwm_fn(double carrier_frequency, double modulation_frequency,
                                          double modulation_index, const ThreePhaseLegIndices& legs,
                                          std::uint64_t num_switches, double dead_time, double modulation_phase,
                                          double carrier_phase, ScheduleNotes* notes) {
    for (const std::uint64_t idx : {legs.hs_a, legs.ls_a, legs.hs_b, legs.ls_b, legs.hs_c, legs.ls_c})
        topology::check_switch_index(idx, num_switches, "make_three_phase_spwm_fn");
    require_finite_args("make_three_phase_spwm_fn",
                        {{"carrier_frequency", carrier_frequency}, {"modulation_frequency", modulation_frequency},
                         {"modulation_index", modulation_index}, {"dead_time", dead_time},
                         {"modulation_phase", modulation_phase}, {"carrier_phase", carrier_phase}});
    note_dead_time(notes, "make_three_phase_spwm_fn", dead_time, carrier_frequency,
                   [&] { return spwm_half_period_dead_time(modulation_index); });
    note_shared_leg(notes, "make_three_phase_spwm_fn", "legs.hs_a", legs.hs_a, "legs.ls_a", legs.ls_a, dead_time);
    note_shared_leg(notes, "make_three_phase_spwm_fn", "legs.hs_b", legs.hs_b, "legs.ls_b", legs.ls_b, dead_time);
    note_shared_leg(notes, "make_three_phase_spwm_fn", "legs.hs_c", legs.hs_c, "legs.ls_c", legs.ls_c, dead_time);
    SwitchStateMask zero = zero_mask(num_switches, "make_three_phase_spwm_fn");
    if (carrier_frequency <= 0.0) return held<AllOff>(std::move(zero));
    const double T = 1.0 / carrier_frequency;
    return held<SpwmLegs<3>>(std::move(zero), T, clamp_dead_time(dead_time, T), kTwoPi * modulation_frequency,
                             modulation_index, carrier_phase, modulation_phase,
                             std::array{legs.hs_a, legs.hs_b, legs.hs_c}, std::array{legs.ls_a, legs.ls_b, legs.ls_c});
}

SwitchScheduleFn make_phase_shift_full_bridge_fn(double switching_frequency, double phase_shift,
                                                 std::uint64_t leg_a_hs_idx, std::uint64_t leg_a_ls_idx,
                                                 std::uint64_t leg_b_hs_idx, std::uint64_t leg_b_ls_idx,
                                                 std::uint64_t num_switches, double dead_time, double carrier_phase,
                                                 ScheduleNotes* notes) {
    for (const std::uint64_t idx : {leg_a_hs_idx, leg_a_ls_idx, leg_b_hs_idx, leg_b_ls_idx})
        topology::check_switch_index(idx, num_switches, "make_phase_shift_full_bridge_fn");
    require_finite_args("make_phase_shift_full_bridge_fn",
                        {{"switching_frequency", switching_frequency}, {"phase_shift", phase_shift},
                         {"dead_time", dead_time}, {"carrier_phase", carrier_phase}});
    note_dead_time(notes, "make_phase_shift_full_bridge_fn", dead_time, switching_frequency,
                   [] { return std::string("all four devices stay off for the whole period"); });
    note_shared_leg(notes, "make_phase_shift_full_bridge_fn", "leg_a_hs_idx", leg_a_hs_idx, "leg_a_ls_idx",
                    leg_a_ls_idx, dead_time);
    note_shared_leg(notes, "make_phase_shift_full_bridge_fn", "leg_b_hs_idx", leg_b_hs_idx, "leg_b_ls_idx",
                    leg_b_ls_idx, dead_time);
    SwitchStateMask zero = zero_mask(num_switches, "make_phase_shift_full_bridge_fn");
    if (switching_frequency <= 0.0) return held<AllOff>(std::move(zero));
    const double T = 1.0 / switching_frequency;
    const double phi = control_detail::into_period(std::fmod(phase_shift, kTwoPi), kTwoPi);
    return held<PhaseShiftBridge>(std::move(zero), T, clamp_dead_time(dead_time, T), (T / kTwoPi) * phi,
                                  carrier_phase,
                                  std::array{leg_a_hs_idx, leg_a_ls_idx, leg_b_hs_idx, leg_b_ls_idx});
}

SwitchScheduleFn make_combined_switch_fn(std::uint64_t num_switches, std::vector<SwitchScheduleFn> fns) {
    return held<Combined>(zero_mask(num_switches, "make_combined_switch_fn"), std::move(fns));
}

// ---------------------------------------------------------------------------------------------------------------

NativePwm2Switch::NativePwm2Switch(double T_sw, double D, std::int32_t n_switches, bool hs_first)
    : T_sw_(T_sw), D_(D) {
    // Count first: a negative count must not reach the mask allocation.
    if (n_switches < 2) throw std::invalid_argument("NativePwm2Switch: need at least 2 switches in mask");
    if (!(D >= 0.0 && D <= 1.0)) throw std::invalid_argument("NativePwm2Switch: duty must be in [0, 1]");
    if (!(T_sw > 0.0)) throw std::invalid_argument("NativePwm2Switch: T_sw must be positive");
    if (!std::isfinite(T_sw)) throw std::invalid_argument("NativePwm2Switch: T_sw must be finite");
    first_ = named_mask(static_cast<std::uint64_t>(n_switches), "NativePwm2Switch");
    try {
        second_ = first_;
    } catch (const std::bad_alloc&) {
        throw analysis::OutOfMemory(fmt::format("NativePwm2Switch: memory ran out making a mask of {} switches",
                                                n_switches));
    }
    first_.set(hs_first ? 0 : 1, true);
    second_.set(hs_first ? 1 : 0, true);
}

double NativePwm2Switch::next_edge_after(double t) const {
    const double k = std::floor(t / T_sw_);
    const double limit = t + kEdgeMargin;
    // Candidates in time order: this period's duty edge, the next period start, the next duty edge, ...
    for (int j = 0; j < kEdgeSearchPeriods; ++j) {
        const double duty_edge = T_sw_ * (k + j) + T_sw_ * D_;
        if (duty_edge > limit) return duty_edge;
        const double period_edge = (k + j + 1) * T_sw_;
        if (period_edge > limit) return period_edge;
    }
    return strictly_after((k + kEdgeSearchPeriods + 1) * T_sw_, t);
}

namespace {

// The mask of a phase schedule changes where the phase f = unit_remainder(t/T) reaches the next boundary `next`
// (the period's end is 1). The hold stops short of it by far more than the rounding of s/T can move the phase of
// any s before it (about |s|/T·2^-52): 1e-6 of a period plus 1e-12 of |t|. Negative and huge times claim nothing.
double phase_hold(double t, double T, double f, double next) {
    if (!(t >= 0.0) || !holdable(t, T)) return t;
    return hold_after(t, (next - f) * T, 1e-6 * T + 1e-12 * t);
}

}  // namespace

double NativePwm2Switch::hold_until(double t) const {
    const double f = unit_remainder(t / T_sw_);
    return phase_hold(t, T_sw_, f, f < D_ ? D_ : 1.0);
}

void NativePwm2Switch::check_width(std::uint64_t expected, std::string_view where) const {
    topology::check_mask_width(first_, expected, where);
}

NativeMultiMaskPwm::NativeMultiMaskPwm(double T_sw, std::vector<double> phase_boundaries,
                                       std::vector<SwitchStateMask> masks)
    : T_sw_(T_sw), phase_boundaries_(std::move(phase_boundaries)), masks_(std::move(masks)) {
    if (!(T_sw > 0.0)) throw std::invalid_argument("NativeMultiMaskPwm: T_sw must be positive");
    if (!std::isfinite(T_sw)) throw std::invalid_argument("NativeMultiMaskPwm: T_sw must be finite");
    if (phase_boundaries_.size() != masks_.size())
        throw std::invalid_argument("NativeMultiMaskPwm: phase_boundaries and masks must have the same length");
    if (phase_boundaries_.empty()) throw std::invalid_argument("NativeMultiMaskPwm: need at least one mask");
    double prev = 0.0;
    for (const double b : phase_boundaries_) {
        if (!(prev < b && b <= 1.0))
            throw std::invalid_argument(
                "NativeMultiMaskPwm: phase_boundaries must be strictly increasing within (0, 1].");
        prev = b;
    }
    // The masks may differ in width (as parts of a combined schedule may); a run compares each with its circuit.
    // The last window always runs to the end of the period.
    phase_boundaries_.back() = 1.0;
}

SwitchStateMask NativeMultiMaskPwm::operator()(double t) const {
    const double f = unit_remainder(t / T_sw_);
    std::size_t i = 0;
    while (i + 1 < phase_boundaries_.size() && !(f < phase_boundaries_[i])) ++i;
    SwitchStateMask m;
    topology::assign_mask(m, masks_[i]);
    return m;
}

double NativeMultiMaskPwm::next_edge_after(double t) const {
    const double k = std::floor(t / T_sw_);
    const double limit = t + kEdgeMargin;
    // The last boundary is 1.0, so each pass ends at the next period start; later passes only matter when
    // rounding put every candidate of the current period on or before t.
    for (int j = 0; j < kEdgeSearchPeriods; ++j) {
        for (const double b : phase_boundaries_) {
            const double c = T_sw_ * b + T_sw_ * (k + j);
            if (c > limit) return c;
        }
    }
    return strictly_after((k + kEdgeSearchPeriods + 1) * T_sw_, t);
}

double NativeMultiMaskPwm::hold_until(double t) const {
    const double f = unit_remainder(t / T_sw_);
    std::size_t i = 0;
    while (i + 1 < phase_boundaries_.size() && !(f < phase_boundaries_[i])) ++i;
    return phase_hold(t, T_sw_, f, phase_boundaries_[i]);
}

void NativeMultiMaskPwm::check_width(std::uint64_t expected, std::string_view where) const {
    for (const auto& m : masks_) topology::check_mask_width(m, expected, where);
}

}  // namespace sources
