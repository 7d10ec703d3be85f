#pragma once
// Callback types shared by the transient runs and the layers that drive them (schedules, block chains, Python).
#include <functional>
#include <memory>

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

// A schedule that knows how long its mask holds. A run that finds one behind its SwitchScheduleFn (as the
// HeldSchedule it holds) evaluates it again only once the last answer's hold has run out, instead of every step.
class ScheduleWithHold {
public:
    virtual ~ScheduleWithHold() = default;
    virtual topology::SwitchStateMask mask(double t) const = 0;
    // A time h >= t such that mask(s) gives the same mask as mask(t) for every s in [t, h), the rounding of the
    // evaluation included; t itself when it cannot tell.
    virtual double hold_until(double t) const = 0;
};

struct HeldSchedule {
    std::shared_ptr<const ScheduleWithHold> schedule;
    topology::SwitchStateMask operator()(double t) const { return schedule->mask(t); }
};

}  // namespace solver
