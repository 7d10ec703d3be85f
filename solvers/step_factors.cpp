#include "solvers/step_factors.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "circuit/pool.hpp"
#include "numerics/diagnostics.hpp"
#include "numerics/sparse.hpp"
#include "numerics/stamps.hpp"
#include "numerics/union_find.hpp"

namespace solver {

namespace {

using SpMat = Eigen::SparseMatrix<double>;

inline bool same_length(double a, double b) noexcept {
    std::uint64_t ua, ub;
    std::memcpy(&ua, &a, sizeof ua);
    std::memcpy(&ub, &b, sizeof ub);
    return ua == ub;
}

// A on the union pattern of G and C, with G's and C's values on it in the same order: the step matrix is then
// g + c/dt entry by entry.
void union_pattern(const SpMat& G, const SpMat& C, SpMat& A, std::vector<double>& g, std::vector<double>& c) {
    SpMat Gu = G + C * 0.0;
    SpMat Cu = G * 0.0 + C;
    Gu.makeCompressed();
    Cu.makeCompressed();
    g.assign(Gu.valuePtr(), Gu.valuePtr() + Gu.nonZeros());
    c.assign(Cu.valuePtr(), Cu.valuePtr() + Cu.nonZeros());
    A = std::move(Gu);
}

// Largest share of a column's capacitor entries that a group's row sum may leave for it to count as cancelling
// (the entries are sums of the same companions with opposite signs; only their rounding remains).
constexpr double kCancelShare = 1e-9;

// The groups of nodes (rows below `nodes`) that capacitors join and whose rows of C sum to zero in every column:
// no capacitor to ground or to anything but the group. Per group: the row to replace, then every node. The row
// replaced is the node whose column the summed G row weighs most, so that partial pivoting finds a pivot there.
std::vector<std::vector<int>> capacitor_groups(const SpMat& G, const SpMat& C, Eigen::Index nodes) {
    pwl::UnionFind uf(static_cast<std::size_t>(nodes));
    auto root = [&](int i) { return static_cast<int>(uf.find(i)); };
    bool any = false;
    for (Eigen::Index j = 0; j < std::min(nodes, C.outerSize()); ++j)
        for (SpMat::InnerIterator it(C, j); it; ++it)
            if (it.row() < nodes && it.row() != j && it.value() != 0.0) {
                const int a = root(static_cast<int>(it.row())), b = root(static_cast<int>(j));
                if (a != b) uf.link(std::max(a, b), std::min(a, b));
                any = true;
            }
    std::vector<std::vector<int>> groups;
    if (!any) return groups;
    // Group index of each node (-1: a node alone).
    std::vector<int> of(static_cast<std::size_t>(nodes), -1);
    {
        std::vector<int> index_of_root(static_cast<std::size_t>(nodes), -1);
        std::vector<int> size(static_cast<std::size_t>(nodes), 0);
        for (Eigen::Index i = 0; i < nodes; ++i) ++size[static_cast<std::size_t>(root(static_cast<int>(i)))];
        for (Eigen::Index i = 0; i < nodes; ++i) {
            const int r = root(static_cast<int>(i));
            if (size[static_cast<std::size_t>(r)] < 2) continue;
            int& k = index_of_root[static_cast<std::size_t>(r)];
            if (k < 0) {
                k = static_cast<int>(groups.size());
                groups.emplace_back(1, -1);
            }
            groups[static_cast<std::size_t>(k)].push_back(static_cast<int>(i));
            of[static_cast<std::size_t>(i)] = k;
        }
    }
    const std::size_t ng = groups.size();
    std::vector<char> cancels(ng, 1);
    std::vector<double> sum(ng, 0.0), mag(ng, 0.0), best(ng, -1.0);
    std::vector<int> touched;
    for (Eigen::Index j = 0; j < C.outerSize(); ++j) {
        touched.clear();
        for (SpMat::InnerIterator it(C, j); it; ++it) {
            if (it.row() >= nodes) continue;
            const int k = of[static_cast<std::size_t>(it.row())];
            if (k < 0) continue;
            if (mag[static_cast<std::size_t>(k)] == 0.0) touched.push_back(k);
            sum[static_cast<std::size_t>(k)] += it.value();
            mag[static_cast<std::size_t>(k)] += std::fabs(it.value());
        }
        for (int k : touched) {
            const std::size_t u = static_cast<std::size_t>(k);
            if (!(std::fabs(sum[u]) <= kCancelShare * mag[u])) cancels[u] = 0;
            sum[u] = mag[u] = 0.0;
        }
    }
    // The row to replace: the largest entry of the summed G row in the group's own columns.
    for (Eigen::Index j = 0; j < std::min(nodes, G.outerSize()); ++j) {
        const int k = of[static_cast<std::size_t>(j)];
        if (k < 0) continue;
        double col = 0.0;
        for (SpMat::InnerIterator it(G, j); it; ++it)
            if (it.row() < nodes && of[static_cast<std::size_t>(it.row())] == k) col += it.value();
        const std::size_t u = static_cast<std::size_t>(k);
        if (std::fabs(col) > best[u]) {
            best[u] = std::fabs(col);
            groups[u][0] = static_cast<int>(j);
        }
    }
    std::vector<std::vector<int>> kept;
    for (std::size_t u = 0; u < ng; ++u)
        if (cancels[u]) kept.push_back(std::move(groups[u]));
    return kept;
}

// G and C with each group's chosen row replaced by the sum of the group's rows; C's summed rows are exactly zero.
void sum_group_rows(const std::vector<std::vector<int>>& groups, SpMat& G, SpMat& C) {
    const Eigen::Index n = G.rows();
    std::vector<char> summed(static_cast<std::size_t>(n), 0);
    std::vector<Eigen::Triplet<double>> t;
    t.reserve(static_cast<std::size_t>(n) + 16);
    for (const auto& g : groups) {
        summed[static_cast<std::size_t>(g[0])] = 1;
        for (std::size_t m = 1; m < g.size(); ++m) t.emplace_back(g[0], g[m], 1.0);
    }
    for (Eigen::Index i = 0; i < n; ++i)
        if (!summed[static_cast<std::size_t>(i)]) t.emplace_back(i, i, 1.0);
    SpMat T(n, n);
    T.setFromTriplets(t.begin(), t.end());
    G = (T * G).pruned(0.0);
    C = T * C;
    C.prune([&](Eigen::Index row, Eigen::Index, double) { return !summed[static_cast<std::size_t>(row)]; });
    G.makeCompressed();
    C.makeCompressed();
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
    SpMat G, C;
    pwl::assemble_split(graph_, pool_, mask, G, C, s.b_constant);
    s.groups = capacitor_groups(G, C, static_cast<Eigen::Index>(graph_.num_nodes()));
    if (!s.groups.empty()) {
        union_pattern(G, C, s.A_plain, s.g_plain, s.c_plain);
        sum_group_rows(s.groups, G, C);
    }
    union_pattern(G, C, s.A, s.g, s.c);
    splits_.push_back(std::move(s));
    return last_split_ = splits_.size() - 1;
}

void StepFactorTable::form(Split& s, double dt, Eigen::VectorXd& scale) {
    const double inv_dt = 1.0 / dt;
    double* v = s.A.valuePtr();
    const std::int32_t* row = s.A.innerIndexPtr();
    const std::size_t nnz = s.g.size();
    for (std::size_t k = 0; k < nnz; ++k) v[k] = s.g[k] + s.c[k] * inv_dt;
    // Row scales: the power of two that brings the row's largest magnitude into [0.5, 1) (exact, so a row already
    // there is unchanged); 1 for an empty or non-finite row, whose failure the factorisation reports as it is.
    scale.setZero(s.A.rows());
    for (std::size_t k = 0; k < nnz; ++k) scale[row[k]] = std::max(scale[row[k]], std::fabs(v[k]));
    for (Eigen::Index i = 0; i < scale.size(); ++i) {
        int e = 0;
        const double m = scale[i];
        if (m > 0.0 && std::isfinite(m)) {
            std::frexp(m, &e);
            scale[i] = std::ldexp(1.0, -e);
        } else {
            scale[i] = 1.0;
        }
    }
    for (std::size_t k = 0; k < nnz; ++k) v[k] *= scale[row[k]];
}

void StepFactorTable::factor(Split& s, double dt, sparse::DirectSolverT<double>& solver, bool analysed,
                             Eigen::VectorXd& scale) {
    form(s, dt, scale);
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
                                                          bool keep, std::size_t& split,
                                                          const Eigen::VectorXd*& scale) {
    ++tick_;
    // A run keeps one (mask, length) for several solves in a row: try the last one first.
    if (last_entry_ < entries_.size()) {
        Entry& e = entries_[last_entry_];
        if (same_length(e.dt, dt) && topology::same_mask(splits_[e.split].mask, mask)) {
            e.last_use = tick_;
            ++hits_;
            split = e.split;
            scale = &e.scale;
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
            scale = &e.scale;
            return *e.solver;
        }
    }
    if (!keep) {
        const bool analysed = s.scratch != nullptr;
        if (!analysed) s.scratch = sparse::make_tarvex_sparse_lu_solver();
        if (!analysed || !same_length(s.scratch_dt, dt)) {
            s.scratch_dt = 0.0;
            try {
                factor(s, dt, *s.scratch, analysed, s.scratch_scale);
            } catch (...) {
                s.scratch.reset();  // may be left unanalysed
                throw;
            }
            s.scratch_dt = dt;
        } else {
            ++hits_;
        }
        scale = &s.scratch_scale;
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
        factor(s, dt, *e.solver, analysed, e.scale);
    } catch (...) {
        e.solver.reset();  // may be left unanalysed
        throw;
    }
    e.dt = dt;
    e.last_use = tick_;
    last_entry_ = slot;
    scale = &e.scale;
    return *e.solver;
}

void StepFactorTable::solve_summed(const Split& s, const sparse::DirectSolverT<double>& solver,
                                   const Eigen::VectorXd& scale, const Eigen::VectorXd& b,
                                   const Eigen::VectorXd* b_sources, Eigen::VectorXd& x) {
    if (b_sources != nullptr) {
        rhs_ = -(b + s.b_constant);
    } else {
        rhs_ = b;
    }
    for (const auto& g : s.groups) {
        double sum = 0.0;
        if (b_sources != nullptr)
            for (std::size_t m = 1; m < g.size(); ++m)
                sum -= (*b_sources)[g[m]] + s.b_constant[g[m]];
        rhs_[g[0]] = sum;
    }
    rhs_.array() *= scale.array();
    solver.solve(rhs_, x);
}

void StepFactorTable::solve(const topology::SwitchStateMask& mask, double dt, const Eigen::VectorXd& b,
                            const Eigen::VectorXd& b_sources, Eigen::VectorXd& x, bool keep) {
    std::size_t split = 0;
    const Eigen::VectorXd* scale = nullptr;
    const sparse::DirectSolverT<double>& solver = factor_of(mask, dt, keep, split, scale);
    const Split& s = splits_[split];
    if (b.size() != s.A.rows() || (!s.groups.empty() && b_sources.size() != s.A.rows()))
        throw std::invalid_argument(fmt::format(
            "StepFactorTable::solve: b has {} entries and b_sources {}; both must have the matrix order {}", b.size(),
            b_sources.size(), s.A.rows()));
    solve_summed(s, solver, *scale, b, &b_sources, x);
}

void StepFactorTable::solve_matrix(const topology::SwitchStateMask& mask, double dt, const Eigen::VectorXd& r,
                                   Eigen::VectorXd& x, bool keep) {
    std::size_t split = 0;
    const Eigen::VectorXd* scale = nullptr;
    const sparse::DirectSolverT<double>& solver = factor_of(mask, dt, keep, split, scale);
    const Split& s = splits_[split];
    if (r.size() != s.A.rows())
        throw std::invalid_argument(fmt::format("StepFactorTable::solve_matrix: r has {} entries, the matrix order is {}",
                                                r.size(), s.A.rows()));
    // The capacitor terms of a group's rows cancel in their sum.
    solve_summed(s, solver, *scale, r, nullptr, x);
}

const std::vector<std::vector<int>>& StepFactorTable::groups(const topology::SwitchStateMask& mask) {
    return splits_[split_of(mask)].groups;
}

const pwl::PwlSegment& StepFactorTable::system(const topology::SwitchStateMask& mask, double dt) {
    const std::size_t si = split_of(mask);
    if (si != system_split_ || !same_length(system_dt_, dt)) {
        const Split& s = splits_[si];
        const bool plain = !s.groups.empty();
        system_.A = plain ? s.A_plain : s.A;
        const std::vector<double>& g = plain ? s.g_plain : s.g;
        const std::vector<double>& c = plain ? s.c_plain : s.c;
        const double inv_dt = 1.0 / dt;
        double* v = system_.A.valuePtr();
        for (std::size_t k = 0; k < g.size(); ++k) v[k] = g[k] + c[k] * inv_dt;
        system_.b_constant = s.b_constant;
        system_.state_size = s.A.rows();
        system_split_ = si;
        system_dt_ = dt;
    }
    return system_;
}

}  // namespace solver
