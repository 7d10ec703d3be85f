// The per-switch-mask factor cache in Python, its counter snapshot and parametric refactorisation, and the
// switch census that tells Python which mask bits a schedule must drive.
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bindings/kernel_bindings.hpp"
#include "bindings/python_callbacks.hpp"
#include "circuit/pool.hpp"
#include "circuit/topology.hpp"
#include "numerics/cache.hpp"
#include "numerics/state_space.hpp"
#include "solvers/history.hpp"

namespace py = pybind11;

namespace tarvex_kernel_bindings {

namespace {

// b_projection cannot carry a net current into a node group tied to the rest only through inductors (the state
// equations hold those inductors' current sum fixed, one of the group's KCL rows giving way to that tie). The
// extraction itself is exact; it is a current source feeding such a group, whose value a caller would vary through
// b_projection, that would be dropped: say so for those groups alone.
void warn_of_fed_inductor_ties(const topology::Graph& graph, const pwl::DevicePool& pool,
                               const std::vector<pwl::InductorTie>& ties) {
    // Counts the inductor-tied groups that have at least one feeding current source. Every such
    // group adds to the count, but only the first three are described in `groups`, so the message
    // stays short however many groups there are.
    std::size_t fed = 0;
    std::string groups;
    for (const pwl::InductorTie& tie : ties) {
        // A node belongs to the group only if its index is non-negative and listed in `tie.nodes`,
        // so a negative node index always counts as outside. For a tie with nodes {4, 5},
        // inside(4) is true and inside(-1) is false.
        const auto inside = [&](std::int32_t node) {
            return node >= 0 && std::find(tie.nodes.begin(), tie.nodes.end(), node) != tie.nodes.end();
        };
        // Collects, for this tie alone, the names of the current sources whose branch crosses the
        // group's boundary.
        std::string sources;
        // A source feeds the group only when exactly one end lies inside it. With the tie {4, 5},
        // a source from 4 to -1 is listed; a source from 4 to 5 is not, because a current between
        // the group's own nodes is carried by b_projection. Branches the pool does not contain are
        // skipped before their kind is asked for.
        for (const topology::Branch& br : graph.branches)
            if (pool.contains(br.id) && pool.kind_of(br.id) == pwl::StoredKind::CurrentSource &&
                inside(br.node_a) != inside(br.node_b))
                sources += fmt::format("{}'{}'", sources.empty() ? "" : ", ",
                                       graph.branch_names[static_cast<std::size_t>(br.id)]);
        // `++fed` runs only for a group with a feeding source, because `sources.empty()`
        // short-circuits first. A fourth fed group raises `fed` to 4 and is counted in the message
        // but not named in it.
        if (sources.empty() || ++fed > 3) continue;
        // Puts "; " between group descriptions, so the first listed group (fed == 1) has no
        // separator in front of it.
        groups += fed > 1 ? "; " : "";
        // Lists the group's node names, with a comma before every name but the first, by looking
        // them up through the non-negative indices in the tie.
        for (std::size_t i = 0; i < tie.nodes.size(); ++i)
            groups += fmt::format("{}'{}'", i ? ", " : "", graph.nodes[static_cast<std::size_t>(tie.nodes[i])].name);
        // Each described group reads as its node names followed by "fed by" and the crossing
        // sources, for example 'n4', 'n5' fed by 'I1'.
        groups += " fed by " + sources;
    }
    // No warning is issued when no tied group has a crossing source, including when `ties` is
    // empty.
    if (fed == 0) return;
    // The count in the message is the full `fed`, while the listing stops at three groups; an
    // ellipsis marks that more groups were counted than named.
    const std::string message = fmt::format(
        "compute_lti_state_space: {} node group(s) reach the rest of the circuit only through inductors and are fed "
        "by a current source ({}{}). The state equations hold the sum of those inductors' currents fixed at what the "
        "sources drive now, so b_projection cannot carry a change of such a current: it drops a net current into the "
        "group at one of its nodes (currents between the group's nodes are carried); the event-driven runs refuse a "
        "b_extra_fn that injects one. Add a resistor from the group to ground (e.g. 1 M\xCE\xA9) to give such a "
        "current a path.",
        fed, groups, fed > 3 ? "; …" : "");
    // PyErr_WarnEx returns a negative value when the warning filter turns the RuntimeWarning into
    // an exception, or when a handler fails. Throwing error_already_set hands that pending Python
    // exception back through pybind11 instead of returning a result.
    if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) < 0) throw py::error_already_set();
}

// Exposes the result fields read-only, so Python can inspect the counts of a refactorisation but
// not alter them.
void bind_parametric_refactor_result(py::module_& m) {
    using R = pwl::ParametricRefactorResult;
    py::class_<R>(m, "ParametricRefactorResult",
                  "Return value of PwlStateSpaceCache.refactor_parametric. Invariant: path_refactor_hits + "
                  "fallback_hits == masks_processed.")
        .def_readonly("masks_processed", &R::masks_processed, "Factorised switch states handled.")
        .def_readonly("path_refactor_hits", &R::path_refactor_hits,
                      "Switch states refreshed by a partial refactorisation along the changed entries.")
        .def_readonly("fallback_hits", &R::fallback_hits, "Switch states refreshed by a full factorisation.")
        .def_readonly("wall_time_us", &R::wall_time_us, "Wall-clock duration of the call, in microseconds.");
}

// Exposes the mode enum used by both refactor_parametric methods, including as their default
// argument.
void bind_parametric_refactor_mode(py::module_& m) {
    using pwl::ParametricRefactorMode;
    py::enum_<ParametricRefactorMode>(m, "ParametricRefactorMode")
        .value("AllActive", ParametricRefactorMode::AllActive)
        .value("CurrentOnly", ParametricRefactorMode::CurrentOnly);
}

// Reports which switch indices a schedule must drive. Bits owned by diodes are left out, because
// the solver overlays them itself.
void bind_switch_census(py::module_& m) {
    m.def(
        "_switch_census",
        [](const topology::Graph& graph, const pwl::DevicePool& pool) {
            // The graph and pool are checked as belonging to one circuit before the diode state is
            // built from both of them.
            pwl::require_same_circuit(graph, pool, "_switch_census");
            const solver::DiodeEventState diodes(graph, pool);
            // The diode mask can be narrower than the graph's switch count. Any index at or beyond
            // its width is taken as controlled, never read from the mask.
            const topology::SwitchStateMask diode_bits = diodes.diode_bit_mask();
            const std::uint64_t num_switches = graph.num_switches();
            // For example, with 4 switches and diode bits 1 and 3 set in a 4-wide mask,
            // `controlled` is [0, 2].
            std::vector<std::int64_t> controlled;
            for (std::uint64_t j = 0; j < num_switches; ++j)
                if (j >= diode_bits.num_switches || !diode_bits.get(j)) controlled.push_back(static_cast<std::int64_t>(j));
            // Returns the switch count, the number of diode-owned switches and the controlled
            // indices, in that order, as documented.
            return std::make_tuple(num_switches, static_cast<std::uint64_t>(diodes.size()), std::move(controlled));
        },
        "Return (num_switches, num_diode_owned, controlled_switch_indices). Diode bits are solver-owned (overlaid "
        "over the user mask by combine_masks); only the controlled indices need a switch_fn/driver.",
        py::arg("graph"), py::arg("pool"));
}

// Exposes a counter snapshot. Reading it takes no hold on the cache, unlike the segment and event
// accessors below.
void bind_cache_metrics(py::module_& m) {
    using M = pwl::CacheMetrics;
    py::class_<M>(m, "CacheMetrics", "Snapshot of PwlStateSpaceCache counters. Monotonic across the cache's lifetime.")
        .def_readonly("rank1_hits", &M::rank1_hits, "Kept for compatibility; always 0.")
        .def_readonly("multi_bit_rank1_hits", &M::multi_bit_rank1_hits, "Kept for compatibility; always 0.")
        .def_readonly("full_refactor_hits", &M::full_refactor_hits, "Kept for compatibility; always 0.")
        .def_readonly("fallbacks", &M::fallbacks, "Kept for compatibility; always 0.")
        .def_readonly("segment_evictions", &M::segment_evictions, "Lazy-mode segments dropped by the byte-budget LRU.")
        .def_readonly("event_hits", &M::event_hits,
                      "solve_at calls served by a resident factor at the same dt. The fixed-step run's sub-step "
                      "solves count here; run_transient_trbdf2 keeps its own table of (mask, step) factors and "
                      "leaves the three event_* counters unchanged.")
        .def_readonly("event_refactors", &M::event_refactors,
                      "solve_at calls that re-factored a resident entry at a new dt (no re-analysis). Not fed by "
                      "run_transient_trbdf2 (see event_hits).")
        .def_readonly("event_builds", &M::event_builds,
                      "solve_at calls that had to build a fresh event solver. Not fed by run_transient_trbdf2 (see "
                      "event_hits).")
        .def("__repr__", [](const M& mt) {
            // The repr shows only the four counters that change, leaving out those documented as
            // always 0.
            return "CacheMetrics(evictions=" + std::to_string(mt.segment_evictions) +
                   ", event_hits=" + std::to_string(mt.event_hits) +
                   ", event_refactors=" + std::to_string(mt.event_refactors) +
                   ", event_builds=" + std::to_string(mt.event_builds) + ")";
        });
}

// Registers the cache class and its methods; the enum and result types it uses are registered
// before it by register_cache.
void bind_pwl_state_space_cache(py::module_& m) {
    using pwl::ParametricRefactorMode;
    using pwl::PwlStateSpaceCache;
    // The methods over what a run changes (the segment and event maps) or reads (the budget) refuse while a run
    // holds the cache, as the kernel refuses a build.
    py::class_<PwlStateSpaceCache>(
        m, "PwlStateSpaceCache",
        "PWL state-space cache. Pre-factors the MNA matrix for every reachable switch combination + dt. Build it "
        "with build(dt) (every mask at once) or build_lazy(dt) (each mask on first use, the usual choice) before a "
        "fixed-step run with that dt.")
        // The kernel cache keeps the addresses of both, so their Python owners must outlive it.
        .def(py::init<const topology::Graph&, pwl::DevicePool&>(), py::arg("graph"), py::arg("pool"),
             py::keep_alive<1, 2>(), py::keep_alive<1, 3>())
        // Ctrl-C is looked for between masks: an eager build of many switches factorises for a long time.
        .def(
            "build", [](PwlStateSpaceCache& cache, double dt) { cache.build(dt, with_interrupt_poll({})); },
            "Build the PWL cache eagerly. dt=0 means static-only (no trap companion).", py::arg("dt") = 0.0)
        .def("build_lazy", &PwlStateSpaceCache::build_lazy,
             "Lazy build: store dt but defer per-mask factorisation to first access. A PWM converter visits only a "
             "handful of the 2^N switch states, so this avoids the eager 2^N enumeration that makes many-switch "
             "circuits (multilevel, MMC) unbuildable.",
             py::arg("dt"))
        .def(
            "num_built_segments",
            [](const PwlStateSpaceCache& cache) {
                // This accessor is allowed either when no run holds the cache or from the run's
                // own thread, for example inside its callbacks, because walking the segment map is
                // safe there but not from another thread.
                cache.require_idle_or_held_here("PwlStateSpaceCache.num_built_segments");
                return cache.num_built_segments();
            },
            "Number of per-mask segments actually factorised so far (useful with build_lazy to see how many of the "
            "2^N states the run really visited).")
        .def("dt", &PwlStateSpaceCache::dt, "The step the cache was built for, in seconds (0 for a static cache).")
        .def(
            "set_segment_budget_bytes",
            [](PwlStateSpaceCache& cache, std::uint64_t bytes) {
                // Stricter than the read accessors: the budget cannot be changed even from the
                // holding run's callbacks, because the run reads it while evicting.
                cache.require_idle("PwlStateSpaceCache.set_segment_budget_bytes");
                cache.set_segment_budget_bytes(bytes);
            },
            "Set the lazy-mode segment cache byte budget. Once the estimated resident bytes would exceed it, the "
            "least-recently-solved mask's factor is evicted (transparently rebuilt on re-visit). 0 disables "
            "eviction. Default: 1 GiB. Eager build() never evicts.",
            py::arg("bytes"))
        .def("segment_budget_bytes", &PwlStateSpaceCache::segment_budget_bytes,
             "Current lazy segment cache byte budget (0 = unbounded).")
        .def("segment_cache_bytes", &PwlStateSpaceCache::segment_cache_bytes,
             "Estimated resident bytes of the per-mask segment cache: per segment, the assembled sparse matrix and "
             "source vector, the LU factors, and the dense -A^-1 block (8 bytes per entry) kept for circuits of up "
             "to 40 unknowns. It walks the segment map, which lazy builds and evictions change: call it between "
             "runs or from the run's own callbacks (another thread is refused while a run holds the cache); "
             "`metrics()` is the thread-safe counter set.")
        .def("metrics", &PwlStateSpaceCache::metrics,
             "Snapshot the cache counters (evictions, event-solver hits/refactors/builds, rank-1 telemetry).")
        .def(
            "num_event_entries",
            [](const PwlStateSpaceCache& cache) {
                // The event map is walked under the same rule as num_built_segments: idle, or
                // called from the run that holds the cache.
                cache.require_idle_or_held_here("PwlStateSpaceCache.num_event_entries");
                return cache.num_event_entries();
            },
            "Number of resident event-dt solver entries used by sub-step event correction (LRU-bounded at 8; each "
            "holds ONE factor refreshed in place per dt).")
        // A 32-bit id: a wider Python int is refused by the conversion instead of being narrowed onto another branch.
        .def(
            "refactor_parametric",
            [](PwlStateSpaceCache& cache, std::int32_t branch_id, double new_value, ParametricRefactorMode mode) {
                // Wraps the single change as a one-element array, so that single and batch updates
                // go through the same cache call.
                const pwl::ParametricUpdate update{branch_id, new_value};
                return cache.refactor_parametric(&update, 1, mode);
            },
            "Path-based refactor of every active mask's cached LU factor for a single parameter change. Returns a "
            "ParametricRefactorResult. The branch_id is looked up via CircuitBuilder.branch_id_of(name).",
            py::arg("branch_id"), py::arg("new_value"), py::arg("mode") = ParametricRefactorMode::AllActive)
        .def(
            "refactor_parametric_batch",
            [](PwlStateSpaceCache& cache, const std::vector<std::pair<std::int32_t, double>>& updates,
               ParametricRefactorMode mode) {
                // Converts each (id, value) pair; each id has already passed the 32-bit
                // conversion, so a wider value is refused rather than narrowed. An empty list
                // passes a count of 0.
                std::vector<pwl::ParametricUpdate> packed;
                packed.reserve(updates.size());
                for (const auto& [id, value] : updates) packed.push_back(pwl::ParametricUpdate{id, value});
                // All updates go to the cache in one call, so they are applied together rather
                // than one refactorisation per update.
                return cache.refactor_parametric(packed.data(), packed.size(), mode);
            },
            "Batch parametric refactor — takes a list of (branch_id, new_value) tuples for simultaneous "
            "updates.",
            py::arg("updates"), py::arg("mode") = ParametricRefactorMode::AllActive)
        .def(
            "compute_lti_state_space",
            [](const PwlStateSpaceCache& cache, const topology::SwitchStateMask& mask, double h_a, double h_b) {
                // The extraction is taken once; its parts are moved into the returned tuple only
                // after the warning has read `inductor_ties`.
                pwl::LtiStateSpace ss = cache.compute_lti_state_space(mask, h_a, h_b);
                // The warning is issued before returning. If the warning filter makes it an error,
                // the caller gets the exception and no matrices.
                warn_of_fed_inductor_ties(cache.graph(), cache.pool(), ss.inductor_ties);
                // Moving the fields avoids copying the matrices into the tuple; `ss` is not used
                // again after this point.
                return std::make_tuple(std::move(ss.A), std::move(ss.b), std::move(ss.state_row_indices),
                                       std::move(ss.state_is_cap), std::move(ss.b_projection));
            },
            "Extract continuous-time LTI state-space (A, b) for the given switch mask from the assembler's exact "
            "(G, C, b) split (`h_a`/`h_b` are accepted for compatibility and ignored). Raises RuntimeError for MAGNETICALLY COUPLED inductors (a "
            "transformer with k != 0): the extraction applies a diagonal inverse mass matrix and cannot represent "
            "the mutual terms — use run_transient there. A k=0 transformer models two independent windings and "
            "extracts normally. Returns a tuple (A_ndarray, b_ndarray, state_row_indices, state_is_cap, "
            "b_projection). The event-driven runs read the same extraction through _NativeCircuitBuilderAdapter. "
            "Supports grounded and floating capacitors. A time-varying source vector b_extra(t) enters as "
            "b_projection · b_extra(t). Nodes that reach the rest of the circuit only through inductors are held by the "
            "tie of those inductors' currents, so b_projection cannot carry a net current into them; a RuntimeWarning "
            "names such groups that a current source feeds.",
            py::arg("mask"), py::arg("h_a") = 1e-6, py::arg("h_b") = 5e-7);
}

}  // namespace

// The result type and mode enum are registered before the cache class. Its `mode` default argument
// is converted to a Python object when the method is defined, which needs the enum already bound.
void register_cache(py::module_& m) {
    bind_parametric_refactor_result(m);
    bind_parametric_refactor_mode(m);
    bind_switch_census(m);
    bind_cache_metrics(m);
    bind_pwl_state_space_cache(m);
}

}  // namespace tarvex_kernel_bindings
