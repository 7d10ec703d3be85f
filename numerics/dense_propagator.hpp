#pragma once
// x = P·(b + c) for the dense propagator P = -A⁻¹ of a small segment (column-major, order n <= kMaxDenseOrder):
// the product a cached step makes instead of two sparse substitutions. The cache's solve and the fixed-step
// run's regular steps both call it, so both round alike: every entry of x sums its terms in column order.
#include <cstdint>

namespace pwl {

// Bound of the dense propagator's order, whatever the cache's setting: the product works on stack buffers.
inline constexpr std::int64_t kMaxDenseOrder = 64;

// *p as one scalar load that the compiler does not merge with its neighbours into a paired one: a value just
// stored on its own cannot be forwarded from the store buffer into a load wider than the store (a stall of a
// dozen cycles), and the steps read back what they just wrote entry by entry.
__attribute__((always_inline)) inline double scalar_load(const double* p) noexcept {
    double v = *p;
#if defined(__x86_64__) || defined(__i386__)
    asm("" : "+x"(v));
#endif
    return v;
}

namespace dense_detail {

// r = b + c entry by entry (b was just written entry by entry).
__attribute__((always_inline)) inline double rhs_entry(const double* b, const double* c, std::int64_t j) noexcept {
    return scalar_load(b + j) + c[j];
}

// Order known at compile time: the loops unroll into straight-line code and r stays in registers (a stack copy
// would be read back in pairs, the same stall again); the order of the sums is unchanged.
template <int N>
__attribute__((always_inline)) inline void product_fixed(const double* p, const double* b, const double* c,
                                                         double* x) noexcept {
    double r[N];
    for (int j = 0; j < N; ++j) r[j] = rhs_entry(b, c, j);
    double acc[N];
    for (int i = 0; i < N; ++i) acc[i] = p[i] * r[0];
    for (int j = 1; j < N; ++j)
        for (int i = 0; i < N; ++i) acc[i] += p[j * N + i] * r[j];
    for (int i = 0; i < N; ++i) x[i] = acc[i];
}

inline void product_any(const double* p, std::int64_t n, const double* b, const double* c, double* x) noexcept {
    double r[kMaxDenseOrder];
    for (std::int64_t j = 0; j < n; ++j) r[j] = rhs_entry(b, c, j);
    double acc[kMaxDenseOrder];
    for (std::int64_t i = 0; i < n; ++i) acc[i] = p[i] * r[0];
    for (std::int64_t j = 1; j < n; ++j) {
        const double* pj = p + j * n;
        const double rj = r[j];
        for (std::int64_t i = 0; i < n; ++i) acc[i] += pj[i] * rj;
    }
    for (std::int64_t i = 0; i < n; ++i) x[i] = acc[i];
}

}  // namespace dense_detail

// b may be x. 1 <= n <= kMaxDenseOrder.
__attribute__((always_inline)) inline void dense_propagate(const double* P, std::int64_t n, const double* b,
                                                           const double* c, double* x) noexcept {
    switch (n) {
        case 1: dense_detail::product_fixed<1>(P, b, c, x); return;
        case 2: dense_detail::product_fixed<2>(P, b, c, x); return;
        case 3: dense_detail::product_fixed<3>(P, b, c, x); return;
        case 4: dense_detail::product_fixed<4>(P, b, c, x); return;
        case 5: dense_detail::product_fixed<5>(P, b, c, x); return;
        case 6: dense_detail::product_fixed<6>(P, b, c, x); return;
        case 7: dense_detail::product_fixed<7>(P, b, c, x); return;
        case 8: dense_detail::product_fixed<8>(P, b, c, x); return;
        default: dense_detail::product_any(P, n, b, c, x); return;
    }
}

}  // namespace pwl
