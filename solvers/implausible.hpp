#pragma once
// Scan of a finished run for node voltages that the circuit's own sources cannot explain.
#include <cstdint>
#include <string>

#include "circuit/topology.hpp"

namespace pwl {
class DevicePool;
}

namespace solver {

struct SimulationResult;

struct ImplausibleVoltage {
    std::int32_t node = -1;
    double peak = 0.0;
    double source_scale = 0.0;
    double t_peak = 0.0;
};

// The largest voltage the independent sources can produce, multiplied by every step-up transformer ratio.
double implausible_source_scale(const topology::Graph& graph, const pwl::DevicePool& pool);

// The first node whose |v| exceeds factor × the source scale (largest such peak; ties keep the earlier sample
// and the lower node); node -1 when none, when factor is not > 0, when nothing was recorded, or when a VCVS
// is present.
ImplausibleVoltage find_implausible_voltage(const topology::Graph& graph, const pwl::DevicePool& pool,
                                            const SimulationResult& result, double factor = 100.0);

// Ready-made explanation of a finding; empty when node is -1.
std::string describe_implausible_voltage(const topology::Graph& graph, const pwl::DevicePool& pool,
                                         const ImplausibleVoltage& finding);

}  // namespace solver
