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

Mat rc_grid_mna(int side, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.5, 2.0);
    const int nodes = side * side;
    std::vector<Eigen::Triplet<double>> t;
    auto g_stamp = [&](int a, int b, double g) {
        if (a >= 0) t.emplace_back(a, a, g);
        if (b >= 0) t.emplace_back(b, b, g);
        if (a >= 0 && b >= 0) {
            t.emplace_back(a, b, -g);
            t.emplace_back(b, a, -g);
        }
    };
    const double dt = 1e-6;
    for (int i = 0; i < side; ++i)
        for (int j = 0; j < side; ++j) {
            const int v = i * side + j;
            if (j + 1 < side) g_stamp(v, v + 1, u(rng));
            if (i + 1 < side) g_stamp(v, v + side, u(rng));
            g_stamp(v, -1, 2.0 * 1e-9 * u(rng) / dt);
        }
    // Switch resistors (on or off) between random node pairs.
    std::uniform_int_distribution<int> node(0, nodes - 1);
    std::bernoulli_distribution on(0.5);
    for (int s = 0; s < std::max(1, nodes / 50); ++s) {
        const int a = node(rng), b = node(rng);
        if (a != b) g_stamp(a, b, on(rng) ? 1e3 : 1e-6);
    }
    // Voltage sources: to ground along the left edge (every 4th row), and some floating ones
    // between neighbouring columns of the grid's middle row block.
    std::vector<std::pair<int, int>> vs;
    for (int i = 0; i < side; i += 4) vs.emplace_back(i * side, -1);
    for (int i = 2; i < side; i += 8)
        if (side > 3) vs.emplace_back(i * side + side / 2, i * side + side / 2 + 1);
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
    return v[v.size() / 2];
}

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "bench_sparse: %s failed\n", what);
        std::exit(1);
    }
}

double residual(const Mat& A, const Vec& x, const Vec& b) { return (A * x - b).lpNorm<Eigen::Infinity>() / b.lpNorm<Eigen::Infinity>(); }

}  // namespace

int main() {
    std::printf("Sparse LU on RC-grid MNA step matrices (median times in microseconds)\n");
    std::printf("%8s %9s | %-26s | %-26s", "n", "nnz(A)", "analyse  tarvex/eigen", "factorise  tarvex/eigen");
#ifdef TARVEX_HAVE_KLU
    std::printf(" %9s", "klu");
#endif
    std::printf(" | %-8s", "ratio");
    std::printf(" | %-27s | %-23s | %9s %8s", "solve  tarvex/eigen", "path refactor  miss/hit", "full/path", "affected");
#ifdef TARVEX_HAVE_KLU
    std::printf(" | %9s", "klu refac");
#endif
    std::printf(" | %s\n", "nnz(L+U) tarvex/eigen");

    for (const int side : {10, 22, 32, 70, 100, 224, 316}) {
        const Mat A = rc_grid_mna(side, 7u + side);
        const int n = static_cast<int>(A.rows());
        Vec b = Vec::Zero(n);
        for (int i = 0; i < n; ++i) b[i] = std::sin(0.37 * i) + 0.1;

        sparse::TarvexSparseLuSolver tv;
        Eigen::SparseLU<Mat, Eigen::COLAMDOrdering<int>> ei;
        const double t_an_tv = time_us([] {}, [&] { check(tv.analyze(A), "analyze"); });
        const double t_an_ei = time_us([] {}, [&] { ei.analyzePattern(A); });
        const double t_fa_tv = time_us([] {}, [&] { check(tv.factorize(A), "factorize"); });
        const double t_fa_ei = time_us([] {}, [&] { ei.factorize(A); check(ei.info() == Eigen::Success, "eigen factorize"); });
        Vec x(n), xe(n);
        const double t_so_tv = time_us([] {}, [&] { tv.solve(b, x); });
        const double t_so_ei = time_us([] {}, [&] { xe = ei.solve(b); });
        check(residual(A, x, b) < 1e-10 && residual(A, xe, b) < 1e-10, "residual");
        const long long nnz_tv = static_cast<long long>(tv.l_values().size() + tv.u_values().size());
        const long long nnz_ei = static_cast<long long>(ei.nnzL() + ei.nnzU());

        // Path refactorisation after one diagonal entry (a node's capacitor companion) changes.
        // Memo miss: a different node each time; memo hit: the same node swept.
        std::mt19937 rng(99);
        std::uniform_int_distribution<int> pick_node(0, side * side - 1);
        Mat Acur = A;
        auto diag_ptr = [&](Mat& M, int c) -> double& {
            for (int p = M.outerIndexPtr()[c]; p < M.outerIndexPtr()[c + 1]; ++p)
                if (M.innerIndexPtr()[p] == c) return M.valuePtr()[p];
            std::abort();
        };
        std::vector<int> cols(1);
        double affected_sum = 0;
        int affected_runs = 0;
        const double t_path_miss = time_us(
            [&] {
                cols[0] = pick_node(rng);
                diag_ptr(Acur, cols[0]) *= 1.01;
                affected_sum += static_cast<double>(tv.affected_column_count(cols));
                ++affected_runs;
            },
            [&] { check(tv.refactor_path(Acur, cols), "refactor_path"); }, 20);
        const int swept = pick_node(rng);
        cols[0] = swept;
        const double t_path_hit = time_us([&] { diag_ptr(Acur, swept) *= 1.01; },
                                          [&] { check(tv.refactor_path(Acur, cols), "refactor_path"); }, 20);
        tv.solve(b, x);
        check(residual(Acur, x, b) < 1e-10, "residual after refactor_path");

        std::printf("%8d %9lld | %11.1f %11.1f    | %11.1f %11.1f   ", n, static_cast<long long>(A.nonZeros()), t_an_tv,
                    t_an_ei, t_fa_tv, t_fa_ei);
#ifdef TARVEX_HAVE_KLU
        klu_common common;
        klu_defaults(&common);
        std::vector<int> Ap(A.outerIndexPtr(), A.outerIndexPtr() + n + 1), Ai(A.innerIndexPtr(), A.innerIndexPtr() + A.nonZeros());
        std::vector<double> Ax(A.valuePtr(), A.valuePtr() + A.nonZeros());
        klu_symbolic* sym = klu_analyze(n, Ap.data(), Ai.data(), &common);
        check(sym != nullptr, "klu_analyze");
        klu_numeric* num = nullptr;
        const double t_fa_klu = time_us([&] { if (num) klu_free_numeric(&num, &common); },
                                        [&] { num = klu_factor(Ap.data(), Ai.data(), Ax.data(), sym, &common); });
        check(num != nullptr, "klu_factor");
        const double t_refac_klu =
            time_us([] {}, [&] { check(klu_refactor(Ap.data(), Ai.data(), Ax.data(), sym, num, &common), "klu_refactor"); });
        std::printf(" %9.1f", t_fa_klu);
#endif
        std::printf(" | %8.2f", t_fa_tv / t_fa_ei);
        std::printf(" | %11.1f %11.1f    | %10.1f %10.1f  | %9.1f %8.1f", t_so_tv, t_so_ei, t_path_miss, t_path_hit,
                    t_fa_tv / t_path_miss, affected_sum / std::max(1, affected_runs));
#ifdef TARVEX_HAVE_KLU
        std::printf(" | %9.1f", t_refac_klu);
        klu_free_numeric(&num, &common);
        klu_free_symbolic(&sym, &common);
#endif
        std::printf(" | %lld %lld\n", nnz_tv, nnz_ei);
    }
    return 0;
}
