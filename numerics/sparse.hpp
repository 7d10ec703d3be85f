#pragma once
// Sparse direct solvers: the common interface, an adapter over Eigen's SparseLU and the in-house
// left-looking LU with path-restricted refactorisation.
#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include <Eigen/Core>
#include <Eigen/SparseCore>

namespace sparse {

template <typename T>
using SparseMatrixT = Eigen::SparseMatrix<T, Eigen::ColMajor, int>;
template <typename T>
using VectorT = Eigen::Matrix<T, Eigen::Dynamic, 1>;

using SparseMatrix = SparseMatrixT<double>;
using ComplexSparseMatrix = SparseMatrixT<std::complex<double>>;

// Read-only view of unpermuted column indices (any order, repeats allowed). Does not own its data:
// it must not outlive the storage it was built from.
class ChangeList {
public:
    ChangeList() noexcept = default;
    ChangeList(const std::int32_t* data, std::size_t count) noexcept : data_(data), count_(count) {}
    ChangeList(const std::vector<std::int32_t>& v) noexcept : data_(v.data()), count_(v.size()) {}

    const std::int32_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return count_; }
    bool empty() const noexcept { return count_ == 0; }
    const std::int32_t* begin() const noexcept { return data_; }
    const std::int32_t* end() const noexcept { return data_ + count_; }
    std::int32_t operator[](std::size_t i) const noexcept { return data_[i]; }

private:
    const std::int32_t* data_ = nullptr;
    std::size_t count_ = 0;
};

// std::invalid_argument for a solve_negated_sum whose two vectors differ in length.
[[noreturn]] void throw_negated_sum_length(std::int64_t b_size, std::int64_t c_size);

// Three phases: analyze (pattern), factorize (values), solve (any number of right-hand sides).
// Numerical failure is a false return; misuse throws std::logic_error.
template <typename T>
class DirectSolverT {
public:
    using Scalar = T;
    using Matrix = SparseMatrixT<T>;
    using Vector = VectorT<T>;

    virtual ~DirectSolverT() = default;
    virtual bool analyze(const Matrix& A) = 0;
    virtual bool factorize(const Matrix& A) = 0;
    // x is resized to the order; b must have the order (std::invalid_argument otherwise).
    // b and x may be the same object.
    virtual void solve(const Vector& b, Vector& x) const = 0;
    // x = A⁻¹·(-(b + c)), element for element the same as forming -(b + c) and calling solve on it; c must
    // have b's length. Solvers may override it to form the right-hand side while they gather it (one pass
    // less per step on the transient path). b and x may be the same object.
    virtual void solve_negated_sum(const Vector& b, const Vector& c, Vector& x) const;
    virtual bool is_analyzed() const = 0;
    virtual bool is_factorized() const = 0;
    virtual bool supports_refactor_path() const = 0;
    // Refactorises the factor columns that depend on `changed` (columns in which A differs from the
    // factorised matrix). false: refused, the caller must call factorize(A) before the next solve.
    virtual bool refactor_path(const Matrix& A, ChangeList changed) = 0;
    virtual std::int64_t affected_column_count(ChangeList changed) const = 0;
    virtual std::int64_t memory_bytes() const = 0;
    virtual std::int32_t failed_column() const = 0;
};

template <typename T>
void DirectSolverT<T>::solve_negated_sum(const Vector& b, const Vector& c, Vector& x) const {
    if (c.size() != b.size()) throw_negated_sum_length(b.size(), c.size());
    const Eigen::Index n = b.size();
    if (x.size() != n) x.resize(n);
    for (Eigen::Index k = 0; k < n; ++k) x[k] = -(b[k] + c[k]);  // element-wise, so b may be x
    solve(x, x);
}

using DirectSolver = DirectSolverT<double>;
using ComplexDirectSolver = DirectSolverT<std::complex<double>>;

// Adapter over Eigen's supernodal SparseLU with COLAMD ordering. Instantiated for double and
// std::complex<double>.
template <typename T>
class SparseLuSolverT final : public DirectSolverT<T> {
public:
    using typename DirectSolverT<T>::Matrix;
    using typename DirectSolverT<T>::Vector;

    SparseLuSolverT();
    ~SparseLuSolverT() override;
    SparseLuSolverT(const SparseLuSolverT&) = delete;
    SparseLuSolverT& operator=(const SparseLuSolverT&) = delete;

    bool analyze(const Matrix& A) override;
    bool factorize(const Matrix& A) override;
    void solve(const Vector& b, Vector& x) const override;
    bool is_analyzed() const override { return analyzed; }
    bool is_factorized() const override { return factorized; }
    bool supports_refactor_path() const override { return false; }
    bool refactor_path(const Matrix&, ChangeList) override { return false; }
    std::int64_t affected_column_count(ChangeList) const override { return 0; }
    std::int64_t memory_bytes() const override { return 0; }
    std::int32_t failed_column() const override { return -1; }

private:
    struct Impl;  // holds Eigen::SparseLU; kept out of this header
    std::unique_ptr<Impl> lu;
    bool analyzed = false;
    bool factorized = false;
};

// In-house left-looking (Gilbert-Peierls) LU with partial pivoting, COLAMD column ordering and
// path-restricted refactorisation. Instantiated for double and std::complex<double>.
template <typename T>
class TarvexSparseLuSolverT final : public DirectSolverT<T> {
public:
    using typename DirectSolverT<T>::Matrix;
    using typename DirectSolverT<T>::Vector;

    // Smallest pivot magnitude factorize and refactor_path accept.
    static constexpr double kPivotFloor = 1e-14;
    // refactor_path refuses a kept pivot smaller than this share of its column's largest candidate.
    static constexpr double kRefactorPivotRatio = 1e-3;
    // refactor_path drops values outside the stored pattern up to this share of the column's scale:
    // rounding residue of entries that cancelled exactly in the last factorisation (common with the
    // +-1 incidence of voltage sources), not fill. Larger values are refused as new fill.
    static constexpr double kRefactorNoiseLevel = 64 * 2.220446049250313e-16;

    TarvexSparseLuSolverT() = default;
    TarvexSparseLuSolverT(const TarvexSparseLuSolverT&) = delete;
    TarvexSparseLuSolverT& operator=(const TarvexSparseLuSolverT&) = delete;

    bool analyze(const Matrix& A) override;
    bool factorize(const Matrix& A) override;
    void solve(const Vector& b, Vector& x) const override;
    void solve_negated_sum(const Vector& b, const Vector& c, Vector& x) const override;
    bool is_analyzed() const override { return analyzed; }
    bool is_factorized() const override { return factorized; }
    bool supports_refactor_path() const override { return true; }
    // Keeps the row permutation and the factor patterns. The affected columns are those whose
    // computation reads a changed column, transitively, through the pivoted factors (the row
    // structure of U); a full factorize therefore renews them. Refuses (false) on an index outside
    // 0..n-1, a kept pivot below the floor or below kRefactorPivotRatio of its column, or new
    // fill; a refusal after rewriting started leaves the solver not factorised.
    bool refactor_path(const Matrix& A, ChangeList changed) override;
    // Numeric refactorisation of a matrix with the pattern of the last factorised one, on its row permutation and
    // factor patterns (no search, no pivoting): the cheap step of a sweep over values. Refuses (false, leaving the
    // solver not factorised) when not factorised, for another order, a pivot below the floor or below
    // kRefactorPivotRatio of its column, a non-finite factor value, or a value outside the stored patterns beyond
    // kRefactorNoiseLevel of its column's scale; the caller then calls factorize(A), which pivots afresh.
    bool refactor_numeric(const Matrix& A);
    std::int64_t affected_column_count(ChangeList changed) const override;
    std::int64_t memory_bytes() const override;
    std::int32_t failed_column() const override { return failed_col; }

    // true when the last factorize stopped at an empty column or a pivot below the floor.
    bool numerically_failed() const noexcept { return numerically_failed_; }

    // How refactor_path brings the affected columns up to date: by the cheaper of the two (default),
    // by recomputing every affected column from A, or by rank-one updates of the factors (one per
    // changed column; needs the changed columns' pattern to equal the factorised matrix's).
    enum class PathMethod { Auto, Recompute, RankOneUpdate };
    void set_path_method(PathMethod m) noexcept { path_method = m; }

    // Column ordering of the next analyze: COLAMD (default) or reverse Cuthill-McKee.
    void set_use_rcm(bool on) noexcept { use_rcm = on; }
    bool uses_rcm() const noexcept { return use_rcm; }

    // Read-only views of the analysis and the factors (positions are pivot steps).
    int order() const noexcept { return n; }
    const std::vector<int>& column_permutation() const noexcept { return col_perm; }          // position -> column
    const std::vector<int>& column_permutation_inverse() const noexcept { return col_perm_inv; }
    const std::vector<int>& row_permutation() const noexcept { return row_perm; }             // position -> row
    const std::vector<int>& row_permutation_inverse() const noexcept { return row_perm_inv; }
    const std::vector<int>& elimination_tree() const noexcept { return etree_parent; }
    const std::vector<int>& l_colptr() const noexcept { return L_colptr; }
    const std::vector<int>& l_rows() const noexcept { return L_rows; }
    const std::vector<T>& l_values() const noexcept { return L_values; }
    const std::vector<int>& u_colptr() const noexcept { return U_colptr; }
    const std::vector<int>& u_rows() const noexcept { return U_rows; }
    const std::vector<T>& u_values() const noexcept { return U_values; }

private:
    int n = 0;
    std::vector<int> col_perm;
    std::vector<int> col_perm_inv;
    std::vector<int> etree_parent;
    std::vector<int> L_colptr;
    std::vector<int> L_rows;
    std::vector<T> L_values;
    std::vector<int> U_colptr;
    std::vector<int> U_rows;
    std::vector<T> U_values;
    std::set<int> changed_columns;
    std::vector<int> affected_columns;
    bool affected_valid = false;
    std::vector<int> row_perm;
    std::vector<int> row_perm_inv;
    int failed_col = -1;
    bool analyzed = false;
    bool factorized = false;
    bool numerically_failed_ = false;
    bool use_rcm = false;
    PathMethod path_method = PathMethod::Auto;

    // Work arrays reused across factorisations (sized n by analyze).
    std::vector<T> work_x;
    std::vector<int> work_pinv;
    std::vector<int> work_mark;
    std::vector<int> work_reach;
    std::vector<int> work_dfs;
    std::vector<int> work_resume;
    std::vector<T> work_panel;  // interleaved values of a panel of columns (reached rows x panel width)
    std::vector<int> work_slot;  // row -> its place in work_panel
    // Supernodes met by factorize: runs of consecutive columns whose L patterns nest (L(:, k-1) is the pivot row
    // of k plus L(:, k)), copied into dense column-major blocks so that a panel takes a whole run's update per
    // gathered row instead of one pass per column. Rows of a block: the pivot rows of its columns after the
    // first, in order, then the rows common to all its columns; entries above a column's pivot are zero. Values
    // are stored by row (a row's columns contiguous, room for `cap` of them), the order the update reads them.
    struct SnBlock {
        int first;             // first column
        int size;              // columns
        int ld;                // rows (the first column's L length)
        int cap;               // columns a row has room for
        std::size_t rows_at;   // row list in sn_rows
        std::size_t vals_at;   // values in sn_vals: row i, column v at vals_at + i * cap + v
    };
    std::vector<SnBlock> sn_blocks;
    std::vector<int> sn_of;     // column -> its block, -1 for a column on its own
    std::vector<int> sn_chain;  // column -> the next column's pivot row when both are in one block, else -1
    std::vector<int> sn_rows;
    std::vector<T> sn_vals;
    std::size_t sn_vals_used = 0;
    std::vector<int> sn_index;  // row -> its place in the row list of the block being grown
    std::vector<T> work_coef;   // a block's coefficient rows for one panel, contiguous
    std::vector<int> work_free_rows;  // a panel's reached rows without a position
    std::vector<int> work_upos;       // the positions of its other reached rows, ascending
    // Symmetric pruning of L for the depth-first searches: the entries of L column j at positions
    // up to L_prune_pos[j] come first and end at L_prune_end[j]; the rest are reached through the
    // column L_prune_pos[j] (-1: not pruned, the whole column is searched).
    std::vector<int> L_prune_end;
    std::vector<int> L_prune_pos;
    // Row structure of U (for each position, the later positions whose U column holds it), built
    // on demand after a factorisation: the dependency graph of path refactorisation.
    mutable std::vector<int> ut_colptr;
    mutable std::vector<int> ut_cols;
    mutable std::vector<int> ut_index;             // where U(j, k) sits in U_rows/U_values
    mutable std::vector<T> ut_values;              // U by rows (as ut_cols), kept equal to U_values while ut_valid
    mutable std::vector<int> ut_place;             // U_values index -> its place in ut_values (-1: a pivot)
    mutable std::vector<std::int64_t> col_work;    // cost of recomputing each factor column
    mutable bool ut_valid = false;
    // Copy of the factorised matrix (kept current by refactor_path): the old values of changed
    // columns, from which a rank-one update of the factors is cheaper than recomputing columns.
    std::vector<int> a_colptr;
    std::vector<int> a_rows;
    std::vector<T> a_values;
    bool a_valid = false;
    std::vector<T> work_y;
    std::vector<int> work_steps;
    std::vector<int> work_xreach;
    std::vector<int> work_yreach;
    // Stamped markers: a slot equal to the current stamp counts as set, so nothing is cleared per column.
    std::vector<int> work_pattern;
    int work_stamp = 0;
    mutable std::vector<int> aff_mark;
    mutable std::vector<int> aff_stack;
    mutable int aff_stamp = 0;

    int next_stamp();

    // The refusal of solve and solve_negated_sum (not factorised, or a right-hand side of another length).
    [[noreturn]] void refuse_solve(Eigen::Index b_size, const char* where) const;
    // Forward and back substitution of the gathered right-hand side y (clobbered), scattered into x.
    void substitute(T* y, T* x) const noexcept;

    void reset_path_memo();
    void build_u_row_structure() const;
    // Positions whose factor columns depend on the given columns (ascending); appends to `out`.
    void collect_affected(const int* cols, std::size_t count, std::vector<int>& out) const;
    bool list_matches_memo(ChangeList changed) const;
    bool refuse_path();
    // Writes the accepted column k from the dense work column x: U(:, k) as it is, L(:, k) divided by the pivot.
    void store_column(int k, const T* x, T piv) noexcept;
    // During factorize, after column k was stored with pivot row g (L rows still row indices): extends the
    // block of column k-1, or opens one with it, when the patterns nest.
    void link_supernode(int k, int g);
    bool recompute_affected(const Matrix& A);
    bool update_column(const Matrix& A, int c);
    bool column_matches_saved(const Matrix& A, int c) const;
    void save_column(const Matrix& A, int c);
};

using SparseLuSolver = SparseLuSolverT<double>;
using ComplexSparseLuSolver = SparseLuSolverT<std::complex<double>>;
using TarvexSparseLuSolver = TarvexSparseLuSolverT<double>;
using ComplexTarvexSparseLuSolver = TarvexSparseLuSolverT<std::complex<double>>;

std::unique_ptr<DirectSolverT<double>> make_sparse_lu_solver();
std::unique_ptr<DirectSolverT<double>> make_tarvex_sparse_lu_solver();

extern template class DirectSolverT<double>;
extern template class DirectSolverT<std::complex<double>>;
extern template class SparseLuSolverT<double>;
extern template class SparseLuSolverT<std::complex<double>>;
extern template class TarvexSparseLuSolverT<double>;
extern template class TarvexSparseLuSolverT<std::complex<double>>;

}  // namespace sparse
