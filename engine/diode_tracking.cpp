/*
 * Builds a DiodeTracking record from the adapter's diode event state. For each entry it sets that
 * entry's bit in diode_bits, copies the entry's nodes, conductances and threshold into a
 * TrackedDiode, and adds two predicates on the same bit: ON, armed while the bit is 0, and OFF,
 * armed while it is 1. initial_state is sized to the graph's switch count.
 */
#include "engine/diode_tracking.hpp"

#include "numerics/diagnostics.hpp"
#include "solvers/history.hpp"

namespace dsed {

DiodeTracking make_diode_tracking(CircuitAdapter& adapter) {
    const solver::DiodeEventState state(adapter.graph(), adapter.pool());
    DiodeTracking out;
    out.diode_bits = topology::SwitchStateMask(state.width());
    out.initial_state = topology::SwitchStateMask(adapter.graph().num_switches());
    // Each lambda captures this raw pointer, so the adapter must outlive every predicate.
    CircuitAdapter* ad = &adapter;
    for (const solver::DiodeEventEntry& e : state.entries()) {
        out.diode_bits.set(e.bit, true);
        TrackedDiode d;
        d.bit = e.bit;
        d.node_a = e.anode;
        d.node_b = e.cathode;
        d.g_on = e.g_on;
        d.g_off = e.g_off;
        d.v_threshold = e.V_th;
        d.label = pwl::branch_label(adapter.graph(), e.branch_id);
        const std::int32_t a = e.anode, c = e.cathode;
        const double vth = e.V_th;
        const auto bit = static_cast<std::int32_t>(e.bit);
        EventPredicate on;
        on.name = d.label + " turns ON";
        // Crosses zero when the anode-cathode voltage reaches the threshold: with vth = 0.7, a 0.7
        // V drop gives 0.
        on.fn = [ad, a, c, vth](double t, const Eigen::VectorXd& x) {
            return ad->node_voltage_difference(a, c, t, x) - vth;
        };
        on.predicate_type = 1;
        on.priority = 1;
        on.watched_bit = bit;
        on.armed_when = 0;
        EventPredicate off;
        off.name = d.label + " turns OFF";
        // OFF tests against 0, not vth, so a diode that turned on at vth stays on until its
        // voltage falls to zero.
        off.fn = [ad, a, c](double t, const Eigen::VectorXd& x) { return ad->node_voltage_difference(a, c, t, x); };
        off.predicate_type = 2;
        off.priority = 2;
        off.watched_bit = bit;
        off.armed_when = 1;
        // ON is pushed before OFF, so diode k's predicates sit at indices 2k and 2k+1.
        out.predicates.push_back(std::move(on));
        out.predicates.push_back(std::move(off));
        out.diodes.push_back(std::move(d));
    }
    return out;
}

}  // namespace dsed
