#pragma once
// The exception of a transient run that failed part-way: the message of the failure, everything recorded
// before it, and the time of the step that failed.
#include <stdexcept>
#include <string>
#include <utility>

#include "solvers/records.hpp"

namespace solver {

class SimulationAborted : public std::runtime_error {
public:
    SimulationAborted(const std::string& message, SimulationResult partial_result, double t_failed_at)
        : std::runtime_error(message), partial(std::move(partial_result)), t_failed(t_failed_at) {}
    SimulationAborted(const SimulationAborted&) = default;
    SimulationAborted& operator=(const SimulationAborted&) = default;
    ~SimulationAborted() override = default;

    SimulationResult partial;
    double t_failed = 0.0;
};

}  // namespace solver
