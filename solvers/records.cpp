#include "solvers/records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace solver {

namespace {

// 2^53: the largest step count whose every integer below it a double still tells apart.
constexpr double kMaxStepQuotient = 9007199254740992.0;

std::uint64_t capped(std::uint64_t count) { return std::min(count, kMaxReservedValues); }

// A run that records every step writes its freshly reserved buffers at a few bytes per step: with 4 KiB pages
// it takes a page fault every few hundred steps, a fair share of the step's cost. Huge pages, where the system
// grants them, cut the faults 512-fold. Only a hint: a refusal changes nothing.
template <class V>
void advise_huge_pages(const V& v) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 21;
    const auto begin = reinterpret_cast<std::uintptr_t>(v.data() + v.size());
    const auto end = reinterpret_cast<std::uintptr_t>(v.data() + v.capacity());
    // Whole huge pages inside the unwritten capacity only: the advice must not reach memory the buffer does
    // not own.
    const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t last = end & ~(kHuge - 1);
    if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)v;
#endif
}

}  // namespace

bool SimulationOptions::valid() const noexcept {
    if (!std::isfinite(t_start) || !std::isfinite(t_end) || !std::isfinite(dt)) return false;
    if (!(dt > 0.0) || !(t_start < t_end) || store_every == 0) return false;
    // t_end - t_start can overflow to inf for finite ends; the negated test also refuses that.
    const double q = (t_end - t_start) / dt + 1e-9;
    return q < kMaxStepQuotient && time_grid_resolves();
}

bool SimulationOptions::time_grid_resolves() const noexcept {
    // The spacing of doubles grows with |t|, so the two ends of the window are where a step can vanish.
    return t_start + dt != t_start && t_end - dt != t_end;
}

std::uint64_t SimulationOptions::expected_step_count() const noexcept {
    if (!valid()) return 0;
    return static_cast<std::uint64_t>(std::floor((t_end - t_start) / dt + 1e-9)) + 1;
}

std::uint64_t SimulationOptions::expected_sample_count() const noexcept {
    const std::uint64_t s = expected_step_count();
    if (s == 0) return 0;
    if (store_every > 1) return s / store_every + (s % store_every != 0 ? 1 : 0);
    return s;
}

std::uint64_t SimulationOptions::newton_iteration_limit() const {
    if (max_newton_iterations < 0)
        throw std::invalid_argument(fmt::format(
            "SimulationOptions: max_newton_iterations must be >= 0, got {}", max_newton_iterations));
    return static_cast<std::uint64_t>(max_newton_iterations);
}

void StateTrajectory::push_back_checked(const double* row, std::size_t n) {
    if (num_samples == 0 && state_size == 0) {
        if (n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
            throw std::invalid_argument(
                fmt::format("StateTrajectory::push_back: row of {} values is longer than a row can be", n));
        state_size = static_cast<std::int32_t>(n);
        reserve();
    }
    if (state_size < 0 || n != static_cast<std::size_t>(state_size))
        throw std::invalid_argument(fmt::format(
            "StateTrajectory::push_back: state size {} does not match the trajectory's {} (a contiguous trajectory "
            "has one row stride)",
            n, state_size));
    values.insert(values.end(), row, row + n);
    ++num_samples;
}

void StateTrajectory::append_rows(const double* rows, std::size_t count) {
    if (state_size <= 0)
        throw std::invalid_argument("StateTrajectory::append_rows: the trajectory has no row length yet");
    values.insert(values.end(), rows, rows + count * static_cast<std::size_t>(state_size));
    num_samples += count;
}

void StateTrajectory::reserve() {
    if (expected_samples == 0 || state_size <= 0) return;
    const auto w = static_cast<std::uint64_t>(state_size);
    // Saturating product: the cap applies before the multiplication can wrap.
    const std::uint64_t target = expected_samples > kMaxReservedValues / w ? kMaxReservedValues
                                                                             : capped(expected_samples * w);
    if (values.capacity() < target) {
        // Exact capacity: reserve() may round up, so grow a copy with the wanted capacity.
        std::vector<double> grown;
        grown.reserve(static_cast<std::size_t>(target));
        grown.insert(grown.end(), values.begin(), values.end());
        values.swap(grown);
        advise_huge_pages(values);
    }
}

void StateTrajectory::set_state_size(std::int64_t n) {
    if (n < 0) throw std::invalid_argument("StateTrajectory::set_state_size: negative size");
    if (n > std::numeric_limits<std::int32_t>::max())
        throw std::invalid_argument(
            fmt::format("StateTrajectory::set_state_size: {} values per row is more than a row can hold", n));
    if (num_samples > 0 && n != state_size)
        throw std::invalid_argument(fmt::format(
            "StateTrajectory::set_state_size: {} samples already stored with state size {}; cannot change to {}",
            num_samples, state_size, n));
    state_size = static_cast<std::int32_t>(n);
    reserve();
}

void SimulationResult::reserve_samples(std::uint64_t count, std::int64_t state_size) {
    states.set_state_size(state_size);
    if (times.capacity() < capped(count)) {
        times.reserve(static_cast<std::size_t>(capped(count)));
        advise_huge_pages(times);
    }
    states.expected_samples = count;
    states.reserve();
    if (event_iteration_count.capacity() < capped(count)) {
        event_iteration_count.reserve(static_cast<std::size_t>(capped(count)));
        advise_huge_pages(event_iteration_count);
    }
}

std::uint64_t SimulationResult::total_bytes() const noexcept {
    std::uint64_t bytes = 8u * times.size() + states_bytes();
    for (const DtRetry& r : dt_retries) bytes += 48u + r.reason.capacity();
    bytes += 48u * inductor_guard_actions.size();
    bytes += 24u * event_iteration_breaches.size();
    bytes += 8u * event_iteration_count.size();
    bytes += 16u * commutation_events.size();
    return bytes;
}

}  // namespace solver
