// run_transient_with_chain: a fixed-step run whose step observer is a block chain, evaluated natively at every
// step without the interpreter.
#include <pybind11/eigen.h>
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bindings/kernel_bindings.hpp"
#include "bindings/run_transient.hpp"
#include "control/block_checks.hpp"
#include "control/blockchain.hpp"
#include "solvers/records.hpp"

namespace py = pybind11;

namespace tarvex_kernel_bindings {

namespace {

// Bytes a vector of doubles takes beyond what it holds now while `count` values are appended: it doubles its
// capacity when full and frees the old buffer only once the new one holds the values. (grown, held at once)
std::pair<std::uint64_t, std::uint64_t> growth_bytes(const std::vector<double>& v, std::uint64_t count) {
    const std::uint64_t need = v.size() + count;
    std::uint64_t capacity = v.capacity(), previous = 0;
    while (capacity < need) {
        previous = capacity;
        capacity = capacity == 0 ? 1 : 2 * capacity;
    }
    return {8 * (capacity - v.capacity()), 8 * previous};
}

// The chain records one time and one value per recorded channel at every step: a run nothing but Ctrl-C ends is
// refused at once when its samples and those recordings, as they grow, cannot fit in what the process has left.
void require_recording_memory(const char* where, const blockchain::BlockChain& chain,
                              const solver::SimulationOptions& opts, std::size_t state_size) {
    const std::uint64_t calls = opts.expected_step_count();  // at t_start, then before every step
    if (chain.recordings.empty() || calls == 0) return;
    auto [grown, held] = growth_bytes(chain.recording_times, calls);
    for (const auto& entry : chain.recordings) {
        const auto [g, h] = growth_bytes(entry.second, calls);
        grown += g;
        held = std::max(held, h);  // the vectors grow one after another
    }
    const std::uint64_t samples = opts.expected_sample_count();
    const std::uint64_t recorded = grown + held;
    const std::string with = fmt::format(
        "in all, with their times and event counts and the {} bytes the chain's {} recorded channels and their "
        "times take over {} steps as they grow",
        recorded, chain.recordings.size(), calls);
    const std::uint64_t stored = solver::stored_sample_bytes(samples, static_cast<std::int64_t>(state_size));
    const std::uint64_t bytes = stored > ~std::uint64_t{0} - recorded ? ~std::uint64_t{0} : stored + recorded;
    solver::require_store_memory(where, samples, static_cast<std::int64_t>(state_size), bytes, with.c_str(),
                                 "raise store_every or dt, record fewer channels, or shorten the run");
}

solver::SimulationResult run_transient_with_chain(
    const pwl::PwlStateSpaceCache& cache, const topology::Graph& graph, const pwl::DevicePool& pool,
    const solver::SimulationOptions& opts, const py::object& switch_fn, blockchain::BlockChain& chain, double chain_dt,
    const BExtraCallable& b_extra_fn, bool start_from_dc_op, bool enable_nonlinear_refresh,
    const py::object& initial_state, const ContinueCallable& continue_callable,
    const std::shared_ptr<streaming::LiveRing>& live_ring, const py::object& resume_from) {
    static constexpr const char* kWhere = "run_transient_with_chain";
    // Held from here to the end of the run: the chain's methods and callables are refused meanwhile.
    TransientRunHolds holds(cache, pool, live_ring);
    holds.chains.hold(chain, kWhere);
    blockchain::require_positive(kWhere, "chain_dt", chain_dt, "it is the step the chain's blocks integrate over");
    const std::size_t state_size = pool.state_size(graph);
    // Its positions are checked against the circuit with those of every other chain the run holds (below).
    const solver::StepObserverFn observer =
        resumed_chain_observer(chain, chain.make_step_observer(chain_dt), !resume_from.is_none(), opts.t_start);
    // Machine and thermal blocks act on the circuit only through the chain's source vector: without a source
    // function of the caller's, the run takes the chain's own, natively (left out, the blocks would run open loop
    // and give a plausible but wrong result).
    const solver::BExtraFn sources = !b_extra_fn.obj.is_none() || chain.source_writes.empty()
                                         ? run_source_vector(holds.chains, b_extra_fn.obj, "run_transient_with_chain: b_extra_fn")
                                         : chain.make_b_extra_fn(state_size);
    if (continue_callable.obj.is_none() && !live_ring) require_recording_memory(kWhere, chain, opts, state_size);
    return run_transient_with_sources(kWhere, holds, cache, graph, pool, opts, switch_fn, sources, start_from_dc_op,
                                      enable_nonlinear_refresh, observer, initial_state, continue_callable, live_ring,
                                      resume_from);
}

}  // namespace

void register_chain_run(py::module_& m) {
    m.def("run_transient_with_chain", &run_transient_with_chain,
          "Run transient with a BlockChain as the per-step observer. The chain's step is invoked natively at every "
          "step, with no interpreter cost per step. Without a b_extra_fn, a chain whose machine or thermal blocks write "
          "source rows supplies its own source vector. Equivalent to `run_transient(..., "
          "step_observer=chain.make_step_observer(dt))` but ~10x faster on chains with > 5 blocks. chain_dt is the "
          "step in seconds the chain's blocks integrate over (usually opts.dt); the other arguments and the result "
          "are those of run_transient, and the recorded channels are read afterwards with get_channel_history and "
          "get_recording_times.",
          py::arg("cache"), py::arg("graph"), py::arg("pool"), py::arg("opts"), py::arg("switch_fn"), py::arg("chain"),
          py::arg("chain_dt"), py::arg("b_extra_fn") = py::none(), py::arg("start_from_dc_op") = false,
          py::arg("enable_nonlinear_refresh") = false, py::arg("initial_state") = py::none(),
          py::arg("should_continue") = py::none(), py::arg("live_ring") = py::none(),
          py::arg("resume_from") = py::none());
}

}  // namespace tarvex_kernel_bindings
