#pragma once
// Union-find over dense slots with path halving, for grouping nodes by the branches that join them.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pwl {

class UnionFind {
public:
    explicit UnionFind(std::size_t slots) : parent_(slots) {
        for (std::size_t i = 0; i < slots; ++i) parent_[i] = static_cast<std::int32_t>(i);
    }
    std::int32_t find(std::int32_t x) {
        while (parent_[at(x)] != x) {
            parent_[at(x)] = parent_[at(parent_[at(x)])];
            x = parent_[at(x)];
        }
        return x;
    }
    // Hangs the set of `root` (a root) under `to`.
    void link(std::int32_t root, std::int32_t to) { parent_[at(root)] = to; }

private:
    static std::size_t at(std::int32_t x) { return static_cast<std::size_t>(x); }
    std::vector<std::int32_t> parent_;
};

}  // namespace pwl
