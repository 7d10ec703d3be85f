// Parametric refactorisation: carry R, L, C and V changes into the cached factors without rebuilding the cache.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "circuit/pool.hpp"
#include "circuit/value_checks.hpp"
#include "numerics/cache.hpp"
#include "numerics/sparse.hpp"
#include "numerics/stamps.hpp"

namespace pwl {

using topology::SwitchStateMask;
using SpMatD = Eigen::SparseMatrix<double>;

namespace {

constexpr const char* kWhere = "PwlStateSpaceCache::refactor_parametric";

// Throws for an update the pool would refuse, so that a batch is either applied whole or not at all.
void validate_update(const DevicePool& pool, const ParametricUpdate& u) {
    const StoredKind kind = pool.kind_of(u.branch_id);  // out_of_range for an unregistered id
    const double v = u.value;
    switch (kind) {
        case StoredKind::Resistor:
            if (!checks::resistance_ok(v))
                throw std::invalid_argument(fmt::format(
                    "{}: branch {} is a Resistor and needs a non-zero finite R whose conductance 1/R is finite, got "
                    "{}; "
                    "no update of this call was applied",
                    kWhere, u.branch_id, v));
            return;
        case StoredKind::VoltageSource:
            if (!std::isfinite(v))
                throw std::invalid_argument(fmt::format(
                    "{}: branch {} is a VoltageSource and needs a finite V, got {}; no update of this call was "
                    "applied",
                    kWhere, u.branch_id, v));
            return;
        case StoredKind::Capacitor:
            if (!checks::capacitance_ok(v))
                throw std::invalid_argument(fmt::format(
                    "{}: branch {} is a Capacitor and needs a finite C, got {}; no update of this call was applied",
                    kWhere, u.branch_id, v));
            return;
        case StoredKind::Inductor:
            if (!checks::inductance_ok(v))
                throw std::invalid_argument(fmt::format(
                    "{}: branch {} is an Inductor and needs a non-zero finite L, got {}; no update of this call was "
                    "applied",
                    kWhere, u.branch_id, v));
            return;
        default:
            throw std::out_of_range(fmt::format(
                "PwlStateSpaceCache::refactor_parametric: branch {} has device kind {} which is not supported by "
                "the v1.4.0 parametric refactor pipeline (Resistor / Inductor / Capacitor / VoltageSource only). "
                "Rebuild the cache via build_lazy(dt) after updating this device.",
                u.branch_id, static_cast<std::int32_t>(kind)));
    }
}

void apply_update(DevicePool& pool, const ParametricUpdate& u) {
    switch (pool.kind_of(u.branch_id)) {
        case StoredKind::Resistor: pool.update_resistor_R(u.branch_id, u.value); break;
        case StoredKind::VoltageSource: pool.update_voltage_source_V(u.branch_id, u.value); break;
        case StoredKind::Capacitor: pool.update_capacitor_C(u.branch_id, u.value); break;
        case StoredKind::Inductor: pool.update_inductor_L(u.branch_id, u.value); break;
        default: break;  // refused by validate_update
    }
}

bool same_pattern(const SpMatD& a, const SpMatD& b) {
    if (a.rows() != b.rows() || a.cols() != b.cols() || a.nonZeros() != b.nonZeros()) return false;
    const auto cols = static_cast<std::size_t>(a.cols());
    return std::equal(a.outerIndexPtr(), a.outerIndexPtr() + cols + 1, b.outerIndexPtr()) &&
           std::equal(a.innerIndexPtr(), a.innerIndexPtr() + a.nonZeros(), b.innerIndexPtr());
}

// Columns whose stored values differ between two matrices of one pattern (a NaN counts as different).
void append_changed_columns(const SpMatD& old_A, const SpMatD& new_A, std::vector<std::int32_t>& out) {
    const double* vo = old_A.valuePtr();
    const double* vn = new_A.valuePtr();
    const int* outer = old_A.outerIndexPtr();
    for (Eigen::Index j = 0; j < old_A.cols(); ++j) {
        for (int p = outer[j]; p < outer[j + 1]; ++p) {
            if (!(vo[p] == vn[p])) {
                out.push_back(static_cast<std::int32_t>(j));
                break;
            }
        }
    }
}

}  // namespace

ParametricRefactorResult PwlStateSpaceCache::refactor_parametric(const ParametricUpdate* updates, std::size_t count,
                                                                 ParametricRefactorMode mode) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point t0 = Clock::now();
    ParametricRefactorResult res;
    auto stamp_time = [&] {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
        res.wall_time_us = static_cast<double>(ns) / 1000.0;
    };

    require_idle(kWhere);
    if (count == 0) {
        stamp_time();
        return res;
    }
    if (updates == nullptr) throw std::invalid_argument(fmt::format("{}: {} updates given without data", kWhere, count));
    // Refactorising segments of a circuit that has grown would pair new matrices with old analyses. Values
    // changed in the pool since the last build are fine here: every segment is refreshed from them below.
    {
        const std::size_t n = pool_->state_size(*graph_);
        const std::size_t nb = graph_->num_branches();
        if (n != shape_state_size_ || nb != shape_branches_) throw_shape_changed(kWhere, n, nb);
    }

    for (std::size_t k = 0; k < count; ++k) validate_update(*pool_, updates[k]);
    // A pool another run holds refuses the updates: refused here, by this call's name, before a segment is dropped.
    pool_->require_idle(kWhere);
    // Every way out from here leaves each remaining segment refreshed from the pool's values or dropped.
    struct RecordVersion {
        PwlStateSpaceCache& cache;
        ~RecordVersion() { cache.shape_values_version_ = cache.pool_->values_version(); }
    } record_version{*this};

    drop_event_entries();
    try {
        for (std::size_t k = 0; k < count; ++k) apply_update(*pool_, updates[k]);
    } catch (...) {
        // Not expected after validation; if it happens the pool is partly updated and no factor can be trusted.
        drop_all_segments();
        throw;
    }

    std::vector<std::int32_t> changed;
    for (std::size_t k = 0; k < count; ++k) {
        const std::vector<std::int32_t> cols = pool_->branch_unknowns(updates[k].branch_id, *graph_);
        changed.insert(changed.end(), cols.begin(), cols.end());
    }
    std::sort(changed.begin(), changed.end());
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());

    if (mode == ParametricRefactorMode::CurrentOnly) {
        // No active mask is kept, so no segment is refreshed; none may keep factors of the old values.
        drop_all_segments();
        stamp_time();
        return res;
    }

    std::vector<SwitchStateMask> masks;
    masks.reserve(segments_.size());
    for (std::size_t i = 0; i < segments_.size(); ++i) masks.push_back(segments_.key(i));

    for (std::size_t m = 0; m < masks.size(); ++m) {
        ++res.masks_processed;
        bool path = false;
        try {
            path = refactor_mask(masks[m], changed);
        } catch (...) {
            // This segment and the ones not reached still hold factors of the old values: drop them so their
            // next use rebuilds them from the pool.
            for (std::size_t r = m; r < masks.size(); ++r) {
                const std::ptrdiff_t i = segments_.find(masks[r]);
                if (i >= 0) drop_segment_at(static_cast<std::size_t>(i));
            }
            throw;
        }
        if (path)
            ++res.path_refactor_hits;
        else
            ++res.fallback_hits;
    }
    stamp_time();
    return res;
}

bool PwlStateSpaceCache::refactor_mask(const SwitchStateMask& mask, const std::vector<std::int32_t>& changed) {
    const std::ptrdiff_t i = segments_.find(mask);
    if (i < 0) return false;
    SpMatD A;
    Eigen::VectorXd b;
    assemble_step_system(*graph_, *pool_, mask, cache_dt_, A, b);
    A.makeCompressed();
    PwlSegment& seg = segments_.segment(static_cast<std::size_t>(i));
    const bool path = refactor_segment(*seg.solver, seg.A, seg.b_constant, A, b, changed);
    set_propagator(seg);
    seg.last_use = next_tick();
    return path;
}

bool PwlStateSpaceCache::refactor_segment(sparse::DirectSolverT<double>& solver, SpMatD& A_seg,
                                          Eigen::VectorXd& b_seg, SpMatD& A_new, Eigen::VectorXd& b_new,
                                          const std::vector<std::int32_t>& changed) const {
    const bool pattern_kept = same_pattern(A_seg, A_new);
    if (pattern_kept && solver.supports_refactor_path() && !changed.empty()) {
        // The path must name every column that differs from the factorised matrix. The updated branches' own
        // columns do not cover all of them: an inductance also enters the mutual terms of its coupled windings,
        // and the pool may have been changed directly since the segment was factorised.
        std::vector<std::int32_t> cols = changed;
        append_changed_columns(A_seg, A_new, cols);
        std::sort(cols.begin(), cols.end());
        cols.erase(std::unique(cols.begin(), cols.end()), cols.end());
        const std::int64_t n = static_cast<std::int64_t>(pool_->state_size(*graph_));
        const double ratio =
            n < 1 ? 1.0 : static_cast<double>(solver.affected_column_count(sparse::ChangeList(cols))) /
                              static_cast<double>(n);
        if (ratio <= kPathRefactorMaxRatio && solver.refactor_path(A_new, sparse::ChangeList(cols))) {
            A_seg = std::move(A_new);
            b_seg = std::move(b_new);
            return true;
        }
    }
    // A pattern that moved (never for value updates) needs a new analysis before the factorisation.
    const bool ok = (pattern_kept || solver.analyze(A_new)) && solver.factorize(A_new);
    if (!ok)
        throw std::runtime_error(
            "PwlStateSpaceCache::refactor_parametric: full factorize fallback failed (numerically singular). Check "
            "the updated parameter values.");
    A_seg = std::move(A_new);
    b_seg = std::move(b_new);
    return false;
}

}  // namespace pwl
