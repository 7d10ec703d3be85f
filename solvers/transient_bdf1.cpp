/*
 * Runs a fixed-step backward-Euler transient directly on the builder's graph and pool, without a
 * per-mask factorisation cache. refuse_unsupported first rejects every device the driver cannot
 * integrate. Each step then builds its matrix with assemble_bdf1_system, adds the capacitor,
 * inductor and mutual history terms and any b_extra_fn injection, and factorises and solves from
 * scratch. The companion history is then updated from the new state. A PoolUseGuard holds the pool
 * for the whole run, and every store_every-th state is recorded.
 */
#include "solvers/transient_bdf1.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/SparseCore>

#include "circuit/builder.hpp"
#include "circuit/pool.hpp"
#include "numerics/cancelled.hpp"
#include "numerics/dc.hpp"
#include "numerics/diagnostics.hpp"
#include "numerics/sparse.hpp"
#include "numerics/stamps.hpp"
#include "solvers/aborted.hpp"
#include "solvers/history.hpp"
#include "solvers/run_checks.hpp"

namespace solver {

namespace {

using Eigen::VectorXd;
using SpMat = Eigen::SparseMatrix<double>;
using pwl::StoredKind;

constexpr const char* kWhere = "run_transient_bdf1";

// A negative node index is ground and reads as 0 V.
inline double volt(const VectorXd& x, std::int32_t n) noexcept { return n >= 0 ? x[n] : 0.0; }

// Every device this driver cannot integrate is refused by name: leaving it out would return a plausible answer
// for another circuit.
void refuse_unsupported(const topology::Graph& graph, const pwl::DevicePool& pool, const DiodeEventState& diodes) {
    // The checks run from the broadest to the narrowest: any nonlinear device, then PWL diodes,
    // then each stored branch, then the windings of each coupling.
    if (pool.has_nonlinear_devices())
        throw std::invalid_argument(
            "run_transient_bdf1: this circuit has nonlinear devices (smooth diode / MOSFET / IGBT / saturable "
            "inductor) and the BDF1 driver has no Newton iteration, so it would silently simulate them as open "
            "circuits. Use the trapezoidal engine (the default) instead.");
    if (!diodes.empty())
        throw std::invalid_argument(fmt::format(
            "run_transient_bdf1: this circuit has {} PWL diode(s) and the BDF1 driver has no diode event iteration, "
            "so their on/off state would be frozen at whatever switch_fn returns — normally OFF for the whole run. "
            "Use the trapezoidal engine (the default), which commutates them.",
            diodes.size()));
    // A linear capacitor or inductor stored on a branch whose kind is not PassiveLinear would be
    // skipped by assemble_bdf1_system, which stamps PassiveLinear branches only, so it is refused
    // here.
    for (const topology::Branch& br : graph.branches) {
        if (!pool.contains(br.id)) continue;
        const StoredKind kind = pool.kind_of(br.id);
        const bool linear_storage = kind == StoredKind::Capacitor || kind == StoredKind::Inductor;
        if (kind == StoredKind::NonlinearCapacitor ||
            (linear_storage && br.kind != topology::BranchKind::PassiveLinear))
            throw std::invalid_argument(fmt::format(
                "run_transient_bdf1: {} is a {} that the BDF1 driver cannot integrate (it has no Newton iteration "
                "and no companion model for it), so it would silently be left out of the circuit. Use the "
                "trapezoidal engine (the default) instead.",
                pwl::branch_label(graph, br.id), pwl::to_string(kind)));
    }
    for (const pwl::InductorCoupling& c : pool.inductor_couplings) {
        for (const std::int32_t id : {c.branch_a, c.branch_b}) {
            // The id is bounds-checked before it indexes graph.branches, so a negative or
            // out-of-range winding id is refused rather than read.
            const bool linear = id >= 0 && static_cast<std::size_t>(id) < graph.num_branches() && pool.contains(id) &&
                                pool.kind_of(id) == StoredKind::Inductor &&
                                graph.branches[static_cast<std::size_t>(id)].kind ==
                                    topology::BranchKind::PassiveLinear;
            if (!linear)
                throw std::invalid_argument(fmt::format(
                    "run_transient_bdf1: an inductor coupling names {}, which is not a linear inductor; the BDF1 "
                    "driver can only couple linear inductors",
                    pwl::branch_label(graph, id)));
        }
    }
}

}  // namespace

void assemble_bdf1_system(const topology::Graph& graph, const pwl::DevicePool& pool,
                          const topology::SwitchStateMask& mask, double dt, SpMat& A, VectorXd& b, double t) {
    // This starts from the static system of the mask at time t. Companion entries are added only
    // for dt > 0, so dt = 0 leaves the static system alone.
    pwl::assemble_dc_mna(graph, pool, mask, A, b, t, 0.0, 1.0);
    if (dt > 0.0) {
        std::vector<Eigen::Triplet<double>> trips;
        for (const topology::Branch& br : graph.branches) {
            if (br.kind != topology::BranchKind::PassiveLinear || !pool.contains(br.id)) continue;
            const StoredKind kind = pool.kind_of(br.id);
            if (kind == StoredKind::Capacitor) {
                // This is the backward-Euler conductance of the capacitor, stamped like a
                // resistor; rows of a grounded terminal are skipped. For example, C = 1 µF with dt
                // = 1 µs gives g = 1 S on both diagonals and -1 S between the nodes.
                const double g = pool.capacitor_params(br.id).C / dt;
                const std::int32_t a = br.node_a, k = br.node_b;
                if (a >= 0) trips.emplace_back(a, a, g);
                if (k >= 0) trips.emplace_back(k, k, g);
                if (a >= 0 && k >= 0) {
                    trips.emplace_back(a, k, -g);
                    trips.emplace_back(k, a, -g);
                }
            } else if (kind == StoredKind::Inductor) {
                const std::int32_t j = pool.branch_var_id_for_inductor(br.id, graph);
                // The winding's branch-current row gets L/dt subtracted beside the constant
                // kInductorDcShortDiag. The step loop adds the matching (L/dt)·i_prev to the same
                // row.
                trips.emplace_back(j, j, pwl::kInductorDcShortDiag - pool.inductor_params(br.id).L / dt);
            }
        }
        for (const pwl::InductorCoupling& c : pool.inductor_couplings) {
            const std::int32_t ja = pool.branch_var_id_for_inductor(c.branch_a, graph);
            const std::int32_t jb = pool.branch_var_id_for_inductor(c.branch_b, graph);
            // The mutual term enters both cross entries with the same sign, which keeps the
            // inductor block symmetric.
            const double m = pwl::coupling_mutual_inductance(pool, c) / dt;
            trips.emplace_back(ja, jb, -m);
            trips.emplace_back(jb, ja, -m);
        }
        // The triplets are summed into the entries assemble_dc_mna already placed, and A is then
        // compressed for the LU.
        pwl::add_triplets(A, trips);
    }
    A.makeCompressed();
}

SimulationResult run_transient_bdf1(const builder::CircuitBuilder& builder, const SimulationOptions& opts,
                                    const SwitchScheduleFn& switch_fn, const BExtraFn& b_extra_fn,
                                    bool start_from_dc_op, const StepObserverFn& step_observer,
                                    const ShouldContinueFn& should_continue) {
    const topology::Graph& graph = builder.graph();
    const pwl::DevicePool& pool = builder.pool();
    require_valid_options(opts, "run_transient_bdf1");
    if (!switch_fn) throw std::invalid_argument("run_transient_bdf1: switch_fn is required");
    const DiodeEventState diodes(graph, pool);
    refuse_unsupported(graph, pool, diodes);

    // The run reads the circuit throughout; the builder refuses to change it meanwhile.
    const pwl::PoolUseGuard hold(pool);
    const auto n = static_cast<Eigen::Index>(pool.state_size(graph));
    const std::uint64_t width = graph.num_switches();
    const std::uint64_t steps = opts.expected_step_count();
    const double dt = opts.dt;
    SimulationResult result;
    // Refused up front only when nothing but Ctrl-C can end the run early (see run_transient).
    const bool stoppable = should_continue && !analysis::is_sparse_check(should_continue);
    if (!stoppable) require_sample_memory("run_transient_bdf1", opts.expected_sample_count(), n);
    try {
        result.reserve_samples(opts.expected_sample_count(), n, !stoppable);
    } catch (const std::bad_alloc&) {
        if (!stoppable)
            throw_reserve_out_of_memory(kWhere, opts.expected_sample_count(), n,
                                        "raise store_every or dt, or shorten the run");
        // A stoppable run whose full reservation fails starts over with an empty one and grows as
        // it records.
        result = SimulationResult();
        result.reserve_samples(0, n);
    }

    auto mask_at = [&](double t) {
        topology::SwitchStateMask m = switch_fn(t);
        topology::check_mask_width(m, width, "run_transient_bdf1: switch_fn");
        return m;
    };

    VectorXd x = VectorXd::Zero(n);
    HistoryState history(graph, pool);
    if (start_from_dc_op) {
        // Without a DC start, x is all zeros and the history keeps the values HistoryState was
        // constructed with.
        x = pwl::compute_dc_op(graph, pool, mask_at(opts.t_start), opts.t_start, 1e-12);
        history.init_from_state(x);
    }
    // Mutual inductances and the partner's current index per coupling, for the history vector.
    struct Mutual {
        std::int32_t row_a, row_b;
        double M;
    };
    std::vector<Mutual> mutuals;
    for (const pwl::InductorCoupling& c : pool.inductor_couplings)
        mutuals.push_back(Mutual{pool.branch_var_id_for_inductor(c.branch_a, graph),
                                 pool.branch_var_id_for_inductor(c.branch_b, graph),
                                 pwl::coupling_mutual_inductance(pool, c)});

    auto record = [&](double t) {
        try {
            result.times.push_back(t);
            result.states.push_back(x);
            // This driver has no event iteration, so each sample's count is 0.
            result.event_iteration_count.push_back(0);
        } catch (const std::bad_alloc&) {
            throw_samples_out_of_memory("run_transient_bdf1", t, result);
        }
    };
    record(opts.t_start);
    if (step_observer) step_observer(opts.t_start, x);

    SpMat A;
    // i_prev_state holds each inductor's previous current at its current index. The history loop
    // writes it before the mutual loop reads a partner's entry from it.
    VectorXd b, r(n), i_prev_state = VectorXd::Zero(n);
    // Memory that runs out anywhere in a step is named with the samples stored so far, like the store's own.
    double t_now = opts.t_start;
    try {
        // Sample 0 at t_start is already stored, so the steps start at i = 1. Computing t as
        // t_start + i·dt avoids the drift of accumulating dt. For example, t_start = 0, dt = 1e-6
        // and i = 3 give t = 3e-6.
        for (std::uint64_t i = 1; i < steps; ++i) {
            if (should_continue && !should_continue()) break;
            const double t = opts.t_start + static_cast<double>(i) * dt;
            t_now = t;
            // The observer gets the new step's time with the previous step's state, before the
            // schedule is read for that time.
            if (step_observer) step_observer(t, x);
            const topology::SwitchStateMask mask = mask_at(t);
            assemble_bdf1_system(graph, pool, mask, dt, A, b, t);

            // History: C·v_prev/dt leaves a capacitor's node a; (L/dt)·i_prev (and (M/dt)·i_partner) on a branch row.
            r = b;
            for (const HistoryEntry& e : history.entries) {
                if (e.kind == HistoryState::kCapacitor) {
                    const double I = e.value * e.v_prev / dt;
                    if (e.node_a >= 0) r[e.node_a] -= I;
                    if (e.node_b >= 0) r[e.node_b] += I;
                } else {
                    r[e.current_index] += e.value / dt * e.i_prev;
                    i_prev_state[e.current_index] = e.i_prev;
                }
            }
            for (const Mutual& m : mutuals) {
                r[m.row_a] += m.M / dt * i_prev_state[m.row_b];
                r[m.row_b] += m.M / dt * i_prev_state[m.row_a];
            }
            if (b_extra_fn) {
                const VectorXd e = b_extra_fn(t);
                check_extra(kWhere, e, n, t);
                r += e;
            }

            // A changes with the mask at every step, so it is analysed and factorised afresh. Both
            // singular cases throw std::runtime_error, which the catch clauses below do not
            // intercept.
            sparse::SparseLuSolverT<double> lu;
            if (!lu.analyze(A)) throw std::runtime_error(fmt::format("run_transient_bdf1: structurally singular at t = {:.9g}", t));
            if (!lu.factorize(A)) throw std::runtime_error(fmt::format("run_transient_bdf1: numerically singular at t = {:.9g}", t));
            r = -r;
            lu.solve(r, x);
            // A non-finite state ends the run with the samples recorded so far. The sample for
            // this step has not been stored yet.
            if (first_non_finite(x) >= 0)
                throw SimulationAborted(fmt::format("run_transient_bdf1: the solution at t = {:.9g} is not finite{}", t,
                                                    non_finite_detail(graph, pool, x)),
                                        std::move(result), t);

            for (HistoryEntry& e : history.entries) {
                const double v = volt(x, e.node_a) - volt(x, e.node_b);
                // The capacitor's current is the backward-Euler one, C·(v - v_prev)/dt, and it
                // must read v_prev before the next line overwrites it. An inductor takes its
                // solved branch current instead.
                e.i_prev = e.kind == HistoryState::kCapacitor ? (v - e.v_prev) * e.value / dt : x[e.current_index];
                e.v_prev = v;
            }
            // With store_every = 10, the states at i = 10, 20, … are stored, besides sample 0.
            if (i % opts.store_every == 0) record(t);
        }
    } catch (const SampleMemoryError&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw_run_out_of_memory(kWhere, t_now, result);
    }
    return result;
}

}  // namespace solver
