/*
 * Dual<N> carries a value and N partial derivatives. Its operators and the elementary functions
 * below apply the sum, product, quotient and chain rules to each partial. A law evaluated once, on
 * inputs made by variable(), therefore yields its value and one exact row of partials. Plain
 * doubles convert implicitly to constants with zero partials, and the mixed double/dual overloads
 * skip the partial arithmetic for them. Comparisons and value_of read only the value, so a law may
 * branch, and the partials returned are those of the branch taken.
 */
#pragma once
// Forward-mode dual numbers: a value plus N exact partial derivatives.
// The smooth device laws are written once on these, so every refresh stamp gets its Jacobian for free.
#include <array>
#include <cmath>
#include <cstddef>

namespace models {

template <std::size_t N>
struct Dual {
    // At most three partials, one for each seeded input.
    static_assert(N >= 1 && N <= 3, "device laws use one to three partials");
    static constexpr std::size_t size = N;

    double v = 0.0;
    std::array<double, N> d{};  // d[k] = d(value)/d(seed k)

    constexpr Dual() = default;
    // A constant: zero partials. Implicit so laws can mix constants and duals freely.
    constexpr Dual(double x) : v(x) {}  // NOLINT(google-explicit-constructor)
    constexpr Dual(double x, const std::array<double, N>& partials) : v(x), d(partials) {}

    // An independent variable seeded with partial 1 in its own slot.
    static constexpr Dual variable(double x, std::size_t slot) {
        // slot must be below N; every other partial stays at 0.
        Dual r(x);
        r.d[slot] = 1.0;
        return r;
    }

    constexpr double value() const noexcept { return v; }
    constexpr double partial(std::size_t k) const noexcept { return d[k]; }

    Dual& operator+=(const Dual& o) noexcept {
        v += o.v;
        for (std::size_t k = 0; k < N; ++k) d[k] += o.d[k];
        return *this;
    }
    Dual& operator-=(const Dual& o) noexcept {
        v -= o.v;
        for (std::size_t k = 0; k < N; ++k) d[k] -= o.d[k];
        return *this;
    }
    // Product rule. The partials are updated before v because they need the old value. Example
    // with N = 1: (2, 3)·(4, 5) gives d = 3·4 + 2·5 = 22 and v = 8.
    Dual& operator*=(const Dual& o) noexcept {
        for (std::size_t k = 0; k < N; ++k) d[k] = d[k] * o.v + v * o.d[k];
        v *= o.v;
        return *this;
    }
    // Quotient rule through q = a/b: d(a/b) = (da − q·db)/b. Example: (6, 1)/(2, 1) gives q = 3
    // and d = (1 − 3)/2 = −1.
    Dual& operator/=(const Dual& o) noexcept {
        const double inv = 1.0 / o.v;
        const double q = v * inv;
        for (std::size_t k = 0; k < N; ++k) d[k] = (d[k] - q * o.d[k]) * inv;
        v = q;
        return *this;
    }
    // Adding or subtracting a constant leaves the partials unchanged; multiplying by a constant
    // scales all of them.
    Dual& operator+=(double c) noexcept { v += c; return *this; }
    Dual& operator-=(double c) noexcept { v -= c; return *this; }
    Dual& operator*=(double c) noexcept {
        v *= c;
        for (auto& x : d) x *= c;
        return *this;
    }
    // Uses one reciprocal for the value and every partial.
    Dual& operator/=(double c) noexcept { return *this *= (1.0 / c); }
};

using Dual1 = Dual<1>;
using Dual2 = Dual<2>;
using Dual3 = Dual<3>;

// ---- arithmetic ----
template <std::size_t N> inline Dual<N> operator+(Dual<N> a) noexcept { return a; }
template <std::size_t N> inline Dual<N> operator-(Dual<N> a) noexcept {
    a.v = -a.v;
    for (auto& x : a.d) x = -x;
    return a;
}
template <std::size_t N> inline Dual<N> operator+(Dual<N> a, const Dual<N>& b) noexcept { return a += b; }
template <std::size_t N> inline Dual<N> operator-(Dual<N> a, const Dual<N>& b) noexcept { return a -= b; }
template <std::size_t N> inline Dual<N> operator*(Dual<N> a, const Dual<N>& b) noexcept { return a *= b; }
template <std::size_t N> inline Dual<N> operator/(Dual<N> a, const Dual<N>& b) noexcept { return a /= b; }
template <std::size_t N> inline Dual<N> operator+(Dual<N> a, double c) noexcept { return a += c; }
template <std::size_t N> inline Dual<N> operator+(double c, Dual<N> a) noexcept { return a += c; }
template <std::size_t N> inline Dual<N> operator-(Dual<N> a, double c) noexcept { return a -= c; }
// Built as (−a) + c so that the partials change sign.
template <std::size_t N> inline Dual<N> operator-(double c, const Dual<N>& a) noexcept { return -a + c; }
template <std::size_t N> inline Dual<N> operator*(Dual<N> a, double c) noexcept { return a *= c; }
template <std::size_t N> inline Dual<N> operator*(double c, Dual<N> a) noexcept { return a *= c; }
template <std::size_t N> inline Dual<N> operator/(Dual<N> a, double c) noexcept { return a /= c; }
// c/a runs the full quotient rule on a constant dual.
template <std::size_t N> inline Dual<N> operator/(double c, const Dual<N>& a) noexcept { return Dual<N>(c) /= a; }

// Comparisons look at the value only (branch selection inside laws).
template <std::size_t N> inline bool operator<(const Dual<N>& a, const Dual<N>& b) noexcept { return a.v < b.v; }
template <std::size_t N> inline bool operator>(const Dual<N>& a, const Dual<N>& b) noexcept { return a.v > b.v; }
template <std::size_t N> inline bool operator<=(const Dual<N>& a, const Dual<N>& b) noexcept { return a.v <= b.v; }
template <std::size_t N> inline bool operator>=(const Dual<N>& a, const Dual<N>& b) noexcept { return a.v >= b.v; }

// ---- elementary functions: f(a) with partials f'(a) * da ----
namespace dual_detail {
// Builds f(a) from a precomputed value f and derivative df, multiplying each of a's partials by
// df.
template <std::size_t N>
inline Dual<N> chain(const Dual<N>& a, double f, double df) noexcept {
    Dual<N> r(f);
    for (std::size_t k = 0; k < N; ++k) r.d[k] = df * a.d[k];
    return r;
}
}  // namespace dual_detail

// e^x is its own derivative, so a single exp call serves both.
template <std::size_t N> inline Dual<N> exp(const Dual<N>& a) noexcept {
    const double e = std::exp(a.v);
    return dual_detail::chain(a, e, e);
}
// e^a - 1 without cancellation near 0.
template <std::size_t N> inline Dual<N> expm1(const Dual<N>& a) noexcept {
    // The derivative of expm1 is e^x, not expm1 itself.
    return dual_detail::chain(a, std::expm1(a.v), std::exp(a.v));
}
template <std::size_t N> inline Dual<N> log(const Dual<N>& a) noexcept {
    return dual_detail::chain(a, std::log(a.v), 1.0 / a.v);
}
template <std::size_t N> inline Dual<N> log1p(const Dual<N>& a) noexcept {
    return dual_detail::chain(a, std::log1p(a.v), 1.0 / (1.0 + a.v));
}
// The root is computed once and used for both the value and the derivative 1/(2√x).
template <std::size_t N> inline Dual<N> sqrt(const Dual<N>& a) noexcept {
    const double s = std::sqrt(a.v);
    return dual_detail::chain(a, s, 0.5 / s);
}
template <std::size_t N> inline Dual<N> sin(const Dual<N>& a) noexcept {
    return dual_detail::chain(a, std::sin(a.v), std::cos(a.v));
}
template <std::size_t N> inline Dual<N> cos(const Dual<N>& a) noexcept {
    return dual_detail::chain(a, std::cos(a.v), -std::sin(a.v));
}
// tanh' = 1 − tanh², taken from the same tanh call.
template <std::size_t N> inline Dual<N> tanh(const Dual<N>& a) noexcept {
    const double t = std::tanh(a.v);
    return dual_detail::chain(a, t, 1.0 - t * t);
}
template <std::size_t N> inline Dual<N> atan(const Dual<N>& a) noexcept {
    return dual_detail::chain(a, std::atan(a.v), 1.0 / (1.0 + a.v * a.v));
}
// Power rule for a constant exponent: p·a^(p−1).
template <std::size_t N> inline Dual<N> pow(const Dual<N>& a, double p) noexcept {
    const double f = std::pow(a.v, p);
    return dual_detail::chain(a, f, p * std::pow(a.v, p - 1.0));
}
// sqrt(a^2 + c^2) for a constant c, without overflow of the squares.
template <std::size_t N> inline Dual<N> hypot(const Dual<N>& a, double c) noexcept {
    // The derivative is a/r. At r = 0, when a and c are both zero, the partials are set to 0.
    const double r = std::hypot(a.v, c);
    return dual_detail::chain(a, r, r > 0 ? a.v / r : 0.0);
}
template <std::size_t N> inline Dual<N> square(const Dual<N>& a) noexcept { return a * a; }
// A value of exactly 0 keeps a's partials unchanged, because the test a.v < 0 is false.
template <std::size_t N> inline Dual<N> abs(const Dual<N>& a) noexcept { return a.v < 0 ? -a : a; }

// Value of a plain double or a dual; lets templated laws branch on values.
inline double value_of(double x) noexcept { return x; }
// Gives templated laws one spelling that works for both double and dual arguments.
template <std::size_t N> inline double value_of(const Dual<N>& a) noexcept { return a.v; }

}  // namespace models
