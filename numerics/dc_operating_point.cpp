// DC strategy cascade and the operating point with piecewise-linear diode consistency.
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "circuit/pool.hpp"
#include "numerics/dc.hpp"
#include "numerics/dc_internal.hpp"
#include "numerics/diagnostics.hpp"
#include "numerics/stamps.hpp"

namespace pwl {

using namespace dc_internal;

// Any value not listed, Naive included, displays as "naive".
std::string_view dc_strategy_display_name(DCStrategy s) noexcept {
    switch (s) {
        case DCStrategy::PseudoTransient: return "pseudo-transient";
        case DCStrategy::SourceStepping: return "source stepping";
        case DCStrategy::Auto: return "auto";
        case DCStrategy::GminStepping: return "gmin stepping";
        default: return "naive";
    }
}

// Unlike the display name, a value outside the listed members reads "unknown" instead of "naive".
std::string_view dc_strategy_short_name(DCStrategy s) noexcept {
    switch (s) {
        case DCStrategy::Naive: return "naive";
        case DCStrategy::PseudoTransient: return "pseudo_trans";
        case DCStrategy::SourceStepping: return "source_step";
        case DCStrategy::Auto: return "auto";
        case DCStrategy::GminStepping: return "gmin_step";
        default: return "unknown";
    }
}

// E.g. GminStepping, 3 rungs, residual 0.00012 gives "DC operating point solved by gmin stepping
// (3 rung(s), residual 1.200e-04)".
std::string DCSolveReport::summary() const {
    return fmt::format("DC operating point solved by {} ({} rung(s), residual {:.3e})",
                       dc_strategy_display_name(strategy), rungs_attempted, residual);
}

namespace {

// The naive rung: one direct solve with the configuration's floor; no residual bound.
Eigen::VectorXd naive_rung(const topology::Graph& graph, const DevicePool& pool, const topology::SwitchStateMask& mask,
                           const NonlinearRefreshFn& refresh, double t_eval, const GminSteppingConfig& gmin,
                           DCSolveReport* report) {
    // The floor actually stamped: a negative or non-finite configured gmin becomes 0, and
    // final_gmin records this value rather than the configured one.
    const double floor = effective_gmin(gmin.gmin);
    // With a refresh this is Newton with fixed settings (50 iterations, 1e-9 on step and residual,
    // line search and LM off); without one the system is linear and one direct solve is made.
    Eigen::VectorXd x = refresh ? compute_dc_op_newton(graph, pool, mask, refresh, t_eval, 50, 1e-9, 1e-9, false,
                                                       false, floor)
                                : compute_dc_op(graph, pool, mask, t_eval, floor);
    // The residual and its overflow check run only when a report is wanted; otherwise the answer
    // returns unchecked.
    if (report) {
        report->strategy = DCStrategy::Naive;
        report->rungs_attempted = 1;
        report->final_gmin = floor;
        const DCResidual r = dc_residual(graph, pool, mask, refresh, x, t_eval);
        // An overflowing residual throws, so under Auto the ladder records this rung as failed
        // rather than returning inf or NaN states.
        require_finite_residual(graph, pool, r, "compute_dc_op");
        report->residual = r.residual;
    }
    return x;
}

Eigen::VectorXd pseudo_transient_rung(const topology::Graph& graph, const DevicePool& pool,
                                      const topology::SwitchStateMask& mask, const NonlinearRefreshFn& refresh,
                                      double t_eval, const detail::PseudoTransientConfig& pt, DCSolveReport* report,
                                      StopPoll& poll) {
    // The poll goes into the pseudo-time loop, so a stop there leaves as a StopRequest, not as a
    // rung failure.
    Eigen::VectorXd x = pseudo_transient(graph, pool, mask, refresh, pt, t_eval, poll);
    if (report) {
        report->strategy = DCStrategy::PseudoTransient;
        report->rungs_attempted = 1;
        report->final_gmin = 0.0;
    }
    // Checked with or without a report: the regularized iteration can converge to an answer that
    // misfits the original circuit.
    const DCResidual r = dc_residual(graph, pool, mask, refresh, x, t_eval);
    if (report) report->residual = r.residual;
    // E.g. tol_res 1e-9 with a residual of 3e-7 throws the mismatch message carrying that bound.
    if (r.residual <= pt.tol_res) return x;
    throw std::runtime_error(regularized_mismatch("pseudo_transient_dc", graph, pool, r, pt.tol_res));
}

// compute_dc_op_with_strategy with the poll of its caller and a refresh that the poll watches: its stops leave as
// StopRequest.
Eigen::VectorXd cascade(const topology::Graph& graph, const DevicePool& pool, const topology::SwitchStateMask& mask,
                        DCStrategy strategy, double t_eval, const detail::PseudoTransientConfig& pt,
                        const SourceSteppingConfig& ss, StopPoll& poll, const NonlinearRefreshFn& refresh,
                        const GminSteppingConfig& gmin, DCSolveReport* report) {
    // Mask width, pool-graph match and structural singularity are all checked before any rung
    // runs, so no rung sees such input.
    check_mask(graph, mask, "compute_dc_op_with_strategy");
    require_same_circuit(graph, pool, "compute_dc_op_with_strategy");
    // No continuation method can supply a missing equation, so refuse before trying any.
    refuse_singular_dc(graph, pool, mask, refresh, t_eval, "compute_dc_op: DC system structurally singular",
                       " — this is a topology defect, not a convergence one, so no fallback strategy will fix it");
    // First fixed poll; progress -1 means no rung has run yet.
    poll.ask("compute_dc_op", -1);

    auto naive = [&] {
        // Names the loop for the periodic ticks the watched refresh makes inside Newton.
        poll.at("compute_dc_op_newton", -1);
        return naive_rung(graph, pool, mask, refresh, t_eval, gmin, report);
    };
    // An explicit strategy runs that single rung and lets its exception propagate; only Auto falls
    // through to the ladder.
    switch (strategy) {
        case DCStrategy::Naive: return naive();
        case DCStrategy::PseudoTransient:
            return pseudo_transient_rung(graph, pool, mask, refresh, t_eval, pt, report, poll);
        case DCStrategy::SourceStepping: return source_stepped(graph, pool, mask, refresh, ss, t_eval, report, poll);
        case DCStrategy::GminStepping: return gmin_stepped(graph, pool, mask, refresh, t_eval, gmin, report, poll);
        case DCStrategy::Auto: break;
        // Reached by a value cast into the enum outside its named members.
        default: throw std::runtime_error("compute_dc_op_with_strategy: unknown strategy enum value");
    }

    std::string failures;
    // One rung of the ladder: its answer, or nothing with its failure noted. A stop raised inside a rung is not a
    // rung failure: it passes through untouched.
    auto attempt = [&](const char* rung, auto&& solve) -> std::optional<Eigen::VectorXd> {
        // Only std::exception is caught; StopRequest derives from none, so a cancellation leaves
        // the ladder instead of moving it to the next rung.
        try {
            return solve();
        } catch (const std::exception& ex) {
            failures += fmt::format("\n  * {} failed: {}", rung, ex.what());
        }
        return std::nullopt;
    };
    // The ladder runs naive, gmin stepping, source stepping, pseudo-transient; the first answer
    // returns, and each rung writes the report fields again, so the report describes the rung that
    // succeeded.
    if (auto x = attempt("naive", naive)) return std::move(*x);
    // Between rungs the progress index counts the rungs already failed: 1, 2, 3.
    poll.ask("compute_dc_op", 1);
    if (auto x = attempt("gmin stepping",
                         [&] { return gmin_stepped(graph, pool, mask, refresh, t_eval, gmin, report, poll); }))
        return std::move(*x);
    poll.ask("compute_dc_op", 2);
    if (auto x = attempt("source stepping",
                         [&] { return source_stepped(graph, pool, mask, refresh, ss, t_eval, report, poll); }))
        return std::move(*x);
    poll.ask("compute_dc_op", 3);
    if (auto x = attempt("pseudo-transient",
                         [&] { return pseudo_transient_rung(graph, pool, mask, refresh, t_eval, pt, report, poll); }))
        return std::move(*x);
    // Reached only after all four rungs threw; the message lists each failure in ladder order.
    throw std::runtime_error(fmt::format(
        "compute_dc_op[auto]: every DC strategy failed.{}\n  If this circuit's steady state is a switching average "
        "rather than a fixed point, no DC solve can find it — run a transient instead (Python: "
        "compute_dc_op(..., strategy=\"settle\")).",
        failures));
}

}  // namespace

// The public entry: the poll wraps the caller's continue callback, the refresh ticks it once per
// Newton iteration, and rethrowing_stops turns a StopRequest raised anywhere in the cascade back
// into Cancelled or the callback's own exception.
Eigen::VectorXd compute_dc_op_with_strategy(const topology::Graph& graph, const DevicePool& pool,
                                            const topology::SwitchStateMask& mask, DCStrategy strategy,
                                            double t_eval, const detail::PseudoTransientConfig& pt,
                                            const SourceSteppingConfig& ss, const ShouldContinueFn& should_continue,
                                            const NonlinearRefreshFn& refresh, const GminSteppingConfig& gmin,
                                            DCSolveReport* report) {
    StopPoll poll(should_continue);
    // The watched refresh refers to poll, so both stay local for the whole cascade.
    const NonlinearRefreshFn watched = poll.watching(refresh);
    return rethrowing_stops(
        [&] { return cascade(graph, pool, mask, strategy, t_eval, pt, ss, poll, watched, gmin, report); });
}

namespace {

// The piecewise-linear diodes as the diode bookkeeping sees them: every Switch branch whose record is a Diode,
// in branch-id order, with its position among the Switch branches as its mask bit.
struct DcDiode {
    // Position among all Switch branches, plain switches included, which is the diode's bit in the
    // mask.
    std::uint64_t bit = 0;
    // Node indices; one outside the solution vector, such as -1, reads as 0 V through
    // node_voltage.
    std::int32_t anode = -1;
    std::int32_t cathode = -1;
    double g_on = 0.0;
    double V_th = 0.0;
};

// Plain switches advance the position without adding an entry: Switch S1, diode D1, Switch S2,
// diode D2 give D1 bit 1 and D2 bit 3.
std::vector<DcDiode> collect_diodes(const topology::Graph& graph, const DevicePool& pool) {
    std::vector<DcDiode> out;
    std::uint64_t position = 0;
    for (const topology::Branch& br : graph.branches) {
        if (br.kind != topology::BranchKind::Switch) continue;
        if (pool.kind_of(br.id) == StoredKind::Diode) {
            const DiodeParams& p = pool.diode_params(br.id);
            out.push_back({position, br.node_a, br.node_b, p.g_on, p.V_th});
        }
        ++position;
    }
    return out;
}

// Any index outside x, such as -1, reads as 0 V.
double node_voltage(const Eigen::VectorXd& x, std::int32_t node) noexcept {
    return node >= 0 && node < x.size() ? x[node] : 0.0;
}

}  // namespace

// A null label falls back to the operating-point name in the message.
void check_diode_state_width(std::uint64_t width, const topology::SwitchStateMask& mask, const char* label) {
    if (width != mask.num_switches)
        throw std::invalid_argument(fmt::format(
            "{}: the diode state is {} bit(s) wide but the mask has {}; the mask takes one bit per switch and diode "
            "of the circuit: make it with SwitchStateMask(b.graph.num_switches) and set the switches that are on",
            label ? label : "compute_dc_operating_point", width, mask.num_switches));
}

namespace {

// A machine's speed and angle nodes carry only their capacitors, so a DC solve leaves them without an equation;
// the direct solve would report a floating node and suggest a bleeder that would change the machine.
void refuse_machines(const topology::Graph& graph, const DevicePool& pool, const char* who) {
    // Any MNA-native machine refuses the whole solve; the message names the first machine's
    // phase-a branch.
    if (pool.pmsm_mna_machines.empty()) return;
    throw std::invalid_argument(fmt::format(
        "{}: {} is a phase of an MNA-native machine, whose speed and angle have no DC equation (their capacitors "
        "are open at DC). Start the run from CircuitBuilder.initial_state(), which carries omega0 and theta0, "
        "instead of a DC operating point.",
        who, branch_label(graph, pool.pmsm_mna_machines.front().branch_a)));
}

// The rounds of the diode consistency loop, with the caller's poll; its stops leave as StopRequest.
DCOperatingPoint resolve_diodes(const topology::Graph& graph, const DevicePool& pool,
                                const topology::SwitchStateMask& mask, const NonlinearRefreshFn& refresh,
                                const DCOptions& options, std::vector<bool>* diode_on, const char* who,
                                const std::vector<DcDiode>& diodes, StopPoll& poll) {
    // Without diodes nothing can flip, so the loop returns after its first solve.
    const bool diode_mode = !diodes.empty();
    DCOperatingPoint result;
    result.mask = mask;
    // max_event_iterations 0 means one round, not none.
    const std::uint64_t rounds = options.max_event_iterations == 0 ? 1 : options.max_event_iterations;
    // Naive and Auto start each round with the direct solve; every other strategy goes straight to
    // the cascade with that strategy.
    const bool direct = options.strategy == DCStrategy::Naive || options.strategy == DCStrategy::Auto;
    // Auto without enable_cascade acts as Naive: a direct failure propagates.
    const bool fallback = options.strategy == DCStrategy::Auto && options.enable_cascade;

    // The cascade's gmin configuration takes its Newton settings from the options, so the stepping
    // rung iterates like the direct solve.
    GminSteppingConfig G = options.gmin_stepping;
    G.max_newton_iterations = options.max_newton_iterations;
    G.tol_dx = options.tol_dx;
    G.tol_res = options.tol_res;
    G.line_search = options.line_search;
    G.lm = options.lm;
    const double floor = effective_gmin(G.gmin);

    std::uint64_t count = 0;
    for (;;) {
        // Polled at the start of each round, progress being the rounds already finished.
        poll.ask(who, static_cast<std::int64_t>(count));

        topology::SwitchStateMask m = mask;
        // Each round starts from the caller's mask with every diode bit overwritten from the
        // current flags.
        for (std::size_t k = 0; k < diodes.size(); ++k) m.set(diodes[k].bit, (*diode_on)[k]);
        result.mask = m;

        Eigen::VectorXd x;
        if (direct) {
            try {
                poll.at("compute_dc_op_newton", -1);
                // Unlike the cascade's naive rung, this uses the options' Newton settings;
                // newton_limit turns a negative count into zero iterations.
                x = refresh ? compute_dc_op_newton(graph, pool, m, refresh, options.t_eval,
                                                   newton_limit(options.max_newton_iterations), options.tol_dx,
                                                   options.tol_res, options.line_search, options.lm, floor)
                            : compute_dc_op(graph, pool, m, options.t_eval, floor);
                result.report.strategy = DCStrategy::Naive;
                result.report.rungs_attempted = 1;
                result.report.final_gmin = floor;
                const DCResidual r = dc_residual(graph, pool, m, refresh, x, options.t_eval);
                // An overflowing residual throws here, which under Auto with the cascade enabled
                // sends this round to the fallback.
                require_finite_residual(graph, pool, r, who);
                result.report.residual = r.residual;
            } catch (const std::exception& direct_error) {
                if (!fallback) throw;
                try {
                    // The fallback starts again from its own naive rung with fixed Newton
                    // settings; if it also fails, both errors appear in one message.
                    x = cascade(graph, pool, m, DCStrategy::Auto, options.t_eval, options.pseudo_transient,
                                options.source_stepping, poll, refresh, G, &result.report);
                } catch (const std::exception& cascade_error) {
                    throw std::runtime_error(fmt::format(
                        "{}: no DC operating point. The direct solve failed with: {}\nThe fallback cascade then "
                        "reported: {}",
                        who, direct_error.what(), cascade_error.what()));
                }
            }
        } else {
            x = cascade(graph, pool, m, options.strategy, options.t_eval, options.pseudo_transient,
                        options.source_stepping, poll, refresh, G, &result.report);
        }

        // Counts finished solves, so event_iterations is at least 1 on return.
        ++count;
        bool changed = false;
        for (std::size_t k = 0; k < diodes.size(); ++k) {
            const DcDiode& d = diodes[k];
            const double v = node_voltage(x, d.anode) - node_voltage(x, d.cathode);
            const bool was_on = (*diode_on)[k];
            // Asymmetric on purpose: a conducting diode is judged by its current, a blocking one by its threshold.
            const bool now_on = was_on ? v * d.g_on > 0.0 : v >= d.V_th;
            if (now_on != was_on) {
                (*diode_on)[k] = now_on;
                changed = true;
            }
        }
        // Stored before the flip test so a returned result holds the solution of its final round.
        result.x = std::move(x);
        if (diode_mode && changed) {
            // E.g. rounds 3 allows three solves; a flip after the third throws.
            if (count < rounds) continue;
            result.event_iterations = static_cast<std::int64_t>(count);
            throw std::runtime_error(fmt::format(
                "{}: the PWL diode states never settled — {} rounds of re-solving still flip at least one diode. The "
                "circuit has no consistent DC diode configuration (a latch, or two diodes fighting over the same "
                "node); raise max_event_iterations, or start the run from zero instead of from a DC operating "
                "point.",
                who, rounds));
        }
        // No flag flipped, so the flags in diode_on agree with result.mask, the mask x was solved
        // under.
        result.event_iterations = static_cast<std::int64_t>(count);
        return result;
    }
}

}  // namespace

DCOperatingPoint compute_dc_operating_point(const topology::Graph& graph, const DevicePool& pool,
                                            const topology::SwitchStateMask& mask, const NonlinearRefreshFn& refresh,
                                            const DCOptions& options, std::vector<bool>* diode_on,
                                            const char* label) {
    // A null label falls back to the function's own name in every message.
    const char* who = label ? label : "compute_dc_operating_point";
    check_mask(graph, mask, who);
    require_same_circuit(graph, pool, who);
    // Circuit-level refusals run before any diode work; each throws invalid_argument or
    // runtime_error without solving.
    refuse_devices_without_dc_model(graph, pool, who);
    refuse_machines(graph, pool, who);

    // Diodes are collected only when a state vector is given; without one the mask's diode bits
    // stand as they are and no flag updates happen.
    const std::vector<DcDiode> diodes = diode_on ? collect_diodes(graph, pool) : std::vector<DcDiode>{};
    // Flags pair with collect_diodes' order, so their count must match exactly.
    if (diode_on && diode_on->size() != diodes.size())
        throw std::invalid_argument(fmt::format(
            "{}: the diode state holds {} flag(s) but the circuit has {} piecewise-linear diode(s)", who,
            diode_on->size(), diodes.size()));

    // Whatever the callback stops with (false, or an exception of its own such as a Python KeyboardInterrupt)
    // is the caller's, not a failure of a solve: it leaves unchanged, never folded into a message below.
    StopPoll poll(options.should_continue);
    const NonlinearRefreshFn watched = poll.watching(refresh);
    // A stop raised in any round, including inside the fallback cascade, passes the direct_error
    // handler because StopRequest is no std::exception, and is rethrown here as what the callback
    // raised.
    return rethrowing_stops([&] {
        return resolve_diodes(graph, pool, mask, watched, options, diode_on, who, diodes, poll);
    });
}

}  // namespace pwl
