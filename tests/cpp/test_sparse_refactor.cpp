// Numeric refactorisation of the in-house LU on kept pivots and patterns (refactor_numeric).
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <stdexcept>
#include <vector>

#include <Eigen/Dense>

#include "numerics/sparse.hpp"

namespace {

using cplx = std::complex<double>;
using CMat = sparse::SparseMatrixT<cplx>;
using CVec = sparse::VectorT<cplx>;

// G + jωC of a random RC mesh with a voltage source (zero diagonal in its row): one pattern at every ω.
struct Mesh {
    CMat Z;  // real part: G, imaginary part: C
    explicit Mesh(int nodes, unsigned seed) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> logu(-2.0, 2.0);
        std::uniform_int_distribution<int> pick(0, nodes - 1);
        std::vector<Eigen::Triplet<cplx>> t;
        auto branch = [&](int a, int b, cplx y) {
            t.emplace_back(a, a, y);
            if (b >= 0) {
                t.emplace_back(b, b, y);
                t.emplace_back(a, b, -y);
                t.emplace_back(b, a, -y);
            }
        };
        for (int i = 1; i < nodes; ++i) branch(i - 1, i, cplx(std::pow(10.0, logu(rng)), 0.0));
        for (int e = 0; e < nodes; ++e) {
            const int a = pick(rng), b = pick(rng);
            if (a != b) branch(a, b, cplx(0.0, std::pow(10.0, logu(rng))));  // floating capacitors
        }
        for (int i = 0; i < nodes; i += 3) branch(i, -1, cplx(0.0, std::pow(10.0, logu(rng))));
        branch(nodes - 1, -1, cplx(1e-3, 0.0));
        t.emplace_back(0, nodes, cplx(1.0, 0.0));  // source at node 0
        t.emplace_back(nodes, 0, cplx(1.0, 0.0));
        Z.resize(nodes + 1, nodes + 1);
        Z.setFromTriplets(t.begin(), t.end());
        Z.makeCompressed();
    }
    CMat at(double w) const {
        CMat Y = Z;
        for (Eigen::Index p = 0; p < Y.nonZeros(); ++p) {
            const cplx z = Z.valuePtr()[p];
            Y.valuePtr()[p] = cplx(z.real(), w * z.imag());
        }
        return Y;
    }
};

double residual(const CMat& A, const CVec& x, const CVec& b) {
    return (A * x - b).cwiseAbs().maxCoeff() / (1.0 + b.cwiseAbs().maxCoeff());
}

}  // namespace

TEST(SparseRefactorNumeric, MatchesTheSystemAcrossValuesOfOnePattern) {
    for (const unsigned seed : {1u, 2u, 3u}) {
        const Mesh mesh(60, seed);
        sparse::TarvexSparseLuSolverT<cplx> lu;
        ASSERT_TRUE(lu.analyze(mesh.Z));
        ASSERT_TRUE(lu.factorize(mesh.at(1.0)));
        std::vector<int> perm = lu.row_permutation();
        CVec b = CVec::Zero(mesh.Z.rows()), x;
        b[mesh.Z.rows() - 1] = 1.0;
        b[3] = cplx(0.5, -2.0);
        int kept = 0;
        for (int q = 0; q <= 30; ++q) {
            const CMat Y = mesh.at(std::pow(10.0, -3.0 + 0.2 * q));
            const bool ok = lu.refactor_numeric(Y);
            if (ok) {
                ++kept;
                EXPECT_EQ(lu.row_permutation(), perm);  // no pivoting
            } else {
                EXPECT_FALSE(lu.is_factorized());
                EXPECT_THROW(lu.solve(b, x), std::logic_error);
                ASSERT_TRUE(lu.factorize(Y));
                perm = lu.row_permutation();
            }
            lu.solve(b, x);
            EXPECT_LT(residual(Y, x, b), 1e-10) << "seed " << seed << " q " << q;
        }
        EXPECT_GT(kept, 0) << seed;
    }
}

TEST(SparseRefactorNumeric, RealMatricesToo) {
    // [[4, 1, 0], [1, 3, 1], [0, 1, 2]] and a scaled copy with the same pattern.
    std::vector<Eigen::Triplet<double>> t = {{0, 0, 4}, {0, 1, 1}, {1, 0, 1}, {1, 1, 3},
                                             {1, 2, 1}, {2, 1, 1}, {2, 2, 2}};
    sparse::SparseMatrixT<double> A(3, 3);
    A.setFromTriplets(t.begin(), t.end());
    sparse::TarvexSparseLuSolverT<double> lu;
    ASSERT_TRUE(lu.analyze(A));
    ASSERT_TRUE(lu.factorize(A));
    sparse::SparseMatrixT<double> B = A * 2.5;
    B.coeffRef(1, 1) = 7.0;
    ASSERT_TRUE(lu.refactor_numeric(B));
    const Eigen::Vector3d b(1.0, -2.0, 0.5);
    Eigen::VectorXd x;
    lu.solve(b, x);
    EXPECT_LT((Eigen::MatrixXd(B) * x - b).cwiseAbs().maxCoeff(), 1e-14);
}

TEST(SparseRefactorNumeric, RefusesWhatTheKeptPivotsCannotCarry) {
    // Factorised with a[0][0] dominant, so row 0 pivots column 0.
    auto make = [](double a00, double a01_or_zero) {
        std::vector<Eigen::Triplet<cplx>> t = {{0, 0, a00}, {1, 0, 1.0}, {0, 1, a01_or_zero}, {1, 1, 2.0}};
        CMat A(2, 2);
        A.setFromTriplets(t.begin(), t.end());  // explicit zeros stay in the pattern
        A.makeCompressed();
        return A;
    };
    const CVec b = CVec::Ones(2);
    CVec x;

    sparse::TarvexSparseLuSolverT<cplx> lu;
    EXPECT_FALSE(lu.refactor_numeric(make(3.0, 1.0)));  // never factorised
    ASSERT_TRUE(lu.analyze(make(3.0, 1.0)));
    EXPECT_FALSE(lu.refactor_numeric(make(3.0, 1.0)));  // analysed only
    ASSERT_TRUE(lu.factorize(make(3.0, 1.0)));
    EXPECT_FALSE(lu.refactor_numeric(CMat(3, 3)));  // another order
    ASSERT_TRUE(lu.factorize(make(3.0, 1.0)));

    // The kept pivot shrinks below its share of the column: refused, then factorize pivots afresh.
    EXPECT_FALSE(lu.refactor_numeric(make(1e-6, 1.0)));
    EXPECT_FALSE(lu.is_factorized());
    ASSERT_TRUE(lu.factorize(make(1e-6, 1.0)));
    lu.solve(b, x);
    EXPECT_LT(residual(make(1e-6, 1.0), x, b), 1e-14);

    // A NaN never passes.
    ASSERT_TRUE(lu.factorize(make(3.0, 1.0)));
    EXPECT_FALSE(lu.refactor_numeric(make(std::nan(""), 1.0)));

    // An entry that was an exact zero at factorisation is not in the factors: a value there is new fill.
    ASSERT_TRUE(lu.factorize(make(3.0, 0.0)));
    EXPECT_FALSE(lu.refactor_numeric(make(3.0, 1.0)));
    ASSERT_TRUE(lu.factorize(make(3.0, 1.0)));
    EXPECT_TRUE(lu.refactor_numeric(make(4.0, 0.5)));
    lu.solve(b, x);
    EXPECT_LT(residual(make(4.0, 0.5), x, b), 1e-14);
}
