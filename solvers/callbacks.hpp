#pragma once
// Callback types shared by the transient runs and the layers that drive them (schedules, block chains, Python).
#include <functional>

#include <Eigen/Core>

#include "circuit/topology.hpp"
#include "numerics/cancelled.hpp"
#include "numerics/refresh.hpp"

namespace solver {

// Time -> switch state mask; one bit per Switch branch in branch-id order.
using SwitchScheduleFn = std::function<topology::SwitchStateMask(double t)>;
// Time -> vector added to the circuit's source vector (same sign convention as b: A·x + b = 0).
using BExtraFn = std::function<Eigen::VectorXd(double t)>;
// Adds the smooth nonlinear devices' Jacobian and residual at x.
using NonlinearRefreshFn = pwl::NonlinearRefreshFn;
// (time, state): the end time of the coming step and the state at its start.
using StepObserverFn = std::function<void(double t, const Eigen::VectorXd& x)>;
// Returns false to stop a run early (the run still returns its result and a valid final snapshot).
using ShouldContinueFn = analysis::ShouldContinueFn;
// The time of the next switching edge after t.
using NextEdgeFn = std::function<double(double t)>;

}  // namespace solver
