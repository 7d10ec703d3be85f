#pragma once
// The body of run_transient from Python, shared with the chain-driven run, which hands in the chain's own observer,
// and the holds a run takes on the objects it shares with other threads.
#include <pybind11/pybind11.h>

#include <memory>
#include <optional>

#include "bindings/block_chain.hpp"
#include "bindings/live_ring_caster.hpp"
#include "bindings/python_callbacks.hpp"
#include "circuit/pool.hpp"
#include "circuit/topology.hpp"
#include "numerics/cache.hpp"
#include "solvers/callbacks.hpp"
#include "solvers/live_ring.hpp"
#include "solvers/records.hpp"

namespace tarvex_kernel_bindings {

using BExtraCallable = CallableOrNone<Eigen::VectorXd(double)>;
using ContinueCallable = CallableOrNone<bool()>;
using ObserverCallable = CallableOrNone<void(double, const Eigen::VectorXd&)>;

// What a fixed-step run from Python holds from before its checks to its end, taken in this order with the
// interpreter lock held: the cache (and with it the cache's circuit), the pool it is given (which may be another
// than the cache's), the producer side of its live ring, and, added by the caller, the chains whose callables it
// is given. Each refuses a second user ("in use") while the run holds it.
struct TransientRunHolds {
    TransientRunHolds(const pwl::PwlStateSpaceCache& cache, const pwl::DevicePool& pool,
                      const std::shared_ptr<streaming::LiveRing>& live_ring)
        : cache_hold(cache), pool_hold(pool) {
        if (live_ring) ring_hold.emplace(*live_ring);
    }

    pwl::CacheUseGuard cache_hold;
    pwl::PoolUseGuard pool_hold;
    std::optional<streaming::LiveRingWriterGuard> ring_hold;
    RunChainHolds chains;
};

// Converts the arguments under the interpreter lock, releases it around the kernel run and returns its result.
solver::SimulationResult run_transient_py(const pwl::PwlStateSpaceCache& cache, const topology::Graph& graph,
                                          const pwl::DevicePool& pool, const solver::SimulationOptions& opts,
                                          const pybind11::object& switch_fn, const BExtraCallable& b_extra_callable,
                                          bool start_from_dc_op, bool enable_nonlinear_refresh,
                                          const ObserverCallable& step_observer,
                                          const pybind11::object& initial_state,
                                          const ContinueCallable& continue_callable,
                                          const std::shared_ptr<streaming::LiveRing>& live_ring,
                                          const pybind11::object& resume_from);

// The body of both, once the run holds what it uses and its observer and source vector are kernel callables (a
// chain's own, evaluated natively, or the interpreter's). `where` is the Python function its messages name.
solver::SimulationResult run_transient_with_sources(
    const char* where, TransientRunHolds& holds, const pwl::PwlStateSpaceCache& cache, const topology::Graph& graph,
    const pwl::DevicePool& pool, const solver::SimulationOptions& opts, const pybind11::object& switch_fn,
    const solver::BExtraFn& b_extra_fn, bool start_from_dc_op, bool enable_nonlinear_refresh,
    const solver::StepObserverFn& step_observer, const pybind11::object& initial_state,
    const ContinueCallable& continue_callable, const std::shared_ptr<streaming::LiveRing>& live_ring,
    const pybind11::object& resume_from);

// b_extra_fn as the run's source vector: a chain's own natively (its chain then held by the run), anything else
// through the interpreter with its result checked; None gives none.
solver::BExtraFn run_source_vector(RunChainHolds& chains, const pybind11::object& b_extra_fn, const char* where);

}  // namespace tarvex_kernel_bindings
