#pragma once
// Parameter checks of the plant-block adders: a value that would make a model divide by zero or integrate
// backwards is refused when the block is added, naming the block, rather than turning into NaN mid-run.
#include <cmath>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

namespace blockchain {

inline void require_finite(std::string_view where, std::string_view what, double v) {
    if (!std::isfinite(v)) throw std::invalid_argument(fmt::format("{}: {} must be finite, got {}", where, what, v));
}

inline void require_positive(std::string_view where, std::string_view what, double v) {
    if (!std::isfinite(v) || !(v > 0.0))
        throw std::invalid_argument(fmt::format("{}: {} must be finite and > 0, got {}", where, what, v));
}

inline void require_non_negative(std::string_view where, std::string_view what, double v) {
    if (!std::isfinite(v) || v < 0.0)
        throw std::invalid_argument(fmt::format("{}: {} must be finite and >= 0, got {}", where, what, v));
}

}  // namespace blockchain
