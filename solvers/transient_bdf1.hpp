#pragma once
// Fixed-step backward-Euler (BDF1) transient run: L-stable, so it damps the numerical ringing the trapezoidal
// rule leaves on stiff circuits, at the price of assembling and factorising the system at every step. It works
// on the builder's graph and pool without the per-mask cache and handles linear circuits with switches only
// (no Newton iteration, no diode event iteration).
#include <Eigen/Core>
#include <Eigen/SparseCore>

#include "circuit/topology.hpp"
#include "solvers/callbacks.hpp"
#include "solvers/records.hpp"

namespace builder {
class CircuitBuilder;
}
namespace pwl {
class DevicePool;
}

namespace solver {

// Steps i = 1 .. expected_step_count() - 1 of opts.dt from opts.t_start; every store_every-th state is
// recorded (sample 0 at t_start). Reads only t_start, t_end, dt and store_every of opts.
//
// - switch_fn is required; its masks must have graph.num_switches() bits. b_extra_fn (state-size vectors),
//   step_observer and should_continue may be empty.
// - Refused up front (std::invalid_argument): invalid options, no schedule, smooth nonlinear devices and
//   nonlinear capacitors (no Newton iteration), piecewise-linear diodes (no event iteration), and couplings
//   whose windings are not linear inductors.
// - A singular step system throws std::runtime_error naming the step's time; a non-finite solution throws
//   SimulationAborted with the samples recorded before it. No final snapshot and no diagnostics are written.
SimulationResult run_transient_bdf1(const builder::CircuitBuilder& builder, const SimulationOptions& opts,
                                    const SwitchScheduleFn& switch_fn, const BExtraFn& b_extra_fn,
                                    bool start_from_dc_op, const StepObserverFn& step_observer,
                                    const ShouldContinueFn& should_continue);

// The backward-Euler system of one step at time t: the static system of the mask (sources at t, inductors
// shorted, capacitors open) plus, for dt > 0, C/dt of every linear capacitor, -L/dt on every linear inductor's
// branch row and -M/dt between coupled windings. A is compressed.
void assemble_bdf1_system(const topology::Graph& graph, const pwl::DevicePool& pool,
                          const topology::SwitchStateMask& mask, double dt, Eigen::SparseMatrix<double>& A,
                          Eigen::VectorXd& b, double t);

}  // namespace solver
