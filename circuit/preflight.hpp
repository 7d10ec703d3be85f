#pragma once
// Topology preflight records: nodes without a voltage reference and the ties that repair them.
// The repairing pass itself is CircuitBuilder::run_preflight (it adds branches).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace topology { struct Graph; }

namespace pwl {

class DevicePool;

enum class PreflightIssue : std::int32_t {
    IsolatedSubnet = 0,    // no connection to ground through any device
    NoDcPathToGround = 1,  // connected only through capacitors, current sources or nonlinear devices
};

struct PreflightFinding {
    PreflightIssue issue = PreflightIssue::IsolatedSubnet;
    std::int32_t anchor_node = -1;        // lowest node of the subnet; receives the tie
    std::vector<std::int32_t> component;  // every node of the subnet, ascending
    double inserted_resistance = 0.0;     // ohms of the inserted tie, 0 when only reported
    std::string detail;

    bool was_fixed() const noexcept { return inserted_resistance > 0.0; }
};

struct PreflightReport {
    std::vector<PreflightFinding> findings;

    bool empty() const noexcept { return findings.empty(); }
    std::size_t num_fixed() const noexcept;
    // Headline with both counts, then one "\n  * <detail>" per finding; "" when there are no findings.
    std::string summary() const;
};

struct PreflightOptions {
    bool auto_regularize = true;
    double tie_resistance = 1e9;
    std::string name_prefix = "R_auto_iso_";
};

// "node '<name>'" for a stored, named node; "node #<id>" otherwise (also for ids out of range).
std::string node_label(const topology::Graph& g, std::int32_t node);

// Isolated subnets first, then subnets without a DC path whose anchor was not reported yet. Changes nothing.
std::vector<PreflightFinding> detect_topology_issues(const topology::Graph& g, const DevicePool& pool,
                                                     const PreflightOptions& options);

}  // namespace pwl
