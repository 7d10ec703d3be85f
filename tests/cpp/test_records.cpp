#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "solvers/records.hpp"
#include "test_util.hpp"

using test_util::message_of;
using solver::SimulationOptions;
using solver::SimulationResult;
using solver::StateTrajectory;

namespace {

SimulationOptions window(double t0, double t1, double dt, std::uint64_t store_every = 1) {
    SimulationOptions o;
    o.t_start = t0;
    o.t_end = t1;
    o.dt = dt;
    o.store_every = store_every;
    return o;
}

}  // namespace

TEST(SimulationOptions, Defaults) {
    const SimulationOptions o;
    EXPECT_EQ(o.store_every, 1u);
    EXPECT_EQ(o.max_event_iterations, 16u);
    EXPECT_FALSE(o.strict_event_iterations);
    EXPECT_EQ(o.max_newton_iterations, 50);
    EXPECT_EQ(o.tol_newton_dx, 1e-9);
    EXPECT_EQ(o.tol_newton_res, 1e-9);
    EXPECT_EQ(o.max_dt_halvings, 6u);
    EXPECT_EQ(o.integrator, "kernel");
    EXPECT_EQ(o.rtol, 1e-5);
    EXPECT_EQ(o.atol, 1e-8);
    EXPECT_FALSE(o.valid());
    EXPECT_EQ(o.expected_step_count(), 0u);
    EXPECT_EQ(o.expected_sample_count(), 0u);
}

TEST(SimulationOptions, CountTable) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double t0, t1, dt;
        std::uint64_t store_every;
        bool valid;
        std::uint64_t steps, samples;
    };
    const Case cases[] = {
        {0, 0.3, 0.1, 1, true, 4, 4},      // 0.3/0.1 = 2.9999999999999996: the 1e-9 keeps the last step
        {0, 1e-5, 1e-6, 1, true, 11, 11},
        {0, 10, 1, 3, true, 11, 4},        // 11 steps, every 3rd recorded: 0, 3, 6, 9
        {0, 9, 1, 3, true, 10, 4},         // 10 steps decimated by 3 -> 4 samples
        {0, 10, 1, 4, true, 11, 3},
        {-1, 1, 0.5, 1, true, 5, 5},
        {0, 1, 2, 1, true, 1, 1},          // a step longer than the window still records t_start
        {nan, 1, 0.1, 1, false, 0, 0},
        {0, nan, 0.1, 1, false, 0, 0},
        {0, 1, nan, 1, false, 0, 0},
        {-inf, 1, 0.1, 1, false, 0, 0},
        {0, inf, 0.1, 1, false, 0, 0},
        {0, 1, inf, 1, false, 0, 0},
        {0, 1, 0, 1, false, 0, 0},
        {0, 1, -0.1, 1, false, 0, 0},
        {1, 1, 0.1, 1, false, 0, 0},
        {2, 1, 0.1, 1, false, 0, 0},
        {0, 1, 0.1, 0, false, 0, 0},
        // 2^53 steps or more cannot be counted exactly; ends whose difference overflows likewise.
        {0, 9007199254740992.0, 1, 1, false, 0, 0},
        {0, 1, 1e-300, 1, false, 0, 0},
        {-1.7e308, 1.7e308, 1, 1, false, 0, 0},
        {0, 9007199254740990.0, 1, 1, true, 9007199254740991u, 9007199254740991u},
    };
    for (const Case& c : cases) {
        const SimulationOptions o = window(c.t0, c.t1, c.dt, c.store_every);
        SCOPED_TRACE(testing::Message() << c.t0 << " " << c.t1 << " " << c.dt << " every " << c.store_every);
        EXPECT_EQ(o.valid(), c.valid);
        EXPECT_EQ(o.expected_step_count(), c.steps);
        EXPECT_EQ(o.expected_sample_count(), c.samples);
    }
}

TEST(SimulationOptions, NegativeNewtonLimitIsRefused) {
    SimulationOptions o = window(0, 1, 0.1);
    EXPECT_EQ(o.newton_iteration_limit(), 50u);
    o.max_newton_iterations = 0;
    EXPECT_EQ(o.newton_iteration_limit(), 0u);
    o.max_newton_iterations = -1;
    EXPECT_EQ(message_of<std::invalid_argument>([&] { o.newton_iteration_limit(); }),
              "SimulationOptions: max_newton_iterations must be >= 0, got -1");
}

TEST(StateTrajectory, FixesRowLengthAndRefusesOthers) {
    StateTrajectory tr;
    tr.push_back(std::vector<double>{1, 2, 3, 4});
    EXPECT_EQ(tr.state_size, 4);
    EXPECT_EQ(tr.num_samples, 1u);
    EXPECT_EQ(message_of<std::invalid_argument>([&] { tr.push_back(std::vector<double>{1, 2, 3}); }),
              "StateTrajectory::push_back: state size 3 does not match the trajectory's 4 (a contiguous trajectory "
              "has one row stride)");
    EXPECT_EQ(tr.num_samples, 1u);
    tr.push_back(std::vector<double>{5, 6, 7, 8});
    EXPECT_EQ(tr.values, (std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(tr.row(1)[2], 7.0);

    EXPECT_EQ(message_of<std::invalid_argument>([&] { tr.set_state_size(-1); }),
              "StateTrajectory::set_state_size: negative size");
    EXPECT_EQ(message_of<std::invalid_argument>([&] { tr.set_state_size(5); }),
              "StateTrajectory::set_state_size: 2 samples already stored with state size 4; cannot change to 5");
    tr.set_state_size(4);  // the same size is fine
    EXPECT_EQ(tr.state_size, 4);
}

TEST(SimulationResult, ReserveSamplesErrorsAndCaps) {
    SimulationResult r;
    EXPECT_EQ(message_of<std::invalid_argument>([&] { r.reserve_samples(10, -1); }),
              "StateTrajectory::set_state_size: negative size");

    r.reserve_samples(10, 3);
    EXPECT_EQ(r.states.state_size, 3);
    EXPECT_EQ(r.states.expected_samples, 10u);
    EXPECT_EQ(r.states.values.capacity(), 30u);
    EXPECT_GE(r.times.capacity(), 10u);
    EXPECT_GE(r.event_iteration_count.capacity(), 10u);
    r.states.push_back(std::vector<double>{1, 2, 3});
    EXPECT_EQ(message_of<std::invalid_argument>([&] { r.reserve_samples(10, 4); }),
              "StateTrajectory::set_state_size: 1 samples already stored with state size 3; cannot change to 4");

    // A long undecimated run reserves at most 2^25 entries per array, whatever the count.
    SimulationResult big;
    big.reserve_samples(std::uint64_t{1} << 40, 1000);
    EXPECT_EQ(big.states.values.capacity(), solver::kMaxReservedValues);
    EXPECT_LE(big.times.capacity(), solver::kMaxReservedValues);
    EXPECT_LE(big.event_iteration_count.capacity(), solver::kMaxReservedValues);
    SimulationResult huge;
    huge.reserve_samples(std::numeric_limits<std::uint64_t>::max(), 7);  // the product would wrap
    EXPECT_EQ(huge.states.values.capacity(), solver::kMaxReservedValues);
}

// A run that only Ctrl-C can stop reserves all it will store: no growth copies what is stored while the stop
// waits. Past the cap, the room is whole and appending moves nothing.
TEST(SimulationResult, AWholeReservationPassesTheCap) {
    SimulationResult r;
    const std::uint64_t count = solver::kMaxReservedValues / 3 + 1000;
    r.reserve_samples(count, 3, true);
    EXPECT_EQ(r.states.values.capacity(), count * 3);
    EXPECT_GE(r.times.capacity(), count);
    EXPECT_GE(r.event_iteration_count.capacity(), count);
    const double* before = r.states.values.data();
    for (int i = 0; i < 1000; ++i) r.states.push_back(std::vector<double>{1, 2, 3});
    EXPECT_EQ(r.states.values.data(), before);
}

// A run that records every step writes its buffers at a few bytes per step; fresh memory costs a page fault and
// its zeroing on first touch, so a destroyed result's buffers serve the next reservation of the same capacity.
TEST(SimulationResult, ReservationsTakeTheBuffersOfDestroyedResults) {
    constexpr std::uint64_t kSamples = 300007;  // 2.4 MB of times, 4.8 MB of two-value rows
    const double* old_times = nullptr;
    const double* old_values = nullptr;
    const std::uint64_t* old_counts = nullptr;
    {
        SimulationResult a;
        a.reserve_samples(kSamples, 2);
        a.times.push_back(1.0);
        a.states.push_back(std::vector<double>{2.0, 3.0});
        a.event_iteration_count.push_back(4);
        old_times = a.times.data();
        old_values = a.states.values.data();
        old_counts = a.event_iteration_count.data();
    }
    SimulationResult b;
    b.reserve_samples(kSamples, 2);
    EXPECT_EQ(b.times.data(), old_times);
    EXPECT_EQ(b.states.values.data(), old_values);
    EXPECT_EQ(b.event_iteration_count.data(), old_counts);
    // Taken empty, with exactly the capacity a fresh reservation has.
    EXPECT_TRUE(b.times.empty() && b.states.values.empty() && b.event_iteration_count.empty());
    EXPECT_EQ(b.states.num_samples, 0u);
    EXPECT_EQ(b.times.capacity(), kSamples);
    EXPECT_EQ(b.states.values.capacity(), 2 * kSamples);

    // A buffer serves one result at a time, and only a reservation of its own capacity.
    const double* c_values = nullptr;
    {
        SimulationResult c;
        c.reserve_samples(kSamples, 2);
        EXPECT_NE(c.states.values.data(), b.states.values.data());
        c_values = c.states.values.data();
    }
    SimulationResult d;
    d.reserve_samples(kSamples + 1, 2);
    EXPECT_NE(d.states.values.data(), c_values);
    EXPECT_EQ(d.states.values.capacity(), 2 * (kSamples + 1));
    SimulationResult e;
    e.reserve_samples(kSamples, 2);
    EXPECT_EQ(e.states.values.data(), c_values);

    // The newest buffers are kept, the oldest give way: after results of many other lengths, the last one's
    // buffers are still there for its length.
    const double* last_values = nullptr;
    for (std::uint64_t k = 1; k <= 5; ++k) {
        SimulationResult other;
        other.reserve_samples(kSamples + 1000 * k, 2);
        last_values = other.states.values.data();
    }
    SimulationResult again;
    again.reserve_samples(kSamples + 5000, 2);
    EXPECT_EQ(again.states.values.data(), last_values);

    // A small result keeps nothing: its buffers go back to the allocator.
    SimulationResult small;
    small.reserve_samples(10, 3);
    EXPECT_EQ(small.states.values.capacity(), 30u);
}

TEST(SimulationResult, ByteEstimates) {
    SimulationResult r;
    r.reserve_samples(2, 3);
    for (int i = 0; i < 2; ++i) {
        r.times.push_back(i * 0.1);
        r.states.push_back(std::vector<double>{1, 2, 3});
        r.event_iteration_count.push_back(0);
    }
    solver::DtRetry retry;
    retry.t = 0.1;
    retry.halvings = 2;
    retry.reason = "short";
    ASSERT_EQ(retry.reason.capacity(), 15u);  // the inline string buffer
    r.dt_retries.push_back(retry);
    EXPECT_EQ(r.total_bytes(), 143u);
    EXPECT_EQ(r.states_bytes(), 48u);

    r.inductor_guard_actions.push_back({});
    r.event_iteration_breaches.push_back({});
    r.commutation_events.push_back({});
    EXPECT_EQ(r.total_bytes(), 143u + 48u + 24u + 16u);

    solver::InductorGuardAction a;
    a.freeze_count = 3;
    a.clamp_count = 4;
    EXPECT_EQ(a.total(), 7u);
}
