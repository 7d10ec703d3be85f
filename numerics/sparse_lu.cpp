// Adapter over Eigen's supernodal SparseLU, and the solver factories.
#include "numerics/sparse.hpp"

#include <stdexcept>

#include <Eigen/OrderingMethods>
#include <Eigen/SparseLU>
#include <fmt/format.h>

namespace sparse {

// Impl pairs the library solver, which uses COLAMD column ordering, with the order of the analysed
// matrix; order stays 0 until analyze succeeds and is what factorize and solve check sizes
// against.
template <typename T>
struct SparseLuSolverT<T>::Impl {
    Eigen::SparseLU<SparseMatrixT<T>, Eigen::COLAMDOrdering<int>> lu;
    Eigen::Index order = 0;
};

template <typename T>
SparseLuSolverT<T>::SparseLuSolverT() : lu(std::make_unique<Impl>()) {}

template <typename T>
SparseLuSolverT<T>::~SparseLuSolverT() = default;

template <typename T>
bool SparseLuSolverT<T>::analyze(const Matrix& A) {
    analyzed = false;
    factorized = false;
    // A non-square or empty matrix returns false with both flags already cleared, so a later
    // factorize throws instead of using stale state.
    if (A.rows() != A.cols() || A.rows() == 0) return false;
    // A fresh library object forgets any earlier analysis and factors.
    lu = std::make_unique<Impl>();
    lu->lu.analyzePattern(A);
    lu->order = A.rows();
    analyzed = true;
    return true;
}

template <typename T>
bool SparseLuSolverT<T>::factorize(const Matrix& A) {
    if (!analyzed)
        throw std::logic_error(
            "SparseLuSolverT::factorize called before analyze (or analyze returned false). Call analyze(M) first "
            "and check its return value.");
    // Cleared before the size check, so a rejected or failed factorize leaves solve refusing to
    // run.
    factorized = false;
    // The library asserts (or reads out of bounds) on a matrix of another order.
    if (A.rows() != lu->order || A.cols() != lu->order) return false;
    lu->lu.factorize(A);
    // Any status other than Success, such as a singular matrix, returns false.
    factorized = lu->lu.info() == Eigen::Success;
    return factorized;
}

template <typename T>
void SparseLuSolverT<T>::solve(const Vector& b, Vector& x) const {
    if (!factorized)
        throw std::logic_error(
            "SparseLuSolverT::solve called before factorize (or factorize returned false). Call factorize(M) first "
            "and check its return value.");
    if (b.size() != lu->order)
        throw std::invalid_argument(fmt::format(
            "SparseLuSolverT::solve: right-hand side has length {} but the matrix order is {}", b.size(), lu->order));
    // When b and x are the same vector, b is copied first so the solve reads a vector that
    // assigning x cannot overwrite.
    if (&b == &x) {
        const Vector copy = b;
        x = lu->lu.solve(copy);
    } else {
        x.resize(lu->order);
        x = lu->lu.solve(b);
    }
}

std::unique_ptr<DirectSolverT<double>> make_sparse_lu_solver() { return std::make_unique<SparseLuSolverT<double>>(); }

std::unique_ptr<DirectSolverT<double>> make_tarvex_sparse_lu_solver() {
    return std::make_unique<TarvexSparseLuSolverT<double>>();
}

// The templates are defined only in this file, so only these real and complex double
// instantiations are available to other files.
template class DirectSolverT<double>;
template class DirectSolverT<std::complex<double>>;
template class SparseLuSolverT<double>;
template class SparseLuSolverT<std::complex<double>>;

}  // namespace sparse
