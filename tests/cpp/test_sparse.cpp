#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <Eigen/Dense>

#include "numerics/sparse.hpp"

namespace {

using cplx = std::complex<double>;
template <typename T>
using Mat = sparse::SparseMatrixT<T>;
template <typename T>
using Vec = sparse::VectorT<T>;
using Trip = Eigen::Triplet<double>;

// Random MNA-shaped system: nodal conductances (resistors between random node pairs, a grounded
// capacitor companion per node, a few transconductances that break symmetry), then voltage sources
// whose rows and columns carry only +-1 incidence entries and a zero diagonal. Sources form a
// forest over nodes + ground, so the system is non-singular. For complex values the capacitive
// part is imaginary (an AC system at some frequency).
struct MnaCase {
    int nodes;
    int sources;
    int vccs;
    unsigned seed;
};

// MNA stamps into a triplet list: a conductance between two nodes (-1 is ground), and a voltage source's
// +-1 incidence entries in its own row and column (the zero diagonal that forces off-diagonal pivots).
template <typename T>
void stamp_conductance(std::vector<Eigen::Triplet<T>>& t, int a, int b, T g) {
    if (a >= 0) t.emplace_back(a, a, g);
    if (b >= 0) t.emplace_back(b, b, g);
    if (a >= 0 && b >= 0) {
        t.emplace_back(a, b, -g);
        t.emplace_back(b, a, -g);
    }
}

template <typename T>
void stamp_source_incidence(std::vector<Eigen::Triplet<T>>& t, int a, int b, int row) {
    if (a >= 0) {
        t.emplace_back(a, row, T(1));
        t.emplace_back(row, a, T(1));
    }
    if (b >= 0) {
        t.emplace_back(b, row, T(-1));
        t.emplace_back(row, b, T(-1));
    }
}

template <typename T>
Mat<T> random_mna(const MnaCase& mc, std::vector<int>* source_rows = nullptr) {
    std::mt19937 rng(mc.seed);
    std::uniform_real_distribution<double> logu(-3.0, 3.0);
    std::uniform_int_distribution<int> node(0, mc.nodes - 1);
    // A loop-free set of sources over nodes + ground has at most `nodes` members.
    const int sources = std::min(mc.sources, mc.nodes);
    const int n = mc.nodes + sources;
    std::vector<Eigen::Triplet<T>> t;
    auto g_stamp = [&](int a, int b, T g) { stamp_conductance(t, a, b, g); };
    auto value = [&](double g, double c) -> T {
        if constexpr (std::is_same_v<T, double>) return g + c;
        else return T(g, c);
    };
    // A spanning chain keeps the nodal part connected; extra random resistors add mesh structure.
    for (int i = 1; i < mc.nodes; ++i) g_stamp(i - 1, i, value(std::pow(10.0, logu(rng)), 0.0));
    for (int e = 0; e < 2 * mc.nodes; ++e) {
        const int a = node(rng), b = node(rng);
        if (a != b) g_stamp(a, b, value(std::pow(10.0, logu(rng)), 0.0));
    }
    for (int i = 0; i < mc.nodes; ++i) g_stamp(i, -1, value(1e-3 * std::pow(10.0, logu(rng) / 3), std::pow(10.0, logu(rng))));
    for (int e = 0; e < mc.vccs; ++e) {
        const int a = node(rng), b = node(rng), cp = node(rng), cn = node(rng);
        const T gm = value(0.1 * std::pow(10.0, logu(rng) / 3), 0.0);
        t.emplace_back(a, cp, gm);
        t.emplace_back(a, cn, -gm);
        t.emplace_back(b, cp, -gm);
        t.emplace_back(b, cn, gm);
    }
    // Union-find over nodes and ground (index mc.nodes) keeps the sources loop-free.
    std::vector<int> uf(mc.nodes + 1);
    for (int i = 0; i <= mc.nodes; ++i) uf[i] = i;
    auto find = [&](int v) {
        while (uf[v] != v) v = uf[v] = uf[uf[v]];
        return v;
    };
    std::uniform_int_distribution<int> node_or_ground(0, mc.nodes);
    for (int s = 0; s < sources; ++s) {
        int a, b;
        do {
            a = node_or_ground(rng);
            b = node_or_ground(rng);
        } while (a == b || find(a) == find(b));
        uf[find(a)] = find(b);
        const int row = mc.nodes + s;
        if (source_rows) source_rows->push_back(row);
        stamp_source_incidence(t, a < mc.nodes ? a : -1, b < mc.nodes ? b : -1, row);
    }
    Mat<T> A(n, n);
    A.setFromTriplets(t.begin(), t.end());
    A.makeCompressed();
    return A;
}

// RC grid step matrix (G + 2C/dt; imaginary capacitive part for complex), voltage sources to
// ground along one edge and across grid neighbours, switch resistors (on or off) between random
// nodes. Its fill concentrates in a dense trailing block, unlike the random meshes above.
template <typename T>
Mat<T> grid_mna(int side, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.5, 2.0);
    const int nodes = side * side;
    std::vector<Eigen::Triplet<T>> t;
    auto g_stamp = [&](int a, int b, T g) { stamp_conductance(t, a, b, g); };
    auto cap = [&](double c) -> T {
        if constexpr (std::is_same_v<T, double>) return c;
        else return T(0.0, c);
    };
    for (int i = 0; i < side; ++i)
        for (int j = 0; j < side; ++j) {
            const int v = i * side + j;
            if (j + 1 < side) g_stamp(v, v + 1, T(u(rng)));
            if (i + 1 < side) g_stamp(v, v + side, T(u(rng)));
            g_stamp(v, -1, cap(2e3 * u(rng)));
        }
    std::uniform_int_distribution<int> node(0, nodes - 1);
    for (int s = 0; s < std::max(1, nodes / 50); ++s) {
        const int a = node(rng), b = node(rng);
        if (a != b) g_stamp(a, b, T(s % 2 ? 1e3 : 1e-6));
    }
    std::vector<std::pair<int, int>> vs;
    for (int i = 0; i < side; i += 4) vs.emplace_back(i * side, -1);
    for (int i = 2; i < side; i += 8) vs.emplace_back(i * side + side / 2, i * side + side / 2 + 1);
    int row = nodes;
    for (const auto& [a, b] : vs) {
        stamp_source_incidence(t, a, b, row);
        ++row;
    }
    Mat<T> A(row, row);
    A.setFromTriplets(t.begin(), t.end());
    A.makeCompressed();
    return A;
}

template <typename T>
Vec<T> random_vector(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Vec<T> b(n);
    for (int i = 0; i < n; ++i) {
        if constexpr (std::is_same_v<T, double>) b[i] = u(rng);
        else b[i] = T(u(rng), u(rng));
    }
    return b;
}

template <typename T>
Mat<T> from_dense(const Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>& D) {
    Mat<T> A = D.sparseView();
    A.makeCompressed();
    return A;
}

// Backward error of x for A x = b, scaled as the usual componentwise-free normwise criterion.
template <typename T>
double backward_error(const Mat<T>& A, const Vec<T>& x, const Vec<T>& b) {
    const Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic> D(A);
    const double normA = D.cwiseAbs().rowwise().sum().maxCoeff();
    return (D * x - b).template lpNorm<Eigen::Infinity>() /
           (normA * x.template lpNorm<Eigen::Infinity>() + b.template lpNorm<Eigen::Infinity>());
}

// P A Q == L U rebuilt from the raw factor arrays, plus the layout invariants of the factors.
template <typename T>
void expect_factor_layout(const sparse::TarvexSparseLuSolverT<T>& s, const Mat<T>& A) {
    const int n = s.order();
    const auto &Lp = s.l_colptr(), &Li = s.l_rows(), &Up = s.u_colptr(), &Ui = s.u_rows();
    const auto &Lx = s.l_values(), &Ux = s.u_values();
    ASSERT_EQ(static_cast<int>(Lp.size()), n + 1);
    ASSERT_EQ(static_cast<int>(Up.size()), n + 1);
    EXPECT_EQ(Lp[0], 0);
    EXPECT_EQ(Up[0], 0);
    std::vector<Eigen::Triplet<T>> lt, ut;
    for (int k = 0; k < n; ++k) {
        EXPECT_EQ(s.row_permutation_inverse()[s.row_permutation()[k]], k);
        ASSERT_LT(Up[k], Up[k + 1]) << "U column without pivot";
        EXPECT_EQ(Ui[Up[k + 1] - 1], k);
        lt.emplace_back(k, k, T(1));
        for (int p = Up[k]; p < Up[k + 1]; ++p) {
            if (p + 1 < Up[k + 1]) {
                EXPECT_LT(Ui[p], Ui[p + 1]);
                EXPECT_NE(Ux[p], T(0)) << "stored zero in U";
            }
            ut.emplace_back(Ui[p], k, Ux[p]);
        }
        for (int p = Lp[k]; p < Lp[k + 1]; ++p) {
            EXPECT_GT(Li[p], k);
            if (p + 1 < Lp[k + 1]) EXPECT_LT(Li[p], Li[p + 1]);
            EXPECT_NE(Lx[p], T(0)) << "stored zero in L";
            lt.emplace_back(Li[p], k, Lx[p]);
        }
    }
    Mat<T> L(n, n), U(n, n);
    L.setFromTriplets(lt.begin(), lt.end());
    U.setFromTriplets(ut.begin(), ut.end());
    std::vector<Eigen::Triplet<T>> pt;
    for (int c = 0; c < n; ++c)
        for (typename Mat<T>::InnerIterator it(A, s.column_permutation()[c]); it; ++it)
            pt.emplace_back(s.row_permutation_inverse()[it.row()], c, it.value());
    Mat<T> PAQ(n, n);
    PAQ.setFromTriplets(pt.begin(), pt.end());
    const Mat<T> diff = Mat<T>(L * U) - PAQ;
    double scale = 0, err = 0;
    for (int p = 0; p < A.nonZeros(); ++p) scale = std::max(scale, std::abs(A.valuePtr()[p]));
    for (int p = 0; p < diff.nonZeros(); ++p) err = std::max(err, std::abs(diff.valuePtr()[p]));
    EXPECT_LT(err, 1e-11 * scale);
}

template <typename T>
class SolverTable : public ::testing::Test {};
using ScalarTypes = ::testing::Types<double, cplx>;
TYPED_TEST_SUITE(SolverTable, ScalarTypes);

// Both solvers against a dense LU on MNA matrices with zero-diagonal source rows.
TYPED_TEST(SolverTable, RandomMnaMatchesDenseLu) {
    using T = TypeParam;
    const MnaCase cases[] = {
        {1, 1, 0, 1},   {3, 2, 0, 2},   {6, 3, 1, 3},   {12, 5, 2, 4},    {30, 10, 4, 5},
        {60, 6, 10, 6}, {120, 40, 8, 7}, {250, 30, 20, 8}, {400, 100, 30, 9}, {40, 40, 0, 10},
    };
    std::vector<std::pair<std::string, Mat<T>>> matrices;
    for (const MnaCase& mc : cases)
        matrices.emplace_back(::testing::PrintToString(mc.nodes) + " nodes, " + ::testing::PrintToString(mc.sources) +
                                  " sources, seed " + ::testing::PrintToString(mc.seed),
                              random_mna<T>(mc));
    // Grids large enough for the dense trailing part of the factorisation.
    for (const int side : {12, 30}) matrices.emplace_back("grid " + ::testing::PrintToString(side), grid_mna<T>(side, side));
    unsigned seed = 0;
    for (const auto& [name, A] : matrices) {
        SCOPED_TRACE(name);
        const int n = static_cast<int>(A.rows());
        const Vec<T> b = random_vector<T>(n, ++seed);
        const Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic> D(A);
        const Vec<T> x_dense = D.partialPivLu().solve(b);

        sparse::TarvexSparseLuSolverT<T> tarvex, tarvex_rcm;
        tarvex_rcm.set_use_rcm(true);
        sparse::SparseLuSolverT<T> eigen;
        for (sparse::DirectSolverT<T>* s : {static_cast<sparse::DirectSolverT<T>*>(&tarvex),
                                            static_cast<sparse::DirectSolverT<T>*>(&tarvex_rcm),
                                            static_cast<sparse::DirectSolverT<T>*>(&eigen)}) {
            ASSERT_TRUE(s->analyze(A));
            ASSERT_TRUE(s->factorize(A));
            Vec<T> x;
            s->solve(b, x);
            ASSERT_EQ(x.size(), n);
            EXPECT_LT(backward_error(A, x, b), 1e-14);
            EXPECT_LT((x - x_dense).norm(), 1e-8 * x_dense.norm());
        }
        EXPECT_EQ(tarvex.failed_column(), -1);
        EXPECT_FALSE(tarvex.numerically_failed());
        expect_factor_layout(tarvex, A);
        expect_factor_layout(tarvex_rcm, A);

        // New values on the same pattern without a new analysis, and b aliased with x.
        Mat<T> A2 = A;
        for (int p = 0; p < A2.nonZeros(); ++p) A2.valuePtr()[p] *= 1.0 + 0.25 * std::sin(p);
        ASSERT_TRUE(tarvex.factorize(A2));
        Vec<T> bx = b;
        tarvex.solve(bx, bx);
        EXPECT_LT(backward_error(A2, bx, b), 1e-14);
    }
}

TEST(TarvexSparseLu, ReverseCuthillMcKeeOrder) {
    // Path 0-1-2-3 plus a pendant 4 on 1. Degrees 1,3,2,1,1: start at 0 (lowest degree, lowest
    // index), BFS 0 | 1 | {4 (deg 1), 2 (deg 2)} | 3, reversed.
    Eigen::MatrixXd D = 4.0 * Eigen::MatrixXd::Identity(5, 5);
    for (const auto [a, b] : {std::pair{0, 1}, std::pair{1, 2}, std::pair{2, 3}, std::pair{1, 4}}) D(a, b) = D(b, a) = -1.0;
    sparse::TarvexSparseLuSolver s;
    s.set_use_rcm(true);
    ASSERT_TRUE(s.analyze(from_dense<double>(D)));
    EXPECT_EQ(s.column_permutation(), (std::vector<int>{3, 2, 4, 1, 0}));
    // Tree-shaped pattern in this order: every position's parent is the next one on the path to 0.
    EXPECT_EQ(s.elimination_tree(), (std::vector<int>{1, 3, 3, 4, -1}));
}

TEST(TarvexSparseLu, OneByOne) {
    sparse::TarvexSparseLuSolver s;
    Eigen::MatrixXd D(1, 1);
    D << 5.0;
    const auto A = from_dense<double>(D);
    ASSERT_TRUE(s.analyze(A));
    ASSERT_TRUE(s.factorize(A));
    EXPECT_TRUE(s.l_values().empty());
    EXPECT_EQ(s.u_values(), std::vector<double>{5.0});
    EXPECT_EQ(s.row_permutation(), std::vector<int>{0});
    Eigen::VectorXd b(1), x;
    b << 10.0;
    s.solve(b, x);
    ASSERT_EQ(x.size(), 1);
    EXPECT_EQ(x[0], 2.0);
}

TEST(TarvexSparseLu, EmptyColumnReportsFailedColumn) {
    // Column 1 has no entries at all.
    std::vector<Trip> t = {{0, 0, 2.0}, {1, 0, 1.0}, {2, 2, 3.0}, {1, 2, 1.0}};
    Mat<double> A(3, 3);
    A.setFromTriplets(t.begin(), t.end());
    A.makeCompressed();
    sparse::TarvexSparseLuSolver s;
    ASSERT_TRUE(s.analyze(A));
    EXPECT_FALSE(s.factorize(A));
    EXPECT_EQ(s.failed_column(), 1);
    EXPECT_TRUE(s.numerically_failed());
    EXPECT_TRUE(s.is_analyzed());
    EXPECT_FALSE(s.is_factorized());

    sparse::ComplexTarvexSparseLuSolver sc;
    const Mat<cplx> Ac = A.cast<cplx>();
    ASSERT_TRUE(sc.analyze(Ac));
    EXPECT_FALSE(sc.factorize(Ac));
    EXPECT_EQ(sc.failed_column(), 1);
    EXPECT_TRUE(sc.numerically_failed());

    // A later successful factorisation clears the failure record.
    t.push_back({1, 1, 1.0});
    A.setFromTriplets(t.begin(), t.end());
    A.makeCompressed();
    ASSERT_TRUE(s.analyze(A));
    ASSERT_TRUE(s.factorize(A));
    EXPECT_EQ(s.failed_column(), -1);
    EXPECT_FALSE(s.numerically_failed());
}

TEST(TarvexSparseLu, PivotFloor) {
    struct Case { double tiny; bool ok; };
    for (const Case c : {Case{1e-15, false}, Case{1e-14, true}, Case{0.99e-14, false}}) {
        SCOPED_TRACE(c.tiny);
        Eigen::MatrixXd D(2, 2);
        D << 2.0, 0.0, 0.0, c.tiny;
        const auto A = from_dense<double>(D);
        sparse::TarvexSparseLuSolver s;
        ASSERT_TRUE(s.analyze(A));
        EXPECT_EQ(s.factorize(A), c.ok);
        EXPECT_EQ(s.numerically_failed(), !c.ok);
        EXPECT_EQ(s.failed_column(), c.ok ? -1 : 1);

        sparse::ComplexTarvexSparseLuSolver sc;
        // |0.6t + 0.8ti| = t: the complex magnitude, not a component, meets the floor.
        Eigen::MatrixXcd Dc(2, 2);
        Dc << 2.0, 0.0, 0.0, cplx(0.6 * c.tiny, 0.8 * c.tiny);
        const auto Ac = from_dense<cplx>(Dc);
        ASSERT_TRUE(sc.analyze(Ac));
        if (c.tiny != 1e-14) EXPECT_EQ(sc.factorize(Ac), c.ok);  // 0.6t,0.8t rounds; skip the exact edge
    }
    // A pivot that only becomes tiny through elimination: [[1,1],[1,1+1e-15]].
    Eigen::MatrixXd D(2, 2);
    D << 1.0, 1.0, 1.0, 1.0 + 4e-16;
    sparse::TarvexSparseLuSolver s;
    const auto A = from_dense<double>(D);
    ASSERT_TRUE(s.analyze(A));
    EXPECT_FALSE(s.factorize(A));
    EXPECT_TRUE(s.numerically_failed());
}

TEST(TarvexSparseLu, PivotTieRule) {
    // Every column holds equal magnitudes, so whichever column is processed first decides on a tie.
    {
        // Diagonal present among the tied candidates: it wins even though a smaller row ties.
        Eigen::MatrixXd D(3, 3);
        D << 1, 1, -1, 1, -1, 1, -1, 1, 1;
        const auto A = from_dense<double>(D);
        sparse::TarvexSparseLuSolver s;
        ASSERT_TRUE(s.analyze(A));
        ASSERT_TRUE(s.factorize(A));
        EXPECT_EQ(s.row_permutation()[0], s.column_permutation()[0]);
        expect_factor_layout(s, A);
    }
    {
        // Zero diagonal: the smaller row index wins.
        Eigen::MatrixXd D(3, 3);
        D << 0, 1, 1, 1, 0, 1, 1, 1, 0;
        const auto A = from_dense<double>(D);
        sparse::TarvexSparseLuSolver s;
        ASSERT_TRUE(s.analyze(A));
        ASSERT_TRUE(s.factorize(A));
        const int c = s.column_permutation()[0];
        EXPECT_EQ(s.row_permutation()[0], c == 0 ? 1 : 0);
        expect_factor_layout(s, A);
    }
    {
        // Complex: |3+4i| == |5| == |-5i| is a tie by magnitude.
        Eigen::MatrixXcd D(3, 3);
        D << cplx(0, 0), cplx(3, 4), cplx(5, 0), cplx(3, 4), cplx(0, 0), cplx(0, -5), cplx(5, 0), cplx(0, -5), cplx(0, 0);
        const auto A = from_dense<cplx>(D);
        sparse::ComplexTarvexSparseLuSolver s;
        ASSERT_TRUE(s.analyze(A));
        ASSERT_TRUE(s.factorize(A));
        const int c = s.column_permutation()[0];
        EXPECT_EQ(s.row_permutation()[0], c == 0 ? 1 : 0);
    }
}

TEST(TarvexSparseLu, CancelledEntriesAreNotStored) {
    // Two identical columns apart from one row: eliminating one from the other cancels exactly.
    Eigen::MatrixXd D(4, 4);
    D << 4, 2, 1, 0,
         2, 4, 2, 1,
         1, 2, 4, 2,
         0, 1, 2, 4;
    D(0, 1) = 4;  // column 1 becomes a multiple of column 0 in rows 0..2 up to one entry
    D(1, 1) = 2;
    D(2, 1) = 1;
    D(3, 1) = 1;
    const auto A = from_dense<double>(D);
    sparse::TarvexSparseLuSolver s;
    ASSERT_TRUE(s.analyze(A));
    ASSERT_TRUE(s.factorize(A));
    expect_factor_layout(s, A);  // includes: no stored zero
    // The dense factors of P A Q hold exact zeros that the sparse factors dropped.
    EXPECT_LT(s.l_values().size() + s.u_values().size(), static_cast<std::size_t>(16));
}

TEST(TarvexSparseLu, MemoryBytes) {
    Eigen::MatrixXd D(3, 3);
    D << 4, 1, 0, 1, 4, 0, 0, 1, 4;
    sparse::TarvexSparseLuSolver s;
    const auto A = from_dense<double>(D);
    ASSERT_TRUE(s.analyze(A));
    ASSERT_TRUE(s.factorize(A));
    EXPECT_EQ(s.l_values().size() + s.u_values().size(), 6u);
    // The factor's entries with their indices and the per-column arrays at least, whatever else stays with it.
    EXPECT_GE(s.memory_bytes(), 164);

    sparse::ComplexTarvexSparseLuSolver sc;
    const auto Ac = from_dense<cplx>(D.cast<cplx>());
    ASSERT_TRUE(sc.analyze(Ac));
    ASSERT_TRUE(sc.factorize(Ac));
    EXPECT_GE(sc.memory_bytes(), 212);

    // On a grid the factor keeps supernode blocks beside L and U: a byte budget over cached factors counts them.
    sparse::TarvexSparseLuSolver g;
    const auto G = grid_mna<double>(30, 30);
    ASSERT_TRUE(g.analyze(G));
    ASSERT_TRUE(g.factorize(G));
    const auto entries = static_cast<std::int64_t>(g.l_values().size() + g.u_values().size());
    EXPECT_GT(g.memory_bytes(), 28 * G.rows() + 12 * entries + 8 * static_cast<std::int64_t>(g.l_values().size()) / 2);

    sparse::SparseLuSolver e;
    ASSERT_TRUE(e.analyze(A));
    ASSERT_TRUE(e.factorize(A));
    EXPECT_EQ(e.memory_bytes(), 0);
}

const char* kTarvexFactorizeMsg = "TarvexSparseLuSolverT::factorize called before analyze";
const char* kTarvexSolveMsg =
    "TarvexSparseLuSolverT::solve called before factorize (or factorize returned false). Call factorize(M) first and "
    "check its return value.";
const char* kEigenFactorizeMsg =
    "SparseLuSolverT::factorize called before analyze (or analyze returned false). Call analyze(M) first and check "
    "its return value.";
const char* kEigenSolveMsg =
    "SparseLuSolverT::solve called before factorize (or factorize returned false). Call factorize(M) first and check "
    "its return value.";

template <typename E, typename F>
void expect_throw_message(F&& f, const std::string& msg) {
    try {
        f();
        ADD_FAILURE() << "expected exception: " << msg;
    } catch (const E& e) {
        EXPECT_EQ(std::string(e.what()), msg);
    } catch (...) {
        ADD_FAILURE() << "wrong exception type for: " << msg;
    }
}

TEST(DirectSolvers, MisuseAndShapeErrors) {
    struct Kind { std::unique_ptr<sparse::DirectSolver> (*make)(); const char* fmsg; const char* smsg; const char* name; };
    const Kind kinds[] = {{&sparse::make_tarvex_sparse_lu_solver, kTarvexFactorizeMsg, kTarvexSolveMsg, "TarvexSparseLuSolverT"},
                          {&sparse::make_sparse_lu_solver, kEigenFactorizeMsg, kEigenSolveMsg, "SparseLuSolverT"}};
    Eigen::MatrixXd D(2, 2);
    D << 2, 1, 1, 3;
    const auto A = from_dense<double>(D);
    Eigen::MatrixXd Zd = Eigen::MatrixXd::Zero(2, 2);
    const auto Z = from_dense<double>(Zd);
    Eigen::VectorXd b(2), x;
    b << 1, 2;
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        auto s = k.make();
        EXPECT_FALSE(s->is_analyzed());
        EXPECT_FALSE(s->is_factorized());
        expect_throw_message<std::logic_error>([&] { s->factorize(A); }, k.fmsg);
        expect_throw_message<std::logic_error>([&] { s->solve(b, x); }, k.smsg);

        // Empty and non-square matrices are refused and leave nothing analysed.
        EXPECT_FALSE(s->analyze(Mat<double>(0, 0)));
        EXPECT_FALSE(s->is_analyzed());
        EXPECT_FALSE(s->is_factorized());
        EXPECT_FALSE(s->analyze(Mat<double>(3, 4)));
        EXPECT_FALSE(s->analyze(Mat<double>(2, 3)));
        EXPECT_FALSE(s->is_analyzed());
        expect_throw_message<std::logic_error>([&] { s->factorize(A); }, k.fmsg);

        ASSERT_TRUE(s->analyze(A));
        EXPECT_FALSE(s->factorize(Mat<double>(3, 3)));  // other order: refused, no crash
        EXPECT_FALSE(s->factorize(Z));                  // singular
        EXPECT_TRUE(s->is_analyzed());
        EXPECT_FALSE(s->is_factorized());
        expect_throw_message<std::logic_error>([&] { s->solve(b, x); }, k.smsg);

        ASSERT_TRUE(s->factorize(A));
        s->solve(b, x);
        EXPECT_NEAR(x[0], 0.2, 1e-14);
        EXPECT_NEAR(x[1], 0.6, 1e-14);
        Eigen::VectorXd shortb(1);
        expect_throw_message<std::invalid_argument>(
            [&] { s->solve(shortb, x); },
            std::string(k.name) + "::solve: right-hand side has length 1 but the matrix order is 2");

        // A new analysis forgets the factors.
        ASSERT_TRUE(s->analyze(A));
        EXPECT_TRUE(s->is_analyzed());
        EXPECT_FALSE(s->is_factorized());
        expect_throw_message<std::logic_error>([&] { s->solve(b, x); }, k.smsg);
    }
}

TEST(DirectSolvers, LibraryAdapterHasNoPathRefactorisation) {
    Eigen::MatrixXd D(2, 2);
    D << 2, 1, 1, 3;
    const auto A = from_dense<double>(D);
    auto s = sparse::make_sparse_lu_solver();
    ASSERT_TRUE(s->analyze(A));
    ASSERT_TRUE(s->factorize(A));
    const std::vector<int> cols = {0, 1};
    EXPECT_FALSE(s->supports_refactor_path());
    EXPECT_FALSE(s->refactor_path(A, cols));
    EXPECT_EQ(s->affected_column_count(cols), 0);
    EXPECT_EQ(s->memory_bytes(), 0);
    EXPECT_EQ(s->failed_column(), -1);
    EXPECT_FALSE(s->factorize(from_dense<double>(Eigen::MatrixXd::Zero(2, 2))));
    EXPECT_EQ(s->failed_column(), -1);
    EXPECT_TRUE(sparse::make_tarvex_sparse_lu_solver()->supports_refactor_path());
}

TEST(DirectSolvers, ConcurrentSolvesOnSeparateSolvers) {
    // The in-house solve keeps its work vector per thread; two threads must not disturb each other.
    const Mat<double> A1 = random_mna<double>({80, 20, 5, 41});
    const Mat<double> A2 = random_mna<double>({150, 10, 5, 42});
    sparse::TarvexSparseLuSolver s1, s2;
    ASSERT_TRUE(s1.analyze(A1) && s1.factorize(A1));
    ASSERT_TRUE(s2.analyze(A2) && s2.factorize(A2));
    const Vec<double> b1 = random_vector<double>(100, 1), b2 = random_vector<double>(160, 2);
    double worst1 = 0, worst2 = 0;
    auto run = [](const sparse::TarvexSparseLuSolver& s, const Mat<double>& A, const Vec<double>& b, double& worst) {
        Vec<double> x;
        for (int i = 0; i < 300; ++i) {
            s.solve(b, x);
            worst = std::max(worst, (A * x - b).lpNorm<Eigen::Infinity>());
        }
    };
    std::thread t1(run, std::cref(s1), std::cref(A1), std::cref(b1), std::ref(worst1));
    std::thread t2(run, std::cref(s2), std::cref(A2), std::cref(b2), std::ref(worst2));
    t1.join();
    t2.join();
    EXPECT_LT(worst1, 1e-9);
    EXPECT_LT(worst2, 1e-9);
}

// ---- path-restricted refactorisation ----

// Positions on the elimination-tree paths of A + A^T from the changed columns: the bound that is
// only valid while pivots stay on the diagonal. Used to show that the oracle test reaches cases
// where it is not enough.
template <typename T>
std::set<int> etree_paths(const sparse::TarvexSparseLuSolverT<T>& s, const std::vector<int>& cols) {
    std::set<int> out;
    for (int c : cols)
        for (int p = s.column_permutation_inverse()[c]; p != -1 && !out.count(p); p = s.elimination_tree()[p]) out.insert(p);
    return out;
}

template <typename T>
class RefactorOracle : public ::testing::Test {};
TYPED_TEST_SUITE(RefactorOracle, ScalarTypes);

template <typename T>
using PathMethod = typename sparse::TarvexSparseLuSolverT<T>::PathMethod;

// Whenever refactor_path accepts, its factors must be those of the new matrix: the solve equals a
// fresh factorisation's and P A Q = L U holds. Refusals must leave the solver unusable until the
// next factorize.
TYPED_TEST(RefactorOracle, AcceptedRefactorEqualsFreshFactorisation) {
    using T = TypeParam;
    for (const auto method : {PathMethod<T>::Recompute, PathMethod<T>::RankOneUpdate, PathMethod<T>::Auto}) {
    SCOPED_TRACE(static_cast<int>(method));
    std::mt19937 rng(2024);
    int accepted = 0, refused = 0, missed_by_etree = 0, trials = 0;
    for (unsigned seed = 0; seed < 40; ++seed) {
        const MnaCase mc{5 + static_cast<int>(seed % 7) * 6, 2 + static_cast<int>(seed % 5) * 2,
                         static_cast<int>(seed % 3), 500 + seed};
        const Mat<T> A0 = random_mna<T>(mc);
        const int n = static_cast<int>(A0.rows());
        const Vec<T> b = random_vector<T>(n, seed);
        sparse::TarvexSparseLuSolverT<T> s;
        s.set_path_method(method);
        ASSERT_TRUE(s.analyze(A0));
        for (int change = 0; change < 25; ++change) {
            ++trials;
            ASSERT_TRUE(s.factorize(A0));
            Mat<T> A1 = A0;
            std::uniform_int_distribution<int> pick(0, static_cast<int>(A1.nonZeros()) - 1);
            const int p = pick(rng);
            int col = 0;
            while (A1.outerIndexPtr()[col + 1] <= p) ++col;
            std::uniform_real_distribution<double> f(-3.0, 3.0);
            // May flip a sign, shrink a pivot, or (one change in eight) grow an entry far beyond
            // its column's pivot.
            A1.valuePtr()[p] *= T(change % 8 == 7 ? 1e4 : f(rng));
            const std::vector<int> cols = {col};

            const std::int64_t count = s.affected_column_count(cols);
            const std::set<int> etree = etree_paths(s, cols);
            const std::vector<T> u_before = s.u_values(), l_before = s.l_values();
            const bool ok = s.refactor_path(A1, cols);
            if (!ok) {
                ++refused;
                EXPECT_FALSE(s.is_factorized());
                Vec<T> x;
                EXPECT_THROW(s.solve(b, x), std::logic_error);
                continue;
            }
            ++accepted;
            ASSERT_TRUE(s.is_factorized());
            EXPECT_EQ(s.affected_column_count(cols), count);
            // A column outside the symmetric tree's paths whose factor values did change.
            bool missed = false;
            for (int k = 0; k < n && !missed; ++k) {
                if (etree.count(k)) continue;
                for (int q = s.u_colptr()[k]; q < s.u_colptr()[k + 1]; ++q) missed |= s.u_values()[q] != u_before[q];
                for (int q = s.l_colptr()[k]; q < s.l_colptr()[k + 1]; ++q) missed |= s.l_values()[q] != l_before[q];
            }
            missed_by_etree += missed;
            Vec<T> x_path;
            s.solve(b, x_path);
            sparse::TarvexSparseLuSolverT<T> fresh;
            ASSERT_TRUE(fresh.analyze(A1));
            ASSERT_TRUE(fresh.factorize(A1));
            Vec<T> x_fresh;
            fresh.solve(b, x_fresh);
            SCOPED_TRACE(::testing::Message() << "seed " << seed << " change " << change << " column " << col);
            EXPECT_LT((x_path - x_fresh).norm(), 1e-9 * x_fresh.norm());
            EXPECT_LT(backward_error(A1, x_path, b), 1e-13);
            // Rebuild L U: the check must see only the path-updated factors, not stale columns.
            Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic> L = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>::Identity(n, n);
            Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic> U = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>::Zero(n, n);
            for (int k = 0; k < n; ++k) {
                for (int q = s.u_colptr()[k]; q < s.u_colptr()[k + 1]; ++q) U(s.u_rows()[q], k) = s.u_values()[q];
                for (int q = s.l_colptr()[k]; q < s.l_colptr()[k + 1]; ++q) L(s.l_rows()[q], k) = s.l_values()[q];
            }
            const Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic> D(A1);
            const Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic> LU = L * U;
            double err = 0;
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j)
                    err = std::max(err, std::abs(LU(i, j) - D(s.row_permutation()[i], s.column_permutation()[j])));
            EXPECT_LT(err, 1e-11 * D.cwiseAbs().maxCoeff());
        }
    }
    // The run must exercise both outcomes and the pivoted cases the symmetric tree misses.
    EXPECT_GT(accepted, trials / 2);
    EXPECT_GT(refused, 0);
    EXPECT_GT(missed_by_etree, 0);
    }
}

TEST(TarvexRefactor, OffDiagonalPivotDependency) {
    // Row 2 is the pivot of the column holding A(2,0); the column holding A(2,1) reads that L
    // column although the symmetric tree may not link them. Whatever the ordering, an accepted
    // refactorisation must reproduce the fresh solution.
    Eigen::MatrixXd D(3, 3);
    D << 1, 0, 2, 0, 5, 1, 3, 1, 4;
    const auto A0 = from_dense<double>(D);
    D(2, 0) = 6;
    const auto A1 = from_dense<double>(D);
    sparse::TarvexSparseLuSolver s;
    ASSERT_TRUE(s.analyze(A0));
    ASSERT_TRUE(s.factorize(A0));
    Eigen::VectorXd b(3), x;
    b << 1, 2, 3;
    const std::vector<int> cols = {0};
    if (s.refactor_path(A1, cols)) {
        s.solve(b, x);
        EXPECT_NEAR(x[0], 0.170731707317073, 1e-12);
        EXPECT_NEAR(x[1], 0.317073170731707, 1e-12);
        EXPECT_NEAR(x[2], 0.414634146341463, 1e-12);
    } else {
        EXPECT_FALSE(s.is_factorized());
    }
}

TEST(TarvexRefactor, DiagonalMatrixRecomputesExactlyTheListedColumns) {
    const int n = 8;
    Eigen::MatrixXd D = Eigen::MatrixXd::Zero(n, n);
    for (int i = 0; i < n; ++i) D(i, i) = i + 1.0;
    sparse::TarvexSparseLuSolver s;
    ASSERT_TRUE(s.analyze(from_dense<double>(D)));
    ASSERT_TRUE(s.factorize(from_dense<double>(D)));
    const std::vector<int> cols = {5, 2, 2, 0};
    EXPECT_EQ(s.affected_column_count(cols), 3);
    D(5, 5) = -2.0;
    D(2, 2) = 0.5;
    D(0, 0) = 4.0;
    const auto A1 = from_dense<double>(D);
    ASSERT_TRUE(s.refactor_path(A1, cols));
    EXPECT_EQ(s.affected_column_count(cols), 3);
    Eigen::VectorXd b = Eigen::VectorXd::Ones(n), x;
    s.solve(b, x);
    for (int i = 0; i < n; ++i) EXPECT_DOUBLE_EQ(x[i], 1.0 / D(i, i));

    // Columns outside the list are not looked at: a change there stays invisible.
    D(7, 7) = 100.0;
    ASSERT_TRUE(s.refactor_path(from_dense<double>(D), std::vector<int>{1}));
    s.solve(b, x);
    EXPECT_DOUBLE_EQ(x[7], 1.0 / 8.0);
}

using PM = sparse::TarvexSparseLuSolver::PathMethod;

TEST(TarvexRefactor, RefusalsAndEdgeLists) {
    for (const PM method : {PM::Recompute, PM::RankOneUpdate}) {
    SCOPED_TRACE(static_cast<int>(method));
    Eigen::MatrixXd D(2, 2);
    D << 1.0, 0.5, 0.5, 1.0;
    const auto A0 = from_dense<double>(D);
    sparse::TarvexSparseLuSolver s;
    s.set_path_method(method);
    const std::vector<int> none, bad_low = {-1}, bad_high = {2}, mixed = {0, 2};
    // Before any factorisation.
    EXPECT_EQ(s.affected_column_count(std::vector<int>{0}), 0);
    EXPECT_FALSE(s.refactor_path(A0, std::vector<int>{0}));
    ASSERT_TRUE(s.analyze(A0));
    EXPECT_EQ(s.affected_column_count(std::vector<int>{0}), 0);
    EXPECT_FALSE(s.refactor_path(A0, std::vector<int>{0}));
    ASSERT_TRUE(s.factorize(A0));

    EXPECT_TRUE(s.refactor_path(A0, none));
    EXPECT_EQ(s.affected_column_count(none), 0);
    EXPECT_FALSE(s.refactor_path(A0, bad_low));
    EXPECT_FALSE(s.refactor_path(A0, bad_high));
    EXPECT_TRUE(s.is_factorized());  // nothing was rewritten
    EXPECT_EQ(s.affected_column_count(bad_high), 0);
    EXPECT_GE(s.affected_column_count(mixed), 1);  // the bad entry is skipped
    EXPECT_FALSE(s.refactor_path(from_dense<double>(Eigen::MatrixXd::Identity(3, 3)), std::vector<int>{0}));

    // Kept pivot far below its column's largest candidate: refused, factors unusable.
    const int c0 = s.column_permutation()[0];
    ASSERT_EQ(s.row_permutation()[0], c0);
    Eigen::MatrixXd D1 = D;
    D1(1 - c0, c0) = 1e4;
    const auto A1 = from_dense<double>(D1);
    Eigen::VectorXd b(2), x;
    b << 1, 1;
    EXPECT_FALSE(s.refactor_path(A1, std::vector<int>{c0}));
    EXPECT_FALSE(s.is_factorized());
    EXPECT_EQ(s.affected_column_count(std::vector<int>{c0}), 0);
    EXPECT_THROW(s.solve(b, x), std::logic_error);
    // The caller's full factorisation picks the new pivot row.
    ASSERT_TRUE(s.factorize(A1));
    EXPECT_EQ(s.row_permutation()[s.column_permutation_inverse()[c0]], 1 - c0);
    s.solve(b, x);
    EXPECT_LT(((Eigen::MatrixXd(A1) * x) - b).norm(), 1e-12);
    }
}

TEST(TarvexRefactor, StructuralZeroBecomingNonZeroIsRefusedAsFill) {
    // Every off-diagonal entry is stored but zero, so the factors hold only the pivots. Any of
    // them turning non-zero is new fill, in L or in U depending on the pivot order.
    for (const PM method : {PM::Recompute, PM::RankOneUpdate}) {
        for (int row = 0; row < 3; ++row)
            for (int col = 0; col < 3; ++col) {
                if (row == col) continue;
                SCOPED_TRACE(::testing::Message() << static_cast<int>(method) << " entry " << row << "," << col);
                Eigen::MatrixXd D = Eigen::MatrixXd::Zero(3, 3);
                std::vector<Trip> t;
                for (int i = 0; i < 3; ++i)
                    for (int j = 0; j < 3; ++j) t.emplace_back(i, j, i == j ? 2.0 + i : 0.0);
                Mat<double> A(3, 3);
                A.setFromTriplets(t.begin(), t.end());
                A.makeCompressed();
                ASSERT_EQ(A.nonZeros(), 9);
                sparse::TarvexSparseLuSolver s;
                s.set_path_method(method);
                ASSERT_TRUE(s.analyze(A));
                ASSERT_TRUE(s.factorize(A));
                EXPECT_EQ(s.l_values().size() + s.u_values().size(), 3u);
                A.coeffRef(row, col) = 0.5;
                EXPECT_FALSE(s.refactor_path(A, std::vector<int>{col}));
                EXPECT_FALSE(s.is_factorized());
                ASSERT_TRUE(s.factorize(A));
                Eigen::VectorXd b(3), x;
                b << 1, 2, 3;
                s.solve(b, x);
                EXPECT_LT((A * x - b).norm(), 1e-14);
            }
    }
}

// A refactorisation never keeps a non-finite factor: a NaN or inf in a changed column, and an inf that the
// elimination makes from finite values (1.7e308 + 0.5·1.7e308 + 0.5·1.7e308 in a U entry), are refused like a
// failed pivot, leaving factors that no solve may use.
TEST(TarvexRefactor, NonFiniteValuesAreRefused) {
    const double kNan = std::numeric_limits<double>::quiet_NaN(), kInf = std::numeric_limits<double>::infinity();
    Eigen::MatrixXd D(4, 4);
    D << 4, 0, 1, 0,  //
        0, 4, 1, 0,   //
        0, 0, 4, 0,   //
        2, 2, 1, 4;
    struct Change {
        int row, col;
        double value;
    };
    struct Case {
        const char* label;
        std::vector<Change> changes;
    };
    const std::vector<Case> cases{
        {"NaN pivot", {{2, 2, kNan}}},
        {"inf entry", {{3, 2, kInf}}},
        {"-inf off the pivot", {{0, 2, -kInf}}},
        {"NaN in a column of L", {{3, 0, kNan}}},
        {"finite values overflowing", {{0, 2, -1.7e308}, {1, 2, -1.7e308}, {3, 2, 1.7e308}}},
    };
    for (const PM method : {PM::Recompute, PM::RankOneUpdate})
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << static_cast<int>(method) << " " << c.label);
            const auto A0 = from_dense<double>(D);
            sparse::TarvexSparseLuSolver s;
            s.set_path_method(method);
            ASSERT_TRUE(s.analyze(A0));
            ASSERT_TRUE(s.factorize(A0));
            Eigen::MatrixXd D1 = D;
            std::vector<int> cols;
            for (const Change& ch : c.changes) {
                D1(ch.row, ch.col) = ch.value;
                cols.push_back(ch.col);
            }
            EXPECT_FALSE(s.refactor_path(from_dense<double>(D1), cols));
            EXPECT_FALSE(s.is_factorized());
            Eigen::VectorXd b = Eigen::VectorXd::Ones(4), x;
            EXPECT_THROW(s.solve(b, x), std::logic_error);
        }
}

TEST(TarvexRefactor, LongSweepsStayAccurate) {
    // A parameter swept over many steps: each step refactorises the path of the previous one, so
    // rounding of the rank-one updates accumulates. Both methods must stay at fresh-factorisation
    // accuracy, on a random mesh and on a grid with a dense trailing block.
    using PM = sparse::TarvexSparseLuSolver::PathMethod;
    const Mat<double> mesh = random_mna<double>({50, 10, 3, 77});
    const Mat<double> grid = grid_mna<double>(14, 5);
    for (const auto* A0 : {&mesh, &grid}) {
        const int n = static_cast<int>(A0->rows());
        const Vec<double> b = random_vector<double>(n, 9);
        for (const PM method : {PM::Recompute, PM::RankOneUpdate, PM::Auto}) {
            SCOPED_TRACE(::testing::Message() << "n " << n << " method " << static_cast<int>(method));
            sparse::TarvexSparseLuSolver s;
            s.set_path_method(method);
            ASSERT_TRUE(s.analyze(*A0));
            ASSERT_TRUE(s.factorize(*A0));
            // Scale node 3's conductances (a whole column) by a few percent per step, 60 steps.
            const std::vector<int> cols = {3};
            Mat<double> A = *A0;
            std::int64_t first = -1;
            for (int step = 0; step < 60; ++step) {
                for (int p = A.outerIndexPtr()[3]; p < A.outerIndexPtr()[4]; ++p) A.valuePtr()[p] *= step % 2 ? 1.05 : 0.97;
                ASSERT_TRUE(s.refactor_path(A, cols)) << step;
                const std::int64_t c = s.affected_column_count(cols);
                if (first < 0) first = c;
                EXPECT_EQ(c, first);
            }
            EXPECT_LT(first, n);
            Vec<double> x, x_fresh;
            s.solve(b, x);
            EXPECT_LT(backward_error(A, x, b), 1e-14);
            sparse::TarvexSparseLuSolver fresh;
            ASSERT_TRUE(fresh.analyze(A) && fresh.factorize(A));
            fresh.solve(b, x_fresh);
            EXPECT_LT((x - x_fresh).norm(), 1e-10 * x_fresh.norm());
        }
    }
}

TYPED_TEST(RefactorOracle, GridSingleEntryChangesBothMethods) {
    // Single-entry changes anywhere in a grid with sources and switches; both methods against a
    // fresh factorisation, and the two methods against each other.
    using T = TypeParam;
    const Mat<T> A0 = grid_mna<T>(16, 3);
    const int n = static_cast<int>(A0.rows());
    const Vec<T> b = random_vector<T>(n, 4);
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> pick(0, static_cast<int>(A0.nonZeros()) - 1);
    sparse::TarvexSparseLuSolverT<T> rec, upd;
    rec.set_path_method(PathMethod<T>::Recompute);
    upd.set_path_method(PathMethod<T>::RankOneUpdate);
    ASSERT_TRUE(rec.analyze(A0) && upd.analyze(A0));
    int accepted = 0;
    for (int change = 0; change < 40; ++change) {
        ASSERT_TRUE(rec.factorize(A0) && upd.factorize(A0));
        Mat<T> A1 = A0;
        const int p = pick(rng);
        int col = 0;
        while (A1.outerIndexPtr()[col + 1] <= p) ++col;
        A1.valuePtr()[p] *= T(change % 2 ? 1.7 : 0.4);
        const std::vector<int> cols = {col};
        EXPECT_EQ(rec.affected_column_count(cols), upd.affected_column_count(cols));
        const bool ok_rec = rec.refactor_path(A1, cols);
        const bool ok_upd = upd.refactor_path(A1, cols);
        sparse::TarvexSparseLuSolverT<T> fresh;
        ASSERT_TRUE(fresh.analyze(A1) && fresh.factorize(A1));
        Vec<T> x_fresh;
        fresh.solve(b, x_fresh);
        for (auto* s : {&rec, &upd}) {
            if (!(s == &rec ? ok_rec : ok_upd)) {
                EXPECT_FALSE(s->is_factorized());
                continue;
            }
            Vec<T> x;
            s->solve(b, x);
            EXPECT_LT((x - x_fresh).norm(), 1e-9 * x_fresh.norm()) << "change " << change;
        }
        accepted += ok_rec && ok_upd;
        if (ok_rec && ok_upd) {
            // Same pivot order, same matrix: the same factors up to rounding.
            for (std::size_t q = 0; q < rec.u_values().size(); ++q)
                EXPECT_LT(std::abs(rec.u_values()[q] - upd.u_values()[q]), 1e-9 * (1 + std::abs(rec.u_values()[q])));
        }
    }
    EXPECT_GT(accepted, 30);
}

TYPED_TEST(RefactorOracle, MixedMethodsOnOneSolverFollowTheMatrix) {
    // Changes pile up on one solver without a new factorisation, its updates switching between rank-one updates and
    // recomputed columns, then whole numeric refactorisations (after which the kept copy of A is gone and paths
    // recompute): each writes the factors another one reads next. A grid large enough for supernodes and panels;
    // every step against a fresh factorisation.
    using T = TypeParam;
    Mat<T> A = grid_mna<T>(30, 8);
    const int n = static_cast<int>(A.rows());
    const Vec<T> b = random_vector<T>(n, 5);
    std::mt19937 rng(21);
    std::uniform_int_distribution<int> pick_col(0, n - 1);
    sparse::TarvexSparseLuSolverT<T> s;
    ASSERT_TRUE(s.analyze(A) && s.factorize(A));
    int accepted = 0;
    int col = 0;
    for (int change = 0; change < 24; ++change) {
        // Scale a whole column by a few per cent (its pattern stays, and so do the pivots), each column twice in a
        // row: the second update reads what the first wrote.
        if (change % 2 == 0) col = pick_col(rng);
        for (int p = A.outerIndexPtr()[col]; p < A.outerIndexPtr()[col + 1]; ++p)
            A.valuePtr()[p] *= T(change % 2 ? 1.03 : 0.98);
        bool ok;
        if (change >= 16 && change % 2) {
            ok = s.refactor_numeric(A);
        } else {
            s.set_path_method(change % 2 ? PathMethod<T>::RankOneUpdate : PathMethod<T>::Recompute);
            ok = s.refactor_path(A, std::vector<int>{col});
        }
        if (!ok) ASSERT_TRUE(s.factorize(A));
        accepted += ok;
        sparse::TarvexSparseLuSolverT<T> fresh;
        ASSERT_TRUE(fresh.analyze(A) && fresh.factorize(A));
        Vec<T> x, x_fresh;
        s.solve(b, x);
        fresh.solve(b, x_fresh);
        EXPECT_LT(backward_error(A, x, b), 1e-13) << "change " << change;
        EXPECT_LT((x - x_fresh).norm(), 1e-9 * x_fresh.norm()) << "change " << change;
    }
    EXPECT_GT(accepted, 20);
}

}  // namespace

TEST(DirectSolvers, NegatedSumSolveMatchesTheSystem) {
    // x = A^-1 (-(b + c)) is the cache's step solve; both solvers must agree with the plain residual,
    // including the aliasing call where x is one of the inputs and small systems that use the stack buffer.
    for (const MnaCase mc : {MnaCase{3, 1, 0, 7}, MnaCase{40, 8, 3, 8}, MnaCase{200, 30, 10, 9}}) {
        const Mat<double> A = random_mna<double>(mc);
        const Eigen::Index n = A.rows();
        const Vec<double> b = random_vector<double>(n, 11), c = random_vector<double>(n, 12);
        for (auto make : {&sparse::make_tarvex_sparse_lu_solver, &sparse::make_sparse_lu_solver}) {
            auto s = make();
            ASSERT_TRUE(s->analyze(A) && s->factorize(A));
            Vec<double> x;
            s->solve_negated_sum(b, c, x);
            EXPECT_LT((A * x + b + c).lpNorm<Eigen::Infinity>(), 1e-9) << "n=" << n;
            Vec<double> aliased = c;
            s->solve_negated_sum(b, aliased, aliased);
            EXPECT_LT((aliased - x).lpNorm<Eigen::Infinity>(), 1e-12) << "n=" << n;
            Vec<double> short_b = Vec<double>::Zero(n - 1);
            EXPECT_THROW(s->solve_negated_sum(short_b, c, x), std::invalid_argument);
        }
    }
}
