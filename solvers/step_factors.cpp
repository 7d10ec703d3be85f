#include "solvers/step_factors.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "circuit/pool.hpp"
#include "numerics/diagnostics.hpp"
#include "numerics/sparse.hpp"
#include "numerics/stamps.hpp"

namespace solver {

namespace {

inline bool same_length(double a, double b) noexcept {
    std::uint64_t ua, ub;
    std::memcpy(&ua, &a, sizeof ua);
    std::memcpy(&ub, &b, sizeof ub);
    return ua == ub;
}

}  // namespace

StepFactorTable::StepFactorTable(const topology::Graph& graph, const pwl::DevicePool& pool, std::size_t capacity)
    : graph_(graph), pool_(pool), capacity_(std::max<std::size_t>(capacity, 1)) {
    entries_.reserve(capacity_);
}

StepFactorTable::~StepFactorTable() = default;

std::size_t StepFactorTable::split_of(const topology::SwitchStateMask& mask) {
    if (last_split_ < splits_.size() && topology::same_mask(splits_[last_split_].mask, mask)) return last_split_;
    for (std::size_t i = 0; i < splits_.size(); ++i) {
        if (topology::same_mask(splits_[i].mask, mask)) return last_split_ = i;
    }
    Split s;
    s.mask = mask;
    Eigen::SparseMatrix<double> G, C;
    pwl::assemble_split(graph_, pool_, mask, G, C, s.b_constant);
    // Both on the union pattern, in the same order: the step matrix is then g + c/dt entry by entry.
    Eigen::SparseMatrix<double> Gu = G + C * 0.0;
    Eigen::SparseMatrix<double> Cu = G * 0.0 + C;
    Gu.makeCompressed();
    Cu.makeCompressed();
    s.g.assign(Gu.valuePtr(), Gu.valuePtr() + Gu.nonZeros());
    s.c.assign(Cu.valuePtr(), Cu.valuePtr() + Cu.nonZeros());
    s.A = std::move(Gu);
    splits_.push_back(std::move(s));
    return last_split_ = splits_.size() - 1;
}

void StepFactorTable::form(Split& s, double dt) {
    const double inv_dt = 1.0 / dt;
    double* v = s.A.valuePtr();
    for (std::size_t k = 0; k < s.g.size(); ++k) v[k] = s.g[k] + s.c[k] * inv_dt;
}

void StepFactorTable::factor(Split& s, double dt, sparse::DirectSolverT<double>& solver, bool analysed) {
    form(s, dt);
    ++factorisations_;
    if (!analysed && !solver.analyze(s.A))
        throw SingularStepMatrix(fmt::format(
            "StepFactorTable: structurally singular step matrix for mask {} (dt={}){}", s.mask.to_string(), dt,
            pwl::explain_singular_matrix(graph_, pool_, s.A, &solver).text));
    if (!solver.factorize(s.A))
        throw SingularStepMatrix(fmt::format(
            "StepFactorTable: numerically singular step matrix for mask {} (dt={}){}", s.mask.to_string(), dt,
            pwl::explain_singular_matrix(graph_, pool_, s.A, &solver).text));
}

sparse::DirectSolverT<double>& StepFactorTable::factor_of(const topology::SwitchStateMask& mask, double dt,
                                                          bool keep, std::size_t& split) {
    ++tick_;
    // A run keeps one (mask, length) for several solves in a row: try the last one first.
    if (last_entry_ < entries_.size()) {
        Entry& e = entries_[last_entry_];
        if (same_length(e.dt, dt) && topology::same_mask(splits_[e.split].mask, mask)) {
            e.last_use = tick_;
            ++hits_;
            split = e.split;
            return *e.solver;
        }
    }
    const std::size_t si = split_of(mask);
    split = si;
    Split& s = splits_[si];
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        Entry& e = entries_[i];
        if (e.split == si && same_length(e.dt, dt)) {
            e.last_use = tick_;
            last_entry_ = i;
            ++hits_;
            return *e.solver;
        }
    }
    if (!keep) {
        const bool analysed = s.scratch != nullptr;
        if (!analysed) s.scratch = sparse::make_tarvex_sparse_lu_solver();
        if (!analysed || !same_length(s.scratch_dt, dt)) {
            s.scratch_dt = 0.0;
            try {
                factor(s, dt, *s.scratch, analysed);
            } catch (...) {
                s.scratch.reset();  // may be left unanalysed
                throw;
            }
            s.scratch_dt = dt;
        } else {
            ++hits_;
        }
        return *s.scratch;
    }
    std::size_t slot = entries_.size();
    if (entries_.size() >= capacity_) {
        slot = 0;
        for (std::size_t i = 1; i < entries_.size(); ++i)
            if (entries_[i].last_use < entries_[slot].last_use) slot = i;
    } else {
        entries_.emplace_back();
    }
    Entry& e = entries_[slot];
    // A factor of the same mask is already analysed for this pattern; another mask's is analysed afresh.
    const bool analysed = e.solver != nullptr && e.split == si;
    if (e.solver == nullptr) e.solver = sparse::make_tarvex_sparse_lu_solver();
    e.split = si;
    e.dt = 0.0;  // not valid until factorised
    try {
        factor(s, dt, *e.solver, analysed);
    } catch (...) {
        e.solver.reset();  // may be left unanalysed
        throw;
    }
    e.dt = dt;
    e.last_use = tick_;
    last_entry_ = slot;
    return *e.solver;
}

void StepFactorTable::solve(const topology::SwitchStateMask& mask, double dt, const Eigen::VectorXd& b,
                            Eigen::VectorXd& x, bool keep) {
    std::size_t split = 0;
    const sparse::DirectSolverT<double>& solver = factor_of(mask, dt, keep, split);
    solver.solve_negated_sum(b, splits_[split].b_constant, x);
}

void StepFactorTable::solve_matrix(const topology::SwitchStateMask& mask, double dt, const Eigen::VectorXd& r,
                                   Eigen::VectorXd& x, bool keep) {
    std::size_t split = 0;
    factor_of(mask, dt, keep, split).solve(r, x);
}

const pwl::PwlSegment& StepFactorTable::system(const topology::SwitchStateMask& mask, double dt) {
    const std::size_t si = split_of(mask);
    if (si != system_split_ || !same_length(system_dt_, dt)) {
        Split& s = splits_[si];
        form(s, dt);
        system_.A = s.A;
        system_.b_constant = s.b_constant;
        system_.state_size = s.A.rows();
        system_split_ = si;
        system_dt_ = dt;
    }
    return system_;
}

}  // namespace solver
