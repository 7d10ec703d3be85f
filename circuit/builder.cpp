/*
 * Builds a circuit from named devices. Each add_* call first checks the builder is idle, then
 * validates its names and values. It creates nodes on first mention, adds one or two branches of a
 * given kind to graph_, and registers the element's values with pool_. Two maps tie branch names
 * to ids. aliases_ adds alternate names, which resolve_branch and resolve_node follow hop by hop.
 * Initial conditions collected in initial_values_ become a state vector laid out as node voltages,
 * then source currents, then inductor currents; state_var_names labels the same layout.
 */
#include "circuit/builder.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <stdexcept>
#include <unordered_set>

#include <fmt/format.h>

#include "circuit/value_checks.hpp"

namespace builder {

using topology::BranchKind;

// Accepts only well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no
// truncated sequence and no stray continuation byte. An empty string is valid. For example, C3 A9
// passes, C0 80 fails at the lead byte, and E0 80 80 fails because after E0 the next byte must be
// at least A0.
bool is_valid_utf8(std::string_view s) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        // Bytes below 0x80 are complete one-byte characters.
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        // Only the first continuation byte has a lead-dependent range. Every later continuation
        // byte must lie in 80–BF, which the loop below checks.
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the first continuation byte
        // Leads C0 and C1 are excluded because they could only encode code points below 0x80,
        // which would be overlong.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;       // no overlongs
            else if (c == 0xED) hi = 0x9F;  // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;       // no overlongs
            else if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
        } else {
            // Reached for a continuation byte in lead position (80–BF), for C0/C1, and for F5–FF.
            return false;
        }
        // A sequence cut off by the end of the string is rejected before any byte past the end is
        // read.
        if (i + len > n) return false;
        if (p[i + 1] < lo || p[i + 1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k)
            if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
        i += len;
    }
    return true;
}

namespace {

// Formats at most the first 32 bytes as space-separated two-digit hex and appends " ..." when more
// follow. For example, the bytes FF 00 give "ff 00". Names that are not valid UTF-8 can be shown
// this way without being printed as text.
std::string hex_bytes(std::string_view s) {
    std::string out;
    const std::size_t shown = std::min<std::size_t>(s.size(), 32);
    for (std::size_t i = 0; i < shown; ++i) {
        if (i) out += ' ';
        // The cast makes bytes at or above 0x80 print as two hex digits rather than as a negative
        // char value.
        out += fmt::format("{:02x}", static_cast<unsigned char>(s[i]));
    }
    if (shown < s.size()) out += " ...";
    return out;
}

// Names the branch id that already owns the name, so the user can find the earlier device.
std::string duplicate_name_message(std::string_view name, std::int32_t existing) {
    return fmt::format(
        "CircuitBuilder: component name \"{}\" is already used by branch {}. Names must be unique \xE2\x80\x94 "
        "`branch_id_of` and every name-based accessor, trace and diagnostic resolve by name, so a second device "
        "with this one would be unreachable and the first would answer for it. (Building repeated cells? "
        "`define_subsystem` scopes names for you: leg_a/sm17/D2.)",
        name, existing);
}

}  // namespace

// ---------------------------------------------------------------- argument checks

void CircuitBuilder::check_name(std::string_view op, std::string_view what, std::string_view name) {
    // Invalid names are refused with a hex dump because the message cannot safely quote them as
    // text.
    if (!is_valid_utf8(name))
        throw std::invalid_argument(fmt::format(
            "{}: {} is not valid UTF-8 (bytes: {}); names are read back as text by every lookup, label and "
            "listing, so they must decode.",
            op, what, hex_bytes(name)));
}

void CircuitBuilder::check_node_names(std::string_view op, std::initializer_list<std::string_view> nodes) {
    // Each node name is reported with the same generic label, whichever terminal it was.
    for (auto n : nodes) check_name(op, "a node name", n);
}

void CircuitBuilder::check_resistance(std::string_view op, std::string_view name, std::string_view arg, double R) {
    pwl::checks::require_resistance(op, name, arg, R);
}

void CircuitBuilder::require_finite_values(std::string_view op, std::string_view name,
                                           std::initializer_list<std::pair<std::string_view, double>> values) {
    // The name is checked first because the later finite-value messages embed it.
    check_name(op, "the component name", name);  // the messages quote it
    for (const auto& [arg, v] : values) pwl::checks::require_finite(op, name, arg, v);
}

void CircuitBuilder::check_diode_values(std::string_view op, std::string_view name, std::string_view on_arg,
                                        double g_on, std::string_view off_arg, double g_off,
                                        std::string_view threshold_arg, double threshold) {
    check_name(op, "the component name", name);  // the messages quote it
    // Checks the on conductance, then the off conductance, then that the threshold is finite. The
    // first failure throws, so later arguments are not checked.
    pwl::checks::require_on_conductance(op, name, on_arg, g_on);
    pwl::checks::require_off_conductance(op, name, off_arg, g_off);
    pwl::checks::require_finite(op, name, threshold_arg, threshold);
}

void CircuitBuilder::require_free_branch_name(std::string_view name) const {
    // Empty names are never recorded by add_branch, so any number of unnamed branches may coexist.
    if (name.empty()) return;
    auto it = branch_ids_by_name_.find(std::string(name));
    if (it != branch_ids_by_name_.end()) throw std::invalid_argument(duplicate_name_message(name, it->second));
}

void CircuitBuilder::require_free_branch_names(std::initializer_list<std::string_view> names) const {
    for (auto n : names) require_free_branch_name(n);
}

// Produces derived branch names; for example "M1" and "_body" give "M1_body".
std::string CircuitBuilder::suffixed(std::string_view name, std::string_view suffix) {
    std::string s(name);
    s += suffix;
    return s;
}

// ---------------------------------------------------------------- nodes and branches

std::int32_t CircuitBuilder::get_or_create_node(std::string_view name) {
    // Ground names map to the fixed ground id and never enter node_ids_ or the graph.
    if (is_ground_name(name)) return topology::Graph::ground();
    std::string key(name);
    auto it = node_ids_.find(key);
    // A known name returns before require_idle, so only creating a new node needs the builder
    // idle.
    if (it != node_ids_.end()) return it->second;
    require_idle("CircuitBuilder::get_or_create_node");
    check_name("CircuitBuilder::get_or_create_node", "the node name", name);
    // The graph hands out the next node id, and node_ids_ records the name for later lookups.
    const std::int32_t id = graph_.add_node(key);
    node_ids_.emplace(std::move(key), id);
    return id;
}

std::int32_t CircuitBuilder::add_branch(std::string_view name, std::int32_t node_a, std::int32_t node_b,
                                        BranchKind kind) {
    // All checks run before graph_ changes, so a refused call leaves the graph and the name maps
    // untouched.
    require_idle("CircuitBuilder::add_branch");
    check_name("CircuitBuilder::add_branch", "the component name", name);
    require_free_branch_name(name);
    const auto n = static_cast<std::int32_t>(graph_.num_nodes());
    // With three nodes, valid terminals are -1, 0, 1 and 2; anything else, including 3, throws
    // out_of_range.
    if (node_a < -1 || node_a >= n || node_b < -1 || node_b >= n)
        throw std::out_of_range(fmt::format(
            "CircuitBuilder::add_branch: terminal nodes ({}, {}) must be -1 (ground) or an existing node id "
            "(0 to {})",
            node_a, node_b, n - 1));
    const std::int32_t id = graph_.add_branch(node_a, node_b, kind, std::string(name));
    // Unnamed branches get no map entry, so name_of returns an empty view for them and devices()
    // skips them.
    if (!name.empty()) {
        branch_names_by_id_.insert_or_assign(id, std::string(name));
        branch_ids_by_name_.emplace(std::string(name), id);
    }
    return id;
}

// ---------------------------------------------------------------- lookup

std::string_view CircuitBuilder::name_of(std::int32_t branch_id) const noexcept {
    // Unnamed or unknown ids yield an empty view rather than an error.
    const std::string* s = branch_names_by_id_.find(branch_id);
    return s ? std::string_view(*s) : std::string_view();
}

// Tries the name as a canonical branch name. Failing that, it follows a branch alias to its target
// and repeats. It fails on an unknown name, on a node alias, or on a cycle, leaving `last` at the
// name where it stopped for error messages. For example, with A→B and B→A, it visits A, then B,
// finds A already visited, and returns false with last = A.
bool CircuitBuilder::resolve_branch(std::string_view name, std::int32_t& id, std::string& last) const {
    last.assign(name);
    std::unordered_set<std::string, NameHash> visited;
    for (;;) {
        auto b = branch_ids_by_name_.find(last);
        if (b != branch_ids_by_name_.end()) {
            id = b->second;
            return true;
        }
        auto a = aliases_.find(last);
        // A node alias ends a branch lookup, so node and branch aliases never cross.
        if (a == aliases_.end() || !a->second.is_branch) return false;
        visited.insert(last);
        // The current name is marked visited before its target is tested, so even a self-alias A→A
        // stops after one hop.
        if (visited.count(a->second.target)) {
            last = a->second.target;
            return false;
        }
        last = a->second.target;
    }
}

// Mirrors resolve_branch for nodes. The ground test runs at every hop, so an alias whose target is
// a ground name resolves to ground.
bool CircuitBuilder::resolve_node(std::string_view name, std::int32_t& id, std::string& last) const {
    last.assign(name);
    std::unordered_set<std::string, NameHash> visited;
    for (;;) {
        if (is_ground_name(last)) {
            id = topology::Graph::ground();
            return true;
        }
        auto nd = node_ids_.find(last);
        if (nd != node_ids_.end()) {
            id = nd->second;
            return true;
        }
        auto a = aliases_.find(last);
        // A branch alias ends a node lookup.
        if (a == aliases_.end() || a->second.is_branch) return false;
        visited.insert(last);
        if (visited.count(a->second.target)) {
            last = a->second.target;
            return false;
        }
        last = a->second.target;
    }
}

std::int32_t CircuitBuilder::branch_id_of(std::string_view name) const {
    std::int32_t id = -1;
    std::string last;
    // The message quotes the last name reached, which for an alias chain can differ from the name
    // passed in.
    if (!resolve_branch(name, id, last))
        throw std::out_of_range(
            fmt::format("CircuitBuilder::branch_id_of: component name \"{}\" was never registered", last));
    return id;
}

std::int32_t CircuitBuilder::node_id_of(std::string_view name) const {
    std::int32_t id = -1;
    std::string last;
    if (!resolve_node(name, id, last))
        throw std::out_of_range(fmt::format("CircuitBuilder::node_id_of: node \"{}\" was never registered", last));
    return id;
}

// Returns the branch's position among Switch-kind branches in id order. For example, if branches
// 0–3 are a resistor, a switch, a diode and a switch, branch 3 gets index 2, because PWL diodes
// and body diodes are Switch kind too.
std::int32_t CircuitBuilder::switch_index_of(std::string_view name) const {
    std::int32_t id = -1;
    std::string last;
    if (!resolve_branch(name, id, last)) {
        // The lookup's own opening, then which call asked and the switches there are to choose from.
        std::string switches;
        // `listed` only decides whether to print a separator; `count` caps the quoted names at
        // eight and reports the rest as "and N more".
        std::size_t listed = 0, count = 0;
        for (std::size_t j = 0; j < graph_.num_branches(); ++j) {
            if (graph_.branch(j).kind != BranchKind::Switch) continue;
            if (++count <= 8) switches += fmt::format("{}\"{}\"", listed++ ? ", " : "", graph_.branch_names[j]);
        }
        if (count > 8) switches += fmt::format(" and {} more", count - 8);
        throw std::out_of_range(fmt::format(
            "CircuitBuilder::branch_id_of: component name \"{}\" was never registered — CircuitBuilder::"
            "switch_index_of takes the name of a switch, a switch-model device or a piecewise-linear diode; {}",
            last, count == 0 ? std::string("the circuit has no switches") : "its switches are " + switches));
    }
    const auto& br = graph_.branch(static_cast<std::size_t>(id));
    // Names that resolve to a resistor, source or nonlinear diode are refused here, after the
    // lookup itself succeeded.
    if (br.kind != BranchKind::Switch)
        throw std::out_of_range(
            fmt::format("CircuitBuilder::switch_index_of: branch \"{}\" is not a switching device (kind={})", name,
                        topology::to_string(br.kind)));
    std::int32_t bit = 0;
    // Counting Switch branches below id takes time linear in the id on every call.
    for (std::int32_t j = 0; j < id; ++j)
        if (graph_.branch(static_cast<std::size_t>(j)).kind == BranchKind::Switch) ++bit;
    return bit;
}

void CircuitBuilder::set_alias(std::string_view human_name, std::string_view node, std::string_view branch) {
    if (human_name.empty()) throw std::invalid_argument("set_alias: human_name must be non-empty.");
    const bool has_node = !node.empty(), has_branch = !branch.empty();
    // Equality catches both failure cases: neither target given, or both given.
    if (has_node == has_branch) throw std::invalid_argument("set_alias: pass exactly one of node= or branch=.");
    check_name("set_alias", "human_name", human_name);
    // Only the spelling of the target is checked. It need not exist yet, because it is resolved at
    // each lookup.
    check_name("set_alias", "the alias target", has_branch ? branch : node);
    const std::string key(human_name);
    if (node_ids_.count(key))
        throw std::invalid_argument(fmt::format("set_alias: \"{}\" is already a canonical node name.", human_name));
    std::int32_t id = -1;
    std::string last;
    // resolve_branch follows aliases, so a name that already resolves to a branch is refused. An
    // existing node alias or a dangling alias under this name is overwritten instead.
    if (resolve_branch(human_name, id, last))
        throw std::invalid_argument(
            fmt::format("set_alias: \"{}\" is already a canonical branch / device name.", human_name));
    aliases_[key] = Alias{has_branch, std::string(has_branch ? branch : node)};
}

// ---------------------------------------------------------------- initial conditions and labels

void CircuitBuilder::set_initial(std::string_view name, double value) {
    // Lookup goes through branch_id_of, so aliases work and unknown names throw out_of_range
    // before the kind test.
    const std::int32_t id = branch_id_of(name);
    // Only a capacitor voltage or an inductor current seeds the state; any other value would be kept and then
    // silently ignored (or written over a source current the first solve replaces).
    const bool capacitor = pool_.contains(id) && pool_.kind_of(id) == pwl::StoredKind::Capacitor;
    // inductor_ordinal is negative for anything that is not an inductor.
    if (!capacitor && pool_.inductor_ordinal(id) < 0)
        throw std::invalid_argument(fmt::format(
            "CircuitBuilder::set_initial: \"{}\" is not a capacitor or an inductor (kind {}); an initial condition "
            "is a capacitor voltage or an inductor current",
            name, pool_.contains(id) ? pwl::to_string(pool_.kind_of(id)) : std::string_view("unknown")));
    pwl::checks::require_finite("CircuitBuilder::set_initial", name, "value", value);
    // A later call for the same branch overwrites the earlier value.
    initial_values_[id] = value;
}

Eigen::VectorXd CircuitBuilder::initial_state() const {
    const auto N = static_cast<std::int32_t>(graph_.num_nodes());
    const auto S = static_cast<std::int32_t>(pool_.num_sources);
    // The vector has N node voltages (ground excluded), then S source currents, then one slot per
    // inductor current, all zero unless seeded below.
    Eigen::VectorXd x = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(pool_.state_size(graph_)));

    std::vector<std::int32_t> ids;
    ids.reserve(initial_values_.size());
    for (const auto& kv : initial_values_)
        if (kv.first >= 0 && kv.first < num_branches()) ids.push_back(kv.first);
    std::sort(ids.begin(), ids.end());

    // Capacitor voltages are constraints V(a) - V(b) = c0 between nodes; ground is index N.
    struct Edge { std::int32_t a, b; double c0; };
    std::vector<Edge> edges;
    for (const std::int32_t id : ids) {
        const double value = initial_values_.at(id);
        if (const std::int32_t k = pool_.inductor_ordinal(id); k >= 0) {
            // An inductor value goes straight into its current slot after the node and source
            // blocks.
            x[N + S + k] = value;
        } else if (const std::int32_t s = pool_.source_ordinal(id); s >= 0) {
            x[N + s] = value;
        } else if (pool_.contains(id) && pool_.kind_of(id) == pwl::StoredKind::Capacitor) {
            const auto& br = graph_.branch(static_cast<std::size_t>(id));
            const std::int32_t a = br.node_a < 0 ? N : br.node_a;
            const std::int32_t b = br.node_b < 0 ? N : br.node_b;
            // A capacitor whose terminals are the same node, or both ground, imposes no constraint
            // and is dropped.
            if (a != b) edges.push_back({a, b, value});
        }
    }
    // Without capacitor constraints every node voltage stays zero.
    if (edges.empty()) return x;

    // Propagate potentials from ground first, then from each capacitor group that never touches ground.
    std::vector<std::vector<std::pair<std::int32_t, double>>> adj(static_cast<std::size_t>(N) + 1);
    for (const auto& e : edges) {
        adj[static_cast<std::size_t>(e.a)].push_back({e.b, -e.c0});  // V(b) = V(a) - c0
        adj[static_cast<std::size_t>(e.b)].push_back({e.a, e.c0});   // V(a) = V(b) + c0
    }
    std::vector<char> seen(static_cast<std::size_t>(N) + 1, 0);
    std::vector<double> V(static_cast<std::size_t>(N) + 1, 0.0);
    // Breadth-first walk from root at 0 V. The first path to reach a node fixes its voltage, so a
    // capacitor loop whose values disagree silently keeps whichever path arrived first.
    auto flood = [&](std::int32_t root) {
        std::deque<std::int32_t> queue{root};
        seen[static_cast<std::size_t>(root)] = 1;
        V[static_cast<std::size_t>(root)] = 0.0;
        while (!queue.empty()) {
            const std::int32_t u = queue.front();
            queue.pop_front();
            for (const auto& [w, drop] : adj[static_cast<std::size_t>(u)]) {
                if (seen[static_cast<std::size_t>(w)]) continue;
                seen[static_cast<std::size_t>(w)] = 1;
                V[static_cast<std::size_t>(w)] = V[static_cast<std::size_t>(u)] + drop;
                queue.push_back(w);
            }
        }
    };
    // Ground goes first, so every group connected to ground is referenced to 0 V. For example, a
    // capacitor from node 0 to ground with c0 = 5 makes V(0) = 5.
    flood(N);
    for (const auto& e : edges)
        if (!seen[static_cast<std::size_t>(e.b)]) flood(e.b);
    // Only nodes reached by some capacitor are written, and the ground slot N is dropped.
    for (std::int32_t i = 0; i < N; ++i)
        if (seen[static_cast<std::size_t>(i)]) x[i] = V[static_cast<std::size_t>(i)];
    return x;
}

// Names each slot of initial_state's layout: V(node) or V(n3) for unnamed nodes, Is(label) for
// sources, and I(label) for inductors. An unnamed branch is labelled like b7, and any slot still
// unlabelled becomes x[i].
std::vector<std::string> CircuitBuilder::state_var_names() const {
    const std::size_t N = graph_.num_nodes();
    const std::size_t S = static_cast<std::size_t>(pool_.num_sources);
    std::vector<std::string> names(pool_.state_size(graph_));
    for (std::size_t i = 0; i < N; ++i) {
        const auto& nm = graph_.nodes[i].name;
        names[i] = nm.empty() ? fmt::format("V(n{})", i) : fmt::format("V({})", nm);
    }
    for (std::int32_t id = 0; id < num_branches(); ++id) {
        const std::string_view nm = name_of(id);
        const std::string label = nm.empty() ? fmt::format("b{}", id) : std::string(nm);
        if (const std::int32_t s = pool_.source_ordinal(id); s >= 0) {
            const std::size_t k = N + static_cast<std::size_t>(s);
            // The index is bounds-checked, so an ordinal outside state_size leaves the slot for
            // the x[i] fallback.
            if (k < names.size()) names[k] = fmt::format("Is({})", label);
        } else if (const std::int32_t l = pool_.inductor_ordinal(id); l >= 0) {
            const std::size_t k = N + S + static_cast<std::size_t>(l);
            if (k < names.size()) names[k] = fmt::format("I({})", label);
        }
    }
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i].empty()) names[i] = fmt::format("x[{}]", i);
    return names;
}

// Lists only named branches, in the stored order of branch_names_by_id_. A ground terminal reads
// "gnd", and an out-of-range node id gives an empty string.
std::vector<CircuitBuilder::DeviceInfo> CircuitBuilder::devices() const {
    auto terminal = [&](std::int32_t node) -> std::string {
        if (node < 0) return "gnd";
        if (static_cast<std::size_t>(node) >= graph_.num_nodes()) return {};
        return graph_.nodes[static_cast<std::size_t>(node)].name;
    };
    std::vector<DeviceInfo> out;
    out.reserve(branch_names_by_id_.size());
    const auto& ids = branch_names_by_id_.ids();
    const auto& names = branch_names_by_id_.values();
    for (std::size_t k = 0; k < ids.size(); ++k) {
        const auto& br = graph_.branch(static_cast<std::size_t>(ids[k]));
        out.push_back(DeviceInfo{names[k], std::string(topology::to_string(br.kind)),
                                 {terminal(br.node_a), terminal(br.node_b)}});
    }
    return out;
}

// ---------------------------------------------------------------- value updates
// The pool checks kind and value (finite; R, L, C > 0) and changes nothing when it refuses.

void CircuitBuilder::update_resistor_R(std::string_view name, double R) {
    // The idle check runs before name resolution, so a busy builder refuses even for an unknown
    // name. Aliases are accepted because lookup goes through branch_id_of.
    require_idle("update_resistor_R");
    pool_.update_resistor_R(branch_id_of(name), R);
}

void CircuitBuilder::update_inductor_L(std::string_view name, double L) {
    require_idle("update_inductor_L");
    pool_.update_inductor_L(branch_id_of(name), L);
}

void CircuitBuilder::update_capacitor_C(std::string_view name, double C) {
    require_idle("update_capacitor_C");
    pool_.update_capacitor_C(branch_id_of(name), C);
}

void CircuitBuilder::update_voltage_source_V(std::string_view name, double V) {
    require_idle("update_voltage_source_V");
    pool_.update_voltage_source_V(branch_id_of(name), V);
}

// ---------------------------------------------------------------- single-branch devices

std::int32_t CircuitBuilder::add_two_terminal(std::string_view op, std::string_view name, std::string_view n_pos,
                                              std::string_view n_neg, BranchKind kind) {
    // Names and name freeness are checked before any node is created, so a refused device leaves
    // no stray nodes. add_branch repeats the idle and name checks.
    check_name(op, "the component name", name);
    check_node_names(op, {n_pos, n_neg});
    require_free_branch_name(name);
    // n_pos becomes node_a and n_neg becomes node_b, fixing the branch orientation that later
    // signs follow.
    const std::int32_t a = get_or_create_node(n_pos), b = get_or_create_node(n_neg);
    return add_branch(name, a, b, kind);
}

CircuitBuilder& CircuitBuilder::add_resistor(std::string_view name, std::string_view n_pos, std::string_view n_neg,
                                             double R_ohms) {
    require_idle("add_resistor");
    check_name("add_resistor", "the component name", name);  // the value message quotes the name
    // The resistance is validated before its reciprocal is taken, because the pool stores
    // conductance 1/R.
    check_resistance("add_resistor", name, "R_ohms", R_ohms);
    pool_.add_resistor(add_two_terminal("add_resistor", name, n_pos, n_neg, BranchKind::PassiveLinear),
                       1.0 / R_ohms);
    return *this;
}

CircuitBuilder& CircuitBuilder::add_capacitor(std::string_view name, std::string_view n_pos, std::string_view n_neg,
                                              double C_farads, std::optional<double> c0) {
    require_idle("add_capacitor");
    check_name("add_capacitor", "the component name", name);  // the value messages quote the name
    pwl::checks::require_capacitance("add_capacitor", name, "C_farads", C_farads);
    // A bad c0 is refused before any node or branch exists.
    if (c0) pwl::checks::require_finite("add_capacitor", name, "c0", *c0);
    const std::int32_t id = add_two_terminal("add_capacitor", name, n_pos, n_neg, BranchKind::PassiveLinear);
    pool_.add_capacitor(id, C_farads);
    // The initial voltage is recorded only after the capacitor is in the pool.
    if (c0) record_initial(id, *c0);
    return *this;
}

CircuitBuilder& CircuitBuilder::add_inductor(std::string_view name, std::string_view n_pos, std::string_view n_neg,
                                             double L_henries, std::optional<double> i0) {
    require_idle("add_inductor");
    check_name("add_inductor", "the component name", name);  // the value messages quote the name
    pwl::checks::require_inductance("add_inductor", name, "L_henries", L_henries);
    if (i0) pwl::checks::require_finite("add_inductor", name, "i0", *i0);
    const std::int32_t id = add_two_terminal("add_inductor", name, n_pos, n_neg, BranchKind::PassiveLinear);
    pool_.add_inductor(id, L_henries);
    if (i0) record_initial(id, *i0);
    return *this;
}

CircuitBuilder& CircuitBuilder::add_voltage_source(std::string_view name, std::string_view n_pos,
                                                   std::string_view n_neg, double V) {
    require_idle("add_voltage_source");
    check_name("add_voltage_source", "the component name", name);  // the value message quotes the name
    pwl::checks::require_finite("add_voltage_source", name, "V", V);
    // Sources use Source kind, which keeps them out of switch indices and gives them a
    // source-current slot.
    pool_.add_voltage_source(add_two_terminal("add_voltage_source", name, n_pos, n_neg, BranchKind::Source), V);
    return *this;
}

CircuitBuilder& CircuitBuilder::add_current_source(std::string_view name, std::string_view n_pos,
                                                   std::string_view n_neg, double I) {
    require_idle("add_current_source");
    check_name("add_current_source", "the component name", name);  // the value message quotes the name
    pwl::checks::require_finite("add_current_source", name, "I", I);
    pool_.add_current_source(add_two_terminal("add_current_source", name, n_pos, n_neg, BranchKind::Source), I);
    return *this;
}

CircuitBuilder& CircuitBuilder::add_pwm_voltage_source(std::string_view name, std::string_view n_pos,
                                                       std::string_view n_neg, double v_high, double v_low,
                                                       double frequency, double duty, double phase) {
    require_idle("add_pwm_voltage_source");
    require_finite_values("add_pwm_voltage_source", name,
                          {{"v_high", v_high}, {"v_low", v_low}, {"frequency", frequency}, {"duty", duty},
                           {"phase", phase}});
    pool_.add_pwm_voltage_source(add_two_terminal("add_pwm_voltage_source", name, n_pos, n_neg, BranchKind::Source),
                                 pwl::PWMVoltageSourceParams{v_high, v_low, frequency, duty, phase});
    return *this;
}

CircuitBuilder& CircuitBuilder::add_sine_voltage_source(std::string_view name, std::string_view n_pos,
                                                        std::string_view n_neg, double v_dc, double v_amplitude,
                                                        double frequency, double phase) {
    require_idle("add_sine_voltage_source");
    require_finite_values("add_sine_voltage_source", name,
                          {{"v_dc", v_dc}, {"v_amplitude", v_amplitude}, {"frequency", frequency}, {"phase", phase}});
    // After the finite check, the frequency must also pass a separate frequency rule.
    pwl::checks::require_angular_frequency("add_sine_voltage_source", name, "frequency", frequency);
    pool_.add_sine_voltage_source(
        add_two_terminal("add_sine_voltage_source", name, n_pos, n_neg, BranchKind::Source),
        pwl::SineVoltageSourceParams{v_dc, v_amplitude, frequency, phase});
    return *this;
}

CircuitBuilder& CircuitBuilder::add_pulse_voltage_source(std::string_view name, std::string_view n_pos,
                                                         std::string_view n_neg, double v_initial, double v_pulsed,
                                                         double t_start, double pulse_width, double period,
                                                         double rise_time, double fall_time) {
    require_idle("add_pulse_voltage_source");
    require_finite_values("add_pulse_voltage_source", name,
                          {{"v_initial", v_initial}, {"v_pulsed", v_pulsed}, {"t_start", t_start},
                           {"pulse_width", pulse_width}, {"period", period}, {"rise_time", rise_time},
                           {"fall_time", fall_time}});
    pool_.add_pulse_voltage_source(
        add_two_terminal("add_pulse_voltage_source", name, n_pos, n_neg, BranchKind::Source),
        pwl::PulseVoltageSourceParams{v_initial, v_pulsed, t_start, pulse_width, period, rise_time, fall_time});
    return *this;
}

// The output pair becomes the Source branch. The input nodes are passed to the pool only as ids
// and are created if they are new, in the order in_pos, in_neg, out_pos, out_neg.
CircuitBuilder& CircuitBuilder::add_vcvs(std::string_view name, std::string_view in_pos, std::string_view in_neg,
                                         std::string_view out_pos, std::string_view out_neg, double gain) {
    require_idle("add_vcvs");
    check_name("add_vcvs", "the component name", name);
    pwl::checks::require_finite("add_vcvs", name, "gain", gain);
    check_node_names("add_vcvs", {in_pos, in_neg, out_pos, out_neg});
    require_free_branch_name(name);
    const std::int32_t ip = get_or_create_node(in_pos), in = get_or_create_node(in_neg);
    const std::int32_t op = get_or_create_node(out_pos), on = get_or_create_node(out_neg);
    pool_.add_vcvs(add_branch(name, op, on, BranchKind::Source), ip, in, gain);
    return *this;
}

CircuitBuilder& CircuitBuilder::add_op_amp_ideal(std::string_view name, std::string_view in_pos,
                                                 std::string_view in_neg, std::string_view out, double gain) {
    require_idle("add_op_amp_ideal");
    check_name("add_op_amp_ideal", "the component name", name);
    pwl::checks::require_finite("add_op_amp_ideal", name, "gain", gain);
    check_node_names("add_op_amp_ideal", {in_pos, in_neg, out});
    require_free_branch_name(name);
    const std::int32_t ip = get_or_create_node(in_pos), in = get_or_create_node(in_neg);
    const std::int32_t o = get_or_create_node(out);
    // An ideal op amp is a VCVS whose output branch runs from out to ground.
    pool_.add_vcvs(add_branch(name, o, topology::Graph::ground(), BranchKind::Source), ip, in, gain);
    return *this;
}

CircuitBuilder& CircuitBuilder::add_diode(std::string_view name, std::string_view anode, std::string_view cathode,
                                          double g_on, double g_off, double V_th) {
    require_idle("add_diode");
    check_name("add_diode", "the component name", name);  // the value messages quote the name
    check_diode_values("add_diode", name, "g_on", g_on, "g_off", g_off, "V_th", V_th);
    // A PWL diode is a Switch branch, so it takes a switch index like a switch.
    pool_.add_diode(add_two_terminal("add_diode", name, anode, cathode, BranchKind::Switch), g_on, g_off, V_th);
    return *this;
}

CircuitBuilder& CircuitBuilder::add_nonlinear_diode(std::string_view name, std::string_view anode,
                                                    std::string_view cathode,
                                                    const models::IdealDiode::Params& params) {
    require_idle("add_nonlinear_diode");
    check_name("add_nonlinear_diode", "the component name", name);  // the value messages quote the name
    // Writing the test as !(x > 0) also rejects NaN, which a plain x <= 0 test would let through.
    if (!(params.R_d > 0))
        throw std::invalid_argument(fmt::format(
            "add_nonlinear_diode(\"{}\"): R_d must be > 0 (got {}); a zero/negative slope resistance divides by "
            "zero in the diode current law and yields NaN.",
            name, params.R_d));
    if (!(params.kappa > 0) || !std::isfinite(params.kappa))
        throw std::invalid_argument(fmt::format(
            "add_nonlinear_diode(\"{}\"): kappa must be > 0 and finite (got {}); it is the sharpness of the "
            "blend between the off and on branches (1/V), and the current law divides by it.",
            name, params.kappa));
    // This also rejects an infinite R_d, which the positivity test above lets pass.
    require_finite_values("add_nonlinear_diode", name,
                          {{"R_d", params.R_d}, {"V_F0", params.V_F0}, {"G_off", params.G_off}});
    // Nonlinear kind keeps this diode out of switch indices.
    pool_.add_nonlinear_diode(add_two_terminal("add_nonlinear_diode", name, anode, cathode, BranchKind::Nonlinear),
                              params);
    return *this;
}

CircuitBuilder& CircuitBuilder::add_switch(std::string_view name, std::string_view n_pos, std::string_view n_neg,
                                           double g_on, double g_off) {
    require_idle("add_switch");
    check_name("add_switch", "the component name", name);  // the value messages quote the name
    pwl::checks::require_on_conductance("add_switch", name, "g_on", g_on);
    pwl::checks::require_off_conductance("add_switch", name, "g_off", g_off);
    pool_.add_switch(add_two_terminal("add_switch", name, n_pos, n_neg, BranchKind::Switch), g_on, g_off);
    return *this;
}

// ---------------------------------------------------------------- switch-level transistors

CircuitBuilder& CircuitBuilder::add_mosfet(std::string_view name, std::string_view drain, std::string_view source,
                                           double R_on, double R_off, bool body_diode, double V_F) {
    require_idle("add_mosfet");
    check_name("add_mosfet", "the component name", name);  // the value messages quote the name
    pwl::checks::require_switch_resistance("add_mosfet", name, "R_on", R_on);
    pwl::checks::require_switch_resistance("add_mosfet", name, "R_off", R_off);
    pwl::checks::require_finite("add_mosfet", name, "V_F", V_F);
    // With a body diode the call is delegated with fixed diode conductances of 1000 S on and 1e-9
    // S off. The delegate repeats the idle and value checks.
    if (body_diode) return add_mosfet_with_body_diode(name, drain, source, R_on, R_off, V_F, 1000.0, 1e-9);
    // The pool takes conductances, so each resistance is inverted.
    pool_.add_switch(add_two_terminal("add_mosfet", name, drain, source, BranchKind::Switch), 1.0 / R_on,
                     1.0 / R_off);
    return *this;
}

CircuitBuilder& CircuitBuilder::add_mosfet_with_body_diode(std::string_view name, std::string_view drain,
                                                           std::string_view source, double R_on, double R_off,
                                                           double V_F, double g_on_diode, double g_off_diode) {
    require_idle("add_mosfet_with_body_diode");
    static constexpr std::string_view op = "add_mosfet_with_body_diode";
    check_name(op, "the component name", name);
    check_node_names(op, {drain, source});
    pwl::checks::require_switch_resistance(op, name, "R_on", R_on);
    pwl::checks::require_switch_resistance(op, name, "R_off", R_off);
    check_diode_values(op, name, "g_on_diode", g_on_diode, "g_off_diode", g_off_diode, "V_F", V_F);
    const std::string body = suffixed(name, "_body");
    // Both the switch name and the derived "_body" name are checked free before any node or branch
    // is created.
    require_free_branch_names({name, body});
    const std::int32_t d = get_or_create_node(drain), s = get_or_create_node(source);
    pool_.add_switch(add_branch(name, d, s, BranchKind::Switch), 1.0 / R_on, 1.0 / R_off);
    // The diode runs from source to drain, antiparallel to the switch. Its branch id comes right
    // after the switch's, so its switch index is one higher.
    pool_.add_diode(add_branch(body, s, d, BranchKind::Switch), g_on_diode, g_off_diode, V_F);
    return *this;
}

// Same switch model as add_mosfet, but there is never a reverse diode.
CircuitBuilder& CircuitBuilder::add_igbt(std::string_view name, std::string_view collector,
                                         std::string_view emitter, double R_on, double R_off) {
    require_idle("add_igbt");
    check_name("add_igbt", "the component name", name);  // the value messages quote the name
    pwl::checks::require_switch_resistance("add_igbt", name, "R_on", R_on);
    pwl::checks::require_switch_resistance("add_igbt", name, "R_off", R_off);
    pool_.add_switch(add_two_terminal("add_igbt", name, collector, emitter, BranchKind::Switch), 1.0 / R_on,
                     1.0 / R_off);
    return *this;
}

}  // namespace builder
