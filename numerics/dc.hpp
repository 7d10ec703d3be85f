#pragma once
// DC operating point: direct solves of one switch mask, the residual check against the unregularised circuit,
// the homotopies (gmin stepping, source stepping, pseudo-transient continuation), the strategy cascade and
// the operating point with piecewise-linear diode consistency.
//
// Every system reads A·x + b = 0 (the assembly's sign convention) and is solved as A·x = -b.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "circuit/topology.hpp"
#include "numerics/cancelled.hpp"
#include "numerics/refresh.hpp"

namespace pwl {

class DevicePool;
struct PwlSegment;

// ---- Strategies and the report ------------------------------------------------------------------------------

enum class DCStrategy : std::uint8_t { Naive = 0, PseudoTransient = 1, SourceStepping = 2, Auto = 3, GminStepping = 4 };

// "naive", "pseudo-transient", "source stepping", "auto", "gmin stepping"; "naive" for any other value.
std::string_view dc_strategy_display_name(DCStrategy s) noexcept;
// "naive", "pseudo_trans", "source_step", "auto", "gmin_step"; "unknown" for any other value.
std::string_view dc_strategy_short_name(DCStrategy s) noexcept;

// How a DC answer was obtained; written by whichever rung produced it.
struct DCSolveReport {
    DCStrategy strategy = DCStrategy::Naive;
    std::int64_t rungs_attempted = 0;  // homotopy solves attempted, failed ones and inserted retries included
    double final_gmin = 0.0;           // conductance to ground still present in the answer (S)
    double residual = 0.0;             // ||f||_inf of the unregularised circuit at the answer
    std::string text;                  // free for callers; nothing here writes it

    // "DC operating point solved by {} ({} rung(s), residual {:.3e})"
    std::string summary() const;
};

// ---- Homotopy configurations ---------------------------------------------------------------------------------

struct GminSteppingConfig {
    double gmin = 1e-12;        // target floor (S); negative or non-finite counts as 0
    double gmin_start = 0.01;   // floor of the first rung (S)
    std::uint64_t gmin_steps = 10;
    std::int64_t max_newton_iterations = 50;
    double tol_dx = 1e-9;
    double tol_res = 1e-9;
    bool line_search = false;
    bool lm = false;
    double residual_tol = 1e-6;  // bound on the final residual of the unregularised circuit
};

struct SourceSteppingConfig {
    std::uint64_t n_steps = 10;  // equal amplitude increments; 0 counts as 1
    double tol_res = 1e-7;       // Newton residual tolerance per rung and bound on the final residual
    std::int64_t max_newton_iterations = 50;
};

namespace detail {
struct PseudoTransientConfig {
    double dt_init = 1.0;
    double dt_max = 1e10;
    std::int64_t max_iters = 500;
    double tol_res = 1e-7;
};
}  // namespace detail

// ---- Operating-point options and result ------------------------------------------------------------------------

struct DCOptions {
    double t_eval = 0.0;
    std::uint64_t max_event_iterations = 16;  // diode consistency rounds; 0 counts as 1
    std::int64_t max_newton_iterations = 50;  // Newton settings of the direct solve and the gmin rungs
    double tol_dx = 1e-9;
    double tol_res = 1e-9;
    bool line_search = false;
    bool lm = false;
    DCStrategy strategy = DCStrategy::Auto;
    GminSteppingConfig gmin_stepping{};
    SourceSteppingConfig source_stepping{};
    detail::PseudoTransientConfig pseudo_transient{};
    bool enable_cascade = true;  // with Auto: fall back on the cascade when the direct solve fails
    ShouldContinueFn should_continue;
};
using DCOperatingPointOptions = DCOptions;

struct DCOperatingPoint {
    Eigen::VectorXd x;
    topology::SwitchStateMask mask;  // the input mask with the resolved diode bits overlaid
    DCSolveReport report;
    std::int64_t event_iterations = 0;
};

// ||A·x + b + f(x)||_inf of the unregularised DC system and the first row reaching it (-1 when n = 0).
struct DCResidual {
    double residual = 0.0;
    std::int32_t worst = -1;
};

// ---- Direct solves ---------------------------------------------------------------------------------------------
// Every entry point checks the mask's width against the circuit (std::invalid_argument).

// Raw linear solve: nonlinear devices open, diodes as the mask says. gmin > 0 adds a floor to ground after a
// topology check, so a floating subnet fails instead of getting an invented reference. gmin must not be NaN or
// +inf (std::invalid_argument).
Eigen::VectorXd compute_dc_op(const topology::Graph& graph, const DevicePool& pool,
                              const topology::SwitchStateMask& mask, double t_eval, double gmin);

// Newton on the DC system with the nonlinear devices, started from the linear solution (zeros when that fails).
Eigen::VectorXd compute_dc_op_newton(const topology::Graph& graph, const DevicePool& pool,
                                     const topology::SwitchStateMask& mask, const NonlinearRefreshFn& refresh,
                                     double t_eval, std::uint64_t max_iterations, double tol_dx, double tol_res,
                                     bool line_search, bool lm, double gmin);

// One solve at a given floor and source scale: Newton from x0 with a refresh, a plain linear solve without.
Eigen::VectorXd dc_solve_at(const topology::Graph& graph, const DevicePool& pool,
                            const topology::SwitchStateMask& mask, const NonlinearRefreshFn& refresh,
                            const Eigen::VectorXd& x0, double t_eval, double gmin, double source_scale,
                            std::uint64_t max_iterations, double tol_dx, double tol_res, bool line_search, bool lm);

// Residual of the circuit without regularisation (gmin 0, full sources). x must have the state size
// (std::invalid_argument).
DCResidual dc_residual(const topology::Graph& graph, const DevicePool& pool, const topology::SwitchStateMask& mask,
                       const NonlinearRefreshFn& refresh, const Eigen::VectorXd& x, double t_eval);

// ---- Homotopies ------------------------------------------------------------------------------------------------

// The floors of the gmin rungs: N log-spaced values from gmin_start down, then the target; or just [target].
std::vector<double> gmin_ladder(const GminSteppingConfig& config);

Eigen::VectorXd compute_dc_op_gmin_stepped(const topology::Graph& graph, const DevicePool& pool,
                                           const topology::SwitchStateMask& mask, const NonlinearRefreshFn& refresh,
                                           double t_eval, const GminSteppingConfig& config, DCSolveReport* report);

Eigen::VectorXd source_stepping_dc(const topology::Graph& graph, const DevicePool& pool,
                                   const topology::SwitchStateMask& mask, const NonlinearRefreshFn& refresh,
                                   const SourceSteppingConfig& config, double t_eval, DCSolveReport* report);

// Backward-Euler steps of dx/dt = -F(x), F(x) = A·x + b + b_extra + f(x), with an adaptive pseudo step, until
// ||F||_inf < tol_res. A non-finite residual counts as +inf: such a step is rejected, and only a finite x is
// returned.
Eigen::VectorXd pseudo_transient_solve(const PwlSegment& system, const NonlinearRefreshFn& refresh,
                                       const topology::Graph& graph, const DevicePool& pool,
                                       const Eigen::VectorXd& x0, const Eigen::VectorXd& b_extra, double dt_init,
                                       double dt_max, std::int64_t max_iters, double tol_res);

namespace detail {
// Pseudo-transient continuation of the DC system from zeros. Writes no report.
Eigen::VectorXd pseudo_transient_dc(const topology::Graph& graph, const DevicePool& pool,
                                    const topology::SwitchStateMask& mask, const NonlinearRefreshFn& refresh,
                                    const PseudoTransientConfig& config, double t_eval);
}  // namespace detail

// ---- Cascade and operating point ---------------------------------------------------------------------------

// One strategy, or the Auto cascade naive -> gmin stepping -> source stepping -> pseudo-transient. Refuses a
// topologically singular circuit before any rung; polls should_continue before the first rung and between the
// Auto rungs (analysis::Cancelled "compute_dc_op"), and about every 10 ms inside a rung's iterations, where false
// raises Cancelled naming the loop: "compute_dc_op_newton", "compute_dc_op_gmin_stepped" or "source_stepping_dc"
// at the rung's index, "pseudo_transient_dc" at the iteration's. An exception of should_continue itself leaves
// unchanged, never as a failed rung.
Eigen::VectorXd compute_dc_op_with_strategy(const topology::Graph& graph, const DevicePool& pool,
                                            const topology::SwitchStateMask& mask, DCStrategy strategy,
                                            double t_eval, const detail::PseudoTransientConfig& pt,
                                            const SourceSteppingConfig& ss, const ShouldContinueFn& should_continue,
                                            const NonlinearRefreshFn& refresh, const GminSteppingConfig& gmin,
                                            DCSolveReport* report);

// The DC state with the piecewise-linear diodes in a consistent configuration: solves with the diodes' bits as
// `diode_on` says (one flag per diode: every Switch branch whose record is a Diode, in branch-id order), re-decides
// every diode from the answer and re-solves until none flips. The flags are updated in place and end at the last
// configuration solved, also on failure. Null, or a circuit without diodes, solves once with the mask as given.
// A flag count that does not match the circuit's diodes is refused (std::invalid_argument). should_continue of the
// options is polled before every round (Cancelled named by the label, at the rounds completed) and inside the
// solves as compute_dc_op_with_strategy polls it.
DCOperatingPoint compute_dc_operating_point(const topology::Graph& graph, const DevicePool& pool,
                                            const topology::SwitchStateMask& mask, const NonlinearRefreshFn& refresh,
                                            const DCOptions& options, std::vector<bool>* diode_on,
                                            const char* label);

// std::invalid_argument unless a diode state of `width` bits fits the mask.
void check_diode_state_width(std::uint64_t width, const topology::SwitchStateMask& mask, const char* label);

// The same for the transient runs' diode bookkeeping (solver::DiodeEventState, or anything with width(), size(),
// on_bits() and restore_on_bits()), which lives in a higher layer: its on flags go in and the resolved ones come
// back, also when the loop fails. Null or an empty state means no diode mode.
template <class DiodeState,
          class = decltype(std::declval<DiodeState&>().restore_on_bits(std::declval<const std::vector<bool>&>()))>
DCOperatingPoint compute_dc_operating_point(const topology::Graph& graph, const DevicePool& pool,
                                            const topology::SwitchStateMask& mask, const NonlinearRefreshFn& refresh,
                                            const DCOptions& options, DiodeState* diodes, const char* label) {
    if (diodes == nullptr || diodes->size() == 0)
        return compute_dc_operating_point(graph, pool, mask, refresh, options, static_cast<std::vector<bool>*>(nullptr),
                                          label);
    check_diode_state_width(diodes->width(), mask, label);
    std::vector<bool> on = diodes->on_bits();
    try {
        DCOperatingPoint op = compute_dc_operating_point(graph, pool, mask, refresh, options, &on, label);
        diodes->restore_on_bits(on);
        return op;
    } catch (...) {
        diodes->restore_on_bits(on);
        throw;
    }
}

}  // namespace pwl
