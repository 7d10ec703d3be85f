#include "solvers/records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <type_traits>
#include <stdexcept>

#if defined(__linux__)
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "numerics/out_of_memory.hpp"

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

// Sample buffers of destroyed results, for the next reservation of the same capacity. Fixed slots, so keeping
// or taking one allocates nothing (a destructor calls it); the newest are kept, the oldest released to make room.
// The pool itself is never destroyed, so a result destroyed during static destruction still finds it.
class RecycledBuffers {
public:
    static constexpr std::size_t kMinBytes = std::size_t{1} << 20;
    static constexpr std::size_t kMaxBytes = std::size_t{64} << 20;

    template <class T>
    void keep(std::vector<T>& v) noexcept {
        const std::size_t bytes = v.capacity() * sizeof(T);
        if (bytes < kMinBytes || bytes > kMaxBytes) return;
        std::lock_guard<std::mutex> lock(mutex_);
        Slot* free_slot = nullptr;
        while (true) {
            free_slot = nullptr;
            Slot* oldest = nullptr;
            for (Slot& slot : slots_) {
                if (slot.bytes() == 0)
                    free_slot = &slot;
                else if (oldest == nullptr || slot.stamp < oldest->stamp)
                    oldest = &slot;
            }
            if (free_slot != nullptr && kept_bytes_ + bytes <= kMaxBytes) break;
            kept_bytes_ -= oldest->bytes();
            oldest->release();
        }
        v.clear();
        buffer<T>(*free_slot).swap(v);
        free_slot->stamp = ++clock_;
        kept_bytes_ += bytes;
    }

    // An empty vector of exactly `capacity` elements' room in `out` (whose own buffer is released); false when
    // none is kept.
    template <class T>
    bool take(std::vector<T>& out, std::size_t capacity) noexcept {
        if (capacity * sizeof(T) < kMinBytes) return false;
        std::lock_guard<std::mutex> lock(mutex_);
        for (Slot& slot : slots_) {
            std::vector<T>& kept = buffer<T>(slot);
            if (kept.capacity() != capacity) continue;
            kept_bytes_ -= capacity * sizeof(T);
            std::vector<T>().swap(out);
            out.swap(kept);
            return true;
        }
        return false;
    }

private:
    // One buffer of either kind (the other is empty).
    struct Slot {
        std::vector<double> values;
        std::vector<std::uint64_t> counts;
        std::uint64_t stamp = 0;
        std::size_t bytes() const noexcept { return 8 * (values.capacity() + counts.capacity()); }
        void release() noexcept {
            std::vector<double>().swap(values);
            std::vector<std::uint64_t>().swap(counts);
        }
    };
    template <class T>
    static std::vector<T>& buffer(Slot& slot) noexcept {
        if constexpr (std::is_same_v<T, double>)
            return slot.values;
        else
            return slot.counts;
    }

    std::mutex mutex_;
    std::size_t kept_bytes_ = 0;
    std::uint64_t clock_ = 0;
    std::array<Slot, 6> slots_;
};

RecycledBuffers& recycled_buffers() {
    static RecycledBuffers* const pool = new RecycledBuffers();
    return *pool;
}

// Reserves exactly `capacity` elements in the empty vector v, from a kept buffer when one fits.
template <class T>
void reserve_exactly(std::vector<T>& v, std::size_t capacity) {
    if (v.empty() && recycled_buffers().take(v, capacity)) return;
    // reserve() may round up: grow a copy with the wanted capacity.
    std::vector<T> grown;
    grown.reserve(capacity);
    grown.insert(grown.end(), v.begin(), v.end());
    v.swap(grown);
    advise_huge_pages(v);
}

}  // namespace

SimulationResult::~SimulationResult() {
    RecycledBuffers& pool = recycled_buffers();
    pool.keep(times);
    pool.keep(states.values);
    pool.keep(event_iteration_count);
}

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

std::uint64_t stored_sample_bytes(std::uint64_t samples, std::int64_t state_size) noexcept {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t per_sample = 8u * (static_cast<std::uint64_t>(std::max<std::int64_t>(state_size, 0)) + 2u);
    return samples > kMax / per_sample ? kMax : samples * per_sample;
}

namespace {

// Physical memory, lowered by the soft limits on the address space and the data segment; 0 when unknown.
std::uint64_t memory_the_process_can_have() noexcept {
    std::uint64_t limit = 0;
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
    if (pages > 0 && page > 0) limit = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
    for (const int which : {RLIMIT_AS, RLIMIT_DATA}) {
        rlimit rl{};
        if (getrlimit(which, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) continue;
        const auto cap = static_cast<std::uint64_t>(rl.rlim_cur);
        limit = limit == 0 ? cap : std::min(limit, cap);
    }
    return limit;
}

// The size the kernel holds against a limit, from a "VmSize:" or "VmData:" line of /proc/self/status (in kB);
// 0 when it cannot be read.
std::uint64_t process_status_bytes(const char* field) noexcept {
#if defined(__linux__)
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return 0;
    std::uint64_t bytes = 0;
    char line[256];
    const std::size_t len = std::strlen(field);
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, field, len) != 0) continue;
        unsigned long long kb = 0;
        if (std::sscanf(line + len, "%llu", &kb) == 1) bytes = static_cast<std::uint64_t>(kb) * 1024u;
        break;
    }
    std::fclose(f);
    return bytes;
#else
    (void)field;
    return 0;
#endif
}

[[noreturn]] void throw_store_refused(const char* where, std::uint64_t samples, std::int64_t state_size,
                                      std::uint64_t bytes, const char* with, std::uint64_t room,
                                      const std::string& bound, const char* remedy) {
    throw SampleMemoryError(fmt::format(
        "{}: the run would store {} samples of {} values each, {} bytes {}, more than the {} bytes this process can "
        "have ({}); {}",
        where, samples, state_size, bytes, with, room, bound, remedy));
}

}  // namespace

std::uint64_t process_memory_room(std::string* bound) {
    std::uint64_t room = std::numeric_limits<std::uint64_t>::max();
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
    if (pages > 0 && page > 0) {
        room = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
        if (bound != nullptr) *bound = "the machine's physical memory";
    }
    // The kernel refuses an allocation that takes the address space (data) past its limit, counting what the
    // process already holds: the interpreter, its libraries and their thread stacks take hundreds of megabytes.
    struct Limit {
        int which;
        const char* field;
        const char* name;
    };
    for (const Limit& l : {Limit{RLIMIT_AS, "VmSize:", "address-space"}, Limit{RLIMIT_DATA, "VmData:", "data"}}) {
        rlimit rl{};
        if (getrlimit(l.which, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) continue;
        const auto cap = static_cast<std::uint64_t>(rl.rlim_cur);
        const std::uint64_t used = process_status_bytes(l.field);
        const std::uint64_t left = cap > used ? cap - used : 0;
        if (left >= room) continue;
        room = left;
        if (bound != nullptr)
            *bound = fmt::format("what its {} limit of {} bytes leaves beside the {} it already uses", l.name, cap,
                                 used);
    }
    return room;
}

void require_store_memory(const char* where, std::uint64_t samples, std::int64_t state_size, std::uint64_t bytes,
                          const char* with, const char* remedy) {
    std::string bound;
    const std::uint64_t room = process_memory_room(&bound);
    if (bytes <= room) return;
    throw_store_refused(where, samples, state_size, bytes, with, room, bound, remedy);
}

void require_sample_memory(const char* where, std::uint64_t samples, std::int64_t state_size, const char* remedy) {
    require_store_memory(where, samples, state_size, stored_sample_bytes(samples, state_size),
                         "with their times and event counts", remedy);
}

namespace {

// `what` ran out of memory at t (storing the sample, or elsewhere in the step), with the samples r holds.
[[noreturn]] void throw_ran_out(const char* where, const char* what, double t, const SimulationResult& r,
                                const char* remedy) {
    // A sample counts once all three of its parts are in (a failed append leaves the parts before it longer).
    const std::uint64_t stored = std::min<std::uint64_t>(
        {r.times.size(), r.states.num_samples, r.event_iteration_count.size()});
    throw SampleMemoryError(fmt::format(
        "{}: memory ran out {} at t = {}, after {} samples of {} values each ({} bytes with their times and event "
        "counts); {}",
        where, what, t, stored, r.states.state_size, stored_sample_bytes(stored, r.states.state_size), remedy));
}

}  // namespace

void throw_samples_out_of_memory(const char* where, double t, const SimulationResult& r, const char* remedy) {
    throw_ran_out(where, "storing the sample", t, r, remedy);
}

void throw_run_out_of_memory(const char* where, double t, const SimulationResult& r, const char* remedy) {
    // What ran out may have named itself (the cache's factorisation of a step matrix): then the samples are not to
    // blame, and the message says what it was.
    try {
        if (const std::exception_ptr p = std::current_exception()) std::rethrow_exception(p);
    } catch (const analysis::OutOfMemory& e) {
        const std::uint64_t stored = std::min<std::uint64_t>(
            {r.times.size(), r.states.num_samples, r.event_iteration_count.size()});
        throw SampleMemoryError(fmt::format("{}: at t = {}, with {} samples stored ({} bytes), {}", where, t, stored,
                                            stored_sample_bytes(stored, r.states.state_size), e.what()));
    } catch (...) {
    }
    throw_ran_out(where, "in the step", t, r, remedy);
}

void throw_reserve_out_of_memory(const char* where, std::uint64_t samples, std::int64_t state_size,
                                 const char* remedy) {
    throw SampleMemoryError(fmt::format(
        "{}: memory ran out reserving room for the {} samples of {} values each the run will store, {} bytes with "
        "their times and event counts; {}",
        where, samples, state_size, stored_sample_bytes(samples, state_size), remedy));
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
    if (values.capacity() < target) reserve_exactly(values, static_cast<std::size_t>(target));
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

void SimulationResult::reserve_samples(std::uint64_t count, std::int64_t state_size, bool whole) {
    states.set_state_size(state_size);
    const std::uint64_t samples = whole ? count : capped(count);
    if (times.capacity() < samples) reserve_exactly(times, static_cast<std::size_t>(samples));
    states.expected_samples = count;
    states.reserve();
    const auto w = static_cast<std::uint64_t>(std::max<std::int32_t>(states.state_size, 1));
    if (whole && count <= std::numeric_limits<std::size_t>::max() / (8 * w) && states.values.capacity() < count * w)
        reserve_exactly(states.values, static_cast<std::size_t>(count * w));
    if (event_iteration_count.capacity() < samples)
        reserve_exactly(event_iteration_count, static_cast<std::size_t>(samples));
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

std::uint64_t process_memory_limit() noexcept { return memory_the_process_can_have(); }

}  // namespace solver
