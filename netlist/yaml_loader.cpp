// Document layout, the simulation section, the typed readers and the size, depth and alias bounds.
#include "netlist/yaml_loader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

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
thread_local ReadKeysScope* t_read = nullptr;
}  // namespace

VisitBudgetScope::VisitBudgetScope(std::size_t limit) : limit_(limit), outer_(t_budget) { t_budget = this; }
VisitBudgetScope::~VisitBudgetScope() { t_budget = outer_; }

ReadKeysScope::ReadKeysScope() : outer_(t_read) { t_read = this; }
ReadKeysScope::~ReadKeysScope() { t_read = outer_; }

const std::vector<const char*>* ReadKeysScope::keys_read(const YAML::Node& map) const {
    const auto it = read_.find(map.Mark().pos);
    return it == read_.end() ? nullptr : &it->second;
}

const char* ReadKeysScope::kept_default(const YAML::Node& map, const std::string& key) const {
    const auto it = defaulted_.find(map.Mark().pos);
    if (it == defaulted_.end()) return nullptr;
    for (const auto& [k, wanted] : it->second)
        if (key == k) return wanted;
    return nullptr;
}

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
    if (t_read != nullptr && map.IsMap()) {
        std::vector<const char*>& keys = t_read->read_[map.Mark().pos];
        if (std::none_of(keys.begin(), keys.end(), [key](const char* k) { return std::strcmp(k, key) == 0; }))
            keys.push_back(key);
    }
    return map[key];
}

void note_default(const YAML::Node& map, const char* key, const char* wanted) {
    if (t_read == nullptr || !map.IsMap()) return;
    auto& keys = t_read->defaulted_[map.Mark().pos];
    if (std::none_of(keys.begin(), keys.end(), [key](const auto& k) { return std::strcmp(k.first, key) == 0; }))
        keys.emplace_back(key, wanted);
}

void charge_elements(const YAML::Node& seq) { charge(seq.size()); }

const char* shape_of(const YAML::Node& n) {
    if (n.IsSequence()) return "a sequence";
    if (n.IsMap()) return "a map";
    if (n.IsNull()) return "nothing";
    return "a scalar";
}

}  // namespace detail

namespace {

using detail::lookup;
using detail::shape_of;

constexpr std::size_t kVisitsPerNode = 16;
constexpr std::size_t kVisitFloor = 1u << 16;

// Length of the well-formed UTF-8 sequence at s[i], or 0 when the bytes there are not one (overlong forms,
// surrogates and code points above U+10FFFF included).
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) return 1;
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (s.size() - i < len) return 0;
    if (b(i + 1) < lo || b(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < len; ++k)
        if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
    return len;
}

// The text with NULs and bytes outside well-formed UTF-8 shown as escapes, for messages.
std::string printable(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t len = s[i] == '\0' ? 0 : utf8_sequence(s, i);
        if (len == 0) {
            out += s[i] == '\0' ? std::string("\\0")
                                 : fmt::format("\\x{:02X}", static_cast<unsigned char>(s[i]));
            ++i;
        } else {
            out.append(s, i, len);
            i += len;
        }
    }
    return out;
}

// A key for a message: printable, and cut after kShownKeyBytes (at a character boundary) with "...".
constexpr std::size_t kShownKeyBytes = 64;
std::string shown_key(std::string_view key) {
    if (key.size() <= kShownKeyBytes) return printable(key);
    std::size_t cut = kShownKeyBytes;
    while (cut > 0 && (static_cast<unsigned char>(key[cut]) & 0xC0) == 0x80) --cut;
    return printable(key.substr(0, cut)) + "...";
}

// yaml-cpp reads a document that starts with a UTF-16 or UTF-32 byte-order mark or zero byte in that encoding
// (and hands out UTF-8); everything else it takes as UTF-8 without checking it.
bool read_as_utf8(std::string_view s) {
    if (s.size() < 2) return s.empty() || s[0] != '\0';
    const auto b0 = static_cast<unsigned char>(s[0]), b1 = static_cast<unsigned char>(s[1]);
    return b0 != 0 && b1 != 0 && !(b0 == 0xFE && b1 == 0xFF) && !(b0 == 0xFF && b1 == 0xFE);
}

// Refuses a document that is not UTF-8, at the first bad byte: its messages would carry broken characters.
void require_utf8(std::string_view s) {
    if (!read_as_utf8(s)) return;
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t len = utf8_sequence(s, i);
        if (len == 0) {
            throw std::runtime_error(fmt::format(
                "yaml::load_string: the document is not valid UTF-8 (byte 0x{:02X} at line {}, column {})",
                static_cast<unsigned char>(s[i]), line, column));
        }
        if (s[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
        i += len;
    }
}

// First pass over the parser's events: counts nodes and nesting before yaml-cpp builds (and later frees) a
// tree, so that a hostile document never reaches the recursive parts of the library deeply. It also refuses a
// map that repeats a key: lookups would see only the first, silently dropping the rest.
class ShapeGuard final : public YAML::EventHandler {
public:
    std::size_t nodes() const noexcept { return nodes_; }

    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t) override { node(nullptr, {}); }
    void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        // The anchored text was kept and hashed once: an alias used as a key in many maps costs no more.
        const auto it = scalar_anchors_.find(anchor);
        node(it == scalar_anchors_.end() ? nullptr : &it->second, mark);
    }
    void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  const std::string& value) override {
        if (anchor != YAML::NullAnchor) {  // an alias of it may be a key
            const KeyText& kept = scalar_anchors_[anchor] = keep(value);
            node(&kept, mark);
        } else if (at_key()) {
            const KeyText kept = keep(value);
            node(&kept, mark);
        } else {
            node(nullptr, mark);
        }
    }
    void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                         YAML::EmitterStyle::value) override {
        enter(mark, false);
    }
    void OnSequenceEnd() override { leave(); }
    void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
        enter(mark, true);
    }
    void OnMapEnd() override { leave(); }

private:
    // A key's text (kept in texts_) with its hash.
    struct KeyText {
        std::string_view text;
        std::size_t hash = 0;
        bool operator==(const KeyText& o) const noexcept { return hash == o.hash && text == o.text; }
    };
    struct KeyHash {
        std::size_t operator()(const KeyText& k) const noexcept { return k.hash; }
    };
    struct Level {
        bool map = false;
        bool at_key = true;
        std::unordered_map<KeyText, int, KeyHash> key_lines;  // scalar keys seen in this map, with their lines
    };

    KeyText keep(const std::string& value) {
        const std::string& kept = texts_.emplace_back(value);
        return {kept, std::hash<std::string_view>()(kept)};
    }
    bool at_key() const noexcept { return !levels_.empty() && levels_.back().map && levels_.back().at_key; }

    void count() {
        if (++nodes_ > kMaxNodes) {
            throw std::runtime_error(
                fmt::format("yaml::load_string: the document holds more than {} nodes", kMaxNodes));
        }
    }
    // One node at the current position; `key_text` is its text when it is a scalar.
    void node(const KeyText* key_text, const YAML::Mark& mark) {
        count();
        if (levels_.empty() || !levels_.back().map) return;
        Level& level = levels_.back();
        const bool is_key = level.at_key;
        level.at_key = !level.at_key;
        if (!is_key || key_text == nullptr) return;
        const auto [it, fresh] = level.key_lines.emplace(*key_text, mark.line + 1);
        if (!fresh) {
            throw std::runtime_error(fmt::format(
                "yaml::load_string: duplicate key '{}' at line {}, column {} (first at line {})",
                shown_key(key_text->text), mark.line + 1, mark.column + 1, it->second));
        }
    }
    void enter(const YAML::Mark& mark, bool map) {
        node(nullptr, mark);
        if (levels_.size() >= static_cast<std::size_t>(kMaxDepth)) {
            throw std::runtime_error(fmt::format(
                "yaml::load_string: the document is nested too deep (more than {} levels, line {})", kMaxDepth,
                mark.line + 1));
        }
        levels_.emplace_back();
        levels_.back().map = map;
    }
    void leave() {
        if (!levels_.empty()) levels_.pop_back();
    }

    std::size_t nodes_ = 0;
    std::vector<Level> levels_;
    std::deque<std::string> texts_;  // scalar keys and anchored scalars; stable addresses for the views
    std::unordered_map<YAML::anchor_t, KeyText> scalar_anchors_;
};

bool usable(const YAML::Node& n) { return n.IsDefined() && n.IsScalar(); }

// An optional key's value when usable. A value that is there but no scalar (a list, a map, or left empty) counts
// as absent; it is recorded so that the load can say the default stood in for it.
std::optional<YAML::Node> optional_value(const YAML::Node& map, const char* key) {
    YAML::Node v = lookup(map, key);
    if (usable(v)) return v;
    if (v.IsDefined()) detail::note_default(map, key);
    return std::nullopt;
}

// The library's conversion error names neither the key nor the text; this one does, with the position.
template <class T>
T converted(const YAML::Node& v, const char* key, const char* kind) {
    try {
        return v.as<T>();
    } catch (const YAML::BadConversion&) {
        const std::string got = v.IsScalar() ? "'" + shown_key(v.Scalar()) + "'" : shape_of(v);
        throw std::runtime_error(fmt::format("yaml::load: '{}' must be {}, got {} (line {}, column {})",
                                             printable(key), kind, got, v.Mark().line + 1, v.Mark().column + 1));
    }
}

}  // namespace

double as_double(const YAML::Node& v, const char* key) { return converted<double>(v, key, "a number"); }
std::string as_string(const YAML::Node& v, const char* key) { return converted<std::string>(v, key, "a scalar"); }

// ---------------------------------------------------------------- readers

std::string device_label(const YAML::Node& map, std::size_t index, const std::string& type) {
    const YAML::Node name = map.IsMap() ? lookup(map, "name") : YAML::Node();
    if (usable(name)) return "'" + as_string(name, "name") + "'";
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
    return as_double(v, key);
}

std::string require_node(const YAML::Node& map, std::size_t index, const std::string& type, const char* key) {
    const YAML::Node v = lookup(map, key);
    if (!usable(v)) missing_field_error(map, index, type, key);
    return as_string(v, key);
}

double optional_double(const YAML::Node& map, const char* key, double fallback) {
    const std::optional<YAML::Node> v = optional_value(map, key);
    return v ? as_double(*v, key) : fallback;
}

bool optional_bool(const YAML::Node& map, const char* key) {
    const std::optional<YAML::Node> v = optional_value(map, key);
    return v ? converted<bool>(*v, key, "true or false") : false;
}

std::uint64_t optional_u64(const YAML::Node& map, const char* key, std::uint64_t fallback) {
    const std::optional<YAML::Node> v = optional_value(map, key);
    return v ? converted<std::uint64_t>(*v, key, "an integer >= 0") : fallback;
}

std::string optional_string(const YAML::Node& map, const char* key, const std::string& fallback) {
    const std::optional<YAML::Node> v = optional_value(map, key);
    return v ? as_string(*v, key) : fallback;
}

// ---------------------------------------------------------------- things without effect

namespace {

// At most this many notes are kept; one more says how many were left out.
constexpr std::size_t kMaxNotes = 100;

// Notes every key of a map that a reader looked into which no reader asked for, and every optional key whose
// value was no scalar (so its default stood), with its line. What lies under such a key is not walked; maps no
// reader looked into (the skipped entries of a list) are not judged. Each node is walked once, however many
// aliases lead to it.
class UnreadKeys {
public:
    // Notes go to `notes` while `count`, the number of notes so far, is below kMaxNotes; `count` counts on.
    UnreadKeys(const detail::ReadKeysScope& read, std::vector<std::string>& notes, std::size_t& count)
        : read_(read), notes_(notes), count_(count) {}

    void walk(const YAML::Node& n, const std::string& path) {
        if (!n.IsMap() && !n.IsSequence()) return;
        if (!seen_.insert(n.Mark().pos).second) return;
        if (n.IsSequence()) {
            std::size_t i = 0;
            for (const YAML::Node& item : n) walk(item, fmt::format("{}[{}]", path, i++));
            return;
        }
        const std::vector<const char*>* read = read_.keys_read(n);
        if (read == nullptr) return;
        for (const auto& kv : n) {
            const YAML::Node& key = kv.first;
            const std::string text = key.IsScalar() ? key.Scalar() : std::string("<") + shape_of(key) + ">";
            const std::string child = path.empty() ? shown_key(text) : path + "." + shown_key(text);
            const bool asked = key.IsScalar() && std::any_of(read->begin(), read->end(), [&](const char* k) {
                                   return text == k;
                               });
            const char* wanted = asked ? read_.kept_default(n, text) : nullptr;
            if (wanted != nullptr) {
                const YAML::Node& v = kv.second;
                if (++count_ <= kMaxNotes)
                    notes_.push_back(fmt::format("yaml: '{}' (line {}) is {}, not {}; the default stands", child,
                                                 key.Mark().line + 1, v.IsNull() ? "empty" : shape_of(v), wanted));
            } else if (asked) {
                walk(kv.second, child);
            } else if (++count_ <= kMaxNotes) {
                notes_.push_back(fmt::format("yaml: '{}' (line {}) is not a key the loader reads; it has no effect",
                                             child, key.Mark().line + 1));
            }
        }
    }

private:
    const detail::ReadKeysScope& read_;
    std::vector<std::string>& notes_;
    std::size_t& count_;
    std::unordered_set<int> seen_;
};

// The line of `key` in `map`, for a note about its value (whose own position may be on a later line).
int key_line(const YAML::Node& map, const char* key) {
    detail::charge(map.size());
    for (const auto& kv : map)
        if (kv.first.IsScalar() && kv.first.Scalar() == key) return kv.first.Mark().line + 1;
    return 0;
}

}  // namespace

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
    // Any scalar is kept as the name, for the caller (no run reads it).
    o.integrator = optional_string(map, "integrator", d.integrator);
    o.rtol = optional_double(map, "rtol", d.rtol);
    o.atol = optional_double(map, "atol", d.atol);
    o.dt_init = optional_double(map, "dt_init", d.dt_init);
}

// ---------------------------------------------------------------- document

LoadedCircuit load_string(const std::string& text, std::vector<std::string>* notes) {
    if (text.size() > kMaxDocumentBytes) {
        throw std::runtime_error(fmt::format("yaml::load_string: the document is {} bytes; the limit is {} bytes",
                                             text.size(), kMaxDocumentBytes));
    }
    require_utf8(text);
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
        // The parser quotes single bytes of the text (an unknown escape holds half a character).
        throw std::runtime_error(std::string("yaml::load_string: malformed YAML \u2014 ") + printable(e.what()));
    }
    const detail::VisitBudgetScope budget(kVisitsPerNode * nodes + kVisitFloor);
    std::optional<detail::ReadKeysScope> read;
    if (notes != nullptr) read.emplace();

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
            if (n.IsScalar()) out.builder.get_or_create_node(as_string(n, "nodes"));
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
    std::vector<std::string> found;
    if (sim.IsDefined() && sim.IsMap()) {
        load_simulation(out.options, sim);
    } else if (notes != nullptr && sim.IsDefined() && !sim.IsNull()) {
        found.push_back(fmt::format("yaml: 'simulation' (line {}) is {}, not a map of options; it is ignored",
                                    key_line(root, "simulation"), shape_of(sim)));
    }
    if (notes != nullptr) {
        std::size_t count = found.size();
        UnreadKeys(*read, found, count).walk(root, "");
        if (count > kMaxNotes)
            found.push_back(fmt::format("yaml: {} more things without effect are not listed", count - kMaxNotes));
        *notes = std::move(found);
    }
    return out;
}

LoadedCircuit load_file(const std::string& path, std::vector<std::string>* notes) {
    // A NUL would end the name the system sees early, so another file would be opened: refused. The path is
    // shown with NULs and broken characters escaped, since they would end or break the message.
    const std::string shown = printable(path);
    const std::string cannot_open = fmt::format("yaml::load_file: could not open '{}'", shown);
    if (path.find('\0') != std::string::npos) throw std::runtime_error(cannot_open);
    // Opened without blocking and checked before reading: a FIFO without a writer would block the open (with
    // the interpreter lock held), and a device or a directory has no document to read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error(cannot_open);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw std::runtime_error(cannot_open + ": not a regular file");
    }
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(::fdopen(fd, "r"), &std::fclose);
    if (!f) {
        ::close(fd);
        throw std::runtime_error(cannot_open);
    }
    std::string text;
    std::string chunk(std::size_t{1} << 16, '\0');
    for (;;) {
        const std::size_t got = std::fread(chunk.data(), 1, chunk.size(), f.get());
        if (got == 0) break;
        if (got > kMaxDocumentBytes - text.size()) {
            throw std::runtime_error(
                fmt::format("yaml::load_file('{}'): the file is larger than {} bytes", shown, kMaxDocumentBytes));
        }
        text.append(chunk, 0, got);
    }
    if (std::ferror(f.get())) throw std::runtime_error(cannot_open);
    try {
        return load_string(text, notes);
    } catch (const std::exception& e) {
        throw std::runtime_error(fmt::format("yaml::load_file('{}'): {}", shown, e.what()));
    }
}

}  // namespace yaml
