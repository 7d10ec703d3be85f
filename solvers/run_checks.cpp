/*
 * Turns bad run input into exceptions before or during a transient run. Each check scans a vector,
 * an option set, a device pool or a snapshot and throws std::invalid_argument naming the caller's
 * `where` and the offending entry; a non-finite step solution raises std::runtime_error instead.
 * Most vector checks rest on first_non_finite, which gives the first index failing std::isfinite
 * or -1. The pool-aware checks then label that index through the graph and pool, so the message
 * names a state variable rather than a bare index. None keeps state, so they can be called in any
 * order.
 */
#include "solvers/run_checks.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "circuit/pool.hpp"
#include "numerics/cache.hpp"
#include "numerics/diagnostics.hpp"
#include "solvers/device_history.hpp"
#include "solvers/snapshot.hpp"

namespace solver {

void throw_extra_length(const char* where, std::int64_t got, std::int64_t n) {
    throw std::invalid_argument(
        fmt::format("{}: b_extra_fn returned a vector of {} entries but the circuit's state has {}", where, got, n));
}

void check_extra(const char* where, const Eigen::VectorXd& extra, std::int64_t n, double t) {
    // Length comes first, so a vector of the wrong size is reported as such even when it also
    // holds a NaN.
    if (extra.size() != n) throw_extra_length(where, extra.size(), n);
    const std::int64_t bad = first_non_finite(extra);
    if (bad >= 0)
        throw std::invalid_argument(fmt::format("{}: b_extra_fn returned a non-finite value ({}) at entry {} for t = {}",
                                                where, extra[bad], bad, t));
}

// A linear scan that stops at the first hit; for a vector of size 0 the loop never runs and the
// result is -1, so every check below treats an empty vector as finite.
std::int64_t first_non_finite(const Eigen::VectorXd& x) noexcept {
    for (Eigen::Index i = 0; i < x.size(); ++i)
        if (!std::isfinite(x[i])) return i;
    return -1;
}

std::string non_finite_detail(const topology::Graph& graph, const pwl::DevicePool& pool, const Eigen::VectorXd& x) {
    const std::int64_t i = first_non_finite(x);
    // An empty string for all-finite x lets callers append the result to a message without testing
    // it first.
    if (i < 0) return std::string();
    return fmt::format(" — {} = {}", pwl::mna_unknown_label(graph, pool, static_cast<std::int32_t>(i)), x[i]);
}

void check_family_coverage(const topology::Graph& graph, const pwl::DevicePool& pool,
                           const std::vector<std::unique_ptr<DeviceHistory>>& families, const char* where) {
    using pwl::StoredKind;
    // ids and values are read as parallel arrays: ids[k] names the branch whose stored record is
    // values[k].
    const auto& ids = pool.records.ids();
    const auto& values = pool.records.values();
    for (std::size_t k = 0; k < ids.size(); ++k) {
        const StoredKind kind = pwl::kind_of(values[k]);
        // Only these four kinds need a family, and every other kind is skipped whatever families
        // holds; for example, a saturable inductor is refused when no family's stamps() accepts
        // SaturableInductor.
        const bool family_only = kind == StoredKind::SaturableInductor || kind == StoredKind::NonlinearCapacitor ||
                                 kind == StoredKind::LauritzenDiode || kind == StoredKind::PmsmMna;
        if (!family_only) continue;
        bool covered = false;
        // Any one family whose stamps(kind) is true covers the device; once covered is true, the
        // || skips the remaining calls.
        for (const auto& family : families) covered = covered || family->stamps(kind);
        if (!covered)
            throw std::invalid_argument(fmt::format(
                "{}: {} is a {}, which has no time-domain model in this build; the run would leave it out of the "
                "circuit",
                where, pwl::branch_label(graph, ids[k]), pwl::to_string(kind)));
    }
}

void refuse_unclaimed_histories(const SolverSnapshot& snap,
                                const std::vector<std::unique_ptr<DeviceHistory>>& families, const char* where) {
    // One entry per history field of the snapshot, pairing its slot with the field name the
    // message uses. An empty slot is skipped, so a snapshot without a given history passes for any
    // circuit.
    static constexpr std::array<std::pair<HistorySlot, const char*>, 5> kSlots{{
        {HistorySlot::Saturable, "saturable_history"},
        {HistorySlot::Coss, "coss_history"},
        {HistorySlot::Lauritzen, "lauritzen_history"},
        {HistorySlot::IgbtTail, "igbt_tail_history"},
        {HistorySlot::Pmsm, "pmsm_history"},
    }};
    for (const auto& [slot, field] : kSlots) {
        if (snapshot_slot(snap, slot).empty()) continue;
        bool claimed = false;
        // A slot counts as claimed when at least one family reports it from slot(). This refuses
        // only extra history in the snapshot, never history the snapshot lacks.
        for (const auto& family : families) claimed = claimed || family->slot() == slot;
        if (!claimed)
            throw std::invalid_argument(fmt::format(
                "{}(resume_from=...): the snapshot's {} has {} entries but this circuit has no device that keeps "
                "such a history — it belongs to a different circuit.",
                where, field, snapshot_slot(snap, slot).size()));
    }
}


// A NaN compares false with everything: as a tolerance it would fail every convergence test, as a guard it would
// silently leave the guard off. Every other value has a meaning: an infinite tolerance is met by the first
// iterate, a negative one by none; a guard at 0 or less is off.
void require_run_settings(const SimulationOptions& opts, const char* where) {
    using Field = std::pair<const char*, double>;
    for (const auto& [name, v] : std::array<Field, 2>{{{"tol_newton_dx", opts.tol_newton_dx},
                                                       {"tol_newton_res", opts.tol_newton_res}}})
        if (std::isnan(v))
            throw std::invalid_argument(fmt::format(
                "{}: SimulationOptions.{} is NaN; give a tolerance (inf: the first iterate passes)", where, name));
    // The guards get their own message because their off value is 0, which means something else
    // for a tolerance.
    for (const auto& [name, v] : std::array<Field, 2>{{{"inductor_freeze_di_max", opts.inductor_freeze_di_max},
                                                       {"inductor_abs_clamp", opts.inductor_abs_clamp}}})
        if (std::isnan(v))
            throw std::invalid_argument(fmt::format(
                "{}: SimulationOptions.{} is NaN; give a current in A, or 0 to leave the guard off", where, name));
}

void require_valid_options(const SimulationOptions& opts, const char* where) {
    // valid() covers every condition, so the code below only chooses which message to give.
    if (opts.valid()) return;
    const bool finite = std::isfinite(opts.t_start) && std::isfinite(opts.t_end) && std::isfinite(opts.dt);
    // All other conditions hold here, so an unresolved grid is the reason valid() failed. For
    // example, t_start = 1e6 and dt = 1e-12 give 1e6 + 1e-12 == 1e6 in double, and this message is
    // chosen.
    if (finite && opts.dt > 0.0 && opts.t_start < opts.t_end && opts.store_every != 0 && !opts.time_grid_resolves())
        throw std::invalid_argument(fmt::format(
            "{}: SimulationOptions are not valid: dt = {} is below the resolution of time over the window [{}, {}] "
            "(t + dt rounds back to t or next to it), so many steps would share one time; use a larger dt or a "
            "window nearer t = 0",
            where, opts.dt, opts.t_start, opts.t_end));
    // Reached for any other failure, including a count of 2^53 or more steps over a grid that does
    // resolve. The raw values are printed so a NaN or inf shows in the message.
    throw std::invalid_argument(fmt::format(
        "{}: SimulationOptions are not valid (check t_start < t_end, dt > 0, store_every >= 1, all finite): "
        "t_start = {}, t_end = {}, dt = {}, store_every = {}",
        where, opts.t_start, opts.t_end, opts.dt, opts.store_every));
}

void require_finite_input(const topology::Graph& graph, const pwl::DevicePool& pool, const Eigen::VectorXd& v,
                          const char* where, const char* what) {
    const Eigen::Index i = first_non_finite(v);
    if (i < 0) return;
    // The index is narrowed to int32 for the name lookup; the value is printed as it is, so NaN
    // and inf show by their own text.
    throw std::invalid_argument(fmt::format("{}: {}[{}] ({}) is not finite ({}); a run needs finite values", where,
                                            what, i, pwl::state_var_name(graph, pool, static_cast<std::int32_t>(i)),
                                            v[i]));
}

void require_finite_source_vector(const topology::Graph& graph, const pwl::DevicePool& pool,
                                  const Eigen::VectorXd& v, double t, const char* where, const char* what) {
    const Eigen::Index i = first_non_finite(v);
    if (i < 0) return;
    throw std::invalid_argument(fmt::format(
        "{}: {} returned a non-finite value at t = {}: entry {} (the row of {}) is {}", where, what, t, i,
        pwl::state_var_name(graph, pool, static_cast<std::int32_t>(i)), v[i]));
}

void throw_non_finite_solution(const topology::Graph& graph, const pwl::DevicePool& pool, const Eigen::VectorXd& x,
                               double t, const char* where) {
    // When x is all finite, i is -1 and the message names entry 0 with value 0.0, so x is never
    // indexed at -1.
    const Eigen::Index i = first_non_finite(x);
    throw std::runtime_error(fmt::format(
        "{}: the solution of the step ending at t = {} is not finite: {} = {}. The run stops here; the samples "
        "before it are in the partial result. Look for a value that reaches the circuit as NaN or inf, or an ideal "
        "element whose voltage or current has no bound",
        where, t, pwl::state_var_name(graph, pool, static_cast<std::int32_t>(i < 0 ? 0 : i)),
        i < 0 ? 0.0 : x[i]));
}

}  // namespace solver
