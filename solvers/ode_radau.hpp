#pragma once
// Radau IIA, two stages (order 3, L-stable), for small stiff systems dx/dt = f(t, x): a simplified Newton
// iteration on the coupled stage equations with the Jacobian frozen at the step's start, and step-size control
// by step doubling (one step of h against two of h/2; the two half steps are kept).
//
// Shares OdeRhsFn, OdeOptions, OdeResult and the checks of the Dormand-Prince header, plus:
// - newton_max_iter must be >= 1 and newton_tol finite and > 0 (std::invalid_argument).
// - A given Jacobian must be n x n (std::invalid_argument naming both shapes); without one, central differences
//   of f are used.
// - A step whose Newton iteration fails (no convergence, a growing residual, a Newton matrix whose smallest pivot
//   is negligible against its largest, non-finite values) is retaken shorter, down to dt_min; a failure at
//   dt_min throws std::runtime_error at once.
// - f and J at a point are evaluated once: the full step, the first half step and retries from the same point
//   share them. n_f_evals counts the evaluations of f made outside the Jacobian.
#include <cstdint>
#include <functional>
#include <utility>

#include <Eigen/Core>

#include "solvers/ode_dopri5.hpp"

namespace solver {

using OdeJacobianFn = std::function<Eigen::MatrixXd(double t, const Eigen::VectorXd& x)>;

class RadauIIA3 {
public:
    // Step status of step(): k >= 1 converged after k Newton iterations; kNewtonFailed when it did not converge
    // or the Newton matrix was singular; kNotFinite when f, the Jacobian or the new state is not finite.
    static constexpr int kNewtonFailed = -1;
    static constexpr int kNotFinite = -2;

    // jac may be empty (finite differences). budget: step attempts before "max_steps exceeded".
    RadauIIA3(OdeRhsFn f, OdeJacobianFn jac, const OdeOptions& opts, int newton_max_iter = 8,
              double newton_tol = 1e-8, std::int64_t budget = kOdeStepBudget);

    OdeResult solve(double t0, double t_end, const Eigen::VectorXd& x0, double dt_init) const;

    // One Radau IIA step of length h from (t, y): the new state and the step status.
    std::pair<Eigen::VectorXd, int> step(double t, const Eigen::VectorXd& y, double h) const;

    // Central differences, delta_j = max(|y_j|, 1) * 2^-26; 2n evaluations of f.
    Eigen::MatrixXd finite_difference_jacobian(double t, const Eigen::VectorXd& y) const;

    // Smallest over largest |diagonal| of an LU factor (0 for an empty matrix or a zero diagonal, NaN passes
    // through): the singularity measure of the Newton matrix.
    static double pivot_ratio(const Eigen::MatrixXd& lu);

    static constexpr double weight_1() { return 0.75; }
    static constexpr double weight_2() { return 0.25; }

    // Reused buffers of one solve.
    struct StartPoint;
    struct Work;

private:
    int step_into(Work& w, StartPoint& p, double t, const Eigen::VectorXd& y, double h, Eigen::VectorXd& y_new,
                  std::int64_t& f_evals) const;
    void jacobian_into(Work& w, double t, const Eigen::VectorXd& y, Eigen::MatrixXd& jac) const;

    OdeRhsFn f_;
    OdeJacobianFn jac_;
    OdeOptions opts_;
    int newton_max_iter_;
    double newton_tol_;
    std::int64_t budget_;
};

}  // namespace solver
