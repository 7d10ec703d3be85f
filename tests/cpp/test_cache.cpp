#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <fmt/format.h>

#include "circuit/builder.hpp"
#include "circuit/pool.hpp"
#include "circuit/topology.hpp"
#include "numerics/cache.hpp"
#include "test_util.hpp"

using test_util::message_of;
using builder::CircuitBuilder;
using pwl::CacheUseGuard;
using pwl::ParametricRefactorMode;
using pwl::ParametricUpdate;
using pwl::PwlStateSpaceCache;
using topology::SwitchStateMask;

namespace {

SwitchStateMask mask_of(std::uint64_t width, std::uint64_t bits) {
    SwitchStateMask m(width);
    for (std::uint64_t i = 0; i < width && i < 64; ++i) m.set(i, (bits >> i) & 1u);
    return m;
}

double max_abs_diff(const Eigen::VectorXd& a, const Eigen::VectorXd& b) {
    EXPECT_EQ(a.size(), b.size());
    return (a - b).cwiseAbs().maxCoeff();
}

// Relative agreement of two solutions, scaled by the larger of their magnitudes.
void expect_same_solution(const Eigen::VectorXd& a, const Eigen::VectorXd& b, double rel, const std::string& what) {
    ASSERT_EQ(a.size(), b.size()) << what;
    const double scale = std::max({1.0, a.cwiseAbs().maxCoeff(), b.cwiseAbs().maxCoeff()});
    EXPECT_LE(max_abs_diff(a, b), rel * scale) << what;
}

// 10 V source, 1 kΩ, 1 µF to ground: unknowns in, out, I(V1).
void build_rc(CircuitBuilder& cb, double R = 1e3, double C = 1e-6, double V = 10.0) {
    cb.add_voltage_source("V1", "in", "0", V).add_resistor("R1", "in", "out", R).add_capacitor("C1", "out", "0", C);
}

// Overwrites a switch's pool record: the builder refuses conductances that can make a matrix singular, and
// these tests need exactly such matrices.
void set_switch_record(CircuitBuilder& cb, const char* name, double g_on, double g_off) {
    cb.pool().add_switch(cb.branch_id_of(name), g_on, g_off);
}

// One node "a" tied to ground only through two switches, so the 1x1 step matrix is g(S0) + g(S1) and any chosen
// mask can be made singular.
void build_two_switch_node(CircuitBuilder& cb, double s0_on, double s0_off, double s1_on, double s1_off) {
    cb.add_switch("S0", "a", "0", 1.0, 0.0).add_switch("S1", "a", "0", 1.0, 0.0);
    set_switch_record(cb, "S0", s0_on, s0_off);
    set_switch_record(cb, "S1", s1_on, s1_off);
}

// A source feeding a resistive ladder with four switches to ground and capacitors on every rung.
void build_switched_ladder(CircuitBuilder& cb, int rungs = 8, int switches = 4) {
    cb.add_voltage_source("V1", "n0", "0", 5.0);
    for (int k = 0; k < rungs; ++k) {
        const std::string a = "n" + std::to_string(k), b = "n" + std::to_string(k + 1);
        cb.add_resistor("R" + std::to_string(k), a, b, 1.0 + k);
        cb.add_capacitor("C" + std::to_string(k), b, "0", 1e-6 * (k + 1));
    }
    for (int s = 0; s < switches; ++s)
        cb.add_switch("S" + std::to_string(s), "n" + std::to_string(2 * s + 1), "0", 10.0 + s, 1e-6);
}

Eigen::VectorXd random_vector(std::mt19937& rng, Eigen::Index n) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Eigen::VectorXd v(n);
    for (Eigen::Index i = 0; i < n; ++i) v[i] = u(rng);
    return v;
}

}  // namespace

// ---------------------------------------------------------------- eager and lazy building

TEST(CacheBuild, EagerBuildsGrayOrder) {
    // Making one mask singular stops the eager build there; the number of segments built before it is that
    // mask's position in the build order, so the four cases pin the order 00, 01, 11, 10.
    struct Case {
        const char* singular;
        double s1_on, s1_off;  // S0 conducts 1 when on and 2 when off
        std::size_t built_before;
    };
    const Case cases[] = {
        {"0b00", 5.0, -2.0, 0},
        {"0b01", 5.0, -1.0, 1},
        {"0b11", -1.0, 5.0, 2},
        {"0b10", -2.0, 5.0, 3},
    };
    for (const auto& c : cases) {
        CircuitBuilder cb;
        build_two_switch_node(cb, 1.0, 2.0, c.s1_on, c.s1_off);
        PwlStateSpaceCache cache(cb.graph(), cb.pool());
        const std::string msg = message_of([&] { cache.build(1e-6); });
        const std::string prefix =
            std::string("PwlStateSpaceCache: numerically singular for mask ") + c.singular + " N=2 (dt=1e-06)";
        EXPECT_EQ(msg.rfind(prefix, 0), 0u) << msg;
        EXPECT_EQ(cache.num_built_segments(), c.built_before) << c.singular;
    }
}

TEST(CacheBuild, EagerMissMessagesAndWidths) {
    // Mask 01 is singular, so the eager build keeps only 00 and a solve of 01 is an eager miss.
    CircuitBuilder cb;
    build_two_switch_node(cb, 1.0, 2.0, 5.0, -1.0);
    PwlStateSpaceCache cache(cb.graph(), cb.pool());
    EXPECT_THROW(cache.build(1e-6), std::runtime_error);
    Eigen::VectorXd b = Eigen::VectorXd::Zero(1), x;
    try {
        cache.solve(mask_of(2, 0b01), b, x);
        FAIL() << "expected an eager miss";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "PwlStateSpaceCache: no segment built for mask 0b01 N=2 (dt=1e-06)");
    }
    auto miss = cache.find_or_build_segment(mask_of(2, 0b11));
    EXPECT_FALSE(miss);
    EXPECT_EQ(miss.error.kind, pwl::SegmentBuildError::kNotBuilt);
    EXPECT_EQ(miss.error.failed_column, -1);
    EXPECT_TRUE(cache.find_or_build_segment(mask_of(2, 0b00)));

    // A fresh cache of a circuit without switches: miss at dt=0; one segment after build.
    CircuitBuilder rc;
    build_rc(rc);
    PwlStateSpaceCache fresh(rc.graph(), rc.pool());
    Eigen::VectorXd b3 = Eigen::VectorXd::Zero(3);
    EXPECT_EQ(message_of([&] { fresh.solve(SwitchStateMask(0), b3, x); }),
              "PwlStateSpaceCache: no segment built for mask 0b0 N=0 (dt=0)");
    EXPECT_THROW(fresh.segment_for(SwitchStateMask(0)), std::out_of_range);
    fresh.build(1e-6);
    EXPECT_EQ(fresh.num_built_segments(), 1u);
}

TEST(CacheBuild, SixtyFourSwitchesEagerRefusedLazyWorks) {
    CircuitBuilder cb;
    cb.add_voltage_source("V1", "a", "0", 1.0).add_resistor("R1", "a", "0", 1.0);
    for (int i = 0; i < 64; ++i) cb.add_switch("S" + std::to_string(i), "a", "0", 1.0, 1e-3);
    PwlStateSpaceCache cache(cb.graph(), cb.pool());
    EXPECT_EQ(message_of([&] { cache.build(1e-6); }),
              "SwitchStateEnumerator: num_switches >= 64 is unsupported by in-process Gray-code enumeration (2^64 "
              "needs a 128-bit counter). Use lazy PwlStateSpaceCache enumeration for large-N circuits.");
    EXPECT_THROW(cache.build(1e-6), std::invalid_argument);
    cache.build_lazy(1e-6);
    EXPECT_EQ(cache.dt(), 1e-6);
    EXPECT_EQ(cache.num_built_segments(), 0u);
    SwitchStateMask all_on(64);
    for (int i = 0; i < 64; ++i) all_on.set(i, true);
    Eigen::VectorXd b = Eigen::VectorXd::Zero(2), x;
    cache.solve(all_on, b, x);
    // 1 Ω and 64 switches of 1 S on a 1 V source: the source branch current is -(1 + 64) A (KCL at node a
    // counts the branch current as leaving the node).
    EXPECT_NEAR(x[0], 1.0, 1e-12);
    EXPECT_NEAR(x[1], -(1.0 + 64.0), 1e-9);
    EXPECT_EQ(cache.num_built_segments(), 1u);
}

TEST(CacheBuild, EagerBuildOverBudgetRefusedUpFront) {
    CircuitBuilder cb;
    build_switched_ladder(cb);
    PwlStateSpaceCache cache(cb.graph(), cb.pool());
    cache.set_segment_budget_bytes(4096);  // a segment of this ladder is ~1-2 kB, 16 of them are not
    try {
        cache.build(1e-6);
        FAIL() << "expected the eager build to be refused";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("an eager build of 16 masks"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("build_lazy"), std::string::npos) << e.what();
    }
    EXPECT_EQ(cache.num_built_segments(), 0u);
    cache.set_segment_budget_bytes(0);  // no budget: no refusal
    cache.build(1e-6);
    EXPECT_EQ(cache.num_built_segments(), 16u);
}

// ---------------------------------------------------------------- input and lifetime checks

TEST(CacheBuild, StoppedBuildBuildsTheRestOnFirstUse) {
    // A build stopped between masks (a Ctrl-C handler's exception, or a continue check saying no) keeps what it
    // built; every mask then solves as after a whole build, the missing ones built on first use and none evicted.
    CircuitBuilder cb;
    build_switched_ladder(cb);
    PwlStateSpaceCache whole(cb.graph(), cb.pool());
    whole.build(1e-6);
    struct Case {
        std::size_t stop_after;
        bool by_exception;
    };
    for (const Case c : {Case{0, false}, Case{5, false}, Case{5, true}, Case{15, true}}) {
        const std::string what = fmt::format("stop after {} masks by {}", c.stop_after,
                                             c.by_exception ? "an exception" : "a continue check");
        PwlStateSpaceCache cache(cb.graph(), cb.pool());
        std::size_t asked = 0;
        const auto should_continue = [&] {
            if (asked++ < c.stop_after) return true;
            if (c.by_exception) throw std::range_error("interrupted");
            return false;
        };
        if (c.by_exception)
            EXPECT_THROW(cache.build(1e-6, should_continue), std::range_error) << what;
        else
            EXPECT_THROW(cache.build(1e-6, should_continue), analysis::Cancelled) << what;
        EXPECT_EQ(cache.num_built_segments(), c.stop_after) << what;
        EXPECT_FALSE(cache.in_use()) << what;
        cache.set_segment_budget_bytes(1);  // a lazy cache would keep one segment; this one keeps them all
        std::mt19937 rng(7);
        for (std::uint64_t bits = 0; bits < 16; ++bits) {
            const Eigen::VectorXd b = random_vector(rng, whole.segment_for(mask_of(4, bits)).state_size);
            Eigen::VectorXd x, x_whole;
            cache.solve(mask_of(4, bits), b, x);
            whole.solve(mask_of(4, bits), b, x_whole);
            expect_same_solution(x, x_whole, 1e-14, what + fmt::format(", mask {}", bits));
        }
        EXPECT_EQ(cache.num_built_segments(), 16u) << what;
        EXPECT_EQ(cache.metrics().segment_evictions, 0u) << what;
    }
    // A singular mask still fails the build and leaves the masks after it unbuilt: an eager miss, as before.
    CircuitBuilder two;
    build_two_switch_node(two, 1.0, 2.0, 5.0, -1.0);
    PwlStateSpaceCache failed(two.graph(), two.pool());
    EXPECT_THROW(failed.build(1e-6), std::runtime_error);
    EXPECT_THROW(failed.segment_for(mask_of(2, 0b11)), std::out_of_range);
}

TEST(CacheChecks, MaskWidthRhsLengthAndGrownCircuit) {
    CircuitBuilder cb;
    build_switched_ladder(cb, 4, 2);
    PwlStateSpaceCache cache(cb.graph(), cb.pool());
    cache.build(1e-6);
    const auto n = static_cast<Eigen::Index>(cb.pool().state_size(cb.graph()));
    Eigen::VectorXd b = Eigen::VectorXd::Zero(n), x;
    const SwitchStateMask wide = mask_of(3, 0), ok = mask_of(2, 1);

    EXPECT_THROW(cache.find_or_build_segment(wide), std::invalid_argument);
    EXPECT_THROW(cache.segment_for(wide), std::invalid_argument);
    EXPECT_THROW(cache.solve(wide, b, x), std::invalid_argument);
    EXPECT_THROW(cache.solve_at(wide, 5e-7, b, x), std::invalid_argument);
    EXPECT_THROW(cache.solve_at(wide, 1e-6, b, x), std::invalid_argument);

    Eigen::VectorXd short_b = Eigen::VectorXd::Zero(n - 1), long_b = Eigen::VectorXd::Zero(n + 1);
    EXPECT_THROW(cache.solve(ok, short_b, x), std::invalid_argument);
    EXPECT_THROW(cache.solve(ok, long_b, x), std::invalid_argument);
    EXPECT_THROW(cache.solve_at(ok, 5e-7, short_b, x), std::invalid_argument);
    EXPECT_THROW(cache.solve_at(ok, std::nan(""), b, x), std::invalid_argument);
    EXPECT_THROW(cache.build(std::nan("")), std::invalid_argument);

    cache.solve(ok, b, x);
    cache.solve_at(ok, 5e-7, b, x);

    // The circuit grows after the build: every entry point refuses instead of solving a stale system.
    cb.add_resistor("Rnew", "extra", "0", 1.0);
    Eigen::VectorXd b_new = Eigen::VectorXd::Zero(n + 1);
    for (auto* rhs : {&b, &b_new}) {
        const std::string msg = message_of([&] { cache.solve(ok, *rhs, x); });
        EXPECT_NE(msg.find("the circuit changed after the cache was built"), std::string::npos) << msg;
        EXPECT_THROW(cache.solve_at(ok, 5e-7, *rhs, x), std::runtime_error);
    }
    EXPECT_THROW(cache.find_or_build_segment(ok), std::runtime_error);
    const ParametricUpdate u{cb.branch_id_of("R0"), 3.0};
    EXPECT_THROW(cache.refactor_parametric(&u, 1), std::runtime_error);
    cache.build(1e-6);  // a new build adopts the grown circuit
    cache.solve(ok, b_new, x);
    EXPECT_EQ(x.size(), n + 1);
}

TEST(CacheChecks, RunGuardBlocksMutatorsButNotSolves) {
    CircuitBuilder cb;
    build_switched_ladder(cb, 4, 2);
    PwlStateSpaceCache cache(cb.graph(), cb.pool());
    cache.build_lazy(1e-6);
    const auto n = static_cast<Eigen::Index>(cb.pool().state_size(cb.graph()));
    Eigen::VectorXd b = Eigen::VectorXd::Ones(n), x;
    const ParametricUpdate u{cb.branch_id_of("R1"), 3.0};
    {
        CacheUseGuard guard(cache);
        EXPECT_TRUE(cache.in_use());
        cache.solve(mask_of(2, 3), b, x);  // lazy build inside a run is the normal path
        cache.solve_at(mask_of(2, 3), 2e-6, b, x);
        for (const auto& op : std::vector<std::function<void()>>{
                 [&] { cache.build(1e-6); }, [&] { cache.build_lazy(1e-6); },
                 [&] { cache.refactor_parametric(&u, 1); }}) {
            const std::string msg = message_of(op);
            EXPECT_NE(msg.find("in use by a running simulation"), std::string::npos) << msg;
            EXPECT_THROW(op(), std::runtime_error);
        }
        // Reads: the run's own thread (its callbacks) may make them, another thread may not.
        EXPECT_GT(cache.segment_cache_bytes(), 0);
        EXPECT_THROW(std::async(std::launch::async, [&] { return cache.segment_cache_bytes(); }).get(),
                     std::runtime_error);
        EXPECT_THROW(CacheUseGuard second(cache), std::runtime_error);
        EXPECT_EQ(cache.num_built_segments(), 1u);
        EXPECT_DOUBLE_EQ(cb.pool().resistor_params(u.branch_id).G, 1.0 / 2.0);  // R1 = 2 Ω, unchanged
    }
    EXPECT_FALSE(cache.in_use());
    EXPECT_GT(cache.segment_cache_bytes(), 0);
    cache.refactor_parametric(&u, 1);
    // The guard is released on unwinding too.
    try {
        CacheUseGuard guard(cache);
        throw std::runtime_error("step failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(cache.in_use());
    cache.build(1e-6);
}

// ---------------------------------------------------------------- stepping and off-step solves

TEST(CacheSolve, RcStepsMatchTrapezoidalRecursion) {
    const double R = 1e3, C = 1e-6, V = 10.0, dt = 1e-5;
    CircuitBuilder cb;
    build_rc(cb, R, C, V);
    PwlStateSpaceCache eager(cb.graph(), cb.pool()), lazy(cb.graph(), cb.pool());
    eager.build(dt);
    lazy.build_lazy(dt);
    const std::int32_t out = cb.node_id_of("out");
    const SwitchStateMask m(0);

    // Companion of C: i = (2C/dt)·v - I_hist with I_hist = (2C/dt)·v_prev + i_prev, entered as b[out] = -I_hist.
    // The source is on at t = 0, so the capacitor starts charging with i(0) = V/R.
    const double g = 2.0 * C / dt, a = dt / (2.0 * R * C);
    double v = 0.0, i = V / R, v_ref = 0.0;
    Eigen::VectorXd b = Eigen::VectorXd::Zero(3), x, x_lazy;
    for (int step = 1; step <= 300; ++step) {
        b.setZero();
        b[out] = -(g * v + i);
        eager.solve(m, b, x);
        lazy.solve(m, b, x_lazy);
        const double v_new = x[out];
        i = g * (v_new - v) - i;
        v = v_new;
        v_ref = (v_ref * (1.0 - a) + 2.0 * a * V) / (1.0 + a);
        ASSERT_NEAR(v, v_ref, 1e-12 * V) << "step " << step;
        ASSERT_EQ(x, x_lazy);
        ASSERT_NEAR(x[cb.node_id_of("in")], V, 1e-12);
    }
    // 300 steps of 10 µs = 3 time constants.
    EXPECT_NEAR(v, V * (1.0 - std::exp(-3.0)), 1e-3);
    EXPECT_EQ(lazy.num_built_segments(), 1u);
}

TEST(CacheSolve, OffStepEntriesMatchCachesBuiltAtThatStep) {
    const double dt = 1e-6;
    CircuitBuilder cb;
    build_switched_ladder(cb, 6, 2);
    PwlStateSpaceCache cache(cb.graph(), cb.pool());
    cache.build(dt);
    const auto n = static_cast<Eigen::Index>(cb.pool().state_size(cb.graph()));
    std::mt19937 rng(7);
    const Eigen::VectorXd b = random_vector(rng, n);
    const SwitchStateMask m = mask_of(2, 0b10);
    Eigen::VectorXd x, ref;

    // The cache's own step: same as solve, counters untouched.
    cache.solve(m, b, ref);
    cache.solve_at(m, dt, b, x);
    EXPECT_EQ(x, ref);
    auto metrics = cache.metrics();
    EXPECT_EQ(metrics.event_builds + metrics.event_hits + metrics.event_refactors, 0u);
    EXPECT_EQ(cache.num_event_entries(), 0u);

    struct Step {
        double h;
        std::uint64_t builds, hits, refactors;
    };
    const Step seq[] = {{dt / 2, 1, 0, 0}, {dt / 2, 1, 1, 0}, {dt / 4, 1, 1, 1}, {-1.0, 2, 1, 1}};
    for (const auto& s : seq) {
        cache.solve_at(m, s.h, b, x);
        PwlStateSpaceCache at(cb.graph(), cb.pool());
        at.build(s.h > 0 ? s.h : 0.0);  // a non-positive length is the static system
        at.solve(m, b, ref);
        expect_same_solution(x, ref, 1e-12, "h = " + std::to_string(s.h));
        metrics = cache.metrics();
        EXPECT_EQ(metrics.event_builds, s.builds) << s.h;
        EXPECT_EQ(metrics.event_hits, s.hits) << s.h;
        EXPECT_EQ(metrics.event_refactors, s.refactors) << s.h;
    }
    EXPECT_EQ(cache.num_event_entries(), 1u);
    metrics = cache.metrics();
    EXPECT_EQ(metrics.rank1_hits + metrics.multi_bit_rank1_hits + metrics.full_refactor_hits + metrics.fallbacks, 0u);
    EXPECT_EQ(metrics.segment_evictions, 0u);

    // A new build drops the entries and keeps the counters.
    cache.build_lazy(dt);
    EXPECT_EQ(cache.num_event_entries(), 0u);
    EXPECT_EQ(cache.metrics().event_builds, 2u);
}

TEST(CacheSolve, AtMostEightOffStepEntriesLeastRecentlyUsedGoesFirst) {
    CircuitBuilder cb;
    build_switched_ladder(cb, 8, 4);
    PwlStateSpaceCache cache(cb.graph(), cb.pool());
    cache.build_lazy(1e-6);
    const auto n = static_cast<Eigen::Index>(cb.pool().state_size(cb.graph()));
    Eigen::VectorXd b = Eigen::VectorXd::Ones(n), x;
    for (std::uint64_t k = 0; k < 9; ++k) cache.solve_at(mask_of(4, k), 3e-7, b, x);
    EXPECT_EQ(cache.num_event_entries(), 8u);
    EXPECT_EQ(cache.metrics().event_builds, 9u);
    cache.solve_at(mask_of(4, 0), 3e-7, b, x);  // the first-used mask was evicted: built anew
    EXPECT_EQ(cache.metrics().event_builds, 10u);
    cache.solve_at(mask_of(4, 2), 3e-7, b, x);  // still resident (mask 1 was the next victim)
    EXPECT_EQ(cache.metrics().event_hits, 1u);
    cache.solve_at(mask_of(4, 1), 3e-7, b, x);
    EXPECT_EQ(cache.metrics().event_builds, 11u);
    EXPECT_EQ(cache.num_event_entries(), 8u);
    EXPECT_EQ(cache.num_built_segments(), 0u);  // off-step solves never touch the segments
}

TEST(CacheSolve, SingularOffStepLeavesNoEntry) {
    CircuitBuilder cb;
    build_two_switch_node(cb, 1.0, 2.0, -1.0, 5.0);  // mask 11 is singular at every step length
    PwlStateSpaceCache cache(cb.graph(), cb.pool());
    cache.build_lazy(1e-6);
    Eigen::VectorXd b = Eigen::VectorXd::Ones(1), x;
    cache.solve_at(mask_of(2, 0b01), 5e-7, b, x);
    EXPECT_NEAR(x[0], -1.0 / 6.0, 1e-15);
    const std::string msg = message_of([&] { cache.solve_at(mask_of(2, 0b11), 5e-7, b, x); });
    EXPECT_EQ(msg.rfind("PwlStateSpaceCache::solve_at: factorize failed (numerically singular) for mask 0b11 N=2 "
                        "(dt=5e-07)",
                        0),
              0u)
        << msg;
    EXPECT_EQ(cache.num_event_entries(), 1u);
    EXPECT_EQ(cache.metrics().event_builds, 1u);
    // Lazy solve of the singular mask: runtime_error with the segment message, nothing inserted.
    try {
        cache.solve(mask_of(2, 0b11), b, x);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("PwlStateSpaceCache: numerically singular for mask 0b11 N=2 (dt=1e-06)", 0),
                  0u);
    }
    EXPECT_EQ(cache.num_built_segments(), 0u);
}

// ---------------------------------------------------------------- lazy byte budget

TEST(CacheBudget, SmallerThanOneSegmentKeepsOneAndSolvesAlike) {
    CircuitBuilder cb;
    build_switched_ladder(cb, 8, 4);
    PwlStateSpaceCache tight(cb.graph(), cb.pool()), unbounded(cb.graph(), cb.pool());
    tight.set_segment_budget_bytes(1);
    unbounded.set_segment_budget_bytes(0);
    tight.build_lazy(1e-6);
    unbounded.build_lazy(1e-6);
    const auto n = static_cast<Eigen::Index>(cb.pool().state_size(cb.graph()));
    std::mt19937 rng(3);
    const std::uint64_t visits[] = {0, 1, 1, 2, 3, 1, 0, 15, 15, 7};
    std::uint64_t expected_evictions = 0;
    std::uint64_t resident = ~0ull;
    for (std::uint64_t v : visits) {
        const Eigen::VectorXd b = random_vector(rng, n);
        Eigen::VectorXd xt, xu;
        tight.solve(mask_of(4, v), b, xt);
        unbounded.solve(mask_of(4, v), b, xu);
        if (resident != ~0ull && resident != v) ++expected_evictions;
        resident = v;
        EXPECT_EQ(tight.num_built_segments(), 1u);
        EXPECT_EQ(tight.metrics().segment_evictions, expected_evictions);
        EXPECT_EQ(xt, xu) << "mask " << v;
    }
    EXPECT_EQ(unbounded.num_built_segments(), 6u);  // 0, 1, 2, 3, 7, 15
    EXPECT_EQ(unbounded.metrics().segment_evictions, 0u);
}

namespace {

// The ladder of four switches with a lazy cache that has room for three and a half segments (segments of one
// circuit have the same size up to pivoting fill), measured on the mask with no switch on.
struct BudgetedLadder {
    CircuitBuilder cb;
    std::optional<PwlStateSpaceCache> cache;
    Eigen::VectorXd b, x;

    BudgetedLadder() {
        build_switched_ladder(cb, 8, 4);
        cache.emplace(cb.graph(), cb.pool());
        b = Eigen::VectorXd::Ones(static_cast<Eigen::Index>(cb.pool().state_size(cb.graph())));
        cache->set_segment_budget_bytes(0);
        cache->build_lazy(1e-6);
        visit(0);
        const std::int64_t one = cache->segment_cache_bytes();
        EXPECT_GT(one, 0);
        cache->set_segment_budget_bytes(static_cast<std::uint64_t>(one * 7 / 2));
        cache->build_lazy(1e-6);
    }
    void visit(std::uint64_t m) { cache->solve(mask_of(4, m), b, x); }
};

}  // namespace

TEST(CacheBudget, EvictsLeastRecentlyUsedWithinBudget) {
    BudgetedLadder ladder;
    PwlStateSpaceCache& cache = *ladder.cache;
    auto visit = [&](std::uint64_t m) { ladder.visit(m); };
    visit(1), visit(2), visit(3);
    EXPECT_EQ(cache.num_built_segments(), 3u);
    EXPECT_EQ(cache.metrics().segment_evictions, 0u);
    visit(1);  // 2 is now the least recently used
    visit(4);
    EXPECT_EQ(cache.metrics().segment_evictions, 1u);
    visit(1), visit(3), visit(4);  // all resident
    EXPECT_EQ(cache.metrics().segment_evictions, 1u);
    visit(2);  // rebuilt, evicting 1 (least recent of 1, 3, 4)
    EXPECT_EQ(cache.metrics().segment_evictions, 2u);
    EXPECT_LE(cache.segment_cache_bytes(), static_cast<std::int64_t>(cache.segment_budget_bytes()));
    // An eager build never evicts.
    cache.set_segment_budget_bytes(0);
    cache.build(1e-6);
    EXPECT_EQ(cache.num_built_segments(), 16u);
    EXPECT_EQ(cache.metrics().segment_evictions, 2u);
}

// A run keeps segment addresses while segments_version holds still: lookups and solves of resident masks leave it,
// every build (which may move the others) and every eviction changes it.
TEST(CacheBudget, SegmentsVersionMovesOnBuildsAndEvictionsOnly) {
    BudgetedLadder ladder;
    const PwlStateSpaceCache& cache = *ladder.cache;

    struct Step {
        std::uint64_t mask;
        bool moves;
    };
    // 5 and 3 are built in front of 6 (the keys are sorted); 8 evicts the least recently used one.
    const Step steps[] = {{6, true}, {6, false}, {5, true}, {6, false}, {3, true}, {5, false}, {8, true}, {8, false}};
    std::uint64_t version = cache.segments_version();
    for (const Step& step : steps) {
        ladder.visit(step.mask);
        EXPECT_EQ(cache.segments_version() != version, step.moves) << "mask " << step.mask;
        version = cache.segments_version();
        const pwl::PwlSegment* seg = cache.resident_dense_segment(mask_of(4, step.mask));
        ASSERT_NE(seg, nullptr) << "mask " << step.mask;
        EXPECT_EQ(cache.segments_version(), version) << "a lookup builds nothing";
        EXPECT_EQ(cache.resident_dense_segment(mask_of(4, step.mask)), seg);
    }
    EXPECT_EQ(cache.metrics().segment_evictions, 1u);
}

// ---------------------------------------------------------------- parametric refactorisation

namespace {

// Sources, a resistive-capacitive ladder, three inductors of which two pairs are coupled, two switches and a
// diode: every update kind, mutual terms, and enough unknowns for the path-restricted route.
struct ParamCircuit {
    CircuitBuilder cb;
    std::vector<std::int32_t> resistors, capacitors, inductors, vsources;

    ParamCircuit() {
        cb.add_voltage_source("V1", "vin", "0", 12.0).add_resistor("Rs", "vin", "n0", 0.5);
        for (int k = 0; k < 14; ++k) {
            const std::string a = "n" + std::to_string(k), b = "n" + std::to_string(k + 1);
            if (k == 11)
                cb.add_voltage_source("V2", a, b, 1.5);
            else
                cb.add_resistor("R" + std::to_string(k), a, b, 1.0 + 0.25 * k);
            cb.add_capacitor("C" + std::to_string(k), b, "0", 1e-6 * (1 + k % 3));
        }
        cb.add_switch("S0", "n1", "m1", 1e3, 1e-6).add_inductor("L1", "m1", "m2", 1e-4).add_resistor("Rm", "m2", "0", 2.0);
        cb.add_inductor("L2", "n7", "p1", 2e-4).add_resistor("Rp", "p1", "0", 5.0);
        cb.add_inductor("L3", "p1", "p2", 1e-4).add_capacitor("Cp", "p2", "0", 2e-6);
        cb.add_switch("S1", "n9", "0", 100.0, 1e-6);
        cb.add_diode("D1", "n13", "q", 1e3, 1e-9).add_resistor("Rq", "q", "0", 10.0);
        cb.add_current_source("I1", "0", "n5", 0.1);
        auto& pool = cb.pool();
        pool.add_inductor_coupling({cb.branch_id_of("L1"), cb.branch_id_of("L2"), 1e-4, 2e-4, 0.8});
        pool.add_inductor_coupling({cb.branch_id_of("L2"), cb.branch_id_of("L3"), 2e-4, 1e-4, 0.5});
        for (const auto& d : cb.devices()) {
            const std::int32_t id = cb.branch_id_of(d.name);
            switch (pool.kind_of(id)) {
                case pwl::StoredKind::Resistor: resistors.push_back(id); break;
                case pwl::StoredKind::Capacitor: capacitors.push_back(id); break;
                case pwl::StoredKind::Inductor: inductors.push_back(id); break;
                case pwl::StoredKind::VoltageSource: vsources.push_back(id); break;
                default: break;
            }
        }
    }
    std::uint64_t width() const { return cb.graph().num_switches(); }
    Eigen::Index n() const { return static_cast<Eigen::Index>(cb.pool().state_size(cb.graph())); }

    double current_value(std::int32_t id) const {
        const auto& pool = cb.pool();
        switch (pool.kind_of(id)) {
            case pwl::StoredKind::Resistor: return 1.0 / pool.resistor_params(id).G;
            case pwl::StoredKind::Capacitor: return pool.capacitor_params(id).C;
            case pwl::StoredKind::Inductor: return pool.inductor_params(id).L;
            default: return pool.voltage_source_params(id).V;
        }
    }
};

// Every mask (and an off-step length) of `cache` against a cache built from scratch on the same pool.
void expect_matches_fresh(const PwlStateSpaceCache& cache, ParamCircuit& pc, std::mt19937& rng,
                          const std::string& what) {
    PwlStateSpaceCache fresh(pc.cb.graph(), pc.cb.pool());
    fresh.build(cache.dt());
    for (std::uint64_t m = 0; m < (1ull << pc.width()); ++m) {
        const Eigen::VectorXd b = random_vector(rng, pc.n());
        Eigen::VectorXd x, ref;
        cache.solve(mask_of(pc.width(), m), b, x);
        fresh.solve(mask_of(pc.width(), m), b, ref);
        expect_same_solution(x, ref, 1e-9, what + " mask " + std::to_string(m));
        cache.solve_at(mask_of(pc.width(), m), cache.dt() / 3, b, x);
        fresh.solve_at(mask_of(pc.width(), m), cache.dt() / 3, b, ref);
        expect_same_solution(x, ref, 1e-9, what + " off-step mask " + std::to_string(m));
    }
}

}  // namespace

TEST(CacheParametric, RandomUpdatesMatchFreshCaches) {
    for (const bool lazy : {false, true}) {
        ParamCircuit pc;
        PwlStateSpaceCache cache(pc.cb.graph(), pc.cb.pool());
        if (lazy) {
            cache.build_lazy(1e-6);
            cache.set_segment_budget_bytes(0);
        } else {
            cache.build(1e-6);
        }
        std::mt19937 rng(lazy ? 11 : 5);
        if (lazy) expect_matches_fresh(cache, pc, rng, "lazy warm-up");  // make every mask resident
        ASSERT_EQ(cache.num_built_segments(), 8u);

        std::vector<std::int32_t> all;
        for (const auto* v : {&pc.resistors, &pc.capacitors, &pc.inductors, &pc.vsources})
            all.insert(all.end(), v->begin(), v->end());
        std::uniform_int_distribution<std::size_t> pick(0, all.size() - 1);
        std::uniform_real_distribution<double> factor(0.5, 2.0);
        std::int64_t path_hits_inductor = 0, path_hits_total = 0;
        for (int round = 0; round < 40; ++round) {
            std::vector<ParametricUpdate> batch;
            const int count = 1 + round % 3;
            for (int k = 0; k < count; ++k) {
                const std::int32_t id = all[pick(rng)];
                batch.push_back({id, pc.current_value(id) * factor(rng)});
            }
            const auto r = cache.refactor_parametric(batch);
            ASSERT_EQ(r.masks_processed, 8);
            ASSERT_EQ(r.path_refactor_hits + r.fallback_hits, r.masks_processed);
            EXPECT_GE(r.wall_time_us, 0.0);
            EXPECT_EQ(cache.num_event_entries(), 0u);
            path_hits_total += r.path_refactor_hits;
            if (batch.size() == 1 && pc.cb.pool().kind_of(batch[0].branch_id) == pwl::StoredKind::Inductor)
                path_hits_inductor += r.path_refactor_hits;
            expect_matches_fresh(cache, pc, rng, (lazy ? "lazy" : "eager") + std::string(" round ") +
                                                     std::to_string(round));
            if (HasFailure()) return;
        }
        EXPECT_GT(path_hits_total, 0);
        // A single-inductor change on a coupled winding went down the restricted path: the mutual terms'
        // columns were included, or the comparison above would have failed.
        EXPECT_GT(path_hits_inductor, 0);
    }
}

TEST(CacheParametric, CoupledInductorChangeTakesPathAndStaysExact) {
    ParamCircuit pc;
    PwlStateSpaceCache cache(pc.cb.graph(), pc.cb.pool());
    cache.build(1e-6);
    std::mt19937 rng(2);
    for (const char* name : {"L1", "L2", "L3"}) {
        const std::int32_t id = pc.cb.branch_id_of(name);
        const ParametricUpdate u{id, pc.current_value(id) * 1.7};
        const auto r = cache.refactor_parametric(&u, 1);
        EXPECT_EQ(r.path_refactor_hits, 8) << name;
        expect_matches_fresh(cache, pc, rng, name);
    }
}

TEST(CacheParametric, EdgeCases) {
    ParamCircuit pc;
    auto& pool = pc.cb.pool();
    PwlStateSpaceCache cache(pc.cb.graph(), pool);
    cache.build(1e-6);
    std::mt19937 rng(9);
    Eigen::VectorXd b = Eigen::VectorXd::Zero(pc.n()), x;
    cache.solve_at(mask_of(3, 1), 5e-7, b, x);

    // Empty list: nothing changes, off-step entries kept.
    auto r = cache.refactor_parametric(nullptr, 0);
    EXPECT_EQ(r.masks_processed + r.path_refactor_hits + r.fallback_hits, 0);
    EXPECT_GE(r.wall_time_us, 0.0);
    EXPECT_EQ(cache.num_event_entries(), 1u);

    // Voltage source: matrix unchanged, every segment a full refactorisation; solutions see the new V.
    const std::int32_t v1 = pc.cb.branch_id_of("V1");
    r = cache.refactor_parametric({{v1, 20.0}});
    EXPECT_EQ(r.masks_processed, 8);
    EXPECT_EQ(r.fallback_hits, 8);
    EXPECT_EQ(cache.num_event_entries(), 0u);
    cache.solve(mask_of(3, 0), b, x);
    EXPECT_NEAR(x[pc.cb.node_id_of("vin")], 20.0, 1e-9);
    expect_matches_fresh(cache, pc, rng, "after V");

    // Refused batches apply nothing: a valid resistor update before an invalid entry stays unapplied.
    const std::int32_t r0 = pc.cb.branch_id_of("R0"), s1 = pc.cb.branch_id_of("S1");
    const double g0 = pool.resistor_params(r0).G;
    try {
        cache.refactor_parametric({{r0, 7.0}, {s1, 1.0}});
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_EQ(std::string(e.what()),
                  fmt::format("PwlStateSpaceCache::refactor_parametric: branch {} has device kind 2 which is not "
                              "supported by the v1.4.0 parametric refactor pipeline (Resistor / Inductor / Capacitor "
                              "/ VoltageSource only). Rebuild the cache via build_lazy(dt) after updating this device.",
                              s1));
    }
    EXPECT_EQ(message_of([&] { cache.refactor_parametric({{r0, 7.0}, {999, 1.0}}); }),
              "DevicePool::kind_of: branch_id 999 not registered");
    // The values refused are those the adders refuse; a negative R or C is a model part and accepted there.
    for (const double bad : {0.0, std::nan(""), HUGE_VAL, 1e-320})
        EXPECT_THROW(cache.refactor_parametric({{r0, 7.0}, {r0, bad}}), std::invalid_argument) << bad;
    EXPECT_THROW(cache.refactor_parametric({{v1, HUGE_VAL}}), std::invalid_argument);
    EXPECT_THROW(cache.refactor_parametric({{pc.cb.branch_id_of("C0"), std::nan("")}}), std::invalid_argument);
    EXPECT_EQ(pool.resistor_params(r0).G, g0);
    EXPECT_EQ(cache.num_built_segments(), 8u);
    expect_matches_fresh(cache, pc, rng, "after refused batches");

    // CurrentOnly: the pool changes, no segment is refreshed and none keeps old factors.
    r = cache.refactor_parametric({{r0, 7.0}}, ParametricRefactorMode::CurrentOnly);
    EXPECT_EQ(r.masks_processed, 0);
    EXPECT_DOUBLE_EQ(pool.resistor_params(r0).G, 1.0 / 7.0);
    EXPECT_EQ(cache.num_built_segments(), 0u);
    EXPECT_EQ(cache.num_event_entries(), 0u);
    expect_matches_fresh(cache, pc, rng, "after CurrentOnly");  // an eager cache rebuilds dropped masks on use
    EXPECT_EQ(cache.num_built_segments(), 8u);
}

TEST(CacheParametric, FailedRefactorDropsUnrefreshedSegments) {
    // Node "t" is tied to ground by Rt and by S1, whose conductance is 0 when on: with Rt huge, the masks with
    // S1 on (10, 11) become singular, while 00 and 01 (refreshed first, in mask order) stay solvable.
    CircuitBuilder cb;
    cb.add_voltage_source("V1", "a", "0", 3.0).add_resistor("Ra", "a", "b", 2.0).add_capacitor("Cb", "b", "0", 1e-6);
    cb.add_switch("S0", "b", "0", 5.0, 1e-6).add_resistor("Rt", "t", "0", 4.0).add_switch("S1", "t", "0", 1.0, 1.0);
    set_switch_record(cb, "S1", 0.0, 1.0);
    cb.add_resistor("Rbt", "b", "u", 1.0).add_capacitor("Cu", "u", "0", 1e-6);
    PwlStateSpaceCache cache(cb.graph(), cb.pool()), reference(cb.graph(), cb.pool());
    cache.build(1e-6);
    const std::int32_t rt = cb.branch_id_of("Rt");
    const auto n = static_cast<Eigen::Index>(cb.pool().state_size(cb.graph()));
    Eigen::VectorXd b = Eigen::VectorXd::Ones(n), x, ref;

    EXPECT_EQ(message_of([&] { cache.refactor_parametric({{rt, 1e20}}); }),
              "PwlStateSpaceCache::refactor_parametric: full factorize fallback failed (numerically singular). Check "
              "the updated parameter values.");
    EXPECT_EQ(cache.num_built_segments(), 2u);
    reference.build_lazy(1e-6);
    for (std::uint64_t m : {0b00u, 0b01u}) {
        cache.solve(mask_of(2, m), b, x);
        reference.solve(mask_of(2, m), b, ref);
        expect_same_solution(x, ref, 1e-12, "refreshed mask");
    }
    // The dropped masks are rebuilt from the new values, which are singular: a clear error, never old factors.
    for (std::uint64_t m : {0b10u, 0b11u})
        EXPECT_THROW(cache.solve(mask_of(2, m), b, x), std::runtime_error) << m;

    // Back to a sane value: everything agrees with a fresh cache again.
    cache.refactor_parametric({{rt, 4.0}});
    PwlStateSpaceCache fresh(cb.graph(), cb.pool());
    fresh.build(1e-6);
    for (std::uint64_t m = 0; m < 4; ++m) {
        cache.solve(mask_of(2, m), b, x);
        fresh.solve(mask_of(2, m), b, ref);
        expect_same_solution(x, ref, 1e-12, "after recovery mask " + std::to_string(m));
    }
    EXPECT_EQ(cache.num_built_segments(), 4u);
}

TEST(CacheMetricsTest, FreshCacheIsEmpty) {
    CircuitBuilder cb;
    build_rc(cb);
    PwlStateSpaceCache cache(cb.graph(), cb.pool());
    const auto m = cache.metrics();
    for (std::uint64_t v : {m.rank1_hits, m.multi_bit_rank1_hits, m.full_refactor_hits, m.fallbacks,
                            m.segment_evictions, m.event_hits, m.event_refactors, m.event_builds})
        EXPECT_EQ(v, 0u);
    EXPECT_EQ(cache.dt(), 0.0);
    EXPECT_EQ(cache.num_built_segments(), 0u);
    EXPECT_EQ(cache.num_event_entries(), 0u);
    EXPECT_EQ(cache.segment_budget_bytes(), 1073741824u);
    EXPECT_EQ(cache.segment_cache_bytes(), 0);
}
