#pragma once
// Factorised trapezoidal step matrices keyed by (switch mask, step length), for runs whose step length varies.
//
// The per-mask cache keeps one factor per mask at its own step and refactorises its off-step entries whenever
// the length changes. A variable-step run that draws its lengths from a small set (and the few lengths it cannot
// choose, such as steps cut at a switching edge) would refactorise on almost every step. This table keeps one
// factor per (mask, length) pair, least recently used out first, and one scratch factor per mask for lengths
// that are seen once. Each mask's exact split (G, C, b) is assembled once; the step matrix G + C/dt is formed in
// place on the union pattern, so a hit costs one substitution and a miss one numeric factorisation.
//
// Nodes joined by capacitors into a group without ground (a DC link behind a bridge, a flying or coupling
// capacitor) are held to the rest by their other ties alone: off-state conductances, inductors, weak resistors.
// At a short step the companions C/dt of the group's rows swamp those ties, and elimination loses the group's
// common potential to rounding (the matrix turns singular near dt·g_tie/C ~ 1e-16). In each such group one node's
// KCL row is replaced by the sum of the group's rows, in which the capacitor terms cancel exactly: the same
// equations, regular at every length. Its right-hand side is the sum of the group's source terms (the companion
// history, like the capacitors, cancels within the group).
//
// Each row of the step matrix is scaled by a power of two to bring its largest entry near 1 before it is factorised
// (the right-hand side takes the same scale). At a short step an inductor's row holds 2L/dt of 1e10 and more beside
// the unit incidences of the KCL rows, and elimination then keeps those rows only to the rounding of the inductor
// rows: the KCL row of a node that only inductors touch (a dangling winding) was lost to some 1e-5 A.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include "circuit/topology.hpp"
#include "numerics/cache.hpp"

namespace pwl {
class DevicePool;
}
namespace sparse {
template <class T>
class DirectSolverT;
}

namespace solver {

// A step matrix that does not factorise (structurally or numerically singular at that length).
struct SingularStepMatrix : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class StepFactorTable {
public:
    // graph and pool must outlive the table and keep their values while it is used. `capacity` bounds the
    // (mask, length) factors kept (at least 1).
    StepFactorTable(const topology::Graph& graph, const pwl::DevicePool& pool, std::size_t capacity);
    ~StepFactorTable();
    StepFactorTable(const StepFactorTable&) = delete;
    StepFactorTable& operator=(const StepFactorTable&) = delete;

    // x = A⁻¹·(-(b + b_constant)) for the step matrix of (mask, dt), dt > 0, where `b` is the companion
    // history plus `b_sources`, the rest (sources, injections). `keep` = false puts a factor that is not resident
    // into the mask's scratch slot instead of the table. A singular matrix throws SingularStepMatrix naming the
    // mask, dt and (where found) the unknown.
    void solve(const topology::SwitchStateMask& mask, double dt, const Eigen::VectorXd& b,
               const Eigen::VectorXd& b_sources, Eigen::VectorXd& x, bool keep = true);

    // x = A⁻¹·r for the step matrix of (mask, dt), from the same factors as `solve`, for an r whose node rows
    // hold capacitor terms only (each capacitor's with opposite signs at its two nodes).
    void solve_matrix(const topology::SwitchStateMask& mask, double dt, const Eigen::VectorXd& r, Eigen::VectorXd& x,
                      bool keep = true);

    // Rows of the floating capacitor groups of `mask` (see above): for each group, the row replaced by the sum
    // and then the group's nodes. Empty when there is none.
    const std::vector<std::vector<int>>& groups(const topology::SwitchStateMask& mask);

    // The step system of (mask, dt) for a Newton solve (A compressed, b_constant, state_size); valid until the
    // next call. Formed again only when the mask or the length changes.
    const pwl::PwlSegment& system(const topology::SwitchStateMask& mask, double dt);

    std::uint64_t factorisations() const noexcept { return factorisations_; }
    std::uint64_t hits() const noexcept { return hits_; }

private:
    struct Split {
        topology::SwitchStateMask mask;
        Eigen::SparseMatrix<double> A;  // union pattern of G and C; values rewritten per factorisation
        std::vector<double> g, c;       // G and C on that pattern (with the groups' rows summed)
        Eigen::VectorXd b_constant;
        std::vector<std::vector<int>> groups;  // per group: the summed row, then its nodes
        // The step system as assembled (rows not summed) for Newton solves, whose residual is formed row by row.
        Eigen::SparseMatrix<double> A_plain;
        std::vector<double> g_plain, c_plain;
        std::unique_ptr<sparse::DirectSolverT<double>> scratch;  // factor of a length seen once
        double scratch_dt = 0.0;
        Eigen::VectorXd scratch_scale;
    };
    struct Entry {
        std::size_t split = 0;
        double dt = 0.0;
        std::uint64_t last_use = 0;
        std::unique_ptr<sparse::DirectSolverT<double>> solver;
        Eigen::VectorXd scale;  // the row scales the factor was formed with
    };

    std::size_t split_of(const topology::SwitchStateMask& mask);
    // The factor of (mask, dt), found or formed; `split` receives its mask's split and `scale` its row scales.
    sparse::DirectSolverT<double>& factor_of(const topology::SwitchStateMask& mask, double dt, bool keep,
                                             std::size_t& split, const Eigen::VectorXd*& scale);
    void form(Split& s, double dt, Eigen::VectorXd& scale);
    void solve_summed(const Split& s, const sparse::DirectSolverT<double>& solver, const Eigen::VectorXd& scale,
                      const Eigen::VectorXd& b, const Eigen::VectorXd* b_sources, Eigen::VectorXd& x);
    void factor(Split& s, double dt, sparse::DirectSolverT<double>& solver, bool analysed, Eigen::VectorXd& scale);

    const topology::Graph& graph_;
    const pwl::DevicePool& pool_;
    std::size_t capacity_;
    std::vector<Split> splits_;
    std::vector<Entry> entries_;
    std::size_t last_entry_ = 0;
    std::size_t last_split_ = 0;
    std::uint64_t tick_ = 0;
    std::uint64_t factorisations_ = 0;
    std::uint64_t hits_ = 0;
    Eigen::VectorXd rhs_;
    pwl::PwlSegment system_;
    std::size_t system_split_ = static_cast<std::size_t>(-1);
    double system_dt_ = -1.0;
};

}  // namespace solver
