#include "solvers/live_ring.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace streaming {

namespace {

std::uint64_t checked_buffer_length(std::uint64_t capacity, std::uint64_t state_size) {
    const std::uint64_t max_len = std::min<std::uint64_t>(std::vector<double>().max_size(),
                                                          std::numeric_limits<std::size_t>::max());
    if (capacity > max_len)
        throw std::length_error(fmt::format("LiveRing: capacity {} exceeds the largest buffer ({} values)", capacity,
                                            max_len));
    if (state_size != 0 && capacity > max_len / state_size)
        throw std::length_error(fmt::format(
            "LiveRing: capacity {} × state_size {} exceeds the largest buffer ({} values)", capacity, state_size,
            max_len));
    return capacity * state_size;
}

}  // namespace

LiveRing::LiveRing(std::uint64_t capacity, std::uint64_t state_size, std::uint64_t decimate)
    : capacity_(capacity), state_size_(state_size), decimate_(decimate == 0 ? 1 : decimate) {
    // The size check comes first so that an overflowing product is refused whatever the other arguments.
    const std::uint64_t x_len = checked_buffer_length(capacity, state_size);
    if (capacity == 0) throw std::invalid_argument("LiveRing: capacity must be > 0");
    if (state_size == 0) throw std::invalid_argument("LiveRing: state_size must be > 0");
    t_buf_.assign(static_cast<std::size_t>(capacity), 0.0);
    x_buf_.assign(static_cast<std::size_t>(x_len), 0.0);
}

void LiveRing::push(double t, const double* values, std::size_t count) noexcept {
    const std::uint64_t h = head_.load(std::memory_order_relaxed);
    const std::uint64_t slot = h % capacity_;
    // Keeps the slot writes after the previous head store, so a reader that sees them also sees the head
    // that marks its old sample as being overwritten (read_sample).
    std::atomic_thread_fence(std::memory_order_release);
    t_buf_[slot] = t;
    double* row = x_buf_.data() + slot * state_size_;
    const std::uint64_t n = values != nullptr ? std::min<std::uint64_t>(count, state_size_) : 0;
    if (n > 0) std::memcpy(row, values, static_cast<std::size_t>(n) * sizeof(double));
    std::fill(row + n, row + state_size_, 0.0);
    head_.store(h + 1, std::memory_order_release);
}

void LiveRing::observe(double t, const double* values, std::size_t count) noexcept {
    if (count_observation() % decimate_ == 0) push(t, values, count);
}

bool LiveRing::read_sample(std::uint64_t k, double& t, double* x) const noexcept {
    const std::uint64_t h1 = head_.load(std::memory_order_acquire);
    // Sample k is complete once head > k; its slot is taken over when the push of k + capacity begins,
    // that is as soon as head reaches k + capacity.
    if (k >= h1 || h1 - k >= capacity_) return false;
    const std::uint64_t slot = k % capacity_;
    const double tt = t_buf_[slot];
    std::memcpy(x, x_buf_.data() + slot * state_size_, static_cast<std::size_t>(state_size_) * sizeof(double));
    std::atomic_thread_fence(std::memory_order_acquire);
    const std::uint64_t h2 = head_.load(std::memory_order_relaxed);
    if (h2 - k >= capacity_) return false;
    t = tt;
    return true;
}

LiveRingWriterGuard::LiveRingWriterGuard(LiveRing& ring) : ring_(ring) {
    bool expected = false;
    if (!ring_.writer_.compare_exchange_strong(expected, true, std::memory_order_acq_rel))
        throw std::runtime_error(
            "LiveRing: the ring is in use: another run is feeding it; one ring takes the samples of one run at a "
            "time");
}

void StateBeforeStepFeed::operator()(double t, const double* values, std::size_t count) noexcept {
    // The state seen now is the one the previous call announced.
    if (pending_) ring_->push(pending_t_, values, count);
    pending_ = ring_->count_observation() % ring_->decimate() == 0;
    pending_t_ = t;
}

void StateBeforeStepFeed::finish(const double* values, std::size_t count) noexcept {
    if (pending_) ring_->push(pending_t_, values, count);
    pending_ = false;
}

}  // namespace streaming
