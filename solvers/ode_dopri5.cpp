/*
 * Integrates dx/dt = f(t, x) with the explicit Dormand–Prince 5(4) pair and provides the
 * ode_detail helpers for validation and step control. The constructor checks the options and
 * floors rtol. solve calls begin_solve to validate its inputs and store t0, picks a first step,
 * and checks that the step budget suffices. It then loops over step attempts. Each attempt builds
 * seven stages, measures the error from the difference weights, and either accepts the step and
 * appends it through OdeResult::store, or shrinks h. The last stage of an accepted step becomes
 * the first stage of the next.
 */
#include "solvers/ode_dopri5.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/core.h>

namespace solver {

namespace {

constexpr int kStages = 7;

// Dormand & Prince (1980), the published 5(4) pair; row 6 holds the fifth-order weights b.
constexpr double kC[kStages] = {0.0, 1.0 / 5.0, 3.0 / 10.0, 4.0 / 5.0, 8.0 / 9.0, 1.0, 1.0};
constexpr double kA[kStages][kStages] = {
    {0, 0, 0, 0, 0, 0, 0},
    {1.0 / 5.0, 0, 0, 0, 0, 0, 0},
    {3.0 / 40.0, 9.0 / 40.0, 0, 0, 0, 0, 0},
    {44.0 / 45.0, -56.0 / 15.0, 32.0 / 9.0, 0, 0, 0, 0},
    {19372.0 / 6561.0, -25360.0 / 2187.0, 64448.0 / 6561.0, -212.0 / 729.0, 0, 0, 0},
    {9017.0 / 3168.0, -355.0 / 33.0, 46732.0 / 5247.0, 49.0 / 176.0, -5103.0 / 18656.0, 0, 0},
    {35.0 / 384.0, 0, 500.0 / 1113.0, 125.0 / 192.0, -2187.0 / 6784.0, 11.0 / 84.0, 0},
};
// b - b*, with b* = (5179/57600, 0, 7571/16695, 393/640, -92097/339200, 187/2100, 1/40).
constexpr double kE[kStages] = {71.0 / 57600.0,      0.0,           -71.0 / 16695.0, 71.0 / 1920.0,
                                -17253.0 / 339200.0, 22.0 / 525.0, -1.0 / 40.0};

// Prefix for every message this solver throws.
constexpr const char* kWho = "DormandPrince5";

}  // namespace

// Each call appends one row; rows must have dim values for state(i) to index correctly.
void OdeResult::store(double ti, const Eigen::VectorXd& xi) {
    t.push_back(ti);
    x.insert(x.end(), xi.data(), xi.data() + xi.size());
}

// Outside the strict lower triangle the result is 0: (0, 0) and (1, 1) give 0, and (6, 0) gives
// 35/384.
double dopri5_stage_coefficient(int i, int j) {
    if (i < 0 || i >= kStages || j < 0 || j >= i) return 0.0;
    return kA[i][j];
}

double dopri5_error_coefficient(int j) { return (j < 0 || j >= kStages) ? 0.0 : kE[j]; }

namespace ode_detail {

// Every test is written negated so that NaN fails it. dt_max may be +inf, but dt_min must be
// finite.
void check_options(const char* who, const OdeOptions& o) {
    if (!(std::isfinite(o.rtol) && std::isfinite(o.atol) && o.rtol >= 0.0 && o.atol >= 0.0 &&
          (o.rtol > 0.0 || o.atol > 0.0)))
        throw std::invalid_argument(fmt::format(
            "{}: rtol and atol must be finite and >= 0, and not both 0 (got rtol = {}, atol = {})", who, o.rtol,
            o.atol));
    if (!(o.dt_max > 0.0) || !(std::isfinite(o.dt_min) && o.dt_min >= 0.0 && o.dt_min <= o.dt_max))
        throw std::invalid_argument(fmt::format(
            "{}: need 0 <= dt_min <= dt_max and dt_max > 0 (got dt_min = {}, dt_max = {})", who, o.dt_min, o.dt_max));
    if (!(o.safety > 0.0 && o.safety <= 1.0) || !(o.shrink_min > 0.0 && o.shrink_min <= 1.0) ||
        !(std::isfinite(o.growth_max) && o.growth_max >= 1.0))
        throw std::invalid_argument(fmt::format(
            "{}: need safety and shrink_min in (0, 1] and a finite growth_max >= 1 (got safety = {}, shrink_min = "
            "{}, growth_max = {})",
            who, o.safety, o.shrink_min, o.growth_max));
}

bool all_finite(const Eigen::VectorXd& v) noexcept {
    for (Eigen::Index i = 0; i < v.size(); ++i)
        if (!std::isfinite(v[i])) return false;
    return true;
}

// dt_init that is negative, zero, NaN or -inf selects the automatic first step. Clearing r lets a
// caller reuse a result object.
bool begin_solve(const char* who, double t0, double t_end, const Eigen::VectorXd& x0, double dt_init, OdeResult& r) {
    if (!(std::isfinite(t0) && std::isfinite(t_end)))
        throw std::invalid_argument(fmt::format("{}: t_start and t_end must be finite (got {}, {})", who, t0, t_end));
    if (t0 >= t_end) throw std::invalid_argument(fmt::format("{}: t_end must be > t_start", who));
    // Not positive (NaN included): the automatic first step; +inf would be taken literally.
    if (dt_init == std::numeric_limits<double>::infinity())
        throw std::invalid_argument(fmt::format("{}: dt_init must be finite (got {})", who, dt_init));
    if (!all_finite(x0)) throw std::invalid_argument(fmt::format("{}: x0 holds a non-finite value", who));
    r.clear();
    r.dim = x0.size();
    r.store(t0, x0);
    if (x0.size() > 0) return false;
    // Nothing to integrate, and the error norms would divide by n = 0.
    r.store(t_end, x0);
    // An empty state records one step that spans the whole interval, so h keeps one entry fewer
    // than t.
    r.h.push_back(t_end - t0);
    r.n_accepted = 1;
    return true;
}

Eigen::VectorXd call_rhs(const char* who, const OdeRhsFn& f, double t, const Eigen::VectorXd& x) {
    Eigen::VectorXd r = f(t, x);
    if (r.size() != x.size())
        throw std::invalid_argument(fmt::format("{}: the right-hand side returned {} values for a state of {}", who,
                                                r.size(), x.size()));
    return r;
}

double accept_factor(const OdeOptions& opts, double err, double order) {
    const double q = err > 0.0 ? opts.safety * std::pow(err, -1.0 / order) : opts.growth_max;
    return std::min(opts.growth_max, std::max(opts.shrink_min, q));
}

void check_step_resolves(const char* who, double t, double h) {
    // For example, at t = 1e6 a step of 1e-12 is below half the spacing of doubles there, so t + h
    // rounds back to t.
    if (t + h == t)
        throw std::runtime_error(fmt::format(
            "{}: step {:.3e} no longer advances t = {:.17g}; raise dt_min or loosen the tolerances", who, h, t));
}

OdeOptions effective_options(const char* who, const OdeOptions& opts) {
    check_options(who, opts);
    OdeOptions o = opts;
    o.rtol = std::max(o.rtol, kOdeRtolFloor);
    return o;
}

// Counts the first step h as one step of the budget, then needs ceil(rest / dt_max) more. Take t0
// = 0, t_end = 10, h = 0.5, dt_max = 1 and budget 10. Then rest = 9.5 needs 10 steps, which is
// more than 9, so the call throws and reports 11 steps. An infinite dt_max needs 0 steps.
void check_step_count(const char* who, double t0, double t_end, double h, const OdeOptions& opts,
                      std::int64_t budget) {
    const double rest = (t_end - t0) - h;
    if (!(rest > 0.0)) return;
    const double needed = std::ceil(rest / opts.dt_max);
    if (needed > static_cast<double>(budget - 1))
        throw std::invalid_argument(fmt::format(
            "{}: reaching t_end takes at least {:.6g} steps of dt_max = {:.6g}, more than the step budget of {}; "
            "raise dt_max or shorten the interval",
            who, needed + 1.0, opts.dt_max, budget));
}

std::string non_finite_message(const char* who, double t) {
    return fmt::format(
        "{}: the state or the right-hand side turns non-finite near t = {:.17g} and no step down to dt_min avoids "
        "it (the solution leaves the range of doubles or f is undefined there)",
        who, t);
}

}  // namespace ode_detail

using ode_detail::call_rhs;

// The options are validated and floored here, so solve uses opts_ as stored.
DormandPrince5::DormandPrince5(OdeRhsFn f, const OdeOptions& opts, std::int64_t budget)
    : f_(std::move(f)), opts_(ode_detail::effective_options(kWho, opts)), budget_(budget) {
    if (!f_) throw std::invalid_argument("DormandPrince5: the right-hand side is empty");
    if (budget_ < 1) throw std::invalid_argument("DormandPrince5: the step budget must be >= 1");
}

OdeResult DormandPrince5::solve(double t0, double t_end, const Eigen::VectorXd& x0, double dt_init) const {
    OdeResult r;
    if (ode_detail::begin_solve(kWho, t0, t_end, x0, dt_init, r)) return r;
    const Eigen::Index n = x0.size();

    Eigen::VectorXd x = x0;
    double t = t0;
    double h;
    // A positive dt_init is used as given; only the clip at the end of the interval shortens it.
    if (dt_init > 0.0) {
        h = dt_init;
    } else {
        const Eigen::VectorXd f0 = call_rhs(kWho, f_, t0, x);
        if (!ode_detail::all_finite(f0))
            throw std::runtime_error(fmt::format("{}: the right-hand side is not finite at t0 = {}", kWho, t0));
        // Weighted norms of x0 and f0; h0 = 0.01 d0/d1 is about 1% of the time x would take to
        // change by its own size. For example, x = [1] and f = [10] give 0.001. When either norm
        // is tiny, 1e-6 is used instead.
        double d0 = 0.0, d1 = 0.0;
        for (Eigen::Index i = 0; i < n; ++i) {
            const double sc = opts_.atol + opts_.rtol * std::abs(x[i]);
            d0 += (x[i] / sc) * (x[i] / sc);
            d1 += (f0[i] / sc) * (f0[i] / sc);
        }
        d0 = std::sqrt(d0);
        d1 = std::sqrt(d1);
        const double h0 = (d0 < 1e-5 || d1 < 1e-5) ? 1e-6 : 0.01 * d0 / d1;
        h = std::min(t_end - t0, h0);
    }
    ode_detail::check_step_count(kWho, t0, t_end, h, opts_, budget_);

    Eigen::VectorXd k[kStages];
    // The first stage of the first step; later steps receive it from the previous step's last
    // stage.
    k[0] = call_rhs(kWho, f_, t, x);
    ++r.n_f_evals;
    if (!ode_detail::all_finite(k[0]))
        throw std::runtime_error(fmt::format("{}: the right-hand side is not finite at t0 = {}", kWho, t0));
    Eigen::VectorXd y(n), x5(n), e(n);

    // Rejected attempts use up the budget as well as accepted ones.
    for (std::int64_t attempt = 0; attempt < budget_; ++attempt) {
        if (t >= t_end) return r;
        // On the last step t is later set to t_end exactly, so rounding in t + h cannot leave a
        // sliver or overshoot.
        const bool last = t + h >= t_end;
        if (last) h = t_end - t;
        ode_detail::check_step_resolves(kWho, t, h);

        bool finite = true;
        // Stage building stops at the first non-finite stage; that attempt is then rejected.
        for (int i = 1; i < kStages && finite; ++i) {
            y = x;
            for (int j = 0; j < i; ++j)
                if (kA[i][j] != 0.0) y.noalias() += (h * kA[i][j]) * k[j];
            k[i] = call_rhs(kWho, f_, t + kC[i] * h, y);
            ++r.n_f_evals;
            finite = ode_detail::all_finite(k[i]);
            if (i == kStages - 1) {
                x5 = y;  // the last stage is evaluated at the fifth-order solution
                // An overflowing state would pass the error test (its scale is inf too).
                finite = finite && ode_detail::all_finite(x5);
            }
        }

        // NaN stays in err when a stage failed, and NaN <= 1.0 is false, so the step is rejected.
        double err = std::numeric_limits<double>::quiet_NaN();
        if (finite) {
            e.setZero();
            for (int j = 0; j < kStages; ++j)
                if (kE[j] != 0.0) e.noalias() += (h * kE[j]) * k[j];
            double sum = 0.0;
            for (Eigen::Index i = 0; i < n; ++i) {
                // The scale takes the larger of the old and new magnitudes, so a component that
                // passes through zero still uses its size on the other side.
                const double sc = std::max(std::abs(x5[i]), std::abs(x[i])) * opts_.rtol + opts_.atol;
                sum += (e[i] / sc) * (e[i] / sc);
            }
            // The root mean square over n components; n is at least 1 here because begin_solve
            // returned early for an empty state.
            err = std::sqrt(sum / static_cast<double>(n));
        }

        if (err <= 1.0) {
            t = last ? t_end : t + h;
            x.swap(x5);
            k[0].swap(k[kStages - 1]);  // first same as last
            ++r.n_accepted;
            r.store(t, x);
            r.h.push_back(h);
            // The next step lies within [dt_min, dt_max]. For example, h = 1e-3 with factor 5 and
            // dt_max = 2e-3 gives 2e-3.
            h = std::min(opts_.dt_max, std::max(opts_.dt_min, h * ode_detail::accept_factor(opts_, err, 5.0)));
        } else {
            ++r.n_rejected;
            // For err > 1 the factor is below safety, for example err = 32 gives 0.9 × 0.5 = 0.45.
            // It is never below shrink_min, and a failed stage shrinks by shrink_min directly.
            const double q = std::isnan(err) ? opts_.shrink_min
                                              : std::max(opts_.shrink_min, opts_.safety * std::pow(err, -0.2));
            h *= q;
            // Only a rejection can drop h below dt_min, because accepted steps are clamped up to
            // it.
            if (h < opts_.dt_min) {
                if (!finite) throw std::runtime_error(ode_detail::non_finite_message(kWho, t));
                throw std::runtime_error(fmt::format("{}: step size collapsed below dt_min", kWho));
            }
        }
    }
    // Reached only when the budget runs out. If the final attempt reached t_end, t equals t_end
    // and r is returned.
    if (t < t_end) throw std::runtime_error(fmt::format("{}: max_steps exceeded", kWho));
    return r;
}

}  // namespace solver
