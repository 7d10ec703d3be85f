#include "numerics/newton.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include <Eigen/SparseCore>

#include "circuit/pool.hpp"
#include "numerics/cache.hpp"
#include "numerics/diagnostics.hpp"
#include "numerics/sparse.hpp"

namespace pwl {

namespace {

using SpMat = Eigen::SparseMatrix<double>;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kLambdaStart = 1e-6;
constexpr double kLambdaFloor = 1e-12;
constexpr double kLambdaLimit = 1e8;
constexpr int kLineSearchTrials = 8;
constexpr double kEps = std::numeric_limits<double>::epsilon();
// A step this many roundings of |x| long moves x by nothing the arithmetic can resolve.
constexpr double kRoundingSteps = 16.0;
// Largest step, relative to |x|, that a stationary iteration may still take and be accepted.
constexpr double kStationaryStep = 1e-6;

struct NormAt {
    double value = 0.0;
    std::int32_t index = -1;
};

// Largest |v_i| and the first index that reaches it (-1 for an empty vector).
NormAt inf_norm_at(const Eigen::VectorXd& v) {
    NormAt r;
    for (Eigen::Index i = 0; i < v.size(); ++i) {
        const double a = std::fabs(v[i]);
        if (r.index < 0 || a > r.value) {
            r.value = a;
            r.index = static_cast<std::int32_t>(i);
        }
    }
    return r;
}

double inf_norm(const Eigen::VectorXd& v) { return v.size() == 0 ? 0.0 : v.lpNorm<Eigen::Infinity>(); }

// The largest row of |M|·|x|: the size of the terms whose sum is the residual of a linearised row.
double term_scale(const SpMat& M, const Eigen::VectorXd& x, Eigen::VectorXd& mag) {
    mag.setZero(M.rows());
    for (Eigen::Index j = 0; j < M.outerSize(); ++j) {
        const double xj = std::fabs(x[j]);
        for (SpMat::InnerIterator it(M, j); it; ++it) mag[it.row()] += std::fabs(it.value()) * xj;
    }
    return inf_norm(mag);
}

std::int32_t first_non_finite(const Eigen::VectorXd& v) {
    for (Eigen::Index i = 0; i < v.size(); ++i)
        if (!std::isfinite(v[i])) return static_cast<std::int32_t>(i);
    return -1;
}

class NewtonRun {
public:
    NewtonRun(const PwlSegment& system, const NonlinearRefreshFn& refresh, const topology::Graph& graph,
              const DevicePool& pool, const Eigen::VectorXd& b_extra)
        : A_(system.A), b_(system.b_constant), b_extra_(b_extra), refresh_(refresh), graph_(graph), pool_(pool),
          n_(static_cast<Eigen::Index>(system.state_size)) {}

    Eigen::Index n() const { return n_; }

    // Calls the refresh at x into (J, F) and checks that it kept their sizes.
    void refresh_at(const Eigen::VectorXd& x, SpMat& J, Eigen::VectorXd& F) const {
        refresh_(x, J, F, graph_, pool_);
        if (F.size() != n_ || J.rows() != n_ || J.cols() != n_)
            throw std::invalid_argument(fmt::format(
                "solve_with_newton: the refresh function left a {} x {} Jacobian and a residual of {} entries for "
                "a system of {} unknowns",
                J.rows(), J.cols(), F.size(), n_));
    }

    // r = A·x + b + b_extra + F.
    void residual(const Eigen::VectorXd& x, const Eigen::VectorXd& F, Eigen::VectorXd& r) const {
        r.noalias() = A_ * x;
        r += b_;
        r += b_extra_;
        r += F;
    }

    const SpMat& A() const { return A_; }
    const Eigen::VectorXd& b() const { return b_; }
    const Eigen::VectorXd& b_extra() const { return b_extra_; }
    const topology::Graph& graph() const { return graph_; }
    const DevicePool& pool() const { return pool_; }

private:
    const SpMat& A_;
    const Eigen::VectorXd& b_;
    const Eigen::VectorXd& b_extra_;
    const NonlinearRefreshFn& refresh_;
    const topology::Graph& graph_;
    const DevicePool& pool_;
    Eigen::Index n_;
};

}  // namespace

struct NewtonBuffers {
    SpMat J, M, J_t;
    Eigen::VectorXd F, r, neg_r, d, x_t, r_t, step, F_t, mag;
    std::unique_ptr<sparse::DirectSolver> solver;
    // Pattern the solver was analysed for (compressed outer and inner indices).
    std::vector<int> outer, inner;
    bool analysed = false;

    // The trial Jacobian and refresh vector of a line search or an LM step, empty as fresh ones would be.
    void clear_trial(Eigen::Index n) {
        if (J_t.rows() != n || J_t.cols() != n) J_t.resize(n, n);
        J_t.setZero();
        F_t.setZero(n);
    }

    // Analyses M unless the solver already holds the analysis of its pattern. false: structurally singular.
    bool analyse(const SpMat& m) {
        const auto* o = m.outerIndexPtr();
        const auto* in = m.innerIndexPtr();
        const std::size_t no = static_cast<std::size_t>(m.outerSize()) + 1;
        const std::size_t ni = static_cast<std::size_t>(m.nonZeros());
        if (analysed && outer.size() == no && inner.size() == ni && std::equal(outer.begin(), outer.end(), o) &&
            std::equal(inner.begin(), inner.end(), in))
            return true;
        if (!solver) solver = sparse::make_tarvex_sparse_lu_solver();
        analysed = false;
        if (!solver->analyze(m)) return false;
        outer.assign(o, o + no);
        inner.assign(in, in + ni);
        analysed = true;
        return true;
    }
};

namespace {

// Newton directions the model is probed over, and the share of the predicted change it may miss by.
constexpr double kProbe = 1024.0;
constexpr double kProbeMiss = 0.01;

// Whether the combined matrix M predicts the residual kProbe Newton directions d away from the iterate the last
// step started at (x - step, residual r): a stalled residual is then the arithmetic's floor, not a Jacobian that
// points nowhere (which would move x by nothing and leave the residual where it is).
bool jacobian_holds(const NewtonRun& run, NewtonBuffers& ws, const Eigen::VectorXd& x, const Eigen::VectorXd& r,
                    const SpMat& M, const Eigen::VectorXd& d) {
    ws.clear_trial(run.n());
    ws.x_t = x - ws.step + kProbe * d;
    run.refresh_at(ws.x_t, ws.J_t, ws.F_t);
    run.residual(ws.x_t, ws.F_t, ws.r_t);
    ws.neg_r.noalias() = M * d;
    ws.neg_r *= kProbe;
    const double change = inf_norm(ws.neg_r);
    ws.r_t -= r;
    ws.r_t -= ws.neg_r;
    const double miss = inf_norm(ws.r_t);
    return std::isfinite(miss) && change > 0.0 && miss <= kProbeMiss * change;
}

}  // namespace

NewtonWorkspace::NewtonWorkspace() : buffers_(std::make_unique<NewtonBuffers>()) {}
NewtonWorkspace::~NewtonWorkspace() = default;
NewtonWorkspace::NewtonWorkspace(NewtonWorkspace&&) noexcept = default;
NewtonWorkspace& NewtonWorkspace::operator=(NewtonWorkspace&&) noexcept = default;

Eigen::VectorXd solve_with_newton(const PwlSegment& system, const NonlinearRefreshFn& refresh,
                                  const topology::Graph& graph, const DevicePool& pool, const Eigen::VectorXd& x0,
                                  const Eigen::VectorXd& b_extra, std::uint64_t max_iterations, double tol_dx,
                                  double tol_res, bool line_search, bool lm, bool rounding_acceptance) {
    Eigen::VectorXd x = x0;
    NewtonWorkspace ws;
    solve_with_newton(system, refresh, graph, pool, x, b_extra, max_iterations, tol_dx, tol_res, line_search, lm, ws,
                      rounding_acceptance);
    return x;
}

void solve_with_newton(const PwlSegment& system, const NonlinearRefreshFn& refresh, const topology::Graph& graph,
                       const DevicePool& pool, Eigen::VectorXd& x, const Eigen::VectorXd& b_extra,
                       std::uint64_t max_iterations, double tol_dx, double tol_res, bool line_search, bool lm,
                       NewtonWorkspace& workspace, bool rounding_acceptance) {
    const std::int64_t n64 = system.state_size;
    if (n64 < 0 || system.A.rows() != n64 || system.A.cols() != n64 || system.b_constant.size() != n64 ||
        b_extra.size() != n64)
        throw std::invalid_argument(fmt::format(
            "solve_with_newton: system of {} unknowns has a {} x {} matrix, {} constant and {} extra right-hand-side "
            "entries",
            n64, system.A.rows(), system.A.cols(), system.b_constant.size(), b_extra.size()));

    const NewtonRun run(system, refresh, graph, pool, b_extra);
    const Eigen::Index n = run.n();

    if (x.size() != n) x.setZero(n);
    NewtonBuffers& ws = workspace.buffers();
    SpMat& J = ws.J;
    SpMat& M = ws.M;
    // Every solve starts from an empty Jacobian, as a fresh matrix would (the storage stays).
    if (J.rows() != n || J.cols() != n) J.resize(n, n);
    J.setZero();
    Eigen::VectorXd& F = ws.F;
    F.setZero(n);
    Eigen::VectorXd &r = ws.r, &d = ws.d, &x_t = ws.x_t, &r_t = ws.r_t, &step = ws.step;
    r.resize(n);
    d.resize(n);
    x_t.resize(n);
    r_t.resize(n);
    step.resize(n);

    double lambda = kLambdaStart;
    double prev_res = kInf;
    bool use_ls = line_search;
    bool use_lm = lm;
    int stall = 0;
    int stationary = 0;
    double best_res = kInf;
    NormAt last_dx{kInf, -1};
    NormAt last_res{kInf, -1};

    const double b_norm = inf_norm(run.b());
    const double b_extra_norm = inf_norm(run.b_extra());

    for (std::uint64_t k = 0; k < max_iterations; ++k) {
        if (first_non_finite(x) >= 0)
            throw std::runtime_error(fmt::format(
                "solve_with_newton: non-finite state vector at iter {} — a NaN/Inf propagated into the solution "
                "(check device parameters and matrix conditioning)",
                k));

        run.refresh_at(x, J, F);
        M = J.nonZeros() > 0 ? SpMat(run.A() + J) : run.A();
        M.makeCompressed();

        run.residual(x, F, r);
        if (const std::int32_t bad = first_non_finite(r); bad >= 0)
            throw std::runtime_error(fmt::format(
                "solve_with_newton: non-finite residual at iter {}, first at {} — the nonlinear refresh or b_extra "
                "produced a NaN/Inf (check device parameters and matrix conditioning)",
                k, equation_label(graph, pool, bad)));

        const NormAt res = inf_norm_at(r);
        const double rho = res.value;
        // A residual that grows under the plain iteration switches the line search on for good.
        if (!use_ls && !use_lm && k > 0 && std::isfinite(prev_res) && rho > prev_res) use_ls = true;

        double alpha = 1.0;
        bool stepped = true;
        bool plain = false;  // the step is a Newton direction (before any line-search scaling), not an LM one
        if (use_lm) {
            if (rho < tol_res) return;
            const double theta = 1.0001 * r.norm();
            ws.clear_trial(n);
            SpMat& J_t = ws.J_t;
            Eigen::VectorXd& F_t = ws.F_t;
            SpMat I(n, n);
            I.setIdentity();
            for (;;) {
                SpMat M_lambda = M + lambda * I;
                M_lambda.makeCompressed();
                auto solver = sparse::make_sparse_lu_solver();
                if (!solver->analyze(M_lambda) || !solver->factorize(M_lambda)) {
                    lambda *= 10.0;
                    if (lambda > kLambdaLimit)
                        throw std::runtime_error(
                            fmt::format("solve_with_newton (LM): factor failed at λ = {}", lambda));
                    continue;
                }
                solver->solve(-r, d);
                x_t = x + d;
                run.refresh_at(x_t, J_t, F_t);
                run.residual(x_t, F_t, r_t);
                if (r_t.norm() <= theta) {
                    lambda = std::max(kLambdaFloor, lambda / 2.0);
                    alpha = 1.0;
                    break;
                }
                lambda *= 10.0;
                if (lambda > kLambdaLimit)
                    throw std::runtime_error(fmt::format("solve_with_newton (LM): λ exceeded limit at iter {}", k));
            }
        } else {
            if (!ws.analyse(M))
                throw std::runtime_error(
                    fmt::format("solve_with_newton: combined matrix is structurally singular at iter {}{}", k,
                                explain_singular_matrix(graph, pool, M, ws.solver.get()).text));
            sparse::DirectSolver* solver = ws.solver.get();
            if (!solver->factorize(M)) {
                // A numerically singular Jacobian: damp from the next iteration on, without moving x now.
                use_lm = true;
                stepped = false;
            } else {
                ws.neg_r = -r;
                solver->solve(ws.neg_r, d);
                plain = true;
                if (use_ls) {
                    ws.clear_trial(n);
                    SpMat& J_t = ws.J_t;
                    Eigen::VectorXd& F_t = ws.F_t;
                    bool accepted = false;
                    for (int trial = 0; trial < kLineSearchTrials; ++trial) {
                        x_t = x + alpha * d;
                        run.refresh_at(x_t, J_t, F_t);
                        run.residual(x_t, F_t, r_t);
                        if (inf_norm(r_t) < rho) {
                            accepted = true;
                            break;
                        }
                        alpha *= 0.5;
                    }
                    // No trial lowered the residual: the full Newton step is taken anyway.
                    if (!accepted) alpha = 1.0;
                }
            }
        }

        if (stepped) {
            step = alpha * d;
            x += step;
            last_dx = inf_norm_at(step);
            last_res = res;
            const double delta = last_dx.value;

            const double scale = std::max({1.0, inf_norm(x), b_norm, b_extra_norm});
            if (delta < tol_dx && (rho < tol_res || rho < tol_res * scale)) return;
            if (rounding_acceptance) {
                // At short steps the companion terms (C/h·v, L/h·i, a charge over h) dwarf the residual they
                // leave: its rounding alone can exceed a tolerance fixed to the state's scale. Measured against
                // the terms that sum into it, a small residual is converged.
                const bool settled_residual = rho < tol_res * term_scale(M, x, ws.mag);
                if (delta < tol_dx && settled_residual) return;
                // Both stall tests below may ask; the probe costs a refresh, so it runs at most once per iteration.
                int holds = -1;
                const auto settled_or_holds = [&] {
                    if (settled_residual) return true;
                    if (holds < 0) holds = jacobian_holds(run, ws, x, r, M, d) ? 1 : 0;
                    return holds == 1;
                };
                const double x_norm = std::max(1.0, inf_norm(x));
                const double newton_len = plain ? inf_norm(d) : kInf;
                // A Newton direction at the rounding level of x cannot improve it.
                if (newton_len <= kRoundingSteps * kEps * x_norm && settled_or_holds()) return;
                // Nor can Newton directions that stay below tol_dx (or a millionth of |x|) while the residual no
                // longer halves: a converging iteration would halve it at every step. x is then stationary at the
                // arithmetic's resolution (a floating neutral resolved only to the rounding of L/h·i, terms that
                // cancel inside the refresh such as a machine's magnet flux over h) -- provided the residual is
                // settled against its terms, or the Jacobian predicts the residual over a longer step. A Jacobian
                // that points nowhere also stalls the iterate, with the residual far from a root: a failure.
                if (newton_len < std::max(tol_dx, kStationaryStep * x_norm) && !(rho < 0.5 * best_res)) {
                    if (++stationary >= 2 && settled_or_holds()) return;
                } else {
                    stationary = 0;
                }
                best_res = std::min(best_res, rho);
            }

            if (!use_lm && rho < tol_res && delta >= tol_dx) {
                // Converged residual but a step that will not settle: LM after three such iterations.
                if (++stall >= 3) use_lm = true;
            } else {
                stall = 0;
            }
        }
        prev_res = rho;
    }

    if (max_iterations == 0)
        throw std::runtime_error(
            "solve_with_newton: failed to converge after 0 iterations: the iteration limit is 0, so no Newton "
            "iteration was made and the start is not taken as a solution (a negative max_newton_iters or max_newton_iterations counts as 0); give a positive limit "
            "(the default is 50)");
    const double X = std::max(1.0, inf_norm(x));
    const double B = std::max({1.0, b_norm, b_extra_norm});
    throw std::runtime_error(fmt::format(
        "solve_with_newton: failed to converge after {} iterations (||dx||_inf = {:.3e} worst at {}, "
        "||residual||_inf = {:.3e} worst at {}). Relative to this circuit's own scale that is dx/|x| = {:.2e} "
        "(|x| up to {:.3g}) and res/|b| = {:.2e} (|b| up to {:.3g}), against absolute tolerances of {:.1e} and "
        "{:.1e}. If those RELATIVE figures already look converged for your problem, the absolute tolerance is the "
        "thing that does not fit it — pass tol_newton_dx / tol_newton_res sized to your circuit rather than "
        "assuming the solve is wrong. If they do not, the iterate genuinely is not settling: look at the device "
        "named above.",
        max_iterations, last_dx.value, describe_mna_unknown(graph, pool, last_dx.index).label, last_res.value,
        equation_label(graph, pool, last_res.index), last_dx.value / X, X, last_res.value / B, B, tol_dx,
        tol_res));
}

}  // namespace pwl
