#pragma once
// Inputs of a transient run and the records it returns: sample store, result and diagnostics.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <Eigen/Core>

#include "solvers/snapshot.hpp"

namespace solver {

// Largest number of values a result reserves up front (256 MiB of doubles); storing more simply grows.
inline constexpr std::uint64_t kMaxReservedValues = std::uint64_t{1} << 25;

struct SimulationOptions {
    double t_start = 0.0;
    double t_end = 0.0;
    double dt = 0.0;
    std::uint64_t store_every = 1;
    std::uint64_t max_event_iterations = 16;
    bool strict_event_iterations = false;
    std::int64_t max_newton_iterations = 50;
    double tol_newton_dx = 1e-9;
    double tol_newton_res = 1e-9;
    bool enable_newton_line_search = false;
    bool enable_newton_lm = false;
    std::uint64_t max_dt_halvings = 6;
    bool enable_substep_state_correction = false;
    double inductor_freeze_di_max = 0.0;
    double inductor_abs_clamp = 0.0;
    // Carried for the caller's own use: no run reads it (the function called decides the integrator).
    std::string integrator = "kernel";
    double rtol = 1e-5;
    double atol = 1e-8;
    double dt_init = 0.0;

    // Finite window and step, dt > 0, t_start < t_end, store_every != 0, fewer than 2^53 steps (beyond that the
    // step count is not representable as an exact count), and a step that time resolves (time_grid_resolves).
    bool valid() const noexcept;
    // A step changes the time at both ends of the window (t_start + dt != t_start, t_end - dt != t_end). A dt
    // below the spacing of doubles there collapses the time grid: many steps would share one time.
    bool time_grid_resolves() const noexcept;
    // floor((t_end - t_start) / dt + 1e-9) + 1, counting the sample at t_start; 0 when not valid.
    std::uint64_t expected_step_count() const noexcept;
    // expected_step_count decimated by store_every, rounded up.
    std::uint64_t expected_sample_count() const noexcept;
    // max_newton_iterations as the solver's unsigned limit; a negative value throws std::invalid_argument
    // instead of wrapping to an unbounded limit.
    std::uint64_t newton_iteration_limit() const;
};

// A run whose stored samples cannot fit in memory: a std::bad_alloc, as the failed allocation would have been (a
// MemoryError in Python), refused before the first step and naming the sample count and the bytes.
class SampleMemoryError : public std::bad_alloc {
public:
    explicit SampleMemoryError(std::string message) : message_(std::make_shared<const std::string>(std::move(message))) {}
    const char* what() const noexcept override { return message_->c_str(); }

private:
    std::shared_ptr<const std::string> message_;  // shared: copying the exception cannot throw
};

// Bytes that `samples` stored samples of `state_size` values take with their times and event counts (8 bytes
// each), saturating at the largest count.
std::uint64_t stored_sample_bytes(std::uint64_t samples, std::int64_t state_size) noexcept;

// Throws SampleMemoryError naming `where` when the stored samples would take more than the process can have: the
// machine's physical memory, or what a limit on its address space or data leaves beside what it already uses.
// `remedy` ends the message.
void require_sample_memory(const char* where, std::uint64_t samples, std::int64_t state_size,
                           const char* remedy = "raise store_every or dt, or shorten the run");

// The same for a store of `bytes` in all (`samples` samples of `state_size` values, `with` naming what else each
// sample holds for the message: "with their times and event counts").
void require_store_memory(const char* where, std::uint64_t samples, std::int64_t state_size, std::uint64_t bytes,
                          const char* with, const char* remedy);

// Bytes this process can have: the machine's physical memory, or a lower limit on its address space or data; 0
// when unknown.
std::uint64_t process_memory_limit() noexcept;

// Bytes this process can still take: the machine's physical memory, or less where a limit on its address space
// or data leaves less beside what the process already uses of it; the largest count when nothing bounds it.
// `bound`, when given, receives the words naming the bound that applies, for a message.
std::uint64_t process_memory_room(std::string* bound = nullptr);

// Throws SampleMemoryError naming `where`, t and the samples `r` holds, for a run that stores as it goes (one its
// caller may end early, so not refused up front) when storing the sample at t ran out of memory.
struct SimulationResult;
[[noreturn]] void throw_samples_out_of_memory(const char* where, double t, const SimulationResult& r,
                                              const char* remedy = "raise store_every or dt, or end the run sooner");
// The same for memory that ran out elsewhere in the run, at t (the step in progress).
[[noreturn]] void throw_run_out_of_memory(const char* where, double t, const SimulationResult& r,
                                          const char* remedy = "raise store_every or dt, or end the run sooner");
// The same for room reserved up front, before the first step, for `samples` samples.
[[noreturn]] void throw_reserve_out_of_memory(const char* where, std::uint64_t samples, std::int64_t state_size,
                                              const char* remedy);

// Recorded states, one row of state_size values per sample, rows contiguous and row-major.
struct StateTrajectory {
    std::vector<double> values;
    std::int32_t state_size = 0;
    std::uint64_t num_samples = 0;
    std::uint64_t expected_samples = 0;

    // Appends in place while the row fits the reserved capacity (a run records every step through it).
    void push_back(const double* row, std::size_t n) {
        if (n == static_cast<std::size_t>(state_size) && num_samples != 0 && values.capacity() - values.size() >= n)
            [[likely]] {
            for (std::size_t k = 0; k < n; ++k) values.push_back(row[k]);
            ++num_samples;
            return;
        }
        push_back_checked(row, n);
    }
    void push_back(const Eigen::VectorXd& row) { push_back(row.data(), static_cast<std::size_t>(row.size())); }
    void push_back(const std::vector<double>& row) { push_back(row.data(), row.size()); }
    // Reserves min(expected_samples × state_size, 2^25) values; stored values stay.
    void reserve();
    void set_state_size(std::int64_t n);
    // The first row (which fixes state_size), a row of another length (refused), or one past the capacity.
    void push_back_checked(const double* row, std::size_t n);
    // `count` rows of state_size values each, contiguous; the trajectory must already have its row length.
    void append_rows(const double* rows, std::size_t count);

    // Unchecked row access: i < num_samples.
    const double* row(std::uint64_t i) const noexcept {
        return values.data() + i * static_cast<std::uint64_t>(state_size);
    }
};

struct DtRetry {
    double t = 0.0;
    std::int64_t halvings = 0;
    std::string reason;
};

struct InductorGuardAction {
    std::int32_t branch_id = -1;
    std::uint64_t freeze_count = 0;
    std::uint64_t clamp_count = 0;
    double t_first = 0.0;
    double worst_solved = 0.0;
    double reported_limit = 0.0;

    std::uint64_t total() const noexcept { return freeze_count + clamp_count; }
};

struct EventIterationBreach {
    double t = 0.0;
    std::int64_t iterations = 0;
    bool cycle_detected = false;
};

struct CommutationEvent {
    double t_estimated = 0.0;
    std::int32_t branch_id = -1;
    bool new_state = false;
};

struct SimulationResult {
    SimulationResult() = default;
    SimulationResult(const SimulationResult&) = default;
    SimulationResult(SimulationResult&&) noexcept = default;
    SimulationResult& operator=(const SimulationResult&) = default;
    SimulationResult& operator=(SimulationResult&&) noexcept = default;
    // Hands its sample buffers to the next result that reserves the same capacity (see reserve_samples).
    ~SimulationResult();

    std::vector<double> times;
    SolverSnapshot final_snapshot;
    StateTrajectory states;
    std::vector<DtRetry> dt_retries;
    std::vector<InductorGuardAction> inductor_guard_actions;
    std::vector<EventIterationBreach> event_iteration_breaches;
    std::vector<std::uint64_t> event_iteration_count;
    std::vector<CommutationEvent> commutation_events;
    // What the run could not decide and the caller should hear of (a binding issues each as a warning).
    std::vector<std::string> warnings;

    // Fixes the row length and reserves for `count` samples; times and event counts are capped like the
    // states (2^25 entries), so a long run does not reserve its whole output before the first step. Buffers of
    // 1 MiB to 64 MiB that destroyed results left behind are taken when their capacity is the one wanted, up to
    // 64 MiB kept in all: memory fresh from the system costs a page fault and its zeroing on first touch, about
    // as much as a run's steps writing into it, and repeated runs of one length then pay that once.
    // whole: room for all count samples, past the cap, for a run whose memory was checked to hold them; growing
    // would copy what is stored, a pause no stop request can cut short.
    void reserve_samples(std::uint64_t count, std::int64_t state_size, bool whole = false);

    std::uint64_t total_bytes() const noexcept;
    std::uint64_t states_bytes() const noexcept { return 8u * static_cast<std::uint64_t>(states.values.size()); }
};

}  // namespace solver
