// Document layout, the simulation section, the typed readers and the size, depth and alias bounds.
#include "netlist/yaml_loader.hpp"

#include <cstdio>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/node/parse.h>
#include <yaml-cpp/parser.h>
#include <yaml-cpp/yaml.h>

#include "netlist/yaml_visit.hpp"

namespace yaml {

namespace detail {

namespace {
thread_local VisitBudgetScope* t_budget = nullptr;
}  // namespace

VisitBudgetScope::VisitBudgetScope(std::size_t limit) : limit_(limit), outer_(t_budget) { t_budget = this; }
VisitBudgetScope::~VisitBudgetScope() { t_budget = outer_; }

void charge(std::size_t n) {
    VisitBudgetScope* b = t_budget;
    if (b == nullptr) return;
    if (n > b->limit_ - b->used_) {
        throw std::runtime_error(fmt::format(
            "yaml::load_string: aliases expand the document beyond {} node visits; refusing to walk it", b->limit_));
    }
    b->used_ += n;
}

YAML::Node lookup(const YAML::Node& map, const char* key) {
    charge(map.IsMap() ? map.size() + 1 : 1);
    return map[key];
}

void charge_elements(const YAML::Node& seq) { charge(seq.size()); }

}  // namespace detail

namespace {

using detail::lookup;

constexpr std::size_t kVisitsPerNode = 16;
constexpr std::size_t kVisitFloor = 1u << 16;

// First pass over the parser's events: counts nodes and nesting before yaml-cpp builds (and later frees) a
// tree, so that a hostile document never reaches the recursive parts of the library deeply.
class ShapeGuard final : public YAML::EventHandler {
public:
    std::size_t nodes() const noexcept { return nodes_; }

    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t) override { count(); }
    void OnAlias(const YAML::Mark&, YAML::anchor_t) override { count(); }
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override { count(); }
    void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                         YAML::EmitterStyle::value) override {
        enter(mark);
    }
    void OnSequenceEnd() override { --depth_; }
    void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
        enter(mark);
    }
    void OnMapEnd() override { --depth_; }

private:
    void count() {
        if (++nodes_ > kMaxNodes) {
            throw std::runtime_error(
                fmt::format("yaml::load_string: the document holds more than {} nodes", kMaxNodes));
        }
    }
    void enter(const YAML::Mark& mark) {
        count();
        if (++depth_ > kMaxDepth) {
            throw std::runtime_error(fmt::format(
                "yaml::load_string: the document is nested too deep (more than {} levels, line {})", kMaxDepth,
                mark.line + 1));
        }
    }

    std::size_t nodes_ = 0;
    int depth_ = 0;
};

bool usable(const YAML::Node& n) { return n.IsDefined() && n.IsScalar(); }

}  // namespace

// ---------------------------------------------------------------- readers

std::string device_label(const YAML::Node& map, std::size_t index, const std::string& type) {
    const YAML::Node name = map.IsMap() ? lookup(map, "name") : YAML::Node();
    if (usable(name)) return "'" + name.as<std::string>() + "'";
    if (!type.empty()) return fmt::format("#{} ({})", index, type);
    return fmt::format("#{}", index);
}

void missing_field_error(const YAML::Node& map, std::size_t index, const std::string& type, const char* key) {
    throw std::runtime_error(
        fmt::format("yaml::load: device {} is missing required field '{}'", device_label(map, index, type), key));
}

double require_double(const YAML::Node& map, std::size_t index, const std::string& type, const char* key) {
    const YAML::Node v = lookup(map, key);
    if (!usable(v)) missing_field_error(map, index, type, key);
    return v.as<double>();
}

std::string require_node(const YAML::Node& map, std::size_t index, const std::string& type, const char* key) {
    const YAML::Node v = lookup(map, key);
    if (!usable(v)) missing_field_error(map, index, type, key);
    return v.as<std::string>();
}

double optional_double(const YAML::Node& map, const char* key, double fallback) {
    const YAML::Node v = lookup(map, key);
    return usable(v) ? v.as<double>() : fallback;
}

bool optional_bool(const YAML::Node& map, const char* key) {
    const YAML::Node v = lookup(map, key);
    return usable(v) ? v.as<bool>() : false;
}

std::uint64_t optional_u64(const YAML::Node& map, const char* key, std::uint64_t fallback) {
    const YAML::Node v = lookup(map, key);
    return usable(v) ? v.as<std::uint64_t>() : fallback;
}

std::string optional_string(const YAML::Node& map, const char* key, const std::string& fallback) {
    const YAML::Node v = lookup(map, key);
    return usable(v) ? v.as<std::string>() : fallback;
}

// ---------------------------------------------------------------- simulation section

void load_simulation(solver::SimulationOptions& o, const YAML::Node& map) {
    const solver::SimulationOptions d;
    o.t_start = optional_double(map, "t_start", d.t_start);
    o.t_end = optional_double(map, "t_end", d.t_end);
    o.dt = optional_double(map, "dt", d.dt);
    o.store_every = optional_u64(map, "store_every", d.store_every);
    if (o.store_every == 0) {
        throw std::invalid_argument(
            "simulation.store_every must be >= 1 (1 = record every step); 0 would record nothing.");
    }
    o.enable_newton_line_search = optional_bool(map, "enable_newton_line_search");
    o.enable_newton_lm = optional_bool(map, "enable_newton_lm");
    o.enable_substep_state_correction = optional_bool(map, "enable_substep_state_correction");
    o.max_event_iterations = optional_u64(map, "max_event_iterations", d.max_event_iterations);
    // The record keeps this count signed; a count beyond its range means "no practical limit", as the largest.
    const std::uint64_t newton =
        optional_u64(map, "max_newton_iterations", static_cast<std::uint64_t>(d.max_newton_iterations));
    constexpr auto kMaxSigned = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    o.max_newton_iterations = static_cast<std::int64_t>(newton > kMaxSigned ? kMaxSigned : newton);
    o.tol_newton_dx = optional_double(map, "tol_newton_dx", d.tol_newton_dx);
    o.tol_newton_res = optional_double(map, "tol_newton_res", d.tol_newton_res);
    o.integrator = optional_string(map, "integrator", d.integrator);
    o.rtol = optional_double(map, "rtol", d.rtol);
    o.atol = optional_double(map, "atol", d.atol);
    o.dt_init = optional_double(map, "dt_init", d.dt_init);
}

// ---------------------------------------------------------------- document

LoadedCircuit load_string(const std::string& text) {
    if (text.size() > kMaxDocumentBytes) {
        throw std::runtime_error(fmt::format("yaml::load_string: the document is {} bytes; the limit is {} bytes",
                                             text.size(), kMaxDocumentBytes));
    }
    YAML::Node root;
    std::size_t nodes = 0;
    try {
        {
            std::stringstream events(text);
            YAML::Parser parser(events);
            ShapeGuard guard;
            parser.HandleNextDocument(guard);
            nodes = guard.nodes();
        }
        root = YAML::Load(text);
    } catch (const YAML::ParserException& e) {
        throw std::runtime_error(std::string("yaml::load_string: malformed YAML \u2014 ") + e.what());
    }
    const detail::VisitBudgetScope budget(kVisitsPerNode * nodes + kVisitFloor);

    if (!root.IsMap()) {
        throw std::runtime_error(
            "yaml::load_string: top-level YAML must be a map with 'circuit:' and optional 'simulation:'");
    }
    LoadedCircuit out;
    const YAML::Node circuit = lookup(root, "circuit");
    if (!circuit.IsDefined() || !circuit.IsMap()) {
        throw std::runtime_error("yaml::load_string: missing required top-level key 'circuit:'");
    }
    const YAML::Node nodes_list = lookup(circuit, "nodes");
    if (nodes_list.IsDefined() && nodes_list.IsSequence()) {
        detail::charge_elements(nodes_list);
        for (const YAML::Node& n : nodes_list) {
            if (n.IsScalar()) out.builder.get_or_create_node(n.as<std::string>());
        }
    }
    const YAML::Node devices = lookup(circuit, "devices");
    if (!devices.IsDefined() || !devices.IsSequence()) {
        throw std::runtime_error("yaml::load_string: missing required key 'circuit.devices:' (must be a sequence)");
    }
    detail::charge_elements(devices);
    std::size_t i = 0;
    for (const YAML::Node& entry : devices) load_device(out.builder, entry, i++);

    const YAML::Node sim = lookup(root, "simulation");
    if (sim.IsDefined() && sim.IsMap()) load_simulation(out.options, sim);
    return out;
}

LoadedCircuit load_file(const std::string& path) {
    // A NUL would end the name the system sees early, so another file would be opened: refused, and shown as
    // "\0" since it would also end the message.
    if (path.find('\0') != std::string::npos) {
        std::string shown;
        for (char c : path) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
        throw std::runtime_error(fmt::format("yaml::load_file: could not open '{}'", shown));
    }
    const std::string cannot_open = fmt::format("yaml::load_file: could not open '{}'", path);
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "r"), &std::fclose);
    if (!f) throw std::runtime_error(cannot_open);
    std::string text;
    std::string chunk(std::size_t{1} << 16, '\0');
    for (;;) {
        const std::size_t got = std::fread(chunk.data(), 1, chunk.size(), f.get());
        if (got == 0) break;
        if (got > kMaxDocumentBytes - text.size()) {
            throw std::runtime_error(
                fmt::format("yaml::load_file('{}'): the file is larger than {} bytes", path, kMaxDocumentBytes));
        }
        text.append(chunk, 0, got);
    }
    // A directory opens but does not read.
    if (std::ferror(f.get())) throw std::runtime_error(cannot_open);
    try {
        return load_string(text);
    } catch (const std::exception& e) {
        throw std::runtime_error(fmt::format("yaml::load_file('{}'): {}", path, e.what()));
    }
}

}  // namespace yaml
