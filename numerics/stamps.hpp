#pragma once
// MNA stamps and assemblies: the exact split (G, C, b) of one switch mask, the trapezoidal step matrix,
// the static DC system, and the right-hand sides of the time-varying voltage sources.
//
// Sign convention: every assembled system reads A·x + b = 0 and is solved as A·x = -b, so b holds the
// negated excitation (a source of V puts -V on its branch row).
#include <cstdint>
#include <string_view>
#include <vector>

#include <Eigen/Sparse>

#include "circuit/device_params.hpp"
#include "circuit/topology.hpp"

namespace pwl {

class DevicePool;

using SpMat = Eigen::SparseMatrix<double>;

// ---- Device stamps ----------------------------------------------------------------------------------------
// Each adds its Jacobian entries to J and its residual at x to r. A terminal of -1 (ground) has no row or
// column; it reads as voltage 0 and every entry that would fall into it is skipped. k is the branch's own
// current unknown. Entries are created even when the value added is zero, so the pattern never depends on
// values or mask bits.

// i = g·(x_a - x_b) from a to b.
void stamp_conductance(SpMat& J, Eigen::VectorXd& r, const Eigen::VectorXd& x, std::int32_t a, std::int32_t b,
                       double g);
// stamp_conductance with g_on when bit is set, else g_off.
void stamp_switch_conductance(SpMat& J, Eigen::VectorXd& r, const Eigen::VectorXd& x, std::int32_t a,
                              std::int32_t b, bool bit, double g_on, double g_off);
// Branch current k leaves a and enters b; row k: x_a - x_b - V = 0.
void stamp_voltage_source(SpMat& J, Eigen::VectorXd& r, const Eigen::VectorXd& x, std::int32_t a, std::int32_t b,
                          std::int32_t k, double V);
// Output (a, b), control (p, q); row k: (x_a - x_b) - mu·(x_p - x_q) = 0.
void stamp_vcvs(SpMat& J, Eigen::VectorXd& r, const Eigen::VectorXd& x, std::int32_t a, std::int32_t b,
                std::int32_t p, std::int32_t q, std::int32_t k, double mu);
// Secondary (a, b) carries current k, primary (p, q); row k: v_s - n·v_p = 0, and the primary draws n·x_k.
void stamp_ideal_transformer(SpMat& J, Eigen::VectorXd& r, const Eigen::VectorXd& x, std::int32_t a,
                             std::int32_t b, std::int32_t p, std::int32_t q, std::int32_t k, double n);
// Inductor as a DC short: unit incidence entries and -1e-12 on the branch diagonal.
void stamp_inductor_dc_short(SpMat& J, std::int32_t a, std::int32_t b, std::int32_t k);

// ---- Assemblies ---------------------------------------------------------------------------------------------
// The mask must be as wide as graph.num_switches() (std::invalid_argument otherwise).

// Adds one mask's split into caller-sized G (n x n), C (n x n, or nullptr when not wanted) and b (n).
// G holds conductances and constraint rows, C the charge/flux coefficients scaled so that the trapezoidal
// step matrix is G + C/dt (capacitors ±2C, inductors -2L, couplings -2M), b the constant excitation.
// Does nothing when n = 0.
void assemble_split_into(const topology::Graph& graph, const DevicePool& pool, const topology::SwitchStateMask& mask,
                         SpMat& G, SpMat* C, Eigen::VectorXd& b);
// The split's G as the entries of every stamp before they are summed (in stamping order), and its b (sized n):
// for callers that sum them wider than double, where an off conductance beside a milliohm would be rounded away.
void split_conductance_entries(const topology::Graph& graph, const DevicePool& pool,
                               const topology::SwitchStateMask& mask, std::vector<Eigen::Triplet<double>>& G,
                               Eigen::VectorXd& b);
// Sizes G, C (n x n) and b (n), assembles the split with C and compresses G and C.
void assemble_split(const topology::Graph& graph, const DevicePool& pool, const topology::SwitchStateMask& mask,
                    SpMat& G, SpMat& C, Eigen::VectorXd& b);
// dt > 0: A = G + C·(1/dt) (compressed), b = split b.
// dt <= 0: the static system (split without C). A may come back uncompressed: compress before use.
void assemble_step_system(const topology::Graph& graph, const DevicePool& pool,
                          const topology::SwitchStateMask& mask, double dt, SpMat& A, Eigen::VectorXd& b);
// std::invalid_argument "{where}: ..." when the circuit holds a device without a DC model (a charge-storing
// diode, whose current depends on a stored charge that only a time-domain run carries).
void refuse_devices_without_dc_model(const topology::Graph& graph, const DevicePool& pool, std::string_view where);
// Static DC system at time t: inductors shorted, machine windings their resistance, capacitors open, sources
// scaled by source_scale, gmin > 0 added on the node diagonals only; refuses as refuse_devices_without_dc_model.
// A may come back uncompressed: compress before use.
void assemble_dc_mna(const topology::Graph& graph, const DevicePool& pool, const topology::SwitchStateMask& mask,
                     SpMat& A, Eigen::VectorXd& b, double t, double gmin, double source_scale);

// ---- Time-varying source right-hand sides ---------------------------------------------------------------------
// out is resized to n only when its length differs, zeroed, then out[k] -= value(t) for every source of the
// family, in branch order. Their sum is the time-varying part of b.
void pulse_source_rhs(const DevicePool& pool, const topology::Graph& graph, double t, Eigen::VectorXd& out);
void pwm_source_rhs(const DevicePool& pool, const topology::Graph& graph, double t, Eigen::VectorXd& out);
void sine_source_rhs(const DevicePool& pool, const topology::Graph& graph, double t, Eigen::VectorXd& out);

// Present inductance of a coupled winding: the inductor's current value (so value updates reach the
// mutual term), falling back to the value stored in the coupling for a branch that is not a linear inductor.
double coupling_winding_inductance(const DevicePool& pool, std::int32_t branch_id, double stored_L);
// M = clamp(k, 0, 1)·sqrt(L_a·L_b) from the windings' present inductances.
double coupling_mutual_inductance(const DevicePool& pool, const InductorCoupling& c);

// Adds the collected entries to M in one pass (duplicates accumulate; explicit zeros stay entries).
void add_triplets(SpMat& M, const std::vector<Eigen::Triplet<double>>& t);

// A node read from the pool's side tables (gate nodes, controlling pairs, transformer primaries) for `branch`,
// checked against the graph: a pool paired with another circuit's graph could name nodes this graph lacks, and
// their entries would land outside the matrix. Returns the node; std::out_of_range prefixed with `where`.
std::int32_t checked_side_node(const topology::Graph& graph, std::int32_t node, std::int32_t branch,
                               const char* where);

// Small diagonals that keep the unknowns of Newton-stamped devices pivotable in the linear split.
inline constexpr double kNonlinearPlaceholderDiag = 1e-12;
// Branch diagonal of the inductor DC short.
inline constexpr double kInductorDcShortDiag = 1e-12;

}  // namespace pwl
