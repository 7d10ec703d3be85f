// Direct DC solves of one switch mask and the residual check against the unregularised circuit.
#include "numerics/dc.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "circuit/pool.hpp"
#include "numerics/cache.hpp"
#include "numerics/dc_internal.hpp"
#include "numerics/diagnostics.hpp"
#include "numerics/newton.hpp"
#include "numerics/sparse.hpp"
#include "numerics/stamps.hpp"

namespace pwl {

namespace {

using SpMat = Eigen::SparseMatrix<double>;

// Plain solve of A·x = -b with a fresh library-backed solver; messages name the failing phase.
template <class StructuralMsg, class NumericMsg>
Eigen::VectorXd linear_solve(const topology::Graph& graph, const DevicePool& pool, const SpMat& A,
                             const Eigen::VectorXd& b, const char* who, StructuralMsg structural, NumericMsg numeric) {
    // A new solver is built on every call, so no factorisation carries over between solves. The
    // pattern is analysed first and the values are factorised second, and each failure goes
    // through its own caller-supplied formatter with the singularity explanation appended.
    auto solver = sparse::make_sparse_lu_solver();
    if (!solver->analyze(A)) throw std::runtime_error(structural(explain_singular_matrix(graph, pool, A, solver.get()).text));
    if (!solver->factorize(A)) throw std::runtime_error(numeric(explain_singular_matrix(graph, pool, A, solver.get()).text));
    const Eigen::VectorXd rhs = -b;
    Eigen::VectorXd x;
    solver->solve(rhs, x);
    // A factorisation can succeed and still produce inf or NaN when values overflow. This rejects
    // such an answer and names the first non-finite unknown.
    dc_internal::require_finite_solution(graph, pool, x, who);
    return x;
}

// -inf passes this check because it is negative, so the callers' gmin > 0 tests skip the floor,
// just as they do for -1 or 0.
void check_gmin_value(double gmin, const char* where) {
    // NaN would silently drop the floor and +inf would poison every node row; negative simply means "no floor".
    if (std::isnan(gmin) || gmin == std::numeric_limits<double>::infinity())
        throw std::invalid_argument(fmt::format("{}: gmin must be a finite conductance (got {})", where, gmin));
}

}  // namespace

namespace dc_internal {

// The mask's width must equal graph.num_switches(); the check itself throws on a mismatch.
void check_mask(const topology::Graph& graph, const topology::SwitchStateMask& mask, const char* where) {
    topology::check_mask_width(mask, graph.num_switches(), where);
}

// Zero also yields zero, so the solver receives a limit of 0. For example, -5 gives 0 and 50 gives
// 50.
std::uint64_t newton_limit(std::int64_t max_iterations) noexcept {
    // A negative limit would wrap to an effectively endless loop; it allows no iteration instead.
    return max_iterations > 0 ? static_cast<std::uint64_t>(max_iterations) : 0;
}

// NaN, ±inf, 0 and every negative value map to 0, while a finite positive value passes through.
// For example, 1e-12 stays 1e-12 and -1 becomes 0.
double effective_gmin(double gmin) noexcept { return (std::isfinite(gmin) && gmin > 0.0) ? gmin : 0.0; }

// gmin and source_scale go straight to the assembly, so the caller picks the regularisation and
// the source amplitude. state_size comes from b's length, so it always matches the assembled rows.
PwlSegment dc_system(const topology::Graph& graph, const DevicePool& pool, const topology::SwitchStateMask& mask,
                     double t_eval, double gmin, double source_scale) {
    PwlSegment seg;
    assemble_dc_mna(graph, pool, mask, seg.A, seg.b_constant, t_eval, gmin, source_scale);
    seg.A.makeCompressed();
    seg.state_size = static_cast<std::int64_t>(seg.b_constant.size());
    return seg;
}

// An empty vector returns residual 0 with worst -1. Otherwise the running maximum starts at -1, so
// even an all-zero f names row 0. For f = (0, -3, 2) the scan gives residual 3 at worst 1. The
// strict > keeps the first index on ties.
DCResidual inf_norm(const Eigen::VectorXd& f) noexcept {
    DCResidual out;
    const Eigen::Index n = f.size();
    if (n == 0) return out;
    out.residual = -1.0;
    for (Eigen::Index i = 0; i < n; ++i) {
        const double a = std::abs(f[i]);
        if (!std::isfinite(a)) {
            // A NaN compares false against everything and would hide; any non-finite entry is the worst.
            out.residual = std::numeric_limits<double>::infinity();
            out.worst = static_cast<std::int32_t>(i);
            return out;
        }
        if (a > out.residual) {
            out.residual = a;
            out.worst = static_cast<std::int32_t>(i);
        }
    }
    return out;
}

namespace {

// Appended to both finiteness errors below, so overflow failures from the solution and from the
// residual give the same advice.
constexpr const char* kOverflowAdvice =
    "a value near the range of a double (about 1.8e308) overflowed the solve; scale the circuit's values (a source, "
    "a conductance or a gain) into a range whose products stay finite";

}  // namespace

// Entries are scanned in order, and the error names the state variable of the first non-finite
// entry only. An empty x passes.
void require_finite_solution(const topology::Graph& graph, const DevicePool& pool, const Eigen::VectorXd& x,
                             const char* who) {
    for (Eigen::Index i = 0; i < x.size(); ++i)
        if (!std::isfinite(x[i]))
            throw std::runtime_error(fmt::format("{}: the DC solution is not finite ({} = {}) — {}", who,
                                                 state_var_name(graph, pool, static_cast<std::int32_t>(i)), x[i],
                                                 kOverflowAdvice));
}

// Only the norm is tested. r.worst comes from inf_norm, which points at the first non-finite row,
// so the label names where the overflow first shows.
void require_finite_residual(const topology::Graph& graph, const DevicePool& pool, const DCResidual& r,
                             const char* who) {
    if (!std::isfinite(r.residual))
        throw std::runtime_error(fmt::format("{}: the DC residual is not finite at {} — {}", who,
                                             equation_label(graph, pool, r.worst), kOverflowAdvice));
}

// Only builds the message; each caller throws it after recording the residual.
std::string regularized_mismatch(const char* who, const topology::Graph& graph, const DevicePool& pool,
                                 const DCResidual& r, double bound) {
    return fmt::format(
        "{}: converged on the regularized system but the answer does not satisfy the original circuit "
        "(||f||_inf = {:.3e} > {:.3e}, worst at {})",
        who, r.residual, bound, equation_label(graph, pool, r.worst));
}

// The refresh is handed to the diagnosis, so a nonlinear solve can be judged differently from
// compute_dc_op's linear-only check with an empty refresh. It throws only when a singularity is
// found, formatting head, mask, tail and then the explanation.
void refuse_singular_dc(const topology::Graph& graph, const DevicePool& pool, const topology::SwitchStateMask& mask,
                        const NonlinearRefreshFn& refresh, double t_eval, const char* head, const char* tail) {
    const DcSingularity e = explain_singular_dc(graph, pool, mask, refresh, t_eval);
    if (e.singular) throw std::runtime_error(fmt::format("{} for mask {}{}{}", head, mask.to_string(), tail, e.text));
}

// Stores a pointer to the caller's function rather than a copy, so should_continue must outlive
// the poll. An empty function leaves fn_ null, which turns every check off. The first deadline is
// one kPeriod after construction.
StopPoll::StopPoll(const ShouldContinueFn& should_continue)
    : fn_(should_continue ? &should_continue : nullptr), due_(std::chrono::steady_clock::now() + kPeriod) {}

void StopPoll::ask(const char* name, std::int64_t progress_index) {
    if (!fn_) return;
    bool go = true;
    // An exception from should_continue is wrapped in StopRequest so the loops can tell it apart
    // from a failed solve.
    try {
        go = (*fn_)();
    } catch (...) {
        throw StopRequest{std::current_exception()};
    }
    // The deadline is reset only after a call that returned, so the next check is a full period
    // later.
    due_ = std::chrono::steady_clock::now() + kPeriod;
    if (!go) {
        // Progress beyond the int32 range is reported as INT32_MAX rather than wrapping.
        const auto index = static_cast<std::int32_t>(
            std::min<std::int64_t>(progress_index, std::numeric_limits<std::int32_t>::max()));
        throw StopRequest{std::make_exception_ptr(analysis::Cancelled(name, index))};
    }
}

// Returns refresh untouched when there is nothing to wrap or nothing to poll. The wrapper captures
// this, so it must not be called after the StopPoll is gone.
NonlinearRefreshFn StopPoll::watching(NonlinearRefreshFn refresh) {
    if (!refresh || !fn_) return refresh;
    return [this, inner = std::move(refresh)](const Eigen::VectorXd& x, SpMat& J, Eigen::VectorXd& F,
                                              const topology::Graph& g, const DevicePool& p) {
        // Runs before every refresh evaluation, so a check can happen inside Newton iterations
        // that never return to the rung loop.
        tick();
        return inner(x, J, F, g, p);
    };
}

}  // namespace dc_internal

using namespace dc_internal;

// Assembles with no floor and full sources, then adds gmin itself. The floor goes only on the
// first min(b.size(), num_nodes) diagonal entries, so branch-current rows get none.
Eigen::VectorXd compute_dc_op(const topology::Graph& graph, const DevicePool& pool,
                              const topology::SwitchStateMask& mask, double t_eval, double gmin) {
    check_mask(graph, mask, "compute_dc_op");
    require_same_circuit(graph, pool, "compute_dc_op");
    check_gmin_value(gmin, "compute_dc_op");
    SpMat A;
    Eigen::VectorXd b;
    assemble_dc_mna(graph, pool, mask, A, b, t_eval, 0.0, 1.0);
    // The topology check must come first: once the floor is on the diagonal the matrix would
    // factorise and hide the floating subnet.
    if (gmin > 0.0) {
        // A floor would invent a reference for a floating subnet and return a confident wrong answer.
        refuse_singular_dc(graph, pool, mask, NonlinearRefreshFn{}, t_eval,
                           "compute_dc_op: DC matrix structurally singular");
        // For example, 3 nodes in a 5-unknown system put +gmin on rows 0 to 2 only.
        const Eigen::Index nn = std::min<Eigen::Index>(b.size(), static_cast<Eigen::Index>(graph.num_nodes()));
        for (Eigen::Index i = 0; i < nn; ++i) A.coeffRef(i, i) += gmin;
    }
    A.makeCompressed();
    // Formatted once and captured by reference by both message lambdas.
    const std::string m = mask.to_string();
    return linear_solve(
        graph, pool, A, b, "compute_dc_op",
        [&](const std::string& why) {
            return fmt::format("compute_dc_op: DC matrix structurally singular for mask {}{}", m, why);
        },
        [&](const std::string& why) {
            return fmt::format("compute_dc_op: DC matrix numerically singular for mask {}{}", m, why);
        });
}

Eigen::VectorXd compute_dc_op_newton(const topology::Graph& graph, const DevicePool& pool,
                                     const topology::SwitchStateMask& mask, const NonlinearRefreshFn& refresh,
                                     double t_eval, std::uint64_t max_iterations, double tol_dx, double tol_res,
                                     bool line_search, bool lm, double gmin) {
    check_mask(graph, mask, "compute_dc_op_newton");
    // Without nonlinear devices this is exactly the linear solve, which does its own gmin and
    // topology checks.
    if (!refresh) return compute_dc_op(graph, pool, mask, t_eval, gmin);
    // gmin is validated here, ahead of the warm start, so an invalid value cannot be swallowed by
    // the catch below as if it were a failed linear start.
    check_gmin_value(gmin, "compute_dc_op_newton");
    refuse_singular_dc(graph, pool, mask, refresh, t_eval, "compute_dc_op_newton: DC system structurally singular");
    const auto n = static_cast<Eigen::Index>(pool.state_size(graph));
    Eigen::VectorXd x0;
    try {
        x0 = compute_dc_op(graph, pool, mask, t_eval, gmin);
    } catch (const std::exception&) {
        // A node reached only through a nonlinear device leaves the linear system singular; start from zeros.
        x0 = Eigen::VectorXd::Zero(n);
    }
    // The Newton system uses the same floor as the warm start, and b_extra is zero.
    const PwlSegment seg = dc_system(graph, pool, mask, t_eval, gmin, 1.0);
    Eigen::VectorXd x = solve_with_newton(seg, refresh, graph, pool, x0, Eigen::VectorXd::Zero(seg.b_constant.size()),
                                          max_iterations, tol_dx, tol_res, line_search, lm);
    require_finite_solution(graph, pool, x, "compute_dc_op_newton");
    return x;
}

// Unlike compute_dc_op, gmin goes to the assembly without validation. The homotopies pass 0,
// effective_gmin values or ladder floors. Without a refresh, x0 and all Newton settings are
// ignored.
Eigen::VectorXd dc_solve_at(const topology::Graph& graph, const DevicePool& pool,
                            const topology::SwitchStateMask& mask, const NonlinearRefreshFn& refresh,
                            const Eigen::VectorXd& x0, double t_eval, double gmin, double source_scale,
                            std::uint64_t max_iterations, double tol_dx, double tol_res, bool line_search, bool lm) {
    check_mask(graph, mask, "dc_solve_at");
    const PwlSegment seg = dc_system(graph, pool, mask, t_eval, gmin, source_scale);
    if (refresh) {
        Eigen::VectorXd x = solve_with_newton(seg, refresh, graph, pool, x0,
                                              Eigen::VectorXd::Zero(seg.b_constant.size()), max_iterations, tol_dx,
                                              tol_res, line_search, lm);
        require_finite_solution(graph, pool, x, "dc_solve_at");
        return x;
    }
    return linear_solve(
        graph, pool, seg.A, seg.b_constant, "dc_solve_at",
        [&](const std::string& why) {
            return fmt::format("dc_solve_at: matrix structurally singular at gmin = {:.3e}, source scale = {:.3f}{}",
                               gmin, source_scale, why);
        },
        [&](const std::string& why) {
            return fmt::format("dc_solve_at: matrix numerically singular at gmin = {:.3e}, source scale = {:.3f}{}",
                               gmin, source_scale, why);
        });
}

// The system is always rebuilt at gmin 0 and full sources, whatever produced x. Any floor or
// source scaling left in the answer therefore shows up in the residual.
DCResidual dc_residual(const topology::Graph& graph, const DevicePool& pool, const topology::SwitchStateMask& mask,
                       const NonlinearRefreshFn& refresh, const Eigen::VectorXd& x, double t_eval) {
    check_mask(graph, mask, "dc_residual");
    const PwlSegment seg = dc_system(graph, pool, mask, t_eval, 0.0, 1.0);
    const Eigen::Index n = seg.b_constant.size();
    if (x.size() != n)
        throw std::invalid_argument(
            fmt::format("dc_residual: state vector has {} entries but the circuit has {} unknowns", x.size(), n));
    Eigen::VectorXd f = seg.A * x + seg.b_constant;
    if (refresh) {
        // Starting from an empty J and a zero F, f receives only the nonlinear contribution the
        // refresh adds. J is discarded.
        SpMat J(n, n);
        Eigen::VectorXd F = Eigen::VectorXd::Zero(n);
        refresh(x, J, F, graph, pool);
        f += F;
    }
    return inf_norm(f);
}

}  // namespace pwl
