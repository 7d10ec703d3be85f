/*
 * Integrates stiff systems with the two-stage Radau IIA method and adapts the step size by step
 * doubling. step_into solves the coupled stage equations for the slopes k1 and k2 by simplified
 * Newton, with the Jacobian frozen at the step's start. solve calls step_into three times per
 * attempt: once for the full step and twice for the half steps. StartPoint caches f and J at a
 * point, and Work holds the buffers that one solve reuses. solve must clear w.start after each
 * accepted step and w.mid before each attempt, because those points move.
 */
#include "solvers/ode_radau.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include <Eigen/LU>
#include <fmt/core.h>

namespace solver {

namespace {

constexpr const char* kWho = "RadauIIA3";
constexpr double kFdStep = 1.4901161193847656e-8;  // 2^-26, the square root of the double epsilon

}  // namespace

// f and its Jacobian at a step's start; kept while the start stays the same, since f is a function of (t, y).
struct RadauIIA3::StartPoint {
    explicit StartPoint(Eigen::Index n) : f(n), jac(n, n) {}
    Eigen::VectorXd f;
    Eigen::MatrixXd jac;
    // When false, the next step_into evaluates f and J at its (t, y); when finite is false
    // afterwards, the step returns kNotFinite without iterating.
    bool known = false;
    bool finite = true;
};

// r, delta and m have 2n rows because both stages are solved as one system: the first n rows
// belong to k1, the last n to k2.
struct RadauIIA3::Work {
    explicit Work(Eigen::Index n)
        : start(n), mid(n), k1(n), k2(n), y1(n), y2(n), yp(n), ym(n), r(2 * n), delta(2 * n), m(2 * n, 2 * n),
          lu(2 * n) {}
    StartPoint start, mid;  // the attempt's start, and the start of its second half step
    Eigen::VectorXd k1, k2, y1, y2, yp, ym, r, delta;
    Eigen::MatrixXd m;
    Eigen::PartialPivLU<Eigen::MatrixXd> lu;
};

RadauIIA3::RadauIIA3(OdeRhsFn f, OdeJacobianFn jac, const OdeOptions& opts, int newton_max_iter,
                     double newton_tol, std::int64_t budget)
    : f_(std::move(f)), jac_(std::move(jac)), opts_(opts), newton_max_iter_(newton_max_iter),
      newton_tol_(newton_tol), budget_(budget) {
    if (!f_) throw std::invalid_argument("RadauIIA3: the right-hand side is empty");
    opts_ = ode_detail::effective_options(kWho, opts_);
    if (newton_max_iter_ < 1)
        throw std::invalid_argument(
            fmt::format("RadauIIA3: newton_max_iter must be >= 1 (got {}); no step can converge without an iteration",
                        newton_max_iter_));
    if (!(std::isfinite(newton_tol_) && newton_tol_ > 0.0))
        throw std::invalid_argument(fmt::format("RadauIIA3: newton_tol must be finite and > 0 (got {})", newton_tol_));
    if (budget_ < 1) throw std::invalid_argument("RadauIIA3: the step budget must be >= 1");
}

// Example: an LU diagonal of 4 and -0.5 gives 0.5 / 4 = 0.125. A NaN maximum is returned as is, so
// the caller's negated comparison rejects it.
double RadauIIA3::pivot_ratio(const Eigen::MatrixXd& lu) {
    const Eigen::Index d = std::min(lu.rows(), lu.cols());
    if (d == 0) return 0.0;
    const auto diag = lu.diagonal().head(d).cwiseAbs();
    const double big = diag.maxCoeff();
    if (!(big > 0.0)) return std::isnan(big) ? big : 0.0;
    return diag.minCoeff() / big;
}

// Each column j costs two calls of f, which f_evals does not count. Only component j is perturbed,
// and it is restored before the next column. For y_j = 1000 the offset is 1000 * 2^-26; for |y_j|
// below 1 it is 2^-26.
void RadauIIA3::jacobian_into(Work& w, double t, const Eigen::VectorXd& y, Eigen::MatrixXd& jac) const {
    const Eigen::Index n = y.size();
    if (jac_) {
        jac = jac_(t, y);
        if (jac.rows() != n || jac.cols() != n)
            throw std::invalid_argument(fmt::format("RadauIIA3: the Jacobian is {}x{} for a state of {}",
                                                    jac.rows(), jac.cols(), n));
        return;
    }
    w.yp = y;
    w.ym = y;
    for (Eigen::Index j = 0; j < n; ++j) {
        const double d = std::max(std::abs(y[j]), 1.0) * kFdStep;
        w.yp[j] = y[j] + d;
        w.ym[j] = y[j] - d;
        jac.col(j) = (ode_detail::call_rhs(kWho, f_, t, w.yp) - ode_detail::call_rhs(kWho, f_, t, w.ym)) / (2.0 * d);
        w.yp[j] = y[j];
        w.ym[j] = y[j];
    }
}

// The copy with an empty Jacobian callable forces jacobian_into down the difference branch, and
// its constructor checks the options again.
Eigen::MatrixXd RadauIIA3::finite_difference_jacobian(double t, const Eigen::VectorXd& y) const {
    // Only the difference quotient is wanted here, whether or not a Jacobian callable is set.
    const RadauIIA3 fd(f_, OdeJacobianFn(), opts_, newton_max_iter_, newton_tol_, budget_);
    Work w(y.size());
    Eigen::MatrixXd jac(y.size(), y.size());
    fd.jacobian_into(w, t, y, jac);
    return jac;
}

// Stage equations: y1 = y + h(5/12 k1 - 1/12 k2) at t + h/3, and y2 = y + h(3/4 k1 + 1/4 k2) at t
// + h. Newton drives k - f(stage) to zero. The residual is tested before each update, so a
// returned k counts the residuals evaluated: 1 means the starting guess k1 = k2 = f(t, y) already
// passed.
int RadauIIA3::step_into(Work& w, StartPoint& p, double t, const Eigen::VectorXd& y, double h,
                         Eigen::VectorXd& y_new, std::int64_t& f_evals) const {
    const Eigen::Index n = y.size();
    if (!p.known) {
        p.f = ode_detail::call_rhs(kWho, f_, t, y);
        ++f_evals;
        p.finite = ode_detail::all_finite(p.f);
        if (p.finite) {
            jacobian_into(w, t, y, p.jac);
            p.finite = p.jac.allFinite();
        }
        p.known = true;
    }
    // The loop runs only while status stays kNewtonFailed; exhausting newton_max_iter leaves it
    // there.
    int status = p.finite ? kNewtonFailed : kNotFinite;
    w.k1 = p.f;
    w.k2 = p.f;
    bool factorised = false;
    double previous_residual = std::numeric_limits<double>::infinity();
    for (int k = 1; k <= newton_max_iter_ && status == kNewtonFailed; ++k) {
        w.y1 = y + h * (5.0 / 12.0 * w.k1 - 1.0 / 12.0 * w.k2);
        w.y2 = y + h * (0.75 * w.k1 + 0.25 * w.k2);
        const Eigen::VectorXd f1 = ode_detail::call_rhs(kWho, f_, t + h / 3.0, w.y1);
        const Eigen::VectorXd f2 = ode_detail::call_rhs(kWho, f_, t + h, w.y2);
        f_evals += 2;
        if (!ode_detail::all_finite(f1) || !ode_detail::all_finite(f2)) {
            status = kNotFinite;
            break;
        }
        w.r.head(n) = w.k1 - f1;
        w.r.tail(n) = w.k2 - f2;
        // Flooring the scale at 1 turns the tolerance into an absolute one when both slopes are
        // small.
        const double scale = std::max({1.0, w.k1.norm(), w.k2.norm()});
        const double residual = std::max(w.r.head(n).norm(), w.r.tail(n).norm());
        if (residual < newton_tol_ * scale) {
            status = k;
            break;
        }
        // With the matrix frozen the iteration contracts linearly or not at all: a growing residual will not
        // come back, so the step is given up now rather than after the last iteration.
        if (!(residual < previous_residual)) break;
        previous_residual = residual;
        if (!factorised) {
            // J and h are fixed for the whole step, so one factorisation serves every iteration.
            w.m.setIdentity();
            // Fills m with I - h * (A ⊗ J), where A holds the Radau coefficients 5/12, -1/12, 3/4,
            // 1/4.
            w.m.topLeftCorner(n, n) -= (5.0 * h / 12.0) * p.jac;
            w.m.topRightCorner(n, n) = (h / 12.0) * p.jac;
            w.m.bottomLeftCorner(n, n) = (-0.75 * h) * p.jac;
            w.m.bottomRightCorner(n, n) -= (0.25 * h) * p.jac;
            w.lu.compute(w.m);
            factorised = true;
            const double ratio = pivot_ratio(w.lu.matrixLU());
            // For n = 3 the threshold is 6 * 2.2e-16, about 1.3e-15. A ratio at or below it, or
            // NaN, ends the step as kNewtonFailed.
            if (!(ratio > std::numeric_limits<double>::epsilon() * static_cast<double>(2 * n))) break;
        }
        w.delta.noalias() = w.lu.solve(w.r);
        w.k1 -= w.delta.head(n);
        w.k2 -= w.delta.tail(n);
    }
    // The new state equals the second stage, because that stage lies at t + h. It is written even
    // on failure, and the caller then ignores it.
    y_new = y + h * (0.75 * w.k1 + 0.25 * w.k2);
    if (status > 0 && !ode_detail::all_finite(y_new)) status = kNotFinite;
    return status;
}

std::pair<Eigen::VectorXd, int> RadauIIA3::step(double t, const Eigen::VectorXd& y, double h) const {
    Work w(y.size());
    Eigen::VectorXd y_new(y.size());
    std::int64_t evals = 0;
    // The evaluation count is discarded, and a fresh Work means f and J are always computed anew.
    const int status = step_into(w, w.start, t, y, h, y_new, evals);
    return {std::move(y_new), status};
}

OdeResult RadauIIA3::solve(double t0, double t_end, const Eigen::VectorXd& x0, double dt_init) const {
    OdeResult r;
    if (ode_detail::begin_solve(kWho, t0, t_end, x0, dt_init, r)) return r;
    const Eigen::Index n = x0.size();

    double h;
    if (dt_init > 0.0) {
        h = dt_init;
    } else {
        const Eigen::VectorXd f0 = ode_detail::call_rhs(kWho, f_, t0, x0);
        if (!ode_detail::all_finite(f0))
            throw std::runtime_error(fmt::format("{}: the right-hand side is not finite at t0 = {}", kWho, t0));
        // Example: |f0| = 5 gives h = 0.002, which is then clamped to [dt_min, dt_max]. The 1e-30
        // avoids a division by zero when f0 is zero.
        h = 0.01 / (f0.norm() + 1e-30);
        h = std::max(std::min(h, opts_.dt_max), opts_.dt_min);
    }
    h = std::min(t_end - t0, h);
    ode_detail::check_step_count(kWho, t0, t_end, h, opts_, budget_);

    Work w(n);
    Eigen::VectorXd y = x0, y_full(n), y_half(n), y2(n);
    double t = t0;
    // The budget counts attempts, including rejected ones.
    for (std::int64_t attempt = 0; attempt < budget_; ++attempt) {
        if (t >= t_end) return r;
        const bool last = t + h >= t_end;
        if (last) h = t_end - t;
        ode_detail::check_step_resolves(kWho, t, 0.5 * h);

        // f and J at (t, y) serve the full step, the first half step and every retry from the same point.
        w.mid.known = false;
        // The full step and the first half step start from the same (t, y) and share w.start. The
        // second half step starts from the midpoint, which moves whenever h changes.
        int status = step_into(w, w.start, t, y, h, y_full, r.n_f_evals);
        if (status > 0) status = step_into(w, w.start, t, y, 0.5 * h, y_half, r.n_f_evals);
        if (status > 0) status = step_into(w, w.mid, t + 0.5 * h, y_half, 0.5 * h, y2, r.n_f_evals);
        if (status < 0) {
            ++r.n_rejected;
            if (h <= opts_.dt_min) {
                if (status == kNotFinite) throw std::runtime_error(ode_detail::non_finite_message(kWho, t));
                throw std::runtime_error(fmt::format(
                    "{}: the Newton iteration does not converge at the smallest step dt_min = {:.3e} near t = {}",
                    kWho, opts_.dt_min, t));
            }
            // A Newton failure shrinks h by shrink_min at most down to dt_min. A failure at dt_min
            // itself throws, as above.
            h = std::max(h * opts_.shrink_min, opts_.dt_min);
            continue;
        }

        double sum = 0.0;
        for (Eigen::Index i = 0; i < n; ++i) {
            // Example: n = 1, y = 1, y_full = 1.0007, y2 = 1, rtol = 1e-3, atol = 0. Then sc ≈
            // 1.0007e-3, d ≈ 0.1 and err ≈ 0.1, so the step is accepted.
            const double sc = std::max({std::abs(y2[i]), std::abs(y_full[i]), std::abs(y[i])}) * opts_.rtol + opts_.atol;
            const double d = (y_full[i] - y2[i]) / 7.0 / sc;  // 1 / (2^3 - 1) for order 3
            sum += d * d;
        }
        const double err = std::sqrt(sum / static_cast<double>(n));

        if (err <= 1.0) {
            t = last ? t_end : t + h;
            // The more accurate two-half-step result becomes the state. The old state left in y2
            // is overwritten by the next attempt.
            y.swap(y2);
            w.start.known = false;
            ++r.n_accepted;
            r.store(t, y);
            r.h.push_back(h);
            h = std::min(opts_.dt_max, std::max(opts_.dt_min, h * ode_detail::accept_factor(opts_, err, 3.0)));
        } else {
            ++r.n_rejected;
            // Example: err = 8 gives safety * 8^(-1/3) = safety * 0.5, but never less than
            // shrink_min. A NaN err shrinks by shrink_min.
            h *= std::isnan(err) ? opts_.shrink_min
                                 : std::max(opts_.safety * std::pow(err, -1.0 / 3.0), opts_.shrink_min);
            if (h < opts_.dt_min) throw std::runtime_error(fmt::format("{}: step size collapsed below dt_min", kWho));
        }
    }
    // Reached only when the budget ran out. An attempt loop that already reached t_end returns r
    // here as well.
    if (t < t_end) throw std::runtime_error(fmt::format("{}: max_steps exceeded", kWho));
    return r;
}

}  // namespace solver
