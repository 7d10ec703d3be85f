// DC homotopies: gmin stepping, source stepping and pseudo-transient continuation. Each walks a sequence of
// easier problems towards the real one; the steppings check their answer against the unregularised circuit.
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "circuit/pool.hpp"
#include "numerics/cache.hpp"
#include "numerics/dc.hpp"
#include "numerics/dc_internal.hpp"
#include "numerics/diagnostics.hpp"
#include "numerics/sparse.hpp"

namespace pwl {

using namespace dc_internal;

namespace {
// Serves both as "no floor solved yet" in gmin stepping and as the residual given to any
// non-finite point.
constexpr double kInf = std::numeric_limits<double>::infinity();
}  // namespace

// For gmin_start 0.01, 10 steps and target 1e-12: d = -2 and e = -12, giving 1e-2, 1e-3 … 1e-11
// and then 1e-12, eleven rungs in all. For a target of 0, e is capped at log10(1e-20) = -20, so
// log10 stays finite and the steps are 1.8 decades wide.
std::vector<double> gmin_ladder(const GminSteppingConfig& config) {
    const double g = effective_gmin(config.gmin);
    const double start = config.gmin_start;
    const std::uint64_t N = config.gmin_steps;
    std::vector<double> ladder;
    // A ramp is built only when the start is a finite positive value above the target and N > 0.
    // Otherwise the ladder is just [target].
    if (std::isfinite(start) && start > 0.0 && N > 0 && g < start) {
        const double d = std::log10(start);
        const double e = std::log10(std::max(start * 1e-18, g));
        ladder.reserve(static_cast<std::size_t>(N) + 1);
        for (std::uint64_t i = 0; i < N; ++i)
            ladder.push_back(std::pow(10.0, d - (static_cast<double>(i) / static_cast<double>(N)) * (d - e)));
    }
    // The last entry is exactly the target, not a pow() result that could miss it by rounding.
    ladder.push_back(g);
    return ladder;
}

Eigen::VectorXd compute_dc_op_gmin_stepped(const topology::Graph& graph, const DevicePool& pool,
                                           const topology::SwitchStateMask& mask, const NonlinearRefreshFn& refresh,
                                           double t_eval, const GminSteppingConfig& config, DCSolveReport* report) {
    // The public entry point takes no should_continue, so it runs the loop with a locally built
    // poll.
    StopPoll never;
    return gmin_stepped(graph, pool, mask, refresh, t_eval, config, report, never);
}

Eigen::VectorXd source_stepping_dc(const topology::Graph& graph, const DevicePool& pool,
                                   const topology::SwitchStateMask& mask, const NonlinearRefreshFn& refresh,
                                   const SourceSteppingConfig& config, double t_eval, DCSolveReport* report) {
    StopPoll never;
    return source_stepped(graph, pool, mask, refresh, config, t_eval, report, never);
}

namespace dc_internal {

Eigen::VectorXd gmin_stepped(const topology::Graph& graph, const DevicePool& pool,
                             const topology::SwitchStateMask& mask, const NonlinearRefreshFn& refresh, double t_eval,
                             const GminSteppingConfig& config, DCSolveReport* report, StopPoll& poll) {
    check_mask(graph, mask, "compute_dc_op_gmin_stepped");
    // Refused before any rung: a floor would make every rung solvable and mask the missing
    // equation.
    refuse_singular_dc(graph, pool, mask, refresh, t_eval,
                       "compute_dc_op_gmin_stepped: DC system structurally singular",
                       " — gmin cannot substitute for a missing equation");

    // The target follows the ladder's rule, so a non-finite gmin cannot reach the assembly.
    const double g = effective_gmin(config.gmin);
    // A linear circuit needs no ramp.
    const std::vector<double> L = refresh ? gmin_ladder(config) : std::vector<double>{g};
    const std::uint64_t newton_iters = newton_limit(config.max_newton_iterations);

    Eigen::VectorXd x = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(pool.state_size(graph)));
    if (refresh) {
        try {
            // A linear solve at the first rung's floor; the zero iteration limit and tolerances go
            // unused because no refresh is passed. If it fails, x stays at zeros.
            x = dc_solve_at(graph, pool, mask, NonlinearRefreshFn{}, x, t_eval, L[0], 1.0, 0, 0.0, 0.0, false, false);
        } catch (const std::exception&) {
            // The warm start is only a hint.
        }
    }

    // m is the floor being attempted, and last_solved is the floor of the latest success. The
    // attempt budget is 4·|L| + 8, so an 11-rung ladder allows 52 attempts, refinements included.
    double m = L[0];
    double last_solved = kInf;
    bool solved_any = false;
    // L[0] is already in m, so the scan for the next rung starts at index 1.
    std::size_t i = 1;
    const std::uint64_t budget = 4 * static_cast<std::uint64_t>(L.size()) + 8;
    std::uint64_t attempts = 0;
    for (;;) {
        // Polled before each attempt, with the attempts so far as the progress index.
        poll.at("compute_dc_op_gmin_stepped", static_cast<std::int64_t>(attempts));
        if (++attempts > budget)
            throw std::runtime_error(fmt::format(
                "compute_dc_op_gmin_stepped: exhausted the rung budget ({}) at gmin = {:.3e} (last solved {:.3e}, "
                "target {:.3e}) — refining the ramp is no longer buying progress, so the obstacle is not the ramp",
                budget, m, last_solved, g));
        Eigen::VectorXd next;
        try {
            next = dc_solve_at(graph, pool, mask, refresh, x, t_eval, m, 1.0, newton_iters, config.tol_dx,
                               config.tol_res, config.line_search, config.lm);
        } catch (const std::exception& ex) {
            // With no solved rung there is no point to bisect towards, so failure here is final.
            if (!solved_any)
                throw std::runtime_error(fmt::format(
                    "compute_dc_op_gmin_stepped: the first rung (gmin = {:.3e}) already failed, so there is nothing "
                    "to step down from: {}",
                    m, ex.what()));
            // The geometric midpoint refines in log space. For example, last solved 1e-4 and
            // failed 1e-5 give about 3.16e-5. Once mid rounds onto either end, refinement stops
            // and the loop throws.
            const double mid = std::sqrt(last_solved * m);
            if (last_solved > mid && mid > m) {
                m = mid;
                continue;
            }
            throw std::runtime_error(fmt::format(
                "compute_dc_op_gmin_stepped: cannot get below gmin = {:.3e} (last solved {:.3e}); the ramp is already "
                "at floating-point resolution: {}",
                m, last_solved, ex.what()));
        }
        x = std::move(next);
        last_solved = m;
        // The loop ends only after a rung at or below the target has solved.
        if (m <= g) break;
        solved_any = true;
        while (i < L.size() && L[i] >= m) ++i;
        m = i < L.size() ? L[i] : g;
    }

    if (report) {
        report->strategy = DCStrategy::GminStepping;
        report->rungs_attempted = static_cast<std::int64_t>(attempts);
        // The floor of the last successful rung, which by the exit test is at most the target.
        report->final_gmin = m;
    }
    const DCResidual r = dc_residual(graph, pool, mask, refresh, x, t_eval);
    // Recorded before the bound check, so a caller's report holds the residual even when this
    // throws.
    if (report) report->residual = r.residual;
    if (r.residual <= config.residual_tol) return x;
    throw std::runtime_error(regularized_mismatch("compute_dc_op_gmin_stepped", graph, pool, r, config.residual_tol));
}

Eigen::VectorXd source_stepped(const topology::Graph& graph, const DevicePool& pool,
                               const topology::SwitchStateMask& mask, const NonlinearRefreshFn& refresh,
                               const SourceSteppingConfig& config, double t_eval, DCSolveReport* report,
                               StopPoll& poll) {
    check_mask(graph, mask, "source_stepping_dc");
    // A count of 0 becomes a single rung at full amplitude.
    const std::uint64_t N = config.n_steps == 0 ? 1 : config.n_steps;
    const double step = 1.0 / static_cast<double>(N);
    // For example, N = 10 allows 48 attempts.
    const std::uint64_t budget = 4 * N + 8;
    const std::uint64_t newton_iters = newton_limit(config.max_newton_iterations);

    // α = min(anchor + j/N, 1) with an integer j, so the nominal ramp hits 1 exactly after N rungs instead of
    // drifting below it and adding a near-duplicate rung. A refined rung becomes the new anchor, and the ramp
    // goes on by whole nominal steps from there.
    double anchor = 0.0;
    std::uint64_t j = 1;
    // For N = 4 from anchor 0, j = 1…4 gives 0.25, 0.5, 0.75 and then 1.0 exactly, thanks to the
    // snap. If 0.5 fails after 0.25, the rung becomes 0.375 as the new anchor with j = 0, then
    // 0.625, 0.875 and 1.125, which is clamped to 1.
    auto ramp = [&]() {
        const double a = anchor + static_cast<double>(j) / static_cast<double>(N);
        return a >= 1.0 - 1e-9 * step ? 1.0 : a;
    };

    // Starts from zeros, and the first rung is at 1/N of nominal amplitude.
    Eigen::VectorXd x = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(pool.state_size(graph)));
    double alpha = ramp();
    double last_solved = 0.0;
    std::uint64_t attempts = 0;
    for (;;) {
        poll.at("source_stepping_dc", static_cast<std::int64_t>(attempts));
        if (++attempts > budget)
            throw std::runtime_error(fmt::format(
                "source_stepping_dc: exhausted the rung budget ({}) at {:.6f} of nominal source amplitude (last "
                "solved {:.6f}) — the circuit will not follow the ramp even in ever smaller steps",
                budget, alpha, last_solved));
        Eigen::VectorXd next;
        try {
            // No floor, a fixed dx tolerance of 1e-9, and neither line search nor
            // Levenberg–Marquardt, whatever the operating-point options say.
            next = dc_solve_at(graph, pool, mask, refresh, x, t_eval, 0.0, alpha, newton_iters, 1e-9, config.tol_res,
                               false, false);
        } catch (const std::exception& ex) {
            // An arithmetic midpoint. Because last_solved starts at 0, even a failed first rung is
            // refined: for example, 0.1 fails and 0.05 is tried.
            const double mid = (alpha + last_solved) / 2.0;
            if (last_solved < mid && mid < alpha) {
                alpha = mid;
                anchor = mid;
                j = 0;
                continue;
            }
            throw std::runtime_error(fmt::format(
                "source_stepping_dc: cannot get past {:.6f} of nominal source amplitude (last solved {:.6f}): {}",
                alpha, last_solved, ex.what()));
        }
        x = std::move(next);
        last_solved = alpha;
        // The loop ends only once full amplitude has solved.
        if (alpha >= 1.0) break;
        ++j;
        alpha = ramp();
    }

    if (report) {
        report->strategy = DCStrategy::SourceStepping;
        report->rungs_attempted = static_cast<std::int64_t>(attempts);
        report->final_gmin = 0.0;
    }
    const DCResidual r = dc_residual(graph, pool, mask, refresh, x, t_eval);
    if (report) report->residual = r.residual;
    // tol_res bounds both each rung's Newton solve and this final check.
    if (r.residual <= config.tol_res) return x;
    throw std::runtime_error(regularized_mismatch("source_stepping_dc", graph, pool, r, config.tol_res));
}

}  // namespace dc_internal

namespace {

Eigen::VectorXd pt_solve(const PwlSegment& system, const NonlinearRefreshFn& refresh, const topology::Graph& graph,
                         const DevicePool& pool, const Eigen::VectorXd& x0, const Eigen::VectorXd& b_extra,
                         double dt_init, double dt_max, std::int64_t max_iters, double tol_res, StopPoll& poll) {
    using SpMat = Eigen::SparseMatrix<double>;
    const auto n = static_cast<Eigen::Index>(system.state_size);
    const SpMat& A = system.A;
    // The sizes of A and both b vectors must agree. An x0 of the wrong size is replaced by zeros
    // instead of being refused.
    if (A.rows() != n || A.cols() != n || system.b_constant.size() != n || b_extra.size() != n)
        throw std::invalid_argument(fmt::format(
            "pseudo_transient_solve: system sizes do not agree (state size {}, A {}x{}, b {}, b_extra {})", n,
            A.rows(), A.cols(), system.b_constant.size(), b_extra.size()));

    Eigen::VectorXd x = x0.size() == n ? x0 : Eigen::VectorXd::Zero(n);
    // J and F are shared with residual_at. After the residual at x they hold the refresh at x,
    // which is what the step matrix below uses. The trial evaluation overwrites them, and the next
    // iteration re-evaluates at x.
    SpMat J(n, n);
    Eigen::VectorXd F = Eigen::VectorXd::Zero(n);
    double dt = dt_init;
    double last_norm = kInf;
    std::int32_t worst = -1;

    // Residual norm at x; a non-finite x or residual counts as +inf, so it is never accepted or returned.
    auto residual_at = [&](const Eigen::VectorXd& at, Eigen::VectorXd& r) {
        // Without a refresh, J stays empty and F stays zero, which makes this the plain linear
        // residual.
        if (refresh) refresh(at, J, F, graph, pool);
        r = A * at + system.b_constant + b_extra + F;
        DCResidual res = inf_norm(r);
        if (!at.allFinite()) res.residual = kInf;
        return res;
    };

    Eigen::VectorXd r, r_trial, d, x_saved;
    for (std::int64_t k = 0; k < max_iters; ++k) {
        poll.at("pseudo_transient_dc", k);
        const DCResidual rho = residual_at(x, r);
        worst = rho.worst;
        if (rho.residual < tol_res) return x;

        // M = A + J + I/dt is the backward-Euler step for dx/dt = -F. A large dt makes it close to
        // a Newton step, and a small dt keeps the step short.
        SpMat M = A;
        if (J.nonZeros() > 0) M += J;
        const double shift = 1.0 / dt;
        for (Eigen::Index i = 0; i < n; ++i) M.coeffRef(i, i) += shift;
        M.makeCompressed();

        auto solver = sparse::make_sparse_lu_solver();
        // The pattern of M does not change with dt, so a structural failure is final.
        if (!solver->analyze(M))
            throw std::runtime_error(fmt::format("pseudo_transient_solve: J_pt is structurally singular at iter {}{}",
                                                 k, explain_singular_matrix(graph, pool, M, solver.get()).text));
        // A numerical failure shrinks dt tenfold, with a floor of 1e-12, and spends one iteration
        // without moving x.
        if (!solver->factorize(M)) {
            dt = std::max(0.1 * dt, 1e-12);
            continue;
        }
        const Eigen::VectorXd rhs = -r;
        solver->solve(rhs, d);
        x_saved = x;
        x += d;

        const double rho_new = residual_at(x, r_trial).residual;
        // A step is rejected when the residual grows more than fivefold. For example, 1e-3
        // followed by 6e-3 restores x and divides dt by 10. Below 0.95 of the old residual, dt
        // triples, for example 1 to 3 to 9, capped at dt_max. Otherwise dt grows by 1.3.
        if (rho_new > 5.0 * rho.residual || !std::isfinite(rho_new)) {
            // Restore from the copy: subtracting a non-finite step would not give x back.
            x = x_saved;
            dt = std::max(0.1 * dt, 1e-12);
        } else if (rho_new < 0.95 * rho.residual) {
            dt = std::min(3.0 * dt, dt_max);
        } else {
            dt = std::min(1.3 * dt, dt_max);
        }
        // The residual at the start of the iteration; it is reported if the loop runs out.
        last_norm = rho.residual;
    }
    // With a limit below 1 the loop never runs, so a separate message is given instead of an inf
    // residual.
    if (max_iters < 1)
        throw std::runtime_error(fmt::format(
            "pseudo_transient_solve: failed to converge after {} iterations: an iteration limit of {} allows no "
            "pseudo-transient step (pt_max_iters below 1 takes none); give a positive limit (the default is 500)",
            max_iters, max_iters));
    throw std::runtime_error(fmt::format(
        "pseudo_transient_solve: failed to converge after {} iterations (last ||F||_inf = {:.3e}, worst at {})",
        max_iters, last_norm, equation_label(graph, pool, worst)));
}

}  // namespace

// Public wrapper over the same loop, with a locally built poll and a caller-supplied starting
// point and extra source.
Eigen::VectorXd pseudo_transient_solve(const PwlSegment& system, const NonlinearRefreshFn& refresh,
                                       const topology::Graph& graph, const DevicePool& pool,
                                       const Eigen::VectorXd& x0, const Eigen::VectorXd& b_extra, double dt_init,
                                       double dt_max, std::int64_t max_iters, double tol_res) {
    StopPoll never;
    return pt_solve(system, refresh, graph, pool, x0, b_extra, dt_init, dt_max, max_iters, tol_res, never);
}

Eigen::VectorXd dc_internal::pseudo_transient(const topology::Graph& graph, const DevicePool& pool,
                                              const topology::SwitchStateMask& mask,
                                              const NonlinearRefreshFn& refresh,
                                              const detail::PseudoTransientConfig& config, double t_eval,
                                              StopPoll& poll) {
    check_mask(graph, mask, "pseudo_transient_dc");
    const PwlSegment seg = dc_system(graph, pool, mask, t_eval, 0.0, 1.0);
    const Eigen::VectorXd zeros = Eigen::VectorXd::Zero(seg.b_constant.size());
    // Starts from zeros with no extra source on the unregularised, full-amplitude system. An empty
    // refresh is replaced by null_refresh, so pt_solve always receives a callable.
    return pt_solve(seg, refresh ? refresh : null_refresh, graph, pool, zeros, zeros, config.dt_init, config.dt_max,
                    config.max_iters, config.tol_res, poll);
}

namespace detail {

// Public wrapper; it writes no report and takes no should_continue.
Eigen::VectorXd pseudo_transient_dc(const topology::Graph& graph, const DevicePool& pool,
                                    const topology::SwitchStateMask& mask, const NonlinearRefreshFn& refresh,
                                    const PseudoTransientConfig& config, double t_eval) {
    StopPoll never;
    return dc_internal::pseudo_transient(graph, pool, mask, refresh, config, t_eval, never);
}

}  // namespace detail
}  // namespace pwl
