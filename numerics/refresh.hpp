#pragma once
// Nonlinear refresh: the current contributions and exact Jacobian of the smooth semiconductor devices
// (smooth ideal diode, Shockley diode with breakdown, level-1 MOSFET, level-1 IGBT) at a state vector.
#include <functional>

#include <Eigen/Sparse>

#include "circuit/topology.hpp"

namespace pwl {

class DevicePool;

// (x, J, residual, graph, pool) -> change measure. The residual row of node a holds the sum of the device
// currents leaving a; J their partial derivatives. An empty function means there is nothing to stamp.
using NonlinearRefreshFn =
    std::function<double(const Eigen::VectorXd& x, Eigen::SparseMatrix<double>& J, Eigen::VectorXd& residual,
                         const topology::Graph& graph, const DevicePool& pool)>;

// Refresh of the four smooth families: clears J's entries (dimensions kept) and zeroes the residual, then
// stamps every family. Returns the largest device current magnitude met. Captures nothing.
// x must have the circuit's state size (std::invalid_argument otherwise); J and residual are re-sized to it.
NonlinearRefreshFn make_combined_diode_mosfet_refresh();

// Per-family stamps: add to J and residual (never clear them) and return the family's largest |i|.
// x, J and residual must all have the circuit's state size (std::invalid_argument otherwise).
double refresh_nonlinear_diodes(const Eigen::VectorXd& x, Eigen::SparseMatrix<double>& J, Eigen::VectorXd& residual,
                                const topology::Graph& graph, const DevicePool& pool);
double refresh_igbt_level1(const Eigen::VectorXd& x, Eigen::SparseMatrix<double>& J, Eigen::VectorXd& residual,
                           const topology::Graph& graph, const DevicePool& pool);
double refresh_shockley_diodes(const Eigen::VectorXd& x, Eigen::SparseMatrix<double>& J, Eigen::VectorXd& residual,
                               const topology::Graph& graph, const DevicePool& pool);
double refresh_mosfet_level1(const Eigen::VectorXd& x, Eigen::SparseMatrix<double>& J, Eigen::VectorXd& residual,
                             const topology::Graph& graph, const DevicePool& pool);

// Touches nothing and returns 0.
extern const NonlinearRefreshFn null_refresh;

}  // namespace pwl
