// Sparse LU timings on MNA step matrices: the in-house solver against Eigen's SparseLU (and
// SuiteSparse KLU when available). The matrix is an RC grid (G + 2C/dt, trapezoidal companion)
// with voltage sources to ground along one edge and between grid nodes, plus switch resistors
// between random node pairs.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

#include <Eigen/OrderingMethods>
#include <Eigen/SparseLU>

#include "numerics/sparse.hpp"

#ifdef TARVEX_HAVE_KLU
#include <klu.h>
#endif

namespace {

using Mat = sparse::SparseMatrix;
using Vec = Eigen::VectorXd;

// Builds the step matrix with the node unknowns first (indices 0 to side*side-1), then one row and
// column per voltage source. A given seed always gives the same matrix. For side 10 there are 100
// nodes, grounded sources in rows 0, 4 and 8, and one floating source between nodes 25 and 26, so
// A is 104 x 104.
Mat rc_grid_mna(int side, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.5, 2.0);
    const int nodes = side * side;
    std::vector<Eigen::Triplet<double>> t;
    // Stamps a conductance between a and b, where -1 stands for ground and gets no entry.
    // setFromTriplets adds up duplicate triplets, so several stamps on one position sum.
    auto g_stamp = [&](int a, int b, double g) {
        if (a >= 0) t.emplace_back(a, a, g);
        if (b >= 0) t.emplace_back(b, b, g);
        if (a >= 0 && b >= 0) {
            t.emplace_back(a, b, -g);
            t.emplace_back(b, a, -g);
        }
    };
    // With C = 1e-9 * u, the companion conductance 2C/dt lies between 1e-3 and 4e-3 S.
    const double dt = 1e-6;
    for (int i = 0; i < side; ++i)
        for (int j = 0; j < side; ++j) {
            const int v = i * side + j;
            // Each grid edge is stamped once, from its left or upper node, to the right and
            // downward neighbours.
            if (j + 1 < side) g_stamp(v, v + 1, u(rng));
            if (i + 1 < side) g_stamp(v, v + side, u(rng));
            g_stamp(v, -1, 2.0 * 1e-9 * u(rng) / dt);
        }
    // Switch resistors (on or off) between random node pairs.
    std::uniform_int_distribution<int> node(0, nodes - 1);
    std::bernoulli_distribution on(0.5);
    // Places max(1, nodes / 50) switches, for example 2 at side 10 and 1997 at side 316. A pair
    // with a == b is skipped, so fewer can appear.
    for (int s = 0; s < std::max(1, nodes / 50); ++s) {
        const int a = node(rng), b = node(rng);
        // An on switch is 1e3 S and an off switch is 1e-6 S, which spreads the entries over many
        // orders of magnitude.
        if (a != b) g_stamp(a, b, on(rng) ? 1e3 : 1e-6);
    }
    // Voltage sources: to ground along the left edge (every 4th row), and some floating ones
    // between neighbouring columns of the grid's middle row block.
    std::vector<std::pair<int, int>> vs;
    // Grounded sources sit on the first node of rows 0, 4, 8 and so on.
    for (int i = 0; i < side; i += 4) vs.emplace_back(i * side, -1);
    for (int i = 2; i < side; i += 8)
        if (side > 3) vs.emplace_back(i * side + side / 2, i * side + side / 2 + 1);
    // Source k gets unknown nodes + k. Its row and column carry +1 at a and -1 at b, and the
    // diagonal entry stays empty.
    int row = nodes;
    for (const auto& [a, b] : vs) {
        t.emplace_back(a, row, 1.0);
        t.emplace_back(row, a, 1.0);
        if (b >= 0) {
            t.emplace_back(b, row, -1.0);
            t.emplace_back(row, b, -1.0);
        }
        ++row;
    }
    Mat A(row, row);
    A.setFromTriplets(t.begin(), t.end());
    A.makeCompressed();
    return A;
}

// Median of repeated timings in microseconds; repeats until ~0.3 s or 200 runs.
double time_us(const std::function<void()>& setup, const std::function<void()>& f, int min_runs = 3) {
    std::vector<double> v;
    double total = 0;
    // Runs at least min_runs times and keeps going until the timed total reaches 0.3e6 us, but
    // stops at 200 runs. The time spent in setup is not counted.
    while ((v.size() < static_cast<std::size_t>(min_runs) || total < 0.3e6) && v.size() < 200) {
        setup();
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const auto t1 = std::chrono::steady_clock::now();
        const double us = std::chrono::duration<double, std::micro>(t1 - t0).count();
        v.push_back(us);
        total += us;
    }
    std::sort(v.begin(), v.end());
    // With an even count this takes the upper middle sample: for 4 samples it returns v[2].
    return v[v.size() / 2];
}

// Ends the whole benchmark with status 1 and names the step that failed.
void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "bench_sparse: %s failed\n", what);
        std::exit(1);
    }
}

// Normwise backward error of x.
double residual(const Mat& A, const Vec& x, const Vec& b) {
    double norm_a = 0;
    // norm_a is the largest absolute column sum of A.
    for (int c = 0; c < A.cols(); ++c) norm_a = std::max(norm_a, A.col(c).cwiseAbs().sum());
    return (A * x - b).lpNorm<Eigen::Infinity>() / (norm_a * x.lpNorm<Eigen::Infinity>() + b.lpNorm<Eigen::Infinity>());
}

// The KLU fields start at -1 and stay there when KLU is not built in; the tables print that -1.
struct Row {
    int n = 0;
    long long nnz = 0, nnz_tv = 0, nnz_ei = 0, nnz_klu = -1;
    double an_tv = 0, an_ei = 0, fa_tv = 0, fa_ei = 0, fa_klu = -1, so_tv = 0, so_ei = 0, so_klu = -1;
    double path_miss = 0, path_hit = 0, path_recompute = 0, affected = 0, refac_klu = -1;
};

Row run(int side) {
    Row row;
    // The seed depends on side, so each size gets its own switch placement.
    const Mat A = rc_grid_mna(side, 7u + side);
    const int n = static_cast<int>(A.rows());
    row.n = n;
    row.nnz = A.nonZeros();
    Vec b = Vec::Zero(n);
    for (int i = 0; i < n; ++i) b[i] = std::sin(0.37 * i) + 0.1;

    sparse::TarvexSparseLuSolver tv;
    Eigen::SparseLU<Mat, Eigen::COLAMDOrdering<int>> ei;
    // Both analyse steps run before the factorisations. Each timed repeat analyses or factorises
    // the same A again.
    row.an_tv = time_us([] {}, [&] { check(tv.analyze(A), "analyze"); });
    row.an_ei = time_us([] {}, [&] { ei.analyzePattern(A); });
    row.fa_tv = time_us([] {}, [&] { check(tv.factorize(A), "factorize"); });
    row.fa_ei = time_us([] {}, [&] { ei.factorize(A); check(ei.info() == Eigen::Success, "eigen factorize"); });
    Vec x(n), xe(n);
    row.so_tv = time_us([] {}, [&] { tv.solve(b, x); });
    row.so_ei = time_us([] {}, [&] { xe = ei.solve(b); });
    // Both solutions must have a backward error below 1e-13, otherwise the run exits.
    check(residual(A, x, b) < 1e-13 && residual(A, xe, b) < 1e-13, "residual");
    // Fill is counted as the sizes of the L and U value arrays.
    row.nnz_tv = static_cast<long long>(tv.l_values().size() + tv.u_values().size());
    row.nnz_ei = static_cast<long long>(ei.nnzL() + ei.nnzU());

    // One diagonal entry (a node's capacitor companion) changes by 1 %. Memo miss: another node
    // each time; memo hit: the same node swept. Then the same with recomputation of the affected
    // columns only (no rank-one updates).
    auto diag_ref = [](Mat& M, int c) -> double& {
        // Scans the stored entries of column c for row c. Every node has a diagonal entry from its
        // capacitor stamp, so every pick_node index is found.
        for (int p = M.outerIndexPtr()[c]; p < M.outerIndexPtr()[c + 1]; ++p)
            if (M.innerIndexPtr()[p] == c) return M.valuePtr()[p];
        std::abort();
    };
    std::mt19937 rng(99);
    std::uniform_int_distribution<int> pick_node(0, side * side - 1);
    // The edits go into a copy, so the KLU part below still factorises the unchanged A.
    Mat Acur = A;
    std::vector<int> cols(1);
    int affected_runs = 0;
    // Each setup edits a new random node, and the affected-column counts are added up outside the
    // timed part. At least 20 runs are taken.
    row.path_miss = time_us(
        [&] {
            cols[0] = pick_node(rng);
            diag_ref(Acur, cols[0]) *= 1.01;
            row.affected += static_cast<double>(tv.affected_column_count(cols));
            ++affected_runs;
        },
        [&] { check(tv.refactor_path(Acur, cols), "refactor_path"); }, 20);
    // Turns the sum into an average per run; max(1, ...) keeps the divisor non-zero.
    row.affected /= std::max(1, affected_runs);
    const int swept = pick_node(rng);
    cols[0] = swept;
    // The same node is scaled by 1.01 again on every run.
    row.path_hit = time_us([&] { diag_ref(Acur, swept) *= 1.01; },
                           [&] { check(tv.refactor_path(Acur, cols), "refactor_path"); }, 20);
    tv.solve(b, x);
    check(residual(Acur, x, b) < 1e-13, "residual after refactor_path");
    // From here on refactor_path recomputes the affected columns, with at least 5 runs.
    tv.set_path_method(sparse::TarvexSparseLuSolver::PathMethod::Recompute);
    row.path_recompute = time_us(
        [&] {
            cols[0] = pick_node(rng);
            diag_ref(Acur, cols[0]) *= 1.01;
        },
        [&] { check(tv.refactor_path(Acur, cols), "refactor_path"); }, 5);
    tv.solve(b, x);
    check(residual(Acur, x, b) < 1e-13, "residual after recomputing refactor_path");

#ifdef TARVEX_HAVE_KLU
    klu_common common;
    klu_defaults(&common);
    std::vector<int> Ap(A.outerIndexPtr(), A.outerIndexPtr() + n + 1), Ai(A.innerIndexPtr(), A.innerIndexPtr() + A.nonZeros());
    std::vector<double> Ax(A.valuePtr(), A.valuePtr() + A.nonZeros());
    klu_symbolic* sym = klu_analyze(n, Ap.data(), Ai.data(), &common);
    check(sym != nullptr, "klu_analyze");
    klu_numeric* num = nullptr;
    // Each setup frees the previous numeric factor, so every timed klu_factor starts from scratch.
    // The last factor stays in num afterwards.
    row.fa_klu = time_us([&] { if (num) klu_free_numeric(&num, &common); },
                         [&] { num = klu_factor(Ap.data(), Ai.data(), Ax.data(), sym, &common); });
    check(num != nullptr, "klu_factor");
    // Same count as ours: L without its unit diagonal, U with the pivots, plus the off-diagonal BTF blocks.
    row.nnz_klu = static_cast<long long>(num->lnz) + num->unz - n + num->nzoff;
    // Refactors with the same values and the same symbolic analysis.
    row.refac_klu = time_us([] {}, [&] { check(klu_refactor(Ap.data(), Ai.data(), Ax.data(), sym, num, &common), "klu_refactor"); });
    Vec xk = b;
    // klu_solve overwrites xk in place, so each setup restores b first.
    row.so_klu = time_us([&] { xk = b; }, [&] { klu_solve(sym, num, n, 1, xk.data(), &common); });
    check(residual(A, xk, b) < 1e-13, "klu residual");
    klu_free_numeric(&num, &common);
    klu_free_symbolic(&sym, &common);
#endif
    return row;
}

}  // namespace

// bench_sparse [max_side]: grids up to that side (default all, up to 316 x 316 = 1e5 unknowns).
int main(int argc, char** argv) {
    // A non-numeric argument gives 0, so no size runs and only the headers are printed.
    const int max_side = argc > 1 ? std::atoi(argv[1]) : 316;
    std::vector<Row> rows;
    for (const int side : {10, 22, 32, 70, 100, 224, 316})
        if (side <= max_side) rows.push_back(run(side));

    std::printf("Sparse LU on RC-grid MNA step matrices: median times in microseconds.\n");
    std::printf("tarvex = in-house TarvexSparseLuSolver, eigen = Eigen SparseLU (COLAMD), klu = SuiteSparse KLU "
                "(AMD + BTF, default settings; -1 when not built in).\n\n");
    std::printf("%7s %8s | %10s %10s | %11s %11s %11s %7s %7s | %9s %9s %9s | %9s %9s %9s\n", "n", "nnz(A)",
                "analyse tv", "eigen", "factorise tv", "eigen", "klu", "tv/eig", "tv/klu", "solve tv", "eigen", "klu",
                "nnz(LU) tv", "eigen", "klu");
    // Without KLU the klu columns print -1, and tv/klu comes out negative.
    for (const Row& r : rows)
        std::printf("%7d %8lld | %10.1f %10.1f | %11.1f %11.1f %11.1f %7.2f %7.2f | %9.1f %9.1f %9.1f | %9lld %9lld %9lld\n",
                    r.n, r.nnz, r.an_tv, r.an_ei, r.fa_tv, r.fa_ei, r.fa_klu, r.fa_tv / r.fa_ei, r.fa_tv / r.fa_klu,
                    r.so_tv, r.so_ei, r.so_klu, r.nnz_tv, r.nnz_ei, r.nnz_klu);

    std::printf("\nRefactorisation after one diagonal entry changes (tarvex; klu_refactor recomputes every column).\n\n");
    std::printf("%7s | %9s | %12s %12s %12s | %12s %9s | %12s\n", "n", "affected", "path (new)", "path (same)",
                "recompute", "factorise", "fact/path", "klu refactor");
    for (const Row& r : rows)
        std::printf("%7d | %9.1f | %12.1f %12.1f %12.1f | %12.1f %9.1f | %12.1f\n", r.n, r.affected, r.path_miss,
                    r.path_hit, r.path_recompute, r.fa_tv, r.fa_tv / r.path_miss, r.refac_klu);
    return 0;
}
