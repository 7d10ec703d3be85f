// Native switch schedules: the width checks the runs rely on, edge search at awkward times, and the makers'
// argument checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "control/schedules.hpp"

#include "test_util.hpp"

using test_util::message_of;

namespace {

using topology::SwitchStateMask;

SwitchStateMask bits(std::uint64_t width, std::initializer_list<std::uint64_t> on) {
    SwitchStateMask m(width);
    for (auto b : on) m.set(b, true);
    return m;
}

TEST(NativeSchedules, CheckWidthCoversEveryMask) {
    const sources::NativePwm2Switch pwm(1e-4, 0.5, 3, true);
    EXPECT_NO_THROW(pwm.check_width(3, "run"));
    EXPECT_THROW(pwm.check_width(2, "run"), std::invalid_argument);

    // Masks of different widths build (each window gives its own mask); a run's width check meets every one.
    const sources::NativeMultiMaskPwm mixed(1e-4, {0.5, 1.0}, {bits(3, {0}), bits(4, {1})});
    EXPECT_EQ(mixed(0.2e-4).num_switches, 3u);
    EXPECT_EQ(mixed(0.7e-4).num_switches, 4u);
    EXPECT_THROW(mixed.check_width(3, "run"), std::invalid_argument);
    EXPECT_THROW(mixed.check_width(4, "run"), std::invalid_argument);
    const sources::NativeMultiMaskPwm even(1e-4, {0.5, 1.0}, {bits(3, {0}), bits(3, {1})});
    EXPECT_NO_THROW(even.check_width(3, "run"));
    EXPECT_THROW(even.check_width(4, "run"), std::invalid_argument);
    try {
        pwm.check_width(5, "run_transient");
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()).rfind("run_transient: ", 0), 0u);
    }
}

TEST(NativeSchedules, NegativeSwitchCountIsRefusedBeforeAllocation) {
    EXPECT_THROW(sources::NativePwm2Switch(1e-4, 0.5, -1, true), std::invalid_argument);
    EXPECT_THROW(sources::NativePwm2Switch(1e-4, 0.5, std::numeric_limits<std::int32_t>::min(), true),
                 std::invalid_argument);
}

TEST(NativeSchedules, NextEdgeStrictlyAfterOnAGrid) {
    const double T = 1e-4;
    const sources::NativePwm2Switch pwm(T, 0.5, 2, true);
    const sources::NativeMultiMaskPwm multi(T, {0.5, 1.0}, {bits(2, {0}), bits(2, {1})});
    for (int k = 0; k < 20000; ++k) {
        const double t = k * (T / 2);  // every edge, computed the way a caller would
        const double a = pwm.next_edge_after(t);
        const double b = multi.next_edge_after(t);
        ASSERT_GT(a, t) << k;
        ASSERT_GT(b, t) << k;
        ASSERT_NEAR(a, t + T / 2, 1e-9 * T) << k;
        ASSERT_NEAR(b, t + T / 2, 1e-9 * T) << k;
    }
}

// A hold is a promise: every time inside it evaluates to the mask at its start. Checked where rounding bites:
// a period that is no binary fraction, start times on and a hair before each edge, times far from zero, and the
// last representable times before the hold ends. From a stretch's start the hold must also span most of it.
template <class Schedule>
std::size_t broken_promises(const Schedule& s, double t0, double& hold) {
    hold = s.hold_until(t0);
    if (!(hold >= t0)) return 1;
    const SwitchStateMask m0 = s(t0);
    std::vector<double> probes;
    for (int k = 0; k <= 200; ++k) probes.push_back(t0 + (hold - t0) * (k / 200.0));
    double last = hold;
    for (int k = 0; k < 50 && last > t0; ++k) probes.push_back(last = std::nextafter(last, t0));
    std::size_t broken = 0;
    for (const double t : probes)
        if (t >= t0 && t < hold && !(s(t) == m0)) ++broken;
    return broken;
}

TEST(NativeSchedules, EveryTimeInsideAHoldGivesTheMaskAtItsStart) {
    const double T = 1e-5 / 3.0, D = 0.37;
    const sources::NativePwm2Switch pwm(T, D, 2, true);
    const sources::NativeMultiMaskPwm multi(T, {0.1, 0.45, 0.8, 1.0},
                                            {bits(3, {0}), bits(3, {1}), bits(3, {0, 2}), bits(3, {})});
    double hold = 0.0;
    for (const double base : {0.0, 1.0, 1e3}) {
        for (int k = 0; k < 400; ++k) {
            const double t0 = base + k * (T / 7.3);
            EXPECT_EQ(broken_promises(pwm, t0, hold), 0u) << t0;
            EXPECT_EQ(broken_promises(multi, t0, hold), 0u) << t0;
        }
        for (int k = 1; k < 200; ++k) {
            const double edge = base + (k / 2) * T + (k % 2 != 0 ? D * T : 0.0);
            for (const double t0 : {edge, std::nextafter(edge, 0.0), edge - 1e-12 * T})
                EXPECT_EQ(broken_promises(pwm, t0, hold), 0u) << t0;
        }
        for (int k = 1; k < 20; ++k) {
            // Just inside a stretch (on its first instant the rounded phase may still be the last period's end).
            const double start = (std::ceil(base / T) + k + 1e-3) * T;
            EXPECT_EQ(broken_promises(pwm, start, hold), 0u);
            EXPECT_GT(hold - start, 0.99 * (D - 1e-3) * T) << start;
        }
    }
    // Negative times claim nothing.
    EXPECT_EQ(pwm.hold_until(-1e-6), -1e-6);
    EXPECT_EQ(multi.hold_until(-1e-6), -1e-6);
}

TEST(Makers, CombinedSkipsEmptyEntriesAndTrims) {
    std::vector<sources::SwitchScheduleFn> fns;
    fns.emplace_back();  // empty entry
    fns.emplace_back([](double) { return bits(130, {0, 63, 64, 70, 129}); });
    const auto f = sources::make_combined_switch_fn(70, std::move(fns));
    const SwitchStateMask m = f(0.0);
    EXPECT_EQ(m, bits(70, {0, 63, 64}));
}

TEST(Makers, IndicesAreCheckedWhenMade) {
    EXPECT_THROW(sources::make_pwm_switch_fn(1e3, 0.5, 3, 3, 0.0), std::out_of_range);
    EXPECT_THROW(sources::make_dead_time_pwm_pair_fn(1e3, 0.5, 0, 3, 3, 0.0, 0.0), std::out_of_range);
    sources::ThreePhaseLegIndices legs{0, 1, 2, 3, 4, 5};
    EXPECT_NO_THROW(sources::make_three_phase_spwm_fn(1e4, 50, 0.5, legs, 6, 0.0, 0.0, 0.0));
    legs.ls_c = 6;
    EXPECT_THROW(sources::make_three_phase_spwm_fn(1e4, 50, 0.5, legs, 6, 0.0, 0.0, 0.0), std::out_of_range);
}

}  // namespace

TEST(ScheduleMakers, MeaninglessArgumentsAreRefusedWhenTheScheduleIsMade) {
    const double nan = std::nan("");
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"make_pwm_switch_fn: frequency must be finite, got nan",
         [&] { sources::make_pwm_switch_fn(nan, 0.5, 0, 2, 0.0); }},
        {"make_dead_time_pwm_pair_fn: dead_time must be finite, got nan",
         [&] { sources::make_dead_time_pwm_pair_fn(1e3, 0.5, 0, 1, 2, nan, 0.0); }},
        {"make_spwm_pair_fn: modulation_index must be finite, got nan",
         [&] { sources::make_spwm_pair_fn(1e4, 50.0, nan, 0, 1, 2, 0.0, 0.0, 0.0); }},
        {"make_phase_shift_full_bridge_fn: phase_shift must be finite, got nan",
         [&] { sources::make_phase_shift_full_bridge_fn(1e5, nan, 0, 1, 2, 3, 4, 0.0, 0.0); }},
    };
    for (const auto& [message, make] : cases) EXPECT_EQ(message_of<std::invalid_argument>(make), message);
    // A schedule without a period (frequency <= 0) is all-off whatever its dead time; T/2 exactly is allowed.
    EXPECT_NO_THROW(sources::make_dead_time_pwm_pair_fn(0.0, 0.5, 0, 1, 2, 1.0, 0.0));
    EXPECT_NO_THROW(sources::make_dead_time_pwm_pair_fn(1e3, 0.5, 0, 1, 2, 5e-4, 0.0));
}

// A dead time over T/2 is clamped to T/2 and one switch may take both turns of a leg; each is noted for the caller
// (a likely slip), and nothing is noted for a caller's own T/2 that rounds an ulp above the maker's.
TEST(ScheduleMakers, LongDeadTimesAreClampedAndSharedLegSwitchesTakeBothTurns) {
    sources::ScheduleNotes notes;
    const auto pair = sources::make_dead_time_pwm_pair_fn(1e3, 0.5, 0, 1, 2, 6e-4, 0.0, &notes);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0], "make_dead_time_pwm_pair_fn: dead_time 0.0006 s is longer than half a period (T/2 = 0.0005 "
                        "s at 1000 Hz) and is clamped to T/2; both devices stay off for the whole period");
    for (const double t : {0.0, 0.2e-3, 0.5e-3, 0.7e-3, 0.99e-3}) EXPECT_EQ(pair(t), bits(2, {})) << t;

    // A dead time one ulp above T/2 (a caller's own rounding of half a period): no note, and the masks of T/2.
    const double f = 3.0, half = (1.0 / f) / 2.0;
    notes.clear();
    const auto at_half = sources::make_dead_time_pwm_pair_fn(f, 0.7, 0, 1, 2, std::nextafter(half, 1.0), 0.0, &notes);
    const auto exact = sources::make_dead_time_pwm_pair_fn(f, 0.7, 0, 1, 2, half, 0.0, &notes);
    EXPECT_TRUE(notes.empty());
    for (int k = 0; k < 20; ++k) EXPECT_EQ(at_half(k * 0.05 / f), exact(k * 0.05 / f)) << k;

    notes.clear();
    const auto one = sources::make_spwm_pair_fn(1e4, 50.0, 0.8, 1, 1, 2, 1e-5, 0.0, 0.0, &notes);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].rfind("make_spwm_pair_fn: hs_switch_idx and ls_switch_idx are both 1; ", 0), 0u);
    // The shared bit is on wherever either device's rule is, off only in the dead bands; bit 0 never.
    const auto split = sources::make_spwm_pair_fn(1e4, 50.0, 0.8, 0, 1, 2, 1e-5, 0.0, 0.0);
    for (int k = 0; k < 400; ++k) {
        const double t = k * 2.5e-6 + 1e-9;
        const SwitchStateMask m = split(t);
        SwitchStateMask expected(2);
        expected.set(1, m.get(0) || m.get(1));
        EXPECT_EQ(one(t), expected) << t;
    }
}

// ---- The makers' schedules: hold and edges --------------------------------------------------------------------

namespace {

// A maker's schedule seen through the interface the runs use.
struct Made {
    sources::SwitchScheduleFn fn;
    const sources::EdgeSchedule* edges;
    explicit Made(sources::SwitchScheduleFn f) : fn(std::move(f)), edges(sources::edge_schedule_of(fn)) {}
    SwitchStateMask operator()(double t) const { return edges->mask(t); }
    double hold_until(double t) const { return edges->hold_until(t); }
    double next_edge_after(double t) const { return edges->next_edge_after(t); }
};

struct MakerCase {
    const char* name;
    std::function<sources::SwitchScheduleFn()> make;
    double T;  // carrier period
};

std::vector<MakerCase> maker_cases() {
    const double f = 3e4;  // a period that is no binary fraction
    const sources::ThreePhaseLegIndices legs{0, 1, 2, 3, 4, 5};
    return {
        {"pwm", [=] { return sources::make_pwm_switch_fn(f, 0.37, 1, 6, 0.0); }, 1 / f},
        {"pwm phase", [=] { return sources::make_pwm_switch_fn(f, 0.37, 1, 6, 0.3 / f); }, 1 / f},
        {"dead-time pair", [=] { return sources::make_dead_time_pwm_pair_fn(f, 0.42, 0, 1, 6, 0.02 / f, 0.1 / f); },
         1 / f},
        {"spwm pair", [=] { return sources::make_spwm_pair_fn(f, 50.0, 0.9, 2, 3, 6, 0.02 / f, 0.2 / f, 0.3); },
         1 / f},
        {"spwm overmodulated", [=] { return sources::make_spwm_pair_fn(f, 700.0, 1.6, 2, 3, 6, 0.0, 0.0, 0.0); },
         1 / f},
        {"three-phase", [=] { return sources::make_three_phase_spwm_fn(f, 60.0, 0.8, legs, 6, 0.01 / f, 0.4, 0.05 / f); },
         1 / f},
        {"phase-shift bridge",
         [=] { return sources::make_phase_shift_full_bridge_fn(f, 1.1, 0, 1, 2, 3, 6, 0.03 / f, 0.15 / f); }, 1 / f},
        {"combined",
         [=] {
             std::vector<sources::SwitchScheduleFn> parts{sources::make_pwm_switch_fn(f, 0.3, 0, 6, 0.0), {},
                                                          sources::make_dead_time_pwm_pair_fn(f, 0.6, 2, 3, 6, 0.0,
                                                                                              0.45 / f)};
             return sources::make_combined_switch_fn(6, std::move(parts));
         },
         1 / f},
    };
}

// The times at which a schedule's mask changes, from a fine scan of [t0, t1) refined by bisection to a few ulps.
template <class Schedule>
std::vector<double> scanned_changes(const Schedule& s, double t0, double t1, int n) {
    std::vector<double> out;
    double a = t0;
    SwitchStateMask ma = s(a);
    for (int k = 1; k <= n; ++k) {
        const double b = t0 + (t1 - t0) * k / n;
        const SwitchStateMask mb = s(b);
        if (!(mb == ma)) {
            double lo = a, hi = b;
            for (int it = 0; it < 200 && std::nextafter(lo, hi) < hi; ++it) {
                const double mid = 0.5 * (lo + hi);
                (s(mid) == ma ? lo : hi) = mid;
            }
            out.push_back(hi);
        }
        a = b;
        ma = mb;
    }
    return out;
}

}  // namespace

TEST(MadeSchedules, EveryMakerTellsItsHoldAndEdges) {
    for (const auto& c : maker_cases()) {
        const Made s(c.make());
        ASSERT_NE(s.edges, nullptr) << c.name;
        EXPECT_EQ(s.fn(1.234e-4), s(1.234e-4)) << c.name;  // the callable and the schedule are one
    }
    // A combined schedule with a part it cannot see into claims nothing and knows no edge.
    std::vector<sources::SwitchScheduleFn> parts{sources::make_pwm_switch_fn(1e4, 0.5, 0, 2, 0.0),
                                                 [](double) { return bits(2, {1}); }};
    const Made opaque(sources::make_combined_switch_fn(2, std::move(parts)));
    EXPECT_EQ(opaque.hold_until(1.7e-5), 1.7e-5);
    EXPECT_TRUE(std::isinf(opaque.next_edge_after(1.7e-5)));
    EXPECT_EQ(opaque(1.7e-5), bits(2, {0, 1}));
    // Without a period the mask never changes.
    const Made off(sources::make_spwm_pair_fn(0.0, 50.0, 0.5, 0, 1, 2, 0.0, 0.0, 0.0));
    EXPECT_TRUE(std::isinf(off.hold_until(0.3)) && std::isinf(off.next_edge_after(0.3)));
}

// The hold is a promise (see broken_promises): checked for every maker at awkward start times, on and a hair
// before each mask change, and far from the origin.
TEST(MadeSchedules, EveryTimeInsideAHoldGivesTheMaskAtItsStart) {
    for (const auto& c : maker_cases()) {
        const Made s(c.make());
        double hold = 0.0;
        for (const double base : {0.0, 1.0, 1e3}) {
            for (int k = 0; k < 150; ++k) {
                const double t0 = base + k * (c.T / 7.3);
                EXPECT_EQ(broken_promises(s, t0, hold), 0u) << c.name << " " << t0;
            }
            for (const double change : scanned_changes(s, base, base + 3 * c.T, 600))
                for (const double t0 : {change, std::nextafter(change, 0.0), change - 1e-12 * c.T, change - 1e-7 * c.T})
                    EXPECT_EQ(broken_promises(s, t0, hold), 0u) << c.name << " " << t0;
        }
        // Inside a stretch the hold covers most of it: the run skips nearly every evaluation there.
        const double t0 = 5.5e-3;
        hold = s.hold_until(t0);
        const std::vector<double> after = scanned_changes(s, t0, t0 + 2 * c.T, 2000);
        if (after.empty()) continue;  // saturated for the whole scan
        // (A sine reference that moves fast, 0.12 of the carrier's slope here, shortens it by that share.)
        if (after.front() - t0 > 1e-3 * c.T) EXPECT_GT(hold - t0, 0.85 * (after.front() - t0)) << c.name;
    }
    // Before a PWM's phase origin, and at negative times, nothing is claimed.
    const Made pwm(sources::make_pwm_switch_fn(1e4, 0.5, 0, 2, 1e-4));
    EXPECT_EQ(pwm.hold_until(5e-5), 5e-5);
}

// next_edge_after walks the mask changes one by one: nothing changes between two edges, and every change a fine
// scan finds sits on an edge (to 1e-9 of a period; a sine reference's crossings are found by iteration).
TEST(MadeSchedules, EdgesAreTheMaskChanges) {
    for (const auto& c : maker_cases()) {
        const Made s(c.make());
        for (const double base : {0.0, 0.25, 1e3}) {
            const double t0 = base + 0.013 * c.T, t1 = t0 + 4 * c.T;
            std::vector<double> edges;
            for (double e = s.next_edge_after(t0); e < t1; e = s.next_edge_after(e)) {
                ASSERT_GT(e, edges.empty() ? t0 : edges.back()) << c.name;
                edges.push_back(e);
                ASSERT_LT(edges.size(), 200u) << c.name;
            }
            const double tol = 1e-9 * c.T + 1e-15 * base;
            for (const double change : scanned_changes(s, t0, t1, 4000)) {
                const auto it = std::lower_bound(edges.begin(), edges.end(), change - tol);
                EXPECT_TRUE(it != edges.end() && std::fabs(*it - change) <= tol)
                    << c.name << ": a change at " << change << " is no edge";
            }
            for (std::size_t k = 0; k + 1 < edges.size(); ++k) {
                const double a = edges[k] + tol, b = edges[k + 1] - tol;
                const SwitchStateMask m = s(a);
                for (int j = 1; j <= 20; ++j) EXPECT_EQ(s(a + (b - a) * j / 20), m) << c.name << " " << a;
            }
        }
    }
}

// With no phase, a PWM maker has NativePwm2Switch's mask, and its edges are the object's formula moved to the
// first time that mask has changed: at most an ulp or two from the object's (an event-driven run takes the same
// steps to rounding), and exactly on the change, which the formula may miss by an ulp.
TEST(MadeSchedules, PwmEdgesMatchTheNativeObject) {
    const auto first_change = [](const Made& s, double e) {
        return s(e).get(0) != s(std::nextafter(e, -INFINITY)).get(0);
    };
    for (const double f : {1e5, 3e4, 5e5}) {
        const double T = 1.0 / f;
        const sources::NativePwm2Switch native(T, 0.4, 2, true);
        const Made made(sources::make_pwm_switch_fn(f, 0.4, 0, 2, 0.0));
        for (int k = 0; k < 3000; ++k) {
            const double t = k * (T / 5);
            const double e = made.next_edge_after(t), n = native.next_edge_after(t);
            ASSERT_LE(std::fabs(e - n), 2.0 * (std::nextafter(n, INFINITY) - n)) << t;
            ASSERT_TRUE(first_change(made, e)) << t;
            ASSERT_EQ(made(t).get(0), native(t).get(0)) << t;
        }
        double e = 0.0;
        for (int k = 0; k < 2000; ++k) {
            e = made.next_edge_after(e);
            const double n = native.next_edge_after(e);
            ASSERT_LE(std::fabs(made.next_edge_after(e) - n), 2.0 * (std::nextafter(n, INFINITY) - n)) << e;
            ASSERT_TRUE(first_change(made, e)) << e;
        }
    }
}
