#pragma once
// Parameter checks of the block adders and step factories: a value that would make a model divide by zero, run to
// NaN or integrate backwards is refused when the block is added, naming the block, rather than turning into NaN
// mid-run.
#include <cmath>
#include <stdexcept>
#include <string>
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

// The same with why the block needs it: "{where}: {what} must be finite and > 0 (got {v}); {why}".
inline void require_positive(std::string_view where, std::string_view what, double v, std::string_view why) {
    if (!std::isfinite(v) || !(v > 0.0))
        throw std::invalid_argument(fmt::format("{}: {} must be finite and > 0 (got {}); {}", where, what, v, why));
}

inline void require_non_negative(std::string_view where, std::string_view what, double v) {
    if (!std::isfinite(v) || v < 0.0)
        throw std::invalid_argument(fmt::format("{}: {} must be finite and >= 0, got {}", where, what, v));
}

// An induction machine's leakage factor 1 - L_m^2/(L_s·L_r) is positive for every real machine; at or below zero
// the leakage inductance it implies is zero or negative. NaN fails.
inline bool leakage_is_physical(double L_s, double L_r, double L_m) { return L_m * L_m < L_s * L_r; }

// "L_m^2=... must be < L_s*L_r=..." with the caller's names for the three inductances.
inline std::string leakage_violation(std::string_view s_name, double L_s, std::string_view r_name, double L_r,
                                     std::string_view m_name, double L_m) {
    return fmt::format("{}^2={} must be < {}*{}={}", m_name, L_m * L_m, s_name, r_name, L_s * L_r);
}

inline void require_physical_leakage(std::string_view where, std::string_view s_name, double L_s,
                                     std::string_view r_name, double L_r, std::string_view m_name, double L_m) {
    if (!leakage_is_physical(L_s, L_r, L_m))
        throw std::invalid_argument(fmt::format("{}: unphysical leakage: {}", where,
                                                leakage_violation(s_name, L_s, r_name, L_r, m_name, L_m)));
}

}  // namespace blockchain
