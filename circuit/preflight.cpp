/*
 * Finds nodes that lack a voltage reference, first subnets with no path to ground at all and then
 * subnets with no DC path, and turns each into a finding with a readable message.
 * CircuitBuilder::run_preflight either returns those findings as they are or, with
 * auto_regularize, repeatedly detects and inserts a tie resistor from each finding's anchor node
 * to ground. Each sweep reads the graph and pool again, so ties added in one sweep are seen by the
 * next. The report counts a finding as fixed only when a tie was inserted for it.
 */
#include "circuit/preflight.hpp"

#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "circuit/builder.hpp"
#include "circuit/pool.hpp"
#include "circuit/topology.hpp"

namespace pwl {

std::size_t PreflightReport::num_fixed() const noexcept {
    std::size_t n = 0;
    // was_fixed() means inserted_resistance > 0, so a report from the detect-only path always
    // counts zero fixed.
    for (const auto& f : findings) n += f.was_fixed() ? 1 : 0;
    return n;
}

std::string PreflightReport::summary() const {
    if (findings.empty()) return {};
    std::string s = fmt::format("Tarvex preflight: {} topology issue(s) found, {} auto-regularized.",
                                findings.size(), num_fixed());
    for (const auto& f : findings) {
        s += "\n  * ";
        s += f.detail;
    }
    return s;
}

std::string node_label(const topology::Graph& g, std::int32_t node) {
    // Ground (-1) and ids past the node table fail this check, as do named-empty nodes below, and
    // all of them fall back to the "#" form.
    if (node >= 0 && static_cast<std::size_t>(node) < g.num_nodes()) {
        const auto& name = g.nodes[static_cast<std::size_t>(node)].name;
        if (!name.empty()) return fmt::format("node '{}'", name);
    }
    return fmt::format("node #{}", node);
}

std::vector<PreflightFinding> detect_topology_issues(const topology::Graph& g, const DevicePool& pool,
                                                     const PreflightOptions& options) {
    std::vector<PreflightFinding> out;
    // Nodes that anchor an isolated-subnet finding: a group without a DC path anchored there is the same finding.
    std::vector<bool> anchored(g.num_nodes(), false);
    // Isolated subnets are handled first so their anchors are marked before the DC pass below
    // consults `anchored`.
    for (auto& group : topology::find_isolated_subnets(g)) {
        PreflightFinding f;
        f.issue = PreflightIssue::IsolatedSubnet;
        // Groups list their nodes in ascending order, so the anchor is the subnet's lowest node.
        f.anchor_node = group.front();
        if (f.anchor_node >= 0 && static_cast<std::size_t>(f.anchor_node) < anchored.size())
            anchored[static_cast<std::size_t>(f.anchor_node)] = true;
        const std::string label =
            group.size() == 1
                ? node_label(g, f.anchor_node)
                : fmt::format("the {}-node subnet containing {}", group.size(), node_label(g, f.anchor_node));
        f.detail = fmt::format(
            "{} has no connection to ground through any device \xE2\x80\x94 a galvanically isolated subnet (a "
            "transformer secondary, say) has no voltage reference, so its MNA equations are singular. Tying one of "
            "its nodes to ground through a high-value resistor ({:g} \xCE\xA9) supplies the reference without "
            "bonding the nets.",
            label, options.tie_resistance);
        f.component = std::move(group);
        out.push_back(std::move(f));
    }
    // A subnet with no connection at all also has no DC path; for example, isolated node 3 is
    // reported once as IsolatedSubnet, and a DC-pass group whose first node is 3 is skipped here.
    for (auto& group : find_no_dc_path_subnets(g, pool)) {
        const std::int32_t anchor = group.front();
        if (anchor >= 0 && static_cast<std::size_t>(anchor) < anchored.size() &&
            anchored[static_cast<std::size_t>(anchor)])
            continue;
        PreflightFinding f;
        f.issue = PreflightIssue::NoDcPathToGround;
        f.anchor_node = anchor;
        f.detail = fmt::format(
            "{} has no DC path to ground \xE2\x80\x94 it is reachable only through capacitors (open at DC), current "
            "sources (no conductance) or nonlinear devices (which the DC assembly stamps as open circuits), so the "
            "DC operating point and any static (dt = 0) build are singular there. A high-value bleeder to ground "
            "({:g} \xCE\xA9) fixes it without loading the node.",
            node_label(g, anchor), options.tie_resistance);
        f.component = std::move(group);
        out.push_back(std::move(f));
    }
    return out;
}

}  // namespace pwl

namespace builder {

pwl::PreflightReport CircuitBuilder::run_preflight(const pwl::PreflightOptions& options) {
    const double R = options.tie_resistance;
    // A subnormal R is positive and finite, but its conductance 1/R is not.
    if (!(R > 0) || !std::isfinite(R) || !std::isfinite(1.0 / R))
        throw std::invalid_argument(fmt::format(
            "run_preflight: tie_resistance must be a positive, finite value (got {}). It becomes a conductance "
            "1/R, so 0 would stamp an infinity and quietly turn the whole solution into NaN.",
            R));
    check_name("run_preflight", "name_prefix", options.name_prefix);

    pwl::PreflightReport report;
    // Report-only findings keep inserted_resistance at 0.
    if (!options.auto_regularize) {
        report.findings = pwl::detect_topology_issues(graph_, pool_, options);
        return report;
    }
    // A tie can reveal a finding that an earlier pass skipped because of an already-reported
    // anchor, so detection repeats. Each sweep that gets this far adds at least one branch, and
    // the loop is capped at num_nodes + 1 sweeps.
    const std::size_t max_sweeps = graph_.num_nodes() + 1;
    for (std::size_t sweep = 0; sweep < max_sweeps; ++sweep) {
        auto findings = pwl::detect_topology_issues(graph_, pool_, options);
        if (findings.empty()) break;
        // Detecting is a read and stays allowed during a run; inserting a tie is not.
        require_idle("run_preflight");
        // Name every tie of the sweep first so a taken name refuses the sweep before it inserts anything.
        std::vector<std::string> ties;
        ties.reserve(findings.size());
        for (const auto& f : findings) {
            const auto& node_name = graph_.nodes[static_cast<std::size_t>(f.anchor_node)].name;
            // With the default prefix, unnamed node 7 gets "R_auto_iso_n7" and node "out" gets
            // "R_auto_iso_out".
            ties.push_back(options.name_prefix +
                           (node_name.empty() ? fmt::format("n{}", f.anchor_node) : node_name));
            require_free_branch_name(ties.back());
        }
        for (std::size_t k = 0; k < findings.size(); ++k) {
            auto& f = findings[k];
            // The pool stores conductance, so the default R = 1e9 is stamped as G = 1e-9.
            const std::int32_t id =
                add_branch(ties[k], f.anchor_node, topology::Graph::ground(), topology::BranchKind::PassiveLinear);
            pool_.add_resistor(id, 1.0 / R);
            // Setting this makes was_fixed() true and adds the finding to num_fixed().
            f.inserted_resistance = R;
            f.detail += fmt::format(" Tarvex inserted '{}' ({:g} \xCE\xA9 to ground).", ties[k], R);
            report.findings.push_back(std::move(f));
        }
    }
    return report;
}

}  // namespace builder
