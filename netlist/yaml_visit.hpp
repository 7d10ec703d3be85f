#pragma once
// The loader's visit budget. Aliases make one node reachable from many places, so the work of walking a tree
// is not bounded by the document's size; every key lookup (charged by the map's size, since lookups scan) and
// every list element visited is charged to the budget of the load in progress on this thread.
#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <yaml-cpp/node/node.h>

namespace yaml::detail {

// Installs a budget of `limit` visits for the current thread until destroyed. Outside such a scope nothing is
// charged (load_device called on its own).
class VisitBudgetScope {
public:
    explicit VisitBudgetScope(std::size_t limit);
    ~VisitBudgetScope();
    VisitBudgetScope(const VisitBudgetScope&) = delete;
    VisitBudgetScope& operator=(const VisitBudgetScope&) = delete;

private:
    std::size_t limit_;
    std::size_t used_ = 0;
    VisitBudgetScope* outer_;
    friend void charge(std::size_t n);
};

// Records, for the current thread until destroyed, which keys `lookup` asks of which map, so that the keys no
// reader asked for can be named afterwards. A map is told apart by its position in the document (an alias shares
// its node, and so its position). Keys are the readers' string literals.
class ReadKeysScope {
public:
    ReadKeysScope();
    ~ReadKeysScope();
    ReadKeysScope(const ReadKeysScope&) = delete;
    ReadKeysScope& operator=(const ReadKeysScope&) = delete;

    // Null when nothing was ever looked up in the map.
    const std::vector<const char*>* keys_read(const YAML::Node& map) const;
    // What an optional reader wanted of `key` in `map` when it found something else there, so that the reader's
    // default stood in for it; null otherwise.
    const char* kept_default(const YAML::Node& map, const std::string& key) const;

private:
    std::unordered_map<int, std::vector<const char*>> read_;
    // Per map: (key, what its reader wanted).
    std::unordered_map<int, std::vector<std::pair<const char*, const char*>>> defaulted_;
    ReadKeysScope* outer_;
    friend YAML::Node lookup(const YAML::Node& map, const char* key);
    friend void note_default(const YAML::Node& map, const char* key, const char* wanted);
};

// Throws std::runtime_error once the running load's budget is spent.
void charge(std::size_t n);
// map[key] without inserting anything, recorded for the running ReadKeysScope; a scalar `map` raises the library's
// subscript error.
YAML::Node lookup(const YAML::Node& map, const char* key);
// Records, for the running ReadKeysScope, that the optional `key` of `map` held something other than `wanted`
// (a phrase such as "a scalar") and kept its default.
void note_default(const YAML::Node& map, const char* key, const char* wanted = "a scalar");
// Charges one visit per element of a sequence before it is walked.
void charge_elements(const YAML::Node& seq);
// "a sequence", "a map", "nothing" or "a scalar", for messages.
const char* shape_of(const YAML::Node& n);

}  // namespace yaml::detail
