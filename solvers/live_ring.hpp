#pragma once
// Fixed-capacity single-producer ring of (time, state) samples that a run fills while other threads read it.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace streaming {

class LiveRing {
public:
    // decimate 0 is stored as 1. capacity 0 or state_size 0 throw std::invalid_argument; a capacity ×
    // state_size that overflows, or buffers larger than a vector can hold, throw std::length_error.
    LiveRing(std::uint64_t capacity, std::uint64_t state_size, std::uint64_t decimate);
    LiveRing(const LiveRing&) = delete;
    LiveRing& operator=(const LiveRing&) = delete;

    // Producer only: writes sample number head into slot head % capacity (the first min(count, state_size)
    // values, the rest of the row zero), then publishes it by advancing head (release).
    void push(double t, const double* values, std::size_t count) noexcept;

    // Observer-side entry for runs that report (t, x) pairs: counts the call and pushes every decimate-th one.
    void observe(double t, const double* values, std::size_t count) noexcept;

    std::uint64_t get_head() const noexcept { return head_.load(std::memory_order_acquire); }
    void request_stop() noexcept { stop_requested_.store(true, std::memory_order_relaxed); }
    bool stopped() const noexcept { return stop_requested_.load(std::memory_order_relaxed); }

    std::uint64_t capacity() const noexcept { return capacity_; }
    std::uint64_t state_size() const noexcept { return state_size_; }
    std::uint64_t decimate() const noexcept { return decimate_; }
    std::uint64_t observe_count() const noexcept { return observe_count_.load(std::memory_order_relaxed); }
    // Counts one observer call and returns the count before it.
    std::uint64_t count_observation() noexcept { return observe_count_.fetch_add(1, std::memory_order_relaxed); }

    // The buffers, for zero-copy views. Slots may be rewritten by the producer while they are read.
    double* t_buf() noexcept { return t_buf_.data(); }
    const double* t_buf() const noexcept { return t_buf_.data(); }
    double* x_buf() noexcept { return x_buf_.data(); }
    const double* x_buf() const noexcept { return x_buf_.data(); }

    // Reader-side copy of sample k (its time and its row, state_size values into x). Returns false when k
    // was not pushed yet or was (or may have been, during the copy) overwritten, so that a true return
    // always hands back a time and a state of the same sample.
    bool read_sample(std::uint64_t k, double& t, double* x) const noexcept;

private:
    friend class LiveRingWriterGuard;
    std::uint64_t capacity_;
    std::uint64_t state_size_;
    std::uint64_t decimate_;
    std::vector<double> t_buf_;
    std::vector<double> x_buf_;
    std::atomic<std::uint64_t> head_{0};
    std::atomic<std::uint64_t> observe_count_{0};
    std::atomic<bool> stop_requested_{false};
    std::atomic<bool> writer_{false};
};

// Held by the run that feeds a ring, for the run's whole duration: the ring has one producer, so a second run
// given the same ring meanwhile (from any thread, or from the first run's own callbacks) is refused with
// std::runtime_error "LiveRing: the ring is in use ..." instead of interleaving its samples with the first's.
class LiveRingWriterGuard {
public:
    explicit LiveRingWriterGuard(LiveRing& ring);
    ~LiveRingWriterGuard() { ring_.writer_.store(false, std::memory_order_release); }
    LiveRingWriterGuard(const LiveRingWriterGuard&) = delete;
    LiveRingWriterGuard& operator=(const LiveRingWriterGuard&) = delete;

private:
    LiveRing& ring_;
};

// Per-run feed for runs whose step observer is called with a step's END time and the state at its START:
// (t0, x0), (t1, x0), (t2, x1), ... Each state is pushed under the time it belongs to, so the ring receives
// (t0, x0), (t1, x1), ...; the last sample's state exists only once the run has returned and comes through
// `finish`. Decimation counts observer calls: call k decides (through the ring's observe counter) whether
// sample k is kept. Make one per run; the ring's counters carry on.
class StateBeforeStepFeed {
public:
    explicit StateBeforeStepFeed(LiveRing& ring) noexcept : ring_(&ring) {}
    void operator()(double t, const double* values, std::size_t count) noexcept;
    // After a run that returned normally: `values` is the final state, the state of the last announced sample.
    void finish(const double* values, std::size_t count) noexcept;

private:
    LiveRing* ring_;
    bool pending_ = false;
    double pending_t_ = 0.0;
};

}  // namespace streaming
