#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "solvers/live_ring.hpp"

using streaming::LiveRing;

namespace {

std::string invalid_argument_message(std::uint64_t cap, std::uint64_t size) {
    try {
        LiveRing r(cap, size, 1);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "<accepted>";
}

}  // namespace

TEST(LiveRing, ConstructionChecks) {
    EXPECT_EQ(invalid_argument_message(0, 3), "LiveRing: capacity must be > 0");
    EXPECT_EQ(invalid_argument_message(4, 0), "LiveRing: state_size must be > 0");
    EXPECT_EQ(invalid_argument_message(0, 0), "LiveRing: capacity must be > 0");

    const LiveRing r(4, 2, 0);
    EXPECT_EQ(r.decimate(), 1u);
    EXPECT_EQ(r.capacity(), 4u);
    EXPECT_EQ(r.state_size(), 2u);
    EXPECT_EQ(r.get_head(), 0u);
    EXPECT_FALSE(r.stopped());
    for (int i = 0; i < 4; ++i) EXPECT_EQ(r.t_buf()[i], 0.0);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(r.x_buf()[i], 0.0);
}

TEST(LiveRing, OverflowingSizesAreAlwaysRefused) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    struct Case { std::uint64_t cap, size; };
    // Products that wrap 64 bits (some to a small value), and counts above any vector's length.
    for (const Case c : {Case{std::uint64_t{1} << 32, std::uint64_t{1} << 32}, Case{(max / 3) + 1, 3},
                         Case{std::uint64_t{1} << 63, 2}, Case{max, max}, Case{max, 1}, Case{2, max}, Case{max, 0}}) {
        EXPECT_THROW(LiveRing(c.cap, c.size, 1), std::length_error) << c.cap << " x " << c.size;
    }
}

TEST(LiveRing, PushWrapsAndPadsRows) {
    LiveRing r(4, 3, 1);
    for (int k = 0; k < 5; ++k) {
        const double row[3] = {10.0 * k, 10.0 * k + 1, 10.0 * k + 2};
        r.push(k * 0.5, row, 3);
    }
    EXPECT_EQ(r.get_head(), 5u);
    EXPECT_EQ(r.t_buf()[0], 2.0);  // sample 4 overwrote slot 0
    EXPECT_EQ(r.x_buf()[0], 40.0);
    EXPECT_EQ(r.t_buf()[1], 0.5);

    const double two[2] = {7.0, 8.0};
    r.push(9.0, two, 2);  // sample 5 -> slot 1, zero-padded
    EXPECT_EQ(r.x_buf()[3], 7.0);
    EXPECT_EQ(r.x_buf()[4], 8.0);
    EXPECT_EQ(r.x_buf()[5], 0.0);
    const double five[5] = {1, 2, 3, 4, 5};
    r.push(10.0, five, 5);  // sample 6 -> slot 2, truncated
    EXPECT_EQ(r.x_buf()[6], 1.0);
    EXPECT_EQ(r.x_buf()[8], 3.0);
    EXPECT_EQ(r.x_buf()[9], 30.0);  // slot 3 untouched

    double t = -1.0;
    double x[3];
    EXPECT_FALSE(r.read_sample(2, t, x));  // overwritten
    EXPECT_FALSE(r.read_sample(3, t, x));  // the next push (sample 7) takes its slot
    EXPECT_TRUE(r.read_sample(4, t, x));
    EXPECT_EQ(t, 2.0);
    EXPECT_EQ(x[2], 42.0);
    EXPECT_FALSE(r.read_sample(7, t, x));  // not pushed yet

    r.request_stop();
    EXPECT_TRUE(r.stopped());
}

TEST(LiveRing, ObserveDecimatesByCallCount) {
    LiveRing r(8, 1, 3);
    for (int call = 0; call < 10; ++call) {
        const double v = call;
        r.observe(call * 1.0, &v, 1);
    }
    EXPECT_EQ(r.observe_count(), 10u);
    EXPECT_EQ(r.get_head(), 4u);  // calls 0, 3, 6, 9
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(r.t_buf()[k], 3.0 * k);
        EXPECT_EQ(r.x_buf()[k], 3.0 * k);
    }
}

TEST(LiveRing, StateBeforeStepFeedPairsStatesWithTheirTimes) {
    // The run's observer sees (t0, x0), (t1, x0), (t2, x1), (t3, x2); x3 is the final state. The ring must
    // hold (t_k, x_k) for every k.
    LiveRing r(8, 1, 1);
    streaming::StateBeforeStepFeed feed(r);
    const double t[] = {0.0, 0.1, 0.2, 0.3};
    const double x[] = {100.0, 100.0, 101.0, 102.0};
    for (int i = 0; i < 4; ++i) feed(t[i], &x[i], 1);
    ASSERT_EQ(r.get_head(), 3u);
    const double final_state = 103.0;
    feed.finish(&final_state, 1);
    ASSERT_EQ(r.get_head(), 4u);
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(r.t_buf()[k], t[k]);
        EXPECT_EQ(r.x_buf()[k], 100.0 + k);
    }
    // The ring's counters carry on into the next run, which gets a fresh feed.
    streaming::StateBeforeStepFeed next(r);
    const double y = 5.0;
    next(1.0, &y, 1);
    next.finish(&y, 1);
    EXPECT_EQ(r.get_head(), 5u);
    EXPECT_EQ(r.t_buf()[4], 1.0);
}

TEST(LiveRing, StateBeforeStepFeedDecimatesByObserverCalls) {
    // decimate 3 over 10 observer calls keeps samples 0, 3, 6 and 9, each with its own state.
    LiveRing r(8, 1, 3);
    streaming::StateBeforeStepFeed feed(r);
    for (int k = 0; k < 10; ++k) {
        const double x_start = k == 0 ? 0.0 : 10.0 * (k - 1);  // the state at the start of step k
        feed(static_cast<double>(k), &x_start, 1);
    }
    const double x_final = 90.0;
    feed.finish(&x_final, 1);
    ASSERT_EQ(r.get_head(), 4u);
    for (int j = 0; j < 4; ++j) {
        EXPECT_EQ(r.t_buf()[j], 3.0 * j);
        EXPECT_EQ(r.x_buf()[j], 30.0 * j);
    }
}

TEST(LiveRing, ConcurrentReaderSeesMonotonicHeadAndConsistentPairs) {
    constexpr std::uint64_t kSamples = 200000;
    constexpr std::uint64_t kWidth = 4;
    LiveRing ring(64, kWidth, 1);
    std::atomic<bool> done{false};
    std::atomic<bool> reader_started{false};

    std::uint64_t polls = 0, inconsistent = 0, head_back = 0, time_back = 0;
    std::thread reader([&] {
        std::uint64_t last_head = 0;
        double last_t = -1.0;
        double x[kWidth];
        reader_started.store(true, std::memory_order_release);
        do {
            const std::uint64_t h = ring.get_head();
            ++polls;
            if (h < last_head) ++head_back;
            last_head = h;
            if (h == 0) continue;
            double t;
            // The newest sample, then the oldest one still offered (the next to be overwritten).
            if (ring.read_sample(h - 1, t, x)) {
                if (t < last_t) ++time_back;
                last_t = t;
                // Every row is (k, 2k, 3k, 4k) for the sample at time k: a torn pair would mix two samples.
                for (std::uint64_t j = 0; j < kWidth; ++j)
                    if (x[j] != t * static_cast<double>(j + 1)) ++inconsistent;
            }
            const std::uint64_t oldest = h > 63 ? h - 63 : 0;
            if (ring.read_sample(oldest, t, x)) {
                if (t != static_cast<double>(oldest)) ++inconsistent;
                for (std::uint64_t j = 0; j < kWidth; ++j)
                    if (x[j] != t * static_cast<double>(j + 1)) ++inconsistent;
            }
        } while (!done.load(std::memory_order_acquire));
    });

    // The reader must be polling while the producer pushes, or the test checks nothing.
    while (!reader_started.load(std::memory_order_acquire)) std::this_thread::yield();
    double row[kWidth];
    for (std::uint64_t k = 0; k < kSamples; ++k) {
        for (std::uint64_t j = 0; j < kWidth; ++j) row[j] = static_cast<double>(k) * static_cast<double>(j + 1);
        ring.push(static_cast<double>(k), row, kWidth);
    }
    done.store(true, std::memory_order_release);
    reader.join();

    EXPECT_EQ(ring.get_head(), kSamples);
    EXPECT_GT(polls, 0u);
    EXPECT_EQ(head_back, 0u);
    EXPECT_EQ(time_back, 0u);
    EXPECT_EQ(inconsistent, 0u);
    // After the producer finished, the newest samples are all complete.
    double t, x[kWidth];
    ASSERT_TRUE(ring.read_sample(kSamples - 1, t, x));
    EXPECT_EQ(t, static_cast<double>(kSamples - 1));
    // The oldest slot is the one the next push would take, so it is no longer offered.
    EXPECT_FALSE(ring.read_sample(kSamples - 64, t, x));
    EXPECT_TRUE(ring.read_sample(kSamples - 63, t, x));
}

TEST(LiveRing, OneWriterAtATime) {
    // Two runs pushing into one ring would interleave their samples and race on head: the second is refused.
    LiveRing r(4, 1, 1);
    {
        const streaming::LiveRingWriterGuard first(r);
        try {
            const streaming::LiveRingWriterGuard second(r);
            FAIL();
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("LiveRing: the ring is in use", 0), 0u) << e.what();
        }
        std::thread([&] { EXPECT_THROW(streaming::LiveRingWriterGuard other(r), std::runtime_error); }).join();
    }
    EXPECT_NO_THROW(streaming::LiveRingWriterGuard again(r));
}
