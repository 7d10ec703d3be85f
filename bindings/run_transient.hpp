#pragma once
// The body of run_transient from Python, shared with the chain-driven run, which hands in the chain's own observer.
#include <pybind11/pybind11.h>

#include <memory>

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

// Converts the arguments under the interpreter lock, releases it around the kernel run and returns its result.
solver::SimulationResult run_transient_py(const pwl::PwlStateSpaceCache& cache, const topology::Graph& graph,
                                          const pwl::DevicePool& pool, const solver::SimulationOptions& opts,
                                          const pybind11::object& switch_fn, const BExtraCallable& b_extra_callable,
                                          bool start_from_dc_op, bool enable_nonlinear_refresh,
                                          const solver::StepObserverFn& step_observer,
                                          const pybind11::object& initial_state,
                                          const ContinueCallable& continue_callable,
                                          const std::shared_ptr<streaming::LiveRing>& live_ring,
                                          const pybind11::object& resume_from);

// The same with the source vector already a kernel callable (a chain's own, evaluated natively).
solver::SimulationResult run_transient_with_sources(
    const pwl::PwlStateSpaceCache& cache, const topology::Graph& graph, const pwl::DevicePool& pool,
    const solver::SimulationOptions& opts, const pybind11::object& switch_fn, const solver::BExtraFn& b_extra_fn,
    bool start_from_dc_op, bool enable_nonlinear_refresh, const solver::StepObserverFn& step_observer,
    const pybind11::object& initial_state, const ContinueCallable& continue_callable,
    const std::shared_ptr<streaming::LiveRing>& live_ring, const pybind11::object& resume_from);

}  // namespace tarvex_kernel_bindings
