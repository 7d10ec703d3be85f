#pragma once
// Small-signal AC sweep of a circuit at one switch mask: for each frequency f, Y(f) = G + j·2πf·C is solved for a
// unit excitation at one MNA row and the response at one unknown is recorded, so H(f) is entry (output, input) of
// Y(f)⁻¹. G is the static DC matrix at the mask (voltage sources and switches keep their constraint or conductance,
// inductors are shorts with a -1e-12 branch diagonal, capacitors and current sources are open); C is the reactive
// matrix below.
//
// Index meaning (A·x = -b, node rows sum the currents leaving the node): an input that is a node injects 1 A into
// it; an input that is a voltage source's current row applies 1 V to that source. The output selects the node
// voltage or branch current that H reports.
//
// The sweep analyses the pattern of Y once (it is the same at every frequency) and refactorises the values per
// frequency with the complex in-house sparse LU. should_continue is polled before every frequency; false throws
// Cancelled("run_mna_sweep", k) and nothing partial is returned.
//
// Refused: a mask of another width and a frequency that is not finite (std::invalid_argument); a circuit with a
// saturable inductor, nonlinear capacitor or machine winding (std::runtime_error), whose reactance the sweep has
// no model for (it would be a short or an open at every frequency).
#include <complex>
#include <cstdint>
#include <vector>

#include <Eigen/SparseCore>

#include "circuit/topology.hpp"
#include "numerics/cancelled.hpp"

namespace pwl {
class DevicePool;
}  // namespace pwl

namespace analysis {

struct MnaSweepResult {
    std::vector<double> freqs;               // Hz, a copy of the request
    std::vector<std::complex<double>> H;     // H[k] belongs to freqs[k]
};

// n x n (n = the pool's state size), imaginary parts zero, compressed: +C/-C of every linear capacitor on its
// non-ground nodes, -L of every linear inductor on its current diagonal, and -M = -clamp(k, 0, 1)·sqrt(L_a·L_b)
// of every inductor coupling on the two off-diagonal entries of the coupled currents (the sign of the self terms).
Eigen::SparseMatrix<std::complex<double>> assemble_reactive_matrix(const topology::Graph& graph,
                                                                   const pwl::DevicePool& pool);

MnaSweepResult run_mna_sweep(const topology::Graph& graph, const pwl::DevicePool& pool,
                             const topology::SwitchStateMask& mask, const std::vector<double>& freqs,
                             std::int32_t input_state_idx, std::int32_t output_node_idx,
                             const ShouldContinueFn& should_continue);

}  // namespace analysis
