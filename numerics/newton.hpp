#pragma once
// Newton iteration for circuits with smooth nonlinear devices: r(x) = A·x + b + b_extra + F(x) = 0 on the
// combined matrix A + J(x), with a backtracking line search and a damped Levenberg-Marquardt mode that the
// solver also switches on by itself when the plain iteration misbehaves.
#include <cstdint>
#include <memory>

#include <Eigen/Core>

#include "numerics/refresh.hpp"

namespace topology {
struct Graph;
}

namespace pwl {

class DevicePool;
struct PwlSegment;

// Reads only system.A (n x n), system.b_constant (n) and system.state_size (n); its solver is not used.
// Converged: a step below tol_dx with a residual below tol_res, or below tol_res relative to max(1, |x|, |b|,
// |b_extra|). `rounding_acceptance` adds the tests a run with very short steps needs, where companion terms such as
// C/h·v dwarf the residual they leave: a residual small against the terms that sum into it, and an iteration that
// has stalled at the arithmetic's resolution (a residual that no longer halves under short Newton directions,
// and is either settled against its terms or the floor of a Jacobian that predicts it over a longer step). A
// stall on a Jacobian that does not predict the residual is never accepted.
// x0 of another length than n starts the iteration from zeros. Every failure is a std::runtime_error whose
// message names the iteration (counted from 0) and, where it helps, the worst unknown or equation;
// mismatched sizes of A, b or b_extra throw std::invalid_argument.
Eigen::VectorXd solve_with_newton(const PwlSegment& system, const NonlinearRefreshFn& refresh,
                                  const topology::Graph& graph, const DevicePool& pool, const Eigen::VectorXd& x0,
                                  const Eigen::VectorXd& b_extra, std::uint64_t max_iterations, double tol_dx,
                                  double tol_res, bool line_search, bool lm, bool rounding_acceptance = false);

struct NewtonBuffers;

// Buffers and the analysed factor of Newton solves that a caller repeats (a run's steps): while the combined
// matrix A + J keeps its pattern, every iteration and every later solve reuses its symbolic analysis, and the
// vectors and matrices keep their storage.
class NewtonWorkspace {
public:
    NewtonWorkspace();
    ~NewtonWorkspace();
    NewtonWorkspace(NewtonWorkspace&&) noexcept;
    NewtonWorkspace& operator=(NewtonWorkspace&&) noexcept;
    NewtonBuffers& buffers() noexcept { return *buffers_; }

private:
    std::unique_ptr<NewtonBuffers> buffers_;
};

// As above with x in place: it holds x0 on entry (another length than n starts from zeros) and the solution on
// return; the results equal the other form's.
void solve_with_newton(const PwlSegment& system, const NonlinearRefreshFn& refresh, const topology::Graph& graph,
                       const DevicePool& pool, Eigen::VectorXd& x, const Eigen::VectorXd& b_extra,
                       std::uint64_t max_iterations, double tol_dx, double tol_res, bool line_search, bool lm,
                       NewtonWorkspace& workspace, bool rounding_acceptance = false);

}  // namespace pwl
