/*
 * Scans a finished run for node voltages far larger than the circuit's own sources could produce.
 * It then turns such a finding into a readable message. implausible_source_scale reads source
 * parameters from the device pool to build a voltage scale. find_implausible_voltage compares
 * every recorded node sample against factor times that scale and keeps the largest offender.
 * describe_implausible_voltage formats that finding, naming the node by the graph's node name when
 * it has one.
 */
#include "solvers/implausible.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "circuit/pool.hpp"
#include "solvers/records.hpp"

namespace solver {

namespace {

// Falls back to the raw index ("node #3") when the index is out of range or the node has no name.
std::string node_description(const topology::Graph& graph, std::int32_t node) {
    if (node >= 0 && static_cast<std::size_t>(node) < graph.num_nodes() &&
        !graph.nodes[static_cast<std::size_t>(node)].name.empty())
        return fmt::format("node {}", graph.nodes[static_cast<std::size_t>(node)].name);
    return fmt::format("node #{}", node);
}

}  // namespace

// Works in two passes so that the transformer ratios multiply the final maximum. For example, a 12
// V source and a sine source with dc 5 and amplitude 10 give 15. One transformer with n = 4 then
// gives 60.
double implausible_source_scale(const topology::Graph& graph, const pwl::DevicePool& pool) {
    using pwl::StoredKind;
    double s = 0.0;
    for (const topology::Branch& b : graph.branches) {
        if (b.kind != topology::BranchKind::Source || !pool.contains(b.id)) continue;
        double v = 0.0;
        // Stored kinds not listed, such as IdealTransformer or VCVS, contribute 0.
        switch (pool.kind_of(b.id)) {
            case StoredKind::VoltageSource: v = std::fabs(pool.voltage_source_params(b.id).V); break;
            case StoredKind::PWMVoltageSource: {
                const auto& p = pool.pwm_voltage_source_params(b.id);
                v = std::max(std::fabs(p.v_high), std::fabs(p.v_low));
                break;
            }
            case StoredKind::SineVoltageSource: {
                const auto& p = pool.sine_voltage_source_params(b.id);
                v = std::fabs(p.v_dc) + std::fabs(p.v_amplitude);
                break;
            }
            case StoredKind::PulseVoltageSource: {
                const auto& p = pool.pulse_voltage_source_params(b.id);
                v = std::max(std::fabs(p.v_initial), std::fabs(p.v_pulsed));
                break;
            }
            default: break;
        }
        s = std::max(s, v);
    }
    for (const topology::Branch& b : graph.branches) {
        if (b.kind != topology::BranchKind::Source || !pool.contains(b.id)) continue;
        if (pool.kind_of(b.id) != StoredKind::IdealTransformer) continue;
        const double n = pool.ideal_transformer_params(b.id).n;
        // Ratios of 1 or less are ignored, and several step-up ratios compound: two transformers
        // with n = 3 multiply the scale by 9.
        if (n > 1.0) s *= n;
    }
    return s;
}

// Returns the default finding (node -1, all zeros) on every early exit.
ImplausibleVoltage find_implausible_voltage(const topology::Graph& graph, const pwl::DevicePool& pool,
                                            const SimulationResult& result, double factor) {
    ImplausibleVoltage found;
    // The negated test also rejects a NaN factor.
    if (!(factor > 0.0) || result.times.empty()) return found;
    // The scale counts no VCVS output, so any VCVS branch ends the scan with no finding.
    for (const topology::Branch& b : graph.branches)
        if (b.kind == topology::BranchKind::Source && pool.contains(b.id) &&
            pool.kind_of(b.id) == pwl::StoredKind::VCVS)
            return found;
    const double s = implausible_source_scale(graph, pool);
    // A circuit with no voltage source of the listed kinds has scale 0 and is never flagged.
    if (!(s > 0.0)) return found;

    const double limit = s * factor;
    const StateTrajectory& st = result.states;
    const std::size_t width = st.state_size > 0 ? static_cast<std::size_t>(st.state_size) : 0;
    // Only the first columns of each state row are read as node voltages, and never more columns
    // than the row holds.
    const std::size_t nodes = std::min(graph.num_nodes(), width);
    // Bounding by both lengths keeps result.times[i] in range.
    const std::uint64_t samples = std::min<std::uint64_t>(result.times.size(), st.num_samples);
    for (std::uint64_t i = 0; i < samples; ++i) {
        const double* row = st.row(i);
        for (std::size_t j = 0; j < nodes; ++j) {
            const double d = std::fabs(row[j]);
            // With s = 60 and factor 100 the limit is 6000. A node at 7000 V and a later one at
            // 9000 V leave 9000 recorded. The strict comparison means an equal peak never replaces
            // an earlier one.
            if (d > limit && d > found.peak) {
                found.node = static_cast<std::int32_t>(j);
                found.peak = d;
                found.t_peak = result.times[static_cast<std::size_t>(i)];
            }
        }
    }
    // source_scale stays 0 when nothing exceeded the limit.
    if (found.node >= 0) found.source_scale = s;
    return found;
}

std::string describe_implausible_voltage(const topology::Graph& graph, const pwl::DevicePool& pool,
                                         const ImplausibleVoltage& finding) {
    // For findings from find_implausible_voltage, source_scale is above 0 whenever node is set, so
    // the printed ratio is finite.
    if (finding.node == -1) return {};
    return fmt::format(
        "{} reached {:.3e} V at t = {:.6g} s, but the largest voltage any source in this circuit can produce is "
        "{:.4g} V — a factor of {:.0f}. Nothing in the solver is wrong: an inductor whose conduction path opens "
        "really does produce an unbounded voltage in an idealized model. No real circuit does, because the switch "
        "avalanches or its parasitic capacitance rings or the designer fitted a snubber. Add whichever of those "
        "your design has (a resistor or RC across the switching device is the usual one), or read this number as "
        "the model telling you it is missing one.",
        node_description(graph, finding.node), finding.peak, finding.t_peak, finding.source_scale,
        finding.peak / finding.source_scale);
}

}  // namespace solver
