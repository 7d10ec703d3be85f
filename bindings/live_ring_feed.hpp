#pragma once
// How a fixed-step run feeds a live ring and obeys its stop request. Shared by every binding that accepts a
// `live_ring` argument. The pairing of states with their times is the kernel's StateBeforeStepFeed.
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
        : ring_(std::move(ring)), user_(std::move(user)), feed_(*ring_) {}
    LiveRingFeed(const LiveRingFeed&) = delete;
    LiveRingFeed& operator=(const LiveRingFeed&) = delete;

    // One observer call of the run. The caller's own observer runs first; when it throws, the sample held back
    // for pairing is pushed (x is its completed state) and the call itself is neither pushed nor counted, so the
    // ring keeps every sample the run completed.
    void observe(double t, const Eigen::VectorXd& x) {
        if (user_) {
            try {
                user_(t, x);
            } catch (...) {
                feed_.finish(x.data(), static_cast<std::size_t>(x.size()));
                throw;
            }
        }
        feed_(t, x.data(), static_cast<std::size_t>(x.size()));
    }

    // After the run returned normally: the state of the last announced sample is the final snapshot's.
    void finish(const solver::SimulationResult& result) {
        if (!result.final_snapshot.valid) return;
        const Eigen::VectorXd& x = result.final_snapshot.x;
        feed_.finish(x.data(), static_cast<std::size_t>(x.size()));
    }

    const std::shared_ptr<streaming::LiveRing>& ring() const noexcept { return ring_; }

private:
    std::shared_ptr<streaming::LiveRing> ring_;
    solver::StepObserverFn user_;
    streaming::StateBeforeStepFeed feed_;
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
