/*
 * Validation helpers that refuse a device value before it is stamped. Each require_* throws
 * std::invalid_argument with the operation, device and argument in its message, and returns
 * without side effects when the value passes. The *_ok predicates hold the non-throwing resistance
 * and inductance rules that require_resistance and require_inductance reuse, so a query and a
 * check of the same kind cannot disagree.
 */
#include "circuit/value_checks.hpp"

#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

namespace pwl::checks {

// The third test catches tiny magnitudes: R = 1e-320 is finite and non-zero, but 1/R overflows to
// infinity, so it is refused. Negative R passes.
bool resistance_ok(double R) noexcept { return std::isfinite(R) && R != 0.0 && std::isfinite(1.0 / R); }

bool inductance_ok(double L) noexcept { return std::isfinite(L) && L != 0.0 && std::isfinite(1.0 / L); }

bool capacitance_ok(double C) noexcept { return std::isfinite(C); }

void require_finite(std::string_view op, std::string_view device, std::string_view arg, double v) {
    if (!std::isfinite(v))
        throw std::invalid_argument(fmt::format(
            "{}(\"{}\"): {} must be finite (got {}); a non-finite value turns every later solution into NaN", op,
            device, arg, v));
}

void require_angular_frequency(std::string_view op, std::string_view device, std::string_view arg, double f) {
    require_finite(op, device, arg, f);
    // A finite f can still overflow once scaled: f = 1e308 is finite, but 1e308 times the 2π
    // factor is infinite, so it throws here after require_finite passed.
    if (!std::isfinite(6.283185307179586 * f))
        throw std::invalid_argument(fmt::format(
            "{}(\"{}\"): {} = {} is too large: its angular frequency 2π·{} overflows a double, so the "
            "phase 2π·{}·t is NaN at t = 0 and infinite after it",
            op, device, arg, f, arg, arg));
}

void require_resistance(std::string_view op, std::string_view device, std::string_view arg, double R) {
    if (!resistance_ok(R))
        throw std::invalid_argument(fmt::format(
            "{}(\"{}\"): {} must be non-zero and finite (got {}); the circuit stores the conductance 1/{}, so 0 "
            "would stamp an infinite conductance and a non-finite value a zero or NaN one.",
            op, device, arg, R, arg));
}

void require_inductance(std::string_view op, std::string_view device, std::string_view arg, double L) {
    if (!inductance_ok(L))
        throw std::invalid_argument(fmt::format(
            "{}(\"{}\"): {} must be non-zero and finite (got {}); the trapezoidal companion conductance h/(2·{}) "
            "divides by it",
            op, device, arg, L, arg));
}

void require_capacitance(std::string_view op, std::string_view device, std::string_view arg, double C) {
    // Only finiteness is enforced, so zero and negative capacitances are accepted.
    require_finite(op, device, arg, C);
}

void require_on_conductance(std::string_view op, std::string_view device, std::string_view arg, double g) {
    // The negated comparison also rejects NaN, which fails every ordered comparison; g = 0 throws
    // because a closed device needs some conductance.
    if (!std::isfinite(g) || !(g > 0.0))
        throw std::invalid_argument(fmt::format(
            "{}(\"{}\"): {} must be > 0 and finite (got {}); a conducting device without conductance leaves its "
            "terminals unconnected",
            op, device, arg, g));
}

void require_off_conductance(std::string_view op, std::string_view device, std::string_view arg, double g) {
    // The same negated form as above, so NaN and any negative value throw while exactly 0 passes.
    if (!std::isfinite(g) || !(g >= 0.0))
        throw std::invalid_argument(fmt::format(
            "{}(\"{}\"): {} must be >= 0 and finite (got {}); a negative off-state conductance would make the "
            "blocking device a power source",
            op, device, arg, g));
}

void require_switch_resistance(std::string_view op, std::string_view device, std::string_view arg, double R) {
    // Stricter than require_resistance: a negative R throws here too, and so does a subnormal R
    // whose reciprocal overflows.
    if (!(R > 0.0) || !std::isfinite(R) || !std::isfinite(1.0 / R))
        throw std::invalid_argument(fmt::format(
            "{}(\"{}\"): {} must be > 0 and finite, with a finite conductance 1/{} (got {})", op, device, arg, arg,
            R));
}

}  // namespace pwl::checks
