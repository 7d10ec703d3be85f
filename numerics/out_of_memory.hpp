#pragma once
// Memory that ran out making something a message can name.
#include <memory>
#include <new>
#include <string>
#include <utility>

namespace analysis {

// A std::bad_alloc, as the failed allocation was (a MemoryError in Python), carrying the words that name what was
// being made, so that a caller which catches bad_alloc to name its own store can tell the two apart.
class OutOfMemory : public std::bad_alloc {
public:
    explicit OutOfMemory(std::string message) : message_(std::make_shared<const std::string>(std::move(message))) {}
    const char* what() const noexcept override { return message_->c_str(); }

private:
    std::shared_ptr<const std::string> message_;  // shared: copying the exception cannot throw
};

}  // namespace analysis
