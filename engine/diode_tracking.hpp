#pragma once
// Diode tracking set-up for the explicit simulator over the circuit adapter: one TrackedDiode and two event
// predicates (" turns ON" at the threshold while off, " turns OFF" at zero voltage while on) per piecewise-linear
// diode, in branch order, plus the mask of the bits the diodes own. Also a switch source from plain callables for
// native callers.
#include <functional>
#include <limits>
#include <vector>

#include "circuit/topology.hpp"
#include "engine/circuit_adapter.hpp"
#include "engine/ped_simulator.hpp"

namespace dsed {

struct DiodeTracking {
    topology::SwitchStateMask diode_bits;
    topology::SwitchStateMask initial_state;  // every diode off
    std::vector<TrackedDiode> diodes;
    std::vector<EventPredicate> predicates;
    bool empty() const noexcept { return diodes.empty(); }
};

// The predicates read the adapter's reconstructed node voltages: it must outlive them.
DiodeTracking make_diode_tracking(CircuitAdapter& adapter);

// Installs tracking and predicates on a simulator (nothing when the circuit has no piecewise-linear diode).
template <class Sim>
void install_diode_tracking(Sim& sim, CircuitAdapter& adapter) {
    DiodeTracking d = make_diode_tracking(adapter);
    if (d.empty()) return;
    sim.predicates.insert(sim.predicates.end(), d.predicates.begin(), d.predicates.end());
    sim.set_diode_tracking(d.diode_bits, d.initial_state, std::move(d.diodes));
}

// Switch source from callables; an empty edge function means no edge is known.
struct FunctionSwitchSource {
    std::function<topology::SwitchStateMask(double)> gate_fn;
    std::function<double(double)> edge_fn;
    topology::SwitchStateMask gate(double t) const { return gate_fn(t); }
    double next_edge_after(double t) const {
        return edge_fn ? edge_fn(t) : std::numeric_limits<double>::infinity();
    }
};

}  // namespace dsed
