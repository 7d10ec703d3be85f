#pragma once
// How a fixed-step run feeds a live ring and obeys its stop request. Shared by every binding that accepts a
// `live_ring` argument.
//
// The run calls its step observer with a step's END time and the state at its START: (t0, x0), (t1, x0),
// (t2, x1), ... A ring holds (time, state) samples, so the feed pairs each state with the time it belongs to:
// the state seen at call k is x_{k-1}, the sample that call k-1 announced. The last sample's state only exists
// once the run has returned; `finish` pushes it from the final snapshot.
//
// Decimation counts observer calls: call k decides whether sample k is kept (the ring's observe counter is read
// before it is incremented, so the first call is kept, then every `decimate`-th after it).
#include <cstddef>
#include <memory>
#include <utility>

#include <Eigen/Core>

#include "solvers/callbacks.hpp"
#include "solvers/live_ring.hpp"
#include "solvers/records.hpp"

namespace tarvex_kernel_bindings {

class LiveRingFeed {
public:
    LiveRingFeed(std::shared_ptr<streaming::LiveRing> ring, solver::StepObserverFn user)
        : ring_(std::move(ring)), user_(std::move(user)) {}
    LiveRingFeed(const LiveRingFeed&) = delete;
    LiveRingFeed& operator=(const LiveRingFeed&) = delete;

    // One observer call of the run. The caller's own observer runs first; when it throws, nothing is pushed or
    // counted for this call.
    void observe(double t, const Eigen::VectorXd& x) {
        if (user_) user_(t, x);
        if (pending_) ring_->push(pending_t_, x.data(), static_cast<std::size_t>(x.size()));
        pending_ = ring_->count_observation() % ring_->decimate() == 0;
        pending_t_ = t;
    }

    // After the run returned normally: the state of the last announced sample is the final snapshot's.
    void finish(const solver::SimulationResult& result) {
        if (pending_ && result.final_snapshot.valid) {
            const Eigen::VectorXd& x = result.final_snapshot.x;
            ring_->push(pending_t_, x.data(), static_cast<std::size_t>(x.size()));
        }
        pending_ = false;
    }

    const std::shared_ptr<streaming::LiveRing>& ring() const noexcept { return ring_; }

private:
    std::shared_ptr<streaming::LiveRing> ring_;
    solver::StepObserverFn user_;
    bool pending_ = false;
    double pending_t_ = 0.0;
};

// The run's step observer: {ring, caller's observer}, through the feed that outlives the run call.
inline solver::StepObserverFn live_ring_observer(LiveRingFeed& feed) {
    return [&feed](double t, const Eigen::VectorXd& x) { feed.observe(t, x); };
}

// The run's continue callback: a stop request wins without asking the caller's callback.
inline solver::ShouldContinueFn live_ring_should_continue(std::shared_ptr<streaming::LiveRing> ring,
                                                          solver::ShouldContinueFn user) {
    return [ring = std::move(ring), user = std::move(user)]() -> bool {
        if (ring->stopped()) return false;
        if (user) return user();
        return true;
    };
}

}  // namespace tarvex_kernel_bindings
