#pragma once
// YAML netlists: a document with a `circuit:` map (optional `nodes:` list, required `devices:` list) and an
// optional `simulation:` map, read into a populated CircuitBuilder and a SimulationOptions record. yaml-cpp does
// the parsing; this loader only walks its node tree and drives the builder, whose own checks stay in force.
//
// Errors: std::runtime_error for the loader's own messages ("yaml::load_string: ...", "yaml::load: ...") and the
// YAML library's parse, conversion and subscript errors; the builder's errors pass through unchanged. A failed
// load returns nothing: the partly built circuit is destroyed with the exception.
//
// Before the tree is built a document must be UTF-8 (or UTF-16/32 with the byte-order mark or zero bytes the
// library detects), refused at the first bad byte with its line and column, and no map may repeat a key
// ("duplicate key '<key>' at line L, column C (first at line F)"): lookups would see only the first.
// Untrusted documents are also bounded: at most kMaxDocumentBytes of text, kMaxNodes nodes and kMaxDepth levels
// of nesting ("nested too deep"). Aliases share nodes, so a small document can name a huge
// tree; every element and key the loader visits is charged to a budget proportional to the document's node count,
// and a document that overruns it is refused instead of walked.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <yaml-cpp/node/node.h>

#include "circuit/builder.hpp"
#include "solvers/records.hpp"

namespace yaml {

inline constexpr std::size_t kMaxDocumentBytes = 16u << 20;
inline constexpr std::size_t kMaxNodes = 1u << 19;
inline constexpr int kMaxDepth = 64;

struct LoadedCircuit {
    builder::CircuitBuilder builder;
    solver::SimulationOptions options;
};

// Parses `text` (its first document) and builds the circuit device by device, in document order. Keys that no
// reader asks for are allowed; when `notes` is given, it receives one sentence, beginning "yaml: ", for each
// thing in a loaded document that has no effect, in document order: such a key (named by its path, as
// 'simulation.t_stop', with its line), a `simulation` that is no map, and an optional key whose value is no
// scalar, so that its default stands (as 'circuit.devices[2].V_th' holding a list or left empty). A long list is
// cut after 100 with a count of the rest.
LoadedCircuit load_string(const std::string& text, std::vector<std::string>* notes = nullptr);
// Reads exactly the file at `path` (no expansion of any kind) and loads it. Only a regular file is read: it is
// opened without blocking and checked first, so a FIFO, a device or a directory fails at once with
// "yaml::load_file: could not open '<path>': not a regular file". Opening or reading fails with
// "yaml::load_file: could not open '<path>'" (a NUL or a byte outside UTF-8 in the path is shown escaped); every
// later failure is rethrown as std::runtime_error "yaml::load_file('<path>'): <inner message>".
LoadedCircuit load_file(const std::string& path, std::vector<std::string>* notes = nullptr);

// Reads the `simulation:` map into `options`; absent or non-scalar keys keep the record's defaults (load_string
// notes the non-scalar ones). store_every 0 throws std::invalid_argument; any scalar integrator is kept as its
// name.
void load_simulation(solver::SimulationOptions& options, const YAML::Node& map);
// Adds one device entry (index counts from 0 in `devices:`) to the builder. An entry that is no map throws
// std::runtime_error naming the index and line.
void load_device(builder::CircuitBuilder& b, const YAML::Node& entry, std::size_t index);

// Readers of one device map. A key is usable when the map holds it with a scalar value; a list or a map counts
// as missing (required readers) or absent (optional readers). A usable scalar that does not convert throws
// std::runtime_error "yaml::load: '<key>' must be <kind>, got '<text>' (line L, column C)".
// One scalar converted, with the error above naming `key`.
double as_double(const YAML::Node& v, const char* key);
std::string as_string(const YAML::Node& v, const char* key);
double require_double(const YAML::Node& map, std::size_t index, const std::string& type, const char* key);
std::string require_node(const YAML::Node& map, std::size_t index, const std::string& type, const char* key);
double optional_double(const YAML::Node& map, const char* key, double fallback);
bool optional_bool(const YAML::Node& map, const char* key);
std::uint64_t optional_u64(const YAML::Node& map, const char* key, std::uint64_t fallback);
std::string optional_string(const YAML::Node& map, const char* key, const std::string& fallback);
// 'name' when the map has a scalar name; else "#<index> (<type>)", or "#<index>" for an empty type.
std::string device_label(const YAML::Node& map, std::size_t index, const std::string& type);
[[noreturn]] void missing_field_error(const YAML::Node& map, std::size_t index, const std::string& type,
                                      const char* key);

}  // namespace yaml
