#pragma once
// MNA index diagnostics: what an unknown or a row stands for in circuit terms, and why a system is
// singular. Explanation texts are fragments starting with " — " (empty when nothing specific was found),
// ready to be appended to an exception message.
#include <cstdint>
#include <string>

#include <Eigen/Sparse>

#include "circuit/topology.hpp"
#include "numerics/refresh.hpp"

namespace sparse {
template <class T>
class DirectSolverT;
}

namespace pwl {

class DevicePool;

struct MnaUnknownInfo {
    // 0 node (id = node index), 1 source current (id = branch id), 2 inductor current (id = branch id),
    // 3 not attributable (id = -1).
    std::int32_t category = 3;
    std::int32_t id = -1;
    std::string label;
};

struct SingularExplanation {
    std::int32_t index = -1;
    std::string text;
};

struct DcSingularity {
    bool singular = false;
    std::int32_t index = -1;
    std::string text;
};

// Infinity norm of a residual and the first index where it is reached (-1 for an empty vector). A NaN entry
// is the worst possible one: the first NaN wins and the norm is NaN.
struct WorstEntry {
    double norm = 0.0;
    std::int32_t index = -1;
};
WorstEntry worst_entry(const Eigen::VectorXd& v);

// Lowest row of a compressed matrix without any stored entry (explicit zeros count); -1 when none or when
// M is not compressed.
std::int32_t first_empty_row(const Eigen::SparseMatrix<double>& M);

MnaUnknownInfo describe_mna_unknown(const topology::Graph& graph, const DevicePool& pool, std::int32_t index);
std::string mna_unknown_label(const topology::Graph& graph, const DevicePool& pool, std::int32_t index);
// The state-variable name of an unknown, as the circuit builder labels it: V(<node>) or V(n<i>), Is(<branch>)
// for a source current, I(<branch>) for an inductor current (b<id> for a nameless branch), x[<i>] otherwise.
std::string state_var_name(const topology::Graph& graph, const DevicePool& pool, std::int32_t index);
// "name (branch #id)" or "branch #id"; never fails, whatever the id.
std::string branch_label(const topology::Graph& graph, std::int32_t branch_id);
std::string equation_label(const topology::Graph& graph, const DevicePool& pool, std::int32_t row);

// Empty column, then empty row, then the solver's failed column (when a solver is given).
SingularExplanation explain_singular_matrix(const topology::Graph& graph, const DevicePool& pool,
                                            const Eigen::SparseMatrix<double>& M,
                                            const sparse::DirectSolverT<double>* solver);

// Pre-check of the DC system of a mask before any factorisation: isolated subnets, empty rows or columns
// (with the nonlinear pattern at x = 0 when a refresh is given), subnets without a DC path to ground.
DcSingularity explain_singular_dc(const topology::Graph& graph, const DevicePool& pool,
                                  const topology::SwitchStateMask& mask, const NonlinearRefreshFn& refresh,
                                  double t_eval);

}  // namespace pwl
