#pragma once
// Cooperative cancellation: long analyses poll a caller-supplied callback between units of work and throw
// Cancelled when it returns false.
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

namespace analysis {

// Returns false to stop the operation that polls it. An empty function never cancels.
using ShouldContinueFn = std::function<bool()>;

class Cancelled : public std::runtime_error {
public:
    // progress_index < 0 means "not applicable" and is left out of the text.
    Cancelled(std::string name, std::int32_t progress_index)
        : std::runtime_error(compose(name, progress_index)), name(std::move(name)), progress_index(progress_index) {}
    Cancelled(const Cancelled&) = default;
    Cancelled& operator=(const Cancelled&) = default;
    ~Cancelled() override = default;

    std::string name;
    std::int32_t progress_index = -1;

private:
    static std::string compose(const std::string& name, std::int32_t progress_index) {
        std::string text = "analysis '" + name + "' cancelled";
        if (progress_index >= 0) text += " at progress index " + std::to_string(progress_index);
        return text;
    }
};

// A continue check that need not run every step (a poll for Ctrl-C that the caller adds): a fast loop may ask it
// only every kSparseCheckEvery steps. It travels as a ShouldContinueFn like any other; loops find it by its type.
struct SparseCheck {
    std::function<bool()> check;
    bool operator()() const { return check(); }
};
inline constexpr std::uint32_t kSparseCheckEvery = 64;
inline bool is_sparse_check(const ShouldContinueFn& f) { return f.target<SparseCheck>() != nullptr; }

// Throws Cancelled(name, progress_index) when should_continue holds a callable that returns false.
inline void check_cancelled(const ShouldContinueFn& should_continue, const char* name, std::int32_t progress_index) {
    if (should_continue && !should_continue()) throw Cancelled(name, progress_index);
}

}  // namespace analysis

namespace pwl {
using analysis::ShouldContinueFn;
}  // namespace pwl
