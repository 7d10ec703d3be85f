// In-house left-looking sparse LU (Gilbert-Peierls) with partial pivoting and path-restricted
// refactorisation.
#include "numerics/sparse.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>

#include <Eigen/OrderingMethods>
#include <fmt/format.h>

namespace sparse {
namespace {

using cplx = std::complex<double>;

inline double magnitude(double v) { return std::fabs(v); }
// hypot is a slow library call in the pivot search; the plain root is exact enough wherever its square neither
// overflows nor underflows, and hypot takes the rest (inf and NaN included).
inline double magnitude(const cplx& v) {
    const double s = v.real() * v.real() + v.imag() * v.imag();
    if (s >= 1e-290 && s <= 1e290) return std::sqrt(s);
    return std::hypot(v.real(), v.imag());
}

// NaN counts as non-zero: it must reach the factors and the pivot tests, not vanish.
inline bool nonzero(double v) { return !(v == 0.0); }
inline bool nonzero(const cplx& v) { return !(v.real() == 0.0) || !(v.imag() == 0.0); }

inline bool finite(double v) { return std::isfinite(v); }
inline bool finite(const cplx& v) { return std::isfinite(v.real()) && std::isfinite(v.imag()); }

inline double reciprocal(double v) { return 1.0 / v; }
// Smith's division for finite non-zero values (the library operator goes through a slow call); the library keeps
// the special cases.
inline cplx reciprocal(const cplx& v) {
    const double a = v.real(), b = v.imag();
    if (!std::isfinite(a) || !std::isfinite(b) || (a == 0.0 && b == 0.0)) return cplx(1.0) / v;
    if (std::fabs(b) <= std::fabs(a)) {
        const double r = b / a, d = a + b * r;
        return cplx(1.0 / d, -r / d);
    }
    const double r = a / b, d = b + a * r;
    return cplx(r / d, -1.0 / d);
}

// y -= a * b. The complex form is written out: the library operator guards every product for
// inf/NaN recovery through a slow call, which the inner loops cannot afford.
inline void mul_sub(double& y, double a, double b) { y -= a * b; }
inline void mul_sub(cplx& y, const cplx& a, const cplx& b) {
    const double ar = a.real(), ai = a.imag(), br = b.real(), bi = b.imag();
    y = cplx(y.real() - (ar * br - ai * bi), y.imag() - (ar * bi + ai * br));
}
inline double mul(double a, double b) { return a * b; }
inline cplx mul(const cplx& a, const cplx& b) {
    return cplx(a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real());
}

// Column ranges of a column-major matrix, compressed or not.
template <typename T>
struct Columns {
    const int* outer;
    const int* nnz;
    const int* inner;
    const T* values;
    explicit Columns(const SparseMatrixT<T>& A)
        : outer(A.outerIndexPtr()), nnz(A.innerNonZeroPtr()), inner(A.innerIndexPtr()), values(A.valuePtr()) {}
    int begin(int c) const { return outer[c]; }
    int end(int c) const { return nnz ? outer[c] + nnz[c] : outer[c + 1]; }
};

// Pattern of A + A^T without the diagonal, as sorted, duplicate-free neighbour lists (CSR form).
template <typename T>
void symmetric_adjacency(const SparseMatrixT<T>& A, std::vector<int>& ptr, std::vector<int>& adj) {
    const int n = static_cast<int>(A.cols());
    const Columns<T> cols(A);
    std::vector<int> count(n + 1, 0);
    for (int j = 0; j < n; ++j)
        for (int p = cols.begin(j); p < cols.end(j); ++p) {
            const int i = cols.inner[p];
            if (i == j) continue;
            ++count[i];
            ++count[j];
        }
    ptr.assign(n + 1, 0);
    for (int i = 0; i < n; ++i) ptr[i + 1] = ptr[i] + count[i];
    adj.assign(ptr[n], 0);
    std::vector<int> fill(ptr.begin(), ptr.end() - 1);
    for (int j = 0; j < n; ++j)
        for (int p = cols.begin(j); p < cols.end(j); ++p) {
            const int i = cols.inner[p];
            if (i == j) continue;
            adj[fill[i]++] = j;
            adj[fill[j]++] = i;
        }
    // Sort, drop duplicates and compact.
    int out = 0;
    for (int i = 0; i < n; ++i) {
        const int b = ptr[i], e = ptr[i + 1];
        std::sort(adj.begin() + b, adj.begin() + e);
        const int start = out;
        for (int p = b; p < e; ++p)
            if (p == b || adj[p] != adj[p - 1]) adj[out++] = adj[p];
        ptr[i] = start;
    }
    ptr[n] = out;
    adj.resize(out);
}

// Reverse Cuthill-McKee: list of vertices in processing order.
std::vector<int> reverse_cuthill_mckee(int n, const std::vector<int>& ptr, const std::vector<int>& adj) {
    std::vector<int> order;
    order.reserve(n);
    std::vector<char> visited(n, 0);
    auto degree = [&](int v) { return ptr[v + 1] - ptr[v]; };
    std::vector<int> queue;
    queue.reserve(n);
    std::vector<int> collected;
    while (static_cast<int>(order.size()) < n) {
        int start = -1;
        for (int v = 0; v < n; ++v)
            if (!visited[v] && (start < 0 || degree(v) < degree(start))) start = v;
        visited[start] = 1;
        queue.clear();
        queue.push_back(start);
        for (std::size_t head = 0; head < queue.size(); ++head) {
            const int v = queue[head];
            order.push_back(v);
            collected.clear();
            for (int p = ptr[v]; p < ptr[v + 1]; ++p) {
                const int w = adj[p];
                if (!visited[w]) {
                    visited[w] = 1;
                    collected.push_back(w);
                }
            }
            std::stable_sort(collected.begin(), collected.end(),
                             [&](int a, int b) { return degree(a) < degree(b); });
            queue.insert(queue.end(), collected.begin(), collected.end());
        }
    }
    std::reverse(order.begin(), order.end());
    return order;
}

// Non-recursive depth-first search from `start`. `successor_column(node)` gives the factor column
// whose pattern leads on from node (-1 for a leaf), `successors(j)` the rows it leads to. Visited nodes are
// stamped; each is pushed onto the output stack reach[top..) after all its successors, so reading from top is a
// topological order.
struct Successors {
    const int* rows;
    int begin, end;
};
template <typename SuccessorColumn, typename SuccessorRows>
inline int depth_first_by(int start, int stamp, int top, int* mark, int* stack, int* resume, int* reach,
                          SuccessorColumn successor_column, SuccessorRows successors) {
    int head = 0;
    stack[0] = start;
    while (head >= 0) {
        const int node = stack[head];
        const int j = successor_column(node);
        const Successors next = j < 0 ? Successors{nullptr, 0, 0} : successors(j);
        if (mark[node] != stamp) {
            mark[node] = stamp;
            resume[head] = next.begin;
        }
        bool done = true;
        for (int p = resume[head]; p < next.end; ++p) {
            const int i = next.rows[p];
            if (mark[i] == stamp) continue;
            resume[head] = p + 1;
            stack[++head] = i;
            done = false;
            break;
        }
        if (done) {
            --head;
            reach[--top] = node;
        }
    }
    return top;
}

// The search through L columns: `column_end(j)` is the end of the searched part of L column j.
template <typename SuccessorColumn, typename ColumnEnd>
inline int depth_first(int start, int stamp, int top, int* mark, int* stack, int* resume, int* reach,
                       const int* Lp, const int* Li, SuccessorColumn successor_column, ColumnEnd column_end) {
    return depth_first_by(start, stamp, top, mark, stack, resume, reach, successor_column,
                          [Lp, Li, column_end](int j) { return Successors{Li, Lp[j], column_end(j)}; });
}

// Columns per panel in the dense trailing part of a factorisation, and the L column length from
// which a factorisation switches to panels.
constexpr int kPanel = 8;
constexpr int kPanelEntryLength = 48;

// x[0..B) -= coef[0..B) * l for one row of a panel. Written with explicit two-lane vectors: the
// compiler does not pair these by itself.
template <int B>
inline void panel_update(double* x, const double* coef, double l) {
    typedef double v2 __attribute__((vector_size(16)));
    const v2 lv = {l, l};
    for (int q = 0; q < B; q += 2) {
        v2 a, c;
        __builtin_memcpy(&a, x + q, sizeof a);
        __builtin_memcpy(&c, coef + q, sizeof c);
        a -= c * lv;
        __builtin_memcpy(x + q, &a, sizeof a);
    }
}
template <int B>
inline void panel_update(cplx* x, const cplx* coef, const cplx& l) {
    for (int q = 0; q < B; ++q) mul_sub(x[q], coef[q], l);
}

// The update of a panel (rows of B interleaved lanes at slot places) by the columns t0.. of a supernode block
// (rows R, values V by row with room for cap columns, s columns; pivot rows: first_row, then R[0..s-1)): the
// coefficient rows by forward substitution in the block's triangle, copied contiguously to c, then each common
// row R[s-1..ld) by one pass over them. block_rows updates the rows R[i0..i1) by nv coefficient rows, V pointing
// at the first coefficient's column of row 0.
template <int B, typename T>
inline void block_rows(T* X, const int* slot, const int* R, int i0, int i1, const T* V, int cap, int nv, const T* c) {
    for (int i = i0; i < i1; ++i) {
        T* x = X + static_cast<std::size_t>(slot[R[i]]) * B;
        const T* vp = V + static_cast<std::size_t>(i) * cap;
        for (int v = 0; v < nv; ++v)
            for (int q = 0; q < B; ++q) mul_sub(x[q], c[v * B + q], vp[v]);
    }
}
template <int B, typename T>
inline void block_update(T* X, const int* slot, const int* R, const T* V, int cap, int ld, int s, int t0, int first_row,
                         T* c) {
    const T* Vt = V + t0;
    for (int u = t0; u < s; ++u) {
        // Row u-1 of the block is the pivot row of column u; its entries of columns t0..u-1 update it.
        const int i = u - 1;
        if (u > t0) block_rows<B>(X, slot, R, i, i + 1, Vt, cap, u - t0, c);
        const T* xu = X + static_cast<std::size_t>(slot[u == 0 ? first_row : R[i]]) * B;
        std::copy(xu, xu + B, c + (u - t0) * B);
    }
    block_rows<B>(X, slot, R, s - 1, ld, Vt, cap, s - t0, c);
}

// The real form works in two-lane vectors on the lane pairs of mask M only: the panel's columns that do not
// depend on a block (all their coefficients zero) skip it. Two rows at a time, so that each coefficient load
// serves both.
template <unsigned M>
void block_rows_real(double* X, const int* slot, const int* R, int i0, int i1, const double* V, int cap, int nv,
                     const double* c) {
    typedef double v2 __attribute__((vector_size(16)));
    auto load = [](const double* p) {
        v2 a;
        __builtin_memcpy(&a, p, sizeof a);
        return a;
    };
    auto store = [](double* p, v2 a) { __builtin_memcpy(p, &a, sizeof a); };
    constexpr bool p0 = M & 1u, p1 = M & 2u, p2 = M & 4u, p3 = M & 8u;
    const v2 zero = {0.0, 0.0};
    int i = i0;
    for (; i + 1 < i1; i += 2) {
        double* x0 = X + static_cast<std::size_t>(slot[R[i]]) * 8;
        double* x1 = X + static_cast<std::size_t>(slot[R[i + 1]]) * 8;
        v2 a0 = p0 ? load(x0) : zero, a1 = p1 ? load(x0 + 2) : zero, a2 = p2 ? load(x0 + 4) : zero,
           a3 = p3 ? load(x0 + 6) : zero;
        v2 b0 = p0 ? load(x1) : zero, b1 = p1 ? load(x1 + 2) : zero, b2 = p2 ? load(x1 + 4) : zero,
           b3 = p3 ? load(x1 + 6) : zero;
        const double* vp0 = V + static_cast<std::size_t>(i) * cap;
        const double* vp1 = vp0 + cap;
        for (int v = 0; v < nv; ++v) {
            const double* cv = c + v * 8;
            const v2 l0 = {vp0[v], vp0[v]}, l1 = {vp1[v], vp1[v]};
            if (p0) {
                const v2 cc = load(cv);
                a0 -= cc * l0;
                b0 -= cc * l1;
            }
            if (p1) {
                const v2 cc = load(cv + 2);
                a1 -= cc * l0;
                b1 -= cc * l1;
            }
            if (p2) {
                const v2 cc = load(cv + 4);
                a2 -= cc * l0;
                b2 -= cc * l1;
            }
            if (p3) {
                const v2 cc = load(cv + 6);
                a3 -= cc * l0;
                b3 -= cc * l1;
            }
        }
        if (p0) store(x0, a0), store(x1, b0);
        if (p1) store(x0 + 2, a1), store(x1 + 2, b1);
        if (p2) store(x0 + 4, a2), store(x1 + 4, b2);
        if (p3) store(x0 + 6, a3), store(x1 + 6, b3);
    }
    if (i < i1) {
        double* x0 = X + static_cast<std::size_t>(slot[R[i]]) * 8;
        v2 a0 = p0 ? load(x0) : zero, a1 = p1 ? load(x0 + 2) : zero, a2 = p2 ? load(x0 + 4) : zero,
           a3 = p3 ? load(x0 + 6) : zero;
        const double* vp0 = V + static_cast<std::size_t>(i) * cap;
        for (int v = 0; v < nv; ++v) {
            const double* cv = c + v * 8;
            const v2 l0 = {vp0[v], vp0[v]};
            if (p0) a0 -= load(cv) * l0;
            if (p1) a1 -= load(cv + 2) * l0;
            if (p2) a2 -= load(cv + 4) * l0;
            if (p3) a3 -= load(cv + 6) * l0;
        }
        if (p0) store(x0, a0);
        if (p1) store(x0 + 2, a1);
        if (p2) store(x0 + 4, a2);
        if (p3) store(x0 + 6, a3);
    }
}

// The same with four-lane vectors where the processor has them (the library is built for the baseline
// instruction set): mask H over the two lane halves, four rows at a time. The same products and differences in the
// same order as the two-lane form, so the factors do not depend on which of them ran.
template <unsigned H>
__attribute__((target("avx2"))) void block_rows_wide(double* X, const int* slot, const int* R, int i0, int i1,
                                                     const double* V, int cap, int nv, const double* c) {
    typedef double v4 __attribute__((vector_size(32)));
    typedef double v4u __attribute__((vector_size(32), aligned(8), may_alias));  // unaligned access to doubles
#define TV_LOAD4(p) (*reinterpret_cast<const v4u*>(p))
#define TV_STORE4(p, a) (*reinterpret_cast<v4u*>(p) = (a))
    constexpr bool h0 = H & 1u, h1 = H & 2u;
    const v4 zero = {0.0, 0.0, 0.0, 0.0};
    int i = i0;
    for (; i + 3 < i1; i += 4) {
        double* x0 = X + static_cast<std::size_t>(slot[R[i]]) * 8;
        double* x1 = X + static_cast<std::size_t>(slot[R[i + 1]]) * 8;
        double* x2 = X + static_cast<std::size_t>(slot[R[i + 2]]) * 8;
        double* x3 = X + static_cast<std::size_t>(slot[R[i + 3]]) * 8;
        v4 a0 = h0 ? TV_LOAD4(x0) : zero, a1 = h1 ? TV_LOAD4(x0 + 4) : zero;
        v4 b0 = h0 ? TV_LOAD4(x1) : zero, b1 = h1 ? TV_LOAD4(x1 + 4) : zero;
        v4 d0 = h0 ? TV_LOAD4(x2) : zero, d1 = h1 ? TV_LOAD4(x2 + 4) : zero;
        v4 e0 = h0 ? TV_LOAD4(x3) : zero, e1 = h1 ? TV_LOAD4(x3 + 4) : zero;
        const double* vp0 = V + static_cast<std::size_t>(i) * cap;
        const double* vp1 = vp0 + cap;
        const double* vp2 = vp1 + cap;
        const double* vp3 = vp2 + cap;
        for (int v = 0; v < nv; ++v) {
            const double* cv = c + v * 8;
            const v4 l0 = {vp0[v], vp0[v], vp0[v], vp0[v]}, l1 = {vp1[v], vp1[v], vp1[v], vp1[v]};
            const v4 l2 = {vp2[v], vp2[v], vp2[v], vp2[v]}, l3 = {vp3[v], vp3[v], vp3[v], vp3[v]};
            if (h0) {
                const v4 cc = TV_LOAD4(cv);
                a0 -= cc * l0;
                b0 -= cc * l1;
                d0 -= cc * l2;
                e0 -= cc * l3;
            }
            if (h1) {
                const v4 cc = TV_LOAD4(cv + 4);
                a1 -= cc * l0;
                b1 -= cc * l1;
                d1 -= cc * l2;
                e1 -= cc * l3;
            }
        }
        if (h0) TV_STORE4(x0, a0), TV_STORE4(x1, b0), TV_STORE4(x2, d0), TV_STORE4(x3, e0);
        if (h1) TV_STORE4(x0 + 4, a1), TV_STORE4(x1 + 4, b1), TV_STORE4(x2 + 4, d1), TV_STORE4(x3 + 4, e1);
    }
    for (; i < i1; ++i) {
        double* x0 = X + static_cast<std::size_t>(slot[R[i]]) * 8;
        v4 a0 = h0 ? TV_LOAD4(x0) : zero, a1 = h1 ? TV_LOAD4(x0 + 4) : zero;
        const double* vp0 = V + static_cast<std::size_t>(i) * cap;
        for (int v = 0; v < nv; ++v) {
            const double* cv = c + v * 8;
            const v4 l0 = {vp0[v], vp0[v], vp0[v], vp0[v]};
            if (h0) a0 -= TV_LOAD4(cv) * l0;
            if (h1) a1 -= TV_LOAD4(cv + 4) * l0;
        }
        if (h0) TV_STORE4(x0, a0);
        if (h1) TV_STORE4(x0 + 4, a1);
    }
#undef TV_LOAD4
#undef TV_STORE4
}

template <>
inline void block_update<8, double>(double* X, const int* slot, const int* R, const double* V, int cap, int ld, int s,
                                    int t0, int first_row, double* c) {
    using Rows = void (*)(double*, const int*, const int*, int, int, const double*, int, int, const double*);
    static constexpr Rows by_mask[16] = {
        nullptr,                 block_rows_real<1>,  block_rows_real<2>,  block_rows_real<3>,
        block_rows_real<4>,      block_rows_real<5>,  block_rows_real<6>,  block_rows_real<7>,
        block_rows_real<8>,      block_rows_real<9>,  block_rows_real<10>, block_rows_real<11>,
        block_rows_real<12>,     block_rows_real<13>, block_rows_real<14>, block_rows_real<15>};
    // A lane whose pivot rows are all zero stays zero through the triangle: it does not depend on the block.
    unsigned mask = 0;
    for (int u = t0; u < s; ++u) {
        const double* xu = X + static_cast<std::size_t>(slot[u == 0 ? first_row : R[u - 1]]) * 8;
        for (int p = 0; p < 4; ++p)
            if (nonzero(xu[2 * p]) || nonzero(xu[2 * p + 1])) mask |= 1u << p;
    }
    if (mask == 0) return;
    static const bool wide = __builtin_cpu_supports("avx2");
    static constexpr Rows by_half[4] = {nullptr, block_rows_wide<1>, block_rows_wide<2>, block_rows_wide<3>};
    const Rows rows = wide ? by_half[(mask & 3u ? 1u : 0u) | (mask & 12u ? 2u : 0u)] : by_mask[mask];
    const double* Vt = V + t0;
    for (int u = t0; u < s; ++u) {
        const int i = u - 1;
        if (u > t0) rows(X, slot, R, i, i + 1, Vt, cap, u - t0, c);
        const double* xu = X + static_cast<std::size_t>(slot[u == 0 ? first_row : R[i]]) * 8;
        std::copy(xu, xu + 8, c + (u - t0) * 8);
    }
    rows(X, slot, R, s - 1, ld, Vt, cap, s - t0, c);
}

// Column entries are put in position order by a walk over their position range instead of a
// sort when there are more than kScanSortMin of them spread over less than kScanSortSpread times
// their number.
constexpr int kScanSortMin = 32;
constexpr int kScanSortSpread = 4;

template <typename V>
inline void grow_to(std::vector<V>& v, std::size_t needed) {
    if (v.size() < needed) v.resize(std::max(needed, v.size() * 2));
}

template <typename T>
std::vector<T>& solve_scratch() {
    thread_local std::vector<T> y;
    return y;
}

}  // namespace

template <typename T>
int TarvexSparseLuSolverT<T>::next_stamp() {
    if (work_stamp == INT_MAX) {
        std::fill(work_mark.begin(), work_mark.end(), -1);
        std::fill(work_pattern.begin(), work_pattern.end(), -1);
        work_stamp = 0;
    }
    return work_stamp++;
}

template <typename T>
void TarvexSparseLuSolverT<T>::reset_path_memo() {
    changed_columns.clear();
    affected_columns.clear();
    affected_valid = false;
}

template <typename T>
bool TarvexSparseLuSolverT<T>::analyze(const Matrix& A) {
    analyzed = false;
    factorized = false;
    L_colptr.clear();
    L_rows.clear();
    U_colptr.clear();
    U_rows.clear();
    reset_path_memo();
    ut_valid = false;
    a_valid = false;
    if (A.rows() != A.cols() || A.rows() == 0) return false;
    n = static_cast<int>(A.rows());

    std::vector<int> adj_ptr, adj;
    symmetric_adjacency(A, adj_ptr, adj);

    col_perm.assign(n, 0);
    col_perm_inv.assign(n, 0);
    if (!use_rcm) {
        // COLAMD on A's own pattern, as Eigen's COLAMDOrdering does, but from column ranges so that
        // an uncompressed matrix works as well.
        const Columns<T> cols(A);
        int nnz = 0;
        for (int j = 0; j < n; ++j) nnz += cols.end(j) - cols.begin(j);
        const int alen = Eigen::internal::Colamd::recommended(nnz, n, n);
        std::vector<int> p(n + 1), ai(alen);
        int q = 0;
        for (int j = 0; j < n; ++j) {
            p[j] = q;
            for (int k = cols.begin(j); k < cols.end(j); ++k) ai[q++] = cols.inner[k];
        }
        p[n] = q;
        double knobs[Eigen::internal::Colamd::NKnobs];
        int stats[Eigen::internal::Colamd::NStats];
        Eigen::internal::Colamd::set_defaults(knobs);
        const bool ok = Eigen::internal::Colamd::compute_ordering(n, n, alen, ai.data(), p.data(), knobs, stats);
        if (ok) {
            for (int k = 0; k < n; ++k) col_perm[k] = p[k];
        } else {
            for (int k = 0; k < n; ++k) col_perm[k] = k;
        }
        for (int k = 0; k < n; ++k) col_perm_inv[col_perm[k]] = k;
    } else {
        col_perm = reverse_cuthill_mckee(n, adj_ptr, adj);
        for (int k = 0; k < n; ++k) col_perm_inv[col_perm[k]] = k;
    }

    // Elimination tree of the permuted symmetric pattern (Liu, path compression).
    etree_parent.assign(n, -1);
    std::vector<int> ancestor(n, -1);
    for (int k = 0; k < n; ++k) {
        const int c = col_perm[k];
        for (int p = adj_ptr[c]; p < adj_ptr[c + 1]; ++p) {
            int i = col_perm_inv[adj[p]];
            while (i < k) {
                const int next = ancestor[i];
                ancestor[i] = k;
                if (next == -1) {
                    etree_parent[i] = k;
                    break;
                }
                i = next;
            }
        }
    }

    // Predicted patterns: they only size the factor storage that factorize fills.
    L_colptr.assign(n + 1, 0);
    U_colptr.assign(n + 1, 0);
    std::vector<int> marker(n, -1);
    std::vector<int> ucol;
    for (int k = 0; k < n; ++k) {
        const int c = col_perm[k];
        const int lstart = static_cast<int>(L_rows.size());
        ucol.clear();
        marker[k] = k;
        for (int p = adj_ptr[c]; p < adj_ptr[c + 1]; ++p) {
            int i = col_perm_inv[adj[p]];
            if (i > k) {
                L_rows.push_back(i);
                continue;
            }
            while (i != -1 && i < k && marker[i] != k) {
                marker[i] = k;
                ucol.push_back(i);
                i = etree_parent[i];
            }
        }
        std::sort(L_rows.begin() + lstart, L_rows.end());
        const int ucount = static_cast<int>(ucol.size());
        // Walk positions 0..k-1 instead of sorting when that is cheaper.
        if (ucount > kScanSortMin && k < 3.0 * ucount * std::log2(static_cast<double>(ucount))) {
            for (int i = 0; i < k; ++i)
                if (marker[i] == k) U_rows.push_back(i);
        } else {
            std::stable_sort(ucol.begin(), ucol.end());  // runs of ascending tree paths
            U_rows.insert(U_rows.end(), ucol.begin(), ucol.end());
        }
        U_rows.push_back(k);
        L_colptr[k + 1] = static_cast<int>(L_rows.size());
        U_colptr[k + 1] = static_cast<int>(U_rows.size());
    }

    work_x.assign(n, T(0));
    work_y.assign(n, T(0));
    work_pinv.assign(n, -1);
    work_mark.assign(n, -1);
    work_pattern.assign(n, -1);
    work_reach.assign(n, 0);
    work_dfs.assign(n, 0);
    work_resume.assign(n, 0);
    L_prune_end.assign(n, -1);
    L_prune_pos.assign(n, -1);
    work_stamp = 0;
    row_perm.assign(n, 0);
    row_perm_inv.assign(n, 0);
    analyzed = true;
    return true;
}

template <typename T>
bool TarvexSparseLuSolverT<T>::factorize(const Matrix& A) {
    if (!analyzed) throw std::logic_error("TarvexSparseLuSolverT::factorize called before analyze");
    factorized = false;
    numerically_failed_ = false;
    failed_col = -1;
    // The dependency graph of path refactorisation follows the new factors.
    ut_valid = false;
    a_valid = false;
    affected_valid = false;
    affected_columns.clear();
    if (A.rows() != n || A.cols() != n) return false;

    // Storage keeps its capacity (first time: the analysed prediction); sizes track the fill.
    std::size_t lcap = std::max(L_rows.capacity(), L_rows.size());
    std::size_t ucap = std::max(U_rows.capacity(), U_rows.size());
    lcap = std::max<std::size_t>(lcap, 16);
    ucap = std::max<std::size_t>(ucap, static_cast<std::size_t>(n) + 16);
    L_rows.resize(lcap);
    L_values.resize(lcap);
    U_rows.resize(ucap);
    U_values.resize(ucap);
    L_colptr.assign(n + 1, 0);
    U_colptr.assign(n + 1, 0);
    std::size_t lnz = 0, unz = 0;

    T* x = work_x.data();
    int* pinv = work_pinv.data();
    int* mark = work_mark.data();
    int* reach = work_reach.data();
    int* stack = work_dfs.data();
    int* resume = work_resume.data();
    int* prune_end = L_prune_end.data();
    int* prune_pos = L_prune_pos.data();
    std::fill(work_pinv.begin(), work_pinv.end(), -1);
    std::fill(L_prune_end.begin(), L_prune_end.end(), -1);
    std::fill(L_prune_pos.begin(), L_prune_pos.end(), -1);
    sn_blocks.clear();
    sn_rows.clear();
    sn_vals_used = 0;
    sn_of.assign(n, -1);
    sn_chain.assign(n, -1);
    if (sn_index.size() != static_cast<std::size_t>(n)) sn_index.assign(n, 0);
    work_free_rows.resize(n);
    work_upos.resize(n);
    const Columns<T> cols(A);

    bool finite_factor = true;  // no inf or NaN stored in L so far

    auto finish_failure = [&](int c) {
        numerically_failed_ = true;
        failed_col = c;
        L_rows.resize(lnz);
        L_values.resize(lnz);
        U_rows.resize(unz);
        U_values.resize(unz);
        return false;
    };

    // Rows rl[0..len) with values at xs[at(r) * stride], at(r) = r or, with panels, slot[r].
    //
    // Partial pivoting over the rows without a position: largest magnitude; exact ties go to the
    // diagonal row c, then to the lower row index.
    auto choose_pivot = [&](const int* rl, int len, const T* xs, int stride, const int* slot, int c, double& best) {
        best = 0.0;
        int g = -1;
        for (int t = 0; t < len; ++t) {
            const int r = rl[t];
            if (pinv[r] >= 0) continue;
            const double m = magnitude(xs[static_cast<std::size_t>(slot ? slot[r] : r) * stride]);
            if (m > best) {
                best = m;
                g = r;
            } else if (g >= 0 && m == best && g != c && (r == c || r < g)) {
                g = r;
            }
        }
        return g;
    };

    // Room for one more column of at most `len` entries below and above the pivot.
    auto reserve_column = [&](int len) {
        const std::size_t reach_len = static_cast<std::size_t>(len);
        if (std::max(lnz, unz) + reach_len + 1 > static_cast<std::size_t>(INT_MAX))
            throw std::length_error(fmt::format(
                "TarvexSparseLuSolverT::factorize: the factors of this {} x {} matrix exceed {} entries", n, n, INT_MAX));
        if (lnz + reach_len > L_rows.size()) {
            grow_to(L_rows, lnz + reach_len);
            grow_to(L_values, lnz + reach_len);
        }
        if (unz + reach_len + 1 > U_rows.size()) {
            grow_to(U_rows, unz + reach_len + 1);
            grow_to(U_values, unz + reach_len + 1);
        }
    };

    // Stores column k with pivot row g from the rows rl[0..len) of the work column x and clears their values.
    // Exact zeros are not stored. (Panels store their columns themselves.)
    auto store_column = [&](int k, int g, const int* rl, int len) {
        reserve_column(len);
        const T piv = x[g];
        const T inv = reciprocal(piv);
        int* Lrow = L_rows.data();
        T* Lval = L_values.data();
        int* Urow = U_rows.data();
        T* Uval = U_values.data();
        const std::size_t ustart = unz;
        bool ucount_done = false;
        for (int t = 0; t < len; ++t) {
            const int r = rl[t];
            const int j = pinv[r];
            T& xr = x[r];
            if (j < 0) {
                if (r != g && nonzero(xr)) {
                    Lrow[lnz] = r;
                    Lval[lnz] = mul(xr, inv);
                    finite_factor = finite_factor && finite(Lval[lnz]);
                    ++lnz;
                }
                xr = T(0);
            } else if (nonzero(xr)) {
                Urow[unz++] = j;  // value gathered after sorting, cleared then
            } else {
                xr = T(0);
            }
        }
        // U entries ascending by position; values follow through the row permutation.
        const int ucount = static_cast<int>(unz - ustart);
        if (ucount > kScanSortMin) {
            int lo = Urow[ustart], hi = lo;
            for (std::size_t p = ustart; p < unz; ++p) {
                lo = std::min(lo, Urow[p]);
                hi = std::max(hi, Urow[p]);
            }
            if (hi - lo < kScanSortSpread * ucount) {
                // Dense enough: walk the position range; the stored rows are exactly the non-zeros.
                std::size_t p = ustart;
                for (int pos = lo; pos <= hi; ++pos) {
                    T& xr = x[row_perm[pos]];
                    if (!nonzero(xr)) continue;
                    Urow[p] = pos;
                    Uval[p++] = xr;
                    xr = T(0);
                }
                ucount_done = true;
            }
        }
        if (!ucount_done) {
            std::sort(Urow + ustart, Urow + unz);
            for (std::size_t p = ustart; p < unz; ++p) {
                T& xr = x[row_perm[Urow[p]]];
                Uval[p] = xr;
                xr = T(0);
            }
        }
        Urow[unz] = k;
        Uval[unz] = piv;
        ++unz;
        U_colptr[k + 1] = static_cast<int>(unz);
        L_colptr[k + 1] = static_cast<int>(lnz);
        pinv[g] = k;
        row_perm[k] = g;
    };

    // Symmetric pruning (Eisenstat-Liu): if U(j,k) != 0 and L column j holds the pivot row g of
    // step k, a later search that enters column j reaches g and with it L column k. When L column k
    // also holds every row of L column j still without a position (true unless an entry cancelled
    // to zero and was left out; checked), later searches of column j may stop after its rows with
    // a position.
    int* pattern = work_pattern.data();
    auto prune_after = [&](int k, int g) {
        int* Lrow = L_rows.data();
        T* Lval = L_values.data();
        const int stamp = next_stamp();
        for (int p = L_colptr[k]; p < L_colptr[k + 1]; ++p) pattern[Lrow[p]] = stamp;
        for (int p = U_colptr[k]; p + 1 < U_colptr[k + 1]; ++p) {
            const int j = U_rows[p];
            if (prune_end[j] >= 0) continue;
            const int b = L_colptr[j], e = L_colptr[j + 1];
            bool holds_g = false, covered = true;
            for (int q = b; q < e && covered; ++q) {
                const int r = Lrow[q];
                if (r == g) holds_g = true;
                else if (pinv[r] < 0 && pattern[r] != stamp) covered = false;
            }
            if (!holds_g || !covered) continue;
            int head = b, tail = e - 1;
            while (head <= tail) {
                if (pinv[Lrow[head]] >= 0) {
                    ++head;
                } else {
                    std::swap(Lrow[head], Lrow[tail]);
                    std::swap(Lval[head], Lval[tail]);
                    --tail;
                }
            }
            prune_end[j] = head;
            prune_pos[j] = k;
        }
    };

    // A column inside a supernode leads on through the next pivot row alone (kept apart from L, whose columns
    // are scattered in memory); any other column through the searched part of its L column.
    const int* chain = sn_chain.data();
    auto successors = [prune_end, chain](const int* Lp, const int* Li) {
        return [Lp, Li, prune_end, chain](int j) {
            if (chain[j] >= 0) return Successors{chain, j, j + 1};
            return Successors{Li, Lp[j], prune_end[j] >= 0 ? prune_end[j] : Lp[j + 1]};
        };
    };

    // Panel of `width` consecutive columns from k0: one search from all their patterns, then every
    // L column of earlier steps is read once for the whole panel (the values of the panel's columns
    // are interleaved per row), and the columns are finished one after the other.
    auto factor_panel = [&](int k0, int width) -> bool {
        constexpr int B = kPanel;
        if (work_panel.size() < static_cast<std::size_t>(n) * B) work_panel.assign(static_cast<std::size_t>(n) * B, T(0));
        if (work_slot.size() < static_cast<std::size_t>(n)) work_slot.assign(n, 0);
        T* X = work_panel.data();
        int* slot = work_slot.data();
        const int stamp = next_stamp();
        const int* Lp = L_colptr.data();
        const int* Li = L_rows.data();
        const T* Lx = L_values.data();
        int top = n;
        for (int q = 0; q < width; ++q) {
            const int c = col_perm[k0 + q];
            for (int p = cols.begin(c); p < cols.end(c); ++p) {
                const int r = cols.inner[p];
                if (mark[r] != stamp)
                    top = depth_first_by(r, stamp, top, mark, stack, resume, reach, [pinv](int v) { return pinv[v]; },
                                         successors(Lp, Li));
            }
        }
        // The reached rows get consecutive places, so the panel stays compact in cache.
        const int* rl = reach + top;
        const int len = n - top;
        for (int t = 0; t < len; ++t) slot[rl[t]] = t;
        for (int q = 0; q < width; ++q) {
            const int c = col_perm[k0 + q];
            for (int p = cols.begin(c); p < cols.end(c); ++p)
                X[static_cast<std::size_t>(slot[cols.inner[p]]) * B + q] = cols.values[p];
        }
        auto clear_all = [&]() { std::fill(X, X + static_cast<std::size_t>(len) * B, T(0)); };

        // The reached rows without a position when the panel starts (L candidates of its columns) and the
        // positions of the others in ascending order (U entries before the panel's own): each column then
        // stores in order without a pass over the whole reach or a sort of its own.
        int* free_rows = work_free_rows.data();
        int* upos = work_upos.data();
        int nfree = 0, nupos = 0;
        for (int t = 0; t < len; ++t) {
            const int j = pinv[rl[t]];
            if (j < 0) free_rows[nfree++] = rl[t];
            else upos[nupos++] = j;
        }
        if (nupos > 1) {
            int lo = upos[0], hi = lo;
            for (int t = 1; t < nupos; ++t) {
                lo = std::min(lo, upos[t]);
                hi = std::max(hi, upos[t]);
            }
            if (nupos > kScanSortMin && hi - lo < kScanSortSpread * nupos) {
                const int pstamp = next_stamp();
                for (int t = 0; t < nupos; ++t) pattern[upos[t]] = pstamp;
                int t = 0;
                for (int pos = lo; pos <= hi; ++pos)
                    if (pattern[pos] == pstamp) upos[t++] = pos;
            } else {
                std::sort(upos, upos + nupos);
            }
        }
        auto store_panel_column = [&](int k, int q, int g) {
            reserve_column(len);
            auto lane = [&](int r) -> T& { return X[static_cast<std::size_t>(slot[r]) * B + q]; };
            const T piv = lane(g);
            const T inv = reciprocal(piv);
            int* Lrow = L_rows.data();
            T* Lval = L_values.data();
            int* Urow = U_rows.data();
            T* Uval = U_values.data();
            for (int t = 0; t < nfree; ++t) {
                const int r = free_rows[t];
                if (pinv[r] >= 0) continue;  // a pivot row of the panel: in U below
                T& xr = lane(r);
                if (r != g && nonzero(xr)) {
                    Lrow[lnz] = r;
                    Lval[lnz] = mul(xr, inv);
                    finite_factor = finite_factor && finite(Lval[lnz]);
                    ++lnz;
                }
                xr = T(0);
            }
            auto take_u = [&](int j) {
                T& xr = lane(row_perm[j]);
                if (nonzero(xr)) {
                    Urow[unz] = j;
                    Uval[unz++] = xr;
                }
                xr = T(0);
            };
            for (int t = 0; t < nupos; ++t) take_u(upos[t]);
            for (int j = k0; j < k; ++j) take_u(j);
            Urow[unz] = k;
            Uval[unz] = piv;
            ++unz;
            U_colptr[k + 1] = static_cast<int>(unz);
            L_colptr[k + 1] = static_cast<int>(lnz);
            pinv[g] = k;
            row_perm[k] = g;
        };

        // Updates from the columns before the panel, in topological order.
        for (int t = 0; t < len; ++t) {
            const int r = rl[t];
            const int j = pinv[r];
            if (j < 0) continue;
            if (finite_factor && sn_of[j] >= 0) {
                // A block goes at once at its last column, which the topological order puts after every column
                // the block's rows depend on; the reached columns of a block are a suffix of it.
                const SnBlock& blk = sn_blocks[sn_of[j]];
                if (j != blk.first + blk.size - 1) continue;
                int t0 = 0;
                while (mark[row_perm[blk.first + t0]] != stamp) ++t0;
                grow_to(work_coef, static_cast<std::size_t>(blk.size - t0) * B);
                block_update<B>(X, slot, sn_rows.data() + blk.rows_at, sn_vals.data() + blk.vals_at, blk.cap, blk.ld,
                                blk.size, t0, row_perm[blk.first], work_coef.data());
                continue;
            }
            const T* xr = X + static_cast<std::size_t>(t) * B;
            T coef[B];
            bool all = true, any = false;
            for (int q = 0; q < B; ++q) {
                coef[q] = q < width ? xr[q] : T(0);
                const bool nz = nonzero(coef[q]);
                if (q < width) all = all && nz;
                any = any || nz;
            }
            if (!any) continue;
            const int pb = Lp[j], pe = Lp[j + 1];
            // A zero coefficient times a finite L value changes nothing, so the shared pass is exact
            // unless the factor holds an inf or NaN.
            if (all || finite_factor) {
                for (int p = pb; p < pe; ++p) panel_update<B>(X + static_cast<std::size_t>(slot[Li[p]]) * B, coef, Lx[p]);
            } else {
                // Columns with a zero here skip this L column entirely (no 0 * inf).
                for (int q = 0; q < width; ++q) {
                    if (!nonzero(coef[q])) continue;
                    for (int p = pb; p < pe; ++p) mul_sub(X[static_cast<std::size_t>(slot[Li[p]]) * B + q], coef[q], Lx[p]);
                }
            }
        }

        for (int q = 0; q < width; ++q) {
            const int k = k0 + q;
            const int c = col_perm[k];
            if (cols.begin(c) == cols.end(c)) {
                clear_all();
                return finish_failure(c);
            }
            // Updates from the panel's earlier columns.
            const int* Lpn = L_colptr.data();
            const int* Lin = L_rows.data();
            const T* Lxn = L_values.data();
            for (int qq = 0; qq < q; ++qq) {
                const T coef = X[static_cast<std::size_t>(slot[row_perm[k0 + qq]]) * B + q];
                if (!nonzero(coef)) continue;
                for (int p = Lpn[k0 + qq]; p < Lpn[k0 + qq + 1]; ++p)
                    mul_sub(X[static_cast<std::size_t>(slot[Lin[p]]) * B + q], coef, Lxn[p]);
            }
            double best = 0.0;
            const int g = choose_pivot(free_rows, nfree, X + q, B, slot, c, best);
            if (g < 0 || best < kPivotFloor) {
                clear_all();
                return finish_failure(c);
            }
            store_panel_column(k, q, g);
            link_supernode(k, g);
            if (L_colptr[k + 1] > L_colptr[k]) prune_after(k, g);
        }
        if (width < B) clear_all();  // unused slots may hold 0 * inf
        return true;
    };


    bool panel_mode = false;
    for (int k = 0; k < n;) {
        if (panel_mode) {
            const int width = std::min(kPanel, n - k);
            if (!factor_panel(k, width)) return false;
            k += width;
            continue;
        }
        const int c = col_perm[k];
        const int stamp = next_stamp();
        const int* Lp = L_colptr.data();
        const int* Li = L_rows.data();
        const T* Lx = L_values.data();

        // a. Scatter column c and find the reach of its pattern through L.
        int top = n;
        for (int p = cols.begin(c); p < cols.end(c); ++p) {
            const int r = cols.inner[p];
            x[r] = cols.values[p];
            if (mark[r] != stamp)
                top = depth_first_by(r, stamp, top, mark, stack, resume, reach, [pinv](int v) { return pinv[v]; },
                                     successors(Lp, Li));
        }
        // b. Structurally empty column.
        if (top == n) return finish_failure(c);

        // c. Sparse triangular solve in topological order.
        for (int t = top; t < n; ++t) {
            const int r = reach[t];
            const int j = pinv[r];
            if (j < 0) continue;
            const T xr = x[r];
            if (!nonzero(xr)) continue;
            for (int p = Lp[j]; p < Lp[j + 1]; ++p) mul_sub(x[Li[p]], xr, Lx[p]);
        }

        // d. Pivot.
        double best = 0.0;
        const int g = choose_pivot(reach + top, n - top, x, 1, nullptr, c, best);
        if (g < 0 || best < kPivotFloor) {
            for (int t = top; t < n; ++t) x[reach[t]] = T(0);
            return finish_failure(c);
        }

        // e. Store.
        store_column(k, g, reach + top, n - top);
        link_supernode(k, g);
        const int lcount = L_colptr[k + 1] - L_colptr[k];
        if (lcount > 0) prune_after(k, g);
        // Long L columns mark the dense trailing part: from here on, panels of columns share
        // every pass over an L column.
        if (lcount >= kPanelEntryLength) panel_mode = true;
        ++k;
    }

    L_rows.resize(lnz);
    L_values.resize(lnz);
    U_rows.resize(unz);
    U_values.resize(unz);
    // L rows become positions, sorted per column (x is all zero here and serves as the gather buffer).
    for (std::size_t p = 0; p < lnz; ++p) L_rows[p] = pinv[L_rows[p]];
    // A supernode's columns in position order: the later pivot rows in order, then the common rows, sorted
    // once for the whole block.
    for (const SnBlock& blk : sn_blocks) {
        const int* R = sn_rows.data() + blk.rows_at;
        const T* V = sn_vals.data() + blk.vals_at;
        const std::size_t cap = static_cast<std::size_t>(blk.cap);
        int* common = work_reach.data();
        const int ncommon = blk.ld - blk.size + 1;
        for (int i = 0; i < ncommon; ++i) common[i] = blk.size - 1 + i;
        std::sort(common, common + ncommon, [&](int a, int b) { return pinv[R[a]] < pinv[R[b]]; });
        for (int u = 0; u < blk.size; ++u) {
            int p = L_colptr[blk.first + u];
            for (int i = u; i < blk.size - 1; ++i) {
                L_rows[p] = blk.first + i + 1;
                L_values[p++] = V[i * cap + u];
            }
            for (int t = 0; t < ncommon; ++t) {
                L_rows[p] = pinv[R[common[t]]];
                L_values[p++] = V[common[t] * cap + u];
            }
        }
    }
    for (int k = 0; k < n; ++k) {
        const int b = L_colptr[k], e = L_colptr[k + 1];
        if (e - b < 2 || sn_of[k] >= 0) continue;
        bool sorted = true;
        int lo = L_rows[b], hi = lo;
        for (int p = b + 1; p < e; ++p) {
            sorted = sorted && L_rows[p - 1] < L_rows[p];
            lo = std::min(lo, L_rows[p]);
            hi = std::max(hi, L_rows[p]);
        }
        if (sorted) continue;
        for (int p = b; p < e; ++p) x[L_rows[p]] = L_values[p];
        if (e - b > kScanSortMin && hi - lo < kScanSortSpread * (e - b)) {
            // A stored value may be an underflowed zero, so presence is marked separately.
            const int stamp = next_stamp();
            for (int p = b; p < e; ++p) pattern[L_rows[p]] = stamp;
            int p = b;
            for (int pos = lo; pos <= hi; ++pos) {
                if (pattern[pos] != stamp) continue;
                L_rows[p] = pos;
                L_values[p++] = x[pos];
                x[pos] = T(0);
            }
        } else {
            std::sort(L_rows.begin() + b, L_rows.begin() + e);
            for (int p = b; p < e; ++p) {
                L_values[p] = x[L_rows[p]];
                x[L_rows[p]] = T(0);
            }
        }
    }
    // Searched part of pruned columns: positions up to the pruning step, a prefix once sorted.
    for (int j = 0; j < n; ++j) {
        if (prune_pos[j] < 0) {
            prune_end[j] = L_colptr[j + 1];
        } else {
            prune_end[j] = static_cast<int>(
                std::upper_bound(L_rows.begin() + L_colptr[j], L_rows.begin() + L_colptr[j + 1], prune_pos[j]) -
                L_rows.begin());
        }
    }
    for (int k = 0; k < n; ++k) row_perm_inv[row_perm[k]] = k;

    // Keep the factorised matrix for rank-one updates in refactor_path.
    a_colptr.resize(n + 1);
    a_rows.clear();
    a_values.clear();
    for (int c = 0; c < n; ++c) {
        a_colptr[c] = static_cast<int>(a_rows.size());
        a_rows.insert(a_rows.end(), cols.inner + cols.begin(c), cols.inner + cols.end(c));
        a_values.insert(a_values.end(), cols.values + cols.begin(c), cols.values + cols.end(c));
    }
    a_colptr[n] = static_cast<int>(a_rows.size());
    a_valid = true;
    factorized = true;
    return true;
}

template <typename T>
void TarvexSparseLuSolverT<T>::link_supernode(int k, int g) {
    if (k == 0) return;
    const int lb = L_colptr[k], le = L_colptr[k + 1];
    const int len = le - lb;
    if (len == 0) return;
    const int* Li = L_rows.data();
    const T* Lx = L_values.data();
    int* index = sn_index.data();
    // The rows of column k-1: its block's (places s-1.. of the row list), or its own L column.
    const int prev = sn_of[k - 1];
    const int* R;
    int ld, s;
    if (prev >= 0) {
        const SnBlock& blk = sn_blocks[prev];
        R = sn_rows.data() + blk.rows_at;
        ld = blk.ld;
        s = blk.size;
    } else {
        const int pb = L_colptr[k - 1], pe = L_colptr[k];
        if (pe - pb != len + 1) return;
        R = Li + pb;
        ld = pe - pb;
        s = 1;
        for (int i = 0; i < ld; ++i) index[R[i]] = i;
    }
    if (ld - (s - 1) != len + 1) return;
    auto holds = [&](int r) {
        const int i = index[r];
        return i >= s - 1 && i < ld && R[i] == r;
    };
    if (!holds(g)) return;
    for (int p = lb; p < le; ++p)
        if (Li[p] == g || !holds(Li[p])) return;

    int id = prev;
    if (prev < 0) {
        id = static_cast<int>(sn_blocks.size());
        const int pb = L_colptr[k - 1];
        constexpr int kFirstCap = 4;
        SnBlock blk{k - 1, 1, ld, kFirstCap, sn_rows.size(), sn_vals_used};
        sn_rows.insert(sn_rows.end(), Li + pb, Li + pb + ld);
        sn_vals_used += static_cast<std::size_t>(ld) * kFirstCap;
        grow_to(sn_vals, sn_vals_used);
        T* V = sn_vals.data() + blk.vals_at;
        for (int i = 0; i < ld; ++i) V[static_cast<std::size_t>(i) * kFirstCap] = Lx[pb + i];
        sn_blocks.push_back(blk);
        sn_of[k - 1] = id;
    }
    SnBlock& blk = sn_blocks[id];
    if (s == blk.cap) {
        // The block is the last one stored: widen its rows in place, last row first.
        const int cap = 2 * blk.cap;
        sn_vals_used = blk.vals_at + static_cast<std::size_t>(ld) * cap;
        grow_to(sn_vals, sn_vals_used);
        T* V = sn_vals.data() + blk.vals_at;
        for (int i = ld - 1; i > 0; --i)
            std::copy_backward(V + static_cast<std::size_t>(i) * blk.cap, V + static_cast<std::size_t>(i) * blk.cap + s,
                               V + static_cast<std::size_t>(i) * cap + s);
        blk.cap = cap;
    }
    const std::size_t cap = static_cast<std::size_t>(blk.cap);
    int* rows = sn_rows.data() + blk.rows_at;
    T* V = sn_vals.data() + blk.vals_at;
    // The new pivot row joins the pivot rows at the front.
    const int ig = index[g], ifront = s - 1;
    if (ig != ifront) {
        std::swap(rows[ig], rows[ifront]);
        index[rows[ig]] = ig;
        index[rows[ifront]] = ifront;
        std::swap_ranges(V + ig * cap, V + ig * cap + s, V + ifront * cap);
    }
    for (int i = 0; i < s; ++i) V[i * cap + s] = T(0);
    for (int p = lb; p < le; ++p) V[static_cast<std::size_t>(index[Li[p]]) * cap + s] = Lx[p];
    blk.size = s + 1;
    sn_of[k] = id;

    // Column k-1 holds g and, besides it, exactly the rows of column k: a search entering it needs g alone (symmetric
    // pruning with nothing left uncovered).
    if (L_prune_end[k - 1] < 0) {
        const int pb = L_colptr[k - 1], pe = L_colptr[k];
        int* Lrow = L_rows.data();
        T* Lval = L_values.data();
        for (int p = pb; p < pe; ++p)
            if (Lrow[p] == g) {
                std::swap(Lrow[p], Lrow[pb]);
                std::swap(Lval[p], Lval[pb]);
                break;
            }
        L_prune_end[k - 1] = pb + 1;
        L_prune_pos[k - 1] = k;
        sn_chain[k - 1] = g;
    }
}

template <typename T>
void TarvexSparseLuSolverT<T>::refuse_solve(Eigen::Index b_size, const char* where) const {
    if (!factorized)
        throw std::logic_error(fmt::format(
            "{} called before factorize (or factorize returned false). Call factorize(M) first and check its "
            "return value.",
            where));
    throw std::invalid_argument(
        fmt::format("{}: right-hand side has length {} but the matrix order is {}", where, b_size, n));
}

// Inlined into both solves: it is most of a small system's solve, and a call per step shows.
template <typename T>
__attribute__((always_inline)) inline void TarvexSparseLuSolverT<T>::substitute(T* y, T* x) const noexcept {
    const int* Lp = L_colptr.data();
    const int* Li = L_rows.data();
    const T* Lx = L_values.data();
    for (int k = 0; k < n; ++k) {
        const T yk = y[k];
        if (!nonzero(yk)) continue;
        for (int p = Lp[k]; p < Lp[k + 1]; ++p) mul_sub(y[Li[p]], yk, Lx[p]);
    }
    // Position k is final once divided (later positions only update rows above it): it goes straight to x.
    const int* Up = U_colptr.data();
    const int* Ui = U_rows.data();
    const T* Ux = U_values.data();
    const int* cp = col_perm.data();
    for (int k = n - 1; k >= 0; --k) {
        const int last = Up[k + 1] - 1;
        const T yk = y[k] / Ux[last];
        x[cp[k]] = yk;
        if (!nonzero(yk)) continue;
        for (int p = Up[k]; p < last; ++p) mul_sub(y[Ui[p]], yk, Ux[p]);
    }
}

void throw_negated_sum_length(std::int64_t b_size, std::int64_t c_size) {
    throw std::invalid_argument(fmt::format(
        "DirectSolverT::solve_negated_sum: b has {} entries but c has {}; both must have the matrix order", b_size,
        c_size));
}

// Small systems (the per-step solves of a converter) work on the stack: no thread-local lookup per call.
constexpr int kStackOrder = 32;

template <typename T>
void TarvexSparseLuSolverT<T>::solve(const Vector& b, Vector& x) const {
    if (!factorized || b.size() != n) [[unlikely]]
        refuse_solve(b.size(), "TarvexSparseLuSolverT::solve");
    T y_small[kStackOrder];
    T* y = y_small;
    if (n > kStackOrder) {
        std::vector<T>& ys = solve_scratch<T>();
        if (ys.size() < static_cast<std::size_t>(n)) ys.resize(n);
        y = ys.data();
    }
    const int* rp = row_perm.data();
    for (int k = 0; k < n; ++k) y[k] = b[rp[k]];  // b is read completely before x is written
    x.resize(n);
    substitute(y, x.data());
}

template <typename T>
void TarvexSparseLuSolverT<T>::solve_negated_sum(const Vector& b, const Vector& c, Vector& x) const {
    if (!factorized || b.size() != n) [[unlikely]]
        refuse_solve(b.size(), "TarvexSparseLuSolverT::solve_negated_sum");
    if (c.size() != n) throw_negated_sum_length(b.size(), c.size());
    T y_small[kStackOrder];
    T* y = y_small;
    if (n > kStackOrder) {
        std::vector<T>& ys = solve_scratch<T>();
        if (ys.size() < static_cast<std::size_t>(n)) ys.resize(n);
        y = ys.data();
    }
    // The right-hand side is formed while it is gathered: the same sums and negations as forming -(b + c)
    // first, one pass less.
    const int* rp = row_perm.data();
    const T* bv = b.data();
    const T* cv = c.data();
    for (int k = 0; k < n; ++k) y[k] = -(bv[rp[k]] + cv[rp[k]]);  // b is read completely before x is written
    x.resize(n);
    substitute(y, x.data());
}

template <typename T>
std::int64_t TarvexSparseLuSolverT<T>::memory_bytes() const {
    const std::int64_t entries = static_cast<std::int64_t>(L_values.size() + U_values.size());
    // The supernode blocks and the by-row copy of U stay with the factor (up to twice L's entries and once U's):
    // a byte budget over many cached factors must see them.
    const auto bytes = [](const auto& v) {
        return static_cast<std::int64_t>(v.capacity() * sizeof(typename std::decay_t<decltype(v)>::value_type));
    };
    const std::int64_t kept = bytes(sn_vals) + bytes(sn_rows) + bytes(sn_blocks) + bytes(sn_of) + bytes(sn_chain) +
                              bytes(ut_values) + bytes(ut_place) + bytes(ut_colptr) + bytes(ut_cols) +
                              bytes(ut_index);
    return 28 * static_cast<std::int64_t>(n) + (4 + static_cast<std::int64_t>(sizeof(T))) * entries + 8 + kept;
}

// ---------------------------------------------------------------------------------------------
// Path-restricted refactorisation.
//
// With the row permutation fixed, factor column k is computed from A's column col_perm[k] and the
// L columns j < k with U(j,k) != 0; a column j with U(j,k) = 0 contributes nothing even if its
// values change. So the columns that can change are exactly those reachable from the changed
// columns along the stored row structure of U. The elimination tree of A + A^T bounds this only
// while the pivots stay on the diagonal; MNA matrices pivot off the diagonal routinely.
// ---------------------------------------------------------------------------------------------

template <typename T>
void TarvexSparseLuSolverT<T>::build_u_row_structure() const {
    ut_colptr.assign(n + 1, 0);
    for (int k = 0; k < n; ++k)
        for (int p = U_colptr[k]; p < U_colptr[k + 1] - 1; ++p) ++ut_colptr[U_rows[p] + 1];
    for (int j = 0; j < n; ++j) ut_colptr[j + 1] += ut_colptr[j];
    ut_cols.assign(ut_colptr[n], 0);
    ut_index.assign(ut_colptr[n], 0);
    ut_values.resize(ut_colptr[n]);
    ut_place.assign(U_values.size(), -1);
    col_work.assign(n, 0);
    std::vector<int> fill(ut_colptr.begin(), ut_colptr.end() - 1);
    for (int k = 0; k < n; ++k) {
        std::int64_t work = (U_colptr[k + 1] - U_colptr[k]) + (L_colptr[k + 1] - L_colptr[k]);
        for (int p = U_colptr[k]; p < U_colptr[k + 1] - 1; ++p) {
            const int j = U_rows[p];
            ut_index[fill[j]] = p;
            ut_values[fill[j]] = U_values[p];
            ut_place[p] = fill[j];
            ut_cols[fill[j]++] = k;
            work += L_colptr[j + 1] - L_colptr[j];
        }
        col_work[k] = work;
    }
    if (aff_mark.size() != static_cast<std::size_t>(n)) {
        aff_mark.assign(n, -1);
        aff_stamp = 0;
    }
    aff_stack.resize(n);
    ut_valid = true;
}

template <typename T>
void TarvexSparseLuSolverT<T>::collect_affected(const int* cols, std::size_t count, std::vector<int>& out) const {
    if (!ut_valid) build_u_row_structure();
    if (aff_stamp == INT_MAX) {
        std::fill(aff_mark.begin(), aff_mark.end(), -1);
        aff_stamp = 0;
    }
    const int stamp = aff_stamp++;
    int* mark = aff_mark.data();
    int* stack = aff_stack.data();
    const std::size_t first = out.size();
    for (std::size_t e = 0; e < count; ++e) {
        const int c = cols[e];
        if (c < 0 || c >= n) continue;
        const int start = col_perm_inv[c];
        if (mark[start] == stamp) continue;
        mark[start] = stamp;
        int head = 0;
        stack[head++] = start;
        while (head > 0) {
            const int j = stack[--head];
            out.push_back(j);
            for (int p = ut_colptr[j]; p < ut_colptr[j + 1]; ++p) {
                const int k = ut_cols[p];
                if (mark[k] != stamp) {
                    mark[k] = stamp;
                    stack[head++] = k;
                }
            }
        }
    }
    std::sort(out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
}

template <typename T>
bool TarvexSparseLuSolverT<T>::list_matches_memo(ChangeList changed) const {
    if (!affected_valid || changed.size() != changed_columns.size()) return false;
    for (const int c : changed)
        if (c < 0 || c >= n || changed_columns.find(c) == changed_columns.end()) return false;
    return true;
}

template <typename T>
std::int64_t TarvexSparseLuSolverT<T>::affected_column_count(ChangeList changed) const {
    if (!factorized || n == 0) return 0;
    if (list_matches_memo(changed)) return static_cast<std::int64_t>(affected_columns.size());
    thread_local std::vector<int> scratch;
    scratch.clear();
    collect_affected(changed.data(), changed.size(), scratch);
    return static_cast<std::int64_t>(scratch.size());
}

template <typename T>
bool TarvexSparseLuSolverT<T>::refuse_path() {
    reset_path_memo();
    // Columns already rewritten hold values of the new matrix: the factors fit neither matrix.
    factorized = false;
    ut_valid = false;
    a_valid = false;
    return false;
}

template <typename T>
bool TarvexSparseLuSolverT<T>::column_matches_saved(const Matrix& A, int c) const {
    const Columns<T> cols(A);
    const int b = cols.begin(c), e = cols.end(c);
    if (e - b != a_colptr[c + 1] - a_colptr[c]) return false;
    return std::equal(cols.inner + b, cols.inner + e, a_rows.begin() + a_colptr[c]);
}

template <typename T>
void TarvexSparseLuSolverT<T>::save_column(const Matrix& A, int c) {
    const Columns<T> cols(A);
    std::copy(cols.values + cols.begin(c), cols.values + cols.end(c), a_values.begin() + a_colptr[c]);
}

template <typename T>
bool TarvexSparseLuSolverT<T>::refactor_path(const Matrix& A, ChangeList changed) {
    if (!factorized || A.rows() != n || A.cols() != n) return false;
    if (changed.empty()) return true;
    for (const int c : changed)
        if (c < 0 || c >= n) {
            reset_path_memo();
            return false;
        }
    if (!list_matches_memo(changed)) {
        changed_columns.clear();
        changed_columns.insert(changed.begin(), changed.end());
        affected_columns.clear();
        collect_affected(changed.data(), changed.size(), affected_columns);
        affected_valid = true;
    }
    if (!ut_valid) build_u_row_structure();

    // A non-finite value in a changed column can only give non-finite factors.
    {
        const Columns<T> cols(A);
        for (const int c : changed_columns)
            for (int p = cols.begin(c); p < cols.end(c); ++p)
                if (!finite(cols.values[p])) return refuse_path();
    }

    // Same pattern as the factorised matrix in the changed columns? Otherwise the request breaks
    // the contract; refuse before touching the factors.
    bool saved_ok = a_valid;
    for (const int c : changed_columns)
        if (a_valid && !column_matches_saved(A, c)) {
            saved_ok = false;
            break;
        }

    // Two ways to the same factors: recompute every affected column (cost: the flops of those
    // columns), or update the factors by one rank-one change per changed column (cost: the L
    // columns and U rows along the affected path, once per changed column). The second avoids
    // the dense work of the columns near the root that every path ends in.
    bool by_update = false;
    if (saved_ok) {
        std::int64_t recompute = 0, update = 0;
        for (const int k : affected_columns) {
            recompute += col_work[k];
            update += 2 * static_cast<std::int64_t>((L_colptr[k + 1] - L_colptr[k]) + (ut_colptr[k + 1] - ut_colptr[k]) + 1);
        }
        by_update = update * static_cast<std::int64_t>(changed_columns.size()) < recompute;
    }
    if (path_method == PathMethod::Recompute) by_update = false;
    if (path_method == PathMethod::RankOneUpdate) by_update = saved_ok;

    if (by_update) {
        for (const int c : changed_columns)
            if (!update_column(A, c)) return refuse_path();
    } else if (!recompute_affected(A)) {
        return refuse_path();
    }
    if (saved_ok) {
        for (const int c : changed_columns) save_column(A, c);
    } else {
        a_valid = false;
    }
    return true;
}

template <typename T>
bool TarvexSparseLuSolverT<T>::refactor_numeric(const Matrix& A) {
    if (!factorized || A.rows() != n || A.cols() != n) return false;
    factorized = false;
    a_valid = false;  // the kept copy of A no longer matches the factors
    failed_col = -1;
    numerically_failed_ = false;
    T* x = work_x.data();
    int* pattern = work_pattern.data();
    int* mark = work_mark.data();
    int* stray = work_reach.data();  // rows outside the column's pattern that received a value
    const int* Lp = L_colptr.data();
    const int* Li = L_rows.data();
    const T* Lx = L_values.data();
    const int* Up = U_colptr.data();
    const int* Ui = U_rows.data();
    const Columns<T> cols(A);

    for (int k = 0; k < n; ++k) {
        const int c = col_perm[k];
        const int stamp = next_stamp();
        for (int p = Up[k]; p < Up[k + 1]; ++p) pattern[Ui[p]] = stamp;
        for (int p = Lp[k]; p < Lp[k + 1]; ++p) pattern[Li[p]] = stamp;
        int nstray = 0;
        auto touch = [&](int i) {
            if (pattern[i] != stamp && mark[i] != stamp) {
                mark[i] = stamp;
                stray[nstray++] = i;
            }
        };
        double scale = 0.0;
        for (int p = cols.begin(c); p < cols.end(c); ++p) {
            const int i = row_perm_inv[cols.inner[p]];
            x[i] += cols.values[p];
            scale = std::max(scale, magnitude(cols.values[p]));
            touch(i);
        }
        // U rows ascend by position, which is a topological order of the column's updates.
        for (int p = Up[k]; p + 1 < Up[k + 1]; ++p) {
            const int j = Ui[p];
            const T xj = x[j];
            if (!nonzero(xj)) continue;
            for (int q = Lp[j]; q < Lp[j + 1]; ++q) {
                mul_sub(x[Li[q]], xj, Lx[q]);
                touch(Li[q]);
            }
        }
        auto clear = [&]() {
            for (int p = Up[k]; p < Up[k + 1]; ++p) x[Ui[p]] = T(0);
            for (int p = Lp[k]; p < Lp[k + 1]; ++p) x[Li[p]] = T(0);
            for (int t = 0; t < nstray; ++t) x[stray[t]] = T(0);
            failed_col = c;
            return false;
        };

        const T piv = x[k];
        const double pm = magnitude(piv);
        if (!(pm >= kPivotFloor) || !finite(piv)) return clear();  // also refuses NaN
        double colmax = 0.0;
        for (int p = Up[k]; p < Up[k + 1]; ++p) {
            if (!finite(x[Ui[p]])) return clear();
            scale = std::max(scale, magnitude(x[Ui[p]]));
        }
        for (int p = Lp[k]; p < Lp[k + 1]; ++p) {
            if (!finite(x[Li[p]])) return clear();
            colmax = std::max(colmax, magnitude(x[Li[p]]));
        }
        scale = std::max(scale, colmax);
        if (pm < kRefactorPivotRatio * colmax) return clear();
        // Rounding residue of an exact cancellation outside the pattern is dropped; anything larger is new fill.
        const double noise = kRefactorNoiseLevel * scale;
        for (int t = 0; t < nstray; ++t)
            if (!(magnitude(x[stray[t]]) <= noise)) return clear();

        store_column(k, x, piv);
        clear();
        failed_col = -1;
    }
    factorized = true;
    return true;
}

template <typename T>
void TarvexSparseLuSolverT<T>::store_column(int k, const T* x, T piv) noexcept {
    for (int p = U_colptr[k]; p < U_colptr[k + 1]; ++p) U_values[p] = x[U_rows[p]];
    if (ut_valid)
        for (int p = U_colptr[k]; p + 1 < U_colptr[k + 1]; ++p) ut_values[ut_place[p]] = U_values[p];
    const T inv = reciprocal(piv);
    for (int p = L_colptr[k]; p < L_colptr[k + 1]; ++p) L_values[p] = mul(x[L_rows[p]], inv);
}

template <typename T>
bool TarvexSparseLuSolverT<T>::recompute_affected(const Matrix& A) {
    T* x = work_x.data();
    int* mark = work_mark.data();
    int* pattern = work_pattern.data();
    int* reach = work_reach.data();
    int* stack = work_dfs.data();
    int* resume = work_resume.data();
    const int* Lp = L_colptr.data();
    const int* Li = L_rows.data();
    const T* Lx = L_values.data();
    const int* Up = U_colptr.data();
    const int* Ui = U_rows.data();
    const int* prune_end = L_prune_end.data();
    const int* prune_pos = L_prune_pos.data();
    const Columns<T> cols(A);

    for (const int k : affected_columns) {
        const int c = col_perm[k];
        const int stamp = next_stamp();
        int top = n;
        double scale = 0.0;
        for (int p = cols.begin(c); p < cols.end(c); ++p) {
            const int i = row_perm_inv[cols.inner[p]];
            x[i] = cols.values[p];
            scale = std::max(scale, magnitude(cols.values[p]));
            if (mark[i] != stamp)
                top = depth_first(
                    i, stamp, top, mark, stack, resume, reach, Lp, Li, [k](int v) { return v < k ? v : -1; },
                    [k, Lp, prune_end, prune_pos](int j) { return prune_pos[j] < k ? prune_end[j] : Lp[j + 1]; });
        }
        for (int t = top; t < n; ++t) {
            const int j = reach[t];
            if (j >= k) continue;
            const T xj = x[j];
            if (!nonzero(xj)) continue;
            for (int p = Lp[j]; p < Lp[j + 1]; ++p) mul_sub(x[Li[p]], xj, Lx[p]);
        }
        auto clear = [&]() {
            for (int t = top; t < n; ++t) x[reach[t]] = T(0);
            return false;
        };

        const T piv = x[k];
        const double pm = magnitude(piv);
        if (!(pm >= kPivotFloor) || !finite(piv)) return clear();  // also refuses NaN
        double colmax = pm;
        for (int t = top; t < n; ++t) {
            const int i = reach[t];
            // std::max drops a NaN, which would then pass the pivot and fill tests below.
            if (!finite(x[i])) return clear();
            const double m = magnitude(x[i]);
            if (i > k) colmax = std::max(colmax, m);
            scale = std::max(scale, m);
        }
        if (pm < kRefactorPivotRatio * colmax) return clear();

        // Values outside the stored pattern: rounding residue of an exact cancellation is dropped
        // (a perturbation within the factorisation's own rounding error), anything larger or NaN
        // would be new fill.
        for (int p = Up[k]; p < Up[k + 1]; ++p) pattern[Ui[p]] = stamp;
        for (int p = Lp[k]; p < Lp[k + 1]; ++p) pattern[Li[p]] = stamp;
        const double noise = kRefactorNoiseLevel * scale;
        for (int t = top; t < n; ++t) {
            const int i = reach[t];
            if (pattern[i] != stamp && !(magnitude(x[i]) <= noise)) return clear();
        }

        store_column(k, x, piv);
        for (int t = top; t < n; ++t) x[reach[t]] = T(0);
    }
    return true;
}

// Rank-one update of P A Q = L U for a change d of column c (position kc): with x = P d and
// y = e_kc, L U + x y^T is refactorised step by step (Bennett): at step k
//   u_kk' = u_kk + x_k y_k,  U(k, j)' = U(k, j) + x_k y_j,
//   L(i, k)' = (L(i, k) u_kk + x_i y_k) / u_kk',
//   x_i <- x_i - x_k L(i, k),  y_j <- y_j - (y_k / u_kk') U(k, j)'.
// x spreads along L columns, y along U rows (the affected path). The pivot order stays; the
// same pivot and fill tests as for recomputed columns apply.
template <typename T>
bool TarvexSparseLuSolverT<T>::update_column(const Matrix& A, int c) {
    const Columns<T> cols(A);
    T* x = work_x.data();
    T* y = work_y.data();
    int* mark = work_mark.data();
    int* pattern = work_pattern.data();
    int* reach = work_reach.data();
    const int* Lp = L_colptr.data();
    const int* Li = L_rows.data();
    T* Lx = L_values.data();
    const int* Up = U_colptr.data();
    T* Ux = U_values.data();
    const int* prune_end = L_prune_end.data();

    // x = P (A(:,c) - A_old(:,c)) and its reach through L.
    const int stamp = next_stamp();
    int top = n;
    const int ab = a_colptr[c];
    for (int p = cols.begin(c), q = ab; p < cols.end(c); ++p, ++q) {
        const T d = cols.values[p] - a_values[q];
        if (!nonzero(d)) continue;
        const int i = row_perm_inv[cols.inner[p]];
        x[i] = d;
        if (mark[i] != stamp)
            top = depth_first(i, stamp, top, mark, work_dfs.data(), work_resume.data(), reach, Lp, Li,
                              [](int v) { return v; }, [prune_end](int j) { return prune_end[j]; });
    }
    if (top == n) return true;  // nothing changed in this column
    std::vector<int>& xreach = work_xreach;
    xreach.assign(reach + top, reach + n);
    std::sort(xreach.begin(), xreach.end());

    std::vector<int>& yreach = work_yreach;
    // With c the only changed column, its path is the memoised one.
    if (affected_valid && changed_columns.size() == 1 && *changed_columns.begin() == c) {
        yreach.assign(affected_columns.begin(), affected_columns.end());
    } else {
        yreach.clear();
        collect_affected(&c, 1, yreach);
    }
    const int kc = col_perm_inv[c];
    y[kc] = T(1);
    const int last = yreach.back();  // beyond it y is zero and the factors no longer change

    std::vector<int>& steps = work_steps;
    steps.clear();
    {
        std::size_t a = 0, b = 0;
        while (a < xreach.size() || b < yreach.size()) {
            const int u = a < xreach.size() ? xreach[a] : INT_MAX;
            const int v = b < yreach.size() ? yreach[b] : INT_MAX;
            const int w = std::min(u, v);
            if (w > last) break;
            steps.push_back(w);
            if (u == w) ++a;
            if (v == w) ++b;
        }
    }
    auto clear = [&]() {
        for (const int i : xreach) x[i] = T(0);
        for (const int j : yreach) y[j] = T(0);
    };
    auto fail = [&]() {
        clear();
        return false;
    };

    std::size_t xpos = 0, ypos = 0;  // first entries of xreach / yreach beyond the current step
    int y_ahead = 1;                 // non-zeros of y beyond the current step (y is e_kc at first)
    int x_ahead = 0;                 // non-zeros of x beyond the current step
    for (const int i : xreach) x_ahead += nonzero(x[i]);
    const double max_multiplier = 1.0 / kRefactorPivotRatio;
    for (const int k : steps) {
        while (xpos < xreach.size() && xreach[xpos] <= k) ++xpos;
        while (ypos < yreach.size() && yreach[ypos] <= k) ++ypos;
        const T xk = x[k], yk = y[k];
        const bool xnz = nonzero(xk), ynz = nonzero(yk);
        if (!xnz && !ynz) continue;
        if (ynz) --y_ahead;
        if (xnz) --x_ahead;
        const int dq = Up[k + 1] - 1;
        const T ukk = Ux[dq];
        T coef_y = T(0);
        if (ynz) {
            const T ukk_new = ukk + mul(xk, yk);
            const double pm = magnitude(ukk_new);
            if (!(pm >= kPivotFloor)) return fail();
            const T inv = reciprocal(ukk_new);
            double lmax = 0.0;
            int inside = 0;
            for (int p = Lp[k]; p < Lp[k + 1]; ++p) {
                const int i = Li[p];
                const T li = Lx[p];
                const T xi = x[i];
                const T lnew = mul(mul(li, ukk) + mul(xi, yk), inv);
                const double m = magnitude(lnew);
                if (!(m <= max_multiplier)) return fail();  // kept pivot too small, or NaN
                lmax = std::max(lmax, m);
                Lx[p] = lnew;
                if (xnz) {
                    mul_sub(x[i], xk, li);
                    x_ahead += static_cast<int>(nonzero(x[i])) - static_cast<int>(nonzero(xi));
                }
                inside += nonzero(x[i]);
            }
            // x outside L column k would become new L entries (beyond rounding residue). Only when L column k holds
            // fewer of x's non-zeros than there are ahead are they searched for.
            if (inside != x_ahead) {
                const int lstamp = next_stamp();
                for (int p = Lp[k]; p < Lp[k + 1]; ++p) pattern[Li[p]] = lstamp;
                const double noise = kRefactorNoiseLevel * pm * std::max(1.0, lmax);
                for (std::size_t a = xpos; a < xreach.size(); ++a) {
                    const int i = xreach[a];
                    if (pattern[i] != lstamp && !(magnitude(mul(x[i], yk)) <= noise)) return fail();
                }
            }
            Ux[dq] = ukk_new;
            coef_y = yk * inv;
        } else {
            for (int p = Lp[k]; p < Lp[k + 1]; ++p) {
                T& xi = x[Li[p]];
                const bool was = nonzero(xi);
                mul_sub(xi, xk, Lx[p]);
                x_ahead += static_cast<int>(nonzero(xi)) - static_cast<int>(was);
            }
        }
        // y outside U row k would become new U entries. Only when U row k holds fewer of y's non-zeros than
        // there are ahead are they searched for.
        int inside = 0;
        if (xnz)
            for (int q = ut_colptr[k]; q < ut_colptr[k + 1]; ++q) inside += nonzero(y[ut_cols[q]]);
        if (xnz && inside != y_ahead) {
            const int ustamp = next_stamp();
            for (int q = ut_colptr[k]; q < ut_colptr[k + 1]; ++q) pattern[ut_cols[q]] = ustamp;
            for (std::size_t b = ypos; b < yreach.size(); ++b) {
                const int j = yreach[b];
                if (pattern[j] == ustamp || !nonzero(y[j])) continue;
                const double noise = kRefactorNoiseLevel * magnitude(Ux[Up[j + 1] - 1]);
                if (!(magnitude(mul(xk, y[j])) <= noise)) return fail();
            }
        }
        // U row k is read from its copy by rows; the columns' entries, scattered, are only written.
        T* Ur = ut_values.data();
        for (int q = ut_colptr[k]; q < ut_colptr[k + 1]; ++q) {
            const int j = ut_cols[q];
            T u = Ur[q];
            if (xnz) {
                u += mul(xk, y[j]);
                if (!finite(u)) return fail();
                Ur[q] = u;
                Ux[ut_index[q]] = u;
            }
            if (ynz) {
                const bool was = nonzero(y[j]);
                mul_sub(y[j], coef_y, u);
                y_ahead += static_cast<int>(nonzero(y[j])) - static_cast<int>(was);
            }
        }
        x[k] = T(0);
        y[k] = T(0);
    }
    clear();
    return true;
}

template class TarvexSparseLuSolverT<double>;
template class TarvexSparseLuSolverT<std::complex<double>>;

}  // namespace sparse
